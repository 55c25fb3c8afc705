// Internals of libtarvo.so.2.5 shared by its source files; never installed, never seen by plug-ins.
//
// Every source file of the framework includes this header first. The public headers are included
// with default visibility between the pragmas below, so the contract's C operations and the
// driver API's C++ classes are the only symbols that can leave the library; the version script
// then binds each to its node.
#pragma once

#include "host/cpu_part.h"

#include <sched.h>
#include <sys/uio.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#pragma GCC visibility push(default)
#include "framework/tarvo_host.h"
#include "host/tarvo.h"
#pragma GCC visibility pop

#include "framework/datastore.h"

namespace tarvo {

// A loaded plug-in. Lives until the process ends; descriptor and table are the plug-in's own.
struct Filter {
   std::string name;
   const TARVO_DiskFilterDescriptor *descriptor = nullptr;
   const TARVO_DiskFilterCallbacks *callbacks = nullptr;
   int rank = 1;                       // place in a stack: lower ranks sit above higher ones
   void *library = nullptr;            // dlopen handle, null for filters linked into the program
   const void *libraryBase = nullptr;  // load address of the library, for naming log lines
   TARVO_InitDiskFilterFn init = nullptr;
};

namespace internal {

struct DiskCore;
struct IOHeader;

// ---- Logging ------------------------------------------------------------------------------------

// The host's own messages: logged under the name "host" whatever filter code is on the stack.
void HostLog(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Names the filter whose code runs on this thread while the scope lives, so that its TARVO_Log
// lines carry its name. Scopes nest.
class FilterScope {
 public:
   explicit FilterScope(const Filter *filter);
   ~FilterScope();
   FilterScope(const FilterScope &) = delete;
   FilterScope &operator=(const FilterScope &) = delete;

 private:
   const Filter *previous_;
};
const Filter *CurrentFilter();
// Name of a filter loaded from `base` (the load address of its library), or null.
const char *FilterNameForLibrary(const void *base);

// ---- Fault injection ----------------------------------------------------------------------------

// Counts one operation of `kind`; true when an armed fault fires, with the status to fail with.
bool InjectFault(Fault kind, TARVO_Status *status);
// With the test switch TARVO_TEST_SLOW_FLUSH_MS=N every image flush of a file takes N ms longer
// (at most 1000), so a test can watch a long conversion on a small disk. Sleeps that long.
void SlowFlush();
// Called just before a write reaches its store: ends the process when an armed crash point is
// hit, after `writeTorn(context, n)` wrote the first n bytes of the write if a torn one was asked
// for. Every other write waits meanwhile.
void CrashPoint(CrashTarget target, void (*writeTorn)(void *context, uint64_t bytes),
                void *context);
void NoteSidecarWrite(const std::string &filter, uint32_t key, uint64_t offset, uint64_t length);
void NoteImageIO(bool write, uint64_t bytes);
void NoteImageSync();

// ---- Durability and the power-cut model ---------------------------------------------------------

// Makes the image's completed writes durable: always (`always`), or only when filter-owned writes
// completed since the last sync. Every sidecar write, size change, create and delete calls it
// first, so nothing a filter commits in a sidecar can reach stable storage before the image data
// it vouches for. Logs and fails when the sync fails (the image stays marked unsynced).
TARVO_Status SyncImage(DiskCore *d, bool always, const char *op);

// ---- IO records ---------------------------------------------------------------------------------

enum class IOPhase : uint32_t {
   Idle,     // allocated, not submitted
   InStart,  // inside a filter's IO start callback
   Owned,    // taken by a filter with TARVO_ASYNC
   Engine,   // in the engine: held, queued or running
   Done,     // completed; nothing may touch it but its owner
};

struct GuestState {
   IODoneFn done;
};

// Framework bookkeeping in front of every IO record: the TARVO_IO follows it at kHeaderSize.
struct IOHeader {
   uint64_t magic;
   DiskCore *disk;
   TARVO_Disk *owner;        // the layer that allocated a filter-owned IO; null for guest IOs
   TARVO_HeapHandle heap;    // the heap a filter-owned IO came from (null: the process allocator)
   GuestState *guest;        // guest IOs only
   TARVO_IOCompletionFn fn;  // filter-owned IOs: completion function and its data
   void *fnData;
   uint32_t capacity;       // elements allocated behind the record
   uint32_t inFlightShard;  // where the IO counts itself in flight on its disk
   std::mutex mutex;        // guards the routing fields below
   IOPhase phase;
   TARVO_Disk *at;        // layer whose IO start has the IO (InStart, Owned)
   bool pendingComplete;  // completion asked for while still inside IO start
   bool pendingContinue;  // continue asked for while still inside IO start
   TARVO_Status pendingStatus;
   // Engine links and state: guarded by the engine's lock while the IO is held or queued, by
   // its worker's lock while it waits on that worker.
   IOHeader *engineNext;
   IOHeader *enginePrev;
   std::atomic<uint32_t> engineState;  // 0 none, 1 held, 2 queued, 3 running, 4 on a worker
   std::atomic<void *> engineWorker;   // the worker it waits on (state 4), else null
   ImageTransfer transfer;             // what the image store runs (engine workers)
};

constexpr size_t kHeaderSize = (sizeof(IOHeader) + 63) & ~size_t(63);
constexpr uint64_t kIOMagic = 0x54564f494f484452ull;

inline IOHeader *
HeaderOf(TARVO_IO *io)
{
   return reinterpret_cast<IOHeader *>(reinterpret_cast<char *>(io) - kHeaderSize);
}
inline TARVO_IO *
IOOf(IOHeader *h)
{
   return reinterpret_cast<TARVO_IO *>(reinterpret_cast<char *>(h) + kHeaderSize);
}
// The header of `io` when it is a live framework IO record, else null.
IOHeader *CheckedHeader(TARVO_IO *io);

// Ends an IO for whoever waits on it: the guest's done function or the filter's completion.
void FinishIO(IOHeader *h, TARVO_Status status);
// Runs `fn` on a framework thread, at once or after `delay`.
void Post(std::function<void()> fn, std::chrono::microseconds delay = std::chrono::microseconds(0));

// Sends `io` through the stack from the layer below `from` (null: from the top).
void DispatchIO(IOHeader *h, TARVO_Disk *from, bool deferFinish);

// ---- Engine -------------------------------------------------------------------------------------

void EngineSubmit(IOHeader *h, bool deferFinish);
// True when the IO had not started and was completed with TARVO_ABORTED.
bool EngineAbort(IOHeader *h);
void EngineMarkUsed();  // the first open freezes the configuration
// Runs `start` (which starts a guest IO its caller then waits for) with the image IOs this thread
// submits meanwhile kept for it, and then runs those IOs and their completions on this thread.
// IOs the completions submit go through the engine. Never from a filter's IO start.
void EngineRunInline(const std::function<void()> &start);

IOHeader *NewIORecord(DiskCore *disk, TARVO_Disk *owner, TARVO_HeapHandle heap, uint32_t count);
void DeleteIORecord(IOHeader *h);

// ---- Heaps --------------------------------------------------------------------------------------

void *HeapAlloc(TARVO_HeapHandle heap, uint64_t bytes, uint64_t alignment, bool countFault);
void HeapRelease(TARVO_HeapHandle heap, void *p);

}  // namespace internal
}  // namespace tarvo

// ---- Layers: what a filter's disk handle points to ------------------------------------------------

struct TARVO_Disk {
   uint64_t magic;
   tarvo::internal::DiskCore *disk;
   tarvo::Filter *filter;
   std::atomic<void *> privateData{nullptr};
   // Open callback succeeded and close not yet called. Written under the disk's mutex, read by
   // the IO path without it.
   std::atomic<bool> open{false};
   std::mutex sidecarMutex;
   std::vector<TARVO_Sidecar *> sidecars;  // open sidecar handles; guarded by sidecarMutex
};
constexpr uint64_t kLayerMagic = 0x54564f4c41594552ull;

namespace tarvo::internal {

// Closes the sidecars a filter left open on its layer, naming each in an error line.
void CloseLeftoverSidecars(TARVO_Disk *layer);

// The checked layer behind a disk handle, or null (after logging) when it is not one.
TARVO_Disk *CheckedLayer(TARVO_DiskHandle disk, const char *operation);

struct DiskCore {
   std::string imagePath;
   std::string location;
   uint64_t capacity = 0;
   // The disk's stores: the datastore's, under the durability and power-cut model (and, for
   // sidecars, any wrappers above that). Set at bind time; the IO path reads them without a lock.
   std::unique_ptr<ImageStore> image;
   std::unique_ptr<SidecarStore> sidecars;

   std::mutex mutex;                                        // stack, layers, open state, info
   std::shared_ptr<const std::vector<TARVO_Disk *>> stack;  // top first
   std::vector<std::unique_ptr<TARVO_Disk>> layers;         // every layer ever made, stable
   // The latest reason a filter told (TARVO_DiskReasonSet) or a failed open left. Its own lock:
   // filters tell reasons with their own locks held, from any thread.
   mutable std::mutex reasonMutex;
   ReasonRecord reason;  // guarded by reasonMutex

   void
   TellReason(const Filter *filter, const TARVO_ReasonFacts &facts)
   {
      std::lock_guard<std::mutex> lock(reasonMutex);
      reason.facts = facts;
      reason.filter = filter != nullptr ? filter->name : std::string();
      reason.serial++;
   }
   bool open = false;
   // Written under mutex; the IO path reads it without.
   std::atomic<uint8_t> openFlags{0};
   TARVO_DiskLocation locationRecord{};

   // Set after a filter-owned write (conversion chunk, replay, dupe of a guest write) reached the
   // image and before it completes; cleared under syncMutex just before the image is synced. The
   // next sidecar operation of any filter of the disk syncs the image while it is set.
   std::atomic<bool> filterWritesUnsynced{false};
   // One image sync at a time, so an operation that finds the mark cleared knows the sync that
   // cleared it has returned. Never held while filter code runs; the IO path never takes it.
   std::mutex syncMutex;

   // The IO path reads the stack through this pointer, without the lock or a reference count
   // (both would be one cache line shared by every IO of the disk). Every stack the disk ever had
   // stays alive in `stacks`, so an IO still walking an old one is safe; stacks change only on
   // attach and detach, so they are few.
   std::atomic<const std::vector<TARVO_Disk *> *> current{nullptr};
   std::vector<std::shared_ptr<const std::vector<TARVO_Disk *>>> stacks;  // guarded by mutex

   // Called with mutex held.
   void
   SetStackLocked(std::shared_ptr<const std::vector<TARVO_Disk *>> next)
   {
      stacks.push_back(next);
      current.store(next.get(), std::memory_order_release);
      stack = std::move(next);
   }

   // Guest IO is taken only from the end of a successful open to the start of close, so no IO
   // can pass a layer that is not open yet (or no longer). An IO counts itself in flight before
   // it looks at ioReady and a close clears ioReady before it waits for the counts, so either
   // the IO is refused or the close waits for it. A count reaches zero only under ioMutex, so a
   // waiter that sees zero knows the last IO is done with the disk.
   //
   // The counts are spread over lines, each IO counting itself in the one of the thread that
   // started it and leaving the same one, so that IOs started on different threads do not all
   // write one line; each part stays exact, and a waiter adds them up under ioMutex.
   std::mutex ioMutex;
   std::condition_variable ioCv;
   std::atomic<bool> ioReady{false};
   static constexpr uint32_t kInFlightShards = 16;
   struct alignas(64) InFlight {
      std::atomic<uint64_t> guest{0};
      std::atomic<uint64_t> filter{0};
   };
   InFlight inFlight[kInFlightShards];

   uint64_t
   GuestInFlight() const
   {
      uint64_t n = 0;
      for (const InFlight &f : inFlight) {
         n += f.guest.load();
      }
      return n;
   }
   uint64_t
   FilterInFlight() const
   {
      uint64_t n = 0;
      for (const InFlight &f : inFlight) {
         n += f.filter.load();
      }
      return n;
   }

   std::shared_ptr<const std::vector<TARVO_Disk *>>
   Stack()
   {
      std::lock_guard<std::mutex> lock(mutex);
      return stack;
   }
};

// The part of the in-flight counts an IO started on the calling CPU uses.
inline uint32_t
CpuInFlightShard()
{
   return TarvoCpuPart(DiskCore::kInFlightShards);
}

// Counts `h` in flight on its disk; returns the part it was counted in.
inline uint32_t
EnterInFlight(DiskCore *d, IOHeader *h, bool guest)
{
   uint32_t shard = CpuInFlightShard();
   h->inFlightShard = shard;
   (guest ? d->inFlight[shard].guest : d->inFlight[shard].filter).fetch_add(1);
   return shard;
}

// One IO of the part `shard` less in flight; wakes the waiters when it may have been the last.
inline void
LeaveInFlight(DiskCore *d, uint32_t shard, bool guest)
{
   std::atomic<uint64_t> &count = guest ? d->inFlight[shard].guest : d->inFlight[shard].filter;
   uint64_t v = count.load(std::memory_order_relaxed);
   while (v > 1) {
      if (count.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
         return;
      }
   }
   std::lock_guard<std::mutex> lock(d->ioMutex);
   count.fetch_sub(1, std::memory_order_acq_rel);
   d->ioCv.notify_all();
}

}  // namespace tarvo::internal
