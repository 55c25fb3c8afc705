// What an operator meets around a served disk: stopping a server in the middle of a conversion,
// the server's terminal against its log file, and taking the encryption filter back off a disk
// whose encrypt has not begun (or has begun but not finished), offline and served.
//
// Every test serves its images with `tarvo serve` in the background, starts its NBD client itself
// (libnbd's Python bindings) and stops everything before it checks the files.
#include "tests/tools/tool_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <climits>
#include <csignal>
#include <cstdlib>

namespace tarvo::testing {
namespace {

constexpr const char *kEnc = "zendrelquorvel";
constexpr const char *kPython = "/usr/bin/python3";

// Reads 64 KiB stretches and writes each back unchanged (so the disk's content stays what it was)
// until a request fails; makes READY after the first. Prints the failure's errno name, then
// whether the handle could still disconnect the NBD way (NBD_CMD_DISC).
constexpr const char *kGuest = R"PY(
import nbd, random, sys
h = nbd.NBD()
h.connect_uri(sys.argv[1])
size = h.get_size()
rng = random.Random(3)
n = 0
try:
    while True:
        at = rng.randrange(0, size - 65536, 4096)
        h.pwrite(h.pread(65536, at), at)
        n += 1
        if n == 1:
            open(sys.argv[2], "w").close()
except nbd.Error as e:
    print("error", e.errno)
    try:
        h.shutdown()
        print("disconnected")
    except nbd.Error as e2:
        print("no clean disconnect:", e2.string)
)PY";

class OperatorTest : public ToolTest {
 protected:
   void
   SetUp() override
   {
      ToolTest::SetUp();
      if (!HaveProgram("nbdkit"))
         GTEST_SKIP() << "nbdkit is not installed (scripts/setup installs it)";
      if (system((std::string(kPython) + " -c 'import nbd' 2>/dev/null").c_str()) != 0)
         GTEST_SKIP() << "libnbd's Python bindings are not installed";
      ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   }

   // `image` of `size` whose first `dataBytes` hold random data (returned), with the encryption
   // filter attached: its encrypt is pending, nothing converted yet.
   std::string
   MakeDisk(const std::string &image, const std::string &size, uint64_t dataBytes)
   {
      EXPECT_EQ(Tarvo({"create", image, size}).exitCode, 0);
      EXPECT_EQ(Shell("head -c " + std::to_string(dataBytes) + " /dev/urandom > " + image +
                      ".data && dd if=" + image + ".data of=" + image +
                      " conv=notrunc status=none")
                    .exitCode,
                0);
      RunResult r = Tarvo({"attach", image, kEnc});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      return ReadFile(Path(image + ".data"));
   }

   std::string
   RealPath(const std::string &path)
   {
      char buf[PATH_MAX];
      return realpath(path.c_str(), buf) != nullptr ? buf : path;
   }

   // Waits until `image`'s served conversion has recorded progress and is still running.
   bool
   ConversionUnderWay(const std::string &image)
   {
      for (int i = 0; i < 1000; i++) {
         std::string out = Tarvo({"status", image}).out;
         if (out.find("running, ") != std::string::npos &&
             out.find("running, 0%") == std::string::npos)
            return true;
         usleep(20000);
      }
      return false;
   }

   bool
   WaitForFile(const std::string &path)
   {
      for (int i = 0; i < 3000; i++) {
         if (access(path.c_str(), F_OK) == 0) return true;
         usleep(10000);
      }
      return false;
   }

   bool
   Gone(const std::string &path)
   {
      struct stat st {};
      return lstat(path.c_str(), &st) != 0;
   }
};

// Ctrl-C (SIGINT) or SIGTERM of a server while it recrypts under a guest: the run halts
// consistently and the terminal says how far it got and what resumes it, in one sentence and no
// filter line (those are in the log file); the guest is told the server is shutting down and can
// disconnect; the sockets and the server record go; the exit status is an interrupted
// conversion's; and the resumed recrypt leaves the data as it was.
TEST_F(OperatorTest, StoppingAServerMidRecryptSaysHowToResume)
{
   struct Case {
      int signal;
      const char *image;
   } cases[] = {{SIGINT, "int.img"}, {SIGTERM, "term.img"}};
   int finishedFirst = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.image);
      const std::string image = c.image;
      std::string original = MakeDisk(image, "96M", 64 << 20);
      RunResult encrypted = Tarvo({"-q", "convert", image, "encrypt"});
      ASSERT_EQ(encrypted.exitCode, 0) << encrypted.err;
      std::string sock = Path(image + ".sock");
      std::string terminal = Path(image + ".terminal");
      BackgroundServer server;
      ASSERT_TRUE(server.Start(dir_, {image, "--socket", sock}, sock, terminal))
          << ReadFile(terminal);
      Child guest;
      guest.Start(dir_, {kPython, "-c", kGuest, "nbd+unix:///?socket=" + sock, Path("ready")},
                  Path(image + ".guest"));
      ASSERT_TRUE(WaitForFile(Path("ready"))) << ReadFile(Path(image + ".guest"));
      unlink(Path("ready").c_str());
      RunResult started = Tarvo({"convert", image, "recrypt", "--no-wait"});
      ASSERT_EQ(started.exitCode, 0) << started.err;
      ASSERT_TRUE(ConversionUnderWay(image)) << ReadFile(terminal);
      int stopped = server.Stop(c.signal);
      EXPECT_EQ(guest.Wait(60), 0);
      std::string shown = ReadFile(terminal);
      if (stopped == 0 && shown.find(" stopped at ") == std::string::npos) {
         finishedFirst++;  // the recrypt ended before the signal came
         continue;
      }
      EXPECT_EQ(stopped, 130) << shown;
      std::string real = RealPath(Path(image));
      EXPECT_NE(shown.find("recrypt of " + real + " stopped at "), std::string::npos) << shown;
      EXPECT_NE(shown.find("%: run 'tarvo convert " + real + " recrypt' to resume\n"),
                std::string::npos)
          << shown;
      for (const char *internal : {kEnc, "Quorvel", "0x"})
         EXPECT_EQ(shown.find(internal), std::string::npos) << internal << " shown:\n" << shown;
      // The filter's own lines of the stop keep their exact text in the log file.
      std::string log = ReadFile(sock + ".log");
      EXPECT_NE(log.find(" zendrelquorvel error: QuorvelBIPEHardUpdateCBWork: Failure while "
                         "notifying the progress 15\n"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find(" zendrelquorvel error: QuorvelBIPEComplete: BIPE recrypt halted in a "
                         "consistent state for disk 0x"),
                std::string::npos)
          << log;
      struct stat st {};
      ASSERT_EQ(lstat((sock + ".log").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      std::string told = ReadFile(Path(image + ".guest"));
      EXPECT_EQ(told, "error ESHUTDOWN\ndisconnected\n");
      for (const std::string &left : {sock, sock + ".ctl", Path(image + ".tarvo-server")})
         EXPECT_TRUE(Gone(left)) << left << " was left behind";
      RunResult resumed = Tarvo({"convert", image, "recrypt"});
      EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
      EXPECT_TRUE(Tarvo({"read", image, "0", "64M"}).out == original) << "data changed";
   }
   if (finishedFirst == 2) GTEST_SKIP() << "both recrypts finished before the signal arrived";
}

// The log beside the socket (or --log) is the server's own: made new with mode 0600, or appended
// to when it is already this user's private regular file; anything else at the name is refused
// before the server starts, and a link there is never followed.
TEST_F(OperatorTest, TheServerLogIsAPrivateFileNeverFollowed)
{
   if (TARVO_BUILD_TSAN) GTEST_SKIP() << "the --run command would inherit the ThreadSanitizer runtime";
   ASSERT_EQ(Tarvo({"create", "d.img", "1M"}).exitCode, 0);
   WriteFile(Path("target"), "not a log\n");
   struct Case {
      const char *what;
      std::string setup;  // shell commands that put something at d.log
      int exitCode;
      std::string message;  // on the terminal ("" for none)
   } cases[] = {
       {"nothing there", "rm -f d.log", 0, ""},
       {"a link", "rm -f d.log && ln -s target d.log", 1,
        "tarvo serve: d.img: cannot open the log file d.log: "},
       {"a file others may read", "rm -f d.log && echo old > d.log && chmod 644 d.log", 1,
        "tarvo serve: d.img: the log file d.log is not a file of yours with mode 0600"},
       {"a file with another name", "rm -f d.log && echo old > d.log && chmod 600 d.log && "
                                    "ln d.log other.log",
        1, "tarvo serve: d.img: the log file d.log is not a file of yours with mode 0600"},
       {"our own log", "rm -f d.log other.log && echo old > d.log && chmod 600 d.log", 0, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(Shell(c.setup).exitCode, 0);
      RunResult r = Tarvo({"serve", "d.img", "--socket", Path("d.sock"), "--log", "d.log",
                           "--run", "nbdinfo --size \"$uri\""});
      EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
      if (!c.message.empty()) {
         EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      }
      EXPECT_EQ(ReadFile(Path("target")), "not a log\n");
      if (c.exitCode == 0) {
         struct stat st {};
         ASSERT_EQ(lstat(Path("d.log").c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
   }
   EXPECT_EQ(ReadFile(Path("d.log")).rfind("old\n", 0), 0u) << "the old lines were not kept";
}

// A mistaken attach undone: with nothing encrypted yet, detach takes the filter off without a
// decrypt, offline and served alike; the data reads back as it was, no sidecar is left and the
// descriptor no longer names the filter.
TEST_F(OperatorTest, DetachOfAPendingEncryptKeepsTheData)
{
   for (bool served : {false, true}) {
      SCOPED_TRACE(served ? "served" : "offline");
      const std::string image = served ? "served.img" : "offline.img";
      std::string original = MakeDisk(image, "16M", 8 << 20);
      std::string sock = Path(image + ".sock");
      BackgroundServer server;
      if (served) {
         ASSERT_TRUE(server.Start(dir_, {image, "--socket", sock}, sock, Path(image + ".terminal")))
             << ReadFile(Path(image + ".terminal"));
      }
      RunResult r = Tarvo({"detach", image, kEnc});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out,
                "no block was encrypted yet: destroyed the key, which guarded no data; the data is "
                "as it was\ndetached zendrelquorvel from " +
                    image + "\n");
      if (served) {
         RunResult read = Shell("nbdcopy " + Quote("nbd+unix:///?socket=" + sock) +
                                " - | head -c 8388608 > " + image + ".back");
         EXPECT_EQ(read.exitCode, 0) << read.err;
         EXPECT_TRUE(ReadFile(Path(image + ".back")) == original) << "the served data changed";
         EXPECT_EQ(server.Stop(), 0) << ReadFile(Path(image + ".terminal"));
      }
      EXPECT_TRUE(Gone(SidecarPath(Path(image), kEnc, 1)));
      EXPECT_EQ(ReadFile(Path(image + ".tarvo")).find(kEnc), std::string::npos)
          << ReadFile(Path(image + ".tarvo"));
      EXPECT_TRUE(ReadFile(Path(image)).substr(0, 8 << 20) == original) << "the data changed";
      RunResult inspect = Tarvo({"inspect", image});
      EXPECT_EQ(inspect.out.find(kEnc), std::string::npos) << inspect.out;
   }
}

// With part of the disk encrypted, the filter cannot decrypt it until the encrypt is done: the
// detach changes nothing and names both ways out, offline and served; --delete says it loses the
// encrypted part; and the first way out (finish, then detach) keeps the data.
TEST_F(OperatorTest, DetachOfAPartlyDoneEncryptNamesTheWaysOut)
{
   std::string original = MakeDisk("d.img", "8M", 8 << 20);
   // The encrypt ends at its 12th write, a few chunks in.
   RunResult cut = Shell("TARVO_TEST_CRASH_AT_WRITE=12 " + Quote(TARVO_TOOL) +
                         " convert d.img encrypt");
   ASSERT_NE(cut.exitCode, 0) << cut.err;
   // The server names the image by its real path.
   auto ways = [](const std::string &image) {
      return "and the filter can decrypt only a disk encrypted throughout. Either finish the "
             "encrypt with 'tarvo convert " +
             image + " encrypt' and then run 'tarvo detach " + image +
             " zendrelquorvel' (which decrypts the whole disk), or run 'tarvo detach " + image +
             " zendrelquorvel --delete', which loses the encrypted part. Nothing was changed\n";
   };
   std::string sidecar = ReadFile(SidecarPath(Path("d.img"), kEnc, 1));
   RunResult offline = Tarvo({"detach", "d.img", kEnc});
   EXPECT_EQ(offline.exitCode, 1) << offline.err;
   EXPECT_NE(offline.err.find("tarvo detach: d.img: filter zendrelquorvel: an encrypt is pending "
                              "with the first "),
             std::string::npos)
       << offline.err;
   EXPECT_NE(offline.err.find(ways("d.img")), std::string::npos) << offline.err;
   RunResult asked = Tarvo({"detach", "d.img", kEnc, "--delete"});
   EXPECT_EQ(asked.exitCode, 2) << asked.err;
   EXPECT_NE(asked.err.find("--delete destroys the encryption key: the encrypted part of the "
                            "disk, its first "),
             std::string::npos)
       << asked.err;
   EXPECT_TRUE(ReadFile(SidecarPath(Path("d.img"), kEnc, 1)) == sidecar) << "the sidecar changed";
   {
      std::string sock = Path("d.img.sock");
      BackgroundServer server;
      ASSERT_TRUE(server.Start(dir_, {"d.img", "--socket", sock}, sock, Path("terminal")))
          << ReadFile(Path("terminal"));
      RunResult r = Tarvo({"detach", "d.img", kEnc});
      EXPECT_EQ(r.exitCode, 1) << r.err;
      // The commands it suggests name the image as the user did, as offline.
      EXPECT_NE(r.err.find(ways("d.img")), std::string::npos) << r.err;
      EXPECT_EQ(server.Stop(), 0) << ReadFile(Path("terminal"));
   }
   EXPECT_FALSE(Gone(SidecarPath(Path("d.img"), kEnc, 1)));
   EXPECT_NE(ReadFile(Path("d.img.tarvo")).find(kEnc), std::string::npos);
   RunResult finished = Tarvo({"-q", "convert", "d.img", "encrypt"});
   EXPECT_EQ(finished.exitCode, 0) << finished.err;
   RunResult detached = Tarvo({"-q", "detach", "d.img", kEnc});
   EXPECT_EQ(detached.exitCode, 0) << detached.err;
   EXPECT_TRUE(ReadFile(Path("d.img")) == original) << "the data changed";
   EXPECT_TRUE(Gone(SidecarPath(Path("d.img"), kEnc, 1)));
}

}  // namespace
}  // namespace tarvo::testing
