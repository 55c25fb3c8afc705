// Client of the control protocol (see control_client.h and control.h).
//
// The record beside the image and the socket it names live in directories other users may write,
// so neither is believed on its own: the record must be a regular file of root, the image's owner
// or this user, the image lock must be held, and the process answering the socket must be the
// recorded pid running as one of those users and must say it serves this very image.
//
// Even a server that passes those checks is a peer, not part of the tool (an image's owner may run
// one of its own): everything it says is escaped before it is printed (printable.h), and the tool
// waits for it only so long. The connect, the greeting and every message have a deadline of
// TARVO_CONTROL_TIMEOUT seconds (default kDefaultTimeoutSeconds), counted again from each message,
// so a conversion that keeps sending progress events (the server sends one at least every few
// seconds) is followed to its end however long it takes. While a command talks to a server,
// SIGINT and SIGTERM are caught: the first one ends a short request at once and asks a running
// conversion to stop (the answer is still awaited, within the deadline); a second one ends the
// tool at once.
#include "tools/tarvo/control_client.h"

#include "tools/printable.h"
#include "tools/holder.h"
#include "tools/messages.h"
#include "tools/sidecar_info.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvo::tools::control {

namespace {

constexpr double kDefaultTimeoutSeconds = 30;
constexpr double kMaxTimeoutSeconds = 86400;
constexpr double kRetryPause = 0.25;  // between tries while a server has no slot free

// Shared by the whole process and set by OnServer before each forwarded command, so the report
// functions need no extra parameter. FindServer and the Inspect functions do not touch it.
bool gJson = false;  // --json: the forwarded command prints its outcome as the offline one does

// SIGINT and SIGTERM while a command talks to a server (see SignalWatch): how many came, and a pipe
// the handler writes to so that a wait in poll wakes at once.
std::atomic<int> gSignals{0};
int gSignalPipe[2] = {-1, -1};

void
OnSignal(int)
{
   int saved = errno;
   gSignals.fetch_add(1);
   if (gSignalPipe[1] >= 0 && write(gSignalPipe[1], "s", 1) < 0) {
      // The pipe is full: a wake is pending already.
   }
   errno = saved;
}

// Catches SIGINT and SIGTERM for its life (no SA_RESTART, so a blocking call returns EINTR).
class SignalWatch {
 public:
   SignalWatch()
   {
      struct sigaction sa {};
      gSignals.store(0);
      if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) gSignalPipe[0] = gSignalPipe[1] = -1;
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGINT, &sa, &oldInt_);
      sigaction(SIGTERM, &sa, &oldTerm_);
   }
   ~SignalWatch()
   {
      sigaction(SIGINT, &oldInt_, nullptr);
      sigaction(SIGTERM, &oldTerm_, nullptr);
      for (int &fd : gSignalPipe) {
         if (fd >= 0) close(fd);
         fd = -1;
      }
   }
   SignalWatch(const SignalWatch &) = delete;
   SignalWatch &operator=(const SignalWatch &) = delete;

 private:
   struct sigaction oldInt_ {};
   struct sigaction oldTerm_ {};
};

// TARVO_CONTROL_TIMEOUT, in seconds; false (with *error) when it is set to something else.
bool
TimeoutSeconds(double *out, std::string *error)
{
   const char *text = getenv("TARVO_CONTROL_TIMEOUT");
   *out = kDefaultTimeoutSeconds;
   if (text == nullptr || *text == '\0') return true;
   char *end = nullptr;
   errno = 0;
   double seconds = strtod(text, &end);
   if (errno != 0 || *end != '\0' || !(seconds >= 0.1 && seconds <= kMaxTimeoutSeconds)) {
      *error = "TARVO_CONTROL_TIMEOUT='" + Printable(text) +
               "' is not a number of seconds from 0.1 to " +
               std::to_string(static_cast<int>(kMaxTimeoutSeconds));
      return false;
   }
   *out = seconds;
   return true;
}

std::string
SecondsText(double seconds)
{
   char buf[32];
   snprintf(buf, sizeof buf, "%g s", seconds);
   return buf;
}

// What a user can do about a server that does not answer.
std::string
StuckAdvice(const Link &link)
{
   return "if it is stuck, end it (kill " + std::to_string(link.pid) +
          "); TARVO_CONTROL_TIMEOUT=SECONDS waits longer";
}

enum class Wait { Line, Closed, Timeout, Interrupted, Failed };

// The next line from the server, waiting until `deadline` (NowSeconds() time) at most. Interrupted
// once more than `signalsSeen` signals have come.
Wait
NextLine(Link &link, std::string *line, double deadline, int signalsSeen)
{
   for (;;) {
      if (gSignals.load() > signalsSeen) return Wait::Interrupted;
      // Takes what has arrived, without waiting.
      LineReader::Result r = link.reader.Next(line, 0);
      if (r == LineReader::Result::Line) return Wait::Line;
      if (r == LineReader::Result::Closed) return Wait::Closed;
      if (r != LineReader::Result::Timeout) return Wait::Failed;
      double left = deadline - NowSeconds();
      if (left <= 0) return Wait::Timeout;
      struct pollfd p[2] = {{link.fd, POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
      int rc = poll(p, gSignalPipe[0] >= 0 ? 2 : 1, static_cast<int>(left * 1000) + 1);
      if (rc < 0 && errno != EINTR) return Wait::Failed;
      if (rc > 0 && gSignalPipe[0] >= 0 && (p[1].revents & POLLIN) != 0) {
         char drain[64];
         while (read(gSignalPipe[0], drain, sizeof drain) > 0) {
         }
      }
   }
}

// Applied both to the owner of the record file and to the user the answering process runs as.
bool
TrustedUid(uid_t uid, uid_t imageOwner)
{
   return uid == 0 || uid == imageOwner || uid == geteuid();
}

// "pid N\ncontrol PATH\n", read from a file already checked to be small.
bool
ParseRecord(const std::string &text, pid_t *pid, std::string *socket)
{
   long p = 0;
   size_t nl = text.find('\n');
   if (text.rfind("pid ", 0) != 0 || nl == std::string::npos) return false;
   char *end = nullptr;
   std::string number = text.substr(4, nl - 4);
   p = strtol(number.c_str(), &end, 10);
   // strtol stops at the first character that is not part of the number, so *end must be the
   // terminating zero: "12x" is refused. The range check comes before the cast to pid_t, and zero
   // and negative values go too, because kill gives them the meaning of process groups.
   if (number.empty() || *end != '\0' || p <= 0 || p > INT_MAX) return false;
   std::string rest = text.substr(nl + 1);
   size_t nl2 = rest.find('\n');
   // The slash in the prefix demands an absolute path. "control " is 8 characters, so substr(8,
   // nl2 - 8) keeps the slash: "control /run/a.ctl\n" has its line feed at 18 and gives the 10
   // characters "/run/a.ctl". The outputs are written after both lines have passed, so a failed
   // parse leaves them alone.
   if (rest.rfind("control /", 0) != 0 || nl2 == std::string::npos) return false;
   *pid = static_cast<pid_t>(p);
   *socket = rest.substr(8, nl2 - 8);
   return true;
}

std::string
RealPath(const std::string &path)
{
   // With a null buffer realpath allocates the result, which is copied and then freed here. An
   // empty string tells the caller that the path could not be resolved.
   char *real = realpath(path.c_str(), nullptr);
   if (real == nullptr) return "";
   std::string s = real;
   free(real);
   return s;
}

// Waits for the final answer of a long request, showing progress. The first signal sends a stop on
// a second connection (this one is busy streaming the conversion) and keeps waiting for the answer,
// which then tells how far the conversion got; a second signal ends the wait at once.
Wait
FollowAnswer(Link &link, Progress *progress, Json *answer, std::string *error)
{
   double timeout = 0;
   if (!TimeoutSeconds(&timeout, error)) return Wait::Failed;
   double deadline = NowSeconds() + timeout;
   bool stopSent = false;
   for (;;) {
      std::string line;
      Wait w = NextLine(link, &line, deadline, stopSent ? 1 : 0);
      if (w == Wait::Interrupted && !stopSent) {
         stopSent = true;
         fprintf(stderr,
                 "tarvo: %s: asking the server (pid %d) to stop the operation; interrupt again to "
                 "stop waiting for it\n",
                 link.image.c_str(), static_cast<int>(link.pid));
         Link other;
         other.signalsSeen = 1;
         std::string ignored;
         Json reply;
         if (FindServer(link.image, &other, &ignored) == Served::Yes)
            other.Call("stop-conversion", Json::object(), &reply, &ignored);
         // The stop itself may have used the time a silent server had left.
         deadline = std::max(deadline, NowSeconds() + timeout);
         continue;
      }
      if (w == Wait::Interrupted) {
         link.interrupted = true;
         *error = link.image + ": stopped waiting for the server (pid " +
                  std::to_string(link.pid) + "); the conversion may go on there ('tarvo status " +
                  link.image + "' shows it)";
         return w;
      }
      if (w == Wait::Timeout) {
         *error = link.image + ": the server (pid " + std::to_string(link.pid) +
                  ") sent nothing for " + SecondsText(timeout) + " on its control socket " +
                  Printable(link.socket) + " while the operation ran; " + StuckAdvice(link);
         return w;
      }
      if (w != Wait::Line) {
         *error = link.image + ": the server (pid " + std::to_string(link.pid) +
                  ") closed the control connection before the operation ended";
         return w;
      }
      deadline = NowSeconds() + timeout;
      Json message = Json::parse(line, nullptr, false);
      if (!message.is_object()) continue;
      if (message.contains("event")) {
         const Json &data = message.contains("data") ? message["data"] : Json();
         // The server knows the capacity; the client's stat() of an RBD locator finds nothing.
         if (progress != nullptr && data.is_object() && data.contains("capacity") &&
             data["capacity"].is_number_unsigned())
            progress->SetTotal(data["capacity"].get<uint64_t>());
         // The server's own progress record when it sends one; a bare percentage otherwise.
         ConversionProgress p = ProgressFromJson(data);
         if (progress != nullptr && p.state == ConversionState::running) {
            progress->Show(p);
         } else if (progress != nullptr && data.is_object() && data.contains("percent") &&
                    data["percent"].is_number_unsigned()) {
            progress->Update(std::min<uint32_t>(data["percent"].get<uint32_t>(), 100));
         }
         continue;
      }
      *answer = message;
      return Wait::Line;
   }
}

// The error object of an answer, or an empty one (a const json's operator[] must not miss).
const Json &
ErrorOf(const Json &answer)
{
   // Static, so the returned reference outlives the call. In the other case the reference points
   // into the answer, which the caller must keep alive while using it.
   static const Json none = Json::object();
   return answer.is_object() && answer.contains("error") && answer["error"].is_object()
              ? answer["error"]
              : none;
}

}  // namespace

namespace {

// A server's failure that carries a filter's reason, said again from its facts with the image as
// this user named it (the server names the real path); "" when the answer has none.
std::string
ReasonSentence(const Link &link, const Json &e)
{
   if (!e.contains("reason") || !e["reason"].is_object() || !e.contains("what") ||
       !e["what"].is_string() || !e.contains("status") || !e["status"].is_number_unsigned())
      return "";
   const Json &r = e["reason"];
   auto number = [&r](const char *name) -> uint64_t {
      return r.contains(name) && r[name].is_number_unsigned() ? r[name].get<uint64_t>() : 0;
   };
   ReasonRecord reason;
   reason.facts.reason = static_cast<TARVO_Reason>(number("code"));
   if (reason.facts.reason == TARVO_Reason::none) return "";
   reason.facts.status = static_cast<TARVO_Status>(number("status"));
   reason.facts.operation = static_cast<uint32_t>(number("operation_code"));
   reason.facts.pendingOperation = static_cast<uint32_t>(number("pending_operation_code"));
   reason.facts.percent = static_cast<uint32_t>(number("percent"));
   reason.facts.bytes = number("bytes");
   reason.facts.chunkBytes = number("chunk_bytes");
   bool consistent =
       r.contains("consistent") && r["consistent"].is_boolean() && r["consistent"].get<bool>();
   reason.facts.consistent = consistent ? 1 : 0;
   if (r.contains("filter") && r["filter"].is_string()) reason.filter = r["filter"];
   std::string filter = e.contains("filter") && e["filter"].is_string() ? e["filter"] : "";
   return Printable(FailureSentence(link.image, filter, e["what"].get<std::string>(),
                                    static_cast<TARVO_Status>(e["status"].get<uint32_t>()),
                                    reason, link.served));
}

}  // namespace

std::string
ErrorDesc(const Link &link, const Json &answer)
{
   const Json &e = ErrorOf(answer);
   std::string said = ReasonSentence(link, e);
   if (!said.empty()) return said;
   return Printable(link.Words(e.contains("desc") && e["desc"].is_string()
                                   ? e["desc"].get<std::string>()
                                   : "the server failed"));
}

namespace {

std::string
ErrorClass(const Json &answer)
{
   const Json &e = ErrorOf(answer);
   return e.contains("class") && e["class"].is_string() ? e["class"].get<std::string>() : "";
}

// A missing field, a negative number, a fraction or a string all count as 0, so callers can print
// counters without checking the answer first. The object itself may be null.
uint64_t
Number(const Json &object, const char *name)
{
   return object.is_object() && object.contains(name) && object[name].is_number_unsigned()
              ? object[name].get<uint64_t>()
              : 0;
}

// Takes integers as well as fractions, unlike Number; anything else counts as 0.
double
Real(const Json &object, const char *name)
{
   return object.is_object() && object.contains(name) && object[name].is_number()
              ? object[name].get<double>()
              : 0;
}

// The offline command's report of a conversion's end, from the server's answer.
int
ReportConversion(const char *command, Link &link, const std::string &opText, const Json &answer)
{
   const std::string &image = link.image;
   if (answer.contains("return")) {
      const Json &r = answer["return"];
      uint64_t capacity = Number(r, "capacity"), rewritten = Number(r, "rewritten");
      // The whole disk, and what runs before this one had done.
      ReportFinished(image, opText, capacity, Number(r, "resumed_at_bytes"), rewritten,
                     Real(r, "seconds"), gJson, 0);
      return kExitOk;
   }
   const Json &e = ErrorOf(answer);
   if (ErrorClass(answer) == kInterrupted) {
      uint64_t reached = Number(e, "reached"), capacity = Number(e, "capacity");
      fprintf(stderr,
              "tarvo %s: %s: filter %s: %s interrupted at %lu%% (%s of %s); run the same command "
              "to resume\n",
              command, image.c_str(), kEncryptionFilter, opText.c_str(),
              static_cast<unsigned long>(capacity ? reached * 100 / capacity : 100),
              HumanBytes(reached).c_str(), HumanBytes(capacity).c_str());
      return kExitInterrupted;
   }
   // The filters' own lines, with their function names: only for -v.
   if (Verbose() && e.contains("log") && e["log"].is_array()) {
      for (const auto &line : e["log"]) {
         if (line.is_string()) fprintf(stderr, "%s\n", Printable(line.get<std::string>()).c_str());
      }
   }
   // The server's sentence already carries the filter's reason in words.
   return Fail(command, ErrorDesc(link, answer));
}

// Starts (or joins) a conversion on the server and follows it to its end, or leaves it running.
int
RunRemote(const char *command, Link &link, const std::string &request, const Json &args,
          const std::string &opText, bool noWait, bool *undone = nullptr)
{
   Json a = args;
   a["wait"] = !noWait;
   std::string error;
   Json answer;
   if (noWait) {
      if (!link.Call(request, a, &answer, &error)) return Fail(command, error);
      if (answer.contains("return") && answer["return"].contains("started")) {
         Say("%s running in the server of %s (pid %d): 'tarvo status %s' follows it, the same "
             "command waits for it\n",
             opText.c_str(), link.image.c_str(), static_cast<int>(link.pid), link.image.c_str());
         return kExitOk;
      }
   } else {
      Json message = {{"execute", request}, {"arguments", a}};
      if (!SendLine(link.fd, message))
         return Fail(command, link.image + ": cannot send to the server: " + strerror(errno));
      struct stat st {};
      uint64_t capacity =
          stat(link.image.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      // A resumed run's bar starts where the sidecar says; the server's events take it on.
      Progress progress(opText, capacity, ProgressOf(link.served, capacity, false).done);
      Wait w = FollowAnswer(link, &progress, &answer, &error);
      progress.Finish();
      if (w != Wait::Line) return Fail(command, error);
   }
   if (answer.contains("return") && answer["return"].contains("undone") &&
       answer["return"]["undone"].is_string()) {
      // A detach that had nothing to decrypt: the caller reports it detached.
      if (!gJson) Say("%s\n", Printable(answer["return"]["undone"].get<std::string>()).c_str());
      if (undone != nullptr) *undone = true;
      return kExitOk;
   }
   if (answer.contains("return") && answer["return"].contains("nothing")) {
      if (gJson) {
         printf(
             "{\"image\":%s,\"operation\":\"encrypt\",\"bytes_covered\":0,\"nothing_to_do\":true}\n",
             JsonString(link.image).c_str());
      } else {
         Say("nothing to encrypt: %s is encrypted throughout already\n", link.image.c_str());
      }
      return kExitOk;
   }
   return ReportConversion(command, link, opText, answer);
}

}  // namespace

// A Link owns its descriptor. This also closes the connection when FindServer fails after storing
// it, so callers need no cleanup on any path.
Link::~Link()
{
   if (fd >= 0) close(fd);
}

bool
Link::Call(const std::string &command, const Json &arguments, Json *answer, std::string *error)
{
   return CallPassing(command, arguments, {}, answer, error);
}

bool
Link::CallPassing(const std::string &command, const Json &arguments,
                  const std::vector<int> &descriptors, Json *answer, std::string *error)
{
   if (!SendLineWithDescriptors(fd, Json{{"execute", command}, {"arguments", arguments}},
                                descriptors)) {
      *error = image + ": cannot send to the server (pid " + std::to_string(pid) +
               "): " + strerror(errno);
      return false;
   }
   double timeout = 0;
   if (!TimeoutSeconds(&timeout, error)) return false;
   for (;;) {
      std::string line;
      Wait w = NextLine(*this, &line, NowSeconds() + timeout, signalsSeen);
      if (w == Wait::Interrupted) {
         interrupted = true;
         *error = image + ": interrupted while waiting for the server (pid " + std::to_string(pid) +
                  ")";
         return false;
      }
      if (w == Wait::Timeout) {
         *error = image + ": the server (pid " + std::to_string(pid) + ") did not answer within " +
                  SecondsText(timeout) + " on its control socket " + Printable(socket) + "; " +
                  StuckAdvice(*this);
         return false;
      }
      if (w != Wait::Line) {
         *error = image + ": the server (pid " + std::to_string(pid) +
                  ") closed the control connection";
         return false;
      }
      Json message = Json::parse(line, nullptr, false);
      if (!message.is_object()) {
         *error = image + ": the server (pid " + std::to_string(pid) +
                  ") sent something that is not a JSON object";
         return false;
      }
      if (message.contains("event")) continue;
      *answer = message;
      return true;
   }
}

std::string
Link::Words(const std::string &text) const
{
   if (served.empty()) return text;
   std::string out = text.rfind(served + ":", 0) == 0 ? image + text.substr(served.size()) : text;
   // The commands a message suggests ("run 'tarvo detach PATH FILTER'") name the image as the user
   // did too; a file beside it (PATH.zendrelquorvel.1.sidecar) keeps its full name.
   for (size_t at = out.find(" " + served); at != std::string::npos;
        at = out.find(" " + served, at + 1)) {
      size_t end = at + 1 + served.size();
      if (end < out.size() && (out[end] == ' ' || out[end] == '\'')) {
         out.replace(at + 1, served.size(), image);
         at += image.size();
      }
   }
   return out;
}

pid_t
LockHolder(const std::string &image)
{
   return FindHolder(image).pid;  // one lookup for every "in use" message (tools/holder.h)
}

Served
FindServer(const std::string &image, Link *out, std::string *error)
{
   // The server keeps its record beside the image itself, not beside a link to it.
   bool rbd = IsRbdLocator(image);
   std::string real = rbd ? image : RealPath(image);
   if (real.empty()) return Served::No;
   std::string path = ServerRecordPath(real);
   struct stat ist {
   }, rst{};
   // An RBD image's server runs as this user or root (its record lies in this user's runtime
   // directory); a server on another host is not reached from here, and the lock names it.
   if (rbd)
      ist.st_uid = geteuid();
   else if (stat(real.c_str(), &ist) != 0)
      return Served::No;
   int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) return Served::No;
   char buf[4097] = {};
   ssize_t n = -1;
   bool trusted = fstat(fd, &rst) == 0 && S_ISREG(rst.st_mode) &&
                  TrustedUid(rst.st_uid, ist.st_uid) && rst.st_size > 0 && rst.st_size < 4096;
   if (trusted) n = pread(fd, buf, 4096, 0);
   close(fd);
   // A record with nobody holding the lock is one a killed server left: the image is not served.
   pid_t holder = rbd ? (RbdInUse(real) ? -1 : 0) : LockHolder(real);
   if (holder == 0) return Served::No;
   pid_t pid = 0;
   std::string socketPath;
   if (!trusted || n <= 0 ||
       !ParseRecord(std::string(buf, static_cast<size_t>(n)), &pid, &socketPath)) {
      *error = image + ": in use, and the server record " + path + " is not one tarvo wrote";
      return Served::Broken;
   }
   double timeout = 0;
   if (!TimeoutSeconds(&timeout, error)) return Served::Broken;
   // The same, when the lock is another process's and the recorded server is gone.
   if ((holder > 0 || rbd) && holder != pid && kill(pid, 0) != 0 && errno == ESRCH)
      return Served::No;
   auto broken = [&](const std::string &why) {
      *error = image + ": in use by a server (pid " + std::to_string(pid) +
               "), but its control socket " + Printable(socketPath) + " " + why;
      return Served::Broken;
   };
   struct sockaddr_un addr {};
   if (socketPath.size() >= sizeof addr.sun_path) return broken("has too long a path");
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
   Json greeting;
   for (double start = NowSeconds();;) {
      int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return broken(std::string("cannot be used: ") + strerror(errno));
      // Bounds the connect (a server that never accepts fills its backlog) and every send.
      struct timeval tv {};
      tv.tv_sec = static_cast<time_t>(timeout);
      tv.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(tv.tv_sec)) * 1e6);
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
         int saved = errno;
         close(s);
         if (saved == EINTR) {
            out->interrupted = true;
            *error = image + ": interrupted while connecting to the server (pid " +
                     std::to_string(pid) + ")";
            return Served::Broken;
         }
         if (saved == EAGAIN || saved == EWOULDBLOCK) {
            return broken("took no connection within " + SecondsText(timeout) +
                          "; if the server is stuck, end it (kill " + std::to_string(pid) +
                          "); TARVO_CONTROL_TIMEOUT=SECONDS waits longer");
         }
         return broken(std::string("does not answer: ") + strerror(saved));
      }
      Peer peer;
      if (!PeerOf(s, &peer) || peer.pid != pid || !TrustedUid(peer.uid, ist.st_uid)) {
         close(s);
         return broken("is answered by another process");
      }
      if (out->fd >= 0) close(out->fd);
      out->fd = s;
      out->reader = LineReader(s);
      out->pid = pid;
      out->socket = socketPath;
      out->image = image;
      std::string line;
      Wait w = NextLine(*out, &line, NowSeconds() + timeout, out->signalsSeen);
      if (w == Wait::Interrupted) {
         out->interrupted = true;
         *error = image + ": interrupted while waiting for the greeting of the server (pid " +
                  std::to_string(pid) + ")";
         return Served::Broken;
      }
      if (w == Wait::Timeout) {
         return broken("sent no greeting within " + SecondsText(timeout) + "; " +
                       StuckAdvice(*out));
      }
      greeting = w == Wait::Line ? Json::parse(line, nullptr, false) : Json();
      const Json &e = ErrorOf(greeting);
      if (e.contains("retry") && e["retry"].is_boolean() && e["retry"].get<bool>() &&
          NowSeconds() + kRetryPause < start + timeout) {
         // Every slot is taken (others hold connections open): one frees within seconds.
         close(out->fd);
         out->fd = -1;
         out->reader = LineReader(-1);
         struct pollfd p {
            gSignalPipe[0], POLLIN, 0
         };
         poll(&p, gSignalPipe[0] >= 0 ? 1 : 0, static_cast<int>(kRetryPause * 1000));
         continue;
      }
      if (greeting.is_object() && greeting.contains("error"))
         return broken("refuses this connection: " + ErrorDesc(*out, greeting));
      break;
   }
   if (!greeting.is_object() || !greeting.contains("greeting") ||
       !greeting["greeting"].is_object()) {
      return broken("sent no greeting");
   }
   const Json &g = greeting["greeting"];
   std::string served =
       g.contains("image") && g["image"].is_string() ? g["image"].get<std::string>() : "";
   if (served.empty() || served != real)
      return broken("serves another image (" + Printable(served) + ")");
   out->served = served;
   return Served::Yes;
}

namespace {

// Runs `body` with a link to the image's server; false when the image is not served.
template <typename Body>
bool
OnServer(const char *command, const std::string &image, bool json, int *exitCode, Body body)
{
   gJson = json;
   SignalWatch signals;
   Link link;
   std::string error;
   Served served = FindServer(image, &link, &error);
   if (served == Served::No) return false;
   *exitCode = served == Served::Broken ? Fail(command, error) : body(link);
   // A wait ended by Ctrl-C or SIGTERM is an interrupted command, not a failed one.
   if ((link.interrupted || gSignals.load() > 0) && *exitCode == kExitFailure)
      *exitCode = kExitInterrupted;
   return true;
}

}  // namespace

bool
WithServer(const char *command, const std::string &image, int *exitCode,
           const std::function<int(Link &)> &body)
{
   return OnServer(command, image, false, exitCode, body);
}

bool
ForwardConvert(const char *command, const std::string &image, const std::string &op, bool noWait,
               bool json, int *exitCode, uint64_t chunkBytes)
{
   return OnServer(command, image, json, exitCode, [&](Link &link) {
      Json args = {{"operation", op}};
      if (chunkBytes != 0) args["chunk-size"] = chunkBytes;
      return RunRemote(command, link, "convert", args, op, noWait);
   });
}

bool
ForwardDetach(const char *command, const std::string &image, const std::string &filter, bool noWait,
              bool json, int *exitCode, uint64_t chunkBytes)
{
   return OnServer(command, image, json, exitCode, [&](Link &link) {
      std::string error;
      Json answer;
      if (filter == kEncryptionFilter) {
         bool undone = false;
         Json args = {{"filter", filter}};
         if (chunkBytes != 0) args["chunk-size"] = chunkBytes;
         int rc = RunRemote(command, link, "detach", args, "decrypt", noWait, &undone);
         if (rc != kExitOk || (noWait && !undone)) return rc;
      } else {
         if (!link.Call("detach", {{"filter", filter}}, &answer, &error))
            return Fail(command, error);
         if (!answer.contains("return")) return ReportConversion(command, link, "detach", answer);
      }
      if (gJson) {
         printf("{\"image\":%s,\"filter\":%s,\"detached\":true,\"deleted\":false}\n",
                JsonString(image).c_str(), JsonString(filter).c_str());
      } else {
         Say("detached %s from %s\n", filter.c_str(), image.c_str());
      }
      return kExitOk;
   });
}

bool
ForwardAttach(const char *command, const std::string &image, const std::string &filter,
              const PropertyItems &props, bool isNew, bool takeBack, bool json, int *exitCode)
{
   return OnServer(command, image, json, exitCode, [&](Link &link) {
      std::string error;
      Json answer;
      Json items = Json::array();
      for (const auto &[n, v] : props) items.push_back({n, v});
      Json args = {{"filter", filter}, {"properties", items}};
      if (isNew) args["new"] = true;
      if (takeBack) args["take-back"] = true;
      if (!link.Call("attach", args, &answer, &error)) return Fail(command, error);
      if (!answer.contains("return")) return ReportConversion(command, link, "attach", answer);
      const Json &r = answer["return"];
      PropertyItems recorded;
      if (r.contains("properties") && r["properties"].is_array()) {
         for (const auto &item : r["properties"]) {
            if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string())
               recorded.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
         }
      }
      bool pending = r.contains("encrypt_pending") && r["encrypt_pending"].is_boolean() &&
                     r["encrypt_pending"].get<bool>();
      return ReportAttached(image, filter, recorded, pending, gJson);
   });
}

bool
ForwardProps(const char *command, const std::string &image, const std::string &filter,
             const PropertyItems &changes, bool json, int *exitCode)
{
   return OnServer(command, image, json, exitCode, [&](Link &link) {
      std::string error;
      Json answer;
      Json set = Json::object();
      for (const auto &[n, v] : changes) set[n] = v;
      bool ok = changes.empty()
                    ? link.Call("query-properties", {{"filter", filter}}, &answer, &error)
                    : link.Call("set-properties", {{"filter", filter}, {"properties", set}},
                                &answer, &error);
      if (!ok) return Fail(command, error);
      if (!answer.contains("return")) return ReportConversion(command, link, "properties", answer);
      const Json &r = answer["return"];
      std::string items;
      size_t shown = 0;
      if (r.contains("properties") && r["properties"].is_array()) {
         for (const auto &item : r["properties"]) {
            if (!item.is_array() || item.size() != 2 || !item[0].is_string() ||
                !item[1].is_string())
               continue;
            std::string n = item[0].get<std::string>(), v = item[1].get<std::string>();
            shown++;
            if (gJson)
               items += (items.empty() ? "" : ",") + JsonString(n) + ":" + JsonValue(v);
            else
               printf("%s=%s\n", Printable(n).c_str(), Printable(v).c_str());
         }
      }
      if (!gJson && shown == 0) SayNoProperties(command, image, filter);
      if (gJson) {
         printf("{\"image\":%s,\"filter\":%s,\"properties\":{%s}}\n", JsonString(image).c_str(),
                JsonString(filter).c_str(), items.c_str());
      }
      return kExitOk;
   });
}

std::string
StatusLines(const Link &link, const Json &r)
{
   std::string out;
   char buf[512];
   std::string command =
       r.contains("command") && r["command"].is_string() ? r["command"].get<std::string>() : "";
   if (command.size() > 160) command = command.substr(0, 157) + "...";
   out += "served by: pid " + std::to_string(link.pid) + " (" + Printable(command) +
          "), control socket " + Printable(link.socket) + "\n";
   const Json &guest = r.contains("guest") ? r["guest"] : Json();
   snprintf(buf, sizeof buf,
            "clients: %lu NBD, %lu control; guest IO %.0f IOPS (%lu reads, %lu writes)\n",
            static_cast<unsigned long>(Number(r, "nbd_clients")),
            static_cast<unsigned long>(Number(r, "control_clients")), Real(guest, "iops"),
            static_cast<unsigned long>(Number(guest, "reads")),
            static_cast<unsigned long>(Number(guest, "writes")));
   out += buf;
   // The server's record of the conversion, in the words inspect and status use everywhere.
   out += "conversion: " +
          Printable(ProgressLine(
              ProgressFromJson(r.contains("conversion") ? r["conversion"] : Json()))) +
          "\n";
   if (r.contains("filters") && r["filters"].is_array()) {
      for (const auto &f : r["filters"]) {
         if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
         out += "filter " + Printable(f["name"].get<std::string>()) + ":";
         bool any = false;
         if (f.contains("properties") && f["properties"].is_object()) {
            for (auto it = f["properties"].begin(); it != f["properties"].end(); ++it) {
               if (!it.value().is_string()) continue;
               out += " " + Printable(it.key()) + "=" + Printable(it.value().get<std::string>());
               any = true;
            }
         }
         if (!any) out += " no properties set";
         if (f.contains("admitted_iops") && f["admitted_iops"].is_number()) {
            snprintf(buf, sizeof buf, "; admitting %.0f IOPS", f["admitted_iops"].get<double>());
            out += buf;
         }
         out += "\n";
      }
   }
   return out;
}

std::string
InspectServerText(const std::string &image)
{
   Link link;
   std::string error;
   Json answer;
   Served served = FindServer(image, &link, &error);
   if (served == Served::No) return "";
   if (served == Served::Broken) return "server: " + Printable(error) + "\n";
   if (!link.Call("query-status", Json::object(), &answer, &error) || !answer.contains("return")) {
      return "server: pid " + std::to_string(link.pid) + " (" +
             (error.empty() ? "no status" : Printable(error)) + ")\n";
   }
   return StatusLines(link, answer["return"]);
}

std::string
InspectServerJson(const std::string &image)
{
   Link link;
   std::string error;
   Json answer;
   if (FindServer(image, &link, &error) != Served::Yes) return "";
   if (!link.Call("query-status", Json::object(), &answer, &error) || !answer.contains("return"))
      return "";
   Json s = answer["return"];
   s["socket"] = link.socket;
   // ASCII only: what a server sends stays valid JSON and carries no raw C1 control either.
   return ",\"server\":" + s.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace tarvo::tools::control
