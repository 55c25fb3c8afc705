// `tarvo serve`: runs nbdkit with our plugin on a Unix socket, and its control socket beside it.
//
// Only a Unix socket is offered: the served disk is the decrypted view, and a socket file (with the
// permissions of its directory) keeps it to this machine's users who may reach that path. nbdkit is
// started with an argument vector, never through a shell, so no argument is reinterpreted.
//
// The plugin also answers a control socket beside the NBD socket (SOCKET.ctl, see
// tools/nbdkit/control_server.h), through which the tool's commands reach the open disk.
#include "tools/tarvo/control.h"
#include "tools/tarvo/tool.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvo::tools {

namespace {

std::string
PluginPath()
{
   char exe[PATH_MAX + 1] = {};
   ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
   if (n <= 0) return "";
   std::string dir(exe, static_cast<size_t>(n));
   dir = dir.substr(0, dir.rfind('/'));
   std::string up = dir.substr(0, dir.rfind('/'));
   for (const std::string &candidate :
        {up + "/lib/nbdkit-tarvo-plugin.so", dir + "/nbdkit-tarvo-plugin.so"}) {
      if (access(candidate.c_str(), R_OK) == 0) return candidate;
   }
   return "";
}

// The directory the sockets go in must exist and take new files, or nbdkit would fail only after
// the "serving" line.
bool
CheckSocketDirectory(const std::string &image, const std::string &socket, std::string *error)
{
   size_t slash = socket.rfind('/');
   std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : socket.substr(0, slash);
   struct stat st {};
   struct sockaddr_un addr {};
   if (stat(dir.c_str(), &st) != 0) {
      *error = image + ": socket directory " + dir +
               (errno == ENOENT ? " does not exist" : ": " + std::string(strerror(errno)));
      return false;
   }
   if (!S_ISDIR(st.st_mode)) {
      *error = image + ": socket directory " + dir + " is not a directory";
      return false;
   }
   if (access(dir.c_str(), W_OK | X_OK) != 0) {
      *error = image + ": socket directory " + dir + " is not writable";
      return false;
   }
   // The plugin names the control socket by its real path; that is the one that must fit.
   std::string absolute = socket;
   if (char *real = realpath(dir.c_str(), nullptr)) {
      std::string base = slash == std::string::npos ? socket : socket.substr(slash + 1);
      absolute = std::string(real) + (strcmp(real, "/") == 0 ? "" : "/") + base;
      free(real);
   }
   if (control::ControlSocketFor(absolute).size() >= sizeof addr.sun_path ||
       control::ControlSocketFor(socket).size() >= sizeof addr.sun_path) {
      *error = image + ": socket path " + socket + " is too long (its real path may have at most " +
               std::to_string(sizeof addr.sun_path - 5) + " bytes)";
      return false;
   }
   return true;
}

pid_t gChild = -1;
void
Forward(int signal)
{
   if (gChild > 0) kill(gChild, signal);
}

// Runs nbdkit as a child for --run, so that the socket it leaves behind can be removed after it.
int
RunCaptive(const char *cmd, const std::string &image, const std::string &socket,
           std::vector<char *> &argv)
{
   struct sigaction sa {
   }, oldInt{}, oldTerm{};
   sa.sa_handler = Forward;
   sigemptyset(&sa.sa_mask);
   gChild = fork();
   if (gChild < 0) return Fail(cmd, image + ": cannot run nbdkit: " + strerror(errno));
   if (gChild == 0) {
      execvp("nbdkit", argv.data());
      fprintf(stderr, "tarvo %s: %s: cannot run nbdkit: %s\n", cmd, image.c_str(), strerror(errno));
      _exit(kExitFailure);
   }
   // Ctrl-C reaches nbdkit through the terminal (a second SIGINT could land in its exit handlers),
   // so this process only ignores it; a SIGTERM sent to this process is passed on.
   struct sigaction ignore {};
   ignore.sa_handler = SIG_IGN;
   sigemptyset(&ignore.sa_mask);
   sigaction(SIGINT, &ignore, &oldInt);
   sigaction(SIGTERM, &sa, &oldTerm);
   int status = 0;
   while (waitpid(gChild, &status, 0) < 0 && errno == EINTR) {
   }
   sigaction(SIGINT, &oldInt, nullptr);
   sigaction(SIGTERM, &oldTerm, nullptr);
   gChild = -1;
   std::string ignored;
   control::ClearStaleSocket(image, socket, &ignored);
   return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// nbdkit leaves its pid file behind too; one naming no live nbdkit may be removed.
bool
ClearStalePidFile(const std::string &image, const std::string &path, std::string *error)
{
   // The pid file's path is the caller's, in a directory others may write: never follow a link
   // there, never wait on a FIFO planted there, and read no more than a pid's worth.
   struct stat st {};
   if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      *error = image + ": pid file " + path + ": " + strerror(errno);
      return false;
   }
   std::string why;
   int fd = OpenRegularForRead(path, &why);
   if (fd < 0) {
      *error = image + ": pid file " + path + " " + why + "; remove it or name another";
      return false;
   }
   char text[32] = {};
   ssize_t got = read(fd, text, sizeof text - 1);
   close(fd);
   long pid = 0;
   bool parsed = got > 0 && sscanf(text, "%ld", &pid) == 1 && pid > 0;
   if (parsed && kill(static_cast<pid_t>(pid), 0) == 0) {
      std::string comm;
      FILE *c = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
      if (c != nullptr) {
         char buf[64] = {};
         if (fgets(buf, sizeof buf, c) != nullptr) comm = buf;
         fclose(c);
      }
      if (comm.rfind("nbdkit", 0) == 0) {
         *error = image + ": pid file " + path + " names a running server (pid " +
                  std::to_string(pid) + ")";
         return false;
      }
   }
   if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = image + ": cannot remove the stale pid file " + path + ": " + strerror(errno);
      return false;
   }
   return true;
}

}  // namespace

int
CmdServe(const std::vector<std::string> &args)
{
   const char *cmd = "serve";
   ParsedArgs a;
   std::string error;
   Descriptor descriptor;
   if (!ParseArgs(args, {"--readonly"},
                  {"--socket", "--threads", "--run", "--pidfile", "--passphrase-file"}, &a,
                  &error))
      return Usage(cmd, error);
   if (a.positional.size() != 1) return Usage(cmd, "expects IMAGE");
   const std::string &image = a.positional[0];
   if (a.Has("--passphrase-file")) ToolKeyAccess().passphraseFile = a.Get("--passphrase-file");
   std::string socket = a.Get("--socket", image + ".sock");
   std::string real;  // the descriptor lies beside the image itself, not beside a link to it
   if (!CheckImage(image, &error) || !ResolveImage(image, &real, &error)) return Fail(cmd, error);
   if (!ReadDescriptor(real, &descriptor, &error)) return Fail(cmd, error);
   if (std::string why = NotWritableReason(image, real); !why.empty() && !a.Has("--readonly")) {
      return Fail(cmd, why + ": a server that writes cannot run on it (serve it with --readonly)");
   }
   {
      // Fail here, with our own message, rather than inside nbdkit.
      ImageLock probe;
      if (!probe.Acquire(image, &error)) return Fail(cmd, error);
   }
   uint64_t threads = 0;
   if (a.Has("--threads") &&
       (!ParseSize(a.Get("--threads"), &threads) || threads == 0 || threads > 1024)) {
      return Fail(
          cmd, image + ": --threads '" + a.Get("--threads") + "' is not a number from 1 to 1024");
   }
   std::string plugin = PluginPath();
   if (plugin.empty())
      return Fail(cmd, image + ": nbdkit-tarvo-plugin.so not found beside the tarvo binary");
   if (!CheckSocketDirectory(image, socket, &error)) return Fail(cmd, error);
   if (!control::ClearStaleSocket(image, socket, &error)) return Fail(cmd, error);
   if (a.Has("--pidfile") && !ClearStalePidFile(image, a.Get("--pidfile"), &error))
      return Fail(cmd, error);

   // nbdkit replaces this process and stays in the foreground, so Ctrl-C reaches it.
   std::vector<std::string> argv = {"nbdkit", "--foreground", "-U", socket};
   if (a.Has("--readonly")) argv.push_back("--readonly");
   if (threads) {
      argv.push_back("--threads");
      argv.push_back(std::to_string(threads));
   }
   if (a.Has("--pidfile")) {
      argv.push_back("-P");
      argv.push_back(a.Get("--pidfile"));
   }
   if (a.Has("--run")) {
      argv.push_back("--run");
      argv.push_back(a.Get("--run"));
   }
   argv.push_back(plugin);
   argv.push_back("image=" + image);
   argv.push_back("control=" + control::ControlSocketFor(socket));
   // The plugin opens the disk read-only too, so no crash repair writes the image.
   if (a.Has("--readonly")) argv.push_back("readonly=1");
   if (!ToolKeyAccess().passphraseFile.empty())
      argv.push_back("passphrase-file=" + ToolKeyAccess().passphraseFile);
   if (!a.Has("--run")) {
      fprintf(stderr, "serving %s on nbd+unix:///?socket=%s (Ctrl-C stops)\n", image.c_str(),
              socket.c_str());
      fprintf(stderr,
              "meanwhile 'tarvo convert|detach|props|status %s' work on the served disk (control "
              "socket %s)\n",
              image.c_str(), control::ControlSocketFor(socket).c_str());
   }
   fflush(stdout);
   fflush(stderr);
   std::vector<char *> cargv;
   for (auto &s : argv) cargv.push_back(s.data());
   cargv.push_back(nullptr);
   if (a.Has("--run")) return RunCaptive(cmd, image, socket, cargv);
   execvp("nbdkit", cargv.data());
   return Fail(cmd, image + ": cannot run nbdkit: " + strerror(errno));
}

}  // namespace tarvo::tools
