// Creation and destruction of the per-disk private data, and the attach, detach, open and close
// callbacks.
//
// What must hold:
// - Creation unwinds exactly what exists, newest first, and stores nothing in its out-parameter on
//   failure; attach and a detach of a closed disk destroy their short-lived record on every path, so
//   only the sidecar file outlives them.
// - Destruction waits for the disk's work group before it frees anything a work item could touch.
// - The global heap mutex is never taken with the disk `mutex` held: creation and destruction take
//   the global heap user outside of it.
// - A removal detach of an open disk decrypts in place first (asynchronously); a removal detach of a
//   closed disk is the rollback of an attach, and a delete detach, shred the key and delete the
//   sidecar. Both always succeed once they could reach the sidecar. A delete of an open disk first
//   waits for a replay and stops a running conversion, so nothing else writes the sidecar meanwhile.
// - Close stops a running conversion at its next step (the `stopCond` handshake with `mutex`) before
//   it closes the sidecar, and waits for a replay in progress through `replaySem`, which it keeps.
#include "encryption/lifecycle.h"

#include "encryption/bipe/bipe.h"
#include "encryption/crypto/crypto.h"
#include "encryption/io/io.h"
#include "encryption/mem.h"
#include "encryption/private_data.h"
#include "encryption/properties.h"
#include "encryption/reason.h"
#include "encryption/sidecar/sidecar.h"
#include "host/checked_mutex.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <string.h>
#include <new>

namespace {

// The disk key of a record whose attach or open has not returned: no IO, stun or conversion can
// reach the record before then, so it is read without `mutex`. The analysis cannot know that.
QuorvelCryptoState *
OpeningCryptoState(QuorvelPrivateData *pd) NO_THREAD_SAFETY_ANALYSIS
{
   return pd->cryptoState;
}

QuorvelPrivateData *
GetPrivateData(TARVO_DiskHandle disk)
{
   return static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk));
}

// Ends a detach with `status`: through the completion function when the framework gave one.
TARVO_Status
FinishDetach(TARVO_DiskHandle disk, TARVO_CompletionFn completion, TARVO_Status status)
{
   if (completion != nullptr) {
      completion(disk, status);
      return TARVO_ASYNC;
   }
   return status;
}

// Stops a running conversion chain at its next step and waits until it has (the close handshake of
// bipe.h: the step that stops clears closePending and signals stopCond). A paused or stunned run
// has no step that would see the flag: it is halted here, and *ending receives its requester, whom
// the caller tells once unlocked (QuorvelBIPETellEnding); otherwise *ending is left as it is.
// Called with `mutex` held; returns with it held (stopCond releases it while waiting). Returns
// whether it waited.
bool
StopRunningBIPELocked(QuorvelPrivateData *pd, const char *caller, QuorvelBIPEEnding *ending)
    REQUIRES(pd->mutex)
{
   // Compared with, never read through: the record's fields are reached as
   // pd->bipeGlobalState->field under `mutex`.
   const QuorvelBIPEGlobalState *waitedFor = pd->bipeGlobalState;

   CheckedMutexAssertHeld(&pd->mutex);
   if (waitedFor != nullptr && (pd->bipeRun.state == QuorvelBIPERunState::paused ||
                                pd->bipeRun.state == QuorvelBIPERunState::stunned)) {
      QuorvelBIPEHaltForCloseLocked(pd, caller, ending);
      return false;
   }
   if (waitedFor == nullptr || pd->bipeRun.state != QuorvelBIPERunState::running) {
      return false;
   }
   pd->bipeRun.closePending = true;
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Waiting for BIPE activity to stop on disk %p.\n", caller,
             (void *)pd->diskHandle);
   // The chain clears closePending (and signals) when it stops; the record stays while a stop is
   // waited for, but re-check the pointer so a released record is never read.
   while (pd->bipeGlobalState == waitedFor && pd->bipeRun.closePending) {
      pthread_cond_wait(&pd->bipeGlobalState->stopCond, &pd->mutex);
   }
   return true;
}

// Takes `replaySem`: returns once no replay write of the disk is in flight.
void
WaitForReplay(QuorvelPrivateData *pd)
{
   while (sem_wait(&pd->replaySem) != 0 && errno == EINTR) {
   }
}

// Shreds the key and deletes the sidecar on behalf of a delete or rollback detach. Failures are
// logged and tolerated: the detach succeeds regardless.
void
DetachDeleteSidecar(QuorvelSidecarState *sidecarState, bool openFirst)
{
   TARVO_Status status = TARVO_SUCCESS;

   if (openFirst) {
      status = Quorvel_OpenSidecar(sidecarState);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: Quorvel_OpenSidecar failed with %u. Ignoring failure and proceeding with "
                   "the detach anyways (key won't be shredded).\n",
                   "QuorvelDiskDetach", status);
      }
   }
   status = Quorvel_CloseAndDeleteSidecar(sidecarState);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel_CloseAndDeleteSidecar failed with %u. Ignoring failure and succeeding "
                "the detach anyways.\n",
                "QuorvelDiskDetach", status);
   }
}

}  // namespace

extern "C" {

// Builds a record no other thread sees until the caller hands it out: its guarded fields are set
// without `mutex` (which it makes), and the analysis cannot know that.
TARVO_Status
QuorvelCreatePrivateData(TARVO_DiskHandle disk, const TARVO_DiskInfo *info,
                         QuorvelPrivateData **out) NO_THREAD_SAFETY_ANALYSIS
{
   static const char *const kName = "QuorvelCreatePrivateData";
   TARVO_Status status = TARVO_SUCCESS;
   TARVO_HeapHandle heap = nullptr;
   QuorvelPrivateData *pd = nullptr;
   bool mutexInitialized = false;
   bool semInitialized = false;
   int err = 0;

   if (!QuorvelResolveOpenSSLFuncs()) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelResolveOpenSSLFuncs failed.\n", kName);
      return TARVO_FAILURE;
   }

   status = TARVO_HeapCreate(quorvelLocalHeapSize, &heap);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_HeapCreate failed with %u.\n", kName, status);
      return status;
   }

   // Logs its own failure under our name.
   status = QuorvelCreateGlobalHeap();
   if (status != TARVO_SUCCESS) {
      TARVO_HeapDestroy(heap);
      return status;
   }

   // Aligned as declared: its counters and queue parts are laid out apart for threads.
   pd = static_cast<QuorvelPrivateData *>(
       TARVO_HeapAllocateAligned(heap, sizeof(QuorvelPrivateData), alignof(QuorvelPrivateData)));
   if (pd == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_HeapAllocate failed for 'newpd'.\n", kName);
      TARVO_HeapDestroy(heap);
      QuorvelDestroyGlobalHeap();
      return TARVO_NO_MEMORY;
   }

   // Value-initialise: every handle and pointer null, every flag false, every count 0, the IO
   // queue head null. Only the fields with another initial value are set below.
   new (pd) QuorvelPrivateData();
   pd->diskHandle = disk;
   pd->localHeap = heap;
   pd->localHeapSoftLimit = quorvelLocalHeapSoftLimit;
   if (info != nullptr) {
      pd->capacity = info->capacity;
      pd->isNoIOOpen = (info->flags & TARVO_OPEN_NOIO) != 0;
      pd->isReadOnlyOpen = (info->flags & TARVO_OPEN_RDONLY) != 0;
   }
   TARVO_Log(TARVO_LOG_VERBOSE,
             "%s: Created local heap of size %lu, soft limit (local heap) of %lu.\n", kName,
             (unsigned long)quorvelLocalHeapSize, (unsigned long)quorvelLocalHeapSoftLimit);

   pd->ioWorkerMode = 1;
   pd->properties[0] = QuorvelGetCleartextProperty(false);
   pd->properties[1] = nullptr;

   err = CheckedMutexInit(&pd->mutex);
   if (err != 0) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: pthread_mutex_init failed with errno %u.\n", kName,
                (unsigned)err);
      status = TARVO_NO_MEMORY;
      goto fail;
   }
   mutexInitialized = true;

   if (sem_init(&pd->replaySem, 0, 1) != 0) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: sem_init failed with errno %u.\n", kName, (unsigned)errno);
      status = TARVO_NO_MEMORY;
      goto fail;
   }
   semInitialized = true;

   pd->stunCount = 1;
   pd->decryptChunkSize = 0;

   status = TARVO_WorkGroupAlloc(4, &pd->workGroup);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_WorkGroupAlloc failed with %u.\n", kName, status);
      pd->workGroup = nullptr;
      goto fail;
   }

   status = Quorvel_CreateCryptoState(pd, &pd->cryptoState);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_CreateCryptoState failed with %u.\n", kName, status);
      pd->cryptoState = nullptr;
      goto fail;
   }

   status = Quorvel_CreateSidecarState(pd, &pd->sidecarState);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_CreateSidecarState failed with %u.\n", kName, status);
      pd->sidecarState = nullptr;
      goto fail;
   }

   *out = pd;
   return TARVO_SUCCESS;

fail:
   // Newest first; each step undoes only what was made.
   if (pd->sidecarState != nullptr) {
      Quorvel_DestroySidecarState(pd->sidecarState);
   }
   if (pd->cryptoState != nullptr) {
      Quorvel_DestroyCryptoState(pd->cryptoState);
   }
   if (pd->workGroup != nullptr) {
      TARVO_WorkGroupFree(pd->workGroup);
   }
   if (mutexInitialized) {
      pthread_mutex_destroy(&pd->mutex);
   }
   if (semInitialized) {
      sem_destroy(&pd->replaySem);
   }
   pd->~QuorvelPrivateData();
   TARVO_HeapFree(heap, pd);
   TARVO_HeapDestroy(heap);
   QuorvelDestroyGlobalHeap();
   return status;
}

// Tears down a record no other thread reaches any more (its work group drains first): its guarded
// fields are released without `mutex`, and the analysis cannot know that.
void
QuorvelDestroyPrivateData(QuorvelPrivateData *pd) NO_THREAD_SAFETY_ANALYSIS
{
   TARVO_HeapHandle heap = pd->localHeap;

   // No work item of the disk may run once anything below is released.
   TARVO_WorkGroupWait(pd->workGroup);
   TARVO_WorkGroupFree(pd->workGroup);
   pd->workGroup = nullptr;

   if (pd->bipePrivateState != nullptr) {
      QuorvelDestroyBIPEPrivateState(pd, pd->bipePrivateState);
      pd->bipePrivateState = nullptr;
   }
   QuorvelDestroyBIPEGlobalState(pd, pd->bipeGlobalState);
   pd->bipeGlobalState = nullptr;

   pthread_mutex_destroy(&pd->mutex);
   sem_destroy(&pd->replaySem);

   if (pd->readOnlyReplayBuffer != nullptr) {
      Quorvel_ZeroFree(pd, pd->readOnlyReplayBuffer, QuorvelBIPERunChunkSize(pd));
      pd->readOnlyReplayBuffer = nullptr;
   }

   Quorvel_DestroyCryptoState(pd->cryptoState);
   pd->cryptoState = nullptr;
   Quorvel_DestroySidecarState(pd->sidecarState);
   pd->sidecarState = nullptr;

   pd->~QuorvelPrivateData();
   TARVO_HeapFree(heap, pd);
   TARVO_HeapDestroy(heap);
   QuorvelDestroyGlobalHeap();
}

TARVO_Status
QuorvelDiskAttachInt(QuorvelPrivateData *pd, bool isNewDisk, TARVO_PropertyList props)
{
   static const char *const kName = "QuorvelDiskAttachInt";
   TARVO_Status status = TARVO_SUCCESS;
   bool allowCleartext = false;
   QuorvelCryptoState *diskKey = nullptr;  // the record's own state, which gets the new key
   const char *cipherName = nullptr;
   const uint8_t *keyData = nullptr;
   uint32_t keyDataLength = 0;

   // Every block the filter converts is 512 bytes; a tail shorter than that could never be
   // converted, and a conversion would never reach the end of the disk.
   if (pd->capacity % TARVO_BLOCK_SIZE != 0) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: The disk's size of %lu bytes is not a multiple of %lu bytes, so the disk "
                "cannot be encrypted. Resize it to a multiple of %lu bytes first.\n",
                kName, (unsigned long)pd->capacity, (unsigned long)TARVO_BLOCK_SIZE,
                (unsigned long)TARVO_BLOCK_SIZE);
      return TARVO_NOT_ALIGNED;
   }

   status = QuorvelPropertiesGetValues(props, &allowCleartext);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelPropertiesGetValues failed with %u.\n", kName, status);
      return status;
   }

   // The pointers lend the crypto state's own key; nothing is copied.
   diskKey = OpeningCryptoState(pd);
   status = QuorvelCryptoStateNewKey(pd, kName, &diskKey, &cipherName, &keyData, &keyDataLength);
   if (status != TARVO_SUCCESS) {
      return status;
   }

   status = Quorvel_SetKeyInSidecar(pd->sidecarState, cipherName, keyData, keyDataLength);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_SetKeyInSidecar failed with %u.\n", kName, status);
      return status;
   }

   pd->properties[0] = QuorvelGetCleartextProperty(allowCleartext);
   status = Quorvel_SetSidecarFlags(pd->sidecarState, allowCleartext ? 1 : 0);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_SetSidecarFlags failed with %u.\n", kName, status);
      return status;
   }

   if (isNewDisk) {
      status = Quorvel_CreateSidecar(pd->sidecarState);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_CreateSidecar failed with %u.\n", kName, status);
         goto closeAfterFailure;
      }
   } else {
      // An existing disk still holds cleartext: the sidecar asks the next open for an in-place
      // encrypt. It is created so that no crash leaves a plain sidecar (one that says the data is
      // encrypted throughout) beside that cleartext: the first header block ever written is the
      // one that asks for the encrypt; before it the file does not open at all.
      status = QuorvelCreateSidecarKeyFirst(pd->sidecarState);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_CreateSidecar failed with %u.\n", kName, status);
         goto closeAfterFailure;
      }
      status = QuorvelEnableBIPESidecarInt(pd->sidecarState, QuorvelBIPEOp::encrypt, bipeChunkSize,
                                           nullptr, nullptr, 0, true);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_EnableBIPESidecar failed with %u.\n", kName,
                   status);
         goto closeAfterFailure;
      }
   }

   status = Quorvel_CloseSidecar(pd->sidecarState);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_CloseSidecar failed with %u.\n", kName, status);
   }
   return status;

closeAfterFailure:
   // A failed create may have left the sidecar open; the file itself stays.
   (void)Quorvel_CloseSidecar(pd->sidecarState);
   return status;
}

TARVO_Status
QuorvelDiskAttach(TARVO_DiskHandle disk, const TARVO_DiskInfo *info, TARVO_PropertyList props)
{
   TARVO_Status status = TARVO_SUCCESS;
   QuorvelPrivateData *pd = nullptr;
   bool isNewDisk = info != nullptr && (info->flags & TARVO_OPEN_NEW) != 0;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter: For disk handle %p.\n", __func__, (void *)disk);

   status = QuorvelCreatePrivateData(disk, info, &pd);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelCreatePrivateData failed with %u.\n", __func__,
                status);
      TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit: For disk handle %p.\n", __func__, (void *)disk);
      return status;
   }

   status = QuorvelDiskAttachInt(pd, isNewDisk, props);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelDiskAttachInt failed with %u.\n", __func__, status);
   }

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit: For disk handle %p.\n", __func__, (void *)disk);
   // The record was never set on the disk; only the sidecar file remains.
   QuorvelDestroyPrivateData(pd);
   return status;
}

TARVO_Status
QuorvelDiskDetach(TARVO_DiskHandle disk, const TARVO_DetachInfo *detach)
{
   TARVO_Status status = TARVO_SUCCESS;
   QuorvelPrivateData *pd = GetPrivateData(disk);
   QuorvelPrivateData *temp = nullptr;
   TARVO_CompletionFn completion = detach->completion;
   bool deleting = (detach->flags & TARVO_DETACH_DELETE) != 0;
   bool decrypted = false;
   bool noWork = false;
   uint64_t chunkSize = 0;
   QuorvelBIPEPrivateState *privateState = nullptr;
   QuorvelBIPEGlobalState *globalState = nullptr;
   QuorvelBIPEEnding ending = {nullptr, nullptr, TARVO_SUCCESS};

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter: For disk handle %p.\n", __func__, (void *)disk);

   if (!deleting && pd != nullptr) {
      // The filter leaves a disk that stays: its data must be decrypted in place first.
      CheckedMutexLock(&pd->mutex);
      decrypted = pd->bipeRun.diskDecrypted;
      CheckedMutexUnlock(&pd->mutex);
      if (decrypted) {
         status = FinishDetach(disk, completion, TARVO_SUCCESS);
         goto out;
      }

      // A sized decrypt request may have named the chunk size for this decrypt.
      CheckedMutexLock(&pd->mutex);
      chunkSize = pd->decryptChunkSize;
      pd->decryptChunkSize = 0;
      CheckedMutexUnlock(&pd->mutex);
      status = QuorvelBIPESetupSized(pd, QuorvelBIPEOp::decrypt, chunkSize, detach->progress,
                                     completion, &noWork, &privateState, &globalState);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelBIPESetup failed: %u.\n", __func__, status);
         if (status != TARVO_ASYNC) {
            status = FinishDetach(disk, completion, status);
         }
         goto out;
      }
      if (noWork) {
         // Setup says there is nothing to convert (never expected for a decrypt).
         completion(disk, TARVO_SUCCESS);
      } else {
         QuorvelBIPEStart(pd, privateState, globalState);
      }
      status = TARVO_ASYNC;
      goto out;
   }

   if (deleting) {
      TARVO_Log(TARVO_LOG_VERBOSE,
                "%s: Seeing a detach for delete. We will succeed the callback after destroying our "
                "sidecar.\n",
                __func__);
   } else {
      TARVO_Log(TARVO_LOG_VERBOSE,
                "%s: Seeing a detach for non-delete, and our private data is not set. This "
                "represents a rollback of an attach on a new disk because some other filter failed "
                "attach. So we will succeed the callback after destroying our sidecar.\n",
                __func__);
   }

   if (pd != nullptr) {
      // A delete of an open disk: neither a replay nor a conversion chain may write the sidecar
      // while it is shredded and deleted, since sidecar operations must not overlap.
      WaitForReplay(pd);
      CheckedMutexLock(&pd->mutex);
      (void)StopRunningBIPELocked(pd, __func__, &ending);
      CheckedMutexUnlock(&pd->mutex);
      QuorvelBIPETellEnding(&ending);
      // A NOIO open may have gone on without the sidecar.
      DetachDeleteSidecar(pd->sidecarState, pd->isNoIOOpen);
      // The disk stays open until its close, which takes the semaphore for good.
      sem_post(&pd->replaySem);
   } else {
      status = QuorvelCreatePrivateData(disk, nullptr, &temp);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelCreatePrivateData failed with %u.\n", __func__,
                   status);
         if (status != TARVO_ASYNC) {
            status = FinishDetach(disk, completion, status);
         }
         goto out;
      }
      DetachDeleteSidecar(temp->sidecarState, true);
      QuorvelDestroyPrivateData(temp);
   }
   status = FinishDetach(disk, completion, TARVO_SUCCESS);

out:
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit: For disk handle %p.\n", __func__, (void *)disk);
   return status;
}

TARVO_Status
QuorvelDiskOpen(TARVO_DiskHandle disk, const TARVO_DiskInfo *info)
{
   TARVO_Status status = TARVO_SUCCESS;
   QuorvelPrivateData *pd = nullptr;
   QuorvelBIPEGlobalState *globalState = nullptr;
   QuorvelCryptoState *diskKey = nullptr;  // the record's own state, which gets the sidecar's key
   const char *cipherName = nullptr;
   const uint8_t *keyData = nullptr;
   uint32_t keyDataLength = 0;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter: For disk handle %p.\n", __func__, (void *)disk);

   if (info != nullptr && (info->flags & TARVO_OPEN_SHARED) != 0) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: The Quorvel IO filter does not support shared disks. Failing the open.\n",
                __func__);
      status = TARVO_REFUSED;
      goto out;
   }

   status = QuorvelCreatePrivateData(disk, info, &pd);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelCreatePrivateData failed with %u.\n", __func__,
                status);
      goto out;
   }
   TARVO_DiskFilterPrivateDataSet(disk, pd);

   status = Quorvel_OpenSidecar(pd->sidecarState);
   if (status != TARVO_SUCCESS) {
      if (pd->isNoIOOpen) {
         TARVO_Log(TARVO_LOG_WARNING,
                   "%s: Quorvel_OpenSidecar failed with %u. But since this is a NOIO open, we will "
                   "continue and return default values for our properties.\n",
                   __func__, status);
         pd->properties[0] = QuorvelGetCleartextProperty(true);
         status = TARVO_SUCCESS;
         goto out;
      }
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_OpenSidecar failed with %u.\n", __func__, status);
      QuorvelTellRefusal(pd,
                         status == TARVO_NOT_FOUND ? TARVO_Reason::sidecarMissing
                                                   : TARVO_Reason::sidecarUnreadable,
                         status);
      // The failed open left nothing to close.
      goto destroy;
   }

   // The pointers lend the sidecar state's key section; the crypto state takes its own copy.
   status = Quorvel_GetKeyFromSidecar(pd->sidecarState, &cipherName, &keyData, &keyDataLength);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_GetKeyFromSidecar failed with %u.\n", __func__,
                status);
      goto closeAndDestroy;
   }
   diskKey = OpeningCryptoState(pd);
   status = QuorvelCryptoStateFromKey(pd, __func__, cipherName, keyData, keyDataLength, &diskKey);
   if (status != TARVO_SUCCESS) {
      goto closeAndDestroy;
   }

   pd->properties[0] =
       QuorvelGetCleartextProperty((Quorvel_GetSidecarFlags(pd->sidecarState) & 1) != 0);

   // A take-down that stopped after its commit write leaves the old key of a recrypt readable in
   // the other slot; an open that may write finishes it. The open goes on either way.
   if (!pd->isReadOnlyOpen && !pd->isNoIOOpen) {
      bool leftovers = false;
      TARVO_Status finish = QuorvelFinishTakeDownLeftovers(pd->sidecarState, &leftovers);
      if (leftovers) {
         TARVO_Log(finish == TARVO_SUCCESS ? TARVO_LOG_WARNING : TARVO_LOG_ERROR,
                   "%s: The sidecar of disk %p held what an interrupted conversion take-down left "
                   "behind; finishing it (journal zeroed, the unused key slot shredded) ended with "
                   "%u.\n",
                   __func__, (void *)disk, finish);
      }
   }

   // A pending or interrupted conversion is re-created but does not run: the first unstun repairs
   // a half-written chunk, and a private operation or a removal starts or resumes the run.
   if (Quorvel_IsBIPESidecar(pd->sidecarState)) {
      status = QuorvelCreateBIPEGlobalState(pd, &globalState);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelCreateBIPEGlobalState failed with %u.\n", __func__,
                   status);
         goto closeAndDestroy;
      }
      if (!QuorvelBIPEKnownOperation(globalState->operation)) {
         // The open rules let operation 0 through; nothing writes it, so the file is damaged.
         // Which side of the boundary is converted is unknown: reads use the disk key
         // throughout and may be wrong where that guess is.
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: The sidecar of disk %p is damaged: its conversion header records the "
                   "unknown operation %u, so the disk cannot be converted, the filter cannot be "
                   "removed and reads may return wrong data. Restore the sidecar from a backup "
                   "copy.\n",
                   __func__, (void *)disk, globalState->operation);
      }
      CheckedMutexLock(&pd->mutex);
      pd->bipeGlobalState = globalState;
      CheckedMutexUnlock(&pd->mutex);
   }
   status = TARVO_SUCCESS;
   goto out;

closeAndDestroy:
   (void)Quorvel_CloseSidecar(pd->sidecarState);
destroy:
   TARVO_DiskFilterPrivateDataSet(disk, nullptr);
   QuorvelDestroyPrivateData(pd);
out:
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit: For disk handle %p.\n", __func__, (void *)disk);
   return status;
}

TARVO_Status
QuorvelDiskClose(TARVO_DiskHandle disk)
{
   TARVO_Status status = TARVO_SUCCESS;
   QuorvelPrivateData *pd = GetPrivateData(disk);
   QuorvelBIPEEnding ending = {nullptr, nullptr, TARVO_SUCCESS};
   bool stopped = false;
   bool decrypted = false;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter: For disk handle %p.\n", __func__, (void *)disk);
   if (pd == nullptr) {
      // Nothing of ours is open on this disk.
      goto out;
   }

   // A replay or reconciliation in progress finishes first. A close that tears the disk down keeps
   // the semaphore, so no new replay can begin.
   WaitForReplay(pd);

   CheckedMutexLock(&pd->mutex);
   stopped = StopRunningBIPELocked(pd, __func__, &ending);
   decrypted = pd->bipeRun.diskDecrypted;
   CheckedMutexUnlock(&pd->mutex);
   // A paused or stunned run this close halted: its requester hears of it while the disk is open.
   QuorvelBIPETellEnding(&ending);
   if (stopped) {
      TARVO_WorkGroupWait(pd->workGroup);
   }

   if (decrypted) {
      // The whole disk is plain again: the key has no further use.
      (void)Quorvel_CloseAndDeleteSidecar(pd->sidecarState);
   } else {
      status = Quorvel_CloseSidecar(pd->sidecarState);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_CloseSidecar failed with %u.\n", __func__, status);
         // The private data stays attached, so a repeated close works on it again.
         sem_post(&pd->replaySem);
         goto out;
      }
   }

   // Unset first so no callback can find the record while it is being released.
   TARVO_DiskFilterPrivateDataSet(disk, nullptr);
   QuorvelDestroyPrivateData(pd);

out:
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit: For disk handle %p.\n", __func__, (void *)disk);
   return status;
}

}  // extern "C"
