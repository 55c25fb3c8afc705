// A conversion stopped with SIGINT (as Ctrl-C does) stops cleanly at its next step, and the same
// command resumes it to a fully converted, correct image. One killed outright resumes as well: the
// next open repairs a chunk it may have left half-written before anything else touches the disk.
#include "tests/tools/tool_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

namespace tarvo::testing {
namespace {

constexpr const char *kEnc = "zendrelquorvel";
constexpr uint64_t kSize = 16 << 20;

class InterruptTest : public ToolTest {
 protected:
   // Runs `tarvo ARGS` with stderr on a pipe, sends SIGINT once the first progress line arrives,
   // and returns the exit status with everything the tool wrote to stderr.
   RunResult
   InterruptAtFirstProgress(const std::vector<std::string> &args, const std::string &label,
                            int signal = SIGINT)
   {
      RunResult r;
      int pipeFds[2];
      if (pipe(pipeFds) != 0) return r;
      std::vector<std::string> argv = {TARVO_TOOL};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char *> cargv;
      for (auto &a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      pid_t pid = fork();
      if (pid == 0) {
         // The sanitizers' fork may leave signals blocked in the child, and exec keeps the mask.
         sigset_t none;
         sigemptyset(&none);
         sigprocmask(SIG_SETMASK, &none, nullptr);
         QuietChildExit();
         dup2(pipeFds[1], STDERR_FILENO);
         int devnull = open("/dev/null", O_WRONLY);
         dup2(devnull, STDOUT_FILENO);
         close(pipeFds[0]);
         if (chdir(dir_.c_str()) != 0) _exit(127);
         execv(cargv[0], cargv.data());
         _exit(127);
      }
      close(pipeFds[1]);
      bool sent = false;
      char buf[4096];
      for (;;) {
         ssize_t n = read(pipeFds[0], buf, sizeof buf);
         if (n <= 0) break;
         r.err.append(buf, static_cast<size_t>(n));
         if (!sent && r.err.find(label + ": ") != std::string::npos) {
            kill(pid, signal);
            sent = true;
         }
      }
      close(pipeFds[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return r;
   }

   uint64_t
   HardProgress()
   {
      RunResult r = Tarvo({"inspect", "d.img", "--json"});
      size_t at = r.out.find("\"hard_progress\":");
      if (at == std::string::npos) return UINT64_MAX;
      return std::stoull(r.out.substr(at + 16));
   }
};

TEST_F(InterruptTest, InterruptedConversionsResumeWithTheSameCommand)
{
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   std::string data = Recognisable(0, kSize);
   ASSERT_EQ(Tarvo({"create", "d.img", "16M"}).exitCode, 0);
   WriteFile(Path("d.img"), data);
   ASSERT_EQ(Tarvo({"attach", "d.img", kEnc}).exitCode, 0);

   struct Case {
      std::vector<std::string> command;
      std::string label;
      int signal;
   } cases[] = {
       {{"convert", "d.img", "encrypt"}, "encrypt", SIGINT},
       {{"convert", "d.img", "recrypt"}, "recrypt", SIGINT},
       {{"convert", "d.img", "recrypt"}, "recrypt", SIGKILL},
       {{"detach", "d.img", kEnc}, "decrypt", SIGINT},
   };
   for (const auto &c : cases) {
      RunResult r = InterruptAtFirstProgress(c.command, c.label, c.signal);
      if (c.signal == SIGINT) {
         ASSERT_EQ(r.exitCode, 130) << c.label << ": " << r.err;
         EXPECT_NE(r.err.find(": filter zendrelquorvel: " + c.label + " interrupted at "),
                   std::string::npos)
             << r.err;
         EXPECT_NE(r.err.find("run the same command to resume\n"), std::string::npos) << r.err;
         uint64_t reached = HardProgress();
         EXPECT_GT(reached, 0u) << c.label;
         EXPECT_LT(reached, kSize) << c.label;
      } else {
         ASSERT_EQ(r.exitCode, 128 + SIGKILL) << c.label << ": " << r.err;
      }
      // Mid-way the guest still reads its data, on both sides of the boundary.
      RunResult read = Tarvo({"read", "d.img", "0", "16M"});
      ASSERT_EQ(read.exitCode, 0) << read.err;
      EXPECT_TRUE(read.out == data) << c.label << ": data changed by the interrupted run";

      r = Tarvo(c.command);
      ASSERT_EQ(r.exitCode, 0) << c.label << ": " << r.err;
      EXPECT_NE(r.out.find(c.label + " complete: "), std::string::npos) << r.out;
      std::string raw = ReadFile(Path("d.img"));
      if (c.label == "decrypt") {
         EXPECT_TRUE(raw == data) << "the image is not cleartext after the resumed decrypt";
         EXPECT_NE(access(SidecarPath(Path("d.img"), kEnc, 1).c_str(), F_OK), 0);
      } else {
         EXPECT_EQ(raw.find("of the guest"), std::string::npos)
             << c.label << ": cleartext left on the image";
         RunResult inspect = Tarvo({"inspect", "d.img", "--json"});
         EXPECT_NE(inspect.out.find("\"conversion\":null"), std::string::npos) << inspect.out;
         read = Tarvo({"read", "d.img", "0", "16M"});
         EXPECT_TRUE(read.out == data) << c.label << ": the guest no longer reads its data";
      }
   }
}

}  // namespace
}  // namespace tarvo::testing
