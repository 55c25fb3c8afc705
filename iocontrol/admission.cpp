// IO admission: paces each disk's guest IO to its `limit` with a one-second burst window.
//
// IO start decides under the disk's `mutex` (a few arithmetic steps of the pacing core) and
// passes the IO on at once, or holds it: the held IO's record joins the disk's list of held IOs
// and one work item is queued for it on the disk's one-worker work group, both under the mutex
// (why: the lock table in nalv_int.h). IO start reads the clock once and admits at that time
// (NALVAdmitIO), as the pacing core is given its time, so that a decision follows from the times
// alone and can be checked at times a test sets.
// A work item continues the first held IO once that IO's wake time has come, waiting on
// `heldCond` (which releases the mutex) until then. The list is in arrival order and wake times
// rise along it, so IOs go on in slot order and none goes before its slot minus one window.
//
// A limit change (properties set, or a limit found changed at IO start) paces the held IOs again
// at the new limit and wakes the worker, which then waits for the new wake time of the first one:
// the new limit holds from the change on, instead of after the held IOs have run out their old
// slots (queue depth / old limit, many seconds at a low old limit).
//
// There is one work item per held record and each continues exactly one record, so when the work
// group has drained no IO is held. Close waits for the work group, so every held IO is continued
// before the private data goes away. The worker never holds `mutex` while it continues an IO.
#include "iocontrol/nalv_int.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

namespace {

// Called with `mutex` held.
void
HeldAppendLocked(NALVStore *store, NALVDelayedIO *delayed) REQUIRES(store->mutex)
{
   CheckedMutexAssertHeld(&store->mutex);
   delayed->next = nullptr;
   delayed->prevLink = store->heldTailLink;
   *store->heldTailLink = delayed;
   store->heldTailLink = &delayed->next;
}

// Called with `mutex` held.
void
HeldRemoveLocked(NALVStore *store, NALVDelayedIO *delayed) REQUIRES(store->mutex)
{
   CheckedMutexAssertHeld(&store->mutex);
   if (delayed->next != nullptr) {
      delayed->next->prevLink = delayed->prevLink;
   } else {
      store->heldTailLink = delayed->prevLink;
   }
   *delayed->prevLink = delayed->next;
   delayed->next = nullptr;
   delayed->prevLink = nullptr;
}

}  // namespace

// Runs before the store is published (open), so its fields are written without `mutex`, which this
// makes; the analysis cannot know that no other thread sees them yet.
bool
NALVAdmissionInit(NALVStore *store) NO_THREAD_SAFETY_ANALYSIS
{
   pthread_condattr_t attr;
   bool ok = false;

   store->heldHead = nullptr;
   store->heldTailLink = &store->heldHead;
   store->paceLimit = store->limit;
   if (CheckedMutexInit(&store->mutex) != 0) {
      return false;
   }
   if (pthread_condattr_init(&attr) == 0) {
      ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
           pthread_cond_init(&store->heldCond, &attr) == 0;
      pthread_condattr_destroy(&attr);
   }
   if (!ok) {
      pthread_mutex_destroy(&store->mutex);
   }
   return ok;
}

void
NALVAdmissionDestroy(NALVStore *store)
{
   pthread_cond_destroy(&store->heldCond);
   pthread_mutex_destroy(&store->mutex);
}

void
NALVAdmissionLimitChangedLocked(NALVStore *store, uint64_t now)
{
   CheckedMutexAssertHeld(&store->mutex);
   if (store->limit == store->paceLimit) {
      return;
   }
   store->nextIOTime = NALVPaceReadmit(store->heldHead, store->nextIOTime, store->limit, now);
   store->paceLimit = store->limit;
   if (store->heldHead != nullptr) {
      pthread_cond_broadcast(&store->heldCond);
   }
}

TARVO_Status
NALVIOStart(TARVO_DiskHandle disk, TARVO_IO *io)
{
   return NALVAdmitIO(disk, io, NALVNow());
}

TARVO_Status
NALVAdmitIO(TARVO_DiskHandle disk, TARVO_IO *io, uint64_t now)
{
   NALVStore *store = static_cast<NALVStore *>(TARVO_DiskFilterPrivateDataGet(disk));
   NALVDelayedIO *delayed = nullptr;
   NALVPaceResult pace = {};
   uint64_t prevIOTime = 0;

   if (store == nullptr) {
      return TARVO_BAD_PARAM;
   }

   CheckedMutexLock(&store->mutex);
   NALVAdmissionLimitChangedLocked(store, now);
   prevIOTime = store->nextIOTime;
   pace = NALVPaceAdmit(store->nextIOTime, store->limit, now);
   store->nextIOTime = pace.nextIOTime;
   if (!pace.hold) {
      CheckedMutexUnlock(&store->mutex);
      return TARVO_SUCCESS;
   }
   // Taken under the mutex so that a record is at hand for every IO whose slot was reserved (the
   // lock table in nalv_int.h).
   delayed = static_cast<NALVDelayedIO *>(calloc(1, sizeof(*delayed)));
   if (delayed == nullptr) {
      CheckedMutexUnlock(&store->mutex);
      return TARVO_SUCCESS;  // cannot hold it: let it go on unpaced rather than fail it
   }
   delayed->wakeTime = pace.wakeTime;
   delayed->prevIOTime = prevIOTime;
   delayed->disk = disk;
   delayed->io = io;
   HeldAppendLocked(store, delayed);
   // Queued under the mutex so that a failure can take the record back off the list before any
   // work item can continue it; why this cannot deadlock: the lock table in nalv_int.h.
   if (TARVO_WorkQueue(store->workGroup, NALVIOContinueWork, store) != TARVO_SUCCESS) {
      HeldRemoveLocked(store, delayed);
      CheckedMutexUnlock(&store->mutex);
      free(delayed);
      return TARVO_SUCCESS;
   }
   CheckedMutexUnlock(&store->mutex);
   return TARVO_ASYNC;
}

// Runs on the disk's work group: continues the first held IO when its wake time has come. Waits
// only on `heldCond`, which releases `mutex`; a limit change wakes it to wait for the new time.
void
NALVIOContinueWork(void *arg)
{
   NALVStore *store = static_cast<NALVStore *>(arg);
   NALVDelayedIO *delayed = nullptr;
   TARVO_DiskHandle disk = nullptr;
   TARVO_IO *io = nullptr;

   CheckedMutexLock(&store->mutex);
   for (;;) {
      delayed = store->heldHead;
      if (delayed == nullptr) {
         // Cannot happen: one item is queued per held record and each takes one.
         CheckedMutexUnlock(&store->mutex);
         return;
      }
      uint64_t sleepNs = NALVPaceSleepTime(delayed->wakeTime, NALVNow());
      if (sleepNs == 0) {
         break;
      }
      struct timespec until = {static_cast<time_t>(delayed->wakeTime / 1000000000ull),
                               static_cast<long>(delayed->wakeTime % 1000000000ull)};
      // Timeouts, signals and wake-ups all lead back to the check above.
      (void)pthread_cond_timedwait(&store->heldCond, &store->mutex, &until);
   }
   HeldRemoveLocked(store, delayed);
   CheckedMutexUnlock(&store->mutex);

   disk = delayed->disk;
   io = delayed->io;
   free(delayed);
   TARVO_DiskIOContinue(disk, io);
}

// A held IO stays with its work item and is continued when its time comes; nothing to abort.
TARVO_Status
NALVIOAbort(TARVO_DiskHandle, TARVO_IO *)
{
   return TARVO_NOT_FOUND;
}

void
NALVIOsReset(TARVO_DiskHandle, uint64_t)
{}
