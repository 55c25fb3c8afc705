// Guest IO through the encryption filter against pass-through guest IO (no filter) on the same
// stand-in host, measured in the same run, for four workloads at queue depth 32: 64 KiB sequential
// write and read (MB/s), 4 KiB random write and read (IOPS). The filter runs with ioWorkerMode 1
// (cipher work on the thread at hand) and 0 (always on the disk's four workers).
//
// Each encrypted figure is also set against the bound the cipher allows: the single-thread speed of
// Quorvel_CryptBlock measured here, times the threads that do cipher work in that mode, capped by
// the pass-through figure. The goal is at least 80 % of that bound.
//
// For comparison, the same four workloads through QEMU's LUKS driver (aes-xts-plain64) driven by
// `qemu-img bench` with the same block size and depth. qemu-img bench cannot be handed a secret,
// so the LUKS image is exported by qemu-nbd on a local socket and benched as NBD; a raw image
// exported the same way is its pass-through baseline, so its ratio is comparable to ours.
// qemu-img bench only steps sequentially: the "random" 4 KiB runs use a large step coprime with
// the image size, which visits the image in a scattered order.
//
//   quorvel_guest_io_bench [seconds per run, default 1.5] [workload 1-4: only that one, no QEMU]
//                          [framework completion threads, default one per core]
#include "encryption/crypto/crypto.h"
#include "encryption/private_data.h"
#include "framework/tarvo_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kRegion = 256ull << 20;  // the range the workloads cover, prefilled with data
constexpr uint32_t kDepth = 32;
double secondsPerRun = 1.5;

struct Workload {
   const char *name;
   bool write;
   bool random;
   uint64_t blockSize;
   bool iops;  // report IOPS rather than MB/s
};

const Workload kWorkloads[] = {
    {"64 KiB seq write", true, false, 0x10000, false},
    {"64 KiB seq read", false, false, 0x10000, false},
    {"4 KiB rand write", true, true, 0x1000, true},
    {"4 KiB rand read", false, true, 0x1000, true},
};

// ---- Guest IO at a fixed depth through a tarvo::Disk ----------------------------------------------

struct Slot;

struct Run {
   tarvo::Disk *disk;
   const Workload *w;
   std::atomic<bool> stop{false};
   std::atomic<uint64_t> ops{0};
   std::atomic<uint64_t> nextOffset{0};
   std::atomic<uint64_t> failures{0};
   std::mutex mutex;
   std::condition_variable cv;
   uint32_t running = 0;  // slots still issuing; guarded by mutex
};

struct Slot {
   Run *run;
   TARVO_IO *io;
   uint8_t *buffer;
   std::mt19937_64 gen;
};

uint64_t
NextOffset(Slot *s)
{
   const Workload *w = s->run->w;
   uint64_t slots = kRegion / w->blockSize;
   if (w->random) {
      return (s->gen() % slots) * w->blockSize;
   }
   return (s->run->nextOffset.fetch_add(1) % slots) * w->blockSize;
}

void Issue(Slot *s);

void
Done(Slot *s, TARVO_Status status)
{
   Run *run = s->run;
   if (status != TARVO_SUCCESS) {
      run->failures.fetch_add(1);
   }
   run->ops.fetch_add(1, std::memory_order_relaxed);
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
   s->io->offset = NextOffset(s);
   s->run->disk->StartIO(s->io, [s](TARVO_Status status) { Done(s, status); });
}

// Operations per second of one workload.
double
Measure(tarvo::Disk *disk, const Workload &w)
{
   Run run;
   run.disk = disk;
   run.w = &w;
   std::vector<Slot> slots(kDepth);
   std::vector<std::vector<uint8_t>> buffers(kDepth);
   for (uint32_t i = 0; i < kDepth; i++) {
      buffers[i] = std::vector<uint8_t>(w.blockSize, uint8_t(0x30 + i));
      Slot &s = slots[i];
      s.run = &run;
      s.buffer = buffers[i].data();
      s.gen.seed(1234 + i);
      s.io = disk->AllocGuestIO(1);
      s.io->flags = w.write ? TARVO_IO_WRITE : TARVO_IO_READ;
      s.io->elementCount = 1;
      s.io->elements[0].address = uint64_t(uintptr_t(s.buffer));
      s.io->elements[0].length = w.blockSize;
   }
   run.running = kDepth;
   Clock::time_point start = Clock::now();
   for (Slot &s : slots) {
      Issue(&s);
   }
   std::this_thread::sleep_for(std::chrono::duration<double>(secondsPerRun));
   run.stop.store(true);
   uint64_t ops = run.ops.load();
   Clock::time_point end = Clock::now();
   {
      std::unique_lock<std::mutex> lock(run.mutex);
      run.cv.wait(lock, [&run] { return run.running == 0; });
   }
   disk->Drain();
   for (Slot &s : slots) {
      disk->FreeGuestIO(s.io);
   }
   if (run.failures.load() != 0) {
      fprintf(stderr, "%s: %lu IOs failed\n", w.name, (unsigned long)run.failures.load());
   }
   return double(ops) / std::chrono::duration<double>(end - start).count();
}

void
Prefill(tarvo::Disk *disk)
{
   std::vector<uint8_t> chunk(1 << 20);
   std::mt19937 gen(7);
   for (auto &b : chunk) {
      b = uint8_t(gen());
   }
   for (uint64_t at = 0; at < kRegion; at += chunk.size()) {
      if (disk->Write(at, chunk.data(), chunk.size()) != TARVO_SUCCESS) {
         fprintf(stderr, "prefill failed at 0x%lx\n", (unsigned long)at);
         exit(1);
      }
   }
}

// ---- Cipher speed ---------------------------------------------------------------------------------

// Single-thread bytes per second of Quorvel_CryptBlock with the disk's own key.
double
CipherSpeed(QuorvelPrivateData *pd)
{
   void *lib = dlopen("libtarvo-disk-zendrelquorvel.so", RTLD_LAZY | RTLD_NOLOAD);
   auto crypt =
       lib != nullptr
           ? reinterpret_cast<TARVO_Status (*)(QuorvelCryptoState *, bool, uint64_t, const void *,
                                               void *)>(dlsym(lib, "Quorvel_CryptBlock"))
           : nullptr;
   if (crypt == nullptr) {
      fprintf(stderr, "Quorvel_CryptBlock not found\n");
      exit(1);
   }
   std::vector<uint8_t> buffer(0x10000, 0x5a);
   uint64_t index = 0;
   double best = 0;
   // Best of five short rounds: the figure is a ceiling, and one round can meet a busy host.
   for (int round = 0; round < 5; round++) {
      uint64_t bytes = 0;
      Clock::time_point start = Clock::now();
      Clock::time_point end = start + std::chrono::milliseconds(200);
      Clock::time_point now = start;
      while (now < end) {
         for (size_t at = 0; at < buffer.size(); at += 512) {
            crypt(pd->cryptoState, true, index++, &buffer[at], &buffer[at]);
         }
         bytes += buffer.size();
         now = Clock::now();
      }
      best = std::max(best, double(bytes) / std::chrono::duration<double>(now - start).count());
   }
   dlclose(lib);
   return best;
}

// ---- QEMU's LUKS driver through qemu-img bench -----------------------------------------------------

bool
Spawn(const std::vector<std::string> &args, std::string *output)
{
   std::string outPath = std::filesystem::temp_directory_path() / "quorvel-bench-qemu-out.XXXXXX";
   int fd = mkstemp(outPath.data());
   if (fd < 0) {
      return false;
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, fd, 1);
   posix_spawn_file_actions_adddup2(&actions, fd, 2);
   std::vector<char *> argv;
   for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   pid_t pid = 0;
   int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   close(fd);
   int status = 0;
   if (rc == 0) {
      waitpid(pid, &status, 0);
   }
   std::ifstream in(outPath);
   output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   unlink(outPath.c_str());
   return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A qemu-nbd export on a local socket, stopped (by its own pid) when this goes away.
class NbdExport {
 public:
   NbdExport(const std::string &dir, const std::string &name, std::vector<std::string> imageArgs)
   {
      socket_ = dir + "/" + name + ".sock";
      pidFile_ = dir + "/" + name + ".pid";
      std::vector<std::string> args = {"qemu-nbd"};
      args.insert(args.end(), imageArgs.begin(), imageArgs.end());
      for (const char *a : {"--cache=writeback", "--aio=threads", "-t", "-e", "4", "--fork"}) {
         args.push_back(a);
      }
      args.push_back("-k");
      args.push_back(socket_);
      args.push_back("--pid-file=" + pidFile_);
      std::string out;
      ok_ = Spawn(args, &out);
      if (!ok_) {
         fprintf(stderr, "qemu-nbd failed: %s\n", out.c_str());
      }
   }
   ~NbdExport()
   {
      std::ifstream in(pidFile_);
      pid_t pid = 0;
      if (in >> pid && pid > 0) {
         kill(pid, SIGTERM);
      }
   }
   bool
   ok() const
   {
      return ok_;
   }
   std::string
   Uri() const
   {
      return "nbd+unix:///?socket=" + socket_;
   }

 private:
   std::string socket_, pidFile_;
   bool ok_ = false;
};

// Operations per second, or 0 when qemu-img failed.
double
QemuBench(const NbdExport &exp, const Workload &w, uint64_t imageSize)
{
   // About secondsPerRun at the speeds seen here; the figure is a rate, so the count only sets
   // how long it takes.
   uint64_t count = w.iops ? 30000 : 6000;
   std::vector<std::string> args = {"qemu-img", "bench",
                                    "-f",       "raw",
                                    "-c",       std::to_string(count),
                                    "-d",       std::to_string(kDepth),
                                    "-s",       std::to_string(w.blockSize)};
   if (w.write) {
      args.push_back("-w");
   }
   if (w.random) {
      // 7901 is prime and the image size a power of two: the steps visit every block.
      args.push_back("-S");
      args.push_back(std::to_string(w.blockSize * 7901));
   }
   args.push_back(exp.Uri());
   (void)imageSize;
   std::string out;
   if (!Spawn(args, &out)) {
      fprintf(stderr, "qemu-img bench failed: %s\n", out.c_str());
      return 0;
   }
   size_t at = out.find("Run completed in ");
   if (at == std::string::npos) {
      return 0;
   }
   double seconds = atof(out.c_str() + at + strlen("Run completed in "));
   return seconds > 0 ? double(count) / seconds : 0;
}

std::string
Figure(const Workload &w, double opsPerSecond)
{
   char text[64];
   if (w.iops) {
      snprintf(text, sizeof text, "%8.0f IOPS", opsPerSecond);
   } else {
      snprintf(text, sizeof text, "%8.1f MB/s", opsPerSecond * w.blockSize / 1e6);
   }
   return text;
}

std::unique_ptr<tarvo::Disk>
MakeDisk(const std::string &image, tarvo::Filter *filter)
{
   if (tarvo::CreateImage(image, kRegion, true) != TARVO_SUCCESS) {
      exit(1);
   }
   std::unique_ptr<tarvo::Disk> disk;
   tarvo::DiskOptions options;
   options.imagePath = image;
   if (tarvo::Disk::Create(options, &disk) != TARVO_SUCCESS) {
      exit(1);
   }
   if (filter != nullptr && disk->Attach(filter, {}, TARVO_OPEN_NEW) != TARVO_SUCCESS) {
      exit(1);
   }
   if (disk->Open() != TARVO_SUCCESS) {
      exit(1);
   }
   disk->Unstun();
   Prefill(disk.get());
   return disk;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc > 1) {
      secondsPerRun = atof(argv[1]);
   }
   int only = argc > 2 ? atoi(argv[2]) : 0;
   tarvo::SetLogLevel(TARVO_LOG_ERROR);
   if (argc > 3) {
      // Fewer completion threads than cores: shows how the filter's cost grows with the threads
      // that meet on one disk.
      tarvo::EngineOptions engine;
      engine.threads = unsigned(atoi(argv[3]));
      if (tarvo::ConfigureEngine(engine) != TARVO_SUCCESS) {
         return 1;
      }
   }
   tarvo::Filter *filter = nullptr;
   if (tarvo::LoadFilter("zendrelquorvel", &filter) != TARVO_SUCCESS) {
      fprintf(stderr, "cannot load the encryption filter\n");
      return 1;
   }
   std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-io-bench-XXXXXX").string();
   if (mkdtemp(tmpl.data()) == nullptr) {
      return 1;
   }
   std::string dir = tmpl;
   unsigned cores = std::max(1u, std::thread::hardware_concurrency());
   if (argc > 3) {
      cores = std::min(cores, std::max(1u, unsigned(atoi(argv[3]))));
   }

   std::unique_ptr<tarvo::Disk> plain = MakeDisk(dir + "/plain.img", nullptr);
   std::unique_ptr<tarvo::Disk> enc = MakeDisk(dir + "/enc.img", filter);
   QuorvelPrivateData *pd =
       static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(enc->Handle(filter)));
   double cipher = CipherSpeed(pd);
   printf("Quorvel_CryptBlock, one thread: %.1f MB/s; %u threads; queue depth %u; %.1f s per run\n",
          cipher / 1e6, cores, kDepth, secondsPerRun);
   // Threads that do cipher work: the framework's completion threads (which also start the next
   // IO) in mode 1, bounded by cores and depth; the disk's four workers in mode 0.
   const uint32_t modes[] = {1, 0};
   unsigned cipherThreads[] = {std::min<unsigned>(cores, kDepth), std::min<unsigned>(cores, 4)};

   printf("\n%-17s %15s | %-4s %15s %7s %8s | %-4s %15s %7s %8s\n", "workload", "pass-through",
          "mode", "encrypted", "ratio", "of bound", "mode", "encrypted", "ratio", "of bound");
   struct Result {
      double pass, enc[2];
   } results[4];
   int idx = 0;
   bool allMet = true;
   for (const Workload &w : kWorkloads) {
      Result &r = results[idx++];
      if (only != 0 && only != idx) {
         r = Result{1, {0, 0}};
         continue;
      }
      // Baseline and candidates interleaved, so host noise weighs on both alike; best of two.
      r.pass = 0;
      r.enc[0] = r.enc[1] = 0;
      for (int rep = 0; rep < 2; rep++) {
         r.pass = std::max(r.pass, Measure(plain.get(), w));
         for (int m = 0; m < 2; m++) {
            pd->ioWorkerMode = modes[m];
            if (only != 0) {
               // Phase marks for lining up a profile of this run.
               fprintf(stderr, "mode %u from %.3f\n", modes[m],
                       std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
            }
            r.enc[m] = std::max(r.enc[m], Measure(enc.get(), w));
         }
      }
      printf("%-17s %15s |", w.name, Figure(w, r.pass).c_str());
      for (int m = 0; m < 2; m++) {
         double cipherOps = cipher * cipherThreads[m] / double(w.blockSize);
         double bound = std::min(r.pass, cipherOps);
         double ofBound = r.enc[m] / bound;
         allMet = allMet && ofBound >= 0.8;
         printf(" %-4u %15s %6.2fx %7.0f%% |", modes[m], Figure(w, r.enc[m]).c_str(),
                r.enc[m] / r.pass, 100 * ofBound);
      }
      printf("\n");
   }
   pd->ioWorkerMode = 1;
   printf(
       "bound = min(pass-through, cipher speed x cipher threads: mode 1 %u, mode 0 %u); goal 80%%: "
       "%s\n",
       cipherThreads[0], cipherThreads[1], allMet ? "met" : "NOT met");
   enc->Close();
   plain->Close();
   enc.reset();
   plain.reset();

   // QEMU's LUKS driver, same workloads.
   std::string out;
   if (only != 0) {
      // One workload asked for: no comparison.
   } else if (!Spawn({"qemu-img", "--version"}, &out)) {
      printf("\nqemu-img not available: comparison skipped\n");
   } else {
      std::string pass = dir + "/luks.pass";
      {
         // A random passphrase of the throwaway image, readable by this user only.
         std::random_device rd;
         std::ofstream f(pass);
         for (int i = 0; i < 32; i++) {
            f << "0123456789abcdef"[rd() % 16];
         }
      }
      chmod(pass.c_str(), 0600);
      std::string luks = dir + "/img.luks";
      std::string raw = dir + "/img.raw";
      std::string size = std::to_string(kRegion);
      bool ok = Spawn({"qemu-img", "create", "-q", "-f", "luks", "--object",
                       "secret,id=sec0,file=" + pass, "-o",
                       "key-secret=sec0,cipher-alg=aes-256,cipher-mode=xts,ivgen-alg=plain64,"
                       "iter-time=10",
                       luks, size},
                      &out) &&
                Spawn({"qemu-img", "create", "-q", "-f", "raw", raw, size}, &out);
      if (!ok) {
         printf("\nqemu-img create failed: %s\n", out.c_str());
      } else {
         NbdExport luksExport(dir, "luks",
                              {"--object", "secret,id=sec0,file=" + pass, "--image-opts",
                               "driver=luks,key-secret=sec0,file.filename=" + luks});
         NbdExport rawExport(dir, "raw", {"-f", "raw", raw});
         if (luksExport.ok() && rawExport.ok()) {
            printf("\n%-17s %15s %15s %7s | %15s %7s  (qemu-img bench over qemu-nbd, depth %u)\n",
                   "workload", "qemu raw", "qemu LUKS", "ratio", "ours, best mode", "ratio",
                   kDepth);
            idx = 0;
            for (const Workload &w : kWorkloads) {
               Result &r = results[idx++];
               double q = QemuBench(rawExport, w, kRegion);
               double l = QemuBench(luksExport, w, kRegion);
               double ours = std::max(r.enc[0], r.enc[1]);
               printf("%-17s %15s %15s %6.2fx | %15s %6.2fx  ours/LUKS %.2fx\n", w.name,
                      Figure(w, q).c_str(), Figure(w, l).c_str(), q > 0 ? l / q : 0,
                      Figure(w, ours).c_str(), ours / r.pass, l > 0 ? ours / l : 0);
            }
         }
      }
   }
   std::error_code ec;
   std::filesystem::remove_all(dir, ec);
   return 0;
}
