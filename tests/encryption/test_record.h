// The filter's own record for a GoogleTest suite (see record_factory.h): a failed creation is a
// test failure.
#pragma once

#include "tests/encryption/record_factory.h"

#include <gtest/gtest.h>

namespace quorveltest {

// A record for `disk` (null for pieces that never call the host about their disk) of `capacity`
// bytes; null, with a test failure, if the creator fails.
inline TestRecord
MakeTestRecord(TARVO_DiskHandle disk, uint64_t capacity, uint8_t openFlags = 0)
{
   TestRecord record;
   EXPECT_EQ(CreateTestRecord(disk, capacity, openFlags, &record), TARVO_SUCCESS);
   return record;
}

}  // namespace quorveltest
