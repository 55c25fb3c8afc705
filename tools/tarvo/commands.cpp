// The commands that change an image: create, attach, detach, convert, read, write, props.
//
// Each command checks everything it can before it touches the image, so bad input changes nothing
// on disk. The descriptor is written only after the framework reported success, and an attach
// whose descriptor cannot be written is rolled back.
#include "tools/tarvo/tool.h"

#include "tools/sidecar_info.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::tools {

namespace {

// Waits for the completion of an asynchronous framework operation.
class Completion {
public:
   CompletionFn Fn() {
      return [this](TARVO_Status status) {
         std::lock_guard<std::mutex> lock(mutex_);
         status_ = status;
         done_ = true;
         cond_.notify_all();
      };
   }
   TARVO_Status Wait() {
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

bool ParseOffset(const char *command, const std::string &what, const std::string &text, uint64_t *out,
                 const std::string &image, int *exitCode) {
   if (!ParseSize(text, out)) {
      *exitCode = Fail(command, image + ": " + what + " '" + text + "' is not a number");
      return false;
   }
   if (*out % kBlockSize != 0) {
      *exitCode = Fail(command, image + ": " + what + " " + std::to_string(*out) + " is not a multiple of 512");
      return false;
   }
   return true;
}

// False (with the exit status in *exitCode) when offset+length does not lie on the disk.
bool OnDisk(const char *command, const Stack &stack, uint64_t offset, uint64_t length, int *exitCode) {
   uint64_t capacity = stack.disk->Capacity();
   if (offset <= capacity && length <= capacity - offset) return true;
   *exitCode = Fail(command, stack.image + ": range " + std::to_string(offset) + "+" + std::to_string(length) +
                                " lies beyond the end of the disk (" + std::to_string(capacity) + " bytes)");
   return false;
}

bool ImageHasData(const std::string &image) {
   int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) return false;
   off_t data = lseek(fd, 0, SEEK_DATA);
   close(fd);
   return data >= 0;
}

uint64_t HardProgressOf(const std::string &image) {
   SidecarInfo info;
   return ReadValidEncryptionSidecar(image, &info) && info.version == 2 ? info.hardProgress : 0;
}

// What to suggest when a conversion is refused because another one is pending.
std::string PendingHint(const std::string &image) {
   SidecarInfo info;
   if (!ReadValidEncryptionSidecar(image, &info) || info.version != 2) return "";
   if (info.operation == 2) return " (a decrypt is pending: run 'tarvo detach " + image + " " + kEncryptionFilter + "')";
   return std::string(info.operation == 1 ? " (an " : " (a ") + OperationText(info.operation) +
          " is pending: run 'tarvo convert " + image + " " + OperationText(info.operation) + "')";
}

// A guest that keeps working while a conversion runs: it reads random 64 KiB stretches and writes
// each back unchanged, so the disk's content stays what it was and can be verified afterwards.
class GuestWorkload {
public:
   GuestWorkload(Disk *disk, bool on) : disk_(disk) {
      if (on && disk->Capacity() >= kStretch) thread_ = std::thread([this] { Run(); });
   }
   ~GuestWorkload() { Stop(); }
   void Stop() {
      stop_.store(true);
      if (thread_.joinable()) thread_.join();
   }
   std::string Summary() const {
      char buf[160];
      snprintf(buf, sizeof buf, "guest IO during the run: %lu reads and %lu writes of 64 KiB, %lu failed",
               static_cast<unsigned long>(ios_ / 2), static_cast<unsigned long>(ios_ - ios_ / 2),
               static_cast<unsigned long>(errors_));
      return buf;
   }
   uint64_t Errors() const { return errors_; }
   uint64_t BytesWritten() const { return ios_ / 2 * kStretch; }

private:
   static constexpr uint64_t kStretch = 65536;
   void Run() {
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
         if (GuestWrite(disk_, offset, buffer.data(), kStretch) != TARVO_SUCCESS) errors_++;
         else ios_++;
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
int RunConversion(const char *command, Stack &stack, const std::string &opText, bool guestIO, bool json,
                  const std::function<TARVO_Status(ProgressFn, CompletionFn)> &start) {
   InterruptGuard guard;
   Completion completion;
   uint64_t capacity = stack.disk->Capacity();
   uint64_t startOffset = HardProgressOf(stack.image);
   ImageIOStats before = GetImageIOStats();
   Progress progress(opText, capacity);
   double t0 = NowSeconds();
   ProgressFn onProgress = [&progress](uint32_t percent) -> TARVO_Status {
      progress.Update(percent);
      // Stopping here halts the run between chunks, with the disk consistent; it resumes from the
      // last recorded chunk.
      return InterruptGuard::Interrupted() ? TARVO_ABORTED : TARVO_SUCCESS;
   };
   GuestWorkload guest(stack.disk.get(), guestIO);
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
      uint64_t covered = capacity > startOffset ? capacity - startOffset : 0;
      // What the conversion itself wrote: image writes less the guest's own.
      uint64_t written = after.bytesWritten - before.bytesWritten;
      uint64_t rewritten = written > guest.BytesWritten() ? written - guest.BytesWritten() : 0;
      double seconds = elapsed > 1e-6 ? elapsed : 1e-6;
      if (json) {
         printf("{\"image\":%s,\"operation\":\"%s\",\"bytesCovered\":%lu,\"bytesRewritten\":%lu,\"seconds\":%.3f,"
                "\"coveredMiBPerSecond\":%.1f,\"rewrittenMiBPerSecond\":%.1f,\"guestIOErrors\":%lu}\n",
                JsonString(stack.image).c_str(), opText.c_str(), static_cast<unsigned long>(covered),
                static_cast<unsigned long>(rewritten), elapsed, covered / seconds / 1048576.0,
                rewritten / seconds / 1048576.0, static_cast<unsigned long>(guest.Errors()));
      } else {
         Say("%s complete: %s of %s covered in %.2f s (%.1f MiB/s), %s rewritten (%.1f MiB/s)\n", opText.c_str(),
             HumanBytes(covered).c_str(), stack.image.c_str(), elapsed, covered / seconds / 1048576.0,
             HumanBytes(rewritten).c_str(), rewritten / seconds / 1048576.0);
      }
      if (guest.Errors() != 0) return Fail(command, stack.image + ": guest IO failed during the " + opText);
      return kExitOk;
   }
   if (status == TARVO_ABORTED && InterruptGuard::Interrupted()) {
      CloseStack(&stack, &error);
      uint64_t reached = HardProgressOf(stack.image);
      fprintf(stderr, "tarvo %s: %s: filter %s: %s interrupted at %lu%% (%s of %s); run the same command to resume\n",
              command, stack.image.c_str(), kEncryptionFilter, opText.c_str(),
              static_cast<unsigned long>(capacity && reached < capacity ? reached * 100 / capacity : 100),
              HumanBytes(reached).c_str(),
              HumanBytes(capacity).c_str());
      return kExitInterrupted;
   }
   std::string hint = status == TARVO_REFUSED ? PendingHint(stack.image) : "";
   if (!hint.empty()) DropFrameworkLines();  // the hint says why; the filter's status line adds nothing
   return Fail(command, FailureText(stack.image, kEncryptionFilter, opText + " failed", status) + hint);
}

}  // namespace

int CmdCreate(const std::vector<std::string> &args) {
   const char *cmd = "create";
   ParsedArgs a;
   std::string error;
   uint64_t size = 0;
   if (!ParseArgs(args, {}, {}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 2) return Usage(cmd, "expects IMAGE and SIZE");
   const std::string &image = a.positional[0];
   if (!ParseSize(a.positional[1], &size)) {
      return Fail(cmd, image + ": size '" + a.positional[1] + "' is not a number (bytes, or with K, M, G, T)");
   }
   if (size == 0 || size % kBlockSize != 0) {
      return Fail(cmd, image + ": size " + std::to_string(size) + " is not a positive multiple of 512");
   }
   if (access(image.c_str(), F_OK) == 0) return Fail(cmd, image + ": exists already");
   TARVO_Status status = CreateImage(image, size);
   if (status != TARVO_SUCCESS) {
      // The file was made (O_EXCL) but could not be sized: leave nothing half-made behind. A
      // refusal means someone else's file appeared meanwhile, which stays.
      if (status != TARVO_REFUSED) unlink(image.c_str());
      return Fail(cmd, FailureText(image, "", "cannot create the image", status));
   }
   if (!WriteDescriptor(image, Descriptor{}, &error)) {
      unlink(image.c_str());
      return Fail(cmd, error);
   }
   Say("created %s: %s (%lu bytes), no filters\n", image.c_str(), HumanBytes(size).c_str(),
       static_cast<unsigned long>(size));
   return kExitOk;
}

int CmdAttach(const std::vector<std::string> &args) {
   const char *cmd = "attach";
   ParsedArgs a;
   std::string error;
   PropertyItems props;
   Stack stack;
   Filter *filter = nullptr;
   if (!ParseArgs(args, {"--new", "--json"}, {}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() < 2) return Usage(cmd, "expects IMAGE and FILTER");
   const std::string &image = a.positional[0];
   const std::string &name = a.positional[1];
   bool isNew = a.Has("--new");
   if (!ParseProperties(name, {a.positional.begin() + 2, a.positional.end()}, &props, &error)) {
      return Fail(cmd, image + ": filter " + name + ": " + error);
   }
   if (!LoadStack(image, &stack, &error)) return Fail(cmd, error);
   if (stack.descriptor.Find(name) != nullptr) return Fail(cmd, image + ": filter " + name + ": attached already");
   if (!LoadNamedFilter(image, name, &filter, &error)) {
      std::vector<std::string> installed = InstalledFilters();
      bool plainName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
         return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
      });
      if (plainName && std::find(installed.begin(), installed.end(), name) == installed.end()) {
         DropFrameworkLines();  // the loader's "cannot open shared object" says no more than this
         return Fail(cmd, image + ": filter " + name + ": no such filter (" + InstalledFiltersText() + ")");
      }
      return Fail(cmd, error);
   }
   if (isNew && ImageHasData(image)) {
      return Fail(cmd, image + ": filter " + name + ": --new given but the image holds data");
   }
   if (name == kEncryptionFilter) {
      bool given = false;
      for (const auto &p : props) given |= p.first == "AllowCleartextFilters";
      // The filter's default, stated: without it the filter logs an error about a missing property.
      if (!given) props.emplace_back("AllowCleartextFilters", "False");
   }
   Properties list;
   for (const auto &[n, v] : props) list.Set(n, v);
   TARVO_Status status = stack.disk->Attach(filter, list, isNew ? TARVO_OPEN_NEW : 0);
   if (status != TARVO_SUCCESS) return Fail(cmd, FailureText(image, name, "attach failed", status));
   stack.descriptor.filters.push_back({name, props});
   if (!WriteDescriptor(image, stack.descriptor, &error)) {
      // Without the descriptor the filter would be forgotten: undo the attach (for the encryption
      // filter this destroys the key it just made, which nothing has used yet).
      stack.disk->RollbackAttach(filter);
      return Fail(cmd, error);
   }
   bool pending = name == kEncryptionFilter && !isNew;
   if (a.Has("--json")) {
      std::string items;
      for (const auto &[n, v] : props) items += (items.empty() ? "" : ",") + JsonString(n) + ":" + JsonString(v);
      printf("{\"image\":%s,\"filter\":%s,\"attached\":true,\"properties\":{%s},\"encryptPending\":%s}\n",
             JsonString(image).c_str(), JsonString(name).c_str(), items.c_str(), pending ? "true" : "false");
      return kExitOk;
   }
   Say("attached %s to %s\n", name.c_str(), image.c_str());
   if (pending) Say("the existing data is still cleartext: run 'tarvo convert %s encrypt'\n", image.c_str());
   return kExitOk;
}

int CmdDetach(const std::vector<std::string> &args) {
   const char *cmd = "detach";
   ParsedArgs a;
   std::string error;
   Stack stack;
   if (!ParseArgs(args, {"--delete", "--guest-io", "--yes", "--json"}, {}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 2) return Usage(cmd, "expects IMAGE and FILTER");
   const std::string &image = a.positional[0];
   const std::string &name = a.positional[1];
   if (!LoadStack(image, &stack, &error)) return Fail(cmd, error);
   Filter *filter = stack.Find(name);
   if (filter == nullptr) return Fail(cmd, image + ": filter " + name + ": not attached");
   auto dropFromDescriptor = [&]() {
      Descriptor d = stack.descriptor;
      d.filters.erase(std::remove_if(d.filters.begin(), d.filters.end(),
                                     [&](const FilterEntry &e) { return e.name == name; }),
                      d.filters.end());
      if (!WriteDescriptor(image, d, &error)) return false;
      stack.descriptor = d;
      return true;
   };
   bool json = a.Has("--json");
   auto done = [&](bool deleted) {
      if (json) {
         printf("{\"image\":%s,\"filter\":%s,\"detached\":true,\"deleted\":%s}\n", JsonString(image).c_str(),
                JsonString(name).c_str(), deleted ? "true" : "false");
      } else if (deleted) {
         Say("detached %s from %s for delete; its sidecar is destroyed\n", name.c_str(), image.c_str());
      } else {
         Say("detached %s from %s\n", name.c_str(), image.c_str());
      }
      return kExitOk;
   };
   if (a.Has("--delete")) {
      if (name == kEncryptionFilter) {
         int rc = Confirm(cmd, image,
                          "--delete destroys the encryption key: the data on the disk becomes unreadable for good",
                          a.Has("--yes"));
         if (rc != kExitOk) return rc;
      }
      TARVO_Status status = stack.disk->DetachWait(filter, true);
      if (status != TARVO_SUCCESS) return Fail(cmd, FailureText(image, name, "detach for delete failed", status));
      if (!dropFromDescriptor()) return Fail(cmd, error);
      return done(true);
   }
   // A removal must see the open disk: on a closed disk it would mean the rollback of an attach,
   // which for the encryption filter destroys the key instead of decrypting.
   if (!OpenStack(&stack, 0, &error)) return Fail(cmd, error);
   if (name == kEncryptionFilter) {
      int rc = RunConversion(cmd, stack, "decrypt", a.Has("--guest-io"), json, [&](ProgressFn progress, CompletionFn completion) {
         return stack.disk->Detach(filter, false, progress, completion);
      });
      if (rc != kExitOk) return rc;
   } else {
      TARVO_Status status = stack.disk->DetachWait(filter, false);
      if (status != TARVO_SUCCESS) return Fail(cmd, FailureText(image, name, "detach failed", status));
   }
   if (!dropFromDescriptor()) return Fail(cmd, error);
   if (!CloseStack(&stack, &error)) return Fail(cmd, error);
   return done(false);
}

int CmdConvert(const std::vector<std::string> &args) {
   const char *cmd = "convert";
   ParsedArgs a;
   std::string error;
   Stack stack;
   if (!ParseArgs(args, {"--guest-io", "--json"}, {}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 2) return Usage(cmd, "expects IMAGE and encrypt or recrypt");
   const std::string &image = a.positional[0];
   const std::string &op = a.positional[1];
   uint32_t code = 0;
   if (op == "encrypt") code = 1;
   else if (op == "recrypt") code = 3;
   else return Fail(cmd, image + ": unknown conversion '" + op + "' (encrypt or recrypt; detach decrypts)");
   if (!LoadStack(image, &stack, &error)) return Fail(cmd, error);
   Filter *filter = stack.Find(kEncryptionFilter);
   if (filter == nullptr) return Fail(cmd, image + ": filter " + kEncryptionFilter + ": not attached");
   if (code == 1) {
      // An encrypt only finishes the conversion that attaching to a disk with data left pending.
      SidecarInfo info;
      std::string problem;
      std::string path = SidecarPath(image, kEncryptionFilter, kEncryptionSidecarKey);
      if (!ReadSidecarInfo(path, &info, &problem)) return Fail(cmd, image + ": filter " + kEncryptionFilter + ": " + problem);
      if (!info.present || !info.valid) {
         return Fail(cmd, image + ": filter " + kEncryptionFilter + ": the sidecar " + path + " is " +
                             (info.present ? "damaged: " + info.problem : std::string("missing")) +
                             " (see 'tarvo check " + image + "'; 'tarvo restore' puts a backup back)");
      }
      if (info.version == 1) {
         if (a.Has("--json")) {
            printf("{\"image\":%s,\"operation\":\"encrypt\",\"bytesCovered\":0,\"nothingToDo\":true}\n",
                   JsonString(image).c_str());
         } else {
            Say("nothing to encrypt: %s is encrypted throughout already\n", image.c_str());
         }
         return kExitOk;
      }
   }
   if (!OpenStack(&stack, 0, &error)) return Fail(cmd, error);
   int rc = RunConversion(cmd, stack, op, a.Has("--guest-io"), a.Has("--json"), [&](ProgressFn progress, CompletionFn completion) {
      return stack.disk->PrivateOp(filter, &code, sizeof code, progress, completion);
   });
   if (rc != kExitOk) return rc;
   if (!CloseStack(&stack, &error)) return Fail(cmd, error);
   return kExitOk;
}

int CmdRead(const std::vector<std::string> &args) {
   const char *cmd = "read";
   ParsedArgs a;
   std::string error;
   Stack stack;
   uint64_t offset = 0, length = 0;
   int rc = kExitOk;
   if (!ParseArgs(args, {}, {}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 3 && a.positional.size() != 4) return Usage(cmd, "expects IMAGE OFFSET LENGTH [OUT|-]");
   const std::string &image = a.positional[0];
   std::string out = a.positional.size() == 4 ? a.positional[3] : "-";
   if (!ParseOffset(cmd, "offset", a.positional[1], &offset, image, &rc)) return rc;
   if (!ParseOffset(cmd, "length", a.positional[2], &length, image, &rc)) return rc;
   if (!LoadStack(image, &stack, &error)) return Fail(cmd, error);
   if (!OnDisk(cmd, stack, offset, length, &rc)) return rc;
   if (!OpenStack(&stack, 0, &error)) return Fail(cmd, error);
   int fd = STDOUT_FILENO;
   if (out != "-") {
      fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return Fail(cmd, image + ": cannot write " + out + ": " + strerror(errno));
   }
   std::vector<uint8_t> buffer(1 << 20);
   for (uint64_t done = 0; done < length && rc == kExitOk;) {
      uint64_t n = std::min<uint64_t>(buffer.size(), length - done);
      TARVO_Status status = GuestRead(stack.disk.get(), offset + done, buffer.data(), n);
      if (status != TARVO_SUCCESS) {
         rc = Fail(cmd, FailureText(image, "", "read at " + std::to_string(offset + done) + " failed", status));
         break;
      }
      for (uint64_t w = 0; w < n;) {
         ssize_t k = write(fd, buffer.data() + w, n - w);
         if (k < 0 && errno == EINTR) continue;
         if (k <= 0) {
            rc = Fail(cmd, image + ": cannot write " + (out == "-" ? std::string("standard output") : out) + ": " +
                              strerror(errno));
            break;
         }
         w += static_cast<uint64_t>(k);
      }
      done += n;
   }
   if (fd != STDOUT_FILENO) close(fd);
   if (!CloseStack(&stack, &error) && rc == kExitOk) rc = Fail(cmd, error);
   return rc;
}

int CmdWrite(const std::vector<std::string> &args) {
   const char *cmd = "write";
   ParsedArgs a;
   std::string error;
   Stack stack;
   uint64_t offset = 0;
   int rc = kExitOk;
   if (!ParseArgs(args, {}, {}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 2 && a.positional.size() != 3) return Usage(cmd, "expects IMAGE OFFSET [IN|-]");
   const std::string &image = a.positional[0];
   std::string in = a.positional.size() == 3 ? a.positional[2] : "-";
   if (!ParseOffset(cmd, "offset", a.positional[1], &offset, image, &rc)) return rc;
   if (!CheckImage(image, &error)) return Fail(cmd, error);
   // The whole input is read first: its length must be known to be valid before anything is written.
   int fd = STDIN_FILENO;
   if (in != "-") {
      fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Fail(cmd, image + ": cannot read " + in + ": " + strerror(errno));
   }
   std::vector<uint8_t> data;
   uint8_t chunk[65536];
   for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
         int saved = errno;
         if (fd != STDIN_FILENO) close(fd);
         return Fail(cmd, image + ": cannot read " + (in == "-" ? std::string("standard input") : in) + ": " +
                             strerror(saved));
      }
      if (n == 0) break;
      data.insert(data.end(), chunk, chunk + n);
   }
   if (fd != STDIN_FILENO) close(fd);
   if (data.size() % kBlockSize != 0) {
      return Fail(cmd, image + ": length " + std::to_string(data.size()) + " is not a multiple of 512");
   }
   if (!LoadStack(image, &stack, &error)) return Fail(cmd, error);
   if (!OnDisk(cmd, stack, offset, data.size(), &rc)) return rc;
   if (!OpenStack(&stack, 0, &error)) return Fail(cmd, error);
   for (uint64_t done = 0; done < data.size();) {
      uint64_t n = std::min<uint64_t>(1 << 20, data.size() - done);
      TARVO_Status status = GuestWrite(stack.disk.get(), offset + done, data.data() + done, n);
      if (status != TARVO_SUCCESS) {
         rc = Fail(cmd, FailureText(image, "", "write at " + std::to_string(offset + done) + " failed", status));
         break;
      }
      done += n;
   }
   if (!CloseStack(&stack, &error) && rc == kExitOk) rc = Fail(cmd, error);
   return rc;
}

int CmdProps(const std::vector<std::string> &args) {
   const char *cmd = "props";
   ParsedArgs a;
   std::string error;
   Stack stack;
   PropertyItems changes;
   if (!ParseArgs(args, {"--json"}, {}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() < 2) return Usage(cmd, "expects IMAGE and FILTER");
   const std::string &image = a.positional[0];
   const std::string &name = a.positional[1];
   if (!ParseProperties(name, {a.positional.begin() + 2, a.positional.end()}, &changes, &error)) {
      return Fail(cmd, image + ": filter " + name + ": " + error);
   }
   if (!LoadStack(image, &stack, &error)) return Fail(cmd, error);
   Filter *filter = stack.Find(name);
   if (filter == nullptr) return Fail(cmd, image + ": filter " + name + ": not attached");
   if (!OpenStack(&stack, 0, &error)) return Fail(cmd, error);
   Properties current;
   TARVO_Status status = stack.disk->PropertiesGet(filter, &current);
   if (status != TARVO_SUCCESS) return Fail(cmd, FailureText(image, name, "properties get failed", status));
   if (!changes.empty()) {
      // The filter replaces its whole list on a set, so unchanged properties go along.
      Properties list;
      for (const auto &[n, v] : current.Items()) list.Set(n, v);
      for (const auto &[n, v] : changes) list.Set(n, v);
      status = stack.disk->PropertiesSet(filter, list);
      if (status != TARVO_SUCCESS) return Fail(cmd, FailureText(image, name, "properties set failed", status));
      current = Properties();
      status = stack.disk->PropertiesGet(filter, &current);
      if (status != TARVO_SUCCESS) return Fail(cmd, FailureText(image, name, "properties get failed", status));
      stack.descriptor.Find(name)->props = current.Items();
      if (!WriteDescriptor(image, stack.descriptor, &error)) return Fail(cmd, error);
   }
   if (a.Has("--json")) {
      std::string items;
      for (const auto &[n, v] : current.Items()) items += (items.empty() ? "" : ",") + JsonString(n) + ":" + JsonString(v);
      printf("{\"image\":%s,\"filter\":%s,\"properties\":{%s}}\n", JsonString(image).c_str(),
             JsonString(name).c_str(), items.c_str());
   } else {
      for (const auto &[n, v] : current.Items()) printf("%s=%s\n", n.c_str(), v.c_str());
   }
   if (!CloseStack(&stack, &error)) return Fail(cmd, error);
   return kExitOk;
}

}  // namespace tarvo::tools
