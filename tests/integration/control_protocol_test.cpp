// The control protocol's framing and socket helpers, over socket pairs and sockets of a temporary
// directory: line limits, split and joined lines, errors as answers, stale socket handling.
#include "tools/tarvo/control.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::tools::control {
namespace {

using Result = LineReader::Result;

struct Pair {
   int fds[2] = {-1, -1};
   Pair()
   {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
   }
   ~Pair()
   {
      for (int fd : fds) {
         if (fd >= 0) close(fd);
      }
   }
   void
   Send(const std::string &text) const
   {
      for (size_t done = 0; done < text.size();) {
         ssize_t n = send(fds[1], text.data() + done, text.size() - done, MSG_NOSIGNAL);
         if (n <= 0) return;  // the reader hung up
         done += static_cast<size_t>(n);
      }
   }
};

TEST(ControlFraming, LinesAreSplitJoinedAndBounded)
{
   struct Case {
      const char *what;
      std::vector<std::string> sends;  // written one after another, then the writer closes
      std::vector<Result> results;
      std::vector<std::string> lines;  // the text of each Line result, in order
   } cases[] = {
       {"two lines in one send",
        {"a\nb\n"},
        {Result::Line, Result::Line, Result::Closed},
        {"a", "b"}},
       {"a line split over sends",
        {"{\"exe", "cute\": 1}\n"},
        {Result::Line, Result::Closed},
        {"{\"execute\": 1}"}},
       {"carriage return dropped", {"x\r\n"}, {Result::Line, Result::Closed}, {"x"}},
       {"empty line kept", {"\n"}, {Result::Line, Result::Closed}, {""}},
       {"longest line",
        {std::string(kMaxLine - 1, 'y') + "\n"},
        {Result::Line, Result::Closed},
        {std::string(kMaxLine - 1, 'y')}},
       {"one byte too long", {std::string(kMaxLine, 'y') + "\n"}, {Result::TooLong}, {}},
       {"no line feed ever", {std::string(kMaxLine + 10, 'z')}, {Result::TooLong}, {}},
       {"an unfinished line at the end", {"partial"}, {Result::Closed}, {}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Pair p;
      LineReader reader(p.fds[0]);
      // A writer thread: the longest cases exceed what a socket buffer may hold.
      std::thread writer([&] {
         for (const auto &s : c.sends) {
            p.Send(s);
            usleep(1000);
         }
         shutdown(p.fds[1], SHUT_WR);
      });
      size_t line = 0;
      for (Result expected : c.results) {
         std::string text;
         Result r = reader.Next(&text, 5000);
         EXPECT_EQ(r, expected);
         if (r == Result::Line && line < c.lines.size()) {
            EXPECT_EQ(text, c.lines[line++]);
         }
         if (r != expected) break;
      }
      // A reader that stopped at a too-long line leaves the writer blocked: unblock it.
      shutdown(p.fds[0], SHUT_RDWR);
      writer.join();
   }
}

TEST(ControlFraming, NothingToReadIsATimeout)
{
   Pair p;
   LineReader reader(p.fds[0]);
   std::string text;
   EXPECT_EQ(reader.Next(&text, 10), Result::Timeout);
   p.Send("late\n");
   EXPECT_EQ(reader.Next(&text, 1000), Result::Line);
   EXPECT_EQ(text, "late");
}

TEST(ControlFraming, AnswersAreOneLineOfJson)
{
   Pair p;
   Json e = Error(kRefused, "no", {{"status", 10}});
   EXPECT_EQ(e.dump(), "{\"error\":{\"class\":\"Refused\",\"desc\":\"no\",\"status\":10}}");
   // A stray byte that is not UTF-8 (a path, a log line) is replaced, not a failed send.
   ASSERT_TRUE(SendLine(p.fds[1], Json{{"return", {{"path", std::string("/tmp/\xff")}}}}));
   ASSERT_TRUE(SendLine(p.fds[1], e));
   LineReader reader(p.fds[0]);
   std::string text;
   ASSERT_EQ(reader.Next(&text, 1000), Result::Line);
   Json back = Json::parse(text, nullptr, false);
   ASSERT_TRUE(back.is_object()) << text;
   EXPECT_EQ(back["return"]["path"], "/tmp/\xef\xbf\xbd");
   ASSERT_EQ(reader.Next(&text, 1000), Result::Line);
   EXPECT_EQ(Json::parse(text), e);
   // A peer that went away is a failed send, not a signal.
   close(p.fds[0]);
   p.fds[0] = -1;
   EXPECT_FALSE(SendLine(p.fds[1], e));
}

TEST(ControlSockets, StaleSocketsGoAndOthersStay)
{
   char tmpl[] = "/tmp/tarvo-control-test.XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string dir = tmpl;
   auto bound = [&](const std::string &path, bool listening) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
      if (listening) {
         EXPECT_EQ(listen(fd, 1), 0);
      }
      return fd;
   };
   int dead = bound(dir + "/dead.sock", false);
   close(dead);
   int live = bound(dir + "/live.sock", true);
   FILE *f = fopen((dir + "/file").c_str(), "w");
   fclose(f);
   struct Case {
      std::string path;
      bool ok;
      std::string error;
      bool remains;
   } cases[] = {
       {dir + "/missing.sock", true, "", false},
       {dir + "/dead.sock", true, "", false},
       {dir + "/live.sock", false,
        "img: socket " + dir + "/live.sock is in use by a running server", true},
       {dir + "/file", false, "img: socket path " + dir + "/file exists and is not a socket", true},
   };
   for (const auto &c : cases) {
      std::string error;
      EXPECT_EQ(ClearStaleSocket("img", c.path, &error), c.ok) << c.path;
      EXPECT_EQ(error, c.error);
      struct stat st {};
      EXPECT_EQ(lstat(c.path.c_str(), &st) == 0, c.remains) << c.path;
   }
   close(live);
   EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace tarvo::tools::control
