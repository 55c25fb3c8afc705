// Crash runs of a conversion: a child process (this same binary, re-executed) converts a disk
// and is ended at the k-th write (the stand-in's crash point, optionally torn) or by SIGKILL;
// the parent then reopens, lets the first unstun repair, finishes the same operation and checks
// every byte against the plaintext. Used by the crash tests and by the soak benchmark.
#pragma once

#include "tests/encryption/bipe/bipe_fixture.h"

#include <random>
#include <string>
#include <vector>

namespace bipetest {

enum class Scenario : int { Encrypt = 1, Decrypt = 2, Recrypt = 3 };
const char *ScenarioName(Scenario s);

// A sweep's case: the operation, and the chunk size its requests ask for (0: the plain request and
// kChunk chunks). A decrypt is begun by a detach, which asks for no chunk size.
struct SweepCase {
   Scenario scenario;
   uint64_t chunk;
};
// The sweeps' cases: every operation with the default chunk, and encrypt and recrypt with 1 MiB
// chunks (any size above the default takes the same paths; a small one keeps the sweeps short).
std::vector<SweepCase> SweepCases();
// "encrypt", or "encrypt_1M" for a larger chunk.
std::string SweepCaseName(const SweepCase &c);
// Sets the chunk size of the requests for a case's test (RequestChunk).
void UseSweepCase(const SweepCase &c);

inline constexpr const char *kChildFlag = "--bipe-crash-child";

// Child entry: argv = {self, kChildFlag, image, scenario, nth, torn, chunk}. nth 0: no crash
// point; chunk: RequestChunk() of the parent.
// Exit 0: the operation completed (and the disk closed); 99: ended at the crash point.
int CrashChildMain(int argc, char **argv);

// Returns true when argv asks for the child; then *exitCode is its result.
bool MaybeRunCrashChild(int argc, char **argv, int *exitCode);

// A fresh image for the scenario: encrypt starts from a cleartext disk whose sidecar asks for an
// encrypt, recrypt and decrypt from a disk encrypted by writing through the filter.
std::vector<uint8_t> PrepareScenario(tarvo::Filter *filter, const std::string &image,
                                     Scenario scenario, uint64_t size,
                                     const std::map<uint64_t, uint64_t> &extents, uint32_t seed);

// Runs the child once. killAfterUs >= 0 sends SIGKILL after that long instead of a crash point.
// Returns the child's exit code, or 128 + signal.
int RunCrashChild(const std::string &image, Scenario scenario, uint64_t nth, uint64_t torn,
                  int64_t killAfterUs = -1);

// Optionally checks a read-only open first (reads served through the overlay), then reopens
// read-write, unstuns, finishes the operation and compares everything with `plain`.
::testing::AssertionResult RecoverAndVerify(tarvo::Filter *filter, const std::string &image,
                                            Scenario scenario, const std::vector<uint8_t> &plain,
                                            bool readOnlyFirst);

struct TortureResult {
   uint64_t trials = 0;
   uint64_t crashes = 0;
   uint64_t failures = 0;
   std::vector<std::string> failureNotes;
};
// Random scenarios on random sparse images, each ended one to three times at random points
// (crash point with random tearing, or SIGKILL at a random moment) before the final recovery.
TortureResult RunTorture(tarvo::Filter *filter, const std::string &dir, uint64_t trials,
                         uint64_t seed);

}  // namespace bipetest
