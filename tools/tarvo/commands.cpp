// The commands that change an image: create, attach, detach, convert, read, write, props.
//
// Each command checks everything it can before it touches the image, so bad input changes nothing
// on disk. Attach and detach record their filter as pending in the descriptor before they change
// anything and clear the mark last (stack.h), so every interruption, a full or read-only
// directory included, leaves a state that the same command finishes or undoes: an attach whose
// descriptor cannot be written is rolled back, and a detach removes its filter's sidecar before it
// drops the filter from the descriptor. Those steps are tools/operations.h, which the control
// server uses too; a served image's commands go to its server (control_client.h).
//
// Files the tool creates for the user (the output of `read`) are made with O_EXCL|O_NOFOLLOW and
// mode 0600, since they hold decrypted data; an existing name is never followed or truncated.
#include "tools/tarvo/tool.h"

#include "framework/test_hooks.h"

#include "tools/conversion_request.h"
#include "tools/holder.h"
#include "tools/messages.h"
#include "tools/operations.h"
#include "tools/printable.h"
#include "tools/sidecar_info.h"
#include "tools/tarvo/control_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace tarvo::tools {

namespace {

// Waits for the completion of an asynchronous framework operation.
class Completion {
 public:
   CompletionFn
   Fn()
   {
      return [this](TARVO_Status status) {
         std::lock_guard<std::mutex> lock(mutex_);
         status_ = status;
         done_ = true;
         cond_.notify_all();
      };
   }
   TARVO_Status
   Wait()
   {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return done_; });
      return status_;
   }

 private:
   std::mutex mutex_;
   std::condition_variable cond_;
   bool done_ = false;
   TARVO_Status status_ = TARVO_SUCCESS;
};

bool
ParseOffset(const char *command, const std::string &what, const std::string &text, uint64_t *out,
            const std::string &image, int *exitCode)
{
   if (!ParseSize(text, out)) {
      *exitCode = Usage(command, image + ": " + what + " '" + text + "' is not a number");
      return false;
   }
   if (*out % TARVO_BLOCK_SIZE != 0) {
      *exitCode = Usage(
          command, image + ": " + what + " " + std::to_string(*out) + " is not a multiple of 512");
      return false;
   }
   return true;
}

// False (with the exit status in *exitCode) when offset+length does not lie on the disk.
bool
OnDisk(const char *command, const Stack &stack, uint64_t offset, uint64_t length, int *exitCode)
{
   uint64_t capacity = stack.disk->Capacity();
   if (offset <= capacity && length <= capacity - offset) return true;
   *exitCode = Fail(command, stack.image + ": range " + std::to_string(offset) + "+" +
                                 std::to_string(length) + " lies beyond the end of the disk (" +
                                 std::to_string(capacity) + " bytes)");
   return false;
}

// LoadStack, with what it finished on its own shown to the user.
bool
Load(const char *command, const std::string &image, Stack *stack, std::string *error,
     const std::string &handled = "")
{
   // For crash tests of the commands: end the process at the N-th image or sidecar write from here.
   if (const char *at = TestSwitch("TARVO_TEST_CRASH_AT_WRITE"))
      CrashAtWrite(CrashTarget::AnyWrite, strtoull(at, nullptr, 10));
   bool ok = LoadStack(image, stack, error, handled);
   for (const auto &notice : stack->notices)
      fprintf(stderr, "tarvo %s: %s\n", command, notice.c_str());
   return ok;
}

// What the state of an encryption sidecar asks the user to do next ("" when nothing).
std::string
NextStep(const std::string &image, const SidecarInfo &info)
{
   if (info.version == quorvelSidecarVersionPlain) return "the disk is encrypted throughout";
   switch (info.operation) {
   case quorvelBIPEOperationEncrypt:
      return "its data still has to be encrypted: run 'tarvo convert " + image + " encrypt'";
   case quorvelBIPEOperationDecrypt:
      return std::string("a decrypt is pending: run 'tarvo detach ") + image + " " +
             kEncryptionFilter + "' to finish it";
   case quorvelBIPEOperationRecrypt:
      return "a recrypt is pending: run 'tarvo convert " + image + " recrypt'";
   default:
      return "";
   }
}


}  // namespace

namespace {

// A guest that keeps working while a conversion runs: it reads random 64 KiB stretches and writes
// each back unchanged, so the disk's content stays what it was and can be verified afterwards.
class GuestWorkload {
 public:
   GuestWorkload(Disk *disk, bool on) : disk_(disk)
   {
      if (on && disk->Capacity() >= kStretch) thread_ = std::thread([this] { Run(); });
   }
   ~GuestWorkload()
   {
      Stop();
   }
   void
   Stop()
   {
      stop_.store(true);
      if (thread_.joinable()) thread_.join();
   }
   std::string
   Summary() const
   {
      char buf[160];
      snprintf(buf, sizeof buf,
               "guest IO during the run: %lu reads and %lu writes of 64 KiB, %lu failed",
               static_cast<unsigned long>(ios_ / 2), static_cast<unsigned long>(ios_ - ios_ / 2),
               static_cast<unsigned long>(errors_));
      return buf;
   }
   uint64_t
   Errors() const
   {
      return errors_;
   }
   uint64_t
   BytesWritten() const
   {
      return ios_ / 2 * kStretch;
   }

 private:
   static constexpr uint64_t kStretch = 65536;
   void
   Run()
   {
      std::vector<uint8_t> buffer(kStretch);
      uint64_t rng = 0x2545F4914F6CDD1Dull;
      uint64_t stretches = disk_->Capacity() / kStretch;
      while (!stop_.load()) {
         rng ^= rng << 13;
         rng ^= rng >> 7;
         rng ^= rng << 17;
         uint64_t offset = (rng % stretches) * kStretch;
         if (GuestRead(disk_, offset, buffer.data(), kStretch) != TARVO_SUCCESS) {
            errors_++;
            continue;
         }
         ios_++;
         if (GuestWrite(disk_, offset, buffer.data(), kStretch) != TARVO_SUCCESS)
            errors_++;
         else
            ios_++;
      }
   }
   Disk *disk_;
   std::atomic<bool> stop_{false};
   std::thread thread_;
   uint64_t ios_ = 0, errors_ = 0;  // written by the workload thread, read after Stop()
};

// Runs one in-place conversion (a private operation or a decrypting detach) to its end or to a
// Ctrl-C, showing progress, and reports the outcome. `start` begins it with the progress and
// completion functions and returns the framework's status.
int
RunConversion(const char *command, Stack &stack, const std::string &opText, bool guestIO, bool json,
              const std::function<TARVO_Status(ProgressFn, CompletionFn)> &start)
{
   InterruptGuard guard;
   Completion completion;
   uint64_t capacity = stack.disk->Capacity();
   if (capacity % TARVO_BLOCK_SIZE != 0) {
      // Its last partial block could never be converted: the run would never reach the end.
      return Fail(command, stack.image + ": filter " + kEncryptionFilter + ": the image's size " +
                               std::to_string(capacity) +
                               " is not a multiple of 512, so no conversion can finish on it");
   }
   uint64_t startOffset = ConversionReached(stack.path);
   ImageIOStats before = GetImageIOStats();
   Progress progress(opText, capacity, startOffset);
   double t0 = NowSeconds();
   ProgressFn onProgress = [&progress](uint32_t percent) -> TARVO_Status {
      progress.Update(percent);
      // Stopping here halts the run between chunks, with the disk consistent; it resumes from the
      // last recorded chunk.
      return InterruptGuard::Interrupted() ? TARVO_ABORTED : TARVO_SUCCESS;
   };
   GuestWorkload guest(stack.disk.get(), guestIO);
   uint64_t reasonsBefore = stack.disk->ReasonSerial();
   TARVO_Status status = start(onProgress, completion.Fn());
   if (status == TARVO_ASYNC) status = completion.Wait();
   double elapsed = NowSeconds() - t0;
   guest.Stop();
   progress.Finish();
   if (guestIO && !json) Say("%s\n", guest.Summary().c_str());
   std::string error;
   // The run is reported done only once everything it wrote is on stable storage.
   if (status == TARVO_SUCCESS) status = stack.disk->Flush();
   if (status == TARVO_SUCCESS) {
      ImageIOStats after = GetImageIOStats();
      // What the conversion itself wrote: image writes less the guest's own.
      uint64_t written = after.bytesWritten - before.bytesWritten;
      uint64_t rewritten = written > guest.BytesWritten() ? written - guest.BytesWritten() : 0;
      ReportFinished(stack.image, opText, capacity, startOffset, rewritten, elapsed, json,
                     guest.Errors());
      if (guest.Errors() != 0)
         return Fail(command, stack.image + ": guest IO failed during the " + opText);
      return kExitOk;
   }
   if (status == TARVO_ABORTED && InterruptGuard::Interrupted()) {
      CloseStack(&stack, &error);
      uint64_t reached = ConversionReached(stack.path);
      fprintf(stderr,
              "tarvo %s: %s: filter %s: %s interrupted at %lu%% (%s of %s); run the same command "
              "to resume\n",
              command, stack.image.c_str(), kEncryptionFilter, opText.c_str(),
              static_cast<unsigned long>(capacity && reached < capacity ? reached * 100 / capacity
                                                                        : 100),
              HumanBytes(reached).c_str(), HumanBytes(capacity).c_str());
      return kExitInterrupted;
   }
   // The filter's reason says why and what to do; its status and log lines add nothing to it.
   ReasonRecord reason = stack.disk->LastReason(reasonsBefore);
   if (reason.facts.reason != TARVO_Reason::none) DropFrameworkLines();
   return Fail(command, FailureSentence(stack.image, kEncryptionFilter, opText + " failed", status,
                                        reason, stack.path));
}

}  // namespace

namespace {

// An RBD image with the features a disk needs, then its empty descriptor written under the lock
// that binding it takes; an image that could not be described is removed again.
int
CreateRbd(const char *cmd, const std::string &image, uint64_t size)
{
   std::string error;
   TARVO_Status status = CreateImage(image, size);
   if (status == TARVO_REFUSED) return Fail(cmd, image + ": exists already");
   // The cluster's own account is the framework's line, shown with -v; the usual causes are named.
   if (status != TARVO_SUCCESS) {
      std::string pool = image.substr(4, image.find('/') == std::string::npos
                                             ? std::string::npos
                                             : image.find('/') - 4);
      return Fail(cmd, image + ": cannot create the image: the cluster did not make it; check that "
                               "the pool " + pool + " exists ('ceph osd pool ls') and that this "
                               "client may write in it, and run the command again with -v to see "
                               "the cluster's own account" +
                               (MessageDetail() ? " [" + StatusText(status) + "]" : ""));
   }
   Stack stack;
   if (!LoadStack(image, &stack, &error) || !WriteDescriptor(image, Descriptor(), &error)) {
      stack.disk.reset();
      std::string ignored;
      RbdRemoveImage(image, &ignored);
      return Fail(cmd, error);
   }
   Say("created %s: %s (%lu bytes), no filters\n", image.c_str(), HumanBytes(size).c_str(),
       static_cast<unsigned long>(size));
   return kExitOk;
}

}  // namespace

int
CmdCreate(const std::vector<std::string> &args)
{
   const char *cmd = "create";
   ParsedArgs a;
   std::string error;
   uint64_t size = 0;
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 2) return Usage(cmd, "expects IMAGE and SIZE");
   const std::string &image = a.positional[0];
   if (!ParseSize(a.positional[1], &size)) {
      // "create 1G t3.img": the two the other way round.
      if (uint64_t swapped = 0; ParseSize(image, &swapped)) {
         return Usage(cmd, "the image comes first, then its size: 'tarvo create " +
                               a.positional[1] + " " + image + "'");
      }
      return Usage(cmd, image + ": size '" + a.positional[1] +
                            "' is not a number (bytes, or with K, M, G, T)");
   }
   if (size == 0 || size % TARVO_BLOCK_SIZE != 0) {
      return Usage(cmd,
                  image + ": size " + std::to_string(size) + " is not a positive multiple of 512");
   }
   if (IsRbdLocator(image)) return CreateRbd(cmd, image, size);
   struct stat st {};
   if (lstat(image.c_str(), &st) == 0) return Fail(cmd, image + ": exists already");
   // Created with O_EXCL, which never follows a name planted meanwhile.
   TARVO_Status status = CreateImage(image, size);
   if (status != TARVO_SUCCESS) {
      // The file was made (O_EXCL) but could not be sized: leave nothing half-made behind. A
      // refusal means someone else's file appeared meanwhile, which stays.
      if (status != TARVO_REFUSED) unlink(image.c_str());
      return Fail(cmd, image + ": cannot create the image: " + CreateFailureWords(image, status));
   }
   // The new file is opened once more, by its real path and locked, and tagged through that.
   ImageLock lock;
   Descriptor empty;
   bool locked = lock.Acquire(image, &error);
   empty.imageFd = lock.Fd();
   if (!locked || !WriteDescriptor(lock.Path(), empty, &error)) {
      unlink(image.c_str());
      return Fail(cmd, error);
   }
   Say("created %s: %s (%lu bytes), no filters\n", image.c_str(), HumanBytes(size).c_str(),
       static_cast<unsigned long>(size));
   return kExitOk;
}

namespace {

// Why the encryption sidecar at `sidecar` (read into `info`) may not be one the filter made for
// this image ("" when it may): its owner or mode, or a directory in which another user could have
// put it there. A sidecar's key decides who can read what the guest writes, so a file another user
// could have planted is taken back only when the user names it (--take-back); then only what the
// file is (a regular file, never through a link) is required of it.
std::string
UntrustedSidecarReason(const Stack &stack, const std::string &sidecar, const SidecarInfo &info,
                       bool named)
{
   struct stat st {};
   // An object in the cluster can be put there only by a client the cluster lets write the pool.
   if (named || IsRbdLocator(stack.path)) return "";
   if (stat(stack.path.c_str(), &st) != 0)
      return "cannot stat the image " + stack.path + ": " + strerror(errno);
   std::string why = SidecarOwnershipProblem(sidecar, true, info.mode, info.ownerUid, st.st_uid);
   // The bare fact reads "sidecar PATH ...": here the file is named already.
   if (why.rfind("sidecar " + sidecar + " ", 0) == 0) why = "it" + why.substr(8 + sidecar.size());
   if (why.empty()) why = DirectoryTrustProblem(DirOf(sidecar), st.st_uid);
   return why;
}

// Whether `file` (as the user gave it to --take-back) is the sidecar at `sidecar`: its directory
// resolved, its last name as given, so a link named there is not mistaken for the sidecar.
bool
NamesSidecar(const std::string &file, const std::string &sidecar, bool *named, std::string *error)
{
   std::string dir;
   if (IsRbdLocator(sidecar)) {
      *named = true;  // objects have no other names a link could give them
      return true;
   }
   size_t slash = file.rfind('/');
   std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
   if (!ResolveImage(DirOf(file), &dir, error)) return false;
   *named = (dir == "/" ? dir : dir + "/") + base == sidecar;
   return true;
}

// The encryption sidecar of a disk whose descriptor lost the filter (a detach or attach of an
// older tool interrupted, a descriptor removed or replaced) guards data that may need its key:
// the filter goes back into the stack with it, whatever state it is in. A damaged one is left
// alone, with what the user can do.
int
TakeBackEncryption(const char *cmd, Stack &stack, const SidecarInfo &info, bool propsGiven,
                   const std::string &note)
{
   std::string sidecar = SidecarName(stack.path, kEncryptionFilter, kEncryptionSidecarKey), error;
   if (!info.valid) {
      return Fail(
          cmd,
          stack.image + ": filter " + kEncryptionFilter + ": sidecar " + sidecar + " is damaged (" +
              info.problem + ") and the descriptor " + DescriptorPath(stack.path) +
              " does not list the filter; nothing was changed: if the image's data was never "
              "encrypted "
              "with it (an attach that was interrupted), move the sidecar aside and attach again; "
              "otherwise restore it from a backup, since it holds the disk's key");
   }
   stack.descriptor.filters.push_back(
       {kEncryptionFilter,
        {{"AllowCleartextFilters",
          (info.flags & quorvelSidecarFlagCleartextFilters) != 0 ? "True" : "False"}},
        ""});
   if (!WriteDescriptor(stack.path, stack.descriptor, &error)) return Fail(cmd, error);
   printf(
       "took %s back into the stack of %s: its sidecar %s was not listed in the descriptor (an "
       "attach or "
       "detach was interrupted, or the descriptor was lost); the key in it is kept\n",
       kEncryptionFilter, stack.image.c_str(), sidecar.c_str());
   if (propsGiven) printf("the properties given were not applied: the sidecar keeps its own\n");
   if (!note.empty()) printf("taken back as named, although %s\n", note.c_str());
   std::string next = NextStep(stack.image, info);
   if (!next.empty()) printf("%s\n", next.c_str());
   return kExitOk;
}

}  // namespace

int
ReportAttached(const std::string &image, const std::string &name, const PropertyItems &props,
               bool pending, bool json)
{
   if (json) {
      std::string items;
      for (const auto &[n, v] : props)
         items += (items.empty() ? "" : ",") + JsonString(n) + ":" + JsonValue(v);
      printf(
          "{\"image\":%s,\"filter\":%s,\"attached\":true,\"properties\":{%s},\"encrypt_pending\":%s}"
          "\n",
          JsonString(image).c_str(), JsonString(name).c_str(), items.c_str(),
          pending ? "true" : "false");
      return kExitOk;
   }
   Say("attached %s to %s\n", name.c_str(), image.c_str());
   if (pending)
      Say("the existing data is still cleartext: run 'tarvo convert %s encrypt'\n", image.c_str());
   return kExitOk;
}

int
CmdAttach(const std::vector<std::string> &args)
{
   const char *cmd = "attach";
   ParsedArgs a;
   std::string error;
   PropertyItems props;
   Stack stack;
   Filter *filter = nullptr;
   TARVO_Status status;
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() < 2) return Usage(cmd, "expects IMAGE and FILTER");
   const std::string &image = a.positional[0];
   const std::string &name = a.positional[1];
   bool isNew = a.Has("--new");
   bool takeBack = a.Has("--take-back");
   if (takeBack && isNew) return Usage(cmd, "--take-back and --new exclude each other");
   if (takeBack && name != kEncryptionFilter) {
      return Usage(cmd, std::string("--take-back names a sidecar of the encryption filter (") +
                            kEncryptionFilter + ")");
   }
   if (int rc = CheckFilterName(cmd, image, name); rc != kExitOk) return rc;
   if (!ParseProperties(name, {a.positional.begin() + 2, a.positional.end()}, &props, &error)) {
      return Usage(cmd, image + ": filter " + name + ": " + error);
   }
   if (int rc = 0; control::ForwardAttach(cmd, image, name, props, isNew, takeBack,
                                          a.Has("--json"), &rc))
      return rc;
   if (!Load(cmd, image, &stack, &error, name)) return Fail(cmd, error);
   const FilterEntry *entry = stack.descriptor.Find(name);
   if (std::string refusal = AttachRefusal(stack, name, isNew); !refusal.empty())
      return Fail(cmd, refusal);
   if (!LoadNamedFilter(image, name, &filter, &error)) return Fail(cmd, error);
   if (entry != nullptr) {
      if (takeBack) {
         return Fail(cmd, image + ": filter " + name +
                              ": --take-back given, but the descriptor records an interrupted " +
                              "attach of it, whose key never guarded any data; run 'tarvo attach " +
                              image + " " + name + "' without it to undo that attach first");
      }
      if (!UndoAttach(stack, filter, name, &error)) return Fail(cmd, error);
      fprintf(stderr,
              "tarvo %s: %s: filter %s: undid an attach that was interrupted (its key was never "
              "used)\n",
              cmd, image.c_str(), name.c_str());
   } else if (name == kEncryptionFilter && !ExistingSidecars(stack.path, name).empty()) {
      std::string sidecar = SidecarName(stack.path, kEncryptionFilter, kEncryptionSidecarKey);
      SidecarInfo info;
      bool named = false;
      if (takeBack && !NamesSidecar(a.Get("--take-back"), sidecar, &named, &error))
         return Fail(cmd, image + ": filter " + name + ": --take-back: " + error);
      if (takeBack && !named) {
         return Fail(cmd, image + ": filter " + name + ": --take-back names " +
                              a.Get("--take-back") + ", but the sidecar not listed in the " +
                              "descriptor is " + sidecar + "; nothing was changed");
      }
      if (!ReadSidecarInfoOf(stack.path, kEncryptionFilter, kEncryptionSidecarKey, &info, &error))
         return Fail(cmd, image + ": filter " + name + ": " + error);
      std::string untrusted = UntrustedSidecarReason(stack, sidecar, info, named);
      if (SidecarAllZero(stack.path, kEncryptionFilter, kEncryptionSidecarKey)) {
         // Nothing was ever written into it, so it never held a key: the attach starts over (the
         // filter makes its sidecar anew, with O_EXCL).
         if (!RemoveSidecar(stack.path, kEncryptionFilter, kEncryptionSidecarKey, &error)) {
            return Fail(cmd, image + ": filter " + name + ": cannot remove the empty sidecar " +
                                 sidecar + ": " + error);
         }
         fprintf(stderr,
                 "tarvo %s: %s: filter %s: removed the empty sidecar %s that an interrupted attach "
                 "left\n",
                 cmd, image.c_str(), name.c_str(), sidecar.c_str());
      } else if (isNew) {
         // A new disk gets a key of its own: a key found at the sidecar's name is never used.
         return Fail(cmd, image + ": filter " + name + ": --new given, but the sidecar " + sidecar +
                              " exists already" +
                              (untrusted.empty() ? "" : " (" + untrusted + ")") +
                              "; a new disk never takes over a key it finds: move that file "
                              "aside and attach again, or, if it is this disk's own sidecar (an "
                              "attach or detach was interrupted), run 'tarvo attach " +
                              image + " " + name + "' without --new. Nothing was changed");
      } else if (!untrusted.empty()) {
         return Fail(cmd, image + ": filter " + name + ": the sidecar " + sidecar +
                              " is not listed in the descriptor and was not taken back, since "
                              "another user may have put it there (" +
                              untrusted + "): move it aside and attach again, or, if it is this " +
                              "disk's own sidecar, run 'tarvo attach " + image + " " + name +
                              " --take-back " + sidecar + "'. Nothing was changed");
      } else {
         // What the owner check would have said, for a sidecar taken back because it was named.
         std::string note = UntrustedSidecarReason(stack, sidecar, info, false);
         if (note.rfind("it ", 0) == 0)
            note += "; 'tarvo check' reports that until it is put right";
         return TakeBackEncryption(cmd, stack, info, !props.empty(), note);
      }
   } else if (!ExistingSidecars(stack.path, name).empty()) {
      // The I/O-control sidecar holds only the controls this attach replaces.
      status = stack.disk->AddToStack(filter);
      if (status == TARVO_SUCCESS) status = stack.disk->RollbackAttach(filter);
      if (status != TARVO_SUCCESS) {
         return Fail(cmd, FailureText(image, name, "removing the unlisted sidecar failed", status));
      }
      fprintf(stderr,
              "tarvo %s: %s: filter %s: replacing the controls of a sidecar the descriptor did "
              "not list\n",
              cmd, image.c_str(), name.c_str());
   } else if (takeBack) {
      return Fail(cmd, image + ": filter " + name + ": --take-back given, but no sidecar of " +
                           name + " lies beside the image unlisted; nothing was changed");
   }
   if (!AttachFilter(stack, filter, name, &props, isNew, &error)) return Fail(cmd, error);
   return ReportAttached(image, name, props, name == kEncryptionFilter && !isNew, a.Has("--json"));
}

namespace {

// detach's --chunk-size: the size a decrypt of the encryption filter begins with, checked as
// convert checks it. kExitOk, or the usage error.
int
DecryptChunkOption(const char *cmd, const ParsedArgs &a, const std::string &filter,
                   uint64_t *chunkBytes)
{
   if (!a.Has("--chunk-size")) return kExitOk;
   if (filter != kEncryptionFilter)
      return Usage(cmd, "--chunk-size is for the decrypt of " + std::string(kEncryptionFilter));
   if (a.Has("--delete")) return Usage(cmd, "--chunk-size decrypts; --delete decrypts nothing");
   if (!ParseSize(a.Get("--chunk-size"), chunkBytes))
      return Usage(cmd, "--chunk-size '" + a.Get("--chunk-size") + "' is not a size");
   std::string problem = ChunkSizeProblem(*chunkBytes);
   if (!problem.empty()) return Usage(cmd, "--chunk-size: " + problem);
   return kExitOk;
}

}  // namespace

int
CmdDetach(const std::vector<std::string> &args)
{
   const char *cmd = "detach";
   ParsedArgs a;
   std::string error;
   Stack stack;
   TARVO_Status status;
   if (!ParseArgs(cmd, args, &a, &error))
      return Usage(cmd, error);
   if (a.positional.size() != 2) return Usage(cmd, "expects IMAGE and FILTER");
   const std::string &image = a.positional[0];
   const std::string &name = a.positional[1];
   if (int rc = CheckFilterName(cmd, image, name); rc != kExitOk) return rc;
   uint64_t chunkBytes = 0;
   if (int rc = DecryptChunkOption(cmd, a, name, &chunkBytes); rc != kExitOk) return rc;
   if (int rc = 0;
       !a.Has("--delete") && control::ForwardDetach(cmd, image, name, a.Has("--no-wait"),
                                                    a.Has("--json"), &rc, chunkBytes))
      return rc;
   if (!Load(cmd, image, &stack, &error, name)) {
      // A server's detach decrypts; destroying the sidecar under a disk it has open is not one.
      if (a.Has("--delete") && IsInUse(error))
         error += " (detach --delete works only on a disk nobody has open)";
      return Fail(cmd, error);
   }
   Filter *filter = stack.Find(name);
   FilterEntry *entry = stack.descriptor.Find(name);
   if (entry == nullptr) {
      if (std::find(stack.detached.begin(), stack.detached.end(), name) != stack.detached.end()) {
         printf("detached %s from %s\n", name.c_str(), image.c_str());
         return kExitOk;
      }
      if (ExistingSidecars(stack.path, name).empty())
         return Fail(cmd, image + ": filter " + name + ": not attached");
      // Its sidecar outlived the descriptor's entry: the filter goes back into the stack so that
      // it finishes its own removal (a decrypt needs the key in that sidecar). The decrypt
      // rewrites the whole disk with that key, so a key another user could have put there is
      // refused here as attach refuses to take it back.
      if (name == kEncryptionFilter) {
         const std::string sidecar = SidecarPath(stack.path, name, kEncryptionSidecarKey);
         SidecarInfo info;
         if (!ReadSidecarInfo(sidecar, &info, &error))
            return Fail(cmd, image + ": filter " + name + ": " + error);
         std::string untrusted = UntrustedSidecarReason(stack, sidecar, info, false);
         if (!untrusted.empty()) {
            return Fail(cmd, image + ": filter " + name + ": the sidecar " + sidecar +
                                 " is not listed in the descriptor, and another user may have put "
                                 "it there (" +
                                 untrusted +
                                 "): a detach would rewrite the disk with its key. Move it aside "
                                 "if it is not this disk's; if it is, run 'tarvo attach " +
                                 image + " " + name + " --take-back " + sidecar +
                                 "' first. Nothing was changed");
         }
      }
      if (!LoadNamedFilter(image, name, &filter, &error)) return Fail(cmd, error);
      status = stack.disk->AddToStack(filter);
      if (status != TARVO_SUCCESS)
         return Fail(cmd, FailureText(image, name, "cannot put the filter in the stack", status));
      stack.filters.push_back(filter);
      stack.descriptor.filters.push_back({name, {}, ""});
      entry = &stack.descriptor.filters.back();
      fprintf(stderr,
              "tarvo %s: %s: filter %s: its sidecar was not listed in the descriptor; finishing "
              "its removal\n",
              cmd, image.c_str(), name.c_str());
   } else if (entry->pending == kPendingAttach) {
      if (!UndoAttach(stack, filter, name, &error)) return Fail(cmd, error);
      printf("undid an attach of %s to %s that was interrupted (its key was never used)\n",
             name.c_str(), image.c_str());
      return kExitOk;
   }
   // A removal must see the open disk: on a closed disk it would mean the rollback of an attach,
   // which for the encryption filter destroys the key instead of decrypting. A disk that does not
   // open is left as it is.
   bool deleting = a.Has("--delete");
   // An encrypt still pending decides what a detach can do (PendingEncryptOf): with nothing
   // converted the filter comes off as its delete does, since its key guards no data; a partial
   // encrypt cannot be decrypted yet, so only --delete goes ahead, saying what it loses.
   SidecarInfo info;
   bool infoKnown = name == kEncryptionFilter && ReadValidEncryptionSidecar(stack.path, &info);
   PendingEncrypt pendingEncrypt = infoKnown ? PendingEncryptOf(info) : PendingEncrypt::none;
   if (!deleting && pendingEncrypt == PendingEncrypt::partial)
      return Fail(cmd, PartialEncryptDetachText(image, info, stack.disk->Capacity()));
   bool undoEncrypt = !deleting && pendingEncrypt == PendingEncrypt::nothingConverted;
   if (deleting && name == kEncryptionFilter) {
      int rc = Confirm(cmd, image, DeleteLossText(info, infoKnown, stack.disk->Capacity()),
                       a.Has("--yes"));
      if (rc != kExitOk) return rc;
   }
   bool json = a.Has("--json");
   std::vector<std::string> removedSidecars;  // by --delete
   auto done = [&](bool deleted) {
      if (json) {
         printf("{\"image\":%s,\"filter\":%s,\"detached\":true,\"deleted\":%s}\n",
                JsonString(image).c_str(), JsonString(name).c_str(), deleted ? "true" : "false");
      } else if (deleted) {
         // Exactly what went and what stays: the image and its descriptor are the user's to remove.
         std::string gone;
         for (const auto &path : removedSidecars) gone += (gone.empty() ? "" : ", ") + path;
         Say("detached %s from %s for delete: destroyed %s%s; the image %s and its descriptor %s "
             "are left as they are (remove them when the disk is no longer needed)\n",
             name.c_str(), image.c_str(),
             gone.empty() ? "nothing (the filter kept no sidecar)" : ("its sidecar " + gone).c_str(),
             name == kEncryptionFilter ? ", so whatever was encrypted with its key can no longer be read" : "",
             image.c_str(), DescriptorPath(stack.path).c_str());
      } else {
         Say("detached %s from %s\n", name.c_str(), image.c_str());
      }
      return kExitOk;
   };
   // A decrypt that covered the whole disk leaves only the key's removal. When that was cut short
   // (the shred began, so the filter can no longer read the key), the data needs no key: the rest
   // of the removal is done here.
   bool keyLeftOver = false;
   if (!deleting && !undoEncrypt && !OpenStack(&stack, 0, &error)) {
      if (name != kEncryptionFilter || !DecryptFinished(stack.path, stack.disk->Capacity()))
         return Fail(cmd, error);
      keyLeftOver = true;
   }
   // Recorded before anything changes: a detach stopped at any later point is resumed by the same
   // command, and once the sidecar is gone every command sees the detach as done.
   if (!MarkDetach(stack, name, &error)) return Fail(cmd, error);
   auto dropFromDescriptor = [&]() {
      if (!DropFilter(stack, name, &error)) {
         error = "the filter is detached but " + error +
                 "; the next tarvo command on the image records it";
         return false;
      }
      return true;
   };
   if (deleting || undoEncrypt) {
      // The filter shreds its key and deletes its sidecar; with nothing encrypted that key never
      // guarded a byte, so no data waits on a sync before it goes.
      removedSidecars = ExistingSidecars(stack.path, name);
      status = stack.disk->DetachWait(filter, true);
      if (status != TARVO_SUCCESS) {
         return Fail(cmd, FailureText(image, name,
                                      deleting ? "detach for delete failed" : "detach failed",
                                      status));
      }
      if (!dropFromDescriptor()) return Fail(cmd, error);
      if (undoEncrypt && !json) Say("%s\n", kNothingEncryptedDetachText);
      return done(deleting);
   }
   if (keyLeftOver) {
      if (!ShredSidecars(stack.path, name, &error))
         return Fail(cmd, image + ": filter " + name + ": " + error);
      fprintf(stderr,
              "tarvo %s: %s: filter %s: the disk was decrypted throughout; finished destroying its "
              "key\n",
              cmd, image.c_str(), name.c_str());
      if (!dropFromDescriptor()) return Fail(cmd, error);
      return done(false);
   }
   if (name == kEncryptionFilter) {
      int rc = RunConversion(cmd, stack, "decrypt", a.Has("--guest-io"), json,
                             [&](ProgressFn progress, CompletionFn completion) {
                                return StartDecrypt(stack, filter, chunkBytes, progress,
                                                    completion);
                             });
      if (rc != kExitOk) return rc;
   } else {
      uint64_t since = stack.disk->ReasonSerial();
      status = stack.disk->DetachWait(filter, false);
      if (status != TARVO_SUCCESS)
         return Fail(cmd, FailureSentence(image, name, "detach failed", status,
                                          stack.disk->LastReason(since), stack.path));
   }
   // The close removes the encryption sidecar, whose key the decrypted data no longer needs: the
   // data it vouches for is made durable first.
   status = stack.disk->Flush();
   if (status != TARVO_SUCCESS) return Fail(cmd, FailureText(image, "", "flush failed", status));
   if (!CloseStack(&stack, &error)) return Fail(cmd, error);
   if (!dropFromDescriptor()) return Fail(cmd, error);
   return done(false);
}

int
CmdConvert(const std::vector<std::string> &args)
{
   const char *cmd = "convert";
   ParsedArgs a;
   std::string error;
   Stack stack;
   uint64_t chunkBytes = 0;
   if (!ParseArgs(cmd, args, &a, &error))
      return Usage(cmd, error);
   if (a.positional.size() != 2) return Usage(cmd, "expects IMAGE and encrypt or recrypt");
   if (a.Has("--chunk-size")) {
      // Recorded by a new conversion; one that is resumed keeps the chunk size it was begun with.
      if (!ParseSize(a.Get("--chunk-size"), &chunkBytes))
         return Usage(cmd, "--chunk-size '" + a.Get("--chunk-size") + "' is not a size");
      std::string problem = ChunkSizeProblem(chunkBytes);
      if (!problem.empty()) return Usage(cmd, "--chunk-size: " + problem);
   }
   const std::string &image = a.positional[0];
   const std::string &op = a.positional[1];
   uint32_t code = ConversionCode(op);
   if (code == 0) {
      // "decrypt" is no typo: the message says where it is done.
      std::string near = op == "decrypt" ? "" : Suggestion(op, {"encrypt", "recrypt"});
      return Usage(cmd, image + ": unknown conversion '" + op +
                            "' (encrypt or recrypt; detach decrypts)" +
                            (near.empty() ? "" : "; did you mean '" + near + "'?"));
   }
   if (int rc = 0;
       control::ForwardConvert(cmd, image, op, a.Has("--no-wait"), a.Has("--json"), &rc,
                               chunkBytes))
      return rc;
   if (!Load(cmd, image, &stack, &error)) return Fail(cmd, error);
   Filter *filter = stack.Find(kEncryptionFilter);
   if (filter == nullptr)
      return Fail(cmd, image + ": filter " + kEncryptionFilter + ": not attached");
   if (code == 1) {
      // An encrypt only finishes the conversion that attaching to a disk with data left pending.
      SidecarInfo info;
      std::string problem;
      std::string path = SidecarName(stack.path, kEncryptionFilter, kEncryptionSidecarKey);
      if (!ReadSidecarInfoOf(stack.path, kEncryptionFilter, kEncryptionSidecarKey, &info, &problem))
         return Fail(cmd, image + ": filter " + kEncryptionFilter + ": " + problem);
      if (SidecarNamesNoOperation(stack.path)) {
         return Fail(cmd, image + ": filter " + kEncryptionFilter + ": " +
                              DamagedSidecarText(image, stack.path));
      }
      if (!info.present || !info.valid) {
         return Fail(cmd,
                     image + ": filter " + kEncryptionFilter + ": the sidecar " + path + " is " +
                         (info.present ? "damaged: " + info.problem : std::string("missing")) +
                         " (see 'tarvo check " + image + "'; 'tarvo restore " + image +
                         " BACKUP' puts a backup back)");
      }
      if (info.version == quorvelSidecarVersionPlain) {
         if (a.Has("--json")) {
            printf(
                "{\"image\":%s,\"operation\":\"encrypt\",\"bytes_covered\":0,\"nothing_to_do\":true}"
                "\n",
                JsonString(image).c_str());
         } else {
            Say("nothing to encrypt: %s is encrypted throughout already\n", image.c_str());
         }
         return kExitOk;
      }
   }
   if (!OpenStack(&stack, 0, &error)) return Fail(cmd, error);
   int rc = RunConversion(cmd, stack, op, a.Has("--guest-io"), a.Has("--json"),
                          [&](ProgressFn progress, CompletionFn completion) {
                             return StartConversion(stack, filter, code, chunkBytes, progress,
                                                    completion);
                          });
   if (rc != kExitOk) return rc;
   if (!CloseStack(&stack, &error)) return Fail(cmd, error);
   return kExitOk;
}

namespace {

// The output of `read`: a new file, made with O_EXCL|O_NOFOLLOW and mode 0600 since it holds
// the disk's decrypted data. An existing name is refused (never followed, never truncated), unless
// it is a character device such as /dev/null.
int
OpenReadOutput(const std::string &out, std::string *error)
{
   int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd >= 0) return fd;
   if (errno != EEXIST) {
      *error = "cannot create " + out + ": " + strerror(errno);
      return -1;
   }
   struct stat st {};
   fd = open(out.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return fd;
   if (fd >= 0) close(fd);
   *error =
       out +
       " exists already: the output is created new (mode 0600), so name a file that does not exist";
   return -1;
}

}  // namespace

int
CmdRead(const std::vector<std::string> &args)
{
   const char *cmd = "read";
   ParsedArgs a;
   std::string error;
   Stack stack;
   uint64_t offset = 0, length = 0;
   int rc = kExitOk;
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 3 && a.positional.size() != 4)
      return Usage(cmd, "expects IMAGE OFFSET LENGTH [OUT|-]");
   const std::string &image = a.positional[0];
   std::string out = a.positional.size() == 4 ? a.positional[3] : "-";
   if (!ParseOffset(cmd, "offset", a.positional[1], &offset, image, &rc)) return rc;
   if (!ParseOffset(cmd, "length", a.positional[2], &length, image, &rc)) return rc;
   // Reading needs no writing: media this user cannot write is read through a read-only open.
   stack.readOnlyFallback = true;
   if (!Load(cmd, image, &stack, &error)) return Fail(cmd, error);
   if (!OnDisk(cmd, stack, offset, length, &rc)) return rc;
   if (!OpenStack(&stack, 0, &error)) return Fail(cmd, error);
   int fd = STDOUT_FILENO;
   if (out != "-") {
      fd = OpenReadOutput(out, &error);
      if (fd < 0) return Fail(cmd, image + ": " + error);
   }
   std::vector<uint8_t> buffer(1 << 20);
   for (uint64_t done = 0; done < length && rc == kExitOk;) {
      uint64_t n = std::min<uint64_t>(buffer.size(), length - done);
      TARVO_Status status = GuestRead(stack.disk.get(), offset + done, buffer.data(), n);
      if (status != TARVO_SUCCESS) {
         rc =
             Fail(cmd, FailureText(image, "",
                                   "read at " + std::to_string(offset + done) + " failed", status));
         break;
      }
      for (uint64_t w = 0; w < n;) {
         ssize_t k = write(fd, buffer.data() + w, n - w);
         if (k < 0 && errno == EINTR) continue;
         if (k <= 0) {
            rc = Fail(cmd, image + ": cannot write " +
                               (out == "-" ? std::string("standard output") : out) + ": " +
                               strerror(errno));
            break;
         }
         w += static_cast<uint64_t>(k);
      }
      done += n;
   }
   explicit_bzero(buffer.data(), buffer.size());
   if (fd != STDOUT_FILENO) close(fd);
   if (!CloseStack(&stack, &error) && rc == kExitOk) rc = Fail(cmd, error);
   return rc;
}

namespace {

// Fills `buffer` from `fd` until it is full or the input ends; false on a read error (errno set).
bool
ReadPiece(int fd, uint8_t *buffer, size_t size, size_t *got)
{
   *got = 0;
   while (*got < size) {
      ssize_t n = read(fd, buffer + *got, size - *got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      *got += static_cast<size_t>(n);
   }
   return true;
}

}  // namespace

int
CmdWrite(const std::vector<std::string> &args)
{
   const char *cmd = "write";
   ParsedArgs a;
   std::string error;
   Stack stack;
   uint64_t offset = 0;
   int rc = kExitOk;
   struct stat st {};
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 2 && a.positional.size() != 3)
      return Usage(cmd, "expects IMAGE OFFSET [IN|-]");
   const std::string &image = a.positional[0];
   std::string in = a.positional.size() == 3 ? a.positional[2] : "-";
   std::string inName = in == "-" ? std::string("standard input") : in;
   const std::string kWholeBlocks =
       "the disk takes whole 512-byte blocks: pad the input to a multiple of 512 bytes";
   if (!ParseOffset(cmd, "offset", a.positional[1], &offset, image, &rc)) return rc;
   if (!CheckImage(image, &error)) return Fail(cmd, error);
   // The input is read in bounded pieces as it is written. When its length is known (a regular
   // file, standard input included) it is checked before anything is written; otherwise (a pipe, a
   // device) each piece is checked before it is written, so nothing goes past the end of the disk.
   int fd = STDIN_FILENO;
   if (in != "-") {
      fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Fail(cmd, image + ": cannot read " + in + ": " + strerror(errno));
   }
   auto closeInput = [&]() {
      if (fd != STDIN_FILENO) close(fd);
   };
   bool known = false;
   uint64_t length = 0;
   if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      off_t at = lseek(fd, 0, SEEK_CUR);
      known = true;
      length = static_cast<uint64_t>(st.st_size) -
               static_cast<uint64_t>(at > 0 && at <= st.st_size ? at : 0);
      if (length % TARVO_BLOCK_SIZE != 0) {
         closeInput();
         return Fail(cmd, image + ": length " + std::to_string(length) + " of " + inName +
                              " is not a multiple of 512; nothing was written (" + kWholeBlocks +
                              ")");
      }
   }
   if (!Load(cmd, image, &stack, &error)) {
      closeInput();
      return Fail(cmd, error);
   }
   if (known && !OnDisk(cmd, stack, offset, length, &rc)) {
      closeInput();
      return rc;
   }
   uint64_t capacity = stack.disk->Capacity();
   if (!OpenStack(&stack, 0, &error)) {
      closeInput();
      return Fail(cmd, error);
   }
   std::vector<uint8_t> buffer(1 << 20);
   uint64_t done = 0;
   for (;;) {
      size_t n = 0;
      if (!ReadPiece(fd, buffer.data(), buffer.size(), &n)) {
         rc = Fail(cmd, image + ": cannot read " + inName + ": " + strerror(errno) + " (" +
                            std::to_string(done) + " bytes were written)");
         break;
      }
      if (n == 0) break;
      if (n % TARVO_BLOCK_SIZE != 0) {
         rc = Fail(
             cmd, image + ": length " + std::to_string(done + n) + " of " + inName +
                      " is not a multiple of 512" +
                      (done ? "; the first " + std::to_string(done) + " bytes were written ("
                            : "; nothing was written (") +
                      kWholeBlocks + ")");
         break;
      }
      if (offset + done > capacity || n > capacity - offset - done) {
         rc = Fail(cmd, image + ": " + inName + " runs past the end of the disk (" +
                            std::to_string(capacity) + " bytes) at " +
                            std::to_string(offset + done) + "; nothing beyond it was written" +
                            (done ? " (the first " + std::to_string(done) + " bytes were)" : ""));
         break;
      }
      TARVO_Status status = GuestWrite(stack.disk.get(), offset + done, buffer.data(), n);
      if (status != TARVO_SUCCESS) {
         rc = Fail(cmd,
                   FailureText(image, "", "write at " + std::to_string(offset + done) + " failed",
                               status));
         break;
      }
      done += n;
      if (n < buffer.size()) break;
   }
   explicit_bzero(buffer.data(), buffer.size());
   closeInput();
   if (!CloseStack(&stack, &error) && rc == kExitOk) rc = Fail(cmd, error);
   return rc;
}

int
CmdProps(const std::vector<std::string> &args)
{
   const char *cmd = "props";
   ParsedArgs a;
   std::string error;
   Stack stack;
   PropertyItems changes;
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() < 2) return Usage(cmd, "expects IMAGE and FILTER");
   const std::string &image = a.positional[0];
   const std::string &name = a.positional[1];
   if (int rc = CheckFilterName(cmd, image, name); rc != kExitOk) return rc;
   if (!ParseProperties(name, {a.positional.begin() + 2, a.positional.end()}, &changes, &error)) {
      return Usage(cmd, image + ": filter " + name + ": " + error);
   }
   if (int rc = 0; control::ForwardProps(cmd, image, name, changes, a.Has("--json"), &rc))
      return rc;
   if (!Load(cmd, image, &stack, &error)) return Fail(cmd, error);
   Filter *filter = stack.Find(name);
   if (filter == nullptr) return Fail(cmd, image + ": filter " + name + ": not attached");
   if (!OpenStack(&stack, 0, &error)) return Fail(cmd, error);
   Properties current;
   StepFailure failure;
   uint64_t since = stack.disk->ReasonSerial();
   if (!ApplyProperties(stack, filter, name, changes, &current, &failure)) {
      return Fail(cmd, failure.status != TARVO_SUCCESS
                           ? FailureSentence(image, name, failure.what, failure.status,
                                             stack.disk->LastReason(since), stack.path)
                           : failure.text);
   }
   if (a.Has("--json")) {
      std::string items;
      for (const auto &[n, v] : current.Items())
         items += (items.empty() ? "" : ",") + JsonString(n) + ":" + JsonValue(v);
      printf("{\"image\":%s,\"filter\":%s,\"properties\":{%s}}\n", JsonString(image).c_str(),
             JsonString(name).c_str(), items.c_str());
   } else {
      for (const auto &[n, v] : current.Items())
         printf("%s=%s\n", Printable(n).c_str(), Printable(v).c_str());
      if (current.Items().empty()) SayNoProperties(cmd, image, name);
   }
   if (!CloseStack(&stack, &error)) return Fail(cmd, error);
   return kExitOk;
}

}  // namespace tarvo::tools
