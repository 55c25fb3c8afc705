// IO admission: paces each disk's guest IO to its `limit` with a one-second burst window.
//
// IO start decides under the disk's `mutex` (a few arithmetic steps of the pacing core) and
// passes the IO on at once, or holds it: the held IO's record is taken and queued on the disk's
// one-worker work group while the mutex is held, and the worker sleeps until the IO's own wake
// time before continuing it. Wake times rise in the order IOs are held and items are queued in
// that order, so the worker continues them in slot order; and each item sleeps to its own time,
// so no held IO goes on before its slot minus one window whatever order items run in. Close
// waits for the work group, so every held IO is continued before the private data goes away.
#include "iocontrol/nalv_int.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

TARVO_Status
NALVIOStart(TARVO_DiskHandle disk, TARVO_IO *io)
{
   NALVStore *store = static_cast<NALVStore *>(TARVO_DiskFilterPrivateDataGet(disk));
   NALVDelayedIO *delayed = nullptr;
   NALVPaceResult pace = {};

   if (store == nullptr) {
      return TARVO_BAD_PARAM;
   }

   pthread_mutex_lock(&store->mutex);
   pace = NALVPaceAdmit(store->nextIOTime, store->limit, NALVNow());
   store->nextIOTime = pace.nextIOTime;
   if (!pace.hold) {
      pthread_mutex_unlock(&store->mutex);
      return TARVO_SUCCESS;
   }
   // Taken under the mutex so that a record is at hand for every IO whose slot was reserved.
   delayed = static_cast<NALVDelayedIO *>(calloc(1, sizeof(*delayed)));
   if (delayed == nullptr) {
      pthread_mutex_unlock(&store->mutex);
      return TARVO_SUCCESS;   // cannot hold it: let it go on unpaced rather than fail it
   }
   delayed->wakeTime = pace.wakeTime;
   delayed->disk = disk;
   delayed->io = io;
   // Queued before the mutex is released so that items reach the one worker in the order of
   // their wake times: queued after it, a submitter that is preempted in between puts its item
   // behind later ones, and the worker, asleep on a later wake time, lets this IO go late.
   // The worker never takes `mutex`, so queuing under it cannot deadlock.
   if (TARVO_WorkQueue(store->workGroup, NALVIOContinueWork, delayed) != TARVO_SUCCESS) {
      pthread_mutex_unlock(&store->mutex);
      free(delayed);
      return TARVO_SUCCESS;
   }
   pthread_mutex_unlock(&store->mutex);
   return TARVO_ASYNC;
}

// Runs on the disk's work group; sleeps without any lock held.
void
NALVIOContinueWork(void *arg)
{
   NALVDelayedIO *delayed = static_cast<NALVDelayedIO *>(arg);
   TARVO_DiskHandle disk = delayed->disk;
   TARVO_IO *io = delayed->io;
   uint64_t sleepNs = NALVPaceSleepTime(delayed->wakeTime, NALVNow());

   if (sleepNs > 0) {
      struct timespec request = {static_cast<time_t>(sleepNs / 1000000000ull),
                                 static_cast<long>(sleepNs % 1000000000ull)};
      struct timespec remaining = {};
      while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
         request = remaining;
      }
   }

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
{
}
