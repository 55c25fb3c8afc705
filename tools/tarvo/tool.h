// Shared pieces of the `tarvo` command-line host: argument handling, error output, commands.
//
// Every command returns the process exit status: 0 success, 1 failure (the message names the
// image, the filter and the status), 2 a usage error (the command line alone is wrong), 5 the
// image is in use by another process (the message names it), 130 a long operation stopped by
// Ctrl-C.
#pragma once

#include "tools/progress.h"
#include "tools/stack.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::tools {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBusy = 5;
constexpr int kExitInterrupted = 130;

// One option of a command: "--name", the placeholder of its value (nullptr for a flag) and one
// line of help.
struct Option {
   const char *name;
   const char *value;
   const char *help;
};

// The one table of commands and their options: the argument parser, --help, and the tests that
// hold the man page and the shell completion to it all read it.
struct Command {
   const char *name;
   const char *synopsis;  // the usage line after "tarvo NAME "
   const char *help;      // the description in --help; the options list follows it
   int (*run)(const std::vector<std::string> &args);
   std::vector<Option> options = {};
};

const std::vector<Command> &Commands();
// Options that mean the same before or after the command: -v, -vv, -q, and --json for the commands
// that have it. --help and --version only before it (after it, --help is the command's).
const std::vector<Option> &GlobalOptions();

// Prints "tarvo CMD: MESSAGE" to stderr, then the last error lines the framework and filters
// logged (kept aside at the default verbosity), and returns kExitFailure.
int Fail(const char *command, const std::string &message);
// Forgets the framework's lines kept so far, for a failure the tool's own message explains fully.
void DropFrameworkLines();
// -q given: nothing but errors and the data asked for.
bool Quiet();
// -v given: the framework's and filters' lines go to stderr as they come.
bool Verbose();
// An informational line on stdout, left out with -q.
void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// props of a filter that has none set: stdout stays empty (nothing to parse), stderr says so.
void SayNoProperties(const char *command, const std::string &image, const std::string &filter);
// Asks before something that cannot be undone. kExitOk to go ahead; otherwise the exit status,
// with the refusal printed: without --yes (`yes`) it asks on a terminal, where the image name or
// "yes" confirms; without a terminal --yes is required.
int Confirm(const char *command, const std::string &image, const std::string &consequence,
            bool yes);
// Names of the filter plug-ins the framework can load, and a sentence listing them.
std::vector<std::string> InstalledFilters();
std::string InstalledFiltersText();
// The directory part of a path ("." for a bare name) and an fsync of a directory, which makes a
// rename or link in it durable.
std::string DirOf(const std::string &path);
bool SyncDirectory(const std::string &dir);
// Text as a JSON string, quotes included.
std::string JsonString(const std::string &s);
// A property value in JSON: a whole number as a number ("limit": 5), anything else as a string.
std::string JsonValue(const std::string &value);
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
// The same with the options `command` lists in the command table.
bool ParseArgs(const char *command, const std::vector<std::string> &args, ParsedArgs *out,
               std::string *error);

// Filter names a user may mean: when `name` is not a filter of this tool, a usage error naming
// the filters, with "did you mean 'nalv'?" for a near miss; kExitOk otherwise.
int CheckFilterName(const char *command, const std::string &image, const std::string &name);
// The closest of `choices` to `word` when it is a likely typo of it ("" if none is).
std::string Suggestion(const std::string &word, const std::vector<std::string> &choices);

// NAME=VALUE items for `filter`, each checked against what the filter takes (filter_props.h);
// the error names the bad item and what is valid.
bool ParseProperties(const std::string &filter, const std::vector<std::string> &items,
                     PropertyItems *out, std::string *error);

// Long operations: progress display and Ctrl-C.
// The bar (on a terminal) or plain lines of one run, from the record of progress.h: a resumed run
// starts at its resumed point, over the whole disk, and shows a rate only once one is measured.
class Progress {
 public:
   // `resumedAt`: bytes the sidecar records as converted when the run starts.
   Progress(std::string label, uint64_t total, uint64_t resumedAt = 0);
   // Called with the percentage reached; draws a bar whenever stderr is a terminal, and otherwise
   // writes a line at the start, at every 10 % or 5 seconds, and at the end. Nothing with -q.
   void Update(uint32_t percent);
   // The same with the whole record (a server's progress event).
   void Show(const ConversionProgress &p);
   void Finish();
   // The disk's size when the caller could not know it (a server tells it for an RBD locator).
   void SetTotal(uint64_t total) { record_.capacity = total; }

 private:
   void Draw(const ConversionProgress &p, double now);
   std::string label_;
   bool tty_;
   bool quiet_;
   bool drawn_ = false;
   int barWidth_ = -1;        // columns of the bar, fixed at the first draw
   std::string lastDrawn_;    // the last line drawn, not drawn again
   int lastLine_ = -1;        // percentage of the last plain line
   double lastLineTime_ = 0;  // and when it was written
   ConversionProgress record_;
   RateWindow window_;
};

// The closing report of a finished conversion, offline and served alike: the whole disk
// (`capacity`), what runs before this one had done (`resumedAt`), and this run's own figures.
void ReportFinished(const std::string &image, const std::string &op, uint64_t capacity,
                    uint64_t resumedAt, uint64_t rewritten, double seconds, bool json,
                    uint64_t guestErrors);

// The conversion of `image` (its real path `real`, `capacity` bytes) as inspect and status show
// it: the server's record when a server answers for it; otherwise the sidecar's, running when the
// image's holder runs a conversion, whose rate is then measured over `sampleSeconds`.
ConversionProgress LiveProgress(const std::string &image, const std::string &real,
                                uint64_t capacity, const Descriptor &descriptor,
                                double sampleSeconds);
struct Holder;
// Whether the holder of an image's lock is a conversion (a `convert` or a decrypting `detach`).
bool RunsAConversion(const Holder &holder);

// Installs SIGINT/SIGTERM handlers that only raise a flag, for the life of the object.
class InterruptGuard {
 public:
   InterruptGuard();
   ~InterruptGuard();
   static bool Interrupted();
};

double NowSeconds();

// A sidecar file beside an image: IMAGE.FILTER.KEY.sidecar.
struct SidecarFile {
   std::string filter;
   uint32_t key;
   std::string path;
};
// Every sidecar file beside `image`, listed by its descriptor or not.
std::vector<SidecarFile> SidecarsBeside(const std::string &image);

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
// Fences every holder of an RBD disk's lock off the disk and breaks the lock (serve --take-over,
// break-lock); what it did goes to stderr.
bool TakeOver(const char *cmd, const std::string &image, std::string *error);
int CmdBreakLock(const std::vector<std::string> &args);
int CmdCopy(const std::vector<std::string> &args);
int CmdStatus(const std::vector<std::string> &args);

// The report of a successful attach, offline or through a server: `pending` when an encrypt of
// the existing data is left to run.
int ReportAttached(const std::string &image, const std::string &name, const PropertyItems &props,
                   bool pending, bool json);
// What to suggest when a conversion of `image` (real path `path`) failed with `status` ("" if
// nothing): a damaged sidecar, or the conversion that is pending when another one was refused.
int CmdCheck(const std::vector<std::string> &args);
int CmdMv(const std::vector<std::string> &args);
int CmdBackup(const std::vector<std::string> &args);
int CmdRestore(const std::vector<std::string> &args);
// Keys at rest (seal.cpp).
int CmdSeal(const std::vector<std::string> &args);
int CmdUnseal(const std::vector<std::string> &args);
int CmdKey(const std::vector<std::string> &args);
// attach, with --key-provider URI sealing the disk from the first write of its key.
int CmdAttachSealed(const std::vector<std::string> &args);
// For commands that read sidecars without opening the disk (inspect, check): "" for a disk that is
// not sealed; otherwise a line naming the provider (never a secret), and the disk bound read-only
// in *bound so that the sidecars read in the clear while it lives.
std::string BindSealedForReading(const std::string &real, std::unique_ptr<Disk> *bound);
// "sealed by URI (KEK)", and an interrupted seal or unseal: how BindSealedForReading's line starts.
std::string SealedByText(const SealState &state);

}  // namespace tarvo::tools
