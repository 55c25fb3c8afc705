// Paced admission through the stand-in at times the test sets: which IOs of a burst are held and
// until when, idle time, the limits that never pace, abort of a held IO, close with IOs held and
// limit changes. The filter is the plug-in's own callbacks (its static copy) with IO start
// admitting at the test's time instead of the clock's, so every decision and wake time is checked
// exactly, without margins.
//
// The times are early in the monotonic clock (the machine has been up longer), so the worker finds
// every wake time passed and continues a held IO as soon as it is free; a test that looks at the
// held IOs first keeps the disk's one worker busy with an item of its own (WorkerGate).
#include "iocontrol/nalv_int.h"
#include "tests/common/register_descriptor.h"
#include "tests/iocontrol/nalv_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr uint64_t kSecond = 1000000000ull;
constexpr uint64_t kStart = 5 * kSecond;  // past an idle disk's first slot (its next-IO time is 0)

// The time IO start admits at, and what it decided for each IO.
std::atomic<uint64_t> gNow{kStart};
std::mutex gAdmittedMutex;
std::map<TARVO_IO *, TARVO_Status> gAdmitted;  // guarded by gAdmittedMutex

TARVO_Status
StartAtTestTime(TARVO_DiskHandle disk, TARVO_IO *io)
{
   TARVO_Status status = NALVAdmitIO(disk, io, gNow.load());
   std::lock_guard<std::mutex> lock(gAdmittedMutex);
   gAdmitted[io] = status;
   return status;
}

const TARVO_DiskFilterCallbacks kCallbacks = [] {
   TARVO_DiskFilterCallbacks c = *kNALVDescriptor.callbacks;
   c.ioStart = StartAtTestTime;
   return c;
}();
const TARVO_DiskFilterDescriptor kDescriptor = {kNALVDescriptor.name, kNALVDescriptor.vendor,
                                                kNALVDescriptor.version,
                                                kNALVDescriptor.filterClass, &kCallbacks};

tarvo::Filter *
TimedNalv()
{
   static tarvo::Filter *filter = nullptr;
   if (filter == nullptr) {
      EXPECT_EQ(tarvotest::RegisterDescriptor(&kDescriptor, &filter), TARVO_SUCCESS);
   }
   return filter;
}

// Keeps a work group's one worker in an item of its own until opened, so that the work items of
// held IOs queued after it wait and the held list can be read as admission left it.
class WorkerGate {
 public:
   ~WorkerGate()
   {
      Open();
   }
   void
   Close(TARVO_WorkGroupHandle group)
   {
      ASSERT_EQ(TARVO_WorkQueue(group, Work, this), TARVO_SUCCESS);
      std::unique_lock<std::mutex> lock(m_);
      ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; }));
      queued_ = true;
   }
   void
   Open()
   {
      std::unique_lock<std::mutex> lock(m_);
      open_ = true;
      cv_.notify_all();
      if (queued_) {
         cv_.wait_for(lock, std::chrono::seconds(30), [this] { return left_; });
      }
   }

 private:
   static void
   Work(void *arg)
   {
      auto *g = static_cast<WorkerGate *>(arg);
      std::unique_lock<std::mutex> lock(g->m_);
      g->entered_ = true;
      g->cv_.notify_all();
      g->cv_.wait(lock, [g] { return g->open_; });
      g->left_ = true;
      g->cv_.notify_all();
   }
   std::mutex m_;
   std::condition_variable cv_;
   bool entered_ = false, open_ = false, left_ = false, queued_ = false;
};

// A batch of one-block reads started together.
class Batch {
 public:
   Batch(tarvo::Disk *disk, size_t count) : disk_(disk), status_(count, 99)
   {
      buffers_.resize(count * 512);
      for (size_t i = 0; i < count; i++) {
         TARVO_IO *io = disk->AllocGuestIO(1);
         io->flags = TARVO_IO_READ;
         io->offset = (i % 64) * 512;
         io->elements[0].address = reinterpret_cast<uint64_t>(&buffers_[i * 512]);
         io->elements[0].length = 512;
         ios_.push_back(io);
      }
   }
   ~Batch()
   {
      Wait();
      for (TARVO_IO *io : ios_) {
         disk_->FreeGuestIO(io);
      }
   }

   void
   Start()
   {
      for (size_t i = 0; i < ios_.size(); i++) {
         disk_->StartIO(ios_[i], [this, i](TARVO_Status status) {
            std::lock_guard<std::mutex> lock(mutex_);
            status_[i] = status;
            finished_++;
            cond_.notify_all();
         });
      }
   }

   // False if they have not all completed within a bound that only a hang exceeds.
   bool
   Wait()
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return cond_.wait_for(lock, std::chrono::seconds(30),
                            [this]() { return finished_ == ios_.size(); });
   }

   bool
   AllSucceeded()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return std::all_of(status_.begin(), status_.end(),
                         [](TARVO_Status s) { return s == TARVO_SUCCESS; });
   }

   // How many of the batch admission passed at once and how many it held.
   size_t
   Count(TARVO_Status decided)
   {
      std::lock_guard<std::mutex> lock(gAdmittedMutex);
      return static_cast<size_t>(std::count_if(ios_.begin(), ios_.end(), [&](TARVO_IO *io) {
         auto it = gAdmitted.find(io);
         return it != gAdmitted.end() && it->second == decided;
      }));
   }

   // The first IO of the batch that admission held, or null.
   TARVO_IO *
   FirstHeld()
   {
      std::lock_guard<std::mutex> lock(gAdmittedMutex);
      for (TARVO_IO *io : ios_) {
         auto it = gAdmitted.find(io);
         if (it != gAdmitted.end() && it->second == TARVO_ASYNC) return io;
      }
      return nullptr;
   }

 private:
   tarvo::Disk *disk_;
   std::vector<uint8_t> buffers_;
   std::vector<TARVO_IO *> ios_;
   std::mutex mutex_;
   std::condition_variable cond_;
   std::vector<TARVO_Status> status_;
   size_t finished_ = 0;
};

class Admission : public nalvtest::DiskFixture {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(DiskFixture::SetUp());
      ASSERT_NE(TimedNalv(), nullptr);
      // Every wake time made here must have passed on the clock, or the worker would wait for it.
      ASSERT_GT(NALVNow(), kStart + 60 * kSecond) << "the machine has been up for a minute";
      gNow.store(kStart);
      std::lock_guard<std::mutex> lock(gAdmittedMutex);
      gAdmitted.clear();
   }

   void
   OpenWith(const std::string &limit, const std::string &location = "")
   {
      MakeDisk(TimedNalv(), location);
      ASSERT_EQ(disk_->Attach(TimedNalv(), {{"limit", limit}}), TARVO_SUCCESS);
      ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   }

   NALVStore *
   Store()
   {
      return static_cast<NALVStore *>(TARVO_DiskFilterPrivateDataGet(disk_->Handle(TimedNalv())));
   }

   // The wake times of the IOs held now, in the order they were held.
   std::vector<uint64_t>
   HeldWakeTimes()
   {
      NALVStore *store = Store();
      std::vector<uint64_t> wakes;
      CheckedMutexLock(&store->mutex);
      for (NALVDelayedIO *d = store->heldHead; d != nullptr; d = d->next) {
         wakes.push_back(d->wakeTime);
      }
      CheckedMutexUnlock(&store->mutex);
      return wakes;
   }
};

// IOs arriving together on an idle disk: limit + 1 pass at once; the k-th after the first is held
// until k / limit - 1 s after the first.
TEST_F(Admission, BurstPassesAndTheRestWaitForTheirSlot)
{
   const struct {
      uint64_t limit;
      size_t count;
   } cases[] = {{10, 12}, {3, 5}, {5, 8}};
   for (const auto &c : cases) {
      SCOPED_TRACE("limit " + std::to_string(c.limit));
      OpenWith(std::to_string(c.limit));
      Batch batch(disk_.get(), c.count);
      WorkerGate gate;  // opened before the batch waits for its IOs, also when a check fails
      ASSERT_NO_FATAL_FAILURE(gate.Close(Store()->workGroup));
      batch.Start();
      const size_t burst = c.limit + 1;
      EXPECT_EQ(batch.Count(TARVO_SUCCESS), burst);
      EXPECT_EQ(batch.Count(TARVO_ASYNC), c.count - burst);
      std::vector<uint64_t> expected;
      for (uint64_t k = burst; k < c.count; k++) {
         expected.push_back(kStart + k * (kSecond / c.limit) - kSecond);
      }
      EXPECT_EQ(HeldWakeTimes(), expected);
      gate.Open();
      ASSERT_TRUE(batch.Wait());
      EXPECT_TRUE(batch.AllSucceeded());
      ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
      EndCase();
   }
}

// Idle time is not saved up: after a pause the disk gets one burst, not more.
TEST_F(Admission, NoCreditAfterIdle)
{
   OpenWith("10");
   {
      Batch first(disk_.get(), 1);
      first.Start();
      ASSERT_TRUE(first.Wait());
      EXPECT_EQ(first.Count(TARVO_SUCCESS), 1u);
   }
   const uint64_t later = kStart + 6 * kSecond / 10;  // six IOs' worth of idle time
   gNow.store(later);
   Batch batch(disk_.get(), 12);
   WorkerGate gate;
   ASSERT_NO_FATAL_FAILURE(gate.Close(Store()->workGroup));
   batch.Start();
   EXPECT_EQ(batch.Count(TARVO_SUCCESS), 11u);
   EXPECT_EQ(HeldWakeTimes(), std::vector<uint64_t>{later + 11 * (kSecond / 10) - kSecond})
       << "the twelfth is held as on a fresh disk";
   gate.Open();
   ASSERT_TRUE(batch.Wait());
}

// Limits that never pace: 0, -1 (set by the datastore rule) and anything above 1e9.
TEST_F(Admission, LimitsThatNeverHold)
{
   const struct {
      std::string limit;
      std::string location;
   } cases[] = {
       {"0", ""},          {"-1", ""},         {"100", "/tarvo/volume/plim/disk"},
       {"1000000001", ""}, {"2000000000", ""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE("limit " + c.limit);
      OpenWith(c.limit, c.location);
      Batch batch(disk_.get(), 300);
      batch.Start();
      ASSERT_TRUE(batch.Wait());
      EXPECT_EQ(batch.Count(TARVO_SUCCESS), 300u) << "nothing waited for a slot";
      ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
      EndCase();
   }
}

TEST_F(Admission, AbortOfAHeldIOFindsNothingAndItStillGoesOn)
{
   OpenWith("10");
   Batch batch(disk_.get(), 12);
   WorkerGate gate;
   ASSERT_NO_FATAL_FAILURE(gate.Close(Store()->workGroup));
   batch.Start();
   TARVO_IO *held = batch.FirstHeld();
   ASSERT_NE(held, nullptr);
   EXPECT_EQ(disk_->AbortIO(held), TARVO_NOT_FOUND);
   disk_->ResetIOs(0);
   EXPECT_EQ(HeldWakeTimes().size(), 1u) << "the held IO is still held";
   gate.Open();
   ASSERT_TRUE(batch.Wait());
   EXPECT_TRUE(batch.AllSucceeded());
}

// The filter's close itself waits until every held IO has been continued (the host drains guest
// IO before it calls close, so the callback is called directly here, with IOs still held). Here
// the IOs are admitted at the clock's own time, so the worker really waits for their wake times
// and a close that did not wait for it would return before the last of them.
TEST_F(Admission, CloseWaitsForHeldIOs)
{
   OpenWith("20");
   TARVO_DiskHandle handle = disk_->Handle(TimedNalv());
   const uint64_t start = NALVNow();
   gNow.store(start);
   Batch batch(disk_.get(), 27);  // six held, the last until 0.3 s after the first
   batch.Start();
   EXPECT_EQ(batch.Count(TARVO_ASYNC), 6u);
   const uint64_t lastWake = start + 26 * (kSecond / 20) - kSecond;
   ASSERT_EQ(tarvo::Descriptor(TimedNalv())->callbacks->close(handle), TARVO_SUCCESS);
   EXPECT_GE(NALVNow(), lastWake) << "returned before the last held IO could go on";
   EXPECT_EQ(TARVO_DiskFilterPrivateDataGet(handle), nullptr);
   ASSERT_TRUE(batch.Wait()) << "every held IO was continued";
   EXPECT_TRUE(batch.AllSucceeded());
   // The host's own close now finds the filter already closed.
   EXPECT_EQ(disk_->Close(), TARVO_FAILURE);
}

// The limit follows a properties set on the open disk.
TEST_F(Admission, SetPropertiesChangesThePace)
{
   OpenWith("0");
   ASSERT_EQ(disk_->PropertiesSet(TimedNalv(), {{"limit", "10"}}), TARVO_SUCCESS);
   Batch batch(disk_.get(), 12);
   WorkerGate gate;
   ASSERT_NO_FATAL_FAILURE(gate.Close(Store()->workGroup));
   batch.Start();
   EXPECT_EQ(batch.Count(TARVO_SUCCESS), 11u);
   EXPECT_EQ(HeldWakeTimes(), std::vector<uint64_t>{kStart + 11 * (kSecond / 10) - kSecond});
   gate.Open();
   ASSERT_TRUE(batch.Wait());
}

// Lifting the limit lets new IOs through at once, and the IOs held under the old limit with them.
// A properties set paces the held IOs again at the clock's time, so here the IOs are admitted at a
// time ahead of the clock: under the old limit their wake times are later still, and only a new
// pacing brings them to the time of the lift.
TEST_F(Admission, LiftingTheLimitTakesEffectAtOnce)
{
   OpenWith("20");
   const uint64_t ahead = NALVNow() + 10 * kSecond;  // a failure waits this long, not a hang
   gNow.store(ahead);
   Batch paced(disk_.get(), 40);  // 21 pass, the rest held for up to 0.95 s after `ahead`
   Batch free(disk_.get(), 50);
   WorkerGate gate;
   ASSERT_NO_FATAL_FAILURE(gate.Close(Store()->workGroup));
   paced.Start();
   EXPECT_EQ(paced.Count(TARVO_ASYNC), 19u);
   ASSERT_EQ(HeldWakeTimes().size(), 19u);
   EXPECT_GT(HeldWakeTimes().front(), ahead);
   ASSERT_EQ(disk_->PropertiesSet(TimedNalv(), {{"limit", "0"}}), TARVO_SUCCESS);
   const uint64_t afterLift = NALVNow();
   for (uint64_t wake : HeldWakeTimes()) {
      EXPECT_LE(wake, afterLift) << "a held IO keeps its old slot";
   }
   free.Start();
   EXPECT_EQ(free.Count(TARVO_SUCCESS), 50u) << "no IO waits for the old limit";
   gate.Open();
   ASSERT_TRUE(free.Wait());
   ASSERT_TRUE(paced.Wait());
   EXPECT_TRUE(paced.AllSucceeded());
}

// An IO that cannot be handed to the worker goes on unpaced rather than fail or hang.
TEST_F(Admission, HeldIOThatCannotBeQueuedGoesOnAtOnce)
{
   OpenWith("10");
   tarvo::FailNth(tarvo::Fault::WorkQueue, 1, TARVO_NO_MEMORY);
   Batch batch(disk_.get(), 12);
   batch.Start();
   ASSERT_TRUE(batch.Wait());
   tarvo::ClearFaults();
   EXPECT_TRUE(batch.AllSucceeded());
   EXPECT_EQ(batch.Count(TARVO_SUCCESS), 12u) << "the twelfth was not held";
}

// Data goes through untouched.
TEST_F(Admission, DataPassesThrough)
{
   OpenWith("100000");
   std::vector<uint8_t> out(64 * 1024);
   for (size_t i = 0; i < out.size(); i++) {
      out[i] = static_cast<uint8_t>(i * 7 + 3);
   }
   ASSERT_EQ(disk_->Write(4096, out.data(), out.size()), TARVO_SUCCESS);
   std::vector<uint8_t> in(out.size());
   ASSERT_EQ(disk_->Read(4096, in.data(), in.size()), TARVO_SUCCESS);
   EXPECT_EQ(in, out);
}

}  // namespace
