// Commands that span hosts and datastores: `tarvo break-lock` (take an RBD disk over from a host
// that died or hangs) and `tarvo copy` (a disk with its whole stack, between files and RBD).
//
// copy moves the disk as it is stored, without decrypting: the image's bytes (holes and unused
// extents skipped), then every sidecar, then the seal record of a sealed disk (its sidecars stay
// sealed: the record is what unwraps their key, on either datastore), then the descriptor. The destination is listed (its
// descriptor written) only after everything else is there and durable, so an interrupted copy
// leaves an image with sidecars that no descriptor names, which every command refuses to open
// as a disk; copy removes what it made when it fails.
#include "tools/tarvo/tool.h"

#include "tools/sidecar_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace tarvo::tools {

int
CmdBreakLock(const std::vector<std::string> &args)
{
   const char *cmd = "break-lock";
   ParsedArgs a;
   std::string error;
   if (!ParseArgs(args, {"--yes"}, {}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 1) return Usage(cmd, "expects IMAGE (rbd:POOL/IMAGE)");
   const std::string &image = a.positional[0];
   if (!IsRbdLocator(image))
      return Fail(cmd, image + ": break-lock takes an RBD disk over; a file's lock is this host's");
   std::vector<std::string> holders;
   if (RbdLockHolders(image, &holders, &error) != TARVO_SUCCESS) return Fail(cmd, image + ": " + error);
   if (!holders.empty()) {
      std::string who;
      for (const auto &h : holders) who += (who.empty() ? "" : ", ") + h;
      int rc = Confirm(cmd, image,
                       "the host at " + who +
                           " is cut off from the disk for good (the cluster refuses its writes); "
                           "if it still runs a guest on it, that guest loses its disk",
                       a.Has("--yes"));
      if (rc != kExitOk) return rc;
   }
   if (!TakeOver(cmd, image, &error)) return Fail(cmd, error);
   // Taking the lock and opening the stack finishes what the old holder left half done: a
   // conversion chunk it was rewriting is replayed from the journal, as after a crash.
   Stack stack;
   if (!LoadStack(image, &stack, &error) || !OpenStack(&stack, 0, &error) ||
       !CloseStack(&stack, &error))
      return Fail(cmd, error);
   Say("%s: the lock is free; the disk was opened once here and left as after a clean close\n",
       image.c_str());
   return kExitOk;
}

namespace {

constexpr uint64_t kCopyChunk = 1u << 20;

// One end of a copy: the image bound raw (no filters), holding the disk's lock.
struct End {
   std::string name;  // as the user gave it
   std::string path;  // the real path, or the locator
   ImageLock lock;    // files
   std::unique_ptr<Disk> disk;
};

bool
BindRaw(End *end, bool create, uint64_t size, std::string *error)
{
   bool rbd = IsRbdLocator(end->name);
   TARVO_Status status;
   if (create) {
      LogCapture capture;
      status = CreateImage(end->name, size);
      if (status != TARVO_SUCCESS) {
         *error = status == TARVO_REFUSED ? end->name + ": exists already"
                                          : FailureText(end->name, "", "cannot create the image",
                                                        status);
         return false;
      }
   }
   DiskOptions options;
   options.imagePath = end->name;
   options.keys = ToolKeyAccess();  // a sealed source is unsealed to check its sidecar
   if (!rbd) {
      if (!end->lock.Acquire(end->name, error)) return false;
      end->path = end->lock.Path();
      options.imagePath = end->path;
      options.imageFd = end->lock.Fd();
   } else {
      end->path = end->name;
   }
   {
      LogCapture capture;
      status = Disk::Create(options, &end->disk);
   }
   if (status == TARVO_REFUSED && rbd) {
      *error = RbdInUseText(end->name);
      return false;
   }
   if (status == TARVO_SUCCESS) status = end->disk->Open(0);
   if (status != TARVO_SUCCESS) {
      *error = FailureText(end->name, "", "cannot open the image", status);
      return false;
   }
   return true;
}

// The used stretches of the source image, in order.
bool
UsedStretches(End &src, uint64_t size, const std::function<bool(uint64_t, uint64_t)> &each,
              std::string *error)
{
   if (IsRbdLocator(src.path)) {
      std::vector<std::pair<uint64_t, uint64_t>> runs;
      if (RbdUsedExtents(src.path, nullptr,
                         [&](uint64_t offset, uint64_t length) { runs.emplace_back(offset, length); },
                         error) != TARVO_SUCCESS) {
         *error = src.name + ": " + *error;
         return false;
      }
      for (const auto &[offset, length] : runs) {
         if (!each(offset, length)) return false;
      }
      return true;
   }
   int fd = src.lock.Fd();
   for (off_t at = 0; static_cast<uint64_t>(at) < size;) {
      off_t data = lseek(fd, at, SEEK_DATA);
      if (data < 0) {
         if (errno == ENXIO) break;
         *error = src.name + ": cannot read its allocation map: " + strerror(errno);
         return false;
      }
      off_t hole = lseek(fd, data, SEEK_HOLE);
      if (hole < 0) hole = static_cast<off_t>(size);
      if (!each(static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data))) return false;
      at = hole;
   }
   return true;
}

// A new sidecar file, 0600, synced, and its directory synced, before the descriptor names it.
bool
WriteSidecarFile(const std::string &path, const uint8_t *data, size_t length, std::string *error)
{
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      *error = path + ": cannot create it: " + strerror(errno);
      return false;
   }
   size_t done = 0;
   while (done < length) {
      ssize_t n = pwrite(fd, data + done, length - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
   }
   bool ok = done == length && fdatasync(fd) == 0;
   int saved = errno;
   close(fd);
   if (!ok || !SyncDirectory(DirOf(path))) {
      *error = path + ": cannot write it: " + strerror(ok ? errno : saved);
      return false;
   }
   return true;
}

// Removes what a failed copy made at the destination.
void
Unmake(End &dst, const Descriptor &d)
{
   std::string ignored;
   bool rbd = IsRbdLocator(dst.path);
   if (dst.disk) {
      dst.disk->Close();
      dst.disk.reset();
   }
   if (rbd) {
      RbdRemoveImage(dst.path, &ignored);
      return;
   }
   for (const auto &f : d.filters) {
      for (uint32_t key : SidecarKeys(f.name)) unlink(SidecarPath(dst.path, f.name, key).c_str());
   }
   unlink(DescriptorPath(dst.path).c_str());
   unlink(SealRecordPath(dst.path).c_str());
   unlink(dst.path.c_str());
   dst.lock.Release();
}

}  // namespace

int
CmdCopy(const std::vector<std::string> &args)
{
   const char *cmd = "copy";
   ParsedArgs a;
   std::string error;
   if (!ParseArgs(args, {}, {}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 2) return Usage(cmd, "expects SOURCE and DESTINATION");
   End src, dst;
   src.name = a.positional[0];
   dst.name = a.positional[1];
   if (!IsRbdLocator(dst.name)) {
      struct stat st {};
      if (lstat(dst.name.c_str(), &st) == 0 || errno != ENOENT)
         return Fail(cmd, dst.name + ": exists already; copy makes a new disk");
   }
   if (!CheckImage(src.name, &error) || !BindRaw(&src, false, 0, &error)) return Fail(cmd, error);
   Descriptor d;
   if (!ReadDescriptor(src.path, &d, &error)) return Fail(cmd, error);
   for (const auto &f : d.filters) {
      if (!f.pending.empty()) {
         return Fail(cmd, src.name + ": filter " + f.name + ": an " + f.pending +
                              " of it was interrupted; run 'tarvo " + f.pending + " " + src.name +
                              " " + f.name + "' to finish it, then copy");
      }
   }
   for (const char *name : {kEncryptionFilter, kIoControlFilter}) {
      if (d.Find(name) == nullptr && !ExistingSidecars(src.path, name).empty()) {
         return Fail(cmd, src.name + ": filter " + name +
                              ": a sidecar lies beside the image but the descriptor does not list "
                              "it; see 'tarvo check " +
                              src.name + "'");
      }
   }
   if (d.Find(kEncryptionFilter) != nullptr) {
      SidecarInfo info;
      if (!ReadSidecarInfoOf(src.path, kEncryptionFilter, kEncryptionSidecarKey, &info, &error))
         return Fail(cmd, src.name + ": " + error);
      if (!info.present || !info.valid) {
         return Fail(cmd, src.name + ": filter " + kEncryptionFilter + ": the sidecar is " +
                              (info.present ? "damaged (" + info.problem + ")" : "missing") +
                              "; see 'tarvo check " + src.name + "'");
      }
      // A conversion's state is the sidecar's markers and journal together with the chunk of the
      // image they describe; copied apart they would not match, so only a finished disk moves.
      if (info.version == quorvelSidecarVersionBIPE) {
         std::string how = info.operation == quorvelBIPEOperationDecrypt
                               ? "'tarvo detach " + src.name + " " + kEncryptionFilter + "'"
                               : "'tarvo convert " + src.name + " " +
                                     OperationText(info.operation) + "'";
         return Fail(cmd, src.name + (info.operation == quorvelBIPEOperationEncrypt ? ": an " : ": a ") +
                              std::string(OperationText(info.operation)) +
                              " is recorded on the disk; finish or resume it first (" + how +
                              "), then copy");
      }
   }
   // A sealed disk's record goes with its sealed sidecars, or they could not be read.
   std::string record;
   bool sealed = false;
   if (ReadSealRecord(src.path, &record, &sealed, &error) != TARVO_SUCCESS)
      return Fail(cmd, src.name + ": " + error);
   uint64_t size = src.disk->Capacity();
   if (!BindRaw(&dst, true, size, &error)) {
      if (error.find("exists already") == std::string::npos) Unmake(dst, Descriptor());
      return Fail(cmd, error);
   }
   auto failed = [&](const std::string &why) {
      Unmake(dst, d);
      return Fail(cmd, why + "; nothing is left at " + dst.name);
   };
   // The image's bytes as stored: ciphertext stays ciphertext.
   std::vector<uint8_t> buffer(kCopyChunk);
   uint64_t copied = 0;
   bool ok = UsedStretches(
       src, size,
       [&](uint64_t offset, uint64_t length) {
          uint64_t end = std::min(offset + length, size);
          for (uint64_t at = offset; at < end;) {
             uint64_t n = std::min<uint64_t>(kCopyChunk, end - at);
             TARVO_Status status = src.disk->Read(at, buffer.data(), n);
             if (status != TARVO_SUCCESS) {
                error = FailureText(src.name, "", "read failed", status);
                return false;
             }
             status = dst.disk->Write(at, buffer.data(), n);
             if (status != TARVO_SUCCESS) {
                error = FailureText(dst.name, "", "write failed", status);
                return false;
             }
             at += n;
             copied += n;
          }
          return true;
       },
       &error);
   explicit_bzero(buffer.data(), buffer.size());
   if (!ok) return failed(error);
   TARVO_Status status = dst.disk->Flush();
   if (status != TARVO_SUCCESS) return failed(FailureText(dst.name, "", "flush failed", status));
   size_t sidecars = 0;
   for (const auto &f : d.filters) {
      for (uint32_t key : SidecarKeys(f.name)) {
         SecretBuffer bytes;
         bool present = false;
         if (!ReadSidecarSecret(src.path, f.name, key, kSidecarMaxBytes, &bytes, &present, &error))
            return failed(src.name + ": " + error);
         if (!present) continue;
         if (IsRbdLocator(dst.path)) {
            if (RbdObjectWrite(dst.path, f.name, key, bytes.data(), bytes.size(), &error) !=
                TARVO_SUCCESS)
               return failed(dst.name + ": " + error);
         } else if (!WriteSidecarFile(SidecarPath(dst.path, f.name, key), bytes.data(),
                                      bytes.size(), &error)) {
            return failed(dst.name + ": " + error);
         }
         sidecars++;
      }
   }
   if (sealed && WriteNewSealRecord(dst.path, record, &error) != TARVO_SUCCESS)
      return failed(dst.name + ": " + error);
   // Listed last: a new disk id, since the copy is a disk of its own from here on.
   Descriptor listed = d;
   listed.id.clear();
   listed.imageFd = dst.lock.Held() ? dst.lock.Fd() : -1;
   if (!WriteDescriptor(dst.path, listed, &error)) return failed(error);
   status = dst.disk->Close();
   if (status != TARVO_SUCCESS)
      return Fail(cmd, FailureText(dst.name, "", "close failed", status));
   Say("copied %s to %s: %s of data (%s image), %zu sidecar%s%s and the descriptor, still as "
       "stored (nothing was decrypted)\n",
       src.name.c_str(), dst.name.c_str(), HumanBytes(copied).c_str(), HumanBytes(size).c_str(),
       sidecars, sidecars == 1 ? "" : "s", sealed ? ", the seal record" : "");
   return kExitOk;
}

}  // namespace tarvo::tools
