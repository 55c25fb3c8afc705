// Descriptor, lock and stack handling for the tool and the NBD plugin (see stack.h).
//
// Descriptor format, one item a line; "#" starts a comment line:
//   tarvo-descriptor 1
//   disk ID                  (the disk's id, 32 hex digits; absent from descriptors of older tools)
//   filter NAME
//   property NAME=VALUE      (belongs to the filter line above it)
//   pending attach|detach    (the filter above is being attached or detached; see stack.h)
#include "tools/stack.h"

#include "tools/messages.h"

#include "tools/holder.h"
#include "tools/sidecar_info.h"

#include "framework/test_hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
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

// Keeps the record of which filters sit on a disk image and turns that record into an open disk. A
// caller passes one Stack through LoadStack, OpenStack and CloseStack in that order. LoadStack
// takes the image's lock, parses the descriptor, settles detaches that were cut short and stacks
// the plug-ins on a closed disk; OpenStack opens it and waits for a crash repair; CloseStack
// drains, closes and flushes it. Descriptor and sidecar names are built from the image's real
// path, so the path is resolved before any of them is looked up.
constexpr const char *kDescriptorMagic = "tarvo-descriptor 1";
// Far above what the tool writes (the I/O-control properties fit in 4 KiB), so a descriptor
// replaced by a device or a huge file is refused before it is read into memory.
constexpr off_t kMaxDescriptorBytes = 1 << 20;

// Accepts 1 to 64 letters, digits, '_' and '-'. With no '/', '.', space or newline allowed, a name
// stays a single path component inside the plug-in's file name and a single word on a descriptor
// line.
bool
ValidFilterName(const std::string &name)
{
   if (name.empty() || name.size() > 64) return false;
   for (char c : name) {
      // isalnum is undefined for negative values other than EOF, and plain char may be signed, so
      // the byte is widened through unsigned char first.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
   }
   return true;
}

// Loops because write may take only part of the text: with 100 bytes to go and 60 written, the
// next round starts at byte 60 with 40 left. An interrupted call is repeated without moving the
// pointer. An empty text succeeds without any write.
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

// Works on the text alone: "/vm/disk.img" gives "/vm", "/disk.img" gives "/" and "disk.img" gives
// ".". The result is a directory that can be opened, never an empty string.
std::string
DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) return ".";
   if (slash == 0) return "/";
   return path.substr(0, slash);
}

bool
ValidDiskId(const std::string &id)
{
   if (id.size() != 32) return false;
   for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
   }
   return true;
}

// The file system keeps no (user) extended attributes.
bool
NoAttributes(int err)
{
   return err == ENOTSUP || err == EOPNOTSUPP;
}

}  // namespace

// The pointer leads into the `filters` vector, so adding or erasing an entry can invalidate it.
// ReadDescriptor refuses a name listed twice, which makes the first match the only one in a
// descriptor that was read from disk.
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
   if (IsRbdLocator(image)) {
      std::string name, ignored;
      if (RbdObjectName(image, "", 0, &name, &ignored) != TARVO_SUCCESS)
         name = image + " descriptor";
      return name;
   }
   return image + ".tarvo";
}

// On success the caller owns the returned descriptor and must close it. On failure *error holds
// only a fragment such as "is a symbolic link", which ReadDescriptor completes with the image and
// the path.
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
   // The type is checked on the open descriptor, not on the path, so the answer concerns the very
   // file that will be read even if the name is replaced meanwhile.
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
   // O_NONBLOCK was needed only for the open itself; it is cleared so that the caller gets an
   // ordinary blocking descriptor.
   int flags = fcntl(fd, F_GETFL);
   if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
   return fd;
}

namespace {

// Parses the descriptor text of `image` (read from `path`, named in messages).
bool
ParseDescriptor(const std::string &image, const std::string &path, const std::string &text,
                Descriptor *out, std::string *error)
{
   Descriptor d;
   std::string line;
   unsigned lineNo = 0;
   bool sawMagic = false;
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
      if (line.rfind("disk ", 0) == 0) {
         std::string id = line.substr(5);
         if (!ValidDiskId(id)) return bad("bad disk id '" + id + "'");
         if (!d.id.empty() || !d.filters.empty()) return bad("disk id not right after the header");
         d.id = id;
      } else if (line.rfind("filter ", 0) == 0) {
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

// The descriptor object of a disk on RBD: read whole, with the same bound as a file.
bool
ReadRbdDescriptor(const std::string &image, Descriptor *out, bool *exists, std::string *error)
{
   std::string text, why;
   uint64_t size = 0;
   TARVO_Status status = RbdObjectRead(
       image, "", 0, static_cast<uint64_t>(kMaxDescriptorBytes),
       [&](uint64_t bytes) {
          text.resize(static_cast<size_t>(bytes));
          return reinterpret_cast<uint8_t *>(text.data());
       },
       &size, exists, &why);
   if (status != TARVO_SUCCESS) {
      *error = image + ": cannot read the descriptor: " + why;
      return false;
   }
   if (!*exists) {
      *out = Descriptor();
      return true;
   }
   text.resize(static_cast<size_t>(size));
   return ParseDescriptor(image, DescriptorPath(image), text, out, error);
}

}  // namespace

bool
ReadDescriptor(const std::string &image, Descriptor *out, std::string *error)
{
   if (IsRbdLocator(image)) {
      bool exists = false;
      return ReadRbdDescriptor(image, out, &exists, error);
   }
   std::string path = DescriptorPath(image);
   Descriptor d;
   std::string text, why;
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
   return ParseDescriptor(image, path, text, out, error);
}

namespace {

// For crash tests of the commands: TARVO_TEST_CRASH_AT_DESCRIPTOR=N ends the process with status 99
// just before its N-th descriptor write, which leaves what a crash or a failed write there leaves.
void
CrashBeforeDescriptorWriteIfAsked()
{
   static unsigned writes = 0;
   const char *at = TestSwitch("TARVO_TEST_CRASH_AT_DESCRIPTOR");
   writes++;
   if (at != nullptr && strtoul(at, nullptr, 10) == writes) _exit(99);
}

}  // namespace

namespace {

std::string
DescriptorText(const Descriptor &descriptor, const std::string &id)
{
   std::ostringstream text;
   text << "# Filter stack of the image beside this file, in attach order. Written by tarvo.\n";
   text << kDescriptorMagic << "\n";
   text << "disk " << id << "\n";
   for (const auto &f : descriptor.filters) {
      text << "filter " << f.name << "\n";
      for (const auto &[name, value] : f.props) text << "property " << name << "=" << value << "\n";
      if (!f.pending.empty()) text << "pending " << f.pending << "\n";
   }
   return text.str();
}

}  // namespace

bool
WriteDescriptor(const std::string &image, const Descriptor &descriptor, std::string *error)
{
   if (IsRbdLocator(image)) {
      CrashBeforeDescriptorWriteIfAsked();
      // One write_full: the object holds the old stack or the new one, and an acknowledged write
      // is durable, which is what the pending marks of attach and detach need. The image id is
      // the disk's identity here, so there is no tag to write first.
      std::string text = DescriptorText(descriptor, descriptor.id.empty() ? NewDiskId()
                                                                          : descriptor.id);
      std::string why;
      if (RbdObjectWrite(image, "", 0, text.data(), text.size(), &why) != TARVO_SUCCESS) {
         *error = image + ": cannot write the descriptor: " + why;
         return false;
      }
      return true;
   }
   std::string path = DescriptorPath(image);
   CrashBeforeDescriptorWriteIfAsked();
   std::string tmp = path + ".tmp.XXXXXX";
   std::string id = descriptor.id.empty() ? NewDiskId() : descriptor.id;
   DiskTag tag{id, image, {}};
   for (const auto &f : descriptor.filters) tag.filters.push_back(f.name);
   // The tag goes first: it only speaks when the descriptor is missing, so a crash after it and
   // before the rename leaves a descriptor that still decides.
   int imageFd = descriptor.imageFd;
   std::string why;
   struct stat st {};
   if (imageFd < 0 && !(lstat(image.c_str(), &st) != 0 && errno == ENOENT)) {
      imageFd = OpenRegularForRead(image, &why);
      if (imageFd < 0) {
         *error = image + ": cannot tag the image: it " + why;
         return false;
      }
   }
   // No image (yet) at the name: there is nothing to tag.
   bool tagged = imageFd < 0 || WriteDiskTag(imageFd, tag, &why);
   if (descriptor.imageFd < 0 && imageFd >= 0) close(imageFd);
   if (!tagged) {
      *error = image + ": " + why;
      return false;
   }
   // A fresh name made with O_EXCL, mode 0600 whatever the stack: whatever another user planted in
   // the directory is never opened, followed or truncated. rename replaces a planted name itself,
   // not its target.
   int fd = mkostemp(tmp.data(), O_CLOEXEC);
   if (fd < 0) {
      *error = image + ": cannot write the descriptor " + path + ": " + strerror(errno);
      return false;
   }
   bool ok = WriteAll(fd, DescriptorText(descriptor, id)) && fsync(fd) == 0;
   int saved = errno;
   close(fd);
   if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
      if (ok) saved = errno;
      unlink(tmp.c_str());
      *error = image + ": cannot write the descriptor " + path + ": " + strerror(saved);
      return false;
   }
   // The rename is durable only once the directory is; the pending marks of attach and detach
   // are commit points, so a write whose directory could not be synced has not happened yet.
   int dfd = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dfd < 0 || fsync(dfd) != 0) {
      saved = errno;
      if (dfd >= 0) close(dfd);
      *error =
          image + ": cannot sync the directory of the descriptor " + path + ": " + strerror(saved);
      return false;
   }
   close(dfd);
   return true;
}

std::string
NewDiskId()
{
   uint8_t bytes[16] = {};
   size_t got = 0;
   while (got < sizeof bytes) {
      ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) abort();  // the kernel's generator never fails once the system is up
      got += static_cast<size_t>(n);
   }
   static const char *hex = "0123456789abcdef";
   std::string id;
   for (uint8_t b : bytes) {
      id += hex[b >> 4];
      id += hex[b & 15];
   }
   return id;
}

namespace {

constexpr const char *kTagMagic = "tarvo-disk 1";
// Far above any tag written (a path is at most PATH_MAX), and small enough to read on the stack.
constexpr size_t kMaxTagBytes = 8192;

}  // namespace

bool
ReadDiskTag(int fd, DiskTag *out, bool *present, std::string *error)
{
   char buf[kMaxTagBytes];
   DiskTag tag;
   ssize_t n = fgetxattr(fd, kDiskTagAttribute, buf, sizeof buf);
   *present = false;
   if (n < 0) {
      if (errno == ENODATA || NoAttributes(errno)) return true;
      *error = std::string("cannot read its extended attribute ") + kDiskTagAttribute + ": " +
               strerror(errno);
      return false;
   }
   std::istringstream in(std::string(buf, static_cast<size_t>(n)));
   std::string line;
   bool sawMagic = false;
   while (std::getline(in, line)) {
      if (!sawMagic) {
         if (line != kTagMagic) break;
         sawMagic = true;
      } else if (line.rfind("id ", 0) == 0 && ValidDiskId(line.substr(3))) {
         tag.id = line.substr(3);
      } else if (line.rfind("image /", 0) == 0) {
         tag.image = line.substr(6);
      } else if (line.rfind("filter ", 0) == 0 && ValidFilterName(line.substr(7))) {
         tag.filters.push_back(line.substr(7));
      } else {
         sawMagic = false;
         break;
      }
   }
   if (!sawMagic || tag.id.empty()) {
      *error =
          std::string("its extended attribute ") + kDiskTagAttribute + " is not one tarvo wrote";
      return false;
   }
   *out = std::move(tag);
   *present = true;
   return true;
}

bool
WriteDiskTag(int fd, const DiskTag &tag, std::string *error)
{
   std::string text = std::string(kTagMagic) + "\nid " + tag.id + "\n";
   if (!tag.image.empty() && tag.image.size() < PATH_MAX) text += "image " + tag.image + "\n";
   for (const auto &f : tag.filters) text += "filter " + f + "\n";
   if (fsetxattr(fd, kDiskTagAttribute, text.data(), text.size(), 0) == 0 || NoAttributes(errno))
      return true;
   *error = std::string("cannot write the image's extended attribute ") + kDiskTagAttribute + ": " +
            strerror(errno);
   return false;
}

bool
CheckDiskIdentity(const std::string &image, const std::string &path, int fd, bool exists,
                  Descriptor *descriptor, const std::string &handled, std::string *error)
{
   DiskTag tag;
   bool present = false;
   std::string why;
   if (!ReadDiskTag(fd, &tag, &present, &why)) {
      *error = image + ": " + why + "; nothing was opened";
      return false;
   }
   if (!present) return true;
   if (exists) {
      if (descriptor->id.empty()) {
         descriptor->id = tag.id;  // written by an older tool: it keeps the disk's id from now on
      } else if (descriptor->id != tag.id) {
         *error = image + ": the descriptor " + DescriptorPath(path) +
                  " belongs to another disk (disk id " + descriptor->id + ", this image is disk " +
                  tag.id + (tag.image.empty() ? "" : ", last opened as " + tag.image) +
                  "); nothing was opened";
         return false;
      }
      return true;
   }
   if (tag.filters.empty()) return true;
   std::string filters;
   for (const auto &f : tag.filters) {
      if (f == handled) return true;
      filters += (filters.empty() ? "" : " and ") + f;
   }
   // A sidecar beside this name is explained by the stack check, which says how to take it back.
   for (const auto &f : tag.filters) {
      if (!ExistingSidecars(path, f).empty()) return true;
   }
   if (tag.image.empty() || tag.image == path) {
      *error = image + ": the disk carries the filter" + (tag.filters.size() > 1 ? "s " : " ") +
               filters + " but its descriptor " + DescriptorPath(path) +
               " is missing; nothing was opened: restore the descriptor and its sidecars";
      return false;
   }
   struct stat st {
   }, own{};
   bool there = stat(tag.image.c_str(), &st) == 0 && fstat(fd, &own) == 0 &&
                st.st_dev == own.st_dev && st.st_ino == own.st_ino;
   if (there) {
      *error = image + " is another name of a disk whose filter stack (" + filters +
               ") is recorded for " + tag.image + ": use that name, or 'tarvo mv' to move it; " +
               "nothing was opened";
   } else {
      *error = image + ": the disk carries the filter" + (tag.filters.size() > 1 ? "s " : " ") +
               filters + ", recorded for " + tag.image +
               ", but it was moved or copied here without its descriptor " +
               DescriptorPath(tag.image) +
               " and sidecars: move it back there and use 'tarvo mv'; nothing was opened";
   }
   return false;
}

// An empty list means that nothing is known about the filter's sidecars, not that they are gone.
// LoadStack checks for this before it takes a missing sidecar as proof of a finished detach.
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
   const char *allow = TestSwitch("TARVO_ALLOW_TEST_FILTERS");
   return allow != nullptr && strcmp(allow, "1") == 0;
}

std::vector<std::string>
ExistingSidecars(const std::string &image, const std::string &filterName)
{
   std::vector<std::string> found;
   if (IsRbdLocator(image)) {
      for (uint32_t key : SidecarKeys(filterName)) {
         uint64_t size = 0;
         bool exists = false;
         std::string name, why;
         // An object that cannot be looked at counts as there: the checks built on this refuse
         // rather than take a sidecar for gone.
         TARVO_Status status = RbdObjectRead(image, filterName, key, 0, nullptr, &size, &exists, &why);
         if (status != TARVO_SUCCESS || exists) {
            if (RbdObjectName(image, filterName, key, &name, &why) != TARVO_SUCCESS)
               name = image + " sidecar " + filterName + "." + std::to_string(key);
            found.push_back(name);
         }
      }
      return found;
   }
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
   if (IsRbdLocator(image)) {  // a name in the cluster: nothing local to resolve
      *real = image;
      return true;
   }
   if (realpath(image.c_str(), buf) == nullptr) {
      *error = image + (errno == ENOENT
                            ? ": no such image file"
                            : std::string(": cannot resolve the image path: ") + strerror(errno));
      return false;
   }
   *real = buf;
   return true;
}

// Reads digits first and then an optional unit. "0x1000" and "4K" both give 4096. *out is written
// only on success.
bool
ParseSize(const std::string &text, uint64_t *out)
{
   uint64_t value = 0;
   size_t i = 0;
   int base = 10;
   // More than two characters are required, so a bare "0x" is read as decimal: the digit 0
   // followed by the suffix "x", which is refused as an unknown unit.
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
      // Tests before multiplying, since unsigned arithmetic would wrap silently. For
      // 18446744073709551615 the last step compares 1844674407370955161 with (UINT64_MAX - 5) /
      // 10, which is equal, so it passes. With a final 6 the bound drops to 1844674407370955160
      // and the number is refused.
      if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
         return false;
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
   }
   if (digits == 0) return false;
   std::string suffix = text.substr(i);
   uint64_t mult = 1;
   if (!suffix.empty()) {
      // Hexadecimal numbers take no unit, because 'B' is itself a hex digit: "0x1B" is 27, not one
      // byte. "0x10K" is refused.
      if (base == 16) return false;
      // Only the unit letter ignores case. "1k", "1KB", "1Kb" and "1KiB" all give 1024, while
      // "1KIB" fails the check of the rest.
      char s = static_cast<char>(std::toupper(static_cast<unsigned char>(suffix[0])));
      std::string rest = suffix.substr(1);
      if (rest != "" && rest != "B" && rest != "iB" && rest != "b") return false;
      switch (s) {
      case 'B':
         // 'B' alone means bytes, so "512B" is 512. "512BB" gets past the check of the rest and
         // has to be refused here.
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
   // Catches an overflow caused by the unit. "16777216T" would be 2^24 times 2^40, or 2^64, and is
   // refused; "16777215T" still fits. The test for zero avoids dividing by it.
   if (value != 0 && mult > UINT64_MAX / value) return false;
   *out = value * mult;
   return true;
}

bool
CheckImage(const std::string &image, std::string *error)
{
   struct stat st {};
   // An RBD image is checked where it is opened: its open tells a missing image from a busy one.
   if (IsRbdLocator(image)) return true;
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
   if (IsRbdLocator(path)) return "";  // the cluster decides, at the open that takes the lock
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

namespace {

// Opens (making it if needed) root's runtime directory for image locks: every component a
// directory owned by root that nobody else may write, so no other user can plant a lock file in
// it. -1 with errno set otherwise.
int
OpenRunLockDirectory()
{
   int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   std::string rest = std::string(kRunLockDirectory).substr(1);
   while (fd >= 0 && !rest.empty()) {
      size_t slash = rest.find('/');
      std::string part = rest.substr(0, slash);
      rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
      if (mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
         int saved = errno;
         close(fd);
         errno = saved;
         return -1;
      }
      int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int saved = errno;
      close(fd);
      fd = next;
      struct stat st {};
      if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0)) {
         close(fd);
         fd = -1;
         saved = EPERM;
      }
      errno = saved;
   }
   return fd;
}

std::string
RunLockName(dev_t dev, ino_t ino)
{
   return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + ":" +
          std::to_string(static_cast<unsigned long long>(ino));
}

struct flock
WholeFile(short type)
{
   struct flock fl {};
   fl.l_type = type;
   fl.l_whence = SEEK_SET;
   fl.l_start = 0;
   fl.l_len = 0;
   return fl;
}

}  // namespace

bool
ImageLock::Acquire(const std::string &image, std::string *error)
{
   std::string real, again;
   struct stat st {
   }, named{};
   int fd = -1, runFd = -1;
   bool writable = true;
   // Who holds the image, named only when it is found busy.
   auto busy = [&] { return InUseText(image, FindHolder(st.st_dev, st.st_ino)); };
   Release();
   if (!ResolveImage(image, &real, error)) return false;
   // The real path holds no symbolic link, so O_NOFOLLOW refuses one planted since; O_NONBLOCK
   // keeps a FIFO planted there from stopping us before fstat says what the file is.
   fd = open(real.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY)) {
      writable = false;
      fd = open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   }
   if (fd < 0) {
      *error =
          image + (errno == ENOENT  ? std::string(": no such image file")
                   : errno == ELOOP ? std::string(": the image was replaced by a symbolic link")
                                    : std::string(": cannot open the image: ") + strerror(errno));
      return false;
   }
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      *error = image + ": not a regular file";
      return false;
   }
   int flags = fcntl(fd, F_GETFL);
   if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      *error = image + ": cannot open the image: " + strerror(errno);
      close(fd);
      return false;
   }
   // Without a usable runtime directory (none, read-only, or not root's alone) root keeps only the
   // image lock, and a reader's read lock then refuses root as it refuses other users.
   int dir = writable && geteuid() == 0 ? OpenRunLockDirectory() : -1;
   if (dir >= 0) {
      std::string name = RunLockName(st.st_dev, st.st_ino);
      runFd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      int saved = errno;
      close(dir);
      if (runFd < 0 || flock(runFd, LOCK_EX | LOCK_NB) != 0) {
         if (runFd >= 0) saved = errno;
         if (runFd >= 0) close(runFd);
         close(fd);
         *error = saved == EWOULDBLOCK
                      ? busy()
                      : image + ": cannot lock the image: " + std::string(kRunLockDirectory) + "/" +
                            name + ": " + strerror(saved);
         return false;
      }
   }
   if (writable) {
      struct flock fl = WholeFile(F_WRLCK);
      if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
         int saved = errno;
         struct flock other = WholeFile(F_WRLCK);
         bool reader = (saved == EAGAIN || saved == EACCES) &&
                       fcntl(fd, F_OFD_GETLK, &other) == 0 && other.l_type == F_RDLCK;
         // Only a process that merely reads the image holds a read lock on it: tarvo's writers never
         // do, and a write lock shuts every read lock out. Root keeps other writers out with a read
         // lock of its own, and other root processes with the runtime lock it holds already.
         struct flock shared = WholeFile(F_RDLCK);
         if (!(reader && runFd >= 0 && fcntl(fd, F_OFD_SETLK, &shared) == 0)) {
            if (runFd >= 0) close(runFd);
            close(fd);
            if (reader) {
               *error = image + ": a process that can read the image holds a lock on it" +
                        (other.l_pid > 0 ? " (pid " + std::to_string(other.l_pid) + ")" : "") +
                        "; the image is readable by others (make it mode 0600 and stop that " +
                        "process)";
            } else {
               *error = saved == EAGAIN || saved == EACCES
                            ? busy()
                            : image + ": cannot lock the image: " + strerror(saved);
            }
            return false;
         }
      }
   } else {
      // A reader holds nothing a writer waits for: it only steps back from a disk being written.
      struct flock other = WholeFile(F_WRLCK);
      if (fcntl(fd, F_OFD_GETLK, &other) == 0 && other.l_type == F_WRLCK) {
         close(fd);
         *error = busy();
         return false;
      }
      (void)flock(fd, LOCK_SH | LOCK_NB);  // a mark for `status`; another reader may deny it
   }
   // The name must still lead to the file now locked: a name swapped meanwhile is not followed.
   if (!ResolveImage(image, &again, error) || again != real || stat(real.c_str(), &named) != 0 ||
       named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
      if (runFd >= 0) close(runFd);
      close(fd);
      *error = image + ": the image was renamed or replaced while it was opened; nothing was done";
      return false;
   }
   fd_ = fd;
   runFd_ = runFd;
   writable_ = writable;
   path_ = real;
   dev_ = st.st_dev;
   ino_ = st.st_ino;
   return true;
}

bool
ImageLock::StillNamed(const std::string &image, std::string *error) const
{
   struct stat named {};
   if (fd_ >= 0 && stat(path_.c_str(), &named) == 0 && named.st_dev == dev_ && named.st_ino == ino_)
      return true;
   *error = image + ": the image was renamed or replaced while it was opened; nothing was done";
   return false;
}

void
ImageLock::Release()
{
   if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
   }
   if (runFd_ >= 0) {
      close(runFd_);
      runFd_ = -1;
   }
   writable_ = false;
   path_.clear();
}

namespace {

// The pid of a process with a lock line for `want` ("fe:00:1234") in one of its fdinfo files, -1
// if none is visible to this user (another user's process, unless we are root).
pid_t
PidWithLockOn(const std::string &want, const char *kind, const char *mode)
{
   DIR *proc = opendir("/proc");
   pid_t found = -1;
   if (proc == nullptr) return -1;
   while (found < 0) {
      struct dirent *e = readdir(proc);
      if (e == nullptr) break;
      char *end = nullptr;
      long pid = strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      std::string dir = std::string("/proc/") + e->d_name + "/fdinfo";
      DIR *fds = opendir(dir.c_str());
      if (fds == nullptr) continue;
      while (found < 0) {
         struct dirent *f = readdir(fds);
         if (f == nullptr) break;
         if (f->d_name[0] == '.') continue;
         FILE *info = fopen((dir + "/" + f->d_name).c_str(), "re");
         if (info == nullptr) continue;
         char line[256];
         while (fgets(line, sizeof line, info) != nullptr) {
            // "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:1234 0 EOF"
            char k[16] = {}, access[16] = {}, dev[64] = {};
            if (strncmp(line, "lock:", 5) == 0 && strstr(line, "->") == nullptr &&
                sscanf(line + 5, "%*s %15s %*s %15s %*s %63s", k, access, dev) == 3 &&
                strcmp(k, kind) == 0 && (mode == nullptr || strcmp(access, mode) == 0) &&
                want == dev) {
               found = static_cast<pid_t>(pid);
               break;
            }
         }
         fclose(info);
      }
      closedir(fds);
   }
   closedir(proc);
   return found;
}

std::string
LockId(dev_t dev, ino_t ino)
{
   char id[64];
   snprintf(id, sizeof id, "%02x:%02x:%lu", major(dev), minor(dev),
            static_cast<unsigned long>(ino));
   return id;
}

}  // namespace

pid_t
ImageLockHolder(const struct stat &st)
{
   std::string image = LockId(st.st_dev, st.st_ino), run;
   struct stat rst {};
   std::string runPath = std::string(kRunLockDirectory) + "/" + RunLockName(st.st_dev, st.st_ino);
   if (stat(runPath.c_str(), &rst) == 0) run = LockId(rst.st_dev, rst.st_ino);
   FILE *f = fopen("/proc/locks", "re");
   if (f == nullptr) return -1;
   bool writer = false;
   pid_t runHolder = 0, reader = 0;
   char line[256];
   // Lines look like "1: OFDLCK ADVISORY  WRITE -1 08:01:5678 0 EOF"; waiters carry "->". An
   // open-file-description lock shows no pid here, so its holder is found through /proc/PID/fdinfo.
   while (fgets(line, sizeof line, f) != nullptr) {
      char kind[16] = {}, access[16] = {}, dev[64] = {};
      long pid = 0;
      if (strstr(line, "->") != nullptr) continue;
      if (sscanf(line, "%*s %15s %*s %15s %ld %63s", kind, access, &pid, dev) != 4) continue;
      if (!run.empty() && run == dev && strcmp(kind, "FLOCK") == 0 && pid > 0)
         runHolder = static_cast<pid_t>(pid);
      if (image != dev) continue;
      if (strcmp(kind, "OFDLCK") == 0 && strcmp(access, "WRITE") == 0) writer = true;
      if (strcmp(kind, "FLOCK") == 0 && pid > 0 && reader == 0) reader = static_cast<pid_t>(pid);
   }
   fclose(f);
   // A flock's pid is the process that took it, which may have handed its open file to a child
   // (nbdkit's server forks): the process that holds the open file now is the one to name.
   if (runHolder > 0) {
      pid_t now = PidWithLockOn(run, "FLOCK", nullptr);
      return now > 0 ? now : runHolder;
   }
   if (writer) return PidWithLockOn(image, "OFDLCK", "WRITE");
   if (reader > 0) {
      pid_t now = PidWithLockOn(image, "FLOCK", nullptr);
      return now > 0 ? now : reader;
   }
   return 0;
}

// Searches the loaded plug-ins, not the descriptor, so it returns null for a filter that is
// recorded but that LoadStack has not loaded yet.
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
   return FailureSentence(image, filter, what, status);
}

bool
LoadNamedFilter(const std::string &image, const std::string &name, Filter **out, std::string *error)
{
   Filter *filter = nullptr;
   TARVO_Status status;
   // The name is checked here as well as in ReadDescriptor, because a caller may pass one that did
   // not come from a descriptor. It must pass before it is used to look for a plug-in.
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
   // A filter marked as being detached passes this loop; only an unfinished attach is refused.
   // When `handled` is empty it matches no entry, so no filter is exempt.
   for (const auto &entry : d.filters) {
      if (entry.name == handled || entry.pending != kPendingAttach) continue;
      *error = image + ": filter " + entry.name +
               ": an attach of it was interrupted; run 'tarvo attach " + image + " " + entry.name +
               "' again to finish it (or 'tarvo detach " + image + " " + entry.name +
               "' to undo it)";
      return false;
   }
   // Goes through the known filters, not the descriptor, because it looks for sidecars that the
   // descriptor fails to mention. Opening without the encryption filter could present encrypted
   // data as if it were plain.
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
ImageSpace(const std::string &image, uint64_t *size, uint64_t *allocated, std::string *error)
{
   if (IsRbdLocator(image)) {
      uint64_t used = 0;
      if (RbdUsedExtents(image, size, [&](uint64_t, uint64_t length) { used += length; },
                         error) != TARVO_SUCCESS) {
         *error = image + ": " + *error;
         return false;
      }
      *allocated = used;
      return true;
   }
   struct stat st {};
   if (stat(image.c_str(), &st) != 0) {
      *error = image + ": cannot stat the image: " + strerror(errno);
      return false;
   }
   *size = static_cast<uint64_t>(st.st_size);
   *allocated = static_cast<uint64_t>(st.st_blocks) * 512;
   return true;
}

bool
RbdInUse(const std::string &image)
{
   std::vector<std::string> holders;
   std::string ignored;
   return RbdLockHolders(image, &holders, &ignored) == TARVO_SUCCESS && !holders.empty();
}

bool
ReadSidecarHead(const std::string &image, const std::string &filter, uint32_t key, size_t max,
                std::string *out)
{
   if (IsRbdLocator(image)) {
      uint64_t size = 0;
      bool exists = false;
      std::string why;
      std::string whole;
      if (RbdObjectRead(
              image, filter, key, 64u << 20,
              [&](uint64_t bytes) {
                 whole.resize(static_cast<size_t>(bytes));
                 return reinterpret_cast<uint8_t *>(whole.data());
              },
              &size, &exists, &why) != TARVO_SUCCESS ||
          !exists)
         return false;
      // Through the seal when the disk is sealed and bound here.
      if (SidecarBytesAsFilterSees(image, 0, reinterpret_cast<uint8_t *>(whole.data()),
                                   whole.size()) != TARVO_SUCCESS)
         return false;
      whole.resize(std::min<size_t>(static_cast<size_t>(size), max));
      *out = whole;
      return true;
   }
   std::string why, path = SidecarPath(image, filter, key);
   int fd = OpenRegularForRead(path, &why);
   if (fd < 0) return false;
   out->assign(max, '\0');
   // Through the seal when the disk is sealed and bound here (whole 4096-byte units only).
   struct stat st {};
   ssize_t n = -1;
   if (max % 4096 == 0 && fstat(fd, &st) == 0 && uint64_t(st.st_size) >= max &&
       ReadSidecarAsFilterSees(fd, path, 0, out->data(), max) == TARVO_SUCCESS)
      n = static_cast<ssize_t>(max);
   else
      n = pread(fd, out->data(), max, 0);
   close(fd);
   if (n < 0) return false;
   out->resize(static_cast<size_t>(n));
   return true;
}

std::string
RbdInUseText(const std::string &image)
{
   std::vector<std::string> holders;
   std::string why, who;
   if (RbdLockHolders(image, &holders, &why) == TARVO_SUCCESS) {
      for (const auto &h : holders) who += (who.empty() ? "" : ", ") + h;
   }
   // Busy like a local holder: a script tells it from a failure by the exit status.
   return NoteInUse(image + ": in use by " + (who.empty() ? std::string("another host") : who) +
                    " (it holds the disk's lock); stop the server or command there, or, if that "
                    "host died or hangs, take the disk over with 'tarvo break-lock " +
                    image + "' or 'tarvo serve " + image +
                    " --take-over' (which fence it off first)");
}

namespace {

// The RBD form of LoadStack: the disk's lock is the image's exclusive lock, which the framework's
// disk takes, so the disk is bound first and everything after is read under that lock. The image
// id is the disk's identity (the descriptor and sidecars are named by it), so there are no tags,
// other names or swapped files to look for.
bool
LoadRbdStack(const std::string &image, Stack *out, std::string *error, const std::string &handled)
{
   TARVO_Status status;
   out->image = image;
   out->path = image;
   out->notWritable.clear();
   DiskOptions options;
   options.imagePath = image;
   options.readOnly = out->readOnly;
   std::string why;
   {
      LogCapture capture;  // the reason is told below, in the command's own words
      status = Disk::Create(options, &out->disk);
      for (const auto &line : capture.Lines()) {
         if (line.level > TARVO_LOG_ERROR || !why.empty()) continue;
         why = line.text;
         if (why.rfind("Disk::Create: ", 0) == 0) why = why.substr(14);
         while (!why.empty() && why.back() == '\n') why.pop_back();
      }
   }
   if (status == TARVO_REFUSED) {
      *error = RbdInUseText(image);
      return false;
   }
   if (status == TARVO_NOT_SUPPORTED && !why.empty()) {
      *error = image + ": " + why;
      return false;
   }
   if (status == TARVO_NOT_FOUND) {
      *error = image + ": no such RBD image (or pool)";
      return false;
   }
   if (status != TARVO_SUCCESS) {
      *error = FailureText(image, "", "cannot open the RBD image", status) +
               (why.empty() ? "" : " (" + why + ")");
      return false;
   }
   bool described = false;
   if (!ReadRbdDescriptor(image, &out->descriptor, &described, error)) return false;
   Descriptor &d = out->descriptor;
   if (!described && !out->readOnly) {
      // A disk made by something other than 'tarvo create' gets its descriptor (and id) now.
      d.id = NewDiskId();
   }
   for (size_t i = 0; i < d.filters.size();) {
      const FilterEntry &entry = d.filters[i];
      if (entry.pending == kPendingDetach && !SidecarKeys(entry.name).empty() &&
          ExistingSidecars(image, entry.name).empty()) {
         std::string name = entry.name, ignored;
         d.filters.erase(d.filters.begin() + static_cast<long>(i));
         out->detached.push_back(name);
         if (out->readOnly) {
            out->notices.push_back(image + ": filter " + name +
                                   ": a detach of it was interrupted after its sidecar was "
                                   "removed; the descriptor is not updated because the image is "
                                   "opened read-only");
            continue;
         }
         bool saved = WriteDescriptor(image, d, &ignored);
         out->notices.push_back(
             image + ": filter " + name + ": finished a detach that was interrupted after its " +
             "sidecar was removed" + (saved ? "" : " (the descriptor could not be updated yet)"));
         continue;
      }
      i++;
   }
   if (!CheckStackState(image, image, d, handled, error)) return false;
   for (const auto &entry : d.filters) {
      Filter *filter = nullptr;
      if (!LoadNamedFilter(image, entry.name, &filter, error)) return false;
      out->filters.push_back(filter);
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

}  // namespace

bool
LoadStack(const std::string &image, Stack *out, std::string *error, const std::string &handled)
{
   TARVO_Status status;
   struct stat dst {};
   if (IsRbdLocator(image)) return LoadRbdStack(image, out, error, handled);
   if (!CheckImage(image, error)) return false;
   // Opened once: every name below derives from the path checked against this open file.
   if (!out->lock.Held() && !out->lock.Acquire(image, error)) return false;
   out->path = out->lock.Path();
   out->notWritable = NotWritableReason(image, out->path);
   if (out->notWritable.empty() && !out->lock.Writable())
      out->notWritable = "the image " + out->path + " is not writable by this user (uid " +
                         std::to_string(geteuid()) + ")";
   if (!out->notWritable.empty() && !out->readOnly) {
      if (!out->readOnlyFallback) {
         *error = out->notWritable +
                  ": this command writes to the image, its descriptor or its sidecars, so it "
                  "was refused and nothing was changed";
         return false;
      }
      out->readOnly = true;
   }
   bool described = lstat(DescriptorPath(out->path).c_str(), &dst) == 0;
   if (!ReadDescriptor(out->path, &out->descriptor, error)) return false;
   out->descriptor.imageFd = out->lock.Fd();
   if (!CheckDiskIdentity(image, out->path, out->lock.Fd(), described, &out->descriptor, handled,
                          error))
      return false;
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
   // The descriptor read above was the one beside the locked file: the name has not moved since.
   if (!out->lock.StillNamed(image, error)) return false;
   // An image a previous tool version (or a copy that dropped its attributes) left untagged gets
   // its tag now, so its other names are known from here on.
   // A copy that kept its tag names the original until it is told where it is now.
   if (!out->readOnly) {
      DiskTag tag;
      bool tagged = false;
      std::string ignored;
      if (ReadDiskTag(out->lock.Fd(), &tag, &tagged, &ignored) &&
          ((!tagged && !d.filters.empty()) || (tagged && described && tag.image != out->path))) {
         // The descriptor takes the id from the tag at its next write (CheckDiskIdentity).
         tag = {d.id.empty() ? NewDiskId() : d.id, out->path, {}};
         for (const auto &entry : d.filters) tag.filters.push_back(entry.name);
         if (WriteDiskTag(out->lock.Fd(), tag, &ignored)) d.id = tag.id;
      }
   }
   DiskOptions options;
   options.imagePath = out->path;
   options.imageFd = out->lock.Fd();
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

// Progress must reach the capacity and nothing may be in flight. With a capacity of 1048576, hard
// and soft progress both at 1048576 give true; hard progress at 524288 gives false, as does a soft
// value that differs from the hard one.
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
   return ReadSidecarInfoOf(path, kEncryptionFilter, kEncryptionSidecarKey, &info, &ignored) &&
          info.present && info.namesNoOperation;
}

std::string
DamagedSidecarText(const std::string &image, const std::string &path)
{
   return "the sidecar " + SidecarName(path, kEncryptionFilter, kEncryptionSidecarKey) +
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
   if (stack->readOnly) infoFlags |= TARVO_OPEN_RDONLY;
   uint64_t reasonsBefore = stack->disk->ReasonSerial();
   status = stack->disk->Open(infoFlags);
   // The disk records which filter refused, and why when that filter told it.
   ReasonRecord reason = stack->disk->LastReason(reasonsBefore);
   if (status != TARVO_SUCCESS) {
      culprit = reason.filter;
      if (culprit.empty() && stack->filters.size() == 1) culprit = FilterName(stack->filters[0]);
      if (culprit.empty() && !stack->filters.empty()) {
         culprit = "stack";
         for (Filter *f : stack->filters) culprit += " " + FilterName(f);
      }
      // What the sidecars' files themselves show says more than a status without a reason.
      std::string found;
      for (Filter *f : IsRbdLocator(stack->path) ? std::vector<Filter *>() : stack->filters) {
         for (const auto &sidecar : ExistingSidecars(stack->path, FilterName(f))) {
            struct stat st {};
            if (lstat(sidecar.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
               found += (found.empty() ? "" : "; ") + std::string("the sidecar ") + sidecar +
                        " is not a regular file: remove it and restore the sidecar from a backup";
            } else if (faccessat(AT_FDCWD, sidecar.c_str(), R_OK,
                                 AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
                       errno == EACCES) {
               found += (found.empty() ? "" : "; ") + std::string("the sidecar ") + sidecar +
                        " is not readable by this user (uid " + std::to_string(geteuid()) +
                        "); only its owner can open this disk";
            }
         }
      }
      // The file's own state says more than "cannot be read" or no reason at all.
      if (!found.empty() && (reason.facts.reason == TARVO_Reason::none ||
                             reason.facts.reason == TARVO_Reason::sidecarUnreadable)) {
         *error = stack->image + ": " + (culprit.empty() ? "" : "filter " + culprit + ": ") +
                  "open failed: " + found +
                  (MessageDetail() ? " [" + StatusText(status) + "]" : "");
      } else {
         *error =
             FailureSentence(stack->image, culprit, "open failed", status, reason, stack->path);
      }
      if (stack->readOnly && !stack->notWritable.empty())
         *error += " (opened read-only: " + stack->notWritable + ")";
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

// A retry passes the same buffer again from the start, so the caller must leave it unchanged until
// this returns.
TARVO_Status
GuestWrite(Disk *disk, uint64_t offset, const void *buffer, uint64_t length)
{
   return WithRetry([&] { return disk->Write(offset, buffer, length); });
}

bool
CloseStack(Stack *stack, std::string *error)
{
   TARVO_Status status;
   // A Stack whose disk was never created or is already closed counts as success, so this can be
   // called after a failed load or a second time.
   if (!stack->disk || !stack->disk->IsOpen()) return true;
   // Outstanding work is drained before the close, and the flush waits until after it, because
   // closing the filters may itself write. A failed close returns before the flush.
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
