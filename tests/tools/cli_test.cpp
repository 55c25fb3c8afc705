// The `tarvo` commands end to end on image files: bad input and its exact messages, the I/O-control
// and encryption life cycles, and corrupt sidecars.
#include "tests/tools/tool_runner.h"

#include "tools/stack.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <functional>

namespace tarvo::testing {
namespace {

// The name also stands written out in the expected messages, help checks and sidecar file names
// below, so a change here has to be made in those strings too.
constexpr const char *kEnc = "zendrelquorvel";

// The helpers look at files directly through ReadFile, so a test can hold what a command reports
// against the bytes it left on disk.
class CliTest : public ToolTest {
 protected:
   // Raw bytes of the image file, bypassing every filter.
   std::string
   Raw(const std::string &image, uint64_t offset, uint64_t length)
   {
      // Loads the whole image into memory before cutting out the range, which suits the images of
      // a few MiB that the tests pass here.
      std::string data = ReadFile(Path(image));
      // An offset past the end of the file throws std::out_of_range, while a length past the end
      // is cut short silently. A truncated image therefore shows up as a difference in size when
      // the result is compared.
      return data.substr(offset, length);
   }
   // Joins name and content of the listed files into one string, so that creating, deleting or
   // changing one of them makes two snapshots differ. Files that are not listed go unnoticed, as
   // do modes and owners; a caller must list the names a faulty command could create as well as
   // those that exist.
   std::string
   Snapshot(const std::vector<std::string> &files)
   {
      std::string all;
      for (const auto &f : files)
         all += f + ":" + (access(Path(f).c_str(), F_OK) == 0 ? ReadFile(Path(f)) : "<none>");
      return all;
   }
   // Runs a step that the test depends on but does not examine. It returns void because the ASSERT
   // macros need that. A failed ASSERT leaves this helper only: the test is marked as failed but
   // carries on with its next line, so an odd failure further down may stem from an earlier
   // MustRun.
   void
   MustRun(const std::vector<std::string> &args, const std::string &input = "")
   {
      RunResult r = Tarvo(args, input);
      ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
   }
};

// Sends a table of wrong requests to one shared set of images. As no request may change anything,
// one snapshot taken before the loop serves for all of them and the order of the table does not
// matter.
TEST_F(CliTest, BadInvocationsSayWhatIsWrongAndChangeNothing)
{
   MustRun({"create", "d.img", "1M"});
   // Gives d.img content, so that damage to its data would show in the snapshot and not just a
   // change of its size.
   MustRun({"write", "d.img", "0"}, Recognisable(0, 4096));
   // The occupied target for the mv case that must refuse to overwrite an existing image.
   MustRun({"create", "e.img", "1M"});
   ASSERT_EQ(symlink("d.img", Path("link.img").c_str()), 0);
   // In this table exit code 2 goes with a request that is wrong as typed, such as offset 100,
   // which is no multiple of 512, or an unknown option. Exit code 1 goes with one that fails
   // against what is there: reading 2M from the 1M disk is well formed, but the range 0+2097152
   // passes the end at 1048576. A missing --yes without a terminal counts as 2.
   struct Case {
      std::vector<std::string> args;
      std::string input;
      int exitCode;
      std::string message;
   } cases[] = {
       {{"create", "n.img", "abc"},
        "",
        2,
        "tarvo create: n.img: size 'abc' is not a number (bytes, or with K, M, G, T)"},
       {{"create", "n.img", "1000"},
        "",
        2,
        "tarvo create: n.img: size 1000 is not a positive multiple of 512"},
       {{"create", "d.img", "1M"}, "", 1, "tarvo create: d.img: exists already"},
       {{"read", "missing.img", "0", "512"}, "", 1, "tarvo read: missing.img: no such image file"},
       {{"read", "d.img", "100", "512"},
        "",
        2,
        "tarvo read: d.img: offset 100 is not a multiple of 512"},
       {{"read", "d.img", "0", "abc"}, "", 2, "tarvo read: d.img: length 'abc' is not a number"},
       {{"read", "d.img", "0", "2M"},
        "",
        1,
        "tarvo read: d.img: range 0+2097152 lies beyond the end of the disk (1048576 bytes)"},
       {{"write", "d.img", "0"},
        std::string(100, 'x'),
        1,
        "tarvo write: d.img: length 100 of standard input is not a multiple of 512; nothing was "
        "written (the disk takes whole 512-byte blocks: pad the input to a multiple of 512 "
        "bytes)"},
       {{"write", "d.img", "1000"},
        std::string(512, 'x'),
        2,
        "tarvo write: d.img: offset 1000 is not a multiple of 512"},
       {{"write", "d.img", "1M"},
        std::string(512, 'x'),
        1,
        "tarvo write: d.img: range 1048576+512 lies beyond the end of the disk (1048576 bytes)"},
       {{"write", "missing.img", "0"},
        std::string(512, 'x'),
        1,
        "tarvo write: missing.img: no such image file"},
       {{"attach", "d.img", "nosuch"},
        "",
        2,
        "tarvo attach: d.img: filter nosuch: not a filter of this tool (zendrelquorvel: "
        "encryption, nalv: I/O control)"},
       {{"attach", "d.img", "../evil"},
        "",
        2,
        "tarvo attach: d.img: filter '../evil': not a filter name (letters, digits, '_' and '-' "
        "only)"},
       {{"attach", "d.img", "nalv", "limit=abc"},
        "",
        2,
        "tarvo attach: d.img: filter nalv: property limit value 'abc' is not a number (limit takes "
        "a whole number from 0 "
        "to 2147483647)"},
       {{"attach", "d.img", "nalv", "limt=200"},
        "",
        2,
        "tarvo attach: d.img: filter nalv: unknown property 'limt' (nalv takes limit, reservation "
        "and shares)"},
       {{"attach", "d.img", "nalv", "bogus=1"},
        "",
        2,
        "tarvo attach: d.img: filter nalv: unknown property 'bogus' (nalv takes limit, reservation "
        "and shares)"},
       {{"attach", "d.img", "nalv", "limit=-5"},
        "",
        2,
        "tarvo attach: d.img: filter nalv: property limit value -5 is out of range (limit takes a "
        "whole number from 0 to "
        "2147483647)"},
       {{"attach", "d.img", "nalv", "limit=99999999999"},
        "",
        2,
        "tarvo attach: d.img: filter nalv: property limit value 99999999999 is out of range (limit "
        "takes a whole number "
        "from 0 to 2147483647)"},
       {{"attach", "d.img", "nalv", "shares=12abc"},
        "",
        2,
        "tarvo attach: d.img: filter nalv: property shares value '12abc' is not a number (shares "
        "takes a whole number "
        "from 0 to 2147483647)"},
       {{"attach", "d.img", kEnc, "AllowCleartextFilters=maybe"},
        "",
        2,
        "tarvo attach: d.img: filter zendrelquorvel: property AllowCleartextFilters value 'maybe' "
        "is not valid "
        "(AllowCleartextFilters takes True or False)"},
       {{"attach", "d.img", kEnc, "AllowCleartextFilters=true"},
        "",
        2,
        "tarvo attach: d.img: filter zendrelquorvel: property AllowCleartextFilters value 'true' "
        "is not valid "
        "(AllowCleartextFilters takes True or False)"},
       {{"attach", "d.img", kEnc, "limit=5"},
        "",
        2,
        "tarvo attach: d.img: filter zendrelquorvel: unknown property 'limit' (zendrelquorvel "
        "takes AllowCleartextFilters)"},
       {{"props", "d.img", "nalv", "limit=-1"},
        "",
        2,
        "tarvo props: d.img: filter nalv: property limit value -1 is out of range (limit takes a "
        "whole number from 0 to "
        "2147483647)"},
       {{"create", "big.img", "9223372036854775808"},
        "",
        1,
        "tarvo create: big.img: cannot create the image: the file system refused a file of that "
        "size there; choose a smaller size or another file system (-v shows the framework's "
        "account)"},
       {{"mv", "d.img"}, "", 2, "tarvo mv: expects IMAGE and NEW"},
       {{"mv", "missing.img", "x.img"}, "", 1, "tarvo mv: missing.img: no such image file"},
       {{"mv", "d.img", "e.img"},
        "",
        1,
        "tarvo mv: d.img: e.img exists already; nothing was moved"},
       {{"mv", "link.img", "x.img"},
        "",
        1,
        "tarvo mv: link.img: is a symbolic link; give the image's real path"},
       {{"mv", "d.img", "/proc/x.img"},
        "",
        1,
        "tarvo mv: d.img: /proc/x.img is on another file system; tarvo mv moves an image within "
        "one file system only "
        "(copy the image, its descriptor and sidecars instead)"},
       {{"backup", "d.img", "k.bak"},
        "",
        1,
        "tarvo backup: d.img: filter zendrelquorvel: not attached"},
       {{"restore", "d.img", "k.bak"},
        "",
        1,
        "tarvo restore: d.img: filter zendrelquorvel: not attached"},
       {{"backup", "d.img"}, "", 2, "tarvo backup: expects IMAGE and FILE"},
       {{"check", "missing.img"}, "", 1, "tarvo check: missing.img: no such image file"},
       {{"convert", "d.img", "encrypt", "--xml"}, "", 2, "tarvo convert: unknown option '--xml'"},
       {{"-x", "inspect", "d.img"}, "", 2, "tarvo: unknown option '-x'"},
       {{"attach", "d.img", "nalv", "limit"},
        "",
        2,
        "tarvo attach: d.img: filter nalv: property 'limit' is not NAME=VALUE"},
       {{"attach", "missing.img", "nalv"}, "", 1, "tarvo attach: missing.img: no such image file"},
       {{"detach", "d.img", "nalv"}, "", 1, "tarvo detach: d.img: filter nalv: not attached"},
       {{"convert", "d.img", "encrypt"},
        "",
        1,
        "tarvo convert: d.img: filter zendrelquorvel: not attached"},
       {{"convert", "d.img", "decrypt"},
        "",
        2,
        "tarvo convert: d.img: unknown conversion 'decrypt' (encrypt or recrypt; detach decrypts)"},
       {{"props", "d.img", "nalv", "limit=5"},
        "",
        1,
        "tarvo props: d.img: filter nalv: not attached"},
       {{"bench", "d.img", "--rw", "foo"},
        "",
        2,
        "tarvo bench: d.img: unknown --rw 'foo' (read, write, randread, randwrite, mixed)"},
       {{"bench", "d.img", "--bs", "1000"},
        "",
        2,
        "tarvo bench: d.img: --bs 1000 is not a multiple of 512 up to 32 MiB"},
       {{"serve", "missing.img"}, "", 1, "tarvo serve: missing.img: no such image file"},
       {{"inspect", "missing.img"}, "", 1, "tarvo inspect: missing.img: no such image file"},
       {{"read", "d.img"}, "", 2, "tarvo read: expects IMAGE OFFSET LENGTH [OUT|-]"},
       {{"inspect", "d.img", "--xml"}, "", 2, "tarvo inspect: unknown option '--xml'"},
       {{"bench", "d.img", "--qd"}, "", 2, "tarvo bench: option --qd needs a value"},
       {{"bench", "d.img", "--rw", "randwrite", "--time", "0.1"},
        "",
        2,
        "tarvo bench: d.img: --rw randwrite overwrites the data on the disk with random bytes; "
        "give --yes to go ahead "
        "(there is no terminal to ask on)"},
       {{"frob"}, "", 2, "tarvo: unknown command 'frob'"},
   };
   // Besides the existing images and their descriptors, this lists the names that the refused
   // commands were asked to create: n.img, x.img, big.img and k.bak. A new case that names another
   // output file needs that name added here, or a file left behind would not be seen.
   std::vector<std::string> files = {"d.img",       "d.img.tarvo", "n.img",   "e.img",
                                     "e.img.tarvo", "x.img",       "big.img", "k.bak"};
   // Taken once and never refreshed, so if one case does change a file, the cases after it report
   // a difference as well. Look at the first failure.
   std::string before = Snapshot(files);
   for (const auto &c : cases) {
      RunResult r = Tarvo(c.args, c.input);
      EXPECT_EQ(r.exitCode, c.exitCode) << c.message << "\n" << r.err;
      // The newline is part of the match: it ties the end of the sentence to the end of a line, so
      // extra words after the message fail the case. Text before the message and further lines
      // after it are allowed, such as a usage text.
      EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos)
          << "expected: " << c.message << "\ngot: " << r.err;
      EXPECT_EQ(Snapshot(files), before) << c.message;
      // The tool's own sentence, and the framework's lines only where the framework failed.
      if (c.message.find("TARVO_") == std::string::npos) {
         // None of the messages in the table contains "TARVO_", so this applies to all the cases,
         // including big.img, where the framework itself refuses. The user is then pointed to -v
         // for the framework's account instead of being shown it.
         EXPECT_EQ(r.err.find(" error: "), std::string::npos) << r.err;
      }
   }
}

// Large IOs at a deep queue ask the encryption filter for more memory than its heap holds at once:
// an IO it refuses for want of memory waits for another to give some back, and is no error.
TEST_F(CliTest, BenchOfLargeIOsWaitsForTheFiltersMemory)
{
   // At 32 MiB for each IO and a queue depth of 16, up to 512 MiB can be in flight at once, which
   // is the size of this image. ASSERT is used here directly, so that a failed step ends the test
   // before the long runs.
   ASSERT_EQ(Tarvo({"create", "m.img", "512M"}).exitCode, 0);
   ASSERT_EQ(Tarvo({"attach", "m.img", "zendrelquorvel", "--new"}).exitCode, 0);
   for (const char *rw : {"randwrite", "randread"}) {
      // randwrite needs --yes because it overwrites the disk and there is no terminal to ask on.
      // The option does no harm to randread, so both runs can share one command line.
      RunResult r = Tarvo(
          {"bench", "m.img", "--rw", rw, "--bs", "32M", "--qd", "16", "--time", "1", "--yes"});
      EXPECT_EQ(r.exitCode, 0) << rw << ": " << r.err;
      // The comma and the space before the zero matter: a bare "0 errors" would also be found in
      // "10 errors".
      EXPECT_NE(r.out.find(", 0 errors\n"), std::string::npos) << rw << ": " << r.out;
   }
}

// A new command has to be added to this list by hand; nothing here derives it from the tool.
TEST_F(CliTest, EveryCommandHasHelp)
{
   for (const char *c : {"create", "attach", "detach", "convert", "read", "write", "props",
                         "inspect", "bench", "serve", "check", "mv", "backup", "restore"}) {
      RunResult r = Tarvo({c, "--help"});
      EXPECT_EQ(r.exitCode, 0) << c;
      // rfind with position 0 tries the start of the string only, so this is a test for a prefix.
      // The space after the command's name keeps a longer name with the same beginning from
      // passing.
      EXPECT_EQ(r.out.rfind(std::string("usage: tarvo ") + c + " ", 0), 0u) << r.out;
   }
   // The properties each filter takes, with their ranges, are in attach's and props' help.
   for (const char *c : {"attach", "props"}) {
      RunResult r = Tarvo({c, "--help"});
      for (const char *text : {"AllowCleartextFilters=True|False", "limit=N", "reservation=N",
                               "shares=N", "a whole number from 0 to 2147483647"}) {
         EXPECT_NE(r.out.find(text), std::string::npos) << c << " --help lacks " << text << "\n"
                                                        << r.out;
      }
   }
   RunResult r = Tarvo({"--help"});
   // The other tests here rely on these numbers: they expect 1 for a failed command and 2 for a
   // usage error or a confirmation that could not be asked for.
   EXPECT_NE(r.out.find("exit status: 0 done, 1 failed, 2 usage error, 5 busy"),
             std::string::npos)
       << r.out;
   r = Tarvo({"--version"});
   EXPECT_EQ(r.exitCode, 0);
   EXPECT_EQ(r.out.rfind("tarvo ", 0), 0u) << r.out;
}

TEST_F(CliTest, DefaultOutputIsTheToolsOwnAndQuietIsQuiet)
{
   // Stops the test with the real cause when the plug-in cannot be loaded, instead of letting it
   // go on to a string of puzzling failures in the commands below.
   ASSERT_TRUE(PluginLoads("nalv")) << "the I/O-control plug-in does not load";
   RunResult r = Tarvo({"-q", "create", "d.img", "1M"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   // Both streams are joined, so one comparison shows that neither of them got any text.
   EXPECT_EQ(r.out + r.err, "");
   // Attached without properties, the filter has no sidecar to delete at detach: the framework's
   // "not found" is no failure of the user's and is not shown.
   MustRun({"attach", "d.img", "nalv"});
   r = Tarvo({"detach", "d.img", "nalv"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, "detached nalv from d.img\n");
   EXPECT_EQ(r.err, "");
   // With -v the filters' own lines are there.
   MustRun({"attach", "d.img", "nalv"});
   // The option stands before the command's name, as it belongs to the tool as a whole and not to
   // detach.
   r = Tarvo({"-v", "detach", "d.img", "nalv"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.err.find("nalv "), std::string::npos) << r.err;
   // --json outcomes are one object on one line.
   r = Tarvo({"attach", "d.img", "nalv", "--json", "limit=10"});
   EXPECT_EQ(r.out,
             "{\"image\":\"d.img\",\"filter\":\"nalv\",\"attached\":true,\"properties\":{\"limit\":"
             "10},"
             "\"encrypt_pending\":false}\n");
   // The attach above stored limit=10 and this call names shares alone. The answer lists both, as
   // props merges what it is given into the stored set and then reports the whole set.
   r = Tarvo({"props", "d.img", "nalv", "--json", "shares=3"});
   EXPECT_EQ(r.out,
             "{\"image\":\"d.img\",\"filter\":\"nalv\",\"properties\":{\"limit\":10,\"shares\":"
             "3}}\n");
   r = Tarvo({"detach", "d.img", "nalv", "--json"});
   // "deleted" is false here because the detach was run without --delete.
   EXPECT_EQ(r.out,
             "{\"image\":\"d.img\",\"filter\":\"nalv\",\"detached\":true,\"deleted\":false}\n");
   r = Tarvo({"inspect", "d.img", "--json"});
   // back() on an empty string is undefined, so the test must stop here when inspect printed
   // nothing.
   ASSERT_FALSE(r.out.empty());
   EXPECT_EQ(r.out.back(), '\n');
}

// With no filter attached, the image file holds the guest's bytes at the guest's own offsets. That
// is why the tool's read and a direct look at the file must give the same data.
TEST_F(CliTest, PlainDiskReadsBackWhatWasWritten)
{
   // The pattern is made for the place it is written to: the first argument is the offset on the
   // disk, 512 KiB, and the second the length, 1 MiB.
   std::string data = Recognisable(512 * 1024, 1 << 20);
   MustRun({"create", "d.img", "4M"});
   // "-" names standard input, which is also where write takes its data from when the argument is
   // left out. The further steps below use named files for both directions.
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
   // 4M is counted in binary units: 4 * 1024 * 1024 = 4194304 bytes.
   EXPECT_NE(r.out.find("\"size\":4194304"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("\"filters\":[]"), std::string::npos) << r.out;
}

// Follows the properties from attach through a merge to detach, and checks them at the places
// where they show: the output of props, the descriptor and the stored values that inspect reports.
TEST_F(CliTest, IoControlFilterKeepsAndMergesItsProperties)
{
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
   // shares is new, limit replaces 1000 and reservation keeps its 10, although the command did not
   // mention it. The lines come as limit, reservation, shares, whatever order the command line
   // used.
   EXPECT_EQ(r.out, "limit=2000\nreservation=10\nshares=5\n");
   EXPECT_NE(ReadFile(Path("d.img.tarvo")).find("filter nalv\nproperty limit=2000\n"),
             std::string::npos);
   // The number is part of the sidecar's file name. The tests use 2 with nalv and 1 with the
   // encryption filter, also where nalv is the only filter attached. The path is kept in a
   // variable because the check after the detach needs it.
   std::string sidecar = SidecarPath(Path("d.img"), "nalv", 2);
   r = Tarvo({"inspect", "d.img", "--json"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("\"stored\":{\"limit\":2000,\"reservation\":10,\"shares\":5}"),
             std::string::npos)
       << r.out;
   r = Tarvo({"read", "d.img", "0", "64K"});
   EXPECT_EQ(r.out, data);
   // Neither --rw nor --yes is given, so this also shows that a default run does not ask before it
   // starts.
   r = Tarvo({"bench", "d.img", "--time", "0.3", "--json"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("\"errors\":0"), std::string::npos) << r.out;
   MustRun({"detach", "d.img", "nalv"});
   EXPECT_NE(access(sidecar.c_str(), F_OK), 0);
   // The descriptor must no longer mention a filter once the last one is detached; otherwise the
   // next open would look for a filter that was removed.
   EXPECT_EQ(ReadFile(Path("d.img.tarvo")).find("filter"), std::string::npos);
}

// Takes one image through its whole encrypted life: attach, encrypt, recrypt, and the decrypt that
// detach carries out. After the conversions the raw file is checked together with what the guest
// reads, because either alone could look right while the other is broken.
TEST_F(CliTest, EncryptRecryptAndDecryptInPlace)
{
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   // The data covers 1 MiB to 4 MiB of an 8 MiB disk, so there are blocks that were never written
   // both before and after it. The conversions have to bring those through as well.
   const uint64_t size = 8 << 20, start = 1 << 20, length = 3 << 20;
   std::string data = Recognisable(start, length);
   MustRun({"create", "d.img", "8M"});
   MustRun({"write", "d.img", "1M"}, data);
   // --new declares the image empty, in which case no conversion is set up. It must be refused
   // here: existing cleartext would otherwise be read through the cipher and come out as garbage.
   RunResult r = Tarvo({"attach", "d.img", kEnc, "--new"});
   EXPECT_EQ(r.exitCode, 1);
   EXPECT_NE(
       r.err.find(
           "tarvo attach: d.img: filter zendrelquorvel: --new given but the image holds data\n"),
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
   EXPECT_NE(r.err.find("encrypt: 100% ("), std::string::npos) << r.err;
   // A pipe gets a line at the start, every 10 % and at the end: never one per percent.
   EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 12) << r.err;
   // This copy is used three times: to show that no block is cleartext, that a second encrypt
   // leaves the file alone, and that a recrypt does change it.
   std::string cipher = Raw("d.img", start, length);
   // Compares block by block, 3 MiB / 512 = 6144 blocks. Comparing the whole range at once would
   // already pass if a single block had been converted.
   for (uint64_t b = 0; b < length; b += 512) {
      ASSERT_NE(cipher.substr(b, 512), data.substr(b, 512))
          << "block at " << start + b << " is still cleartext";
   }
   r = Tarvo({"read", "d.img", "1M", "3M"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   // EXPECT_TRUE on the comparison, and not EXPECT_EQ, keeps a failure from printing 3 MiB of
   // binary data twice.
   EXPECT_TRUE(r.out == data) << "the guest no longer reads its data";

   // inspect shows the sidecar but never the key.
   std::string sidecar = ReadFile(SidecarPath(Path("d.img"), kEnc, 1));
   // The key section starts at byte 4096. The cipher's name and the length field take its first 21
   // bytes and the 64 bytes of the key follow, which makes 85. Without this check the substr below
   // could throw or return a shortened key.
   ASSERT_GE(sidecar.size(), 4096u + 85u);
   std::string key = sidecar.substr(4096 + 21, 64);
   std::string keyHex;
   // The unsigned type matters: a plain char may be negative, and 0x80 would then print as
   // ffffff80, which h would cut down to "ff".
   for (unsigned char c : key) {
      char h[3];
      snprintf(h, sizeof h, "%02x", c);
      keyHex += h;
   }
   // The order of the two forms matters. The text form runs last, so r still holds its output when
   // the version and cipher line is checked after the loop.
   for (const char *form : {"--json", ""}) {
      r = Tarvo(std::string(form).empty() ? std::vector<std::string>{"inspect", "d.img"}
                                          : std::vector<std::string>{"inspect", "d.img", form});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      // Searches for the first 16 bytes of the key only, and below for its first 16 hex digits, so
      // that output showing just a part of the key's beginning fails too.
      EXPECT_EQ(r.out.find(key.substr(0, 16)), std::string::npos);
      EXPECT_EQ(r.out.find(keyHex.substr(0, 16)), std::string::npos);
      EXPECT_NE(r.out.find("d.img.zendrelquorvel.1.sidecar"), std::string::npos) << r.out;
   }
   EXPECT_NE(r.out.find("version 1, cipher XTS-AES-256"), std::string::npos) << r.out;

   r = Tarvo({"convert", "d.img", "encrypt"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, "nothing to encrypt: d.img is encrypted throughout already\n");
   // Encrypting a second time must not touch the data, as a second pass over ciphertext would
   // leave it unreadable with a single decryption.
   EXPECT_EQ(Raw("d.img", start, length), cipher);

   r = Tarvo({"convert", "d.img", "recrypt"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   std::string recrypted = Raw("d.img", start, length);
   // The first block is enough to show that the stored bytes were rewritten; that the new ones are
   // right is shown by the read through the filter below.
   EXPECT_NE(recrypted.substr(0, 512), cipher.substr(0, 512));
   EXPECT_NE(ReadFile(SidecarPath(Path("d.img"), kEnc, 1)).find(key), 0u);
   r = Tarvo({"read", "d.img", "1M", "3M"});
   EXPECT_TRUE(r.out == data);

   r = Tarvo({"detach", "d.img", kEnc});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("decrypt complete: "), std::string::npos) << r.out;
   EXPECT_TRUE(Raw("d.img", start, length) == data)
       << "the image is not cleartext after the decrypt";
   // The first MiB was never written by the guest, so it has to be zeros again after encrypt,
   // recrypt and decrypt. A conversion that skipped these blocks, or treated them differently on
   // the way back, would show here.
   EXPECT_EQ(Raw("d.img", 0, start), std::string(start, '\0'));
   EXPECT_NE(access(SidecarPath(Path("d.img"), kEnc, 1).c_str(), F_OK), 0)
       << "the sidecar outlived the decrypt";
   EXPECT_EQ(ReadFile(Path("d.img.tarvo")).find("filter"), std::string::npos);
   // The key and the conversion's state live in the sidecar, so the image must end at exactly the
   // size it was created with.
   EXPECT_EQ(ReadFile(Path("d.img")).size(), size);
}

// A command reports done only once the disk is flushed: with every flush failing (the stand-in's
// test-only switch), a write and a conversion fail with the reason; the data itself is unharmed.
TEST_F(CliTest, WritesAndConversionsAreDoneOnlyOnceFlushed)
{
   TARVO_NEEDS_TEST_HOOKS();
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   std::string data = Recognisable(0, 1 << 20);
   MustRun({"create", "d.img", "4M"});
   // The variable is set in the test's own environment, from where the command inherits it. It is
   // taken away right after the run and before the checks, so that the attach and the read that
   // follow work normally.
   setenv("TARVO_TEST_FAIL_FLUSH", "1", 1);
   RunResult write = Tarvo({"write", "d.img", "0"}, data);
   unsetenv("TARVO_TEST_FAIL_FLUSH");
   EXPECT_EQ(write.exitCode, 1);
   EXPECT_NE(write.err.find("tarvo write: d.img: flush failed: the framework or a filter reported "
                            "a failure; run the command again with -v to see their own account\n"),
             std::string::npos)
       << write.err;
   MustRun({"attach", "d.img", kEnc});
   setenv("TARVO_TEST_FAIL_FLUSH", "1", 1);
   RunResult convert = Tarvo({"convert", "d.img", "encrypt"});
   unsetenv("TARVO_TEST_FAIL_FLUSH");
   EXPECT_EQ(convert.exitCode, 1);
   // A failing exit code is not enough: the sentence that claims success must not have been
   // printed before the flush was tried.
   EXPECT_EQ(convert.out.find("encrypt complete"), std::string::npos) << convert.out;
   EXPECT_NE(convert.err.find(
                 "tarvo convert: d.img: filter zendrelquorvel: encrypt failed: the framework or a "
                 "filter reported a failure; run the command again with -v to see their own "
                 "account\n"),
             std::string::npos)
       << convert.err;
   // Read through the filter and without the switch, so the content must come back right whatever
   // part of the image the failed conversion had already rewritten.
   RunResult read = Tarvo({"read", "d.img", "0", "1M"});
   ASSERT_EQ(read.exitCode, 0) << read.err;
   EXPECT_TRUE(read.out == data);
}

// One wrong byte in the header has to stop each command in the table, and none of them may
// rewrite, replace or remove the damaged file, since that would cost the user whatever could still
// be recovered from it.
TEST_F(CliTest, CorruptSidecarIsReportedAndLeftAlone)
{
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   MustRun({"create", "d.img", "1M"});
   MustRun({"attach", "d.img", kEnc, "--new"});
   std::string sidecar = SidecarPath(Path("d.img"), kEnc, 1);
   std::string bytes = ReadFile(sidecar);
   ASSERT_GE(bytes.size(), 8u);
   // Spoils the first byte of the header magic. The backup case below expects the number that was
   // read, and its last two digits, 58, are this 'X': the magic is read as a little-endian number,
   // so the first byte in the file is the lowest one.
   bytes[0] = 'X';
   WriteFile(sidecar, bytes);
   // k.bak is listed although it does not exist, to show that the refused backup leaves no file
   // behind.
   std::vector<std::string> files = {"d.img", "d.img.tarvo", "d.img.zendrelquorvel.1.sidecar",
                                     "k.bak"};
   std::string before = Snapshot(files);
   // The filter's reason, in words: which file, and what to do.
   std::string unreadable = "filter zendrelquorvel: open failed (the sidecar " + sidecar +
                            ", which holds the disk's key, cannot be read; 'tarvo check d.img' "
                            "says what is wrong with it, and a damaged one is restored from a "
                            "backup with 'tarvo restore d.img BACKUP')";
   // All cases exit with 1. The commands that open the disk share the filter's message and differ
   // in their own prefix only, while inspect, check and backup each have a wording of their own.
   struct Case {
      std::vector<std::string> args;
      std::string input;
      std::string message;
   } cases[] = {
       {{"read", "d.img", "0", "512"}, "", "tarvo read: d.img: " + unreadable},
       {{"write", "d.img", "0"}, std::string(512, 'x'), "tarvo write: d.img: " + unreadable},
       {{"convert", "d.img", "recrypt"}, "", "tarvo convert: d.img: " + unreadable},
       {{"detach", "d.img", kEnc}, "", "tarvo detach: d.img: " + unreadable},
       {{"inspect", "d.img"},
        "",
        "tarvo inspect: d.img: filter zendrelquorvel: the sidecar is missing or damaged (see "
        "'tarvo check d.img')"},
       {{"check", "d.img"}, "", "tarvo check: d.img: 1 problem found"},
       {{"backup", "d.img", "k.bak"},
        "",
        "tarvo backup: d.img: filter zendrelquorvel: the sidecar is damaged (header magic mismatch "
        "(0x534c4556524f5558 "
        "read)); a copy of it would not restore the key"},
   };
   for (const auto &c : cases) {
      RunResult r = Tarvo(c.args, c.input);
      EXPECT_EQ(r.exitCode, 1) << c.message;
      EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos)
          << "expected: " << c.message << "\ngot: " << r.err;
      EXPECT_EQ(Snapshot(files), before) << c.message;
   }
   // The reason for the damage goes to standard output with the rest of the report; the loop above
   // checked the summary that goes to standard error.
   RunResult r = Tarvo({"inspect", "d.img"});
   EXPECT_NE(r.out.find("DAMAGED: header magic mismatch"), std::string::npos) << r.out;
   if (HaveProgram("nbdkit")) {
      // The server refuses to start, naming the filter, rather than serving a disk it cannot read.
      r = Tarvo({"serve", "d.img", "--run", "true"});
      // The program given to --run, "true", would succeed by itself, so a non-zero status here
      // comes from the refusal to serve.
      EXPECT_NE(r.exitCode, 0);
      EXPECT_NE(r.err.find("/d.img: filter zendrelquorvel: open failed (the sidecar " + sidecar +
                           ", which holds the disk's key, cannot be read"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(Snapshot(files), before);
   }
}

// With --delete the sidecar goes without a decrypt, so the data is lost with the key. The first
// call shows that this needs a confirmation, the second that the image is left as ciphertext.
TEST_F(CliTest, DetachForDeleteDestroysTheSidecarWithoutOpening)
{
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   MustRun({"create", "d.img", "1M"});
   MustRun({"attach", "d.img", kEnc, "--new"});
   MustRun({"write", "d.img", "0"}, Recognisable(0, 4096));
   // Taken after the filter was attached and data was written through it, so these are the
   // encrypted bytes.
   std::string raw = Raw("d.img", 0, 4096);
   RunResult r = Tarvo({"detach", "d.img", kEnc, "--delete"});
   EXPECT_EQ(r.exitCode, 2);
   EXPECT_NE(
       r.err.find("tarvo detach: d.img: --delete destroys the encryption key: the data on the disk "
                  "becomes "
                  "unreadable for good; give --yes to go ahead (there is no terminal to ask on)\n"),
       std::string::npos)
       << r.err;
   // The refused command must not have removed the sidecar already: asking after the deletion
   // would be too late.
   EXPECT_EQ(access(SidecarPath(Path("d.img"), kEnc, 1).c_str(), F_OK), 0);
   MustRun({"detach", "d.img", kEnc, "--delete", "--yes"});
   EXPECT_NE(access(SidecarPath(Path("d.img"), kEnc, 1).c_str(), F_OK), 0);
   EXPECT_EQ(Raw("d.img", 0, 4096), raw);  // nothing decrypted
   EXPECT_EQ(ReadFile(Path("d.img.tarvo")).find("filter"), std::string::npos);
}

// Sidecars that the filter would refuse are shown as damaged by inspect and check, and a convert
// does not take a damaged plain sidecar for "encrypted throughout".
TEST_F(CliTest, DamagedKeySectionsAreShownAsDamaged)
{
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   // Rewrites the key section's name or length and, unless `keepDigest`, its digest to match, so
   // only the rule under test fails.
   auto damage = [&](const std::string &sidecar, const std::function<void(std::string &)> &edit,
                     bool fixDigest) {
      // The header holds the section's length in the 4 bytes from 28 and its digest in the 32
      // bytes from 32; the section itself begins at 4096. The edit works on a copy and has to keep
      // its size, because the copy is put back over the same number of bytes.
      std::string bytes = ReadFile(sidecar);
      uint32_t length = 0;
      memcpy(&length, bytes.data() + 28, 4);
      std::string section = bytes.substr(4096, length);
      edit(section);
      bytes.replace(4096, section.size(), section);
      if (fixDigest) {
         // Stores a SHA-256 of the edited section, so that the digest check passes and the rule
         // about the name or the length has to find the fault. For the flipped key bit it is left
         // alone, as there the digest is what must notice.
         unsigned char digest[EVP_MAX_MD_SIZE];
         unsigned n = 0;
         EVP_Digest(section.data(), section.size(), digest, &n, EVP_sha256(), nullptr);
         bytes.replace(32, 32, reinterpret_cast<const char *>(digest), 32);
      }
      WriteFile(sidecar, bytes);
   };
   // The offsets count from the start of the section. s[30] lies in the key, which begins at 21.
   // The cipher's name is replaced by one of the same 11 characters, so nothing after it shifts.
   // s[17] is the low byte of the recorded length: 63 is put there while the section still holds
   // 64 bytes of key.
   struct Case {
      const char *what;
      std::function<void(std::string &)> edit;
      bool fixDigest;
      std::string problem;
   } cases[] = {
       {"one key bit", [](std::string &s) { s[30] ^= 1; }, false,
        "the current key does not match its digest (the key is damaged)"},
       {"cipher name", [](std::string &s) { memcpy(&s[0], "XTS-AES-128", 11); }, true,
        "wrong cipher name 'XTS-AES-128' in the current key section (XTS-AES-256 expected)"},
       {"recorded length", [](std::string &s) { s[17] = 63; }, true,
        "bad key length in the current key section (63 bytes recorded, the section holds 64)"},
   };
   for (const auto &c : cases) {
      // Starts each case from nothing, since create refuses an existing image and the last case
      // left a damaged sidecar. The star stands outside the quoted directory so that the shell
      // expands it to the image, the descriptor and the sidecar.
      system(("rm -f " + Quote(dir_) + "/d.img*").c_str());
      MustRun({"create", "d.img", "1M"});
      MustRun({"attach", "d.img", kEnc, "--new"});
      std::string sidecar = SidecarPath(Path("d.img"), kEnc, 1);
      damage(sidecar, c.edit, c.fixDigest);
      RunResult r = Tarvo({"inspect", "d.img"});
      EXPECT_EQ(r.exitCode, 1) << c.what;
      EXPECT_NE(r.out.find("DAMAGED: " + c.problem + "\n"), std::string::npos) << c.what << "\n"
                                                                               << r.out;
      r = Tarvo({"check", "d.img"});
      EXPECT_EQ(r.exitCode, 1) << c.what;
      EXPECT_NE(r.out.find("PROBLEM: sidecar " + sidecar + " is damaged: " + c.problem + "\n"),
                std::string::npos)
          << c.what << "\n"
          << r.out;
      // The sidecar has no conversion pending, which on a sound disk gives "nothing to encrypt"
      // and success. Here the damage must be found first, or the user would be told that all is
      // well with a disk that cannot be opened.
      r = Tarvo({"convert", "d.img", "encrypt"});
      EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.out;
      EXPECT_NE(r.err.find("is damaged: " + c.problem), std::string::npos) << r.err;
   }
}

TEST_F(CliTest, CheckFindsNothingWrongWithAHealthyStackAndNamesStraySidecars)
{
   ASSERT_TRUE(PluginLoads(kEnc) && PluginLoads("nalv")) << "the plug-ins do not load";
   MustRun({"create", "d.img", "4M"});
   MustRun({"write", "d.img", "0"}, Recognisable(0, 65536));
   // Attached without --new because the image holds data. That leaves an encrypt pending, which
   // check has to report as a normal state and not as a problem.
   MustRun({"attach", "d.img", kEnc});
   MustRun({"attach", "d.img", "nalv", "limit=1000"});
   RunResult r = Tarvo({"check", "d.img"});
   EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
   EXPECT_NE(r.out.find("conversion: encrypt pending, 0% (0 B of 4.0 MiB); journal 0 of "),
             std::string::npos)
       << r.out;
   EXPECT_NE(r.out.find("valid, limit=1000"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("d.img: no problems found\n"), std::string::npos) << r.out;
   // A plain rename leaves the sidecars beside a name no descriptor lists.
   ASSERT_EQ(rename(Path("d.img").c_str(), Path("moved.img").c_str()), 0);
   ASSERT_EQ(rename(Path("d.img.tarvo").c_str(), Path("moved.img.tarvo").c_str()), 0);
   // A new d.img, stripped of its descriptor, now lies beside the sidecars of the moved disk. This
   // gives both sides of the mistake: here sidecars without an entry for their filter, and at
   // moved.img entries without their sidecars. check must name each.
   MustRun({"create", "d.img", "4M"});
   system(("rm -f " + Quote(Path("d.img.tarvo"))).c_str());
   r = Tarvo({"check", "d.img"});
   EXPECT_EQ(r.exitCode, 1);
   EXPECT_NE(
       r.out.find(
           "PROBLEM: sidecar " + Path("d.img.nalv.2.sidecar") +
           " of filter nalv lies beside the image, but the descriptor does not list the filter"),
       std::string::npos)
       << r.out;
   r = Tarvo({"check", "moved.img"});
   EXPECT_EQ(r.exitCode, 1);
   EXPECT_NE(
       r.out.find("PROBLEM: sidecar " + Path("moved.img.zendrelquorvel.1.sidecar") + " is missing"),
       std::string::npos)
       << r.out;
}

// The conversion markers as inspect and check read them: apart, and (damaged) beyond the disk.
TEST_F(CliTest, ConversionMarkersAreExplained)
{
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   MustRun({"create", "d.img", "1M"});
   MustRun({"write", "d.img", "0"}, Recognisable(0, 65536));
   MustRun({"attach", "d.img", kEnc});
   std::string sidecar = SidecarPath(Path("d.img"), kEnc, 1);
   std::string original = ReadFile(sidecar);
   // Writes the soft marker at byte 72 and the hard one at 80, 8 bytes each. It always starts from
   // the untouched original, so a case does not inherit the markers of the one before.
   auto markers = [&](uint64_t soft, uint64_t hard) {
      std::string bytes = original;
      memcpy(&bytes[72], &soft, 8);
      memcpy(&bytes[80], &hard, 8);
      WriteFile(sidecar, bytes);
   };
   // The disk has 1 MiB. With soft at 0x40000 (256 KiB) and hard at 0 the share is 0% and not 25%,
   // so it is counted from the hard marker. 0x80000 is 512 KiB, hence 50%. Markers at 8 MiB lie
   // beyond the end: inspect limits them to 100% and still exits 0, and check is the one that
   // reports the problem.
   struct Case {
      uint64_t soft, hard;
      int checkExit;
      std::string inspectText, jsonText, checkText;
   } cases[] = {
       {0x40000, 0, 0,
        "(not consistent: a chunk is saved in the journal but not yet written back; the next open "
        "rewrites it from the journal)",
        "\"percent\":0,", "markers apart (the next open rewrites one chunk from the journal)"},
       {0x80000, 0x80000, 0, "conversion: encrypt paused, 50% (512.0 KiB of 1.0 MiB)",
        "\"percent\":50,", "markers consistent"},
       {8u << 20, 8u << 20, 1, "conversion: encrypt paused, 100% (1.0 MiB of 1.0 MiB)",
        "\"percent\":100,",
        "PROBLEM: the conversion's progress markers lie beyond the end of the disk"},
   };
   for (const auto &c : cases) {
      markers(c.soft, c.hard);
      RunResult r = Tarvo({"inspect", "d.img"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(r.out.find(c.inspectText), std::string::npos) << r.out;
      r = Tarvo({"inspect", "d.img", "--json"});
      EXPECT_NE(r.out.find(c.jsonText), std::string::npos) << r.out;
      // The note must appear when the markers differ and be absent when they agree, so both
      // directions are tested in one comparison.
      EXPECT_EQ(r.out.find("\"consistent_note\"") != std::string::npos, c.soft != c.hard) << r.out;
      r = Tarvo({"check", "d.img"});
      EXPECT_EQ(r.exitCode, c.checkExit) << r.out;
      EXPECT_NE(r.out.find(c.checkText), std::string::npos) << r.out;
   }
}

// A disk with filters is several files whose names derive from the image's. mv has to take them
// all or none, because an image separated from its key sidecar cannot be read.
TEST_F(CliTest, MoveTakesTheStackAlong)
{
   ASSERT_TRUE(PluginLoads(kEnc) && PluginLoads("nalv")) << "the plug-ins do not load";
   std::string data = Recognisable(0, 65536);
   MustRun({"create", "d.img", "4M"});
   MustRun({"attach", "d.img", kEnc, "--new"});
   MustRun({"attach", "d.img", "nalv", "limit=1000"});
   MustRun({"write", "d.img", "0"}, data);
   // This is the whole sidecar, not just the key in it, so the comparison after the move covers
   // every byte.
   std::string key = ReadFile(SidecarPath(Path("d.img"), kEnc, 1));
   // Refused while a sidecar name it needs is taken, and nothing moves.
   WriteFile(Path("new.img.nalv.2.sidecar"), "someone else's");
   RunResult r = Tarvo({"mv", "d.img", "new.img"});
   EXPECT_EQ(r.exitCode, 1);
   EXPECT_NE(
       r.err.find("tarvo mv: d.img: new.img.nalv.2.sidecar exists already; nothing was moved\n"),
       std::string::npos)
       << r.err;
   // The name in the way belongs to a sidecar, yet the image has not moved either: the target
   // names are checked before the first file is renamed.
   EXPECT_EQ(access(Path("new.img").c_str(), F_OK), -1);
   EXPECT_EQ(ReadFile(Path("new.img.nalv.2.sidecar")), "someone else's");
   unlink(Path("new.img.nalv.2.sidecar").c_str());

   r = Tarvo({"mv", "d.img", "new.img"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, "moved d.img to new.img with its descriptor and 2 sidecars\n");
   for (const char *gone :
        {"d.img", "d.img.tarvo", "d.img.zendrelquorvel.1.sidecar", "d.img.nalv.2.sidecar"}) {
      EXPECT_EQ(access(Path(gone).c_str(), F_OK), -1) << gone;
   }
   EXPECT_EQ(ReadFile(SidecarPath(Path("new.img"), kEnc, 1)), key);
   struct stat st {};
   // The sidecar holds the disk's key, so the move must not leave it readable by other users.
   ASSERT_EQ(stat(SidecarPath(Path("new.img"), kEnc, 1).c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   r = Tarvo({"read", "new.img", "0", "64K"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_TRUE(r.out == data) << "the moved image no longer reads through its filters";
   MustRun({"check", "new.img"});
}

TEST_F(CliTest, BackupHoldsTheKeyAndRestoreChecksItBelongs)
{
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   std::string data = Recognisable(0, 65536);
   MustRun({"create", "d.img", "4M"});
   MustRun({"write", "d.img", "0"}, data);
   MustRun({"attach", "d.img", kEnc});
   std::string sidecar = SidecarPath(Path("d.img"), kEnc, 1);
   // Taken while the encrypt is still pending: older than the finished conversion later.
   MustRun({"backup", "d.img", "pending.bak"});
   // Finishing the conversion makes pending.bak out of date: it has the right key but describes a
   // state the disk is no longer in. Restoring it would have the filter treat encrypted blocks as
   // still to be encrypted, which is why it is refused below.
   MustRun({"convert", "d.img", "encrypt"});
   RunResult r = Tarvo({"backup", "d.img", "k.bak"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find("k.bak holds the disk's key in the clear"), std::string::npos) << r.out;
   struct stat st {};
   ASSERT_EQ(stat(Path("k.bak").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   // A backup is an exact copy of the sidecar, which is what allows restore to put it back byte
   // for byte.
   EXPECT_EQ(ReadFile(Path("k.bak")), ReadFile(sidecar));
   // Never over an existing file, never through a link.
   ASSERT_EQ(symlink("elsewhere", Path("link.bak").c_str()), 0);
   // The link points to a file that does not exist. A backup that followed it would create
   // "elsewhere", and the check after the loop would find that file.
   for (const char *target : {"k.bak", "link.bak"}) {
      r = Tarvo({"backup", "d.img", target});
      EXPECT_EQ(r.exitCode, 1) << target;
      EXPECT_NE(r.err.find(std::string("tarvo backup: d.img: ") + target + " exists already\n"),
                std::string::npos)
          << r.err;
   }
   EXPECT_EQ(access(Path("elsewhere").c_str(), F_OK), -1);

   // A damaged key is put right from the backup.
   std::string good = ReadFile(sidecar);
   std::string bad = good;
   // The key occupies bytes 21 to 84 of the section at 4096, so byte 40 is within it. The header
   // stays intact, which leaves restore something to compare the backup with, and it goes ahead
   // without --yes.
   bad[4096 + 40] ^= 0x10;
   WriteFile(sidecar, bad);
   EXPECT_EQ(Tarvo({"read", "d.img", "0", "512"}).exitCode, 1);
   r = Tarvo({"restore", "d.img", "k.bak"});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(ReadFile(sidecar), good);
   ASSERT_EQ(stat(sidecar.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   r = Tarvo({"read", "d.img", "0", "64K"});
   EXPECT_TRUE(r.out == data);

   // Refusals leave the sidecar as it is.
   MustRun({"create", "o.img", "4M"});
   // A second image attached with a key of its own gives a backup that is sound in itself but
   // belongs to another disk.
   MustRun({"attach", "o.img", kEnc, "--new"});
   MustRun({"backup", "o.img", "other.bak"});
   // Keeps the header block and drops the key section that begins at 4096, so the header points
   // past the end of the file.
   WriteFile(Path("short.bak"), good.substr(0, 4096));
   // Three different reasons to refuse: a valid sidecar with the wrong key, the right key with an
   // outdated state, and a file that is not whole. The first two could only be told by comparing
   // with the sidecar in place.
   struct Case {
      std::string file;
      std::string message;
   } cases[] = {
       {"other.bak",
        "tarvo restore: d.img: other.bak holds another key than this image's sidecar (a backup of "
        "another "
        "disk, or of this one before a recrypt); nothing was changed"},
       {"pending.bak",
        "tarvo restore: d.img: pending.bak was taken during a conversion that has finished since; "
        "nothing "
        "was changed"},
       {"short.bak",
        "tarvo restore: d.img: short.bak is not an undamaged encryption sidecar (current key "
        "section lies "
        "beyond the end of the file)"},
   };
   for (const auto &c : cases) {
      r = Tarvo({"restore", "d.img", c.file});
      EXPECT_EQ(r.exitCode, 1) << c.file;
      EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(ReadFile(sidecar), good) << c.file;
   }
   // With nothing left to compare, it asks (here: no terminal, so --yes is needed).
   unlink(sidecar.c_str());
   // Without a sidecar there is no way to tell whether the backup belongs to this disk, so the
   // decision is left to the user. The refusal must not have written the file, which the next
   // check shows.
   r = Tarvo({"restore", "d.img", "k.bak"});
   EXPECT_EQ(r.exitCode, 2);
   EXPECT_EQ(access(sidecar.c_str(), F_OK), -1);
   MustRun({"restore", "d.img", "k.bak", "--yes"});
   EXPECT_EQ(ReadFile(sidecar), good);
}

}  // namespace
}  // namespace tarvo::testing
