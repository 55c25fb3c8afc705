// Helpers for tests that run the `tarvo` binary and real NBD clients as child processes.
//
// Every test gets its own temporary directory, removed when the fixture ends. Child commands run
// through /bin/sh with their output captured in files of that directory.
#pragma once

#include "framework/tarvo_host.h"
#include "tests/common/stand_in_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing {

struct RunResult {
   int exitCode = -1;
   std::string out;
   std::string err;
};

inline std::string
Quote(const std::string &s)
{
   std::string q = "'";
   for (char c : s) {
      if (c == '\'')
         q += "'\\''";
      else
         q += c;
   }
   return q + "'";
}

inline std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

inline void
WriteFile(const std::string &path, const std::string &data)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << data;
}

inline bool
HaveProgram(const std::string &name)
{
   return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The sanitizer runtime that must be preloaded into nbdkit before it loads our plugin (empty in the
// normal build), and the environment for commands that carry it.
inline std::string
SanitizerEnv()
{
   std::string runtime = TARVO_SANITIZER_RUNTIME;
   if (runtime.empty()) return "";
   return "LD_PRELOAD=" + Quote(runtime) + " ASAN_OPTIONS=detect_leaks=0 ";
}

// ThreadSanitizer waits a second at the exit of every process that had threads; child processes
// of tests need not. The suppressions cover what the preloaded runtime misreads inside programs
// that are not built with it (tsan-children.supp).
inline std::string
ChildTsanOptions()
{
   const char *current = getenv("TSAN_OPTIONS");
   std::string options = current != nullptr && *current != '\0' ? std::string(current) + ":" : "";
   return options + "atexit_sleep_ms=0:suppressions=" + TARVO_TSAN_CHILD_SUPPRESSIONS;
}
inline void
QuietChildExit()
{
   if (TARVO_BUILD_TSAN) setenv("TSAN_OPTIONS", ChildTsanOptions().c_str(), 1);
}

// The exit status waitpid gave, as a shell tells it (128 + signal when killed).
inline int
ExitCode(int status)
{
   return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Starts `argv` (argv[0] a path) in `dir` with stdin from /dev/null, stdout and stderr into
// `outPath` and `env` added to the environment; its pid, or -1 if fork failed.
inline pid_t
SpawnInDir(const std::string &dir, const std::vector<std::string> &argv, const std::string &outPath,
           const EnvList &env = {})
{
   std::vector<std::string> args = argv;
   std::vector<char *> cargv;
   for (auto &a : args) cargv.push_back(a.data());
   cargv.push_back(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      // The sanitizers' fork may leave signals blocked in the child, and exec keeps the mask.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      QuietChildExit();
      for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execv(cargv[0], cargv.data());
      _exit(127);
   }
   return pid;
}

// The tool's command line for a Child.
inline std::vector<std::string>
ToolArgv(const std::vector<std::string> &args)
{
   std::vector<std::string> argv = {TARVO_TOOL};
   argv.insert(argv.end(), args.begin(), args.end());
   return argv;
}

// A command started in the background (see SpawnInDir), killed by the destructor if it still runs.
class Child {
 public:
   Child() = default;
   ~Child()
   {
      if (pid_ > 0) {
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
      }
   }
   Child(const Child &) = delete;
   Child &operator=(const Child &) = delete;

   void
   Start(const std::string &dir, const std::vector<std::string> &argv, const std::string &outPath,
         const EnvList &env = {})
   {
      pid_ = SpawnInDir(dir, argv, outPath, env);
   }
   // A shell command line, the shell replaced by the command it runs.
   void
   StartShell(const std::string &dir, const std::string &command, const std::string &outPath)
   {
      Start(dir, {"/bin/sh", "-c", "exec " + command}, outPath);
   }
   void
   Signal(int signal) const
   {
      if (pid_ > 0) kill(pid_, signal);
   }
   // Its exit status (ExitCode), or -1 when it still runs after about `seconds`: a bound on a
   // hang, far above what any command here is allowed.
   int
   Wait(int seconds = 120)
   {
      int status = 0;
      for (int i = 0; pid_ > 0 && i < seconds * 100; i++) {
         if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return ExitCode(status);
         }
         usleep(10000);
      }
      return -1;
   }

 private:
   pid_t pid_ = -1;
};

// `tarvo serve` running in the background on a Unix socket, stopped by the destructor.
//
// Tests use this rather than nbdkit's captive mode: under ThreadSanitizer's preloaded runtime a
// SIGTERM that lands just before nbdkit blocks in poll can be held back until something wakes the
// poll, and Stop() knows to wake it.
class BackgroundServer {
 public:
   BackgroundServer() = default;
   ~BackgroundServer()
   {
      Stop();
   }
   BackgroundServer(const BackgroundServer &) = delete;
   BackgroundServer &operator=(const BackgroundServer &) = delete;

   // Runs `tarvo serve ARGS...` in `dir` (output to `logPath`) and waits until `socket` accepts.
   bool
   Start(const std::string &dir, const std::vector<std::string> &args, const std::string &socket,
         const std::string &logPath)
   {
      std::vector<std::string> argv = {TARVO_TOOL, "serve"};
      argv.insert(argv.end(), args.begin(), args.end());
      EnvList env;
      std::string runtime = TARVO_SANITIZER_RUNTIME;
      if (!runtime.empty()) {
         env = {{"LD_PRELOAD", runtime}, {"ASAN_OPTIONS", "detect_leaks=0"}};
      }
      pid_ = SpawnInDir(dir, argv, logPath, env);
      if (pid_ < 0) return false;
      socket_ = socket;
      for (int i = 0; i < 3000; i++) {
         int status = 0;
         if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
         }
         struct stat st {};
         if (lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && Handshake()) return true;
         usleep(10000);
      }
      return false;
   }

   // Stops the server with `signal` (SIGINT as Ctrl-C sends it, or SIGTERM); its exit status (-1
   // if it was not running). One signal only: a second one landing while the server runs its exit
   // handlers can deadlock them. If the signal was held back, a connection wakes the server's poll,
   // where the pending signal is then delivered.
   int
   Stop(int signal = SIGTERM)
   {
      if (pid_ <= 0) return exitStatus_;
      int status = 0;
      kill(pid_, signal);
      for (int i = 0; i < 3000; i++) {
         if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return ExitCode(status);
         }
         if (i % 20 == 19) Poke();
         usleep(10000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return 137;
   }

   // Waits up to 30 s for a server that stops on its own and reaps it: its exit status as Stop
   // gives it, or -1 if it still runs. Once reaped, Stop neither waits nor signals (the pid may
   // already name another process) and returns that status.
   int
   WaitExit()
   {
      for (int i = 0; i < 3000 && pid_ > 0; i++) {
         int status = 0;
         if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exitStatus_ = ExitCode(status);
            break;
         }
         usleep(10000);
      }
      return pid_ > 0 ? -1 : exitStatus_;
   }

 private:
   // A full NBD handshake: a bare connect that hangs up at once makes nbdkit fail a write on the
   // connection, after which a server under the preloaded ThreadSanitizer runtime can deadlock at exit.
   bool
   Handshake() const
   {
      std::string uri = "nbd+unix:///?socket=" + socket_;
      return system(("nbdinfo --can connect '" + uri + "' >/dev/null 2>&1").c_str()) == 0;
   }
   void
   Poke() const
   {
      Handshake();
   }
   pid_t pid_ = -1;
   int exitStatus_ = -1;  // of a server reaped by WaitExit
   std::string socket_;
};

// Data that no filter leaves unchanged: every 512-byte block names its offset.
inline std::string
Recognisable(uint64_t offset, uint64_t length)
{
   std::string data(length, '\0');
   for (uint64_t b = 0; b < length; b += 512) {
      char line[64];
      int n = snprintf(line, sizeof line, "block %012llu of the guest\n",
                       static_cast<unsigned long long>(offset + b));
      for (uint64_t i = 0; i < 512 && b + i < length; i++)
         data[b + i] = line[i % static_cast<uint64_t>(n)];
   }
   return data;
}

// nbdinfo --map lines: offset, length, type number, type text.
inline std::vector<std::string>
MapLines(const std::string &out)
{
   std::vector<std::string> lines;
   std::istringstream in(out);
   std::string line;
   while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string offset, length, type, text;
      if (words >> offset >> length >> type >> text)
         lines.push_back(offset + " " + length + " " + type + " " + text);
   }
   return lines;
}

inline bool
PluginLoads(const std::string &name)
{
   Filter *filter = nullptr;
   return LoadFilter(name, &filter) == TARVO_SUCCESS;
}

// The test base (scratch folder dir_, the in-process stand-in reset) with the tool run in it.
class ToolTest : public tarvotest::StandInTest {
 protected:
   // Runs a shell command line in the test directory.
   RunResult
   Shell(const std::string &command, const std::string &input = "")
   {
      RunResult r;
      std::string in = Path(".stdin"), out = Path(".stdout"), err = Path(".stderr");
      WriteFile(in, input);
      // Braces, so the redirections cover every command of a list, not just its last one.
      std::string line = "cd " + Quote(dir_) + " && { " + command + "\n} <" + Quote(in) + " >" +
                         Quote(out) + " 2>" + Quote(err);
      int status = system(line.c_str());
      r.exitCode = ExitCode(status);
      r.out = ReadFile(out);
      r.err = ReadFile(err);
      return r;
   }

   // Serves `image` through `tarvo serve` while the shell command `client` runs with $uri and
   // $unixsocket set; returns the client's result (the server's log appended to err on failure).
   RunResult
   Serve(const std::string &image, const std::string &client, std::vector<std::string> extra = {})
   {
      std::string sock = Path(image + ".sock");
      std::vector<std::string> args = {image, "--socket", sock};
      args.insert(args.end(), extra.begin(), extra.end());
      BackgroundServer server;
      RunResult r;
      if (!server.Start(dir_, args, sock, Path(".server.log"))) {
         r.err = "the server did not start:\n" + ReadFile(Path(".server.log"));
         return r;
      }
      r = Shell("uri=" + Quote("nbd+unix:///?socket=" + sock) + "; unixsocket=" + Quote(sock) +
                "; " + client);
      int stopped = server.Stop();
      if (stopped != 0) {
         r.exitCode = r.exitCode == 0 ? 100 + stopped : r.exitCode;
         r.err += "\nthe server ended with status " + std::to_string(stopped);
      }
      if (r.exitCode != 0) r.err += "\nserver log:\n" + ReadFile(Path(".server.log"));
      return r;
   }

   // Runs `tarvo ARGS...`.
   RunResult
   Tarvo(const std::vector<std::string> &args, const std::string &input = "")
   {
      // Only nbdkit, started by "serve", needs the sanitizer runtime preloaded.
      std::string command =
          (!args.empty() && args[0] == "serve" ? SanitizerEnv() : "") +
          (TARVO_BUILD_TSAN ? "TSAN_OPTIONS=" + Quote(ChildTsanOptions()) + " " : "") +
          Quote(TARVO_TOOL);
      for (const auto &a : args) command += " " + Quote(a);
      return Shell(command, input);
   }
};

}  // namespace tarvo::testing
