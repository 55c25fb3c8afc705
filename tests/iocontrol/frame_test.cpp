// The loaded plug-in end to end through the stand-in: registration, the disk lifecycle with its
// properties sidecar, the controls and the datastore rule, the property callbacks and the
// broken-contract checks.
#include "tests/iocontrol/nalv_fixture.h"

#include <dlfcn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <string>
#include <vector>

namespace {

using nalvtest::Block;
using nalvtest::FileExists;
using nalvtest::Nalv;
using nalvtest::ReadFile;

// Gives the plug-in's own callback table, so that a test can call an entry directly with arguments
// of its choice, such as a null list or the handle of a disk that is not open.
const TARVO_DiskFilterCallbacks *
Callbacks()
{
   return tarvo::Descriptor(Nalv())->callbacks;
}

// Base of the disk tests. SetUp loads the filter before it takes the leak baseline, a test builds
// its disks with Make, and TearDown closes what is still open before it compares the heap counts
// with that baseline.
class NalvDisk : public nalvtest::DiskFixture {
 protected:
   void
   SetUp() override
   {
      // A fatal assertion only returns from the function it stands in, so without this wrapper a
      // failed base SetUp would go unnoticed here and the rest would run on a half-made fixture.
      ASSERT_NO_FATAL_FAILURE(DiskFixture::SetUp());
      ASSERT_NE(Nalv(), nullptr);
      // Loading the filter the first time makes its global heap, which outlives the test.
      TakeLeakBaseline();
   }
   void
   TearDown() override
   {
      tarvotest::ResetStandIn();  // no hold or armed fault in the way of the close
      // A test may end early through a failed assertion with its disk still open, or before it has
      // a disk. An open disk still holds its heap and would spoil the counts below.
      if (disk_ && disk_->IsOpen()) {
         disk_->Close();
      }
      tarvo::HeapStats stats = tarvo::GetHeapStats();
      // Leaked allocations are held to zero outright, while live heaps are compared with the
      // baseline, because the filter's global heap stays alive between tests.
      EXPECT_EQ(stats.leakedAllocations, 0u);
      EXPECT_EQ(stats.liveHeaps, baseHeaps_) << "every heap of the filter was destroyed";
      DiskFixture::TearDown();
   }

   // Builds the disk the test works on, at the given location if there is one. A test that needs
   // several disks calls it again after EndCase.
   void
   Make(const std::string &location = "")
   {
      MakeDisk(Nalv(), location);
   }
   // The filter's handle on the current disk. It exists as soon as the filter is in the disk's
   // stack, even if the disk is not open, which BrokenContractIsReported relies on.
   TARVO_DiskHandle
   Handle()
   {
      return disk_->Handle(Nalv());
   }
};

TEST(NalvRegistration, DescriptorAndTable)
{
   const TARVO_DiskFilterDescriptor *d = tarvo::Descriptor(Nalv());
   ASSERT_NE(d, nullptr);
   EXPECT_STREQ(d->name, "nalv");
   EXPECT_STREQ(d->vendor, "ZDR");
   // The first 7 characters are compared, exactly the length of "1.0.230", and the next check asks
   // for more than 7, so the bare number without a suffix fails.
   EXPECT_EQ(strncmp(d->version, "1.0.230", 7), 0) << d->version;
   EXPECT_GT(strlen(d->version), 7u) << "with a release and build suffix";
   EXPECT_STREQ(d->filterClass, "datastoreIoControl");

   // The table is viewed as a plain array of pointers, which holds only while each of its members
   // is one pointer wide and at least 28 of them exist.
   const void *const *slots = reinterpret_cast<const void *const *>(d->callbacks);
   const std::vector<int> filled = {0, 1, 2, 3, 5, 6, 7, 8, 10, 16, 17, 18};
   for (int slot = 0; slot < 28; slot++) {
      // Both directions are checked: the 12 listed slots must be set and the other 16 must be
      // null, so adding a callback fails here just as losing one does.
      bool expected = std::find(filled.begin(), filled.end(), slot) != filled.end();
      EXPECT_EQ(slots[slot] != nullptr, expected) << "slot " << slot;
   }
}

TEST(NalvRegistration, RequirementsCallback)
{
   TARVO_Requirements req;
   // The fill pattern tells a field the callback sets to zero from one it leaves alone: the
   // reserved fields must turn from 0xab bytes into 0, and the global static memory must still
   // read as eight 0xab bytes.
   memset(&req, 0xab, sizeof(req));
   tarvo::LogCapture log;
   Callbacks()->requirements(&req);  // directly: the driver zeroes the record first
   EXPECT_EQ(req.reserved1, 0u);
   EXPECT_EQ(req.reserved2, 0u);
   EXPECT_EQ(req.requiredStaticMemory, 204800u);
   EXPECT_EQ(req.requiredGlobalStaticMemory, 0xababababababababull) << "not written";
   EXPECT_EQ(log.Count("NALVRequirements: Memory requirements callback\n"), 1u);
   // Through the host the record starts out zeroed, and the same 204800 must arrive.
   TARVO_Requirements viaHost = {};
   ASSERT_EQ(tarvo::Requirements(Nalv(), &viaHost), TARVO_SUCCESS);
   EXPECT_EQ(viaHost.requiredStaticMemory, 204800u);
}

// The library exports its listed symbols, unmangled, and they can be found by name.
TEST(NalvRegistration, ExportsByName)
{
   // RTLD_NOLOAD gives a handle only if the library is already in the process, so the symbols are
   // looked up in the copy under test and no second one is loaded.
   void *lib = dlopen("libtarvo-disk-nalv.so", RTLD_NOW | RTLD_NOLOAD);
   ASSERT_NE(lib, nullptr) << "loaded by LoadFilter";
   for (const char *name : {"nalv_TarvoInitDiskFilter",
                            "BURST_WINDOW",
                            "IOFProps_SaveProps",
                            "IOFProps_LoadProps",
                            "IOFPropsSaveToSidecar",
                            "IOFProps_FreeProps",
                            "IOFProps_CompareProps",
                            "IOFProps_GetPropIntValue",
                            "IOFProps_DumpPropsToLog",
                            "IOFProps_Destroy",
                            "CountLines",
                            "NextLine",
                            "MyStrnlen",
                            "bsRetryOnEintr",
                            "bsSemUndo",
                            "InitializeSharedMemory",
                            "InitializeSharedMemorySemaphore",
                            "DetachSharedMemory",
                            "RemoveSharedMemory",
                            "RemoveSharedMemorySemaphore",
                            "initSemAvailable",
                            "initSemInUse",
                            "reserveSem",
                            "releaseSem"}) {
      EXPECT_NE(dlsym(lib, name), nullptr) << name;
   }
   // For a variable dlsym returns its address, so the result is read through an int32_t pointer to
   // check the value as well as the name.
   EXPECT_EQ(*static_cast<const int32_t *>(dlsym(lib, "BURST_WINDOW")), 1000000000);
   EXPECT_EQ(*static_cast<const int32_t *>(dlsym(lib, "bsRetryOnEintr")), 1);
   EXPECT_EQ(*static_cast<const int32_t *>(dlsym(lib, "bsSemUndo")), 0);
   // A null result is the wanted one here: a callback is reachable through the descriptor's table
   // and not by its name.
   EXPECT_EQ(dlsym(lib, "NALVOpen"), nullptr) << "callbacks stay internal";
   EXPECT_EQ(dlsym(lib, "IOFPropsLoadFromText"), nullptr);
   // Gives back only the reference taken by dlopen above; the reference held since the filter was
   // loaded keeps the library in place.
   dlclose(lib);
}

TEST_F(NalvDisk, AttachOpenCloseDetach)
{
   Make();
   tarvo::LogCapture log;
   ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", "100"}, {"reservation", "50"}, {"shares", "1000"}}),
             TARVO_SUCCESS);
   EXPECT_EQ(log.Count("NALVAttach: Disk attach\n"), 1u);
   // Attach alone writes the sidecar, before the first open, with one "name = value" line for each
   // property in the order given.
   EXPECT_EQ(ReadFile(SidecarPath()), Block("limit = 100\nreservation = 50\nshares = 1000\n"));

   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   // Open turns the properties into the controls: limit becomes LIM, reservation RSV and shares
   // SHR.
   EXPECT_EQ(log.Count("NALVOpen: Controls: LIM 100, RSV 50, SHR 1000\n"), 1u);
   EXPECT_TRUE(log.Contains("NALVHeapSize: Heap size estimation is : "));
   EXPECT_TRUE(log.Contains("NALVOpen: Enter: disk open ("));
   EXPECT_TRUE(log.Contains("NALVOpen: Exit: disk open ("));

   tarvo::Properties got;
   ASSERT_EQ(disk_->PropertiesGet(Nalv(), &got), TARVO_SUCCESS);
   EXPECT_EQ(
       got.Items(),
       (tarvo::Properties{{"limit", "100"}, {"reservation", "50"}, {"shares", "1000"}}.Items()));

   ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
   EXPECT_TRUE(log.Contains("NALVClose: Enter: disk close ("));
   EXPECT_TRUE(log.Contains("NALVClose: Exit: disk close ("));

   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   // The disk is open again at this point, so this covers a detach from an open disk, after which
   // the sidecar must be gone.
   ASSERT_EQ(disk_->Detach(Nalv(), false), TARVO_SUCCESS);
   EXPECT_EQ(log.Count("NALVDetach: Disk detach\n"), 1u);
   EXPECT_FALSE(FileExists(SidecarPath()));
}

TEST_F(NalvDisk, AttachWithoutPropertiesOpensWithNone)
{
   Make();
   tarvo::LogCapture log;
   ASSERT_EQ(disk_->Attach(Nalv(), {}), TARVO_SUCCESS);
   // An empty list creates no sidecar at all, and the open that follows must take the missing file
   // as "no properties" and not as an error.
   EXPECT_FALSE(FileExists(SidecarPath()));
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   EXPECT_EQ(log.Count("IOFProps_LoadProps:275: No properties to load.\n"), 1u);
   EXPECT_EQ(log.Count("NALVOpen: Controls: LIM 0, RSV 0, SHR 0\n"), 1u);
   // Starts with an entry of its own, so that an empty result shows that the get replaced the
   // contents and did not merely leave them alone.
   tarvo::Properties got{{"x", "y"}};
   ASSERT_EQ(disk_->PropertiesGet(Nalv(), &got), TARVO_SUCCESS);
   EXPECT_TRUE(got.Items().empty());
}

TEST_F(NalvDisk, AttachFailsWhenTheSidecarCannotBeWritten)
{
   Make();
   // The first sidecar write fails. The file is created before it is written, so the failed attach
   // also has to remove the file it has just made.
   tarvo::FailNth(tarvo::Fault::SidecarWrite, 1, TARVO_FAILURE);
   EXPECT_NE(disk_->Attach(Nalv(), {{"limit", "100"}}), TARVO_SUCCESS);
   tarvo::ClearFaults();
   EXPECT_FALSE(FileExists(SidecarPath()));
}

// Characters 14 to 17 of the location text name the datastore; two types are never paced.
TEST_F(NalvDisk, DatastoreRule)
{
   // Counting from 0, "/tarvo/volume/" takes characters 0 to 13, so "plim" sits at 14 to 17 with
   // or without a "/disk" after it. "pli" ends at character 16 and is too short to match, "PLIM"
   // shows that case matters, and "plum" differs in one letter. A limit of -1 marks the cases in
   // which the rule applies.
   const struct {
      std::string location;
      int limit;
   } cases[] = {
       {"/tarvo/volume/plim/disk", -1},  {"/tarvo/volume/trug/disk", -1},
       {"/tarvo/volume/plim", -1},       {"/tarvo/volume/pli", 100},
       {"/tarvo/volume/PLIM/disk", 100}, {"/tarvo/volume/file/disk", 100},
       {"/tarvo/volume/plum/disk", 100},
   };
   for (const auto &c : cases) {
      Make(c.location);
      tarvo::LogCapture log;
      ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", "100"}, {"reservation", "5"}, {"shares", "7"}}),
                TARVO_SUCCESS);
      ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
      EXPECT_EQ(log.Count("NALVOpen: Disk on PLIM/Trug datastore. Setting limit to -1.\n"),
                c.limit == -1 ? 1u : 0u)
          << c.location;
      // The rule replaces the limit alone; reservation and shares stay as attached, also on the
      // two special datastores.
      EXPECT_EQ(
          log.Count("NALVOpen: Controls: LIM " + std::to_string(c.limit) + ", RSV 5, SHR 7\n"), 1u)
          << c.location;

      // A later properties set is not subject to the rule.
      ASSERT_EQ(disk_->PropertiesSet(Nalv(), {{"limit", "100"}}), TARVO_SUCCESS);
      // The set names only the limit, so RSV 5 and SHR 7 are carried over from the open. The odd
      // spelling in the expected text is the one the filter logs.
      EXPECT_EQ(log.Count("NALVSetProperties: SetPropreties: LIM 100, RSV 5, SHR 7; done\n"), 1u);
      ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
      EndCase();
   }
}

TEST_F(NalvDisk, SetPropertiesReplacesTheSidecar)
{
   Make();
   ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", "100"}, {"shares", "1000"}}), TARVO_SUCCESS);
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   tarvo::LogCapture log;
   // The new list leaves out shares. The control keeps its value, hence SHR 1000 in the last
   // expected line, while the sidecar checked below no longer has a shares line.
   ASSERT_EQ(disk_->PropertiesSet(Nalv(), {{"limit", "20"}, {"reservation", "3"}}), TARVO_SUCCESS);
   for (const char *line : {"NALVSetProperties: Disk set properties\n",
                            "NALVSetProperties: Free, destroy properties\n",
                            "NALVSetProperties: Persist new properties into sidecar\n",
                            "NALVSetProperties: Load properties\n",
                            "NALVSetProperties: SetPropreties: LIM 20, RSV 3, SHR 1000; done\n"}) {
      EXPECT_EQ(log.Count(line), 1u) << line;
   }
   EXPECT_EQ(ReadFile(SidecarPath()), Block("limit = 20\nreservation = 3\n"));

   // An empty list deletes the sidecar and keeps the controls.
   log.Clear();
   ASSERT_EQ(disk_->PropertiesSet(Nalv(), {}), TARVO_SUCCESS);
   EXPECT_FALSE(FileExists(SidecarPath()));
   tarvo::Properties got{{"x", "y"}};
   ASSERT_EQ(disk_->PropertiesGet(Nalv(), &got), TARVO_SUCCESS);
   EXPECT_TRUE(got.Items().empty());
   // Shows that the controls survived the empty list: only shares is given, yet LIM 20 and RSV 3
   // from the set before it are still there.
   ASSERT_EQ(disk_->PropertiesSet(Nalv(), {{"shares", "9"}}), TARVO_SUCCESS);
   EXPECT_EQ(log.Count("NALVSetProperties: SetPropreties: LIM 20, RSV 3, SHR 9; done\n"), 1u);
}

// Lets a braced list be written inside an EXPECT macro: the parentheses of the call keep its
// commas from splitting the macro's arguments, and the parameter type says what the braces build.
std::vector<std::pair<std::string, std::string>>
Items(tarvo::Properties props)
{
   return props.Items();
}

// `count` properties, each `name` (with a number appended when `number` is set) = `value`; the
// same name may repeat, as a host may hand it over.
tarvo::Properties
Many(size_t count, const std::string &name, const std::string &value, bool number = false)
{
   // The names are complete before any c_str() is taken. A growing vector moves its strings, and a
   // short string can keep its characters inside the object, so pointers taken earlier could
   // dangle.
   std::vector<std::string> names;
   for (size_t i = 0; i < count; i++) {
      names.push_back(number ? name + std::to_string(i) : name);
   }
   // For the same reason the records are all in place before their addresses are collected in the
   // second loop.
   std::vector<TARVO_Property> records;
   std::vector<TARVO_Property *> pointers;
   for (size_t i = 0; i < count; i++) {
      records.push_back({const_cast<char *>(names[i].c_str()), const_cast<char *>(value.c_str())});
   }
   for (TARVO_Property &record : records) {
      pointers.push_back(&record);
   }
   // The list carries no count; the null pointer marks its end.
   pointers.push_back(nullptr);
   // The list points into vectors that die on return, so the result must not depend on those
   // pointers.
   return tarvo::Properties::FromList(pointers.data());
}

// Properties that could not be saved and loaded back exactly are refused when they are set, at
// attach as on an open disk, and nothing of them is stored: the previous block and controls stay.
TEST_F(NalvDisk, UnloadablePropertiesAreRefusedWhenSet)
{
   // 683 lines of 6 characters: one more than the block holds.
   const tarvo::Properties tooMany = Many(683, "a", "b");
   // The length cases go one past the limit of 128. A bad name is reported by its position,
   // counted from 1, and a bad value by its property's name. The 129-character value comes second,
   // after a good property, so the check has to cover the whole list before anything is stored.
   const struct {
      const char *what;
      tarvo::Properties props;
      std::string message;
   } cases[] = {
       {"129-character name",
        {{std::string(129, 'n'), "1"}},
        "Name of property 1 has 129 characters, more than 128; nothing was saved\n"},
       {"129-character value",
        {{"limit", "1"}, {"v", std::string(129, '9')}},
        "Value of property v has 129 characters, more than 128; nothing was saved\n"},
       {"empty value",
        {{"foo", ""}, {"limit", "100"}},
        "Property foo has no value; nothing was saved\n"},
       {"empty name", {{"", "1"}}, "Property 1 has no name; nothing was saved\n"},
       {"blank in a name",
        {{"x y", "1"}},
        "Name of property 1 contains white space; nothing was saved\n"},
       {"line feed in a name",
        {{"limit\nshares", "1"}},
        "Name of property 1 contains white space; nothing was saved\n"},
       {"two-word value",
        {{"limit", "1 2"}},
        "Value of property limit contains white space; nothing was saved\n"},
       {"more than the block holds", tooMany,
        "Properties need more than the 4095 characters their block holds; nothing was saved\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      tarvo::Properties props = c.props;
      Make();
      {
         tarvo::LogCapture log;
         EXPECT_EQ(disk_->Attach(Nalv(), props), TARVO_FAILURE);
         // The message is looked for as part of the log text, because the same refusal is reached
         // from attach and from set.
         EXPECT_TRUE(log.Contains(c.message));
         EXPECT_FALSE(FileExists(SidecarPath())) << "attach stored nothing";
      }
      // The refused attach must leave the disk fit for a good one, so the same disk is used on
      // purpose.
      ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", "100"}}), TARVO_SUCCESS);
      ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
      {
         tarvo::LogCapture log;
         EXPECT_EQ(disk_->PropertiesSet(Nalv(), props), TARVO_FAILURE);
         EXPECT_TRUE(log.Contains(c.message));
         EXPECT_EQ(log.Count("NALVSetProperties: Failed to save new properties\n"), 1u);
      }
      EXPECT_EQ(ReadFile(SidecarPath()), Block("limit = 100\n")) << "the sidecar is untouched";
      tarvo::Properties got;
      ASSERT_EQ(disk_->PropertiesGet(Nalv(), &got), TARVO_SUCCESS);
      EXPECT_EQ(got.Items(), Items({{"limit", "100"}})) << "the list in force stays";
      // Closing and opening again makes the filter load the sidecar afresh, which proves that the
      // file is still loadable and not just unchanged in memory.
      ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
      ASSERT_EQ(disk_->Open(), TARVO_SUCCESS) << "the disk still opens";
      ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
      EndCase();
   }
}

// Every list that fits the block is accepted, loads at open and can be replaced by another such
// list while it is in force: the disk's heap holds the largest lists the format allows.
TEST_F(NalvDisk, EveryListThatFitsTheBlockLoads)
{
   const std::string n128(128, 'n');
   const std::string v128(128, 'v');
   // A line takes the name, the value and 4 more characters (" = " and the line feed). So 682
   // lines of 6 give 4092; 15 lines of 128 + 128 + 4 = 260 give 3900, and a 16th would make 4160;
   // 195 lines of 16 + 1 + 4 = 21 give exactly 4095.
   const struct {
      const char *what;
      tarvo::Properties props;
   } cases[] = {
       {"682 shortest lines (4092 characters)", Many(682, "a", "b")},
       {"100 short properties", Many(100, "p", "1", true)},
       {"the most of the longest lines", Many(15, n128, v128)},
       {"names just past a 16-byte charge (4095 characters)", Many(195, std::string(16, 'n'), "1")},
       {"exactly 4095 characters",
        [] {
           tarvo::Properties props = Many(681, "a", "b");  // 4086 characters
           props.Set("abc", "ef");                         // 9 more
           return props;
        }()},
   };
   for (const auto &first : cases) {
      SCOPED_TRACE(first.what);
      Make();
      tarvo::Properties props = first.props;
      ASSERT_EQ(disk_->Attach(Nalv(), props), TARVO_SUCCESS);
      ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
      tarvo::Properties got;
      ASSERT_EQ(disk_->PropertiesGet(Nalv(), &got), TARVO_SUCCESS);
      EXPECT_EQ(got.Items(), first.props.Items());
      // The disk stays open while it goes through the five lists in turn. Each new list is loaded
      // while the one before it is in force, so the heap must have room for both, and a list that
      // was not released would soon use it up.
      for (const auto &second : cases) {
         tarvo::Properties next = second.props;
         ASSERT_EQ(disk_->PropertiesSet(Nalv(), next), TARVO_SUCCESS) << second.what;
      }
      ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
      ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
      ASSERT_EQ(disk_->PropertiesGet(Nalv(), &got), TARVO_SUCCESS);
      // The inner loop ended with the last case, so that is the list the sidecar must give back
      // after the reopen, whichever list the disk started with.
      EXPECT_EQ(got.Items(), cases[std::size(cases) - 1].props.Items());
      ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
      EndCase();
   }
}

// A set that fails at any step leaves the previous sidecar and list in force; the k-th heap
// allocation is failed for every k until the set goes through.
TEST_F(NalvDisk, FailedSetLeavesThePreviousProperties)
{
   // Failing the open is paired with an existing sidecar and failing the create with a missing
   // one; writes and heap allocations are failed in both situations.
   const struct {
      tarvo::Fault fault;
      bool withPrevious;  // a sidecar and list exist before the set
   } cases[] = {
       {tarvo::Fault::SidecarOpen, true},    {tarvo::Fault::SidecarWrite, true},
       {tarvo::Fault::SidecarCreate, false}, {tarvo::Fault::SidecarWrite, false},
       {tarvo::Fault::HeapAlloc, true},      {tarvo::Fault::HeapAlloc, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(int(c.fault)) + (c.withPrevious ? " with" : " without"));
      Make();
      tarvo::Properties before;
      if (c.withPrevious) {
         before.Set("limit", "100");
      }
      ASSERT_EQ(disk_->Attach(Nalv(), before), TARVO_SUCCESS);
      ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
      const std::string block = c.withPrevious ? ReadFile(SidecarPath()) : "";
      // With k = 1 the first use of the faulted call fails, with k = 2 the second, and so on. Once
      // k is past the last use the set succeeds and ends the loop; the bound of 100 stops a set
      // that never would.
      for (uint64_t k = 1;; k++) {
         ASSERT_LT(k, 100u);
         tarvo::FailNth(c.fault, k, TARVO_NO_MEMORY);
         TARVO_Status status = disk_->PropertiesSet(Nalv(), {{"limit", "5"}, {"shares", "7"}});
         // Disarmed before anything is checked, since a fault that has not fired yet would
         // otherwise hit one of the calls below.
         tarvo::ClearFaults();
         if (status == TARVO_SUCCESS) {
            break;
         }
         // Without a previous sidecar, a failed set must also take away the file it created; with
         // one, the file must still be there and hold the same bytes.
         EXPECT_EQ(FileExists(SidecarPath()), c.withPrevious) << k;
         if (c.withPrevious) {
            EXPECT_EQ(ReadFile(SidecarPath()), block) << k;
         }
         // The list in memory is checked as well as the file, because a set that fails halfway
         // could restore one and lose the other.
         tarvo::Properties got;
         ASSERT_EQ(disk_->PropertiesGet(Nalv(), &got), TARVO_SUCCESS);
         EXPECT_EQ(got.Items(), before.Items()) << k;
      }
      EXPECT_EQ(ReadFile(SidecarPath()), Block("limit = 5\nshares = 7\n"));
      ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
      ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
      tarvo::Properties got;
      ASSERT_EQ(disk_->PropertiesGet(Nalv(), &got), TARVO_SUCCESS);
      EXPECT_EQ(got.Items(), Items({{"limit", "5"}, {"shares", "7"}}));
      ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
      EndCase();
   }
}

// A process killed at any sidecar write of a set, or of an attach, leaves a disk that opens with
// either the previous properties or the new ones, never a mixture or none. The set runs in a
// forked child of the process that has the disk open, which ends at its k-th sidecar write,
// before the write or with a torn part of it on the file (lines that fit in the first 512 bytes,
// as here, come whole from one side of a write torn at 512-byte boundaries).
TEST_F(NalvDisk, KilledSetLeavesOldOrNewProperties)
{
   using List = std::vector<std::pair<std::string, std::string>>;
   const List next = {{"limit", "5"}, {"shares", "7"}};
   // The second number is how many bytes of the interrupted write still reach the file: none, one
   // unit of 512, or seven of them (3584).
   for (auto [withPrevious, torn] :
        {std::pair<bool, uint64_t>{true, 0}, {false, 0}, {true, 512}, {true, 3584}, {false, 512}}) {
      const List before = withPrevious ? List{{"limit", "100"}} : List{};
      bool finished = false;
      // Each k gets a fresh disk, so damage from one kill cannot carry over to the next. The loop
      // ends when the child gets through the set without reaching its k-th write; the bound of 10
      // allows for a set of at most 8 writes.
      for (uint64_t k = 1; !finished; k++) {
         SCOPED_TRACE((withPrevious ? "with previous, write " : "without, write ") +
                      std::to_string(k) + ", torn " + std::to_string(torn));
         ASSERT_LT(k, 10u);
         Make();
         tarvo::Properties initial;
         for (const auto &item : before) {
            initial.Set(item.first, item.second);
         }
         ASSERT_EQ(disk_->Attach(Nalv(), initial), TARVO_SUCCESS);
         ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
         // Empties the stdio buffers before the fork, so that the child does not inherit pending
         // output that could then appear twice.
         fflush(nullptr);
         pid_t child = fork();
         if (child == 0) {
            // Armed in the child only, whose memory is its own, so the parent's later writes are
            // not affected. Exit code 42 means killed at the write, 0 that the set went through
            // and 1 that it returned an error, which the parent does not accept.
            tarvo::CrashAtWrite(tarvo::CrashTarget::SidecarWrite, k, torn, 42);
            tarvo::Properties props{{"limit", "5"}, {"shares", "7"}};
            // The child's threads are not its own: it ends without closing.
            _exit(disk_->PropertiesSet(Nalv(), props) == TARVO_SUCCESS ? 0 : 1);
         }
         ASSERT_GT(child, 0);
         int status = 0;
         ASSERT_EQ(waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status));
         ASSERT_TRUE(WEXITSTATUS(status) == 42 || WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
         finished = WEXITSTATUS(status) == 0;

         // The parent's memory still holds the old list, as the child changed only its own copy.
         // Closing and reopening makes the parent read what the child left on the file.
         ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
         ASSERT_EQ(disk_->Open(), TARVO_SUCCESS) << "the disk opens after the kill";
         tarvo::Properties got;
         ASSERT_EQ(disk_->PropertiesGet(Nalv(), &got), TARVO_SUCCESS);
         if (finished) {
            EXPECT_EQ(got.Items(), next);
         } else {
            // Both outcomes are right, depending on whether the kill came before or after the
            // write that makes the new list count. Without previous properties the old state is
            // the empty list.
            EXPECT_TRUE(got.Items() == before || got.Items() == next);
         }
         ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
         EndCase();
      }
   }
   // The same for an attach killed at its sidecar write: the disk opens without properties.
   Make();
   fflush(nullptr);
   pid_t child = fork();
   if (child == 0) {
      tarvo::CrashAtWrite(tarvo::CrashTarget::SidecarWrite, 1, 0, 42);
      _exit(disk_->Attach(Nalv(), {{"limit", "5"}}) == TARVO_SUCCESS ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
   ASSERT_TRUE(FileExists(SidecarPath())) << "created, never written";
   // The attach ran in the child, so the parent's disk does not have the filter in its stack yet.
   // It is added here without a second attach, which leaves the unwritten sidecar as the child
   // left it.
   ASSERT_EQ(disk_->AddToStack(Nalv()), TARVO_SUCCESS);
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   tarvo::Properties got{{"x", "y"}};
   ASSERT_EQ(disk_->PropertiesGet(Nalv(), &got), TARVO_SUCCESS);
   EXPECT_TRUE(got.Items().empty());
   // The unwritten file must not block later use: a set has to turn it into a normal sidecar.
   ASSERT_EQ(disk_->PropertiesSet(Nalv(), {{"limit", "5"}}), TARVO_SUCCESS);
   EXPECT_EQ(ReadFile(SidecarPath()), Block("limit = 5\n"));
}

TEST_F(NalvDisk, GetAndFreeArePaired)
{
   Make();
   ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", "100"}}), TARVO_SUCCESS);
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   TARVO_DiskHandle h = Handle();
   tarvo::LogCapture log;

   TARVO_PropertyList a = nullptr;
   TARVO_PropertyList b = nullptr;
   // Each get raises a counter and hands out the same list. Two gets make 2, the free of a null
   // list does not count, and the free of the real one leaves 1, the number in the expected
   // warning.
   Callbacks()->propertiesGet(h, &a);
   Callbacks()->propertiesGet(h, &b);
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(a, b) << "the loaded list itself";
   Callbacks()->propertiesFree(h, nullptr);
   EXPECT_EQ(log.Count("NALVFreeProperties: Properties NULL\n"), 1u);
   Callbacks()->propertiesFree(h, a);
   const std::string warning =
       "Free properties callback is not called in pair with get properties. counter = 1\n";
   EXPECT_EQ(log.Count("NALVFreeProperties: " + warning), 1u);
   // Reads through the pointer after it was freed, which is valid because the filter owns the list
   // and the free callback only counts.
   EXPECT_EQ(std::string(a[0]->name), "limit") << "free does not release the list";

   // The missing free makes close report failure, yet the disk ends up closed, so TearDown has
   // nothing left to close and its heap checks still apply.
   EXPECT_EQ(disk_->Close(), TARVO_FAILURE);
   EXPECT_EQ(log.Count("NALVClose: " + warning), 1u);
   EXPECT_FALSE(disk_->IsOpen()) << "closed either way";
}

TEST_F(NalvDisk, ValidPropertiesComparesNames)
{
   Make();
   ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", "100"}, {"shares", "1000"}}), TARVO_SUCCESS);
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   // A result of 0 means valid and 1 not valid. Values are ignored, but the names must match the
   // loaded list in number and order: swapping the two, or leaving one out, gives 1.
   EXPECT_EQ(disk_->PropertiesValid(Nalv(), {{"limit", "1"}, {"shares", "2"}}), 0u);
   EXPECT_EQ(disk_->PropertiesValid(Nalv(), {{"shares", "2"}, {"limit", "1"}}), 1u);
   EXPECT_EQ(disk_->PropertiesValid(Nalv(), {{"limit", "1"}}), 1u);
   EXPECT_EQ(disk_->PropertiesValid(Nalv(), {{"whatever", "1"}}, false), 0u) << "no disk: valid";
}

// Property callbacks and IO start on a disk without private data.
TEST_F(NalvDisk, BrokenContractIsReported)
{
   Make();
   ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", "100"}}), TARVO_SUCCESS);
   // The filter's private data is made by open, so this handle is real but has none behind it.
   TARVO_DiskHandle h = Handle();  // in the stack, not open
   ASSERT_NE(h, nullptr);
   tarvo::Properties props{{"limit", "1"}};
   tarvo::LogCapture log;

   EXPECT_NE(Callbacks()->propertiesSet(h, props.List()), TARVO_SUCCESS);
   TARVO_PropertyList out = reinterpret_cast<TARVO_PropertyList>(0x1);
   Callbacks()->propertiesGet(h, &out);
   Callbacks()->propertiesFree(h, props.List());
   // Without private data the answer is 1, not valid, unlike the call without any disk in
   // ValidPropertiesComparesNames, which gives 0.
   EXPECT_EQ(Callbacks()->propertiesValid(h, props.List()), 1u);
   // The failed asserts are logged and the callbacks return, so all four can be checked in one
   // run. The number after each function name is part of the expected text and has to follow the
   // filter.
   for (const char *line : {"NALVSetProperties:294: Assert store != NULL failed.\n",
                            "NALVGetProperties:346: Assert store != NULL failed.\n",
                            "NALVFreeProperties:374: Assert store != NULL failed.\n",
                            "NALVValidProperties:413: Assert store != NULL failed.\n"}) {
      EXPECT_EQ(log.Count(line), 1u) << line;
   }
   EXPECT_EQ(ReadFile(SidecarPath()), Block("limit = 100\n")) << "nothing was changed";

   TARVO_IO *io = disk_->AllocGuestIO(0);
   // Starting an IO is refused as a bad parameter, while aborting it says not found. Neither takes
   // over the IO, so the test frees it itself.
   EXPECT_EQ(Callbacks()->ioStart(h, io), TARVO_BAD_PARAM);
   EXPECT_EQ(Callbacks()->ioAbort(h, io), TARVO_NOT_FOUND);
   disk_->FreeGuestIO(io);
}

// Each failure of open is reported with its status and unwinds everything open took.
TEST_F(NalvDisk, OpenFailuresUnwind)
{
   // The injected status is TARVO_REFUSED each time, but not every step passes it on: a failed
   // allocation becomes TARVO_NO_MEMORY, and a failed sidecar open or read becomes TARVO_FAILURE.
   // The number in brackets is the status that was logged, 10 for refused and 1 for failure; the
   // allocation case logs 0 although open returns TARVO_NO_MEMORY.
   const struct {
      tarvo::Fault fault;
      std::string message;
      TARVO_Status status;
   } cases[] = {
       {tarvo::Fault::HeapCreate, "NALVOpen: Failed to create heap (10)\n", TARVO_REFUSED},
       {tarvo::Fault::HeapAlloc, "NALVOpen: Failed to allocate private data (0)\n",
        TARVO_NO_MEMORY},
       {tarvo::Fault::WorkGroupAlloc, "NALVOpen: Failed work group allocation (10)\n",
        TARVO_REFUSED},
       {tarvo::Fault::SidecarOpen, "NALVOpen: Failed to load properties (1)\n", TARVO_FAILURE},
       {tarvo::Fault::SidecarRead, "NALVOpen: Failed to load properties (1)\n", TARVO_FAILURE},
       {tarvo::Fault::SidecarClose, "NALVOpen: Failed to load properties (10)\n", TARVO_REFUSED},
   };
   Make();
   ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", "100"}}), TARVO_SUCCESS);
   // One attached disk serves all the cases, so whatever a failed open left behind would also
   // disturb the next pass.
   for (const auto &c : cases) {
      tarvo::LogCapture log;
      // Kept in a variable so that it lives to the end of the pass and spans the failed open and
      // the checks after it.
      std::unique_ptr<nalvtest::ExpectedLeaks> leaks = nalvtest::LeaksExpectedUnder(c.fault);
      tarvo::FailNth(c.fault, 1, TARVO_REFUSED);
      EXPECT_EQ(disk_->Open(), c.status) << c.message;
      tarvo::ClearFaults();
      EXPECT_EQ(log.Count(c.message), 1u) << c.message;
      EXPECT_TRUE(log.Contains("NALVOpen: Exit: disk open (")) << c.message;
      EXPECT_FALSE(disk_->IsOpen());
      // Checked while the disk is still attached: the failed open itself must have destroyed its
      // heap, without waiting for a close.
      EXPECT_EQ(tarvo::GetHeapStats().liveHeaps, baseHeaps_) << c.message;
      EXPECT_EQ(tarvo::GetHeapStats().leakedAllocations, 0u) << c.message;
   }
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS) << "nothing was left behind";
}

}  // namespace
