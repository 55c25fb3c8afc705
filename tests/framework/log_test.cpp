// The log: status words, captures of exact text, the write level and the logging filter's name.
#include "tests/framework/fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
      // A file that cannot be opened reads as an empty string, so a check that some text is absent
      // counts only beside one that finds text in the same file.
      std::ifstream in(path);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }
};

TEST_F(LogTest, StatusWords)
{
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
   // The write level is set to 0 before anything is logged, yet the captures must still receive
   // the debug, error and info lines.
   tarvo::SetLogLevel(0);
   tarvo::LogCapture outer;
   TARVO_Log(TARVO_LOG_DEBUG, "%s: value %u\n", "Fn", 7u);
   {
      tarvo::LogCapture inner;
      TARVO_Log(TARVO_LOG_ERROR, "%s: second\n", "Fn");
      // The inner capture holds only what was logged during its own life, while the outer one gets
      // both lines.
      EXPECT_EQ(inner.Lines().size(), 1u);
      EXPECT_EQ(inner.Count("Fn: second\n"), 1u);
   }
   EXPECT_EQ(outer.Count("Fn: value 7\n"), 1u);
   EXPECT_EQ(outer.Count("Fn: second\n"), 1u);
   EXPECT_EQ(outer.Count("Fn: value 7"), 0u);  // exact text, line feed included
   auto lines = outer.Lines();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0].level, uint32_t(TARVO_LOG_DEBUG));
   EXPECT_EQ(lines[0].filter, "host");
   // With its line feed the text is 3001 characters long; a fixed buffer that cut long lines short
   // would fail the exact match.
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
   EXPECT_EQ(text.find("hidden"), std::string::npos);
   // The written line carries the filter name and level word before the text, which a capture
   // keeps in separate fields.
   EXPECT_NE(text.find(" host warning: Fn: shown\n"), std::string::npos) << text;
   EXPECT_NE(text.find("Z host warning"), std::string::npos);
}

// What the host's terminal shows: lines of its choosing, while the log file keeps them all.
bool
EchoErrorsButQuiet(uint32_t level, const std::string &, const std::string &text)
{
   // Less severe levels have higher numbers, so a warning fails the first condition; an error
   // passes it and is then judged by its text.
   return level <= TARVO_LOG_ERROR && text.find("quiet") == std::string::npos;
}

TEST_F(LogTest, ATakenLogFileEchoesWhatTheHostChoosesAndStaysBounded)
{
   std::string file = Path("server.log");
   // The test creates the file itself and hands over the open descriptor; the path goes along in
   // the next call, and 4096 is the size limit in bytes.
   int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(tarvo::SetLogFd(fd, file, 4096), TARVO_SUCCESS);
   tarvo::SetLogEcho(EchoErrorsButQuiet);
   std::string errFile = Path("stderr.txt");
   int saved = dup(STDERR_FILENO);
   int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   // Checked before stderr is redirected, so a failure that leaves the test here does not leave
   // descriptor 2 pointing elsewhere.
   ASSERT_GE(err, 0);
   dup2(err, STDERR_FILENO);
   TARVO_Log(TARVO_LOG_ERROR, "%s: shown\n", "Fn");
   TARVO_Log(TARVO_LOG_ERROR, "%s: quiet failure\n", "Fn");
   TARVO_Log(TARVO_LOG_WARNING, "%s: warned\n", "Fn");
   // Stderr is put back before the expectations run.
   dup2(saved, STDERR_FILENO);
   close(saved);
   close(err);
   std::string shown = ReadFile(errFile);
   EXPECT_NE(shown.find(" host error: Fn: shown\n"), std::string::npos) << shown;
   EXPECT_EQ(shown.find("quiet"), std::string::npos) << shown;
   EXPECT_EQ(shown.find("warned"), std::string::npos) << shown;
   // The file keeps all three lines, including the two the echo function turned down.
   std::string kept = ReadFile(file);
   for (const char *line : {"Fn: shown\n", "Fn: quiet failure\n", "Fn: warned\n"})
      EXPECT_NE(kept.find(line), std::string::npos) << line << " not in the log:\n" << kept;

   // At its size the file is kept as PATH.1 and a fresh PATH (mode 0600) goes on.
   tarvo::SetLogEcho(nullptr);
   std::string filler(100, 'x');
   // Each line has at least 103 characters (100 of filler, a space, a digit, a line feed), so 60
   // lines exceed 6000 bytes and must pass the limit.
   for (int i = 0; i < 60; i++) TARVO_Log(TARVO_LOG_WARNING, "%s %d\n", filler.c_str(), i);
   struct stat st {};
   ASSERT_EQ(stat((file + ".1").c_str(), &st), 0);
   ASSERT_EQ(stat(file.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_LT(st.st_size, 4096);
   // The last line may lie on either side of a changeover, so both files are searched together.
   EXPECT_NE((ReadFile(file + ".1") + ReadFile(file)).find(filler + " 59\n"), std::string::npos);

   // A file moved away meanwhile is never followed by name: it is cut back instead.
   ASSERT_EQ(rename(file.c_str(), Path("moved.log").c_str()), 0);
   // With the old copy gone, a PATH.1 found after the next round could only be a new one.
   ASSERT_EQ(unlink((file + ".1").c_str()), 0);
   // The open descriptor still refers to the renamed file, so these lines go there. They pass the
   // limit again, yet neither old name may reappear and moved.log must end below 4096 bytes.
   for (int i = 0; i < 60; i++) TARVO_Log(TARVO_LOG_WARNING, "%s %d\n", filler.c_str(), i);
   EXPECT_NE(access((file + ".1").c_str(), F_OK), 0);
   EXPECT_NE(access(file.c_str(), F_OK), 0);
   ASSERT_EQ(stat(Path("moved.log").c_str(), &st), 0);
   EXPECT_LT(st.st_size, 4096);
   tarvo::SetLogFile("");
}

}  // namespace
