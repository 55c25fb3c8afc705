// Keys never reach a core file. A child process loads the encryption plug-in, opens an encrypted
// disk (its key then lives in the filter's heap and in OpenSSL's cipher contexts) and is crashed
// with core dumps enabled in a scratch folder; the folder is then searched for the disk's key,
// read back from the sidecar once the child is gone.
//
// The machine's core_pattern must write plain files beside the crashing process (the usual
// "core"); a child crashed before it touches a key shows whether it does, and the test is skipped
// with the pattern named when not. Raising the core limit past what the sanitizers set needs root.
#include "encryption/sidecar/sidecar.h"
#include "framework/tarvo_host.h"
#include "tests/common/stand_in_test.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

Bytes
ReadAll(const fs::path &path)
{
   std::ifstream in(path, std::ios::binary);
   return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string
CorePattern()
{
   std::ifstream in("/proc/sys/kernel/core_pattern");
   std::string pattern;
   std::getline(in, pattern);
   return pattern;
}

// The core files the kernel left in `dir`.
std::vector<fs::path>
CoresIn(const fs::path &dir)
{
   std::vector<fs::path> cores;
   for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("core", 0) == 0) {
         cores.push_back(entry.path());
      }
   }
   return cores;
}

struct Crash {
   bool dumped = false;  // the kernel reports that it wrote a core
   int exitCode = -1;    // when the child exited instead of crashing
};

// Runs `body` in a child working in `dir` with an unlimited core size, then aborts it.
Crash
CrashChild(const fs::path &dir, const std::function<bool()> &body)
{
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
      if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0) {
         _exit(10);
      }
      if (!body()) {
         _exit(11);
      }
      signal(SIGABRT, SIG_DFL);
      raise(SIGABRT);
      _exit(12);
   }
   Crash crash;
   int status = 0;
   if (pid < 0 || waitpid(pid, &status, 0) != pid) {
      return crash;
   }
   if (WIFSIGNALED(status)) {
      crash.dumped = WCOREDUMP(status);
   } else if (WIFEXITED(status)) {
      crash.exitCode = WEXITSTATUS(status);
   }
   return crash;
}

// The raw key of the disk's current key section.
Bytes
KeyOf(const std::string &sidecarPath)
{
   Bytes file = ReadAll(sidecarPath);
   if (file.size() < sizeof(QuorvelSidecarHeader)) {
      return {};
   }
   QuorvelSidecarHeader header;
   memcpy(&header, file.data(), sizeof header);
   uint64_t offset = header.keySectionOffset;
   if (offset + sizeof(QuorvelSidecarKeySection) > file.size()) {
      return {};
   }
   QuorvelSidecarKeySection section;
   memcpy(&section, file.data() + offset, sizeof section);
   uint64_t data = offset + sizeof(QuorvelSidecarKeySection);
   if (section.keyDataLength == 0 || data + section.keyDataLength > file.size()) {
      return {};
   }
   return Bytes(file.begin() + long(data), file.begin() + long(data + section.keyDataLength));
}

// Whether any 16-byte quarter of the key (each half's first and second round key) is in `bytes`.
bool
HoldsKey(const Bytes &bytes, const Bytes &key)
{
   for (size_t at = 0; at + 16 <= key.size(); at += 16) {
      if (std::search(bytes.begin(), bytes.end(), key.begin() + long(at),
                      key.begin() + long(at + 16)) != bytes.end()) {
         return true;
      }
   }
   return false;
}

class CoreDump : public tarvotest::StandInTest {
 protected:
   void
   SetUp() override
   {
      if (geteuid() != 0) {
         GTEST_SKIP() << "raising the core limit past the sanitizers' needs root";
      }
      ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
      ASSERT_NO_FATAL_FAILURE(NewImage(1 << 20));

      // Control: a child that holds no key leaves a core here, or this machine writes none.
      Crash control = CrashChild(dir_, [] { return true; });
      std::vector<fs::path> cores = CoresIn(dir_);
      if (!control.dumped || cores.empty()) {
         GTEST_SKIP() << "core_pattern \"" << CorePattern()
                      << "\" writes no core file beside the crashing process";
      }
      for (const fs::path &core : cores) {
         fs::remove(core);
      }
   }

   // In the child: the plug-in loaded, the image attached and opened with a key.
   bool
   OpenEncrypted(std::unique_ptr<tarvo::Disk> *disk)
   {
      tarvo::Filter *filter = nullptr;
      tarvo::DiskOptions options;
      options.imagePath = image_;
      if (tarvo::LoadFilter("zendrelquorvel", &filter) != TARVO_SUCCESS ||
          tarvo::Disk::Create(options, disk) != TARVO_SUCCESS ||
          (*disk)->Attach(filter, {}, TARVO_OPEN_NEW) != TARVO_SUCCESS ||
          (*disk)->Open() != TARVO_SUCCESS) {
         return false;
      }
      std::vector<uint8_t> data(65536, 0x5a);
      return (*disk)->Write(0, data.data(), data.size()) == TARVO_SUCCESS;
   }

   std::string
   SidecarPath() const
   {
      return tarvo::SidecarPath(image_, "zendrelquorvel", 1);
   }
};

// A child crashed with an encrypted disk open, or after closing it (copies of a key may stay on
// stacks and in memory the process no longer tracks), writes no core and so no key.
TEST_F(CoreDump, NoCoreOnceAKeyWasInMemory)
{
   const struct {
      const char *what;
      bool closeFirst;  // the disk is closed again before the crash
   } cases[] = {
       {"crash with the disk open", false},
       {"crash after the disk was closed", true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove(SidecarPath());
      Crash crash = CrashChild(dir_, [this, &c] {
         std::unique_ptr<tarvo::Disk> disk;
         if (!OpenEncrypted(&disk)) {
            return false;
         }
         if (c.closeFirst && disk->Close() != TARVO_SUCCESS) {
            return false;
         }
         // Still open (or closed, not destroyed) when the child crashes.
         disk.release();
         return true;
      });
      ASSERT_EQ(crash.exitCode, -1) << "the child set its disk up and crashed";
      Bytes key = KeyOf(SidecarPath());
      ASSERT_EQ(key.size(), 64u) << "an XTS-AES-256 key in the sidecar";

      EXPECT_FALSE(crash.dumped);
      for (const fs::path &core : CoresIn(dir_)) {
         ADD_FAILURE() << "core written: " << core;
         EXPECT_FALSE(HoldsKey(ReadAll(core), key)) << core;
         fs::remove(core);
      }
   }
}

}  // namespace
