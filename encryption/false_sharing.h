// Keeping threads apart: how far apart data written by different threads must lie so that they do
// not slow each other, and which part of a spread count or lock a thread takes.
//
// A cache line is 64 bytes, but x86 cores also fetch the other line of each aligned 128-byte pair
// (the adjacent-line prefetcher), so a line that one thread writes slows readers and writers of
// its neighbour as if the two were one line. Counters and locks that threads change on every IO
// are therefore kept 128 bytes apart, and away from the fields every IO reads.
#pragma once

#include <sched.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

inline constexpr size_t quorvelFalseSharingSpan = 128;

// The part among `count` that the calling thread uses for counts and locks spread over parts: the
// CPU it runs on, so that threads running at the same time meet in no part however many threads
// there are (an NBD server runs 16 per connection, far more than there are parts); a turn per
// thread where the CPU cannot be read. A thread that moves to another CPU meanwhile only meets
// another one in a part, as every part allows.
inline uint32_t
QuorvelCpuPart(uint32_t count)
{
   int cpu = sched_getcpu();
   if (cpu >= 0) {
      return uint32_t(cpu) % count;
   }
   static std::atomic<uint32_t> next{0};
   thread_local uint32_t turn = next.fetch_add(1, std::memory_order_relaxed);
   return turn % count;
}
