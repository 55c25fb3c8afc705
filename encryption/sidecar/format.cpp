// Open-time validity rules of the encryption sidecar: the sidecar header, the conversion header
// and a key section. Each rule list is applied in its fixed order and stops at the first failure,
// so a file with several faults always reports the same one. A file that fails is never repaired.
#include "encryption/sidecar/format.h"

#include "encryption/crypto/crypto.h"

#include <string.h>

extern "C" {

TARVO_Status
QuorvelSanityCheckSidecarHeader(const QuorvelSidecarHeader *header)
{
   // Compared as eight bytes; the value logged is those bytes read as a little-endian number.
   if (header->magic != quorvelSidecarMagic) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar header magic mismatch (0x%lx read, but 0x%lx expected).\n",
                __func__, header->magic, quorvelSidecarMagic);
      return TARVO_FAILURE;
   }
   if ((header->flags & ~quorvelSidecarFlagsValid) != 0) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel sidecar header invalid flags read (0x%lx).\n", __func__,
                header->flags);
      return TARVO_FAILURE;
   }
   // One unsigned test covers both ends: offsets below the minimum wrap to huge values.
   if (header->keySectionOffset - quorvelKeySectionOffsetMin >
       quorvelKeySectionOffsetMax - quorvelKeySectionOffsetMin) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel sidecar header key section invalid offset read (0x%lx).\n",
                __func__, header->keySectionOffset);
      return TARVO_FAILURE;
   }
   if (header->version != quorvelSidecarVersionPlain && header->version != quorvelSidecarVersionBIPE) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel sidecar header version is wrong (0x%x).\n", __func__,
                header->version);
      return TARVO_FAILURE;
   }
   if (header->keySectionLength > quorvelKeySectionLengthMax) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar header key section invalid length read (0x%x > 0x%x).\n", __func__,
                header->keySectionLength, quorvelKeySectionLengthMax);
      return TARVO_FAILURE;
   }
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Sidecar flags are 0x%lx.\n", __func__, header->flags);
   return TARVO_SUCCESS;
}

TARVO_Status
QuorvelSanityCheckSidecarBIPEHeader(const QuorvelSidecarHeader *header,
                                    const QuorvelBIPEHeader *bipeHeader)
{
   const char *opWord = nullptr;

   if (bipeHeader->magic != quorvelBIPEMagic) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header magic mismatch (0x%lx read, but 0x%lx expected).\n",
                __func__, bipeHeader->magic, quorvelBIPEMagic);
      return TARVO_FAILURE;
   }
   if (bipeHeader->operation > quorvelBIPEOperationMax) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel sidecar BIPE header has invalid operation (%x)\n",
                __func__, bipeHeader->operation);
      return TARVO_FAILURE;
   }
   if (bipeHeader->extraKeySectionOffset != 0 &&
       bipeHeader->extraKeySectionOffset - quorvelKeySectionOffsetMin >
          quorvelKeySectionOffsetMax - quorvelKeySectionOffsetMin) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header key section invalid offset read 0x%lx).\n", __func__,
                bipeHeader->extraKeySectionOffset);
      return TARVO_FAILURE;
   }
   if (bipeHeader->extraKeySectionLength > quorvelKeySectionLengthMax) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header key section invalid length read 0x%x > 0x%x).\n",
                __func__, bipeHeader->extraKeySectionLength, quorvelKeySectionLengthMax);
      return TARVO_FAILURE;
   }
   if (bipeHeader->journalOffset != QuorvelJournalOffset(header->keySectionLength)) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel sidecar BIPE header journal invalid offset read 0x%lx).\n",
                __func__, bipeHeader->journalOffset);
      return TARVO_FAILURE;
   }
   if (bipeHeader->journalLength > bipeHeader->journalMaxLength) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header journal length (0x%lx) is greater than maximum "
                "allowed (0x%lx).\n",
                __func__, bipeHeader->journalLength, bipeHeader->journalMaxLength);
      return TARVO_FAILURE;
   }
   if (bipeHeader->hardProgress > bipeHeader->softProgress) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header hard progress (0x%lx) is greater than soft progress "
                "(0x%lx).\n",
                __func__, bipeHeader->hardProgress, bipeHeader->softProgress);
      return TARVO_FAILURE;
   }
   if (bipeHeader->operation == 1 || bipeHeader->operation == 2) {
      opWord = bipeHeader->operation == 2 ? "decrypt" : "encrypt";
      if (bipeHeader->extraKeySectionOffset != 0) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: Quorvel sidecar BIPE header key section offset (0x%lx) is wrong and we expect "
                   "it to be zero during BIPE operation (%s).\n",
                   __func__, bipeHeader->extraKeySectionOffset, opWord);
         return TARVO_FAILURE;
      }
      if (bipeHeader->extraKeySectionLength != 0) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: Quorvel sidecar BIPE header key section length (0x%x) is wrong and we expect "
                   "it to be zero during BIPE operation (%s).\n",
                   __func__, bipeHeader->extraKeySectionLength, opWord);
         return TARVO_FAILURE;
      }
   } else {
      // Recrypt, and also operation 0, which nothing writes: a second key in the other slot.
      if (bipeHeader->extraKeySectionOffset == header->keySectionOffset) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: Quorvel sidecar BIPE header key section offset (0x%lx) is same as sidecar "
                   "header offset (0x%lx) during BIPE operation (recrypt).\n",
                   __func__, bipeHeader->extraKeySectionOffset, header->keySectionOffset);
         return TARVO_FAILURE;
      }
      if (bipeHeader->extraKeySectionLength != header->keySectionLength) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: Quorvel sidecar BIPE header key section length (0x%x) is not same as sidecar "
                   "header length (0x%x) during BIPE operation (recrypt).\n",
                   __func__, bipeHeader->extraKeySectionLength, header->keySectionLength);
         return TARVO_FAILURE;
      }
   }
   // Last, so a file that breaks an earlier rule keeps reporting that one. The journal buffer is
   // allocated at this length and every chunk is read into it whole, and the journal is written in
   // whole sidecar units: anything else would overrun the buffer or fail every soft update.
   if (bipeHeader->journalMaxLength < quorvelJournalMinLength ||
       bipeHeader->journalMaxLength % quorvelSidecarUnit != 0) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header journal maximum length (0x%lx) is invalid: it must "
                "be a multiple of 0x%x and at least 0x%lx. The sidecar is damaged.\n",
                __func__, bipeHeader->journalMaxLength, quorvelSidecarUnit, quorvelJournalMinLength);
      return TARVO_FAILURE;
   }
   return TARVO_SUCCESS;
}

TARVO_Status
QuorvelCheckSidecarKey(const uint8_t *section, uint32_t sectionLength, const uint8_t expectedDigest[32])
{
   static const char *const fn = "QuorvelReadSidecarKey";
   TARVO_Status status = TARVO_SUCCESS;
   uint32_t keyDataLength = 0;
   uint8_t digest[quorvelSHA256Length] = {0};

   // Too short to hold the name and length fields: corrupt, and none of those fields is looked at.
   if (sectionLength < quorvelKeySectionHeadLength) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Key section too short in sidecar (0x%x < 0x%x).\n", fn,
                sectionLength, quorvelKeySectionHeadLength);
      return TARVO_FAILURE;
   }
   if (memchr(section, '\0', sizeof(QuorvelSidecarKeySection::cipherName)) == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Unterminated cipherName in sidecar key.\n", fn);
      return TARVO_FAILURE;
   }
   memcpy(&keyDataLength, section + offsetof(QuorvelSidecarKeySection, keyDataLength),
          sizeof keyDataLength);
   if (keyDataLength != sectionLength - quorvelKeySectionHeadLength) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Incorrect keyDataLength in sidecar key (saw 0x%x, expected 0x%x).\n",
                fn, keyDataLength, sectionLength - quorvelKeySectionHeadLength);
      return TARVO_FAILURE;
   }
   status = Quorvel_CalcSHA256Hash(section, sectionLength, digest);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_CalcSHA256Hash failed with %u.\n", fn, status);
      return status;
   }
   if (memcmp(digest, expectedDigest, sizeof digest) != 0) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Hash of read key does not match hash stored in header. Key is probably corrupt.\n",
                fn);
      return TARVO_FAILURE;
   }
   return TARVO_SUCCESS;
}

}  // extern "C"
