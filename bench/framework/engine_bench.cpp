// Pass-through guest IO through the stand-in (a disk with an empty filter stack) against plain
// pread/pwrite on the same page-cached image, measured in the same run at the same concurrency:
//   - 4 KiB random reads at queue depth 32 (IOPS)
//   - 64 KiB sequential writes at queue depth 32 (MB/s)
// The stand-in side keeps 32 asynchronous Disk::StartIO IOs in flight, each resubmitted from its
// own completion. The plain side runs 32 threads, each with one pread/pwrite in flight at a time,
// so both sides have 32 IOs outstanding at any moment. Each side runs several rounds, alternating,
// and the best round of each is reported, so a burst of load from elsewhere on the machine does
// not decide the ratio.
//   framework_engine_bench [seconds per round, default 1] [rounds, default 3]
#include "framework/tarvo_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kImageSize = 256ull << 20;
constexpr uint32_t kDepth = 32;

struct Case {
   const char *name;
   bool write;
   bool random;
   uint64_t block;
};

uint64_t
NextOffset(const Case &c, std::mt19937_64 &gen, std::atomic<uint64_t> &next)
{
   uint64_t slots = kImageSize / c.block;
   if (c.random) {
      return (gen() % slots) * c.block;
   }
   return (next.fetch_add(1, std::memory_order_relaxed) % slots) * c.block;
}

// IOs per second of `kDepth` threads each calling pread/pwrite back to back.
double
MeasurePlain(int fd, const Case &c, double seconds)
{
   std::atomic<bool> stop{false};
   std::atomic<uint64_t> ops{0};
   std::atomic<uint64_t> next{0};
   std::vector<std::thread> pool;
   auto start = Clock::now();
   for (uint32_t t = 0; t < kDepth; ++t) {
      pool.emplace_back([&, t] {
         std::vector<uint8_t> buffer(c.block, uint8_t(0x30 + t));
         std::mt19937_64 gen(1234 + t);
         uint64_t n = 0;
         while (!stop.load(std::memory_order_relaxed)) {
            off_t off = off_t(NextOffset(c, gen, next));
            ssize_t r = c.write ? pwrite(fd, buffer.data(), c.block, off)
                                : pread(fd, buffer.data(), c.block, off);
            if (r != ssize_t(c.block)) {
               std::fprintf(stderr, "plain %s failed\n", c.write ? "pwrite" : "pread");
               std::exit(1);
            }
            ++n;
         }
         ops.fetch_add(n);
      });
   }
   std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
   stop = true;
   for (auto &t : pool) {
      t.join();
   }
   return double(ops.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Guest IO at a fixed depth through the stand-in ---------------------------------------------

struct Run {
   tarvo::Disk *disk;
   const Case *c;
   std::atomic<bool> stop{false};
   std::atomic<uint64_t> next{0};
   std::atomic<uint64_t> failures{0};
   std::mutex mutex;
   std::condition_variable cv;
   uint32_t running = 0;  // slots still issuing; guarded by mutex
};

// Each slot counts its own IOs on its own line, as each plain thread does, so the count is not a
// line all completions write.
struct alignas(64) Slot {
   Run *run;
   std::atomic<uint64_t> ops{0};
   TARVO_IO *io;
   std::vector<uint8_t> buffer;
   std::mt19937_64 gen;
};

void Issue(Slot *s);

void
Done(Slot *s, TARVO_Status status)
{
   Run *run = s->run;
   if (status != TARVO_SUCCESS) {
      run->failures.fetch_add(1);
   }
   s->ops.store(s->ops.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
   if (!run->stop.load(std::memory_order_relaxed)) {
      Issue(s);
      return;
   }
   std::lock_guard<std::mutex> lock(run->mutex);
   run->running--;
   run->cv.notify_all();
}

void
Issue(Slot *s)
{
   s->io->offset = NextOffset(*s->run->c, s->gen, s->run->next);
   s->run->disk->StartIO(s->io, [s](TARVO_Status status) { Done(s, status); });
}

double
MeasureStandIn(tarvo::Disk *disk, const Case &c, double seconds)
{
   Run run;
   run.disk = disk;
   run.c = &c;
   std::vector<Slot> slots(kDepth);
   for (uint32_t i = 0; i < kDepth; i++) {
      Slot &s = slots[i];
      s.run = &run;
      s.buffer.assign(c.block, uint8_t(0x30 + i));
      s.gen.seed(1234 + i);
      s.io = disk->AllocGuestIO(1);
      s.io->flags = c.write ? TARVO_IO_WRITE : TARVO_IO_READ;
      s.io->elementCount = 1;
      s.io->elements[0].address = uint64_t(uintptr_t(s.buffer.data()));
      s.io->elements[0].length = c.block;
   }
   run.running = kDepth;
   auto start = Clock::now();
   for (Slot &s : slots) {
      Issue(&s);
   }
   std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
   run.stop.store(true);
   uint64_t ops = 0;
   for (Slot &s : slots) {
      ops += s.ops.load(std::memory_order_relaxed);
   }
   auto end = Clock::now();
   {
      std::unique_lock<std::mutex> lock(run.mutex);
      run.cv.wait(lock, [&run] { return run.running == 0; });
   }
   disk->Drain();
   for (Slot &s : slots) {
      disk->FreeGuestIO(s.io);
   }
   if (run.failures.load() != 0) {
      std::fprintf(stderr, "%s: %lu IOs failed\n", c.name, (unsigned long)run.failures.load());
      std::exit(1);
   }
   return double(ops) / std::chrono::duration<double>(end - start).count();
}

}  // namespace

int
main(int argc, char **argv)
{
   double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
   int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
   if (rounds < 1) {
      rounds = 1;
   }
   std::string image = (std::filesystem::temp_directory_path() /
                        ("tarvo-engine-bench-" + std::to_string(getpid()) + ".img"))
                           .string();
   if (tarvo::CreateImage(image, kImageSize, true) != TARVO_SUCCESS) {
      return 1;
   }
   std::unique_ptr<tarvo::Disk> disk;
   if (tarvo::Disk::Create({image, ""}, &disk) != TARVO_SUCCESS || disk->Open() != TARVO_SUCCESS) {
      return 1;
   }
   int fd = open(image.c_str(), O_RDWR);
   // Fill the image so reads hit cached data rather than holes.
   {
      std::vector<uint8_t> chunk(1 << 20, 0x5a);
      for (uint64_t off = 0; off < kImageSize; off += chunk.size()) {
         if (pwrite(fd, chunk.data(), chunk.size(), off_t(off)) != ssize_t(chunk.size())) {
            return 1;
         }
      }
   }
   const Case cases[] = {
       {"4 KiB random read", false, true, 4096},
       {"64 KiB sequential write", true, false, 65536},
   };
   std::printf(
       "queue depth %u: stand-in keeps %u Disk::StartIO IOs in flight (resubmitted from "
       "their completions, empty filter stack); plain IO runs %u threads of pread/pwrite\n",
       kDepth, kDepth, kDepth);
   std::printf("best of %d rounds of %.2f s each\n", rounds, seconds);
   std::printf("%-26s %14s %14s %8s\n", "case", "stand-in", "plain", "ratio");
   for (const Case &c : cases) {
      double plain = 0, standIn = 0;
      for (int r = 0; r < rounds; ++r) {
         double p = MeasurePlain(fd, c, seconds);
         double s = MeasureStandIn(disk.get(), c, seconds);
         plain = p > plain ? p : plain;
         standIn = s > standIn ? s : standIn;
      }
      char a[32], b[32];
      if (c.block >= 65536) {
         std::snprintf(a, sizeof a, "%.0f MB/s", standIn * double(c.block) / 1e6);
         std::snprintf(b, sizeof b, "%.0f MB/s", plain * double(c.block) / 1e6);
      } else {
         std::snprintf(a, sizeof a, "%.0f IOPS", standIn);
         std::snprintf(b, sizeof b, "%.0f IOPS", plain);
      }
      std::printf("%-26s %14s %14s %8.2f\n", c.name, a, b, standIn / plain);
   }
   close(fd);
   disk.reset();
   std::filesystem::remove(image);
   return 0;
}
