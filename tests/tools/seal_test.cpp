// Keys at rest through the tool: for each key provider (a PKCS#11 token on SoftHSM2, a key file, a
// passphrase from a file) a disk is sealed, filled, encrypted, recrypted, served, backed up and
// detached, and then no file beside it holds any 16-byte window of the disk key, the recrypt key
// or the sealing key. A provider that cannot unwrap stops every command with its reason, exit 1
// and no file changed. Seal, unseal and rewrap killed at every write leave a disk that opens and
// reads back its data.
#include "framework/keys/keys.h"
#include "tests/tools/tool_runner.h"
#include "tools/sidecar_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

namespace tarvo::testing {
namespace {

constexpr const char *kEnc = "zendrelquorvel";
// 8 << 20 is 8388608 bytes. The tests write only the first half, 4194304 bytes, so read-backs are
// compared over data_.size() and not over the whole disk.
constexpr uint64_t kDiskBytes = 8 << 20;
// Goes both to the token script and into the pin file, so the two must agree for a login to
// succeed.
constexpr const char *kPin = "4711";
constexpr const char *kModule = "/usr/lib/softhsm/libsofthsm2.so";
// Cheap Argon2id for tests: the floor of memory, one pass.
constexpr const char *kPassphraseUri = "passphrase:memory-kib=65536;iterations=1;lanes=1";

// Selects the branch of MakeProvider; an empty URI from there makes the provider tests skip.
enum class Kind { Pkcs11, File, Passphrase };

// State is shared through files in the test directory: DiskKeys() and SealingKey() expect the disk
// to be called d.img, and T() reads the passphrase from the file pass. A test that uses these
// helpers has to keep those names.
class SealToolTest : public ToolTest {
 public:
   // Public because the change functions in FailureRows() are not members of the fixture and build
   // their paths through a pointer to it.
   std::string
   P(const std::string &name) const
   {
      return Path(name);
   }

 protected:
   void
   SetUp() override
   {
      // A fatal assertion leaves only the function it stands in. The wrapper makes this SetUp stop
      // as well when the base one failed.
      ASSERT_NO_FATAL_FAILURE(ToolTest::SetUp());
      data_ = Recognisable(0, kDiskBytes / 2);
      WriteFile(Path("data.raw"), data_);
      WriteFile(Path("pass"), "correct horse battery staple\n");
      chmod(Path("pass").c_str(), 0600);
   }
   void
   TearDown() override
   {
      // MakeProvider sets this variable in the test process itself, so it would otherwise outlive
      // the fixture and point the next test at this test's token.
      unsetenv("SOFTHSM2_CONF");
      ToolTest::TearDown();
   }

   // Makes the provider of `kind` and returns its URI; empty when it cannot be had here.
   std::string
   MakeProvider(Kind kind)
   {
      // Failures in here use EXPECT, since ASSERT cannot be used in a function that returns a
      // value.
      switch (kind) {
      case Kind::File: {
         std::string uri = "file:" + Path("kek");
         EXPECT_EQ(Tarvo({"key", "create", uri}).exitCode, 0);
         return uri;
      }
      case Kind::Passphrase:
         // Nothing is created up front: the passphrase comes with each command through T(), or
         // through the passphraseFile option for calls made in this process.
         return kPassphraseUri;
      case Kind::Pkcs11: {
         if (!HaveProgram("softhsm2-util") || access(kModule, R_OK) != 0) return "";
         RunResult r = Shell(Quote(TARVO_SOFTHSM_TOKEN_SCRIPT) + " " + Quote(Path("hsm")) +
                             " disks 1234 " + kPin);
         if (r.exitCode != 0) return "";
         // The script's first output line is taken as the path of the SoftHSM2 configuration.
         // Without a newline, find gives npos and the whole output is used.
         std::string conf = r.out.substr(0, r.out.find('\n'));
         // Set in this process and not only for a child, because DiskKeys() and SealingKey() reach
         // the token from here too.
         setenv("SOFTHSM2_CONF", conf.c_str(), 1);
         WriteFile(Path("pin"), kPin);
         chmod(Path("pin").c_str(), 0600);
         // The PIN is named by file and not put in the URI, which lets the "wrong PIN" row break
         // the login by rewriting that file. The "key-encryption key deleted" row builds the same
         // URI again, so change both together.
         std::string uri = std::string("pkcs11:token=disks;object=kek?module-path=") + kModule +
                           "&pin-source=file:" + Path("pin");
         EXPECT_EQ(Tarvo({"key", "create", uri}).exitCode, 0);
         return uri;
      }
      }
      return "";
   }

   // The tool with the passphrase file given, as a person without a terminal runs it.
   RunResult
   T(std::vector<std::string> args)
   {
      // The option goes before the subcommand: {"read", "d.img"} becomes {"--passphrase-file",
      // ".../pass", "read", "d.img"}. args is a copy, so the caller's list stays as it was.
      args.insert(args.begin(), {"--passphrase-file", Path("pass")});
      return Tarvo(args);
   }
   void
   MustRun(const std::vector<std::string> &args)
   {
      RunResult r = T(args);
      ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
   }

   // The key bytes of a key section of the sidecar as the filter sees it, read in this process
   // through the framework, which binds the sealed disk and unseals.
   std::vector<std::string>
   DiskKeys()
   {
      std::vector<std::string> keys;
      std::unique_ptr<Disk> disk;
      DiskOptions options;
      // canonical() throws if d.img does not exist. The sidecar path below is derived from this
      // same string, so the disk and its sidecar are named alike.
      options.imagePath = std::filesystem::canonical(Path("d.img")).string();
      options.readOnly = true;
      options.keys.passphraseFile = Path("pass");
      // Has to come before the sidecar is read, since creating the disk is what binds the seal in
      // this process. The object stays in scope until the keys are copied out.
      EXPECT_EQ(Disk::Create(options, &disk), TARVO_SUCCESS) << LastSealError();
      std::string path = SidecarPath(options.imagePath, kEnc, 1);
      tools::SidecarInfo info;
      std::string error;
      EXPECT_TRUE(tools::ReadSidecarInfo(path, &info, &error)) << error;
      EXPECT_TRUE(info.valid) << info.problem;
      int fd = open(path.c_str(), O_RDONLY);
      auto section = [&](uint64_t offset, uint32_t length) {
         // A section no longer than its head holds no key. Going on would add an empty key, or
         // make substr throw when the section is shorter than the head.
         if (length <= quorvelKeySectionHeadLength) return;
         std::string bytes(length, '\0');
         EXPECT_EQ(ReadSidecarAsFilterSees(fd, path, offset, bytes.data(), length), TARVO_SUCCESS);
         keys.push_back(bytes.substr(quorvelKeySectionHeadLength, info.keyDataLength));
      };
      section(info.keySectionOffset, info.keySectionLength);
      // The extra section is read for this version only, so a call returns one key or two
      // depending on the sidecar.
      if (info.version == quorvelSidecarVersionBIPE)
         section(info.extraKeySectionOffset, info.extraKeySectionLength);
      close(fd);
      return keys;
   }

   // The sealing key, unwrapped from the record with the provider (the test's own call).
   std::string
   SealingKey()
   {
      std::string text = ReadFile(Path("d.img.tarvo-seal"));
      keys::WrappedKey wrapped;
      keys::ProviderUri provider;
      keys::SecretBuffer key;
      keys::KeyOptions options;
      options.passphraseFile = Path("pass");
      std::string error;
      // Skips the record's first two lines. In "ab\ncd\nrest" the inner find gives 2, the search
      // from 3 gives 5, and body is 6, the start of "rest". With fewer than two newlines npos + 1
      // wraps to 0 and the whole text is parsed.
      size_t body = text.find('\n', text.find('\n') + 1) + 1;
      EXPECT_EQ(keys::ParseWrappedKey(text.substr(body), &wrapped, &error), keys::KeyStatus::kOk)
          << error;
      // The provider is taken from the record itself, so this works for every Kind without being
      // told the URI.
      EXPECT_EQ(keys::ParseProviderUri(wrapped.providerUri, &provider, &error),
                keys::KeyStatus::kOk);
      EXPECT_EQ(keys::UnwrapKey(provider, wrapped, options, &key, &error), keys::KeyStatus::kOk)
          << error;
      // Built from pointer and length, so zero bytes inside the key are kept.
      return std::string(reinterpret_cast<const char *>(key.Data()), key.Size());
   }

   // The files of the image's folder with their bytes; with `all`, also the shell's own output
   // files (".stdout" ...) and those below it (the token's store, which changes as the token
   // counts failed logins).
   std::map<std::string, std::string>
   Files(bool all = false)
   {
      std::map<std::string, std::string> files;
      for (const auto &e : std::filesystem::recursive_directory_iterator(dir_)) {
         // By default d.img is kept, while .stdout and anything under hsm/ are left out. Without
         // this a failed login that updates the token's store would look like a changed file.
         if (!all && (e.path().filename().string()[0] == '.' || e.path().parent_path() != dir_))
            continue;
         // Keyed by full path, which lets the kill test write the files back. Modes are not
         // recorded.
         if (e.is_regular_file()) files[e.path().string()] = ReadFile(e.path().string());
      }
      return files;
   }

   std::string data_;
};

class SealProviderTest : public SealToolTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(SealProviderTest, NoFileHoldsAnyWindowOfAnyKeyAfterALifeOfTheDisk)
{
   std::string uri = MakeProvider(GetParam());
   if (uri.empty()) GTEST_SKIP() << "SoftHSM2 is not installed (scripts/setup installs softhsm2)";
   MustRun({"create", "d.img", std::to_string(kDiskBytes)});
   MustRun({"write", "d.img", "0", "data.raw"});
   if (GetParam() == Kind::File) {
      // Sealed from the first write of the key.
      MustRun({"attach", "d.img", kEnc, "--key-provider", uri});
   } else {
      // Sealed in place, key and conversion header already there.
      MustRun({"attach", "d.img", kEnc});
      MustRun({"seal", "d.img", uri});
   }
   RunResult r = T({"inspect", "d.img"});
   EXPECT_NE(r.out.find("sidecars at rest: sealed by " + uri), std::string::npos) << r.out;
   r = T({"check", "d.img"});
   EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
   EXPECT_NE(r.out.find("sealed by " + uri), std::string::npos) << r.out;

   MustRun({"convert", "d.img", "encrypt"});
   // Keys are collected both before and after the recrypt, so that a key the recrypt replaces is
   // searched for too.
   std::vector<std::string> secrets = DiskKeys();
   MustRun({"convert", "d.img", "recrypt"});
   for (const auto &k : DiskKeys()) secrets.push_back(k);
   secrets.push_back(SealingKey());
   // One key at least from each DiskKeys() call plus the sealing key. Without this check an empty
   // list would let the search below pass without looking for anything.
   ASSERT_GE(secrets.size(), 3u);
   for (const auto &k : secrets) ASSERT_EQ(k.size(), 64u);

   MustRun({"read", "d.img", "0", std::to_string(data_.size()), "back.raw"});
   EXPECT_TRUE(ReadFile(Path("back.raw")) == data_);
   if (HaveProgram("nbdkit") && HaveProgram("nbdcopy")) {
      std::vector<std::string> extra;
      // Serve() does not go through T(), so the passphrase file has to be passed here.
      if (GetParam() == Kind::Passphrase) extra = {"--passphrase-file", Path("pass")};
      r = Serve("d.img", "nbdcopy \"$uri\" served.raw", extra);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(ReadFile(Path("served.raw")).substr(0, data_.size()) == data_);
   }
   MustRun({"backup", "d.img", "d.backup"});
   EXPECT_TRUE(std::filesystem::exists(Path("d.backup.tarvo-seal")));
   MustRun({"detach", "d.img", kEnc});
   MustRun({"read", "d.img", "0", std::to_string(data_.size()), "plain.raw"});
   EXPECT_TRUE(ReadFile(Path("plain.raw")) == data_);

   std::set<std::string> windows;
   for (const auto &k : secrets) {
      // A 64-byte key gives 49 windows, starting at 0 to 48. Writing i + 16 <= size avoids the
      // unsigned wrap that size - 16 would cause for the files shorter than 16 bytes in the loop
      // below.
      for (size_t i = 0; i + 16 <= k.size(); i++) windows.insert(k.substr(i, 16));
   }
   // Takes in the token's store and the shell's output files as well as the images and the backup.
   // Each byte offset is tried, so a key fragment is found whatever its alignment.
   for (const auto &[path, bytes] : Files(true)) {
      for (size_t i = 0; i + 16 <= bytes.size(); i++) {
         ASSERT_EQ(windows.count(bytes.substr(i, 16)), 0u) << path << " at " << i;
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Providers, SealProviderTest,
                         ::testing::Values(Kind::Pkcs11, Kind::File, Kind::Passphrase),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                            return info.param == Kind::Pkcs11 ? std::string("Pkcs11")
                                   : info.param == Kind::File ? std::string("File")
                                                              : std::string("Passphrase");
                         });

struct FailureRow {
   const char *what;
   Kind kind;
   // Takes the fixture as an argument because the rows are static and shared by all tests. It
   // returns void, so it may use ASSERT.
   std::function<void(SealToolTest *)> change;  // what goes wrong after sealing
   // One fragment serves all four commands of the test, so it must be text that each of them
   // prints.
   const char *message;                         // in the tool's error
};

class SealFailureTest : public SealToolTest, public ::testing::WithParamInterface<int> {};

const std::vector<FailureRow> &
FailureRows()
{
   // Built on the first call, so the rows are ready whether the test-name generator or a test body
   // asks first.
   static const std::vector<FailureRow> rows = {
       {"key file missing", Kind::File,
        [](SealToolTest *t) { std::filesystem::remove(t->P("kek")); }, "does not exist"},
       {"key file readable by others", Kind::File,
        [](SealToolTest *t) { chmod(t->P("kek").c_str(), 0640); }, "has mode 0640"},
       {"key file of another owner", Kind::File,
        [](SealToolTest *t) { ASSERT_EQ(chown(t->P("kek").c_str(), 65534, 65534), 0); },
        "is owned by uid 65534"},
       {"wrong passphrase", Kind::Passphrase,
        [](SealToolTest *t) { WriteFile(t->P("pass"), "not the passphrase\n"); },
        "passphrase"},
       {"wrong PIN", Kind::Pkcs11, [](SealToolTest *t) { WriteFile(t->P("pin"), "9999"); },
        "PIN"},
       {"token absent", Kind::Pkcs11,
        [](SealToolTest *t) {
           std::filesystem::remove_all(t->P("hsm/tokens"));
           // The directory is put back empty, so that what is missing is the token and not its
           // store.
           std::filesystem::create_directory(t->P("hsm/tokens"));
        },
        "token"},
       {"key-encryption key deleted", Kind::Pkcs11,
        [](SealToolTest *t) {
           keys::ProviderUri provider;
           std::string error;
           ASSERT_EQ(keys::ParseProviderUri(std::string("pkcs11:token=disks;object=kek?module-path=") +
                                                kModule + "&pin-source=file:" + t->P("pin"),
                                            &provider, &error),
                     keys::KeyStatus::kOk);
           // The token and its PIN still work after this; only the key is gone, which sets this
           // row apart from the two before it.
           ASSERT_EQ(keys::DestroyTokenKek(provider, {}, &error), keys::KeyStatus::kOk) << error;
        },
        "kek"},
   };
   return rows;
}

TEST_P(SealFailureTest, ProviderFailureNamesItExitsOneAndChangesNoFile)
{
   const FailureRow &row = FailureRows()[size_t(GetParam())];
   SCOPED_TRACE(row.what);
   std::string uri = MakeProvider(row.kind);
   if (uri.empty()) GTEST_SKIP() << "SoftHSM2 is not installed";
   MustRun({"create", "d.img", std::to_string(kDiskBytes)});
   MustRun({"write", "d.img", "0", "data.raw"});
   MustRun({"attach", "d.img", kEnc});
   MustRun({"seal", "d.img", uri});
   MustRun({"convert", "d.img", "encrypt"});
   // A fatal failure inside change ends only that function. Without the wrapper the commands would
   // run against a provider that still works.
   ASSERT_NO_FATAL_FAILURE(row.change(this));
   // Taken after change, which itself edits or removes files such as kek, pass or pin.
   auto before = Files();
   for (std::vector<std::string> command :
        {std::vector<std::string>{"read", "d.img", "0", "4096", "-"},
         {"convert", "d.img", "recrypt"},
         {"unseal", "d.img", "--yes"},
         {"seal", "d.img", "--rewrap", "file:" + Path("other"), "--new-passphrase-file", Path("pass")}}) {
      SCOPED_TRACE(command[0]);
      RunResult r = T(command);
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
      // The snapshot is taken once, so each command is compared with the state before the first of
      // them.
      EXPECT_TRUE(Files() == before) << "a file changed";
   }
}

// The end is exclusive: 0 to 6 for the seven rows. A new row does not run until the 7 is raised,
// and a larger number than rows would index past the vector.
INSTANTIATE_TEST_SUITE_P(Rows, SealFailureTest, ::testing::Range(0, 7),
                         [](const ::testing::TestParamInfo<int> &info) {
                            std::string name = FailureRows()[size_t(info.param)].what;
                            // Test names may hold only letters, digits and underscores, so "wrong
                            // PIN" becomes "wrong_PIN".
                            for (char &c : name)
                               if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                            return name;
                         });

enum class Step { Seal, Unseal, Rewrap };

class SealKillTest : public SealToolTest, public ::testing::WithParamInterface<Step> {};

TEST_P(SealKillTest, KilledAtEveryWriteTheDiskOpensAndReadsBackItsData)
{
   // Both providers are key files, so the commands under test need no passphrase and can run
   // through Tarvo() or a plain shell line.
   std::string a = MakeProvider(Kind::File);
   std::string b = "file:" + Path("kek-b");
   MustRun({"key", "create", b});
   MustRun({"create", "d.img", std::to_string(kDiskBytes)});
   MustRun({"write", "d.img", "0", "data.raw"});
   MustRun({"attach", "d.img", kEnc});
   MustRun({"convert", "d.img", "encrypt"});
   // Sealing has to start from an unsealed disk; unseal and rewrap need one already sealed by the
   // first key.
   if (GetParam() != Step::Seal) MustRun({"seal", "d.img", a});
   // The starting state, kept to go back to before each kill.
   std::map<std::string, std::string> start = Files();
   auto restore = [&] {
      // Files left by the previous round go first, since a leftover would make the next kill start
      // from a different state.
      for (const auto &e : std::filesystem::directory_iterator(dir_)) {
         if (start.count(e.path().string()) == 0) std::filesystem::remove(e.path());
      }
      for (const auto &[path, bytes] : start) {
         WriteFile(path, bytes);
         // The snapshot has no modes, and a key file readable by others is refused, as the 0640
         // failure row shows.
         chmod(path.c_str(), 0600);
      }
   };
   std::vector<std::string> command = GetParam() == Step::Seal     ? std::vector<std::string>{"seal", "d.img", a}
                                      : GetParam() == Step::Unseal ? std::vector<std::string>{"unseal", "d.img", "--yes"}
                                                                   : std::vector<std::string>{"seal", "d.img", "--rewrap", b};
   bool finished = false;
   int k = 1;
   // Each round kills one write later, until a run gets through with exit 0. The limit of 100
   // keeps a command that never finishes from looping forever.
   for (; !finished && k < 100; k++) {
      SCOPED_TRACE(k);
      restore();
      // Set as a prefix of this one command line, so the read and check that follow run without a
      // crash point.
      std::string line = "TARVO_TEST_CRASH_AT_WRITE=" + std::to_string(k) + " " + Quote(TARVO_TOOL);
      for (const auto &arg : command) line += " " + Quote(arg);
      RunResult r = Shell(line);
      // 99 is the exit code accepted for a run stopped at its crash point; any other failure is a
      // real error and ends the test.
      ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 99) << r.err;
      finished = r.exitCode == 0;
      r = Tarvo({"read", "d.img", "0", std::to_string(data_.size()), "back.raw"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(ReadFile(Path("back.raw")) == data_);
      std::filesystem::remove(Path("back.raw"));
      r = Tarvo({"check", "d.img"});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
   }
   EXPECT_TRUE(finished);
   // k is raised once more after the finishing round. Kills at 1 and 2 and success at 3 leave k at
   // 4, so this demands at least two interrupted runs.
   EXPECT_GT(k, 3);
}

INSTANTIATE_TEST_SUITE_P(Steps, SealKillTest,
                         ::testing::Values(Step::Seal, Step::Unseal, Step::Rewrap),
                         [](const ::testing::TestParamInfo<Step> &info) {
                            return info.param == Step::Seal     ? std::string("Seal")
                                   : info.param == Step::Unseal ? std::string("Unseal")
                                                                : std::string("Rewrap");
                         });

}  // namespace
}  // namespace tarvo::testing
