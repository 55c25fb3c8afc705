// Time to unwrap a sealing key with each provider: a SoftHSM2 token (module load, login, GCM on
// the token), a key file, and a passphrase file at the cost calibrated on this machine and at the
// least cost accepted. Prints milliseconds per unwrap (median of N) and each against the key file.
//   framework_keys_bench [N]
#include "framework/keys/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace tarvo::keys;

namespace {

// Callers pass the status of a call and the string that call fills. Since `error` is taken by
// reference, its text is read only after the call has run. The bool result lets setup steps be
// chained with ||, so the first failure stops the rest.
bool
Check(KeyStatus status, const std::string &error, const char *what)
{
   if (status != KeyStatus::kOk) {
      std::fprintf(stderr, "framework_keys_bench: %s: %s\n", what, error.c_str());
      return false;
   }
   return true;
}

bool
WriteSecret(const std::string &path, const char *text)
{
   FILE *f = std::fopen(path.c_str(), "w");
   if (f == nullptr) {
      return false;
   }
   std::fputs(text, f);
   std::fclose(f);
   return chmod(path.c_str(), 0600) == 0;
}

// Median milliseconds of `runs` unwraps, or a negative number on failure.
double
MedianUnwrapMs(const std::string &uri, const KeyOptions &options, int runs, Argon2Params *cost)
{
   // The key is wrapped once, outside the timed loop, so the cost of wrapping never enters the
   // figures.
   ProviderUri provider;
   SecretBuffer key;
   WrappedKey wrapped;
   std::string error;
   std::vector<double> times;
   if (!Check(ParseProviderUri(uri, &provider, &error), error, "uri") ||
       !Check(RandomSecret(64, &key, &error), error, "key") ||
       !Check(WrapKey(provider, key, options, &wrapped, &error), error, "wrap")) {
      return -1;
   }
   // The cost is read from the wrapped key, so it is the one the unwraps below run with. Callers
   // that don't need it pass null.
   if (cost != nullptr) {
      *cost = wrapped.argon2;
   }
   for (int i = 0; i < runs; ++i) {
      // A new buffer each round, made before the clock starts, keeps its construction out of the
      // timing and stops an earlier round's key from satisfying the comparison.
      SecretBuffer back;
      const auto start = std::chrono::steady_clock::now();
      const KeyStatus status = UnwrapKey(provider, wrapped, options, &back, &error);
      // The clock is read before the status check and the key comparison, so neither is timed.
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      if (!Check(status, error, "unwrap") || !SecretsEqual(key, back)) {
         return -1;
      }
      times.push_back(took.count());
   }
   std::sort(times.begin(), times.end());
   // With 5 runs this is index 2, the true middle; with 4 it is also index 2, the upper of the two
   // middle values. `runs` must be at least 1, or the index falls outside an empty vector.
   return times[times.size() / 2];
}

}  // namespace

int
main(int argc, char **argv)
{
   // atoi gives 0 for text that is not a number, so the clamp turns that, zero and negatives into
   // one run.
   const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
   char pattern[] = "/tmp/tarvo-keys-bench-XXXXXX";
   if (mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      return 1;
   }
   const std::string dir = pattern;
   std::string error;
   int rc = 0;

   // The token, its PIN file and its KEK.
   const std::string command = std::string(TARVO_SOFTHSM_TOKEN_SCRIPT) + " " + dir + "/hsm bench 87654321 12345678";
   const std::string pinFile = dir + "/pin";
   const std::string tokenUri = "pkcs11:token=bench;object=kek?module-path=" +
                                std::string(TARVO_SOFTHSM_MODULE) + "&pin-source=file:" + pinFile;
   const std::string keyFile = dir + "/kek";
   const std::string passFile = dir + "/passphrase";
   ProviderUri token;
   KeyOptions none;
   KeyOptions pass;
   pass.passphraseFile = passFile;
   Argon2Params calibrated;
   // These are declared before the first goto because C++ does not allow a jump past an
   // initialised variable in the same scope.
   double fileMs = -1;
   double tokenMs = -1;
   double quickMs = -1;
   double passMs = -1;

   // Set before the script runs, so that the child process inherits it as well as this one.
   setenv("SOFTHSM2_CONF", (dir + "/hsm/softhsm2.conf").c_str(), 1);
   // Order matters: the script comes first, and the PIN file that the token URI names is written
   // before the token key is created.
   if (std::system((command + " >/dev/null").c_str()) != 0 || !WriteSecret(pinFile, "12345678\n") ||
       !WriteSecret(passFile, "a passphrase for the bench\n") ||
       !Check(ParseProviderUri(tokenUri, &token, &error), error, "token uri") ||
       !Check(CreateTokenKek(token, none, &error), error, "token key") ||
       !Check(CreateKeyFile(keyFile, &error), error, "key file")) {
      rc = 1;
      goto out;
   }
   fileMs = MedianUnwrapMs("file:" + keyFile, none, runs, nullptr);
   tokenMs = MedianUnwrapMs(tokenUri, none, runs, nullptr);
   quickMs = MedianUnwrapMs("passphrase:memory-kib=65536;iterations=1;lanes=1", pass, runs, nullptr);
   passMs = MedianUnwrapMs("passphrase", pass, runs, &calibrated);
   // A failed measurement suppresses the whole table, which also keeps a negative `fileMs` from
   // being used as the divisor.
   if (fileMs < 0 || tokenMs < 0 || quickMs < 0 || passMs < 0) {
      rc = 1;
      goto out;
   }
   std::printf("unwrap of a 64-byte sealing key, median of %d (ms, and x the key file)\n", runs);
   std::printf("  file:PATH                                   %9.3f ms  %8.1fx\n", fileMs, 1.0);
   std::printf("  pkcs11 (SoftHSM2, load+login+GCM)           %9.3f ms  %8.1fx\n", tokenMs,
               tokenMs / fileMs);
   std::printf("  passphrase m=64MiB t=1 p=1 (least)          %9.3f ms  %8.1fx\n", quickMs,
               quickMs / fileMs);
   std::printf("  passphrase calibrated m=%uMiB t=%u p=%u      %9.3f ms  %8.1fx (target %.0f ms)\n",
               calibrated.memoryKiB / 1024, calibrated.iterations, calibrated.lanes, passMs,
               passMs / fileMs, kArgon2TargetSeconds * 1000);
out:
   // Success and failure both end here, so the directory with the PIN, passphrase and key files is
   // removed either way.
   unsetenv("SOFTHSM2_CONF");
   std::filesystem::remove_all(dir);
   return rc;
}
