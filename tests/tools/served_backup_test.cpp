// `tarvo backup` of a disk a server holds: the tool makes the files by its own rules and passes
// them open to the server, which writes the copy. The copy must be the one the tool takes offline,
// of one moment even while a served conversion runs, and the server must write only into the empty
// regular files it is handed, open for writing.
#include "tests/tools/control_test_client.h"
#include "tests/tools/tool_runner.h"

#include "tools/sidecar_info.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

namespace tarvo::testing {
namespace {

using Json = nlohmann::json;

constexpr const char *kEnc = "zendrelquorvel";

// The outcome of a backup file: whether the restore's own checks would take it, and what state
// of the disk it records.
struct BackupFacts {
   bool whole = false;       // every rule holds and it is exactly as the filter leaves it
   bool conversion = false;  // a conversion is recorded in it
   std::string problem;
};

BackupFacts
FactsOf(const std::string &bytes)
{
   BackupFacts f;
   tools::SidecarInfo info =
       tools::CheckSidecarBytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
   f.problem = info.problem;
   if (info.valid) {
      f.problem = tools::ExactSidecarProblem(reinterpret_cast<const uint8_t *>(bytes.data()),
                                             bytes.size(), info);
   }
   f.whole = info.valid && f.problem.empty();
   f.conversion = info.version == quorvelSidecarVersionBIPE;
   return f;
}

class ServedBackupTest : public ToolTest {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(ToolTest::SetUp());
      if (!HaveProgram("nbdkit") || !HaveProgram("nbdinfo"))
         GTEST_SKIP() << "nbdkit is not installed";
      ASSERT_TRUE(PluginLoads(kEnc)) << "the encryption plug-in does not load";
   }

   void
   MustRun(const std::vector<std::string> &args)
   {
      RunResult r = Tarvo(args);
      ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.out << r.err;
   }

   bool
   StartServer(BackgroundServer *server, const std::string &image)
   {
      return server->Start(dir_, {image, "--socket", Path(image + ".sock")}, Path(image + ".sock"),
                           Path(image + ".server.log"));
   }

   // The tool's words with one file name put in place of another.
   static std::string
   Renamed(std::string text, const std::string &from, const std::string &to)
   {
      for (size_t at = text.find(from); at != std::string::npos;
           at = text.find(from, at + to.size()))
         text.replace(at, from.size(), to);
      return text;
   }
};

enum class Form { Plain, Sealed, SealedClear };

TEST_F(ServedBackupTest, ABackupOfAServedDiskIsTheOfflineBackupAndRestores)
{
   struct Case {
      const char *what;
      Form form;
   } cases[] = {
       {"an unsealed disk", Form::Plain},
       {"a sealed disk, sealed copy and seal record", Form::Sealed},
       {"a sealed disk, --clear", Form::SealedClear},
   };
   std::string data = Recognisable(0, 1 << 20);
   WriteFile(Path("data.raw"), data);
   MustRun({"key", "create", "file:" + Path("kek")});
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string image = std::string("d") + std::to_string(static_cast<int>(c.form)) + ".img";
      MustRun({"create", image, "4M"});
      if (c.form == Form::Plain)
         MustRun({"attach", image, kEnc, "--new"});
      else
         MustRun({"attach", image, kEnc, "--new", "--key-provider", "file:" + Path("kek")});
      MustRun({"write", image, "0", "data.raw"});
      std::vector<std::string> clear;
      if (c.form == Form::SealedClear) clear = {"--clear"};

      BackgroundServer server;
      ASSERT_TRUE(StartServer(&server, image)) << ReadFile(Path(image + ".server.log"));
      std::vector<std::string> args = {"backup", image, image + ".served"};
      args.insert(args.end(), clear.begin(), clear.end());
      RunResult served = Tarvo(args);
      ASSERT_EQ(served.exitCode, 0) << served.out << served.err;
      // Put back while the server holds the disk: refused as busy, the holder and the way named.
      RunResult restore = Tarvo({"restore", image, image + ".served"});
      EXPECT_EQ(restore.exitCode, 5) << restore.out << restore.err;
      EXPECT_NE(restore.err.find("a server of the image"), std::string::npos) << restore.err;
      EXPECT_NE(restore.err.find("stop that server first"), std::string::npos) << restore.err;
      ASSERT_EQ(server.Stop(), 0) << ReadFile(Path(image + ".server.log"));

      args[2] = image + ".offline";
      RunResult offline = Tarvo(args);
      ASSERT_EQ(offline.exitCode, 0) << offline.out << offline.err;
      EXPECT_EQ(Renamed(served.out, image + ".served", image + ".offline"), offline.out);
      EXPECT_TRUE(ReadFile(Path(image + ".served")) == ReadFile(Path(image + ".offline")));
      struct stat st {};
      ASSERT_EQ(stat(Path(image + ".served").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      bool record = std::filesystem::exists(Path(image + ".served.tarvo-seal"));
      EXPECT_EQ(record, c.form == Form::Sealed);
      if (record) {
         EXPECT_EQ(ReadFile(Path(image + ".served.tarvo-seal")),
                   ReadFile(Path(image + ".offline.tarvo-seal")));
      }
      if (c.form == Form::Plain) {
         // The served copy puts the key back: the disk reads its data through it.
         std::string sidecar =
             SidecarPath(std::filesystem::canonical(Path(image)).string(), kEnc, 1);
         ASSERT_EQ(unlink(sidecar.c_str()), 0);
         MustRun({"restore", image, image + ".served", "--yes"});
         MustRun({"read", image, "0", std::to_string(data.size()), "back.raw"});
         EXPECT_TRUE(ReadFile(Path("back.raw")) == data);
         MustRun({"check", image});
      }
   }
}

TEST_F(ServedBackupTest, ABackupDuringAServedConversionIsOfOneMoment)
{
   struct Case {
      const char *what;
      const char *chunk;
   } cases[] = {
       {"the smallest chunk: many steps to land between", "256K"},
       // The encrypt attach set up has a 256 KiB journal: the run first grows it, and a copy
       // must not catch the sidecar grown with its header not yet telling.
       {"the largest chunk: the journal grown at the start", "8M"},
   };
   std::string data = Recognisable(0, 64 << 20);
   WriteFile(Path("data.raw"), data);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      MustRun({"create", "c.img", "64M"});
      MustRun({"write", "c.img", "0", "data.raw"});
      MustRun({"attach", "c.img", kEnc});
      BackgroundServer server;
      ASSERT_TRUE(StartServer(&server, "c.img")) << ReadFile(Path("c.img.server.log"));
      MustRun({"convert", "c.img", "encrypt", "--no-wait", "--chunk-size", c.chunk});
      // Backups taken one after another while the encrypt runs, until it has ended: each is
      // whole, whatever step of a chunk the run was at.
      std::vector<BackupFacts> copies;
      std::string last;
      for (int i = 0; i < 100000; i++) {
         std::string name = "c" + std::to_string(i) + ".bak";
         RunResult r = Tarvo({"backup", "c.img", name});
         ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
         copies.push_back(FactsOf(ReadFile(Path(name))));
         EXPECT_TRUE(copies.back().whole) << "copy " << i << ": " << copies.back().problem;
         if (!last.empty()) unlink(Path(last).c_str());
         last = name;
         if (!copies.back().conversion) break;
      }
      EXPECT_TRUE(copies.front().conversion) << "the first copy came after the encrypt ended";
      ASSERT_FALSE(copies.back().conversion) << "the encrypt did not end";
      // The run went on after every copy, and the guest sees its data.
      RunResult r = Shell("nbdcopy " + Quote("nbd+unix:///?socket=" + Path("c.img.sock")) + " " +
                          Quote(Path("served.raw")));
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(ReadFile(Path("served.raw")) == data);
      std::string log = ReadFile(Path("c.img.server.log"));
      EXPECT_EQ(log.find("error"), std::string::npos) << log;
      ASSERT_EQ(server.Stop(), 0) << ReadFile(Path("c.img.server.log"));

      // The last copy, taken after the end, is the disk's backup now: it restores, and the data
      // reads back through it.
      MustRun({"restore", "c.img", last});
      MustRun({"read", "c.img", "0", std::to_string(data.size()), "back.raw"});
      EXPECT_TRUE(ReadFile(Path("back.raw")) == data);
      MustRun({"check", "c.img"});
      MustRun({"detach", "c.img", kEnc, "--delete", "--yes"});
      for (const std::string &name :
           {std::string("c.img"), std::string("c.img.tarvo"), std::string("back.raw"), last})
         unlink(Path(name).c_str());
   }
}

TEST_F(ServedBackupTest, TheServerWritesOnlyIntoAnEmptyRegularFileOpenForWriting)
{
   MustRun({"create", "h.img", "4M"});
   MustRun({"attach", "h.img", kEnc, "--new"});
   BackgroundServer server;
   ASSERT_TRUE(StartServer(&server, "h.img")) << ReadFile(Path("h.img.server.log"));
   ControlClient client;
   ASSERT_TRUE(client.ConnectGreeted(Path("h.img.sock.ctl")));

   WriteFile(Path("full"), "someone's data\n");
   WriteFile(Path("readonly"), "");
   ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
   auto shared = [](int fd) {
      if (fd >= 0) fchmod(fd, 0644);
      return fd;
   };
   int pipeFds[2];
   ASSERT_EQ(pipe(pipeFds), 0);
   auto openFile = [&](const std::string &name, int flags) {
      return open(Path(name).c_str(), flags | O_CLOEXEC, 0600);
   };
   struct Case {
      const char *what;
      std::vector<int> fds;
      Json arguments;
      std::string desc;  // a fragment of the error's words
   } cases[] = {
       {"no descriptor", {}, Json::object(), "needs the file to write passed"},
       {"a pipe", {pipeFds[1]}, Json::object(), "is not a regular file"},
       {"a directory",
        {openFile("dir", O_RDONLY | O_DIRECTORY)},
        Json::object(),
        "is not open for writing"},
       {"a device",
        {open("/dev/null", O_WRONLY | O_CLOEXEC)},
        Json::object(),
        "is not a regular file"},
       {"a file open only for reading",
        {openFile("readonly", O_RDONLY)},
        Json::object(),
        "is not open for writing"},
       {"a file only named (O_PATH)",
        {openFile("readonly", O_PATH)},
        Json::object(),
        "is not open for writing"},
       {"a file with data", {openFile("full", O_RDWR)}, Json::object(), "is not empty"},
       {"a file with data, appended to",
        {openFile("full", O_WRONLY | O_APPEND)},
        Json::object(),
        "is not empty"},
       {"a file others may read",
        {shared(openFile("shared", O_WRONLY | O_CREAT | O_EXCL))},
        Json::object(),
        "may be read or written by others"},
       {"two files for a disk that is not sealed",
        {openFile("a", O_WRONLY | O_CREAT | O_EXCL), openFile("b", O_WRONLY | O_CREAT | O_EXCL)},
        Json::object(),
        "one file, not two"},
       {"one file passed twice",
        {openFile("c", O_WRONLY | O_CREAT | O_EXCL)},
        Json::object(),
        "as one file"},
       {"a choice that is not true or false",
        {openFile("e", O_WRONLY | O_CREAT | O_EXCL)},
        Json{{"clear", "yes"}},
        "must be true or false"},
   };
   for (Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<int> fds = c.fds;
      for (int fd : fds) ASSERT_GE(fd, 0);
      if (std::string(c.what) == "one file passed twice") fds.push_back(fds[0]);
      Json answer = Json::parse(
          client.CallPassing({{"execute", "backup"}, {"arguments", c.arguments}}, fds), nullptr, false);
      ASSERT_TRUE(answer.is_object()) << "no answer";
      ASSERT_TRUE(answer.contains("error")) << answer.dump();
      EXPECT_EQ(answer["error"]["class"], "InvalidRequest") << answer.dump();
      EXPECT_NE(answer["error"]["desc"].get<std::string>().find(c.desc), std::string::npos)
          << answer.dump();
      for (int fd : c.fds) close(fd);
   }
   close(pipeFds[0]);
   // Nothing was written anywhere.
   EXPECT_EQ(ReadFile(Path("full")), "someone's data\n");
   for (const char *name : {"readonly", "shared", "a", "b", "c", "e"})
      EXPECT_EQ(ReadFile(Path(name)), "") << name;

   // What the tool passes is taken, and the answer carries figures only: the key goes into the
   // file, never into the protocol.
   int good = openFile("good", O_WRONLY | O_CREAT | O_EXCL);
   ASSERT_GE(good, 0);
   std::string line = client.CallPassing({{"execute", "backup"}, {"arguments", Json::object()}}, {good});
   close(good);
   Json answer = Json::parse(line, nullptr, false);
   ASSERT_TRUE(answer.contains("return")) << line;
   EXPECT_EQ(answer["return"], Json({{"form", "plain"}, {"bytes", 8192}, {"record_bytes", 0}}));
   std::string copy = ReadFile(Path("good"));
   EXPECT_TRUE(FactsOf(copy).whole) << FactsOf(copy).problem;
   EXPECT_TRUE(copy ==
               ReadFile(SidecarPath(std::filesystem::canonical(Path("h.img")).string(), kEnc, 1)));
   ASSERT_EQ(server.Stop(), 0) << ReadFile(Path("h.img.server.log"));
}

}  // namespace
}  // namespace tarvo::testing
