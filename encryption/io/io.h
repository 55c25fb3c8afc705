// The encryption filter's guest IO path.
//
// Every guest IO is taken asynchronously and travels as a QuorvelIOData record that owns a dupe IO:
// a filter-owned IO record for the same disk range whose element buffers (at most 0x10000 bytes
// each) belong to the filter. Writes are copied into the dupe and encrypted there; reads land in the
// dupe and are decrypted there before being copied back. The guest's own buffers are never
// transformed in place.
//
// Completion rule: a record is reference counted (1 at creation for the IO in flight, plus one
// temporary reference per abort or reset working on it). Whoever gives back the last reference
// completes the guest IO, with the status of its own release. That is what lets abort and reset
// race freely with the dupe's completion: the guest IO is completed exactly once either way.
//
// Locking: the disk's IO queue is split in parts (the lock table in private_data.h). A record's
// refCount / inQueue / holdsCryptoRefs are guarded by its part's lock (`mutex` for part 0). While
// no conversion record exists an IO is queued, pinned to the disk key and unqueued under its
// part's lock alone; while one exists `mutex` is held as well, for the conversion's collision
// fence (bipe/fence.h, the only part of the conversion this path uses). Crypto-state reference
// counts are atomic. Nothing is allocated, freed, encrypted or submitted under these locks, so the
// global heap's lock is never taken inside them; only short lines are logged there.
//
// Layers: this file is the upper half of the path, above the conversion (it calls the fence); the
// records, the queue and the block transform are the lower half (io/queue.h), which the
// conversion uses.
#pragma once

#include "encryption/bipe/fence.h"
#include "encryption/io/queue.h"
#include "host/tarvo.h"

#include <stdbool.h>
#include <stdint.h>

struct QuorvelPrivateData;

// A conversion run halted by a departure from the IO queue, whose requester is still to be told
// (bipe/fence.h): the remover hands it back to its caller, which tells the requester once unlocked.
using QuorvelIOHaltedRun = QuorvelBIPEEnding;

extern "C" {

// ---- Records and the queue's entry and exit (iodata.cpp) ----------------------------------------

// Builds the record and the dupe IO, queues the record and selects the crypto states. On failure
// everything built is released without completing the guest IO (the caller completes it) and *id
// is untouched. TARVO_SUCCESS, TARVO_NO_MEMORY, TARVO_BAD_PARAM, TARVO_NOT_ALIGNED, TARVO_RETRY
// (overlaps the chunk a conversion is rewriting) or the status of a failed TARVO_DiskIOAlloc.
TARVO_Status QuorvelIODataCreate(QuorvelPrivateData *privateData, TARVO_DiskHandle diskHandle,
                                 TARVO_IO *guestIO, QuorvelIOData **id);

// Applies the conversion collision rule and, if it allows, appends the record to its part of the
// queue. True when inserted. Called with `mutex` and the record's part's lock held.
bool QuorvelIODataQInsertLocked(QuorvelPrivateData *privateData, QuorvelIOData *id)
    REQUIRES(privateData->mutex, privateData->ioQueueParts[id->queuePart].mutex);

// Unlinks the record and does the fence's bookkeeping; the departure that brings a paused run's
// count to 0 sets it running and queues its next step. If that step cannot be queued the run
// halts and *halted receives its completion; otherwise *halted is left as it is (the caller
// starts it with a null completionFn). Does not touch `inQueue`. Called with `mutex` and the
// record's part's lock held.
void QuorvelIODataQRemoveLocked(QuorvelPrivateData *privateData, QuorvelIOData *id,
                                QuorvelIOHaltedRun *halted)
    REQUIRES(privateData->mutex, privateData->ioQueueParts[id->queuePart].mutex);

// Gives back one reference. The last one unqueues the record, drops its crypto-state references,
// completes the guest IO with `status` when `complete` is set, and frees the dupe, its buffers and
// the record; a conversion run that the unqueueing halted gets its completion first. A null id
// does nothing. Never called with `mutex` or a part's lock held.
void QuorvelIODataFree(QuorvelIOData *id, bool complete, TARVO_Status status);

// ---- Start, completion and workers (start.cpp) --------------------------------------------------

// Callback slot 16. Always TARVO_ASYNC; the guest IO is completed later (or before returning when
// it is refused).
TARVO_Status QuorvelDiskIOStart(TARVO_DiskHandle disk, TARVO_IO *guestIO);

// Completion function of every dupe IO; `id` is the record. Returns 0.
TARVO_Status QuorvelIOCB(TARVO_DiskHandle disk, TARVO_IO *dupeIO, void *id, TARVO_Status status);

// Work items on the disk's work group; the argument is the record.
void QuorvelIOWriteWork(void *id);
void QuorvelIOReadCBWork(void *id);

// ---- Abort and reset (abort.cpp) ----------------------------------------------------------------

// Callback slot 17. Always TARVO_NOT_FOUND, found or not.
TARVO_Status QuorvelDiskIOAbort(TARVO_DiskHandle disk, TARVO_IO *guestIO);

// Callback slot 18: aborts every held IO whose reset identifier is `resetId`.
void QuorvelDiskIOsReset(TARVO_DiskHandle disk, uint64_t resetId);

}  // extern "C"
