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
// Abort leaves the record queued (its last release unqueues it); reset unqueues at once, so a second
// reset cannot find it and its effect on a waiting conversion is immediate.
#include "encryption/io/io.h"

#include "encryption/private_data.h"

#include <stddef.h>

namespace {

// The record whose `next` field is `link`.
QuorvelIOData *
QuorvelIODataOfNextLink(QuorvelIOData **link)
{
   return reinterpret_cast<QuorvelIOData *>(reinterpret_cast<char *>(link) -
                                            offsetof(QuorvelIOData, next));
}

}  // namespace

extern "C" {

TARVO_Status
QuorvelDiskIOAbort(TARVO_DiskHandle disk, TARVO_IO *guestIO)
{
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk));
   QuorvelIOData *found = nullptr;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter: For disk handle %p, io %p.\n", __func__,
             static_cast<void *>(disk), static_cast<void *>(guestIO));

   pthread_mutex_lock(&pd->mutex);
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
   pthread_mutex_unlock(&pd->mutex);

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
   // The records taken out, in queue order, linked through their own next / prevLink. Once out of
   // the queue those fields belong to this call alone.
   QuorvelIOData *listHead = nullptr;
   QuorvelIOData **listTail = &listHead;
   QuorvelIOData *id = nullptr;
   QuorvelIOData *next = nullptr;
   QuorvelIOHaltedRun halted = {nullptr, nullptr, TARVO_SUCCESS};

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter: For disk handle %p.\n", __func__,
             static_cast<void *>(disk));

   pthread_mutex_lock(&pd->mutex);
   for (uint32_t part = 0; part < quorvelIOQueueParts; part++) {
      for (id = QuorvelIOQueuePartBegin(pd, part); id != nullptr; id = next) {
         next = id->next;
         if (id->origIO->resetId != resetId) {
            continue;
         }
         id->refCount++;
         QuorvelIODataQRemoveLocked(pd, id, &halted);
         id->inQueue = false;
         // Queue order across the parts: after every record queued before it. Each part is in
         // order already, so the place is found from the tail.
         QuorvelIOData **link = listTail;
         while (link != &listHead) {
            QuorvelIOData *before = QuorvelIODataOfNextLink(link);
            if (before->queueStamp <= id->queueStamp) {
               break;
            }
            link = before->prevLink;
         }
         id->next = *link;
         id->prevLink = link;
         if (*link != nullptr) {
            (*link)->prevLink = &id->next;
         } else {
            listTail = &id->next;
         }
         *link = id;
      }
      QuorvelIOQueuePartEnd(pd, part);
   }
   pthread_mutex_unlock(&pd->mutex);

   // A halt comes from one departure at most: the halted run waits for no IO any more. Its
   // requester hears of it before any of these guest IOs completes.
   if (halted.completionFn != nullptr) {
      halted.completionFn(halted.diskHandle, halted.status);
   }

   for (id = listHead; id != nullptr; id = next) {
      next = id->next;
      id->next = nullptr;
      id->prevLink = nullptr;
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
