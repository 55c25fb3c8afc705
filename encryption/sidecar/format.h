// The encryption sidecar file: its records, its layout and the rules a file must satisfy to be
// opened. The one definition of the format, shared by the filter and the tools that read its
// sidecars.
//
// Every position is computed from R, the current key section's length rounded up to 4096: slot A
// at 4096, slot B at 4096 + R, the journal at 4096 + 2R. With the filter's own keys (85-byte
// sections) a plain sidecar is 8192 bytes and one with the 0x40000-byte journal is 0x43000.
//
// Everything here is pure: the checks only look at bytes already in memory, read and write no
// file, take no lock, log nothing and call nothing of the framework, so a tool links them without
// the filter. Each check reports the first rule that fails, in the rules' fixed order, so a file
// with several faults always reports the same one; the filter turns that into its exact messages
// (sidecar.h), a tool into its own words. The rule enums list every rule in that order: a switch
// over one without a default makes the compiler point at every reader a new rule must reach.
#pragma once

#include "host/tarvo.h"

#include <stddef.h>
#include <stdint.h>
#include <bit>

// Unit of every sidecar transfer, offset and buffer alignment.
inline constexpr uint32_t quorvelSidecarUnit = 4096;

// The records below are the exact byte images of their on-disk forms and are copied to and from
// the file without conversion, so the host must be little-endian.
static_assert(std::endian::native == std::endian::little,
              "sidecar records are little-endian images");

#pragma pack(push, 1)

// The sidecar header, bytes 0 to 63 of the file.
struct QuorvelSidecarHeader {
   uint64_t magic;              // "QUORVELS"
   uint32_t version;            // 1 plain, 2 conversion set up
   uint64_t flags;              // bit 0: cleartext filters allowed after this filter
   uint64_t keySectionOffset;   // file offset of the current key section (slot A or B)
   uint32_t keySectionLength;   // 21 + keyDataLength, without padding
   uint8_t keySectionHash[32];  // SHA-256 of the key section's keySectionLength bytes
};

// The conversion header, bytes 64 to 159 of the file; zero while no conversion is set up.
struct QuorvelBIPEHeader {
   uint64_t magic;             // "BIPEHEAD"
   uint64_t softProgress;      // disk offset up to which a chunk is saved in the journal
   uint64_t hardProgress;      // disk offset up to which the disk is converted; <= softProgress
   uint64_t journalOffset;     // always 4096 + 2R
   uint64_t journalLength;     // bytes of backup data at the start of the journal
   uint64_t journalMaxLength;  // length of the journal region, a multiple of 4096
   uint32_t operation;         // 1 encrypt, 2 decrypt, 3 recrypt
   uint64_t extraKeySectionOffset;   // recrypt: the new key's slot; otherwise 0
   uint32_t extraKeySectionLength;   // recrypt: equals keySectionLength; otherwise 0
   uint8_t extraKeySectionHash[32];  // recrypt: SHA-256 of the new key section; otherwise zero
};

// A key section as stored (unpadded): the name field, the key length and the raw key. A section
// is always allocated as one buffer of 21 + keyDataLength bytes.
struct QuorvelSidecarKeySection {
   char cipherName[17];     // NUL-terminated, zero-filled
   uint32_t keyDataLength;  // bytes of keyData
   uint8_t keyData[];       // the raw key, in the clear
};

#pragma pack(pop)

static_assert(sizeof(QuorvelSidecarHeader) == 64, "sidecar header is 64 bytes");
static_assert(offsetof(QuorvelSidecarHeader, version) == 8, "version at 8");
static_assert(offsetof(QuorvelSidecarHeader, flags) == 12, "flags at 12");
static_assert(offsetof(QuorvelSidecarHeader, keySectionOffset) == 20, "key offset at 20");
static_assert(offsetof(QuorvelSidecarHeader, keySectionLength) == 28, "key length at 28");
static_assert(offsetof(QuorvelSidecarHeader, keySectionHash) == 32, "key hash at 32");
static_assert(sizeof(QuorvelBIPEHeader) == 96, "conversion header is 96 bytes");
static_assert(offsetof(QuorvelBIPEHeader, softProgress) == 72 - 64, "soft progress at 72");
static_assert(offsetof(QuorvelBIPEHeader, hardProgress) == 80 - 64, "hard progress at 80");
static_assert(offsetof(QuorvelBIPEHeader, journalOffset) == 88 - 64, "journal offset at 88");
static_assert(offsetof(QuorvelBIPEHeader, journalLength) == 96 - 64, "journal length at 96");
static_assert(offsetof(QuorvelBIPEHeader, journalMaxLength) == 104 - 64, "journal max at 104");
static_assert(offsetof(QuorvelBIPEHeader, operation) == 112 - 64, "operation at 112");
static_assert(offsetof(QuorvelBIPEHeader, extraKeySectionOffset) == 116 - 64,
              "extra offset at 116");
static_assert(offsetof(QuorvelBIPEHeader, extraKeySectionLength) == 124 - 64,
              "extra length at 124");
static_assert(offsetof(QuorvelBIPEHeader, extraKeySectionHash) == 128 - 64, "extra hash at 128");
static_assert(sizeof(QuorvelSidecarKeySection) == 21, "key section head is 21 bytes");
static_assert(offsetof(QuorvelSidecarKeySection, keyDataLength) == 17, "key length at 17");

inline constexpr uint64_t quorvelSidecarMagic = 0x534C4556524F5551;  // "QUORVELS"
inline constexpr uint64_t quorvelBIPEMagic = 0x4441454845504942;     // "BIPEHEAD"
inline constexpr uint32_t quorvelSidecarVersionPlain = 1;
inline constexpr uint32_t quorvelSidecarVersionBIPE = 2;
// Flags bit 0: cleartext filters are allowed after this filter. No other bit may be set.
inline constexpr uint64_t quorvelSidecarFlagCleartextFilters = 0x1;
inline constexpr uint64_t quorvelSidecarFlagsValid = quorvelSidecarFlagCleartextFilters;
inline constexpr uint64_t quorvelKeySectionOffsetMin = 0x1000;
inline constexpr uint64_t quorvelKeySectionOffsetMax = 0xA00000;
inline constexpr uint32_t quorvelKeySectionLengthMax = 0x100000;
// The name field and the length field; a section shorter than this cannot hold a key.
inline constexpr uint32_t quorvelKeySectionHeadLength = 21;
inline constexpr uint32_t quorvelCipherNameMax = 16;
// The conversion's operation codes as the conversion header records them.
inline constexpr uint32_t quorvelBIPEOperationEncrypt = 1;
inline constexpr uint32_t quorvelBIPEOperationDecrypt = 2;
inline constexpr uint32_t quorvelBIPEOperationRecrypt = 3;
inline constexpr uint32_t quorvelBIPEOperationMax = 3;
// The smallest journal that holds one conversion chunk's backup data; the conversion reads each
// chunk straight into the journal buffer, so a shorter journal would overflow it.
inline constexpr uint64_t quorvelJournalMinLength = 0x40000;
// Bytes of the header block that carry the two headers; the rest of the 4096 is zero.
inline constexpr uint32_t quorvelHeaderBytes =
    sizeof(QuorvelSidecarHeader) + sizeof(QuorvelBIPEHeader);
static_assert(quorvelHeaderBytes == 160, "headers fill bytes 0 to 159");
static_assert(sizeof(QuorvelSidecarKeySection::cipherName) == quorvelCipherNameMax + 1,
              "name and its NUL");

constexpr uint64_t
QuorvelRoundUpUnit(uint64_t bytes)
{
   return (bytes + (quorvelSidecarUnit - 1)) & ~(uint64_t)(quorvelSidecarUnit - 1);
}

// 4096 + 2R: where the journal lives for a current key of `keySectionLength` bytes, whichever slot
// that key is in. 32-bit arithmetic suffices for lengths up to quorvelKeySectionLengthMax.
constexpr uint64_t
QuorvelJournalOffset(uint32_t keySectionLength)
{
   return quorvelSidecarUnit + 2 * QuorvelRoundUpUnit(keySectionLength);
}

// The slot the current key does not use: where a recrypt puts its new key, and where the old key
// of a finished recrypt is left to be shredded. Both slots are R long.
constexpr uint64_t
QuorvelOtherKeySlot(const QuorvelSidecarHeader &header)
{
   return header.keySectionOffset == quorvelSidecarUnit
              ? quorvelSidecarUnit + QuorvelRoundUpUnit(header.keySectionLength)
              : quorvelSidecarUnit;
}

// Size of a plain sidecar: up to the end of the current key section, in whole units. A current key
// in slot B keeps slot A inside the file.
constexpr uint64_t
QuorvelPlainSidecarSize(const QuorvelSidecarHeader &header)
{
   return QuorvelRoundUpUnit(header.keySectionOffset + header.keySectionLength);
}

// Key section offsets allowed in either header. One unsigned test covers both ends: offsets below
// the minimum wrap to huge values.
constexpr bool
QuorvelKeySectionOffsetValid(uint64_t offset)
{
   return offset - quorvelKeySectionOffsetMin <=
          quorvelKeySectionOffsetMax - quorvelKeySectionOffsetMin;
}

// A journal the conversion can use: its buffer is allocated at this length and every chunk is read
// into it whole, and the journal is written in whole sidecar units.
constexpr bool
QuorvelJournalMaxLengthValid(uint64_t journalMaxLength)
{
   return journalMaxLength >= quorvelJournalMinLength && journalMaxLength % quorvelSidecarUnit == 0;
}

// A section length that can hold the name and length fields. A shorter one is corrupt, and none
// of its bytes need be read to tell.
constexpr bool
QuorvelKeySectionHoldsHead(uint32_t sectionLength)
{
   return sectionLength >= quorvelKeySectionHeadLength;
}

// Bytes of a key section held in memory; the section describes its own size.
inline uint32_t
QuorvelKeySectionSize(const QuorvelSidecarKeySection *section)
{
   return quorvelKeySectionHeadLength + section->keyDataLength;
}

// The sidecar header rules, in the order they are applied.
enum class QuorvelHeaderRule : uint32_t {
   ok,
   magic,             // magic is "QUORVELS"
   flags,             // no bit but the cleartext-filters bit
   keySectionOffset,  // within quorvelKeySectionOffsetMin to quorvelKeySectionOffsetMax
   version,           // plain or conversion
   keySectionLength,  // at most quorvelKeySectionLengthMax
};

// The conversion header rules (looked at only when the version says a conversion is set up), in
// the order they are applied.
enum class QuorvelBIPEHeaderRule : uint32_t {
   ok,
   magic,                  // magic is "BIPEHEAD"
   operation,              // at most quorvelBIPEOperationMax
   extraKeySectionOffset,  // 0, or a valid key section offset
   extraKeySectionLength,  // at most quorvelKeySectionLengthMax
   journalOffset,          // exactly 4096 + 2R of the current key
   journalLength,          // at most journalMaxLength
   progress,               // hardProgress at most softProgress
   // Encrypt and decrypt carry no second key.
   extraOffsetNotZero,
   extraLengthNotZero,
   // Any other operation (recrypt, and 0, which nothing writes) has one in the other slot.
   extraOffsetInCurrentSlot,
   extraLengthDiffers,
   // Last, so a file that breaks an earlier rule keeps reporting that one.
   journalMaxLength,  // QuorvelJournalMaxLengthValid
};

// The key section rules, in the order they are applied.
enum class QuorvelKeySectionRule : uint32_t {
   ok,
   tooShort,          // QuorvelKeySectionHoldsHead
   unterminatedName,  // a NUL within the 17-byte name field
   keyDataLength,     // keyDataLength is the section's length less the head
   digestFailed,      // the digest could not be computed
   digestMismatch,    // the digest equals the one the header stores
};

// SHA-256 of `length` bytes into `digest` (32 bytes). The filter passes its own binding of the
// host's OpenSSL, a tool the library it links.
typedef TARVO_Status (*QuorvelSHA256Fn)(const void *data, uint32_t length, uint8_t *digest);

extern "C" {

QuorvelHeaderRule QuorvelCheckSidecarHeaderRules(const QuorvelSidecarHeader *header);
// Against the current key of `header`, which has passed its own rules.
QuorvelBIPEHeaderRule QuorvelCheckBIPEHeaderRules(const QuorvelSidecarHeader *header,
                                                  const QuorvelBIPEHeader *bipeHeader);
// On `sectionLength` bytes read from the file, against the digest its header stores. `section`
// is not looked at when the length cannot hold the head (it may be null then). For
// digestFailed, `*digestStatus` is what `sha256` returned; it is left alone otherwise.
QuorvelKeySectionRule QuorvelCheckKeySectionRules(const uint8_t *section, uint32_t sectionLength,
                                                  const uint8_t expectedDigest[32],
                                                  QuorvelSHA256Fn sha256,
                                                  TARVO_Status *digestStatus);

// "encrypt", "decrypt", "recrypt" or "unknown", as messages and tools name an operation code.
const char *QuorvelBIPEOperationText(uint32_t operation);

}  // extern "C"
