// The log: status words, captures of exact text, the write level and the logging filter's name.
#include "tests/framework/fixture.h"

#include <fstream>
#include <sstream>

namespace {

using fwtest::FrameworkTest;

// The base puts the log level and the log file back after each test.
class LogTest : public FrameworkTest {
 protected:
   std::string
   ReadFile(const std::string &path)
   {
      std::ifstream in(path);
      std::stringstream s;
      // A file that cannot be opened gives an empty string and no error.
      s << in.rdbuf();
      return s.str();
   }
};

TEST_F(LogTest, StatusWords)
{
   // The last case is a status without a name: 99 must still give a readable text, with the number
   // in both places.
   struct Case {
      TARVO_Status status;
      const char *text;
   } cases[] = {{TARVO_SUCCESS, "TARVO_SUCCESS (0)"},
                {TARVO_REFUSED, "TARVO_REFUSED (10)"},
                {TARVO_RETRY, "TARVO_RETRY (23)"},
                {TARVO_NOT_ALIGNED, "TARVO_NOT_ALIGNED (17)"},
                {99, "status 99 (99)"}};
   for (const Case &c : cases) {
      EXPECT_EQ(tarvo::StatusText(c.status), c.text);
   }
}

TEST_F(LogTest, CapturesSeeEveryLevelAndNest)
{
   // The debug line below must reach the capture although the write level is set to 0.
   tarvo::SetLogLevel(0);
   tarvo::LogCapture outer;
   TARVO_Log(TARVO_LOG_DEBUG, "%s: value %u\n", "Fn", 7u);
   {
      // While both captures live, a line goes to both: the inner one ends with one line, the outer
      // one with two.
      tarvo::LogCapture inner;
      TARVO_Log(TARVO_LOG_ERROR, "%s: second\n", "Fn");
      EXPECT_EQ(inner.Lines().size(), 1u);
      EXPECT_EQ(inner.Count("Fn: second\n"), 1u);
   }
   EXPECT_EQ(outer.Count("Fn: value 7\n"), 1u);
   EXPECT_EQ(outer.Count("Fn: second\n"), 1u);
   EXPECT_EQ(outer.Count("Fn: value 7"), 0u);  // exact text, line feed included
   auto lines = outer.Lines();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0].level, uint32_t(TARVO_LOG_DEBUG));
   // The test itself logged this line, outside any filter callback, and such lines carry the name
   // "host".
   EXPECT_EQ(lines[0].filter, "host");
   // A long message must arrive uncut: 3000 characters and the line feed are compared as a whole.
   std::string big(3000, 'x');
   TARVO_Log(TARVO_LOG_INFO, "%s\n", big.c_str());
   EXPECT_EQ(outer.Count(big + "\n"), 1u);
   outer.Clear();
   EXPECT_TRUE(outer.Lines().empty());
}

TEST_F(LogTest, WrittenLinesFollowTheLevel)
{
   std::string file = Path("log.txt");
   ASSERT_EQ(tarvo::SetLogFile(file), TARVO_SUCCESS);
   tarvo::SetLogLevel(TARVO_LOG_WARNING);
   TARVO_Log(TARVO_LOG_INFO, "%s: hidden\n", "Fn");
   TARVO_Log(TARVO_LOG_WARNING, "%s: shown\n", "Fn");
   tarvo::SetLogFile("");
   std::string text = ReadFile(file);
   // This would also hold for an empty or unreadable file; the search for the warning line below
   // rules that out.
   EXPECT_EQ(text.find("hidden"), std::string::npos);
   EXPECT_NE(text.find(" host warning: Fn: shown\n"), std::string::npos) << text;
   EXPECT_NE(text.find("Z host warning"), std::string::npos);
}

}  // namespace
