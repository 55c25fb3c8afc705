/*
 * Drives single guest IOs through a disk and can park them in a gate filter stacked below the
 * encryption filter, so a test picks when and how they finish. A guest IO's callback records
 * status and count under its mutex and wakes the waiting test. The gate keeps parked IOs in one
 * process-wide, mutex-guarded list, and an abort, a release or a completion takes them out again.
 * Because that state outlives a disk, the fixture resets it around every test. Tests turn taking
 * on before starting IOs, then turn it off and release before closing the disk.
 */
#include "tests/encryption/io/io_fixture.h"

#include "encryption/private_data.h"
#include "tests/common/register_descriptor.h"

#include <stdlib.h>

#include <thread>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace quorveltest {

// ---- GuestIO --------------------------------------------------------------------------------------

GuestIO::GuestIO(tarvo::Disk *disk, bool write, uint64_t offset,
                 std::vector<uint64_t> elementLengths, uint64_t resetId)
    : disk_(disk)
{
   io_ = disk->AllocGuestIO(uint32_t(elementLengths.size()));
   EXPECT_NE(io_, nullptr);
   // EXPECT_NE only records the failure, so the constructor has to leave by itself. The null io_
   // then tells the destructor there is nothing to free.
   if (io_ == nullptr) {
      return;
   }
   io_->resetId = resetId;
   io_->flags = write ? TARVO_IO_WRITE : TARVO_IO_READ;
   io_->offset = offset;
   io_->elementCount = uint32_t(elementLengths.size());
   buffers_.resize(elementLengths.size());
   for (size_t i = 0; i < elementLengths.size(); i++) {
      // Reads start from a recognisable non-zero fill so that an untouched buffer shows.
      buffers_[i].assign(elementLengths[i], write ? 0 : 0xEE);
      // The elements point straight into the storage of buffers_, so these vectors must not be
      // resized while the IO exists. SetBytes and Bytes work on that same memory.
      io_->elements[i].address = uint64_t(uintptr_t(buffers_[i].data()));
      io_->elements[i].length = elementLengths[i];
   }
}

GuestIO::~GuestIO()
{
   // An IO still in flight cannot be freed; one never started or completed can.
   if (io_ != nullptr && (!started_ || completions_.load() > 0)) {
      disk_->FreeGuestIO(io_);
   }
}

void
GuestIO::Start()
{
   // Set before the hand-over: from here on the destructor frees the IO only once a completion has
   // been counted.
   started_ = true;
   disk_->StartIO(io_, [this](TARVO_Status status) {
      // Without the lock a completion could fall between Wait's check and its sleep, and the
      // wakeup would be lost. The status is stored before the count, so whoever sees a count above
      // zero also sees the status. A count, not a flag, lets tests catch a double completion.
      std::lock_guard<std::mutex> lock(mutex_);
      status_.store(status);
      completions_.fetch_add(1);
      cv_.notify_all();
   });
}

bool
GuestIO::Wait(std::chrono::milliseconds timeout)
{
   std::unique_lock<std::mutex> lock(mutex_);
   return cv_.wait_for(lock, timeout, [this] { return completions_.load() > 0; });
}

std::vector<uint8_t>
GuestIO::Bytes() const
{
   return GatherBytes(buffers_);
}

void
GuestIO::SetBytes(const std::vector<uint8_t> &bytes)
{
   ScatterBytes(buffers_, bytes);
}

// ---- The gate filter ------------------------------------------------------------------------------

namespace {

// The mutex guards every field. An entry in taken is an IO the gate still owes an answer, and
// whoever removes the entry must complete or continue that IO.
struct Gate {
   std::mutex mutex;
   bool take = false;
   GateAbort abortMode = GateAbort::Ignore;
   TARVO_Status abortStatus = TARVO_SUCCESS;
   std::vector<std::pair<TARVO_DiskHandle, TARVO_IO *>> taken;
   std::vector<TARVO_IO *> abortsSeen;  // IOs whose abort reached the gate
};

Gate &
TheGate()
{
   // Never deleted, so a thread still running at process exit finds a live mutex.
   static Gate *gate = new Gate;
   return *gate;
}

TARVO_Status
GateIOStart(TARVO_DiskHandle disk, TARVO_IO *io)
{
   Gate &g = TheGate();
   std::lock_guard<std::mutex> lock(g.mutex);
   // Success lets the IO pass on down. Turning take off affects new IOs only; those already listed
   // stay held.
   if (!g.take) {
      return TARVO_SUCCESS;
   }
   g.taken.emplace_back(disk, io);
   return TARVO_ASYNC;
}

TARVO_Status
GateIOAbort(TARVO_DiskHandle disk, TARVO_IO *io)
{
   Gate &g = TheGate();
   TARVO_Status status;
   {
      std::lock_guard<std::mutex> lock(g.mutex);
      auto it = std::find(g.taken.begin(), g.taken.end(), std::make_pair(disk, io));
      if (it == g.taken.end()) {
         return TARVO_NOT_FOUND;
      }
      // Noted before the mode is looked at, so GateSettle can see that an abort arrived even when
      // the gate ignores it.
      g.abortsSeen.push_back(io);
      if (g.abortMode == GateAbort::Ignore) {
         return TARVO_NOT_FOUND;
      }
      // Removed under the lock, so a concurrent release cannot answer the same IO again. The
      // completion runs after unlocking because it may lead back into the gate, whose mutex is not
      // recursive.
      g.taken.erase(it);
      status = g.abortStatus;
   }
   TARVO_DiskIOComplete(disk, io, status);
   return TARVO_SUCCESS;
}

const TARVO_DiskFilterCallbacks kGateCallbacks = {
    .attach = nullptr,
    .detach = nullptr,
    .open = nullptr,
    .close = nullptr,
    .slot4 = nullptr,
    .propertiesSet = nullptr,
    .propertiesGet = nullptr,
    .propertiesFree = nullptr,
    .propertiesValid = nullptr,
    .environmentValid = nullptr,
    .requirements = nullptr,
    .snapshot = nullptr,
    .slot12 = nullptr,
    .grow = nullptr,
    .clone = nullptr,
    .vmMigration = nullptr,
    .ioStart = GateIOStart,
    .ioAbort = GateIOAbort,
    .iosReset = nullptr,
    .stun = nullptr,
    .unstun = nullptr,
    .slot21 = nullptr,
    .slot22 = nullptr,
    .slot23 = nullptr,
    .slot24 = nullptr,
    .privateOp = nullptr,
    .slot26 = nullptr,
    .slot27 = nullptr,
};

// Same class as the encryption filter and stacked after it, so it sits right below it.
const TARVO_DiskFilterDescriptor kGateDescriptor = {"iogate", "ZDR", "1.0", "encryption",
                                                    &kGateCallbacks};

// Swaps the whole list out in one locked step, so each held IO goes to exactly one caller, which
// then answers it without holding the mutex.
std::vector<std::pair<TARVO_DiskHandle, TARVO_IO *>>
GateTakeAll()
{
   Gate &g = TheGate();
   std::lock_guard<std::mutex> lock(g.mutex);
   return std::exchange(g.taken, {});
}

}  // namespace

tarvo::Filter *
GateFilter()
{
   tarvo::Filter *f = nullptr;
   EXPECT_EQ(tarvotest::RegisterDescriptor(&kGateDescriptor, &f), TARVO_SUCCESS);
   return f;
}

void
GateTake(bool on)
{
   Gate &g = TheGate();
   std::lock_guard<std::mutex> lock(g.mutex);
   g.take = on;
}

void
GateSetAbort(GateAbort mode, TARVO_Status status)
{
   Gate &g = TheGate();
   std::lock_guard<std::mutex> lock(g.mutex);
   g.abortMode = mode;
   g.abortStatus = status;
}

size_t
GateTakenCount()
{
   Gate &g = TheGate();
   std::lock_guard<std::mutex> lock(g.mutex);
   return g.taken.size();
}

void
GateReleaseAll()
{
   for (auto &[disk, io] : GateTakeAll()) {
      TARVO_DiskIOContinue(disk, io);
   }
}

// An IO is listed before GateIOStart has returned, so being listed does not prove that an abort
// can reach it. This sends real aborts from above until the gate has seen one for each IO, which
// is harmless to them only in Ignore mode.
void
GateSettle(TARVO_DiskHandle above)
{
   Gate &g = TheGate();
   std::vector<TARVO_IO *> ios;
   {
      std::lock_guard<std::mutex> lock(g.mutex);
      EXPECT_EQ(g.abortMode, GateAbort::Ignore) << "settling would complete the IOs";
      for (auto &[disk, io] : g.taken) {
         ios.push_back(io);
      }
      // Forgets earlier aborts, so only those arriving from here on count as proof.
      g.abortsSeen.clear();
   }
   // One deadline shared by all the IOs, not 20 seconds for each.
   auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   for (TARVO_IO *io : ios) {
      for (;;) {
         TARVO_DiskIOAbort(above, io);
         {
            std::lock_guard<std::mutex> lock(g.mutex);
            if (std::find(g.abortsSeen.begin(), g.abortsSeen.end(), io) != g.abortsSeen.end()) {
               break;
            }
         }
         if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "IO " << io << " never settled at the gate";
            break;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   }
}

// Unlike GateReleaseAll, this answers the IOs at the gate, so they go no further down.
void
GateCompleteAll(TARVO_Status status)
{
   for (auto &[disk, io] : GateTakeAll()) {
      TARVO_DiskIOComplete(disk, io, status);
   }
}

// ---- Fixture --------------------------------------------------------------------------------------

void
IODiskTest::SetUp()
{
   ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
   ASSERT_EQ(tarvo::LoadFilter("zendrelquorvel", &filter_), TARVO_SUCCESS);
   ASSERT_NO_FATAL_FAILURE(NewImage(kDiskSize));
   GateTake(false);
   GateSetAbort(GateAbort::Ignore);
   // Loading the filter the first time makes its global heap, which outlives the test.
   TakeLeakBaseline();
}

void
IODiskTest::TearDown()
{
   tarvotest::ResetStandIn();
   // Taking stops before the release, so no IO can be parked again behind it.
   GateTake(false);
   GateReleaseAll();
   StandInTest::TearDown();
}

std::unique_ptr<tarvo::Disk>
IODiskTest::OpenDisk(uint8_t openFlags, bool withGate)
{
   // A fresh image and no sidecar: each disk is new.
   std::error_code ec;
   std::filesystem::remove(tarvo::SidecarPath(image_, "zendrelquorvel", 1), ec);
   EXPECT_EQ(tarvo::CreateImage(image_, kDiskSize, true), TARVO_SUCCESS);
   std::unique_ptr<tarvo::Disk> disk;
   tarvo::DiskOptions options;
   options.imagePath = image_;
   EXPECT_EQ(tarvo::Disk::Create(options, &disk), TARVO_SUCCESS);
   if (disk == nullptr) {
      return nullptr;
   }
   // The encryption filter goes on first and the gate second, which puts the gate below it, where
   // it sees the dupes.
   EXPECT_EQ(disk->Attach(filter_, {}, TARVO_OPEN_NEW), TARVO_SUCCESS);
   if (withGate) {
      EXPECT_EQ(disk->AddToStack(GateFilter()), TARVO_SUCCESS);
   }
   gateInStack_ = withGate;
   EXPECT_EQ(disk->Open(openFlags), TARVO_SUCCESS);
   disk->Unstun();
   return disk;
}

std::unique_ptr<tarvo::Disk>
IODiskTest::ReopenDisk(uint8_t openFlags)
{
   std::unique_ptr<tarvo::Disk> disk;
   tarvo::DiskOptions options;
   options.imagePath = image_;
   EXPECT_EQ(tarvo::Disk::Create(options, &disk), TARVO_SUCCESS);
   if (disk == nullptr) {
      return nullptr;
   }
   // The image and sidecar are kept, so the filter is stacked again instead of attached as new.
   // The gate returns if the last OpenDisk had it.
   EXPECT_EQ(disk->AddToStack(filter_), TARVO_SUCCESS);
   if (gateInStack_) {
      EXPECT_EQ(disk->AddToStack(GateFilter()), TARVO_SUCCESS);
   }
   EXPECT_EQ(disk->Open(openFlags), TARVO_SUCCESS);
   disk->Unstun();
   return disk;
}

QuorvelPrivateData *
IODiskTest::PD(tarvo::Disk *disk) const
{
   return static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk->Handle(filter_)));
}

void
IODiskTest::SetWorkerMode(tarvo::Disk *disk, uint32_t mode) const
{
   // Written without pd->mutex, so call this before starting IOs on the disk.
   QuorvelPrivateData *pd = PD(disk);
   ASSERT_NE(pd, nullptr);
   pd->ioWorkerMode = mode;
}

// Reads the file directly, past the filters, so it shows the bytes as stored. Whatever lies beyond
// the file's end comes back as zeros.
std::vector<uint8_t>
IODiskTest::ReadImage(uint64_t offset, uint64_t length) const
{
   std::ifstream in(image_, std::ios::binary);
   std::vector<uint8_t> out(length, 0);
   in.seekg(std::streamoff(offset));
   in.read(reinterpret_cast<char *>(out.data()), std::streamsize(length));
   return out;
}

std::vector<uint8_t>
IODiskTest::SidecarKey() const
{
   std::ifstream in(tarvo::SidecarPath(image_, "zendrelquorvel", 1), std::ios::binary);
   std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
   if (file.size() < 64) {
      ADD_FAILURE() << "sidecar too short";
      return {};
   }
   uint64_t keyOffset = 0;
   for (int i = 0; i < 8; i++) {
      // Little-endian offset in bytes 20 to 27, which the size check above covers: 00 02 followed
      // by zeros gives 0x200.
      keyOffset |= uint64_t(file[20 + i]) << (8 * i);
   }
   // Key section: 17-byte cipher name, 32-bit key length, the key.
   if (file.size() < keyOffset + 21 + 64) {
      ADD_FAILURE() << "no key section at " << keyOffset;
      return {};
   }
   uint32_t keyLength = 0;
   for (int i = 0; i < 4; i++) {
      keyLength |= uint32_t(file[keyOffset + 17 + i]) << (8 * i);
   }
   EXPECT_EQ(keyLength, 64u);
   EXPECT_STREQ(reinterpret_cast<const char *>(&file[keyOffset]), "XTS-AES-256");
   return std::vector<uint8_t>(file.begin() + keyOffset + 21, file.begin() + keyOffset + 21 + 64);
}

void
IODiskTest::CloseAndCheck(std::unique_ptr<tarvo::Disk> &disk)
{
   ASSERT_NE(disk, nullptr);
   // The order matters: IOs finish before the close, and the disk is destroyed before the leak
   // check so that its own memory is not counted. The caller's pointer is null afterwards.
   disk->Drain();
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
   disk.reset();
   ExpectNoLeaks();
}

}  // namespace quorveltest
