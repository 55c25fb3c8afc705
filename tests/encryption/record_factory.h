// The private data record a test or a harness of the filter's pieces works on, made by the
// filter's own creator: its local heap, checked mutex, replay semaphore, work group, crypto and
// sidecar states and every initial value (the soft limit, the IO worker mode, the stun count)
// exactly as open makes them, so nothing works on a record the filter would not make. Released by
// the filter's own destroyer when the handle goes. Free of any test framework, so a fuzzer or a
// bench can use it as well; tests/encryption/test_record.h wraps it for GoogleTest suites.
#pragma once

#include "encryption/lifecycle.h"
#include "encryption/private_data.h"
#include "host/tarvo.h"

#include <dlfcn.h>

#include <memory>

namespace quorveltest {

struct TestRecordDeleter {
   void
   operator()(QuorvelPrivateData *pd) const
   {
      QuorvelDestroyPrivateData(pd);
   }
};
using TestRecord = std::unique_ptr<QuorvelPrivateData, TestRecordDeleter>;

// Makes a record for `disk` (null for pieces that never call the host about their disk) of
// `capacity` bytes into `*out`; the creator's status, and `*out` empty unless it succeeded.
inline TARVO_Status
CreateTestRecord(TARVO_DiskHandle disk, uint64_t capacity, uint8_t openFlags, TestRecord *out)
{
   out->reset();
   // The host has OpenSSL loaded before any plug-in; the program is the host here.
   if (dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      return TARVO_FAILURE;
   }
   TARVO_DiskInfo info = {};
   info.capacity = capacity;
   info.flags = openFlags;
   QuorvelPrivateData *pd = nullptr;
   TARVO_Status status = QuorvelCreatePrivateData(disk, &info, &pd);
   if (status == TARVO_SUCCESS) {
      out->reset(pd);
   }
   return status;
}

}  // namespace quorveltest
