// The built plug-in as the host sees it: what it exports and imports, its descriptor and callback
// table, and the heaps it creates for open disks.
#include "encryption/io/io.h"
#include "encryption/mem.h"
#include "encryption/private_data.h"
#include "framework/tarvo_host.h"
#include "tests/common/stand_in_test.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

std::string
RunCommand(const std::string &command)
{
   std::string output;
   FILE *pipe = popen(command.c_str(), "r");
   if (pipe == nullptr) {
      return output;
   }
   char buffer[4096];
   size_t n = 0;
   while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      output.append(buffer, n);
   }
   pclose(pipe);
   return output;
}

std::vector<std::string>
Words(const std::string &text)
{
   std::vector<std::string> words;
   std::string word;
   for (char ch : text + "\n") {
      if (ch == ' ' || ch == '\n' || ch == '\t') {
         if (!word.empty()) {
            words.push_back(word);
         }
         word.clear();
      } else {
         word += ch;
      }
   }
   return words;
}

// The names the version script makes global.
std::set<std::string>
ScriptExports()
{
   std::ifstream in(QUORVEL_EXPORTS_MAP);
   std::string line;
   std::set<std::string> names;
   bool global = false;
   while (std::getline(in, line)) {
      if (line.find("global:") != std::string::npos) {
         global = true;
      } else if (line.find("local:") != std::string::npos) {
         global = false;
      } else if (global && line.find(';') != std::string::npos) {
         std::vector<std::string> words = Words(line.substr(0, line.find(';')));
         if (words.size() == 1) {
            names.insert(words[0]);
         }
      }
   }
   return names;
}

TEST(PluginFileTest, ExportsExactlyItsListedSymbols)
{
   std::set<std::string> listed = ScriptExports();
   ASSERT_EQ(listed.size(), 42u);
   // Defined dynamic symbols: "address type name"; the sanitizer runtimes add none to a library.
   std::string table =
       RunCommand(std::string("nm -D --defined-only ") + QUORVEL_PLUGIN_PATH + " 2>&1");
   std::set<std::string> exported;
   std::vector<std::string> words = Words(table);
   for (size_t i = 0; i + 2 < words.size(); i += 3) {
      exported.insert(words[i + 2]);
   }
   EXPECT_EQ(exported, listed) << table;
}

TEST(PluginFileTest, LinksTheFrameworkButNotOpenSSL)
{
   std::string dynamic = RunCommand(std::string("readelf -d ") + QUORVEL_PLUGIN_PATH);
   EXPECT_NE(dynamic.find("[libtarvo.so.2.5]"), std::string::npos) << dynamic;
   EXPECT_EQ(dynamic.find("libcrypto"), std::string::npos) << dynamic;
   EXPECT_EQ(dynamic.find("libssl"), std::string::npos) << dynamic;

   // Framework operations are bound to their version nodes.
   std::vector<std::string> imports =
       Words(RunCommand(std::string("objdump -T ") + QUORVEL_PLUGIN_PATH));
   struct Import {
      const char *node;
      const char *name;
   } expected[] = {
       {"ZENDREL_TARVO_2.5", "TARVO_Init"},
       {"ZENDREL_TARVO_2.5", "TARVO_QueryDiskFilter"},
       {"ZENDREL_TARVO_LOG_2.5", "TARVO_Log"},
       {"ZENDREL_TARVO_HEAP_2.5", "TARVO_HeapAllocate"},
       {"ZENDREL_TARVO_HEAP_2.5", "TARVO_HeapGlobalCreate"},
   };
   for (const Import &import : expected) {
      auto at = std::find(imports.begin(), imports.end(), import.name);
      ASSERT_NE(at, imports.end()) << import.name;
      EXPECT_EQ(*(at - 1), std::string("(") + import.node + ")") << import.name;
   }
   // The framework's reason extension is looked up at run time, never required: a host without
   // it still loads the filter.
   EXPECT_EQ(std::find(imports.begin(), imports.end(), "TARVO_DiskReasonSet"), imports.end());
   std::string versions = RunCommand(std::string("readelf -V ") + QUORVEL_PLUGIN_PATH);
   EXPECT_EQ(versions.find("ZENDREL_TARVO_REASON_2.5"), std::string::npos) << versions;
}

class PluginTest : public tarvotest::StandInTest {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
      ASSERT_EQ(tarvo::LoadFilter("zendrelquorvel", &filter_), TARVO_SUCCESS);
      // Loading the filter the first time makes its global heap, which outlives the test.
      TakeLeakBaseline();
   }
   void
   TearDown() override
   {
      ExpectNoLeaks();
      StandInTest::TearDown();
   }

   // A new, attached, closed disk of 1 MiB.
   std::unique_ptr<tarvo::Disk>
   NewDisk(const std::string &name)
   {
      std::string image = dir_ + "/" + name + ".img";
      std::unique_ptr<tarvo::Disk> disk;
      EXPECT_EQ(tarvo::CreateImage(image, 1 << 20), TARVO_SUCCESS);
      EXPECT_EQ(tarvo::Disk::Create({image, ""}, &disk), TARVO_SUCCESS);
      if (disk != nullptr) {
         EXPECT_EQ(disk->Attach(filter_, {}, TARVO_OPEN_NEW), TARVO_SUCCESS);
      }
      return disk;
   }

   uint64_t
   LiveHeaps() const
   {
      return tarvo::GetHeapStats().liveHeaps - baseHeaps_;
   }

   tarvo::Filter *filter_ = nullptr;
};

TEST_F(PluginTest, DescriptorAndCallbackTable)
{
   const TARVO_DiskFilterDescriptor *d = tarvo::Descriptor(filter_);
   ASSERT_NE(d, nullptr);
   EXPECT_STREQ(d->name, "zendrelquorvel");
   EXPECT_STREQ(d->vendor, "ZDR");
   EXPECT_EQ(std::string(d->version).rfind("1.0.0-", 0), 0u) << d->version;
   EXPECT_STREQ(d->filterClass, "encryption");

   void *const *slots = reinterpret_cast<void *const *>(d->callbacks);
   const std::set<int> filled = {0,  1,  2,  3,  5,  6,  8,  9,  10, 11,
                                 13, 14, 15, 16, 17, 18, 19, 20, 25};
   for (int slot = 0; slot < 28; slot++) {
      EXPECT_EQ(slots[slot] != nullptr, filled.count(slot) == 1) << "slot " << slot;
   }
   // Slot 20 is the exported unstun.
   void *library = dlopen(QUORVEL_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
   ASSERT_NE(library, nullptr);
   EXPECT_EQ(slots[20], dlsym(library, "QuorvelDiskUnstun"));
   dlclose(library);
}

TEST_F(PluginTest, OpenDisksShareOneGlobalHeapAndTheLastCloseDestroysIt)
{
   std::unique_ptr<tarvo::Disk> a = NewDisk("a");
   std::unique_ptr<tarvo::Disk> b = NewDisk("b");
   std::unique_ptr<tarvo::Disk> c = NewDisk("c");
   ASSERT_TRUE(a && b && c);
   ASSERT_EQ(LiveHeaps(), 0u);

   ASSERT_EQ(a->Open(), TARVO_SUCCESS);
   EXPECT_EQ(LiveHeaps(), 2u);  // a's local heap and the global heap
   ASSERT_EQ(b->Open(), TARVO_SUCCESS);
   EXPECT_EQ(LiveHeaps(), 3u);  // only b's local heap is new
   ASSERT_EQ(a->Close(), TARVO_SUCCESS);
   EXPECT_EQ(LiveHeaps(), 2u);
   ASSERT_EQ(b->Close(), TARVO_SUCCESS);
   EXPECT_EQ(LiveHeaps(), 0u);
   ASSERT_EQ(c->Open(), TARVO_SUCCESS);
   EXPECT_EQ(LiveHeaps(), 2u);  // made anew
   ASSERT_EQ(c->Close(), TARVO_SUCCESS);
   EXPECT_EQ(LiveHeaps(), 0u);
}

TEST_F(PluginTest, FailedGlobalHeapFailsTheOpenAndTheNextOpenRetries)
{
   std::unique_ptr<tarvo::Disk> disk = NewDisk("d");
   ASSERT_TRUE(disk);
   tarvo::LogCapture log;
   tarvo::FailNth(tarvo::Fault::HeapGlobalCreate, 1, TARVO_NO_MEMORY);
   EXPECT_EQ(disk->Open(), TARVO_NO_MEMORY);
   EXPECT_EQ(log.Count("QuorvelCreatePrivateData: QuorvelCreateGlobalHeap failed with 2.\n"), 1u);
   EXPECT_FALSE(disk->IsOpen());
   EXPECT_EQ(LiveHeaps(), 0u);

   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   EXPECT_EQ(LiveHeaps(), 2u);
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
}

// Dupe buffers of a guest IO come from the global heap only when they would pass the soft limit.
TEST_F(PluginTest, SoftLimitBoundary)
{
   const char *globalNote = "fall back to using the global heap";
   std::unique_ptr<tarvo::Disk> disk = NewDisk("e");
   ASSERT_TRUE(disk);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   auto *pd =
       static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk->Handle(filter_)));
   ASSERT_NE(pd, nullptr);
   EXPECT_EQ(pd->localHeapSoftLimit, quorvelLocalHeapSoftLimit);

   std::vector<uint8_t> data(4096, 0x42);
   // In use when the choice is made: what the open disk holds plus the IO's own record, which
   // comes from the local heap before its buffers.
   const uint64_t used = pd->localHeapBytesUsed.load() + sizeof(QuorvelIOData);
   struct Case {
      uint64_t pretendUsed;  // what the record claims is in use when the IO arrives
      bool global;
   } cases[] = {
       {quorvelLocalHeapSoftLimit - 4096 - used - 512, false},
       {quorvelLocalHeapSoftLimit - 4096 - used, false},  // exactly at the limit
       {quorvelLocalHeapSoftLimit - 4096 - used + 1, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.pretendUsed);
      pd->localHeapBytesUsed.fetch_add(c.pretendUsed);
      tarvo::LogCapture log;
      ASSERT_EQ(disk->Write(0, data.data(), data.size()), TARVO_SUCCESS);
      pd->localHeapBytesUsed.fetch_sub(c.pretendUsed);
      EXPECT_EQ(log.Contains(globalNote), c.global);
   }
   std::vector<uint8_t> back(4096);
   ASSERT_EQ(disk->Read(0, back.data(), back.size()), TARVO_SUCCESS);
   EXPECT_EQ(back, data);
   EXPECT_EQ(pd->localHeapBytesUsed.load(), used - sizeof(QuorvelIOData));
   ASSERT_EQ(disk->Close(), TARVO_SUCCESS);
}

}  // namespace
