// The private operation and the setup's caller contract: refusals, bad input, noWork, a second
// request while the sidecar is being modified, resume of an existing record, and setup failures
// driven through the stand-in's fault injection.
#include "tests/encryption/bipe/bipe_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace bipetest {
namespace {

constexpr uint64_t kSize = 2 << 20;

class SetupTest : public BipeTest {
 protected:
   // An image holding data, attached as an existing disk (its sidecar asks for an encrypt).
   std::unique_ptr<tarvo::Disk>
   ExistingDisk(uint8_t openFlags = 0, bool unstun = true)
   {
      plain_ = MakeImage(image_, kSize, {{0, kSize / 2}, {kSize - 8192, 8192}});
      std::unique_ptr<tarvo::Disk> disk = BindDisk(image_);
      EXPECT_EQ(disk->Attach(filter_, {}, 0), TARVO_SUCCESS);
      EXPECT_EQ(disk->Open(openFlags), TARVO_SUCCESS);
      if (unstun) {
         disk->Unstun();
      }
      return disk;
   }
   std::unique_ptr<tarvo::Disk>
   NewDisk(uint64_t size = kSize)
   {
      EXPECT_EQ(tarvo::CreateImage(image_, size, true), TARVO_SUCCESS);
      plain_.assign(size, 0);
      std::unique_ptr<tarvo::Disk> disk = BindDisk(image_);
      EXPECT_EQ(disk->Attach(filter_, {}, TARVO_OPEN_NEW), TARVO_SUCCESS);
      EXPECT_EQ(disk->Open(), TARVO_SUCCESS);
      disk->Unstun();
      return disk;
   }
   std::vector<uint8_t> plain_;
};

struct ContractCase {
   const char *what;
   bool existingDisk;  // else a new disk with a plain sidecar
   uint8_t openFlags;
   bool unstun;  // the framework's first unstun happened
   std::vector<uint8_t> data;
   bool nullData;
   bool withCompletion;
   TARVO_Status returned;
   TARVO_Status completed;  // when withCompletion
   const char *line;        // logged exactly once
};

std::vector<uint8_t>
Code(uint32_t c)
{
   std::vector<uint8_t> v(4);
   memcpy(v.data(), &c, 4);
   return v;
}

// The longer form of the request: the code, a version and a chunk size.
std::vector<uint8_t>
Sized(uint32_t c, uint32_t version, uint64_t chunk)
{
   QuorvelBIPERequest r = {c, version, chunk};
   std::vector<uint8_t> v(sizeof r);
   memcpy(v.data(), &r, sizeof r);
   return v;
}

const char *const kBadSized =
    "QuorvelDiskPrivateOp: Bad input provided: request version %u with a chunk size of 0x%lx "
    "bytes (version 1 takes a multiple of 0x40000 up to 0x800000).\n";

std::string
BadSizedLine(uint32_t version, uint64_t chunk)
{
   char line[256];
   snprintf(line, sizeof line, kBadSized, version, (unsigned long)chunk);
   return line;
}

// The lines of the refused longer requests below, kept for the whole run.
const std::string kUnknownVersionLine = BadSizedLine(2, 0x400000);
const std::string kNotAMultipleLine = BadSizedLine(1, 0x60000);
const std::string kTooLargeLine = BadSizedLine(1, 0x1000000);

class ContractTest : public SetupTest, public ::testing::WithParamInterface<ContractCase> {};

TEST_P(ContractTest, EndsAsTheContractSays)
{
   const ContractCase &c = GetParam();
   std::unique_ptr<tarvo::Disk> disk =
       c.existingDisk ? ExistingDisk(c.openFlags, c.unstun) : NewDisk();
   tarvo::LogCapture log;
   Request r;
   bool doneAtReturn = false;
   TARVO_Status s =
       disk->PrivateOp(filter_, c.nullData ? nullptr : c.data.data(), uint32_t(c.data.size()),
                       nullptr, c.withCompletion ? r.Completion() : tarvo::CompletionFn());
   doneAtReturn = r.Done();
   EXPECT_EQ(s, c.returned);
   if (c.withCompletion) {
      EXPECT_TRUE(doneAtReturn) << "the refusal reaches the completion before the call returns";
      EXPECT_EQ(r.status, c.completed);
   }
   EXPECT_EQ(log.Count(c.line), 1u) << c.line;
   // Nothing changed: no run, and the sidecar is free for the next request.
   BipeSnapshot snap = Snapshot(disk.get(), filter_);
   EXPECT_FALSE(snap.sidecarBeingModified);
   EXPECT_FALSE(snap.privateState);
   EXPECT_EQ(ReadSidecar(image_).version, c.existingDisk ? 2u : 1u);
   disk.reset();
   ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(
    PrivateOp, ContractTest,
    ::testing::Values(
        ContractCase{"length8", true, 0, true, std::vector<uint8_t>(8), false, true, TARVO_ASYNC,
                     TARVO_BAD_PARAM, "QuorvelDiskPrivateOp: Bad input provided.\n"},
        ContractCase{"length8NoCompletion", true, 0, true, std::vector<uint8_t>(8), false, false,
                     TARVO_BAD_PARAM, 0, "QuorvelDiskPrivateOp: Bad input provided.\n"},
        ContractCase{"nullData", true, 0, true, Code(1), true, true, TARVO_ASYNC, TARVO_BAD_PARAM,
                     "QuorvelDiskPrivateOp: Bad input provided.\n"},
        ContractCase{"decryptCode", true, 0, true, Code(2), false, true, TARVO_ASYNC,
                     TARVO_BAD_PARAM,
                     "QuorvelDiskPrivateOp: Private operation can only for encrypt or recrypt.\n"},
        ContractCase{"decryptCodeNoCompletion", true, 0, true, Code(2), false, false,
                     TARVO_BAD_PARAM, 0,
                     "QuorvelDiskPrivateOp: Private operation can only for encrypt or recrypt.\n"},
        ContractCase{"unknownCode", true, 0, true, Code(7), false, true, TARVO_ASYNC,
                     TARVO_BAD_PARAM,
                     "QuorvelDiskPrivateOp: Private operation can only for encrypt or recrypt.\n"},
        ContractCase{"beforeFirstUnstun", true, 0, false, Code(1), false, true, TARVO_ASYNC,
                     TARVO_REFUSED,
                     "QuorvelBIPESetupSanityChecks: Cannot perform BIPE encrypt when stunned.\n"},
        ContractCase{"noCompletion", true, 0, true, Code(3), false, false, TARVO_REFUSED, 0,
                     "QuorvelBIPESetupSanityChecks: Cannot perform BIPE recrypt without "
                     "completion function.\n"},
        ContractCase{"readOnlyOpen", true, TARVO_OPEN_RDONLY, true, Code(1), false, true,
                     TARVO_ASYNC, TARVO_REFUSED,
                     "QuorvelBIPESetupSanityChecks: Cannot perform BIPE encrypt when disk is "
                     "opened in RDONLY mode.\n"},
        ContractCase{"noIOOpen", true, TARVO_OPEN_NOIO, true, Code(3), false, true, TARVO_ASYNC,
                     TARVO_REFUSED,
                     "QuorvelBIPESetupSanityChecks: Cannot perform BIPE recrypt when disk is "
                     "opened in NOIO mode.\n"},
        ContractCase{"otherOperationPending", true, 0, true, Code(3), false, true, TARVO_ASYNC,
                     TARVO_REFUSED,
                     "QuorvelBIPESetup: Cannot perform BIPE recrypt unless previous BIPE encrypt "
                     "is done.\n"},
        ContractCase{"encryptOnPlainSidecar", false, 0, true, Code(1), false, true, TARVO_ASYNC,
                     TARVO_SUCCESS, "QuorvelDiskPrivateOp: Exit.\n"},
        ContractCase{"sizedUnknownVersion", true, 0, true, Sized(1, 2, 0x400000), false, true,
                     TARVO_ASYNC, TARVO_BAD_PARAM, kUnknownVersionLine.c_str()},
        ContractCase{"sizedNotAMultiple", true, 0, true, Sized(1, 1, 0x60000), false, true,
                     TARVO_ASYNC, TARVO_BAD_PARAM, kNotAMultipleLine.c_str()},
        ContractCase{"sizedTooLarge", true, 0, true, Sized(3, 1, 0x1000000), false, false,
                     TARVO_BAD_PARAM, 0, kTooLargeLine.c_str()},
        // A sized decrypt request only names the chunk size the next detach's decrypt begins
        // with: it starts nothing and changes nothing on the disk.
        ContractCase{"sizedDecryptCode", true, 0, true, Sized(2, 1, 0x400000), false, true,
                     TARVO_ASYNC, TARVO_SUCCESS,
                     "QuorvelDiskPrivateOp: The next decrypt begins with chunks of 0x400000 "
                     "bytes.\n"},
        ContractCase{"sizedDecryptCodeNoCompletion", true, 0, true, Sized(2, 1, 0x400000), false,
                     false, TARVO_BAD_PARAM, 0,
                     "QuorvelDiskPrivateOp: Bad input provided: no completion function.\n"}),
    [](const ::testing::TestParamInfo<ContractCase> &info) {
       return std::string(info.param.what);
    });

TEST_F(SetupTest, SecondRequestWhileRunningEndsWithFailure)
{
   std::unique_ptr<tarvo::Disk> disk = ExistingDisk();
   tarvo::LogCapture log;
   Request first;
   Request second;

   // Hold the run's first chunk read so the run is certainly on when the second request comes.
   tarvo::HoldIOs(true);
   ASSERT_EQ(StartOp(disk.get(), filter_, 1, &first), TARVO_ASYNC);
   ASSERT_TRUE(WaitFor([] { return tarvo::HeldIOCount() >= 1; }));
   EXPECT_EQ(StartOp(disk.get(), filter_, 1, &second), TARVO_ASYNC);
   EXPECT_TRUE(second.Done());
   EXPECT_EQ(second.status, TARVO_FAILURE);
   EXPECT_EQ(log.Count("QuorvelBIPESetup: Cannot proceed as sidecar is already being modified.\n"),
             1u);
   tarvo::HoldIOs(false);
   tarvo::ReleaseHeldIOs();
   ASSERT_TRUE(first.Wait());
   EXPECT_EQ(first.status, TARVO_SUCCESS);
   EXPECT_EQ(ReadAll(disk.get(), kSize), plain_);
   disk.reset();
   ExpectNoLeaks();
}

// A run that halted keeps its record: further requests end with 1 until the disk is opened
// again, and the next open's request resumes at the recorded offset instead of starting over.
TEST_F(SetupTest, HaltedRunResumesAfterReopenAtItsOffset)
{
   std::unique_ptr<tarvo::Disk> disk = ExistingDisk();
   Request halted;
   halted.failAt = 25;
   halted.progressResult = TARVO_NOT_SUPPORTED;
   ASSERT_EQ(StartOp(disk.get(), filter_, 1, &halted), TARVO_ASYNC);
   ASSERT_TRUE(halted.Wait());
   EXPECT_EQ(halted.status, TARVO_NOT_SUPPORTED);
   BipeSnapshot snap = Snapshot(disk.get(), filter_);
   ASSERT_TRUE(snap.exists);
   EXPECT_EQ(snap.state, QuorvelBIPERunState::idle);
   EXPECT_FALSE(snap.chunkInFlight);
   EXPECT_TRUE(snap.sidecarBeingModified);
   uint64_t haltedAt = snap.offset;
   EXPECT_GT(haltedAt, 0u);
   EXPECT_LT(haltedAt, kSize);

   Request refused;
   ASSERT_EQ(StartOp(disk.get(), filter_, 1, &refused), TARVO_ASYNC);
   EXPECT_EQ(refused.status, TARVO_FAILURE);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   disk.reset();

   disk = OpenStacked(image_, filter_);
   ASSERT_NE(disk, nullptr);
   UnstunSettled(disk.get(), filter_);
   EXPECT_EQ(Snapshot(disk.get(), filter_).offset, haltedAt);
   tarvo::ResetImageIOStats();
   Request resumed;
   ASSERT_EQ(StartOp(disk.get(), filter_, 1, &resumed), TARVO_ASYNC);
   ASSERT_TRUE(resumed.Wait());
   EXPECT_EQ(resumed.status, TARVO_SUCCESS);
   ASSERT_FALSE(resumed.progress.empty());
   EXPECT_GE(resumed.progress.front(), haltedAt * 100 / kSize);
   EXPECT_EQ(resumed.progress.back(), 100u);
   // Only what lay beyond the halt was read again.
   EXPECT_LE(tarvo::GetImageIOStats().bytesRead, kSize - haltedAt);
   EXPECT_FALSE(Snapshot(disk.get(), filter_).exists);
   EXPECT_EQ(ReadSidecar(image_).version, 1u);
   EXPECT_EQ(ReadAll(disk.get(), kSize), plain_);
   disk.reset();
   ExpectNoLeaks();
}

// Every heap allocation, sidecar write and work-queue call of a recrypt's setup and run, failed in
// turn: each attempt ends through the completion function with the failure, leaves nothing
// behind, and after a reopen the recrypt completes with the data intact.
TEST_F(SetupTest, RecryptSurvivesEveryInjectedFailure)
{
   struct Kind {
      tarvo::Fault fault;
      TARVO_Status status;
   };
   const Kind kinds[] = {{tarvo::Fault::HeapAlloc, TARVO_NO_MEMORY},
                         {tarvo::Fault::SidecarWrite, TARVO_FAILURE},
                         {tarvo::Fault::SidecarRead, TARVO_FAILURE},
                         {tarvo::Fault::WorkQueue, TARVO_NO_MEMORY}};
   const uint64_t size = 2 * kChunk;
   {
      std::unique_ptr<tarvo::Disk> disk = NewDisk(size);
      plain_ = std::vector<uint8_t>(size);
      FillPattern(plain_.data(), 0, size, 7);
      ASSERT_EQ(disk->Write(0, plain_.data(), size), TARVO_SUCCESS);
   }
   for (const Kind &kind : kinds) {
      bool succeeded = false;
      for (uint64_t nth = 1; !succeeded && nth < 400; nth++) {
         SCOPED_TRACE(testing::Message() << "fault " << uint32_t(kind.fault) << " nth " << nth);
         std::unique_ptr<tarvo::Disk> disk = OpenStacked(image_, filter_);
         ASSERT_NE(disk, nullptr);
         UnstunSettled(disk.get(), filter_);
         Request r;
         tarvo::FailNth(kind.fault, nth, kind.status);
         TARVO_Status s = StartOp(disk.get(), filter_, 3, &r);
         ASSERT_EQ(s, TARVO_ASYNC);
         ASSERT_TRUE(r.Wait());
         tarvo::ClearFaults();
         succeeded = r.status == TARVO_SUCCESS;
         if (!succeeded) {
            ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
            disk = OpenStacked(image_, filter_);
            ASSERT_NE(disk, nullptr);
            UnstunSettled(disk.get(), filter_);
            Request again;
            ASSERT_EQ(StartOp(disk.get(), filter_, 3, &again), TARVO_ASYNC);
            ASSERT_TRUE(again.Wait());
            ASSERT_EQ(again.status, TARVO_SUCCESS);
         }
         EXPECT_EQ(ReadSidecar(image_).version, 1u);
         ASSERT_EQ(ReadAll(disk.get(), size), plain_);
         disk.reset();
         std::vector<uint8_t> key = ReadSidecar(image_).key;
         ASSERT_EQ(DecodeImage(image_, size, key, key, size), plain_);
         ExpectNoLeaks();
      }
      EXPECT_TRUE(succeeded);
   }
}

// Patches `bytes` into the sidecar file at `offset`.
void
PatchSidecar(const std::string &path, uint64_t offset, const void *bytes, size_t length)
{
   FILE *f = fopen(path.c_str(), "r+b");
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(fseek(f, long(offset), SEEK_SET), 0);
   ASSERT_EQ(fwrite(bytes, 1, length, f), length);
   ASSERT_EQ(fclose(f), 0);
}

// The requester of a resume right after a crash in the middle of a chunk does not race the first
// unstun's repair: its setup waits until the replay has saved its progress and let go of the
// sidecar, instead of being refused because the sidecar is being modified.
TEST_F(SetupTest, ResumeRightAfterACrashWaitsForTheRepair)
{
   plain_ = HalfWrittenEncrypt(filter_, image_, kSize);

   std::unique_ptr<tarvo::Disk> disk = OpenStacked(image_, filter_);
   ASSERT_NE(disk, nullptr);
   tarvo::HoldIOs(true);
   disk->Unstun();
   ASSERT_TRUE(WaitFor([] { return tarvo::HeldIOCount() == 1; })) << "the replay write";
   tarvo::LogCapture log;
   // The replay write reaches the disk only a while after the request has been made.
   std::thread releaser([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      tarvo::HoldIOs(false);
      tarvo::ReleaseHeldIOs();
   });
   Request r;
   TARVO_Status s = StartOp(disk.get(), filter_, QuorvelBIPEOp::encrypt, &r);
   releaser.join();
   EXPECT_EQ(s, TARVO_ASYNC);
   ASSERT_TRUE(r.Wait());
   EXPECT_EQ(r.status, TARVO_SUCCESS);
   EXPECT_EQ(log.Count("QuorvelBIPESetup: Cannot proceed as sidecar is already being modified.\n"),
             0u);
   EXPECT_EQ(log.Count("QuorvelBIPEReplayCBWork: The data inconsistency has been fixed.\n"), 1u);
   EXPECT_EQ(ReadAll(disk.get(), kSize), plain_);
   disk.reset();
   SidecarView sc = ReadSidecar(image_);
   EXPECT_EQ(sc.version, 1u);
   EXPECT_EQ(DecodeImage(image_, kSize, sc.key, {}, kSize), plain_);
   ExpectNoLeaks();
}

// A conversion header with operation 0 passes the open rules, but nothing writes it: the sidecar
// is damaged. The open says so and what can be done; no request can start, resume or replace the
// conversion, and no repair writes anything.
TEST_F(SetupTest, DamagedSidecarWithOperationZeroSaysSo)
{
   plain_ = HalfWrittenEncrypt(filter_, image_, kSize);
   // Operation 0 is held to the recrypt rules: a second key section in the other slot.
   const uint32_t zero = 0;
   const uint64_t extraOffset = 0x2000;
   const uint32_t extraLength = 85;
   PatchSidecar(SidecarPath(), 112, &zero, sizeof zero);
   PatchSidecar(SidecarPath(), 116, &extraOffset, sizeof extraOffset);
   PatchSidecar(SidecarPath(), 124, &extraLength, sizeof extraLength);
   const std::vector<uint8_t> rawBefore = ReadRaw(image_, 0, kSize);

   tarvo::LogCapture log;
   std::unique_ptr<tarvo::Disk> disk = OpenStacked(image_, filter_);
   ASSERT_NE(disk, nullptr);
   EXPECT_TRUE(log.Contains("QuorvelDiskOpen: The sidecar of disk "));
   EXPECT_TRUE(
       log.Contains("is damaged: its conversion header records the unknown operation 0, so "
                    "the disk cannot be converted, the filter cannot be removed and reads "
                    "may return wrong data. Restore the sidecar from a backup copy.\n"));
   disk->Unstun();
   EXPECT_TRUE(log.Contains("which cannot be repaired. Restore the sidecar from a backup.\n"));
   EXPECT_TRUE(Snapshot(disk.get(), filter_).chunkInFlight);

   for (uint32_t op : {uint32_t(QuorvelBIPEOp::encrypt), uint32_t(QuorvelBIPEOp::recrypt), 0u}) {
      SCOPED_TRACE(op == 0 ? "removal" : op == 1 ? "encrypt" : "recrypt");
      Request r;
      TARVO_Status s =
          op == 0 ? StartDecrypt(disk.get(), filter_, &r) : StartOp(disk.get(), filter_, op, &r);
      EXPECT_EQ(s, TARVO_ASYNC);
      ASSERT_TRUE(r.Wait());
      EXPECT_EQ(r.status, TARVO_FAILURE);
      EXPECT_FALSE(Snapshot(disk.get(), filter_).sidecarBeingModified);
   }
   EXPECT_EQ(log.Count("QuorvelBIPESetup: Cannot perform BIPE encrypt: the sidecar is damaged, it "
                       "records a conversion with unknown operation 0. Restore the sidecar from a "
                       "backup copy.\n"),
             1u);
   EXPECT_EQ(log.Count("QuorvelBIPESetup: Cannot perform BIPE decrypt: the sidecar is damaged, it "
                       "records a conversion with unknown operation 0. Restore the sidecar from a "
                       "backup copy.\n"),
             1u);
   disk.reset();
   EXPECT_EQ(ReadRaw(image_, 0, kSize), rawBefore) << "nothing was written to a damaged disk";
   ExpectNoLeaks();
}

// A disk whose size is not a whole number of 512-byte blocks (an image resized after the attach)
// would never finish converting: the request is refused at once.
TEST_F(SetupTest, ConversionOfADiskWithAPartialBlockIsRefused)
{
   plain_ = MakeImage(image_, kSize, {{0, kSize / 2}});
   {
      std::unique_ptr<tarvo::Disk> disk = BindDisk(image_);
      ASSERT_EQ(disk->Attach(filter_, {}, 0), TARVO_SUCCESS);
   }
   ASSERT_EQ(truncate(image_.c_str(), off_t(kSize + 100)), 0);
   std::unique_ptr<tarvo::Disk> disk = OpenStacked(image_, filter_);
   ASSERT_NE(disk, nullptr);
   disk->Unstun();
   tarvo::LogCapture log;
   Request r;
   EXPECT_EQ(StartOp(disk.get(), filter_, QuorvelBIPEOp::encrypt, &r), TARVO_ASYNC);
   if (!r.Wait(30)) {
      // A run that cannot end would make the close wait for it forever.
      (void)disk.release();
      FAIL() << "the conversion of a disk with a partial block did not end";
   }
   EXPECT_EQ(r.status, TARVO_REFUSED);
   EXPECT_EQ(log.Count("QuorvelBIPESetupSanityChecks: Cannot perform BIPE encrypt on a disk whose "
                       "size of 2097252 bytes is not a multiple of 512 bytes.\n"),
             1u);
   disk.reset();
   ExpectNoLeaks();
}

std::vector<uint8_t>
ReadFileBytes(const std::string &path)
{
   std::vector<uint8_t> bytes;
   FILE *f = fopen(path.c_str(), "rb");
   if (f == nullptr) {
      return bytes;
   }
   uint8_t buffer[65536];
   size_t n = 0;
   while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
      bytes.insert(bytes.end(), buffer, buffer + n);
   }
   fclose(f);
   return bytes;
}

bool
Contains(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle)
{
   return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// An encrypted disk with data written through the filter, open and unstunned.
std::unique_ptr<tarvo::Disk>
EncryptedDisk(tarvo::Filter *filter, const std::string &image, std::vector<uint8_t> *plain)
{
   EXPECT_EQ(tarvo::CreateImage(image, kSize, true), TARVO_SUCCESS);
   std::unique_ptr<tarvo::Disk> disk = BindDisk(image);
   EXPECT_EQ(disk->Attach(filter, {}, TARVO_OPEN_NEW), TARVO_SUCCESS);
   EXPECT_EQ(disk->Open(), TARVO_SUCCESS);
   disk->Unstun();
   plain->assign(kSize, 0);
   FillPattern(plain->data(), 0, kSize, 4);
   EXPECT_EQ(disk->Write(0, plain->data(), kSize), TARVO_SUCCESS);
   return disk;
}

// A recrypt whose take-down stopped right after its commit write (every later sidecar write and
// the cut fail, as a crash there would leave it): the sidecar is plain with the new key, but the
// old key still sits readable in the other slot. A read-write open finishes the take-down.
TEST_F(SetupTest, OpenFinishesAnInterruptedRecryptTakeDown)
{
   // A first run counts the sidecar writes up to the take-down's commit write: the last five are
   // the commit, the zeroed journal, the shred's header and key writes and the zeroed half.
   std::vector<uint8_t> plain;
   std::unique_ptr<tarvo::Disk> disk = EncryptedDisk(filter_, image_, &plain);
   tarvo::RecordSidecarWrites(true);
   tarvo::ClearSidecarWrites();
   Request first;
   ASSERT_EQ(StartOp(disk.get(), filter_, QuorvelBIPEOp::recrypt, &first), TARVO_ASYNC);
   ASSERT_TRUE(first.Wait());
   ASSERT_EQ(first.status, TARVO_SUCCESS);
   std::vector<tarvo::SidecarWriteRecord> writes = tarvo::SidecarWrites();
   tarvo::RecordSidecarWrites(false);
   ASSERT_GE(writes.size(), 5u);
   const uint64_t commit = writes.size() - 4;  // 1-based
   ASSERT_EQ(writes[commit - 1].offset, 0u);
   ASSERT_EQ(writes[commit].offset, 0x3000u) << "the zeroed journal follows the commit";
   disk.reset();

   const std::string image = dir_ + "/second.img";
   disk = EncryptedDisk(filter_, image, &plain);
   const std::string sidecar = tarvo::SidecarPath(image, kFilterName, 1);
   const std::vector<uint8_t> oldKey = ReadSidecar(image).key;
   ASSERT_EQ(oldKey.size(), 64u);
   tarvo::FailNth(tarvo::Fault::SidecarWrite, commit + 1, TARVO_FAILURE, true);
   // The set-up grows the file once; the take-down's cut is the next size change.
   tarvo::FailNth(tarvo::Fault::SidecarSetSize, 2, TARVO_FAILURE, true);
   Request r;
   ASSERT_EQ(StartOp(disk.get(), filter_, QuorvelBIPEOp::recrypt, &r), TARVO_ASYNC);
   ASSERT_TRUE(r.Wait());
   EXPECT_EQ(r.status, TARVO_SUCCESS) << "the take-down's steps after its commit are not checked";
   tarvo::ClearFaults();
   disk.reset();
   SidecarView sc = ReadSidecar(image);
   ASSERT_EQ(sc.version, 1u);
   const std::vector<uint8_t> newKey = sc.key;
   std::vector<uint8_t> file = ReadFileBytes(sidecar);
   ASSERT_EQ(file.size(), 0x43000u);
   ASSERT_TRUE(Contains(file, oldKey)) << "the leftover this test is about";

   // A read-only open writes nothing.
   {
      std::unique_ptr<tarvo::Disk> ro = OpenStacked(image, filter_, TARVO_OPEN_RDONLY);
      ASSERT_NE(ro, nullptr);
      ASSERT_EQ(ro->Close(), TARVO_SUCCESS);
      EXPECT_EQ(ReadFileBytes(sidecar), file);
   }
   tarvo::LogCapture log;
   disk = OpenStacked(image, filter_);
   ASSERT_NE(disk, nullptr);
   EXPECT_TRUE(
       log.Contains("held what an interrupted conversion take-down left behind; finishing it "
                    "(journal zeroed, the unused key slot shredded) ended with 0.\n"));
   disk->Unstun();
   EXPECT_EQ(ReadAll(disk.get(), kSize), plain);
   disk.reset();

   file = ReadFileBytes(sidecar);
   EXPECT_FALSE(Contains(file, std::vector<uint8_t>(oldKey.begin(), oldKey.begin() + 16)));
   EXPECT_FALSE(Contains(file, std::vector<uint8_t>(oldKey.end() - 16, oldKey.end())));
   EXPECT_EQ(file.size(), 0x3000u) << "the new key's slot B is the end of a plain sidecar";
   EXPECT_TRUE(
       std::all_of(file.begin() + 64, file.begin() + 160, [](uint8_t b) { return b == 0; }));
   EXPECT_EQ(ReadSidecar(image).key, newKey);
   EXPECT_EQ(DecodeImage(image, kSize, newKey, newKey, kSize), plain);
   // Nothing more to finish on the next open.
   {
      tarvo::LogCapture again;
      disk = OpenStacked(image, filter_);
      ASSERT_NE(disk, nullptr);
      EXPECT_FALSE(again.Contains("interrupted conversion take-down"));
      disk.reset();
   }
   ExpectNoLeaks();
}

}  // namespace
}  // namespace bipetest
