// Gathering a backup's bytes (see backup_copy.h).
#include "tools/backup_copy.h"

#include "tools/stack.h"

#include <unistd.h>
#include <cstring>

namespace tarvo::tools {

namespace {

// Picks the sidecar and, for a sealed disk, the seal record that make up a backup, and refuses
// those that would not restore. CollectBackup reads the seal state first and from it takes one of
// three paths: sealed on RBD, sealed in a file, or unsealed. The sealed paths check the sidecar in
// the clear even when the stored bytes are what they hand out. Results gather in the caller's
// BackupCopy, and a failure puts a finished message in *error. Fields may already be filled when a
// later check fails, so the copy counts only after true.
std::string
DamagedText(const std::string &image, const std::string &problem)
{
   return image + ": filter " + kEncryptionFilter + ": the sidecar is damaged (" + problem +
          "); a copy of it would not restore the key";
}

// A restore accepts only a sidecar as the filter leaves it, so a copy of one that is not yet
// would never be restored.
std::string
NotExactText(const std::string &image, const std::string &path, const std::string &why)
{
   return image + ": filter " + kEncryptionFilter + ": the sidecar " + path +
          " is not yet as the filter leaves it (" + why +
          "); open the disk once (for example 'tarvo read " + image +
          " 0 512 /dev/null'), which finishes what was interrupted, and back it up then";
}

// Fails only when the buffer cannot be allocated, which callers report as memory that could not be
// locked. A zero length skips memcpy, whose pointers must be valid even for no bytes.
bool
CopyInto(SecretBuffer *to, const uint8_t *from, size_t length)
{
   if (!to->Allocate(length)) return false;
   if (length > 0) memcpy(to->data(), from, length);
   return true;
}

// A sealed file disk: the sidecar as stored and the seal record, or with `clear` the sidecar as
// the filter sees it. Checked in the clear first.
bool
CollectSealedFile(const std::string &image, const std::string &real, bool clear, BackupCopy *out,
                  std::string *error)
{
   SidecarInfo info;
   std::string path = SidecarPath(real, kEncryptionFilter, kEncryptionSidecarKey);
   std::string why;
   out->sidecarPath = path;
   // Two failures share this branch: a read that fails, explained by `why`, and a sidecar that was
   // read but is not valid, explained by info.problem. An empty `why` selects the second.
   if (!ReadSidecarInfo(path, &info, &why) || !info.valid) {
      *error = DamagedText(image, why.empty() ? info.problem : why);
      return false;
   }
   if (!ReadSecretFile(path, kSidecarMaxBytes, &out->sidecar, &why)) {
      *error = image + ": filter " + kEncryptionFilter + ": " + why;
      return false;
   }
   // The stored bytes read above are overwritten in place here; that first read also gives the
   // buffer the size asked for. The seal record is not read, because this form carries the key in
   // the clear.
   if (clear) {
      out->form = BackupForm::sealedClear;
      int fd = OpenRegularForRead(path, &why);
      // The descriptor is tested first, so a failed open never reaches the read, and the result is
      // kept in `ok` so that the descriptor is closed on success and failure alike.
      bool ok = fd >= 0 && ReadSidecarAsFilterSees(fd, path, 0, out->sidecar.data(),
                                                   out->sidecar.size()) == TARVO_SUCCESS;
      if (fd >= 0) close(fd);
      if (!ok) *error = image + ": cannot read the sidecar in the clear";
      return ok;
   }
   out->form = BackupForm::sealed;
   out->recordPath = SealRecordPath(real);
   if (!ReadSecretFile(out->recordPath, 32 * 1024, &out->record, &why)) {
      *error = image + ": " + why;
      return false;
   }
   return true;
}

// A sealed disk on RBD: its sidecar object as stored and its seal record object, or with `clear`
// the sidecar as the filter sees it. Checked in the clear first.
bool
CollectSealedRbd(const std::string &image, bool clear, BackupCopy *out, std::string *error)
{
   SecretBuffer stored, bytes;
   bool present = false;
   std::string why;
   std::string path = SidecarName(image, kEncryptionFilter, kEncryptionSidecarKey);
   out->sidecarPath = path;
   // A missing object is told apart from a failed read by `present`, so both must be tested before
   // `stored` is used.
   if (!ReadSidecarSecret(image, kEncryptionFilter, kEncryptionSidecarKey, kSidecarMaxBytes,
                          &stored, &present, &why) ||
       !present) {
      *error = image + ": filter " + kEncryptionFilter + ": " +
               (present ? why : path + ": cannot open: no such sidecar");
      return false;
   }
   // The conversion to the filter's view works in place, so it gets its own copy; `stored` has to
   // stay untouched for the sealed form below.
   if (!CopyInto(&bytes, stored.data(), stored.size())) {
      *error = image + ": cannot lock memory for the sidecar";
      return false;
   }
   if (SidecarBytesAsFilterSees(image, 0, bytes.data(), bytes.size()) != TARVO_SUCCESS) {
      *error = image + ": cannot read the sidecar in the clear";
      return false;
   }
   SidecarInfo info = CheckSidecarBytes(bytes.data(), bytes.size());
   if (!info.valid) {
      *error = DamagedText(image, info.problem);
      return false;
   }
   // Runs after the validity check because it takes the parsed `info`. Only this kind of refusal
   // sets notYetWhole, which tells a server that trying again may succeed.
   if (std::string w = ExactSidecarProblem(bytes.data(), bytes.size(), info); !w.empty()) {
      *error = NotExactText(image, path, w);
      out->notYetWhole = true;
      return false;
   }
   if (clear) {
      out->form = BackupForm::sealedClear;
      if (!CopyInto(&out->sidecar, bytes.data(), bytes.size())) {
         *error = image + ": cannot lock memory for the sidecar";
         return false;
      }
      return true;
   }
   std::string record;
   bool exists = false;
   if (ReadSealRecord(image, &record, &exists, &why) != TARVO_SUCCESS || !exists) {
      *error = image + ": " + (exists ? why : "its seal record is gone");
      return false;
   }
   out->form = BackupForm::sealed;
   out->recordPath = SealRecordPath(image);
   // The bytes handed out are `stored`, not the clear `bytes` that were checked, so the sidecar
   // stays sealed and needs the record copied beside it.
   if (!CopyInto(&out->sidecar, stored.data(), stored.size()) ||
       !CopyInto(&out->record, reinterpret_cast<const uint8_t *>(record.data()), record.size())) {
      *error = image + ": cannot lock memory for the sidecar";
      return false;
   }
   return true;
}

}  // namespace

bool
CollectBackup(const std::string &image, const std::string &real, bool clear, BackupCopy *out,
              std::string *error)
{
   std::string why;
   SealState seal;
   // An unreadable seal state ends the backup; going on as if the disk were unsealed could label
   // sealed bytes as plain.
   if (ReadSealState(real, &seal, &why) != TARVO_SUCCESS) {
      *error = image + ": " + why;
      return false;
   }
   if (seal.sealed && IsRbdLocator(real)) return CollectSealedRbd(image, clear, out, error);
   if (seal.sealed) return CollectSealedFile(image, real, clear, out, error);
   out->form = BackupForm::plain;
   std::string path = SidecarName(real, kEncryptionFilter, kEncryptionSidecarKey);
   out->sidecarPath = path;
   bool present = false;
   // An unsealed sidecar needs no conversion, so it is read straight into the result and checked
   // there. `clear` makes no difference on this path.
   if (!ReadSidecarSecret(real, kEncryptionFilter, kEncryptionSidecarKey, kSidecarMaxBytes,
                          &out->sidecar, &present, &why) ||
       !present) {
      *error = image + ": filter " + kEncryptionFilter + ": " +
               (present ? why : path + ": cannot open: no such sidecar");
      return false;
   }
   SidecarInfo info = CheckSidecarBytes(out->sidecar.data(), out->sidecar.size());
   if (!info.valid) {
      *error = DamagedText(image, info.problem);
      return false;
   }
   if (std::string w = ExactSidecarProblem(out->sidecar.data(), out->sidecar.size(), info);
       !w.empty()) {
      *error = NotExactText(image, path, w);
      out->notYetWhole = true;
      return false;
   }
   return true;
}

}  // namespace tarvo::tools
