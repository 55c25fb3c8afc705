// The decrypting detach with a chunk size (conversion_request.h).
#include "tools/conversion_request.h"

#include <condition_variable>
#include <mutex>

namespace tarvo::tools {

// Names a nonzero chunk size to the filter and waits for the answer before starting the detach,
// which reports through the caller's callbacks. A failed naming request returns at once, with
// neither callback used.
TARVO_Status
StartDecrypt(Disk *disk, Filter *filter, uint64_t chunkBytes, ProgressFn progress,
             CompletionFn completion)
{
   if (chunkBytes != 0) {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      TARVO_Status named = TARVO_SUCCESS;
      std::vector<uint8_t> data = ConversionRequest(quorvelBIPEOperationDecrypt, chunkBytes);
      TARVO_Status status = disk->PrivateOp(filter, data.data(), static_cast<uint32_t>(data.size()),
                                            nullptr, [&](TARVO_Status s) {
                                               // The mutex and condition variable live on the
                                               // waiting caller's stack. Notifying under the lock
                                               // keeps that caller from returning and destroying
                                               // them before notify_all is done.
                                               std::lock_guard<std::mutex> lock(m);
                                               named = s;
                                               done = true;
                                               cv.notify_all();
                                            });
      if (status == TARVO_ASYNC) {
         std::unique_lock<std::mutex> lock(m);
         cv.wait(lock, [&] { return done; });
         status = named;
      }
      if (status != TARVO_SUCCESS) return status;
   }
   return disk->Detach(filter, false, std::move(progress), std::move(completion));
}

}  // namespace tarvo::tools
