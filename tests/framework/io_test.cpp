// Guest and filter-owned IO through a stack: routing, results, holds, aborts, faults, scans.
#include "tests/framework/fixture.h"
#include "tests/framework/test_filters.h"

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace {

using fwtest::IOMode;

// Sends guest reads and writes into a disk and checks where each one ends: in the image, in a test
// filter or in the engine's hold. A test makes a disk, adds any filters while the disk is still
// closed, picks what they do through fwtest::State and runs IO either with the blocking Read and
// Write or with Start, which hands the result over through a future. Data from Pattern is written
// and read back to show that it arrived whole. Holds, delays and faults are set by free functions
// that take no disk.
std::vector<uint8_t>
Pattern(size_t bytes, uint8_t seed)
{
   std::vector<uint8_t> v(bytes);
   for (size_t i = 0; i < bytes; ++i) {
      // 131 is odd, so i * 131 takes all 256 byte values and then repeats; adding i >> 9 shifts
      // each 512-byte stretch by one more. With seed 0, byte 0 is 0 and byte 512 is 1, so a
      // stretch that lands in its neighbour's place is noticed.
      v[i] = uint8_t(seed + i * 131 + (i >> 9));
   }
   return v;
}

class IOTest : public fwtest::StackedFiltersTest {
 protected:
   // A started guest IO of one element whose result arrives through the future.
   TARVO_IO *
   Start(tarvo::Disk *disk, bool write, uint64_t offset, std::vector<uint8_t> &buf,
         std::future<TARVO_Status> *result)
   {
      // The done function may run after Start has returned. Its copy of the shared_ptr keeps the
      // promise alive until then.
      auto promise = std::make_shared<std::promise<TARVO_Status>>();
      *result = promise->get_future();
      // The caller owns the returned IO and frees it with FreeGuestIO after the result is in. Only
      // the address of buf is stored in it, so buf must stay alive until then too.
      TARVO_IO *io = disk->AllocGuestIO(1);
      io->flags = write ? TARVO_IO_WRITE : TARVO_IO_READ;
      io->offset = offset;
      io->elements[0].address = uint64_t(uintptr_t(buf.data()));
      io->elements[0].length = buf.size();
      disk->StartIO(io, [promise](TARVO_Status s) { promise->set_value(s); });
      return io;
   }
};

TEST_F(IOTest, RawImageRoundTripAndRangeChecks)
{
   auto disk = MakeDisk(4 << 20);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   tarvo::ResetImageIOStats();
   auto data = Pattern(3 << 20, 7);  // more than one element of the blocking helper
   ASSERT_EQ(disk->Write(512, data.data(), data.size()), TARVO_SUCCESS);
   std::vector<uint8_t> back(data.size());
   ASSERT_EQ(disk->Read(512, back.data(), back.size()), TARVO_SUCCESS);
   EXPECT_EQ(back, data);
   tarvo::ImageIOStats stats = tarvo::GetImageIOStats();
   EXPECT_EQ(stats.bytesWritten, data.size());
   EXPECT_EQ(stats.bytesRead, data.size());
   // The image is 4194304 bytes long. A read of 1024 at 4193792 would end 512 bytes past that and
   // is refused, while 512 bytes from the same offset end exactly at the limit and pass. Offset
   // 100 and length 700 fail earlier, as neither is a multiple of 512.
   struct Case {
      uint64_t offset, length;
      TARVO_Status status;
   } cases[] = {{100, 512, TARVO_NOT_ALIGNED},
                {0, 700, TARVO_NOT_ALIGNED},
                {(4 << 20) - 512, 1024, TARVO_BAD_PARAM},
                {4 << 20, 512, TARVO_BAD_PARAM},
                {(4 << 20) - 512, 512, TARVO_SUCCESS}};
   std::vector<uint8_t> buf(1024);
   for (const Case &c : cases) {
      tarvo::LogCapture log;
      EXPECT_EQ(disk->Read(c.offset, buf.data(), c.length), c.status)
          << c.offset << "+" << c.length;
      EXPECT_EQ(log.Lines().empty(), c.status == TARVO_SUCCESS);
   }
   EXPECT_EQ(disk->Flush(), TARVO_SUCCESS);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
   EXPECT_EQ(disk->Read(0, buf.data(), 512), TARVO_REFUSED);  // closed
}

TEST_F(IOTest, IOStartResultsDecideTheIOsFate)
{
   struct Case {
      IOMode mode;
      TARVO_Status status;  // given to the filter for Fail and CompleteInline
      TARVO_Status expected;
      bool reachesImage;
   } cases[] = {
       {IOMode::Pass, TARVO_SUCCESS, TARVO_SUCCESS, true},
       {IOMode::Fail, TARVO_REFUSED, TARVO_REFUSED, false},
       {IOMode::CompleteInline, TARVO_RETRY, TARVO_RETRY, false},
       {IOMode::ContinueLater, TARVO_SUCCESS, TARVO_SUCCESS, true},
       {IOMode::Dupe, TARVO_SUCCESS, TARVO_SUCCESS, true},
   };
   auto disk = MakeDisk();
   ASSERT_EQ(disk->AddToStack(filters_[1]), TARVO_SUCCESS);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   int n = 0;
   for (const Case &c : cases) {
      auto &state = fwtest::State(1);
      state.mode = c.mode;
      state.failStatus = c.status;
      // A new seed per case, so data left at this offset by an earlier case cannot pass for this
      // one's.
      auto data = Pattern(64 << 10, uint8_t(n++));
      tarvo::ResetImageIOStats();
      EXPECT_EQ(disk->Write(1 << 20, data.data(), data.size()), c.expected) << int(c.mode);
      // For Dupe this is 1 and not 2: the filter's copy reaches the image in place of the guest
      // IO, not along with it.
      EXPECT_EQ(tarvo::GetImageIOStats().writes, c.reachesImage ? 1u : 0u) << int(c.mode);
      if (c.expected == TARVO_SUCCESS) {
         std::vector<uint8_t> back(data.size());
         ASSERT_EQ(disk->Read(1 << 20, back.data(), back.size()), TARVO_SUCCESS);
         EXPECT_EQ(back, data) << int(c.mode);
      }
   }
   EXPECT_EQ(fwtest::State(1).completionInsideSubmit.load(), 0);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

TEST_F(IOTest, StackFollowsClassesAndOwnIOsGoBelowTheirFilter)
{
   auto disk = MakeDisk();
   // Added in any order, the stack is ordered by class: I/O control above encryption.
   ASSERT_EQ(disk->AddToStack(filters_[2]), TARVO_SUCCESS);
   ASSERT_EQ(disk->AddToStack(filters_[0]), TARVO_SUCCESS);
   ASSERT_EQ(disk->AddToStack(filters_[1]), TARVO_SUCCESS);
   auto stack = disk->Stack();
   ASSERT_EQ(stack.size(), 3u);
   for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(tarvo::FilterName(stack[size_t(i)]), fwtest::Name(i));
   }
   fwtest::State(1).mode = IOMode::Dupe;
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   std::vector<uint8_t> buf(4096);
   ASSERT_EQ(disk->Read(0, buf.data(), buf.size()), TARVO_SUCCESS);
   // The guest IO visits top and middle; the middle's own copy visits only the bottom.
   EXPECT_EQ(fwtest::State(0).ioStarts.load(), 1);
   EXPECT_EQ(fwtest::State(1).ioStarts.load(), 1);
   EXPECT_EQ(fwtest::State(2).ioStarts.load(), 1);
   EXPECT_EQ(fwtest::State(1).dupeCompletions.load(), 1);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
   EXPECT_EQ(tarvo::GetHeapStats().leakedHeaps, 0u);
}

TEST_F(IOTest, OwnIOsNeverCompleteInsideTheirSubmit)
{
   // The layer below ends the copy at once; its completion must still come from another call.
   struct Case {
      IOMode lowMode;
      TARVO_Status status;
   } cases[] = {{IOMode::Fail, TARVO_REFUSED}, {IOMode::CompleteInline, TARVO_RETRY}};
   auto disk = MakeDisk();
   ASSERT_EQ(disk->AddToStack(filters_[1]), TARVO_SUCCESS);
   ASSERT_EQ(disk->AddToStack(filters_[2]), TARVO_SUCCESS);
   fwtest::State(1).mode = IOMode::Dupe;
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   std::vector<uint8_t> buf(4096);
   for (const Case &c : cases) {
      // Filter 2 sits below filter 1, so it answers filter 1's copy while filter 1 is still
      // submitting it.
      fwtest::State(2).mode = c.lowMode;
      fwtest::State(2).failStatus = c.status;
      EXPECT_EQ(disk->Read(0, buf.data(), buf.size()), c.status);
   }
   EXPECT_EQ(fwtest::State(1).dupeCompletions.load(), 2);
   EXPECT_EQ(fwtest::State(1).completionInsideSubmit.load(), 0);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

TEST_F(IOTest, ACompletionMayWaitForAnotherIO)
{
   auto disk = MakeDisk();
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   std::vector<uint8_t> a(4096), b(4096);
   ASSERT_EQ(disk->Read(0, a.data(), a.size()), TARVO_SUCCESS);  // the engine's threads run
   std::this_thread::sleep_for(std::chrono::milliseconds(5));    // and all sleep
   std::promise<TARVO_Status> nested;
   TARVO_IO *io = disk->AllocGuestIO(1);
   io->flags = TARVO_IO_READ;
   io->offset = 0;
   io->elements[0] = {uint64_t(uintptr_t(a.data())), a.size()};
   // The done function runs on an engine worker and blocks it until its own read is done.
   disk->StartIO(io, [&](TARVO_Status) { nested.set_value(disk->Read(4096, b.data(), b.size())); });
   // If the nested read were left to the blocked worker while the others slept on, this get would
   // never return.
   EXPECT_EQ(nested.get_future().get(), TARVO_SUCCESS);
   // The promise is set inside the done function, so the get above can return while that function
   // is still running. Drain lets it finish before the IO it belongs to is freed.
   disk->Drain();
   disk->FreeGuestIO(io);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

TEST_F(IOTest, OpenFlagsRefuseIO)
{
   struct Case {
      uint8_t flags;
      TARVO_Status read, write;
   } cases[] = {{0, TARVO_SUCCESS, TARVO_SUCCESS},
                {TARVO_OPEN_NOIO, TARVO_NOT_SUPPORTED, TARVO_NOT_SUPPORTED},
                {TARVO_OPEN_RDONLY, TARVO_SUCCESS, TARVO_READ_ONLY},
                {TARVO_OPEN_NOIO | TARVO_OPEN_RDONLY, TARVO_NOT_SUPPORTED, TARVO_NOT_SUPPORTED}};
   auto disk = MakeDisk();
   std::vector<uint8_t> buf(4096);
   for (const Case &c : cases) {
      // The same disk is reopened for each row. The read-only row must be able to read after the
      // TARVO_OPEN_NOIO row, so flags may not outlive the close.
      ASSERT_EQ(disk->Open(c.flags), TARVO_SUCCESS);
      EXPECT_EQ(disk->Read(0, buf.data(), buf.size()), c.read) << int(c.flags);
      EXPECT_EQ(disk->Write(0, buf.data(), buf.size()), c.write) << int(c.flags);
      ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   }
}

TEST_F(IOTest, HeldIOsWaitAndAbortOnlyBeforeTheyStart)
{
   auto disk = MakeDisk();
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   // Switched on before the IOs start, so both are sure to be waiting when the abort comes;
   // otherwise it would race with their completion.
   tarvo::HoldIOs(true);
   std::vector<uint8_t> a(4096), b(4096);
   std::future<TARVO_Status> ra, rb;
   TARVO_IO *ioA = Start(disk.get(), false, 0, a, &ra);
   TARVO_IO *ioB = Start(disk.get(), false, 4096, b, &rb);
   EXPECT_EQ(tarvo::HeldIOCount(), 2u);
   EXPECT_EQ(disk->AbortIO(ioA), TARVO_SUCCESS);
   EXPECT_EQ(ra.get(), TARVO_ABORTED);
   EXPECT_EQ(tarvo::HeldIOCount(), 1u);
   tarvo::ReleaseHeldIOs(1);
   EXPECT_EQ(rb.get(), TARVO_SUCCESS);
   EXPECT_EQ(disk->AbortIO(ioB), TARVO_NOT_FOUND);  // already done: nothing to do
   disk->FreeGuestIO(ioA);
   disk->FreeGuestIO(ioB);
   tarvo::HoldIOs(false);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

// The blocking helpers run their image IOs on the calling thread, but not past the engine's hold:
// held, they wait for the release like every other IO, with and without a filter's own copy.
TEST_F(IOTest, BlockingIOWaitsForHeldIOs)
{
   for (bool dupe : {false, true}) {
      auto disk = MakeDisk(8 << 20, dupe ? "dupe.img" : "plain.img");
      if (dupe) {
         ASSERT_EQ(disk->AddToStack(filters_[1]), TARVO_SUCCESS);
         fwtest::State(1).mode = IOMode::Dupe;
      }
      ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
      std::vector<uint8_t> written = Pattern(8192, dupe ? 7 : 3), read(8192);
      tarvo::HoldIOs(true);
      // Write blocks until the release, so it needs a thread of its own. std::launch::async
      // matters: a deferred call would start only at w.get(), and the wait for a held IO below
      // would never end.
      auto w = std::async(std::launch::async,
                          [&] { return disk->Write(0, written.data(), written.size()); });
      while (tarvo::HeldIOCount() == 0) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // An IO is known to be held at this point, so the 20 ms test the wait itself and not a slow
      // thread start.
      EXPECT_EQ(w.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << dupe;
      tarvo::ReleaseHeldIOs();
      EXPECT_EQ(w.get(), TARVO_SUCCESS) << dupe;
      // The hold goes off before the read: this thread would block in Read with nobody left to
      // release it.
      tarvo::HoldIOs(false);
      EXPECT_EQ(disk->Read(0, read.data(), read.size()), TARVO_SUCCESS) << dupe;
      EXPECT_EQ(read, written) << dupe;
      EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
   }
}

TEST_F(IOTest, AnAbortOfAnIOHeldBelowGoesToTheFilterHoldingIt)
{
   auto disk = MakeDisk();
   ASSERT_EQ(disk->AddToStack(filters_[1]), TARVO_SUCCESS);
   ASSERT_EQ(disk->AddToStack(filters_[2]), TARVO_SUCCESS);
   fwtest::State(1).mode = IOMode::Dupe;
   fwtest::State(2).mode = IOMode::Hold;
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   std::vector<uint8_t> buf(4096);
   std::future<TARVO_Status> result;
   TARVO_IO *io = Start(disk.get(), false, 0, buf, &result);
   // Start passes the IO down through both filters before it returns, so the held copy can be
   // checked without waiting.
   ASSERT_NE(fwtest::State(2).held.load(), nullptr);
   TARVO_DiskHandle mid = disk->Handle(filters_[1]);
   // The abort names filter 1's copy and is issued through filter 1's handle, since that filter
   // submitted it. It goes down to filter 2, which ends the copy with TARVO_ABORTED; filter 1 then
   // completes the guest IO with that status.
   EXPECT_EQ(TARVO_DiskIOAbort(mid, fwtest::State(1).lastDupe.load()), TARVO_SUCCESS);
   EXPECT_EQ(result.get(), TARVO_ABORTED);
   // The guest IO itself is held by nobody now: no filter and not the engine can take it back.
   EXPECT_EQ(disk->AbortIO(io), TARVO_NOT_FOUND);
   disk->FreeGuestIO(io);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

TEST_F(IOTest, AFilterAbortsItsOwnHeldIO)
{
   auto disk = MakeDisk();
   ASSERT_EQ(disk->AddToStack(filters_[1]), TARVO_SUCCESS);
   fwtest::State(1).mode = IOMode::Dupe;
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   tarvo::ResetImageIOStats();
   tarvo::HoldIOs(true);
   std::vector<uint8_t> buf(4096);
   std::future<TARVO_Status> result;
   TARVO_IO *io = Start(disk.get(), true, 0, buf, &result);
   ASSERT_EQ(tarvo::HeldIOCount(), 1u);
   TARVO_DiskHandle handle = disk->Handle(filters_[1]);
   EXPECT_EQ(TARVO_DiskIOAbort(handle, fwtest::State(1).lastDupe.load()), TARVO_SUCCESS);
   EXPECT_EQ(result.get(), TARVO_ABORTED);  // the copy's completion carries the abort up
   EXPECT_EQ(tarvo::GetImageIOStats().writes, 0u);
   disk->FreeGuestIO(io);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

TEST_F(IOTest, InjectedImageFaults)
{
   struct Case {
      tarvo::Fault kind;
      bool write;
   } cases[] = {{tarvo::Fault::DiskRead, false}, {tarvo::Fault::DiskWrite, true}};
   auto disk = MakeDisk();
   ASSERT_EQ(disk->AddToStack(filters_[1]), TARVO_SUCCESS);
   fwtest::State(1).mode = IOMode::Dupe;  // the fault reaches filter-owned IOs too
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   std::vector<uint8_t> buf(8192);
   for (const Case &c : cases) {
      // Each fault fires once, on the second image IO of its kind, so the three calls below give
      // success, failure, success.
      tarvo::FailNth(c.kind, 2, TARVO_NO_MEMORY);
      auto io = [&] {
         return c.write ? disk->Write(0, buf.data(), buf.size())
                        : disk->Read(0, buf.data(), buf.size());
      };
      EXPECT_EQ(io(), TARVO_SUCCESS);
      EXPECT_EQ(io(), TARVO_NO_MEMORY);
      EXPECT_EQ(io(), TARVO_SUCCESS);
   }
   tarvo::FailNth(tarvo::Fault::IOAlloc, 1, TARVO_NO_MEMORY);
   EXPECT_EQ(disk->Read(0, buf.data(), buf.size()), TARVO_NO_MEMORY);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

TEST_F(IOTest, ConcurrentIOThroughAsyncLayers)
{
   // Delayed completions keep IOs in flight for longer, so that those of different threads overlap
   // in the filters.
   tarvo::DelayCompletions(std::chrono::microseconds(200));
   auto disk = MakeDisk(16 << 20);
   ASSERT_EQ(disk->AddToStack(filters_[0]), TARVO_SUCCESS);
   ASSERT_EQ(disk->AddToStack(filters_[1]), TARVO_SUCCESS);
   fwtest::State(0).mode = IOMode::ContinueLater;
   fwtest::State(1).mode = IOMode::Dupe;
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   std::vector<std::thread> threads;
   std::atomic<int> bad{0};
   for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < 20; ++i) {
            // Each thread has 2 MiB to itself and uses 20 * 64 KiB = 1.25 MiB of it, so no two
            // threads touch the same bytes. The last block, for t = 7 and i = 19, ends at 15.25
            // MiB, inside the 16 MiB image.
            uint64_t offset = uint64_t(t) * (2 << 20) + uint64_t(i) * 65536;
            auto data = Pattern(65536, uint8_t(t * 31 + i));
            std::vector<uint8_t> back(data.size());
            if (disk->Write(offset, data.data(), data.size()) != TARVO_SUCCESS ||
                disk->Read(offset, back.data(), back.size()) != TARVO_SUCCESS || back != data) {
               bad++;
            }
         }
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   EXPECT_EQ(bad.load(), 0);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

TEST_F(IOTest, AForkedChildCanDoIO)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
   // Both keep allocator locks of their own that a fork can catch held by another thread, and
   // ThreadSanitizer refuses threads in the child of a threaded process anyway.
   GTEST_SKIP() << "a sanitizer's own locks make fork() from a threaded process unsafe";
#endif
   auto disk = MakeDisk();
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   auto data = Pattern(65536, 9);
   ASSERT_EQ(disk->Write(0, data.data(), data.size()), TARVO_SUCCESS);  // the engine runs
   // Only the forking thread exists in the child, so the engine's workers are gone there, and the
   // child's IO works only if the engine can get along without the old ones.
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      std::vector<uint8_t> back(data.size());
      bool ok = disk->Write(65536, data.data(), data.size()) == TARVO_SUCCESS &&
                disk->Read(65536, back.data(), back.size()) == TARVO_SUCCESS && back == data;
      // _exit ends the child at once. A return would let it go on as a second test run, and exit
      // would run the atexit handlers and static destructors inherited from the parent.
      _exit(ok ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   std::vector<uint8_t> back(data.size());
   // The parent reads the child's block through its own disk, which shows that the data reached
   // the shared image and that the parent can still do IO after the fork.
   ASSERT_EQ(disk->Read(65536, back.data(), back.size()), TARVO_SUCCESS);
   EXPECT_EQ(back, data);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

TEST_F(IOTest, UsedExtentsComeFromTheImage)
{
   auto disk = MakeDisk(256 << 20);
   ASSERT_EQ(disk->AddToStack(filters_[1]), TARVO_SUCCESS);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   auto data = Pattern(65536, 3);
   ASSERT_EQ(disk->Write(1 << 20, data.data(), data.size()), TARVO_SUCCESS);
   ASSERT_EQ(disk->Write(200 << 20, data.data(), data.size()), TARVO_SUCCESS);
   TARVO_DiskHandle h = disk->Handle(filters_[1]);
   TARVO_ScanHandle scan = nullptr;
   ASSERT_EQ(TARVO_DiskScanBegin(h, nullptr, &scan), TARVO_SUCCESS);
   // Walk the whole disk, collecting used bytes; the position never moves back.
   uint64_t position = 0, length = 0, used = 0, calls = 0;
   std::vector<std::pair<uint64_t, uint64_t>> extents;
   for (;;) {
      uint64_t asked = position;
      TARVO_Status s = TARVO_DiskExtentGetUsed(scan, &position, &length);
      if (s != TARVO_SUCCESS) {
         break;
      }
      ASSERT_GE(position, asked);
      // Stops a scan that makes no progress: an answer of length 0 at the same position would
      // otherwise loop for ever.
      ASSERT_LT(++calls, 100u);
      if (length != 0) {
         extents.emplace_back(position, length);
         used += length;
      }
      position += length;
   }
   TARVO_DiskScanEnd(scan);
   ASSERT_EQ(extents.size(), 2u);
   // The image may report more than was written, for instance whole blocks, so the extent has to
   // cover the 64 KiB and need not match it.
   EXPECT_LE(extents[0].first, uint64_t(1 << 20));
   EXPECT_GE(extents[0].first + extents[0].second, uint64_t((1 << 20) + 65536));
   EXPECT_LE(extents[1].first, uint64_t(200 << 20));
   EXPECT_GE(used, 2u * 65536);
   EXPECT_GT(calls, 3u);  // the far extent takes "nothing used up to here" answers to reach
   tarvo::FailNth(tarvo::Fault::ScanBegin, 1, TARVO_NO_MEMORY);
   EXPECT_EQ(TARVO_DiskScanBegin(h, nullptr, &scan), TARVO_NO_MEMORY);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

}  // namespace
