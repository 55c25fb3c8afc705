// The tool's side of the control protocol: finding the server that has an image open and sending
// it the commands that would otherwise be refused because the image is in use.
//
// Each Forward* function returns false when the image is not served (the command then runs
// offline as always) and true when it handled the command, with the exit status in *exitCode. The
// output is the offline command's: the same progress display, final figures and messages.
#pragma once

#include "tools/tarvo/control.h"
#include "tools/tarvo/tool.h"

#include <sys/types.h>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::tools::control {

// An open, checked connection to the server of an image.
struct Link {
   int fd = -1;
   pid_t pid = 0;
   std::string socket;
   std::string image;   // as the user named it
   std::string served;  // the absolute path the server has open
   LineReader reader{-1};
   int signalsSeen = 0;       // signals (SIGINT, SIGTERM) that do not interrupt this link's waits
   bool interrupted = false;  // a wait of this link ended on a signal
   Link() = default;
   ~Link();
   Link(const Link &) = delete;
   Link &operator=(const Link &) = delete;
   // Sends a request and waits for its answer, skipping events. False (and *error) on a broken link,
   // on no answer within the deadline (TARVO_CONTROL_TIMEOUT) and on a signal.
   bool Call(const std::string &command, const Json &arguments, Json *answer, std::string *error);
   // The same, passing open descriptors along with the request (SCM_RIGHTS).
   bool CallPassing(const std::string &command, const Json &arguments,
                    const std::vector<int> &descriptors, Json *answer, std::string *error);
   // The server's words with its absolute image path replaced by the user's name for it.
   std::string Words(const std::string &text) const;
};

enum class Served { No, Yes, Broken };
// Served::Yes with an open link when a server holds the image lock and answers as that server;
// Broken (with *error) when the image is held and records a server that cannot be reached.
Served FindServer(const std::string &image, Link *out, std::string *error);

// The pid holding the image lock (0 if none, -1 if it cannot be told).
pid_t LockHolder(const std::string &image);

// Runs `body` on a link to the server of `image` and puts what it returns in *exitCode, as the
// Forward* functions do; false (body not run) when the image is not served.
bool WithServer(const char *command, const std::string &image, int *exitCode,
                const std::function<int(Link &)> &body);

// `json`: the outcome as one JSON object, as the offline command's --json prints it.
// `chunkBytes`: the chunk size asked for (0: the default, and no such argument is sent).
bool ForwardConvert(const char *command, const std::string &image, const std::string &op,
                    bool noWait, bool json, int *exitCode, uint64_t chunkBytes = 0);
bool ForwardDetach(const char *command, const std::string &image, const std::string &filter,
                   bool noWait, bool json, int *exitCode, uint64_t chunkBytes = 0);
// `isNew`, `takeBack`: attach's --new and --take-back.
bool ForwardAttach(const char *command, const std::string &image, const std::string &filter,
                   const PropertyItems &props, bool isNew, bool takeBack, bool json,
                   int *exitCode);
bool ForwardProps(const char *command, const std::string &image, const std::string &filter,
                  const PropertyItems &changes, bool json, int *exitCode);
// An error answer's words, in the user's terms.
std::string ErrorDesc(const Link &link, const Json &answer);
// The lines of `tarvo status` for a server's query-status answer.
std::string StatusLines(const Link &link, const Json &status);

// Lines about the server for `tarvo inspect` (empty when not served), or a JSON member
// (",\"server\":{...}" or "").
std::string InspectServerText(const std::string &image);
std::string InspectServerJson(const std::string &image);

}  // namespace tarvo::tools::control
