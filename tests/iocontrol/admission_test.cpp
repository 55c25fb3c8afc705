// Paced admission in real time through the stand-in: which IOs of a burst are held and for how
// long, idle time, the limits that never pace, abort of a held IO and close with IOs held.
// Timing checks are tolerant: a held IO must never go early, and may be late by a margin that
// a loaded machine (or a sanitizer build) still meets.
#include "tests/iocontrol/nalv_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nalvtest::Nalv;
using std::chrono::milliseconds;

constexpr auto kLateMargin = milliseconds(400);

double
Seconds(Clock::duration d)
{
   return std::chrono::duration<double>(d).count();
}

// A batch of one-block reads started together; records when each one completed.
class Batch {
 public:
   Batch(tarvo::Disk *disk, size_t count) : disk_(disk), done_(count), status_(count, 99)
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
      Wait(std::chrono::seconds(30));
      for (TARVO_IO *io : ios_) {
         disk_->FreeGuestIO(io);
      }
   }

   void
   Start()
   {
      start_ = Clock::now();
      for (size_t i = 0; i < ios_.size(); i++) {
         disk_->StartIO(ios_[i], [this, i](TARVO_Status status) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_[i] = Clock::now();
            status_[i] = status;
            finished_++;
            cond_.notify_all();
         });
      }
   }

   bool
   Wait(Clock::duration timeout)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return cond_.wait_for(lock, timeout, [this]() { return finished_ == ios_.size(); });
   }

   size_t
   Finished()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return finished_;
   }

   // Completion times after the start, sorted.
   std::vector<double>
   Offsets()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<double> offsets;
      for (size_t i = 0; i < finished_ && i < done_.size(); i++) {
         offsets.push_back(Seconds(done_[i] - start_));
      }
      std::sort(offsets.begin(), offsets.end());
      return offsets;
   }

   // When the last IO of the batch completed; call once all have.
   Clock::time_point
   LastDone()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return *std::max_element(done_.begin(), done_.end());
   }

   bool
   AllSucceeded()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return std::all_of(status_.begin(), status_.end(),
                         [](TARVO_Status s) { return s == TARVO_SUCCESS; });
   }

   TARVO_IO *
   IO(size_t i)
   {
      return ios_[i];
   }

 private:
   tarvo::Disk *disk_;
   std::vector<uint8_t> buffers_;
   std::vector<TARVO_IO *> ios_;
   std::mutex mutex_;
   std::condition_variable cond_;
   Clock::time_point start_;
   std::vector<Clock::time_point> done_;
   std::vector<TARVO_Status> status_;
   size_t finished_ = 0;
};

class Admission : public nalvtest::DiskFixture {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(DiskFixture::SetUp());
      ASSERT_NE(Nalv(), nullptr);
   }

   void
   OpenWith(const std::string &limit, const std::string &location = "")
   {
      MakeDisk(Nalv(), location);
      ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", limit}}), TARVO_SUCCESS);
      ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   }
};

// IOs arriving together on an idle disk: limit + 1 pass at once; the k-th after the first is held
// until k / limit - 1 s after the first.
TEST_F(Admission, BurstPassesAndTheRestWaitForTheirSlot)
{
   const struct {
      int limit;
      size_t count;
   } cases[] = {{10, 12}, {3, 5}, {5, 8}};
   for (const auto &c : cases) {
      OpenWith(std::to_string(c.limit));
      Batch batch(disk_.get(), c.count);
      batch.Start();
      ASSERT_TRUE(batch.Wait(std::chrono::seconds(10)));
      EXPECT_TRUE(batch.AllSucceeded());
      std::vector<double> t = batch.Offsets();
      const size_t burst = static_cast<size_t>(c.limit) + 1;
      for (size_t i = 0; i < burst; i++) {
         EXPECT_LT(t[i], Seconds(kLateMargin)) << "limit " << c.limit << " IO " << i;
      }
      for (size_t k = burst; k < c.count; k++) {
         const double slot = static_cast<double>(k) / c.limit - 1.0;
         EXPECT_GE(t[k], slot) << "limit " << c.limit << ": IO " << k << " went early";
         EXPECT_LT(t[k], slot + Seconds(kLateMargin)) << "limit " << c.limit << " IO " << k;
      }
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
      ASSERT_TRUE(first.Wait(std::chrono::seconds(5)));
   }
   std::this_thread::sleep_for(milliseconds(600));  // six IOs' worth of idle time
   Batch batch(disk_.get(), 12);
   batch.Start();
   ASSERT_TRUE(batch.Wait(std::chrono::seconds(10)));
   std::vector<double> t = batch.Offsets();
   EXPECT_LT(t[10], Seconds(kLateMargin));
   EXPECT_GE(t[11], 0.1) << "the twelfth is held as on a fresh disk";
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
      OpenWith(c.limit, c.location);
      Batch batch(disk_.get(), 300);
      batch.Start();
      ASSERT_TRUE(batch.Wait(std::chrono::seconds(10)));
      std::vector<double> t = batch.Offsets();
      EXPECT_LT(t.back(), 0.9) << "limit " << c.limit << ": nothing waited for a slot";
      ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
      EndCase();
   }
}

TEST_F(Admission, AbortOfAHeldIOFindsNothingAndItStillGoesOn)
{
   OpenWith("10");
   Batch batch(disk_.get(), 12);
   batch.Start();
   EXPECT_EQ(disk_->AbortIO(batch.IO(11)), TARVO_NOT_FOUND);
   disk_->ResetIOs(0);
   ASSERT_TRUE(batch.Wait(std::chrono::seconds(10)));
   EXPECT_TRUE(batch.AllSucceeded());
   EXPECT_GE(batch.Offsets()[11], 0.1);
}

// The filter's close itself waits until every held IO has been continued (the host drains guest
// IO before it calls close, so the callback is called directly here, with IOs still held).
TEST_F(Admission, CloseWaitsForHeldIOs)
{
   OpenWith("20");
   TARVO_DiskHandle handle = disk_->Handle(Nalv());
   Batch batch(disk_.get(), 27);            // six held, the last until 0.3 s after the first
   Clock::time_point start = Clock::now();  // before the first IO's admission
   batch.Start();
   ASSERT_EQ(tarvo::Descriptor(Nalv())->callbacks->close(handle), TARVO_SUCCESS);
   EXPECT_GE(Seconds(Clock::now() - start), 0.3) << "returned before the last held IO";
   EXPECT_EQ(TARVO_DiskFilterPrivateDataGet(handle), nullptr);
   ASSERT_TRUE(batch.Wait(std::chrono::seconds(5))) << "every held IO was continued";
   EXPECT_TRUE(batch.AllSucceeded());
   // The host's own close now finds the filter already closed.
   EXPECT_EQ(disk_->Close(), TARVO_FAILURE);
}

// The limit follows a properties set on the open disk.
TEST_F(Admission, SetPropertiesChangesThePace)
{
   OpenWith("0");
   ASSERT_EQ(disk_->PropertiesSet(Nalv(), {{"limit", "10"}}), TARVO_SUCCESS);
   Batch batch(disk_.get(), 12);
   batch.Start();
   ASSERT_TRUE(batch.Wait(std::chrono::seconds(10)));
   EXPECT_GE(batch.Offsets()[11], 0.1);
}

// Lifting the limit lets new IOs through at once, and the IOs held under the old limit with them.
TEST_F(Admission, LiftingTheLimitTakesEffectAtOnce)
{
   OpenWith("20");
   Batch paced(disk_.get(), 40);  // 21 pass, the rest held for up to 0.95 s
   paced.Start();
   ASSERT_EQ(disk_->PropertiesSet(Nalv(), {{"limit", "0"}}), TARVO_SUCCESS);
   Batch free(disk_.get(), 50);
   free.Start();
   ASSERT_TRUE(free.Wait(std::chrono::seconds(5)));
   // The IOs held before the lift go with it: they, and the IOs started after it, all finish long
   // before the last of the old slots (0.95 s in); a wide margin, so only the old schedule fails.
   ASSERT_TRUE(paced.Wait(std::chrono::seconds(5)));
   EXPECT_LT(free.Offsets().back(), 0.8) << "no IO waited for the old limit";
   EXPECT_LT(paced.Offsets().back(), 0.8) << "the IOs held before do not keep their old slots";
}

// An IO that cannot be handed to the worker goes on unpaced rather than fail or hang.
TEST_F(Admission, HeldIOThatCannotBeQueuedGoesOnAtOnce)
{
   OpenWith("10");
   tarvo::FailNth(tarvo::Fault::WorkQueue, 1, TARVO_NO_MEMORY);
   Batch batch(disk_.get(), 12);
   batch.Start();
   ASSERT_TRUE(batch.Wait(std::chrono::seconds(5)));
   tarvo::ClearFaults();
   EXPECT_TRUE(batch.AllSucceeded());
   EXPECT_LT(batch.Offsets().back(), Seconds(kLateMargin)) << "the twelfth was not held";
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
