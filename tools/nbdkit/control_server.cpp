// The control server inside nbdkit-tarvo-plugin.so (see control_server.h, control_internal.h and
// tools/tarvo/control.h): its socket and connections, the server record beside the image, the
// life cycle nbdkit drives, and the stop on a signal.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include "tools/nbdkit/control_internal.h"

#include "tools/printable.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvo::tools::control {

Server gServer;

namespace {

void
Serve(Connection *c)
{
   int fd = c->fd;
   LineReader reader(fd);
   // A backup request brings the open files it is to write (SCM_RIGHTS); any other request's
   // descriptors are closed once it is answered.
   reader.KeepDescriptors();
   Json greeting = {{"greeting",
                     {{"program", "tarvo"},
                      {"protocol", kProtocol},
                      {"image", gServer.image},
                      {"pid", getpid()}}}};
   bool ok = SendLine(fd, greeting);
   // A reserved slot is lent for one short request, sent soon.
   double limit = c->reserved ? kReservedRequestSeconds : gServer.idleSeconds;
   double lastRequest = Now();
   while (ok && !gServer.quit.load()) {
      std::string line;
      LineReader::Result r = reader.Next(&line, 500);
      if (r == LineReader::Result::Timeout) {
         if (Now() - lastRequest < limit) continue;
         char seconds[32];
         snprintf(seconds, sizeof seconds, "%g", limit);
         SendLine(fd, Error(kRefused, std::string("no request for ") + seconds +
                                          " s: the server closes idle control connections"));
         break;
      }
      if (r == LineReader::Result::TooLong) {
         // The rest of the line cannot be told from the next request: answer and hang up.
         nbdkit_error("tarvo: control: a request over %zu bytes was refused", kMaxLine);
         SendLine(fd, Error(kTooLarge,
                            "the request is longer than " + std::to_string(kMaxLine) + " bytes"));
         break;
      }
      if (r != LineReader::Result::Line) break;
      if (line.empty()) continue;
      Json answer;
      std::vector<int> passed = reader.TakeDescriptors();
      try {
         answer = Dispatch(fd, line, c->reserved, &passed);
      } catch (const std::exception &e) {
         answer = Error(kGenericError, std::string("the request failed: ") + e.what());
      }
      for (int d : passed) close(d);
      if (!answer.is_null()) ok = SendLine(fd, answer);
      if (c->reserved) break;
      lastRequest = Now();
   }
   reader.CloseDescriptors();
   shutdown(fd, SHUT_RDWR);
   c->finished.store(true);
}

// Called with connMutex held: joins connections that have ended.
void
ReapLocked()
{
   for (auto it = gServer.connections.begin(); it != gServer.connections.end();) {
      if ((*it)->finished.load()) {
         (*it)->thread.join();
         close((*it)->fd);
         it = gServer.connections.erase(it);
      } else {
         ++it;
      }
   }
}

void
Accept(int fd)
{
   Peer peer;
   if (!PeerOf(fd, &peer)) {
      nbdkit_error("tarvo: control: cannot read a client's credentials: %m");
      close(fd);
      return;
   }
   if (peer.uid != 0 && peer.uid != gServer.imageUid) {
      nbdkit_error(
          "tarvo: control: refused a client with uid %u (pid %d): only root or the image's owner "
          "(uid %u) may control %s",
          static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid),
          static_cast<unsigned>(gServer.imageUid), gServer.image.c_str());
      SendLine(fd, Error(kPermissionDenied,
                         "only root or the owner of " + gServer.image + " may control it"));
      close(fd);
      return;
   }
   // A client that does not read cannot hold a server thread in a send for longer than this.
   struct timeval sendTimeout {
      kSendTimeoutSeconds, 0
   };
   setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
   std::lock_guard<std::mutex> lock(gServer.connMutex);
   ReapLocked();
   size_t regular = 0;
   bool reservedBusy = false;
   for (const auto &open : gServer.connections) {
      if (open->reserved)
         reservedBusy = true;
      else
         regular++;
   }
   bool reserved = regular >= kMaxClients;
   if (reserved && reservedBusy) {
      SendLine(fd, Error(kRefused,
                         "too many control clients (at most " + std::to_string(kMaxClients) +
                             " and one for a stop or a query); try again shortly",
                         {{"retry", true}}));
      close(fd);
      return;
   }
   auto c = std::make_unique<Connection>();
   c->fd = fd;
   c->reserved = reserved;
   Connection *raw = c.get();
   c->thread = std::thread(Serve, raw);
   gServer.connections.push_back(std::move(c));
}

// "recrypt", "tarvo convert IMAGE recrypt": the command that resumes `job`.
std::string
ResumeCommand(const Job &job)
{
   if (job.op == "decrypt") return "tarvo detach " + Printable(gServer.image) + " " + job.filter;
   return "tarvo convert " + Printable(gServer.image) + " " + job.op;
}

// The stop a signal asked for, on its own thread: halt the conversion and say so, refuse guest
// requests, let the clients go, then have nbdkit quit (which ends in Shutdown).
void
StopServing()
{
   std::shared_ptr<Job> job;
   {
      std::lock_guard<std::mutex> lock(gServer.opMutex);
      gServer.stopping.store(true);
      if (JobRunningLocked()) {
         job = gServer.job;
         gServer.stopAsked.store(true);
         job->stop.store(true);
      }
   }
   if (job) {
      // The run halts at its next step, with the disk consistent; a server shutting down for
      // another reason meanwhile stops it the same way.
      bool completed = false;
      {
         std::unique_lock<std::mutex> lock(job->m);
         job->cv.wait(lock, [&] { return job->done; });
         completed = job->outcome.contains("return");
      }
      if (!completed) {
         uint64_t reached = HardProgress();
         uint64_t percent = job->capacity > 0 ? std::min<uint64_t>(reached, job->capacity) * 100 /
                                                    job->capacity
                                              : 0;
         fprintf(stderr, "%s of %s stopped at %lu%%: run '%s' to resume\n", job->op.c_str(),
                 Printable(gServer.image).c_str(), static_cast<unsigned long>(percent),
                 ResumeCommand(*job).c_str());
         fflush(stderr);
         gServer.exitStatus.store(kExitInterrupted);
      }
   }
   // From here on a client learns the server is going (NBD's ESHUTDOWN) rather than losing its
   // connection under a request; a well-behaved one then disconnects.
   gServer.refuseGuest.store(true);
   for (int i = 0;
        i < 200 && gServer.nbdClients.load() > 0 && !gServer.hurry.load() && !gServer.quit.load();
        i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   nbdkit_shutdown();
}

void
OnStopSignal(int signal)
{
   int saved = errno;
   char c = static_cast<char>(signal);
   if (write(gServer.signalPipe[1], &c, 1) < 0) {
      // The pipe is full: a stop is on its way already.
   }
   errno = saved;
}

// Called on the accept thread when signalPipe is readable.
void
TakeSignals()
{
   char buf[16];
   while (read(gServer.signalPipe[0], buf, sizeof buf) > 0) {
   }
   if (gServer.stopThread.joinable()) {
      gServer.hurry.store(true);
      return;
   }
   gServer.stopThread = std::thread(StopServing);
}

void
AcceptLoop()
{
   while (!gServer.quit.load()) {
      struct pollfd p[3] = {{gServer.listenFd, POLLIN, 0},
                            {gServer.wake[0], POLLIN, 0},
                            {gServer.signalPipe[0], POLLIN, 0}};
      int rc = poll(p, gServer.signalPipe[0] >= 0 ? 3 : 2, 250);
      TakeSample();
      if (rc <= 0) continue;
      if (p[1].revents != 0) break;
      if (gServer.signalPipe[0] >= 0 && (p[2].revents & POLLIN) != 0) TakeSignals();
      if ((p[0].revents & POLLIN) == 0) continue;
      int fd = accept4(gServer.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Accept(fd);
   }
}

bool
SameFile(const std::string &path, dev_t dev, ino_t ino)
{
   struct stat st {};
   return lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// The record goes only while it is still this server's. Its descriptor stays open from the write
// on, so its inode number cannot pass to a record another server writes after taking the disk over
// (a fenced server would otherwise remove the new one), and its text must still be the one written.
void
RemoveRecord()
{
   if (gServer.recordWritten && SameFile(gServer.recordPath, gServer.recordDev, gServer.recordIno)) {
      char text[512] = {};
      ssize_t got = pread(gServer.recordFd, text, sizeof text - 1, 0);
      if (got >= 0 && std::string(text, static_cast<size_t>(got)) == gServer.recordText)
         unlink(gServer.recordPath.c_str());
   }
   if (gServer.recordFd >= 0) close(gServer.recordFd);
   gServer.recordFd = -1;
   gServer.recordWritten = false;
}

// The listening socket keeps the inode of the name it is bound to, so the name is checked (and
// removed) before the socket closes: afterwards the number may already be another file's.
void
CloseListener()
{
   if (gServer.listenFd < 0) return;
   if (SameFile(gServer.socketPath, gServer.socketDev, gServer.socketIno))
      unlink(gServer.socketPath.c_str());
   close(gServer.listenFd);
   gServer.listenFd = -1;
}

bool
WriteRecord(std::string *error)
{
   std::string text = "pid " + std::to_string(getpid()) + "\ncontrol " + gServer.socketPath + "\n";
   for (int attempt = 0; attempt < 2; attempt++) {
      int fd = open(gServer.recordPath.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST && attempt == 0) {
         // This process holds the image lock, so a record already there is one a killed server left.
         if (unlink(gServer.recordPath.c_str()) != 0 && errno != ENOENT) break;
         continue;
      }
      if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
         // Media this user cannot write can still be served read-only; without the record other
         // commands find the image locked instead of reaching this server.
         nbdkit_debug(
             "tarvo: control: %s: no server record %s (%s): 'tarvo status' and other commands will "
             "not reach this server",
             gServer.image.c_str(), gServer.recordPath.c_str(), strerror(errno));
         return true;
      }
      if (fd < 0) break;
      bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      struct stat st {};
      ok = ok && fstat(fd, &st) == 0;
      if (!ok) {
         close(fd);
         break;
      }
      gServer.recordFd = fd;
      gServer.recordText = text;
      gServer.recordDev = st.st_dev;
      gServer.recordIno = st.st_ino;
      gServer.recordWritten = true;
      return true;
   }
   *error = gServer.image + ": cannot write the server record " + gServer.recordPath + ": " +
            strerror(errno);
   return false;
}

}  // namespace

namespace {

// Called with no thread running, so the umask can narrow the socket's mode from its creation on.
bool
BindAndListen(std::string *error)
{
   struct stat st {};
   struct sockaddr_un addr {};
   if (gServer.socketPath.size() >= sizeof addr.sun_path) {
      *error = gServer.image + ": control socket path " + gServer.socketPath + " is too long";
      return false;
   }
   if (!ClearStaleSocket(gServer.image, gServer.socketPath, error)) return false;
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      *error = gServer.image + ": cannot make the control socket: " + strerror(errno);
      return false;
   }
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, gServer.socketPath.c_str(), gServer.socketPath.size());
   mode_t old = umask(0177);
   int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
   int saved = errno;
   umask(old);
   // Clients learn the server's pid from the listening socket (SO_PEERCRED), which records the
   // process that calls listen.
   if (rc != 0 || listen(fd, 16) != 0 || lstat(gServer.socketPath.c_str(), &st) != 0) {
      if (rc == 0) saved = errno;
      close(fd);
      *error = gServer.image + ": cannot listen on the control socket " + gServer.socketPath +
               ": " + strerror(saved);
      return false;
   }
   gServer.socketDev = st.st_dev;
   gServer.socketIno = st.st_ino;
   gServer.listenFd = fd;
   gServer.listenPid = getpid();
   return true;
}

}  // namespace

bool
Listen(const std::string &image, const std::string &socketPath, std::string *error)
{
   struct stat st {};
   gServer.image = image;
   gServer.socketPath = socketPath;
   gServer.recordPath = ServerRecordPath(image);
   if (IsRbdLocator(image)) {
      // No owner in the cluster: the user who runs the server (and root) may control it.
      st.st_uid = geteuid();
   } else if (stat(image.c_str(), &st) != 0) {
      *error = image + ": cannot stat the image: " + strerror(errno);
      return false;
   }
   gServer.imageUid = st.st_uid;
   if (const char *idle = getenv("TARVO_CONTROL_IDLE"); idle != nullptr && *idle != '\0') {
      char *end = nullptr;
      errno = 0;
      double seconds = strtod(idle, &end);
      if (errno != 0 || *end != '\0' || !(seconds >= 1 && seconds <= kMaxIdleSeconds)) {
         *error = image + ": TARVO_CONTROL_IDLE='" + Printable(idle) +
                  "' is not a number of seconds from 1 to " +
                  std::to_string(static_cast<int>(kMaxIdleSeconds));
         return false;
      }
      gServer.idleSeconds = seconds;
   }
   // Clients that come before the disk is open wait in the backlog for their greeting.
   return BindAndListen(error) && WriteRecord(error);
}

bool
AfterFork(std::string *error)
{
   if (gServer.listenFd < 0 || getpid() == gServer.listenPid) return true;
   // nbdkit went into the background: the socket and the record must name the serving process.
   CloseListener();
   RemoveRecord();
   return BindAndListen(error) && WriteRecord(error);
}

bool
Start(Stack *stack, uint8_t openFlags, std::function<void()> stackChanged, std::string *error)
{
   if (gServer.listenFd < 0) return true;
   gServer.stack = stack;
   gServer.openFlags = openFlags;
   gServer.stackChanged = std::move(stackChanged);
   gServer.startedAt = Now();
   if (pipe2(gServer.wake, O_CLOEXEC) != 0 ||
       pipe2(gServer.signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      *error = gServer.image + ": cannot start the control server: " + strerror(errno);
      return false;
   }
   // Taken over from nbdkit, whose own handler would drop the clients and leave the conversion
   // to be cut off at the close, without a word (see StopServing).
   struct sigaction sa {};
   sa.sa_handler = OnStopSignal;
   sigemptyset(&sa.sa_mask);
   sa.sa_flags = SA_RESTART;
   sigaction(SIGINT, &sa, &gServer.oldInt);
   sigaction(SIGTERM, &sa, &gServer.oldTerm);
   gServer.signalsTaken = true;
   gServer.acceptThread = std::thread(AcceptLoop);
   return true;
}

void
Shutdown()
{
   std::thread running;
   {
      // From here on no job starts; the one running stops at its next step.
      std::lock_guard<std::mutex> lock(gServer.opMutex);
      gServer.quit.store(true);
      if (gServer.job) {
         gServer.stopAsked.store(true);
         gServer.job->stop.store(true);
         running = std::move(gServer.job->thread);
      }
   }
   if (running.joinable()) running.join();
   if (gServer.wake[1] >= 0 && write(gServer.wake[1], "q", 1) < 0) {
      // The accept thread also sees quit within its poll interval.
   }
   if (gServer.acceptThread.joinable()) gServer.acceptThread.join();
   // Nothing starts it any more; it sees quit while it waits for clients.
   if (gServer.stopThread.joinable()) gServer.stopThread.join();
   if (gServer.signalsTaken) {
      sigaction(SIGINT, &gServer.oldInt, nullptr);
      sigaction(SIGTERM, &gServer.oldTerm, nullptr);
      gServer.signalsTaken = false;
   }
   // Clients following the stopped run get its answer first: their threads end on their own
   // within a poll interval of seeing quit. Only those still busy after that are cut off.
   for (int i = 0; i < 300; i++) {
      bool busy = false;
      {
         std::lock_guard<std::mutex> lock(gServer.connMutex);
         for (const auto &c : gServer.connections) busy = busy || !c->finished.load();
      }
      if (!busy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   {
      std::lock_guard<std::mutex> lock(gServer.connMutex);
      for (auto &c : gServer.connections) shutdown(c->fd, SHUT_RDWR);
      for (auto &c : gServer.connections) {
         c->thread.join();
         close(c->fd);
      }
      gServer.connections.clear();
   }
   CloseListener();
   RemoveRecord();
   for (int &fd : gServer.wake) {
      if (fd >= 0) close(fd);
      fd = -1;
   }
   for (int &fd : gServer.signalPipe) {
      if (fd >= 0) close(fd);
      fd = -1;
   }
}

bool
Stopping()
{
   return gServer.refuseGuest.load(std::memory_order_relaxed);
}

int
StopExitStatus()
{
   return gServer.exitStatus.load();
}

bool
TerminalShows(uint32_t level, const std::string &filter, const std::string &text)
{
   if (level > TARVO_LOG_ERROR) return false;
   if (filter != kEncryptionFilter) return true;
   // Guest IO that met the chunk being converted: the host retries it, the guest never sees it
   // fail.
   static const std::string retriedStart = "QuorvelDiskIOStart: QuorvelIODataCreate failed for IO ";
   static const std::string retriedEnd = " with " + std::to_string(TARVO_RETRY) + ".\n";
   if (text.rfind(retriedStart, 0) == 0 && text.size() > retriedEnd.size() &&
       text.compare(text.size() - retriedEnd.size(), retriedEnd.size(), retriedEnd) == 0)
      return false;
   // A requested stop: the progress call refused the next chunk, and the run halted consistently.
   // An inconsistent halt, or one nobody asked for, is a failure.
   if (gServer.stopAsked.load()) {
      static const std::string refused =
          ": Failure while notifying the progress " + std::to_string(TARVO_ABORTED) + "\n";
      if (text.size() > refused.size() &&
          text.compare(text.size() - refused.size(), refused.size(), refused) == 0)
         return false;
      if (text.find(": BIPE ") != std::string::npos &&
          text.find(" halted in a consistent state for disk ") != std::string::npos)
         return false;
   }
   // A backup's stun: the run halts at its next step and goes on at the unstun.
   if (gServer.stunnedByServer.load() && text.find(": BIPE ") != std::string::npos &&
       text.find(" halted due to diskStun in ") != std::string::npos)
      return false;
   return true;
}

GuestIO::GuestIO()
{
   gServer.guestGate.Enter();
}
GuestIO::~GuestIO()
{
   gServer.guestGate.Leave();
}


}  // namespace tarvo::tools::control
