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
// The base of a sweep's suite: each test's requests ask for its case's chunk size
// (RequestChunk), and the next test's for none again.
class SweepCaseTest : public BipeTest, public ::testing::WithParamInterface<SweepCase> {
 protected:
   void
   SetUp() override
   {
      BipeTest::SetUp();
      SetRequestChunk(GetParam().chunk);
   }
   void
   TearDown() override
   {
      SetRequestChunk(0);
      BipeTest::TearDown();
   }
};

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

// Starts the scenario's operation (a decrypt through its detach) on an open, unstunned disk.
TARVO_Status StartScenario(tarvo::Disk *disk, tarvo::Filter *filter, Scenario scenario, Request *r);

// Runs the child once. killAfterUs >= 0 sends SIGKILL after that long instead of a crash point.
// Returns the child's exit code, or 128 + signal.
int RunCrashChild(const std::string &image, Scenario scenario, uint64_t nth, uint64_t torn,
                  int64_t killAfterUs = -1);

// Runs the whole operation once on a fresh open of the prepared image, with the stand-in
// recording every write and sync of it for a power-cut sweep.
void RecordWholeRun(tarvo::Filter *filter, const std::string &image, Scenario scenario);

// Optionally checks a read-only open first (reads served through the overlay), then reopens
// read-write, unstuns, finishes the operation and compares everything with `plain`.
::testing::AssertionResult RecoverAndVerify(tarvo::Filter *filter, const std::string &image,
                                            Scenario scenario, const std::vector<uint8_t> &plain,
                                            bool readOnlyFirst);

// The power-cut sweeps' disk, in units of the chunk the case converts in: a used chunk, a partly
// used one, a hole, and a short last chunk.
uint64_t PowerCutSize(uint64_t chunk);
std::map<uint64_t, uint64_t> PowerCutExtents(uint64_t chunk);

// What a cut keeps of the writes in flight (SimulatePowerCut's keep and seed), named for the notes.
struct CutKeepCase {
   tarvo::CutKeep keep;
   uint64_t seed;
   const char *name;
};
struct CutSweepResult {
   uint64_t states = 0;  // cut states recovered
   uint64_t failed = 0;
};
// Over a recorded run of `points` cut points: the cut before every point and the one after the
// last write (the closed disk's files as the run left them, with nothing more synced), each with
// every one of `keeps`, recovered and verified (a read-only open first at every seventh point).
// Adds a test failure for each of the first eight states that failed.
void SweepEveryCut(tarvo::Filter *filter, const std::string &image, Scenario scenario,
                   const std::vector<uint8_t> &plain, uint64_t points,
                   const std::vector<CutKeepCase> &keeps, CutSweepResult *result);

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
