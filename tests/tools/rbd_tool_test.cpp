// The tool and the server on disks stored as Ceph RBD images, against the test cluster (CTest
// fixture "ceph": CEPH_CONF and TARVO_CEPH_* in the environment). Each test uses images of its own,
// named after the test and the process, so tests can run side by side on one cluster.
#include "tests/tools/tool_runner.h"
#include "tools/sidecar_info.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

using namespace tarvo;
using namespace tarvo::testing;

namespace {

constexpr const char *kEnc = "zendrelquorvel";

class RbdToolTest : public ToolTest {
 protected:
   void
   SetUp() override
   {
      ToolTest::SetUp();
      if (getenv("CEPH_CONF") == nullptr) GTEST_SKIP() << "needs the ceph fixture (CEPH_CONF)";
   }

   void
   TearDown() override
   {
      for (const auto &image : made_) {
         std::string ignored;
         std::vector<std::string> holders;
         BreakRbdLock(image, &holders, &ignored);
         RbdRemoveImage(image, &ignored);
      }
      ToolTest::TearDown();
   }

   // "rbd:POOL/NAME-PID:id=CLIENT", removed again when the test ends.
   std::string
   Locator(const std::string &name)
   {
      const char *pool = getenv("TARVO_CEPH_POOL");
      const char *id = getenv("TARVO_CEPH_ID");
      std::string image = std::string("rbd:") + (pool ? pool : "rbd") + "/" + name + "-" +
                          std::to_string(getpid()) + (id ? std::string(":id=") + id : "");
      made_.push_back(image);
      return image;
   }

   // A disk with `bytes` of recognisable data at its start.
   std::string
   MakeDisk(const std::string &name, const std::string &size, uint64_t bytes)
   {
      std::string image = Locator(name);
      RunResult r = Tarvo({"create", image, size});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      std::string data = Recognisable(0, bytes);
      WriteFile(Path("data.in"), data);
      r = Tarvo({"write", image, "0", "data.in"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      return image;
   }

   std::string
   ReadBack(const std::string &image, uint64_t bytes)
   {
      unlink(Path("data.out").c_str());
      RunResult r = Tarvo({"read", image, "0", std::to_string(bytes), "data.out"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      return ReadFile(Path("data.out"));
   }

   // The RADOS command line on the test cluster, as the tool's client.
   std::string
   Rados(const std::string &args)
   {
      const char *pool = getenv("TARVO_CEPH_POOL");
      const char *id = getenv("TARVO_CEPH_ID");
      return std::string("rados -p ") + Quote(pool ? pool : "rbd") + " --id " +
             Quote(id ? id : "admin") + " " + args;
   }

   // The name of the disk's object "tarvo.<image id>.SUFFIX".
   std::string
   NamedObject(const std::string &image, const std::string &suffix)
   {
      std::string name = image.substr(image.find('/') + 1);
      name = name.substr(0, name.find(':'));
      const char *pool = getenv("TARVO_CEPH_POOL");
      const char *id = getenv("TARVO_CEPH_ID");
      RunResult r = Shell(std::string("rbd -p ") + Quote(pool ? pool : "rbd") + " --id " +
                          Quote(id ? id : "admin") + " info " + Quote(name) +
                          " | sed -n 's/^\\s*id: //p'");
      EXPECT_EQ(r.exitCode, 0) << r.err;
      std::string imageId = r.out.substr(0, r.out.find('\n'));
      EXPECT_FALSE(imageId.empty()) << r.out;
      return "tarvo." + imageId + "." + suffix;
   }

   // The encryption sidecar object as stored ("" when there is none).
   std::string
   StoredSidecar(const std::string &image)
   {
      std::string stored, error;
      uint64_t size = 0;
      bool exists = false;
      EXPECT_EQ(RbdObjectRead(
                    image, kEnc, 1, 1 << 20,
                    [&](uint64_t n) {
                       stored.resize(n);
                       return reinterpret_cast<uint8_t *>(stored.data());
                    },
                    &size, &exists, &error),
                TARVO_SUCCESS)
          << error;
      return exists ? stored : "";
   }

   bool
   ObjectExists(const std::string &oid)
   {
      return Shell(Rados("stat " + Quote(oid))).exitCode == 0;
   }

   std::vector<std::string> made_;
};

TEST_F(RbdToolTest, ConversionRoundTripThroughTheTool)
{
   const uint64_t bytes = 4 << 20;
   std::string image = MakeDisk("roundtrip", "16M", bytes);
   std::string data = Recognisable(0, bytes);
   RunResult r = Tarvo({"attach", image, kEnc});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   r = Tarvo({"convert", image, "encrypt"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(ReadBack(image, bytes), data);
   // The stored bytes are ciphertext: a raw copy into a file shows them as they are.
   r = Tarvo({"copy", image, "raw.img"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(ReadFile(Path("raw.img")).substr(0, bytes), data);

   r = Tarvo({"inspect", image});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("object tarvo."), std::string::npos) << r.out;
   EXPECT_NE(r.out.find(".zendrelquorvel.1.sidecar: 8192 bytes, valid, version 1"),
             std::string::npos)
       << r.out;
   r = Tarvo({"check", image});
   EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

   r = Tarvo({"convert", image, "recrypt"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(ReadBack(image, bytes), data);
   r = Tarvo({"detach", image, kEnc});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(ReadBack(image, bytes), data);
   r = Tarvo({"inspect", image});
   EXPECT_NE(r.out.find("filters: none"), std::string::npos) << r.out;

   // The sidecar and descriptor are named by the image's id: a rename keeps the stack.
   r = Tarvo({"attach", image, kEnc, "--new"});
   EXPECT_EQ(r.exitCode, 1) << r.err;  // the disk holds data: --new is refused
   r = Tarvo({"attach", image, kEnc});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   std::string renamed = image;
   renamed.replace(renamed.find("roundtrip"), 9, "renamed");
   made_.push_back(renamed);
   std::string bare = renamed.substr(renamed.find('/') + 1);
   bare = bare.substr(0, bare.find(':'));
   r = Tarvo({"mv", image, bare});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   r = Tarvo({"convert", renamed, "encrypt"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(ReadBack(renamed, bytes), data);
}

TEST_F(RbdToolTest, CopyFileToRbdToFileKeepsBytesAndStack)
{
   const uint64_t bytes = 2 << 20;
   std::string data = Recognisable(0, bytes);
   RunResult r = Tarvo({"create", "src.img", "16M"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   WriteFile(Path("data.in"), data);
   ASSERT_EQ(Tarvo({"write", "src.img", "0", "data.in"}).exitCode, 0);
   ASSERT_EQ(Tarvo({"attach", "src.img", kEnc}).exitCode, 0);
   ASSERT_EQ(Tarvo({"convert", "src.img", "encrypt"}).exitCode, 0);

   std::string image = Locator("copy");
   r = Tarvo({"copy", "src.img", image});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   r = Tarvo({"copy", image, "back.img"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(ReadFile(Path("back.img")), ReadFile(Path("src.img")));
   EXPECT_EQ(ReadFile(Path("back.img.zendrelquorvel.1.sidecar")),
             ReadFile(Path("src.img.zendrelquorvel.1.sidecar")));
   RunResult a = Tarvo({"inspect", "src.img"}), b = Tarvo({"inspect", "back.img"});
   auto stack = [](const std::string &out) { return out.substr(out.find("filter ")); };
   EXPECT_EQ(stack(b.out).find("filter zendrelquorvel\n  property AllowCleartextFilters=False"), 0u)
       << b.out;
   EXPECT_EQ(a.out.find("version 1, cipher XTS-AES-256") != std::string::npos,
             b.out.find("version 1, cipher XTS-AES-256") != std::string::npos);
   EXPECT_EQ(ReadBack("back.img", bytes), data);
   EXPECT_EQ(ReadBack(image, bytes), data);
   EXPECT_EQ(Tarvo({"check", "back.img"}).exitCode, 0);

   // A disk with a conversion recorded is not copied; the destination is left untouched.
   ASSERT_EQ(Tarvo({"create", "busy.img", "16M"}).exitCode, 0);
   ASSERT_EQ(Tarvo({"write", "busy.img", "0", "data.in"}).exitCode, 0);
   ASSERT_EQ(Tarvo({"attach", "busy.img", kEnc}).exitCode, 0);
   std::string other = Locator("copy-refused");
   r = Tarvo({"copy", "busy.img", other});
   EXPECT_EQ(r.exitCode, 1);
   EXPECT_NE(r.err.find("an encrypt is recorded on the disk; finish or resume it first ('tarvo "
                        "convert busy.img encrypt'), then copy"),
             std::string::npos)
       << r.err;
   std::vector<std::string> holders;
   std::string why;
   EXPECT_NE(RbdLockHolders(other, &holders, &why), TARVO_SUCCESS);  // no such image
}

// Without the exclusive-lock feature nothing guards the image against a second writer: it is
// refused, saying so and how to enable the feature, not as a disk another host holds.
TEST_F(RbdToolTest, ImageWithoutExclusiveLockIsRefusedInWords)
{
   std::string image = Locator("no-lock");
   std::string poolImage = image.substr(4, image.find(":id=") - 4);
   const char *id = getenv("TARVO_CEPH_ID");
   RunResult r = Shell("rbd create --size 16M --image-feature layering " + Quote(poolImage) +
                       (id ? " --id " + Quote(id) : ""));
   ASSERT_EQ(r.exitCode, 0) << r.err;
   WriteFile(Path("data.in"), Recognisable(0, 4096));
   r = Tarvo({"write", image, "0", "data.in"});
   EXPECT_NE(r.exitCode, 0);
   EXPECT_NE(r.err.find("the RBD image " + poolImage + " lacks the exclusive-lock feature"),
             std::string::npos)
       << r.err;
   EXPECT_NE(r.err.find("'rbd feature enable " + poolImage + " exclusive-lock'"), std::string::npos)
       << r.err;
   EXPECT_EQ(r.err.find("in use by"), std::string::npos) << r.err;
   // An image in a pool that does not exist: the usual causes and where to look, in words.
   std::string elsewhere = "rbd:no-such-pool-" + std::to_string(getpid()) + "/x" +
                           (id ? std::string(":id=") + id : "");
   r = Tarvo({"create", elsewhere, "16M"});
   EXPECT_EQ(r.exitCode, 1) << r.err;
   EXPECT_NE(r.err.find(elsewhere + ": cannot create the image: the cluster did not make it; "
                                    "check that the pool no-such-pool-" +
                        std::to_string(getpid()) + " exists ('ceph osd pool ls')"),
             std::string::npos)
       << r.err;
   EXPECT_EQ(r.err.find("TARVO_"), std::string::npos) << r.err;
}

pid_t
ReadPid(const std::string &path)
{
   for (int i = 0; i < 500; i++) {
      std::string text = ReadFile(path);
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      usleep(10000);
   }
   return -1;
}

TEST_F(RbdToolTest, SecondHostIsRefusedThenTakesOverFromAFrozenOne)
{
   const uint64_t bytes = 1 << 20;
   std::string image = MakeDisk("hosts", "16M", bytes);
   ASSERT_EQ(Tarvo({"attach", image, kEnc}).exitCode, 0);
   ASSERT_EQ(Tarvo({"convert", image, "encrypt"}).exitCode, 0);

   // Host A serves the disk.
   BackgroundServer first;
   std::string sockA = Path("a.sock"), sockB = Path("b.sock");
   ASSERT_TRUE(first.Start(dir_, {image, "--socket", sockA, "--pidfile", Path("a.pid")}, sockA,
                           Path("a.log")))
       << ReadFile(Path("a.log"));
   pid_t pidA = ReadPid(Path("a.pid"));
   ASSERT_GT(pidA, 0);

   // Host B is refused while A holds the disk, and told what to do.
   RunResult r = Tarvo({"serve", image, "--socket", sockB});
   EXPECT_EQ(r.exitCode, 5) << r.err;  // busy, as a local holder
   EXPECT_NE(r.err.find(image + ": in use by 127.0.0.1:"), std::string::npos) << r.err;
   EXPECT_NE(r.err.find("'tarvo serve " + image + " --take-over'"), std::string::npos) << r.err;
   r = Tarvo({"read", image, "0", "512", "/dev/null"});
   EXPECT_NE(r.err.find("in use by"), std::string::npos) << r.err;

   // A hangs; B takes over explicitly and writes new data.
   ASSERT_EQ(kill(pidA, SIGSTOP), 0);
   // The servers' record in this user's runtime directory. A's file is kept under another name,
   // so that B's record can be given A's inode afterwards, as a file system that reuses the freed
   // number does.
   const char *xdg = getenv("XDG_RUNTIME_DIR");
   std::string poolImage = image.substr(4, image.find(":id=") - 4);
   poolImage[poolImage.find('/')] = '@';
   std::string record = (xdg != nullptr && xdg[0] == '/' ? std::string(xdg) + "/tarvo"
                         : geteuid() == 0                ? std::string("/run/tarvo")
                                           : "/tmp/tarvo-" + std::to_string(geteuid())) +
                        "/rbd-" + poolImage + ".tarvo-server";
   std::string keptA = record + ".a";
   ASSERT_EQ(link(record.c_str(), keptA.c_str()), 0) << record << ": " << strerror(errno);
   BackgroundServer second;
   ASSERT_TRUE(second.Start(dir_, {image, "--socket", sockB, "--take-over"}, sockB, Path("b.log")))
       << ReadFile(Path("b.log"));
   std::string recordB = ReadFile(record);
   ASSERT_NE(recordB.find("b.sock.ctl\n"), std::string::npos) << recordB;
   {
      int fd = open(keptA.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, recordB.data(), recordB.size()), static_cast<ssize_t>(recordB.size()));
      close(fd);
      ASSERT_EQ(rename(keptA.c_str(), record.c_str()), 0);
   }
   EXPECT_NE(ReadFile(Path("b.log")).find("fenced 127.0.0.1:"), std::string::npos)
       << ReadFile(Path("b.log"));
   std::string fresh = Recognisable(1 << 30, bytes);
   WriteFile(Path("fresh.in"), fresh);
   r = Shell("nbdcopy fresh.in " + Quote("nbd+unix:///?socket=" + sockB));
   ASSERT_EQ(r.exitCode, 0) << r.err;

   // A comes back: the cluster refuses its writes, and it stops serving with a clear message.
   ASSERT_EQ(kill(pidA, SIGCONT), 0);
   WriteFile(Path("stale.in"), Recognisable(2ull << 30, bytes));
   r = Shell("nbdcopy stale.in " + Quote("nbd+unix:///?socket=" + sockA));
   EXPECT_NE(r.exitCode, 0) << r.err;
   EXPECT_GE(first.WaitExit(), 0) << "the fenced server still runs";
   EXPECT_NE(ReadFile(Path("a.log")).find("this host was fenced off the disk"), std::string::npos)
       << ReadFile(Path("a.log"));
   EXPECT_GE(first.Stop(), 0);

   // A's end leaves B's server record (which may have got the inode number A's had) in place:
   // the other commands still reach B.
   r = Tarvo({"status", image});
   EXPECT_NE(r.out.find("served by: pid"), std::string::npos) << r.out << r.err;
   EXPECT_EQ(r.out.find("held by"), std::string::npos) << r.out;
   EXPECT_EQ(ReadFile(record), recordB);

   // What B wrote is intact.
   r = Shell("nbdcopy " + Quote("nbd+unix:///?socket=" + sockB) + " out.raw");
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(ReadFile(Path("out.raw")).substr(0, bytes), fresh);
   EXPECT_EQ(second.Stop(), 0) << ReadFile(Path("b.log"));
   unlink(record.c_str());  // not B's own file any more, so B left it
   EXPECT_EQ(ReadBack(image, bytes), fresh);
}

TEST_F(RbdToolTest, ConversionKilledOnOneHostIsResumedOnAnother)
{
   const uint64_t bytes = 8 << 20;
   std::string image = MakeDisk("resume", "16M", bytes);
   ASSERT_EQ(Tarvo({"attach", image, kEnc}).exitCode, 0);
   // The first host dies in the middle of the encrypt, holding the disk's lock.
   RunResult r = Shell("TARVO_TEST_CRASH_AT_WRITE=40 " + Quote(TARVO_TOOL) + " convert " +
                       Quote(image) + " encrypt");
   ASSERT_EQ(r.exitCode, 99) << r.err;
   r = Tarvo({"status", image});
   EXPECT_NE(r.out.find("conversion: encrypt running in that process"), std::string::npos)
       << r.out;

   // Another host takes the disk over explicitly (fencing the dead holder), which replays the
   // cut chunk, and resumes the conversion.
   r = Tarvo({"break-lock", image, "--yes"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.err.find("fenced 127.0.0.1:"), std::string::npos) << r.err;
   r = Tarvo({"convert", image, "encrypt"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(ReadBack(image, bytes), Recognisable(0, bytes));
   r = Tarvo({"check", image});
   EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The server of host A (client "tarvo") is killed with SIGKILL in the middle of a served encrypt,
// after a guest's writes to the disk were acknowledged; host B, another client ("admin"), takes
// the disk over (fencing A's client), resumes the conversion through its own server, and reads
// every byte as A's guest wrote it. A's conversion is slowed by librbd's own QoS limit (an option
// of its locator), so that it is surely still running when A dies.
TEST_F(RbdToolTest, ServerKilledMidConversionIsResumedByAnotherHost)
{
   if (!HaveProgram("nbdcopy")) GTEST_SKIP() << "needs nbdcopy";
   const uint64_t bytes = 16 << 20, written = 1 << 20;
   std::string image = MakeDisk("killed-server", "32M", bytes);
   ASSERT_EQ(Tarvo({"attach", image, kEnc}).exitCode, 0);
   const std::string hostA = image + ":rbd_qos_bps_limit=4194304";
   std::string hostB = image.substr(0, image.find(":id=")) + ":id=admin";

   // Host A serves the disk and runs the encrypt in its server; a guest writes meanwhile.
   BackgroundServer first;
   std::string sockA = Path("a.sock"), sockB = Path("b.sock");
   ASSERT_TRUE(first.Start(dir_, {hostA, "--socket", sockA, "--pidfile", Path("a.pid")}, sockA,
                           Path("a.log")))
       << ReadFile(Path("a.log"));
   pid_t pidA = ReadPid(Path("a.pid"));
   ASSERT_GT(pidA, 0);
   RunResult r = Tarvo({"convert", hostA, "encrypt", "--no-wait"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   const std::string fresh = Recognisable(3ull << 30, written);
   WriteFile(Path("fresh.in"), fresh);
   r = Shell("nbdcopy fresh.in " + Quote("nbd+unix:///?socket=" + sockA));
   ASSERT_EQ(r.exitCode, 0) << r.err;
   r = Tarvo({"status", hostA});
   ASSERT_NE(r.out.find("conversion: encrypt running, "), std::string::npos) << r.out;
   ASSERT_EQ(r.out.find("running, 100%"), std::string::npos) << r.out;

   // A dies at once, holding the lock, its conversion half done. (The server is nbdkit itself:
   // `tarvo serve` runs it in its own process, so the pid file names the process started.)
   ASSERT_EQ(kill(pidA, SIGKILL), 0);
   EXPECT_EQ(first.Stop(), 128 + SIGKILL);
   r = Tarvo({"status", hostB});
   EXPECT_NE(r.out.find("conversion: encrypt running in that process"), std::string::npos)
       << r.out;
   EXPECT_EQ(r.out.find("100%"), std::string::npos) << r.out;
   r = Tarvo({"serve", hostB, "--socket", sockB});
   EXPECT_EQ(r.exitCode, 5) << "a dead host's lock was taken over silently";

   // B takes over explicitly and resumes the encrypt in its own server.
   BackgroundServer second;
   ASSERT_TRUE(second.Start(dir_, {hostB, "--socket", sockB, "--take-over"}, sockB, Path("b.log")))
       << ReadFile(Path("b.log"));
   EXPECT_NE(ReadFile(Path("b.log")).find("fenced 127.0.0.1:"), std::string::npos)
       << ReadFile(Path("b.log"));
   r = Tarvo({"convert", hostB, "encrypt"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   // The progress counts the disk's bytes, which the server tells (no file to stat on RBD).
   EXPECT_NE(r.err.find(" of 32.0 MiB)"), std::string::npos) << r.err;
   EXPECT_EQ(r.err.find("of 0 B"), std::string::npos) << r.err;
   r = Tarvo({"status", hostB});
   EXPECT_NE(r.out.find("conversion: none"), std::string::npos) << r.out;

   std::string expected = Recognisable(0, bytes);
   expected.replace(0, written, fresh);
   r = Shell("nbdcopy " + Quote("nbd+unix:///?socket=" + sockB) + " out.raw");
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_TRUE(ReadFile(Path("out.raw")).substr(0, bytes) == expected)
       << "the served disk does not read back as written";
   EXPECT_EQ(second.Stop(), 0) << ReadFile(Path("b.log"));
   EXPECT_TRUE(ReadBack(hostB, bytes) == expected);
   r = Tarvo({"check", hostB});
   EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
   // The stored bytes are ciphertext throughout.
   r = Tarvo({"copy", hostB, "raw.img"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   std::string raw = ReadFile(Path("raw.img"));
   for (uint64_t at = 0; at < bytes; at += 1 << 20) {
      EXPECT_NE(raw.substr(at, 4096), expected.substr(at, 4096)) << "cleartext at " << at;
   }
}

// A sealed disk's record and its sidecars on RBD: no byte of the disk's key in the clear in the
// pool. Made sealed from the first write (attach --key-provider) and sealed in place (seal), then
// converted, served, checked and unsealed, with the data read back at every step.
TEST_F(RbdToolTest, SealedDiskOnRbdConvertsServesAndUnseals)
{
   const uint64_t bytes = 2 << 20;
   std::string data = Recognisable(0, bytes);
   std::string uri = "file:" + Path("kek");
   ASSERT_EQ(Tarvo({"key", "create", uri}).exitCode, 0);
   for (bool inPlace : {false, true}) {
      SCOPED_TRACE(inPlace ? "sealed in place" : "sealed from the first write");
      std::string image = MakeDisk(inPlace ? "seal-in-place" : "seal-attach", "16M", bytes);
      RunResult r;
      if (inPlace) {
         ASSERT_EQ(Tarvo({"attach", image, kEnc}).exitCode, 0);
         r = Tarvo({"seal", image, uri});
      } else {
         r = Tarvo({"attach", image, kEnc, "--key-provider", uri});
      }
      ASSERT_EQ(r.exitCode, 0) << r.err;
      std::string record;
      bool sealed = false, exists = false;
      std::string error;
      ASSERT_EQ(ReadSealRecord(image, &record, &sealed, &error), TARVO_SUCCESS) << error;
      EXPECT_TRUE(sealed);
      EXPECT_EQ(record.rfind("tarvo-seal 1\nstate sealed\n", 0), 0u) << record;
      EXPECT_NE(SealRecordPath(image).find(" object tarvo."), std::string::npos)
          << SealRecordPath(image);
      EXPECT_EQ(SealRecordPath(image).substr(SealRecordPath(image).size() - 5), ".seal");
      // The object as stored is not the clear sidecar (whose head the check reads).
      std::string stored;
      uint64_t size = 0;
      ASSERT_EQ(RbdObjectRead(
                    image, kEnc, 1, 1 << 20,
                    [&](uint64_t n) {
                       stored.resize(n);
                       return reinterpret_cast<uint8_t *>(stored.data());
                    },
                    &size, &exists, &error),
                TARVO_SUCCESS)
          << error;
      ASSERT_TRUE(exists);
      tools::SidecarInfo raw = tools::CheckSidecarBytes(
          reinterpret_cast<const uint8_t *>(stored.data()), stored.size());
      EXPECT_FALSE(raw.valid);

      r = Tarvo({"inspect", image});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(r.out.find("sidecars at rest: sealed by " + uri), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(".zendrelquorvel.1.sidecar: 274432 bytes, valid, version 2"),
                std::string::npos)
          << r.out;
      r = Tarvo({"check", image});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("sealed by " + uri), std::string::npos) << r.out;
      // A second seal is refused and changes nothing.
      r = Tarvo({"seal", image, uri});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_NE(r.err.find("is sealed already"), std::string::npos) << r.err;

      r = Tarvo({"convert", image, "encrypt"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(ReadBack(image, bytes), data);
      r = Tarvo({"convert", image, "recrypt"});
      ASSERT_EQ(r.exitCode, 0) << r.err;

      // Served while sealed: a client reads the data; a seal operation meanwhile is refused
      // with the holder named, as any second writer is.
      BackgroundServer server;
      std::string sock = Path("sealed.sock");
      ASSERT_TRUE(server.Start(dir_, {image, "--socket", sock}, sock, Path("sealed.log")))
          << ReadFile(Path("sealed.log"));
      unlink(Path("served.raw").c_str());
      r = Shell("nbdcopy " + Quote("nbd+unix:///?socket=" + sock) + " served.raw");
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(ReadFile(Path("served.raw")).substr(0, bytes), data);
      r = Tarvo({"unseal", image, "--yes"});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_NE(r.err.find("is in use by"), std::string::npos) << r.err;
      EXPECT_EQ(server.Stop(), 0) << ReadFile(Path("sealed.log"));

      r = Tarvo({"unseal", image, "--yes"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      ASSERT_EQ(ReadSealRecord(image, &record, &sealed, &error), TARVO_SUCCESS) << error;
      EXPECT_FALSE(sealed);
      r = Tarvo({"inspect", image});
      EXPECT_NE(r.out.find("sidecars at rest: not sealed"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(".zendrelquorvel.1.sidecar: 12288 bytes, valid, version 1"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(ReadBack(image, bytes), data);
      EXPECT_EQ(Tarvo({"check", image}).exitCode, 0);
   }
}

// A sealed disk copied file -> RBD -> file: the image, the sealed sidecar and the seal record come
// back byte for byte, and each copy opens with the provider and reads the data.
TEST_F(RbdToolTest, CopySealedFileToRbdToFileKeepsTheSeal)
{
   const uint64_t bytes = 2 << 20;
   std::string data = Recognisable(0, bytes);
   std::string uri = "file:" + Path("kek");
   ASSERT_EQ(Tarvo({"key", "create", uri}).exitCode, 0);
   ASSERT_EQ(Tarvo({"create", "src.img", "16M"}).exitCode, 0);
   WriteFile(Path("data.in"), data);
   ASSERT_EQ(Tarvo({"write", "src.img", "0", "data.in"}).exitCode, 0);
   ASSERT_EQ(Tarvo({"attach", "src.img", kEnc, "--key-provider", uri}).exitCode, 0);
   ASSERT_EQ(Tarvo({"convert", "src.img", "encrypt"}).exitCode, 0);

   std::string image = Locator("copy-sealed");
   RunResult r = Tarvo({"copy", "src.img", image});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("the seal record"), std::string::npos) << r.out;
   r = Tarvo({"inspect", image});
   EXPECT_NE(r.out.find("sidecars at rest: sealed by " + uri), std::string::npos) << r.out;
   EXPECT_EQ(ReadBack(image, bytes), data);
   r = Tarvo({"copy", image, "back.img"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(ReadFile(Path("back.img")), ReadFile(Path("src.img")));
   EXPECT_EQ(ReadFile(Path("back.img.zendrelquorvel.1.sidecar")),
             ReadFile(Path("src.img.zendrelquorvel.1.sidecar")));
   EXPECT_EQ(ReadFile(Path("back.img.tarvo-seal")), ReadFile(Path("src.img.tarvo-seal")));
   EXPECT_EQ(ReadBack("back.img", bytes), data);
   r = Tarvo({"check", "back.img"});
   EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
   EXPECT_NE(r.out.find("sealed by " + uri), std::string::npos) << r.out;

   // Renamed on RBD, the record follows the image (it is named after the image's id).
   std::string renamed = image;
   renamed.replace(renamed.find("copy-sealed"), 11, "moved-sealed");
   made_.push_back(renamed);
   std::string bare = renamed.substr(renamed.find('/') + 1);
   bare = bare.substr(0, bare.find(':'));
   ASSERT_EQ(Tarvo({"mv", image, bare}).exitCode, 0);
   r = Tarvo({"inspect", renamed});
   EXPECT_NE(r.out.find("sidecars at rest: sealed by " + uri), std::string::npos) << r.out;
   EXPECT_EQ(ReadBack(renamed, bytes), data);

   // Without the provider's key a copy is refused (its sidecar cannot be checked) and leaves
   // nothing behind.
   rename(Path("kek").c_str(), Path("kek.away").c_str());
   std::string refused = Locator("copy-sealed-refused");
   r = Tarvo({"copy", "back.img", refused});
   EXPECT_NE(r.exitCode, 0);
   std::vector<std::string> holders;
   std::string why;
   EXPECT_NE(RbdLockHolders(refused, &holders, &why), TARVO_SUCCESS);  // no such image
   rename(Path("kek.away").c_str(), Path("kek").c_str());
}

// nbdinfo's map of a disk on RBD: holes where no object was written, as on a sparse file.
TEST_F(RbdToolTest, ServedExtentsReportHolesOnRbd)
{
   if (!HaveProgram("nbdinfo")) GTEST_SKIP() << "nbdinfo is not installed";
   const uint64_t mib = 1 << 20;
   std::string image = Locator("extents");
   ASSERT_EQ(Tarvo({"create", image, "16M"}).exitCode, 0);
   for (uint64_t at : {uint64_t(0), 9 * mib}) {
      WriteFile(Path("part.in"), Recognisable(at, mib));
      ASSERT_EQ(Tarvo({"write", image, std::to_string(at), "part.in"}).exitCode, 0);
   }
   auto map = [&]() {
      BackgroundServer server;
      std::string sock = Path("extents.sock");
      std::vector<std::string> lines;
      if (!server.Start(dir_, {image, "--socket", sock}, sock, Path("extents.log"))) {
         ADD_FAILURE() << ReadFile(Path("extents.log"));
         return lines;
      }
      RunResult r = Shell("nbdinfo --map " + Quote("nbd+unix:///?socket=" + sock));
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(server.Stop(), 0) << ReadFile(Path("extents.log"));
      std::istringstream in(r.out);
      for (std::string line; std::getline(in, line);) {
         std::istringstream words(line);
         std::string word, joined;
         while (words >> word) joined += (joined.empty() ? "" : " ") + word;
         if (!joined.empty()) lines.push_back(joined);
      }
      return lines;
   };
   // The map is the datastore's used-extent scan (its granularity is librbd's), with holes
   // between: [4M, 8M) and the end were never written.
   std::vector<std::pair<uint64_t, uint64_t>> used;
   std::string error;
   ASSERT_EQ(RbdUsedExtents(
                 image, nullptr,
                 [&](uint64_t at, uint64_t length) {
                    if (!used.empty() && used.back().first + used.back().second == at)
                       used.back().second += length;
                    else
                       used.emplace_back(at, length);
                 },
                 &error),
             TARVO_SUCCESS)
       << error;
   std::vector<std::string> expected;
   uint64_t pos = 0;
   for (const auto &[at, length] : used) {
      if (at > pos)
         expected.push_back(std::to_string(pos) + " " + std::to_string(at - pos) + " 3 hole,zero");
      expected.push_back(std::to_string(at) + " " + std::to_string(length) + " 0 data");
      pos = at + length;
   }
   if (pos < 16 * mib)
      expected.push_back(std::to_string(pos) + " " + std::to_string(16 * mib - pos) + " 3 hole,zero");
   ASSERT_EQ(used.size(), 2u);
   EXPECT_LE(used[0].first + used[0].second, 4 * mib);
   EXPECT_GE(used[1].first, 8 * mib);
   EXPECT_LT(used[1].first + used[1].second, 16 * mib);
   EXPECT_EQ(map(), expected);
   // Encrypted: holes still read as zero once the whole disk is converted.
   ASSERT_EQ(Tarvo({"attach", image, kEnc}).exitCode, 0);
   ASSERT_EQ(Tarvo({"convert", image, "encrypt"}).exitCode, 0);
   EXPECT_EQ(map(), expected);
}

// A read-only open beside a writer on another host is refused with the holder named, since the
// writer's conversions and writes would tear under it; beside this process's own writer, and
// once the other host let go, it is allowed.
TEST_F(RbdToolTest, ReadOnlyOpenIsRefusedBesideAnotherHostsWriter)
{
   std::string image = MakeDisk("read-only", "16M", 1 << 20);
   BackgroundServer server;
   std::string sock = Path("ro.sock");
   ASSERT_TRUE(server.Start(dir_, {image, "--socket", sock}, sock, Path("ro.log")))
       << ReadFile(Path("ro.log"));
   DiskOptions options;
   options.imagePath = image;
   options.readOnly = true;
   std::unique_ptr<Disk> reader;
   {
      LogCapture capture;
      EXPECT_EQ(Disk::Create(options, &reader), TARVO_REFUSED);
      EXPECT_TRUE(capture.Contains("is in use by")) << "no holder named";
      EXPECT_TRUE(capture.Contains("take the disk over")) << "nothing said of what to do";
   }
   EXPECT_EQ(server.Stop(), 0) << ReadFile(Path("ro.log"));

   DiskOptions writable;
   writable.imagePath = image;
   std::unique_ptr<Disk> writer;
   ASSERT_EQ(Disk::Create(writable, &writer), TARVO_SUCCESS);
   ASSERT_EQ(Disk::Create(options, &reader), TARVO_SUCCESS);
   EXPECT_EQ(reader->Open(TARVO_OPEN_RDONLY), TARVO_SUCCESS);
   std::string block(4096, '\0');
   EXPECT_EQ(reader->Read(0, block.data(), block.size()), TARVO_SUCCESS);
   EXPECT_EQ(block, Recognisable(0, 4096));
   reader.reset();
   writer.reset();
   ASSERT_EQ(Disk::Create(options, &reader), TARVO_SUCCESS);
}

// A seal on RBD killed at each of its RADOS writes: once the dead host is fenced and the disk
// taken over, it opens (sealed or not, never half) and reads back its data.
TEST_F(RbdToolTest, SealKilledAtEveryWriteLeavesADiskThatOpens)
{
   const uint64_t bytes = 1 << 20;
   std::string data = Recognisable(0, bytes);
   std::string uri = "file:" + Path("kek");
   ASSERT_EQ(Tarvo({"key", "create", uri}).exitCode, 0);
   bool finished = false;
   for (int k = 1; !finished && k <= 16; k++) {
      SCOPED_TRACE("killed at write " + std::to_string(k));
      std::string image = MakeDisk("seal-kill-" + std::to_string(k), "16M", bytes);
      ASSERT_EQ(Tarvo({"attach", image, kEnc}).exitCode, 0);
      RunResult r = Shell("TARVO_TEST_CRASH_AT_WRITE=" + std::to_string(k) + " " +
                          Quote(TARVO_TOOL) + " seal " + Quote(image) + " " + Quote(uri));
      finished = r.exitCode == 0;
      if (!finished) {
         ASSERT_EQ(r.exitCode, 99) << r.err;
         r = Tarvo({"break-lock", image, "--yes"});
         ASSERT_EQ(r.exitCode, 0) << r.err;
      }
      EXPECT_EQ(ReadBack(image, bytes), data);
      r = Tarvo({"check", image});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      std::string record, error;
      bool sealed = false;
      ASSERT_EQ(ReadSealRecord(image, &record, &sealed, &error), TARVO_SUCCESS) << error;
      if (sealed) {
         EXPECT_EQ(record.rfind("tarvo-seal 1\nstate sealed\n", 0), 0u) << record;
      }
      EXPECT_TRUE(sealed || !finished);
      // Whatever the cut left, the disk converts.
      r = Tarvo({"convert", image, "encrypt"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(ReadBack(image, bytes), data);
   }
   EXPECT_TRUE(finished) << "the seal never ran to its end";
}

// An unseal killed before its commit point leaves clear temporaries beside a disk whose record
// still says "sealed": the next open that writes the disk removes its sidecar's temporary by name,
// without listing the pool, so an object named like a temporary of a sidecar the disk does not
// have is left alone.
TEST_F(RbdToolTest, StaleUnsealTemporaryIsRemovedByNameAtTheNextWritableOpen)
{
   const uint64_t bytes = 1 << 20;
   std::string data = Recognisable(0, bytes);
   std::string uri = "file:" + Path("kek");
   ASSERT_EQ(Tarvo({"key", "create", uri}).exitCode, 0);
   bool sawStale = false, finished = false;
   for (int k = 1; !finished && k <= 8; k++) {
      SCOPED_TRACE("unseal killed at write " + std::to_string(k));
      std::string image = MakeDisk("unseal-kill-" + std::to_string(k), "16M", bytes);
      ASSERT_EQ(Tarvo({"attach", image, kEnc, "--key-provider", uri}).exitCode, 0);
      std::string temp = NamedObject(image, std::string(kEnc) + ".1.sidecar.unseal-tmp");
      std::string foreign = NamedObject(image, "nalv.7.sidecar.unseal-tmp");
      RunResult r = Shell("TARVO_TEST_CRASH_AT_WRITE=" + std::to_string(k) + " " +
                          Quote(TARVO_TOOL) + " unseal " + Quote(image) + " --yes");
      finished = r.exitCode == 0;
      if (!finished) {
         ASSERT_EQ(r.exitCode, 99) << r.err;
      }
      std::string record, error;
      bool sealed = false;
      ASSERT_EQ(ReadSealRecord(image, &record, &sealed, &error), TARVO_SUCCESS) << error;
      bool sealedAsBefore = sealed && record.rfind("tarvo-seal 1\nstate sealed\n", 0) == 0;
      sawStale = sawStale || (sealedAsBefore && ObjectExists(temp));
      // Put after the unseal, whose own start still removes every temporary it finds.
      if (sealedAsBefore) {
         WriteFile(Path("foreign"), "not a temporary of this disk");
         ASSERT_EQ(Shell(Rados("put " + Quote(foreign) + " foreign")).exitCode, 0);
      }
      // The take-over opens the disk writable, and so does a write through the filter.
      if (!finished) {
         ASSERT_EQ(Tarvo({"break-lock", image, "--yes"}).exitCode, 0);
      }
      EXPECT_FALSE(ObjectExists(temp));
      WriteFile(Path("data.in"), data);
      r = Tarvo({"write", image, "0", "data.in"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_FALSE(ObjectExists(temp));
      if (sealedAsBefore) {
         EXPECT_TRUE(ObjectExists(foreign)) << "the open touched a name the disk has no sidecar for";
      }
      EXPECT_EQ(ReadBack(image, bytes), data);
      EXPECT_EQ(Tarvo({"check", image}).exitCode, 0);
      Shell(Rados("rm " + Quote(foreign)));
   }
   EXPECT_TRUE(sawStale) << "no cut of the unseal left a temporary beside a sealed record";
   EXPECT_TRUE(finished) << "the unseal never ran to its end";
}

// A sealed disk on RBD is backed up as a sealed file disk is: the sidecar as stored, sealed, and
// the seal record beside it. It restores only onto the disk whose sealing key unseals it; a clear
// backup onto the sealed disk and another disk's sealed backup are refused with nothing changed.
TEST_F(RbdToolTest, SealedDiskBackupStaysSealedAndRestores)
{
   const uint64_t bytes = 1 << 20;
   std::string data = Recognisable(0, bytes);
   std::string uri = "file:" + Path("kek");
   ASSERT_EQ(Tarvo({"key", "create", uri}).exitCode, 0);
   std::string image = MakeDisk("sealed-backup", "16M", bytes);
   std::string other = MakeDisk("sealed-backup-other", "16M", bytes);
   for (const std::string &disk : {image, other}) {
      ASSERT_EQ(Tarvo({"attach", disk, kEnc, "--key-provider", uri}).exitCode, 0);
   }
   ASSERT_EQ(Tarvo({"convert", image, "encrypt"}).exitCode, 0);

   RunResult r = Tarvo({"backup", image, "a.bak"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   std::string stored = StoredSidecar(image);
   std::string record, error;
   bool sealed = false;
   ASSERT_EQ(ReadSealRecord(image, &record, &sealed, &error), TARVO_SUCCESS) << error;
   ASSERT_TRUE(sealed);
   EXPECT_EQ(ReadFile(Path("a.bak")), stored);
   EXPECT_EQ(ReadFile(Path("a.bak.tarvo-seal")), record);
   std::string copy = ReadFile(Path("a.bak"));
   EXPECT_FALSE(tools::CheckSidecarBytes(reinterpret_cast<const uint8_t *>(copy.data()),
                                         copy.size())
                    .valid)
       << "the backup holds the key in the clear";
   ASSERT_EQ(Tarvo({"backup", other, "b.bak"}).exitCode, 0);
   ASSERT_EQ(Tarvo({"backup", image, "c.bak", "--clear"}).exitCode, 0);

   struct Refused {
      const char *file;
      const char *why;
   };
   for (const Refused &c : {Refused{"b.bak", "sealed by another disk"},
                            Refused{"c.bak", "is a clear backup"}}) {
      SCOPED_TRACE(c.file);
      r = Tarvo({"restore", image, c.file, "--yes"});
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
      EXPECT_EQ(StoredSidecar(image), stored);
   }

   ASSERT_EQ(RbdObjectRemove(image, kEnc, 1, &error), TARVO_SUCCESS) << error;
   r = Tarvo({"restore", image, "a.bak", "--yes"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(StoredSidecar(image), stored);
   EXPECT_EQ(ReadBack(image, bytes), data);
   r = Tarvo({"check", image});
   EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
   // Restored over the sidecar it was taken from, too.
   r = Tarvo({"restore", image, "a.bak"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(ReadBack(image, bytes), data);
}

TEST_F(RbdToolTest, BackupOfAServedDiskIsTheOfflineBackup)
{
   if (!HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed";
   const uint64_t bytes = 1 << 20;
   std::string uri = "file:" + Path("kek");
   ASSERT_EQ(Tarvo({"key", "create", uri}).exitCode, 0);
   struct Case {
      const char *name;
      bool sealed;
      bool clear;
   } cases[] = {
       {"served-plain", false, false},
       {"served-sealed", true, false},
       {"served-sealed-clear", true, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string image = MakeDisk(c.name, "16M", bytes);
      std::vector<std::string> attach = {"attach", image, kEnc};
      if (c.sealed) attach.insert(attach.end(), {"--key-provider", uri});
      ASSERT_EQ(Tarvo(attach).exitCode, 0);
      std::string sock = Path(std::string(c.name) + ".sock");
      std::string servedName = std::string(c.name) + ".served";
      std::string offlineName = std::string(c.name) + ".offline";
      std::vector<std::string> args = {"backup", image, servedName};
      if (c.clear) args.push_back("--clear");
      RunResult served;
      {
         BackgroundServer server;
         ASSERT_TRUE(server.Start(dir_, {image, "--socket", sock}, sock, Path("backup.log")))
             << ReadFile(Path("backup.log"));
         served = Tarvo(args);
         ASSERT_EQ(served.exitCode, 0) << served.out << served.err;
         // Put back while served: refused, the holder named, nothing changed.
         std::string before = StoredSidecar(image);
         RunResult restore = Tarvo({"restore", image, servedName});
         EXPECT_NE(restore.exitCode, 0) << restore.out << restore.err;
         EXPECT_NE(restore.err.find(image + ": in use by "), std::string::npos) << restore.err;
         EXPECT_EQ(StoredSidecar(image), before);
         ASSERT_EQ(server.Stop(), 0) << ReadFile(Path("backup.log"));
      }
      args[2] = offlineName;
      RunResult offline = Tarvo(args);
      ASSERT_EQ(offline.exitCode, 0) << offline.out << offline.err;
      std::string said = served.out;
      for (size_t at = said.find(servedName); at != std::string::npos;
           at = said.find(servedName, at + offlineName.size()))
         said.replace(at, servedName.size(), offlineName);
      EXPECT_EQ(said, offline.out);
      EXPECT_EQ(ReadFile(Path(servedName)), ReadFile(Path(offlineName)));
      bool record = access(Path(servedName + ".tarvo-seal").c_str(), F_OK) == 0;
      EXPECT_EQ(record, c.sealed && !c.clear);
      if (record) {
         EXPECT_EQ(ReadFile(Path(servedName + ".tarvo-seal")),
                   ReadFile(Path(offlineName + ".tarvo-seal")));
      }
      if (!c.clear) {
         // What the server wrote puts the key back.
         std::string error;
         ASSERT_EQ(RbdObjectRemove(image, kEnc, 1, &error), TARVO_SUCCESS) << error;
         RunResult r = Tarvo({"restore", image, servedName, "--yes"});
         ASSERT_EQ(r.exitCode, 0) << r.err;
         EXPECT_EQ(ReadBack(image, bytes), Recognisable(0, bytes));
      }
   }
}

}  // namespace
