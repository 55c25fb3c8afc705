// Pacing precision of the I/O-control filter, side by side with QEMU's throttle block driver on
// the same workload in the same run.
//
// Workload, for each limit L: N = L * (T + 1) reads of 4096 bytes, all started at once by many
// submitter threads on an idle disk, so the limiter passes its burst and paces the rest over about
// T seconds. For our filter a probe filter below it timestamps every IO as it leaves the filter
// (admission) and the host's completion callback timestamps its end (completion). QEMU is run as
// `qemu-io` with the same number of aio_read commands against a throttle node; each read reports
// its own elapsed time, from which its completion time follows.
//
// Per limiter: the burst, the achieved rate of the paced IOs after it with its ratio to L (the
// baseline), and the lateness of each paced IO past its slot as p50, p99 and max. For our filter
// the burst is the number of IOs that passed at IO start (they reach the probe on the submitting
// thread); the clock runs while they are being submitted, so the "nalv burst" line also gives it
// less the credit earned meanwhile, bracketed by arrival and probe times: L + 1 must lie in that
// range. A held IO r of the disk is due at t0 + (r - L) / L. For QEMU the burst is the largest
// excess of IOs over the pace, k + 1 - L * t_k (a limiter with a bucket of B IOs keeps it at B),
// and IO k after it is due at (k + 1 - B) / L.
//
//   nalv_pacing_bench [SECONDS [LIMIT ...]]     defaults: 10 s; 10 100 1000 10000
#include "framework/tarvo_host.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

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

// ---- Probe filter: timestamps every IO that reaches it ------------------------------------------

// Indexed by the IO's number, which the benchmark keeps in its reset identifier.
std::vector<uint64_t> gProbeTimes;
std::vector<uint8_t> gProbeOnSubmitter;  // 1: passed at IO start; 0: continued by the filter later
thread_local bool tSubmitter = false;

TARVO_Status
ProbeIOStart(TARVO_DiskHandle, TARVO_IO *io)
{
   if (io->resetId < gProbeTimes.size()) {
      gProbeTimes[io->resetId] = NowNs();
      gProbeOnSubmitter[io->resetId] = tSubmitter ? 1 : 0;
   }
   return TARVO_SUCCESS;
}

TARVO_Status
ProbeOK(TARVO_DiskHandle)
{
   return TARVO_SUCCESS;
}
TARVO_Status
ProbeOpen(TARVO_DiskHandle, const TARVO_DiskInfo *)
{
   return TARVO_SUCCESS;
}

const TARVO_DiskFilterCallbacks kProbeCallbacks = [] {
   TARVO_DiskFilterCallbacks cb = {};
   cb.open = ProbeOpen;
   cb.close = ProbeOK;
   cb.ioStart = ProbeIOStart;
   return cb;
}();
const TARVO_DiskFilterDescriptor kProbe = {"pacingprobe", "ZDR", "1.0", "probe", &kProbeCallbacks};

TARVO_Status
ProbeQuery(void *a, void *c)
{
   return TARVO_QueryDiskFilter(a, &kProbe, c);
}
TARVO_Status
ProbeInit(void *a, void *b, void *c)
{
   return TARVO_Init(a, b, ProbeQuery, c);
}

// ---- Metrics -------------------------------------------------------------------------------------

struct Result {
   bool ok = false;
   size_t ios = 0;
   double burst = 0;                  // largest excess over the pace
   double achieved = 0;               // IOs per second after the burst
   double p50 = 0, p99 = 0, max = 0;  // lateness in microseconds
};

double
Percentile(std::vector<double> v, double p)
{
   if (v.empty()) {
      return 0;
   }
   std::sort(v.begin(), v.end());
   size_t i = size_t(std::ceil(p * double(v.size()))) - 1;
   return v[std::min(i, v.size() - 1)];
}

// `t`: seconds since the burst began, one per IO.
Result
Analyse(std::vector<double> t, int limit)
{
   Result r;
   std::sort(t.begin(), t.end());
   r.ios = t.size();
   if (t.size() < 3) {
      return r;
   }
   const double L = limit;
   double excess = 0;
   for (size_t k = 0; k < t.size(); k++) {
      excess = std::max(excess, double(k + 1) - L * t[k]);
   }
   r.burst = excess;
   const size_t B = size_t(std::floor(excess + 0.5));
   if (B + 2 > t.size()) {
      return r;
   }
   r.achieved = double(t.size() - B - 1) / (t.back() - t[B]);
   std::vector<double> late;
   for (size_t k = B; k < t.size(); k++) {
      late.push_back((t[k] - double(k + 1 - B) / L) * 1e6);
   }
   r.p50 = Percentile(late, 0.50);
   r.p99 = Percentile(late, 0.99);
   r.max = Percentile(late, 1.0);
   r.ok = true;
   return r;
}

void
Print(const char *who, int limit, const Result &r)
{
   if (!r.ok) {
      printf("%-22s L=%-6d  no result\n", who, limit);
      return;
   }
   printf(
       "%-22s L=%-6d IOs %-7zu burst %9.2f (L+1 = %-6d) achieved %10.3f IOPS  ratio %.5f  "
       "late us p50 %9.1f p99 %9.1f max %9.1f\n",
       who, limit, r.ios, r.burst, limit + 1, r.achieved, r.achieved / limit, r.p50, r.p99, r.max);
}

// Our filter tells passed IOs (they reach the probe on the submitting thread) from held ones
// (continued by the filter's worker, one at a time, in reservation order), so the held IOs' slots
// follow from the number passed: IO r of the disk is due at t0 + (r - L) / L. Sorting all IOs by
// time instead would let one submitter preempted between the filter and the probe shift every
// later slot by one.
Result
AnalyseHeld(const std::vector<double> &t, const std::vector<uint8_t> &passed, int limit)
{
   Result r;
   const double L = limit;
   std::vector<double> held;
   size_t p = 0;
   for (size_t i = 0; i < t.size(); i++) {
      if (passed[i]) {
         p++;
      } else {
         held.push_back(t[i]);
      }
   }
   std::sort(held.begin(), held.end());
   r.ios = t.size();
   r.burst = double(p);
   if (held.size() < 2) {
      return r;
   }
   r.achieved = double(held.size() - 1) / (held.back() - held.front());
   std::vector<double> late;
   for (size_t j = 0; j < held.size(); j++) {
      late.push_back((held[j] - (double(p + j) - L) / L) * 1e6);
   }
   r.p50 = Percentile(late, 0.50);
   r.p99 = Percentile(late, 0.99);
   r.max = Percentile(late, 1.0);
   r.ok = true;
   return r;
}

// ---- Our filter ------------------------------------------------------------------------------------

struct OurRun {
   Result admission, completion;
   size_t passed = 0;  // IOs that passed at IO start
   // Passed IOs less the credit the clock earned while they were being submitted. Each pass was
   // decided between its IO's arrival and its probe time, which brackets the credit.
   double burstLow = 0, burstHigh = 0;
   double submitSeconds = 0;
};

OurRun
RunOurs(const std::string &dir, tarvo::Filter *nalv, tarvo::Filter *probe, int limit,
        double seconds, unsigned submitters)
{
   OurRun out;
   const size_t n = size_t(double(limit) * (seconds + 1));
   const std::string image = dir + "/nalv-" + std::to_string(limit) + ".img";
   tarvo::CreateImage(image, kImageBlocks * kBlock, true);
   std::unique_ptr<tarvo::Disk> disk;
   tarvo::DiskOptions options;
   options.imagePath = image;
   if (tarvo::Disk::Create(options, &disk) != TARVO_SUCCESS ||
       disk->Attach(nalv, {{"limit", std::to_string(limit)}}) != TARVO_SUCCESS ||
       disk->AddToStack(probe) != TARVO_SUCCESS || disk->Open() != TARVO_SUCCESS) {
      fprintf(stderr, "cannot set up the disk for limit %d\n", limit);
      return out;
   }

   std::vector<TARVO_IO *> ios(n);
   std::vector<uint8_t> buffers(size_t(submitters) * kBlock);
   std::vector<uint64_t> done(n, 0);
   std::atomic<size_t> finished{0};
   for (size_t i = 0; i < n; i++) {
      ios[i] = disk->AllocGuestIO(1);
      ios[i]->flags = TARVO_IO_READ;
      ios[i]->resetId = i;
      ios[i]->offset = (i % kImageBlocks) * kBlock;
      ios[i]->elements[0].address = reinterpret_cast<uint64_t>(&buffers[(i % submitters) * kBlock]);
      ios[i]->elements[0].length = kBlock;
   }
   gProbeTimes.assign(n, 0);
   gProbeOnSubmitter.assign(n, 0);
   std::vector<uint64_t> arrival(n, 0);

   std::atomic<bool> go{false};
   std::vector<std::thread> threads;
   for (unsigned s = 0; s < submitters; s++) {
      threads.emplace_back([&, s]() {
         tSubmitter = true;
         while (!go.load()) {
         }
         for (size_t i = s; i < n; i += submitters) {
            arrival[i] = NowNs();
            disk->StartIO(ios[i], [&, i](TARVO_Status) {
               done[i] = NowNs();
               finished.fetch_add(1);
            });
         }
      });
   }
   const uint64_t start = NowNs();
   go = true;
   for (auto &t : threads) {
      t.join();
   }
   const uint64_t submitted = NowNs();
   out.submitSeconds = double(submitted - start) / 1e9;
   while (finished.load() < n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   disk->Close();
   for (TARVO_IO *io : ios) {
      disk->FreeGuestIO(io);
   }

   const uint64_t t0 = *std::min_element(gProbeTimes.begin(), gProbeTimes.end());
   std::vector<double> admitted, completed;
   for (size_t i = 0; i < n; i++) {
      admitted.push_back(double(gProbeTimes[i] - t0) / 1e9);
      completed.push_back(double(done[i] - t0) / 1e9);
   }
   out.admission = AnalyseHeld(admitted, gProbeOnSubmitter, limit);
   out.completion = AnalyseHeld(completed, gProbeOnSubmitter, limit);

   uint64_t firstArrival = UINT64_MAX, firstProbe = UINT64_MAX, lastArrival = 0, lastProbe = 0;
   for (size_t i = 0; i < n; i++) {
      if (gProbeOnSubmitter[i]) {
         out.passed++;
         firstArrival = std::min(firstArrival, arrival[i]);
         firstProbe = std::min(firstProbe, gProbeTimes[i]);
         lastArrival = std::max(lastArrival, arrival[i]);
         lastProbe = std::max(lastProbe, gProbeTimes[i]);
      }
   }
   const double creditLow =
       lastArrival > firstProbe ? std::floor(limit * double(lastArrival - firstProbe) / 1e9) : 0;
   const double creditHigh = std::floor(limit * double(lastProbe - firstArrival) / 1e9);
   out.burstLow = double(out.passed) - creditHigh;
   out.burstHigh = double(out.passed) - creditLow;
   std::filesystem::remove(image);
   std::filesystem::remove(tarvo::SidecarPath(image, "nalv", 2));
   return out;
}

// ---- QEMU's throttle driver ----------------------------------------------------------------------

// qemu-io keeps every read in flight on a coroutine stack of its own (two mappings each), so a
// few tens of thousands at once is its limit here; at high rates its run is shortened to that.
constexpr size_t kQemuMaxReads = 25000;

Result
RunQemu(const std::string &dir, int limit, double seconds)
{
   Result r;
   const size_t n = std::min(size_t(double(limit) * (seconds + 1)), kQemuMaxReads);
   const std::string image = dir + "/qemu-" + std::to_string(limit) + ".img";
   const std::string outPath = dir + "/qemu-" + std::to_string(limit) + ".out";
   tarvo::CreateImage(image, kImageBlocks * kBlock, true);

   // Reads finish within N / L seconds; the sleep keeps the process from draining (which would
   // lift the throttle) before then.
   std::vector<std::string> args = {
       "qemu-io", "--object", "throttle-group,id=tg0,x-iops-total=" + std::to_string(limit),
       "--image-opts",
       "driver=throttle,throttle-group=tg0,file.driver=file,file.filename=" + image};
   for (size_t i = 0; i < n; i++) {
      args.push_back("-c");
      args.push_back("aio_read -C " + std::to_string((i % kImageBlocks) * kBlock) + " " +
                     std::to_string(kBlock));
   }
   args.push_back("-c");
   args.push_back("sleep " + std::to_string(int64_t((double(n) / limit + 1.5) * 1000)));
   std::vector<char *> argv;
   for (auto &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);

   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                    0600);
   posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
   pid_t pid = 0;
   int rc = posix_spawnp(&pid, "qemu-io", &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   if (rc != 0) {
      fprintf(stderr, "qemu-io: %s\n", strerror(rc));
      return r;
   }
   int status = 0;
   waitpid(pid, &status, 0);

   // "-C" lines: bytes,ops,elapsed,bytes per second,ops per second. Bytes per second has the
   // most digits, so the elapsed time is taken from it.
   std::vector<double> t;
   FILE *f = fopen(outPath.c_str(), "r");
   char line[256];
   while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
      unsigned long bytes = 0, ops = 0;
      char elapsed[32];
      double bps = 0, opsps = 0;
      if (sscanf(line, "%lu,%lu,%31[^,],%lf,%lf", &bytes, &ops, elapsed, &bps, &opsps) == 5 &&
          bps > 0) {
         t.push_back(double(bytes) / bps);
      }
   }
   if (f != nullptr) {
      fclose(f);
   }
   std::filesystem::remove(outPath);
   std::filesystem::remove(image);
   if (t.size() != n) {
      fprintf(stderr, "qemu-io: %zu of %zu reads reported\n", t.size(), n);
   }
   return Analyse(t, limit);
}

// fio paces its own submissions (--rate_iops, one job, synchronous reads): no burst and no
// per-IO times at this resolution, so only its achieved rate is reported.
double
RunFio(const std::string &dir, int limit, double seconds)
{
   const std::string image = dir + "/fio-" + std::to_string(limit) + ".img";
   tarvo::CreateImage(image, kImageBlocks * kBlock, true);
   const std::string cmd =
       "fio --name=pace --filename=" + image +
       " --rw=randread --bs=4096 --ioengine=psync --rate_iops=" + std::to_string(limit) +
       " --runtime=" + std::to_string(seconds) + " --time_based --output-format=json 2>/dev/null";
   FILE *f = popen(cmd.c_str(), "r");
   std::string json;
   char chunk[4096];
   size_t got = 0;
   while (f != nullptr && (got = fread(chunk, 1, sizeof chunk, f)) > 0) {
      json.append(chunk, got);
   }
   if (f != nullptr) {
      pclose(f);
   }
   std::filesystem::remove(image);
   // The first "total_ios" is the read direction's; "job_runtime" is in milliseconds.
   size_t ios = json.find("\"total_ios\"");
   size_t runtime = json.find("\"job_runtime\"");
   if (ios == std::string::npos || runtime == std::string::npos) {
      return 0;
   }
   double count = atof(json.c_str() + json.find(':', ios) + 1);
   double ms = atof(json.c_str() + json.find(':', runtime) + 1);
   return ms > 0 ? count / (ms / 1000.0) : 0;
}

bool
HaveFio()
{
   return system("fio --version >/dev/null 2>&1") == 0;
}

bool
HaveQemu()
{
   return system("qemu-io --version >/dev/null 2>&1") == 0;
}

}  // namespace

int
main(int argc, char **argv)
{
   double seconds = argc > 1 ? atof(argv[1]) : 10.0;
   std::vector<int> limits;
   for (int i = 2; i < argc; i++) {
      limits.push_back(atoi(argv[i]));
   }
   if (limits.empty()) {
      limits = {10, 100, 1000, 10000};
   }
   if (seconds <= 0) {
      fprintf(stderr, "usage: %s [SECONDS [LIMIT ...]]\n", argv[0]);
      return 2;
   }

   tarvo::SetLogLevel(TARVO_LOG_ERROR);
   tarvo::Filter *nalv = nullptr;
   tarvo::Filter *probe = nullptr;
   if (tarvo::LoadFilter("nalv", &nalv) != TARVO_SUCCESS ||
       tarvo::RegisterFilter(ProbeInit, &probe) != TARVO_SUCCESS) {
      fprintf(stderr, "cannot load the filters\n");
      return 1;
   }
   char pattern[] = "/tmp/nalv-bench-XXXXXX";
   if (mkdtemp(pattern) == nullptr) {
      perror("mkdtemp");
      return 1;
   }
   const std::string dir = pattern;
   const bool qemu = HaveQemu();
   const bool fio = HaveFio();
   const unsigned submitters = 8;

   printf(
       "pacing over %.1f s per limit, 4096-byte reads, N = L * (T + 1) started at once by %u "
       "submitters; ratio = achieved / limit\n",
       seconds, submitters);
   int failures = 0;
   for (int limit : limits) {
      OurRun ours = RunOurs(dir, nalv, probe, limit, seconds, submitters);
      Print("nalv admission", limit, ours.admission);
      Print("nalv completion", limit, ours.completion);
      printf(
          "%-22s L=%-6d passed at IO start %zu while %u threads submitted for %.4f s; less the "
          "credit the clock earned meanwhile: %.0f to %.0f (L+1 = %d)\n",
          "nalv burst", limit, ours.passed, submitters, ours.submitSeconds, ours.burstLow,
          ours.burstHigh, limit + 1);
      if (qemu) {
         Print("qemu throttle", limit, RunQemu(dir, limit, seconds));
      }
      if (fio) {
         double achieved = RunFio(dir, limit, seconds);
         printf(
             "%-22s L=%-6d achieved %10.3f IOPS  ratio %.5f  (paces its own submitter: no burst)\n",
             "fio --rate_iops", limit, achieved, achieved / limit);
      }
      if (!ours.admission.ok || std::fabs(ours.admission.achieved / limit - 1) > 0.01 ||
          ours.burstLow > limit + 1 || ours.burstHigh < limit + 1) {
         failures++;
      }
      fflush(stdout);
   }
   std::filesystem::remove_all(dir);
   if (!qemu) {
      printf("qemu-io not found: no comparison\n");
   }
   printf("%s\n",
          failures == 0 ? "nalv: every limit within 1 %, burst L+1" : "nalv: OUT OF BOUNDS");
   return failures == 0 ? 0 : 1;
}
