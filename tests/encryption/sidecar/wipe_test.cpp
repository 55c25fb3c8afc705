// Key material never goes back to a heap: every release of the store passes through the wrappers
// below (linked with --wrap), which scan the block for any 16-byte run of a watched key.
#include "tests/encryption/sidecar/sidecar_fixture.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace {

std::mutex gMutex;
std::unordered_map<void *, uint64_t> gSizes;  // live blocks of the store and their sizes
std::vector<sidecartest::Bytes> gWatched;     // keys that must not be seen in a released block
size_t gKeyedReleases = 0;

void Remember(void *p, uint64_t bytes)
{
   if (p != nullptr) {
      std::lock_guard<std::mutex> lock(gMutex);
      gSizes[p] = bytes;
   }
}

}  // namespace

extern "C" void *__real_TARVO_HeapAllocate(TARVO_HeapHandle heap, uint64_t bytes);
extern "C" void *__real_TARVO_HeapAllocateAligned(TARVO_HeapHandle heap, uint64_t bytes, uint64_t alignment);
extern "C" void __real_TARVO_HeapFree(TARVO_HeapHandle heap, void *p);

extern "C" void *__wrap_TARVO_HeapAllocate(TARVO_HeapHandle heap, uint64_t bytes)
{
   void *p = __real_TARVO_HeapAllocate(heap, bytes);
   Remember(p, bytes);
   return p;
}

extern "C" void *__wrap_TARVO_HeapAllocateAligned(TARVO_HeapHandle heap, uint64_t bytes, uint64_t alignment)
{
   void *p = __real_TARVO_HeapAllocateAligned(heap, bytes, alignment);
   Remember(p, bytes);
   return p;
}

extern "C" void __wrap_TARVO_HeapFree(TARVO_HeapHandle heap, void *p)
{
   {
      std::lock_guard<std::mutex> lock(gMutex);
      auto it = gSizes.find(p);
      if (it != gSizes.end()) {
         const uint8_t *b = static_cast<const uint8_t *>(p);
         for (const sidecartest::Bytes &key : gWatched) {
            if (std::search(b, b + it->second, key.begin(), key.begin() + 16) != b + it->second ||
                std::search(b, b + it->second, key.end() - 16, key.end()) != b + it->second) {
               gKeyedReleases++;
            }
         }
         gSizes.erase(it);
      }
   }
   __real_TARVO_HeapFree(heap, p);
}

namespace sidecartest {
namespace {

class SidecarWipeTest : public SidecarTest {
protected:
   void Watch(std::vector<Bytes> keys)
   {
      std::lock_guard<std::mutex> lock(gMutex);
      gWatched = std::move(keys);
      gKeyedReleases = 0;
   }
   size_t KeyedReleases()
   {
      std::lock_guard<std::mutex> lock(gMutex);
      return gKeyedReleases;
   }
   void TearDown() override
   {
      SidecarTest::TearDown();
      EXPECT_EQ(KeyedReleases(), 0u);
      Watch({});
   }
};

// Create, reopen, a recrypt set up, reopened, taken down and deleted: the key sections, their
// bounce buffers and the states holding them are all wiped before release.
TEST_F(SidecarWipeTest, NoReleasedBlockHoldsAKey)
{
   const Bytes k1 = Key(11), k2 = Key(12);
   Watch({k1, k2});
   QuorvelSidecarState *state = CreateSidecar(k1);
   ASSERT_EQ(Quorvel_EnableBIPESidecar(state, 3, kJournalSize, kCipher, k2.data(), kKeyLength), TARVO_SUCCESS);
   ASSERT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
   DestroyState(state);

   state = NewState();
   ASSERT_EQ(Quorvel_OpenSidecar(state), TARVO_SUCCESS);
   ASSERT_EQ(Quorvel_DisableBIPESidecar(state), TARVO_SUCCESS);
   ASSERT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
   ASSERT_EQ(Quorvel_OpenSidecar(state), TARVO_SUCCESS);
   ASSERT_EQ(Quorvel_CloseAndDeleteSidecar(state), TARVO_SUCCESS);
   DestroyState(state);
   EXPECT_EQ(KeyedReleases(), 0u);
}

// The check itself: a block released unwiped is seen.
TEST_F(SidecarWipeTest, AnUnwipedReleaseIsSeen)
{
   const Bytes k = Key(13);
   Watch({k});
   void *p = TARVO_HeapAllocate(heap_, 200);
   ASSERT_NE(p, nullptr);
   std::memcpy(static_cast<uint8_t *>(p) + 50, k.data(), k.size());
   TARVO_HeapFree(heap_, p);
   EXPECT_EQ(KeyedReleases(), 1u);
   Watch({});
}

}  // namespace
}  // namespace sidecartest
