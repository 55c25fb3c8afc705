// Power cuts during a conversion, not only a killed process: the stand-in records every image
// and sidecar write of one whole run with the syncs between them, then each point of the record
// in turn becomes the cut. The files are rewritten as the cut leaves them (what a completed sync
// covered, plus none, all, or random torn subsets of the rest), reopened, the operation finished,
// and every byte checked against the plaintext with OpenSSL directly. A kill -9 keeps the page
// cache, so only this catches a commit issued before the data it vouches for is durable.
#include "tests/encryption/bipe/crash_lib.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace bipetest {
namespace {

const std::vector<CutKeepCase> kKeeps = {{tarvo::CutKeep::None, 0, "none"},
                                         {tarvo::CutKeep::All, 0, "all"},
                                         {tarvo::CutKeep::Subset, 1, "subset 1"},
                                         {tarvo::CutKeep::Subset, 2, "subset 2"},
                                         {tarvo::CutKeep::Subset, 3, "subset 3"}};

// First cuts of the double-cut sweep: every third point; every sixth under ThreadSanitizer, where
// each recovery runs many times slower, to keep the whole sweep within a minute there too.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kFirstCutStride = 6;
#else
constexpr uint64_t kFirstCutStride = 3;
#endif

class PowerCutTest : public SweepCaseTest {
 protected:
   // What a host does after a cut: opens, lets the first unstun repair, finishes the operation,
   // closes. False when the disk does not open (a decrypt that had finished shredding its key).
   bool
   RunRecovery(Scenario scenario)
   {
      std::unique_ptr<tarvo::Disk> disk = BindDisk(image_);
      if (disk->AddToStack(filter_) != TARVO_SUCCESS || disk->Open() != TARVO_SUCCESS) {
         return false;
      }
      UnstunSettled(disk.get(), filter_);
      Request r;
      TARVO_Status s = StartScenario(disk.get(), filter_, scenario, &r);
      if (s == TARVO_ASYNC) {
         EXPECT_TRUE(r.Wait(120));
      }
      disk->Close();
      return true;
   }
};

TEST_P(PowerCutTest, EveryWriteAsCutPointRecovers)
{
   const Scenario scenario = GetParam().scenario;
   const uint64_t kSize = PowerCutSize(ChunkInUse());
   const std::map<uint64_t, uint64_t> kExtents = PowerCutExtents(ChunkInUse());
   std::vector<uint8_t> plain = PrepareScenario(filter_, image_, scenario, kSize, kExtents, 7);
   ASSERT_NO_FATAL_FAILURE(RecordWholeRun(filter_, image_, scenario));
   const uint64_t points = tarvo::PowerCutPoints();
   ASSERT_GT(points, 4u);

   CutSweepResult sweep;
   ASSERT_NO_FATAL_FAILURE(SweepEveryCut(filter_, image_, scenario, plain, points, kKeeps, &sweep));
   const uint64_t states = sweep.states, failed = sweep.failed;
   printf("%s: %llu of %llu power-cut states failed (%llu cut points)\n", ScenarioName(scenario),
          (unsigned long long)failed, (unsigned long long)states, (unsigned long long)points);
   RecordProperty("states", std::to_string(states));
   RecordProperty("failed", std::to_string(failed));
   EXPECT_EQ(failed, 0u);
   ExpectNoLeaks();
}

// A second cut while the recovery from the first runs (its replay, the resumed run, the
// take-down): the recovery's own writes are durable before its commits too. First cuts at every
// kFirstCutStride-th point, keeping nothing unsynced; second cuts at every point of the recorded
// recovery, keeping nothing or a random torn subset in turn.
TEST_P(PowerCutTest, CutDuringRecoveryRecovers)
{
   const Scenario scenario = GetParam().scenario;
   const uint64_t kSize = PowerCutSize(ChunkInUse());
   const std::map<uint64_t, uint64_t> kExtents = PowerCutExtents(ChunkInUse());
   std::vector<uint8_t> plain = PrepareScenario(filter_, image_, scenario, kSize, kExtents, 13);
   ASSERT_NO_FATAL_FAILURE(RecordWholeRun(filter_, image_, scenario));
   const uint64_t points = tarvo::PowerCutPoints();
   uint64_t states = 0, failed = 0;
   std::vector<std::string> notes;
   for (uint64_t first = 1; first <= points + 1; first += kFirstCutStride) {
      // Each record replaces the last, so the run is prepared and recorded again for each cut.
      if (first > 1) {
         PrepareScenario(filter_, image_, scenario, kSize, kExtents, 13);
         ASSERT_NO_FATAL_FAILURE(RecordWholeRun(filter_, image_, scenario));
      }
      ASSERT_EQ(tarvo::SimulatePowerCut(first, tarvo::CutKeep::None), TARVO_SUCCESS);
      tarvo::RecordPowerCut(true);
      bool recovering = RunRecovery(scenario);
      tarvo::RecordPowerCut(false);
      const uint64_t inner = tarvo::PowerCutPoints();
      if (!recovering || inner == 0) {
         continue;  // nothing left to recover, or the recovery wrote nothing
      }
      for (uint64_t second = 1; second <= inner + 1; second++) {
         tarvo::CutKeep keep = second % 2 != 0 ? tarvo::CutKeep::None : tarvo::CutKeep::Subset;
         ASSERT_EQ(tarvo::SimulatePowerCut(second, keep, first * 1000 + second), TARVO_SUCCESS);
         states++;
         ::testing::AssertionResult ok = RecoverAndVerify(filter_, image_, scenario, plain, false);
         if (!ok) {
            failed++;
            if (notes.size() < 8) {
               notes.push_back("cut before point " + std::to_string(first) +
                               ", then before point " + std::to_string(second) +
                               " of the recovery: " + ok.message());
            }
         }
      }
   }
   for (const std::string &note : notes) {
      ADD_FAILURE() << ScenarioName(scenario) << ": " << note;
   }
   printf("%s: %llu of %llu double-cut states failed\n", ScenarioName(scenario),
          (unsigned long long)failed, (unsigned long long)states);
   EXPECT_GT(states, 0u);
   EXPECT_EQ(failed, 0u);
   ExpectNoLeaks();
}

// The key sidecar deleted by someone while a conversion runs: the host notices at the run's next
// sidecar write, writes the file back from the open descriptor, and the disk stays readable.
TEST_P(PowerCutTest, SidecarDeletedDuringARunIsWrittenBack)
{
   const Scenario scenario = GetParam().scenario;
   const uint64_t kSize = PowerCutSize(ChunkInUse());
   const std::map<uint64_t, uint64_t> kExtents = PowerCutExtents(ChunkInUse());
   std::vector<uint8_t> plain = PrepareScenario(filter_, image_, scenario, kSize, kExtents, 9);
   tarvo::LogCapture log;
   {
      std::unique_ptr<tarvo::Disk> disk = OpenStacked(image_, filter_);
      ASSERT_NE(disk, nullptr);
      UnstunSettled(disk.get(), filter_);
      ASSERT_EQ(unlink(SidecarPath().c_str()), 0);
      Request r;
      TARVO_Status s = StartScenario(disk.get(), filter_, scenario, &r);
      ASSERT_EQ(s, TARVO_ASYNC);
      ASSERT_TRUE(r.Wait(120));
      ASSERT_EQ(r.status, TARVO_SUCCESS);
      ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   }
   EXPECT_TRUE(log.Contains("sidecar " + SidecarPath() + " was deleted while its disk is open"));
   EXPECT_TRUE(log.Contains("sidecar " + SidecarPath() + " is back at its path.\n"));
   ASSERT_TRUE(RecoverAndVerify(filter_, image_, scenario, plain, true));
   ExpectNoLeaks();
}

// The image sync a commit waits for fails: the commit is not issued and the run stops with an
// error. A power cut right then (nothing unsynced kept) still recovers to the plaintext.
TEST_P(PowerCutTest, FailedImageSyncStopsTheRunBeforeItsCommit)
{
   const Scenario scenario = GetParam().scenario;
   const uint64_t kSize = PowerCutSize(ChunkInUse());
   const std::map<uint64_t, uint64_t> kExtents = PowerCutExtents(ChunkInUse());
   std::vector<uint8_t> plain = PrepareScenario(filter_, image_, scenario, kSize, kExtents, 11);
   tarvo::RecordPowerCut(true);
   {
      std::unique_ptr<tarvo::Disk> disk = OpenStacked(image_, filter_);
      ASSERT_NE(disk, nullptr);
      UnstunSettled(disk.get(), filter_);
      tarvo::LogCapture log;
      tarvo::FailNth(tarvo::Fault::ImageSync, 2, TARVO_FAILURE);
      Request r;
      TARVO_Status s = StartScenario(disk.get(), filter_, scenario, &r);
      ASSERT_EQ(s, TARVO_ASYNC);
      ASSERT_TRUE(r.Wait(120));
      EXPECT_NE(r.status, TARVO_SUCCESS);
      EXPECT_TRUE(log.Contains("injected image sync failure"));
      tarvo::ClearFaults();
      disk->Close();
   }
   tarvo::RecordPowerCut(false);
   SidecarView sc = ReadSidecar(image_);
   EXPECT_EQ(sc.version, 2u);
   EXPECT_LT(sc.hardProgress, 2 * ChunkInUse()) << "a commit went past the chunk whose sync failed";
   ASSERT_EQ(tarvo::SimulatePowerCut(UINT64_MAX, tarvo::CutKeep::None), TARVO_SUCCESS);
   ASSERT_TRUE(RecoverAndVerify(filter_, image_, scenario, plain, true));
   ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCutTest, ::testing::ValuesIn(SweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase> &info) {
                            return SweepCaseName(info.param);
                         });

}  // namespace
}  // namespace bipetest
