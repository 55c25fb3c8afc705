// Disks on Ceph RBD through the stand-in host, against a real single-node cluster that the test
// run starts (scripts/ceph-cluster, CTest fixture "ceph"): image IO through librbd, the filters'
// sidecars as RADOS objects, one host at a time through the exclusive lock, and a conversion that
// reads only the used part of a sparse image.
#include "tests/common/stand_in_test.h"

#include <rados/librados.h>
#include <rbd/librbd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvo::testing {
namespace {

using namespace tarvo;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char *kEnc = "zendrelquorvel";

// Each 16-byte line is the 15-digit hex offset of its own first byte and a newline, so a block
// that lands in the wrong place differs from what is expected there. At 3 MiB (0x300000) the first
// line is "000000000300000\n", the text a later check searches the stored image for.
std::string
Recognisable(uint64_t offset, uint64_t length)
{
   std::string s(length, '\0');
   for (uint64_t i = 0; i < length; i += 16) {
      char line[17];
      snprintf(line, sizeof line, "%015lx\n", (unsigned long)(offset + i));
      // Both counts are cut to what is left, because replace with a longer source would grow the
      // string: for length 20 the second round, at i = 16, copies 4 bytes.
      s.replace(i, std::min<uint64_t>(16, length - i), line, std::min<uint64_t>(16, length - i));
   }
   return s;
}

// Direct access to the test cluster, as an independent check of what the datastore stored.
class Cluster {
 public:
   // Each step needs the one before it, so a failure returns at once with ok_ still false and the
   // later handles still null. The configuration has to be read before the connect that uses it.
   Cluster()
   {
      const char *id = getenv("TARVO_CEPH_ID");
      std::string who = std::string("client.") + (id ? id : "admin");
      if (rados_create2(&cluster_, "ceph", who.c_str(), 0) < 0) return;
      rados_conf_read_file(cluster_, nullptr);
      if (rados_connect(cluster_) < 0) return;
      const char *pool = getenv("TARVO_CEPH_POOL");
      if (rados_ioctx_create(cluster_, pool ? pool : "rbd", &io_) < 0) return;
      ok_ = true;
   }
   // The constructor may have stopped halfway, hence the null checks. The IO context belongs to
   // the cluster handle and has to go before it.
   ~Cluster()
   {
      if (io_ != nullptr) rados_ioctx_destroy(io_);
      if (cluster_ != nullptr) rados_shutdown(cluster_);
   }
   bool Ok() const { return ok_; }

   // Returns exactly length bytes, or an empty string if the open fails or the read is short. The
   // read-only open takes no exclusive lock, so this also works while a disk is serving the image.
   std::string
   ReadImage(const std::string &name, uint64_t offset, uint64_t length)
   {
      rbd_image_t image;
      std::string out(length, '\0');
      if (rbd_open_read_only(io_, name.c_str(), &image, nullptr) < 0) return "";
      ssize_t n = rbd_read(image, offset, length, out.data());
      rbd_close(image);
      return n == ssize_t(length) ? out : "";
   }

   // An image that cannot be opened gives an empty id, which Remove takes as having no sidecars to
   // look for.
   std::string
   ImageId(const std::string &name)
   {
      rbd_image_t image;
      char id[64] = {};
      if (rbd_open_read_only(io_, name.c_str(), &image, nullptr) < 0) return "";
      rbd_get_id(image, id, sizeof id);
      rbd_close(image);
      return id;
   }

   bool
   ObjectExists(const std::string &oid)
   {
      uint64_t size;
      time_t mtime;
      return rados_stat(io_, oid.c_str(), &size, &mtime) == 0;
   }

   // The sidecar objects are named after the image's id, not its name, so the id is fetched while
   // the image still exists. Errors of the removals are ignored: a test may have made no image, or
   // only one of the sidecars.
   void
   Remove(const std::string &name)
   {
      std::string id = ImageId(name);
      rbd_remove(io_, name.c_str());
      if (id.empty()) return;
      for (const char *f : {"zendrelquorvel.1", "nalv.2"}) {
         rados_remove(io_, ("tarvo." + id + "." + f + ".sidecar").c_str());
      }
   }

 private:
   rados_t cluster_ = nullptr;
   rados_ioctx_t io_ = nullptr;
   bool ok_ = false;
};

// Gives each test an image name and locator of its own, but no image: the test creates it with
// CreateImage, and TearDown removes it with its sidecars.
class RbdDiskTest : public tarvotest::StandInTest {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
      ASSERT_NE(getenv("CEPH_CONF"), nullptr) << "the test cluster was not started (CEPH_CONF)";
      // The connection was made when the fixture object was constructed; only its outcome is
      // checked here. CEPH_CONF was checked first, so the message never streams a null pointer.
      ASSERT_TRUE(cluster_.Ok()) << "cannot reach the test cluster at " << getenv("CEPH_CONF");
      ASSERT_EQ(LoadFilter(kEnc, &enc_), TARVO_SUCCESS);
      // Image names of their own, so tests of several build trees can share a cluster.
      std::random_device rd;
      name_ = "t" + std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
      const char *id = getenv("TARVO_CEPH_ID");
      const char *pool = getenv("TARVO_CEPH_POOL");
      // With TARVO_CEPH_POOL unset and TARVO_CEPH_ID set to "test", the name t4711-52 gives
      // "rbd:rbd/t4711-52:id=test".
      locator_ = std::string("rbd:") + (pool ? pool : "rbd") + "/" + name_ +
                 (id ? std::string(":id=") + id : "");
      TakeLeakBaseline();
   }

   void
   TearDown() override
   {
      // By now the disks local to the test body are destroyed, also after a failed assertion, so
      // they no longer hold the image open.
      cluster_.Remove(name_);
      StandInTest::TearDown();
   }

   // Null is returned only when Create fails, and *status is Create's result alone; this is where
   // a disk held elsewhere is refused. A failure of AddToStack or Open is recorded as a test
   // failure and the disk still returned. Callers passing withFilter have attached the filter to
   // the image through an earlier disk.
   std::unique_ptr<Disk>
   OpenDisk(bool withFilter, TARVO_Status *status = nullptr)
   {
      DiskOptions options;
      options.imagePath = locator_;
      std::unique_ptr<Disk> disk;
      TARVO_Status s = Disk::Create(options, &disk);
      if (status != nullptr) *status = s;
      if (s != TARVO_SUCCESS) return nullptr;
      if (withFilter) {
         EXPECT_EQ(disk->AddToStack(enc_), TARVO_SUCCESS);
      }
      EXPECT_EQ(disk->Open(), TARVO_SUCCESS);
      disk->Unstun();
      return disk;
   }

   // Makes the operation blocking. A status other than TARVO_ASYNC is the final result and no
   // callback is waited for. The callback uses this function's locals by reference, and the
   // operation is given the address of code, so returning before completion would leave both
   // dangling.
   TARVO_Status
   RunPrivateOp(Disk *disk, uint32_t code)
   {
      std::mutex mutex;
      std::condition_variable cond;
      bool finished = false;
      TARVO_Status result = TARVO_FAILURE;
      TARVO_Status status = disk->PrivateOp(enc_, &code, sizeof code, nullptr, [&](TARVO_Status s) {
         // Held across the notify as well, so the waiter cannot return and destroy the mutex and
         // condition while the callback still uses them. The flag covers a callback that runs
         // before the wait starts.
         std::lock_guard<std::mutex> lock(mutex);
         result = s;
         finished = true;
         cond.notify_all();
      });
      if (status != TARVO_ASYNC) return status;
      std::unique_lock<std::mutex> lock(mutex);
      cond.wait(lock, [&] { return finished; });
      return result;
   }

   Cluster cluster_;
   Filter *enc_ = nullptr;
   std::string name_;
   std::string locator_;
};

// Reading back through the filter would succeed even if nothing were encrypted, so the image is
// also read directly through librbd.
TEST_F(RbdDiskTest, EncryptedDiskKeepsCiphertextInTheImageAndItsKeyInRados)
{
   ASSERT_EQ(CreateImage(locator_, 16 * kMiB), TARVO_SUCCESS);
   EXPECT_EQ(CreateImage(locator_, 16 * kMiB), TARVO_REFUSED) << "an existing image was replaced";
   const std::string data = Recognisable(3 * kMiB, kMiB);
   {
      DiskOptions options;
      options.imagePath = locator_;
      std::unique_ptr<Disk> disk;
      ASSERT_EQ(Disk::Create(options, &disk), TARVO_SUCCESS);
      EXPECT_EQ(disk->Capacity(), 16 * kMiB);
      // Attached as new, the disk is expected to store ciphertext from the first write, with no
      // conversion run.
      ASSERT_EQ(disk->Attach(enc_, Properties{}, TARVO_OPEN_NEW), TARVO_SUCCESS);
      ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
      disk->Unstun();
      ASSERT_EQ(disk->Write(3 * kMiB, data.data(), data.size()), TARVO_SUCCESS);
      ASSERT_EQ(disk->Flush(), TARVO_SUCCESS);
      std::string back(data.size(), '\0');
      ASSERT_EQ(disk->Read(3 * kMiB, back.data(), back.size()), TARVO_SUCCESS);
      EXPECT_TRUE(back == data);
      ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   }
   const std::string id = cluster_.ImageId(name_);
   ASSERT_FALSE(id.empty());
   EXPECT_TRUE(cluster_.ObjectExists("tarvo." + id + ".zendrelquorvel.1.sidecar"))
       << "the key sidecar is not a RADOS object named after the image's id";
   std::string stored = cluster_.ReadImage(name_, 3 * kMiB, kMiB);
   // Checked first because a failed read returns an empty string, which would also differ from the
   // data.
   ASSERT_EQ(stored.size(), kMiB);
   EXPECT_TRUE(stored != data) << "the image holds cleartext";
   EXPECT_EQ(stored.find("000000000300000\n"), std::string::npos);

   // Opened again, by another client: the same key from the same object reads the data back.
   std::unique_ptr<Disk> disk = OpenDisk(true);
   ASSERT_NE(disk, nullptr);
   std::string back(data.size(), '\0');
   ASSERT_EQ(disk->Read(3 * kMiB, back.data(), back.size()), TARVO_SUCCESS);
   EXPECT_TRUE(back == data);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
}

TEST_F(RbdDiskTest, ASecondOpenIsRefusedWithTheHolderAndWorksOnceItIsGone)
{
   ASSERT_EQ(CreateImage(locator_, 4 * kMiB), TARVO_SUCCESS);
   std::unique_ptr<Disk> first = OpenDisk(false);
   ASSERT_NE(first, nullptr);
   {
      // Set up before the second open, so that the message logged by the refusal is captured.
      LogCapture capture;
      TARVO_Status status = TARVO_SUCCESS;
      std::unique_ptr<Disk> second = OpenDisk(false, &status);
      EXPECT_EQ(status, TARVO_REFUSED);
      EXPECT_EQ(second, nullptr);
      EXPECT_TRUE(capture.Contains("is in use by 127.0.0.1:"))
          << "the refusal does not name the holder's address";
   }
   // A read-only open takes no lock: a host may look while another serves.
   {
      DiskOptions options;
      options.imagePath = locator_;
      options.readOnly = true;
      std::unique_ptr<Disk> look;
      EXPECT_EQ(Disk::Create(options, &look), TARVO_SUCCESS);
   }
   ASSERT_EQ(first->Close(), TARVO_SUCCESS);
   first.reset();
   std::unique_ptr<Disk> again = OpenDisk(false);
   EXPECT_NE(again, nullptr) << "the lock was not given back when the disk went";
   if (again) {
      EXPECT_EQ(again->Close(), TARVO_SUCCESS);
   }
}

// Only 1.5 MiB of the 64 MiB are written. The bound of 8 MiB leaves room for reads beyond the two
// extents, yet a scan of the whole image would exceed it.
TEST_F(RbdDiskTest, EncryptInPlaceReadsOnlyTheUsedPartOfASparseImage)
{
   const uint64_t size = 64 * kMiB;
   ASSERT_EQ(CreateImage(locator_, size), TARVO_SUCCESS);
   const std::string a = Recognisable(8 * kMiB, kMiB), b = Recognisable(40 * kMiB, 512 * 1024);
   {
      std::unique_ptr<Disk> plain = OpenDisk(false);
      ASSERT_NE(plain, nullptr);
      ASSERT_EQ(plain->Write(8 * kMiB, a.data(), a.size()), TARVO_SUCCESS);
      ASSERT_EQ(plain->Write(40 * kMiB, b.data(), b.size()), TARVO_SUCCESS);
      ASSERT_EQ(plain->Flush(), TARVO_SUCCESS);
      ASSERT_EQ(plain->Close(), TARVO_SUCCESS);
   }
   {
      // This disk only attaches the filter and is destroyed at the end of the block, which frees
      // the image for the open that follows.
      DiskOptions options;
      options.imagePath = locator_;
      std::unique_ptr<Disk> disk;
      ASSERT_EQ(Disk::Create(options, &disk), TARVO_SUCCESS);
      ASSERT_EQ(disk->Attach(enc_, Properties{}), TARVO_SUCCESS);
   }
   std::unique_ptr<Disk> disk = OpenDisk(true);
   ASSERT_NE(disk, nullptr);
   // Reset after the open and read before the checks below, so the counters cover the conversion
   // alone.
   ResetImageIOStats();
   ASSERT_EQ(RunPrivateOp(disk.get(), 1 /* encrypt */), TARVO_SUCCESS);
   ImageIOStats stats = GetImageIOStats();
   EXPECT_LT(stats.bytesRead, 8 * kMiB) << "the conversion read unused space";
   EXPECT_GE(stats.bytesWritten, a.size() + b.size());
   std::string back(a.size(), '\0');
   ASSERT_EQ(disk->Read(8 * kMiB, back.data(), back.size()), TARVO_SUCCESS);
   EXPECT_TRUE(back == a);
   back.resize(b.size());
   ASSERT_EQ(disk->Read(40 * kMiB, back.data(), back.size()), TARVO_SUCCESS);
   EXPECT_TRUE(back == b);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   EXPECT_TRUE(cluster_.ReadImage(name_, 8 * kMiB, kMiB) != a) << "the conversion left cleartext";
}

// Another host, as a child process with its own cluster connection, driven line by line.
class Holder {
 public:
   // If a pipe or the fork fails, pid_ is not positive; a test checks Pid() before it uses the
   // object.
   explicit Holder(const std::string &locator)
   {
      int in[2], out[2];
      if (pipe(in) != 0 || pipe(out) != 0) return;
      pid_ = fork();
      if (pid_ == 0) {
         dup2(in[0], 0);
         dup2(out[1], 1);
         // A child that kept the write end of its own stdin would never see the end of its input
         // and so never exit.
         close(in[1]);
         close(out[0]);
         execl(TARVO_RBD_HOLDER, TARVO_RBD_HOLDER, locator.c_str(), (char *)nullptr);
         // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied
         // from the parent, which then sees the pipe end and gets "(no answer)".
         _exit(127);
      }
      close(in[0]);
      // With this copy left open, reading from a child that has died would block instead of
      // ending.
      close(out[1]);
      to_ = fdopen(in[1], "w");
      from_ = fdopen(out[0], "r");
   }
   // Closing its input ends the child's loop, but a stopped child cannot notice, so it is
   // continued before the wait, which would otherwise hang. Its output is closed last, so a late
   // answer does not meet a broken pipe.
   ~Holder()
   {
      if (to_ != nullptr) fclose(to_);
      if (pid_ > 0) {
         kill(pid_, SIGCONT);
         int st;
         waitpid(pid_, &st, 0);
      }
      if (from_ != nullptr) fclose(from_);
   }
   std::string
   Line()
   {
      char buf[256];
      if (from_ == nullptr || fgets(buf, sizeof buf, from_) == nullptr) return "(no answer)";
      std::string s = buf;
      if (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
   }
   // The child reads the fill with >>, which skips white space, so it must be a visible character.
   // Without the flush the request would stay in the buffer while Line waits for its answer.
   std::string
   Write(uint64_t offset, char fill)
   {
      fprintf(to_, "write %lu %c\n", (unsigned long)offset, fill);
      fflush(to_);
      return Line();
   }
   pid_t Pid() const { return pid_; }

 private:
   pid_t pid_ = -1;
   FILE *to_ = nullptr;
   FILE *from_ = nullptr;
};

TEST_F(RbdDiskTest, ATakeOverFencesTheFrozenHolderWhoseLaterWritesAreRefused)
{
   ASSERT_EQ(CreateImage(locator_, 4 * kMiB), TARVO_SUCCESS);
   Holder old(locator_);
   ASSERT_GT(old.Pid(), 0);
   ASSERT_EQ(old.Line(), "ready");
   ASSERT_EQ(old.Write(0, 'A'), "ok");
   TARVO_Status status = TARVO_SUCCESS;
   EXPECT_EQ(OpenDisk(false, &status), nullptr);
   EXPECT_EQ(status, TARVO_REFUSED) << "a second host opened a disk another host holds";

   // The old host hangs; the new one fences it off and takes the disk.
   ASSERT_EQ(kill(old.Pid(), SIGSTOP), 0);
   std::vector<std::string> fenced;
   std::string error;
   ASSERT_EQ(BreakRbdLock(locator_, &fenced, &error), TARVO_SUCCESS) << error;
   ASSERT_EQ(fenced.size(), 1u);
   std::unique_ptr<Disk> disk = OpenDisk(false);
   ASSERT_NE(disk, nullptr);
   // The three fills tell the writers apart: A is the old host before the take-over, B the new
   // one, C the old one after it.
   const std::string mine(4096, 'B');
   ASSERT_EQ(disk->Write(0, mine.data(), mine.size()), TARVO_SUCCESS);
   ASSERT_EQ(disk->Flush(), TARVO_SUCCESS);
   std::vector<std::string> holders;
   ASSERT_EQ(RbdLockHolders(locator_, &holders, &error), TARVO_SUCCESS) << error;
   EXPECT_EQ(holders.size(), 1u);
   EXPECT_NE(holders, fenced) << "the lock still names the fenced host";

   // Thawed, the old host's next write is refused by the cluster and changes nothing.
   ASSERT_EQ(kill(old.Pid(), SIGCONT), 0);
   // A holder that died would pass this check too, with "(no answer)"; that the data is unchanged
   // is shown by the two reads that follow, through the disk and directly from the image.
   EXPECT_NE(old.Write(0, 'C'), "ok") << "a fenced host still wrote to the disk";
   std::string back(4096, '\0');
   ASSERT_EQ(disk->Read(0, back.data(), back.size()), TARVO_SUCCESS);
   EXPECT_TRUE(back == mine) << "the fenced host's write reached the disk";
   EXPECT_TRUE(cluster_.ReadImage(name_, 0, 4096) == mine);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
}

}  // namespace
}  // namespace tarvo::testing
