// Crypto state, keys, the block cipher and SHA-256, run against the host's OpenSSL and checked
// against an independent XTS implementation (libgcrypt).
#include "encryption/crypto/crypto.h"
#include "encryption/mem.h"
#include "encryption/private_data.h"
#include "framework/tarvo_host.h"
#include "tests/common/stand_in_test.h"
#include "tests/encryption/io/xts_ref.h"
#include "tests/encryption/test_record.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The host has OpenSSL loaded before any filter runs; so does this test process.
class HostOpenSSL : public ::testing::Environment {
 public:
   void
   SetUp() override
   {
      // The binding only picks up a libcrypto that is already loaded in the process, so the dlopen
      // has to come before the resolve. The handle is never closed, which keeps the library loaded
      // for the whole run.
      ASSERT_NE(dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL), nullptr);
      ASSERT_TRUE(QuorvelResolveOpenSSLFuncs());
   }
};
// Registered during static initialisation, so its SetUp runs before the first test without a main
// of our own. GoogleTest takes ownership of the object and deletes it.
const ::testing::Environment *const hostOpenSSL =
    ::testing::AddGlobalTestEnvironment(new HostOpenSSL);

using Block = std::vector<uint8_t>;

// Takes the generator by reference, so successive calls continue one sequence and give different
// bytes. Passing it by value would hand out the same block each time.
Block
RandomBytes(std::mt19937_64 &rng, size_t length)
{
   Block bytes(length);
   for (uint8_t &b : bytes) {
      // One 64-bit draw per byte, of which the cast keeps the low 8 bits.
      b = static_cast<uint8_t>(rng());
   }
   return bytes;
}

// The reference on one block: the independent XTS the IO path's tests check the image with.
Block
ReferenceXts(const Block &key, uint64_t blockIndex, const Block &input, bool encrypt)
{
   return quorveltest::XtsRef(key.data(), blockIndex, input.data(), input.size(), encrypt);
}

// Fixture that gives each test a fresh record to allocate from and checks at the end that the test
// returned what it took. GoogleTest builds a new fixture per test, so no state, key or generator
// position carries over from one test to the next.
class CryptoTest : public tarvotest::StandInTest {
 protected:
   void
   SetUp() override
   {
      // A failed ASSERT only returns from the function it stands in, so without this wrapper a
      // failure in the base SetUp would not stop this one.
      ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
      record_ = quorveltest::MakeTestRecord(nullptr, 1 << 20);
      ASSERT_NE(record_, nullptr);
      pd_ = record_.get();
      // The baseline for Used(). It has to be read after the record is built and before the test
      // creates any state of its own.
      recordBytes_ = pd_->localHeapBytesUsed.load();
   }
   void
   TearDown() override
   {
      // TearDown also runs when SetUp stopped at a failed ASSERT, so pd_ may still be null below.
      // The direct path switch takes no state argument and outlives the test, so it is turned back
      // on here for whichever test runs next.
      tarvotest::ResetStandIn();
      QuorvelCryptoAllowDirectPath(true);
      if (pd_ != nullptr) {
         EXPECT_EQ(Used(), 0u) << "crypto state or key left allocated";
      }
      // The order matters: Used() reads through pd_, so it comes before the record is released,
      // and the record has to be gone before the leak check, or its own memory could be counted as
      // leaked.
      record_.reset();
      ExpectNoLeaks();
      StandInTest::TearDown();
   }

   // Returns null after a recorded failure instead of stopping the test, so callers assert on the
   // result. The caller owns the state and must destroy it before TearDown, which expects Used()
   // to be back at 0.
   QuorvelCryptoState *
   NewState()
   {
      QuorvelCryptoState *state = nullptr;
      EXPECT_EQ(Quorvel_CreateCryptoState(pd_, &state), TARVO_SUCCESS);
      return state;
   }

   // A state holding `key`.
   QuorvelCryptoState *
   StateWithKey(const Block &key)
   {
      // A failed key install is recorded, but the state is still returned, so the caller's null
      // check only covers the creation.
      QuorvelCryptoState *state = NewState();
      if (state != nullptr) {
         EXPECT_EQ(Quorvel_SetCryptoKey(state, "XTS-AES-256", key.data(), key.size()),
                   TARVO_SUCCESS);
      }
      return state;
   }

   Block
   Crypt(QuorvelCryptoState *state, bool encrypt, uint64_t blockIndex, const Block &input)
   {
      // The output is always one block, so the input must hold at least TARVO_BLOCK_SIZE bytes. A
      // failed call is recorded here and the buffer is still returned, so the caller's comparison
      // may fail as well.
      Block output(TARVO_BLOCK_SIZE);
      EXPECT_EQ(Quorvel_CryptBlock(state, encrypt, blockIndex, input.data(), output.data()),
                TARVO_SUCCESS);
      return output;
   }

   // What the test's own states hold on the record's local heap, beyond what the record holds.
   uint64_t
   Used() const
   {
      // Unsigned arithmetic: if the record itself gave back part of its baseline during a test,
      // the difference would wrap to a huge value and the check for 0 would fail too.
      return pd_->localHeapBytesUsed.load() - recordBytes_;
   }

   // Owns the record; pd_ merely points into it and is not valid once record_ has been reset.
   quorveltest::TestRecord record_;
   QuorvelPrivateData *pd_ = nullptr;
   uint64_t recordBytes_ = 0;  // the record's own states (its crypto and sidecar state)
   // The fixed seed gives every test the same bytes on every run, so a failure can be reproduced.
   std::mt19937_64 rng_{20261218};
};

// Both ways of running a block: the provider's XTS implementation directly, and EVP contexts.
class CryptBlockTest : public CryptoTest, public ::testing::WithParamInterface<bool> {
 protected:
   void
   SetUp() override
   {
      CryptoTest::SetUp();
      // Set before the test body creates a state or installs a key, so that the whole test runs on
      // the path the parameter names.
      QuorvelCryptoAllowDirectPath(GetParam());
   }
};

// The values on both sides of 2^32 would expose an index cut to 32 bits: 0x100000000 would then
// encrypt like 0. The value with all different bytes would expose a wrong byte order, and the last
// two cover the upper end of the range.
const uint64_t kIndices[] = {
    0,          1, 0x18, 0x80, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ABCDEF0ull, UINT64_MAX - 1,
    UINT64_MAX,
};

TEST_P(CryptBlockTest, AgreesWithAnIndependentXtsForEveryTweak)
{
   Block key = RandomBytes(rng_, quorvelKeyLength);
   QuorvelCryptoState *state = StateWithKey(key);
   ASSERT_NE(state, nullptr);
   // Without this check a silent fallback could make both instantiations test the same path.
   EXPECT_EQ(QuorvelCryptoUsesDirectPath(state), GetParam());

   Block plain = RandomBytes(rng_, TARVO_BLOCK_SIZE);
   // Twice over, so that reused clones are checked as well as fresh ones.
   for (int round = 0; round < 2; round++) {
      for (uint64_t index : kIndices) {
         SCOPED_TRACE(testing::Message() << "block 0x" << std::hex << index);
         Block cipher = Crypt(state, true, index, plain);
         EXPECT_EQ(cipher, ReferenceXts(key, index, plain, true));
         EXPECT_NE(cipher, plain);
         EXPECT_EQ(Crypt(state, false, index, cipher), plain);
         // The reference's ciphertext decrypts too.
         Block other = RandomBytes(rng_, TARVO_BLOCK_SIZE);
         EXPECT_EQ(Crypt(state, false, index, ReferenceXts(key, index, other, true)), other);
      }
   }
   Quorvel_DestroyCryptoState(state);
}

TEST_P(CryptBlockTest, WorksInPlaceAndDependsOnTheIndex)
{
   Block key = RandomBytes(rng_, quorvelKeyLength);
   QuorvelCryptoState *state = StateWithKey(key);
   ASSERT_NE(state, nullptr);
   Block plain = RandomBytes(rng_, TARVO_BLOCK_SIZE);

   Block buffer = plain;
   // The same buffer is input and output, so an implementation that overwrote input it still had
   // to read would differ from the reference, which worked from the separate copy in plain.
   ASSERT_EQ(Quorvel_CryptBlock(state, true, 7, buffer.data(), buffer.data()), TARVO_SUCCESS);
   EXPECT_EQ(buffer, ReferenceXts(key, 7, plain, true));
   ASSERT_EQ(Quorvel_CryptBlock(state, false, 7, buffer.data(), buffer.data()), TARVO_SUCCESS);
   EXPECT_EQ(buffer, plain);

   EXPECT_NE(Crypt(state, true, 0, plain), Crypt(state, true, 1, plain));
   // Decrypting under the wrong index does not give the plaintext back.
   EXPECT_NE(Crypt(state, false, 1, Crypt(state, true, 0, plain)), plain);
   Quorvel_DestroyCryptoState(state);
}

// Slots of the state that some thread owns, its chunks' included.
uint32_t
ClaimedSlots(const QuorvelCryptoState *state)
{
   // The owners are loaded one by one, not as a snapshot, so the count is exact only while no
   // thread is claiming or releasing a slot. The callers make sure of that with a barrier or by
   // joining the threads first.
   uint32_t claimed = 0;
   for (const QuorvelCryptClone &clone : state->clones) {
      claimed += clone.owner.load() != 0;
   }
   // The list is empty until more slots than the state's built-in ones were needed, and then the
   // loop adds nothing.
   for (const QuorvelCryptCloneChunk *chunk = state->moreClones.load(); chunk != nullptr;
        chunk = chunk->next.load()) {
      for (const QuorvelCryptClone &clone : chunk->clones) {
         claimed += clone.owner.load() != 0;
      }
   }
   return claimed;
}

// Many threads on one state at once, all alive together and more than twice the slots the state
// starts with (an NBD server runs 16 threads per connection), give exactly what one thread gives.
// With memory to spare every thread gets a slot of its own; with none for more slots, the threads
// beyond the state's own run on short-lived clones, and are just as right.
TEST_P(CryptBlockTest, ManyThreadsOnOneStateMatchOneThread)
{
   constexpr int kBlocks = 32;
   constexpr int kThreads = 2 * quorvelCryptClonePoolSize + 6;
   for (bool memoryForMoreSlots : {true, false}) {
      SCOPED_TRACE(memoryForMoreSlots ? "memory for more slots" : "no memory for more slots");
      // A new state for each pass, since slots added in the first pass would otherwise still be
      // there when the second one expects to get no more.
      QuorvelCryptoState *state = StateWithKey(RandomBytes(rng_, quorvelKeyLength));
      ASSERT_NE(state, nullptr);
      Block plain = RandomBytes(rng_, kBlocks * TARVO_BLOCK_SIZE);
      // The indices start just below 2^32 and cross it at once: block 0 has index 0xFFFFFFF0 and
      // block 1 has 0x1000003C1.
      auto blockIndex = [](int i) { return 0xFFFFFFF0ull + static_cast<uint64_t>(i) * 977; };

      Block expected(plain.size());
      for (int i = 0; i < kBlocks; i++) {
         ASSERT_EQ(Quorvel_CryptBlock(state, true, blockIndex(i), &plain[i * TARVO_BLOCK_SIZE],
                                      &expected[i * TARVO_BLOCK_SIZE]),
                   TARVO_SUCCESS);
      }
      // Set only after the key is installed and the main thread has run its blocks, so the failing
      // allocations hit the worker threads' requests for more slots and not the setup. It stays in
      // force until ClearFaults.
      if (!memoryForMoreSlots) {
         tarvo::FailNth(tarvo::Fault::HeapAlloc, 1, TARVO_NO_MEMORY, true);
      }
      std::vector<Block> encrypted(kThreads, Block(plain.size()));
      std::vector<Block> decrypted(kThreads, Block(plain.size()));
      // Each thread writes only its own element of these three vectors, which are sized before the
      // threads start, so they need no lock.
      std::vector<int> failures(kThreads, 0);
      // The main thread is the extra party on both barriers. The first tells it that every worker
      // has finished round 0; the second holds the workers alive while it counts, because a thread
      // that ends gives its slot back and would lower the count.
      std::barrier allStarted(kThreads + 1);
      std::barrier mayGoOn(kThreads + 1);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++) {
         threads.emplace_back([&, t] {
            for (int round = 0; round < 2; round++) {
               for (int k = 0; k < kBlocks; k++) {
                  // For example, thread 3 starts at block 15 and wraps to block 0 at k = 17, so
                  // the threads work on different indices at the same time and a tweak leaking
                  // between clones would show up.
                  int i = (k + t * 5) % kBlocks;  // threads start at different blocks
                  size_t at = static_cast<size_t>(i) * TARVO_BLOCK_SIZE;
                  failures[t] += Quorvel_CryptBlock(state, true, blockIndex(i), &plain[at],
                                                    &encrypted[t][at]) != TARVO_SUCCESS;
                  failures[t] += Quorvel_CryptBlock(state, false, blockIndex(i), &encrypted[t][at],
                                                    &decrypted[t][at]) != TARVO_SUCCESS;
               }
               if (round == 0) {
                  allStarted.arrive_and_wait();
                  mayGoOn.arrive_and_wait();
               }
            }
         });
      }
      allStarted.arrive_and_wait();
      // The main thread has a slot of its own from the blocks above.
      EXPECT_EQ(ClaimedSlots(state),
                memoryForMoreSlots ? kThreads + 1u : quorvelCryptClonePoolSize);
      mayGoOn.arrive_and_wait();
      for (std::thread &thread : threads) {
         thread.join();
      }
      tarvo::ClearFaults();
      // The one slot left belongs to the main thread, which is still running. The count has to
      // follow the joins, since slots are given back as threads end.
      EXPECT_EQ(ClaimedSlots(state), 1u) << "ending threads give their slots back";
      for (int t = 0; t < kThreads; t++) {
         EXPECT_EQ(failures[t], 0) << "thread " << t;
         EXPECT_EQ(encrypted[t], expected) << "thread " << t;
         EXPECT_EQ(decrypted[t], plain) << "thread " << t;
      }
      Quorvel_DestroyCryptoState(state);
   }
}

// Threads that come and go (more of them than a state has slots) each get a slot and give it back
// when they end, so later threads still run on reused clones.
TEST_P(CryptBlockTest, EndingThreadsGiveTheirSlotsBack)
{
   Block key = RandomBytes(rng_, quorvelKeyLength);
   QuorvelCryptoState *state = StateWithKey(key);
   ASSERT_NE(state, nullptr);
   Block plain = RandomBytes(rng_, TARVO_BLOCK_SIZE);
   Block expected = ReferenceXts(key, 42, plain, true);
   // Each thread is joined before the next starts, so one slot is enough for all of them. If slots
   // were not given back, the later threads would find the state's own slots used up.
   for (uint32_t t = 0; t < quorvelCryptClonePoolSize + 8; t++) {
      Block out(TARVO_BLOCK_SIZE);
      std::thread([&] {
         EXPECT_EQ(Quorvel_CryptBlock(state, true, 42, plain.data(), out.data()), TARVO_SUCCESS);
      }).join();
      EXPECT_EQ(out, expected);
   }
   // Unlike in the test above, no owner may remain: the expected block came from the reference, so
   // the main thread never ran a block on this state.
   for (const QuorvelCryptClone &clone : state->clones) {
      EXPECT_EQ(clone.owner.load(), 0u);
   }
   Quorvel_DestroyCryptoState(state);
}

// The generated names end in /Direct and /EVP instead of /0 and /1, so a failing path can be read
// from the test name and picked with a filter.
INSTANTIATE_TEST_SUITE_P(Paths, CryptBlockTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                            return info.param ? std::string("Direct") : std::string("EVP");
                         });

TEST_F(CryptoTest, GeneratedKeyIsRandomAndUsable)
{
   QuorvelCryptoState *a = NewState();
   QuorvelCryptoState *b = NewState();
   ASSERT_TRUE(a && b);
   ASSERT_EQ(Quorvel_GenerateCryptoKey(a), TARVO_SUCCESS);
   ASSERT_EQ(Quorvel_GenerateCryptoKey(b), TARVO_SUCCESS);

   const char *name = nullptr;
   const uint8_t *keyA = nullptr;
   const uint8_t *keyB = nullptr;
   uint32_t length = 0;
   ASSERT_EQ(Quorvel_GetCryptoKey(a, &name, &keyA, &length), TARVO_SUCCESS);
   EXPECT_STREQ(name, "XTS-AES-256");
   EXPECT_EQ(length, 64u);
   ASSERT_EQ(Quorvel_GetCryptoKey(b, &name, &keyB, &length), TARVO_SUCCESS);
   EXPECT_NE(memcmp(keyA, keyB, 64), 0);

   // A copy of our own, so that the comparison after the refused second call would notice if the
   // bytes behind keyA had changed.
   Block key(keyA, keyA + 64);
   Block plain = RandomBytes(rng_, TARVO_BLOCK_SIZE);
   // 0x3000 / 512 is 12288 / 512 = 24, the 0x18 given to the reference: the index counts 512-byte
   // units, not bytes.
   EXPECT_EQ(Crypt(a, true, 0x3000 / 512, plain), ReferenceXts(key, 0x18, plain, true));

   // A second key is refused and the first one stays.
   tarvo::LogCapture log;
   EXPECT_EQ(Quorvel_GenerateCryptoKey(a), TARVO_BAD_PARAM);
   char expected[128];
   snprintf(expected, sizeof expected,
            "Quorvel_GenerateCryptoKey: Crypto state %p already has a key, failing.\n",
            static_cast<void *>(a));
   EXPECT_EQ(log.Count(expected), 1u);
   ASSERT_EQ(Quorvel_GetCryptoKey(a, &name, &keyA, &length), TARVO_SUCCESS);
   EXPECT_EQ(Block(keyA, keyA + 64), key);
   Quorvel_DestroyCryptoState(a);
   Quorvel_DestroyCryptoState(b);
}

TEST_F(CryptoTest, RefusedKeysLeaveTheStateWithoutOne)
{
   Block key = RandomBytes(rng_, quorvelKeyLength);
   struct Case {
      const char *name;
      uint32_t length;
      const char *message;
   } cases[] = {
       {"XTS-AES-2566", 64, "Quorvel_SetCryptoKey: Cipher name XTS-AES-2566 is unsupported.\n"},
       {"XTS-AES-25", 64, "Quorvel_SetCryptoKey: Cipher name XTS-AES-25 is unsupported.\n"},
       {"xts-aes-256", 64, "Quorvel_SetCryptoKey: Cipher name xts-aes-256 is unsupported.\n"},
       {"", 64, "Quorvel_SetCryptoKey: Cipher name  is unsupported.\n"},
       {"XTS-AES-256", 32, "Quorvel_SetCryptoKey: Key data length of 32 is unsupported.\n"},
       {"XTS-AES-256", 65, "Quorvel_SetCryptoKey: Key data length of 65 is unsupported.\n"},
   };
   // One state goes through all the refusals, so anything a refused call left behind would make
   // the final install fail. The names one character too long and one too short catch a comparison
   // that only looks at a prefix.
   QuorvelCryptoState *state = NewState();
   ASSERT_NE(state, nullptr);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.message);
      tarvo::LogCapture log;
      // For the length of 65 the buffer holds only quorvelKeyLength bytes, so the length has to be
      // refused before any key data is read.
      EXPECT_EQ(Quorvel_SetCryptoKey(state, c.name, key.data(), c.length), TARVO_BAD_PARAM);
      EXPECT_EQ(log.Count(c.message), 1u);
      EXPECT_EQ(state->keyData, nullptr);
   }
   // Without a key nothing is handed out and no block is run.
   const char *name = "untouched";
   // A recognisable non-null value that is only compared, never read through. Together with the
   // other two it shows that a failed call leaves its output arguments untouched.
   const uint8_t *keyData = reinterpret_cast<const uint8_t *>(&name);
   uint32_t length = 12345;
   tarvo::LogCapture log;
   EXPECT_EQ(Quorvel_GetCryptoKey(state, &name, &keyData, &length), TARVO_BAD_PARAM);
   EXPECT_STREQ(name, "untouched");
   EXPECT_EQ(keyData, reinterpret_cast<const uint8_t *>(&name));
   EXPECT_EQ(length, 12345u);
   Block block(TARVO_BLOCK_SIZE);
   EXPECT_EQ(Quorvel_CryptBlock(state, true, 0, block.data(), block.data()), TARVO_BAD_PARAM);
   char expected[128];
   snprintf(expected, sizeof expected, "%s: Crypto state %p has no key, failing.\n",
            "Quorvel_GetCryptoKey", static_cast<void *>(state));
   EXPECT_EQ(log.Count(expected), 1u);
   snprintf(expected, sizeof expected, "%s: Crypto state %p has no key, failing.\n",
            "Quorvel_CryptBlock", static_cast<void *>(state));
   EXPECT_EQ(log.Count(expected), 1u);

   EXPECT_EQ(Quorvel_SetCryptoKey(state, "XTS-AES-256", nullptr, 64), TARVO_BAD_PARAM);
   EXPECT_EQ(log.Count("Quorvel_SetCryptoKey: No key data given.\n"), 1u);

   // After all that the state takes a key, once.
   ASSERT_EQ(Quorvel_SetCryptoKey(state, "XTS-AES-256", key.data(), 64), TARVO_SUCCESS);
   EXPECT_EQ(Quorvel_SetCryptoKey(state, "XTS-AES-256", key.data(), 64), TARVO_BAD_PARAM);
   Quorvel_DestroyCryptoState(state);
}

// OpenSSL refuses an XTS key whose two halves are equal; the install fails as a whole.
TEST_F(CryptoTest, FailedContextPreparationDropsTheKey)
{
   // XTS-AES-256 splits the 64 bytes into two 32-byte keys, here both all 0x11. Name and length
   // are valid, so the call gets past its parameter checks and fails only when the contexts are
   // set up, with TARVO_FAILURE instead of TARVO_BAD_PARAM.
   Block key(64, 0x11);
   QuorvelCryptoState *state = NewState();
   ASSERT_NE(state, nullptr);
   tarvo::LogCapture log;
   EXPECT_EQ(Quorvel_SetCryptoKey(state, "XTS-AES-256", key.data(), 64), TARVO_FAILURE);
   EXPECT_EQ(log.Count("QuorvelInitContexts: EVP_EncryptInit_ex failed with 0\n"), 1u);
   EXPECT_EQ(log.Count("Quorvel_SetCryptoKey: QuorvelInitContexts failed with 1.\n"), 1u);
   EXPECT_EQ(state->keyData, nullptr);
   EXPECT_EQ(state->keyDataLength, 0u);
   EXPECT_FALSE(state->contextsInitialized);
   // Only the state itself is still allocated, so the key buffer was freed along with the failed
   // install.
   EXPECT_EQ(Used(), sizeof(QuorvelCryptoState));

   // Byte 40 lies in the second half (bytes 32 to 63), so the halves now differ and the same state
   // accepts the key.
   key[40] = 0x12;
   EXPECT_EQ(Quorvel_SetCryptoKey(state, "XTS-AES-256", key.data(), 64), TARVO_SUCCESS);
   Quorvel_DestroyCryptoState(state);
}

TEST_F(CryptoTest, AllocationFailures)
{
   tarvo::LogCapture log;
   // A marker to compare with after the failure, never dereferenced: a failed create must not
   // write to its output argument.
   QuorvelCryptoState *state = reinterpret_cast<QuorvelCryptoState *>(this);
   // Fails a single allocation: the NewState below succeeds without the fault being cleared, and
   // the loop arms it again for each case.
   tarvo::FailNth(tarvo::Fault::HeapAlloc, 1, TARVO_NO_MEMORY);
   EXPECT_EQ(Quorvel_CreateCryptoState(pd_, &state), TARVO_NO_MEMORY);
   EXPECT_EQ(state, reinterpret_cast<QuorvelCryptoState *>(this));
   EXPECT_EQ(log.Count("Quorvel_CreateCryptoState: Quorvel_Alloc failed for 'newState'.\n"), 1u);

   state = NewState();
   ASSERT_NE(state, nullptr);
   Block key = RandomBytes(rng_, 64);
   struct Case {
      const char *function;
      // Lambdas without captures convert to this plain function pointer, which is why state and
      // key are passed as arguments.
      TARVO_Status (*install)(QuorvelCryptoState *, const Block &);
   } cases[] = {
       {"Quorvel_GenerateCryptoKey",
        [](QuorvelCryptoState *s, const Block &) { return Quorvel_GenerateCryptoKey(s); }},
       {"Quorvel_SetCryptoKey",
        [](QuorvelCryptoState *s, const Block &k) {
           return Quorvel_SetCryptoKey(s, "XTS-AES-256", k.data(), 64);
        }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.function);
      tarvo::FailNth(tarvo::Fault::HeapAlloc, 1, TARVO_NO_MEMORY);
      EXPECT_EQ(c.install(state, key), TARVO_NO_MEMORY);
      EXPECT_EQ(log.Count(std::string(c.function) + ": Quorvel_Alloc failed for state->keyData.\n"),
                1u);
      // A null keyData is what marks a state without a key. The length and cipher name are already
      // set when the allocation fails, so neither can be used to tell whether there is a key.
      EXPECT_EQ(state->keyData, nullptr);
      EXPECT_EQ(state->keyDataLength, 64u);
      EXPECT_STREQ(state->cipherName, "XTS-AES-256");
   }
   ASSERT_EQ(Quorvel_SetCryptoKey(state, "XTS-AES-256", key.data(), 64), TARVO_SUCCESS);
   Quorvel_DestroyCryptoState(state);
}

// A state destroyed while IO records still hold it stays usable until the last one lets go.
TEST_F(CryptoTest, DestroyWhileReferencedFreesOnTheLastRelease)
{
   Block key = RandomBytes(rng_, quorvelKeyLength);
   Block plain = RandomBytes(rng_, TARVO_BLOCK_SIZE);
   QuorvelCryptoState *state = StateWithKey(key);
   ASSERT_NE(state, nullptr);
   const uint64_t stateBytes = Used();

   // With the creator's own reference this makes three. Destroy drops one and each DownRef
   // another, so the memory must stay until the second DownRef.
   Quorvel_UpRefCryptoState(state);  // two IO records hold it
   Quorvel_UpRefCryptoState(state);
   Quorvel_DestroyCryptoState(state);
   EXPECT_EQ(Used(), stateBytes);
   EXPECT_EQ(Crypt(state, true, 9, plain), ReferenceXts(key, 9, plain, true));
   Quorvel_DownRefCryptoState(state);
   EXPECT_EQ(Crypt(state, false, 9, ReferenceXts(key, 9, plain, true)), plain);
   Quorvel_DownRefCryptoState(state);
   EXPECT_EQ(Used(), 0u);

   // The same with the holders on other threads, racing the destroy.
   state = StateWithKey(key);
   ASSERT_NE(state, nullptr);
   pthread_mutex_t ownerMutex = PTHREAD_MUTEX_INITIALIZER;  // callers count under the owner's mutex
   std::vector<std::thread> holders;
   for (int t = 0; t < 4; t++) {
      pthread_mutex_lock(&ownerMutex);
      // Taken on the main thread before the holder starts. If the holder took it itself, the
      // destroy below could free the state first.
      Quorvel_UpRefCryptoState(state);
      pthread_mutex_unlock(&ownerMutex);
      holders.emplace_back([&, t] {
         Block out(TARVO_BLOCK_SIZE);
         for (int i = 0; i < 200; i++) {
            // Even values of i encrypt and odd ones decrypt. Each holder has its own index range,
            // for example 3000 to 3199 for t = 3. Only the status is checked, as the output is
            // compared in the other tests.
            EXPECT_EQ(
                Quorvel_CryptBlock(state, (i & 1) == 0, t * 1000 + i, plain.data(), out.data()),
                TARVO_SUCCESS);
         }
         pthread_mutex_lock(&ownerMutex);
         Quorvel_DownRefCryptoState(state);
         pthread_mutex_unlock(&ownerMutex);
      });
   }
   Quorvel_DestroyCryptoState(state);
   for (std::thread &holder : holders) {
      holder.join();
   }
   // Valid only after the joins, since the last reference may be dropped by any of the holders.
   EXPECT_EQ(Used(), 0u);
}

TEST_F(CryptoTest, Sha256KnownAnswers)
{
   auto hex = [](const uint8_t *digest) {
      std::string text;
      char two[3];
      for (uint32_t i = 0; i < quorvelSHA256Length; i++) {
         snprintf(two, sizeof two, "%02x", digest[i]);
         text += two;
      }
      return text;
   };
   // Declared outside the table because a case stores a pointer into it, so it has to outlive the
   // loop.
   std::string million(1000000, 'a');
   struct Case {
      const void *data;
      uint32_t length;
      const char *digest;
   } cases[] = {
       {"", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
       {"abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
       {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 56,
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
       {million.data(), static_cast<uint32_t>(million.size()),
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
   };
   // The 56-byte message is an edge of the padding: with the 0x80 byte and the 8-byte length it
   // needs 65 bytes, one more than a 64-byte block, so a second block is hashed. The million bytes
   // cover input that spans many blocks.
   for (const Case &c : cases) {
      uint8_t digest[quorvelSHA256Length];
      ASSERT_EQ(Quorvel_CalcSHA256Hash(c.data, c.length, digest), TARVO_SUCCESS);
      EXPECT_EQ(hex(digest), c.digest);
   }
}

}  // namespace
