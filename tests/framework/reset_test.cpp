// The test base's reset: every knob of the stand-in set at once, then ResetStandIn must put each one
// back, and ResetStandInCounts every count. A knob added to the stand-in without a reset in the base
// fails here once its setting and its check are added below.
#include "tests/framework/fixture.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using fwtest::AlignedBuffer;
using fwtest::FrameworkTest;

constexpr uint32_t kFaultKinds = uint32_t(tarvo::Fault::Count_);

class ResetTest : public FrameworkTest {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(FrameworkTest::SetUp());
      fwtest::State(1).Reset();
      filter_ = fwtest::Get(1);
      ASSERT_NE(filter_, nullptr);
      disk_ = MakeDisk();
      ASSERT_NE(disk_, nullptr);
      ASSERT_EQ(disk_->AddToStack(filter_), TARVO_SUCCESS);
   }
   void
   TearDown() override
   {
      tarvotest::ResetStandIn();
      if (io_ != nullptr) {
         disk_->Drain();
         disk_->FreeGuestIO(io_);
      }
      disk_.reset();
      fwtest::State(1).Reset();
      FrameworkTest::TearDown();
   }

   // A guest write of one block, started and not waited for; its status arrives through `result`.
   void
   StartWrite(std::future<TARVO_Status> *result)
   {
      auto promise = std::make_shared<std::promise<TARVO_Status>>();
      *result = promise->get_future();
      io_ = disk_->AllocGuestIO(1);
      ASSERT_NE(io_, nullptr);
      io_->flags = TARVO_IO_WRITE;
      io_->offset = 0;
      io_->elements[0] = {uint64_t(uintptr_t(block_.data)), block_.size};
      disk_->StartIO(io_, [promise](TARVO_Status s) { promise->set_value(s); });
   }

   std::unique_ptr<tarvo::Disk> disk_;
   tarvo::Filter *filter_ = nullptr;
   AlignedBuffer block_{4096};
   TARVO_IO *io_ = nullptr;
};

TEST_F(ResetTest, PutsEveryKnobAndCountBack)
{
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);

   // Records, counts and the log with something in them: a sidecar commit and a guest write
   // recorded, a heap destroyed with an allocation still live, lines written to a file.
   ASSERT_EQ(tarvo::SetLogFile(Path("log")), TARVO_SUCCESS);
   tarvo::SetLogLevel(TARVO_LOG_DEBUG);
   tarvo::RecordSidecarWrites(true);
   tarvo::RecordPowerCut(true);
   TARVO_SidecarHandle sc = nullptr;
   ASSERT_EQ(TARVO_DiskSidecarCreate(disk_->Handle(filter_), 1, 4096, &sc), TARVO_SUCCESS);
   ASSERT_EQ(TARVO_DiskSidecarWrite(sc, block_.data, block_.size, 0), TARVO_SUCCESS);
   ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
   ASSERT_EQ(disk_->Write(4096, block_.data, block_.size), TARVO_SUCCESS);
   TARVO_HeapHandle heap = nullptr;
   ASSERT_EQ(TARVO_HeapCreate(1 << 16, &heap), TARVO_SUCCESS);
   ASSERT_NE(TARVO_HeapAllocate(heap, 64), nullptr);
   TARVO_HeapDestroy(heap);

   // A guest write held before it reaches the image, whose completion would then wait an hour.
   tarvo::HoldIOs(true);
   std::future<TARVO_Status> held;
   ASSERT_NO_FATAL_FAILURE(StartWrite(&held));
   for (int i = 0; i < 10000 && tarvo::HeldIOCount() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   ASSERT_EQ(tarvo::HeldIOCount(), 1u);
   tarvo::DelayCompletions(std::chrono::hours(1));
   // Every fault armed for good, and the process ends at its next write.
   for (uint32_t k = 0; k < kFaultKinds; ++k) {
      tarvo::FailNth(tarvo::Fault(k), 1, TARVO_NOT_SUPPORTED, true);
   }
   tarvo::CrashAtWrite(tarvo::CrashTarget::AnyWrite, 1);

   // Each knob reads back as set, so the checks below see a real change.
   for (uint32_t k = 0; k < kFaultKinds; ++k) {
      EXPECT_TRUE(tarvo::FaultArmed(tarvo::Fault(k))) << "fault kind " << k;
   }
   EXPECT_TRUE(tarvo::CrashArmed());
   EXPECT_TRUE(tarvo::HoldingIOs());
   EXPECT_EQ(tarvo::CompletionDelay(), std::chrono::hours(1));
   EXPECT_TRUE(tarvo::RecordingSidecarWrites());
   EXPECT_FALSE(tarvo::SidecarWrites().empty());
   EXPECT_TRUE(tarvo::RecordingPowerCut());
   EXPECT_GT(tarvo::PowerCutPoints(), 0u);
   EXPECT_EQ(tarvo::GetLogLevel(), uint32_t(TARVO_LOG_DEBUG));
   EXPECT_TRUE(tarvo::LoggingToFile());

   tarvotest::ResetStandIn();

   for (uint32_t k = 0; k < kFaultKinds; ++k) {
      EXPECT_FALSE(tarvo::FaultArmed(tarvo::Fault(k))) << "fault kind " << k;
   }
   EXPECT_FALSE(tarvo::CrashArmed());
   EXPECT_FALSE(tarvo::HoldingIOs());
   EXPECT_EQ(tarvo::CompletionDelay(), std::chrono::microseconds(0));
   // The reset let the held write go, and no fault, crash point or delay was left to meet it.
   ASSERT_EQ(held.wait_for(std::chrono::seconds(60)), std::future_status::ready)
       << "the released write still waits for its completion";
   EXPECT_EQ(held.get(), TARVO_SUCCESS);
   EXPECT_EQ(tarvo::HeldIOCount(), 0u);
   EXPECT_FALSE(tarvo::RecordingSidecarWrites());
   EXPECT_TRUE(tarvo::SidecarWrites().empty());
   EXPECT_FALSE(tarvo::RecordingPowerCut());
   EXPECT_EQ(tarvo::PowerCutPoints(), 0u);
   EXPECT_EQ(tarvo::GetLogLevel(), uint32_t(TARVO_LOG_WARNING));
   EXPECT_FALSE(tarvo::LoggingToFile());

   // The counts are kept for a clean-up that checks them after the reset ...
   disk_->Drain();
   tarvo::HeapStats leaked = tarvo::GetHeapStats();
   EXPECT_EQ(leaked.leakedHeaps, 1u);
   EXPECT_EQ(leaked.leakedAllocations, 1u);
   EXPECT_GT(tarvo::GetImageIOStats().writes, 0u);
   EXPECT_GT(tarvo::OpCount(tarvo::Fault::SidecarWrite), 0u);

   // ... and go back to zero on their own reset.
   tarvotest::ResetStandInCounts();
   tarvo::HeapStats stats = tarvo::GetHeapStats();
   EXPECT_EQ(stats.leakedHeaps, 0u);
   EXPECT_EQ(stats.leakedAllocations, 0u);
   EXPECT_EQ(stats.leakedBytes, 0u);
   for (uint32_t k = 0; k < kFaultKinds; ++k) {
      EXPECT_EQ(tarvo::OpCount(tarvo::Fault(k)), 0u) << "fault kind " << k;
   }
   tarvo::ImageIOStats io = tarvo::GetImageIOStats();
   EXPECT_EQ(io.reads, 0u);
   EXPECT_EQ(io.writes, 0u);
   EXPECT_EQ(io.bytesRead, 0u);
   EXPECT_EQ(io.bytesWritten, 0u);
   EXPECT_EQ(io.syncs, 0u);
}

}  // namespace
