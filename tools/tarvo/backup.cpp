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

#include "tools/sidecar_info.h"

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

// Writes `data` to a new file at `path` (never over an existing name or through a link), synced.
bool
WriteNewFile(const std::string &path, const uint8_t *data, size_t length, std::string *error)
{
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      *error = errno == EEXIST ? path + " exists already"
                               : "cannot create " + path + ": " + strerror(errno);
      return false;
   }
   bool ok = fchmod(fd, 0600) == 0 && WriteAllSynced(fd, data, length);
   int saved = errno;
   close(fd);
   if (!ok) {
      unlink(path.c_str());
      *error = "cannot write " + path + ": " + strerror(saved);
      return false;
   }
   // Until its directory is synced the new name may vanish in a crash: no success before that.
   if (!SyncDirectory(DirOf(path))) {
      saved = errno;
      unlink(path.c_str());
      *error = "cannot sync the directory " + DirOf(path) + " after writing " + path + ": " +
               strerror(saved) + "; the file was removed again";
      return false;
   }
   return true;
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

// A sealed disk: by default its sidecar as stored (sealed) plus the seal record beside it as
// FILE.tarvo-seal, which is all a restore on another host needs with the provider; with --clear
// the sidecar as the filter sees it, the key in the clear. Either way the sidecar is checked in
// the clear first (the disk is bound read-only, asking its provider once).
int
BackupSealed(const char *cmd, const std::string &image, const std::string &real,
             const std::string &file, bool clear)
{
   std::string error;
   std::unique_ptr<Disk> bound;
   SecretBuffer bytes, record;
   std::string path = SidecarPath(real, kEncryptionFilter, kEncryptionSidecarKey);
   std::string line = BindSealedForReading(real, &bound);
   SidecarInfo info;
   if (bound == nullptr) return Fail(cmd, image + ": " + line);
   if (!ReadSidecarInfo(path, &info, &error) || !info.valid)
      return Fail(cmd, image + ": filter " + kEncryptionFilter + ": the sidecar is damaged (" +
                           (error.empty() ? info.problem : error) +
                           "); a copy of it would not restore the key");
   if (!ReadSecretFile(path, kSidecarMaxBytes, &bytes, &error))
      return Fail(cmd, image + ": filter " + kEncryptionFilter + ": " + error);
   if (clear) {
      int fd = OpenRegularForRead(path, &error);
      bool ok = fd >= 0 &&
                ReadSidecarAsFilterSees(fd, path, 0, bytes.data(), bytes.size()) == TARVO_SUCCESS;
      if (fd >= 0) close(fd);
      if (!ok) return Fail(cmd, image + ": cannot read the sidecar in the clear");
      if (!WriteNewFile(file, bytes.data(), bytes.size(), &error))
         return Fail(cmd, image + ": " + error);
      Say("wrote the encryption sidecar of %s to %s in the clear (%zu bytes)\n", image.c_str(),
          file.c_str(), bytes.size());
      Say("%s holds the disk's key in the clear, not sealed: anyone who can read it can read the "
          "disk.\n",
          file.c_str());
      return kExitOk;
   }
   if (!ReadSecretFile(SealRecordPath(real), 32 * 1024, &record, &error))
      return Fail(cmd, image + ": " + error);
   std::string recordCopy = file + ".tarvo-seal";
   if (!WriteNewFile(file, bytes.data(), bytes.size(), &error)) return Fail(cmd, image + ": " + error);
   if (!WriteNewFile(recordCopy, record.data(), record.size(), &error)) {
      unlink(file.c_str());
      return Fail(cmd, image + ": " + error);
   }
   Say("wrote the sealed encryption sidecar of %s to %s and its seal record to %s\n",
       image.c_str(), file.c_str(), recordCopy.c_str());
   Say("the copy is %s. To restore it, put %s back as %s and %s as %s.\n",
       line.c_str(), file.c_str(), path.c_str(), recordCopy.c_str(), SealRecordPath(real).c_str());
   return kExitOk;
}

// A sealed disk on RBD, as a sealed file disk: its sidecar object as stored (sealed) to FILE and
// its seal record object to FILE.tarvo-seal, or with --clear the sidecar as the filter sees it.
// The sidecar is checked in the clear first, through the disk this command holds bound (its
// provider was asked once for that).
int
BackupSealedRbd(const char *cmd, const std::string &image, const std::string &file, bool clear)
{
   std::string error;
   SecretBuffer stored, bytes;
   bool present = false;
   std::string path = SidecarName(image, kEncryptionFilter, kEncryptionSidecarKey);
   if (!ReadSidecarSecret(image, kEncryptionFilter, kEncryptionSidecarKey, kSidecarMaxBytes,
                          &stored, &present, &error) ||
       !present)
      return Fail(cmd, image + ": filter " + kEncryptionFilter + ": " +
                           (present ? error : path + ": cannot open: no such sidecar"));
   if (!bytes.Allocate(stored.size()))
      return Fail(cmd, image + ": cannot lock memory for the sidecar");
   memcpy(bytes.data(), stored.data(), stored.size());
   if (SidecarBytesAsFilterSees(image, 0, bytes.data(), bytes.size()) != TARVO_SUCCESS)
      return Fail(cmd, image + ": cannot read the sidecar in the clear");
   SidecarInfo info = CheckSidecarBytes(bytes.data(), bytes.size());
   if (!info.valid)
      return Fail(cmd, image + ": filter " + kEncryptionFilter + ": the sidecar is damaged (" +
                           info.problem + "); a copy of it would not restore the key");
   if (std::string why = ExactSidecarProblem(bytes.data(), bytes.size(), info); !why.empty())
      return Fail(cmd, image + ": filter " + kEncryptionFilter + ": the sidecar " + path +
                           " is not yet as the filter leaves it (" + why +
                           "); open the disk once (for example 'tarvo read " + image +
                           " 0 512 /dev/null'), which finishes what was interrupted, and back "
                           "it up then");
   if (clear) {
      if (!WriteNewFile(file, bytes.data(), bytes.size(), &error))
         return Fail(cmd, image + ": " + error);
      Say("wrote the encryption sidecar of %s to %s in the clear (%zu bytes)\n", image.c_str(),
          file.c_str(), bytes.size());
      Say("%s holds the disk's key in the clear, not sealed: anyone who can read it can read the "
          "disk.\n",
          file.c_str());
      return kExitOk;
   }
   std::string record;
   bool exists = false;
   if (ReadSealRecord(image, &record, &exists, &error) != TARVO_SUCCESS || !exists)
      return Fail(cmd, image + ": " + (exists ? error : "its seal record is gone"));
   std::string recordCopy = file + ".tarvo-seal";
   if (!WriteNewFile(file, stored.data(), stored.size(), &error))
      return Fail(cmd, image + ": " + error);
   if (!WriteNewFile(recordCopy, reinterpret_cast<const uint8_t *>(record.data()), record.size(),
                     &error)) {
      unlink(file.c_str());
      return Fail(cmd, image + ": " + error);
   }
   Say("wrote the sealed encryption sidecar of %s to %s and its seal record to %s\n",
       image.c_str(), file.c_str(), recordCopy.c_str());
   Say("the copy is sealed: it opens only through the disk's key provider. 'tarvo restore %s %s' "
       "puts it back.\n",
       image.c_str(), file.c_str());
   return kExitOk;
}

}  // namespace

int
CmdBackup(const std::vector<std::string> &args)
{
   const char *cmd = "backup";
   ParsedArgs a;
   std::string error;
   ImageLock lock;
   SecretBuffer bytes;
   int rc = kExitOk;
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 2) return Usage(cmd, "expects IMAGE and FILE");
   const std::string &image = a.positional[0];
   const std::string &file = a.positional[1];
   std::string real;
   Stack held;
   if (!PrepareImage(cmd, image, &lock, &held, &real, &rc)) return rc;
   std::string path = SidecarName(real, kEncryptionFilter, kEncryptionSidecarKey);
   SealState seal;
   if (ReadSealState(real, &seal, &error) != TARVO_SUCCESS) return Fail(cmd, image + ": " + error);
   if (seal.sealed && IsRbdLocator(real)) return BackupSealedRbd(cmd, image, file, a.Has("--clear"));
   if (seal.sealed) return BackupSealed(cmd, image, real, file, a.Has("--clear"));
   bool present = false;
   if (!ReadSidecarSecret(real, kEncryptionFilter, kEncryptionSidecarKey, kSidecarMaxBytes, &bytes,
                          &present, &error) ||
       !present)
      return Fail(cmd, image + ": filter " + kEncryptionFilter + ": " +
                           (present ? error : path + ": cannot open: no such sidecar"));
   SidecarInfo info = CheckSidecarBytes(bytes.data(), bytes.size());
   if (!info.valid) {
      return Fail(cmd, image + ": filter " + kEncryptionFilter + ": the sidecar is damaged (" +
                           info.problem + "); a copy of it would not restore the key");
   }
   // A restore accepts only a sidecar as the filter leaves it, so a copy of one that is not yet
   // would never be restored.
   if (std::string why = ExactSidecarProblem(bytes.data(), bytes.size(), info); !why.empty()) {
      return Fail(cmd, image + ": filter " + kEncryptionFilter + ": the sidecar " + path +
                           " is not yet as the filter leaves it (" + why +
                           "); open the disk once (for example 'tarvo read " + image +
                           " 0 512 /dev/null'), which finishes what was interrupted, and back "
                           "it up then");
   }
   if (!WriteNewFile(file, bytes.data(), bytes.size(), &error))
      return Fail(cmd, image + ": " + error);
   Say("wrote the encryption sidecar of %s to %s (%zu bytes)\n", image.c_str(), file.c_str(),
       bytes.size());
   Say("%s holds the disk's key in the clear: anyone who can read it can read the disk. Keep it as "
       "safe as the key, "
       "and take a new backup after every recrypt.\n",
       file.c_str());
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
