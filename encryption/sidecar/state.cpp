// The sidecar state: create, open, close and delete the encryption sidecar, hold the disk's key
// section and flags, and move sections between memory and the file.
//
// The framework transfers only whole 4096-byte units at 4096-aligned offsets from aligned buffers,
// so every section travels through a bounce buffer (`tbuf`) of its rounded length, zero-padded on
// write. A bounce buffer that carried a key section is wiped before it goes back to the heap.
//
// Open validates everything before anything of the file becomes the in-memory state, and closes
// the sidecar again on every failure after the framework open, so a failed open leaves no handle.
// Deleting shreds the key in the file first (digest damaged in the header block, then random key
// data over the slot), so a sidecar whose delete fails cannot give its key back.
//
// No lock is taken here; the callers run the operations on one state one at a time.
#include "encryption/sidecar/format.h"
#include "encryption/sidecar/random.h"
#include "encryption/sidecar/sidecar.h"

#include "encryption/crypto/crypto.h"
#include "encryption/mem.h"
#include "encryption/private_data.h"

#include <string.h>

namespace {

TARVO_DiskHandle
SidecarDisk(const QuorvelSidecarState *state)
{
   return Quorvel_GetDiskHandle(state->privateData);
}

}  // namespace

extern "C" {

// ---- State ---------------------------------------------------------------------------------------

TARVO_Status
Quorvel_CreateSidecarState(QuorvelPrivateData *pd, QuorvelSidecarState **out)
{
   QuorvelSidecarState *newState = (QuorvelSidecarState *)Quorvel_Alloc(pd, sizeof *newState);

   if (newState == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_Alloc failed for 'newState'.\n", __func__);
      return TARVO_NO_MEMORY;
   }
   memset(newState, 0, sizeof *newState);
   newState->privateData = pd;
   newState->sidecarHeader.magic = quorvelSidecarMagic;
   newState->sidecarHeader.version = quorvelSidecarVersionPlain;
   *out = newState;
   return TARVO_SUCCESS;
}

void
Quorvel_DestroySidecarState(QuorvelSidecarState *state)
{
   QuorvelPrivateData *pd = nullptr;

   if (state == nullptr) {
      return;
   }
   pd = state->privateData;
   if (state->keySection != nullptr) {
      Quorvel_ZeroFree(pd, state->keySection, QuorvelKeySectionSize(state->keySection));
      state->keySection = nullptr;
   }
   QuorvelDestroySidecarBIPEState(state, state->bipeState);
   state->bipeState = nullptr;
   // The record holds the key's digest; wipe it too.
   Quorvel_ZeroFree(pd, state, sizeof *state);
}

bool
Quorvel_IsBIPESidecar(const QuorvelSidecarState *state)
{
   return state->sidecarHeader.version == quorvelSidecarVersionBIPE;
}

// ---- Section transfers ---------------------------------------------------------------------------

TARVO_Status
QuorvelReadAlignedSection(QuorvelSidecarState *state, void *buffer, uint64_t offset,
                          uint32_t length)
{
   TARVO_Status status = TARVO_DiskSidecarRead(state->sidecarHandle, buffer, length, offset);

   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskSidecarRead failed: %u.\n", __func__, status);
   }
   return status;
}

TARVO_Status
QuorvelWriteAlignedSection(QuorvelSidecarState *state, const void *buffer, uint64_t offset,
                           uint32_t length)
{
   TARVO_Status status = TARVO_DiskSidecarWrite(state->sidecarHandle, buffer, length, offset);

   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskSidecarWrite failed: %u.\n", __func__, status);
   }
   return status;
}

TARVO_Status
QuorvelReadSection(QuorvelSidecarState *state, void *destination, uint64_t offset, uint32_t length)
{
   QuorvelPrivateData *pd = state->privateData;
   uint32_t rounded = (uint32_t)QuorvelRoundUpUnit(length);
   TARVO_Status status = TARVO_SUCCESS;
   void *tbuf = Quorvel_AllocAligned(pd, rounded, quorvelSidecarUnit);

   if (tbuf == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_AllocAligned failed for tbuf.\n", __func__);
      return TARVO_NO_MEMORY;
   }
   status = QuorvelReadAlignedSection(state, tbuf, offset, rounded);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelReadAlignedSection for tbuf failed: %u.\n", __func__,
                status);
   } else {
      memcpy(destination, tbuf, length);
   }
   // May have carried a key section.
   Quorvel_ZeroFree(pd, tbuf, rounded);
   return status;
}

TARVO_Status
QuorvelWriteSection(QuorvelSidecarState *state, const void *source, uint64_t offset,
                    uint32_t length)
{
   QuorvelPrivateData *pd = state->privateData;
   uint32_t rounded = (uint32_t)QuorvelRoundUpUnit(length);
   TARVO_Status status = TARVO_SUCCESS;
   uint8_t *tbuf = (uint8_t *)Quorvel_AllocAligned(pd, rounded, quorvelSidecarUnit);

   if (tbuf == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_AllocAligned failed for tbuf.\n", __func__);
      return TARVO_NO_MEMORY;
   }
   memcpy(tbuf, source, length);
   memset(tbuf + length, 0, rounded - length);
   status = QuorvelWriteAlignedSection(state, tbuf, offset, rounded);
   // May have carried a key section.
   Quorvel_ZeroFree(pd, tbuf, rounded);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteAlignedSection for tbuf failed: %u.\n", __func__,
                status);
   }
   return status;
}

// ---- Header block --------------------------------------------------------------------------------

TARVO_Status
QuorvelWriteAllHeaders(QuorvelSidecarState *state)
{
   QuorvelPrivateData *pd = state->privateData;
   TARVO_Status status = TARVO_SUCCESS;
   uint8_t *tbuf = (uint8_t *)Quorvel_Alloc(pd, quorvelHeaderBytes);

   if (tbuf == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_Alloc failed for tbuf.\n", __func__);
      return TARVO_NO_MEMORY;
   }
   // Both headers always travel together in one write of the whole block; the conversion half is
   // zero while no conversion is set up in memory.
   memset(tbuf, 0, quorvelHeaderBytes);
   memcpy(tbuf, &state->sidecarHeader, sizeof state->sidecarHeader);
   if (state->bipeState != nullptr) {
      memcpy(tbuf + sizeof(QuorvelSidecarHeader), &state->bipeState->bipeHeader,
             sizeof(QuorvelBIPEHeader));
   }
   status = QuorvelWriteSection(state, tbuf, 0, quorvelHeaderBytes);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteSection for headers failed: %u.\n", __func__,
                status);
   }
   Quorvel_Free(pd, tbuf, quorvelHeaderBytes);
   return status;
}

TARVO_Status
QuorvelReadAllHeaders(QuorvelSidecarState *state)
{
   QuorvelPrivateData *pd = state->privateData;
   TARVO_Status status = TARVO_SUCCESS;
   QuorvelSidecarHeader header;
   QuorvelBIPEHeader bipeHeader;
   uint8_t *tbuf = (uint8_t *)Quorvel_Alloc(pd, quorvelHeaderBytes);

   if (tbuf == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_Alloc failed for tbuf.\n", __func__);
      return TARVO_NO_MEMORY;
   }
   status = QuorvelReadSection(state, tbuf, 0, quorvelHeaderBytes);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelReadSection for the header failed: %u.\n", __func__,
                status);
      goto out;
   }
   memcpy(&header, tbuf, sizeof header);
   memcpy(&bipeHeader, tbuf + sizeof header, sizeof bipeHeader);

   status = QuorvelSanityCheckSidecarHeader(&header);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelSanityCheckSidecarHeader failed: %u.\n", __func__,
                status);
      goto out;
   }
   // Under version 1 the conversion half is never looked at: a set-up or take-down that stopped
   // between its two header block writes leaves it non-zero in a valid plain sidecar.
   if (header.version == quorvelSidecarVersionBIPE) {
      status = QuorvelSanityCheckSidecarBIPEHeader(&header, &bipeHeader);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelSanityCheckSidecarBIPEHeader failed: %u.\n",
                   __func__, status);
         goto out;
      }
      // A conversion state left from an earlier open is reused only if its journal buffer has the
      // size this file's journal needs.
      if (state->bipeState != nullptr &&
          state->bipeState->journalBufferLength != bipeHeader.journalMaxLength) {
         QuorvelDestroySidecarBIPEState(state, state->bipeState);
         state->bipeState = nullptr;
      }
      if (state->bipeState == nullptr) {
         status =
             QuorvelCreateSidecarBIPEState(state, bipeHeader.operation, bipeHeader.journalOffset,
                                           bipeHeader.journalMaxLength, &state->bipeState);
         if (status != TARVO_SUCCESS) {
            TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelCreateSidecarBIPEState failed %u.\n", __func__,
                      status);
            goto out;
         }
      }
      memcpy(&state->bipeState->bipeHeader, &bipeHeader, sizeof bipeHeader);
   } else if (state->bipeState != nullptr) {
      // Memory follows the file: no conversion state without a conversion sidecar.
      QuorvelDestroySidecarBIPEState(state, state->bipeState);
      state->bipeState = nullptr;
   }
   // Only a fully valid header block becomes the in-memory header, so a version 2 header never
   // stands in memory without its conversion state.
   memcpy(&state->sidecarHeader, &header, sizeof header);

out:
   Quorvel_Free(pd, tbuf, quorvelHeaderBytes);
   return status;
}

// ---- Key sections --------------------------------------------------------------------------------

TARVO_Status
QuorvelCreateSidecarKey(QuorvelSidecarState *state, const char *cipherName, const uint8_t *keyData,
                        uint32_t keyDataLength, uint32_t *sectionLength, uint8_t digest[32],
                        QuorvelSidecarKeySection **section)
{
   QuorvelPrivateData *pd = state->privateData;
   TARVO_Status status = TARVO_SUCCESS;
   uint32_t length = 0;
   uint8_t newDigest[quorvelSHA256Length] = {0};
   QuorvelSidecarKeySection *newSection = nullptr;

   // The name field holds at most 16 characters and its NUL; a longer name is refused, not cut.
   if (strnlen(cipherName, quorvelCipherNameMax + 1) > quorvelCipherNameMax) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Ciphername of %s is too long.\n", __func__, cipherName);
      return TARVO_BAD_PARAM;
   }
   // Checked before adding, so the sum cannot wrap.
   if (keyDataLength > quorvelKeySectionLengthMax - quorvelKeySectionHeadLength) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Key section will be too large (0x%x > 0x%x).\n", __func__,
                keyDataLength + quorvelKeySectionHeadLength, quorvelKeySectionLengthMax);
      return TARVO_BAD_PARAM;
   }
   length = keyDataLength + quorvelKeySectionHeadLength;
   newSection = (QuorvelSidecarKeySection *)Quorvel_Alloc(pd, length);
   if (newSection == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_Alloc failed for during key creation.\n", __func__);
      return TARVO_NO_MEMORY;
   }
   memset(newSection->cipherName, 0, sizeof newSection->cipherName);
   memcpy(newSection->cipherName, cipherName, strnlen(cipherName, quorvelCipherNameMax));
   newSection->keyDataLength = keyDataLength;
   memcpy(newSection->keyData, keyData, keyDataLength);

   status = Quorvel_CalcSHA256Hash(newSection, length, newDigest);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_CalcSHA256Hash failed with %u.\n", __func__, status);
      Quorvel_ZeroFree(pd, newSection, length);
      return status;
   }
   memcpy(digest, newDigest, sizeof newDigest);
   *sectionLength = length;
   *section = newSection;
   return TARVO_SUCCESS;
}

TARVO_Status
QuorvelReadSidecarKey(QuorvelSidecarState *state, uint64_t offset, uint32_t sectionLength,
                      const uint8_t expectedDigest[32], QuorvelSidecarKeySection **section)
{
   QuorvelPrivateData *pd = state->privateData;
   TARVO_Status status = TARVO_SUCCESS;
   uint8_t *buffer = nullptr;

   if (*section != nullptr) {
      Quorvel_ZeroFree(pd, *section, QuorvelKeySectionSize(*section));
      *section = nullptr;
   }
   // A length that cannot hold the name and length fields is corrupt; nothing is read.
   if (!QuorvelKeySectionHoldsHead(sectionLength)) {
      return QuorvelCheckSidecarKey(nullptr, sectionLength, expectedDigest);
   }
   buffer = (uint8_t *)Quorvel_Alloc(pd, sectionLength);
   if (buffer == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_Alloc failed for key\n", __func__);
      return TARVO_NO_MEMORY;
   }
   status = QuorvelReadSection(state, buffer, offset, sectionLength);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelReadSection for key section failed: %u.\n", __func__,
                status);
      goto out;
   }
   status = QuorvelCheckSidecarKey(buffer, sectionLength, expectedDigest);
   if (status != TARVO_SUCCESS) {
      goto out;
   }
   *section = (QuorvelSidecarKeySection *)buffer;
   buffer = nullptr;

out:
   if (buffer != nullptr) {
      Quorvel_ZeroFree(pd, buffer, sectionLength);
   }
   return status;
}

TARVO_Status
QuorvelWriteSidecarKey(QuorvelSidecarState *state, const QuorvelSidecarKeySection *section,
                       uint64_t offset, uint32_t sectionLength)
{
   TARVO_Status status = QuorvelWriteSection(state, section, offset, sectionLength);

   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteSection for key section failed: %u.\n", __func__,
                status);
   }
   return status;
}

TARVO_Status
QuorvelShredSidecarKey(QuorvelSidecarState *state, QuorvelSidecarKeySection *section,
                       uint64_t offset, uint32_t sectionLength, uint8_t *storedDigest)
{
   TARVO_Status status = TARVO_SUCCESS;
   uint8_t digestByte = 0;

   if (section == nullptr || QuorvelKeySectionSize(section) != sectionLength) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Sidecar state %p has no key section of 0x%x bytes to shred.\n", __func__,
                (void *)state, sectionLength);
      return TARVO_BAD_PARAM;
   }
   // The damaged digest reaches the file first, so even a slot that is never overwritten no longer
   // passes the digest rule.
   if (QuorvelRandomBytes(&digestByte, 1) != 1) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: RAND_bytes failed for %zu bytes. Falling back to non-random overwrite of key "
                "hash.\n",
                __func__, (size_t)1);
      digestByte = 0xFF;
   }
   storedDigest[0] = digestByte;
   if (QuorvelRandomBytes(section->keyData, section->keyDataLength) != 1) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: RAND_bytes failed for %u bytes. Falling back to non-random overwrite of key "
                "data\n",
                __func__, section->keyDataLength);
      memset(section->keyData, 0xFF, section->keyDataLength);
   }
   status = QuorvelWriteAllHeaders(state);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: QuorvelWriteAllHeaders failed: %u. Ignoring failure and proceeding with key "
                "section overwrite.\n",
                __func__, status);
   }
   // Name and length are written as they were; only the key data is now random.
   status = QuorvelWriteSidecarKey(state, section, offset, sectionLength);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteSidecarKey failed: %u.\n", __func__, status);
   }
   return status;
}

TARVO_Status
Quorvel_SetKeyInSidecar(QuorvelSidecarState *state, const char *cipherName, const uint8_t *keyData,
                        uint32_t keyDataLength)
{
   TARVO_Status status = TARVO_SUCCESS;
   uint32_t sectionLength = 0;
   uint8_t digest[quorvelSHA256Length] = {0};
   QuorvelSidecarKeySection *section = nullptr;

   if (state->keySection != nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Sidecar state %p already has a key, failing.\n", __func__,
                (void *)state);
      return TARVO_BAD_PARAM;
   }
   status = QuorvelCreateSidecarKey(state, cipherName, keyData, keyDataLength, &sectionLength,
                                    digest, &section);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelCreateSidecarKey failed with %u.\n", __func__, status);
      return status;
   }
   state->keySection = section;
   state->sidecarHeader.keySectionLength = sectionLength;
   memcpy(state->sidecarHeader.keySectionHash, digest, sizeof digest);
   state->sidecarHeader.keySectionOffset = quorvelSidecarUnit;  // slot A
   Quorvel_Zero(digest, sizeof digest);
   return TARVO_SUCCESS;
}

TARVO_Status
Quorvel_GetKeyFromSidecar(QuorvelSidecarState *state, const char **cipherName,
                          const uint8_t **keyData, uint32_t *keyDataLength)
{
   if (state->keySection == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Sidecar state %p has no key, failing.\n", __func__,
                (void *)state);
      return TARVO_BAD_PARAM;
   }
   *cipherName = state->keySection->cipherName;
   *keyData = state->keySection->keyData;
   *keyDataLength = state->keySection->keyDataLength;
   return TARVO_SUCCESS;
}

// ---- The file ------------------------------------------------------------------------------------

namespace {

// Creates the sidecar file at its plain size and writes the key; with `header` the header block
// first. The sidecar stays open, also when a write fails (the caller closes it). Messages carry
// the caller's name.
TARVO_Status
CreateSidecarFile(QuorvelSidecarState *state, bool header, const char *caller)
{
   TARVO_Status status = TARVO_SUCCESS;
   TARVO_SidecarHandle handle = nullptr;
   QuorvelSidecarHeader *h = &state->sidecarHeader;

   if (state->keySection == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Sidecar state %p has no key, failing.\n", caller,
                (void *)state);
      return TARVO_BAD_PARAM;
   }
   status = TARVO_DiskSidecarCreate(SidecarDisk(state), quorvelSidecarKey,
                                    h->keySectionOffset + QuorvelRoundUpUnit(h->keySectionLength),
                                    &handle);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskSidecarCreate failed: %u.\n", caller, status);
      return status;
   }
   state->sidecarHandle = handle;
   if (header) {
      // Header block first, then the key: a file cut short in between fails its digest rule at
      // open instead of passing with a key of zeros.
      status = QuorvelWriteAllHeaders(state);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteAllHeaders failed: %u.\n", caller, status);
         return status;
      }
   }
   status =
       QuorvelWriteSidecarKey(state, state->keySection, h->keySectionOffset, h->keySectionLength);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteSidecarKey failed: %u.\n", caller, status);
   }
   return status;
}

}  // namespace

TARVO_Status
Quorvel_CreateSidecar(QuorvelSidecarState *state)
{
   return CreateSidecarFile(state, true, __func__);
}

TARVO_Status
QuorvelCreateSidecarKeyFirst(QuorvelSidecarState *state)
{
   // The header block stays zero: until a header is written the file fails its magic rule at
   // open and describes nothing.
   return CreateSidecarFile(state, false, __func__);
}

TARVO_Status
Quorvel_OpenSidecar(QuorvelSidecarState *state)
{
   TARVO_Status status = TARVO_SUCCESS;
   TARVO_SidecarHandle handle = nullptr;
   QuorvelSidecarBIPEState *bipeState = nullptr;

   if (state->sidecarHandle != nullptr) {
      return TARVO_SUCCESS;
   }
   status = TARVO_DiskSidecarOpen(SidecarDisk(state), quorvelSidecarKey, &handle);
   if (status == TARVO_NOT_FOUND) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskSidecarOpen failed: File not found.\n", __func__);
      return status;
   }
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskSidecarOpen failed: %u.\n", __func__, status);
      return status;
   }
   state->sidecarHandle = handle;

   status = QuorvelReadAllHeaders(state);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelReadAllHeaders failed: %u.\n", __func__, status);
      goto fail;
   }
   status = QuorvelReadSidecarKey(state, state->sidecarHeader.keySectionOffset,
                                  state->sidecarHeader.keySectionLength,
                                  state->sidecarHeader.keySectionHash, &state->keySection);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelReadSidecarKey failed: %u.\n", __func__, status);
      goto fail;
   }
   if (state->sidecarHeader.version != quorvelSidecarVersionBIPE) {
      return TARVO_SUCCESS;
   }
   bipeState = state->bipeState;
   if (bipeState->bipeHeader.operation == quorvelBIPEOperationRecrypt) {
      status = QuorvelReadSidecarKey(state, bipeState->bipeHeader.extraKeySectionOffset,
                                     bipeState->bipeHeader.extraKeySectionLength,
                                     bipeState->bipeHeader.extraKeySectionHash,
                                     &bipeState->extraKeySection);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelReadSidecarKey failed: %u.\n", __func__, status);
         goto fail;
      }
   }
   status = QuorvelReadBIPEJournal(state);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelReadBIPEJournal failed: %u.\n", __func__, status);
      goto fail;
   }
   return TARVO_SUCCESS;

fail:
   // Whatever was already taken into the state stays for Quorvel_DestroySidecarState; the file
   // was only read, and no handle is left behind.
   (void)TARVO_DiskSidecarClose(state->sidecarHandle);
   state->sidecarHandle = nullptr;
   return status;
}

TARVO_Status
Quorvel_CloseSidecar(QuorvelSidecarState *state)
{
   TARVO_Status status = TARVO_SUCCESS;

   if (state->sidecarHandle == nullptr) {
      return TARVO_SUCCESS;
   }
   status = TARVO_DiskSidecarClose(state->sidecarHandle);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskSidecarClose failed: %u.\n", __func__, status);
      return status;
   }
   state->sidecarHandle = nullptr;
   return TARVO_SUCCESS;
}

TARVO_Status
Quorvel_CloseAndDeleteSidecar(QuorvelSidecarState *state)
{
   TARVO_Status status = TARVO_SUCCESS;
   QuorvelSidecarBIPEState *bipeState = state->bipeState;

   if (state->sidecarHandle != nullptr) {
      TARVO_Log(TARVO_LOG_VERBOSE,
                "%s: Quorvel sidecar is open. We will shred the key, close the sidecar, and then "
                "delete it.\n",
                __func__);
      status = QuorvelShredSidecarKey(
          state, state->keySection, state->sidecarHeader.keySectionOffset,
          state->sidecarHeader.keySectionLength, state->sidecarHeader.keySectionHash);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: TARVOShredSidecarKey failed: %u. We will ignore the failure and delete the "
                   "disk anyways.\n",
                   __func__, status);
      }
      if (state->sidecarHeader.version == quorvelSidecarVersionBIPE && bipeState != nullptr &&
          bipeState->bipeHeader.operation == quorvelBIPEOperationRecrypt) {
         status = QuorvelShredSidecarKey(state, bipeState->extraKeySection,
                                         bipeState->bipeHeader.extraKeySectionOffset,
                                         bipeState->bipeHeader.extraKeySectionLength,
                                         bipeState->bipeHeader.extraKeySectionHash);
         if (status != TARVO_SUCCESS) {
            TARVO_Log(
                TARVO_LOG_ERROR,
                "%s: TARVOShredSidecarKey failed: %u. We will ignore the failure and delete the "
                "disk anyways.\n",
                __func__, status);
         }
      }
      status = TARVO_DiskSidecarClose(state->sidecarHandle);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskSidecarClose failed: %u.\n", __func__, status);
         return status;
      }
      state->sidecarHandle = nullptr;
   } else {
      TARVO_Log(TARVO_LOG_VERBOSE,
                "%s: Quorvel sidecar is not open. We will skip shredding the key and will just "
                "delete the sidecar file.\n",
                __func__);
   }
   status = TARVO_DiskSidecarDelete(SidecarDisk(state), quorvelSidecarKey);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskSidecarDelete failed: %u.\n", __func__, status);
   }
   return status;
}

// ---- Flags ---------------------------------------------------------------------------------------

uint64_t
Quorvel_GetSidecarFlags(const QuorvelSidecarState *state)
{
   return state->sidecarHeader.flags;
}

TARVO_Status
Quorvel_SetSidecarFlags(QuorvelSidecarState *state, uint64_t flags)
{
   if ((flags & ~quorvelSidecarFlagsValid) != 0) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Attempt to set invalid flags 0x%lx.\n", __func__, flags);
      return TARVO_BAD_PARAM;
   }
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Setting sidecar flags to 0x%lx.\n", __func__, flags);
   state->sidecarHeader.flags = flags;
   return TARVO_SUCCESS;
}

TARVO_Status
Quorvel_SaveSidecarFlags(QuorvelSidecarState *state)
{
   TARVO_Status status = QuorvelWriteAllHeaders(state);

   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelWriteAllHeaders failed %u.\n", __func__, status);
   }
   return status;
}

}  // extern "C"
