// Real NBD clients against `tarvo serve` on a Unix socket: qemu-img, nbdinfo, nbdcopy and fio.
//
// Each test serves its image with `tarvo serve` in the background for exactly as long as its client
// command runs, then stops the server and checks that it ended cleanly.
#include "tests/tools/tool_runner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <csignal>
#include <sstream>
#include <thread>

namespace tarvo::testing {
namespace {

constexpr const char *kEnc = "zendrelquorvel";

class NbdTest : public ToolTest {
 protected:
   void
   SetUp() override
   {
      ToolTest::SetUp();
      if (!HaveProgram("nbdkit"))
         GTEST_SKIP() << "nbdkit is not installed (scripts/setup installs it)";
   }
   // A raw source image with recognisable data in some stretches and holes between them.
   std::string
   MakeSource(const std::string &name, uint64_t size)
   {
      std::string data(size, '\0');
      for (uint64_t at : {uint64_t(0), size / 4, size / 2 + 4096}) {
         std::string part = Recognisable(at, 1 << 20);
         data.replace(at, part.size(), part);
      }
      WriteFile(Path(name), data);
      return data;
   }
   void
   MakeDisk(const std::string &name, const char *size, bool encrypted)
   {
      ASSERT_EQ(Tarvo({"create", name, size}).exitCode, 0);
      if (encrypted) {
         RunResult r = Tarvo({"attach", name, kEnc, "--new"});
         ASSERT_EQ(r.exitCode, 0) << r.err;
      }
   }
   bool
   needEncryption()
   {
      return PluginLoads(kEnc);
   }
};

TEST_F(NbdTest, QemuImgConvertsIntoAnEncryptedDiskAndBack)
{
   if (!HaveProgram("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
   ASSERT_TRUE(needEncryption()) << "the encryption plug-in does not load";
   std::string source = MakeSource("src.raw", 8 << 20);
   MakeDisk("disk.img", "8M", true);
   RunResult r = Serve("disk.img",
                       "qemu-img convert -n -f raw -O raw src.raw \"$uri\" && "
                       "qemu-img convert -f raw -O raw \"$uri\" back.raw");
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_TRUE(ReadFile(Path("back.raw")) == source) << "bytes differ after the round trip";
   std::string raw = ReadFile(Path("disk.img"));
   ASSERT_EQ(raw.size(), source.size());
   EXPECT_NE(raw.substr(0, 512), source.substr(0, 512)) << "the image holds cleartext";
   EXPECT_EQ(raw.find("of the guest"), std::string::npos) << "the image holds cleartext";
}

TEST_F(NbdTest, NbdinfoMapShowsTheUsedExtents)
{
   if (!HaveProgram("nbdinfo")) GTEST_SKIP() << "nbdinfo is not installed";
   struct Case {
      std::string image;
      bool encrypted;
      bool paced;
      // How a hole reads (as zero through every filter, the encryption filter too)
      std::string hole;
   } cases[] = {
       {"plain.img", false, false, "3 hole,zero"},
       {"paced.img", false, true, "3 hole,zero"},
       {"enc.img", true, false, "3 hole,zero"},
   };
   for (const auto &c : cases) {
      if (c.encrypted) {
         ASSERT_TRUE(needEncryption()) << "the encryption plug-in does not load";
      }
      if (c.paced) {
         ASSERT_TRUE(PluginLoads("nalv")) << "the I/O-control plug-in does not load";
      }
      const std::string &image = c.image;
      MakeDisk(image, "4M", c.encrypted);
      if (c.paced) {
         ASSERT_EQ(Tarvo({"attach", image, "nalv", "limit=100000"}).exitCode, 0);
      }
      ASSERT_EQ(Tarvo({"write", image, "1M"}, Recognisable(1 << 20, 1 << 20)).exitCode, 0);
      RunResult r = Serve(image, "nbdinfo --map \"$uri\"");
      ASSERT_EQ(r.exitCode, 0) << r.err;
      std::vector<std::string> expected = {"0 1048576 " + c.hole, "1048576 1048576 0 data",
                                           "2097152 2097152 " + c.hole};
      EXPECT_EQ(MapLines(r.out), expected) << r.out;
   }
}

TEST_F(NbdTest, NbdcopyRoundTripsThroughAnEncryptedDisk)
{
   if (!HaveProgram("nbdcopy")) GTEST_SKIP() << "nbdcopy is not installed";
   ASSERT_TRUE(needEncryption()) << "the encryption plug-in does not load";
   std::string source = MakeSource("src.raw", 8 << 20);
   MakeDisk("disk.img", "8M", true);
   WriteFile(Path("back.raw"), "");
   ASSERT_EQ(truncate(Path("back.raw").c_str(), 8 << 20), 0);
   RunResult r = Serve("disk.img", "nbdcopy src.raw \"$uri\" && nbdcopy \"$uri\" back.raw");
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_TRUE(ReadFile(Path("back.raw")) == source) << "bytes differ after the round trip";
   // What the guest wrote can be read with the tool too, and not from the raw file.
   RunResult read = Tarvo({"read", "disk.img", "0", "1M"});
   EXPECT_TRUE(read.out == source.substr(0, 1 << 20));
   EXPECT_NE(ReadFile(Path("disk.img")).substr(0, 1 << 20), source.substr(0, 1 << 20));
}

TEST_F(NbdTest, FioVerifiesThroughAnEncryptedDisk)
{
   if (!HaveProgram("fio")) GTEST_SKIP() << "fio is not installed";
   if (system("fio --enghelp=nbd >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "this fio has no nbd engine";
   ASSERT_TRUE(needEncryption()) << "the encryption plug-in does not load";
   MakeDisk("disk.img", "16M", true);
   // fio's nbd engine prints a line of its own on stdout, so its report goes to a file.
   RunResult r = Serve("disk.img",
                       std::string() +
                           "fio --name=verify --ioengine=nbd --uri=\"$uri\" --rw=randwrite --bs=4k "
                           "--iodepth=16 --size=8M --verify=crc32c --do_verify=1 "
                           "--output-format=json --output=fio.json");
   ASSERT_EQ(r.exitCode, 0) << r.err << ReadFile(Path("fio.json"));
   std::string report = ReadFile(Path("fio.json"));
   EXPECT_NE(report.find("\"error\" : 0"), std::string::npos) << report;
   EXPECT_EQ(report.find("verify:"), std::string::npos) << report;
}

TEST_F(NbdTest, UnalignedRequestsAreServedByReadModifyWrite)
{
   // The system's Python, which the libnbd bindings are installed for (not whatever is first on PATH).
   if (system("/usr/bin/python3 -c 'import nbd' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the libnbd Python bindings are not installed";
   }
   ASSERT_TRUE(needEncryption()) << "the encryption plug-in does not load";
   MakeDisk("disk.img", "1M", true);
   std::string base = Recognisable(0, 8192);
   ASSERT_EQ(Tarvo({"write", "disk.img", "0"}, base).exitCode, 0);
   // libnbd keeps to the advertised 512-byte minimum unless its strict mode is off; a client that
   // ignores it must still get the right bytes.
   RunResult r = Serve("disk.img", std::string("uri=\"$uri\" /usr/bin/python3 -c '") +
                                       "import nbd, os, sys\n"
                                       "h = nbd.NBD()\n"
                                       "h.set_strict_mode(0)\n"
                                       "h.connect_uri(os.environ[\"uri\"])\n"
                                       "h.pwrite(b\"HELLO\", 1000)\n"
                                       "sys.stdout.buffer.write(h.pread(20, 995))\n'");
   ASSERT_EQ(r.exitCode, 0) << r.err;
   std::string expected = base.substr(995, 20);
   expected.replace(5, 5, "HELLO");
   EXPECT_EQ(r.out, expected);
   std::string expectedDisk = base;
   expectedDisk.replace(1000, 5, "HELLO");
   EXPECT_TRUE(Tarvo({"read", "disk.img", "0", "8192"}).out == expectedDisk);
}

TEST_F(NbdTest, StaleSocketIsRemovedAndABusyImageIsRefused)
{
   MakeDisk("disk.img", "1M", false);
   // A socket file nobody listens on, as nbdkit leaves behind when it is killed.
   std::string sock = Path("disk.img.sock");
   int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   struct sockaddr_un addr {};
   addr.sun_family = AF_UNIX;
   snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
   ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
   close(fd);
   // While one server holds the image, a second one is refused with a clear message.
   RunResult r =
       Serve("disk.img", Quote(TARVO_TOOL) + " serve disk.img --socket " +
                             Quote(Path("other.sock")) + " --run true; echo \"second: $?\"");
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("second: 5"), std::string::npos) << r.out;  // busy
   EXPECT_NE(r.err.find("tarvo serve: disk.img: in use by pid "), std::string::npos) << r.err;
   // A pid file naming a process that is gone is removed, and the new server writes its own.
   WriteFile(Path("s.pid"), "999999999\n");
   r = Serve("disk.img", "cat s.pid", {"--pidfile", Path("s.pid")});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out, "999999999\n");
   EXPECT_GT(std::stol(r.out.empty() ? "0" : r.out), 0) << r.out;
   struct stat left {};
   EXPECT_NE(lstat(Path("s.pid").c_str(), &left), 0) << "the pid file stays after the server ended";
   // A FIFO planted at the pid file's path is refused at once, not waited on, and left alone.
   ASSERT_EQ(mkfifo(Path("fifo.pid").c_str(), 0600), 0);
   r = Tarvo({"serve", "disk.img", "--socket", Path("fifo.sock"), "--pidfile", Path("fifo.pid"),
              "--run", "true"});
   EXPECT_EQ(r.exitCode, 1);
   EXPECT_NE(r.err.find("tarvo serve: disk.img: pid file " + Path("fifo.pid") +
                        " is not a regular file; remove it or name another\n"),
             std::string::npos)
       << r.err;
   struct stat fifo {};
   EXPECT_TRUE(lstat(Path("fifo.pid").c_str(), &fifo) == 0 && S_ISFIFO(fifo.st_mode));
   WriteFile(Path("plain.txt"), "x");
   r = Tarvo({"serve", "disk.img", "--socket", Path("plain.txt"), "--run", "true"});
   EXPECT_EQ(r.exitCode, 1);
   EXPECT_NE(r.err.find("tarvo serve: disk.img: socket path " + Path("plain.txt") +
                        " exists and is not a socket\n"),
             std::string::npos)
       << r.err;
}

// A client's flush is the server's flush of the disk: when the stand-in fails it (armed through
// its test-only environment variable, inherited by the nbdkit process), the client sees an error.
TEST_F(NbdTest, ClientFlushReachesTheDiskAndItsFailureReachesTheClient)
{
   TARVO_NEEDS_TEST_HOOKS();
   if (!HaveProgram("qemu-io")) GTEST_SKIP() << "qemu-io is not installed";
   ASSERT_TRUE(needEncryption()) << "the encryption plug-in does not load";
   MakeDisk("disk.img", "4M", true);
   // Write-back cache: the write itself sends no flush, the flush command does.
   const std::string client =
       "qemu-io -t writeback -f raw -c 'write -P 0x5a 0 64k' -c flush \"$uri\" && echo flushed";
   struct Case {
      const char *failFlush;  // TARVO_TEST_FAIL_FLUSH for the server, null: unset
      bool flushed;
   } cases[] = {{nullptr, true}, {"1", false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.failFlush ? "flush failing" : "flush working");
      if (c.failFlush != nullptr) setenv("TARVO_TEST_FAIL_FLUSH", c.failFlush, 1);
      RunResult r = Serve("disk.img", client);
      unsetenv("TARVO_TEST_FAIL_FLUSH");
      EXPECT_NE(r.out.find("wrote 65536/65536 bytes at offset 0"), std::string::npos) << r.out;
      if (c.flushed) {
         ASSERT_EQ(r.exitCode, 0) << r.err;
         EXPECT_NE(r.out.find("flushed\n"), std::string::npos) << r.out;
      } else {
         EXPECT_NE(r.exitCode, 0) << r.out;
         EXPECT_EQ(r.out.find("flushed\n"), std::string::npos) << r.out;
         EXPECT_NE(r.err.find("Flush: " + Path("disk.img") + ": injected failure"),
                   std::string::npos)
             << r.err;
      }
      RunResult read = Tarvo({"read", "disk.img", "0", "64K"});
      ASSERT_EQ(read.exitCode, 0) << read.err;
      EXPECT_TRUE(read.out == std::string(65536, '\x5a'));
   }
}

TEST_F(NbdTest, CaptiveServeReturnsTheClientsStatus)
{
   if (TARVO_BUILD_TSAN) {
      GTEST_SKIP() << "nbdkit's own shutdown signal can be held back by the preloaded "
                      "ThreadSanitizer runtime";
   }
   if (!HaveProgram("nbdinfo")) GTEST_SKIP() << "nbdinfo is not installed";
   MakeDisk("disk.img", "2M", false);
   RunResult r = Tarvo({"serve", "disk.img", "--run", "nbdinfo --size \"$uri\"; exit 7"});
   EXPECT_EQ(r.exitCode, 7) << r.err;
   EXPECT_EQ(r.out, "2097152\n");
}

}  // namespace
}  // namespace tarvo::testing
