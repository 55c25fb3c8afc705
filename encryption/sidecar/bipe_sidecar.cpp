// The conversion's records in the sidecar: set-up and take-down, soft and hard progress, backup
// data and a recrypt's new key.
//
// Write orders, each chosen so that a crash at any point leaves a file that opens consistently:
// - Set-up: grow the file, write the zeroed journal, write a recrypt's new key in the free slot,
//   write the header block with the conversion header but version 1, then again with version 2.
//   Until that last write the file is a plain sidecar whose conversion half is ignored.
// - Soft update: journal first, then the header block with journalLength and softProgress. A file
//   with softProgress above hardProgress therefore always holds that chunk's backup data.
// - Hard update: the header block alone, with both markers at the new value.
// - Take-down: the header block with version 1 (and a recrypt's new key as the current key) is the
//   commit point; then the journal is zeroed, the old key shredded, the conversion half zeroed and
//   the file cut to its plain size, none of which can undo the commit.
//
// No lock is taken here; the conversion's work items and the set-up callers never overlap on one
// sidecar state.
#include "encryption/sidecar/format.h"
#include "encryption/sidecar/sidecar.h"

#include "encryption/crypto/crypto.h"
#include "encryption/mem.h"
#include "encryption/private_data.h"

#include <string.h>

extern "C" {

// ---- Conversion state ----------------------------------------------------------------------------

TARVO_Status
QuorvelCreateSidecarBIPEState(QuorvelSidecarState *state, uint32_t operation,
                              uint64_t journalOffset, uint64_t journalLength,
                              QuorvelSidecarBIPEState **out)
{
   QuorvelPrivateData *pd = state->privateData;
   QuorvelSidecarBIPEState *bipeState =
       (QuorvelSidecarBIPEState *)Quorvel_Alloc(pd, sizeof(QuorvelSidecarBIPEState));

   if (bipeState == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_Alloc failed for allocating sidecar BIPE state.\n",
                __func__);
      return TARVO_NO_MEMORY;
   }
   memset(bipeState, 0, sizeof *bipeState);
   bipeState->journal = (uint8_t *)Quorvel_AllocAligned(pd, journalLength, quorvelSidecarUnit);
   if (bipeState->journal == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_AllocAligned failed for journal.\n", __func__);
      Quorvel_Free(pd, bipeState, sizeof *bipeState);
      return TARVO_NO_MEMORY;
   }
   memset(bipeState->journal, 0, journalLength);
   bipeState->journalBufferLength = journalLength;
   bipeState->bipeHeader.magic = quorvelBIPEMagic;
   bipeState->bipeHeader.journalOffset = journalOffset;
   bipeState->bipeHeader.journalMaxLength = journalLength;
   bipeState->bipeHeader.operation = operation;
   *out = bipeState;
   return TARVO_SUCCESS;
}

void
QuorvelDestroySidecarBIPEState(QuorvelSidecarState *state, QuorvelSidecarBIPEState *bipeState)
{
   QuorvelPrivateData *pd = state->privateData;

   if (bipeState == nullptr) {
      return;
   }
   // The journal holds disk data (possibly cleartext) and the extra section a key: wipe both.
   Quorvel_ZeroFree(pd, bipeState->journal, bipeState->journalBufferLength);
   if (bipeState->extraKeySection != nullptr) {
      Quorvel_ZeroFree(pd, bipeState->extraKeySection,
                       QuorvelKeySectionSize(bipeState->extraKeySection));
   }
   Quorvel_ZeroFree(pd, bipeState, sizeof *bipeState);
}

// ---- Journal -------------------------------------------------------------------------------------

// The buffer is 4096-aligned and its length a multiple of 4096 (a file whose journal length is
// not fails the framework's transfer rule), so no bounce buffer is needed.
TARVO_Status
QuorvelWriteBIPEJournal(QuorvelSidecarState *state)
{
   QuorvelSidecarBIPEState *bipeState = state->bipeState;
   TARVO_Status status =
       QuorvelWriteAlignedSection(state, bipeState->journal, bipeState->bipeHeader.journalOffset,
                                  (uint32_t)bipeState->journalBufferLength);

   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: QuorvelWriteAlignedSection failed during write of journal: %u.\n", __func__,
                status);
   }
   return status;
}

TARVO_Status
QuorvelReadBIPEJournal(QuorvelSidecarState *state)
{
   QuorvelSidecarBIPEState *bipeState = state->bipeState;
   TARVO_Status status =
       QuorvelReadAlignedSection(state, bipeState->journal, bipeState->bipeHeader.journalOffset,
                                 (uint32_t)bipeState->journalBufferLength);

   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: QuorvelReadAlignedSection failed during read of journal: %u.\n", __func__,
                status);
   }
   return status;
}

// ---- Set-up and take-down ------------------------------------------------------------------------

TARVO_Status
QuorvelSetExtraKeyInBIPESidecar(QuorvelSidecarState *state, const char *cipherName,
                                const uint8_t *keyData, uint32_t keyDataLength)
{
   QuorvelSidecarBIPEState *bipeState = state->bipeState;
   QuorvelSidecarHeader *header = &state->sidecarHeader;
   TARVO_Status status = TARVO_SUCCESS;
   uint32_t sectionLength = 0;
   uint8_t digest[quorvelSHA256Length] = {0};
   QuorvelSidecarKeySection *section = nullptr;

   if (bipeState->extraKeySection != nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Sidecar state %p already has an extra key, failing.\n",
                __func__, (void *)state);
      return TARVO_BAD_PARAM;
   }
   status = QuorvelCreateSidecarKey(state, cipherName, keyData, keyDataLength, &sectionLength,
                                    digest, &section);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelCreateSidecarKey failed with %u.\n", __func__, status);
      return status;
   }
   // Both keys must fit slots of the same size R.
   if (sectionLength != header->keySectionLength) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Keys must be of same length during BIPE recryption.\n",
                __func__);
      Quorvel_ZeroFree(state->privateData, section, sectionLength);
      return TARVO_BAD_PARAM;
   }
   bipeState->extraKeySection = section;
   bipeState->bipeHeader.extraKeySectionLength = sectionLength;
   memcpy(bipeState->bipeHeader.extraKeySectionHash, digest, sizeof digest);
   bipeState->bipeHeader.extraKeySectionOffset = QuorvelOtherKeySlot(*header);
   return TARVO_SUCCESS;
}

TARVO_Status
QuorvelCleanupBIPESidecar(QuorvelSidecarState *state, bool zeroJournal, bool shredExtraKey,
                          bool zeroBIPEHeader, uint64_t fileSize)
{
   QuorvelSidecarBIPEState *bipeState = state->bipeState;
   TARVO_Status status = TARVO_SUCCESS;
   TARVO_Status first = TARVO_SUCCESS;  // the first step that failed; every step is tried

   if (zeroJournal) {
      memset(bipeState->journal, 0, bipeState->journalBufferLength);
      status = QuorvelWriteBIPEJournal(state);
      first = first != TARVO_SUCCESS ? first : status;
   }
   if (shredExtraKey) {
      status = QuorvelShredSidecarKey(
          state, bipeState->extraKeySection, bipeState->bipeHeader.extraKeySectionOffset,
          bipeState->bipeHeader.extraKeySectionLength, bipeState->bipeHeader.extraKeySectionHash);
      first = first != TARVO_SUCCESS ? first : status;
   }
   if (zeroBIPEHeader) {
      memset(&bipeState->bipeHeader, 0, sizeof bipeState->bipeHeader);
      status = QuorvelWriteAllHeaders(state);
      first = first != TARVO_SUCCESS ? first : status;
   }
   status = TARVO_DiskSidecarSetSize(state->sidecarHandle, fileSize);
   first = first != TARVO_SUCCESS ? first : status;
   if (first != TARVO_SUCCESS) {
      // The journal may hold a chunk of the guest's data in the clear, the other slot a key: say
      // so, since nothing else will.
      TARVO_Log(TARVO_LOG_WARNING,
                "%s: Clearing the conversion records from the sidecar of disk %p failed with %u; "
                "the sidecar may still hold guest data in its journal or a key no longer in "
                "use.\n",
                __func__, (void *)state->privateData->diskHandle, first);
   }
   return first;
}

TARVO_Status
Quorvel_EnableBIPESidecar(QuorvelSidecarState *state, uint32_t operation, uint64_t journalSize,
                          const char *cipherName, const uint8_t *keyData, uint32_t keyDataLength)
{
   return QuorvelEnableBIPESidecarInt(state, operation, journalSize, cipherName, keyData,
                                      keyDataLength, false);
}

TARVO_Status
QuorvelEnableBIPESidecarInt(QuorvelSidecarState *state, uint32_t operation, uint64_t journalSize,
                            const char *cipherName, const uint8_t *keyData, uint32_t keyDataLength,
                            bool firstHeaderWrite)
{
   // Its messages are those of the exported operation, whichever entry was used.
   static const char *const kName = "Quorvel_EnableBIPESidecar";
   QuorvelSidecarHeader *header = &state->sidecarHeader;
   TARVO_Status status = TARVO_SUCCESS;
   uint64_t oldSize = 0;
   uint64_t journalOffset = QuorvelJournalOffset(header->keySectionLength);
   uint64_t journalLength = QuorvelRoundUpUnit(journalSize);
   bool shredOnUndo = false;
   bool zeroHeaderOnUndo = false;

   // A second set-up would drop the first one's journal and key without wiping them.
   if (state->bipeState != nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Sidecar state %p already has a BIPE state, failing.\n", kName,
                (void *)state);
      return TARVO_BAD_PARAM;
   }
   status = TARVO_DiskSidecarGetSize(state->sidecarHandle, &oldSize);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskSidecarGetSize failed to fetch size\n", kName);
      return status;
   }
   // Grown only; a file that is already larger keeps its size.
   if (journalOffset + journalLength > oldSize) {
      status = TARVO_DiskSidecarSetSize(state->sidecarHandle, journalOffset + journalLength);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskSidecarSetSize failed to update size\n", kName);
         return status;
      }
   }
   status = QuorvelCreateSidecarBIPEState(state, operation, journalOffset, journalLength,
                                          &state->bipeState);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelCreateSidecarBIPEState failed: %u.\n", kName, status);
      return status;
   }

   status = QuorvelWriteBIPEJournal(state);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteBIPEJournal failed: %u.\n", kName, status);
      goto undo;
   }
   if (operation == quorvelBIPEOperationRecrypt) {
      status = QuorvelSetExtraKeyInBIPESidecar(state, cipherName, keyData, keyDataLength);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelSetExtraKeyInBIPESidecar failed: %u.\n", kName,
                   status);
         goto undo;
      }
      status = QuorvelWriteSidecarKey(state, state->bipeState->extraKeySection,
                                      state->bipeState->bipeHeader.extraKeySectionOffset,
                                      state->bipeState->bipeHeader.extraKeySectionLength);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteSidecarKey failed: %u.\n", kName, status);
         goto undo;
      }
   }

   // From here the new key is in the file: an undo shreds it (the shred rewrites the header
   // block, so not while that block has never been written).
   shredOnUndo = operation == quorvelBIPEOperationRecrypt && !firstHeaderWrite;
   // The conversion header reaches the file but stays invalid under version 1. A header block
   // never written before skips this: written with version 1 it would read as a plain sidecar.
   if (!firstHeaderWrite) {
      status = QuorvelWriteAllHeaders(state);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteAllHeaders failed: %u.\n", kName, status);
         goto undo;
      }
   }
   // Commit point: this write makes the sidecar a conversion sidecar.
   header->version = quorvelSidecarVersionBIPE;
   status = QuorvelWriteAllHeaders(state);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteAllHeaders failed: %u.\n", kName, status);
      header->version = quorvelSidecarVersionPlain;
      zeroHeaderOnUndo = !firstHeaderWrite;
      goto undo;
   }
   return TARVO_SUCCESS;

undo:
   // Back to the size before the call, memory as before the call, the current key untouched. A
   // failed undo step is logged there; the set-up's own failure is what the caller acts on.
   (void)QuorvelCleanupBIPESidecar(state, false, shredOnUndo, zeroHeaderOnUndo, oldSize);
   QuorvelDestroySidecarBIPEState(state, state->bipeState);
   state->bipeState = nullptr;
   return status;
}

TARVO_Status
Quorvel_DisableBIPESidecar(QuorvelSidecarState *state)
{
   QuorvelSidecarHeader *header = &state->sidecarHeader;
   QuorvelSidecarBIPEState *bipeState = state->bipeState;
   QuorvelSidecarHeader saved = *header;
   QuorvelSidecarKeySection *oldSection = nullptr;
   bool recrypt = bipeState->bipeHeader.operation == quorvelBIPEOperationRecrypt;
   TARVO_Status status = TARVO_SUCCESS;

   header->version = quorvelSidecarVersionPlain;
   if (recrypt) {
      header->keySectionOffset = bipeState->bipeHeader.extraKeySectionOffset;
      header->keySectionLength = bipeState->bipeHeader.extraKeySectionLength;
      memcpy(header->keySectionHash, bipeState->bipeHeader.extraKeySectionHash,
             sizeof header->keySectionHash);
   }
   // Commit point: from this write on the conversion is finished on disk (the conversion half
   // still travels along but is ignored under version 1).
   status = QuorvelWriteAllHeaders(state);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteAllHeaders failed: %u\n", __func__, status);
      *header = saved;
      return status;
   }
   if (recrypt) {
      // The old key's slot is the one to shred. The new key becomes the state's current section
      // so that memory and file name the same key; the old section is shredded in its slot and
      // released with the conversion state.
      bipeState->bipeHeader.extraKeySectionOffset = saved.keySectionOffset;
      bipeState->bipeHeader.extraKeySectionLength = saved.keySectionLength;
      oldSection = state->keySection;
      state->keySection = bipeState->extraKeySection;
      bipeState->extraKeySection = oldSection;
   }
   // The commit above stands whatever happens here: a failed step is logged there, and the next
   // open that may write finds what it left (a non-zero conversion half or a file longer than
   // the plain size) and finishes it.
   (void)QuorvelCleanupBIPESidecar(state, true, recrypt, true, QuorvelPlainSidecarSize(*header));
   QuorvelDestroySidecarBIPEState(state, bipeState);
   state->bipeState = nullptr;
   return TARVO_SUCCESS;
}

// ---- Progress ------------------------------------------------------------------------------------

TARVO_Status
Quorvel_SaveSoftProgressInBIPESidecar(QuorvelSidecarState *state, const void *backupData,
                                      uint64_t backupDataLength, uint64_t softProgress)
{
   QuorvelSidecarBIPEState *bipeState = state->bipeState;
   QuorvelBIPEHeader *bipeHeader = &bipeState->bipeHeader;
   TARVO_Status status = TARVO_SUCCESS;
   uint64_t oldJournalLength = bipeHeader->journalLength;
   uint64_t oldSoftProgress = bipeHeader->softProgress;

   // A journalLength above the journal would make the file fail its own open rules.
   if (backupDataLength > bipeState->journalBufferLength) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Backup data of 0x%lx bytes does not fit the journal of 0x%lx bytes.\n",
                __func__, backupDataLength, bipeState->journalBufferLength);
      return TARVO_BAD_PARAM;
   }
   // Normally the caller filled the lent journal buffer itself; anything else is taken into it.
   if (backupData != nullptr && backupData != bipeState->journal) {
      memcpy(bipeState->journal, backupData, backupDataLength);
   }
   // Journal before header: the header must never announce backup data the journal lacks.
   status = QuorvelWriteBIPEJournal(state);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteBIPEJournal failed during soft update: %u.\n",
                __func__, status);
      return status;
   }
   bipeHeader->journalLength = backupDataLength;
   bipeHeader->softProgress = softProgress;
   status = QuorvelWriteAllHeaders(state);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteAllHeaders failed during soft update: %u.\n",
                __func__, status);
      bipeHeader->journalLength = oldJournalLength;
      bipeHeader->softProgress = oldSoftProgress;
      return status;
   }
   return TARVO_SUCCESS;
}

TARVO_Status
Quorvel_SaveHardProgressInBIPESidecar(QuorvelSidecarState *state, uint64_t progress)
{
   QuorvelBIPEHeader *bipeHeader = &state->bipeState->bipeHeader;
   TARVO_Status status = TARVO_SUCCESS;
   uint64_t oldHardProgress = bipeHeader->hardProgress;
   uint64_t oldSoftProgress = bipeHeader->softProgress;

   bipeHeader->hardProgress = progress;
   bipeHeader->softProgress = progress;
   status = QuorvelWriteAllHeaders(state);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteAllHeaders failed during hard update: %u.\n",
                __func__, status);
      bipeHeader->hardProgress = oldHardProgress;
      bipeHeader->softProgress = oldSoftProgress;
      return status;
   }
   return TARVO_SUCCESS;
}

uint64_t
Quorvel_GetSoftProgressFromBIPESidecar(const QuorvelSidecarState *state)
{
   return state->bipeState != nullptr ? state->bipeState->bipeHeader.softProgress : 0;
}

uint64_t
Quorvel_GetHardProgressFromBIPESidecar(const QuorvelSidecarState *state)
{
   return state->bipeState != nullptr ? state->bipeState->bipeHeader.hardProgress : 0;
}

TARVO_Status
QuorvelResizeBIPEJournal(QuorvelSidecarState *state, uint64_t journalSize)
{
   QuorvelPrivateData *pd = state->privateData;
   QuorvelSidecarBIPEState *bipeState = state->bipeState;
   QuorvelBIPEHeader *bipeHeader = &bipeState->bipeHeader;
   uint64_t newLength = QuorvelRoundUpUnit(journalSize);
   uint64_t oldLength = bipeHeader->journalMaxLength;
   uint8_t *oldJournal = bipeState->journal;
   uint64_t oldBufferLength = bipeState->journalBufferLength;
   uint64_t size = 0;
   uint8_t *journal = nullptr;
   TARVO_Status status = TARVO_SUCCESS;

   if (bipeHeader->hardProgress != 0 || bipeHeader->softProgress != 0 ||
       bipeHeader->journalLength != 0) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: The conversion has begun; its journal keeps 0x%lx bytes.\n",
                __func__, (unsigned long)oldLength);
      return TARVO_BAD_PARAM;
   }
   if (newLength == oldLength) {
      return TARVO_SUCCESS;
   }
   journal = (uint8_t *)Quorvel_AllocAligned(pd, newLength, quorvelSidecarUnit);
   if (journal == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_AllocAligned failed for journal.\n", __func__);
      return TARVO_NO_MEMORY;
   }
   memset(journal, 0, newLength);
   status = TARVO_DiskSidecarGetSize(state->sidecarHandle, &size);
   if (status == TARVO_SUCCESS && bipeHeader->journalOffset + newLength > size) {
      status = TARVO_DiskSidecarSetSize(state->sidecarHandle, bipeHeader->journalOffset + newLength);
   }
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Could not size the sidecar for the journal: %u.\n", __func__,
                status);
      Quorvel_Free(pd, journal, newLength);
      return status;
   }
   // The zeroed region first, then the header that announces it.
   bipeState->journal = journal;
   bipeState->journalBufferLength = newLength;
   status = QuorvelWriteBIPEJournal(state);
   if (status == TARVO_SUCCESS) {
      bipeHeader->journalMaxLength = newLength;
      status = QuorvelWriteAllHeaders(state);
   }
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: The journal could not be resized: %u.\n", __func__, status);
      bipeHeader->journalMaxLength = oldLength;
      bipeState->journal = oldJournal;
      bipeState->journalBufferLength = oldBufferLength;
      Quorvel_Free(pd, journal, newLength);
      return status;
   }
   Quorvel_ZeroFree(pd, oldJournal, oldBufferLength);
   return TARVO_SUCCESS;
}

uint64_t
QuorvelGetJournalMaxLengthFromBIPESidecar(const QuorvelSidecarState *state)
{
   return state->bipeState != nullptr ? state->bipeState->bipeHeader.journalMaxLength : 0;
}

uint32_t
Quorvel_GetOperationFromBIPESidecar(const QuorvelSidecarState *state)
{
   return state->bipeState != nullptr ? state->bipeState->bipeHeader.operation : 0;
}

// ---- Stored values -------------------------------------------------------------------------------

TARVO_Status
Quorvel_GetExtraKeyFromBIPESidecar(QuorvelSidecarState *state, const char **cipherName,
                                   const uint8_t **keyData, uint32_t *keyDataLength)
{
   QuorvelSidecarBIPEState *bipeState = state->bipeState;

   if (bipeState == nullptr || bipeState->extraKeySection == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Sidecar BIPE state %p has no key, failing.\n", __func__,
                (void *)bipeState);
      return TARVO_BAD_PARAM;
   }
   *cipherName = bipeState->extraKeySection->cipherName;
   *keyData = bipeState->extraKeySection->keyData;
   *keyDataLength = bipeState->extraKeySection->keyDataLength;
   return TARVO_SUCCESS;
}

TARVO_Status
Quorvel_GetBackupDataFromBIPESidecar(QuorvelSidecarState *state, void **buffer, uint64_t *size)
{
   QuorvelSidecarBIPEState *bipeState = state->bipeState;
   uint64_t backupLength = bipeState->bipeHeader.journalLength;
   TARVO_Status status = QuorvelReadBIPEJournal(state);

   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelReadBIPEJournal failed :%u\n", __func__, status);
      return status;
   }
   if (*size == 0) {
      // Lending the buffer: the engine fills it in place and hands it to the soft update.
      *buffer = bipeState->journal;
   } else if (*buffer == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Please provide a non-empty buffer.\n", __func__);
      status = TARVO_FAILURE;
   } else if (*size >= backupLength) {
      memcpy(*buffer, bipeState->journal, backupLength);
   } else {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Need 0x%lx bytes to copy backup data but buffer of only 0x%lx bytes is "
                "provided.\n",
                __func__, backupLength, *size);
      status = TARVO_FAILURE;
   }
   *size = backupLength;
   return status;
}

}  // extern "C"

extern "C" {

TARVO_Status
QuorvelFinishTakeDownLeftovers(QuorvelSidecarState *state, bool *found)
{
   QuorvelPrivateData *pd = state->privateData;
   const QuorvelSidecarHeader *header = &state->sidecarHeader;
   const uint64_t plainSize = QuorvelPlainSidecarSize(*header);
   const uint64_t journalOffset = QuorvelJournalOffset(header->keySectionLength);
   // The slot the current key does not use: the old key after a recrypt, or a recrypt's new key
   // whose set-up never committed. No data depends on either.
   const uint64_t otherSlot = QuorvelOtherKeySlot(*header);
   TARVO_Status status = TARVO_SUCCESS;
   TARVO_Status journalStatus = TARVO_SUCCESS;  // the journal's zeroing, reported first
   uint8_t halves[quorvelHeaderBytes] = {0};
   QuorvelBIPEHeader left = {};
   uint64_t fileSize = 0;
   uint64_t journalBytes = 0;
   uint8_t *zeros = nullptr;
   QuorvelSidecarKeySection *section = nullptr;
   uint8_t digest[quorvelSHA256Length] = {0};
   bool halfNonZero = false;

   *found = false;
   if (state->sidecarHandle == nullptr || state->bipeState != nullptr ||
       header->version != quorvelSidecarVersionPlain) {
      return TARVO_SUCCESS;
   }
   status = TARVO_DiskSidecarGetSize(state->sidecarHandle, &fileSize);
   if (status != TARVO_SUCCESS) {
      return status;
   }
   status = QuorvelReadSection(state, halves, 0, sizeof halves);
   if (status != TARVO_SUCCESS) {
      return status;
   }
   memcpy(&left, halves + sizeof(QuorvelSidecarHeader), sizeof left);
   for (size_t i = sizeof(QuorvelSidecarHeader); i < sizeof halves; i++) {
      halfNonZero = halfNonZero || halves[i] != 0;
   }
   if (!halfNonZero && fileSize <= plainSize) {
      return TARVO_SUCCESS;
   }
   *found = true;

   // The same steps as a take-down after its commit write: the journal zeroed (it may hold a
   // chunk of guest data), the other key slot shredded, the conversion half zeroed, the file cut.
   if (fileSize > journalOffset) {
      journalBytes = fileSize - journalOffset;
      if (journalBytes > quorvelJournalMinLength &&
          QuorvelJournalMaxLengthValid(left.journalMaxLength) &&
          left.journalMaxLength < journalBytes) {
         journalBytes = left.journalMaxLength;
      }
      journalBytes = journalBytes / quorvelSidecarUnit * quorvelSidecarUnit;
      zeros = (uint8_t *)Quorvel_AllocAligned(pd, quorvelJournalMinLength, quorvelSidecarUnit);
      if (zeros == nullptr) {
         journalStatus = TARVO_NO_MEMORY;
      } else {
         memset(zeros, 0, quorvelJournalMinLength);
         for (uint64_t done = 0; done < journalBytes;) {
            uint64_t n = journalBytes - done < quorvelJournalMinLength ? journalBytes - done
                                                                       : quorvelJournalMinLength;
            status = QuorvelWriteAlignedSection(state, zeros, journalOffset + done, (uint32_t)n);
            journalStatus = journalStatus != TARVO_SUCCESS ? journalStatus : status;
            done += n;
         }
         Quorvel_Free(pd, zeros, quorvelJournalMinLength);
      }
   }
   if (otherSlot + header->keySectionLength <= fileSize) {
      section = (QuorvelSidecarKeySection *)Quorvel_Alloc(pd, header->keySectionLength);
      if (section != nullptr) {
         if (QuorvelReadSection(state, section, otherSlot, header->keySectionLength) ==
             TARVO_SUCCESS) {
            // Whatever the slot's length field says, both slots are the current key's length.
            section->keyDataLength = header->keySectionLength - quorvelKeySectionHeadLength;
            // The digest that named this slot is not kept anywhere once the half is zeroed.
            (void)QuorvelShredSidecarKey(state, section, otherSlot, header->keySectionLength,
                                         digest);
         }
         Quorvel_ZeroFree(pd, section, header->keySectionLength);
      }
   }
   // No conversion state in memory: the header block goes out with bytes 64 to 159 zero.
   // Going on after a failed zeroing still cuts the journal off the file; the failure is reported
   // all the same, since a cut that fails too leaves the journal's guest data in place.
   status = QuorvelWriteAllHeaders(state);
   if (status == TARVO_SUCCESS) {
      status = TARVO_DiskSidecarSetSize(state->sidecarHandle, plainSize);
   }
   return journalStatus != TARVO_SUCCESS ? journalStatus : status;
}

}  // extern "C"
