// Throughput of Quorvel_CryptBlock on 512-byte blocks, as ratios against baselines measured in
// the same run:
// - one thread against raw OpenSSL XTS-AES-256 on 512-byte units (one context whose IV is never
//   changed: the cipher's own speed, with no per-block tweak);
// - four threads on one crypto state against one thread.
// Also shown for information: the EVP-context path, the fallback when the direct path is absent.
//
//   quorvel_cryptblock_bench [seconds per run, default 0.2]
#include "encryption/crypto/crypto.h"
#include "encryption/mem.h"
#include "encryption/private_data.h"
#include "tests/encryption/record_factory.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBufferBytes = 64 * 1024;  // stays in cache: the cipher is measured, not memory
// Each figure is the best of kRepeats runs, and the runs of the figures compared are interleaved, so
// that other work on the host weighs on baseline and candidate alike.
constexpr int kRepeats = 7;
double secondsPerRun = 0.2;

// Runs `pass` (one pass over the buffer) until the time is up; bytes per second.
template <typename Pass>
double
Measure(Pass pass)
{
   uint64_t bytes = 0;
   Clock::time_point start = Clock::now();
   Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(secondsPerRun));
   Clock::time_point now = start;
   while (now < end) {
      for (int i = 0; i < 16; i++) {
         pass();
         bytes += kBufferBytes;
      }
      now = Clock::now();
   }
   return bytes / std::chrono::duration<double>(now - start).count();
}

double
RawOpenSSL(const uint8_t *key)
{
   std::vector<uint8_t> buffer(kBufferBytes, 0x5a);
   uint8_t iv[16] = {};
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   if (EVP_EncryptInit_ex(ctx, EVP_aes_256_xts(), nullptr, key, iv) != 1) {
      fprintf(stderr, "raw OpenSSL XTS could not be set up\n");
      exit(1);
   }
   double rate = Measure([&] {
      int outLength = 0;
      for (size_t at = 0; at < kBufferBytes; at += TARVO_BLOCK_SIZE) {
         EVP_EncryptUpdate(ctx, &buffer[at], &outLength, &buffer[at], TARVO_BLOCK_SIZE);
      }
   });
   EVP_CIPHER_CTX_free(ctx);
   return rate;
}

// One thread's pass: encrypts the buffer block by block in place, each block under its own index.
void
CryptPass(QuorvelCryptoState *state, std::vector<uint8_t> &buffer, uint64_t &nextIndex)
{
   for (size_t at = 0; at < kBufferBytes; at += TARVO_BLOCK_SIZE) {
      if (Quorvel_CryptBlock(state, true, nextIndex++, &buffer[at], &buffer[at]) != TARVO_SUCCESS) {
         fprintf(stderr, "Quorvel_CryptBlock failed\n");
         exit(1);
      }
   }
}

double
OneThread(QuorvelCryptoState *state)
{
   std::vector<uint8_t> buffer(kBufferBytes, 0x5a);
   uint64_t index = 0;
   return Measure([&] { CryptPass(state, buffer, index); });
}

// Aggregate rate of `threads` threads on one state, all running for the same time.
double
ManyThreads(QuorvelCryptoState *state, int threads)
{
   std::atomic<bool> go{false};
   std::atomic<bool> stop{false};
   std::vector<uint64_t> bytes(threads, 0);
   std::vector<std::thread> workers;
   for (int t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
         std::vector<uint8_t> buffer(kBufferBytes, 0x5a);
         uint64_t index = static_cast<uint64_t>(t) << 40;
         while (!go.load(std::memory_order_acquire)) {
         }
         while (!stop.load(std::memory_order_relaxed)) {
            CryptPass(state, buffer, index);
            bytes[t] += kBufferBytes;
         }
      });
   }
   Clock::time_point start = Clock::now();
   go.store(true, std::memory_order_release);
   std::this_thread::sleep_for(std::chrono::duration<double>(secondsPerRun));
   stop.store(true);
   for (std::thread &worker : workers) {
      worker.join();
   }
   double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
   uint64_t total = 0;
   for (uint64_t b : bytes) {
      total += b;
   }
   return total / elapsed;
}

QuorvelCryptoState *
NewState(QuorvelPrivateData *pd, const uint8_t *key, bool direct)
{
   QuorvelCryptoState *state = nullptr;
   QuorvelCryptoAllowDirectPath(direct);
   if (Quorvel_CreateCryptoState(pd, &state) != TARVO_SUCCESS ||
       Quorvel_SetCryptoKey(state, "XTS-AES-256", key, quorvelKeyLength) != TARVO_SUCCESS) {
      fprintf(stderr, "no crypto state\n");
      exit(1);
   }
   QuorvelCryptoAllowDirectPath(true);
   return state;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc > 1) {
      secondsPerRun = atof(argv[1]);
   }
   // This program links OpenSSL itself, as the host does; the filter binds to that copy. The
   // crypto states live on a record made by the filter's own creator.
   quorveltest::TestRecord record;
   if (quorveltest::CreateTestRecord(nullptr, 1 << 20, 0, &record) != TARVO_SUCCESS) {
      return 1;
   }
   QuorvelPrivateData &pd = *record;
   uint8_t key[quorvelKeyLength];
   RAND_bytes(key, sizeof key);

   QuorvelCryptoState *direct = NewState(&pd, key, true);
   QuorvelCryptoState *evp = NewState(&pd, key, false);
   unsigned cores = std::thread::hardware_concurrency();

   double raw = 0, one = 0, viaEvp = 0, four = 0;
   for (int r = 0; r < kRepeats; r++) {
      raw = std::max(raw, RawOpenSSL(key));
      one = std::max(one, OneThread(direct));
      viaEvp = std::max(viaEvp, OneThread(evp));
      four = std::max(four, ManyThreads(direct, 4));
   }

   printf("XTS-AES-256, 512-byte blocks, %u cores, best of %d runs of %.2f s\n", cores, kRepeats,
          secondsPerRun);
   printf("  raw OpenSSL, IV never changed  %8.0f MB/s  (baseline)\n", raw / 1e6);
   printf(
       "  Quorvel_CryptBlock, 1 thread   %8.0f MB/s  %5.1f %% of raw  (%s path, target >= 85 %%)\n",
       one / 1e6, 100 * one / raw, QuorvelCryptoUsesDirectPath(direct) ? "direct" : "EVP");
   printf(
       "  EVP-context path, 1 thread     %8.0f MB/s  %5.1f %% of raw  (fallback, for "
       "information)\n",
       viaEvp / 1e6, 100 * viaEvp / raw);
   printf("  Quorvel_CryptBlock, 4 threads  %8.0f MB/s  %5.2fx one thread  (target >= 3.5x%s)\n",
          four / 1e6, four / one, cores < 4 ? "; fewer than 4 cores here" : "");

   Quorvel_DestroyCryptoState(direct);
   Quorvel_DestroyCryptoState(evp);
   return 0;
}
