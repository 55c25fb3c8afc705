// The private data record a test of the filter's pieces works on, made by the filter's own
// creator: its local heap, checked mutex, replay semaphore, work group, crypto and sidecar states
// and every initial value (the soft limit, the IO worker mode, the stun count) exactly as open
// makes them, so a test never works on a record the filter would not make. Released by the filter's
// own destroyer when the handle goes.
#pragma once

#include "encryption/lifecycle.h"
#include "encryption/private_data.h"
#include "host/tarvo.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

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

// A record for `disk` (null for pieces that never call the host about their disk) of `capacity`
// bytes; null, with a test failure, if the creator fails.
inline TestRecord
MakeTestRecord(TARVO_DiskHandle disk, uint64_t capacity, uint8_t openFlags = 0)
{
   // The host has OpenSSL loaded before any plug-in; a test program is the host here.
   EXPECT_NE(dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL), nullptr);
   TARVO_DiskInfo info = {};
   info.capacity = capacity;
   info.flags = openFlags;
   QuorvelPrivateData *pd = nullptr;
   EXPECT_EQ(QuorvelCreatePrivateData(disk, &info, &pd), TARVO_SUCCESS);
   return TestRecord(pd);
}

}  // namespace quorveltest
