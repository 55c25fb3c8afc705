// The command handlers of the control protocol and their table (see control_internal.h and
// tools/tarvo/control.h).
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include "tools/nbdkit/control_internal.h"

#include "tools/backup_copy.h"
#include "tools/conversion_request.h"
#include "tools/filter_props.h"
#include "tools/messages.h"
#include "tools/operations.h"
#include "tools/printable.h"
#include "tools/progress.h"
#include "tools/sidecar_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarvo::tools::control {

namespace {

Json
PropertiesJson(const Properties &p)
{
   Json o = Json::object();
   for (const auto &[n, v] : p.Items()) o[n] = v;
   return o;
}

}  // namespace

// A failed request in words, from the reason the filter told after the record numbered `since`
// (the disk's ReasonSerial before the request); the facts go along for programs.
Json
Failure(const std::string &filter, const std::string &what, TARVO_Status status, uint64_t since)
{
   ReasonRecord reason = gServer.stack->disk->LastReason(since);
   Json facts = {{"name", ReasonName(reason.facts.reason)},
                 {"code", static_cast<uint32_t>(reason.facts.reason)},
                 {"filter", reason.filter},
                 {"status", reason.facts.status},
                 {"operation_code", reason.facts.operation},
                 {"pending_operation_code", reason.facts.pendingOperation},
                 {"operation", OperationText(reason.facts.operation)},
                 {"pending_operation", OperationText(reason.facts.pendingOperation)},
                 {"percent", reason.facts.percent},
                 {"bytes", reason.facts.bytes},
                 {"chunk_bytes", reason.facts.chunkBytes},
                 {"consistent", reason.facts.consistent != 0}};
   return Error(status == TARVO_REFUSED ? kRefused : kGenericError,
                FailureSentence(gServer.image, filter, what, status, reason, gServer.image),
                {{"status", status}, {"filter", filter}, {"what", what}, {"reason", facts}});
}

namespace {

// Recorded before a detach changes anything, as the offline detach does (MarkDetach): a detach
// stopped at any later point (or a server that dies) leaves a state the same command resumes from.
// A detach resumed on this disk finds its mark there already. Called with opMutex held.
bool
MarkDetachLocked(const std::string &name, std::string *error)
{
   const FilterEntry *entry = gServer.stack->descriptor.Find(name);
   if (entry == nullptr || entry->pending == kPendingDetach) return true;
   return MarkDetach(*gServer.stack, name, error);
}

}  // namespace

// Called with opMutex held.
bool
DropFilterLocked(const std::string &name, std::string *error)
{
   return DropFilter(*gServer.stack, name, error);
}

namespace {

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
   Filter *f = gServer.stack->Find(*name);
   if (f == nullptr)
      *answer = Error(kGenericError, gServer.image + ": filter " + *name + ": not attached");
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
   uint32_t code = ConversionCode(op);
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
      std::lock_guard<std::mutex> lock(gServer.opMutex);
      Filter *filter = gServer.stack->Find(kEncryptionFilter);
      if (filter == nullptr)
         return Error(kGenericError,
                      gServer.image + ": filter " + kEncryptionFilter + ": not attached");
      if (code == 1 && !JobRunningLocked()) {
         // An encrypt only finishes the conversion that attaching to a disk with data left pending.
         SidecarInfo info;
         if (ReadValidEncryptionSidecar(gServer.image, &info) &&
             info.version == quorvelSidecarVersionPlain) {
            return Json{{"return", {{"nothing", true}}}};
         }
      }
      Stack *stack = gServer.stack;
      job = StartJobLocked(
          op, kEncryptionFilter,
          [stack, filter, code, chunkBytes](ProgressFn p, CompletionFn c) {
             return StartConversion(*stack, filter, code, chunkBytes, p, c);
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
// encrypted), with guest IO held off meanwhile, and the descriptor forgets it; then the disk is
// reopened, since the filter keeps its key in memory until its close. The same steps and pending
// mark as the command line's. Called with opMutex held.
Json
UndoEncryptLocked(Filter *filter, const std::string &name)
{
   std::string error;
   if (!MarkDetachLocked(name, &error)) return Error(kGenericError, error);
   TARVO_Status status;
   uint64_t since = gServer.stack->disk->ReasonSerial();
   Quiesce quiet;
   status = gServer.stack->disk->Flush();
   if (status != TARVO_SUCCESS)
      return Failure(name, "flush before the detach failed", status, since);
   status = gServer.stack->disk->DetachWait(filter, true);
   if (status != TARVO_SUCCESS) return Failure(name, "detach failed", status, since);
   if (!DropFilterLocked(name, &error)) return Error(kGenericError, error);
   if (!ReopenQuiesced("to close the filter taken off", nullptr, &error))
      nbdkit_error("tarvo: control: %s", error.c_str());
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
      std::lock_guard<std::mutex> lock(gServer.opMutex);
      Filter *filter = FindFilterLocked(args, &name, &answer);
      if (filter == nullptr) return answer;
      Disk *disk = gServer.stack->disk.get();
      if (name != kEncryptionFilter) {
         if (JobRunningLocked() && gServer.job->filter == name) {
            return Error(kRefused, gServer.image + ": filter " + name + ": " +
                                       Article(gServer.job->op) + gServer.job->op + " is running");
         }
         std::string error;
         if (!MarkDetachLocked(name, &error)) return Error(kGenericError, error);
         // Guest IO paced by the filter drains through it before it goes.
         Quiesce quiet;
         uint64_t since = disk->ReasonSerial();
         TARVO_Status status = disk->DetachWait(filter, false);
         if (status != TARVO_SUCCESS) return Failure(name, "detach failed", status, since);
         if (!DropFilterLocked(name, &error)) return Error(kGenericError, error);
         if (gServer.stackChanged) gServer.stackChanged();
         return Json{{"return", {{"detached", name}}}};
      }
      // A pending encrypt decides what the detach can do (PendingEncryptOf); a running one is
      // refused below as any other run is.
      SidecarInfo info;
      PendingEncrypt pending =
          !JobRunningLocked() && ReadValidEncryptionSidecar(gServer.image, &info)
              ? PendingEncryptOf(info)
              : PendingEncrypt::none;
      if (pending == PendingEncrypt::partial)
         return Error(kRefused, PartialEncryptDetachText(gServer.image, info,
                                                         gServer.stack->disk->Capacity()));
      if (pending == PendingEncrypt::nothingConverted) {
         answer = UndoEncryptLocked(filter, name);
      } else {
         std::string error;
         if (!(JobRunningLocked() && gServer.job->op == "decrypt") &&
             !MarkDetachLocked(name, &error)) {
            return Error(kGenericError, error);
         }
         Stack *stack = gServer.stack;
         job = StartJobLocked(
             "decrypt", name,
             [stack, filter, chunkBytes](ProgressFn p, CompletionFn c) {
                return StartDecrypt(*stack, filter, chunkBytes, p, c);
             },
             &answer);
      }
   }
   if (!job) return answer;
   if (!WantsWait(args)) return Started(job);
   FollowJob(fd, job, id);
   return nullptr;
}

// Attaches a filter to the served disk as the command line does to a closed one: guest IO is held
// off (requests that come meanwhile wait, those inside finish), the disk is closed, the attach runs
// with its pending mark (AttachFilter), and the disk is opened again with the new stack. The NBD
// connections stay; their requests go on once the disk is open. An encryption filter attached to a
// disk with data leaves its encrypt pending, as offline: a convert request runs it.
Json
CmdAttach(const Json &args)
{
   if (!args.contains("filter") || !args["filter"].is_string())
      return Error(kInvalidRequest, "\"arguments\" needs \"filter\", a filter name");
   std::string name = args["filter"].get<std::string>();
   if (!KnownFilter(name)) {
      return Error(kInvalidRequest, "filter '" + Printable(name) +
                                        "' is not a filter of this tool (" + kEncryptionFilter +
                                        ": encryption, " + kIoControlFilter + ": I/O control)");
   }
   bool isNew = args.contains("new") && args["new"].is_boolean() && args["new"].get<bool>();
   bool takeBack = args.contains("take-back") && args["take-back"].is_boolean() &&
                   args["take-back"].get<bool>();
   PropertyItems props;
   if (args.contains("properties")) {
      const Json &list = args["properties"];
      if (!list.is_array())
         return Error(kInvalidRequest, "\"properties\" must be an array of [NAME, VALUE] strings");
      for (const Json &item : list) {
         if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string())
            return Error(kInvalidRequest,
                         "\"properties\" must be an array of [NAME, VALUE] strings");
         std::string n = item[0].get<std::string>(), v = item[1].get<std::string>(), error;
         // The command line's own check, before anything changes.
         if (!CheckPropertyItem(name, n, v, &error))
            return Error(kInvalidRequest, gServer.image + ": filter " + name + ": " + error);
         bool replaced = false;
         for (auto &p : props) {
            if (p.first == n) {
               p.second = v;
               replaced = true;
            }
         }
         if (!replaced) props.emplace_back(n, v);
      }
   }
   std::lock_guard<std::mutex> lock(gServer.opMutex);
   if (gServer.quit.load() || gServer.stopping.load())
      return Error(kRefused, gServer.image + ": the server is stopping");
   if (gServer.stack->readOnly) {
      return Error(kRefused, gServer.image + ": filter " + name +
                                 ": the server serves the disk read-only, so nothing can be "
                                 "attached to it; stop the server and attach offline");
   }
   if (JobRunningLocked()) {
      uint32_t percent;
      {
         std::lock_guard<std::mutex> jl(gServer.job->m);
         percent = gServer.job->percent;
      }
      return Error(kRefused, gServer.image + ": filter " + gServer.job->filter + ": " +
                                 Article(gServer.job->op) + gServer.job->op + " is running (" +
                                 std::to_string(percent) +
                                 "%); attach when it has ended ('tarvo status' follows it)");
   }
   std::string refusal = AttachRefusal(*gServer.stack, name, isNew);
   if (!refusal.empty()) return Error(kGenericError, refusal);
   if (takeBack) {
      return Error(kGenericError, gServer.image + ": filter " + name +
                                      ": --take-back given, but no sidecar of " + name +
                                      " lies beside the image unlisted; nothing was changed");
   }
   if (!ExistingSidecars(gServer.stack->path, name).empty()) {
      // A server only opens a disk whose sidecars its descriptor lists: one that came later is
      // not this server's to take back or replace.
      return Error(
          kGenericError,
          gServer.image + ": filter " + name +
              ": a sidecar of it lies beside the image though "
              "the descriptor does not list it; nothing was changed: stop the server and run "
              "'tarvo attach " +
              Printable(gServer.image) + " " + name + "' to deal with it");
   }
   Filter *filter = nullptr;
   std::string error;
   if (!LoadNamedFilter(gServer.image, name, &filter, &error)) return Error(kGenericError, error);
   bool attached = false;
   std::string attachError;
   {
      Quiesce quiet;
      auto attach = [&](std::string *) {
         attached = AttachFilter(*gServer.stack, filter, name, &props, isNew, &attachError);
         return attached;
      };
      ReopenQuiesced("to attach " + name, attach, &error);
      bool reopened = gServer.stack->disk->IsOpen();
      if (attached && !reopened) {
         // The disk does not open with the filter: it comes off again (its key, if it made one,
         // never guarded any data), so the disk goes on serving as it was.
         std::string ignored;
         Descriptor before = gServer.stack->descriptor;
         before.filters.pop_back();
         if (gServer.stack->disk->RollbackAttach(filter) == TARVO_SUCCESS &&
             WriteDescriptor(gServer.stack->path, before, &ignored)) {
            gServer.stack->descriptor = before;
            gServer.stack->filters.pop_back();
         }
         if (!OpenStack(gServer.stack, gServer.openFlags, &ignored))
            nbdkit_error("tarvo: control: cannot reopen %s: %s", gServer.image.c_str(),
                         ignored.c_str());
         if (gServer.stackChanged) gServer.stackChanged();
         return Error(kGenericError, error);
      }
      if (!reopened) nbdkit_error("tarvo: control: %s", error.c_str());
      if (!attached && attachError.empty()) attachError = error;
   }
   if (!attached) return Error(kGenericError, attachError);
   Json items = Json::array();
   for (const auto &[n, v] : props) items.push_back({n, v});
   return Json{{"return",
                {{"attached", name},
                 {"properties", items},
                 {"encrypt_pending", name == kEncryptionFilter && !isNew}}}};
}

Json
CmdProperties(const Json &args, bool set)
{
   Json answer;
   std::string name;
   std::lock_guard<std::mutex> lock(gServer.opMutex);
   Filter *filter = FindFilterLocked(args, &name, &answer);
   if (filter == nullptr) return answer;
   PropertyItems changes;
   if (set) {
      if (!args.contains("properties") || !args["properties"].is_object() ||
          args["properties"].empty()) {
         return Error(kInvalidRequest,
                      "\"arguments\" needs \"properties\", an object of NAME: \"VALUE\"");
      }
      // Every item is checked, by the command line's own rules, before the filter sees any of
      // them: a refused item leaves the filter, its sidecar and the descriptor as they were.
      for (auto it = args["properties"].begin(); it != args["properties"].end(); ++it) {
         if (!it.value().is_string()) {
            return Error(kInvalidRequest, gServer.image + ": filter " + name + ": property '" +
                                              Printable(it.key()) +
                                              "': the value must be a string");
         }
         std::string error;
         if (!CheckPropertyItem(name, it.key(), it.value().get<std::string>(), &error))
            return Error(kInvalidRequest, gServer.image + ": filter " + name + ": " + error);
         changes.emplace_back(it.key(), it.value().get<std::string>());
      }
   }
   Properties current;
   StepFailure failure;
   uint64_t since = gServer.stack->disk->ReasonSerial();
   if (!ApplyProperties(*gServer.stack, filter, name, changes, &current, &failure)) {
      if (failure.status == TARVO_SUCCESS) return Error(kGenericError, failure.text);
      return Failure(name, failure.what, failure.status, since);
   }
   Json items = Json::array();
   for (const auto &[n, v] : current.Items()) items.push_back({n, v});
   return Json{{"return", {{"filter", name}, {"properties", items}}}};
}

// The checks a descriptor passed for a backup must pass: the empty regular file the tool has just
// created for it (mode 0600), open for writing. Anything else (a pipe, a device, a file with data,
// one open only for reading, one others may read) is refused before a byte of the key is read.
std::string
BackupTargetProblem(int fd, const char *what)
{
   struct stat st {};
   int flags = fcntl(fd, F_GETFL);
   if (flags < 0 || fstat(fd, &st) != 0)
      return std::string("the descriptor passed for ") + what + " cannot be used";
   if ((flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY)
      return std::string("the descriptor passed for ") + what + " is not open for writing";
   if (!S_ISREG(st.st_mode))
      return std::string("the descriptor passed for ") + what + " is not a regular file";
   if (st.st_size != 0) return std::string("the file passed for ") + what + " is not empty";
   // The copy holds the key: a file others may read would hand it to them.
   if ((st.st_mode & 077) != 0)
      return std::string("the file passed for ") + what +
             " may be read or written by others than its owner (a backup is made mode 0600)";
   return "";
}

bool
WriteAllSynced(int fd, const uint8_t *p, size_t length)
{
   off_t at = 0;
   while (length > 0) {
      ssize_t n = pwrite(fd, p, length, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      at += n;
      length -= static_cast<size_t>(n);
   }
   return fsync(fd) == 0;
}

// A backup of the served disk: the copy `tarvo backup` takes offline, written into the files the
// tool created and passed along (the key never enters the protocol's text). The stack cannot
// change meanwhile (opMutex), and the sidecar is read at one moment: guest IO is held off and the
// disk stunned, so a running conversion stops between its sidecar writes (a chunk may be in flight,
// which its journal rebuilds, as after any halt) and goes on once the copy is in memory.
Json
CmdBackup(const Json &args, std::vector<int> *passed)
{
   bool clear = args.contains("clear") && args["clear"].get<bool>();
   std::vector<int> files;
   files.swap(*passed);
   struct Closer {
      std::vector<int> &fds;
      ~Closer()
      {
         for (int d : fds) close(d);
      }
   } closer{files};
   if (files.empty() || files.size() > 2)
      return Error(kInvalidRequest,
                   "backup needs the file to write passed with the request "
                   "(and the seal record's file for a sealed disk)");
   const char *names[] = {"the backup", "the seal record"};
   for (size_t i = 0; i < files.size(); i++) {
      std::string problem = BackupTargetProblem(files[i], names[i]);
      if (!problem.empty()) return Error(kInvalidRequest, gServer.image + ": " + problem);
   }
   if (files.size() == 2) {
      struct stat a {
      }, b{};
      if (fstat(files[0], &a) != 0 || fstat(files[1], &b) != 0 ||
          (a.st_dev == b.st_dev && a.st_ino == b.st_ino))
         return Error(kInvalidRequest, gServer.image +
                                           ": the backup and the seal record were passed as one "
                                           "file");
   }
   std::unique_ptr<BackupCopy> copy;
   std::string error;
   // A stun can find a run between two writes that only together make a sidecar the filter
   // leaves (the journal grown for a larger chunk, the header not yet telling): the run goes on
   // for a moment and the copy is taken again. Without a run such a sidecar stays as it is, and
   // the answer is the offline backup's.
   double giveUp = Now() + kBackupSettleSeconds;
   for (double pause = 0.01;; pause = std::min(pause * 2, 0.2)) {
      bool running;
      {
         std::lock_guard<std::mutex> lock(gServer.opMutex);
         if (gServer.quit.load() || gServer.stopping.load())
            return Error(kRefused, gServer.image + ": the server is stopping");
         if (gServer.stack->Find(kEncryptionFilter) == nullptr)
            return Error(kGenericError,
                         gServer.image + ": filter " + kEncryptionFilter + ": not attached");
         if (!gServer.stack->disk->IsOpen())
            return Error(kGenericError, gServer.image + ": the server has the disk closed");
         running = JobRunningLocked();
         copy = std::make_unique<BackupCopy>();
         Quiesce quiet;
         gServer.stunnedByServer.store(true);
         TARVO_Status stunned = gServer.stack->disk->Stun();
         bool ok = stunned == TARVO_SUCCESS &&
                   CollectBackup(gServer.image, gServer.image, clear, copy.get(), &error);
         gServer.stack->disk->Unstun();
         if (stunned != TARVO_SUCCESS)
            return Error(kGenericError, gServer.image +
                                            ": the disk could not be held still for the "
                                            "copy; nothing was written");
         if (ok) break;
         if (!copy->notYetWhole || !running || Now() + pause > giveUp)
            return Error(kGenericError, error);
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
   }
   size_t wanted = copy->form == BackupForm::sealed ? 2 : 1;
   if (files.size() != wanted) {
      return Error(kInvalidRequest,
                   gServer.image + (wanted == 2 ? ": the disk is sealed: its backup needs a file "
                                                  "for the seal record as well"
                                                : ": the disk's backup is one file, not two"));
   }
   if (!WriteAllSynced(files[0], copy->sidecar.data(), copy->sidecar.size()) ||
       (wanted == 2 && !WriteAllSynced(files[1], copy->record.data(), copy->record.size()))) {
      return Error(kGenericError, gServer.image + ": cannot write the backup: " + strerror(errno));
   }
   const char *form = copy->form == BackupForm::plain         ? "plain"
                      : copy->form == BackupForm::sealedClear ? "sealed-clear"
                                                              : "sealed";
   return Json{
       {"return",
        {{"form", form}, {"bytes", copy->sidecar.size()}, {"record_bytes", copy->record.size()}}}};
}

Json
CmdStop()
{
   std::lock_guard<std::mutex> lock(gServer.opMutex);
   if (!JobRunningLocked())
      return Error(kGenericError, gServer.image + ": no conversion is running");
   gServer.stopAsked.store(true);
   gServer.job->stop.store(true);
   return Json{{"return", {{"stopping", gServer.job->op}}}};
}

Json
CmdStatus()
{
   Json filters = Json::array();
   Json conversion;
   size_t controlClients;
   {
      std::lock_guard<std::mutex> lock(gServer.connMutex);
      controlClients = 0;
      for (const auto &c : gServer.connections) controlClients += c->finished.load() ? 0 : 1;
   }
   double iops = GuestIops();
   {
      std::lock_guard<std::mutex> lock(gServer.opMutex);
      if (gServer.job) {
         bool done;
         {
            std::lock_guard<std::mutex> jl(gServer.job->m);
            done = gServer.job->done;
         }
         if (!done) conversion = JobStatus(*gServer.job);
      }
      for (Filter *f : gServer.stack->filters) {
         Properties p;
         Json entry = {{"name", FilterName(f)}};
         if (gServer.stack->disk->PropertiesGet(f, &p) == TARVO_SUCCESS)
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
      std::lock_guard<std::mutex> lock(gServer.opMutex);
      encrypted = gServer.stack->Find(kEncryptionFilter) != nullptr;
   }
   // A decrypted disk's sidecar stays until the disk closes, but records nothing pending.
   if (conversion.is_null() && encrypted) {
      SidecarInfo info;
      if (ReadValidEncryptionSidecar(gServer.image, &info) &&
          info.version == quorvelSidecarVersionBIPE) {
         // Nobody runs it: paused part-way, or pending with nothing done.
         conversion =
             ProgressJson(ProgressFromSidecar(info, gServer.stack->disk->Capacity(), false));
      }
   }
   return Json{{"return",
                {{"image", gServer.image},
                 {"pid", getpid()},
                 {"command", CommandOf(getpid())},
                 {"uptime", Now() - gServer.startedAt},
                 {"nbd_clients", gServer.nbdClients.load()},
                 {"control_clients", controlClients},
                 {"guest",
                  {{"iops", iops},
                   {"reads", gServer.reads.load()},
                   {"writes", gServer.writes.load()},
                   {"bytes_read", gServer.bytesRead.load()},
                   {"bytes_written", gServer.bytesWritten.load()}}},
                 {"conversion", conversion},
                 {"filters", filters}}}};
}

// Every command and the arguments it takes; anything else in "arguments" is refused, as the command
// line refuses an unknown option.
// What a handler gets: the connection (a long command streams its progress on it), the request's
// arguments and its id.
struct Request {
   int fd;
   const Json &args;
   const Json &id;
   std::vector<int> *passed;  // descriptors that came with the request
};
using Handler = Json (*)(const Request &);

Json CmdQueryCommands(const Request &);

// Every command, the arguments it takes and its handler; anything else in "arguments" is refused,
// as the command line refuses an unknown option.
struct CommandRule {
   const char *name;
   std::vector<const char *> arguments;
   bool short_;  // answered at once, never streamed: served in the reserved slot too
   Handler handler;
};
const CommandRule kCommands[] = {
    {"query-commands", {}, true, CmdQueryCommands},
    {"query-status", {}, true, [](const Request &) { return CmdStatus(); }},
    {"query-properties", {"filter"}, true,
     [](const Request &r) { return CmdProperties(r.args, false); }},
    {"set-properties", {"filter", "properties"}, false,
     [](const Request &r) { return CmdProperties(r.args, true); }},
    {"convert", {"operation", "wait", "chunk-size"}, false,
     [](const Request &r) { return CmdConvert(r.fd, r.args, r.id); }},
    {"detach", {"filter", "wait", "chunk-size"}, false,
     [](const Request &r) { return CmdDetach(r.fd, r.args, r.id); }},
    {"attach", {"filter", "properties", "new", "take-back"}, false,
     [](const Request &r) { return CmdAttach(r.args); }},
    {"stop-conversion", {}, true, [](const Request &) { return CmdStop(); }},
    {"backup", {"clear"}, false, [](const Request &r) { return CmdBackup(r.args, r.passed); }},
};

Json
CmdQueryCommands(const Request &)
{
   Json list = Json::array();
   for (const CommandRule &c : kCommands) list.push_back(c.name);
   return Json{{"return", list}};
}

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
      if ((it.key() == "wait" || it.key() == "new" || it.key() == "take-back" ||
           it.key() == "clear") &&
          !it.value().is_boolean())
         return Error(kInvalidRequest, "\"" + it.key() + "\" must be true or false");
   }
   return Json();
}

}  // namespace

Json
Dispatch(int fd, const std::string &line, bool reserved, std::vector<int> *passed)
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
      } else if (rule != nullptr) {
         answer = rule->handler(Request{fd, args, id, passed});
      } else {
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

}  // namespace tarvo::tools::control
