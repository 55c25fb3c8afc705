// Sealed sidecars through the driver API: a disk with a seal record stores its sidecars sealed
// per 512-byte unit while the filter reads and writes its own bytes; an unsealed disk keeps them
// as written; a provider that cannot unwrap refuses the open and changes nothing; seal, unseal
// and rewrap killed at any of their writes leave a disk that opens with one of the two providers
// and reads back what the filter wrote.
#include "tests/framework/fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace {

using fwtest::AlignedBuffer;
using fwtest::ReadFile;

constexpr uint64_t kSidecarBytes = 16384;

// Every file of the folder with its bytes.
std::map<std::string, std::string>
Snapshot(const std::string &dir)
{
   std::map<std::string, std::string> files;
   for (const auto &e : std::filesystem::directory_iterator(dir)) {
      files[e.path().filename().string()] = ReadFile(e.path().string());
   }
   return files;
}

// What the filter writes: unit k of the sidecar holds bytes of its own, and units 0 and 2 hold the
// same bytes, so that a seal that ignored the unit index would show.
std::string
Plain()
{
   std::string p(kSidecarBytes, '\0');
   for (uint64_t i = 0; i < p.size(); ++i) {
      uint64_t unit = i / 512;
      p[i] = char(unit == 2 ? (i % 512) * 7 + 1 : (i * 7 + unit * 31 + 1));
   }
   return p;
}

class SealTest : public fwtest::FrameworkTest {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(FrameworkTest::SetUp());
      fwtest::State(1).Reset();
      filter_ = fwtest::Get(1);
      image_ = Path("disk.img");
      ASSERT_EQ(tarvo::CreateImage(image_, 1 << 20), TARVO_SUCCESS);
      keyA_ = "file:" + Path("kek-a");
      keyB_ = "file:" + Path("kek-b");
      std::string error;
      ASSERT_EQ(tarvo::CreateProviderKey(keyA_, {}, &error), TARVO_SUCCESS) << error;
      ASSERT_EQ(tarvo::CreateProviderKey(keyB_, {}, &error), TARVO_SUCCESS) << error;
   }
   void
   TearDown() override
   {
      tarvotest::ResetStandIn();
      fwtest::State(1).Reset();
      FrameworkTest::TearDown();
   }
   std::string
   SidecarFile() const
   {
      return tarvo::SidecarPath(image_, fwtest::Name(1), 1);
   }

   // Binds the disk and runs `use` with the filter's handle; false when the bind failed.
   TARVO_Status
   WithDisk(const std::function<void(TARVO_DiskHandle)> &use)
   {
      std::unique_ptr<tarvo::Disk> disk;
      TARVO_Status status = tarvo::Disk::Create({image_, ""}, &disk);
      if (status != TARVO_SUCCESS) {
         return status;
      }
      EXPECT_EQ(disk->AddToStack(filter_), TARVO_SUCCESS);
      use(disk->Handle(filter_));
      return TARVO_SUCCESS;
   }
   void
   WriteSidecar(const std::string &content)
   {
      ASSERT_EQ(WithDisk([&](TARVO_DiskHandle h) {
                   TARVO_SidecarHandle sc = nullptr;
                   ASSERT_EQ(TARVO_DiskSidecarCreate(h, 1, content.size(), &sc), TARVO_SUCCESS);
                   AlignedBuffer buf(content.size());
                   memcpy(buf.data, content.data(), content.size());
                   ASSERT_EQ(TARVO_DiskSidecarWrite(sc, buf.data, buf.size, 0), TARVO_SUCCESS);
                   ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
                }),
                TARVO_SUCCESS);
   }
   // What the filter reads back.
   std::string
   ReadSidecar()
   {
      std::string out;
      EXPECT_EQ(WithDisk([&](TARVO_DiskHandle h) {
                   TARVO_SidecarHandle sc = nullptr;
                   ASSERT_EQ(TARVO_DiskSidecarOpen(h, 1, &sc), TARVO_SUCCESS);
                   AlignedBuffer buf(kSidecarBytes);
                   ASSERT_EQ(TARVO_DiskSidecarRead(sc, buf.data, buf.size, 0), TARVO_SUCCESS);
                   ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
                   out.assign(reinterpret_cast<char *>(buf.data), buf.size);
                }),
                TARVO_SUCCESS);
      return out;
   }
   std::string
   Provider()
   {
      tarvo::SealState state;
      std::string error;
      EXPECT_EQ(tarvo::ReadSealState(image_, &state, &error), TARVO_SUCCESS) << error;
      return state.sealed ? state.providerUri : "";
   }

   tarvo::Filter *filter_ = nullptr;
   std::string image_, keyA_, keyB_;
};

TEST_F(SealTest, SealedFromTheFirstWriteStoresEveryUnitSealedAndTheFilterReadsItsOwnBytes)
{
   std::string error;
   ASSERT_EQ(tarvo::SealImage(image_, keyA_, {}, &error), TARVO_SUCCESS) << error;
   EXPECT_EQ(Provider(), keyA_);
   struct stat st {};
   ASSERT_EQ(stat(tarvo::SealRecordPath(image_).c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   std::string plain = Plain();
   WriteSidecar(plain);
   std::string stored = ReadFile(SidecarFile());
   ASSERT_EQ(stored.size(), plain.size());
   for (uint64_t unit = 0; unit < kSidecarBytes / 512; ++unit) {
      EXPECT_NE(stored.substr(unit * 512, 512), plain.substr(unit * 512, 512)) << "unit " << unit;
   }
   // Equal clear units at different places are sealed differently: the tweak is the unit index.
   EXPECT_EQ(plain.substr(0, 512), plain.substr(1024, 512));
   EXPECT_NE(stored.substr(0, 512), stored.substr(1024, 512));
   EXPECT_EQ(ReadSidecar(), plain);
   // The record holds no byte of the sidecar's clear content.
   EXPECT_EQ(ReadFile(tarvo::SealRecordPath(image_)).find(plain.substr(512, 16)),
             std::string::npos);

   // Unsealing writes back exactly the filter's bytes and removes the record.
   ASSERT_EQ(tarvo::UnsealImage(image_, {}, &error), TARVO_SUCCESS) << error;
   EXPECT_EQ(ReadFile(SidecarFile()), plain);
   EXPECT_FALSE(std::filesystem::exists(tarvo::SealRecordPath(image_)));
   EXPECT_EQ(ReadSidecar(), plain);
}

TEST_F(SealTest, AnUnsealedDiskKeepsTheFiltersBytesAsWritten)
{
   std::string plain = Plain();
   WriteSidecar(plain);
   EXPECT_EQ(ReadFile(SidecarFile()), plain);
   EXPECT_EQ(Provider(), "");
   int fd = open(SidecarFile().c_str(), O_RDONLY);
   ASSERT_GE(fd, 0);
   std::string part(100, '\0');
   EXPECT_EQ(tarvo::ReadSidecarAsFilterSees(fd, SidecarFile(), 700, part.data(), part.size()),
             TARVO_SUCCESS);
   close(fd);
   EXPECT_EQ(part, plain.substr(700, 100));
}

TEST_F(SealTest, SealingInPlaceAndRewrapKeepTheFiltersBytes)
{
   std::string plain = Plain();
   WriteSidecar(plain);
   std::string error;
   ASSERT_EQ(tarvo::SealImage(image_, keyA_, {}, &error), TARVO_SUCCESS) << error;
   std::string sealed = ReadFile(SidecarFile());
   EXPECT_NE(sealed, plain);
   EXPECT_EQ(sealed.size(), plain.size());
   EXPECT_EQ(ReadSidecar(), plain);
   // A second seal is refused; a rewrap changes the record only.
   EXPECT_EQ(tarvo::SealImage(image_, keyB_, {}, &error), TARVO_REFUSED);
   ASSERT_EQ(tarvo::RewrapImage(image_, keyB_, {}, {}, &error), TARVO_SUCCESS) << error;
   EXPECT_EQ(Provider(), keyB_);
   EXPECT_EQ(ReadFile(SidecarFile()), sealed);
   ASSERT_TRUE(std::filesystem::remove(Path("kek-a")));
   EXPECT_EQ(ReadSidecar(), plain);
   // Through the registry of bound disks the tools read the filter's bytes too.
   ASSERT_EQ(WithDisk([&](TARVO_DiskHandle) {
                int fd = open(SidecarFile().c_str(), O_RDONLY);
                std::string part(100, '\0');
                EXPECT_EQ(tarvo::ReadSidecarAsFilterSees(fd, SidecarFile(), 700, part.data(),
                                                         part.size()),
                          TARVO_SUCCESS);
                close(fd);
                EXPECT_EQ(part, plain.substr(700, 100));
             }),
             TARVO_SUCCESS);
   int fd = open(SidecarFile().c_str(), O_RDONLY);
   std::string part(100, '\0');
   EXPECT_EQ(tarvo::ReadSidecarAsFilterSees(fd, SidecarFile(), 0, part.data(), part.size()),
             TARVO_REFUSED);
   close(fd);
}

TEST_F(SealTest, AProviderThatCannotUnwrapRefusesTheOpenAndChangesNothing)
{
   std::string error;
   WriteSidecar(Plain());
   ASSERT_EQ(tarvo::SealImage(image_, keyA_, {}, &error), TARVO_SUCCESS) << error;
   struct Case {
      const char *what;
      std::function<void()> change;
      std::function<void()> undo;
      const char *fragment;  // in LastSealError
   } cases[] = {
       {"key file missing", [&] { std::filesystem::rename(Path("kek-a"), Path("kek-a.away")); },
        [&] { std::filesystem::rename(Path("kek-a.away"), Path("kek-a")); }, "kek-a"},
       {"key file readable by others", [&] { chmod(Path("kek-a").c_str(), 0644); },
        [&] { chmod(Path("kek-a").c_str(), 0600); }, "kek-a"},
       {"another key at the path",
        [&] {
           std::filesystem::rename(Path("kek-a"), Path("kek-a.away"));
           std::filesystem::copy_file(Path("kek-b"), Path("kek-a"));
           chmod(Path("kek-a").c_str(), 0600);
        },
        [&] {
           std::filesystem::remove(Path("kek-a"));
           std::filesystem::rename(Path("kek-a.away"), Path("kek-a"));
        },
        "kek-a"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      c.change();
      auto before = Snapshot(dir_);
      std::unique_ptr<tarvo::Disk> disk;
      EXPECT_EQ(tarvo::Disk::Create({image_, ""}, &disk), TARVO_REFUSED);
      EXPECT_NE(tarvo::LastSealError().find(c.fragment), std::string::npos)
          << tarvo::LastSealError();
      EXPECT_EQ(Snapshot(dir_), before);
      c.undo();
   }
   EXPECT_EQ(ReadSidecar(), Plain());
}

enum class Op { Seal, Unseal, Rewrap };

// Kills `op` at its k-th write for every k until it finishes: each time the disk opens with the
// provider it had before or the one it has after, and reads back the filter's bytes.
class SealCrashTest : public SealTest, public ::testing::WithParamInterface<Op> {};

TEST_P(SealCrashTest, KilledAtEveryWriteTheDiskOpensWithTheOldOrTheNewProvider)
{
   const Op op = GetParam();
   const std::string plain = Plain();
   std::string before = op == Op::Seal ? "" : keyA_;
   std::string after = op == Op::Unseal ? "" : (op == Op::Seal ? keyA_ : keyB_);
   bool finished = false;
   uint64_t k = 1;
   for (; !finished && k < 200; ++k) {
      SCOPED_TRACE(k);
      // The starting state, afresh.
      std::error_code ignored;
      for (const auto &e : std::filesystem::directory_iterator(dir_)) {
         std::string name = e.path().filename().string();
         if (name.rfind("disk.img.", 0) == 0) {
            std::filesystem::remove(e.path(), ignored);
         }
      }
      WriteSidecar(plain);
      std::string error;
      if (op != Op::Seal) {
         ASSERT_EQ(tarvo::SealImage(image_, keyA_, {}, &error), TARVO_SUCCESS) << error;
      }
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
         tarvo::SetLogLevel(0);
         tarvo::CrashAtWrite(tarvo::CrashTarget::AnyWrite, k, 0, 99);
         std::string e;
         TARVO_Status s = op == Op::Seal     ? tarvo::SealImage(image_, keyA_, {}, &e)
                          : op == Op::Unseal ? tarvo::UnsealImage(image_, {}, &e)
                                             : tarvo::RewrapImage(image_, keyB_, {}, {}, &e);
         _exit(s == TARVO_SUCCESS ? 0 : 1);
      }
      int wstatus = 0;
      ASSERT_EQ(waitpid(child, &wstatus, 0), child);
      ASSERT_TRUE(WIFEXITED(wstatus));
      ASSERT_TRUE(WEXITSTATUS(wstatus) == 0 || WEXITSTATUS(wstatus) == 99)
          << WEXITSTATUS(wstatus);
      finished = WEXITSTATUS(wstatus) == 0;
      std::string now = Provider();
      EXPECT_TRUE(now == before || now == after) << now;
      if (finished) {
         EXPECT_EQ(now, after);
      }
      // Opened twice: the first open finishes what the kill left, the second finds it done.
      EXPECT_EQ(ReadSidecar(), plain);
      EXPECT_EQ(ReadSidecar(), plain);
      std::string file = ReadFile(SidecarFile());
      EXPECT_EQ(file == plain, Provider().empty()) << "the sidecar's form and the record agree";
      // An open of a disk without a record looks for nothing; the next seal operation removes
      // what a seal killed before its first record left.
      ASSERT_EQ(tarvo::FinishInterruptedSeal(image_, &error), TARVO_SUCCESS) << error;
      for (const auto &e : std::filesystem::directory_iterator(dir_)) {
         std::string name = e.path().filename().string();
         EXPECT_EQ(name.find("-tmp"), std::string::npos) << name;
         EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
      }
   }
   EXPECT_TRUE(finished);
   EXPECT_GT(k, 2u);
}

INSTANTIATE_TEST_SUITE_P(Ops, SealCrashTest, ::testing::Values(Op::Seal, Op::Unseal, Op::Rewrap),
                         [](const ::testing::TestParamInfo<Op> &info) {
                            return info.param == Op::Seal     ? std::string("Seal")
                                   : info.param == Op::Unseal ? std::string("Unseal")
                                                              : std::string("Rewrap");
                         });

}  // namespace
