// Helpers for tests that run the `tarvo` binary and real NBD clients as child processes.
//
// Every test gets its own temporary directory, removed when the fixture ends. Child commands run
// through /bin/sh with their output captured in files of that directory.
#pragma once

#include "framework/tarvo_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tarvo::testing {

struct RunResult {
   int exitCode = -1;
   std::string out;
   std::string err;
};

inline std::string Quote(const std::string &s) {
   std::string q = "'";
   for (char c : s) {
      if (c == '\'') q += "'\\''";
      else q += c;
   }
   return q + "'";
}

inline std::string ReadFile(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

inline void WriteFile(const std::string &path, const std::string &data) {
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << data;
}

inline bool HaveProgram(const std::string &name) {
   return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The sanitizer runtime that must be preloaded into nbdkit before it loads our plugin (empty in the
// normal build), and the environment for commands that carry it.
inline std::string SanitizerEnv() {
   std::string runtime = TARVO_SANITIZER_RUNTIME;
   if (runtime.empty()) return "";
   return "LD_PRELOAD=" + Quote(runtime) + " ASAN_OPTIONS=detect_leaks=0 ";
}

// A clean environment for clients started by nbdkit's --run, which inherit the preload.
inline const char *ClientEnv() { return "env -u LD_PRELOAD "; }

// Data that no filter leaves unchanged: every 512-byte block names its offset.
inline std::string Recognisable(uint64_t offset, uint64_t length) {
   std::string data(length, '\0');
   for (uint64_t b = 0; b < length; b += 512) {
      char line[64];
      int n = snprintf(line, sizeof line, "block %012llu of the guest\n", static_cast<unsigned long long>(offset + b));
      for (uint64_t i = 0; i < 512 && b + i < length; i++) data[b + i] = line[i % static_cast<uint64_t>(n)];
   }
   return data;
}

inline bool PluginLoads(const std::string &name) {
   Filter *filter = nullptr;
   return LoadFilter(name, &filter) == TARVO_SUCCESS;
}

class ToolTest : public ::testing::Test {
protected:
   void SetUp() override {
      char tmpl[] = "/tmp/tarvo-tool-test.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
   }
   void TearDown() override {
      if (!dir_.empty()) system(("rm -rf " + Quote(dir_)).c_str());
   }
   std::string Path(const std::string &name) const { return dir_ + "/" + name; }

   // Runs a shell command line in the test directory.
   RunResult Shell(const std::string &command, const std::string &input = "") {
      RunResult r;
      std::string in = Path(".stdin"), out = Path(".stdout"), err = Path(".stderr");
      WriteFile(in, input);
      std::string line = "cd " + Quote(dir_) + " && " + command + " <" + Quote(in) + " >" + Quote(out) + " 2>" +
                         Quote(err);
      int status = system(line.c_str());
      r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      r.out = ReadFile(out);
      r.err = ReadFile(err);
      return r;
   }

   // Runs `tarvo ARGS...`.
   RunResult Tarvo(const std::vector<std::string> &args, const std::string &input = "") {
      // Only nbdkit, started by "serve", needs the sanitizer runtime preloaded.
      std::string command = (!args.empty() && args[0] == "serve" ? SanitizerEnv() : "") + Quote(TARVO_TOOL);
      for (const auto &a : args) command += " " + Quote(a);
      return Shell(command, input);
   }

   std::string dir_;
};

}  // namespace tarvo::testing
