// Private data creation and its unwinding, attach, detach, open and close of the encryption
// filter, and that no key byte ever reaches the log.
#include "tests/encryption/lifecycle/fixture.h"

#include "encryption/private_data.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorveltest {
namespace {

using tarvo::Fault;

const char kCreateFailedAttach[] = "QuorvelDiskAttach: QuorvelCreatePrivateData failed with %u.\n";

std::string
Format(const char *format, unsigned value)
{
   char buffer[512];
   snprintf(buffer, sizeof(buffer), format, value);
   return buffer;
}

// Collects one asynchronous completion.
struct Completion {
   std::mutex mutex;
   std::condition_variable cond;
   bool done = false;
   TARVO_Status status = TARVO_SUCCESS;

   tarvo::CompletionFn
   Fn()
   {
      return [this](TARVO_Status s) {
         std::lock_guard<std::mutex> lock(mutex);
         done = true;
         status = s;
         cond.notify_all();
      };
   }
   TARVO_Status
   Wait()
   {
      std::unique_lock<std::mutex> lock(mutex);
      cond.wait(lock, [this] { return done; });
      return status;
   }
};

// Polls `done` every millisecond for up to two seconds.
template <typename Done>
void
PollFor(Done done)
{
   for (int i = 0; i < 2000 && !done(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
}

class QuorvelLifecycleTest : public EncryptionDiskTest {
 protected:
   // An open, unstunned disk that held data (the image filled from `seed`) with its encrypt
   // started; the chain's first IO is held, so the run cannot end by itself.
   void
   StartHeldEncrypt(uint8_t seed, std::unique_ptr<tarvo::Disk> *disk, Completion *done)
   {
      FillImage(0, 0x100000, seed);
      *disk = AttachedDisk(false);
      ASSERT_EQ((*disk)->Open(), TARVO_SUCCESS);
      (*disk)->Unstun();
      tarvo::HoldIOs(true);
      uint32_t op = 1;  // encrypt
      ASSERT_EQ((*disk)->PrivateOp(filter_, &op, sizeof(op), nullptr, done->Fn()), TARVO_ASYNC);
      PollFor([] { return tarvo::HeldIOCount() != 0; });
      ASSERT_GT(tarvo::HeldIOCount(), 0u);
   }
};

std::vector<uint8_t>
ReadImage(const std::string &path, uint64_t offset, size_t length)
{
   std::vector<uint8_t> out(length);
   FILE *f = fopen(path.c_str(), "rb");
   if (f == nullptr) {
      return {};
   }
   if (fseek(f, (long)offset, SEEK_SET) != 0 || fread(out.data(), 1, length, f) != length) {
      out.clear();
   }
   fclose(f);
   return out;
}

// Each step of private data creation fails once; everything made before it is undone and the
// attach that asked for it fails with the step's status.
TEST_F(QuorvelLifecycleTest, CreationUnwindsEveryStep)
{
   struct Case {
      const char *what;
      Fault fault;
      uint64_t nth;
      TARVO_Status injected;
      TARVO_Status expected;
      std::vector<std::string> messages;
   };
   const std::vector<Case> cases = {
       {"heap creation",
        Fault::HeapCreate,
        1,
        TARVO_NO_MEMORY,
        TARVO_NO_MEMORY,
        {"QuorvelCreatePrivateData: TARVO_HeapCreate failed with 2.\n"}},
       {"global heap",
        Fault::HeapGlobalCreate,
        1,
        TARVO_FAILURE,
        TARVO_FAILURE,
        {"QuorvelCreatePrivateData: QuorvelCreateGlobalHeap failed with 1.\n"}},
       {"record allocation",
        Fault::HeapAlloc,
        1,
        TARVO_NO_MEMORY,
        TARVO_NO_MEMORY,
        {"QuorvelCreatePrivateData: TARVO_HeapAllocate failed for 'newpd'.\n"}},
       {"work group",
        Fault::WorkGroupAlloc,
        1,
        TARVO_NO_MEMORY,
        TARVO_NO_MEMORY,
        {"QuorvelCreatePrivateData: TARVO_WorkGroupAlloc failed with 2.\n"}},
       {"crypto state",
        Fault::HeapAlloc,
        2,
        TARVO_NO_MEMORY,
        TARVO_NO_MEMORY,
        {"Quorvel_CreateCryptoState: Quorvel_Alloc failed for 'newState'.\n",
         "QuorvelCreatePrivateData: Quorvel_CreateCryptoState failed with 2.\n"}},
       {"sidecar state",
        Fault::HeapAlloc,
        3,
        TARVO_NO_MEMORY,
        TARVO_NO_MEMORY,
        {"Quorvel_CreateSidecarState: Quorvel_Alloc failed for 'newState'.\n",
         "QuorvelCreatePrivateData: Quorvel_CreateSidecarState failed with 2.\n"}},
   };
   std::unique_ptr<tarvo::Disk> disk = NewDisk();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      tarvo::LogCapture log;
      tarvo::FailNth(c.fault, c.nth, c.injected);
      EXPECT_EQ(disk->Attach(filter_, {}, TARVO_OPEN_NEW), c.expected);
      tarvo::ClearFaults();
      for (const std::string &m : c.messages) {
         EXPECT_EQ(log.Count(m), 1u) << m;
      }
      EXPECT_EQ(log.Count(Format(kCreateFailedAttach, c.expected)), 1u);
      EXPECT_TRUE(log.Contains("QuorvelDiskAttach: Exit: For disk handle "));
      EXPECT_FALSE(SidecarExists());
      ExpectNoLeaks();
   }
   // The filter still works after every failure, including a fresh global heap.
   ASSERT_EQ(disk->Attach(filter_, {}, TARVO_OPEN_NEW), TARVO_SUCCESS);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   ExpectNoLeaks();
}

TEST_F(QuorvelLifecycleTest, AttachWritesPlainOrPendingEncryptSidecar)
{
   for (bool newDisk : {true, false}) {
      SCOPED_TRACE(newDisk ? "new disk" : "disk with data");
      tarvo::LogCapture log;
      std::unique_ptr<tarvo::Disk> disk = AttachedDisk(newDisk);
      ASSERT_TRUE(SidecarExists());
      // Version 1: plain; 2: the sidecar asks for an in-place encrypt.
      EXPECT_EQ(SidecarVersion(), newDisk ? 1u : 2u);
      EXPECT_TRUE(log.Contains("QuorvelDiskAttach: Enter: For disk handle "));
      EXPECT_TRUE(log.Contains("QuorvelDiskAttach: Exit: For disk handle "));
      // Nothing stays in memory after attach.
      ExpectNoLeaks();
      ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
      EXPECT_FALSE(SidecarExists());
   }
}

// A disk that is not a whole number of 512-byte blocks could never be converted to its end; the
// attach refuses it before anything is written.
TEST_F(QuorvelLifecycleTest, AttachRefusesADiskWithAPartialBlock)
{
   for (bool newDisk : {true, false}) {
      SCOPED_TRACE(newDisk ? "new disk" : "disk with data");
      // Made by hand: the host creates only whole blocks, but an image can be resized by anyone.
      ASSERT_EQ(truncate(image_.c_str(), off_t(kDiskSize + 100)), 0);
      std::unique_ptr<tarvo::Disk> disk = NewDisk();
      tarvo::LogCapture log;
      EXPECT_EQ(disk->Attach(filter_, {}, newDisk ? TARVO_OPEN_NEW : 0), TARVO_NOT_ALIGNED);
      EXPECT_EQ(
          log.Count("QuorvelDiskAttachInt: The disk's size of 8388708 bytes is not a multiple "
                    "of 512 bytes, so the disk cannot be encrypted. Resize it to a multiple of "
                    "512 bytes first.\n"),
          1u);
      EXPECT_FALSE(SidecarExists());
      ExpectNoLeaks();
   }
}

// Attach of a disk that holds data, ended at each of its sidecar writes (nothing of that write, or
// only its first bytes, reaching the file): no crash point may leave a sidecar that opens as a
// plain one, which would say that the cleartext data is encrypted. What is left either does not
// open (the header block was never written) or asks for the in-place encrypt.
TEST_F(QuorvelLifecycleTest, AttachCrashNeverLeavesAPlainSidecarBesideCleartext)
{
   FillImage(0, 0x100000, 7);
   // Past the attach's last write the child attaches completely and exits 0.
   for (uint64_t k = 1; k <= 6; k++) {
      for (uint64_t torn : {uint64_t(0), uint64_t(100), uint64_t(512)}) {
         SCOPED_TRACE("crash at sidecar write " + std::to_string(k) + ", torn " +
                      std::to_string(torn));
         std::error_code ec;
         std::filesystem::remove(SidecarPath(), ec);
         std::unique_ptr<tarvo::Disk> disk = NewDisk();
         EXPECT_EXIT(
             {
                tarvo::SetLogLevel(0);
                tarvo::CrashAtWrite(tarvo::CrashTarget::SidecarWrite, k, torn, 99);
                _exit(disk->Attach(filter_, {}, 0) == TARVO_SUCCESS ? 0 : 1);
             },
             [](int status) {
                return WIFEXITED(status) && (WEXITSTATUS(status) == 99 || WEXITSTATUS(status) == 0);
             },
             "");
         ASSERT_TRUE(SidecarExists()) << "the sidecar is created before its first write";
         std::vector<uint8_t> file = ReadSidecar();
         ASSERT_GE(file.size(), 4096u);
         uint32_t version = SidecarVersion();
         bool headerZero =
             std::all_of(file.begin(), file.begin() + 4096, [](uint8_t b) { return b == 0; });
         // The attach ran in the child; here the filter is stacked as on a later open.
         ASSERT_EQ(disk->AddToStack(filter_), TARVO_SUCCESS);
         TARVO_Status opened = disk->Open();
         if (opened == TARVO_SUCCESS) {
            EXPECT_EQ(version, 2u) << "a sidecar that opens must ask for the encrypt";
            ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
         } else {
            // Never written, or cut inside its one write: nothing of it describes the disk.
            EXPECT_NE(version, 1u) << "a plain header beside a key that does not open";
            EXPECT_TRUE(headerZero || version == 2u);
         }
      }
   }
   ExpectNoLeaks();
}

// The host's calls reach the filter in lifecycle order, each entered and left once.
TEST_F(QuorvelLifecycleTest, CallbacksRunInLifecycleOrder)
{
   tarvo::LogCapture log;
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   tarvo::Properties got;
   ASSERT_EQ(disk->PropertiesGet(filter_, &got), TARVO_SUCCESS);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);

   std::vector<std::string> trace;
   for (const tarvo::LogLine &line : log.Lines()) {
      size_t colon = line.text.find(": ");
      if (line.text.rfind("QuorvelDisk", 0) == 0 && colon != std::string::npos &&
          (line.text.compare(colon, 8, ": Enter:") == 0 ||
           line.text.compare(colon, 7, ": Exit:") == 0)) {
         trace.push_back(line.text.substr(0, line.text.find(':', colon + 2)));
      }
   }
   const std::vector<std::string> expected = {
       "QuorvelDiskAttach: Enter",        "QuorvelDiskAttach: Exit",
       "QuorvelDiskOpen: Enter",          "QuorvelDiskOpen: Exit",
       "QuorvelDiskPropertiesGet: Enter", "QuorvelDiskPropertiesGet: Exit",
       "QuorvelDiskClose: Enter",         "QuorvelDiskClose: Exit",
       "QuorvelDiskDetach: Enter",        "QuorvelDiskDetach: Exit",
   };
   EXPECT_EQ(trace, expected);
   ExpectNoLeaks();
}

// Fails the k-th operation of each kind for every k until attach succeeds; no path may leave a
// record, a heap or an allocation behind.
TEST_F(QuorvelLifecycleTest, AttachLeavesNothingBehindOnAnyFailure)
{
   const std::vector<Fault> kinds = {Fault::HeapAlloc,      Fault::SidecarCreate,
                                     Fault::SidecarWrite,   Fault::SidecarClose,
                                     Fault::SidecarSetSize, Fault::SidecarGetSize};
   for (bool newDisk : {true, false}) {
      for (Fault kind : kinds) {
         std::unique_ptr<tarvo::Disk> disk = NewDisk();
         bool done = false;
         for (uint64_t k = 1; k < 64 && !done; k++) {
            SCOPED_TRACE("fault " + std::to_string((uint32_t)kind) + " at " + std::to_string(k) +
                         (newDisk ? ", new disk" : ", disk with data"));
            TARVO_Status status = TARVO_SUCCESS;
            {
               KeptHandleScope kept;
               tarvo::FailNth(kind, k, TARVO_FAILURE);
               status = disk->Attach(filter_, {}, newDisk ? TARVO_OPEN_NEW : 0);
               tarvo::ClearFaults();
            }
            ExpectNoLeaks();
            if (status == TARVO_SUCCESS) {
               done = true;
               ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
               ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
               ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
            } else {
               // A failed attach may leave its sidecar file; the host removes it.
               std::error_code ec;
               std::filesystem::remove(SidecarPath(), ec);
            }
         }
         EXPECT_TRUE(done);
         ExpectNoLeaks();
      }
   }
}

// The IO callbacks of a disk that is not open (no private data): a bad request, answered without
// touching any record.
TEST_F(QuorvelLifecycleTest, IOCallbacksWithoutPrivateDataAreBadParam)
{
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
   ASSERT_EQ(PrivateData(disk.get()), nullptr);
   TARVO_DiskHandle handle = disk->Handle(filter_);
   alignas(8) uint8_t storage[sizeof(TARVO_IO) + sizeof(TARVO_IOElement)] = {};
   uint8_t buffer[512] = {};
   TARVO_IO *io = reinterpret_cast<TARVO_IO *>(storage);
   io->resetId = 5;
   io->flags = TARVO_IO_READ;
   io->elementCount = 1;
   io->elements[0].address = reinterpret_cast<uint64_t>(buffer);
   io->elements[0].length = sizeof buffer;

   EXPECT_EQ(Callbacks()->ioStart(handle, io), TARVO_BAD_PARAM);
   io->flags = TARVO_IO_WRITE;
   EXPECT_EQ(Callbacks()->ioStart(handle, io), TARVO_BAD_PARAM);
   EXPECT_EQ(Callbacks()->ioAbort(handle, io), TARVO_BAD_PARAM);
   Callbacks()->iosReset(handle, 5);
   ExpectNoLeaks();
}

TEST_F(QuorvelLifecycleTest, OpenRefusesSharedDisks)
{
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
   tarvo::LogCapture log;
   EXPECT_EQ(disk->Open(TARVO_OPEN_SHARED), TARVO_REFUSED);
   EXPECT_EQ(log.Count("QuorvelDiskOpen: The Quorvel IO filter does not support shared disks. "
                       "Failing the open.\n"),
             1u);
   EXPECT_FALSE(disk->IsOpen());
   ExpectNoLeaks();
}

TEST_F(QuorvelLifecycleTest, OpenWithoutSidecar)
{
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true, {{"AllowCleartextFilters", "False"}});
   ASSERT_TRUE(std::filesystem::remove(SidecarPath()));

   {
      tarvo::LogCapture log;
      EXPECT_EQ(disk->Open(), TARVO_NOT_FOUND);
      EXPECT_EQ(log.Count("QuorvelDiskOpen: Quorvel_OpenSidecar failed with 11.\n"), 1u);
      ExpectNoLeaks();
   }
   {
      // A NOIO open goes on without the sidecar and reports the permissive default.
      tarvo::LogCapture log;
      ASSERT_EQ(disk->Open(TARVO_OPEN_NOIO), TARVO_SUCCESS);
      EXPECT_EQ(log.Count("QuorvelDiskOpen: Quorvel_OpenSidecar failed with 11. But since this is "
                          "a NOIO open, we will continue and return default values for our "
                          "properties.\n"),
                1u);
      EXPECT_NE(PrivateData(disk.get()), nullptr);
      tarvo::Properties got;
      ASSERT_EQ(disk->PropertiesGet(filter_, &got), TARVO_SUCCESS);
      ASSERT_EQ(got.Items().size(), 1u);
      EXPECT_EQ(got.Items()[0].second, "True");
      // With no sidecar open the value cannot be stored.
      EXPECT_NE(disk->PropertiesSet(filter_, {{"AllowCleartextFilters", "False"}}), TARVO_SUCCESS);
      ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
      ExpectNoLeaks();
   }
}

// Fails the k-th operation of each kind for every k until open succeeds.
TEST_F(QuorvelLifecycleTest, OpenUnwindsOnAnyFailure)
{
   const std::vector<Fault> kinds = {Fault::HeapAlloc, Fault::SidecarOpen, Fault::SidecarRead,
                                     Fault::SidecarGetSize, Fault::WorkGroupAlloc};
   for (bool newDisk : {true, false}) {
      std::unique_ptr<tarvo::Disk> disk = AttachedDisk(newDisk);
      for (Fault kind : kinds) {
         bool done = false;
         for (uint64_t k = 1; k < 64 && !done; k++) {
            SCOPED_TRACE("fault " + std::to_string((uint32_t)kind) + " at " + std::to_string(k) +
                         (newDisk ? ", new disk" : ", disk with data"));
            tarvo::FailNth(kind, k, TARVO_FAILURE);
            TARVO_Status status = disk->Open();
            tarvo::ClearFaults();
            if (status == TARVO_SUCCESS) {
               done = true;
               ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
            } else {
               EXPECT_FALSE(disk->IsOpen());
            }
            ExpectNoLeaks();
         }
         EXPECT_TRUE(done);
      }
      ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
   }
}

TEST_F(QuorvelLifecycleTest, CloseFailureKeepsPrivateDataForARetry)
{
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   TARVO_DiskHandle handle = disk->Handle(filter_);
   tarvo::LogCapture log;
   tarvo::FailNth(Fault::SidecarClose, 1, TARVO_FAILURE);
   EXPECT_EQ(Callbacks()->close(handle), TARVO_FAILURE);
   tarvo::ClearFaults();
   EXPECT_EQ(log.Count("QuorvelDiskClose: Quorvel_CloseSidecar failed with 1.\n"), 1u);
   EXPECT_NE(TARVO_DiskFilterPrivateDataGet(handle), nullptr);
   // The replay semaphore was given back: the repeated close does not block.
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   ExpectNoLeaks();
}

// Detach for delete of a closed disk: a temporary record reaches the sidecar, shreds the key and
// deletes the file.
TEST_F(QuorvelLifecycleTest, DeleteDetachOfClosedDiskShredsAndDeletes)
{
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(false);
   {
      tarvo::LogCapture log;
      ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
      EXPECT_EQ(log.Count("QuorvelDiskDetach: Seeing a detach for delete. We will succeed the "
                          "callback after destroying our sidecar.\n"),
                1u);
      EXPECT_EQ(log.Count("Quorvel_CloseAndDeleteSidecar: Quorvel sidecar is open. We will shred "
                          "the key, close the sidecar, and then delete it.\n"),
                1u);
      EXPECT_FALSE(SidecarExists());
      ExpectNoLeaks();
   }

   // With the delete failing, the file stays, but its key has been overwritten.
   disk = AttachedDisk(true);
   std::vector<uint8_t> key = SidecarKeyBytes();
   ASSERT_EQ(key.size(), 64u);
   tarvo::LogCapture log;
   tarvo::FailNth(Fault::SidecarDelete, 1, TARVO_FAILURE);
   ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
   tarvo::ClearFaults();
   EXPECT_EQ(log.Count("QuorvelDiskDetach: Quorvel_CloseAndDeleteSidecar failed with 1. Ignoring "
                       "failure and succeeding the detach anyways.\n"),
             1u);
   ASSERT_TRUE(SidecarExists());
   std::vector<uint8_t> after = SidecarKeyBytes();
   ASSERT_EQ(after.size(), 64u);
   EXPECT_NE(after, key);
   // The shredded key no longer opens.
   disk = NewDisk();
   ASSERT_EQ(disk->AddToStack(filter_), TARVO_SUCCESS);
   EXPECT_NE(disk->Open(), TARVO_SUCCESS);
   ExpectNoLeaks();
}

TEST_F(QuorvelLifecycleTest, DeleteDetachToleratesSidecarFailures)
{
   struct Case {
      const char *what;
      Fault fault;
      bool fileRemains;
      const char *message;
   };
   const std::vector<Case> cases = {
       {"open fails", Fault::SidecarOpen, false,
        "QuorvelDiskDetach: Quorvel_OpenSidecar failed with 1. Ignoring failure and proceeding "
        "with "
        "the detach anyways (key won't be shredded).\n"},
       {"close fails", Fault::SidecarClose, true,
        "QuorvelDiskDetach: Quorvel_CloseAndDeleteSidecar failed with 1. Ignoring failure and "
        "succeeding the detach anyways.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
      tarvo::LogCapture log;
      {
         KeptHandleScope kept;
         tarvo::FailNth(c.fault, 1, TARVO_FAILURE);
         EXPECT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
         tarvo::ClearFaults();
      }
      EXPECT_EQ(log.Count(c.message), 1u);
      EXPECT_EQ(SidecarExists(), c.fileRemains);
      ExpectNoLeaks();
      std::error_code ec;
      std::filesystem::remove(SidecarPath(), ec);
   }
}

// Without the temporary record the detach cannot reach the sidecar: its status goes back, through
// the completion function when there is one.
TEST_F(QuorvelLifecycleTest, DeleteDetachReportsCreationFailure)
{
   for (bool withCompletion : {false, true}) {
      SCOPED_TRACE(withCompletion ? "with completion" : "without completion");
      std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
      tarvo::LogCapture log;
      std::atomic<int> calls{0};
      std::atomic<TARVO_Status> completed{TARVO_SUCCESS};
      tarvo::FailNth(Fault::HeapCreate, 1, TARVO_NO_MEMORY);
      TARVO_Status status = TARVO_SUCCESS;
      if (withCompletion) {
         status = disk->Detach(filter_, true, nullptr, [&](TARVO_Status s) {
            completed = s;
            calls++;
         });
      } else {
         status = disk->Detach(filter_, true);
      }
      tarvo::ClearFaults();
      EXPECT_EQ(status, withCompletion ? TARVO_ASYNC : TARVO_NO_MEMORY);
      EXPECT_EQ(calls.load(), withCompletion ? 1 : 0);
      if (withCompletion) {
         EXPECT_EQ(completed.load(), TARVO_NO_MEMORY);
      }
      EXPECT_EQ(log.Count("QuorvelDiskDetach: QuorvelCreatePrivateData failed with 2.\n"), 1u);
      EXPECT_TRUE(SidecarExists());
      ExpectNoLeaks();
      ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
   }
}

// A removal detach of a closed disk is the rollback of an attach: the key is shredded and the
// sidecar deleted. Detach on a closed disk never sends one, so a host cannot lose a key by removing
// the filter from a closed disk; only the explicit rollback does.
TEST_F(QuorvelLifecycleTest, RemovalOfClosedDiskIsRollback)
{
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
   {
      tarvo::LogCapture log;
      EXPECT_EQ(disk->Detach(filter_, false), TARVO_REFUSED);
      EXPECT_EQ(disk->Detach(filter_, false, nullptr, [](TARVO_Status) {}), TARVO_REFUSED);
      EXPECT_FALSE(log.Contains("QuorvelDiskDetach"));
      EXPECT_TRUE(SidecarExists());
      std::vector<tarvo::Filter *> stack = disk->Stack();
      EXPECT_EQ(std::count(stack.begin(), stack.end(), filter_), 1);
   }

   tarvo::LogCapture log;
   EXPECT_EQ(disk->RollbackAttach(filter_), TARVO_SUCCESS);
   EXPECT_EQ(log.Count("QuorvelDiskDetach: Seeing a detach for non-delete, and our private data is "
                       "not set. This represents a rollback of an attach on a new disk because "
                       "some other filter failed attach. So we will succeed the callback after "
                       "destroying our sidecar.\n"),
             1u);
   EXPECT_EQ(log.Count("Quorvel_CloseAndDeleteSidecar: Quorvel sidecar is open. We will shred "
                       "the key, close the sidecar, and then delete it.\n"),
             1u);
   EXPECT_FALSE(SidecarExists());
   EXPECT_TRUE(disk->Stack().empty());
   ExpectNoLeaks();
}

// Removal of an open disk decrypts it in place first, which needs a completion function.
TEST_F(QuorvelLifecycleTest, RemovalOfOpenDiskNeedsCompletion)
{
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   {
      // Before the first unstun the refusal goes to the completion function.
      tarvo::LogCapture log;
      Completion done;
      EXPECT_EQ(disk->Detach(filter_, false, nullptr, done.Fn()), TARVO_ASYNC);
      EXPECT_TRUE(done.done);
      EXPECT_EQ(done.Wait(), TARVO_REFUSED);
      EXPECT_EQ(log.Count("QuorvelBIPESetupSanityChecks: Cannot perform BIPE decrypt when "
                          "stunned.\n"),
                1u);
      EXPECT_EQ(log.Count("QuorvelDiskDetach: QuorvelBIPESetup failed: 10.\n"), 1u);
      EXPECT_EQ(disk->Stack().size(), 1u);
   }
   disk->Unstun();
   {
      tarvo::LogCapture log;
      EXPECT_EQ(disk->Detach(filter_, false), TARVO_REFUSED);
      EXPECT_EQ(log.Count("QuorvelBIPESetupSanityChecks: Cannot perform BIPE decrypt without "
                          "completion function.\n"),
                1u);
      EXPECT_EQ(log.Count("QuorvelDiskDetach: QuorvelBIPESetup failed: 10.\n"), 1u);
      EXPECT_TRUE(SidecarExists());
   }
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   ExpectNoLeaks();
}

// A delete of an open disk shreds the key and deletes the sidecar at once; the close that follows
// finds nothing left to close.
TEST_F(QuorvelLifecycleTest, DeleteDetachOfOpenDisk)
{
   struct Case {
      const char *what;
      uint8_t openFlags;
      bool removeSidecarFirst;
      const char *message;
   };
   const std::vector<Case> cases = {
       {"normal open", 0, false,
        "Quorvel_CloseAndDeleteSidecar: Quorvel sidecar is open. We will shred the key, close the "
        "sidecar, and then delete it.\n"},
       {"NOIO open", TARVO_OPEN_NOIO, false,
        "Quorvel_CloseAndDeleteSidecar: Quorvel sidecar is open. We will shred the key, close the "
        "sidecar, and then delete it.\n"},
       {"NOIO open without sidecar", TARVO_OPEN_NOIO, true,
        "QuorvelDiskDetach: Quorvel_OpenSidecar failed with 11. Ignoring failure and proceeding "
        "with the detach anyways (key won't be shredded).\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
      if (c.removeSidecarFirst) {
         ASSERT_TRUE(std::filesystem::remove(SidecarPath()));
      }
      ASSERT_EQ(disk->Open(c.openFlags), TARVO_SUCCESS);
      tarvo::LogCapture log;
      EXPECT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
      EXPECT_EQ(log.Count(c.message), 1u);
      EXPECT_FALSE(SidecarExists());
      ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
      ExpectNoLeaks();
   }
}

// A delete that arrives while a conversion runs first stops the run, so no conversion step
// writes a sidecar that is being shredded.
TEST_F(QuorvelLifecycleTest, DeleteDetachStopsRunningConversion)
{
   std::unique_ptr<tarvo::Disk> disk;
   Completion done;
   ASSERT_NO_FATAL_FAILURE(StartHeldEncrypt(5, &disk, &done));

   tarvo::LogCapture log;
   std::atomic<bool> detached{false};
   std::thread deleter([&] {
      EXPECT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
      detached = true;
   });
   PollFor([&] {
      return log.Contains("QuorvelDiskDetach: Waiting for BIPE activity to stop on disk ");
   });
   EXPECT_TRUE(log.Contains("QuorvelDiskDetach: Waiting for BIPE activity to stop on disk "));
   EXPECT_FALSE(detached.load());
   EXPECT_TRUE(SidecarExists());
   tarvo::HoldIOs(false);
   tarvo::ReleaseHeldIOs();
   deleter.join();
   // The stopped run reports the stop to its requester.
   EXPECT_EQ(done.Wait(), TARVO_FAILURE);
   EXPECT_FALSE(SidecarExists());
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   ExpectNoLeaks();
}

// Once a decrypt has covered the whole disk, a removal completes at once and close deletes the
// sidecar.
TEST_F(QuorvelLifecycleTest, RemovalAfterCompletedDecryptFinishesAtOnce)
{
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   auto *pd = static_cast<QuorvelPrivateData *>(PrivateData(disk.get()));
   ASSERT_NE(pd, nullptr);
   // What the end of a whole-disk decrypt records.
   pthread_mutex_lock(&pd->mutex);
   pd->bipeRun.diskDecrypted = true;
   pthread_mutex_unlock(&pd->mutex);

   std::atomic<int> calls{0};
   std::atomic<TARVO_Status> completed{TARVO_FAILURE};
   TARVO_Status status = disk->Detach(filter_, false, nullptr, [&](TARVO_Status s) {
      completed = s;
      calls++;
   });
   // The completion ran before detach returned.
   EXPECT_EQ(calls.load(), 1);
   EXPECT_EQ(status, TARVO_ASYNC);
   EXPECT_EQ(completed.load(), TARVO_SUCCESS);
   if (disk->IsOpen()) {
      ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   }
   EXPECT_FALSE(SidecarExists());
   ExpectNoLeaks();
}

// Removal of an open disk decrypts it in place; the close that follows deletes the sidecar.
TEST_F(QuorvelLifecycleTest, RemovalOfOpenDiskDecryptsInPlace)
{
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   disk->Unstun();
   const std::vector<uint64_t> offsets = {0, 0x40000 - 0x1000, 0x123000, kDiskSize - 0x2000};
   std::vector<uint8_t> data(0x2000);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8_t)(i * 7 + 3);
   }
   for (uint64_t offset : offsets) {
      ASSERT_EQ(disk->Write(offset, data.data(), data.size()), TARVO_SUCCESS);
   }
   ASSERT_EQ(disk->Flush(), TARVO_SUCCESS);
   // Encrypted on the image.
   EXPECT_NE(ReadImage(image_, offsets[2], data.size()), data);

   tarvo::LogCapture log;
   EXPECT_EQ(disk->DetachWait(filter_, false), TARVO_SUCCESS);
   EXPECT_TRUE(disk->Stack().empty());
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   EXPECT_FALSE(SidecarExists());
   for (uint64_t offset : offsets) {
      EXPECT_EQ(ReadImage(image_, offset, data.size()), data) << offset;
   }
   ExpectNoLeaks();
}

// A close during a running conversion waits until the chain has stopped at its next step; the
// conversion is kept in the sidecar and comes back with the next open.
TEST_F(QuorvelLifecycleTest, CloseWaitsForRunningConversionToStop)
{
   std::unique_ptr<tarvo::Disk> disk;
   Completion done;
   ASSERT_NO_FATAL_FAILURE(StartHeldEncrypt(1, &disk, &done));

   std::atomic<bool> closed{false};
   tarvo::LogCapture log;
   std::thread closer([&] {
      EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
      closed = true;
   });
   PollFor([&] {
      return log.Contains("QuorvelDiskClose: Waiting for BIPE activity to stop on disk ");
   });
   EXPECT_TRUE(log.Contains("QuorvelDiskClose: Waiting for BIPE activity to stop on disk "));
   EXPECT_FALSE(closed.load());
   tarvo::HoldIOs(false);
   tarvo::ReleaseHeldIOs();
   closer.join();
   EXPECT_TRUE(closed.load());
   EXPECT_EQ(SidecarVersion(), 2u);
   ExpectNoLeaks();

   // The pending conversion is re-created at open and can be finished.
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   EXPECT_EQ(disk->Grow(filter_), TARVO_REFUSED);
   disk->Unstun();
   Completion finish;
   uint32_t op = 1;  // encrypt
   ASSERT_EQ(disk->PrivateOp(filter_, &op, sizeof(op), nullptr, finish.Fn()), TARVO_ASYNC);
   EXPECT_EQ(finish.Wait(), TARVO_SUCCESS);
   EXPECT_EQ(disk->Grow(filter_), TARVO_SUCCESS);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   EXPECT_EQ(SidecarVersion(), 1u);
   ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
   ExpectNoLeaks();
}

// Every line at every level, across the whole life of a disk, is free of the key's bytes.
TEST_F(QuorvelLifecycleTest, KeyNeverReachesTheLog)
{
   FillImage(0x80000, 0x80000, 9);
   uint32_t level = tarvo::GetLogLevel();
   tarvo::SetLogLevel(0);  // capture everything, write nothing
   tarvo::LogCapture log;

   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(false, {{"AllowCleartextFilters", "True"}});
   std::vector<uint8_t> key = SidecarKeyBytes();
   ASSERT_EQ(key.size(), 64u);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   disk->Unstun();
   Completion converted;
   uint32_t op = 1;  // encrypt the data the disk held, logging per chunk
   ASSERT_EQ(disk->PrivateOp(filter_, &op, sizeof(op), nullptr, converted.Fn()), TARVO_ASYNC);
   ASSERT_EQ(converted.Wait(), TARVO_SUCCESS);
   // A recrypt makes a second key and puts it in place of the first.
   Completion recrypted;
   op = 3;
   ASSERT_EQ(disk->PrivateOp(filter_, &op, sizeof(op), nullptr, recrypted.Fn()), TARVO_ASYNC);
   ASSERT_EQ(recrypted.Wait(), TARVO_SUCCESS);
   std::vector<uint8_t> newKey = SidecarKeyBytes();
   ASSERT_EQ(newKey.size(), 64u);
   ASSERT_NE(newKey, key);
   std::vector<uint8_t> data(0x4000, 0x5A), back(0x4000);
   ASSERT_EQ(disk->Write(0x10000, data.data(), data.size()), TARVO_SUCCESS);
   ASSERT_EQ(disk->Read(0x10000, back.data(), back.size()), TARVO_SUCCESS);
   EXPECT_EQ(back, data);
   ASSERT_EQ(disk->PropertiesSet(filter_, {{"AllowCleartextFilters", "False"}}), TARVO_SUCCESS);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   ASSERT_EQ(disk->Open(TARVO_OPEN_RDONLY), TARVO_SUCCESS);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
   tarvo::SetLogLevel(level);

   std::vector<tarvo::LogLine> lines = log.Lines();
   ASSERT_FALSE(lines.empty());
   // Any 8 consecutive key bytes, raw or as hex in the usual spellings.
   std::vector<std::string> needles;
   for (const std::vector<uint8_t> *k : {&key, &newKey}) {
      for (size_t i = 0; i + 8 <= k->size(); i += 4) {
         std::string raw(k->begin() + i, k->begin() + i + 8), lower, upper, spaced;
         for (size_t j = i; j < i + 8; j++) {
            char b[8];
            snprintf(b, sizeof(b), "%02x", (*k)[j]);
            lower += b;
            spaced += std::string(" ") + b;
            snprintf(b, sizeof(b), "%02X", (*k)[j]);
            upper += b;
         }
         needles.insert(needles.end(), {raw, lower, upper, spaced});
      }
   }
   for (const tarvo::LogLine &line : lines) {
      for (const std::string &n : needles) {
         ASSERT_EQ(line.text.find(n), std::string::npos)
             << "level " << line.level << ": " << line.text;
      }
   }
   ExpectNoLeaks();
}

}  // namespace
}  // namespace quorveltest
