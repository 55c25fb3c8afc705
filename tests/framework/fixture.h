// Shared fixture pieces for the framework tests: the test base, aligned buffers and the stacked
// test filters.
#pragma once

#include "framework/tarvo_host.h"
#include "tests/common/stand_in_test.h"
#include "tests/framework/test_filters.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fwtest {

// A file's bytes (empty if it cannot be read).
inline std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes [offset, offset + length) of a file, short if the file is.
inline std::string
ReadRange(const std::string &path, uint64_t offset, uint64_t length)
{
   std::string out(length, '\0');
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   ssize_t n = fd >= 0 ? pread(fd, out.data(), length, off_t(offset)) : -1;
   if (fd >= 0) {
      close(fd);
   }
   out.resize(n > 0 ? size_t(n) : 0);
   return out;
}

// A zeroed buffer aligned as sidecar transfers need.
struct AlignedBuffer {
   explicit AlignedBuffer(size_t n) : size(n), data(static_cast<uint8_t *>(aligned_alloc(4096, n)))
   {
      memset(data, 0, n);
   }
   ~AlignedBuffer()
   {
      free(data);
   }
   AlignedBuffer(const AlignedBuffer &) = delete;
   AlignedBuffer &operator=(const AlignedBuffer &) = delete;
   size_t size;
   uint8_t *data;
};

// A fresh folder per test, removed afterwards, and the stand-in reset both ways (the test base).
class FrameworkTest : public tarvotest::StandInTest {
 protected:
   // An image of `size` bytes with a disk bound to it.
   std::unique_ptr<tarvo::Disk>
   MakeDisk(uint64_t size = 8 << 20, const std::string &name = "disk.img")
   {
      EXPECT_EQ(tarvo::CreateImage(Path(name), size), TARVO_SUCCESS);
      std::unique_ptr<tarvo::Disk> disk;
      EXPECT_EQ(tarvo::Disk::Create({Path(name), ""}, &disk), TARVO_SUCCESS);
      return disk;
   }
};

// The fixture above with the three linked-in test filters, their recorded state cleared both ways.
class StackedFiltersTest : public FrameworkTest {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(FrameworkTest::SetUp());
      for (int i = 0; i < 3; ++i) {
         State(i).Reset();
         filters_[i] = Get(i);
         ASSERT_NE(filters_[i], nullptr);
      }
   }
   void
   TearDown() override
   {
      for (int i = 0; i < 3; ++i) {
         State(i).Reset();
      }
      FrameworkTest::TearDown();
   }
   tarvo::Filter *filters_[3] = {};
};

}  // namespace fwtest
