// The sidecar state and file: layout of a new sidecar, open, close, delete with shredding, keys,
// flags, and failures injected through the stand-in.
#include "tests/encryption/sidecar/sidecar_fixture.h"

#include "encryption/sidecar/format.h"

#include <sys/stat.h>

namespace sidecartest {
namespace {

using tarvo::Fault;

// Pins the on-disk format byte by byte, reading the file directly so that a matching mistake in
// the store's writer and reader cannot hide.
TEST_F(SidecarTest, NewSidecarLayout)
{
   const Bytes key = Key(7);
   tarvo::RecordSidecarWrites(true);
   QuorvelSidecarState *state = CreateSidecar(key, 1);
   // Header block first, then the key section.
   EXPECT_EQ(Writes(), (WriteList{{0, 4096}, {4096, 4096}}));

   Bytes f = ReadFile();
   ASSERT_EQ(f.size(), kPlainSize);
   EXPECT_EQ(std::memcmp(f.data(), "QUORVELS", 8), 0);
   EXPECT_EQ(Get<uint32_t>(f, off::version), 1u);
   EXPECT_EQ(Get<uint64_t>(f, off::flags), 1u);
   EXPECT_EQ(Get<uint64_t>(f, off::keyOffset), 4096u);
   EXPECT_EQ(Get<uint32_t>(f, off::keyLength), kSectionLength);
   // The digest covers the 85 bytes of the section, not the 4096-byte block it is padded to.
   Digest d = Sha256(f.data() + 4096, kSectionLength);
   EXPECT_EQ(std::memcmp(f.data() + off::keyHash, d.data(), 32), 0);
   // The header's fields end at 64, where the key hash (32 + 32) stops. In a plain sidecar the
   // conversion fields that would follow stay zero.
   EXPECT_TRUE(AllZero(f, 64, 4096));
   // Name field zero-filled to 17 bytes, length, raw key, zero padding.
   EXPECT_EQ(std::memcmp(f.data() + 4096, "XTS-AES-256\0\0\0\0\0\0", 17), 0);
   // The length sits right after the 17-byte name, and the key starts at 17 + 4 = 21.
   EXPECT_EQ(Get<uint32_t>(f, 4096 + 17), kKeyLength);
   EXPECT_EQ(Bytes(f.begin() + 4096 + 21, f.begin() + 4096 + 85), key);
   EXPECT_TRUE(AllZero(f, 4096 + 85, 8192));
   struct stat st;
   ASSERT_EQ(stat(path_.c_str(), &st), 0);
   // The file holds the raw key, so only its owner may read or write it.
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_NE(state->sidecarHandle, nullptr);
}

// Follows one state through open, repeated open, close, repeated close and reopen, checking what
// is kept in memory at each step.
TEST_F(SidecarTest, OpenReadsKeyAndFlagsOnce)
{
   const Bytes key = Key(3);
   // The first state is closed but stays listed, so the fixture destroys it later. The file is
   // then read into a new state that has never seen the key.
   ASSERT_EQ(Quorvel_CloseSidecar(CreateSidecar(key, 1)), TARVO_SUCCESS);

   QuorvelSidecarState *state = NewState();
   ASSERT_EQ(Quorvel_OpenSidecar(state), TARVO_SUCCESS);
   const char *name = nullptr;
   const uint8_t *data = nullptr;
   uint32_t length = 0;
   ASSERT_EQ(Quorvel_GetKeyFromSidecar(state, &name, &data, &length), TARVO_SUCCESS);
   EXPECT_STREQ(name, kCipher);
   ASSERT_EQ(length, kKeyLength);
   EXPECT_EQ(Bytes(data, data + length), key);
   EXPECT_EQ(Quorvel_GetSidecarFlags(state), 1u);
   EXPECT_FALSE(Quorvel_IsBIPESidecar(state));

   // Already open: nothing is read again.
   uint64_t reads = tarvo::OpCount(Fault::SidecarRead);
   EXPECT_EQ(Quorvel_OpenSidecar(state), TARVO_SUCCESS);
   // An equal read count shows that the second open returned early instead of loading the file
   // again.
   EXPECT_EQ(tarvo::OpCount(Fault::SidecarRead), reads);

   // Closed twice is fine; the key stays in memory.
   EXPECT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
   EXPECT_EQ(state->sidecarHandle, nullptr);
   EXPECT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
   EXPECT_NE(state->keySection, nullptr);
   // Reopening the same state replaces the key section with the file's.
   EXPECT_EQ(Quorvel_OpenSidecar(state), TARVO_SUCCESS);
   // The pointers are fetched again because the reopen replaced the key section that the earlier
   // ones pointed into.
   ASSERT_EQ(Quorvel_GetKeyFromSidecar(state, &name, &data, &length), TARVO_SUCCESS);
   EXPECT_EQ(Bytes(data, data + length), key);
}

// Covers two ways an open can fail: no file at all, and an error injected into the framework's
// open. Both statuses must reach the caller unchanged.
TEST_F(SidecarTest, OpenWithoutSidecarIsNotFound)
{
   QuorvelSidecarState *state = NewState();
   tarvo::LogCapture log;
   EXPECT_EQ(Quorvel_OpenSidecar(state), TARVO_NOT_FOUND);
   EXPECT_EQ(log.Count("Quorvel_OpenSidecar: TARVO_DiskSidecarOpen failed: File not found.\n"), 1u);
   EXPECT_EQ(state->sidecarHandle, nullptr);

   // The count starts when the fault is armed, so 1 means the next open, although one was already
   // made above.
   tarvo::FailNth(Fault::SidecarOpen, 1, TARVO_NO_MEMORY);
   EXPECT_EQ(Quorvel_OpenSidecar(state), TARVO_NO_MEMORY);
   // Not found is logged as text, while this status is logged as its number, 2.
   EXPECT_EQ(log.Count("Quorvel_OpenSidecar: TARVO_DiskSidecarOpen failed: 2.\n"), 1u);
}

// Checks the limits on cipher name and key size from both sides, and that a state accepts a key
// only once.
TEST_F(SidecarTest, KeyRules)
{
   QuorvelSidecarState *state = NewState();
   const Bytes key = Key(1);
   const char *name = nullptr;
   const uint8_t *data = nullptr;
   uint32_t length = 0;
   tarvo::LogCapture log;

   EXPECT_EQ(Quorvel_GetKeyFromSidecar(state, &name, &data, &length), TARVO_BAD_PARAM);
   EXPECT_TRUE(log.Contains("has no key, failing.\n"));
   // This name has 17 characters. The field is 17 bytes including the terminator, so 16 is the
   // longest name that fits.
   EXPECT_EQ(Quorvel_SetKeyInSidecar(state, "ABCDEFGHIJKLMNOPQ", key.data(), kKeyLength),
             TARVO_BAD_PARAM);
   EXPECT_EQ(log.Count("QuorvelCreateSidecarKey: Ciphername of ABCDEFGHIJKLMNOPQ is too long.\n"),
             1u);
   EXPECT_EQ(log.Count("Quorvel_SetKeyInSidecar: QuorvelCreateSidecarKey failed with 3.\n"), 1u);
   // A refused key leaves the state without one, so a valid key can still be set below.
   EXPECT_EQ(state->keySection, nullptr);

   // One byte too many: 21 + 1048556 = 1048577, which is 0x100001.
   Bytes big(1048556, 0x5A);
   EXPECT_EQ(Quorvel_SetKeyInSidecar(state, kCipher, big.data(), uint32_t(big.size())),
             TARVO_BAD_PARAM);
   EXPECT_EQ(
       log.Count("QuorvelCreateSidecarKey: Key section will be too large (0x100001 > 0x100000).\n"),
       1u);
   EXPECT_EQ(state->keySection, nullptr);

   // The largest key fills a section of exactly 0x100000 bytes.
   big.resize(1048555);
   // Uses the longest name together with the largest key, so both limits are met at once: 21 +
   // 1048555 = 0x100000.
   ASSERT_EQ(Quorvel_SetKeyInSidecar(state, "ABCDEFGHIJKLMNOP", big.data(), uint32_t(big.size())),
             TARVO_SUCCESS);
   EXPECT_EQ(uint64_t(state->sidecarHeader.keySectionLength), 0x100000u);
   EXPECT_EQ(uint64_t(state->sidecarHeader.keySectionOffset), 4096u);
   ASSERT_EQ(Quorvel_GetKeyFromSidecar(state, &name, &data, &length), TARVO_SUCCESS);
   EXPECT_STREQ(name, "ABCDEFGHIJKLMNOP");
   EXPECT_EQ(length, 1048555u);
   // Nothing reaches a file until the sidecar is created.
   EXPECT_FALSE(FileExists());

   // Name and key are valid here; the call is refused only because the state already holds a key.
   EXPECT_EQ(Quorvel_SetKeyInSidecar(state, kCipher, key.data(), kKeyLength), TARVO_BAD_PARAM);
   EXPECT_TRUE(log.Contains("already has a key, failing.\n"));

   // A sidecar holding the largest key opens again.
   ASSERT_EQ(Quorvel_CreateSidecar(state), TARVO_SUCCESS);
   // The section is already a multiple of 4096, so no padding follows it.
   EXPECT_EQ(FileSize(), 4096u + 0x100000u);
   ASSERT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
   QuorvelSidecarState *again = NewState();
   ASSERT_EQ(Quorvel_OpenSidecar(again), TARVO_SUCCESS);
   ASSERT_EQ(Quorvel_GetKeyFromSidecar(again, &name, &data, &length), TARVO_SUCCESS);
   EXPECT_EQ(Bytes(data, data + length), big);
}

// Setting flags changes the header in memory, and a separate save writes it. The test compares the
// file before and after the save to keep the two steps apart.
TEST_F(SidecarTest, FlagsChangeMemoryUntilSaved)
{
   QuorvelSidecarState *state = CreateSidecar(Key(1));
   tarvo::LogCapture log;
   uint64_t writes = tarvo::OpCount(Fault::SidecarWrite);

   // A refused value must leave the old flags in place, which the next read of them confirms.
   EXPECT_EQ(Quorvel_SetSidecarFlags(state, 2), TARVO_BAD_PARAM);
   EXPECT_EQ(log.Count("Quorvel_SetSidecarFlags: Attempt to set invalid flags 0x2.\n"), 1u);
   EXPECT_EQ(Quorvel_GetSidecarFlags(state), 0u);
   EXPECT_EQ(Quorvel_SetSidecarFlags(state, 1), TARVO_SUCCESS);
   EXPECT_EQ(Quorvel_GetSidecarFlags(state), 1u);
   EXPECT_EQ(tarvo::OpCount(Fault::SidecarWrite), writes);
   EXPECT_EQ(Get<uint64_t>(ReadFile(), off::flags), 0u);

   tarvo::RecordSidecarWrites(true);
   ASSERT_EQ(Quorvel_SaveSidecarFlags(state), TARVO_SUCCESS);
   // Saving flags rewrites the header block alone; the key section is not touched.
   EXPECT_EQ(Writes(), (WriteList{{0, 4096}}));
   EXPECT_EQ(Get<uint64_t>(ReadFile(), off::flags), 1u);

   // One failed write is reported by four functions in turn, from the aligned write up to the
   // save, and the status passes through them unchanged.
   tarvo::FailNth(Fault::SidecarWrite, 1, TARVO_FAILURE);
   EXPECT_EQ(Quorvel_SaveSidecarFlags(state), TARVO_FAILURE);
   EXPECT_EQ(log.Count("QuorvelWriteAlignedSection: TARVO_DiskSidecarWrite failed: 1.\n"), 1u);
   EXPECT_EQ(log.Count("QuorvelWriteSection: QuorvelWriteAlignedSection for tbuf failed: 1.\n"),
             1u);
   EXPECT_EQ(log.Count("QuorvelWriteAllHeaders: QuorvelWriteSection for headers failed: 1.\n"), 1u);
   EXPECT_EQ(log.Count("Quorvel_SaveSidecarFlags: QuorvelWriteAllHeaders failed 1.\n"), 1u);
}

// Runs a create that fails at successive points. Once the framework has created the sidecar, a
// later failure leaves the handle in the state, and the caller has to close it.
TEST_F(SidecarTest, CreateFailuresKeepTheSidecarOpen)
{
   struct Case {
      Fault fault;
      uint64_t nth;
      const char *message;
      bool open;
   } cases[] = {
       {Fault::SidecarCreate, 1, "Quorvel_CreateSidecar: TARVO_DiskSidecarCreate failed: 1.\n",
        false},
       {Fault::SidecarWrite, 1, "Quorvel_CreateSidecar: QuorvelWriteAllHeaders failed: 1.\n", true},
       {Fault::SidecarWrite, 2, "Quorvel_CreateSidecar: QuorvelWriteSidecarKey failed: 1.\n", true},
       {Fault::HeapAlloc, 1, "Quorvel_CreateSidecar: QuorvelWriteAllHeaders failed: 2.\n", true},
   };
   // The write rows follow the write order: the first write is the header, the second the key
   // section. In the allocation row the log shows status 2 although TARVO_FAILURE was armed, so
   // that failure is reported as out of memory.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.message);
      // An earlier row may have left its file behind, and each create must start without one.
      std::remove(path_.c_str());
      QuorvelSidecarState *state = NewState();
      // The key is set before the fault is armed, so its own allocation does not use up the heap
      // fault.
      ASSERT_EQ(Quorvel_SetKeyInSidecar(state, kCipher, Key(1).data(), kKeyLength), TARVO_SUCCESS);
      tarvo::LogCapture log;
      tarvo::FailNth(c.fault, c.nth, TARVO_FAILURE);
      TARVO_Status status = Quorvel_CreateSidecar(state);
      // Faults are cleared before the close, so that a fault that did not fire cannot disturb the
      // cleanup.
      tarvo::ClearFaults();
      EXPECT_NE(status, TARVO_SUCCESS);
      EXPECT_EQ(log.Count(c.message), 1u);
      EXPECT_EQ(state->sidecarHandle != nullptr, c.open);
      // In the first row no handle was ever opened, and closing must succeed there too.
      EXPECT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
      DestroyState(state);
   }
   // No key yet: nothing is created.
   std::remove(path_.c_str());
   EXPECT_EQ(Quorvel_CreateSidecar(NewState()), TARVO_BAD_PARAM);
   EXPECT_FALSE(FileExists());
}

// After a failed close the state must still hold its handle; otherwise nobody could retry and the
// sidecar would stay open.
TEST_F(SidecarTest, FailedCloseKeepsTheHandle)
{
   QuorvelSidecarState *state = CreateSidecar(Key(1));
   tarvo::LogCapture log;
   tarvo::FailNth(Fault::SidecarClose, 1, TARVO_FAILURE);
   EXPECT_EQ(Quorvel_CloseSidecar(state), TARVO_FAILURE);
   EXPECT_EQ(log.Count("Quorvel_CloseSidecar: TARVO_DiskSidecarClose failed: 1.\n"), 1u);
   EXPECT_NE(state->sidecarHandle, nullptr);
   EXPECT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
}

// Shredding writes through the open handle. With the sidecar closed, the delete skips it and
// removes the file without a single write.
TEST_F(SidecarTest, DeleteOfClosedSidecarSkipsShredding)
{
   QuorvelSidecarState *state = CreateSidecar(Key(1));
   ASSERT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
   uint64_t writes = tarvo::OpCount(Fault::SidecarWrite);
   tarvo::LogCapture log;
   EXPECT_EQ(Quorvel_CloseAndDeleteSidecar(state), TARVO_SUCCESS);
   EXPECT_EQ(log.Count("Quorvel_CloseAndDeleteSidecar: Quorvel sidecar is not open. We will skip "
                       "shredding the key and will just delete the sidecar file.\n"),
             1u);
   EXPECT_EQ(tarvo::OpCount(Fault::SidecarWrite), writes);
   EXPECT_FALSE(FileExists());
}

TEST_F(SidecarTest, DeleteShredsTheKeyBeforeAFailedDelete)
{
   const Bytes key = Key(9);
   QuorvelSidecarState *state = CreateSidecar(key);
   const Bytes before = ReadFile();
   tarvo::RecordSidecarWrites(true);
   // Making the delete fail leaves the shredded file on disk, where its contents can be checked.
   tarvo::FailNth(Fault::SidecarDelete, 1, TARVO_FAILURE);
   {
      tarvo::LogCapture log;
      EXPECT_EQ(Quorvel_CloseAndDeleteSidecar(state), TARVO_FAILURE);
      EXPECT_EQ(
          log.Count("Quorvel_CloseAndDeleteSidecar: Quorvel sidecar is open. We will shred the "
                    "key, close the sidecar, and then delete it.\n"),
          1u);
      EXPECT_EQ(log.Count("Quorvel_CloseAndDeleteSidecar: TARVO_DiskSidecarDelete failed: 1.\n"),
                1u);
   }
   // The damaged digest first, then the overwritten key section.
   EXPECT_EQ(Writes(), (WriteList{{0, 4096}, {4096, 4096}}));
   // The close came before the delete, so the handle is gone even though the delete failed.
   EXPECT_EQ(state->sidecarHandle, nullptr);
   ASSERT_TRUE(FileExists());
   Bytes after = ReadFile();
   ASSERT_EQ(after.size(), before.size());
   // Name field and length as they were; key data replaced.
   EXPECT_EQ(std::memcmp(after.data() + 4096, before.data() + 4096, 21), 0);
   EXPECT_NE(Bytes(after.begin() + 4096 + 21, after.begin() + 4096 + 85), key);
   EXPECT_TRUE(AllZero(after, 4096 + 85, 8192));
   // Compares bytes 33 to 63, so only the first digest byte, at 32, may differ from before.
   EXPECT_EQ(std::memcmp(after.data() + off::keyHash + 1, before.data() + off::keyHash + 1, 31), 0);
   // The random key bytes are not a copy of anything in memory: a fresh random key is unlikely to
   // share more than a few bytes with the old one.
   int same = 0;
   for (size_t i = 0; i < kKeyLength; i++) {
      same += after[4096 + 21 + i] == key[i];
   }
   // A random byte matches with chance 1 in 256, so about 0.25 matches are expected over 64 bytes;
   // 8 leaves ample room.
   EXPECT_LT(same, 8);

   QuorvelSidecarState *again = NewState();
   tarvo::LogCapture log;
   // The shredded key no longer matches the stored digest, so the open fails and must close the
   // handle it had obtained.
   EXPECT_EQ(Quorvel_OpenSidecar(again), TARVO_FAILURE);
   EXPECT_EQ(log.Count("QuorvelReadSidecarKey: Hash of read key does not match hash stored in "
                       "header. Key is probably corrupt.\n"),
             1u);
   EXPECT_EQ(again->sidecarHandle, nullptr);
}

// Orders the failures of a delete by weight: a failed shred is logged and passed over, while a
// failed close ends the call with the file still there.
TEST_F(SidecarTest, DeleteStopsOnlyAtAFailedClose)
{
   QuorvelSidecarState *state = CreateSidecar(Key(1));
   tarvo::LogCapture log;
   // Shredding fails at both of its writes, which does not stop the delete...
   tarvo::FailNth(Fault::SidecarWrite, 1, TARVO_FAILURE, true);
   // This fault is armed beside the write fault. The status differs from the shred's, so the
   // result shows which failure was returned.
   tarvo::FailNth(Fault::SidecarClose, 1, TARVO_NO_MEMORY);
   // ...but a failed close does.
   EXPECT_EQ(Quorvel_CloseAndDeleteSidecar(state), TARVO_NO_MEMORY);
   EXPECT_EQ(log.Count("QuorvelShredSidecarKey: QuorvelWriteAllHeaders failed: 1. Ignoring failure "
                       "and proceeding with key section overwrite.\n"),
             1u);
   EXPECT_EQ(log.Count("Quorvel_CloseAndDeleteSidecar: TARVOShredSidecarKey failed: 1. We will "
                       "ignore the failure and delete the disk anyways.\n"),
             1u);
   EXPECT_EQ(log.Count("Quorvel_CloseAndDeleteSidecar: TARVO_DiskSidecarClose failed: 2.\n"), 1u);
   // With the handle kept, the second call below takes the open path again, shredding included.
   EXPECT_NE(state->sidecarHandle, nullptr);
   EXPECT_TRUE(FileExists());
   // The write fault was armed to go on failing, so it has to be cleared before the retry.
   tarvo::ClearFaults();
   EXPECT_EQ(Quorvel_CloseAndDeleteSidecar(state), TARVO_SUCCESS);
   EXPECT_FALSE(FileExists());
}

// Every heap allocation and every sidecar read of an open fails in turn; each failed open leaves
// no handle, nothing allocated and the file as it was, and the loop ends with a good open.
TEST_F(SidecarTest, OpenSurvivesEveryAllocationAndReadFailure)
{
   // Operation 3 stores a second key and conversion state, so the open goes through more
   // allocations and reads than a plain sidecar would need.
   QuorvelSidecarState *maker = CreateBIPESidecar(3, Key(1), Key(2));
   ASSERT_EQ(Quorvel_CloseSidecar(maker), TARVO_SUCCESS);
   // The maker's memory must be back on the heap, or the byte count compared in the loop would
   // never equal recordBytes_.
   DestroyState(maker);
   const Bytes file = ReadFile();
   for (Fault fault : {Fault::HeapAlloc, Fault::SidecarRead}) {
      // Each round fails the k-th operation of one kind. Once k is larger than the number an open
      // makes, the fault does not fire, the open succeeds and the loop moves to the next kind.
      for (uint64_t k = 1;; k++) {
         SCOPED_TRACE(k);
         // Created before the fault is armed, so the state's own allocation is not counted.
         QuorvelSidecarState *state = NewState();
         ASSERT_NE(state, nullptr);
         tarvo::FailNth(fault, k, TARVO_NO_MEMORY);
         TARVO_Status status = Quorvel_OpenSidecar(state);
         tarvo::ClearFaults();
         if (status == TARVO_SUCCESS) {
            EXPECT_TRUE(Quorvel_IsBIPESidecar(state));
            EXPECT_EQ(Quorvel_CloseSidecar(state), TARVO_SUCCESS);
            DestroyState(state);
            break;
         }
         EXPECT_EQ(status, TARVO_NO_MEMORY);
         EXPECT_EQ(state->sidecarHandle, nullptr);
         // A version 2 header never stands in memory without its conversion state.
         EXPECT_EQ(Quorvel_IsBIPESidecar(state), state->bipeState != nullptr);
         DestroyState(state);
         // Checked after the state is destroyed, so any extra bytes were left behind by the failed
         // open.
         EXPECT_EQ(pd_->localHeapBytesUsed.load(), recordBytes_);
         EXPECT_EQ(ReadFile(), file);
         // Stops the loop if opens keep failing with no fault reached; a good open is expected
         // within 50 rounds.
         ASSERT_LT(k, 50u);
      }
   }
}

}  // namespace
}  // namespace sidecartest
