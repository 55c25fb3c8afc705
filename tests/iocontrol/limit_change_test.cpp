// Limit changes on an open disk with IOs held, in real time through the stand-in: the IOs held
// under the old limit take the new one, a raise does not keep them waiting for their old slots,
// a lower does not let them through at the old pace, and changes racing with IO start lose no IO.
// Timing checks only tell the old schedule from the new one, and each bound comes from the pacing
// rule: an upper bound is the old schedule's end (which an IO kept at its old slot cannot beat,
// however fast the machine), a lower bound what the new pace allows at the earliest (which no
// slow machine can undercut), so a loaded machine can only make the IOs later, never fail a check.

#include "tests/iocontrol/nalv_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// IOs arriving together on an idle disk pass limit + 1 at once (one burst window of a second);
// the k-th after the first is held until k / limit - 1 s after the first, which came after the
// test's start: the old schedule's last slot for `count` IOs, in seconds after the start.
double
OldScheduleEnd(int limit, size_t count)
{
   return double(count - 1) / limit - 1.0;
}

using Clock = std::chrono::steady_clock;
using nalvtest::Nalv;

double
Since(Clock::time_point start, Clock::time_point t)
{
   return std::chrono::duration<double>(t - start).count();
}

// One-block reads started together; `Done` times are seconds after the start.
struct Reads {
   tarvo::Disk *disk;
   std::vector<uint8_t> buffers;
   std::vector<TARVO_IO *> ios;
   std::mutex mutex;
   std::condition_variable cond;
   std::vector<Clock::time_point> done;
   size_t failed = 0;

   Reads(tarvo::Disk *d, size_t count) : disk(d), buffers(count * 512)
   {
      for (size_t i = 0; i < count; i++) {
         TARVO_IO *io = disk->AllocGuestIO(1);
         io->flags = TARVO_IO_READ;
         io->offset = (i % 64) * 512;
         io->elements[0].address = reinterpret_cast<uint64_t>(&buffers[i * 512]);
         io->elements[0].length = 512;
         ios.push_back(io);
      }
   }
   ~Reads()
   {
      Wait(std::chrono::seconds(60));
      for (TARVO_IO *io : ios) {
         disk->FreeGuestIO(io);
      }
   }
   void
   Start(size_t from = 0, size_t step = 1)
   {
      for (size_t i = from; i < ios.size(); i += step) {
         disk->StartIO(ios[i], [this](TARVO_Status status) {
            std::lock_guard<std::mutex> lock(mutex);
            done.push_back(Clock::now());
            failed += status == TARVO_SUCCESS ? 0 : 1;
            cond.notify_all();
         });
      }
   }
   bool
   Wait(Clock::duration timeout)
   {
      std::unique_lock<std::mutex> lock(mutex);
      return cond.wait_for(lock, timeout, [this] { return done.size() == ios.size(); });
   }
   size_t
   Finished()
   {
      std::lock_guard<std::mutex> lock(mutex);
      return done.size();
   }
   Clock::time_point
   Last()
   {
      std::lock_guard<std::mutex> lock(mutex);
      return *std::max_element(done.begin(), done.end());
   }
};

class LimitChange : public nalvtest::DiskFixture {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(DiskFixture::SetUp());
      ASSERT_NE(Nalv(), nullptr);
      MakeDisk(Nalv());
   }
   void
   OpenWith(int limit)
   {
      ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", std::to_string(limit)}}), TARVO_SUCCESS);
      ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   }
   TARVO_Status
   SetLimit(int limit)
   {
      return disk_->PropertiesSet(Nalv(), {{"limit", std::to_string(limit)}});
   }
};

// At limit 5, 20 reads at once: 6 pass and the rest are held for up to 2.8 s. A raise to 1000
// lets the held ones go at the new pace, milliseconds apart.
TEST_F(LimitChange, RaiseLetsHeldIOsGoAtTheNewPace)
{
   OpenWith(5);
   Reads reads(disk_.get(), 20);
   const Clock::time_point start = Clock::now();
   reads.Start();
   ASSERT_EQ(SetLimit(1000), TARVO_SUCCESS);
   ASSERT_TRUE(reads.Wait(std::chrono::seconds(10)));
   EXPECT_EQ(reads.failed, 0u);
   EXPECT_LT(Since(start, reads.Last()), OldScheduleEnd(5, 20))
       << "the held IOs kept the old limit's slots";
}

// The rate rule binds the held IOs at the new limit: at limit 10, 40 reads at once (11 pass, 29
// held up to 2.9 s); raised to 20, the k-th held one goes no earlier than k / 20 s after the
// first read, and all of them go well before the old schedule's end.
TEST_F(LimitChange, RaisedHeldIOsKeepTheNewPace)
{
   OpenWith(10);
   Reads reads(disk_.get(), 40);
   const Clock::time_point start = Clock::now();
   reads.Start();
   ASSERT_EQ(SetLimit(20), TARVO_SUCCESS);
   ASSERT_TRUE(reads.Wait(std::chrono::seconds(10)));
   std::vector<Clock::time_point> done;
   {
      std::lock_guard<std::mutex> lock(reads.mutex);
      done = reads.done;
   }
   std::sort(done.begin(), done.end());
   for (size_t k = 1; k <= 29; k++) {
      EXPECT_GE(Since(start, done[10 + k]), double(k) / 20 - 0.001)
          << "held IO " << k << " went early";
   }
   EXPECT_LT(Since(start, done.back()), OldScheduleEnd(10, 40))
       << "the held IOs kept the old limit's slots";
}

// At limit 10, 20 reads at once: 11 pass and 9 are held 0.1 s apart. A lower to 4 spaces the
// ones still held 0.25 s apart from the change on, rather than letting them out at the old pace.
TEST_F(LimitChange, LowerHoldsHeldIOsToTheNewPace)
{
   const double oldCost = 1.0 / 10, newCost = 1.0 / 4;  // seconds per IO at each limit
   OpenWith(10);
   Reads reads(disk_.get(), 20);
   const Clock::time_point start = Clock::now();
   reads.Start();
   ASSERT_EQ(SetLimit(4), TARVO_SUCCESS);
   // Still held when the change returned: those not yet finished, less any of the 11 the burst
   // window let through that are still on their way down (on a loaded machine they finish late,
   // and counting them as held would raise the bound past what the pacing rule promises).
   const size_t passed = 11;
   const size_t held = std::min(reads.ios.size() - reads.Finished(), reads.ios.size() - passed);
   ASSERT_GE(held, 4u) << "the change came too late to observe";
   ASSERT_TRUE(reads.Wait(std::chrono::seconds(20)));
   EXPECT_EQ(reads.failed, 0u);
   // The bound follows from the pacing rule alone, however slow the machine: the first held IO
   // arrived after `start` and was held, so the schedule before it stood more than one burst
   // window minus one old cost ahead of its arrival; re-paced from there, the last of `held` IOs
   // has its slot `held` new costs later and goes one window before it. The old schedule ends
   // OldScheduleEnd(10, 20) = 0.9 s after the start, below the bound for 5 or more held IOs.
   EXPECT_GE(Since(start, reads.Last()), double(held) * newCost - oldCost)
       << held << " IOs were held at the change";
}

// Lifting the limit (0: no pacing) releases every held IO at once.
TEST_F(LimitChange, LiftingReleasesEveryHeldIO)
{
   OpenWith(2);
   Reads reads(disk_.get(), 12);  // 3 pass, 9 held for up to 4.5 s
   const Clock::time_point start = Clock::now();
   reads.Start();
   ASSERT_EQ(SetLimit(0), TARVO_SUCCESS);
   ASSERT_TRUE(reads.Wait(std::chrono::seconds(10)));
   EXPECT_LT(Since(start, reads.Last()), OldScheduleEnd(2, 12)) << "the held IOs kept their slots";
}

// Submitters and limit changes race; every IO completes exactly once, the last change (no
// pacing) releases whatever is still held, and close finds nothing held.
TEST_F(LimitChange, ChangesRacingWithIOStartLoseNothing)
{
   OpenWith(200);
   const size_t submitters = 4;
   for (int round = 0; round < 5; round++) {
      Reads reads(disk_.get(), 800);
      std::atomic<bool> stop{false};
      std::thread changer([&] {
         const int limits[] = {50, 5000, 0, 20, 300, -1, 1000};
         for (size_t i = 0; !stop.load(); i++) {
            EXPECT_EQ(SetLimit(limits[(i + size_t(round)) % std::size(limits)]), TARVO_SUCCESS);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
      });
      std::vector<std::thread> threads;
      for (size_t s = 0; s < submitters; s++) {
         threads.emplace_back([&, s] { reads.Start(s, submitters); });
      }
      for (auto &t : threads) {
         t.join();
      }
      stop = true;
      changer.join();
      ASSERT_EQ(SetLimit(0), TARVO_SUCCESS);
      ASSERT_TRUE(reads.Wait(std::chrono::seconds(20))) << reads.Finished() << " of 800 finished";
      EXPECT_EQ(reads.failed, 0u) << "round " << round;
      ASSERT_EQ(SetLimit(200), TARVO_SUCCESS);
   }
   EXPECT_EQ(disk_->Close(), TARVO_SUCCESS);
}

}  // namespace
