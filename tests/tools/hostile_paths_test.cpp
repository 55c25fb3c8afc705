// The tool run by root in a directory another user can write: that user (nobody, through setpriv)
// plants links, FIFOs and files under the names the tool uses, and the tool must neither write
// through them, nor hang on them, nor let them change which filter stack applies to an image.
#include "tests/tools/tool_runner.h"

#include "tools/stack.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::testing {
namespace {

// Sets up a plain image, d.img, and an encrypted one, e.img, once per test in golden/, and works
// on copies in shared/, a directory that belongs to nobody. AsAttacker changes names there as
// nobody, then Tarvo runs as root on the same paths. The tests check exit status and messages, and
// also what must not have changed: the victim file and the raw images. FreshShared has to run
// before AsAttacker, which starts by entering shared/.
constexpr const char *kEnc = "zendrelquorvel";
constexpr const char *kVictim = "precious: not to be touched by tarvo\n";
// Must match the 1M given to create, since big.bin is sized from it.
constexpr uint64_t kSize = 1 << 20;

class HostilePathsTest : public ToolTest {
 protected:
   void
   SetUp() override
   {
      ToolTest::SetUp();
      if (geteuid() != 0) GTEST_SKIP() << "planting files as another user needs root";
      if (!HaveProgram("setpriv")) GTEST_SKIP() << "setpriv is not installed";
      ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
      // The attacker may pass through the test directory and owns the shared one (no sticky bit,
      // so nothing in the kernel protects root from the links planted there).
      ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
      ASSERT_EQ(mkdir(Path("golden").c_str(), 0755), 0);
      data_ = Recognisable(0, 65536);
      // d.img gets no filter. e.img is attached with --new while still empty, so the write that
      // follows is encrypted without a convert.
      for (const auto &args :
           std::vector<std::vector<std::string>>{{"create", "golden/d.img", "1M"},
                                                 {"create", "golden/e.img", "1M"},
                                                 {"attach", "golden/e.img", kEnc, "--new"}}) {
         RunResult r = Tarvo(args);
         ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
      }
      RunResult r = Tarvo({"write", "golden/e.img", "0"}, data_);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      WriteFile(Path("victim"), kVictim);
      WriteFile(Path("in.bin"), data_);
      // One block more than the disk: 1048576 + 512 = 1049088 bytes.
      WriteFile(Path("big.bin"), std::string(kSize + 512, 'b'));
   }

   // A fresh copy of the golden images in "shared", owned by the attacker.
   void
   FreshShared()
   {
      // The chown is not recursive: the files keep their owner, but whoever owns the directory can
      // remove a name in it and put something else there, which is what the cases do.
      RunResult r = Shell("rm -rf shared && cp -a golden shared && chown nobody:nogroup shared");
      ASSERT_EQ(r.exitCode, 0) << r.err;
   }

   RunResult
   AsAttacker(const std::string &command)
   {
      // The whole command is quoted as one word for the inner sh, so its redirections and && run
      // as nobody and not as root.
      return Shell("cd shared && setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " +
                   Quote(command));
   }

   std::string data_;
};

// The attacker's tools, run as nobody: "swap A B LIMIT STOP" exchanges two names with
// renameat2(RENAME_EXCHANGE) as fast as it can until STOP exists or LIMIT swaps are done (and leaves
// them as they were); "lock FILE READY STOP" takes every lock a mere reader can take on FILE (a
// flock, an open-file-description read lock and a POSIX read lock), creates READY and holds them
// until STOP exists (30 s at most).
constexpr const char *kAttacker = R"(import ctypes, fcntl, os, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
if sys.argv[1] == 'swap':
    a, b, limit, stop = sys.argv[2].encode(), sys.argv[3].encode(), int(sys.argv[4]), sys.argv[5]
    done = 0
    while done < limit and not os.path.exists(stop):
        for _ in range(50):
            if libc.renameat2(-100, a, -100, b, 2) == 0:
                done += 1
    if done % 2:
        libc.renameat2(-100, a, -100, b, 2)
    print(done)
else:
    path, ready, stop = sys.argv[2], sys.argv[3], sys.argv[4]
    fds = [os.open(path, os.O_RDONLY) for _ in range(3)]
    fcntl.flock(fds[0], fcntl.LOCK_EX | fcntl.LOCK_NB)
    fcntl.fcntl(fds[1], 37, struct.pack('hhqqi', fcntl.F_RDLCK, 0, 0, 0, 0))
    fcntl.lockf(fds[2], fcntl.LOCK_SH | fcntl.LOCK_NB)
    open(ready, 'w').close()
    end = time.time() + 30
    while not os.path.exists(stop) and time.time() < end:
        time.sleep(0.01)
)";

constexpr const char *kMarker = "CLEARTEXT MARKER\n";

// One disk, one identity: whatever other name reaches an encrypted image (names swapped under the
// tool, a second hard link, a plain mv), no command treats it as a disk without filters, and no
// mere reader of an image can lock root out of it.
TEST_F(HostilePathsTest, OneIdentityPerDiskAndNoLockByAReader)
{
   // The system's interpreter: nobody may not be able to reach one installed under root's home.
   if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
   WriteFile(Path("attacker.py"), kAttacker);
   std::string marker;
   while (marker.size() < 65536) marker += kMarker;
   marker.resize(65536);
   WriteFile(Path("marker.bin"), marker);
   const std::string asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
   const std::string tool =
       (TARVO_BUILD_TSAN ? "TSAN_OPTIONS=" + Quote(ChildTsanOptions()) + " " : std::string()) +
       Quote(TARVO_TOOL);
   // Root writes the marker through the plain image's name again and again while nobody swaps the
   // encrypted and the plain image in its directory; `wrap` runs that with or without a server.
   auto race = [&](const std::string &after) {
      // The attacker's interpreter never gets the sanitizer runtime a served row preloads.
      return "rm -f stop; env -u LD_PRELOAD " + asNobody +
             "/usr/bin/python3 attacker.py swap shared/e.img " +
             "shared/p.img 2000000 stop > swaps.txt & for i in $(seq 30); do " + tool +
             " write shared/p.img 0 marker.bin >/dev/null 2>&1; done; touch stop; wait" + after;
   };
   struct Case {
      const char *what;
      std::string setup;    // shell run by root in the test directory after FreshShared
      std::string command;  // shell run by root; its exit code is `exitCode` (-1: any)
      int exitCode;
      std::string message;  // a fragment of its stderr ("" for none)
      std::string check;    // shell run by root afterwards that must succeed ("" for none)
   } cases[] = {
       {"the encrypted and a plain image are swapped in a loop while root writes",
        tool + " create shared/p.img 1M && chown nobody shared", race(""), -1, "",
        "test \"$(cat swaps.txt)\" -gt 1000 && ! grep -q 'CLEARTEXT MARKER' shared/e.img"},
       {"the encrypted and a plain image are swapped in a loop while root writes, served",
        tool + " create shared/p.img 1M && mkdir -p sock",
        SanitizerEnv() + tool + " serve shared/e.img --socket sock/e.sock --run " +
            Quote(race("; test -S sock/e.sock")),
        0, "", "test \"$(cat swaps.txt)\" -gt 1000 && ! grep -q 'CLEARTEXT MARKER' shared/e.img"},
       {"a write through a second hard link of the encrypted image",
        "ln shared/e.img shared/h2.img", tool + " write shared/h2.img 0 marker.bin", 1,
        "shared/h2.img is another name of a disk whose filter stack (zendrelquorvel) is recorded "
        "for " +
            Path("shared/e.img") + ": use that name, or 'tarvo mv' to move it",
        "! grep -q 'CLEARTEXT MARKER' shared/e.img"},
       {"tarvo mv of a second hard link of the encrypted image", "ln shared/e.img shared/h2.img",
        tool + " mv shared/h2.img shared/h3.img", 1,
        "shared/h2.img is another name of a disk whose filter stack (zendrelquorvel) is recorded",
        "test -e shared/h2.img && ! test -e shared/h3.img"},
       {"a write through the name a plain mv gave the encrypted image",
        "mv shared/e.img shared/moved.img", tool + " write shared/moved.img 0 marker.bin", 1,
        "shared/moved.img: the disk carries the filter zendrelquorvel, recorded for " +
            Path("shared/e.img") + ", but it was moved or copied here without its descriptor",
        "! grep -q 'CLEARTEXT MARKER' shared/moved.img"},
       {"a new image and its descriptor are private", tool + " create shared/n.img 1M",
        "stat -c %a shared/n.img shared/n.img.tarvo", 0, "",
        "test \"$(stat -c %a shared/n.img shared/n.img.tarvo | sort -u)\" = 600 && ! " + asNobody +
            "/usr/bin/python3 attacker.py lock shared/n.img shared/ready stop 2>/dev/null"},
       {"a reader holds every lock it can on an old image that others may read",
        "chmod 644 shared/d.img && rm -f stop && (" + asNobody +
            "/usr/bin/python3 attacker.py lock shared/d.img shared/ready stop &) && for i in "
            "$(seq 500); do test -e shared/ready && break; sleep 0.01; done; test -e shared/ready",
        tool + " write shared/d.img 0 marker.bin && " + tool + " attach shared/d.img nalv limit=50",
        0, "", "touch stop && " + tool + " read shared/d.img 0 64K | grep -q 'CLEARTEXT MARKER'"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // nbdkit runs the served row's loop through /bin/sh, which cannot take the preloaded
      // ThreadSanitizer runtime; the unserved row keeps the race checked there.
      if (TARVO_BUILD_TSAN && std::string(c.what).find(", served") != std::string::npos) continue;
      FreshShared();
      // Opened once by root through its own name, as any copy is before use, so that its tag names
      // shared/e.img rather than the golden image it was copied from.
      RunResult r = Tarvo({"read", "shared/e.img", "0", "512", "/dev/null"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      r = Shell(c.setup);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      r = Shell(c.command);
      if (c.exitCode >= 0) {
         EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
      }
      if (!c.message.empty()) {
         EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      }
      if (!c.check.empty()) {
         RunResult checked = Shell(c.check);
         EXPECT_EQ(checked.exitCode, 0) << c.check << "\n" << checked.out << checked.err;
      }
      Shell("touch stop");
   }
}

// Every case starts from a fresh copy, because the plants delete or replace files. The victim's
// content is checked after each one, also where the command is expected to succeed, since a
// followed link would show only there.
TEST_F(HostilePathsTest, PlantedNamesAreNeitherFollowedNorWaitedOn)
{
   struct Case {
      const char *what;
      std::string plant;                 // shell command run by the attacker in shared/
      std::vector<std::string> command;  // tarvo run by root in the test directory
      std::string input;
      int exitCode;
      std::string message;  // a fragment of stderr ("" when it must succeed quietly)
   } cases[] = {
       {"the descriptor's temporary name links to another file",
        "ln -s ../victim d.img.tarvo.tmp",
        {"attach", "shared/d.img", "nalv", "limit=100"},
        "",
        0,
        ""},
       {"the descriptor's temporary name links to another file (encrypted disk)",
        "ln -s ../victim e.img.tarvo.tmp",
        {"detach", "shared/e.img", kEnc},
        "",
        0,
        ""},
       {"the output of read links to another file",
        "ln -s ../victim out.bin",
        {"read", "shared/e.img", "0", "512", "shared/out.bin"},
        "",
        1,
        "shared/out.bin exists already"},
       {"the output of read is the attacker's file",
        "printf mine > out.bin",
        {"read", "shared/e.img", "0", "512", "shared/out.bin"},
        "",
        1,
        "shared/out.bin exists already"},
       {"the descriptor links to an endless device",
        "rm -f d.img.tarvo && ln -s /dev/zero d.img.tarvo",
        {"read", "shared/d.img", "0", "512"},
        "",
        1,
        "d.img.tarvo: is a symbolic link"},
       {"the descriptor is a FIFO (read)",
        "rm -f d.img.tarvo && mkfifo d.img.tarvo",
        {"read", "shared/d.img", "0", "512"},
        "",
        1,
        "d.img.tarvo: is not a regular file"},
       {"the descriptor is a FIFO (inspect)",
        "rm -f d.img.tarvo && mkfifo d.img.tarvo",
        {"inspect", "shared/d.img"},
        "",
        1,
        "d.img.tarvo: is not a regular file"},
       {"the descriptor is far larger than any descriptor",
        "rm -f d.img.tarvo && truncate -s 2M d.img.tarvo",
        {"inspect", "shared/d.img"},
        "",
        1,
        "is larger than any descriptor"},
       {"the key sidecar's name links to another file before an attach",
        "ln -s ../victim d.img.zendrelquorvel.1.sidecar",
        {"attach", "shared/d.img", kEnc},
        "",
        1,
        "d.img.zendrelquorvel.1.sidecar: cannot open the sidecar: is a symbolic link"},
       {"an encryption sidecar name is a FIFO",
        "mkfifo d.img.zendrelquorvel.1.sidecar",
        {"read", "shared/d.img", "0", "512"},
        "",
        1,
        "does not list the filter"},
       {"the encrypted image's descriptor is removed",
        "rm -f e.img.tarvo",
        {"write", "shared/e.img", "0", "in.bin"},
        "",
        1,
        "shared/e.img: filter zendrelquorvel: sidecar "},
       {"the encrypted image's descriptor is replaced by an empty stack",
        "rm -f e.img.tarvo && printf 'tarvo-descriptor 1\\n' > e.img.tarvo",
        {"write", "shared/e.img", "0", "in.bin"},
        "",
        1,
        "does not list the filter"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      FreshShared();
      std::string rawBefore = ReadFile(Path("shared/e.img"));
      RunResult planted = AsAttacker(c.plant);
      ASSERT_EQ(planted.exitCode, 0) << planted.err;
      RunResult r = Tarvo(c.command, c.input);
      EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
      if (!c.message.empty()) {
         EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      }
      EXPECT_EQ(ReadFile(Path("victim")), kVictim);
      // With its descriptor gone or emptied, e.img looks like a plain disk, and a write would put
      // cleartext on it. An unchanged raw image shows that the refusal came before the first byte.
      if (c.command[0] == "write") {
         EXPECT_TRUE(ReadFile(Path("shared/e.img")) == rawBefore) << "the image was written";
      }
      // Only this plant makes an ordinary file; in the other out.bin case the name leads to the
      // victim, checked above.
      if (c.plant.find("out.bin") != std::string::npos &&
          c.plant.find("printf") != std::string::npos) {
         EXPECT_EQ(ReadFile(Path("shared/out.bin")), "mine");
      }
   }
}

// The descriptor's temporary name is drawn from a template (DESCRIPTOR.tmp.XXXXXX), so planting the
// old fixed name proves little. Here the call-tracing shim, preloaded into the tool, makes the
// template's random part a fixed suffix, and the attacker plants that very name first: the tool
// must refuse to write the descriptor (the name is taken) rather than open, follow or reuse what
// is there.
TEST_F(HostilePathsTest, ThePlantedTemporaryDescriptorNameIsNeverOpened)
{
   constexpr const char *kSuffix = "PLANTD";
   struct Case {
      const char *what;
      std::string plant;                 // shell command run by the attacker in shared/
      std::vector<std::string> command;  // tarvo run by root in the test directory
      std::string planted;               // the planted name, in shared/
   } cases[] = {
       {"a link to another file",
        "ln -s ../victim d.img.tarvo.tmp.PLANTD",
        {"attach", "shared/d.img", "nalv", "limit=100"},
        "d.img.tarvo.tmp.PLANTD"},
       {"a link to another file (detach of an encrypted disk)",
        "ln -s ../victim e.img.tarvo.tmp.PLANTD",
        {"detach", "shared/e.img", kEnc},
        "e.img.tarvo.tmp.PLANTD"},
       {"the attacker's own file, writable by all",
        "printf mine > d.img.tarvo.tmp.PLANTD && chmod 666 d.img.tarvo.tmp.PLANTD",
        {"attach", "shared/d.img", "nalv", "limit=100"},
        "d.img.tarvo.tmp.PLANTD"},
   };
   std::string preload = TARVO_SANITIZER_RUNTIME;
   preload += (preload.empty() ? "" : ":") + std::string(TARVO_SYSCALL_TRACE_LIB);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      FreshShared();
      std::string descriptor = c.command[1] + ".tarvo";
      std::string descriptorBefore = ReadFile(Path(descriptor));
      RunResult planted = AsAttacker(c.plant);
      ASSERT_EQ(planted.exitCode, 0) << planted.err;
      std::string command = "LD_PRELOAD=" + Quote(preload) + " TARVO_TRACE_TEMP_SUFFIX=" +
                            kSuffix + " " +
                            (TARVO_BUILD_TSAN ? "TSAN_OPTIONS=" + Quote(ChildTsanOptions()) + " "
                                              : "") +
                            Quote(TARVO_TOOL);
      for (const auto &a : c.command) command += " " + Quote(a);
      RunResult r = Shell(command);
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_NE(r.err.find("cannot write the descriptor"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;
      EXPECT_EQ(ReadFile(Path("victim")), kVictim);
      EXPECT_TRUE(ReadFile(Path(descriptor)) == descriptorBefore) << "the descriptor changed";
      struct stat st {};
      ASSERT_EQ(lstat(Path("shared/" + c.planted).c_str(), &st), 0) << "the planted name is gone";
      EXPECT_EQ(st.st_uid, 65534u) << "the planted name is still the attacker's";
      if (S_ISREG(st.st_mode)) {
         EXPECT_EQ(ReadFile(Path("shared/" + c.planted)), "mine") << "the planted file was written";
      }
   }
}

// There is no descriptor under the link's own name, so the tool has to find the one of e.img. If
// it went by link.img it would see no filter and write cleartext into the encrypted image. Data is
// written through the link and read back through both names.
TEST_F(HostilePathsTest, ALinkToAnImageUsesTheImagesOwnStack)
{
   FreshShared();
   RunResult r = AsAttacker("ln -s e.img link.img");
   ASSERT_EQ(r.exitCode, 0) << r.err;
   std::string other = Recognisable(1 << 19, 65536);
   r = Tarvo({"write", "shared/link.img", "512K"}, other);
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(ReadFile(Path("shared/e.img")).find("of the guest"), std::string::npos)
       << "cleartext on an encrypted disk";
   r = Tarvo({"read", "shared/e.img", "512K", "64K"});
   EXPECT_TRUE(r.out == other) << "the image and the link disagree";
   r = Tarvo({"read", "shared/link.img", "0", "64K"});
   EXPECT_TRUE(r.out == data_) << r.err;
   r = Tarvo({"inspect", "shared/link.img", "--json"});
   EXPECT_NE(r.out.find("\"name\":\"zendrelquorvel\""), std::string::npos) << r.out;
}

TEST_F(HostilePathsTest, FilesHoldingKeysOrClearDataAreMadePrivate)
{
   FreshShared();
   RunResult r = Tarvo({"read", "shared/e.img", "0", "4096", "shared/new.bin"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   struct stat st {};
   ASSERT_EQ(stat(Path("shared/new.bin").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_TRUE(ReadFile(Path("shared/new.bin")) == data_.substr(0, 4096));
   r = Tarvo({"read", "shared/e.img", "0", "4096", "/dev/null"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   // A descriptor is rewritten by every change, and is private whatever the stack.
   r = Tarvo({"props", "shared/e.img", kEnc});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   r = Tarvo({"attach", "shared/d.img", "nalv", "limit=50"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   r = Tarvo({"attach", "shared/e.img", "nalv", "limit=50"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   ASSERT_EQ(stat(Path("shared/e.img.tarvo").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   ASSERT_EQ(stat(Path("shared/d.img.tarvo").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   r = Shell("ls shared | grep -c 'tarvo.tmp' || true");
   EXPECT_EQ(r.out, "0\n") << "a temporary descriptor was left behind";
}

TEST_F(HostilePathsTest, InputIsReadInPiecesAndNeverPastTheEndOfTheDisk)
{
   FreshShared();
   struct Case {
      const char *what;
      std::vector<std::string> command;
      std::string input;
      int exitCode;
      std::string message;
      bool unchanged;  // nothing may have been written
   } cases[] = {
       {"an endless device",
        {"write", "shared/d.img", "0", "/dev/zero"},
        "",
        1,
        "shared/d.img: /dev/zero runs past the end of the disk (1048576 bytes) at 1048576",
        false},
       {"a regular file longer than the disk",
        {"write", "shared/d.img", "0", "big.bin"},
        "",
        1,
        "shared/d.img: range 0+1049088 lies beyond the end of the disk (1048576 bytes)",
        true},
       {"a pipe that runs past the end",
        {"write", "shared/d.img", "512K", "-"},
        "",
        1,
        "shared/d.img: standard input runs past the end of the disk (1048576 bytes) at 524288",
        true},
       {"a pipe whose length is not whole blocks",
        {"write", "shared/d.img", "0", "-"},
        "",
        1,
        "shared/d.img: length 1000 of standard input is not a multiple of 512",
        true},
       {"a pipe that fits", {"write", "shared/d.img", "0", "-"}, "", 0, "", false},
       {"a test plug-in",
        {"attach", "shared/d.img", "testpass"},
        "",
        2,
        "shared/d.img: filter testpass: not a filter of this tool (zendrelquorvel: encryption, "
        "nalv: I/O control)",
        true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::string before = ReadFile(Path("shared/d.img")) + ReadFile(Path("shared/d.img.tarvo"));
      std::string command = "";
      // Pipes come from a real pipe, not a file: their length is unknown in advance.
      if (std::string(c.what).find("past the end") != std::string::npos && c.command[3] == "-") {
         command = "head -c 1049088 big.bin | ";
      } else if (std::string(c.what).find("whole blocks") != std::string::npos) {
         command = "head -c 1000 big.bin | ";
      } else if (std::string(c.what).find("fits") != std::string::npos) {
         command = "head -c 65536 in.bin | ";
      }
      command += (TARVO_BUILD_TSAN ? "TSAN_OPTIONS=" + Quote(ChildTsanOptions()) + " " : "") +
                 Quote(TARVO_TOOL);
      for (const auto &a : c.command) command += " " + Quote(a);
      RunResult r = Shell(command);
      EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
      if (!c.message.empty()) {
         EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      }
      if (c.unchanged) {
         EXPECT_TRUE(ReadFile(Path("shared/d.img")) + ReadFile(Path("shared/d.img.tarvo")) ==
                     before);
      }
   }
   RunResult r = Tarvo({"read", "shared/d.img", "0", "64K"});
   EXPECT_TRUE(r.out == data_) << "the pipe that fits did not land";
}

// Files the attacker puts at the names of sidecars.
class SidecarNamesTest : public HostilePathsTest {
 protected:
   // The tool as a shell command, for steps of a case's preparation.
   static std::string
   Tool()
   {
      return (TARVO_BUILD_TSAN ? "TSAN_OPTIONS=" + Quote(ChildTsanOptions()) + " " : "") +
             Quote(TARVO_TOOL);
   }
   bool
   ListsEncryption(const std::string &image)
   {
      return ReadFile(Path(image + ".tarvo")).find(std::string("filter ") + kEnc) !=
             std::string::npos;
   }
};

// A key sidecar another user could have put at a name is never adopted by attach (a new disk never
// takes any), taken back only when its owner, its mode and its directory say no one else could
// have put it there, and reported by check when its owner or mode is not what the filters make.
TEST_F(SidecarNamesTest, APlantedSidecarIsNeitherAdoptedNorTakenBackAndCheckReportsIt)
{
   const std::string planted = Path("sticky/n.img.zendrelquorvel.1.sidecar");
   struct Case {
      const char *what;
      std::string prepare;  // run by root in the test directory before the attacker
      std::string plant;    // run by the attacker in shared/
      std::vector<std::string> command;
      int exitCode;
      std::string message;  // a fragment of stderr (failure) or stdout (success)
      std::string image;    // whose descriptor must list the encryption filter afterwards or not
      bool listed;
   } cases[] = {
       {"the attacker's sidecar at a new image's name in a sticky directory, attach --new",
        "",
        "cp mine.sidecar ../sticky/n.img.zendrelquorvel.1.sidecar",
        {"attach", "sticky/n.img", kEnc, "--new"},
        1,
        "sticky/n.img: filter zendrelquorvel: --new given, but the sidecar " + planted +
            " exists already (it belongs to uid 65534, not to root or to the image's owner (uid "
            "0))",
        "sticky/n.img",
        false},
       {"the attacker's sidecar at a new image's name in a sticky directory, plain attach",
        "",
        "cp mine.sidecar ../sticky/n.img.zendrelquorvel.1.sidecar",
        {"attach", "sticky/n.img", kEnc},
        1,
        "sticky/n.img: filter zendrelquorvel: the sidecar " + planted +
            " is not listed in the descriptor and was not taken back, since another user may "
            "have put it there (it belongs to uid 65534",
        "sticky/n.img",
        false},
       {"the attacker's sidecar at a plain image's name in a sticky directory, detach",
        "",
        "cp mine.sidecar ../sticky/n.img.zendrelquorvel.1.sidecar",
        {"detach", "sticky/n.img", kEnc},
        1,
        "sticky/n.img: filter zendrelquorvel: the sidecar " + planted +
            " is not listed in the descriptor, and another user may have put it there (it "
            "belongs to uid 65534",
        "sticky/n.img",
        false},
       {"root's own sidecar in a sticky directory whose descriptor lost the filter",
        "cp -a golden/e.img golden/e.img.zendrelquorvel.1.sidecar sticky/ && "
        "printf 'tarvo-descriptor 1\\n' > sticky/e.img.tarvo",
        "true",
        {"attach", "sticky/e.img", kEnc},
        0,
        "took zendrelquorvel back into the stack of sticky/e.img",
        "sticky/e.img",
        true},
       {"root's own sidecar in a directory the attacker owns, the descriptor emptied",
        "",
        "rm -f e.img.tarvo && printf 'tarvo-descriptor 1\\n' > e.img.tarvo",
        {"attach", "shared/e.img", kEnc},
        1,
        "the directory " + Path("shared") +
            " belongs to uid 65534, who can put a file of their "
            "own at any name in it): move it aside",
        "shared/e.img",
        false},
       {"the attacker's copy replaces the listed sidecar of an encrypted image",
        "",
        "rm -f e.img.zendrelquorvel.1.sidecar && cp mine.sidecar e.img.zendrelquorvel.1.sidecar",
        {"check", "shared/e.img"},
        1,
        "PROBLEM: sidecar " + Path("shared/e.img.zendrelquorvel.1.sidecar") +
            " belongs to uid 65534, not to root or to the image's owner (uid 0): another user "
            "may have put it there",
        "shared/e.img",
        true},
       {"a listed key sidecar others may read",
        "chmod 644 shared/e.img.zendrelquorvel.1.sidecar",
        "true",
        {"check", "shared/e.img"},
        1,
        "PROBLEM: sidecar " + Path("shared/e.img.zendrelquorvel.1.sidecar") +
            " has mode 0644, which lets other users read or change it: sidecars are made 0600",
        "shared/e.img",
        true},
       {"the attacker's controls replace the listed I/O-control sidecar",
        Tool() + " attach shared/d.img nalv limit=100 >/dev/null",
        "rm -f d.img.nalv.2.sidecar && { printf 'limit = 100\\n'; head -c 4084 /dev/zero; } > "
        "d.img.nalv.2.sidecar",
        {"check", "shared/d.img"},
        1,
        "PROBLEM: sidecar " + Path("shared/d.img.nalv.2.sidecar") + " belongs to uid 65534",
        "shared/d.img",
        false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      FreshShared();
      // The attacker's own key: a sidecar it holds a copy of.
      RunResult r =
          Shell("rm -rf sticky && mkdir -m 1777 sticky && " + Tool() +
                " create sticky/n.img 1M >/dev/null && cp golden/e.img.zendrelquorvel.1.sidecar "
                "shared/mine.sidecar && chown nobody:nogroup shared/mine.sidecar" +
                (c.prepare.empty() ? "" : " && " + c.prepare));
      ASSERT_EQ(r.exitCode, 0) << r.err;
      r = AsAttacker(c.plant);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      std::string plantedBefore = ReadFile(planted);
      r = Tarvo(c.command);
      EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
      // check lists its problems on stdout.
      EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
      EXPECT_EQ(ListsEncryption(c.image), c.listed);
      EXPECT_TRUE(ReadFile(planted) == plantedBefore) << "the planted file was changed";
   }
   // Named on purpose, the attacker's file is taken back, and check keeps reporting its owner.
   FreshShared();
   RunResult r = Shell("rm -rf sticky && mkdir -m 1777 sticky && " + Tool() +
                       " create sticky/n.img 1M >/dev/null && cp golden/e.img.zendrelquorvel.1."
                       "sidecar sticky/n.img.zendrelquorvel.1.sidecar && chown nobody " +
                       Quote(planted));
   ASSERT_EQ(r.exitCode, 0) << r.err;
   r = Tarvo(
       {"attach", "sticky/n.img", kEnc, "--take-back", "sticky/n.img.zendrelquorvel.2.sidecar"});
   EXPECT_EQ(r.exitCode, 1) << r.err;
   EXPECT_NE(r.err.find("--take-back names sticky/n.img.zendrelquorvel.2.sidecar, but the sidecar "
                        "not listed in the descriptor is " +
                        planted),
             std::string::npos)
       << r.err;
   r = Tarvo(
       {"attach", "sticky/n.img", kEnc, "--take-back", "sticky/n.img.zendrelquorvel.1.sidecar"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("taken back as named, although it belongs to uid 65534"), std::string::npos)
       << r.out;
   EXPECT_TRUE(ListsEncryption("sticky/n.img"));
   r = Tarvo({"check", "sticky/n.img"});
   EXPECT_EQ(r.exitCode, 1);
   EXPECT_NE(r.out.find("belongs to uid 65534, not to root"), std::string::npos) << r.out;
}

// A FIFO at a sidecar's name is no sidecar: every command that meets one ends at once, instead of
// waiting for a writer that never comes. It refuses, or, where the sidecar it finds is replaced
// anyway (unlisted I/O controls), removes the name.
TEST_F(SidecarNamesTest, AFifoAtASidecarsNameEndsEveryCommandPromptly)
{
   struct Case {
      const char *what;
      std::string plant;  // run by the attacker in shared/
      std::vector<std::string> command;
      int exitCode;
      std::string message;  // a fragment of the output
   } cases[] = {
       {"the I/O-control sidecar, check",
        "rm -f d.img.nalv.2.sidecar && mkfifo d.img.nalv.2.sidecar",
        {"check", "shared/d.img"},
        1,
        "d.img.nalv.2.sidecar is damaged: cannot open: is not a regular file"},
       {"the I/O-control sidecar, inspect",
        "rm -f d.img.nalv.2.sidecar && mkfifo d.img.nalv.2.sidecar",
        {"inspect", "shared/d.img"},
        1,
        "d.img.nalv.2.sidecar: the sidecar is not a regular file"},
       {"the I/O-control sidecar, props",
        "rm -f d.img.nalv.2.sidecar && mkfifo d.img.nalv.2.sidecar",
        {"props", "shared/d.img", "nalv", "limit=5"},
        1,
        "d.img.nalv.2.sidecar is not a regular file"},
       {"the key sidecar, check",
        "rm -f e.img.zendrelquorvel.1.sidecar && mkfifo e.img.zendrelquorvel.1.sidecar",
        {"check", "shared/e.img"},
        1,
        "e.img.zendrelquorvel.1.sidecar: cannot open the sidecar: is not a regular file"},
       {"the key sidecar, inspect",
        "rm -f e.img.zendrelquorvel.1.sidecar && mkfifo e.img.zendrelquorvel.1.sidecar",
        {"inspect", "shared/e.img"},
        1,
        "e.img.zendrelquorvel.1.sidecar: cannot open the sidecar: is not a regular file"},
       {"the key sidecar, restore",
        "rm -f e.img.zendrelquorvel.1.sidecar && mkfifo e.img.zendrelquorvel.1.sidecar",
        {"restore", "shared/e.img", "k.bak"},
        1,
        "e.img.zendrelquorvel.1.sidecar: cannot open: is not a regular file"},
       {"the key sidecar, backup",
        "rm -f e.img.zendrelquorvel.1.sidecar && mkfifo e.img.zendrelquorvel.1.sidecar",
        {"backup", "shared/e.img", "out.bak"},
        1,
        "e.img.zendrelquorvel.1.sidecar: cannot open: is not a regular file"},
       {"an unlisted key sidecar, attach",
        "mkfifo f.img.zendrelquorvel.1.sidecar",
        {"attach", "shared/f.img", kEnc},
        1,
        "f.img.zendrelquorvel.1.sidecar: cannot open the sidecar: is not a regular file"},
       {"an unlisted key sidecar, attach --new",
        "mkfifo f.img.zendrelquorvel.1.sidecar",
        {"attach", "shared/f.img", kEnc, "--new"},
        1,
        "f.img.zendrelquorvel.1.sidecar: cannot open the sidecar: is not a regular file"},
       {"an unlisted I/O-control sidecar, attach",
        "mkfifo f.img.nalv.2.sidecar",
        {"attach", "shared/f.img", "nalv", "limit=5"},
        0,
        "replacing the controls of a sidecar the descriptor did not list"},
       {"the backup to restore",
        "mkfifo fifo.bak",
        {"restore", "shared/e.img", "shared/fifo.bak"},
        1,
        "shared/fifo.bak: cannot open: is not a regular file"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      FreshShared();
      RunResult r = Shell(Tool() + " attach shared/d.img nalv limit=100 >/dev/null && " + Tool() +
                          " create shared/f.img 1M >/dev/null && rm -f k.bak && " + Tool() +
                          " backup shared/e.img k.bak >/dev/null");
      ASSERT_EQ(r.exitCode, 0) << r.err;
      r = AsAttacker(c.plant);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      // Bounded, so that a command that waits on the FIFO fails here instead of holding the run.
      std::string command =
          (TARVO_BUILD_TSAN ? "TSAN_OPTIONS=" + Quote(ChildTsanOptions()) + " " : std::string()) +
          "timeout -s KILL 60 " + Quote(TARVO_TOOL);
      for (const auto &a : c.command) command += " " + Quote(a);
      r = Shell(command);
      EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
   }
}

}  // namespace
}  // namespace tarvo::testing
