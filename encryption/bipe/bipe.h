// Background in-place conversion of a whole disk: encrypt a cleartext disk, recrypt it under a new
// key, or decrypt it, chunk by chunk while the guest keeps running. This header is the map of the
// whole protocol: its records, its states and flags, every step with what it may do, and where the
// commit points are.
//
// Three records per disk. The run record (pd->bipeRun, bipe/run.h) lives with the disk and holds
// what the steps decide from: the run's state, its phase within the chunk, the flags a stun, a
// close and the setup leave for the next step, and the flags by which the sidecar is shared. The
// global state lives while a conversion exists (also across opens: it is rebuilt from the sidecar)
// and is what guest IO reads to choose a key per block: the boundary, the fence, the operation and
// the keys, and the read-ahead window. The private state lives for one started run and holds the
// requester's progress and completion functions and the run's buffers.
//
// ==== The run as a state machine =================================================================
//
// A run is a chain of steps of which at most one exists at any moment: a queued or running work
// item, or one of the run's own disk IOs in flight (the hard update's read-ahead is part of that
// step: it waits for it, see "Reading ahead"). Every step has the same shape: take `mutex`;
// decide, from the state, phase and flags below, what happens next; give `mutex` back once; act on the
// decision. Sidecar writes, the conversion of data, IO submission and the requester's progress and
// completion functions happen only in the acting part, never with `mutex` held. What the acting
// part needs of the run (its private state, the chunk, the operation and both keys, referenced) is
// copied into the step's snapshot in that one hold (loop.cpp), so acting reads no guarded field.
// A step takes `mutex` again only where the table below says so: for the outcome of a commit
// point it made (Setup's journal resize, SoftUpdate (2), HardUpdate (3), Complete (4)), for the
// read-ahead window once the unlocked scan sized it (HardUpdate), and to let a close go after
// its requester was told (ReadCB, WriteCB). The two hand-offs
// that several steps share have one helper each: QuorvelBIPEQueueStepLocked ("queue the next step,
// or halt and tell the requester after unlocking", with QuorvelBIPETellEnding) and
// QuorvelBIPEReleaseCloseLocked ("clear closePending and signal stopCond").
//
// States (pd->bipeRun.state; all of them are read and written under `mutex`):
//
// | state   | the chain                         | entered by                        | left by                     |
// |---|---|---|---|
// | idle    | none; no private state            | creation, halt, completion        | Start (running or stunned)  |
// | running | exactly one step exists           | Start, Unstun, the last colliding | a step: paused, stunned or  |
// |         |                                   | guest IO leaving (IO departure)   | idle (halt or completion)   |
// | paused  | none: the last colliding guest IO | PrepareWork, when guest IOs       | IO departure (running),     |
// |         | to leave restarts it              | overlap the fenced chunk          | Stun (stunned),             |
// |         |                                   |                                   | Close (idle)                |
// | stunned | none: the next Unstun restarts it | Stun while paused; a step that    | Unstun (running), Close     |
// |         |                                   | finds stunPending; Start while    | (idle)                      |
// |         |                                   | the disk is stunned               |                             |
//
// Flags (all under `mutex`; `run` is pd->bipeRun, `gs` the global state, pd->bipeGlobalState):
//
// | flag                        | set by                       | acted on / cleared by                      |
// |---|---|---|
// | run.stunPending             | Stun while running           | the next step: state stunned, flag cleared |
// | run.closePending            | Close while running; Close   | the next step: halt, completion            |
// |                             | then waits on gs->stopCond   | (TARVO_FAILURE), then ReleaseClose         |
// | gs->chunkInFlight           | PrepareWork (the fence,      | hard progress saved; a halt with nothing   |
// |                             | bipe/fence.h); open, when    | half-written; a replay                     |
// |                             | soft progress > hard         |                                            |
// | gs->collisionCnt            | PrepareWork; guest IOs that  | guest IOs leaving (bipe/fence.h)           |
// |                             | join the wait                |                                            |
// | run.consistent              | SoftUpdate (false); Start:   | HardUpdate (true); read by the halts for   |
// |                             | !chunkInFlight               | their line and whether the fence stays     |
// | run.startPending            | Setup                        | Start, or a setup that hands nothing over  |
// | run.sidecarBeingModified    | Setup, Unstun (replay),      | Completion of encrypt / recrypt, a failed  |
// |                             | properties set               | setup, the end of a replay, the end of a   |
// |                             |                              | properties set                             |
// | run.diskDecrypted           | Completion of a decrypt      | never: close deletes the sidecar           |
//
// Phase within the chunk (run.phase, under `mutex`), set in the hold that issues what comes next,
// so that a chunk IO's completion knows from it which IO completed and which step follows:
//
// | phase    | set by                                          | left by                          |
// |---|---|---|
// | between  | creation; a halt; a stun seen at a chunk IO's   | PrepareWork fencing or rewriting |
// |          | completion; hard progress saved (3)             | a chunk                          |
// | reading  | PrepareWork (read)                              | its completion: read             |
// | read     | the read's completion (queues SoftUpdate);      | SoftUpdate after (2): writing    |
// |          | PrepareWork using the read-ahead                |                                  |
// | writing  | SoftUpdate after (2); PrepareWork rewriting a   | its completion: written          |
// |          | half-written chunk from the journal             |                                  |
// | written  | the write's completion (queues HardUpdate)      | HardUpdate after (3): between    |
// | skipped  | PrepareWork (skip; queues HardUpdate)           | HardUpdate after (3): between    |
//
// The read-ahead's phase (gs->aheadPhase, under `mutex`): none while no window is open; reading
// from the hold that opens the window (HardUpdate) until the read's completion takes its hold,
// read from then; none again when PrepareWork closes the window, or when the read could not be
// submitted.
//
// Steps of a run, in the order of one turn, and the host calls that drive it:
//
// | step             | runs on          | decides under `mutex`            | acts (without `mutex`)          |
// |---|---|---|---|
// | Setup            | the requester    | sidecar free? resume? refuse?;   | new key; EnableBIPESidecar (1)  |
// |                  |                  | after a journal resize, `mutex`  |                                 |
// |                  |                  | again: the chunk's new length    |                                 |
// | Start            | the requester    | hand over records; running, or   | completion if the first step    |
// |                  |                  | stunned when the disk is stunned | could not be queued             |
// | PrepareWork      | work item        | close / stun / rewrite a half-   | Reconciliation write, chunk     |
// |                  |                  | written chunk / end of disk /    | read (or the read-ahead and on  |
// |                  |                  | fence a chunk: skip (queue       | to SoftUpdate), Complete (also  |
// |                  |                  | HardUpdate), pause, read; close  | when the skip's HardUpdate      |
// |                  |                  | the read-ahead window; the phase | could not be queued)            |
// |                  |                  | for what it issues; snapshot of  |                                 |
// |                  |                  | the fenced chunk                 |                                 |
// | ReadCB, WriteCB  | framework thread | close / stun / IO failed / by    | halt messages, completion; for  |
// |                  |                  | the phase: reading -> queue      | a close, `mutex` again after it |
// |                  |                  | SoftUpdate, writing -> queue     | to let the close go             |
// |                  |                  | HardUpdate                       |                                 |
// | SoftUpdate       | work item        | (nothing; snapshot of the chunk, | journal + soft progress (2);    |
// |                  |                  | or the turn's when it goes on    | convert, chunk write            |
// |                  |                  | from the read-ahead); after (2), |                                 |
// |                  |                  | `mutex` again: not consistent,   |                                 |
// |                  |                  | phase writing                    |                                 |
// | HardUpdate       | work item        | snapshot of the chunk; after the | read-ahead; hard progress (3);  |
// |                  |                  | scan, `mutex` again: open the    | progress function; wait for the |
// |                  |                  | read-ahead window; after (3),    | read-ahead; the next turn in    |
// |                  |                  | `mutex` again: advance the       | the same item, or Complete      |
// |                  |                  | boundary; next turn or end       |                                 |
// | AheadReadCB      | framework thread | (nothing; snapshot of the window | convert the read-ahead; post    |
// |                  |                  | and the keys; ahead phase read)  |                                 |
// | Complete         | work item        | end or halt (a halt is made in   | DisableBIPESidecar (4) unless a |
// |                  |                  | the same hold); after the commit | decrypt; completion             |
// |                  |                  | (4), `mutex` again: its outcome, |                                 |
// |                  |                  | the key switch                   |                                 |
// | Stun             | host             | paused -> stunned, running ->    | wait for the work group         |
// |                  |                  | stunPending                      |                                 |
// | Unstun           | host             | stunned -> running (queue        | replay write, or the read-only  |
// |                  |                  | PrepareWork); replay a chunk     | overlay; a replay takes         |
// |                  |                  | left half-written                | replaySem, then checks again    |
// |                  |                  |                                  | under `mutex` that the chunk is |
// |                  |                  |                                  | still half-written and idle     |
// | ReplayCB, Work   | framework, work  | stunned? queue ReplayCBWork      | hard progress (3)               |
// | IO departure     | framework thread | last collider of a paused run:   | completion if that failed       |
// |                  |                  | running, queue PrepareWork       |                                 |
// | Close            | host             | running: closePending, wait;     | (the step that stops); paused   |
// |                  |                  | paused or stunned: halt (no step | or stunned: completion          |
// |                  |                  | exists that could see the flag)  | (TARVO_FAILURE)                 |
//
// Commit points (each write is durable when it returns; what a crash at each point leaves):
//
// (1) Setup's header block write with version 2 (after the journal region and the new key are
//     written): before it the sidecar is a plain one and nothing happened; after it a conversion
//     exists with hard = soft progress at 0, and the same request resumes it.
// (2) SoftUpdate: the journal, then the header with soft progress = offset + length. Before it the
//     disk is untouched and the chunk is simply read again. After it soft > hard: the chunk may
//     hold a mixture of old and new blocks, and the journal holds exactly its unconverted content,
//     from which the open fences the chunk, the first unstun replays it (or a read-only open lays
//     it over the disk), and a new run rewrites it (Reconciliation). The chunk write is issued
//     only after this point.
// (3) HardUpdate / ReplayCBWork (QuorvelBIPEAdvanceHardProgress): the header with hard progress =
//     soft progress. The chunk (or the skipped stretch) is final; the boundary moves past it.
// (4) Complete of an encrypt or recrypt: the header with version 1 (and the new key as the key
//     after a recrypt). A crash before it leaves a conversion with hard progress at the capacity,
//     and the next start of the same operation completes at its first step. A decrypt writes
//     nothing here; close deletes the sidecar.
//
// ==== Reading ahead ==============================================================================
//
// Four syncs are ordered one after the other per chunk (journal, soft progress, the chunk's image
// sync that the hard progress write makes first, hard progress), and each must be durable before
// the next is issued. What changes no durable state overlaps them instead of running between
// them: while the hard update of chunk N writes its header, the next chunk N+1 is read into the
// run's aheadBuffer and converted in memory into convertBuffer, as a write IO ready to submit.
// When the next turn then fences N+1 and finds the read-ahead usable, it copies the unconverted
// content into the journal buffer and goes straight to the soft update, which submits the ready
// write as soon as soft progress is durable; the hard update runs the next turn in the same work
// item. So after each sync the next one is issued without a read, a conversion or a work item
// in between. The sidecar writes, their order and their bytes are as without reading ahead.
//
// What is read ahead is never taken for converted, and never journaled unless it is still the
// disk's content when the chunk is fenced:
// - The boundary (offset) does not move for a read-ahead, so guest IO keeps choosing keys as
//   before; the read-ahead only reads the disk, into buffers of its own.
// - The window [aheadOffset, aheadOffset + aheadLength) is opened under `mutex` before the read
//   is submitted, and only if no guest write overlapping it is queued; every guest write queued
//   afterwards that overlaps it is seen by the admission (bipe/fence.h) under `mutex`, which
//   marks the window stale. A guest write is queued before it reaches the disk and leaves the
//   queue only after it completed, so any write that could land between the read and the fence
//   is one of these two.
// - PrepareWork closes the window under `mutex` in every turn. It uses the read-ahead only when
//   the chunk is fenced with nothing to wait for (from then on overlapping guest IO is refused,
//   bipe/fence.h), the window is exactly the fenced chunk and not stale, and the read and the
//   conversion succeeded. Otherwise it throws the read-ahead away and reads the chunk as always.
// - The read-ahead's completion only converts and posts aheadDone; it decides nothing. The hard
//   update waits for it before the run goes on, halts or completes, so a stop or a close never
//   meets a read-ahead in flight, and the run's steps still never overlap each other.
// - The journal buffer's bytes past a chunk shorter than its journal are written with it; they
//   stay what converting in place leaves there (convertedLength), never unconverted data of a
//   chunk that was converted meanwhile.
// - The used-extent scan is read ahead too, without `mutex`, only to choose what to read; the
//   turn reads it again under `mutex` when it fences (see fence.cpp for why).
//
// The lock rules are the plug-in's lock table (encryption/private_data.h). The read-ahead's
// completion takes `mutex` once, to read the window and the keys; its conversion runs without it.
#pragma once

#include "encryption/bipe/fence.h"
#include "encryption/export.h"
#include "encryption/private_data.h"  // complete here: the lock annotations name its `mutex`
#include "encryption/sidecar/format.h"
#include "host/tarvo.h"
#include "host/thread_safety.h"

#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stdint.h>

struct QuorvelPrivateData;
struct QuorvelCryptoState;

// Largest chunk one turn of the run converts; also the journal size and the read-only replay buffer.
inline constexpr uint64_t bipeChunkSize = 0x40000;
// Largest chunk a request may ask for (a multiple of bipeChunkSize): the journal, the read-ahead's
// two buffers and the read-only overlay each take one from the disk's local heap.
inline constexpr uint64_t bipeMaxChunkSize = 0x800000;
// Furthest one turn skips over space the framework reports as unused, so progress keeps coming.
inline constexpr uint64_t bipeMaxSkip = 0x4000000;

// The private operation's data. The plain form is the 32-bit operation code alone (4 bytes); this
// longer form (16 bytes) also asks for a chunk size, which a new conversion records as its journal
// length (journalMaxLength), so a resume, by whichever request, keeps it. A reader that knows only
// bipeChunkSize chunks refuses to rewrite from such a journal (the backup data does not fit).
inline constexpr uint32_t quorvelBIPERequestVersion = 1;
struct QuorvelBIPERequest {
   uint32_t operation;  // as in the plain form
   uint32_t version;    // quorvelBIPERequestVersion
   uint64_t chunkSize;  // a multiple of bipeChunkSize, at most bipeMaxChunkSize
};
static_assert(sizeof(QuorvelBIPERequest) == 16, "the longer private operation data is 16 bytes");

// Operation codes as recorded in the sidecar (defined with its format) and as the private
// operation's request carries them: plain codes, not an enum class, because a damaged sidecar may
// record any other value and every reader must be able to hold and name it.
namespace QuorvelBIPEOp {
enum : uint32_t {
   encrypt = quorvelBIPEOperationEncrypt,
   decrypt = quorvelBIPEOperationDecrypt,
   recrypt = quorvelBIPEOperationRecrypt,
};
}
// True for the three operations a conversion performs; any other recorded code comes only from a
// damaged sidecar, whose direction of conversion is unknown.
inline bool
QuorvelBIPEKnownOperation(uint32_t operation)
{
   return operation == QuorvelBIPEOp::encrypt || operation == QuorvelBIPEOp::decrypt ||
          operation == QuorvelBIPEOp::recrypt;
}

// One per disk while a conversion exists; allocated from the disk's local heap. Every field is
// guarded by the private data's `mutex`. The record cannot name that mutex, so its fields are
// reached only as pd->bipeGlobalState->field: the pointer is PT_GUARDED_BY `mutex`, and the
// analysis build checks each such access (no step keeps a copy of the pointer to read through).
// Only the record's creation, before it is published, and its destruction, once unpublished,
// touch the fields through a pointer of their own, when no other thread can reach the record. The
// pointer itself is also loaded atomically by the guest IO path (see the lock table); no field is
// read without `mutex`.
// The run's state and flags are not here but in the run record, pd->bipeRun (bipe/run.h).
struct QuorvelBIPEGlobalState {
   // With the private data's mutex; signalled when the stop a close asked for (closePending)
   // happened.
   pthread_cond_t stopCond;
   bool chunkInFlight;  // [offset, offset + length) is fenced from guest IO
   uint64_t offset;  // byte offset of the current chunk; equals the hard progress; the key boundary
   uint64_t length;  // byte length of the current chunk
   uint64_t collisionCnt;  // in-flight guest IOs overlapping the chunk that the run waits for
   QuorvelCryptoState *newCryptoState;  // recrypt only: the new key; owned by this record
   uint32_t operation;                  // QuorvelBIPEOp, as recorded in the sidecar
   // The read-ahead window (see "Reading ahead" above): [aheadOffset, aheadOffset + aheadLength)
   // is being or has been read beyond the fenced chunk; aheadLength 0: no window. aheadStale: a
   // guest write that overlaps the window was queued while it was open, so what was read may be
   // old. Set by the hard update, consulted and closed by the next PrepareWork.
   uint64_t aheadOffset;
   uint64_t aheadLength;
   bool aheadStale;
   QuorvelBIPEAheadPhase aheadPhase;  // none exactly when aheadLength is 0
};

// One per started run; allocated from the disk's local heap; pd->bipePrivateState is set (Start)
// and cleared (halt) under `mutex`. The functions and the journal pointer are set at creation and
// read by the run's own steps, which never overlap, without a lock.
struct QuorvelBIPEPrivateState {
   TARVO_ProgressFn progressFn;      // after every finished chunk or skip; may be null
   TARVO_CompletionFn completionFn;  // once, when the run ends; never null
   void *backupData;  // the sidecar's journal buffer (chunkSize bytes); lent, not owned
   // The rest is the read-ahead's ("Reading ahead" above), touched by the run's own steps and by
   // the read-ahead's completion, which the hard update waits for (aheadDone) before the run goes
   // on or ends: so never by two at once.
   uint64_t chunkSize;   // the run's largest chunk: the journal's length
   void *aheadBuffer;    // owned, chunkSize bytes: the next chunk as read ahead, unconverted
   void *convertBuffer;  // owned, chunkSize bytes: that chunk converted; the write's buffer
   // The converted content of the last chunk that was written from convertBuffer, whose journal
   // buffer still holds it unconverted; the length of that content, 0 when none. It is put back
   // into the journal buffer before that buffer is read into again, so the journal buffer's bytes
   // past every later chunk are what converting in place leaves there.
   uint64_t convertedLength;
   bool aheadReady;          // both buffers and aheadDone exist: the run reads ahead
   sem_t aheadDone;          // posted by the read-ahead's completion once it is done with it
   bool aheadSubmitted;      // a read-ahead is in flight or done and not yet waited for
   TARVO_Status aheadStatus; // the read-ahead's outcome: its read, then its conversion
   TARVO_IO *aheadWriteIO;   // owned: the converted chunk's write, ready to submit; null if none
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
TARVO_Status QuorvelBIPESetup(QuorvelPrivateData *pd, uint32_t operation,
                              TARVO_ProgressFn progressFn, TARVO_CompletionFn completionFn,
                              bool *noWork, QuorvelBIPEPrivateState **outPrivateState,
                              QuorvelBIPEGlobalState **outGlobalState) EXCLUDES(pd->mutex);

// The same, asking for chunks of `chunkSize` bytes (0: no size asked for). A new conversion records
// the size as its journal length (bipeChunkSize when none is asked for), and so does one set up but
// not yet begun (an encrypt an attach left pending); one that has begun keeps the size its sidecar
// records. QuorvelBIPESetup asks for none.
TARVO_Status QuorvelBIPESetupSized(QuorvelPrivateData *pd, uint32_t operation, uint64_t chunkSize,
                                   TARVO_ProgressFn progressFn, TARVO_CompletionFn completionFn,
                                   bool *noWork, QuorvelBIPEPrivateState **outPrivateState,
                                   QuorvelBIPEGlobalState **outGlobalState) EXCLUDES(pd->mutex);

// Hands both records to the disk and queues the first step of the run.
void QuorvelBIPEStart(QuorvelPrivateData *pd, QuorvelBIPEPrivateState *privateState,
                      QuorvelBIPEGlobalState *globalState) EXCLUDES(pd->mutex);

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

TARVO_Status QuorvelBIPEDiskIOSubmit(QuorvelPrivateData *pd, bool isWrite, bool convert,
                                     void *buffer, TARVO_IOCompletionFn callback)
    EXCLUDES(pd->mutex);
TARVO_Status QuorvelBIPEReadCB(TARVO_DiskHandle disk, TARVO_IO *io, void *privateData,
                               TARVO_Status status);
TARVO_Status QuorvelBIPEWriteCB(TARVO_DiskHandle disk, TARVO_IO *io, void *privateData,
                                TARVO_Status status);
// What ReadCB and WriteCB share: the completion of the chunk IO the run's phase says is in
// flight (reading: queue the soft update; writing, also a rewrite from the journal: queue the hard
// update), unless a close, a stun or the IO's failure stops the run.
void QuorvelBIPEIOCallbackInt(QuorvelPrivateData *pd, TARVO_Status status) EXCLUDES(pd->mutex);
void QuorvelBIPESoftUpdateCBWork(void *privateData);
void QuorvelBIPEHardUpdateCBWork(void *privateData);
// Completion of the read-ahead (argument: the private data): converts what was read into the
// write the next turn submits if the window held, then posts aheadDone. Decides nothing.
TARVO_Status QuorvelBIPEAheadReadCB(TARVO_DiskHandle disk, TARVO_IO *io, void *privateData,
                                    TARVO_Status status);
// The run's largest chunk: the journal length its sidecar records when that is a multiple of
// bipeChunkSize up to bipeMaxChunkSize, else bipeChunkSize (a journal of another length was not
// written by this filter's requests; its chunks are bipeChunkSize, as they always were).
uint64_t QuorvelBIPERunChunkSize(const QuorvelPrivateData *pd);
// Length of the chunk that starts at `offset`: the run's chunk size, or what is left of the disk
// before its capacity (0 at or past it).
uint64_t QuorvelBIPEChunkLengthAt(const QuorvelPrivateData *pd, uint64_t offset);
// Rewrites [offset, offset + length) from the journal's unconverted content.
TARVO_Status QuorvelBIPEReconciliation(QuorvelPrivateData *pd, void *buffer, bool fromJournal,
                                       TARVO_IOCompletionFn callback) EXCLUDES(pd->mutex);

// ---- End of a run ----------------------------------------------------------------------------------

// Called only from work items. Status 0 with offset at capacity completes; anything else halts.
void QuorvelBIPEComplete(QuorvelPrivateData *pd, TARVO_Status status) EXCLUDES(pd->mutex);
// State idle, private state released, the fence lifted unless a chunk is half-written (the caller
// notes completionFn first). Called with `mutex` held.
void QuorvelBIPEHaltLocked(QuorvelPrivateData *pd) REQUIRES(pd->mutex);

// ---- The shared hand-offs (complete.cpp) --------------------------------------------------------

// Ends the run with `status`: notes its requester in *ending (for QuorvelBIPETellEnding once
// unlocked), then halts it. Called with `mutex` held.
void QuorvelBIPEEndRunLocked(QuorvelPrivateData *pd, TARVO_Status status, QuorvelBIPEEnding *ending)
    REQUIRES(pd->mutex);
// Queues `step` as the next step of the chain: the only place the conversion queues work. Queued
// under `mutex`, so that a stun or close that takes the lock next finds the chain in the work
// group. If it cannot be queued and `ending` is given, the run ends with that status
// (QuorvelBIPEEndRunLocked) and a close waiting for it is let go; with `ending` null nothing is
// changed and the caller ends what it started once unlocked (the skip turn halts through
// QuorvelBIPEComplete; the replay, which is no run, keeps its chunk fenced for the next unstun).
// The status is returned for the caller to log once unlocked. Called with `mutex` held.
TARVO_Status QuorvelBIPEQueueStepLocked(QuorvelPrivateData *pd, TARVO_WorkFn step,
                                        QuorvelBIPEEnding *ending) REQUIRES(pd->mutex);
// Ends a paused or stunned run for a close (or a delete of the open disk): no step of its chain
// exists to see closePending, so the close halts it as that step would, with the diskClose halt
// line under `caller` and TARVO_FAILURE noted in *ending (for QuorvelBIPETellEnding once
// unlocked). Called with `mutex` held.
void QuorvelBIPEHaltForCloseLocked(QuorvelPrivateData *pd, const char *caller,
                                   QuorvelBIPEEnding *ending) REQUIRES(pd->mutex);
// Lets a close waiting in the stop handshake go on: clears closePending and signals stopCond when a
// close waits. Called with `mutex` held.
void QuorvelBIPEReleaseCloseLocked(QuorvelPrivateData *pd) REQUIRES(pd->mutex);

// ---- The boundary (loop.cpp, fence.cpp) ---------------------------------------------------------

// Commit point (3): saves hard progress = offset + length of the current chunk, then lifts the
// fence, moves the boundary past the chunk and marks the run's disk consistent. `caller` names the
// step in the failure message; `endsReplay` also gives the sidecar back (sidecarBeingModified).
// On success *newOffset is the boundary after it. On failure nothing in memory changes.
TARVO_Status QuorvelBIPEAdvanceHardProgress(QuorvelPrivateData *pd, const char *caller,
                                            bool endsReplay, uint64_t *newOffset)
    EXCLUDES(pd->mutex);

// What a turn does with the chunk at the boundary (QuorvelBIPEFenceChunkLocked).
enum class QuorvelBIPEChunkPlan : uint32_t {
   read = 0,   // fenced, nothing overlaps it: read it
   skip = 1,   // [offset, offset + length) is unused and fenced: save its hard progress
   pause = 2,  // fenced, guest IOs overlap it: state paused until the last of them leaves
};
// Raises the fence over the chunk at the boundary, trims it by the used-extent scan (if any) and
// counts the guest IOs it must wait for. Called with `mutex` held.
QuorvelBIPEChunkPlan QuorvelBIPEFenceChunkLocked(QuorvelPrivateData *pd, TARVO_ScanHandle scan,
                                                 bool haveScan) REQUIRES(pd->mutex);

// The read-ahead's side of the fence ("Reading ahead" above). How much of the chunk at `next` to
// read ahead: the used stretch the scan reports there, up to the run's chunk size; 0 when the
// scan finds unused space at `next` (the turn will skip) or no scan can be begun. A hint only,
// read without `mutex`: the turn decides again, under `mutex`, when it fences the chunk.
uint64_t QuorvelBIPEAheadLength(QuorvelPrivateData *pd, uint64_t next, uint64_t chunkLength);
// Opens the window [offset, offset + length) unless a queued guest write overlaps it (then no
// window, false). Called with `mutex` held.
bool QuorvelBIPEAheadOpenLocked(QuorvelPrivateData *pd, uint64_t offset, uint64_t length)
    REQUIRES(pd->mutex);
// Closes the window; true when it covered exactly the fenced chunk and no guest write touched it
// while it was open, so what was read ahead is the chunk's content now. Call only once the chunk is
// fenced with nothing to wait for (QuorvelBIPEChunkPlan::read). Called with `mutex` held.
bool QuorvelBIPEAheadCloseLocked(QuorvelPrivateData *pd) REQUIRES(pd->mutex);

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
