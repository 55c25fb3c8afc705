// The control protocol of a served disk, shared by the server (inside the nbdkit plugin, which has
// the disk open) and the `tarvo` tool (its client).
//
// Transport: a Unix stream socket, mode 0600, beside the NBD socket ("SOCKET.ctl"). The server
// checks every peer with SO_PEERCRED (root or the owner of the image) and the client checks the
// server the same way, since either end may find a socket someone else put in a shared directory.
//
// Framing: one JSON object per line, at most kMaxLine bytes with its line feed; a longer line is
// answered with an error and the connection is closed. On connect the server sends a greeting:
//   {"greeting": {"program": "tarvo", "protocol": 1, "image": "/abs/path", "pid": N}}
// Requests and answers:
//   {"execute": "NAME", "arguments": {...}, "id": ANY}           (arguments and id optional)
//   {"return": {...}, "id": ANY}
//   {"error": {"class": "CLASS", "desc": "words", ...}, "id": ANY}
//   {"event": "progress", "data": {...}}                          (streamed during long work)
// A request may bring open descriptors along (SCM_RIGHTS, on its first byte): "backup" takes the
// new empty files it is to write the copy into, so that key material never enters a line; the
// server closes any descriptor a request does not take.
//
// Discovery: while it serves, the server keeps a record beside the image ("IMAGE.tarvo-server",
// 0600, created exclusively) with its pid and the control socket's path. The record is believed
// only while the image lock is held and the process at the other end of the socket is that pid.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::tools::control {

using Json = nlohmann::json;

constexpr size_t kMaxLine = 65536;
constexpr int kProtocol = 1;

// Error classes of the protocol.
inline constexpr const char *kGenericError = "GenericError";        // the operation failed
inline constexpr const char *kCommandNotFound = "CommandNotFound";  // unknown "execute"
inline constexpr const char *kInvalidRequest =
    "InvalidRequest";  // not JSON, not an object, bad arguments
inline constexpr const char *kTooLarge = "RequestTooLarge";  // a line over kMaxLine
inline constexpr const char *kRefused = "Refused";           // the filter or the server refused it
inline constexpr const char *kInterrupted = "Interrupted";   // a conversion stopped on request
inline constexpr const char *kPermissionDenied =
    "PermissionDenied";  // the peer may not control this disk

std::string ControlSocketFor(const std::string &nbdSocket);
// Beside the image for a file. An RBD image has no directory on this host: its server keeps the
// record in this user's runtime directory (RbdRunDirectory), named after the image's place in the
// cluster ("rbd-POOL@[NAMESPACE@]IMAGE", other characters than letters, digits, '.', '_' and '-'
// written ~XX), so that commands run on the
// same host find the server of the same image whatever options their locators carry.
std::string ServerRecordPath(const std::string &image);
// The runtime directory of this user for servers of RBD images: $XDG_RUNTIME_DIR/tarvo when set,
// /run/tarvo for root, /tmp/tarvo-UID otherwise. Made (0700) when `create` and missing; it must be
// a directory of this user (or root) that nobody else may write.
bool RbdRunDirectory(bool create, std::string *dir, std::string *error);
// The default NBD socket of a server of `image`: IMAGE.sock, or NAME.sock in RbdRunDirectory.
std::string DefaultSocketFor(const std::string &image);

// One error object; `extra` fields (an object) are merged into it.
Json Error(const char *errorClass, const std::string &desc, const Json &extra = Json::object());

// Sends one object as a line (MSG_NOSIGNAL: a client gone away is a failed send, not a signal).
bool SendLine(int fd, const Json &message);

// Sends one object as a line with open descriptors passed along (SCM_RIGHTS) on its first byte.
bool SendLineWithDescriptors(int fd, const Json &message, const std::vector<int> &descriptors);

// Reads lines of at most kMaxLine bytes from a socket.
class LineReader {
 public:
   enum class Result { Line, Closed, TooLong, Timeout, Failed };
   explicit LineReader(int fd) : fd_(fd) {}
   // Waits up to timeoutMs (-1: no limit) for a complete line (without its line feed).
   Result Next(std::string *line, int timeoutMs = -1);
   // From now on descriptors the peer passes (at most kMaxDescriptors a message; more are not
   // taken) are kept (close-on-exec) until taken; otherwise they are closed as they come. Whoever
   // turns it on closes what it does not take (CloseDescriptors).
   void
   KeepDescriptors()
   {
      keepDescriptors_ = true;
   }
   // The descriptors received so far, now the caller's.
   std::vector<int> TakeDescriptors();
   void CloseDescriptors();
   static constexpr size_t kMaxDescriptors = 4;

 private:
   int fd_;
   std::string buffer_;
   bool keepDescriptors_ = false;
   std::vector<int> descriptors_;
};

// Credentials of the process at the other end of a connected Unix socket.
struct Peer {
   pid_t pid = 0;
   uid_t uid = 0;
};
bool PeerOf(int fd, Peer *out);
// A process's command line, its words joined by spaces ("" if it cannot be read).
std::string CommandOf(pid_t pid);

// A socket file at `path` that nobody listens on (as a killed server leaves it) is removed; a
// socket in use or anything that is not a socket is an error. A missing path is fine.
bool ClearStaleSocket(const std::string &image, const std::string &path, std::string *error);

}  // namespace tarvo::tools::control
