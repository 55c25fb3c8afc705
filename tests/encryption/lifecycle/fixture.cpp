/*
 * Prepares an image and a loaded filter for each test, then lets the test look at the result from
 * two sides. Disks are created over the image path and attached through the framework, while the
 * sidecar is read straight from its file, so checks on it do not depend on the filter's own
 * parsing. The header readers reload the whole file on each call and therefore see its current
 * content.
 */
#include "tests/encryption/lifecycle/fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace quorveltest {

void
EncryptionDiskTest::SetUp()
{
   ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
   ASSERT_EQ(tarvo::LoadFilter(kFilterName, &filter_), TARVO_SUCCESS);
   ASSERT_NO_FATAL_FAILURE(NewImage(kDiskSize));
   // Loading the filter the first time makes its global heap, which outlives the test.
   TakeLeakBaseline();
}

std::unique_ptr<tarvo::Disk>
EncryptionDiskTest::NewDisk()
{
   std::unique_ptr<tarvo::Disk> disk;
   tarvo::DiskOptions options;
   options.imagePath = image_;
   EXPECT_EQ(tarvo::Disk::Create(options, &disk), TARVO_SUCCESS);
   return disk;
}

std::unique_ptr<tarvo::Disk>
EncryptionDiskTest::AttachedDisk(bool newDisk, tarvo::Properties props)
{
   std::unique_ptr<tarvo::Disk> disk = NewDisk();
   if (disk != nullptr) {
      // A failed attach is recorded as a test failure, but the disk is still returned; only a
      // failed creation can give null.
      EXPECT_EQ(disk->Attach(filter_, std::move(props), newDisk ? TARVO_OPEN_NEW : 0),
                TARVO_SUCCESS);
   }
   return disk;
}

void
EncryptionDiskTest::FillImage(uint64_t offset, uint64_t length, uint8_t seed) const
{
   std::vector<uint8_t> data(length);
   for (size_t i = 0; i < data.size(); i++) {
      // The cast wraps the pattern modulo 256: seed 7 gives 7, 20, 33 and so on.
      data[i] = (uint8_t)(seed + i * 13);
   }
   int fd = open(image_.c_str(), O_WRONLY | O_CLOEXEC);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(pwrite(fd, data.data(), data.size(), (off_t)offset), (ssize_t)data.size());
   close(fd);
}

std::string
EncryptionDiskTest::SidecarPath() const
{
   return tarvo::SidecarPath(image_, kFilterName, 1);
}

bool
EncryptionDiskTest::SidecarExists() const
{
   return std::filesystem::exists(SidecarPath());
}

std::vector<uint8_t>
EncryptionDiskTest::ReadSidecar() const
{
   // A missing file yields an empty vector, which the size checks in the header readers rely on.
   std::ifstream in(SidecarPath(), std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
}

std::vector<uint8_t>
EncryptionDiskTest::SidecarKeyBytes() const
{
   std::vector<uint8_t> file = ReadSidecar();
   if (file.size() < 64) {
      return {};
   }
   // The header's keySectionOffset (bytes 20 to 27) names the slot; the section holds a 17-byte
   // name field and a 32-bit length before the key.
   uint64_t offset = 0;
   // Little-endian, so the highest byte goes in first: bytes 00 10 followed by six zeros give
   // 0x1000.
   for (int i = 7; i >= 0; i--) {
      offset = (offset << 8) | file[20 + i];
   }
   if (file.size() < offset + 21 + 64) {
      return {};
   }
   return std::vector<uint8_t>(file.begin() + offset + 21, file.begin() + offset + 21 + 64);
}

uint32_t
EncryptionDiskTest::SidecarVersion() const
{
   std::vector<uint8_t> file = ReadSidecar();
   if (file.size() < 12) {
      return 0;
   }
   // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
   return file[8] | (file[9] << 8) | (file[10] << 16) | ((uint32_t)file[11] << 24);
}

uint64_t
EncryptionDiskTest::SidecarFlags() const
{
   std::vector<uint8_t> file = ReadSidecar();
   uint64_t flags = 0;
   if (file.size() < 20) {
      // All ones keeps a file too short for the field distinct from flags of zero.
      return UINT64_MAX;
   }
   for (int i = 7; i >= 0; i--) {
      flags = (flags << 8) | file[12 + i];
   }
   return flags;
}

void *
EncryptionDiskTest::PrivateData(tarvo::Disk *disk) const
{
   return TARVO_DiskFilterPrivateDataGet(disk->Handle(filter_));
}

const TARVO_DiskFilterCallbacks *
EncryptionDiskTest::Callbacks() const
{
   return tarvo::Descriptor(filter_)->callbacks;
}

}  // namespace quorveltest
