// The shared stack layer: size parsing, the descriptor format, the image lock and the read-only
// sidecar view used by inspect.
#include "tools/stack.h"
#include "tools/sidecar_info.h"

#include "tests/tools/tool_runner.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <functional>

namespace tarvo::tools {
namespace {

using tarvo::testing::ReadFile;
using tarvo::testing::ToolTest;
using tarvo::testing::WriteFile;

// Suffixes count in powers of 1024, in either case, so 512K is 512 * 1024 = 524288, and hex is
// taken only without a suffix. Two rows overflow in different places: 99999999999999999999 has too
// many digits for 64 bits by itself, while 16777216T has digits that fit but a product of 2^24 *
// 2^40 = 2^64, one more than a uint64_t holds.
TEST(ParseSizeTest, Table)
{
   struct Case {
      const char *text;
      bool ok;
      uint64_t value;
   } cases[] = {
       {"0", true, 0},
       {"4096", true, 4096},
       {"0x1000", true, 4096},
       {"512K", true, 524288},
       {"1M", true, 1048576},
       {"1MiB", true, 1048576},
       {"2G", true, 2147483648},
       {"1t", true, 1ull << 40},
       {"512B", true, 512},
       {"", false, 0},
       {"abc", false, 0},
       {"1X", false, 0},
       {"-1", false, 0},
       {"1.5G", false, 0},
       {"0x", false, 0},
       {"0x10K", false, 0},
       {"99999999999999999999", false, 0},
       {"16777216T", false, 0},
       {"1 M", false, 0},
   };
   for (const auto &c : cases) {
      // The odd starting value shows that a successful parse really stores its result: for "0", a
      // v left untouched would still be 12345 and fail the comparison. After a refusal v is not
      // looked at, so the test promises nothing about its content.
      uint64_t v = 12345;
      EXPECT_EQ(ParseSize(c.text, &v), c.ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(v, c.value) << c.text;
      }
   }
}

// Adds nothing to ToolTest; it only gives these tests a suite name and the fixture's Path() for
// their files.
class DescriptorTest : public ToolTest {};

TEST_F(DescriptorTest, RoundTripsFiltersAndPropertiesInOrder)
{
   std::string image = Path("d.img"), error;
   Descriptor d, back;
   d.filters.push_back({"zendrelquorvel", {{"AllowCleartextFilters", "False"}}});
   // The value "=x=" holds the separator itself. The line becomes shares==x=, which reads back
   // correctly only if it is split at the first equals sign. The two properties and the two
   // filters also pin the order, since the comparisons below go by position.
   d.filters.push_back({"nalv", {{"limit", "100"}, {"shares", "=x="}}, kPendingDetach});
   ASSERT_TRUE(WriteDescriptor(image, d, &error)) << error;
   ASSERT_TRUE(ReadDescriptor(image, &back, &error)) << error;
   ASSERT_EQ(back.filters.size(), 2u);
   EXPECT_EQ(back.filters[0].name, "zendrelquorvel");
   // A filter written without a pending state must read back with an empty one, not inherit the
   // detach recorded for its neighbour.
   EXPECT_EQ(back.filters[0].pending, "");
   EXPECT_EQ(back.filters[1].props, (PropertyItems{{"limit", "100"}, {"shares", "=x="}}));
   EXPECT_EQ(back.filters[1].pending, kPendingDetach);
   // The name with .tmp must be gone after a successful write, so no half-way file is left beside
   // the descriptor.
   EXPECT_EQ(access((DescriptorPath(image) + ".tmp").c_str(), F_OK), -1);
}

TEST_F(DescriptorTest, MissingIsEmptyAndMalformedIsRefused)
{
   std::string image = Path("d.img"), error;
   Descriptor d;
   // A missing descriptor is a success with no filters, whereas the first row below shows that a
   // file that exists but is empty is an error. Callers that need to tell a missing file from an
   // empty stack must check for the file themselves.
   ASSERT_TRUE(ReadDescriptor(image, &d, &error));
   EXPECT_TRUE(d.filters.empty());
   struct Case {
      const char *text;
      const char *message;
   } cases[] = {
       {"", "d.img: descriptor DESC is empty"},
       {"hello\n", "d.img: descriptor DESC line 1: not a tarvo descriptor"},
       {"tarvo-descriptor 1\nproperty a=b\n",
        "d.img: descriptor DESC line 2: property before any filter"},
       {"tarvo-descriptor 1\nfilter nalv\nproperty ab\n",
        "d.img: descriptor DESC line 3: property without NAME=VALUE"},
       {"tarvo-descriptor 1\nfilter ../x\n",
        "d.img: descriptor DESC line 2: bad filter name '../x'"},
       {"tarvo-descriptor 1\nfilter nalv\nfilter nalv\n",
        "d.img: descriptor DESC line 3: filter nalv listed twice"},
       {"# c\ntarvo-descriptor 1\nstack nalv\n", "d.img: descriptor DESC line 3: unknown line"},
       {"tarvo-descriptor 1\npending attach\n",
        "d.img: descriptor DESC line 2: pending before any filter"},
       {"tarvo-descriptor 1\nfilter nalv\npending x\n",
        "d.img: descriptor DESC line 3: pending 'x' is neither attach nor detach"},
       {"tarvo-descriptor 1\ndisk 12ab\n", "d.img: descriptor DESC line 2: bad disk id '12ab'"},
       {"tarvo-descriptor 1\nfilter nalv\ndisk 0123456789abcdef0123456789abcdef\n",
        "d.img: descriptor DESC line 3: disk id not right after the header"},
   };
   for (const auto &c : cases) {
      WriteFile(DescriptorPath(image), c.text);
      std::string expected = c.message;
      // The table can't know the test directory, so its messages carry two placeholders. The first
      // five characters, "d.img", become the full image path and DESC becomes the descriptor's
      // path. A new row must therefore begin with exactly "d.img" and contain DESC, or these
      // replacements would cut into the wrong text or throw.
      expected.replace(0, 5, image);
      expected.replace(expected.find("DESC"), 4, DescriptorPath(image));
      EXPECT_FALSE(ReadDescriptor(image, &d, &error)) << c.text;
      EXPECT_EQ(error, expected);
   }
}

// The disk id: kept by every write, taken from the image's tag by a descriptor an older tool wrote
// (which still loads), and checked against the tag so a descriptor of another disk is refused.
TEST_F(DescriptorTest, DiskIdIsKeptInTheDescriptorAndTheImage)
{
   std::string image = Path("d.img"), error;
   ASSERT_EQ(CreateImage(image, 1 << 20), TARVO_SUCCESS);
   ImageLock lock;
   ASSERT_TRUE(lock.Acquire(image, &error)) << error;
   DiskTag tag;
   // Starts as true so that the false expected below can only come from the call.
   bool present = true;
   ASSERT_TRUE(ReadDiskTag(lock.Fd(), &tag, &present, &error)) << error;
   EXPECT_FALSE(present) << "a new image carries no tag before its descriptor is written";
   Descriptor d, back;
   d.filters.push_back({"nalv", {{"limit", "100"}}});
   // Handing over the locked image's descriptor is what lets WriteDescriptor record the tag in the
   // image as well as write the text file. No id is set on d, so the 32 characters found in
   // back.id were made during the write.
   d.imageFd = lock.Fd();
   ASSERT_TRUE(WriteDescriptor(lock.Path(), d, &error)) << error;
   ASSERT_TRUE(ReadDescriptor(lock.Path(), &back, &error)) << error;
   EXPECT_EQ(back.id.size(), 32u);
   ASSERT_TRUE(ReadDiskTag(lock.Fd(), &tag, &present, &error)) << error;
   // The tag lives in an extended attribute, and without one there is nothing for the identity
   // checks below to compare. The descriptor's own id has already been checked by this point, so
   // that part is tested on every file system.
   if (!present) GTEST_SKIP() << "this file system keeps no user extended attributes";
   EXPECT_EQ(tag.id, back.id);
   EXPECT_EQ(tag.image, lock.Path());
   EXPECT_EQ(tag.filters, std::vector<std::string>{"nalv"});
   struct Case {
      // The text of the first row is read from disk while the table is built, which must happen
      // before the loop starts replacing the descriptor file.
      const char *what;
      std::string text;  // the descriptor ("" removes it)
      bool ok;
      std::string message;  // a fragment of the refusal
   } cases[] = {
       {"the descriptor it wrote", ReadFile(DescriptorPath(image)), true, ""},
       {"an older tool's descriptor, without an id", "tarvo-descriptor 1\nfilter nalv\n", true, ""},
       {"a descriptor of another disk",
        "tarvo-descriptor 1\ndisk 0123456789abcdef0123456789abcdef\n", false,
        "belongs to another disk (disk id 0123456789abcdef0123456789abcdef"},
       {"no descriptor", "", false, "the disk carries the filter nalv but its descriptor"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // The old file goes first, so that the row with empty text really runs without a descriptor
      // instead of with the one from the row before.
      unlink(DescriptorPath(image).c_str());
      if (!c.text.empty()) WriteFile(DescriptorPath(image), c.text);
      Descriptor read;
      // Reading succeeds in all the rows, even for another disk's id or a missing file, because
      // the text alone is well formed. Only the comparison with the image's tag below can refuse
      // them.
      ASSERT_TRUE(ReadDescriptor(lock.Path(), &read, &error)) << error;
      error.clear();
      // The flag says whether a descriptor file exists, which the successful read above doesn't
      // reveal. Without it, a lost descriptor would look like a disk that has no filters, though
      // the tag still lists nalv.
      EXPECT_EQ(
          CheckDiskIdentity(image, lock.Path(), lock.Fd(), !c.text.empty(), &read, "", &error),
          c.ok)
          << error;
      if (c.ok) {
         // For the older descriptor this shows the id being filled in: its text has no disk line,
         // so the matching value in read came from the tag.
         EXPECT_EQ(read.id, back.id);
      } else {
         EXPECT_NE(error.find(c.message), std::string::npos) << error;
      }
   }
   // While held, the lock names this process as its holder.
   struct stat st {};
   // The holder is looked up from the file's stat data, so a caller can ask who has the image
   // without opening or locking it. The same st serves after the release, when 0 means nobody
   // holds it.
   ASSERT_EQ(stat(image.c_str(), &st), 0);
   EXPECT_EQ(ImageLockHolder(st), getpid());
   lock.Release();
   EXPECT_EQ(ImageLockHolder(st), 0);
}

TEST_F(DescriptorTest, ImageLockIsExclusive)
{
   std::string image = Path("d.img"), error;
   ASSERT_EQ(CreateImage(image, 1 << 20), TARVO_SUCCESS);
   // Both locks belong to one process on purpose. A classic fcntl record lock is owned by the
   // process and would let b succeed here, so changing the locking to that kind would break this
   // test.
   ImageLock a, b;
   ASSERT_TRUE(a.Acquire(image, &error)) << error;
   EXPECT_FALSE(b.Acquire(image, &error));
   // The holder is named: here, this very process.
   EXPECT_EQ(error.rfind(image + ": in use by pid " + std::to_string(getpid()) + " (", 0), 0u)
       << error;
   a.Release();
   // b is the object whose attempt failed above, so a failed Acquire must leave it usable for
   // another try.
   EXPECT_TRUE(b.Acquire(image, &error)) << error;
   EXPECT_FALSE(a.Acquire(Path("none.img"), &error));
   EXPECT_EQ(error, Path("none.img") + ": no such image file");
}

TEST_F(DescriptorTest, OnlyRegularFilesAreOpenedForReading)
{
   WriteFile(Path("file"), "x");
   // The link points at a perfectly good regular file, so its refusal is about the link itself and
   // not about what it leads to.
   ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);
   ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
   ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
   struct Case {
      const char *name;
      const char *error;  // "" when it opens
   } cases[] = {
       {"file", ""},
       {"link", "is a symbolic link"},
       {"fifo", "is not a regular file"},  // and does not wait for a writer
       {"dir", "is not a regular file"},
       {"none", "No such file or directory"},
   };
   for (const auto &c : cases) {
      std::string error;
      // A plain read-only open of a FIFO blocks until a writer appears, and none ever does here,
      // so an implementation that did that would hang the test instead of failing it.
      int fd = OpenRegularForRead(Path(c.name), &error);
      EXPECT_EQ(fd >= 0, c.error[0] == '\0') << c.name;
      EXPECT_EQ(error, c.error) << c.name;
      if (fd >= 0) close(fd);
   }
}

// A sidecar header block as the encryption filter lays it out (little-endian, packed).
struct SidecarBytes {
   // Starts at two 4096-byte blocks: the header block, then the slot for the current key. Bipe()
   // enlarges it for the second key slot and the journal.
   std::vector<uint8_t> bytes = std::vector<uint8_t>(8192, 0);
   void
   Put(size_t off, uint64_t v, int width)
   {
      // Writes the lowest byte first: Put(20, 4096, 8) leaves 0x00 at offset 20 and 0x10 at 21.
      // Nothing is bounds-checked, so off + width must lie inside bytes, and width may be at most
      // 8 because a 64-bit value can't be shifted further.
      for (int i = 0; i < width; i++) bytes[off + i] = static_cast<uint8_t>(v >> (8 * i));
   }
   // Builds a valid version 1 sidecar. The section length 85 is the 17-byte name, the 4-byte key
   // length and the 64 key bytes; it must agree with what KeySection() writes at 4096, whose
   // digest goes to offset 32.
   SidecarBytes()
   {
      memcpy(bytes.data(), "QUORVELS", 8);
      Put(8, 1, 4);
      Put(20, 4096, 8);
      Put(28, 85, 4);
      KeySection(4096, 0xA5, 32);
   }
   // A key section at `at` with its digest at `hashAt` in the header block.
   void
   KeySection(size_t at, uint8_t fill, size_t hashAt, const char *name = "XTS-AES-256",
              uint32_t keyLength = 64)
   {
      // Clears the whole name field first, so a shorter name ends in a zero byte even when the
      // slot held another one. A name must stay under 17 characters to keep that terminator.
      memset(bytes.data() + at, 0, 17);
      memcpy(bytes.data() + at, name, strlen(name));
      Put(at + 17, keyLength, 4);
      for (uint32_t i = 0; i < keyLength; i++) bytes[at + 21 + i] = fill;
      unsigned n = 0;
      // The digest covers name, length and key together, 21 + 64 = 85 bytes by default, so it has
      // to be taken after all three are written. Any later change to the section makes it stale,
      // which the damage rows below rely on.
      EVP_Digest(bytes.data() + at, 21 + keyLength, bytes.data() + hashAt, &n, EVP_sha256(),
                 nullptr);
   }
   // A recrypt also carries the new key in slot B; the file reaches to the journal's end.
   void
   Bipe(uint32_t op, uint64_t soft, uint64_t hard)
   {
      // Turns the plain sidecar into version 2 with a conversion header at offset 64, right behind
      // the 32-byte digest at 32. The journal starts at 0x3000, just past the second key slot, and
      // may take 0x40000 bytes, so the file ends at 0x43000. The journal's current length at
      // offset 96 stays zero.
      Put(8, 2, 4);
      memcpy(bytes.data() + 64, "BIPEHEAD", 8);
      Put(72, soft, 8);
      Put(80, hard, 8);
      Put(88, 0x3000, 8);
      Put(104, 0x40000, 8);
      Put(112, op, 4);
      // Must come before the new key is written: until now the vector ends at 8192, exactly where
      // slot B begins.
      bytes.resize(0x43000, 0);
      if (op == 3) {
         Put(116, 8192, 8);
         Put(124, 85, 4);
         KeySection(8192, 0x5A, 128);
      }
   }
   std::string
   Text() const
   {
      // Built from a range, not a C string, because the bytes are full of zeros that would end the
      // text early.
      return std::string(bytes.begin(), bytes.end());
   }
};

TEST_F(DescriptorTest, SidecarViewReadsHeadersAndNamesCorruption)
{
   std::string path = Path("s.sidecar"), error;
   SidecarInfo info;
   // A missing file is not an error: the call succeeds and present stays false.
   ASSERT_TRUE(ReadSidecarInfo(path, &info, &error));
   EXPECT_FALSE(info.present);

   SidecarBytes good;
   // The progress marks differ, so that swapped fields would show, and hard stays below soft as
   // the rules demand.
   good.Bipe(3, 0x80000, 0x40000);
   WriteFile(path, good.Text());
   ASSERT_TRUE(ReadSidecarInfo(path, &info, &error));
   EXPECT_TRUE(info.valid) << info.problem;
   EXPECT_EQ(info.version, 2u);
   EXPECT_EQ(info.cipherName, "XTS-AES-256");
   EXPECT_EQ(info.keyDataLength, 64u);
   EXPECT_STREQ(OperationText(info.operation), "recrypt");
   EXPECT_EQ(info.softProgress, 0x80000u);
   EXPECT_EQ(info.hardProgress, 0x40000u);

   struct Case {
      // Each row overwrites one field of the valid recrypt. A magic is printed as a little-endian
      // number, so "QUORVELS" with its first letter turned into X (0x58) reads 0x534c4556524f5558,
      // with the X as the last byte. Offset 4096 + 40 is key byte 19, after the 21 bytes of name
      // and length; changing it leaves the lengths valid and only the digest wrong.
      size_t offset;
      uint64_t value;
      int width;
      const char *problem;
   } cases[] = {
       {0, 0x58, 1, "header magic mismatch (0x534c4556524f5558 read)"},
       {12, 2, 8, "invalid flags 0x2"},
       {20, 0xFFF, 8, "invalid key section offset 0xfff"},
       {8, 3, 4, "invalid version 3"},
       {28, 0x100001, 4, "invalid key section length 0x100001"},
       {4096, 0x4141414141414141ull, 8, "unterminated cipher name in the current key section"},
       {4096 + 40, 0, 1, "the current key does not match its digest (the key is damaged)"},
       {8192 + 40, 0, 1, "the new key does not match its digest (the key is damaged)"},
       {124, 0, 4, "the new key's length differs from the current key's"},
       {88, 0x4000, 8, "invalid journal offset 0x4000"},
       {104, 0x1000, 8, "invalid journal maximum length 0x1000"},
       {112, 0, 4, "the conversion header names no operation"},
       {112, 4, 4, "invalid conversion operation 4"},
       {80, 0x90000, 8, "hard progress above soft progress"},
   };
   for (const auto &c : cases) {
      SidecarBytes bad = good;
      bad.Put(c.offset, c.value, c.width);
      // One Put() covers 8 bytes at most, so two more fill the rest of the 17-byte name field and
      // leave no terminator. This also spoils the digest, so the expected message shows that the
      // name is checked first.
      if (c.offset == 4096) {
         bad.Put(4104, 0x4141414141414141ull, 8);
         bad.Put(4112, 0x41, 1);
      }
      WriteFile(path, bad.Text());
      // The return value says only that the file could be read; damage is reported through valid
      // and problem. A caller that tests the return value alone would accept a corrupt sidecar.
      ASSERT_TRUE(ReadSidecarInfo(path, &info, &error));
      EXPECT_FALSE(info.valid) << c.problem;
      EXPECT_EQ(info.problem, c.problem);
   }
}

// Every rule the view applies, each broken alone on the file it concerns, with the words the tool
// prints for it, and whether the header block still counts as readable (its markers trusted).
TEST_F(DescriptorTest, SidecarViewNamesEveryRuleItApplies)
{
   // The boundary rows sit just outside a limit. A section of 20 bytes can't hold the 21 bytes
   // before the key; 63 is compared with 85 - 21 = 64 key bytes; and a file cut to 0x42000 still
   // holds both key slots but not the journal's end at 0x43000.
   struct Case {
      const char *what;
      uint32_t operation;  // 0: a plain sidecar
      std::function<void(SidecarBytes &)> change;
      const char *problem;
      bool headerValid;
   } cases[] = {
       {"no header block", 0, [](SidecarBytes &s) { s.bytes.resize(100); },
        "the header block is missing or short", false},
       {"conversion magic", 3, [](SidecarBytes &s) { s.Put(64, 0x58, 1); },
        "conversion header magic mismatch (0x4441454845504958 read)", false},
       {"new key offset below the first slot", 3, [](SidecarBytes &s) { s.Put(116, 0xFFF, 8); },
        "invalid new key section offset 0xfff", false},
       {"new key offset past the last slot", 3, [](SidecarBytes &s) { s.Put(116, 0xA00001, 8); },
        "invalid new key section offset 0xa00001", false},
       {"new key length", 3, [](SidecarBytes &s) { s.Put(124, 0x100001, 4); },
        "invalid new key section length 0x100001", false},
       {"journal length", 3, [](SidecarBytes &s) { s.Put(96, 0x40001, 8); },
        "journal length above its maximum", false},
       {"new key for an encrypt", 1, [](SidecarBytes &s) { s.Put(116, 8192, 8); },
        "a new key is recorded for an encrypt", false},
       {"new key length for an encrypt", 1, [](SidecarBytes &s) { s.Put(124, 85, 4); },
        "a new key is recorded for an encrypt", false},
       {"new key in the current slot", 3, [](SidecarBytes &s) { s.Put(116, 4096, 8); },
        "the new key shares the current key's slot", false},
       // Operation 0 is named before the rules that depend on the operation.
       {"operation 0 in the current slot", 3,
        [](SidecarBytes &s) {
           // Two rules are broken at once here. The row above shows that offset 4096 alone gets
           // the message about the shared slot, so this one fixes which of the two is reported.
           s.Put(112, 0, 4);
           s.Put(116, 4096, 8);
        },
        "the conversion header names no operation", false},
       {"journal not whole units", 1, [](SidecarBytes &s) { s.Put(104, 0x40800, 8); },
        "invalid journal maximum length 0x40800", false},
       {"journal past the end", 1, [](SidecarBytes &s) { s.bytes.resize(0x42000); },
        "the journal lies beyond the end of the file", false},
       {"current key section too short", 0, [](SidecarBytes &s) { s.Put(28, 20, 4); },
        "current key section too short", true},
       {"current key past the end", 0, [](SidecarBytes &s) { s.Put(20, 8192, 8); },
        "current key section lies beyond the end of the file", true},
       {"key data length", 0, [](SidecarBytes &s) { s.Put(4096 + 17, 63, 4); },
        "bad key length in the current key section (63 bytes recorded, the section holds 64)",
        true},
       {"stored digest", 0, [](SidecarBytes &s) { s.Put(32, s.bytes[32] ^ 1, 1); },
        "the current key does not match its digest (the key is damaged)", true},
       {"new key name", 3, [](SidecarBytes &s) { memset(s.bytes.data() + 8192, 'B', 17); },
        "unterminated cipher name in the new key section", true},
       // What the filter refuses when it installs the key, though the section itself is sound.
       {"cipher name", 0, [](SidecarBytes &s) { s.KeySection(4096, 0xA5, 32, "XTS-AES-128"); },
        "wrong cipher name 'XTS-AES-128' in the current key section (XTS-AES-256 expected)", true},
       {"key length", 0,
        [](SidecarBytes &s) {
           // The section is rebuilt consistently for a 32-byte key: 21 + 32 = 53 in the header,
           // and a fresh digest. If either were left as it was, the mismatch between recorded
           // lengths or the digest would be open to being reported instead of the key size.
           s.Put(28, 53, 4);
           s.KeySection(4096, 0xA5, 32, "XTS-AES-256", 32);
        },
        "bad key length 32 in the current key section (64 expected)", true},
   };
   std::string path = Path("s.sidecar"), error;
   for (const auto &c : cases) {
      SidecarBytes s;
      // Comes before the row's change, because it would overwrite the fields the change breaks and
      // resize the file back to full length.
      if (c.operation != 0) s.Bipe(c.operation, 0x80000, 0x40000);
      c.change(s);
      WriteFile(path, s.Text());
      SidecarInfo info;
      ASSERT_TRUE(ReadSidecarInfo(path, &info, &error)) << c.what;
      EXPECT_FALSE(info.valid) << c.what;
      EXPECT_EQ(info.problem, c.problem) << c.what;
      // Separates damage in the header block, where it is false, from damage confined to a key
      // section, where the conversion markers can still be used although the sidecar as a whole is
      // not valid.
      EXPECT_EQ(info.headerValid, c.headerValid) << c.what;
      // The same bytes in memory, as a backup is checked, give the same answer.
      SidecarInfo inMemory = CheckSidecarBytes(s.bytes.data(), s.bytes.size());
      EXPECT_EQ(inMemory.problem, c.problem) << c.what;
      EXPECT_EQ(inMemory.headerValid, c.headerValid) << c.what;
   }
}

TEST(SidecarOperationTextTest, NamesEveryCodeTheFilterWrites)
{
   // Codes outside 1 to 3 must give a printable word too, since the text may be wanted for a
   // damaged header; ~0u guards against using the code as an unchecked table index.
   struct Case {
      uint32_t operation;
      const char *text;
   } cases[] = {{0, "unknown"}, {1, "encrypt"}, {2, "decrypt"},
                {3, "recrypt"}, {4, "unknown"}, {~0u, "unknown"}};
   for (const auto &c : cases) EXPECT_STREQ(OperationText(c.operation), c.text) << c.operation;
}

}  // namespace
}  // namespace tarvo::tools
