#include "tests/encryption/bipe/crash_lib.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

extern char **environ;

namespace bipetest {

std::vector<SweepCase>
SweepCases()
{
   return {{Scenario::Encrypt, 0},
           {Scenario::Recrypt, 0},
           {Scenario::Decrypt, 0},
           {Scenario::Encrypt, 4 * kChunk},
           {Scenario::Recrypt, 4 * kChunk}};
}

std::string
SweepCaseName(const SweepCase &c)
{
   std::string name = ScenarioName(c.scenario);
   if (c.chunk != 0) {
      name += "_" + std::to_string(c.chunk >> 20) + "M";
   }
   return name;
}

const char *
ScenarioName(Scenario s)
{
   switch (s) {
   case Scenario::Encrypt:
      return "encrypt";
   case Scenario::Decrypt:
      return "decrypt";
   case Scenario::Recrypt:
      return "recrypt";
   }
   return "?";
}

namespace {

bool
SidecarExists(const std::string &image)
{
   if (tarvo::IsRbdLocator(image)) {
      uint64_t size = 0;
      bool exists = false;
      std::string error;
      EXPECT_EQ(tarvo::RbdObjectRead(image, kFilterName, 1, 0, {}, &size, &exists, &error),
                TARVO_SUCCESS)
          << error;
      return exists;
   }
   return std::filesystem::exists(tarvo::SidecarPath(image, kFilterName, 1));
}

// Opens the stacked disk without test assertions (the child has no test to fail).
std::unique_ptr<tarvo::Disk>
TryOpen(tarvo::Filter *filter, const std::string &image, uint8_t flags)
{
   std::unique_ptr<tarvo::Disk> disk;
   tarvo::DiskOptions options;
   options.imagePath = image;
   if (tarvo::Disk::Create(options, &disk) != TARVO_SUCCESS ||
       disk->AddToStack(filter) != TARVO_SUCCESS || disk->Open(flags) != TARVO_SUCCESS) {
      return nullptr;
   }
   return disk;
}

// Runs the operation to its end on an open, unstunned disk; the status it completed with.
TARVO_Status
Finish(tarvo::Disk *disk, tarvo::Filter *filter, Scenario scenario)
{
   Request r;
   TARVO_Status s = StartScenario(disk, filter, scenario, &r);
   if (s != TARVO_ASYNC) {
      return s;
   }
   if (!r.Wait(120)) {
      return TARVO_ABORTED;
   }
   return r.status;
}

}  // namespace

int
CrashChildMain(int argc, char **argv)
{
   if (argc < 6) {
      return 2;
   }
   std::string image = argv[2];
   Scenario scenario = Scenario(atoi(argv[3]));
   uint64_t nth = strtoull(argv[4], nullptr, 10);
   uint64_t torn = strtoull(argv[5], nullptr, 10);
   // The chunk size the parent's requests ask for, so that a new conversion here asks for it too.
   SetRequestChunk(argc > 6 ? strtoull(argv[6], nullptr, 10) : 0);
   tarvo::Filter *filter = nullptr;
   if (tarvo::LoadFilter(kFilterName, &filter) != TARVO_SUCCESS) {
      return 3;
   }
   std::unique_ptr<tarvo::Disk> disk = TryOpen(filter, image, 0);
   if (disk == nullptr) {
      return 4;
   }
   // Armed before the first unstun, so a replay of an earlier crash can be ended too.
   if (nth != 0) {
      tarvo::CrashAtWrite(tarvo::CrashTarget::AnyWrite, nth, torn);
   }
   UnstunSettled(disk.get(), filter);
   TARVO_Status s = Finish(disk.get(), filter, scenario);
   if (s != TARVO_SUCCESS) {
      return 5;
   }
   // Closing is part of the window: a finished decrypt deletes its sidecar here.
   if (disk->Close() != TARVO_SUCCESS) {
      return 6;
   }
   return 0;
}

bool
MaybeRunCrashChild(int argc, char **argv, int *exitCode)
{
   if (argc >= 2 && strcmp(argv[1], kChildFlag) == 0) {
      tarvo::SetLogLevel(0);
      *exitCode = CrashChildMain(argc, argv);
      return true;
   }
   return false;
}

std::vector<uint8_t>
PrepareScenario(tarvo::Filter *filter, const std::string &image, Scenario scenario, uint64_t size,
                const std::map<uint64_t, uint64_t> &extents, uint32_t seed)
{
   if (tarvo::IsRbdLocator(image)) {
      std::string error;
      tarvo::RbdObjectRemove(image, kFilterName, 1, &error);
   } else {
      std::filesystem::remove(tarvo::SidecarPath(image, kFilterName, 1));
   }
   if (scenario == Scenario::Encrypt) {
      std::vector<uint8_t> plain = MakeImage(image, size, extents, seed);
      std::unique_ptr<tarvo::Disk> disk = BindDisk(image);
      EXPECT_EQ(disk->Attach(filter, {}, 0), TARVO_SUCCESS);
      return plain;
   }
   std::vector<uint8_t> plain(size, 0);
   EXPECT_EQ(tarvo::CreateImage(image, size, true), TARVO_SUCCESS);
   std::unique_ptr<tarvo::Disk> disk = BindDisk(image);
   EXPECT_EQ(disk->Attach(filter, {}, TARVO_OPEN_NEW), TARVO_SUCCESS);
   EXPECT_EQ(disk->Open(), TARVO_SUCCESS);
   disk->Unstun();
   for (const auto &[offset, length] : extents) {
      FillPattern(plain.data() + offset, offset, length, seed);
      EXPECT_EQ(disk->Write(offset, plain.data() + offset, length), TARVO_SUCCESS);
   }
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
   return plain;
}

int
RunCrashChild(const std::string &image, Scenario scenario, uint64_t nth, uint64_t torn,
              int64_t killAfterUs)
{
   std::string scen = std::to_string(int(scenario));
   std::string n = std::to_string(nth);
   std::string t = std::to_string(torn);
   std::string chunk = std::to_string(RequestChunk());
   char self[] = "/proc/self/exe";
   std::vector<char *> args = {self,
                               const_cast<char *>(kChildFlag),
                               const_cast<char *>(image.c_str()),
                               scen.data(),
                               n.data(),
                               t.data(),
                               chunk.data(),
                               nullptr};
   pid_t pid = 0;
   if (posix_spawn(&pid, self, nullptr, nullptr, args.data(), environ) != 0) {
      return -1;
   }
   if (killAfterUs >= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs));
      kill(pid, SIGKILL);
   }
   int wstatus = 0;
   while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
   }
   if (WIFSIGNALED(wstatus)) {
      return 128 + WTERMSIG(wstatus);
   }
   return WEXITSTATUS(wstatus);
}

::testing::AssertionResult
RecoverAndVerify(tarvo::Filter *filter, const std::string &image, Scenario scenario,
                 const std::vector<uint8_t> &plain, bool readOnlyFirst)
{
   const uint64_t size = plain.size();

   if (scenario == Scenario::Decrypt && !SidecarExists(image)) {
      // The decrypt finished and its close deleted the sidecar: the image is plain.
      if (ReadRaw(image, 0, size) != plain) {
         return ::testing::AssertionFailure() << "decrypted image differs from the plaintext";
      }
      return ::testing::AssertionSuccess();
   }

   // A decrypt that ended while its close deleted the sidecar may leave a sidecar whose key was
   // already shredded, which no open accepts: the data is plain by then.
   auto decryptedButUnopenable = [&] {
      SidecarView sc = ReadSidecar(image);
      return scenario == Scenario::Decrypt && sc.version == 2 && sc.hardProgress == size &&
             ReadRaw(image, 0, size) == plain;
   };

   // Done before the writable open, which may repair or advance the image, so these reads face the
   // state the crash left.
   if (readOnlyFirst) {
      std::unique_ptr<tarvo::Disk> ro = TryOpen(filter, image, TARVO_OPEN_RDONLY);
      if (ro == nullptr) {
         if (decryptedButUnopenable()) {
            return ::testing::AssertionSuccess();
         }
         return ::testing::AssertionFailure() << "read-only open failed";
      }
      ro->Unstun();
      if (ReadAll(ro.get(), size) != plain) {
         return ::testing::AssertionFailure() << "read-only open reads differ from the plaintext";
      }
      if (ro->Close() != TARVO_SUCCESS) {
         return ::testing::AssertionFailure() << "read-only close failed";
      }
   }

   std::unique_ptr<tarvo::Disk> disk = TryOpen(filter, image, 0);
   if (disk == nullptr) {
      if (decryptedButUnopenable()) {
         return ::testing::AssertionSuccess();
      }
      return ::testing::AssertionFailure() << "reopen failed";
   }
   UnstunSettled(disk.get(), filter);
   // Reads are right before the run is resumed, too.
   if (ReadAll(disk.get(), size) != plain) {
      return ::testing::AssertionFailure() << "reads after the repair differ from the plaintext";
   }
   // An encrypt or recrypt the child had already finished gets no special path: the operation is
   // requested again and has to end in TARVO_SUCCESS here too.
   TARVO_Status s = Finish(disk.get(), filter, scenario);
   if (s != TARVO_SUCCESS) {
      return ::testing::AssertionFailure()
             << "resumed " << ScenarioName(scenario) << " ended with " << s;
   }
   if (ReadAll(disk.get(), size) != plain) {
      return ::testing::AssertionFailure() << "reads after the resumed run differ";
   }
   if (disk->Close() != TARVO_SUCCESS) {
      return ::testing::AssertionFailure() << "close failed";
   }
   disk.reset();
   if (scenario == Scenario::Decrypt) {
      if (SidecarExists(image)) {
         return ::testing::AssertionFailure() << "sidecar left after a completed decrypt";
      }
      if (ReadRaw(image, 0, size) != plain) {
         return ::testing::AssertionFailure() << "decrypted image differs from the plaintext";
      }
      return ::testing::AssertionSuccess();
   }
   SidecarView sc = ReadSidecar(image);
   if (sc.version != 1 || sc.key.size() != 64) {
      return ::testing::AssertionFailure() << "sidecar not plain after the run";
   }
   // Both keys are the same, so the boundary has no effect. The key size was checked first because
   // DecodeImage takes an empty key to mean cleartext and would skip decryption.
   if (DecodeImage(image, size, sc.key, sc.key, size) != plain) {
      return ::testing::AssertionFailure() << "image does not decode to the plaintext";
   }
   return ::testing::AssertionSuccess();
}

TortureResult
RunTorture(tarvo::Filter *filter, const std::string &dir, uint64_t trials, uint64_t seed)
{
   TortureResult result;
   // The seed fixes the sequence of draws, but not how far a child gets before a timed kill, so a
   // rerun may not stop at the same spot.
   std::mt19937_64 rng(seed);
   const std::string image = dir + "/torture.img";
   for (uint64_t trial = 0; trial < trials; trial++) {
      Scenario scenario = Scenario(1 + rng() % 3);
      uint64_t chunks = 2 + rng() % 6;
      // Half the sizes lose 1 to 64 blocks, leaving a partial last chunk: 2 chunks are 524288
      // bytes, and 64 blocks less gives 491520. The size stays a multiple of 512, which
      // DecodeImage's block loop needs.
      uint64_t size = chunks * kChunk - (rng() % 2) * 512 * (1 + rng() % 64);
      std::map<uint64_t, uint64_t> extents;
      for (int e = 0, n = 1 + rng() % 4; e < n; e++) {
         uint64_t off = (rng() % (size / 512)) * 512;
         // off lies at least one block below size, so len is never zero; the cap of 1024 blocks
         // equals two chunks.
         uint64_t len = std::min<uint64_t>(size - off, (1 + rng() % 1024) * 512);
         extents[off] = len;
      }
      // Overlapping extents collapse: the plaintext follows the last write of each byte.
      std::vector<uint8_t> plain =
          PrepareScenario(filter, image, scenario, size, extents, uint32_t(rng()));
      int rounds = 1 + rng() % 3;
      for (int round = 0; round < rounds; round++) {
         // An earlier round's child may have finished the decrypt and removed the sidecar, which
         // leaves nothing to crash.
         if (scenario == Scenario::Decrypt && !SidecarExists(image)) {
            break;
         }
         int code = 0;
         // One round in four on average is killed by time, after a delay of up to 0.15 seconds,
         // and can stop between writes; the others aim at a chosen write.
         if (rng() % 4 == 0) {
            code = RunCrashChild(image, scenario, 0, 0, int64_t(rng() % 150000));
         } else {
            uint64_t torn = rng() % 2 ? 0 : 512 * (1 + rng() % 1024);
            // The range grows with the chunk count, 1 to 20 for two chunks. A number past the
            // child's last write lets it finish and exit with 0.
            code = RunCrashChild(image, scenario, 1 + rng() % (6 * chunks + 8), torn);
         }
         if (code != 0) {
            result.crashes++;
         }
         // A decrypt ended between shredding its sidecar's key and deleting the file leaves a
         // sidecar no open accepts (the data is plain by then): the child cannot open it.
         bool unopenableAfterDecrypt =
             code == 4 && scenario == Scenario::Decrypt && ReadSidecar(image).hardProgress == size;
         // A code outside the expected ones is noted but doesn't end the trial: the verification
         // below still decides whether the data survived.
         if (code != 0 && code != 99 && code != 128 + SIGKILL && !unopenableAfterDecrypt) {
            result.failureNotes.push_back("trial " + std::to_string(trial) + ": child exited " +
                                          std::to_string(code));
         }
      }
      ::testing::AssertionResult ok =
          RecoverAndVerify(filter, image, scenario, plain, rng() % 2 == 0);
      result.trials++;
      if (!ok) {
         result.failures++;
         result.failureNotes.push_back("trial " + std::to_string(trial) + " (" +
                                       ScenarioName(scenario) + "): " + ok.message());
      }
   }
   return result;
}

TARVO_Status
StartScenario(tarvo::Disk *disk, tarvo::Filter *filter, Scenario scenario, Request *r)
{
   return scenario == Scenario::Decrypt ? StartDecrypt(disk, filter, r)
                                        : StartOp(disk, filter, uint32_t(scenario), r);
}

void
RecordWholeRun(tarvo::Filter *filter, const std::string &image, Scenario scenario)
{
   tarvo::RecordPowerCut(true);
   {
      std::unique_ptr<tarvo::Disk> disk = OpenStacked(image, filter);
      ASSERT_NE(disk, nullptr);
      UnstunSettled(disk.get(), filter);
      Request r;
      TARVO_Status s = StartScenario(disk.get(), filter, scenario, &r);
      ASSERT_EQ(s, TARVO_ASYNC);
      ASSERT_TRUE(r.Wait(120));
      ASSERT_EQ(r.status, TARVO_SUCCESS);
      ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   }
   tarvo::RecordPowerCut(false);
}

uint64_t
PowerCutSize(uint64_t chunk)
{
   return 3 * chunk + 0x2000;
}

std::map<uint64_t, uint64_t>
PowerCutExtents(uint64_t chunk)
{
   return {{0, chunk + 0x1000}, {2 * chunk, chunk + 0x2000}};
}

void
SweepEveryCut(tarvo::Filter *filter, const std::string &image, Scenario scenario,
              const std::vector<uint8_t> &plain, uint64_t points,
              const std::vector<CutKeepCase> &keeps, CutSweepResult *result)
{
   size_t noted = 0;
   for (uint64_t nth = 1; nth <= points + 1; nth++) {
      for (const CutKeepCase &k : keeps) {
         ASSERT_EQ(tarvo::SimulatePowerCut(nth, k.keep, k.seed * 1000 + nth), TARVO_SUCCESS);
         result->states++;
         ::testing::AssertionResult ok =
             RecoverAndVerify(filter, image, scenario, plain, nth % 7 == 0);
         if (!ok) {
            result->failed++;
            if (noted++ < 8) {
               ADD_FAILURE() << ScenarioName(scenario) << ": cut before point " << nth << " of "
                             << points << ", keeping " << k.name << ": " << ok.message();
            }
         }
      }
   }
}

}  // namespace bipetest
