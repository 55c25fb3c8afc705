// The control server of a served disk: the process that has the disk open answers the control
// protocol (tools/tarvo/control.h) so that conversions, detaches and property changes run on the
// open disk while NBD clients keep using it.
//
// Life cycle, matching nbdkit's: Listen() in config_complete (before nbdkit forks and before any
// thread exists, so the socket's mode can be set through the umask); AfterFork() and, once the
// disk is open, Start() in after_fork; Shutdown() in cleanup, before the disk is closed. Shutdown stops a running
// conversion at its next step and waits for it, so the disk is left consistent and the next open
// (a server or the offline tool) resumes the conversion from its last recorded chunk.
#pragma once

#include "tools/stack.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tarvo::tools::control {

// Listens on the control socket at `socketPath` (mode 0600; a stale socket is removed first) and
// writes the server record beside the image.
bool Listen(const std::string &image, const std::string &socketPath, std::string *error);
// First thing in after_fork: if nbdkit forked into the background, listens and records anew from
// the serving process.
bool AfterFork(std::string *error);
// Starts answering. `stack` is the open disk, opened with `openFlags` (a reopen uses them too).
// `stackChanged` runs whenever an attach, a detach or a reopen has changed the stack, with no
// guest request inside the disk, so that what the plugin derives from the stack follows it.
bool Start(Stack *stack, uint8_t openFlags, std::function<void()> stackChanged, std::string *error);
// Stops everything Listen and Start began and removes the socket and the record (only if they are
// still the files this process made).
void Shutdown();

// Held by every guest request for as long as it uses the disk. A conversion that ends part-way
// (stopped or failed) leaves the filter's conversion records in a state that only a fresh open
// resumes from, and an attach needs the disk closed, so the server then reopens the disk with no
// request inside: requests that arrive meanwhile wait here, those inside finish first.
class GuestIO {
 public:
   GuestIO();
   ~GuestIO();
   GuestIO(const GuestIO &) = delete;
   GuestIO &operator=(const GuestIO &) = delete;
};

// Figures the plugin feeds in: NBD connections and completed guest IOs.
void ClientOpened();
void ClientClosed();
void CountGuestIO(bool write, uint64_t bytes);

// Stopping the server (SIGINT, SIGTERM). Start() takes both signals over from nbdkit: a conversion
// running on the disk is halted at its next step first and the terminal told how far it got and
// the command that resumes it; then every further guest request is answered "the server is
// shutting down" (ESHUTDOWN), the clients are given a moment to disconnect, and only then is
// nbdkit asked to quit. A second signal skips that moment.
//
// True once guest requests are to be refused with ESHUTDOWN (and new connections too).
bool Stopping();
// The exit status the server owes its caller: 130 when the stop interrupted a conversion, else 0.
int StopExitStatus();

// The server's terminal at the default verbosity (a LogEchoFn): only real failures, that is error
// lines, except those of IO the encryption filter has the host retry at the conversion boundary,
// after a stop of a conversion was asked for, the lines of that stop, and the halt of a running
// conversion for the stun a backup holds the disk still with. The log file keeps them
// all, in their exact text.
bool TerminalShows(uint32_t level, const std::string &filter, const std::string &text);

}  // namespace tarvo::tools::control
