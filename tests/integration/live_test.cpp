// A served disk converted, re-paced and detached while real clients keep using it: fio and a
// libnbd writer that keeps a shadow of what it wrote, qemu-img, and the tool talking to the server
// over its control socket; plus the control socket's refusals, and the server stopped mid-run.
//
// Every test serves its image with `tarvo serve` in the background, starts its clients itself and
// stops all of them before it checks the image file.
#include "tests/tools/tool_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <thread>

namespace tarvo::testing {
namespace {

constexpr const char *kEnc = "zendrelquorvel";

// The system's Python, which the libnbd bindings are installed for.
constexpr const char *kPython = "/usr/bin/python3";

// Writes random stretches of [start, start + length) until STOPFILE exists, with a flush now and
// then, some writes with FUA and a new connection every so often, and checks what it reads back.
// The region is filled once first (then READYFILE is made). At the end it saves its shadow of the
// region to OUT.
constexpr const char *kShadowWriter = R"PY(
import nbd, os, random, sys
uri, start, length, ready, stop, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
rng = random.Random(7)
def connect():
    h = nbd.NBD()
    h.connect_uri(uri)
    return h
h = connect()
shadow = bytearray(os.urandom(length))
for at in range(0, length, 1 << 20):
    h.pwrite(bytes(shadow[at:at + (1 << 20)]), start + at)
h.flush()
open(ready, "w").close()
writes = 0
while not os.path.exists(stop) or writes < 200:
    size = rng.choice([4096, 8192, 65536])
    at = rng.randrange(0, length - size + 1, 4096)
    data = os.urandom(size)
    flags = nbd.CMD_FLAG_FUA if rng.random() < 0.1 else 0
    h.pwrite(data, start + at, flags)
    shadow[at:at + size] = data
    writes += 1
    if writes % 50 == 0:
        h.flush()
    if writes % 37 == 0:
        back = h.pread(size, start + at)
        if back != data:
            print("read back differs at", start + at, file=sys.stderr)
            sys.exit(3)
    if writes % 200 == 0:
        h.shutdown()
        h = connect()
h.flush()
h.shutdown()
with open(out, "wb") as f:
    f.write(shadow)
print(writes)
)PY";

// Talks the control protocol by hand: sends each argument as one line and prints, one line each,
// the class of the error answered (or "return"), or "closed" when the server hung up.
constexpr const char *kRawControl = R"PY(
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except PermissionError:
    print("EACCES")
    sys.exit(0)
f = s.makefile("rb")
def answer():
    try:
        line = f.readline()
    except ConnectionResetError:
        line = b""
    if not line:
        return "closed"
    m = json.loads(line)
    if "error" in m:
        return m["error"]["class"]
    return "greeting" if "greeting" in m else "return"
print(answer())
for request in sys.argv[2:]:
    if request == "HUGE":
        request = "{\"execute\": \"query-status\", \"arguments\": {\"pad\": \"" + "x" * 70000 + "\"}}"
    try:
        s.sendall(request.encode() + b"\n")
    except (BrokenPipeError, ConnectionResetError):
        print("closed")
        continue
    print(answer())
)PY";

class LiveTest : public ToolTest {
 protected:
   void
   SetUp() override
   {
      ToolTest::SetUp();
      if (!HaveProgram("nbdkit"))
         GTEST_SKIP() << "nbdkit is not installed (scripts/setup installs it)";
      ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
      sock_ = Path("disk.img.sock");
      uri_ = "nbd+unix:///?socket=" + sock_;
   }
   void
   TearDown() override
   {
      server_.Stop();
      ToolTest::TearDown();
   }

   // The served disk's two guests: the shadow writer on [40M, 48M) (ready once it has written
   // its first pass) and fio writing and verifying [16M, 40M) for `seconds`.
   void
   StartGuests(Child *writer, Child *fio, int seconds)
   {
      const uint64_t mib = 1 << 20;
      writer->StartShell(dir_,
                         std::string(kPython) + " writer.py " + Quote(uri_) + " " +
                             std::to_string(40 * mib) + " " + std::to_string(8 * mib) +
                             " ready stop shadow.bin",
                         Path("writer.log"));
      fio->StartShell(dir_,
                      "fio --name=live --ioengine=nbd --uri=" + Quote(uri_) +
                          " --rw=randwrite --bs=4k --iodepth=8 --numjobs=3 --size=8M "
                          "--offset=16M --offset_increment=8M --time_based --runtime=" +
                          std::to_string(seconds) +
                          " --verify=crc32c --verify_backlog=256 --do_verify=1"
                          " --output-format=json --output=fio.json",
                      Path("fio.log"));
      for (int i = 0; i < 3000 && access(Path("ready").c_str(), F_OK) != 0; i++) usleep(10000);
      ASSERT_EQ(access(Path("ready").c_str(), F_OK), 0) << ReadFile(Path("writer.log"));
   }

   // A disk of `size` whose first `dataBytes` hold random cleartext (returned), with the encryption
   // filter attached so that an encrypt is pending (or attached --new when dataBytes is 0).
   std::string
   MakeDisk(const std::string &size, uint64_t dataBytes)
   {
      EXPECT_EQ(Tarvo({"create", "disk.img", size}).exitCode, 0);
      std::string data;
      if (dataBytes > 0) {
         EXPECT_EQ(Shell("head -c " + std::to_string(dataBytes) +
                         " /dev/urandom > data.bin && "
                         "dd if=data.bin of=disk.img conv=notrunc status=none")
                       .exitCode,
                   0);
         data = ReadFile(Path("data.bin"));
      }
      RunResult r = dataBytes > 0 ? Tarvo({"attach", "disk.img", kEnc})
                                  : Tarvo({"attach", "disk.img", kEnc, "--new"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      return data;
   }

   bool
   Serve()
   {
      bool ok = server_.Start(dir_, {"disk.img", "--socket", sock_}, sock_, Path("server.log"));
      if (!ok) ADD_FAILURE() << "the server did not start:\n" << ReadFile(Path("server.log"));
      return ok;
   }

   // Polls `tarvo status` until its output holds `text`; false after about 60 s.
   bool
   StatusShows(const std::string &text)
   {
      for (int i = 0; i < 600; i++) {
         if (Tarvo({"status", "disk.img"}).out.find(text) != std::string::npos) return true;
         usleep(100000);
      }
      return false;
   }

   // Waits until a conversion has recorded progress on the served disk and is still running.
   bool
   ConversionUnderWay()
   {
      for (int i = 0; i < 600; i++) {
         std::string out = Tarvo({"status", "disk.img"}).out;
         if (out.find("running, ") != std::string::npos &&
             out.find("running, 0%") == std::string::npos)
            return true;
         usleep(20000);
      }
      return false;
   }

   BackgroundServer server_;
   std::string sock_;
   std::string uri_;
};

TEST_F(LiveTest, GuestsKeepWritingThroughEncryptRecryptAndDecrypt)
{
   if (!HaveProgram("fio") || system("fio --enghelp=nbd >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no fio with an nbd engine";
   if (system((std::string(kPython) + " -c 'import nbd' >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << "the libnbd Python bindings are not installed";
   }
   // [0, 16M) data from before the filter came; [16M, 40M) fio's; [40M, 48M) the shadow writer's.
   const uint64_t mib = 1 << 20;
   std::string original = MakeDisk("48M", 16 * mib);
   WriteFile(Path("writer.py"), kShadowWriter);
   ASSERT_TRUE(Serve());
   Child writer, fio;
   ASSERT_NO_FATAL_FAILURE(StartGuests(&writer, &fio, 8));

   struct Step {
      std::vector<std::string> args;
      std::string expected;  // on stdout
   } steps[] = {
       {{"convert", "disk.img", "encrypt"}, "encrypt complete: "},
       {{"convert", "disk.img", "recrypt"}, "recrypt complete: "},
       {{"detach", "disk.img", kEnc}, "detached zendrelquorvel from disk.img\n"},
   };
   for (const auto &step : steps) {
      RunResult r = Tarvo(step.args);
      EXPECT_EQ(r.exitCode, 0) << step.args[0] << ": " << r.err;
      EXPECT_NE(r.out.find(step.expected), std::string::npos) << r.out;
   }
   RunResult status = Tarvo({"status", "disk.img"});
   EXPECT_NE(status.out.find("served by: pid "), std::string::npos) << status.out;
   EXPECT_NE(status.out.find("conversion: none\n"), std::string::npos) << status.out;
   // The decrypted disk's key does not outlive the detach while the server goes on serving.
   EXPECT_NE(access(Path("disk.img.zendrelquorvel.1.sidecar").c_str(), F_OK), 0);

   WriteFile(Path("stop"), "");
   EXPECT_EQ(writer.Wait(), 0) << ReadFile(Path("writer.log"));
   EXPECT_EQ(fio.Wait(), 0) << ReadFile(Path("fio.log"));
   std::string report = ReadFile(Path("fio.json"));
   EXPECT_NE(report.find("\"error\" : 0"), std::string::npos) << report.substr(0, 2000);
   EXPECT_EQ(report.find("verify:"), std::string::npos) << report.substr(0, 2000);
   EXPECT_EQ(server_.Stop(), 0) << ReadFile(Path("server.log"));

   // Decrypted and detached: the raw file is what the clients wrote, read without any filter.
   EXPECT_EQ(ReadFile(Path("disk.img.tarvo")).find("filter"), std::string::npos);
   std::string raw = ReadFile(Path("disk.img"));
   ASSERT_EQ(raw.size(), 48 * mib);
   EXPECT_TRUE(raw.substr(0, 16 * mib) == original) << "the data from before the filter changed";
   EXPECT_TRUE(raw.substr(40 * mib) == ReadFile(Path("shadow.bin")))
       << "the raw image differs from the shadow";
}

// Both filters attached to a disk while it is served and written: the I/O-control filter paces the
// running clients and comes off again, then the encryption filter is attached in place and its
// encrypt run, all through the server, with no client dropped or failed.
TEST_F(LiveTest, FiltersAttachToAServedDiskWhileClientsWrite)
{
   if (!HaveProgram("fio") || system("fio --enghelp=nbd >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no fio with an nbd engine";
   if (system((std::string(kPython) + " -c 'import nbd' >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << "the libnbd Python bindings are not installed";
   }
   ASSERT_TRUE(PluginLoads("nalv")) << "the I/O-control plug-in does not load";
   // [0, 16M) data from before; [16M, 40M) fio's; [40M, 48M) the shadow writer's.
   const uint64_t mib = 1 << 20;
   ASSERT_EQ(Tarvo({"create", "disk.img", "48M"}).exitCode, 0);
   ASSERT_EQ(Shell("head -c " + std::to_string(16 * mib) +
                   " /dev/urandom > data.bin && dd if=data.bin of=disk.img conv=notrunc status=none")
                 .exitCode,
             0);
   std::string original = ReadFile(Path("data.bin"));
   WriteFile(Path("writer.py"), kShadowWriter);
   ASSERT_TRUE(Serve());
   Child writer, fio;
   ASSERT_NO_FATAL_FAILURE(StartGuests(&writer, &fio, 12));

   RunResult r = Tarvo({"attach", "disk.img", "nalv", "limit=200"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, "attached nalv to disk.img\n");
   EXPECT_NE(ReadFile(Path("disk.img.tarvo")).find("property limit=200\n"), std::string::npos);
   EXPECT_TRUE(StatusShows("filter nalv: limit=200; admitting "));
   r = Tarvo({"props", "disk.img", "nalv"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("limit=200\n"), std::string::npos) << r.out;
   r = Tarvo({"detach", "disk.img", "nalv"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, "detached nalv from disk.img\n");

   struct Step {
      std::vector<std::string> args;
      std::string expected;  // all of stdout, or its start for a conversion
   } steps[] = {
       {{"attach", "disk.img", kEnc},
        "attached zendrelquorvel to disk.img\nthe existing data is still cleartext: run 'tarvo "
        "convert disk.img encrypt'\n"},
       {{"attach", "disk.img", kEnc}, ""},  // attached already: refused, nothing changes
       {{"convert", "disk.img", "encrypt"}, "encrypt complete: "},
       {{"props", "disk.img", kEnc}, "AllowCleartextFilters=False\n"},
   };
   for (const auto &step : steps) {
      r = Tarvo(step.args);
      if (step.expected.empty()) {
         EXPECT_EQ(r.exitCode, 1) << r.out;
         EXPECT_EQ(r.err,
                   "tarvo attach: disk.img: filter zendrelquorvel: attached already; 'tarvo props "
                   "disk.img zendrelquorvel NAME=VALUE' changes its properties, 'tarvo convert "
                   "disk.img recrypt' its key\n");
         continue;
      }
      EXPECT_EQ(r.exitCode, 0) << step.args[0] << ": " << r.err;
      EXPECT_EQ(r.out.rfind(step.expected, 0), 0u) << r.out;
   }

   WriteFile(Path("stop"), "");
   EXPECT_EQ(writer.Wait(), 0) << ReadFile(Path("writer.log"));
   EXPECT_EQ(fio.Wait(), 0) << ReadFile(Path("fio.log"));
   std::string report = ReadFile(Path("fio.json"));
   EXPECT_NE(report.find("\"error\" : 0"), std::string::npos) << report.substr(0, 2000);
   EXPECT_EQ(report.find("verify:"), std::string::npos) << report.substr(0, 2000);
   EXPECT_EQ(server_.Stop(), 0) << ReadFile(Path("server.log"));

   // Encrypted throughout: the raw file no longer holds the cleartext, the filter reads it back.
   std::string raw = ReadFile(Path("disk.img"));
   ASSERT_EQ(raw.size(), 48 * mib);
   EXPECT_FALSE(raw.substr(0, 16 * mib) == original) << "the data before the filter is cleartext";
   RunResult inspect = Tarvo({"inspect", "disk.img"});
   EXPECT_EQ(inspect.exitCode, 0) << inspect.err;
   EXPECT_NE(ReadFile(Path("disk.img.tarvo")).find("zendrelquorvel"), std::string::npos);
   EXPECT_EQ(ReadFile(Path("disk.img.tarvo")).find("nalv"), std::string::npos);
   EXPECT_TRUE(Tarvo({"read", "disk.img", "0", "16M"}).out == original)
       << "the data from before the filter changed";
   EXPECT_TRUE(Tarvo({"read", "disk.img", "40M", "8M"}).out == ReadFile(Path("shadow.bin")))
       << "the disk differs from the shadow";
}

// Attach and detach say the same, and exit the same, whether the disk is served or not: each case
// runs on the closed disk first, then on the same disk served.
TEST_F(LiveTest, AttachReadsTheSameServedAndOffline)
{
   ASSERT_TRUE(PluginLoads("nalv")) << "the I/O-control plug-in does not load";
   MakeDisk("8M", 0);
   ASSERT_EQ(Tarvo({"write", "disk.img", "0"}, Recognisable(0, 1 << 20)).exitCode, 0);
   const std::vector<std::vector<std::string>> cases = {
       {"attach", "disk.img", kEnc},                          // attached already
       {"attach", "disk.img", "nalv", "--new"},               // the image holds data
       {"attach", "disk.img", "nalv", "limt=300"},            // a usage error, with a suggestion
       {"attach", "disk.img", "nalv", "--take-back", "x"},    // a usage error
       {"attach", "disk.img", "nalv", "limit=300", "--json"},  // attached
       {"attach", "disk.img", "nalv", "limit=400"},           // attached already
       {"props", "disk.img", "nalv", "--json"},
       {"detach", "disk.img", "nalv", "--json"},
       {"detach", "disk.img", "nalv"},  // not attached
       {"attach", "disk.img", "nalv", "limit=250"},
       {"detach", "disk.img", "nalv"},
       {"attach", "disk.img", "nalv"},  // no properties: props says so on stderr
       {"props", "disk.img", "nalv"},
       {"detach", "disk.img", "nalv"},
   };
   std::vector<RunResult> offline;
   for (const auto &c : cases) offline.push_back(Tarvo(c));
   EXPECT_EQ(offline[4].exitCode, 0) << offline[4].err;
   EXPECT_EQ(offline[4].out,
             "{\"image\":\"disk.img\",\"filter\":\"nalv\",\"attached\":true,\"properties\":{"
             "\"limit\":300},\"encrypt_pending\":false}\n");
   EXPECT_EQ(offline[12].out, "");
   EXPECT_EQ(offline[12].err,
             "tarvo props: disk.img: filter nalv: no properties set; 'tarvo props disk.img nalv "
             "NAME=VALUE' sets one\n");
   ASSERT_TRUE(Serve());
   for (size_t i = 0; i < cases.size(); i++) {
      RunResult served = Tarvo(cases[i]);
      std::string which = cases[i][0] + " " + cases[i][2] + " (case " + std::to_string(i) + ")";
      EXPECT_EQ(served.exitCode, offline[i].exitCode) << which << ": " << served.err;
      EXPECT_EQ(served.out, offline[i].out) << which;
      EXPECT_EQ(served.err, offline[i].err) << which;
   }
   EXPECT_EQ(server_.Stop(), 0) << ReadFile(Path("server.log"));
   EXPECT_EQ(ReadFile(Path("disk.img.tarvo")).find("nalv"), std::string::npos);
   EXPECT_TRUE(Tarvo({"read", "disk.img", "0", "1M"}).out == Recognisable(0, 1 << 20));
}

TEST_F(LiveTest, QemuImgConvertsIntoTheDiskWhileItIsRecrypted)
{
   if (!HaveProgram("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
   MakeDisk("64M", 0);
   ASSERT_EQ(Shell("head -c 48M /dev/urandom > src.raw && truncate -s 64M src.raw").exitCode, 0);
   ASSERT_EQ(
       Tarvo({"write", "disk.img", "0"}, ReadFile(Path("src.raw")).substr(0, 32 << 20)).exitCode,
       0);
   ASSERT_TRUE(Serve());
   Child recrypt;
   recrypt.Start(dir_, ToolArgv({"convert", "disk.img", "recrypt"}), Path("recrypt.log"));
   RunResult r = Shell("qemu-img convert -n -f raw -O raw src.raw " + Quote(uri_));
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(recrypt.Wait(), 0) << ReadFile(Path("recrypt.log"));
   EXPECT_NE(ReadFile(Path("recrypt.log")).find("recrypt complete: "), std::string::npos);
   r = Shell("qemu-img compare -f raw -F raw src.raw " + Quote(uri_));
   EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
   EXPECT_EQ(server_.Stop(), 0) << ReadFile(Path("server.log"));
   std::string raw = ReadFile(Path("disk.img"));
   EXPECT_NE(raw.substr(0, 4096), ReadFile(Path("src.raw")).substr(0, 4096))
       << "the image holds cleartext";
}

TEST_F(LiveTest, CtrlCStopsTheRunAndTheSameCommandResumesIt)
{
   // Large enough that the run is still going when the second client and the Ctrl-C come.
   std::string original = MakeDisk("224M", 192 << 20);
   ASSERT_TRUE(Serve());
   Child client;
   client.Start(dir_, ToolArgv({"convert", "disk.img", "encrypt"}), Path("client.log"));
   ASSERT_TRUE(ConversionUnderWay()) << ReadFile(Path("client.log"));

   // A second control client meanwhile: status answers, another conversion is refused.
   RunResult other = Tarvo({"convert", "disk.img", "recrypt"});
   EXPECT_EQ(other.exitCode, 1);
   EXPECT_NE(
       other.err.find("tarvo convert: disk.img: filter zendrelquorvel: an encrypt is running ("),
       std::string::npos)
       << other.err;

   client.Signal(SIGINT);
   EXPECT_EQ(client.Wait(), 130) << ReadFile(Path("client.log"));
   std::string log = ReadFile(Path("client.log"));
   EXPECT_NE(log.find("tarvo convert: disk.img: filter zendrelquorvel: encrypt interrupted at "),
             std::string::npos)
       << log;
   EXPECT_NE(log.find("; run the same command to resume\n"), std::string::npos) << log;
   EXPECT_TRUE(StatusShows("conversion: encrypt paused, "));

   // The filter refuses another operation while this one is pending, and says why.
   other = Tarvo({"convert", "disk.img", "recrypt"});
   EXPECT_EQ(other.exitCode, 1);
   EXPECT_NE(other.err.find("tarvo convert: disk.img: filter zendrelquorvel: recrypt failed (an "
                            "encrypt is pending: run 'tarvo convert disk.img encrypt')\n"),
             std::string::npos)
       << other.err;
   // The filter's own line, with its function name, is the server's log's, not the terminal's.
   EXPECT_EQ(other.err.find("Cannot perform BIPE"), std::string::npos) << other.err;
   EXPECT_NE(ReadFile(sock_ + ".log")
                 .find("QuorvelBIPESetup: Cannot perform BIPE recrypt unless previous BIPE "
                       "encrypt is done."),
             std::string::npos);

   // A client that goes away mid-stream leaves the run going; the same command follows it to the end.
   Child vanishing;
   vanishing.Start(dir_, ToolArgv({"convert", "disk.img", "encrypt"}), Path("vanishing.log"));
   ASSERT_TRUE(ConversionUnderWay()) << ReadFile(Path("vanishing.log"));
   vanishing.Signal(SIGKILL);
   EXPECT_EQ(vanishing.Wait(), 128 + SIGKILL);
   RunResult rest = Tarvo({"convert", "disk.img", "encrypt"});
   EXPECT_EQ(rest.exitCode, 0) << rest.err;
   EXPECT_TRUE(rest.out.find("encrypt complete: ") != std::string::npos ||
               rest.out.find("nothing to encrypt: disk.img is encrypted throughout already\n") !=
                   std::string::npos)
       << rest.out;
   EXPECT_TRUE(StatusShows("conversion: none\n"));
   EXPECT_EQ(server_.Stop(), 0) << ReadFile(Path("server.log"));

   EXPECT_TRUE(Tarvo({"read", "disk.img", "0", "192M"}).out == original);
   EXPECT_NE(ReadFile(Path("disk.img")).substr(0, 1 << 20), original.substr(0, 1 << 20))
       << "cleartext left";
}

TEST_F(LiveTest, AServerStoppedMidRunLeavesItResumable)
{
   std::string original = MakeDisk("160M", 128 << 20);
   ASSERT_TRUE(Serve());
   Child client;
   client.Start(dir_, ToolArgv({"convert", "disk.img", "encrypt"}), Path("client.log"));
   ASSERT_TRUE(ConversionUnderWay()) << ReadFile(Path("client.log"));
   // A server stopped mid-run says so and exits as an interrupted conversion does.
   int stopped = server_.Stop();
   // The client that followed the run hears that it stopped, as if it had been interrupted itself.
   int followed = client.Wait();
   std::string log = ReadFile(Path("client.log"));
   EXPECT_TRUE(followed == 130 ||
               (followed == 0 && log.find("encrypt complete: ") != std::string::npos))
       << log;
   EXPECT_EQ(stopped, followed == 130 ? 130 : 0) << ReadFile(Path("server.log"));
   if (followed == 130) {
      EXPECT_NE(log.find("encrypt interrupted at "), std::string::npos) << log;
      RunResult inspect = Tarvo({"inspect", "disk.img", "--json"});
      EXPECT_NE(inspect.out.find("\"operation\":\"encrypt\""), std::string::npos) << inspect.out;
      EXPECT_NE(inspect.out.find("\"consistent\":true"), std::string::npos) << inspect.out;
   }
   // Nothing of the server is left behind. The next server resumes the run (stopped once more
   // here, with nobody following it), and after it the offline command finishes it.
   EXPECT_NE(access(Path("disk.img.tarvo-server").c_str(), F_OK), 0);
   EXPECT_NE(access((sock_ + ".ctl").c_str(), F_OK), 0);
   ASSERT_TRUE(Serve());
   RunResult again = Tarvo({"convert", "disk.img", "encrypt", "--no-wait"});
   EXPECT_EQ(again.exitCode, 0) << again.err;
   EXPECT_TRUE(again.out.find("encrypt running in the server of disk.img (pid ") !=
                   std::string::npos ||
               again.out.find("nothing to encrypt") != std::string::npos)
       << again.out;
   ConversionUnderWay();
   stopped = server_.Stop();
   bool pending = Tarvo({"inspect", "disk.img", "--json"}).out.find("\"operation\":\"encrypt\"") !=
                  std::string::npos;
   EXPECT_EQ(stopped, pending ? 130 : 0) << ReadFile(Path("server.log"));
   RunResult resume = Tarvo({"convert", "disk.img", "encrypt"});
   EXPECT_EQ(resume.exitCode, 0) << resume.err;
   EXPECT_TRUE(Tarvo({"read", "disk.img", "0", "128M"}).out == original);
}

TEST_F(LiveTest, PacingChangesAndDetachesWhileFioReads)
{
   if (!HaveProgram("fio") || system("fio --enghelp=nbd >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no fio with an nbd engine";
   ASSERT_TRUE(PluginLoads("nalv")) << "the I/O-control plug-in does not load";
   ASSERT_EQ(Tarvo({"create", "disk.img", "16M"}).exitCode, 0);
   ASSERT_EQ(Tarvo({"attach", "disk.img", "nalv", "limit=200"}).exitCode, 0);
   ASSERT_TRUE(Serve());
   Child fio;
   fio.StartShell(dir_,
                  "fio --name=paced --ioengine=nbd --uri=" + Quote(uri_) +
                      " --rw=randread --bs=4k --iodepth=32 --size=16M --time_based --runtime=4"
                      " --output-format=json --output=fio.json",
                  Path("fio.log"));
   EXPECT_TRUE(StatusShows("filter nalv: limit=200; admitting "));
   RunResult r = Tarvo({"props", "disk.img", "nalv", "limit=1000"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, "limit=1000\n");
   EXPECT_TRUE(StatusShows("filter nalv: limit=1000; admitting "));
   r = Tarvo({"props", "disk.img", "nalv", "--json"});
   EXPECT_EQ(r.out,
             "{\"image\":\"disk.img\",\"filter\":\"nalv\",\"properties\":{\"limit\":1000}}\n")
       << r.err;
   EXPECT_NE(ReadFile(Path("disk.img.tarvo")).find("property limit=1000\n"), std::string::npos);
   r = Tarvo({"detach", "disk.img", "nalv"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, "detached nalv from disk.img\n");
   EXPECT_EQ(fio.Wait(), 0) << ReadFile(Path("fio.log"));
   EXPECT_NE(ReadFile(Path("fio.json")).find("\"error\" : 0"), std::string::npos);
   RunResult status = Tarvo({"status", "disk.img"});
   EXPECT_EQ(status.out.find("filter nalv"), std::string::npos) << status.out;
   RunResult inspect = Tarvo({"inspect", "disk.img", "--json"});
   EXPECT_NE(inspect.out.find(",\"server\":{"), std::string::npos) << inspect.out;
   EXPECT_EQ(inspect.out.back(), '\n');
   EXPECT_EQ(server_.Stop(), 0) << ReadFile(Path("server.log"));
   EXPECT_EQ(ReadFile(Path("disk.img.tarvo")).find("filter"), std::string::npos);
}

TEST_F(LiveTest, TheControlSocketRefusesWithoutDisturbingTheDisk)
{
   if (system((std::string(kPython) + " -c 'import json, socket' >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << "no system Python";
   }
   MakeDisk("8M", 0);
   std::string data = Recognisable(0, 1 << 20);
   ASSERT_EQ(Tarvo({"write", "disk.img", "0"}, data).exitCode, 0);
   WriteFile(Path("control.py"), kRawControl);
   ASSERT_TRUE(Serve());
   std::string ctl = sock_ + ".ctl";
   struct stat st {};
   ASSERT_EQ(stat(ctl.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   struct Case {
      std::string request;
      std::string answer;
   } cases[] = {
       {"not json", "InvalidRequest"},
       {"[1, 2]", "InvalidRequest"},
       {"{\"arguments\": {}}", "InvalidRequest"},
       {"{\"execute\": \"query-status\", \"arguments\": 5}", "InvalidRequest"},
       {"{\"execute\": \"format-disk\"}", "CommandNotFound"},
       {"{\"execute\": \"convert\", \"arguments\": {\"operation\": \"shred\"}}", "InvalidRequest"},
       {"{\"execute\": \"set-properties\", \"arguments\": {\"filter\": \"zendrelquorvel\", "
        "\"properties\": "
        "{\"a b\": \"1\"}}}",
        "InvalidRequest"},
       {"{\"execute\": \"detach\", \"arguments\": {\"filter\": \"nalv\"}}", "GenericError"},
       {"{\"execute\": \"stop-conversion\"}", "GenericError"},
       {"{\"execute\": \"query-status\"}", "return"},
   };
   std::string command = std::string(kPython) + " control.py " + Quote(ctl);
   std::string expected = "greeting\n";
   for (const auto &c : cases) {
      command += " " + Quote(c.request);
      expected += c.answer + "\n";
   }
   RunResult r = Shell(command);
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, expected);

   // An oversized request is answered and the connection closed.
   r = Shell(std::string(kPython) + " control.py " + Quote(ctl) +
             " HUGE '{\"execute\": \"query-status\"}'");
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, "greeting\nRequestTooLarge\nclosed\n");

   // Another user: kept out by the socket's mode, and by the server's own check when the mode is wider.
   ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
   std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                          std::string(kPython) + " control.py " + Quote(ctl) +
                          " '{\"execute\": \"query-status\"}'";
   r = Shell(asNobody);
   EXPECT_EQ(r.out, "EACCES\n") << r.err;
   ASSERT_EQ(chmod(ctl.c_str(), 0666), 0);
   r = Shell(asNobody);
   EXPECT_EQ(r.out, "PermissionDenied\nclosed\n") << r.err;
   ASSERT_EQ(chmod(ctl.c_str(), 0600), 0);

   // A server record that another user put beside the image is not believed, and the server does
   // not remove a record it did not make.
   std::string record = Path("disk.img.tarvo-server");
   ASSERT_EQ(rename(record.c_str(), Path("kept").c_str()), 0);
   WriteFile(record, "pid 1\ncontrol /tmp/elsewhere.ctl\n");
   ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
   RunResult planted = Tarvo({"status", "disk.img"});
   EXPECT_EQ(planted.exitCode, 1);
   EXPECT_EQ(planted.err, "tarvo status: disk.img: in use, and the server record " + record +
                              " is not one tarvo wrote\n");
   ASSERT_EQ(rename(record.c_str(), Path("planted").c_str()), 0);
   ASSERT_EQ(rename(Path("kept").c_str(), record.c_str()), 0);

   // The disk serves as before, and the control socket still answers its owner.
   r = Shell("nbdcopy " + Quote(uri_) + " back.raw");
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_TRUE(ReadFile(Path("back.raw")).substr(0, 1 << 20) == data);
   RunResult status = Tarvo({"status", "disk.img"});
   EXPECT_EQ(status.exitCode, 0) << status.err;
   EXPECT_NE(status.out.find("served by: pid "), std::string::npos) << status.out;
   EXPECT_EQ(server_.Stop(), 0);
   EXPECT_NE(ReadFile(Path("server.log")).find("tarvo: control: refused a client with uid 65534"),
             std::string::npos)
       << ReadFile(Path("server.log"));
   EXPECT_TRUE(Tarvo({"read", "disk.img", "0", "1M"}).out == data);
}

TEST_F(LiveTest, StatusTellsWhoHoldsAnImageThatIsNotServed)
{
   std::string original = MakeDisk("160M", 128 << 20);
   RunResult r = Tarvo({"status", "disk.img"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out,
             "image: disk.img\nheld by: nobody (not served)\nconversion: encrypt pending, 0% (0 B "
             "of 160.0 MiB)\n"
             "filter zendrelquorvel: AllowCleartextFilters=False\n");
   // An offline conversion holds the image: status names it while it runs.
   Child offline;
   offline.Start(dir_, ToolArgv({"convert", "disk.img", "encrypt"}), Path("offline.log"));
   bool seen = false;
   for (int i = 0; i < 1000 && !seen; i++) {
      r = Tarvo({"status", "disk.img"});
      seen = r.out.find("held by: pid ") != std::string::npos;
      if (!seen) usleep(5000);
   }
   EXPECT_TRUE(seen) << r.out;
   EXPECT_NE(r.out.find(" convert disk.img encrypt)\n"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("conversion: encrypt running in that process, "), std::string::npos)
       << r.out;
   EXPECT_EQ(offline.Wait(), 0) << ReadFile(Path("offline.log"));
   EXPECT_EQ(Tarvo({"status", "disk.img"}).out,
             "image: disk.img\nheld by: nobody (not served)\nconversion: none\nfilter "
             "zendrelquorvel: AllowCleartextFilters=False\n");
}

TEST_F(LiveTest, ServeChecksItsSocketDirectoryAndCleansUpAfterRun)
{
   ASSERT_EQ(Tarvo({"create", "disk.img", "1M"}).exitCode, 0);
   WriteFile(Path("file"), "x");
   struct Case {
      std::string socket;
      std::string message;
   } cases[] = {
       {Path("missing/s.sock"),
        "tarvo serve: disk.img: socket directory " + Path("missing") +
            " does not exist; create it first or name a socket in a directory that exists\n"},
       {Path("file/s.sock"),
        "tarvo serve: disk.img: socket directory " + Path("file") +
            " is not a directory; name a socket in a directory\n"},
       {Path(std::string(120, 's')),
        "tarvo serve: disk.img: socket path " + Path(std::string(120, 's')) + " is too long"},
   };
   for (const auto &c : cases) {
      RunResult r = Tarvo({"serve", "disk.img", "--socket", c.socket, "--run", "true"});
      EXPECT_EQ(r.exitCode, 1) << c.socket;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("serving"), std::string::npos) << r.err;
   }
   if (TARVO_BUILD_TSAN) {
      // The --run command would inherit the preloaded ThreadSanitizer runtime, which /bin/sh does not survive.
      return;
   }
   RunResult r = Tarvo(
       {"serve", "disk.img", "--socket", sock_, "--run",
        "test -S \"$unixsocket\" && test -S \"$unixsocket.ctl\" && test -f disk.img.tarvo-server"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   for (const std::string &left : {sock_, sock_ + ".ctl", Path("disk.img.tarvo-server")}) {
      EXPECT_NE(access(left.c_str(), F_OK), 0) << left << " was left behind";
   }
}

}  // namespace
}  // namespace tarvo::testing
