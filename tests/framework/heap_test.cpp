// Heaps: capacity, alignment, estimates, leak reports and concurrent use.
#include "tests/framework/fixture.h"

#include <thread>

namespace {

using fwtest::FrameworkTest;

// Drives the heap calls from creation to destruction and judges them by the pointers returned, the
// log lines captured and the counters in tarvo::GetHeapStats. Those counters are not tied to one
// heap, so several tests reset them before the step they measure. A heap is created with a fixed
// capacity in bytes, and some tests fill it exactly, so that lost capacity shows up as a null
// pointer and extra capacity as a block that should not exist.
class HeapTest : public FrameworkTest {};

TEST_F(HeapTest, AlignmentIsHonoured)
{
   TARVO_HeapHandle heap = nullptr;
   ASSERT_EQ(TARVO_HeapCreate(1 << 20, &heap), TARVO_SUCCESS);
   for (uint64_t alignment : {8, 16, 64, 512, 4096}) {
      void *p = TARVO_HeapAllocateAligned(heap, 100, alignment);
      ASSERT_NE(p, nullptr) << alignment;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment;
      TARVO_HeapFree(heap, p);
   }
   tarvo::LogCapture log;
   // 48 is 32 + 16, two bits set, so it is refused. The heap is empty here, so the null comes from
   // the alignment and not from lack of room.
   EXPECT_EQ(TARVO_HeapAllocateAligned(heap, 100, 48), nullptr);
   EXPECT_TRUE(log.Contains("not a power of two"));
   TARVO_HeapDestroy(heap);
}

TEST_F(HeapTest, CapacityIsFixedAndFreedBytesComeBack)
{
   TARVO_HeapHandle heap = nullptr;
   ASSERT_EQ(TARVO_HeapCreate(4096, &heap), TARVO_SUCCESS);
   // The block is as large as the heap, so this works only if alignment and bookkeeping cost
   // nothing out of the capacity.
   void *a = TARVO_HeapAllocate(heap, 4096);
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(TARVO_HeapAllocate(heap, 16), nullptr);  // past the capacity: null, no message
   TARVO_HeapFree(heap, a);
   void *b = TARVO_HeapAllocate(heap, 4096);
   EXPECT_NE(b, nullptr);
   TARVO_HeapFree(heap, b);
   TARVO_HeapFree(heap, nullptr);
   TARVO_HeapDestroy(heap);
}

TEST_F(HeapTest, EstimateHoldsWhatWasEstimated)
{
   struct Case {
      // The second number of a row is the alignment. The 0 in the third row is passed on to the
      // allocation unchanged and must still yield a block, so 0 is accepted although it is no
      // power of two.
      TARVO_HeapEntry entry;
   } cases[] = {{{96, 8, 100}}, {{4096, 4096, 3}}, {{1, 0, 1000}}, {{65536, 16, 10}}};
   for (const Case &c : cases) {
      uint64_t size = TARVO_HeapEstimateRequiredSize(&c.entry, 1);
      TARVO_HeapHandle heap = nullptr;
      ASSERT_EQ(TARVO_HeapCreate(size, &heap), TARVO_SUCCESS);
      std::vector<void *> blocks;
      // All blocks stay live until the last one is made. Freeing them inside this loop would let
      // an estimate that covers just one block pass.
      for (uint64_t i = 0; i < c.entry.count; ++i) {
         void *p = TARVO_HeapAllocateAligned(heap, c.entry.objectSize, c.entry.alignment);
         ASSERT_NE(p, nullptr) << c.entry.objectSize << " #" << i;
         blocks.push_back(p);
      }
      for (void *p : blocks) {
         TARVO_HeapFree(heap, p);
      }
      TARVO_HeapDestroy(heap);
   }
}

TEST_F(HeapTest, DestroyReportsLiveAllocations)
{
   tarvo::ResetHeapStats();
   tarvo::LogCapture log;
   uint64_t before = tarvo::GetHeapStats().liveHeaps;
   TARVO_HeapHandle heap = nullptr;
   ASSERT_EQ(TARVO_HeapCreate(1 << 16, &heap), TARVO_SUCCESS);
   EXPECT_EQ(tarvo::GetHeapStats().liveHeaps, before + 1);
   // The pointers are dropped on purpose: 100 + 28 = 128 bytes stay live, and the report counts
   // the bytes asked for, without rounding.
   ASSERT_NE(TARVO_HeapAllocate(heap, 100), nullptr);
   ASSERT_NE(TARVO_HeapAllocate(heap, 28), nullptr);
   TARVO_HeapDestroy(heap);
   tarvo::HeapStats stats = tarvo::GetHeapStats();
   EXPECT_EQ(stats.liveHeaps, before);
   EXPECT_EQ(stats.leakedHeaps, 1u);
   EXPECT_EQ(stats.leakedAllocations, 2u);
   EXPECT_EQ(stats.leakedBytes, 128u);
   EXPECT_TRUE(log.Contains("destroyed with 2 allocations (128 bytes) still live"));
   tarvo::ResetHeapStats();
}

TEST_F(HeapTest, FreeToTheWrongHeapIsRefused)
{
   TARVO_HeapHandle a = nullptr, b = nullptr;
   ASSERT_EQ(TARVO_HeapCreate(1 << 16, &a), TARVO_SUCCESS);
   ASSERT_EQ(TARVO_HeapCreate(1 << 16, &b), TARVO_SUCCESS);
   void *p = TARVO_HeapAllocate(a, 64);
   tarvo::LogCapture log;
   TARVO_HeapFree(b, p);
   EXPECT_TRUE(log.Contains("was not allocated from heap"));
   TARVO_HeapFree(a, p);
   TARVO_HeapDestroy(a);
   TARVO_HeapDestroy(b);
   EXPECT_EQ(tarvo::GetHeapStats().leakedHeaps, 0u);
}

TEST_F(HeapTest, ManyThreadsShareOneHeap)
{
   TARVO_HeapHandle heap = nullptr;
   ASSERT_EQ(TARVO_HeapCreate(64 << 20, &heap), TARVO_SUCCESS);
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; ++t) {
      threads.emplace_back([heap, t] {
         for (int i = 0; i < 2000; ++i) {
            // Sizes run from 16 to at most 16 + 4999 = 5015 bytes. Eight such blocks take about 40
            // KB of the 64 MiB, so a null here cannot mean that the live blocks fill the heap.
            size_t bytes = 16 + size_t((i * 37 + t) % 5000);
            auto *p = static_cast<unsigned char *>(TARVO_HeapAllocateAligned(heap, bytes, 64));
            ASSERT_NE(p, nullptr);
            p[0] = p[bytes - 1] = 1;
            TARVO_HeapFree(heap, p);
         }
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   tarvo::ResetHeapStats();
   TARVO_HeapDestroy(heap);
   EXPECT_EQ(tarvo::GetHeapStats().leakedAllocations, 0u);
}

// Threads keep some capacity in hand for their next allocations; none of it may make an
// allocation fail that the live blocks leave room for, and capacity freed by any thread comes back.
TEST_F(HeapTest, CapacityHeldAheadByThreadsIsGivenBackWhenNeeded)
{
   constexpr uint64_t kCapacity = 1 << 20;
   TARVO_HeapHandle heap = nullptr;
   ASSERT_EQ(TARVO_HeapCreate(kCapacity, &heap), TARVO_SUCCESS);
   std::vector<void *> kept(16, nullptr);
   std::vector<std::thread> threads;
   for (int t = 0; t < 16; ++t) {
      threads.emplace_back([heap, t, &kept] {
         void *p = TARVO_HeapAllocate(heap, 4096);
         TARVO_HeapFree(heap, TARVO_HeapAllocate(heap, 100));
         // Each thread writes its own slot and the vector never changes size, so no lock is
         // needed.
         kept[size_t(t)] = p;
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   // 64 KiB live; everything else must be there for one block, and nothing more.
   void *rest = TARVO_HeapAllocate(heap, kCapacity - 16 * 4096);
   // 1048576 - 65536 = 983040 bytes, possible only if the room left over from the 100-byte blocks
   // has been given back too.
   ASSERT_NE(rest, nullptr);
   EXPECT_EQ(TARVO_HeapAllocate(heap, 16), nullptr);
   TARVO_HeapFree(heap, kept[0]);
   void *again = TARVO_HeapAllocate(heap, 4096);
   EXPECT_NE(again, nullptr);
   EXPECT_EQ(TARVO_HeapAllocate(heap, 16), nullptr);
   TARVO_HeapFree(heap, again);
   TARVO_HeapFree(heap, rest);
   for (size_t i = 1; i < kept.size(); ++i) {
      TARVO_HeapFree(heap, kept[i]);
   }
   void *whole = TARVO_HeapAllocate(heap, kCapacity);
   EXPECT_NE(whole, nullptr);
   TARVO_HeapFree(heap, whole);
   tarvo::ResetHeapStats();
   TARVO_HeapDestroy(heap);
   EXPECT_EQ(tarvo::GetHeapStats().leakedAllocations, 0u);
}

TEST_F(HeapTest, InjectedFailures)
{
   struct Case {
      tarvo::Fault kind;
      TARVO_Status status;
   } cases[] = {{tarvo::Fault::HeapCreate, TARVO_NO_MEMORY},
                {tarvo::Fault::HeapGlobalCreate, TARVO_FAILURE}};
   for (const Case &c : cases) {
      // The count starts here: the first create passes, the second fails with the given status.
      tarvo::FailNth(c.kind, 2, c.status);
      TARVO_HeapHandle first = nullptr, second = nullptr;
      auto create = c.kind == tarvo::Fault::HeapCreate ? TARVO_HeapCreate : TARVO_HeapGlobalCreate;
      EXPECT_EQ(create(4096, &first), TARVO_SUCCESS);
      EXPECT_EQ(create(4096, &second), c.status);
      TARVO_HeapDestroy(first);
   }
   TARVO_HeapHandle heap = nullptr;
   ASSERT_EQ(TARVO_HeapCreate(1 << 16, &heap), TARVO_SUCCESS);
   tarvo::FailNth(tarvo::Fault::HeapAlloc, 3, TARVO_NO_MEMORY);
   // The counter runs on across calls, so the test uses the difference. The failed attempt counts
   // as well: four calls give 4, though just three blocks come back.
   uint64_t start = tarvo::OpCount(tarvo::Fault::HeapAlloc);
   std::vector<void *> got;
   for (int i = 0; i < 4; ++i) {
      got.push_back(TARVO_HeapAllocate(heap, 32));
   }
   EXPECT_EQ(tarvo::OpCount(tarvo::Fault::HeapAlloc) - start, 4u);
   EXPECT_NE(got[0], nullptr);
   EXPECT_NE(got[1], nullptr);
   EXPECT_EQ(got[2], nullptr);
   EXPECT_NE(got[3], nullptr);
   for (void *p : got) {
      TARVO_HeapFree(heap, p);
   }
   TARVO_HeapDestroy(heap);
}

}  // namespace
