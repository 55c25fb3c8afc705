// Key providers of sealed sidecars: where the key-encryption key (KEK) that wraps a disk's sealing
// key lives, and the memory every unwrapped key and typed secret lives in.
//
// Three providers, each named by a URI that the disk's records keep:
//   pkcs11:...        (RFC 7512) a non-extractable AES-256 key on a token; the sealing key is
//                     encrypted on the token (AES-256-GCM through C_Encrypt / C_Decrypt), so the
//                     KEK never leaves it. The PIN comes from the URI's pin-source file or is asked.
//   file:PATH         32 random bytes in a file only its owner (root or the caller) can read and
//                     write, in a directory no other user can write.
//   passphrase[:...]  a KEK derived by Argon2id from a passphrase that is asked on the terminal or
//                     read from a passphrase file; the parameters are kept beside the wrapped key.
// File and passphrase wrap with AES-256 key wrap with padding (RFC 5649), which detects a wrong
// KEK; GCM's tag does the same on a token.
//
// What must hold:
//   - Every key and secret in clear (sealing key, derived KEK, key-file bytes, PIN, passphrase)
//     lives only in a SecretBuffer: pages of its own, locked in memory, left out of core dumps and
//     wiped before they are returned. Nothing here logs; error texts never hold a secret.
//   - A WrappedKey holds the provider's URI and the KEK's identity, never a PIN, a passphrase or
//     any byte of a key in clear. A URI with a pin-value is refused for that reason.
//   - Secrets never come from an argument vector or the environment: from a file (regular,
//     bounded read) or from the terminal without echo, or from the caller's own asker.
//   - No function retries by itself. A wrong PIN or passphrase is reported as kWrongPin /
//     kWrongPassphrase; a caller whose secret is typed (SecretIsAsked) may call again a bounded
//     number of times, the asker being asked afresh each time.
//   - Paths are treated as hostile: real paths, O_NOFOLLOW opens, fstat of what was opened, and
//     owner and mode checks of the file and its directory before a key file or module is trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::keys {

// Why an operation failed. Every failure also carries a message in words that names the provider
// and says what to do; the status is for code that decides (retry, exit code), the text for people.
enum class KeyStatus {
   kOk,
   kBadUri,             // the URI is malformed or asks for something unsupported
   kBadRecord,          // a wrapped-key record is malformed, of an unknown version or kind
   kProviderMismatch,   // the record was wrapped by another kind of provider
   kNoMemory,           // memory for a secret could not be had or locked
   kModuleMissing,      // the PKCS#11 module named by module-path does not exist
   kModuleUnsafe,       // the module file or its directory can be changed by other users
   kModuleFailed,       // the module would not load or initialise
   kTokenAbsent,        // no token matching the URI is present
   kTokenAmbiguous,     // several tokens match the URI
   kWrongPin,           // the token refused the PIN
   kPinLocked,          // the token's user PIN is locked
   kKekMissing,         // no AES key matching the URI (or the record) is on the token
   kKekAmbiguous,       // several keys match
   kKekExists,          // creating a KEK: one with that label or id is already there
   kKekUnsafe,          // the key found is not a non-extractable, sensitive AES-256 key
   kWrongKek,           // a KEK was found but it does not open the record
   kKeyFileMissing,     // file:PATH does not exist
   kKeyFileUnsafe,      // not a regular file, wrong owner or mode, or a directory others can write
   kKeyFileInvalid,     // not exactly 32 bytes
   kKeyFileExists,      // creating a key file: something is at the path
   kWrongPassphrase,    // the derived KEK does not open the record
   kSecretUnavailable,  // no PIN or passphrase could be had (no file, no terminal, unsafe file,
                        // empty, too long, or the confirmation differed)
   kTokenError,         // any other failure the token reported
   kCryptoError,        // OpenSSL or Argon2 failed
   kIoError,            // a read or write failed
};

// The enumerator's name without the k ("WrongPin"), for tests and diagnostics.
const char *KeyStatusName(KeyStatus status);

// Bytes that hold a secret. They live in anonymous pages of their own (so locking and excluding
// them from cores touches nothing else), locked with mlock and marked MADV_DONTDUMP, and are wiped
// before the pages are returned. Move-only; moving hands over the pages.
class SecretBuffer {
 public:
   SecretBuffer() = default;
   ~SecretBuffer() { Reset(); }
   SecretBuffer(const SecretBuffer &) = delete;
   SecretBuffer &operator=(const SecretBuffer &) = delete;
   SecretBuffer(SecretBuffer &&other) noexcept;
   SecretBuffer &operator=(SecretBuffer &&other) noexcept;

   // Replaces the contents by `size` zero bytes in fresh pages (size 0 still maps a page, so a
   // reader may Resize within Capacity()). Fails (kNoMemory) when the pages cannot be mapped or
   // locked; the buffer is then empty.
   KeyStatus Allocate(std::size_t size, std::string *error);
   // Allocate(size) and copy `bytes` in.
   KeyStatus Assign(const void *bytes, std::size_t size, std::string *error);
   // Sets the size within Capacity(); bytes past the new size are wiped.
   void Resize(std::size_t size);
   // Wipes the bytes, unlocks and unmaps the pages; the buffer is then empty.
   void Reset();

   uint8_t *Data() { return data_; }
   const uint8_t *Data() const { return data_; }
   std::size_t Size() const { return size_; }
   std::size_t Capacity() const { return mapped_; }
   bool Empty() const { return size_ == 0; }

 private:
   uint8_t *data_ = nullptr;  // start of the mapping, owned; nullptr when nothing is mapped
   std::size_t mapped_ = 0;   // bytes mapped (whole pages)
   std::size_t size_ = 0;     // bytes in use, <= mapped_
};

// Constant-time comparison of two buffers' contents (sizes compared first).
bool SecretsEqual(const SecretBuffer &a, const SecretBuffer &b);
// `size` bytes from OpenSSL's private random generator into `out` (a new sealing key).
KeyStatus RandomSecret(std::size_t size, SecretBuffer *out, std::string *error);

enum class ProviderKind { kPkcs11, kFile, kPassphrase };
// "pkcs11", "file", "passphrase".
const char *ProviderKindName(ProviderKind kind);

// Argon2id cost. Zero fields (in a URI) mean "calibrate on this machine when wrapping".
struct Argon2Params {
   uint32_t memoryKiB = 0;   // at least kMinArgon2MemoryKiB
   uint32_t iterations = 0;  // time cost, at least 1
   uint32_t lanes = 0;       // parallelism (and threads), 1..16
};
constexpr uint32_t kMinArgon2MemoryKiB = 64 * 1024;
// Chosen on a wrap without parameters: 256 MiB over 4 lanes, iterations for about a second.
constexpr uint32_t kDefaultArgon2MemoryKiB = 256 * 1024;
constexpr uint32_t kDefaultArgon2Lanes = 4;
constexpr double kArgon2TargetSeconds = 1.0;

// A parsed provider URI. Only the fields of its kind are set.
struct ProviderUri {
   ProviderKind kind = ProviderKind::kFile;
   std::string text;  // the URI as given; what the records keep

   // pkcs11: the RFC 7512 attributes used here (empty when not given).
   std::string tokenLabel;         // token=
   std::string tokenSerial;        // serial=
   std::string tokenManufacturer;  // manufacturer=
   std::string tokenModel;         // model=
   std::string objectLabel;        // object=
   std::vector<uint8_t> objectId;  // id= (percent-decoded bytes)
   std::string modulePath;         // module-path= (absolute)
   std::string pinSource;          // pin-source= as a file path ("file:" prefix removed)

   // file: the absolute path as given (resolved again on every use).
   std::string path;

   // passphrase: optional cost, "passphrase:memory-kib=N;iterations=T;lanes=P".
   Argon2Params argon2;
};

// Parses `uri` into `out` (written only on success). Accepted:
//   pkcs11:token=...;object=...;id=...?module-path=/abs/lib.so&pin-source=file:/abs/pin
//     (module-path is required; pin-value is refused: PINs are never kept in a URI)
//   file:/abs/path, file:///abs/path (percent-decoded)
//   passphrase, passphrase:memory-kib=N;iterations=T;lanes=P (each optional)
KeyStatus ParseProviderUri(std::string_view uri, ProviderUri *out, std::string *error);

// A sealing key in its wrapped form and everything needed to unwrap it again, on this host or
// another: serialisable, versioned, free of secrets.
struct WrappedKey {
   static constexpr uint32_t kVersion = 1;

   uint32_t version = kVersion;
   ProviderKind kind = ProviderKind::kFile;
   std::string providerUri;  // ProviderUri::text of the provider that wrapped it

   // pkcs11: the token and the key the record was wrapped with.
   std::string tokenLabel;
   std::string tokenSerial;
   std::string objectLabel;
   std::vector<uint8_t> objectId;

   // file: the key file's real path when wrapped and a fingerprint of the KEK: the first 16 bytes
   // of HMAC-SHA256 under the KEK of a fixed text; it tells "another key" from "damaged record"
   // and reveals nothing of the key.
   std::string kekPath;
   std::vector<uint8_t> kekFingerprint;

   // passphrase: the Argon2id cost and salt the KEK was derived with.
   Argon2Params argon2;
   std::vector<uint8_t> salt;

   // How `wrapped` was made: "aes-256-kwp" (RFC 5649, file and passphrase) or "aes-256-gcm"
   // (pkcs11: 12-byte `iv`, 16-byte tag at the end of `wrapped`).
   std::string mechanism;
   std::vector<uint8_t> iv;
   std::vector<uint8_t> wrapped;
};

// A text record of "name=value" lines after a "tarvo-wrapped-key 1" line; bytes in hex.
std::string SerializeWrappedKey(const WrappedKey &key);
// Parses what SerializeWrappedKey wrote (at most 16 KiB; every line known, none twice).
KeyStatus ParseWrappedKey(std::string_view text, WrappedKey *out, std::string *error);

// Where a PIN or passphrase comes from when no file names it.
enum class SecretKind {
   kPin,            // a token's user PIN
   kPassphrase,     // a passphrase to unwrap with
   kNewPassphrase,  // a passphrase to wrap with (a terminal asks twice)
};
struct SecretRequest {
   SecretKind kind = SecretKind::kPassphrase;
   std::string prompt;  // e.g. "PIN of token 'disks'"
};
// Puts the secret into `out`; returns kOk or kSecretUnavailable with the reason in `error`.
using SecretAsker =
   std::function<KeyStatus(const SecretRequest &request, SecretBuffer *out, std::string *error)>;

struct KeyOptions {
   // passphrase: read the passphrase from this file (its first line) instead of asking.
   std::string passphraseFile;
   // Asked for a PIN without pin-source or a passphrase without passphraseFile. Empty: ask on the
   // controlling terminal without echo (AskOnTerminal). A server sets one that refuses.
   SecretAsker ask;
};

// The default asker: prompts on /dev/tty with echo off and reads one line (at most 1024 bytes).
// kNewPassphrase asks twice and refuses when the two differ.
KeyStatus AskOnTerminal(const SecretRequest &request, SecretBuffer *out, std::string *error);
// Whether the provider's secret would be asked (so a retry after kWrongPin or kWrongPassphrase
// can get another answer) rather than read from a file.
bool SecretIsAsked(const ProviderUri &provider, const KeyOptions &options);
// Reads a PIN or passphrase file: a regular file (O_NOFOLLOW on its real path), at most 1024
// bytes, its first line without the line end. A PIN file must also be owned by root or the
// caller with no access for group or others, as the PIN is the token's only guard here.
KeyStatus ReadSecretFile(const std::string &path, SecretKind kind, SecretBuffer *out,
                         std::string *error);

// Wraps `sealingKey` (1..512 bytes) under the provider's KEK. The passphrase provider asks a new
// passphrase (SecretKind::kNewPassphrase) unless options.passphraseFile names one, and derives
// with the URI's Argon2 cost or, when none is given, with a cost measured here for about one
// second. `out` is written only on success.
KeyStatus WrapKey(const ProviderUri &provider, const SecretBuffer &sealingKey,
                  const KeyOptions &options, WrappedKey *out, std::string *error);
// Unwraps `wrapped` with the provider into `out` (written only on success). The provider is
// usually parsed from wrapped.providerUri; it may differ in where the PIN comes from or, for a
// token, which object it names (when the URI names none, the record's label and id are used).
KeyStatus UnwrapKey(const ProviderUri &provider, const WrappedKey &wrapped,
                    const KeyOptions &options, SecretBuffer *out, std::string *error);

// Creates a new key file at `path` (file:PATH's path): 32 random bytes, O_CREAT|O_EXCL|O_NOFOLLOW,
// mode 0600, synced with its directory. Refuses a directory others can write.
KeyStatus CreateKeyFile(const std::string &path, std::string *error);
// Generates the KEK the pkcs11 URI names on its token: AES-256, on the token, private,
// sensitive, not extractable, for encrypt and decrypt only, with the URI's object label and id
// (a random 16-byte id when the URI has none). Refuses when a key with that label or id exists.
KeyStatus CreateTokenKek(const ProviderUri &provider, const KeyOptions &options,
                         std::string *error);
// Destroys the one KEK the pkcs11 URI names (retiring a key; tests use it for "KEK deleted").
KeyStatus DestroyTokenKek(const ProviderUri &provider, const KeyOptions &options,
                          std::string *error);
// Measures Argon2id here with `memoryKiB` and `lanes` and picks the iterations for about
// `targetSeconds` (at least 1).
KeyStatus CalibrateArgon2(double targetSeconds, uint32_t memoryKiB, uint32_t lanes,
                          Argon2Params *out, std::string *error);

}  // namespace tarvo::keys
