// The control server inside nbdkit-tarvo-plugin.so (see control_server.h and tools/tarvo/control.h).
//
// Threads: one accept thread (it also samples the guest IO counters for the rates `query-status`
// shows), one thread per control connection (at most kMaxClients, plus the reserved slot below),
// and one thread per conversion.
//
// Deadlines: a connection that sends no request for the idle limit (TARVO_CONTROL_IDLE seconds in
// the server's environment, default kDefaultIdleSeconds) is closed; following a conversion is not
// idle. A send to a client that does not read gives up after kSendTimeoutSeconds. When kMaxClients
// connections are open, one more is taken into a reserved slot that serves a single short request
// (a stop or a query) sent within kReservedRequestSeconds, so clients that only hold connections
// open never lock out the stop request that the tool sends on Ctrl-C.
// A conversion's progress callback runs on the framework's work threads: it only records the
// percentage and wakes the waiters, so a slow or stuck control client never holds up a chunk.
//
// Locks, in the order they may be taken:
//   gOpMutex   stack membership, the descriptor, starting a job; never held while waiting for a job
//   gGuestGate taken exclusively only to reopen the disk (see GuestIO)
//   Job::m     one job's progress and outcome
//   gConnMutex the list of connections
//   gSampleMutex the IO-rate samples
// None of them is held across a framework call that waits on guest IO, except gOpMutex around a
// properties set or a synchronous detach, which the filters finish without waiting for the guest.
//
// A client that goes away while it follows a conversion leaves the conversion running, as
// --no-wait does; only a "stop-conversion" request (the tool sends one on Ctrl-C), a signal to the
// server or the server's own shutdown stops it, always at the next step.
//
// A signal (SIGINT, SIGTERM) only writes into a pipe the accept thread watches; the stop itself
// runs on gStopThread: halt the conversion and wait for it, tell the terminal, answer guest
// requests with ESHUTDOWN, give the NBD clients a moment to disconnect, then nbdkit_shutdown.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include "tools/nbdkit/control_server.h"

#include "tools/conversion_request.h"
#include "tools/filter_props.h"
#include "tools/printable.h"
#include "tools/progress.h"
#include "tools/sidecar_info.h"
#include "tools/tarvo/control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace tarvo::tools::control {

namespace {

constexpr size_t kMaxClients = 16;
// The exit status of a server whose stop interrupted a conversion: the tool's own for a
// conversion stopped part-way (run the same command to resume).
constexpr int kExitInterrupted = 130;
constexpr double kDefaultIdleSeconds = 120;
constexpr double kMaxIdleSeconds = 86400;
constexpr int kSendTimeoutSeconds = 10;
constexpr double kReservedRequestSeconds = 5;
// A client following a conversion hears from the server at least this often, progress or not, so
// its deadline measures the server and not the pace of the conversion.
constexpr double kHeartbeatSeconds = 5;

double
Now()
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
       .count();
}

// Waits for the completion of an asynchronous framework operation.
struct Completion {
   std::mutex m;
   std::condition_variable cv;
   bool done = false;
   TARVO_Status status = TARVO_SUCCESS;
   CompletionFn
   Fn()
   {
      return [this](TARVO_Status s) {
         std::lock_guard<std::mutex> lock(m);
         status = s;
         done = true;
         cv.notify_all();
      };
   }
   TARVO_Status
   Wait()
   {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [this] { return done; });
      return status;
   }
};

// One conversion: an encrypt or recrypt (private operation) or a decrypt (detach).
struct Job {
   std::string op;      // "encrypt", "recrypt", "decrypt"
   std::string filter;  // the filter it runs in
   uint64_t capacity = 0;
   uint64_t startOffset = 0;  // hard progress when it started (a resumed run starts part-way)
   double started = 0;
   ImageIOStats before{};
   uint64_t guestBytesBefore = 0;
   std::atomic<bool> stop{false};
   std::thread thread;  // joined by whoever replaces or shuts down the job (under gOpMutex)

   std::mutex m;
   std::condition_variable cv;
   uint32_t percent = 0;  // guarded by m
   uint64_t steps = 0;    // progress reports so far; guarded by m
   RateWindow window;     // bytes done over time, for the rate; guarded by m
   bool done = false;     // guarded by m
   Json outcome;          // the final answer; guarded by m, set with done
};

struct Connection {
   int fd = -1;
   bool reserved = false;  // the slot kept beyond kMaxClients: one short request, then closed
   std::thread thread;
   std::atomic<bool> finished{false};
};

std::string gImage;  // absolute path
uid_t gImageUid = 0;
std::string gSocketPath;
int gListenFd = -1;
pid_t gListenPid = 0;  // the process that listens (and so answers SO_PEERCRED)
dev_t gSocketDev = 0;
ino_t gSocketIno = 0;
std::string gRecordPath;
dev_t gRecordDev = 0;
ino_t gRecordIno = 0;
bool gRecordWritten = false;
Stack *gStack = nullptr;
uint8_t gOpenFlags = 0;  // how the plugin opened the disk; a reopen opens it the same way
double gStartedAt = 0;
int gWake[2] = {-1, -1};
std::atomic<bool> gQuit{false};
std::thread gAcceptThread;

// Stopping on SIGINT or SIGTERM (see Stopping() in the header). The handler only writes the
// signal's number into gSignalPipe; the accept thread reads it and starts gStopThread (joined by
// Shutdown), so nothing but a write runs in signal context.
int gSignalPipe[2] = {-1, -1};
struct sigaction gOldInt {}, gOldTerm {};
bool gSignalsTaken = false;
std::thread gStopThread;
std::atomic<bool> gStopping{false};    // no job starts from here on
std::atomic<bool> gRefuseGuest{false};  // guest requests are answered ESHUTDOWN
std::atomic<bool> gHurry{false};        // a second signal: no more waiting for clients to leave
std::atomic<int> gExitStatus{0};        // what the server owes its caller (StopExitStatus)
// A stop of the running conversion was asked for (stop-conversion, a signal, the server's own
// shutdown), so the filter's account of that halt is expected, not a failure. Cleared when a job
// starts.
std::atomic<bool> gStopAsked{false};
double gIdleSeconds = kDefaultIdleSeconds;  // set by Listen, before any connection

std::shared_mutex gGuestGate;  // shared: a guest request; exclusive: a reopen of the disk

std::mutex gOpMutex;
std::shared_ptr<Job> gJob;  // the current or last job; guarded by gOpMutex

std::mutex gConnMutex;
std::list<std::unique_ptr<Connection>> gConnections;  // guarded by gConnMutex

std::atomic<uint64_t> gNbdClients{0};
std::atomic<uint64_t> gReads{0}, gWrites{0}, gBytesRead{0}, gBytesWritten{0};

struct Sample {
   double t;
   uint64_t ios;
};
std::mutex gSampleMutex;
std::deque<Sample> gSamples;  // the last few seconds of (time, guest IOs); guarded by gSampleMutex

void
TakeSample()
{
   std::lock_guard<std::mutex> lock(gSampleMutex);
   double t = Now();
   if (!gSamples.empty() && t - gSamples.back().t < 0.2) return;
   gSamples.push_back({t, gReads.load() + gWrites.load()});
   while (gSamples.size() > 2 && t - gSamples.front().t > 3.0) gSamples.pop_front();
}

// Guest IOs per second over roughly the last second or two.
double
GuestIops()
{
   std::lock_guard<std::mutex> lock(gSampleMutex);
   double t = Now();
   uint64_t ios = gReads.load() + gWrites.load();
   for (const Sample &s : gSamples) {
      if (t - s.t <= 2.5 && t - s.t >= 0.5) return static_cast<double>(ios - s.ios) / (t - s.t);
   }
   if (!gSamples.empty() && t - gSamples.front().t > 0.05) {
      return static_cast<double>(ios - gSamples.front().ios) / (t - gSamples.front().t);
   }
   return 0;
}

uint64_t
HardProgress()
{
   SidecarInfo info;
   return ReadValidEncryptionSidecar(gImage, &info) && info.version == quorvelSidecarVersionBIPE
              ? info.hardProgress
              : 0;
}

Json
PropertiesJson(const Properties &p)
{
   Json o = Json::object();
   for (const auto &[n, v] : p.Items()) o[n] = v;
   return o;
}

// Error lines a filter logged while `capture` lived: what it says about a refusal.
Json
FilterLines(const LogCapture &capture)
{
   Json lines = Json::array();
   for (const auto &line : capture.Lines()) {
      if (line.level > TARVO_LOG_ERROR || line.filter == "host" || line.filter.empty()) continue;
      std::string text = line.text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      lines.push_back(line.filter + ": " + text);
      if (lines.size() >= 16) break;
   }
   return lines;
}

Json
Failure(const std::string &filter, const std::string &what, TARVO_Status status, const Json &log)
{
   return Error(status == TARVO_REFUSED ? kRefused : kGenericError,
                FailureText(gImage, filter, what, status), {{"status", status}, {"log", log}});
}

// Recorded before a detach changes anything, as the offline detach does: a detach stopped at any
// later point (or a server that dies) leaves a state the same command resumes from. Called with
// gOpMutex held.
bool
MarkDetachLocked(const std::string &name, std::string *error)
{
   Descriptor d = gStack->descriptor;
   FilterEntry *entry = d.Find(name);
   if (entry == nullptr || entry->pending == kPendingDetach) return true;
   entry->pending = kPendingDetach;
   if (!WriteDescriptor(gImage, d, error)) return false;
   gStack->descriptor = d;
   return true;
}

// Called with gOpMutex held.
bool
DropFilterLocked(const std::string &name, std::string *error)
{
   Descriptor d = gStack->descriptor;
   d.filters.erase(std::remove_if(d.filters.begin(), d.filters.end(),
                                  [&](const FilterEntry &e) { return e.name == name; }),
                   d.filters.end());
   if (!WriteDescriptor(gImage, d, error)) return false;
   gStack->descriptor = d;
   gStack->filters.erase(std::remove_if(gStack->filters.begin(), gStack->filters.end(),
                                        [&](Filter *f) { return FilterName(f) == name; }),
                         gStack->filters.end());
   return true;
}

// "an encrypt", "a recrypt", "a decrypt".
std::string
Article(const std::string &op)
{
   return op.rfind("e", 0) == 0 ? "an " : "a ";
}

// Called with gOpMutex held.
bool
JobRunningLocked()
{
   if (!gJob) return false;
   std::lock_guard<std::mutex> lock(gJob->m);
   return !gJob->done;
}

// The I/O-control filter's limit on the disk, 0 when none. Called with gOpMutex held.
int64_t
NalvLimitLocked()
{
   Filter *f = gStack->Find(kIoControlFilter);
   Properties p;
   if (f == nullptr || gStack->disk->PropertiesGet(f, &p) != TARVO_SUCCESS) return 0;
   for (const auto &[n, v] : p.Items()) {
      if (n == "limit") return strtoll(v.c_str(), nullptr, 10);
   }
   return 0;
}

// The job's progress record (tools/progress.h), as status and the progress events show it.
// `exact` reads the sidecar's marker; otherwise the last reported percentage stands for it.
// Called without job.m held.
ConversionProgress
JobProgress(Job &job, bool exact)
{
   ConversionProgress p;
   uint32_t percent;
   bool done;
   double now = Now();
   {
      std::lock_guard<std::mutex> lock(job.m);
      percent = job.percent;
      done = job.done;
      p.rate = job.window.Rate(now);
   }
   if (exact) {
      double rate = p.rate;
      p = ProgressOf(gImage, job.capacity, !done);
      p.rate = rate;
   }
   if (p.state == ConversionState::none) {
      p.operation = job.op;
      p.capacity = job.capacity;
      p.state = done ? ConversionState::paused : ConversionState::running;
      p.chunkBytes = kDefaultChunkBytes;
   }
   if (!exact) {
      uint64_t reported = job.capacity * percent / 100;
      p.done = std::max(job.startOffset, std::min(reported, job.capacity));
   }
   p.resumedAt = job.startOffset;
   p.stopping = job.stop.load();
   return p;
}

// Called with gOpMutex held.
Json
JobStatus(Job &job)
{
   ConversionProgress p = JobProgress(job, true);
   NoteLimit(&p, NalvLimitLocked());
   Json j = ProgressJson(p);
   j["filter"] = job.filter;
   j["elapsed"] = Now() - job.started;
   return j;
}

// Closes and opens the disk with no guest request inside. Two ends of a run need it:
// - a run that halted keeps the sidecar marked as being changed until the disk is opened anew; only
//   then does the same request resume it from its last recorded chunk, as it would offline;
// - after a decrypt the filter has left the stack but keeps its sidecar, key included, until its
//   close. The decrypted data is flushed first, so the key goes only once nothing needs it.
void
Reopen(const std::string &why)
{
   std::string error;
   std::lock_guard<std::mutex> op_lock(gOpMutex);
   std::unique_lock<std::shared_mutex> gate(gGuestGate);
   TARVO_Status flushed = gStack->disk->Flush();
   if (flushed != TARVO_SUCCESS) {
      nbdkit_error(
          "tarvo: control: %s",
          FailureText(gImage, "", "flush before the reopen " + why + " failed", flushed).c_str());
      return;
   }
   if (!CloseStack(gStack, &error) || !OpenStack(gStack, gOpenFlags, &error)) {
      nbdkit_error("tarvo: control: cannot reopen %s %s: %s", gImage.c_str(), why.c_str(),
                   error.c_str());
      return;
   }
   nbdkit_debug("tarvo: control: reopened %s %s", gImage.c_str(), why.c_str());
}

// Runs one job to its end on its own thread; `start` begins it with the progress and completion
// functions and returns the framework's status.
void
RunJob(std::shared_ptr<Job> job, std::function<TARVO_Status(ProgressFn, CompletionFn)> start)
{
   Completion completion;
   ProgressFn progress = [job](uint32_t percent) -> TARVO_Status {
      {
         std::lock_guard<std::mutex> lock(job->m);
         job->percent = std::min<uint32_t>(percent, 100);
         job->steps++;
         uint64_t reported = job->capacity * job->percent / 100;
         job->window.Add(Now(), std::max(job->startOffset, std::min(reported, job->capacity)));
      }
      job->cv.notify_all();
      // Stopping here halts the run between chunks with the disk consistent; it resumes from the
      // last recorded chunk.
      return job->stop.load() ? TARVO_ABORTED : TARVO_SUCCESS;
   };
   TARVO_Status status;
   Json log = Json::array();
   {
      LogCapture capture;
      status = start(progress, completion.Fn());
      // A refusal is logged while the request is set up, even when its completion reports it.
      log = FilterLines(capture);
   }
   bool ran = status == TARVO_ASYNC;
   if (ran) status = completion.Wait();
   double elapsed = Now() - job->started;
   // A server on its way out leaves the halted run to the close, which a next open resumes from.
   if (ran && status != TARVO_SUCCESS && !gQuit.load() && !gStopping.load())
      Reopen("after the " + job->op + " stopped");
   Json outcome;
   std::string error;
   if (status == TARVO_SUCCESS) {
      if (job->op == "decrypt") {
         // The filter's close removes its sidecar (after the flush in Reopen); only then does the
         // descriptor forget the filter, so a crash in between leaves a pending detach that the
         // next command finishes.
         if (!gQuit.load() && !gStopping.load()) Reopen("to close the decrypted disk's filter");
         std::lock_guard<std::mutex> lock(gOpMutex);
         if (!DropFilterLocked(job->filter, &error)) outcome = Error(kGenericError, error);
      }
      if (outcome.is_null()) {
         ImageIOStats after = GetImageIOStats();
         uint64_t written = after.bytesWritten - job->before.bytesWritten;
         uint64_t guest = gBytesWritten.load() - job->guestBytesBefore;
         outcome = Json{
             {"return",
              {{"operation", job->op},
               {"covered", job->capacity > job->startOffset ? job->capacity - job->startOffset : 0},
               {"resumed_at_bytes", job->startOffset},
               {"rewritten", written > guest ? written - guest : 0},
               {"seconds", elapsed},
               {"capacity", job->capacity}}}};
      }
   } else if (status == TARVO_ABORTED && job->stop.load()) {
      outcome =
          Error(kInterrupted, gImage + ": filter " + job->filter + ": " + job->op + " stopped",
                {{"operation", job->op}, {"reached", HardProgress()}, {"capacity", job->capacity}});
   } else {
      outcome = Failure(job->filter, job->op + " failed", status, log);
      outcome["error"]["operation"] = job->op;
   }
   {
      std::lock_guard<std::mutex> lock(job->m);
      job->outcome = outcome;
      job->done = true;
   }
   job->cv.notify_all();
   nbdkit_debug("tarvo: control: %s of %s ended: %s", job->op.c_str(), gImage.c_str(),
                StatusText(status).c_str());
}

// Starts a job unless one runs, or hands out the running one if it is the same; called with gOpMutex
// held. Sets *answer on refusal.
std::shared_ptr<Job>
StartJobLocked(const std::string &op, const std::string &filter,
               std::function<TARVO_Status(ProgressFn, CompletionFn)> start, Json *answer)
{
   if (gQuit.load() || gStopping.load()) {
      *answer = Error(kRefused, gImage + ": the server is stopping");
      return nullptr;
   }
   if (gJob) {
      bool done;
      uint32_t percent;
      std::string running = gJob->op;
      {
         std::lock_guard<std::mutex> lock(gJob->m);
         done = gJob->done;
         percent = gJob->percent;
      }
      // The same request again follows the run that is going on (after --no-wait, or from
      // another terminal); anything else waits for it to end.
      if (!done && running == op && gJob->filter == filter && !gJob->stop.load()) return gJob;
      if (!done) {
         *answer = Error(kRefused, gImage + ": filter " + gJob->filter + ": " + Article(running) +
                                       running + " is running (" + std::to_string(percent) +
                                       "%); 'tarvo status' follows it");
         return nullptr;
      }
      if (gJob->thread.joinable()) gJob->thread.join();
   }
   auto job = std::make_shared<Job>();
   job->op = op;
   job->filter = filter;
   job->capacity = gStack->disk->Capacity();
   job->startOffset = HardProgress();
   job->started = Now();
   // The run's rate counts from where it starts, not from zero.
   job->window.Add(job->started, job->startOffset);
   job->before = GetImageIOStats();
   job->guestBytesBefore = gBytesWritten.load();
   gStopAsked.store(false);
   gJob = job;
   job->thread = std::thread(RunJob, job, std::move(start));
   return job;
}

// A client that only shut its sending side (a script piping one request in) still reads; one that
// is gone entirely shows here or fails the next event's send.
bool
ClientGone(int fd)
{
   struct pollfd p {
      fd, 0, 0
   };
   return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Streams a job's progress to a client until the job ends (sending its outcome) or the client goes:
// an event when the percentage changes, one a second anyway while the run makes steps, and one
// every kHeartbeatSeconds when it makes none (a chunk waiting on a slow disk), so the client can
// tell a live server from a silent one.
void
FollowJob(int fd, const std::shared_ptr<Job> &job, const Json &id)
{
   uint64_t seen = UINT64_MAX;
   uint32_t shown = UINT32_MAX;
   double lastSent = 0;
   for (;;) {
      Json event;
      Json outcome;
      {
         std::unique_lock<std::mutex> lock(job->m);
         job->cv.wait_for(lock, std::chrono::milliseconds(250),
                          [&] { return job->done || job->steps != seen; });
         double now = Now();
         if (job->done)
            outcome = job->outcome;
         else if ((job->steps != seen && (job->percent != shown || now - lastSent >= 1.0)) ||
                  now - lastSent >= kHeartbeatSeconds) {
            seen = job->steps;
            shown = job->percent;
            lastSent = now;
            event = {{"event", "progress"},
                     {"data", {{"operation", job->op}, {"percent", job->percent}}}};
         }
      }
      if (!outcome.is_null()) {
         if (!id.is_null()) outcome["id"] = id;
         SendLine(fd, outcome);
         return;
      }
      if (!event.is_null()) {
         // The record status shows, so the follower's bar tells the same figures.
         event["data"] = ProgressJson(JobProgress(*job, false));
         if (!SendLine(fd, event)) return;
      }
      if (ClientGone(fd)) return;
   }
}

Filter *
FindFilterLocked(const Json &args, std::string *name, Json *answer)
{
   if (!args.contains("filter") || !args["filter"].is_string()) {
      *answer = Error(kInvalidRequest, "\"arguments\" needs \"filter\", a filter name");
      return nullptr;
   }
   *name = args["filter"].get<std::string>();
   // The command line's rule: only this tool's filters, by their exact names.
   if (!KnownFilter(*name)) {
      *answer = Error(kInvalidRequest, "filter '" + Printable(*name) +
                                           "' is not a filter of this tool (" + kEncryptionFilter +
                                           ": encryption, " + kIoControlFilter + ": I/O control)");
      return nullptr;
   }
   Filter *f = gStack->Find(*name);
   if (f == nullptr)
      *answer = Error(kGenericError, gImage + ": filter " + *name + ": not attached");
   return f;
}

bool
WantsWait(const Json &args)
{
   return !args.contains("wait") || !args["wait"].is_boolean() || args["wait"].get<bool>();
}

Json
Started(const std::shared_ptr<Job> &job)
{
   return Json{
       {"return",
        {{"started", job->op}, {"capacity", job->capacity}, {"done_bytes", job->startOffset}}}};
}

// Each command returns its answer, or null when it has streamed its answer itself.
Json
CmdConvert(int fd, const Json &args, const Json &id)
{
   Json answer;
   std::shared_ptr<Job> job;
   if (!args.contains("operation") || !args["operation"].is_string()) {
      return Error(kInvalidRequest,
                   "\"arguments\" needs \"operation\": \"encrypt\" or \"recrypt\"");
   }
   std::string op = args["operation"].get<std::string>();
   uint32_t code = op == "encrypt" ? 1 : op == "recrypt" ? 3 : 0;
   if (code == 0)
      return Error(kInvalidRequest, "unknown conversion '" + op + "' (encrypt or recrypt)");
   uint64_t chunkBytes = 0;
   if (args.contains("chunk-size")) {
      if (!args["chunk-size"].is_number_unsigned())
         return Error(kInvalidRequest, "\"chunk-size\" must be a number of bytes");
      chunkBytes = args["chunk-size"].get<uint64_t>();
      std::string problem = ChunkSizeProblem(chunkBytes);
      if (!problem.empty()) return Error(kInvalidRequest, problem);
   }
   {
      std::lock_guard<std::mutex> lock(gOpMutex);
      Filter *filter = gStack->Find(kEncryptionFilter);
      if (filter == nullptr)
         return Error(kGenericError, gImage + ": filter " + kEncryptionFilter + ": not attached");
      if (code == 1 && !JobRunningLocked()) {
         // An encrypt only finishes the conversion that attaching to a disk with data left pending.
         SidecarInfo info;
         if (ReadValidEncryptionSidecar(gImage, &info) &&
             info.version == quorvelSidecarVersionPlain) {
            return Json{{"return", {{"nothing", true}}}};
         }
      }
      Disk *disk = gStack->disk.get();
      job = StartJobLocked(
          op, kEncryptionFilter,
          [disk, filter, code, chunkBytes](ProgressFn p, CompletionFn c) {
             std::vector<uint8_t> data = ConversionRequest(code, chunkBytes);
             return disk->PrivateOp(filter, data.data(), data.size(), p, c);
          },
          &answer);
   }
   if (!job) return answer;
   if (!WantsWait(args)) return Started(job);
   FollowJob(fd, job, id);
   return nullptr;
}

// Takes the encryption filter off the open disk when its pending encrypt converted nothing: the
// filter's detach for delete shreds the key and deletes the sidecar (the data was never
// encrypted), with guest IO held off meanwhile, and the descriptor forgets it. The same steps and
// pending mark as the command line's. Called with gOpMutex held; the caller reopens the disk.
Json
UndoEncryptLocked(Filter *filter, const std::string &name)
{
   std::string error;
   if (!MarkDetachLocked(name, &error)) return Error(kGenericError, error);
   TARVO_Status status;
   Json log = Json::array();
   {
      std::unique_lock<std::shared_mutex> gate(gGuestGate);
      status = gStack->disk->Flush();
      if (status != TARVO_SUCCESS)
         return Failure(name, "flush before the detach failed", status, Json::array());
      LogCapture capture;
      status = gStack->disk->DetachWait(filter, true);
      log = FilterLines(capture);
   }
   if (status != TARVO_SUCCESS) return Failure(name, "detach failed", status, log);
   if (!DropFilterLocked(name, &error)) return Error(kGenericError, error);
   return Json{{"return", {{"detached", name}, {"undone", kNothingEncryptedDetachText}}}};
}

Json
CmdDetach(int fd, const Json &args, const Json &id)
{
   Json answer;
   std::string name;
   std::shared_ptr<Job> job;
   uint64_t chunkBytes = 0;  // the decrypt's chunk, as convert takes it
   if (args.contains("chunk-size")) {
      if (!args["chunk-size"].is_number_unsigned())
         return Error(kInvalidRequest, "\"chunk-size\" must be a number of bytes");
      chunkBytes = args["chunk-size"].get<uint64_t>();
      std::string problem = ChunkSizeProblem(chunkBytes);
      if (!problem.empty()) return Error(kInvalidRequest, problem);
   }
   {
      std::lock_guard<std::mutex> lock(gOpMutex);
      Filter *filter = FindFilterLocked(args, &name, &answer);
      if (filter == nullptr) return answer;
      Disk *disk = gStack->disk.get();
      if (name != kEncryptionFilter) {
         if (JobRunningLocked() && gJob->filter == name) {
            return Error(kRefused, gImage + ": filter " + name + ": " + Article(gJob->op) +
                                       gJob->op + " is running");
         }
         std::string error;
         if (!MarkDetachLocked(name, &error)) return Error(kGenericError, error);
         LogCapture capture;
         TARVO_Status status = disk->DetachWait(filter, false);
         if (status != TARVO_SUCCESS)
            return Failure(name, "detach failed", status, FilterLines(capture));
         if (!DropFilterLocked(name, &error)) return Error(kGenericError, error);
         return Json{{"return", {{"detached", name}}}};
      }
      // A pending encrypt decides what the detach can do (PendingEncryptOf); a running one is
      // refused below as any other run is.
      SidecarInfo info;
      PendingEncrypt pending = !JobRunningLocked() && ReadValidEncryptionSidecar(gImage, &info)
                                   ? PendingEncryptOf(info)
                                   : PendingEncrypt::none;
      if (pending == PendingEncrypt::partial)
         return Error(kRefused, PartialEncryptDetachText(gImage, info, gStack->disk->Capacity()));
      if (pending == PendingEncrypt::nothingConverted) {
         answer = UndoEncryptLocked(filter, name);
      } else {
         std::string error;
         if (!(JobRunningLocked() && gJob->op == "decrypt") && !MarkDetachLocked(name, &error)) {
            return Error(kGenericError, error);
         }
         job = StartJobLocked(
             "decrypt", name,
             [disk, filter, chunkBytes](ProgressFn p, CompletionFn c) {
                return StartDecrypt(disk, filter, chunkBytes, p, c);
             },
             &answer);
      }
   }
   if (answer.contains("return")) {
      // The filter left the stack but keeps its key in memory until its close.
      Reopen("to close the filter taken off");
      return answer;
   }
   if (!job) return answer;
   if (!WantsWait(args)) return Started(job);
   FollowJob(fd, job, id);
   return nullptr;
}

Json
CmdProperties(const Json &args, bool set)
{
   Json answer;
   std::string name;
   std::lock_guard<std::mutex> lock(gOpMutex);
   Filter *filter = FindFilterLocked(args, &name, &answer);
   if (filter == nullptr) return answer;
   Disk *disk = gStack->disk.get();
   Properties current;
   LogCapture capture;
   TARVO_Status status = disk->PropertiesGet(filter, &current);
   if (status != TARVO_SUCCESS)
      return Failure(name, "properties get failed", status, FilterLines(capture));
   if (set) {
      if (!args.contains("properties") || !args["properties"].is_object() ||
          args["properties"].empty()) {
         return Error(kInvalidRequest,
                      "\"arguments\" needs \"properties\", an object of NAME: \"VALUE\"");
      }
      // Every item is checked, by the command line's own rules, before the filter sees any of
      // them: a refused item leaves the filter, its sidecar and the descriptor as they were.
      PropertyItems changes;
      for (auto it = args["properties"].begin(); it != args["properties"].end(); ++it) {
         if (!it.value().is_string()) {
            return Error(kInvalidRequest, gImage + ": filter " + name + ": property '" +
                                              Printable(it.key()) + "': the value must be a string");
         }
         std::string error;
         if (!CheckPropertyItem(name, it.key(), it.value().get<std::string>(), &error))
            return Error(kInvalidRequest, gImage + ": filter " + name + ": " + error);
         changes.emplace_back(it.key(), it.value().get<std::string>());
      }
      // The filter replaces its whole list on a set, so unchanged properties go along.
      Properties list;
      for (const auto &[n, v] : current.Items()) list.Set(n, v);
      for (const auto &[n, v] : changes) list.Set(n, v);
      status = disk->PropertiesSet(filter, list);
      if (status != TARVO_SUCCESS)
         return Failure(name, "properties set failed", status, FilterLines(capture));
      current = Properties();
      status = disk->PropertiesGet(filter, &current);
      if (status != TARVO_SUCCESS)
         return Failure(name, "properties get failed", status, FilterLines(capture));
      Descriptor d = gStack->descriptor;
      if (FilterEntry *e = d.Find(name)) e->props = current.Items();
      std::string error;
      if (!WriteDescriptor(gImage, d, &error)) return Error(kGenericError, error);
      gStack->descriptor = d;
   }
   Json items = Json::array();
   for (const auto &[n, v] : current.Items()) items.push_back({n, v});
   return Json{{"return", {{"filter", name}, {"properties", items}}}};
}

Json
CmdStop()
{
   std::lock_guard<std::mutex> lock(gOpMutex);
   if (!JobRunningLocked()) return Error(kGenericError, gImage + ": no conversion is running");
   gStopAsked.store(true);
   gJob->stop.store(true);
   return Json{{"return", {{"stopping", gJob->op}}}};
}

Json
CmdStatus()
{
   Json filters = Json::array();
   Json conversion;
   size_t controlClients;
   {
      std::lock_guard<std::mutex> lock(gConnMutex);
      controlClients = 0;
      for (const auto &c : gConnections) controlClients += c->finished.load() ? 0 : 1;
   }
   double iops = GuestIops();
   {
      std::lock_guard<std::mutex> lock(gOpMutex);
      if (gJob) {
         bool done;
         {
            std::lock_guard<std::mutex> jl(gJob->m);
            done = gJob->done;
         }
         if (!done) conversion = JobStatus(*gJob);
      }
      for (Filter *f : gStack->filters) {
         Properties p;
         Json entry = {{"name", FilterName(f)}};
         if (gStack->disk->PropertiesGet(f, &p) == TARVO_SUCCESS)
            entry["properties"] = PropertiesJson(p);
         if (FilterName(f) == kIoControlFilter) {
            // Every guest IO passes the I/O-control filter, so what reaches the server is what it admits.
            entry["admitted_iops"] = iops;
         }
         filters.push_back(entry);
      }
   }
   bool encrypted;
   {
      std::lock_guard<std::mutex> lock(gOpMutex);
      encrypted = gStack->Find(kEncryptionFilter) != nullptr;
   }
   // A decrypted disk's sidecar stays until the disk closes, but records nothing pending.
   if (conversion.is_null() && encrypted) {
      SidecarInfo info;
      if (ReadValidEncryptionSidecar(gImage, &info) && info.version == quorvelSidecarVersionBIPE) {
         // Nobody runs it: paused part-way, or pending with nothing done.
         conversion = ProgressJson(ProgressFromSidecar(info, gStack->disk->Capacity(), false));
      }
   }
   return Json{{"return",
                {{"image", gImage},
                 {"pid", getpid()},
                 {"command", CommandOf(getpid())},
                 {"uptime", Now() - gStartedAt},
                 {"nbd_clients", gNbdClients.load()},
                 {"control_clients", controlClients},
                 {"guest",
                  {{"iops", iops},
                   {"reads", gReads.load()},
                   {"writes", gWrites.load()},
                   {"bytes_read", gBytesRead.load()},
                   {"bytes_written", gBytesWritten.load()}}},
                 {"conversion", conversion},
                 {"filters", filters}}}};
}

// Every command and the arguments it takes; anything else in "arguments" is refused, as the command
// line refuses an unknown option.
struct CommandRule {
   const char *name;
   std::vector<const char *> arguments;
   bool short_;  // answered at once, never streamed: served in the reserved slot too
};
const CommandRule kCommands[] = {
    {"query-commands", {}, true},
    {"query-status", {}, true},
    {"query-properties", {"filter"}, true},
    {"set-properties", {"filter", "properties"}, false},
    {"convert", {"operation", "wait", "chunk-size"}, false},
    {"detach", {"filter", "wait", "chunk-size"}, false},
    {"stop-conversion", {}, true},
};

const CommandRule *
FindCommand(const std::string &name)
{
   for (const CommandRule &c : kCommands) {
      if (name == c.name) return &c;
   }
   return nullptr;
}

// InvalidRequest for an argument the command does not take or one of the wrong type.
Json
CheckArguments(const CommandRule &rule, const Json &args)
{
   for (auto it = args.begin(); it != args.end(); ++it) {
      bool known = false;
      for (const char *a : rule.arguments) known = known || it.key() == a;
      if (!known) {
         std::string takes;
         for (const char *a : rule.arguments) takes += std::string(takes.empty() ? "" : ", ") + a;
         return Error(kInvalidRequest, "unknown argument '" + Printable(it.key()) + "' of " +
                                           rule.name + " (" +
                                           (takes.empty() ? "it takes none" : "it takes " + takes) +
                                           ")");
      }
      if (it.key() == "wait" && !it.value().is_boolean())
         return Error(kInvalidRequest, "\"wait\" must be true or false");
   }
   return Json();
}

// `reserved`: the request came through the reserved slot, where only short commands are served.
Json
Dispatch(int fd, const std::string &line, bool reserved)
{
   Json request = Json::parse(line, nullptr, false);
   if (request.is_discarded()) return Error(kInvalidRequest, "the request is not JSON");
   if (!request.is_object()) return Error(kInvalidRequest, "the request is not a JSON object");
   Json id = request.contains("id") ? request["id"] : Json();
   Json answer;
   if (!request.contains("execute") || !request["execute"].is_string()) {
      answer = Error(kInvalidRequest, "the request needs \"execute\" with a command name");
   } else if (request.contains("arguments") && !request["arguments"].is_object()) {
      answer = Error(kInvalidRequest, "\"arguments\" must be an object");
   } else {
      std::string command = request["execute"].get<std::string>();
      Json args = request.contains("arguments") ? request["arguments"] : Json::object();
      const CommandRule *rule = FindCommand(command);
      if (rule != nullptr) answer = CheckArguments(*rule, args);
      if (rule != nullptr && reserved && !rule->short_) {
         answer = Error(kRefused, "the server has " + std::to_string(kMaxClients) +
                                      " control clients already; only a stop or a query is served "
                                      "now");
      }
      if (!answer.is_null()) {
         // refused above
      } else if (command == "query-commands") {
         Json list = Json::array();
         for (const CommandRule &c : kCommands) list.push_back(c.name);
         answer = Json{{"return", list}};
      } else if (command == "query-status")
         answer = CmdStatus();
      else if (command == "query-properties")
         answer = CmdProperties(args, false);
      else if (command == "set-properties")
         answer = CmdProperties(args, true);
      else if (command == "convert")
         answer = CmdConvert(fd, args, id);
      else if (command == "detach")
         answer = CmdDetach(fd, args, id);
      else if (command == "stop-conversion")
         answer = CmdStop();
      else {
         std::string shown =
             Printable(command.size() > 64 ? command.substr(0, 64) + "..." : command);
         answer =
             Error(kCommandNotFound, "unknown command '" + shown + "' (query-commands lists them)");
      }
      if (answer.is_null()) return answer;
   }
   if (!id.is_null()) answer["id"] = id;
   return answer;
}

void
Serve(Connection *c)
{
   int fd = c->fd;
   LineReader reader(fd);
   Json greeting = {
       {"greeting",
        {{"program", "tarvo"}, {"protocol", kProtocol}, {"image", gImage}, {"pid", getpid()}}}};
   bool ok = SendLine(fd, greeting);
   // A reserved slot is lent for one short request, sent soon.
   double limit = c->reserved ? kReservedRequestSeconds : gIdleSeconds;
   double lastRequest = Now();
   while (ok && !gQuit.load()) {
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
      try {
         answer = Dispatch(fd, line, c->reserved);
      } catch (const std::exception &e) {
         answer = Error(kGenericError, std::string("the request failed: ") + e.what());
      }
      if (!answer.is_null()) ok = SendLine(fd, answer);
      if (c->reserved) break;
      lastRequest = Now();
   }
   shutdown(fd, SHUT_RDWR);
   c->finished.store(true);
}

// Called with gConnMutex held: joins connections that have ended.
void
ReapLocked()
{
   for (auto it = gConnections.begin(); it != gConnections.end();) {
      if ((*it)->finished.load()) {
         (*it)->thread.join();
         close((*it)->fd);
         it = gConnections.erase(it);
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
   if (peer.uid != 0 && peer.uid != gImageUid) {
      nbdkit_error(
          "tarvo: control: refused a client with uid %u (pid %d): only root or the image's owner "
          "(uid %u) may control %s",
          static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid),
          static_cast<unsigned>(gImageUid), gImage.c_str());
      SendLine(fd,
               Error(kPermissionDenied, "only root or the owner of " + gImage + " may control it"));
      close(fd);
      return;
   }
   // A client that does not read cannot hold a server thread in a send for longer than this.
   struct timeval sendTimeout {
      kSendTimeoutSeconds, 0
   };
   setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
   std::lock_guard<std::mutex> lock(gConnMutex);
   ReapLocked();
   size_t regular = 0;
   bool reservedBusy = false;
   for (const auto &open : gConnections) {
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
   gConnections.push_back(std::move(c));
}

// "recrypt", "tarvo convert IMAGE recrypt": the command that resumes `job`.
std::string
ResumeCommand(const Job &job)
{
   if (job.op == "decrypt") return "tarvo detach " + Printable(gImage) + " " + job.filter;
   return "tarvo convert " + Printable(gImage) + " " + job.op;
}

// The stop a signal asked for, on its own thread: halt the conversion and say so, refuse guest
// requests, let the clients go, then have nbdkit quit (which ends in Shutdown).
void
StopServing()
{
   std::shared_ptr<Job> job;
   {
      std::lock_guard<std::mutex> lock(gOpMutex);
      gStopping.store(true);
      if (JobRunningLocked()) {
         job = gJob;
         gStopAsked.store(true);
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
                 Printable(gImage).c_str(), static_cast<unsigned long>(percent),
                 ResumeCommand(*job).c_str());
         fflush(stderr);
         gExitStatus.store(kExitInterrupted);
      }
   }
   // From here on a client learns the server is going (NBD's ESHUTDOWN) rather than losing its
   // connection under a request; a well-behaved one then disconnects.
   gRefuseGuest.store(true);
   for (int i = 0; i < 200 && gNbdClients.load() > 0 && !gHurry.load() && !gQuit.load(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   nbdkit_shutdown();
}

void
OnStopSignal(int signal)
{
   int saved = errno;
   char c = static_cast<char>(signal);
   if (write(gSignalPipe[1], &c, 1) < 0) {
      // The pipe is full: a stop is on its way already.
   }
   errno = saved;
}

// Called on the accept thread when gSignalPipe is readable.
void
TakeSignals()
{
   char buf[16];
   while (read(gSignalPipe[0], buf, sizeof buf) > 0) {
   }
   if (gStopThread.joinable()) {
      gHurry.store(true);
      return;
   }
   gStopThread = std::thread(StopServing);
}

void
AcceptLoop()
{
   while (!gQuit.load()) {
      struct pollfd p[3] = {
          {gListenFd, POLLIN, 0}, {gWake[0], POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
      int rc = poll(p, gSignalPipe[0] >= 0 ? 3 : 2, 250);
      TakeSample();
      if (rc <= 0) continue;
      if (p[1].revents != 0) break;
      if (gSignalPipe[0] >= 0 && (p[2].revents & POLLIN) != 0) TakeSignals();
      if ((p[0].revents & POLLIN) == 0) continue;
      int fd = accept4(gListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Accept(fd);
   }
}

bool
SameFile(const std::string &path, dev_t dev, ino_t ino)
{
   struct stat st {};
   return lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool
WriteRecord(std::string *error)
{
   std::string text = "pid " + std::to_string(getpid()) + "\ncontrol " + gSocketPath + "\n";
   for (int attempt = 0; attempt < 2; attempt++) {
      int fd =
          open(gRecordPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST && attempt == 0) {
         // This process holds the image lock, so a record already there is one a killed server left.
         if (unlink(gRecordPath.c_str()) != 0 && errno != ENOENT) break;
         continue;
      }
      if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
         // Media this user cannot write can still be served read-only; without the record other
         // commands find the image locked instead of reaching this server.
         nbdkit_debug(
             "tarvo: control: %s: no server record %s (%s): 'tarvo status' and other commands will "
             "not reach this server",
             gImage.c_str(), gRecordPath.c_str(), strerror(errno));
         return true;
      }
      if (fd < 0) break;
      bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      struct stat st {};
      ok = ok && fstat(fd, &st) == 0;
      close(fd);
      if (!ok) break;
      gRecordDev = st.st_dev;
      gRecordIno = st.st_ino;
      gRecordWritten = true;
      return true;
   }
   *error = gImage + ": cannot write the server record " + gRecordPath + ": " + strerror(errno);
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
   if (gSocketPath.size() >= sizeof addr.sun_path) {
      *error = gImage + ": control socket path " + gSocketPath + " is too long";
      return false;
   }
   if (!ClearStaleSocket(gImage, gSocketPath, error)) return false;
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      *error = gImage + ": cannot make the control socket: " + strerror(errno);
      return false;
   }
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, gSocketPath.c_str(), gSocketPath.size());
   mode_t old = umask(0177);
   int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
   int saved = errno;
   umask(old);
   // Clients learn the server's pid from the listening socket (SO_PEERCRED), which records the
   // process that calls listen.
   if (rc != 0 || listen(fd, 16) != 0 || lstat(gSocketPath.c_str(), &st) != 0) {
      if (rc == 0) saved = errno;
      close(fd);
      *error =
          gImage + ": cannot listen on the control socket " + gSocketPath + ": " + strerror(saved);
      return false;
   }
   gSocketDev = st.st_dev;
   gSocketIno = st.st_ino;
   gListenFd = fd;
   gListenPid = getpid();
   return true;
}

}  // namespace

bool
Listen(const std::string &image, const std::string &socketPath, std::string *error)
{
   struct stat st {};
   gImage = image;
   gSocketPath = socketPath;
   gRecordPath = ServerRecordPath(image);
   if (IsRbdLocator(image)) {
      // No owner in the cluster: the user who runs the server (and root) may control it.
      st.st_uid = geteuid();
   } else if (stat(image.c_str(), &st) != 0) {
      *error = image + ": cannot stat the image: " + strerror(errno);
      return false;
   }
   gImageUid = st.st_uid;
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
      gIdleSeconds = seconds;
   }
   // Clients that come before the disk is open wait in the backlog for their greeting.
   return BindAndListen(error) && WriteRecord(error);
}

bool
AfterFork(std::string *error)
{
   if (gListenFd < 0 || getpid() == gListenPid) return true;
   // nbdkit went into the background: the socket and the record must name the serving process.
   close(gListenFd);
   gListenFd = -1;
   if (SameFile(gSocketPath, gSocketDev, gSocketIno)) unlink(gSocketPath.c_str());
   if (gRecordWritten && SameFile(gRecordPath, gRecordDev, gRecordIno)) unlink(gRecordPath.c_str());
   gRecordWritten = false;
   return BindAndListen(error) && WriteRecord(error);
}

bool
Start(Stack *stack, uint8_t openFlags, std::string *error)
{
   if (gListenFd < 0) return true;
   gStack = stack;
   gOpenFlags = openFlags;
   gStartedAt = Now();
   if (pipe2(gWake, O_CLOEXEC) != 0 || pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      *error = gImage + ": cannot start the control server: " + strerror(errno);
      return false;
   }
   // Taken over from nbdkit, whose own handler would drop the clients and leave the conversion
   // to be cut off at the close, without a word (see StopServing).
   struct sigaction sa {};
   sa.sa_handler = OnStopSignal;
   sigemptyset(&sa.sa_mask);
   sa.sa_flags = SA_RESTART;
   sigaction(SIGINT, &sa, &gOldInt);
   sigaction(SIGTERM, &sa, &gOldTerm);
   gSignalsTaken = true;
   gAcceptThread = std::thread(AcceptLoop);
   return true;
}

void
Shutdown()
{
   std::thread running;
   {
      // From here on no job starts; the one running stops at its next step.
      std::lock_guard<std::mutex> lock(gOpMutex);
      gQuit.store(true);
      if (gJob) {
         gStopAsked.store(true);
         gJob->stop.store(true);
         running = std::move(gJob->thread);
      }
   }
   if (running.joinable()) running.join();
   if (gWake[1] >= 0 && write(gWake[1], "q", 1) < 0) {
      // The accept thread also sees gQuit within its poll interval.
   }
   if (gAcceptThread.joinable()) gAcceptThread.join();
   // Nothing starts it any more; it sees gQuit while it waits for clients.
   if (gStopThread.joinable()) gStopThread.join();
   if (gSignalsTaken) {
      sigaction(SIGINT, &gOldInt, nullptr);
      sigaction(SIGTERM, &gOldTerm, nullptr);
      gSignalsTaken = false;
   }
   // Clients following the stopped run get its answer first: their threads end on their own
   // within a poll interval of seeing gQuit. Only those still busy after that are cut off.
   for (int i = 0; i < 300; i++) {
      bool busy = false;
      {
         std::lock_guard<std::mutex> lock(gConnMutex);
         for (const auto &c : gConnections) busy = busy || !c->finished.load();
      }
      if (!busy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   {
      std::lock_guard<std::mutex> lock(gConnMutex);
      for (auto &c : gConnections) shutdown(c->fd, SHUT_RDWR);
      for (auto &c : gConnections) {
         c->thread.join();
         close(c->fd);
      }
      gConnections.clear();
   }
   if (gListenFd >= 0) {
      close(gListenFd);
      gListenFd = -1;
      if (SameFile(gSocketPath, gSocketDev, gSocketIno)) unlink(gSocketPath.c_str());
   }
   if (gRecordWritten && SameFile(gRecordPath, gRecordDev, gRecordIno)) unlink(gRecordPath.c_str());
   gRecordWritten = false;
   for (int &fd : gWake) {
      if (fd >= 0) close(fd);
      fd = -1;
   }
   for (int &fd : gSignalPipe) {
      if (fd >= 0) close(fd);
      fd = -1;
   }
}

bool
Stopping()
{
   return gRefuseGuest.load(std::memory_order_relaxed);
}

int
StopExitStatus()
{
   return gExitStatus.load();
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
   if (gStopAsked.load()) {
      static const std::string refused =
          ": Failure while notifying the progress " + std::to_string(TARVO_ABORTED) + "\n";
      if (text.size() > refused.size() &&
          text.compare(text.size() - refused.size(), refused.size(), refused) == 0)
         return false;
      if (text.find(": BIPE ") != std::string::npos &&
          text.find(" halted in a consistent state for disk ") != std::string::npos)
         return false;
   }
   return true;
}

GuestIO::GuestIO()
{
   gGuestGate.lock_shared();
}
GuestIO::~GuestIO()
{
   gGuestGate.unlock_shared();
}

void
ClientOpened()
{
   gNbdClients.fetch_add(1);
}
void
ClientClosed()
{
   gNbdClients.fetch_sub(1);
}

void
CountGuestIO(bool write, uint64_t bytes)
{
   if (write) {
      gWrites.fetch_add(1, std::memory_order_relaxed);
      gBytesWritten.fetch_add(bytes, std::memory_order_relaxed);
   } else {
      gReads.fetch_add(1, std::memory_order_relaxed);
      gBytesRead.fetch_add(bytes, std::memory_order_relaxed);
   }
}

}  // namespace tarvo::tools::control
