#include "tests/encryption/bipe/bipe_fixture.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace bipetest {

tarvo::ProgressFn
Request::Progress()
{
   // The callbacks capture this, so the Request must outlive the operation. With failAt at its
   // default of 101 a report of 100 still answers success; setting it to 50 makes reports from 50
   // up return progressResult.
   return [this](uint32_t percent) {
      std::lock_guard<std::mutex> lock(m);
      progress.push_back(percent);
      return percent >= failAt ? progressResult : TARVO_Status(TARVO_SUCCESS);
   };
}

tarvo::CompletionFn
Request::Completion()
{
   return [this](TARVO_Status s) {
      std::lock_guard<std::mutex> lock(m);
      status = s;
      done = true;
      // Notifying under the lock keeps a waiter from seeing done, returning and destroying the
      // Request while notify_all still uses cv.
      cv.notify_all();
   };
}

bool
Request::Wait(int seconds)
{
   std::unique_lock<std::mutex> lock(m);
   return cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return done; });
}

bool
Request::Done()
{
   std::lock_guard<std::mutex> lock(m);
   return done;
}

uint32_t
Request::LastProgress()
{
   std::lock_guard<std::mutex> lock(m);
   return progress.empty() ? 0 : progress.back();
}

tarvo::Filter *
LoadQuorvel()
{
   tarvo::Filter *filter = nullptr;
   EXPECT_EQ(tarvo::LoadFilter(kFilterName, &filter), TARVO_SUCCESS);
   return filter;
}

void
FillPattern(uint8_t *p, uint64_t offset, uint64_t length, uint32_t seed)
{
   // 8 bytes per position, never all zero within a block, different per block and seed.
   for (uint64_t i = 0; i < length; i++) {
      // Bytes come from the absolute position, so overlapping extents agree on the bytes they
      // share when the seed is the same. Position 10 takes word 1 shifted right by 16 bits.
      uint64_t pos = offset + i;
      uint64_t word = (pos / 8) * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull + 1;
      // The set low bit keeps each byte nonzero, so DecodeImage can't mistake a filled block for
      // an unwritten one.
      p[i] = static_cast<uint8_t>(word >> ((pos % 8) * 8)) | 1;
   }
}

std::vector<uint8_t>
MakeImage(const std::string &path, uint64_t size, const std::map<uint64_t, uint64_t> &extents,
          uint32_t seed)
{
   std::vector<uint8_t> plain(size, 0);
   EXPECT_EQ(tarvo::CreateImage(path, size, true), TARVO_SUCCESS);
   if (tarvo::IsRbdLocator(path)) {
      // Written through a disk without filters: the image's own bytes.
      std::unique_ptr<tarvo::Disk> disk = BindDisk(path);
      EXPECT_EQ(disk->Open(), TARVO_SUCCESS);
      for (const auto &[offset, length] : extents) {
         FillPattern(plain.data() + offset, offset, length, seed);
         EXPECT_EQ(disk->Write(offset, plain.data() + offset, length), TARVO_SUCCESS);
      }
      EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
      return plain;
   }
   int fd = open(path.c_str(), O_WRONLY);
   EXPECT_GE(fd, 0);
   for (const auto &[offset, length] : extents) {
      FillPattern(plain.data() + offset, offset, length, seed);
      EXPECT_EQ(pwrite(fd, plain.data() + offset, length, offset), ssize_t(length));
   }
   close(fd);
   return plain;
}

std::unique_ptr<tarvo::Disk>
BindDisk(const std::string &image)
{
   std::unique_ptr<tarvo::Disk> disk;
   tarvo::DiskOptions options;
   options.imagePath = image;
   EXPECT_EQ(tarvo::Disk::Create(options, &disk), TARVO_SUCCESS);
   return disk;
}

std::unique_ptr<tarvo::Disk>
OpenStacked(const std::string &image, tarvo::Filter *filter, uint8_t flags)
{
   std::unique_ptr<tarvo::Disk> disk = BindDisk(image);
   if (disk == nullptr) {
      return nullptr;
   }
   EXPECT_EQ(disk->AddToStack(filter), TARVO_SUCCESS);
   TARVO_Status s = disk->Open(flags);
   EXPECT_EQ(s, TARVO_SUCCESS);
   if (s != TARVO_SUCCESS) {
      return nullptr;
   }
   return disk;
}

namespace {
std::atomic<uint64_t> gRequestChunk{0};
}

void
SetRequestChunk(uint64_t bytes)
{
   gRequestChunk = bytes;
}

uint64_t
RequestChunk()
{
   return gRequestChunk;
}

TARVO_Status
StartOp(tarvo::Disk *disk, tarvo::Filter *filter, uint32_t operation, Request *r)
{
   if (gRequestChunk != 0) {
      QuorvelBIPERequest sized = {operation, quorvelBIPERequestVersion, gRequestChunk};
      return disk->PrivateOp(filter, &sized, sizeof(sized), r->Progress(), r->Completion());
   }
   return disk->PrivateOp(filter, &operation, sizeof(operation), r->Progress(), r->Completion());
}

TARVO_Status
StartDecrypt(tarvo::Disk *disk, tarvo::Filter *filter, Request *r)
{
   return disk->Detach(filter, false, r->Progress(), r->Completion());
}

TARVO_Status
ReadRetry(tarvo::Disk *disk, uint64_t offset, void *buffer, uint64_t length)
{
   // Tries are unlimited: the loop ends when the disk answers something other than TARVO_RETRY,
   // and the sleep leaves time for the chunk in flight to finish.
   for (;;) {
      TARVO_Status s = disk->Read(offset, buffer, length);
      if (s != TARVO_RETRY) {
         return s;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
   }
}

TARVO_Status
WriteRetry(tarvo::Disk *disk, uint64_t offset, const void *buffer, uint64_t length)
{
   for (;;) {
      TARVO_Status s = disk->Write(offset, buffer, length);
      if (s != TARVO_RETRY) {
         return s;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
   }
}

std::vector<uint8_t>
ReadAll(tarvo::Disk *disk, uint64_t size)
{
   std::vector<uint8_t> out(size);
   const uint64_t step = 4 << 20;
   for (uint64_t off = 0; off < size; off += step) {
      uint64_t n = std::min(step, size - off);
      EXPECT_EQ(ReadRetry(disk, off, out.data() + off, n), TARVO_SUCCESS) << "offset " << off;
   }
   return out;
}

namespace {

template <typename T>
T
Get(const std::vector<uint8_t> &b, size_t at)
{
   // A field that would run past the end of a short file reads as zero. memcpy copes with offsets
   // that aren't aligned.
   T v{};
   if (at + sizeof(T) <= b.size()) {
      memcpy(&v, b.data() + at, sizeof(T));
   }
   return v;
}

std::vector<uint8_t>
KeyAt(const std::vector<uint8_t> &file, uint64_t offset)
{
   // Name field (17 bytes), 32-bit length, key bytes.
   uint32_t len = Get<uint32_t>(file, offset + 17);
   // The key starts 21 bytes into the slot, so a slot at offset 200 needs a file of at least 285
   // bytes. AES-256-XTS takes 64 key bytes; other lengths give an empty key.
   if (len != 64 || offset + 21 + len > file.size()) {
      return {};
   }
   return std::vector<uint8_t>(file.begin() + offset + 21, file.begin() + offset + 21 + len);
}

}  // namespace

SidecarView
ReadSidecar(const std::string &image)
{
   SidecarView v;
   std::vector<uint8_t> file;
   if (tarvo::IsRbdLocator(image)) {
      // The sidecar is a RADOS object beside the image.
      uint64_t size = 0;
      bool exists = false;
      std::string error;
      if (tarvo::RbdObjectRead(
              image, kFilterName, 1, 1 << 20,
              [&](uint64_t n) {
                 file.resize(n);
                 return file.data();
              },
              &size, &exists, &error) != TARVO_SUCCESS ||
          !exists) {
         return v;
      }
      file.resize(size);
   } else {
      std::ifstream in(tarvo::SidecarPath(image, kFilterName, 1), std::ios::binary);
      if (!in) {
         return v;
      }
      file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   }
   v.exists = true;
   v.version = Get<uint32_t>(file, 8);
   v.key = KeyAt(file, Get<uint64_t>(file, 20));
   if (v.version == 2) {
      v.softProgress = Get<uint64_t>(file, 72);
      v.hardProgress = Get<uint64_t>(file, 80);
      v.operation = Get<uint32_t>(file, 112);
      uint64_t extra = Get<uint64_t>(file, 116);
      if (extra != 0) {
         v.extraKey = KeyAt(file, extra);
      }
   }
   return v;
}

std::vector<uint8_t>
ReadRaw(const std::string &image, uint64_t offset, uint64_t length)
{
   std::vector<uint8_t> out(length, 0);
   if (tarvo::IsRbdLocator(image)) {
      // A read-only disk without filters: the stored bytes, and no lock taken.
      std::unique_ptr<tarvo::Disk> disk;
      tarvo::DiskOptions options;
      options.imagePath = image;
      options.readOnly = true;
      EXPECT_EQ(tarvo::Disk::Create(options, &disk), TARVO_SUCCESS);
      if (disk == nullptr) {
         return out;
      }
      EXPECT_EQ(disk->Open(TARVO_OPEN_RDONLY), TARVO_SUCCESS);
      EXPECT_EQ(disk->Read(offset, out.data(), length), TARVO_SUCCESS);
      disk->Close();
      return out;
   }
   int fd = open(image.c_str(), O_RDONLY);
   EXPECT_GE(fd, 0);
   ssize_t n = pread(fd, out.data(), length, offset);
   EXPECT_GE(n, 0);
   close(fd);
   return out;
}

std::vector<uint8_t>
DecodeImage(const std::string &image, uint64_t size, const std::vector<uint8_t> &low,
            const std::vector<uint8_t> &high, uint64_t boundary)
{
   static const uint8_t kZero[512] = {};
   std::vector<uint8_t> data = ReadRaw(image, 0, size);
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   for (uint64_t off = 0; off < size; off += 512) {
      // The choice is made per 512-byte block: with a boundary of 0x40000, the block at 0x3FE00
      // still uses low and the one at 0x40000 uses high.
      const std::vector<uint8_t> &key = off < boundary ? low : high;
      uint8_t *block = data.data() + off;
      if (key.empty() || memcmp(block, kZero, 512) == 0) {
         continue;
      }
      uint8_t iv[16] = {};
      uint64_t index = off / 512;
      // The tweak is the block's number in the image, so offset 1024 gives 2. It differs per
      // block, which is why the context is initialised again for each one decrypted.
      memcpy(iv, &index, sizeof(index));
      int outLen = 0;
      EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), iv), 1);
      EXPECT_EQ(EVP_DecryptUpdate(ctx, block, &outLen, block, 512), 1);
   }
   EVP_CIPHER_CTX_free(ctx);
   return data;
}

BipeSnapshot
Snapshot(tarvo::Disk *disk, tarvo::Filter *filter)
{
   BipeSnapshot s;
   auto *pd =
       static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk->Handle(filter)));
   if (pd == nullptr) {
      return s;
   }
   pthread_mutex_lock(&pd->mutex);
   if (QuorvelBIPEGlobalState *gs = pd->bipeGlobalState) {
      s.exists = true;
      s.state = pd->bipeRun.state;
      s.chunkInFlight = gs->chunkInFlight;
      s.stunPending = pd->bipeRun.stunPending;
      s.offset = gs->offset;
      s.length = gs->length;
      s.collisionCnt = gs->collisionCnt;
      s.operation = gs->operation;
   }
   s.sidecarBeingModified = pd->bipeRun.sidecarBeingModified;
   s.diskDecrypted = pd->bipeRun.diskDecrypted;
   s.stunCount = pd->stunCount;
   s.privateState = pd->bipePrivateState != nullptr;
   pthread_mutex_unlock(&pd->mutex);
   return s;
}

void
UnstunSettled(tarvo::Disk *disk, tarvo::Filter *filter)
{
   disk->Unstun();
   // Each poll takes a new snapshot and drops the filter's mutex in between, so the repair can
   // proceed. After ten seconds this returns either way.
   WaitFor([&] { return !Snapshot(disk, filter).sidecarBeingModified; }, 10);
}

std::vector<uint8_t>
HalfWrittenEncrypt(tarvo::Filter *filter, const std::string &image, uint64_t size)
{
   std::vector<uint8_t> plain = MakeImage(image, size, {{0, size}});
   {
      std::unique_ptr<tarvo::Disk> disk = BindDisk(image);
      EXPECT_EQ(disk->Attach(filter, {}, 0), TARVO_SUCCESS);
   }
   std::unique_ptr<tarvo::Disk> disk = OpenStacked(image, filter);
   if (disk == nullptr) {
      return plain;
   }
   disk->Unstun();
   // Armed after the open and unstun, so that the write that fails belongs to the encrypt rather
   // than to the start-up.
   tarvo::FailNth(tarvo::Fault::DiskWrite, 1, TARVO_FAILURE);
   Request r;
   EXPECT_EQ(StartOp(disk.get(), filter, QuorvelBIPEOp::encrypt, &r), TARVO_ASYNC);
   EXPECT_TRUE(r.Wait());
   EXPECT_EQ(r.status, TARVO_FAILURE);
   tarvo::ClearFaults();
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
   SidecarView sc = ReadSidecar(image);
   EXPECT_EQ(sc.hardProgress, 0u);
   EXPECT_EQ(sc.softProgress, kChunk);
   return plain;
}

bool
WaitFor(const std::function<bool()> &pred, int seconds)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
   // The condition is tested before the clock, so one that already holds returns at once.
   while (!pred()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

void
BipeTest::SetUp()
{
   // An ASSERT that fails in the base leaves just the base's SetUp; the wrapper makes this one
   // stop too.
   ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
   filter_ = FilterUnderTest();
   ASSERT_NE(filter_, nullptr);
   // Loading the filter the first time makes its global heap, which outlives the test.
   TakeLeakBaseline();
}

std::string
BipeTest::SidecarPath() const
{
   return tarvo::SidecarPath(image_, kFilterName, 1);
}

}  // namespace bipetest
