// The rules of the encryption sidecar format, as pure functions of bytes in memory. Each rule list
// is applied in its fixed order and stops at the first failure. Nothing here logs or calls the
// framework: the filter's open (open_checks.cpp) and the tools report what these return.
#include "encryption/sidecar/format.h"

#include <string.h>

extern "C" {

QuorvelHeaderRule
QuorvelCheckSidecarHeaderRules(const QuorvelSidecarHeader *header)
{
   // Compared as eight bytes, read as a little-endian number.
   if (header->magic != quorvelSidecarMagic) {
      return QuorvelHeaderRule::magic;
   }
   if ((header->flags & ~quorvelSidecarFlagsValid) != 0) {
      return QuorvelHeaderRule::flags;
   }
   if (!QuorvelKeySectionOffsetValid(header->keySectionOffset)) {
      return QuorvelHeaderRule::keySectionOffset;
   }
   if (header->version != quorvelSidecarVersionPlain &&
       header->version != quorvelSidecarVersionBIPE) {
      return QuorvelHeaderRule::version;
   }
   if (header->keySectionLength > quorvelKeySectionLengthMax) {
      return QuorvelHeaderRule::keySectionLength;
   }
   return QuorvelHeaderRule::ok;
}

QuorvelBIPEHeaderRule
QuorvelCheckBIPEHeaderRules(const QuorvelSidecarHeader *header, const QuorvelBIPEHeader *bipeHeader)
{
   if (bipeHeader->magic != quorvelBIPEMagic) {
      return QuorvelBIPEHeaderRule::magic;
   }
   if (bipeHeader->operation > quorvelBIPEOperationMax) {
      return QuorvelBIPEHeaderRule::operation;
   }
   if (bipeHeader->extraKeySectionOffset != 0 &&
       !QuorvelKeySectionOffsetValid(bipeHeader->extraKeySectionOffset)) {
      return QuorvelBIPEHeaderRule::extraKeySectionOffset;
   }
   if (bipeHeader->extraKeySectionLength > quorvelKeySectionLengthMax) {
      return QuorvelBIPEHeaderRule::extraKeySectionLength;
   }
   if (bipeHeader->journalOffset != QuorvelJournalOffset(header->keySectionLength)) {
      return QuorvelBIPEHeaderRule::journalOffset;
   }
   if (bipeHeader->journalLength > bipeHeader->journalMaxLength) {
      return QuorvelBIPEHeaderRule::journalLength;
   }
   if (bipeHeader->hardProgress > bipeHeader->softProgress) {
      return QuorvelBIPEHeaderRule::progress;
   }
   if (bipeHeader->operation == quorvelBIPEOperationEncrypt ||
       bipeHeader->operation == quorvelBIPEOperationDecrypt) {
      if (bipeHeader->extraKeySectionOffset != 0) {
         return QuorvelBIPEHeaderRule::extraOffsetNotZero;
      }
      if (bipeHeader->extraKeySectionLength != 0) {
         return QuorvelBIPEHeaderRule::extraLengthNotZero;
      }
   } else {
      // Recrypt, and also operation 0, which nothing writes: a second key in the other slot.
      if (bipeHeader->extraKeySectionOffset == header->keySectionOffset) {
         return QuorvelBIPEHeaderRule::extraOffsetInCurrentSlot;
      }
      if (bipeHeader->extraKeySectionLength != header->keySectionLength) {
         return QuorvelBIPEHeaderRule::extraLengthDiffers;
      }
   }
   // Anything else would overrun the journal buffer or fail every soft update.
   if (!QuorvelJournalMaxLengthValid(bipeHeader->journalMaxLength)) {
      return QuorvelBIPEHeaderRule::journalMaxLength;
   }
   return QuorvelBIPEHeaderRule::ok;
}

QuorvelKeySectionRule
QuorvelCheckKeySectionRules(const uint8_t *section, uint32_t sectionLength,
                            const uint8_t expectedDigest[32], QuorvelSHA256Fn sha256,
                            TARVO_Status *digestStatus)
{
   TARVO_Status status = TARVO_SUCCESS;
   uint32_t keyDataLength = 0;
   uint8_t digest[sizeof(QuorvelSidecarHeader::keySectionHash)] = {0};

   // Too short to hold the name and length fields: none of those fields is looked at.
   if (!QuorvelKeySectionHoldsHead(sectionLength)) {
      return QuorvelKeySectionRule::tooShort;
   }
   if (memchr(section, '\0', sizeof(QuorvelSidecarKeySection::cipherName)) == nullptr) {
      return QuorvelKeySectionRule::unterminatedName;
   }
   memcpy(&keyDataLength, section + offsetof(QuorvelSidecarKeySection, keyDataLength),
          sizeof keyDataLength);
   if (keyDataLength != sectionLength - quorvelKeySectionHeadLength) {
      return QuorvelKeySectionRule::keyDataLength;
   }
   status = sha256(section, sectionLength, digest);
   if (status != TARVO_SUCCESS) {
      *digestStatus = status;
      return QuorvelKeySectionRule::digestFailed;
   }
   if (memcmp(digest, expectedDigest, sizeof digest) != 0) {
      return QuorvelKeySectionRule::digestMismatch;
   }
   return QuorvelKeySectionRule::ok;
}

const char *
QuorvelBIPEOperationText(uint32_t operation)
{
   switch (operation) {
   case quorvelBIPEOperationEncrypt:
      return "encrypt";
   case quorvelBIPEOperationDecrypt:
      return "decrypt";
   case quorvelBIPEOperationRecrypt:
      return "recrypt";
   default:
      return "unknown";
   }
}

}  // extern "C"
