// The conversion records: set-up with its undo paths, take-down, progress updates, backup data
// and the recrypt key, with the write order checked through the stand-in's record of sidecar
// writes and by failing each write in turn.
#include "tests/encryption/sidecar/sidecar_fixture.h"

#include "encryption/sidecar/format.h"

namespace sidecartest {
namespace {

using tarvo::Fault;

Bytes
KeyAt(const Bytes &f, uint64_t slot)
{
   return Bytes(f.begin() + long(slot) + 21, f.begin() + long(slot) + 85);
}

TEST_F(SidecarTest, EnableEncryptGrowsTheFileAndCommitsLast)
{
   QuorvelSidecarState *state = CreateSidecar(Key(1));
   tarvo::RecordSidecarWrites(true);
   ASSERT_EQ(Quorvel_EnableBIPESidecar(state, 1, kJournalSize, nullptr, nullptr, 0), TARVO_SUCCESS);
   // Zeroed journal, header block under version 1, then the commit under version 2.
   EXPECT_EQ(Writes(), (WriteList{{kJournalOffset, kJournalSize}, {0, 4096}, {0, 4096}}));
   EXPECT_TRUE(Quorvel_IsBIPESidecar(state));
   EXPECT_EQ(Quorvel_GetOperationFromBIPESidecar(state), 1u);
   EXPECT_EQ(Quorvel_GetSoftProgressFromBIPESidecar(state), 0u);
   EXPECT_EQ(Quorvel_GetHardProgressFromBIPESidecar(state), 0u);

   Bytes f = ReadFile();
   ASSERT_EQ(f.size(), kBIPESize);
   EXPECT_EQ(Get<uint32_t>(f, off::version), 2u);
   EXPECT_EQ(std::memcmp(f.data() + off::bipeMagic, "BIPEHEAD", 8), 0);
   EXPECT_EQ(Get<uint64_t>(f, off::journalOffset), kJournalOffset);
   EXPECT_EQ(Get<uint64_t>(f, off::journalLength), 0u);
   EXPECT_EQ(Get<uint64_t>(f, off::journalMax), kJournalSize);
   EXPECT_EQ(Get<uint32_t>(f, off::operation), 1u);
   EXPECT_EQ(Get<uint64_t>(f, off::extraOffset), 0u);
   EXPECT_EQ(Get<uint32_t>(f, off::extraLength), 0u);
   EXPECT_TRUE(AllZero(f, off::extraHash, 4096));
   EXPECT_TRUE(AllZero(f, kJournalOffset, kBIPESize));

   // A second set-up on the same state is refused.
   EXPECT_EQ(Quorvel_EnableBIPESidecar(state, 1, kJournalSize, nullptr, nullptr, 0),
             TARVO_BAD_PARAM);
}

TEST_F(SidecarTest, EnableNeverShrinks)
{
   QuorvelSidecarState *state = CreateSidecar(Key(1));
   ASSERT_EQ(TARVO_DiskSidecarSetSize(state->sidecarHandle, 0x50000), TARVO_SUCCESS);
   ASSERT_EQ(Quorvel_EnableBIPESidecar(state, 2, kJournalSize - 100, nullptr, nullptr, 0),
             TARVO_SUCCESS);
   EXPECT_EQ(FileSize(), 0x50000u);
   // The requested size is rounded up to whole units.
   EXPECT_EQ(uint64_t(state->bipeState->bipeHeader.journalMaxLength), kJournalSize);
}

// Failing each write of a set-up in turn: every failure leaves the file at its earlier size,
// opening as the plain sidecar it was with the current key, and memory as before the call.
TEST_F(SidecarTest, EnableUndoesEveryFailedWrite)
{
   const Bytes key = Key(1);
   for (uint32_t operation : {1u, 3u}) {
      for (uint64_t k = 1;; k++) {
         SCOPED_TRACE(testing::Message() << "operation " << operation << " write " << k);
         std::remove(path_.c_str());
         QuorvelSidecarState *state = CreateSidecar(key);
         tarvo::FailNth(Fault::SidecarWrite, k, TARVO_FAILURE);
         TARVO_Status status = Quorvel_EnableBIPESidecar(
             state, operation, kJournalSize, operation == 3 ? kCipher : nullptr,
             operation == 3 ? Key(2).data() : nullptr, operation == 3 ? kKeyLength : 0);
         tarvo::ClearFaults();
         if (status == TARVO_SUCCESS) {
            EXPECT_EQ(k, operation == 3 ? 5u : 4u);
            DestroyState(state);
            break;
         }
         EXPECT_EQ(status, TARVO_FAILURE);
         EXPECT_EQ(state->bipeState, nullptr);
         EXPECT_FALSE(Quorvel_IsBIPESidecar(state));
         EXPECT_EQ(FileSize(), kPlainSize);
         Bytes f = ReadFile();
         EXPECT_EQ(Get<uint32_t>(f, off::version), 1u);
         ASSERT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
         DestroyState(state);

         QuorvelSidecarState *again = NewState();
         ASSERT_EQ(Quorvel_OpenSidecar(again), TARVO_SUCCESS);
         EXPECT_FALSE(Quorvel_IsBIPESidecar(again));
         EXPECT_EQ(KeyAt(ReadFile(), 4096), key);
         DestroyState(again);
         ASSERT_LT(k, 10u);
      }
   }
}

TEST_F(SidecarTest, EnableUndoesFailuresBeforeAndAfterTheState)
{
   struct Case {
      const char *what;
      Fault fault;
      uint64_t nth;
      TARVO_Status status;
      uint64_t size;  // the file's size afterwards
      const char *message;
   } cases[] = {
       {"size query", Fault::SidecarGetSize, 1, TARVO_FAILURE, kPlainSize,
        "Quorvel_EnableBIPESidecar: TARVO_DiskSidecarGetSize failed to fetch size\n"},
       {"growth", Fault::SidecarSetSize, 1, TARVO_FAILURE, kPlainSize,
        "Quorvel_EnableBIPESidecar: TARVO_DiskSidecarSetSize failed to update size\n"},
       // The state cannot be made: the file keeps the size it reached.
       {"state record", Fault::HeapAlloc, 1, TARVO_NO_MEMORY, kBIPESize,
        "QuorvelCreateSidecarBIPEState: Quorvel_Alloc failed for allocating sidecar BIPE state.\n"},
       {"journal buffer", Fault::HeapAlloc, 2, TARVO_NO_MEMORY, kBIPESize,
        "QuorvelCreateSidecarBIPEState: Quorvel_AllocAligned failed for journal.\n"},
       // Once the state exists, the file goes back to its earlier size.
       {"journal write", Fault::SidecarWrite, 1, TARVO_FAILURE, kPlainSize,
        "Quorvel_EnableBIPESidecar: QuorvelWriteBIPEJournal failed: 1.\n"},
       {"extra key section", Fault::HeapAlloc, 3, TARVO_NO_MEMORY, kPlainSize,
        "Quorvel_EnableBIPESidecar: QuorvelSetExtraKeyInBIPESidecar failed: 2.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::remove(path_.c_str());
      QuorvelSidecarState *state = CreateSidecar(Key(1));
      tarvo::LogCapture log;
      tarvo::FailNth(c.fault, c.nth, TARVO_FAILURE);
      EXPECT_EQ(
          Quorvel_EnableBIPESidecar(state, 3, kJournalSize, kCipher, Key(2).data(), kKeyLength),
          c.status);
      tarvo::ClearFaults();
      EXPECT_EQ(log.Count(c.message), 1u);
      EXPECT_EQ(state->bipeState, nullptr);
      EXPECT_EQ(FileSize(), c.size);
      EXPECT_EQ(Get<uint32_t>(ReadFile(), off::version), 1u);
      DestroyState(state);
   }
}

TEST_F(SidecarTest, RecryptKeyRules)
{
   QuorvelSidecarState *state = CreateSidecar(Key(1));
   tarvo::LogCapture log;
   Bytes shortKey = Key(2, 32);
   EXPECT_EQ(Quorvel_EnableBIPESidecar(state, 3, kJournalSize, kCipher, shortKey.data(), 32),
             TARVO_BAD_PARAM);
   EXPECT_EQ(log.Count("QuorvelSetExtraKeyInBIPESidecar: Keys must be of same length during BIPE "
                       "recryption.\n"),
             1u);
   EXPECT_EQ(log.Count("Quorvel_EnableBIPESidecar: QuorvelSetExtraKeyInBIPESidecar failed: 3.\n"),
             1u);
   EXPECT_EQ(state->bipeState, nullptr);
   EXPECT_EQ(FileSize(), kPlainSize);

   EXPECT_EQ(Quorvel_EnableBIPESidecar(state, 3, kJournalSize, "ABCDEFGHIJKLMNOPQ", Key(2).data(),
                                       kKeyLength),
             TARVO_BAD_PARAM);
   EXPECT_EQ(log.Count("QuorvelCreateSidecarKey: Ciphername of ABCDEFGHIJKLMNOPQ is too long.\n"),
             1u);
   EXPECT_EQ(log.Count("QuorvelSetExtraKeyInBIPESidecar: QuorvelCreateSidecarKey failed with 3.\n"),
             1u);
   EXPECT_EQ(state->bipeState, nullptr);
   EXPECT_EQ(FileSize(), kPlainSize);

   // Without a recrypt there is no extra key to hand out.
   ASSERT_EQ(Quorvel_EnableBIPESidecar(state, 1, kJournalSize, nullptr, nullptr, 0), TARVO_SUCCESS);
   const char *name = nullptr;
   const uint8_t *data = nullptr;
   uint32_t length = 0;
   EXPECT_EQ(Quorvel_GetExtraKeyFromBIPESidecar(state, &name, &data, &length), TARVO_BAD_PARAM);
   EXPECT_TRUE(log.Contains("Quorvel_GetExtraKeyFromBIPESidecar: Sidecar BIPE state "));
   EXPECT_TRUE(log.Contains(" has no key, failing.\n"));
}

// A recrypt's new key goes to the slot the current key does not use; taking the conversion down
// makes it the current key and shreds the old one.
TEST_F(SidecarTest, RecryptAlternatesSlots)
{
   const Bytes k1 = Key(1), k2 = Key(2), k3 = Key(3);
   QuorvelSidecarState *state = CreateSidecar(k1);

   tarvo::RecordSidecarWrites(true);
   ASSERT_EQ(Quorvel_EnableBIPESidecar(state, 3, kJournalSize, kCipher, k2.data(), kKeyLength),
             TARVO_SUCCESS);
   EXPECT_EQ(Writes(),
             (WriteList{{kJournalOffset, kJournalSize}, {8192, 4096}, {0, 4096}, {0, 4096}}));
   Bytes f = ReadFile();
   EXPECT_EQ(f.size(), kBIPESize);
   EXPECT_EQ(Get<uint64_t>(f, off::extraOffset), 8192u);
   EXPECT_EQ(Get<uint32_t>(f, off::extraLength), kSectionLength);
   EXPECT_EQ(KeyAt(f, 8192), k2);
   Digest d = Sha256(f.data() + 8192, kSectionLength);
   EXPECT_EQ(std::memcmp(f.data() + off::extraHash, d.data(), 32), 0);
   const char *name = nullptr;
   const uint8_t *data = nullptr;
   uint32_t length = 0;
   ASSERT_EQ(Quorvel_GetExtraKeyFromBIPESidecar(state, &name, &data, &length), TARVO_SUCCESS);
   EXPECT_STREQ(name, kCipher);
   EXPECT_EQ(Bytes(data, data + length), k2);

   // Take-down: the commit write first, then the journal, the old key's shredding (header block,
   // then its slot), the zeroed conversion half.
   tarvo::ClearSidecarWrites();
   ASSERT_EQ(Quorvel_DisableBIPESidecar(state), TARVO_SUCCESS);
   EXPECT_EQ(
       Writes(),
       (WriteList{{0, 4096}, {kJournalOffset, kJournalSize}, {0, 4096}, {4096, 4096}, {0, 4096}}));
   f = ReadFile();
   // Slot B holds the key now; slot A (random bytes) stays inside the file.
   EXPECT_EQ(f.size(), 4096u + 2 * 4096u);
   EXPECT_EQ(Get<uint32_t>(f, off::version), 1u);
   EXPECT_EQ(Get<uint64_t>(f, off::keyOffset), 8192u);
   EXPECT_TRUE(AllZero(f, 64, 4096));
   EXPECT_NE(KeyAt(f, 4096), k1);
   EXPECT_EQ(KeyAt(f, 8192), k2);
   EXPECT_FALSE(Quorvel_IsBIPESidecar(state));
   EXPECT_EQ(state->bipeState, nullptr);
   ASSERT_EQ(Quorvel_GetKeyFromSidecar(state, &name, &data, &length), TARVO_SUCCESS);
   EXPECT_EQ(Bytes(data, data + length), k2);

   // From slot B the next new key goes to slot A, and the file ends at 4096 + R.
   tarvo::ClearSidecarWrites();
   ASSERT_EQ(Quorvel_EnableBIPESidecar(state, 3, kJournalSize, kCipher, k3.data(), kKeyLength),
             TARVO_SUCCESS);
   EXPECT_EQ(Writes(),
             (WriteList{{kJournalOffset, kJournalSize}, {4096, 4096}, {0, 4096}, {0, 4096}}));
   EXPECT_EQ(Get<uint64_t>(ReadFile(), off::extraOffset), 4096u);
   ASSERT_EQ(Quorvel_DisableBIPESidecar(state), TARVO_SUCCESS);
   f = ReadFile();
   EXPECT_EQ(f.size(), kPlainSize);
   EXPECT_EQ(Get<uint64_t>(f, off::keyOffset), 4096u);
   EXPECT_EQ(KeyAt(f, 4096), k3);

   // Reopened, the file gives the last key back.
   ASSERT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
   QuorvelSidecarState *again = NewState();
   ASSERT_EQ(Quorvel_OpenSidecar(again), TARVO_SUCCESS);
   ASSERT_EQ(Quorvel_GetKeyFromSidecar(again, &name, &data, &length), TARVO_SUCCESS);
   EXPECT_EQ(Bytes(data, data + length), k3);
}

TEST_F(SidecarTest, DisableAfterEncryptLeavesAPlainSidecar)
{
   const Bytes key = Key(4);
   QuorvelSidecarState *state = CreateBIPESidecar(1, key, {});
   void *journal = nullptr;
   uint64_t size = 0;
   ASSERT_EQ(Quorvel_GetBackupDataFromBIPESidecar(state, &journal, &size), TARVO_SUCCESS);
   std::memset(journal, 0xC3, kJournalSize);
   ASSERT_EQ(Quorvel_SaveSoftProgressInBIPESidecar(state, journal, kJournalSize, 0x40000),
             TARVO_SUCCESS);

   // With the final cut failing, the zeroed journal can be seen in the file.
   tarvo::RecordSidecarWrites(true);
   tarvo::FailNth(Fault::SidecarSetSize, 1, TARVO_FAILURE);
   ASSERT_EQ(Quorvel_DisableBIPESidecar(state), TARVO_SUCCESS);
   EXPECT_EQ(Writes(), (WriteList{{0, 4096}, {kJournalOffset, kJournalSize}, {0, 4096}}));
   Bytes f = ReadFile();
   EXPECT_EQ(f.size(), kBIPESize);
   EXPECT_TRUE(AllZero(f, kJournalOffset, kBIPESize));
   EXPECT_EQ(Get<uint32_t>(f, off::version), 1u);
   EXPECT_TRUE(AllZero(f, 64, 160));
   EXPECT_EQ(KeyAt(f, 4096), key);
   EXPECT_EQ(state->bipeState, nullptr);

   // And normally the file is cut to 8192.
   std::remove(path_.c_str());
   state = CreateBIPESidecar(1, key, {});
   ASSERT_EQ(Quorvel_DisableBIPESidecar(state), TARVO_SUCCESS);
   f = ReadFile();
   EXPECT_EQ(f.size(), kPlainSize);
   EXPECT_TRUE(AllZero(f, 64, 4096));
}

// A clean-up step of the take-down that fails after the commit write: the take-down stands, a
// warning names the disk and what may be left, and the next pass over the file (what an open that
// may write runs) finishes the clean-up, so no guest data stays in the journal.
TEST_F(SidecarTest, FailedTakeDownCleanupWarnsAndIsFinishedLater)
{
   struct Case {
      const char *what;
      Fault fault;
      uint64_t nth;
      bool leftover;  // what the next pass finds; a file cut to its plain size has no journal
   } cases[] = {
       {"journal zeroing", Fault::SidecarWrite, 2, false},
       {"conversion half zeroing", Fault::SidecarWrite, 3, true},
       {"final cut", Fault::SidecarSetSize, 1, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::remove(path_.c_str());
      const Bytes key = Key(5);
      QuorvelSidecarState *state = CreateBIPESidecar(1, key, {});
      void *journal = nullptr;
      uint64_t size = 0;
      ASSERT_EQ(Quorvel_GetBackupDataFromBIPESidecar(state, &journal, &size), TARVO_SUCCESS);
      std::memset(journal, 0xC3, kJournalSize);
      ASSERT_EQ(Quorvel_SaveSoftProgressInBIPESidecar(state, journal, kJournalSize, 0x40000),
                TARVO_SUCCESS);

      tarvo::LogCapture log;
      char line[512];
      snprintf(line, sizeof line,
               "QuorvelCleanupBIPESidecar: Clearing the conversion records from the sidecar of "
               "disk %p failed with 5; the sidecar may still hold guest data in its journal or a "
               "key no longer in use.\n",
               (void *)state->privateData->diskHandle);
      tarvo::FailNth(c.fault, c.nth, TARVO_NOT_SUPPORTED);
      EXPECT_EQ(Quorvel_DisableBIPESidecar(state), TARVO_SUCCESS);
      tarvo::ClearFaults();
      EXPECT_EQ(log.Count(line), 1u) << line;
      Bytes f = ReadFile();
      EXPECT_EQ(Get<uint32_t>(f, off::version), 1u);
      EXPECT_EQ(state->bipeState, nullptr);
      ASSERT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
      DestroyState(state);

      state = NewState();
      ASSERT_EQ(Quorvel_OpenSidecar(state), TARVO_SUCCESS);
      bool found = false;
      EXPECT_EQ(QuorvelFinishTakeDownLeftovers(state, &found), TARVO_SUCCESS);
      EXPECT_EQ(found, c.leftover);
      f = ReadFile();
      EXPECT_EQ(f.size(), kPlainSize);
      EXPECT_TRUE(AllZero(f, 64, 4096));
      EXPECT_EQ(KeyAt(f, 4096), key);
      DestroyState(state);
   }
}

TEST_F(SidecarTest, FailedDisableKeepsTheConversion)
{
   QuorvelSidecarState *state = CreateBIPESidecar(3, Key(1), Key(2));
   const QuorvelSidecarHeader before = state->sidecarHeader;
   const Bytes file = ReadFile();
   tarvo::LogCapture log;
   tarvo::FailNth(Fault::SidecarWrite, 1, TARVO_FAILURE);
   EXPECT_EQ(Quorvel_DisableBIPESidecar(state), TARVO_FAILURE);
   EXPECT_EQ(log.Count("Quorvel_DisableBIPESidecar: QuorvelWriteAllHeaders failed: 1\n"), 1u);
   EXPECT_EQ(std::memcmp(&state->sidecarHeader, &before, sizeof before), 0);
   ASSERT_NE(state->bipeState, nullptr);
   EXPECT_TRUE(Quorvel_IsBIPESidecar(state));
   EXPECT_EQ(ReadFile(), file);
   // A later try goes through.
   EXPECT_EQ(Quorvel_DisableBIPESidecar(state), TARVO_SUCCESS);
   EXPECT_EQ(Get<uint64_t>(ReadFile(), off::keyOffset), 8192u);
}

TEST_F(SidecarTest, SoftUpdateWritesTheJournalBeforeTheHeader)
{
   QuorvelSidecarState *state = CreateBIPESidecar(1, Key(1), {});
   void *journal = nullptr;
   uint64_t size = 0;
   ASSERT_EQ(Quorvel_GetBackupDataFromBIPESidecar(state, &journal, &size), TARVO_SUCCESS);
   EXPECT_EQ(journal, state->bipeState->journal);
   EXPECT_EQ(size, 0u);
   for (size_t i = 0; i < kJournalSize; i++) {
      static_cast<uint8_t *>(journal)[i] = uint8_t(i * 13);
   }

   // Journal write fails: the header block is not written and the markers stay.
   tarvo::LogCapture log;
   uint64_t writes = tarvo::OpCount(Fault::SidecarWrite);
   tarvo::FailNth(Fault::SidecarWrite, 1, TARVO_FAILURE);
   EXPECT_EQ(Quorvel_SaveSoftProgressInBIPESidecar(state, journal, 0x20000, 0x40000),
             TARVO_FAILURE);
   EXPECT_EQ(log.Count("Quorvel_SaveSoftProgressInBIPESidecar: QuorvelWriteBIPEJournal failed "
                       "during soft update: 1.\n"),
             1u);
   EXPECT_EQ(tarvo::OpCount(Fault::SidecarWrite), writes + 1);
   EXPECT_EQ(Quorvel_GetSoftProgressFromBIPESidecar(state), 0u);
   EXPECT_EQ(uint64_t(state->bipeState->bipeHeader.journalLength), 0u);

   // Header write fails: both fields are restored; the file's header is the old one.
   tarvo::FailNth(Fault::SidecarWrite, 2, TARVO_FAILURE);
   EXPECT_EQ(Quorvel_SaveSoftProgressInBIPESidecar(state, journal, 0x20000, 0x40000),
             TARVO_FAILURE);
   EXPECT_EQ(log.Count("Quorvel_SaveSoftProgressInBIPESidecar: QuorvelWriteAllHeaders failed "
                       "during soft update: 1.\n"),
             1u);
   EXPECT_EQ(Quorvel_GetSoftProgressFromBIPESidecar(state), 0u);
   EXPECT_EQ(uint64_t(state->bipeState->bipeHeader.journalLength), 0u);
   Bytes f = ReadFile();
   EXPECT_EQ(Get<uint64_t>(f, off::soft), 0u);
   EXPECT_EQ(f[kJournalOffset + 1], 13);  // the journal itself did reach the file

   tarvo::RecordSidecarWrites(true);
   ASSERT_EQ(Quorvel_SaveSoftProgressInBIPESidecar(state, journal, 0x40000, 0x40000),
             TARVO_SUCCESS);
   EXPECT_EQ(Writes(), (WriteList{{kJournalOffset, kJournalSize}, {0, 4096}}));
   f = ReadFile();
   EXPECT_EQ(Get<uint64_t>(f, off::soft), 0x40000u);
   EXPECT_EQ(Get<uint64_t>(f, off::hard), 0u);
   EXPECT_EQ(Get<uint64_t>(f, off::journalLength), 0x40000u);

   // Backup data larger than the journal would make a file that no longer opens.
   EXPECT_EQ(Quorvel_SaveSoftProgressInBIPESidecar(state, journal, kJournalSize + 1, 0x80000),
             TARVO_BAD_PARAM);
   EXPECT_EQ(Quorvel_GetSoftProgressFromBIPESidecar(state), 0x40000u);
}

TEST_F(SidecarTest, HardUpdateWritesTheHeaderOnly)
{
   QuorvelSidecarState *state = CreateBIPESidecar(1, Key(1), {});
   void *journal = nullptr;
   uint64_t size = 0;
   ASSERT_EQ(Quorvel_GetBackupDataFromBIPESidecar(state, &journal, &size), TARVO_SUCCESS);
   ASSERT_EQ(Quorvel_SaveSoftProgressInBIPESidecar(state, journal, 0x40000, 0x40000),
             TARVO_SUCCESS);

   tarvo::LogCapture log;
   tarvo::FailNth(Fault::SidecarWrite, 1, TARVO_FAILURE);
   EXPECT_EQ(Quorvel_SaveHardProgressInBIPESidecar(state, 0x40000), TARVO_FAILURE);
   EXPECT_EQ(log.Count("Quorvel_SaveHardProgressInBIPESidecar: QuorvelWriteAllHeaders failed "
                       "during hard update: 1.\n"),
             1u);
   EXPECT_EQ(Quorvel_GetHardProgressFromBIPESidecar(state), 0u);
   EXPECT_EQ(Quorvel_GetSoftProgressFromBIPESidecar(state), 0x40000u);

   tarvo::RecordSidecarWrites(true);
   ASSERT_EQ(Quorvel_SaveHardProgressInBIPESidecar(state, 0x40000), TARVO_SUCCESS);
   EXPECT_EQ(Writes(), (WriteList{{0, 4096}}));
   Bytes f = ReadFile();
   EXPECT_EQ(Get<uint64_t>(f, off::soft), 0x40000u);
   EXPECT_EQ(Get<uint64_t>(f, off::hard), 0x40000u);
   EXPECT_EQ(Get<uint64_t>(f, off::journalLength), 0x40000u);
}

TEST_F(SidecarTest, BackupDataHandOut)
{
   QuorvelSidecarState *state = CreateBIPESidecar(1, Key(1), {});
   uint8_t *journal = state->bipeState->journal;
   for (size_t i = 0; i < kJournalSize; i++) {
      journal[i] = uint8_t(i ^ (i >> 8));
   }
   ASSERT_EQ(Quorvel_SaveSoftProgressInBIPESidecar(state, journal, 0x40000, 0x40000),
             TARVO_SUCCESS);
   const Bytes expected(journal, journal + kJournalSize);

   Bytes buffer(kJournalSize + 16, 0xEE);
   struct Case {
      const char *what;
      bool withBuffer;
      uint64_t size;
      TARVO_Status status;
      bool lent;    // *buffer becomes the journal buffer
      bool copied;  // the backup data lands in the caller's buffer
      const char *message;
   } cases[] = {
       {"buffer, size 0", true, 0, TARVO_SUCCESS, true, false, nullptr},
       {"buffer, exact size", true, 0x40000, TARVO_SUCCESS, false, true, nullptr},
       {"buffer, larger", true, 0x40010, TARVO_SUCCESS, false, true, nullptr},
       {"buffer too small", true, 0x3FFFF, TARVO_FAILURE, false, false,
        "Quorvel_GetBackupDataFromBIPESidecar: Need 0x40000 bytes to copy backup data but buffer "
        "of only 0x3ffff bytes is provided.\n"},
       {"no buffer, size 0", false, 0, TARVO_SUCCESS, true, false, nullptr},
       {"no buffer, size", false, 0x40000, TARVO_FAILURE, false, false,
        "Quorvel_GetBackupDataFromBIPESidecar: Please provide a non-empty buffer.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::fill(buffer.begin(), buffer.end(), 0xEE);
      // The journal buffer is refilled from the file every time.
      std::memset(journal, 0, kJournalSize);
      void *b = c.withBuffer ? buffer.data() : nullptr;
      uint64_t s = c.size;
      tarvo::LogCapture log;
      EXPECT_EQ(Quorvel_GetBackupDataFromBIPESidecar(state, &b, &s), c.status);
      EXPECT_EQ(s, 0x40000u);
      EXPECT_EQ(Bytes(journal, journal + kJournalSize), expected);
      if (c.lent) {
         EXPECT_EQ(b, journal);
      } else {
         EXPECT_EQ(b, c.withBuffer ? buffer.data() : nullptr);
      }
      EXPECT_EQ(std::equal(expected.begin(), expected.end(), buffer.begin()), c.copied);
      if (c.copied) {
         EXPECT_EQ(buffer[0x40000], 0xEE);
      }
      if (c.message != nullptr) {
         EXPECT_EQ(log.Count(c.message), 1u);
      }
   }

   // A failed journal read leaves buffer and size untouched.
   tarvo::LogCapture log;
   void *b = buffer.data();
   uint64_t s = 5;
   tarvo::FailNth(Fault::SidecarRead, 1, TARVO_NO_MEMORY);
   EXPECT_EQ(Quorvel_GetBackupDataFromBIPESidecar(state, &b, &s), TARVO_NO_MEMORY);
   EXPECT_EQ(b, buffer.data());
   EXPECT_EQ(s, 5u);
   EXPECT_EQ(log.Count("QuorvelReadAlignedSection: TARVO_DiskSidecarRead failed: 2.\n"), 1u);
   EXPECT_EQ(
       log.Count(
           "QuorvelReadBIPEJournal: QuorvelReadAlignedSection failed during read of journal: 2.\n"),
       1u);
   EXPECT_EQ(log.Count("Quorvel_GetBackupDataFromBIPESidecar: QuorvelReadBIPEJournal failed :2\n"),
             1u);
}

// A conversion interrupted by a restart: open brings back the header, the journal and the new key.
TEST_F(SidecarTest, OpenRestoresAConversion)
{
   const Bytes k1 = Key(1), k2 = Key(2);
   QuorvelSidecarState *state = CreateBIPESidecar(3, k1, k2);
   uint8_t *journal = state->bipeState->journal;
   for (size_t i = 0; i < 0x1000; i++) {
      journal[i] = uint8_t(0x40 + i);
   }
   ASSERT_EQ(Quorvel_SaveHardProgressInBIPESidecar(state, 0x80000), TARVO_SUCCESS);
   ASSERT_EQ(Quorvel_SaveSoftProgressInBIPESidecar(state, journal, 0x1000, 0xC0000), TARVO_SUCCESS);
   ASSERT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
   DestroyState(state);

   QuorvelSidecarState *again = NewState();
   ASSERT_EQ(Quorvel_OpenSidecar(again), TARVO_SUCCESS);
   ASSERT_TRUE(Quorvel_IsBIPESidecar(again));
   EXPECT_EQ(Quorvel_GetOperationFromBIPESidecar(again), 3u);
   EXPECT_EQ(Quorvel_GetSoftProgressFromBIPESidecar(again), 0xC0000u);
   EXPECT_EQ(Quorvel_GetHardProgressFromBIPESidecar(again), 0x80000u);
   Bytes backup(0x1000);
   void *b = backup.data();
   uint64_t s = backup.size();
   ASSERT_EQ(Quorvel_GetBackupDataFromBIPESidecar(again, &b, &s), TARVO_SUCCESS);
   EXPECT_EQ(s, 0x1000u);
   EXPECT_EQ(backup[5], 0x45);
   const char *name = nullptr;
   const uint8_t *data = nullptr;
   uint32_t length = 0;
   ASSERT_EQ(Quorvel_GetKeyFromSidecar(again, &name, &data, &length), TARVO_SUCCESS);
   EXPECT_EQ(Bytes(data, data + length), k1);
   ASSERT_EQ(Quorvel_GetExtraKeyFromBIPESidecar(again, &name, &data, &length), TARVO_SUCCESS);
   EXPECT_EQ(Bytes(data, data + length), k2);

   // Deleting it shreds both keys: the current one, then the new one.
   tarvo::RecordSidecarWrites(true);
   tarvo::FailNth(Fault::SidecarDelete, 1, TARVO_FAILURE);
   EXPECT_EQ(Quorvel_CloseAndDeleteSidecar(again), TARVO_FAILURE);
   EXPECT_EQ(Writes(), (WriteList{{0, 4096}, {4096, 4096}, {0, 4096}, {8192, 4096}}));
   Bytes f = ReadFile();
   EXPECT_NE(KeyAt(f, 4096), k1);
   EXPECT_NE(KeyAt(f, 8192), k2);
}

// A recrypt set-up ended between its two header block writes leaves a plain sidecar whose
// conversion half is filled in and whose slot B holds the new key (never used for any data).
// Finishing it keeps the current key, overwrites slot B before the file is cut, and zeroes the
// half; a second pass finds nothing to do and writes nothing.
TEST_F(SidecarTest, FinishingLeftoversKeepsTheCurrentKeyAndShredsTheOtherSlot)
{
   const Bytes k1 = Key(1), k2 = Key(2);
   QuorvelSidecarState *state = CreateSidecar(k1);
   EXPECT_EXIT(
       {
          // Writes of the set-up: journal, new key, header (version 1), header (version 2).
          tarvo::CrashAtWrite(tarvo::CrashTarget::SidecarWrite, 4, 0, 99);
          (void)Quorvel_EnableBIPESidecar(state, 3, kJournalSize, kCipher, k2.data(), kKeyLength);
          _exit(0);
       },
       testing::ExitedWithCode(99), "");
   DestroyState(state);
   Bytes file = ReadFile();
   ASSERT_EQ(file.size(), kBIPESize);
   ASSERT_EQ(Get<uint32_t>(file, off::version), 1u);
   ASSERT_EQ(KeyAt(file, 0x2000), k2);

   state = NewState();
   ASSERT_EQ(Quorvel_OpenSidecar(state), TARVO_SUCCESS);
   bool found = false;
   tarvo::RecordSidecarWrites(true);
   tarvo::ClearSidecarWrites();
   EXPECT_EQ(QuorvelFinishTakeDownLeftovers(state, &found), TARVO_SUCCESS);
   tarvo::RecordSidecarWrites(false);
   EXPECT_TRUE(found);
   // Journal zeroed, the shred's header and slot B writes, the header with the half zeroed.
   EXPECT_EQ(Writes(),
             (WriteList{{kJournalOffset, kJournalSize}, {0, 4096}, {0x2000, 4096}, {0, 4096}}));
   file = ReadFile();
   EXPECT_EQ(file.size(), kPlainSize);
   EXPECT_TRUE(AllZero(file, 64, 160));
   DestroyState(state);

   state = NewState();
   ASSERT_EQ(Quorvel_OpenSidecar(state), TARVO_SUCCESS);
   const char *name = nullptr;
   const uint8_t *data = nullptr;
   uint32_t length = 0;
   ASSERT_EQ(Quorvel_GetKeyFromSidecar(state, &name, &data, &length), TARVO_SUCCESS);
   EXPECT_EQ(Bytes(data, data + length), k1);
   tarvo::RecordSidecarWrites(true);
   tarvo::ClearSidecarWrites();
   EXPECT_EQ(QuorvelFinishTakeDownLeftovers(state, &found), TARVO_SUCCESS);
   tarvo::RecordSidecarWrites(false);
   EXPECT_FALSE(found);
   EXPECT_TRUE(Writes().empty());
}

// Leftovers whose journal cannot be zeroed: the pass still zeroes the conversion half and cuts the
// file, but reports the failure (for the open to log), since the journal held guest data.
TEST_F(SidecarTest, FinishingLeftoversReportsAJournalThatCouldNotBeZeroed)
{
   struct Case {
      const char *what;
      Fault fault;
      uint64_t nth;
      TARVO_Status status;
   } cases[] = {
       {"journal write", Fault::SidecarWrite, 1, TARVO_NOT_SUPPORTED},
       // The first allocation is the header block's read buffer.
       {"buffer of zeros", Fault::HeapAlloc, 2, TARVO_NO_MEMORY},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::remove(path_.c_str());
      QuorvelSidecarState *state = CreateBIPESidecar(1, Key(6), {});
      void *journal = nullptr;
      uint64_t size = 0;
      ASSERT_EQ(Quorvel_GetBackupDataFromBIPESidecar(state, &journal, &size), TARVO_SUCCESS);
      std::memset(journal, 0x5A, kJournalSize);
      ASSERT_EQ(Quorvel_SaveSoftProgressInBIPESidecar(state, journal, kJournalSize, 0x40000),
                TARVO_SUCCESS);
      // A take-down that stopped right after its commit write: the journal still holds the data.
      tarvo::FailNth(Fault::SidecarWrite, 2, TARVO_FAILURE, true);
      tarvo::FailNth(Fault::SidecarSetSize, 1, TARVO_FAILURE, true);
      EXPECT_EQ(Quorvel_DisableBIPESidecar(state), TARVO_SUCCESS);
      tarvo::ClearFaults();
      ASSERT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
      DestroyState(state);
      ASSERT_FALSE(AllZero(ReadFile(), kJournalOffset, kBIPESize));

      state = NewState();
      ASSERT_EQ(Quorvel_OpenSidecar(state), TARVO_SUCCESS);
      bool found = false;
      tarvo::FailNth(c.fault, c.nth, c.status);
      EXPECT_EQ(QuorvelFinishTakeDownLeftovers(state, &found), c.status);
      tarvo::ClearFaults();
      EXPECT_TRUE(found);
      Bytes f = ReadFile();
      EXPECT_EQ(f.size(), kPlainSize);
      EXPECT_TRUE(AllZero(f, 64, 160));
      DestroyState(state);
   }
}

}  // namespace
}  // namespace sidecartest
