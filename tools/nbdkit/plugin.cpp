// nbdkit-tarvo-plugin.so: serves an image with its filter stack over NBD.
//
// One disk is opened for the whole server and shared by every connection (parallel thread model).
// nbdkit forks into the background after config_complete unless run in the foreground, and threads
// do not survive a fork, so nothing that starts framework threads (loading filters, opening the
// disk) happens before after_fork. config only records the image; config_complete checks it, takes
// the image lock (whose open file the forked server inherits) and opens the disk once in a child
// process, so that a disk that cannot be opened stops nbdkit before it forks.
//
// Extents come from the image's allocation map, which is what the framework's used-extent scan
// reads too (on RBD it is that scan: the image's object map). A hole holds zero bytes, and the encryption filter passes a stored block of zeros
// through unchanged when it reads, so a hole reads as zero through every filter. The one place
// this is not taken for granted is a conversion's reach: from the boundary up to which it has
// converted (its hard progress, read from the sidecar on each request) to the end, the filter
// rewrites the disk while we look, so holes there are reported as holes only, and a disk whose
// sidecar cannot be read reports no zero holes at all.
//
// Guest IO through the encryption filter must be whole 512-byte blocks of at most 32 MiB per IO.
// Clients are told so (block_size); a larger request is split into IOs of that size, and one
// that is not aligned anyway is served by a read-modify-write of the blocks around it. Such a
// write holds `rmwLock` exclusively and aligned writes and zeroes hold it shared, so an aligned
// write into the same block can never be lost under a read-modify-write. Every guest IO goes
// through one throttle (guest_io.h), which bounds the bytes in flight and makes an IO that the
// filter refuses for want of memory wait for memory instead of failing the client's request.
//
// Zeroing writes zeros through the filter stack (through the encryption filter they are stored
// encrypted, as any written data), from one read-only zero mapping shared by every request, and
// skips the stretches that are holes where holes read as zero: they already do.
//
// While it serves, the process also answers the disk's control socket (control_server.h): the
// plugin is the host of its disk, so conversions and property changes run on the open disk. It
// also owns the stop: SIGINT and SIGTERM halt a running conversion first, and the exit status
// then says the conversion was interrupted.
//
// The framework's and filters' lines go to the log file `tarvo serve` hands over (log-fd=N); the
// terminal sees only what the control server's routing lets through (everything with verbose=1).
//
// No C++ exception leaves a callback: every body runs inside Guard().
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include "tools/guest_io.h"
#include "tools/messages.h"
#include "tools/nbdkit/control_server.h"
#include "tools/sidecar_info.h"
#include "tools/stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

using namespace tarvo::tools;

struct Server {
   std::string image;            // absolute path, from config
   std::string control;          // the control socket, absolute (default IMAGE.ctl)
   uint32_t engineThreads = 0;   // framework IO engine threads (0: the framework's choice)
   uint8_t openFlags = 0;        // TARVO_OPEN_RDONLY with readonly=1: nothing writes the image
   Stack stack;                  // opened in after_fork
   int mapFd = -1;               // the image, for its allocation map
   int pidFd = -1;               // pidfile-fd=N: the pid file `tarvo serve` made, filled when ready
   int readyFd = -1;             // ready-fd=N: a pipe told "ready" once the disk and sockets are up
   std::string pidPath;          // pidfile=PATH: its real path, for its removal at the end
   std::string pidText;          // what was written to it
   int logFd = -1;               // log-fd=N: the log file `tarvo serve` opened (log=PATH names it)
   std::string logPath;          // for its rotation
   bool verbose = false;         // verbose=1: the terminal shows every logged line too
   uint32_t logLevel = 0;        // log-level=N (0: the framework's default)
   std::string socket;           // socket=PATH: the NBD socket nbdkit binds, removed at exit
   struct stat socketStat {};    // that socket as it was when serving began
   bool holesReadAsZero = true;  // false when the encryption filter is on: see ZeroHolesFrom
   GuestIOThrottle throttle;     // every guest IO of every connection; limits set in after_fork
   std::shared_mutex rmwLock;
};

Server *gServer = nullptr;

// A log file grows to this size, then is kept as PATH.1 and started anew.
constexpr uint64_t kLogRotateBytes = 16ull << 20;

template <typename F>
int
Guard(const char *what, F &&body)
{
   try {
      return body();
   } catch (const std::exception &e) {
      nbdkit_error("tarvo: %s: %s", what, e.what());
   } catch (...) {
      nbdkit_error("tarvo: %s: unexpected failure", what);
   }
   errno = EIO;
   return -1;
}

int
ErrnoOf(TARVO_Status status)
{
   switch (status) {
   case TARVO_NO_MEMORY:
      return ENOMEM;
   case TARVO_BAD_PARAM:
   case TARVO_NOT_ALIGNED:
      return EINVAL;
   case TARVO_READ_ONLY:
      return EROFS;
   case TARVO_NOT_SUPPORTED:
      return ENOTSUP;
   default:
      return EIO;
   }
}

int
Failed(const char *what, uint64_t offset, TARVO_Status status)
{
   nbdkit_error("tarvo: %s: %s at %lu failed: %s", gServer->image.c_str(), what,
                static_cast<unsigned long>(offset),
                tarvo::tools::StatusWords(gServer->image, status).c_str());
   nbdkit_set_error(ErrnoOf(status));
   // Another host took the disk over and the cluster refuses this one: nothing it serves from
   // here on could be trusted or kept, so it stops rather than go on failing requests.
   if (tarvo::IsRbdLocator(gServer->image) && tarvo::RbdFenced(gServer->image)) {
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) {
         nbdkit_error("tarvo: %s: this host was fenced off the disk (another host took it over); "
                      "stopping the server",
                      gServer->image.c_str());
         nbdkit_shutdown();
      }
   }
   return -1;
}

// What the server derives from the stack: the memory budget of guest IO (the filters' needs) and
// whether holes read as zeros. Set when the disk opens and whenever the control server changes
// the stack, each time with no guest request inside.
void
FollowStack(Server *s)
{
   GuestIOLimits limits;
   limits.budget = GuestIOBudget(s->stack.filters);
   s->throttle.SetLimits(limits);
   s->holesReadAsZero = s->stack.Find(kEncryptionFilter) == nullptr;
}

// Lines a person needs at the default verbosity, or every line with -v (LogEchoFn).
bool
EchoEverything(uint32_t, const std::string &, const std::string &)
{
   return true;
}

// The pid file goes with the server, only while the name is still the file `tarvo serve` made and
// it holds this server's pid (or nothing yet). Its descriptor stays open until then, so the inode
// cannot pass to a file someone else puts at the name; the directory is opened without following
// a link and the name removed relative to it.
void
RemovePidFile(Server *s)
{
   if (s->pidFd < 0) return;
   std::string path = s->pidPath;
   size_t slash = path.rfind('/');
   if (slash != std::string::npos && slash + 1 < path.size()) {
      std::string dir = slash == 0 ? "/" : path.substr(0, slash), base = path.substr(slash + 1);
      int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat ours {}, named {};
      char text[32] = {};
      ssize_t got = pread(s->pidFd, text, sizeof text - 1, 0);
      if (dfd >= 0 && fstat(s->pidFd, &ours) == 0 &&
          fstatat(dfd, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
          named.st_dev == ours.st_dev && named.st_ino == ours.st_ino && got >= 0 &&
          std::string(text, static_cast<size_t>(got)) == s->pidText)
         unlinkat(dfd, base.c_str(), 0);
      if (dfd >= 0) close(dfd);
   }
   close(s->pidFd);
   s->pidFd = -1;
}

void
TarvoUnload(void)
{
   // A server that never got as far as cleanup still removes its control socket and record.
   tarvo::tools::control::Shutdown();
   int status = tarvo::tools::control::StopExitStatus();
   // nbdkit leaves its Unix socket behind; it goes if it is still the one this server listened on.
   if (gServer != nullptr && !gServer->socket.empty()) {
      struct stat st {};
      if (lstat(gServer->socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
          st.st_dev == gServer->socketStat.st_dev && st.st_ino == gServer->socketStat.st_ino)
         unlink(gServer->socket.c_str());
   }
   if (gServer != nullptr) RemovePidFile(gServer);
   delete gServer;
   gServer = nullptr;
   // nbdkit itself exits 0 after a signal; a stop that interrupted a conversion is not a clean
   // end for the caller. Everything of ours is closed and removed by now, so the server also ends
   // here without the libraries' exit handlers: those of a key provider's module loaded into this
   // forked server (a PKCS#11 module's locale teardown) can wait forever on a lock that another
   // thread held when nbdkit forked.
   fflush(stdout);
   fflush(stderr);
   _exit(status);
}

// A descriptor `tarvo serve` opened and handed over by number (`key`=N): it must be open and of
// the file type `type` (S_IFREG or S_IFIFO); kept from anything this server starts.
int
TakeDescriptor(const char *key, const char *value, mode_t type, int *fd)
{
   uint64_t n = 0;
   struct stat st {};
   if (!ParseSize(value, &n) || n < 3 || n > INT32_MAX || fstat(static_cast<int>(n), &st) != 0 ||
       (st.st_mode & S_IFMT) != type) {
      nbdkit_error("tarvo: %s '%s' is not an open %s", key, value,
                   type == S_IFIFO ? "pipe" : "regular file");
      return -1;
   }
   *fd = static_cast<int>(n);
   fcntl(*fd, F_SETFD, FD_CLOEXEC);
   return 0;
}

int
TarvoConfig(const char *key, const char *value)
{
   return Guard("config", [&]() -> int {
      if (gServer == nullptr) gServer = new Server;
      if (strcmp(key, "engine-threads") == 0) {
         uint64_t n = 0;
         if (!ParseSize(value, &n) || n == 0 || n > 1024) {
            nbdkit_error("tarvo: engine-threads '%s' is not a number from 1 to 1024", value);
            return -1;
         }
         gServer->engineThreads = static_cast<uint32_t>(n);
         return 0;
      }
      if (strcmp(key, "control") == 0) {
         // The socket does not exist yet: resolve its directory, so the record beside the image
         // names it by a real path whatever the client's working directory.
         std::string path = value;
         size_t slash = path.rfind('/');
         std::string dir = slash == std::string::npos ? "."
                           : slash == 0               ? "/"
                                                      : path.substr(0, slash);
         std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
         if (base.empty()) {
            nbdkit_error("tarvo: control '%s' names no socket file", value);
            return -1;
         }
         char *real = nbdkit_realpath(dir.c_str());
         if (real == nullptr) return -1;
         gServer->control = std::string(real) + (strcmp(real, "/") == 0 ? "" : "/") + base;
         free(real);
         return 0;
      }
      if (strcmp(key, "pidfile-fd") == 0) {
         // `tarvo serve` creates the pid file itself (O_EXCL|O_NOFOLLOW in a directory it
         // checked) and hands it over open, so no path of the user's is opened here by name.
         // Not passed on to the --run command or anything else this server starts.
         return TakeDescriptor(key, value, S_IFREG, &gServer->pidFd);
      }
      if (strcmp(key, "ready-fd") == 0) {
         // For --run: nbdkit starts the command beside this process before after_fork has opened
         // the disk and the control socket, so the command waits on this pipe for them.
         return TakeDescriptor(key, value, S_IFIFO, &gServer->readyFd);
      }
      if (strcmp(key, "pidfile") == 0) {
         if (value[0] != '/') {
            nbdkit_error("tarvo: pidfile '%s' is not an absolute path", value);
            return -1;
         }
         gServer->pidPath = value;
         return 0;
      }
      if (strcmp(key, "log-fd") == 0) {
         // Opened by `tarvo serve` (a new 0600 file, or its own regular file appended to).
         return TakeDescriptor(key, value, S_IFREG, &gServer->logFd);
      }
      if (strcmp(key, "log") == 0) {
         gServer->logPath = value;
         return 0;
      }
      if (strcmp(key, "verbose") == 0) {
         gServer->verbose = strcmp(value, "1") == 0;
         // With every line shown, the server's sentences name the statuses too.
         tarvo::tools::SetMessageDetail(gServer->verbose);
         return 0;
      }
      if (strcmp(key, "log-level") == 0) {
         uint64_t n = 0;
         if (!ParseSize(value, &n) || n > TARVO_LOG_DEBUG) {
            nbdkit_error("tarvo: log-level '%s' is not a number from 0 to %d", value,
                         TARVO_LOG_DEBUG);
            return -1;
         }
         gServer->logLevel = static_cast<uint32_t>(n);
         return 0;
      }
      if (strcmp(key, "socket") == 0) {
         gServer->socket = value;
         return 0;
      }
      if (strcmp(key, "readonly") == 0) {
         gServer->openFlags = strcmp(value, "1") == 0 ? TARVO_OPEN_RDONLY : 0;
         return 0;
      }
      if (strcmp(key, "passphrase-file") == 0) {
         // A sealed disk's passphrase, from a file (the server may have no one to ask).
         ToolKeyAccess().passphraseFile = value;
         return 0;
      }
      if (strcmp(key, "image") != 0) {
         nbdkit_error(
             "tarvo: unknown parameter '%s' (image=PATH, engine-threads=N, readonly=1, "
             "control=PATH, pidfile-fd=N, pidfile=PATH, ready-fd=N, log-fd=N, log=PATH, verbose=1, log-level=N, "
             "socket=PATH, passphrase-file=PATH)",
             key);
         return -1;
      }
      if (tarvo::IsRbdLocator(value)) {
         gServer->image = value;  // a name in the cluster: nothing local to resolve
         return 0;
      }
      char *path = nbdkit_realpath(value);
      if (path == nullptr) return -1;
      gServer->image = path;
      free(path);
      return 0;
   });
}

// Opens and closes the disk once in a child process, so that a disk that cannot be opened (a
// corrupt sidecar, a missing plug-in) stops the server here. Past this point nbdkit has forked and,
// in captive mode, would run its client against a socket that nobody ever serves. The child starts
// the framework's threads; this process stays without any until after_fork.
bool
ProbeOpen(std::string *error)
{
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      *error = gServer->image + ": cannot check the disk: " + strerror(errno);
      return false;
   }
   pid_t pid = fork();
   if (pid < 0) {
      *error = gServer->image + ": cannot check the disk: " + strerror(errno);
      close(fds[0]);
      close(fds[1]);
      return false;
   }
   if (pid == 0) {
      std::string text;
      Server *s = gServer;
      s->stack.readOnly = (s->openFlags & TARVO_OPEN_RDONLY) != 0;
      bool ok = LoadStack(s->image, &s->stack, &text) &&
                OpenStack(&s->stack, s->openFlags, &text) && CloseStack(&s->stack, &text);
      if (!ok && write(fds[1], text.data(), text.size()) < 0) ok = false;
      // An RBD disk's lock must be let go before the child ends: a lock left to a dead client is
      // only given up by the cluster when that client's watch times out (half a minute).
      s->stack.disk.reset();
      _exit(ok ? 0 : 1);
   }
   close(fds[1]);
   std::string text;
   char buf[512];
   ssize_t n;
   while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buf, static_cast<size_t>(n));
   }
   close(fds[0]);
   int status = 0;
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
   *error = text.empty() ? gServer->image + ": the disk could not be opened" : text;
   return false;
}

int
TarvoConfigComplete(void)
{
   return Guard("config_complete", []() -> int {
      std::string error;
      Descriptor descriptor;
      if (gServer == nullptr || gServer->image.empty()) {
         nbdkit_error("tarvo: image=PATH is required");
         return -1;
      }
      // The framework's and filters' lines go to the log file from here on (the probe's too); the
      // terminal shows what the echo lets through.
      if (gServer->logLevel != 0) tarvo::SetLogLevel(gServer->logLevel);
      if (gServer->logFd >= 0) {
         if (tarvo::SetLogFd(gServer->logFd, gServer->logPath, kLogRotateBytes) != TARVO_SUCCESS) {
            nbdkit_error("tarvo: %s: cannot use the log file", gServer->image.c_str());
            return -1;
         }
         gServer->logFd = -1;  // the log's now
         tarvo::SetLogEcho(gServer->verbose ? EchoEverything : tarvo::tools::control::TerminalShows);
      }
      // The image is opened and locked here once; the probe, the served disk and the allocation
      // map all use that open file, and the record and sockets are named from its checked path.
      // On RBD the lock is the image's exclusive lock, which the disk takes after the fork (the
      // cluster's client must not be made before it); the probe's child checks it can be had.
      bool rbd = tarvo::IsRbdLocator(gServer->image);
      if (!CheckImage(gServer->image, &error) ||
          (!rbd && !gServer->stack.lock.Acquire(gServer->image, &error)) ||
          (!rbd && !ReadDescriptor(gServer->stack.lock.Path(), &descriptor, &error)) ||
          !ProbeOpen(&error) ||
          !tarvo::tools::control::Listen(
              gServer->image, gServer->control.empty() ? gServer->image + ".ctl" : gServer->control,
              &error)) {
         nbdkit_error("tarvo: %s", error.c_str());
         return -1;
      }
      return 0;
   });
}

int
TarvoAfterFork(void)
{
   return Guard("after_fork", []() -> int {
      std::string error;
      Server *s = gServer;
      // The lock taken in config_complete was inherited with its open file; LoadStack keeps it.
      if (!tarvo::tools::control::AfterFork(&error)) {
         nbdkit_error("tarvo: %s", error.c_str());
         return -1;
      }
      if (s->engineThreads != 0) {
         tarvo::EngineOptions options;
         options.threads = s->engineThreads;
         tarvo::ConfigureEngine(options);
      }
      s->stack.readOnly = (s->openFlags & TARVO_OPEN_RDONLY) != 0;
      if (!LoadStack(s->image, &s->stack, &error) || !OpenStack(&s->stack, s->openFlags, &error)) {
         nbdkit_error("tarvo: %s", error.c_str());
         return -1;
      }
      FollowStack(s);
      // An RBD image has no local allocation map here: every stretch is reported as data.
      s->mapFd = tarvo::IsRbdLocator(s->image) ? -1 : fcntl(s->stack.lock.Fd(), F_DUPFD_CLOEXEC, 0);
      if (s->mapFd < 0 && !tarvo::IsRbdLocator(s->image)) {
         nbdkit_error("tarvo: %s: %m", s->image.c_str());
         return -1;
      }
      if (!s->socket.empty() && lstat(s->socket.c_str(), &s->socketStat) != 0) s->socket.clear();
      if (!tarvo::tools::control::Start(&s->stack, s->openFlags, [s] { FollowStack(s); },
                                        &error)) {
         nbdkit_error("tarvo: %s", error.c_str());
         return -1;
      }
      // Ready: the NBD socket listens (nbdkit bound it before this callback) and the disk is open.
      if (s->pidFd >= 0) {
         std::string pid = std::to_string(getpid()) + "\n";
         bool written = write(s->pidFd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
         // Kept open: it is removed at the end if it is still this file (RemovePidFile).
         if (written) s->pidText = pid;
         if (!written) {
            nbdkit_error("tarvo: %s: cannot write the pid file: %m", s->image.c_str());
            return -1;
         }
      }
      if (s->readyFd >= 0) {
         // A command that has gone already closed its end: nothing to tell, not a failure.
         static const char kReady[] = "ready\n";
         ssize_t ignored = write(s->readyFd, kReady, sizeof kReady - 1);
         (void)ignored;
         close(s->readyFd);
         s->readyFd = -1;
      }
      return 0;
   });
}

void
TarvoCleanup(void)
{
   Guard("cleanup", []() -> int {
      std::string error;
      if (gServer == nullptr) return 0;
      // A conversion running on the disk stops at its next step before the disk closes.
      tarvo::tools::control::Shutdown();
      if (!CloseStack(&gServer->stack, &error)) nbdkit_error("tarvo: %s", error.c_str());
      gServer->stack.disk.reset();
      if (gServer->mapFd >= 0) close(gServer->mapFd);
      gServer->mapFd = -1;
      return 0;
   });
}

void *
TarvoOpen(int)
{
   return gServer;
}

int64_t
TarvoGetSize(void *)
{
   return static_cast<int64_t>(gServer->stack.disk->Capacity());
}

int
TarvoBlockSize(void *, uint32_t *minimum, uint32_t *preferred, uint32_t *maximum)
{
   *minimum = TARVO_BLOCK_SIZE;
   *preferred = 4096;
   // Larger requests are served too, split; this is the largest served as one IO.
   *maximum = static_cast<uint32_t>(kMaxGuestIO);
   return 0;
}

int
TarvoCanMultiConn(void *)
{
   return 1;
}  // one shared disk: a flush covers every connection
int
TarvoCanFlush(void *)
{
   return 1;
}
int
TarvoCanFua(void *)
{
   return NBDKIT_FUA_EMULATE;
}
int
TarvoCanExtents(void *)
{
   return 1;
}
int
TarvoCanZero(void *)
{
   return 1;
}
// A fast zero succeeds only where nothing has to be written (ZeroReadsAsZero).
int
TarvoCanFastZero(void *)
{
   return 1;
}

bool
Aligned(uint64_t offset, uint64_t count)
{
   return offset % TARVO_BLOCK_SIZE == 0 && count % TARVO_BLOCK_SIZE == 0;
}

// A request's guest IOs, in pieces of at most kMaxGuestIO in order, through the throttle; stops at
// the first failure with `*at` where that piece began.
TARVO_Status
ReadPieces(tarvo::Disk *disk, uint64_t offset, void *buf, uint64_t length, uint64_t *at)
{
   return gServer->throttle.Read(disk, offset, buf, length, at);
}

TARVO_Status
WritePieces(tarvo::Disk *disk, uint64_t offset, const void *buf, uint64_t length, uint64_t *at)
{
   return gServer->throttle.Write(disk, offset, buf, length, at);
}

// kMaxGuestIO bytes of zeros for every zeroing request: a private read-only anonymous mapping, so
// it costs no memory (every page is the kernel's zero page) and nothing can ever write into it.
// Made on first use and kept for the life of the process; null if it cannot be mapped.
const uint8_t *
ZeroSource()
{
   static const uint8_t *zeros = [] {
      void *p = mmap(nullptr, kMaxGuestIO, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      return p == MAP_FAILED ? nullptr : static_cast<const uint8_t *>(p);
   }();
   return zeros;
}

// Where holes stop reading as zero for certain: the capacity without the encryption filter; with
// it, the capacity when no conversion is recorded, else the conversion's hard progress, from which
// on it rewrites the disk; 0 when the sidecar cannot be read whole.
uint64_t
ZeroHolesFrom()
{
   uint64_t capacity = gServer->stack.disk->Capacity();
   SidecarInfo info;
   if (gServer->holesReadAsZero) return capacity;
   if (!ReadValidEncryptionSidecar(gServer->image, &info)) return 0;
   if (info.version != quorvelSidecarVersionBIPE) return capacity;
   return std::min(info.hardProgress, capacity);
}

// The image's next stretch from `pos` (below `end`): whether it is a hole and where it ends.
// False with the error set when the allocation map cannot be read.
bool
NextStretch(uint64_t pos, uint64_t end, bool *hole, uint64_t *stretchEnd)
{
   if (gServer->mapFd < 0 && tarvo::IsRbdLocator(gServer->image)) {
      // An RBD image's map is its object map, through the datastore's used-extent scan.
      uint64_t start = 0, used = 0;
      TARVO_Status status = gServer->stack.disk->NextUsed(pos, &start, &used);
      if (status == TARVO_NOT_FOUND) {
         start = used = end;
      } else if (status != TARVO_SUCCESS) {
         nbdkit_error("tarvo: %s: allocation map: %s", gServer->image.c_str(),
                      tarvo::StatusText(status).c_str());
         return false;
      }
      *hole = start > pos;
      *stretchEnd = std::min<uint64_t>(*hole ? start : used, end);
      if (*stretchEnd <= pos) *stretchEnd = end;  // never a stretch of no length
      return true;
   }
   if (gServer->mapFd < 0) {
      *hole = false;
      *stretchEnd = end;
      return true;
   }
   off_t data = lseek(gServer->mapFd, static_cast<off_t>(pos), SEEK_DATA);
   if (data < 0) {
      if (errno != ENXIO) {
         nbdkit_error("tarvo: %s: allocation map: %m", gServer->image.c_str());
         return false;
      }
      data = static_cast<off_t>(end);  // nothing but a hole up to the end of the file
   }
   if (static_cast<uint64_t>(data) > pos) {
      *hole = true;
      *stretchEnd = std::min<uint64_t>(static_cast<uint64_t>(data), end);
      return true;
   }
   off_t next = lseek(gServer->mapFd, static_cast<off_t>(pos), SEEK_HOLE);
   *hole = false;
   *stretchEnd = next < 0 || static_cast<uint64_t>(next) <= pos
                     ? end
                     : std::min<uint64_t>(static_cast<uint64_t>(next), end);
   return true;
}

// The whole blocks around an unaligned request.
struct Around {
   uint64_t first = 0;  // where they start
   uint64_t length = 0;
   std::unique_ptr<uint8_t[]> data;
};

// Reads the blocks around [offset, offset + count) through the stack; 0, or -1 with the error set.
int
ReadAround(tarvo::Disk *disk, uint64_t offset, uint64_t count, Around *out)
{
   uint64_t at = 0;
   out->first = offset / TARVO_BLOCK_SIZE * TARVO_BLOCK_SIZE;
   out->length =
       (offset + count + TARVO_BLOCK_SIZE - 1) / TARVO_BLOCK_SIZE * TARVO_BLOCK_SIZE - out->first;
   out->data.reset(new uint8_t[out->length]);
   TARVO_Status status = ReadPieces(disk, out->first, out->data.get(), out->length, &at);
   return status == TARVO_SUCCESS ? 0 : Failed("read", at, status);
}

// Read-modify-write of the blocks around [offset, offset + count): `count` bytes from `buf`, or
// zeros when `buf` is null. Called with `rmwLock` held exclusively.
int
WriteAroundLocked(tarvo::Disk *disk, uint64_t offset, uint64_t count, const void *buf)
{
   Around around;
   uint64_t at = 0;
   if (ReadAround(disk, offset, count, &around) != 0) return -1;
   if (buf != nullptr) {
      memcpy(around.data.get() + (offset - around.first), buf, count);
   } else {
      memset(around.data.get() + (offset - around.first), 0, count);
   }
   TARVO_Status status = WritePieces(disk, around.first, around.data.get(), around.length, &at);
   return status == TARVO_SUCCESS ? 0 : Failed("write", at, status);
}

int
TarvoPread(void *, void *buf, uint32_t count, uint64_t offset, uint32_t)
{
   return Guard("pread", [&]() -> int {
      tarvo::Disk *disk = gServer->stack.disk.get();
      if (Aligned(offset, count)) {
         uint64_t at = 0;
         TARVO_Status status = ReadPieces(disk, offset, buf, count, &at);
         return status == TARVO_SUCCESS ? 0 : Failed("read", at, status);
      }
      Around around;
      if (ReadAround(disk, offset, count, &around) != 0) return -1;
      memcpy(buf, around.data.get() + (offset - around.first), count);
      return 0;
   });
}

int
TarvoPwrite(void *, const void *buf, uint32_t count, uint64_t offset, uint32_t)
{
   return Guard("pwrite", [&]() -> int {
      tarvo::Disk *disk = gServer->stack.disk.get();
      if (Aligned(offset, count)) {
         std::shared_lock<std::shared_mutex> lock(gServer->rmwLock);
         uint64_t at = 0;
         TARVO_Status status = WritePieces(disk, offset, buf, count, &at);
         return status == TARVO_SUCCESS ? 0 : Failed("write", at, status);
      }
      std::unique_lock<std::shared_mutex> lock(gServer->rmwLock);
      return WriteAroundLocked(disk, offset, count, buf);
   });
}

// True when every byte of [offset, end) reads as zero without writing anything: the blocks
// around it are holes where holes read as zero. -1 with the error set if the map cannot be read.
int
ZeroReadsAsZero(uint64_t offset, uint64_t end)
{
   uint64_t first = offset / TARVO_BLOCK_SIZE * TARVO_BLOCK_SIZE;
   uint64_t last = (end + TARVO_BLOCK_SIZE - 1) / TARVO_BLOCK_SIZE * TARVO_BLOCK_SIZE;
   bool hole = false;
   uint64_t stretchEnd = 0;
   if (last > ZeroHolesFrom()) return 0;
   for (uint64_t pos = first; pos < last; pos = stretchEnd) {
      if (!NextStretch(pos, last, &hole, &stretchEnd)) return -1;
      if (!hole) return 0;
   }
   return 1;
}

// Zeros the whole blocks [offset, end) through the stack, skipping holes that read as zero.
// Called with `rmwLock` held shared.
int
ZeroBlocksLocked(tarvo::Disk *disk, uint64_t offset, uint64_t end)
{
   const uint8_t *zeros = ZeroSource();
   uint64_t zeroHolesFrom = ZeroHolesFrom();
   bool hole = false;
   uint64_t stretchEnd = 0;
   if (zeros == nullptr) {
      nbdkit_error("tarvo: %s: zero: no zero buffer: %m", gServer->image.c_str());
      nbdkit_set_error(ENOMEM);
      return -1;
   }
   for (uint64_t pos = offset; pos < end; pos = stretchEnd) {
      if (!NextStretch(pos, end, &hole, &stretchEnd)) return -1;
      // `pos` is on a block edge. Holes come in file-system blocks, whose edges are block edges
      // too; should one not be, the block it ends in is written rather than skipped.
      if (hole && pos < zeroHolesFrom) {
         uint64_t skipTo =
             std::min(stretchEnd, zeroHolesFrom) / TARVO_BLOCK_SIZE * TARVO_BLOCK_SIZE;
         if (skipTo > pos) {
            stretchEnd = skipTo;
            continue;
         }
         stretchEnd = pos + TARVO_BLOCK_SIZE;
      } else if (hole) {
         stretchEnd = end;  // past the conversion's boundary every block is written
      } else {
         stretchEnd = std::min(
             end, (stretchEnd + TARVO_BLOCK_SIZE - 1) / TARVO_BLOCK_SIZE * TARVO_BLOCK_SIZE);
      }
      uint64_t at = 0;
      // Every piece is at most kMaxGuestIO bytes, the size of the zero source.
      TARVO_Status status = gServer->throttle.Run(
          pos, stretchEnd - pos, &at,
          [&](uint64_t piece, uint64_t n) { return GuestWrite(disk, piece, zeros, n); });
      if (status != TARVO_SUCCESS) return Failed("zero", at, status);
   }
   return 0;
}

int
TarvoZero(void *, uint32_t count, uint64_t offset, uint32_t flags)
{
   return Guard("zero", [&]() -> int {
      tarvo::Disk *disk = gServer->stack.disk.get();
      const uint64_t end = offset + count;
      const uint64_t firstWhole =
          (offset + TARVO_BLOCK_SIZE - 1) / TARVO_BLOCK_SIZE * TARVO_BLOCK_SIZE;
      const uint64_t endWhole = end / TARVO_BLOCK_SIZE * TARVO_BLOCK_SIZE;
      if (count == 0) return 0;
      if ((flags & NBDKIT_FLAG_FAST_ZERO) != 0) {
         int zero = ZeroReadsAsZero(offset, end);
         if (zero == 1) return 0;
         if (zero == 0) nbdkit_set_error(ENOTSUP);  // the client zeroes some other way
         return -1;
      }
      if (firstWhole >= endWhole) {  // within one block, or two partial ones
         std::unique_lock<std::shared_mutex> lock(gServer->rmwLock);
         return WriteAroundLocked(disk, offset, count, nullptr);
      }
      if (firstWhole > offset || endWhole < end) {
         std::unique_lock<std::shared_mutex> lock(gServer->rmwLock);
         if (firstWhole > offset &&
             WriteAroundLocked(disk, offset, firstWhole - offset, nullptr) != 0)
            return -1;
         if (endWhole < end && WriteAroundLocked(disk, endWhole, end - endWhole, nullptr) != 0)
            return -1;
      }
      std::shared_lock<std::shared_mutex> lock(gServer->rmwLock);
      return ZeroBlocksLocked(disk, firstWhole, endWhole);
   });
}

int
TarvoFlush(void *, uint32_t)
{
   return Guard("flush", []() -> int {
      // Completed writes have reached the image file; make them durable.
      TARVO_Status status = gServer->stack.disk->Flush();
      return status == TARVO_SUCCESS ? 0 : Failed("flush", 0, status);
   });
}

// Allocated stretches of the image, as the framework's used-extent scan reports them (it reads the
// same SEEK_DATA/SEEK_HOLE map); holes read as zero up to ZeroHolesFrom.
int
TarvoExtents(void *, uint32_t count, uint64_t offset, uint32_t, struct nbdkit_extents *extents)
{
   return Guard("extents", [&]() -> int {
      uint64_t capacity = gServer->stack.disk->Capacity();
      uint64_t end = std::min<uint64_t>(capacity, offset + count);
      uint64_t zeroHolesFrom = ZeroHolesFrom();
      bool hole = false;
      uint64_t stretchEnd = 0;
      for (uint64_t pos = offset; pos < end; pos = stretchEnd) {
         if (!NextStretch(pos, end, &hole, &stretchEnd)) return -1;
         uint32_t type = 0;
         if (hole) {
            type = NBDKIT_EXTENT_HOLE;
            if (pos < zeroHolesFrom) {
               type |= NBDKIT_EXTENT_ZERO;
               stretchEnd = std::min(stretchEnd, zeroHolesFrom);
            }
         }
         if (nbdkit_add_extent(extents, pos, stretchEnd - pos, type) != 0) return -1;
      }
      return 0;
   });
}

// A server that is stopping answers every request "shutting down" (NBD_ESHUTDOWN), so a client
// can tell that from a failure and disconnect.
bool
ShuttingDown()
{
   if (!tarvo::tools::control::Stopping()) return false;
   nbdkit_set_error(ESHUTDOWN);
   return true;
}

// What the control server needs of every request: a shared hold on the disk (it reopens the disk
// only with no request inside) and the counts of connections and completed guest IOs it reports.
void *
LiveOpen(int readonly)
{
   void *handle = TarvoOpen(readonly);
   if (handle != nullptr) tarvo::tools::control::ClientOpened();
   return handle;
}

void
LiveClose(void *)
{
   tarvo::tools::control::ClientClosed();
}

int
LivePread(void *handle, void *buf, uint32_t count, uint64_t offset, uint32_t flags)
{
   tarvo::tools::control::GuestIO gate;
   if (ShuttingDown()) return -1;
   int rc = TarvoPread(handle, buf, count, offset, flags);
   if (rc == 0) tarvo::tools::control::CountGuestIO(false, count);
   return rc;
}

int
LivePwrite(void *handle, const void *buf, uint32_t count, uint64_t offset, uint32_t flags)
{
   tarvo::tools::control::GuestIO gate;
   if (ShuttingDown()) return -1;
   int rc = TarvoPwrite(handle, buf, count, offset, flags);
   if (rc == 0) tarvo::tools::control::CountGuestIO(true, count);
   return rc;
}

int
LiveZero(void *handle, uint32_t count, uint64_t offset, uint32_t flags)
{
   tarvo::tools::control::GuestIO gate;
   if (ShuttingDown()) return -1;
   int rc = TarvoZero(handle, count, offset, flags);
   if (rc == 0) tarvo::tools::control::CountGuestIO(true, count);
   return rc;
}

// Extents read the disk's capacity and, through the encryption filter, its conversion state:
// they must not run while the server reopens the disk either.
int
LiveExtents(void *handle, uint32_t count, uint64_t offset, uint32_t flags,
            struct nbdkit_extents *extents)
{
   tarvo::tools::control::GuestIO gate;
   if (ShuttingDown()) return -1;
   return TarvoExtents(handle, count, offset, flags, extents);
}

int
LiveFlush(void *handle, uint32_t flags)
{
   tarvo::tools::control::GuestIO gate;
   if (ShuttingDown()) return -1;
   return TarvoFlush(handle, flags);
}

struct nbdkit_plugin
MakePlugin()
{
   struct nbdkit_plugin p {};
   p.name = "tarvo";
   p.longname = "tarvo filtered disk";
   p.version = "2.5";
   p.description = "Serves a disk image through its tarvo filter stack (encryption, I/O control).";
   p.unload = TarvoUnload;
   p.config = TarvoConfig;
   p.config_complete = TarvoConfigComplete;
   p.config_help =
       "image=PATH          the disk image; its filter stack is read from PATH.tarvo\n"
       "engine-threads=N    threads of the framework's IO engine (default: one per core)\n"
       "readonly=1          open the disk read-only (nothing writes the image)\n"
       "control=PATH        the control socket (default PATH.ctl beside the image)\n"
       "pidfile-fd=N        an open, empty pid file: the server's pid is written to it when ready\n"
       "pidfile=PATH        that file's real path: removed when the server ends, if still that file\n"
       "ready-fd=N          a pipe: \"ready\" is written to it once the disk and sockets are up\n"
       "log-fd=N            an open log file for the framework's and filters' lines (log=PATH\n"
       "                    names it, for its rotation at 16 MiB); the terminal then shows only\n"
       "                    real failures, or every line with verbose=1\n"
       "log-level=N         the framework's log level (default 3, warnings and errors)\n"
       "socket=PATH         the NBD socket (-U PATH), removed when the server ends";
   p.open = LiveOpen;
   p.close = LiveClose;
   p.get_size = TarvoGetSize;
   p.can_flush = TarvoCanFlush;
   p.can_fua = TarvoCanFua;
   p.pread = LivePread;
   p.pwrite = LivePwrite;
   p.zero = LiveZero;
   p.can_zero = TarvoCanZero;
   p.can_fast_zero = TarvoCanFastZero;
   p.flush = LiveFlush;
   p.magic_config_key = "image";
   p.can_multi_conn = TarvoCanMultiConn;
   p.can_extents = TarvoCanExtents;
   p.extents = LiveExtents;
   p.after_fork = TarvoAfterFork;
   p.cleanup = TarvoCleanup;
   p.block_size = TarvoBlockSize;
   return p;
}

// Filled by assignment: nbdkit's struct must stay writable (plugin_init stamps its size and
// version into it) and C++ designated initialisers would have to follow its field order exactly.
struct nbdkit_plugin plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
