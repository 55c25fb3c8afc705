// A shim library, libtarvo_syscall_trace.so, that stands in front of the C library for the calls
// that make data durable and the calls that name temporary files, so tests can see what really
// reaches the kernel rather than what a model of it records.
//
// Linked into a test program (as the first library that defines them) or preloaded into a child
// process with LD_PRELOAD, it defines:
// - fdatasync, fsync, pwrite, pwrite64 and pwritev: each does the real call and, while a trace
//   runs (SyscallTraceStart .. SyscallTraceStop, in this process), records the call with the path
//   its descriptor names (/proc/self/fd), in the order the calls returned.
// - mkstemp, mkostemp, mkstemps and mkostemps: when TARVO_TRACE_TEMP_SUFFIX is set in the
//   environment, the template's XXXXXX become that suffix's first six characters instead of
//   random ones, so a test can plant a file under the very name a program will pick; the file is
//   then created exactly as the C library does it (O_CREAT | O_EXCL, mode 0600). mktemp, which
//   only names a file, gives the same fixed name. Unset, the C library's own functions run.
#pragma once

#include <string>
#include <vector>

namespace tarvotest {

struct TracedCall {
   std::string call;  // "fdatasync", "fsync" or "write" (any of the pwrite calls)
   std::string path;  // what the descriptor named, "" if that could not be read
};

// Starts recording in this process (a previous record is dropped).
void SyscallTraceStart();
// Stops recording and returns the calls recorded since the start, in order.
std::vector<TracedCall> SyscallTraceStop();

}  // namespace tarvotest
