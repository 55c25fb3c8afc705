// `tarvo restore` checks the whole backup before it replaces anything: a backup cut short or with
// a bit flipped anywhere the filter's rules, the key's digest or the journal can tell is refused,
// and every file beside the image stays as it was, byte for byte.
#include "tests/tools/tool_runner.h"

#include "tools/stack.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace tarvo::testing {
namespace {

constexpr const char *kEnc = "zendrelquorvel";

class BackupRestoreTest : public ToolTest {
 protected:
   void
   SetUp() override
   {
      ToolTest::SetUp();
      ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
      ASSERT_EQ(mkdir(Path("disk").c_str(), 0700), 0);
      data_ = Recognisable(0, 65536);
      // p.img: encrypted throughout (a plain sidecar); c.img: an encrypt pending (a sidecar with a
      // conversion set up and its journal).
      for (const auto &args : std::vector<std::vector<std::string>>{
               {"create", "disk/p.img", "4M"},
               {"attach", "disk/p.img", kEnc, "--new"},
               {"create", "disk/c.img", "4M"},
               {"write", "disk/c.img", "0", "in.bin"},
               {"attach", "disk/c.img", kEnc},
               {"write", "disk/p.img", "0", "in.bin"},
               {"backup", "disk/p.img", "p.bak"},
               {"backup", "disk/c.img", "c.bak"},
           }) {
         if (args[0] == "create") WriteFile(Path("in.bin"), data_);
         RunResult r = Tarvo(args);
         ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
      }
   }

   // Every file of disk/ with its mode and content.
   std::map<std::string, std::string>
   Snapshot()
   {
      std::map<std::string, std::string> files;
      DIR *d = opendir(Path("disk").c_str());
      if (d == nullptr) return files;
      while (dirent *e = readdir(d)) {
         std::string name = e->d_name;
         if (name == "." || name == "..") continue;
         struct stat st {};
         lstat(Path("disk/" + name).c_str(), &st);
         files[name] = std::to_string(st.st_mode) + ":" + ReadFile(Path("disk/" + name));
      }
      closedir(d);
      return files;
   }

   std::string data_;
};

TEST_F(BackupRestoreTest, ABackupCutShortOrWithAFlippedBitIsRefusedAndChangesNothing)
{
   const std::string plain = ReadFile(Path("p.bak")), conversion = ReadFile(Path("c.bak"));
   ASSERT_EQ(plain.size(), 8192u);
   ASSERT_EQ(conversion.size(), 0x43000u);
   constexpr size_t kWhole = SIZE_MAX;
   struct Case {
      const char *what;
      bool conversion;  // c.bak (a conversion set up) instead of p.bak
      size_t keep;      // bytes kept from the start (kWhole: all)
      size_t append;    // zero bytes added at the end
      size_t flipAt;    // byte whose bits `mask` are flipped (mask 0: none)
      uint8_t mask;
      std::string message;
   } cases[] = {
       // Cut short or grown.
       {"the first 8,000 bytes", false, 8000, 0, 0, 0,
        "the file ends inside the last 4096-byte unit of the current key section"},
       {"one byte short", false, 8191, 0, 0, 0,
        "the file ends inside the last 4096-byte unit of the current key section"},
       {"the header block alone", false, 4096, 0, 0, 0,
        "current key section lies beyond the end of the file"},
       {"part of the header block", false, 100, 0, 0, 0, "the header block is missing or short"},
       {"nothing", false, 0, 0, 0, 0, "the header block is missing or short"},
       {"a unit after the end", false, kWhole, 4096, 0, 0,
        "it is 12288 bytes long where the state its header records takes 8192, so bytes follow "
        "its end"},
       {"a conversion's first 8,000 bytes", true, 8000, 0, 0, 0,
        "the journal lies beyond the end of the file"},
       {"a conversion without its journal", true, 0x3000, 0, 0, 0,
        "the journal lies beyond the end of the file"},
       {"a conversion one byte short", true, 0x43000 - 1, 0, 0, 0,
        "the journal lies beyond the end of the file"},
       {"a unit after a conversion's journal", true, kWhole, 4096, 0, 0,
        "where the state its header records takes 274432, so bytes follow its end"},
       // The header.
       {"the magic", false, kWhole, 0, 0, 0x01, "header magic mismatch"},
       {"the version", false, kWhole, 0, 8, 0x02, "invalid version 3"},
       {"the flags", false, kWhole, 0, 12, 0x02, "invalid flags 0x2"},
       {"the key section offset, low", false, kWhole, 0, 20, 0x01,
        "bad key length in the current key section ("},
       {"the key section offset, high", false, kWhole, 0, 22, 0x10,
        "current key section lies beyond the end of the file"},
       {"the key section length", false, kWhole, 0, 28, 0x01,
        "bad key length in the current key section (64 bytes recorded, the section holds 63)"},
       {"the conversion header of a plain sidecar", false, kWhole, 0, 64, 0x01,
        "it is a plain sidecar, but bytes 64 to 159 hold a conversion header"},
       {"the last byte of a plain sidecar's conversion header", false, kWhole, 0, 159, 0x80,
        "it is a plain sidecar, but bytes 64 to 159 hold a conversion header"},
       // The digest and the key.
       {"the digest's first byte", false, kWhole, 0, 32, 0x80,
        "the current key does not match its digest"},
       {"the digest's last byte", false, kWhole, 0, 63, 0x01,
        "the current key does not match its digest"},
       {"the cipher name", false, kWhole, 0, 4096, 0x01,
        "the current key does not match its digest"},
       {"the key's length field", false, kWhole, 0, 4096 + 17, 0x01,
        "bad key length in the current key section (65 bytes recorded, the section holds 64)"},
       {"the key's first byte", false, kWhole, 0, 4096 + 21, 0x01,
        "the current key does not match its digest"},
       {"the key's last byte", false, kWhole, 0, 4096 + 84, 0x40,
        "the current key does not match its digest"},
       {"a conversion's key", true, kWhole, 0, 4096 + 50, 0x04,
        "the current key does not match its digest"},
       // The conversion header and the journal.
       {"the conversion magic", true, kWhole, 0, 64, 0x01, "conversion header magic mismatch"},
       {"the operation", true, kWhole, 0, 112, 0x04, "invalid conversion operation 5"},
       {"the journal offset", true, kWhole, 0, 89, 0x10, "invalid journal offset 0x2000"},
       {"the journal length", true, kWhole, 0, 99, 0x01, "journal length above its maximum"},
       {"the journal's maximum length, low", true, kWhole, 0, 104, 0x01,
        "invalid journal maximum length 0x40001"},
       {"the journal's maximum length, high", true, kWhole, 0, 106, 0x08,
        "the journal lies beyond the end of the file"},
       {"the soft progress marker", true, kWhole, 0, 73, 0x08,
        "its journal holds 0 bytes, less than the chunk between its progress markers (2048 "
        "bytes)"},
       {"the hard progress marker", true, kWhole, 0, 81, 0x08, "hard progress above soft progress"},
       {"the new key's offset of an encrypt", true, kWhole, 0, 117, 0x10,
        "a new key is recorded for an encrypt"},
       {"a conversion's digest", true, kWhole, 0, 40, 0x20,
        "the current key does not match its digest"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::string bytes = c.conversion ? conversion : plain;
      if (c.keep != kWhole) bytes.resize(c.keep);
      bytes.append(c.append, '\0');
      if (c.mask != 0) bytes[c.flipAt] = static_cast<char>(bytes[c.flipAt] ^ c.mask);
      WriteFile(Path("m.bak"), bytes);
      std::string image = c.conversion ? "disk/c.img" : "disk/p.img";
      auto before = Snapshot();
      RunResult r = Tarvo({"restore", image, "m.bak", "--yes"});
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("tarvo restore: " + image + ": m.bak is not "), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_TRUE(Snapshot() == before) << "a file beside the image changed";
   }
   // The backups themselves still restore, and the disks read as before.
   for (const char *image : {"disk/p.img", "disk/c.img"}) {
      RunResult r =
          Tarvo({"restore", image, std::string(image) == "disk/p.img" ? "p.bak" : "c.bak"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      r = Tarvo({"read", image, "0", "64K"});
      EXPECT_TRUE(r.out == data_) << image << ": " << r.err;
   }
}

// A backup is a sidecar exactly as the filter leaves it, so a sidecar with what an interrupted end
// of a conversion leaves is not copied until an open of the disk has finished that.
TEST_F(BackupRestoreTest, BackupWaitsForASidecarTheFilterHasYetToFinish)
{
   std::string sidecar = SidecarPath(Path("disk/p.img"), kEnc, 1);
   std::string whole = ReadFile(sidecar);
   ASSERT_EQ(Shell("head -c 4096 /dev/zero >> " + Quote(sidecar)).exitCode, 0);
   RunResult r = Tarvo({"backup", "disk/p.img", "late.bak"});
   EXPECT_EQ(r.exitCode, 1);
   EXPECT_NE(r.err.find("is not yet as the filter leaves it (it is 12288 bytes long where the "
                        "state its header records takes 8192, so bytes follow its end); open the "
                        "disk once"),
             std::string::npos)
       << r.err;
   EXPECT_EQ(access(Path("late.bak").c_str(), F_OK), -1) << "a backup was written";
   r = Tarvo({"read", "disk/p.img", "0", "64K"});
   EXPECT_TRUE(r.out == data_) << r.err;
   r = Tarvo({"backup", "disk/p.img", "late.bak"});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_TRUE(ReadFile(Path("late.bak")) == whole);
}

}  // namespace
}  // namespace tarvo::testing
