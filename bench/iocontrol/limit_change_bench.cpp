// How long a new limit takes to hold when it is set on an open, busy disk.
//
// Workload: a closed loop of QD one-block reads (each completion starts the next read at once, as
// fio does at that queue depth) through the I/O-control filter on an idle image. After `warm`
// seconds at limit A, the limit is set to B through the properties callback, as a control request
// to the host of the disk does, and the loop runs `span` seconds more.
//
// The new rate holds from the first moment T after which the IOs finished since T keep within
// 5 % of a second's worth (at least 5 IOs) of B per second, up to the end: the figure is T minus
// the moment of the change. The baseline, measured in the same run, is the same
// figure for a fresh disk opened at limit B under the same load, measured from the first read:
// the time the burst window itself takes to settle. ratio = after the change / fresh.
//
//   nalv_limit_change_bench [SPAN_SECONDS [QD ...]]     defaults: 16 s; QD 32 and 128
#include "framework/tarvo_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kImageBlocks = 1024;

uint64_t
NowNs()
{
   struct timespec ts = {};
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// QD reads kept in flight until stopped; records every completion time.
class Loop {
 public:
   Loop(tarvo::Disk *disk, unsigned depth) : disk_(disk), buffers_(depth * kBlock)
   {
      for (unsigned i = 0; i < depth; i++) {
         TARVO_IO *io = disk->AllocGuestIO(1);
         io->flags = TARVO_IO_READ;
         io->elements[0].address = reinterpret_cast<uint64_t>(&buffers_[i * kBlock]);
         io->elements[0].length = kBlock;
         ios_.push_back(io);
      }
      times_.reserve(1 << 20);
   }
   ~Loop()
   {
      for (TARVO_IO *io : ios_) {
         disk_->FreeGuestIO(io);
      }
   }

   void
   Start()
   {
      for (size_t i = 0; i < ios_.size(); i++) {
         Submit(i);
      }
   }

   // Stops resubmitting and waits for the reads in flight (held ones included) to finish.
   void
   Stop()
   {
      stopping_ = true;
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return inFlight_ == 0; });
   }

   std::vector<uint64_t>
   Times()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return times_;
   }

 private:
   void
   Submit(size_t i)
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         inFlight_++;
      }
      ios_[i]->offset = (next_.fetch_add(1) % kImageBlocks) * kBlock;
      disk_->StartIO(ios_[i], [this, i](TARVO_Status) { Done(i); });
   }

   void
   Done(size_t i)
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         times_.push_back(NowNs());
         inFlight_--;
         if (stopping_) {
            idle_.notify_all();
            return;
         }
      }
      Submit(i);
   }

   tarvo::Disk *disk_;
   std::vector<uint8_t> buffers_;
   std::vector<TARVO_IO *> ios_;
   std::atomic<uint64_t> next_{0};
   std::atomic<bool> stopping_{false};
   std::mutex mutex_;
   std::condition_variable idle_;
   size_t inFlight_ = 0;
   std::vector<uint64_t> times_;
};

// Seconds from `from` until the rate `limit` holds over [from, end); -1 if it never does.
//
// The rate holds from T on when the count of IOs finished since T stays within `tolerance` of
// limit * (t - T) at every t up to the end: a stall that the pacing then makes up for does not
// count against it, a schedule that runs slow or fast for a while does.
double
SettleTime(std::vector<uint64_t> times, uint64_t from, uint64_t end, int limit)
{
   std::sort(times.begin(), times.end());
   times.erase(times.begin(), std::lower_bound(times.begin(), times.end(), from));
   times.erase(std::lower_bound(times.begin(), times.end(), end), times.end());
   const double L = limit;
   const double tolerance = std::max(5.0, 0.05 * L);
   const size_t n = times.size();
   auto at = [&](uint64_t t) { return double(t - from) / 1e9; };
   // Suffix extremes of (count - L * t) just after and just before each finish, and at the end.
   std::vector<double> maxAfter(n + 1), minBefore(n + 1);
   maxAfter[n] = double(n) - L * at(end);
   minBefore[n] = maxAfter[n];
   for (size_t k = n; k-- > 0;) {
      maxAfter[k] = std::max(maxAfter[k + 1], double(k + 1) - L * at(times[k]));
      minBefore[k] = std::min(minBefore[k + 1], double(k) - L * at(times[k]));
   }
   const uint64_t step = 1000000;  // 1 ms grid
   const uint64_t last =
       end > 1000000000ull ? end - 1000000000ull : from;  // leave a second to judge
   for (uint64_t t = from; t <= last; t += step) {
      const size_t j = size_t(std::lower_bound(times.begin(), times.end(), t) - times.begin());
      const double f0 = double(j) - L * at(t);
      if (maxAfter[j] - f0 <= tolerance && f0 - minBefore[j] <= tolerance) {
         return double(t - from) / 1e9;
      }
   }
   return -1;
}

struct Disk {
   std::string image;
   std::unique_ptr<tarvo::Disk> disk;
};

bool
OpenDisk(const std::string &dir, const std::string &name, tarvo::Filter *nalv, int limit, Disk *out)
{
   out->image = dir + "/" + name + ".img";
   tarvo::CreateImage(out->image, kImageBlocks * kBlock, true);
   tarvo::DiskOptions options;
   options.imagePath = out->image;
   if (tarvo::Disk::Create(options, &out->disk) != TARVO_SUCCESS ||
       out->disk->Attach(nalv, {{"limit", std::to_string(limit)}}) != TARVO_SUCCESS ||
       out->disk->Open() != TARVO_SUCCESS) {
      fprintf(stderr, "cannot set up the disk %s\n", name.c_str());
      return false;
   }
   return true;
}

void
CloseDisk(Disk *d)
{
   d->disk->Close();
   d->disk.reset();
   std::filesystem::remove(d->image);
   std::filesystem::remove(tarvo::SidecarPath(d->image, "nalv", 2));
}

// Limit `from` for `warm` seconds, then `to` for `span` seconds; seconds until `to` holds, and in
// `firstSecond` the IOs that finished in the first second after the change.
double
AfterChange(const std::string &dir, tarvo::Filter *nalv, unsigned depth, int from, int to,
            double warm, double span, size_t *firstSecond)
{
   Disk d;
   if (!OpenDisk(dir, "change", nalv, from, &d)) {
      return -1;
   }
   double settle = -1;
   {
      Loop loop(d.disk.get(), depth);
      loop.Start();
      std::this_thread::sleep_for(std::chrono::duration<double>(warm));
      const uint64_t changed = NowNs();
      if (d.disk->PropertiesSet(nalv, {{"limit", std::to_string(to)}}) != TARVO_SUCCESS) {
         fprintf(stderr, "properties set failed\n");
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(span));
      const uint64_t end = NowNs();
      std::vector<uint64_t> times = loop.Times();
      settle = SettleTime(times, changed, end, to);
      *firstSecond = size_t(std::count_if(times.begin(), times.end(), [&](uint64_t t) {
         return t >= changed && t < changed + 1000000000ull;
      }));
      loop.Stop();
   }
   CloseDisk(&d);
   return settle;
}

// A fresh disk at `limit` under the same load: seconds from the first read until the rate holds.
double
Fresh(const std::string &dir, tarvo::Filter *nalv, unsigned depth, int limit, double span)
{
   Disk d;
   if (!OpenDisk(dir, "fresh", nalv, limit, &d)) {
      return -1;
   }
   double settle = -1;
   {
      Loop loop(d.disk.get(), depth);
      const uint64_t start = NowNs();
      loop.Start();
      std::this_thread::sleep_for(std::chrono::duration<double>(span));
      settle = SettleTime(loop.Times(), start, NowNs(), limit);
      loop.Stop();
   }
   CloseDisk(&d);
   return settle;
}

}  // namespace

int
main(int argc, char **argv)
{
   const double span = argc > 1 ? atof(argv[1]) : 16.0;
   std::vector<unsigned> depths;
   for (int i = 2; i < argc; i++) {
      depths.push_back(unsigned(atoi(argv[i])));
   }
   if (depths.empty()) {
      depths = {32, 128};
   }
   if (span <= 1.5) {
      fprintf(stderr, "usage: %s [SPAN_SECONDS (> 1.5) [QD ...]]\n", argv[0]);
      return 2;
   }

   tarvo::SetLogLevel(TARVO_LOG_ERROR);
   tarvo::Filter *nalv = nullptr;
   if (tarvo::LoadFilter("nalv", &nalv) != TARVO_SUCCESS) {
      fprintf(stderr, "cannot load the filter\n");
      return 1;
   }
   char pattern[] = "/tmp/nalv-limit-bench-XXXXXX";
   if (mkdtemp(pattern) == nullptr) {
      perror("mkdtemp");
      return 1;
   }
   const std::string dir = pattern;
   const double warm = 2.0;
   const struct {
      int from, to;
   } changes[] = {{10, 1000}, {1000, 10}};

   printf(
       "closed loop of QD 4096-byte reads; limit A for %.0f s, then B through properties set, "
       "%.0f s observed; settle = seconds until B holds; ratio = settle / a fresh disk's\n",
       warm, span);
   int missing = 0;
   for (unsigned depth : depths) {
      for (const auto &c : changes) {
         size_t firstSecond = 0;
         const double changed =
             AfterChange(dir, nalv, depth, c.from, c.to, warm, span, &firstSecond);
         const double fresh = Fresh(dir, nalv, depth, c.to, std::min(span, 4.0));
         if (changed < 0 || fresh < 0) {
            printf("QD %-4u %5d -> %-5d settle %s (fresh disk %.2f s)\n", depth, c.from, c.to,
                   changed < 0 ? "not within the span" : "?", fresh);
            missing++;
         } else if (fresh == 0) {
            printf("QD %-4u %5d -> %-5d settle %6.3f s   fresh disk at %-5d settles at once\n",
                   depth, c.from, c.to, changed, c.to);
         } else {
            printf("QD %-4u %5d -> %-5d settle %6.3f s   fresh disk at %-5d %6.3f s   ratio %.1f\n",
                   depth, c.from, c.to, changed, c.to, fresh, changed / fresh);
         }
         printf("        IOs in the first second after the change: %zu (the new limit: %d)\n",
                firstSecond, c.to);
         fflush(stdout);
      }
   }
   std::filesystem::remove_all(dir);
   return missing == 0 ? 0 : 1;
}
