// Abort and reset against every order of the dupe's completion and the abort's own release.
//
// The gate under the filter holds the dupes: with GateAbort::CompleteInside the dupe completes
// inside the abort call (so the completion path gives back its reference first and the abort's
// release is the last); with GateAbort::Ignore the abort's release comes first and the dupe
// completes when the test lets it go. The engine's hold and delay controls give the same two
// orders without the gate.
#include "tests/encryption/io/io_fixture.h"

#include "encryption/bipe/bipe.h"
#include "encryption/private_data.h"

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace quorveltest {
namespace {

using std::chrono::milliseconds;

const char *kRefCountFragment = "refCount is positive (1), so not cleaning up yet.\n\n";

size_t
CountContaining(const tarvo::LogCapture &capture, const std::string &fragment)
{
   size_t n = 0;
   for (const tarvo::LogLine &l : capture.Lines()) {
      n += l.text.find(fragment) != std::string::npos;
   }
   return n;
}

// Waits until the gate holds n dupes, each of which an abort would reach.
void
WaitTaken(tarvo::Disk *disk, tarvo::Filter *filter, size_t n)
{
   auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (GateTakenCount() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
   }
   ASSERT_EQ(GateTakenCount(), n);
   GateSettle(disk->Handle(filter));
}

class AbortTest : public IODiskTest {};

TEST_F(AbortTest, AbortOfAnIONotHeldFindsNothing)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk();
   // Never started, already completed, refused at IO start: none is held.
   GuestIO never(disk.get(), false, 0, {0x1000});
   GuestIO done(disk.get(), false, 0, {0x1000});
   done.Start();
   ASSERT_TRUE(done.Wait());
   disk->Drain();
   GuestIO refused(disk.get(), false, 0x100, {0x1000});
   refused.Start();
   ASSERT_TRUE(refused.Wait());
   for (GuestIO *io : {&never, &done, &refused}) {
      tarvo::LogCapture capture;
      EXPECT_EQ(disk->AbortIO(io->io()), TARVO_NOT_FOUND);
      char line[128];
      snprintf(line, sizeof line, "QuorvelDiskIOAbort: No matching id found for io %p.\n",
               static_cast<void *>(io->io()));
      EXPECT_EQ(capture.Count(line), 1u);
      EXPECT_FALSE(capture.Contains("Found match"));
   }
   EXPECT_EQ(done.Completions(), 1);
   EXPECT_EQ(refused.Completions(), 1);
   CloseAndCheck(disk);
}

struct OrderCase {
   const char *what;
   bool reset;  // reset instead of abort
   bool write;
   // The dupe's completion gives back its reference before the abort's release.
   bool completionFirst;
   TARVO_Status expect;
};

TEST_F(AbortTest, GuestIOCompletesOnceWhateverTheOrder)
{
   const std::vector<OrderCase> cases = {
       {"abort, completion first, read", false, false, true, TARVO_ABORTED},
       {"abort, completion first, write", false, true, true, TARVO_ABORTED},
       {"abort, abort first, read", false, false, false, TARVO_SUCCESS},
       {"abort, abort first, write", false, true, false, TARVO_SUCCESS},
       {"reset, completion first, read", true, false, true, TARVO_ABORTED},
       {"reset, completion first, write", true, true, true, TARVO_ABORTED},
       {"reset, abort first, read", true, false, false, TARVO_SUCCESS},
       {"reset, abort first, write", true, true, false, TARVO_SUCCESS},
   };
   for (uint32_t mode : {1u, 0u}) {
      std::unique_ptr<tarvo::Disk> disk = OpenDisk(0, true);
      GateGuard guard;
      SetWorkerMode(disk.get(), mode);
      std::vector<uint8_t> stored = Pattern(0x4000, 5);
      {
         GuestIO w(disk.get(), true, 0x10000, {0x4000});
         w.SetBytes(stored);
         w.Start();
         ASSERT_TRUE(w.Wait());
      }
      for (const OrderCase &c : cases) {
         SCOPED_TRACE(std::string(c.what) + ", ioWorkerMode " + std::to_string(mode));
         GateTake(true);
         GateSetAbort(GateAbort::Ignore);
         // The write stores what is already there, so the data check holds whichever way it ends.
         GuestIO io(disk.get(), c.write, 0x10000, {0x1000, 0x3000}, 42);
         GuestIO other(disk.get(), false, 0x30000, {0x1000}, 43);
         if (c.write) {
            io.SetBytes(stored);
         }
         io.Start();
         other.Start();
         WaitTaken(disk.get(), filter_, 2);
         // The dupe completes successfully inside the abort, so only the abort's own release can
         // bring TARVO_ABORTED. With a worker, though, a read's completion path ends on the work
         // group and its release may still come after the abort's: there the dupe itself
         // completes aborted (it never reached the image), which fixes the outcome either way.
         bool readOnWorker = mode == 0 && !c.write;
         GateSetAbort(c.completionFirst ? GateAbort::CompleteInside : GateAbort::Ignore,
                      readOnWorker ? TARVO_ABORTED : TARVO_SUCCESS);

         tarvo::LogCapture capture;
         if (c.reset) {
            disk->ResetIOs(42);
         } else {
            EXPECT_EQ(disk->AbortIO(io.io()), TARVO_NOT_FOUND);
         }
         if (c.completionFirst) {
            ASSERT_TRUE(io.Wait());
         } else {
            // The abort gave back its reference; the IO in flight still holds the record.
            EXPECT_EQ(io.Completions(), 0);
            EXPECT_EQ(CountContaining(capture, kRefCountFragment), 1u);
         }
         EXPECT_EQ(
             CountContaining(
                 capture, c.reset ? "QuorvelDiskIOsReset: Found match for reset ID 42. Aborting io "
                                  : "QuorvelDiskIOAbort: Found match for io "),
             1u);
         GateTake(false);
         GateReleaseAll();
         ASSERT_TRUE(io.Wait());
         ASSERT_TRUE(other.Wait());
         disk->Drain();
         EXPECT_EQ(io.Status(), c.expect);
         EXPECT_EQ(io.Completions(), 1);
         EXPECT_EQ(other.Status(), TARVO_SUCCESS);
         EXPECT_EQ(other.Completions(), 1);
         if (!c.write && io.Status() == TARVO_SUCCESS) {
            EXPECT_EQ(io.Bytes(), stored);
         }
         // A second abort or reset finds nothing: the record is gone.
         tarvo::LogCapture after;
         disk->ResetIOs(42);
         EXPECT_EQ(disk->AbortIO(io.io()), TARVO_NOT_FOUND);
         EXPECT_EQ(after.Lines().size(), 5u);  // reset enter/exit, abort enter/not found/exit
      }
      CloseAndCheck(disk);
   }
}

TEST_F(AbortTest, HeldByTheEngineTheAbortedDupeCompletesTheGuestIOAborted)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk();
   for (bool reset : {false, true}) {
      SCOPED_TRACE(reset ? "reset" : "abort");
      tarvo::HoldIOs(true);
      GuestIO io(disk.get(), false, 0x8000, {0x2000}, 7);
      io.Start();
      while (tarvo::HeldIOCount() < 1) {
         std::this_thread::sleep_for(milliseconds(1));
      }
      if (reset) {
         disk->ResetIOs(7);
      } else {
         EXPECT_EQ(disk->AbortIO(io.io()), TARVO_NOT_FOUND);
      }
      ASSERT_TRUE(io.Wait());
      tarvo::HoldIOs(false);
      disk->Drain();
      // Whichever release is last, both carry TARVO_ABORTED.
      EXPECT_EQ(io.Status(), TARVO_ABORTED);
      EXPECT_EQ(io.Completions(), 1);
      EXPECT_EQ(tarvo::HeldIOCount(), 0u);
   }
   CloseAndCheck(disk);
}

TEST_F(AbortTest, AbortAfterTheDupeRanLetsItsDelayedCompletionFinish)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk();
   std::vector<uint8_t> stored = Pattern(0x2000, 9);
   {
      GuestIO w(disk.get(), true, 0x8000, {0x2000});
      w.SetBytes(stored);
      w.Start();
      ASSERT_TRUE(w.Wait());
   }
   disk->Drain();
   tarvo::DelayCompletions(std::chrono::microseconds(300000));
   tarvo::ResetImageIOStats();
   GuestIO io(disk.get(), false, 0x8000, {0x2000});
   io.Start();
   while (tarvo::GetImageIOStats().reads < 1) {
      std::this_thread::sleep_for(milliseconds(1));
   }
   tarvo::LogCapture capture;
   EXPECT_EQ(disk->AbortIO(io.io()), TARVO_NOT_FOUND);
   EXPECT_EQ(io.Completions(), 0);
   EXPECT_EQ(CountContaining(capture, kRefCountFragment), 1u);
   ASSERT_TRUE(io.Wait());
   tarvo::DelayCompletions(std::chrono::microseconds(0));
   disk->Drain();
   EXPECT_EQ(io.Status(), TARVO_SUCCESS);
   EXPECT_EQ(io.Completions(), 1);
   EXPECT_EQ(io.Bytes(), stored);
   CloseAndCheck(disk);
}

TEST_F(AbortTest, TwoAbortsInARowEachTakeAndGiveBackAReference)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk(0, true);
   GateGuard guard;
   GateTake(true);
   GateSetAbort(GateAbort::Ignore);
   GuestIO io(disk.get(), false, 0, {0x1000});
   io.Start();
   WaitTaken(disk.get(), filter_, 1);
   tarvo::LogCapture capture;
   EXPECT_EQ(disk->AbortIO(io.io()), TARVO_NOT_FOUND);
   EXPECT_EQ(disk->AbortIO(io.io()), TARVO_NOT_FOUND);
   EXPECT_EQ(CountContaining(capture, "QuorvelDiskIOAbort: Found match for io "), 2u);
   EXPECT_EQ(CountContaining(capture, kRefCountFragment), 2u);
   EXPECT_EQ(io.Completions(), 0);
   GateTake(false);
   GateReleaseAll();
   ASSERT_TRUE(io.Wait());
   disk->Drain();
   EXPECT_EQ(io.Status(), TARVO_SUCCESS);
   EXPECT_EQ(io.Completions(), 1);
   CloseAndCheck(disk);
}

TEST_F(AbortTest, ResetMatchingNothingLogsOnlyEnterAndExit)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk(0, true);
   GateGuard guard;
   GateTake(true);
   GuestIO io(disk.get(), false, 0, {0x1000}, 3);
   io.Start();
   WaitTaken(disk.get(), filter_, 1);
   tarvo::LogCapture capture;
   disk->ResetIOs(4);
   std::vector<tarvo::LogLine> lines = capture.Lines();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0].text.rfind("QuorvelDiskIOsReset: Enter: For disk handle ", 0), 0u);
   EXPECT_EQ(lines[1].text.rfind("QuorvelDiskIOsReset: Exit: For disk handle ", 0), 0u);
   GateTake(false);
   GateReleaseAll();
   ASSERT_TRUE(io.Wait());
   EXPECT_EQ(io.Status(), TARVO_SUCCESS);
   CloseAndCheck(disk);
}

// A thread that runs one task at a time for the test, and keeps running between tasks.
class Starter {
 public:
   Starter() : thread_([this] { Loop(); }) {}
   ~Starter()
   {
      Run(nullptr);
      thread_.join();
   }
   // Runs `task` on the thread and waits for it; null ends the thread.
   void
   Run(std::function<void()> task)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      task_ = task ? std::move(task) : [this] { stop_ = true; };
      pending_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !pending_; });
   }

 private:
   void
   Loop()
   {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stop_) {
         cv_.wait(lock, [this] { return pending_; });
         task_();
         pending_ = false;
         cv_.notify_all();
      }
   }
   std::mutex mutex_;
   std::condition_variable cv_;
   std::function<void()> task_;
   bool pending_ = false;
   bool stop_ = false;
   std::thread thread_;
};

// IOs started one after another from two threads (so in two parts of the queue) are reset in the
// order they were queued, not part by part.
TEST_F(AbortTest, ResetFollowsTheQueueOrderAcrossThreads)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk(0, true);
   GateGuard guard;
   GateTake(true);
   GateSetAbort(GateAbort::Ignore);
   std::vector<std::unique_ptr<GuestIO>> ios;
   {
      Starter starters[2];
      for (uint64_t i = 0; i < 6; i++) {
         ios.push_back(std::make_unique<GuestIO>(disk.get(), i % 2 == 0, i * 0x1000,
                                                 std::vector<uint64_t>{0x1000}, 5));
         GuestIO *io = ios.back().get();
         starters[i % 2].Run([io] { io->Start(); });
      }
   }
   WaitTaken(disk.get(), filter_, ios.size());
   tarvo::LogCapture capture;
   disk->ResetIOs(5);
   std::vector<const void *> order;
   for (const tarvo::LogLine &l : capture.Lines()) {
      const std::string prefix = "QuorvelDiskIOsReset: Found match for reset ID 5. Aborting io ";
      if (l.text.rfind(prefix, 0) == 0) {
         order.push_back(
             reinterpret_cast<const void *>(strtoull(l.text.c_str() + prefix.size(), nullptr, 16)));
      }
   }
   std::vector<const void *> expected;
   for (const auto &io : ios) {
      expected.push_back(io->io());
   }
   EXPECT_EQ(order, expected);
   GateTake(false);
   GateReleaseAll();
   for (const auto &io : ios) {
      // The dupe's completion comes last here, so the guest IO gets the dupe's status.
      ASSERT_TRUE(io->Wait());
      EXPECT_EQ(io->Completions(), 1);
   }
   CloseAndCheck(disk);
}

// A reset keeps its records counted until their last release: the lower layer may still complete
// a dupe it could not cancel, so a paused run waiting on one of them must not go on before that
// dupe has really gone. A second reset does not find them again; the departures then restart it.
TEST_F(AbortTest, ResetKeepsAPausedRunWaitingUntilTheDupesHaveGone)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk(0, true);
   GateGuard guard;
   QuorvelPrivateData *pd = PD(disk.get());
   QuorvelBIPEGlobalState bgs;
   memset(static_cast<void *>(&bgs), 0, sizeof bgs);
   bgs.operation = QuorvelBIPEOp::encrypt;
   bgs.chunkInFlight = true;
   bgs.offset = 0x100000;
   bgs.length = bipeChunkSize;
   bgs.collisionCnt = 1;
   tarvo::FailNth(tarvo::Fault::WorkQueue, 1, TARVO_FAILURE, true);
   tarvo::ResetOpCounts();
   pthread_mutex_lock(&pd->mutex);
   pd->bipeGlobalState = &bgs;
   pd->bipeRun.state = QuorvelBIPERunState::paused;
   pthread_mutex_unlock(&pd->mutex);

   GateTake(true);
   GateSetAbort(GateAbort::Ignore);
   GuestIO overlapping(disk.get(), true, 0x100000, {0x1000}, 8);
   GuestIO elsewhere(disk.get(), true, 0x0, {0x1000}, 8);
   overlapping.Start();
   elsewhere.Start();
   WaitTaken(disk.get(), filter_, 2);
   pthread_mutex_lock(&pd->mutex);
   EXPECT_EQ(bgs.collisionCnt, 2u);
   bgs.collisionCnt = 1;  // the IO the run counted itself has gone meanwhile
   pthread_mutex_unlock(&pd->mutex);

   tarvo::LogCapture capture;
   disk->ResetIOs(8);
   disk->ResetIOs(8);
   EXPECT_EQ(
       CountContaining(capture, "QuorvelDiskIOsReset: Found match for reset ID 8. Aborting io "),
       2u);
   pthread_mutex_lock(&pd->mutex);
   // The gate ignored the aborts: both dupes may still reach the disk, so the run keeps waiting.
   EXPECT_EQ(bgs.collisionCnt, 1u);
   EXPECT_EQ(pd->bipeRun.state, QuorvelBIPERunState::paused);
   pthread_mutex_unlock(&pd->mutex);
   EXPECT_EQ(GateTakenCount(), 2u);
   EXPECT_EQ(tarvo::OpCount(tarvo::Fault::WorkQueue), 0u);

   GateTake(false);
   GateReleaseAll();
   ASSERT_TRUE(overlapping.Wait());
   ASSERT_TRUE(elsewhere.Wait());
   disk->Drain();
   EXPECT_EQ(overlapping.Completions(), 1);
   EXPECT_EQ(elsewhere.Completions(), 1);
   // The overlapping record's last release brought the count to 0 and tried the restart once;
   // every queueing fails here, so that restart halted the run.
   EXPECT_EQ(tarvo::OpCount(tarvo::Fault::WorkQueue), 1u);
   pthread_mutex_lock(&pd->mutex);
   EXPECT_EQ(bgs.collisionCnt, 0u);
   EXPECT_EQ(pd->bipeRun.state, QuorvelBIPERunState::idle);
   pd->bipeGlobalState = nullptr;
   pthread_mutex_unlock(&pd->mutex);
   tarvo::ClearFaults();
   CloseAndCheck(disk);
}

// The fault that counting a reset IO out at once opened: a write whose dupe the lower layer cannot
// cancel lands after a recrypt converted its range, so the guest got success and reads back
// something else. The run now waits for that dupe, converts the range after it has landed, and
// the guest reads its own data back.
TEST_F(AbortTest, AResetWriteThatLandsLateIsStillConverted)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk(0, true);
   GateGuard guard;
   QuorvelPrivateData *pd = PD(disk.get());
   const std::vector<uint8_t> data = Pattern(0x2000, 21);
   GateTake(true);
   GateSetAbort(GateAbort::Ignore);
   GuestIO w(disk.get(), true, 0x1000, {0x2000}, 9);
   w.SetBytes(data);
   w.Start();
   while (GateTakenCount() < 1) {
      std::this_thread::sleep_for(milliseconds(1));
   }
   GateSettle(disk->Handle(filter_));
   GateTake(false);  // the run's own IOs pass; the write stays held

   std::atomic<int> done{0};
   std::atomic<TARVO_Status> runStatus{TARVO_FAILURE};
   const uint32_t recrypt = QuorvelBIPEOp::recrypt;
   ASSERT_EQ(disk->PrivateOp(filter_, &recrypt, sizeof recrypt, nullptr,
                             [&](TARVO_Status st) {
                                runStatus = st;
                                done++;
                             }),
             TARVO_ASYNC);
   QuorvelBIPERunState state = QuorvelBIPERunState::running;
   for (int i = 0; i < 20000 && state != QuorvelBIPERunState::paused; i++) {
      std::this_thread::sleep_for(milliseconds(1));
      pthread_mutex_lock(&pd->mutex);
      state = pd->bipeGlobalState != nullptr ? pd->bipeRun.state : state;
      pthread_mutex_unlock(&pd->mutex);
   }
   ASSERT_EQ(state, QuorvelBIPERunState::paused);

   disk->ResetIOs(9);
   // A run let go by the reset would now convert the range and finish before the write lands.
   for (int i = 0; i < 1000 && done.load() == 0; i++) {
      std::this_thread::sleep_for(milliseconds(1));
   }
   GateReleaseAll();
   ASSERT_TRUE(w.Wait());
   EXPECT_EQ(w.Status(), TARVO_SUCCESS);
   for (int i = 0; i < 20000 && done.load() == 0; i++) {
      std::this_thread::sleep_for(milliseconds(1));
   }
   ASSERT_EQ(done.load(), 1);
   EXPECT_EQ(runStatus.load(), TARVO_SUCCESS);
   std::vector<uint8_t> back(data.size());
   ASSERT_EQ(disk->Read(0x1000, back.data(), back.size()), TARVO_SUCCESS);
   EXPECT_EQ(back, data) << "the write landed after its range was converted";
   CloseAndCheck(disk);
}

}  // namespace
}  // namespace quorveltest
