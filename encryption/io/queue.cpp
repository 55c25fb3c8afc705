// The disk's IO queue: its parts, their walk, and the switch between queueing with and without a
// conversion record.
//
// The queue is split in parts, one per creating CPU (modulo their number), each with its own lock
// (the lock table is in private_data.h). While the disk has no
// conversion record an IO is queued and unqueued under its part's lock alone; while it has one
// `mutex` is held as well, for the fence (bipe/fence.h). QuorvelIODataSetConversionLocked, which
// sets the record, waits for every IO queued the other way to leave its part.
#include "encryption/io/queue.h"

#include "encryption/private_data.h"
#include "host/checked_mutex.h"

#include <time.h>

#include <atomic>

extern "C" {

// An atomic load without `mutex`, by design (the lock table): the analysis knows the field as
// guarded by `mutex` and cannot see that its stores are atomic.
QuorvelBIPEGlobalState *
QuorvelIOQueueConversion(QuorvelPrivateData *pd) NO_THREAD_SAFETY_ANALYSIS
{
   return std::atomic_ref<QuorvelBIPEGlobalState *>(pd->bipeGlobalState)
       .load(std::memory_order_acquire);
}

CheckedMutex *
QuorvelIOQueuePartMutex(QuorvelPrivateData *pd, uint32_t part)
{
   return &pd->ioQueueParts[part].mutex;
}

uint32_t
QuorvelIOQueueCpuPart(void)
{
   return TarvoCpuPart(quorvelIOQueueParts);
}

void
QuorvelIOQueueAppendLocked(QuorvelPrivateData *pd, QuorvelIOData *id)
{
   QuorvelIOData **tail = nullptr;
   struct timespec now = {0, 0};

   QuorvelIOQueuePart *part = &pd->ioQueueParts[id->queuePart];

   CheckedMutexAssertHeld(&part->mutex);
   tail = part->tailLink != nullptr ? part->tailLink : &part->head;
   part->tailLink = &id->next;
   clock_gettime(CLOCK_MONOTONIC, &now);
   id->queueStamp = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
   id->next = nullptr;
   id->prevLink = tail;
   *tail = id;
   id->inQueue = true;
}

void
QuorvelIOQueueUnlinkLocked(QuorvelPrivateData *pd, QuorvelIOData *id)
{
   QuorvelIOQueuePart *part = &pd->ioQueueParts[id->queuePart];

   CheckedMutexAssertHeld(&part->mutex);
   if (id->next != nullptr) {
      id->next->prevLink = id->prevLink;
   } else {
      // Back at the head: the part is empty again.
      part->tailLink = id->prevLink == &part->head ? nullptr : id->prevLink;
   }
   *id->prevLink = id->next;
}

QuorvelIOData *
QuorvelIOQueuePartBegin(QuorvelPrivateData *privateData, uint32_t part)
{
   CheckedMutexAssertHeld(&privateData->mutex);
   CheckedMutexLock(&privateData->ioQueueParts[part].mutex);
   return privateData->ioQueueParts[part].head;
}

void
QuorvelIOQueuePartEnd(QuorvelPrivateData *privateData, uint32_t part)
{
   CheckedMutexUnlock(&privateData->ioQueueParts[part].mutex);
}

namespace {

uint64_t
CountOverlaps(QuorvelPrivateData *privateData, uint64_t start, uint64_t length, bool writesOnly)
   REQUIRES(privateData->mutex)
{
   uint64_t count = 0;

   // The callers assert that `mutex` is held.
   for (uint32_t part = 0; part < quorvelIOQueueParts; part++) {
      for (const QuorvelIOData *id = QuorvelIOQueuePartBegin(privateData, part); id != nullptr;
           id = id->next) {
         if (length != 0 && id->totalBytes != 0 && id->offset < start + length &&
             start < id->offset + id->totalBytes && (!writesOnly || id->isWrite)) {
            count++;
         }
      }
      QuorvelIOQueuePartEnd(privateData, part);
   }
   return count;
}

}  // namespace

uint64_t
QuorvelIODataCountOverlapsLocked(QuorvelPrivateData *privateData, uint64_t start, uint64_t length)
{
   CheckedMutexAssertHeld(&privateData->mutex);
   return CountOverlaps(privateData, start, length, false);
}

uint64_t
QuorvelIODataCountWriteOverlapsLocked(QuorvelPrivateData *privateData, uint64_t start,
                                      uint64_t length)
{
   CheckedMutexAssertHeld(&privateData->mutex);
   return CountOverlaps(privateData, start, length, true);
}

void
QuorvelIODataSetConversionLocked(QuorvelPrivateData *privateData,
                                 QuorvelBIPEGlobalState *globalState)
{
   CheckedMutexAssertHeld(&privateData->mutex);
   std::atomic_ref<QuorvelBIPEGlobalState *>(privateData->bipeGlobalState)
       .store(globalState, std::memory_order_release);
   if (globalState == nullptr) {
      return;
   }
   // An IO that found no conversion record under its part's lock is queued by the time that
   // lock is free again; every later one sees the record and takes `mutex`.
   for (uint32_t part = 0; part < quorvelIOQueueParts; part++) {
      CheckedMutexLock(&privateData->ioQueueParts[part].mutex);
      CheckedMutexUnlock(&privateData->ioQueueParts[part].mutex);
   }
}

}  // extern "C"
