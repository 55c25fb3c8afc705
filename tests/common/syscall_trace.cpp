// The shim described in syscall_trace.h. The real calls are the next definitions after this
// library's (dlsym RTLD_NEXT: the C library, or a sanitizer's interceptor when one stands before
// it), looked up on first use.
#include "tests/common/syscall_trace.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr size_t kMaxCalls = 16384;
constexpr size_t kPathBytes = 256;

struct Slot {
   const char *call;
   char path[kPathBytes];
};

Slot gSlots[kMaxCalls];
std::atomic<bool> gTracing{false};
std::atomic<size_t> gNext{0};   // slots taken
std::atomic<size_t> gReady{0};  // slots whose contents are written

template <typename Fn>
Fn
Real(const char *name)
{
   return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void
Record(const char *call, int fd)
{
   if (!gTracing.load()) return;
   int saved = errno;
   size_t i = gNext.fetch_add(1);
   if (i < kMaxCalls) {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      ssize_t n = readlink(link, gSlots[i].path, kPathBytes - 1);
      gSlots[i].path[n > 0 ? n : 0] = '\0';
      gSlots[i].call = call;
      gReady.fetch_add(1);
   }
   errno = saved;
}

// The fixed suffix asked for, or null.
const char *
FixedSuffix()
{
   const char *s = getenv("TARVO_TRACE_TEMP_SUFFIX");
   return s != nullptr && strlen(s) >= 6 ? s : nullptr;
}

// mkostemps with the XXXXXX (before `suffixLength` bytes) replaced by the fixed suffix.
int
FixedTemp(char *tmpl, int suffixLength, int flags)
{
   size_t len = strlen(tmpl);
   if (suffixLength < 0 || len < 6 + static_cast<size_t>(suffixLength)) {
      errno = EINVAL;
      return -1;
   }
   char *x = tmpl + len - suffixLength - 6;
   if (memcmp(x, "XXXXXX", 6) != 0) {
      errno = EINVAL;
      return -1;
   }
   memcpy(x, FixedSuffix(), 6);
   return open(tmpl, (flags & ~O_ACCMODE) | O_RDWR | O_CREAT | O_EXCL, 0600);
}

}  // namespace

extern "C" {

int
fdatasync(int fd)
{
   static auto real = Real<int (*)(int)>("fdatasync");
   int rc = real(fd);
   if (rc == 0) Record("fdatasync", fd);
   return rc;
}

int
fsync(int fd)
{
   static auto real = Real<int (*)(int)>("fsync");
   int rc = real(fd);
   if (rc == 0) Record("fsync", fd);
   return rc;
}

ssize_t
pwrite(int fd, const void *buf, size_t n, off_t offset)
{
   static auto real = Real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
   ssize_t rc = real(fd, buf, n, offset);
   if (rc > 0) Record("write", fd);
   return rc;
}

ssize_t
pwrite64(int fd, const void *buf, size_t n, off_t offset)
{
   static auto real = Real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
   ssize_t rc = real(fd, buf, n, offset);
   if (rc > 0) Record("write", fd);
   return rc;
}

ssize_t
pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
   static auto real = Real<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
   ssize_t rc = real(fd, iov, count, offset);
   if (rc > 0) Record("write", fd);
   return rc;
}

int
mkostemps(char *tmpl, int suffixLength, int flags)
{
   static auto real = Real<int (*)(char *, int, int)>("mkostemps");
   return FixedSuffix() != nullptr ? FixedTemp(tmpl, suffixLength, flags)
                                   : real(tmpl, suffixLength, flags);
}

int
mkostemp(char *tmpl, int flags)
{
   static auto real = Real<int (*)(char *, int)>("mkostemp");
   return FixedSuffix() != nullptr ? FixedTemp(tmpl, 0, flags) : real(tmpl, flags);
}

int
mkstemps(char *tmpl, int suffixLength)
{
   static auto real = Real<int (*)(char *, int)>("mkstemps");
   return FixedSuffix() != nullptr ? FixedTemp(tmpl, suffixLength, 0) : real(tmpl, suffixLength);
}

// Names only; a program that opens the name itself is then seen opening the planted one.
char *
mktemp(char *tmpl)
{
   static auto real = Real<char *(*)(char *)>("mktemp");
   size_t len = strlen(tmpl);
   if (FixedSuffix() == nullptr) return real(tmpl);
   if (len >= 6 && memcmp(tmpl + len - 6, "XXXXXX", 6) == 0) {
      memcpy(tmpl + len - 6, FixedSuffix(), 6);
   } else {
      tmpl[0] = '\0';
   }
   return tmpl;
}

int
mkstemp(char *tmpl)
{
   static auto real = Real<int (*)(char *)>("mkstemp");
   return FixedSuffix() != nullptr ? FixedTemp(tmpl, 0, 0) : real(tmpl);
}

}  // extern "C"

namespace tarvotest {

void
SyscallTraceStart()
{
   gTracing.store(false);
   gNext.store(0);
   gReady.store(0);
   gTracing.store(true);
}

std::vector<TracedCall>
SyscallTraceStop()
{
   gTracing.store(false);
   std::vector<TracedCall> calls;
   size_t taken = gNext.load() < kMaxCalls ? gNext.load() : kMaxCalls;
   // A call that took a slot just before the stop finishes writing it at once.
   while (gReady.load() < taken) {
   }
   for (size_t i = 0; i < taken; i++) calls.push_back({gSlots[i].call, gSlots[i].path});
   if (gNext.load() > kMaxCalls) calls.push_back({"overflow", ""});
   return calls;
}

}  // namespace tarvotest
