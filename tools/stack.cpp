// Descriptor, lock and stack handling for the tool and the NBD plugin (see stack.h).
//
// Descriptor format, one item a line; "#" starts a comment line:
//   tarvo-descriptor 1
//   filter NAME
//   property NAME=VALUE      (belongs to the filter line above it)
#include "tools/stack.h"

#include "tools/sidecar_info.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarvo::tools {

namespace {

constexpr const char *kDescriptorMagic = "tarvo-descriptor 1";

bool ValidFilterName(const std::string &name) {
   if (name.empty() || name.size() > 64) return false;
   for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
   }
   return true;
}

bool WriteAll(int fd, const std::string &text) {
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

std::string DirOf(const std::string &path) {
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) return ".";
   if (slash == 0) return "/";
   return path.substr(0, slash);
}

}  // namespace

FilterEntry *Descriptor::Find(const std::string &name) {
   for (auto &f : filters) {
      if (f.name == name) return &f;
   }
   return nullptr;
}

const FilterEntry *Descriptor::Find(const std::string &name) const {
   for (const auto &f : filters) {
      if (f.name == name) return &f;
   }
   return nullptr;
}

std::string DescriptorPath(const std::string &image) { return image + ".tarvo"; }

bool ReadDescriptor(const std::string &image, Descriptor *out, std::string *error) {
   std::string path = DescriptorPath(image);
   std::ifstream in(path);
   Descriptor d;
   std::string line;
   unsigned lineNo = 0;
   bool sawMagic = false;
   if (!in) {
      if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
         *out = d;
         return true;
      }
      *error = image + ": cannot read the descriptor " + path + ": " + strerror(errno);
      return false;
   }
   while (std::getline(in, line)) {
      lineNo++;
      auto bad = [&](const std::string &why) {
         *error = image + ": descriptor " + path + " line " + std::to_string(lineNo) + ": " + why;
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
         d.filters.push_back({name, {}});
      } else if (line.rfind("property ", 0) == 0) {
         std::string item = line.substr(9);
         size_t eq = item.find('=');
         if (d.filters.empty()) return bad("property before any filter");
         if (eq == 0 || eq == std::string::npos) return bad("property without NAME=VALUE");
         d.filters.back().props.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      } else {
         return bad("unknown line");
      }
   }
   if (in.bad()) {
      *error = image + ": cannot read the descriptor " + path;
      return false;
   }
   if (!sawMagic) {
      *error = image + ": descriptor " + path + " is empty";
      return false;
   }
   *out = std::move(d);
   return true;
}

bool WriteDescriptor(const std::string &image, const Descriptor &descriptor, std::string *error) {
   std::string path = DescriptorPath(image);
   std::string tmp = path + ".tmp";
   std::ostringstream text;
   text << "# Filter stack of the image beside this file, in attach order. Written by tarvo.\n";
   text << kDescriptorMagic << "\n";
   for (const auto &f : descriptor.filters) {
      text << "filter " << f.name << "\n";
      for (const auto &[name, value] : f.props) text << "property " << name << "=" << value << "\n";
   }
   int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (fd < 0) {
      *error = image + ": cannot write the descriptor " + path + ": " + strerror(errno);
      return false;
   }
   bool ok = WriteAll(fd, text.str()) && fsync(fd) == 0;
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

std::vector<uint32_t> SidecarKeys(const std::string &filterName) {
   if (filterName == kEncryptionFilter) return {kEncryptionSidecarKey};
   if (filterName == kIoControlFilter) return {kIoControlSidecarKey};
   return {};
}

bool ParseSize(const std::string &text, uint64_t *out) {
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
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && std::isxdigit(c)) d = std::tolower(c) - 'a' + 10;
      else break;
      if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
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
      case 'B': if (!rest.empty()) return false; mult = 1; break;
      case 'K': mult = 1ull << 10; break;
      case 'M': mult = 1ull << 20; break;
      case 'G': mult = 1ull << 30; break;
      case 'T': mult = 1ull << 40; break;
      default: return false;
      }
   }
   if (value != 0 && mult > UINT64_MAX / value) return false;
   *out = value * mult;
   return true;
}

bool CheckImage(const std::string &image, std::string *error) {
   struct stat st {};
   if (stat(image.c_str(), &st) != 0) {
      *error = image + (errno == ENOENT ? ": no such image file" : std::string(": cannot stat the image: ") + strerror(errno));
      return false;
   }
   if (!S_ISREG(st.st_mode)) {
      *error = image + ": not a regular file";
      return false;
   }
   return true;
}

ImageLock::~ImageLock() { Release(); }

bool ImageLock::Acquire(const std::string &image, std::string *error) {
   Release();
   int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      *error = image + (errno == ENOENT ? ": no such image file" : std::string(": cannot open the image: ") + strerror(errno));
      return false;
   }
   if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int saved = errno;
      close(fd);
      *error = image + (saved == EWOULDBLOCK ? std::string(": in use by another tarvo process (a server or a conversion)")
                                              : std::string(": cannot lock the image: ") + strerror(saved));
      return false;
   }
   fd_ = fd;
   return true;
}

void ImageLock::Release() {
   if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
   }
}

Filter *Stack::Find(const std::string &name) const {
   for (Filter *f : filters) {
      if (FilterName(f) == name) return f;
   }
   return nullptr;
}

std::string FailureText(const std::string &image, const std::string &filter, const std::string &what,
                        TARVO_Status status) {
   std::string text = image + ": ";
   if (!filter.empty()) text += "filter " + filter + ": ";
   return text + what + ": " + StatusText(status);
}

bool LoadNamedFilter(const std::string &image, const std::string &name, Filter **out,
                     std::string *error) {
   Filter *filter = nullptr;
   TARVO_Status status;
   if (!ValidFilterName(name)) {
      *error = image + ": filter '" + name + "': not a filter name (letters, digits, '_' and '-' only)";
      return false;
   }
   status = LoadFilter(name, &filter);
   if (status != TARVO_SUCCESS) {
      *error = FailureText(image, name, "cannot load the plug-in libtarvo-disk-" + name + ".so", status);
      return false;
   }
   *out = filter;
   return true;
}

bool LoadStack(const std::string &image, Stack *out, std::string *error) {
   TARVO_Status status;
   if (!CheckImage(image, error)) return false;
   if (!out->lock.Held() && !out->lock.Acquire(image, error)) return false;
   if (!ReadDescriptor(image, &out->descriptor, error)) return false;
   out->image = image;
   for (const auto &entry : out->descriptor.filters) {
      Filter *filter = nullptr;
      if (!LoadNamedFilter(image, entry.name, &filter, error)) return false;
      out->filters.push_back(filter);
   }
   DiskOptions options;
   options.imagePath = image;
   status = Disk::Create(options, &out->disk);
   if (status != TARVO_SUCCESS) {
      *error = FailureText(image, "", "cannot bind the image", status);
      return false;
   }
   for (Filter *filter : out->filters) {
      status = out->disk->AddToStack(filter);
      if (status != TARVO_SUCCESS) {
         *error = FailureText(image, FilterName(filter), "cannot put the filter in the stack", status);
         return false;
      }
   }
   return true;
}

bool OpenStack(Stack *stack, uint8_t infoFlags, std::string *error) {
   TARVO_Status status;
   std::string culprit;
   {
      LogCapture capture;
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
      return false;
   }
   stack->disk->Unstun();
   // An unstun after a crash rewrites a half-converted chunk in the background; nothing else may
   // change the encryption sidecar until it is done, so wait for the markers to agree again.
   if (stack->Find(kEncryptionFilter) != nullptr) {
      for (int i = 0; i < 1000; i++) {
         SidecarInfo info;
         if (!ReadValidEncryptionSidecar(stack->image, &info) || info.version != 2 ||
             info.softProgress == info.hardProgress) {
            break;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
   }
   return true;
}

template <typename Op>
static TARVO_Status WithRetry(Op op) {
   TARVO_Status status = op();
   for (int i = 0; status == TARVO_RETRY && i < 10000; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      status = op();
   }
   return status;
}

TARVO_Status GuestRead(Disk *disk, uint64_t offset, void *buffer, uint64_t length) {
   return WithRetry([&] { return disk->Read(offset, buffer, length); });
}

TARVO_Status GuestWrite(Disk *disk, uint64_t offset, const void *buffer, uint64_t length) {
   return WithRetry([&] { return disk->Write(offset, buffer, length); });
}

bool CloseStack(Stack *stack, std::string *error) {
   TARVO_Status status;
   if (!stack->disk || !stack->disk->IsOpen()) return true;
   stack->disk->Drain();
   status = stack->disk->Close();
   if (status != TARVO_SUCCESS) {
      *error = FailureText(stack->image, "", "close failed", status);
      return false;
   }
   // Whatever the guest or a filter's close wrote is on stable storage before the tool says done.
   status = stack->disk->Flush();
   if (status != TARVO_SUCCESS) {
      *error = FailureText(stack->image, "", "flush failed", status);
      return false;
   }
   return true;
}

}  // namespace tarvo::tools
