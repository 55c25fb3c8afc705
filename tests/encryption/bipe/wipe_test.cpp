// Key material and guest data are wiped before they go back to a heap, checked by the shared heap
// watcher on the plug-in linked into this program: the crypto state (a key set and the state
// destroyed; a key refused), a whole attach, open, close and detach with the disk key watched, and
// the read-only replay buffer, which holds a chunk of guest data, during a read-only open.
#include "tests/encryption/bipe/bipe_fixture.h"
#include "tests/encryption/bipe/linked_plugin.h"
#include "tests/encryption/core/heap_watch.h"
#include "tests/encryption/io/unit_pd.h"

#include "encryption/crypto/crypto.h"
#include "encryption/mem.h"

namespace bipetest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSize = 2 << 20;

Bytes
Pattern(uint32_t length, uint8_t seed)
{
   Bytes b(length);
   for (uint32_t i = 0; i < length; i++) {
      b[i] = uint8_t(seed + i * 7 + (i >> 3));
   }
   return b;
}

// Watches for the whole test and fails it when a watched release was seen.
struct Watched {
   explicit Watched(std::vector<Bytes> secrets, uint64_t minBlock = 0)
   {
      quorveltest::HeapWatch(std::move(secrets), minBlock);
   }
   ~Watched()
   {
      quorveltest::HeapUnwatch();
   }
};

class WipeTest : public BipeTest {
 protected:
   tarvo::Filter *
   FilterUnderTest() override
   {
      return LinkedQuorvel();
   }
};

TEST_F(WipeTest, CryptoStateWipesItsKeyWhenDestroyedOrRefused)
{
   quorveltest::HandPD hand;
   struct Case {
      const char *what;
      Bytes key;
      TARVO_Status set;  // what installing it gives
   } cases[] = {
       {"a key set, then the state destroyed", Pattern(64, 3), TARVO_SUCCESS},
       // Two equal halves are refused by the cipher when the key is installed.
       {"a key refused at install",
        [] {
           Bytes half = Pattern(32, 9);
           Bytes key = half;
           key.insert(key.end(), half.begin(), half.end());
           return key;
        }(),
        TARVO_FAILURE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      QuorvelCryptoState *state = nullptr;
      ASSERT_EQ(Quorvel_CreateCryptoState(hand.pd, &state), TARVO_SUCCESS);
      Watched watch({c.key});
      EXPECT_EQ(Quorvel_SetCryptoKey(state, "XTS-AES-256", c.key.data(), 64), c.set);
      Quorvel_DestroyCryptoState(state);
      EXPECT_GT(quorveltest::HeapWatchReleases(), 0u);
      EXPECT_EQ(quorveltest::HeapWatchHits(), 0u);
   }
   // The watcher itself: a key released without wiping is seen.
   Bytes key = Pattern(64, 5);
   Watched watch({key});
   void *p = Quorvel_Alloc(hand.pd, 64);
   ASSERT_NE(p, nullptr);
   memcpy(p, key.data(), key.size());
   Quorvel_Free(hand.pd, p, 64);
   EXPECT_EQ(quorveltest::HeapWatchHits(), 1u);
}

// The one path from a key to a state: a state it made for a key the cipher refuses is destroyed
// again with its key wiped, and a state it was given is kept (without a key); a new key is lent
// from the state itself. Failures are logged under the caller's name.
TEST_F(WipeTest, KeyingAStateWipesWhatItMadeWhenTheKeyIsRefused)
{
   quorveltest::HandPD hand;
   Bytes half = Pattern(32, 11);
   Bytes refused = half;
   refused.insert(refused.end(), half.begin(), half.end());
   {
      Watched watch({refused});
      tarvo::LogCapture log;
      QuorvelCryptoState *state = nullptr;
      EXPECT_EQ(QuorvelCryptoStateFromKey(hand.pd, "KeyCaller", quorvelCipherName, refused.data(),
                                          64, &state),
                TARVO_FAILURE);
      EXPECT_EQ(state, nullptr);
      EXPECT_EQ(log.Count("KeyCaller: Quorvel_SetCryptoKey failed with 1.\n"), 1u);
      EXPECT_GT(quorveltest::HeapWatchReleases(), 0u);
      EXPECT_EQ(quorveltest::HeapWatchHits(), 0u);
   }
   QuorvelCryptoState *given = nullptr;
   ASSERT_EQ(Quorvel_CreateCryptoState(hand.pd, &given), TARVO_SUCCESS);
   QuorvelCryptoState *kept = given;
   EXPECT_EQ(QuorvelCryptoStateFromKey(hand.pd, "KeyCaller", quorvelCipherName, refused.data(), 64,
                                       &kept),
             TARVO_FAILURE);
   EXPECT_EQ(kept, given);
   EXPECT_EQ(given->keyData, nullptr);
   const char *name = nullptr;
   const uint8_t *key = nullptr;
   uint32_t length = 0;
   ASSERT_EQ(QuorvelCryptoStateNewKey(hand.pd, "KeyCaller", &kept, &name, &key, &length),
             TARVO_SUCCESS);
   EXPECT_EQ(kept, given);
   EXPECT_EQ(key, given->keyData);
   EXPECT_EQ(length, quorvelKeyLength);
   EXPECT_STREQ(name, quorvelCipherName);
   Quorvel_DestroyCryptoState(given);
}

// The disk key is made inside attach, so the releases are recorded and scanned once the key can
// be read from the sidecar.
TEST_F(WipeTest, AttachOpenCloseDetachReleaseNoKey)
{
   std::vector<uint8_t> plain = MakeImage(image_, kSize, {{0, 0x10000}});
   std::unique_ptr<tarvo::Disk> disk = BindDisk(image_);
   quorveltest::HeapRecordReleases(true);
   ASSERT_EQ(disk->Attach(filter_, {}, TARVO_OPEN_NEW), TARVO_SUCCESS);
   const Bytes key = ReadSidecar(image_).key;
   ASSERT_EQ(key.size(), 64u);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   disk->Unstun();
   ASSERT_EQ(disk->Write(0, plain.data(), 0x10000), TARVO_SUCCESS);
   std::vector<uint8_t> back(0x10000);
   ASSERT_EQ(disk->Read(0, back.data(), back.size()), TARVO_SUCCESS);
   EXPECT_EQ(back, std::vector<uint8_t>(plain.begin(), plain.begin() + 0x10000));
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
   quorveltest::HeapRecordReleases(false);
   EXPECT_GT(quorveltest::HeapRecordedCount(), 0u);
   EXPECT_EQ(quorveltest::HeapRecordedHits({key}), 0u);
   ExpectNoLeaks();
}

// An encrypt whose first chunk write failed leaves that chunk's cleartext in the journal; a
// read-only open serves it from the replay buffer, which must be wiped when the disk closes. Only
// blocks of a chunk's size are watched: the IO path's own buffers (at most 64 KiB) carry guest
// data by design and are freed without wiping.
TEST_F(WipeTest, ReadOnlyReplayBufferIsWipedAtClose)
{
   std::vector<uint8_t> plain = HalfWrittenEncrypt(filter_, image_, kSize);

   Watched watch({Bytes(plain.begin() + 0x1000, plain.begin() + 0x2000),
                  Bytes(plain.begin() + kChunk - 0x1000, plain.begin() + kChunk)},
                 kChunk);
   tarvo::LogCapture log;
   std::unique_ptr<tarvo::Disk> ro = OpenStacked(image_, filter_, TARVO_OPEN_RDONLY);
   ASSERT_NE(ro, nullptr);
   ro->Unstun();
   ASSERT_EQ(log.Count("QuorvelDiskUnstun: Read-only replay buffer is loaded.\n"), 1u);
   EXPECT_EQ(ReadAll(ro.get(), kSize), plain);
   ASSERT_EQ(ro->Close(), TARVO_SUCCESS);
   // The journal buffer and the replay buffer went back.
   EXPECT_GE(quorveltest::HeapWatchReleases(), 2u);
   EXPECT_EQ(quorveltest::HeapWatchHits(), 0u);
   ExpectNoLeaks();
}

}  // namespace
}  // namespace bipetest
