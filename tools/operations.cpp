// The stack-changing operations of both front ends (see operations.h).
#include "tools/operations.h"

#include "tools/sidecar_info.h"

#include "tools/conversion_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvo::tools {

namespace {

bool
ImageHasData(const std::string &image)
{
   std::string ignored;
   if (IsRbdLocator(image)) {
      bool used = false;
      // Unknown counts as data: a new disk then refuses rather than take data for unused space.
      if (RbdUsedExtents(image, nullptr, [&](uint64_t, uint64_t) { used = true; }, &ignored) !=
          TARVO_SUCCESS)
         return true;
      return used;
   }
   int fd = OpenRegularForRead(image, &ignored);
   if (fd < 0) return false;
   off_t data = lseek(fd, 0, SEEK_DATA);
   close(fd);
   return data >= 0;
}

// Overwrites a file with zeros, makes that durable, then removes it. Only for a sidecar whose key
// provably guards no data (see UndoAttach).
bool
ShredFile(const std::string &path, std::string *error)
{
   struct stat st {};
   int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = path +
               (fd < 0 ? std::string(": cannot open it: ") + strerror(errno)
                       : std::string(": not a regular file")) +
               "; remove it by hand";
      if (fd >= 0) close(fd);
      return false;
   }
   static const uint8_t zeros[65536] = {};
   bool ok = true;
   for (off_t at = 0; ok && at < st.st_size;) {
      size_t n = static_cast<size_t>(std::min<off_t>(sizeof zeros, st.st_size - at));
      ssize_t k = pwrite(fd, zeros, n, at);
      if (k < 0 && errno == EINTR) continue;
      ok = k > 0;
      at += k > 0 ? k : 0;
   }
   ok = ok && fdatasync(fd) == 0;
   int saved = errno;
   close(fd);
   if (!ok || unlink(path.c_str()) != 0) {
      *error = path + ": cannot shred it: " + strerror(ok ? errno : saved);
      return false;
   }
   return true;
}

// True when the file at `path` is a regular file holding only zero bytes (a sidecar created and
// sized by an attach that was stopped before it wrote anything: no key was ever in it). Files
// larger than any sidecar are never judged empty.
bool
AllZero(const std::string &path)
{
   std::string why;
   struct stat st {};
   int fd = OpenRegularForRead(path, &why);
   if (fd < 0) return false;
   bool zero = fstat(fd, &st) == 0 && st.st_size <= (64 << 20);
   std::vector<uint8_t> buffer(1 << 16);
   for (off_t at = 0; zero && at < st.st_size;) {
      ssize_t n = pread(fd, buffer.data(), buffer.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && zero; i++) zero = buffer[static_cast<size_t>(i)] == 0;
      at += n;
   }
   close(fd);
   return zero;
}

// The RADOS form of ShredFile: the object is overwritten with zeros in one acknowledged (so
// durable) write, then removed.
bool
ShredObject(const std::string &image, const std::string &filter, uint32_t key, std::string *error)
{
   uint64_t size = 0;
   bool exists = false;
   std::string why, name = SidecarName(image, filter, key);
   if (RbdObjectRead(image, filter, key, 0, nullptr, &size, &exists, &why) != TARVO_SUCCESS) {
      *error = why;
      return false;
   }
   if (!exists) return true;
   std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(size, 64u << 20)));
   if (RbdObjectWrite(image, filter, key, zeros.data(), zeros.size(), &why) != TARVO_SUCCESS ||
       RbdObjectRemove(image, filter, key, &why) != TARVO_SUCCESS) {
      *error = name + ": cannot shred it: " + why;
      return false;
   }
   return true;
}

}  // namespace

// Shreds every sidecar of `filter` of `image` (a path or a locator) that exists.
bool
ShredSidecars(const std::string &image, const std::string &filter, std::string *error)
{
   if (IsRbdLocator(image)) {
      for (uint32_t key : SidecarKeys(filter)) {
         if (!ShredObject(image, filter, key, error)) return false;
      }
      return true;
   }
   for (const auto &path : ExistingSidecars(image, filter)) {
      if (!ShredFile(path, error)) return false;
   }
   return true;
}

// AllZero for the sidecar of (filter, key) of a path or a locator.
bool
SidecarAllZero(const std::string &image, const std::string &filter, uint32_t key)
{
   if (!IsRbdLocator(image)) return AllZero(SidecarPath(image, filter, key));
   SecretBuffer bytes;
   bool present = false;
   std::string ignored;
   if (!ReadSidecarSecret(image, filter, key, 64u << 20, &bytes, &present, &ignored) || !present)
      return false;
   for (size_t i = 0; i < bytes.size(); i++) {
      if (bytes.data()[i] != 0) return false;
   }
   return true;
}

bool
RemoveSidecar(const std::string &image, const std::string &filter, uint32_t key,
              std::string *error)
{
   if (IsRbdLocator(image)) {
      TARVO_Status status = RbdObjectRemove(image, filter, key, error);
      return status == TARVO_SUCCESS || status == TARVO_NOT_FOUND;
   }
   if (unlink(SidecarPath(image, filter, key).c_str()) != 0) {
      *error = strerror(errno);
      return false;
   }
   return true;
}

Descriptor
Without(const Descriptor &d, const std::string &name)
{
   Descriptor out = d;
   out.filters.erase(std::remove_if(out.filters.begin(), out.filters.end(),
                                    [&](const FilterEntry &e) { return e.name == name; }),
                     out.filters.end());
   return out;
}

// Undoes an attach that never finished. No command opens a filter whose attach is pending, so the
// key in its sidecar never guarded any data: the filter's rollback destroys what it can open, and
// a sidecar the crash left unreadable to it is overwritten and removed here.
bool
UndoAttach(Stack &stack, Filter *filter, const std::string &name, std::string *error)
{
   bool hadSidecars = !ExistingSidecars(stack.path, name).empty();
   uint32_t level = GetLogLevel();
   // Without a sidecar the rollback has nothing to destroy, and says so in error lines.
   if (!hadSidecars) SetLogLevel(0);
   TARVO_Status status = stack.disk->RollbackAttach(filter);
   SetLogLevel(level);
   if (status != TARVO_SUCCESS) {
      *error = FailureText(stack.image, name, "undoing the interrupted attach failed", status);
      return false;
   }
   stack.filters.erase(std::remove(stack.filters.begin(), stack.filters.end(), filter),
                       stack.filters.end());
   if (!ShredSidecars(stack.path, name, error)) {
      *error = stack.image + ": filter " + name + ": undoing the interrupted attach: " + *error;
      return false;
   }
   Descriptor d = Without(stack.descriptor, name);
   if (!WriteDescriptor(stack.path, d, error)) return false;
   stack.descriptor = d;
   return true;
}

uint64_t
ConversionReached(const std::string &image)
{
   SidecarInfo info;
   return ReadValidEncryptionSidecar(image, &info) && info.version == quorvelSidecarVersionBIPE
              ? info.hardProgress
              : 0;
}

std::string
AttachRefusal(const Stack &stack, const std::string &name, bool isNew)
{
   const std::string &image = stack.image;
   const FilterEntry *entry = stack.descriptor.Find(name);
   if (entry != nullptr && entry->pending.empty()) {
      // A second attach is mostly meant as a change of what the attached filter does.
      return image + ": filter " + name + ": attached already; 'tarvo props " + image + " " +
             name + " NAME=VALUE' changes its properties" +
             (name == kEncryptionFilter ? ", 'tarvo convert " + image + " recrypt' its key" : "");
   }
   if (entry != nullptr && entry->pending == kPendingDetach) {
      return image + ": filter " + name + ": a detach of it was interrupted; run 'tarvo detach " +
             image + " " + name + "' to finish it first";
   }
   if (isNew && ImageHasData(stack.path))
      return image + ": filter " + name + ": --new given but the image holds data";
   if (name == kEncryptionFilter && stack.disk->Capacity() % TARVO_BLOCK_SIZE != 0) {
      return image + ": filter " + name + ": the image's size " +
             std::to_string(stack.disk->Capacity()) +
             " is not a multiple of 512; the filter encrypts whole 512-byte blocks, so resize the "
             "image to a multiple of 512 first";
   }
   return "";
}

bool
AttachFilter(Stack &stack, Filter *filter, const std::string &name, PropertyItems *props,
             bool isNew, std::string *error)
{
   if (name == kEncryptionFilter) {
      bool given = false;
      for (const auto &p : *props) given |= p.first == "AllowCleartextFilters";
      // The filter's default, stated: without it the filter logs an error about a missing property.
      if (!given) props->emplace_back("AllowCleartextFilters", "False");
   }
   // Recorded before the filter makes anything, so an interrupted attach is known for what it is.
   Descriptor final = stack.descriptor;
   final.filters.push_back({name, *props, ""});
   Descriptor marked = final;
   marked.filters.back().pending = kPendingAttach;
   if (!WriteDescriptor(stack.path, marked, error)) return false;
   Properties list;
   for (const auto &[n, v] : *props) list.Set(n, v);
   TARVO_Status status = stack.disk->Attach(filter, list, isNew ? TARVO_OPEN_NEW : 0);
   if (status != TARVO_SUCCESS) {
      // A sidecar the failed attach left behind keeps the mark, so the next attach undoes it.
      std::string ignored;
      if (ExistingSidecars(stack.path, name).empty())
         WriteDescriptor(stack.path, stack.descriptor, &ignored);
      *error = FailureText(stack.image, name, "attach failed", status);
      return false;
   }
   if (!WriteDescriptor(stack.path, final, error)) {
      // Without the descriptor the filter would be forgotten: undo the attach (for the encryption
      // filter this destroys the key it just made, which nothing has used yet). If even that
      // leaves the mark, the next attach undoes it.
      std::string ignored;
      if (stack.disk->RollbackAttach(filter) == TARVO_SUCCESS)
         WriteDescriptor(stack.path, stack.descriptor, &ignored);
      return false;
   }
   stack.descriptor = final;
   stack.filters.push_back(filter);
   return true;
}

bool
MarkDetach(Stack &stack, const std::string &name, std::string *error)
{
   Descriptor d = stack.descriptor;
   FilterEntry *entry = d.Find(name);
   if (entry == nullptr) return true;
   entry->pending = kPendingDetach;
   if (!WriteDescriptor(stack.path, d, error)) return false;
   stack.descriptor = d;
   return true;
}

bool
DropFilter(Stack &stack, const std::string &name, std::string *error)
{
   Descriptor d = Without(stack.descriptor, name);
   if (!WriteDescriptor(stack.path, d, error)) return false;
   stack.descriptor = d;
   stack.filters.erase(std::remove_if(stack.filters.begin(), stack.filters.end(),
                                      [&](Filter *f) { return FilterName(f) == name; }),
                       stack.filters.end());
   return true;
}

bool
ApplyProperties(Stack &stack, Filter *filter, const std::string &name,
                const PropertyItems &changes, Properties *current, StepFailure *failure)
{
   TARVO_Status status = stack.disk->PropertiesGet(filter, current);
   if (status != TARVO_SUCCESS) {
      *failure = {"properties get failed", status, ""};
      return false;
   }
   if (changes.empty()) return true;
   // The filter replaces its whole list on a set, so unchanged properties go along.
   Properties list;
   for (const auto &[n, v] : current->Items()) list.Set(n, v);
   for (const auto &[n, v] : changes) list.Set(n, v);
   status = stack.disk->PropertiesSet(filter, list);
   if (status != TARVO_SUCCESS) {
      *failure = {"properties set failed", status, ""};
      return false;
   }
   *current = Properties();
   status = stack.disk->PropertiesGet(filter, current);
   if (status != TARVO_SUCCESS) {
      *failure = {"properties get failed", status, ""};
      return false;
   }
   Descriptor d = stack.descriptor;
   if (FilterEntry *e = d.Find(name)) e->props = current->Items();
   if (!WriteDescriptor(stack.path, d, &failure->text)) return false;
   stack.descriptor = d;
   return true;
}

uint32_t
ConversionCode(const std::string &op)
{
   return op == "encrypt" ? 1 : op == "recrypt" ? 3 : 0;
}

TARVO_Status
StartConversion(Stack &stack, Filter *filter, uint32_t code, uint64_t chunkBytes,
                ProgressFn progress, CompletionFn completion)
{
   std::vector<uint8_t> data = ConversionRequest(code, chunkBytes);
   return stack.disk->PrivateOp(filter, data.data(), static_cast<uint32_t>(data.size()),
                                std::move(progress), std::move(completion));
}

TARVO_Status
StartDecrypt(Stack &stack, Filter *filter, uint64_t chunkBytes, ProgressFn progress,
             CompletionFn completion)
{
   return StartDecrypt(stack.disk.get(), filter, chunkBytes, std::move(progress),
                       std::move(completion));
}

}  // namespace tarvo::tools
