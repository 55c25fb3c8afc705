#include "tools/holder.h"

#include "tools/stack.h"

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

// The command line as shown (`server` is told from all of it, before it is cut for showing).
std::string
CommandLine(pid_t pid, bool *server)
{
   std::string raw = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline", 4096);
   const std::string preamble = ServeRunPreamble();
   for (size_t at = raw.find(preamble); at != std::string::npos; at = raw.find(preamble, at)) {
      raw.erase(at, preamble.size());
   }
   for (char &c : raw) {
      if (c == '\0') c = ' ';
   }
   while (!raw.empty() && raw.back() == ' ') raw.pop_back();
   *server = raw.find("nbdkit-tarvo-plugin") != std::string::npos;
   if (raw.size() > 300) raw = raw.substr(0, 300) + "...";
   return raw;  // printed escaped where it is printed; JSON escapes it itself
}

}  // namespace

std::string
ServeRunPreamble()
{
   const std::string fd = std::to_string(kServeReadyDescriptor);
   return "read -r tarvo_ready <&" + fd + " && [ \"$tarvo_ready\" = ready ] || exit 1\nexec " + fd +
          "<&-\n";
}

Holder
FindHolder(dev_t dev, ino_t ino)
{
   // Whose lock it is follows the image lock's own rules (stack.h): an open-file-description lock
   // names no pid in /proc/locks, root's runtime lock stands for it, and a reader is named last.
   struct stat st {};
   st.st_dev = dev;
   st.st_ino = ino;
   Holder h;
   h.pid = ImageLockHolder(st);
   if (h.pid > 0) h.command = CommandLine(h.pid, &h.server);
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
      next = holder.server ? ", a server of the image; 'tarvo status " + image +
                                 "' shows it, attach, convert, detach, props and backup work "
                                 "through it, and "
                                 "for this command stop that server first"
                           : "; wait for it to finish, see 'tarvo status " + image +
                                 "', or stop that process";
   } else if (holder.pid < 0) {
      who = "another process (one this user cannot look into)";
      next = "; wait for it to finish, or see 'tarvo status " + image + "'";
   } else {
      who = "another process, which has let go of it since";
      next = "; run the command again";
   }
   return NoteInUse(image + ": in use by " + who + next);
}

std::string
NoteInUse(const std::string &text)
{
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
