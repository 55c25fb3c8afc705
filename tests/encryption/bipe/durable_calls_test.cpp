// What the conversion's commit points issue to the kernel, seen through the call-tracing shim
// linked in front of the C library: the power-cut tests judge durability from the stand-in's own
// record of syncs, so a sync that the record keeps but that never reaches the image would pass
// them; here the image's real fdatasync must come before every sidecar write that vouches for it.
#include "tests/common/syscall_trace.h"
#include "tests/encryption/bipe/bipe_fixture.h"

#include <stdlib.h>

namespace bipetest {
namespace {

std::string
Real(const std::string &path)
{
   char *real = realpath(path.c_str(), nullptr);
   std::string s = real != nullptr ? real : "";
   free(real);
   return s;
}

class DurableCallsTest : public BipeTest {};

// Each chunk's commit: the chunk is written to the image, the image is synced by a real fdatasync
// on its own descriptor, and only then is the sidecar written (the progress that vouches for the
// chunk). So at no sidecar write is an image write still unsynced, and there are at least as many
// image syncs as chunks.
TEST_F(DurableCallsTest, EachChunkIsSyncedOnTheImageBeforeTheSidecarRecordsIt)
{
   const uint64_t chunks = 3;
   const uint64_t size = chunks * kChunk;
   std::vector<uint8_t> plain = MakeImage(image_, size, {{0, size}});
   std::unique_ptr<tarvo::Disk> disk = BindDisk(image_);
   ASSERT_EQ(disk->Attach(filter_, {}, 0), TARVO_SUCCESS);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   disk->Unstun();

   tarvotest::SyscallTraceStart();
   Request r;
   ASSERT_EQ(StartOp(disk.get(), filter_, 1, &r), TARVO_ASYNC);
   ASSERT_TRUE(r.Wait());
   std::vector<tarvotest::TracedCall> calls = tarvotest::SyscallTraceStop();
   ASSERT_EQ(r.status, TARVO_SUCCESS);

   const std::string image = Real(image_);
   const std::string sidecar = Real(SidecarPath());
   ASSERT_FALSE(image.empty());
   ASSERT_FALSE(sidecar.empty());
   uint64_t imageWrites = 0, imageSyncs = 0, commits = 0;
   bool unsynced = false;
   for (size_t i = 0; i < calls.size(); i++) {
      const tarvotest::TracedCall &c = calls[i];
      ASSERT_NE(c.call, "overflow") << "more calls than the trace holds";
      if (c.path == image && c.call == "write") {
         imageWrites++;
         unsynced = true;
      } else if (c.path == image && c.call == "fdatasync") {
         imageSyncs++;
         if (unsynced) commits++;
         unsynced = false;
      } else if (c.path == sidecar && c.call == "write") {
         EXPECT_FALSE(unsynced) << "call " << i << ": the sidecar is written while an image write "
                                << "before it has not been synced with fdatasync";
      }
   }
   EXPECT_GE(imageWrites, chunks) << "every chunk is written to the image";
   EXPECT_GE(imageSyncs, chunks) << "the image is synced by the kernel, not only in the record";
   EXPECT_GE(commits, chunks) << "each chunk's writes are followed by their own sync";
   EXPECT_EQ(ReadAll(disk.get(), size), plain);
}

}  // namespace
}  // namespace bipetest
