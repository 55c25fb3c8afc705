// The pacing arithmetic of IO admission, apart from locks, clocks and workers so that it can be
// driven by advancing a number.
//
// Each IO costs 1e9 / limit ns and pushes the disk's next-IO time on by that much. An IO passes
// while the next-IO time is at most one burst window ahead of now; otherwise it is held until
// the next-IO time minus one window. An IO on an idle disk (now past the next-IO time) resets
// the next-IO time to now, so idle time is never saved up as credit.
//
// A limit change re-admits the IOs held at that moment: each is paced again at the new limit,
// in the order it arrived, from the schedule as it stood before the first of them. The rate and
// burst rules then hold for them at the new limit exactly as for IOs arriving afresh (none goes
// before its new slot minus one window), and the time the disk is ahead of the clock carries
// over unchanged; what no longer holds them is the old limit's slots, which at a raise would keep
// the disk at the old rate for as long as the held IOs took at that rate (queue depth / old limit).
#include "iocontrol/nalv_int.h"

#include <time.h>

extern "C" NALV_EXPORT const int32_t BURST_WINDOW = 1000000000;

uint64_t
NALVPaceCost(int32_t limit)
{
   return limit > 0 ? 1000000000ull / static_cast<uint64_t>(limit) : 0;
}

NALVPaceResult
NALVPaceAdmit(uint64_t nextIOTime, int32_t limit, uint64_t now)
{
   const uint64_t cost = NALVPaceCost(limit);
   NALVPaceResult result = {false, nextIOTime + cost, 0};
   const uint64_t window = static_cast<uint64_t>(BURST_WINDOW);

   // A free IO (no pacing, or a limit above one IO per nanosecond) always passes and the
   // next-IO time follows the clock. Without this, a disk whose limit was just lifted would go
   // on holding IOs until the clock caught up with the debt of its old limit.
   if (cost == 0) {
      result.nextIOTime = now;
      return result;
   }
   if (now > result.nextIOTime) {
      result.nextIOTime = now;
      return result;
   }
   if (result.nextIOTime - now <= window) {
      return result;
   }
   result.hold = true;
   result.wakeTime = result.nextIOTime - window;
   return result;
}

uint64_t
NALVPaceSleepTime(uint64_t wakeTime, uint64_t now)
{
   return now < wakeTime ? wakeTime - now : 0;
}

uint64_t
NALVPaceReadmit(NALVDelayedIO *head, uint64_t nextIOTime, int32_t limit, uint64_t now)
{
   uint64_t next = head != nullptr ? head->prevIOTime : nextIOTime;

   for (NALVDelayedIO *d = head; d != nullptr; d = d->next) {
      NALVPaceResult r = NALVPaceAdmit(next, limit, now);
      d->prevIOTime = next;
      // A pass means it may go at once; the worker goes on with it when its wake time is not
      // after the clock.
      d->wakeTime = r.hold ? r.wakeTime : now;
      next = r.nextIOTime;
   }
   return next;
}

uint64_t
NALVNow()
{
   struct timespec ts = {};
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
