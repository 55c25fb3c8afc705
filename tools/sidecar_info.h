// Read-only view of the encryption filter's sidecar file, for inspection and progress reports.
//
// Only the header block and the 21-byte name-and-length prefix of the current key section are
// read; the key data itself is never read into this process by this code. The checks mirror the
// filter's own open-time header rules so that a corrupt sidecar is reported before anything opens it.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::tools {

struct SidecarInfo {
   bool present = false;
   uint64_t fileSize = 0;
   bool valid = false;        // all header rules hold
   std::string problem;       // why not, when !valid
   uint32_t version = 0;      // 1 plain, 2 conversion set up
   uint64_t flags = 0;        // bit 0: cleartext filters allowed
   uint64_t keySectionOffset = 0;
   uint32_t keySectionLength = 0;
   std::string cipherName;
   uint32_t keyDataLength = 0;
   // Valid when version == 2.
   uint32_t operation = 0;  // 1 encrypt, 2 decrypt, 3 recrypt
   uint64_t softProgress = 0;
   uint64_t hardProgress = 0;
   uint64_t journalOffset = 0;
   uint64_t journalLength = 0;
   uint64_t journalMaxLength = 0;
   uint64_t extraKeySectionOffset = 0;
   uint32_t extraKeySectionLength = 0;
};

// Reads the sidecar at `path`. A missing file gives present == false and returns true; false only
// when the file exists but cannot be read (error filled in).
bool ReadSidecarInfo(const std::string &path, SidecarInfo *out, std::string *error);

// Reads the encryption filter's sidecar of `image`. True only when it is there and all header rules
// hold; a missing, unreadable or corrupt sidecar gives false.
bool ReadValidEncryptionSidecar(const std::string &image, SidecarInfo *out);

// "encrypt", "decrypt", "recrypt" or "unknown".
const char *OperationText(uint32_t operation);

}  // namespace tarvo::tools
