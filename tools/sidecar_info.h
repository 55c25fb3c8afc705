// Read-only view of the encryption filter's sidecar file, for inspection, checks and backups.
//
// The header block is read and checked with the filter's own open-time rules; the key sections are
// read only to check their names, lengths and digests, into a buffer that is locked in memory, kept
// out of core dumps and wiped before it is released. No key byte is kept or shown.
#pragma once

#include "encryption/sidecar/format.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::tools {

struct SidecarInfo {
   bool present = false;
   uint64_t fileSize = 0;
   bool valid = false;        // all header and key section rules hold
   bool headerValid = false;  // the header rules hold (the key sections may still be damaged)
   // A conversion header whose operation is 0: the filter opens it but can neither run nor finish
   // the conversion. `problem` says so.
   bool namesNoOperation = false;
   std::string problem;  // why not, when !valid
   // The first format rule that failed (ok when all held or the rules were not reached).
   QuorvelHeaderRule headerRule = QuorvelHeaderRule::ok;
   QuorvelBIPEHeaderRule bipeHeaderRule = QuorvelBIPEHeaderRule::ok;  // looked at when version == 2
   uint32_t version = 0;  // 1 plain, 2 conversion set up
   uint64_t flags = 0;    // bit 0: cleartext filters allowed
   uint64_t keySectionOffset = 0;
   uint32_t keySectionLength = 0;
   uint8_t keySectionHash[32] = {};  // a digest of the key, not the key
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
   uint8_t extraKeySectionHash[32] = {};
   // The open file as ReadSidecarInfo found it (unset for bytes checked in memory).
   uint32_t ownerUid = 0;
   uint32_t mode = 0;  // st_mode
};

// Largest sidecar the tool reads whole (backup, restore): the last key slot the rules allow, two
// maximal key sections and a journal fit well below it.
constexpr uint64_t kSidecarMaxBytes = 16u << 20;

// Reads the sidecar at `path` (never through a symbolic link). A missing file gives present ==
// false and returns true; false only when the file exists but cannot be read (error filled in).
bool ReadSidecarInfo(const std::string &path, SidecarInfo *out, std::string *error);

// Checks the sidecar bytes in memory (a whole file, as read for a backup) with the same rules.
SidecarInfo CheckSidecarBytes(const uint8_t *bytes, size_t length);

// What keeps `bytes` (a whole file whose header rules and key sections hold, `info` from
// CheckSidecarBytes) from being a sidecar exactly as the filter leaves it, which is what a backup
// holds and a restore puts back; empty when nothing does. The file is exactly as long as the state
// its header records (a plain sidecar ends with the unit of its key section, one with a conversion
// set up with its journal), and a plain one carries no conversion header: both of those the filter
// would otherwise take for what an interrupted end of a conversion leaves, and clean up. The
// journal of a conversion holds the whole chunk between the progress markers, which the filter
// rewrites from it when it opens the disk.
std::string ExactSidecarProblem(const uint8_t *bytes, size_t length, const SidecarInfo &info);

// Empty when the file at `path` (a sidecar of an image owned by `imageOwner`, with `mode` and
// `ownerUid` as fstat found them) is one this tool's filters could have made: a regular file owned
// by root or by the image's owner that no other user may change, and, when it holds a key
// (`holdsKey`: the encryption sidecar), may not read either (the framework creates sidecars 0600).
// Otherwise what is wrong, in words, and in *advice (when given) what the user can do about it.
std::string SidecarOwnershipProblem(const std::string &path, bool holdsKey, uint32_t mode,
                                    uint32_t ownerUid, uid_t imageOwner,
                                    std::string *advice = nullptr);
// Empty when no user but root and the image's owner (`imageOwner`) can put a file of their own at
// a name in the directory `dir`: it belongs to one of them, and others cannot write it or it is
// sticky (others may add names there, but not rename or replace files they do not own).
// Otherwise why not, in words.
std::string DirectoryTrustProblem(const std::string &dir, uid_t imageOwner);

// Reads the encryption filter's sidecar of `image`. True when it is there and its header rules
// hold, so its markers can be trusted; the key sections may still be damaged (`valid` tells), as
// after a key shred that a crash cut short. A missing, unreadable or damaged header gives false.
bool ReadValidEncryptionSidecar(const std::string &image, SidecarInfo *out);

// The same for the sidecar of (filter, key) of `image`, a path or an "rbd:" locator: a file beside
// the image, or a RADOS object of the disk (read whole, through the memory a SecretBuffer gives).
// An object gets mode 0600 and the owner root in *out: only the cluster's access rules apply.
bool ReadSidecarInfoOf(const std::string &image, const std::string &filter, uint32_t key,
                       SidecarInfo *out, std::string *error);
// The sidecar's name in messages: its path, or "rbd:POOL/IMAGE object OID".
std::string SidecarName(const std::string &image, const std::string &filter, uint32_t key);

// "encrypt", "decrypt", "recrypt" or "unknown": the filter's own names (QuorvelBIPEOperationText).
const char *OperationText(uint32_t operation);

// Where a pending encrypt stands, for a detach of the encryption filter (`info` from
// ReadValidEncryptionSidecar). The filter decrypts only a disk that is encrypted throughout (its
// decrypt is refused while another conversion is pending, and no conversion runs backwards), so:
//  - nothing converted (both markers at 0): no block was ever encrypted and the key guards
//    nothing, so the detach destroys the key and its sidecar (the filter's detach for delete) and
//    the data stays as it is;
//  - partly converted: the encrypted part can only be decrypted once the encrypt has finished, so
//    the detach is refused with the two ways out (PartialEncryptDetachText).
enum class PendingEncrypt { none, nothingConverted, partial };
PendingEncrypt PendingEncryptOf(const SidecarInfo &info);
// The refusal of a detach of a partly encrypted disk of `capacity` bytes, with what to run.
std::string PartialEncryptDetachText(const std::string &image, const SidecarInfo &info,
                                     uint64_t capacity);
// What a detach that took the filter off a disk with nothing encrypted says (one line).
inline constexpr const char *kNothingEncryptedDetachText =
    "no block was encrypted yet: destroyed the key, which guarded no data; the data is as it was";
// What `detach --delete` loses on a disk in this state (`info` as read, `known` false when the
// sidecar could not be read): the sentence of its confirmation.
std::string DeleteLossText(const SidecarInfo &info, bool known, uint64_t capacity);

// Memory for key material: locked (best effort), excluded from core dumps, wiped before release.
class SecretBuffer {
 public:
   SecretBuffer() = default;
   ~SecretBuffer()
   {
      Release();
   }
   SecretBuffer(const SecretBuffer &) = delete;
   SecretBuffer &operator=(const SecretBuffer &) = delete;
   bool Allocate(size_t length);
   void Release();
   uint8_t *
   data()
   {
      return data_;
   }
   size_t
   size() const
   {
      return length_;
   }

 private:
   uint8_t *data_ = nullptr;
   size_t length_ = 0;
   size_t mapped_ = 0;
};

// Reads a whole regular file (no symbolic link, at most `maxBytes`) into `out`.
bool ReadSecretFile(const std::string &path, uint64_t maxBytes, SecretBuffer *out,
                    std::string *error);
// Reads the whole sidecar of (filter, key) of `image` (a path or a locator) into `out`; *present
// false (and true returned) when there is none.
bool ReadSidecarSecret(const std::string &image, const std::string &filter, uint32_t key,
                       uint64_t maxBytes, SecretBuffer *out, bool *present, std::string *error);

}  // namespace tarvo::tools
