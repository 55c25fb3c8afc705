// Disks with the encryption filter for the guest IO path tests, driven through the stand-in host.
//
// The filter is the real plug-in loaded with tarvo::LoadFilter. Under it a test may stack the
// "iogate" filter (class "encryption", so it sits below): it passes IOs down untouched unless told
// to take them, and then keeps them until the test lets them go or completes them, also from
// inside an abort. That is how a test fixes the order of a dupe's completion and an abort.
#pragma once

#include "framework/tarvo_host.h"
#include "tests/common/stand_in_test.h"
#include "tests/encryption/io/bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct QuorvelPrivateData;

namespace quorveltest {

inline constexpr uint64_t kDiskSize = 64ull << 20;

// ---- A guest IO with its own buffers --------------------------------------------------------------

class GuestIO {
 public:
   // elementLengths cut the payload; the buffers are filled with `fill` for writes.
   GuestIO(tarvo::Disk *disk, bool write, uint64_t offset, std::vector<uint64_t> elementLengths,
           uint64_t resetId = 0);
   ~GuestIO();
   GuestIO(const GuestIO &) = delete;
   GuestIO &operator=(const GuestIO &) = delete;

   void Start();
   // Waits for the first completion; false on timeout.
   bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
   int
   Completions() const
   {
      return completions_.load();
   }
   TARVO_Status
   Status() const
   {
      return status_.load();
   }
   TARVO_IO *
   io() const
   {
      return io_;
   }
   // The payload as one byte string (gathered from the elements) and its replacement.
   std::vector<uint8_t> Bytes() const;
   void SetBytes(const std::vector<uint8_t> &bytes);

 private:
   tarvo::Disk *disk_;
   TARVO_IO *io_ = nullptr;
   bool started_ = false;
   std::vector<std::vector<uint8_t>> buffers_;
   std::atomic<int> completions_{0};
   std::atomic<TARVO_Status> status_{TARVO_SUCCESS};
   std::mutex mutex_;
   std::condition_variable cv_;
};

// ---- The gate filter ------------------------------------------------------------------------------

enum class GateAbort {
   Ignore,          // an abort of a taken IO leaves it taken
   CompleteInside,  // an abort completes the taken IO at once, inside the abort call
};

tarvo::Filter *GateFilter();
// From now on IOs reaching the gate are taken (true) or passed down (false).
void GateTake(bool on);
void GateSetAbort(GateAbort mode, TARVO_Status status = TARVO_SUCCESS);
size_t GateTakenCount();
// Lets every taken IO go on down to the image.
void GateReleaseAll();
// Waits until the framework hands aborts of every taken IO to the gate: an IO is listed from
// inside the gate's IO start, a moment before the framework counts it as the gate's. `above` is
// the layer handle of a filter above the gate.
void GateSettle(TARVO_DiskHandle above);

// Lets the gate's IOs go when a test ends early, before its disk (declared first) is closed.
struct GateGuard {
   ~GateGuard()
   {
      GateTake(false);
      GateReleaseAll();
   }
};
// Completes every taken IO with `status` without it reaching the image.
void GateCompleteAll(TARVO_Status status);

// ---- Fixture --------------------------------------------------------------------------------------

// The test base with the filter loaded, the gate open and an image of kDiskSize.
class IODiskTest : public tarvotest::StandInTest {
 protected:
   void SetUp() override;
   void TearDown() override;

   // A new disk with the filter attached (TARVO_OPEN_NEW), optionally the gate under it, opened with
   // `openFlags` and unstunned.
   std::unique_ptr<tarvo::Disk> OpenDisk(uint8_t openFlags = 0, bool withGate = false);
   // Opens the image again as it is (stack recorded by the test).
   std::unique_ptr<tarvo::Disk> ReopenDisk(uint8_t openFlags = 0);
   QuorvelPrivateData *PD(tarvo::Disk *disk) const;
   void SetWorkerMode(tarvo::Disk *disk, uint32_t mode) const;

   std::vector<uint8_t> ReadImage(uint64_t offset, uint64_t length) const;
   // The disk key as the sidecar holds it (the current key section).
   std::vector<uint8_t> SidecarKey() const;

   // Closes the disk and checks that nothing leaked.
   void CloseAndCheck(std::unique_ptr<tarvo::Disk> &disk);

   tarvo::Filter *filter_ = nullptr;
   bool gateInStack_ = false;
};

}  // namespace quorveltest
