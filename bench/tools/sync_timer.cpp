// A preloaded shim for the conversion bench: times every fdatasync and fsync a program makes and,
// when the program exits, appends "CALLS SECONDS" (the calls and the wall time spent inside
// them) as one line to the file that TARVO_BENCH_SYNC_LOG names. Nothing else changes: each call
// is the C library's own, and its result and errno are passed back untouched.
//
// The bench preloads it into every tool it times, so that the time each run waited for stable
// storage is measured in that run itself, under whatever the storage was doing at that moment,
// rather than estimated from a probe taken before or after it. Two clock reads per call are its
// whole cost.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<uint64_t> gCalls{0};
std::atomic<uint64_t> gNanos{0};

uint64_t
Now()
{
   timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

template <typename Fn>
Fn
Real(const char *name)
{
   return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int
Timed(int (*real)(int), int fd)
{
   if (real == nullptr) {
      errno = ENOSYS;
      return -1;
   }
   uint64_t start = Now();
   int rc = real(fd);
   int saved = errno;
   gNanos.fetch_add(Now() - start, std::memory_order_relaxed);
   gCalls.fetch_add(1, std::memory_order_relaxed);
   errno = saved;
   return rc;
}

// At exit: one line, written with a single append so that runs logging to the same file never
// interleave.
__attribute__((destructor)) void
Report()
{
   const char *path = getenv("TARVO_BENCH_SYNC_LOG");
   if (path == nullptr || *path == '\0') {
      return;
   }
   char line[64];
   int n = snprintf(line, sizeof line, "%lu %.9f\n", (unsigned long)gCalls.load(),
                    double(gNanos.load()) / 1e9);
   int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      return;
   }
   if (n > 0 && write(fd, line, size_t(n)) != n) {
      // Nothing to do about it at exit: the bench sees the run without a line.
   }
   close(fd);
}

}  // namespace

extern "C" {

int
fdatasync(int fd)
{
   static auto real = Real<int (*)(int)>("fdatasync");
   return Timed(real, fd);
}

int
fsync(int fd)
{
   static auto real = Real<int (*)(int)>("fsync");
   return Timed(real, fd);
}

}  // extern "C"
