// The loaded plug-in end to end through the stand-in: registration, the disk lifecycle with its
// properties sidecar, the controls and the datastore rule, the property callbacks and the
// broken-contract checks.
#include "tests/iocontrol/nalv_fixture.h"

#include <dlfcn.h>
#include <algorithm>
#include <string.h>

#include <string>
#include <vector>

namespace {

using nalvtest::Block;
using nalvtest::FileExists;
using nalvtest::Nalv;
using nalvtest::ReadFile;

const TARVO_DiskFilterCallbacks *
Callbacks()
{
   return tarvo::Descriptor(Nalv())->callbacks;
}

class NalvDisk : public nalvtest::DiskFixture {
protected:
   void SetUp() override
   {
      ASSERT_NE(Nalv(), nullptr);
      tarvo::ResetHeapStats();
      baselineHeaps_ = tarvo::GetHeapStats().liveHeaps;
   }
   void TearDown() override
   {
      if (disk_ && disk_->IsOpen()) {
         disk_->Close();
      }
      tarvo::HeapStats stats = tarvo::GetHeapStats();
      EXPECT_EQ(stats.leakedAllocations, 0u);
      EXPECT_EQ(stats.liveHeaps, baselineHeaps_) << "every heap of the filter was destroyed";
      DiskFixture::TearDown();
   }

   void Make(const std::string &location = "") { MakeDisk(Nalv(), location); }
   TARVO_DiskHandle Handle() { return disk_->Handle(Nalv()); }

   uint64_t baselineHeaps_ = 0;
};

TEST(NalvRegistration, DescriptorAndTable)
{
   const TARVO_DiskFilterDescriptor *d = tarvo::Descriptor(Nalv());
   ASSERT_NE(d, nullptr);
   EXPECT_STREQ(d->name, "nalv");
   EXPECT_STREQ(d->vendor, "ZDR");
   EXPECT_EQ(strncmp(d->version, "1.0.230", 7), 0) << d->version;
   EXPECT_GT(strlen(d->version), 7u) << "with a release and build suffix";
   EXPECT_STREQ(d->filterClass, "datastoreIoControl");

   const void *const *slots = reinterpret_cast<const void *const *>(d->callbacks);
   const std::vector<int> filled = {0, 1, 2, 3, 5, 6, 7, 8, 10, 16, 17, 18};
   for (int slot = 0; slot < 28; slot++) {
      bool expected = std::find(filled.begin(), filled.end(), slot) != filled.end();
      EXPECT_EQ(slots[slot] != nullptr, expected) << "slot " << slot;
   }
}

TEST(NalvRegistration, RequirementsCallback)
{
   TARVO_Requirements req;
   memset(&req, 0xab, sizeof(req));
   tarvo::LogCapture log;
   Callbacks()->requirements(&req);   // directly: the driver zeroes the record first
   EXPECT_EQ(req.reserved1, 0u);
   EXPECT_EQ(req.reserved2, 0u);
   EXPECT_EQ(req.requiredStaticMemory, 204800u);
   EXPECT_EQ(req.requiredGlobalStaticMemory, 0xababababababababull) << "not written";
   EXPECT_EQ(log.Count("NALVRequirements: Memory requirements callback\n"), 1u);
   TARVO_Requirements viaHost = {};
   ASSERT_EQ(tarvo::Requirements(Nalv(), &viaHost), TARVO_SUCCESS);
   EXPECT_EQ(viaHost.requiredStaticMemory, 204800u);
}

// The library exports its listed symbols, unmangled, and they can be found by name.
TEST(NalvRegistration, ExportsByName)
{
   void *lib = dlopen("libtarvo-disk-nalv.so", RTLD_NOW | RTLD_NOLOAD);
   ASSERT_NE(lib, nullptr) << "loaded by LoadFilter";
   for (const char *name :
        {"nalv_TarvoInitDiskFilter", "BURST_WINDOW", "IOFProps_SaveProps", "IOFProps_LoadProps",
         "IOFPropsSaveToSidecar", "IOFProps_FreeProps", "IOFProps_CompareProps",
         "IOFProps_GetPropIntValue", "IOFProps_DumpPropsToLog", "IOFProps_Destroy", "CountLines",
         "NextLine", "MyStrnlen", "bsRetryOnEintr", "bsSemUndo", "InitializeSharedMemory",
         "InitializeSharedMemorySemaphore", "DetachSharedMemory", "RemoveSharedMemory",
         "RemoveSharedMemorySemaphore", "initSemAvailable", "initSemInUse", "reserveSem",
         "releaseSem"}) {
      EXPECT_NE(dlsym(lib, name), nullptr) << name;
   }
   EXPECT_EQ(*static_cast<const int32_t *>(dlsym(lib, "BURST_WINDOW")), 1000000000);
   EXPECT_EQ(*static_cast<const int32_t *>(dlsym(lib, "bsRetryOnEintr")), 1);
   EXPECT_EQ(*static_cast<const int32_t *>(dlsym(lib, "bsSemUndo")), 0);
   EXPECT_EQ(dlsym(lib, "NALVOpen"), nullptr) << "callbacks stay internal";
   EXPECT_EQ(dlsym(lib, "IOFPropsLoadFromText"), nullptr);
   dlclose(lib);
}

TEST_F(NalvDisk, AttachOpenCloseDetach)
{
   Make();
   tarvo::LogCapture log;
   ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", "100"}, {"reservation", "50"}, {"shares", "1000"}}),
             TARVO_SUCCESS);
   EXPECT_EQ(log.Count("NALVAttach: Disk attach\n"), 1u);
   EXPECT_EQ(ReadFile(SidecarPath()), Block("limit = 100\nreservation = 50\nshares = 1000\n"));

   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   EXPECT_EQ(log.Count("NALVOpen: Controls: LIM 100, RSV 50, SHR 1000\n"), 1u);
   EXPECT_TRUE(log.Contains("NALVHeapSize: Heap size estimation is : "));
   EXPECT_TRUE(log.Contains("NALVOpen: Enter: disk open ("));
   EXPECT_TRUE(log.Contains("NALVOpen: Exit: disk open ("));

   tarvo::Properties got;
   ASSERT_EQ(disk_->PropertiesGet(Nalv(), &got), TARVO_SUCCESS);
   EXPECT_EQ(got.Items(), (tarvo::Properties{{"limit", "100"}, {"reservation", "50"},
                                              {"shares", "1000"}}.Items()));

   ASSERT_EQ(disk_->Close(), TARVO_SUCCESS);
   EXPECT_TRUE(log.Contains("NALVClose: Enter: disk close ("));
   EXPECT_TRUE(log.Contains("NALVClose: Exit: disk close ("));

   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   ASSERT_EQ(disk_->Detach(Nalv(), false), TARVO_SUCCESS);
   EXPECT_EQ(log.Count("NALVDetach: Disk detach\n"), 1u);
   EXPECT_FALSE(FileExists(SidecarPath()));
}

TEST_F(NalvDisk, AttachWithoutPropertiesOpensWithNone)
{
   Make();
   tarvo::LogCapture log;
   ASSERT_EQ(disk_->Attach(Nalv(), {}), TARVO_SUCCESS);
   EXPECT_FALSE(FileExists(SidecarPath()));
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   EXPECT_EQ(log.Count("IOFProps_LoadProps:275: No properties to load.\n"), 1u);
   EXPECT_EQ(log.Count("NALVOpen: Controls: LIM 0, RSV 0, SHR 0\n"), 1u);
   tarvo::Properties got{{"x", "y"}};
   ASSERT_EQ(disk_->PropertiesGet(Nalv(), &got), TARVO_SUCCESS);
   EXPECT_TRUE(got.Items().empty());
}

TEST_F(NalvDisk, AttachFailsWhenTheSidecarCannotBeWritten)
{
   Make();
   tarvo::FailNth(tarvo::Fault::SidecarWrite, 1, TARVO_FAILURE);
   EXPECT_NE(disk_->Attach(Nalv(), {{"limit", "100"}}), TARVO_SUCCESS);
   tarvo::ClearFaults();
   EXPECT_FALSE(FileExists(SidecarPath()));
}

// Characters 14 to 17 of the location text name the datastore; two types are never paced.
TEST_F(NalvDisk, DatastoreRule)
{
   const struct {
      std::string location;
      int limit;
   } cases[] = {
      {"/tarvo/volume/plim/disk", -1}, {"/tarvo/volume/trug/disk", -1},
      {"/tarvo/volume/plim", -1},      {"/tarvo/volume/pli", 100},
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
      EXPECT_EQ(log.Count("NALVOpen: Controls: LIM " + std::to_string(c.limit) + ", RSV 5, SHR 7\n"),
                1u)
         << c.location;

      // A later properties set is not subject to the rule.
      ASSERT_EQ(disk_->PropertiesSet(Nalv(), {{"limit", "100"}}), TARVO_SUCCESS);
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
   ASSERT_EQ(disk_->PropertiesSet(Nalv(), {{"limit", "20"}, {"reservation", "3"}}), TARVO_SUCCESS);
   for (const char *line :
        {"NALVSetProperties: Disk set properties\n", "NALVSetProperties: Free, destroy properties\n",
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
   ASSERT_EQ(disk_->PropertiesSet(Nalv(), {{"shares", "9"}}), TARVO_SUCCESS);
   EXPECT_EQ(log.Count("NALVSetProperties: SetPropreties: LIM 20, RSV 3, SHR 9; done\n"), 1u);
}

// A list whose block does not load back leaves the disk without a loaded list; the next set
// must still be able to replace the sidecar.
TEST_F(NalvDisk, SetAfterAnUnloadableListRecovers)
{
   Make();
   ASSERT_EQ(disk_->Attach(Nalv(), {}), TARVO_SUCCESS);
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
   EXPECT_EQ(disk_->PropertiesSet(Nalv(), {{std::string(129, 'n'), "1"}}), TARVO_FAILURE);
   EXPECT_TRUE(FileExists(SidecarPath()));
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
   EXPECT_EQ(std::string(a[0]->name), "limit") << "free does not release the list";

   EXPECT_EQ(disk_->Close(), TARVO_FAILURE);
   EXPECT_EQ(log.Count("NALVClose: " + warning), 1u);
   EXPECT_FALSE(disk_->IsOpen()) << "closed either way";
}

TEST_F(NalvDisk, ValidPropertiesComparesNames)
{
   Make();
   ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", "100"}, {"shares", "1000"}}), TARVO_SUCCESS);
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS);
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
   TARVO_DiskHandle h = Handle();   // in the stack, not open
   ASSERT_NE(h, nullptr);
   tarvo::Properties props{{"limit", "1"}};
   tarvo::LogCapture log;

   EXPECT_NE(Callbacks()->propertiesSet(h, props.List()), TARVO_SUCCESS);
   TARVO_PropertyList out = reinterpret_cast<TARVO_PropertyList>(0x1);
   Callbacks()->propertiesGet(h, &out);
   Callbacks()->propertiesFree(h, props.List());
   EXPECT_EQ(Callbacks()->propertiesValid(h, props.List()), 1u);
   for (const char *line : {"NALVSetProperties:294: Assert store != NULL failed.\n",
                            "NALVGetProperties:346: Assert store != NULL failed.\n",
                            "NALVFreeProperties:374: Assert store != NULL failed.\n",
                            "NALVValidProperties:413: Assert store != NULL failed.\n"}) {
      EXPECT_EQ(log.Count(line), 1u) << line;
   }
   EXPECT_EQ(ReadFile(SidecarPath()), Block("limit = 100\n")) << "nothing was changed";

   TARVO_IO *io = disk_->AllocGuestIO(0);
   EXPECT_EQ(Callbacks()->ioStart(h, io), TARVO_BAD_PARAM);
   EXPECT_EQ(Callbacks()->ioAbort(h, io), TARVO_NOT_FOUND);
   disk_->FreeGuestIO(io);
}

// Each failure of open is reported with its status and unwinds everything open took.
TEST_F(NalvDisk, OpenFailuresUnwind)
{
   const struct {
      tarvo::Fault fault;
      std::string message;
      TARVO_Status status;
   } cases[] = {
      {tarvo::Fault::HeapCreate, "NALVOpen: Failed to create heap (10)\n", TARVO_REFUSED},
      {tarvo::Fault::HeapAlloc, "NALVOpen: Failed to allocate private data (0)\n", TARVO_NO_MEMORY},
      {tarvo::Fault::WorkGroupAlloc, "NALVOpen: Failed work group allocation (10)\n", TARVO_REFUSED},
      {tarvo::Fault::SidecarOpen, "NALVOpen: Failed to load properties (1)\n", TARVO_FAILURE},
      {tarvo::Fault::SidecarRead, "NALVOpen: Failed to load properties (1)\n", TARVO_FAILURE},
      {tarvo::Fault::SidecarClose, "NALVOpen: Failed to load properties (10)\n", TARVO_REFUSED},
   };
   Make();
   ASSERT_EQ(disk_->Attach(Nalv(), {{"limit", "100"}}), TARVO_SUCCESS);
   for (const auto &c : cases) {
      tarvo::LogCapture log;
      std::unique_ptr<nalvtest::ExpectedLeaks> leaks = nalvtest::LeaksExpectedUnder(c.fault);
      tarvo::FailNth(c.fault, 1, TARVO_REFUSED);
      EXPECT_EQ(disk_->Open(), c.status) << c.message;
      tarvo::ClearFaults();
      EXPECT_EQ(log.Count(c.message), 1u) << c.message;
      EXPECT_TRUE(log.Contains("NALVOpen: Exit: disk open (")) << c.message;
      EXPECT_FALSE(disk_->IsOpen());
      EXPECT_EQ(tarvo::GetHeapStats().liveHeaps, baselineHeaps_) << c.message;
      EXPECT_EQ(tarvo::GetHeapStats().leakedAllocations, 0u) << c.message;
   }
   ASSERT_EQ(disk_->Open(), TARVO_SUCCESS) << "nothing was left behind";
}

}  // namespace
