// Every command tells one story of a conversion: status, inspect and check (text and JSON) agree
// on its state and percentage while it runs, once Ctrl-C paused it and once its process or server
// was killed, offline and served; a resumed run reports over the whole disk; and a decrypt takes
// the chunk size detach is given.
#include "tests/tools/tool_runner.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <sstream>

namespace tarvo::testing {
namespace {

using Json = nlohmann::json;

constexpr const char *kEnc = "zendrelquorvel";

// One command's account of the conversion.
struct View {
   std::string where;  // which command and form
   std::string state;  // "running", "paused", "pending", "none", or "" if it said nothing
   int percent = -1;
};

// "OP STATE[ ...], N% (...)" after `prefix` at the start of a line of `text`.
View
FromLine(const std::string &where, const std::string &text, const std::string &prefix)
{
   View v{where, "", -1};
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) != 0) continue;
      std::string rest = line.substr(prefix.size());
      if (rest == "none") {
         v.state = "none";
         return v;
      }
      std::istringstream words(rest);
      std::string op, state;
      words >> op >> state;
      while (!state.empty() && state.back() == ',') state.pop_back();
      v.state = state;
      size_t pct = rest.find("% (");
      size_t start = rest.rfind(' ', pct);
      if (pct != std::string::npos && start != std::string::npos)
         v.percent = std::stoi(rest.substr(start + 1, pct - start - 1));
      return v;
   }
   return v;
}

View
FromJson(const std::string &where, const Json &c)
{
   View v{where, "", -1};
   if (c.is_null()) v.state = "none";
   if (!c.is_object()) return v;
   if (c.contains("state") && c["state"].is_string()) v.state = c["state"].get<std::string>();
   if (c.contains("percent") && c["percent"].is_number()) v.percent = c["percent"].get<int>();
   return v;
}

// The encryption sidecar's entry of an inspect or check JSON report.
Json
EncryptionSidecar(const Json &report)
{
   if (!report.is_object() || !report.contains("filters")) return Json();
   for (const auto &f : report["filters"]) {
      if (f.value("name", "") == kEnc && f.contains("sidecars") && !f["sidecars"].empty())
         return f["sidecars"][0];
   }
   return Json();
}

class ProgressAgreementTest : public ToolTest {
 protected:
   void
   SetUp() override
   {
      ToolTest::SetUp();
      ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   }
   void
   TearDown() override
   {
      server_.Stop(SIGKILL);
      ToolTest::TearDown();
   }

   // A disk of `size` full of random data (returned), with the encryption filter attached.
   std::string
   MakeDisk(const std::string &size, uint64_t bytes)
   {
      EXPECT_EQ(Tarvo({"create", "disk.img", size}).exitCode, 0);
      EXPECT_EQ(Shell("head -c " + std::to_string(bytes) +
                      " /dev/urandom > data.bin && dd if=data.bin of=disk.img conv=notrunc "
                      "status=none")
                    .exitCode,
                0);
      EXPECT_EQ(Tarvo({"attach", "disk.img", kEnc}).exitCode, 0);
      return ReadFile(Path("data.bin"));
   }

   bool
   Serve()
   {
      std::string sock = Path("disk.img.sock");
      bool ok = server_.Start(dir_, {"disk.img", "--socket", sock}, sock, Path("server.log"));
      if (!ok) ADD_FAILURE() << "the server did not start:\n" << ReadFile(Path("server.log"));
      return ok;
   }

   // What status, inspect and check say, in text and JSON (and the served inspect's server part).
   std::vector<View>
   Views(bool served)
   {
      std::vector<View> views;
      RunResult r = Tarvo({"status", "disk.img"});
      views.push_back(FromLine("status", r.out, "conversion: "));
      r = Tarvo({"status", "disk.img", "--json"});
      Json j = Json::parse(r.out, nullptr, false);
      views.push_back(FromJson("status --json", j.is_object() ? j["conversion"] : Json()));
      r = Tarvo({"inspect", "disk.img"});
      views.push_back(FromLine("inspect", r.out, "  conversion: "));
      if (served) views.push_back(FromLine("inspect (server)", r.out, "conversion: "));
      r = Tarvo({"inspect", "disk.img", "--json"});
      j = Json::parse(r.out, nullptr, false);
      views.push_back(FromJson("inspect --json", EncryptionSidecar(j).value("conversion", Json())));
      if (served) {
         views.push_back(FromJson("inspect --json (server)",
                                  j.is_object() && j.contains("server")
                                      ? j["server"].value("conversion", Json())
                                      : Json()));
      }
      r = Tarvo({"check", "disk.img"});
      views.push_back(FromLine("check", r.out, "  conversion: "));
      r = Tarvo({"check", "disk.img", "--json"});
      j = Json::parse(r.out, nullptr, false);
      views.push_back(FromJson("check --json", EncryptionSidecar(j).value("conversion", Json())));
      return views;
   }

   static std::string
   Describe(const std::vector<View> &views)
   {
      std::string s;
      for (const auto &v : views)
         s += v.where + ": " + v.state + " " + std::to_string(v.percent) + "%\n";
      return s;
   }

   // Waits until the converting client's own progress lines (a pipe gets one every 10 %) show
   // its run between 1 % and 80 %, well before its end.
   bool
   Running()
   {
      for (int i = 0; i < 6000; i++) {
         std::istringstream in(ReadFile(Path("client.log")));
         std::string line;
         while (std::getline(in, line)) {
            size_t colon = line.find(": "), pct = line.find("% (");
            if (colon == std::string::npos || pct == std::string::npos || pct < colon + 2) continue;
            std::string number = line.substr(colon + 2, pct - colon - 2);
            if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
               continue;
            int percent = std::stoi(number);
            if (percent >= 1 && percent <= 80) return true;
         }
         usleep(10000);
      }
      return false;
   }

   // Starts `args` in the background and waits until every command sees it running; the run
   // may end first on a fast machine, so a recrypt is tried again up to a few times.
   // True with `client` running the conversion named in *op.
   bool
   StartAndSeeRunning(Child *client, std::vector<std::string> args, bool served, std::string *op)
   {
      for (int attempt = 0; attempt < 4; attempt++) {
         *op = args[2];
         // The last run's lines must not be taken for this one's.
         unlink(Path("client.log").c_str());
         client->Start(dir_, ToolArgv(args), Path("client.log"));
         if (!Running()) {
            ADD_FAILURE() << "never seen running:\n" << ReadFile(Path("client.log"));
            return false;
         }
         // Offline, each look at a running conversion watches its marker for a second: the
         // converting process is held still meanwhile (stopped, it still runs the conversion and
         // holds the image), so a fast machine cannot finish the run under the looks.
         if (!served) client->Signal(SIGSTOP);
         std::vector<View> views = Views(served);
         if (!served) client->Signal(SIGCONT);
         bool all = true, ended = false;
         for (const auto &v : views) {
            all = all && v.state == "running" && v.percent >= 0 && v.percent <= 100;
            ended = ended || v.state == "none";
         }
         if (all) return true;
         // Anything but "running" is a disagreement unless the run ended meanwhile.
         if (!ended || client->Wait() != 0) {
            ADD_FAILURE() << "while it runs:\n" << Describe(views) << ReadFile(Path("client.log"));
            return false;
         }
         args = {"convert", "disk.img", "recrypt"};
      }
      ADD_FAILURE() << "every run ended before it was seen";
      return false;
   }

   // Starts the decrypting detach in chunks of 1 MiB and waits until it is seen running.
   bool
   StartAndSeeRunningDecrypt(Child *client)
   {
      unlink(Path("client.log").c_str());
      client->Start(dir_, ToolArgv({"detach", "disk.img", kEnc, "--chunk-size", "1M"}),
                    Path("client.log"));
      if (Running()) return true;
      ADD_FAILURE() << "never seen running:\n" << ReadFile(Path("client.log"));
      return false;
   }

   // Every view says `state` with one and the same percentage.
   void
   ExpectAgreement(const std::vector<View> &views, const std::string &state, const char *when)
   {
      for (const auto &v : views) {
         EXPECT_EQ(v.state, state) << when << ", " << v.where << ":\n" << Describe(views);
         EXPECT_EQ(v.percent, views[0].percent) << when << ", " << v.where << ":\n"
                                                << Describe(views);
      }
   }

   BackgroundServer server_;
};

// The summary of a resumed run: the whole disk, and what the runs before it had done.
void
ExpectWholeDiskSummary(const RunResult &r, uint64_t capacity)
{
   Json j = Json::parse(r.out, nullptr, false);
   ASSERT_TRUE(j.is_object()) << r.out << r.err;
   EXPECT_EQ(j["capacity"], capacity) << r.out;
   EXPECT_EQ(j["bytes_done"], capacity) << r.out;
   ASSERT_TRUE(j["bytes_before_this_run"].is_number_unsigned()) << r.out;
   uint64_t before = j["bytes_before_this_run"].get<uint64_t>();
   EXPECT_GT(before, 0u) << r.out;
   EXPECT_EQ(j["bytes_covered"].get<uint64_t>() + before, capacity) << r.out;
}

TEST_F(ProgressAgreementTest, EveryCommandTellsOneStateOfAnOfflineConversion)
{
   const uint64_t capacity = 192u << 20;
   struct Case {
      const char *what;
      int signal;   // sent to the converting process
      int exitCode;  // its exit status then
   } cases[] = {
       {"paused by Ctrl-C", SIGINT, 130},
       {"its process killed", SIGKILL, 128 + SIGKILL},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::string original = MakeDisk("192M", capacity);
      std::vector<View> pending = Views(false);
      ExpectAgreement(pending, "pending", "attached");
      Child client;
      std::string op;
      ASSERT_TRUE(StartAndSeeRunning(&client, {"convert", "disk.img", "encrypt"}, false, &op));
      client.Signal(c.signal);
      ASSERT_EQ(client.Wait(), c.exitCode) << ReadFile(Path("client.log"));
      std::vector<View> paused = Views(false);
      ExpectAgreement(paused, "paused", "stopped");
      if (c.signal == SIGINT) {
         // The interrupted run's own last words give the same percentage.
         EXPECT_NE(ReadFile(Path("client.log"))
                       .find(" interrupted at " + std::to_string(paused[0].percent) + "% ("),
                   std::string::npos)
             << ReadFile(Path("client.log")) << Describe(paused);
      }
      RunResult resumed = Tarvo({"convert", "disk.img", op, "--json"});
      ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
      ExpectWholeDiskSummary(resumed, capacity);
      ExpectAgreement(Views(false), "none", "finished");
      EXPECT_TRUE(Tarvo({"read", "disk.img", "0", "1M"}).out == original.substr(0, 1 << 20));
      ASSERT_EQ(Tarvo({"detach", "disk.img", kEnc}).exitCode, 0);
      EXPECT_TRUE(ReadFile(Path("disk.img")) == original);
      unlink(Path("disk.img").c_str());
      unlink(Path("disk.img.tarvo").c_str());
   }
}

TEST_F(ProgressAgreementTest, EveryCommandTellsOneStateOfAServedConversion)
{
   if (!HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed (scripts/setup installs it)";
   const uint64_t capacity = 192u << 20;
   struct Case {
      const char *what;
      bool killServer;  // SIGKILL the server; otherwise Ctrl-C the client that follows the run
   } cases[] = {
       {"paused by Ctrl-C of the client, the server still up", false},
       {"the server killed", true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::string original = MakeDisk("192M", capacity);
      ASSERT_TRUE(Serve());
      ExpectAgreement(Views(true), "pending", "attached and served");
      Child client;
      std::string op;
      ASSERT_TRUE(StartAndSeeRunning(&client, {"convert", "disk.img", "encrypt"}, true, &op));
      if (c.killServer) {
         server_.Stop(SIGKILL);
         client.Wait();
      } else {
         client.Signal(SIGINT);
         ASSERT_EQ(client.Wait(), 130) << ReadFile(Path("client.log"));
      }
      // The server still holds the image in the first row: nothing may call the run running.
      std::vector<View> paused = Views(!c.killServer);
      ExpectAgreement(paused, "paused", "stopped");
      RunResult resumed = Tarvo({"convert", "disk.img", op, "--json"});
      ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
      ExpectWholeDiskSummary(resumed, capacity);
      ExpectAgreement(Views(!c.killServer), "none", "finished");
      server_.Stop();
      ASSERT_EQ(Tarvo({"detach", "disk.img", kEnc}).exitCode, 0);
      EXPECT_TRUE(ReadFile(Path("disk.img")) == original);
      Shell("rm -f disk.img disk.img.tarvo disk.img.sock*");
   }
}

// Reports come by whole percents: on a large disk whose first percent takes seconds, a served
// run's status still gives the run's rate from the sidecar's marker, not "no progress lately".
TEST_F(ProgressAgreementTest, AServedRunHasARateBeforeItsFirstWholePercent)
{
   if (!HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed (scripts/setup installs it)";
   MakeDisk("1G", 16u << 20);
   // Every image sync takes 100 ms more, so the first whole percent (10.7 MiB, 43 chunks of the
   // data) is at least 4.3 s away, and the looks below come well before it.
   setenv("TARVO_TEST_SLOW_FLUSH_MS", "100", 1);
   bool served = Serve();
   unsetenv("TARVO_TEST_SLOW_FLUSH_MS");
   ASSERT_TRUE(served);
   RunResult started = Tarvo({"convert", "disk.img", "encrypt", "--no-wait"});
   ASSERT_EQ(started.exitCode, 0) << started.err;
   Json c;
   for (int i = 0; i < 40; i++) {
      usleep(100000);
      Json j = Json::parse(Tarvo({"status", "disk.img", "--json"}).out, nullptr, false);
      c = j.is_object() ? j.value("conversion", Json()) : Json();
      if (i >= 14 && c.is_object() && c.value("done_bytes", 0) > 0) break;
   }
   ASSERT_TRUE(c.is_object()) << c.dump();
   EXPECT_EQ(c.value("state", ""), "running") << c.dump();
   EXPECT_EQ(c.value("percent", -1), 0) << c.dump();
   ASSERT_TRUE(c["rate_mib_per_second"].is_number()) << c.dump();
   EXPECT_GT(c["rate_mib_per_second"].get<double>(), 0.0) << c.dump();
   RunResult text = Tarvo({"status", "disk.img"});
   EXPECT_EQ(text.out.find("no progress lately"), std::string::npos) << text.out;
   server_.Stop();
}

TEST_F(ProgressAgreementTest, AResumedRunSaysHowMuchWasDoneBeforeIt)
{
   MakeDisk("192M", 192u << 20);
   Child client;
   std::string op;
   ASSERT_TRUE(StartAndSeeRunning(&client, {"convert", "disk.img", "encrypt"}, false, &op));
   client.Signal(SIGINT);
   ASSERT_EQ(client.Wait(), 130) << ReadFile(Path("client.log"));
   RunResult r = Tarvo({"convert", "disk.img", op});
   ASSERT_EQ(r.exitCode, 0) << r.err;
   EXPECT_NE(r.out.find(op + " complete: 192.0 MiB of disk.img " + op + "ed ("), std::string::npos)
       << r.out;
   EXPECT_NE(r.out.find(" before this run); this run covered "), std::string::npos) << r.out;
   // The progress lines start at the resumed point, with no rate before one is measured.
   std::string first = r.err.substr(0, r.err.find('\n'));
   EXPECT_EQ(first.find("0% (0 B of"), std::string::npos) << r.err;
   EXPECT_EQ(first.find("MiB/s"), std::string::npos) << r.err;
}

TEST_F(ProgressAgreementTest, DetachDecryptsInTheChunkSizeItIsGiven)
{
   const uint64_t capacity = 192u << 20;
   for (bool served : {false, true}) {
      SCOPED_TRACE(served ? "served" : "offline");
      if (served && !HaveProgram("nbdkit")) continue;
      std::string original = MakeDisk("192M", capacity);
      ASSERT_EQ(Tarvo({"convert", "disk.img", "encrypt"}).exitCode, 0);
      if (served) {
         ASSERT_TRUE(Serve());
      }
      Child client;
      ASSERT_TRUE(StartAndSeeRunningDecrypt(&client));
      client.Signal(SIGINT);
      ASSERT_EQ(client.Wait(), 130) << ReadFile(Path("client.log"));
      // The stopped decrypt's journal records the chunk size it was begun with.
      Json j = Json::parse(Tarvo({"inspect", "disk.img", "--json"}).out, nullptr, false);
      Json conversion = EncryptionSidecar(j).value("conversion", Json());
      EXPECT_EQ(conversion.value("operation", ""), "decrypt") << j.dump();
      EXPECT_EQ(conversion.value("chunk_bytes", 0u), 1u << 20) << j.dump();
      EXPECT_EQ(conversion.value("journal_max_length", 0u), 1u << 20) << j.dump();
      // The same command resumes it, in the recorded size, to the original bytes.
      RunResult r = Tarvo({"detach", "disk.img", kEnc});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      server_.Stop();
      EXPECT_TRUE(ReadFile(Path("disk.img")) == original);
      EXPECT_EQ(ReadFile(Path("disk.img.tarvo")).find(kEnc), std::string::npos);
      Shell("rm -f disk.img disk.img.tarvo disk.img.sock*");
   }
}

}  // namespace
}  // namespace tarvo::testing
