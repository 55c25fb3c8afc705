// Framework heaps: fixed capacity, thread-safe, aligned, and our leak detector.
//
// Each block is a process allocation with a header in front of the address handed out. The heap
// charges a block its size rounded up to 16 plus the padding its alignment may cost, so a heap
// sized by TARVO_HeapEstimateRequiredSize holds what was estimated. Live blocks are linked into
// their heap, so a destroy can report (and still release) what a filter forgot.
//
// Filters allocate and free a few blocks per IO from every thread that runs IO, so nothing in
// that path may touch one line for the whole heap. The live blocks are spread over shards by the
// allocating thread, each with its own lock, and a free goes to the shard its block was linked
// into, whichever thread frees it. Each shard also keeps a reserve: capacity already taken from
// the heap's bytes in use but charged to no block. An allocation is charged from its shard's
// reserve under the lock it takes anyway, and only refills the reserve (one compare-and-swap on
// the shared count) now and then; a free gives its charge back to the reserve, and the excess
// back to the heap.
//
// The capacity stays exact: an allocation that the reserves stand in the way of takes every
// shard's reserve back first, and fails only if the live blocks leave no room. After that the
// heap runs without reserves until it is half empty again. The process allocator is called
// outside any lock.
#include "framework/internal.h"

#include <cstdlib>

namespace {

constexpr uint64_t kHeapMagic = 0x54564f4845415021ull;
constexpr uint64_t kBlockMagic = 0x54564f424c4f434bull;
constexpr uint64_t kFreedMagic = 0x54564f4652454544ull;

struct Block {
   uint64_t magic;
   TARVO_Heap *heap;
   Block *prev;
   Block *next;
   void *raw;        // what the process allocator returned
   uint64_t bytes;   // asked for
   uint64_t charge;  // taken from the heap's capacity
   uint64_t shard;   // index of the live list the block is linked into
};
static_assert(sizeof(Block) % 16 == 0, "block header keeps 16-byte alignment");

std::atomic<uint64_t> gLiveHeaps{0};
std::atomic<uint64_t> gLeakedHeaps{0};
std::atomic<uint64_t> gLeakedAllocations{0};
std::atomic<uint64_t> gLeakedBytes{0};

constexpr uint32_t kShards = 16;

// Live lists by CPU, so threads allocating at the same time seldom meet.
uint32_t
CpuShard()
{
   return TarvoCpuPart(kShards);
}

uint64_t
RoundUp(uint64_t v, uint64_t a)
{
   return (v + a - 1) / a * a;
}

// Capacity a shard takes ahead when its reserve runs short. Small heaps are charged exactly.
uint64_t
RefillFor(uint64_t capacity)
{
   uint64_t refill = capacity / (8 * kShards);
   if (refill > (256u << 10)) {
      refill = 256u << 10;
   }
   return refill < 4096 ? 0 : refill / 16 * 16;
}

uint64_t
Charge(uint64_t bytes, uint64_t alignment)
{
   uint64_t a = alignment < 16 ? 16 : alignment;
   return RoundUp(bytes == 0 ? 1 : bytes, 16) + (a - 16);
}

}  // namespace

struct TARVO_Heap {
   uint64_t magic;
   uint64_t capacity;
   bool global;
   std::string owner;  // filter that created it, for leak reports
   uint64_t refill;    // what a shard's reserve is refilled by; 0: no reserves
   // Sum of the charges of live blocks and of the shards' reserves, never above capacity.
   alignas(64) std::atomic<uint64_t> used{0};
   // Set once reserves stood in the way of an allocation: until the heap is half empty again,
   // charges go straight to `used`.
   std::atomic<bool> tight{false};
   struct alignas(64) Shard {
      std::mutex mutex;  // guards the fields below
      uint64_t liveBlocks = 0;
      uint64_t liveBytes = 0;
      uint64_t reserve = 0;  // taken from `used`, charged to no block
      Block *head = nullptr;
   };
   Shard shards[kShards];
};

namespace tarvo {

HeapStats
GetHeapStats()
{
   return HeapStats{gLiveHeaps.load(), gLeakedHeaps.load(), gLeakedAllocations.load(),
                    gLeakedBytes.load()};
}

void
ResetHeapStats()
{
   gLeakedHeaps = 0;
   gLeakedAllocations = 0;
   gLeakedBytes = 0;
}

namespace internal {
namespace {

// Takes `charge` plus, if there is room, `extra` from the heap's bytes in use. Returns false
// (taking nothing) when even `charge` does not fit; *took is what was taken beyond `charge`.
bool
TakeCapacity(TARVO_Heap *heap, uint64_t charge, uint64_t extra, uint64_t *took)
{
   uint64_t used = heap->used.load(std::memory_order_relaxed);
   for (;;) {
      uint64_t room = heap->capacity - used;
      if (charge > room) {
         return false;
      }
      uint64_t more = extra <= room - charge ? extra : 0;
      if (heap->used.compare_exchange_weak(used, used + charge + more, std::memory_order_relaxed)) {
         *took = more;
         return true;
      }
   }
}

// Gives every shard's reserve back to the heap, one shard locked at a time.
void
ReclaimReserves(TARVO_Heap *heap)
{
   heap->tight.store(true, std::memory_order_relaxed);
   for (TARVO_Heap::Shard &shard : heap->shards) {
      std::lock_guard<std::mutex> lock(shard.mutex);
      heap->used.fetch_sub(shard.reserve, std::memory_order_relaxed);
      shard.reserve = 0;
   }
}

}  // namespace

void *
HeapAlloc(TARVO_HeapHandle heap, uint64_t bytes, uint64_t alignment, bool countFault)
{
   if (heap == nullptr || heap->magic != kHeapMagic) {
      HostLog(TARVO_LOG_ERROR, "TARVO_HeapAllocate: %p is not a heap.\n", (void *)heap);
      return nullptr;
   }
   if (alignment != 0 && (alignment & (alignment - 1)) != 0) {
      HostLog(TARVO_LOG_ERROR, "TARVO_HeapAllocateAligned: alignment %lu is not a power of two.\n",
              (unsigned long)alignment);
      return nullptr;
   }
   if (countFault) {
      TARVO_Status ignored;
      if (InjectFault(Fault::HeapAlloc, &ignored)) {
         return nullptr;
      }
   }
   uint64_t a = alignment < 16 ? 16 : alignment;
   uint64_t charge = Charge(bytes, alignment);
   if (bytes > heap->capacity) {
      return nullptr;
   }
   uint64_t total = sizeof(Block) + (a - 16) + RoundUp(bytes == 0 ? 1 : bytes, 16);
   void *raw = std::malloc(size_t(total));
   if (raw == nullptr) {
      return nullptr;
   }
   uintptr_t user = RoundUp(uintptr_t(raw) + sizeof(Block), a);
   Block *block = reinterpret_cast<Block *>(user - sizeof(Block));
   block->magic = kBlockMagic;
   block->heap = heap;
   block->raw = raw;
   block->bytes = bytes;
   block->charge = charge;
   block->prev = nullptr;
   uint32_t index = CpuShard();
   block->shard = index;
   // Records that a filter forgets to zero show up as this pattern rather than as stale data.
   if (bytes <= 4096) {
      memset(reinterpret_cast<void *>(user), 0xA5, size_t(bytes));
   }
   TARVO_Heap::Shard &shard = heap->shards[index];
   std::unique_lock<std::mutex> lock(shard.mutex);
   uint64_t extra = 0;
   if (shard.reserve >= charge) {
      shard.reserve -= charge;
   } else if (TakeCapacity(heap, charge,
                           heap->tight.load(std::memory_order_relaxed) ? 0 : heap->refill,
                           &extra)) {
      shard.reserve += extra;
   } else {
      lock.unlock();
      ReclaimReserves(heap);
      if (!TakeCapacity(heap, charge, 0, &extra)) {
         std::free(raw);
         return nullptr;
      }
      lock.lock();
   }
   block->next = shard.head;
   if (shard.head != nullptr) {
      shard.head->prev = block;
   }
   shard.head = block;
   shard.liveBlocks++;
   shard.liveBytes += bytes;
   return reinterpret_cast<void *>(user);
}

void
HeapRelease(TARVO_HeapHandle heap, void *p)
{
   if (p == nullptr) {
      return;
   }
   if (heap == nullptr || heap->magic != kHeapMagic) {
      HostLog(TARVO_LOG_ERROR, "TARVO_HeapFree: %p is not a heap.\n", (void *)heap);
      return;
   }
   Block *block = reinterpret_cast<Block *>(reinterpret_cast<char *>(p) - sizeof(Block));
   uint64_t magic = block->magic;
   if (magic != kBlockMagic || block->heap != heap || block->shard >= kShards) {
      HostLog(TARVO_LOG_ERROR, "TARVO_HeapFree: %p was not allocated from heap %p%s.\n", p,
              (void *)heap, magic == kFreedMagic ? " (freed twice)" : "");
      return;
   }
   {
      TARVO_Heap::Shard &shard = heap->shards[block->shard];
      std::unique_lock<std::mutex> lock(shard.mutex);
      // Checked again under the lock that marks blocks freed: of two frees of one block racing
      // each other, exactly one releases it.
      if (block->magic != kBlockMagic) {
         lock.unlock();
         HostLog(TARVO_LOG_ERROR,
                 "TARVO_HeapFree: %p was not allocated from heap %p (freed "
                 "twice).\n",
                 p, (void *)heap);
         return;
      }
      block->magic = kFreedMagic;
      if (block->prev != nullptr) {
         block->prev->next = block->next;
      } else {
         shard.head = block->next;
      }
      if (block->next != nullptr) {
         block->next->prev = block->prev;
      }
      shard.liveBlocks--;
      shard.liveBytes -= block->bytes;
      // A reserve grown past twice a refill (any reserve, on a tight heap) goes back down to
      // one refill (to nothing).
      shard.reserve += block->charge;
      uint64_t keep = heap->tight.load(std::memory_order_relaxed) ? 0 : heap->refill;
      if (shard.reserve > 2 * keep) {
         uint64_t excess = shard.reserve - keep;
         uint64_t used = heap->used.fetch_sub(excess, std::memory_order_relaxed) - excess;
         shard.reserve = keep;
         if (used <= heap->capacity / 2) {
            heap->tight.store(false, std::memory_order_relaxed);
         }
      }
   }
   std::free(block->raw);
}

}  // namespace internal
}  // namespace tarvo

using namespace tarvo;
using namespace tarvo::internal;

namespace {

TARVO_Status
CreateHeap(uint64_t bytes, bool global, TARVO_HeapHandle *out, const char *op)
{
   if (out == nullptr) {
      HostLog(TARVO_LOG_ERROR, "%s: no place to store the heap.\n", op);
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(global ? Fault::HeapGlobalCreate : Fault::HeapCreate, &status)) {
      return status;
   }
   if (bytes == 0) {
      HostLog(TARVO_LOG_ERROR, "%s: a heap of 0 bytes is refused.\n", op);
      return TARVO_BAD_PARAM;
   }
   TARVO_Heap *heap = new TARVO_Heap;
   heap->magic = kHeapMagic;
   heap->capacity = bytes;
   heap->refill = RefillFor(bytes);
   heap->global = global;
   const Filter *filter = CurrentFilter();
   heap->owner = filter != nullptr ? filter->name : "host";
   gLiveHeaps.fetch_add(1);
   *out = heap;
   return TARVO_SUCCESS;
}

}  // namespace

extern "C" {

TARVO_Status
TARVO_HeapCreate(uint64_t bytes, TARVO_HeapHandle *heap)
{
   return CreateHeap(bytes, false, heap, "TARVO_HeapCreate");
}

TARVO_Status
TARVO_HeapGlobalCreate(uint64_t bytes, TARVO_HeapHandle *heap)
{
   return CreateHeap(bytes, true, heap, "TARVO_HeapGlobalCreate");
}

uint64_t
TARVO_HeapEstimateRequiredSize(const TARVO_HeapEntry *entries, uint32_t count)
{
   // A page for the heap's own bookkeeping, then each object's charge.
   uint64_t total = 4096;
   for (uint32_t i = 0; entries != nullptr && i < count; ++i) {
      total += entries[i].count * Charge(entries[i].objectSize, entries[i].alignment);
   }
   return total;
}

void *
TARVO_HeapAllocate(TARVO_HeapHandle heap, uint64_t bytes)
{
   return HeapAlloc(heap, bytes, 0, true);
}

void *
TARVO_HeapAllocateAligned(TARVO_HeapHandle heap, uint64_t bytes, uint64_t alignment)
{
   return HeapAlloc(heap, bytes, alignment, true);
}

void
TARVO_HeapFree(TARVO_HeapHandle heap, void *p)
{
   HeapRelease(heap, p);
}

void
TARVO_HeapDestroy(TARVO_HeapHandle heap)
{
   if (heap == nullptr) {
      return;
   }
   if (heap->magic != kHeapMagic) {
      HostLog(TARVO_LOG_ERROR, "TARVO_HeapDestroy: %p is not a heap.\n", (void *)heap);
      return;
   }
   Block *lists[kShards];
   uint64_t live = 0, bytes = 0;
   for (uint32_t i = 0; i < kShards; ++i) {
      TARVO_Heap::Shard &shard = heap->shards[i];
      std::lock_guard<std::mutex> lock(shard.mutex);
      lists[i] = shard.head;
      shard.head = nullptr;
      live += shard.liveBlocks;
      bytes += shard.liveBytes;
   }
   if (live != 0) {
      HostLog(
          TARVO_LOG_ERROR,
          "TARVO_HeapDestroy: %s heap %p of %s destroyed with %lu allocations (%lu bytes) still "
          "live.\n",
          heap->global ? "global" : "local", (void *)heap, heap->owner.c_str(), (unsigned long)live,
          (unsigned long)bytes);
      gLeakedHeaps.fetch_add(1);
      gLeakedAllocations.fetch_add(live);
      gLeakedBytes.fetch_add(bytes);
   }
   for (Block *blocks : lists) {
      while (blocks != nullptr) {
         Block *next = blocks->next;
         blocks->magic = kFreedMagic;
         std::free(blocks->raw);
         blocks = next;
      }
   }
   heap->magic = 0;
   delete heap;
   gLiveHeaps.fetch_sub(1);
}

}  // extern "C"
