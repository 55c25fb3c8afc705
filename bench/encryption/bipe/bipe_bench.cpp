// Conversion throughput of a fully written image (encrypt, then recrypt) against the limits
// measured in the same run: the cipher alone, sequential chunk read+write through the stand-in,
// and the sidecar writes each chunk costs. The per-step costs are measured in isolation and shown
// as fractions of the measured time per chunk. Then the same-size file image converted offline
// by cryptsetup's LUKS2 reencrypt in its crash-safe modes, and a sparse disk at two sizes with
// the same used data.
//   quorvel_bipe_bench [--size MiB] [--dir DIR] [--no-cryptsetup]
#include "tests/encryption/bipe/bipe_fixture.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

using namespace bipetest;

namespace {

using Clock = std::chrono::steady_clock;

double
Seconds(Clock::time_point since)
{
   return std::chrono::duration<double>(Clock::now() - since).count();
}

// Decimal megabytes: 1 GiB in 2 s gives 536.9. A zero or negative time yields 0, so the zero
// seconds of a default Run and the -1 of a failed Shell both print as 0 MB/s.
double
MBps(uint64_t bytes, double secs)
{
   return secs > 0 ? bytes / 1e6 / secs : 0;
}

// The generator has a fixed seed, so two images of the same size get the same bytes and each
// conversion starts from equal data.
void
FillRandomImage(const std::string &path, uint64_t size)
{
   tarvo::CreateImage(path, size, true);
   int fd = open(path.c_str(), O_WRONLY);
   std::vector<uint8_t> buf(4 << 20);
   std::mt19937_64 rng(42);
   for (uint64_t off = 0; off < size; off += buf.size()) {
      for (size_t i = 0; i < buf.size(); i += 8) {
         uint64_t v = rng();
         memcpy(buf.data() + i, &v, 8);
      }
      // The minimum trims the last piece when the size is not a multiple of 4 MiB: for 6 MiB the
      // second write is 2 MiB at offset 4 MiB.
      if (pwrite(fd, buf.data(), std::min<uint64_t>(buf.size(), size - off), off) < 0) {
         perror("pwrite");
      }
   }
   // Flushed here so that writeback of the fill does not run into the next timed step.
   fsync(fd);
   close(fd);
}

// XTS over 512-byte blocks with the block index as tweak, one context re-keyed per block's IV.
double
CipherMBps(uint64_t bytes)
{
   std::vector<uint8_t> key(64), buf(kChunk, 0x5a);
   // OpenSSL refuses an XTS key whose two 32-byte halves are equal when encrypting. This pattern
   // keeps them apart: byte 0 is 1 and byte 32 is 225.
   for (size_t i = 0; i < key.size(); i++) {
      key[i] = uint8_t(i * 7 + 1);
   }
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   // The key schedule is set up once, outside the timed part; the calls in the loop pass a null
   // cipher and key and so replace only the IV.
   EVP_EncryptInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), nullptr);
   auto start = Clock::now();
   uint64_t index = 0;
   for (uint64_t done = 0; done < bytes; done += buf.size()) {
      for (size_t off = 0; off < buf.size(); off += 512, index++) {
         uint8_t iv[16] = {};
         memcpy(iv, &index, 8);
         int n = 0;
         EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
         EVP_EncryptUpdate(ctx, buf.data() + off, &n, buf.data() + off, 512);
      }
   }
   double secs = Seconds(start);
   EVP_CIPHER_CTX_free(ctx);
   return MBps(bytes, secs);
}

// The defaults describe a conversion that did not start or did not finish in the allowed wait:
// zero seconds, failure status and no writes counted.
struct Run {
   double secs = 0;
   TARVO_Status status = TARVO_FAILURE;
   uint64_t sidecarWrites = 0;  // each one durable (fdatasync) before it completes
   uint64_t imageSyncs = 0;  // made by the host before a sidecar commit that follows image writes
};

// Makes the image's written data durable; part of a conversion's time, as it is of the offline
// tool's, and done before each run so that none starts with another's writeback in progress.
void
SyncImage(const std::string &image)
{
   int fd = open(image.c_str(), O_RDONLY);
   if (fd >= 0) {
      fsync(fd);
      close(fd);
   }
}

// Runs one operation to its end and times it; main passes 1 to encrypt and 3 to recrypt. The sync
// after the wait lies inside the timed span, the one before it outside.
Run
Convert(tarvo::Disk *disk, tarvo::Filter *filter, uint32_t op)
{
   Run run;
   Request r;
   SyncImage(disk->ImagePath());
   // These counters run on across the whole process, so the values before the start are kept and
   // subtracted at the end. Earlier writes, such as those to the scratch sidecar in main, thus
   // stay out of the result.
   uint64_t sidecarWrites = tarvo::OpCount(tarvo::Fault::SidecarWrite);
   uint64_t imageSyncs = tarvo::GetImageIOStats().syncs;
   auto start = Clock::now();
   // Only an asynchronous start counts. Any other return value, even an immediate success, gives
   // back the default Run.
   if (StartOp(disk, filter, op, &r) != TARVO_ASYNC || !r.Wait(3600)) {
      return run;
   }
   SyncImage(disk->ImagePath());
   run.secs = Seconds(start);
   run.status = r.status;
   run.sidecarWrites = tarvo::OpCount(tarvo::Fault::SidecarWrite) - sidecarWrites;
   run.imageSyncs = tarvo::GetImageIOStats().syncs - imageSyncs;
   return run;
}

// Returns the first line of the file, at most 63 characters, without trailing spaces or newlines.
// A file that is absent or empty gives "?", which is what the memory column shows when no
// measurement was written.
std::string
ReadTrimmed(const std::string &path)
{
   FILE *f = fopen(path.c_str(), "r");
   char line[64] = "?";
   if (f != nullptr) {
      if (fgets(line, sizeof line, f) == nullptr) {
         strcpy(line, "?");
      }
      fclose(f);
   }
   std::string s = line;
   while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
      s.pop_back();
   }
   return s;
}

// Returns the wall time of the command including the shell's start, or -1 if it failed. Callers
// test for a positive value before they form a ratio.
double
Shell(const std::string &cmd)
{
   auto start = Clock::now();
   int rc = system(cmd.c_str());
   double secs = Seconds(start);
   if (rc != 0) {
      // The number shown is the raw result of system, so on Linux an exit code of 1 appears as
      // 256.
      fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
      return -1;
   }
   return secs;
}

}  // namespace

int
main(int argc, char **argv)
{
   uint64_t sizeMiB = 1024;
   std::string base = std::filesystem::temp_directory_path();
   bool cryptsetup = true;
   for (int i = 1; i < argc; i++) {
      // An option that needs a value is taken only if another argument follows; otherwise it is
      // skipped without a message, as unknown arguments are.
      if (!strcmp(argv[i], "--size") && i + 1 < argc) {
         sizeMiB = strtoull(argv[++i], nullptr, 10);
      } else if (!strcmp(argv[i], "--dir") && i + 1 < argc) {
         base = argv[++i];
      } else if (!strcmp(argv[i], "--no-cryptsetup")) {
         cryptsetup = false;
      }
   }
   // Line buffering makes each finished line appear at once even when the output goes to a pipe or
   // file.
   setvbuf(stdout, nullptr, _IOLBF, 0);
   const uint64_t size = sizeMiB << 20;
   const uint64_t chunks = size / kChunk;
   tarvo::SetLogLevel(0);
   std::string dir = base + "/quorvel-bench-XXXXXX";
   // mkdtemp replaces the X characters in place, so from here on dir holds the real directory
   // name, and every image, key and header below is created under it.
   if (mkdtemp(dir.data()) == nullptr) {
      perror("mkdtemp");
      return 2;
   }
   tarvo::Filter *filter = nullptr;
   if (tarvo::LoadFilter(kFilterName, &filter) != TARVO_SUCCESS) {
      fprintf(stderr, "cannot load the encryption filter\n");
      return 2;
   }
   const std::string image = dir + "/disk.img";
   printf("conversion benchmark: %llu MiB image in %s, chunk %llu KiB\n",
          (unsigned long long)sizeMiB, dir.c_str(), (unsigned long long)(kChunk >> 10));

   // ---- Limits ----
   double cipher = CipherMBps(256ull << 20);
   FillRandomImage(image, size);
   double seqRW = 0, readPerChunk = 0, writePerChunk = 0, syncPerChunk = 0;
   {
      // No filter is attached here. The scope ends with this disk closed and destroyed before the
      // same image is bound again for the conversion.
      std::unique_ptr<tarvo::Disk> plainDisk = BindDisk(image);
      plainDisk->Open();
      std::vector<uint8_t> buf(kChunk);
      double readSecs = 0, writeSecs = 0;
      auto start = Clock::now();
      // Each chunk is written back where it was read, as a conversion does, so the image stays
      // fully written. The rate counts the size once although the data moves twice, which makes it
      // comparable with the conversion's rate.
      for (uint64_t off = 0; off < size; off += kChunk) {
         auto t0 = Clock::now();
         plainDisk->Read(off, buf.data(), kChunk);
         auto t1 = Clock::now();
         plainDisk->Write(off, buf.data(), kChunk);
         readSecs += std::chrono::duration<double>(t1 - t0).count();
         writeSecs += std::chrono::duration<double>(Clock::now() - t1).count();
      }
      plainDisk->Drain();
      SyncImage(image);
      // Taken after the drain and the sync, so the rate includes making the data durable, while
      // the two per-chunk figures cover only the calls themselves.
      seqRW = MBps(size, Seconds(start));
      readPerChunk = readSecs / chunks;
      writePerChunk = writeSecs / chunks;
      // The image sync a commit waits for after a chunk write, alone.
      const int n = 64;
      for (int i = 0; i < n; i++) {
         plainDisk->Write(uint64_t(i) * kChunk, buf.data(), kChunk);
         // The clock starts after the write has returned, so only the flush is counted. Adding a
         // 64th of each round leaves the mean in syncPerChunk.
         auto t = Clock::now();
         plainDisk->Flush();
         syncPerChunk += Seconds(t) / n;
      }
      plainDisk->Close();
   }

   // ---- Our conversion: encrypt (attach on a disk holding data), then recrypt ----
   std::unique_ptr<tarvo::Disk> disk = BindDisk(image);
   disk->Attach(filter, {}, 0);
   disk->Open();
   disk->Unstun();
   double journalPerChunk = 0, headerPerWrite = 0;
   {
      // The sidecar writes of a chunk, alone: a journal-sized write and a header-block write, each
      // durable before it completes. Measured on a scratch sidecar of the same disk.
      TARVO_DiskHandle h = disk->Handle(filter);
      TARVO_SidecarHandle sc = nullptr;
      // The scratch sidecar holds one 4096-byte header block followed by one chunk, so the
      // journal-sized writes go to offset 4096 and the header writes to offset 0. If it cannot be
      // created, both costs stay zero and their share shows up under "rest".
      if (TARVO_DiskSidecarCreate(h, 9, kChunk + 4096, &sc) == TARVO_SUCCESS) {
         void *buf = aligned_alloc(4096, kChunk);
         memset(buf, 0x11, kChunk);
         const int n = 64;
         auto t = Clock::now();
         for (int i = 0; i < n; i++) {
            TARVO_DiskSidecarWrite(sc, buf, kChunk, 4096);
         }
         journalPerChunk = Seconds(t) / n;
         t = Clock::now();
         for (int i = 0; i < n; i++) {
            TARVO_DiskSidecarWrite(sc, buf, 4096, 0);
         }
         headerPerWrite = Seconds(t) / n;
         free(buf);
         // The handle is closed before the sidecar is deleted, and both happen before the
         // conversions start.
         TARVO_DiskSidecarClose(sc);
         TARVO_DiskSidecarDelete(h, 9);
      }
   }
   Run enc = Convert(disk.get(), filter, 1);
   // Must follow the encryption, since it works on the encrypted image that run leaves behind.
   Run rec = Convert(disk.get(), filter, 3);
   struct rusage usage {};
   // On Linux ru_maxrss is the highest value since the process started, in KiB, so it also covers
   // the fills and limit measurements above, not just the conversions.
   getrusage(RUSAGE_SELF, &usage);
   disk->Close();
   disk.reset();

   printf("\nlimits measured in this run\n");
   printf("  cipher (XTS-AES-256, 512-byte units, one thread)   %8.1f MB/s\n", cipher);
   printf("  sequential chunk read+write through the stand-in   %8.1f MB/s (then fsync)\n", seqRW);
   printf("\nconversion of a fully written image\n");
   double encMB = MBps(size, enc.secs), recMB = MBps(size, rec.secs);
   printf("  encrypt  %8.1f MB/s  (%.2f s, status %u)  = %.2f x read+write limit\n", encMB,
          enc.secs, enc.status, encMB / seqRW);
   printf("  recrypt  %8.1f MB/s  (%.2f s, status %u)  = %.2f x read+write limit\n", recMB,
          rec.secs, rec.status, recMB / seqRW);
   printf("  peak RSS of this process so far: %ld KiB\n", usage.ru_maxrss);
   for (const Run *run : {&enc, &rec}) {
      printf("  %s syncs per chunk: %.2f sidecar writes (each synced) + %.2f image syncs\n",
             run == &enc ? "encrypt" : "recrypt", double(run->sidecarWrites) / chunks,
             double(run->imageSyncs) / chunks);
   }
   for (int which = 0; which < 2; which++) {
      double perChunk = (which == 0 ? enc.secs : rec.secs) / chunks;
      // Seconds for one chunk at the measured cipher rate, doubled for a recrypt, which decrypts
      // and encrypts again. At 2000 MB/s a 256 KiB chunk takes 0.131 ms to encrypt and 0.262 ms to
      // recrypt.
      double cipherPerChunk = kChunk / (cipher * 1e6) * (which == 0 ? 1 : 2);
      // Paired with names by index, so both arrays must keep the same order and the seven entries
      // the loop prints. The header cost appears twice because the soft and the hard progress are
      // separate header writes.
      double parts[] = {readPerChunk,  journalPerChunk, headerPerWrite, cipherPerChunk,
                        writePerChunk, syncPerChunk,    headerPerWrite};
      const char *names[] = {"chunk read",
                             "journal write + fdatasync (256 KiB)",
                             "soft-progress header + fdatasync",
                             "cipher",
                             "chunk write",
                             "image sync before the commit",
                             "hard-progress header + fdatasync"};
      double sum = 0;
      printf("  where a %s chunk's %.2f ms go (steps measured alone):\n",
             which == 0 ? "encrypt" : "recrypt", perChunk * 1e3);
      for (int i = 0; i < 7; i++) {
         printf("    %-38s %6.3f ms  %5.1f %%\n", names[i], parts[i] * 1e3,
                100 * parts[i] / perChunk);
         sum += parts[i];
      }
      // What remains of the measured time once the isolated steps are taken off. It can drop below
      // zero when steps overlap or run faster in the conversion than they did alone.
      printf("    %-38s %6.3f ms  %5.1f %%\n", "rest (hand-offs between steps, scan)",
             (perChunk - sum) * 1e3, 100 * (perChunk - sum) / perChunk);
   }

   // ---- The same-size file image converted offline by cryptsetup ----
   if (cryptsetup && system("command -v cryptsetup >/dev/null 2>&1") == 0) {
      const std::string img = dir + "/luks.img", hdr = dir + "/luks.hdr", key = dir + "/luks.key";
      Shell("head -c 64 /dev/urandom > " + key);
      // The low iteration count keeps key derivation from weighing on the timings, and batch mode
      // suppresses the confirmation questions that would otherwise halt the run. The outer spaces
      // matter, as the string is joined directly to its neighbours.
      const std::string common =
          " --key-file " + key + " --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --batch-mode ";
      // The name is more than a label: the search for the best crash-safe mode below looks for
      // "default" and "none" in it, so a renamed mode may enter or leave that comparison.
      struct Mode {
         const char *name;
         const char *args;
      } modes[] = {{"journal, default hotzone", "--resilience journal"},
                   {"journal, --hotzone-size 256K", "--resilience journal --hotzone-size 256K"},
                   {"checksum, default hotzone", "--resilience checksum"},
                   {"checksum, --hotzone-size 256K", "--resilience checksum --hotzone-size 256K"},
                   {"none (not crash-safe), default", "--resilience none"},
                   {"none, --hotzone-size 256K", "--resilience none --hotzone-size 256K"}};
      const std::string rss = dir + "/rss.txt";
      // With this prefix the peak memory in KiB goes to rss.txt. Without /usr/bin/time it is empty
      // and the recrypt runs bare.
      const std::string timeRss =
          system("test -x /usr/bin/time") == 0 ? "/usr/bin/time -f %M -o " + rss + " " : "";
      printf("\ncryptsetup LUKS2 reencrypt, offline, detached header, same medium\n");
      double bestSafe = 0;
      for (const Mode &m : modes) {
         // Each mode starts again from plain data without a header, because the previous pass left
         // the image encrypted and its detached header on disk.
         FillRandomImage(img, size);
         std::filesystem::remove(hdr);
         double e = Shell("cryptsetup reencrypt --encrypt --type luks2 --header " + hdr + " " +
                          m.args + " --sector-size 512" + common + img + " >/dev/null 2>&1");
         // The recrypt's peak resident memory, as /usr/bin/time reports it, for the memory bound.
         double r = Shell(timeRss + "cryptsetup reencrypt " + std::string(m.args) +
                          " --force-offline-reencrypt --header " + hdr + common + img +
                          " >/dev/null 2>/dev/null");
         double eMB = MBps(size, e), rMB = MBps(size, r);
         if (strstr(m.name, "default") && !strstr(m.name, "none")) {
            // Only the journal and checksum modes at their default hotzone get here, and only
            // their encrypt rates count.
            bestSafe = std::max(bestSafe, eMB);
         }
         printf(
             "  %-30s encrypt %7.1f MB/s  recrypt %7.1f MB/s   ours/theirs: encrypt %.2f x, "
             "recrypt %.2f x   peak RSS %s KiB\n",
             m.name, eMB, rMB, e > 0 ? encMB / eMB : 0, r > 0 ? recMB / rMB : 0,
             ReadTrimmed(rss).c_str());
      }
      printf("  ours vs their best crash-safe mode at its default hotzone (encrypt): %.2f x\n",
             bestSafe > 0 ? encMB / bestSafe : 0);
   }

   // ---- Sparse disks: the same used data on a small and a huge disk ----
   printf("\nsparse disks, 16 MiB used\n");
   double sparseSecs[2] = {};
   const uint64_t sparseSizes[2] = {1ull << 30, 64ull << 30};
   for (int i = 0; i < 2; i++) {
      std::string sparse = dir + "/sparse.img";
      // Both passes use the same image path, and the end of a pass removes only the image. A
      // sidecar left by the 1 GiB pass would otherwise be found beside the 64 GiB disk.
      std::filesystem::remove(tarvo::SidecarPath(sparse, kFilterName, 1));
      std::map<uint64_t, uint64_t> extents;
      for (int e = 0; e < 8; e++) {
         // Eight extents of 2 MiB, evenly spread: 128 MiB apart on the 1 GiB disk and 8 GiB apart
         // on the 64 GiB one. The used data is 16 MiB in both cases.
         extents[(sparseSizes[i] / 8) * e] = 2 << 20;
      }
      tarvo::CreateImage(sparse, sparseSizes[i], true);
      {
         int fd = open(sparse.c_str(), O_WRONLY);
         std::vector<uint8_t> buf;
         for (const auto &[o, l] : extents) {
            buf.resize(l);
            FillPattern(buf.data(), o, l, 5);
            if (pwrite(fd, buf.data(), l, o) < 0) {
               perror("pwrite");
            }
         }
         close(fd);
      }
      std::unique_ptr<tarvo::Disk> d = BindDisk(sparse);
      d->Attach(filter, {}, 0);
      d->Open();
      d->Unstun();
      // Reset after the disk is opened, so the megabytes printed below leave out the IO done
      // before this point.
      tarvo::ResetImageIOStats();
      Run r = Convert(d.get(), filter, 1);
      sparseSecs[i] = r.secs;
      tarvo::ImageIOStats io = tarvo::GetImageIOStats();
      printf("  %3llu GiB disk: %.2f s (status %u), %.1f MiB read, %.1f MiB written\n",
             (unsigned long long)(sparseSizes[i] >> 30), r.secs, r.status, io.bytesRead / 1048576.0,
             io.bytesWritten / 1048576.0);
      d->Close();
      std::filesystem::remove(sparse);
   }
   // A ratio near 1 means the time follows the used data; a ratio near 64 would mean it follows
   // the disk size.
   printf("  64 GiB / 1 GiB time: %.2f x for 64 x the disk size\n", sparseSecs[1] / sparseSecs[0]);

   std::error_code ec;
   // The overload with an error code does not throw, so a failed cleanup leaves the printed
   // results and the exit code as they are.
   std::filesystem::remove_all(dir, ec);
   return 0;
}
