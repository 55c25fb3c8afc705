// The guest IO path end to end: data through the filter, what lands on the image, refusals,
// limits, failures at every step and the conversion boundary and collision rules.
#include "tests/encryption/io/io_fixture.h"
#include "tests/encryption/io/xts_ref.h"

#include "encryption/bipe/bipe.h"
#include "encryption/io/io.h"
#include "encryption/private_data.h"

#include <dlfcn.h>

#include <cstring>
#include <thread>

namespace quorveltest {
namespace {

using std::chrono::milliseconds;

// Runs one write to completion and returns its status, so a caller that expects failure can check
// it. The helper returns a value, which rules out gtest's ASSERT macros; its own checks are
// EXPECTs and the caller carries on after a miss. The buffer comparison matters because encryption
// has to work on a copy and never on the guest's memory.
TARVO_Status
WriteBytes(tarvo::Disk *disk, uint64_t offset, const std::vector<uint8_t> &data,
           std::vector<uint64_t> cut = {})
{
   // An empty cut means one element holding all the data. An IO with no elements at all can
   // therefore not be made through this helper; the limits test builds its GuestIO directly for
   // that.
   if (cut.empty()) {
      cut = {data.size()};
   }
   GuestIO io(disk, true, offset, cut);
   io.SetBytes(data);
   io.Start();
   EXPECT_TRUE(io.Wait());
   EXPECT_EQ(io.Bytes(), data) << "a write changed the guest's buffers";
   EXPECT_EQ(io.Completions(), 1);
   return io.Status();
}

// Runs one read over elements cut as given and returns the bytes joined in order, whatever the
// status was. A wrong status is recorded but does not stop the caller, so its data comparison
// still runs and may report a second failure.
std::vector<uint8_t>
ReadBytes(tarvo::Disk *disk, uint64_t offset, std::vector<uint64_t> cut,
          TARVO_Status expect = TARVO_SUCCESS)
{
   GuestIO io(disk, false, offset, cut);
   io.Start();
   EXPECT_TRUE(io.Wait());
   EXPECT_EQ(io.Status(), expect);
   EXPECT_EQ(io.Completions(), 1);
   return io.Bytes();
}

class IOPathTest : public IODiskTest {};

// ---- Data ---------------------------------------------------------------------------------------

struct RoundTripCase {
   // The two cuts may differ but must add up to the same total, since the bytes read are compared
   // with everything written. For example 0x200 + 0x400 + 0x1000 is written and 0x1600 is read
   // back in one piece.
   const char *what;
   uint64_t offset;
   std::vector<uint64_t> writeCut;  // guest elements of the write
   std::vector<uint64_t> readCut;   // guest elements of the read back
};

TEST_F(IOPathTest, WritesCiphertextThatIndependentXtsDecryptsAndReadsBackPlaintext)
{
   // The lengths are picked around the 0x10000 byte element size of the dupe. 0x23000 splits into
   // 0x10000, 0x10000 and 0x3000, and 0x10200 leaves a last element of a single 0x200 block.
   // Different cuts for write and read show that the guest's layout does not affect what is
   // stored.
   const std::vector<RoundTripCase> cases = {
       {"8 KiB at 0x10000", 0x10000, {0x2000}, {0x2000}},
       {"odd cuts at block 1", 0x200, {0x200, 0x400, 0x1000}, {0x1600}},
       {"three dupe elements", 0x100000, {0x23000}, {0x1000, 0x22000}},
       {"one block past an element", 0x400000, {0x10200}, {0x200, 0x10000}},
       {"many small elements", 0x800000, std::vector<uint64_t>(40, 0x200), {0x5000}},
   };
   // Each mode gets a disk of its own, so data left by one mode cannot make the next one pass.
   for (uint32_t mode : {1u, 0u, 2u}) {
      std::unique_ptr<tarvo::Disk> disk = OpenDisk();
      ASSERT_NE(disk, nullptr);
      SetWorkerMode(disk.get(), mode);
      // XTS-AES-256 takes two 256-bit keys, hence 64 bytes. The size is asserted before use
      // because XtsRef gets only a bare pointer and cannot tell that a key is short.
      std::vector<uint8_t> key = SidecarKey();
      ASSERT_EQ(key.size(), 64u);
      for (const RoundTripCase &c : cases) {
         SCOPED_TRACE(std::string(c.what) + ", ioWorkerMode " + std::to_string(mode));
         uint64_t total = 0;
         for (uint64_t l : c.writeCut) {
            total += l;
         }
         std::vector<uint8_t> plain = Pattern(total, uint32_t(c.offset + mode));
         ASSERT_EQ(WriteBytes(disk.get(), c.offset, plain, c.writeCut), TARVO_SUCCESS);

         // Comparing the image with the plaintext alone would accept any garbling, and reading
         // back alone would accept a filter that does nothing. Decrypting the raw image with a
         // separate XTS implementation closes both gaps. The sector number is the absolute disk
         // block, so offset 0x200 starts at 1 and 0x10000 at 0x80.
         std::vector<uint8_t> image = ReadImage(c.offset, total);
         EXPECT_NE(image, plain);
         EXPECT_EQ(XtsRef(key.data(), c.offset / 512, image.data(), image.size(), false), plain);
         EXPECT_EQ(ReadBytes(disk.get(), c.offset, c.readCut), plain);
      }
      CloseAndCheck(disk);
   }
}

TEST_F(IOPathTest, DataSurvivesReopen)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk();
   std::vector<uint8_t> plain = Pattern(0x30000, 7);
   ASSERT_EQ(WriteBytes(disk.get(), 0x1000, plain), TARVO_SUCCESS);
   CloseAndCheck(disk);
   // The second open has to arrive at the same key and the same block numbering as the first,
   // otherwise the data written before the close would decrypt to noise.
   disk = ReopenDisk();
   EXPECT_EQ(ReadBytes(disk.get(), 0x1000, {0x30000}), plain);
   CloseAndCheck(disk);
}

TEST_F(IOPathTest, UnwrittenRangesReadAsZerosAndWrittenZerosAreEncrypted)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk();
   // 0x21000 is the sum of the two read elements, 0x1000 and 0x20000. Nothing has been written
   // there, so the guest must see zeros and not the noise that decrypting a block of zeros would
   // give.
   std::vector<uint8_t> zeros(0x21000, 0);
   EXPECT_EQ(ReadBytes(disk.get(), 0x200000, {0x1000, 0x20000}), zeros);

   // A block of zeros the guest writes is encrypted like any other and still reads back as zeros.
   ASSERT_EQ(WriteBytes(disk.get(), 0x300000, std::vector<uint8_t>(0x1000, 0)), TARVO_SUCCESS);
   std::vector<uint8_t> image = ReadImage(0x300000, 0x1000);
   EXPECT_NE(image, std::vector<uint8_t>(0x1000, 0));
   EXPECT_EQ(XtsRef(SidecarKey().data(), 0x300000 / 512, image.data(), image.size(), false),
             std::vector<uint8_t>(0x1000, 0));
   EXPECT_EQ(ReadBytes(disk.get(), 0x300000, {0x1000}), std::vector<uint8_t>(0x1000, 0));
   CloseAndCheck(disk);
}

// ---- Refusals -----------------------------------------------------------------------------------

struct RefusalCase {
   // One way of opening the disk, one IO direction, and what the guest must get back for it.
   const char *what;
   uint8_t openFlags;
   bool write;
   TARVO_Status expect;
   const char *message;  // logged by IO start, or null
};

TEST_F(IOPathTest, OpenModesRefuseOrServe)
{
   // The row with both flags fixes the order of the checks: NOIO is tested before RDONLY, so a
   // write to such a disk gets TARVO_NOT_SUPPORTED and not TARVO_READ_ONLY.
   const std::vector<RefusalCase> cases = {
       {"NOIO read", TARVO_OPEN_NOIO, false, TARVO_NOT_SUPPORTED,
        "QuorvelDiskIOStart: Got IO for a NOIO open, failing with not supported.\n"},
       {"NOIO write", TARVO_OPEN_NOIO, true, TARVO_NOT_SUPPORTED,
        "QuorvelDiskIOStart: Got IO for a NOIO open, failing with not supported.\n"},
       {"NOIO and RDONLY write", TARVO_OPEN_NOIO | TARVO_OPEN_RDONLY, true, TARVO_NOT_SUPPORTED,
        "QuorvelDiskIOStart: Got IO for a NOIO open, failing with not supported.\n"},
       {"RDONLY write", TARVO_OPEN_RDONLY, true, TARVO_READ_ONLY,
        "QuorvelDiskIOStart: Got write IO for a RDONLY open, failing with not supported.\n"},
       {"RDONLY read", TARVO_OPEN_RDONLY, false, TARVO_SUCCESS, nullptr},
   };
   for (const RefusalCase &c : cases) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<tarvo::Disk> disk = OpenDisk(c.openFlags);
      ASSERT_NE(disk, nullptr);
      tarvo::LogCapture capture;
      GuestIO io(disk.get(), c.write, 0x1000, {0x1000});
      io.Start();
      ASSERT_TRUE(io.Wait());
      EXPECT_EQ(io.Status(), c.expect);
      EXPECT_EQ(io.Completions(), 1);
      // A refused IO must leave the guest's buffers as GuestIO set them up: zeros for a write that
      // was given no bytes, 0xEE for a read. The one row without a message is the read that is
      // served.
      if (c.message != nullptr) {
         EXPECT_EQ(capture.Count(c.message), 1u);
         // Refused before anything was built: nothing reached the image.
         EXPECT_EQ(io.Bytes(), std::vector<uint8_t>(0x1000, c.write ? 0 : 0xEE));
      } else {
         // The range was never written, so a served read replaces the 0xEE fill with zeros. That
         // difference is what proves the read delivered data.
         EXPECT_EQ(io.Bytes(), std::vector<uint8_t>(0x1000, 0));
      }
      CloseAndCheck(disk);
   }
}

struct LimitCase {
   const char *what;
   uint64_t offset;
   std::vector<uint64_t> cut;
   TARVO_Status expect;
   const char *fragment;  // part of the message expected, or null
};

TEST_F(IOPathTest, LimitsOfOneIO)
{
   // The largest IO is 0x2000000 bytes, which is 512 elements of 0x10000, and the limit itself is
   // still allowed. 0x1000000 + 0x1000200 is one block more and fails. In the third row the offset
   // is fine, but 0x200 + 0x100 = 0x300 is not a multiple of 0x200, so the sum has to be checked
   // as well as the offset.
   const std::vector<LimitCase> cases = {
       {"no elements", 0, {}, TARVO_BAD_PARAM, nullptr},
       {"offset not a block multiple", 0x100, {0x400}, TARVO_NOT_ALIGNED, nullptr},
       {"payload not a block multiple", 0, {0x200, 0x100}, TARVO_NOT_ALIGNED, nullptr},
       {"exactly the maximum",
        0,
        {0x1000000, 0x1000000},
        TARVO_SUCCESS,
        "dupe IO will have 512 elems of max size 0x10000 each (only or last elem will be size "
        "0x10000)"},
       {"one block above the maximum",
        0,
        {0x1000000, 0x1000200},
        TARVO_BAD_PARAM,
        "totalBytes 0x2000200. This IO is above the maximum size of 0x2000000, so we will fail it "
        "with TARVO_BAD_PARAM.\n"},
   };
   std::unique_ptr<tarvo::Disk> disk = OpenDisk();
   ASSERT_NE(disk, nullptr);
   for (const LimitCase &c : cases) {
      SCOPED_TRACE(c.what);
      for (bool write : {true, false}) {
         tarvo::LogCapture capture;
         GuestIO io(disk.get(), write, c.offset, c.cut);
         io.Start();
         // The accepted case moves 32 MiB through the filter, so it gets a longer wait than the
         // small IOs of the other tests.
         ASSERT_TRUE(io.Wait(std::chrono::seconds(60)));
         EXPECT_EQ(io.Status(), c.expect);
         EXPECT_EQ(io.Completions(), 1);
         if (c.fragment != nullptr) {
            EXPECT_TRUE(capture.Contains(c.fragment));
         }
         // All these limits are enforced while the IO's own data is being created, so each failure
         // also shows up as the line that IO start logs for a failed QuorvelIODataCreate.
         if (c.expect != TARVO_SUCCESS) {
            EXPECT_TRUE(capture.Contains("QuorvelDiskIOStart: QuorvelIODataCreate failed for IO "));
         }
      }
   }
   CloseAndCheck(disk);
}

TEST_F(IOPathTest, SoftLimitSendsBuffersToTheGlobalHeap)
{
   const char *kGlobal =
       "would blow the local heap soft limit, so we will fall back to using the "
       "global heap.\n";
   std::unique_ptr<tarvo::Disk> disk = OpenDisk();
   QuorvelPrivateData *pd = PD(disk.get());
   // Pins the default that is put back at the end of the test. If the default changes, both places
   // have to change with it.
   ASSERT_EQ(pd->localHeapSoftLimit, 45298483u);
   // What the disk holds at rest, plus the IO's own record, which is counted before the choice.
   const uint64_t idle = pd->localHeapBytesUsed.load();
   // Exactly reaching the limit stays local; one block more goes global.
   pd->localHeapSoftLimit = idle + sizeof(QuorvelIOData) + 0x10000;
   // The limit leaves room for exactly 0x10000 bytes of buffers. A 0x10000 byte IO fills it and
   // stays local, while 0x10200 would pass it by one block. 0x23000 needs three elements yet is
   // expected to log one line, so the heap is chosen once for an IO and not for each buffer.
   struct {
      uint64_t length;
      size_t globalLines;
   } cases[] = {{0x10000, 0}, {0x10200, 1}, {0x23000, 1}};
   for (auto &c : cases) {
      SCOPED_TRACE(c.length);
      std::vector<uint8_t> plain = Pattern(c.length, uint32_t(c.length));
      tarvo::LogCapture capture;
      ASSERT_EQ(WriteBytes(disk.get(), 0x40000, plain), TARVO_SUCCESS);
      EXPECT_EQ(ReadBytes(disk.get(), 0x40000, {c.length}), plain);
      size_t lines = 0;
      for (const tarvo::LogLine &l : capture.Lines()) {
         lines += l.text.find(kGlobal) != std::string::npos;
      }
      // Doubled because every case does one write and one read of the same length, and each of
      // them makes the choice for itself.
      EXPECT_EQ(lines, 2 * c.globalLines);
      // Usage must be back at the idle figure after each case. The limit was computed from that
      // figure, so anything left behind would shift the boundary for the next length.
      EXPECT_EQ(pd->localHeapBytesUsed.load(), idle);
   }
   pd->localHeapSoftLimit = 45298483;
   CloseAndCheck(disk);
}

// Every heap allocation of an IO's set-up, failed in turn: each failure completes the guest IO once
// with TARVO_NO_MEMORY after everything built is given back; then the IO goes through.
TEST_F(IOPathTest, AllocationFailureAtEachStepReleasesEverything)
{
   for (bool global : {false, true}) {
      SCOPED_TRACE(global ? "global heap" : "local heap");
      std::unique_ptr<tarvo::Disk> disk = OpenDisk();
      QuorvelPrivateData *pd = PD(disk.get());
      const uint64_t idle = pd->localHeapBytesUsed.load();
      // With a limit of zero every IO exceeds it, which sends the element buffers to the global
      // heap and selects the other failure message below.
      if (global) {
         pd->localHeapSoftLimit = 0;
      }
      std::vector<uint8_t> plain = Pattern(0x23000, 3);
      bool sawElementFailure = false;
      bool sawRecordFailure = false;
      bool succeeded = false;
      // Pass k lets k - 1 heap allocations through and fails the next one. Once k is larger than
      // the number of allocations the IO makes, the fault is not hit and the write succeeds, which
      // ends the loop. The bound of 50 only keeps a write that never succeeds from looping
      // forever.
      for (uint64_t k = 1; k < 50 && !succeeded; k++) {
         SCOPED_TRACE(k);
         tarvo::LogCapture capture;
         tarvo::FailNth(tarvo::Fault::HeapAlloc, k, TARVO_NO_MEMORY);
         GuestIO io(disk.get(), true, 0x80000, {0x23000});
         io.SetBytes(plain);
         io.Start();
         ASSERT_TRUE(io.Wait());
         // Work still running is finished before the fault is removed. In the successful pass the
         // fault has not fired and is still armed, so without the clearing it could hit the read
         // at the end of the test.
         disk->Drain();
         tarvo::ClearFaults();
         EXPECT_EQ(io.Completions(), 1);
         if (io.Status() == TARVO_SUCCESS) {
            succeeded = true;
            break;
         }
         EXPECT_EQ(io.Status(), TARVO_NO_MEMORY);
         EXPECT_EQ(pd->localHeapBytesUsed.load(), idle);
         EXPECT_TRUE(capture.Contains("QuorvelDiskIOStart: QuorvelIODataCreate failed for IO "));
         EXPECT_TRUE(capture.Contains(
             "with TARVO_NO_MEMORY, but this is probably benign, and guest will retry.\n"));
         // Each pass fails a single allocation, so one pass can show only one of the two messages.
         // The flags collect them over the whole loop and prove that both the record and the
         // element buffers had their turn.
         sawRecordFailure |=
             capture.Count("QuorvelIODataCreate: Quorvel_Alloc failed for 'id'.\n") == 1;
         const char *elem = global
                                ? "QuorvelIODataCreate: QuorvelAllocInt failed for dupe IO element "
                                  "buffer. We are using the global heap, so Quorvel may be under "
                                  "extreme IO pressure.\n"
                                : "QuorvelIODataCreate: QuorvelAllocInt failed for dupe IO "
                                  "element buffer.\n";
         sawElementFailure |= capture.Count(elem) == 1;
      }
      EXPECT_TRUE(succeeded);
      EXPECT_TRUE(sawRecordFailure);
      EXPECT_TRUE(sawElementFailure);
      EXPECT_EQ(ReadBytes(disk.get(), 0x80000, {0x23000}), plain);
      CloseAndCheck(disk);
   }
}

TEST_F(IOPathTest, DupeAllocationFailureCompletesWithItsStatus)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk();
   tarvo::LogCapture capture;
   // TARVO_FAILURE is used instead of TARVO_NO_MEMORY so that the test can tell a status passed on
   // unchanged from one made up for any failed allocation. The log line prints the same status as
   // the number 1.
   tarvo::FailNth(tarvo::Fault::IOAlloc, 1, TARVO_FAILURE);
   GuestIO io(disk.get(), false, 0, {0x1000});
   io.Start();
   ASSERT_TRUE(io.Wait());
   EXPECT_EQ(io.Status(), TARVO_FAILURE);
   EXPECT_EQ(capture.Count("QuorvelIODataCreate: TARVO_DiskIODup failed with 1.\n"), 1u);
   EXPECT_EQ(io.Bytes(), std::vector<uint8_t>(0x1000, 0xEE));
   CloseAndCheck(disk);
}

// ---- Failures after the dupe is built -----------------------------------------------------------

struct StepFailureCase {
   const char *what;
   // The queueing failures need mode 0, since in mode 1 the work is done on the thread at hand and
   // there is no TARVO_WorkQueue call to fail. The failed read is tried in both modes because its
   // completion takes a different path in each.
   uint32_t workerMode;
   bool write;
   tarvo::Fault fault;
   TARVO_Status status;
   const char *message;
};

TEST_F(IOPathTest, FailureAtEachStepCompletesTheGuestIOOnceWithThatStatus)
{
   const std::vector<StepFailureCase> cases = {
       {"dupe read fails", 1, false, tarvo::Fault::DiskRead, TARVO_NOT_FOUND,
        "QuorvelIOCB: dupe read io "},
       {"dupe read fails, worker mode", 0, false, tarvo::Fault::DiskRead, TARVO_FAILURE,
        "QuorvelIOCB: dupe read io "},
       {"dupe write fails", 1, true, tarvo::Fault::DiskWrite, TARVO_FAILURE,
        "QuorvelIOCB: dupe write io "},
       {"read work cannot be queued", 0, false, tarvo::Fault::WorkQueue, TARVO_NO_MEMORY,
        "QuorvelIOCB: TARVO_WorkQueue (for ReadCBWork) failed for dupe IO "},
       {"write work cannot be queued", 0, true, tarvo::Fault::WorkQueue, TARVO_NO_MEMORY,
        "QuorvelDiskIOStart: TARVO_WorkQueue (for WriteWork) failed for dupe IO "},
   };
   for (const StepFailureCase &c : cases) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<tarvo::Disk> disk = OpenDisk();
      SetWorkerMode(disk.get(), c.workerMode);
      // Known data goes in first, so that a write that fails later can be shown to have left it
      // alone.
      std::vector<uint8_t> before = Pattern(0x3000, 11);
      ASSERT_EQ(WriteBytes(disk.get(), 0x2000, before), TARVO_SUCCESS);

      tarvo::LogCapture capture;
      // Armed only after the first write has completed. In mode 0 that write queues work too and
      // would have used up a fault set for the next call.
      tarvo::FailNth(c.fault, 1, c.status);
      GuestIO io(disk.get(), c.write, 0x2000, {0x1000, 0x2000});
      std::vector<uint8_t> mine = Pattern(0x3000, 12);
      if (c.write) {
         io.SetBytes(mine);
      }
      io.Start();
      ASSERT_TRUE(io.Wait());
      disk->Drain();
      tarvo::ClearFaults();
      EXPECT_EQ(io.Status(), c.status);
      EXPECT_EQ(io.Completions(), 1);
      EXPECT_TRUE(capture.Contains(c.message));
      // A failed read leaves the guest's buffers alone; a failed write leaves them unchanged too.
      EXPECT_EQ(io.Bytes(), c.write ? mine : std::vector<uint8_t>(0x3000, 0xEE));
      // When its work cannot be queued, the write is never encrypted or sent down, so the old data
      // must still be there. For a write that the disk itself fails, the test makes no claim about
      // the image.
      if (c.fault == tarvo::Fault::WorkQueue && c.write) {
         EXPECT_EQ(ReadBytes(disk.get(), 0x2000, {0x3000}), before);
      }
      CloseAndCheck(disk);
   }
}

struct RefusedSubmitCase {
   const char *what;
   uint32_t workerMode;
   bool write;
   const char *message;
};

// A dupe the framework refuses never reaches the dupe's completion: the guest IO is failed at once
// with the refusal's status, everything the record took is given back, and the disk stays usable.
TEST_F(IOPathTest, RefusedDupeSubmitCompletesTheGuestIOOnceWithItsStatus)
{
   const std::vector<RefusedSubmitCase> cases = {
       {"read", 1, false, "QuorvelDiskIOStart: TARVO_DiskIOSubmit failed for dupe IO "},
       {"write on the calling thread", 1, true,
        "QuorvelDiskIOStart: TARVO_DiskIOSubmit failed for dupe IO "},
       {"write on a worker", 0, true, "QuorvelIOWriteWork: TARVO_DiskIOSubmit failed for dupe IO "},
   };
   for (const RefusedSubmitCase &c : cases) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<tarvo::Disk> disk = OpenDisk();
      SetWorkerMode(disk.get(), c.workerMode);
      std::vector<uint8_t> before = Pattern(0x3000, 21);
      ASSERT_EQ(WriteBytes(disk.get(), 0x4000, before), TARVO_SUCCESS);

      tarvo::LogCapture capture;
      tarvo::FailNth(tarvo::Fault::IOSubmit, 1, TARVO_NO_MEMORY);
      GuestIO io(disk.get(), c.write, 0x4000, {0x1000, 0x2000});
      std::vector<uint8_t> mine = Pattern(0x3000, 22);
      if (c.write) {
         io.SetBytes(mine);
      }
      io.Start();
      if (!io.Wait()) {
         // A guest IO that never completes keeps the disk from closing: leave it open, so this
         // reports the failure instead of hanging in the close.
         disk.release();
         FAIL() << "the guest IO was never completed";
      }
      tarvo::ClearFaults();
      EXPECT_EQ(io.Status(), TARVO_NO_MEMORY);
      EXPECT_EQ(io.Completions(), 1);
      EXPECT_TRUE(capture.Contains(c.message));
      EXPECT_EQ(io.Bytes(), c.write ? mine : std::vector<uint8_t>(0x3000, 0xEE));
      // Nothing reached the image, and the queue and its counts are as before: the same range
      // reads back as it was, and a write over it goes through.
      EXPECT_EQ(ReadBytes(disk.get(), 0x4000, {0x3000}), before);
      ASSERT_EQ(WriteBytes(disk.get(), 0x4000, mine), TARVO_SUCCESS);
      EXPECT_EQ(ReadBytes(disk.get(), 0x4000, {0x3000}), mine);
      CloseAndCheck(disk);
   }
}

// ---- The conversion boundary and collision rules --------------------------------------------------

// The plug-in's exported crypto-state functions, for a second key made by the test.
struct CryptoExports {
   // These types must match the exported functions exactly. The pointers come from dlsym through a
   // cast, so the compiler cannot notice a mismatch.
   TARVO_Status (*create)(QuorvelPrivateData *, QuorvelCryptoState **);
   TARVO_Status (*setKey)(QuorvelCryptoState *, const char *, const uint8_t *, uint32_t);
   void (*destroy)(QuorvelCryptoState *);
};

CryptoExports
LookUpCryptoExports()
{
   CryptoExports e{};
   // RTLD_NOLOAD returns a handle only if the plug-in is already in the process, so the test calls
   // the same copy the disk runs on and does not load a second one. The dlclose below drops only
   // the reference taken here; the pointers stay valid for as long as the plug-in remains loaded.
   void *lib = dlopen("libtarvo-disk-zendrelquorvel.so", RTLD_LAZY | RTLD_NOLOAD);
   EXPECT_NE(lib, nullptr);
   if (lib != nullptr) {
      e.create = reinterpret_cast<decltype(e.create)>(dlsym(lib, "Quorvel_CreateCryptoState"));
      e.setKey = reinterpret_cast<decltype(e.setKey)>(dlsym(lib, "Quorvel_SetCryptoKey"));
      e.destroy = reinterpret_cast<decltype(e.destroy)>(dlsym(lib, "Quorvel_DestroyCryptoState"));
      dlclose(lib);
   }
   EXPECT_TRUE(e.create && e.setKey && e.destroy);
   return e;
}

// A conversion record set on the open disk by the test; taken off again before the disk closes.
class HandConversion {
 public:
   HandConversion(QuorvelPrivateData *pd, uint32_t operation, uint64_t boundary) : pd_(pd)
   {
      memset(static_cast<void *>(&bgs_), 0, sizeof bgs_);
      bgs_.operation = operation;
      bgs_.offset = boundary;
      bgs_.length = bipeChunkSize;
      pthread_mutex_lock(&pd_->mutex);
      pd_->bipeGlobalState = &bgs_;
      state_ = pd_->bipeRun.state;
      pd_->bipeRun.state = QuorvelBIPERunState::running;
      pthread_mutex_unlock(&pd_->mutex);
   }
   ~HandConversion()
   {
      pthread_mutex_lock(&pd_->mutex);
      pd_->bipeGlobalState = nullptr;
      pd_->bipeRun.state = state_;
      pthread_mutex_unlock(&pd_->mutex);
   }
   template <typename F>
   void
   Locked(F f)
   {
      pthread_mutex_lock(&pd_->mutex);
      f(bgs_);
      pthread_mutex_unlock(&pd_->mutex);
   }
   // The same for the disk's run record, where the run's state is kept.
   template <typename F>
   void
   LockedRun(F f)
   {
      pthread_mutex_lock(&pd_->mutex);
      f(pd_->bipeRun);
      pthread_mutex_unlock(&pd_->mutex);
   }

 private:
   QuorvelPrivateData *pd_;
   QuorvelBIPEGlobalState bgs_;
   QuorvelBIPERunState state_ = QuorvelBIPERunState::idle;  // the run record's, given back after
};

TEST_F(IOPathTest, BlocksAreKeyedBySideOfTheConversionBoundary)
{
   CryptoExports crypto = LookUpCryptoExports();
   ASSERT_TRUE(crypto.create && crypto.setKey && crypto.destroy);
   const uint64_t kBoundary = 0x6000;
   const std::vector<uint8_t> newKey = Pattern(64, 99);
   for (uint32_t op : {QuorvelBIPEOp::encrypt, QuorvelBIPEOp::decrypt, QuorvelBIPEOp::recrypt}) {
      SCOPED_TRACE("operation " + std::to_string(op));
      std::unique_ptr<tarvo::Disk> disk = OpenDisk();
      QuorvelPrivateData *pd = PD(disk.get());
      std::vector<uint8_t> diskKey = SidecarKey();
      QuorvelCryptoState *extra = nullptr;
      ASSERT_EQ(crypto.create(pd, &extra), TARVO_SUCCESS);
      ASSERT_EQ(crypto.setKey(extra, "XTS-AES-256", newKey.data(), 64), TARVO_SUCCESS);
      std::vector<uint8_t> plain = Pattern(0x8000, op);
      {
         HandConversion conv(pd, op, kBoundary);
         // The second key is set for all three operations, though only recrypt may use it. An
         // encrypt or decrypt run that picked it up by mistake would fail the checks against the
         // disk's own key.
         conv.Locked([&](QuorvelBIPEGlobalState &b) { b.newCryptoState = extra; });
         // Straddles the boundary: blocks 0x20..0x2F below it, 0x30..0x5F from it on.
         ASSERT_EQ(WriteBytes(disk.get(), 0x4000, plain), TARVO_SUCCESS);
         EXPECT_EQ(ReadBytes(disk.get(), 0x4000, {0x8000}), plain);
      }
      std::vector<uint8_t> image = ReadImage(0x4000, 0x8000);
      // 0x2000 bytes, or 16 blocks, lie below the boundary and the remaining 0x6000, or 48 blocks,
      // from it on. The upper part is decrypted starting at block 0x30, because block numbers
      // continue across the boundary and do not restart there.
      const uint64_t lowLen = kBoundary - 0x4000;
      std::vector<uint8_t> lowPlain(plain.begin(), plain.begin() + lowLen);
      std::vector<uint8_t> highPlain(plain.begin() + lowLen, plain.end());
      std::vector<uint8_t> lowImage(image.begin(), image.begin() + lowLen);
      std::vector<uint8_t> highImage(image.begin() + lowLen, image.end());
      switch (op) {
      case QuorvelBIPEOp::encrypt:  // converted part below is encrypted, the rest still clear
         EXPECT_EQ(XtsRef(diskKey.data(), 0x4000 / 512, lowImage.data(), lowLen, false), lowPlain);
         EXPECT_EQ(highImage, highPlain);
         break;
      case QuorvelBIPEOp::decrypt:  // converted part below is clear, the rest still encrypted
         EXPECT_EQ(lowImage, lowPlain);
         EXPECT_EQ(
             XtsRef(diskKey.data(), kBoundary / 512, highImage.data(), highImage.size(), false),
             highPlain);
         break;
      case QuorvelBIPEOp::recrypt:  // new key below, old key from the boundary on
         EXPECT_EQ(XtsRef(newKey.data(), 0x4000 / 512, lowImage.data(), lowLen, false), lowPlain);
         EXPECT_EQ(
             XtsRef(diskKey.data(), kBoundary / 512, highImage.data(), highImage.size(), false),
             highPlain);
         break;
      }
      crypto.destroy(extra);
      CloseAndCheck(disk);
   }
}

TEST_F(IOPathTest, IOOverlappingAChunkBeingConvertedIsRefusedWithRetry)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk();
   QuorvelPrivateData *pd = PD(disk.get());
   {
      HandConversion conv(pd, QuorvelBIPEOp::encrypt, 0x100000);
      conv.Locked([](QuorvelBIPEGlobalState &b) {
         b.chunkInFlight = true;
         b.collisionCnt = 0;
      });
      // The chunk covers 0x100000 up to but not including 0x140000. An IO from 0xF0000 of 0x10000
      // bytes ends at 0x100000 and only touches it, while 0x200 bytes more reach its first block.
      // At the other end 0x13FE00 is the last block inside and 0x140000 the first one outside.
      struct {
         const char *what;
         uint64_t offset, length;
         TARVO_Status expect;
      } cases[] = {
          {"ends exactly at the chunk", 0xF0000, 0x10000, TARVO_SUCCESS},
          {"one block into the chunk", 0xF0000, 0x10200, TARVO_RETRY},
          {"inside the chunk", 0x120000, 0x1000, TARVO_RETRY},
          {"last block of the chunk", 0x13FE00, 0x200, TARVO_RETRY},
          {"starts right after the chunk", 0x140000, 0x1000, TARVO_SUCCESS},
      };
      for (auto &c : cases) {
         SCOPED_TRACE(c.what);
         for (bool write : {true, false}) {
            tarvo::LogCapture capture;
            GuestIO io(disk.get(), write, c.offset, {c.length});
            io.Start();
            ASSERT_TRUE(io.Wait());
            EXPECT_EQ(io.Status(), c.expect);
            EXPECT_EQ(io.Completions(), 1);
            // Compared with the expected outcome instead of just required, so the accepted IOs are
            // also shown to log no refusal.
            EXPECT_EQ(capture.Contains("QuorvelIODataQInsertLocked: Not inserting "),
                      c.expect == TARVO_RETRY);
            EXPECT_EQ(capture.Contains("now since it might collide with an on-going BIPE "
                                       "operation. Please retry.\n"),
                      c.expect == TARVO_RETRY);
         }
      }
      // While the run is in the running state, an overlapping IO is turned away and not counted.
      // The run has no need to wait for an IO that never entered the queue.
      conv.Locked([](QuorvelBIPEGlobalState &b) { EXPECT_EQ(b.collisionCnt, 0u); });
   }
   CloseAndCheck(disk);
}

TEST_F(IOPathTest, IOOverlappingAChunkAPausedRunWaitsOnJoinsTheCount)
{
   std::unique_ptr<tarvo::Disk> disk = OpenDisk(0, true);
   GateGuard guard;
   QuorvelPrivateData *pd = PD(disk.get());
   // Nothing the run would queue may run against the hand-made record; count the attempts instead.
   tarvo::FailNth(tarvo::Fault::WorkQueue, 1, TARVO_FAILURE, true);
   tarvo::ResetOpCounts();
   {
      HandConversion conv(pd, QuorvelBIPEOp::encrypt, 0x100000);
      conv.Locked([](QuorvelBIPEGlobalState &b) {
         b.chunkInFlight = true;
         b.collisionCnt = 2;
      });
      conv.LockedRun([](QuorvelBIPERun &r) { r.state = QuorvelBIPERunState::paused; });
      tarvo::LogCapture capture;
      GateTake(true);
      GuestIO io(disk.get(), true, 0x13F000, {0x2000});
      io.Start();
      while (GateTakenCount() < 1) {
         std::this_thread::sleep_for(milliseconds(1));
      }
      EXPECT_EQ(
          capture.Count("QuorvelIODataQInsertLocked: Updating collisionCnt from 0x2 to 0x3.\n"),
          1u);
      conv.Locked([](QuorvelBIPEGlobalState &b) {
         EXPECT_EQ(b.collisionCnt, 3u);
         // The two the run counted have gone meanwhile.
         b.collisionCnt = 1;
      });
      GateTake(false);
      GateReleaseAll();
      ASSERT_TRUE(io.Wait());
      EXPECT_EQ(io.Status(), TARVO_SUCCESS);
      disk->Drain();
      conv.Locked([](QuorvelBIPEGlobalState &b) { EXPECT_EQ(b.collisionCnt, 0u); });
      conv.LockedRun([](QuorvelBIPERun &r) {
         // The restart was tried and, as every queueing fails here, halted the run.
         EXPECT_EQ(r.state, QuorvelBIPERunState::idle);
      });
      EXPECT_EQ(tarvo::OpCount(tarvo::Fault::WorkQueue), 1u);
   }
   tarvo::ClearFaults();
   CloseAndCheck(disk);
}

// A real recrypt pauses on a guest write held over its first chunk; the restart that the write's
// departure (its completion, or a reset) queues fails. The run must end halted and tell its
// requester, or it stays running with nothing queued and the close waits for it forever.
TEST_F(IOPathTest, APausedRunWhoseRestartCannotBeQueuedHalts)
{
   struct Case {
      const char *what;
      bool reset;  // the write leaves the queue by a reset, not by its completion
   } cases[] = {
       {"the write completes", false},
       {"the write is reset", true},
   };
   const uint32_t recrypt = QuorvelBIPEOp::recrypt;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<tarvo::Disk> disk = OpenDisk(0, true);
      GateGuard guard;
      QuorvelPrivateData *pd = PD(disk.get());
      // The write is encrypted and completed on the thread at hand, so the only queueing after
      // the pause is the run's restart.
      SetWorkerMode(disk.get(), 1);
      GateTake(true);
      GateSetAbort(GateAbort::Ignore);
      GuestIO io(disk.get(), true, 0x1000, {0x2000}, 8);
      io.Start();
      while (GateTakenCount() < 1) {
         std::this_thread::sleep_for(milliseconds(1));
      }
      GateSettle(disk->Handle(filter_));

      std::atomic<int> completions{0};
      std::atomic<TARVO_Status> runStatus{TARVO_SUCCESS};
      std::atomic<bool> calledUnlocked{false};
      ASSERT_EQ(disk->PrivateOp(filter_, &recrypt, sizeof recrypt, nullptr,
                                [&](TARVO_Status s) {
                                   // The disk's mutex is not held by anyone, this thread included.
                                   if (pthread_mutex_trylock(&pd->mutex) == 0) {
                                      pthread_mutex_unlock(&pd->mutex);
                                      calledUnlocked = true;
                                   }
                                   runStatus = s;
                                   completions++;
                                }),
                TARVO_ASYNC);
      QuorvelBIPERunState state = QuorvelBIPERunState::running;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (state != QuorvelBIPERunState::paused && std::chrono::steady_clock::now() < until) {
         std::this_thread::sleep_for(milliseconds(1));
         pthread_mutex_lock(&pd->mutex);
         state = pd->bipeGlobalState != nullptr ? pd->bipeRun.state : state;
         pthread_mutex_unlock(&pd->mutex);
      }
      ASSERT_EQ(state, QuorvelBIPERunState::paused);

      tarvo::LogCapture capture;
      tarvo::FailNth(tarvo::Fault::WorkQueue, 1, TARVO_NO_MEMORY);
      tarvo::ResetOpCounts();
      if (c.reset) {
         disk->ResetIOs(8);
         // The gate ignores the abort, so the write may still land: the run keeps waiting for it
         // and the restart (and its failure) comes with the write's last release.
         EXPECT_EQ(completions.load(), 0)
             << "the reset restarted the run while the write can still land";
         EXPECT_EQ(tarvo::OpCount(tarvo::Fault::WorkQueue), 0u);
      }
      GateTake(false);
      GateReleaseAll();
      ASSERT_TRUE(io.Wait());
      EXPECT_EQ(io.Completions(), 1);
      disk->Drain();
      EXPECT_EQ(tarvo::OpCount(tarvo::Fault::WorkQueue), 1u);
      EXPECT_EQ(capture.Count("QuorvelIODataQRemoveLocked: TARVO_WorkQueue failed with 2.\n"), 1u);
      EXPECT_EQ(completions.load(), 1);
      EXPECT_EQ(runStatus.load(), TARVO_NO_MEMORY);
      EXPECT_TRUE(calledUnlocked.load());

      pthread_mutex_lock(&pd->mutex);
      ASSERT_NE(pd->bipeGlobalState, nullptr);
      state = pd->bipeRun.state;
      // Halted before its chunk was read: nothing half-written, so the fence is gone; the run
      // keeps the sidecar as every halted run does.
      EXPECT_FALSE(pd->bipeGlobalState->chunkInFlight);
      EXPECT_EQ(pd->bipePrivateState, nullptr);
      EXPECT_TRUE(pd->bipeRun.sidecarBeingModified);
      pthread_mutex_unlock(&pd->mutex);
      if (state != QuorvelBIPERunState::idle) {
         // Its close would wait for a chain that does not exist.
         (void)disk.release();
         FAIL() << "the run was left in state " << uint32_t(state);
      }

      // A new request is refused as after any halt, through its own completion.
      std::atomic<int> laterCompletions{0};
      std::atomic<TARVO_Status> laterStatus{TARVO_SUCCESS};
      EXPECT_EQ(disk->PrivateOp(filter_, &recrypt, sizeof recrypt, nullptr,
                                [&](TARVO_Status s) {
                                   laterStatus = s;
                                   laterCompletions++;
                                }),
                TARVO_ASYNC);
      EXPECT_EQ(laterCompletions.load(), 1);
      EXPECT_EQ(laterStatus.load(), TARVO_FAILURE);

      CloseAndCheck(disk);
      EXPECT_EQ(completions.load(), 1);
   }
}

}  // namespace
}  // namespace quorveltest

namespace quorveltest {
namespace {

// A host may close the disk as soon as the last guest IO has completed: whatever the worker mode,
// every IO is complete by then and nothing is left in the disk's heap.
TEST_F(IOPathTest, CloseRightAfterTheLastCompletionLeavesNothingBehind)
{
   for (int round = 0; round < 10; round++) {
      SCOPED_TRACE(round);
      std::unique_ptr<tarvo::Disk> disk = OpenDisk();
      // Ten rounds go through modes 0, 1 and 2 in turn, so each mode comes up at least three
      // times.
      SetWorkerMode(disk.get(), round % 3);
      std::vector<std::unique_ptr<GuestIO>> ios;
      // Writes and reads alternate over neighbouring ranges of 0x20000 bytes that do not overlap,
      // so the IOs can finish in any order without affecting each other.
      for (int i = 0; i < 32; i++) {
         ios.push_back(std::make_unique<GuestIO>(disk.get(), i % 2 == 0, uint64_t(i) * 0x20000,
                                                 std::vector<uint64_t>{0x20000}));
         ios.back()->Start();
      }
      // The test does not wait for the IOs one by one. The close follows directly on the drain,
      // which leaves no time for late clean-up to hide a release that comes after the completion.
      disk->Drain();
      EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
      for (auto &io : ios) {
         EXPECT_EQ(io->Completions(), 1);
         EXPECT_EQ(io->Status(), TARVO_SUCCESS);
      }
      // The guest IOs and the disk are let go before the leak check, so that whatever it still
      // finds was left behind by the IO path.
      ios.clear();
      disk.reset();
      ExpectNoLeaks();
   }
}

}  // namespace
}  // namespace quorveltest
