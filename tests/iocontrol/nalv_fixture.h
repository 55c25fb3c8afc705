// Shared set-up of the I/O-control filter's tests: on the test base, a raw image in the scratch
// folder with a disk bound to it.
#pragma once

#include "framework/tarvo_host.h"
#include "tests/common/stand_in_test.h"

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
   ExpectedLeaks()
   {
      __lsan_disable();
   }
   ~ExpectedLeaks()
   {
      __lsan_enable();
   }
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

// The test base with a disk made on demand: a 1 MiB image in the scratch folder, bound as disk_.
class DiskFixture : public tarvotest::StandInTest {
 protected:
   // `filter` is the filter under test, loaded by the derived fixture.
   void
   MakeDisk(tarvo::Filter *filter, const std::string &location = "")
   {
      ASSERT_NO_FATAL_FAILURE(NewImage(1 << 20));
      tarvo::DiskOptions options;
      options.imagePath = image_;
      options.location = location;
      ASSERT_EQ(tarvo::Disk::Create(options, &disk_), TARVO_SUCCESS);
      filter_ = filter;
   }

   void
   TearDown() override
   {
      tarvotest::ResetStandIn();  // no hold or armed fault in the way of the close
      disk_.reset();
      StandInTest::TearDown();
   }

   // Ends one case of a table whose cases each make a disk: the case gets the checks of
   // TearDown, and the next MakeDisk (or the test's own TearDown) starts from nothing.
   void
   EndCase()
   {
      disk_.reset();
      TearDown();
      StandInTest::SetUp();
   }

   std::string
   SidecarPath() const
   {
      return tarvo::SidecarPath(image_, "nalv", 2);
   }

   std::unique_ptr<tarvo::Disk> disk_;
   tarvo::Filter *filter_ = nullptr;
};

}  // namespace nalvtest
