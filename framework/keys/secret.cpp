// Secret memory, secret input (PIN and passphrase files, the terminal) and the checked opens of
// files that hold or guard keys.
//
// A SecretBuffer maps pages of its own so that mlock and MADV_DONTDUMP cover it and nothing else,
// and wipes them with OPENSSL_cleanse before munmap. Input is read straight into such a buffer:
// no std::string, stdio buffer or stack array ever holds a secret byte.
#include "framework/keys/internal.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace tarvo::keys {

using namespace internal;

namespace {

constexpr std::size_t kMaxSecretInput = 1024;

// Rounds up to whole pages, since locking and the dump setting work on pages: with 4096-byte
// pages, 5000 gives (5000 + 4095) / 4096 = 2 pages, or 8192 bytes. A size of 0 still gets one
// page, because mmap refuses a length of 0.
std::size_t
PageRounded(std::size_t size)
{
   const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
   return size == 0 ? page : (size + page - 1) / page * page;
}

}  // namespace

const char *
KeyStatusName(KeyStatus status)
{
   switch (status) {
   case KeyStatus::kOk: return "Ok";
   case KeyStatus::kBadUri: return "BadUri";
   case KeyStatus::kBadRecord: return "BadRecord";
   case KeyStatus::kProviderMismatch: return "ProviderMismatch";
   case KeyStatus::kNoMemory: return "NoMemory";
   case KeyStatus::kModuleMissing: return "ModuleMissing";
   case KeyStatus::kModuleUnsafe: return "ModuleUnsafe";
   case KeyStatus::kModuleFailed: return "ModuleFailed";
   case KeyStatus::kTokenAbsent: return "TokenAbsent";
   case KeyStatus::kTokenAmbiguous: return "TokenAmbiguous";
   case KeyStatus::kWrongPin: return "WrongPin";
   case KeyStatus::kPinLocked: return "PinLocked";
   case KeyStatus::kKekMissing: return "KekMissing";
   case KeyStatus::kKekAmbiguous: return "KekAmbiguous";
   case KeyStatus::kKekExists: return "KekExists";
   case KeyStatus::kKekUnsafe: return "KekUnsafe";
   case KeyStatus::kWrongKek: return "WrongKek";
   case KeyStatus::kKeyFileMissing: return "KeyFileMissing";
   case KeyStatus::kKeyFileUnsafe: return "KeyFileUnsafe";
   case KeyStatus::kKeyFileInvalid: return "KeyFileInvalid";
   case KeyStatus::kKeyFileExists: return "KeyFileExists";
   case KeyStatus::kWrongPassphrase: return "WrongPassphrase";
   case KeyStatus::kSecretUnavailable: return "SecretUnavailable";
   case KeyStatus::kTokenError: return "TokenError";
   case KeyStatus::kCryptoError: return "CryptoError";
   case KeyStatus::kIoError: return "IoError";
   }
   return "Unknown";
}

// SerializeWrappedKey writes these names into records and ParseWrappedKey compares the field with
// the same literals, so a changed name would make existing records unreadable.
const char *
ProviderKindName(ProviderKind kind)
{
   switch (kind) {
   case ProviderKind::kPkcs11: return "pkcs11";
   case ProviderKind::kFile: return "file";
   case ProviderKind::kPassphrase: return "passphrase";
   }
   return "unknown";
}

// Takes over the pages and leaves the other buffer empty, so that one object owns the mapping and
// a Reset of the other does nothing.
SecretBuffer::SecretBuffer(SecretBuffer &&other) noexcept
   : data_(other.data_), mapped_(other.mapped_), size_(other.size_)
{
   other.data_ = nullptr;
   other.mapped_ = 0;
   other.size_ = 0;
}

SecretBuffer &
SecretBuffer::operator=(SecretBuffer &&other) noexcept
{
   // Moving a buffer onto itself would otherwise run Reset and destroy the secret it holds.
   if (this != &other) {
      Reset();
      data_ = other.data_;
      mapped_ = other.mapped_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.mapped_ = 0;
      other.size_ = 0;
   }
   return *this;
}

// Replaces whatever the buffer held: the old pages are wiped first, so after a failure the buffer
// is empty. New pages arrive zeroed from mmap. size_ keeps the size asked for and mapped_ the
// rounded length, for example 32 and 4096.
KeyStatus
SecretBuffer::Allocate(std::size_t size, std::string *error)
{
   const std::size_t length = PageRounded(size);
   void *pages = MAP_FAILED;

   Reset();
   pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   if (pages == MAP_FAILED) {
      *error = "could not map " + std::to_string(length) + " bytes for a secret: " +
               std::strerror(errno);
      return KeyStatus::kNoMemory;
   }
   // Both before the first secret byte is written: a page never swapped out or dumped.
   if (madvise(pages, length, MADV_DONTDUMP) != 0 || LockPages(pages, length) != 0) {
      // munmap may change errno, so the cause is saved for the message first. The pages are given
      // up if either call failed, so a buffer is handed out only when both worked.
      const int err = errno;
      munmap(pages, length);
      *error = "could not lock memory for a secret (" + std::string(std::strerror(err)) +
               "); raise the locked-memory limit (ulimit -l) or run as root";
      return KeyStatus::kNoMemory;
   }
   data_ = static_cast<uint8_t *>(pages);
   mapped_ = length;
   size_ = size;
   return KeyStatus::kOk;
}

// The bytes must not lie in this same buffer, because Allocate unmaps the old pages before the
// copy.
KeyStatus
SecretBuffer::Assign(const void *bytes, std::size_t size, std::string *error)
{
   const KeyStatus status = Allocate(size, error);
   if (status == KeyStatus::kOk && size > 0) {
      std::memcpy(data_, bytes, size);
   }
   return status;
}

// Changes the size within the existing mapping and never allocates; a size beyond mapped_ is cut
// down to it. Shrinking wipes the bytes cut off, so KeepFirstLine leaves nothing of the later
// lines behind the new end.
void
SecretBuffer::Resize(std::size_t size)
{
   if (size > mapped_) {
      size = mapped_;
   }
   if (size < size_) {
      OPENSSL_cleanse(data_ + size, size_ - size);
   }
   size_ = size;
}

void
SecretBuffer::Reset()
{
   if (data_ == nullptr) {
      return;
   }
   // Wipes the whole mapping, not just size_ bytes, and does so while it is still locked; after
   // UnlockPages the kernel could swap the pages out. Clearing the pointer makes a second Reset do
   // nothing.
   OPENSSL_cleanse(data_, mapped_);
   UnlockPages(data_, mapped_);
   munmap(data_, mapped_);
   data_ = nullptr;
   mapped_ = 0;
   size_ = 0;
}

// CRYPTO_memcmp takes a time that does not depend on where the bytes differ; a difference in
// length ends the comparison early. Two empty buffers are equal without a call.
bool
SecretsEqual(const SecretBuffer &a, const SecretBuffer &b)
{
   return a.Size() == b.Size() &&
          (a.Size() == 0 || CRYPTO_memcmp(a.Data(), b.Data(), a.Size()) == 0);
}

KeyStatus
RandomSecret(std::size_t size, SecretBuffer *out, std::string *error)
{
   SecretBuffer fresh;
   KeyStatus status = fresh.Allocate(size, error);
   if (status != KeyStatus::kOk) {
      return status;
   }
   // RAND_priv_bytes takes its count as an int, hence the check before the cast. The bytes go into
   // a local buffer, so *out keeps its old content on failure.
   if (size > INT_MAX || RAND_priv_bytes(fresh.Data(), static_cast<int>(size)) != 1) {
      *error = "the random generator failed to make a key";
      return KeyStatus::kCryptoError;
   }
   *out = std::move(fresh);
   return KeyStatus::kOk;
}

namespace internal {

// Asks the kernel directly. On failure syscall returns -1 and sets errno, which Allocate puts into
// its message.
int
LockPages(void *address, std::size_t length)
{
   return static_cast<int>(syscall(SYS_mlock, address, length));
}

int
UnlockPages(void *address, std::size_t length)
{
   return static_cast<int>(syscall(SYS_munlock, address, length));
}

std::string
Hex(const uint8_t *bytes, std::size_t size)
{
   static const char digits[] = "0123456789abcdef";
   std::string text;
   text.reserve(size * 2);
   for (std::size_t i = 0; i < size; ++i) {
      text.push_back(digits[bytes[i] >> 4]);
      text.push_back(digits[bytes[i] & 15]);
   }
   return text;
}

// Accepts both letter cases, so '3A' gives 3 << 4 | 10 = 58. Empty text succeeds with no bytes, so
// a caller that needs some must check, as ParseWrappedKey does for the wrapped key. *out is
// untouched on failure.
bool
FromHex(std::string_view text, std::vector<uint8_t> *out)
{
   auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
   };
   std::vector<uint8_t> bytes;
   if (text.size() % 2 != 0) {
      return false;
   }
   bytes.reserve(text.size() / 2);
   for (std::size_t i = 0; i < text.size(); i += 2) {
      const int hi = nibble(text[i]);
      const int lo = nibble(text[i + 1]);
      if (hi < 0 || lo < 0) {
         return false;
      }
      bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
   }
   *out = std::move(bytes);
   return true;
}

std::string
ModeText(mode_t mode)
{
   char text[8];
   std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
   return text;
}

// Turns a fixed-width, unterminated field into a string by dropping blanks and NULs from the end
// only. A field of nothing but padding gives an empty string.
std::string
Trimmed(const unsigned char *field, std::size_t width)
{
   std::size_t end = width;
   while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == '\0')) {
      --end;
   }
   return std::string(reinterpret_cast<const char *>(field), end);
}

// Opens the file first and judges it by fstat on the descriptor, so the checks apply to the very
// file that is read. On kNone the caller owns out->fd and must close it; on a problem fd is -1,
// while realPath, err and the stat data gathered so far serve the message.
FileProblem
OpenCheckedFile(const std::string &path, const FilePolicy &policy, CheckedFile *out)
{
   const uid_t self = geteuid();
   char *resolved = nullptr;
   std::string real;
   std::string dir;
   std::string base;
   int dirFd = -1;
   int fd = -1;
   FileProblem problem = FileProblem::kNone;
   CheckedFile result;

   // Symbolic links are resolved first, so the directory examined is the one that really holds the
   // file, not the one holding a link to it.
   resolved = realpath(path.c_str(), nullptr);
   if (resolved == nullptr) {
      result.err = errno;
      problem = result.err == ENOENT || result.err == ENOTDIR ? FileProblem::kMissing
                                                               : FileProblem::kOpenFailed;
      result.realPath = path;
      goto out;
   }
   real = resolved;
   std::free(resolved);
   result.realPath = real;
   {
      const std::size_t slash = real.rfind('/');
      dir = slash == 0 ? "/" : real.substr(0, slash);
      base = real.substr(slash + 1);
   }
   // The file is opened inside the directory that was checked, so a rename of a parent between
   // the check and the open cannot hand us another file.
   dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dirFd < 0 || fstat(dirFd, &result.dirSt) != 0) {
      result.err = errno;
      problem = FileProblem::kOpenFailed;
      goto out;
   }
   if (policy.safeDirectory) {
      if (result.dirSt.st_uid != 0 && result.dirSt.st_uid != self) {
         problem = FileProblem::kDirOwner;
         goto out;
      }
      // Whoever can write to the directory can replace the file in it, so write permission for
      // group or others is refused whatever the file's own mode.
      if ((result.dirSt.st_mode & 022) != 0) {
         problem = FileProblem::kDirWritable;
         goto out;
      }
   }
   // The name was already resolved, so a link found here has appeared since, and O_NOFOLLOW makes
   // the open fail. O_NONBLOCK keeps a FIFO without a writer from blocking the open; the
   // regular-file test then refuses it.
   fd = openat(dirFd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
   if (fd < 0) {
      result.err = errno;
      problem = result.err == ENOENT ? FileProblem::kMissing : FileProblem::kOpenFailed;
      goto out;
   }
   if (fstat(fd, &result.st) != 0) {
      result.err = errno;
      problem = FileProblem::kOpenFailed;
      goto out;
   }
   if (!S_ISREG(result.st.st_mode)) {
      problem = FileProblem::kNotRegular;
      goto out;
   }
   if (policy.ownerRootOrCaller && result.st.st_uid != 0 && result.st.st_uid != self) {
      problem = FileProblem::kOwner;
      goto out;
   }
   if ((result.st.st_mode & policy.forbiddenMode) != 0) {
      problem = FileProblem::kMode;
      goto out;
   }
out:
   if (dirFd >= 0) {
      close(dirFd);
   }
   if (problem != FileProblem::kNone && fd >= 0) {
      close(fd);
      fd = -1;
   }
   result.fd = fd;
   *out = result;
   return problem;
}

// Reads up to one byte more than the limit and still returns true, so the caller must compare the
// size: with a limit of 1024, a 3000-byte file gives a buffer of 1025.
bool
ReadBounded(int fd, std::size_t limit, SecretBuffer *out)
{
   std::string ignored;
   std::size_t got = 0;
   if (out->Allocate(limit + 1, &ignored) != KeyStatus::kOk) {
      errno = ENOMEM;
      return false;
   }
   while (got < limit + 1) {
      const ssize_t n = read(fd, out->Data() + got, limit + 1 - got);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         out->Reset();
         return false;
      }
      if (n == 0) {
         break;
      }
      got += static_cast<std::size_t>(n);
   }
   out->Resize(got);
   return true;
}

KeyStatus
AskSecret(const KeyOptions &options, const SecretRequest &request, SecretBuffer *out,
          std::string *error)
{
   return options.ask ? options.ask(request, out, error) : AskOnTerminal(request, out, error);
}

}  // namespace internal

namespace {

// Keeps the first line of `buffer` (without "\n" or "\r\n").
void
KeepFirstLine(SecretBuffer *buffer)
{
   // In '1234' followed by CR and LF, end stops at 5 on the LF, and the CR before it brings it
   // back to 4. Text without a newline is kept whole, apart from a CR at its end, and a leading
   // newline leaves an empty buffer.
   const uint8_t *data = buffer->Data();
   std::size_t end = 0;
   while (end < buffer->Size() && data[end] != '\n') {
      ++end;
   }
   if (end > 0 && data[end - 1] == '\r') {
      --end;
   }
   buffer->Resize(end);
}

const char *
SecretName(SecretKind kind)
{
   return kind == SecretKind::kPin ? "PIN" : "passphrase";
}

// One line from the terminal with echo off, into a fresh buffer. The terminal's settings are put
// back before returning, whatever happened.
KeyStatus
ReadTerminalLine(int tty, const std::string &prompt, SecretBuffer *out, std::string *error)
{
   struct termios saved {};
   struct termios quiet {};
   SecretBuffer line;
   std::size_t got = 0;
   bool ended = false;
   KeyStatus status = line.Allocate(kMaxSecretInput + 1, error);

   if (status != KeyStatus::kOk) {
      return status;
   }
   if (tcgetattr(tty, &saved) != 0) {
      *error = "the terminal's settings could not be read: " + std::string(std::strerror(errno));
      return KeyStatus::kSecretUnavailable;
   }
   quiet = saved;
   // In the terminal's line mode ECHONL still shows the newline of the Enter key, so the next
   // output starts on its own line.
   quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
   quiet.c_lflag |= ECHONL;
   // TCSAFLUSH also throws away input typed before echo was off.
   if (tcsetattr(tty, TCSAFLUSH, &quiet) != 0) {
      *error = "echo could not be turned off on the terminal: " +
               std::string(std::strerror(errno));
      return KeyStatus::kSecretUnavailable;
   }
   if (write(tty, prompt.data(), prompt.size()) < 0) {
      // The prompt is a courtesy; reading still works.
   }
   // One byte past the limit tells a line that is too long; the rest of it is flushed below.
   while (got <= kMaxSecretInput) {
      const ssize_t n = read(tty, line.Data() + got, 1);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      if (line.Data()[got] == '\n') {
         ended = true;
         break;
      }
      ++got;
   }
   tcsetattr(tty, TCSAFLUSH, &saved);
   if (!ended && got > kMaxSecretInput) {
      *error = "the input is longer than " + std::to_string(kMaxSecretInput) + " bytes";
      return KeyStatus::kSecretUnavailable;
   }
   // Drops the same trailing CR as KeepFirstLine, so that a secret typed here matches one read
   // from a file.
   if (got > 0 && line.Data()[got - 1] == '\r') {
      --got;
   }
   line.Resize(got);
   *out = std::move(line);
   return KeyStatus::kOk;
}

}  // namespace

KeyStatus
AskOnTerminal(const SecretRequest &request, SecretBuffer *out, std::string *error)
{
   const char *what = SecretName(request.kind);
   // Opening /dev/tty reaches the controlling terminal even when standard input or output is
   // redirected.
   const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
   SecretBuffer first;
   SecretBuffer second;
   KeyStatus status = KeyStatus::kOk;

   if (tty < 0) {
      *error = std::string("there is no terminal to ask the ") + what + " on; give it in a file";
      return KeyStatus::kSecretUnavailable;
   }
   status = ReadTerminalLine(tty, request.prompt + ": ", &first, error);
   // A new passphrase is typed twice, since a slip made without echo would otherwise go unnoticed
   // and become the passphrase.
   if (status == KeyStatus::kOk && request.kind == SecretKind::kNewPassphrase) {
      status = ReadTerminalLine(tty, request.prompt + " (again): ", &second, error);
      if (status == KeyStatus::kOk && !SecretsEqual(first, second)) {
         *error = "the two passphrases typed differ";
         status = KeyStatus::kSecretUnavailable;
      }
   }
   close(tty);
   if (status == KeyStatus::kOk && first.Empty()) {
      *error = std::string("an empty ") + what + " was typed";
      status = KeyStatus::kSecretUnavailable;
   }
   if (status == KeyStatus::kOk) {
      *out = std::move(first);
   }
   return status;
}

// Tells whether no file supplies the secret: a PIN when the URI has no pin-source, a passphrase
// when the options name no file. The file provider needs neither, so its answer is false.
bool
SecretIsAsked(const ProviderUri &provider, const KeyOptions &options)
{
   switch (provider.kind) {
   case ProviderKind::kPkcs11: return provider.pinSource.empty();
   case ProviderKind::kPassphrase: return options.passphraseFile.empty();
   case ProviderKind::kFile: return false;
   }
   return false;
}

KeyStatus
ReadSecretFile(const std::string &path, SecretKind kind, SecretBuffer *out, std::string *error)
{
   const char *what = SecretName(kind);
   FilePolicy policy;
   CheckedFile file;
   SecretBuffer content;
   FileProblem problem = FileProblem::kNone;
   KeyStatus status = KeyStatus::kSecretUnavailable;

   // A PIN file must belong to root or the caller and give no permission to group or others.
   // Passphrase files get the defaults of FilePolicy.
   if (kind == SecretKind::kPin) {
      policy.ownerRootOrCaller = true;
      policy.forbiddenMode = 077;
   }
   problem = OpenCheckedFile(path, policy, &file);
   switch (problem) {
   case FileProblem::kNone: break;
   case FileProblem::kMissing:
      *error = std::string("the ") + what + " file " + path + " does not exist";
      goto out;
   case FileProblem::kNotRegular:
      *error = std::string("the ") + what + " file " + file.realPath + " is not a regular file";
      goto out;
   case FileProblem::kOwner:
      *error = std::string("the ") + what + " file " + file.realPath + " is owned by uid " +
               std::to_string(file.st.st_uid) + ", not by root or the caller; chown it";
      goto out;
   case FileProblem::kMode:
      *error = std::string("the ") + what + " file " + file.realPath + " has mode " +
               ModeText(file.st.st_mode) + "; others must not read it (chmod 600)";
      goto out;
   case FileProblem::kDirOwner:
   case FileProblem::kDirWritable:
   case FileProblem::kOpenFailed:
      *error = std::string("the ") + what + " file " + file.realPath + " cannot be opened: " +
               std::strerror(file.err);
      goto out;
   }
   if (!ReadBounded(file.fd, kMaxSecretInput, &content)) {
      *error = std::string("the ") + what + " file " + file.realPath + " cannot be read: " +
               std::strerror(errno);
      status = errno == ENOMEM ? KeyStatus::kNoMemory : KeyStatus::kIoError;
      goto out;
   }
   // The limit is on the whole file, line ending and later lines included, and is tested before
   // KeepFirstLine shortens the buffer.
   if (content.Size() > kMaxSecretInput) {
      *error = std::string("the ") + what + " file " + file.realPath + " is longer than " +
               std::to_string(kMaxSecretInput) + " bytes";
      goto out;
   }
   KeepFirstLine(&content);
   if (content.Empty()) {
      *error = std::string("the ") + what + " file " + file.realPath + " is empty";
      goto out;
   }
   *out = std::move(content);
   status = KeyStatus::kOk;
out:
   if (file.fd >= 0) {
      close(file.fd);
   }
   return status;
}

}  // namespace tarvo::keys
