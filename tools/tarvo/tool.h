// Shared pieces of the `tarvo` command-line host: argument handling, error output, commands.
//
// Every command returns the process exit status: 0 success, 1 failure (the message names the
// image, the filter and the status), 2 a usage error, 130 a long operation stopped by Ctrl-C.
#pragma once

#include "tools/stack.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::tools {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

struct Command {
   const char *name;
   const char *synopsis;  // the usage line after "tarvo NAME "
   const char *help;      // the rest of the --help text
   int (*run)(const std::vector<std::string> &args);
};

const std::vector<Command> &Commands();

// Prints "tarvo CMD: MESSAGE" to stderr and returns kExitFailure.
int Fail(const char *command, const std::string &message);
// Prints "tarvo CMD: MESSAGE" and the usage line to stderr and returns kExitUsage.
int Usage(const char *command, const std::string &message);

// Arguments split into positionals and options; options that take a value are listed.
struct ParsedArgs {
   std::vector<std::string> positional;
   std::vector<std::pair<std::string, std::string>> options;  // "--name" → value ("" for flags)
   bool Has(const std::string &name) const;
   std::string Get(const std::string &name, const std::string &fallback = "") const;
};
// False (with the message in *error) on an unknown option or a missing value.
bool ParseArgs(const std::vector<std::string> &args, const std::vector<std::string> &flags,
               const std::vector<std::string> &valued, ParsedArgs *out, std::string *error);

// NAME=VALUE items; the error names the bad item.
bool ParseProperties(const std::vector<std::string> &items, PropertyItems *out, std::string *error);

// Long operations: progress display and Ctrl-C.
class Progress {
public:
   Progress(std::string label, uint64_t total);
   // Called with the percentage reached; draws a bar on a terminal, plain lines otherwise.
   void Update(uint32_t percent);
   void Finish();

private:
   std::string label_;
   uint64_t total_;
   bool tty_;
   int lastShown_ = -1;
   int first_ = -1;  // first percentage seen: a resumed run starts part-way
   double start_;
};

// Installs SIGINT/SIGTERM handlers that only raise a flag, for the life of the object.
class InterruptGuard {
public:
   InterruptGuard();
   ~InterruptGuard();
   static bool Interrupted();
};

double NowSeconds();
std::string HumanBytes(uint64_t bytes);

int CmdCreate(const std::vector<std::string> &args);
int CmdAttach(const std::vector<std::string> &args);
int CmdDetach(const std::vector<std::string> &args);
int CmdConvert(const std::vector<std::string> &args);
int CmdRead(const std::vector<std::string> &args);
int CmdWrite(const std::vector<std::string> &args);
int CmdProps(const std::vector<std::string> &args);
int CmdInspect(const std::vector<std::string> &args);
int CmdBench(const std::vector<std::string> &args);
int CmdServe(const std::vector<std::string> &args);
int CmdStatus(const std::vector<std::string> &args);

// What to suggest when a conversion of `image` (real path `path`) failed with `status` ("" if
// nothing): a damaged sidecar, or the conversion that is pending when another one was refused.
std::string ConversionHint(const std::string &image, const std::string &path, TARVO_Status status);

}  // namespace tarvo::tools
