// The collision fence between a conversion run and guest IO, and the conversion as the guest IO
// path sees it. This is the whole of what the guest IO path (io/io.h) uses of a conversion; it
// includes nothing of the run itself.
//
// A run rewrites one chunk [offset, offset + length) of the disk at a time. Before it reads the
// chunk it raises the fence (chunkInFlight) and counts the queued guest IOs that overlap it
// (collisionCnt); while that count is above 0 the run is paused and reads nothing. From then on:
//
// | a guest IO that overlaps the fenced chunk ... | effect                                           |
// |---|---|
// | is queued while the run waits (collisionCnt > 0) | joins the IOs it waits for (collisionCnt + 1) |
// | is queued while the run rewrites (collisionCnt 0) | refused: the IO path returns TARVO_RETRY     |
// | leaves the queue                                  | collisionCnt - 1; the last one restarts a paused run |
//
// The fence is lifted when the chunk's hard progress is saved (QuorvelBIPEAdvanceHardProgress) or
// when a run halts with nothing half-written; a chunk left half-written stays fenced until a replay
// or the next run rewrites it. A skipped stretch of unused space is fenced the same way until its
// hard progress is saved. Guest IO below the chunk uses the keys of the converted side, IO from the
// chunk on those of the unconverted side (QuorvelBIPEFenceKeysLocked); an IO is never queued across
// a chunk that is being rewritten, so the choice made when it is queued holds for its whole life.
//
// A guest write queued while the run reads the next chunk ahead, overlapping that read's window,
// marks the window stale, so what was read is not journaled (bipe.h, "Reading ahead").
//
// Every function here is called with the disk's `mutex` held (the lock table is in
// private_data.h) and logs only short lines.
#pragma once

#include "encryption/private_data.h"  // complete here: the lock annotations name its `mutex`
#include "host/tarvo.h"
#include "host/thread_safety.h"

#include <stdbool.h>
#include <stdint.h>

struct QuorvelPrivateData;
struct QuorvelBIPEGlobalState;
struct QuorvelIOData;
struct QuorvelCryptParams;

// A run that a step (or an IO's departure) ended under `mutex`, whose requester is still to be
// told: the completion function may not be called under `mutex`, so the one who ended the run
// calls it once unlocked (QuorvelBIPETellEnding).
struct QuorvelBIPEEnding {
   TARVO_CompletionFn completionFn;  // the run's completion function; null: nothing to call
   TARVO_DiskHandle diskHandle;      // passed to completionFn
   TARVO_Status status;              // passed to completionFn: why the run ended
};

extern "C" {

// True when [offset, offset + bytes) shares at least one byte with the fenced chunk.
bool QuorvelBIPEFenceCollidesLocked(const QuorvelPrivateData *pd, uint64_t offset, uint64_t bytes)
    REQUIRES(pd->mutex);

// The fence's answer to a guest IO about to be queued while a conversion record exists.
enum class QuorvelBIPEFenceAnswer : uint32_t {
   clear = 0,    // it does not overlap the fenced chunk: queue it
   joins = 1,    // it overlaps a chunk the run still waits on: queue it, counted among those IOs
   refused = 2,  // it overlaps the chunk the run is rewriting: do not queue it
};

// Applies the rule above to the IO record `id` (offset and totalBytes set). With `joins`,
// *waitedFor receives the count before this IO was added to it.
QuorvelBIPEFenceAnswer QuorvelBIPEFenceAdmitLocked(QuorvelPrivateData *pd, const QuorvelIOData *id,
                                                   uint64_t *waitedFor) REQUIRES(pd->mutex);

// The fence's bookkeeping for a guest IO that leaves the queue while a conversion record exists.
// The departure that brings a paused run's count to 0 sets it running and queues its next step; if
// that cannot be queued the run halts, *ending receives its completion and the status of the failed
// queueing is returned. Otherwise TARVO_SUCCESS, and *ending is left as it is.
TARVO_Status QuorvelBIPEFenceLeaveLocked(QuorvelPrivateData *pd, const QuorvelIOData *id,
                                         QuorvelBIPEEnding *ending) REQUIRES(pd->mutex);

// The crypto states a guest IO queued now uses below and from the conversion's boundary, while the
// disk has a conversion record (pd->bipeGlobalState not null). Takes no references.
void QuorvelBIPEFenceKeysLocked(const QuorvelPrivateData *pd, QuorvelCryptParams *cp)
    REQUIRES(pd->mutex);

// Calls the completion noted in *ending, if any. Never with `mutex` held.
void QuorvelBIPETellEnding(const QuorvelBIPEEnding *ending);

}  // extern "C"
