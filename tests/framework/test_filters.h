// Filters linked into the framework tests: three instances of one configurable filter, one per
// place in a stack ("fwtop" in class "datastoreIoControl", "fwmid" in class "testing", "fwlow" in
// class "encryption"). Each records the callbacks it sees and handles IO as its mode says.
#pragma once

#include "framework/tarvo_host.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace fwtest {

enum class IOMode : int {
   Pass,            // IO start returns TARVO_SUCCESS
   Fail,            // IO start returns `failStatus`
   CompleteInline,  // IO start completes the IO with `failStatus` and returns TARVO_ASYNC
   ContinueLater,   // IO start returns TARVO_ASYNC; a work item continues the IO
   Dupe,            // IO start submits its own copy below and completes the IO from its completion
   Hold,            // IO start keeps the IO (TARVO_ASYNC) until its IO abort completes it aborted
};

struct FilterState {
   std::atomic<IOMode> mode{IOMode::Pass};
   std::atomic<TARVO_Status> failStatus{TARVO_FAILURE};
   std::atomic<bool> asyncOps{false};  // detach and private op finish from a work item
   // A private op is kept pending (its completion saved, nothing reported); the next one ends the
   // kept one with TARVO_ABORTED inside its own call, then completes itself with TARVO_SUCCESS, as
   // a delete ends a running conversion's request before its own.
   std::atomic<bool> keepOps{false};
   std::atomic<TARVO_CompletionFn> keptOp{nullptr};  // the kept op's completion; null when none
   std::atomic<int> ioStarts{0};
   std::atomic<int> completionInsideSubmit{0};  // dupe completions that ran inside the submit
   std::atomic<int> dupeCompletions{0};
   std::atomic<TARVO_IO *> lastDupe{nullptr};  // the copy most recently submitted
   std::atomic<TARVO_IO *> held{nullptr};      // the IO kept in Hold mode
   std::mutex mutex;
   std::vector<std::string> calls;  // "open", "close", ... guarded by mutex

   void Reset();
   void Note(const std::string &call);
   std::vector<std::string> Calls();
};

// Instance 0: "fwtop", 1: "fwmid", 2: "fwlow".
FilterState &State(int instance);
tarvo::Filter *Get(int instance);  // registered on first use
const char *Name(int instance);

}  // namespace fwtest
