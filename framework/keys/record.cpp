// The wrapped-key record: a versioned text of "name=value" lines, so that an operator can see
// which provider and which key-encryption key a disk needs without any tool. Text values are
// percent-escaped (%, control bytes), byte values are hex. Nothing in it is secret.
//
//   tarvo-wrapped-key 1
//   kind=file|passphrase|pkcs11
//   provider=URI
//   mechanism=aes-256-kwp|aes-256-gcm
//   iv=HEX                           (aes-256-gcm)
//   wrapped=HEX
//   kek-path=PATH                    (file)
//   kek-fingerprint=HEX              (file: 16 bytes)
//   kdf=argon2id                     (passphrase, and the four below)
//   argon2-memory-kib=N
//   argon2-iterations=N
//   argon2-lanes=N
//   salt=HEX
//   token-label=TEXT                 (pkcs11, and the three below)
//   token-serial=TEXT
//   object-label=TEXT
//   object-id=HEX
#include "framework/keys/internal.h"

#include <charconv>
#include <map>

namespace tarvo::keys {

using namespace internal;

namespace {

// The blank at the end belongs to the prefix, so that what follows it on the header line is the
// bare version number that Number can read whole.
constexpr std::string_view kMagic = "tarvo-wrapped-key ";
constexpr std::size_t kMaxRecord = 16 * 1024;
constexpr std::size_t kMaxWrapped = 1024;

// Keeps a value on one line: a newline becomes %0a and a percent sign %25, so the text 'a%b' is
// written as 'a%25b'. An equals sign stays as it is, because the parser splits a line at its first
// one.
std::string
Escaped(std::string_view text)
{
   std::string out;
   for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f || c == '%') {
         out += '%';
         out += Hex(&byte, 1);
      } else {
         out += c;
      }
   }
   return out;
}

// Reverses Escaped and leaves *out alone on failure. An escape needs two hex digits after the
// percent sign: in 'a%2' the index i is 1 and i + 2 equals the size of 3, so the text is refused
// before substr can hand FromHex a short piece.
bool
Unescaped(std::string_view text, std::string *out)
{
   std::string result;
   std::vector<uint8_t> byte;
   for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
         result.push_back(text[i]);
         continue;
      }
      if (i + 2 >= text.size() || !FromHex(text.substr(i + 1, 2), &byte)) {
         return false;
      }
      result.push_back(static_cast<char>(byte[0]));
      i += 2;
   }
   *out = std::move(result);
   return true;
}

bool
Number(std::string_view text, uint32_t *out)
{
   uint32_t value = 0;
   // from_chars takes no sign or leading blank here and reports a value above 4294967295 as out of
   // range. Comparing end with the end of the text refuses trailing characters, such as the x in
   // '12x'.
   const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
   if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return false;
   }
   *out = value;
   return true;
}

KeyStatus
Bad(std::string *error, const std::string &why)
{
   *error = "the wrapped sealing key record is damaged or not one of ours: " + why;
   return KeyStatus::kBadRecord;
}

}  // namespace

std::string
SerializeWrappedKey(const WrappedKey &key)
{
   std::string out;
   auto line = [&out](std::string_view name, const std::string &value) {
      out.append(name).append("=").append(value).append("\n");
   };
   out.append(kMagic).append(std::to_string(key.version)).append("\n");
   line("kind", ProviderKindName(key.kind));
   line("provider", Escaped(key.providerUri));
   line("mechanism", Escaped(key.mechanism));
   // The parser takes an iv only for the pkcs11 kind and refuses it as an unknown field for the
   // others, so it must be empty for those.
   if (!key.iv.empty()) {
      line("iv", Hex(key.iv));
   }
   line("wrapped", Hex(key.wrapped));
   switch (key.kind) {
   case ProviderKind::kFile:
      line("kek-path", Escaped(key.kekPath));
      line("kek-fingerprint", Hex(key.kekFingerprint));
      break;
   case ProviderKind::kPassphrase:
      line("kdf", "argon2id");
      line("argon2-memory-kib", std::to_string(key.argon2.memoryKiB));
      line("argon2-iterations", std::to_string(key.argon2.iterations));
      line("argon2-lanes", std::to_string(key.argon2.lanes));
      line("salt", Hex(key.salt));
      break;
   case ProviderKind::kPkcs11:
      line("token-label", Escaped(key.tokenLabel));
      line("token-serial", Escaped(key.tokenSerial));
      line("object-label", Escaped(key.objectLabel));
      line("object-id", Hex(key.objectId));
      break;
   }
   return out;
}

// Splits the text into a map, then takes out the fields the provider kind calls for, checking
// each. The result is built in a local key, so *out changes only when the whole record has been
// accepted.
KeyStatus
ParseWrappedKey(std::string_view text, WrappedKey *out, std::string *error)
{
   std::map<std::string, std::string, std::less<>> fields;
   WrappedKey key;
   std::string_view rest = text;
   uint32_t version = 0;

   if (text.size() > kMaxRecord) {
      return Bad(error, "it is longer than " + std::to_string(kMaxRecord) + " bytes");
   }
   {
      const std::size_t end = rest.find('\n');
      const std::string_view first = rest.substr(0, end);
      // The prefix test comes first because substr throws when its start lies past the end, as it
      // would for a first line shorter than the prefix.
      if (first.substr(0, kMagic.size()) != kMagic ||
          !Number(first.substr(kMagic.size()), &version)) {
         return Bad(error, "it does not start with its header line");
      }
      if (version != WrappedKey::kVersion) {
         *error = "the wrapped sealing key record has version " + std::to_string(version) +
                  ", which this build does not know; use a newer tarvo";
         return KeyStatus::kBadRecord;
      }
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
   }
   while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      const std::size_t eq = line.find('=');
      // Text cut off in the middle of a line is caught here. The test must also precede
      // remove_prefix below, since npos + 1 wraps to 0 and would drop nothing.
      if (end == std::string_view::npos) {
         return Bad(error, "its last line is not ended");
      }
      if (eq == std::string_view::npos || eq == 0) {
         return Bad(error, "a line is not name=value");
      }
      // emplace does not overwrite, so a second line of the same name is reported instead of
      // quietly winning or losing.
      if (!fields.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)))
              .second) {
         return Bad(error, "the field " + std::string(line.substr(0, eq)) + " appears twice");
      }
      rest.remove_prefix(end + 1);
   }

   // Takes a field out of `fields`, so whatever is left at the end is unknown.
   auto take = [&fields](std::string_view name, std::string *value) {
      const auto it = fields.find(name);
      if (it == fields.end()) {
         return false;
      }
      *value = std::move(it->second);
      fields.erase(it);
      return true;
   };
   std::string kind;
   std::string value;
   if (!take("kind", &kind)) {
      return Bad(error, "it names no provider kind");
   }
   if (kind == "file") {
      key.kind = ProviderKind::kFile;
   } else if (kind == "passphrase") {
      key.kind = ProviderKind::kPassphrase;
   } else if (kind == "pkcs11") {
      key.kind = ProviderKind::kPkcs11;
   } else {
      return Bad(error, "its provider kind is unknown");
   }
   if (!take("provider", &value) || !Unescaped(value, &key.providerUri) ||
       key.providerUri.empty()) {
      return Bad(error, "it names no provider URI");
   }
   if (!take("mechanism", &value) || !Unescaped(value, &key.mechanism)) {
      return Bad(error, "it names no mechanism");
   }
   if (!take("wrapped", &value) || !FromHex(value, &key.wrapped) || key.wrapped.empty() ||
       key.wrapped.size() > kMaxWrapped) {
      return Bad(error, "its wrapped key is missing or malformed");
   }
   const bool gcm = key.kind == ProviderKind::kPkcs11;
   if (key.mechanism != (gcm ? "aes-256-gcm" : "aes-256-kwp")) {
      return Bad(error, "its mechanism does not fit its provider kind");
   }
   // GCM needs a 12-byte nonce here, and its output must be longer than the 16-byte tag to hold
   // any key at all. Key wrap with padding gives whole 8-byte blocks, one of them a header: a
   // 32-byte key becomes 40 bytes, and 16 is the smallest result.
   if (gcm) {
      if (!take("iv", &value) || !FromHex(value, &key.iv) || key.iv.size() != 12 ||
          key.wrapped.size() <= 16) {
         return Bad(error, "its GCM nonce or tag is missing or malformed");
      }
   } else if (key.wrapped.size() < 16 || key.wrapped.size() % 8 != 0) {
      return Bad(error, "its wrapped key is not a key-wrap output");
   }
   switch (key.kind) {
   case ProviderKind::kFile:
      if (!take("kek-path", &value) || !Unescaped(value, &key.kekPath) ||
          !take("kek-fingerprint", &value) || !FromHex(value, &key.kekFingerprint) ||
          key.kekFingerprint.size() != 16) {
         return Bad(error, "the key file's path or fingerprint is missing");
      }
      break;
   case ProviderKind::kPassphrase:
      if (!take("kdf", &value) || value != "argon2id") {
         return Bad(error, "its key derivation is not argon2id");
      }
      // All three costs must be present and nonzero here, whereas a passphrase URI may leave them
      // out. The upper bounds, 4194304 KiB, 1000 iterations and 16 lanes, match ParsePassphrase
      // and cap the memory and time a record can demand; change them in both places.
      if (!take("argon2-memory-kib", &value) || !Number(value, &key.argon2.memoryKiB) ||
          !take("argon2-iterations", &value) || !Number(value, &key.argon2.iterations) ||
          !take("argon2-lanes", &value) || !Number(value, &key.argon2.lanes) ||
          key.argon2.memoryKiB < kMinArgon2MemoryKiB ||
          key.argon2.memoryKiB > 4u * 1024 * 1024 || key.argon2.iterations == 0 ||
          key.argon2.iterations > 1000 || key.argon2.lanes == 0 || key.argon2.lanes > 16) {
         return Bad(error, "its Argon2id parameters are missing or out of range");
      }
      if (!take("salt", &value) || !FromHex(value, &key.salt) || key.salt.size() < 16 ||
          key.salt.size() > 64) {
         return Bad(error, "its salt is missing or malformed");
      }
      break;
   case ProviderKind::kPkcs11:
      if (!take("token-label", &value) || !Unescaped(value, &key.tokenLabel) ||
          !take("token-serial", &value) || !Unescaped(value, &key.tokenSerial) ||
          !take("object-label", &value) || !Unescaped(value, &key.objectLabel) ||
          !take("object-id", &value) || !FromHex(value, &key.objectId)) {
         return Bad(error, "the token or key it names is missing");
      }
      // Either value may be empty, since 'object-id=' decodes to no bytes, but both lines must be
      // present and one of them must say something.
      if (key.objectLabel.empty() && key.objectId.empty()) {
         return Bad(error, "it names the token's key by neither label nor id");
      }
      break;
   }
   // A field that belongs to another kind also ends up here, such as a salt in a file record. The
   // map is sorted, so the first name in byte order is the one reported.
   if (!fields.empty()) {
      return Bad(error, "it has the unknown field " + fields.begin()->first);
   }
   key.version = version;
   *out = std::move(key);
   return KeyStatus::kOk;
}

}  // namespace tarvo::keys
