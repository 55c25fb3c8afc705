// The one test base for every suite that drives the stand-in host: a scratch folder (and image) of
// its own per test, every knob of the stand-in back at its default before and after each test, and
// the leak check against the heaps alive when the test started.
//
// The knobs are process-wide, so a test that ends early (a failed ASSERT, a skip) must not hand an
// armed fault, a hold, a completion delay or a recording to the tests after it: ResetStandIn puts
// them all back, and both SetUp and TearDown call it.
#pragma once

#include "framework/tarvo_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// The first statement of a test that steers the tool or the stand-in through the test suite's
// environment switches (framework/test_hooks.h): a build without them, as a packager makes it,
// skips the test instead of failing it.
#if defined(TARVO_TEST_HOOKS)
#define TARVO_NEEDS_TEST_HOOKS() static_cast<void>(0)
#else
#define TARVO_NEEDS_TEST_HOOKS() GTEST_SKIP() << "built without -DTARVO_TEST_HOOKS=ON"
#endif

namespace tarvotest {

// Every knob of the stand-in at its default: no fault or crash point armed, nothing held, no
// completion delay, no sidecar write or power-cut record (either is dropped), and the log at its
// default level on stderr. The counts are left alone, so a clean-up may call this before it checks
// for leaks.
//
// A knob added to the stand-in gets its reset here and its check in
// tests/framework/reset_test.cpp, which sets every knob and expects this to put each one back.
void ResetStandIn();
// The heap leak, operation and image IO counts at zero.
void ResetStandInCounts();

class StandInTest : public ::testing::Test {
 protected:
   // Resets the stand-in and its counts, makes the scratch folder and takes the leak baseline. A
   // derived SetUp calls this first (ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp())).
   void SetUp() override;
   // Resets the stand-in and removes the scratch folder. A derived TearDown releases what it holds
   // (disks, sidecars, heaps) and calls this last; one whose clean-up does IO or closes sidecars
   // calls ResetStandIn() before it, so that no armed fault or hold gets in its way.
   void TearDown() override;

   // `name` inside the scratch folder.
   std::string
   Path(const std::string &name) const
   {
      return dir_ + "/" + name;
   }
   // A sparse image of `size` bytes at image_ (replaced if it exists).
   void NewImage(uint64_t size);

   // Heaps alive now count as the test's starting point, and the leak counts start from zero. For
   // a fixture whose SetUp loads a filter or makes heaps that outlive the test: call it after that.
   void TakeLeakBaseline();
   // No heap left behind since the baseline and none destroyed with live allocations.
   void ExpectNoLeaks() const;

   std::string dir_;         // the scratch folder, removed in TearDown
   std::string image_;       // dir_ + "/disk.img"; made only by NewImage or the test
   uint64_t baseHeaps_ = 0;  // heaps alive at the baseline
};

}  // namespace tarvotest
