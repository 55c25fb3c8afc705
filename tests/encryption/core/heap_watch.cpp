// The wrappers behind heap_watch.h. Every allocation of the binary is remembered with its size,
// so a release can be scanned whole; blocks allocated before watching began are scanned too.
#include "tests/encryption/core/heap_watch.h"

#include "host/tarvo.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace {

// Finds secrets left in heap blocks at the moment they are released, either at once or later from
// copies. The allocation wrappers store each block's size under its address; the free wrapper
// looks that size up, copies the block if recording is on, searches it if secrets are being
// watched, and only then hands it to the real free. Watching and recording are independent and can
// run together. Blocks can be allocated and freed on several threads, so all of this state is read
// and written under gMutex.
std::mutex gMutex;
std::unordered_map<void *, uint64_t> gSizes;  // live blocks and their sizes
std::vector<std::vector<uint8_t>> gWatched;   // secrets that must not be seen in a released block
uint64_t gMinBlock = 0;
size_t gHits = 0;
size_t gReleases = 0;
bool gRecording = false;
std::vector<std::vector<uint8_t>> gRecorded;  // copies of released blocks while recording

void
Remember(void *p, uint64_t bytes)
{
   if (p != nullptr) {
      std::lock_guard<std::mutex> lock(gMutex);
      gSizes[p] = bytes;
   }
}

// Looks for either end of the secret, at any offset in the block. For a 64-byte key these are
// bytes 0 to 15 and 48 to 63, so a block with only the middle 32 bytes does not match. A secret
// shorter than 16 bytes is searched for whole.
bool
Holds(const uint8_t *b, uint64_t size, const std::vector<uint8_t> &secret)
{
   const size_t run = std::min<size_t>(16, secret.size());
   return std::search(b, b + size, secret.begin(), secret.begin() + run) != b + size ||
          std::search(b, b + size, secret.end() - run, secret.end()) != b + size;
}

}  // namespace

extern "C" void *__real_TARVO_HeapAllocate(TARVO_HeapHandle heap, uint64_t bytes);
extern "C" void *__real_TARVO_HeapAllocateAligned(TARVO_HeapHandle heap, uint64_t bytes,
                                                  uint64_t alignment);
extern "C" void __real_TARVO_HeapFree(TARVO_HeapHandle heap, void *p);

extern "C" void *
__wrap_TARVO_HeapAllocate(TARVO_HeapHandle heap, uint64_t bytes)
{
   void *p = __real_TARVO_HeapAllocate(heap, bytes);
   Remember(p, bytes);
   return p;
}

extern "C" void *
__wrap_TARVO_HeapAllocateAligned(TARVO_HeapHandle heap, uint64_t bytes, uint64_t alignment)
{
   void *p = __real_TARVO_HeapAllocateAligned(heap, bytes, alignment);
   Remember(p, bytes);
   return p;
}

extern "C" void
__wrap_TARVO_HeapFree(TARVO_HeapHandle heap, void *p)
{
   {
      // Scan and erase must both come before the real free: after it the memory is no longer
      // valid, and another thread could be given the same address, whose new entry a late erase
      // would remove. A pointer without an entry, null included, goes straight through unscanned.
      std::lock_guard<std::mutex> lock(gMutex);
      auto it = gSizes.find(p);
      if (it != gSizes.end()) {
         const uint8_t *b = static_cast<const uint8_t *>(p);
         if (gRecording) {
            gRecorded.emplace_back(b, b + it->second);
         }
         if (!gWatched.empty() && it->second >= gMinBlock) {
            gReleases++;
            for (const std::vector<uint8_t> &secret : gWatched) {
               if (Holds(b, it->second, secret)) {
                  // Counted per secret, so one block holding two watched secrets adds two hits but
                  // one release.
                  gHits++;
               }
            }
         }
         gSizes.erase(it);
      }
   }
   __real_TARVO_HeapFree(heap, p);
}

namespace quorveltest {

void
HeapWatch(std::vector<std::vector<uint8_t>> secrets, uint64_t minBlockBytes)
{
   std::lock_guard<std::mutex> lock(gMutex);
   gWatched = std::move(secrets);
   gMinBlock = minBlockBytes;
   gHits = 0;
   gReleases = 0;
}

void
HeapUnwatch()
{
   std::lock_guard<std::mutex> lock(gMutex);
   gWatched.clear();
   gMinBlock = 0;
}

size_t
HeapWatchHits()
{
   std::lock_guard<std::mutex> lock(gMutex);
   return gHits;
}

size_t
HeapWatchReleases()
{
   std::lock_guard<std::mutex> lock(gMutex);
   return gReleases;
}

void
HeapRecordReleases(bool on)
{
   std::lock_guard<std::mutex> lock(gMutex);
   if (on) {
      // Copies are dropped only when recording starts; turning it off keeps them for
      // HeapRecordedHits.
      gRecorded.clear();
   }
   gRecording = on;
}

size_t
HeapRecordedHits(const std::vector<std::vector<uint8_t>> &secrets)
{
   std::lock_guard<std::mutex> lock(gMutex);
   size_t hits = 0;
   for (const std::vector<uint8_t> &block : gRecorded) {
      for (const std::vector<uint8_t> &secret : secrets) {
         if (Holds(block.data(), block.size(), secret)) {
            hits++;
         }
      }
   }
   return hits;
}

size_t
HeapRecordedCount()
{
   std::lock_guard<std::mutex> lock(gMutex);
   return gRecorded.size();
}

}  // namespace quorveltest
