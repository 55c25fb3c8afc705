// The guest IO counters the plugin feeds and the rate samples `query-status` shows (see
// control_internal.h).
#include "tools/nbdkit/control_internal.h"

#include <mutex>

namespace tarvo::tools::control {

// The accept loop calls this after every poll, so a burst of connections can call it far more
// often than the 250 ms timeout does; samples under 0.2 s apart are dropped.
void
TakeSample()
{
   std::lock_guard<std::mutex> lock(gServer.sampleMutex);
   double t = Now();
   if (!gServer.samples.empty() && t - gServer.samples.back().t < 0.2) return;
   gServer.samples.push_back({t, gServer.reads.load() + gServer.writes.load()});
   while (gServer.samples.size() > 2 && t - gServer.samples.front().t > 3.0)
      gServer.samples.pop_front();
}

// Guest IOs per second over roughly the last second or two.
double
GuestIops()
{
   std::lock_guard<std::mutex> lock(gServer.sampleMutex);
   double t = Now();
   // Read under the lock that guards the samples, so the total is never below a stored one and the
   // unsigned subtraction cannot wrap.
   uint64_t ios = gServer.reads.load() + gServer.writes.load();
   for (const Sample &s : gServer.samples) {
      // Samples run oldest first, so this picks the longest window within 2.5 s: 500 more IOs
      // since a sample 2.5 s old gives 200.
      if (t - s.t <= 2.5 && t - s.t >= 0.5) return static_cast<double>(ios - s.ios) / (t - s.t);
   }
   // Reached when every sample is too new, as just after the start, or too old; the 0.05 s floor
   // avoids dividing by almost nothing.
   if (!gServer.samples.empty() && t - gServer.samples.front().t > 0.05) {
      return static_cast<double>(ios - gServer.samples.front().ios) /
             (t - gServer.samples.front().t);
   }
   return 0;
}

void
ClientOpened()
{
   gServer.nbdClients.fetch_add(1);
}
void
ClientClosed()
{
   gServer.nbdClients.fetch_sub(1);
}

void
CountGuestIO(bool write, uint64_t bytes)
{
   if (write) {
      // Relaxed order suffices for plain tallies, but a reader may see the IO counted before its
      // bytes.
      gServer.writes.fetch_add(1, std::memory_order_relaxed);
      gServer.bytesWritten.fetch_add(bytes, std::memory_order_relaxed);
   } else {
      gServer.reads.fetch_add(1, std::memory_order_relaxed);
      gServer.bytesRead.fetch_add(bytes, std::memory_order_relaxed);
   }
}


}  // namespace tarvo::tools::control
