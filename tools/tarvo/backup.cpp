// `tarvo backup` and `tarvo restore`: a copy of the encryption sidecar, key included, and putting
// it back.
//
// The copy is the sidecar file byte for byte, so a backup is itself a sidecar the checks of
// sidecar_info.h apply to. It holds the key in the clear: it is created new (O_EXCL|O_NOFOLLOW,
// mode 0600), its bytes pass through locked memory that is wiped afterwards, and it is synced
// before the command reports success.
//
// A restore replaces the sidecar atomically (a new file beside it, synced, renamed over it, the
// directory synced), only after checking that the backup carries this disk's key and is not older
// than a conversion the current sidecar records: restoring older conversion markers would make the
// filter read converted stretches with the wrong key.
#include "tools/tarvo/tool.h"

#include "tools/backup_copy.h"
#include "tools/sidecar_info.h"
#include "tools/tarvo/control_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace tarvo::tools {

namespace {

bool
WriteAllSynced(int fd, const uint8_t *p, size_t length)
{
   while (length > 0) {
      ssize_t n = write(fd, p, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      length -= static_cast<size_t>(n);
   }
   return fsync(fd) == 0;
}

// Creates a new file at `path` for a backup (never over an existing name or through a link),
// 0600; -1 with *error filled in.
int
CreateNewFile(const std::string &path, std::string *error)
{
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      *error = errno == EEXIST ? path + " exists already"
                               : "cannot create " + path + ": " + strerror(errno);
      return -1;
   }
   if (fchmod(fd, 0600) != 0) {
      int saved = errno;
      close(fd);
      unlink(path.c_str());
      *error = "cannot write " + path + ": " + strerror(saved);
      return -1;
   }
   return fd;
}

// Until its directory is synced a new name may vanish in a crash: no success before that. The
// file is removed again when the sync fails.
bool
SyncNewFile(const std::string &path, std::string *error)
{
   if (SyncDirectory(DirOf(path))) return true;
   int saved = errno;
   unlink(path.c_str());
   *error = "cannot sync the directory " + DirOf(path) + " after writing " + path + ": " +
            strerror(saved) + "; the file was removed again";
   return false;
}

// Writes `data` to a new file at `path`, synced, its directory too.
bool
WriteNewFile(const std::string &path, const uint8_t *data, size_t length, std::string *error)
{
   int fd = CreateNewFile(path, error);
   if (fd < 0) return false;
   bool ok = WriteAllSynced(fd, data, length);
   int saved = errno;
   close(fd);
   if (!ok) {
      unlink(path.c_str());
      *error = "cannot write " + path + ": " + strerror(saved);
      return false;
   }
   return SyncNewFile(path, error);
}

// What a backup says once its files are written and synced, offline or through a server.
void
ReportBackup(const std::string &image, const std::string &real, const std::string &file,
             BackupForm form, size_t bytes, const std::string &sealLine)
{
   std::string recordCopy = file + ".tarvo-seal";
   switch (form) {
   case BackupForm::plain:
      Say("wrote the encryption sidecar of %s to %s (%zu bytes)\n", image.c_str(), file.c_str(),
          bytes);
      Say("%s holds the disk's key in the clear: anyone who can read it can read the disk. Keep "
          "it as safe as the key, and take a new backup after every recrypt.\n",
          file.c_str());
      return;
   case BackupForm::sealedClear:
      Say("wrote the encryption sidecar of %s to %s in the clear (%zu bytes)\n", image.c_str(),
          file.c_str(), bytes);
      Say("%s holds the disk's key in the clear, not sealed: anyone who can read it can read the "
          "disk.\n",
          file.c_str());
      return;
   case BackupForm::sealed:
      Say("wrote the sealed encryption sidecar of %s to %s and its seal record to %s\n",
          image.c_str(), file.c_str(), recordCopy.c_str());
      if (IsRbdLocator(real)) {
         Say("the copy is sealed: it opens only through the disk's key provider. 'tarvo restore "
             "%s %s' puts it back.\n",
             image.c_str(), file.c_str());
      } else {
         Say("the copy is %s. To restore it, put %s back as %s and %s as %s.\n", sealLine.c_str(),
             file.c_str(), SidecarPath(real, kEncryptionFilter, kEncryptionSidecarKey).c_str(),
             recordCopy.c_str(), SealRecordPath(real).c_str());
      }
      return;
   }
}

// The backup of a served disk. The tool makes the files itself, by its own rules, and passes them
// open to the server, which has the disk open and writes the copy into them and syncs them: the
// key never travels in the protocol's text, and the server never opens a path of the user's. The
// files are removed again when anything fails.
int
BackupServed(const char *cmd, control::Link &link, const std::string &file, bool clear)
{
   std::string error;
   SealState seal;
   const std::string &real = link.served;
   if (ReadSealState(real, &seal, &error) != TARVO_SUCCESS)
      return Fail(cmd, link.image + ": " + error);
   std::vector<std::string> paths = {file};
   if (seal.sealed && !clear) paths.push_back(file + ".tarvo-seal");
   std::vector<int> fds;
   auto removeAll = [&] {
      for (int fd : fds) close(fd);
      fds.clear();
      for (size_t i = 0; i < paths.size(); i++) unlink(paths[i].c_str());
   };
   for (const std::string &path : paths) {
      int fd = CreateNewFile(path, &error);
      if (fd < 0) {
         paths.resize(fds.size());  // only the files made here are removed
         removeAll();
         return Fail(cmd, link.image + ": " + error);
      }
      fds.push_back(fd);
   }
   control::Json answer;
   bool called = link.CallPassing("backup", {{"clear", clear}}, fds, &answer, &error);
   for (int fd : fds) close(fd);
   fds.clear();
   if (!called) {
      removeAll();
      return Fail(cmd, error);
   }
   if (!answer.contains("return") || !answer["return"].is_object()) {
      removeAll();
      return Fail(cmd, control::ErrorDesc(link, answer));
   }
   const control::Json &r = answer["return"];
   std::string form =
       r.contains("form") && r["form"].is_string() ? r["form"].get<std::string>() : "";
   size_t bytes =
       r.contains("bytes") && r["bytes"].is_number_unsigned() ? r["bytes"].get<size_t>() : 0;
   BackupForm f = form == "plain"          ? BackupForm::plain
                  : form == "sealed-clear" ? BackupForm::sealedClear
                                           : BackupForm::sealed;
   if (form != "plain" && form != "sealed-clear" && form != "sealed") {
      removeAll();
      return Fail(cmd, link.image + ": the server (pid " + std::to_string(link.pid) +
                           ") answered the backup with something else; the files were removed");
   }
   for (const std::string &path : paths) {
      if (!SyncNewFile(path, &error)) {
         removeAll();
         return Fail(cmd, link.image + ": " + error);
      }
   }
   ReportBackup(link.image, real, file, f, bytes, seal.sealed ? SealedByText(seal) : "");
   return kExitOk;
}

// Takes the image's lock, reads its descriptor beside its real path (`real`) and checks that the
// encryption filter is on it.
bool
PrepareImage(const char *cmd, const std::string &image, ImageLock *lock, Stack *held,
             std::string *real, int *rc)
{
   std::string error;
   Descriptor descriptor;
   if (IsRbdLocator(image)) {
      // The disk's lock on RBD is the one its bound disk holds (the filters stay closed).
      *real = image;
      if (!LoadStack(image, held, &error, kEncryptionFilter)) {
         *rc = Fail(cmd, error);
         return false;
      }
      descriptor = held->descriptor;
   } else if (!CheckImage(image, &error) || !ResolveImage(image, real, &error) ||
              !lock->Acquire(*real, &error) || !ReadDescriptor(*real, &descriptor, &error)) {
      *rc = Fail(cmd, error);
      return false;
   }
   if (descriptor.Find(kEncryptionFilter) == nullptr) {
      *rc = Fail(cmd, image + ": filter " + kEncryptionFilter + ": not attached");
      return false;
   }
   return true;
}

// Whether the key section the backup describes is at its place in the current file's bytes: the
// key is recognisable even when the current header is gone.
bool
SameKeyInBytes(SecretBuffer &current, const SidecarInfo &backup)
{
   uint8_t digest[EVP_MAX_MD_SIZE] = {};
   unsigned length = 0;
   if (backup.keySectionOffset > current.size() ||
       backup.keySectionLength > current.size() - backup.keySectionOffset) {
      return false;
   }
   return EVP_Digest(current.data() + backup.keySectionOffset, backup.keySectionLength, digest,
                     &length, EVP_sha256(), nullptr) == 1 &&
          length == 32 && memcmp(digest, backup.keySectionHash, 32) == 0;
}

std::string
PercentText(uint64_t progress, uint64_t size)
{
   uint64_t p = size == 0 || progress >= size
                    ? 100
                    : static_cast<uint64_t>(static_cast<unsigned __int128>(progress) * 100 / size);
   return std::to_string(p) + "%";
}

}  // namespace

int
CmdBackup(const std::vector<std::string> &args)
{
   const char *cmd = "backup";
   ParsedArgs a;
   std::string error;
   ImageLock lock;
   int rc = kExitOk;
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 2) return Usage(cmd, "expects IMAGE and FILE");
   const std::string &image = a.positional[0];
   const std::string &file = a.positional[1];
   bool clear = a.Has("--clear");
   // A served disk: its server takes the copy, into files made here.
   if (control::WithServer(cmd, image, &rc, [&](control::Link &link) {
          return BackupServed(cmd, link, file, clear);
       }))
      return rc;
   std::string real;
   Stack held;
   if (!PrepareImage(cmd, image, &lock, &held, &real, &rc)) return rc;
   SealState seal;
   if (ReadSealState(real, &seal, &error) != TARVO_SUCCESS) return Fail(cmd, image + ": " + error);
   // A sealed file disk is bound read-only here (its provider asked once), so its sidecar reads
   // in the clear for the checks; on RBD the disk this command holds does that.
   std::unique_ptr<Disk> bound;
   std::string sealLine;
   if (seal.sealed && !IsRbdLocator(real)) {
      sealLine = BindSealedForReading(real, &bound);
      if (bound == nullptr) return Fail(cmd, image + ": " + sealLine);
   }
   BackupCopy copy;
   if (!CollectBackup(image, real, clear, &copy, &error)) return Fail(cmd, error);
   if (!WriteNewFile(file, copy.sidecar.data(), copy.sidecar.size(), &error))
      return Fail(cmd, image + ": " + error);
   if (copy.form == BackupForm::sealed) {
      std::string recordCopy = file + ".tarvo-seal";
      if (!WriteNewFile(recordCopy, copy.record.data(), copy.record.size(), &error)) {
         unlink(file.c_str());
         return Fail(cmd, image + ": " + error);
      }
   }
   ReportBackup(image, real, file, copy.form, copy.sidecar.size(), sealLine);
   return kExitOk;
}

int
CmdRestore(const std::vector<std::string> &args)
{
   const char *cmd = "restore";
   ParsedArgs a;
   std::string error;
   ImageLock lock;
   SecretBuffer backup, current;
   int rc = kExitOk;
   struct stat st {};
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 2) return Usage(cmd, "expects IMAGE and FILE");
   const std::string &image = a.positional[0];
   const std::string &file = a.positional[1];
   std::string real;
   Stack held;
   if (!PrepareImage(cmd, image, &lock, &held, &real, &rc)) return rc;
   // A sealed disk on RBD takes back a sealed backup of its own: the backup is unsealed with the
   // disk's sealing key (bound here) for the checks below, which a backup sealed under another
   // key never passes, and its bytes are stored as they are, sealed. The disk's own record stays:
   // it wraps the same sealing key, perhaps under a provider rewrapped since the backup.
   bool sealedBackup = lstat((file + ".tarvo-seal").c_str(), &st) == 0;
   bool rbdSealed = false;
   if (IsRbdLocator(real)) {
      SealState seal;
      if (ReadSealState(real, &seal, &error) != TARVO_SUCCESS)
         return Fail(cmd, image + ": " + error);
      if (seal.sealed && !sealedBackup)
         return Fail(cmd, image + ": the disk is sealed and " + file +
                              " is a clear backup (no " + file +
                              ".tarvo-seal beside it): unseal the disk, restore, and seal it "
                              "again (nothing was changed)");
      if (!seal.sealed && sealedBackup)
         return Fail(cmd, image + ": " + file +
                              " is a sealed backup and the disk is not sealed: seal the disk "
                              "under the backup's provider first, or restore a clear backup "
                              "(nothing was changed)");
      rbdSealed = seal.sealed;
   } else if (sealedBackup || lstat(SealRecordPath(real).c_str(), &st) == 0)
      return Fail(cmd, image + ": a sealed disk or backup: restore puts back clear sidecars only; "
                           "copy the sealed sidecar and its .tarvo-seal record back by hand "
                           "(nothing was changed)");
   uint64_t size = 0;
   if (IsRbdLocator(real)) {
      size = held.disk->Capacity();
   } else if (stat(real.c_str(), &st) != 0) {
      return Fail(cmd, image + ": cannot stat the image: " + strerror(errno));
   } else {
      size = static_cast<uint64_t>(st.st_size);
   }
   if (!ReadSecretFile(file, kSidecarMaxBytes, &backup, &error))
      return Fail(cmd, image + ": " + error);
   SecretBuffer stored;  // a sealed backup as it is stored back
   if (rbdSealed) {
      if (!stored.Allocate(backup.size()))
         return Fail(cmd, image + ": cannot lock memory for " + file);
      memcpy(stored.data(), backup.data(), backup.size());
      if (backup.size() % 512 != 0 ||
          SidecarBytesAsFilterSees(real, 0, backup.data(), backup.size()) != TARVO_SUCCESS)
         return Fail(cmd, image + ": " + file +
                              " cannot be unsealed with this disk's sealing key; nothing was "
                              "changed");
   }
   // The whole backup is checked before anything is replaced: every rule the filter applies to the
   // header, both key sections against their digests and the journal, then the exact size.
   SidecarInfo b = CheckSidecarBytes(backup.data(), backup.size());
   if (!b.valid)
      return Fail(cmd, image + ": " + file + " is not an undamaged encryption sidecar (" +
                           b.problem + ")" +
                           (rbdSealed ? "; or it was sealed by another disk" : ""));
   if (std::string why = ExactSidecarProblem(backup.data(), backup.size(), b); !why.empty()) {
      return Fail(cmd, image + ": " + file + " is not a whole encryption sidecar (" + why +
                           "); nothing was changed");
   }
   if (b.version == quorvelSidecarVersionBIPE && (b.hardProgress > size || b.softProgress > size)) {
      return Fail(
          cmd, image + ": " + file +
                   " records a conversion beyond the end of this disk; it belongs to another disk");
   }

   std::string path = SidecarName(real, kEncryptionFilter, kEncryptionSidecarKey);
   bool present = false;
   if (!ReadSidecarSecret(real, kEncryptionFilter, kEncryptionSidecarKey, kSidecarMaxBytes,
                          &current, &present, &error)) {
      return Fail(cmd, image + ": filter " + kEncryptionFilter + ": " + error);
   }
   if (present && rbdSealed &&
       (current.size() % 512 != 0 ||
        SidecarBytesAsFilterSees(real, 0, current.data(), current.size()) != TARVO_SUCCESS)) {
      // Compared as the filter sees it; bytes that do not unseal tell nothing of the key.
      current.Release();
      present = false;
   }
   if (present) {
      // What the current header still tells, even when other rules fail.
      SidecarInfo c = CheckSidecarBytes(current.data(), current.size());
      bool headerReadable =
          c.version != 0 && c.keySectionLength != 0 && c.headerRule != QuorvelHeaderRule::magic;
      bool sameKey = (headerReadable && memcmp(c.keySectionHash, b.keySectionHash, 32) == 0) ||
                     SameKeyInBytes(current, b);
      if (!sameKey) {
         return Fail(cmd, image + ": " + file +
                              " holds another key than this image's sidecar (a backup of another "
                              "disk, or of this one before a recrypt); nothing was changed");
      }
      bool conversion = headerReadable && c.version == quorvelSidecarVersionBIPE &&
                        c.bipeHeaderRule != QuorvelBIPEHeaderRule::magic;
      if (conversion) {
         bool sameConversion = b.version == quorvelSidecarVersionBIPE &&
                               b.operation == c.operation &&
                               memcmp(b.extraKeySectionHash, c.extraKeySectionHash, 32) == 0;
         if (!sameConversion || b.hardProgress < c.hardProgress) {
            return Fail(
                cmd, image + ": " + file + " is older than the " + OperationText(c.operation) +
                         " recorded now (backup at " +
                         (b.version == quorvelSidecarVersionBIPE ? PercentText(b.hardProgress, size)
                                                                 : "none") +
                         ", image at " + PercentText(c.hardProgress, size) +
                         "); restoring it would lose track of the data converted since. Nothing "
                         "was changed");
         }
      } else if (headerReadable && c.version == quorvelSidecarVersionPlain &&
                 b.version == quorvelSidecarVersionBIPE) {
         return Fail(
             cmd,
             image + ": " + file +
                 " was taken during a conversion that has finished since; nothing was changed");
      }
   } else {
      rc = Confirm(cmd, image,
                   "there is no sidecar left to compare " + file +
                       " with: if it belongs to another disk, the guest "
                       "will read garbage and its writes will be encrypted under the wrong key",
                   a.Has("--yes"));
      if (rc != kExitOk) return rc;
   }

   if (IsRbdLocator(real)) {
      // One write_full through the connection that holds the disk's lock: atomic, durable when
      // acknowledged, and refused if this host was fenced off the disk meanwhile.
      SecretBuffer &bytes = rbdSealed ? stored : backup;
      if (RbdObjectWrite(real, kEncryptionFilter, kEncryptionSidecarKey, bytes.data(),
                         bytes.size(), &error) != TARVO_SUCCESS)
         return Fail(cmd, image + ": cannot replace " + path + ": " + error);
      Say("restored the encryption sidecar of %s from %s\n", image.c_str(), file.c_str());
      if (rbdSealed) {
         Say("the sidecar stays sealed; the disk keeps its own seal record.\n");
         return kExitOk;
      }
      Say("%s still holds the disk's key in the clear: keep it safe, or destroy it.\n",
          file.c_str());
      return kExitOk;
   }
   // Durable replace: the new file is synced before it takes the sidecar's name.
   uint8_t nonce[8] = {};
   char suffix[32];
   RAND_bytes(nonce, sizeof nonce);
   snprintf(suffix, sizeof suffix, ".restore-%02x%02x%02x%02x%02x%02x%02x%02x", nonce[0], nonce[1],
            nonce[2], nonce[3], nonce[4], nonce[5], nonce[6], nonce[7]);
   std::string temporary = path + suffix;
   if (!WriteNewFile(temporary, backup.data(), backup.size(), &error))
      return Fail(cmd, image + ": " + error);
   if (rename(temporary.c_str(), path.c_str()) != 0) {
      int saved = errno;
      unlink(temporary.c_str());
      return Fail(cmd, image + ": cannot replace " + path + ": " + strerror(saved));
   }
   if (!SyncDirectory(DirOf(path))) {
      return Fail(cmd, image + ": replaced " + path + " with " + file +
                           ", but cannot sync its directory " + DirOf(path) + ": " +
                           strerror(errno) +
                           "; a crash may still bring the old sidecar back: run the restore again");
   }
   Say("restored the encryption sidecar of %s from %s\n", image.c_str(), file.c_str());
   Say("%s still holds the disk's key in the clear: keep it safe, or destroy it.\n", file.c_str());
   return kExitOk;
}

}  // namespace tarvo::tools
