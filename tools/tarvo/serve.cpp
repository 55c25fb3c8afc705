// `tarvo serve`: runs nbdkit with our plugin on a Unix socket, and its control socket beside it.
//
// Only a Unix socket is offered: the served disk is the decrypted view, and a socket file (with the
// permissions of its directory) keeps it to this machine's users who may reach that path. nbdkit is
// started with an argument vector, never through a shell, so no argument is reinterpreted.
//
// The plugin also answers a control socket beside the NBD socket (SOCKET.ctl, see
// tools/nbdkit/control_server.h), through which the tool's commands reach the open disk.
#include "tools/holder.h"
#include "tools/tarvo/control.h"
#include "tools/tarvo/tool.h"

#include <fcntl.h>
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

// The directory (and the base name) of `path`.
void
SplitPath(const std::string &path, std::string *dir, std::string *base)
{
   size_t slash = path.rfind('/');
   *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
   *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The server's own files (its sockets and pid file) go only into a directory whose real path no
// other user can change: every directory from / down is owned by root or by us and is either
// writable by nobody else or sticky (as /tmp is, where others cannot rename or remove our files).
// Elsewhere another user could swap the name between our check and nbdkit's bind, or replace the
// pid file with one naming a process of their choosing for root's `kill $(cat PIDFILE)`.
// `real` gets the directory's real path; the server is handed names below it, so no link that
// others may change is followed later.
bool
CheckOwnDirectory(const std::string &image, const char *what, const std::string &dir,
                  std::string *real, std::string *error)
{
   struct stat st {};
   if (stat(dir.c_str(), &st) != 0) {
      *error = image + ": " + what + " directory " + dir +
               (errno == ENOENT ? " does not exist; create it first or name a " +
                                      std::string(what) + " in a directory that exists"
                                : ": " + std::string(strerror(errno)));
      return false;
   }
   if (!S_ISDIR(st.st_mode)) {
      *error = image + ": " + what + " directory " + dir + " is not a directory; name a " + what +
               " in a directory";
      return false;
   }
   if (access(dir.c_str(), W_OK | X_OK) != 0) {
      *error = image + ": " + what + " directory " + dir + " is not writable";
      return false;
   }
   char *resolved = realpath(dir.c_str(), nullptr);
   if (resolved == nullptr) {
      *error = image + ": " + what + " directory " + dir + ": " + strerror(errno);
      return false;
   }
   *real = resolved;
   free(resolved);
   std::vector<std::string> walk = {"/"};
   for (size_t at = real->find('/', 1); at != std::string::npos; at = real->find('/', at + 1))
      walk.push_back(real->substr(0, at));
   if (*real != "/") walk.push_back(*real);
   for (const std::string &walked : walk) {
      if (lstat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
         *error = image + ": " + what + " directory " + dir + ": " + walked +
                  " changed while it was checked";
         return false;
      }
      bool ownedBySafeUser = st.st_uid == 0 || st.st_uid == geteuid();
      bool othersMayRename = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
      if (!ownedBySafeUser || othersMayRename) {
         *error = image + ": " + what + " directory " + dir +
                  " is not safe for the server's files: " + walked +
                  (ownedBySafeUser ? " may be written by other users"
                                   : " belongs to another user") +
                  " (name a path in a directory only you can write, or a sticky one like /tmp)";
         return false;
      }
   }
   return true;
}

// The sockets' directory must be checked and take new files, or nbdkit would fail only after the
// "serving" line; `real` gets the socket's path below the directory's real path.
bool
CheckSocketDirectory(const std::string &image, const std::string &socket, std::string *real,
                     std::string *error)
{
   std::string dir, base, realDir;
   struct sockaddr_un addr {};
   SplitPath(socket, &dir, &base);
   if (!CheckOwnDirectory(image, "socket", dir, &realDir, error)) return false;
   *real = realDir + (realDir == "/" ? "" : "/") + base;
   if (control::ControlSocketFor(*real).size() >= sizeof addr.sun_path) {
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

// The --run command's end of the server's "ready" (the preamble names it).
constexpr int kReadyDescriptor = kServeReadyDescriptor;

// Keeps a descriptor that nbdkit inherits off kReadyDescriptor, which the child takes over.
bool
KeepOffReadyDescriptor(int *fd)
{
   if (*fd != kReadyDescriptor) return true;
   int moved = fcntl(*fd, F_DUPFD, kReadyDescriptor + 1);
   if (moved < 0) return false;
   close(*fd);
   *fd = moved;
   return true;
}

// Runs nbdkit as a child for --run, so that the socket it leaves behind can be removed after it.
// `ready` is the pipe the server says "ready" on: its read end becomes the command's
// kReadyDescriptor, and this process keeps the write end to release the command if the server
// ends before it got ready.
int
RunCaptive(const char *cmd, const std::string &image, const std::string &socket,
           std::vector<char *> &argv, int pidFd, const int ready[2])
{
   struct sigaction sa {
   }, oldInt{}, oldTerm{};
   sa.sa_handler = Forward;
   sigemptyset(&sa.sa_mask);
   gChild = fork();
   if (gChild < 0) return Fail(cmd, image + ": cannot run nbdkit: " + strerror(errno));
   if (gChild == 0) {
      if (dup2(ready[0], kReadyDescriptor) < 0) _exit(kExitFailure);
      execvp("nbdkit", argv.data());
      fprintf(stderr, "tarvo %s: %s: cannot run nbdkit: %s\n", cmd, image.c_str(), strerror(errno));
      _exit(kExitFailure);
   }
   if (pidFd >= 0) close(pidFd);  // the server's copy is the one that writes it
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
   close(ready[0]);
   // A server that ended before it was ready leaves its command waiting (nbdkit's own copy of the
   // pipe stays open while it waits for the command): tell it. Nobody left to read is no fault.
   struct sigaction noPipe {}, oldPipe{};
   noPipe.sa_handler = SIG_IGN;
   sigemptyset(&noPipe.sa_mask);
   sigaction(SIGPIPE, &noPipe, &oldPipe);
   static const char kStopped[] = "stopped\n";
   ssize_t told = write(ready[1], kStopped, sizeof kStopped - 1);
   (void)told;
   sigaction(SIGPIPE, &oldPipe, nullptr);
   close(ready[1]);
   std::string ignored;
   control::ClearStaleSocket(image, socket, &ignored);
   return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A server killed before its end leaves its pid file behind; one naming no live nbdkit may be
// removed. `path` is below the checked directory's real path, `shown` the name the user gave.
bool
ClearStalePidFile(const std::string &image, const std::string &path, const std::string &shown,
                  std::string *error)
{
   // The directory may be a sticky one others write (/tmp): never follow a link planted there,
   // never wait on a FIFO planted there, and read no more than a pid's worth.
   struct stat st {};
   if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      *error = image + ": pid file " + shown + ": " + strerror(errno);
      return false;
   }
   std::string why;
   int fd = OpenRegularForRead(path, &why);
   if (fd < 0) {
      *error = image + ": pid file " + shown + " " + why + "; remove it or name another";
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
         *error = image + ": pid file " + shown + " names a running server (pid " +
                  std::to_string(pid) + ")";
         return false;
      }
   }
   if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = image + ": cannot remove the stale pid file " + shown + ": " + strerror(errno);
      return false;
   }
   return true;
}

// The directory of `path`, already checked (its real path `realDir`), opened for the calls that
// create a file in it (its last name into `*base`); -1 with `*error` naming it as `what`.
int
OpenCheckedDir(const std::string &image, const std::string &path, const std::string &realDir,
               const char *what, std::string *base, std::string *error)
{
   std::string dir;
   SplitPath(path, &dir, base);
   int dfd = open(realDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (dfd < 0) {
      *error = image + ": " + what + " " + dir + ": " + strerror(errno);
   }
   return dfd;
}

// Creates the pid file for the server to fill in once it is ready: a new file (O_EXCL|O_NOFOLLOW),
// in the directory already checked and opened, so a link or file planted at the name is never
// followed or truncated. The descriptor is left open (not close-on-exec) for nbdkit's plugin.
int
CreatePidFile(const std::string &image, const std::string &path, const std::string &realDir,
              std::string *error)
{
   std::string base;
   int dfd = OpenCheckedDir(image, path, realDir, "pid file directory", &base, error);
   if (dfd < 0) return -1;
   int fd = openat(dfd, base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0644);
   int saved = errno;
   close(dfd);
   if (fd < 0) {
      *error = image + ": cannot create the pid file " + path + ": " + strerror(saved) +
               (saved == EEXIST ? " (something was put there meanwhile); remove it or name another"
                                : "");
      return -1;
   }
   return fd;
}

// Opens the server's log in the directory already checked (its real path `realDir`): a new file
// (O_EXCL|O_NOFOLLOW, 0600), or one that is there already when it is this user's own regular file
// with no other name, appended to. The descriptor is left open (not close-on-exec) for the plugin.
int
OpenServerLog(const std::string &image, const std::string &path, const std::string &realDir,
              std::string *error)
{
   std::string base;
   int dfd = OpenCheckedDir(image, path, realDir, "log directory", &base, error);
   if (dfd < 0) return -1;
   int fd = openat(dfd, base.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
   if (fd < 0 && errno == EEXIST) {
      fd = openat(dfd, base.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
      struct stat st {};
      if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
                      st.st_nlink != 1 || (st.st_mode & 077) != 0)) {
         close(fd);
         close(dfd);
         *error = image + ": the log file " + path +
                  " is not a file of yours with mode 0600 and no other name; remove it or name "
                  "another with --log";
         return -1;
      }
   }
   int saved = errno;
   close(dfd);
   if (fd < 0) {
      *error = image + ": cannot open the log file " + path + ": " + strerror(saved);
      return -1;
   }
   return fd;
}

}  // namespace

bool
TakeOver(const char *cmd, const std::string &image, std::string *error)
{
   std::vector<std::string> fenced;
   std::string why;
   if (!IsRbdLocator(image)) {
      *error = image + ": a take-over is for disks on RBD; a file's lock is this host's own";
      return false;
   }
   if (BreakRbdLock(image, &fenced, &why) != TARVO_SUCCESS) {
      *error = image + ": cannot take the disk over: " + why;
      return false;
   }
   for (const auto &h : fenced) {
      fprintf(stderr,
              "tarvo %s: %s: fenced %s off the disk (the cluster refuses its writes from now on) "
              "and broke its lock\n",
              cmd, image.c_str(), h.c_str());
   }
   if (fenced.empty()) fprintf(stderr, "tarvo %s: %s: nobody held the disk's lock\n", cmd, image.c_str());
   return true;
}

int
CmdServe(const std::vector<std::string> &args)
{
   const char *cmd = "serve";
   ParsedArgs a;
   std::string error;
   Descriptor descriptor;
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 1) return Usage(cmd, "expects IMAGE");
   const std::string &image = a.positional[0];
   if (a.Has("--passphrase-file")) ToolKeyAccess().passphraseFile = a.Get("--passphrase-file");
   bool rbd = IsRbdLocator(image);
   if (rbd) {
      // The record (and the default socket) go into this user's runtime directory.
      std::string dir;
      if (!control::RbdRunDirectory(true, &dir, &error)) return Fail(cmd, image + ": " + error);
   }
   std::string socket = a.Get("--socket", control::DefaultSocketFor(image));
   std::string real;  // the descriptor lies beside the image itself, not beside a link to it
   if (!CheckImage(image, &error) || !ResolveImage(image, &real, &error)) return Fail(cmd, error);
   if (rbd && a.Has("--take-over") && !TakeOver(cmd, image, &error)) return Fail(cmd, error);
   if (!rbd && !ReadDescriptor(real, &descriptor, &error)) return Fail(cmd, error);
   if (std::string why = NotWritableReason(image, real); !why.empty() && !a.Has("--readonly")) {
      return Fail(cmd, why + ": a server that writes cannot run on it (serve it with --readonly)");
   }
   if (rbd) {
      // Fail here, with our own message, rather than inside nbdkit: the stack is bound (which
      // takes the image's lock) and read, then let go for the server to take.
      Stack probe;
      probe.readOnly = a.Has("--readonly");
      if (!LoadStack(image, &probe, &error)) return Fail(cmd, error);
   } else {
      // Fail here, with our own message, rather than inside nbdkit.
      ImageLock probe;
      if (!probe.Acquire(image, &error)) return Fail(cmd, error);
   }
   uint64_t threads = 0;
   if (a.Has("--threads") &&
       (!ParseSize(a.Get("--threads"), &threads) || threads == 0 || threads > 1024)) {
      return Usage(
          cmd, image + ": --threads '" + a.Get("--threads") + "' is not a number from 1 to 1024");
   }
   std::string plugin = PluginPath();
   if (plugin.empty())
      return Fail(cmd, image + ": nbdkit-tarvo-plugin.so not found beside the tarvo binary");
   // nbdkit gets the sockets' real paths: every directory on them was checked.
   std::string realSocket;
   if (!CheckSocketDirectory(image, socket, &realSocket, &error)) return Fail(cmd, error);
   if (!control::ClearStaleSocket(image, realSocket, &error)) return Fail(cmd, error);
   int pidFd = -1;
   std::string realPid;
   if (a.Has("--pidfile")) {
      const std::string &pidfile = a.Get("--pidfile");
      std::string dir, base, realDir;
      SplitPath(pidfile, &dir, &base);
      if (base.empty() || base == "." || base == "..")
         return Fail(cmd, image + ": pid file " + pidfile + " names no file");
      if (!CheckOwnDirectory(image, "pid file", dir, &realDir, &error) ||
          !ClearStalePidFile(image, realDir + (realDir == "/" ? "" : "/") + base, pidfile,
                            &error))
         return Fail(cmd, error);
      realPid = realDir + (realDir == "/" ? "" : "/") + base;
      pidFd = CreatePidFile(image, pidfile, realDir, &error);
      if (pidFd < 0) return Fail(cmd, error);
   }

   // The framework's and filters' lines go to a log beside the socket (or --log), so the terminal
   // shows the server's own sentences and real failures only (every line with -v).
   std::string logPath = a.Get("--log", socket + ".log"), realLog;
   int logFd = -1;
   {
      std::string dir, base, realDir;
      SplitPath(logPath, &dir, &base);
      if (base.empty() || base == "." || base == "..")
         return Fail(cmd, image + ": log file " + logPath + " names no file");
      if (!CheckOwnDirectory(image, "log file", dir, &realDir, &error)) return Fail(cmd, error);
      realLog = realDir + (realDir == "/" ? "" : "/") + base;
      logFd = OpenServerLog(image, logPath, realDir, &error);
      if (logFd < 0) return Fail(cmd, error);
   }

   // nbdkit replaces this process and stays in the foreground, so Ctrl-C reaches it.
   std::vector<std::string> argv = {"nbdkit", "--foreground", "-U", realSocket};
   if (a.Has("--readonly")) argv.push_back("--readonly");
   if (threads) {
      argv.push_back("--threads");
      argv.push_back(std::to_string(threads));
   }
   int ready[2] = {-1, -1};
   if (a.Has("--run")) {
      // Both ends above kReadyDescriptor, which the child gives the read end; the write end is
      // inherited by nbdkit, the read end only through kReadyDescriptor.
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0 || !KeepOffReadyDescriptor(&pidFd) ||
          !KeepOffReadyDescriptor(&logFd))
         return Fail(cmd, image + ": cannot set up --run: " + strerror(errno));
      ready[0] = fcntl(fds[0], F_DUPFD_CLOEXEC, kReadyDescriptor + 1);
      ready[1] = fcntl(fds[1], F_DUPFD, kReadyDescriptor + 1);
      close(fds[0]);
      close(fds[1]);
      if (ready[0] < 0 || ready[1] < 0)
         return Fail(cmd, image + ": cannot set up --run: " + strerror(errno));
      argv.push_back("--run");
      // nbdkit starts the command before the plug-in has opened the disk and its control socket,
      // so the command first waits for the server's word; "stopped" (from this process, once the
      // server has gone) or end of file means the server never got ready.
      argv.push_back(ServeRunPreamble() + a.Get("--run"));
   }
   argv.push_back(plugin);
   argv.push_back("image=" + image);
   argv.push_back("control=" + control::ControlSocketFor(realSocket));
   // Not nbdkit's own --pidfile, which opens the name (following links, truncating) when ready.
   if (pidFd >= 0) argv.push_back("pidfile-fd=" + std::to_string(pidFd));
   if (pidFd >= 0) argv.push_back("pidfile=" + realPid);
   if (ready[1] >= 0) argv.push_back("ready-fd=" + std::to_string(ready[1]));
   argv.push_back("log-fd=" + std::to_string(logFd));
   argv.push_back("log=" + realLog);
   argv.push_back("log-level=" + std::to_string(GetLogLevel()));
   if (Verbose()) argv.push_back("verbose=1");
   argv.push_back("socket=" + realSocket);
   // The plugin opens the disk read-only too, so no crash repair writes the image.
   if (a.Has("--readonly")) argv.push_back("readonly=1");
   if (!ToolKeyAccess().passphraseFile.empty())
      argv.push_back("passphrase-file=" + ToolKeyAccess().passphraseFile);
   if (!a.Has("--run")) {
      // An NBD URI names the socket by its absolute path: it is used from other directories.
      std::string where = socket;
      if (where.empty() || where[0] != '/') {
         char cwd[PATH_MAX];
         if (getcwd(cwd, sizeof cwd) != nullptr) where = std::string(cwd) + "/" + where;
      }
      fprintf(stderr, "serving %s on nbd+unix:///?socket=%s (Ctrl-C stops)\n", image.c_str(),
              where.c_str());
      fprintf(stderr,
              "meanwhile 'tarvo attach|convert|detach|props|backup|status %s' work on the served disk "
              "(control socket %s)\n",
              image.c_str(), control::ControlSocketFor(socket).c_str());
      if (!Verbose()) {
         fprintf(stderr, "the framework's and filters' messages go to %s (-v shows them here too)\n",
                 logPath.c_str());
      }
   }
   fflush(stdout);
   fflush(stderr);
   std::vector<char *> cargv;
   for (auto &s : argv) cargv.push_back(s.data());
   cargv.push_back(nullptr);
   if (a.Has("--run")) return RunCaptive(cmd, image, realSocket, cargv, pidFd, ready);
   execvp("nbdkit", cargv.data());
   return Fail(cmd, image + ": cannot run nbdkit: " + strerror(errno));
}

}  // namespace tarvo::tools
