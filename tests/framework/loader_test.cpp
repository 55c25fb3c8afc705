// Loading plug-ins by name and path; refusing malformed ones; naming log lines by their filter.
#include "tests/framework/fixture.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

using fwtest::FrameworkTest;

// Points the framework at the test plug-ins' own folder for the test's duration.
class LoaderTest : public FrameworkTest {
 protected:
   void
   SetUp() override
   {
      FrameworkTest::SetUp();
      TARVO_NEEDS_TEST_HOOKS();
      const char *before = getenv("TARVO_PLUGIN_PATH");
      // getenv gives null for an unset variable but an empty string for one set to nothing; the
      // flag keeps the two apart, so TearDown knows whether to write a value back or remove the
      // variable.
      hadPath_ = before != nullptr;
      if (hadPath_) {
         // Copied, because the setenv below may invalidate the pointer that getenv returned.
         pathBefore_ = before;
      }
      setenv("TARVO_PLUGIN_PATH", TARVO_TEST_PLUGIN_DIR, 1);
   }
   void
   TearDown() override
   {
      // The environment belongs to the whole process, so a folder left set here would reach later
      // tests.
      if (hadPath_) {
         setenv("TARVO_PLUGIN_PATH", pathBefore_.c_str(), 1);
      } else {
         unsetenv("TARVO_PLUGIN_PATH");
      }
      FrameworkTest::TearDown();
   }

 private:
   bool hadPath_ = false;
   std::string pathBefore_;
};

// The framework's own folder, where it finds the real plug-ins, holds no test plug-in: a host
// there (the tool) must not be able to load one by name.
TEST(TestPlugins, AreNotBesideTheFramework)
{
   Dl_info info = {};
   // dladdr finds the object file that contains the address of TARVO_Init; unlike many C calls it
   // returns 0 on failure.
   ASSERT_NE(dladdr(reinterpret_cast<void *>(&TARVO_Init), &info), 0);
   ASSERT_NE(info.dli_fname, nullptr);
   std::filesystem::path own = std::filesystem::path(info.dli_fname).parent_path();
   for (const char *name : {"testpass", "testbad"}) {
      std::filesystem::path beside = own / ("libtarvo-disk-" + std::string(name) + ".so");
      EXPECT_FALSE(std::filesystem::exists(beside)) << beside;
      // This check gives the one above its meaning: were the plug-ins not built, or named
      // otherwise, their absence beside the framework would prove nothing.
      std::filesystem::path kept = std::filesystem::path(TARVO_TEST_PLUGIN_DIR) /
                                   ("libtarvo-disk-" + std::string(name) + ".so");
      EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
   }
}

TEST_F(LoaderTest, LoadsByNameOnceAndNamesItsLines)
{
   tarvo::Filter *a = nullptr, *b = nullptr;
   ASSERT_EQ(tarvo::LoadFilter("testpass", &a), TARVO_SUCCESS);
   ASSERT_EQ(tarvo::LoadFilter("testpass", &b), TARVO_SUCCESS);
   EXPECT_EQ(a, b);
   EXPECT_EQ(tarvo::FilterName(a), "testpass");
   EXPECT_STREQ(tarvo::Descriptor(a)->filterClass, "testing");
   // The host has libcrypto.so.3 loaded before any plug-in.
   EXPECT_NE(dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD), nullptr);

   auto disk = MakeDisk();
   ASSERT_EQ(disk->AddToStack(a), TARVO_SUCCESS);
   // Started after the load and the attach, so the single line expected below comes from Open,
   // which runs PassOpen. That function logs only its own name; "testpass" has to come from the
   // framework.
   tarvo::LogCapture log;
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   auto lines = log.Lines();
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_EQ(lines[0].filter, "testpass");
   EXPECT_EQ(lines[0].level, uint32_t(TARVO_LOG_WARNING));
   // rfind from position 0 can match only at the start, which leaves out the handle's digits, as
   // they vary between runs.
   EXPECT_EQ(lines[0].text.rfind("PassOpen: opened 0x", 0), 0u);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

TEST_F(LoaderTest, RefusesWhatIsNotAFilter)
{
   struct Case {
      std::string name;
      TARVO_Status status;
      const char *message;
   } cases[] = {
       {"testbad", TARVO_BAD_PARAM, "descriptor refused: the filter class is missing"},
       {"nosuchfilter", TARVO_NOT_FOUND, "cannot load"},
       {"bad name", TARVO_BAD_PARAM, "is not a filter name"},
       {"/tmp/not-a-filter.so", TARVO_BAD_PARAM, "is not named like a filter library"},
   };
   for (const Case &c : cases) {
      // A fresh capture for each case, so a message from an earlier one cannot satisfy this check.
      tarvo::LogCapture log;
      tarvo::Filter *f = nullptr;
      EXPECT_EQ(tarvo::LoadFilter(c.name, &f), c.status) << c.name;
      EXPECT_TRUE(log.Contains(c.message)) << c.name;
   }
}

TEST_F(LoaderTest, InitOutsideALoadIsRefused)
{
   tarvo::LogCapture log;
   // Called straight from the test, with no LoadFilter running. The arguments are null too, so the
   // message below, not the status, tells why the call was refused.
   EXPECT_EQ(TARVO_Init(nullptr, nullptr, nullptr, nullptr), TARVO_BAD_PARAM);
   EXPECT_EQ(TARVO_QueryDiskFilter(nullptr, nullptr, nullptr), TARVO_BAD_PARAM);
   EXPECT_TRUE(log.Contains("called outside a filter load"));
}

}  // namespace
