#include "tests/common/stand_in_test.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <system_error>

namespace tarvotest {

void
ResetStandIn()
{
   // Faults and the crash point first: IOs released below must neither fail nor end the process.
   tarvo::ClearFaults();
   tarvo::DelayCompletions(std::chrono::microseconds(0));
   // No record meets the IOs the hold lets go below.
   tarvo::RecordPowerCut(false);
   // Stopping the hold lets every held IO run.
   tarvo::HoldIOs(false);
   tarvo::RecordSidecarWrites(false);
   tarvo::ClearSidecarWrites();
   // Turning the record on drops (and wipes) the previous one; turning it off leaves it empty. An
   // IO let go above may still reach the files while it is on for that instant: wipe it again.
   for (int i = 0; i < 1000; ++i) {
      tarvo::RecordPowerCut(true);
      tarvo::RecordPowerCut(false);
      if (tarvo::PowerCutPoints() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   tarvo::SetLogLevel(TARVO_LOG_WARNING);
   tarvo::SetLogEcho(nullptr);
   tarvo::SetLogFile("");
}

void
ResetStandInCounts()
{
   tarvo::ResetHeapStats();
   tarvo::ResetOpCounts();
   tarvo::ResetImageIOStats();
}

void
StandInTest::SetUp()
{
   ResetStandIn();
   ResetStandInCounts();
   std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo-test-XXXXXX").string();
   ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
   dir_ = tmpl;
   image_ = dir_ + "/disk.img";
   TakeLeakBaseline();
}

void
StandInTest::TearDown()
{
   ResetStandIn();
   if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
   }
}

void
StandInTest::NewImage(uint64_t size)
{
   ASSERT_EQ(tarvo::CreateImage(image_, size, true), TARVO_SUCCESS);
}

void
StandInTest::TakeLeakBaseline()
{
   tarvo::ResetHeapStats();
   baseHeaps_ = tarvo::GetHeapStats().liveHeaps;
}

void
StandInTest::ExpectNoLeaks() const
{
   tarvo::HeapStats stats = tarvo::GetHeapStats();
   EXPECT_EQ(stats.liveHeaps, baseHeaps_);
   EXPECT_EQ(stats.leakedHeaps, 0u);
   EXPECT_EQ(stats.leakedAllocations, 0u);
   EXPECT_EQ(stats.leakedBytes, 0u);
}

}  // namespace tarvotest
