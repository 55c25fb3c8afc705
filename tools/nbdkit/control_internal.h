// The parts of the control server (control_server.h) and the one record they share.
//
// The server is four parts over one `Server` record (gServer): the socket, its connections and the
// server record beside the image, with the stop on a signal (control_server.cpp); the command
// handlers, one {name, handler} table (control_commands.cpp); the job runner, which runs a
// conversion on its own thread and streams its progress (control_jobs.cpp); and the guest IO
// counters with their rate samples (control_rates.cpp).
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
//   Server::opMutex     stack membership, the descriptor, starting a job; never held while waiting
//                       for a job
//   Server::guestGate   closed only to change the stack or reopen the disk (see GuestIO)
//   Job::m              one job's progress and outcome
//   Server::connMutex   the list of connections
//   Server::sampleMutex the IO-rate samples
// None of them is held across a framework call that waits on guest IO, except opMutex around a
// properties set or a synchronous detach, which the filters finish without waiting for the guest.
//
// A client that goes away while it follows a conversion leaves the conversion running, as
// --no-wait does; only a "stop-conversion" request (the tool sends one on Ctrl-C), a signal to the
// server or the server's own shutdown stops it, always at the next step.
//
// A signal (SIGINT, SIGTERM) only writes into a pipe the accept thread watches; the stop itself
// runs on Server::stopThread: halt the conversion and wait for it, tell the terminal, answer guest
// requests with ESHUTDOWN, give the NBD clients a moment to disconnect, then nbdkit_shutdown.
#pragma once

#include "tools/nbdkit/control_server.h"

#include "tools/progress.h"
#include "tools/stack.h"
#include "tools/tarvo/control.h"

#include <signal.h>
#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::tools::control {

inline constexpr size_t kMaxClients = 16;
// The exit status of a server whose stop interrupted a conversion: the tool's own for a
// conversion stopped part-way (run the same command to resume).
inline constexpr int kExitInterrupted = 130;
inline constexpr double kDefaultIdleSeconds = 120;
inline constexpr double kMaxIdleSeconds = 86400;
inline constexpr int kSendTimeoutSeconds = 10;
inline constexpr double kReservedRequestSeconds = 5;
// A client following a conversion hears from the server at least this often, progress or not, so
// its deadline measures the server and not the pace of the conversion.
inline constexpr double kHeartbeatSeconds = 5;
// How long a backup taken while a conversion runs waits for the run to leave a sidecar the filter
// leaves, at most.
inline constexpr double kBackupSettleSeconds = 10;

inline double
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
   std::thread thread;  // joined by whoever replaces or shuts down the job (under Server::opMutex)

   std::mutex m;
   std::condition_variable cv;
   uint32_t percent = 0;  // guarded by m
   uint64_t steps = 0;    // progress reports so far; guarded by m
   RateWindow window;     // bytes done over time, for the rate; guarded by m
   // The most the sidecar's marker has been read to say (a report's whole percent lags it); the
   // window's samples never go below it. Guarded by m.
   uint64_t markerDone = 0;
   bool done = false;     // guarded by m
   Json outcome;          // the final answer; guarded by m, set with done
};

struct Connection {
   int fd = -1;
   bool reserved = false;  // the slot kept beyond kMaxClients: one short request, then closed
   std::thread thread;
   std::atomic<bool> finished{false};
};

// Guest requests pass it (Enter/Leave, through GuestIO); a change of the stack closes it: requests
// that come meanwhile wait at it, those inside finish first. Closing wins over arrivals, so a
// steady stream of guest requests cannot keep a reopen waiting. Closed only with opMutex held.
class GuestGate {
 public:
   void
   Enter()
   {
      for (;;) {
         inside_.fetch_add(1);
         if (!closed_.load()) return;
         Leave();
         std::unique_lock<std::mutex> lock(m_);
         cv_.wait(lock, [this] { return !closed_.load(); });
      }
   }
   void
   Leave()
   {
      if (inside_.fetch_sub(1) == 1 && closed_.load()) {
         std::lock_guard<std::mutex> lock(m_);
         cv_.notify_all();
      }
   }
   void
   Close()
   {
      closed_.store(true);
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return inside_.load() == 0; });
   }
   void
   Open()
   {
      {
         std::lock_guard<std::mutex> lock(m_);
         closed_.store(false);
      }
      cv_.notify_all();
   }

 private:
   std::atomic<uint64_t> inside_{0};
   std::atomic<bool> closed_{false};
   std::mutex m_;
   std::condition_variable cv_;
};
struct Sample {
   double t;
   uint64_t ios;
};

// Everything the server keeps, in one place. Written before the accept thread starts (Listen,
// AfterFork, Start) unless a field says how it is guarded.
struct Server {
   std::string image;  // absolute path
   uid_t imageUid = 0;
   std::string socketPath;
   int listenFd = -1;
   pid_t listenPid = 0;  // the process that listens (and so answers SO_PEERCRED)
   dev_t socketDev = 0;
   ino_t socketIno = 0;
   std::string recordPath;
   dev_t recordDev = 0;
   ino_t recordIno = 0;
   bool recordWritten = false;
   int recordFd = -1;       // held open while the record is ours (see RemoveRecord)
   std::string recordText;  // what was written to it
   Stack *stack = nullptr;
   uint8_t openFlags = 0;  // how the plugin opened the disk; a reopen opens it the same way
   double startedAt = 0;
   int wake[2] = {-1, -1};
   std::atomic<bool> quit{false};
   std::thread acceptThread;

   // Stopping on SIGINT or SIGTERM (see Stopping() in the header). The handler only writes the
   // signal's number into signalPipe; the accept thread reads it and starts stopThread (joined by
   // Shutdown), so nothing but a write runs in signal context.
   int signalPipe[2] = {-1, -1};
   struct sigaction oldInt {}, oldTerm {};
   bool signalsTaken = false;
   std::thread stopThread;
   std::atomic<bool> stopping{false};    // no job starts from here on
   std::atomic<bool> refuseGuest{false};  // guest requests are answered ESHUTDOWN
   std::atomic<bool> hurry{false};        // a second signal: no more waiting for clients to leave
   std::atomic<int> exitStatus{0};        // what the server owes its caller (StopExitStatus)
   // A stop of the running conversion was asked for (stop-conversion, a signal, the server's own
   // shutdown), so the filter's account of that halt is expected, not a failure. Cleared when a job
   // starts.
   std::atomic<bool> stopAsked{false};
   // The server has stunned the disk (a backup holds it still for its copy): a running conversion's
   // halt for a stun is then its own doing, not a failure. Never cleared, since the filter may tell
   // of the halt only after the unstun.
   std::atomic<bool> stunnedByServer{false};
   double idleSeconds = kDefaultIdleSeconds;  // set by Listen, before any connection

   GuestGate guestGate;  // every guest request passes it (GuestIO)
   // What the plugin recomputes from the stack after it changed (called quiesced); see Start.
   std::function<void()> stackChanged;

   std::mutex opMutex;
   std::shared_ptr<Job> job;  // the current or last job; guarded by opMutex

   std::mutex connMutex;
   std::list<std::unique_ptr<Connection>> connections;  // guarded by connMutex

   std::atomic<uint64_t> nbdClients{0};
   std::atomic<uint64_t> reads{0}, writes{0}, bytesRead{0}, bytesWritten{0};
   std::mutex sampleMutex;
   std::deque<Sample> samples;  // the last few seconds of (time, guest IOs); guarded by sampleMutex
};
extern Server gServer;

// Guest IO held off for its life: no request is inside the disk and new ones wait.
class Quiesce {
 public:
   Quiesce()
   {
      gServer.guestGate.Close();
   }
   ~Quiesce()
   {
      gServer.guestGate.Open();
   }
   Quiesce(const Quiesce &) = delete;
   Quiesce &operator=(const Quiesce &) = delete;
};

// The rate samples (control_rates.cpp).
void TakeSample();
// Guest IOs per second over roughly the last second or two.
double GuestIops();

// The job runner (control_jobs.cpp).
uint64_t HardProgress();
// "an " or "a ", for "an encrypt", "a recrypt", "a decrypt".
std::string Article(const std::string &op);
// Called with opMutex held.
bool JobRunningLocked();
Json JobStatus(Job &job);
// Closes and opens the disk; called quiesced, with opMutex held. `afterClose` (may be
// empty) runs while the disk is closed; false when it or the reopen failed.
bool ReopenQuiesced(const std::string &why, const std::function<bool(std::string *)> &afterClose,
                    std::string *error);
void Reopen(const std::string &why);
std::shared_ptr<Job> StartJobLocked(const std::string &op, const std::string &filter,
                                    std::function<TARVO_Status(ProgressFn, CompletionFn)> start,
                                    Json *answer);
void FollowJob(int fd, const std::shared_ptr<Job> &job, const Json &id);

// The command handlers (control_commands.cpp).
Json Failure(const std::string &filter, const std::string &what, TARVO_Status status,
             uint64_t since);
bool DropFilterLocked(const std::string &name, std::string *error);
// One request line; null when the handler streamed its answer itself. `reserved`: the request
// came through the reserved slot, where only short commands are served. `passed`: the descriptors
// that came with it; a handler that keeps one takes it out, the caller closes the rest.
Json Dispatch(int fd, const std::string &line, bool reserved, std::vector<int> *passed);

}  // namespace tarvo::tools::control
