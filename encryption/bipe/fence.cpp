// The collision fence (bipe/fence.h): the guest IO path's side (admission, departure, the keys of
// either side of the boundary) and the run's side (which stretch a turn fences, and whether it must
// wait for guest IOs first).
//
// Everything here runs with `mutex` held. The used-extent scan of a turn is read under it too, on
// purpose: a guest write that lands after the scan but before the fence is raised would otherwise
// be skipped as unused space, and stay in the wrong form behind the boundary.
#include "encryption/bipe/fence.h"

#include "encryption/bipe/bipe.h"
#include "encryption/io/queue.h"
#include "encryption/private_data.h"
#include "host/checked_mutex.h"

namespace {

// Where the next used data lies from `offset`: *position and *used as the scan reports them, with
// nothing used up to *position. Without a usable answer the chunk at `offset` is converted whole.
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

}  // namespace

extern "C" {

bool
QuorvelBIPEFenceCollidesLocked(const QuorvelPrivateData *pd, uint64_t offset, uint64_t bytes)
{
   CheckedMutexAssertHeld(&pd->mutex);
   if (pd->bipeGlobalState == nullptr || !pd->bipeGlobalState->chunkInFlight) {
      return false;
   }
   return offset < pd->bipeGlobalState->offset + pd->bipeGlobalState->length &&
          pd->bipeGlobalState->offset < offset + bytes;
}

QuorvelBIPEFenceAnswer
QuorvelBIPEFenceAdmitLocked(QuorvelPrivateData *pd, const QuorvelIOData *id, uint64_t *waitedFor)
{
   CheckedMutexAssertHeld(&pd->mutex);
   if (pd->bipeGlobalState != nullptr && id->isWrite && pd->bipeGlobalState->aheadLength != 0 &&
       id->totalBytes != 0 &&
       id->offset < pd->bipeGlobalState->aheadOffset + pd->bipeGlobalState->aheadLength &&
       pd->bipeGlobalState->aheadOffset < id->offset + id->totalBytes) {
      // It may land before or after the read-ahead read its range: what was read is not trusted.
      pd->bipeGlobalState->aheadStale = true;
   }
   if (!QuorvelBIPEFenceCollidesLocked(pd, id->offset, id->totalBytes)) {
      return QuorvelBIPEFenceAnswer::clear;
   }
   if (pd->bipeGlobalState->collisionCnt == 0) {
      // The run is rewriting that chunk now.
      return QuorvelBIPEFenceAnswer::refused;
   }
   // The run still waits for overlapping IOs to drain; this one joins them.
   *waitedFor = pd->bipeGlobalState->collisionCnt;
   pd->bipeGlobalState->collisionCnt++;
   return QuorvelBIPEFenceAnswer::joins;
}

TARVO_Status
QuorvelBIPEFenceLeaveLocked(QuorvelPrivateData *pd, const QuorvelIOData *id,
                            QuorvelBIPEEnding *ending)
{
   CheckedMutexAssertHeld(&pd->mutex);
   if (!QuorvelBIPEFenceCollidesLocked(pd, id->offset, id->totalBytes)) {
      return TARVO_SUCCESS;
   }
   if (pd->bipeGlobalState->collisionCnt > 0) {
      pd->bipeGlobalState->collisionCnt--;
   }
   if (pd->bipeGlobalState->collisionCnt != 0 || pd->bipeRun.state != QuorvelBIPERunState::paused) {
      return TARVO_SUCCESS;
   }
   // The last IO the run waited for has left: its chain goes on from a worker, which takes the
   // mutex itself. Should that fail, the run halts like any run whose step failed, keeping the
   // sidecar (sidecarBeingModified stays set) until the disk is opened again.
   pd->bipeRun.state = QuorvelBIPERunState::running;
   return QuorvelBIPEQueueStepLocked(pd, QuorvelBIPEPrepareWork, ending);
}

void
QuorvelBIPEFenceKeysLocked(const QuorvelPrivateData *pd, QuorvelCryptParams *cp)
{
   CheckedMutexAssertHeld(&pd->mutex);
   cp->noBIPE = false;
   cp->boundary = pd->bipeGlobalState->offset;
   switch (pd->bipeGlobalState->operation) {
   case QuorvelBIPEOp::encrypt:
      cp->lowCryptoState = pd->cryptoState;
      cp->highCryptoState = nullptr;
      break;
   case QuorvelBIPEOp::decrypt:
      cp->lowCryptoState = nullptr;
      cp->highCryptoState = pd->cryptoState;
      break;
   case QuorvelBIPEOp::recrypt:
      cp->lowCryptoState = pd->bipeGlobalState->newCryptoState;
      cp->highCryptoState = pd->cryptoState;
      break;
   default:
      // A conversion record always carries a known operation; should one not, keep the disk key
      // on both sides rather than ever storing a guest block in clear.
      cp->lowCryptoState = pd->cryptoState;
      cp->highCryptoState = pd->cryptoState;
      break;
   }
}

QuorvelBIPEChunkPlan
QuorvelBIPEFenceChunkLocked(QuorvelPrivateData *pd, TARVO_ScanHandle scan, bool haveScan)
{
   uint64_t position = 0;
   uint64_t used = 0;
   uint64_t oldLength = 0;

   CheckedMutexAssertHeld(&pd->mutex);
   pd->bipeGlobalState->chunkInFlight = true;
   // Recounted from the queue below. A run stunned while paused comes back here with the count of
   // its earlier pause still standing; counting the same IOs twice would leave it paused forever.
   pd->bipeGlobalState->collisionCnt = 0;

   if (haveScan) {
      FindNextUsed(pd, scan, pd->bipeGlobalState->offset, pd->bipeGlobalState->length, &position,
                   &used);
      position &= ~uint64_t(TARVO_BLOCK_SIZE - 1);
      used = (used + TARVO_BLOCK_SIZE - 1) & ~uint64_t(TARVO_BLOCK_SIZE - 1);
      if (position != pd->bipeGlobalState->offset) {
         // [offset, position) holds no data: record it as converted without any IO, unless a
         // guest IO in flight is about to put data there.
         oldLength = pd->bipeGlobalState->length;
         pd->bipeGlobalState->length = position - pd->bipeGlobalState->offset;
         if (QuorvelIODataCountOverlapsLocked(pd, pd->bipeGlobalState->offset,
                                              pd->bipeGlobalState->length) == 0) {
            return QuorvelBIPEChunkPlan::skip;
         }
         pd->bipeGlobalState->length = oldLength;
      } else if (used < pd->bipeGlobalState->length) {
         pd->bipeGlobalState->length = used;
      }
   }

   pd->bipeGlobalState->collisionCnt += QuorvelIODataCountOverlapsLocked(
       pd, pd->bipeGlobalState->offset, pd->bipeGlobalState->length);
   if (pd->bipeGlobalState->collisionCnt != 0) {
      pd->bipeRun.state = QuorvelBIPERunState::paused;
      return QuorvelBIPEChunkPlan::pause;
   }
   return QuorvelBIPEChunkPlan::read;
}

uint64_t
QuorvelBIPEAheadLength(QuorvelPrivateData *pd, uint64_t next, uint64_t chunkLength)
{
   TARVO_ScanHandle scan = nullptr;
   uint64_t position = 0;
   uint64_t used = 0;

   if (TARVO_DiskScanBegin(pd->diskHandle, pd->localHeap, &scan) != TARVO_SUCCESS) {
      // The turn converts the chunk whole without a scan; so is it read ahead.
      return chunkLength;
   }
   FindNextUsed(pd, scan, next, chunkLength, &position, &used);
   TARVO_DiskScanEnd(scan);
   position &= ~uint64_t(TARVO_BLOCK_SIZE - 1);
   used = (used + TARVO_BLOCK_SIZE - 1) & ~uint64_t(TARVO_BLOCK_SIZE - 1);
   if (position != next) {
      return 0;
   }
   return used < chunkLength ? used : chunkLength;
}

bool
QuorvelBIPEAheadOpenLocked(QuorvelPrivateData *pd, uint64_t offset, uint64_t length)
{
   CheckedMutexAssertHeld(&pd->mutex);
   pd->bipeGlobalState->aheadOffset = offset;
   pd->bipeGlobalState->aheadLength = 0;
   pd->bipeGlobalState->aheadStale = false;
   pd->bipeGlobalState->aheadPhase = QuorvelBIPEAheadPhase::none;
   // A write already queued may reach the disk after the read: not worth reading then. Every later
   // one is seen by the admission (QuorvelBIPEFenceAdmitLocked), which marks the window stale.
   if (length == 0 || QuorvelIODataCountWriteOverlapsLocked(pd, offset, length) != 0) {
      return false;
   }
   pd->bipeGlobalState->aheadLength = length;
   // The caller submits the read once unlocked, or closes the window again if it cannot.
   pd->bipeGlobalState->aheadPhase = QuorvelBIPEAheadPhase::reading;
   return true;
}

bool
QuorvelBIPEAheadCloseLocked(QuorvelPrivateData *pd)
{
   bool intact = false;

   CheckedMutexAssertHeld(&pd->mutex);
   intact = pd->bipeGlobalState->aheadLength != 0 && !pd->bipeGlobalState->aheadStale &&
            pd->bipeGlobalState->aheadOffset == pd->bipeGlobalState->offset &&
            pd->bipeGlobalState->aheadLength == pd->bipeGlobalState->length;
   pd->bipeGlobalState->aheadLength = 0;
   pd->bipeGlobalState->aheadStale = false;
   pd->bipeGlobalState->aheadPhase = QuorvelBIPEAheadPhase::none;
   return intact;
}

}  // extern "C"
