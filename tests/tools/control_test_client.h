// A client of the control socket for the tests' own requests (raw JSON lines, descriptors passed
// along when asked), so a test can say what the tool never would.
#pragma once

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tarvo::testing {

// A unix socket client of the control protocol, for the tests' own requests.
class ControlClient {
 public:
   ~ControlClient()
   {
      if (fd_ >= 0) close(fd_);
   }
   bool
   Connect(const std::string &path)
   {
      struct sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
   }
   // The next line, or "" when none came within `ms` or the server hung up (`closed` set then).
   std::string
   Line(int ms = 20000, bool *closed = nullptr)
   {
      for (;;) {
         size_t nl = buffer_.find('\n');
         if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
         }
         struct pollfd p {
            fd_, POLLIN, 0
         };
         if (poll(&p, 1, ms) <= 0) return "";
         char chunk[4096];
         ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
         if (n <= 0) {
            if (closed != nullptr) *closed = true;
            return "";
         }
         buffer_.append(chunk, static_cast<size_t>(n));
      }
   }
   // Connects and reads the server's greeting.
   bool
   ConnectGreeted(const std::string &path)
   {
      return Connect(path) &&
             nlohmann::json::parse(Line(), nullptr, false).contains("greeting");
   }
   nlohmann::json
   Call(const nlohmann::json &request)
   {
      std::string text = request.dump() + "\n";
      if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
         return nlohmann::json();
      for (;;) {
         nlohmann::json answer = nlohmann::json::parse(Line(), nullptr, false);
         if (!answer.is_object() || !answer.contains("event")) return answer;
      }
   }

   // Sends `request` with the descriptors `fds` alongside (SCM_RIGHTS), as the tool passes a
   // backup's files, but any descriptors at all; returns the answer's line.
   std::string
   CallPassing(const nlohmann::json &request, const std::vector<int> &fds)
   {
      std::string text = request.dump() + "\n";
      alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
      struct iovec iov {
         text.data(), text.size()
      };
      struct msghdr msg {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (fds.size() > 8) return "";
      if (!fds.empty()) {
         msg.msg_control = control;
         msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
         struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
         c->cmsg_level = SOL_SOCKET;
         c->cmsg_type = SCM_RIGHTS;
         c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
         memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
      }
      if (sendmsg(fd_, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
      return Line();
   }

 private:
   int fd_ = -1;
   std::string buffer_;
};

}  // namespace tarvo::testing
