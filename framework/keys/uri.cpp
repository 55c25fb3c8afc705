// Provider URIs. pkcs11: URIs are parsed by p11-kit (RFC 7512); the attributes this provider uses
// are copied out for records and messages, and the token is later matched by p11-kit against the
// same text. file: and passphrase URIs are small enough to parse here.
//
// A URI is stored in the disk's records and shown by the tool, so it must never carry a secret:
// pin-value is refused, and no message here repeats a URI that might hold one.
#include "framework/keys/internal.h"

#include <p11-kit/uri.h>

#include <charconv>
#include <cstring>

namespace tarvo::keys {

using namespace internal;

namespace {

constexpr std::string_view kPkcs11Scheme = "pkcs11:";
constexpr std::string_view kFileScheme = "file:";
// Has no colon, unlike the other two, because the word alone is a complete URI; ParsePassphrase
// checks what follows it.
constexpr std::string_view kPassphraseScheme = "passphrase";

// %XX decoding; false on a malformed escape or a NUL byte.
bool
PercentDecoded(std::string_view text, std::string *out)
{
   // Differs from Unescaped in record.cpp in refusing a zero byte, whether written as %00 or raw:
   // the result is a path, and C calls would take it to end there.
   std::string result;
   std::vector<uint8_t> byte;
   for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
         result.push_back(text[i]);
         continue;
      }
      if (i + 2 >= text.size() || !FromHex(text.substr(i + 1, 2), &byte) || byte[0] == 0) {
         return false;
      }
      result.push_back(static_cast<char>(byte[0]));
      i += 2;
   }
   if (result.find('\0') != std::string::npos) {
      return false;
   }
   *out = std::move(result);
   return true;
}

// p11-kit does the parsing and keeps ownership of what its getters return, so everything needed is
// copied into parsed before p11_kit_uri_free at the end. Once uri exists, each exit must go
// through the out label.
KeyStatus
ParsePkcs11(std::string_view text, ProviderUri *out, std::string *error)
{
   const std::string copy(text);
   P11KitUri *uri = p11_kit_uri_new();
   CK_TOKEN_INFO *token = nullptr;
   CK_ATTRIBUTE *attribute = nullptr;
   const char *value = nullptr;
   ProviderUri parsed;
   KeyStatus status = KeyStatus::kBadUri;
   int rc = 0;

   if (uri == nullptr) {
      *error = "pkcs11 provider: out of memory parsing the URI";
      return KeyStatus::kNoMemory;
   }
   rc = p11_kit_uri_parse(copy.c_str(), P11_KIT_URI_FOR_ANY, uri);
   if (rc != P11_KIT_URI_OK) {
      *error = std::string("pkcs11 provider: the URI is not a valid PKCS#11 URI (") +
               p11_kit_uri_message(rc) + "); write it as pkcs11:token=LABEL;object=LABEL"
               "?module-path=/path/to/module.so&pin-source=file:/path/to/pin";
      goto out;
   }
   if (p11_kit_uri_get_pin_value(uri) != nullptr) {
      *error = "pkcs11 provider: the URI carries a pin-value, and URIs are stored beside the "
               "disk; put the PIN in a file only root can read and name it with pin-source";
      goto out;
   }
   if (p11_kit_uri_any_unrecognized(uri)) {
      *error = "pkcs11 provider: the URI has attributes this provider does not know; use token, "
               "serial, manufacturer, model, object, id, type, module-path and pin-source";
      goto out;
   }
   parsed.kind = ProviderKind::kPkcs11;
   parsed.text = copy;
   // These fields are fixed-width and carry no terminator, hence the explicit sizes. Trimmed turns
   // an attribute the URI left out into an empty string.
   token = p11_kit_uri_get_token_info(uri);
   parsed.tokenLabel = Trimmed(token->label, sizeof token->label);
   parsed.tokenSerial = Trimmed(token->serialNumber, sizeof token->serialNumber);
   parsed.tokenManufacturer = Trimmed(token->manufacturerID, sizeof token->manufacturerID);
   parsed.tokenModel = Trimmed(token->model, sizeof token->model);
   attribute = p11_kit_uri_get_attribute(uri, CKA_LABEL);
   if (attribute != nullptr && attribute->pValue != nullptr) {
      parsed.objectLabel.assign(static_cast<const char *>(attribute->pValue),
                                attribute->ulValueLen);
   }
   attribute = p11_kit_uri_get_attribute(uri, CKA_ID);
   if (attribute != nullptr && attribute->pValue != nullptr) {
      const auto *bytes = static_cast<const uint8_t *>(attribute->pValue);
      parsed.objectId.assign(bytes, bytes + attribute->ulValueLen);
   }
   attribute = p11_kit_uri_get_attribute(uri, CKA_CLASS);
   // A missing type is accepted. The length is compared first, because a value of another size
   // must not be read as a CK_OBJECT_CLASS.
   if (attribute != nullptr && attribute->pValue != nullptr &&
       (attribute->ulValueLen != sizeof(CK_OBJECT_CLASS) ||
        *static_cast<const CK_OBJECT_CLASS *>(attribute->pValue) != CKO_SECRET_KEY)) {
      *error = "pkcs11 provider: the URI names an object type other than secret-key; the "
               "key-encryption key is an AES secret key (type=secret-key)";
      goto out;
   }
   value = p11_kit_uri_get_module_path(uri);
   // A relative path would depend on the working directory or the loader's search path, so only an
   // absolute one is taken.
   if (value == nullptr || value[0] != '/') {
      *error = "pkcs11 provider: the URI names no module; add module-path= with the absolute "
               "path of the token's PKCS#11 module";
      goto out;
   }
   parsed.modulePath = value;
   value = p11_kit_uri_get_pin_source(uri);
   if (value != nullptr) {
      std::string_view source(value);
      if (source.substr(0, kFileScheme.size()) == kFileScheme) {
         source.remove_prefix(kFileScheme.size());
         if (source.substr(0, 2) == "//") {
            source.remove_prefix(2);
         }
      }
      if (source.empty() || source[0] != '/') {
         *error = "pkcs11 provider: pin-source must name a file by its absolute path "
                  "(pin-source=file:/path/to/pin)";
         goto out;
      }
      parsed.pinSource = std::string(source);
   }
   *out = std::move(parsed);
   status = KeyStatus::kOk;
out:
   p11_kit_uri_free(uri);
   return status;
}

// The caller has already matched the scheme, so substr starts within the text. The path is stored
// decoded while text keeps the URI as written: 'file:/a%20b' gives the path '/a b'.
KeyStatus
ParseFile(std::string_view text, ProviderUri *out, std::string *error)
{
   std::string_view rest = text.substr(kFileScheme.size());
   std::string path;
   if (rest.substr(0, 2) == "//") {
      // file://HOST/PATH: only this host, named as "" or "localhost".
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      const std::string_view host = rest.substr(0, slash);
      if (slash == std::string_view::npos || (!host.empty() && host != "localhost")) {
         *error = "file provider: the key file must be on this host; write file:/path/to/key";
         return KeyStatus::kBadUri;
      }
      rest.remove_prefix(slash);
   }
   if (!PercentDecoded(rest, &path) || path.empty() || path[0] != '/') {
      *error = "file provider: the key file must be named by its absolute path "
               "(file:/path/to/key)";
      return KeyStatus::kBadUri;
   }
   ProviderUri parsed;
   parsed.kind = ProviderKind::kFile;
   parsed.text = std::string(text);
   parsed.path = path;
   *out = std::move(parsed);
   return KeyStatus::kOk;
}

bool
ParseNumber(std::string_view text, uint32_t *out)
{
   uint32_t value = 0;
   const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
   if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return false;
   }
   *out = value;
   return true;
}

// A parameter left at 0 means the URI did not give it. This relies on the fields of Argon2Params
// starting at 0, and it is why a written 0 is refused.
KeyStatus
ParsePassphrase(std::string_view text, ProviderUri *out, std::string *error)
{
   std::string_view rest = text.substr(kPassphraseScheme.size());
   ProviderUri parsed;
   parsed.kind = ProviderKind::kPassphrase;
   parsed.text = std::string(text);
   // The prefix test in ParseProviderUri also lets 'passphrases' through, so the next character
   // must be a colon or the end.
   if (!rest.empty() && rest[0] != ':') {
      *error = "passphrase provider: unknown provider; write passphrase or "
               "passphrase:memory-kib=N;iterations=T;lanes=P";
      return KeyStatus::kBadUri;
   }
   if (!rest.empty()) {
      rest.remove_prefix(1);
   }
   while (!rest.empty()) {
      // For 'memory-kib=65536;iterations=3' the first item ends at 16 and its name at 10; the rest
      // then starts with 'iterations'. A ';' at the very end is accepted, as nothing is left, but
      // an empty item between two is refused for lack of a name.
      const std::size_t semi = rest.find(';');
      const std::string_view item = rest.substr(0, semi);
      const std::size_t eq = item.find('=');
      const std::string_view name = item.substr(0, eq);
      uint32_t value = 0;
      uint32_t *field = nullptr;
      if (name == "memory-kib") {
         field = &parsed.argon2.memoryKiB;
      } else if (name == "iterations") {
         field = &parsed.argon2.iterations;
      } else if (name == "lanes") {
         field = &parsed.argon2.lanes;
      }
      // A nonzero field has been set already, which catches a repeated name. An item without '='
      // such as 'lanes' still matches a name, so eq needs its own test.
      if (field == nullptr || eq == std::string_view::npos || *field != 0 ||
          !ParseNumber(item.substr(eq + 1), &value) || value == 0) {
         *error = "passphrase provider: the URI's parameters are memory-kib, iterations and "
                  "lanes, each once, as positive numbers separated by ';'";
         return KeyStatus::kBadUri;
      }
      *field = value;
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
   }
   const Argon2Params &a = parsed.argon2;
   // The limits agree with those of ParseWrappedKey, so a value accepted here is also accepted
   // from a record; 0 is let through as not given.
   if (a.memoryKiB != 0 && (a.memoryKiB < kMinArgon2MemoryKiB || a.memoryKiB > 4u * 1024 * 1024)) {
      *error = "passphrase provider: memory-kib must lie between " +
               std::to_string(kMinArgon2MemoryKiB) + " (64 MiB) and 4194304 (4 GiB)";
      return KeyStatus::kBadUri;
   }
   if (a.lanes > 16 || a.iterations > 1000) {
      *error = "passphrase provider: lanes must lie between 1 and 16 and iterations between 1 "
               "and 1000";
      return KeyStatus::kBadUri;
   }
   *out = std::move(parsed);
   return KeyStatus::kOk;
}

}  // namespace

KeyStatus
ParseProviderUri(std::string_view uri, ProviderUri *out, std::string *error)
{
   // A zero byte would cut the text short where ParsePkcs11 passes it on as a C string, leaving
   // p11-kit to judge only part of what is stored.
   if (uri.find('\0') != std::string_view::npos || uri.size() > 4096) {
      *error = "key provider: the URI is not text of at most 4096 bytes";
      return KeyStatus::kBadUri;
   }
   if (uri.substr(0, kPkcs11Scheme.size()) == kPkcs11Scheme) {
      return ParsePkcs11(uri, out, error);
   }
   if (uri.substr(0, kFileScheme.size()) == kFileScheme) {
      return ParseFile(uri, out, error);
   }
   if (uri.substr(0, kPassphraseScheme.size()) == kPassphraseScheme) {
      return ParsePassphrase(uri, out, error);
   }
   *error = "key provider: unknown provider URI; use pkcs11:..., file:/path/to/key or passphrase";
   return KeyStatus::kBadUri;
}

}  // namespace tarvo::keys
