// The `tarvo` commands end to end on image files: bad input and its exact messages, the I/O-control
// and encryption life cycles, and corrupt sidecars.
#include "tests/tools/tool_runner.h"

#include "tools/stack.h"

#include <fcntl.h>
#include <unistd.h>

namespace tarvo::testing {
namespace {

constexpr const char *kEnc = "zendrelquorvel";

class CliTest : public ToolTest {
protected:
   // Raw bytes of the image file, bypassing every filter.
   std::string Raw(const std::string &image, uint64_t offset, uint64_t length) {
      std::string data = ReadFile(Path(image));
      return data.substr(offset, length);
   }
   std::string Snapshot(const std::vector<std::string> &files) {
      std::string all;
      for (const auto &f : files) all += f + ":" + (access(Path(f).c_str(), F_OK) == 0 ? ReadFile(Path(f)) : "<none>");
      return all;
   }
   void MustRun(const std::vector<std::string> &args, const std::string &input = "") {
      RunResult r = Tarvo(args, input);
      ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
   }
};

TEST_F(CliTest, BadInvocationsSayWhatIsWrongAndChangeNothing) {
   MustRun({"create", "d.img", "1M"});
   MustRun({"write", "d.img", "0"}, Recognisable(0, 4096));
   struct Case {
      std::vector<std::string> args;
      std::string input;
      int exitCode;
      std::string message;
   } cases[] = {
      {{"create", "n.img", "abc"}, "", 1, "tarvo create: n.img: size 'abc' is not a number (bytes, or with K, M, G, T)"},
      {{"create", "n.img", "1000"}, "", 1, "tarvo create: n.img: size 1000 is not a positive multiple of 512"},
      {{"create", "d.img", "1M"}, "", 1, "tarvo create: d.img: exists already"},
      {{"read", "missing.img", "0", "512"}, "", 1, "tarvo read: missing.img: no such image file"},
      {{"read", "d.img", "100", "512"}, "", 1, "tarvo read: d.img: offset 100 is not a multiple of 512"},
      {{"read", "d.img", "0", "abc"}, "", 1, "tarvo read: d.img: length 'abc' is not a number"},
      {{"read", "d.img", "0", "2M"}, "", 1,
       "tarvo read: d.img: range 0+2097152 lies beyond the end of the disk (1048576 bytes)"},
      {{"write", "d.img", "0"}, std::string(100, 'x'), 1, "tarvo write: d.img: length 100 is not a multiple of 512"},
      {{"write", "d.img", "1000"}, std::string(512, 'x'), 1, "tarvo write: d.img: offset 1000 is not a multiple of 512"},
      {{"write", "d.img", "1M"}, std::string(512, 'x'), 1,
       "tarvo write: d.img: range 1048576+512 lies beyond the end of the disk (1048576 bytes)"},
      {{"write", "missing.img", "0"}, std::string(512, 'x'), 1, "tarvo write: missing.img: no such image file"},
      {{"attach", "d.img", "nosuch"}, "", 1,
       "tarvo attach: d.img: filter nosuch: not a filter of this tool (zendrelquorvel: encryption, nalv: I/O control)"},
      {{"attach", "d.img", "../evil"}, "", 1,
       "tarvo attach: d.img: filter '../evil': not a filter name (letters, digits, '_' and '-' only)"},
      {{"attach", "d.img", "nalv", "limit=abc"}, "", 1,
       "tarvo attach: d.img: filter nalv: property limit value 'abc' is not a number"},
      {{"attach", "d.img", "nalv", "limit"}, "", 1, "tarvo attach: d.img: filter nalv: property 'limit' is not NAME=VALUE"},
      {{"attach", "missing.img", "nalv"}, "", 1, "tarvo attach: missing.img: no such image file"},
      {{"detach", "d.img", "nalv"}, "", 1, "tarvo detach: d.img: filter nalv: not attached"},
      {{"convert", "d.img", "encrypt"}, "", 1, "tarvo convert: d.img: filter zendrelquorvel: not attached"},
      {{"convert", "d.img", "decrypt"}, "", 1,
       "tarvo convert: d.img: unknown conversion 'decrypt' (encrypt or recrypt; detach decrypts)"},
      {{"props", "d.img", "nalv", "limit=5"}, "", 1, "tarvo props: d.img: filter nalv: not attached"},
      {{"bench", "d.img", "--rw", "foo"}, "", 1,
       "tarvo bench: d.img: unknown --rw 'foo' (read, write, randread, randwrite, mixed)"},
      {{"bench", "d.img", "--bs", "1000"}, "", 1, "tarvo bench: d.img: --bs 1000 is not a multiple of 512 up to 32 MiB"},
      {{"serve", "missing.img"}, "", 1, "tarvo serve: missing.img: no such image file"},
      {{"inspect", "missing.img"}, "", 1, "tarvo inspect: missing.img: no such image file"},
      {{"read", "d.img"}, "", 2, "tarvo read: expects IMAGE OFFSET LENGTH [OUT|-]"},
      {{"inspect", "d.img", "--xml"}, "", 2, "tarvo inspect: unknown option '--xml'"},
      {{"bench", "d.img", "--qd"}, "", 2, "tarvo bench: option --qd needs a value"},
      {{"frob"}, "", 2, "tarvo: unknown command 'frob'"},
   };
   std::vector<std::string> files = {"d.img", "d.img.tarvo", "n.img"};
   std::string before = Snapshot(files);
   for (const auto &c : cases) {
      RunResult r = Tarvo(c.args, c.input);
      EXPECT_EQ(r.exitCode, c.exitCode) << c.message << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << "expected: " << c.message << "\ngot: " << r.err;
      EXPECT_EQ(Snapshot(files), before) << c.message;
   }
}

TEST_F(CliTest, EveryCommandHasHelp) {
   for (const char *c : {"create", "attach", "detach", "convert", "read", "write", "props", "inspect", "bench", "serve"}) {
      RunResult r = Tarvo({c, "--help"});
      EXPECT_EQ(r.exitCode, 0) << c;
      EXPECT_EQ(r.out.rfind(std::string("usage: tarvo ") + c + " ", 0), 0u) << r.out;
   }
}

TEST_F(CliTest, PlainDiskReadsBackWhatWasWritten) {
   std::string data = Recognisable(512 * 1024, 1 << 20);
   MustRun({"create", "d.img", "4M"});
   MustRun({"write", "d.img", "512K", "-"}, data);
   RunResult r = Tarvo({"read", "d.img", "512K", "1M"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, data);
   EXPECT_EQ(Raw("d.img", 512 * 1024, 1 << 20), data);
   WriteFile(Path("in.bin"), data.substr(0, 4096));
   MustRun({"write", "d.img", "0", "in.bin"});
   MustRun({"read", "d.img", "0", "4096", "out.bin"});
   EXPECT_EQ(ReadFile(Path("out.bin")), data.substr(0, 4096));
   r = Tarvo({"inspect", "d.img", "--json"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("\"size\":4194304"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("\"filters\":[]"), std::string::npos) << r.out;
}

TEST_F(CliTest, IoControlFilterKeepsAndMergesItsProperties) {
   ASSERT_TRUE(PluginLoads("nalv")) << "the I/O-control plug-in does not load";
   std::string data = Recognisable(0, 65536);
   MustRun({"create", "d.img", "4M"});
   MustRun({"write", "d.img", "0"}, data);
   MustRun({"attach", "d.img", "nalv", "limit=1000", "reservation=10"});
   RunResult r = Tarvo({"props", "d.img", "nalv"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, "limit=1000\nreservation=10\n");
   r = Tarvo({"props", "d.img", "nalv", "shares=5", "limit=2000"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, "limit=2000\nreservation=10\nshares=5\n");
   EXPECT_NE(ReadFile(Path("d.img.tarvo")).find("filter nalv\nproperty limit=2000\n"), std::string::npos);
   std::string sidecar = SidecarPath(Path("d.img"), "nalv", 2);
   r = Tarvo({"inspect", "d.img", "--json"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("\"stored\":{\"limit\":\"2000\",\"reservation\":\"10\",\"shares\":\"5\"}"), std::string::npos)
      << r.out;
   r = Tarvo({"read", "d.img", "0", "64K"});
   EXPECT_EQ(r.out, data);
   r = Tarvo({"bench", "d.img", "--time", "0.3", "--json"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("\"errors\":0"), std::string::npos) << r.out;
   MustRun({"detach", "d.img", "nalv"});
   EXPECT_NE(access(sidecar.c_str(), F_OK), 0);
   EXPECT_EQ(ReadFile(Path("d.img.tarvo")).find("filter"), std::string::npos);
}

TEST_F(CliTest, EncryptRecryptAndDecryptInPlace) {
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   const uint64_t size = 8 << 20, start = 1 << 20, length = 3 << 20;
   std::string data = Recognisable(start, length);
   MustRun({"create", "d.img", "8M"});
   MustRun({"write", "d.img", "1M"}, data);
   RunResult r = Tarvo({"attach", "d.img", kEnc, "--new"});
   EXPECT_EQ(r.exitCode, 1);
   EXPECT_NE(r.err.find("tarvo attach: d.img: filter zendrelquorvel: --new given but the image holds data\n"),
             std::string::npos)
      << r.err;
   r = Tarvo({"attach", "d.img", kEnc});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("run 'tarvo convert d.img encrypt'"), std::string::npos);
   r = Tarvo({"inspect", "d.img", "--json"});
   EXPECT_NE(r.out.find("\"conversion\":{\"operation\":\"encrypt\""), std::string::npos) << r.out;
   EXPECT_EQ(Raw("d.img", start, length), data);  // nothing converted yet

   r = Tarvo({"convert", "d.img", "encrypt"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("encrypt complete: "), std::string::npos) << r.out;
   EXPECT_NE(r.err.find("encrypt: 100%\n"), std::string::npos) << r.err;
   std::string cipher = Raw("d.img", start, length);
   for (uint64_t b = 0; b < length; b += 512) {
      ASSERT_NE(cipher.substr(b, 512), data.substr(b, 512)) << "block at " << start + b << " is still cleartext";
   }
   r = Tarvo({"read", "d.img", "1M", "3M"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_TRUE(r.out == data) << "the guest no longer reads its data";

   // inspect shows the sidecar but never the key.
   std::string sidecar = ReadFile(SidecarPath(Path("d.img"), kEnc, 1));
   ASSERT_GE(sidecar.size(), 4096u + 85u);
   std::string key = sidecar.substr(4096 + 21, 64);
   std::string keyHex;
   for (unsigned char c : key) {
      char h[3];
      snprintf(h, sizeof h, "%02x", c);
      keyHex += h;
   }
   for (const char *form : {"--json", ""}) {
      r = Tarvo(std::string(form).empty() ? std::vector<std::string>{"inspect", "d.img"}
                                          : std::vector<std::string>{"inspect", "d.img", form});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out.find(key.substr(0, 16)), std::string::npos);
      EXPECT_EQ(r.out.find(keyHex.substr(0, 16)), std::string::npos);
      EXPECT_NE(r.out.find("d.img.zendrelquorvel.1.sidecar"), std::string::npos) << r.out;
   }
   EXPECT_NE(r.out.find("version 1, cipher XTS-AES-256"), std::string::npos) << r.out;

   r = Tarvo({"convert", "d.img", "encrypt"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, "nothing to encrypt: d.img is encrypted throughout already\n");
   EXPECT_EQ(Raw("d.img", start, length), cipher);

   r = Tarvo({"convert", "d.img", "recrypt"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   std::string recrypted = Raw("d.img", start, length);
   EXPECT_NE(recrypted.substr(0, 512), cipher.substr(0, 512));
   EXPECT_NE(ReadFile(SidecarPath(Path("d.img"), kEnc, 1)).find(key), 0u);
   r = Tarvo({"read", "d.img", "1M", "3M"});
   EXPECT_TRUE(r.out == data);

   r = Tarvo({"detach", "d.img", kEnc});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("decrypt complete: "), std::string::npos) << r.out;
   EXPECT_TRUE(Raw("d.img", start, length) == data) << "the image is not cleartext after the decrypt";
   EXPECT_EQ(Raw("d.img", 0, start), std::string(start, '\0'));
   EXPECT_NE(access(SidecarPath(Path("d.img"), kEnc, 1).c_str(), F_OK), 0) << "the sidecar outlived the decrypt";
   EXPECT_EQ(ReadFile(Path("d.img.tarvo")).find("filter"), std::string::npos);
   EXPECT_EQ(ReadFile(Path("d.img")).size(), size);
}

// A command reports done only once the disk is flushed: with every flush failing (the stand-in's
// test-only switch), a write and a conversion fail with the reason; the data itself is unharmed.
TEST_F(CliTest, WritesAndConversionsAreDoneOnlyOnceFlushed) {
   if (!PluginLoads(kEnc)) GTEST_SKIP() << "the encryption plug-in does not load yet";
   std::string data = Recognisable(0, 1 << 20);
   MustRun({"create", "d.img", "4M"});
   setenv("TARVO_TEST_FAIL_FLUSH", "1", 1);
   RunResult write = Tarvo({"write", "d.img", "0"}, data);
   unsetenv("TARVO_TEST_FAIL_FLUSH");
   EXPECT_EQ(write.exitCode, 1);
   EXPECT_NE(write.err.find("tarvo write: d.img: flush failed: TARVO_FAILURE (1)\n"), std::string::npos)
      << write.err;
   MustRun({"attach", "d.img", kEnc});
   setenv("TARVO_TEST_FAIL_FLUSH", "1", 1);
   RunResult convert = Tarvo({"convert", "d.img", "encrypt"});
   unsetenv("TARVO_TEST_FAIL_FLUSH");
   EXPECT_EQ(convert.exitCode, 1);
   EXPECT_EQ(convert.out.find("encrypt complete"), std::string::npos) << convert.out;
   EXPECT_NE(convert.err.find("tarvo convert: d.img: filter zendrelquorvel: encrypt failed: TARVO_FAILURE (1)\n"),
             std::string::npos)
      << convert.err;
   RunResult read = Tarvo({"read", "d.img", "0", "1M"});
   ASSERT_EQ(read.exitCode, 0) << read.err;
   EXPECT_TRUE(read.out == data);
}

TEST_F(CliTest, CorruptSidecarIsReportedAndLeftAlone) {
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   MustRun({"create", "d.img", "1M"});
   MustRun({"attach", "d.img", kEnc, "--new"});
   std::string sidecar = SidecarPath(Path("d.img"), kEnc, 1);
   std::string bytes = ReadFile(sidecar);
   ASSERT_GE(bytes.size(), 8u);
   bytes[0] = 'X';
   WriteFile(sidecar, bytes);
   std::vector<std::string> files = {"d.img", "d.img.tarvo", "d.img.zendrelquorvel.1.sidecar"};
   std::string before = Snapshot(files);
   struct Case {
      std::vector<std::string> args;
      std::string input;
      std::string message;
   } cases[] = {
      {{"read", "d.img", "0", "512"}, "", "tarvo read: d.img: filter zendrelquorvel: open failed: TARVO_FAILURE (1)"},
      {{"write", "d.img", "0"}, std::string(512, 'x'),
       "tarvo write: d.img: filter zendrelquorvel: open failed: TARVO_FAILURE (1)"},
      {{"convert", "d.img", "recrypt"}, "", "tarvo convert: d.img: filter zendrelquorvel: open failed: TARVO_FAILURE (1)"},
      {{"detach", "d.img", kEnc}, "", "tarvo detach: d.img: filter zendrelquorvel: open failed: TARVO_FAILURE (1)"},
      {{"inspect", "d.img"}, "", "tarvo inspect: d.img: filter zendrelquorvel: the sidecar is missing or corrupt"},
   };
   for (const auto &c : cases) {
      RunResult r = Tarvo(c.args, c.input);
      EXPECT_EQ(r.exitCode, 1) << c.message;
      EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << "expected: " << c.message << "\ngot: " << r.err;
      EXPECT_EQ(Snapshot(files), before) << c.message;
   }
   RunResult r = Tarvo({"inspect", "d.img"});
   EXPECT_NE(r.out.find("CORRUPT: header magic mismatch"), std::string::npos) << r.out;
   if (HaveProgram("nbdkit")) {
      // The server refuses to start, naming the filter, rather than serving a disk it cannot read.
      r = Tarvo({"serve", "d.img", "--run", "true"});
      EXPECT_NE(r.exitCode, 0);
      EXPECT_NE(r.err.find("/d.img: filter zendrelquorvel: open failed: TARVO_FAILURE (1)"), std::string::npos) << r.err;
      EXPECT_EQ(Snapshot(files), before);
   }
}

TEST_F(CliTest, DetachForDeleteDestroysTheSidecarWithoutOpening) {
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   MustRun({"create", "d.img", "1M"});
   MustRun({"attach", "d.img", kEnc, "--new"});
   MustRun({"write", "d.img", "0"}, Recognisable(0, 4096));
   std::string raw = Raw("d.img", 0, 4096);
   MustRun({"detach", "d.img", kEnc, "--delete"});
   EXPECT_NE(access(SidecarPath(Path("d.img"), kEnc, 1).c_str(), F_OK), 0);
   EXPECT_EQ(Raw("d.img", 0, 4096), raw);  // nothing decrypted
   EXPECT_EQ(ReadFile(Path("d.img.tarvo")).find("filter"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::testing
