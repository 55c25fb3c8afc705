// `tarvo bench`: a small workload generator that drives guest IO through the filter stack.
//
// Each job is one thread keeping `qd` IOs in flight: it starts IOs while it has free slots and
// sleeps on its condition variable otherwise. Completions run on framework threads and only hand
// the slot back (with its latency); they never start IO themselves, so a filter that completes an
// IO inside StartIO cannot make the job recurse.
#include "tools/tarvo/tool.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace tarvo::tools {

namespace {

// Read and Write walk the disk in order, RandRead and RandWrite pick a random block for each IO,
// and Mixed picks a random block and then a random direction.
enum class Mode { Read, Write, RandRead, RandWrite, Mixed };

// One of a job's `qd` places for an IO, with a buffer it keeps for the whole run. A slot's index
// is in at most one place at a time: on `free`, on `retry`, or held by the completion of a running
// IO. That is what keeps two threads from working on the same slot.
struct Slot {
   // Stays set after the completion has run, until RunJob takes the slot off `free`. The IO is
   // thus released on the job's own thread and not from inside its completion.
   TARVO_IO *io = nullptr;
   uint8_t *buffer = nullptr;
   // Set when a block is first chosen and left alone on a resubmission, so the latency of a
   // refused IO includes the time it waited.
   std::chrono::steady_clock::time_point start;
   bool write = false;
   uint64_t offset = 0;
   bool again = false;  // refused for want of memory or by a conversion's fence: resubmit as it was
};

struct Job {
   std::mutex mutex;
   std::condition_variable cond;
   std::deque<uint32_t> free;                   // guarded by mutex
   // Slots whose IO the filter refused because it had no memory for it or because it met the
   // chunk a conversion was rewriting: not failures of the disk, so they wait (for another IO to
   // give its memory back, or a moment) and go again. Guarded by mutex.
   std::deque<uint32_t> retry;
   std::vector<uint64_t> latencies;             // ns, guarded by mutex
   uint64_t reads = 0, writes = 0, errors = 0;  // guarded by mutex
   // Sized before the job's thread starts and not resized afterwards, so a reference to a slot
   // stays valid while the mutex is released.
   std::vector<Slot> slots;
   uint64_t rng = 0;
   uint64_t next = 0;                              // sequential position
   std::chrono::steady_clock::time_point rampEnd;  // IOs completing before it are not counted
};

// One xorshift step: the state is advanced in place and also returned as the number. A state of 0
// would yield 0 for ever, so the seed must be something else. A nonzero state cannot turn into 0,
// because each of the three steps can be undone.
uint64_t
Rand(uint64_t *s)
{
   uint64_t x = *s;
   x ^= x << 13;
   x ^= x >> 7;
   x ^= x << 17;
   return *s = x;
}

// Body of one job thread. It holds the mutex except while starting an IO or waiting. It returns
// once the deadline has passed and every IO it allocated is released, so the caller may then free
// the buffers and close the disk. `first` and `span` count blocks and bound the sequential modes;
// the random modes range over all `blocks`, which must not be 0.
void
RunJob(Disk *disk, Job *job, Mode mode, uint64_t bs, uint64_t blocks, uint64_t first, uint64_t span,
       std::chrono::steady_clock::time_point deadline)
{
   std::unique_lock<std::mutex> lock(job->mutex);
   // IOs allocated and not yet released, including those on `free` or `retry` whose completion has
   // already run.
   size_t inFlight = 0;
   for (;;) {
      bool timeUp = std::chrono::steady_clock::now() >= deadline;
      while (!job->free.empty()) {
         uint32_t index = job->free.front();
         job->free.pop_front();
         Slot &slot = job->slots[index];
         if (slot.io != nullptr) {
            disk->FreeGuestIO(slot.io);
            slot.io = nullptr;
            inFlight--;
         }
         // Completions can refill the free list as fast as IOs start, so the loop may never come
         // back out to the check above: the deadline is checked for every IO.
         if (!timeUp && std::chrono::steady_clock::now() >= deadline) timeUp = true;
         // Past the deadline the loop just releases finished IOs. The index is not put back, so
         // the list empties and inFlight can fall to 0.
         if (timeUp) continue;
         uint64_t offset;
         bool write;
         // A resubmission neither advances `next` nor draws a random number, so a refusal does not
         // make a sequential job skip a block.
         if (slot.again) {
            offset = slot.offset;
            write = slot.write;
            slot.again = false;
         } else {
            uint64_t block;
            switch (mode) {
            case Mode::Read:
            case Mode::Write:
               block = first + job->next;
               job->next = (job->next + 1) % span;
               write = mode == Mode::Write;
               break;
            default:
               block = Rand(&job->rng) % blocks;
               // The second number is drawn in Mixed mode alone, and its low bit picks the
               // direction.
               write = mode == Mode::RandWrite || (mode == Mode::Mixed && (Rand(&job->rng) & 1));
            }
            offset = block * bs;
            slot.start = std::chrono::steady_clock::now();
         }
         TARVO_IO *io = disk->AllocGuestIO(1);
         io->flags = write ? TARVO_IO_WRITE : TARVO_IO_READ;
         io->offset = offset;
         io->elements[0].address = reinterpret_cast<uint64_t>(slot.buffer);
         io->elements[0].length = bs;
         slot.io = io;
         slot.write = write;
         slot.offset = offset;
         inFlight++;
         // The completion may run inside StartIO and locks this same mutex, which is not
         // recursive. Everything it reads from the slot must therefore be stored before this
         // point.
         lock.unlock();
         disk->StartIO(io, [job, index](TARVO_Status status) {
            auto end = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> guard(job->mutex);
            Slot &s = job->slots[index];
            // A refused IO adds no latency sample and no count. The slot keeps its old IO, which
            // RunJob releases before it allocates another.
            if (status == TARVO_NO_MEMORY || status == TARVO_RETRY) {
               s.again = true;
               job->retry.push_back(index);
               job->cond.notify_one();
               return;
            }
            // The end of the IO decides, not its start: with a ramp of 2 s, an IO started at 1.9 s
            // and finished at 2.1 s is counted. A failed IO adds a latency and an error, but no
            // read or write.
            if (end >= job->rampEnd) {
               job->latencies.push_back(static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(end - s.start).count()));
               if (status != TARVO_SUCCESS)
                  job->errors++;
               else if (s.write)
                  job->writes++;
               else
                  job->reads++;
            }
            job->free.push_back(index);
            job->cond.notify_one();
         });
         lock.lock();
      }
      if (timeUp && inFlight == 0) break;
      if (!job->retry.empty()) {
         // With nothing else in flight no memory comes back by itself: pause a moment. Otherwise
         // the next completion gives some back.
         if (inFlight == job->retry.size() || timeUp) {
            job->cond.wait_for(lock, std::chrono::milliseconds(1));
         } else {
            job->cond.wait_for(lock, std::chrono::milliseconds(10),
                               [job] { return !job->free.empty(); });
         }
         // One refused slot goes back per pass, at the front, so it is tried before slots that
         // completed meanwhile. After the deadline the same path gets its IO released.
         job->free.push_front(job->retry.front());
         job->retry.pop_front();
         continue;
      }
      if (timeUp)
         job->cond.wait(lock, [job] { return !job->free.empty(); });
      else
         job->cond.wait_until(lock, deadline, [job] { return !job->free.empty(); });
   }
}

}  // namespace

// Options are checked and the overwrite confirmed before the stack is opened. The results are
// printed after the stack has closed, so a failed close is reported instead of them.
int
CmdBench(const std::vector<std::string> &args)
{
   const char *cmd = "bench";
   ParsedArgs a;
   std::string error;
   Stack stack;
   Mode mode = Mode::RandRead;
   uint64_t bs = 4096, qd = 32, jobs = 1;
   double seconds = 5, ramp = 0;
   if (!ParseArgs(cmd, args, &a, &error)) return Usage(cmd, error);
   if (a.positional.size() != 1) return Usage(cmd, "expects IMAGE");
   const std::string &image = a.positional[0];
   std::string rw = a.Get("--rw", "randread");
   if (rw == "read")
      mode = Mode::Read;
   else if (rw == "write")
      mode = Mode::Write;
   else if (rw == "randread")
      mode = Mode::RandRead;
   else if (rw == "randwrite")
      mode = Mode::RandWrite;
   else if (rw == "mixed" || rw == "randrw")
      mode = Mode::Mixed;
   else
      return Usage(cmd,
                  image + ": unknown --rw '" + rw + "' (read, write, randread, randwrite, mixed)");
   if (!ParseSize(a.Get("--bs", "4096"), &bs))
      return Usage(cmd, image + ": --bs '" + a.Get("--bs") + "' is not a number");
   // Zero has to be refused because the capacity is divided by `bs` below.
   if (bs == 0 || bs % TARVO_BLOCK_SIZE != 0 || bs > (32u << 20)) {
      return Usage(
          cmd, image + ": --bs " + std::to_string(bs) + " is not a multiple of 512 up to 32 MiB");
   }
   if (!ParseSize(a.Get("--qd", "32"), &qd) || qd == 0 || qd > 4096) {
      return Usage(cmd, image + ": --qd '" + a.Get("--qd") + "' is not a number from 1 to 4096");
   }
   if (!ParseSize(a.Get("--jobs", "1"), &jobs) || jobs == 0 || jobs > 256) {
      return Usage(cmd, image + ": --jobs '" + a.Get("--jobs") + "' is not a number from 1 to 256");
   }
   for (const char *option : {"--time", "--ramp"}) {
      char *end = nullptr;
      std::string t = a.Get(option, option == std::string("--time") ? "5" : "0");
      double v = strtod(t.c_str(), &end);
      // Writing the test as !(v >= 0) also rejects NaN, for which every comparison is false, and
      // the upper limit rejects infinity. A ramp of 0 is fine, but a run of 0 seconds is not.
      if (t.empty() || *end != '\0' || !(v >= 0) || v > 86400 ||
          (v == 0 && option == std::string("--time"))) {
         return Usage(cmd, image + ": " + option + " '" + t + "' is not a number of seconds");
      }
      (option == std::string("--time") ? seconds : ramp) = v;
   }
   if (!LoadStack(image, &stack, &error)) return Fail(cmd, error);
   if (mode == Mode::Write || mode == Mode::RandWrite || mode == Mode::Mixed) {
      int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
      // SEEK_DATA fails when the file holds no data from the offset on, so a wholly sparse image
      // is written to without a question.
      bool hasData = fd >= 0 && lseek(fd, 0, SEEK_DATA) >= 0;
      if (fd >= 0) close(fd);
      if (hasData) {
         int rc = Confirm(cmd, image,
                          "--rw " + rw + " overwrites the data on the disk with random bytes",
                          a.Has("--yes"));
         if (rc != kExitOk) return rc;
      }
   }
   // Rounds down, so a tail shorter than `bs` is not used: 10240 bytes with a `bs` of 4096 give 2
   // blocks.
   uint64_t blocks = stack.disk->Capacity() / bs;
   if (blocks == 0)
      return Fail(cmd, image + ": the disk is smaller than one block of " + std::to_string(bs));
   if (!OpenStack(&stack, 0, &error)) return Fail(cmd, error);

   std::vector<std::unique_ptr<Job>> js;
   std::vector<uint8_t *> buffers;
   for (uint64_t j = 0; j < jobs; j++) {
      auto job = std::make_unique<Job>();
      // An odd constant times 1 to 256 cannot be 0 modulo 2^64, so the seed suits Rand, and each
      // job gets its own sequence.
      job->rng = 0x9E3779B97F4A7C15ull * (j + 1);
      job->slots.resize(qd);
      for (uint32_t s = 0; s < qd; s++) {
         // aligned_alloc wants a size that is a multiple of the alignment, so 512 becomes 4096 and
         // 4608 becomes 8192.
         uint8_t *buf = static_cast<uint8_t *>(aligned_alloc(4096, (bs + 4095) / 4096 * 4096));
         for (uint64_t b = 0; b < bs; b++) buf[b] = static_cast<uint8_t>(Rand(&job->rng));
         buffers.push_back(buf);
         job->slots[s].buffer = buf;
         job->free.push_back(s);
      }
      js.push_back(std::move(job));
   }
   // Each sequential job gets its own stretch: 100 blocks and 3 jobs give a span of 33 and starts
   // at 0, 33 and 66, with block 99 unused. With 2 blocks and 4 jobs the span is raised to 1 and
   // the starts wrap to 0, 1, 0, 1.
   uint64_t span = std::max<uint64_t>(1, blocks / jobs);
   auto t0 = std::chrono::steady_clock::now();
   auto rampEnd = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(ramp));
   auto deadline = rampEnd + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
   for (auto &j : js) j->rampEnd = rampEnd;
   std::vector<std::thread> threads;
   for (uint64_t j = 0; j < jobs; j++) {
      threads.emplace_back(RunJob, stack.disk.get(), js[j].get(), mode, bs, blocks,
                           (j * span) % blocks, span, deadline);
   }
   for (auto &t : threads) t.join();
   // Measured after the join, so it includes the time the last IOs ran past the deadline, just as
   // the counts include those IOs.
   double elapsed =
       std::chrono::duration<double>(std::chrono::steady_clock::now() - rampEnd).count();
   for (uint8_t *b : buffers) free(b);
   if (!CloseStack(&stack, &error)) return Fail(cmd, error);

   std::vector<uint64_t> lat;
   uint64_t reads = 0, writes = 0, errors = 0;
   for (auto &j : js) {
      lat.insert(lat.end(), j->latencies.begin(), j->latencies.end());
      reads += j->reads;
      writes += j->writes;
      errors += j->errors;
   }
   std::sort(lat.begin(), lat.end());
   auto pct = [&](double p) -> double {
      if (lat.empty()) return 0;
      // Rounds to the nearest rank in the sorted list. With 5 samples p50 gives 0.5 * 4 + 0.5 =
      // 2.5, so index 2, the middle one, and p90 gives 4.1, so index 4, the largest.
      size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(lat.size() - 1) + 0.5);
      return static_cast<double>(lat[std::min(i, lat.size() - 1)]) / 1000.0;
   };
   double mean = 0;
   for (uint64_t l : lat) mean += static_cast<double>(l);
   mean = lat.empty() ? 0 : mean / static_cast<double>(lat.size()) / 1000.0;
   // Failed IOs are left out of the rates, though their latencies are in the percentiles.
   uint64_t ios = reads + writes;
   double iops = static_cast<double>(ios) / elapsed;
   double mibs = iops * static_cast<double>(bs) / 1048576.0;
   double mbs = iops * static_cast<double>(bs) / 1e6;
   if (a.Has("--json")) {
      std::string name;
      // The object is printed by hand, so the image name is escaped here: quotes and backslashes
      // get a backslash, and control characters are dropped. `rw` needs none of this, since it
      // matched one of the fixed words.
      for (char c : image) {
         if (c == '"' || c == '\\') name += '\\';
         if (static_cast<unsigned char>(c) >= 0x20) name += c;
      }
      printf(
          "{\"image\":\"%s\",\"rw\":\"%s\",\"bs\":%lu,\"qd\":%lu,\"jobs\":%lu,\"seconds\":%.3f,"
          "\"ios\":%lu,\"reads\":%lu,\"writes\":%lu,\"errors\":%lu,\"iops\":%.1f,\"mib_per_s\":%."
          "2f,"
          "\"mb_per_s\":%.2f,\"latency_us\":{\"min\":%.1f,\"mean\":%.1f,\"p50\":%.1f,\"p90\":%.1f,"
          "\"p99\":%.1f,\"p99.9\":%.1f,\"max\":%.1f}}\n",
          name.c_str(), rw.c_str(), static_cast<unsigned long>(bs), static_cast<unsigned long>(qd),
          static_cast<unsigned long>(jobs), elapsed, static_cast<unsigned long>(ios),
          static_cast<unsigned long>(reads), static_cast<unsigned long>(writes),
          static_cast<unsigned long>(errors), iops, mibs, mbs, pct(0), mean, pct(50), pct(90),
          pct(99), pct(99.9), pct(100));
   } else {
      printf("%s: %s bs=%lu qd=%lu jobs=%lu time=%.1fs\n", image.c_str(), rw.c_str(),
             static_cast<unsigned long>(bs), static_cast<unsigned long>(qd),
             static_cast<unsigned long>(jobs), elapsed);
      printf("  IOPS %.0f, %.1f MiB/s (%.1f MB/s), %lu IOs (%lu reads, %lu writes), %lu errors\n",
             iops, mibs, mbs, static_cast<unsigned long>(ios), static_cast<unsigned long>(reads),
             static_cast<unsigned long>(writes), static_cast<unsigned long>(errors));
      printf(
          "  latency usec: min %.1f, mean %.1f, p50 %.1f, p90 %.1f, p99 %.1f, p99.9 %.1f, max "
          "%.1f\n",
          pct(0), mean, pct(50), pct(90), pct(99), pct(99.9), pct(100));
   }
   // Comes after the printing, so a run with failed IOs still shows its numbers.
   if (errors != 0) return Fail(cmd, image + ": " + std::to_string(errors) + " IOs failed");
   return kExitOk;
}

}  // namespace tarvo::tools
