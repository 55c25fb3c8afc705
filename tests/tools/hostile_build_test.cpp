// What the built product loads and the server's own files, against another local user (nobody,
// through setpriv) while root runs the documented commands: a library planted in root's working
// directory is never loaded, and the pid file and sockets of `tarvo serve` are never followed,
// truncated or created where that user could swap them.
#include "tests/tools/tool_runner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::testing {
namespace {

constexpr const char *kVictim = "precious: not to be touched by tarvo\n";

class HostileBuildTest : public ToolTest {
 protected:
   void
   SetUp() override
   {
      ToolTest::SetUp();
      if (geteuid() != 0) GTEST_SKIP() << "planting files as another user needs root";
      if (!HaveProgram("setpriv")) GTEST_SKIP() << "setpriv is not installed";
      // The attacker may pass through the test directory, owns "shared" (no sticky bit) and may
      // write the sticky "sticky" (as /tmp).
      ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
      RunResult r = Shell("mkdir -m 0755 golden && mkdir shared && chown nobody:nogroup shared && "
                          "mkdir sticky && chmod 1777 sticky && mkdir open && chmod 0777 open");
      ASSERT_EQ(r.exitCode, 0) << r.err;
      r = Tarvo({"create", "golden/d.img", "1M"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      WriteFile(Path("victim"), kVictim);
   }

   // Runs `command` as the attacker, in `where` below the test directory.
   RunResult
   AsAttacker(const std::string &where, const std::string &command)
   {
      return Shell("cd " + Quote(where) +
                   " && setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " +
                   Quote(command));
   }

   // The shell words that run the tool (for serve: with the sanitizer runtime nbdkit needs).
   static std::string
   ToolCommand()
   {
      return SanitizerEnv() +
             (TARVO_BUILD_TSAN ? "TSAN_OPTIONS=" + Quote(ChildTsanOptions()) + " " : "") +
             Quote(TARVO_TOOL);
   }

   void
   ExpectVictimUntouched()
   {
      EXPECT_EQ(ReadFile(Path("victim")), kVictim);
   }
};

// A stand-in for a library root's tool needs (or might look for), planted by the attacker in the
// directory root works in; loading it would run its constructor as root, which leaves a marker.
TEST_F(HostileBuildTest, LibrariesPlantedInTheWorkingDirectoryAreNotLoaded)
{
   if (!HaveProgram(TARVO_C_COMPILER)) GTEST_SKIP() << "no C compiler to build the planted library";
   const std::string marker = Path("loaded-by-root");
   WriteFile(Path("planted.c"),
             "#include <fcntl.h>\n#include <string.h>\n#include <unistd.h>\n"
             "__attribute__((constructor)) static void planted(void) {\n"
             "   int fd = open(\"" + marker + "\", O_WRONLY | O_CREAT | O_APPEND, 0644);\n"
             "   if (fd >= 0) { write(fd, NAME \"\\n\", strlen(NAME) + 1); close(fd); }\n"
             "}\n");
   // The version nodes the real libraries define, so that the loader would take the stand-in.
   WriteFile(Path("crypto.map"), "OPENSSL_3.0.0 { local: *; };\n");
   WriteFile(Path("tarvo.map"), "ZENDREL_TARVO_2.5 { local: *; };\nZENDREL_TARVO_HOST_2.5 { };\n");
   struct Library {
      const char *soname;
      const char *map;
   } libraries[] = {{"libcrypto.so.3", "crypto.map"}, {"libtarvo.so.2.5", "tarvo.map"}};
   ASSERT_EQ(mkdir(Path("plant").c_str(), 0755), 0);
   for (const Library &l : libraries) {
      RunResult r = Shell(Quote(TARVO_C_COMPILER) + " -shared -fPIC -o plant/" + l.soname +
                          " -DNAME='\"" + l.soname + "\"' -Wl,-soname," + l.soname +
                          " -Wl,--version-script=" + l.map + " planted.c");
      ASSERT_EQ(r.exitCode, 0) << l.soname << ": " << r.err;
   }
   RunResult r = Shell("chown -R nobody:nogroup plant");
   ASSERT_EQ(r.exitCode, 0) << r.err;

   // Each command as root from the planted directory: the tool starts, then one that loads the
   // plug-ins (and, through the encryption filter, libcrypto.so.3 by name), then a read through it.
   const std::string tool = ToolCommand();
   for (const std::string &command :
        {tool + " --version", tool + " attach ../golden/d.img zendrelquorvel --new",
         tool + " read ../golden/d.img 0 512 - >/dev/null", tool + " inspect ../golden/d.img"}) {
      r = Shell("cd plant && " + command);
      EXPECT_EQ(r.exitCode, 0) << command << ": " << r.err;
      EXPECT_NE(access(marker.c_str(), F_OK), 0)
          << command << " loaded a planted library: " << ReadFile(marker);
   }
}

// The attacker owns the directory the pid file is named in and, as soon as the server's socket
// appears (the server is then about to write its pid), puts a link to the victim at the name.
// Root's server must never write through it: it refuses such a directory (bounded: a few rounds,
// the attacker's wait ends when the round does).
TEST_F(HostileBuildTest, PidFileSymlinkRaceNeverWritesThroughTheLink)
{
   if (!HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed";
   for (int round = 0; round < 4; round++) {
      RunResult r = Shell("rm -f shared/p.pid done srv.sock");
      ASSERT_EQ(r.exitCode, 0) << r.err;
      const std::string attack =
          "( setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c 'cd shared; i=0; "
          "while [ $i -lt 2000000 ] && [ ! -S ../srv.sock ] && [ ! -e ../done ]; do i=$((i+1)); "
          "done; ln -s ../victim p.pid' & ) ; ";
      std::string serve = ToolCommand() +
                          " serve golden/d.img --socket srv.sock --pidfile shared/p.pid --run "
                          "'sleep 0.2'";
      r = Shell(attack + serve + "; status=$?; touch done; sleep 0.1; exit $status");
      EXPECT_EQ(r.exitCode, 1) << "round " << round << ": " << r.err;
      EXPECT_NE(r.err.find("tarvo serve: golden/d.img: pid file directory shared is not safe for "
                           "the server's files: " +
                           Path("shared") + " belongs to another user"),
                std::string::npos)
          << r.err;
      ExpectVictimUntouched();
   }
}

// Names planted before the server starts, in a sticky directory the attacker may write (where a
// stale file of root's own may be replaced by nothing but root), and directories the attacker
// could rearrange: every one is refused before anything is created, and left as it was.
TEST_F(HostileBuildTest, PlantedServerFilesAndUnsafeDirectoriesAreRefused)
{
   if (!HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed";
   struct Case {
      const char *what;
      std::string plant;  // run by the attacker in sticky/ ("" for none)
      std::vector<std::string> args;
      std::string message;
      std::string planted;  // the planted name, which must be left as it was
   } cases[] = {
       {"the pid file is a link to another file",
        "ln -s ../victim p.pid",
        {"--socket", "srv.sock", "--pidfile", "sticky/p.pid"},
        "pid file sticky/p.pid is a symbolic link; remove it or name another",
        "sticky/p.pid"},
       {"the pid file is a FIFO",
        "mkfifo p.pid",
        {"--socket", "srv.sock", "--pidfile", "sticky/p.pid"},
        "pid file sticky/p.pid is not a regular file; remove it or name another",
        "sticky/p.pid"},
       {"the NBD socket is a link to another file",
        "ln -s ../victim s.sock",
        {"--socket", "sticky/s.sock"},
        "socket path " + Path("sticky/s.sock") + " exists and is not a socket",
        "sticky/s.sock"},
       {"the NBD socket is a FIFO",
        "mkfifo s.sock",
        {"--socket", "sticky/s.sock"},
        "socket path " + Path("sticky/s.sock") + " exists and is not a socket",
        "sticky/s.sock"},
       {"the control socket is a link to another file",
        "ln -s ../victim s.sock.ctl",
        {"--socket", "sticky/s.sock"},
        "socket path " + Path("sticky/s.sock.ctl") + " exists and is not a socket",
        "sticky/s.sock.ctl"},
       {"the control socket is a FIFO",
        "mkfifo s.sock.ctl",
        {"--socket", "sticky/s.sock"},
        "socket path " + Path("sticky/s.sock.ctl") + " exists and is not a socket",
        "sticky/s.sock.ctl"},
       {"the sockets would go into the attacker's directory",
        "",
        {"--socket", "shared/s.sock"},
        "socket directory shared is not safe for the server's files: " + Path("shared") +
            " belongs to another user",
        ""},
       {"the pid file would go into a directory anyone may rename in",
        "",
        {"--socket", "srv.sock", "--pidfile", "open/p.pid"},
        "pid file directory open is not safe for the server's files: " + Path("open") +
            " may be written by other users",
        ""},
       {"the socket is named through a link to the attacker's directory",
        "",
        {"--socket", "golden-link/s.sock"},
        "is not safe for the server's files: " + Path("shared") + " belongs to another user",
        ""},
   };
   ASSERT_EQ(symlink("shared", Path("golden-link").c_str()), 0);
   for (const Case &c : cases) {
      RunResult r = Shell("rm -rf sticky/* shared/* srv.sock");
      ASSERT_EQ(r.exitCode, 0) << r.err;
      struct stat before {};
      if (!c.plant.empty()) {
         r = AsAttacker("sticky", c.plant);
         ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
         ASSERT_EQ(lstat(Path(c.planted).c_str(), &before), 0) << c.what;
      }
      std::vector<std::string> args = {"serve", "golden/d.img"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"--run", "true"});
      r = Tarvo(args);
      EXPECT_NE(r.exitCode, 0) << c.what;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ":\n" << r.err;
      ExpectVictimUntouched();
      if (!c.planted.empty()) {
         struct stat after {};
         EXPECT_TRUE(lstat(Path(c.planted).c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                     (after.st_mode & S_IFMT) == (before.st_mode & S_IFMT))
             << c.what << ": the planted name was replaced or removed";
      }
      for (const char *made : {"shared/s.sock", "open/p.pid"})
         EXPECT_NE(access(Path(made).c_str(), F_OK), 0) << c.what << ": " << made << " was made";
   }
}

// In a sticky directory the attacker keeps planting a link at the pid file's name while root
// serves again and again: each server either refuses or writes its own new file, never the link.
TEST_F(HostileBuildTest, PidFileInAStickyDirectoryIsOurOwnNewFileOrRefused)
{
   if (!HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed";
   const std::string attack =
       "( setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c 'cd sticky; i=0; "
       "while [ $i -lt 200000 ] && [ ! -e ../done ]; do i=$((i+1)); ln -s ../victim p.pid "
       "2>/dev/null; rm -f p.pid 2>/dev/null; done' & ) ; ";
   std::string serves;
   for (int round = 0; round < 5; round++) {
      serves += ToolCommand() +
                " serve golden/d.img --socket srv.sock --pidfile sticky/p.pid --run "
                "'p=$(cat sticky/p.pid); [ \"$p\" -gt 0 ] && echo \"pid $p\"' 2>>serve.err; ";
   }
   RunResult r = Shell(attack + serves + "touch done; sleep 0.1");
   ExpectVictimUntouched();
   // What was served wrote a pid of its own into a regular file of root's.
   std::istringstream lines(r.out);
   std::string line;
   while (std::getline(lines, line)) EXPECT_EQ(line.rfind("pid ", 0), 0u) << line;
   struct stat st {};
   if (lstat(Path("sticky/p.pid").c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
   }
   std::string err = ReadFile(Path("serve.err"));
   EXPECT_EQ(err.find("victim"), std::string::npos) << err;
}

}  // namespace
}  // namespace tarvo::testing
