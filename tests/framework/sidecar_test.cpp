// Sidecars: file, mode and path; aligned transfers; sizes; injected failures and the write record.
#include "tests/framework/fixture.h"
#include "tests/framework/test_filters.h"

#include <sys/stat.h>

#include <cstdlib>

namespace {

using fwtest::AlignedBuffer;
using fwtest::FrameworkTest;

// Exercises the sidecar calls through one test filter's handle on a disk that no test here opens.
// Set-up builds the disk, puts the filter on its stack and then asks for the handle, which belongs
// to that pair. The tests take a sidecar from creation through transfers and resizing to deletion,
// pass misaligned arguments, and arm faults that strike the next call of one kind. Two of them
// rely on a failed close leaving the sidecar open.
class SidecarTest : public FrameworkTest {
 protected:
   void
   SetUp() override
   {
      FrameworkTest::SetUp();
      disk_ = MakeDisk();
      // Instance 1 is "fwmid", the name that the file names and write records checked below
      // contain.
      filter_ = fwtest::Get(1);
      ASSERT_NE(filter_, nullptr);
      ASSERT_EQ(disk_->AddToStack(filter_), TARVO_SUCCESS);
      handle_ = disk_->Handle(filter_);  // works on a closed disk, as attach and detach need
      ASSERT_NE(handle_, nullptr);
   }
   void
   TearDown() override
   {
      // The disk goes before the base cleans up. After a test that has already destroyed it, this
      // does nothing.
      disk_.reset();
      FrameworkTest::TearDown();
   }
   std::unique_ptr<tarvo::Disk> disk_;
   tarvo::Filter *filter_ = nullptr;
   TARVO_DiskHandle handle_ = nullptr;
};

TEST_F(SidecarTest, CreateWriteReadResizeDelete)
{
   // The stat below looks for the file at this path, which ties the computed name to what create
   // really makes.
   std::string path = tarvo::SidecarPath(Path("disk.img"), "fwmid", 1);
   EXPECT_EQ(path, Path("disk.img") + ".fwmid.1.sidecar");
   TARVO_SidecarHandle sc = nullptr;
   EXPECT_EQ(TARVO_DiskSidecarOpen(handle_, 1, &sc), TARVO_NOT_FOUND);
   ASSERT_EQ(TARVO_DiskSidecarCreate(handle_, 1, 8192, &sc), TARVO_SUCCESS);
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   // The mask keeps the nine permission bits; 0600 lets the owner read and write and gives nobody
   // else access.
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_EQ(uint64_t(st.st_size), 8192u);
   // A variable of its own keeps the refused create away from `sc`, which is still in use.
   TARVO_SidecarHandle again = nullptr;
   EXPECT_EQ(TARVO_DiskSidecarCreate(handle_, 1, 4096, &again), TARVO_FAILURE);  // exists

   AlignedBuffer out(4096), in(4096);
   memset(out.data, 0x5c, out.size);
   tarvo::RecordSidecarWrites(true);
   // Clearing after switching on leaves one recorded write, the one below. The records stay
   // readable once recording is off.
   tarvo::ClearSidecarWrites();
   ASSERT_EQ(TARVO_DiskSidecarWrite(sc, out.data, 4096, 4096), TARVO_SUCCESS);
   tarvo::RecordSidecarWrites(false);
   auto writes = tarvo::SidecarWrites();
   ASSERT_EQ(writes.size(), 1u);
   EXPECT_EQ(writes[0].filter, "fwmid");
   EXPECT_EQ(writes[0].key, 1u);
   EXPECT_EQ(writes[0].offset, 4096u);
   ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);

   // Reading through a new handle shows that the data outlived the close.
   ASSERT_EQ(TARVO_DiskSidecarOpen(handle_, 1, &sc), TARVO_SUCCESS);
   ASSERT_EQ(TARVO_DiskSidecarRead(sc, in.data, 4096, 4096), TARVO_SUCCESS);
   EXPECT_EQ(memcmp(in.data, out.data, 4096), 0);
   uint64_t size = 0;
   ASSERT_EQ(TARVO_DiskSidecarSetSize(sc, 3 * 4096), TARVO_SUCCESS);
   ASSERT_EQ(TARVO_DiskSidecarGetSize(sc, &size), TARVO_SUCCESS);
   EXPECT_EQ(size, 3u * 4096);
   ASSERT_EQ(TARVO_DiskSidecarSetSize(sc, 4096), TARVO_SUCCESS);  // shrinks
   // The read is aligned, so its extent alone refuses it: 4096 + 4096 = 8192, while the sidecar
   // now ends at 4096.
   tarvo::LogCapture log;
   EXPECT_EQ(TARVO_DiskSidecarRead(sc, in.data, 4096, 4096), TARVO_BAD_PARAM);  // past the end
   EXPECT_TRUE(log.Contains("past its end"));
   ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
   EXPECT_EQ(TARVO_DiskSidecarDelete(handle_, 1), TARVO_SUCCESS);
   EXPECT_EQ(TARVO_DiskSidecarDelete(handle_, 1), TARVO_NOT_FOUND);
}

TEST_F(SidecarTest, UnalignedTransfersFail)
{
   TARVO_SidecarHandle sc = nullptr;
   ASSERT_EQ(TARVO_DiskSidecarCreate(handle_, 2, 16384, &sc), TARVO_SUCCESS);
   AlignedBuffer buf(8192);
   // Each case breaks one rule: buffer address, length, offset, and a length one byte over a
   // block. All stay within the 8192-byte buffer and the 16384-byte sidecar, so size cannot be the
   // cause of the refusal.
   struct Case {
      size_t bufferOffset;
      uint64_t length, offset;
   } cases[] = {{8, 4096, 0}, {0, 1000, 0}, {0, 4096, 512}, {0, 4097, 0}};
   for (const Case &c : cases) {
      for (bool write : {false, true}) {
         tarvo::LogCapture log;
         void *p = buf.data + c.bufferOffset;
         TARVO_Status s = write ? TARVO_DiskSidecarWrite(sc, p, c.length, c.offset)
                                : TARVO_DiskSidecarRead(sc, p, c.length, c.offset);
         EXPECT_EQ(s, TARVO_BAD_PARAM);
         EXPECT_TRUE(log.Contains("must all be multiples of 4096")) << c.bufferOffset;
      }
   }
   ASSERT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
}

TEST_F(SidecarTest, InjectedFailures)
{
   AlignedBuffer buf(4096);
   TARVO_SidecarHandle sc = nullptr;
   // The fault strikes one call. The create after it also shows that the failed one left no file,
   // since an existing sidecar is refused.
   tarvo::FailNth(tarvo::Fault::SidecarCreate, 1, TARVO_NO_MEMORY);
   EXPECT_EQ(TARVO_DiskSidecarCreate(handle_, 1, 4096, &sc), TARVO_NO_MEMORY);
   ASSERT_EQ(TARVO_DiskSidecarCreate(handle_, 1, 4096, &sc), TARVO_SUCCESS);
   struct Case {
      tarvo::Fault kind;
      std::function<TARVO_Status()> op;
   } cases[] = {
       {tarvo::Fault::SidecarWrite, [&] { return TARVO_DiskSidecarWrite(sc, buf.data, 4096, 0); }},
       {tarvo::Fault::SidecarRead, [&] { return TARVO_DiskSidecarRead(sc, buf.data, 4096, 0); }},
       {tarvo::Fault::SidecarGetSize,
        [&] {
           uint64_t n;
           return TARVO_DiskSidecarGetSize(sc, &n);
        }},
       {tarvo::Fault::SidecarSetSize, [&] { return TARVO_DiskSidecarSetSize(sc, 4096); }},
   };
   for (const Case &c : cases) {
      // The first run uses up the fault, and the second must succeed, so an injected failure
      // leaves the handle usable.
      tarvo::FailNth(c.kind, 1, TARVO_FAILURE);
      EXPECT_EQ(c.op(), TARVO_FAILURE);
      EXPECT_EQ(c.op(), TARVO_SUCCESS);
   }
   tarvo::FailNth(tarvo::Fault::SidecarClose, 1, TARVO_FAILURE);
   EXPECT_EQ(TARVO_DiskSidecarClose(sc), TARVO_FAILURE);
   EXPECT_EQ(TARVO_DiskSidecarWrite(sc, buf.data, 4096, 0), TARVO_SUCCESS);  // still open
   EXPECT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
   tarvo::FailNth(tarvo::Fault::SidecarOpen, 1, TARVO_FAILURE);
   EXPECT_EQ(TARVO_DiskSidecarOpen(handle_, 1, &sc), TARVO_FAILURE);
   // A failed delete must leave the file in place, or the second delete would return
   // TARVO_NOT_FOUND.
   tarvo::FailNth(tarvo::Fault::SidecarDelete, 1, TARVO_FAILURE);
   EXPECT_EQ(TARVO_DiskSidecarDelete(handle_, 1), TARVO_FAILURE);
   EXPECT_EQ(TARVO_DiskSidecarDelete(handle_, 1), TARVO_SUCCESS);
}

TEST_F(SidecarTest, HandlesLeftOpenAreClosedWithTheDisk)
{
   TARVO_SidecarHandle sc = nullptr;
   ASSERT_EQ(TARVO_DiskSidecarCreate(handle_, 2, 4096, &sc), TARVO_SUCCESS);
   tarvo::FailNth(tarvo::Fault::SidecarClose, 1, TARVO_FAILURE);
   EXPECT_EQ(TARVO_DiskSidecarClose(sc), TARVO_FAILURE);
   // Starts after the failed close, so the message must come from destroying the disk. `sc` must
   // not be used after that.
   tarvo::LogCapture log;
   disk_.reset();
   EXPECT_TRUE(log.Contains(".fwmid.2.sidecar of fwmid was still open; closing it."));
}

}  // namespace
