// The IO engine: real asynchronous IO on disk images, and the framework's completion threads.
//
// Image IOs go through a FIFO to a pool of threads that hand them to the disk's image store
// (datastore.h; for files it runs preadv/pwritev on the worker itself); at most `queueDepth`
// are at the file at once. Completions run on those threads (or, for delayed completions and
// for IOs that end without reaching the file, on the posting threads), never inside the call
// that submitted the IO, so a filter sees the same races as on a real host. Held IOs wait in a
// second FIFO before the queue; an IO aborted before a worker took it is completed with
// TARVO_ABORTED. The engine lock guards both FIFOs and the per-IO engine fields; it is never held
// while a completion or a filter runs.
//
// An IO submitted from a completion running on a worker (a filter resubmitting, a dupe, the
// guest's next IO) waits on that worker instead: the worker runs it once the completion returns,
// so the common case costs neither the engine lock nor a wake-up. Those IOs are not hidden from
// the rest of the engine: an idle worker takes them from a worker that is still busy (so a
// completion that waits for an IO it submitted does not wait for itself), a sleeping worker is
// woken for them when no worker is idle, and an abort finds them there. Workers take from the
// shared queue before their own, so IOs submitted from outside are not starved by those that
// resubmit themselves.
//
// A caller that blocks for its IO anyway (the driver API's blocking helper) does not hand it to a
// worker: while it starts the IO, the image IOs its thread submits wait on a list of its own, and
// once the filters' IO starts have returned it runs them and their completions itself.
// Completions still never run inside the call that submitted the IO;
// they run on the blocking caller's thread, which waits for them anyway, so a request costs no
// thread hop and no wake-up. Held IOs, and IOs that a filter continues from another thread, take
// the asynchronous way as before.
//
// Threads start when work needs them: workers when queued IOs outnumber the workers free to take
// them (up to the configured count), posting threads when every one is busy (up to four). An idle
// server therefore keeps only the threads that its load ever needed.
#include "framework/internal.h"

#include <pthread.h>

#include <map>
#include <thread>

namespace tarvo::internal {
namespace {

enum : uint32_t { kNone = 0, kHeld = 1, kQueued = 2, kRunning = 3, kOnWorker = 4 };
constexpr int kSpinMicros = 30;
constexpr uint32_t kMaxWorkers = 1024;  // ConfigureEngine refuses more
constexpr uint32_t kMaxPosters = 4;

struct Fifo {
   IOHeader *head = nullptr;
   IOHeader *tail = nullptr;
   size_t size = 0;

   void
   Push(IOHeader *h)
   {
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
   void
   Remove(IOHeader *h)
   {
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
   IOHeader *
   Pop()
   {
      IOHeader *h = head;
      if (h != nullptr) {
         Remove(h);
      }
      return h;
   }
};

struct alignas(64) Worker {
   std::mutex mutex;                   // guards local and the engine fields of the IOs on it
   Fifo local;                         // IOs submitted by completions that ran on this worker
   std::atomic<size_t> localCount{0};  // local.size, readable without the lock
   bool inCompletion = false;          // only this worker's thread touches it
};

struct Engine {
   std::mutex mutex;
   std::condition_variable wake;
   bool started = false;  // guarded by mutex; the configuration is frozen from then on
   bool used = false;     // a disk was opened
   uint32_t threads = 0;
   uint32_t queueDepth = 256;
   Fifo queued;
   Fifo held;
   std::atomic<size_t> queuedCount{0};  // queued.size, readable without the lock
   std::atomic<uint32_t> spinning{0};   // workers looking for work without sleeping
   std::atomic<uint32_t> sleeping{0};   // workers asleep or about to be; changed under mutex
   std::atomic<bool> hold{false};       // written under mutex
   uint32_t maxWorkers = 0;             // set when the engine starts; guarded by mutex
   // Workers are only ever added (under mutex: the slot first, then the count), and each lives
   // as long as the process, so the first `workerCount` slots are read without a lock (a forked
   // child starts afresh with none).
   Worker *workerSlots[kMaxWorkers] = {};
   std::atomic<uint32_t> workerCount{0};
};

thread_local Worker *tWorker = nullptr;
// The blocking caller's own list while it runs its IOs inline (EngineRunInline), else null.
thread_local Worker *tCaller = nullptr;

// The workers started so far.
struct WorkerRange {
   Worker *const *first;
   Worker *const *last;
   Worker *const *
   begin() const
   {
      return first;
   }
   Worker *const *
   end() const
   {
      return last;
   }
};
WorkerRange
Workers(Engine &e)
{
   uint32_t n = e.workerCount.load(std::memory_order_acquire);
   return {e.workerSlots, e.workerSlots + n};
}

Engine &
TheEngine()
{
   static Engine *engine = new Engine;  // its threads outlive static destructors
   return *engine;
}

std::atomic<int64_t> gDelayUs{0};

// ---- Posting threads ----------------------------------------------------------------------------

struct Poster {
   std::mutex mutex;
   std::condition_variable wake;
   std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> items;
   uint32_t started = 0;  // posting threads running
   uint32_t waiting = 0;  // of those, the ones waiting for an item to come due
};

Poster &
ThePoster()
{
   static Poster *poster = new Poster;
   return *poster;
}

void
PosterLoop()
{
   Poster &p = ThePoster();
   std::unique_lock<std::mutex> lock(p.mutex);
   for (;;) {
      if (p.items.empty()) {
         p.waiting++;
         p.wake.wait(lock);
         p.waiting--;
         continue;
      }
      auto first = p.items.begin();
      auto now = std::chrono::steady_clock::now();
      if (first->first > now) {
         // A copy: another poster may take the item while this one sleeps.
         auto due = first->first;
         p.waiting++;
         p.wake.wait_until(lock, due);
         p.waiting--;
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

void Complete(IOHeader *h, TARVO_Status status);

// Ends an image IO that its store finished asynchronously (on a thread of the framework's).
void
TransferEnded(ImageTransfer *t, TARVO_Status status)
{
   auto *h = static_cast<IOHeader *>(t->doneData);
   if (status == TARVO_SUCCESS) {
      NoteImageIO(t->write, t->length);
   }
   h->engineState.store(kNone, std::memory_order_relaxed);
   Complete(h, status);
}

// Hands the IO to its disk's image store: its status when the store ran it on this thread, or
// TARVO_ASYNC when the store ends it later through FinishTransfer. `callerWaits`: this thread
// waits for the IO anyway (ImageTransfer::callerWaits).
TARVO_Status
RunImageIO(IOHeader *h, bool callerWaits = false)
{
   TARVO_IO *io = IOOf(h);
   ImageTransfer *t = &h->transfer;
   t->write = (io->flags & TARVO_IO_WRITE) != 0;
   t->filterOwned = h->owner != nullptr;
   t->offset = io->offset;
   t->elements = io->elements;
   t->count = io->elementCount;
   uint64_t length = 0;
   for (uint32_t i = 0; i < io->elementCount; ++i) {
      length += io->elements[i].length;
   }
   t->length = length;
   t->done = TransferEnded;
   t->doneData = h;
   t->afterCount = 0;
   t->callerWaits = callerWaits;
   TARVO_Status status = h->disk->image->Submit(t);
   if (status == TARVO_SUCCESS) {
      NoteImageIO(t->write, length);
   }
   return status;
}

void
Complete(IOHeader *h, TARVO_Status status)
{
   int64_t delay = gDelayUs.load(std::memory_order_relaxed);
   if (delay > 0) {
      Post([h, status] { FinishIO(h, status); }, std::chrono::microseconds(delay));
   } else {
      FinishIO(h, status);
   }
}

// Takes the oldest IO waiting on `w`, or null. A looking worker (`looking`) passes over a queue
// whose lock is taken rather than wait for it: that holder is taking the IO itself, and a dozen
// workers queueing on one lock would sleep in the kernel for work that is already gone.
IOHeader *
TakeLocal(Worker *w, bool looking = false)
{
   if (w->localCount.load() == 0) {
      return nullptr;
   }
   std::unique_lock<std::mutex> lock(w->mutex, std::defer_lock);
   if (!looking) {
      lock.lock();
   } else if (!lock.try_lock()) {
      return nullptr;
   }
   IOHeader *h = w->local.Pop();
   if (h != nullptr) {
      w->localCount.store(w->local.size, std::memory_order_release);
      h->engineWorker.store(nullptr, std::memory_order_relaxed);
      h->engineState.store(kRunning, std::memory_order_relaxed);
   }
   return h;
}

IOHeader *
TakeQueued(Engine &e, bool looking)
{
   if (e.queuedCount.load() == 0) {
      return nullptr;
   }
   std::unique_lock<std::mutex> lock(e.mutex, std::defer_lock);
   if (!looking) {
      lock.lock();
   } else if (!lock.try_lock()) {
      return nullptr;
   }
   IOHeader *h = e.queued.Pop();
   if (h != nullptr) {
      e.queuedCount.store(e.queued.size, std::memory_order_release);
      h->engineState.store(kRunning, std::memory_order_relaxed);
   }
   return h;
}

// An IO waiting on another worker, oldest first from the first worker that has one.
IOHeader *
Steal(Engine &e, Worker *self, bool looking)
{
   for (Worker *w : Workers(e)) {
      if (w != self) {
         if (IOHeader *h = TakeLocal(w, looking)) {
            return h;
         }
      }
   }
   return nullptr;
}

bool
WorkWaits(Engine &e)
{
   if (e.queuedCount.load() != 0) {
      return true;
   }
   for (Worker *w : Workers(e)) {
      if (w->localCount.load() != 0) {
         return true;
      }
   }
   return false;
}

// A spinning worker that found work stops looking; the last one to stop wakes a sleeper when work
// still waits, since a submitter that saw it spinning woke nobody.
void
StopSpinning(Engine &e)
{
   if (e.spinning.fetch_sub(1) == 1 && e.sleeping.load() > 0 && WorkWaits(e)) {
      std::lock_guard<std::mutex> lock(e.mutex);
      e.wake.notify_one();
   }
}

IOHeader *
FindWork(Engine &e, Worker *self, bool looking)
{
   if (IOHeader *h = TakeQueued(e, looking)) {
      return h;
   }
   if (IOHeader *h = TakeLocal(self)) {
      return h;
   }
   return Steal(e, self, looking);
}

// The next IO for `self` to run: looks for a few microseconds before sleeping, since under load
// the next IO usually arrives sooner than a sleeping worker could be woken for it.
IOHeader *
NextIO(Engine &e, Worker *self)
{
   if (IOHeader *h = FindWork(e, self, false)) {
      return h;
   }
   for (;;) {
      e.spinning.fetch_add(1);
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
      do {
         __builtin_ia32_pause();
         if (IOHeader *h = FindWork(e, self, true)) {
            StopSpinning(e);
            return h;
         }
      } while (std::chrono::steady_clock::now() < until);
      std::unique_lock<std::mutex> lock(e.mutex);
      // Counted asleep before the last look: a submitter that then sees no sleeper has made its
      // IO visible to that look.
      e.sleeping.fetch_add(1);
      e.spinning.fetch_sub(1);
      IOHeader *h = e.queued.Pop();
      if (h != nullptr) {
         e.queuedCount.store(e.queued.size, std::memory_order_release);
         h->engineState.store(kRunning, std::memory_order_relaxed);
      } else {
         h = TakeLocal(self);
      }
      if (h == nullptr) {
         h = Steal(e, self, false);
      }
      if (h == nullptr) {
         e.wake.wait(lock);
      }
      e.sleeping.fetch_sub(1);
      if (h != nullptr) {
         return h;
      }
   }
}

void
WorkerLoop(Worker *self)
{
   Engine &e = TheEngine();
   tWorker = self;
   for (;;) {
      IOHeader *h = NextIO(e, self);
      TARVO_Status status = RunImageIO(h);
      if (status == TARVO_ASYNC) {
         continue;  // its store ends it
      }
      h->engineState.store(kNone, std::memory_order_relaxed);
      self->inCompletion = true;
      Complete(h, status);
      self->inCompletion = false;
   }
}

// Called with the engine lock held. Starts one more worker, if the configured count allows.
void
AddWorkerLocked(Engine &e)
{
   uint32_t n = e.workerCount.load(std::memory_order_relaxed);
   if (n >= e.maxWorkers) {
      return;
   }
   Worker *w = new Worker;  // workers live as long as the process
   e.workerSlots[n] = w;
   e.workerCount.store(n + 1, std::memory_order_release);
   std::thread(WorkerLoop, w).detach();
}

// Called with the engine lock held, after queueing. A spinning worker takes a queued IO without
// being woken, so a sleeper is woken only for IOs the spinning ones will not take: a wake-up
// costs more than a small IO. When the free workers are fewer than the queued IOs, another
// worker starts, up to the configured count.
void
WakeLocked(Engine &e)
{
   uint32_t free = e.spinning.load() + e.sleeping.load();
   if (e.sleeping.load() > 0 && e.spinning.load() < e.queued.size) {
      e.wake.notify_one();
   }
   if (free < e.queued.size) {
      AddWorkerLocked(e);
   }
}

// Called with the engine lock held, after held IOs moved to the queue all at once.
void
AddWorkersForQueuedLocked(Engine &e)
{
   while (e.workerCount.load(std::memory_order_relaxed) < e.maxWorkers &&
          e.workerCount.load(std::memory_order_relaxed) < e.queued.size) {
      AddWorkerLocked(e);
   }
}

// Called with the engine lock held. Fixes the configuration; workers start as work needs them.
void
StartLocked(Engine &e)
{
   if (e.started) {
      return;
   }
   e.started = true;
   uint32_t n = e.threads;
   if (n == 0) {
      unsigned cores = std::thread::hardware_concurrency();
      n = cores < 4 ? 4 : cores;
   }
   // Each worker runs one image IO at a time, so no more workers than the queue depth keeps at
   // most queueDepth IOs at the file.
   if (n > e.queueDepth) {
      n = e.queueDepth;
   }
   e.maxWorkers = n < kMaxWorkers ? n : kMaxWorkers;
}

TARVO_Status
Validate(IOHeader *h)
{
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
   if (io->offset % TARVO_BLOCK_SIZE != 0 || total % TARVO_BLOCK_SIZE != 0) {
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
   uint8_t flags = d->openFlags.load(std::memory_order_relaxed);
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
void
ForkPrepare()
{
   TheEngine().mutex.lock();
   ThePoster().mutex.lock();
}

void
ForkParent()
{
   ThePoster().mutex.unlock();
   TheEngine().mutex.unlock();
}

void
ForkChild()
{
   Engine &e = TheEngine();
   e.started = false;
   e.queued = Fifo();
   e.held = Fifo();
   e.workerCount.store(0, std::memory_order_relaxed);
   e.spinning.store(0, std::memory_order_relaxed);
   e.sleeping.store(0, std::memory_order_relaxed);
   e.queuedCount.store(0, std::memory_order_relaxed);
   Poster &p = ThePoster();
   p.started = 0;
   p.waiting = 0;
   p.items.clear();
   ThePoster().mutex.unlock();
   TheEngine().mutex.unlock();
}

[[maybe_unused]] const int gForkHandlers = pthread_atfork(ForkPrepare, ForkParent, ForkChild);

}  // namespace

void
Post(std::function<void()> fn, std::chrono::microseconds delay)
{
   Poster &p = ThePoster();
   std::lock_guard<std::mutex> lock(p.mutex);
   p.items.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
   // One more posting thread when the waiting ones are fewer than the items (one of them may
   // be running a completion that blocks).
   if (p.waiting < p.items.size() && p.started < kMaxPosters) {
      p.started++;
      std::thread(PosterLoop).detach();
   }
   p.wake.notify_one();
}

void
EngineRunInline(const std::function<void()> &start)
{
   thread_local Worker own;  // empty whenever this returns, so it may go with the thread
   Worker *outer = tCaller;
   tCaller = &own;
   start();
   // The IOs started above, until none is left. An abort may still take one from the list
   // before it runs, as from a worker's. IOs that their completions submit take the engine's way:
   // nothing but this thread takes from its list, and a completion may wait for such an IO.
   while (IOHeader *h = TakeLocal(&own)) {
      // With nothing else on the list, the store may end the IO before it returns.
      TARVO_Status status = RunImageIO(h, own.localCount.load() == 0);
      if (status == TARVO_ASYNC) {
         continue;  // its store ends it
      }
      h->engineState.store(kNone, std::memory_order_relaxed);
      tCaller = outer;
      Complete(h, status);
      tCaller = &own;
   }
   tCaller = outer;
}

void
FinishTransfer(ImageTransfer *t, TARVO_Status status)
{
   while (t->afterCount > 0) {
      ImageStore *wrapper = t->after[--t->afterCount];
      status = wrapper->AfterTransfer(t, status);
   }
   t->done(t, status);
}

void
EngineMarkUsed()
{
   Engine &e = TheEngine();
   std::lock_guard<std::mutex> lock(e.mutex);
   e.used = true;
}

void
EngineSubmit(IOHeader *h, bool deferFinish)
{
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
      if (Worker *c = tCaller; c != nullptr && !e.hold.load()) {
         // A blocking caller's IO: it runs on the caller once the IO starts have returned.
         std::lock_guard<std::mutex> lock(c->mutex);
         h->engineState.store(kOnWorker, std::memory_order_relaxed);
         h->engineWorker.store(c, std::memory_order_relaxed);
         c->local.Push(h);
         c->localCount.store(c->local.size);
         return;
      }
      Worker *w = tWorker;
      if (w != nullptr && w->inCompletion && !e.hold.load()) {
         // The engine has started: this thread is one of its workers.
         {
            std::lock_guard<std::mutex> lock(w->mutex);
            h->engineState.store(kOnWorker, std::memory_order_relaxed);
            h->engineWorker.store(w, std::memory_order_relaxed);
            w->local.Push(h);
            w->localCount.store(w->local.size);
         }
         // This worker may not come back soon (its completion may even wait for this IO): when
         // no worker is looking for work, wake one that sleeps, or start one.
         // (maxWorkers is fixed before any worker starts, so this worker reads it unlocked.)
         if (e.spinning.load() == 0 &&
             (e.sleeping.load() > 0 ||
              e.workerCount.load(std::memory_order_relaxed) < e.maxWorkers)) {
            std::lock_guard<std::mutex> lock(e.mutex);
            if (e.sleeping.load() > 0) {
               e.wake.notify_one();
            } else {
               AddWorkerLocked(e);
            }
         }
         return;
      }
      std::lock_guard<std::mutex> lock(e.mutex);
      StartLocked(e);
      if (e.hold.load()) {
         h->engineState.store(kHeld, std::memory_order_relaxed);
         e.held.Push(h);
      } else {
         h->engineState.store(kQueued, std::memory_order_relaxed);
         e.queued.Push(h);
         e.queuedCount.store(e.queued.size);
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

bool
EngineAbort(IOHeader *h)
{
   Engine &e = TheEngine();
   bool found = false;
   {
      std::lock_guard<std::mutex> lock(e.mutex);
      uint32_t state = h->engineState.load(std::memory_order_relaxed);
      if (state == kHeld) {
         e.held.Remove(h);
         found = true;
      } else if (state == kQueued) {
         e.queued.Remove(h);
         e.queuedCount.store(e.queued.size, std::memory_order_relaxed);
         found = true;
      }
      if (found) {
         h->engineState.store(kNone, std::memory_order_relaxed);
      }
   }
   if (!found) {
      // An IO waiting on a worker stays on it until it starts, so if it is still there it has
      // not started.
      auto *w = static_cast<Worker *>(h->engineWorker.load(std::memory_order_relaxed));
      if (w == nullptr) {
         return false;
      }
      std::lock_guard<std::mutex> lock(w->mutex);
      if (h->engineWorker.load(std::memory_order_relaxed) != w ||
          h->engineState.load(std::memory_order_relaxed) != kOnWorker) {
         return false;
      }
      w->local.Remove(h);
      w->localCount.store(w->local.size);
      h->engineWorker.store(nullptr, std::memory_order_relaxed);
      h->engineState.store(kNone, std::memory_order_relaxed);
   }
   Post([h] { FinishIO(h, TARVO_ABORTED); });
   return true;
}

}  // namespace tarvo::internal

namespace tarvo {

using namespace internal;

TARVO_Status
ConfigureEngine(const EngineOptions &options)
{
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

void
HoldIOs(bool on)
{
   Engine &e = TheEngine();
   std::lock_guard<std::mutex> lock(e.mutex);
   e.hold.store(on);
   if (!on) {
      // Nothing stays held once holding stops.
      while (IOHeader *h = e.held.Pop()) {
         h->engineState.store(kQueued, std::memory_order_relaxed);
         e.queued.Push(h);
      }
      e.queuedCount.store(e.queued.size, std::memory_order_relaxed);
      AddWorkersForQueuedLocked(e);
      e.wake.notify_all();
   }
}

bool
HoldingIOs()
{
   return TheEngine().hold.load();
}

size_t
HeldIOCount()
{
   Engine &e = TheEngine();
   std::lock_guard<std::mutex> lock(e.mutex);
   return e.held.size;
}

void
ReleaseHeldIOs(size_t count)
{
   Engine &e = TheEngine();
   std::lock_guard<std::mutex> lock(e.mutex);
   for (size_t i = 0; i < count; ++i) {
      IOHeader *h = e.held.Pop();
      if (h == nullptr) {
         break;
      }
      h->engineState.store(kQueued, std::memory_order_relaxed);
      e.queued.Push(h);
   }
   e.queuedCount.store(e.queued.size, std::memory_order_relaxed);
   AddWorkersForQueuedLocked(e);
   e.wake.notify_all();
}

void
DelayCompletions(std::chrono::microseconds delay)
{
   gDelayUs.store(delay.count() > 0 ? delay.count() : 0, std::memory_order_relaxed);
}

std::chrono::microseconds
CompletionDelay()
{
   return std::chrono::microseconds(gDelayUs.load(std::memory_order_relaxed));
}

}  // namespace tarvo
