// Throttled guest IO in pieces (see guest_io.h).
#include "tools/guest_io.h"

#include "tools/stack.h"

#include <algorithm>

namespace tarvo::tools {

uint64_t
GuestIOBudget(const std::vector<Filter *> &filters)
{
   uint64_t sum = 0;
   for (Filter *filter : filters) {
      TARVO_Requirements req{};
      if (Requirements(filter, &req) == TARVO_SUCCESS) sum += req.requiredGlobalStaticMemory;
   }
   return sum == 0 ? 0 : std::max(sum, kMaxGuestIO);
}

void
GuestIOThrottle::Acquire(uint64_t bytes)
{
   std::unique_lock<std::mutex> lock(mutex_);
   if (limits_.budget != 0) {
      const uint64_t ticket = nextTicket_++;
      changed_.wait(lock, [&] {
         return serving_ == ticket &&
                (inFlight_ == 0 || inFlightBytes_ + bytes <= limits_.budget);
      });
      serving_++;
      // The next in line may fit beside this one.
      changed_.notify_all();
   }
   inFlight_++;
   inFlightBytes_ += bytes;
}

void
GuestIOThrottle::Release(uint64_t bytes)
{
   std::lock_guard<std::mutex> lock(mutex_);
   inFlight_--;
   inFlightBytes_ -= bytes;
   completions_++;
   changed_.notify_all();
}

TARVO_Status
GuestIOThrottle::RunPiece(uint64_t offset, uint64_t *length, const PieceIO &io)
{
   uint64_t n = *length;
   bool waited = false;
   std::chrono::steady_clock::time_point deadline;
   Acquire(n);
   for (;;) {
      TARVO_Status status = io(offset, n);
      if (status != TARVO_NO_MEMORY) {
         Release(n);
         if (status == TARVO_SUCCESS) *length = n;
         return status;
      }
      // The filter has given back whatever it took for the refused IO. The piece keeps its share,
      // so that the memory the next completion frees is not taken by a piece that arrives meanwhile.
      std::unique_lock<std::mutex> lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (!waited) {
         waited = true;
         deadline = now + limits_.memoryWait;
      }
      if (now >= deadline) {
         lock.unlock();
         Release(n);
         return TARVO_NO_MEMORY;
      }
      const uint64_t seen = completions_;
      const uint64_t half = n / 2 / TARVO_BLOCK_SIZE * TARVO_BLOCK_SIZE;
      retrying_++;
      changed_.notify_all();  // a piece waiting for this one to complete waits in vain now
      auto othersInStack = [&] { return inFlight_ - retrying_ > 0; };
      if (othersInStack()) {
         // Another piece of ours gives its buffers back when it completes.
         changed_.wait_until(lock, deadline,
                             [&] { return completions_ != seen || !othersInStack(); });
      } else if (half >= std::max<uint64_t>(limits_.minPiece, TARVO_BLOCK_SIZE)) {
         // Nothing of ours will free anything: smaller is the only way it may fit.
         inFlightBytes_ -= n - half;
         n = half;
         changed_.notify_all();
      } else {
         // The memory is held outside this throttle (a conversion's chunk, say): it comes back
         // without telling us.
         changed_.wait_until(lock, std::min(deadline, now + limits_.pause),
                             [&] { return completions_ != seen; });
      }
      retrying_--;
   }
}

TARVO_Status
GuestIOThrottle::Run(uint64_t offset, uint64_t length, uint64_t *at, const PieceIO &io)
{
   uint64_t piece = limits_.maxPiece;
   for (uint64_t done = 0; done < length;) {
      const uint64_t want = std::min(length - done, piece);
      uint64_t n = want;
      TARVO_Status status = RunPiece(offset + done, &n, io);
      if (status != TARVO_SUCCESS) {
         *at = offset + done;
         return status;
      }
      // A piece that had to be halved to fit sets the size of the rest of the request.
      if (n < want) piece = n;
      done += n;
   }
   return TARVO_SUCCESS;
}

TARVO_Status
GuestIOThrottle::Read(Disk *disk, uint64_t offset, void *buffer, uint64_t length, uint64_t *at)
{
   auto *p = static_cast<uint8_t *>(buffer);
   return Run(offset, length, at, [&](uint64_t pos, uint64_t n) {
      return GuestRead(disk, pos, p + (pos - offset), n);
   });
}

TARVO_Status
GuestIOThrottle::Write(Disk *disk, uint64_t offset, const void *buffer, uint64_t length,
                       uint64_t *at)
{
   const auto *p = static_cast<const uint8_t *>(buffer);
   return Run(offset, length, at, [&](uint64_t pos, uint64_t n) {
      return GuestWrite(disk, pos, p + (pos - offset), n);
   });
}

}  // namespace tarvo::tools
