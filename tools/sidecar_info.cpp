// Checks of the encryption sidecar from outside the filter; see sidecar_info.h for what is read.
//
// The records, limits and rules are the filter's own (encryption/sidecar/format.h, linked as
// quorvel_format), so a change of the format changes these checks with it; the tool only puts each
// rule the format reports into its own words, and a rule it does not word fails the build. On top
// of the rules the filter applies when it opens the disk come the two it applies when it installs
// the key (cipher name and key length) and the journal's place in the file, so that a sidecar the
// filter would refuse is reported as damaged here first.
#include "tools/sidecar_info.h"

#include "encryption/crypto/crypto.h"
#include "encryption/sidecar/format.h"
#include "tools/stack.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

namespace tarvo::tools {

namespace {

std::string
Hex(uint64_t v)
{
   char buf[32];
   snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(v));
   return buf;
}

bool
ReadFully(int fd, void *buf, size_t length, uint64_t offset)
{
   auto *p = static_cast<uint8_t *>(buf);
   while (length > 0) {
      ssize_t n = pread(fd, p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      length -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
   }
   return true;
}

// Reads `length` bytes at `offset` of the sidecar; false when they are not all there.
using ReadAt = std::function<bool(uint64_t offset, void *buf, size_t length)>;

// The digest the filter checks a key section against, from the OpenSSL the tool links.
TARVO_Status
Sha256(const void *data, uint32_t length, uint8_t *digest)
{
   uint8_t md[EVP_MAX_MD_SIZE] = {};
   unsigned mdLength = 0;
   if (EVP_Digest(data, length, md, &mdLength, EVP_sha256(), nullptr) != 1 ||
       mdLength != quorvelSHA256Length) {
      return TARVO_FAILURE;
   }
   memcpy(digest, md, quorvelSHA256Length);
   return TARVO_SUCCESS;
}

// One key section: the format's rules as the filter applies them when it reads the key, then the
// cipher and key length it requires when it installs the key. Empty when all hold.
std::string
CheckKeySection(const ReadAt &read, const char *which, uint64_t offset, uint32_t length,
                const uint8_t expected[32], std::string *cipherName, uint32_t *keyDataLength)
{
   SecretBuffer section;
   QuorvelSidecarKeySection head{};
   TARVO_Status digestStatus = TARVO_SUCCESS;
   // Nothing is read for a length that cannot hold the name and length fields.
   if (!QuorvelKeySectionHoldsHead(length)) return std::string(which) + " key section too short";
   if (!section.Allocate(length))
      return std::string("cannot lock memory for the ") + which + " key section";
   if (!read(offset, section.data(), length))
      return std::string(which) + " key section lies beyond the end of the file";
   QuorvelKeySectionRule rule =
       QuorvelCheckKeySectionRules(section.data(), length, expected, Sha256, &digestStatus);
   memcpy(&head, section.data(), sizeof head);
   // Past the name rule the name and length fields can be shown, even if a later rule fails.
   if (rule != QuorvelKeySectionRule::tooShort && rule != QuorvelKeySectionRule::unterminatedName) {
      *cipherName = head.cipherName;
      *keyDataLength = head.keyDataLength;
   }
   switch (rule) {
   case QuorvelKeySectionRule::ok:
      break;
   case QuorvelKeySectionRule::tooShort:
      return std::string(which) + " key section too short";
   case QuorvelKeySectionRule::unterminatedName:
      return std::string("unterminated cipher name in the ") + which + " key section";
   case QuorvelKeySectionRule::keyDataLength:
      return std::string("bad key length in the ") + which + " key section (" +
             std::to_string(head.keyDataLength) + " bytes recorded, the section holds " +
             std::to_string(length - quorvelKeySectionHeadLength) + ")";
   case QuorvelKeySectionRule::digestFailed:
      return std::string("cannot compute the digest of the ") + which + " key section";
   case QuorvelKeySectionRule::digestMismatch:
      return std::string("the ") + which + " key does not match its digest (the key is damaged)";
   }
   if (strcmp(head.cipherName, quorvelCipherName) != 0) {
      return std::string("wrong cipher name '") + head.cipherName + "' in the " + which +
             " key section (" + quorvelCipherName + " expected)";
   }
   if (head.keyDataLength != quorvelKeyLength) {
      return std::string("bad key length ") + std::to_string(head.keyDataLength) + " in the " +
             which + " key section (" + std::to_string(quorvelKeyLength) + " expected)";
   }
   return "";
}

std::string
HeaderProblem(QuorvelHeaderRule rule, const QuorvelSidecarHeader &h)
{
   switch (rule) {
   case QuorvelHeaderRule::ok:
      return "";
   case QuorvelHeaderRule::magic:
      return "header magic mismatch (" + Hex(h.magic) + " read)";
   case QuorvelHeaderRule::flags:
      return "invalid flags " + Hex(h.flags);
   case QuorvelHeaderRule::keySectionOffset:
      return "invalid key section offset " + Hex(h.keySectionOffset);
   case QuorvelHeaderRule::version:
      return "invalid version " + std::to_string(h.version);
   case QuorvelHeaderRule::keySectionLength:
      return "invalid key section length " + Hex(h.keySectionLength);
   }
   return "";
}

std::string
BIPEHeaderProblem(QuorvelBIPEHeaderRule rule, const QuorvelBIPEHeader &b)
{
   switch (rule) {
   case QuorvelBIPEHeaderRule::ok:
      return "";
   case QuorvelBIPEHeaderRule::magic:
      return "conversion header magic mismatch (" + Hex(b.magic) + " read)";
   case QuorvelBIPEHeaderRule::operation:
      return "invalid conversion operation " + std::to_string(b.operation);
   case QuorvelBIPEHeaderRule::extraKeySectionOffset:
      return "invalid new key section offset " + Hex(b.extraKeySectionOffset);
   case QuorvelBIPEHeaderRule::extraKeySectionLength:
      return "invalid new key section length " + Hex(b.extraKeySectionLength);
   case QuorvelBIPEHeaderRule::journalOffset:
      return "invalid journal offset " + Hex(b.journalOffset);
   case QuorvelBIPEHeaderRule::journalLength:
      return "journal length above its maximum";
   case QuorvelBIPEHeaderRule::progress:
      return "hard progress above soft progress";
   case QuorvelBIPEHeaderRule::extraOffsetNotZero:
   case QuorvelBIPEHeaderRule::extraLengthNotZero:
      return std::string("a new key is recorded for an ") + OperationText(b.operation);
   case QuorvelBIPEHeaderRule::extraOffsetInCurrentSlot:
      return "the new key shares the current key's slot";
   case QuorvelBIPEHeaderRule::extraLengthDiffers:
      return "the new key's length differs from the current key's";
   case QuorvelBIPEHeaderRule::journalMaxLength:
      return "invalid journal maximum length " + Hex(b.journalMaxLength);
   }
   return "";
}

// The header rules in the filter's order, then the key sections and the journal's place in the file.
std::string
Check(const ReadAt &read, uint64_t fileSize, SidecarInfo *info)
{
   uint8_t block[quorvelHeaderBytes] = {};
   QuorvelSidecarHeader h{};
   QuorvelBIPEHeader b{};
   // The filter reads every part of the file in whole units from where the part starts, the
   // header block included, so a file cut inside a unit is refused even where the bytes that part
   // needs are still there.
   if (fileSize < quorvelSidecarUnit || !read(0, block, sizeof block))
      return "the header block is missing or short";
   memcpy(&h, block, sizeof h);
   memcpy(&b, block + sizeof h, sizeof b);
   info->version = h.version;
   info->flags = h.flags;
   info->keySectionOffset = h.keySectionOffset;
   info->keySectionLength = h.keySectionLength;
   memcpy(info->keySectionHash, h.keySectionHash, sizeof info->keySectionHash);
   info->headerRule = QuorvelCheckSidecarHeaderRules(&h);
   if (info->headerRule != QuorvelHeaderRule::ok) return HeaderProblem(info->headerRule, h);
   if (h.version == quorvelSidecarVersionBIPE) {
      info->softProgress = b.softProgress;
      info->hardProgress = b.hardProgress;
      info->journalOffset = b.journalOffset;
      info->journalLength = b.journalLength;
      info->journalMaxLength = b.journalMaxLength;
      info->operation = b.operation;
      info->extraKeySectionOffset = b.extraKeySectionOffset;
      info->extraKeySectionLength = b.extraKeySectionLength;
      memcpy(info->extraKeySectionHash, b.extraKeySectionHash, sizeof info->extraKeySectionHash);
      info->bipeHeaderRule = QuorvelCheckBIPEHeaderRules(&h, &b);
      // The filter lets operation 0 through these rules (it then holds it to a recrypt's) and
      // refuses it when it rebuilds the conversion; it is named here once the rules that hold for
      // every operation pass, before those that depend on the operation.
      bool commonRuleFailed = info->bipeHeaderRule != QuorvelBIPEHeaderRule::ok &&
                              info->bipeHeaderRule <= QuorvelBIPEHeaderRule::progress;
      if (b.operation == 0 && !commonRuleFailed) {
         info->namesNoOperation = true;
         return "the conversion header names no operation";
      }
      if (info->bipeHeaderRule != QuorvelBIPEHeaderRule::ok)
         return BIPEHeaderProblem(info->bipeHeaderRule, b);
      if (b.journalOffset + b.journalMaxLength > fileSize)
         return "the journal lies beyond the end of the file";
   }
   info->headerValid = true;
   std::string problem = CheckKeySection(read, "current", h.keySectionOffset, h.keySectionLength,
                                         h.keySectionHash, &info->cipherName, &info->keyDataLength);
   if (!problem.empty()) return problem;
   if (h.keySectionOffset + QuorvelRoundUpUnit(h.keySectionLength) > fileSize)
      return "the file ends inside the last 4096-byte unit of the current key section";
   if (h.version == quorvelSidecarVersionBIPE && b.operation == quorvelBIPEOperationRecrypt) {
      std::string name;
      uint32_t length = 0;
      problem = CheckKeySection(read, "new", b.extraKeySectionOffset, b.extraKeySectionLength,
                                b.extraKeySectionHash, &name, &length);
      if (!problem.empty()) return problem;
   }
   return "";
}

}  // namespace

bool
SecretBuffer::Allocate(size_t length)
{
   Release();
   size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
   size_t mapped = (length + page - 1) / page * page;
   if (mapped == 0) mapped = page;
   void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   if (p == MAP_FAILED) return false;
   // Never in a core dump and, where the limit allows, never in swap.
   madvise(p, mapped, MADV_DONTDUMP);
   mlock(p, mapped);
   data_ = static_cast<uint8_t *>(p);
   length_ = length;
   mapped_ = mapped;
   return true;
}

void
SecretBuffer::Release()
{
   if (data_ == nullptr) return;
   explicit_bzero(data_, mapped_);
   munlock(data_, mapped_);
   munmap(data_, mapped_);
   data_ = nullptr;
   length_ = mapped_ = 0;
}

bool
ReadSecretFile(const std::string &path, uint64_t maxBytes, SecretBuffer *out, std::string *error)
{
   struct stat st {};
   std::string why;
   // Never through a link planted at the name, and never waiting on a FIFO.
   int fd = OpenRegularForRead(path, &why);
   bool ok = false;
   if (fd < 0) {
      *error = path + ": cannot open: " + why;
      return false;
   }
   if (fstat(fd, &st) != 0) {
      *error = path + ": cannot stat: " + strerror(errno);
   } else if (!S_ISREG(st.st_mode)) {
      *error = path + ": not a regular file";
   } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
      *error = path + ": too large (" + std::to_string(st.st_size) + " bytes) to be a sidecar";
   } else if (!out->Allocate(static_cast<size_t>(st.st_size))) {
      *error = path + ": cannot lock memory for it";
   } else if (st.st_size > 0 && !ReadFully(fd, out->data(), static_cast<size_t>(st.st_size), 0)) {
      *error = path + ": cannot read: " + strerror(errno);
   } else {
      ok = true;
   }
   close(fd);
   if (!ok) out->Release();
   return ok;
}

const char *
OperationText(uint32_t operation)
{
   return QuorvelBIPEOperationText(operation);
}

PendingEncrypt
PendingEncryptOf(const SidecarInfo &info)
{
   if (info.version != quorvelSidecarVersionBIPE || info.operation != quorvelBIPEOperationEncrypt)
      return PendingEncrypt::none;
   // A soft marker ahead of the hard one is a chunk that may be half-written: not nothing.
   if (info.hardProgress == 0 && info.softProgress == 0) return PendingEncrypt::nothingConverted;
   return PendingEncrypt::partial;
}

namespace {

// "12.5 MiB (5%)" of `part` bytes of `capacity`.
std::string
PartText(uint64_t part, uint64_t capacity)
{
   char buf[64];
   snprintf(buf, sizeof buf, "%.1f MiB (%lu%%)", static_cast<double>(part) / (1 << 20),
            static_cast<unsigned long>(capacity > 0 ? std::min(part, capacity) * 100 / capacity
                                                    : 0));
   return buf;
}

}  // namespace

std::string
PartialEncryptDetachText(const std::string &image, const SidecarInfo &info, uint64_t capacity)
{
   uint64_t encrypted = std::max(info.hardProgress, info.softProgress);
   std::string filter = kEncryptionFilter;
   return image + ": filter " + filter + ": an encrypt is pending with the first " +
          PartText(encrypted, capacity) +
          " of the disk encrypted, and the filter can decrypt only a disk encrypted throughout. "
          "Either finish the encrypt with 'tarvo convert " +
          image + " encrypt' and then run 'tarvo detach " + image + " " + filter +
          "' (which decrypts the whole disk), or run 'tarvo detach " + image + " " + filter +
          " --delete', which loses the encrypted part. Nothing was changed";
}

std::string
DeleteLossText(const SidecarInfo &info, bool known, uint64_t capacity)
{
   const std::string start = "--delete destroys the encryption key: ";
   if (known && info.version == quorvelSidecarVersionBIPE) {
      switch (info.operation) {
      case quorvelBIPEOperationEncrypt:
         if (PendingEncryptOf(info) == PendingEncrypt::nothingConverted)
            return start + "no block was encrypted yet, so no data is lost";
         return start + "the encrypted part of the disk, its first " +
                PartText(std::max(info.hardProgress, info.softProgress), capacity) +
                ", becomes unreadable for good; the rest stays as it is";
      case quorvelBIPEOperationDecrypt: {
         uint64_t decrypted = std::min(info.hardProgress, capacity);
         return start + "the part of the disk not decrypted yet, the last " +
                PartText(capacity - decrypted, capacity) +
                ", becomes unreadable for good; the decrypted rest stays as it is";
      }
      default:
         break;
      }
   }
   return start + "the data on the disk becomes unreadable for good";
}

bool
ReadSidecarInfo(const std::string &path, SidecarInfo *out, std::string *error)
{
   SidecarInfo info;
   struct stat st {};
   std::string why;
   if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      *out = info;
      return true;
   }
   // Never through a link planted at the name, and never waiting on a FIFO.
   int fd = OpenRegularForRead(path, &why);
   if (fd < 0) {
      *error = path + ": cannot open the sidecar: " + why;
      return false;
   }
   info.present = true;
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = path + (S_ISREG(st.st_mode) ? ": cannot stat the sidecar"
                                           : ": the sidecar is not a regular file");
      close(fd);
      return false;
   }
   info.fileSize = static_cast<uint64_t>(st.st_size);
   info.ownerUid = st.st_uid;
   info.mode = st.st_mode;
   // A sealed disk's sidecar reads in the filter's form while its disk is bound in this process.
   info.problem = Check(
       [fd, &path](uint64_t offset, void *buf, size_t length) {
          return ReadSidecarAsFilterSees(fd, path, offset, buf, length) == TARVO_SUCCESS;
       },
       info.fileSize, &info);
   info.valid = info.problem.empty();
   close(fd);
   *out = info;
   return true;
}

SidecarInfo
CheckSidecarBytes(const uint8_t *bytes, size_t length)
{
   SidecarInfo info;
   info.present = true;
   info.fileSize = length;
   info.problem = Check(
       [bytes, length](uint64_t offset, void *buf, size_t n) {
          if (offset > length || n > length - offset) return false;
          memcpy(buf, bytes + offset, n);
          return true;
       },
       length, &info);
   info.valid = info.problem.empty();
   return info;
}

std::string
ExactSidecarProblem(const uint8_t *bytes, size_t length, const SidecarInfo &info)
{
   QuorvelSidecarHeader h{};
   uint64_t expected = 0;
   if (!info.valid) return info.problem;
   memcpy(&h, bytes, sizeof h);
   if (info.version == quorvelSidecarVersionBIPE) {
      expected = info.journalOffset + info.journalMaxLength;
      // After a crash the open rewrites the chunk between the markers from the journal, which
      // must hold all of it (the filter's replay refuses it otherwise).
      if (info.softProgress - info.hardProgress > info.journalLength) {
         return "its journal holds " + std::to_string(info.journalLength) +
                " bytes, less than the chunk between its progress markers (" +
                std::to_string(info.softProgress - info.hardProgress) + " bytes)";
      }
   } else {
      expected = QuorvelPlainSidecarSize(h);
      for (size_t i = sizeof h; i < quorvelHeaderBytes; i++) {
         if (bytes[i] != 0) {
            return "it is a plain sidecar, but bytes 64 to 159 hold a conversion header (what an "
                   "interrupted end of a conversion leaves, or damage)";
         }
      }
   }
   if (length != expected) {
      return "it is " + std::to_string(length) + " bytes long where the state its header " +
             "records takes " + std::to_string(expected) +
             (length < expected ? ", so it is cut short" : ", so bytes follow its end");
   }
   return "";
}

namespace {

std::string
OctalMode(uint32_t mode)
{
   char buf[16];
   snprintf(buf, sizeof buf, "%04o", mode & 07777);
   return buf;
}

}  // namespace

std::string
SidecarOwnershipProblem(const std::string &path, bool holdsKey, uint32_t mode, uint32_t ownerUid,
                        uid_t imageOwner, std::string *advice)
{
   std::string ignored;
   if (advice == nullptr) advice = &ignored;
   if (!S_ISREG(mode)) {
      *advice = "move it aside";
      return "sidecar " + path + " is not a regular file";
   }
   if (ownerUid != 0 && ownerUid != imageOwner) {
      *advice = std::string("another user may have put it there, ") +
                (holdsKey ? "with a key that user knows" : "with controls of that user's choice") +
                ": move it aside if it is not this disk's own sidecar, or give it to the image's "
                "owner ('chown " +
                std::to_string(imageOwner) + " " + path + "') if it is";
      return "sidecar " + path + " belongs to uid " + std::to_string(ownerUid) +
             ", not to root or to the image's owner (uid " + std::to_string(imageOwner) + ")";
   }
   // A key is read by no one else; stored controls may be read, but changed by no one else.
   if ((mode & (holdsKey ? 077 : 022)) != 0) {
      *advice = std::string(holdsKey ? "sidecars are made 0600" : "only its owner may write it") +
                ": run 'chmod " + (holdsKey ? "600" : "go-w") + " " + path + "'";
      return "sidecar " + path + " has mode " + OctalMode(mode) +
             (holdsKey ? ", which lets other users read or change it"
                       : ", which lets other users change it");
   }
   advice->clear();
   return "";
}

std::string
DirectoryTrustProblem(const std::string &dir, uid_t imageOwner)
{
   struct stat st {};
   if (stat(dir.c_str(), &st) != 0)
      return "cannot stat the directory " + dir + ": " + strerror(errno);
   if (st.st_uid != 0 && st.st_uid != imageOwner) {
      return "the directory " + dir + " belongs to uid " + std::to_string(st.st_uid) +
             ", who can put a file of their own at any name in it";
   }
   if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return "the directory " + dir + " has mode " + OctalMode(st.st_mode) +
             " (writable by other users, not sticky), so any of them can rename a file of their "
             "own to a sidecar's name";
   }
   return "";
}

std::string
SidecarName(const std::string &image, const std::string &filter, uint32_t key)
{
   if (!IsRbdLocator(image)) return SidecarPath(image, filter, key);
   std::string name, ignored;
   if (RbdObjectName(image, filter, key, &name, &ignored) != TARVO_SUCCESS)
      name = image + " sidecar " + filter + "." + std::to_string(key);
   return name;
}

bool
ReadSidecarSecret(const std::string &image, const std::string &filter, uint32_t key,
                  uint64_t maxBytes, SecretBuffer *out, bool *present, std::string *error)
{
   if (!IsRbdLocator(image)) {
      std::string path = SidecarPath(image, filter, key);
      struct stat st {};
      *present = !(lstat(path.c_str(), &st) != 0 && errno == ENOENT);
      return !*present || ReadSecretFile(path, maxBytes, out, error);
   }
   uint64_t size = 0;
   std::string why;
   bool allocated = true;
   TARVO_Status status = RbdObjectRead(
       image, filter, key, maxBytes,
       [&](uint64_t bytes) -> uint8_t * {
          allocated = out->Allocate(static_cast<size_t>(bytes));
          return allocated ? out->data() : nullptr;
       },
       &size, present, &why);
   if (status != TARVO_SUCCESS) {
      out->Release();
      *error = allocated ? why : SidecarName(image, filter, key) + ": cannot lock memory for it";
      return false;
   }
   return true;
}

bool
ReadSidecarInfoOf(const std::string &image, const std::string &filter, uint32_t key,
                  SidecarInfo *out, std::string *error)
{
   if (!IsRbdLocator(image)) return ReadSidecarInfo(SidecarPath(image, filter, key), out, error);
   SecretBuffer bytes;
   bool present = false;
   if (!ReadSidecarSecret(image, filter, key, kSidecarMaxBytes, &bytes, &present, error))
      return false;
   if (!present) {
      *out = SidecarInfo();
      return true;
   }
   // A sealed disk's object in the filter's form while its disk is bound in this process.
   if (SidecarBytesAsFilterSees(image, 0, bytes.data(), bytes.size()) != TARVO_SUCCESS) {
      *out = SidecarInfo();
      out->present = true;
      out->fileSize = bytes.size();
      out->problem = "sealed, and its key was not unwrapped here";
      out->ownerUid = 0;
      out->mode = S_IFREG | 0600;
      return true;
   }
   *out = CheckSidecarBytes(bytes.data(), bytes.size());
   out->ownerUid = 0;
   out->mode = S_IFREG | 0600;
   return true;
}

bool
ReadValidEncryptionSidecar(const std::string &image, SidecarInfo *out)
{
   std::string ignored;
   return ReadSidecarInfoOf(image, kEncryptionFilter, kEncryptionSidecarKey, out, &ignored) &&
          out->headerValid;
}

}  // namespace tarvo::tools
