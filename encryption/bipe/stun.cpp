// Stun and unstun, and the repair of a chunk left half-written by a crash or an inconsistent halt.
//
// The framework unstuns every disk once after opening it (stunCount starts at 1). That first
// unstun finds a chunk that the open recorded as in flight (soft progress above hard progress) and
// repairs it: on a read-write open the journal's unconverted content is converted again and written
// over the chunk, then hard progress moves past it (the replay); on a read-only open nothing can be
// written, so the backup data is loaded into the replay buffer that guest reads lay over the disk.
//
// Locking: stunCount, the run state and the fence change only under `mutex`; each callback decides
// under it once and acts after giving it back. Waiting for the work group and for replaySem
// happens without it; a replay decided before its wait on replaySem checks again under `mutex`
// once it holds the semaphore. replaySem is held from the start of a replay write
// to its end, so a close waits for a replay in flight before it tears the disk down. The read-only
// replay fields are written before the fence is lifted under `mutex`, and guest IO that could reach
// the chunk is refused until then, so no IO sees a half-loaded overlay.
#include "encryption/bipe/bipe.h"

#include "encryption/mem.h"
#include "encryption/private_data.h"
#include "encryption/sidecar/sidecar.h"
#include "host/checked_mutex.h"

#include <errno.h>
#include <semaphore.h>

namespace {

// Read-only open: the chunk's unconverted content goes into the overlay; disk and sidecar stay.
void
LoadReadOnlyReplay(QuorvelPrivateData *pd) EXCLUDES(pd->mutex)
{
   TARVO_Status status = TARVO_SUCCESS;
   void *buffer = nullptr;
   uint64_t chunk = QuorvelBIPERunChunkSize(pd);
   uint64_t size = chunk;

   buffer = Quorvel_Alloc(pd, chunk);
   if (buffer == nullptr) {
      status = TARVO_NO_MEMORY;
      goto fail;
   }
   status = Quorvel_GetBackupDataFromBIPESidecar(pd->sidecarState, &buffer, &size);
   if (status != TARVO_SUCCESS) {
      goto fail;
   }
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Read-only replay buffer is loaded.\n", "QuorvelDiskUnstun");
   CheckedMutexLock(&pd->mutex);
   pd->readOnlyReplayBuffer = buffer;
   pd->readOnlyReplayLength = size;
   pd->readOnlyReplayLoaded = true;
   pd->bipeGlobalState->chunkInFlight = false;
   CheckedMutexUnlock(&pd->mutex);
   return;

fail:
   TARVO_Log(TARVO_LOG_ERROR, "%s: Read-only replay failed: %u\n", "QuorvelDiskUnstun", status);
   // The buffer held only backup data, but that is the guest's data: wipe it like the loaded one.
   Quorvel_ZeroFree(pd, buffer, chunk);
}

// Read-write open: rewrite the chunk from the journal. Called with sidecarBeingModified set by the
// caller; clears it again when nothing was submitted.
void
StartReplay(QuorvelPrivateData *pd) EXCLUDES(pd->mutex)
{
   TARVO_Status status = TARVO_SUCCESS;
   void *buffer = nullptr;
   bool stillHalfWritten = false;

   while (sem_wait(&pd->replaySem) != 0 && errno == EINTR) {
      // A signal woke the wait without taking the semaphore: going on would run beside the replay
      // in flight and post the semaphore once too often at the end.
   }
   // The unstun decided before this wait. A replay in flight meanwhile (started by an unstun
   // before a stun) may have repaired the chunk and moved the boundary past it, or a setup may
   // have taken the sidecar since: replaying then would write this chunk's backup data over the
   // next chunk. Whoever moved on owns sidecarBeingModified now, so it is left alone.
   CheckedMutexLock(&pd->mutex);
   stillHalfWritten = pd->bipeGlobalState != nullptr && pd->bipeGlobalState->chunkInFlight &&
                      pd->bipeRun.state == QuorvelBIPERunState::idle && !pd->bipeRun.startPending;
   CheckedMutexUnlock(&pd->mutex);
   if (!stillHalfWritten) {
      sem_post(&pd->replaySem);
      TARVO_Log(TARVO_LOG_VERBOSE,
                "%s: The unfinished chunk of disk %p was dealt with before this replay could "
                "start; nothing to replay.\n",
                "QuorvelDiskUnstun", (void *)pd->diskHandle);
      return;
   }
   buffer = Quorvel_Alloc(pd, QuorvelBIPERunChunkSize(pd));
   if (buffer == nullptr) {
      status = TARVO_NO_MEMORY;
      goto fail;
   }
   status = QuorvelBIPEReconciliation(pd, buffer, false, QuorvelBIPEReplayCB);
   if (status != TARVO_SUCCESS) {
      goto fail;
   }
   // replaySem stays taken until the replay ends.
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Submitted an write IO for replay of disk %p.\n",
             "QuorvelDiskUnstun", (void *)pd->diskHandle);
   return;

fail:
   TARVO_Log(TARVO_LOG_ERROR, "%s: Reconciliation failed: %u.\n", "QuorvelDiskUnstun", status);
   sem_post(&pd->replaySem);
   Quorvel_Free(pd, buffer, QuorvelBIPERunChunkSize(pd));
   CheckedMutexLock(&pd->mutex);
   pd->bipeRun.sidecarBeingModified = false;
   CheckedMutexUnlock(&pd->mutex);
}

}  // namespace

extern "C" {

TARVO_Status
QuorvelDiskStun(TARVO_DiskHandle disk)
{
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk));

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter.\n", __func__);
   if (pd == nullptr) {
      TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit.\n", __func__);
      return TARVO_SUCCESS;
   }
   CheckedMutexLock(&pd->mutex);
   pd->stunCount++;
   if (pd->bipeGlobalState != nullptr) {
      if (pd->bipeRun.state == QuorvelBIPERunState::paused) {
         pd->bipeRun.state = QuorvelBIPERunState::stunned;
      } else if (pd->bipeRun.state == QuorvelBIPERunState::running) {
         // The chain stops at its next step.
         pd->bipeRun.stunPending = true;
      }
   }
   CheckedMutexUnlock(&pd->mutex);

   // No work item of the disk is queued or running afterwards; a conversion IO may still be in
   // flight, and its completion stops the chain.
   TARVO_WorkGroupWait(pd->workGroup);
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit.\n", __func__);
   return TARVO_SUCCESS;
}

void
QuorvelDiskUnstun(TARVO_DiskHandle disk)
{
   // What this unstun does once `mutex` is given back.
   enum class After { nothing, resumed, queueFailed, damaged, readOnlyReplay, replay };
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk));
   bool converting = false;  // stunned, with a conversion record
   QuorvelBIPEEnding ending = {nullptr, nullptr, TARVO_SUCCESS};
   TARVO_Status status = TARVO_SUCCESS;
   After after = After::nothing;
   uint32_t operation = 0;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter.\n", __func__);
   if (pd == nullptr) {
      TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit.\n", __func__);
      return;
   }
   CheckedMutexLock(&pd->mutex);
   converting = pd->stunCount > 0 && pd->bipeGlobalState != nullptr;
   if (pd->stunCount > 0) {
      pd->stunCount--;
   }
   if (!converting) {
      // Not stunned, or no conversion.
   } else if (pd->bipeRun.state == QuorvelBIPERunState::stunned) {
      // Resumed on every unstun that finds the run stunned, whatever the count has reached.
      pd->bipeRun.state = QuorvelBIPERunState::running;
      status = QuorvelBIPEQueueStepLocked(pd, QuorvelBIPEPrepareWork, &ending);
      after = status == TARVO_SUCCESS ? After::resumed : After::queueFailed;
      if (after == After::resumed) {
         // Before the resumed chain can log anything of its own.
         TARVO_Log(TARVO_LOG_VERBOSE, "%s: Resuming the stunned BIPE instance for disk %p.\n",
                   __func__, (void *)pd->diskHandle);
      }
   } else if (pd->bipeGlobalState->chunkInFlight &&
              pd->bipeRun.state == QuorvelBIPERunState::idle && pd->bipeRun.startPending) {
      // A setup is about to start a run on this record, and the run rewrites the unfinished
      // chunk itself; a replay beside it would move the hard progress past what it converts.
   } else if (pd->bipeGlobalState->chunkInFlight &&
              pd->bipeRun.state == QuorvelBIPERunState::idle &&
              !QuorvelBIPEKnownOperation(pd->bipeGlobalState->operation)) {
      // Only a damaged sidecar records another operation; converting the backup data again
      // cannot be done without knowing which way, so nothing is written.
      after = After::damaged;
   } else if (pd->bipeGlobalState->chunkInFlight &&
              pd->bipeRun.state == QuorvelBIPERunState::idle) {
      if (pd->isReadOnlyOpen) {
         after = After::readOnlyReplay;
      } else {
         pd->bipeRun.sidecarBeingModified = true;
         after = After::replay;
      }
   }
   operation = converting ? pd->bipeGlobalState->operation : 0;
   CheckedMutexUnlock(&pd->mutex);

   switch (after) {
   case After::nothing:
      break;
   case After::resumed:
      break;
   case After::queueFailed:
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_WorkQueue failed with %u.\n", __func__, status);
      QuorvelBIPETellEnding(&ending);
      break;
   case After::damaged:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: The sidecar of disk %p is damaged: it records an unfinished chunk of a "
                "conversion with unknown operation %u, which cannot be repaired. Restore the "
                "sidecar from a backup.\n",
                __func__, (void *)pd->diskHandle, operation);
      break;
   case After::readOnlyReplay:
      LoadReadOnlyReplay(pd);
      break;
   case After::replay:
      StartReplay(pd);
      break;
   }
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit.\n", __func__);
}

TARVO_Status
QuorvelBIPEReplayCB(TARVO_DiskHandle disk, TARVO_IO *io, void *privateData, TARVO_Status status)
{
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(privateData);
   void *buffer = reinterpret_cast<void *>(io->elements[0].address);
   TARVO_Status queueStatus = TARVO_SUCCESS;
   bool stunned = false;

   Quorvel_Free(pd, buffer, QuorvelBIPERunChunkSize(pd));
   TARVO_DiskIOFree(disk, io);

   // On every early return the chunk stays fenced, the markers unchanged and sidecarBeingModified
   // set, so the next unstun replays again.
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: The replay IO failed: %u.\n", __func__, status);
      sem_post(&pd->replaySem);
      return TARVO_SUCCESS;
   }
   CheckedMutexLock(&pd->mutex);
   stunned = pd->stunCount >= 1;
   if (!stunned) {
      // No run to end if this fails: the chunk stays fenced for the next unstun's replay.
      queueStatus = QuorvelBIPEQueueStepLocked(pd, QuorvelBIPEReplayCBWork, nullptr);
   }
   CheckedMutexUnlock(&pd->mutex);
   if (stunned) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Could not replay as we are stunned.\n", __func__);
      sem_post(&pd->replaySem);
   } else if (queueStatus != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_WorkQueue failed with %u.\n", __func__, queueStatus);
      sem_post(&pd->replaySem);
   }
   return TARVO_SUCCESS;
}

void
QuorvelBIPEReplayCBWork(void *privateData)
{
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(privateData);
   TARVO_Status status = TARVO_SUCCESS;
   uint64_t offset = 0;

   status = QuorvelBIPEAdvanceHardProgress(pd, __func__, true, &offset);
   sem_post(&pd->replaySem);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: The data inconsistency has been %s.\n", __func__,
                "not fixed");
      return;
   }
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: The data inconsistency has been %s.\n", __func__, "fixed");
}

}  // extern "C"
