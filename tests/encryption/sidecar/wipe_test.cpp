// Key material never goes back to a heap: every release of the store is scanned by the shared
// heap watcher for any 16-byte run of a watched key.
#include "tests/encryption/core/heap_watch.h"
#include "tests/encryption/sidecar/sidecar_fixture.h"

namespace sidecartest {
namespace {

class SidecarWipeTest : public SidecarTest {
 protected:
   void
   Watch(std::vector<Bytes> keys)
   {
      quorveltest::HeapWatch(std::move(keys));
   }
   size_t
   KeyedReleases()
   {
      return quorveltest::HeapWatchHits();
   }
   void
   TearDown() override
   {
      SidecarTest::TearDown();
      EXPECT_EQ(KeyedReleases(), 0u);
      quorveltest::HeapUnwatch();
   }
};

// Create, reopen, a recrypt set up, reopened, taken down and deleted: the key sections, their
// bounce buffers and the states holding them are all wiped before release.
TEST_F(SidecarWipeTest, NoReleasedBlockHoldsAKey)
{
   const Bytes k1 = Key(11), k2 = Key(12);
   Watch({k1, k2});
   QuorvelSidecarState *state = CreateSidecar(k1);
   ASSERT_EQ(Quorvel_EnableBIPESidecar(state, 3, kJournalSize, kCipher, k2.data(), kKeyLength),
             TARVO_SUCCESS);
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
   quorveltest::HeapWatch({});
}

}  // namespace
}  // namespace sidecartest
