// The control socket as an attacker uses it, and a control server that is an attacker.
//
// - A served disk's control socket must refuse what the command line refuses, and a refused request
//   must leave the descriptor, the sidecars and the filter's live values as they were.
// - A server found the way the tool finds one (the record beside the image, the image lock held by
//   the recorded pid, the socket answered by that pid) may be a fake: what it sends is escaped
//   before it is printed, silence ends within the tool's deadline, and Ctrl-C or SIGTERM ends the
//   tool. The fake here is a thread of this test, so this process holds the lock and is the pid
//   the record names.
// - Text read from a descriptor, a sidecar or /proc (the lock holder's command line) is escaped.
// - Connections that only hold the socket open do not lock out a stop or a query.
#include "tests/tools/control_test_client.h"
#include "tests/tools/tool_runner.h"

#include "tools/printable.h"
#include "tools/stack.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tarvo::testing {
namespace {

using Json = nlohmann::json;

constexpr const char *kEnc = "zendrelquorvel";
constexpr const char *kIo = "nalv";

// What a terminal acts on: ESC, BEL, and the C1 CSI (U+009B) in UTF-8 and as a lone byte.
bool
HasRawControls(const std::string &text)
{
   return text.find('\x1b') != std::string::npos || text.find('\x07') != std::string::npos ||
          text.find("\xc2\x9b") != std::string::npos || text.find('\x9b') != std::string::npos;
}

// Retitles the terminal, turns text red and clears the screen, as JSON string content.
constexpr const char *kEscapes = R"(\u001b]0;owned\u0007\u001b[31mred\u009b2J)";

// A control server of its own, found by the tool as the server of `image`: this process takes the
// image lock, writes the server record naming its pid and listens on the socket the record names.
// It greets as told, answers the commands in `answers` with the lines given (in order) and says
// nothing to any other request.
class FakeServer {
 public:
   std::string greeting;                                      // the first line ("" for none)
   std::map<std::string, std::vector<std::string>> answers;  // execute → lines sent back

   ~FakeServer()
   {
      Stop();
   }
   // `configure` sets the greeting and the answers, knowing Image(), before the server runs.
   bool
   Start(const std::string &image, const std::function<void(FakeServer &)> &configure)
   {
      char *real = realpath(image.c_str(), nullptr);
      if (real == nullptr) return false;
      image_ = real;
      free(real);
      socket_ = image_ + ".fake.ctl";
      record_ = image_ + ".tarvo-server";
      lockFd_ = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
      if (lockFd_ < 0 || flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return false;
      listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
      unlink(socket_.c_str());
      if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
          listen(listenFd_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
         return false;
      WriteFile(record_, "pid " + std::to_string(getpid()) + "\ncontrol " + socket_ + "\n");
      chmod(record_.c_str(), 0600);
      configure(*this);
      thread_ = std::thread([this] { Loop(); });
      return true;
   }
   void
   Stop()
   {
      if (thread_.joinable()) {
         if (write(wake_[1], "q", 1) != 1) {
         }
         thread_.join();
      }
      for (int fd : clients_) close(fd);
      clients_.clear();
      for (int *fd : {&listenFd_, &lockFd_, &wake_[0], &wake_[1]}) {
         if (*fd >= 0) close(*fd);
         *fd = -1;
      }
      if (!record_.empty()) unlink(record_.c_str());
      if (!socket_.empty()) unlink(socket_.c_str());
   }
   // The commands received so far.
   std::vector<std::string>
   Requests()
   {
      std::lock_guard<std::mutex> lock(m_);
      return requests_;
   }
   // Waits (bounded) until `command` has been received.
   bool
   AwaitRequest(const std::string &command)
   {
      for (int i = 0; i < 3000; i++) {
         for (const auto &r : Requests()) {
            if (r == command) return true;
         }
         usleep(10000);
      }
      return false;
   }
   const std::string &
   Image() const
   {
      return image_;
   }
   const std::string &
   Socket() const
   {
      return socket_;
   }

 private:
   void
   Send(int fd, const std::string &line)
   {
      std::string text = line + "\n";
      if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
      }
   }
   void
   Loop()
   {
      std::map<int, std::string> buffers;
      for (;;) {
         std::vector<struct pollfd> p = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
         for (int fd : clients_) p.push_back({fd, POLLIN, 0});
         if (poll(p.data(), p.size(), 1000) < 0) return;
         if (p[0].revents != 0) return;
         if (p[1].revents & POLLIN) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
               clients_.push_back(fd);
               if (!greeting.empty()) Send(fd, greeting);
            }
         }
         for (size_t i = 2; i < p.size(); i++) {
            if (p[i].revents == 0) continue;
            char chunk[4096];
            ssize_t n = recv(p[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) continue;  // a client gone stays listed; it is closed at Stop
            std::string &b = buffers[p[i].fd];
            b.append(chunk, static_cast<size_t>(n));
            for (size_t nl; (nl = b.find('\n')) != std::string::npos;) {
               Json request = Json::parse(b.substr(0, nl), nullptr, false);
               b.erase(0, nl + 1);
               std::string command = request.is_object() && request.contains("execute") &&
                                             request["execute"].is_string()
                                         ? request["execute"].get<std::string>()
                                         : "";
               {
                  std::lock_guard<std::mutex> lock(m_);
                  requests_.push_back(command);
               }
               auto it = answers.find(command);
               if (it == answers.end()) continue;
               for (const auto &line : it->second) Send(p[i].fd, line);
            }
         }
      }
   }

   std::string image_, socket_, record_;
   int lockFd_ = -1, listenFd_ = -1, wake_[2] = {-1, -1};
   std::vector<int> clients_;  // touched by the loop thread, then by Stop after the join
   std::thread thread_;
   std::mutex m_;
   std::vector<std::string> requests_;  // guarded by m_
};

class HostileControlTest : public ToolTest {
 protected:
   void
   SetUp() override
   {
      ToolTest::SetUp();
      ASSERT_TRUE(PluginLoads(kIo)) << "the I/O-control plug-in does not load";
   }

   std::string
   Greeting(const std::string &image) const
   {
      return Json{{"greeting",
                   {{"program", "tarvo"}, {"protocol", 1}, {"image", image}, {"pid", getpid()}}}}
          .dump();
   }

   std::string
   RealOf(const std::string &name) const
   {
      char *real = realpath(Path(name).c_str(), nullptr);
      std::string s = real != nullptr ? real : "";
      free(real);
      return s;
   }
   std::string
   DescriptorPathOf(const std::string &name) const
   {
      return tools::DescriptorPath(RealOf(name));
   }

   // Every regular file of the image and beside it (descriptor, sidecars), by name.
   std::map<std::string, std::string>
   FilesOf(const std::string &base)
   {
      std::map<std::string, std::string> files;
      DIR *d = opendir(dir_.c_str());
      while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
         std::string name = e->d_name;
         struct stat st {};
         if (name.rfind(base, 0) == 0 && lstat(Path(name).c_str(), &st) == 0 &&
             S_ISREG(st.st_mode))
            files[name] = ReadFile(Path(name));
      }
      if (d != nullptr) closedir(d);
      return files;
   }
};

TEST(PrintableText, ControlsAndBadBytesAreEscapedAndTheRestKept)
{
   struct Case {
      const char *what;
      std::string in, out;
   } cases[] = {
       {"plain text", "limit=50 /tmp/a b", "limit=50 /tmp/a b"},
       {"ESC of a title sequence", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
       {"line feed, return and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
       {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
       {"C1 CSI in UTF-8", "\xc2\x9b" "2J", "\\u009b2J"},
       {"the lone 8-bit CSI byte", "\x9b" "2J", "\\x9b2J"},
       {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
       {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
       {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
       {"a sequence cut short", "\xe2\x82", "\\xe2\\x82"},
       {"letters and signs beyond ASCII", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
       {"the first character after C1", "\xc2\xa0", "\xc2\xa0"},
       {"a backslash", "a\\x1b", "a\\x1b"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(tools::Printable(c.in), c.out) << c.what;
      // Escaping again changes nothing, so a message may carry parts escaped already.
      EXPECT_EQ(tools::Printable(c.out), c.out) << c.what;
   }
}

TEST_F(HostileControlTest, ControlSocketStoresNothingTheToolRefuses)
{
   if (!HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed";
   ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   for (const auto &args : std::vector<std::vector<std::string>>{
            {"create", "d.img", "1M"},
            {"attach", "d.img", kEnc, "--new"},
            {"attach", "d.img", kIo, "limit=50", "shares=7"}}) {
      RunResult r = Tarvo(args);
      ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
   }
   std::string sock = Path("d.img.sock");
   BackgroundServer server;
   ASSERT_TRUE(server.Start(dir_, {"d.img", "--socket", sock}, sock, Path("server.log")))
       << ReadFile(Path("server.log"));
   ControlClient client;
   ASSERT_TRUE(client.Connect(sock + ".ctl"));
   ASSERT_TRUE(Json::parse(client.Line(), nullptr, false).contains("greeting"));
   auto live = [&](const std::string &filter) {
      return client.Call({{"execute", "query-properties"}, {"arguments", {{"filter", filter}}}});
   };
   Json ioBefore = live(kIo), encBefore = live(kEnc);
   ASSERT_TRUE(ioBefore.contains("return")) << ioBefore.dump();
   ASSERT_TRUE(encBefore.contains("return")) << encBefore.dump();
   std::map<std::string, std::string> filesBefore = FilesOf("d.img");

   auto set = [](const std::string &filter, const Json &properties) {
      return Json{{"execute", "set-properties"},
                  {"arguments", {{"filter", filter}, {"properties", properties}}}};
   };
   struct Case {
      const char *what;
      Json request;
      std::string desc;  // a fragment of the error's words
   } cases[] = {
       {"a negative limit", set(kIo, {{"limit", "-1"}}), "limit value -1 is out of range"},
       {"a limit past 32 bits", set(kIo, {{"limit", "2147483648"}}), "is out of range"},
       {"a limit past 64 bits", set(kIo, {{"limit", "99999999999999999999"}}), "is out of range"},
       {"a hexadecimal limit", set(kIo, {{"limit", "0x10"}}), "'0x10' is not a number"},
       {"a number with a tail", set(kIo, {{"limit", "12abc"}}), "is not a number"},
       {"a value with white space", set(kIo, {{"limit", " 5"}}), "holds white space"},
       {"a value with an escape", set(kIo, {{"limit", "5\x1b[31m"}}), "control character"},
       {"a path as the name", set(kIo, {{"../../etc/passwd", "1"}}), "is not valid"},
       {"a name of another case", set(kIo, {{"Limit", "5"}}), "unknown property 'Limit'"},
       {"a good value beside a bad one", set(kIo, {{"shares", "9"}, {"limit", "-1"}}),
        "out of range"},
       {"a value that is not a string", set(kIo, {{"limit", 5}}), "must be a string"},
       {"a flag that is not True or False", set(kEnc, {{"AllowCleartextFilters", "yes"}}),
        "True or False"},
       {"an unknown filter", set("testpass", {{"x", "1"}}), "not a filter of this tool"},
       {"a path as the filter", set("../../etc/passwd", {{"limit", "1"}}),
        "not a filter of this tool"},
       {"an argument set-properties does not take",
        {{"execute", "set-properties"},
         {"arguments", {{"filter", kIo}, {"properties", {{"limit", "9"}}}, {"force", true}}}},
        "unknown argument 'force'"},
       {"an unknown conversion",
        {{"execute", "convert"}, {"arguments", {{"operation", "explode"}}}},
        "unknown conversion 'explode'"},
       {"a wait that is not true or false",
        {{"execute", "convert"}, {"arguments", {{"operation", "recrypt"}, {"wait", "no"}}}},
        "\"wait\" must be true or false"},
       {"a detach of an unknown filter",
        {{"execute", "detach"}, {"arguments", {{"filter", "../nalv"}}}},
        "not a filter of this tool"},
       {"an attach of an unknown filter",
        {{"execute", "attach"}, {"arguments", {{"filter", "../nalv"}}}},
        "not a filter of this tool"},
       {"an attach without a filter", {{"execute", "attach"}, {"arguments", Json::object()}},
        "needs \"filter\""},
       {"attach properties as an object",
        {{"execute", "attach"}, {"arguments", {{"filter", kIo}, {"properties", {{"limit", "5"}}}}}},
        "an array of [NAME, VALUE] strings"},
       {"an attach property out of range",
        {{"execute", "attach"},
         {"arguments", {{"filter", kIo}, {"properties", Json::array({{"limit", "-1"}})}}}},
        "out of range"},
       {"an attach property that is no pair",
        {{"execute", "attach"},
         {"arguments", {{"filter", kIo}, {"properties", Json::array({Json::array({"limit"})})}}}},
        "an array of [NAME, VALUE] strings"},
       {"a new that is not true or false",
        {{"execute", "attach"}, {"arguments", {{"filter", kIo}, {"new", "yes"}}}},
        "\"new\" must be true or false"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Json answer = client.Call(c.request);
      ASSERT_TRUE(answer.contains("error")) << answer.dump();
      EXPECT_EQ(answer["error"]["class"], "InvalidRequest") << answer.dump();
      EXPECT_NE(answer["error"]["desc"].get<std::string>().find(c.desc), std::string::npos)
          << answer.dump();
      EXPECT_EQ(live(kIo), ioBefore);
      EXPECT_EQ(live(kEnc), encBefore);
      EXPECT_TRUE(FilesOf("d.img") == filesBefore) << "a file of the image changed";
   }
   // What the command line takes, the socket takes too.
   Json good = client.Call(set(kIo, {{"limit", "70"}}));
   EXPECT_TRUE(good.contains("return")) << good.dump();
   EXPECT_NE(ReadFile(DescriptorPathOf("d.img")).find("property limit=70\n"), std::string::npos);
   EXPECT_EQ(server.Stop(), 0) << ReadFile(Path("server.log"));
}

TEST_F(HostileControlTest, WhatAServerSaysIsPrintedEscaped)
{
   ASSERT_EQ(Tarvo({"create", "d.img", "1M"}).exitCode, 0);
   ASSERT_EQ(Tarvo({"attach", "d.img", kIo, "limit=50"}).exitCode, 0);
   std::string esc = kEscapes;
   std::string status =
       R"({"return":{"image":"IMAGE","pid":1,"command":"E nbdkit","uptime":1,"nbd_clients":0,)"
       R"("control_clients":1,"guest":{"iops":0,"reads":0,"writes":0},)"
       R"("conversion":{"operation":"E","running":true,"done_bytes":1,"capacity":2,"rate":1},)"
       R"("filters":[{"name":"E","properties":{"E":"E"}}]}})";
   for (size_t at; (at = status.find('E')) != std::string::npos;) status.replace(at, 1, esc);
   std::string failure = R"({"error":{"class":"GenericError","desc":")" + esc +
                         R"(","status":1,"log":[")" + esc + R"("]}})";
   struct Case {
      const char *what;
      std::string greeting;  // IMAGE stands for the image's real path
      std::map<std::string, std::vector<std::string>> answers;
      std::vector<std::string> command;
      int exitCode;
      std::string message;  // a fragment of the output
   } cases[] = {
       {"a greeting that is an error",
        R"({"error":{"class":"PermissionDenied","desc":")" + esc + R"("}})",
        {},
        {"status", "d.img"},
        1,
        "refuses this connection: \\x1b]0;owned\\x07"},
       {"a greeting for another image",
        R"({"greeting":{"program":"tarvo","protocol":1,"image":"/x)" + esc + R"(","pid":1}})",
        {},
        {"status", "d.img"},
        1,
        "serves another image (/x\\x1b]0;owned"},
       {"a status answer", "", {{"query-status", {status}}}, {"status", "d.img"}, 0, "\\u009b2J"},
       {"a status answer in inspect",
        "",
        {{"query-status", {status}}},
        {"inspect", "d.img"},
        0,
        "served by: pid"},
       {"a status answer as JSON",
        "",
        {{"query-status", {status}}},
        {"status", "d.img", "--json"},
        0,
        "\\u001b]0;owned"},
       {"a properties answer",
        "",
        {{"query-properties", {R"({"return":{"filter":"nalv","properties":[[")" + esc +
                               R"(",")" + esc + R"("]]}})"}}},
        {"props", "d.img", kIo},
        0,
        "\\x1b[31mred"},
       {"a refused properties set",
        "",
        {{"set-properties", {failure}}},
        {"props", "d.img", kIo, "limit=5"},
        1,
        "\\x1b]0;owned"},
       {"a failed conversion",
        "",
        {{"convert", {R"({"event":"progress","data":{"percent":5}})", failure}}},
        {"convert", "d.img", "recrypt"},
        1,
        "\\x1b]0;owned"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      FakeServer fake;
      ASSERT_TRUE(fake.Start(Path("d.img"), [&](FakeServer &f) {
         f.answers = c.answers;
         f.greeting = c.greeting.empty() ? Greeting(f.Image()) : c.greeting;
         for (auto &[command, lines] : f.answers) {
            for (auto &line : lines) {
               for (size_t at; (at = line.find("IMAGE")) != std::string::npos;)
                  line.replace(at, 5, f.Image());
            }
         }
      }));
      RunResult r = Tarvo(c.command);
      fake.Stop();
      EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
      EXPECT_FALSE(HasRawControls(r.out)) << r.out;
      EXPECT_FALSE(HasRawControls(r.err)) << r.err;
      EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
      if (c.command.back() == "--json") {
         Json parsed = Json::parse(r.out, nullptr, false);
         ASSERT_TRUE(parsed.is_object()) << r.out;
         EXPECT_EQ(parsed["command"], "\x1b]0;owned\x07\x1b[31mred\xc2\x9b" "2J nbdkit");
      }
   }
}

TEST_F(HostileControlTest, ASilentServerIsLeftWithinTheDeadline)
{
   ASSERT_EQ(Tarvo({"create", "d.img", "1M"}).exitCode, 0);
   struct Case {
      const char *what;
      bool greets;
      std::vector<std::string> command;
      std::string message;  // a fragment of the output besides the socket's name
   } cases[] = {
       {"no greeting", false, {"status", "d.img"}, "sent no greeting within 1 s"},
       {"no answer to a query", true, {"status", "d.img"}, "did not answer within 1 s"},
       {"no answer to a properties set",
        true,
        {"props", "d.img", kIo, "limit=5"},
        "did not answer within 1 s"},
       {"no event while converting", true, {"convert", "d.img", "recrypt"}, "sent nothing for 1 s"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      FakeServer fake;
      ASSERT_TRUE(fake.Start(Path("d.img"), [&](FakeServer &f) {
         if (c.greets) f.greeting = Greeting(f.Image());
      }));
      Child tool;
      tool.Start(dir_, ToolArgv(c.command), Path("tool.out"), {{"TARVO_CONTROL_TIMEOUT", "1"}});
      int rc = tool.Wait(60);
      fake.Stop();
      std::string out = ReadFile(Path("tool.out"));
      EXPECT_EQ(rc, 1) << out;
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
      EXPECT_NE(out.find(fake.Socket()), std::string::npos) << out;
      EXPECT_NE(out.find("TARVO_CONTROL_TIMEOUT"), std::string::npos) << out;
   }
}

TEST_F(HostileControlTest, InterruptsEndTheToolWhateverTheServerDoes)
{
   ASSERT_EQ(Tarvo({"create", "d.img", "1M"}).exitCode, 0);
   struct Case {
      const char *what;
      std::vector<std::string> command;
      std::vector<int> signals;  // sent one after another
      const char *timeout;       // TARVO_CONTROL_TIMEOUT
   } cases[] = {
       // The first signal asks the server to stop; the second one stops waiting for it.
       {"two Ctrl-C while converting", {"convert", "d.img", "recrypt"}, {SIGINT, SIGINT}, "600"},
       {"two SIGTERM while converting", {"convert", "d.img", "recrypt"}, {SIGTERM, SIGTERM}, "600"},
       // With one, the wait for the stop and for the answer ends at the deadline.
       {"one Ctrl-C while converting", {"convert", "d.img", "recrypt"}, {SIGINT}, "1"},
       {"one Ctrl-C during a query", {"status", "d.img"}, {SIGINT}, "600"},
       {"one SIGTERM during a properties set",
        {"props", "d.img", kIo, "limit=5"},
        {SIGTERM},
        "600"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      FakeServer fake;
      ASSERT_TRUE(
          fake.Start(Path("d.img"), [&](FakeServer &f) { f.greeting = Greeting(f.Image()); }));
      Child tool;
      tool.Start(dir_, ToolArgv(c.command), Path("tool.out"),
                 {{"TARVO_CONTROL_TIMEOUT", c.timeout}});
      // The tool is waiting once the server has its request.
      ASSERT_TRUE(fake.AwaitRequest(c.command[0] == "status"  ? "query-status"
                                    : c.command[0] == "props" ? "set-properties"
                                                              : "convert"));
      for (size_t i = 0; i < c.signals.size(); i++) {
         tool.Signal(c.signals[i]);
         // A second signal once the stop request it answers has gone out.
         if (i + 1 < c.signals.size()) {
            ASSERT_TRUE(fake.AwaitRequest("stop-conversion"));
         }
      }
      int rc = tool.Wait(60);
      fake.Stop();
      std::string out = ReadFile(Path("tool.out"));
      EXPECT_EQ(rc, 130) << out;
      EXPECT_FALSE(HasRawControls(out)) << out;
   }
}

TEST_F(HostileControlTest, FilesAndProcessesArePrintedEscaped)
{
   ASSERT_EQ(Tarvo({"create", "d.img", "1M"}).exitCode, 0);
   ASSERT_EQ(Tarvo({"attach", "d.img", kIo, "limit=50"}).exitCode, 0);
   std::string descriptor = ReadFile(DescriptorPathOf("d.img"));
   std::string sidecar;
   for (uint32_t key : tools::SidecarKeys(kIo)) {
      std::string path = SidecarPath(RealOf("d.img"), kIo, key);
      if (access(path.c_str(), F_OK) == 0) sidecar = path;
   }
   ASSERT_FALSE(sidecar.empty()) << "the I/O-control filter wrote no sidecar";
   std::string esc = "\x1b]0;owned\x07\x1b[31m\xc2\x9b";
   struct Case {
      const char *what;
      std::string descriptor;  // replaces the descriptor ("" keeps it)
      std::string sidecarLine;  // the sidecar's one line ("" keeps it)
      std::vector<std::string> command;
   } cases[] = {
       {"a property value in the descriptor, inspected",
        "tarvo-descriptor 1\nfilter nalv\nproperty limit=" + esc + "\n",
        "",
        {"inspect", "d.img"}},
       {"a property value in the descriptor, checked",
        "tarvo-descriptor 1\nfilter nalv\nproperty limit=" + esc + "\n",
        "",
        {"check", "d.img"}},
       {"a property name in the descriptor, in status",
        "tarvo-descriptor 1\nfilter nalv\nproperty " + esc + "=5\n",
        "",
        {"status", "d.img"}},
       {"a bad filter name in the descriptor",
        "tarvo-descriptor 1\nfilter " + esc + "\n",
        "",
        {"check", "d.img"}},
       {"a pending state in the descriptor",
        "tarvo-descriptor 1\nfilter nalv\npending " + esc + "\n",
        "",
        {"inspect", "d.img"}},
       {"a stored value in the sidecar, inspected", "", "limit = 5" + esc, {"inspect", "d.img"}},
       {"a stored value in the sidecar, checked", "", "limit = 5" + esc, {"check", "d.img"}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      WriteFile(DescriptorPathOf("d.img"), c.descriptor.empty() ? descriptor : c.descriptor);
      std::string block = c.sidecarLine.empty() ? "limit = 50\n" : c.sidecarLine + "\n";
      block.resize(4096, '\0');
      WriteFile(sidecar, block);
      RunResult r = Tarvo(c.command);
      EXPECT_FALSE(HasRawControls(r.out)) << r.out;
      EXPECT_FALSE(HasRawControls(r.err)) << r.err;
      EXPECT_NE((r.out + r.err).find("\\x1b]0;owned\\x07"), std::string::npos) << r.out << r.err;
   }

   // The holder of the image lock, whose command line carries escapes.
   WriteFile(DescriptorPathOf("d.img"), descriptor);
   int ready[2];
   ASSERT_EQ(pipe(ready), 0);
   pid_t holder = fork();
   if (holder == 0) {
      int fd = open(Path("d.img").c_str(), O_RDONLY);  // kept across the exec, with its lock
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      std::string argv0 = esc + "sleep";
      execl("/bin/sleep", argv0.c_str(), "600", static_cast<char *>(nullptr));
      _exit(127);
   }
   close(ready[1]);
   char byte = 0;
   ASSERT_EQ(read(ready[0], &byte, 1), 1);
   close(ready[0]);
   // The exec has happened once the command line is the new one.
   for (int i = 0; i < 1000 && ReadFile("/proc/" + std::to_string(holder) + "/cmdline")
                                       .find("600") == std::string::npos;
        i++)
      usleep(10000);
   RunResult r = Tarvo({"status", "d.img"});
   RunResult j = Tarvo({"status", "d.img", "--json"});
   kill(holder, SIGKILL);
   waitpid(holder, nullptr, 0);
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_FALSE(HasRawControls(r.out)) << r.out;
   EXPECT_NE(r.out.find("held by: pid " + std::to_string(holder) + " (\\x1b]0;owned\\x07"),
             std::string::npos)
       << r.out;
   Json parsed = Json::parse(j.out, nullptr, false);
   ASSERT_TRUE(parsed.is_object()) << j.out;
   EXPECT_FALSE(HasRawControls(j.out)) << j.out;
   EXPECT_EQ(parsed["holder"]["command"], esc + "sleep 600");
}

// A stand-in server run as another user (nobody): it greets as the server of IMAGE and writes
// every request it gets to LOG. Arguments: SOCKET IMAGE LOG.
constexpr const char *kForeignServer = R"(import json, os, socket, sys
path, image, log = sys.argv[1:4]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(8)
while True:
    c, _ = s.accept()
    greeting = {'greeting': {'program': 'tarvo', 'protocol': 1, 'image': image, 'pid': os.getpid()}}
    c.sendall((json.dumps(greeting) + '\n').encode())
    c.settimeout(5)
    try:
        data = c.recv(65536)
    except OSError:
        data = b''
    if data:
        with open(log, 'ab') as f:
            f.write(data)
    c.close()
)";

// The record beside an image is believed only when the image lock is held, the process answering
// its socket is the recorded pid running as a trusted user, and that process greets as the server
// of this very image. Each row breaks one of these with everything else right (a real server where
// one is needed); a properties set is the command, so a record wrongly believed changes a disk.
TEST_F(HostileControlTest, AServerRecordIsBelievedOnlyWhenLockPeerAndGreetingAgree)
{
   if (!HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed";
   for (const char *name : {"a.img", "b.img"}) {
      ASSERT_EQ(Tarvo({"create", name, "1M"}).exitCode, 0);
      ASSERT_EQ(Tarvo({"attach", name, kIo, "limit=50"}).exitCode, 0);
   }
   const std::string recordA = RealOf("a.img") + ".tarvo-server";
   // What a scene started, ended by its destructor.
   struct Scene {
      BackgroundServer server;
      int lockFd = -1;
      std::vector<pid_t> children;
      ~Scene()
      {
         for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
         }
         if (lockFd >= 0) close(lockFd);
      }
   };
   auto serve = [&](Scene &s, const std::string &name) {
      std::string sock = Path(name + ".sock");
      ASSERT_TRUE(s.server.Start(dir_, {name, "--socket", sock}, sock, Path(name + ".log")))
          << ReadFile(Path(name + ".log"));
   };
   auto recordPid = [](const std::string &record) {
      std::string text = ReadFile(record);
      return text.rfind("pid ", 0) == 0 ? static_cast<pid_t>(atol(text.c_str() + 4)) : 0;
   };
   auto holdLock = [&](Scene &s, const std::string &name) {
      s.lockFd = open(Path(name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(s.lockFd, 0);
      ASSERT_EQ(flock(s.lockFd, LOCK_EX | LOCK_NB), 0);
   };
   auto writeRecord = [&](pid_t pid, const std::string &socket) {
      WriteFile(recordA, "pid " + std::to_string(pid) + "\ncontrol " + socket + "\n");
      ASSERT_EQ(chmod(recordA.c_str(), 0600), 0);
   };
   auto spawn = [](Scene &s, const std::vector<std::string> &argv) {
      std::vector<char *> cargv;
      for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
      cargv.push_back(nullptr);
      pid_t pid = fork();
      if (pid == 0) {
         int devnull = open("/dev/null", O_RDWR);
         dup2(devnull, STDIN_FILENO);
         dup2(devnull, STDOUT_FILENO);
         dup2(devnull, STDERR_FILENO);
         execv(cargv[0], cargv.data());
         _exit(127);
      }
      s.children.push_back(pid);
      return pid;
   };

   struct Case {
      const char *what;
      std::function<void(Scene &)> arrange;
      int exitCode;
      std::string message;  // a fragment of stderr ("" when it must succeed)
      const char *limitA;   // the limit in a.img's descriptor afterwards
   } cases[] = {
       {"a record pointing at the live server of another image",
        [&](Scene &s) {
           serve(s, "b.img");
           holdLock(s, "a.img");
           std::string recordB = RealOf("b.img") + ".tarvo-server";
           std::string text = ReadFile(recordB);
           ASSERT_FALSE(text.empty());
           WriteFile(recordA, text);
           ASSERT_EQ(chmod(recordA.c_str(), 0600), 0);
        },
        1, "serves another image (" + RealOf("b.img") + ")", "50"},
       {"a record naming another live process than the one that answers",
        [&](Scene &s) {
           serve(s, "a.img");
           std::string text = ReadFile(recordA);
           size_t at = text.find("\ncontrol ");
           ASSERT_NE(at, std::string::npos) << text;
           std::string socket = text.substr(at + 9, text.find('\n', at + 1) - at - 9);
           writeRecord(spawn(s, {"/bin/sleep", "60"}), socket);
        },
        1, "is answered by another process", "50"},
       {"a record naming a process of a user the tool does not trust",
        [&](Scene &s) {
           if (geteuid() != 0 || !HaveProgram("setpriv") || access("/usr/bin/python3", X_OK) != 0)
              GTEST_SKIP() << "a server of another user needs root, setpriv and /usr/bin/python3";
           ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
           std::string foreign = Path("foreign");
           mkdir(foreign.c_str(), 0755);
           ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
           std::string socket = foreign + "/ctl";
           holdLock(s, "a.img");
           pid_t pid = spawn(s, {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                 "--clear-groups", "/usr/bin/python3", "-c", kForeignServer,
                                 socket, RealOf("a.img"), foreign + "/requests"});
           struct stat st {};
           for (int i = 0; i < 1000 && lstat(socket.c_str(), &st) != 0; i++) usleep(10000);
           ASSERT_TRUE(S_ISSOCK(st.st_mode)) << "the foreign server did not start";
           writeRecord(pid, socket);
        },
        1, "is answered by another process", "50"},
       {"a record a server killed with SIGKILL left behind",
        [&](Scene &s) {
           serve(s, "a.img");
           ASSERT_GT(recordPid(recordA), 0);
           s.server.Stop(SIGKILL);
           struct stat st {};
           ASSERT_EQ(lstat(recordA.c_str(), &st), 0) << "the record is left behind";
        },
        0, "", "70"},
   };
   setenv("TARVO_CONTROL_TIMEOUT", "5", 1);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      RunResult r;
      {
         Scene scene;
         c.arrange(scene);
         if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) break;
         r = Tarvo({"props", "a.img", kIo, "limit=70"});
         if (FILE *f = fopen(Path("foreign/requests").c_str(), "r")) {
            fclose(f);
            ADD_FAILURE() << "the untrusted process was sent a request: "
                          << ReadFile(Path("foreign/requests"));
            unlink(Path("foreign/requests").c_str());
         }
      }
      EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
      if (!c.message.empty()) {
         EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      }
      for (const char *name : {"a.img", "b.img"}) {
         std::string limit = std::string(name) == "a.img" ? c.limitA : "50";
         EXPECT_NE(ReadFile(DescriptorPathOf(name)).find("property limit=" + limit + "\n"),
                   std::string::npos)
             << name << ": " << ReadFile(DescriptorPathOf(name));
      }
      unlink(recordA.c_str());
      for (const char *name : {"a.img", "b.img"}) {
         ASSERT_EQ(Tarvo({"props", name, kIo, "limit=50"}).exitCode, 0);
      }
   }
   unsetenv("TARVO_CONTROL_TIMEOUT");
}

TEST_F(HostileControlTest, HeldConnectionsLockOutNeitherAStopNorAQuery)
{
   if (!HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed";
   ASSERT_EQ(Tarvo({"create", "d.img", "1M"}).exitCode, 0);
   ASSERT_EQ(Tarvo({"attach", "d.img", kIo, "limit=50"}).exitCode, 0);
   std::string sock = Path("d.img.sock");
   BackgroundServer server;
   ASSERT_TRUE(server.Start(dir_, {"d.img", "--socket", sock}, sock, Path("server.log")))
       << ReadFile(Path("server.log"));
   // Seventeen connections that never send a thing: every slot and the reserved one.
   std::vector<std::unique_ptr<ControlClient>> held;
   for (int i = 0; i < 17; i++) {
      held.push_back(std::make_unique<ControlClient>());
      ASSERT_TRUE(held.back()->Connect(sock + ".ctl"));
      ASSERT_NE(held.back()->Line(), "") << "connection " << i << " had no greeting";
   }
   // The tool's query waits for a slot, within its deadline.
   RunResult r = Tarvo({"props", "d.img", kIo});
   EXPECT_EQ(r.exitCode, 0) << r.err;
   EXPECT_EQ(r.out, "limit=50\n");
   // A stop request from a client of its own, as the tool sends on Ctrl-C: answered (there is no
   // conversion to stop), not turned away.
   Json answer;
   for (int i = 0; i < 100; i++) {
      ControlClient stop;
      ASSERT_TRUE(stop.Connect(sock + ".ctl"));
      Json greeting = Json::parse(stop.Line(), nullptr, false);
      if (greeting.contains("error") && greeting["error"].value("retry", false)) {
         usleep(200000);
         continue;
      }
      ASSERT_TRUE(greeting.contains("greeting")) << greeting.dump();
      answer = stop.Call({{"execute", "stop-conversion"}});
      break;
   }
   ASSERT_TRUE(answer.contains("error")) << answer.dump();
   EXPECT_NE(answer["error"]["desc"].get<std::string>().find("no conversion is running"),
             std::string::npos)
       << answer.dump();
   // A held connection that took the reserved slot was closed after its few seconds.
   bool closed = false;
   held.back()->Line(20000, &closed);
   held.back()->Line(20000, &closed);
   EXPECT_TRUE(closed);
   EXPECT_EQ(server.Stop(), 0) << ReadFile(Path("server.log"));
}

TEST_F(HostileControlTest, IdleConnectionsAreClosed)
{
   if (!HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed";
   ASSERT_EQ(Tarvo({"create", "d.img", "1M"}).exitCode, 0);
   std::string sock = Path("d.img.sock");
   BackgroundServer server;
   setenv("TARVO_CONTROL_IDLE", "1", 1);
   bool started = server.Start(dir_, {"d.img", "--socket", sock}, sock, Path("server.log"));
   unsetenv("TARVO_CONTROL_IDLE");
   ASSERT_TRUE(started) << ReadFile(Path("server.log"));
   ControlClient idle;
   ASSERT_TRUE(idle.Connect(sock + ".ctl"));
   ASSERT_NE(idle.Line(), "");
   // A request keeps the connection; silence past the limit ends it, with a word on why.
   Json answer = idle.Call({{"execute", "query-commands"}});
   EXPECT_TRUE(answer.contains("return")) << answer.dump();
   bool closed = false;
   Json last = Json::parse(idle.Line(30000, &closed), nullptr, false);
   ASSERT_TRUE(last.is_object()) << "no word from the server before it closed";
   EXPECT_NE(last["error"]["desc"].get<std::string>().find("no request for 1 s"),
             std::string::npos)
       << last.dump();
   idle.Line(30000, &closed);
   EXPECT_TRUE(closed);
   EXPECT_EQ(server.Stop(), 0) << ReadFile(Path("server.log"));
}

}  // namespace
}  // namespace tarvo::testing
