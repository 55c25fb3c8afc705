// Internals of libtarvo-disk-nalv: the per-disk record, the callbacks the descriptor hands out,
// the pure pacing core and the properties text helpers. Nothing here is exported from the plug-in.
#pragma once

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
   TARVO_HeapHandle heap;           // the disk's heap: this record and the loaded property list
   int32_t limit;                   // IOs per second, 0 or less: no pacing. Guarded by `mutex`
   int32_t reservation;             // loaded and logged only. Guarded by `mutex`
   int32_t shares;                  // loaded and logged only. Guarded by `mutex`
   uint64_t nextIOTime;             // monotonic ns reserved for the latest IO. Guarded by `mutex`
   pthread_mutex_t mutex;           // never held while sleeping, allocating a heap or queuing work
   TARVO_PropertyList props;        // loaded from the sidecar, null when none; owned, on `heap`
   int32_t counter;                 // lists handed out by get and not yet given back by free
   TARVO_WorkGroupHandle workGroup; // one worker: continues the held IOs
};

// One IO held at IO start; from the process allocator, freed by the worker that continues it.
struct NALVDelayedIO {
   TARVO_DiskHandle disk;
   TARVO_IO *io;
   uint64_t wakeTime; // monotonic ns: the IO's slot minus one burst window
};

// ---- Callbacks (frame.cpp, admission.cpp) --------------------------------------------------------

TARVO_Status NALVAttach(TARVO_DiskHandle disk, const TARVO_DiskInfo *info, TARVO_PropertyList props);
TARVO_Status NALVDetach(TARVO_DiskHandle disk, const TARVO_DetachInfo *detach);
TARVO_Status NALVOpen(TARVO_DiskHandle disk, const TARVO_DiskInfo *info);
TARVO_Status NALVClose(TARVO_DiskHandle disk);
TARVO_Status NALVSetProperties(TARVO_DiskHandle disk, TARVO_PropertyList props);
void NALVGetProperties(TARVO_DiskHandle disk, TARVO_PropertyList *out);
void NALVFreeProperties(TARVO_DiskHandle disk, TARVO_PropertyList props);
TARVO_Status NALVValidProperties(TARVO_DiskHandle disk, TARVO_PropertyList props);
void NALVRequirements(TARVO_Requirements *req);
TARVO_Status NALVIOStart(TARVO_DiskHandle disk, TARVO_IO *io);
TARVO_Status NALVIOAbort(TARVO_DiskHandle disk, TARVO_IO *io);
void NALVIOsReset(TARVO_DiskHandle disk, uint64_t resetId);
void NALVIOContinueWork(void *arg);

extern const TARVO_DiskFilterDescriptor kNALVDescriptor;

// ---- Pacing core (pacing.cpp): pure functions of the state and the time ----------------------

// What admission decided for one IO.
struct NALVPaceResult {
   bool hold;           // the IO must wait until wakeTime
   uint64_t nextIOTime; // the disk's new next-IO time
   uint64_t wakeTime;   // when held: the earliest time it may go on; 0 otherwise
};

// Nanoseconds one IO costs at `limit` IOs per second; 0 (free) when the limit is 0 or less.
uint64_t NALVPaceCost(int32_t limit);
// Admits one IO arriving at `now` on a disk whose next-IO time is `nextIOTime`.
NALVPaceResult NALVPaceAdmit(uint64_t nextIOTime, int32_t limit, uint64_t now);
// How long a held IO still has to sleep at `now`; 0 once its wake time has come.
uint64_t NALVPaceSleepTime(uint64_t wakeTime, uint64_t now);
// CLOCK_MONOTONIC as seconds * 1e9 + nanoseconds.
uint64_t NALVNow();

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
