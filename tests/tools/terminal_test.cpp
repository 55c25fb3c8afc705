// The tool on a pseudo-terminal, as a person at a terminal sees it: the confirmation asked before a
// key is destroyed, and the progress bar of a conversion.
#include "tests/tools/tool_runner.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

namespace tarvo::testing {
namespace {

constexpr const char *kEnc = "zendrelquorvel";

class TerminalTest : public ToolTest {
 protected:
   // Runs `tarvo ARGS` with a pseudo-terminal as its standard input, output and error. When the
   // output shows `prompt`, types `answer` and a line feed. Returns everything the terminal showed.
   RunResult
   OnTerminal(const std::vector<std::string> &args, const std::string &prompt = "",
              const std::string &answer = "", bool newline = true)
   {
      RunResult r;
      std::vector<std::string> argv = {TARVO_TOOL};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char *> cargv;
      for (auto &a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      int master = -1;
      pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
      if (pid == 0) {
         sigset_t none;
         sigemptyset(&none);
         sigprocmask(SIG_SETMASK, &none, nullptr);
         QuietChildExit();
         if (chdir(dir_.c_str()) != 0) _exit(127);
         execv(cargv[0], cargv.data());
         _exit(127);
      }
      if (pid < 0) return r;
      bool answered = prompt.empty();
      char buf[4096];
      // Generous: the child may run under a sanitizer on a loaded machine. Only a hang ends here.
      for (int idle = 0; idle < 1200;) {
         struct pollfd p = {master, POLLIN, 0};
         int n = poll(&p, 1, 100);
         if (n == 0) {
            idle++;
            continue;
         }
         ssize_t k = read(master, buf, sizeof buf);
         if (k <= 0) break;  // EIO once the child has closed the terminal
         r.out.append(buf, static_cast<size_t>(k));
         if (!answered && r.out.find(prompt) != std::string::npos) {
            std::string line = answer + (newline ? "\n" : "");
            if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
            answered = true;
         }
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == 0) {
         kill(pid, SIGKILL);
         waitpid(pid, &status, 0);
      }
      close(master);
      r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return r;
   }
};

TEST_F(TerminalTest, DeletingTheKeyAsksFirst)
{
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   ASSERT_EQ(Tarvo({"create", "d.img", "1M"}).exitCode, 0);
   ASSERT_EQ(Tarvo({"attach", "d.img", kEnc, "--new"}).exitCode, 0);
   std::string sidecar = SidecarPath(Path("d.img"), kEnc, 1);
   const std::string prompt = "Type the image name (d.img) or 'yes' to go ahead: ";
   struct Case {
      std::string answer;
      int exitCode;
      bool destroyed;
   } cases[] = {
       {"no", 1, false},
       {"", 1, false},
       {"D.IMG", 1, false},
       {"d.img", 0, true},
   };
   for (const auto &c : cases) {
      RunResult r = OnTerminal({"detach", "d.img", kEnc, "--delete"}, prompt, c.answer);
      EXPECT_EQ(r.exitCode, c.exitCode) << "answer '" << c.answer << "': " << r.out;
      EXPECT_NE(r.out.find("tarvo detach: d.img: --delete destroys the encryption key: the data on "
                           "the disk becomes "
                           "unreadable for good."),
                std::string::npos)
          << r.out;
      EXPECT_EQ(access(sidecar.c_str(), F_OK) != 0, c.destroyed) << "answer '" << c.answer << "'";
      if (!c.destroyed) {
         EXPECT_NE(r.out.find("tarvo detach: d.img: not confirmed; nothing was changed"),
                   std::string::npos)
             << r.out;
      }
   }
   // "yes" confirms as well.
   ASSERT_EQ(Tarvo({"attach", "d.img", kEnc, "--new"}).exitCode, 0);
   RunResult r = OnTerminal({"detach", "d.img", kEnc, "--delete"}, prompt, "yes");
   EXPECT_EQ(r.exitCode, 0) << r.out;
   EXPECT_NE(access(sidecar.c_str(), F_OK), 0);
}

TEST_F(TerminalTest, ConversionDrawsABar)
{
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   ASSERT_EQ(Tarvo({"create", "d.img", "8M"}).exitCode, 0);
   WriteFile(Path("d.img"), Recognisable(0, 8 << 20));
   ASSERT_EQ(Tarvo({"attach", "d.img", kEnc}).exitCode, 0);
   RunResult r = OnTerminal({"convert", "d.img", "encrypt"});
   ASSERT_EQ(r.exitCode, 0) << r.out;
   size_t bar = r.out.rfind("\rencrypt [");
   ASSERT_NE(bar, std::string::npos) << r.out;
   size_t end = r.out.find("] 100%", bar);
   ASSERT_NE(end, std::string::npos) << r.out;
   EXPECT_EQ(r.out.substr(bar + 10, end - bar - 10).find_first_not_of('#'), std::string::npos)
       << r.out;
   // Drawn to fit the terminal (80 columns here): a wrapped line could not be redrawn in place.
   size_t lineEnd = r.out.find_first_of("\r\n", bar + 1);
   EXPECT_LT(r.out.substr(bar + 1, lineEnd - bar - 1).size(), 80u + 3u) << r.out;
   EXPECT_EQ(r.out.find("encrypt: "), std::string::npos) << "plain progress lines on a terminal:\n"
                                                         << r.out;
   EXPECT_NE(r.out.find("encrypt complete: "), std::string::npos) << r.out;
   // -q draws nothing.
   ASSERT_EQ(Tarvo({"convert", "d.img", "recrypt"}).exitCode, 0);
   r = OnTerminal({"-q", "convert", "d.img", "recrypt"});
   EXPECT_EQ(r.exitCode, 0) << r.out;
   EXPECT_EQ(r.out, "");
}

// Ctrl-C typed at the terminal: the tool's one sentence, none of the filter's internal lines.
TEST_F(TerminalTest, CtrlCStopsWithOneSentence)
{
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   ASSERT_EQ(Tarvo({"create", "d.img", "64M"}).exitCode, 0);
   WriteFile(Path("d.img"), Recognisable(0, 64 << 20));
   ASSERT_EQ(Tarvo({"attach", "d.img", kEnc}).exitCode, 0);
   RunResult r = OnTerminal({"convert", "d.img", "encrypt"}, "\rencrypt [", "\x03", false);
   if (r.exitCode == 0) GTEST_SKIP() << "the conversion finished before the Ctrl-C arrived";
   EXPECT_EQ(r.exitCode, 130) << r.out;
   EXPECT_NE(r.out.find("encrypt interrupted at "), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("run the same command to resume"), std::string::npos) << r.out;
   for (const char *internal : {"Quorvel", "0x", "error: "}) {
      EXPECT_EQ(r.out.find(internal), std::string::npos) << internal << " shown:\n" << r.out;
   }
   // A recrypt refused while the encrypt is pending says why, in words, with correct grammar.
   RunResult refused = Tarvo({"convert", "d.img", "recrypt"});
   EXPECT_EQ(refused.exitCode, 1);
   EXPECT_NE(refused.err.find("(an encrypt is pending: run 'tarvo convert d.img encrypt')\n"),
             std::string::npos)
       << refused.err;
   EXPECT_EQ(refused.err.find("QuorvelBIPESetup"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace tarvo::testing
