// Header block parsing of the encryption sidecar; see sidecar_info.h for what is (not) read.
#include "tools/sidecar_info.h"

#include "tools/stack.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::tools {

namespace {

constexpr uint64_t kSidecarMagic = 0x534C4556524F5551ull;  // "QUORVELS"
constexpr uint64_t kBipeMagic = 0x4441454845504942ull;     // "BIPEHEAD"
constexpr uint64_t kUnit = 4096;

uint64_t Le64(const uint8_t *p) {
   uint64_t v = 0;
   for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
   return v;
}
uint32_t Le32(const uint8_t *p) {
   return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string Hex(uint64_t v) {
   char buf[32];
   snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(v));
   return buf;
}

bool ReadFully(int fd, void *buf, size_t length, uint64_t offset) {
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

}  // namespace

const char *OperationText(uint32_t operation) {
   switch (operation) {
   case 1: return "encrypt";
   case 2: return "decrypt";
   case 3: return "recrypt";
   default: return "unknown";
   }
}

bool ReadSidecarInfo(const std::string &path, SidecarInfo *out, std::string *error) {
   SidecarInfo info;
   uint8_t header[160] = {};
   uint8_t prefix[21] = {};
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
   if (fstat(fd, &st) != 0) {
      *error = path + ": cannot stat the sidecar: " + strerror(errno);
      close(fd);
      return false;
   }
   info.fileSize = static_cast<uint64_t>(st.st_size);
   if (!ReadFully(fd, header, sizeof header, 0)) {
      info.problem = "the header block is missing or short";
      goto done;
   }
   info.version = Le32(header + 8);
   info.flags = Le64(header + 12);
   info.keySectionOffset = Le64(header + 20);
   info.keySectionLength = Le32(header + 28);
   if (Le64(header) != kSidecarMagic) {
      info.problem = "header magic mismatch (" + Hex(Le64(header)) + " read)";
      goto done;
   }
   if ((info.flags & ~uint64_t(1)) != 0) {
      info.problem = "invalid flags " + Hex(info.flags);
      goto done;
   }
   if (info.keySectionOffset - 0x1000 > 0x9FF000) {
      info.problem = "invalid key section offset " + Hex(info.keySectionOffset);
      goto done;
   }
   if (info.version != 1 && info.version != 2) {
      info.problem = "invalid version " + std::to_string(info.version);
      goto done;
   }
   if (info.keySectionLength > 0x100000 || info.keySectionLength < 21) {
      info.problem = "invalid key section length " + Hex(info.keySectionLength);
      goto done;
   }
   // Name field and key data length only: the key data that follows is not read.
   if (!ReadFully(fd, prefix, sizeof prefix, info.keySectionOffset)) {
      info.problem = "the key section lies beyond the end of the file";
      goto done;
   }
   if (memchr(prefix, 0, 17) == nullptr) {
      info.problem = "unterminated cipher name in the key section";
      goto done;
   }
   info.cipherName = reinterpret_cast<const char *>(prefix);
   info.keyDataLength = Le32(prefix + 17);
   if (info.version == 2) {
      const uint8_t *b = header + 64;
      uint64_t r = (uint64_t(info.keySectionLength) + kUnit - 1) / kUnit * kUnit;
      info.softProgress = Le64(b + 8);
      info.hardProgress = Le64(b + 16);
      info.journalOffset = Le64(b + 24);
      info.journalLength = Le64(b + 32);
      info.journalMaxLength = Le64(b + 40);
      info.operation = Le32(b + 48);
      info.extraKeySectionOffset = Le64(b + 52);
      info.extraKeySectionLength = Le32(b + 60);
      if (Le64(b) != kBipeMagic) {
         info.problem = "conversion header magic mismatch (" + Hex(Le64(b)) + " read)";
         goto done;
      }
      if (info.operation > 3) {
         info.problem = "invalid conversion operation " + std::to_string(info.operation);
         goto done;
      }
      if (info.journalOffset != kUnit + 2 * r) {
         info.problem = "invalid journal offset " + Hex(info.journalOffset);
         goto done;
      }
      if (info.journalLength > info.journalMaxLength) {
         info.problem = "journal length above its maximum";
         goto done;
      }
      if (info.hardProgress > info.softProgress) {
         info.problem = "hard progress above soft progress";
         goto done;
      }
      if (info.journalMaxLength < 0x40000 || info.journalMaxLength % kUnit != 0) {
         info.problem = "damaged: invalid journal maximum length " + Hex(info.journalMaxLength);
         goto done;
      }
      if (info.operation == 0) {
         info.problem = "damaged: the conversion header names no operation";
         goto done;
      }
   }
   info.valid = true;
done:
   close(fd);
   *out = info;
   return true;
}

bool ReadValidEncryptionSidecar(const std::string &image, SidecarInfo *out) {
   std::string ignored;
   return ReadSidecarInfo(SidecarPath(image, kEncryptionFilter, kEncryptionSidecarKey), out, &ignored) && out->valid;
}

}  // namespace tarvo::tools
