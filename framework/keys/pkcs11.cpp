// The pkcs11 provider: the KEK is a non-extractable AES-256 secret key on a token, and the sealing
// key is encrypted and decrypted on the token with AES-256-GCM (C_Encrypt / C_Decrypt), so the KEK
// never leaves it and the sealing key never becomes a token object. GCM's tag tells a wrong KEK.
//
// Each operation loads the module through p11-kit (managed: p11-kit counts initialisations, so a
// host that uses the same module elsewhere in the process is not finalised under its feet), finds
// the one token the URI matches, logs in, works, and unwinds in reverse order (Token's destructor).
// The module is a shared object run as root: it is loaded only from a file and directory that no
// other user can change.
#include "framework/keys/internal.h"

#include <openssl/rand.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace tarvo::keys {

using namespace internal;

namespace {

// Key length in bytes, 32 for AES-256. CreateTokenKek asks the token for it and FindKek demands
// it, so the two must change together.
constexpr CK_ULONG kKekBytes = 32;
constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kIvBytes = 12;
// GCM counts the tag in bits; the byte arithmetic below divides by 8, so wrapped data is 16 bytes
// longer than the key in it.
constexpr CK_ULONG kTagBits = 128;
// Authenticated with each wrapped key but not stored in the record. Wrap and unwrap must use the
// same bytes: changing this text makes every key wrapped before fail its tag check.
constexpr char kAad[] = "tarvo sealing key 1";

// Codes without a name here are shown in hex, so an rv of 0x54 gives "CKR 0x54". The longest such
// text, with 16 hex digits, is 22 characters and fits the buffer.
std::string
RvText(CK_RV rv)
{
   switch (rv) {
   case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
   case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
   case CKR_DEVICE_REMOVED: return "CKR_DEVICE_REMOVED";
   case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
   case CKR_ENCRYPTED_DATA_INVALID: return "CKR_ENCRYPTED_DATA_INVALID";
   case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
   case CKR_KEY_FUNCTION_NOT_PERMITTED: return "CKR_KEY_FUNCTION_NOT_PERMITTED";
   case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
   case CKR_TEMPLATE_INCONSISTENT: return "CKR_TEMPLATE_INCONSISTENT";
   default: break;
   }
   char text[32];
   std::snprintf(text, sizeof text, "CKR 0x%lx", static_cast<unsigned long>(rv));
   return text;
}

// The module, the session and the login, undone in reverse order.
struct Token {
   CK_FUNCTION_LIST *module = nullptr;
   // Set only once p11_kit_module_initialize has succeeded, so a module that failed to start is
   // released but not finalised.
   bool initialized = false;
   CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
   // True only if this object's own C_Login succeeded. A login that was already there belongs to
   // other code in the process and must outlive this object.
   bool loggedIn = false;
   // Copied from CK_TOKEN_INFO by OpenSession; Login reads it to learn whether the PIN is entered
   // on the device.
   CK_FLAGS tokenFlags = 0;  // of the token found
   std::string modulePath;  // real path of the module
   std::string label;       // of the token found
   std::string serial;

   Token() = default;
   // Not copyable: two destructors would log out, close and release the same handles twice.
   Token(const Token &) = delete;
   Token &operator=(const Token &) = delete;
   // Each step undoes only what its field says was done, so a Token left half set up by a failed
   // OpenToken unwinds correctly. Logout needs the open session, and the session calls need the
   // module still initialised, hence this order.
   ~Token()
   {
      if (loggedIn) {
         module->C_Logout(session);
      }
      if (session != CK_INVALID_HANDLE) {
         module->C_CloseSession(session);
      }
      if (initialized) {
         p11_kit_module_finalize(module);
      }
      if (module != nullptr) {
         p11_kit_module_release(module);
      }
   }
   std::string Name() const { return "token '" + label + "' (serial " + serial + ")"; }
};

// Frees the parsed URI on each of OpenSession's return paths.
struct UriHandle {
   P11KitUri *uri = p11_kit_uri_new();
   ~UriHandle() { p11_kit_uri_free(uri); }
};

// The token attributes the URI gave, for error messages only; the matching itself is done by
// p11-kit on the full URI. A label of disk and a serial of 42 give "token=disk;serial=42", and
// attributes left empty are skipped.
std::string
Selector(const ProviderUri &provider)
{
   std::string text;
   auto add = [&text](const char *name, const std::string &value) {
      if (!value.empty()) {
         text += (text.empty() ? "" : ";") + std::string(name) + "=" + value;
      }
   };
   add("token", provider.tokenLabel);
   add("serial", provider.tokenSerial);
   add("manufacturer", provider.tokenManufacturer);
   add("model", provider.tokenModel);
   return text.empty() ? "any token" : text;
}

// Checks the module file first and loads it second, because loading a shared object already runs
// its code in this process. On failure t keeps what was reached, and its destructor undoes that
// much.
KeyStatus
LoadModule(const ProviderUri &provider, Token *t, std::string *error)
{
   FilePolicy policy;
   CheckedFile file;
   CK_RV rv = CKR_OK;
   policy.ownerRootOrCaller = true;
   // Octal, the write bits of group and others: mode 0755 has neither, while 0775 has the group's.
   policy.forbiddenMode = 022;
   policy.safeDirectory = true;
   switch (OpenCheckedFile(provider.modulePath, policy, &file)) {
   case FileProblem::kNone:
      // Only the verdict and the real path are needed from here on; p11-kit opens the module
      // itself by path, so the descriptor must not leak.
      close(file.fd);
      break;
   case FileProblem::kMissing:
      *error = "pkcs11 provider: the PKCS#11 module " + provider.modulePath + " does not exist; "
               "install the token's PKCS#11 module or correct module-path in the key provider URI";
      return KeyStatus::kModuleMissing;
   case FileProblem::kNotRegular:
      *error = "pkcs11 provider: the PKCS#11 module " + file.realPath + " is not a regular file; "
               "correct module-path in the key provider URI";
      return KeyStatus::kModuleMissing;
   case FileProblem::kOwner:
   case FileProblem::kMode:
   case FileProblem::kDirOwner:
   case FileProblem::kDirWritable:
      *error = "pkcs11 provider: the PKCS#11 module " + file.realPath + " or its directory can "
               "be changed by users other than root, and it would run as this process; install "
               "the module in a directory only root can write, owned by root with mode 0755";
      return KeyStatus::kModuleUnsafe;
   case FileProblem::kOpenFailed:
      *error = "pkcs11 provider: the PKCS#11 module " + file.realPath + " cannot be opened: " +
               std::strerror(file.err);
      return KeyStatus::kModuleFailed;
   }
   t->modulePath = file.realPath;
   // Loads the path the check returned, not the one written in the URI, so that a symbolic link in
   // the URI is not followed a second time.
   t->module = p11_kit_module_load(t->modulePath.c_str(), 0);
   if (t->module == nullptr) {
      // p11-kit may have no message to give, and adding a null pointer to a std::string is
      // undefined, hence the fallback text below.
      const char *why = p11_kit_message();
      *error = "pkcs11 provider: the PKCS#11 module " + t->modulePath + " cannot be loaded (" +
               (why != nullptr ? why : "unknown reason") + "); reinstall the token's module";
      return KeyStatus::kModuleFailed;
   }
   rv = p11_kit_module_initialize(t->module);
   if (rv != CKR_OK) {
      *error = "pkcs11 provider: the PKCS#11 module " + t->modulePath + " failed to start (" +
               RvText(rv) + "); check the module's configuration";
      return KeyStatus::kModuleFailed;
   }
   // From here on the destructor owes p11-kit one finalise call to balance this initialisation.
   t->initialized = true;
   return KeyStatus::kOk;
}

// Finds the one present token the URI matches and opens a session on it.
KeyStatus
OpenSession(const ProviderUri &provider, bool readWrite, Token *t, std::string *error)
{
   UriHandle uri;
   std::vector<CK_SLOT_ID> slots;
   CK_ULONG count = 0;
   CK_SLOT_ID found = 0;
   int matches = 0;
   std::string present;
   CK_RV rv = CKR_OK;

   // The full URI text is parsed again here because p11-kit matches tokens against its own
   // P11KitUri, not against ProviderUri.
   if (uri.uri == nullptr ||
       p11_kit_uri_parse(provider.text.c_str(), P11_KIT_URI_FOR_ANY, uri.uri) != P11_KIT_URI_OK) {
      *error = "pkcs11 provider: the key provider URI cannot be parsed";
      return KeyStatus::kBadUri;
   }
   // The usual two calls of PKCS#11: a null list asks for the number of slots, then the sized list
   // is filled. CK_TRUE limits both to slots with a token present.
   rv = t->module->C_GetSlotList(CK_TRUE, nullptr, &count);
   if (rv == CKR_OK && count > 0) {
      slots.resize(count);
      rv = t->module->C_GetSlotList(CK_TRUE, slots.data(), &count);
      // The second call stores the number it really wrote, which is lower if a token was pulled
      // out in between; the list must shrink to it or zero slot ids would be tried.
      slots.resize(count);
   }
   if (rv != CKR_OK) {
      *error = "pkcs11 provider: the module " + t->modulePath + " cannot list its tokens (" +
               RvText(rv) + ")";
      return KeyStatus::kTokenError;
   }
   for (const CK_SLOT_ID slot : slots) {
      CK_TOKEN_INFO info {};
      // A slot that cannot describe its token is passed over, so one faulty reader does not hide
      // the tokens in the others.
      if (t->module->C_GetTokenInfo(slot, &info) != CKR_OK) {
         continue;
      }
      const std::string label = Trimmed(info.label, sizeof info.label);
      // A token not yet initialised has no user PIN and no keys; it is left out of the matching
      // and of the list shown in errors.
      if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) {
         continue;
      }
      // Collected for each initialised token, matching or not, so that both errors below can show
      // the user what there is to choose from.
      present += (present.empty() ? "'" : ", '") + label + "'";
      if (p11_kit_uri_match_token_info(uri.uri, &info)) {
         // The loop goes on after a match in order to detect a second one. The fields then hold
         // the last match, but the ambiguous case returns before they are used.
         ++matches;
         found = slot;
         t->label = label;
         t->serial = Trimmed(info.serialNumber, sizeof info.serialNumber);
         t->tokenFlags = info.flags;
      }
   }
   if (matches == 0) {
      *error = "pkcs11 provider: no token matching " + Selector(provider) + " is present in " +
               t->modulePath + " (present: " + (present.empty() ? "none" : present) +
               "); connect or insert the token, or correct the token in the key provider URI";
      return KeyStatus::kTokenAbsent;
   }
   if (matches > 1) {
      *error = "pkcs11 provider: several tokens match " + Selector(provider) + " in " +
               t->modulePath + " (present: " + present + "); add the token's serial= to the "
               "key provider URI";
      return KeyStatus::kTokenAmbiguous;
   }
   // PKCS#11 requires CKF_SERIAL_SESSION on every session. Read-write is asked for only by the
   // callers that create or destroy a key on the token.
   rv = t->module->C_OpenSession(found, CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0),
                                 nullptr, nullptr, &t->session);
   if (rv != CKR_OK) {
      // Whatever the failed call left in the handle must not reach C_CloseSession in the
      // destructor.
      t->session = CK_INVALID_HANDLE;
      *error = "pkcs11 provider: no session can be opened on " + t->Name() + " (" + RvText(rv) +
               ")";
      // The token can be removed between the listing and this call; that is reported as an absent
      // token, not as a broken one.
      return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED ? KeyStatus::kTokenAbsent
                                                                       : KeyStatus::kTokenError;
   }
   return KeyStatus::kOk;
}

// Makes at most one login attempt per call and never retries, since each wrong PIN counts towards
// the token's lock. The PIN lives in a SecretBuffer local to this call.
KeyStatus
Login(const ProviderUri &provider, const KeyOptions &options, Token *t, std::string *error)
{
   SecretBuffer pin;
   std::string why;
   KeyStatus status = KeyStatus::kOk;
   CK_RV rv = CKR_OK;
   CK_SESSION_INFO session {};

   // Login state in PKCS#11 is shared by all of a process's sessions on a token, so a new session
   // may already be logged in through the host. No PIN is asked for then, and loggedIn stays false
   // so that the destructor does not log the host out. If the query fails, the normal login is
   // tried.
   if (t->module->C_GetSessionInfo(t->session, &session) == CKR_OK &&
       (session.state == CKS_RO_USER_FUNCTIONS || session.state == CKS_RW_USER_FUNCTIONS)) {
      return KeyStatus::kOk;
   }
   // With a protected authentication path the PIN is entered on the device, such as a reader's
   // keypad. The standard has the caller pass a null PIN in that case, so pin-source and the
   // prompt are both bypassed.
   if ((t->tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
      rv = t->module->C_Login(t->session, CKU_USER, nullptr, 0);
   } else {
      // A PIN file named in the URI wins over asking, and there is no fall back to the prompt if
      // reading it fails.
      if (!provider.pinSource.empty()) {
         status = ReadSecretFile(provider.pinSource, SecretKind::kPin, &pin, &why);
      } else {
         SecretRequest request;
         request.kind = SecretKind::kPin;
         request.prompt = "PIN of " + t->Name();
         status = AskSecret(options, request, &pin, &why);
      }
      if (status != KeyStatus::kOk) {
         *error = "pkcs11 provider: no PIN for " + t->Name() + ": " + why;
         return status;
      }
      rv = t->module->C_Login(t->session, CKU_USER, pin.Data(), pin.Size());
   }
   switch (rv) {
   case CKR_OK:
      t->loggedIn = true;
      return KeyStatus::kOk;
   // Another thread of the host may log in between the state check and C_Login. The session is
   // usable, but loggedIn stays false because that login is not ours to end.
   case CKR_USER_ALREADY_LOGGED_IN:
      return KeyStatus::kOk;
   case CKR_PIN_INCORRECT:
   // A PIN of impossible length cannot be the right one, so it gets the same answer as a wrong
   // PIN.
   case CKR_PIN_LEN_RANGE:
      *error = "pkcs11 provider: " + t->Name() + " refused the PIN" +
               (provider.pinSource.empty() ? std::string(" typed")
                                           : " in " + provider.pinSource) +
               " (wrong PIN); give the token's user PIN (the token locks it after a few wrong "
               "tries)";
      return KeyStatus::kWrongPin;
   case CKR_PIN_LOCKED:
      *error = "pkcs11 provider: the user PIN of " + t->Name() + " is locked after too many "
               "wrong tries; have the token's security officer unlock or reset it";
      return KeyStatus::kPinLocked;
   case CKR_TOKEN_NOT_PRESENT:
   case CKR_DEVICE_REMOVED:
      *error = "pkcs11 provider: " + t->Name() + " was removed; connect it again";
      return KeyStatus::kTokenAbsent;
   default:
      *error = "pkcs11 provider: logging in to " + t->Name() + " failed (" + RvText(rv) + ")";
      return KeyStatus::kTokenError;
   }
}

// The order is fixed: OpenSession needs the loaded module, and Login needs the session and the
// token flags that OpenSession stores. The first failure stops the chain with its own error text,
// and the caller's Token cleans up.
KeyStatus
OpenToken(const ProviderUri &provider, const KeyOptions &options, bool readWrite, Token *t,
          std::string *error)
{
   KeyStatus status = LoadModule(provider, t, error);
   if (status == KeyStatus::kOk) {
      status = OpenSession(provider, readWrite, t, error);
   }
   if (status == KeyStatus::kOk) {
      status = Login(provider, options, t, error);
   }
   return status;
}

// Describes a key for messages by whichever parts are given: a label of kek with an id gives
// "labelled 'kek' with id " and the id in hex. With neither, the text is empty.
std::string
KeyName(const std::string &label, const std::vector<uint8_t> &id)
{
   std::string text;
   if (!label.empty()) {
      text = "labelled '" + label + "'";
   }
   if (!id.empty()) {
      text += (text.empty() ? "with id " : " with id ") + Hex(id);
   }
   return text;
}

// Handles of the secret keys with this label and id (whichever is given), at most `limit`.
KeyStatus
FindKeys(Token *t, const std::string &label, const std::vector<uint8_t> &id, CK_ULONG limit,
         std::vector<CK_OBJECT_HANDLE> *out, std::string *error)
{
   // The class is always part of the query, so public keys, certificates and data objects with the
   // same label or id are not returned.
   CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
   std::vector<CK_ATTRIBUTE> query = {{CKA_CLASS, &cls, sizeof cls}};
   // The limit is also the answer's precision: 1 is enough to learn that a key exists, 2 to tell a
   // single key from several.
   std::vector<CK_OBJECT_HANDLE> handles(limit);
   CK_ULONG count = 0;
   CK_RV rv = CKR_OK;
   // An empty label or id is left out rather than matched as empty. When both are given, a key
   // must have both.
   if (!label.empty()) {
      // CK_ATTRIBUTE has no const pointer although a search only reads the value. The query points
      // into the caller's label and id, which outlive the call.
      query.push_back({CKA_LABEL, const_cast<char *>(label.data()), label.size()});
   }
   if (!id.empty()) {
      query.push_back({CKA_ID, const_cast<uint8_t *>(id.data()), id.size()});
   }
   rv = t->module->C_FindObjectsInit(t->session, query.data(), query.size());
   if (rv == CKR_OK) {
      rv = t->module->C_FindObjects(t->session, handles.data(), limit, &count);
      // Ends the search even if C_FindObjects failed. A session allows one active search, so
      // without this the second FindKeys in CreateTokenKek would be refused.
      t->module->C_FindObjectsFinal(t->session);
   }
   if (rv != CKR_OK) {
      *error = "pkcs11 provider: searching " + t->Name() + " for its key failed (" + RvText(rv) +
               ")";
      return KeyStatus::kTokenError;
   }
   handles.resize(count);
   *out = std::move(handles);
   return KeyStatus::kOk;
}

// The one KEK `label`/`id` names, checked to be a non-extractable, sensitive AES-256 key that
// may do `use` (CKA_ENCRYPT or CKA_DECRYPT); its label and id are returned as the token has them.
KeyStatus
FindKek(Token *t, const std::string &label, const std::vector<uint8_t> &id, CK_ATTRIBUTE_TYPE use,
        CK_OBJECT_HANDLE *out, std::string *foundLabel, std::vector<uint8_t> *foundId,
        std::string *error)
{
   std::vector<CK_OBJECT_HANDLE> handles;
   // This and the four values below start out as ones the check refuses, so an attribute the token
   // does not fill in counts against the key.
   CK_KEY_TYPE type = 0;
   CK_ULONG length = 0;
   CK_BBOOL extractable = CK_TRUE;
   CK_BBOOL sensitive = CK_FALSE;
   CK_BBOOL allowed = CK_FALSE;
   CK_ATTRIBUTE attrs[] = {
      {CKA_KEY_TYPE, &type, sizeof type},          {CKA_VALUE_LEN, &length, sizeof length},
      {CKA_EXTRACTABLE, &extractable, sizeof extractable},
      {CKA_SENSITIVE, &sensitive, sizeof sensitive}, {use, &allowed, sizeof allowed},
   };
   CK_ATTRIBUTE names[] = {{CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}};
   std::string gotLabel;
   std::vector<uint8_t> gotId;
   // A limit of 2 is enough to see that the name is not unique; the key is never picked by the
   // order the token lists them in.
   KeyStatus status = FindKeys(t, label, id, 2, &handles, error);
   CK_RV rv = CKR_OK;

   if (status != KeyStatus::kOk) {
      return status;
   }
   if (handles.empty()) {
      *error = "pkcs11 provider: " + t->Name() + " holds no secret key " + KeyName(label, id) +
               "; the key-encryption key was deleted or the URI names another; restore the key "
               "from the token's backup or give the URI of the key the disk was sealed with";
      return KeyStatus::kKekMissing;
   }
   if (handles.size() > 1) {
      *error = "pkcs11 provider: " + t->Name() + " holds several secret keys " +
               KeyName(label, id) + "; name the one key with both object= and id= in the URI";
      return KeyStatus::kKekAmbiguous;
   }
   // The 5 is the number of entries in attrs. A token that cannot report one of them fails the
   // call, and the key is refused like one with a wrong value.
   rv = t->module->C_GetAttributeValue(t->session, handles[0], attrs, 5);
   if (rv != CKR_OK || type != CKK_AES || length != kKekBytes || extractable != CK_FALSE ||
       sensitive != CK_TRUE || allowed != CK_TRUE) {
      *error = "pkcs11 provider: the key " + KeyName(label, id) + " on " + t->Name() +
               " is not a sensitive, non-extractable AES-256 key allowed to " +
               (use == CKA_ENCRYPT ? "encrypt" : "decrypt") +
               "; create a key-encryption key with the key-setup command";
      return KeyStatus::kKekUnsafe;
   }
   // The null pointers in names ask for the lengths first; the second call then fills buffers of
   // that size. Failing here is no error, since the key has already passed its checks: the label
   // and id just come back empty, and Pkcs11Wrap falls back to those of the URI.
   if (t->module->C_GetAttributeValue(t->session, handles[0], names, 2) == CKR_OK &&
       names[0].ulValueLen != CK_UNAVAILABLE_INFORMATION &&
       names[1].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
      gotLabel.resize(names[0].ulValueLen);
      gotId.resize(names[1].ulValueLen);
      names[0].pValue = gotLabel.data();
      names[1].pValue = gotId.data();
      if (t->module->C_GetAttributeValue(t->session, handles[0], names, 2) != CKR_OK) {
         gotLabel.clear();
         gotId.clear();
      }
   }
   *out = handles[0];
   *foundLabel = gotLabel;
   *foundId = gotId;
   return KeyStatus::kOk;
}

// The mechanism holds pointers to params and to the bytes of iv, not copies. Both must stay alive,
// and iv must not be resized, until the token's Init call has taken them.
CK_MECHANISM
GcmMechanism(CK_GCM_PARAMS *params, const std::vector<uint8_t> &iv)
{
   params->pIv = const_cast<uint8_t *>(iv.data());
   params->ulIvLen = iv.size();
   // The length is given in bytes and again in bits: 12 bytes make 96 bits.
   params->ulIvBits = iv.size() * 8;
   params->pAAD = reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(kAad));
   // Leaves out the string's terminating zero: 20 bytes in the array, 19 authenticated.
   params->ulAADLen = sizeof kAad - 1;
   params->ulTagBits = kTagBits;
   return CK_MECHANISM {CKM_AES_GCM, params, sizeof *params};
}

// Without a label or id, FindKeys would match on the class alone and could settle on an unrelated
// secret key.
KeyStatus
RequireObject(const ProviderUri &provider, std::string *error)
{
   if (provider.objectLabel.empty() && provider.objectId.empty()) {
      *error = "pkcs11 provider: the key provider URI names no key; add object=LABEL or id=ID";
      return KeyStatus::kBadUri;
   }
   return KeyStatus::kOk;
}

}  // namespace

namespace internal {

// Encrypts the sealing key on the token and fills a record with all that Pkcs11Unwrap needs to
// find the KEK again. The record is built locally and moved to out at the end, so a failure leaves
// out untouched.
KeyStatus
Pkcs11Wrap(const ProviderUri &provider, const SecretBuffer &key, const KeyOptions &options,
           WrappedKey *out, std::string *error)
{
   Token t;
   CK_OBJECT_HANDLE kek = CK_INVALID_HANDLE;
   CK_GCM_PARAMS params {};
   CK_MECHANISM mechanism {};
   WrappedKey record;
   CK_ULONG length = 0;
   CK_RV rv = CKR_OK;
   // Checked before the token is opened, so a URI that names no key fails without loading the
   // module or asking for a PIN.
   KeyStatus status = RequireObject(provider, error);

   if (status == KeyStatus::kOk) {
      // A read-only session is enough, as encrypting changes no object on the token.
      status = OpenToken(provider, options, false, &t, error);
   }
   if (status == KeyStatus::kOk) {
      status = FindKek(&t, provider.objectLabel, provider.objectId, CKA_ENCRYPT, &kek,
                       &record.objectLabel, &record.objectId, error);
   }
   if (status != KeyStatus::kOk) {
      return status;
   }
   record.iv.resize(kIvBytes);
   // A fresh nonce for each wrap: GCM loses both secrecy and authenticity if a nonce repeats under
   // the same key. It is no secret and is stored in the record.
   if (RAND_bytes(record.iv.data(), static_cast<int>(record.iv.size())) != 1) {
      *error = "pkcs11 provider: the random generator failed to make a nonce";
      return KeyStatus::kCryptoError;
   }
   mechanism = GcmMechanism(&params, record.iv);
   // The token appends the tag to the ciphertext, so a 32-byte key needs 48 bytes here.
   record.wrapped.resize(key.Size() + kTagBits / 8);
   // Goes in as the room available and comes back as the bytes written.
   length = record.wrapped.size();
   rv = t.module->C_EncryptInit(t.session, &mechanism, kek);
   if (rv == CKR_OK) {
      rv = t.module->C_Encrypt(t.session, const_cast<uint8_t *>(key.Data()), key.Size(),
                               record.wrapped.data(), &length);
   }
   // GCM output has an exact size; any other length means the token did not append the full tag,
   // and such a record could not be unwrapped.
   if (rv != CKR_OK || length != record.wrapped.size()) {
      *error = "pkcs11 provider: " + t.Name() + " could not encrypt with AES-256-GCM (" +
               RvText(rv) + "); the token must offer CKM_AES_GCM";
      return KeyStatus::kTokenError;
   }
   record.kind = ProviderKind::kPkcs11;
   record.providerUri = provider.text;
   // Recorded from the token that was found, not from the URI, which may match on less; the serial
   // later lets Pkcs11Unwrap say that the wrong token is connected.
   record.tokenLabel = t.label;
   record.tokenSerial = t.serial;
   record.mechanism = "aes-256-gcm";
   // Both are empty when FindKek could not read the names back. The URI's own label or id, already
   // required above, then identifies the key.
   if (record.objectLabel.empty() && record.objectId.empty()) {
      record.objectLabel = provider.objectLabel;
      record.objectId = provider.objectId;
   }
   *out = std::move(record);
   return KeyStatus::kOk;
}

// Decrypts the wrapped key on the token. The GCM tag decides whether the KEK is the right one; the
// recorded serial and id are used only to explain a failure, so a KEK restored onto another token
// still works.
KeyStatus
Pkcs11Unwrap(const ProviderUri &provider, const WrappedKey &wrapped, const KeyOptions &options,
             SecretBuffer *out, std::string *error)
{
   Token t;
   // The URI's label and id replace the recorded ones as a pair. If the URI gives only an id, the
   // recorded label is not added to the search, since the two might describe different keys.
   const bool named = !provider.objectLabel.empty() || !provider.objectId.empty();
   const std::string &label = named ? provider.objectLabel : wrapped.objectLabel;
   const std::vector<uint8_t> &id = named ? provider.objectId : wrapped.objectId;
   CK_OBJECT_HANDLE kek = CK_INVALID_HANDLE;
   std::string foundLabel;
   std::vector<uint8_t> foundId;
   CK_GCM_PARAMS params {};
   CK_MECHANISM mechanism = GcmMechanism(&params, wrapped.iv);
   SecretBuffer key;
   CK_ULONG length = 0;
   CK_RV rv = CKR_OK;
   KeyStatus status = OpenToken(provider, options, false, &t, error);

   if (status == KeyStatus::kOk) {
      status = FindKek(&t, label, id, CKA_DECRYPT, &kek, &foundLabel, &foundId, error);
   }
   if (status == KeyStatus::kOk) {
      // Room for the whole ciphertext, 16 bytes more than the key needs; Resize cuts it to the
      // true length after decryption.
      status = key.Allocate(wrapped.wrapped.size(), error);
   }
   if (status != KeyStatus::kOk) {
      return status;
   }
   length = key.Capacity();
   rv = t.module->C_DecryptInit(t.session, &mechanism, kek);
   if (rv == CKR_OK) {
      rv = t.module->C_Decrypt(t.session, const_cast<uint8_t *>(wrapped.wrapped.data()),
                               wrapped.wrapped.size(), key.Data(), &length);
   }
   if (rv != CKR_OK || length != wrapped.wrapped.size() - kTagBits / 8) {
      std::string which;
      // Picks the more telling hint: a different serial means another token, and only on the same
      // token is the key's id compared. If both agree, no hint is added.
      if (t.serial != wrapped.tokenSerial) {
         which = " (the disk was sealed on token '" + wrapped.tokenLabel + "' serial " +
                 wrapped.tokenSerial + ")";
      } else if (foundId != wrapped.objectId) {
         which = " (the disk was sealed with the key " +
                 KeyName(wrapped.objectLabel, wrapped.objectId) + ")";
      }
      *error = "pkcs11 provider: the key " + KeyName(foundLabel, foundId) + " on " + t.Name() +
               " does not open the wrapped sealing key: it is not the key-encryption key the "
               "disk was sealed with" + which + "; give the URI of that key, or restore it "
               "from the token's backup";
      return KeyStatus::kWrongKek;
   }
   key.Resize(length);
   *out = std::move(key);
   return KeyStatus::kOk;
}

}  // namespace internal

// Generates the KEK on the token, so its value never exists in this process. A label or id that is
// already taken is refused, as data wrapped under the existing key may still depend on it.
KeyStatus
CreateTokenKek(const ProviderUri &provider, const KeyOptions &options, std::string *error)
{
   Token t;
   std::vector<CK_OBJECT_HANDLE> existing;
   std::vector<uint8_t> id = provider.objectId;
   std::string label = provider.objectLabel;
   CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
   CK_KEY_TYPE type = CKK_AES;
   CK_ULONG length = kKekBytes;
   CK_BBOOL yes = CK_TRUE;
   CK_BBOOL no = CK_FALSE;
   CK_MECHANISM mechanism {CKM_AES_KEY_GEN, nullptr, 0};
   CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
   CK_RV rv = CKR_OK;
   KeyStatus status = provider.kind == ProviderKind::kPkcs11 ? RequireObject(provider, error)
                                                             : KeyStatus::kBadUri;

   if (provider.kind != ProviderKind::kPkcs11) {
      *error = "key provider: only a pkcs11: URI names a key to create on a token";
   }
   if (status == KeyStatus::kOk) {
      // Read-write, because a token object cannot be created in a read-only session.
      status = OpenToken(provider, options, true, &t, error);
   }
   // Label and id are searched one after the other so that either one in use is enough to refuse.
   // A joint search would miss a key labelled kek with id 1 when kek with id 2 is asked for.
   if (status == KeyStatus::kOk && !label.empty()) {
      status = FindKeys(&t, label, {}, 1, &existing, error);
   }
   if (status == KeyStatus::kOk && existing.empty() && !id.empty()) {
      status = FindKeys(&t, "", id, 1, &existing, error);
   }
   if (status == KeyStatus::kOk && !existing.empty()) {
      *error = "pkcs11 provider: " + t.Name() + " already holds a secret key " +
               KeyName(label, id) + "; a key-encryption key is never replaced (disks may need "
               "it): choose another object label or id";
      status = KeyStatus::kKekExists;
   }
   if (status != KeyStatus::kOk) {
      return status;
   }
   // A URI with only a label gets a random id, so that the new key can still be told from a later
   // one with the same label.
   if (id.empty()) {
      id.resize(kIdBytes);
      if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
         *error = "pkcs11 provider: the random generator failed to make a key id";
         return KeyStatus::kCryptoError;
      }
   }
   // Only encrypt and decrypt: the sealing key never becomes a token object, and a key that may
   // not wrap cannot be used to export other keys from the token.
   CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_VALUE_LEN, &length, sizeof length},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_SENSITIVE, &yes, sizeof yes},
      {CKA_EXTRACTABLE, &no, sizeof no},
      {CKA_ENCRYPT, &yes, sizeof yes},
      {CKA_DECRYPT, &yes, sizeof yes},
      {CKA_WRAP, &no, sizeof no},
      {CKA_UNWRAP, &no, sizeof no},
      {CKA_SIGN, &no, sizeof no},
      {CKA_VERIFY, &no, sizeof no},
      {CKA_LABEL, label.data(), label.size()},
      {CKA_ID, id.data(), id.size()},
   };
   // The template asks for a token object, which stays after the session closes. The handle is
   // valid only for this run, so it is dropped; later calls find the key by label or id.
   rv = t.module->C_GenerateKey(t.session, &mechanism, tmpl, sizeof tmpl / sizeof tmpl[0], &key);
   if (rv != CKR_OK) {
      *error = "pkcs11 provider: " + t.Name() + " could not generate an AES-256 key (" +
               RvText(rv) + ")";
      return KeyStatus::kTokenError;
   }
   return KeyStatus::kOk;
}

// Goes through FindKek, so the name must match exactly one key and that key must pass the same
// checks as for unwrapping; other secret keys on the token are refused. Whatever was wrapped under
// the key cannot be unwrapped afterwards unless the token has a backup of it.
KeyStatus
DestroyTokenKek(const ProviderUri &provider, const KeyOptions &options, std::string *error)
{
   Token t;
   CK_OBJECT_HANDLE kek = CK_INVALID_HANDLE;
   std::string foundLabel;
   std::vector<uint8_t> foundId;
   CK_RV rv = CKR_OK;
   KeyStatus status = provider.kind == ProviderKind::kPkcs11 ? RequireObject(provider, error)
                                                             : KeyStatus::kBadUri;
   if (provider.kind != ProviderKind::kPkcs11) {
      *error = "key provider: only a pkcs11: URI names a key on a token";
   }
   if (status == KeyStatus::kOk) {
      status = OpenToken(provider, options, true, &t, error);
   }
   if (status == KeyStatus::kOk) {
      // CKA_DECRYPT is the permission asked for because keys made by CreateTokenKek have it, and
      // it is what marks a key that can open existing records.
      status = FindKek(&t, provider.objectLabel, provider.objectId, CKA_DECRYPT, &kek,
                       &foundLabel, &foundId, error);
   }
   if (status != KeyStatus::kOk) {
      return status;
   }
   rv = t.module->C_DestroyObject(t.session, kek);
   if (rv != CKR_OK) {
      *error = "pkcs11 provider: " + t.Name() + " could not destroy the key " +
               KeyName(foundLabel, foundId) + " (" + RvText(rv) + ")";
      return KeyStatus::kTokenError;
   }
   return KeyStatus::kOk;
}

}  // namespace tarvo::keys
