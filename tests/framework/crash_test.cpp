// Crash points: the process ends at the chosen write, with a torn prefix when asked, and what
// was written before survives for the next process.
#include "tests/framework/fixture.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace {

using fwtest::FrameworkTest;

class CrashTest : public FrameworkTest {};

std::vector<uint8_t>
ReadAll(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs in the child: the last write never happens.
void
WriteUntilTheCrash(CrashTest *, const std::string &image)
{
   std::unique_ptr<tarvo::Disk> disk;
   tarvo::Disk::Create({image, ""}, &disk);
   disk->Open();
   std::vector<uint8_t> ones(8192, 1), twos(8192, 2);
   disk->Write(0, ones.data(), ones.size());
   tarvo::CrashAtWrite(tarvo::CrashTarget::DiskWrite, 2, 1024, 42);
   disk->Write(8192, ones.data(), ones.size());
   disk->Write(16384, twos.data(), twos.size());  // ends the process after 1024 bytes
   disk->Write(32768, twos.data(), twos.size());
}

TEST_F(CrashTest, EndsAtTheNthDiskWriteWithATornPrefix)
{
   // The child runs this test again from its start, so the image needs a name both agree on.
   std::string image =
       (std::filesystem::temp_directory_path() / ("tarvo-crash-disk-" + std::to_string(getuid())))
           .string();
   ASSERT_EQ(tarvo::CreateImage(image, 1 << 20, true), TARVO_SUCCESS);
   EXPECT_EXIT(WriteUntilTheCrash(this, image), ::testing::ExitedWithCode(42), "");
   auto bytes = ReadAll(image);
   std::filesystem::remove(image);
   ASSERT_EQ(bytes.size(), size_t(1 << 20));
   EXPECT_EQ(bytes[0], 1);
   EXPECT_EQ(bytes[8192 + 8191], 1);
   EXPECT_EQ(bytes[16384], 2);
   EXPECT_EQ(bytes[16384 + 1023], 2);
   EXPECT_EQ(bytes[16384 + 1024], 0);
   EXPECT_EQ(bytes[32768], 0);
}

}  // namespace
