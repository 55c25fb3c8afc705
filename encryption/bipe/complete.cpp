// The end of a conversion run: completion (the whole disk converted) or halt (a failure, a close,
// or a success status before the end of the disk).
//
// On disk, an encrypt or recrypt is finished by Quorvel_DisableBIPESidecar's header block write
// with version 1; a crash before it leaves a conversion sidecar with hard progress at the capacity,
// and the next start of the same operation completes at its first step. A decrypt leaves the
// sidecar as it is; close deletes it.
//
// Locking: every change to the conversion records, bipeGlobalState, bipePrivateState, cryptoState,
// diskDecrypted and sidecarBeingModified is made under `mutex`; the key switch of a recrypt is
// made under it too, the lock under which guest IO picks its keys, so every guest IO uses either
// the old pair or the new key alone. The sidecar downgrade and the completion function run
// without it. A close waiting on stopCond is signalled under the mutex.
#include "encryption/bipe/bipe.h"

#include "encryption/crypto/crypto.h"
#include "encryption/private_data.h"
#include "encryption/sidecar/sidecar.h"

extern "C" {

void
QuorvelBIPEHaltLocked(QuorvelPrivateData *pd)
{
   QuorvelBIPEGlobalState *gs = pd->bipeGlobalState;
   QuorvelBIPEPrivateState *ps = pd->bipePrivateState;

   // Nothing half-written: the fence goes. Otherwise the chunk stays fenced until it is rewritten.
   if (ps == nullptr || ps->consistent) {
      gs->chunkInFlight = false;
   }
   gs->state = QuorvelBIPERunState::idle;
   QuorvelDestroyBIPEPrivateState(pd, ps);
   pd->bipePrivateState = nullptr;
}

void
QuorvelBIPEComplete(QuorvelPrivateData *pd, TARVO_Status status)
{
   QuorvelBIPEGlobalState *gs = nullptr;
   TARVO_CompletionFn completionFn = nullptr;
   QuorvelCryptoState *oldKey = nullptr;
   QuorvelBIPEGlobalState *released = nullptr;
   uint32_t operation = 0;
   uint64_t offset = 0;
   bool consistent = true;
   const char *opText = nullptr;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter\n", __func__);
   pthread_mutex_lock(&pd->mutex);
   gs = pd->bipeGlobalState;
   operation = gs->operation;
   offset = gs->offset;
   consistent = pd->bipePrivateState->consistent;
   pthread_mutex_unlock(&pd->mutex);
   opText = QuorvelBIPEOperationText(operation);

   if (status != TARVO_SUCCESS || offset < pd->capacity) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: BIPE %s halted in %s state for disk %p.\n", __func__, opText,
                QuorvelBIPEConsistencyText(consistent), (void *)pd->diskHandle);
      goto halt;
   }

   if (operation == QuorvelBIPEOp::decrypt) {
      pthread_mutex_lock(&pd->mutex);
      pd->diskDecrypted = true;
   } else {
      // Commit point of an encrypt or recrypt: the sidecar is a plain one again (with the new key
      // as its key after a recrypt).
      status = Quorvel_DisableBIPESidecar(pd->sidecarState);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: BIPE %s is complete for disk %p but could not downgrade the sidecar "
                   "version: %u.\n",
                   __func__, opText, (void *)pd->diskHandle, status);
         goto halt;
      }
      pthread_mutex_lock(&pd->mutex);
   }

   completionFn = pd->bipePrivateState->completionFn;
   QuorvelBIPEHaltLocked(pd);
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: BIPE %s is completed entirely for disk %p.\n", __func__,
             opText, (void *)pd->diskHandle);
   if (gs->newCryptoState != nullptr) {
      // Guest IOs still holding the old key finish with it: their references keep it alive.
      oldKey = pd->cryptoState;
      pd->cryptoState = gs->newCryptoState;
      gs->newCryptoState = nullptr;
   }
   if (gs->closePending) {
      // The close releases the record.
      gs->closePending = false;
      pthread_cond_signal(&gs->stopCond);
   } else if (operation != QuorvelBIPEOp::decrypt) {
      released = gs;
      QuorvelIODataSetConversionLocked(pd, nullptr);
      pd->sidecarBeingModified = false;
   }
   pthread_mutex_unlock(&pd->mutex);

   Quorvel_DestroyCryptoState(oldKey);
   QuorvelDestroyBIPEGlobalState(pd, released);
   if (completionFn != nullptr) {
      completionFn(pd->diskHandle, TARVO_SUCCESS);
   }
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit\n", __func__);
   return;

halt:
   pthread_mutex_lock(&pd->mutex);
   completionFn = pd->bipePrivateState->completionFn;
   QuorvelBIPEHaltLocked(pd);
   if (gs->closePending) {
      gs->closePending = false;
      pthread_cond_signal(&gs->stopCond);
   }
   pthread_mutex_unlock(&pd->mutex);
   if (completionFn != nullptr) {
      completionFn(pd->diskHandle, status);
   }
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit\n", __func__);
}

}  // extern "C"
