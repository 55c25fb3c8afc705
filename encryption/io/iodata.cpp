// IO data records and their dupe IOs, and the queue's entry and exit with the conversion's
// collision fence (bipe/fence.h).
//
// A record is built without the disk's `mutex` (allocation and the dupe's buffers), then queued and
// given its block selection under it. The queue is what abort and reset search and what a
// conversion run checks before it rewrites a chunk: an IO that overlaps a chunk being rewritten is
// refused with TARVO_RETRY, and an IO that overlaps a chunk the run is still waiting on joins the
// ones it waits for. The departure that brings that count to 0 restarts a paused run, or halts it
// when its next step cannot be queued; the caller that unqueued the IO then calls the run's
// completion function after unlocking.
//
// The queue is split in parts (io/queue.cpp; the lock table is in private_data.h). While the disk
// has no conversion record, queueing, the block selection (the disk key, pinned by its atomic
// count) and the release need only the part's lock. While it has one they hold `mutex` too, as the
// fence needs.
//
// Release order: the last reference unqueues the record and hands back its crypto-state
// references under the locks, then gives the references back, frees the dupe, its buffers and the
// record, and only then completes the guest IO. Nothing of the disk is touched after the
// completion, so a host that closes the disk as soon as its last guest IO completes never races
// with this release.
#include "encryption/io/io.h"

#include "encryption/bipe/fence.h"
#include "encryption/crypto/crypto.h"
#include "encryption/mem.h"
#include "encryption/private_data.h"
#include "host/checked_mutex.h"

#include <string.h>

namespace {

// The disk key as an IO queued without a conversion record reads it: under its part's lock alone,
// which the lock table allows because cryptoState changes only while a conversion record exists.
// The analysis knows the field as guarded by `mutex` only.
QuorvelCryptoState *
CryptoStateWithoutConversion(QuorvelPrivateData *pd) NO_THREAD_SAFETY_ANALYSIS
{
   return pd->cryptoState;
}

// Fixes which crypto state applies below and from the boundary for the life of the IO, and takes a
// reference on each state named. `capacity` is the disk's, read by the caller before locking (it
// is set at open and never changes while IO runs); `converting` is whether the caller saw a
// conversion record. Called right after insertion, with the record's part's lock held, and with
// `mutex` held when `converting`.
void
QuorvelIODataSelectStatesLocked(QuorvelPrivateData *pd, QuorvelIOData *id, uint64_t capacity,
                                bool converting) REQUIRES(pd->ioQueueParts[id->queuePart].mutex)
{
   QuorvelCryptParams *cp = &id->cryptParams;

   CheckedMutexAssertHeld(QuorvelIOQueuePartMutex(pd, id->queuePart));
   cp->readOnlyReplay = pd->readOnlyReplayLoaded;
   if (converting) {
      CheckedMutexAssertHeld(&pd->mutex);
      QuorvelBIPEFenceKeysLocked(pd, cp);
   } else {
      cp->lowCryptoState = CryptoStateWithoutConversion(pd);
      cp->highCryptoState = nullptr;
      cp->boundary = capacity;
      cp->noBIPE = true;
   }
   // The counts are atomic: the part's lock alone is enough to take them.
   if (cp->lowCryptoState != nullptr) {
      Quorvel_UpRefCryptoState(cp->lowCryptoState);
   }
   if (cp->highCryptoState != nullptr) {
      Quorvel_UpRefCryptoState(cp->highCryptoState);
   }
   id->holdsCryptoRefs = true;
}

}  // namespace

extern "C" {

TARVO_Status
QuorvelIODataCreate(QuorvelPrivateData *privateData, TARVO_DiskHandle diskHandle, TARVO_IO *guestIO,
                    QuorvelIOData **id)
{
   TARVO_Status status = TARVO_SUCCESS;
   QuorvelIOData *newId = nullptr;
   TARVO_IO *dupe = nullptr;
   uint64_t totalBytes = 0;
   uint64_t bytesLeft = 0;
   uint32_t dupeElemCount = 0;
   uint64_t capacity = 0;
   bool inserted = false;
   bool queued = false;  // queued without `mutex`: no conversion record existed

   newId = static_cast<QuorvelIOData *>(Quorvel_Alloc(privateData, sizeof *newId));
   if (newId == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_Alloc failed for 'id'.\n", __func__);
      return TARVO_NO_MEMORY;
   }
   memset(newId, 0, sizeof *newId);
   newId->privateData = privateData;
   newId->diskHandle = diskHandle;
   newId->origIO = guestIO;
   newId->refCount = 1;
   newId->isWrite = (guestIO->flags & TARVO_IO_WRITE) != 0;

   if (guestIO->elementCount == 0) {
      status = TARVO_BAD_PARAM;
      goto out;
   }
   if (guestIO->offset % TARVO_BLOCK_SIZE != 0) {
      status = TARVO_NOT_ALIGNED;
      goto out;
   }
   for (uint32_t i = 0; i < guestIO->elementCount; i++) {
      totalBytes += guestIO->elements[i].length;
   }
   if (totalBytes % TARVO_BLOCK_SIZE != 0) {
      status = TARVO_NOT_ALIGNED;
      goto out;
   }
   if (totalBytes > maxIOSize) {
      TARVO_Log(
          TARVO_LOG_ERROR,
          "%s: For disk handle %p. Dupe IO %p offset 0x%lx totalBytes 0x%zx. This IO is above "
          "the maximum size of 0x%x, so we will fail it with TARVO_BAD_PARAM.\n",
          __func__, static_cast<void *>(diskHandle), static_cast<void *>(guestIO), guestIO->offset,
          static_cast<size_t>(totalBytes), static_cast<unsigned>(maxIOSize));
      status = TARVO_BAD_PARAM;
      goto out;
   }
   // Read without a lock (only the choice of heap depends on it), and exactly only near the limit.
   if (privateData->localHeapBytesUsed.Exceeds(totalBytes, privateData->localHeapSoftLimit)) {
      TARVO_Log(TARVO_LOG_DEBUG,
                "%s: For disk handle %p. Dupe IO %p offset 0x%lx totalBytes 0x%zx. Duping this IO "
                "would blow the local heap soft limit, so we will fall back to using the global "
                "heap.\n",
                __func__, static_cast<void *>(diskHandle), static_cast<void *>(guestIO),
                guestIO->offset, static_cast<size_t>(totalBytes));
      newId->usesGlobalHeap = true;
   }
   newId->offset = guestIO->offset;
   newId->totalBytes = totalBytes;
   dupeElemCount = static_cast<uint32_t>((totalBytes + dupeElemMaxSize - 1) / dupeElemMaxSize);
   TARVO_Log(
       TARVO_LOG_DEBUG,
       "%s: For disk handle %p. Duping %s IO %p. IO has %u elems and offset 0x%lx with "
       "totalBytes 0x%zx, dupe IO will have %u elems of max size 0x%x each (only or last elem "
       "will be size 0x%zx).\n",
       __func__, static_cast<void *>(diskHandle), newId->isWrite ? "write" : "read",
       static_cast<void *>(guestIO), guestIO->elementCount, guestIO->offset,
       static_cast<size_t>(totalBytes), dupeElemCount, static_cast<unsigned>(dupeElemMaxSize),
       static_cast<size_t>(totalBytes - (dupeElemCount - 1) * dupeElemMaxSize));

   // The dupe record itself always comes from the local heap; only its buffers may go global.
   status = TARVO_DiskIOAlloc(diskHandle, privateData->localHeap, dupeElemCount, &dupe);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskIODup failed with %u.\n", __func__, status);
      goto out;
   }
   newId->dupeIO = dupe;
   dupe->elementCount = dupeElemCount;
   dupe->flags =
       (dupe->flags & ~0xFFu) | (guestIO->flags & 0xFFu & ~static_cast<uint32_t>(TARVO_IO_GUEST));
   dupe->offset = guestIO->offset;
   // The release frees exactly the elements that carry a buffer.
   for (uint32_t i = 0; i < dupeElemCount; i++) {
      dupe->elements[i].address = 0;
      dupe->elements[i].length = 0;
   }

   bytesLeft = totalBytes;
   for (uint32_t i = 0; i < dupeElemCount; i++) {
      uint64_t size = bytesLeft < dupeElemMaxSize ? bytesLeft : dupeElemMaxSize;
      void *buffer = QuorvelAllocInt(privateData, size, 0, newId->usesGlobalHeap);

      dupe->elements[i].address = reinterpret_cast<uint64_t>(buffer);
      if (buffer == nullptr) {
         if (newId->usesGlobalHeap) {
            TARVO_Log(TARVO_LOG_ERROR,
                      "%s: QuorvelAllocInt failed for dupe IO element buffer. We are using the "
                      "global heap, so Quorvel may be under extreme IO pressure.\n",
                      __func__);
         } else {
            TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelAllocInt failed for dupe IO element buffer.\n",
                      __func__);
         }
         status = TARVO_NO_MEMORY;
         goto out;
      }
      dupe->elements[i].length = size;
      TARVO_Log(TARVO_LOG_DEBUG, "%s: Read: Dupe elem %p, %u (of %u), elemBytes 0x%zx.\n", __func__,
                static_cast<void *>(&dupe->elements[i]), i + 1, dupeElemCount,
                static_cast<size_t>(size));
      bytesLeft -= size;
   }

   // Everything that can be read or built without a lock is ready: every IO of the disk passes
   // through this critical section and the release's, so they hold locks for the queue and the
   // selection only. Without a conversion the part's lock is enough; a conversion set up
   // meanwhile has waited for this part before looking at the queue.
   capacity = privateData->capacity;
   newId->queuePart = QuorvelIOQueueCpuPart();
   CheckedMutexLock(QuorvelIOQueuePartMutex(privateData, newId->queuePart));
   if (QuorvelIOQueueConversion(privateData) == nullptr) {
      QuorvelIOQueueAppendLocked(privateData, newId);
      QuorvelIODataSelectStatesLocked(privateData, newId, capacity, false);
      inserted = true;
      queued = true;
   }
   CheckedMutexUnlock(QuorvelIOQueuePartMutex(privateData, newId->queuePart));
   if (!queued) {
      CheckedMutexLock(&privateData->mutex);
      CheckedMutexLock(QuorvelIOQueuePartMutex(privateData, newId->queuePart));
      inserted = QuorvelIODataQInsertLocked(privateData, newId);
      if (inserted) {
         QuorvelIODataSelectStatesLocked(privateData, newId, capacity,
                                         privateData->bipeGlobalState != nullptr);
      }
      CheckedMutexUnlock(QuorvelIOQueuePartMutex(privateData, newId->queuePart));
      CheckedMutexUnlock(&privateData->mutex);
   }

   if (!inserted) {
      TARVO_Log(TARVO_LOG_DEBUG,
                "%s: Cannot issue the IO (%p) for disk %p now since it might collide with an "
                "on-going BIPE operation. Please retry.\n",
                __func__, static_cast<void *>(guestIO), static_cast<void *>(diskHandle));
      status = TARVO_RETRY;
      goto out;
   }

   *id = newId;
   newId = nullptr;
   status = TARVO_SUCCESS;
out:
   // Not queued and holding no crypto references: this gives back everything built so far, and the
   // caller completes the guest IO.
   QuorvelIODataFree(newId, false, TARVO_SUCCESS);
   return status;
}

bool
QuorvelIODataQInsertLocked(QuorvelPrivateData *privateData, QuorvelIOData *id)
{
   uint64_t waitedFor = 0;

   CheckedMutexAssertHeld(&privateData->mutex);
   switch (QuorvelBIPEFenceAdmitLocked(privateData, id, &waitedFor)) {
   case QuorvelBIPEFenceAnswer::refused:
      TARVO_Log(TARVO_LOG_VERBOSE, "%s: Not inserting %p to prevent collision.\n", __func__,
                static_cast<void *>(id));
      return false;
   case QuorvelBIPEFenceAnswer::joins:
      TARVO_Log(TARVO_LOG_VERBOSE, "%s: Updating collisionCnt from 0x%lx to 0x%lx.\n", __func__,
                waitedFor, waitedFor + 1);
      break;
   case QuorvelBIPEFenceAnswer::clear:
      break;
   }
   QuorvelIOQueueAppendLocked(privateData, id);
   return true;
}

void
QuorvelIODataQRemoveLocked(QuorvelPrivateData *privateData, QuorvelIOData *id,
                           QuorvelIOHaltedRun *halted)
{
   TARVO_Status status = TARVO_SUCCESS;

   CheckedMutexAssertHeld(&privateData->mutex);
   QuorvelIOQueueUnlinkLocked(privateData, id);
   status = QuorvelBIPEFenceLeaveLocked(privateData, id, halted);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_WorkQueue failed with %u.\n", __func__, status);
   }
}

// The analysis cannot follow a lock taken on one condition (`mutex` only when a conversion record
// exists, decided under the part's lock): its checking is off here, and the runtime assertions of
// the "...Locked" functions it calls check both locks.
void
QuorvelIODataFree(QuorvelIOData *id, bool complete, TARVO_Status status) NO_THREAD_SAFETY_ANALYSIS
{
   QuorvelPrivateData *pd = nullptr;
   TARVO_DiskHandle disk = nullptr;
   TARVO_IO *origIO = nullptr;
   TARVO_IO *dupe = nullptr;
   QuorvelIOHaltedRun halted = {nullptr, nullptr, TARVO_SUCCESS};
   QuorvelCryptoState *lowState = nullptr;
   QuorvelCryptoState *highState = nullptr;
   CheckedMutex *partMutex = nullptr;  // the record's part's lock
   bool unlockedPath = false;             // no conversion record: `mutex` is not taken
   uint32_t refCount = 0;

   if (id == nullptr) {
      return;
   }
   pd = id->privateData;

   // Without a conversion record the part's lock alone covers the count, the queue and the
   // references; with one `mutex` is taken first, as the collision bookkeeping needs. The choice is
   // made before the count changes: a record whose count reached 0 is never left in the queue
   // unlocked, where an abort could still find it.
   partMutex = QuorvelIOQueuePartMutex(pd, id->queuePart);
   if (QuorvelIOQueueConversion(pd) == nullptr) {
      CheckedMutexLock(partMutex);
      if (QuorvelIOQueueConversion(pd) == nullptr) {
         unlockedPath = true;
      } else {
         CheckedMutexUnlock(partMutex);
      }
   }
   if (!unlockedPath) {
      CheckedMutexLock(&pd->mutex);
      CheckedMutexLock(partMutex);
   }
   refCount = --id->refCount;
   if (refCount != 0) {
      // Once unlocked the record belongs to the last holder, which may free it at once.
      dupe = id->dupeIO;
      CheckedMutexUnlock(partMutex);
      if (!unlockedPath) {
         CheckedMutexUnlock(&pd->mutex);
      }
      // That holder (the IO in flight, or an abort) completes the guest IO when it lets go,
      // whatever `complete` says here.
      TARVO_Log(TARVO_LOG_DEBUG,
                "%s: id %p dupeIO %p refCount is positive (%u), so not cleaning up yet.\n\n",
                __func__, static_cast<void *>(id), static_cast<void *>(dupe), refCount);
      return;
   }
   if (id->inQueue) {
      if (unlockedPath) {
         // No conversion record: no collision bookkeeping to do.
         QuorvelIOQueueUnlinkLocked(pd, id);
      } else {
         QuorvelIODataQRemoveLocked(pd, id, &halted);
      }
      id->inQueue = false;
   }
   if (id->holdsCryptoRefs) {
      lowState = id->cryptParams.lowCryptoState;
      highState = id->cryptParams.highCryptoState;
      id->cryptParams.lowCryptoState = nullptr;
      id->cryptParams.highCryptoState = nullptr;
      id->holdsCryptoRefs = false;
   }
   CheckedMutexUnlock(partMutex);
   if (!unlockedPath) {
      CheckedMutexUnlock(&pd->mutex);
   }

   // The references are given back after unlocking: the count is atomic, and the release that
   // frees a state (the old key after a recrypt) then frees it (OpenSSL, the heap) outside the
   // lock. Before the guest IO completes, like everything of this release.
   if (lowState != nullptr) {
      Quorvel_DownRefCryptoState(lowState);
   }
   if (highState != nullptr) {
      Quorvel_DownRefCryptoState(highState);
   }

   disk = id->diskHandle;
   origIO = id->origIO;
   dupe = id->dupeIO;
   if (dupe != nullptr) {
      // Plain frees: the dupe's buffers hold guest data, never key material.
      for (uint32_t i = 0; i < dupe->elementCount; i++) {
         void *buffer = reinterpret_cast<void *>(dupe->elements[i].address);

         if (buffer != nullptr) {
            QuorvelFreeInt(pd, buffer, dupe->elements[i].length, false, id->usesGlobalHeap);
         }
      }
      TARVO_DiskIOFree(disk, dupe);
   }
   Quorvel_Free(pd, id, sizeof *id);

   // Before the guest IO: once that has completed the host may close the disk.
   QuorvelBIPETellEnding(&halted);
   if (complete) {
      TARVO_DiskIOComplete(disk, origIO, status);
   }
}

}  // extern "C"
