// Framing and socket helpers of the control protocol (see control.h).
#include "tools/tarvo/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvo::tools::control {

// The result builds on the NBD socket path, so with the default from DefaultSocketFor an image
// /srv/a.img gives /srv/a.img.sock and then /srv/a.img.sock.ctl.
std::string
ControlSocketFor(const std::string &nbdSocket)
{
   return nbdSocket + ".ctl";
}

namespace {

// As the framework's IsRbdLocator; this file is also built into programs without the framework.
bool
IsRbdLocator(const std::string &image)
{
   return image.compare(0, 4, "rbd:") == 0;
}

// "POOL/[NS/]IMAGE" of a locator, escaped to one file name.
std::string
RbdRecordName(const std::string &locator)
{
   // The search starts after the "rbd:" prefix, so it finds the colon that ends the place and
   // begins the options. For "rbd:pool/disk one:id=x" the place is "pool/disk one" and the result
   // is "rbd-pool@disk~20one"; the options never reach the name.
   size_t end = locator.find(':', 4);
   std::string place = locator.substr(4, end == std::string::npos ? std::string::npos : end - 4);
   // '@' (which no image name may hold) separates the parts; anything else but letters, digits,
   // '.', '_' and '-' is written ~XX, so the name is one file name and needs no quoting in an
   // NBD URI's socket parameter.
   std::string name;
   static const char *hex = "0123456789ABCDEF";
   for (char c : place) {
      // isalnum is undefined for negative values other than EOF, and the shifts below need 0 to
      // 255, so a byte above 127 must be made unsigned first.
      unsigned char u = static_cast<unsigned char>(c);
      if (c == '/') {
         name += '@';
      } else if (std::isalnum(u) || c == '.' || c == '_' || c == '-') {
         name += c;
      } else {
         name += '~';
         name += hex[u >> 4];
         name += hex[u & 15];
      }
   }
   return "rbd-" + name;
}

std::string
RbdRunDirectoryPath()
{
   const char *xdg = getenv("XDG_RUNTIME_DIR");
   // A relative value is ignored, since it would make the path depend on each process's working
   // directory.
   if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/tarvo";
   if (geteuid() == 0) return "/run/tarvo";
   return "/tmp/tarvo-" + std::to_string(geteuid());
}

}  // namespace

// Fills *dir even when it fails. The check runs after the mkdir, so a directory that already
// existed must pass the same test as one just made.
bool
RbdRunDirectory(bool create, std::string *dir, std::string *error)
{
   *dir = RbdRunDirectoryPath();
   // Only the last component is made; a missing parent is an error. EEXIST is accepted because the
   // checks below decide whether the existing entry will do.
   if (create && mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make the runtime directory " + *dir + ": " + strerror(errno);
      return false;
   }
   struct stat st {};
   // lstat does not follow a symbolic link, so a link at this name fails the S_ISDIR test even if
   // it points to a proper directory.
   if (lstat(dir->c_str(), &st) != 0) {
      *error = "the runtime directory " + *dir + ": " + strerror(errno);
      return false;
   }
   // Another user's directory at that name (planted in /tmp) could swap the record or the socket.
   if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
       (st.st_mode & 022) != 0) {
      *error = "the runtime directory " + *dir +
               " is not a directory of this user that only it may write";
      return false;
   }
   return true;
}

// Only computes the name: the runtime directory is neither made nor checked here, which is the
// work of RbdRunDirectory.
std::string
ServerRecordPath(const std::string &image)
{
   if (IsRbdLocator(image)) return RbdRunDirectoryPath() + "/" + RbdRecordName(image) + ".tarvo-server";
   return image + ".tarvo-server";
}

std::string
DefaultSocketFor(const std::string &image)
{
   if (IsRbdLocator(image)) return RbdRunDirectoryPath() + "/" + RbdRecordName(image) + ".sock";
   return image + ".sock";
}

Json
Error(const char *errorClass, const std::string &desc, const Json &extra)
{
   Json e = {{"class", errorClass}, {"desc", desc}};
   if (extra.is_object()) {
      // Fields of extra are written last, so a "class" or "desc" in it replaces the value set
      // above. An extra that is not an object is ignored.
      for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
   }
   return Json{{"error", e}};
}

// The compact dump escapes line feeds inside strings, so the one added at the end is the only one
// in the text and marks the end of the message. A false return may come after part of the line has
// gone out, so the stream cannot be resumed at a message boundary.
bool
SendLine(int fd, const Json &message)
{
   // Replacement of invalid UTF-8 keeps a stray byte in a path or a log line from failing the dump.
   std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
   const char *p = text.data();
   size_t left = text.size();
   // send may take only part of the text on a stream socket, so the loop goes on from the first
   // unsent byte.
   while (left > 0) {
      ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
   }
   return true;
}

bool
SendLineWithDescriptors(int fd, const Json &message, const std::vector<int> &descriptors)
{
   // An empty list is an ordinary line. More than kMaxDescriptors fails before anything is sent,
   // which also keeps the memcpy below within the control buffer.
   if (descriptors.empty() || descriptors.size() > LineReader::kMaxDescriptors)
      return descriptors.empty() && SendLine(fd, message);
   std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
   alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * LineReader::kMaxDescriptors)] = {};
   struct iovec iov {
      text.data(), text.size()
   };
   struct msghdr msg {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control;
   // The buffer length uses CMSG_SPACE, which includes trailing padding, while cmsg_len uses
   // CMSG_LEN, which does not. With three descriptors on 64-bit Linux these are 32 and 28.
   msg.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
   struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
   c->cmsg_level = SOL_SOCKET;
   c->cmsg_type = SCM_RIGHTS;
   c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
   memcpy(CMSG_DATA(c), descriptors.data(), sizeof(int) * descriptors.size());
   ssize_t n;
   do {
      n = sendmsg(fd, &msg, MSG_NOSIGNAL);
   } while (n < 0 && errno == EINTR);
   if (n <= 0) return false;
   // The descriptors went with the first bytes; the rest of the line follows as usual.
   const char *p = text.data() + n;
   size_t left = text.size() - static_cast<size_t>(n);
   // The rest goes through plain send; repeating sendmsg with the same header would pass the
   // descriptors a second time.
   while (left > 0) {
      ssize_t m = send(fd, p, left, MSG_NOSIGNAL);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      p += m;
      left -= static_cast<size_t>(m);
   }
   return true;
}

// The swap leaves the reader's list empty, so a later CloseDescriptors cannot close what the
// caller now owns.
std::vector<int>
LineReader::TakeDescriptors()
{
   std::vector<int> taken;
   taken.swap(descriptors_);
   return taken;
}

void
LineReader::CloseDescriptors()
{
   for (int d : descriptors_) close(d);
   descriptors_.clear();
}

// Looks in the buffer before it touches the socket. One read may bring several lines, and later
// calls return these without polling, so a caller that polls the socket itself can miss a line
// already buffered.
LineReader::Result
LineReader::Next(std::string *line, int timeoutMs)
{
   for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
         if (nl + 1 > kMaxLine) return Result::TooLong;
         *line = buffer_.substr(0, nl);
         buffer_.erase(0, nl + 1);
         if (!line->empty() && line->back() == '\r') line->pop_back();
         return Result::Line;
      }
      // A full buffer without a line feed can never become a valid line. The longest that fits is
      // 65535 bytes plus its line feed. This test also keeps the read size below from reaching
      // zero, which would look like a closed connection.
      if (buffer_.size() >= kMaxLine) return Result::TooLong;
      struct pollfd p {
         fd_, POLLIN, 0
      };
      int rc = poll(&p, 1, timeoutMs);
      // A signal ends the wait as a timeout even with no time limit, so the caller gets control
      // back.
      if (rc < 0 && errno == EINTR) return Result::Timeout;
      if (rc < 0) return Result::Failed;
      if (rc == 0) return Result::Timeout;
      char chunk[4096];
      alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
      struct iovec iov {
         chunk, std::min(sizeof chunk, kMaxLine - buffer_.size())
      };
      struct msghdr msg {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // Close-on-exec is set as the descriptors are received, leaving no moment in which another
      // thread's fork and exec could inherit them.
      ssize_t n = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
      for (struct cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr;
           c = CMSG_NXTHDR(&msg, c)) {
         if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
         // The header length is taken off before dividing: a cmsg_len of 28 with a 16-byte header
         // leaves 12 bytes, thus three descriptors.
         size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
         for (size_t i = 0; i < count; i++) {
            int d = -1;
            memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
            // The limit counts descriptors still held from earlier messages too. One that is not
            // kept must be closed, as the kernel has already opened it in this process.
            if (keepDescriptors_ && descriptors_.size() < kMaxDescriptors)
               descriptors_.push_back(d);
            else
               close(d);
         }
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Result::Failed;
      // An unfinished line left in the buffer at end of stream is not delivered.
      if (n == 0) return Result::Closed;
      buffer_.append(chunk, static_cast<size_t>(n));
   }
}

// The kernel recorded these credentials when the connection was set up, so they do not follow a
// later change in the peer. On failure *out is left as it was.
bool
PeerOf(int fd, Peer *out)
{
   struct ucred cred {};
   socklen_t len = sizeof cred;
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
      return false;
   out->pid = cred.pid;
   out->uid = cred.uid;
   return true;
}

std::string
CommandOf(pid_t pid)
{
   std::string text;
   int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) return text;
   char buf[1024];
   ssize_t n = read(fd, buf, sizeof buf);
   close(fd);
   // The kernel separates the arguments with NUL bytes. A failed read gives n = -1, so the loop
   // does not run and the text stays empty; a command line over 1024 bytes is cut.
   for (ssize_t i = 0; i < n; i++) text += buf[i] == '\0' ? ' ' : buf[i];
   while (!text.empty() && text.back() == ' ') text.pop_back();
   return text;
}

bool
ClearStaleSocket(const std::string &image, const std::string &path, std::string *error)
{
   struct stat st {};
   // lstat looks at the entry itself, so a symbolic link is reported as not a socket, even when it
   // leads to one.
   if (lstat(path.c_str(), &st) != 0) return true;
   if (!S_ISSOCK(st.st_mode)) {
      *error = image + ": socket path " + path + " exists and is not a socket";
      return false;
   }
   struct sockaddr_un addr {};
   // Equality is refused as well, to leave room for the terminating NUL, which comes from the
   // zeroed addr.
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
   // A trial connection tells a live socket from a leftover one, as the file looks the same in
   // both cases.
   int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
   // Saved at once because close may overwrite errno.
   int saved = errno;
   close(fd);
   if (rc == 0) {
      *error = image + ": socket " + path + " is in use by a running server";
      return false;
   }
   // Only a refused connection or a file that has just vanished counts as stale. Any other
   // failure, such as EACCES, says nothing about a listener, so the file is kept.
   if (saved != ECONNREFUSED && saved != ENOENT) {
      *error = image + ": cannot check the socket " + path + ": " + strerror(saved);
      return false;
   }
   // ENOENT is fine here: another process may have removed the file since the connect, and the
   // path is free either way.
   if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = image + ": cannot remove the stale socket " + path + ": " + strerror(errno);
      return false;
   }
   return true;
}

}  // namespace tarvo::tools::control
