// The control server of a served disk: the process that has the disk open answers the control
// protocol (tools/tarvo/control.h) so that conversions, detaches and property changes run on the
// open disk while NBD clients keep using it.
//
// Life cycle, matching nbdkit's: Listen() in config_complete (before nbdkit forks and before any
// thread exists, so the socket's mode can be set through the umask); Start() in after_fork, once
// the disk is open; Shutdown() in cleanup, before the disk is closed. Shutdown stops a running
// conversion at its next step and waits for it, so the disk is left consistent and the next open
// (a server or the offline tool) resumes the conversion from its last recorded chunk.
#pragma once

#include "tools/stack.h"

#include <cstdint>
#include <string>

namespace tarvo::tools::control {

// Binds the control socket at `socketPath` (mode 0600; a stale socket is removed first); Start
// listens on it.
bool Listen(const std::string &image, const std::string &socketPath, std::string *error);
// Writes the server record beside the image and starts answering. `stack` is the open disk.
bool Start(Stack *stack, std::string *error);
// Stops everything Listen and Start began and removes the socket and the record (only if they are
// still the files this process made).
void Shutdown();

// Figures the plugin feeds in: NBD connections and completed guest IOs.
void ClientOpened();
void ClientClosed();
void CountGuestIO(bool write, uint64_t bytes);

}  // namespace tarvo::tools::control
