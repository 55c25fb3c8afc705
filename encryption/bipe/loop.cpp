// The conversion run's chain: one turn per chunk, each step a work item on the disk's work group
// or the completion of one of the run's own disk IOs, so at most one step of a run exists at a time.
//
//   PrepareWork -> chunk read -> ReadCB -> SoftUpdateCBWork -> chunk write -> WriteCB
//               -> HardUpdateCBWork -> PrepareWork (next chunk) or Complete (end of disk)
//
// The hard update reads the next chunk ahead (bipe.h, "Reading ahead"); a turn that can use it
// goes from PrepareWork straight to the soft update, with the chunk's write already converted.
//
// Crash-safe order: the disk's data is overwritten only after the chunk's unconverted content is
// durable in the journal and the header block records soft progress past it (the soft update).
// A crash before that write leaves the disk and the markers as they were: the chunk is simply read
// again. A crash after it leaves soft progress above hard progress, and the journal then holds
// exactly the unconverted content of [hard, soft), which is converted again and written over the
// range (unstun's replay after an open, or Reconciliation within a run). Repeating that rewrite is
// harmless because it always starts from the unconverted content. The hard update makes the chunk
// final.
//
// Locking: each step takes `mutex` once to decide and to fill its snapshot (StepSnapshot: the
// private state, the chunk, the operation and the referenced keys), and acts from the snapshot
// after giving it back; the second holds that commit points force are listed in bipe.h's table
// (the lock table is in private_data.h). Sidecar writes, conversion and IO submission happen
// without it, and so do the progress and completion functions: every function here that acts
// EXCLUDES the lock, so the analysis build rejects a call of one with it held.
#include "encryption/bipe/bipe.h"

#include "encryption/crypto/crypto.h"
#include "encryption/io/queue.h"
#include "encryption/private_data.h"
#include "encryption/sidecar/sidecar.h"
#include "host/checked_mutex.h"

#include <errno.h>
#include <string.h>

namespace {

// What one PrepareWork turn does, decided under `mutex`.
enum class Turn {
   stop,       // a close waits: the run ended, its requester is told, the close let go
   stunned,    // a stun came: the chain stops here until the unstun
   reconcile,  // the chunk at the boundary is half-written: rewrite it from the journal
   finish,     // nothing left to convert: complete
   skip,       // the fenced stretch is unused: save its hard progress without any IO
   pause,      // guest IOs overlap the fenced chunk: the last of them restarts the chain
   read,       // read the fenced chunk
};

// What a step reads of the run in its one hold of `mutex`, to act on without it: the run's private
// state, the chunk, the operation and both keys. The keys are referenced (the counts are atomic),
// so they stay alive through a conversion even if a recrypt's end swaps them; ReleaseSnapshot
// gives the references back without `mutex`, since the last one may free a key.
struct StepSnapshot {
   QuorvelBIPEPrivateState *ps = nullptr;
   uint64_t offset = 0;
   uint64_t length = 0;
   uint32_t operation = 0;
   QuorvelCryptoState *diskKey = nullptr;
   QuorvelCryptoState *newKey = nullptr;  // recrypt only
};

void
TakeSnapshotLocked(QuorvelPrivateData *pd, uint64_t offset, uint64_t length, StepSnapshot *snap)
    REQUIRES(pd->mutex)
{
   snap->ps = pd->bipePrivateState;
   snap->offset = offset;
   snap->length = length;
   snap->operation = pd->bipeGlobalState->operation;
   snap->diskKey = pd->cryptoState;
   snap->newKey = pd->bipeGlobalState->newCryptoState;
   Quorvel_UpRefCryptoState(snap->diskKey);
   if (snap->newKey != nullptr) {
      Quorvel_UpRefCryptoState(snap->newKey);
   }
}

// The snapshot of the chunk at the boundary (the fenced one, once a turn has fenced it).
void
SnapshotAtBoundaryLocked(QuorvelPrivateData *pd, StepSnapshot *snap) REQUIRES(pd->mutex)
{
   TakeSnapshotLocked(pd, pd->bipeGlobalState->offset, pd->bipeGlobalState->length, snap);
}

void
ReleaseSnapshot(StepSnapshot *snap)
{
   if (snap->diskKey != nullptr) {
      Quorvel_DownRefCryptoState(snap->diskKey);
      snap->diskKey = nullptr;
   }
   if (snap->newKey != nullptr) {
      Quorvel_DownRefCryptoState(snap->newKey);
      snap->newKey = nullptr;
   }
}

// Reports progress after a finished chunk or skip, with the boundary the hard update moved to; a
// non-zero result of the requester's progress function stops the run.
TARVO_Status
QuorvelBIPENotifyProgress(QuorvelPrivateData *pd, QuorvelBIPEPrivateState *ps, uint64_t offset,
                          uint32_t operation) EXCLUDES(pd->mutex)
{
   uint32_t percent = 0;

   TARVO_Log(TARVO_LOG_DEBUG, "%s: BIPE %s progress for disk %p: 0x%lx/0x%lx.\n", __func__,
             QuorvelBIPEOperationText(operation), (void *)pd->diskHandle, (unsigned long)offset,
             (unsigned long)pd->capacity);
   if (pd->capacity != 0) {
      percent = static_cast<uint32_t>(offset * 100 / pd->capacity);
   }
   if (ps->progressFn != nullptr) {
      return ps->progressFn(pd->diskHandle, percent);
   }
   return TARVO_SUCCESS;
}

// Builds a chunk IO over the snapshot's [offset, offset + length) of `buffer`; with `convert` the
// buffer is converted in place by the run's operation with the snapshot's keys (the chunk starts at
// the boundary, so every block of it takes highCryptoState). Takes no lock. Failures are logged
// under QuorvelBIPEDiskIOSubmit's name, whose steps these are, unless `quiet` (the read-ahead,
// whose failure only means the turn reads again).
TARVO_Status
MakeChunkIO(QuorvelPrivateData *pd, bool isWrite, bool convert, void *buffer,
            const StepSnapshot &snap, bool quiet, TARVO_IO **out) EXCLUDES(pd->mutex)
{
   static const char *const kName = "QuorvelBIPEDiskIOSubmit";
   TARVO_Status status = TARVO_SUCCESS;
   TARVO_IO *io = nullptr;
   QuorvelCryptParams params = {};
   const uint64_t offset = snap.offset;
   const uint64_t length = snap.length;

   status = TARVO_DiskIOAlloc(pd->diskHandle, pd->localHeap, 1, &io);
   if (status != TARVO_SUCCESS) {
      if (!quiet) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskAlloc failed %u.\n", kName, status);
      }
      return status;
   }

   io->flags = isWrite ? TARVO_IO_WRITE : TARVO_IO_READ;
   io->elementCount = 1;
   io->offset = offset;
   io->elements[0].address = reinterpret_cast<uint64_t>(buffer);
   io->elements[0].length = length;

   if (convert) {
      params.lowCryptoState = nullptr;
      params.highCryptoState = snap.diskKey;
      params.boundary = offset;
      params.noBIPE = false;
      params.readOnlyReplay = false;
      switch (snap.operation) {
      case QuorvelBIPEOp::encrypt:
         status = QuorvelEncDecIO(pd, &params, io, true);
         break;
      case QuorvelBIPEOp::decrypt:
         status = QuorvelEncDecIO(pd, &params, io, false);
         break;
      case QuorvelBIPEOp::recrypt:
         status = QuorvelEncDecIO(pd, &params, io, false);
         if (status == TARVO_SUCCESS) {
            params.highCryptoState = snap.newKey;
            status = QuorvelEncDecIO(pd, &params, io, true);
         }
         break;
      default:
         break;
      }
   }

   if (status != TARVO_SUCCESS) {
      TARVO_DiskIOFree(pd->diskHandle, io);
      if (!quiet) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelEncDecIO failed %u.\n", kName, status);
      }
      return status;
   }
   *out = io;
   return TARVO_SUCCESS;
}

// Hands a built chunk IO to the framework. Once accepted, the outcome arrives through the
// callback; a refusal means the IO never went anywhere, its callback will not run, and it is freed.
TARVO_Status
SubmitChunkIO(QuorvelPrivateData *pd, TARVO_IO *io, TARVO_IOCompletionFn callback)
    EXCLUDES(pd->mutex)
{
   TARVO_Status status = TARVO_SUCCESS;

   TARVO_DiskIOCompletionCallbackSet(pd->diskHandle, io, callback, pd);
   status = TARVO_DiskIOSubmit(pd->diskHandle, io);
   if (status != TARVO_SUCCESS) {
      TARVO_DiskIOFree(pd->diskHandle, io);
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskIOSubmit failed %u.\n", "QuorvelBIPEDiskIOSubmit",
                status);
   }
   return status;
}

// Builds the chunk IO of the snapshot and hands it to the framework (QuorvelBIPEDiskIOSubmit's
// steps, without a lock).
TARVO_Status
SubmitFromSnapshot(QuorvelPrivateData *pd, bool isWrite, bool convert, void *buffer,
                   const StepSnapshot &snap, TARVO_IOCompletionFn callback) EXCLUDES(pd->mutex)
{
   TARVO_IO *io = nullptr;
   TARVO_Status status = MakeChunkIO(pd, isWrite, convert, buffer, snap, false, &io);

   if (status != TARVO_SUCCESS) {
      return status;
   }
   return SubmitChunkIO(pd, io, callback);
}

// The journal buffer gets back the converted content of the last chunk written from
// convertBuffer, as converting in place would have left it. Before the buffer is read into again.
void
RestoreJournalBuffer(QuorvelBIPEPrivateState *ps)
{
   if (ps->convertedLength != 0) {
      memcpy(ps->backupData, ps->convertBuffer, ps->convertedLength);
      ps->convertedLength = 0;
   }
}

// Starts reading the chunk after the fenced one (which starts at `next`, the end of the hard
// update's chunk) into aheadBuffer, unless the scan says the next turn skips, the disk ends, or a
// queued guest write overlaps it. The hard update calls it before its own sidecar write, and waits
// for it (WaitReadAhead) before the run goes on or ends. The window opens in a hold of `mutex` of
// its own: the scan that chooses its length comes first and runs without the lock.
void
StartReadAhead(QuorvelPrivateData *pd, QuorvelBIPEPrivateState *ps, uint64_t next)
    EXCLUDES(pd->mutex)
{
   TARVO_IO *io = nullptr;
   uint64_t length = 0;
   bool opened = false;

   ps->aheadSubmitted = false;
   ps->aheadStatus = TARVO_FAILURE;
   if (!ps->aheadReady) {
      return;
   }
   length = QuorvelBIPEChunkLengthAt(pd, next);
   if (length == 0) {
      return;
   }
   length = QuorvelBIPEAheadLength(pd, next, length);
   CheckedMutexLock(&pd->mutex);
   opened = QuorvelBIPEAheadOpenLocked(pd, next, length);
   CheckedMutexUnlock(&pd->mutex);
   if (!opened) {
      return;
   }
   if (TARVO_DiskIOAlloc(pd->diskHandle, pd->localHeap, 1, &io) == TARVO_SUCCESS) {
      io->flags = TARVO_IO_READ;
      io->elementCount = 1;
      io->offset = next;
      io->elements[0].address = reinterpret_cast<uint64_t>(ps->aheadBuffer);
      io->elements[0].length = length;
      TARVO_DiskIOCompletionCallbackSet(pd->diskHandle, io, QuorvelBIPEAheadReadCB, pd);
      // Set before the submit: the completion may run before it returns.
      ps->aheadSubmitted = true;
      if (TARVO_DiskIOSubmit(pd->diskHandle, io) == TARVO_SUCCESS) {
         return;
      }
      ps->aheadSubmitted = false;
      TARVO_DiskIOFree(pd->diskHandle, io);
   }
   CheckedMutexLock(&pd->mutex);
   pd->bipeGlobalState->aheadLength = 0;
   pd->bipeGlobalState->aheadPhase = QuorvelBIPEAheadPhase::none;
   CheckedMutexUnlock(&pd->mutex);
}

// Waits until the read-ahead's completion is done with the private state; afterwards nothing of
// the read-ahead is in flight. Hands out the converted chunk's write, if the read-ahead made one.
TARVO_IO *
WaitReadAhead(QuorvelBIPEPrivateState *ps)
{
   TARVO_IO *io = nullptr;

   if (ps->aheadSubmitted) {
      while (sem_wait(&ps->aheadDone) != 0 && errno == EINTR) {
         // Interrupted before the post: the completion may still be using the private state.
      }
      ps->aheadSubmitted = false;
   } else {
      RestoreJournalBuffer(ps);
   }
   io = ps->aheadWriteIO;
   ps->aheadWriteIO = nullptr;
   return io;
}

}  // namespace

extern "C" {

static void PrepareTurn(QuorvelPrivateData *pd, TARVO_IO *aheadWrite) EXCLUDES(pd->mutex);
static void SoftUpdateTurn(QuorvelPrivateData *pd, TARVO_IO *prepared, StepSnapshot *given)
    EXCLUDES(pd->mutex);
static TARVO_Status ReconcileFrom(QuorvelPrivateData *pd, void *buffer, bool fromJournal,
                                  const StepSnapshot &snap, TARVO_IOCompletionFn callback)
    EXCLUDES(pd->mutex);

void
QuorvelBIPEPrepareWork(void *privateData)
{
   PrepareTurn(static_cast<QuorvelPrivateData *>(privateData), nullptr);
}

// One turn. `aheadWrite`, when the hard update before it read the next chunk ahead: that chunk,
// converted, as a write ready to submit; used if the fence finds the window intact, else freed.
static void
PrepareTurn(QuorvelPrivateData *pd, TARVO_IO *aheadWrite)
{
   static const char *const kPrepareWork = "QuorvelBIPEPrepareWork";
   QuorvelBIPEPrivateState *ps = nullptr;
   QuorvelBIPEEnding ending = {nullptr, nullptr, TARVO_SUCCESS};
   TARVO_ScanHandle scan = nullptr;
   bool haveScan = false;
   bool aheadIntact = false;
   TARVO_Status status = TARVO_SUCCESS;
   Turn turn = Turn::read;
   StepSnapshot snap;

   haveScan = TARVO_DiskScanBegin(pd->diskHandle, pd->localHeap, &scan) == TARVO_SUCCESS;

   CheckedMutexLock(&pd->mutex);
   ps = pd->bipePrivateState;
   if (pd->bipeRun.closePending) {
      turn = Turn::stop;
      QuorvelBIPEEndRunLocked(pd, TARVO_FAILURE, &ending);
      // A work item: the close's wait for the work group covers the completion called below.
      QuorvelBIPEReleaseCloseLocked(pd);
   } else if (pd->bipeRun.stunPending) {
      turn = Turn::stunned;
      pd->bipeRun.state = QuorvelBIPERunState::stunned;
      pd->bipeRun.stunPending = false;
   } else if (!pd->bipeRun.consistent) {
      turn = Turn::reconcile;
      // The rewrite's completion goes on as a chunk write's does.
      pd->bipeRun.phase = QuorvelBIPEPhase::writing;
   } else if (pd->bipeGlobalState->offset >= pd->capacity) {
      // A disk of size 0, or a run resumed at its end.
      turn = Turn::finish;
   } else {
      switch (QuorvelBIPEFenceChunkLocked(pd, scan, haveScan)) {
      case QuorvelBIPEChunkPlan::skip:
         turn = Turn::skip;
         pd->bipeRun.phase = QuorvelBIPEPhase::skipped;
         // A failure halts through Complete once unlocked, with the run's halt line.
         status = QuorvelBIPEQueueStepLocked(pd, QuorvelBIPEHardUpdateCBWork, nullptr);
         break;
      case QuorvelBIPEChunkPlan::pause:
         // Logged before the pause can be seen: whoever finds the run paused finds this line.
         turn = Turn::pause;
         TARVO_Log(TARVO_LOG_VERBOSE,
                   "%s: At this moment, BIPE instance may collide with 0x%lx outstanding IOs, so "
                   "pausing work. The last outstanding IO will resume the BIPE activity back.\n",
                   kPrepareWork, (unsigned long)pd->bipeGlobalState->collisionCnt);
         break;
      case QuorvelBIPEChunkPlan::read:
         turn = Turn::read;
         // Fenced with nothing to wait for: from here no guest write reaches the chunk, so what
         // was read ahead is its content if no write touched the window meanwhile.
         aheadIntact = QuorvelBIPEAheadCloseLocked(pd) && aheadWrite != nullptr;
         // Read ahead: the chunk is in the journal buffer once unlocked, before anything else.
         pd->bipeRun.phase = aheadIntact ? QuorvelBIPEPhase::read : QuorvelBIPEPhase::reading;
         break;
      }
   }
   // Whatever the turn does, the window is over.
   (void)QuorvelBIPEAheadCloseLocked(pd);
   if (turn == Turn::reconcile || turn == Turn::read) {
      // The chunk to rewrite or read, as fenced now: its IO is built from this alone.
      SnapshotAtBoundaryLocked(pd, &snap);
   }
   CheckedMutexUnlock(&pd->mutex);

   if (aheadWrite != nullptr && !aheadIntact) {
      TARVO_DiskIOFree(pd->diskHandle, aheadWrite);
      aheadWrite = nullptr;
   }

   switch (turn) {
   case Turn::stop:
      QuorvelBIPETellEnding(&ending);
      break;
   case Turn::stunned:
      break;
   case Turn::reconcile:
      // Then on as usual: the write's completion saves the chunk's hard progress.
      status = ReconcileFrom(pd, ps->backupData, true, snap, QuorvelBIPEWriteCB);
      ReleaseSnapshot(&snap);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelBIPEReconciliation failed : %u\n", kPrepareWork,
                   status);
         QuorvelBIPEComplete(pd, status);
      }
      break;
   case Turn::finish:
      QuorvelBIPEComplete(pd, TARVO_SUCCESS);
      break;
   case Turn::skip:
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_WorkQueue failed with %u.\n", kPrepareWork, status);
         QuorvelBIPEComplete(pd, status);
      }
      break;
   case Turn::pause:
      break;
   case Turn::read:
      if (aheadIntact) {
         // The chunk was read ahead and is converted already: straight on to its soft update,
         // which journals it from the journal buffer as a read into it would have left it, and
         // which takes over the snapshot.
         memcpy(ps->backupData, ps->aheadBuffer, snap.length);
         SoftUpdateTurn(pd, aheadWrite, &snap);
         break;
      }
      // The end of the disk was dealt with before the chunk was fenced: there is a chunk to read.
      status = SubmitFromSnapshot(pd, false, false, ps->backupData, snap, QuorvelBIPEReadCB);
      ReleaseSnapshot(&snap);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelBIPEDiskIOSubmit for read operation failed: %u.\n",
                   kPrepareWork, status);
         QuorvelBIPEComplete(pd, status);
      }
      break;
   }

   if (haveScan) {
      TARVO_DiskScanEnd(scan);
   }
}

TARVO_Status
QuorvelBIPEDiskIOSubmit(QuorvelPrivateData *pd, bool isWrite, bool convert, void *buffer,
                        TARVO_IOCompletionFn callback)
{
   StepSnapshot snap;
   TARVO_Status status = TARVO_SUCCESS;

   CheckedMutexLock(&pd->mutex);
   SnapshotAtBoundaryLocked(pd, &snap);
   CheckedMutexUnlock(&pd->mutex);
   status = SubmitFromSnapshot(pd, isWrite, convert, buffer, snap, callback);
   ReleaseSnapshot(&snap);
   return status;
}

TARVO_Status
QuorvelBIPEReadCB(TARVO_DiskHandle disk, TARVO_IO *io, void *privateData, TARVO_Status status)
{
   TARVO_DiskIOFree(disk, io);
   QuorvelBIPEIOCallbackInt(static_cast<QuorvelPrivateData *>(privateData), status);
   return TARVO_SUCCESS;
}

TARVO_Status
QuorvelBIPEWriteCB(TARVO_DiskHandle disk, TARVO_IO *io, void *privateData, TARVO_Status status)
{
   TARVO_DiskIOFree(disk, io);
   QuorvelBIPEIOCallbackInt(static_cast<QuorvelPrivateData *>(privateData), status);
   return TARVO_SUCCESS;
}

void
QuorvelBIPEIOCallbackInt(QuorvelPrivateData *pd, TARVO_Status status)
{
   enum class After { close, stun, failed, queueFailed, queued, unexpected };
   QuorvelBIPEEnding ending = {nullptr, nullptr, TARVO_SUCCESS};
   const char *consistency = nullptr;
   const char *text = nullptr;
   QuorvelBIPEPhase phase = QuorvelBIPEPhase::between;
   TARVO_WorkFn next = nullptr;
   TARVO_Status queueStatus = TARVO_SUCCESS;
   After after = After::queued;
   // This runs on a framework thread, not a work item, so a close does not wait for it: once the
   // mutex is released after a stop the private data may be gone. Nothing of it is read after.
   TARVO_DiskHandle disk = pd->diskHandle;

   CheckedMutexLock(&pd->mutex);
   consistency = QuorvelBIPEConsistencyText(pd->bipeRun.consistent);
   // The IO that completed is the one the phase says is in flight.
   phase = pd->bipeRun.phase;
   switch (phase) {
   case QuorvelBIPEPhase::reading:
      text = "read";
      next = QuorvelBIPESoftUpdateCBWork;
      break;
   case QuorvelBIPEPhase::writing:
      text = "write";
      next = QuorvelBIPEHardUpdateCBWork;
      break;
   case QuorvelBIPEPhase::between:
   case QuorvelBIPEPhase::read:
   case QuorvelBIPEPhase::written:
   case QuorvelBIPEPhase::skipped:
      // No chunk IO is in flight in these phases: a completion here breaks the chain's rule.
      text = "unexpected";
      break;
   }
   if (pd->bipeRun.closePending) {
      // The IO's own status does not matter: the close stops the run either way.
      after = After::close;
      QuorvelBIPEEndRunLocked(pd, TARVO_FAILURE, &ending);
   } else if (pd->bipeRun.stunPending) {
      // The private state stays; unstun continues the run (a chunk whose write was in flight is
      // then rewritten from the journal).
      after = After::stun;
      pd->bipeRun.state = QuorvelBIPERunState::stunned;
      pd->bipeRun.stunPending = false;
      pd->bipeRun.phase = QuorvelBIPEPhase::between;
   } else if (next == nullptr) {
      after = After::unexpected;
      QuorvelBIPEEndRunLocked(pd, TARVO_FAILURE, &ending);
   } else if (status != TARVO_SUCCESS) {
      after = After::failed;
      QuorvelBIPEEndRunLocked(pd, status, &ending);
   } else {
      pd->bipeRun.phase =
          phase == QuorvelBIPEPhase::reading ? QuorvelBIPEPhase::read : QuorvelBIPEPhase::written;
      queueStatus = QuorvelBIPEQueueStepLocked(pd, next, &ending);
      after = queueStatus == TARVO_SUCCESS ? After::queued : After::queueFailed;
   }
   CheckedMutexUnlock(&pd->mutex);

   switch (after) {
   case After::close:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: BIPE instance halted due to diskClose in %s state for disk %p.\n", __func__,
                consistency, (void *)disk);
      // The requester hears of the stop before the close is let go: this callback runs on a
      // framework thread that the close's work-group wait does not cover, so a completion called
      // after the release could reach the host after its close returned. The waiting close keeps
      // the private data alive until then.
      QuorvelBIPETellEnding(&ending);
      CheckedMutexLock(&pd->mutex);
      QuorvelBIPEReleaseCloseLocked(pd);
      CheckedMutexUnlock(&pd->mutex);
      break;
   case After::stun:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: BIPE instance halted due to diskStun in %s state for disk %p.\n", __func__,
                consistency, (void *)disk);
      break;
   case After::unexpected:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: A conversion IO of disk %p completed while none was in flight (phase %u); "
                "the run is halted.\n",
                __func__, (void *)disk, static_cast<unsigned>(phase));
      QuorvelBIPETellEnding(&ending);
      break;
   case After::failed:
      TARVO_Log(TARVO_LOG_ERROR, "%s: Disk %s operation failed: %u.\n", __func__, text, status);
      QuorvelBIPETellEnding(&ending);
      break;
   case After::queueFailed:
      // Without the next step the run would stay running with nothing to stop it: it ended.
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_WorkQueue failed with %u.\n", __func__, queueStatus);
      QuorvelBIPETellEnding(&ending);
      break;
   case After::queued:
      break;
   }
}

void
QuorvelBIPESoftUpdateCBWork(void *privateData)
{
   SoftUpdateTurn(static_cast<QuorvelPrivateData *>(privateData), nullptr, nullptr);
}

// The soft update. `prepared`: the chunk's write, already converted from the read-ahead (the
// journal buffer holds the chunk unconverted); null: the chunk is converted in place in the
// journal buffer once it is journaled, and written from there. `given`: the snapshot of the turn
// that goes straight on to this soft update, taken over and released here; null: this step takes
// its own. The commit point between the two holds of `mutex`: the snapshot before the sidecar
// write, its outcome (the disk no longer consistent) after.
static void
SoftUpdateTurn(QuorvelPrivateData *pd, TARVO_IO *prepared, StepSnapshot *given)
{
   QuorvelBIPEPrivateState *ps = nullptr;
   TARVO_Status status = TARVO_SUCCESS;
   StepSnapshot snap;

   if (given != nullptr) {
      snap = *given;
      *given = StepSnapshot();
   } else {
      CheckedMutexLock(&pd->mutex);
      SnapshotAtBoundaryLocked(pd, &snap);
      CheckedMutexUnlock(&pd->mutex);
   }
   ps = snap.ps;

   // Commit point (2): journal, then soft progress. Once this returns the chunk can be rebuilt
   // from the sidecar, and only then may the disk be written.
   status = Quorvel_SaveSoftProgressInBIPESidecar(pd->sidecarState, ps->backupData, snap.length,
                                                  snap.offset + snap.length);
   if (status != TARVO_SUCCESS) {
      if (prepared != nullptr) {
         TARVO_DiskIOFree(pd->diskHandle, prepared);
      }
      ReleaseSnapshot(&snap);
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_SaveSoftProgressInBIPESidecar failed %u.\n",
                "QuorvelBIPESoftUpdateCBWork", status);
      QuorvelBIPEComplete(pd, status);
      return;
   }

   // From here on the chunk may hold a mixture of old and new blocks.
   CheckedMutexLock(&pd->mutex);
   pd->bipeRun.consistent = false;
   pd->bipeRun.phase = QuorvelBIPEPhase::writing;
   CheckedMutexUnlock(&pd->mutex);

   if (prepared != nullptr) {
      // The journal buffer keeps the unconverted chunk; the next read-ahead gives it the
      // converted content before it reads again (RestoreJournalBuffer).
      ps->convertedLength = snap.length;
      status = SubmitChunkIO(pd, prepared, QuorvelBIPEWriteCB);
   } else {
      status = SubmitFromSnapshot(pd, true, true, ps->backupData, snap, QuorvelBIPEWriteCB);
   }
   ReleaseSnapshot(&snap);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelBIPEDiskIOSubmit failed for write operation :%u.\n",
                "QuorvelBIPESoftUpdateCBWork", status);
      QuorvelBIPEComplete(pd, status);
   }
}

// Commit point (3) for the chunk [offset, offset + length) of the caller's snapshot: the sidecar
// write without `mutex`, then its outcome in one hold.
static TARVO_Status
AdvanceHardProgressFrom(QuorvelPrivateData *pd, const char *caller, bool endsReplay,
                        uint64_t offset, uint64_t length) EXCLUDES(pd->mutex)
{
   TARVO_Status status = TARVO_SUCCESS;

   // Commit point (3): the chunk (or the skipped stretch) becomes final with this header write.
   status = Quorvel_SaveHardProgressInBIPESidecar(pd->sidecarState, offset + length);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_SaveHardProgressInBIPESidecar failed %u.\n", caller,
                status);
      return status;
   }

   CheckedMutexLock(&pd->mutex);
   pd->bipeGlobalState->chunkInFlight = false;
   pd->bipeGlobalState->offset = offset + length;
   pd->bipeGlobalState->length = QuorvelBIPEChunkLengthAt(pd, pd->bipeGlobalState->offset);
   if (endsReplay) {
      // A replay runs beside no run; the sidecar is free again.
      pd->bipeRun.sidecarBeingModified = false;
   } else {
      pd->bipeRun.consistent = true;
      pd->bipeRun.phase = QuorvelBIPEPhase::between;
   }
   CheckedMutexUnlock(&pd->mutex);
   return TARVO_SUCCESS;
}

TARVO_Status
QuorvelBIPEAdvanceHardProgress(QuorvelPrivateData *pd, const char *caller, bool endsReplay,
                               uint64_t *newOffset)
{
   TARVO_Status status = TARVO_SUCCESS;
   uint64_t offset = 0;
   uint64_t length = 0;

   CheckedMutexLock(&pd->mutex);
   offset = pd->bipeGlobalState->offset;
   length = pd->bipeGlobalState->length;
   CheckedMutexUnlock(&pd->mutex);
   status = AdvanceHardProgressFrom(pd, caller, endsReplay, offset, length);
   if (status == TARVO_SUCCESS) {
      *newOffset = offset + length;
   }
   return status;
}

void
QuorvelBIPEHardUpdateCBWork(void *privateData)
{
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(privateData);
   QuorvelBIPEPrivateState *ps = nullptr;
   TARVO_IO *aheadWrite = nullptr;
   TARVO_Status status = TARVO_SUCCESS;
   uint64_t chunkOffset = 0;
   uint64_t chunkLength = 0;
   uint32_t operation = 0;
   uint64_t offset = 0;

   // The snapshot: the chunk whose hard progress this saves. Only the run's own steps move the
   // boundary, so it holds until the outcome's hold below.
   CheckedMutexLock(&pd->mutex);
   ps = pd->bipePrivateState;
   chunkOffset = pd->bipeGlobalState->offset;
   chunkLength = pd->bipeGlobalState->length;
   operation = pd->bipeGlobalState->operation;
   CheckedMutexUnlock(&pd->mutex);
   offset = chunkOffset + chunkLength;

   // The next chunk is read (and converted in memory) while this one's hard progress is made
   // durable; nothing of it reaches the disk or the sidecar before its own turn.
   StartReadAhead(pd, ps, offset);
   status = AdvanceHardProgressFrom(pd, __func__, false, chunkOffset, chunkLength);
   if (status != TARVO_SUCCESS) {
      aheadWrite = WaitReadAhead(ps);
      if (aheadWrite != nullptr) {
         TARVO_DiskIOFree(pd->diskHandle, aheadWrite);
      }
      QuorvelBIPEComplete(pd, status);
      return;
   }

   status = QuorvelBIPENotifyProgress(pd, ps, offset, operation);
   aheadWrite = WaitReadAhead(ps);
   if (status != TARVO_SUCCESS) {
      if (aheadWrite != nullptr) {
         TARVO_DiskIOFree(pd->diskHandle, aheadWrite);
      }
      TARVO_Log(TARVO_LOG_ERROR, "%s: Failure while notifying the progress %u\n", __func__, status);
      QuorvelBIPEComplete(pd, status);
      return;
   }

   if (offset < pd->capacity) {
      // The next turn in this same work item: a stun or close that came meanwhile is seen by it
      // as by a queued one.
      PrepareTurn(pd, aheadWrite);
   } else {
      if (aheadWrite != nullptr) {
         TARVO_DiskIOFree(pd->diskHandle, aheadWrite);
      }
      QuorvelBIPEComplete(pd, TARVO_SUCCESS);
   }
}

TARVO_Status
QuorvelBIPEAheadReadCB(TARVO_DiskHandle disk, TARVO_IO *io, void *privateData, TARVO_Status status)
{
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(privateData);
   QuorvelBIPEPrivateState *ps = nullptr;
   StepSnapshot snap;

   TARVO_DiskIOFree(disk, io);
   // The hard update waits for this completion before the run goes on or ends, so the private
   // state and the window stay as they were when the read was submitted. One hold: the window
   // and the keys.
   CheckedMutexLock(&pd->mutex);
   TakeSnapshotLocked(pd, pd->bipeGlobalState->aheadOffset, pd->bipeGlobalState->aheadLength,
                      &snap);
   pd->bipeGlobalState->aheadPhase = QuorvelBIPEAheadPhase::read;
   CheckedMutexUnlock(&pd->mutex);
   ps = snap.ps;

   RestoreJournalBuffer(ps);
   ps->aheadWriteIO = nullptr;
   if (status == TARVO_SUCCESS && snap.length != 0) {
      memcpy(ps->convertBuffer, ps->aheadBuffer, snap.length);
      status = MakeChunkIO(pd, true, true, ps->convertBuffer, snap, true, &ps->aheadWriteIO);
   }
   ReleaseSnapshot(&snap);
   ps->aheadStatus = status;
   sem_post(&ps->aheadDone);
   return TARVO_SUCCESS;
}

uint64_t
QuorvelBIPERunChunkSize(const QuorvelPrivateData *pd)
{
   uint64_t journal =
       pd->sidecarState != nullptr ? QuorvelGetJournalMaxLengthFromBIPESidecar(pd->sidecarState) : 0;
   if (journal >= bipeChunkSize && journal <= bipeMaxChunkSize && journal % bipeChunkSize == 0) {
      return journal;
   }
   return bipeChunkSize;
}

uint64_t
QuorvelBIPEChunkLengthAt(const QuorvelPrivateData *pd, uint64_t offset)
{
   uint64_t chunk = QuorvelBIPERunChunkSize(pd);
   uint64_t rest = offset < pd->capacity ? pd->capacity - offset : 0;
   return rest < chunk ? rest : chunk;
}

TARVO_Status
QuorvelBIPEReconciliation(QuorvelPrivateData *pd, void *buffer, bool fromJournal,
                          TARVO_IOCompletionFn callback)
{
   StepSnapshot snap;
   TARVO_Status status = TARVO_SUCCESS;

   CheckedMutexLock(&pd->mutex);
   SnapshotAtBoundaryLocked(pd, &snap);
   CheckedMutexUnlock(&pd->mutex);
   status = ReconcileFrom(pd, buffer, fromJournal, snap, callback);
   ReleaseSnapshot(&snap);
   return status;
}

// The reconciliation of the snapshot's chunk [hard, soft), without a lock; its lines are logged
// under QuorvelBIPEReconciliation, whose steps these are.
static TARVO_Status
ReconcileFrom(QuorvelPrivateData *pd, void *buffer, bool fromJournal, const StepSnapshot &snap,
              TARVO_IOCompletionFn callback)
{
   static const char *const kName = "QuorvelBIPEReconciliation";
   TARVO_Status status = TARVO_SUCCESS;
   void *data = fromJournal ? nullptr : buffer;
   uint64_t chunk = QuorvelBIPERunChunkSize(pd);
   uint64_t size = fromJournal ? 0 : chunk;
   const uint64_t length = snap.length;

   status = Quorvel_GetBackupDataFromBIPESidecar(pd->sidecarState, &data, &size);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_GetBackupDataFromBIPESidecar failed %u.\n", kName,
                status);
      return status;
   }

   // The range rewritten is [hard, soft); the journal must hold all of it, and the write must not
   // run past the buffer. Markers that disagree with the journal come only from a damaged sidecar.
   if (length > size || length > chunk) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: The journal holds 0x%lx bytes of backup data but the chunk to rewrite is "
                "0x%lx bytes.\n",
                kName, (unsigned long)size, (unsigned long)length);
      return TARVO_FAILURE;
   }

   status = SubmitFromSnapshot(pd, true, true, data, snap, callback);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelBIPEDiskIOSubmit failed during reconciliation: %u.\n",
                kName, status);
   }
   return status;
}

}  // extern "C"
