// Images the tool cannot write: a directory bind-mounted read-only (in a private mount namespace),
// and files that belong to root, read by another user. Reading, inspecting, checking and serving
// read-only work and change nothing; every command that writes is refused up front with the reason.
#include "tests/tools/tool_runner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <map>

namespace tarvo::testing {
namespace {

constexpr const char *kEnc = "zendrelquorvel";
constexpr const char *kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups env ";

class ReadOnlyMediaTest : public ToolTest {
 protected:
   void
   SetUp() override
   {
      ToolTest::SetUp();
      if (geteuid() != 0) GTEST_SKIP() << "read-only mounts and files of another owner need root";
      ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
      ASSERT_EQ(mkdir(Path("media").c_str(), 0755), 0);
      data_ = Recognisable(0, 65536);
      for (const auto &args :
           std::vector<std::vector<std::string>>{{"create", "media/e.img", "1M"},
                                                 {"attach", "media/e.img", kEnc, "--new"},
                                                 {"create", "media/n.img", "1M"},
                                                 {"attach", "media/n.img", "nalv", "limit=1000"}}) {
         RunResult r = Tarvo(args);
         ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
      }
      for (const char *image : {"media/e.img", "media/n.img"}) {
         RunResult r = Tarvo({"write", image, "0"}, data_);
         ASSERT_EQ(r.exitCode, 0) << r.err;
      }
   }

   // Every file of media/ with its mode and content, to show that nothing changed.
   std::map<std::string, std::string>
   Snapshot()
   {
      std::map<std::string, std::string> files;
      DIR *d = opendir(Path("media").c_str());
      if (d == nullptr) return files;
      while (dirent *e = readdir(d)) {
         std::string name = e->d_name;
         if (name == "." || name == "..") continue;
         struct stat st {};
         lstat(Path("media/" + name).c_str(), &st);
         files[name] = std::to_string(st.st_mode) + ":" + ReadFile(Path("media/" + name));
      }
      closedir(d);
      return files;
   }

   // The shell words that run the tool with `args`, as Tarvo() does.
   static std::string
   ToolCommand(const std::vector<std::string> &args)
   {
      std::string command =
          (!args.empty() && args[0] == "serve" ? SanitizerEnv() : "") +
          (TARVO_BUILD_TSAN ? "TSAN_OPTIONS=" + Quote(ChildTsanOptions()) + " " : "") +
          Quote(TARVO_TOOL);
      for (const auto &a : args) command += " " + Quote(a);
      return command;
   }

   // The shell words that run a command with media/ bind-mounted read-only over itself in a private
   // mount namespace, which ends with the command; false with the reason if that is not possible.
   bool
   ReadOnlyMount(std::string *prefix, std::string *why)
   {
      std::string media = Path("media");
      *prefix = "unshare -m sh -c " +
                Quote("mount --bind -o ro " + Quote(media) + " " + Quote(media) +
                      " && exec \"$0\" \"$@\"") +
                " sh -c ";
      RunResult probe = Shell(*prefix + Quote("touch " + Quote(media + "/probe")));
      if (probe.exitCode != 0 && probe.err.find("Read-only file system") != std::string::npos)
         return true;
      unlink((media + "/probe").c_str());
      *why =
          "cannot bind-mount a directory read-only in a private mount namespace here: " + probe.err;
      return false;
   }

   // nbdkit with a sanitizer runtime preloaded can hang in its exit handlers after serving media it
   // cannot write, so the served cases run in the plain build only.
   static bool
   ServeCases()
   {
      return HaveProgram("nbdkit") && HaveProgram("nbdcopy") &&
             std::string(TARVO_SANITIZER_RUNTIME).empty();
   }

   struct Case {
      std::vector<std::string> args;
      int exitCode;
      std::string message;  // a fragment of stderr ("" for none)
      std::string output;   // the expected start of stdout ("" for any)
   };

   // Runs every case through `wrap` (which turns tool words into a shell command) and checks that
   // media/ is the same afterwards.
   void
   RunCases(const std::vector<Case> &cases,
            const std::function<std::string(const std::string &)> &wrap)
   {
      for (const auto &c : cases) {
         std::string what;
         for (const auto &a : c.args) what += a + " ";
         auto before = Snapshot();
         RunResult r = Shell(wrap(ToolCommand(c.args)));
         EXPECT_EQ(r.exitCode, c.exitCode) << what << "\n" << r.err;
         if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
         }
         if (!c.output.empty()) {
            EXPECT_TRUE(r.out.compare(0, c.output.size(), c.output) == 0)
                << what << ": not the data written (" << r.out.size() << " bytes out)\n"
                << r.err;
         }
         EXPECT_TRUE(before == Snapshot()) << what << ": the files in media/ changed";
      }
   }

   std::string data_;
};

TEST_F(ReadOnlyMediaTest, ReadOnlyMountIsReadAndNeverWritten)
{
   std::string mount, why;
   if (!ReadOnlyMount(&mount, &why)) GTEST_SKIP() << why;
   auto wrap = [&](const std::string &command) { return mount + Quote(command); };
   const std::string ro = "is on a read-only file system";
   const std::string refused = "so it was refused and nothing was changed";
   std::vector<Case> cases = {
       {{"read", "media/e.img", "0", "65536"}, 0, "", data_},
       {{"read", "media/n.img", "0", "65536"}, 0, "", data_},
       {{"inspect", "media/e.img"}, 0, "", ""},
       {{"check", "media/e.img"}, 0, "", ""},
       {{"check", "media/n.img"}, 0, "", ""},
       {{"write", "media/e.img", "0", "media/n.img"}, 1, ro, ""},
       {{"write", "media/n.img", "0", "media/e.img"}, 1, refused, ""},
       {{"convert", "media/e.img", "recrypt"}, 1, ro, ""},
       {{"props", "media/n.img", "nalv", "limit=5"}, 1, ro, ""},
       {{"detach", "media/e.img", kEnc}, 1, ro, ""},
       {{"attach", "media/n.img", kEnc, "--new"}, 1, ro, ""},
   };
   if (ServeCases()) {
      std::string sock = Path("ro.sock");
      cases.push_back(
          {{"serve", "media/e.img", "--readonly", "--socket", sock, "--run", "nbdcopy \"$uri\" -"},
           0,
           "",
           data_});
      cases.push_back({{"serve", "media/e.img", "--socket", sock, "--run", "true"},
                       1,
                       "serve it with --readonly",
                       ""});
   }
   RunCases(cases, wrap);
}

// A detach interrupted after it removed its sidecar is finished by the next command that can
// write; on read-only media the disk reads as it is and the user is told the descriptor stays.
TEST_F(ReadOnlyMediaTest, InterruptedDetachOnReadOnlyMountReadsWithoutTheFilter)
{
   std::string mount, why;
   if (!ReadOnlyMount(&mount, &why)) GTEST_SKIP() << why;
   std::string descriptor = ReadFile(Path("media/n.img.tarvo"));
   ASSERT_NE(descriptor.find("filter nalv\n"), std::string::npos) << descriptor;
   WriteFile(Path("media/n.img.tarvo"), descriptor + "pending detach\n");
   ASSERT_EQ(unlink(Path("media/n.img.nalv.2.sidecar").c_str()), 0);
   RunCases(
       {{{"read", "media/n.img", "0", "65536"}, 0, "the descriptor is not updated because", data_}},
       [&](const std::string &command) { return mount + Quote(command); });
   EXPECT_NE(ReadFile(Path("media/n.img.tarvo")).find("pending detach"), std::string::npos);
}

TEST_F(ReadOnlyMediaTest, AnotherUserReadsRootsFilesAndIsToldWhatItCannotDo)
{
   if (!HaveProgram("setpriv")) GTEST_SKIP() << "setpriv is not installed";
   // nobody may pass through the test directory and read media/, but write nothing in it. The
   // encryption sidecar holds the key and stays 0600; its descriptor is made readable so that the
   // open reaches the sidecar.
   ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
   ASSERT_EQ(chmod(Path("media/e.img.tarvo").c_str(), 0644), 0);
   ASSERT_EQ(chmod(Path("media/n.img.nalv.2.sidecar").c_str(), 0644), 0);
   // Images and descriptors are made 0600: root shares these two disks with others on purpose.
   for (const char *name : {"media/e.img", "media/n.img", "media/n.img.tarvo"})
      ASSERT_EQ(chmod(Path(name).c_str(), 0644), 0) << name;
   ASSERT_EQ(mkdir(Path("sock").c_str(), 0700), 0);
   ASSERT_EQ(chown(Path("sock").c_str(), 65534, 65534), 0);
   RunResult probe = Shell(kAsNobody + ToolCommand({"--help"}));
   if (probe.exitCode == 127 || probe.err.find("Permission denied") != std::string::npos) {
      GTEST_SKIP() << "the tool cannot be run as nobody from this build tree: " << probe.err;
   }
   auto wrap = [](const std::string &command) { return kAsNobody + command; };
   const std::string notWritable = "is not writable by this user (uid 65534)";
   const std::string unreadable =
       "e.img.zendrelquorvel.1.sidecar is not readable by this user (uid 65534)";
   std::vector<Case> cases = {
       {{"read", "media/n.img", "0", "65536"}, 0, "", data_},
       {{"inspect", "media/n.img"}, 0, "", ""},
       {{"check", "media/n.img"}, 0, "", ""},
       {{"read", "media/e.img", "0", "512"}, 1, unreadable, ""},
       {{"check", "media/e.img"}, 1, "", ""},
       {{"write", "media/n.img", "0", "media/e.img"}, 1, notWritable, ""},
       {{"write", "media/e.img", "0", "media/n.img"}, 1, notWritable, ""},
       {{"convert", "media/e.img", "recrypt"}, 1, notWritable, ""},
       {{"props", "media/n.img", "nalv", "limit=5"}, 1, notWritable, ""},
       {{"detach", "media/n.img", "nalv"}, 1, notWritable, ""},
   };
   if (ServeCases()) {
      std::string sock = Path("sock/n.sock");
      cases.push_back(
          {{"serve", "media/n.img", "--readonly", "--socket", sock, "--run", "nbdcopy \"$uri\" -"},
           0,
           "",
           data_});
      cases.push_back(
          {{"serve", "media/n.img", "--socket", sock, "--run", "true"}, 1, notWritable, ""});
   }
   RunCases(cases, wrap);
   RunResult r = Shell(kAsNobody + ToolCommand({"check", "media/e.img"}));
   EXPECT_NE(r.out.find(unreadable), std::string::npos) << r.out;
   EXPECT_EQ(r.out.find("damaged"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarvo::testing
