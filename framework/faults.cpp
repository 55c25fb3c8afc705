// Fault injection, crash points and IO accounting for tests.
//
// Each operation kind keeps a running count: one relaxed add per operation, on a line of counts
// that the calling thread shares with few others, so threads doing IO at once never meet on one
// counter. Nothing else is paid until a test arms a fault: only then does an operation take the
// kind's lock, where it is numbered from the arming on. Crash points end the process with _exit, so nothing the process
// buffered in memory survives, exactly as after a power cut of the host process.
#include "framework/internal.h"
#include "framework/test_hooks.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace tarvo {
namespace {

constexpr size_t kKinds = size_t(Fault::Count_);

struct FaultSlot {
   std::atomic<bool> armed{false};
   std::mutex mutex;   // guards the arming below
   uint64_t seen = 0;  // operations of the kind since it was armed
   uint64_t nth = 0;
   TARVO_Status status = TARVO_FAILURE;
   bool repeat = false;
};

FaultSlot gFaults[kKinds];

// Operations per kind since start or the last reset, spread over lines by CPU; readers add
// them up.
constexpr uint32_t kCountShards = 16;
struct alignas(64) OpCountShard {
   std::atomic<uint64_t> count[kKinds] = {};
};
OpCountShard gOpCounts[kCountShards];

OpCountShard &
ThreadOpCounts()
{
   return gOpCounts[TarvoCpuPart(kCountShards)];
}

struct CrashSlot {
   std::atomic<bool> armed{false};
   std::mutex mutex;
   CrashTarget target = CrashTarget::AnyWrite;
   uint64_t nth = 0;
   uint64_t seen = 0;
   uint64_t tornBytes = 0;
   int exitCode = 99;
};
CrashSlot gCrash;

std::atomic<bool> gRecordSidecarWrites{false};
std::mutex gSidecarWritesMutex;
std::vector<SidecarWriteRecord> gSidecarWrites;  // guarded by gSidecarWritesMutex

// Every image IO counts itself: spread over lines by CPU, so that threads doing IO at once do
// not all write one cache line. Readers add them up.
constexpr uint32_t kStatShards = 16;
struct alignas(64) IOStatShard {
   std::atomic<uint64_t> reads{0}, writes{0}, bytesRead{0}, bytesWritten{0}, syncs{0};
};
IOStatShard gIOStats[kStatShards];

IOStatShard &
ThreadIOStats()
{
   return gIOStats[TarvoCpuPart(kStatShards)];
}

// Test-only (framework/test_hooks.h), off unless set: TARVO_TEST_FAIL_FLUSH=N fails every image flush from the Nth on, so a
// test can reach a flush inside a process it only starts (the nbdkit plugin). It can only make a
// flush fail, never skip one. It holds for the process that read it: a child made by fork() (the
// plugin's probe of the disk) starts without it.
std::atomic<bool> gFlushArmedFromEnvironment{false};

void
DisarmInForkChild()
{
   if (gFlushArmedFromEnvironment.load(std::memory_order_relaxed)) {
      // No lock: another thread of the parent may have held it at the fork.
      gFaults[size_t(Fault::DiskFlush)].armed.store(false, std::memory_order_relaxed);
   }
}

void
ArmFromEnvironment()
{
   const char *value = TestSwitch("TARVO_TEST_FAIL_FLUSH");
   if (value == nullptr || *value == '\0') {
      return;
   }
   char *end = nullptr;
   unsigned long long nth = strtoull(value, &end, 10);
   if (end == nullptr || *end != '\0' || nth == 0) {
      return;
   }
   FailNth(Fault::DiskFlush, nth, TARVO_FAILURE, true);
   gFlushArmedFromEnvironment.store(true, std::memory_order_relaxed);
   pthread_atfork(nullptr, nullptr, DisarmInForkChild);
}

[[maybe_unused]] const bool gArmedFromEnvironment = (ArmFromEnvironment(), true);

}  // namespace

void
FailNth(Fault kind, uint64_t nth, TARVO_Status status, bool repeat)
{
   if (size_t(kind) >= kKinds) {
      return;
   }
   FaultSlot &slot = gFaults[size_t(kind)];
   std::lock_guard<std::mutex> lock(slot.mutex);
   slot.seen = 0;
   slot.nth = nth == 0 ? 1 : nth;
   slot.status = status;
   slot.repeat = repeat;
   slot.armed.store(true, std::memory_order_release);
}

void
ClearFaults()
{
   for (FaultSlot &slot : gFaults) {
      std::lock_guard<std::mutex> lock(slot.mutex);
      slot.armed.store(false, std::memory_order_release);
   }
   std::lock_guard<std::mutex> lock(gCrash.mutex);
   gCrash.armed.store(false, std::memory_order_release);
}

bool
FaultArmed(Fault kind)
{
   if (size_t(kind) >= kKinds) {
      return false;
   }
   return gFaults[size_t(kind)].armed.load(std::memory_order_acquire);
}

uint64_t
OpCount(Fault kind)
{
   if (size_t(kind) >= kKinds) {
      return 0;
   }
   uint64_t total = 0;
   for (OpCountShard &shard : gOpCounts) {
      total += shard.count[size_t(kind)].load(std::memory_order_relaxed);
   }
   return total;
}

void
ResetOpCounts()
{
   // An armed fault keeps numbering from its own arming point: that does not use these counts.
   for (OpCountShard &shard : gOpCounts) {
      for (std::atomic<uint64_t> &count : shard.count) {
         count.store(0, std::memory_order_relaxed);
      }
   }
}

void
CrashAtWrite(CrashTarget target, uint64_t nth, uint64_t tornBytes, int exitCode)
{
   std::lock_guard<std::mutex> lock(gCrash.mutex);
   gCrash.target = target;
   gCrash.nth = nth == 0 ? 1 : nth;
   gCrash.seen = 0;
   gCrash.tornBytes = tornBytes;
   gCrash.exitCode = exitCode;
   gCrash.armed.store(true, std::memory_order_release);
}

bool
CrashArmed()
{
   return gCrash.armed.load(std::memory_order_acquire);
}

void
RecordSidecarWrites(bool on)
{
   gRecordSidecarWrites.store(on, std::memory_order_release);
}

bool
RecordingSidecarWrites()
{
   return gRecordSidecarWrites.load(std::memory_order_acquire);
}

std::vector<SidecarWriteRecord>
SidecarWrites()
{
   std::lock_guard<std::mutex> lock(gSidecarWritesMutex);
   return gSidecarWrites;
}

void
ClearSidecarWrites()
{
   std::lock_guard<std::mutex> lock(gSidecarWritesMutex);
   gSidecarWrites.clear();
}

ImageIOStats
GetImageIOStats()
{
   ImageIOStats out{0, 0, 0, 0, 0};
   for (IOStatShard &shard : gIOStats) {
      out.reads += shard.reads.load();
      out.writes += shard.writes.load();
      out.bytesRead += shard.bytesRead.load();
      out.bytesWritten += shard.bytesWritten.load();
      out.syncs += shard.syncs.load();
   }
   return out;
}

void
ResetImageIOStats()
{
   for (IOStatShard &shard : gIOStats) {
      shard.reads = 0;
      shard.writes = 0;
      shard.bytesRead = 0;
      shard.bytesWritten = 0;
      shard.syncs = 0;
   }
}

namespace internal {

void
SlowFlush()
{
   static const unsigned long ms = [] {
      const char *value = TestSwitch("TARVO_TEST_SLOW_FLUSH_MS");
      if (value == nullptr || *value == '\0') return 0ul;
      char *end = nullptr;
      unsigned long n = strtoul(value, &end, 10);
      return end != nullptr && *end == '\0' && n <= 1000 ? n : 0ul;
   }();
   if (ms != 0) usleep(static_cast<useconds_t>(ms * 1000));
}

bool
InjectFault(Fault kind, TARVO_Status *status)
{
   FaultSlot &slot = gFaults[size_t(kind)];
   ThreadOpCounts().count[size_t(kind)].fetch_add(1, std::memory_order_relaxed);
   if (!slot.armed.load(std::memory_order_acquire)) {
      return false;
   }
   std::lock_guard<std::mutex> lock(slot.mutex);
   if (!slot.armed.load(std::memory_order_relaxed)) {
      return false;
   }
   uint64_t k = ++slot.seen;
   if (k == slot.nth || (slot.repeat && k > slot.nth)) {
      *status = slot.status;
      if (!slot.repeat) {
         slot.armed.store(false, std::memory_order_release);
      }
      return true;
   }
   return false;
}

void
CrashPoint(CrashTarget target, void (*writeTorn)(void *context, uint64_t bytes), void *context)
{
   if (!gCrash.armed.load(std::memory_order_acquire)) {
      return;
   }
   std::lock_guard<std::mutex> lock(gCrash.mutex);
   if (!gCrash.armed.load(std::memory_order_relaxed)) {
      return;
   }
   if (gCrash.target != CrashTarget::AnyWrite && gCrash.target != target) {
      return;
   }
   if (++gCrash.seen < gCrash.nth) {
      return;
   }
   // The lock stays held: a write of another thread waits here until the process is gone.
   if (gCrash.tornBytes > 0) {
      writeTorn(context, gCrash.tornBytes);
   }
   _exit(gCrash.exitCode);
}

void
NoteSidecarWrite(const std::string &filter, uint32_t key, uint64_t offset, uint64_t length)
{
   if (!gRecordSidecarWrites.load(std::memory_order_acquire)) {
      return;
   }
   std::lock_guard<std::mutex> lock(gSidecarWritesMutex);
   gSidecarWrites.push_back(SidecarWriteRecord{filter, key, offset, length});
}

void
NoteImageSync()
{
   ThreadIOStats().syncs.fetch_add(1, std::memory_order_relaxed);
}

void
NoteImageIO(bool write, uint64_t bytes)
{
   IOStatShard &shard = ThreadIOStats();
   if (write) {
      shard.writes.fetch_add(1, std::memory_order_relaxed);
      shard.bytesWritten.fetch_add(bytes, std::memory_order_relaxed);
   } else {
      shard.reads.fetch_add(1, std::memory_order_relaxed);
      shard.bytesRead.fetch_add(bytes, std::memory_order_relaxed);
   }
}

}  // namespace internal
}  // namespace tarvo
