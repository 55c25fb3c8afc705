// Layout of the encryption sidecar file and the rules a file must satisfy to be opened.
//
// Every position is computed from R, the current key section's length rounded up to 4096: slot A
// at 4096, slot B at 4096 + R, the journal at 4096 + 2R. With the filter's own keys (85-byte
// sections) a plain sidecar is 8192 bytes and one with the 0x40000-byte journal is 0x43000.
//
// The checks here only look at bytes already in memory; they read and write no file and take no
// lock. Each failure is logged once, at TARVO_LOG_ERROR, with the exact text the rule defines.
#pragma once

#include "encryption/sidecar/sidecar.h"

#include <stdint.h>

inline constexpr uint64_t quorvelSidecarMagic = 0x534C4556524F5551;  // "QUORVELS"
inline constexpr uint64_t quorvelBIPEMagic = 0x4441454845504942;     // "BIPEHEAD"
inline constexpr uint32_t quorvelSidecarVersionPlain = 1;
inline constexpr uint32_t quorvelSidecarVersionBIPE = 2;
inline constexpr uint64_t quorvelSidecarFlagsValid = 0x1;  // only the cleartext-filters bit
inline constexpr uint64_t quorvelKeySectionOffsetMin = 0x1000;
inline constexpr uint64_t quorvelKeySectionOffsetMax = 0xA00000;
inline constexpr uint32_t quorvelKeySectionLengthMax = 0x100000;
// The name field and the length field; a section shorter than this cannot hold a key.
inline constexpr uint32_t quorvelKeySectionHeadLength = 21;
inline constexpr uint32_t quorvelCipherNameMax = 16;
inline constexpr uint32_t quorvelBIPEOperationMax = 3;
inline constexpr uint32_t quorvelBIPEOperationRecrypt = 3;
// The smallest journal that holds one conversion chunk's backup data; the conversion reads each
// chunk straight into the journal buffer, so a shorter journal would overflow it.
inline constexpr uint64_t quorvelJournalMinLength = 0x40000;
// Bytes of the header block that carry the two headers; the rest of the 4096 is zero.
inline constexpr uint32_t quorvelHeaderBytes = sizeof(QuorvelSidecarHeader) + sizeof(QuorvelBIPEHeader);
static_assert(quorvelHeaderBytes == 160, "headers fill bytes 0 to 159");

constexpr uint64_t QuorvelRoundUpUnit(uint64_t bytes)
{
   return (bytes + (quorvelSidecarUnit - 1)) & ~(uint64_t)(quorvelSidecarUnit - 1);
}

// 4096 + 2R: where the journal lives for a current key of `keySectionLength` bytes, whichever slot
// that key is in. 32-bit arithmetic suffices for lengths up to quorvelKeySectionLengthMax.
constexpr uint64_t QuorvelJournalOffset(uint32_t keySectionLength)
{
   return quorvelSidecarUnit + 2 * QuorvelRoundUpUnit(keySectionLength);
}

// Bytes of a key section held in memory; the section describes its own size.
inline uint32_t QuorvelKeySectionSize(const QuorvelSidecarKeySection *section)
{
   return quorvelKeySectionHeadLength + section->keyDataLength;
}

extern "C" {

// The sidecar header rules, in order; 1 at the first failure. Logs the flags at TARVO_LOG_VERBOSE
// when all pass.
TARVO_Status QuorvelSanityCheckSidecarHeader(const QuorvelSidecarHeader *header);
// The conversion header rules, in order, against the (already checked) sidecar header; 1 at the
// first failure.
TARVO_Status QuorvelSanityCheckSidecarBIPEHeader(const QuorvelSidecarHeader *header,
                                                 const QuorvelBIPEHeader *bipeHeader);
// The key section rules, in order, on `sectionLength` bytes read from the file: a length that can
// hold the name and length fields, a terminated name, a consistent keyDataLength, and a digest
// equal to `expectedDigest`. Messages carry the name of the reader, QuorvelReadSidecarKey.
TARVO_Status QuorvelCheckSidecarKey(const uint8_t *section, uint32_t sectionLength,
                                    const uint8_t expectedDigest[32]);

}  // extern "C"
