// The IO engine against the file itself: guest reads and writes through an empty stack, from
// several threads at once, compared with the same number of threads calling pread/pwrite on the
// image directly. Prints each figure and its ratio to the baseline measured in the same run.
//   framework_engine_bench [seconds per case, default 1]
#include "framework/tarvo_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kImageSize = 256ull << 20;

struct Result {
   double mibPerSecond;
   double iops;
};

// Runs `threads` loops of `op(thread, i)` for `seconds`; each op moves `block` bytes.
template <typename Op> Result Measure(int threads, double seconds, uint64_t block, Op op) {
   std::atomic<bool> stop{false};
   std::atomic<uint64_t> ops{0};
   std::vector<std::thread> pool;
   auto start = Clock::now();
   for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
         uint64_t i = 0;
         while (!stop.load(std::memory_order_relaxed)) {
            if (!op(t, i++)) {
               std::fprintf(stderr, "an IO failed\n");
               std::exit(1);
            }
            ops.fetch_add(1, std::memory_order_relaxed);
         }
      });
   }
   std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
   stop = true;
   for (auto &t : pool) {
      t.join();
   }
   double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
   double n = double(ops.load());
   return Result{n * double(block) / (1 << 20) / elapsed, n / elapsed};
}

uint64_t OffsetOf(int thread, uint64_t i, uint64_t block) {
   uint64_t slots = kImageSize / block;
   return ((uint64_t(thread) * 7919 + i * 104729) % slots) * block;
}

}  // namespace

int main(int argc, char **argv) {
   double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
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
   // Fill the image so reads hit data rather than holes.
   {
      std::vector<uint8_t> chunk(1 << 20, 0x5a);
      for (uint64_t off = 0; off < kImageSize; off += chunk.size()) {
         if (pwrite(fd, chunk.data(), chunk.size(), off_t(off)) != ssize_t(chunk.size())) {
            return 1;
         }
      }
   }
   std::printf("%-28s %12s %12s %12s %8s\n", "case", "engine MiB/s", "raw MiB/s", "engine IOPS",
               "ratio");
   for (bool write : {false, true}) {
      for (uint64_t block : {4096ull, 65536ull}) {
         for (int threads : {1, 8}) {
            std::vector<std::vector<uint8_t>> buffers(size_t(threads), std::vector<uint8_t>(block, 1));
            Result raw = Measure(threads, seconds, block, [&](int t, uint64_t i) {
               uint64_t off = OffsetOf(t, i, block);
               void *p = buffers[size_t(t)].data();
               ssize_t n = write ? pwrite(fd, p, block, off_t(off)) : pread(fd, p, block, off_t(off));
               return n == ssize_t(block);
            });
            Result engine = Measure(threads, seconds, block, [&](int t, uint64_t i) {
               uint64_t off = OffsetOf(t, i, block);
               void *p = buffers[size_t(t)].data();
               return (write ? disk->Write(off, p, block) : disk->Read(off, p, block)) ==
                      TARVO_SUCCESS;
            });
            char name[64];
            std::snprintf(name, sizeof name, "%s %lluK x%d threads", write ? "write" : "read",
                          (unsigned long long)(block / 1024), threads);
            std::printf("%-28s %12.1f %12.1f %12.0f %8.2f\n", name, engine.mibPerSecond,
                        raw.mibPerSecond, engine.iops, engine.mibPerSecond / raw.mibPerSecond);
         }
      }
   }
   close(fd);
   disk.reset();
   std::filesystem::remove(image);
   return 0;
}
