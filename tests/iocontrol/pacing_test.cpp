// The pacing core on a hand-driven clock: cost, burst window, holds and wake times, idle time.
#include "iocontrol/nalv_int.h"

#include <gtest/gtest.h>

#include <time.h>

#include <vector>

namespace {

constexpr uint64_t kSecond = 1000000000ull;
constexpr uint64_t kStart = 7 * kSecond;  // any clock reading well past 0

struct Burst {
   uint64_t passed = 0;
   std::vector<uint64_t> wakeTimes;  // of the held IOs, in arrival order
   uint64_t nextIOTime = 0;
};

// `count` IOs arriving at the same instant `now` on a disk whose next-IO time is `nextIOTime`.
Burst
ArriveTogether(uint64_t nextIOTime, int32_t limit, uint64_t now, uint64_t count)
{
   Burst burst;
   burst.nextIOTime = nextIOTime;
   for (uint64_t i = 0; i < count; i++) {
      NALVPaceResult r = NALVPaceAdmit(burst.nextIOTime, limit, now);
      burst.nextIOTime = r.nextIOTime;
      if (r.hold) {
         burst.wakeTimes.push_back(r.wakeTime);
      } else {
         EXPECT_TRUE(burst.wakeTimes.empty()) << "IO " << i << " passed after a hold";
         EXPECT_EQ(r.wakeTime, 0u);
         burst.passed++;
      }
   }
   return burst;
}

TEST(PacingCore, CostIsOneSecondOverTheLimit)
{
   const struct {
      int32_t limit;
      uint64_t cost;
   } cases[] = {
       {3, 333333333},  {10, 100000000}, {1000, 1000000}, {10000, 100000}, {1000000000, 1},
       {1000000001, 0}, {INT32_MAX, 0},  {0, 0},          {-1, 0},         {INT32_MIN, 0},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(NALVPaceCost(c.limit), c.cost) << "limit " << c.limit;
   }
}

TEST(PacingCore, TwelveAtOnceAtLimitTenHoldsTheTwelfthForATenthOfASecond)
{
   Burst burst = ArriveTogether(0, 10, kStart, 12);

   EXPECT_EQ(burst.passed, 11u);
   ASSERT_EQ(burst.wakeTimes.size(), 1u);
   EXPECT_EQ(burst.wakeTimes[0], kStart + kSecond / 10);
   EXPECT_EQ(burst.nextIOTime, kStart + 11 * (kSecond / 10));
}

// On an idle disk the burst is limit + 1 IOs and the k-th IO after the first is held until
// k * cost - one window after the first.
TEST(PacingCore, BurstIsLimitPlusOneAndHeldIOsWakeAtTheirSlotMinusOneWindow)
{
   for (int32_t limit : {1, 3, 10, 100, 1000, 10000}) {
      const uint64_t cost = NALVPaceCost(limit);
      const uint64_t count = 3 * static_cast<uint64_t>(limit) + 5;
      Burst burst = ArriveTogether(0, limit, kStart, count);

      EXPECT_EQ(burst.passed, static_cast<uint64_t>(limit) + 1) << "limit " << limit;
      for (size_t i = 0; i < burst.wakeTimes.size(); i++) {
         const uint64_t k = burst.passed + i;  // IOs after the first
         ASSERT_EQ(burst.wakeTimes[i], kStart + k * cost - kSecond) << "limit " << limit;
      }
   }
}

TEST(PacingCore, ExactlyOneWindowAheadStillPasses)
{
   const int32_t limit = 10;
   const uint64_t cost = NALVPaceCost(limit);

   NALVPaceResult atWindow = NALVPaceAdmit(kStart + kSecond - cost, limit, kStart);
   EXPECT_FALSE(atWindow.hold);
   EXPECT_EQ(atWindow.nextIOTime, kStart + kSecond);

   NALVPaceResult pastWindow = NALVPaceAdmit(kStart + kSecond - cost + 1, limit, kStart);
   EXPECT_TRUE(pastWindow.hold);
   EXPECT_EQ(pastWindow.wakeTime, kStart + 1);
}

TEST(PacingCore, IdleTimeLeavesNoCredit)
{
   const int32_t limit = 10;
   Burst first = ArriveTogether(0, limit, kStart, 1);
   ASSERT_EQ(first.passed, 1u);

   // A long pause, then a burst: it gets the same limit + 1 as on a fresh disk, not more.
   const uint64_t later = kStart + 100 * kSecond;
   NALVPaceResult lone = NALVPaceAdmit(first.nextIOTime, limit, later);
   EXPECT_FALSE(lone.hold);
   EXPECT_EQ(lone.nextIOTime, later);

   Burst after = ArriveTogether(lone.nextIOTime, limit, later, 20);
   EXPECT_EQ(after.passed, static_cast<uint64_t>(limit));  // limit + 1 counting `lone`
   ASSERT_FALSE(after.wakeTimes.empty());
   EXPECT_EQ(after.wakeTimes[0], later + kSecond / 10);
}

TEST(PacingCore, NoPacingLimitsNeverHoldAndFollowTheClock)
{
   for (int32_t limit : {0, -1, INT32_MIN, 1000000001, INT32_MAX}) {
      uint64_t next = 0;
      for (uint64_t i = 0; i < 10000; i++) {
         const uint64_t now = kStart + (i / 100) * 1000;  // bursts of 100 at the same instant
         NALVPaceResult r = NALVPaceAdmit(next, limit, now);
         ASSERT_FALSE(r.hold) << "limit " << limit << " IO " << i;
         next = r.nextIOTime;
         ASSERT_EQ(next, now) << "limit " << limit;
      }
   }
}

// Lifting the limit (to none, or above one IO per nanosecond) takes effect at once, even on a
// disk that its old limit had run far ahead of the clock.
TEST(PacingCore, LiftedLimitStopsHoldingAtOnce)
{
   for (int32_t lifted : {0, -1, 1000000001}) {
      Burst paced = ArriveTogether(0, 1, kStart, 10);  // nine seconds ahead
      ASSERT_EQ(paced.passed, 2u);
      NALVPaceResult r = NALVPaceAdmit(paced.nextIOTime, lifted, kStart + 1);
      EXPECT_FALSE(r.hold) << "limit " << lifted;
      EXPECT_EQ(r.nextIOTime, kStart + 1) << "limit " << lifted;
      // Pacing again starts from the clock, not from the old debt: one window's worth passes
      // (the free IO a nanosecond earlier counts as the first of this burst).
      Burst again = ArriveTogether(r.nextIOTime, 10, kStart + 2, 12);
      EXPECT_EQ(again.passed, 10u) << "limit " << lifted;
      ASSERT_FALSE(again.wakeTimes.empty());
      EXPECT_EQ(again.wakeTimes[0], kStart + 1 + kSecond / 10) << "limit " << lifted;
   }
}

// A steady stream at the limit, one arrival per slot, runs at exactly the limit.
TEST(PacingCore, SteadyArrivalsAtThePaceAreNeverHeld)
{
   const int32_t limit = 1000;
   const uint64_t cost = NALVPaceCost(limit);
   uint64_t next = 0;
   for (uint64_t i = 0; i < 5000; i++) {
      NALVPaceResult r = NALVPaceAdmit(next, limit, kStart + i * cost);
      ASSERT_FALSE(r.hold);
      next = r.nextIOTime;
   }
   EXPECT_LE(next, kStart + 5000 * cost);
}

// ---- A limit change on a disk with held IOs ------------------------------------------------------

// The held IOs of a disk as admission keeps them: records in arrival order, each with the next-IO
// time from just before it was paced. The worker's part is played by Release.
struct HeldLine {
   std::vector<NALVDelayedIO> records;
   size_t first = 0;  // records before it have been continued
   uint64_t nextIOTime = 0;
   uint64_t passed = 0;

   // `count` IOs arriving together at `now`.
   void
   Arrive(int32_t limit, uint64_t now, uint64_t count)
   {
      records.reserve(records.size() + count);  // keeps `next` links valid
      for (uint64_t i = 0; i < count; i++) {
         NALVPaceResult r = NALVPaceAdmit(nextIOTime, limit, now);
         if (r.hold) {
            NALVDelayedIO d = {};
            d.prevIOTime = nextIOTime;
            d.wakeTime = r.wakeTime;
            records.push_back(d);
         } else {
            passed++;
         }
         nextIOTime = r.nextIOTime;
      }
      Link();
   }
   // The worker continues every held IO whose wake time has come by `now`, in line order.
   void
   Release(uint64_t now)
   {
      while (first < records.size() && records[first].wakeTime <= now) {
         first++;
      }
   }
   void
   Readmit(int32_t limit, uint64_t now)
   {
      nextIOTime = NALVPaceReadmit(Head(), nextIOTime, limit, now);
   }
   NALVDelayedIO *
   Head()
   {
      return first < records.size() ? &records[first] : nullptr;
   }
   size_t
   Held() const
   {
      return records.size() - first;
   }
   void
   Link()
   {
      for (size_t i = 0; i < records.size(); i++) {
         records[i].next = i + 1 < records.size() ? &records[i + 1] : nullptr;
      }
   }
};

// A held IO at the new limit goes on no earlier than its new slot minus one window, and each
// wake time is one new cost after the one before it (or the clock, for those that pass at once).
void
ExpectPacedFrom(const HeldLine &line, uint64_t firstWake, uint64_t cost, const char *what)
{
   for (size_t i = line.first; i < line.records.size(); i++) {
      ASSERT_EQ(line.records[i].wakeTime, firstWake + (i - line.first) * cost)
          << what << " IO " << i;
   }
}

// A raise from 10 to 1000 with a queue depth's worth held: the held IOs go on at the new pace
// from the change on, instead of running out their old slots (11.7 s at the old limit).
TEST(PacingCore, RaiseRepacesHeldIOsAtTheNewLimit)
{
   HeldLine line;
   line.Arrive(10, kStart, 128);  // 11 pass; IO i >= 11 is held until kStart + (i - 10) * 0.1 s
   ASSERT_EQ(line.passed, 11u);
   ASSERT_EQ(line.records.back().wakeTime, kStart + 117 * (kSecond / 10));
   const uint64_t now = kStart + 2 * kSecond;
   line.Release(now);  // IOs 11 to 30
   ASSERT_EQ(line.Held(), 97u);

   line.Readmit(1000, now);

   // The disk was three seconds of old slots ahead, one window more than the clock: the burst
   // window is still used up, so the first held IO goes one new cost after now.
   ExpectPacedFrom(line, now + kSecond / 1000, kSecond / 1000, "raise");
   EXPECT_EQ(line.nextIOTime, kStart + 3 * kSecond + 97 * (kSecond / 1000));
   // New arrivals line up behind them at the new pace.
   NALVPaceResult r = NALVPaceAdmit(line.nextIOTime, 1000, now);
   ASSERT_TRUE(r.hold);
   EXPECT_EQ(r.wakeTime, now + 98 * (kSecond / 1000));
}

// A lower from 1000 to 10: the IOs held under the old limit do not slip through at the old pace.
TEST(PacingCore, LowerRepacesHeldIOsAtTheNewLimit)
{
   HeldLine line;
   line.Arrive(1000, kStart, 1100);  // 1001 pass, 99 held a millisecond apart
   ASSERT_EQ(line.passed, 1001u);
   const uint64_t now = kStart + 10 * (kSecond / 1000);
   line.Release(now);
   ASSERT_EQ(line.Held(), 89u);

   line.Readmit(10, now);

   ExpectPacedFrom(line, now + kSecond / 10, kSecond / 10, "lower");
   EXPECT_EQ(line.nextIOTime, now + kSecond + 89 * (kSecond / 10));
}

// The time the disk is ahead of the clock carries over a change: a disk 0.6 s ahead at limit 2
// has room for 0.4 s' worth (400 IOs) at the new limit, so its seven held IOs all go at once.
TEST(PacingCore, RaiseLetsHeldIOsUseTheRoomLeftInTheWindow)
{
   HeldLine line;
   line.Arrive(2, kStart, 10);  // 3 pass (up to one window ahead), 7 held from kStart + 0.5 s
   ASSERT_EQ(line.passed, 3u);
   const uint64_t now = kStart + 4 * (kSecond / 10);
   line.Release(now);
   ASSERT_EQ(line.Held(), 7u);

   line.Readmit(1000, now);

   ExpectPacedFrom(line, now, 0, "room");
   EXPECT_EQ(line.nextIOTime, kStart + kSecond + 7 * (kSecond / 1000));
   // The burst rule still binds: the window holds 400 - 7 more IOs at the new limit, no more.
   Burst after = ArriveTogether(line.nextIOTime, 1000, now, 600);
   EXPECT_EQ(after.passed, 393u);
}

TEST(PacingCore, LiftingTheLimitReleasesEveryHeldIO)
{
   for (int32_t lifted : {0, -1, 1000000001}) {
      HeldLine line;
      line.Arrive(1, kStart, 10);  // nine seconds of slots ahead
      line.Readmit(lifted, kStart + 1);
      ExpectPacedFrom(line, kStart + 1, 0, "lifted");
      EXPECT_EQ(line.nextIOTime, kStart + 1) << "limit " << lifted;
   }
}

TEST(PacingCore, ReadmitWithNothingHeldKeepsTheSchedule)
{
   EXPECT_EQ(NALVPaceReadmit(nullptr, kStart + 5, 1000, kStart), kStart + 5);
   EXPECT_EQ(NALVPaceReadmit(nullptr, kStart + 5, 0, kStart + 9), kStart + 5);
}

// Pacing again at the same limit changes nothing: re-admission is the admission they had.
TEST(PacingCore, ReadmitAtTheSameLimitKeepsEveryWakeTime)
{
   HeldLine line;
   line.Arrive(10, kStart, 40);
   const HeldLine before = line;
   line.Readmit(10, kStart + kSecond / 20);
   ASSERT_EQ(line.Held(), before.Held());
   for (size_t i = 0; i < line.records.size(); i++) {
      EXPECT_EQ(line.records[i].wakeTime, before.records[i].wakeTime) << "IO " << i;
   }
   EXPECT_EQ(line.nextIOTime, before.nextIOTime);
}

TEST(PacingCore, SleepTimeRunsDownToZero)
{
   const struct {
      uint64_t wake, now, sleep;
   } cases[] = {
       {kStart + 5, kStart, 5},
       {kStart, kStart, 0},
       {kStart, kStart + 5, 0},
       {kStart + 3 * kSecond + 7, kStart, 3 * kSecond + 7},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(NALVPaceSleepTime(c.wake, c.now), c.sleep);
   }
}

// The pacing clock is the monotonic one: a reading lies between two readings of CLOCK_MONOTONIC
// taken around it (a wall clock or a boot-time clock would not). The burst window's value is
// checked by ExactlyOneWindowAheadStillPasses through what it does, against one second.
TEST(PacingCore, ClockIsTheMonotonicClock)
{
   for (int i = 0; i < 3; i++) {
      struct timespec before = {};
      struct timespec after = {};
      clock_gettime(CLOCK_MONOTONIC, &before);
      uint64_t now = NALVNow();
      clock_gettime(CLOCK_MONOTONIC, &after);
      uint64_t low = uint64_t(before.tv_sec) * kSecond + uint64_t(before.tv_nsec);
      uint64_t high = uint64_t(after.tv_sec) * kSecond + uint64_t(after.tv_nsec);
      EXPECT_LE(low, now);
      EXPECT_LE(now, high);
   }
}

}  // namespace
