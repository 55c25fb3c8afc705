// Key providers: wrapping and unwrapping a sealing key with each provider (a SoftHSM2 token made
// for the test, a key file, a passphrase file), the failures an operator meets and their words,
// what a wrapped-key record may hold, and the memory secrets live in.
//
// The token tests need softhsm2 (scripts/setup installs it); they fail rather than skip when it is
// missing, so a machine without it cannot pass for one that tested the token.
#include "framework/keys/keys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace tarvo::keys;

namespace {

// MakeToken gives the token this label and TokenUri looks it up by the same one, so both must use
// this constant; the pkcs11_token_absent row shows what a differing label leads to.
constexpr char kTokenLabel[] = "tarvo-test";
// Both PINs hold characters a shell may treat specially, which is why MakeToken puts them in
// single quotes. A new value must not contain a single quote itself.
constexpr char kSoPin[] = "so-Qx7!pin";
constexpr char kPin[] = "user-Qx7!pin";
// The passphrase_wrong row writes this text with just its first letter in upper case, so the two
// have to be changed together for that row to stay a near miss.
constexpr char kPassphrase[] = "correct horse battery staple";
// The least Argon2id cost the provider accepts, so that the tests stay quick.
constexpr char kQuickPassphraseUri[] = "passphrase:memory-kib=65536;iterations=1;lanes=1";

// Puts a new file with exactly this content and mode at `path`. An ASSERT failing here returns
// from this helper only, so a caller that must stop as well wraps the call in
// ASSERT_NO_FATAL_FAILURE.
void
WriteFile(const std::string &path, const std::string &content, mode_t mode)
{
   // O_EXCL below refuses a path that exists, and rows rewrite files MakeProvider has already
   // made. Removing a path that is not there is no error.
   std::filesystem::remove(path);
   const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
   ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
   ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
   // The mode given to open is cut down by the umask: 0666 under umask 022 would come out as 0644.
   // Setting it again on the descriptor gives the exact mode the permission checks are tested
   // with.
   ASSERT_EQ(fchmod(fd, mode), 0);
   close(fd);
}

// A file that cannot be opened reads as an empty string with no failure of its own, so callers
// compare or size-check what they get.
std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

// Writes the high half of each byte first, so 0x3f becomes "3f" or "3F". ExpectNoWindow calls it
// once for each case, as a leaked key could be printed either way.
std::string
Hex(const uint8_t *bytes, std::size_t size, bool upper)
{
   const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
   std::string text;
   for (std::size_t i = 0; i < size; ++i) {
      text += digits[bytes[i] >> 4];
      text += digits[bytes[i] & 15];
   }
   return text;
}

// Every 16-byte window of `secret`, raw and in hex, is absent from `haystack`.
void
ExpectNoWindow(const std::string &haystack, const uint8_t *secret, std::size_t size,
               const char *what)
{
   // A shorter secret would give the loop no window and let the check pass without looking at
   // anything. A 16-byte secret gives one window, a 32-byte one 17 and a 64-byte one 49.
   ASSERT_GE(size, 16u);
   for (std::size_t at = 0; at + 16 <= size; ++at) {
      // The string is built with an explicit length because key bytes may be zero, and a zero must
      // not end the window early.
      const std::string raw(reinterpret_cast<const char *>(secret + at), 16);
      EXPECT_EQ(haystack.find(raw), std::string::npos) << what << " window at " << at;
      EXPECT_EQ(haystack.find(Hex(secret + at, 16, false)), std::string::npos)
         << what << " hex window at " << at;
      EXPECT_EQ(haystack.find(Hex(secret + at, 16, true)), std::string::npos)
         << what << " HEX window at " << at;
   }
}

// The words a message of this provider has to begin with. Tests check them with rfind(words, 0) ==
// 0, which matches at position 0 and nowhere else.
const char *
ProviderWords(ProviderKind kind)
{
   switch (kind) {
   case ProviderKind::kPkcs11: return "pkcs11 provider: ";
   case ProviderKind::kFile: return "file provider: ";
   case ProviderKind::kPassphrase: return "passphrase provider: ";
   }
   // Reached just for a value outside the three enumerators. An empty prefix would match the start
   // of any message, so a new provider kind needs its own case above.
   return "";
}

// One provider, made ready in the test's own folder.
struct Provider {
   ProviderKind kind = ProviderKind::kFile;
   std::string uri;             // what it wraps with
   std::string unwrapUri;       // what it unwraps with (a failure row may change it)
   // Used for both the wrap and the unwrap, so a row that edits it after the wrap changes the
   // unwrap alone.
   KeyOptions options;
   std::string secretFile;      // the PIN file, key file or passphrase file
   // Stays empty for the file provider, whose KEK is raw bytes and is looked for with
   // ExpectNoWindow instead.
   std::vector<std::string> secrets;  // typed secrets that must never show in a record or text
};

// Gives a test a private folder and the means to build a working provider in it. A test usually
// calls MakeProvider, wraps with `uri`, perhaps spoils something, then unwraps with `unwrapUri`.
// The token's configuration travels in an environment variable, which is process-wide state that
// TearDown has to clear.
class KeysTest : public ::testing::Test {
 protected:
   void
   SetUp() override
   {
      // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
      // not a pointer to a literal. The folder it makes has mode 0700, which the key file checks
      // on parent folders depend on.
      char pattern[] = "/tmp/tarvo-keys-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir_ = pattern;
   }

   void
   TearDown() override
   {
      // MakeToken points this at a file inside dir_. Left set, it would lead later tests in this
      // process to a configuration that is deleted a few lines below.
      unsetenv("SOFTHSM2_CONF");
      // A row may have left a directory without write access for its owner.
      std::error_code ignored;
      for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_, ignored)) {
         if (entry.is_directory(ignored)) {
            chmod(entry.path().c_str(), 0700);
         }
      }
      // The error_code form reports trouble through `ignored` instead of throwing, so an
      // incomplete cleanup does not turn a passed test into a failed one.
      std::filesystem::remove_all(dir_, ignored);
   }

   std::string Path(const std::string &name) const { return dir_ + "/" + name; }

   // A token of the test's own, SOFTHSM2_CONF pointing at it.
   void
   MakeToken()
   {
      // Checked before the script runs so that a machine without the module fails with the name of
      // what to install.
      ASSERT_EQ(access(TARVO_SOFTHSM_MODULE, R_OK), 0)
         << TARVO_SOFTHSM_MODULE << " is missing: softhsm2 is not installed (scripts/setup "
         << "installs it)";
      // The script takes a folder, a label, the SO PIN and the user PIN, in that order. The folder
      // and label go in unquoted and so must hold no spaces or shell characters.
      const std::string command = std::string(TARVO_SOFTHSM_TOKEN_SCRIPT) + " " + Path("hsm") +
                                  " " + kTokenLabel + " '" + kSoPin + "' '" + kPin + "'";
      FILE *pipe = popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      char line[4096] = {};
      // The result is kept and checked only after pclose, so the pipe is closed on either outcome
      // and a failed script is reported as such before a missing line is.
      const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
      ASSERT_EQ(pclose(pipe), 0) << "softhsm_token.sh failed: is softhsm2 installed?";
      ASSERT_TRUE(got);
      std::string conf(line);
      // The script's first output line is the configuration path. For "/a/b\n" the last character
      // that is no newline is at 3, so the erase starts at 4 and leaves "/a/b"; for a bare newline
      // npos + 1 wraps to 0 and the string becomes empty.
      conf.erase(conf.find_last_not_of('\n') + 1);
      ASSERT_EQ(setenv("SOFTHSM2_CONF", conf.c_str(), 1), 0);
   }

   // For token "t", module "/m.so" and PIN file "/p" this gives
   // "pkcs11:token=t;object=kek?module-path=/m.so&pin-source=file:/p". The values go in without
   // percent-encoding, so they must need none. An empty `pinFile` drops the pin-source, which is
   // what makes the provider ask for the PIN.
   static std::string
   TokenUri(const std::string &token, const std::string &modulePath, const std::string &pinFile)
   {
      std::string uri = "pkcs11:token=" + token + ";object=kek?module-path=" + modulePath;
      if (!pinFile.empty()) {
         uri += "&pin-source=file:" + pinFile;
      }
      return uri;
   }

   // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a
   // refused URI the test is marked as failed but goes on with whatever `parsed` holds.
   static ProviderUri
   Parsed(const std::string &uri)
   {
      ProviderUri parsed;
      std::string error;
      EXPECT_EQ(ParseProviderUri(uri, &parsed, &error), KeyStatus::kOk) << error;
      return parsed;
   }

   // Makes the provider's KEK and secret. `asked`: the secret comes from options.ask, not a file.
   void
   MakeProvider(ProviderKind kind, Provider *p, bool asked = false)
   {
      std::string error;
      p->kind = kind;
      switch (kind) {
      case ProviderKind::kPkcs11:
         // Comes first because it sets SOFTHSM2_CONF, without which CreateTokenKek below would not
         // find this test's token.
         ASSERT_NO_FATAL_FAILURE(MakeToken());
         p->secretFile = Path("pin");
         ASSERT_NO_FATAL_FAILURE(WriteFile(p->secretFile, std::string(kPin) + "\n", 0600));
         // When the PIN is asked for, the file is still written but the URI leaves it out, so
         // nothing leads the provider to it.
         p->uri = TokenUri(kTokenLabel, TARVO_SOFTHSM_MODULE, asked ? "" : p->secretFile);
         p->secrets = {kPin, kSoPin};
         {
            // A copy, so the asker that serves the KEK's creation does not stay in p->options.
            // Tests of typed secrets install askers of their own and count their calls.
            KeyOptions options = p->options;
            if (asked) {
               options.ask = Answer(kPin);
            }
            ASSERT_EQ(CreateTokenKek(Parsed(p->uri), options, &error), KeyStatus::kOk) << error;
         }
         break;
      case ProviderKind::kFile:
         // The key file gets a folder of its own so that rows can change that folder's mode or
         // owner while dir_ stays as it was.
         ASSERT_EQ(mkdir(Path("keys").c_str(), 0700), 0);
         p->secretFile = Path("keys/kek");
         p->uri = "file:" + p->secretFile;
         ASSERT_EQ(CreateKeyFile(p->secretFile, &error), KeyStatus::kOk) << error;
         break;
      case ProviderKind::kPassphrase:
         p->secretFile = Path("passphrase");
         ASSERT_NO_FATAL_FAILURE(WriteFile(p->secretFile, std::string(kPassphrase) + "\n", 0600));
         p->uri = kQuickPassphraseUri;
         // With `asked` set the option stays empty, and the asker is then the one source for the
         // passphrase.
         if (!asked) {
            p->options.passphraseFile = p->secretFile;
         }
         p->secrets = {kPassphrase};
         break;
      }
      // The two URIs start out equal, so an unwrap fails for the reason a row introduces and not
      // because it was aimed at another provider.
      p->unwrapUri = p->uri;
   }

   // An asker that always answers `secret`, counting its calls.
   static SecretAsker
   Answer(std::string secret, int *calls = nullptr)
   {
      // The secret is captured by value and lives as long as the asker. `calls` is a bare pointer,
      // so the counter it points to must outlive the asker; null turns counting off.
      return [secret, calls](const SecretRequest &, SecretBuffer *out, std::string *error) {
         if (calls != nullptr) {
            ++*calls;
         }
         return out->Assign(secret.data(), secret.size(), error);
      };
   }

   std::string dir_;  // the test's own folder (mode 0700), removed in TearDown
};

// ---- every provider ----------------------------------------------------------------------

class ProviderTest : public KeysTest, public ::testing::WithParamInterface<ProviderKind> {};

// Supplies the last part of each parameterized test's name. gtest wants these unique within a
// suite and made of letters, digits and underscores, so the names ProviderKindName returns have to
// fit that.
std::string
KindName(const ::testing::TestParamInfo<ProviderKind> &info)
{
   return ProviderKindName(info.param);
}

// Takes a 64-byte key through the whole path of a sealed disk: wrap, serialize, parse, unwrap,
// compare. The token and file URIs carry all that is needed to reach the KEK, while the passphrase
// file comes from p.options.
TEST_P(ProviderTest, WrapThenUnwrapGivesTheKeyBack)
{
   Provider p;
   SecretBuffer key;
   SecretBuffer back;
   WrappedKey wrapped;
   WrappedKey parsed;
   std::string error;
   ASSERT_NO_FATAL_FAILURE(MakeProvider(GetParam(), &p));
   ASSERT_EQ(RandomSecret(64, &key, &error), KeyStatus::kOk);
   ASSERT_EQ(WrapKey(Parsed(p.uri), key, p.options, &wrapped, &error), KeyStatus::kOk) << error;

   // Through its text, as the disk keeps it, and unwrapped with the URI the record names.
   const std::string text = SerializeWrappedKey(wrapped);
   ASSERT_EQ(ParseWrappedKey(text, &parsed, &error), KeyStatus::kOk) << error << "\n" << text;
   EXPECT_EQ(SerializeWrappedKey(parsed), text);
   // The unwrap below uses the URI from the parsed record and not p.uri, so the record must bring
   // it back unchanged.
   EXPECT_EQ(parsed.providerUri, p.uri);
   EXPECT_EQ(parsed.kind, GetParam());
   ASSERT_EQ(UnwrapKey(Parsed(parsed.providerUri), parsed, p.options, &back, &error),
             KeyStatus::kOk)
      << error;
   EXPECT_TRUE(SecretsEqual(key, back));

   // A second wrap of the same key differs (fresh nonce, salt): no record repeats another.
   WrappedKey again;
   ASSERT_EQ(WrapKey(Parsed(p.uri), key, p.options, &again, &error), KeyStatus::kOk) << error;
   // The file provider is left out because AES key wrap with padding is deterministic: the same
   // KEK and key give the same bytes. The passphrase provider uses that mechanism too, but a fresh
   // salt gives it a different KEK per wrap, and the token's GCM takes a fresh IV.
   if (GetParam() != ProviderKind::kFile) {
      EXPECT_NE(again.wrapped, wrapped.wrapped);
   }
}

TEST_P(ProviderTest, RecordHoldsNeitherKeyNorSecret)
{
   Provider p;
   SecretBuffer key;
   WrappedKey wrapped;
   std::string error;
   ASSERT_NO_FATAL_FAILURE(MakeProvider(GetParam(), &p));
   ASSERT_EQ(RandomSecret(64, &key, &error), KeyStatus::kOk);
   ASSERT_EQ(WrapKey(Parsed(p.uri), key, p.options, &wrapped, &error), KeyStatus::kOk) << error;
   const std::string text = SerializeWrappedKey(wrapped);

   // Looking for 16-byte pieces instead of the whole 64-byte key also catches a record that leaks
   // just part of it.
   ExpectNoWindow(text, key.Data(), key.Size(), "sealing key");
   if (GetParam() == ProviderKind::kFile) {
      const std::string kek = ReadFile(p.secretFile);
      ExpectNoWindow(text, reinterpret_cast<const uint8_t *>(kek.data()), kek.size(), "KEK");
   }
   // Typed secrets are searched for whole: both PINs are shorter than the 16 bytes ExpectNoWindow
   // requires.
   for (const std::string &secret : p.secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "a PIN or passphrase is in the record";
   }
}

// What the provider's KEK or secret turns into when it is the wrong one.
struct WrongSecret {
   // The status UnwrapKey must return once the secret has been spoiled.
   KeyStatus status;
   // A part of the expected message, not all of it, since the rest holds paths that differ from
   // run to run.
   const char *words;
};

// Spoils the secret where it lies and returns what the next unwrap should report. The file case
// puts a well-formed new key in place, so the unwrap has to notice a different key and not a
// malformed file.
WrongSecret
MakeSecretWrong(ProviderKind kind, Provider *p)
{
   std::string error;
   switch (kind) {
   case ProviderKind::kPkcs11:
      WriteFile(p->secretFile, "not-the-pin\n", 0600);
      return {KeyStatus::kWrongPin, "refused the PIN in"};
   case ProviderKind::kFile:
      std::filesystem::remove(p->secretFile);
      EXPECT_EQ(CreateKeyFile(p->secretFile, &error), KeyStatus::kOk) << error;
      return {KeyStatus::kWrongKek, "is not the key-encryption key the disk was sealed with"};
   case ProviderKind::kPassphrase:
      WriteFile(p->secretFile, "not the passphrase\n", 0600);
      return {KeyStatus::kWrongPassphrase, "wrong passphrase in"};
   }
   return {KeyStatus::kOk, ""};
}

// The wrap has to come before the secret is spoiled. In the other order the token would refuse the
// wrap itself, and the file and passphrase providers would wrap with the new secret and later
// unwrap with it.
TEST_P(ProviderTest, WrongKekOrSecretIsDetected)
{
   Provider p;
   SecretBuffer key;
   SecretBuffer back;
   WrappedKey wrapped;
   std::string error;
   ASSERT_NO_FATAL_FAILURE(MakeProvider(GetParam(), &p));
   ASSERT_EQ(RandomSecret(32, &key, &error), KeyStatus::kOk);
   ASSERT_EQ(WrapKey(Parsed(p.uri), key, p.options, &wrapped, &error), KeyStatus::kOk) << error;
   const WrongSecret wrong = MakeSecretWrong(GetParam(), &p);

   // The same string served the earlier calls; clearing it makes sure the words found below come
   // from this unwrap.
   error.clear();
   EXPECT_EQ(UnwrapKey(Parsed(p.unwrapUri), wrapped, p.options, &back, &error), wrong.status)
      << KeyStatusName(wrong.status) << ": " << error;
   EXPECT_NE(error.find(wrong.words), std::string::npos) << error;
   EXPECT_EQ(error.rfind(ProviderWords(GetParam()), 0), 0u) << error;
   // A refused unwrap must leave no key bytes behind, not even partial ones, in case a caller
   // overlooks the status.
   EXPECT_TRUE(back.Empty());
}

INSTANTIATE_TEST_SUITE_P(Providers, ProviderTest,
                         ::testing::Values(ProviderKind::kPkcs11, ProviderKind::kFile,
                                           ProviderKind::kPassphrase),
                         KindName);

// ---- secrets that are typed: the caller's bounded retry through the asker -------------------

class AskedTest : public KeysTest, public ::testing::WithParamInterface<ProviderKind> {};

// Shows how the work is split: UnwrapKey asks once per call and reports a wrong secret, and the
// loop that tries again belongs to the caller.
TEST_P(AskedTest, CallerRetriesAWrongTypedSecret)
{
   Provider p;
   SecretBuffer key;
   WrappedKey wrapped;
   std::string error;
   const std::string right = GetParam() == ProviderKind::kPkcs11 ? kPin : kPassphrase;
   ASSERT_NO_FATAL_FAILURE(MakeProvider(GetParam(), &p, true));
   ASSERT_EQ(RandomSecret(64, &key, &error), KeyStatus::kOk);
   KeyOptions wrapOptions;
   // Records what was asked for as well as how often. A wrap with a token asks for its PIN, while
   // a wrap with a passphrase asks for a new one, the kind the terminal makes the user type twice.
   std::vector<SecretKind> wrapKinds;
   wrapOptions.ask = [&](const SecretRequest &request, SecretBuffer *out, std::string *why) {
      wrapKinds.push_back(request.kind);
      return out->Assign(right.data(), right.size(), why);
   };
   const ProviderUri provider = Parsed(p.uri);
   // Confirms the setup: if the secret came from a file, the askers below would not run and the
   // retry would go untested.
   ASSERT_TRUE(SecretIsAsked(provider, wrapOptions));
   ASSERT_EQ(WrapKey(provider, key, wrapOptions, &wrapped, &error), KeyStatus::kOk) << error;
   ASSERT_EQ(wrapKinds.size(), 1u);
   EXPECT_EQ(wrapKinds[0], GetParam() == ProviderKind::kPkcs11 ? SecretKind::kPin
                                                               : SecretKind::kNewPassphrase);

   // The first answer is wrong, the second right: the caller's loop of at most three tries.
   std::vector<std::string> answers = {"typo", right};
   std::size_t asked = 0;
   KeyOptions options;
   options.ask = [&](const SecretRequest &, SecretBuffer *out, std::string *why) {
      // The index stops at the last answer: calls 0, 1 and 2 get "typo", the right secret and the
      // right secret again. An unexpected extra call is thus answered and shows up in the `asked`
      // count instead of reading past the vector.
      const std::string &answer = answers[asked < answers.size() ? asked : answers.size() - 1];
      ++asked;
      return out->Assign(answer.data(), answer.size(), why);
   };
   SecretBuffer back;
   KeyStatus status = KeyStatus::kOk;
   std::vector<KeyStatus> seen;
   for (int attempt = 0; attempt < 3; ++attempt) {
      status = UnwrapKey(provider, wrapped, options, &back, &error);
      seen.push_back(status);
      // Only a wrong PIN or passphrase is worth another try. Here attempt 0 reports the wrong
      // secret and attempt 1 succeeds and breaks out, so `seen` ends with two entries and the
      // third try is not used.
      if (status != KeyStatus::kWrongPin && status != KeyStatus::kWrongPassphrase) {
         break;
      }
   }
   ASSERT_EQ(status, KeyStatus::kOk) << error;
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0], GetParam() == ProviderKind::kPkcs11 ? KeyStatus::kWrongPin
                                                          : KeyStatus::kWrongPassphrase);
   EXPECT_EQ(asked, 2u);
   EXPECT_TRUE(SecretsEqual(key, back));
}

// The file provider is missing here because it has no typed secret; SecretIsAsked is false for it.
INSTANTIATE_TEST_SUITE_P(Providers, AskedTest,
                         ::testing::Values(ProviderKind::kPkcs11, ProviderKind::kPassphrase),
                         KindName);

TEST_F(KeysTest, SecretIsAskedOnlyWithoutAFile)
{
   KeyOptions none;
   KeyOptions file;
   file.passphraseFile = "/root/passphrase";
   const std::string module = std::string("module-path=") + TARVO_SOFTHSM_MODULE;
   // What decides differs by provider. For a token it is whether the URI has a pin-source, for a
   // passphrase whether the options name a file, and a key file needs no secret at all.
   EXPECT_TRUE(SecretIsAsked(Parsed("pkcs11:token=a;object=k?" + module), none));
   EXPECT_FALSE(SecretIsAsked(Parsed("pkcs11:token=a;object=k?" + module +
                                     "&pin-source=file:/root/pin"),
                              none));
   EXPECT_TRUE(SecretIsAsked(Parsed("passphrase"), none));
   EXPECT_FALSE(SecretIsAsked(Parsed("passphrase"), file));
   EXPECT_FALSE(SecretIsAsked(Parsed("file:/root/kek"), none));
}

// ---- the terminal --------------------------------------------------------------------

// Runs AskOnTerminal in a child whose controlling terminal is a new pty, types `lines` into it
// after each prompt, and returns what the terminal showed and what the child got.
struct TerminalRun {
   std::string shown;   // everything the child wrote to the terminal
   // Starts as an error so that a child that dies before reporting is not taken for one that
   // succeeded.
   KeyStatus status = KeyStatus::kIoError;
   std::string answer;  // the secret the child read
};

// Reads what the pty shows next into `shown`; false when nothing comes or the child closed it.
bool
ReadMore(int master, std::string *shown)
{
   struct pollfd p = {master, POLLIN, 0};
   char buf[256];
   // Waits up to ten seconds, so a child that hangs without writing ends in a test failure instead
   // of blocking the run. A timeout and a poll error both count as nothing more to read.
   if (poll(&p, 1, 10000) <= 0) {
      return false;
   }
   const ssize_t n = read(master, buf, sizeof buf);
   // Once the last slave descriptor is closed, Linux fails a read of the master with EIO instead
   // of returning 0. Both mean the child is done.
   if (n <= 0) {
      return false;
   }
   shown->append(buf, static_cast<std::size_t>(n));
   return true;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa". The prompt mark it is used with cannot overlap itself.
std::size_t
CountOf(const std::string &text, const std::string &what)
{
   std::size_t count = 0;
   for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
   }
   return count;
}

// The parent plays the user at the master end while the child asks at the slave end. The child's
// result comes back over a separate pipe as status, size and bytes, so it cannot mix with what the
// terminal shows.
TerminalRun
AskThroughPty(SecretKind kind, const std::vector<std::string> &lines)
{
   TerminalRun run;
   int master = -1;
   int slave = -1;
   int result[2] = {-1, -1};
   EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
   EXPECT_EQ(pipe(result), 0);
   const pid_t child = fork();
   if (child == 0) {
      close(master);
      close(result[0]);
      // A process can take a controlling terminal only as the leader of a session that has none.
      // setsid makes the child such a leader, and the ioctl then gives it this pty instead of the
      // terminal the tests were started from.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      SecretRequest request;
      request.kind = kind;
      request.prompt = "Secret please";
      SecretBuffer out;
      std::string error;
      const int status = static_cast<int>(AskOnTerminal(request, &out, &error));
      // Sent ahead of the bytes so the parent knows how many to expect, and zero when no secret
      // was read.
      const uint32_t size = static_cast<uint32_t>(out.Size());
      (void)!write(result[1], &status, sizeof status);
      (void)!write(result[1], &size, sizeof size);
      (void)!write(result[1], out.Data(), size);
      // Leaves without running exit handlers or flushing the stdio buffers inherited from the
      // parent, which would otherwise print buffered test output a second time.
      _exit(0);
   }
   // The parent must drop its own copies of the child's ends. With the slave still open here, the
   // master would not report the child's exit; with the pipe's write end open, a read would block
   // forever if the child died early.
   close(slave);
   close(result[1]);
   for (std::size_t i = 0; i < lines.size(); ++i) {
      // Each line is typed only once its prompt is shown: the prompt flushes earlier input.
      while (CountOf(run.shown, ": ") < i + 1) {
         if (!ReadMore(master, &run.shown)) {
            ADD_FAILURE() << "no prompt " << i + 1 << "; shown: " << run.shown;
            break;
         }
      }
      // The terminal hands input over line by line, so the newline is what completes the answer.
      EXPECT_EQ(write(master, (lines[i] + "\n").data(), lines[i].size() + 1),
                static_cast<ssize_t>(lines[i].size() + 1));
   }
   int status = 0;
   uint32_t size = 0;
   // The size is bounded before the string is resized, so a garbled count cannot cause a huge
   // allocation. If any part is missing, `run` keeps its error status and empty answer.
   if (read(result[0], &status, sizeof status) == sizeof status &&
       read(result[0], &size, sizeof size) == sizeof size && size < 4096) {
      run.status = static_cast<KeyStatus>(status);
      run.answer.resize(size);
      if (size > 0 && read(result[0], run.answer.data(), size) != static_cast<ssize_t>(size)) {
         run.answer.clear();
      }
   }
   // What the terminal showed after the last line, until the child closed it.
   while (ReadMore(master, &run.shown)) {
   }
   int wstatus = 0;
   // The exit status is not looked at, as the verdict came through the pipe. The wait comes before
   // the master is closed because closing it hangs up the child's terminal.
   waitpid(child, &wstatus, 0);
   close(master);
   close(result[0]);
   return run;
}

// A pty with echo on sends typed characters back to the master, where they would land in `shown`.
// Finding the prompt there but not the secret shows that echo was off while the secret was typed.
TEST_F(KeysTest, TerminalAsksWithoutEcho)
{
   const TerminalRun pin = AskThroughPty(SecretKind::kPin, {"typed-Qx7!secret"});
   EXPECT_EQ(pin.status, KeyStatus::kOk);
   EXPECT_EQ(pin.answer, "typed-Qx7!secret");
   EXPECT_NE(pin.shown.find("Secret please: "), std::string::npos) << pin.shown;
   EXPECT_EQ(pin.shown.find("typed-Qx7!secret"), std::string::npos) << "echoed: " << pin.shown;

   // A new passphrase is asked twice and must be typed the same both times.
   const TerminalRun same = AskThroughPty(SecretKind::kNewPassphrase, {"new-Qx7!", "new-Qx7!"});
   EXPECT_EQ(same.status, KeyStatus::kOk);
   EXPECT_EQ(same.answer, "new-Qx7!");
   EXPECT_NE(same.shown.find("Secret please (again): "), std::string::npos) << same.shown;
   EXPECT_EQ(same.shown.find("new-Qx7!"), std::string::npos) << "echoed: " << same.shown;
   const TerminalRun differ = AskThroughPty(SecretKind::kNewPassphrase, {"new-Qx7!", "new-Qx8!"});
   // Two different entries give no secret at all, instead of the first or the last one typed.
   EXPECT_EQ(differ.status, KeyStatus::kSecretUnavailable);
   EXPECT_TRUE(differ.answer.empty());
}

// ---- the failures an operator meets, each with its words ---------------------------------

struct FailureRow {
   // Becomes the last part of the test's name, so it must be unique and use just letters, digits
   // and underscores.
   const char *name;
   // Which provider MakeProvider builds, and so which prefix the message must carry.
   ProviderKind kind;
   // Changes the world after a successful wrap.
   std::function<void(KeysTest *, Provider *)> breakIt;
   KeyStatus status;
   const char *words;  // part of the message
};

// The rows' functions are defined outside the class and cannot reach the protected members of
// KeysTest, so this class republishes the two they need. They receive a KeysTest pointer and cast
// it down, which is valid because UnwrapFailsWithItsWords passes its own `this`.
class FailureTest : public KeysTest, public ::testing::WithParamInterface<FailureRow> {
 public:
   using KeysTest::Path;
   static std::string Uri(const std::string &token, const std::string &module,
                          const std::string &pin)
   {
      return TokenUri(token, module, pin);
   }
};

// A row spoils one thing after a good wrap, through the unwrap URI, the secret file, its folder,
// the token or the options. The size rows sit just past the limits: 31 and 33 bytes around a
// 32-byte key, and 1025 against a passphrase limit of 1024. The functions return void, so ASSERT
// works inside them.
const FailureRow kFailures[] = {
   {"pkcs11_token_absent", ProviderKind::kPkcs11,
    [](KeysTest *, Provider *p) {
       // The module and PIN file stay good, so the lookup of the token is the one thing that can
       // fail.
       p->unwrapUri = FailureTest::Uri("absent", TARVO_SOFTHSM_MODULE, p->secretFile);
    },
    KeyStatus::kTokenAbsent, "no token matching token=absent is present"},
   {"pkcs11_wrong_pin", ProviderKind::kPkcs11,
    [](KeysTest *, Provider *p) { WriteFile(p->secretFile, "0000\n", 0600); },
    KeyStatus::kWrongPin, "(wrong PIN)"},
   {"pkcs11_kek_deleted", ProviderKind::kPkcs11,
    [](KeysTest *, Provider *p) {
       std::string error;
       ProviderUri uri;
       ASSERT_EQ(ParseProviderUri(p->uri, &uri, &error), KeyStatus::kOk);
       // The record still names the deleted KEK, so the provider must tell a missing key from an
       // absent token or a refused PIN.
       ASSERT_EQ(DestroyTokenKek(uri, p->options, &error), KeyStatus::kOk) << error;
    },
    KeyStatus::kKekMissing, "the key-encryption key was deleted"},
   {"pkcs11_kek_replaced", ProviderKind::kPkcs11,
    [](KeysTest *, Provider *p) {
       std::string error;
       ProviderUri uri;
       ASSERT_EQ(ParseProviderUri(p->uri, &uri, &error), KeyStatus::kOk);
       ASSERT_EQ(DestroyTokenKek(uri, p->options, &error), KeyStatus::kOk) << error;
       // The new KEK has the same label as the old one, so a lookup by label alone would succeed.
       // The expected status requires the provider to notice that it is a different key.
       ASSERT_EQ(CreateTokenKek(uri, p->options, &error), KeyStatus::kOk) << error;
    },
    KeyStatus::kWrongKek, "is not the key-encryption key the disk was sealed with"},
   {"pkcs11_module_missing", ProviderKind::kPkcs11,
    [](KeysTest *t, Provider *p) {
       // Nothing creates this file, so the path is absolute, as a URI needs, but leads nowhere.
       p->unwrapUri = FailureTest::Uri(kTokenLabel, static_cast<FailureTest *>(t)->Path("none.so"),
                                       p->secretFile);
    },
    KeyStatus::kModuleMissing, "none.so does not exist; install the token's PKCS#11 module"},
   {"pkcs11_module_writable", ProviderKind::kPkcs11,
    [](KeysTest *t, Provider *p) {
       // The mode is changed on a copy in the test's folder, so the installed module keeps its
       // own.
       const std::string copy = static_cast<FailureTest *>(t)->Path("libcopy.so");
       std::filesystem::copy_file(TARVO_SOFTHSM_MODULE, copy);
       chmod(copy.c_str(), 0666);
       p->unwrapUri = FailureTest::Uri(kTokenLabel, copy, p->secretFile);
    },
    KeyStatus::kModuleUnsafe, "can be changed by users other than root"},
   {"pkcs11_pin_file_readable_by_others", ProviderKind::kPkcs11,
    [](KeysTest *, Provider *p) { chmod(p->secretFile.c_str(), 0644); },
    KeyStatus::kSecretUnavailable, "others must not read it"},
   {"file_missing", ProviderKind::kFile,
    [](KeysTest *, Provider *p) { std::filesystem::remove(p->secretFile); },
    KeyStatus::kKeyFileMissing, "does not exist; restore it from its backup"},
   {"file_wrong_owner", ProviderKind::kFile,
    [](KeysTest *, Provider *p) { ASSERT_EQ(chown(p->secretFile.c_str(), 65534, 65534), 0); },
    KeyStatus::kKeyFileUnsafe, "is owned by uid 65534, not by root or the caller"},
   {"file_wrong_mode", ProviderKind::kFile,
    [](KeysTest *, Provider *p) { chmod(p->secretFile.c_str(), 0640); },
    KeyStatus::kKeyFileUnsafe, "has mode 0640; group and others must have no access"},
   {"file_group_writable_dir", ProviderKind::kFile,
    [](KeysTest *t, Provider *) {
       // The key file itself keeps its private mode. Write access to the folder is enough to swap
       // the file for another, so the folder has to be refused too.
       chmod(static_cast<FailureTest *>(t)->Path("keys").c_str(), 0770);
    },
    KeyStatus::kKeyFileUnsafe, "has mode 0770, so other users can replace the key"},
   {"file_world_writable_sticky_dir", ProviderKind::kFile,
    [](KeysTest *t, Provider *) {
       // The sticky bit on a folder keeps users from removing one another's files. It does not
       // earn an exception here: the folder is refused just as one with mode 0770 is.
       chmod(static_cast<FailureTest *>(t)->Path("keys").c_str(), 01777);
    },
    KeyStatus::kKeyFileUnsafe, "has mode 1777, so other users can replace the key"},
   {"file_dir_of_another_user", ProviderKind::kFile,
    [](KeysTest *t, Provider *) {
       // Giving a file or folder to another user takes the privilege to change owners, so this row
       // and file_wrong_owner fail at the ASSERT when the tests run as an ordinary user.
       ASSERT_EQ(chown(static_cast<FailureTest *>(t)->Path("keys").c_str(), 65534, 65534), 0);
    },
    KeyStatus::kKeyFileUnsafe, "is owned by uid 65534, who could replace the key"},
   {"file_not_regular", ProviderKind::kFile,
    [](KeysTest *, Provider *p) {
       // A plain read-only open of a FIFO blocks until a writer appears, and none does here. A
       // provider that opened the path that way would hang this row instead of failing it.
       std::filesystem::remove(p->secretFile);
       ASSERT_EQ(mkfifo(p->secretFile.c_str(), 0600), 0);
    },
    KeyStatus::kKeyFileUnsafe, "is not a regular file"},
   {"file_short", ProviderKind::kFile,
    [](KeysTest *, Provider *p) { WriteFile(p->secretFile, std::string(31, 'k'), 0600); },
    KeyStatus::kKeyFileInvalid, "holds 31 bytes, not the 32 random bytes"},
   {"file_long", ProviderKind::kFile,
    [](KeysTest *, Provider *p) { WriteFile(p->secretFile, std::string(33, 'k'), 0600); },
    KeyStatus::kKeyFileInvalid, "holds more than 32 bytes"},
   {"file_other_key", ProviderKind::kFile,
    [](KeysTest *, Provider *p) {
       // The replacement is a valid 32-byte key file, unlike in file_short and file_long, so only
       // its identity can give it away.
       std::string error;
       std::filesystem::remove(p->secretFile);
       ASSERT_EQ(CreateKeyFile(p->secretFile, &error), KeyStatus::kOk) << error;
    },
    KeyStatus::kWrongKek, "is not the key-encryption key the disk was sealed with"},
   {"passphrase_wrong", ProviderKind::kPassphrase,
    [](KeysTest *, Provider *p) { WriteFile(p->secretFile, "Correct horse battery staple", 0600); },
    KeyStatus::kWrongPassphrase, "wrong passphrase in"},
   {"passphrase_file_missing", ProviderKind::kPassphrase,
    [](KeysTest *, Provider *p) { std::filesystem::remove(p->secretFile); },
    KeyStatus::kSecretUnavailable, "does not exist"},
   {"passphrase_file_empty", ProviderKind::kPassphrase,
    [](KeysTest *, Provider *p) { WriteFile(p->secretFile, "\n", 0600); },
    KeyStatus::kSecretUnavailable, "is empty"},
   {"passphrase_file_too_long", ProviderKind::kPassphrase,
    [](KeysTest *, Provider *p) { WriteFile(p->secretFile, std::string(1025, 'p'), 0600); },
    KeyStatus::kSecretUnavailable, "is longer than 1024 bytes"},
   {"passphrase_nobody_to_ask", ProviderKind::kPassphrase,
    [](KeysTest *, Provider *p) {
       // With the file gone from the options the provider turns to the asker, and the asker's own
       // words must reach the operator after "no passphrase: ".
       p->options.passphraseFile.clear();
       p->options.ask = [](const SecretRequest &, SecretBuffer *, std::string *error) {
          *error = "no terminal here";
          return KeyStatus::kSecretUnavailable;
       };
    },
    KeyStatus::kSecretUnavailable, "no passphrase: no terminal here"},
};

// Runs one row of kFailures: build, wrap, break, unwrap. It checks the status a program would act
// on as well as the words an operator would read.
TEST_P(FailureTest, UnwrapFailsWithItsWords)
{
   const FailureRow &row = GetParam();
   Provider p;
   SecretBuffer key;
   SecretBuffer back;
   WrappedKey wrapped;
   std::string error;
   ASSERT_NO_FATAL_FAILURE(MakeProvider(row.kind, &p));
   ASSERT_EQ(RandomSecret(64, &key, &error), KeyStatus::kOk);
   ASSERT_EQ(WrapKey(Parsed(p.uri), key, p.options, &wrapped, &error), KeyStatus::kOk) << error;
   // Called after the wrap, so the record is good and the failure belongs to the unwrap. The
   // wrapper stops the test when a row could not bring about its own failure.
   ASSERT_NO_FATAL_FAILURE(row.breakIt(this, &p));

   error.clear();
   EXPECT_EQ(UnwrapKey(Parsed(p.unwrapUri), wrapped, p.options, &back, &error), row.status)
      << "expected " << KeyStatusName(row.status) << ": " << error;
   EXPECT_NE(error.find(row.words), std::string::npos) << error;
   EXPECT_EQ(error.rfind(ProviderWords(row.kind), 0), 0u) << error;
   EXPECT_TRUE(back.Empty());
   // For a token the list holds the SO PIN as well as the user PIN, and neither may be quoted back
   // in an error.
   for (const std::string &secret : p.secrets) {
      EXPECT_EQ(error.find(secret), std::string::npos) << "a secret is in the message";
   }
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureRow> &info) {
                            // The row's name gives tests such as
                            // Failures/FailureTest.UnwrapFailsWithItsWords/file_short, which can
                            // be picked out with a filter.
                            return std::string(info.param.name);
                         });

// ---- identities recorded, and what the helpers refuse -----------------------------------

TEST_F(KeysTest, RecordNamesTheKekOfEachProvider)
{
   SecretBuffer key;
   std::string error;
   ASSERT_EQ(RandomSecret(64, &key, &error), KeyStatus::kOk);
   // The three providers share one folder within this test. That works because MakeProvider gives
   // them different names there: "hsm" and "pin", "keys", and "passphrase".
   for (const ProviderKind kind :
        {ProviderKind::kPkcs11, ProviderKind::kFile, ProviderKind::kPassphrase}) {
      SCOPED_TRACE(ProviderKindName(kind));
      Provider p;
      WrappedKey wrapped;
      ASSERT_NO_FATAL_FAILURE(MakeProvider(kind, &p));
      ASSERT_EQ(WrapKey(Parsed(p.uri), key, p.options, &wrapped, &error), KeyStatus::kOk)
         << error;
      switch (kind) {
      case ProviderKind::kPkcs11:
         EXPECT_EQ(wrapped.mechanism, "aes-256-gcm");
         EXPECT_EQ(wrapped.tokenLabel, kTokenLabel);
         // The serial is made along with the token, so the test cannot know its value and checks
         // just that one was recorded.
         EXPECT_FALSE(wrapped.tokenSerial.empty());
         EXPECT_EQ(wrapped.objectLabel, "kek");
         EXPECT_EQ(wrapped.objectId.size(), 16u);  // made by CreateTokenKek
         EXPECT_EQ(wrapped.iv.size(), 12u);
         // GCM leaves the length as it is and appends a 16-byte tag, so a 64-byte key gives 80
         // bytes.
         EXPECT_EQ(wrapped.wrapped.size(), key.Size() + 16);
         break;
      case ProviderKind::kFile:
         EXPECT_EQ(wrapped.mechanism, "aes-256-kwp");
         // The record keeps the resolved path, so the expectation resolves symbolic links as well,
         // for instance when /tmp is one.
         EXPECT_EQ(wrapped.kekPath, std::filesystem::canonical(p.secretFile).string());
         EXPECT_EQ(wrapped.kekFingerprint.size(), 16u);
         // Key wrap with padding rounds up to a multiple of 8 and adds 8 bytes. A 64-byte key
         // needs no padding and comes out as 72 bytes.
         EXPECT_EQ(wrapped.wrapped.size(), key.Size() + 8);
         break;
      case ProviderKind::kPassphrase:
         EXPECT_EQ(wrapped.mechanism, "aes-256-kwp");
         // These three repeat the cost written in kQuickPassphraseUri and must change with it.
         EXPECT_EQ(wrapped.argon2.memoryKiB, 65536u);
         EXPECT_EQ(wrapped.argon2.iterations, 1u);
         EXPECT_EQ(wrapped.argon2.lanes, 1u);
         EXPECT_EQ(wrapped.salt.size(), 16u);
         break;
      }
   }
}

TEST_F(KeysTest, PassphraseWithoutCostIsCalibratedHere)
{
   Provider p;
   SecretBuffer key;
   SecretBuffer back;
   WrappedKey wrapped;
   std::string error;
   ASSERT_NO_FATAL_FAILURE(MakeProvider(ProviderKind::kPassphrase, &p));
   ASSERT_EQ(RandomSecret(64, &key, &error), KeyStatus::kOk);
   // Uses the bare URI in place of p.uri, while p.options still supplies the passphrase file. With
   // no cost in the URI, the wrap has to choose one and store it in the record.
   ASSERT_EQ(WrapKey(Parsed("passphrase"), key, p.options, &wrapped, &error), KeyStatus::kOk)
      << error;
   EXPECT_EQ(wrapped.argon2.memoryKiB, kDefaultArgon2MemoryKiB);
   EXPECT_EQ(wrapped.argon2.lanes, kDefaultArgon2Lanes);
   // The iteration count is calibrated on the machine running the test, so only its lower bound
   // can be checked.
   EXPECT_GE(wrapped.argon2.iterations, 1u);
   // This URI names no cost either, so the unwrap can succeed only by using the one kept in the
   // record.
   ASSERT_EQ(UnwrapKey(Parsed("passphrase"), wrapped, p.options, &back, &error), KeyStatus::kOk)
      << error;
   EXPECT_TRUE(SecretsEqual(key, back));
}

TEST_F(KeysTest, RecordOfAnotherProviderIsRefused)
{
   Provider p;
   SecretBuffer key;
   SecretBuffer back;
   WrappedKey wrapped;
   std::string error;
   ASSERT_NO_FATAL_FAILURE(MakeProvider(ProviderKind::kFile, &p));
   ASSERT_EQ(RandomSecret(64, &key, &error), KeyStatus::kOk);
   ASSERT_EQ(WrapKey(Parsed(p.uri), key, p.options, &wrapped, &error), KeyStatus::kOk) << error;
   // The URI is valid and so is the record, but they belong to different providers. The expected
   // status says so, instead of a misleading complaint about a wrong or missing passphrase.
   EXPECT_EQ(UnwrapKey(Parsed(kQuickPassphraseUri), wrapped, p.options, &back, &error),
             KeyStatus::kProviderMismatch);
   EXPECT_NE(error.find("wrapped by the file provider"), std::string::npos) << error;
   EXPECT_TRUE(back.Empty());
}

TEST_F(KeysTest, CreateKeyFileMakesAPrivateKeyAndNeverOverwrites)
{
   std::string error;
   ASSERT_EQ(mkdir(Path("keys").c_str(), 0700), 0);
   const std::string path = Path("keys/kek");
   ASSERT_EQ(CreateKeyFile(path, &error), KeyStatus::kOk) << error;
   struct stat st {};
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   // The mask removes the file type and keeps the permission, setuid, setgid and sticky bits, so
   // any extra bit would fail the comparison.
   EXPECT_EQ(st.st_mode & 07777, 0600u);
   EXPECT_EQ(st.st_size, 32);
   // The content is kept for comparison because a refusal alone would not prove that the existing
   // key was left untouched.
   const std::string before = ReadFile(path);

   EXPECT_EQ(CreateKeyFile(path, &error), KeyStatus::kKeyFileExists);
   EXPECT_EQ(ReadFile(path), before);
   // A link to an existing key must be refused like the key itself. Following it would overwrite a
   // key that sealed disks may depend on.
   ASSERT_EQ(symlink(path.c_str(), Path("keys/link").c_str()), 0);
   EXPECT_EQ(CreateKeyFile(Path("keys/link"), &error), KeyStatus::kKeyFileExists);
   EXPECT_EQ(ReadFile(path), before);

   ASSERT_EQ(mkdir(Path("open").c_str(), 0700), 0);
   // mkdir applies the umask, so asking it for 0777 could give 0755 and a folder that is accepted.
   // chmod sets the open mode exactly.
   ASSERT_EQ(chmod(Path("open").c_str(), 0777), 0);
   EXPECT_EQ(CreateKeyFile(Path("open/kek"), &error), KeyStatus::kKeyFileUnsafe);
   EXPECT_NE(error.find("can be written by other users"), std::string::npos) << error;
   // The refusal has to come without leaving a key file behind in a folder where others can write.
   EXPECT_FALSE(std::filesystem::exists(Path("open/kek")));
}

TEST_F(KeysTest, CreateTokenKekNeverReplacesAKey)
{
   Provider p;
   std::string error;
   ASSERT_NO_FATAL_FAILURE(MakeProvider(ProviderKind::kPkcs11, &p));
   // MakeProvider has already created a key under this label, so a second call with the same URI
   // must refuse. Replacing that key would make the records wrapped with it impossible to unwrap.
   EXPECT_EQ(CreateTokenKek(Parsed(p.uri), p.options, &error), KeyStatus::kKekExists);
   EXPECT_NE(error.find("already holds a secret key labelled 'kek'"), std::string::npos) << error;
}

TEST_F(KeysTest, PinFileTakesItsFirstLineOnly)
{
   SecretBuffer pin;
   std::string error;
   ASSERT_NO_FATAL_FAILURE(WriteFile(Path("pin"), "1234\r\nignored\n", 0600));
   // From "1234\r\nignored\n" four bytes remain: the carriage return goes with the newline, so a
   // file saved with Windows line ends does not produce a wrong PIN.
   ASSERT_EQ(ReadSecretFile(Path("pin"), SecretKind::kPin, &pin, &error), KeyStatus::kOk) << error;
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(pin.Data()), pin.Size()), "1234");
   ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
   EXPECT_EQ(ReadSecretFile(Path("dir"), SecretKind::kPin, &pin, &error),
             KeyStatus::kSecretUnavailable);
   EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
}

// ---- URIs ------------------------------------------------------------------------------

struct UriRow {
   const char *uri;
   // For kOk the row's `words` are empty, and for a refusal they tell apart reasons that share the
   // status kBadUri.
   KeyStatus status;
   const char *words;  // part of the message, for a refusal
};

// The table checks which URIs are accepted, and the lines after it check which field each part
// ends up in. Nothing is opened, so the paths named here need not exist.
TEST_F(KeysTest, UrisAreParsedOrRefusedWithReasons)
{
   const UriRow rows[] = {
      {"pkcs11:token=t;object=k?module-path=/usr/lib/m.so", KeyStatus::kOk, ""},
      {"pkcs11:token=t;object=k?module-path=/usr/lib/m.so&pin-value=1234", KeyStatus::kBadUri,
       "carries a pin-value"},
      {"pkcs11:token=t;object=k", KeyStatus::kBadUri, "names no module"},
      {"pkcs11:token=t;object=k?module-path=m.so", KeyStatus::kBadUri, "names no module"},
      {"pkcs11:token=t;type=private?module-path=/m.so", KeyStatus::kBadUri, "secret-key"},
      {"pkcs11:token=t?module-path=/m.so&pin-source=pin", KeyStatus::kBadUri, "absolute path"},
      {"pkcs11:token=t;flavour=x?module-path=/m.so", KeyStatus::kBadUri, "does not know"},
      {"pkcs11:token=%zz", KeyStatus::kBadUri, "not a valid PKCS#11 URI"},
      {"file:/etc/tarvo/kek", KeyStatus::kOk, ""},
      {"file:///etc/tarvo/k%20ek", KeyStatus::kOk, ""},
      {"file://localhost/etc/kek", KeyStatus::kOk, ""},
      {"file://other/etc/kek", KeyStatus::kBadUri, "on this host"},
      {"file:kek", KeyStatus::kBadUri, "absolute path"},
      {"file:/etc/k%00ek", KeyStatus::kBadUri, "absolute path"},
      {"passphrase", KeyStatus::kOk, ""},
      {"passphrase:memory-kib=131072;iterations=3;lanes=2", KeyStatus::kOk, ""},
      {"passphrase:memory-kib=1024", KeyStatus::kBadUri, "64 MiB"},
      {"passphrase:lanes=2;lanes=3", KeyStatus::kBadUri, "each once"},
      {"passphrase:lanes=0", KeyStatus::kBadUri, "positive numbers"},
      {"passphrase:salt=00", KeyStatus::kBadUri, "memory-kib, iterations and lanes"},
      {"passphrases", KeyStatus::kBadUri, "unknown provider"},
      {"kmip://keys.example/1", KeyStatus::kBadUri, "unknown provider URI"},
   };
   for (const UriRow &row : rows) {
      SCOPED_TRACE(row.uri);
      ProviderUri parsed;
      std::string error;
      EXPECT_EQ(ParseProviderUri(row.uri, &parsed, &error), row.status) << error;
      // Searching for an empty string finds it at position 0, so accepted rows pass this line
      // whatever `error` holds.
      EXPECT_NE(error.find(row.words), std::string::npos) << error;
      // One row puts a PIN straight into its URI. The refusal must say so without repeating the
      // value, as messages often end up in logs.
      EXPECT_EQ(error.find("1234"), std::string::npos) << "the PIN is repeated: " << error;
   }

   // A URI with all the token parts at once. The id is percent-encoded binary, so "%01%02" becomes
   // the bytes 1 and 2, and the pin-source loses its "file:" and leaves a plain path.
   ProviderUri p = Parsed("pkcs11:token=disks;serial=42;object=kek;id=%01%02?"
                          "module-path=/usr/lib/m.so&pin-source=file:/etc/tarvo/pin");
   EXPECT_EQ(p.kind, ProviderKind::kPkcs11);
   EXPECT_EQ(p.tokenLabel, "disks");
   EXPECT_EQ(p.tokenSerial, "42");
   EXPECT_EQ(p.objectLabel, "kek");
   EXPECT_EQ(p.objectId, (std::vector<uint8_t>{1, 2}));
   EXPECT_EQ(p.modulePath, "/usr/lib/m.so");
   EXPECT_EQ(p.pinSource, "/etc/tarvo/pin");
   // Two slashes introduce a host, which is empty here, and the third starts the path. "%20" is
   // decoded to a space.
   EXPECT_EQ(Parsed("file:///etc/tarvo/k%20ek").path, "/etc/tarvo/k ek");
   const ProviderUri pass = Parsed("passphrase:memory-kib=131072;iterations=3;lanes=2");
   EXPECT_EQ(pass.argon2.memoryKiB, 131072u);
   EXPECT_EQ(pass.argon2.iterations, 3u);
   EXPECT_EQ(pass.argon2.lanes, 2u);
   // Zero stands for a cost the URI does not give, the case in which WrapKey calibrates one.
   EXPECT_EQ(Parsed("passphrase").argon2.memoryKiB, 0u);
}

// ---- records ---------------------------------------------------------------------------

TEST_F(KeysTest, DamagedRecordsAreRefused)
{
   // The wrapped value is 48 hex digits, so 24 bytes: a 16-byte key and the 8 bytes key wrap adds.
   // The fields stand in the order the serializer writes them, or the text comparison below would
   // fail.
   const std::string good = "tarvo-wrapped-key 1\n"
                            "kind=file\n"
                            "provider=file:/etc/tarvo/kek\n"
                            "mechanism=aes-256-kwp\n"
                            "wrapped=00112233445566778899aabbccddeeff0011223344556677\n"
                            "kek-path=/etc/tarvo/kek\n"
                            "kek-fingerprint=00112233445566778899aabbccddeeff\n";
   WrappedKey parsed;
   std::string error;
   ASSERT_EQ(ParseWrappedKey(good, &parsed, &error), KeyStatus::kOk) << error;
   EXPECT_EQ(SerializeWrappedKey(parsed), good);

   // Changes the first match only. `from` must occur in the good record, since a failed find would
   // make replace throw std::out_of_range.
   auto replaced = [&good](const std::string &from, const std::string &to) {
      std::string text = good;
      text.replace(text.find(from), from.size(), to);
      return text;
   };
   // Each row damages the good record in one way. All of them must give the same status, so
   // `words` is what shows that the intended check refused the record and not another one.
   const struct {
      const char *what;
      std::string text;
      const char *words;
   } rows[] = {
      {"newer version", replaced("key 1\n", "key 2\n"), "version 2, which this build"},
      {"no header", replaced("tarvo-wrapped-key 1\n", ""), "header line"},
      {"field twice", good + "kek-path=/x\n", "appears twice"},
      {"unknown field", good + "pin=1234\n", "unknown field pin"},
      {"odd hex", replaced("wrapped=00", "wrapped=0"), "wrapped key"},
      {"short wrap", replaced("wrapped=00112233445566778899aabbccddeeff0011223344556677",
                              "wrapped=0011223344556677"),
       "not a key-wrap output"},
      {"unknown kind", replaced("kind=file", "kind=kmip"), "kind is unknown"},
      {"mechanism of another kind", replaced("aes-256-kwp", "aes-256-gcm"),
       "does not fit its provider kind"},
      {"no fingerprint", replaced("kek-fingerprint=00112233445566778899aabbccddeeff\n", ""),
       "fingerprint is missing"},
      {"unended line", good.substr(0, good.size() - 1), "not ended"},
      {"too long", good + std::string(20000, 'x'), "longer than"},
   };
   for (const auto &row : rows) {
      SCOPED_TRACE(row.what);
      // A new record per row, so fields left by one damaged text cannot help the next one along.
      WrappedKey out;
      EXPECT_EQ(ParseWrappedKey(row.text, &out, &error), KeyStatus::kBadRecord);
      EXPECT_NE(error.find(row.words), std::string::npos) << error;
   }
}

// The record is filled in by hand, so no token is needed. The label holds a newline, which would
// end its line if written as it is, and a percent sign, which an escaping scheme based on percent
// has to escape too.
TEST_F(KeysTest, RecordTextValuesSurviveEscaping)
{
   WrappedKey key;
   key.kind = ProviderKind::kPkcs11;
   key.providerUri = "pkcs11:token=a%20b;object=k?module-path=/m.so";
   key.mechanism = "aes-256-gcm";
   key.iv.assign(12, 7);
   // 48 bytes is what a 32-byte key takes under GCM with its 16-byte tag, so the length fits the
   // mechanism.
   key.wrapped.assign(48, 9);
   key.tokenLabel = "label with\nnewline and %";
   key.tokenSerial = "0001";
   key.objectLabel = "kek";
   key.objectId = {1, 2, 3};
   WrappedKey back;
   std::string error;
   ASSERT_EQ(ParseWrappedKey(SerializeWrappedKey(key), &back, &error), KeyStatus::kOk) << error;
   EXPECT_EQ(back.tokenLabel, key.tokenLabel);
   EXPECT_EQ(back.providerUri, key.providerUri);
   EXPECT_EQ(back.objectId, key.objectId);
   // Comparing the two texts also covers the fields not compared one by one above, such as the IV
   // and the serial.
   EXPECT_EQ(SerializeWrappedKey(back), SerializeWrappedKey(key));
}

// ---- secret memory ---------------------------------------------------------------------

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string
VmFlagsOf(const void *address)
{
   // In smaps a mapping starts with a line such as "7f00-7f10 rw-p" and its "Name: value" lines
   // follow. The loop remembers whether the latest range holds the address and returns the flags
   // line that comes under it.
   std::ifstream smaps("/proc/self/smaps");
   std::string line;
   bool inside = false;
   const auto at = reinterpret_cast<uintptr_t>(address);
   while (std::getline(smaps, line)) {
      unsigned long start = 0;
      unsigned long end = 0;
      char dash = 0;
      std::istringstream head(line);
      // A hex digit at the start is not enough, as "AnonHugePages:" begins with one. That line
      // reads as the number A, then 'n' where the dash should be, and fails on the next number.
      if (std::isxdigit(static_cast<unsigned char>(line[0])) &&
          (head >> std::hex >> start >> dash >> end) && dash == '-') {
         // The end address is exclusive and may be the start of the next mapping, hence the strict
         // comparison.
         inside = at >= start && at < end;
         continue;
      }
      if (inside && line.rfind("VmFlags:", 0) == 0) {
         // Cutting the 8 characters of "VmFlags:" leaves the space before the first flag, and the
         // added space closes the last one. A search for " lo " then works at any position and
         // cannot match inside a longer word.
         return line.substr(8) + " ";
      }
   }
   // With no flags to search, the callers' checks fail, so an address that was not found does not
   // pass as locked.
   return "";
}

TEST_F(KeysTest, SecretBufferIsLockedNotDumpedAndWipedOnShrink)
{
   SecretBuffer secret;
   std::string error;
   ASSERT_EQ(RandomSecret(64, &secret, &error), KeyStatus::kOk) << error;
   const std::string flags = VmFlagsOf(secret.Data());
   // In smaps "lo" marks pages locked in memory, which are not written to swap, and "dd" marks
   // pages left out of core dumps.
   EXPECT_NE(flags.find(" lo "), std::string::npos) << "not locked: " << flags;
   EXPECT_NE(flags.find(" dd "), std::string::npos) << "not excluded from cores: " << flags;

   // Moving hands over the same pages; shrinking wipes the tail.
   const uint8_t *pages = secret.Data();
   SecretBuffer moved = std::move(secret);
   EXPECT_EQ(moved.Data(), pages);
   // Reading the moved-from buffer is deliberate: it must be empty with a null pointer, or two
   // owners would hold the same pages.
   EXPECT_TRUE(secret.Empty());
   EXPECT_EQ(secret.Data(), nullptr);
   moved.Resize(16);
   // Reads past the new size of 16 on purpose. The buffer keeps its pages when it shrinks, so
   // bytes 16 to 63 can still be read and must be zero.
   for (std::size_t i = 16; i < 64; ++i) {
      EXPECT_EQ(moved.Data()[i], 0) << "byte " << i << " left after Resize";
   }
   moved.Reset();
   // After Reset both the pointer and the capacity are gone, whereas Resize keeps the memory.
   EXPECT_EQ(moved.Data(), nullptr);
   EXPECT_EQ(moved.Capacity(), 0u);

   // Unwrapped keys come out in such memory too.
   Provider p;
   SecretBuffer key;
   SecretBuffer back;
   WrappedKey wrapped;
   ASSERT_NO_FATAL_FAILURE(MakeProvider(ProviderKind::kFile, &p));
   ASSERT_EQ(RandomSecret(64, &key, &error), KeyStatus::kOk);
   ASSERT_EQ(WrapKey(Parsed(p.uri), key, p.options, &wrapped, &error), KeyStatus::kOk) << error;
   ASSERT_EQ(UnwrapKey(Parsed(p.uri), wrapped, p.options, &back, &error), KeyStatus::kOk);
   // `back` was filled by UnwrapKey and not by RandomSecret, so this checks that the provider's
   // output gets the same protection.
   const std::string backFlags = VmFlagsOf(back.Data());
   EXPECT_NE(backFlags.find(" lo "), std::string::npos) << backFlags;
   EXPECT_NE(backFlags.find(" dd "), std::string::npos) << backFlags;
}

}  // namespace
