// The states a command leaves when it stops at any point: killed at every image or sidecar write,
// or before a descriptor write (as a crash or a full directory there leaves it). The same command
// then finishes or undoes what was left, no key that data may need is lost, and the data reads
// back as it was. Also the states an older tool or a lost descriptor leave, and inputs that no
// command can finish on.
#include "tests/tools/tool_runner.h"

#include "tools/stack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace tarvo::testing {
namespace {

// Runs the tool as a shell command on one small disk, d.img, and judges it by exit status,
// messages and the raw bytes of the files it leaves. SetUp fills data_, Plain writes it to the
// disk, and later reads are compared with it. MakeGolden builds a state and keeps a copy that
// Restore brings back, so it has to run before a Restore of the same name. Stopped states come
// from environment variables handed to TarvoWith, lost descriptors from ForgetFilters, and damaged
// sidecars from rewriting their bytes.
constexpr const char *kEnc = "zendrelquorvel";
// 524288 bytes. The commands below spell the same size as "512K", so the two must change together,
// or a full read no longer matches data_.
constexpr uint64_t kSize = 512 << 10;  // two conversion chunks

class EdgeStatesTest : public ToolTest {
 protected:
   // A fatal failure here keeps the test body from running, so a plug-in that does not load gives
   // one clear message instead of a failure from every command.
   void
   SetUp() override
   {
      ToolTest::SetUp();
      ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
      data_ = Recognisable(0, kSize);
   }

   // `tarvo ARGS` with extra environment assignments ("NAME=VALUE ").
   RunResult
   TarvoWith(const std::string &env, const std::vector<std::string> &args,
             const std::string &input = "")
   {
      // env goes in front unquoted so that the shell takes it as assignments for this one command.
      // It must therefore end in a space: "TARVO_TEST_CRASH_AT_WRITE=5 " followed by the quoted
      // tool path.
      std::string command =
          env + (TARVO_BUILD_TSAN ? "TSAN_OPTIONS=" + Quote(ChildTsanOptions()) + " " : "") +
          Quote(TARVO_TOOL);
      for (const auto &a : args) command += " " + Quote(a);
      return Shell(command, input);
   }
   // A failed ASSERT returns from this helper alone. The calling test carries on with the failure
   // recorded unless it checks for it.
   void
   MustRun(const std::vector<std::string> &args, const std::string &input = "")
   {
      RunResult r = Tarvo(args, input);
      ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
   }

   // Images kept in `name`/ and copied back over d.img* before every trial.
   void
   MakeGolden(const std::string &name, const std::function<void()> &build)
   {
      // The pattern d.img* covers the image, its descriptor and its sidecars. Clearing them first
      // keeps an earlier state's sidecar out of the copy. The built files also stay in place, so a
      // test can use them without a Restore.
      Shell("rm -f d.img*");
      build();
      ASSERT_EQ(Shell("mkdir -p " + name + " && cp -a d.img* " + name + "/").exitCode, 0);
   }
   void
   Restore(const std::string &name)
   {
      // Removing before copying matters: a sidecar made by the previous trial but absent from the
      // golden state would otherwise survive and change what the next command sees.
      ASSERT_EQ(Shell("rm -f d.img* && cp -a " + name + "/. .").exitCode, 0);
   }
   void
   Plain()
   {
      MustRun({"create", "d.img", "512K"});
      MustRun({"write", "d.img", "0"}, data_);
   }
   // The attach on a disk with data leaves the encrypt pending, and the convert carries it out, so
   // both are needed before the image holds ciphertext.
   void
   Encrypted()
   {
      Plain();
      MustRun({"attach", "d.img", kEnc});
      MustRun({"convert", "d.img", "encrypt"});
   }
   bool
   SidecarExists()
   {
      return access(SidecarPath(Path("d.img"), kEnc, 1).c_str(), F_OK) == 0;
   }
   std::string
   Descriptor()
   {
      return ReadFile(Path("d.img.tarvo"));
   }
   // A descriptor that has lost every filter, as a detach of an older tool killed after its
   // decrypt, or a descriptor removed or replaced, leaves it.
   void
   ForgetFilters()
   {
      // Just the header line, with no filter entry. Image and sidecars are untouched, so an
      // encrypted disk stays encrypted while its descriptor no longer says so.
      WriteFile(Path("d.img.tarvo"), "tarvo-descriptor 1\n");
   }

   std::string data_;
};

// Each trial restores the golden state, stops the command at point k, perhaps reads the disk, runs
// the command again without the hook and checks the result. k grows until a run completes: a
// command with 6 such points is stopped for k = 1 to 6 and exits 0 at k = 7.
TEST_F(EdgeStatesTest, ACommandStoppedAtAnyWriteIsFinishedByTheSameCommand)
{
   // Without working hooks the first run of every case would exit 0, and the test would pass
   // without having tried a single stopped state.
   TARVO_NEEDS_TEST_HOOKS();
   MakeGolden("plain", [&] { Plain(); });
   MakeGolden("new", [&] { MustRun({"create", "d.img", "512K"}); });
   MakeGolden("encrypted", [&] { Encrypted(); });
   // Both views are needed. A read through the tool would succeed on a plain disk too, so the raw
   // image is also searched for a piece of cleartext.
   auto encryptedAndReadable = [&] {
      RunResult r = Tarvo({"read", "d.img", "0", "512K"});
      EXPECT_TRUE(r.out == data_) << "the data does not read back: " << r.err;
      EXPECT_EQ(ReadFile(Path("d.img")).find("of the guest"), std::string::npos)
          << "cleartext on the image";
   };
   // Compares the raw file rather than a read through the tool, which shows that the data no
   // longer depends on any filter or key.
   auto plainAndGone = [&] {
      EXPECT_TRUE(ReadFile(Path("d.img")) == data_) << "the image is not its cleartext";
      EXPECT_FALSE(SidecarExists()) << "the key outlived the detach";
      EXPECT_EQ(Descriptor().find("filter"), std::string::npos) << Descriptor();
   };
   struct Case {
      const char *what;
      const char *golden;
      std::vector<std::string> command;
      bool readableMidway;          // the data reads back before the command is run again
      std::function<void()> check;  // after the command finished
   } cases[] = {
       {"attach to a disk with data",
        "plain",
        {"attach", "d.img", kEnc},
        false,
        [&] {
           // This attach leaves the existing data to be encrypted, so the conversion has to run
           // before the image can be free of cleartext.
           MustRun({"convert", "d.img", "encrypt"});
           encryptedAndReadable();
        }},
       {"attach to a new disk",
        "new",
        {"attach", "d.img", kEnc, "--new"},
        false,
        [&] {
           // With --new there is nothing to convert. Data written after the attach must reach the
           // image encrypted straight away.
           MustRun({"write", "d.img", "0"}, data_);
           encryptedAndReadable();
        }},
       {"detach (decrypt)", "encrypted", {"detach", "d.img", kEnc}, true, plainAndGone},
       {"detach for delete",
        "encrypted",
        {"detach", "d.img", kEnc, "--delete", "--yes"},
        false,
        [&] {
           EXPECT_FALSE(SidecarExists());
           EXPECT_EQ(Descriptor().find("filter"), std::string::npos) << Descriptor();
        }},
       {"attach of the I/O-control filter",
        "plain",
        {"attach", "d.img", "nalv", "limit=100"},
        false,
        [&] {
           RunResult r = Tarvo({"props", "d.img", "nalv"});
           EXPECT_EQ(r.out, "limit=100\n") << r.err;
        }},
   };
   unsigned states = 0;
   for (const auto &c : cases) {
      for (const char *hook : {"TARVO_TEST_CRASH_AT_WRITE", "TARVO_TEST_CRASH_AT_DESCRIPTOR"}) {
         for (int k = 1;; k++) {
            SCOPED_TRACE(std::string(c.what) + ", " + hook + "=" + std::to_string(k));
            // Bounds the search, so a command that is stopped at every k fails the test instead of
            // looping for ever.
            ASSERT_LT(k, 200) << "the command never completed";
            Restore(c.golden);
            RunResult r = TarvoWith(std::string(hook) + "=" + std::to_string(k) + " ", c.command);
            // k lies past the last point this hook can stop, so the command ran undisturbed. Its
            // result must pass the same check as a recovered one.
            if (r.exitCode == 0) {
               c.check();
               break;
            }
            // A stopped run is expected to exit 99. Any other status means the command failed by
            // itself, and the state left is not the one under test.
            ASSERT_EQ(r.exitCode, 99) << r.err;
            states++;
            bool finishedByRead = false;
            if (c.readableMidway) {
               // Once the key's destruction began only the detach itself may go on, and says so.
               RunResult read = Tarvo({"read", "d.img", "0", "512K"});
               // A detach that only had its descriptor entry left is finished by any command.
               finishedByRead =
                   read.err.find("finished a detach that was interrupted") != std::string::npos;
               if (read.exitCode == 0) {
                  EXPECT_TRUE(read.out == data_) << "the data does not read back midway";
               } else {
                  EXPECT_NE(read.err.find("the disk is decrypted throughout and the removal of its "
                                          "key was interrupted: "
                                          "run 'tarvo detach d.img zendrelquorvel' to finish it"),
                            std::string::npos)
                      << read.err;
               }
            }
            // The same arguments, now without the hook variable, so that nothing stops this run.
            r = Tarvo(c.command);
            // If the read above already completed the detach, the filter is gone and the repeat
            // can just report that. The final state is still checked below.
            if (finishedByRead) {
               EXPECT_NE(r.err.find("not attached"), std::string::npos) << r.err;
            } else {
               ASSERT_EQ(r.exitCode, 0) << "the same command did not finish: " << r.err;
            }
            c.check();
            // The EXPECTs inside the checks do not leave the loop. Returning here stops at the
            // first bad state, before the next Restore overwrites its files.
            if (::testing::Test::HasFailure()) return;
         }
      }
   }
   printf("stopped states tried and recovered: %u\n", states);
}

TEST_F(EdgeStatesTest, AnUnlistedKeySidecarStopsOtherCommandsAndIsTakenBack)
{
   MakeGolden("encrypted", [&] { Encrypted(); });
   ForgetFilters();
   // Taken after the encryption, so these are the encrypted bytes. A refused command that wrote
   // anything to the image, such as the 4096 'x' bytes below, would show as a difference.
   std::string raw = ReadFile(Path("d.img"));
   std::string sidecar = SidecarPath(Path("d.img"), kEnc, 1);
   // The list includes commands that name nalv, because the refusal concerns the state of the
   // whole disk and not the filter a command asks for.
   struct Case {
      std::vector<std::string> command;
      std::string input;
   } cases[] = {
       {{"read", "d.img", "0", "4096"}, ""},  {{"write", "d.img", "0"}, std::string(4096, 'x')},
       {{"convert", "d.img", "recrypt"}, ""}, {{"props", "d.img", "nalv"}, ""},
       {{"attach", "d.img", "nalv"}, ""},
   };
   // There is no Restore between cases: each one relies on the refused command before it having
   // changed nothing.
   for (const auto &c : cases) {
      RunResult r = Tarvo(c.command, c.input);
      EXPECT_EQ(r.exitCode, 1) << c.command[0];
      EXPECT_NE(r.err.find("d.img: filter zendrelquorvel: sidecar " + sidecar +
                           " exists but the descriptor " + Path("d.img.tarvo") +
                           " does not list the filter"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("run 'tarvo attach d.img zendrelquorvel' to take it back"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(ReadFile(Path("d.img")) == raw) << c.command[0] << " wrote the image";
   }
   // Taking the filter back must keep the existing sidecar. Had the attach made a new key, the
   // read below could not return data_.
   RunResult r = Tarvo({"attach", "d.img", kEnc});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("took zendrelquorvel back into the stack of d.img"), std::string::npos)
       << r.out;
   EXPECT_NE(r.out.find("the disk is encrypted throughout"), std::string::npos) << r.out;
   r = Tarvo({"read", "d.img", "0", "512K"});
   EXPECT_TRUE(r.out == data_) << r.err;
}

// Tries both ways out of one stopped state: detach completes the decrypt directly, while attach
// first lists the filter again and leaves the decrypt to a later detach.
TEST_F(EdgeStatesTest, AnUnlistedSidecarOfAStoppedDecryptIsFinishedByDetachOrTakenBackByAttach)
{
   TARVO_NEEDS_TEST_HOOKS();
   MakeGolden("encrypted", [&] { Encrypted(); });
   // A decrypt stopped after its first chunk, and then the descriptor lost the filter.
   RunResult r = TarvoWith("TARVO_TEST_CRASH_AT_WRITE=5 ", {"detach", "d.img", kEnc});
   ASSERT_EQ(r.exitCode, 99) << r.err;
   ForgetFilters();
   // Copied by hand, because MakeGolden would begin by deleting the very files to be kept.
   ASSERT_EQ(Shell("mkdir -p stopped && cp -a d.img* stopped/").exitCode, 0);

   r = Tarvo({"detach", "d.img", kEnc});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.err.find("its sidecar was not listed in the descriptor; finishing its removal"),
             std::string::npos)
       << r.err;
   EXPECT_TRUE(ReadFile(Path("d.img")) == data_);
   EXPECT_FALSE(SidecarExists());

   // The detach above used up the stopped state, so the second way out starts from the copy.
   Restore("stopped");
   r = Tarvo({"attach", "d.img", kEnc});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("run 'tarvo detach d.img zendrelquorvel' to finish it"), std::string::npos)
       << r.out;
   // One of the two chunks is already cleartext and the other still encrypted, so this read has to
   // handle both kinds in a single request.
   r = Tarvo({"read", "d.img", "0", "512K"});
   EXPECT_TRUE(r.out == data_) << r.err;
   r = Tarvo({"detach", "d.img", kEnc});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_TRUE(ReadFile(Path("d.img")) == data_);
}

TEST_F(EdgeStatesTest, ADamagedUnlistedSidecarIsLeftAloneWithWhatToDo)
{
   MakeGolden("encrypted", [&] { Encrypted(); });
   ForgetFilters();
   std::string sidecar = SidecarPath(Path("d.img"), kEnc, 1);
   std::string bytes = ReadFile(sidecar);
   // One changed byte at the start is enough to fail the header check, while the rest of the
   // sidecar stays as it was.
   bytes[0] = 'X';
   WriteFile(sidecar, bytes);
   RunResult r = Tarvo({"attach", "d.img", kEnc});
   EXPECT_EQ(r.exitCode, 1);
   EXPECT_NE(r.err.find("sidecar " + sidecar + " is damaged (header magic mismatch"),
             std::string::npos)
       << r.err;
   EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
   // The comparison is with the damaged bytes, not the original ones: the attach may neither
   // repair nor replace a sidecar that might still hold the disk's key.
   EXPECT_TRUE(ReadFile(sidecar) == bytes) << "the key sidecar was changed";
   EXPECT_EQ(Descriptor(), "tarvo-descriptor 1\n");
}

// Unlike the damaged sidecar above, these hold no key that data depends on, so an attach may
// replace them, provided it says so and the data still reads back.
TEST_F(EdgeStatesTest, UnlistedSidecarsThatGuardNoDataAreReplacedByAnAttach)
{
   struct Case {
      const char *what;
      // An empty string means that the tool itself makes the sidecar: nalv is attached with
      // limit=100 and its descriptor entry is then dropped.
      std::string make;  // shell command that leaves the sidecar
      std::vector<std::string> attach;
      std::string message;
   } cases[] = {
       {"an empty key sidecar (an attach stopped before it wrote one)",
        "truncate -s 64K d.img.zendrelquorvel.1.sidecar",
        {"attach", "d.img", kEnc},
        "removed the empty sidecar"},
       {"the I/O controls of a lost descriptor entry",
        "",
        {"attach", "d.img", "nalv", "limit=200"},
        "replacing the controls of a sidecar the descriptor did not list"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Shell("rm -f d.img*");
      Plain();
      if (c.make.empty()) {
         MustRun({"attach", "d.img", "nalv", "limit=100"});
         ForgetFilters();
      } else {
         ASSERT_EQ(Shell(c.make).exitCode, 0);
      }
      RunResult r = Tarvo(c.attach);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      r = Tarvo({"read", "d.img", "0", "512K"});
      EXPECT_TRUE(r.out == data_) << r.err;
   }
   // Relies on the nalv case being last in the list, since its disk is the one still in place. The
   // new limit of 200 must have replaced the old 100.
   RunResult r = Tarvo({"props", "d.img", "nalv"});
   EXPECT_EQ(r.out, "limit=200\n") << r.err;
}

TEST_F(EdgeStatesTest, ASidecarNamingNoOperationIsCalledDamaged)
{
   Plain();
   MustRun({"attach", "d.img", kEnc});
   std::string sidecar = SidecarPath(Path("d.img"), kEnc, 1);
   std::string bytes = ReadFile(sidecar);
   // Makes sure that the bytes at 112 to 115, overwritten next, exist in the sidecar.
   ASSERT_GT(bytes.size(), 116u);
   for (int i = 112; i < 116; i++) bytes[i] = 0;  // the conversion header's operation
   WriteFile(sidecar, bytes);
   // Both commands meet the same damaged sidecar, so the first must refuse without altering it for
   // the second.
   for (const auto &command : std::vector<std::vector<std::string>>{{"convert", "d.img", "encrypt"},
                                                                    {"detach", "d.img", kEnc}}) {
      RunResult r = Tarvo(command);
      EXPECT_EQ(r.exitCode, 1) << command[0];
      EXPECT_NE(r.err.find("the sidecar " + sidecar +
                           " is damaged: its conversion header names no operation"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("unknown"), std::string::npos) << r.err;
   }
}

TEST_F(EdgeStatesTest, AnImageOfPartialBlocksIsRefusedAtAttach)
{
   // 1049000 is 2048 blocks of 512 bytes plus 424 bytes over.
   ASSERT_EQ(Shell("truncate -s 1049000 odd.img").exitCode, 0);
   RunResult r = Tarvo({"attach", "odd.img", kEnc});
   EXPECT_EQ(r.exitCode, 1);
   EXPECT_NE(r.err.find("tarvo attach: odd.img: filter zendrelquorvel: the image's size 1049000 is "
                        "not a multiple of 512"),
             std::string::npos)
       << r.err;
   // The refusal has to come before any file is made: neither a key sidecar nor a descriptor may
   // be left beside the image.
   EXPECT_NE(access(SidecarPath(Path("odd.img"), kEnc, 1).c_str(), F_OK), 0);
   EXPECT_NE(access(Path("odd.img.tarvo").c_str(), F_OK), 0);
}

TEST_F(EdgeStatesTest, ReadOnlyServingNeverWritesTheImage)
{
   TARVO_NEEDS_TEST_HOOKS();
   if (!HaveProgram("nbdkit"))
      GTEST_SKIP() << "nbdkit is not installed (scripts/setup installs it)";
   if (!HaveProgram("nbdcopy")) GTEST_SKIP() << "nbdcopy is not installed";
   MakeGolden("attached", [&] {
      Plain();
      MustRun({"attach", "d.img", kEnc});
   });
   // An encrypt killed inside a chunk: the next read-write open would rewrite that chunk.
   bool inFlight = false;
   // Moves the kill one write later each time, from a fresh copy, until the two progress values
   // differ, which marks a chunk begun but not completed. The convert must be killed on every try,
   // so the state has to turn up before a run completes.
   for (int k = 1; k < 40 && !inFlight; k++) {
      Restore("attached");
      RunResult r = TarvoWith("TARVO_TEST_CRASH_AT_WRITE=" + std::to_string(k) + " ",
                              {"convert", "d.img", "encrypt"});
      ASSERT_EQ(r.exitCode, 99) << r.err;
      r = Tarvo({"inspect", "d.img", "--json"});
      // Each label, with its quotes and colon, is 16 characters long, so adding 16 lands just
      // after the colon. stoull skips any space there and stops at the first character that is not
      // a digit.
      size_t soft = r.out.find("\"soft_progress\":"), hard = r.out.find("\"hard_progress\":");
      inFlight = soft != std::string::npos && hard != std::string::npos &&
                 std::stoull(r.out.substr(soft + 16)) != std::stoull(r.out.substr(hard + 16));
   }
   ASSERT_TRUE(inFlight) << "no kill left a chunk in flight";
   // Image and sidecar are joined so that one comparison covers both, because finishing the chunk
   // could alter either of them.
   std::string before = ReadFile(Path("d.img")) + ReadFile(SidecarPath(Path("d.img"), kEnc, 1));
   // The copy made through the server must show the guest's data in full, although the chunk in
   // flight is left unfinished on the image.
   RunResult r = Serve("d.img", "nbdcopy \"$uri\" out.raw", {"--readonly"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_TRUE(ReadFile(Path("out.raw")) == data_) << "the read-only view is not the guest's data";
   EXPECT_TRUE(ReadFile(Path("d.img")) + ReadFile(SidecarPath(Path("d.img"), kEnc, 1)) == before)
       << "serving read-only wrote the image or its sidecar";
}

}  // namespace
}  // namespace tarvo::testing
