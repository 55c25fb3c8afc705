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
#include <string>

namespace tarvo::tools::control {

// Listens on the control socket at `socketPath` (mode 0600; a stale socket is removed first) and
// writes the server record beside the image.
bool Listen(const std::string &image, const std::string &socketPath, std::string *error);
// First thing in after_fork: if nbdkit forked into the background, listens and records anew from
// the serving process.
bool AfterFork(std::string *error);
// Starts answering. `stack` is the open disk, opened with `openFlags` (a reopen uses them too).
bool Start(Stack *stack, uint8_t openFlags, std::string *error);
// Stops everything Listen and Start began and removes the socket and the record (only if they are
// still the files this process made).
void Shutdown();

// Held by every guest request for as long as it uses the disk. A conversion that ends part-way
// (stopped or failed) leaves the filter's conversion records in a state that only a fresh open
// resumes from, so the server then reopens the disk, holding this exclusively meanwhile.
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

}  // namespace tarvo::tools::control
