// The `tarvo` command-line host: puts the disk filters on images and drives them.
//
// Global options may stand before or after the command: -v (the framework's and filters' own log
// lines; twice for more), -q (errors only), --json (for the commands that have it). A command's own
// option of the same name wins, and "--" ends the options. Each command has --help.
//
// At the default verbosity the user sees the tool's own sentences only: the framework's and
// filters' lines (function names, addresses, status numbers) go to an in-memory log, and only a
// failure shows its last few lines under the tool's summary.
#include "tools/tarvo/tool.h"

#include "tools/filter_props.h"
#include "tools/messages.h"
#include "tools/printable.h"

#include "framework/test_hooks.h"
#include "tools/holder.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#ifndef TARVO_VERSION
// Used when the build defines no version; 'tarvo --version' then prints "tarvo 0" before the
// framework's name.
#define TARVO_VERSION "0"
#endif

namespace tarvo::tools {

namespace {

// Written by the signal handler and polled by ordinary code, hence an atomic: with a plain bool a
// polling loop could keep testing a stale copy and miss the signal.
std::atomic<bool> gInterrupted{false};
// There is one saved pair for the whole process, so two InterruptGuards must not overlap. A second
// one would save OnInterrupt here as the "old" handler, and the handlers from before the first
// guard would not come back.
struct sigaction gOldInt, gOldTerm;
int gVerbosity = 0;  // -1 quiet, 0 default, 1 and more: -v given that often
int gLogFd = -1;     // the in-memory log of the framework's lines at the default verbosity

// Where the filters' own lines go until something fails: a memory file, readable only by us.
void
KeepFrameworkLinesAside()
{
   // An anonymous memory file leaves no name on disk to clean up, and close-on-exec keeps it out
   // of programs the tool starts. If it cannot be made, gLogFd stays -1 and the framework's lines
   // go wherever they went before.
   int fd = memfd_create("tarvo-log", MFD_CLOEXEC);
   if (fd < 0) return;
   // The log owns a descriptor of its own on the same file, appending, so a truncation here
   // starts it afresh.
   int logFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
   // The duplicate shares its file offset with fd, so append mode is what makes a later truncation
   // work. Without it, after 300 logged bytes and a truncation to 0, the next line would land at
   // offset 300 behind a gap of zero bytes.
   if (logFd < 0 || fcntl(logFd, F_SETFL, O_APPEND) != 0 ||
       tarvo::SetLogFd(logFd, "", 0) != TARVO_SUCCESS) {
      // Reached when the duplicate, the append flag or SetLogFd failed. The first case leaves
      // logFd negative, hence the test; in each case both descriptors are given up here and gLogFd
      // is not set.
      if (logFd >= 0) close(logFd);
      close(fd);
      return;
   }
   // Set last, once the framework really writes to this file: a non-negative gLogFd is what
   // DropFrameworkLines takes as leave to truncate.
   gLogFd = fd;
}

// Runs in signal context, where printing, allocating or taking a lock is not allowed, so it only
// raises the flag. The work stops where the interrupted code next asks
// InterruptGuard::Interrupted().
void
OnInterrupt(int)
{
   gInterrupted.store(true);
}

// An option with a value name is shown as "--rw MODE", a bare flag by its name alone. The
// 20-column field pads but does not cut: "--new-passphrase-file F" has 23 characters and simply
// pushes its help text to the right.
void
PrintOptions(FILE *out, const std::vector<Option> &options)
{
   for (const auto &o : options) {
      std::string left = std::string(o.name) + (o.value ? std::string(" ") + o.value : "");
      fprintf(out, "  %-20s %s\n", left.c_str(), o.help);
   }
}

void
PrintHelp(const Command &c)
{
   printf("usage: tarvo %s %s\n\n%s", c.name, c.synopsis, c.help);
   if (!c.options.empty()) {
      printf("\noptions:\n");
      PrintOptions(stdout, c.options);
   }
   printf(
       "\nglobal options (anywhere on the line, before a '--'): -v, -vv, -q; see 'tarvo --help'.\n"
       "exit status: 0 done, 1 failed, 2 usage error, 5 busy (the image is in use by another\n"
       "process, which the message names), 130 interrupted.\n");
   // The help texts of these two commands refer to the filter's "list below"; this is that list,
   // so it has to come last.
   if (strcmp(c.name, "attach") == 0 || strcmp(c.name, "props") == 0)
      fputs(PropertiesHelp().c_str(), stdout);
}

// The caller picks the stream: stdout when the user asked for the overview, stderr when it follows
// a usage mistake, so that a script reading stdout does not take it for data.
void
PrintOverview(FILE *out)
{
   fprintf(out,
           "usage: tarvo [-v|-q] [--json] COMMAND ARGS...\n       tarvo --version\n\ncommands:\n");
   for (const auto &c : Commands()) fprintf(out, "  %-8s %s\n", c.name, c.synopsis);
   fprintf(out, "\nglobal options, before or after the command (a '--' ends the options):\n");
   PrintOptions(out, GlobalOptions());
   fprintf(out,
           "\nexit status: 0 done, 1 failed, 2 usage error, 5 busy (the image is in use by another "
           "process, named in the message), 130 interrupted (run the same command to resume).\n"
           "'tarvo COMMAND --help' describes one command.\n"
           "IMAGE is a file, or an RBD image: rbd:POOL/IMAGE[:id=CLIENT][:conf=PATH].\n"
           "environment: TARVO_CONTROL_TIMEOUT=SECONDS bounds each wait for a served image's "
           "server\n"
           "(default 30); a second Ctrl-C stops waiting at once.\n");
}

}  // namespace

// The one table behind the help texts, the split of global from command options in main, and the
// ParseArgs overload that takes a command name. A command that passes its own flag lists to
// ParseArgs, as CmdBreakLock and CmdCopy do, needs a new option added in both places.
const std::vector<Command> &
Commands()
{
   // Each entry holds the name, synopsis, help, function and options; an option whose second field
   // is nullptr is a flag, otherwise that field names its value. The table is built on the first
   // call and not changed afterwards, so the pointers FindCommand and FindOption return into it
   // stay valid until exit.
   static const std::vector<Command> commands = {
       {"create", "IMAGE SIZE",
        "Creates a sparse raw image of SIZE bytes (a multiple of 512; suffixes K, M, G, T) and an\n"
        "empty filter stack beside it (IMAGE.tarvo). Fails if IMAGE exists.\n",
        CmdCreate},
       {"attach", "IMAGE FILTER [--new | --take-back SIDECAR] [--key-provider URI] [--json] [NAME=VALUE ...]",
        "Puts FILTER (zendrelquorvel: encryption, nalv: I/O control) on the image's stack with "
        "the\n"
        "given properties. --new says the disk holds no data yet (refused if it does). Attaching "
        "the\n"
        "encryption filter to a disk with data records that the data still has to be encrypted in\n"
        "place: run 'tarvo convert IMAGE encrypt' next. Properties are checked against the "
        "filter's\n"
        "list below before anything is stored. --json prints the outcome as one JSON object.\n"
        "An encryption sidecar that the descriptor does not list (an interrupted attach or "
        "detach)\n"
        "is taken back only if it belongs to root or the image's owner, has mode 0600 and lies in\n"
        "a directory of theirs in which no other user can rename a file (not writable by others,\n"
        "or sticky); otherwise only when --take-back SIDECAR names it. --new never takes one.\n"
        "--key-provider URI (zendrelquorvel only) seals the disk's sidecars from their first "
        "write\n(see seal).\n",
        CmdAttachSealed,
        {{"--new", nullptr, "the disk holds no data yet (refused if it does)"},
         {"--take-back", "SIDECAR", "take back this unlisted encryption sidecar"},
         {"--key-provider", "URI", "seal the sidecars under this key provider (see seal)"},
         {"--passphrase-file", "F", "a passphrase provider's passphrase, read from F"},
         {"--json", nullptr, "the outcome as one JSON object on one line"}}},
       {"detach",
        "IMAGE FILTER [--delete [--yes]] [--chunk-size N] [--guest-io] [--no-wait] [--json]",
        "Takes FILTER off the image. Removing the encryption filter decrypts the disk in place "
        "first,\n"
        "with a progress bar; Ctrl-C stops it cleanly and the same command resumes it. --delete "
        "says\n"
        "the disk itself is being deleted: nothing is decrypted and the filter's sidecar (for the\n"
        "encryption filter, the key) is destroyed, so encrypted data becomes unreadable for good.\n"
        "On a terminal it asks first (type the image name or 'yes'); otherwise --yes is required.\n"
        "--guest-io keeps a guest workload running during the decrypt (see convert).\n"
        "--chunk-size N decrypts in larger chunks, as convert does (a multiple of 256K up to 8M);\n"
        "a decrypt already begun keeps the size its journal records.\n"
        "--json prints the outcome as one JSON object.\n"
        "On a served image the server does the work on its open disk; --no-wait leaves it running "
        "there.\n",
        CmdDetach,
        {{"--delete", nullptr, "the disk is being deleted: destroy the sidecar, decrypt nothing"},
         {"--yes", nullptr, "with --delete: go ahead without asking"},
         {"--chunk-size", "N", "a new decrypt's chunk: a multiple of 256K up to 8M"},
         {"--guest-io", nullptr, "keep a guest workload running during the decrypt"},
         {"--no-wait", nullptr, "on a served image: leave the decrypt running there"},
         {"--json", nullptr, "the outcome as one JSON object on one line"}}},
       {"convert", "IMAGE encrypt|recrypt [--chunk-size N] [--guest-io] [--no-wait] [--json]",
        "Converts the disk in place through the encryption filter: encrypt the data that was on "
        "the\n"
        "disk when the filter was attached, or recrypt the whole disk under a new key. Shows a\n"
        "progress bar on a terminal and plain progress lines otherwise; Ctrl-C stops at the next\n"
        "step and the same command resumes. Prints the throughput at the end.\n"
        "--guest-io keeps a guest working on the disk meanwhile: it reads random 64 KiB stretches\n"
        "and writes each back unchanged, so the content can still be verified afterwards.\n"
        "--json prints the final figures as one JSON object.\n"
        "--chunk-size N (a multiple of 256K up to 8M, default 256K) converts a new conversion in\n"
        "larger chunks, fewer syncs per byte; its sidecar records it and a resume keeps it. Tools\n"
        "that know only 256K chunks refuse to repair such a disk after a crash (see inspect).\n"
        "On a served image the server converts its open disk while its clients keep working; "
        "Ctrl-C\n"
        "stops the conversion there too, and --no-wait leaves it running (the same command follows "
        "it).\n",
        CmdConvert,
        {{"--chunk-size", "N", "a new conversion's chunk: a multiple of 256K up to 8M"},
         {"--guest-io", nullptr, "keep a guest workload running during the conversion"},
         {"--no-wait", nullptr, "on a served image: leave the conversion running there"},
         {"--json", nullptr, "the final figures as one JSON object"}}},
       {"read", "IMAGE OFFSET LENGTH [OUT|-]",
        "Reads LENGTH bytes at OFFSET through the filter stack (both multiples of 512) and writes\n"
        "them to OUT, or to standard output. OUT is created new with mode 0600 (it holds "
        "decrypted\n"
        "data); an existing name is refused, except a character device such as /dev/null.\n",
        CmdRead},
       {"write", "IMAGE OFFSET [IN|-]",
        "Writes the bytes of IN (or standard input) at OFFSET through the filter stack; OFFSET "
        "and\n"
        "the length must be multiples of 512.\n",
        CmdWrite},
       {"props", "IMAGE FILTER [--json] [NAME=VALUE ...]",
        "Without NAME=VALUE items shows FILTER's properties; with them, changes those properties\n"
        "(others keep their values) and shows the result. Every item is checked against the "
        "filter's\n"
        "list below first; a bad one changes nothing. --json prints them as one JSON object. On a\n"
        "served image the server's open disk shows and takes the change at once.\n",
        CmdProps,
        {{"--json", nullptr, "the properties as one JSON object"}}},
       {"inspect", "IMAGE [--json]",
        "Shows the image's filter stack, properties, sidecar paths, sidecar version and any\n"
        "conversion with its operation and progress markers. Never shows key bytes. Opens nothing\n"
        "for writing, so it also works on an image that is being served. A damaged sidecar is "
        "shown\n"
        "as damaged, with the reason, and makes the exit status 1.\n",
        CmdInspect,
        {{"--json", nullptr, "everything shown as one JSON object"}}},
       {"check", "IMAGE [--json]",
        "Checks the image's descriptor, every sidecar (header rules, cipher, key length and key\n"
        "digest) and a conversion's journal and markers, without opening the disk for IO. Also\n"
        "reports filter sidecars beside the image that its descriptor does not list. Exit status "
        "0\n"
        "when everything holds, 1 when something is damaged. --json prints the findings as one\n"
        "JSON object.\n",
        CmdCheck,
        {{"--json", nullptr, "the findings as one JSON object on one line"}}},
       {"mv", "IMAGE NEW",
        "Moves the image to NEW together with its descriptor and every filter's sidecars, so the\n"
        "filter stack (and the key) stays with it. Within one file system only; refused if NEW or "
        "any\n"
        "of the names it would need exists, or if IMAGE is a symbolic link.\n",
        CmdMv},
       {"backup", "IMAGE FILE [--clear]",
        "Writes a copy of the encryption filter's sidecar to FILE, a new file (mode 0600). The "
        "copy\n"
        "holds the disk's key in the clear: whoever can read FILE can read the disk. Keep it as "
        "safe\n"
        "as the key itself, and take a new one after a recrypt.\n"
        "Of a sealed disk it writes the sidecar sealed and its seal record as FILE.tarvo-seal\n"
        "(reading them needs the key provider); --clear writes the sidecar in the clear instead.\n",
        CmdBackup,
        {{"--clear", nullptr, "of a sealed disk: write the sidecar (and its key) in the clear"}}},
       {"restore", "IMAGE FILE [--yes]",
        "Puts a backup taken with 'tarvo backup' back as the image's encryption sidecar, after\n"
        "checking it: it must be undamaged, hold this image's key (as far as the current sidecar\n"
        "still shows it) and not be older than a conversion recorded now. When nothing is left to\n"
        "compare with, it asks first (or needs --yes). The old sidecar is replaced atomically.\n"
        "A sealed disk on RBD takes back its own sealed backup, checked unsealed, stored sealed.\n",
        CmdRestore,
        {{"--yes", nullptr, "go ahead when nothing is left to compare the backup with"}}},
       {"bench",
        "IMAGE [--rw MODE] [--bs N] [--qd N] [--jobs N] [--time S] [--ramp S] [--json] [--yes]",
        "Runs a workload through the filter stack and prints IOPS, MiB/s and latency percentiles.\n"
        "MODE: read, write, randread, randwrite, mixed (random, half reads); default randread.\n"
        "--bs block size (default 4K), --qd IOs in flight per job (default 32), --jobs (default "
        "1),\n"
        "--time seconds measured (default 5), after --ramp seconds not counted (default 0).\n"
        "Write modes overwrite the disk's data: on a disk that holds data they ask first on a\n"
        "terminal and otherwise need --yes.\n",
        CmdBench,
        {{"--rw", "MODE", "read, write, randread (default), randwrite or mixed"},
         {"--bs", "N", "block size (default 4K)"},
         {"--qd", "N", "IOs in flight per job (default 32)"},
         {"--jobs", "N", "jobs (default 1)"},
         {"--time", "S", "seconds measured (default 5)"},
         {"--ramp", "S", "seconds run first and not counted (default 0)"},
         {"--json", nullptr, "the figures as one JSON object"},
         {"--yes", nullptr, "a write mode may overwrite a disk that holds data"}}},
       {"copy", "SOURCE DESTINATION",
        "Copies a disk with its whole filter stack to a new image, between files and RBD images\n"
        "(rbd:POOL/IMAGE) in any direction, without decrypting: the image's used bytes, every\n"
        "sidecar and the descriptor, which is written last, once the rest is durable. Refused while\n"
        "a conversion, attach or detach is recorded on the source: finish or resume it first.\n",
        CmdCopy},
       {"break-lock", "rbd:POOL/IMAGE [--yes]",
        "Takes an RBD disk over from the host that holds it (one that died or hangs): fences that\n"
        "host's client off the cluster first, so its later writes are refused, then breaks the\n"
        "lock and opens the disk once here, which replays a conversion chunk it left half done.\n"
        "On a terminal it asks first; otherwise --yes is required.\n",
        CmdBreakLock,
        {{"--yes", nullptr, "go ahead without asking (needed without a terminal)"}}},
       {"serve",
        "IMAGE [--socket PATH] [--readonly] [--take-over] [--threads N] [--pidfile PATH] [--log PATH] "
        "[--run CMD] [--passphrase-file F]",
        "Serves the filtered disk over NBD through nbdkit on a Unix socket (default IMAGE.sock),\n"
        "in the foreground until Ctrl-C. --run CMD runs CMD with $uri and $unixsocket set and "
        "stops\n"
        "the server when it exits, returning its exit status. --pidfile PATH writes the server's\n"
        "pid there. A socket or pid file left behind by a server that is gone is removed first.\n"
        "While it runs, a control socket beside the NBD socket (SOCKET.ctl) lets attach, convert,\n"
        "detach, props, inspect and status work on the served disk. The server closes a control connection\n"
        "that sends no request for TARVO_CONTROL_IDLE seconds (default 120).\n"
        "The framework's and filters' messages go to a log (default SOCKET.log, mode 0600, kept\n"
        "as PATH.1 at 16 MiB); the terminal shows the server's own sentences and real failures\n"
        "(everything with -v). Ctrl-C or SIGTERM during a conversion halts it consistently, says\n"
        "the command that resumes it, and the server exits with status 130.\n"
        "For an RBD image the default socket and the server record lie in this user's runtime\n"
        "directory ($XDG_RUNTIME_DIR/tarvo, /run/tarvo for root, else /tmp/tarvo-UID); another\n"
        "host holding the disk refuses the server, and --take-over fences that host first (see\n"
        "break-lock).\n",
        CmdServe,
        {{"--socket", "PATH", "the NBD socket (default IMAGE.sock)"},
         {"--readonly", nullptr, "serve the disk read-only"},
         {"--take-over", nullptr, "RBD: fence the host that holds the disk, then serve it"},
         {"--threads", "N", "nbdkit worker threads, 1 to 1024"},
         {"--pidfile", "PATH", "write the server's pid there"},
         {"--log", "PATH", "the log of the framework's lines (default SOCKET.log)"},
         {"--run", "CMD", "run CMD against the server, then stop it"},
         {"--passphrase-file", "F", "a sealed disk's passphrase, read from F"}}},
       {"status", "IMAGE [--json]",
        "Shows who holds the image (pid and command), the conversion running on it with its rate "
        "and\n"
        "ETA, and the filters' live figures (for nalv, its limit and the IOPS it admits).\n",
        CmdStatus,
        {{"--json", nullptr, "the same as one JSON object"}}},
       {"seal", "IMAGE URI | IMAGE --rewrap URI [--passphrase-file F] [--new-passphrase-file F]",
        "Seals every sidecar of the image (the disk's key among them) in place under a new random\n"
        "sealing key that only the key provider URI can unwrap: pkcs11:... (a key on a token; the\n"
        "PIN from the URI's pin-source file or asked), file:/PATH (a key file, see 'tarvo key'),\n"
        "or passphrase (Argon2id; from --passphrase-file F or asked twice). The wrapped key, the\n"
        "provider's URI and no secret lie in IMAGE.tarvo-seal. Every command opens a sealed disk\n"
        "as before, asking the provider once (tarvo --passphrase-file F COMMAND ... gives a\n"
        "passphrase without a terminal). --rewrap URI wraps the same sealing key under another\n"
        "provider; no sidecar byte changes. An interrupted seal is finished by the next open.\n",
        CmdSeal,
        {{"--rewrap", "URI", "wrap the same sealing key under another provider"},
         {"--passphrase-file", "F", "the current provider's passphrase, read from F"},
         {"--new-passphrase-file", "F", "the new passphrase provider's passphrase, read from F"}}},
       {"unseal", "IMAGE [--yes] [--passphrase-file F]",
        "Writes the sidecars back in the clear and removes IMAGE.tarvo-seal. On a terminal it\n"
        "asks first (type the image name or 'yes'); otherwise --yes is required.\n",
        CmdUnseal,
        {{"--yes", nullptr, "do it without asking (needed without a terminal)"},
         {"--passphrase-file", "F", "the provider's passphrase, read from F"}}},
       {"key", "create URI",
        "Creates the key-encryption key a provider URI names: file:/PATH writes 32 random bytes\n"
        "to a new file (mode 0600, in a directory only its owner can write); pkcs11:... generates\n"
        "a non-extractable AES-256 key on the token.\n",
        CmdKey},
   };
   return commands;
}

// PrintOverview prints this list, but main recognises the options by its own comparisons. An
// option added here alone would be advertised and then refused, so both have to change together.
const std::vector<Option> &
GlobalOptions()
{
   static const std::vector<Option> options = {
       {"-v", nullptr, "also the framework's and filters' own log lines"},
       {"-vv", nullptr, "those lines in full detail (as -v -v)"},
       {"-q", nullptr, "errors and the data asked for only"},
       {"--json", nullptr, "JSON output, for the commands that have it"},
       {"--help", nullptr, "this overview (after a command: that command's help)"},
       {"--version", nullptr, "the tool's version"},
   };
   return options;
}

// Prints the error and returns the exit status, so that a command can end with "return Fail(...)".
// It does not ask Quiet(): errors appear under -q too.
int
Fail(const char *command, const std::string &message)
{
   // Messages carry names and words read from files and servers: never raw to the terminal.
   fprintf(stderr, "tarvo %s: %s\n", command, Printable(message).c_str());
   // Busy is no failure of the image: nothing of the framework's is worth showing, and a script
   // can tell it apart and wait.
   if (IsInUse(message)) {
      // Whether a failure counts as busy is decided from the message text alone, through IsInUse.
      // Rewording an "in use" message can therefore turn exit status 5 into 1 for scripts that
      // wait on it.
      DropFrameworkLines();
      return kExitBusy;
   }
   // The framework's and filters' own lines name internal functions and statuses: -v shows them
   // as they come, and the message above says so where they would help.
   return kExitFailure;
}

// Empties the log through the tool's own descriptor while the framework keeps its duplicate open;
// later lines start again at offset 0. Without a memory log (-v was given, or it could not be set
// up) gLogFd is -1 and nothing happens.
void
DropFrameworkLines()
{
   if (gLogFd >= 0 && ftruncate(gLogFd, 0) != 0) {
      // Nothing to do: the lines only stay visible under a later failure.
   }
}

bool
Quiet()
{
   return gVerbosity < 0;
}

// The directory part by text alone, without looking at the file system: "disk.img" gives ".",
// "/disk.img" gives "/", "/a/disk.img" gives "/a". The root case is separate because cutting at
// position 0 would leave an empty string, which cannot be opened as a directory.
std::string
DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) return ".";
   return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a newly created, renamed or removed name in `dir` durable; syncing the file itself does
// not promise that its directory entry survives a crash. WriteSidecarFile builds its message from
// errno after a false return, so a step added after a failure here must leave errno alone.
bool
SyncDirectory(const std::string &dir)
{
   int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) return false;
   bool ok = fsync(fd) == 0;
   close(fd);
   return ok;
}
bool
Verbose()
{
   return gVerbosity > 0;
}

// The tool's normal sentences, on stdout and dropped under -q. The format is a printf format, so
// an image name or other outside text must go in as a %s argument: a '%' in it would otherwise be
// read as a conversion.
void
Say(const char *format, ...)
{
   if (Quiet()) return;
   va_list args;
   va_start(args, format);
   vprintf(format, args);
   va_end(args);
}

// A hint rather than a result, so it goes to stderr and leaves stdout empty for a caller that
// reads the properties from there.
void
SayNoProperties(const char *command, const std::string &image, const std::string &filter)
{
   if (Quiet()) return;
   fprintf(stderr,
           "tarvo %s: %s: filter %s: no properties set; 'tarvo props %s %s NAME=VALUE' sets one\n",
           command, Printable(image).c_str(), Printable(filter).c_str(), Printable(image).c_str(),
           Printable(filter).c_str());
}

// Finds filters by the file names of their plug-ins, without loading one. The set sorts the names
// and merges a filter found in two directories, so the order in which directories are searched
// does not show in the result.
std::vector<std::string>
InstalledFilters()
{
   std::set<std::string> names;
   std::vector<std::string> dirs;
   if (const char *env = TestSwitch("TARVO_PLUGIN_PATH")) {
      std::string list = env;
      // Splits at colons and skips empty parts: "a::b" gives "a" and "b". With a trailing colon,
      // as in "a:", start ends up equal to the size, which substr still accepts (the result is
      // empty); one position further would throw, hence the break when no colon is left.
      for (size_t start = 0; start <= list.size();) {
         size_t colon = list.find(':', start);
         std::string dir =
             list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
         if (!dir.empty()) dirs.push_back(dir);
         if (colon == std::string::npos) break;
         start = colon + 1;
      }
   }
   // The framework looks beside itself last.
   Dl_info info{};
   // dladdr tells which loaded object holds the given address; with the framework's own function
   // that is the framework library, wherever it is installed. A path without a slash names no
   // directory and is skipped.
   if (dladdr(reinterpret_cast<void *>(&tarvo::SetLogLevel), &info) != 0 &&
       info.dli_fname != nullptr) {
      std::string own = info.dli_fname;
      size_t slash = own.rfind('/');
      if (slash != std::string::npos) dirs.push_back(own.substr(0, slash));
   }
   const std::string prefix = "libtarvo-disk-", suffix = ".so";
   for (const auto &dir : dirs) {
      DIR *d = opendir(dir.c_str());
      if (d == nullptr) continue;
      while (struct dirent *e = readdir(d)) {
         std::string file = e->d_name;
         // The length must exceed prefix and suffix together, so that they cannot overlap and at
         // least one character is left for the name. "libtarvo-disk-nalv.so" has 21 characters, 14
         // of prefix and 3 of suffix, which leaves "nalv"; "libtarvo-disk-.so" has exactly 17 and
         // is passed over.
         if (file.size() > prefix.size() + suffix.size() &&
             file.compare(0, prefix.size(), prefix) == 0 &&
             file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string name =
                file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
            if (KnownFilter(name)) names.insert(name);  // not the build's test plug-ins
         }
      }
      closedir(d);
   }
   return {names.begin(), names.end()};
}

std::string
InstalledFiltersText()
{
   std::vector<std::string> names = InstalledFilters();
   if (names.empty()) return "no filters are installed";
   std::string text = "installed filters: ";
   for (size_t i = 0; i < names.size(); i++) text += (i ? ", " : "") + names[i];
   return text;
}

namespace {

// Reads one answer line from the terminal; false at end of input.
bool
ReadAnswer(int fd, std::string *answer)
{
   // Reads single bytes straight from the descriptor, so nothing after the line end is swallowed
   // into a buffer and lost to a later reader.
   answer->clear();
   char c;
   for (;;) {
      ssize_t n = read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      // End of input and a read error are treated alike: text typed before it still counts as an
      // answer, and only an empty one returns false. An empty line returns true instead, with an
      // empty answer that Confirm does not accept.
      if (n <= 0) return !answer->empty();
      if (c == '\n' || c == '\r') return true;
      // Beyond 4096 characters the rest of the line is read but not stored, so an endless line
      // cannot fill memory and its tail is not taken for another answer.
      if (answer->size() < 4096) answer->push_back(c);
   }
}

}  // namespace

// Returns kExitOk to go ahead; otherwise the message is already printed and the caller should
// return the status as it is, before changing anything. `consequence` is worded to fit into the
// middle of a sentence, without a final full stop.
int
Confirm(const char *command, const std::string &image, const std::string &consequence, bool yes)
{
   if (yes) return kExitOk;
   // The question goes to stderr and the answer comes from stdin, so both must be terminals.
   // Stdout may be redirected without losing the question.
   bool terminal = isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1;
   if (!terminal) {
      return Usage(command, image + ": " + consequence +
                                "; give --yes to go ahead (there is no terminal to ask on)");
   }
   fprintf(stderr, "tarvo %s: %s: %s.\nType the image name (%s) or 'yes' to go ahead: ", command,
           image.c_str(), consequence.c_str(), image.c_str());
   fflush(stderr);
   std::string answer;
   bool got = ReadAnswer(STDIN_FILENO, &answer);
   // The match is exact: "y", "YES" or another spelling of the same path counts as a refusal. The
   // name to type is the one given on the command line, as the prompt shows it.
   if (got && (answer == "yes" || answer == image)) return kExitOk;
   // At end of input the user typed no line end, so the cursor still stands behind the prompt;
   // this puts the refusal on a line of its own.
   if (!got) fprintf(stderr, "\n");
   return Fail(command, image + ": not confirmed; nothing was changed");
}

// Writes a value as a bare JSON number only when it is a plain decimal: "500" stays 500, while "",
// "-5", "1.5" and "64K" go to JsonString.
std::string
JsonValue(const std::string &value)
{
   // JSON allows no leading zeros, so "007" must become a string while "0" alone is a number. The
   // limit of 18 digits keeps the number within a signed 64-bit integer, whose largest value has
   // 19 digits. The test for empty stands first because value[0] is read after it.
   bool number = !value.empty() && value.size() <= 18 && (value == "0" || value[0] != '0');
   for (char c : value) number &= c >= '0' && c <= '9';
   return number ? value : JsonString(value);
}

// Looks the command up to add its synopsis; a name that is not in the table gets the bare message.
// Both ways return kExitUsage, so callers can return the result directly.
int
Usage(const char *command, const std::string &message)
{
   for (const auto &c : Commands()) {
      if (strcmp(c.name, command) == 0) {
         fprintf(stderr, "tarvo %s: %s\nusage: tarvo %s %s\n", command, message.c_str(), c.name,
                 c.synopsis);
         return kExitUsage;
      }
   }
   fprintf(stderr, "tarvo: %s\n", message.c_str());
   return kExitUsage;
}

bool
ParsedArgs::Has(const std::string &name) const
{
   for (const auto &o : options) {
      if (o.first == name) return true;
   }
   return false;
}

// The last occurrence wins: "--bs 4K --bs 8K" gives "8K". The fallback applies only when the
// option is absent; one given as "--bs=" yields an empty string.
std::string
ParsedArgs::Get(const std::string &name, const std::string &fallback) const
{
   std::string value = fallback;
   for (const auto &o : options) {
      if (o.first == name) value = o.second;
   }
   return value;
}

// Sorts arguments into positionals and options; *out is written only on success, so after a false
// return it still holds what it held before. It knows nothing of the global options, which main
// has to take out first, or they are refused as unknown.
bool
ParseArgs(const std::vector<std::string> &args, const std::vector<std::string> &flags,
          const std::vector<std::string> &valued, ParsedArgs *out, std::string *error)
{
   ParsedArgs parsed;
   bool onlyPositional = false;
   for (size_t i = 0; i < args.size(); i++) {
      const std::string &a = args[i];
      // A lone "-" is a positional, since read and write use it for standard output and input. An
      // empty argument is a positional too, so the command itself has to judge it.
      if (onlyPositional || a.size() < 2 || a[0] != '-' || a == "-") {
         parsed.positional.push_back(a);
         continue;
      }
      if (a == "--") {
         onlyPositional = true;
         continue;
      }
      std::string name = a;
      std::string value;
      bool inlineValue = false;
      size_t eq = a.find('=');
      // Only arguments with two dashes can carry a value after '='. The split is at the first '=',
      // so in "--run=A=1 cmd" the value is "A=1 cmd".
      if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
         name = a.substr(0, eq);
         value = a.substr(eq + 1);
         inlineValue = true;
      }
      bool isFlag = false, isValued = false;
      for (const auto &f : flags) isFlag |= (f == name);
      for (const auto &v : valued) isValued |= (v == name);
      // A flag with a value attached matches neither branch and is refused instead of having the
      // value dropped: "--yes=1" ends as an unknown option, with "--yes" suggested.
      if (isFlag && !inlineValue) {
         parsed.options.emplace_back(name, "");
      } else if (isValued) {
         if (!inlineValue) {
            if (i + 1 >= args.size()) {
               *error = "option " + name + " needs a value";
               return false;
            }
            // The next argument is taken whatever it looks like, even if it starts with a dash:
            // "--log -v" logs to a file named "-v". The loop in main that sorts out global options
            // follows the same rule, and the two must agree on which argument is a value.
            value = args[++i];
         }
         parsed.options.emplace_back(name, value);
      } else {
         *error = "unknown option '" + a + "'";
         // "--chunksize", "--no_wait": a slip of the fingers gets the option meant.
         std::vector<std::string> known = flags;
         // Both lists go into one, so that a mistyped flag can be answered with a valued option
         // and the other way round.
         known.insert(known.end(), valued.begin(), valued.end());
         std::string near = a.rfind("--", 0) == 0 ? Suggestion(name, known) : "";
         if (!near.empty()) *error += "; did you mean '" + near + "'?";
         return false;
      }
   }
   *out = std::move(parsed);
   return true;
}

namespace {

const Command *
FindCommand(const std::string &name)
{
   for (const auto &c : Commands()) {
      if (name == c.name) return &c;
   }
   return nullptr;
}

// Matches with the value cut off, so "--rw=read" finds the option "--rw". Without the cut, main
// would not recognise the inline form as the command's own.
const Option *
FindOption(const Command &c, const std::string &arg)
{
   std::string name = arg.rfind("--", 0) == 0 ? arg.substr(0, arg.find('=')) : arg;
   for (const auto &o : c.options) {
      if (name == o.name) return &o;
   }
   return nullptr;
}

// Edits (insert, delete, change, swap of neighbours) that turn `a` into `b`, ignoring case.
size_t
EditDistance(const std::string &a, const std::string &b)
{
   // tolower is undefined for negative values, and a char above 127 may be negative; the detour
   // through unsigned char avoids that for names in UTF-8.
   auto low = [](char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); };
   // d[i][j] is the number of edits that turn the first i characters of `a` into the first j of
   // `b`. Row and column 0 are the empty string, reached by deleting or inserting every character;
   // the answer is the last cell.
   std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
   for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
   for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
   for (size_t i = 1; i <= a.size(); i++) {
      for (size_t j = 1; j <= b.size(); j++) {
         size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
         d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
         // Two neighbours typed in the wrong order count as one edit, not two changes. For "raed"
         // and "read" this applies at i = 3, j = 3: d[1][1] is 0, so the cell becomes 1, and so
         // does the final result.
         if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
            d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
   }
   return d[a.size()][b.size()];
}

}  // namespace

// Takes the flags and valued options from the command's entry in Commands(). A name without an
// entry gets two empty lists, so any option is then refused.
bool
ParseArgs(const char *command, const std::vector<std::string> &args, ParsedArgs *out,
          std::string *error)
{
   std::vector<std::string> flags, valued;
   if (const Command *c = FindCommand(command)) {
      for (const auto &o : c->options) (o.value ? valued : flags).push_back(o.name);
   }
   return ParseArgs(args, flags, valued, out, error);
}

// Returns the closest choice, or an empty string when none is near enough to be worth offering.
// Ties keep the earlier choice, because only a strictly smaller distance replaces the best so far.
std::string
Suggestion(const std::string &word, const std::vector<std::string> &choices)
{
   // EditDistance takes time and memory proportional to the product of both lengths, and the word
   // comes from the command line; nothing this long is a slip for a name of the tool.
   if (word.size() > 64) return "";
   std::string best;
   size_t bestDistance = SIZE_MAX;
   for (const auto &c : choices) {
      size_t distance = EditDistance(word, c);
      // A name cut short ("zendrel") is meant as much as one with a slip of the fingers.
      bool prefix = word.size() >= 3 && c.size() > word.size() &&
                    EditDistance(word, c.substr(0, word.size())) == 0;
      // Short names tolerate one edit, since with two almost any short word would match: "rm" is
      // two edits from "mv" and is not offered it. A prefix may be further off: "zendrel" is 7
      // edits from "zendrelquorvel" and still accepted, but a choice with fewer edits beats it.
      size_t allowed = c.size() <= 4 ? 1 : 2;
      if ((distance <= allowed || prefix) && distance < bestDistance) {
         best = c;
         bestDistance = distance;
      }
   }
   return best;
}

// Returns kExitOk for a known filter; otherwise the message is printed and the usage status
// returned. A name with odd characters gets different words and quotes around it, so that a stray
// space or an empty name is visible.
int
CheckFilterName(const char *command, const std::string &image, const std::string &name)
{
   if (KnownFilter(name)) return kExitOk;
   bool wellFormed = !name.empty();
   for (char c : name) wellFormed &= isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
   std::string text = wellFormed ? image + ": filter " + Printable(name) +
                                       ": not a filter of this tool (" + kEncryptionFilter +
                                       ": encryption, " + kIoControlFilter + ": I/O control)"
                                 : image + ": filter '" + Printable(name) +
                                       "': not a filter name (letters, digits, '_' and '-' only)";
   // Tried for ill-formed names as well: "nalv!" is one edit from "nalv" and gets the hint.
   std::string near = Suggestion(name, {kEncryptionFilter, kIoControlFilter});
   if (!near.empty()) text += "; did you mean '" + near + "'?";
   return Usage(command, text);
}

// Checks every item before *out is touched, so one bad item leaves the caller's list as it was and
// nothing is applied in part.
bool
ParseProperties(const std::string &filter, const std::vector<std::string> &items,
                PropertyItems *out, std::string *error)
{
   PropertyItems props;
   for (const auto &item : items) {
      // The first '=' ends the name, so a value may contain more of them: "a=b=c" is the name "a"
      // with the value "b=c". An empty value passes here and is left to CheckPropertyItem; an
      // empty name is refused.
      size_t eq = item.find('=');
      if (eq == std::string::npos || eq == 0) {
         *error = "property '" + Printable(item) + "' is not NAME=VALUE";
         return false;
      }
      std::string name = item.substr(0, eq);
      std::string value = item.substr(eq + 1);
      // The same check as a set through the control socket of a served disk.
      if (!CheckPropertyItem(filter, name, value, error)) return false;
      // A name given twice keeps its first place and takes the last value: x=1 y=2 x=3 becomes
      // x=3, y=2. The replaced value was still checked, so a bad one fails the command even when a
      // good one follows.
      bool replaced = false;
      for (auto &p : props) {
         if (p.first == name) {
            p.second = value;
            replaced = true;
         }
      }
      if (!replaced) props.emplace_back(name, value);
   }
   *out = std::move(props);
   return true;
}

// Counts from an arbitrary start and does not jump when the system time is set, so only the
// difference of two calls means anything. It is no time of day.
double
NowSeconds()
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
       .count();
}

// While a guard exists, SIGINT and SIGTERM only set the flag instead of ending the process, so the
// guarded work has to poll Interrupted() and stop by itself. Destruction puts the former handlers
// back.
InterruptGuard::InterruptGuard()
{
   // Zeroed, so SA_RESTART is not set: a blocking read or wait returns with EINTR on a signal
   // instead of carrying on, which gives the code around it the chance to look at the flag.
   struct sigaction sa {};
   // Cleared before the handlers go in. The other way round, a signal arriving between the two
   // steps would be wiped out and the work would run on.
   gInterrupted.store(false);
   sa.sa_handler = OnInterrupt;
   sigemptyset(&sa.sa_mask);
   sigaction(SIGINT, &sa, &gOldInt);
   sigaction(SIGTERM, &sa, &gOldTerm);
}

InterruptGuard::~InterruptGuard()
{
   sigaction(SIGINT, &gOldInt, nullptr);
   sigaction(SIGTERM, &gOldTerm, nullptr);
}

// Reading does not clear the flag. It stays set after the guard is gone, until the next guard is
// constructed, so the exit status can still be chosen from it afterwards.
bool
InterruptGuard::Interrupted()
{
   return gInterrupted.load();
}

}  // namespace tarvo::tools

int
main(int argc, char **argv)
{
   using namespace tarvo::tools;
   std::vector<std::string> args(argv + 1, argv + argc);
   uint32_t level = TARVO_LOG_WARNING;
   bool json = false;
   // -v, -vv and -q, wherever they stand: true when `a` was one of them.
   auto verbosity = [&](const std::string &a) {
      if (a == "-v") {
         // The first -v goes straight to the info level, also from the error level that -q sets;
         // further ones go up a step each. The level may pass the highest one here and is capped
         // before SetLogLevel.
         level = level < uint32_t(TARVO_LOG_INFO) ? uint32_t(TARVO_LOG_INFO) : level + 1;
         gVerbosity = gVerbosity < 0 ? 1 : gVerbosity + 1;
      } else if (a == "-vv") {
         level = TARVO_LOG_VERBOSE;
         gVerbosity = 2;
      } else if (a == "-q") {
         level = TARVO_LOG_ERROR;
         // Options are applied in the order given, so the last of -q and -v decides: "-q -v" is
         // verbose, "-v -q" is quiet.
         gVerbosity = -1;
      } else {
         return false;
      }
      return true;
   };
   size_t i = 0;
   // Takes the options before the command, up to the first argument that does not start with a
   // dash. A single "-" ends the loop too and is then looked up as a command name.
   for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; i++) {
      if (verbosity(args[i])) {
         continue;
      } else if (args[i] == "--json") {
         // Only remembered here, because the command is not known yet and not every command has
         // JSON output.
         json = true;
      } else if (args[i] == "--passphrase-file" && i + 1 < args.size()) {
         // A sealed disk's passphrase from a file, never from the argument vector.
         ToolKeyAccess().passphraseFile = args[++i];
      } else if (args[i] == "--help" || args[i] == "-h") {
         PrintOverview(stdout);
         return kExitOk;
      } else if (args[i] == "--version" || args[i] == "-V") {
         printf("tarvo %s (framework libtarvo.so.2.5)\n", TARVO_VERSION);
         return kExitOk;
      } else {
         std::string near = Suggestion(args[i], {"--json", "--help", "--version"});
         fprintf(stderr, "tarvo: unknown option '%s'%s\n", args[i].c_str(),
                 near.empty() ? "" : ("; did you mean '" + near + "'?").c_str());
         PrintOverview(stderr);
         return kExitUsage;
      }
   }
   if (i >= args.size()) {
      PrintOverview(stderr);
      return kExitUsage;
   }
   std::string name = args[i];
   const Command *c = FindCommand(name);
   if (c == nullptr) {
      std::vector<std::string> names;
      for (const auto &command : Commands()) names.push_back(command.name);
      std::string near = Suggestion(name, names);
      fprintf(stderr, "tarvo: unknown command '%s'%s\n", Printable(name).c_str(),
              near.empty() ? "" : ("; did you mean '" + near + "'?").c_str());
      PrintOverview(stderr);
      return kExitUsage;
   }
   // The command's own options win over a global one of the same name, and a value an option
   // takes is never read as an option; after "--" everything is the command's.
   std::vector<std::string> rest;
   // Separates what follows the command: global options are acted on and dropped, the rest goes to
   // the command in its original order. Unknown options are passed on too, so that ParseArgs can
   // refuse them with a suggestion drawn from the command's own options.
   for (size_t k = i + 1; k < args.size(); k++) {
      const std::string &a = args[k];
      if (a == "--") {
         // The "--" itself is passed on, because ParseArgs needs it to treat what follows as
         // positional.
         rest.insert(rest.end(), args.begin() + static_cast<long>(k), args.end());
         break;
      }
      if (const Option *o = FindOption(*c, a)) {
         rest.push_back(a);
         // A separate value moves along with its option, unseen by the tests below: in "serve
         // disk.img --log -v" the "-v" is the log's path and does not raise the verbosity. With
         // "--log=PATH" the value is already inside the argument and nothing more is taken.
         if (o->value != nullptr && a.find('=') == std::string::npos && k + 1 < args.size())
            rest.push_back(args[++k]);
         continue;
      }
      if (a == "--help" || a == "-h") {
         PrintHelp(*c);
         return kExitOk;
      }
      if (verbosity(a)) continue;
      rest.push_back(a);
   }
   if (json) {
      // Covers a --json given before the command. Refusing it is better than printing plain text
      // to a script that expects JSON.
      if (FindOption(*c, "--json") == nullptr)
         return Usage(c->name, "--json: this command has no JSON output");
      // Put at the front rather than the end, since the list may contain "--", after which
      // ParseArgs would take it for a positional.
      rest.insert(rest.begin(), "--json");  // given twice is the same as once
   }
   // Logging is set up before the command runs, so that the framework's first lines already follow
   // the chosen level and destination. With -v the lines are not put aside.
   tarvo::SetLogLevel(level > uint32_t(TARVO_LOG_DEBUG) ? uint32_t(TARVO_LOG_DEBUG) : level);
   if (gVerbosity <= 0) KeepFrameworkLinesAside();
   SetMessageDetail(gVerbosity > 0);
   return c->run(rest);
}
