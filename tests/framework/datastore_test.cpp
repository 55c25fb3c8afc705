// The sidecar store as a wrapper sees it: a wrapper stacked on a disk's sidecar store sees the
// buffer, length and offset of every read and write a filter makes, stores bytes of its own at the
// same offsets (here each 512-byte unit XORed with a per-disk key and its unit index), hands the
// filter back its own bytes, and sits above the power-cut model and the crash points, which act on
// the bytes as the wrapper stored them.
//
// The datastore interface is internal to libtarvo.so.2.5, so this suite is linked with the
// framework's sources instead of the library.
#include "framework/internal.h"
#include "tests/framework/fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace {

using fwtest::AlignedBuffer;
using fwtest::FrameworkTest;
using fwtest::ReadFile;
using fwtest::ReadRange;
using tarvo::internal::ImageStore;
using tarvo::internal::ImageTransfer;
using tarvo::internal::SidecarObject;
using tarvo::internal::SidecarStore;
using tarvo::internal::SidecarStoreWrapper;

constexpr uint64_t kUnitBytes = 512;
constexpr uint8_t kDiskKey = 0x5a;

struct Call {
   bool write;
   uint64_t offset;
   uint64_t length;
   const void *buffer;
   bool operator==(const Call &) const = default;
};

// The byte a stored unit holds for `plain` at `offset` of the object.
uint8_t
Stored(uint8_t plain, uint64_t offset)
{
   return plain ^ kDiskKey ^ uint8_t(offset / kUnitBytes);
}

class UnitXorStore final : public SidecarStoreWrapper {
 public:
   UnitXorStore(std::unique_ptr<SidecarStore> inner, std::vector<Call> *calls)
       : SidecarStoreWrapper(std::move(inner)), calls_(calls)
   {}

   TARVO_Status
   Read(SidecarObject *object, void *buffer, uint64_t length, uint64_t offset,
        const char *op) override
   {
      calls_->push_back({false, offset, length, buffer});
      TARVO_Status status = inner_->Read(object, buffer, length, offset, op);
      Transform(static_cast<uint8_t *>(buffer), length, offset);
      return status;
   }

   TARVO_Status
   Write(SidecarObject *object, const void *buffer, uint64_t length, uint64_t offset,
         const char *op) override
   {
      calls_->push_back({true, offset, length, buffer});
      std::vector<uint8_t> copy(static_cast<const uint8_t *>(buffer),
                                static_cast<const uint8_t *>(buffer) + length);
      Transform(copy.data(), length, offset);
      return inner_->Write(object, copy.data(), length, offset, op);
   }

 private:
   static void
   Transform(uint8_t *p, uint64_t length, uint64_t offset)
   {
      for (uint64_t i = 0; i < length; ++i) {
         p[i] = Stored(p[i], offset + i);
      }
   }

   std::vector<Call> *calls_;
};

class DatastoreTest : public FrameworkTest {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(FrameworkTest::SetUp());
      fwtest::State(1).Reset();
      filter_ = fwtest::Get(1);
      disk_ = MakeDisk();
      ASSERT_EQ(disk_->AddToStack(filter_), TARVO_SUCCESS);
      handle_ = disk_->Handle(filter_);
      ASSERT_EQ(tarvo::internal::BindSidecarWrapper(handle_->disk,
                                                    [this](std::unique_ptr<SidecarStore> inner) {
                                                       return std::make_unique<UnitXorStore>(
                                                           std::move(inner), &calls_);
                                                    }),
                TARVO_SUCCESS);
   }
   void
   TearDown() override
   {
      tarvotest::ResetStandIn();
      disk_.reset();
      fwtest::State(1).Reset();
      FrameworkTest::TearDown();
   }
   std::string
   SidecarFile() const
   {
      return tarvo::SidecarPath(Path("disk.img"), "fwmid", 1);
   }
   // The file holds `plain` at `offset` in the wrapper's stored form.
   void
   ExpectStored(const std::string &file, uint64_t offset, uint64_t length, uint8_t plain)
   {
      ASSERT_GE(file.size(), offset + length);
      for (uint64_t i = 0; i < length; ++i) {
         ASSERT_EQ(uint8_t(file[offset + i]), Stored(plain, offset + i)) << "at " << offset + i;
      }
   }

   std::unique_ptr<tarvo::Disk> disk_;
   tarvo::Filter *filter_ = nullptr;
   TARVO_DiskHandle handle_ = nullptr;
   std::vector<Call> calls_;  // only the test's thread makes sidecar calls
};

TEST_F(DatastoreTest, WrapperSeesEveryTransferAtItsOffsetAndStoresItsOwnBytes)
{
   struct Transfer {
      uint64_t offset;
      uint64_t length;
      uint8_t fill;
   } transfers[] = {{0, 4096, 0x11}, {8192, 8192, 0x22}, {4096, 4096, 0x33}, {16384, 4096, 0x44}};
   TARVO_SidecarHandle sc = nullptr;
   ASSERT_EQ(TARVO_DiskSidecarCreate(handle_, 1, 20480, &sc), TARVO_SUCCESS);
   std::vector<Call> expected;
   for (const Transfer &t : transfers) {
      AlignedBuffer buf(t.length);
      memset(buf.data, t.fill, buf.size);
      ASSERT_EQ(TARVO_DiskSidecarWrite(sc, buf.data, t.length, t.offset), TARVO_SUCCESS);
      expected.push_back({true, t.offset, t.length, buf.data});
   }
   for (const Transfer &t : transfers) {
      AlignedBuffer buf(t.length);
      ASSERT_EQ(TARVO_DiskSidecarRead(sc, buf.data, t.length, t.offset), TARVO_SUCCESS);
      expected.push_back({false, t.offset, t.length, buf.data});
      for (uint64_t i = 0; i < t.length; ++i) {
         ASSERT_EQ(buf.data[i], t.fill) << "read back at " << t.offset + i;
      }
   }
   uint64_t size = 0;
   ASSERT_EQ(TARVO_DiskSidecarGetSize(sc, &size), TARVO_SUCCESS);
   EXPECT_EQ(size, 20480u);
   ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
   // The buffers were freed in between, so compare them only where both sides hold one.
   ASSERT_EQ(calls_.size(), expected.size());
   for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(calls_[i].write, expected[i].write);
      EXPECT_EQ(calls_[i].offset, expected[i].offset);
      EXPECT_EQ(calls_[i].length, expected[i].length);
   }
   std::string file = ReadFile(SidecarFile());
   ASSERT_EQ(file.size(), 20480u);
   for (const Transfer &t : transfers) {
      SCOPED_TRACE(t.offset);
      ExpectStored(file, t.offset, t.length, t.fill);
   }
}

TEST_F(DatastoreTest, WrapperPassesTheFiltersOwnBuffer)
{
   TARVO_SidecarHandle sc = nullptr;
   ASSERT_EQ(TARVO_DiskSidecarCreate(handle_, 1, 8192, &sc), TARVO_SUCCESS);
   AlignedBuffer buf(8192);
   memset(buf.data, 0x7e, buf.size);
   ASSERT_EQ(TARVO_DiskSidecarWrite(sc, buf.data, 8192, 0), TARVO_SUCCESS);
   ASSERT_EQ(TARVO_DiskSidecarRead(sc, buf.data, 4096, 4096), TARVO_SUCCESS);
   ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
   std::vector<Call> expected = {{true, 0, 8192, buf.data}, {false, 4096, 4096, buf.data}};
   EXPECT_EQ(calls_, expected);
}

TEST_F(DatastoreTest, PowerCutKeepsTheBytesTheWrapperStored)
{
   struct Case {
      const char *what;
      uint64_t point;  // 1: create, 2: first write, 3: second write, 4: past the end
      tarvo::CutKeep keep;
      bool exists;
      uint8_t plain;  // what the file holds in the wrapper's form
   } cases[] = {
       {"cut before the create", 1, tarvo::CutKeep::All, false, 0},
       {"cut before the first write", 2, tarvo::CutKeep::All, true, 0},
       {"cut before the second write", 3, tarvo::CutKeep::None, true, 0x41},
       {"no cut", 4, tarvo::CutKeep::None, true, 0x42},
   };
   tarvo::RecordPowerCut(true);
   TARVO_SidecarHandle sc = nullptr;
   ASSERT_EQ(TARVO_DiskSidecarCreate(handle_, 1, 4096, &sc), TARVO_SUCCESS);
   AlignedBuffer buf(4096);
   memset(buf.data, 0x41, buf.size);
   ASSERT_EQ(TARVO_DiskSidecarWrite(sc, buf.data, 4096, 0), TARVO_SUCCESS);
   memset(buf.data, 0x42, buf.size);
   ASSERT_EQ(TARVO_DiskSidecarWrite(sc, buf.data, 4096, 0), TARVO_SUCCESS);
   ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
   tarvo::RecordPowerCut(false);
   ASSERT_EQ(tarvo::PowerCutPoints(), 3u);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(tarvo::SimulatePowerCut(c.point, c.keep), TARVO_SUCCESS);
      if (!c.exists) {
         EXPECT_NE(access(SidecarFile().c_str(), F_OK), 0);
         continue;
      }
      std::string file = ReadFile(SidecarFile());
      ASSERT_EQ(file.size(), 4096u);
      if (c.plain == 0) {
         EXPECT_EQ(file, std::string(4096, '\0'));
         continue;
      }
      ExpectStored(file, 0, 4096, c.plain);
      // Read back through the wrapper, the filter finds its own bytes.
      ASSERT_EQ(TARVO_DiskSidecarOpen(handle_, 1, &sc), TARVO_SUCCESS);
      memset(buf.data, 0, buf.size);
      ASSERT_EQ(TARVO_DiskSidecarRead(sc, buf.data, 4096, 0), TARVO_SUCCESS);
      ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data), 4096), std::string(4096, c.plain));
   }
}

// Runs in the child: the second write ends the process after its first unit.
void
TearTheSecondWrite(TARVO_DiskHandle handle)
{
   TARVO_SidecarHandle sc = nullptr;
   TARVO_DiskSidecarCreate(handle, 1, 4096, &sc);
   AlignedBuffer buf(4096);
   memset(buf.data, 0x41, buf.size);
   TARVO_DiskSidecarWrite(sc, buf.data, 4096, 0);
   tarvo::CrashAtWrite(tarvo::CrashTarget::SidecarWrite, 1, kUnitBytes, 42);
   memset(buf.data, 0x42, buf.size);
   TARVO_DiskSidecarWrite(sc, buf.data, 4096, 0);
}

TEST_F(DatastoreTest, CrashPointTearsTheStoredFormAtItsUnits)
{
   // The child runs this test again from its start, so the image needs a name both agree on.
   std::string image =
       (std::filesystem::temp_directory_path() / ("tarvo-datastore-" + std::to_string(getuid())))
           .string();
   std::string sidecar = tarvo::SidecarPath(image, "fwmid", 1);
   std::filesystem::remove(sidecar);
   ASSERT_EQ(tarvo::CreateImage(image, 1 << 20, true), TARVO_SUCCESS);
   std::unique_ptr<tarvo::Disk> disk;
   ASSERT_EQ(tarvo::Disk::Create({image, ""}, &disk), TARVO_SUCCESS);
   ASSERT_EQ(disk->AddToStack(filter_), TARVO_SUCCESS);
   TARVO_DiskHandle handle = disk->Handle(filter_);
   ASSERT_EQ(tarvo::internal::BindSidecarWrapper(handle->disk,
                                                 [this](std::unique_ptr<SidecarStore> inner) {
                                                    return std::make_unique<UnitXorStore>(
                                                        std::move(inner), &calls_);
                                                 }),
             TARVO_SUCCESS);
   EXPECT_EXIT(TearTheSecondWrite(handle), ::testing::ExitedWithCode(42), "");
   disk.reset();
   std::string file = ReadFile(sidecar);
   std::filesystem::remove(sidecar);
   std::filesystem::remove(image);
   ASSERT_EQ(file.size(), 4096u);
   ExpectStored(file, 0, kUnitBytes, 0x42);
   ExpectStored(file, kUnitBytes, 4096 - kUnitBytes, 0x41);
}

// A test store over another: every call but Submit goes to the store below unchanged.
class OverImageStore : public ImageStore {
 public:
   explicit OverImageStore(std::unique_ptr<ImageStore> inner) : inner_(std::move(inner)) {}
   const std::string &
   Name() const override
   {
      return inner_->Name();
   }
   TARVO_Status
   Flush(const char *op) override
   {
      return inner_->Flush(op);
   }
   TARVO_Status
   Size(uint64_t *bytes) override
   {
      return inner_->Size(bytes);
   }
   TARVO_Status
   Resize(uint64_t bytes, const char *op) override
   {
      return inner_->Resize(bytes, op);
   }
   TARVO_Status
   NextUsed(uint64_t from, uint64_t *start, uint64_t *end, const char *op) override
   {
      return inner_->NextUsed(from, start, end, op);
   }

 protected:
   std::unique_ptr<ImageStore> inner_;
};

// An image store that completes asynchronously, as a client library does: Submit queues the
// transfer and returns TARVO_ASYNC; a thread of its own runs it on the store below and ends it
// with FinishTransfer.
class AsyncImageStore final : public OverImageStore {
 public:
   explicit AsyncImageStore(std::unique_ptr<ImageStore> inner)
       : OverImageStore(std::move(inner)), thread_([this] { Run(); })
   {}
   ~AsyncImageStore() override
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         stop_ = true;
      }
      cv_.notify_all();
      thread_.join();
   }
   TARVO_Status
   Submit(ImageTransfer *t) override
   {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(t);
      cv_.notify_all();
      return TARVO_ASYNC;
   }
   std::atomic<uint64_t> finished{0};

 private:
   void
   Run()
   {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
         cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
         if (queue_.empty()) {
            return;
         }
         ImageTransfer *t = queue_.front();
         queue_.pop_front();
         lock.unlock();
         TARVO_Status status = inner_->Submit(t);
         finished++;
         tarvo::internal::FinishTransfer(t, status);
         lock.lock();
      }
   }

   std::mutex mutex_;
   std::condition_variable cv_;
   std::deque<ImageTransfer *> queue_;  // guarded by mutex_
   bool stop_ = false;                  // guarded by mutex_
   std::thread thread_;
};

TEST_F(DatastoreTest, AsynchronousImageStoreRunsUnderTheEngineAndTheModel)
{
   constexpr uint64_t kAt = 1 << 20;
   constexpr uint64_t kLength = 64 << 10;
   AsyncImageStore *async = nullptr;
   tarvo::internal::BindImageWrapper(handle_->disk, [&async](std::unique_ptr<ImageStore> inner) {
      auto store = std::make_unique<AsyncImageStore>(std::move(inner));
      async = store.get();
      return store;
   });
   // The filter writes its own copy of the guest's data, so a sidecar commit must sync it first.
   fwtest::State(1).mode = fwtest::IOMode::Dupe;
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   std::vector<uint8_t> data(kLength, 0x6b);
   tarvo::RecordPowerCut(true);
   ASSERT_EQ(disk_->Write(kAt, data.data(), data.size()), TARVO_SUCCESS);
   uint64_t syncs = tarvo::GetImageIOStats().syncs;
   TARVO_SidecarHandle sc = nullptr;
   ASSERT_EQ(TARVO_DiskSidecarCreate(handle_, 1, 4096, &sc), TARVO_SUCCESS);
   EXPECT_EQ(tarvo::GetImageIOStats().syncs, syncs + 1) << "the commit synced the image first";
   ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
   std::vector<uint8_t> back(kLength, 0);
   ASSERT_EQ(disk_->Read(kAt, back.data(), back.size()), TARVO_SUCCESS);
   EXPECT_TRUE(back == data);
   EXPECT_EQ(async->finished.load(), 2u);
   ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
   tarvo::RecordPowerCut(false);
   // Nothing unsynced survives, and the filter's write was synced before the commit.
   ASSERT_EQ(tarvo::SimulatePowerCut(UINT64_MAX, tarvo::CutKeep::None), TARVO_SUCCESS);
   EXPECT_TRUE(ReadRange(Path("disk.img"), kAt, kLength) == std::string(data.begin(), data.end()));
}

// A store that notes, for each transfer, whether its caller said it waits for it and on which
// thread it arrived; it runs every transfer on the store below at once.
class NotingImageStore final : public OverImageStore {
 public:
   struct Seen {
      bool write;
      bool callerWaits;
      std::thread::id thread;
   };
   explicit NotingImageStore(std::unique_ptr<ImageStore> inner) : OverImageStore(std::move(inner))
   {}
   TARVO_Status
   Submit(ImageTransfer *t) override
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         seen_.push_back(Seen{t->write, t->callerWaits, std::this_thread::get_id()});
      }
      return inner_->Submit(t);
   }
   std::vector<Seen>
   Take()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return std::move(seen_);
   }

 private:
   std::mutex mutex_;
   std::vector<Seen> seen_;  // guarded by mutex_
};

// A blocking guest IO's image IO reaches the store from the waiting thread, marked as waited for,
// so that a store whose IO ends on its own threads (RBD) may end it there; an IO started without
// a waiting caller reaches it unmarked, from an engine thread, and must end asynchronously.
TEST_F(DatastoreTest, OnlyAnImageIOWhoseCallerWaitsForItIsMarkedSo)
{
   constexpr uint64_t kAt = 1 << 20;
   constexpr uint64_t kLength = 64 << 10;
   NotingImageStore *noting = nullptr;
   tarvo::internal::BindImageWrapper(handle_->disk, [&noting](std::unique_ptr<ImageStore> inner) {
      auto store = std::make_unique<NotingImageStore>(std::move(inner));
      noting = store.get();
      return store;
   });
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   noting->Take();
   const std::thread::id self = std::this_thread::get_id();
   std::vector<uint8_t> data(kLength, 0x5d);
   ASSERT_EQ(disk_->Write(kAt, data.data(), data.size()), TARVO_SUCCESS);
   std::vector<uint8_t> back(kLength, 0);
   ASSERT_EQ(disk_->Read(kAt, back.data(), back.size()), TARVO_SUCCESS);
   EXPECT_TRUE(back == data);
   std::vector<NotingImageStore::Seen> seen = noting->Take();
   ASSERT_EQ(seen.size(), 2u);
   for (const NotingImageStore::Seen &s : seen) {
      EXPECT_TRUE(s.callerWaits) << (s.write ? "write" : "read");
      EXPECT_EQ(s.thread, self) << (s.write ? "write" : "read");
   }
   // The same write started without waiting: the caller goes on, so nothing may wait in Submit.
   auto promise = std::make_shared<std::promise<TARVO_Status>>();
   std::future<TARVO_Status> result = promise->get_future();
   TARVO_IO *io = disk_->AllocGuestIO(1);
   ASSERT_NE(io, nullptr);
   io->flags = TARVO_IO_WRITE;
   io->offset = kAt;
   io->elements[0].address = uint64_t(uintptr_t(data.data()));
   io->elements[0].length = data.size();
   disk_->StartIO(io, [promise](TARVO_Status s) { promise->set_value(s); });
   EXPECT_EQ(result.get(), TARVO_SUCCESS);
   disk_->FreeGuestIO(io);
   seen = noting->Take();
   ASSERT_EQ(seen.size(), 1u);
   EXPECT_FALSE(seen[0].callerWaits);
   EXPECT_NE(seen[0].thread, self);
   ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
}

}  // namespace
