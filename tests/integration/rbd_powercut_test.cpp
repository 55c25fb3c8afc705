// Power cuts on Ceph RBD, against the crash model of RADOS: an acknowledged change (an image
// write, a flush, a RADOS object write, create or delete) is durable and whole, and one in flight
// at the cut landed or not, each on its own, an image write object by object. The stand-in records
// a whole conversion of a disk on an RBD image of the test cluster (CTest fixture "ceph"), each
// point of the record in turn becomes the cut, the image and its sidecar object are rewritten as
// the cut leaves them, and the disk is reopened, its replay and the rest of the operation run, and
// every byte checked against the plaintext as on local files (the key read from the sidecar
// object, the ciphertext decoded with OpenSSL directly).
#include "tests/encryption/bipe/crash_lib.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace bipetest {
namespace {

constexpr uint64_t kKiB = 1024;

// Objects of 64 KiB, so that a chunk spans several and an image write in flight lands in parts,
// and the used-extent scan (object map) sees the holes between the extents.
constexpr const char *kObjectOrder = ":rbd_default_order=16";

const std::vector<CutKeepCase> kKeeps = {{tarvo::CutKeep::None, 0, "none in flight"},
                                         {tarvo::CutKeep::All, 0, "all in flight"},
                                         {tarvo::CutKeep::Subset, 1, "a random subset in flight"}};

// "rbd:POOL/NAME-PID:id=CLIENT" and any further options, on the test cluster.
std::string
TestLocator(const std::string &name, const std::string &options)
{
   const char *pool = getenv("TARVO_CEPH_POOL");
   const char *id = getenv("TARVO_CEPH_ID");
   return std::string("rbd:") + (pool ? pool : "rbd") + "/" + name + "-" +
          std::to_string(getpid()) + (id ? std::string(":id=") + id : "") + options;
}

class RbdPowerCutTest : public BipeTest {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(BipeTest::SetUp());
      ASSERT_NE(getenv("CEPH_CONF"), nullptr) << "the test cluster was not started (CEPH_CONF)";
   }

   void
   TearDown() override
   {
      std::string ignored;
      if (!image_.empty() && tarvo::IsRbdLocator(image_)) {
         tarvo::RbdRemoveImage(image_, &ignored);
      }
      BipeTest::TearDown();
   }
};

// ---- The rule itself, on a plain image -----------------------------------------------------------

// One write that spans two of the image's objects, recorded and cut: once acknowledged it survives
// without a flush (a local file would lose it); while in flight it lands whole, not at all, or in
// one of its two objects, never torn within one. With librbd's write-back cache on, acknowledged
// is not durable: the image follows the rule of local files again.
TEST_F(RbdPowerCutTest, AcknowledgedWritesSurviveAndWritesInFlightLandObjectByObject)
{
   const uint64_t kObject = 64 * kKiB, kAt = kObject - 4 * kKiB, kLength = 8 * kKiB;
   const uint64_t kSize = 4 * kObject;
   std::vector<uint8_t> data(kLength);
   FillPattern(data.data(), kAt, kLength, 3);
   const std::vector<uint8_t> kOld(kLength, 0);
   const std::vector<uint8_t> kFirst(data.begin(), data.begin() + 4 * kKiB);
   const std::vector<uint8_t> kSecond(data.begin() + 4 * kKiB, data.end());

   struct Variant {
      const char *name;
      const char *options;
      bool acknowledgedIsDurable;
   };
   const Variant kVariants[] = {{"no write-back cache", "", true},
                                {"write-back cache", ":rbd_cache=true", false}};
   for (const Variant &v : kVariants) {
      SCOPED_TRACE(v.name);
      image_ = TestLocator("rule", kObjectOrder + std::string(v.options));
      std::string ignored;
      tarvo::RbdRemoveImage(image_, &ignored);
      ASSERT_EQ(tarvo::CreateImage(image_, kSize), TARVO_SUCCESS);
      tarvo::RecordPowerCut(true);
      {
         std::unique_ptr<tarvo::Disk> disk = BindDisk(image_);
         ASSERT_NE(disk, nullptr);
         ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
         ASSERT_EQ(disk->Write(kAt, data.data(), kLength), TARVO_SUCCESS);
         ASSERT_EQ(disk->Close(), TARVO_SUCCESS);  // no flush
      }
      tarvo::RecordPowerCut(false);
      ASSERT_EQ(tarvo::PowerCutPoints(), 1u);

      // After the write was acknowledged, keeping nothing unsynced.
      ASSERT_EQ(tarvo::SimulatePowerCut(2, tarvo::CutKeep::None), TARVO_SUCCESS);
      EXPECT_EQ(ReadRaw(image_, kAt, kLength), v.acknowledgedIsDurable ? data : kOld);
      // Before it was acknowledged: in flight.
      ASSERT_EQ(tarvo::SimulatePowerCut(1, tarvo::CutKeep::None), TARVO_SUCCESS);
      EXPECT_EQ(ReadRaw(image_, kAt, kLength), kOld);
      ASSERT_EQ(tarvo::SimulatePowerCut(1, tarvo::CutKeep::All), TARVO_SUCCESS);
      EXPECT_EQ(ReadRaw(image_, kAt, kLength), v.acknowledgedIsDurable ? data : kOld);

      if (v.acknowledgedIsDurable) {
         // Each object's part on its own, whole: both parts are seen landing alone.
         bool firstAlone = false, secondAlone = false;
         for (uint64_t seed = 1; seed <= 32; seed++) {
            ASSERT_EQ(tarvo::SimulatePowerCut(1, tarvo::CutKeep::Subset, seed), TARVO_SUCCESS);
            std::vector<uint8_t> back = ReadRaw(image_, kAt, kLength);
            std::vector<uint8_t> first(back.begin(), back.begin() + 4 * kKiB);
            std::vector<uint8_t> second(back.begin() + 4 * kKiB, back.end());
            const std::vector<uint8_t> kZero(4 * kKiB, 0);
            EXPECT_TRUE(first == kFirst || first == kZero) << "seed " << seed << ": torn object";
            EXPECT_TRUE(second == kSecond || second == kZero)
                << "seed " << seed << ": torn object";
            firstAlone = firstAlone || (first == kFirst && second == kZero);
            secondAlone = secondAlone || (first == kZero && second == kSecond);
         }
         EXPECT_TRUE(firstAlone && secondAlone) << "a write in flight landed only as a whole";
      }
      ASSERT_EQ(tarvo::RbdRemoveImage(image_, &ignored), TARVO_SUCCESS) << ignored;
   }
   ExpectNoLeaks();
}

// ---- The conversion sweep --------------------------------------------------------------------------

class RbdConversionPowerCutTest : public RbdPowerCutTest,
                                  public ::testing::WithParamInterface<Scenario> {};

// A cut before every change of the run (every image write, sidecar write, create and delete, so
// at every sidecar commit and between them) and after the last, with the changes in flight at it
// kept none, all, or at random: every reopen replays, finishes the operation, and reads the
// plaintext back; the image ends encrypted under the sidecar's key, or plain after a decrypt.
TEST_P(RbdConversionPowerCutTest, EveryChangeAsCutPointRecovers)
{
   const Scenario scenario = GetParam();
   image_ = TestLocator(std::string("cut-") + ScenarioName(scenario), kObjectOrder);
   const uint64_t kSize = PowerCutSize(ChunkInUse());
   const std::map<uint64_t, uint64_t> kExtents = PowerCutExtents(ChunkInUse());
   std::vector<uint8_t> plain = PrepareScenario(filter_, image_, scenario, kSize, kExtents, 7);
   ASSERT_NO_FATAL_FAILURE(RecordWholeRun(filter_, image_, scenario));
   const uint64_t points = tarvo::PowerCutPoints();
   ASSERT_GT(points, 4u);

   auto started = std::chrono::steady_clock::now();
   CutSweepResult sweep;
   ASSERT_NO_FATAL_FAILURE(SweepEveryCut(filter_, image_, scenario, plain, points, kKeeps, &sweep));
   const uint64_t states = sweep.states, failed = sweep.failed;
   double seconds =
       std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
   printf("%s on RBD: %llu of %llu power-cut states failed (%llu cut points, %.1f s)\n",
          ScenarioName(scenario), (unsigned long long)failed, (unsigned long long)states,
          (unsigned long long)points, seconds);
   RecordProperty("states", std::to_string(states));
   RecordProperty("failed", std::to_string(failed));
   EXPECT_EQ(failed, 0u);
   ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RbdConversionPowerCutTest,
                         ::testing::Values(Scenario::Encrypt, Scenario::Recrypt,
                                           Scenario::Decrypt),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                            return std::string(ScenarioName(info.param));
                         });

}  // namespace
}  // namespace bipetest
