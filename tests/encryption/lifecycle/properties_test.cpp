// AllowCleartextFilters parsing, environment answer, requirements, properties get/set and the
// operation guards of the encryption filter.
#include "tests/encryption/lifecycle/fixture.h"

#include "encryption/private_data.h"

#include <pthread.h>

#include <string>
#include <vector>

namespace quorveltest {
namespace {

// Checks how the encryption filter reads, stores and reports its AllowCleartextFilters property,
// and when it refuses disk operations. The parsing tests hand lists straight to the filter's
// callbacks with a null handle, so they need no disk. The later tests attach a disk and follow the
// value from the attach list through the sidecar flags to what a get returns, or put the disk in a
// state that triggers a guard. Log lines are compared word for word, so a change to the filter's
// wording must be made here too.
const char kInvalid[] =
    "QuorvelPropertiesGetValues: Invalid or missing filter properties provided. But instead of "
    "failing, we will assume the default for our single property (AllowCleartextFilters = "
    "False).\n";
const char kFoundTrue[] =
    "QuorvelPropertiesGetValues: Found AllowCleartextFilters property, it is True.\n";
// Also logged for a value such as "yes" or "true": the name was found, but anything other than an
// exact "True" counts as False.
const char kFoundFalse[] =
    "QuorvelPropertiesGetValues: Found AllowCleartextFilters property, it is False.\n";

// A raw framework list: null entries in name or value are possible here, unlike with Properties.
struct RawList {
   std::vector<TARVO_Property> records;
   std::vector<TARVO_Property *> pointers;
   // Rebuilds the pointers on each call because they point into records; the result is good until
   // either vector changes or the object goes. With no records it still returns an array holding
   // the null terminator, which is not the same input as a null list.
   TARVO_PropertyList
   List()
   {
      pointers.clear();
      for (TARVO_Property &r : records) {
         pointers.push_back(&r);
      }
      pointers.push_back(nullptr);
      return pointers.data();
   }
};

struct ParseCase {
   const char *what;
   std::vector<TARVO_Property> records;
   // Passes a null pointer in place of the list, which empty records cannot express.
   bool nullList;
   bool expected;
   const char *message;
};

class QuorvelPropertiesTest : public EncryptionDiskTest {};

TEST_F(QuorvelPropertiesTest, ParsesAllowCleartextFiltersExactly)
{
   // Name and value are both case-sensitive but fail differently: a lower-case "true" is found and
   // read as False, while a lower-case name is not found at all. Two usable entries are invalid
   // even when they agree, so True twice gives False. An entry with a null value is skipped before
   // that count, so null followed by True still gives True.
   const std::vector<ParseCase> cases = {
       {"exact True", {{"AllowCleartextFilters", "True"}}, false, true, kFoundTrue},
       {"exact False", {{"AllowCleartextFilters", "False"}}, false, false, kFoundFalse},
       {"lower-case value", {{"AllowCleartextFilters", "true"}}, false, false, kFoundFalse},
       {"other value", {{"AllowCleartextFilters", "yes"}}, false, false, kFoundFalse},
       {"with others",
        {{"x", "y"}, {"AllowCleartextFilters", "True"}, {"z", "w"}},
        false,
        true,
        kFoundTrue},
       {"twice, same value",
        {{"AllowCleartextFilters", "True"}, {"AllowCleartextFilters", "True"}},
        false,
        false,
        kInvalid},
       {"twice, mixed",
        {{"AllowCleartextFilters", "False"}, {"AllowCleartextFilters", "True"}},
        false,
        false,
        kInvalid},
       {"lower-case name", {{"allowcleartextfilters", "True"}}, false, false, kInvalid},
       {"only others", {{"limit", "100"}}, false, false, kInvalid},
       {"empty list", {}, false, false, kInvalid},
       {"null list", {}, true, false, kInvalid},
       {"null value skipped",
        {{"AllowCleartextFilters", nullptr}, {"AllowCleartextFilters", "True"}},
        false,
        true,
        kFoundTrue},
       {"null name skipped", {{nullptr, "True"}}, false, false, kInvalid},
   };
   for (const ParseCase &c : cases) {
      SCOPED_TRACE(c.what);
      // Copies the records because the cases are const and the framework list needs pointers to
      // mutable properties.
      RawList raw{c.records, {}};
      TARVO_PropertyList list = c.nullList ? nullptr : raw.List();
      TARVO_EnvItem item = {};
      item.typeBits = TARVO_DISK_FILTER_ENV_CLEARTEXT_FILTERS;
      // Neither 0 nor 1, so an item the callback left alone would fail whichever answer is
      // expected.
      item.supported = 7;
      TARVO_EnvItem *env[] = {&item, nullptr};
      tarvo::LogCapture log;
      Callbacks()->environmentValid(nullptr, list, env);
      EXPECT_EQ(item.supported, c.expected ? 1 : 0);
      EXPECT_EQ(log.Count(c.message), 1u);
      // Properties valid accepts every list; a bad one is only reported.
      EXPECT_EQ(Callbacks()->propertiesValid(nullptr, list), TARVO_SUCCESS);
      // The capture spans both calls, so the count going from 1 to 2 shows that propertiesValid
      // logs the same verdict once itself.
      EXPECT_EQ(log.Count(c.message), 2u);
   }
}

// The cleartext flag is tested as a bit, not by equality: c carries a second bit and is still
// answered, while a lacks the flag and keeps its 9.
TEST_F(QuorvelPropertiesTest, EnvironmentWritesOnlyCleartextItems)
{
   TARVO_EnvItem a = {}, b = {}, c = {};
   a.typeBits = 0x2;
   a.supported = 9;
   b.typeBits = TARVO_DISK_FILTER_ENV_CLEARTEXT_FILTERS;
   c.typeBits = TARVO_DISK_FILTER_ENV_CLEARTEXT_FILTERS | 0x4;
   TARVO_EnvItem *env[] = {&a, &b, &c, nullptr};
   tarvo::Properties props{{"AllowCleartextFilters", "True"}};
   tarvo::LogCapture log;
   Callbacks()->environmentValid(nullptr, props.List(), env);
   EXPECT_EQ(a.supported, 9);
   EXPECT_EQ(b.supported, 1);
   EXPECT_EQ(c.supported, 1);
   // One line for b and one for c, whereas Enter and Exit appear once per call however many items
   // there are.
   EXPECT_EQ(log.Count("QuorvelDiskEnvironmentValid: Saw TARVO_DISK_FILTER_ENV_CLEARTEXT_FILTERS, "
                       "setting env->supported to True.\n"),
             2u);
   EXPECT_EQ(log.Count("QuorvelDiskEnvironmentValid: Enter.\n"), 1u);
   EXPECT_EQ(log.Count("QuorvelDiskEnvironmentValid: Exit.\n"), 1u);

   // A null environment list is walked as empty.
   Callbacks()->environmentValid(nullptr, props.List(), nullptr);

   // Through the driver API, with the default.
   std::unique_ptr<tarvo::Disk> disk = NewDisk();
   // Starts as true so that the false below has to come from the call.
   bool supported = true;
   ASSERT_EQ(disk->EnvironmentValid(filter_, {}, &supported), TARVO_SUCCESS);
   EXPECT_FALSE(supported);
}

TEST_F(QuorvelPropertiesTest, ReportsMemoryRequirements)
{
   TARVO_Requirements req;
   // Filled with a non-zero pattern so that the zero reserved fields prove the filter writes them.
   memset(&req, 0xAB, sizeof(req));
   tarvo::LogCapture log;
   ASSERT_EQ(tarvo::Requirements(filter_, &req), TARVO_SUCCESS);
   EXPECT_EQ(req.reserved1, 0u);
   EXPECT_EQ(req.reserved2, 0u);
   // 0x3000000 is 50331648 (48 MiB) and 0x10000000 is 268435456 (256 MiB), the same two figures
   // the log line prints in decimal.
   EXPECT_EQ(req.requiredStaticMemory, 0x3000000u);
   EXPECT_EQ(req.requiredGlobalStaticMemory, 0x10000000u);
   EXPECT_EQ(log.Count("QuorvelDiskRequirements: requiredStaticMemory is 50331648, "
                       "requiredGlobalStaticMemory is 268435456.\n"),
             1u);
}

// The attach list decides the stored flag; open and properties get show it; a set is written to
// the sidecar and survives a reopen.
TEST_F(QuorvelPropertiesTest, ValueTravelsThroughSidecarFlags)
{
   struct Case {
      const char *what;
      tarvo::Properties attach;
      const char *afterOpen;
      const char *set;
      // Expected right after the set as well as after the reopen.
      const char *afterReopen;
   };
   // In the last case both strings are normalised: "true" at attach is reported as "False", and
   // setting "TRUE" succeeds but stores False, so a get never echoes the caller's spelling.
   const std::vector<Case> cases = {
       {"default, set True", {}, "False", "True", "True"},
       {"True, set False", {{"AllowCleartextFilters", "True"}}, "True", "False", "False"},
       {"lower-case, set junk", {{"AllowCleartextFilters", "true"}}, "False", "TRUE", "False"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true, c.attach);
      // Read before the open, so the flag must already have been written by the attach.
      EXPECT_EQ(SidecarFlags(), std::string(c.afterOpen) == "True" ? 1u : 0u);
      ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
      tarvo::Properties got;
      ASSERT_EQ(disk->PropertiesGet(filter_, &got), TARVO_SUCCESS);
      ASSERT_EQ(got.Items().size(), 1u);
      EXPECT_EQ(got.Items()[0].first, "AllowCleartextFilters");
      EXPECT_EQ(got.Items()[0].second, c.afterOpen);

      ASSERT_EQ(disk->PropertiesSet(filter_, {{"AllowCleartextFilters", c.set}}), TARVO_SUCCESS);
      // Read while the disk is still open: the set itself writes the sidecar and does not leave it
      // to the close.
      EXPECT_EQ(SidecarFlags(), std::string(c.afterReopen) == "True" ? 1u : 0u);
      ASSERT_EQ(disk->PropertiesGet(filter_, &got), TARVO_SUCCESS);
      EXPECT_EQ(got.Items()[0].second, c.afterReopen);
      ASSERT_EQ(disk->Close(), TARVO_SUCCESS);

      // Closing drops the private data, so the value read after this open has to come from the
      // sidecar.
      ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
      ASSERT_EQ(disk->PropertiesGet(filter_, &got), TARVO_SUCCESS);
      EXPECT_EQ(got.Items()[0].second, c.afterReopen);
      ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
      ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
      // Checked per case, so the trace names the case that leaked.
      ExpectNoLeaks();
   }
}

TEST_F(QuorvelPropertiesTest, SetRefusedWhileSidecarIsBeingModified)
{
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   // Exists only between open and close, so the pointer must not be used after the Close below.
   auto *pd = static_cast<QuorvelPrivateData *>(PrivateData(disk.get()));
   ASSERT_NE(pd, nullptr);
   // What a conversion run or a replay holds for its whole length.
   pthread_mutex_lock(&pd->mutex);
   pd->bipeRun.sidecarBeingModified = true;
   // Released before calling the filter, so the refusal comes from the flag alone and not from a
   // held lock.
   pthread_mutex_unlock(&pd->mutex);

   tarvo::LogCapture log;
   EXPECT_EQ(disk->PropertiesSet(filter_, {{"AllowCleartextFilters", "True"}}), TARVO_REFUSED);
   EXPECT_EQ(log.Count("QuorvelDiskPropertiesSet: Cannot set properties while sidecar is being "
                       "modified.\n"),
             1u);
   tarvo::Properties got;
   ASSERT_EQ(disk->PropertiesGet(filter_, &got), TARVO_SUCCESS);
   // A get still works while the flag is up, and shows that the refused set left the attach
   // default in place.
   EXPECT_EQ(got.Items()[0].second, "False");

   pthread_mutex_lock(&pd->mutex);
   pd->bipeRun.sidecarBeingModified = false;
   pthread_mutex_unlock(&pd->mutex);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   ExpectNoLeaks();
}

// A failed sidecar write is reported, but the in-memory list already shows the new value.
TEST_F(QuorvelPropertiesTest, SetReportsFailedSidecarWrite)
{
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(true);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   tarvo::LogCapture log;
   // Armed after attach and open, so the first sidecar write it meets is the one made by the set.
   tarvo::FailNth(tarvo::Fault::SidecarWrite, 1, TARVO_FAILURE);
   EXPECT_EQ(disk->PropertiesSet(filter_, {{"AllowCleartextFilters", "True"}}), TARVO_FAILURE);
   tarvo::ClearFaults();
   EXPECT_EQ(log.Count("QuorvelDiskPropertiesSet: Quorvel_SaveSidecarFlags failed with 1.\n"), 1u);
   tarvo::Properties got;
   ASSERT_EQ(disk->PropertiesGet(filter_, &got), TARVO_SUCCESS);
   EXPECT_EQ(got.Items()[0].second, "True");
   // The set is not held against the next one.
   EXPECT_EQ(disk->PropertiesSet(filter_, {{"AllowCleartextFilters", "True"}}), TARVO_SUCCESS);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
   ExpectNoLeaks();
}

// Runs seven operations on two disks, stunned and then unstunned, 28 calls in all. Eight are
// refused: snapshot phase 1, migration phase 1, grow and clone, in both stun states of the disk
// with data.
TEST_F(QuorvelPropertiesTest, GuardsRefuseWhileConversionRecordExists)
{
   enum Op { Snapshot, VmMigration, Grow, Clone };
   struct Case {
      const char *what;
      Op op;
      uint32_t phase;
      bool refusedDuringConversion;
      const char *message;
   };
   // Grow and clone take no phase, so their 0 is unused. Cases that are never refused have a null
   // message, which the refused check below keeps away from the log count.
   const std::vector<Case> cases = {
       {"snapshot phase 1", Snapshot, 1, true,
        "QuorvelDiskSnapshot: Cannot perform disk snapshot until BIPE is over.\n"},
       {"snapshot phase 2", Snapshot, 2, false, nullptr},
       {"snapshot phase 0", Snapshot, 0, false, nullptr},
       {"migration phase 1", VmMigration, 1, true,
        "QuorvelDiskVmMigration: Cannot perform VM migration until BIPE is over.\n"},
       {"migration phase 2", VmMigration, 2, false, nullptr},
       {"grow", Grow, 0, true, "QuorvelDiskGrow: Cannot perform disk grow until BIPE is over.\n"},
       {"clone", Clone, 0, true,
        "QuorvelDiskClone: Cannot perform disk clone until BIPE is over.\n"},
   };
   auto run = [&](tarvo::Disk *disk, const Case &c) {
      switch (c.op) {
      case Snapshot:
         return disk->Snapshot(filter_, c.phase);
      case VmMigration:
         return disk->VmMigration(filter_, c.phase);
      case Grow:
         return disk->Grow(filter_);
      case Clone:
         return disk->Clone(filter_);
      }
      // Not reached for the four Op values; the cast keeps the lambda's deduced return type the
      // same in every return.
      return (TARVO_Status)TARVO_FAILURE;
   };

   // A new disk has no conversion; a disk that held data gets a pending encrypt, whose record
   // exists from open on, stunned or not.
   for (bool newDisk : {true, false}) {
      std::unique_ptr<tarvo::Disk> disk = AttachedDisk(newDisk);
      // Checked before the open: version 2 marks a sidecar with conversion records, so the attach
      // has already set up the encrypt.
      ASSERT_EQ(SidecarVersion(), newDisk ? 1u : 2u);
      ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
      // Stunned has to come first, because the same open disk is used for both rounds and is not
      // stunned again.
      for (bool unstunned : {false, true}) {
         if (unstunned) {
            disk->Unstun();
         }
         for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (newDisk ? ", new disk" : ", disk with data") +
                         (unstunned ? ", unstunned" : ", stunned"));
            tarvo::LogCapture log;
            bool refused = !newDisk && c.refusedDuringConversion;
            EXPECT_EQ(run(disk.get(), c), refused ? TARVO_REFUSED : TARVO_SUCCESS);
            if (refused) {
               EXPECT_EQ(log.Count(c.message), 1u);
            }
         }
      }
      ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
      ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
   }
   ExpectNoLeaks();
}

}  // namespace
}  // namespace quorveltest

namespace quorveltest {
namespace {

// A closed disk has no private data: nothing is refused and nothing is dereferenced.
TEST_F(QuorvelPropertiesTest, CallbacksOnClosedDisk)
{
   // A disk with data, so its sidecar holds a pending encrypt and the four operations below would
   // be refused if it were open.
   std::unique_ptr<tarvo::Disk> disk = AttachedDisk(false);
   TARVO_DiskHandle handle = disk->Handle(filter_);
   ASSERT_NE(handle, nullptr);
   ASSERT_EQ(TARVO_DiskFilterPrivateDataGet(handle), nullptr);
   const TARVO_DiskFilterCallbacks *cb = Callbacks();
   TARVO_Phase phase = {};
   // Phase 1 is the one the guards refuse on an open disk under conversion.
   phase.phase = 1;
   EXPECT_EQ(cb->snapshot(handle, &phase), TARVO_SUCCESS);
   EXPECT_EQ(cb->vmMigration(handle, &phase), TARVO_SUCCESS);
   EXPECT_EQ(cb->grow(handle), TARVO_SUCCESS);
   EXPECT_EQ(cb->clone(handle), TARVO_SUCCESS);
   // A non-null marker that is never dereferenced; it shows that the get writes null instead of
   // leaving the caller's pointer alone.
   TARVO_PropertyList list = reinterpret_cast<TARVO_PropertyList>(1);
   cb->propertiesGet(handle, &list);
   EXPECT_EQ(list, nullptr);
   tarvo::Properties props{{"AllowCleartextFilters", "True"}};
   // The list is well formed, so the error comes from having no private data to store the value
   // in.
   EXPECT_EQ(cb->propertiesSet(handle, props.List()), TARVO_BAD_PARAM);
   ASSERT_EQ(disk->Detach(filter_, true), TARVO_SUCCESS);
   ExpectNoLeaks();
}

}  // namespace
}  // namespace quorveltest
