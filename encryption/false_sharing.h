// Keeping threads apart: how far apart data written by different threads must lie so that they do
// not slow each other, and which part of a spread count or lock a thread takes.
//
// A cache line is 64 bytes, but x86 cores also fetch the other line of each aligned 128-byte pair
// (the adjacent-line prefetcher), so a line that one thread writes slows readers and writers of
// its neighbour as if the two were one line. Counters and locks that threads change on every IO
// are therefore kept 128 bytes apart, and away from the fields every IO reads.
#pragma once

#include "host/cpu_part.h"  // which part a thread takes: TarvoCpuPart

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t quorvelFalseSharingSpan = 128;
