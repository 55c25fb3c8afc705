// Who holds an image: the one lookup behind every "in use" message and `tarvo status`.
//
// The holder is read from the kernel's lock tables rather than found by trying the lock, which
// would hold it for a moment and make a command starting just then find the image busy. A flock
// lock names its owner's pid in /proc/locks; an open-file-description lock shows -1 there, so the
// owner is the process whose /proc/PID/fdinfo lists a "lock:" line for the file. The fdinfo scan
// also finds the current owner of a flock lock whose taker has passed its descriptor on and gone.
// Processes this user may not look into (another user's, without root) cannot be named: the
// lookup says so, and `tarvo status` falls back to the server's record beside the image.
#pragma once

#include <sys/types.h>
#include <string>

namespace tarvo::tools {

struct Holder {
   pid_t pid = 0;        // 0: nobody holds the lock; -1: held by a process that cannot be told
   std::string command;  // its command line, control characters escaped ("" if unknown)
   bool server = false;  // an nbdkit serving the image through our plug-in
};

// The descriptor `tarvo serve --run`'s command reads the server's "ready" from (/bin/sh names
// descriptors by one digit only).
constexpr int kServeReadyDescriptor = 9;
// What `tarvo serve --run` puts before the user's command: the command waits on
// kServeReadyDescriptor for the server's "ready". A holder's description leaves it out.
std::string ServeRunPreamble();

// The holder of a flock or OFD lock on the file `dev`:`ino` (on `path`; a missing path: nobody).
Holder FindHolder(dev_t dev, ino_t ino);
Holder FindHolder(const std::string &path);

// "IMAGE: in use by pid N (COMMAND); wait for it to finish, see 'tarvo status IMAGE', or stop
// that process", for a lock that `holder` has. The text is remembered: IsInUse() recognises a
// message built around it, which the tool turns into its busy exit status.
std::string InUseText(const std::string &image, const Holder &holder);
// Remembers `text`, an in-use sentence built elsewhere (another host holds an RBD disk's lock), so
// that IsInUse() recognises it too; returns it.
std::string NoteInUse(const std::string &text);
bool IsInUse(const std::string &message);

}  // namespace tarvo::tools
