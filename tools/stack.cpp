// Descriptor, lock and stack handling for the tool and the NBD plugin (see stack.h).
//
// Descriptor format, one item a line; "#" starts a comment line:
//   tarvo-descriptor 1
//   filter NAME
//   property NAME=VALUE      (belongs to the filter line above it)
//   pending attach|detach    (the filter above is being attached or detached; see stack.h)
#include "tools/stack.h"

#include "tools/sidecar_info.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace tarvo::tools {

namespace {

constexpr const char *kDescriptorMagic = "tarvo-descriptor 1";
// Far above what the tool writes (the I/O-control properties fit in 4 KiB), so a descriptor
// replaced by a device or a huge file is refused before it is read into memory.
constexpr off_t kMaxDescriptorBytes = 1 << 20;

bool
ValidFilterName(const std::string &name)
{
   if (name.empty() || name.size() > 64) return false;
   for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
   }
   return true;
}

bool
WriteAll(int fd, const std::string &text)
{
   const char *p = text.data();
   size_t left = text.size();
   while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
   }
   return true;
}

std::string
DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) return ".";
   if (slash == 0) return "/";
   return path.substr(0, slash);
}

}  // namespace

FilterEntry *
Descriptor::Find(const std::string &name)
{
   for (auto &f : filters) {
      if (f.name == name) return &f;
   }
   return nullptr;
}

const FilterEntry *
Descriptor::Find(const std::string &name) const
{
   for (const auto &f : filters) {
      if (f.name == name) return &f;
   }
   return nullptr;
}

std::string
DescriptorPath(const std::string &image)
{
   return image + ".tarvo";
}

int
OpenRegularForRead(const std::string &path, std::string *error)
{
   struct stat st {};
   // O_NONBLOCK: opening a FIFO planted at the path must not wait for a writer.
   int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      *error = errno == ELOOP ? "is a symbolic link" : strerror(errno);
      return -1;
   }
   if (fstat(fd, &st) != 0) {
      *error = strerror(errno);
      close(fd);
      return -1;
   }
   if (!S_ISREG(st.st_mode)) {
      *error = "is not a regular file";
      close(fd);
      return -1;
   }
   int flags = fcntl(fd, F_GETFL);
   if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
   return fd;
}

bool
ReadDescriptor(const std::string &image, Descriptor *out, std::string *error)
{
   std::string path = DescriptorPath(image);
   Descriptor d;
   std::string text, line, why;
   unsigned lineNo = 0;
   bool sawMagic = false;
   struct stat st {};
   if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      *out = d;
      return true;
   }
   int fd = OpenRegularForRead(path, &why);
   if (fd < 0) {
      *error = image + ": cannot read the descriptor " + path + ": " + why;
      return false;
   }
   if (fstat(fd, &st) != 0 || st.st_size > kMaxDescriptorBytes) {
      close(fd);
      *error = image + ": descriptor " + path + " is larger than any descriptor (" +
               std::to_string(kMaxDescriptorBytes) + " bytes at most)";
      return false;
   }
   // Bounded by the limit even if the file grows while it is read.
   text.resize(static_cast<size_t>(kMaxDescriptorBytes) + 1);
   size_t got = 0;
   while (got < text.size()) {
      ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
         int saved = errno;
         close(fd);
         *error = image + ": cannot read the descriptor " + path + ": " + strerror(saved);
         return false;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
   }
   close(fd);
   if (got > static_cast<size_t>(kMaxDescriptorBytes)) {
      *error = image + ": descriptor " + path + " is larger than any descriptor (" +
               std::to_string(kMaxDescriptorBytes) + " bytes at most)";
      return false;
   }
   text.resize(got);
   std::istringstream in(text);
   while (std::getline(in, line)) {
      lineNo++;
      auto bad = [&](const std::string &reason) {
         *error =
             image + ": descriptor " + path + " line " + std::to_string(lineNo) + ": " + reason;
         return false;
      };
      if (line.empty() || line[0] == '#') continue;
      if (!sawMagic) {
         if (line != kDescriptorMagic) return bad("not a tarvo descriptor");
         sawMagic = true;
         continue;
      }
      if (line.rfind("filter ", 0) == 0) {
         std::string name = line.substr(7);
         if (!ValidFilterName(name)) return bad("bad filter name '" + name + "'");
         if (d.Find(name) != nullptr) return bad("filter " + name + " listed twice");
         d.filters.push_back({name, {}, ""});
      } else if (line.rfind("property ", 0) == 0) {
         std::string item = line.substr(9);
         size_t eq = item.find('=');
         if (d.filters.empty()) return bad("property before any filter");
         if (eq == 0 || eq == std::string::npos) return bad("property without NAME=VALUE");
         d.filters.back().props.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      } else if (line.rfind("pending ", 0) == 0) {
         std::string what = line.substr(8);
         if (d.filters.empty()) return bad("pending before any filter");
         if (what != kPendingAttach && what != kPendingDetach)
            return bad("pending '" + what + "' is neither attach nor detach");
         d.filters.back().pending = what;
      } else {
         return bad("unknown line");
      }
   }
   if (!sawMagic) {
      *error = image + ": descriptor " + path + " is empty";
      return false;
   }
   *out = std::move(d);
   return true;
}

namespace {

// For crash tests of the commands: TARVO_TEST_CRASH_AT_DESCRIPTOR=N ends the process with status 99
// just before its N-th descriptor write, which leaves what a crash or a failed write there leaves.
void
CrashBeforeDescriptorWriteIfAsked()
{
   static unsigned writes = 0;
   const char *at = getenv("TARVO_TEST_CRASH_AT_DESCRIPTOR");
   writes++;
   if (at != nullptr && strtoul(at, nullptr, 10) == writes) _exit(99);
}

}  // namespace

bool
WriteDescriptor(const std::string &image, const Descriptor &descriptor, std::string *error)
{
   std::string path = DescriptorPath(image);
   CrashBeforeDescriptorWriteIfAsked();
   std::string tmp = path + ".tmp.XXXXXX";
   std::ostringstream text;
   bool encrypted = descriptor.Find(kEncryptionFilter) != nullptr;
   text << "# Filter stack of the image beside this file, in attach order. Written by tarvo.\n";
   text << kDescriptorMagic << "\n";
   for (const auto &f : descriptor.filters) {
      text << "filter " << f.name << "\n";
      for (const auto &[name, value] : f.props) text << "property " << name << "=" << value << "\n";
      if (!f.pending.empty()) text << "pending " << f.pending << "\n";
   }
   // A fresh name made with O_EXCL (mode 0600): whatever another user planted in the directory is
   // never opened, followed or truncated. rename replaces a planted name itself, not its target.
   int fd = mkostemp(tmp.data(), O_CLOEXEC);
   if (fd < 0) {
      *error = image + ": cannot write the descriptor " + path + ": " + strerror(errno);
      return false;
   }
   bool ok = (encrypted || fchmod(fd, 0644) == 0) && WriteAll(fd, text.str()) && fsync(fd) == 0;
   int saved = errno;
   close(fd);
   if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
      if (ok) saved = errno;
      unlink(tmp.c_str());
      *error = image + ": cannot write the descriptor " + path + ": " + strerror(saved);
      return false;
   }
   // The rename is durable only once the directory is.
   int dfd = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
   }
   return true;
}

std::vector<uint32_t>
SidecarKeys(const std::string &filterName)
{
   if (filterName == kEncryptionFilter) return {kEncryptionSidecarKey};
   if (filterName == kIoControlFilter) return {kIoControlSidecarKey};
   return {};
}

bool
KnownFilter(const std::string &filterName)
{
   if (filterName == kEncryptionFilter || filterName == kIoControlFilter) return true;
   const char *allow = getenv("TARVO_ALLOW_TEST_FILTERS");
   return allow != nullptr && strcmp(allow, "1") == 0;
}

std::vector<std::string>
ExistingSidecars(const std::string &image, const std::string &filterName)
{
   std::vector<std::string> found;
   for (uint32_t key : SidecarKeys(filterName)) {
      std::string path = SidecarPath(image, filterName, key);
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0) found.push_back(path);
   }
   return found;
}

bool
ResolveImage(const std::string &image, std::string *real, std::string *error)
{
   char buf[PATH_MAX];
   if (realpath(image.c_str(), buf) == nullptr) {
      *error = image + (errno == ENOENT
                            ? ": no such image file"
                            : std::string(": cannot resolve the image path: ") + strerror(errno));
      return false;
   }
   *real = buf;
   return true;
}

bool
ParseSize(const std::string &text, uint64_t *out)
{
   uint64_t value = 0;
   size_t i = 0;
   int base = 10;
   if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      i = 2;
   }
   size_t digits = 0;
   for (; i < text.size(); i++, digits++) {
      int c = static_cast<unsigned char>(text[i]);
      int d;
      if (c >= '0' && c <= '9')
         d = c - '0';
      else if (base == 16 && std::isxdigit(c))
         d = std::tolower(c) - 'a' + 10;
      else
         break;
      if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
         return false;
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
   }
   if (digits == 0) return false;
   std::string suffix = text.substr(i);
   uint64_t mult = 1;
   if (!suffix.empty()) {
      if (base == 16) return false;
      char s = static_cast<char>(std::toupper(static_cast<unsigned char>(suffix[0])));
      std::string rest = suffix.substr(1);
      if (rest != "" && rest != "B" && rest != "iB" && rest != "b") return false;
      switch (s) {
      case 'B':
         if (!rest.empty()) return false;
         mult = 1;
         break;
      case 'K':
         mult = 1ull << 10;
         break;
      case 'M':
         mult = 1ull << 20;
         break;
      case 'G':
         mult = 1ull << 30;
         break;
      case 'T':
         mult = 1ull << 40;
         break;
      default:
         return false;
      }
   }
   if (value != 0 && mult > UINT64_MAX / value) return false;
   *out = value * mult;
   return true;
}

bool
CheckImage(const std::string &image, std::string *error)
{
   struct stat st {};
   if (stat(image.c_str(), &st) != 0) {
      *error =
          image + (errno == ENOENT ? ": no such image file"
                                   : std::string(": cannot stat the image: ") + strerror(errno));
      return false;
   }
   if (!S_ISREG(st.st_mode)) {
      *error = image + ": not a regular file";
      return false;
   }
   return true;
}

std::string
NotWritableReason(const std::string &image, const std::string &path)
{
   struct statvfs vfs {};
   if (statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) {
      return image + " is on a read-only file system";
   }
   auto denied = [](const std::string &file, int mode) {
      return faccessat(AT_FDCWD, file.c_str(), mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
             errno != ENOENT;
   };
   std::string who = "this user (uid " + std::to_string(geteuid()) + ")";
   if (denied(path, W_OK)) {
      return errno == EROFS ? image + " is on a read-only file system"
                            : "the image " + path + " is not writable by " + who;
   }
   std::string dir = DirOf(path);
   if (denied(dir, W_OK | X_OK)) {
      return errno == EROFS ? "the image's directory " + dir + " is on a read-only file system"
                            : "the image's directory " + dir + " is not writable by " + who;
   }
   std::vector<std::string> files = {DescriptorPath(path)};
   for (const char *name : {kEncryptionFilter, kIoControlFilter}) {
      for (const auto &f : ExistingSidecars(path, name)) files.push_back(f);
   }
   for (const auto &f : files) {
      if (denied(f, W_OK))
         return errno == EROFS ? f + " is on a read-only file system"
                               : f + " is not writable by " + who;
   }
   return "";
}

ImageLock::~ImageLock()
{
   Release();
}

bool
ImageLock::Acquire(const std::string &image, std::string *error)
{
   Release();
   struct stat st {};
   int fd = open(image.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      *error =
          image + (errno == ENOENT ? ": no such image file"
                                   : std::string(": cannot open the image: ") + strerror(errno));
      return false;
   }
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      *error = image + ": not a regular file";
      return false;
   }
   if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int saved = errno;
      close(fd);
      *error =
          image + (saved == EWOULDBLOCK
                       ? std::string(": in use by another tarvo process (a server or a conversion)")
                       : std::string(": cannot lock the image: ") + strerror(saved));
      return false;
   }
   fd_ = fd;
   return true;
}

void
ImageLock::Release()
{
   if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
   }
}

Filter *
Stack::Find(const std::string &name) const
{
   for (Filter *f : filters) {
      if (FilterName(f) == name) return f;
   }
   return nullptr;
}

std::string
FailureText(const std::string &image, const std::string &filter, const std::string &what,
            TARVO_Status status)
{
   std::string text = image + ": ";
   if (!filter.empty()) text += "filter " + filter + ": ";
   return text + what + ": " + StatusText(status);
}

bool
LoadNamedFilter(const std::string &image, const std::string &name, Filter **out, std::string *error)
{
   Filter *filter = nullptr;
   TARVO_Status status;
   if (!ValidFilterName(name)) {
      *error =
          image + ": filter '" + name + "': not a filter name (letters, digits, '_' and '-' only)";
      return false;
   }
   // Test plug-ins share the plug-in folder of a build; nothing else may be put on a disk.
   if (!KnownFilter(name)) {
      *error = image + ": filter " + name + ": not a filter of this tool (" + kEncryptionFilter +
               ": encryption, " + kIoControlFilter + ": I/O control)";
      return false;
   }
   status = LoadFilter(name, &filter);
   if (status != TARVO_SUCCESS) {
      *error =
          FailureText(image, name, "cannot load the plug-in libtarvo-disk-" + name + ".so", status);
      return false;
   }
   *out = filter;
   return true;
}

namespace {

std::string
Joined(const std::vector<std::string> &items)
{
   std::string text;
   for (const auto &i : items) text += (text.empty() ? "" : " and ") + i;
   return text;
}

// Refuses the states only attach or detach of that filter may resolve (see stack.h).
bool
CheckStackState(const std::string &image, const std::string &path, const Descriptor &d,
                const std::string &handled, std::string *error)
{
   for (const auto &entry : d.filters) {
      if (entry.name == handled || entry.pending != kPendingAttach) continue;
      *error = image + ": filter " + entry.name +
               ": an attach of it was interrupted; run 'tarvo attach " + image + " " + entry.name +
               "' again to finish it (or 'tarvo detach " + image + " " + entry.name +
               "' to undo it)";
      return false;
   }
   for (const char *name : {kEncryptionFilter, kIoControlFilter}) {
      if (name == handled || d.Find(name) != nullptr) continue;
      std::vector<std::string> found = ExistingSidecars(path, name);
      if (found.empty()) continue;
      *error =
          image + ": filter " + name + ": sidecar " + Joined(found) +
          " exists but the descriptor " + DescriptorPath(path) +
          " does not list the filter (an attach or detach was interrupted, or the " +
          "descriptor was removed or replaced)" +
          (std::string(name) == kEncryptionFilter ? ", and the data may be encrypted with its key"
                                                  : "") +
          "; nothing was opened: run 'tarvo attach " + image + " " + name +
          "' to take it back into the stack, or 'tarvo detach " + image + " " + name +
          "' to finish removing the filter";
      return false;
   }
   return true;
}

}  // namespace

bool
LoadStack(const std::string &image, Stack *out, std::string *error, const std::string &handled)
{
   TARVO_Status status;
   if (!CheckImage(image, error)) return false;
   if (!ResolveImage(image, &out->path, error)) return false;
   if (!out->lock.Held() && !out->lock.Acquire(out->path, error)) return false;
   out->notWritable = NotWritableReason(image, out->path);
   if (!out->notWritable.empty() && !out->readOnly) {
      if (!out->readOnlyFallback) {
         *error = out->notWritable +
                  ": this command writes to the image, its descriptor or its sidecars, so it "
                  "was refused and nothing was changed";
         return false;
      }
      out->readOnly = true;
   }
   if (!ReadDescriptor(out->path, &out->descriptor, error)) return false;
   out->image = image;
   // A detach that removed its filter's sidecars but could not rewrite the descriptor is finished.
   Descriptor &d = out->descriptor;
   for (size_t i = 0; i < d.filters.size();) {
      const FilterEntry &entry = d.filters[i];
      if (entry.pending == kPendingDetach && !SidecarKeys(entry.name).empty() &&
          ExistingSidecars(out->path, entry.name).empty()) {
         std::string name = entry.name, ignored;
         d.filters.erase(d.filters.begin() + static_cast<long>(i));
         out->detached.push_back(name);
         if (out->readOnly) {
            // Its sidecars are gone, so the stack without it reads the disk as it is; only the
            // descriptor is left to rewrite, which needs writing.
            out->notices.push_back(
                image + ": filter " + name + ": a detach of it was interrupted after its sidecar " +
                "was removed; the descriptor is not updated because " +
                (out->notWritable.empty() ? std::string("the image is opened read-only")
                                          : out->notWritable));
            continue;
         }
         bool saved = WriteDescriptor(out->path, d, &ignored);
         out->notices.push_back(
             image + ": filter " + name + ": finished a detach that was interrupted after its " +
             "sidecar was removed" + (saved ? "" : " (the descriptor could not be updated yet)"));
         continue;
      }
      i++;
   }
   if (!CheckStackState(image, out->path, d, handled, error)) {
      if (out->readOnly && !out->notWritable.empty())
         *error += " (that needs writing, but " + out->notWritable + ")";
      return false;
   }
   for (const auto &entry : d.filters) {
      Filter *filter = nullptr;
      if (!LoadNamedFilter(image, entry.name, &filter, error)) return false;
      out->filters.push_back(filter);
   }
   DiskOptions options;
   options.imagePath = out->path;
   options.readOnly = out->readOnly;
   options.keys = ToolKeyAccess();
   status = Disk::Create(options, &out->disk);
   if (status != TARVO_SUCCESS) {
      // A sealed disk whose provider could not unwrap its key: the provider's reason.
      std::string sealError = LastSealError();
      *error = sealError.empty() ? FailureText(image, "", "cannot bind the image", status)
                                 : sealError + "; nothing was changed";
      return false;
   }
   for (Filter *filter : out->filters) {
      status = out->disk->AddToStack(filter);
      if (status != TARVO_SUCCESS) {
         *error =
             FailureText(image, FilterName(filter), "cannot put the filter in the stack", status);
         return false;
      }
   }
   return true;
}

KeyAccess &
ToolKeyAccess()
{
   static KeyAccess access;
   return access;
}

bool
DecryptFinished(const std::string &path, uint64_t capacity)
{
   SidecarInfo info;
   return ReadValidEncryptionSidecar(path, &info) && info.version == quorvelSidecarVersionBIPE &&
          info.operation == quorvelBIPEOperationDecrypt && info.hardProgress >= capacity &&
          info.softProgress == info.hardProgress;
}

bool
SidecarNamesNoOperation(const std::string &path)
{
   SidecarInfo info;
   std::string ignored;
   return ReadSidecarInfo(SidecarPath(path, kEncryptionFilter, kEncryptionSidecarKey), &info,
                          &ignored) &&
          info.present && info.namesNoOperation;
}

std::string
DamagedSidecarText(const std::string &image, const std::string &path)
{
   return "the sidecar " + SidecarPath(path, kEncryptionFilter, kEncryptionSidecarKey) +
          " is damaged: its conversion header names no operation, so no conversion can run or "
          "finish on it; "
          "restore the sidecar from a backup (it holds the disk's key), or, if the disk's data is "
          "not needed, run "
          "'tarvo detach " +
          image + " " + kEncryptionFilter + " --delete'";
}

bool
OpenStack(Stack *stack, uint8_t infoFlags, std::string *error)
{
   TARVO_Status status;
   std::string culprit;
   SidecarInfo info;
   {
      LogCapture capture;
      if (stack->readOnly) infoFlags |= TARVO_OPEN_RDONLY;
      status = stack->disk->Open(infoFlags);
      if (status != TARVO_SUCCESS) {
         // The filter that refused is the one that logged an error during the open.
         for (const auto &line : capture.Lines()) {
            if (line.level <= TARVO_LOG_ERROR && line.filter != "host" && !line.filter.empty()) {
               culprit = line.filter;
               break;
            }
         }
      }
   }
   if (status != TARVO_SUCCESS) {
      if (culprit.empty() && stack->filters.size() == 1) culprit = FilterName(stack->filters[0]);
      if (culprit.empty() && !stack->filters.empty()) {
         culprit = "stack";
         for (Filter *f : stack->filters) culprit += " " + FilterName(f);
      }
      *error = FailureText(stack->image, culprit, "open failed", status);
      if (stack->readOnly && !stack->notWritable.empty())
         *error += " (opened read-only: " + stack->notWritable + ")";
      for (Filter *f : stack->filters) {
         for (const auto &sidecar : ExistingSidecars(stack->path, FilterName(f))) {
            if (faccessat(AT_FDCWD, sidecar.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == EACCES) {
               *error += ": the sidecar " + sidecar + " is not readable by this user (uid " +
                         std::to_string(geteuid()) + "); only its owner can open this disk";
            }
         }
      }
      if (stack->Find(kEncryptionFilter) != nullptr && SidecarNamesNoOperation(stack->path)) {
         *error += " (" + DamagedSidecarText(stack->image, stack->path) + ")";
      } else if (stack->Find(kEncryptionFilter) != nullptr &&
                 DecryptFinished(stack->path, stack->disk->Capacity())) {
         *error += std::string(
                       " (the disk is decrypted throughout and the removal of its key was "
                       "interrupted: run ") +
                   "'tarvo detach " + stack->image + " " + kEncryptionFilter + "' to finish it)";
      }
      return false;
   }
   // Read before the unstun: a chunk recorded as in flight (soft progress above hard) is what the
   // unstun repairs in the background.
   // A read-only open repairs nothing: the filter serves the chunk through its overlay.
   bool repair = !stack->readOnly && stack->Find(kEncryptionFilter) != nullptr &&
                 ReadValidEncryptionSidecar(stack->path, &info) &&
                 info.version == quorvelSidecarVersionBIPE &&
                 info.softProgress != info.hardProgress &&
                 info.hardProgress < stack->disk->Capacity();
   stack->disk->Unstun();
   if (repair) {
      // Nothing else may change the encryption sidecar until the repair is done. The filter refuses
      // guest IO into the repaired chunk until it lifts the chunk's fence, which it does together
      // with releasing the sidecar (after the repair's commit is durable), so one guest read there
      // waits for exactly that, with no window between the two.
      uint8_t block[TARVO_BLOCK_SIZE];
      (void)GuestRead(stack->disk.get(), info.hardProgress, block, sizeof block);
      explicit_bzero(block, sizeof block);
   }
   return true;
}

template <typename Op>
static TARVO_Status
WithRetry(Op op)
{
   TARVO_Status status = op();
   for (int i = 0; status == TARVO_RETRY && i < 10000; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      status = op();
   }
   return status;
}

TARVO_Status
GuestRead(Disk *disk, uint64_t offset, void *buffer, uint64_t length)
{
   return WithRetry([&] { return disk->Read(offset, buffer, length); });
}

TARVO_Status
GuestWrite(Disk *disk, uint64_t offset, const void *buffer, uint64_t length)
{
   return WithRetry([&] { return disk->Write(offset, buffer, length); });
}

bool
CloseStack(Stack *stack, std::string *error)
{
   TARVO_Status status;
   if (!stack->disk || !stack->disk->IsOpen()) return true;
   stack->disk->Drain();
   status = stack->disk->Close();
   if (status != TARVO_SUCCESS) {
      *error = FailureText(stack->image, "", "close failed", status);
      return false;
   }
   // Whatever the guest or a filter's close wrote is on stable storage before the tool says done.
   if (stack->readOnly) return true;  // nothing was written
   status = stack->disk->Flush();
   if (status != TARVO_SUCCESS) {
      *error = FailureText(stack->image, "", "flush failed", status);
      return false;
   }
   return true;
}

}  // namespace tarvo::tools
