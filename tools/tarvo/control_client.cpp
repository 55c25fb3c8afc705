// Client of the control protocol (see control_client.h and control.h).
//
// The record beside the image and the socket it names live in directories other users may write,
// so neither is believed on its own: the record must be a regular file of root, the image's owner
// or this user, the image lock must be held, and the process answering the socket must be the
// recorded pid running as one of those users and must say it serves this very image.
#include "tools/tarvo/control_client.h"

#include "tools/holder.h"
#include "tools/sidecar_info.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvo::tools::control {

namespace {

constexpr int kAnswerTimeoutMs = 30000;

bool gJson = false;  // --json: the forwarded command prints its outcome as the offline one does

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
   if (number.empty() || *end != '\0' || p <= 0 || p > INT_MAX) return false;
   std::string rest = text.substr(nl + 1);
   size_t nl2 = rest.find('\n');
   if (rest.rfind("control /", 0) != 0 || nl2 == std::string::npos) return false;
   *pid = static_cast<pid_t>(p);
   *socket = rest.substr(8, nl2 - 8);
   return true;
}

std::string
RealPath(const std::string &path)
{
   char *real = realpath(path.c_str(), nullptr);
   if (real == nullptr) return "";
   std::string s = real;
   free(real);
   return s;
}

// Waits for the final answer of a long request, showing progress; sends a stop on Ctrl-C.
bool
FollowAnswer(Link &link, Progress *progress, Json *answer, std::string *error)
{
   InterruptGuard guard;
   bool stopSent = false;
   for (;;) {
      if (InterruptGuard::Interrupted() && !stopSent) {
         // A second connection, as the first one is busy streaming this conversion.
         stopSent = true;
         Link other;
         std::string ignored;
         Json reply;
         if (FindServer(link.image, &other, &ignored) == Served::Yes)
            other.Call("stop-conversion", Json::object(), &reply, &ignored);
      }
      std::string line;
      LineReader::Result r = link.reader.Next(&line, 200);
      if (r == LineReader::Result::Timeout) continue;
      if (r != LineReader::Result::Line) {
         *error = link.image + ": the server (pid " + std::to_string(link.pid) +
                  ") closed the control connection before the operation ended";
         return false;
      }
      Json message = Json::parse(line, nullptr, false);
      if (!message.is_object()) continue;
      if (message.contains("event")) {
         const Json &data = message.contains("data") ? message["data"] : Json();
         if (progress != nullptr && data.is_object() && data.contains("percent") &&
             data["percent"].is_number()) {
            progress->Update(data["percent"].get<uint32_t>());
         }
         continue;
      }
      *answer = message;
      return true;
   }
}

// The error object of an answer, or an empty one (a const json's operator[] must not miss).
const Json &
ErrorOf(const Json &answer)
{
   static const Json none = Json::object();
   return answer.is_object() && answer.contains("error") && answer["error"].is_object()
              ? answer["error"]
              : none;
}

}  // namespace

std::string
ErrorDesc(const Link &link, const Json &answer)
{
   const Json &e = ErrorOf(answer);
   return link.Words(e.contains("desc") && e["desc"].is_string() ? e["desc"].get<std::string>()
                                                                 : "the server failed");
}

namespace {

std::string
ErrorClass(const Json &answer)
{
   const Json &e = ErrorOf(answer);
   return e.contains("class") && e["class"].is_string() ? e["class"].get<std::string>() : "";
}

uint64_t
Number(const Json &object, const char *name)
{
   return object.is_object() && object.contains(name) && object[name].is_number_unsigned()
              ? object[name].get<uint64_t>()
              : 0;
}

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
      double seconds = Real(r, "seconds");
      double s = seconds > 1e-6 ? seconds : 1e-6;
      uint64_t covered = Number(r, "covered"), rewritten = Number(r, "rewritten");
      if (gJson) {
         printf(
             "{\"image\":%s,\"operation\":\"%s\",\"bytes_covered\":%lu,\"bytes_rewritten\":%lu,"
             "\"seconds\":%.3f,"
             "\"covered_mib_per_second\":%.1f,\"rewritten_mib_per_second\":%.1f,\"guest_io_errors\":0}\n",
             JsonString(image).c_str(), opText.c_str(), static_cast<unsigned long>(covered),
             static_cast<unsigned long>(rewritten), seconds, covered / s / 1048576.0,
             rewritten / s / 1048576.0);
      } else {
         Say("%s complete: %s of %s covered in %.2f s (%.1f MiB/s), %s rewritten (%.1f MiB/s)\n",
             opText.c_str(), HumanBytes(covered).c_str(), image.c_str(), seconds,
             covered / s / 1048576.0, HumanBytes(rewritten).c_str(), rewritten / s / 1048576.0);
      }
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
   if (e.contains("log") && e["log"].is_array()) {
      for (const auto &line : e["log"]) {
         if (line.is_string()) fprintf(stderr, "%s\n", line.get<std::string>().c_str());
      }
   }
   TARVO_Status status = e.contains("status") && e["status"].is_number_unsigned()
                             ? static_cast<TARVO_Status>(e["status"].get<uint32_t>())
                             : static_cast<TARVO_Status>(TARVO_FAILURE);
   return Fail(command,
               ErrorDesc(link, answer) +
                   (e.contains("status") ? ConversionHint(image, link.served, status) : ""));
}

// Starts (or joins) a conversion on the server and follows it to its end, or leaves it running.
int
RunRemote(const char *command, Link &link, const std::string &request, const Json &args,
          const std::string &opText, bool noWait)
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
      Progress progress(opText, capacity);
      bool ok = FollowAnswer(link, &progress, &answer, &error);
      progress.Finish();
      if (!ok) return Fail(command, error);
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

std::string
FormatSeconds(double s)
{
   char buf[32];
   if (s < 60)
      snprintf(buf, sizeof buf, "%.0f s", s);
   else if (s < 3600)
      snprintf(buf, sizeof buf, "%d min %02d s", static_cast<int>(s) / 60,
               static_cast<int>(s) % 60);
   else
      snprintf(buf, sizeof buf, "%d h %02d min", static_cast<int>(s) / 3600,
               static_cast<int>(s) / 60 % 60);
   return buf;
}

}  // namespace

Link::~Link()
{
   if (fd >= 0) close(fd);
}

bool
Link::Call(const std::string &command, const Json &arguments, Json *answer, std::string *error)
{
   if (!SendLine(fd, Json{{"execute", command}, {"arguments", arguments}})) {
      *error = image + ": cannot send to the server (pid " + std::to_string(pid) +
               "): " + strerror(errno);
      return false;
   }
   for (;;) {
      std::string line;
      LineReader::Result r = reader.Next(&line, kAnswerTimeoutMs);
      if (r != LineReader::Result::Line) {
         *error = image + ": the server (pid " + std::to_string(pid) + ") " +
                  (r == LineReader::Result::Timeout ? "did not answer"
                                                    : "closed the control connection");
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
   if (!served.empty() && text.rfind(served + ":", 0) == 0)
      return image + text.substr(served.size());
   return text;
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
   std::string real = RealPath(image);
   if (real.empty()) return Served::No;
   std::string path = ServerRecordPath(real);
   struct stat ist {
   }, rst{};
   if (stat(real.c_str(), &ist) != 0) return Served::No;
   int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) return Served::No;
   char buf[4097] = {};
   ssize_t n = -1;
   bool trusted = fstat(fd, &rst) == 0 && S_ISREG(rst.st_mode) &&
                  TrustedUid(rst.st_uid, ist.st_uid) && rst.st_size > 0 && rst.st_size < 4096;
   if (trusted) n = pread(fd, buf, 4096, 0);
   close(fd);
   // A record with nobody holding the lock is one a killed server left: the image is not served.
   pid_t holder = LockHolder(real);
   if (holder == 0) return Served::No;
   pid_t pid = 0;
   std::string socketPath;
   if (!trusted || n <= 0 ||
       !ParseRecord(std::string(buf, static_cast<size_t>(n)), &pid, &socketPath)) {
      *error = image + ": in use, and the server record " + path + " is not one tarvo wrote";
      return Served::Broken;
   }
   // The same, when the lock is another process's and the recorded server is gone.
   if (holder > 0 && holder != pid && kill(pid, 0) != 0 && errno == ESRCH) return Served::No;
   auto broken = [&](const std::string &why) {
      *error = image + ": in use by a server (pid " + std::to_string(pid) +
               "), but its control socket " + socketPath + " " + why;
      return Served::Broken;
   };
   struct sockaddr_un addr {};
   if (socketPath.size() >= sizeof addr.sun_path) return broken("has too long a path");
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
   int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (s < 0) return broken(std::string("cannot be used: ") + strerror(errno));
   if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      int saved = errno;
      close(s);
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
   LineReader::Result r = out->reader.Next(&line, kAnswerTimeoutMs);
   Json greeting = r == LineReader::Result::Line ? Json::parse(line, nullptr, false) : Json();
   if (greeting.is_object() && greeting.contains("error"))
      return broken("refuses this user: " + ErrorDesc(*out, greeting));
   if (!greeting.is_object() || !greeting.contains("greeting") ||
       !greeting["greeting"].is_object()) {
      return broken("sent no greeting");
   }
   const Json &g = greeting["greeting"];
   std::string served =
       g.contains("image") && g["image"].is_string() ? g["image"].get<std::string>() : "";
   if (served.empty() || served != real) return broken("serves another image (" + served + ")");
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
   Link link;
   std::string error;
   Served served = FindServer(image, &link, &error);
   if (served == Served::No) return false;
   *exitCode = served == Served::Broken ? Fail(command, error) : body(link);
   return true;
}

}  // namespace

bool
ForwardConvert(const char *command, const std::string &image, const std::string &op, bool noWait,
               bool json, int *exitCode)
{
   return OnServer(command, image, json, exitCode, [&](Link &link) {
      return RunRemote(command, link, "convert", {{"operation", op}}, op, noWait);
   });
}

bool
ForwardDetach(const char *command, const std::string &image, const std::string &filter, bool noWait,
              bool json, int *exitCode)
{
   return OnServer(command, image, json, exitCode, [&](Link &link) {
      std::string error;
      Json answer;
      if (filter == kEncryptionFilter) {
         int rc = RunRemote(command, link, "detach", {{"filter", filter}}, "decrypt", noWait);
         if (rc != kExitOk || noWait) return rc;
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
      if (r.contains("properties") && r["properties"].is_array()) {
         for (const auto &item : r["properties"]) {
            if (!item.is_array() || item.size() != 2 || !item[0].is_string() ||
                !item[1].is_string())
               continue;
            std::string n = item[0].get<std::string>(), v = item[1].get<std::string>();
            if (gJson)
               items += (items.empty() ? "" : ",") + JsonString(n) + ":" + JsonValue(v);
            else
               printf("%s=%s\n", n.c_str(), v.c_str());
         }
      }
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
   snprintf(buf, sizeof buf, "served by: pid %d (%s), control socket %s\n",
            static_cast<int>(link.pid), command.c_str(), link.socket.c_str());
   out += buf;
   const Json &guest = r.contains("guest") ? r["guest"] : Json();
   snprintf(buf, sizeof buf,
            "clients: %lu NBD, %lu control; guest IO %.0f IOPS (%lu reads, %lu writes)\n",
            static_cast<unsigned long>(Number(r, "nbd_clients")),
            static_cast<unsigned long>(Number(r, "control_clients")), Real(guest, "iops"),
            static_cast<unsigned long>(Number(guest, "reads")),
            static_cast<unsigned long>(Number(guest, "writes")));
   out += buf;
   const Json &c = r.contains("conversion") ? r["conversion"] : Json();
   if (c.is_object()) {
      uint64_t done = Number(c, "done_bytes"), capacity = Number(c, "capacity");
      bool running = c.contains("running") && c["running"].is_boolean() && c["running"].get<bool>();
      std::string op = c.contains("operation") && c["operation"].is_string()
                           ? c["operation"].get<std::string>()
                           : "?";
      snprintf(buf, sizeof buf, "conversion: %s %s, %lu%% (%s of %s)", op.c_str(),
               running ? "running" : "pending",
               static_cast<unsigned long>(capacity ? done * 100 / capacity : 100),
               HumanBytes(done).c_str(), HumanBytes(capacity).c_str());
      out += buf;
      if (running) {
         snprintf(buf, sizeof buf, ", %.1f MiB/s", Real(c, "rate") / 1048576.0);
         out += buf;
         if (c.contains("eta") && c["eta"].is_number())
            out += ", ETA " + FormatSeconds(c["eta"].get<double>());
      }
      out += "\n";
   } else {
      out += "conversion: none\n";
   }
   if (r.contains("filters") && r["filters"].is_array()) {
      for (const auto &f : r["filters"]) {
         if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
         out += "filter " + f["name"].get<std::string>() + ":";
         if (f.contains("properties") && f["properties"].is_object()) {
            for (auto it = f["properties"].begin(); it != f["properties"].end(); ++it) {
               if (it.value().is_string())
                  out += " " + it.key() + "=" + it.value().get<std::string>();
            }
         }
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
   if (served == Served::Broken) return "server: " + error + "\n";
   if (!link.Call("query-status", Json::object(), &answer, &error) || !answer.contains("return")) {
      return "server: pid " + std::to_string(link.pid) + " (" +
             (error.empty() ? "no status" : error) + ")\n";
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
   return ",\"server\":" + s.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarvo::tools::control
