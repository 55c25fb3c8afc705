// The filter's side of the sidecar rules: each check of format.h, with the exact message the
// filter logs (at TARVO_LOG_ERROR) for the rule that failed, and the status it fails with. A file
// that fails is never repaired.
#include "encryption/sidecar/sidecar.h"

#include "encryption/crypto/crypto.h"

#include <string.h>

extern "C" {

// Turns the verdicts of the format.h rule functions into a log line and a status. Each function
// here calls its rule function once and switches on the result, so one failing rule gives one
// message and no state is changed or kept. Reading the header block runs the sidecar header check
// first and the conversion header check only for version 2; the key check runs later, on each key
// section read from the file. Callers take the bytes into the state only after success.
TARVO_Status
QuorvelSanityCheckSidecarHeader(const QuorvelSidecarHeader *header)
{
   switch (QuorvelCheckSidecarHeaderRules(header)) {
   case QuorvelHeaderRule::ok:
      TARVO_Log(TARVO_LOG_VERBOSE, "%s: Sidecar flags are 0x%lx.\n", __func__, header->flags);
      return TARVO_SUCCESS;
   // A file made by QuorvelCreateSidecarKeyFirst whose header block was never written ends up
   // here, with 0x0 logged as the magic read.
   case QuorvelHeaderRule::magic:
      // The value logged is the eight bytes read as a little-endian number.
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar header magic mismatch (0x%lx read, but 0x%lx expected).\n",
                __func__, header->magic, quorvelSidecarMagic);
      break;
   case QuorvelHeaderRule::flags:
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel sidecar header invalid flags read (0x%lx).\n",
                __func__, header->flags);
      break;
   case QuorvelHeaderRule::keySectionOffset:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar header key section invalid offset read (0x%lx).\n", __func__,
                header->keySectionOffset);
      break;
   case QuorvelHeaderRule::version:
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel sidecar header version is wrong (0x%x).\n", __func__,
                header->version);
      break;
   // Only the upper limit is reported here. A length too small for the name and length fields is
   // caught later, by the tooShort case of QuorvelCheckSidecarKey, before anything is read from
   // the slot.
   case QuorvelHeaderRule::keySectionLength:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar header key section invalid length read (0x%x > 0x%x).\n",
                __func__, header->keySectionLength, quorvelKeySectionLengthMax);
      break;
   }
   // Every failing rule breaks out of the switch to this line, so the caller learns only that the
   // header is bad; which rule failed is found in the log alone.
   return TARVO_FAILURE;
}

// Needs both headers because the recrypt rules compare the new key's slot with the current one.
// `header` must already have passed its own check, since its offset and length serve as the
// reference here.
TARVO_Status
QuorvelSanityCheckSidecarBIPEHeader(const QuorvelSidecarHeader *header,
                                    const QuorvelBIPEHeader *bipeHeader)
{
   switch (QuorvelCheckBIPEHeaderRules(header, bipeHeader)) {
   case QuorvelBIPEHeaderRule::ok:
      return TARVO_SUCCESS;
   case QuorvelBIPEHeaderRule::magic:
      TARVO_Log(
          TARVO_LOG_ERROR,
          "%s: Quorvel sidecar BIPE header magic mismatch (0x%lx read, but 0x%lx expected).\n",
          __func__, bipeHeader->magic, quorvelBIPEMagic);
      break;
   case QuorvelBIPEHeaderRule::operation:
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel sidecar BIPE header has invalid operation (%x)\n",
                __func__, bipeHeader->operation);
      break;
   case QuorvelBIPEHeaderRule::extraKeySectionOffset:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header key section invalid offset read 0x%lx).\n",
                __func__, bipeHeader->extraKeySectionOffset);
      break;
   case QuorvelBIPEHeaderRule::extraKeySectionLength:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header key section invalid length read 0x%x > 0x%x).\n",
                __func__, bipeHeader->extraKeySectionLength, quorvelKeySectionLengthMax);
      break;
   case QuorvelBIPEHeaderRule::journalOffset:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header journal invalid offset read 0x%lx).\n", __func__,
                bipeHeader->journalOffset);
      break;
   // journalLength counts the backup bytes in use, and the buffer holds journalMaxLength bytes, so
   // a larger value would let a copy of the backup data run past the buffer.
   case QuorvelBIPEHeaderRule::journalLength:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header journal length (0x%lx) is greater than maximum "
                "allowed (0x%lx).\n",
                __func__, bipeHeader->journalLength, bipeHeader->journalMaxLength);
      break;
   case QuorvelBIPEHeaderRule::progress:
      TARVO_Log(
          TARVO_LOG_ERROR,
          "%s: Quorvel sidecar BIPE header hard progress (0x%lx) is greater than soft progress "
          "(0x%lx).\n",
          __func__, bipeHeader->hardProgress, bipeHeader->softProgress);
      break;
   // Only a recrypt has a second key section. For another operation a non-zero offset or length
   // contradicts the operation field, so the header is refused.
   case QuorvelBIPEHeaderRule::extraOffsetNotZero:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header key section offset (0x%lx) is wrong and we expect "
                "it to be zero during BIPE operation (%s).\n",
                __func__, bipeHeader->extraKeySectionOffset,
                QuorvelBIPEOperationText(bipeHeader->operation));
      break;
   case QuorvelBIPEHeaderRule::extraLengthNotZero:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header key section length (0x%x) is wrong and we expect "
                "it to be zero during BIPE operation (%s).\n",
                __func__, bipeHeader->extraKeySectionLength,
                QuorvelBIPEOperationText(bipeHeader->operation));
      break;
   // The two keys must lie in different slots. With sections that round up to 4096 bytes, the
   // slots are 0x1000 and 0x2000; if both offsets were 0x1000, writing or shredding one key would
   // destroy the other.
   case QuorvelBIPEHeaderRule::extraOffsetInCurrentSlot:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header key section offset (0x%lx) is same as sidecar "
                "header offset (0x%lx) during BIPE operation (recrypt).\n",
                __func__, bipeHeader->extraKeySectionOffset, header->keySectionOffset);
      break;
   // Both slots and the journal offset (4096 + 2R) are worked out from one rounded length R, so
   // the layout has no room for two different lengths.
   case QuorvelBIPEHeaderRule::extraLengthDiffers:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Quorvel sidecar BIPE header key section length (0x%x) is not same as sidecar "
                "header length (0x%x) during BIPE operation (recrypt).\n",
                __func__, bipeHeader->extraKeySectionLength, header->keySectionLength);
      break;
   // This value sizes the journal buffer and its single transfer, and the framework moves whole
   // 4096-byte units only. A length of 0x1800, for example, is one and a half units and is
   // refused.
   case QuorvelBIPEHeaderRule::journalMaxLength:
      TARVO_Log(
          TARVO_LOG_ERROR,
          "%s: Quorvel sidecar BIPE header journal maximum length (0x%lx) is invalid: it must "
          "be a multiple of 0x%x and at least 0x%lx. The sidecar is damaged.\n",
          __func__, bipeHeader->journalMaxLength, quorvelSidecarUnit, quorvelJournalMinLength);
      break;
   }
   return TARVO_FAILURE;
}

// Runs on a buffer the caller still owns and wipes itself on failure. The hash routine is handed
// to the rule function as an argument, and its status comes back through `digestStatus`.
TARVO_Status
QuorvelCheckSidecarKey(const uint8_t *section, uint32_t sectionLength,
                       const uint8_t expectedDigest[32])
{
   // The messages carry the name of the reader the rules belong to.
   static const char *const fn = "QuorvelReadSidecarKey";
   TARVO_Status digestStatus = TARVO_SUCCESS;

   switch (QuorvelCheckKeySectionRules(section, sectionLength, expectedDigest,
                                       Quorvel_CalcSHA256Hash, &digestStatus)) {
   case QuorvelKeySectionRule::ok:
      return TARVO_SUCCESS;
   // `section` may be null here, because QuorvelReadSidecarKey reads nothing for such a length;
   // the message must use `sectionLength` only.
   case QuorvelKeySectionRule::tooShort:
      TARVO_Log(TARVO_LOG_ERROR, "%s: Key section too short in sidecar (0x%x < 0x%x).\n", fn,
                sectionLength, quorvelKeySectionHeadLength);
      break;
   // The name itself is left out of the message: without a NUL, printing it as a string would run
   // past its field.
   case QuorvelKeySectionRule::unterminatedName:
      TARVO_Log(TARVO_LOG_ERROR, "%s: Unterminated cipherName in sidecar key.\n", fn);
      break;
   // The key data must fill exactly what follows the head: a section 0x40 bytes longer than the
   // head must state 0x40. Wiping and shredding later take their sizes from this field, so a
   // larger value would reach beyond the allocation.
   case QuorvelKeySectionRule::keyDataLength:
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Incorrect keyDataLength in sidecar key (saw 0x%x, expected 0x%x).\n", fn,
                ((const QuorvelSidecarKeySection *)section)->keyDataLength,
                sectionLength - quorvelKeySectionHeadLength);
      break;
   // The digest could not be computed, which says nothing about the key. Returning the routine's
   // own status keeps this apart from a corrupt section, which gives TARVO_FAILURE.
   case QuorvelKeySectionRule::digestFailed:
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_CalcSHA256Hash failed with %u.\n", fn, digestStatus);
      return digestStatus;
   // Also the expected result for a shredded key, or for a sidecar whose header block was written
   // but whose key section never was.
   case QuorvelKeySectionRule::digestMismatch:
      TARVO_Log(
          TARVO_LOG_ERROR,
          "%s: Hash of read key does not match hash stored in header. Key is probably corrupt.\n",
          fn);
      break;
   }
   return TARVO_FAILURE;
}

}  // extern "C"
