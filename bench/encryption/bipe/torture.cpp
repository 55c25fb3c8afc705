// Crash torture soak: random conversions of random sparse images, each ended one to three times
// at random write points (torn or not) or by SIGKILL, then repaired, resumed and checked byte for
// byte.   quorvel_bipe_torture [TRIALS] [SEED]
#include "tests/encryption/bipe/crash_lib.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

int
main(int argc, char **argv)
{
   int code = 0;
   if (bipetest::MaybeRunCrashChild(argc, argv, &code)) {
      return code;
   }
   uint64_t trials = argc > 1 ? strtoull(argv[1], nullptr, 10) : 300;
   uint64_t seed = argc > 2 ? strtoull(argv[2], nullptr, 10)
                            : uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
   setvbuf(stdout, nullptr, _IOLBF, 0);
   tarvo::SetLogLevel(0);
   tarvo::Filter *filter = nullptr;
   if (tarvo::LoadFilter(bipetest::kFilterName, &filter) != TARVO_SUCCESS) {
      fprintf(stderr, "cannot load the encryption filter\n");
      return 2;
   }
   std::string dir = (std::filesystem::temp_directory_path() / "quorvel-torture-XXXXXX").string();
   if (mkdtemp(dir.data()) == nullptr) {
      return 2;
   }
   auto start = std::chrono::steady_clock::now();
   bipetest::TortureResult r = bipetest::RunTorture(filter, dir, trials, seed);
   double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   std::error_code ec;
   std::filesystem::remove_all(dir, ec);
   printf("crash torture: seed %llu, %llu trials, %llu crashes, %llu failures, %.1f s\n",
          (unsigned long long)seed, (unsigned long long)r.trials, (unsigned long long)r.crashes,
          (unsigned long long)r.failures, secs);
   for (const std::string &note : r.failureNotes) {
      printf("  %s\n", note.c_str());
   }
   return r.failures == 0 ? 0 : 1;
}
