// The conversion run itself: used-extent skipping, pausing for overlapping guest IO, the halt
// table for failing steps, stun and unstun, close during a run, recrypt and decrypt ends.
#include "tests/encryption/bipe/bipe_fixture.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace bipetest {
namespace {

class LoopTest : public BipeTest {
 protected:
   // Image with data, attached as an existing disk (pending encrypt), opened and unstunned.
   std::unique_ptr<tarvo::Disk>
   Existing(uint64_t size, const std::map<uint64_t, uint64_t> &extents)
   {
      size_ = size;
      plain_ = MakeImage(image_, size, extents);
      std::unique_ptr<tarvo::Disk> disk = BindDisk(image_);
      EXPECT_EQ(disk->Attach(filter_, {}, 0), TARVO_SUCCESS);
      EXPECT_EQ(disk->Open(), TARVO_SUCCESS);
      disk->Unstun();
      return disk;
   }
   std::unique_ptr<tarvo::Disk>
   Reopen(std::unique_ptr<tarvo::Disk> disk)
   {
      EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
      disk.reset();
      disk = OpenStacked(image_, filter_);
      if (disk != nullptr) {
         UnstunSettled(disk.get(), filter_);
      }
      return disk;
   }
   TARVO_Status
   Run(tarvo::Disk *disk, uint32_t op, Request *r)
   {
      EXPECT_EQ(StartOp(disk, filter_, op, r), TARVO_ASYNC);
      EXPECT_TRUE(r->Wait());
      return r->status;
   }
   // A guest write of `data` at `offset` that the stand-in holds, so it stays in the filter's IO
   // queue until released; `write` hears of its end. The caller frees the IO.
   TARVO_IO *
   StartHeldWrite(tarvo::Disk *disk, uint64_t offset, const std::vector<uint8_t> &data,
                  Request *write)
   {
      tarvo::HoldIOs(true);
      TARVO_IO *io = disk->AllocGuestIO(1);
      io->flags = TARVO_IO_WRITE;
      io->offset = offset;
      io->elements[0].address = reinterpret_cast<uint64_t>(data.data());
      io->elements[0].length = data.size();
      disk->StartIO(io, [write](TARVO_Status s) { write->Completion()(s); });
      return io;
   }
   void
   ExpectEncryptedWithSidecarKey()
   {
      std::vector<uint8_t> key = ReadSidecar(image_).key;
      ASSERT_EQ(key.size(), 64u);
      EXPECT_EQ(DecodeImage(image_, size_, key, key, size_), plain_);
   }
   uint64_t size_ = 0;
   std::vector<uint8_t> plain_;
};

// A LoopTest run at either chunk size: the parameter is RequestChunk (0 for the default).
class LoopChunkTest : public LoopTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
   void
   SetUp() override
   {
      LoopTest::SetUp();
      SetRequestChunk(GetParam());
   }
   void
   TearDown() override
   {
      SetRequestChunk(0);
      LoopTest::TearDown();
   }
};

TEST_F(LoopTest, EncryptConvertsDataAndReportsEveryStep)
{
   // Not a multiple of the chunk size: the last chunk is shorter.
   const uint64_t size = 3 * kChunk + 0x3000;
   std::unique_ptr<tarvo::Disk> disk =
       Existing(size, {{0, 1000 * 512}, {2 * kChunk + 512, 0x4000}});
   tarvo::LogCapture log;
   Request r;
   ASSERT_EQ(Run(disk.get(), 1, &r), TARVO_SUCCESS);
   ASSERT_FALSE(r.progress.empty());
   for (size_t i = 1; i < r.progress.size(); i++) {
      EXPECT_LE(r.progress[i - 1], r.progress[i]);
   }
   EXPECT_EQ(r.progress.back(), 100u);
   EXPECT_TRUE(log.Contains("BIPE encrypt is completed entirely for disk"));
   EXPECT_FALSE(Snapshot(disk.get(), filter_).exists);
   EXPECT_FALSE(Snapshot(disk.get(), filter_).sidecarBeingModified);
   EXPECT_EQ(ReadSidecar(image_).version, 1u);
   EXPECT_EQ(ReadAll(disk.get(), size), plain_);
   disk.reset();
   ExpectEncryptedWithSidecarKey();
   ExpectNoLeaks();
}

// Unused space costs no IO: a 64 GiB image with a few MiB written is converted by reading and
// writing only those MiB, with progress reported up to 100.
TEST_F(LoopTest, SparseDiskIsConvertedWithIOOnlyOnUsedExtents)
{
   const uint64_t size = 64ull << 30;
   const std::map<uint64_t, uint64_t> extents = {
       {0, 1 << 20}, {5ull << 30, 512 << 10}, {33ull << 30, 2 << 20}, {size - (1 << 20), 1 << 20}};
   uint64_t used = 0;
   for (const auto &[o, l] : extents) {
      used += l;
   }
   ASSERT_EQ(tarvo::CreateImage(image_, size), TARVO_SUCCESS);
   {
      // Only the extents are materialised; the rest of the disk reads as zeros.
      std::vector<uint8_t> buf;
      int fd = open(image_.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      for (const auto &[o, l] : extents) {
         buf.resize(l);
         FillPattern(buf.data(), o, l, 3);
         ASSERT_EQ(pwrite(fd, buf.data(), l, o), ssize_t(l));
      }
      close(fd);
   }
   std::unique_ptr<tarvo::Disk> disk = BindDisk(image_);
   ASSERT_EQ(disk->Attach(filter_, {}, 0), TARVO_SUCCESS);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   disk->Unstun();
   tarvo::ResetImageIOStats();
   Request r;
   ASSERT_EQ(Run(disk.get(), 1, &r), TARVO_SUCCESS);
   tarvo::ImageIOStats io = tarvo::GetImageIOStats();
   EXPECT_EQ(io.bytesRead, used);
   EXPECT_EQ(io.bytesWritten, used);
   EXPECT_EQ(r.progress.back(), 100u);
   // At least one progress call per 64 MiB of skipped space.
   EXPECT_GE(r.progress.size(), size / (64 << 20));
   for (const auto &[o, l] : extents) {
      std::vector<uint8_t> got(l), want(l);
      FillPattern(want.data(), o, l, 3);
      ASSERT_EQ(ReadRetry(disk.get(), o, got.data(), l), TARVO_SUCCESS);
      EXPECT_EQ(got, want) << "extent at " << o;
   }
   disk.reset();
   ExpectNoLeaks();
}

// A guest IO in flight over the next chunk pauses the run ("0x1"); its completion resumes it.
TEST_P(LoopChunkTest, OverlappingGuestIOPausesTheRun)
{
   std::unique_ptr<tarvo::Disk> disk = Existing(4 * ChunkInUse(), {{0, 4 * ChunkInUse()}});
   tarvo::LogCapture log;
   std::vector<uint8_t> data(0x3000);
   FillPattern(data.data(), 0x1000, data.size(), 99);
   memcpy(plain_.data() + 0x1000, data.data(), data.size());

   Request write;
   TARVO_IO *io = StartHeldWrite(disk.get(), 0x1000, data, &write);
   ASSERT_TRUE(WaitFor([] { return tarvo::HeldIOCount() == 1; }));

   Request r;
   ASSERT_EQ(StartOp(disk.get(), filter_, 1, &r), TARVO_ASYNC);
   ASSERT_TRUE(
       WaitFor([&] { return Snapshot(disk.get(), filter_).state == QuorvelBIPERunState::paused; }));
   EXPECT_EQ(Snapshot(disk.get(), filter_).collisionCnt, 1u);
   EXPECT_EQ(log.Count("QuorvelBIPEPrepareWork: At this moment, BIPE instance may collide with 0x1 "
                       "outstanding IOs, so pausing work. The last outstanding IO will resume the "
                       "BIPE activity back.\n"),
             1u);
   tarvo::HoldIOs(false);
   tarvo::ReleaseHeldIOs();
   ASSERT_TRUE(write.Wait());
   EXPECT_EQ(write.status, TARVO_SUCCESS);
   ASSERT_TRUE(r.Wait());
   EXPECT_EQ(r.status, TARVO_SUCCESS);
   disk->FreeGuestIO(io);
   EXPECT_EQ(ReadAll(disk.get(), size_), plain_);
   disk.reset();
   ExpectEncryptedWithSidecarKey();
   ExpectNoLeaks();
}

// The next chunk is read while the current one's hard progress is saved. A guest write that lands
// in it after that read and before the run fences it is what the chunk is converted from: the
// read-ahead is thrown away and the chunk read again.
TEST_F(LoopTest, GuestWriteAfterTheReadAheadIsConvertedNotLost)
{
   std::unique_ptr<tarvo::Disk> disk = Existing(4 * kChunk, {{0, 4 * kChunk}});
   std::vector<uint8_t> data(0x2000);
   FillPattern(data.data(), kChunk + 0x1000, data.size(), 77);
   memcpy(plain_.data() + kChunk + 0x1000, data.data(), data.size());
   Request r;
   tarvo::CompletionFn told = r.Completion();
   std::atomic<int> calls{0};
   std::atomic<bool> readAhead{false};
   std::atomic<TARVO_Status> written{TARVO_FAILURE};
   tarvo::Disk *d = disk.get();
   const uint32_t op = 1;

   tarvo::ResetImageIOStats();
   ASSERT_EQ(disk->PrivateOp(
                 filter_, &op, sizeof op,
                 [&](uint32_t) {
                    if (calls++ == 0) {
                       // The first chunk's hard progress is saved; the second chunk was read by
                       // now, before the first chunk's turn ended.
                       readAhead = WaitFor([] { return tarvo::GetImageIOStats().reads == 2; }, 5);
                       written = d->Write(kChunk + 0x1000, data.data(), data.size());
                    }
                    return TARVO_SUCCESS;
                 },
                 told),
             TARVO_ASYNC);
   ASSERT_TRUE(r.Wait());
   EXPECT_EQ(r.status, TARVO_SUCCESS);
   EXPECT_TRUE(readAhead);
   EXPECT_EQ(written, TARVO_SUCCESS);
   // The first chunk, the second read ahead and then again, the third and fourth read ahead.
   EXPECT_EQ(tarvo::GetImageIOStats().reads, 5u);
   EXPECT_EQ(ReadAll(disk.get(), size_), plain_);
   disk.reset();
   ExpectEncryptedWithSidecarKey();
   ExpectNoLeaks();
}

// A paused run stunned and unstunned before its IOs leave counts them afresh, so the one IO
// leaving restarts it.
TEST_F(LoopTest, PausedRunStunnedAndResumedStillRestarts)
{
   std::unique_ptr<tarvo::Disk> disk = Existing(2 * kChunk, {{0, 2 * kChunk}});
   std::vector<uint8_t> data(512, 0x5a);
   memcpy(plain_.data(), data.data(), data.size());
   Request write;
   TARVO_IO *io = StartHeldWrite(disk.get(), 0, data, &write);
   ASSERT_TRUE(WaitFor([] { return tarvo::HeldIOCount() == 1; }));
   Request r;
   ASSERT_EQ(StartOp(disk.get(), filter_, 1, &r), TARVO_ASYNC);
   ASSERT_TRUE(
       WaitFor([&] { return Snapshot(disk.get(), filter_).state == QuorvelBIPERunState::paused; }));
   ASSERT_EQ(disk->Stun(), TARVO_SUCCESS);
   EXPECT_EQ(Snapshot(disk.get(), filter_).state, QuorvelBIPERunState::stunned);
   disk->Unstun();
   ASSERT_TRUE(
       WaitFor([&] { return Snapshot(disk.get(), filter_).state == QuorvelBIPERunState::paused; }));
   EXPECT_EQ(Snapshot(disk.get(), filter_).collisionCnt, 1u);
   tarvo::HoldIOs(false);
   tarvo::ReleaseHeldIOs();
   ASSERT_TRUE(write.Wait());
   ASSERT_TRUE(r.Wait());
   EXPECT_EQ(r.status, TARVO_SUCCESS);
   disk->FreeGuestIO(io);
   EXPECT_EQ(ReadAll(disk.get(), size_), plain_);
   disk.reset();
   ExpectNoLeaks();
}

// A stun that lands between a chunk's read and its write stops the run when the write completes,
// inconsistent and still fenced; two stuns and one unstun resume it, by rewriting that chunk from
// the journal.
TEST_F(LoopTest, StunBetweenReadAndWriteStopsAtTheWriteAndResumes)
{
   std::unique_ptr<tarvo::Disk> disk = Existing(4 * kChunk, {{0, 4 * kChunk}});
   tarvo::LogCapture log;
   Request r;
   tarvo::HoldIOs(true);
   ASSERT_EQ(StartOp(disk.get(), filter_, 1, &r), TARVO_ASYNC);
   ASSERT_TRUE(WaitFor([] { return tarvo::HeldIOCount() == 1; }));  // the chunk read
   tarvo::ReleaseHeldIOs(1);
   ASSERT_TRUE(WaitFor([] { return tarvo::HeldIOCount() == 1; }));  // the chunk write
   ASSERT_EQ(disk->Stun(), TARVO_SUCCESS);
   ASSERT_EQ(disk->Stun(), TARVO_SUCCESS);
   tarvo::HoldIOs(false);
   tarvo::ReleaseHeldIOs();
   ASSERT_TRUE(WaitFor(
       [&] { return Snapshot(disk.get(), filter_).state == QuorvelBIPERunState::stunned; }));
   BipeSnapshot snap = Snapshot(disk.get(), filter_);
   EXPECT_TRUE(snap.chunkInFlight);
   EXPECT_EQ(snap.offset, 0u);
   EXPECT_TRUE(snap.privateState);
   EXPECT_EQ(snap.stunCount, 2);
   // Logged just after the state changes.
   EXPECT_TRUE(WaitFor([&] {
      return log.Contains(
          "QuorvelBIPEIOCallbackInt: BIPE instance halted due to diskStun in an "
          "inconsistent state for disk");
   }));
   std::vector<uint8_t> buf(512);
   EXPECT_EQ(disk->Read(0, buf.data(), buf.size()), TARVO_RETRY);
   EXPECT_FALSE(r.Done());

   disk->Unstun();
   EXPECT_TRUE(log.Contains("QuorvelDiskUnstun: Resuming the stunned BIPE instance for disk"));
   ASSERT_TRUE(r.Wait());
   EXPECT_EQ(r.status, TARVO_SUCCESS);
   EXPECT_EQ(Snapshot(disk.get(), filter_).stunCount, 1);
   disk->Unstun();
   disk->Unstun();  // already 0: nothing changes
   EXPECT_EQ(Snapshot(disk.get(), filter_).stunCount, 0);
   EXPECT_EQ(ReadAll(disk.get(), size_), plain_);
   disk.reset();
   ExpectEncryptedWithSidecarKey();
   ExpectNoLeaks();
}

// A close during a running conversion waits for the chain to stop; the requester gets 1, and the
// next open's request finishes the job.
TEST_F(LoopTest, CloseDuringRunBlocksUntilItStops)
{
   std::unique_ptr<tarvo::Disk> disk = Existing(16 * kChunk, {{0, 16 * kChunk}});
   Request r;
   tarvo::DelayCompletions(std::chrono::microseconds(2000));
   ASSERT_EQ(StartOp(disk.get(), filter_, 1, &r), TARVO_ASYNC);
   ASSERT_TRUE(WaitFor([&] { return r.LastProgress() > 0; }));
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   tarvo::DelayCompletions(std::chrono::microseconds(0));
   EXPECT_TRUE(r.Done()) << "close returned before the run stopped";
   EXPECT_EQ(r.status, TARVO_FAILURE);
   disk.reset();
   ExpectNoLeaks();

   disk = OpenStacked(image_, filter_);
   ASSERT_NE(disk, nullptr);
   UnstunSettled(disk.get(), filter_);
   Request again;
   ASSERT_EQ(Run(disk.get(), 1, &again), TARVO_SUCCESS);
   EXPECT_EQ(ReadAll(disk.get(), size_), plain_);
   disk.reset();
   ExpectEncryptedWithSidecarKey();
   ExpectNoLeaks();
}

// How a run comes to be stopped with no step of its chain left when the disk closes.
enum class StopWhere {
   stunAtRead,   // stunned while its chunk read is in flight: stops at the read, consistent
   stunAtWrite,  // stunned while its chunk write is in flight: stops at the write, half-written
   stunPaused,   // paused by an overlapping guest write, then stunned; the write then leaves
};

struct CloseStoppedCase {
   const char *what;
   StopWhere where;
   const char *line;  // the halt line the close logs
};

class CloseStoppedTest : public LoopTest, public ::testing::WithParamInterface<CloseStoppedCase> {};

// A close of a stunned run: nothing of its chain is left to see the close, so the close itself
// halts it and the requester hears TARVO_FAILURE exactly once, before the close returns. The
// next open repairs a half-written chunk and the same request then finishes the job.
TEST_P(CloseStoppedTest, TellsTheRequesterOnceAndTheNextRunFinishes)
{
   const CloseStoppedCase &c = GetParam();
   std::unique_ptr<tarvo::Disk> disk = Existing(4 * kChunk, {{0, 4 * kChunk}});
   tarvo::LogCapture log;
   Request r;
   std::atomic<int> calls{0};
   tarvo::CompletionFn told = r.Completion();
   const uint32_t op = 1;
   Request write;
   TARVO_IO *io = nullptr;
   std::vector<uint8_t> data(0x1000, 0x6b);

   if (c.where == StopWhere::stunPaused) {
      memcpy(plain_.data() + 0x2000, data.data(), data.size());
      io = StartHeldWrite(disk.get(), 0x2000, data, &write);
      ASSERT_TRUE(WaitFor([] { return tarvo::HeldIOCount() == 1; }));
   } else {
      tarvo::HoldIOs(true);
   }
   ASSERT_EQ(disk->PrivateOp(filter_, &op, sizeof op, r.Progress(),
                             [&calls, told](TARVO_Status s) {
                                calls++;
                                told(s);
                             }),
             TARVO_ASYNC);
   if (c.where == StopWhere::stunPaused) {
      ASSERT_TRUE(WaitFor(
          [&] { return Snapshot(disk.get(), filter_).state == QuorvelBIPERunState::paused; }));
      ASSERT_EQ(disk->Stun(), TARVO_SUCCESS);
      // The write leaving no longer restarts the run: only an unstun would.
      tarvo::HoldIOs(false);
      tarvo::ReleaseHeldIOs();
      ASSERT_TRUE(write.Wait());
      EXPECT_EQ(write.status, TARVO_SUCCESS);
   } else {
      ASSERT_TRUE(WaitFor([] { return tarvo::HeldIOCount() == 1; }));  // the chunk read
      if (c.where == StopWhere::stunAtWrite) {
         tarvo::ReleaseHeldIOs(1);
         ASSERT_TRUE(WaitFor([] { return tarvo::HeldIOCount() == 1; }));  // the chunk write
      }
      ASSERT_EQ(disk->Stun(), TARVO_SUCCESS);
      tarvo::HoldIOs(false);
      tarvo::ReleaseHeldIOs();
   }
   ASSERT_TRUE(WaitFor(
       [&] { return Snapshot(disk.get(), filter_).state == QuorvelBIPERunState::stunned; }));
   EXPECT_TRUE(Snapshot(disk.get(), filter_).privateState);
   EXPECT_FALSE(r.Done());

   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   EXPECT_TRUE(r.Done()) << "the close of a stunned run never told its requester";
   EXPECT_EQ(calls.load(), 1);
   EXPECT_EQ(r.status, TARVO_FAILURE);
   EXPECT_TRUE(log.Contains(c.line)) << c.line;
   EXPECT_FALSE(log.Contains("called twice?"));
   if (io != nullptr) {
      disk->FreeGuestIO(io);
   }
   disk.reset();
   ExpectNoLeaks();

   disk = OpenStacked(image_, filter_);
   ASSERT_NE(disk, nullptr);
   UnstunSettled(disk.get(), filter_);
   Request again;
   ASSERT_EQ(Run(disk.get(), 1, &again), TARVO_SUCCESS);
   EXPECT_EQ(ReadAll(disk.get(), size_), plain_);
   disk.reset();
   ExpectEncryptedWithSidecarKey();
   ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(
    Stops, CloseStoppedTest,
    ::testing::Values(
        CloseStoppedCase{"stunnedAtTheRead", StopWhere::stunAtRead,
                         "QuorvelDiskClose: BIPE instance halted due to diskClose in a consistent "
                         "state for disk"},
        CloseStoppedCase{"stunnedAtTheWrite", StopWhere::stunAtWrite,
                         "QuorvelDiskClose: BIPE instance halted due to diskClose in an "
                         "inconsistent state for disk"},
        CloseStoppedCase{"stunnedWhilePaused", StopWhere::stunPaused,
                         "QuorvelDiskClose: BIPE instance halted due to diskClose in a consistent "
                         "state for disk"}),
    [](const ::testing::TestParamInfo<CloseStoppedCase> &info) {
       return std::string(info.param.what);
    });

// A delete of the open disk while its run is paused: the run is halted there (its requester hears
// TARVO_FAILURE once), so the overlapping write leaving afterwards does not restart it over the
// deleted sidecar.
TEST_F(LoopTest, DeleteOfAPausedRunTellsTheRequesterAndKeepsItStopped)
{
   std::unique_ptr<tarvo::Disk> disk = Existing(4 * kChunk, {{0, 4 * kChunk}});
   tarvo::LogCapture log;
   std::vector<uint8_t> data(0x1000, 0x3c);
   Request write;
   TARVO_IO *io = StartHeldWrite(disk.get(), 0x1000, data, &write);
   ASSERT_TRUE(WaitFor([] { return tarvo::HeldIOCount() == 1; }));
   Request r;
   std::atomic<int> calls{0};
   tarvo::CompletionFn told = r.Completion();
   const uint32_t op = 1;
   ASSERT_EQ(disk->PrivateOp(filter_, &op, sizeof op, r.Progress(),
                             [&calls, told](TARVO_Status s) {
                                calls++;
                                told(s);
                             }),
             TARVO_ASYNC);
   ASSERT_TRUE(
       WaitFor([&] { return Snapshot(disk.get(), filter_).state == QuorvelBIPERunState::paused; }));

   EXPECT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
   EXPECT_TRUE(r.Done()) << "the delete of a paused run never told its requester";
   EXPECT_EQ(r.status, TARVO_FAILURE);
   EXPECT_TRUE(log.Contains("QuorvelDiskDetach: BIPE instance halted due to diskClose in a "
                            "consistent state for disk"));
   EXPECT_FALSE(ReadSidecar(image_).exists);

   // From here on no step of the run may run at all.
   log.Clear();
   tarvo::HoldIOs(false);
   tarvo::ReleaseHeldIOs();
   ASSERT_TRUE(write.Wait());
   disk->Drain();
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
   EXPECT_EQ(calls.load(), 1);
   EXPECT_FALSE(log.Contains("called twice?"));
   EXPECT_FALSE(log.Contains("QuorvelBIPE"));
   disk->FreeGuestIO(io);
   disk.reset();
   ExpectNoLeaks();
}

struct HaltCase {
   const char *what;
   tarvo::Fault fault;
   uint64_t nth;
   bool consistent;
   const char *line;
};

class HaltTest : public LoopTest, public ::testing::WithParamInterface<HaltCase> {};

// Each failing step halts the run as consistent or inconsistent, the requester gets the failure,
// and after a reopen (whose unstun repairs an inconsistent chunk) the run completes intact.
TEST_P(HaltTest, HaltsAsTheTableSaysAndFinishesAfterReopen)
{
   const HaltCase &c = GetParam();
   const TARVO_Status failure = TARVO_NOT_SUPPORTED;
   std::unique_ptr<tarvo::Disk> disk = Existing(4 * kChunk, {{0, 4 * kChunk}});
   tarvo::LogCapture log;
   Request r;
   tarvo::FailNth(c.fault, c.nth, failure);
   ASSERT_EQ(StartOp(disk.get(), filter_, 1, &r), TARVO_ASYNC);
   ASSERT_TRUE(r.Wait());
   tarvo::ClearFaults();
   EXPECT_EQ(r.status, failure);
   EXPECT_EQ(log.Count(c.line), 1u) << c.line;
   BipeSnapshot snap = Snapshot(disk.get(), filter_);
   ASSERT_TRUE(snap.exists);
   EXPECT_EQ(snap.state, QuorvelBIPERunState::idle);
   EXPECT_EQ(snap.chunkInFlight, !c.consistent);
   EXPECT_FALSE(snap.privateState);
   std::vector<uint8_t> buf(512);
   EXPECT_EQ(disk->Read(0, buf.data(), buf.size()), c.consistent ? TARVO_SUCCESS : TARVO_RETRY);
   SidecarView sc = ReadSidecar(image_);
   EXPECT_EQ(sc.softProgress != sc.hardProgress, !c.consistent);

   log.Clear();
   disk = Reopen(std::move(disk));
   ASSERT_NE(disk, nullptr);
   if (sc.softProgress != sc.hardProgress) {
      // The line comes just after the replay lets go of the sidecar.
      EXPECT_TRUE(WaitFor([&] {
         return log.Count("QuorvelBIPEReplayCBWork: The data inconsistency has been fixed.\n") == 1;
      }));
   }
   Request again;
   ASSERT_EQ(Run(disk.get(), 1, &again), TARVO_SUCCESS);
   EXPECT_EQ(ReadAll(disk.get(), size_), plain_);
   disk.reset();
   ExpectEncryptedWithSidecarKey();
   ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HaltTest,
    ::testing::Values(
        HaltCase{"chunkReadFails", tarvo::Fault::DiskRead, 1, true,
                 "QuorvelBIPEIOCallbackInt: Disk read operation failed: 5.\n"},
        HaltCase{"chunkWriteFails", tarvo::Fault::DiskWrite, 1, false,
                 "QuorvelBIPEIOCallbackInt: Disk write operation failed: 5.\n"},
        HaltCase{"journalWriteFails", tarvo::Fault::SidecarWrite, 1, true,
                 "QuorvelBIPESoftUpdateCBWork: Quorvel_SaveSoftProgressInBIPESidecar failed 5.\n"},
        HaltCase{"softHeaderWriteFails", tarvo::Fault::SidecarWrite, 2, true,
                 "QuorvelBIPESoftUpdateCBWork: Quorvel_SaveSoftProgressInBIPESidecar failed 5.\n"},
        HaltCase{"hardProgressWriteFails", tarvo::Fault::SidecarWrite, 3, false,
                 "QuorvelBIPEHardUpdateCBWork: Quorvel_SaveHardProgressInBIPESidecar failed 5.\n"},
        HaltCase{"readCannotBeSubmitted", tarvo::Fault::IOAlloc, 1, true,
                 "QuorvelBIPEPrepareWork: QuorvelBIPEDiskIOSubmit for read operation failed: 5.\n"},
        HaltCase{"writeCannotBeSubmitted", tarvo::Fault::IOAlloc, 2, false,
                 "QuorvelBIPESoftUpdateCBWork: QuorvelBIPEDiskIOSubmit failed for write operation "
                 ":5.\n"}),
    [](const ::testing::TestParamInfo<HaltCase> &info) { return std::string(info.param.what); });

// An open after a halt in the middle of a chunk finds soft progress one chunk above hard progress
// and fences that chunk; a replay write that completes while the disk was stunned again changes
// nothing, and the next unstun replays once more.
TEST_P(LoopChunkTest, ReplayInterruptedByStunIsRetriedAtNextUnstun)
{
   std::unique_ptr<tarvo::Disk> disk = Existing(4 * ChunkInUse(), {{0, 4 * ChunkInUse()}});
   Request r;
   tarvo::FailNth(tarvo::Fault::DiskWrite, 2, TARVO_NOT_SUPPORTED);
   ASSERT_EQ(StartOp(disk.get(), filter_, 1, &r), TARVO_ASYNC);
   ASSERT_TRUE(r.Wait());
   tarvo::ClearFaults();
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   disk.reset();

   tarvo::LogCapture log;
   disk = OpenStacked(image_, filter_);
   ASSERT_NE(disk, nullptr);
   BipeSnapshot open = Snapshot(disk.get(), filter_);
   EXPECT_TRUE(open.chunkInFlight);
   EXPECT_EQ(open.offset, ChunkInUse());
   EXPECT_EQ(open.length, ChunkInUse());
   EXPECT_EQ(open.stunCount, 1);

   tarvo::HoldIOs(true);
   disk->Unstun();
   ASSERT_TRUE(WaitFor([] { return tarvo::HeldIOCount() == 1; }));  // the replay write
   ASSERT_EQ(disk->Stun(), TARVO_SUCCESS);
   tarvo::HoldIOs(false);
   tarvo::ReleaseHeldIOs();
   ASSERT_TRUE(WaitFor([&] {
      return log.Count("QuorvelBIPEReplayCB: Could not replay as we are stunned.\n") == 1;
   }));
   BipeSnapshot stunned = Snapshot(disk.get(), filter_);
   EXPECT_TRUE(stunned.chunkInFlight);
   EXPECT_EQ(stunned.offset, ChunkInUse());
   EXPECT_EQ(ReadSidecar(image_).hardProgress, ChunkInUse());

   tarvo::ResetImageIOStats();
   UnstunSettled(disk.get(), filter_);
   ASSERT_TRUE(WaitFor([&] {
      return log.Count("QuorvelBIPEReplayCBWork: The data inconsistency has been fixed.\n") == 1;
   }));
   EXPECT_EQ(tarvo::GetImageIOStats().writes, 1u);
   BipeSnapshot fixed = Snapshot(disk.get(), filter_);
   EXPECT_FALSE(fixed.chunkInFlight);
   EXPECT_EQ(fixed.offset, 2 * ChunkInUse());
   EXPECT_EQ(fixed.state, QuorvelBIPERunState::idle);
   EXPECT_EQ(ReadSidecar(image_).hardProgress, 2 * ChunkInUse());

   Request again;
   ASSERT_EQ(Run(disk.get(), 1, &again), TARVO_SUCCESS);
   EXPECT_GE(again.progress.front(), 50u);
   EXPECT_EQ(ReadAll(disk.get(), size_), plain_);
   disk.reset();
   ExpectEncryptedWithSidecarKey();
   ExpectNoLeaks();
}

std::atomic<int> gInterrupts{0};

void
CountInterrupt(int)
{
   gInterrupts++;
}

// An unstun that decides to replay while another replay's write is in flight waits for it. Signals
// that interrupt that wait (a handler without SA_RESTART) do not let it go on beside the other
// replay, and once that one has repaired the chunk there is nothing left to replay: the chunk is
// written once, hard progress moves by one chunk, and the semaphore is back where it started.
TEST_F(LoopTest, ReplayWaitSurvivesSignalsAndFindsTheChunkRepaired)
{
   std::unique_ptr<tarvo::Disk> disk = Existing(4 * kChunk, {{0, 4 * kChunk}});
   Request r;
   tarvo::FailNth(tarvo::Fault::DiskWrite, 2, TARVO_NOT_SUPPORTED);
   ASSERT_EQ(StartOp(disk.get(), filter_, 1, &r), TARVO_ASYNC);
   ASSERT_TRUE(r.Wait());
   tarvo::ClearFaults();
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   disk.reset();

   tarvo::LogCapture log;
   disk = OpenStacked(image_, filter_);
   ASSERT_NE(disk, nullptr);
   ASSERT_TRUE(Snapshot(disk.get(), filter_).chunkInFlight);
   auto *pd =
       static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk->Handle(filter_)));
   ASSERT_NE(pd, nullptr);
   tarvo::HoldIOs(true);
   disk->Unstun();
   ASSERT_TRUE(WaitFor([] { return tarvo::HeldIOCount() == 1; }));  // the first replay's write
   ASSERT_EQ(disk->Stun(), TARVO_SUCCESS);

   struct sigaction interrupt = {};
   struct sigaction previous = {};
   interrupt.sa_handler = CountInterrupt;
   sigemptyset(&interrupt.sa_mask);
   interrupt.sa_flags = 0;  // no SA_RESTART: a blocked wait returns with EINTR
   ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &previous), 0);
   gInterrupts = 0;
   std::atomic<bool> unstunned{false};
   std::thread second([&] {
      disk->Unstun();
      unstunned = true;
   });
   // The second unstun decides to replay and waits for the first; signals keep arriving while it
   // waits. It cannot leave that wait while the first replay's write is held.
   ASSERT_TRUE(WaitFor([&] { return log.Count("QuorvelDiskUnstun: Enter.\n") == 2; }));
   // At least a hundred signals, and on until the handler has run: the waiting thread takes the
   // signal only once it is scheduled, which a loaded machine may put off past the hundredth
   // (bounded, by at least 30 s, only against a thread that never runs).
   for (int i = 0; i < 30000 && !unstunned.load() && (i < 100 || gInterrupts.load() == 0); i++) {
      pthread_kill(second.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   EXPECT_GT(gInterrupts.load(), 0);
   EXPECT_FALSE(unstunned.load()) << "an interrupted wait let the second replay go on";
   EXPECT_EQ(tarvo::HeldIOCount(), 1u);

   tarvo::ResetImageIOStats();
   tarvo::HoldIOs(false);
   tarvo::ReleaseHeldIOs();
   second.join();
   ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);
   ASSERT_TRUE(WaitFor([&] {
      return log.Count("QuorvelBIPEReplayCBWork: The data inconsistency has been fixed.\n") == 1;
   }));
   EXPECT_EQ(tarvo::GetImageIOStats().writes, 1u);
   int semValue = 0;
   ASSERT_EQ(sem_getvalue(&pd->replaySem, &semValue), 0);
   EXPECT_EQ(semValue, 1);
   BipeSnapshot fixed = Snapshot(disk.get(), filter_);
   EXPECT_FALSE(fixed.chunkInFlight);
   EXPECT_EQ(fixed.offset, 2 * kChunk);
   EXPECT_FALSE(fixed.sidecarBeingModified);
   EXPECT_EQ(ReadSidecar(image_).hardProgress, 2 * kChunk);

   Request again;
   ASSERT_EQ(Run(disk.get(), 1, &again), TARVO_SUCCESS);
   EXPECT_EQ(ReadAll(disk.get(), size_), plain_);
   disk.reset();
   ExpectEncryptedWithSidecarKey();
   ExpectNoLeaks();
}

// Encrypt, then recrypt under a new key, then decrypt by removing the filter: each end leaves
// the records and the sidecar as it should, and the image's bytes decode to the plaintext.
INSTANTIATE_TEST_SUITE_P(Chunks, LoopChunkTest, ::testing::Values(uint64_t(0), 16 * kChunk),
                         [](const ::testing::TestParamInfo<uint64_t> &info) {
                            return info.param == 0 ? std::string("default")
                                                   : std::to_string(info.param >> 20) + "M";
                         });

TEST_F(LoopTest, EncryptRecryptDecryptEnds)
{
   std::unique_ptr<tarvo::Disk> disk =
       Existing(6 * kChunk, {{0, 2 * kChunk}, {4 * kChunk, 0x10000}});
   Request enc;
   ASSERT_EQ(Run(disk.get(), 1, &enc), TARVO_SUCCESS);
   std::vector<uint8_t> oldKey = ReadSidecar(image_).key;

   tarvo::LogCapture log;
   Request rec;
   ASSERT_EQ(StartOp(disk.get(), filter_, 3, &rec), TARVO_ASYNC);
   ASSERT_TRUE(rec.Wait());
   EXPECT_EQ(rec.status, TARVO_SUCCESS);
   EXPECT_TRUE(log.Contains("BIPE recrypt is completed entirely for disk"));
   SidecarView sc = ReadSidecar(image_);
   EXPECT_EQ(sc.version, 1u);
   EXPECT_NE(sc.key, oldKey);
   EXPECT_FALSE(Snapshot(disk.get(), filter_).exists);
   EXPECT_EQ(ReadAll(disk.get(), size_), plain_);
   EXPECT_EQ(DecodeImage(image_, size_, sc.key, sc.key, size_), plain_);

   log.Clear();
   Request dec;
   ASSERT_EQ(StartDecrypt(disk.get(), filter_, &dec), TARVO_ASYNC);
   ASSERT_TRUE(dec.Wait());
   EXPECT_EQ(dec.status, TARVO_SUCCESS);
   EXPECT_TRUE(log.Contains("BIPE decrypt is completed entirely for disk"));
   EXPECT_EQ(ReadRaw(image_, 0, size_), plain_);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   EXPECT_FALSE(ReadSidecar(image_).exists);
   disk.reset();
   ExpectNoLeaks();
}

}  // namespace
}  // namespace bipetest
