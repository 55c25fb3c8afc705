// Shared set-up of the I/O-control filter's tests: a scratch directory with one raw image, a disk
// bound to it and the filter in its stack.
#pragma once

#include "framework/tarvo_host.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace nalvtest {

// The stand-in keeps a sidecar handle open when its close is made to fail, and nobody can close
// it afterwards: allocations made while this lives are not reported as leaks.
class ExpectedLeaks {
public:
#if defined(__SANITIZE_ADDRESS__)
   ExpectedLeaks() { __lsan_disable(); }
   ~ExpectedLeaks() { __lsan_enable(); }
#else
   ExpectedLeaks() = default;
#endif
   ExpectedLeaks(const ExpectedLeaks &) = delete;
   ExpectedLeaks &operator=(const ExpectedLeaks &) = delete;
};

// Leaks are expected while the fault armed is a failing sidecar close, and only then.
inline std::unique_ptr<ExpectedLeaks>
LeaksExpectedUnder(tarvo::Fault fault)
{
   if (fault == tarvo::Fault::SidecarClose) {
      return std::make_unique<ExpectedLeaks>();
   }
   return nullptr;
}

inline bool
FileExists(const std::string &path)
{
   struct stat st = {};
   return stat(path.c_str(), &st) == 0;
}

inline std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The plug-in as the host loads it, loaded once per test binary.
inline tarvo::Filter *
Nalv()
{
   static tarvo::Filter *filter = nullptr;
   if (filter == nullptr) {
      EXPECT_EQ(tarvo::LoadFilter("nalv", &filter), TARVO_SUCCESS);
   }
   return filter;
}

// The block a properties sidecar must hold for `text`: the text, then zeros to 4096 bytes.
inline std::string
Block(const std::string &text)
{
   std::string block = text;
   block.resize(4096, '\0');
   return block;
}

class DiskFixture : public ::testing::Test {
protected:
   // `filter` is the filter under test, loaded by the derived fixture before SetUp runs.
   void MakeDisk(tarvo::Filter *filter, const std::string &location = "")
   {
      char pattern[] = "/tmp/nalv-test-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir_ = pattern;
      image_ = dir_ + "/disk.img";
      ASSERT_EQ(tarvo::CreateImage(image_, 1 << 20), TARVO_SUCCESS);
      tarvo::DiskOptions options;
      options.imagePath = image_;
      options.location = location;
      ASSERT_EQ(tarvo::Disk::Create(options, &disk_), TARVO_SUCCESS);
      filter_ = filter;
   }

   void TearDown() override
   {
      disk_.reset();
      tarvo::ClearFaults();
      if (!dir_.empty()) {
         std::error_code ec;
         std::filesystem::remove_all(dir_, ec);
      }
   }

   // Ends one case of a table whose cases each make a disk: the case gets the checks of
   // TearDown, and the next MakeDisk (or the test's own TearDown) starts from nothing.
   void EndCase()
   {
      disk_.reset();
      TearDown();
      dir_.clear();
   }

   std::string SidecarPath() const { return tarvo::SidecarPath(image_, "nalv", 2); }

   std::string dir_;
   std::string image_;
   std::unique_ptr<tarvo::Disk> disk_;
   tarvo::Filter *filter_ = nullptr;
};

}  // namespace nalvtest
