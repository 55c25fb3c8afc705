// The IO engine: real asynchronous IO on image files, and the framework's completion threads.
//
// Image IOs go through a FIFO to a pool of threads that run preadv/pwritev; at most `queueDepth`
// are at the file at once. Completions run on those threads (or, for delayed completions and
// for IOs that end without reaching the file, on the posting threads), never inside the call
// that submitted the IO, so a filter sees the same races as on a real host. Held IOs wait in a
// second FIFO before the queue; an IO aborted before a worker took it is completed with
// TARVO_ABORTED. The engine lock guards both FIFOs and the per-IO engine fields; it is never held
// while a completion or a filter runs.
#include "framework/internal.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <thread>

namespace tarvo::internal {
namespace {

enum : uint32_t { kNone = 0, kHeld = 1, kQueued = 2, kRunning = 3 };
constexpr int kSpinMicros = 30;

struct Fifo {
   IOHeader *head = nullptr;
   IOHeader *tail = nullptr;
   size_t size = 0;

   void Push(IOHeader *h) {
      h->engineNext = nullptr;
      h->enginePrev = tail;
      if (tail != nullptr) {
         tail->engineNext = h;
      } else {
         head = h;
      }
      tail = h;
      ++size;
   }
   void Remove(IOHeader *h) {
      if (h->enginePrev != nullptr) {
         h->enginePrev->engineNext = h->engineNext;
      } else {
         head = h->engineNext;
      }
      if (h->engineNext != nullptr) {
         h->engineNext->enginePrev = h->enginePrev;
      } else {
         tail = h->enginePrev;
      }
      h->engineNext = h->enginePrev = nullptr;
      --size;
   }
   IOHeader *Pop() {
      IOHeader *h = head;
      if (h != nullptr) {
         Remove(h);
      }
      return h;
   }
};

struct Engine {
   std::mutex mutex;
   std::condition_variable wake;
   bool started = false;   // guarded by mutex; the configuration is frozen from then on
   bool used = false;      // a disk was opened
   uint32_t threads = 0;
   uint32_t queueDepth = 256;
   Fifo queued;
   Fifo held;
   uint32_t running = 0;
   uint32_t awake = 0;     // workers running an IO or about to look at the queue again
   std::atomic<size_t> queuedCount{0};  // queued.size, readable without the lock
   bool hold = false;
   std::vector<std::thread> pool;
};

Engine &TheEngine() {
   static Engine *engine = new Engine;  // its threads outlive static destructors
   return *engine;
}

std::atomic<int64_t> gDelayUs{0};

// ---- Posting threads ----------------------------------------------------------------------------

struct Poster {
   std::mutex mutex;
   std::condition_variable wake;
   std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> items;
   bool started = false;
};

Poster &ThePoster() {
   static Poster *poster = new Poster;
   return *poster;
}

void PosterLoop() {
   Poster &p = ThePoster();
   std::unique_lock<std::mutex> lock(p.mutex);
   for (;;) {
      if (p.items.empty()) {
         p.wake.wait(lock);
         continue;
      }
      auto first = p.items.begin();
      auto now = std::chrono::steady_clock::now();
      if (first->first > now) {
         // A copy: another poster may take the item while this one sleeps.
         auto due = first->first;
         p.wake.wait_until(lock, due);
         continue;
      }
      std::function<void()> fn = std::move(first->second);
      p.items.erase(first);
      lock.unlock();
      fn();
      lock.lock();
   }
}

// ---- The work of one image IO -------------------------------------------------------------------

TARVO_Status RunImageIO(IOHeader *h) {
   TARVO_IO *io = IOOf(h);
   bool write = (io->flags & TARVO_IO_WRITE) != 0;
   int fd = h->disk->fd;
   uint64_t offset = io->offset;
   uint64_t total = 0;
   struct iovec iov[IOV_MAX];
   uint32_t i = 0;
   while (i < io->elementCount) {
      int n = 0;
      uint64_t batch = 0;
      while (i < io->elementCount && n < IOV_MAX) {
         iov[n].iov_base = reinterpret_cast<void *>(uintptr_t(io->elements[i].address));
         iov[n].iov_len = size_t(io->elements[i].length);
         batch += io->elements[i].length;
         ++n;
         ++i;
      }
      if (write) {
         CrashPoint(CrashTarget::DiskWrite, fd, iov, n, offset);
      }
      // Transfer the batch, resuming after short transfers.
      int first = 0;
      uint64_t done = 0;
      while (done < batch) {
         ssize_t r = write ? pwritev(fd, iov + first, n - first, off_t(offset + done))
                           : preadv(fd, iov + first, n - first, off_t(offset + done));
         if (r < 0 && errno == EINTR) {
            continue;
         }
         if (r < 0) {
            int err = errno;
            HostLog(TARVO_LOG_ERROR, "image %s: %s of %lu bytes at offset %lu failed: %s\n",
                    h->disk->imagePath.c_str(), write ? "write" : "read",
                    (unsigned long)batch, (unsigned long)(offset + done), strerror(err));
            return TARVO_FAILURE;
         }
         if (r == 0) {
            // Past the end of the file: a short image reads as zeros.
            if (write) {
               return TARVO_FAILURE;
            }
            for (int k = first; k < n; ++k) {
               memset(iov[k].iov_base, 0, iov[k].iov_len);
            }
            break;
         }
         done += uint64_t(r);
         size_t left = size_t(r);
         while (first < n && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
         }
         if (first < n && left > 0) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
         }
      }
      offset += batch;
      total += batch;
   }
   NoteImageIO(write, total);
   return TARVO_SUCCESS;
}

void Complete(IOHeader *h, TARVO_Status status) {
   int64_t delay = gDelayUs.load(std::memory_order_relaxed);
   if (delay > 0) {
      Post([h, status] { FinishIO(h, status); }, std::chrono::microseconds(delay));
   } else {
      FinishIO(h, status);
   }
}

void WorkerLoop() {
   Engine &e = TheEngine();
   std::unique_lock<std::mutex> lock(e.mutex);
   e.awake++;
   for (;;) {
      if (e.queued.head == nullptr) {
         // Look again for a few microseconds before sleeping: under load the next IO usually
         // arrives sooner than a sleeping worker could be woken for it.
         lock.unlock();
         auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
         while (e.queuedCount.load(std::memory_order_relaxed) == 0 &&
                std::chrono::steady_clock::now() < until) {
            __builtin_ia32_pause();
         }
         lock.lock();
      }
      while (e.queued.head == nullptr || e.running >= e.queueDepth) {
         e.awake--;
         e.wake.wait(lock);
         e.awake++;
      }
      IOHeader *h = e.queued.Pop();
      e.queuedCount.store(e.queued.size, std::memory_order_relaxed);
      h->engineState = kRunning;
      e.running++;
      lock.unlock();
      TARVO_Status status = RunImageIO(h);
      lock.lock();
      h->engineState = kNone;
      e.running--;
      // A completion may take long (or even wait for another IO): while it runs this worker
      // counts as asleep, so queued IOs wake another.
      e.awake--;
      lock.unlock();
      Complete(h, status);
      lock.lock();
      e.awake++;
   }
}

// Called with the engine lock held, after queueing. A worker that is awake but not running an
// IO is on its way back to the queue and must take this lock first, so it will take one queued
// IO: a sleeper is woken only for IOs no such worker will take, since a wake-up costs more than
// a small IO.
void WakeLocked(Engine &e) {
   if (e.awake - e.running < e.queued.size) {
      e.wake.notify_one();
   }
}

// Called with the engine lock held.
void StartLocked(Engine &e) {
   if (e.started) {
      return;
   }
   e.started = true;
   uint32_t n = e.threads;
   if (n == 0) {
      unsigned cores = std::thread::hardware_concurrency();
      n = cores < 4 ? 4 : cores;
   }
   for (uint32_t i = 0; i < n; ++i) {
      e.pool.emplace_back(WorkerLoop);
      e.pool.back().detach();
   }
}

TARVO_Status Validate(IOHeader *h) {
   TARVO_IO *io = IOOf(h);
   DiskCore *d = h->disk;
   uint32_t rw = io->flags & (TARVO_IO_READ | TARVO_IO_WRITE);
   if (rw != TARVO_IO_READ && rw != TARVO_IO_WRITE) {
      HostLog(TARVO_LOG_ERROR, "image %s: IO %p has flags 0x%x, neither a read nor a write.\n",
              d->imagePath.c_str(), (void *)io, io->flags);
      return TARVO_BAD_PARAM;
   }
   if (io->elementCount > h->capacity) {
      HostLog(TARVO_LOG_ERROR, "image %s: IO %p claims %u elements but has room for %u.\n",
              d->imagePath.c_str(), (void *)io, io->elementCount, h->capacity);
      return TARVO_BAD_PARAM;
   }
   uint64_t total = 0;
   for (uint32_t i = 0; i < io->elementCount; ++i) {
      if (io->elements[i].address == 0 && io->elements[i].length != 0) {
         HostLog(TARVO_LOG_ERROR, "image %s: IO %p element %u has no buffer.\n",
                 d->imagePath.c_str(), (void *)io, i);
         return TARVO_BAD_PARAM;
      }
      total += io->elements[i].length;
   }
   if (io->offset % 512 != 0 || total % 512 != 0) {
      HostLog(TARVO_LOG_ERROR,
              "image %s: IO %p at offset %lu of %lu bytes is not aligned to 512 bytes.\n",
              d->imagePath.c_str(), (void *)io, (unsigned long)io->offset, (unsigned long)total);
      return TARVO_NOT_ALIGNED;
   }
   if (io->offset > d->capacity || total > d->capacity - io->offset) {
      HostLog(TARVO_LOG_ERROR,
              "image %s: IO %p at offset %lu of %lu bytes ends past the capacity %lu.\n",
              d->imagePath.c_str(), (void *)io, (unsigned long)io->offset, (unsigned long)total,
              (unsigned long)d->capacity);
      return TARVO_BAD_PARAM;
   }
   uint8_t flags = 0;
   {
      std::lock_guard<std::mutex> lock(d->mutex);
      flags = d->openFlags;
   }
   if ((flags & TARVO_OPEN_NOIO) != 0) {
      return TARVO_NOT_SUPPORTED;
   }
   if ((flags & TARVO_OPEN_RDONLY) != 0 && rw == TARVO_IO_WRITE) {
      return TARVO_READ_ONLY;
   }
   return TARVO_SUCCESS;
}

// A child made by fork() has none of the engine's threads. The handlers keep the locks whole
// across the fork and give the child an engine that starts afresh on its first IO, so a test's
// child process can do IO (IOs the parent had in flight stay the parent's).
void ForkPrepare() {
   TheEngine().mutex.lock();
   ThePoster().mutex.lock();
}

void ForkParent() {
   ThePoster().mutex.unlock();
   TheEngine().mutex.unlock();
}

void ForkChild() {
   Engine &e = TheEngine();
   e.started = false;
   e.pool.clear();
   e.queued = Fifo();
   e.held = Fifo();
   e.running = 0;
   e.awake = 0;
   e.queuedCount.store(0, std::memory_order_relaxed);
   Poster &p = ThePoster();
   p.started = false;
   p.items.clear();
   ThePoster().mutex.unlock();
   TheEngine().mutex.unlock();
}

[[maybe_unused]] const int gForkHandlers = pthread_atfork(ForkPrepare, ForkParent, ForkChild);

}  // namespace

void Post(std::function<void()> fn, std::chrono::microseconds delay) {
   Poster &p = ThePoster();
   std::lock_guard<std::mutex> lock(p.mutex);
   if (!p.started) {
      p.started = true;
      for (int i = 0; i < 4; ++i) {
         std::thread(PosterLoop).detach();
      }
   }
   p.items.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
   p.wake.notify_one();
}

void EngineMarkUsed() {
   Engine &e = TheEngine();
   std::lock_guard<std::mutex> lock(e.mutex);
   e.used = true;
}

void EngineSubmit(IOHeader *h, bool deferFinish) {
   TARVO_Status status = Validate(h);
   TARVO_IO *io = IOOf(h);
   if (status == TARVO_SUCCESS) {
      bool write = (io->flags & TARVO_IO_WRITE) != 0;
      TARVO_Status injected = TARVO_SUCCESS;
      if (InjectFault(write ? Fault::DiskWrite : Fault::DiskRead, &injected)) {
         status = injected;
      }
   }
   if (status == TARVO_SUCCESS && io->elementCount == 0) {
      status = TARVO_SUCCESS;
   } else if (status == TARVO_SUCCESS) {
      Engine &e = TheEngine();
      std::lock_guard<std::mutex> lock(e.mutex);
      StartLocked(e);
      if (e.hold) {
         h->engineState = kHeld;
         e.held.Push(h);
      } else {
         h->engineState = kQueued;
         e.queued.Push(h);
         e.queuedCount.store(e.queued.size, std::memory_order_relaxed);
         WakeLocked(e);
      }
      return;
   }
   if (deferFinish) {
      Post([h, status] { FinishIO(h, status); });
   } else {
      FinishIO(h, status);
   }
}

bool EngineAbort(IOHeader *h) {
   Engine &e = TheEngine();
   {
      std::lock_guard<std::mutex> lock(e.mutex);
      if (h->engineState == kHeld) {
         e.held.Remove(h);
      } else if (h->engineState == kQueued) {
         e.queued.Remove(h);
         e.queuedCount.store(e.queued.size, std::memory_order_relaxed);
      } else {
         return false;
      }
      h->engineState = kNone;
   }
   Post([h] { FinishIO(h, TARVO_ABORTED); });
   return true;
}

}  // namespace tarvo::internal

namespace tarvo {

using namespace internal;

TARVO_Status ConfigureEngine(const EngineOptions &options) {
   Engine &e = TheEngine();
   std::lock_guard<std::mutex> lock(e.mutex);
   if (e.used || e.started) {
      HostLog(TARVO_LOG_ERROR, "ConfigureEngine: the engine is already in use.\n");
      return TARVO_REFUSED;
   }
   if (options.queueDepth == 0 || options.threads > 1024) {
      HostLog(TARVO_LOG_ERROR, "ConfigureEngine: bad options (threads %u, queue depth %u).\n",
              options.threads, options.queueDepth);
      return TARVO_BAD_PARAM;
   }
   e.threads = options.threads;
   e.queueDepth = options.queueDepth;
   return TARVO_SUCCESS;
}

void HoldIOs(bool on) {
   Engine &e = TheEngine();
   std::lock_guard<std::mutex> lock(e.mutex);
   e.hold = on;
   if (!on) {
      // Nothing stays held once holding stops.
      while (IOHeader *h = e.held.Pop()) {
         h->engineState = kQueued;
         e.queued.Push(h);
      }
      e.queuedCount.store(e.queued.size, std::memory_order_relaxed);
      e.wake.notify_all();
   }
}

size_t HeldIOCount() {
   Engine &e = TheEngine();
   std::lock_guard<std::mutex> lock(e.mutex);
   return e.held.size;
}

void ReleaseHeldIOs(size_t count) {
   Engine &e = TheEngine();
   std::lock_guard<std::mutex> lock(e.mutex);
   for (size_t i = 0; i < count; ++i) {
      IOHeader *h = e.held.Pop();
      if (h == nullptr) {
         break;
      }
      h->engineState = kQueued;
      e.queued.Push(h);
   }
   e.queuedCount.store(e.queued.size, std::memory_order_relaxed);
   e.wake.notify_all();
}

void DelayCompletions(std::chrono::microseconds delay) {
   gDelayUs.store(delay.count() > 0 ? delay.count() : 0, std::memory_order_relaxed);
}

}  // namespace tarvo
