// Many threads issuing reads, writes, aborts and resets on overlapping ranges at once.
//
// Each round starts from a known disk content (the shadow). After the round every block holds its
// old content or that of a write of the round covering it (an aborted write may or may not have
// reached the image): that catches a wrongly keyed, torn or misplaced block. A successful read in
// the round must return the shadow for every block no write of the round covers. Every guest IO must
// complete exactly once, and nothing may leak.
#include "tests/encryption/io/io_fixture.h"

#include <cstring>
#include <random>
#include <thread>

namespace quorveltest {
namespace {

constexpr uint64_t kRegion = 0x100000;  // the overlapping range, 1 MiB at the disk's start
constexpr uint64_t kBlocks = kRegion / 512;
constexpr int kThreads = 4;
constexpr int kIOsPerThread = 24;
constexpr int kRounds = 3;

struct Issued {
   std::unique_ptr<GuestIO> io;
   bool write;
   uint64_t offset;
   uint64_t length;
   std::vector<uint8_t> data;  // writes: what was written
};

class StressTest : public IODiskTest {};

// A read racing a write of the same block may see the image half-way through that write (file
// reads do not exclude file writes), so such a block can read as neither version.
bool
CoveredByAWrite(uint64_t index, const std::vector<const Issued *> &writes)
{
   uint64_t at = index * 512;
   for (const Issued *w : writes) {
      if (at >= w->offset && at < w->offset + w->length) {
         return true;
      }
   }
   return false;
}

bool
BlockMatchesOneOf(const uint8_t *block, uint64_t index, const std::vector<uint8_t> &shadow,
                  const std::vector<const Issued *> &writes)
{
   if (memcmp(block, &shadow[index * 512], 512) == 0) {
      return true;
   }
   uint64_t at = index * 512;
   for (const Issued *w : writes) {
      if (at >= w->offset && at < w->offset + w->length &&
          memcmp(block, &w->data[at - w->offset], 512) == 0) {
         return true;
      }
   }
   return false;
}

TEST_F(StressTest, ReadsWritesAbortsAndResetsOnOverlappingRanges)
{
   for (uint32_t mode : {1u, 0u, 2u}) {
      SCOPED_TRACE("ioWorkerMode " + std::to_string(mode));
      std::unique_ptr<tarvo::Disk> disk = OpenDisk();
      SetWorkerMode(disk.get(), mode);
      std::vector<uint8_t> shadow(kRegion, 0);

      for (int round = 0; round < kRounds; round++) {
         SCOPED_TRACE("round " + std::to_string(round));
         // Odd rounds widen the windows between a dupe's end and its completion.
         tarvo::DelayCompletions(std::chrono::microseconds(round % 2 ? 200 : 0));
         std::vector<std::vector<Issued>> perThread(kThreads);
         std::vector<std::thread> threads;
         std::mutex issuedMutex;
         std::vector<TARVO_IO *> inFlight;  // candidates for aborts, guarded by issuedMutex
         for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
               std::mt19937 gen(uint32_t(mode * 1000 + round * 10 + t));
               for (int i = 0; i < kIOsPerThread; i++) {
                  uint32_t action = gen() % 10;
                  if (action == 0) {
                     TARVO_IO *victim = nullptr;
                     {
                        std::lock_guard<std::mutex> lock(issuedMutex);
                        if (!inFlight.empty()) {
                           victim = inFlight[gen() % inFlight.size()];
                        }
                     }
                     if (victim != nullptr) {
                        disk->AbortIO(victim);
                     }
                     continue;
                  }
                  if (action == 1) {
                     disk->ResetIOs(1 + gen() % 4);
                     continue;
                  }
                  Issued is;
                  is.write = action < 6;
                  uint64_t blocks = 1 + gen() % 160;  // up to 80 KiB: one or two dupe elements
                  is.length = blocks * 512;
                  is.offset = (gen() % (kBlocks - blocks + 1)) * 512;
                  std::vector<uint64_t> cut;
                  for (uint64_t left = is.length; left > 0;) {
                     uint64_t piece = std::min<uint64_t>(left, 512 * (1 + gen() % 64));
                     cut.push_back(piece);
                     left -= piece;
                  }
                  is.io = std::make_unique<GuestIO>(disk.get(), is.write, is.offset, cut,
                                                    1 + gen() % 4);
                  if (is.write) {
                     is.data = Pattern(is.length, gen());
                     is.io->SetBytes(is.data);
                  }
                  {
                     std::lock_guard<std::mutex> lock(issuedMutex);
                     inFlight.push_back(is.io->io());
                  }
                  is.io->Start();
                  perThread[t].push_back(std::move(is));
               }
            });
         }
         for (std::thread &th : threads) {
            th.join();
         }
         for (auto &list : perThread) {
            for (Issued &is : list) {
               ASSERT_TRUE(is.io->Wait());
            }
         }
         disk->Drain();
         tarvo::DelayCompletions(std::chrono::microseconds(0));

         std::vector<const Issued *> writes;
         for (auto &list : perThread) {
            for (Issued &is : list) {
               EXPECT_EQ(is.io->Completions(), 1);
               TARVO_Status s = is.io->Status();
               EXPECT_TRUE(s == TARVO_SUCCESS || s == TARVO_ABORTED) << s;
               if (is.write) {
                  EXPECT_EQ(is.io->Bytes(), is.data) << "a write changed the guest's buffers";
                  writes.push_back(&is);
               }
            }
         }
         for (auto &list : perThread) {
            for (Issued &is : list) {
               if (is.write || is.io->Status() != TARVO_SUCCESS) {
                  continue;
               }
               std::vector<uint8_t> got = is.io->Bytes();
               for (uint64_t b = 0; b < is.length / 512; b++) {
                  uint64_t index = is.offset / 512 + b;
                  ASSERT_TRUE(BlockMatchesOneOf(&got[b * 512], index, shadow, writes) ||
                              CoveredByAWrite(index, writes))
                      << "read at 0x" << std::hex << is.offset << " block " << b;
               }
            }
         }
         std::vector<uint8_t> now(kRegion);
         ASSERT_EQ(disk->Read(0, now.data(), kRegion), TARVO_SUCCESS);
         for (uint64_t b = 0; b < kBlocks; b++) {
            ASSERT_TRUE(BlockMatchesOneOf(&now[b * 512], b, shadow, writes)) << "block " << b;
         }
         shadow = now;
      }
      CloseAndCheck(disk);
   }
}

}  // namespace
}  // namespace quorveltest
