// The command line itself: mistakes and their exit status, global options anywhere, an image held
// by another process (busy, with the holder named), and the man page and shell completion held to
// the tool's own command table (which its --help prints).
#include "tests/tools/tool_runner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace tarvo::testing {
namespace {

class CommandLineTest : public ToolTest {
 protected:
   void
   MustRun(const std::vector<std::string> &args)
   {
      RunResult r = Tarvo(args);
      ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
   }
};

// Each command and its options, as `tarvo --help` and `tarvo COMMAND --help` list them.
std::map<std::string, std::vector<std::string>>
CommandTable(const std::function<RunResult(const std::vector<std::string> &)> &tarvo)
{
   std::map<std::string, std::vector<std::string>> table;
   std::istringstream overview(tarvo({"--help"}).out);
   std::string line;
   bool inCommands = false;
   while (std::getline(overview, line)) {
      if (line == "commands:") {
         inCommands = true;
      } else if (inCommands && line.rfind("  ", 0) == 0) {
         std::istringstream words(line);
         std::string name;
         words >> name;
         table[name];
      } else if (inCommands) {
         break;
      }
   }
   for (auto &[name, options] : table) {
      std::istringstream help(tarvo({name, "--help"}).out);
      bool inOptions = false;
      while (std::getline(help, line)) {
         if (line == "options:") {
            inOptions = true;
         } else if (inOptions && line.rfind("  --", 0) == 0) {
            std::istringstream words(line);
            std::string option;
            words >> option;
            options.push_back(option);
         } else if (inOptions) {
            break;
         }
      }
   }
   return table;
}

// Man page text with its font changes and escaped hyphens undone.
std::string
PlainRoff(const std::string &text)
{
   std::string out;
   for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '\\' && i + 1 < text.size()) {
         if (text[i + 1] == '-') {
            out += '-';
            i++;
            continue;
         }
         if (text[i + 1] == 'f' && i + 2 < text.size()) {
            i += 2;
            continue;
         }
      }
      out += text[i];
   }
   return out;
}

TEST_F(CommandLineTest, MistakesSayWhatIsWrongAndExitWithTheirStatus)
{
   MustRun({"create", "t.img", "1M"});
   MustRun({"attach", "t.img", "nalv", "limit=7"});
   // An encrypt left pending by attach, and a disk whose key sidecar went missing.
   const std::string enc = "zendrelquorvel";
   MustRun({"create", "e.img", "1M"});
   MustRun({"attach", "e.img", enc});
   MustRun({"create", "m.img", "1M"});
   MustRun({"attach", "m.img", enc, "--new"});
   std::string keySidecar = SidecarPath(Path("m.img"), enc, 1);
   ASSERT_EQ(unlink(keySidecar.c_str()), 0);
   WriteFile(Path("odd.bin"), std::string(3536, 'x'));
   struct Case {
      std::vector<std::string> args;
      int exitCode;
      std::string message;  // a fragment of standard error
   } cases[] = {
       // The image and the size the other way round.
       {{"create", "1G", "t3.img"},
        2,
        "tarvo create: the image comes first, then its size: 'tarvo create t3.img 1G'"},
       {{"create", "t3.img"}, 2, "tarvo create: expects IMAGE and SIZE\nusage: tarvo create "},
       {{"create", "t3.img", "1000"}, 2, "size 1000 is not a positive multiple of 512"},
       // Filter names mistyped get one message, with a suggestion, from every command taking one.
       {{"attach", "t.img", "zendrel"},
        2,
        "tarvo attach: t.img: filter zendrel: not a filter of this tool (zendrelquorvel: "
        "encryption, nalv: I/O control); did you mean 'zendrelquorvel'?"},
       {{"props", "t.img", "nlav"},
        2,
        "tarvo props: t.img: filter nlav: not a filter of this tool (zendrelquorvel: encryption, "
        "nalv: I/O control); did you mean 'nalv'?"},
       {{"detach", "t.img", "nlav"},
        2,
        "tarvo detach: t.img: filter nlav: not a filter of this tool"},
       {{"detach", "t.img", "Nalv"}, 2, "did you mean 'nalv'?"},
       {{"attach", "t.img", "qwerty"},
        2,
        "filter qwerty: not a filter of this tool (zendrelquorvel: encryption, nalv: I/O "
        "control)\n"},
       {{"convert", "t.img", "encrpyt"},
        2,
        "tarvo convert: t.img: unknown conversion 'encrpyt' (encrypt or recrypt; detach "
        "decrypts); did you mean 'encrypt'?"},
       {{"stauts", "t.img"}, 2, "tarvo: unknown command 'stauts'; did you mean 'status'?"},
       // Bad property values and option values.
       {{"props", "t.img", "nalv", "limit=fast"}, 2, "property limit value 'fast' is not a number"},
       {{"attach", "t.img", "zendrelquorvel", "AllowCleartextFilters=yes"},
        2,
        "(AllowCleartextFilters takes True or False)"},
       {{"serve", "t.img", "--threads", "0"}, 2, "--threads '0' is not a number from 1 to 1024"},
       {{"bench", "t.img", "--qd", "0"}, 2, "--qd '0' is not a number from 1 to 4096"},
       {{"bench", "t.img", "--time", "soon"}, 2, "--time 'soon' is not a number of seconds"},
       {{"read", "t.img", "1x", "512"}, 2, "tarvo read: t.img: offset '1x' is not a number"},
       // Unknown options and missing values, before and after the command.
       {{"inspect", "t.img", "--jsno"}, 2, "tarvo inspect: unknown option '--jsno'"},
       // A mistyped option gets the one meant, as a mistyped command or filter does.
       {{"convert", "t.img", "encrypt", "--chunksize", "1M"},
        2,
        "tarvo convert: unknown option '--chunksize'; did you mean '--chunk-size'?\n"},
       {{"serve", "t.img", "--pid-file", "p"}, 2, "did you mean '--pidfile'?\n"},
       {{"--jsn", "inspect", "t.img"},
        2,
        "tarvo: unknown option '--jsn'; did you mean '--json'?\n"},
       {{"--frob", "inspect", "t.img"}, 2, "tarvo: unknown option '--frob'"},
       {{"serve", "t.img", "--socket"}, 2, "tarvo serve: option --socket needs a value"},
       {{"mv", "t.img", "u.img", "--json"}, 2, "tarvo mv: unknown option '--json'"},
       // detach's chunk size is for the decrypt only, and checked as convert checks it.
       {{"detach", "t.img", "nalv", "--chunk-size", "1M"},
        2,
        "tarvo detach: --chunk-size is for the decrypt of zendrelquorvel"},
       {{"detach", "t.img", "zendrelquorvel", "--chunk-size", "300K"},
        2,
        "tarvo detach: --chunk-size: chunk size 307200 is not a multiple of 256 KiB"},
       {{"detach", "t.img", "zendrelquorvel", "--delete", "--chunk-size", "1M"},
        2,
        "--chunk-size decrypts; --delete decrypts nothing"},
       {{"--json", "create", "t3.img", "1M"}, 2, "tarvo create: --json: this command has no JSON"},
       // A value that looks like a global option stays the option's value.
       {{"serve", "t.img", "--threads", "-v"}, 2, "--threads '-v' is not a number from 1 to 1024"},
       // After "--" a "-v" is a name: the image named so does not exist.
       {{"inspect", "--", "-v"}, 1, "tarvo inspect: -v: no such image file"},
       // States of the image are failures, not usage errors.
       {{"props", "t.img", "zendrelquorvel"},
        1,
        "tarvo props: t.img: filter zendrelquorvel: not attached"},
       // A second attach says what changes the attached filter.
       {{"attach", "t.img", "nalv", "limit=9"},
        1,
        "tarvo attach: t.img: filter nalv: attached already; 'tarvo props t.img nalv NAME=VALUE' "
        "changes its properties\n"},
       {{"read", "t.img", "0", "2M"}, 1, "lies beyond the end of the disk"},
       // Input of partial blocks: which file, that nothing was written, and what to do.
       {{"write", "t.img", "0", "odd.bin"},
        1,
        "tarvo write: t.img: length 3536 of odd.bin is not a multiple of 512; nothing was written "
        "(the disk takes whole 512-byte blocks: pad the input to a multiple of 512 bytes)\n"},
       // Failures the framework and the filters report, in words from their status and reason:
       // which file, and what to do next.
       {{"read", "m.img", "0", "512"},
        1,
        "tarvo read: m.img: filter zendrelquorvel: open failed (the sidecar " + keySidecar +
            ", which holds the disk's key, is missing, and without it the data cannot be read: "
            "restore it from a backup with 'tarvo restore m.img BACKUP')\n"},
       {{"create", "nodir/x.img", "1M"},
        1,
        "tarvo create: nodir/x.img: cannot create the image: the directory nodir does not exist; "
        "create it first or name an image in a directory that exists\n"},
       {{"convert", "e.img", "recrypt"},
        1,
        "tarvo convert: e.img: filter zendrelquorvel: recrypt failed (an encrypt is pending: run "
        "'tarvo convert e.img encrypt')\n"},
       {{"convert", "m.img", "recrypt"},
        1,
        "tarvo convert: m.img: filter zendrelquorvel: open failed (the sidecar " + keySidecar +
            ", which holds the disk's key, is missing"},
       // With -v the internal names come too.
       {{"read", "m.img", "0", "512", "-v"},
        1,
        "restore it from a backup with 'tarvo restore m.img BACKUP' [reason sidecarMissing]) "
        "[TARVO_NOT_FOUND (11)]\n"},
       {{"-v", "create", "nodir/x.img", "1M"}, 1, "that exists [TARVO_FAILURE (1)]\n"},
   };
   // Internal names: the framework's status names, the filters' function names
   // (Quorvel_OpenSidecar, QuorvelDiskOpen) and the framework's (Disk::Create, "Open: "). The
   // environment's TARVO_CONTROL_TIMEOUT in the overview is a name a person sets, not one.
   const std::regex internal(
       "TARVO_(SUCCESS|FAILURE|NO_MEMORY|BAD_PARAM|ASYNC|NOT_SUPPORTED|READ_ONLY|REFUSED|"
       "NOT_FOUND|ABORTED|NOT_ALIGNED|RETRY)|Quorvel|[A-Za-z]+::[A-Za-z]+|"
       "\\b[A-Z][A-Za-z]+_[A-Z][A-Za-z]+\\b|\\bOpen: ");
   for (const auto &c : cases) {
      RunResult r = Tarvo(c.args);
      std::string line;
      for (const auto &a : c.args) line += a + " ";
      EXPECT_EQ(r.exitCode, c.exitCode) << line << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos)
          << line << "\nexpected: " << c.message << "\ngot: " << r.err;
      // "-v" is the option only before "--".
      auto end = std::find(c.args.begin(), c.args.end(), "--");
      bool verbose = std::find(c.args.begin(), end, "-v") != end;
      if (!verbose) {
         EXPECT_FALSE(std::regex_search(r.out + r.err, internal))
             << line << "\nan internal name at the default level:\n"
             << r.out << r.err;
      }
   }
   EXPECT_NE(access(Path("t3.img").c_str(), F_OK), 0) << "a usage error created an image";
   // check reports the missing key sidecar among its findings, with the command that restores it.
   RunResult r = Tarvo({"check", "m.img"});
   EXPECT_EQ(r.exitCode, 1) << r.err;
   EXPECT_NE(r.out.find("PROBLEM: sidecar " + keySidecar +
                        " is missing: without it (and its key) the data cannot be read; 'tarvo "
                        "restore m.img BACKUP' puts a backup back\n"),
             std::string::npos)
       << r.out;
}

TEST_F(CommandLineTest, GlobalOptionsWorkAnywhereOnTheLine)
{
   MustRun({"create", "t.img", "1M"});
   RunResult r = Tarvo({"attach", "t.img", "nalv", "limit=5", "-q"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out + r.err, "");
   r = Tarvo({"inspect", "t.img", "-v"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("nalv"), std::string::npos) << r.out;
   // --json before the command is the command's --json.
   RunResult before = Tarvo({"--json", "inspect", "t.img"});
   RunResult after = Tarvo({"inspect", "t.img", "--json"});
   EXPECT_EQ(before.exitCode, 0) << before.err;
   EXPECT_EQ(before.out, after.out);
   ASSERT_FALSE(before.out.empty());
   EXPECT_EQ(before.out[0], '{') << before.out;
   r = Tarvo({"props", "t.img", "-q", "nalv", "--json"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out.rfind("{\"image\":\"t.img\"", 0), 0u) << r.out;
   // An image named "-v", after "--".
   MustRun({"create", "--", "-v", "1M"});
   r = Tarvo({"-q", "inspect", "--", "-v"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("image: -v"), std::string::npos) << r.out;
   // --help after the command is the command's, wherever it stands.
   r = Tarvo({"serve", "t.img", "-q", "--help"});
   EXPECT_EQ(r.exitCode, 0);
   EXPECT_EQ(r.out.rfind("usage: tarvo serve ", 0), 0u) << r.out;
   // A filter without properties: status says so rather than leaving the line empty, and -q
   // keeps props silent.
   MustRun({"create", "n.img", "1M"});
   MustRun({"attach", "n.img", "nalv"});
   r = Tarvo({"status", "n.img"});
   EXPECT_NE(r.out.find("\nfilter nalv: no properties set\n"), std::string::npos) << r.out;
   r = Tarvo({"props", "n.img", "nalv", "-q"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out + r.err, "");
}

// A child that holds the image's lock the way a server or a conversion does (an open-file-
// description write lock) or a flock (as a reader marks itself), and runs on under a command line
// with a control character in it.
pid_t
HoldImage(const std::string &image, bool ofd)
{
   int ready[2];
   if (pipe(ready) != 0) return -1;
   pid_t pid = fork();
   if (pid == 0) {
      close(ready[0]);
      int fd = open(image.c_str(), O_RDWR);
      bool locked = false;
      if (fd >= 0 && ofd) {
         struct flock lock {};
         lock.l_type = F_WRLCK;
         lock.l_whence = SEEK_SET;
         locked = fcntl(fd, F_OFD_SETLK, &lock) == 0;
      } else if (fd >= 0) {
         locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
      }
      char ok = locked ? '1' : '0';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      close(ready[1]);
      // The lock stays with the open file across exec.
      execl("/bin/sleep", "sleep\x1b[2J", "60", static_cast<char *>(nullptr));
      _exit(127);
   }
   close(ready[1]);
   char ok = '0';
   if (pid < 0 || read(ready[0], &ok, 1) != 1 || ok != '1') {
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
      pid = -1;
   }
   close(ready[0]);
   // Until exec has replaced the child, its command line is the test's.
   for (int i = 0; pid > 0 && i < 500; i++) {
      if (ReadFile("/proc/" + std::to_string(pid) + "/cmdline").rfind("sleep", 0) == 0) break;
      usleep(10000);
   }
   return pid;
}

TEST_F(CommandLineTest, BusyImageExitsFiveAndNamesTheHolder)
{
   MustRun({"create", "t.img", "1M"});
   MustRun({"attach", "t.img", "nalv"});
   pid_t holder = HoldImage(Path("t.img"), true);
   ASSERT_GT(holder, 0);
   std::string named = "in use by pid " + std::to_string(holder) + " (sleep\\x1b[2J 60)";
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{"attach", "t.img", "zendrelquorvel"},
         {"read", "t.img", "0", "512", "/dev/null"},
         {"props", "t.img", "nalv", "limit=3"},
         {"mv", "t.img", "u.img"}}) {
      RunResult r = Tarvo(args);
      EXPECT_EQ(r.exitCode, 5) << args[0] << ": " << r.err;
      EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("tarvo status "), std::string::npos) << r.err;
      // The escape sequence itself never reaches the terminal.
      EXPECT_EQ(r.err.find("\x1b"), std::string::npos) << r.err;
   }
   RunResult r = Tarvo({"status", "t.img"});
   EXPECT_NE(r.out.find("held by: pid " + std::to_string(holder) + " (sleep\\x1b[2J 60)"),
             std::string::npos)
       << r.out;
   kill(holder, SIGKILL);
   waitpid(holder, nullptr, 0);
   // A flock (a reader's mark) is named too.
   holder = HoldImage(Path("t.img"), false);
   ASSERT_GT(holder, 0);
   r = Tarvo({"status", "t.img"});
   EXPECT_NE(r.out.find("held by: pid " + std::to_string(holder) + " (sleep"), std::string::npos)
       << r.out;
   kill(holder, SIGKILL);
   waitpid(holder, nullptr, 0);
   // A running server is named the same way, with what works on a served image.
   if (!HaveProgram("nbdkit") || !HaveProgram("nbdinfo"))
      GTEST_SKIP() << "nbdkit is not installed (scripts/setup installs it)";
   BackgroundServer server;
   ASSERT_TRUE(server.Start(dir_, {"t.img", "--socket", "t.sock", "--pidfile", Path("t.pid")},
                            Path("t.sock"), Path(".server.log")))
       << ReadFile(Path(".server.log"));
   std::string pid = ReadFile(Path("t.pid"));
   while (!pid.empty() && pid.back() == '\n') pid.pop_back();
   r = Tarvo({"read", "t.img", "0", "512", "/dev/null"});
   EXPECT_EQ(r.exitCode, 5) << r.err;
   EXPECT_NE(r.err.find("in use by pid " + pid + " (nbdkit "), std::string::npos) << r.err;
   EXPECT_NE(r.err.find("a server of the image"), std::string::npos) << r.err;
   // The detach that works through the server decrypts; one that destroys the sidecar says why
   // it is refused there.
   r = Tarvo({"detach", "t.img", "nalv", "--delete", "--yes"});
   EXPECT_EQ(r.exitCode, 5) << r.err;
   EXPECT_NE(r.err.find("in use by pid " + pid + " (nbdkit "), std::string::npos) << r.err;
   EXPECT_NE(r.err.find("(detach --delete works only on a disk nobody has open)\n"),
             std::string::npos)
       << r.err;
   r = Tarvo({"serve", "t.img", "--socket", Path("u.sock")});
   EXPECT_EQ(r.exitCode, 5) << r.err;
   // `serve` says where it serves, as an absolute URI a client can use from anywhere.
   EXPECT_NE(ReadFile(Path(".server.log")).find("nbd+unix:///?socket=" + Path("t.sock")),
             std::string::npos);
}

TEST_F(CommandLineTest, ManPageAndCompletionCoverTheCommandTable)
{
   auto tarvo = [this](const std::vector<std::string> &args) { return Tarvo(args); };
   std::map<std::string, std::vector<std::string>> table = CommandTable(tarvo);
   ASSERT_GE(table.size(), 10u) << Tarvo({"--help"}).out;
   ASSERT_FALSE(table["serve"].empty()) << "serve --help lists no options";
   std::string man = PlainRoff(ReadFile(std::string(TARVO_DOC_DIR) + "/tarvo.1"));
   for (const char *section : {"\n.SH EXIT STATUS", "\n.SH FILES", "\n.SH ENVIRONMENT",
                               "\n.SH EXAMPLES", "\n.SH SEE ALSO", "\n.SH OPTIONS"}) {
      EXPECT_NE(man.find(section), std::string::npos) << "the man page lacks" << section;
   }
   for (const char *status : {"\n.B 0\n", "\n.B 1\n", "\n.B 2\n", "\n.B 5\n", "\n.B 130\n"})
      EXPECT_NE(man.find(status), std::string::npos) << "EXIT STATUS lacks " << status;
   for (const char *global : {"\n.B -v\n", "\n.B -vv\n", "\n.B -q\n", "\n.B --json\n"})
      EXPECT_NE(man.find(global), std::string::npos) << "OPTIONS lacks " << global;
   // Each command has a subsection that names every option of its own.
   for (const auto &[name, options] : table) {
      size_t at = man.find("\n.SS " + name + " ");
      if (at == std::string::npos) at = man.find("\n.SS " + name + "\n");
      ASSERT_NE(at, std::string::npos) << "the man page has no section for " << name;
      size_t end = man.find("\n.S", at + 1);
      std::string section = man.substr(at, end == std::string::npos ? end : end - at);
      for (const auto &option : options) {
         EXPECT_NE(section.find(option), std::string::npos)
             << "the man page's " << name << " lacks " << option;
      }
   }
   // The completion offers every command and each command's options, with the bash-completion
   // package and without it (then its helpers do not exist and must not be called).
   std::string completion = std::string(TARVO_DOC_DIR) + "/tarvo.bash-completion";
   std::vector<std::string> preludes = {""};
   if (access("/usr/share/bash-completion/bash_completion", R_OK) == 0)
      preludes.push_back("source /usr/share/bash-completion/bash_completion; ");
   // Completes the end of `line` as bash does on TAB (a line ending in a space completes a new word).
   auto complete = [&](const std::string &prelude, const std::string &line) {
      return Shell("bash --norc --noprofile -c " +
                   Quote(prelude + "source " + Quote(completion) + "; COMP_LINE=" + Quote(line) +
                         "; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<< \"$COMP_LINE\"; "
                         "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=(''); "
                         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tarvo; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\""));
   };
   for (const auto &prelude : preludes) {
      SCOPED_TRACE(prelude.empty() ? "without bash-completion" : "with bash-completion");
      RunResult r = complete(prelude, "tarvo ");
      EXPECT_EQ(r.err, "");
      std::set<std::string> offered;
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);) offered.insert(line);
      for (const auto &[name, options] : table)
         EXPECT_EQ(offered.count(name), 1u) << "the completion lacks the command " << name;
      for (const char *global : {"-v", "-q", "--json", "--help", "--version"})
         EXPECT_EQ(offered.count(global), 1u) << "the completion lacks " << global;
      for (const auto &[name, options] : table) {
         r = complete(prelude, "tarvo " + name + " t.img -");
         EXPECT_EQ(r.err, "") << name;
         for (const auto &option : options) {
            EXPECT_NE(r.out.find(option + "\n"), std::string::npos)
                << "the completion of " << name << " lacks " << option << ":\n"
                << r.out;
         }
         // Global options after the command too.
         EXPECT_NE(r.out.find("-q\n"), std::string::npos) << name << ":\n" << r.out;
      }
      r = complete(prelude, "tarvo -q attach t.img nal");
      EXPECT_EQ(r.out, "nalv\n") << r.err;
   }
}

}  // namespace
}  // namespace tarvo::testing
