// The framework's log: TARVO_Log for plug-ins, the host's own lines, captures for tests.
//
// A message is formatted only when someone will see it: a capture is active (captures see every
// level), or its level is at or below the write level. Written lines carry a UTC timestamp, the
// level and the name of the filter whose code logged; the text itself is kept byte for byte.
// The writer lock is held only to append to the captures and to write one line (and, for a log
// file that rotates, to rotate it). While lines go to a log file, the host's echo function decides,
// line by line, which of them its terminal shows too.
#include "framework/internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarvo {
namespace {

// What a capture holds; LogCapture's Impl is one, so the log can append without naming it.
struct CaptureSink {
   mutable std::mutex mutex;
   std::vector<LogLine> lines;  // guarded by mutex
};

struct CaptureRegistry {
   std::mutex mutex;
   std::vector<CaptureSink *> active;  // guarded by mutex; each sink's lock nests inside it
};

CaptureRegistry &
Captures()
{
   static CaptureRegistry *registry = new CaptureRegistry;  // outlives static destructors
   return *registry;
}

std::atomic<uint32_t> gLogLevel{TARVO_LOG_WARNING};
std::atomic<uint32_t> gCaptureCount{0};
std::atomic<LogEchoFn> gEcho{nullptr};  // the host's terminal route while a log file is set
std::mutex gWriteMutex;  // the log file and its lines
int gLogFd = -1;         // -1: stderr; guarded by gWriteMutex
// A log file taken by SetLogFd: its name for rotation, the size that rotates it (0: never) and
// the bytes written to it so far. All guarded by gWriteMutex.
std::string gLogPath;
uint64_t gRotateAt = 0;
uint64_t gLogSize = 0;

thread_local const Filter *tCurrentFilter = nullptr;

const char *
LevelName(uint32_t level)
{
   switch (level) {
   case TARVO_LOG_ERROR:
      return "error";
   case TARVO_LOG_WARNING:
      return "warning";
   case TARVO_LOG_INFO:
      return "info";
   case TARVO_LOG_VERBOSE:
      return "verbose";
   case TARVO_LOG_DEBUG:
      return "debug";
   default:
      return "log";
   }
}

void
WriteAll(int fd, const std::string &line)
{
   const char *p = line.data();
   size_t left = line.size();
   while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= size_t(n);
   }
}

// Keeps a rotating log file bounded once it reached its size: renamed to PATH.1 and started anew,
// or, when PATH no longer names it or a step fails, cut back to empty. No line is logged from
// here (the write lock is held). Called with gWriteMutex held.
void
RotateLocked()
{
   struct stat opened {}, named {};
   bool ours = fstat(gLogFd, &opened) == 0 && lstat(gLogPath.c_str(), &named) == 0 &&
               opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
   int fresh = -1;
   if (ours && rename(gLogPath.c_str(), (gLogPath + ".1").c_str()) == 0) {
      fresh = open(gLogPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC,
                   0600);
   }
   if (fresh >= 0) {
      close(gLogFd);
      gLogFd = fresh;
   } else if (ftruncate(gLogFd, 0) != 0) {
      // Nothing better to do: the lines still go to the file, which then keeps growing.
   }
   gLogSize = 0;
}

void
WriteLine(uint32_t level, const char *filter, const std::string &text, bool echo)
{
   struct timespec ts;
   clock_gettime(CLOCK_REALTIME, &ts);
   struct tm tm;
   gmtime_r(&ts.tv_sec, &tm);
   char stamp[64];
   snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
   std::string line = std::string(stamp) + " " + filter + " " + LevelName(level) + ": " + text;
   if (line.empty() || line.back() != '\n') {
      line += '\n';
   }
   std::lock_guard<std::mutex> lock(gWriteMutex);
   int fd = gLogFd >= 0 ? gLogFd : STDERR_FILENO;
   WriteAll(fd, line);
   if (gLogFd >= 0 && echo) WriteAll(STDERR_FILENO, line);
   if (gLogFd >= 0 && gRotateAt != 0) {
      gLogSize += line.size();
      if (gLogSize >= gRotateAt) RotateLocked();
   }
}

void
Emit(uint32_t level, const char *filter, const char *format, va_list args)
{
   bool captured = gCaptureCount.load(std::memory_order_acquire) != 0;
   uint32_t writeLevel = gLogLevel.load(std::memory_order_relaxed);
   bool written = writeLevel != 0 && level <= writeLevel;
   if (!captured && !written) {
      return;
   }
   char small[512];
   va_list copy;
   va_copy(copy, args);
   int n = vsnprintf(small, sizeof small, format, copy);
   va_end(copy);
   std::string text;
   if (n < 0) {
      text = format;
   } else if (size_t(n) < sizeof small) {
      text.assign(small, size_t(n));
   } else {
      text.resize(size_t(n) + 1);
      vsnprintf(text.data(), text.size(), format, args);
      text.resize(size_t(n));
   }
   if (captured) {
      CaptureRegistry &registry = Captures();
      std::lock_guard<std::mutex> lock(registry.mutex);
      for (CaptureSink *sink : registry.active) {
         std::lock_guard<std::mutex> sinkLock(sink->mutex);
         sink->lines.push_back(LogLine{level, filter, text});
      }
   }
   if (written) {
      LogEchoFn echo = gEcho.load(std::memory_order_acquire);
      WriteLine(level, filter, text, echo != nullptr && echo(level, filter, text));
   }
}

// Keeps the log's locks whole across fork(), so a child process can log.
void
ForkPrepare()
{
   Captures().mutex.lock();
   gWriteMutex.lock();
}

void
ForkResume()
{
   gWriteMutex.unlock();
   Captures().mutex.unlock();
}

[[maybe_unused]] const int gForkHandlers = pthread_atfork(ForkPrepare, ForkResume, ForkResume);

}  // namespace

// ---- Public API ---------------------------------------------------------------------------------

std::string
StatusText(TARVO_Status status)
{
   const char *name = nullptr;
   switch (status) {
   case TARVO_SUCCESS:
      name = "TARVO_SUCCESS";
      break;
   case TARVO_FAILURE:
      name = "TARVO_FAILURE";
      break;
   case TARVO_NO_MEMORY:
      name = "TARVO_NO_MEMORY";
      break;
   case TARVO_BAD_PARAM:
      name = "TARVO_BAD_PARAM";
      break;
   case TARVO_ASYNC:
      name = "TARVO_ASYNC";
      break;
   case TARVO_NOT_SUPPORTED:
      name = "TARVO_NOT_SUPPORTED";
      break;
   case TARVO_READ_ONLY:
      name = "TARVO_READ_ONLY";
      break;
   case TARVO_REFUSED:
      name = "TARVO_REFUSED";
      break;
   case TARVO_NOT_FOUND:
      name = "TARVO_NOT_FOUND";
      break;
   case TARVO_ABORTED:
      name = "TARVO_ABORTED";
      break;
   case TARVO_NOT_ALIGNED:
      name = "TARVO_NOT_ALIGNED";
      break;
   case TARVO_RETRY:
      name = "TARVO_RETRY";
      break;
   default:
      break;
   }
   std::string number = std::to_string(status);
   if (name == nullptr) {
      return "status " + number + " (" + number + ")";
   }
   return std::string(name) + " (" + number + ")";
}

void
SetLogLevel(uint32_t level)
{
   gLogLevel.store(level, std::memory_order_relaxed);
}

uint32_t
GetLogLevel()
{
   return gLogLevel.load(std::memory_order_relaxed);
}

TARVO_Status
SetLogFile(const std::string &path)
{
   int fd = -1;
   if (!path.empty()) {
      // Never through a link planted at the name (the tool runs as root in shared directories);
      // a file already open is handed over with SetLogFd instead.
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
         int err = errno;
         internal::HostLog(TARVO_LOG_ERROR, "SetLogFile: cannot open log file %s: %s\n",
                           path.c_str(), strerror(err));
         return TARVO_FAILURE;
      }
   }
   std::lock_guard<std::mutex> lock(gWriteMutex);
   if (gLogFd >= 0) {
      close(gLogFd);
   }
   gLogFd = fd;
   gLogPath.clear();
   gRotateAt = 0;
   gLogSize = 0;
   return TARVO_SUCCESS;
}

TARVO_Status
SetLogFd(int fd, const std::string &path, uint64_t rotateAt)
{
   struct stat st {};
   if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      internal::HostLog(TARVO_LOG_ERROR, "SetLogFd: descriptor %d is not an open regular file\n",
                        fd);
      return TARVO_BAD_PARAM;
   }
   std::lock_guard<std::mutex> lock(gWriteMutex);
   if (gLogFd >= 0 && gLogFd != fd) {
      close(gLogFd);
   }
   gLogFd = fd;
   gLogPath = path;
   gRotateAt = path.empty() ? 0 : rotateAt;
   gLogSize = uint64_t(st.st_size);
   return TARVO_SUCCESS;
}

void
SetLogEcho(LogEchoFn echo)
{
   gEcho.store(echo, std::memory_order_release);
}

bool
LoggingToFile()
{
   std::lock_guard<std::mutex> lock(gWriteMutex);
   return gLogFd >= 0;
}

struct LogCapture::Impl : CaptureSink {};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>())
{
   CaptureRegistry &registry = Captures();
   std::lock_guard<std::mutex> lock(registry.mutex);
   registry.active.push_back(impl_.get());
   gCaptureCount.fetch_add(1, std::memory_order_release);
}

LogCapture::~LogCapture()
{
   CaptureRegistry &registry = Captures();
   std::lock_guard<std::mutex> lock(registry.mutex);
   for (auto it = registry.active.begin(); it != registry.active.end(); ++it) {
      if (*it == impl_.get()) {
         registry.active.erase(it);
         break;
      }
   }
   gCaptureCount.fetch_sub(1, std::memory_order_release);
}

std::vector<LogLine>
LogCapture::Lines() const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   return impl_->lines;
}

size_t
LogCapture::Count(std::string_view text) const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   size_t n = 0;
   for (const LogLine &line : impl_->lines) {
      if (line.text == text) {
         ++n;
      }
   }
   return n;
}

bool
LogCapture::Contains(std::string_view fragment) const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   for (const LogLine &line : impl_->lines) {
      if (line.text.find(fragment) != std::string::npos) {
         return true;
      }
   }
   return false;
}

void
LogCapture::Clear()
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->lines.clear();
}

namespace internal {

void
HostLog(uint32_t level, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   Emit(level, "host", format, args);
   va_end(args);
}

FilterScope::FilterScope(const Filter *filter) : previous_(tCurrentFilter)
{
   tCurrentFilter = filter;
}

FilterScope::~FilterScope()
{
   tCurrentFilter = previous_;
}

const Filter *
CurrentFilter()
{
   return tCurrentFilter;
}

}  // namespace internal
}  // namespace tarvo

// ---- The contract's operation -------------------------------------------------------------------

extern "C" void
TARVO_Log(uint32_t level, const char *format, ...)
{
   using namespace tarvo;
   const char *name = nullptr;
   if (const Filter *current = internal::CurrentFilter()) {
      name = current->name.c_str();
   } else {
      // Code running outside any callback (a plug-in's own thread, a test calling a filter
      // function directly): name it by the library the caller's code lives in.
      Dl_info info;
      if (dladdr(__builtin_return_address(0), &info) != 0) {
         name = internal::FilterNameForLibrary(info.dli_fbase);
      }
   }
   va_list args;
   va_start(args, format);
   Emit(level, name != nullptr ? name : "host", format ? format : "(null)\n", args);
   va_end(args);
}
