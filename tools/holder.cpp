#include "tools/holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarvo::tools {

namespace {

std::mutex gInUseMutex;
std::string gInUseText;  // the last in-use text built, for IsInUse

// Parses the part of a lock line after its "N:" id: "FLOCK ADVISORY WRITE 1234 08:01:5678 0 EOF".
// Waiters ("->") hold nothing. True for a flock or OFD lock on dev:ino, with its pid (-1 for OFD).
bool
LockLineMatches(const char *line, dev_t dev, ino_t ino, long *pid)
{
   if (strstr(line, "->") != nullptr) return false;
   char kind[16] = {};
   unsigned devMajor = 0, devMinor = 0;
   unsigned long inode = 0;
   long owner = 0;
   if (sscanf(line, "%*s %15s %*s %*s %ld %x:%x:%lu", kind, &owner, &devMajor, &devMinor, &inode) !=
       5) {
      return false;
   }
   if (strcmp(kind, "FLOCK") != 0 && strcmp(kind, "OFDLCK") != 0) return false;
   if (inode != ino || devMajor != major(dev) || devMinor != minor(dev)) return false;
   *pid = owner;
   return true;
}

// Reads at most `limit` bytes of a small /proc file.
std::string
ReadProcFile(const std::string &path, size_t limit)
{
   std::string text;
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
   if (fd < 0) return text;
   char buf[4096];
   while (text.size() < limit) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
   }
   close(fd);
   if (text.size() > limit) text.resize(limit);
   return text;
}

// The process whose open files carry a lock on dev:ino, from every /proc/PID/fdinfo it may read.
pid_t
ScanFdinfo(dev_t dev, ino_t ino)
{
   DIR *proc = opendir("/proc");
   if (proc == nullptr) return -1;
   pid_t found = -1;
   pid_t self = getpid();
   while (found < 0) {
      struct dirent *p = readdir(proc);
      if (p == nullptr) break;
      char *end = nullptr;
      long pid = strtol(p->d_name, &end, 10);
      if (pid <= 0 || *end != '\0' || pid == self) continue;
      std::string dir = std::string("/proc/") + p->d_name + "/fdinfo";
      DIR *fds = opendir(dir.c_str());
      if (fds == nullptr) continue;  // gone, or another user's
      while (struct dirent *f = readdir(fds)) {
         if (f->d_name[0] == '.') continue;
         std::string info = ReadProcFile(dir + "/" + f->d_name, 65536);
         for (size_t at = info.find("lock:"); at != std::string::npos;
              at = info.find("lock:", at + 5)) {
            long owner = 0;
            if (LockLineMatches(info.c_str() + at + 5, dev, ino, &owner)) {
               found = static_cast<pid_t>(pid);
               break;
            }
         }
         if (found > 0) break;
      }
      closedir(fds);
   }
   closedir(proc);
   return found;
}

std::string
CommandLine(pid_t pid)
{
   std::string raw = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline", 4096);
   for (char &c : raw) {
      if (c == '\0') c = ' ';
   }
   while (!raw.empty() && raw.back() == ' ') raw.pop_back();
   if (raw.size() > 300) raw = raw.substr(0, 300) + "...";
   return EscapeControls(raw);
}

}  // namespace

std::string
EscapeControls(const std::string &text)
{
   std::string out;
   for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) {
         char hex[8];
         snprintf(hex, sizeof hex, "\\x%02x", c);
         out += hex;
      } else {
         out += static_cast<char>(c);
      }
   }
   return out;
}

Holder
FindHolder(dev_t dev, ino_t ino)
{
   Holder h;
   FILE *locks = fopen("/proc/locks", "re");
   if (locks == nullptr) {
      h.pid = -1;
      return h;
   }
   char line[512];
   bool held = false;
   long owner = 0;
   while (!held && fgets(line, sizeof line, locks) != nullptr)
      held = LockLineMatches(line, dev, ino, &owner);
   fclose(locks);
   if (!held) return h;
   // A flock lock's pid is its taker's; it may have passed the descriptor on and gone since.
   if (owner > 0 && (kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM)) {
      h.pid = static_cast<pid_t>(owner);
   } else {
      h.pid = ScanFdinfo(dev, ino);
   }
   if (h.pid > 0) h.command = CommandLine(h.pid);
   return h;
}

Holder
FindHolder(const std::string &path)
{
   struct stat st {};
   if (stat(path.c_str(), &st) != 0) return {};
   return FindHolder(st.st_dev, st.st_ino);
}

std::string
InUseText(const std::string &image, const Holder &holder)
{
   std::string who, next;
   if (holder.pid > 0) {
      who = "pid " + std::to_string(holder.pid) +
            (holder.command.empty() ? std::string() : " (" + holder.command + ")");
      // A server does not finish on its own; the served disk takes its changes through it.
      bool server = holder.command.find("nbdkit-tarvo-plugin") != std::string::npos;
      next = server ? ", a server of the image; 'tarvo status " + image +
                          "' shows it, convert, detach and props work through it, and for this "
                          "command stop that server first"
                    : "; wait for it to finish, see 'tarvo status " + image +
                          "', or stop that process";
   } else if (holder.pid < 0) {
      who = "another process (one this user cannot look into)";
      next = "; wait for it to finish, or see 'tarvo status " + image + "'";
   } else {
      who = "another process, which has let go of it since";
      next = "; run the command again";
   }
   std::string text = image + ": in use by " + who + next;
   std::lock_guard<std::mutex> guard(gInUseMutex);
   gInUseText = text;
   return text;
}

bool
IsInUse(const std::string &message)
{
   std::lock_guard<std::mutex> guard(gInUseMutex);
   return !gInUseText.empty() && message.find(gInUseText) != std::string::npos;
}

}  // namespace tarvo::tools
