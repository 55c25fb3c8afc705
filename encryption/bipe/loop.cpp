// The conversion run's chain: one turn per chunk, each step a work item on the disk's work group
// or the completion of one of the run's own disk IOs, so at most one step of a run exists at a time.
//
//   PrepareWork -> chunk read -> ReadCB -> SoftUpdateCBWork -> chunk write -> WriteCB
//               -> HardUpdateCBWork -> PrepareWork (next chunk) or Complete (end of disk)
//
// Crash-safe order: the disk's data is overwritten only after the chunk's unconverted content is
// durable in the journal and the header block records soft progress past it (the soft update).
// A crash before that write leaves the disk and the markers as they were: the chunk is simply read
// again. A crash after it leaves soft progress above hard progress, and the journal then holds
// exactly the unconverted content of [hard, soft), which is converted again and written over the
// range (unstun's replay after an open, or Reconciliation within a run). Repeating that rewrite is
// harmless because it always starts from the unconverted content. The hard update makes the chunk
// final.
//
// Locking: `mutex` guards the conversion records and the IO queue. Sidecar writes, conversion and
// IO submission happen without it; the progress and completion functions are called without it.
#include "encryption/bipe/bipe.h"

#include "encryption/crypto/crypto.h"
#include "encryption/io/io.h"
#include "encryption/private_data.h"
#include "encryption/sidecar/sidecar.h"

namespace {

constexpr uint64_t kBlock = 512;

// Number of queued guest IOs overlapping [start, start + length). Called with `mutex` held.
uint64_t
CountQueuedOverlaps(const QuorvelPrivateData *pd, uint64_t start, uint64_t length)
{
   return QuorvelIODataCountOverlapsLocked(const_cast<QuorvelPrivateData *>(pd), start, length);
}

// Where the next used data lies from `offset`: *position and *used as the scan reports them, with
// nothing used up to *position. Without a usable answer the chunk at `offset` is converted whole.
// Called with `mutex` held (the scan only reads the image's allocation map).
void
FindNextUsed(QuorvelPrivateData *pd, TARVO_ScanHandle scan, uint64_t offset, uint64_t chunkLength,
             uint64_t *position, uint64_t *used)
{
   uint64_t p = offset;
   uint64_t u = 0;

   for (;;) {
      uint64_t asked = p;
      if (TARVO_DiskExtentGetUsed(scan, &p, &u) != TARVO_SUCCESS) {
         // Nothing is used from here to the end of the disk.
         p = pd->capacity;
         u = 0;
         break;
      }
      if (p < asked || (u == 0 && p == asked && p < pd->capacity)) {
         // A position that moved back, or an answer that makes no headway, cannot be trusted to
         // describe unused space: convert the chunk as if there were no scan.
         p = offset;
         u = chunkLength;
         break;
      }
      if (p >= pd->capacity) {
         p = pd->capacity;
         u = 0;
         break;
      }
      if (u != 0) {
         break;
      }
      if (p - offset > bipeMaxSkip) {
         p = offset + bipeMaxSkip;
         break;
      }
   }
   *position = p;
   *used = u;
}

void
CompletionOrNothing(TARVO_CompletionFn fn, TARVO_DiskHandle disk, TARVO_Status status)
{
   if (fn != nullptr) {
      fn(disk, status);
   }
}

// Reports progress after a finished chunk or skip; a non-zero result of the requester's progress
// function stops the run.
TARVO_Status
QuorvelBIPENotifyProgress(QuorvelPrivateData *pd, QuorvelBIPEPrivateState *ps)
{
   uint64_t offset = 0;
   uint32_t operation = 0;
   uint32_t percent = 0;

   pthread_mutex_lock(&pd->mutex);
   offset = pd->bipeGlobalState->offset;
   operation = pd->bipeGlobalState->operation;
   pthread_mutex_unlock(&pd->mutex);

   TARVO_Log(TARVO_LOG_DEBUG, "%s: BIPE %s progress for disk %p: 0x%lx/0x%lx.\n", __func__,
             QuorvelBIPEOperationText(operation), (void *)pd->diskHandle, (unsigned long)offset,
             (unsigned long)pd->capacity);
   if (pd->capacity != 0) {
      percent = static_cast<uint32_t>(offset * 100 / pd->capacity);
   }
   if (ps->progressFn != nullptr) {
      return ps->progressFn(pd->diskHandle, percent);
   }
   return TARVO_SUCCESS;
}

}  // namespace

extern "C" {

void
QuorvelBIPEPrepareWork(void *privateData)
{
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(privateData);
   QuorvelBIPEGlobalState *gs = nullptr;
   QuorvelBIPEPrivateState *ps = nullptr;
   TARVO_ScanHandle scan = nullptr;
   bool haveScan = false;
   TARVO_CompletionFn completionFn = nullptr;
   TARVO_Status status = TARVO_SUCCESS;
   uint64_t position = 0;
   uint64_t used = 0;
   uint64_t oldLength = 0;

   haveScan = TARVO_DiskScanBegin(pd->diskHandle, pd->localHeap, &scan) == TARVO_SUCCESS;

   pthread_mutex_lock(&pd->mutex);
   gs = pd->bipeGlobalState;
   ps = pd->bipePrivateState;

   if (gs->closePending) {
      gs->closePending = false;
      completionFn = ps->completionFn;
      QuorvelBIPEHaltLocked(pd);
      pthread_cond_signal(&gs->stopCond);
      pthread_mutex_unlock(&pd->mutex);
      CompletionOrNothing(completionFn, pd->diskHandle, TARVO_FAILURE);
      goto out;
   }
   if (gs->stunPending) {
      gs->state = QuorvelBIPERunState::stunned;
      gs->stunPending = false;
      pthread_mutex_unlock(&pd->mutex);
      goto out;
   }
   if (!ps->consistent) {
      // The chunk at offset is half-written: rewrite it from the journal, then go on as usual.
      pthread_mutex_unlock(&pd->mutex);
      status = QuorvelBIPEReconciliation(pd, ps->backupData, true, QuorvelBIPEWriteCB);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelBIPEReconciliation failed : %u\n", __func__,
                   status);
         QuorvelBIPEComplete(pd, status);
      }
      goto out;
   }
   if (gs->offset >= pd->capacity) {
      // Nothing left to convert (a disk of size 0, or a run resumed at its end).
      pthread_mutex_unlock(&pd->mutex);
      QuorvelBIPEComplete(pd, TARVO_SUCCESS);
      goto out;
   }

   gs->chunkInFlight = true;
   // Recounted from the queue below. A run stunned while paused comes back here with the count of
   // its earlier pause still standing; counting the same IOs twice would leave it paused forever.
   gs->collisionCnt = 0;

   if (haveScan) {
      FindNextUsed(pd, scan, gs->offset, gs->length, &position, &used);
      position &= ~(kBlock - 1);
      used = (used + kBlock - 1) & ~(kBlock - 1);
      if (position != gs->offset) {
         // [offset, position) holds no data: record it as converted without any IO, unless a
         // guest IO in flight is about to put data there.
         oldLength = gs->length;
         gs->length = position - gs->offset;
         if (CountQueuedOverlaps(pd, gs->offset, gs->length) != 0) {
            gs->length = oldLength;
         } else {
            pthread_mutex_unlock(&pd->mutex);
            status = TARVO_WorkQueue(pd->workGroup, QuorvelBIPEHardUpdateCBWork, pd);
            if (status != TARVO_SUCCESS) {
               TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_WorkQueue failed with %u.\n", __func__,
                         status);
               QuorvelBIPEComplete(pd, status);
            }
            goto out;
         }
      } else if (used < gs->length) {
         gs->length = used;
      }
   }

   gs->collisionCnt += CountQueuedOverlaps(pd, gs->offset, gs->length);
   if (gs->collisionCnt != 0) {
      TARVO_Log(TARVO_LOG_VERBOSE,
                "%s: At this moment, BIPE instance may collide with 0x%lx outstanding IOs, so "
                "pausing work. The last outstanding IO will resume the BIPE activity back.\n",
                __func__, (unsigned long)gs->collisionCnt);
      gs->state = QuorvelBIPERunState::paused;
      pthread_mutex_unlock(&pd->mutex);
      goto out;
   }
   pthread_mutex_unlock(&pd->mutex);

   // The end of the disk was dealt with before the chunk was fenced: there is a chunk to read.
   status = QuorvelBIPEDiskIOSubmit(pd, false, false, ps->backupData, QuorvelBIPEReadCB);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelBIPEDiskIOSubmit for read operation failed: %u.\n",
                __func__, status);
      QuorvelBIPEComplete(pd, status);
   }

out:
   if (haveScan) {
      TARVO_DiskScanEnd(scan);
   }
}

TARVO_Status
QuorvelBIPEDiskIOSubmit(QuorvelPrivateData *pd, bool isWrite, bool convert, void *buffer,
                        TARVO_IOCompletionFn callback)
{
   TARVO_Status status = TARVO_SUCCESS;
   TARVO_IO *io = nullptr;
   QuorvelCryptoState *diskKey = nullptr;
   QuorvelCryptoState *newKey = nullptr;
   QuorvelCryptParams params = {};
   uint64_t offset = 0;
   uint64_t length = 0;
   uint32_t operation = 0;

   status = TARVO_DiskIOAlloc(pd->diskHandle, pd->localHeap, 1, &io);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskAlloc failed %u.\n", __func__, status);
      return status;
   }

   // References keep both keys alive through the conversion even if a recrypt's end swaps them.
   pthread_mutex_lock(&pd->mutex);
   offset = pd->bipeGlobalState->offset;
   length = pd->bipeGlobalState->length;
   operation = pd->bipeGlobalState->operation;
   diskKey = pd->cryptoState;
   newKey = pd->bipeGlobalState->newCryptoState;
   Quorvel_UpRefCryptoState(diskKey);
   if (newKey != nullptr) {
      Quorvel_UpRefCryptoState(newKey);
   }
   pthread_mutex_unlock(&pd->mutex);

   io->flags = isWrite ? TARVO_IO_WRITE : TARVO_IO_READ;
   io->elementCount = 1;
   io->offset = offset;
   io->elements[0].address = reinterpret_cast<uint64_t>(buffer);
   io->elements[0].length = length;

   if (convert) {
      // The chunk starts at the boundary, so every block of it takes highCryptoState.
      params.lowCryptoState = nullptr;
      params.highCryptoState = diskKey;
      params.boundary = offset;
      params.noBIPE = false;
      params.readOnlyReplay = false;
      switch (operation) {
      case QuorvelBIPEOp::encrypt:
         status = QuorvelEncDecIO(pd, &params, io, true);
         break;
      case QuorvelBIPEOp::decrypt:
         status = QuorvelEncDecIO(pd, &params, io, false);
         break;
      case QuorvelBIPEOp::recrypt:
         status = QuorvelEncDecIO(pd, &params, io, false);
         if (status == TARVO_SUCCESS) {
            params.highCryptoState = newKey;
            status = QuorvelEncDecIO(pd, &params, io, true);
         }
         break;
      default:
         break;
      }
   }

   pthread_mutex_lock(&pd->mutex);
   Quorvel_DownRefCryptoState(diskKey);
   if (newKey != nullptr) {
      Quorvel_DownRefCryptoState(newKey);
   }
   pthread_mutex_unlock(&pd->mutex);

   if (status != TARVO_SUCCESS) {
      TARVO_DiskIOFree(pd->diskHandle, io);
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelEncDecIO failed %u.\n", __func__, status);
      return status;
   }

   TARVO_DiskIOCompletionCallbackSet(pd->diskHandle, io, callback, pd);
   // Once accepted, the outcome arrives through the callback. A refusal means the IO never went
   // anywhere and its callback will not run.
   status = TARVO_DiskIOSubmit(pd->diskHandle, io);
   if (status != TARVO_SUCCESS) {
      TARVO_DiskIOFree(pd->diskHandle, io);
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskIOSubmit failed %u.\n", __func__, status);
      return status;
   }
   return TARVO_SUCCESS;
}

TARVO_Status
QuorvelBIPEReadCB(TARVO_DiskHandle disk, TARVO_IO *io, void *privateData, TARVO_Status status)
{
   TARVO_DiskIOFree(disk, io);
   QuorvelBIPEIOCallbackInt(static_cast<QuorvelPrivateData *>(privateData), status, "read",
                            QuorvelBIPESoftUpdateCBWork);
   return TARVO_SUCCESS;
}

TARVO_Status
QuorvelBIPEWriteCB(TARVO_DiskHandle disk, TARVO_IO *io, void *privateData, TARVO_Status status)
{
   TARVO_DiskIOFree(disk, io);
   QuorvelBIPEIOCallbackInt(static_cast<QuorvelPrivateData *>(privateData), status, "write",
                            QuorvelBIPEHardUpdateCBWork);
   return TARVO_SUCCESS;
}

void
QuorvelBIPEIOCallbackInt(QuorvelPrivateData *pd, TARVO_Status status, const char *text,
                         TARVO_WorkFn next)
{
   QuorvelBIPEGlobalState *gs = nullptr;
   QuorvelBIPEPrivateState *ps = nullptr;
   TARVO_CompletionFn completionFn = nullptr;
   const char *consistency = nullptr;
   TARVO_Status queueStatus = TARVO_SUCCESS;
   // This runs on a framework thread, not a work item, so a close does not wait for it: once the
   // mutex is released after a stop the private data may be gone. Nothing of it is read after.
   TARVO_DiskHandle disk = pd->diskHandle;

   pthread_mutex_lock(&pd->mutex);
   gs = pd->bipeGlobalState;
   ps = pd->bipePrivateState;
   completionFn = ps->completionFn;
   consistency = QuorvelBIPEConsistencyText(ps->consistent);

   if (gs->closePending) {
      // The IO's own status does not matter: the close stops the run either way. The requester
      // hears of the stop before the close is let go: this callback runs on a framework thread
      // that the close's work-group wait does not cover, so a completion called after the signal
      // could reach the host after its close returned. The waiting close keeps the private data
      // alive until closePending is cleared.
      QuorvelBIPEHaltLocked(pd);
      pthread_mutex_unlock(&pd->mutex);
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: BIPE instance halted due to diskClose in %s state for disk %p.\n", __func__,
                consistency, (void *)disk);
      CompletionOrNothing(completionFn, disk, TARVO_FAILURE);
      pthread_mutex_lock(&pd->mutex);
      gs->closePending = false;
      pthread_cond_signal(&gs->stopCond);
      pthread_mutex_unlock(&pd->mutex);
      return;
   }
   if (gs->stunPending) {
      // The private state stays; unstun continues the run (a chunk whose write was in flight is
      // then rewritten from the journal).
      gs->state = QuorvelBIPERunState::stunned;
      gs->stunPending = false;
      pthread_mutex_unlock(&pd->mutex);
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: BIPE instance halted due to diskStun in %s state for disk %p.\n", __func__,
                consistency, (void *)disk);
      return;
   }
   if (status != TARVO_SUCCESS) {
      QuorvelBIPEHaltLocked(pd);
      pthread_mutex_unlock(&pd->mutex);
      TARVO_Log(TARVO_LOG_ERROR, "%s: Disk %s operation failed: %u.\n", __func__, text, status);
      CompletionOrNothing(completionFn, disk, status);
      return;
   }
   queueStatus = TARVO_WorkQueue(pd->workGroup, next, pd);
   if (queueStatus != TARVO_SUCCESS) {
      // Without the next step the run would stay running with nothing to stop it.
      QuorvelBIPEHaltLocked(pd);
   }
   pthread_mutex_unlock(&pd->mutex);
   if (queueStatus != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_WorkQueue failed with %u.\n", __func__, queueStatus);
      CompletionOrNothing(completionFn, disk, queueStatus);
   }
}

void
QuorvelBIPESoftUpdateCBWork(void *privateData)
{
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(privateData);
   QuorvelBIPEPrivateState *ps = nullptr;
   TARVO_Status status = TARVO_SUCCESS;
   uint64_t offset = 0;
   uint64_t length = 0;

   pthread_mutex_lock(&pd->mutex);
   ps = pd->bipePrivateState;
   offset = pd->bipeGlobalState->offset;
   length = pd->bipeGlobalState->length;
   pthread_mutex_unlock(&pd->mutex);

   // Journal, then soft progress: once this returns the chunk can be rebuilt from the sidecar.
   status = Quorvel_SaveSoftProgressInBIPESidecar(pd->sidecarState, ps->backupData, length,
                                                  offset + length);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_SaveSoftProgressInBIPESidecar failed %u.\n",
                __func__, status);
      QuorvelBIPEComplete(pd, status);
      return;
   }

   // Commit point for the disk: from here on the chunk may hold a mixture of old and new blocks.
   pthread_mutex_lock(&pd->mutex);
   ps->consistent = false;
   pthread_mutex_unlock(&pd->mutex);

   status = QuorvelBIPEDiskIOSubmit(pd, true, true, ps->backupData, QuorvelBIPEWriteCB);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelBIPEDiskIOSubmit failed for write operation :%u.\n",
                __func__, status);
      QuorvelBIPEComplete(pd, status);
   }
}

void
QuorvelBIPEHardUpdateCBWork(void *privateData)
{
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(privateData);
   QuorvelBIPEGlobalState *gs = nullptr;
   QuorvelBIPEPrivateState *ps = nullptr;
   TARVO_Status status = TARVO_SUCCESS;
   uint64_t offset = 0;
   uint64_t length = 0;

   pthread_mutex_lock(&pd->mutex);
   gs = pd->bipeGlobalState;
   ps = pd->bipePrivateState;
   offset = gs->offset;
   length = gs->length;
   pthread_mutex_unlock(&pd->mutex);

   // The chunk (or the skipped stretch) becomes final with this header write.
   status = Quorvel_SaveHardProgressInBIPESidecar(pd->sidecarState, offset + length);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_SaveHardProgressInBIPESidecar failed %u.\n",
                __func__, status);
      QuorvelBIPEComplete(pd, status);
      return;
   }

   pthread_mutex_lock(&pd->mutex);
   ps->consistent = true;
   gs->offset = offset + length;
   gs->chunkInFlight = false;
   gs->length = QuorvelBIPEChunkLengthAt(pd, gs->offset);
   pthread_mutex_unlock(&pd->mutex);

   status = QuorvelBIPENotifyProgress(pd, ps);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Failure while notifying the progress %u\n", __func__,
                status);
      QuorvelBIPEComplete(pd, status);
      return;
   }

   pthread_mutex_lock(&pd->mutex);
   offset = gs->offset;
   pthread_mutex_unlock(&pd->mutex);
   if (offset < pd->capacity) {
      status = TARVO_WorkQueue(pd->workGroup, QuorvelBIPEPrepareWork, pd);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_WorkQueue failed with %u.\n", __func__, status);
         QuorvelBIPEComplete(pd, status);
      }
   } else {
      QuorvelBIPEComplete(pd, TARVO_SUCCESS);
   }
}

uint64_t
QuorvelBIPEChunkLengthAt(const QuorvelPrivateData *pd, uint64_t offset)
{
   uint64_t rest = offset < pd->capacity ? pd->capacity - offset : 0;
   return rest < bipeChunkSize ? rest : bipeChunkSize;
}

TARVO_Status
QuorvelBIPEReconciliation(QuorvelPrivateData *pd, void *buffer, bool fromJournal,
                          TARVO_IOCompletionFn callback)
{
   TARVO_Status status = TARVO_SUCCESS;
   void *data = fromJournal ? nullptr : buffer;
   uint64_t size = fromJournal ? 0 : bipeChunkSize;
   uint64_t length = 0;

   status = Quorvel_GetBackupDataFromBIPESidecar(pd->sidecarState, &data, &size);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_GetBackupDataFromBIPESidecar failed %u.\n", __func__,
                status);
      return status;
   }

   // The range rewritten is [hard, soft); the journal must hold all of it, and the write must not
   // run past the buffer. Markers that disagree with the journal come only from a damaged sidecar.
   pthread_mutex_lock(&pd->mutex);
   length = pd->bipeGlobalState->length;
   pthread_mutex_unlock(&pd->mutex);
   if (length > size || length > bipeChunkSize) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: The journal holds 0x%lx bytes of backup data but the chunk to rewrite is "
                "0x%lx bytes.\n",
                __func__, (unsigned long)size, (unsigned long)length);
      return TARVO_FAILURE;
   }

   status = QuorvelBIPEDiskIOSubmit(pd, true, true, data, callback);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelBIPEDiskIOSubmit failed during reconciliation: %u.\n",
                __func__, status);
   }
   return status;
}

}  // extern "C"
