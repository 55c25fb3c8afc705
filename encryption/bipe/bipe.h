// Background in-place conversion of a whole disk: encrypt a cleartext disk, recrypt it under a new
// key, or decrypt it, chunk by chunk while the guest keeps running.
//
// Two records per disk. The global state lives while a conversion exists (also across opens: it is
// rebuilt from the sidecar) and is what guest IO reads to choose a key per block; the private state
// lives for one started run and holds the requester's progress and completion functions.
//
// Locking: every field of the global state, the disk's bipeGlobalState / bipePrivateState pointers,
// sidecarBeingModified, diskDecrypted and stunCount are read and written with the private data's
// `mutex` held. `stopCond` is always waited on with that mutex. Sidecar writes, conversion, IO
// submission and the progress / completion functions never run with it held.
#pragma once

#include "encryption/export.h"
#include "encryption/sidecar/format.h"
#include "host/tarvo.h"

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

struct QuorvelPrivateData;
struct QuorvelCryptoState;

// Largest chunk one turn of the run converts; also the journal size and the read-only replay buffer.
inline constexpr uint64_t bipeChunkSize = 0x40000;
// Furthest one turn skips over space the framework reports as unused, so progress keeps coming.
inline constexpr uint64_t bipeMaxSkip = 0x4000000;

// Run states, the value of QuorvelBIPEGlobalState::state.
namespace QuorvelBIPERunState {
enum : uint32_t {
   running = 0,  // exactly one work item or BIPE IO of the run's chain is queued or in flight
   paused = 1,   // waiting for overlapping guest IOs to leave; the IO path restarts the chain
   stunned = 2,  // stopped for a disk stun; unstun restarts the chain
   idle = 3,     // no chain: just created, halted, or completed with the record kept
};
}

// Operation codes as recorded in the sidecar (defined with its format).
namespace QuorvelBIPEOp {
enum : uint32_t {
   encrypt = quorvelBIPEOperationEncrypt,
   decrypt = quorvelBIPEOperationDecrypt,
   recrypt = quorvelBIPEOperationRecrypt,
};
}

// One per disk while a conversion exists; allocated from the disk's local heap. Guarded by the
// private data's `mutex`.
struct QuorvelBIPEGlobalState {
   uint32_t state;           // QuorvelBIPERunState
   bool stunPending;         // a stun arrived while running; the chain stops at its next step
   bool closePending;        // a close waits on stopCond for the chain to stop
   pthread_cond_t stopCond;  // with the private data's mutex; signalled when the stop a close asked for happened
   bool chunkInFlight;       // [offset, offset + length) is fenced from guest IO
   uint64_t offset;          // byte offset of the current chunk; equals the hard progress; the key boundary
   uint64_t length;          // byte length of the current chunk
   uint64_t collisionCnt;    // in-flight guest IOs overlapping the chunk that the run waits for
   QuorvelCryptoState *newCryptoState;  // recrypt only: the new key; owned by this record
   uint32_t operation;       // QuorvelBIPEOp, as recorded in the sidecar
};

// One per started run; allocated from the disk's local heap. Touched only by the run's own steps,
// which never overlap, except `consistent`, which start and halt write under `mutex`.
struct QuorvelBIPEPrivateState {
   TARVO_ProgressFn progressFn;      // after every finished chunk or skip; may be null
   TARVO_CompletionFn completionFn;  // once, when the run ends; never null
   void *backupData;                 // the sidecar's journal buffer (bipeChunkSize bytes); lent, not owned
   bool consistent;                  // the disk holds no half-written chunk of this run
};

#ifdef __cplusplus
extern "C" {
#endif

// QuorvelBIPEOperationText (format.h) names an operation code.
// "a consistent" or "an inconsistent", as the halt messages describe the disk.
const char *QuorvelBIPEConsistencyText(bool consistent);

// ---- Setup (callers: private operation, detach for decrypt, open) ------------------------------

// Callback slot 25: starts or resumes an encrypt (1) or recrypt (3).
TARVO_Status QuorvelDiskPrivateOp(TARVO_DiskHandle disk, const TARVO_PrivateOpRequest *request);

// Prepares a run. Caller contract: *noWork starts false and both out pointers null. A status of
// TARVO_ASYNC is returned unchanged without calling the completion function; any other failure goes
// to the completion function (if the caller has one) and the caller returns TARVO_ASYNC, or the
// status without one. Success with *noWork: completion(0) at once, return TARVO_ASYNC. Success
// otherwise: QuorvelBIPEStart, return TARVO_ASYNC.
TARVO_Status QuorvelBIPESetup(QuorvelPrivateData *pd, uint32_t operation, TARVO_ProgressFn progressFn,
                              TARVO_CompletionFn completionFn, bool *noWork,
                              QuorvelBIPEPrivateState **outPrivateState,
                              QuorvelBIPEGlobalState **outGlobalState);

// Hands both records to the disk and queues the first step of the run.
void QuorvelBIPEStart(QuorvelPrivateData *pd, QuorvelBIPEPrivateState *privateState,
                      QuorvelBIPEGlobalState *globalState);

// Builds the global state from the disk's BIPE sidecar (state idle). Used by setup and by open.
TARVO_Status QuorvelCreateBIPEGlobalState(QuorvelPrivateData *pd, QuorvelBIPEGlobalState **out);
// Null is ignored.
void QuorvelDestroyBIPEGlobalState(QuorvelPrivateData *pd, QuorvelBIPEGlobalState *globalState);

TARVO_Status QuorvelCreateBIPEPrivateState(QuorvelPrivateData *pd, TARVO_ProgressFn progressFn,
                                           TARVO_CompletionFn completionFn,
                                           QuorvelBIPEPrivateState **out);
// Clears the lent journal pointer and frees the record. Null is ignored.
void QuorvelDestroyBIPEPrivateState(QuorvelPrivateData *pd, QuorvelBIPEPrivateState *privateState);

// ---- Work loop -----------------------------------------------------------------------------------

// Work item (argument: the private data). Queued by start, by the hard update, by unstun, and by
// the guest IO path when the last IO a paused run waits for leaves the queue.
void QuorvelBIPEPrepareWork(void *privateData);

TARVO_Status QuorvelBIPEDiskIOSubmit(QuorvelPrivateData *pd, bool isWrite, bool convert, void *buffer,
                                     TARVO_IOCompletionFn callback);
TARVO_Status QuorvelBIPEReadCB(TARVO_DiskHandle disk, TARVO_IO *io, void *privateData,
                               TARVO_Status status);
TARVO_Status QuorvelBIPEWriteCB(TARVO_DiskHandle disk, TARVO_IO *io, void *privateData,
                                TARVO_Status status);
void QuorvelBIPEIOCallbackInt(QuorvelPrivateData *pd, TARVO_Status status, const char *text,
                              TARVO_WorkFn next);
void QuorvelBIPESoftUpdateCBWork(void *privateData);
void QuorvelBIPEHardUpdateCBWork(void *privateData);
// Length of the chunk that starts at `offset`: bipeChunkSize, or what is left of the disk before
// its capacity (0 at or past it).
uint64_t QuorvelBIPEChunkLengthAt(const QuorvelPrivateData *pd, uint64_t offset);
// Rewrites [offset, offset + length) from the journal's unconverted content.
TARVO_Status QuorvelBIPEReconciliation(QuorvelPrivateData *pd, void *buffer, bool fromJournal,
                                       TARVO_IOCompletionFn callback);

// ---- End of a run ----------------------------------------------------------------------------------

// Called only from work items. Status 0 with offset at capacity completes; anything else halts.
void QuorvelBIPEComplete(QuorvelPrivateData *pd, TARVO_Status status);
// Called with `mutex` held: state idle, private state released (the caller notes completionFn first).
void QuorvelBIPEHaltLocked(QuorvelPrivateData *pd);

// ---- Stun, unstun, replay --------------------------------------------------------------------------

// Callback slot 19; always 0.
TARVO_Status QuorvelDiskStun(TARVO_DiskHandle disk);
// Callback slot 20; exported.
QUORVEL_EXPORT void QuorvelDiskUnstun(TARVO_DiskHandle disk);
TARVO_Status QuorvelBIPEReplayCB(TARVO_DiskHandle disk, TARVO_IO *io, void *privateData,
                                 TARVO_Status status);
void QuorvelBIPEReplayCBWork(void *privateData);

#ifdef __cplusplus
}  // extern "C"
#endif
