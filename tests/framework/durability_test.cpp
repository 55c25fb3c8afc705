// Durability as the stand-in gives it, checked with its power-cut model: what survives a cut
// after guest writes, flushes, filter-owned writes and sidecar commits; the flush as a counted
// operation that fault injection fails; torn writes; and a sidecar whose name is deleted while
// its disk is open.
#include "tests/framework/fixture.h"
#include "tests/framework/test_filters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

using fwtest::AlignedBuffer;
using fwtest::FrameworkTest;
using fwtest::IOMode;
using fwtest::ReadFile;
using fwtest::ReadRange;

// Guest writes here cover 64 KiB, which is 128 sectors of 512 bytes, at 1 MiB or a multiple of it.
// The torn-write test relies on the length being a whole number of sectors.
constexpr uint64_t kAt = 1 << 20;
constexpr uint64_t kLength = 64 << 10;

// Each test gets a disk with filter 1 in its stack but not yet open, so that it can choose the
// filter's mode first. Sidecar calls through handle_ need no open disk: DeletedSidecarTest makes
// them without one.
class DurabilityTest : public FrameworkTest {
 protected:
   void
   SetUp() override
   {
      FrameworkTest::SetUp();
      // The state is reached by index and not through the disk, so a mode set by an earlier test
      // would carry over without this.
      fwtest::State(1).Reset();
      filter_ = fwtest::Get(1);
      disk_ = MakeDisk();
      ASSERT_EQ(disk_->AddToStack(filter_), TARVO_SUCCESS);
      handle_ = disk_->Handle(filter_);
   }
   void
   TearDown() override
   {
      tarvotest::ResetStandIn();  // no hold, fault or record in the way of the close
      // The disk goes while the filter's state is still as the test left it; the state is reset
      // only after that.
      disk_.reset();
      fwtest::State(1).Reset();
      FrameworkTest::TearDown();
   }
   std::string
   Image() const
   {
      return Path("disk.img");
   }
   std::string
   SidecarFile(uint32_t key) const
   {
      // The key must be the one given to TARVO_DiskSidecarCreate, or the path names another
      // sidecar.
      return tarvo::SidecarPath(Image(), "fwmid", key);
   }

   // A sidecar write of one block: the commit a filter makes after its data.
   void
   Commit(uint32_t key, uint8_t fill)
   {
      // A failed ASSERT in this helper ends only the helper; the calling test goes on, though it
      // is reported as failed.
      TARVO_SidecarHandle sc = nullptr;
      ASSERT_EQ(TARVO_DiskSidecarCreate(handle_, key, 4096, &sc), TARVO_SUCCESS);
      AlignedBuffer block(4096);
      memset(block.data, fill, block.size);
      ASSERT_EQ(TARVO_DiskSidecarWrite(sc, block.data, block.size, 0), TARVO_SUCCESS);
      ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
   }

   std::unique_ptr<tarvo::Disk> disk_;
   tarvo::Filter *filter_ = nullptr;
   TARVO_DiskHandle handle_ = nullptr;
};

TEST_F(DurabilityTest, WhatSurvivesACutAfterWritesFlushesAndCommits)
{
   struct Case {
      const char *what;
      IOMode mode;  // Pass: the guest write reaches the image; Dupe: the filter's own copy
      bool flush;   // the guest flushes after its write
      bool commit;  // a sidecar commit follows the write
      // Whether the guest's data is in the image after a cut that keeps nothing unsynced. A commit
      // makes it so only for the filter's own write, while a passed-through guest write needs the
      // guest's flush.
      bool survives;
   } cases[] = {
       {"guest write alone", IOMode::Pass, false, false, false},
       {"guest write, then a commit", IOMode::Pass, false, true, false},
       {"guest write, then a flush", IOMode::Pass, true, false, true},
       {"filter's write alone", IOMode::Dupe, false, false, false},
       {"filter's write, then a commit", IOMode::Dupe, false, true, true},
   };
   // One number sets the sidecar key, the place and the fill: the second case uses sidecar 2 and
   // writes 0x42 at 2 MiB. The fifth reaches 5 MiB plus 64 KiB, which the image must have room
   // for.
   uint32_t key = 1;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      fwtest::State(1).mode = c.mode;
      ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
      // Each case writes a place of its own, which held zeros before.
      const uint64_t at = kAt * key;
      std::vector<uint8_t> data(kLength, uint8_t(0x40 + key));
      tarvo::RecordPowerCut(true);
      ASSERT_EQ(disk_->Write(at, data.data(), data.size()), TARVO_SUCCESS);
      if (c.flush) {
         ASSERT_EQ(disk_->Flush(), TARVO_SUCCESS);
      }
      if (c.commit) {
         Commit(key, 0x5a);
      }
      // The close is inside the record, so the cases that expect zeros also check that closing the
      // disk does not sync the guest's write.
      ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
      tarvo::RecordPowerCut(false);
      // UINT64_MAX lies past the last cut point, so all writes were issued before the cut and only
      // syncing decides which remain.
      ASSERT_EQ(tarvo::SimulatePowerCut(UINT64_MAX, tarvo::CutKeep::None), TARVO_SUCCESS);
      std::string expected =
          c.survives ? std::string(data.begin(), data.end()) : std::string(kLength, '\0');
      EXPECT_TRUE(ReadRange(Image(), at, kLength) == expected);
      // Checked apart from the guest's data: in the second case the sidecar holds its block
      // although the write before it is lost.
      if (c.commit) {
         EXPECT_EQ(ReadFile(SidecarFile(key)), std::string(4096, '\x5a')) << "a commit is durable";
      }
      key++;
   }
}

TEST_F(DurabilityTest, FlushIsCountedAndAnInjectedFailureKeepsTheWritesUnsynced)
{
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   std::vector<uint8_t> data(kLength, 0x33);
   tarvo::ResetOpCounts();
   tarvo::RecordPowerCut(true);
   ASSERT_EQ(disk_->Write(kAt, data.data(), data.size()), TARVO_SUCCESS);
   // Only the first flush from here on fails; the one after the reopen below succeeds with no
   // reset in between.
   tarvo::FailNth(tarvo::Fault::DiskFlush, 1, TARVO_FAILURE);
   {
      tarvo::LogCapture log;
      EXPECT_EQ(disk_->Flush(), TARVO_FAILURE);
      EXPECT_TRUE(log.Contains("Flush: " + Image() + ": injected failure"));
   }
   // A flush that fails is counted too. The later count of 2 also shows that the close and the
   // reopen in between add none.
   EXPECT_EQ(tarvo::OpCount(tarvo::Fault::DiskFlush), 1u);
   ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
   tarvo::RecordPowerCut(false);
   ASSERT_EQ(tarvo::SimulatePowerCut(UINT64_MAX, tarvo::CutKeep::None), TARVO_SUCCESS);
   EXPECT_TRUE(ReadRange(Image(), kAt, kLength) == std::string(kLength, '\0'));
   // With every unsynced write kept, the same record gives the data back.
   ASSERT_EQ(tarvo::SimulatePowerCut(UINT64_MAX, tarvo::CutKeep::All), TARVO_SUCCESS);
   EXPECT_TRUE(ReadRange(Image(), kAt, kLength) == std::string(kLength, '\x33'));

   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   EXPECT_EQ(disk_->Flush(), TARVO_SUCCESS);
   EXPECT_EQ(tarvo::OpCount(tarvo::Fault::DiskFlush), 2u);
   ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
}

TEST_F(DurabilityTest, CutPointsFallBeforeEachWriteAndTearAt512Bytes)
{
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   // Both writes go to the same place with different fills, so each sector read back tells which
   // write it came from.
   std::vector<uint8_t> first(kLength, 0x11), second(kLength, 0x22);
   tarvo::RecordPowerCut(true);
   ASSERT_EQ(disk_->Write(kAt, first.data(), first.size()), TARVO_SUCCESS);
   ASSERT_EQ(disk_->Flush(), TARVO_SUCCESS);
   ASSERT_EQ(disk_->Write(kAt, second.data(), second.size()), TARVO_SUCCESS);
   ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
   tarvo::RecordPowerCut(false);
   // Each 64 KiB guest write is one point; the flush and the close add none.
   ASSERT_EQ(tarvo::PowerCutPoints(), 2u);

   // Before the first write: nothing of the run; before the second: the synced first write.
   ASSERT_EQ(tarvo::SimulatePowerCut(1, tarvo::CutKeep::All), TARVO_SUCCESS);
   EXPECT_TRUE(ReadRange(Image(), kAt, kLength) == std::string(kLength, '\0'));
   ASSERT_EQ(tarvo::SimulatePowerCut(2, tarvo::CutKeep::None), TARVO_SUCCESS);
   EXPECT_TRUE(ReadRange(Image(), kAt, kLength) == std::string(kLength, '\x11'));

   // After both, random subsets: each 512-byte sector holds one write or the other, and some
   // subset tears the unsynced write.
   bool torn = false;
   // A single subset could keep all of the second write or none of it, so sixteen seeds are tried
   // and one torn result is enough.
   for (uint64_t seed = 1; seed <= 16; seed++) {
      // Point 3 is one past the two recorded, so the cut falls after both writes. The first was
      // flushed and must show wherever the second is dropped.
      ASSERT_EQ(tarvo::SimulatePowerCut(3, tarvo::CutKeep::Subset, seed), TARVO_SUCCESS);
      std::string range = ReadRange(Image(), kAt, kLength);
      size_t news = 0;
      for (size_t s = 0; s < kLength; s += 512) {
         std::string sector = range.substr(s, 512);
         bool old = sector == std::string(512, '\x11');
         bool fresh = sector == std::string(512, '\x22');
         ASSERT_TRUE(old || fresh) << "sector " << s / 512 << " with seed " << seed;
         news += fresh ? 1 : 0;
      }
      // Torn means that from 1 to 127 of the 128 sectors are new.
      torn = torn || (news != 0 && news != kLength / 512);
   }
   EXPECT_TRUE(torn);
   // The holes of the sparse image stay holes: only what the record wrote is rewritten.
   struct stat st;
   ASSERT_EQ(stat(Image().c_str(), &st), 0);
   // st_blocks counts 512-byte units. The data takes 64 KiB, while filling just the hole below kAt
   // would already reach the 1 MiB limit.
   EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20);
}

TEST_F(DurabilityTest, SidecarCreateAfterFilterWritesSyncsTheImageFirst)
{
   // The mode matters: a commit syncs the image for the filter's own writes, not for a guest write
   // passed through.
   fwtest::State(1).mode = IOMode::Dupe;
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   std::vector<uint8_t> data(kLength, 0x44);
   tarvo::RecordPowerCut(true);
   ASSERT_EQ(disk_->Write(kAt, data.data(), data.size()), TARVO_SUCCESS);
   TARVO_SidecarHandle sc = nullptr;
   ASSERT_EQ(TARVO_DiskSidecarCreate(handle_, 1, 8192, &sc), TARVO_SUCCESS);
   // The block is left unfilled because only the sidecar's existence is checked, not its bytes.
   AlignedBuffer block(4096);
   ASSERT_EQ(TARVO_DiskSidecarWrite(sc, block.data, block.size, 0), TARVO_SUCCESS);
   ASSERT_EQ(TARVO_DiskSidecarWrite(sc, block.data, block.size, 4096), TARVO_SUCCESS);
   ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
   ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
   tarvo::RecordPowerCut(false);
   // Points: the image write, the create, two sidecar writes. The image is synced just before
   // the create, so only a cut before the image write itself loses it.
   ASSERT_EQ(tarvo::PowerCutPoints(), 4u);
   // The fifth cut is past the last point. At the second, the data is present and the sidecar is
   // not, which shows the order: image synced first, sidecar created after.
   for (uint64_t nth = 1; nth <= 5; nth++) {
      ASSERT_EQ(tarvo::SimulatePowerCut(nth, tarvo::CutKeep::None), TARVO_SUCCESS);
      std::string range = ReadRange(Image(), kAt, kLength);
      EXPECT_EQ(range == std::string(kLength, '\x44'), nth >= 2) << "cut before point " << nth;
      struct stat st;
      EXPECT_EQ(stat(SidecarFile(1).c_str(), &st) == 0, nth >= 3) << "cut before point " << nth;
   }
}

// Holds a sidecar of two blocks open across the test, the first filled with 0x6b and the second
// not yet written. A test that closes sc_ itself must set it to null, or TearDown closes it twice.
class DeletedSidecarTest : public DurabilityTest {
 protected:
   void
   SetUp() override
   {
      DurabilityTest::SetUp();
      ASSERT_EQ(TARVO_DiskSidecarCreate(handle_, 1, 8192, &sc_), TARVO_SUCCESS);
      AlignedBuffer block(4096);
      memset(block.data, 0x6b, block.size);
      ASSERT_EQ(TARVO_DiskSidecarWrite(sc_, block.data, block.size, 0), TARVO_SUCCESS);
   }
   void
   TearDown() override
   {
      if (sc_ != nullptr) {
         // The status is not checked, so a close that fails, for instance with something else at
         // the path, does not fail the test.
         TARVO_DiskSidecarClose(sc_);
      }
      DurabilityTest::TearDown();
   }
   TARVO_SidecarHandle sc_ = nullptr;
};

TEST_F(DeletedSidecarTest, IsWrittenBackAtTheNextWriteAndAtClose)
{
   const std::string path = SidecarFile(1);
   const std::string loud = "sidecar " + path +
                            " was deleted while its disk is open; it holds the disk's key, so it "
                            "is being written back from the open file.\n";
   AlignedBuffer block(4096);
   memset(block.data, 0x7c, block.size);
   // The cases share one handle and run in order: the write of the first leaves the 0x7c block
   // that the second expects, and the close must come last.
   struct Case {
      const char *when;
      bool atClose;
      std::string expected;
   } cases[] = {
       {"next write", false, std::string(4096, '\x6b') + std::string(4096, '\x7c')},
       {"close", true, std::string(4096, '\x6b') + std::string(4096, '\x7c')},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.when);
      // Unlinking removes only the name; the data stays reachable through the open file, which is
      // what the write-back copies from.
      ASSERT_EQ(unlink(path.c_str()), 0);
      // A new capture for each case, so that the count of one covers that case's message alone.
      tarvo::LogCapture log;
      if (c.atClose) {
         ASSERT_EQ(TARVO_DiskSidecarClose(sc_), TARVO_SUCCESS);
         sc_ = nullptr;
         EXPECT_EQ(log.Count("TARVO_DiskSidecarClose: " + loud), 1u);
      } else {
         ASSERT_EQ(TARVO_DiskSidecarWrite(sc_, block.data, block.size, 4096), TARVO_SUCCESS);
         EXPECT_EQ(log.Count("TARVO_DiskSidecarWrite: " + loud), 1u);
      }
      struct stat st;
      // lstat does not follow links, so a link at the path could not pass for the regular file.
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The 0x6b block was not part of the triggering write, so finding it shows that the whole
      // file came back.
      EXPECT_EQ(ReadFile(path), c.expected);
   }
}

TEST_F(DeletedSidecarTest, LaterWritesReachTheFileAtThePath)
{
   const std::string path = SidecarFile(1);
   ASSERT_EQ(unlink(path.c_str()), 0);
   AlignedBuffer block(4096);
   memset(block.data, 0x01, block.size);
   ASSERT_EQ(TARVO_DiskSidecarWrite(sc_, block.data, block.size, 4096), TARVO_SUCCESS);
   memset(block.data, 0x02, block.size);
   // The second write shows that the handle now refers to the new file. Had it stayed on the
   // unlinked one, the path would still hold 0x6b in its first block.
   ASSERT_EQ(TARVO_DiskSidecarWrite(sc_, block.data, block.size, 0), TARVO_SUCCESS);
   EXPECT_EQ(ReadFile(path), std::string(4096, '\x02') + std::string(4096, '\x01'));
   AlignedBuffer back(8192);
   ASSERT_EQ(TARVO_DiskSidecarRead(sc_, back.data, back.size, 0), TARVO_SUCCESS);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(back.data), back.size), ReadFile(path));
}

TEST_F(DeletedSidecarTest, AnythingElseAtThePathIsLeftAloneAndTheWriteFails)
{
   const std::string path = SidecarFile(1);
   const std::string other = Path("elsewhere");
   ASSERT_EQ(unlink(path.c_str()), 0);
   // The link's target does not exist, so a write-back that followed the link would create it, and
   // the lstat of the target below would find it.
   ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
   AlignedBuffer block(4096);
   tarvo::LogCapture log;
   EXPECT_EQ(TARVO_DiskSidecarWrite(sc_, block.data, block.size, 4096), TARVO_FAILURE);
   EXPECT_TRUE(log.Contains("TARVO_DiskSidecarWrite: cannot write sidecar " + path + " back: "));
   struct stat st;
   EXPECT_NE(lstat(other.c_str(), &st), 0) << "the link was followed";
   ASSERT_EQ(lstat(path.c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(DeletedSidecarTest, TheFiltersOwnDeleteIsNotUndone)
{
   const std::string path = SidecarFile(1);
   // Capturing starts before the delete, so a write-back message from either the delete or the
   // close would be seen.
   tarvo::LogCapture log;
   ASSERT_EQ(TARVO_DiskSidecarDelete(handle_, 1), TARVO_SUCCESS);
   ASSERT_EQ(TARVO_DiskSidecarClose(sc_), TARVO_SUCCESS);
   sc_ = nullptr;
   struct stat st;
   EXPECT_NE(lstat(path.c_str(), &st), 0);
   EXPECT_FALSE(log.Contains("was deleted while its disk is open"));
}

}  // namespace
