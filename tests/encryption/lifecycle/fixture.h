// A fresh image per test, the loaded encryption filter, and disks bound to the image.
#pragma once

#include "framework/tarvo_host.h"
#include "tests/common/stand_in_test.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quorveltest {

// A sidecar close that fails keeps the framework's handle open, and nothing can release it
// afterwards; the leak checker is told to overlook what is allocated while one of these lives.
struct KeptHandleScope {
#if defined(__SANITIZE_ADDRESS__)
   KeptHandleScope()
   {
      __lsan_disable();
   }
   ~KeptHandleScope()
   {
      __lsan_enable();
   }
#else
   KeptHandleScope() {}
   ~KeptHandleScope() {}
#endif
};

inline constexpr uint64_t kDiskSize = 8 << 20;
inline constexpr const char *kFilterName = "zendrelquorvel";

// The test base with the filter loaded and an image of kDiskSize.
class EncryptionDiskTest : public tarvotest::StandInTest {
 protected:
   void SetUp() override;

   // A disk bound to the test's image, no filter attached.
   std::unique_ptr<tarvo::Disk> NewDisk();
   // A disk with the filter attached (new disk or one holding data) and the given properties.
   std::unique_ptr<tarvo::Disk> AttachedDisk(bool newDisk, tarvo::Properties props = {});

   // Cleartext written straight to the image, as a disk that held data before the filter came.
   void FillImage(uint64_t offset, uint64_t length, uint8_t seed) const;

   std::string SidecarPath() const;
   bool SidecarExists() const;
   std::vector<uint8_t> ReadSidecar() const;
   // The 64 bytes of the current key, as the file holds them.
   std::vector<uint8_t> SidecarKeyBytes() const;
   uint32_t SidecarVersion() const;
   // The header's flags word; bit 0 allows cleartext filters.
   uint64_t SidecarFlags() const;

   // The private data of an open disk, for the few checks that need the record itself.
   void *PrivateData(tarvo::Disk *disk) const;

   const TARVO_DiskFilterCallbacks *Callbacks() const;

   tarvo::Filter *filter_ = nullptr;
};

}  // namespace quorveltest
