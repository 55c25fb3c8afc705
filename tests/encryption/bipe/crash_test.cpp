// Real crashes of a conversion: every write of the run in turn is the crash point (before it
// reaches the file, and torn part-way), which covers each class of point (before the journal
// write, between journal and soft progress, between soft progress and the chunk write, during the
// chunk write, before the hard progress, during the take-down steps). Then SIGKILL at random
// moments, the read-only overlay after a crash in a chunk write, and a short randomised torture.
#include "tests/encryption/bipe/crash_lib.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>

namespace bipetest {
namespace {

// Two used chunks around a hole, plus a short last chunk: skips, full chunks and a short one.
// In units of the chunk the case converts in.
uint64_t
SizeFor(uint64_t chunk)
{
   return 4 * chunk + 0x2000;
}
std::map<uint64_t, uint64_t>
ExtentsFor(uint64_t chunk)
{
   return {{0, chunk + 0x1000}, {3 * chunk, chunk + 0x2000}};
}

// Each trial starts a child process; under ThreadSanitizer both sides run many times slower, so
// the sweep there tries every third write, untorn, and the torture fewer trials. The other
// configurations cover every write, torn and untorn.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kSweepStride = 3;
constexpr bool kSweepTorn = false;
constexpr uint64_t kTortureTrials = 4;
#else
constexpr uint64_t kSweepStride = 1;
constexpr bool kSweepTorn = true;
constexpr uint64_t kTortureTrials = 12;
#endif

class CrashTest : public SweepCaseTest {};

TEST_P(CrashTest, EveryWriteAsCrashPointRecovers)
{
   const Scenario scenario = GetParam().scenario;
   const uint64_t kSize = SizeFor(ChunkInUse());
   const std::map<uint64_t, uint64_t> kExtents = ExtentsFor(ChunkInUse());
   for (uint64_t torn : {uint64_t(0), uint64_t(0x2000)}) {
      if (torn != 0 && !kSweepTorn) {
         continue;
      }
      bool finished = false;
      for (uint64_t nth = 1; !finished && nth < 200; nth += kSweepStride) {
         SCOPED_TRACE(testing::Message()
                      << ScenarioName(scenario) << " write " << nth << " torn " << torn);
         std::vector<uint8_t> plain =
             PrepareScenario(filter_, image_, scenario, kSize, kExtents, uint32_t(nth));
         int code = RunCrashChild(image_, scenario, nth, torn);
         ASSERT_TRUE(code == 0 || code == 99) << "child exited " << code;
         finished = code == 0;
         ASSERT_TRUE(RecoverAndVerify(filter_, image_, scenario, plain, nth % 3 == 0));
      }
      EXPECT_TRUE(finished);
   }
   ExpectNoLeaks();
}

TEST_P(CrashTest, KillAtRandomMomentsRecovers)
{
   const Scenario scenario = GetParam().scenario;
   const uint64_t kSize = SizeFor(ChunkInUse());
   const std::map<uint64_t, uint64_t> kExtents = ExtentsFor(ChunkInUse());
   std::mt19937_64 rng(77 + int(scenario));
   for (int trial = 0; trial < 4; trial++) {
      std::vector<uint8_t> plain =
          PrepareScenario(filter_, image_, scenario, kSize, kExtents, trial);
      int code = RunCrashChild(image_, scenario, 0, 0, int64_t(rng() % 60000));
      ASSERT_TRUE(code == 0 || code == 128 + SIGKILL) << "child exited " << code;
      ASSERT_TRUE(RecoverAndVerify(filter_, image_, scenario, plain, trial % 2 == 0));
   }
   ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashTest, ::testing::ValuesIn(SweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase> &info) {
                            return SweepCaseName(info.param);
                         });

// The overlay test at either chunk size (the parameter: RequestChunk, 0 for the default).
class OverlayTest : public BipeTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
   void
   SetUp() override
   {
      BipeTest::SetUp();
      SetRequestChunk(GetParam());
   }
   void
   TearDown() override
   {
      SetRequestChunk(0);
      BipeTest::TearDown();
   }
};

// An encrypt ended half-way through its first chunk write: a read-only open cannot repair the
// chunk, so its reads come from the journal through the overlay; a read-write open then replays.
TEST_P(OverlayTest, ReadOnlyOpenAfterTornChunkWriteReadsThroughOverlay)
{
   const uint64_t kSize = SizeFor(ChunkInUse());
   std::vector<uint8_t> plain =
       PrepareScenario(filter_, image_, Scenario::Encrypt, kSize, ExtentsFor(ChunkInUse()), 5);
   // Writes of the run: journal, soft progress header, chunk write (torn in its middle); with a
   // chunk size asked for, the attach's pending encrypt first gets its larger journal (the zeroed
   // region, then the header).
   const uint64_t chunkWrite = RequestChunk() != 0 ? 5 : 3;
   ASSERT_EQ(RunCrashChild(image_, Scenario::Encrypt, chunkWrite, ChunkInUse() / 2), 99);
   SidecarView sc = ReadSidecar(image_);
   ASSERT_EQ(sc.version, 2u);
   ASSERT_EQ(sc.hardProgress, 0u);
   // The first chunk is whole: the journal holds the chunk size the run was begun with.
   ASSERT_EQ(sc.softProgress, ChunkInUse());
   std::vector<uint8_t> raw = ReadRaw(image_, 0, sc.softProgress);
   ASSERT_NE(raw, std::vector<uint8_t>(plain.begin(), plain.begin() + sc.softProgress))
       << "the chunk is half-written on disk";

   {
      tarvo::LogCapture log;
      std::unique_ptr<tarvo::Disk> ro = OpenStacked(image_, filter_, TARVO_OPEN_RDONLY);
      ASSERT_NE(ro, nullptr);
      BipeSnapshot before = Snapshot(ro.get(), filter_);
      EXPECT_TRUE(before.chunkInFlight);
      std::vector<uint8_t> buf(512);
      EXPECT_EQ(ro->Read(0, buf.data(), buf.size()), TARVO_RETRY) << "fenced until the unstun";
      ro->Unstun();
      EXPECT_EQ(log.Count("QuorvelDiskUnstun: Read-only replay buffer is loaded.\n"), 1u);
      EXPECT_FALSE(Snapshot(ro.get(), filter_).chunkInFlight);
      EXPECT_EQ(ReadAll(ro.get(), kSize), plain);
      ASSERT_EQ(ro->Close(), TARVO_SUCCESS);
   }
   EXPECT_EQ(ReadRaw(image_, 0, sc.softProgress), raw) << "a read-only open writes nothing";
   EXPECT_EQ(ReadSidecar(image_).softProgress, sc.softProgress);

   tarvo::LogCapture log;
   ASSERT_TRUE(RecoverAndVerify(filter_, image_, Scenario::Encrypt, plain, false));
   // The line comes just after the replay lets go of the sidecar.
   EXPECT_TRUE(WaitFor([&] {
      return log.Count("QuorvelBIPEReplayCBWork: The data inconsistency has been fixed.\n") == 1;
   }));
   ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(Chunks, OverlayTest, ::testing::Values(uint64_t(0), 16 * kChunk),
                         [](const ::testing::TestParamInfo<uint64_t> &info) {
                            return info.param == 0 ? std::string("default")
                                                   : std::to_string(info.param >> 20) + "M";
                         });

TEST_F(BipeTest, TortureShortRun)
{
   const char *env = getenv("BIPE_TORTURE_TRIALS");
   uint64_t trials = env != nullptr ? strtoull(env, nullptr, 10) : kTortureTrials;
   TortureResult r = RunTorture(filter_, dir_, trials, 20261218);
   for (const std::string &note : r.failureNotes) {
      ADD_FAILURE() << note;
   }
   EXPECT_EQ(r.trials, trials);
   EXPECT_EQ(r.failures, 0u);
   RecordProperty("crashes", std::to_string(r.crashes));
}

}  // namespace
}  // namespace bipetest

int
main(int argc, char **argv)
{
   int code = 0;
   if (bipetest::MaybeRunCrashChild(argc, argv, &code)) {
      return code;
   }
   ::testing::InitGoogleTest(&argc, argv);
   return RUN_ALL_TESTS();
}
