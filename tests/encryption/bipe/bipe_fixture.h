// Shared pieces of the conversion tests: a fresh image per test, the loaded encryption filter,
// requests with their progress and completion, reads that retry around a fenced chunk, and an
// independent check of the image's bytes (the key read from the sidecar file, XTS done with
// OpenSSL directly, not through the filter).
#pragma once

#include "encryption/bipe/bipe.h"
#include "encryption/private_data.h"
#include "framework/tarvo_host.h"
#include "tests/common/stand_in_test.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bipetest {

inline constexpr const char *kFilterName = "zendrelquorvel";
inline constexpr uint64_t kChunk = 0x40000;

// One request (private operation or detach) and what the filter reported back.
struct Request {
   std::mutex m;
   std::condition_variable cv;
   bool done = false;
   TARVO_Status status = 0;
   std::vector<uint32_t> progress;
   TARVO_Status progressResult = TARVO_SUCCESS;  // returned from progress calls at or above failAt
   uint32_t failAt = 101;

   tarvo::ProgressFn Progress();
   tarvo::CompletionFn Completion();
   // False on timeout.
   bool Wait(int seconds = 60);
   bool Done();
   uint32_t LastProgress();
};

tarvo::Filter *LoadQuorvel();

// Sparse image of `size` bytes with the given extents (offset -> length) filled with a pattern
// that depends on the offset and `seed`; returns the plaintext the disk must read back.
std::vector<uint8_t> MakeImage(const std::string &path, uint64_t size,
                               const std::map<uint64_t, uint64_t> &extents, uint32_t seed = 1);
void FillPattern(uint8_t *p, uint64_t offset, uint64_t length, uint32_t seed);

std::unique_ptr<tarvo::Disk> BindDisk(const std::string &image);
// Reopens an image whose sidecar already exists: the filter is stacked without attach.
std::unique_ptr<tarvo::Disk> OpenStacked(const std::string &image, tarvo::Filter *filter,
                                         uint8_t flags = 0);

TARVO_Status StartOp(tarvo::Disk *disk, tarvo::Filter *filter, uint32_t operation, Request *r);
// The chunk size StartOp asks for from now on, in the private operation's longer form; 0 (the
// start value) sends the plain operation code. Crash children started afterwards ask for it too.
void SetRequestChunk(uint64_t bytes);
uint64_t RequestChunk();
// The chunk a conversion started now works in: RequestChunk(), or kChunk.
inline uint64_t
ChunkInUse()
{
   return RequestChunk() != 0 ? RequestChunk() : kChunk;
}
// Starts the decrypt (a removal detach) of an open disk.
TARVO_Status StartDecrypt(tarvo::Disk *disk, tarvo::Filter *filter, Request *r);

// Guest reads and writes that retry while the filter answers TARVO_RETRY (a fenced chunk).
TARVO_Status ReadRetry(tarvo::Disk *disk, uint64_t offset, void *buffer, uint64_t length);
TARVO_Status WriteRetry(tarvo::Disk *disk, uint64_t offset, const void *buffer, uint64_t length);
std::vector<uint8_t> ReadAll(tarvo::Disk *disk, uint64_t size);

// The sidecar as a file: version, progress markers, and the current key (slot named by the
// sidecar header). Empty key when there is no readable sidecar.
struct SidecarView {
   bool exists = false;
   uint32_t version = 0;
   uint64_t softProgress = 0;
   uint64_t hardProgress = 0;
   uint32_t operation = 0;
   std::vector<uint8_t> key;       // current key
   std::vector<uint8_t> extraKey;  // a recrypt's new key while set up
};
SidecarView ReadSidecar(const std::string &image);

// The image's bytes as the guest sees them, computed without the filter: blocks below `boundary`
// use `low`, the rest `high`; an empty key means clear; all-zero blocks read as zeros.
std::vector<uint8_t> DecodeImage(const std::string &image, uint64_t size,
                                 const std::vector<uint8_t> &low, const std::vector<uint8_t> &high,
                                 uint64_t boundary);
std::vector<uint8_t> ReadRaw(const std::string &image, uint64_t offset, uint64_t length);

// The filter's records of an open disk, read under its mutex.
struct BipeSnapshot {
   bool exists = false;
   QuorvelBIPERunState state = QuorvelBIPERunState::running;
   bool chunkInFlight = false;
   bool stunPending = false;
   uint64_t offset = 0;
   uint64_t length = 0;
   uint64_t collisionCnt = 0;
   uint32_t operation = 0;
   bool sidecarBeingModified = false;
   bool diskDecrypted = false;
   int32_t stunCount = 0;
   bool privateState = false;
};
BipeSnapshot Snapshot(tarvo::Disk *disk, tarvo::Filter *filter);

// The framework's first unstun after an open; waits for a repair it started (the replay owns the
// sidecar until it ends, and a request made meanwhile is refused).
void UnstunSettled(tarvo::Disk *disk, tarvo::Filter *filter);

// A cleartext image of `size` bytes (data throughout) attached as a disk that holds data, whose
// encrypt then stopped with its first chunk half-written: the chunk write failed, so soft progress
// lies one chunk above hard progress and the journal holds the chunk. The disk is closed again.
// Returns the plaintext.
std::vector<uint8_t> HalfWrittenEncrypt(tarvo::Filter *filter, const std::string &image,
                                        uint64_t size);

// Waits until pred() holds (polling); false on timeout.
bool WaitFor(const std::function<bool()> &pred, int seconds = 30);

// The test base with the filter under test loaded; the image (image_) is made by each test.
class BipeTest : public tarvotest::StandInTest {
 protected:
   void SetUp() override;
   std::string SidecarPath() const;
   // The filter each test drives: the plug-in as the host loads it, unless a suite links the
   // plug-in into the test program itself.
   virtual tarvo::Filter *
   FilterUnderTest()
   {
      return LoadQuorvel();
   }

   tarvo::Filter *filter_ = nullptr;
};

}  // namespace bipetest
