// Internals of libtarvo-disk-nalv: the per-disk record, the callbacks the descriptor hands out,
// the pure pacing core and the properties text helpers. Nothing here is exported from the plug-in.
//
// Locking (the plug-in's lock table; every other lock comment of the filter points here):
//
// | Lock | Guards |
// |---|---|
// | `mutex` | limit, reservation, shares, nextIOTime, paceLimit, the held-IO list (heldHead, |
// |         | heldTailLink) and every field of a held record but `disk` and `io` |
// | `heldCond` (with `mutex`) | the worker's wait for the wake time of the first held IO; |
// |                           | broadcast when a limit change paces the held IOs again |
// | none: the framework | props and counter: the property callbacks and close never run |
// |                     | concurrently for one disk, so they change them without a lock |
// | System V semaphore 0 | the shared memory segment, between the processes that share it; |
// |                      | the filter's own callbacks never take it (shm.cpp) |
//
// `mutex` is the filter's only lock, so there is no lock order. The controls are written only
// with `mutex` held, except in open before the store is published; the property callbacks, the
// only writers after open, may read them without it. heap and workGroup are set at open and read
// without a lock afterwards (close clears workGroup once the group has drained).
//
// Held: the pacing arithmetic, and on purpose two calls IO start makes when it holds an IO. It
// takes the held record from the process allocator (not the framework heap) so that a record is
// at hand for every IO whose slot was reserved, and it queues the record's work item so that a
// queuing failure can take the record back off the list before any work item can continue it:
// after an unlock, an item queued for an earlier IO could already have taken the record as the
// first held one and continued it, and the IO would then go on twice. Queuing cannot deadlock:
// it takes only the work group's own lock, never waits for a worker, and a worker takes `mutex`
// only inside its item, outside the group's lock.
//
// Never held: across a sleep or wait (the worker waits only on `heldCond`, which releases it),
// across continuing an IO, across a framework heap call or a log line of the filter's own (only a
// failing queue call logs under it, inside the framework).
//
// In debug and sanitizer builds `mutex` is error-checking and every function named "...Locked"
// starts by asserting that its caller holds it (host/checked_mutex.h). The clang-tsa build checks the
// table at compile time: the fields are GUARDED_BY `mutex`, the "...Locked" functions REQUIRES it.
// A held record's fields are guarded by the store's lock, which the record does not name, so the
// analysis cannot check them; the runtime assertions do.
#pragma once

#include "host/checked_mutex.h"
#include "host/tarvo.h"
#include "iocontrol/nalv.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

// Marks the few definitions the version script exports; everything else stays hidden.
#define NALV_EXPORT __attribute__((visibility("default")))

// Sidecar key of the properties sidecar and the size of its one block.
constexpr uint32_t kNALVPropsSidecarKey = 2;
constexpr uint32_t kNALVPropsBlockSize = 4096;

// The disk's private data, from open to close. Allocated from its own heap.
struct NALVStore {
   TARVO_HeapHandle heap;            // the disk's heap: this record and the loaded property list
   // IOs per second, 0 or less: no pacing. Guarded by `mutex`
   int32_t limit GUARDED_BY(mutex);
   int32_t reservation GUARDED_BY(mutex);  // loaded and logged only. Guarded by `mutex`
   int32_t shares GUARDED_BY(mutex);       // loaded and logged only. Guarded by `mutex`
   // Monotonic ns reserved for the latest IO. Guarded by `mutex`
   uint64_t nextIOTime GUARDED_BY(mutex);
   CheckedMutex mutex;  // see the lock table above
   TARVO_PropertyList props;         // loaded from the sidecar, null when none; owned, on `heap`.
                                     // No lock (the lock table above)
   int32_t counter;                  // lists handed out by get and not yet given back by free. No
                                     // lock (the lock table above)
   TARVO_WorkGroupHandle workGroup;  // one worker: continues the held IOs
   // The IOs held now, in the order they were held; one work item is queued per record. A limit
   // change re-admits them at the new limit (admission.cpp), so they do not keep the old
   // limit's schedule. Guarded by `mutex`.
   struct NALVDelayedIO *heldHead GUARDED_BY(mutex);
   // `next` of the last held record, or &heldHead
   struct NALVDelayedIO **heldTailLink GUARDED_BY(mutex);
   pthread_cond_t heldCond;              // CLOCK_MONOTONIC; waited on with `mutex` (the lock table)
   int32_t paceLimit GUARDED_BY(mutex);  // the limit the held IOs and nextIOTime were paced at
};

// One IO held at IO start; from the process allocator, freed by the worker that continues it.
// Every field but `disk` and `io` is guarded by the store's `mutex` while the record is held.
struct NALVDelayedIO {
   TARVO_DiskHandle disk;
   TARVO_IO *io;
   uint64_t wakeTime;                // monotonic ns: the IO's slot minus one burst window
   uint64_t prevIOTime;              // the disk's next-IO time just before this IO was paced
   struct NALVDelayedIO *next;       // next held IO, later in arrival order; null for the last
   struct NALVDelayedIO **prevLink;  // the link that points to this record
};

// ---- Callbacks (frame.cpp, admission.cpp) --------------------------------------------------------

TARVO_Status NALVAttach(TARVO_DiskHandle disk, const TARVO_DiskInfo *info,
                        TARVO_PropertyList props);
TARVO_Status NALVDetach(TARVO_DiskHandle disk, const TARVO_DetachInfo *detach);
TARVO_Status NALVOpen(TARVO_DiskHandle disk, const TARVO_DiskInfo *info);
TARVO_Status NALVClose(TARVO_DiskHandle disk);
TARVO_Status NALVSetProperties(TARVO_DiskHandle disk, TARVO_PropertyList props);
void NALVGetProperties(TARVO_DiskHandle disk, TARVO_PropertyList *out);
void NALVFreeProperties(TARVO_DiskHandle disk, TARVO_PropertyList props);
TARVO_Status NALVValidProperties(TARVO_DiskHandle disk, TARVO_PropertyList props);
void NALVRequirements(TARVO_Requirements *req);
// IO start: NALVAdmitIO at the clock's time.
TARVO_Status NALVIOStart(TARVO_DiskHandle disk, TARVO_IO *io);
TARVO_Status NALVIOAbort(TARVO_DiskHandle disk, TARVO_IO *io);
void NALVIOsReset(TARVO_DiskHandle disk, uint64_t resetId);
void NALVIOContinueWork(void *arg);

extern const TARVO_DiskFilterDescriptor kNALVDescriptor;

// ---- Pacing core (pacing.cpp): pure functions of the state and the time ----------------------

// What admission decided for one IO.
struct NALVPaceResult {
   bool hold;            // the IO must wait until wakeTime
   uint64_t nextIOTime;  // the disk's new next-IO time
   uint64_t wakeTime;    // when held: the earliest time it may go on; 0 otherwise
};

// Nanoseconds one IO costs at `limit` IOs per second; 0 (free) when the limit is 0 or less.
uint64_t NALVPaceCost(int32_t limit);
// Admits one IO arriving at `now` on a disk whose next-IO time is `nextIOTime`.
NALVPaceResult NALVPaceAdmit(uint64_t nextIOTime, int32_t limit, uint64_t now);
// How long a held IO still has to sleep at `now`; 0 once its wake time has come.
uint64_t NALVPaceSleepTime(uint64_t wakeTime, uint64_t now);
// Paces again, at `limit` and at `now`, every held IO of the list from `head` on, in arrival
// order, as if each were arriving now at the same place in line: the first one after the schedule
// as it stood before it (its `prevIOTime`). Rewrites each record's `prevIOTime` and `wakeTime`
// (a wake time not after `now` means it may go at once) and returns the disk's new next-IO time,
// which is `nextIOTime` when the list is empty.
uint64_t NALVPaceReadmit(NALVDelayedIO *head, uint64_t nextIOTime, int32_t limit, uint64_t now);
// CLOCK_MONOTONIC as seconds * 1e9 + nanoseconds.
uint64_t NALVNow();

// ---- Held IOs (admission.cpp) -----------------------------------------------------------------

// Prepares `mutex`, `heldCond` and the held-IO list of a new store whose controls are loaded;
// false if it cannot, with nothing left to release.
bool NALVAdmissionInit(NALVStore *store);
// Releases what NALVAdmissionInit made; the work group has drained (no IO is held).
void NALVAdmissionDestroy(NALVStore *store);
// Called with `mutex` held after the controls may have changed: when the limit is not the one the
// held IOs were paced at, paces them again at the new limit as of `now` (monotonic ns) and wakes
// the worker.
void NALVAdmissionLimitChangedLocked(NALVStore *store, uint64_t now) REQUIRES(store->mutex);
// Admits one IO arriving at `now` (monotonic ns, as NALVNow gives it): passes it on
// (TARVO_SUCCESS) or holds it for the worker until its wake time (TARVO_ASYNC). Like the pacing
// core, it takes the time as an input, so that what it decides follows from the times given alone;
// only the worker's wait for a wake time runs on the clock.
TARVO_Status NALVAdmitIO(TARVO_DiskHandle disk, TARVO_IO *io, uint64_t now);

// ---- Properties text (props.cpp) ------------------------------------------------------------

// Lays the list out as "%s = %s\n" lines in `block` (already zeroed, `size` bytes). False when a
// line cannot be formatted or the lines with their terminating NUL do not fit: nothing is written
// past the block and a block that would lose properties is never stored.
bool NALVPropsFormat(char *block, size_t size, TARVO_PropertyList props);
// Whether every property can be saved and loaded back exactly: a name and a value of 1 to 128
// characters without white space each, and all lines within the block. Logs why not.
bool NALVPropsCheck(TARVO_PropertyList props);
// Replaces the properties sidecar of an open disk with `props` (not empty) in one block write
// over the previous one, and hands out the list loaded back from that block (on `heap`). On
// failure the previous block is in place, nothing is handed out and the reason is logged.
TARVO_Status NALVPropsReplace(TARVO_DiskHandle disk, TARVO_HeapHandle heap,
                              TARVO_PropertyList props, TARVO_PropertyList *out);
// Parses one block of `length` bytes (text up to the first NUL or the block's end) into a list on
// `heap`; null when the block holds no line feed or a line does not parse.
TARVO_PropertyList IOFPropsLoadFromText(TARVO_HeapHandle heap, const char *block, size_t length);
