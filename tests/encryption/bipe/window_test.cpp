// The moment between a conversion's setup and its start, driven step by step on a disk the host
// opened: the plug-in is linked into this program, so the test can call QuorvelBIPESetup and
// QuorvelBIPEStart itself and put a stun and an unstun between them.
#include "tests/encryption/bipe/bipe_fixture.h"
#include "tests/encryption/bipe/linked_plugin.h"

#include <atomic>
#include <cstring>

namespace bipetest {
namespace {

constexpr uint64_t kSize = 2 << 20;

std::atomic<int> gCompletions{0};
std::atomic<TARVO_Status> gStatus{TARVO_SUCCESS};

void
Completed(TARVO_DiskHandle, TARVO_Status status)
{
   gStatus = status;
   gCompletions++;
}

class WindowTest : public BipeTest {
 protected:
   tarvo::Filter *
   FilterUnderTest() override
   {
      return LinkedQuorvel();
   }
};

// A resumed run whose chunk is unfinished rewrites it itself. A stun and an unstun between its
// setup and its start must not start a replay beside it (the two would both move the hard
// progress past the chunk), and a stun that is not yet undone at the start keeps the run
// stopped until the unstun.
TEST_F(WindowTest, StunAndUnstunBetweenSetupAndStart)
{
   std::vector<uint8_t> plain = HalfWrittenEncrypt(filter_, image_, kSize);
   std::unique_ptr<tarvo::Disk> disk = OpenStacked(image_, filter_);
   ASSERT_NE(disk, nullptr);
   auto *pd =
       static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk->Handle(filter_)));
   // The first unstun's repair fails before it writes anything, so the chunk stays unfinished
   // and the sidecar free for a request.
   tarvo::FailNth(tarvo::Fault::SidecarRead, 1, TARVO_FAILURE);
   disk->Unstun();
   tarvo::ClearFaults();
   BipeSnapshot snap = Snapshot(disk.get(), filter_);
   ASSERT_TRUE(snap.chunkInFlight);
   ASSERT_FALSE(snap.sidecarBeingModified);

   gCompletions = 0;
   bool noWork = false;
   QuorvelBIPEPrivateState *ps = nullptr;
   QuorvelBIPEGlobalState *gs = nullptr;
   ASSERT_EQ(QuorvelBIPESetup(pd, QuorvelBIPEOp::encrypt, nullptr, Completed, &noWork, &ps, &gs),
             TARVO_SUCCESS);
   ASSERT_FALSE(noWork);

   tarvo::LogCapture log;
   ASSERT_EQ(disk->Stun(), TARVO_SUCCESS);
   disk->Unstun();
   EXPECT_FALSE(log.Contains("QuorvelDiskUnstun: Submitted an write IO for replay of disk "))
       << "a replay started beside the run being set up";
   EXPECT_TRUE(Snapshot(disk.get(), filter_).chunkInFlight);

   ASSERT_EQ(disk->Stun(), TARVO_SUCCESS);
   QuorvelBIPEStart(pd, ps, gs);
   snap = Snapshot(disk.get(), filter_);
   EXPECT_EQ(snap.state, QuorvelBIPERunState::stunned)
       << "the run went on while the disk is stunned";
   EXPECT_EQ(gCompletions.load(), 0);
   disk->Unstun();
   ASSERT_TRUE(WaitFor([] { return gCompletions.load() == 1; }, 60));
   EXPECT_EQ(gStatus.load(), TARVO_SUCCESS);

   EXPECT_EQ(ReadAll(disk.get(), kSize), plain);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   SidecarView sc = ReadSidecar(image_);
   EXPECT_EQ(sc.version, 1u);
   EXPECT_EQ(DecodeImage(image_, kSize, sc.key, {}, kSize), plain);
   ExpectNoLeaks();
}

}  // namespace
}  // namespace bipetest
