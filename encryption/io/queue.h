// The lower half of the guest IO path, which the conversion uses too: the IO record, the disk's IO
// queue and the block transform. Nothing here knows about a conversion run beyond the pointer to its
// record; the collision rule and the run's restart are the fence's (bipe/fence.h), which the upper
// half (io.h) calls.
//
// Locking follows the plug-in's lock table (encryption/private_data.h): a queue part is changed
// under its own lock, and while a conversion record exists under `mutex` too.
#pragma once

#include "encryption/private_data.h"  // complete here: the lock annotations name its fields
#include "host/checked_mutex.h"
#include "host/tarvo.h"

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

struct QuorvelPrivateData;
struct QuorvelCryptoState;
struct QuorvelBIPEGlobalState;

// Largest total payload of one guest IO; exactly this much is allowed.
inline constexpr uint64_t maxIOSize = 0x2000000;
// Size of every dupe element but the last, which holds the rest.
inline constexpr uint64_t dupeElemMaxSize = 0x10000;

// Which crypto state applies to which blocks of one IO. Fixed for the life of the IO: a conversion
// converts a range only once no queued IO overlaps it, so a selection made at queueing time stays
// right. The states named here are kept alive by references the owner of the selection holds.
struct QuorvelCryptParams {
   QuorvelCryptoState *lowCryptoState;  // blocks whose byte offset is below `boundary`; null: clear
   QuorvelCryptoState *highCryptoState;  // blocks at `boundary` or above; null: clear
   uint64_t boundary;                    // byte offset on the disk that divides the two
   bool noBIPE;                          // chosen without a conversion (boundary is the capacity)
   bool readOnlyReplay;                  // overlay the saved chunk bytes before the cipher
};

// One guest IO in flight with its dupe IO ("id" in messages). Allocated from the disk's local heap.
// The fields marked "guarded like the queue" are guarded by the lock of the record's queue part
// (see the lock table in private_data.h).
struct QuorvelIOData {
   QuorvelIOData *next;       // next record in the record's queue part; guarded like the queue
   QuorvelIOData **prevLink;  // the link pointing at this record; guarded like the queue
   QuorvelPrivateData *privateData;  // the disk's private data; not owned
   TARVO_DiskHandle diskHandle;      // passed back in every framework call about this IO
   TARVO_IO *origIO;                 // the guest IO; owned by the framework
   TARVO_IO *dupeIO;                 // the filter-owned copy; owned by this record; null until made
   // Block selection; its states are referenced while holdsCryptoRefs.
   QuorvelCryptParams cryptParams;
   uint32_t refCount;         // holders of the record; guarded like the queue
   bool isWrite;              // TARVO_IO_WRITE of the guest IO's flags
   bool inQueue;              // linked in the disk's IO queue; guarded like the queue
   bool holdsCryptoRefs;      // a reference is held on each non-null state; guarded like the queue
   bool usesGlobalHeap;       // the dupe's element buffers come from the global heap
   uint64_t offset;           // byte offset of the IO on the disk
   uint64_t totalBytes;       // sum of the guest IO's element lengths
   bool resetTaken;           // an IOs reset holds or held a reference; guarded like the queue
   QuorvelIOData *resetNext;  // the reset's own list of the records it took; that call's alone
   // The part of the disk's IO queue the record goes to (ioQueueParts), by the CPU that created
   // it. Set at creation.
   uint32_t queuePart;
   // When the record was queued (monotonic clock, ns): the order of the whole queue across its
   // parts, for walks that must follow it. Guarded like the queue links.
   uint64_t queueStamp;
};

extern "C" {

// ---- The IO queue (queue.cpp) -------------------------------------------------------------------

// The disk's conversion record as the IO path sees it without `mutex` (an atomic load).
QuorvelBIPEGlobalState *QuorvelIOQueueConversion(QuorvelPrivateData *privateData);

// The part of the queue for a record created now: the one of the CPU the caller runs on (0 to
// quorvelIOQueueParts - 1; false_sharing.h). The record keeps it for its life.
uint32_t QuorvelIOQueueCpuPart(void);

// The lock of queue part `part`.
CheckedMutex *QuorvelIOQueuePartMutex(QuorvelPrivateData *privateData, uint32_t part)
    RETURN_CAPABILITY(privateData->ioQueueParts[part].mutex);

// Appends the record to its part / unlinks it from its part. Called with the part's lock held.
void QuorvelIOQueueAppendLocked(QuorvelPrivateData *privateData, QuorvelIOData *id)
    REQUIRES(privateData->ioQueueParts[id->queuePart].mutex);
void QuorvelIOQueueUnlinkLocked(QuorvelPrivateData *privateData, QuorvelIOData *id)
    REQUIRES(privateData->ioQueueParts[id->queuePart].mutex);

// Walking the queue: the first record of part `part`, taking the part's lock, and the end of that
// walk, giving it back. Records of the part and their refCount may be used in between. Called with
// `mutex` held.
QuorvelIOData *QuorvelIOQueuePartBegin(QuorvelPrivateData *privateData, uint32_t part)
    REQUIRES(privateData->mutex) ACQUIRE(privateData->ioQueueParts[part].mutex);
void QuorvelIOQueuePartEnd(QuorvelPrivateData *privateData, uint32_t part)
    RELEASE(privateData->ioQueueParts[part].mutex);

// Number of queued IOs overlapping [start, start + length). Called with `mutex` held.
uint64_t QuorvelIODataCountOverlapsLocked(QuorvelPrivateData *privateData, uint64_t start,
                                          uint64_t length) REQUIRES(privateData->mutex);
// The same count over the queued writes alone.
uint64_t QuorvelIODataCountWriteOverlapsLocked(QuorvelPrivateData *privateData, uint64_t start,
                                               uint64_t length) REQUIRES(privateData->mutex);

// Sets (or clears) the disk's conversion record for the IO path. Setting one waits until every IO
// that was being queued without `mutex` has left its part, so from then on every queue change is
// seen under `mutex`. Called with `mutex` held.
void QuorvelIODataSetConversionLocked(QuorvelPrivateData *privateData,
                                      struct QuorvelBIPEGlobalState *globalState)
    REQUIRES(privateData->mutex);

// ---- Block transform and buffer copy (transform.cpp) --------------------------------------------

// Encrypts (encrypt true) or decrypts every 512-byte block of the IO's buffers in place, choosing
// the state per block by `boundary`. Decrypting leaves all-zero blocks as they are. TARVO_SUCCESS,
// TARVO_NOT_ALIGNED or the status of a failed Quorvel_CryptBlock; stops at the first fault and
// does not undo the blocks already transformed. Takes no lock.
TARVO_Status QuorvelEncDecIO(QuorvelPrivateData *privateData, const QuorvelCryptParams *cryptParams,
                             TARVO_IO *io, bool encrypt);

// The same bytes in dstIO as QuorvelIOCopyBuffers(srcIO, dstIO) followed by QuorvelEncDecIO on
// dstIO (encrypt) or QuorvelEncDecIO on srcIO followed by that copy (decrypt), in one pass over the
// data: srcIO's bytes stay as they were, but for the read-only replay, which a decrypt still lays
// over srcIO first. Only for IOs QuorvelEncDecCopyFits accepts; its one failure is that of a
// Quorvel_CryptBlock, logged as QuorvelEncDecIO logs it. Takes no lock.
TARVO_Status QuorvelEncDecCopyIO(QuorvelPrivateData *privateData,
                                 const QuorvelCryptParams *cryptParams, TARVO_IO *srcIO,
                                 TARVO_IO *dstIO, bool encrypt);

// True when QuorvelEncDecCopyIO can stand for the two passes: both IOs start at the same offset and
// hold as many bytes, and the one that holds the stored form (dstIO when encrypting, srcIO when
// decrypting) is cut in whole blocks at a block offset. Otherwise the caller makes the two passes,
// which report what is wrong.
bool QuorvelEncDecCopyFits(const QuorvelCryptParams *cryptParams, const TARVO_IO *srcIO,
                           const TARVO_IO *dstIO, bool encrypt);

// Copies the whole payload of srcIO into dstIO, whose elements may be cut differently.
// TARVO_SUCCESS, or TARVO_BAD_PARAM when the total lengths differ (what fitted stays copied).
TARVO_Status QuorvelIOCopyBuffers(const TARVO_IO *srcIO, TARVO_IO *dstIO);

}  // extern "C"
