// The `tarvo` command-line host: puts the disk filters on images and drives them.
//
// Global options come before the command: -v (more framework log lines; twice for more),
// -q (errors only). Each command has --help.
#include "tools/tarvo/tool.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace tarvo::tools {

namespace {

std::atomic<bool> gInterrupted{false};
struct sigaction gOldInt, gOldTerm;

void OnInterrupt(int) { gInterrupted.store(true); }

void PrintHelp(const Command &c) {
   printf("usage: tarvo %s %s\n\n%s", c.name, c.synopsis, c.help);
}

void PrintOverview(FILE *out) {
   fprintf(out, "usage: tarvo [-v|-q] COMMAND ARGS...\n\ncommands:\n");
   for (const auto &c : Commands()) fprintf(out, "  %-8s %s\n", c.name, c.synopsis);
   fprintf(out, "\n'tarvo COMMAND --help' describes one command.\n");
}

}  // namespace

const std::vector<Command> &Commands() {
   static const std::vector<Command> commands = {
      {"create", "IMAGE SIZE",
       "Creates a sparse raw image of SIZE bytes (a multiple of 512; suffixes K, M, G, T) and an\n"
       "empty filter stack beside it (IMAGE.tarvo). Fails if IMAGE exists.\n",
       CmdCreate},
      {"attach", "IMAGE FILTER [--new] [NAME=VALUE ...]",
       "Puts FILTER (zendrelquorvel: encryption, nalv: I/O control) on the image's stack with the\n"
       "given properties. --new says the disk holds no data yet (refused if it does). Attaching the\n"
       "encryption filter to a disk with data records that the data still has to be encrypted in\n"
       "place: run 'tarvo convert IMAGE encrypt' next.\n",
       CmdAttach},
      {"detach", "IMAGE FILTER [--delete] [--guest-io]",
       "Takes FILTER off the image. Removing the encryption filter decrypts the disk in place first,\n"
       "with a progress bar; Ctrl-C stops it cleanly and the same command resumes it. --delete says\n"
       "the disk itself is being deleted: nothing is decrypted and the filter's sidecar (for the\n"
       "encryption filter, the key) is destroyed, so encrypted data becomes unreadable.\n"
       "--guest-io keeps a guest workload running during the decrypt (see convert).\n",
       CmdDetach},
      {"convert", "IMAGE encrypt|recrypt [--guest-io]",
       "Converts the disk in place through the encryption filter: encrypt the data that was on the\n"
       "disk when the filter was attached, or recrypt the whole disk under a new key. Shows a\n"
       "progress bar on a terminal and plain progress lines otherwise; Ctrl-C stops at the next\n"
       "step and the same command resumes. Prints the throughput at the end.\n"
       "--guest-io keeps a guest working on the disk meanwhile: it reads random 64 KiB stretches\n"
       "and writes each back unchanged, so the content can still be verified afterwards.\n",
       CmdConvert},
      {"read", "IMAGE OFFSET LENGTH [OUT|-]",
       "Reads LENGTH bytes at OFFSET through the filter stack (both multiples of 512) and writes\n"
       "them to OUT, or to standard output. OUT is created new with mode 0600 (it holds decrypted\n"
       "data); an existing name is refused, except a character device such as /dev/null.\n",
       CmdRead},
      {"write", "IMAGE OFFSET [IN|-]",
       "Writes the bytes of IN (or standard input) at OFFSET through the filter stack; OFFSET and\n"
       "the length must be multiples of 512.\n",
       CmdWrite},
      {"props", "IMAGE FILTER [NAME=VALUE ...]",
       "Without NAME=VALUE items shows FILTER's properties; with them, changes those properties\n"
       "(others keep their values) and shows the result.\n",
       CmdProps},
      {"inspect", "IMAGE [--json]",
       "Shows the image's filter stack, properties, sidecar paths, sidecar version and any\n"
       "conversion with its operation and progress markers. Never shows key bytes. Opens nothing\n"
       "for writing, so it also works on an image that is being served.\n",
       CmdInspect},
      {"bench", "IMAGE [--rw MODE] [--bs N] [--qd N] [--jobs N] [--time S] [--ramp S] [--json]",
       "Runs a workload through the filter stack and prints IOPS, MiB/s and latency percentiles.\n"
       "MODE: read, write, randread, randwrite, mixed (random, half reads); default randread.\n"
       "--bs block size (default 4K), --qd IOs in flight per job (default 32), --jobs (default 1),\n"
       "--time seconds measured (default 5), after --ramp seconds not counted (default 0).\n"
       "Write modes overwrite the disk's data.\n",
       CmdBench},
      {"serve", "IMAGE [--socket PATH] [--readonly] [--threads N] [--pidfile PATH] [--run CMD]",
       "Serves the filtered disk over NBD through nbdkit on a Unix socket (default IMAGE.sock),\n"
       "in the foreground until Ctrl-C. --run CMD runs CMD with $uri and $unixsocket set and stops\n"
       "the server when it exits, returning its exit status. --pidfile PATH writes the server's\n"
       "pid there. A socket or pid file left behind by a server that is gone is removed first.\n",
       CmdServe},
   };
   return commands;
}

int Fail(const char *command, const std::string &message) {
   fprintf(stderr, "tarvo %s: %s\n", command, message.c_str());
   return kExitFailure;
}

int Usage(const char *command, const std::string &message) {
   for (const auto &c : Commands()) {
      if (strcmp(c.name, command) == 0) {
         fprintf(stderr, "tarvo %s: %s\nusage: tarvo %s %s\n", command, message.c_str(), c.name, c.synopsis);
         return kExitUsage;
      }
   }
   fprintf(stderr, "tarvo: %s\n", message.c_str());
   return kExitUsage;
}

bool ParsedArgs::Has(const std::string &name) const {
   for (const auto &o : options) {
      if (o.first == name) return true;
   }
   return false;
}

std::string ParsedArgs::Get(const std::string &name, const std::string &fallback) const {
   std::string value = fallback;
   for (const auto &o : options) {
      if (o.first == name) value = o.second;
   }
   return value;
}

bool ParseArgs(const std::vector<std::string> &args, const std::vector<std::string> &flags,
               const std::vector<std::string> &valued, ParsedArgs *out, std::string *error) {
   ParsedArgs parsed;
   bool onlyPositional = false;
   for (size_t i = 0; i < args.size(); i++) {
      const std::string &a = args[i];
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
      if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
         name = a.substr(0, eq);
         value = a.substr(eq + 1);
         inlineValue = true;
      }
      bool isFlag = false, isValued = false;
      for (const auto &f : flags) isFlag |= (f == name);
      for (const auto &v : valued) isValued |= (v == name);
      if (isFlag && !inlineValue) {
         parsed.options.emplace_back(name, "");
      } else if (isValued) {
         if (!inlineValue) {
            if (i + 1 >= args.size()) {
               *error = "option " + name + " needs a value";
               return false;
            }
            value = args[++i];
         }
         parsed.options.emplace_back(name, value);
      } else {
         *error = "unknown option '" + a + "'";
         return false;
      }
   }
   *out = std::move(parsed);
   return true;
}

bool ParseProperties(const std::vector<std::string> &items, PropertyItems *out, std::string *error) {
   PropertyItems props;
   for (const auto &item : items) {
      size_t eq = item.find('=');
      if (eq == std::string::npos || eq == 0) {
         *error = "property '" + item + "' is not NAME=VALUE";
         return false;
      }
      std::string name = item.substr(0, eq);
      std::string value = item.substr(eq + 1);
      // Filters keep properties as "NAME = VALUE" text lines: neither part may hold white space.
      for (char c : item) {
         if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            *error = "property '" + item + "' holds white space";
            return false;
         }
      }
      if (name == "limit" || name == "reservation" || name == "shares") {
         char *end = nullptr;
         errno = 0;
         long v = strtol(value.c_str(), &end, 10);
         if (value.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
            *error = "property " + name + " value '" + value + "' is not a number";
            return false;
         }
      }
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

double NowSeconds() {
   return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string HumanBytes(uint64_t bytes) {
   const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
   double v = static_cast<double>(bytes);
   int u = 0;
   while (v >= 1024 && u < 4) {
      v /= 1024;
      u++;
   }
   char buf[32];
   if (u == 0) snprintf(buf, sizeof buf, "%lu B", static_cast<unsigned long>(bytes));
   else snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
   return buf;
}

Progress::Progress(std::string label, uint64_t total)
   : label_(std::move(label)), total_(total), tty_(isatty(STDERR_FILENO) == 1), start_(NowSeconds()) {}

void Progress::Update(uint32_t percent) {
   if (percent > 100) percent = 100;
   if (static_cast<int>(percent) == lastShown_) return;
   lastShown_ = static_cast<int>(percent);
   if (tty_) {
      char bar[41];
      int filled = static_cast<int>(percent) * 40 / 100;
      for (int i = 0; i < 40; i++) bar[i] = i < filled ? '#' : '.';
      bar[40] = '\0';
      double elapsed = NowSeconds() - start_;
      if (first_ < 0) first_ = static_cast<int>(percent);
      double done = static_cast<double>(total_) * (static_cast<int>(percent) - first_) / 100.0;
      fprintf(stderr, "\r%s [%s] %3u%%  %8.1f MiB/s", label_.c_str(), bar, percent,
              elapsed > 0.05 ? done / elapsed / 1048576.0 : 0.0);
   } else {
      fprintf(stderr, "%s: %u%%\n", label_.c_str(), percent);
   }
   fflush(stderr);
}

void Progress::Finish() {
   if (tty_ && lastShown_ >= 0) fprintf(stderr, "\n");
}

InterruptGuard::InterruptGuard() {
   struct sigaction sa {};
   gInterrupted.store(false);
   sa.sa_handler = OnInterrupt;
   sigemptyset(&sa.sa_mask);
   sigaction(SIGINT, &sa, &gOldInt);
   sigaction(SIGTERM, &sa, &gOldTerm);
}

InterruptGuard::~InterruptGuard() {
   sigaction(SIGINT, &gOldInt, nullptr);
   sigaction(SIGTERM, &gOldTerm, nullptr);
}

bool InterruptGuard::Interrupted() { return gInterrupted.load(); }

}  // namespace tarvo::tools

int main(int argc, char **argv) {
   using namespace tarvo::tools;
   std::vector<std::string> args(argv + 1, argv + argc);
   uint32_t level = TARVO_LOG_WARNING;
   size_t i = 0;
   for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; i++) {
      if (args[i] == "-v") level = level < uint32_t(TARVO_LOG_INFO) ? uint32_t(TARVO_LOG_INFO) : level + 1;
      else if (args[i] == "-vv") level = TARVO_LOG_VERBOSE;
      else if (args[i] == "-q") level = TARVO_LOG_ERROR;
      else if (args[i] == "--help" || args[i] == "-h") {
         PrintOverview(stdout);
         return kExitOk;
      } else {
         fprintf(stderr, "tarvo: unknown option '%s'\n", args[i].c_str());
         PrintOverview(stderr);
         return kExitUsage;
      }
   }
   if (i >= args.size()) {
      PrintOverview(stderr);
      return kExitUsage;
   }
   std::string name = args[i];
   std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
   for (const auto &c : Commands()) {
      if (name != c.name) continue;
      for (const auto &a : rest) {
         if (a == "--") break;
         if (a == "--help" || a == "-h") {
            PrintHelp(c);
            return kExitOk;
         }
      }
      tarvo::SetLogLevel(level > uint32_t(TARVO_LOG_DEBUG) ? uint32_t(TARVO_LOG_DEBUG) : level);
      return c.run(rest);
   }
   fprintf(stderr, "tarvo: unknown command '%s'\n", name.c_str());
   PrintOverview(stderr);
   return kExitUsage;
}
