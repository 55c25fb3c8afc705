// Crash safety of the sidecar's write orders: a child process is ended at the k-th sidecar write
// of an operation (nothing of that write, or only its first bytes, reaches the file), and the
// parent then opens what is left. Every k must leave a file that opens, in either the state before
// the operation or the state after it, never a mixture.
#include "tests/encryption/sidecar/sidecar_fixture.h"

#include <functional>

namespace sidecartest {
namespace {

constexpr int kCrashCode = 99;

struct Expect {
   bool bipe;        // the file opens as a conversion sidecar
   uint8_t keySeed;  // seed of the current key
   uint64_t soft;    // conversion only: the soft progress marker
   uint64_t journalLength;
};

class SidecarCrashTest : public SidecarTest {
 protected:
   void
   ExpectOpensAs(const Expect &e)
   {
      QuorvelSidecarState *state = NewState();
      ASSERT_EQ(Quorvel_OpenSidecar(state), TARVO_SUCCESS);
      EXPECT_EQ(Quorvel_IsBIPESidecar(state), e.bipe);
      const char *name = nullptr;
      const uint8_t *data = nullptr;
      uint32_t length = 0;
      ASSERT_EQ(Quorvel_GetKeyFromSidecar(state, &name, &data, &length), TARVO_SUCCESS);
      EXPECT_EQ(Bytes(data, data + length), Key(e.keySeed));
      if (e.bipe) {
         EXPECT_EQ(Quorvel_GetSoftProgressFromBIPESidecar(state), e.soft);
         EXPECT_EQ(uint64_t(state->bipeState->bipeHeader.journalLength), e.journalLength);
      }
      DestroyState(state);
   }
};

struct CrashCase {
   const char *what;
   uint32_t setupOperation;  // 0: plain sidecar before the operation
   std::function<TARVO_Status(QuorvelSidecarState *)> operation;
   uint64_t writes;  // sidecar writes the operation makes
   Expect before, after;
   uint64_t commitWrite;  // the write that makes the change take effect
};

TEST_F(SidecarCrashTest, EveryCrashPointLeavesAConsistentFile)
{
   const std::vector<CrashCase> cases = {
       {"enable encrypt",
        0,
        [](QuorvelSidecarState *s) {
           return Quorvel_EnableBIPESidecar(s, 1, kJournalSize, nullptr, nullptr, 0);
        },
        3,
        {false, 1, 0, 0},
        {true, 1, 0, 0},
        3},
       {"enable recrypt",
        0,
        [](QuorvelSidecarState *s) {
           Bytes k = Key(2);
           return Quorvel_EnableBIPESidecar(s, 3, kJournalSize, kCipher, k.data(), kKeyLength);
        },
        4,
        {false, 1, 0, 0},
        {true, 1, 0, 0},
        4},
       {"soft update",
        1,
        [](QuorvelSidecarState *s) {
           std::memset(s->bipeState->journal, 0x77, 0x1000);
           return Quorvel_SaveSoftProgressInBIPESidecar(s, s->bipeState->journal, 0x1000, 0x40000);
        },
        2,
        {true, 1, 0, 0},
        {true, 1, 0x40000, 0x1000},
        2},
       {"disable recrypt",
        3,
        [](QuorvelSidecarState *s) { return Quorvel_DisableBIPESidecar(s); },
        5,
        {true, 1, 0, 0},
        {false, 2, 0, 0},
        1},
       {"disable encrypt",
        1,
        [](QuorvelSidecarState *s) { return Quorvel_DisableBIPESidecar(s); },
        3,
        {true, 1, 0, 0},
        {false, 1, 0, 0},
        1},
   };
   for (const CrashCase &c : cases) {
      for (uint64_t torn : {uint64_t(0), uint64_t(100)}) {
         for (uint64_t k = 1; k <= c.writes; k++) {
            SCOPED_TRACE(testing::Message()
                         << c.what << ", crash at write " << k << ", torn " << torn);
            std::remove(path_.c_str());
            QuorvelSidecarState *state = c.setupOperation == 0
                                             ? CreateSidecar(Key(1))
                                             : CreateBIPESidecar(c.setupOperation, Key(1), Key(2));
            EXPECT_EXIT(
                {
                   tarvo::CrashAtWrite(tarvo::CrashTarget::SidecarWrite, k, torn, kCrashCode);
                   c.operation(state);
                   _exit(0);
                },
                testing::ExitedWithCode(kCrashCode), "");
            DestroyState(state);
            // Before the commit write the file is as it was; from it on (and with the first bytes of
            // a torn commit write, which already carry the new version) it is the new one.
            bool committed = k > c.commitWrite || (k == c.commitWrite && torn > 0);
            ExpectOpensAs(committed ? c.after : c.before);
         }
      }
   }
}

}  // namespace
}  // namespace sidecartest
