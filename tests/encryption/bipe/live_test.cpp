// Conversions of a disk in use: guest threads read and write all over the disk, across the chunk
// being converted, for the whole run. Every read must return what was last written there (a shadow
// copy), and at the end the image's bytes decode to exactly the shadow.
#include "tests/encryption/bipe/bipe_fixture.h"

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

namespace bipetest {
namespace {

constexpr uint64_t kSize = 24 << 20;
constexpr int kThreads = 4;
// Each thread owns the slots whose number modulo kThreads is its own, so its shadow is exact; a
// slot is not a multiple of the chunk size, so IOs keep straddling chunk boundaries.
constexpr uint64_t kSlot = 0x30000;

class LiveTest : public BipeTest {
 protected:
   void
   StartWorkload(tarvo::Disk *disk)
   {
      stop_ = false;
      for (int t = 0; t < kThreads; t++) {
         threads_.emplace_back([this, disk, t] { Workload(disk, t); });
      }
   }
   void
   StopWorkload()
   {
      stop_ = true;
      for (std::thread &t : threads_) {
         t.join();
      }
      threads_.clear();
   }
   void
   Workload(tarvo::Disk *disk, int t)
   {
      std::mt19937_64 rng(1234 + t);
      std::vector<uint8_t> buf;
      const uint64_t slots = kSize / kSlot;
      while (!stop_) {
         uint64_t slot = (rng() % (slots / kThreads)) * kThreads + t;
         uint64_t start = slot * kSlot + (rng() % (kSlot / 512)) * 512;
         uint64_t maxLen = slot * kSlot + kSlot - start;
         uint64_t len = std::min<uint64_t>(maxLen, (1 + rng() % 128) * 512);
         buf.resize(len);
         if (rng() % 2 == 0) {
            FillPattern(buf.data(), start, len, uint32_t(rng()));
            ASSERT_EQ(WriteRetry(disk, start, buf.data(), len), TARVO_SUCCESS);
            memcpy(shadow_.data() + start, buf.data(), len);
         } else {
            ASSERT_EQ(ReadRetry(disk, start, buf.data(), len), TARVO_SUCCESS);
            ASSERT_EQ(memcmp(buf.data(), shadow_.data() + start, len), 0)
                << "read at " << start << " length " << len;
         }
         ios_++;
      }
   }
   void
   RunUnderLoad(tarvo::Disk *disk, bool decrypt, uint32_t op)
   {
      tarvo::LogCapture log;
      Request r;
      ios_ = 0;
      StartWorkload(disk);
      ASSERT_EQ(decrypt ? StartDecrypt(disk, filter_, &r) : StartOp(disk, filter_, op, &r),
                TARVO_ASYNC);
      ASSERT_TRUE(r.Wait(120));
      // A little more guest IO after the end, on the new keys.
      uint64_t at = ios_;
      WaitFor([&] { return ios_ > at + 200; });
      StopWorkload();
      ASSERT_EQ(r.status, TARVO_SUCCESS);
      EXPECT_EQ(r.progress.back(), 100u);
      // The guest really met the run: pauses for its IOs, or its IOs turned away from the chunk.
      size_t meetings = 0;
      for (const tarvo::LogLine &line : log.Lines()) {
         if (line.text.find("so pausing work") != std::string::npos ||
             line.text.find("to prevent collision") != std::string::npos) {
            meetings++;
         }
      }
      EXPECT_GT(meetings, 0u);
      RecordProperty(std::string("meetings_op") + std::to_string(op), std::to_string(meetings));
   }

   std::vector<uint8_t> shadow_;
   std::vector<std::thread> threads_;
   std::atomic<bool> stop_{false};
   std::atomic<uint64_t> ios_{0};
};

TEST_F(LiveTest, EncryptRecryptDecryptWhileTheGuestWorks)
{
   // Data in the first half, holes in the second: the guest fills holes while the run skips them.
   shadow_ = MakeImage(image_, kSize, {{0, kSize / 2}});
   std::unique_ptr<tarvo::Disk> disk = BindDisk(image_);
   ASSERT_EQ(disk->Attach(filter_, {}, 0), TARVO_SUCCESS);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   disk->Unstun();

   RunUnderLoad(disk.get(), false, 1);
   std::vector<uint8_t> key = ReadSidecar(image_).key;
   ASSERT_EQ(ReadAll(disk.get(), kSize), shadow_);
   EXPECT_EQ(DecodeImage(image_, kSize, key, key, kSize), shadow_);

   RunUnderLoad(disk.get(), false, 3);
   std::vector<uint8_t> newKey = ReadSidecar(image_).key;
   EXPECT_NE(newKey, key);
   ASSERT_EQ(ReadAll(disk.get(), kSize), shadow_);
   EXPECT_EQ(DecodeImage(image_, kSize, newKey, newKey, kSize), shadow_);

   RunUnderLoad(disk.get(), true, 2);
   EXPECT_EQ(ReadRaw(image_, 0, kSize), shadow_);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   disk.reset();
   ExpectNoLeaks();
}

}  // namespace
}  // namespace bipetest
