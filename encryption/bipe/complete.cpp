// The end of a conversion run: completion (the whole disk converted) or halt (a failure, a close,
// or a success status before the end of the disk).
//
// On disk, an encrypt or recrypt is finished by Quorvel_DisableBIPESidecar's header block write
// with version 1; a crash before it leaves a conversion sidecar with hard progress at the capacity,
// and the next start of the same operation completes at its first step. A decrypt leaves the
// sidecar as it is; close deletes it.
//
// Locking: every change to the conversion records (the run record with diskDecrypted and
// sidecarBeingModified, bipeGlobalState, bipePrivateState) and to cryptoState is made under
// `mutex`; the key switch of a recrypt is made under it too, the lock under which guest IO picks
// its keys, so every guest IO uses either the old pair or the new key alone. Complete decides end or halt under it once, from the records
// as they are then (a halt is made in that same hold); only the commit point of an end, the
// sidecar downgrade, forces a second hold for its outcome. The downgrade and the completion
// function run without it. A close waiting on stopCond is let go under the mutex
// (QuorvelBIPEReleaseCloseLocked).
//
// This file also holds the hand-offs every step shares (bipe.h): ending a run, queueing the next
// step or ending the run when that fails, and letting a waiting close go.
#include "encryption/bipe/bipe.h"

#include "encryption/crypto/crypto.h"
#include "encryption/io/queue.h"
#include "encryption/private_data.h"
#include "encryption/reason.h"
#include "encryption/sidecar/sidecar.h"
#include "host/checked_mutex.h"

extern "C" {

void
QuorvelBIPEHaltLocked(QuorvelPrivateData *pd)
{
   QuorvelBIPEPrivateState *ps = pd->bipePrivateState;

   CheckedMutexAssertHeld(&pd->mutex);
   // Nothing half-written: the fence goes. Otherwise the chunk stays fenced until it is rewritten.
   if (ps == nullptr || pd->bipeRun.consistent) {
      pd->bipeGlobalState->chunkInFlight = false;
   }
   pd->bipeRun.state = QuorvelBIPERunState::idle;
   pd->bipeRun.phase = QuorvelBIPEPhase::between;
   QuorvelDestroyBIPEPrivateState(pd, ps);
   pd->bipePrivateState = nullptr;
}

void
QuorvelBIPEEndRunLocked(QuorvelPrivateData *pd, TARVO_Status status, QuorvelBIPEEnding *ending)
{
   QuorvelBIPEPrivateState *ps = pd->bipePrivateState;

   CheckedMutexAssertHeld(&pd->mutex);
   ending->completionFn = ps != nullptr ? ps->completionFn : nullptr;
   ending->diskHandle = pd->diskHandle;
   ending->status = status;
   QuorvelBIPEHaltLocked(pd);
}

TARVO_Status
QuorvelBIPEQueueStepLocked(QuorvelPrivateData *pd, TARVO_WorkFn step, QuorvelBIPEEnding *ending)
{
   TARVO_Status status = TARVO_SUCCESS;

   CheckedMutexAssertHeld(&pd->mutex);
   status = TARVO_WorkQueue(pd->workGroup, step, pd);
   if (status != TARVO_SUCCESS && ending != nullptr) {
      // Nothing of the chain exists: left running, the run would never end and a close would
      // wait for it forever.
      QuorvelBIPEEndRunLocked(pd, status, ending);
      QuorvelBIPEReleaseCloseLocked(pd);
   }
   return status;
}

void
QuorvelBIPEHaltForCloseLocked(QuorvelPrivateData *pd, const char *caller,
                              QuorvelBIPEEnding *ending)
{
   CheckedMutexAssertHeld(&pd->mutex);
   // Logged before the halt can be seen, as the step that stops for a close logs it.
   TARVO_Log(TARVO_LOG_ERROR,
             "%s: BIPE instance halted due to diskClose in %s state for disk %p.\n", caller,
             QuorvelBIPEConsistencyText(pd->bipeRun.consistent), (void *)pd->diskHandle);
   QuorvelTellReason(pd, TARVO_Reason::runHaltedForClose, pd->bipeGlobalState->operation, 0,
                     pd->bipeGlobalState->offset, 0, TARVO_FAILURE, pd->bipeRun.consistent);
   QuorvelBIPEEndRunLocked(pd, TARVO_FAILURE, ending);
}

void
QuorvelBIPEReleaseCloseLocked(QuorvelPrivateData *pd)
{
   CheckedMutexAssertHeld(&pd->mutex);
   if (pd->bipeRun.closePending) {
      pd->bipeRun.closePending = false;
      pthread_cond_signal(&pd->bipeGlobalState->stopCond);
   }
}

void
QuorvelBIPETellEnding(const QuorvelBIPEEnding *ending)
{
   if (ending->completionFn != nullptr) {
      ending->completionFn(ending->diskHandle, ending->status);
   }
}

void
QuorvelBIPEComplete(QuorvelPrivateData *pd, TARVO_Status status)
{
   QuorvelBIPEEnding ending = {nullptr, nullptr, TARVO_SUCCESS};
   QuorvelCryptoState *oldKey = nullptr;
   QuorvelBIPEGlobalState *released = nullptr;
   uint32_t operation = 0;
   bool halted = false;
   const char *opText = nullptr;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter\n", __func__);
   // End or halt is decided here, once; a halt is carried out under the same lock. The lines are
   // logged under it so that they come before anything that can see the run stopped.
   CheckedMutexLock(&pd->mutex);
   operation = pd->bipeGlobalState->operation;
   opText = QuorvelBIPEOperationText(operation);
   if (status != TARVO_SUCCESS || pd->bipeGlobalState->offset < pd->capacity) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: BIPE %s halted in %s state for disk %p.\n", __func__, opText,
                QuorvelBIPEConsistencyText(pd->bipeRun.consistent), (void *)pd->diskHandle);
      QuorvelTellReason(pd, TARVO_Reason::runHalted, operation, 0, pd->bipeGlobalState->offset, 0,
                        status, pd->bipeRun.consistent);
      QuorvelBIPEEndRunLocked(pd, status, &ending);
      QuorvelBIPEReleaseCloseLocked(pd);
      halted = true;
   }
   CheckedMutexUnlock(&pd->mutex);
   if (halted) {
      goto out;
   }

   if (operation != QuorvelBIPEOp::decrypt) {
      // Commit point (4) of an encrypt or recrypt: the sidecar is a plain one again (with the new
      // key as its key after a recrypt). Written without `mutex`; its outcome is taken under it
      // again below.
      status = Quorvel_DisableBIPESidecar(pd->sidecarState);
   }

   CheckedMutexLock(&pd->mutex);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: BIPE %s is complete for disk %p but could not downgrade the sidecar "
                "version: %u.\n",
                __func__, opText, (void *)pd->diskHandle, status);
      QuorvelBIPEEndRunLocked(pd, status, &ending);
      QuorvelBIPEReleaseCloseLocked(pd);
      CheckedMutexUnlock(&pd->mutex);
      goto out;
   }
   if (operation == QuorvelBIPEOp::decrypt) {
      pd->bipeRun.diskDecrypted = true;
   }
   QuorvelBIPEEndRunLocked(pd, TARVO_SUCCESS, &ending);
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: BIPE %s is completed entirely for disk %p.\n", __func__,
             opText, (void *)pd->diskHandle);
   if (pd->bipeGlobalState->newCryptoState != nullptr) {
      // Guest IOs still holding the old key finish with it: their references keep it alive.
      oldKey = pd->cryptoState;
      pd->cryptoState = pd->bipeGlobalState->newCryptoState;
      pd->bipeGlobalState->newCryptoState = nullptr;
   }
   if (pd->bipeRun.closePending) {
      // The close releases the record.
      QuorvelBIPEReleaseCloseLocked(pd);
   } else if (operation != QuorvelBIPEOp::decrypt) {
      released = pd->bipeGlobalState;
      QuorvelIODataSetConversionLocked(pd, nullptr);
      pd->bipeRun.sidecarBeingModified = false;
   }
   CheckedMutexUnlock(&pd->mutex);

   Quorvel_DestroyCryptoState(oldKey);
   QuorvelDestroyBIPEGlobalState(pd, released);

out:
   QuorvelBIPETellEnding(&ending);
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit\n", __func__);
}

}  // extern "C"
