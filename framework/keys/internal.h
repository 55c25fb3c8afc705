// What the providers share inside framework/keys: hex text, checked opens of files that hold or
// guard keys, and the one place that decides whether a file or its directory can be trusted.
#pragma once

#include "framework/keys/keys.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::keys::internal {

std::string Hex(const uint8_t *bytes, std::size_t size);
inline std::string
Hex(const std::vector<uint8_t> &bytes)
{
   return Hex(bytes.data(), bytes.size());
}
// Lower- or upper-case hex of even length; false on anything else.
bool FromHex(std::string_view text, std::vector<uint8_t> *out);

// What makes a file unfit to hold or guard a key, found by OpenCheckedFile.
enum class FileProblem {
   kNone,
   kMissing,       // nothing at the path (or a directory of it)
   kNotRegular,    // a directory, device, socket, fifo ...
   kOwner,         // owned by someone other than root or the caller
   kMode,          // group or others have access (or write access, for a module)
   kDirOwner,      // its directory is owned by someone other than root or the caller
   kDirWritable,   // group or others can write its directory
   kOpenFailed,    // any other failure; see `err`
};

// How strict OpenCheckedFile is.
struct FilePolicy {
   bool ownerRootOrCaller = false;  // the file's owner is root or the effective user
   mode_t forbiddenMode = 0;        // permission bits that must be clear (077 or 022)
   bool safeDirectory = false;      // its directory is owned by root or the caller, not g/o-writable
};

struct CheckedFile {
   int fd = -1;             // open O_RDONLY, owned by the caller when problem is kNone
   std::string realPath;    // the path with every link resolved
   struct stat st {};       // of the opened file
   struct stat dirSt {};    // of its directory (when safeDirectory was asked)
   int err = 0;             // errno of the failure, for kOpenFailed and kMissing
};

// Resolves `path`, opens its directory, then the file within that directory with O_NOFOLLOW and
// O_NONBLOCK (a fifo must not hang us), and checks what was opened. On kNone `out->fd` is open
// and the caller closes it; otherwise nothing is left open.
FileProblem OpenCheckedFile(const std::string &path, const FilePolicy &policy, CheckedFile *out);
// "0644"-style octal of the permission bits.
std::string ModeText(mode_t mode);
// Reads at most `limit` bytes from `fd` into `out` (allocated with limit + 1 bytes, so that a
// longer file shows as Size() > limit). False with errno set on a read error.
bool ReadBounded(int fd, std::size_t limit, SecretBuffer *out);

// mlock / munlock through the system call itself: sanitizer runtimes replace the library
// functions by ones that do nothing, and a key must be locked in every build that holds one.
int LockPages(void *address, std::size_t length);
int UnlockPages(void *address, std::size_t length);

// A trimmed copy of a fixed-width, space-padded token field.
std::string Trimmed(const unsigned char *field, std::size_t width);

// AES-256 key wrap with padding (RFC 5649) under a 32-byte KEK.
KeyStatus KwpWrap(const SecretBuffer &kek, const SecretBuffer &key, std::vector<uint8_t> *out,
                  std::string *error);
// false when the KEK does not open `wrapped` (the integrity check failed); `out` then empty.
bool KwpUnwrap(const SecretBuffer &kek, const std::vector<uint8_t> &wrapped, SecretBuffer *out);

// The per-kind halves of WrapKey / UnwrapKey (provider and record kinds already checked).
KeyStatus FileWrap(const ProviderUri &provider, const SecretBuffer &key, WrappedKey *out,
                   std::string *error);
KeyStatus FileUnwrap(const ProviderUri &provider, const WrappedKey &wrapped, SecretBuffer *out,
                     std::string *error);
KeyStatus PassphraseWrap(const ProviderUri &provider, const SecretBuffer &key,
                         const KeyOptions &options, WrappedKey *out, std::string *error);
KeyStatus PassphraseUnwrap(const ProviderUri &provider, const WrappedKey &wrapped,
                           const KeyOptions &options, SecretBuffer *out, std::string *error);
KeyStatus Pkcs11Wrap(const ProviderUri &provider, const SecretBuffer &key,
                     const KeyOptions &options, WrappedKey *out, std::string *error);
KeyStatus Pkcs11Unwrap(const ProviderUri &provider, const WrappedKey &wrapped,
                       const KeyOptions &options, SecretBuffer *out, std::string *error);

// Obtains the secret for `request`: from options.ask when set, else from the terminal.
KeyStatus AskSecret(const KeyOptions &options, const SecretRequest &request, SecretBuffer *out,
                    std::string *error);

}  // namespace tarvo::keys::internal
