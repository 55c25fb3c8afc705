// Abort of one guest IO and reset of all guest IOs with a given reset identifier.
//
// Both find records in the disk's IO queue under `mutex`, walking its parts each under its own lock,
// and take a reference of their own there, which keeps the record (and its dupe) alive after
// unlocking: a queued record always has a holder, since the last release unqueues it under the
// part's lock. The dupe is then aborted and the
// reference given back with TARVO_ABORTED. Whoever gives back the last reference completes the
// guest IO: the abort when the dupe's completion came first, else the completion path with its own
// status. Either way the guest IO is completed once.
//
// Both leave the record queued until its last release unqueues it, so a conversion waiting on an
// overlapping IO goes on waiting until the IO has really left (its dupe may still land on the
// disk). A reset marks what it took, so a second reset cannot find it again.
#include "encryption/io/io.h"

#include "encryption/private_data.h"
#include "host/checked_mutex.h"

extern "C" {

TARVO_Status
QuorvelDiskIOAbort(TARVO_DiskHandle disk, TARVO_IO *guestIO)
{
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk));
   QuorvelIOData *found = nullptr;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter: For disk handle %p, io %p.\n", __func__,
             static_cast<void *>(disk), static_cast<void *>(guestIO));
   if (pd == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: No private data for disk handle %p.\n", __func__,
                static_cast<void *>(disk));
      return TARVO_BAD_PARAM;
   }

   CheckedMutexLock(&pd->mutex);
   for (uint32_t part = 0; part < quorvelIOQueueParts && found == nullptr; part++) {
      for (QuorvelIOData *id = QuorvelIOQueuePartBegin(pd, part); id != nullptr; id = id->next) {
         if (id->origIO == guestIO) {
            found = id;
            found->refCount++;
            break;
         }
      }
      QuorvelIOQueuePartEnd(pd, part);
   }
   CheckedMutexUnlock(&pd->mutex);

   if (found != nullptr) {
      TARVO_Log(TARVO_LOG_VERBOSE, "%s: Found match for io %p. Aborting id %p dupe IO %p.\n",
                __func__, static_cast<void *>(guestIO), static_cast<void *>(found),
                static_cast<void *>(found->dupeIO));
      (void)TARVO_DiskIOAbort(disk, found->dupeIO);
      QuorvelIODataFree(found, true, TARVO_ABORTED);
   } else {
      TARVO_Log(TARVO_LOG_VERBOSE, "%s: No matching id found for io %p.\n", __func__,
                static_cast<void *>(guestIO));
   }

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit: For disk handle %p.\n", __func__,
             static_cast<void *>(disk));
   return TARVO_NOT_FOUND;
}

void
QuorvelDiskIOsReset(TARVO_DiskHandle disk, uint64_t resetId)
{
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk));
   // The records taken, in queue order, linked through their resetNext. They stay queued.
   QuorvelIOData *listHead = nullptr;
   QuorvelIOData *id = nullptr;
   QuorvelIOData *next = nullptr;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter: For disk handle %p.\n", __func__,
             static_cast<void *>(disk));
   if (pd == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: No private data for disk handle %p.\n", __func__,
                static_cast<void *>(disk));
      return;
   }

   // A reset record stays in the queue, and so in a conversion's collision count, until its last
   // release: the lower layer may not be able to cancel its dupe, and a write that lands after the
   // run converted the range would leave cleartext (or the wrong key's blocks) behind it. The
   // resetTaken mark keeps a second reset from finding it again.
   CheckedMutexLock(&pd->mutex);
   for (uint32_t part = 0; part < quorvelIOQueueParts; part++) {
      // This part's matches, in its order; then merged into the list by the time each record
      // was queued, so the list follows the order of the whole queue across its parts.
      QuorvelIOData *partHead = nullptr;
      QuorvelIOData **partTail = &partHead;
      for (id = QuorvelIOQueuePartBegin(pd, part); id != nullptr; id = id->next) {
         if (id->resetTaken || id->origIO->resetId != resetId) {
            continue;
         }
         id->refCount++;
         id->resetTaken = true;
         id->resetNext = nullptr;
         *partTail = id;
         partTail = &id->resetNext;
      }
      QuorvelIOQueuePartEnd(pd, part);
      QuorvelIOData **link = &listHead;
      while (partHead != nullptr) {
         if (*link == nullptr || partHead->queueStamp < (*link)->queueStamp) {
            id = partHead;
            partHead = partHead->resetNext;
            id->resetNext = *link;
            *link = id;
         }
         link = &(*link)->resetNext;
      }
   }
   CheckedMutexUnlock(&pd->mutex);

   for (id = listHead; id != nullptr; id = next) {
      // resetNext belongs to this call alone; the release below may free the record.
      next = id->resetNext;
      id->resetNext = nullptr;
      TARVO_Log(TARVO_LOG_VERBOSE,
                "%s: Found match for reset ID %lu. Aborting io %p id %p dupe IO %p.\n", __func__,
                resetId, static_cast<void *>(id->origIO), static_cast<void *>(id),
                static_cast<void *>(id->dupeIO));
      (void)TARVO_DiskIOAbort(disk, id->dupeIO);
      QuorvelIODataFree(id, true, TARVO_ABORTED);
   }

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit: For disk handle %p.\n", __func__,
             static_cast<void *>(disk));
}

}  // extern "C"
