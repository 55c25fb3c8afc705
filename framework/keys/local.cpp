// The providers that need no device: a key file and a passphrase. Both wrap the sealing key with
// AES-256 key wrap with padding (RFC 5649) under a 32-byte KEK, read from the file or derived by
// Argon2id; its integrity check tells a wrong KEK from the right one. Also the front door
// (WrapKey / UnwrapKey), which checks what every provider relies on and hands over by kind.
//
// The KEK, the passphrase and the unwrapped key are only ever in SecretBuffers. Argon2id's working
// memory (hundreds of MiB derived from the passphrase) is mapped here too, excluded from cores,
// locked where the limit allows, and wiped before it is returned.
#include "framework/keys/internal.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tarvo::keys {

using namespace internal;

namespace {

// Three places depend on this one size: the exact length a key file must have, the output length
// asked of Argon2id, and the check that guards the raw key pointer handed to AES-256.
constexpr std::size_t kKekSize = 32;
// Checked in WrapKey alone; KwpWrap relies on it when it narrows the key size to int.
constexpr std::size_t kMaxSealingKey = 512;
// Used for new salts. Unwrapping takes the salt at whatever length the record carries.
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kFingerprintSize = 16;
// Part of the stored format: changing a character changes the fingerprint of every key file, and
// FileUnwrap would then answer kWrongKek for records made before.
constexpr char kFingerprintText[] = "tarvo key-encryption key fingerprint 1";

// Owns one OpenSSL context for the length of a call. Allocation can fail and leave `ctx` null, so
// users test it before the first EVP call; freeing null does nothing.
struct CipherCtx {
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
};

// Argon2's working memory, handed to libargon2 through its allocator hooks.
int
Argon2Allocate(uint8_t **memory, size_t size)
{
   // Whole pages rather than heap memory, because madvise and mlock work on pages and would
   // otherwise also affect unrelated data that shares them.
   void *pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   if (pages == MAP_FAILED) {
      return ARGON2_MEMORY_ALLOCATION_ERROR;
   }
   // A refusal here fails the allocation, unlike a refused lock below: passphrase-derived blocks
   // must not be able to reach a core dump.
   if (madvise(pages, size, MADV_DONTDUMP) != 0) {
      munmap(pages, size);
      return ARGON2_MEMORY_ALLOCATION_ERROR;
   }
   // Locking hundreds of MiB may exceed an unprivileged limit; the blocks still never reach a
   // core and are wiped, and the derived KEK itself lands in locked memory.
   (void)LockPages(pages, size);
   *memory = static_cast<uint8_t *>(pages);
   return ARGON2_OK;
}

// Counterpart of Argon2Allocate, called by libargon2 with the same address and size. The wipe
// comes first, while the pages are still mapped and, where locking worked, cannot be swapped out.
// Unlocking pages that were never locked does no harm.
void
Argon2Free(uint8_t *memory, size_t size)
{
   OPENSSL_cleanse(memory, size);
   UnlockPages(memory, size);
   munmap(memory, size);
}

// Deterministic: the same passphrase, salt and cost give the same KEK, which is why a record
// stores the salt and cost and no KEK. The result is built in a local buffer, so `kek` is
// untouched on failure and a partial result is wiped on return.
KeyStatus
DeriveKek(const SecretBuffer &passphrase, const std::vector<uint8_t> &salt,
          const Argon2Params &params, SecretBuffer *kek, std::string *error)
{
   // Zeroing leaves Argon2's optional secret and associated data null with length 0, so they take
   // no part in the derivation.
   argon2_context ctx {};
   SecretBuffer out;
   KeyStatus status = out.Allocate(kKekSize, error);
   int rc = ARGON2_OK;
   if (status != KeyStatus::kOk) {
      return status;
   }
   ctx.out = out.Data();
   ctx.outlen = kKekSize;
   // libargon2 declares its inputs non-const. With the default flags set below it does not clear
   // the password, so the caller's buffer stays intact and is wiped by its own destructor.
   ctx.pwd = const_cast<uint8_t *>(passphrase.Data());
   ctx.pwdlen = static_cast<uint32_t>(passphrase.Size());
   ctx.salt = const_cast<uint8_t *>(salt.data());
   ctx.saltlen = static_cast<uint32_t>(salt.size());
   ctx.t_cost = params.iterations;
   ctx.m_cost = params.memoryKiB;
   ctx.lanes = params.lanes;
   // Lanes change the derived KEK; threads only decide how many lanes run at once. A host with
   // fewer cores therefore gets the same KEK, just more slowly.
   ctx.threads = params.lanes;
   // The version is mixed into the hash and is not kept in the record. Another value here would
   // derive a different KEK from the same passphrase and leave existing records unopenable.
   ctx.version = ARGON2_VERSION_13;
   ctx.allocate_cbk = Argon2Allocate;
   ctx.free_cbk = Argon2Free;
   ctx.flags = ARGON2_DEFAULT_FLAGS;
   rc = argon2_ctx(&ctx, Argon2_id);
   if (rc != ARGON2_OK) {
      *error = std::string("passphrase provider: Argon2id failed (") + argon2_error_message(rc) +
               ")";
      // The allocation error is what Argon2Allocate returns when mapping or madvise fails, so
      // callers can tell a shortage of memory from a rejected parameter.
      return rc == ARGON2_MEMORY_ALLOCATION_ERROR ? KeyStatus::kNoMemory
                                                  : KeyStatus::kCryptoError;
   }
   *kek = std::move(out);
   return KeyStatus::kOk;
}

// HMAC-SHA256 keyed by the KEK over the fixed text, cut from 32 bytes to the first 16. A failure
// gives an empty vector, which FileWrap detects by its size before it lets a record out.
std::vector<uint8_t>
Fingerprint(const SecretBuffer &kek)
{
   uint8_t md[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   // `sizeof` counts the terminating NUL of the array, hence the minus one: the text alone is
   // authenticated.
   if (HMAC(EVP_sha256(), kek.Data(), static_cast<int>(kek.Size()),
            reinterpret_cast<const uint8_t *>(kFingerprintText), sizeof kFingerprintText - 1, md,
            &length) == nullptr ||
       length < kFingerprintSize) {
      return {};
   }
   return std::vector<uint8_t>(md, md + kFingerprintSize);
}

// Reads the KEK of file:PATH after checking the file and its directory.
KeyStatus
ReadKeyFile(const ProviderUri &provider, SecretBuffer *kek, std::string *realPath,
            std::string *error)
{
   FilePolicy policy;
   CheckedFile file;
   SecretBuffer bytes;
   // Starting value for the five refusals below that are about type, owner or mode; the missing,
   // unopenable and unreadable cases set their own status.
   KeyStatus status = KeyStatus::kKeyFileUnsafe;
   const std::string &path = provider.path;
   // Declared up here because a `goto out` may not jump over the initialisation of a variable that
   // is still in scope at the label.
   std::string dir;

   policy.ownerRootOrCaller = true;
   // No bit for group or others may be set: 0600 and 0400 pass, while 0640 fails because 0640 &
   // 077 is 040.
   policy.forbiddenMode = 077;
   policy.safeDirectory = true;
   switch (OpenCheckedFile(path, policy, &file)) {
   case FileProblem::kNone:
      break;
   // The message names the path as given, since a missing file may have no resolved path to show.
   case FileProblem::kMissing:
      *error = "file provider: the key file " + path + " does not exist; restore it from its "
               "backup, or name the key file the disk was sealed with";
      status = KeyStatus::kKeyFileMissing;
      goto out;
   case FileProblem::kNotRegular:
      *error = "file provider: " + file.realPath + " is not a regular file; a key file holds "
               "32 random bytes (create one with the key-setup command)";
      goto out;
   case FileProblem::kOwner:
      *error = "file provider: the key file " + file.realPath + " is owned by uid " +
               std::to_string(file.st.st_uid) + ", not by root or the caller; another user "
               "could replace it: chown it to root";
      goto out;
   case FileProblem::kMode:
      *error = "file provider: the key file " + file.realPath + " has mode " +
               ModeText(file.st.st_mode) + "; group and others must have no access: chmod 600 " +
               file.realPath;
      goto out;
   case FileProblem::kDirOwner:
      // Everything before the last slash: "/etc/tarvo/key" gives "/etc/tarvo".
      dir = file.realPath.substr(0, file.realPath.rfind('/'));
      *error = "file provider: the directory " + dir + " of the key file is owned by uid " +
               std::to_string(file.dirSt.st_uid) + ", who could replace the key; keep key "
               "files in a directory owned by root";
      goto out;
   case FileProblem::kDirWritable:
      dir = file.realPath.substr(0, file.realPath.rfind('/'));
      *error = "file provider: the directory " + dir + " of the key file has mode " +
               ModeText(file.dirSt.st_mode) + ", so other users can replace the key; keep key "
               "files in a directory only its owner can write (chmod go-w " + dir + ")";
      goto out;
   case FileProblem::kOpenFailed:
      *error = "file provider: the key file " + file.realPath + " cannot be opened: " +
               std::strerror(file.err);
      status = KeyStatus::kIoError;
      goto out;
   }
   if (!ReadBounded(file.fd, kKekSize, &bytes)) {
      *error = "file provider: the key file " + file.realPath + " cannot be read: " +
               std::strerror(errno);
      status = errno == ENOMEM ? KeyStatus::kNoMemory : KeyStatus::kIoError;
      goto out;
   }
   // The exact size of an oversized file is unknown, because reading stops one byte past the
   // limit: a 100-byte file shows as 33 and is reported as "more than 32", a 31-byte one as "31".
   if (bytes.Size() != kKekSize) {
      *error = "file provider: the key file " + file.realPath + " holds " +
               (bytes.Size() > kKekSize ? "more than 32" : std::to_string(bytes.Size())) +
               " bytes, not the 32 random bytes of a key-encryption key; name the key file "
               "the disk was sealed with";
      status = KeyStatus::kKeyFileInvalid;
      goto out;
   }
   *kek = std::move(bytes);
   *realPath = file.realPath;
   status = KeyStatus::kOk;
// Success and failure both end here. Refused files come back with nothing open, so `fd` is still
// -1 for them.
out:
   if (file.fd >= 0) {
      close(file.fd);
   }
   return status;
}

// Gets the passphrase for both directions. `kind` travels through to the source, so a new
// passphrase typed on the terminal is asked twice, and the source's own reason is kept in `why` to
// be prefixed with the provider's name.
KeyStatus
GetPassphrase(const KeyOptions &options, SecretKind kind, SecretBuffer *out, std::string *error)
{
   std::string why;
   KeyStatus status = KeyStatus::kOk;
   // A named file wins even when options.ask is set, and its failure is final: there is no
   // fallback to asking.
   if (!options.passphraseFile.empty()) {
      status = ReadSecretFile(options.passphraseFile, kind, out, &why);
   } else {
      SecretRequest request;
      request.kind = kind;
      request.prompt = kind == SecretKind::kNewPassphrase ? "New passphrase for the disk's keys"
                                                          : "Passphrase for the disk's keys";
      status = AskSecret(options, request, out, &why);
   }
   if (status != KeyStatus::kOk) {
      *error = "passphrase provider: no passphrase: " + why;
   }
   return status;
}

}  // namespace

namespace internal {

// Wraps in one call to OpenSSL's padded wrap mode. The null IV selects the standard's default
// initial value, which KwpUnwrap checks on the way back. `out` is replaced only after every step
// has succeeded.
KeyStatus
KwpWrap(const SecretBuffer &kek, const SecretBuffer &key, std::vector<uint8_t> *out,
        std::string *error)
{
   CipherCtx c;
   // The key rounded up to 8 bytes, plus room for the 8-byte header and 8 spare. A 32-byte key
   // gets 48 bytes and uses 40; a 33-byte key gets 56 and uses 48. The resize below drops the
   // rest.
   std::vector<uint8_t> wrapped((key.Size() + 7) / 8 * 8 + 16);
   int length = 0;
   int tail = 0;
   // The order of the tests matters: the context must exist before it is used, and OpenSSL reads
   // 32 bytes from the KEK pointer without knowing the buffer's length, so the size is checked
   // before the init.
   if (c.ctx == nullptr || kek.Size() != kKekSize ||
       EVP_EncryptInit_ex(c.ctx, EVP_aes_256_wrap_pad(), nullptr, kek.Data(), nullptr) != 1 ||
       EVP_EncryptUpdate(c.ctx, wrapped.data(), &length, key.Data(),
                         static_cast<int>(key.Size())) != 1 ||
       EVP_EncryptFinal_ex(c.ctx, wrapped.data() + length, &tail) != 1) {
      *error = "the key could not be wrapped (AES key wrap failed)";
      return KeyStatus::kCryptoError;
   }
   wrapped.resize(static_cast<std::size_t>(length + tail));
   *out = std::move(wrapped);
   return KeyStatus::kOk;
}

// Decrypts into a private SecretBuffer and moves it to `out` only once the integrity check has
// passed; on failure whatever was decrypted is wiped with the local buffer.
bool
KwpUnwrap(const SecretBuffer &kek, const std::vector<uint8_t> &wrapped, SecretBuffer *out)
{
   CipherCtx c;
   SecretBuffer key;
   std::string ignored;
   int length = 0;
   int tail = 0;
   // The plaintext is shorter than the wrapped form, so wrapped.size() bytes are enough. A length
   // of zero or less counts as failure before it is used to offset the pointer.
   if (c.ctx == nullptr || kek.Size() != kKekSize ||
       key.Allocate(wrapped.size(), &ignored) != KeyStatus::kOk ||
       EVP_DecryptInit_ex(c.ctx, EVP_aes_256_wrap_pad(), nullptr, kek.Data(), nullptr) != 1 ||
       EVP_DecryptUpdate(c.ctx, key.Data(), &length, wrapped.data(),
                         static_cast<int>(wrapped.size())) != 1 ||
       length <= 0 || EVP_DecryptFinal_ex(c.ctx, key.Data() + length, &tail) != 1) {
      return false;
   }
   // Cuts off and wipes the slack and the padding: a 20-byte key was padded to 24 and wrapped to
   // 32, so the buffer starts at 32 bytes and ends at 20.
   key.Resize(static_cast<std::size_t>(length + tail));
   *out = std::move(key);
   return true;
}

KeyStatus
FileWrap(const ProviderUri &provider, const SecretBuffer &key, WrappedKey *out,
         std::string *error)
{
   SecretBuffer kek;
   std::string realPath;
   WrappedKey record;
   KeyStatus status = ReadKeyFile(provider, &kek, &realPath, error);
   if (status != KeyStatus::kOk) {
      return status;
   }
   record.kind = ProviderKind::kFile;
   record.providerUri = provider.text;
   // Kept for the error text of FileUnwrap; unwrapping opens the provider's path, so a key file
   // may move as long as the URI follows it.
   record.kekPath = realPath;
   record.kekFingerprint = Fingerprint(kek);
   record.mechanism = "aes-256-kwp";
   status = KwpWrap(kek, key, &record.wrapped, error);
   // Without a fingerprint FileUnwrap could not recognise the right key file, so such a record is
   // refused even though the wrap itself worked.
   if (status == KeyStatus::kOk && record.kekFingerprint.size() != kFingerprintSize) {
      *error = "file provider: the key file's fingerprint could not be computed";
      status = KeyStatus::kCryptoError;
   }
   if (status == KeyStatus::kOk) {
      *out = std::move(record);
   }
   return status;
}

KeyStatus
FileUnwrap(const ProviderUri &provider, const WrappedKey &wrapped, SecretBuffer *out,
           std::string *error)
{
   SecretBuffer kek;
   std::string realPath;
   KeyStatus status = ReadKeyFile(provider, &kek, &realPath, error);
   if (status != KeyStatus::kOk) {
      return status;
   }
   // Compared before unwrapping, so that a different key file is reported as kWrongKek. An
   // ordinary comparison will do, as the record stores the fingerprint in clear.
   if (Fingerprint(kek) != wrapped.kekFingerprint) {
      *error = "file provider: the key in " + realPath + " is not the key-encryption key the "
               "disk was sealed with (that one was in " + wrapped.kekPath + ", fingerprint " +
               Hex(wrapped.kekFingerprint) + "); name that key file or restore it from backup";
      return KeyStatus::kWrongKek;
   }
   // The fingerprint has already matched, so a failure here is put down to the record rather than
   // to the key file.
   if (!KwpUnwrap(kek, wrapped.wrapped, out)) {
      *error = "file provider: the key in " + realPath + " has the right fingerprint but does "
               "not open the wrapped sealing key: the record is damaged; restore it from backup";
      return KeyStatus::kBadRecord;
   }
   return KeyStatus::kOk;
}

KeyStatus
PassphraseWrap(const ProviderUri &provider, const SecretBuffer &key, const KeyOptions &options,
               WrappedKey *out, std::string *error)
{
   SecretBuffer passphrase;
   SecretBuffer kek;
   WrappedKey record;
   KeyStatus status = KeyStatus::kOk;

   record.kind = ProviderKind::kPassphrase;
   record.providerUri = provider.text;
   record.mechanism = "aes-256-kwp";
   // Each zero field is filled on its own. "passphrase:iterations=3" becomes 262144 KiB, 4 lanes
   // and 3 iterations, with no measuring.
   record.argon2 = provider.argon2;
   if (record.argon2.memoryKiB == 0) {
      record.argon2.memoryKiB = kDefaultArgon2MemoryKiB;
   }
   if (record.argon2.lanes == 0) {
      record.argon2.lanes = kDefaultArgon2Lanes;
   }
   // Comes before the calibration and the derivation, so a refused or mismatched passphrase ends
   // the wrap before that time is spent.
   status = GetPassphrase(options, SecretKind::kNewPassphrase, &passphrase, error);
   if (status != KeyStatus::kOk) {
      return status;
   }
   // Memory and lanes must be settled by now, because the time of one iteration depends on both.
   if (record.argon2.iterations == 0) {
      Argon2Params measured;
      status = CalibrateArgon2(kArgon2TargetSeconds, record.argon2.memoryKiB, record.argon2.lanes,
                               &measured, error);
      if (status != KeyStatus::kOk) {
         return status;
      }
      // Takes all three values, not just the iterations: the calibration may have raised the
      // memory to its minimum, and the record must state the cost that was measured.
      record.argon2 = measured;
   }
   // Fresh for every wrap, so the same passphrase gives unrelated KEKs in two records. A salt is
   // not secret and is stored in clear, so a plain vector holds it.
   record.salt.resize(kSaltSize);
   if (RAND_bytes(record.salt.data(), static_cast<int>(record.salt.size())) != 1) {
      *error = "passphrase provider: the random generator failed to make a salt";
      return KeyStatus::kCryptoError;
   }
   status = DeriveKek(passphrase, record.salt, record.argon2, &kek, error);
   if (status == KeyStatus::kOk) {
      status = KwpWrap(kek, key, &record.wrapped, error);
   }
   if (status == KeyStatus::kOk) {
      *out = std::move(record);
   }
   return status;
}

// The provider is left unnamed because cost and salt come from the record. Editing the cost in a
// URI therefore cannot change the KEK derived for an existing record.
KeyStatus
PassphraseUnwrap(const ProviderUri &, const WrappedKey &wrapped, const KeyOptions &options,
                 SecretBuffer *out, std::string *error)
{
   SecretBuffer passphrase;
   SecretBuffer kek;
   KeyStatus status = GetPassphrase(options, SecretKind::kPassphrase, &passphrase, error);
   if (status == KeyStatus::kOk) {
      status = DeriveKek(passphrase, wrapped.salt, wrapped.argon2, &kek, error);
   }
   // The key wrap's integrity check is the evidence here: a passphrase record carries no
   // fingerprint to compare first, as a file record does.
   if (status == KeyStatus::kOk && !KwpUnwrap(kek, wrapped.wrapped, out)) {
      *error = options.passphraseFile.empty()
                  ? "passphrase provider: wrong passphrase; type the passphrase the disk was "
                    "sealed with"
                  : "passphrase provider: wrong passphrase in " + options.passphraseFile +
                       "; give the file with the passphrase the disk was sealed with";
      status = KeyStatus::kWrongPassphrase;
   }
   return status;
}

}  // namespace internal

// Times one single-iteration derivation through DeriveKek and scales it to the target. The timing
// includes mapping, locking and wiping the working memory, as a real derivation does.
KeyStatus
CalibrateArgon2(double targetSeconds, uint32_t memoryKiB, uint32_t lanes, Argon2Params *out,
                std::string *error)
{
   // A throwaway passphrase: only the time matters.
   SecretBuffer passphrase;
   SecretBuffer kek;
   const std::vector<uint8_t> salt(kSaltSize, 0x5a);
   Argon2Params probe;
   // 11 is the length of the text without its terminating NUL.
   KeyStatus status = passphrase.Assign("calibration", 11, error);
   if (status != KeyStatus::kOk) {
      return status;
   }
   // Out-of-range input is raised rather than refused: memory to at least 64 MiB, and zero lanes
   // to one. The caller learns the values used from `out`.
   probe.memoryKiB = memoryKiB < kMinArgon2MemoryKiB ? kMinArgon2MemoryKiB : memoryKiB;
   probe.lanes = lanes == 0 ? 1 : lanes;
   probe.iterations = 1;
   // The steady clock cannot jump when the system time is set, which would distort the measured
   // duration.
   const auto start = std::chrono::steady_clock::now();
   status = DeriveKek(passphrase, salt, probe, &kek, error);
   const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
   if (status != KeyStatus::kOk) {
      return status;
   }
   // The lower bound keeps the division below from dividing by zero if the clock shows no
   // progress.
   const double perIteration = elapsed.count() > 1e-6 ? elapsed.count() : 1e-6;
   // Rounds to the nearest whole count: at 0.3 s per iteration and a 1 s target, 3.33 + 0.5 floors
   // to 3; at 0.15 s, 6.67 + 0.5 floors to 7.
   const double iterations = std::floor(targetSeconds / perIteration + 0.5);
   // Clamped to 1..1000 while still a double, since converting an out-of-range double to uint32_t
   // is undefined. At 2.5 s per iteration the count is 0 and becomes 1.
   probe.iterations = iterations < 1 ? 1 : iterations > 1000 ? 1000 : static_cast<uint32_t>(iterations);
   *out = probe;
   return KeyStatus::kOk;
}

KeyStatus
CreateKeyFile(const std::string &path, std::string *error)
{
   // "/etc/keys/disk.key" splits into "/etc/keys" and "disk.key", and "/disk.key" into "/" and
   // "disk.key". Without a slash the base stays empty, which the check below rejects, as it does a
   // trailing slash.
   const std::size_t slash = path.rfind('/');
   const std::string dirPath = slash == 0 ? "/" : path.substr(0, slash);
   const std::string base = slash == std::string::npos ? "" : path.substr(slash + 1);
   const uid_t self = geteuid();
   SecretBuffer kek;
   struct stat dirSt {};
   int dirFd = -1;
   int fd = -1;
   // Set once this call has made the file. It keeps the cleanup from deleting a key file that was
   // there before, which is just the case when openat fails with EEXIST.
   bool created = false;
   KeyStatus status = KeyStatus::kOk;

   if (path.empty() || path[0] != '/' || base.empty() || base == "." || base == "..") {
      *error = "file provider: a key file is named by its absolute path";
      return KeyStatus::kBadUri;
   }
   // The directory stays open to the end, so the owner and mode check, the creation, the sync and
   // any removal act on the same directory even if its path is renamed meanwhile.
   dirFd = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dirFd < 0 || fstat(dirFd, &dirSt) != 0) {
      *error = "file provider: the directory " + dirPath + " cannot be opened: " +
               std::strerror(errno);
      status = KeyStatus::kIoError;
      goto out;
   }
   // Mode 0755 passes, as 0755 & 022 is 0; 0775 leaves 020 and is refused. A sticky world-writable
   // directory such as one with mode 01777 is refused too.
   if ((dirSt.st_uid != 0 && dirSt.st_uid != self) || (dirSt.st_mode & 022) != 0) {
      *error = "file provider: the directory " + dirPath + " (mode " + ModeText(dirSt.st_mode) +
               ", uid " + std::to_string(dirSt.st_uid) + ") can be written by other users; "
               "keep key files in a directory only root can write";
      status = KeyStatus::kKeyFileUnsafe;
      goto out;
   }
   // Drawn before the file exists, so a failing generator leaves nothing behind on disk.
   status = RandomSecret(kKekSize, &kek, error);
   if (status != KeyStatus::kOk) {
      goto out;
   }
   // O_EXCL makes the existence test and the creation one step, and a symbolic link at the name
   // counts as existing. The umask can take bits away from 0600, so fchmod sets the exact mode
   // afterwards.
   fd = openat(dirFd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      *error = errno == EEXIST ? "file provider: " + path + " exists already; a key file is "
                                 "never overwritten (another disk may need it)"
                               : "file provider: the key file " + path + " cannot be created: " +
                                    std::strerror(errno);
      status = errno == EEXIST ? KeyStatus::kKeyFileExists : KeyStatus::kIoError;
      goto out;
   }
   created = true;
   // The key, then its name: the file must be whole on disk before anything relies on it.
   if (fchmod(fd, 0600) != 0 || write(fd, kek.Data(), kek.Size()) != static_cast<ssize_t>(kKekSize) ||
       fsync(fd) != 0 || fsync(dirFd) != 0) {
      *error = "file provider: the key file " + path + " cannot be written: " +
               std::strerror(errno);
      status = KeyStatus::kIoError;
      goto out;
   }
out:
   if (fd >= 0) {
      close(fd);
   }
   // Removes a file that is incomplete or not known to be synced, so a later attempt does not meet
   // EEXIST. It must run before `dirFd` is closed, because the name is relative to it.
   if (status != KeyStatus::kOk && created) {
      unlinkat(dirFd, base.c_str(), 0);
   }
   if (dirFd >= 0) {
      close(dirFd);
   }
   return status;
}

KeyStatus
WrapKey(const ProviderUri &provider, const SecretBuffer &sealingKey, const KeyOptions &options,
        WrappedKey *out, std::string *error)
{
   // The per-kind halves here do not repeat this check, so calls should come through WrapKey. The
   // bounds also keep the size well within the int that OpenSSL takes.
   if (sealingKey.Size() == 0 || sealingKey.Size() > kMaxSealingKey) {
      *error = "key provider: a sealing key holds 1 to 512 bytes";
      return KeyStatus::kCryptoError;
   }
   switch (provider.kind) {
   case ProviderKind::kFile: return FileWrap(provider, sealingKey, out, error);
   case ProviderKind::kPassphrase: return PassphraseWrap(provider, sealingKey, options, out, error);
   case ProviderKind::kPkcs11: return Pkcs11Wrap(provider, sealingKey, options, out, error);
   }
   *error = "key provider: unknown provider kind";
   // Reached only when `kind` holds a value outside the enumeration. With no default case in the
   // switch, compilers can warn when a new kind is not handled.
   return KeyStatus::kBadUri;
}

KeyStatus
UnwrapKey(const ProviderUri &provider, const WrappedKey &wrapped, const KeyOptions &options,
          SecretBuffer *out, std::string *error)
{
   // Tested first, because the meaning of the other fields depends on the version.
   if (wrapped.version != WrappedKey::kVersion) {
      *error = "key provider: the wrapped sealing key has version " +
               std::to_string(wrapped.version) + ", which this build does not know";
      return KeyStatus::kBadRecord;
   }
   // Each half reads the fields of its own kind and trusts that they were filled. A file record
   // given to the passphrase provider, for instance, would bring no salt or cost to derive with.
   if (provider.kind != wrapped.kind) {
      *error = std::string("key provider: the sealing key was wrapped by the ") +
               ProviderKindName(wrapped.kind) + " provider (" + wrapped.providerUri +
               "), not by a " + ProviderKindName(provider.kind) + " one; unwrap it with that "
               "provider";
      return KeyStatus::kProviderMismatch;
   }
   switch (provider.kind) {
   case ProviderKind::kFile: return FileUnwrap(provider, wrapped, out, error);
   case ProviderKind::kPassphrase: return PassphraseUnwrap(provider, wrapped, options, out, error);
   case ProviderKind::kPkcs11: return Pkcs11Unwrap(provider, wrapped, options, out, error);
   }
   *error = "key provider: unknown provider kind";
   return KeyStatus::kBadUri;
}

}  // namespace tarvo::keys
