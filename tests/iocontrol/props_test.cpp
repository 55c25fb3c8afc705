// The properties store: the sidecar block's exact text, round trips, load failures, comparison,
// integer lookup, the log dump and every failure path through the stand-in's fault injection.
#include "iocontrol/nalv_int.h"
#include "tests/iocontrol/nalv_fixture.h"

#include <limits.h>
#include <string.h>

#include <utility>
#include <vector>

namespace {

using nalvtest::Block;
using nalvtest::FileExists;
using nalvtest::ReadFile;

// Registers the filter straight from its init function, where the shared fixture's Nalv loads it
// by name. The pointer is kept for later calls; if registering fails and leaves it null, the next
// call tries again. The check is an EXPECT because gtest's ASSERT macros need a function that
// returns void.
tarvo::Filter *
NalvFilter()
{
   static tarvo::Filter *filter = nullptr;
   if (filter == nullptr) {
      EXPECT_EQ(tarvo::RegisterFilter(nalv_TarvoInitDiskFilter, &filter), TARVO_SUCCESS);
   }
   return filter;
}

// Copies a null-terminated list into strings that can be compared as a whole and printed. A null
// list gives an empty result, so callers can pass whatever a failed load left behind.
std::vector<std::pair<std::string, std::string>>
Items(TARVO_PropertyList list)
{
   std::vector<std::pair<std::string, std::string>> items;
   for (size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
      items.emplace_back(list[i]->name, list[i]->value);
   }
   return items;
}

// A disk with the filter on its stack, plus a heap for the lists the tests load. The properties
// functions are called directly with `handle_`, so no case here has to open the disk or start IO.
class PropsStore : public nalvtest::DiskFixture {
 protected:
   void
   SetUp() override
   {
      // A fatal failure in the base's SetUp returns only from that function. The wrapper stops
      // this one too, before it builds on a half-made base.
      ASSERT_NO_FATAL_FAILURE(DiskFixture::SetUp());
      MakeDisk(NalvFilter());
      ASSERT_EQ(disk_->AddToStack(filter_), TARVO_SUCCESS);
      handle_ = disk_->Handle(filter_);
      ASSERT_NE(handle_, nullptr);
      ASSERT_EQ(TARVO_HeapCreate(1 << 20, &heap_), TARVO_SUCCESS);
   }

   void
   TearDown() override
   {
      // gtest runs TearDown even when SetUp stopped early, so the heap may never have been
      // created.
      if (heap_ != nullptr) {
         TARVO_HeapDestroy(heap_);
      }
      tarvo::HeapStats stats = tarvo::GetHeapStats();
      EXPECT_EQ(stats.leakedAllocations, 0u) << "every list went back to its heap";
      DiskFixture::TearDown();
   }

   // Writes `block` (4096 bytes) as the properties sidecar.
   void
   WriteBlock(const std::string &block)
   {
      // The result is ignored on purpose: the first case of a table has no sidecar to delete yet.
      // `block` must hold at least 4096 bytes, since the copy below always reads that many;
      // Block() pads shorter text to that size.
      TARVO_DiskSidecarDelete(handle_, 2);
      TARVO_SidecarHandle sc = nullptr;
      ASSERT_EQ(TARVO_DiskSidecarCreate(handle_, 2, 4096, &sc), TARVO_SUCCESS);
      void *buffer = TARVO_HeapAllocateAligned(heap_, 4096, 4096);
      ASSERT_NE(buffer, nullptr);
      memcpy(buffer, block.data(), 4096);
      // An EXPECT, not an ASSERT: after a failed write the buffer must still be freed and the
      // sidecar closed.
      EXPECT_EQ(TARVO_DiskSidecarWrite(sc, buffer, 4096, 0), TARVO_SUCCESS);
      TARVO_HeapFree(heap_, buffer);
      EXPECT_EQ(TARVO_DiskSidecarClose(sc), TARVO_SUCCESS);
   }

   TARVO_DiskHandle handle_ = nullptr;
   // Created in SetUp and destroyed in TearDown. Lists loaded from it must be freed before that.
   TARVO_HeapHandle heap_ = nullptr;
};

TEST_F(PropsStore, SavesTheExactBlockAndLoadsItBack)
{
   tarvo::Properties props{{"limit", "100"}, {"reservation", "50"}, {"shares", "1000"}};
   const std::string expected = Block("limit = 100\nreservation = 50\nshares = 1000\n");

   // Saving works with or without a heap from the caller, and both ways must write the same bytes.
   // Loading needs the heap in both rounds, because the list is allocated from it.
   for (bool withHeap : {false, true}) {
      ASSERT_EQ(IOFProps_SaveProps(handle_, withHeap ? heap_ : nullptr, props.List()), 0);
      EXPECT_EQ(ReadFile(SidecarPath()), expected) << "with heap " << withHeap;

      TARVO_PropertyList loaded = nullptr;
      ASSERT_EQ(IOFProps_LoadProps(handle_, heap_, &loaded), TARVO_SUCCESS);
      EXPECT_EQ(Items(loaded), props.Items());
      EXPECT_EQ(IOFProps_CompareProps(loaded, props.List()), 0);
      IOFProps_FreeProps(heap_, loaded);
      // Removing the sidecar ends the round, so the second round's file check cannot pass on the
      // first round's file.
      ASSERT_EQ(IOFProps_Destroy(handle_), TARVO_SUCCESS);
      EXPECT_FALSE(FileExists(SidecarPath()));
   }
}

TEST_F(PropsStore, RoundTrips)
{
   const std::string n128(128, 'n');
   const std::string v128(128, 'v');
   // An empty `loaded` means that the whole load must fail. In the case with the empty value the
   // text is "a = ", a line feed, then "b = c": the loader must not take "b" as the value of "a",
   // and the sound second line is not kept either. Length is treated differently for values: one
   // of 129 characters is cut to 128, while a name that long fails the load (see
   // LoadsBlocksLineByLine).
   const struct {
      const char *what;
      std::vector<std::pair<std::string, std::string>> saved, loaded;
   } cases[] = {
       {"plain", {{"limit", "-1"}}, {{"limit", "-1"}}},
       {"two-word value loads its first word",
        {{"a", "x y"}, {"b", "2"}},
        {{"a", "x"}, {"b", "2"}}},
       {"128 characters load whole", {{n128, v128}}, {{n128, v128}}},
       {"a 129-character value loads 128", {{"n", v128 + "w"}}, {{"n", v128}}},
       {"an empty value takes nothing from the next line", {{"a", ""}, {"b", "c"}}, {}},
       {"a blank in a name splits it", {{"x y", "1"}}, {}},
   };
   for (const auto &c : cases) {
      tarvo::Properties props;
      for (const auto &item : c.saved) {
         props.Set(item.first, item.second);
      }
      TARVO_DiskSidecarDelete(handle_, 2);
      ASSERT_EQ(IOFProps_SaveProps(handle_, heap_, props.List()), 0) << c.what;
      // Starts as null so that the failing cases can show that no list was stored.
      // IOFProps_FreeProps at the end of the loop then also runs on a null list.
      TARVO_PropertyList loaded = nullptr;
      TARVO_Status status = IOFProps_LoadProps(handle_, heap_, &loaded);
      if (c.loaded.empty()) {
         EXPECT_EQ(status, TARVO_FAILURE) << c.what;
         EXPECT_EQ(loaded, nullptr) << c.what;
      } else {
         EXPECT_EQ(status, TARVO_SUCCESS) << c.what;
         EXPECT_EQ(Items(loaded), c.loaded) << c.what;
      }
      IOFProps_FreeProps(heap_, loaded);
   }
}

TEST_F(PropsStore, LoadsBlocksLineByLine)
{
   std::string full;
   while (full.size() < 4096) {
      full += "aa = bb\n";  // exactly fills the block: no NUL anywhere in it
   }
   // `count` is the number of properties loaded. One broken line fails the block, even after a
   // good one, but text after the last line feed is dropped without an error. The case with a NUL
   // inside passes the length 13 (6 + 1 + 6 characters), because a string built from the bare
   // literal would end at the NUL. The block without NUL holds 4096 / 8 = 512 lines.
   const struct {
      const char *what;
      std::string block;
      TARVO_Status status;
      size_t count;
   } cases[] = {
       {"129-character name", Block(std::string(129, 'n') + " = 1\n"), TARVO_FAILURE, 0},
       {"no line feed at all", Block("limit = 100"), TARVO_FAILURE, 0},
       {"last line without line feed is dropped", Block("limit = 100\nshares = 5"), TARVO_SUCCESS,
        1},
       {"no equals sign", Block("limit 100\n"), TARVO_FAILURE, 0},
       {"no value", Block("limit =\n"), TARVO_FAILURE, 0},
       {"second line broken", Block("limit = 1\nshares\n"), TARVO_FAILURE, 0},
       {"blanks around the tokens", Block("  limit =7 \n"), TARVO_SUCCESS, 1},
       {"text ends at the first NUL", Block(std::string("a = 1\n\0b = 2\n", 13)), TARVO_SUCCESS, 1},
       {"block without NUL", full, TARVO_SUCCESS, 512},
       {"missing value, next line intact", Block("foo = \nlimit = 100\n"), TARVO_FAILURE, 0},
       {"empty line between two", Block("limit = 5\n\nshares = 7\n"), TARVO_FAILURE, 0},
       {"value on the next line", Block("limit =\n100\n"), TARVO_FAILURE, 0},
       // Only a save that never wrote its block leaves no text: the disk had no properties.
       {"all zero", Block(""), TARVO_SUCCESS, 0},
   };
   for (const auto &c : cases) {
      WriteBlock(c.block);
      TARVO_PropertyList loaded = nullptr;
      EXPECT_EQ(IOFProps_LoadProps(handle_, heap_, &loaded), c.status) << c.what;
      EXPECT_EQ(Items(loaded).size(), c.count) << c.what;
      // No properties means a null list, not an empty one, and that holds for the successful load
      // of an all-zero block as well.
      EXPECT_EQ(loaded == nullptr, c.count == 0) << c.what;
      IOFProps_FreeProps(heap_, loaded);
   }
}

TEST_F(PropsStore, EmptyListSavesNothingAndMissingSidecarLoadsNothing)
{
   tarvo::LogCapture log;
   tarvo::Properties empty;
   EXPECT_EQ(IOFProps_SaveProps(handle_, nullptr, nullptr), 0);
   EXPECT_EQ(IOFProps_SaveProps(handle_, heap_, empty.List()), 0);
   EXPECT_EQ(log.Count("IOFProps_SaveProps:411: No properties to save\n"), 2u);
   EXPECT_FALSE(FileExists(SidecarPath()));

   // A marker that is not a real list. Starting from null, the test could not tell an untouched
   // pointer from one set to null. It must not be passed to IOFProps_FreeProps.
   TARVO_PropertyList loaded = reinterpret_cast<TARVO_PropertyList>(0x1);
   EXPECT_EQ(IOFProps_LoadProps(handle_, heap_, &loaded), TARVO_SUCCESS);
   EXPECT_EQ(loaded, reinterpret_cast<TARVO_PropertyList>(0x1)) << "nothing stored";
   EXPECT_EQ(log.Count("IOFProps_LoadProps:275: No properties to load.\n"), 1u);
}

// The lines with their NUL must fit the block: a list that needs more fails whole.
TEST_F(PropsStore, LinesThatDoNotFitFailTheSave)
{
   // The limit worked out: 4090 gives a line of 4095 characters, and with its NUL exactly 4096. At
   // 4091 the line alone fills the block and leaves no room for the NUL, so the save fails.
   const struct {
      size_t valueLength;  // one property "n": the line is valueLength + 5 characters
      int32_t result;
   } cases[] = {{4090, 0}, {4091, 1}, {5000, 1}};
   for (const auto &c : cases) {
      tarvo::Properties props{{"n", std::string(c.valueLength, 'v')}};
      for (bool withHeap : {false, true}) {
         // Clears what the round before saved, so that the file check speaks for this save alone.
         TARVO_DiskSidecarDelete(handle_, 2);
         EXPECT_EQ(IOFProps_SaveProps(handle_, withHeap ? heap_ : nullptr, props.List()), c.result)
             << c.valueLength;
         EXPECT_EQ(FileExists(SidecarPath()), c.result == 0) << "a failed save leaves nothing";
      }
   }
   // Many short properties that overflow together.
   tarvo::Properties many;
   // The lines are "nameN = value" and a line feed: 10 of 14 characters, 90 of 15 and 300 of 16,
   // together 6290. No single line is too long; only the sum passes 4096.
   for (int i = 0; i < 400; i++) {
      many.Set("name" + std::to_string(i), "value");
   }
   TARVO_DiskSidecarDelete(handle_, 2);
   EXPECT_EQ(IOFProps_SaveProps(handle_, heap_, many.List()), 1);
   EXPECT_FALSE(FileExists(SidecarPath()));
}

TEST_F(PropsStore, FormatNeverWritesPastTheBlock)
{
   // The formatter is told of 64 bytes; the 16 behind them hold a pattern that any overrun would
   // change. The first line takes 10 characters and fits, the second needs 105, so the overflow
   // comes in the middle of the block and not at its start.
   char block[64 + 16];
   memset(block, 0x5a, sizeof(block));
   memset(block, 0, 64);
   tarvo::Properties props{{"abc", "def"}, {"x", std::string(100, 'y')}};
   EXPECT_FALSE(NALVPropsFormat(block, 64, props.List()));
   for (size_t i = 64; i < sizeof(block); i++) {
      ASSERT_EQ(block[i], 0x5a) << "byte " << i;
   }
}

TEST(PropsLists, CompareByNamesInOrder)
{
   // The base of names 129 characters long that differ only in the last one. Comparison stops at
   // 128, so the two lists made from them count as equal.
   const std::string a128(128, 'a');
   tarvo::Properties base{{"limit", "1"}, {"shares", "2"}};
   tarvo::Properties otherValues{{"limit", "9"}, {"shares", "9"}};
   tarvo::Properties otherOrder{{"shares", "2"}, {"limit", "1"}};
   tarvo::Properties longer{{"limit", "1"}, {"shares", "2"}, {"reservation", "3"}};
   tarvo::Properties empty;
   tarvo::Properties long1{{a128 + "x", "1"}};
   tarvo::Properties long2{{a128 + "y", "2"}};
   // 0 means the same names in the same order, 1 means different. The longer list is tried on both
   // sides because a comparison led by one list alone could miss extra entries in the other. A
   // null list equals only another null list, not an empty one.
   const struct {
      const char *what;
      TARVO_PropertyList a, b;
      int32_t result;
   } cases[] = {
       {"other values", base.List(), otherValues.List(), 0},
       {"other order", base.List(), otherOrder.List(), 1},
       {"second longer", base.List(), longer.List(), 1},
       {"first longer", longer.List(), base.List(), 1},
       {"both null", nullptr, nullptr, 0},
       {"first null", nullptr, base.List(), 1},
       {"second null", base.List(), nullptr, 1},
       {"null and empty", nullptr, empty.List(), 1},
       {"empty and empty", empty.List(), empty.List(), 0},
       {"same first 128 characters", long1.List(), long2.List(), 0},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(IOFProps_CompareProps(c.a, c.b), c.result) << c.what;
   }
}

TEST(PropsLists, IntegerLookup)
{
   const std::string a128(128, 'a');
   // `result` tells only whether the name was found, so text that is no number still gives 0 and
   // leaves the caller's value alone. A caller must set its default before the call. Numbers
   // outside the int32_t range are stored as the nearest end of it.
   const struct {
      const char *what;
      std::string value;
      int32_t result;
      int32_t stored;  // 77 when the value is left as it was
   } cases[] = {
       {"minus one", "-1", 0, -1},
       {"plain", "100", 0, 100},
       {"leading blanks", "  42", 0, 42},
       {"digits then text", "42abc", 0, 42},
       {"not a number", "abc", 0, 77},
       {"empty", "", 0, 77},
       {"largest", "2147483647", 0, INT32_MAX},
       {"smallest", "-2147483648", 0, INT32_MIN},
       {"above the range", "2147483648", 0, INT32_MAX},
       {"below the range", "-2147483649", 0, INT32_MIN},
       {"far above", "99999999999999999999999999", 0, INT32_MAX},
   };
   for (const auto &c : cases) {
      // "limit" comes second, so the lookup has to pass an entry that does not match.
      tarvo::Properties props{{"shares", "5"}, {"limit", c.value}};
      int32_t value = 77;
      EXPECT_EQ(IOFProps_GetPropIntValue(props.List(), "limit", &value), c.result) << c.what;
      EXPECT_EQ(value, c.stored) << c.what;
   }

   tarvo::Properties props{{"limit", "1"}, {"limit", "2"}, {a128 + "x", "3"}};
   int32_t value = 77;
   // A missing name and a null list both return 1 and leave the value at 77, which is checked once
   // for the two calls.
   EXPECT_EQ(IOFProps_GetPropIntValue(props.List(), "shares", &value), 1);
   EXPECT_EQ(IOFProps_GetPropIntValue(nullptr, "limit", &value), 1);
   EXPECT_EQ(value, 77);
   EXPECT_EQ(IOFProps_GetPropIntValue(props.List(), "limit", &value), 0);
   EXPECT_EQ(value, 1) << "the first match wins";
   EXPECT_EQ(IOFProps_GetPropIntValue(props.List(), (a128 + "y").c_str(), &value), 0);
   EXPECT_EQ(value, 3) << "names compare within 128 characters";
}

TEST(PropsText, Helpers)
{
   EXPECT_EQ(CountLines(""), 0u);
   EXPECT_EQ(CountLines("abc"), 0u);
   // Line feeds are counted, not lines of text: the empty line counts, the "c" after the last line
   // feed does not. This agrees with the loader dropping a last line that has no line feed.
   EXPECT_EQ(CountLines("a\nb\n\nc"), 3u);

   const char *text = "ab\ncd";
   EXPECT_EQ(NextLine(text), text + 3);
   EXPECT_EQ(NextLine(text + 3), text + 5) << "no line feed: its NUL";
   EXPECT_EQ(NextLine(""), NextLine("") + 0);

   // A null text and a zero or negative maximum all give 0.
   const struct {
      const char *text;
      int32_t max, length;
   } cases[] = {{"", 5, 0},    {"abc", 0, 0},   {"abc", -3, 0}, {"abc", 2, 2},
                {"abc", 3, 3}, {"abc", 128, 3}, {nullptr, 5, 0}};
   for (const auto &c : cases) {
      EXPECT_EQ(MyStrnlen(c.text, c.max), c.length) << (c.text ? c.text : "null") << " " << c.max;
   }
}

TEST(PropsText, DumpToLog)
{
   tarvo::Properties props{{"limit", "100"}, {"shares", "1000"}};
   tarvo::Properties empty;
   tarvo::LogCapture log;
   IOFProps_DumpPropsToLog(props.List());
   IOFProps_DumpPropsToLog(nullptr);
   IOFProps_DumpPropsToLog(empty.List());
   std::vector<tarvo::LogLine> lines = log.Lines();
   // Two lines for the two properties, then one each for the null and the empty list.
   ASSERT_EQ(lines.size(), 4u);
   EXPECT_EQ(lines[0].text, "IOFProps_DumpPropsToLog:506: Filter Props: limit=100\n");
   EXPECT_EQ(lines[1].text, "IOFProps_DumpPropsToLog:506: Filter Props: shares=1000\n");
   EXPECT_EQ(lines[2].text, "IOFProps_DumpPropsToLog:501: Filter Props: No property to dump\n");
   EXPECT_EQ(lines[3].text, lines[2].text);
   for (const auto &line : lines) {
      EXPECT_EQ(line.level, static_cast<uint32_t>(TARVO_LOG_INFO));
   }
}

TEST_F(PropsStore, SaveFailuresLeaveNoSidecar)
{
   const struct {
      tarvo::Fault fault;
      std::string message;
   } cases[] = {
       {tarvo::Fault::SidecarCreate,
        "IOFProps_SaveProps:418: Failed to create properties sidecar, status = 10\n"},
       {tarvo::Fault::SidecarWrite,
        "IOFPropsSaveToSidecar:366: Failed to write to sidecar. status is 10\n"},
       {tarvo::Fault::SidecarClose,
        "IOFProps_SaveProps:429: Failed to close sidecar. status is 10\n"},
       {tarvo::Fault::HeapAlloc, "IOFPropsSaveToSidecar:355: Failed to alloc memory.\n"},
   };
   tarvo::Properties props{{"limit", "100"}};
   // In each case the first call of one kind fails with TARVO_REFUSED, which the messages print as
   // 10. The save itself returns 1 whatever the cause. With the failing close the block has
   // already been written, and the sidecar must be gone all the same.
   for (const auto &c : cases) {
      tarvo::LogCapture log;
      // Made before the fault is armed and kept to the end of the case, so it covers the
      // allocations made during the save.
      std::unique_ptr<nalvtest::ExpectedLeaks> leaks = nalvtest::LeaksExpectedUnder(c.fault);
      tarvo::FailNth(c.fault, 1, TARVO_REFUSED);
      EXPECT_EQ(IOFProps_SaveProps(handle_, heap_, props.List()), 1) << c.message;
      tarvo::ClearFaults();
      EXPECT_EQ(log.Count(c.message), 1u) << c.message;
      EXPECT_FALSE(FileExists(SidecarPath())) << c.message;
   }
}

TEST_F(PropsStore, LoadFailures)
{
   tarvo::Properties props{{"limit", "100"}, {"shares", "1000"}};
   ASSERT_EQ(IOFProps_SaveProps(handle_, heap_, props.List()), 0);
   // A failing close differs from the others: the list has been parsed by then, so it is handed
   // over and the close's own status is returned in place of TARVO_FAILURE. A caller therefore has
   // to free the list even when the load reports an error.
   const struct {
      tarvo::Fault fault;
      std::string message;
      TARVO_Status status;
      bool listStored;
   } cases[] = {
       {tarvo::Fault::SidecarOpen,
        "IOFProps_LoadProps:280: Failed to open properties sidecar. status is 10\n", TARVO_FAILURE,
        false},
       {tarvo::Fault::HeapAlloc, "IOFProps_LoadProps:287: Failed to alloc memory.\n", TARVO_FAILURE,
        false},
       {tarvo::Fault::SidecarRead,
        "IOFProps_LoadProps:295: Failed to read to sidecar. status is 10\n", TARVO_FAILURE, false},
       {tarvo::Fault::SidecarClose,
        "IOFProps_LoadProps:313: Failed to close properties sidecar. status is 10\n", TARVO_REFUSED,
        true},
   };
   for (const auto &c : cases) {
      tarvo::LogCapture log;
      TARVO_PropertyList loaded = nullptr;
      std::unique_ptr<nalvtest::ExpectedLeaks> leaks = nalvtest::LeaksExpectedUnder(c.fault);
      tarvo::FailNth(c.fault, 1, TARVO_REFUSED);
      EXPECT_EQ(IOFProps_LoadProps(handle_, heap_, &loaded), c.status) << c.message;
      tarvo::ClearFaults();
      EXPECT_EQ(log.Count(c.message), 1u) << c.message;
      EXPECT_EQ(loaded != nullptr, c.listStored) << c.message;
      IOFProps_FreeProps(heap_, loaded);
   }
}

// Every heap allocation of a load in turn fails: no list, nothing left on the heap, until the
// load has all it needs.
TEST_F(PropsStore, EveryAllocationOfALoadMayFail)
{
   tarvo::Properties props{{"limit", "100"}, {"reservation", "50"}, {"shares", "1000"}};
   ASSERT_EQ(IOFProps_SaveProps(handle_, heap_, props.List()), 0);
   // `k` is the allocation that fails. Three properties need 2 + 3 * 3 = 11 allocations, so loads
   // 1 to 11 must fail and the first success can come at k = 12, where the loop ends.
   for (uint64_t k = 1;; k++) {
      // A heap of its own for each `k`, destroyed within the round, ties a leak to the allocation
      // whose failure caused it.
      TARVO_HeapHandle heap = nullptr;
      ASSERT_EQ(TARVO_HeapCreate(1 << 16, &heap), TARVO_SUCCESS);
      TARVO_PropertyList loaded = nullptr;
      tarvo::ResetHeapStats();
      tarvo::FailNth(tarvo::Fault::HeapAlloc, k, TARVO_NO_MEMORY);
      TARVO_Status status = IOFProps_LoadProps(handle_, heap, &loaded);
      tarvo::ClearFaults();
      if (status == TARVO_SUCCESS) {
         EXPECT_EQ(Items(loaded), props.Items());
         EXPECT_GT(k, 11u) << "block, array and three allocations per property";
      } else {
         EXPECT_EQ(status, TARVO_FAILURE) << k;
         EXPECT_EQ(loaded, nullptr) << k;
      }
      IOFProps_FreeProps(heap, loaded);
      TARVO_HeapDestroy(heap);
      EXPECT_EQ(tarvo::GetHeapStats().leakedAllocations, 0u) << "failing allocation " << k;
      if (status == TARVO_SUCCESS) {
         break;
      }
      // Keeps the test from running forever if the load never succeeds.
      ASSERT_LT(k, 100u);
   }
}

// Random blocks of the characters that matter to the parser: every load either fails whole or
// gives a list of tokens as the format allows, and gives all its memory back.
TEST_F(PropsStore, RandomBlocksParseSafely)
{
   const char alphabet[] = {'a', 'b', '=', ' ', '\n', '\t', '\0', 'x', '7', '-'};
   // A fixed start value makes each run produce the same blocks, so a failure can be repeated. It
   // must not be zero, since the shifts and XORs below would then yield only zeros.
   uint64_t state = 0x9e3779b97f4a7c15ull;
   auto next = [&state]() {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
   };
   std::vector<char> block(4096);
   for (int round = 0; round < 3000; round++) {
      // Mostly short tokens, now and then a run longer than 128 characters.
      for (size_t i = 0; i < block.size(); i++) {
         block[i] = alphabet[next() % sizeof(alphabet)];
      }
      if (round % 7 == 0) {
         // The run starts at 2999 at the latest and ends by 3199, inside the block.
         memset(block.data() + next() % 3000, 'n', 200);
      }
      // Every fifth round passes the full block and the others a random length from 0 to 4095. The
      // parser gets no promise of a NUL at the end and has to stop at the length.
      const size_t length = round % 5 == 0 ? block.size() : next() % block.size();
      // Calls the parser directly, without a sidecar, which keeps thousands of rounds cheap. A
      // null list is a valid outcome here; the checks below apply to whatever tokens were
      // accepted.
      TARVO_PropertyList list = IOFPropsLoadFromText(heap_, block.data(), length);
      for (size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
         for (const char *token : {list[i]->name, list[i]->value}) {
            size_t n = strlen(token);
            ASSERT_GE(n, 1u);
            ASSERT_LE(n, 128u);
            ASSERT_EQ(strcspn(token, " \t\n"), n) << "tokens hold no white space";
         }
      }
      // Freed in every round; the leak check in TearDown then covers all the rounds together,
      // including what failed parses allocated.
      IOFProps_FreeProps(heap_, list);
   }
}

TEST_F(PropsStore, DestroyReportsAFailedDelete)
{
   tarvo::LogCapture log;
   // The fresh disk has no properties sidecar, so the delete fails. Its status goes back to the
   // caller unchanged and appears in the log as 11.
   EXPECT_EQ(IOFProps_Destroy(handle_), TARVO_NOT_FOUND);
   EXPECT_EQ(log.Count("IOFProps_Destroy:622: Failed to delete statistic sidecar. Ret=11\n"), 1u);
}

}  // namespace
