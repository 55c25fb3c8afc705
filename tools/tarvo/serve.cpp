// `tarvo serve`: runs nbdkit with our plugin on a Unix socket.
//
// Only a Unix socket is offered: the served disk is the decrypted view, and a socket file (with the
// permissions of its directory) keeps it to this machine's users who may reach that path. nbdkit is
// started with an argument vector, never through a shell, so no argument is reinterpreted.
#include "tools/tarvo/tool.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarvo::tools {

namespace {

std::string PluginPath() {
   char exe[PATH_MAX + 1] = {};
   ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
   if (n <= 0) return "";
   std::string dir(exe, static_cast<size_t>(n));
   dir = dir.substr(0, dir.rfind('/'));
   std::string up = dir.substr(0, dir.rfind('/'));
   for (const std::string &candidate : {up + "/lib/nbdkit-tarvo-plugin.so", dir + "/nbdkit-tarvo-plugin.so"}) {
      if (access(candidate.c_str(), R_OK) == 0) return candidate;
   }
   return "";
}

// nbdkit leaves its socket behind when it is killed; one nobody listens on may be removed.
bool ClearStaleSocket(const std::string &image, const std::string &path, std::string *error) {
   struct stat st {};
   if (lstat(path.c_str(), &st) != 0) return true;
   if (!S_ISSOCK(st.st_mode)) {
      *error = image + ": socket path " + path + " exists and is not a socket";
      return false;
   }
   struct sockaddr_un addr {};
   if (path.size() >= sizeof addr.sun_path) {
      *error = image + ": socket path " + path + " is too long";
      return false;
   }
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, path.c_str(), path.size());
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      *error = image + ": cannot check the socket " + path + ": " + strerror(errno);
      return false;
   }
   int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
   int saved = errno;
   close(fd);
   if (rc == 0) {
      *error = image + ": socket " + path + " is in use by a running server";
      return false;
   }
   if (saved != ECONNREFUSED && saved != ENOENT) {
      *error = image + ": cannot check the socket " + path + ": " + strerror(saved);
      return false;
   }
   if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = image + ": cannot remove the stale socket " + path + ": " + strerror(errno);
      return false;
   }
   return true;
}

// nbdkit leaves its pid file behind too; one naming no live nbdkit may be removed.
bool ClearStalePidFile(const std::string &image, const std::string &path, std::string *error) {
   FILE *f = fopen(path.c_str(), "r");
   if (f == nullptr) return true;
   long pid = 0;
   bool parsed = fscanf(f, "%ld", &pid) == 1 && pid > 0;
   fclose(f);
   if (parsed && kill(static_cast<pid_t>(pid), 0) == 0) {
      std::string comm;
      FILE *c = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
      if (c != nullptr) {
         char buf[64] = {};
         if (fgets(buf, sizeof buf, c) != nullptr) comm = buf;
         fclose(c);
      }
      if (comm.rfind("nbdkit", 0) == 0) {
         *error = image + ": pid file " + path + " names a running server (pid " + std::to_string(pid) + ")";
         return false;
      }
   }
   if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = image + ": cannot remove the stale pid file " + path + ": " + strerror(errno);
      return false;
   }
   return true;
}

}  // namespace

int CmdServe(const std::vector<std::string> &args) {
   const char *cmd = "serve";
   ParsedArgs a;
   std::string error;
   Descriptor descriptor;
   if (!ParseArgs(args, {"--readonly"}, {"--socket", "--threads", "--run", "--pidfile"}, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 1) return Usage(cmd, "expects IMAGE");
   const std::string &image = a.positional[0];
   std::string socket = a.Get("--socket", image + ".sock");
   std::string real;  // the descriptor lies beside the image itself, not beside a link to it
   if (!CheckImage(image, &error) || !ResolveImage(image, &real, &error)) return Fail(cmd, error);
   if (!ReadDescriptor(real, &descriptor, &error)) return Fail(cmd, error);
   {
      // Fail here, with our own message, rather than inside nbdkit.
      ImageLock probe;
      if (!probe.Acquire(image, &error)) return Fail(cmd, error);
   }
   uint64_t threads = 0;
   if (a.Has("--threads") && (!ParseSize(a.Get("--threads"), &threads) || threads == 0 || threads > 1024)) {
      return Fail(cmd, image + ": --threads '" + a.Get("--threads") + "' is not a number from 1 to 1024");
   }
   std::string plugin = PluginPath();
   if (plugin.empty()) return Fail(cmd, image + ": nbdkit-tarvo-plugin.so not found beside the tarvo binary");
   if (!ClearStaleSocket(image, socket, &error)) return Fail(cmd, error);
   if (a.Has("--pidfile") && !ClearStalePidFile(image, a.Get("--pidfile"), &error)) return Fail(cmd, error);

   // nbdkit replaces this process and stays in the foreground, so Ctrl-C reaches it.
   std::vector<std::string> argv = {"nbdkit", "--foreground", "-U", socket};
   if (a.Has("--readonly")) argv.push_back("--readonly");
   if (threads) {
      argv.push_back("--threads");
      argv.push_back(std::to_string(threads));
   }
   if (a.Has("--pidfile")) {
      argv.push_back("-P");
      argv.push_back(a.Get("--pidfile"));
   }
   if (a.Has("--run")) {
      argv.push_back("--run");
      argv.push_back(a.Get("--run"));
   }
   argv.push_back(plugin);
   argv.push_back("image=" + image);
   // The plugin opens the disk read-only too, so no crash repair writes the image.
   if (a.Has("--readonly")) argv.push_back("readonly=1");
   if (!a.Has("--run")) {
      fprintf(stderr, "serving %s on nbd+unix:///?socket=%s (Ctrl-C stops)\n", image.c_str(), socket.c_str());
   }
   fflush(stdout);
   fflush(stderr);
   std::vector<char *> cargv;
   for (auto &s : argv) cargv.push_back(s.data());
   cargv.push_back(nullptr);
   execvp("nbdkit", cargv.data());
   return Fail(cmd, image + ": cannot run nbdkit: " + strerror(errno));
}

}  // namespace tarvo::tools
