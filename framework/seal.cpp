// Sealed sidecars: every sidecar of a disk with a key provider is stored encrypted, and the
// filters see exactly the format's bytes through the same sidecar operations.
//
// The cipher. XTS-AES-256 per 512-byte unit of a sidecar object under the disk's sealing key (64
// random bytes), tweak = the unit's index within the object (offset / 512), through OpenSSL's EVP.
// It preserves lengths and offsets, so a sealed sidecar has the size, the layout and the torn-write
// granularity (512 bytes) of the clear one, and the durability and power-cut model below the
// wrapper records and tears the sealed bytes exactly as it did the clear ones. A filter's transfer
// is 4096-aligned, so it always covers whole units; only the in-place conversions below meet a
// file whose size is not a multiple of 512, whose last short unit (at least 16 bytes) is one XTS
// unit of its own. Two contexts (encrypt, decrypt) are prepared once per disk from the key, which
// is then wiped; every transfer runs on a clone of a prepared context taken from a pool of the
// disk (the prepared ones are never written), so nothing is allocated per unit or, in steady
// state, per transfer. Freeing a context cleanses its key schedule.
//
// The record. The wrapped sealing key lives in a small text file beside the image,
// "IMAGE.tarvo-seal": a "tarvo-seal 1" line, a "state" line, then the provider's wrapped-key
// record (provider URI, the KEK's identity, the wrapped bytes; never a PIN or passphrase). A file
// of its own rather than the stack's descriptor or an extended attribute: the descriptor belongs
// to the tool (a plain open of the disk through the driver API, the server, any host, must find
// the key without it), an extended attribute does not survive every copy, backup or file system,
// and a separate file is replaced atomically on its own, which the crash protocols below need.
// It holds nothing secret (0600 nonetheless); it is created with O_EXCL, replaced by a new file
// that is synced, renamed over it and made durable by a directory fsync; it is read bounded,
// regular files only, never through a link. Its I/O sits in ReadRecord / WriteRecord /
// RemoveRecord, so a datastore that keeps it as an object replaces only those.
//
// On RBD there is no "beside": the record is the RADOS object "tarvo.<image id>.seal" in the
// image's pool, named after the image's id as its sidecars and descriptor are (so a rename keeps
// it, and removing the image's objects removes it). An object rather than image metadata: RADOS
// creates it exclusively and replaces it whole in one operation each (a metadata set can neither
// refuse an existing key nor tell a create from a replace), it is durable when acknowledged, and
// it goes with the other objects of the disk wherever they are listed, copied or removed. The
// first record of a seal is created exclusively (an existing one is never overwritten by
// accident); each later state replaces it with one write_full. Temporaries are objects too
// ("SIDECAR.seal-tmp"); a "rename" after the commit point copies the temporary over the sidecar
// and then removes the temporary, which the next open repeats whole if it was cut, since the
// temporary is removed only once the sidecar holds all of it. Each RADOS operation is a crash
// point; an acknowledged one is whole and durable, so nothing is torn below one.
//
// Sealing, unsealing and rewrapping in place, each killed at any write, leave a disk that opens
// with the old or the new provider:
//   seal:    the record in state "preparing" (the disk is still clear; the record only tells the
//            next open that temporaries may lie about); every sidecar S is written sealed to
//            "S.seal-tmp" (O_EXCL, synced); then the record in state "sealing" (commit point: from
//            here the disk is sealed); then each temporary is renamed over its sidecar and the
//            directory synced; then the record says "sealed". A disk without sidecars gets its
//            record in state "sealed" at once.
//   unseal:  every sidecar is written clear to "S.unseal-tmp" (synced); the record goes to state
//            "unsealing" (commit point); the temporaries are renamed over the sidecars and the
//            directory synced; then the record is removed (directory synced).
//   rewrap:  only the record is replaced (same sealing key, so no sidecar byte changes).
// The next open (or operation) finishes what a record in state "sealing" or "unsealing" began,
// which needs no key, and removes temporaries no record vouches for: before the commit point the
// sidecars are still in their old form (a "preparing" record is then removed too). So an open of
// a disk without a record costs one failed open() and nothing else. Every write, rename and removal of these protocols is a
// crash point of the stand-in's fault injection (CrashTarget::AnyWrite).
//
// Key hygiene: the sealing key, and every PIN or passphrase, only ever sits in a
// keys::SecretBuffer and is wiped after use; clear sidecar bytes handled here (conversions,
// unsealed reads for the tools) pass through SecretBuffers too. Nothing here logs a secret.
#include "framework/seal.h"

#include "framework/keys/keys.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

namespace tarvo::internal {
namespace {

constexpr uint64_t kUnit = 512;
constexpr size_t kSealingKeyBytes = 64;
constexpr uint64_t kRecordMaxBytes = 32 * 1024;
constexpr uint64_t kCopyChunk = 1 << 20;
constexpr const char *kRecordMagic = "tarvo-seal 1";
constexpr const char *kSealTemp = ".seal-tmp";
constexpr const char *kUnsealTemp = ".unseal-tmp";
constexpr const char *kStatePreparing = "preparing";
constexpr const char *kStateSealed = "sealed";
constexpr const char *kStateSealing = "sealing";
constexpr const char *kStateUnsealing = "unsealing";
constexpr int kAskedAttempts = 3;

thread_local std::string tLastSealError;

// What the module uses of libtarvo.so.2.5, handed over when it is loaded (it links only the key
// providers and OpenSSL, never the framework itself).
const SealHost *gHost = nullptr;

#define HostLog(...) gHost->log(__VA_ARGS__)

void
CrashPoint(CrashTarget target, void (*writeTorn)(void *context, uint64_t bytes), void *context)
{
   gHost->crashPoint(target, writeTorn, context);
}

std::string
SealRecordPath(const std::string &imagePath)
{
   return imagePath + ".tarvo-seal";
}

// ---- Disks on RBD -------------------------------------------------------------------------------

constexpr const char *kRbdRecord = "seal";  // the object "tarvo.<image id>.seal"

bool
IsRbd(const std::string &name)
{
   return name.compare(0, 4, "rbd:") == 0;
}

const RbdModuleOps *
Rbd(std::string *error)
{
   return gHost->rbd(error);
}

// An RBD disk's sidecar (or temporary) as this file names it: the locator, a line feed, the
// object's suffix after "tarvo.<image id>.", so one string names it as a path names a file.
std::string
RbdName(const std::string &locator, const std::string &suffix)
{
   return locator + "\n" + suffix;
}

void
RbdSplit(const std::string &name, std::string *locator, std::string *suffix)
{
   size_t at = name.rfind('\n');
   *locator = name.substr(0, at);
   *suffix = name.substr(at + 1);
}

std::string
RbdText(const std::string &name)
{
   std::string locator, suffix;
   RbdSplit(name, &locator, &suffix);
   std::string ignored;
   const RbdModuleOps *ops = Rbd(&ignored);
   return ops != nullptr ? ops->namedText(locator, suffix) : locator + " object " + suffix;
}

// ---- The cipher ---------------------------------------------------------------------------------

class SealCipher {
 public:
   ~SealCipher()
   {
      for (int d = 0; d < 2; ++d) {
         for (EVP_CIPHER_CTX *c : spare_[d]) {
            EVP_CIPHER_CTX_free(c);
         }
         EVP_CIPHER_CTX_free(prepared_[d]);
      }
   }

   static std::shared_ptr<SealCipher>
   Make(const keys::SecretBuffer &key, std::string *error)
   {
      auto cipher = std::shared_ptr<SealCipher>(new SealCipher());
      for (int d = 0; d < 2; ++d) {
         cipher->prepared_[d] = EVP_CIPHER_CTX_new();
         if (cipher->prepared_[d] == nullptr || key.Size() != kSealingKeyBytes ||
             EVP_CipherInit_ex(cipher->prepared_[d], EVP_aes_256_xts(), nullptr, key.Data(),
                               nullptr, d) != 1) {
            *error = "cannot prepare the sealing cipher (XTS-AES-256) from OpenSSL";
            return nullptr;
         }
      }
      return cipher;
   }

   // Encrypts (`encrypt`) or decrypts `length` bytes at `offset` of an object from `in` to `out`
   // (which may be the same). `offset` is a multiple of 512; `length` covers whole units but for a
   // last short unit at the end of the object.
   bool
   Transform(bool encrypt, const uint8_t *in, uint8_t *out, uint64_t length, uint64_t offset)
   {
      EVP_CIPHER_CTX *c = Take(encrypt);
      bool ok = c != nullptr;
      for (uint64_t at = 0; ok && at < length; at += kUnit) {
         uint64_t n = std::min<uint64_t>(kUnit, length - at);
         uint8_t tweak[16] = {};
         uint64_t unit = (offset + at) / kUnit;
         for (int i = 0; i < 8; ++i) {
            tweak[i] = uint8_t(unit >> (8 * i));
         }
         int written = 0;
         if (n < 16) {
            // Too short for XTS; never a filter's transfer, only a file's stray tail.
            memmove(out + at, in + at, size_t(n));
            continue;
         }
         ok = EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, tweak, -1) == 1 &&
              EVP_CipherUpdate(c, out + at, &written, in + at, int(n)) == 1 &&
              uint64_t(written) == n;
      }
      Give(encrypt, c);
      return ok;
   }

   // A buffer for a sealed copy of at least `length` bytes (ciphertext only: not wiped).
   std::vector<uint8_t>
   TakeBuffer(uint64_t length)
   {
      std::vector<uint8_t> b;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         if (!buffers_.empty()) {
            b = std::move(buffers_.back());
            buffers_.pop_back();
         }
      }
      if (b.size() < length) {
         b.resize(size_t(length));
      }
      return b;
   }
   void
   GiveBuffer(std::vector<uint8_t> b)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      buffers_.push_back(std::move(b));
   }

 private:
   SealCipher() = default;

   EVP_CIPHER_CTX *
   Take(bool encrypt)
   {
      int d = encrypt ? 1 : 0;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         if (!spare_[d].empty()) {
            EVP_CIPHER_CTX *c = spare_[d].back();
            spare_[d].pop_back();
            return c;
         }
      }
      EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
      if (c != nullptr && EVP_CIPHER_CTX_copy(c, prepared_[d]) != 1) {
         EVP_CIPHER_CTX_free(c);
         c = nullptr;
      }
      return c;
   }
   void
   Give(bool encrypt, EVP_CIPHER_CTX *c)
   {
      if (c == nullptr) {
         return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      spare_[encrypt ? 1 : 0].push_back(c);
   }

   EVP_CIPHER_CTX *prepared_[2] = {};  // [0] decrypt, [1] encrypt; never used directly
   std::mutex mutex_;                  // guards the pools below; no OpenSSL call under it
   std::vector<EVP_CIPHER_CTX *> spare_[2];     // clones of prepared_, owned
   std::vector<std::vector<uint8_t>> buffers_;  // write copies
};

// Sealed disks bound in this process, by image path, for ReadSidecarAsFilterSees.
std::mutex gSealedMutex;
std::map<std::string, std::weak_ptr<SealCipher>> gSealed;  // guarded by gSealedMutex

// ---- The wrapper --------------------------------------------------------------------------------

// Removes the in-place temporaries of one sidecar of an RBD disk, if any: a size query of each
// name (a missing object is the normal case) and a removal of one that is there. Only for a disk
// whose record says "sealed", where what is left can only be from a conversion cut before its
// commit point, so it is never a sidecar's bytes.
void
RemoveStaleTempsOfSidecar(const std::string &locator, const std::string &filter, uint32_t key)
{
   std::string ignored;
   const RbdModuleOps *ops = Rbd(&ignored);
   if (ops == nullptr) return;
   std::string sidecar = filter + "." + std::to_string(key) + ".sidecar";
   for (const char *suffix : {kSealTemp, kUnsealTemp}) {
      uint64_t size = 0;
      if (ops->namedSize(locator, sidecar + suffix, &size, &ignored) == 0) {
         ops->namedRemove(locator, sidecar + suffix, &ignored);
         HostLog(TARVO_LOG_WARNING, "removed %s, left by an interrupted conversion.\n",
                 ops->namedText(locator, sidecar + suffix).c_str());
      }
   }
}

class SealedSidecars final : public SidecarStoreWrapper {
 public:
   // `cleanTemps`: a writable disk on RBD, whose stale temporaries are removed sidecar by sidecar
   // as the filters first reach each one (see Bind).
   SealedSidecars(std::unique_ptr<SidecarStore> inner, std::shared_ptr<SealCipher> cipher,
                  std::string image, bool cleanTemps)
       : SidecarStoreWrapper(std::move(inner)), cipher_(std::move(cipher)), image_(std::move(image)),
         cleanTemps_(cleanTemps)
   {
      std::lock_guard<std::mutex> lock(gSealedMutex);
      gSealed[image_] = cipher_;
   }

   TARVO_Status
   Create(const std::string &filter, uint32_t key, uint64_t bytes, SidecarObject **out,
          const char *op) override
   {
      CleanOnce(filter, key);
      return inner_->Create(filter, key, bytes, out, op);
   }

   TARVO_Status
   Open(const std::string &filter, uint32_t key, SidecarObject **out, const char *op) override
   {
      CleanOnce(filter, key);
      return inner_->Open(filter, key, out, op);
   }

   TARVO_Status
   Delete(const std::string &filter, uint32_t key, const char *op) override
   {
      CleanOnce(filter, key);
      return inner_->Delete(filter, key, op);
   }
   ~SealedSidecars() override
   {
      std::lock_guard<std::mutex> lock(gSealedMutex);
      auto it = gSealed.find(image_);
      if (it != gSealed.end() && it->second.lock() == cipher_) {
         gSealed.erase(it);
      }
   }

   TARVO_Status
   Read(SidecarObject *object, void *buffer, uint64_t length, uint64_t offset,
        const char *op) override
   {
      TARVO_Status status = inner_->Read(object, buffer, length, offset, op);
      if (status != TARVO_SUCCESS) {
         return status;
      }
      auto *p = static_cast<uint8_t *>(buffer);
      if (!cipher_->Transform(false, p, p, length, offset)) {
         explicit_bzero(p, size_t(length));
         HostLog(TARVO_LOG_ERROR, "%s: sidecar %s: cannot unseal %lu bytes at offset %lu.\n", op,
                 object->name.c_str(), (unsigned long)length, (unsigned long)offset);
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Write(SidecarObject *object, const void *buffer, uint64_t length, uint64_t offset,
         const char *op) override
   {
      std::vector<uint8_t> sealed = cipher_->TakeBuffer(length);
      TARVO_Status status = TARVO_SUCCESS;
      if (!cipher_->Transform(true, static_cast<const uint8_t *>(buffer), sealed.data(), length,
                              offset)) {
         HostLog(TARVO_LOG_ERROR, "%s: sidecar %s: cannot seal %lu bytes at offset %lu.\n", op,
                 object->name.c_str(), (unsigned long)length, (unsigned long)offset);
         status = TARVO_FAILURE;
      } else {
         status = inner_->Write(object, sealed.data(), length, offset, op);
      }
      cipher_->GiveBuffer(std::move(sealed));
      return status;
   }

 private:
   void
   CleanOnce(const std::string &filter, uint32_t key)
   {
      if (!cleanTemps_) return;
      std::lock_guard<std::mutex> lock(cleanedMutex_);
      if (cleaned_.insert({filter, key}).second) RemoveStaleTempsOfSidecar(image_, filter, key);
   }

   std::shared_ptr<SealCipher> cipher_;
   std::string image_;
   const bool cleanTemps_;
   // Lock order: a filter's sidecar call, then cleanedMutex_ (nothing is taken under it but the
   // RADOS calls of the removal).
   std::mutex cleanedMutex_;
   std::set<std::pair<std::string, uint32_t>> cleaned_;  // guarded by cleanedMutex_
};

// ---- Files --------------------------------------------------------------------------------------

std::string
DirOfPath(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

bool
SyncDir(const std::string &path)
{
   int fd = open(DirOfPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   bool ok = fsync(fd) == 0;
   close(fd);
   return ok;
}

struct TornWrite {
   int fd;
   const uint8_t *data;
   uint64_t offset;
};

void
WriteTornPart(void *context, uint64_t bytes)
{
   auto *t = static_cast<TornWrite *>(context);
   if (pwrite(t->fd, t->data, size_t(bytes), off_t(t->offset)) < 0) {
      // The process ends next; nothing to report.
   }
}

void
CrashBeforeStep()
{
   CrashPoint(CrashTarget::AnyWrite, [](void *, uint64_t) {}, nullptr);
}

bool
WriteAllAt(int fd, const uint8_t *p, uint64_t length, uint64_t offset)
{
   TornWrite torn{fd, p, offset};
   CrashPoint(CrashTarget::AnyWrite, WriteTornPart, &torn);
   uint64_t done = 0;
   while (done < length) {
      ssize_t n = pwrite(fd, p + done, size_t(length - done), off_t(offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += uint64_t(n);
   }
   return true;
}

// Reads up to `length` bytes at `offset`; *got is what the file had there.
bool
ReadAt(int fd, uint8_t *p, uint64_t length, uint64_t offset, uint64_t *got)
{
   uint64_t done = 0;
   while (done < length) {
      ssize_t n = pread(fd, p + done, size_t(length - done), off_t(offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return false;
      }
      if (n == 0) {
         break;
      }
      done += uint64_t(n);
   }
   *got = done;
   return true;
}

std::string
BaseName(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool
EndsWith(const std::string &s, const std::string &tail)
{
   return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The names beside `image` of its sidecars ("IMAGE.FILTER.KEY.sidecar") followed by `suffix`
// ("" for the sidecars themselves), as full paths, sorted. Whatever their file type: callers
// refuse what is not a regular file when they open it.
bool
ListBeside(const std::string &image, const std::string &suffix, std::vector<std::string> *out,
           std::string *error)
{
   if (IsRbd(image)) {
      const RbdModuleOps *ops = Rbd(error);
      std::vector<std::string> all;
      if (ops == nullptr || ops->namedList(image, &all, error) < 0) return false;
      std::string tail = std::string(".sidecar") + suffix;
      std::vector<std::string> found;
      for (const std::string &name : all) {
         if (name.size() <= tail.size() || !EndsWith(name, tail)) continue;
         std::string middle = name.substr(0, name.size() - tail.size());
         size_t dot = middle.rfind('.');
         if (dot == std::string::npos || dot == 0 || dot + 1 == middle.size() ||
             middle.find_first_not_of("0123456789", dot + 1) != std::string::npos ||
             middle.find('.') != dot) {
            continue;
         }
         found.push_back(RbdName(image, name));
      }
      std::sort(found.begin(), found.end());
      *out = std::move(found);
      return true;
   }
   std::string dir = DirOfPath(image);
   std::string prefix = BaseName(image) + ".";
   std::string tail = std::string(".sidecar") + suffix;
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      *error = "cannot list " + dir + ": " + strerror(errno);
      return false;
   }
   std::vector<std::string> found;
   while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() <= prefix.size() + tail.size() || name.compare(0, prefix.size(), prefix) != 0 ||
          !EndsWith(name, tail)) {
         continue;
      }
      // FILTER.KEY between them: a filter name, a dot, decimal digits.
      std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - tail.size());
      size_t dot = middle.rfind('.');
      if (dot == std::string::npos || dot == 0 || dot + 1 == middle.size() ||
          middle.find_first_not_of("0123456789", dot + 1) != std::string::npos ||
          middle.find('.') != dot) {
         continue;
      }
      found.push_back(dir + "/" + name);
   }
   closedir(d);
   std::sort(found.begin(), found.end());
   *out = std::move(found);
   return true;
}

// ---- The record ---------------------------------------------------------------------------------

struct SealRecord {
   std::string state;     // kStateSealed, kStateSealing or kStateUnsealing
   keys::WrappedKey key;  // the sealing key, wrapped
};

std::string
RecordText(const SealRecord &r)
{
   return std::string(kRecordMagic) + "\nstate " + r.state + "\n" + keys::SerializeWrappedKey(r.key);
}

bool ParseRecord(const std::string &path, const std::string &text, SealRecord *out, bool *exists,
                 std::string *error);

// The record's bytes as stored, bounded; *exists false (and true returned) when there is none.
bool
ReadRecordBytes(const std::string &image, std::string *text, std::string *path, bool *exists,
                std::string *error)
{
   *path = SealRecordPath(image);
   *exists = false;
   text->clear();
   if (IsRbd(image)) {
      const RbdModuleOps *ops = Rbd(error);
      if (ops == nullptr) return false;
      *path = ops->namedText(image, kRbdRecord);
      text->resize(size_t(kRecordMaxBytes) + 1);
      int64_t n = ops->namedRead(image, kRbdRecord, text->data(), text->size(), 0, error);
      if (n == -ENOENT) {
         text->clear();
         return true;
      }
      if (n < 0) return false;
      if (uint64_t(n) > kRecordMaxBytes) {
         *error = "the seal record " + *path + " is larger than 32 KiB";
         return false;
      }
      text->resize(size_t(n));
      *exists = true;
      return true;
   }
   int fd = open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      if (errno == ENOENT) {
         return true;
      }
      *error = "cannot open the seal record " + *path + ": " + strerror(errno);
      return false;
   }
   struct stat st {};
   bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= kRecordMaxBytes;
   if (!ok) {
      *error = "the seal record " + *path + " is not a regular file of at most 32 KiB";
   } else {
      text->resize(size_t(st.st_size));
      uint64_t got = 0;
      ok = ReadAt(fd, reinterpret_cast<uint8_t *>(text->data()), text->size(), 0, &got) &&
           got == text->size();
      if (!ok) {
         *error = "cannot read the seal record " + *path + ": " + strerror(errno);
      }
   }
   close(fd);
   *exists = ok;
   return ok;
}

// *exists false (and true returned) when there is no record.
bool
ReadRecord(const std::string &image, SealRecord *out, bool *exists, std::string *error)
{
   std::string text, path;
   if (!ReadRecordBytes(image, &text, &path, exists, error)) {
      return false;
   }
   if (!*exists) {
      return true;
   }
   *exists = false;
   return ParseRecord(path, text, out, exists, error);
}

bool
ParseRecord(const std::string &path, const std::string &text, SealRecord *out, bool *exists,
            std::string *error)
{
   SealRecord r;
   size_t first = text.find('\n');
   size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
   std::string magic = text.substr(0, first);
   std::string stateLine =
       second == std::string::npos ? "" : text.substr(first + 1, second - first - 1);
   r.state = stateLine.rfind("state ", 0) == 0 ? stateLine.substr(6) : "";
   std::string why;
   if (magic != kRecordMagic ||
       (r.state != kStateSealed && r.state != kStateSealing && r.state != kStateUnsealing &&
        r.state != kStatePreparing) ||
       keys::ParseWrappedKey(std::string_view(text).substr(second + 1), &r.key, &why) !=
           keys::KeyStatus::kOk) {
      *error = "the seal record " + path + " is damaged" + (why.empty() ? "" : " (" + why + ")") +
               "; restore it from a backup of the disk";
      return false;
   }
   *out = std::move(r);
   *exists = true;
   return true;
}

// `replace`: the record in force is replaced; otherwise one that exists is refused and kept.
bool
WriteRecordText(const std::string &image, const std::string &text, bool replace,
                std::string *error)
{
   std::string path = SealRecordPath(image);
   if (IsRbd(image)) {
      const RbdModuleOps *ops = Rbd(error);
      if (ops == nullptr) return false;
      CrashBeforeStep();
      return ops->namedWrite(image, kRbdRecord, text.data(), text.size(), 0, true, !replace,
                             error) >= 0;
   }
   std::string tmp = path + ".tmp.XXXXXX";
   CrashBeforeStep();
   int fd = mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
   if (fd < 0) {
      *error = "cannot create a new seal record beside " + path + ": " + strerror(errno);
      return false;
   }
   bool ok = fchmod(fd, 0600) == 0 &&
             WriteAllAt(fd, reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0) &&
             fsync(fd) == 0;
   int err = errno;
   close(fd);
   if (ok) {
      CrashBeforeStep();
      ok = (replace ? rename(tmp.c_str(), path.c_str())
                    : renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)) == 0;
      err = errno;
   }
   if (!ok) {
      unlink(tmp.c_str());
      *error = err == EEXIST ? "the seal record " + path + " exists already; nothing was changed"
                             : "cannot write the seal record " + path + ": " + strerror(err);
      return false;
   }
   if (!SyncDir(path)) {
      *error = "cannot make the seal record " + path + " durable: " + strerror(errno);
      return false;
   }
   return true;
}

bool
WriteRecord(const std::string &image, const SealRecord &r, std::string *error, bool replace = true)
{
   return WriteRecordText(image, RecordText(r), replace, error);
}

bool
RemoveRecord(const std::string &image, std::string *error)
{
   std::string path = SealRecordPath(image);
   if (IsRbd(image)) {
      const RbdModuleOps *ops = Rbd(error);
      if (ops == nullptr) return false;
      CrashBeforeStep();
      int rc = ops->namedRemove(image, kRbdRecord, error);
      return rc >= 0 || rc == -ENOENT;
   }
   CrashBeforeStep();
   if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove the seal record " + path + ": " + strerror(errno);
      return false;
   }
   if (!SyncDir(path)) {
      *error = "cannot make the removal of " + path + " durable: " + strerror(errno);
      return false;
   }
   return true;
}

// Removes record temporaries a crash left (they never hold the record in force).
void
RemoveStaleRecordTemps(const std::string &image)
{
   if (IsRbd(image)) return;  // one operation replaces an object: no temporaries
   std::string dir = DirOfPath(image);
   std::string prefix = BaseName(SealRecordPath(image)) + ".tmp.";
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return;
   }
   std::vector<std::string> stale;
   while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0) {
         stale.push_back(dir + "/" + name);
      }
   }
   closedir(d);
   for (const auto &p : stale) {
      unlink(p.c_str());
   }
}

// ---- In-place conversion ------------------------------------------------------------------------

// Writes `from` sealed (`encrypt`) or unsealed to the new file `to` (O_EXCL, 0600), synced.
// The RBD form of TransformFile: the temporary is created by its first write, exclusively.
bool
TransformObject(SealCipher &cipher, bool encrypt, const std::string &from, const std::string &to,
                std::string *error)
{
   keys::SecretBuffer buffer;  // clear sidecar bytes pass through it
   std::string locator, fromSuffix, toSuffix;
   RbdSplit(from, &locator, &fromSuffix);
   RbdSplit(to, &locator, &toSuffix);
   const RbdModuleOps *ops = Rbd(error);
   uint64_t size = 0;
   if (ops == nullptr || ops->namedSize(locator, fromSuffix, &size, error) < 0 ||
       buffer.Allocate(kCopyChunk, error) != keys::KeyStatus::kOk) {
      return false;
   }
   bool ok = true;
   if (size == 0) {
      CrashBeforeStep();
      ok = ops->namedWrite(locator, toSuffix, buffer.Data(), 0, 0, true, true, error) >= 0;
   }
   for (uint64_t at = 0; ok && at < size; at += kCopyChunk) {
      uint64_t want = std::min<uint64_t>(kCopyChunk, size - at);
      int64_t got = ops->namedRead(locator, fromSuffix, buffer.Data(), want, at, error);
      if (got != int64_t(want)) {
         if (got >= 0) *error = RbdText(from) + " changed its size while it was copied";
         ok = false;
         break;
      }
      if (!cipher.Transform(encrypt, buffer.Data(), buffer.Data(), want, at)) {
         *error = "cannot " + std::string(encrypt ? "seal " : "unseal ") + RbdText(from);
         ok = false;
         break;
      }
      CrashBeforeStep();
      ok = ops->namedWrite(locator, toSuffix, buffer.Data(), want, at, false, at == 0, error) >= 0;
   }
   if (!ok) {
      std::string ignored;
      ops->namedRemove(locator, toSuffix, &ignored);
   }
   return ok;
}

// Puts the temporary `from` in place of the sidecar `to` (after the commit point): a copy, then
// the temporary's removal, so a cut copy is made again whole from the temporary.
bool
ReplaceObject(const std::string &from, const std::string &to, std::string *error)
{
   keys::SecretBuffer buffer;  // an unseal's temporaries hold clear bytes
   std::string locator, fromSuffix, toSuffix;
   RbdSplit(from, &locator, &fromSuffix);
   RbdSplit(to, &locator, &toSuffix);
   const RbdModuleOps *ops = Rbd(error);
   uint64_t size = 0;
   if (ops == nullptr || ops->namedSize(locator, fromSuffix, &size, error) < 0 ||
       buffer.Allocate(kCopyChunk, error) != keys::KeyStatus::kOk) {
      return false;
   }
   for (uint64_t at = 0; at < size; at += kCopyChunk) {
      uint64_t want = std::min<uint64_t>(kCopyChunk, size - at);
      int64_t got = ops->namedRead(locator, fromSuffix, buffer.Data(), want, at, error);
      if (got != int64_t(want)) {
         if (got >= 0) *error = RbdText(from) + " is shorter than it was";
         return false;
      }
      CrashBeforeStep();
      if (ops->namedWrite(locator, toSuffix, buffer.Data(), want, at, false, false, error) < 0) {
         return false;
      }
   }
   CrashBeforeStep();
   if (ops->namedTruncate(locator, toSuffix, size, error) < 0) {
      return false;
   }
   CrashBeforeStep();
   int rc = ops->namedRemove(locator, fromSuffix, error);
   return rc >= 0 || rc == -ENOENT;
}

bool
TransformFile(SealCipher &cipher, bool encrypt, const std::string &from, const std::string &to,
              std::string *error)
{
   if (IsRbd(from)) {
      return TransformObject(cipher, encrypt, from, to, error);
   }
   keys::SecretBuffer buffer;  // clear sidecar bytes pass through it
   std::string why;
   struct stat st {};
   int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = from + (in < 0 ? ": cannot open it: " + std::string(strerror(errno))
                              : std::string(": not a regular file"));
      if (in >= 0) {
         close(in);
      }
      return false;
   }
   if (buffer.Allocate(kCopyChunk, &why) != keys::KeyStatus::kOk) {
      close(in);
      *error = why;
      return false;
   }
   CrashBeforeStep();
   int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (out < 0) {
      *error = "cannot create " + to + ": " + strerror(errno);
      close(in);
      return false;
   }
   bool ok = fchmod(out, 0600) == 0;
   uint64_t size = uint64_t(st.st_size);
   for (uint64_t at = 0; ok && at < size; at += kCopyChunk) {
      uint64_t got = 0;
      uint64_t want = std::min<uint64_t>(kCopyChunk, size - at);
      ok = ReadAt(in, buffer.Data(), want, at, &got) && got == want &&
           cipher.Transform(encrypt, buffer.Data(), buffer.Data(), want, at) &&
           WriteAllAt(out, buffer.Data(), want, at);
   }
   ok = ok && ftruncate(out, off_t(size)) == 0 && fdatasync(out) == 0;
   int err = errno;
   close(out);
   close(in);
   if (!ok) {
      unlink(to.c_str());
      *error = "cannot write " + to + ": " + strerror(err);
      return false;
   }
   return true;
}

// Renames every "S<suffix>" over S, then makes the renames durable.
bool
RenameTemps(const std::string &image, const char *suffix, std::string *error)
{
   std::vector<std::string> temps;
   if (!ListBeside(image, suffix, &temps, error)) {
      return false;
   }
   for (const auto &t : temps) {
      std::string target = t.substr(0, t.size() - strlen(suffix));
      if (IsRbd(image)) {
         if (!ReplaceObject(t, target, error)) {
            return false;
         }
         continue;
      }
      CrashBeforeStep();
      if (rename(t.c_str(), target.c_str()) != 0) {
         *error = "cannot rename " + t + " to " + target + ": " + strerror(errno);
         return false;
      }
   }
   if (!IsRbd(image) && !SyncDir(image)) {
      *error = "cannot sync the directory of " + image + ": " + strerror(errno);
      return false;
   }
   return true;
}

void
RemoveTemps(const std::string &image, const char *suffix)
{
   std::vector<std::string> temps;
   std::string ignored;
   if (ListBeside(image, suffix, &temps, &ignored)) {
      for (const auto &t : temps) {
         if (IsRbd(image)) {
            std::string locator, name;
            RbdSplit(t, &locator, &name);
            if (const RbdModuleOps *ops = Rbd(&ignored)) ops->namedRemove(locator, name, &ignored);
            continue;
         }
         unlink(t.c_str());
      }
      if (!temps.empty() && !IsRbd(image)) {
         SyncDir(image);
      }
   }
}

// Finishes what a record in state "sealing" or "unsealing" began and removes temporaries no
// record vouches for. On a read-only open only a record in state "sealed" can be used as it is.
//
// `opening`: a disk is being opened. On RBD, finding the temporaries means listing every object
// of the pool (a fleet pool holds thousands of images), so an open of a disk whose record says
// "sealed" lists nothing: its temporaries can only be an unseal's (or a seal's) cut before the
// commit point, each named after one of its sidecars, and the sealing wrapper removes those of a
// sidecar by name when a filter first reaches it. Only the states a crash leaves ("preparing",
// "sealing", "unsealing"), where the sidecars to convert are not known otherwise, list the pool,
// once. The seal operations, which list the sidecars anyway, still remove every temporary.
bool
FinishInterrupted(const std::string &image, bool readOnly, SealRecord *record, bool *exists,
                  std::string *error, bool opening = false)
{
   if (!ReadRecord(image, record, exists, error)) {
      return false;
   }
   bool interrupted =
       *exists && (record->state == kStateSealing || record->state == kStateUnsealing);
   if (readOnly) {
      if (*exists && record->state == kStatePreparing) {
         *exists = false;  // still clear: the temporaries are left for a writable open
      }
      if (interrupted) {
         *error = "an interrupted " + std::string(record->state == kStateSealing ? "seal" : "unseal") +
                  " of " + image + " must be finished first by a command that writes the disk";
         return false;
      }
      return true;
   }
   if (*exists && record->state == kStateSealing) {
      // Past its commit point: every temporary left is a sealed sidecar to put in place.
      RemoveTemps(image, kUnsealTemp);
      if (!RenameTemps(image, kSealTemp, error)) {
         return false;
      }
      record->state = kStateSealed;
      if (!WriteRecord(image, *record, error)) {
         return false;
      }
      HostLog(TARVO_LOG_WARNING, "sealing of %s was interrupted and is now finished.\n",
              image.c_str());
   } else if (*exists && record->state == kStateUnsealing) {
      RemoveTemps(image, kSealTemp);
      if (!RenameTemps(image, kUnsealTemp, error) || !RemoveRecord(image, error)) {
         return false;
      }
      *exists = false;
      HostLog(TARVO_LOG_WARNING, "unsealing of %s was interrupted and is now finished.\n",
              image.c_str());
   } else if (opening && *exists && record->state == kStateSealed && IsRbd(image)) {
      return true;  // the wrapper removes each sidecar's temporaries by name
   } else {
      // Before a commit point: the sidecars still have their old form.
      RemoveTemps(image, kSealTemp);
      RemoveTemps(image, kUnsealTemp);
      if (*exists && record->state == kStatePreparing) {
         if (!RemoveRecord(image, error)) {
            return false;
         }
         *exists = false;
      }
   }
   RemoveStaleRecordTemps(image);
   return true;
}

// ---- Providers ----------------------------------------------------------------------------------

keys::KeyOptions
OptionsOf(const KeyAccess &access)
{
   keys::KeyOptions options;
   options.passphraseFile = access.passphraseFile;
   if (access.neverAsk) {
      options.ask = [](const keys::SecretRequest &request, keys::SecretBuffer *,
                       std::string *error) {
         *error = "nothing can be asked here (" + request.prompt +
                  "): give a pin-source file in the provider URI or a passphrase file";
         return keys::KeyStatus::kSecretUnavailable;
      };
   } else if (access.ask) {
      SecretPromptFn ask = access.ask;
      options.ask = [ask](const keys::SecretRequest &request, keys::SecretBuffer *out,
                          std::string *error) {
         constexpr size_t kMax = 1024;
         if (out->Allocate(kMax, error) != keys::KeyStatus::kOk) {
            return keys::KeyStatus::kNoMemory;
         }
         size_t length = 0;
         if (!ask(request.prompt, request.kind == keys::SecretKind::kNewPassphrase, out->Data(),
                  kMax, &length) ||
             length == 0 || length > kMax) {
            out->Reset();
            *error = "no answer was given to: " + request.prompt;
            return keys::KeyStatus::kSecretUnavailable;
         }
         out->Resize(length);
         return keys::KeyStatus::kOk;
      };
   }
   return options;
}

bool
Unwrap(const SealRecord &record, const KeyAccess &access, keys::SecretBuffer *key,
       std::string *error)
{
   keys::ProviderUri provider;
   keys::KeyOptions options = OptionsOf(access);
   if (keys::ParseProviderUri(record.key.providerUri, &provider, error) != keys::KeyStatus::kOk) {
      return false;
   }
   int attempts = keys::SecretIsAsked(provider, options) ? kAskedAttempts : 1;
   keys::KeyStatus status = keys::KeyStatus::kOk;
   for (int i = 0; i < attempts; ++i) {
      status = keys::UnwrapKey(provider, record.key, options, key, error);
      if (status != keys::KeyStatus::kWrongPin && status != keys::KeyStatus::kWrongPassphrase) {
         break;
      }
   }
   if (status == keys::KeyStatus::kOk && key->Size() != kSealingKeyBytes) {
      key->Reset();
      *error = "the sealing key unwrapped by " + record.key.providerUri + " has the wrong length";
      return false;
   }
   return status == keys::KeyStatus::kOk;
}

bool
Wrap(const std::string &uri, const keys::SecretBuffer &key, const KeyAccess &access,
     keys::WrappedKey *out, std::string *error)
{
   keys::ProviderUri provider;
   return keys::ParseProviderUri(uri, &provider, error) == keys::KeyStatus::kOk &&
          keys::WrapKey(provider, key, OptionsOf(access), out, error) == keys::KeyStatus::kOk;
}

std::string
KekText(const keys::WrappedKey &k)
{
   switch (k.kind) {
   case keys::ProviderKind::kPkcs11: {
      std::string text = "key";
      if (!k.objectLabel.empty()) {
         text += " '" + k.objectLabel + "'";
      }
      if (!k.objectId.empty()) {
         static const char digits[] = "0123456789abcdef";
         text += " id ";
         for (uint8_t b : k.objectId) {
            text += digits[b >> 4];
            text += digits[b & 15];
         }
      }
      return text + " on token '" + k.tokenLabel + "'" +
             (k.tokenSerial.empty() ? "" : " (serial " + k.tokenSerial + ")");
   }
   case keys::ProviderKind::kFile:
      return "key file " + k.kekPath;
   case keys::ProviderKind::kPassphrase:
      return "a passphrase (Argon2id, " + std::to_string(k.argon2.memoryKiB / 1024) + " MiB, " +
             std::to_string(k.argon2.iterations) + " iterations, " +
             std::to_string(k.argon2.lanes) + " lanes)";
   }
   return "";
}

// ---- Binding at disk creation -------------------------------------------------------------------

TARVO_Status
Bind(const DiskOptions &options, DiskCore *disk)
{
   SealRecord record;
   bool exists = false;
   std::string error;
   keys::SecretBuffer key;
   std::shared_ptr<SealCipher> cipher;
   tLastSealError.clear();
   if (!FinishInterrupted(options.imagePath, options.readOnly, &record, &exists, &error, true)) {
      goto fail;
   }
   if (!exists) {
      return TARVO_SUCCESS;
   }
   if (!Unwrap(record, options.keys, &key, &error)) {
      goto fail;
   }
   cipher = SealCipher::Make(key, &error);
   key.Reset();
   if (cipher == nullptr) {
      goto fail;
   }
   disk->sidecars =
       std::make_unique<SealedSidecars>(std::move(disk->sidecars), cipher, options.imagePath,
                                        !options.readOnly && IsRbd(options.imagePath));
   return TARVO_SUCCESS;
fail:
   tLastSealError = options.imagePath + ": " + error;
   HostLog(TARVO_LOG_ERROR, "Disk::Create: %s\n", tLastSealError.c_str());
   return TARVO_REFUSED;
}

std::string
LastError()
{
   return tLastSealError;
}

TARVO_Status
ReadState(const std::string &imagePath, SealState *out, std::string *error)
{
   SealRecord record;
   bool exists = false;
   if (!ReadRecord(imagePath, &record, &exists, error)) {
      return TARVO_FAILURE;
   }
   SealState s;
   if (exists) {
      s.sealed = record.state != kStatePreparing;
      s.providerUri = record.key.providerUri;
      s.kek = KekText(record.key);
      s.state = record.state;
   }
   *out = std::move(s);
   return TARVO_SUCCESS;
}

TARVO_Status
Finish(const std::string &imagePath, std::string *error)
{
   SealRecord record;
   bool exists = false;
   return FinishInterrupted(imagePath, false, &record, &exists, error) ? TARVO_SUCCESS
                                                                        : TARVO_FAILURE;
}

TARVO_Status
Seal(const std::string &imagePath, const std::string &providerUri, const KeyAccess &access,
          std::string *error)
{
   SealRecord record;
   bool exists = false;
   keys::SecretBuffer key;
   std::shared_ptr<SealCipher> cipher;
   std::vector<std::string> sidecars;
   if (!FinishInterrupted(imagePath, false, &record, &exists, error)) {
      return TARVO_FAILURE;
   }
   if (exists) {
      *error = imagePath + " is sealed already (by " + record.key.providerUri +
               "); to move it to another provider, rewrap it";
      return TARVO_REFUSED;
   }
   if (keys::RandomSecret(kSealingKeyBytes, &key, error) != keys::KeyStatus::kOk ||
       !Wrap(providerUri, key, access, &record.key, error)) {
      return TARVO_REFUSED;
   }
   cipher = SealCipher::Make(key, error);
   key.Reset();
   if (cipher == nullptr || !ListBeside(imagePath, "", &sidecars, error)) {
      return TARVO_FAILURE;
   }
   // The first record is created, never written over one that appeared meanwhile.
   if (sidecars.empty()) {
      record.state = kStateSealed;
      return WriteRecord(imagePath, record, error, false) ? TARVO_SUCCESS : TARVO_FAILURE;
   }
   record.state = kStatePreparing;
   if (!WriteRecord(imagePath, record, error, false)) {
      return TARVO_FAILURE;
   }
   for (const auto &s : sidecars) {
      if (!TransformFile(*cipher, true, s, s + kSealTemp, error)) {
         std::string ignored;
         RemoveTemps(imagePath, kSealTemp);
         RemoveRecord(imagePath, &ignored);
         return TARVO_FAILURE;
      }
   }
   // Commit point: with the record in state "sealing" the sealed copies are the disk's sidecars.
   record.state = kStateSealing;
   if (!WriteRecord(imagePath, record, error)) {
      return TARVO_FAILURE;
   }
   if (!RenameTemps(imagePath, kSealTemp, error)) {
      return TARVO_FAILURE;
   }
   record.state = kStateSealed;
   return WriteRecord(imagePath, record, error) ? TARVO_SUCCESS : TARVO_FAILURE;
}

TARVO_Status
Unseal(const std::string &imagePath, const KeyAccess &access, std::string *error)
{
   SealRecord record;
   bool exists = false;
   keys::SecretBuffer key;
   std::shared_ptr<SealCipher> cipher;
   std::vector<std::string> sidecars;
   if (!FinishInterrupted(imagePath, false, &record, &exists, error)) {
      return TARVO_FAILURE;
   }
   if (!exists) {
      *error = imagePath + " is not sealed";
      return TARVO_NOT_FOUND;
   }
   if (!Unwrap(record, access, &key, error)) {
      return TARVO_REFUSED;
   }
   cipher = SealCipher::Make(key, error);
   key.Reset();
   if (cipher == nullptr || !ListBeside(imagePath, "", &sidecars, error)) {
      return TARVO_FAILURE;
   }
   for (const auto &s : sidecars) {
      if (!TransformFile(*cipher, false, s, s + kUnsealTemp, error)) {
         RemoveTemps(imagePath, kUnsealTemp);
         return TARVO_FAILURE;
      }
   }
   // Commit point: with the record in state "unsealing" the clear copies are the sidecars.
   record.state = kStateUnsealing;
   if (!WriteRecord(imagePath, record, error)) {
      RemoveTemps(imagePath, kUnsealTemp);
      return TARVO_FAILURE;
   }
   return RenameTemps(imagePath, kUnsealTemp, error) && RemoveRecord(imagePath, error)
              ? TARVO_SUCCESS
              : TARVO_FAILURE;
}

TARVO_Status
Rewrap(const std::string &imagePath, const std::string &providerUri,
            const KeyAccess &oldAccess, const KeyAccess &newAccess, std::string *error)
{
   SealRecord record;
   bool exists = false;
   keys::SecretBuffer key;
   keys::WrappedKey rewrapped;
   if (!FinishInterrupted(imagePath, false, &record, &exists, error)) {
      return TARVO_FAILURE;
   }
   if (!exists) {
      *error = imagePath + " is not sealed; seal it first";
      return TARVO_NOT_FOUND;
   }
   if (!Unwrap(record, oldAccess, &key, error) ||
       !Wrap(providerUri, key, newAccess, &rewrapped, error)) {
      return TARVO_REFUSED;
   }
   key.Reset();
   // The one write: the record names the new provider, or (before the rename) still the old.
   record.key = std::move(rewrapped);
   return WriteRecord(imagePath, record, error) ? TARVO_SUCCESS : TARVO_FAILURE;
}

TARVO_Status
CreateKey(const std::string &providerUri, const KeyAccess &access, std::string *error)
{
   keys::ProviderUri provider;
   if (keys::ParseProviderUri(providerUri, &provider, error) != keys::KeyStatus::kOk) {
      return TARVO_BAD_PARAM;
   }
   keys::KeyStatus status = keys::KeyStatus::kOk;
   switch (provider.kind) {
   case keys::ProviderKind::kFile:
      status = keys::CreateKeyFile(provider.path, error);
      break;
   case keys::ProviderKind::kPkcs11:
      status = keys::CreateTokenKek(provider, OptionsOf(access), error);
      break;
   case keys::ProviderKind::kPassphrase:
      *error = "a passphrase provider has no key to create: sealing asks for the passphrase";
      return TARVO_BAD_PARAM;
   }
   return status == keys::KeyStatus::kOk ? TARVO_SUCCESS : TARVO_REFUSED;
}

TARVO_Status
ReadAsFilterSees(int fd, const std::string &sidecarPath, uint64_t offset, void *buffer,
                        uint64_t length)
{
   std::shared_ptr<SealCipher> cipher;
   std::string image;
   {
      std::lock_guard<std::mutex> lock(gSealedMutex);
      for (const auto &[path, weak] : gSealed) {
         if (sidecarPath.size() > path.size() + 1 && sidecarPath.compare(0, path.size(), path) == 0 &&
             sidecarPath[path.size()] == '.') {
            cipher = weak.lock();
            image = path;
            break;
         }
      }
   }
   uint64_t got = 0;
   auto *out = static_cast<uint8_t *>(buffer);
   if (cipher == nullptr) {
      // "IMAGE.FILTER.KEY.sidecar": a record beside IMAGE means its bytes are sealed.
      std::string stem = sidecarPath;
      for (int i = 0; i < 3 && stem.rfind('.') != std::string::npos; ++i) {
         stem.resize(stem.rfind('.'));
      }
      if (access(SealRecordPath(stem).c_str(), F_OK) == 0) {
         return TARVO_REFUSED;
      }
      return ReadAt(fd, out, length, offset, &got) && got == length ? TARVO_SUCCESS
                                                                     : TARVO_FAILURE;
   }
   // Whole units around the range, unsealed in locked memory.
   uint64_t first = offset / kUnit * kUnit;
   uint64_t end = (offset + length + kUnit - 1) / kUnit * kUnit;
   keys::SecretBuffer units;
   std::string why;
   if (units.Allocate(size_t(end - first), &why) != keys::KeyStatus::kOk ||
       !ReadAt(fd, units.Data(), end - first, first, &got) || got < offset + length - first ||
       !cipher->Transform(false, units.Data(), units.Data(), got, first)) {
      return TARVO_FAILURE;
   }
   memcpy(out, units.Data() + (offset - first), size_t(length));
   return TARVO_SUCCESS;
}

TARVO_Status
UnsealBytes(const std::string &image, uint64_t offset, uint8_t *bytes, uint64_t length)
{
   std::shared_ptr<SealCipher> cipher;
   {
      std::lock_guard<std::mutex> lock(gSealedMutex);
      auto it = gSealed.find(image);
      if (it != gSealed.end()) {
         cipher = it->second.lock();
      }
   }
   if (cipher == nullptr) {
      return TARVO_NOT_FOUND;
   }
   if (offset % kUnit != 0 || !cipher->Transform(false, bytes, bytes, length, offset)) {
      explicit_bzero(bytes, size_t(length));
      return TARVO_FAILURE;
   }
   return TARVO_SUCCESS;
}

TARVO_Status
ReadRecordRaw(const std::string &image, std::string *text, bool *exists, std::string *error)
{
   std::string path;
   SealRecord parsed;
   bool valid = false;
   if (!ReadRecordBytes(image, text, &path, exists, error) ||
       (*exists && !ParseRecord(path, *text, &parsed, &valid, error))) {
      text->clear();
      *exists = false;
      return TARVO_FAILURE;
   }
   return TARVO_SUCCESS;
}

TARVO_Status
WriteNewRecord(const std::string &image, const std::string &text, std::string *error)
{
   SealRecord parsed;
   bool valid = false;
   if (!ParseRecord(SealRecordPath(image), text, &parsed, &valid, error)) {
      return TARVO_BAD_PARAM;
   }
   return WriteRecordText(image, text, false, error) ? TARVO_SUCCESS : TARVO_FAILURE;
}

}  // namespace

}  // namespace tarvo::internal

extern "C" __attribute__((visibility("default"))) const tarvo::internal::SealModule *
tarvo_seal_module(const tarvo::internal::SealHost *host)
{
   using namespace tarvo::internal;
   static const SealModule module = {Bind,          ReadState,    Seal,          Rewrap,
                                     Unseal,        Finish,       CreateKey,     LastError,
                                     ReadAsFilterSees, UnsealBytes, ReadRecordRaw, WriteNewRecord};
   gHost = host;
   return &module;
}
