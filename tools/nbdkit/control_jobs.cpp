// The job runner: one conversion at a time on its own thread, its progress streamed to the
// clients that follow it, and the reopen of the disk at its end (see control_internal.h).
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include "tools/nbdkit/control_internal.h"

#include "tools/conversion_request.h"
#include "tools/operations.h"
#include "tools/printable.h"
#include "tools/progress.h"
#include "tools/sidecar_info.h"

#include <algorithm>
#include <chrono>
#include <poll.h>

namespace tarvo::tools::control {

uint64_t
HardProgress()
{
   return ConversionReached(gServer.image);
}

// "an encrypt", "a recrypt", "a decrypt".
std::string
Article(const std::string &op)
{
   return op.rfind("e", 0) == 0 ? "an " : "a ";
}

// Called with opMutex held.
bool
JobRunningLocked()
{
   if (!gServer.job) return false;
   std::lock_guard<std::mutex> lock(gServer.job->m);
   return !gServer.job->done;
}

// The I/O-control filter's limit on the disk, 0 when none. Called with opMutex held.
int64_t
NalvLimitLocked()
{
   Filter *f = gServer.stack->Find(kIoControlFilter);
   Properties p;
   if (f == nullptr || gServer.stack->disk->PropertiesGet(f, &p) != TARVO_SUCCESS) return 0;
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
   {
      std::lock_guard<std::mutex> lock(job.m);
      percent = job.percent;
      done = job.done;
   }
   if (exact) p = ProgressOf(gServer.image, job.capacity, !done);
   {
      // The marker read is a sample too: reports come by whole percents only, so without it a
      // large disk's first seconds would show no rate while its chunks go by.
      std::lock_guard<std::mutex> lock(job.m);
      double now = Now();
      if (exact && !done && p.state == ConversionState::running && p.done > job.markerDone) {
         job.markerDone = std::min(p.done, job.capacity);
         job.window.Add(now, job.markerDone);
      }
      p.rate = job.window.Rate(now);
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

// Called with opMutex held.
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
bool
ReopenQuiesced(const std::string &why, const std::function<bool(std::string *)> &afterClose,
               std::string *error)
{
   TARVO_Status flushed = gServer.stack->disk->Flush();
   if (flushed != TARVO_SUCCESS) {
      *error =
          FailureText(gServer.image, "", "flush before the reopen " + why + " failed", flushed);
      return false;
   }
   if (!CloseStack(gServer.stack, error)) {
      *error = "cannot reopen " + gServer.image + " " + why + ": " + *error;
      return false;
   }
   bool changed = !afterClose || afterClose(error);
   std::string openError;
   if (!OpenStack(gServer.stack, gServer.openFlags, &openError)) {
      *error = "cannot reopen " + gServer.image + " " + why + ": " + openError;
      return false;
   }
   if (gServer.stackChanged) gServer.stackChanged();
   nbdkit_debug("tarvo: control: reopened %s %s", gServer.image.c_str(), why.c_str());
   return changed;
}

void
Reopen(const std::string &why)
{
   std::string error;
   std::lock_guard<std::mutex> op_lock(gServer.opMutex);
   Quiesce quiet;
   if (!ReopenQuiesced(why, nullptr, &error)) nbdkit_error("tarvo: control: %s", error.c_str());
}

namespace {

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
         job->window.Add(Now(), std::max({job->startOffset, job->markerDone,
                                          std::min(reported, job->capacity)}));
      }
      job->cv.notify_all();
      // Stopping here halts the run between chunks with the disk consistent; it resumes from the
      // last recorded chunk.
      return job->stop.load() ? TARVO_ABORTED : TARVO_SUCCESS;
   };
   // A refusal is told while the request is set up, even when its completion reports it.
   uint64_t since = gServer.stack->disk->ReasonSerial();
   TARVO_Status status = start(progress, completion.Fn());
   bool ran = status == TARVO_ASYNC;
   if (ran) status = completion.Wait();
   double elapsed = Now() - job->started;
   // A server on its way out leaves the halted run to the close, which a next open resumes from.
   if (ran && status != TARVO_SUCCESS && !gServer.quit.load() && !gServer.stopping.load())
      Reopen("after the " + job->op + " stopped");
   Json outcome;
   std::string error;
   if (status == TARVO_SUCCESS) {
      if (job->op == "decrypt") {
         // The filter's close removes its sidecar (after the flush of the reopen); only then does
         // the descriptor forget the filter, so a crash in between leaves a pending detach that
         // the next command finishes.
         std::lock_guard<std::mutex> lock(gServer.opMutex);
         bool tried = false, dropped = false;
         if (!gServer.quit.load() && !gServer.stopping.load()) {
            Quiesce quiet;
            std::string reopenError;
            auto drop = [&](std::string *) {
               tried = true;
               dropped = DropFilterLocked(job->filter, &error);
               return dropped;
            };
            if (!ReopenQuiesced("to close the decrypted disk's filter", drop, &reopenError) &&
                (!tried || dropped))
               nbdkit_error("tarvo: control: %s", reopenError.c_str());
         }
         if (!tried) dropped = DropFilterLocked(job->filter, &error);
         if (!dropped) outcome = Error(kGenericError, error);
      }
      if (outcome.is_null()) {
         ImageIOStats after = GetImageIOStats();
         uint64_t written = after.bytesWritten - job->before.bytesWritten;
         uint64_t guest = gServer.bytesWritten.load() - job->guestBytesBefore;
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
      outcome = Error(
          kInterrupted, gServer.image + ": filter " + job->filter + ": " + job->op + " stopped",
          {{"operation", job->op}, {"reached", HardProgress()}, {"capacity", job->capacity}});
   } else {
      outcome = Failure(job->filter, job->op + " failed", status, since);
      outcome["error"]["operation"] = job->op;
   }
   {
      std::lock_guard<std::mutex> lock(job->m);
      job->outcome = outcome;
      job->done = true;
   }
   job->cv.notify_all();
   nbdkit_debug("tarvo: control: %s of %s ended: %s", job->op.c_str(), gServer.image.c_str(),
                StatusText(status).c_str());
}

}  // namespace

// Starts a job unless one runs, or hands out the running one if it is the same; called with opMutex
// held. Sets *answer on refusal.
std::shared_ptr<Job>
StartJobLocked(const std::string &op, const std::string &filter,
               std::function<TARVO_Status(ProgressFn, CompletionFn)> start, Json *answer)
{
   if (gServer.quit.load() || gServer.stopping.load()) {
      *answer = Error(kRefused, gServer.image + ": the server is stopping");
      return nullptr;
   }
   if (gServer.job) {
      bool done;
      uint32_t percent;
      std::string running = gServer.job->op;
      {
         std::lock_guard<std::mutex> lock(gServer.job->m);
         done = gServer.job->done;
         percent = gServer.job->percent;
      }
      // The same request again follows the run that is going on (after --no-wait, or from
      // another terminal); anything else waits for it to end.
      if (!done && running == op && gServer.job->filter == filter && !gServer.job->stop.load())
         return gServer.job;
      if (!done) {
         *answer = Error(kRefused, gServer.image + ": filter " + gServer.job->filter + ": " +
                                       Article(running) + running + " is running (" +
                                       std::to_string(percent) + "%); 'tarvo status' follows it");
         return nullptr;
      }
      if (gServer.job->thread.joinable()) gServer.job->thread.join();
   }
   auto job = std::make_shared<Job>();
   job->op = op;
   job->filter = filter;
   job->capacity = gServer.stack->disk->Capacity();
   job->startOffset = HardProgress();
   job->started = Now();
   // The run's rate counts from where it starts, not from zero.
   job->window.Add(job->started, job->startOffset);
   job->before = GetImageIOStats();
   job->guestBytesBefore = gServer.bytesWritten.load();
   gServer.stopAsked.store(false);
   gServer.job = job;
   job->thread = std::thread(RunJob, job, std::move(start));
   return job;
}

namespace {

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

}  // namespace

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


}  // namespace tarvo::tools::control
