// Which part of a spread count, list or lock the calling thread takes: header only, no framework
// symbol, so the stand-in and the plug-ins each compile their own copy of the one definition.
#pragma once

#include <sched.h>
#include <stdint.h>

#include <atomic>

// The part among `count` for the calling thread: the CPU it runs on, so that threads running at
// the same time meet in no part however many threads there are (an NBD server runs 16 per
// connection, far more than there are parts); a turn per thread where the CPU cannot be read. A
// thread that moves to another CPU meanwhile only meets another one in a part, as every part
// allows.
inline uint32_t
TarvoCpuPart(uint32_t count)
{
   int cpu = sched_getcpu();
   if (cpu >= 0) {
      return uint32_t(cpu) % count;
   }
   static std::atomic<uint32_t> next{0};
   thread_local uint32_t turn = next.fetch_add(1, std::memory_order_relaxed);
   return turn % count;
}
