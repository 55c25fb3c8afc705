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
// part's lock alone; while one exists `mutex` is held as well, for the conversion state the
// collision rule consults. Crypto-state reference counts are atomic. Nothing is allocated, freed,
// logged at length, encrypted or submitted under these locks, so the global heap's lock is never
// taken inside them.
#pragma once

#include "host/tarvo.h"

#include <stdbool.h>
#include <stdint.h>

struct QuorvelPrivateData;
struct QuorvelCryptoState;

// Largest total payload of one guest IO; exactly this much is allowed.
inline constexpr uint64_t maxIOSize = 0x2000000;
// Size of every dupe element but the last, which holds the rest.
inline constexpr uint64_t dupeElemMaxSize = 0x10000;
// Unit of the cipher and of every alignment check on the IO path.
inline constexpr uint64_t quorvelIOBlockSize = 512;

// Which crypto state applies to which blocks of one IO. Fixed for the life of the IO: a conversion
// converts a range only once no queued IO overlaps it, so a selection made at queueing time stays
// right. The states named here are kept alive by references the owner of the selection holds.
struct QuorvelCryptParams {
   QuorvelCryptoState *lowCryptoState;   // blocks whose byte offset is below `boundary`; null: clear
   QuorvelCryptoState *highCryptoState;  // blocks at `boundary` or above; null: clear
   uint64_t boundary;                    // byte offset on the disk that divides the two
   bool noBIPE;                          // chosen without a conversion (boundary is the capacity)
   bool readOnlyReplay;                  // overlay the saved chunk bytes before the cipher
};

// One guest IO in flight with its dupe IO ("id" in messages). Allocated from the disk's local heap.
struct QuorvelIOData {
   QuorvelIOData *next;             // next record in the disk's IO queue; guarded by `mutex`
   QuorvelIOData **prevLink;        // the link pointing at this record; guarded by `mutex`
   QuorvelPrivateData *privateData; // the disk's private data; not owned
   TARVO_DiskHandle diskHandle;     // passed back in every framework call about this IO
   TARVO_IO *origIO;                // the guest IO; owned by the framework
   TARVO_IO *dupeIO;                // the filter-owned copy; owned by this record; null until made
   QuorvelCryptParams cryptParams;  // block selection; its states are referenced while holdsCryptoRefs
   uint32_t refCount;               // holders of the record; guarded by `mutex`
   bool isWrite;                    // TARVO_IO_WRITE of the guest IO's flags
   bool inQueue;                    // linked in the disk's IO queue; guarded by `mutex`
   bool holdsCryptoRefs;            // a reference is held on each non-null state; guarded by `mutex`
   bool usesGlobalHeap;             // the dupe's element buffers come from the global heap
   uint64_t offset;                 // byte offset of the IO on the disk
   uint64_t totalBytes;             // sum of the guest IO's element lengths
   bool resetTaken;                 // an IOs reset holds or held a reference; guarded by `mutex`
   QuorvelIOData *resetNext;        // the reset's own list of the records it took; that call's alone
   // The part of the disk's IO queue the record goes to: 0 is ioQueueHead (guarded by `mutex`),
   // k is ioQueueShards[k - 1]. Set at creation, from the creating thread.
   uint32_t queueShard;
   // When the record was queued (monotonic clock, ns): the order of the whole queue across its
   // parts, for walks that must follow it. Guarded like the queue links.
   uint64_t queueStamp;
};

// Parts of the disk's IO queue: part 0 and the shards with their own locks.
inline constexpr uint32_t quorvelIOQueueShards = 16;
inline constexpr uint32_t quorvelIOQueueParts = 1 + quorvelIOQueueShards;

extern "C" {

// ---- Records and the IO queue (iodata.cpp) ------------------------------------------------------

// Builds the record and the dupe IO, queues the record and selects the crypto states. On failure
// everything built is released without completing the guest IO (the caller completes it) and *id
// is untouched. TARVO_SUCCESS, TARVO_NO_MEMORY, TARVO_BAD_PARAM, TARVO_NOT_ALIGNED, TARVO_RETRY
// (overlaps the chunk a conversion is rewriting) or the status of a failed TARVO_DiskIOAlloc.
TARVO_Status QuorvelIODataCreate(QuorvelPrivateData *privateData, TARVO_DiskHandle diskHandle,
                                 TARVO_IO *guestIO, QuorvelIOData **id);

// Applies the conversion collision rule and, if it allows, appends the record to its part of the
// queue. True when inserted. Called with `mutex` held, and the part's lock for a part above 0.
bool QuorvelIODataQInsertLocked(QuorvelPrivateData *privateData, QuorvelIOData *id);

// Walking the queue: the first record of part `part`, taking the part's lock (none for part 0),
// and the end of that walk, giving it back. Records of the part and their refCount may be used in
// between. Called with `mutex` held.
QuorvelIOData *QuorvelIOQueuePartBegin(QuorvelPrivateData *privateData, uint32_t part);
void QuorvelIOQueuePartEnd(QuorvelPrivateData *privateData, uint32_t part);

// Number of queued IOs overlapping [start, start + length). Called with `mutex` held.
uint64_t QuorvelIODataCountOverlapsLocked(QuorvelPrivateData *privateData, uint64_t start,
                                          uint64_t length);

// Sets (or clears) the disk's conversion record for the IO path. Setting one waits until every IO
// that was being queued without `mutex` has left its part, so from then on every queue change is
// seen under `mutex`. Called with `mutex` held.
void QuorvelIODataSetConversionLocked(QuorvelPrivateData *privateData,
                                      struct QuorvelBIPEGlobalState *globalState);

// A conversion run halted by a departure from the IO queue, whose requester is still to be told.
// The completion function may not be called under `mutex`, so the remover hands this back to its
// caller, which calls it once unlocked.
struct QuorvelIOHaltedRun {
   TARVO_CompletionFn completionFn;  // the run's completion function; null: nothing to call
   TARVO_DiskHandle diskHandle;      // passed to completionFn
   TARVO_Status status;              // passed to completionFn: why the run halted
};

// Unlinks the record and does the collision bookkeeping; the departure that brings a paused run's
// count to 0 sets it running and queues its next step. If that step cannot be queued the run
// halts and *halted receives its completion; otherwise *halted is left as it is (the caller
// starts it with a null completionFn). Does not touch `inQueue`. Called with `mutex` held.
void QuorvelIODataQRemoveLocked(QuorvelPrivateData *privateData, QuorvelIOData *id,
                                QuorvelIOHaltedRun *halted);

// Gives back one reference. The last one unqueues the record, drops its crypto-state references,
// completes the guest IO with `status` when `complete` is set, and frees the dupe, its buffers and
// the record; a conversion run that the unqueueing halted gets its completion first. A null id
// does nothing. Never called with `mutex` or a part's lock held.
void QuorvelIODataFree(QuorvelIOData *id, bool complete, TARVO_Status status);

// ---- Block transform and buffer copy (transform.cpp) --------------------------------------------

// Encrypts (encrypt true) or decrypts every 512-byte block of the IO's buffers in place, choosing
// the state per block by `boundary`. Decrypting leaves all-zero blocks as they are. TARVO_SUCCESS,
// TARVO_NOT_ALIGNED or the status of a failed Quorvel_CryptBlock; stops at the first fault and
// does not undo the blocks already transformed. Takes no lock.
TARVO_Status QuorvelEncDecIO(QuorvelPrivateData *privateData, const QuorvelCryptParams *cryptParams,
                             TARVO_IO *io, bool encrypt);

// Copies the whole payload of srcIO into dstIO, whose elements may be cut differently.
// TARVO_SUCCESS, or TARVO_BAD_PARAM when the total lengths differ (what fitted stays copied).
TARVO_Status QuorvelIOCopyBuffers(const TARVO_IO *srcIO, TARVO_IO *dstIO);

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
