// Requests real NBD clients make that the filter stack cannot take as they come: nbdcopy of
// 1 GiB in and out of an encrypted disk (its zero requests are larger than the biggest guest IO),
// data and zero requests above that size or off block edges, fast zeroes, and extents that let
// clients skip what reads as zero, before, during and after a conversion, and many clients at once
// asking for more memory than the encryption filter has.
//
// Every test serves its image with `tarvo serve` for as long as its client runs.
#include "tests/tools/tool_runner.h"

#include <fcntl.h>
#include <unistd.h>
#include <condition_variable>
#include <mutex>
#include <sstream>

namespace tarvo::testing {
namespace {

constexpr const char *kEnc = "zendrelquorvel";
constexpr uint64_t kMiB = 1 << 20;

class NbdRequestsTest : public ToolTest {
 protected:
   void
   SetUp() override
   {
      ToolTest::SetUp();
      if (!HaveProgram("nbdkit"))
         GTEST_SKIP() << "nbdkit is not installed (scripts/setup installs it)";
      ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   }
   // A sparse file of `size` bytes with recognisable data at each of `stretches` (offset, length).
   void
   MakeSparse(const std::string &name, uint64_t size,
              const std::vector<std::pair<uint64_t, uint64_t>> &stretches)
   {
      int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
      for (const auto &[at, length] : stretches) {
         std::string data = Recognisable(at, length);
         ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)),
                   static_cast<ssize_t>(length));
      }
      close(fd);
   }
   void
   MakeDisk(const std::string &name, const char *size, bool encrypted)
   {
      ASSERT_EQ(Tarvo({"create", name, size}).exitCode, 0);
      if (encrypted) {
         ASSERT_EQ(Tarvo({"attach", name, kEnc, "--new"}).exitCode, 0);
      }
   }
   bool
   HaveLibnbdPython()
   {
      // The system's Python, which the libnbd bindings are installed for.
      return system("/usr/bin/python3 -c 'import nbd' >/dev/null 2>&1") == 0;
   }
   uint64_t
   HardProgress(const std::string &image)
   {
      RunResult r = Tarvo({"inspect", image, "--json"});
      size_t at = r.out.find("\"hard_progress\":");
      return at == std::string::npos ? UINT64_MAX : std::stoull(r.out.substr(at + 16));
   }
};

TEST_F(NbdRequestsTest, NbdcopyOfOneGiBInAndOutOfAnEncryptedDisk)
{
   if (!HaveProgram("nbdcopy")) GTEST_SKIP() << "nbdcopy is not installed";
   const uint64_t size = 1024 * kMiB;
   // Data at both ends, off the edges of nbdcopy's requests, and long holes between that it
   // zeroes with requests far larger than one guest IO.
   MakeSparse("src.raw", size,
              {{0, 8 * kMiB},
               {100 * kMiB + 4096, 8 * kMiB},
               {512 * kMiB - 12288, 16 * kMiB},
               {size - 8 * kMiB, 8 * kMiB}});
   MakeDisk("disk.img", "1G", true);
   MakeSparse("back.raw", size, {});
   RunResult r = Serve("disk.img", "nbdcopy src.raw \"$uri\" && nbdcopy \"$uri\" back.raw");
   ASSERT_EQ(r.exitCode, 0) << r.err;
   RunResult same = Shell("cmp src.raw back.raw");
   EXPECT_EQ(same.exitCode, 0) << same.out << same.err;
   RunResult clear = Shell("grep -c 'of the guest' disk.img");
   EXPECT_EQ(clear.out, "0\n") << "the image holds cleartext";
   // The data reads back outside the server too.
   RunResult read = Tarvo({"read", "disk.img", std::to_string(512 * kMiB - 12288), "16M"});
   EXPECT_TRUE(read.out == Recognisable(512 * kMiB - 12288, 16 * kMiB));
}

// Through libnbd with its strict checks off, as a client that ignores the advertised sizes.
TEST_F(NbdRequestsTest, LargeAndUnalignedWritesAndZeroes)
{
   if (!HaveLibnbdPython()) GTEST_SKIP() << "the libnbd Python bindings are not installed";
   const std::string script =
       "import nbd, os\n"
       "h = nbd.NBD()\n"
       "h.connect_uri(os.environ['uri'])\n"
       "print('sizes', h.get_block_size(nbd.SIZE_MINIMUM), h.get_block_size(nbd.SIZE_PREFERRED),\n"
       "      h.get_block_size(nbd.SIZE_MAXIMUM), h.can_zero(), h.can_fast_zero())\n"
       "h.set_strict_mode(0)\n"
       "M = 1 << 20\n"
       "data = (bytes(range(251)) * (48 * M // 251 + 1))[:48 * M]\n"
       "def check(what, ok):\n"
       "    print(what, 'ok' if ok else 'WRONG')\n"
       "h.pwrite(data, M)\n"
       "check('write 48M', h.pread(48 * M, M) == data)\n"
       "h.zero(64 * M, 0)\n"
       "check('zero 64M over data', h.pread(64 * M, 0) == bytes(64 * M))\n"
       "h.pwrite(data, 100 * M)\n"
       "h.zero(40 * M + 1000, 100 * M + 10)\n"
       "got = h.pread(48 * M, 100 * M)\n"
       "check('zero off block edges', got == data[:10] + bytes(40 * M + 1000) + data[40 * M + "
       "1010:])\n"
       "try:\n"
       "    h.zero(64 * M, 160 * M, nbd.CMD_FLAG_FAST_ZERO)\n"
       "    print('fast zero of a hole ok')\n"
       "except nbd.Error as e:\n"
       "    print('fast zero of a hole failed', e.errno)\n"
       "try:\n"
       "    h.zero(4 * M, 141 * M, nbd.CMD_FLAG_FAST_ZERO)\n"
       "    print('fast zero over data WRONG')\n"
       "except nbd.Error as e:\n"
       "    print('fast zero over data refused', e.errno)\n"
       "check('refused fast zero wrote nothing', h.pread(4 * M, 141 * M) == data[41 * M:45 * M])\n"
       "h.zero(300, 144 * M + 100)\n"
       "want = data[44 * M:44 * M + 100] + bytes(300) + data[44 * M + 400:44 * M + 1024]\n"
       "check('zero inside one block', h.pread(1024, 144 * M) == want)\n"
       "h.flush()\n";
   WriteFile(Path("requests.py"), script);
   const std::string expected =
       "sizes 512 4096 33554432 True True\n"
       "write 48M ok\n"
       "zero 64M over data ok\n"
       "zero off block edges ok\n"
       "fast zero of a hole ok\n"
       "fast zero over data refused ENOTSUP\n"
       "refused fast zero wrote nothing ok\n"
       "zero inside one block ok\n";
   for (bool encrypted : {true, false}) {
      const std::string image = encrypted ? "enc.img" : "plain.img";
      MakeDisk(image, "256M", encrypted);
      RunResult r = Serve(image, "uri=\"$uri\" /usr/bin/python3 requests.py");
      ASSERT_EQ(r.exitCode, 0) << image << ": " << r.err;
      EXPECT_EQ(r.out, expected) << image;
      // What the client was told it wrote is on the disk.
      RunResult read = Tarvo({"read", image, std::to_string(100 * kMiB + 512), "40M"});
      ASSERT_EQ(read.exitCode, 0) << read.err;
      std::string expect(40 * kMiB, '\0');
      EXPECT_TRUE(read.out == expect) << image << ": the zeroed range reads otherwise";
   }
}

// The map nbdinfo should print for an image with `data` stretches in `size` bytes when holes read
// as zero below `zeroBelow` only.
std::vector<std::string>
ExpectedMap(uint64_t size, const std::vector<std::pair<uint64_t, uint64_t>> &data,
            uint64_t zeroBelow)
{
   std::vector<std::string> lines;
   auto hole = [&](uint64_t from, uint64_t to) {
      if (from < zeroBelow && from < to) {
         uint64_t end = std::min(to, zeroBelow);
         lines.push_back(std::to_string(from) + " " + std::to_string(end - from) + " 3 hole,zero");
         from = end;
      }
      if (from < to)
         lines.push_back(std::to_string(from) + " " + std::to_string(to - from) + " 1 hole");
   };
   uint64_t pos = 0;
   for (const auto &[at, length] : data) {
      hole(pos, at);
      lines.push_back(std::to_string(at) + " " + std::to_string(length) + " 0 data");
      pos = at + length;
   }
   hole(pos, size);
   return lines;
}

// Holes read as zero through the encryption filter, except where a conversion has still to go.
TEST_F(NbdRequestsTest, ExtentsReportZeroWhereHolesReadAsZero)
{
   if (!HaveProgram("nbdinfo")) GTEST_SKIP() << "nbdinfo is not installed";
   const uint64_t size = 8 * kMiB;
   const std::vector<std::pair<uint64_t, uint64_t>> data = {{0, kMiB / 2}, {3 * kMiB, kMiB}};
   auto map = [&](const std::string &image) {
      RunResult r = Serve(image, "nbdinfo --map \"$uri\"");
      EXPECT_EQ(r.exitCode, 0) << r.err;
      return MapLines(r.out);
   };

   // An encrypted disk written through the filter: every hole reads as zero.
   MakeDisk("new.img", "8M", true);
   for (const auto &[at, length] : data) {
      ASSERT_EQ(Tarvo({"write", "new.img", std::to_string(at)}, Recognisable(at, length)).exitCode,
                0);
   }
   EXPECT_EQ(map("new.img"), ExpectedMap(size, data, size));

   // Cleartext data with the filter attached and the encrypt still to run: no hole is promised
   // as zero, since the whole disk lies ahead of the conversion.
   MakeSparse("old.img", size, data);
   ASSERT_EQ(Tarvo({"attach", "old.img", kEnc}).exitCode, 0);
   ASSERT_EQ(HardProgress("old.img"), 0u);
   EXPECT_EQ(map("old.img"), ExpectedMap(size, data, 0));

   // Halted part-way: holes below its boundary read as zero, the ones past it are left alone.
   {
      Filter *enc = nullptr;
      ASSERT_EQ(LoadFilter(kEnc, &enc), TARVO_SUCCESS);
      DiskOptions options;
      options.imagePath = Path("old.img");
      std::unique_ptr<Disk> disk;
      ASSERT_EQ(Disk::Create(options, &disk), TARVO_SUCCESS);
      ASSERT_EQ(disk->AddToStack(enc), TARVO_SUCCESS);
      ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
      disk->Unstun();
      std::mutex mutex;
      std::condition_variable cond;
      bool finished = false;
      uint32_t code = 1;  // encrypt
      TARVO_Status status = disk->PrivateOp(
          enc, &code, sizeof code,
          // Stops the run between chunks once it is past the first stretch of data.
          [](uint32_t percent) { return percent >= 30 ? TARVO_ABORTED : TARVO_SUCCESS; },
          [&](TARVO_Status) {
             std::lock_guard<std::mutex> lock(mutex);
             finished = true;
             cond.notify_all();
          });
      if (status == TARVO_ASYNC) {
         std::unique_lock<std::mutex> lock(mutex);
         cond.wait(lock, [&] { return finished; });
      }
      ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   }
   const uint64_t boundary = HardProgress("old.img");
   ASSERT_GT(boundary, kMiB / 2) << "the run did not get past the first stretch";
   ASSERT_LT(boundary, size) << "the run was not halted";
   EXPECT_EQ(map("old.img"), ExpectedMap(size, data, boundary)) << "boundary " << boundary;

   // Finished: every hole reads as zero again.
   ASSERT_EQ(Tarvo({"convert", "old.img", "encrypt"}).exitCode, 0);
   EXPECT_EQ(map("old.img"), ExpectedMap(size, data, size));
   // And it does: the holes read as zero through the filter.
   RunResult read = Tarvo({"read", "old.img", std::to_string(4 * kMiB), "4M"});
   EXPECT_TRUE(read.out == std::string(4 * kMiB, '\0'));

   // A FIFO put in the sidecar's place while the disk is served (the filter keeps the file it
   // opened) neither blocks the server nor is believed: no hole is promised as zero.
   const std::string sidecar = SidecarPath(Path("old.img"), kEnc, 1);
   RunResult r = Serve("old.img", "mv " + Quote(sidecar) + " sidecar.real && mkfifo " +
                                      Quote(sidecar) + " && nbdinfo --map \"$uri\"; rm -f " +
                                      Quote(sidecar) + "; mv sidecar.real " + Quote(sidecar));
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(MapLines(r.out), ExpectedMap(size, data, 0));
}

// Many clients at once with requests of the largest guest IO: more than the encryption filter's
// heaps hold at once is asked of it, and every request waits its turn instead of failing.
TEST_F(NbdRequestsTest, ConcurrentLargeRequestsWaitForMemory)
{
   if (!HaveLibnbdPython()) GTEST_SKIP() << "the libnbd Python bindings are not installed";
   // Each client writes and reads back its own 32 MiB, every other write with FUA, all clients
   // starting each request together; the data of a client is the shared pattern from its own start, so a misplaced
   // piece shows. One pattern for all keeps the client's memory small.
   const std::string script =
       "import nbd, os, sys, threading\n"
       "clients, rounds = int(sys.argv[1]), int(sys.argv[2])\n"
       "M = 1 << 20\n"
       "pattern = memoryview((bytes(range(251)) * ((32 * M + 16 * 4096) // 251 + 1)))\n"
       "failed = []\n"
       "start = threading.Barrier(clients, timeout=60)\n"
       "def client(i):\n"
       "    data = pattern[i * 4096:i * 4096 + 32 * M]\n"
       "    try:\n"
       "        h = nbd.NBD()\n"
       "        h.connect_uri(os.environ['uri'])\n"
       "    except Exception as e:\n"
       "        failed.extend(['client %d: %s' % (i, e)] * 2 * rounds)\n"
       "        return\n"
       "    for r in range(rounds):\n"
       "        try:\n"
       "            start.wait()\n"
       "            h.pwrite(data, i * 32 * M, nbd.CMD_FLAG_FUA if r % 2 else 0)\n"
       "            start.wait()\n"
       "            if h.pread(32 * M, i * 32 * M) != data:\n"
       "                failed.append('client %d round %d: wrong data' % (i, r))\n"
       "        except nbd.Error as e:\n"
       "            failed.append('client %d round %d: %s' % (i, r, e))\n"
       "    h.shutdown()\n"
       "threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]\n"
       "for t in threads: t.start()\n"
       "for t in threads: t.join()\n"
       "print('%d clients: %d of %d requests failed' % (clients, len(failed), 2 * clients * rounds))\n"
       "for f in failed[:4]: print(f)\n";
   WriteFile(Path("clients.py"), script);
   MakeDisk("enc.img", "512M", true);
   RunResult r = Serve("enc.img",
                       "export uri; /usr/bin/python3 clients.py 4 5 && /usr/bin/python3 clients.py 16 2");
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out,
             "4 clients: 0 of 40 requests failed\n"
             "16 clients: 0 of 64 requests failed\n");
   // What the last client wrote is on the disk, encrypted, outside the server too.
   RunResult read = Tarvo({"read", "enc.img", std::to_string(15 * 32 * kMiB), "1M"});
   ASSERT_EQ(read.exitCode, 0) << read.err;
   std::string pattern;
   for (uint64_t at = 15 * 4096; pattern.size() < kMiB; at++)
      pattern.push_back(static_cast<char>(at % 251));
   EXPECT_TRUE(read.out == pattern) << "the last client's data reads otherwise";
}

}  // namespace
}  // namespace tarvo::testing
