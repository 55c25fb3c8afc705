// The filter's allocation functions, the global heap's user count and the hex dump, called
// directly against the stand-in's heaps.
#include "encryption/mem.h"
#include "encryption/hexdump.h"
#include "encryption/private_data.h"
#include "framework/tarvo_host.h"
#include "tests/common/stand_in_test.h"
#include "tests/encryption/test_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

// Every heap release of the filter passes here first (linked with --wrap=TARVO_HeapFree), so a
// test can see what a buffer held at the moment it went back, while it is still valid memory.
namespace {
// Exercises the filter's allocation layer on a private data record built by hand, without opening
// a disk. The fixture gives that record its own local heap, and the tests follow two signals: the
// record's count of local bytes in use, and the number of live heaps, which shows when the shared
// global heap comes and goes. To see what a block held at release, a test sets inspectNextFree
// just before the free, and the wrapper copies that many bytes into lastFreedBytes. Two plain
// tests of the record's accessors and the hex dump need no heap.
std::vector<uint8_t> lastFreedBytes;
size_t inspectNextFree = 0;  // bytes to copy out of the next release
}  // namespace

extern "C" void __real_TARVO_HeapFree(TARVO_HeapHandle heap, void *p);
extern "C" void
__wrap_TARVO_HeapFree(TARVO_HeapHandle heap, void *p)
{
   // Works once per arming: the size is cleared after the copy, so later releases leave
   // lastFreedBytes alone. The released block must be at least inspectNextFree bytes long, or the
   // copy reads past its end. Neither variable is locked, so arm it only while a single thread is
   // freeing; the threaded test leaves it at zero.
   if (inspectNextFree != 0 && p != nullptr) {
      const uint8_t *bytes = static_cast<const uint8_t *>(p);
      lastFreedBytes.assign(bytes, bytes + inspectNextFree);
      inspectNextFree = 0;
   }
   __real_TARVO_HeapFree(heap, p);
}

namespace {

// Works on a record made by the filter's creator. The creator's own states take local memory, so
// a test counts from what the record holds once made (`base_`), not from zero.
class MemTest : public tarvotest::StandInTest {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
      ASSERT_NO_FATAL_FAILURE(MakeRecord());
   }
   void
   TearDown() override
   {
      tarvotest::ResetStandIn();  // no armed fault in the way of the destroy
      if (pd_ != nullptr) {
         EXPECT_EQ(pd_->localHeapBytesUsed.load(), base_);
      }
      DropRecord();
      ExpectNoLeaks();
      StandInTest::TearDown();
   }
   void
   MakeRecord()
   {
      record_ = quorveltest::MakeTestRecord(nullptr, 1 << 20);
      ASSERT_NE(record_, nullptr);
      pd_ = record_.get();
      base_ = pd_->localHeapBytesUsed.load();
   }
   // For a test of the global heap's first and last user: the record is a user itself.
   void
   DropRecord()
   {
      record_.reset();
      pd_ = nullptr;
   }
   // Local bytes counted beyond what the record held when it was made.
   uint64_t
   Counted() const
   {
      return pd_->localHeapBytesUsed.load() - base_;
   }

   quorveltest::TestRecord record_;
   QuorvelPrivateData *pd_ = nullptr;
   uint64_t base_ = 0;
};

TEST_F(MemTest, LocalAllocationsAreCountedUntilFreed)
{
   void *a = Quorvel_Alloc(pd_, 100);
   void *b = Quorvel_AllocAligned(pd_, 4096, 4096);
   void *c = QuorvelAllocInt(pd_, 0x10000, 0, false);
   ASSERT_NE(a, nullptr);
   ASSERT_NE(b, nullptr);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u);
   EXPECT_EQ(Counted(), 100u + 4096u + 0x10000u);

   Quorvel_Free(pd_, a, 100);
   Quorvel_ZeroFree(pd_, b, 4096);
   QuorvelFreeInt(pd_, c, 0x10000, false, false);
   EXPECT_EQ(Counted(), 0u);
}

TEST_F(MemTest, ExhaustedHeapGivesNullAndCountsNothing)
{
   tarvo::FailNth(tarvo::Fault::HeapAlloc, 1, TARVO_NO_MEMORY);
   EXPECT_EQ(Quorvel_Alloc(pd_, 64), nullptr);
   EXPECT_EQ(Counted(), 0u);
   // Past the heap's capacity the stand-in returns null as well.
   EXPECT_EQ(Quorvel_Alloc(pd_, quorvelLocalHeapSize + 1), nullptr);
   EXPECT_EQ(Counted(), 0u);
}

TEST_F(MemTest, FreeingNullChangesNothing)
{
   pd_->localHeapBytesUsed = base_ + 512;
   for (bool zero : {false, true}) {
      for (bool global : {false, true}) {
         QuorvelFreeInt(pd_, nullptr, 512, zero, global);
      }
   }
   Quorvel_Free(pd_, nullptr, 512);
   Quorvel_ZeroFree(pd_, nullptr, 512);
   EXPECT_EQ(Counted(), 512u);
   pd_->localHeapBytesUsed = base_;
}

TEST_F(MemTest, ZeroingFreesLeaveZerosAndPlainFreesDoNot)
{
   struct Case {
      bool zero;
      bool global;
   } cases[] = {{true, false}, {true, true}, {false, false}};
   ASSERT_EQ(QuorvelCreateGlobalHeap(), TARVO_SUCCESS);
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "zero " << c.zero << " global " << c.global);
      uint8_t *key = static_cast<uint8_t *>(QuorvelAllocInt(pd_, 64, 0, c.global));
      ASSERT_NE(key, nullptr);
      memset(key, 0x5c, 64);
      inspectNextFree = 64;
      QuorvelFreeInt(pd_, key, 64, c.zero, c.global);
      ASSERT_EQ(lastFreedBytes.size(), 64u);
      EXPECT_EQ(lastFreedBytes, std::vector<uint8_t>(64, c.zero ? 0x00 : 0x5c));
   }
   uint8_t *key = static_cast<uint8_t *>(Quorvel_Alloc(pd_, 64));
   ASSERT_NE(key, nullptr);
   memset(key, 0x5c, 64);
   inspectNextFree = 64;
   Quorvel_ZeroFree(pd_, key, 64);
   EXPECT_EQ(lastFreedBytes, std::vector<uint8_t>(64, 0));
   QuorvelDestroyGlobalHeap();
}

TEST_F(MemTest, ZeroWipesExactlyTheGivenBytes)
{
   uint8_t buffer[48];
   memset(buffer, 0xff, sizeof buffer);
   // Clears bytes 8 to 39 and leaves 8 guard bytes of 0xff on each side, so a wipe that starts
   // early or runs long is caught.
   Quorvel_Zero(buffer + 8, 32);
   for (size_t i = 0; i < sizeof buffer; i++) {
      EXPECT_EQ(buffer[i], (i >= 8 && i < 40) ? 0x00 : 0xff) << "byte " << i;
   }
}

TEST_F(MemTest, GlobalAllocationsComeFromTheSharedHeapAndAreNotCounted)
{
   ASSERT_EQ(QuorvelCreateGlobalHeap(), TARVO_SUCCESS);
   void *p = QuorvelAllocInt(pd_, 0x10000, 0, true);
   void *q = QuorvelAllocInt(pd_, 4096, 4096, true);
   ASSERT_NE(p, nullptr);
   ASSERT_NE(q, nullptr);
   EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 4096, 0u);
   EXPECT_EQ(Counted(), 0u);
   QuorvelFreeInt(pd_, p, 0x10000, false, true);
   QuorvelFreeInt(pd_, q, 4096, true, true);
   QuorvelDestroyGlobalHeap();
}

TEST_F(MemTest, GlobalHeapLivesFromTheFirstUserToTheLast)
{
   DropRecord();
   ASSERT_EQ(QuorvelCreateGlobalHeap(), TARVO_SUCCESS);
   EXPECT_EQ(tarvo::GetHeapStats().liveHeaps, baseHeaps_ + 1);  // the global heap
   ASSERT_EQ(QuorvelCreateGlobalHeap(), TARVO_SUCCESS);
   EXPECT_EQ(tarvo::GetHeapStats().liveHeaps, baseHeaps_ + 1);  // shared, not a second one
   QuorvelDestroyGlobalHeap();
   EXPECT_EQ(tarvo::GetHeapStats().liveHeaps, baseHeaps_ + 1);
   QuorvelDestroyGlobalHeap();
   EXPECT_EQ(tarvo::GetHeapStats().liveHeaps, baseHeaps_);
   // An unpaired destroy must not wrap the count: the next user still creates the heap.
   QuorvelDestroyGlobalHeap();
   ASSERT_EQ(QuorvelCreateGlobalHeap(), TARVO_SUCCESS);
   EXPECT_EQ(tarvo::GetHeapStats().liveHeaps, baseHeaps_ + 1);
   QuorvelDestroyGlobalHeap();
   EXPECT_EQ(tarvo::GetHeapStats().liveHeaps, baseHeaps_);
}

TEST_F(MemTest, FailedGlobalHeapCreationTakesNoUserAndIsRetried)
{
   DropRecord();
   tarvo::LogCapture log;
   tarvo::FailNth(tarvo::Fault::HeapGlobalCreate, 1, TARVO_NO_MEMORY);
   EXPECT_EQ(QuorvelCreateGlobalHeap(), TARVO_NO_MEMORY);
   EXPECT_EQ(log.Count("QuorvelCreatePrivateData: QuorvelCreateGlobalHeap failed with 2.\n"), 1u);
   EXPECT_EQ(tarvo::GetHeapStats().liveHeaps, baseHeaps_);

   ASSERT_EQ(QuorvelCreateGlobalHeap(), TARVO_SUCCESS);
   EXPECT_EQ(tarvo::GetHeapStats().liveHeaps, baseHeaps_ + 1);
   QuorvelDestroyGlobalHeap();
   EXPECT_EQ(tarvo::GetHeapStats().liveHeaps, baseHeaps_);
}

TEST_F(MemTest, ManyThreadsShareBothHeaps)
{
   ASSERT_EQ(QuorvelCreateGlobalHeap(), TARVO_SUCCESS);
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([this, t] {
         for (int i = 0; i < 500; i++) {
            bool global = (i + t) % 2 == 0;
            uint64_t size = 64 + 64 * (i % 7);
            void *p = QuorvelAllocInt(pd_, size, (i % 3) != 0 ? 0 : 64, global);
            ASSERT_NE(p, nullptr);
            memset(p, i, size);
            QuorvelFreeInt(pd_, p, size, i % 5 == 0, global);
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(Counted(), 0u);
   QuorvelDestroyGlobalHeap();
}

TEST(PrivateDataTest, AccessorsReturnTheRecordsFields)
{
   // The creator keeps the handle without calling the host about it, so any value serves.
   const TARVO_DiskHandle disk = reinterpret_cast<TARVO_DiskHandle>(0x1000);
   quorveltest::TestRecord record = quorveltest::MakeTestRecord(disk, 1 << 20);
   ASSERT_NE(record, nullptr);
   ASSERT_NE(record->sidecarState, nullptr);
   EXPECT_EQ(Quorvel_GetDiskHandle(record.get()), disk);
   EXPECT_EQ(Quorvel_GetSidecarState(record.get()), record->sidecarState);
}

TEST(HexDumpTest, SixteenBytesALineWithTheOffsetFirst)
{
   uint8_t bytes[40];
   for (size_t i = 0; i < sizeof bytes; i++) {
      // The value wraps after 0xff: byte 32 is 0xe0 + 0x20 = 0x100, stored as 0x00, which is why
      // the 33-byte case ends in "00".
      bytes[i] = static_cast<uint8_t>(0xe0 + i);
   }
   struct Case {
      // The lengths sit around the 16-byte line: 0 prints nothing, 16 fills one line with no empty
      // one after it, and 33 spills one byte onto a third line, whose offset 32 is printed in hex
      // as 20.
      uint32_t length;
      std::vector<std::string> lines;
   } cases[] = {
       {0, {}},
       {1, {"QuorvelPrintHex: 00: e0\n"}},
       {16, {"QuorvelPrintHex: 00: e0 e1 e2 e3 e4 e5 e6 e7 e8 e9 ea eb ec ed ee ef\n"}},
       {20,
        {"QuorvelPrintHex: 00: e0 e1 e2 e3 e4 e5 e6 e7 e8 e9 ea eb ec ed ee ef\n",
         "QuorvelPrintHex: 10: f0 f1 f2 f3\n"}},
       {33,
        {"QuorvelPrintHex: 00: e0 e1 e2 e3 e4 e5 e6 e7 e8 e9 ea eb ec ed ee ef\n",
         "QuorvelPrintHex: 10: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n",
         "QuorvelPrintHex: 20: 00\n"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.length);
      tarvo::LogCapture log;
      QuorvelPrintHex(bytes, c.length);
      std::vector<tarvo::LogLine> lines = log.Lines();
      // Must stop the test on a mismatch, since the loop below indexes both lists by the same
      // position.
      ASSERT_EQ(lines.size(), c.lines.size());
      for (size_t i = 0; i < lines.size(); i++) {
         EXPECT_EQ(lines[i].level, static_cast<uint32_t>(TARVO_LOG_DEBUG));
         EXPECT_EQ(lines[i].text, c.lines[i]);
      }
   }
}

}  // namespace
