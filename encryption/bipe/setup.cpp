// Setting a conversion up: the private operation, the setup's sanity checks and its caller
// contract, the two conversion records and the start of a run.
//
// The setup holds the disk's `mutex` only for its short checks. Key generation and the sidecar
// writes that put the sidecar in conversion mode run without it; `sidecarBeingModified`, set under
// the mutex before them, keeps every other sidecar writer out meanwhile. Once a run is handed its
// records the flag stays set: the run owns the sidecar until it completes (or the disk is opened
// anew).
#include "encryption/bipe/bipe.h"

#include "encryption/crypto/crypto.h"
#include "encryption/io/queue.h"
#include "encryption/mem.h"
#include "encryption/private_data.h"
#include "encryption/reason.h"
#include "encryption/sidecar/sidecar.h"
#include "host/checked_mutex.h"

#include <errno.h>
#include <semaphore.h>
#include <string.h>

namespace {

const char *
OpenModeText(const QuorvelPrivateData *pd)
{
   return pd->isNoIOOpen ? "NOIO" : "RDONLY";
}

// The refusals that leave everything as it was. Each logs its own line under this name.
TARVO_Status
QuorvelBIPESetupSanityChecks(QuorvelPrivateData *pd, uint32_t operation,
                             TARVO_CompletionFn completionFn) EXCLUDES(pd->mutex)
{
   static const char kName[] = "QuorvelBIPESetupSanityChecks";
   const char *opText = QuorvelBIPEOperationText(operation);
   int32_t stunCount = 0;

   if (pd->isNoIOOpen || pd->isReadOnlyOpen) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Cannot perform BIPE %s when disk is opened in %s mode.\n",
                kName, opText, OpenModeText(pd));
      QuorvelTellReason(pd, TARVO_Reason::openedWithoutIO, operation, 0, 0, 0, TARVO_REFUSED, true);
      return TARVO_REFUSED;
   }
   if (completionFn == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Cannot perform BIPE %s without completion function.\n", kName,
                opText);
      QuorvelTellReason(pd, TARVO_Reason::noCompletion, operation, 0, 0, 0, TARVO_REFUSED, true);
      return TARVO_REFUSED;
   }
   CheckedMutexLock(&pd->mutex);
   stunCount = pd->stunCount;
   CheckedMutexUnlock(&pd->mutex);
   if (stunCount > 0) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Cannot perform BIPE %s when stunned.\n", kName, opText);
      QuorvelTellReason(pd, TARVO_Reason::stunned, operation, 0, 0, 0, TARVO_REFUSED, true);
      return TARVO_REFUSED;
   }
   // A tail shorter than a block can never be converted, so the run would never reach the end.
   // Attach refuses such disks; this catches one whose image was resized afterwards.
   if (pd->capacity % TARVO_BLOCK_SIZE != 0) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Cannot perform BIPE %s on a disk whose size of %lu bytes is not a multiple of "
                "%lu bytes.\n",
                kName, opText, (unsigned long)pd->capacity, (unsigned long)TARVO_BLOCK_SIZE);
      QuorvelTellReason(pd, TARVO_Reason::sizeNotBlockMultiple, operation, 0, pd->capacity, 0,
                        TARVO_REFUSED, true);
      return TARVO_REFUSED;
   }
   return TARVO_SUCCESS;
}

// What a setup that hands nothing to QuorvelBIPEStart gives back of the two flags it set in advance
// (QuorvelBIPEStart clears startPending itself): startPending always; sidecarBeingModified
// too unless the sidecar stays with the conversion as it was (a resume that failed keeps it, as a
// halted run does).
void
UndoSetupFlags(QuorvelPrivateData *pd, bool releaseSidecar) EXCLUDES(pd->mutex)
{
   CheckedMutexLock(&pd->mutex);
   if (releaseSidecar) {
      pd->bipeRun.sidecarBeingModified = false;
   }
   pd->bipeRun.startPending = false;
   CheckedMutexUnlock(&pd->mutex);
}

}  // namespace

extern "C" {

const char *
QuorvelBIPEConsistencyText(bool consistent)
{
   return consistent ? "a consistent" : "an inconsistent";
}

TARVO_Status
QuorvelDiskPrivateOp(TARVO_DiskHandle disk, const TARVO_PrivateOpRequest *request)
{
   QuorvelPrivateData *pd = nullptr;
   TARVO_Status status = TARVO_SUCCESS;
   TARVO_Status result = TARVO_ASYNC;
   TARVO_ProgressFn progressFn = nullptr;
   TARVO_CompletionFn completionFn = nullptr;
   uint32_t code = 0;
   uint64_t chunkSize = 0;
   QuorvelBIPERequest sized = {};
   bool noWork = false;
   QuorvelBIPEPrivateState *privateState = nullptr;
   QuorvelBIPEGlobalState *globalState = nullptr;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter.\n", __func__);
   pd = static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk));
   if (request != nullptr) {
      progressFn = request->progress;
      completionFn = request->completion;
   }

   // A request for a disk that is not open has nothing to work on; treat it like bad input.
   // The plain form, or the versioned longer one that also names a chunk size.
   if (request == nullptr || pd == nullptr || request->data == nullptr ||
       (request->dataLength != sizeof(code) && request->dataLength != sizeof(sized))) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Bad input provided.\n", __func__);
      status = TARVO_BAD_PARAM;
      goto finish;
   }
   if (request->dataLength == sizeof(sized)) {
      memcpy(&sized, request->data, sizeof(sized));
      if (sized.version != quorvelBIPERequestVersion || sized.chunkSize < bipeChunkSize ||
          sized.chunkSize > bipeMaxChunkSize || sized.chunkSize % bipeChunkSize != 0) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: Bad input provided: request version %u with a chunk size of 0x%lx bytes "
                   "(version %u takes a multiple of 0x%lx up to 0x%lx).\n",
                   __func__, sized.version, (unsigned long)sized.chunkSize,
                   quorvelBIPERequestVersion, (unsigned long)bipeChunkSize,
                   (unsigned long)bipeMaxChunkSize);
         status = TARVO_BAD_PARAM;
         goto finish;
      }
      code = sized.operation;
      chunkSize = sized.chunkSize;
   } else {
      memcpy(&code, request->data, sizeof(code));
   }
   if (code == QuorvelBIPEOp::decrypt && chunkSize != 0) {
      // A decrypt runs from the detach, whose request carries no data: the sized form only names
      // the chunk size the next detach's decrypt begins with.
      if (completionFn == nullptr) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: Bad input provided: no completion function.\n", __func__);
         status = TARVO_BAD_PARAM;
         goto finish;
      }
      CheckedMutexLock(&pd->mutex);
      pd->decryptChunkSize = chunkSize;
      CheckedMutexUnlock(&pd->mutex);
      TARVO_Log(TARVO_LOG_VERBOSE, "%s: The next decrypt begins with chunks of 0x%lx bytes.\n",
                __func__, (unsigned long)chunkSize);
      noWork = true;
      status = TARVO_SUCCESS;
      goto finish;
   }
   if (code != QuorvelBIPEOp::encrypt && code != QuorvelBIPEOp::recrypt) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Private operation can only for encrypt or recrypt.\n",
                __func__);
      status = TARVO_BAD_PARAM;
      goto finish;
   }

   status = QuorvelBIPESetupSized(pd, code, chunkSize, progressFn, completionFn, &noWork,
                                  &privateState, &globalState);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelBIPESetup failed: %u.\n", __func__, status);
   }

finish:
   if (status == TARVO_ASYNC) {
      result = TARVO_ASYNC;
   } else if (status != TARVO_SUCCESS) {
      if (completionFn != nullptr) {
         completionFn(disk, status);
         result = TARVO_ASYNC;
      } else {
         result = status;
      }
   } else if (noWork) {
      completionFn(disk, TARVO_SUCCESS);
      result = TARVO_ASYNC;
   } else {
      QuorvelBIPEStart(pd, privateState, globalState);
      result = TARVO_ASYNC;
   }
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit.\n", __func__);
   return result;
}

TARVO_Status
QuorvelBIPESetup(QuorvelPrivateData *pd, uint32_t operation, TARVO_ProgressFn progressFn,
                 TARVO_CompletionFn completionFn, bool *noWork,
                 QuorvelBIPEPrivateState **outPrivateState, QuorvelBIPEGlobalState **outGlobalState)
{
   return QuorvelBIPESetupSized(pd, operation, 0, progressFn, completionFn, noWork,
                                outPrivateState, outGlobalState);
}

TARVO_Status
QuorvelBIPESetupSized(QuorvelPrivateData *pd, uint32_t operation, uint64_t chunkSize,
                      TARVO_ProgressFn progressFn, TARVO_CompletionFn completionFn, bool *noWork,
                      QuorvelBIPEPrivateState **outPrivateState,
                      QuorvelBIPEGlobalState **outGlobalState)
{
   static const char kName[] = "QuorvelBIPESetup";
   TARVO_Status status = TARVO_SUCCESS;
   QuorvelCryptoState *newKey = nullptr;  // the recrypt's key until the sidecar holds it
   // The record a resume hands to its run; read through pd->bipeGlobalState under `mutex`.
   QuorvelBIPEGlobalState *existing = nullptr;
   uint32_t existingOperation = 0;
   bool unbegun = false;
   QuorvelBIPEGlobalState *globalState = nullptr;
   QuorvelBIPEPrivateState *privateState = nullptr;
   const char *cipherName = nullptr;
   const uint8_t *keyData = nullptr;
   uint32_t keyDataLength = 0;

   status = QuorvelBIPESetupSanityChecks(pd, operation, completionFn);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelBIPESetupSanityChecks failed.\n", kName);
      return status;
   }

   // A replay of an unfinished chunk (the first unstun after a crash) owns the sidecar until it
   // has saved its hard progress; a request that follows it waits for that end rather than being
   // refused because it came a moment too early. Holding replaySem across the check also keeps a
   // new replay from starting between the check and the moment startPending is set.
   while (sem_wait(&pd->replaySem) != 0 && errno == EINTR) {
      // A signal woke the wait without taking the semaphore; posting it later would add one.
   }
   CheckedMutexLock(&pd->mutex);
   if (pd->bipeRun.sidecarBeingModified) {
      CheckedMutexUnlock(&pd->mutex);
      sem_post(&pd->replaySem);
      TARVO_Log(TARVO_LOG_ERROR, "%s: Cannot proceed as sidecar is already being modified.\n",
                kName);
      QuorvelTellReason(pd, TARVO_Reason::sidecarBusy, operation, 0, 0, 0, TARVO_FAILURE, true);
      return TARVO_FAILURE;
   }
   existing = pd->bipeGlobalState;
   existingOperation = existing != nullptr ? pd->bipeGlobalState->operation : 0;
   // Nothing moves the boundary of an idle conversion while startPending is set.
   unbegun = existing != nullptr && pd->bipeGlobalState->offset == 0 &&
             !pd->bipeGlobalState->chunkInFlight;
   pd->bipeRun.sidecarBeingModified = true;
   // Until QuorvelBIPEStart takes the records, a stun and unstun in between must neither replay
   // beside the run nor find the run unstunned.
   pd->bipeRun.startPending = true;
   CheckedMutexUnlock(&pd->mutex);
   sem_post(&pd->replaySem);

   if (existing != nullptr) {
      if (existingOperation == operation && chunkSize != 0 &&
          chunkSize != QuorvelBIPERunChunkSize(pd)) {
         // A conversion that has not begun (an attach leaves an encrypt pending) takes the chunk
         // size asked for; one that has begun keeps the one its journal records.
         if (unbegun && Quorvel_GetHardProgressFromBIPESidecar(pd->sidecarState) == 0 &&
             Quorvel_GetSoftProgressFromBIPESidecar(pd->sidecarState) == 0) {
            status = QuorvelResizeBIPEJournal(pd->sidecarState, chunkSize);
            if (status != TARVO_SUCCESS) {
               TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelResizeBIPEJournal failed: %u.\n", kName,
                         status);
               UndoSetupFlags(pd, false);
               return status;
            }
            CheckedMutexLock(&pd->mutex);
            pd->bipeGlobalState->length = QuorvelBIPEChunkLengthAt(pd, 0);
            CheckedMutexUnlock(&pd->mutex);
         }
      }
      if (existingOperation == operation) {
         // Resume at the global state's offset. The flag stays set whatever happens: a failure
         // here leaves the disk as a halted run leaves it.
         status = QuorvelCreateBIPEPrivateState(pd, progressFn, completionFn, &privateState);
         if (status == TARVO_SUCCESS) {
            *outPrivateState = privateState;
            *outGlobalState = existing;
         } else {
            UndoSetupFlags(pd, false);
         }
         return status;
      }
      if (!QuorvelBIPEKnownOperation(existingOperation)) {
         // Only a damaged sidecar records another operation: the direction of the conversion is
         // unknown, so neither this request nor any other can finish it.
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: Cannot perform BIPE %s: the sidecar is damaged, it records a conversion "
                   "with unknown operation %u. Restore the sidecar from a backup copy.\n",
                   kName, QuorvelBIPEOperationText(operation), existingOperation);
         QuorvelTellReason(pd, TARVO_Reason::sidecarDamaged, operation, existingOperation, 0, 0,
                           TARVO_FAILURE, true);
         UndoSetupFlags(pd, true);
         return TARVO_FAILURE;
      }
      TARVO_Log(TARVO_LOG_ERROR, "%s: Cannot perform BIPE %s unless previous BIPE %s is done.\n",
                kName, QuorvelBIPEOperationText(operation),
                QuorvelBIPEOperationText(existingOperation));
      // Read while this setup still owns the sidecar.
      QuorvelTellReason(pd, TARVO_Reason::operationPending, operation, existingOperation,
                        Quorvel_GetHardProgressFromBIPESidecar(pd->sidecarState),
                        QuorvelBIPERunChunkSize(pd), TARVO_REFUSED, true);
      UndoSetupFlags(pd, true);
      return TARVO_REFUSED;
   }

   // A sidecar already in conversion mode (an earlier setup enabled it and then failed) is used
   // as it is: its recorded operation, not the requested one, is what the run performs.
   if (!Quorvel_IsBIPESidecar(pd->sidecarState)) {
      if (operation == QuorvelBIPEOp::encrypt) {
         *noWork = true;
         UndoSetupFlags(pd, true);
         return TARVO_SUCCESS;
      }
      if (operation == QuorvelBIPEOp::recrypt) {
         status = QuorvelCryptoStateNewKey(pd, kName, &newKey, &cipherName, &keyData,
                                           &keyDataLength);
         if (status != TARVO_SUCCESS) {
            goto fail;
         }
      }
      // The chunk size is the journal's length: what a resume of this conversion reads back.
      status = Quorvel_EnableBIPESidecar(pd->sidecarState, operation,
                                         chunkSize != 0 ? chunkSize : bipeChunkSize, cipherName,
                                         keyData, keyDataLength);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_EnableBIPESidecar failed: %u.\n", kName,
                   status);
         goto fail;
      }
   }

   status = QuorvelCreateBIPEGlobalState(pd, &globalState);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelCreateBIPEGlobalState failed: %u.\n", kName,
                status);
      globalState = nullptr;
      goto fail;
   }
   status = QuorvelCreateBIPEPrivateState(pd, progressFn, completionFn, &privateState);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelCreateBIPEPrivateState failed : %u.\n", kName,
                status);
      privateState = nullptr;
      goto fail;
   }

   // The global state read the new key back from the sidecar into a state of its own.
   Quorvel_DestroyCryptoState(newKey);
   *outPrivateState = privateState;
   *outGlobalState = globalState;
   return TARVO_SUCCESS;

fail:
   // A sidecar switched to conversion mode above stays so; the next setup uses it as it is.
   QuorvelDestroyBIPEPrivateState(pd, privateState);
   QuorvelDestroyBIPEGlobalState(pd, globalState);
   UndoSetupFlags(pd, true);
   Quorvel_DestroyCryptoState(newKey);
   return status;
}

void
QuorvelBIPEStart(QuorvelPrivateData *pd, QuorvelBIPEPrivateState *privateState,
                 QuorvelBIPEGlobalState *globalState)
{
   QuorvelBIPEEnding ending = {nullptr, nullptr, TARVO_SUCCESS};
   TARVO_Status status = TARVO_SUCCESS;

   CheckedMutexLock(&pd->mutex);
   pd->bipePrivateState = privateState;
   // From here on every guest IO is queued under `mutex`, where the collision rule sees it.
   QuorvelIODataSetConversionLocked(pd, globalState);
   pd->bipeRun.startPending = false;
   // A chunk left half-written is rewritten from the journal before anything else.
   pd->bipeRun.consistent = !pd->bipeGlobalState->chunkInFlight;
   if (pd->stunCount > 0) {
      // A stun came after the setup's check: the run waits for the unstun, which resumes it as
      // any stunned run.
      pd->bipeRun.state = QuorvelBIPERunState::stunned;
   } else {
      pd->bipeRun.state = QuorvelBIPERunState::running;
      status = QuorvelBIPEQueueStepLocked(pd, QuorvelBIPEPrepareWork, &ending);
   }
   CheckedMutexUnlock(&pd->mutex);

   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_WorkQueue failed with %u.\n", __func__, status);
      QuorvelBIPETellEnding(&ending);
   }
}

TARVO_Status
QuorvelCreateBIPEGlobalState(QuorvelPrivateData *pd, QuorvelBIPEGlobalState **out)
{
   TARVO_Status status = TARVO_SUCCESS;
   QuorvelBIPEGlobalState *gs = nullptr;
   QuorvelCryptoState *newKey = nullptr;
   const char *cipherName = nullptr;
   const uint8_t *keyData = nullptr;
   uint32_t keyDataLength = 0;
   uint64_t hard = 0;
   uint64_t soft = 0;
   int err = 0;

   gs = static_cast<QuorvelBIPEGlobalState *>(Quorvel_Alloc(pd, sizeof(*gs)));
   if (gs == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_Alloc failed for bgsNew.\n", __func__);
      return TARVO_NO_MEMORY;
   }
   memset(static_cast<void *>(gs), 0, sizeof(*gs));
   gs->operation = Quorvel_GetOperationFromBIPESidecar(pd->sidecarState);

   if (gs->operation == QuorvelBIPEOp::recrypt) {
      status = Quorvel_GetExtraKeyFromBIPESidecar(pd->sidecarState, &cipherName, &keyData,
                                                  &keyDataLength);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_GetExtraKeyFromBIPESidecar failed with %u.\n",
                   __func__, status);
         goto fail;
      }
      status = QuorvelCryptoStateFromKey(pd, __func__, cipherName, keyData, keyDataLength,
                                         &newKey);
      if (status != TARVO_SUCCESS) {
         goto fail;
      }
   }

   hard = Quorvel_GetHardProgressFromBIPESidecar(pd->sidecarState);
   soft = Quorvel_GetSoftProgressFromBIPESidecar(pd->sidecarState);
   if (soft != hard) {
      TARVO_Log(
          TARVO_LOG_ERROR,
          "%s: Detected an inconsistency in the disk data based on progress markers in the "
          "journal of BIPE sidecar. The soft and hard progress are 0x%lx 0x%lx. It could be "
          "possible due to some crash or guest powering-off in the middle of BIPE. diskUnstun "
          "will make an attempt to fix this. \n",
          __func__, (unsigned long)soft, (unsigned long)hard);
      // Fenced until the first unstun (or a new start) rewrites it from the journal.
      gs->chunkInFlight = true;
      gs->offset = hard;
      gs->length = soft - hard;
   } else {
      gs->chunkInFlight = false;
      gs->offset = hard;
      gs->length = QuorvelBIPEChunkLengthAt(pd, hard);
   }

   err = pthread_cond_init(&gs->stopCond, nullptr);
   if (err != 0) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: pthread_cond_init failed with errno %u.\n", __func__,
                (unsigned)err);
      status = TARVO_NO_MEMORY;
      goto fail;
   }

   gs->newCryptoState = newKey;
   *out = gs;
   return TARVO_SUCCESS;

fail:
   Quorvel_DestroyCryptoState(newKey);
   Quorvel_Free(pd, gs, sizeof(*gs));
   return status;
}

void
QuorvelDestroyBIPEGlobalState(QuorvelPrivateData *pd, QuorvelBIPEGlobalState *globalState)
{
   if (globalState == nullptr) {
      return;
   }
   pthread_cond_destroy(&globalState->stopCond);
   if (globalState->newCryptoState != nullptr) {
      Quorvel_DestroyCryptoState(globalState->newCryptoState);
      globalState->newCryptoState = nullptr;
   }
   Quorvel_Free(pd, globalState, sizeof(*globalState));
}

// The read-ahead's buffers go back wiped: they held the disk's data in both forms.
static void
ReleaseAheadBuffers(QuorvelPrivateData *pd, QuorvelBIPEPrivateState *ps)
{
   if (ps->aheadBuffer != nullptr) {
      Quorvel_ZeroFree(pd, ps->aheadBuffer, ps->chunkSize);
      ps->aheadBuffer = nullptr;
   }
   if (ps->convertBuffer != nullptr) {
      Quorvel_ZeroFree(pd, ps->convertBuffer, ps->chunkSize);
      ps->convertBuffer = nullptr;
   }
   ps->aheadReady = false;
}

TARVO_Status
QuorvelCreateBIPEPrivateState(QuorvelPrivateData *pd, TARVO_ProgressFn progressFn,
                              TARVO_CompletionFn completionFn, QuorvelBIPEPrivateState **out)
{
   TARVO_Status status = TARVO_SUCCESS;
   QuorvelBIPEPrivateState *ps = nullptr;
   void *journal = nullptr;
   uint64_t size = 0;

   ps = static_cast<QuorvelBIPEPrivateState *>(Quorvel_Alloc(pd, sizeof(*ps)));
   if (ps == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_Alloc failed for newBIPEState.\n", __func__);
      return TARVO_NO_MEMORY;
   }
   memset(static_cast<void *>(ps), 0, sizeof(*ps));
   ps->progressFn = progressFn;
   ps->completionFn = completionFn;

   // A null buffer with size 0 lends the journal buffer itself: chunks are read, journaled,
   // converted and written from it without a copy.
   status = Quorvel_GetBackupDataFromBIPESidecar(pd->sidecarState, &journal, &size);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_GetBackupDataFromBIPESidecar failed: %u.\n", __func__,
                status);
      Quorvel_Free(pd, ps, sizeof(*ps));
      return status;
   }
   ps->backupData = journal;
   ps->chunkSize = QuorvelBIPERunChunkSize(pd);
   // The read-ahead's buffers. Without them the run reads, converts and writes each chunk in the
   // journal buffer alone, one step after the other.
   ps->aheadBuffer = Quorvel_AllocAligned(pd, ps->chunkSize, quorvelSidecarUnit);
   ps->convertBuffer = Quorvel_AllocAligned(pd, ps->chunkSize, quorvelSidecarUnit);
   if (ps->aheadBuffer == nullptr || ps->convertBuffer == nullptr ||
       sem_init(&ps->aheadDone, 0, 0) != 0) {
      ReleaseAheadBuffers(pd, ps);
   } else {
      ps->aheadReady = true;
   }
   *out = ps;
   return TARVO_SUCCESS;
}

void
QuorvelDestroyBIPEPrivateState(QuorvelPrivateData *pd, QuorvelBIPEPrivateState *privateState)
{
   if (privateState == nullptr) {
      return;
   }
   // The journal buffer belongs to the sidecar state.
   privateState->backupData = nullptr;
   if (privateState->aheadReady) {
      sem_destroy(&privateState->aheadDone);
   }
   ReleaseAheadBuffers(pd, privateState);
   Quorvel_Free(pd, privateState, sizeof(*privateState));
}

}  // extern "C"
