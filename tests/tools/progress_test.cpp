// The progress record's arithmetic: the sliding-window rate on a clock advanced by hand, the state
// a sidecar's markers give, and the JSON every command and the server exchange.
#include "tools/progress.h"

#include <gtest/gtest.h>

namespace tarvo::tools {
namespace {

TEST(ProgressTest, TheRateCountsOnlyWhatTheRunItselfConverted)
{
   const double mib = 1048576.0;
   struct Case {
      const char *what;
      std::vector<std::pair<double, uint64_t>> samples;  // (seconds, bytes done)
      double now;
      double rate;  // MiB/s expected; -1 unknown
   } cases[] = {
       {"no sample", {}, 5, -1},
       // A resumed run starts at 1 GiB: its first step shows no rate, not 1 GiB over 0.1 s.
       {"a resumed run's first step", {{0, 1024 * 1048576ull}, {0.1, 1025 * 1048576ull}}, 0.1, -1},
       {"a resumed run after two seconds",
        {{0, 1024 * 1048576ull}, {1, 1034 * 1048576ull}, {2, 1044 * 1048576ull}},
        2,
        10},
       // Only the last ten seconds count: a fast start no longer lifts the figure.
       {"the window slides",
        {{0, 0}, {1, 500 * 1048576ull}, {12, 511 * 1048576ull}, {22, 521 * 1048576ull}},
        22,
        1},
       {"a stall shows as a falling rate", {{0, 0}, {2, 20 * 1048576ull}}, 4, 5},
       // A marker that moves back is another run: the window starts again.
       {"a new run", {{0, 0}, {5, 50 * 1048576ull}, {6, 0}, {7, 4 * 1048576ull}}, 7, 4},
   };
   for (const auto &c : cases) {
      RateWindow w(10);
      for (const auto &[t, d] : c.samples) w.Add(t, d);
      double rate = w.Rate(c.now);
      if (c.rate < 0)
         EXPECT_LT(rate, 0) << c.what;
      else
         EXPECT_NEAR(rate / mib, c.rate, 0.01) << c.what;
   }
}

TEST(ProgressTest, TheMarkersAndTheLiveRunGiveTheState)
{
   struct Case {
      uint64_t soft, hard;
      bool running;
      ConversionState state;
      uint32_t percent;
      std::string line;
   } cases[] = {
       {0, 0, false, ConversionState::pending, 0, "encrypt pending, 0% (0 B of 2.0 MiB)"},
       {0, 0, true, ConversionState::running, 0, "encrypt running, 0% (0 B of 2.0 MiB)"},
       {1 << 20, 1 << 20, false, ConversionState::paused, 50,
        "encrypt paused, 50% (1.0 MiB of 2.0 MiB)"},
       // A chunk saved in the journal but not yet written back: part-way, not pending.
       {1 << 18, 0, false, ConversionState::paused, 0, "encrypt paused, 0% (0 B of 2.0 MiB)"},
       // A marker beyond the disk (damage) never shows above 100 %.
       {8 << 20, 8 << 20, false, ConversionState::paused, 100,
        "encrypt paused, 100% (2.0 MiB of 2.0 MiB)"},
   };
   for (const auto &c : cases) {
      SidecarInfo info;
      info.headerValid = info.valid = true;
      info.version = quorvelSidecarVersionBIPE;
      info.operation = quorvelBIPEOperationEncrypt;
      info.softProgress = c.soft;
      info.hardProgress = c.hard;
      info.journalMaxLength = 1 << 20;
      ConversionProgress p = ProgressFromSidecar(info, 2 << 20, c.running);
      EXPECT_EQ(p.state, c.state) << c.line;
      EXPECT_EQ(p.Percent(), c.percent) << c.line;
      EXPECT_EQ(p.chunkBytes, 1u << 20) << c.line;
      EXPECT_EQ(ProgressLine(p), c.line);
   }
   SidecarInfo plain;
   plain.headerValid = plain.valid = true;
   plain.version = quorvelSidecarVersionPlain;
   EXPECT_EQ(ProgressFromSidecar(plain, 1 << 20, true).state, ConversionState::none);
   EXPECT_EQ(ProgressLine(ProgressFromSidecar(plain, 1 << 20, true)), "none");
}

TEST(ProgressTest, TheJsonFormCarriesTheWholeRecord)
{
   ConversionProgress p;
   p.state = ConversionState::running;
   p.operation = "recrypt";
   p.capacity = 2048ull << 20;
   p.done = 1536ull << 20;
   p.resumedAt = 1147ull << 20;
   p.rate = 16 << 20;
   p.chunkBytes = 4 << 20;
   NoteLimit(&p, 200);
   nlohmann::json j = ProgressJson(p);
   EXPECT_EQ(j["state"], "running");
   EXPECT_EQ(j["running"], true);
   EXPECT_EQ(j["percent"], 75);
   EXPECT_EQ(j["done_bytes"], 1536ull << 20);
   EXPECT_EQ(j["resumed_at_bytes"], 1147ull << 20);
   EXPECT_EQ(j["rate_mib_per_second"], 16.0);
   EXPECT_EQ(j["eta_seconds"], 32);
   EXPECT_EQ(j["nalv_limit"], 200);
   EXPECT_EQ(j["paced_by_limit"], false);
   ConversionProgress back = ProgressFromJson(j);
   EXPECT_EQ(ProgressLine(back), ProgressLine(p));
   EXPECT_EQ(ProgressLine(p),
             "recrypt running, 75% (1.5 GiB of 2.0 GiB, 16.0 MiB/s, 0:32 left); not held back by "
             "the nalv limit of 200 IOPS (it paces guest IO only)");
   // Nothing recorded: null, and back to none.
   EXPECT_TRUE(ProgressJson(ConversionProgress()).is_null());
   EXPECT_EQ(ProgressFromJson(nlohmann::json(nullptr)).state, ConversionState::none);
   // A stopped run is paused, whatever still holds the disk.
   p.state = ConversionState::paused;
   j = ProgressJson(p);
   EXPECT_EQ(j["running"], false);
   EXPECT_TRUE(j["rate_mib_per_second"].is_null());
   EXPECT_TRUE(j["eta_seconds"].is_null());
   EXPECT_EQ(ProgressLine(ProgressFromJson(j)), "recrypt paused, 75% (1.5 GiB of 2.0 GiB)");
}

}  // namespace
}  // namespace tarvo::tools
