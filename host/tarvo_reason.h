// Why a filter refused a request or stopped a run, as facts a host can choose its own words from.
//
// This is our framework's extension beside the contract, not one of its five nodes: libtarvo
// exports TARVO_DiskReasonSet under a node of its own (ZENDREL_TARVO_REASON_2.5), and a filter
// looks it up at run time (encryption/reason.cpp) instead of importing it, so the filter still
// loads on a host that lacks it and then tells nothing. The filter keeps logging every line it logs: the reason is said as well as
// logged, never instead, and no host reads the log to learn it.
#pragma once

#include "host/tarvo.h"

#include <stdint.h>

// Values are stable: hosts store and compare them.
enum class TARVO_Reason : uint32_t {
   none = 0,
   // A conversion asked of a disk opened read-only or without IO.
   openedWithoutIO = 1,
   // A conversion asked without a completion function.
   noCompletion = 2,
   // A conversion asked while the disk is stunned.
   stunned = 3,
   // The disk's size (`bytes`) is not a whole number of blocks, so no run could finish.
   sizeNotBlockMultiple = 4,
   // Another change of the sidecar is under way (a conversion setting up or running, a replay).
   sidecarBusy = 5,
   // `pendingOperation` is recorded and not done (`percent` of it, `bytes` reached, its journal
   // made for chunks of `chunkBytes`): `operation` cannot start before it ends.
   operationPending = 6,
   // The sidecar records a conversion whose operation (`pendingOperation`) nobody knows.
   sidecarDamaged = 7,
   // The sidecar holding the disk's key is not there (`status` TARVO_NOT_FOUND) or cannot be
   // read (any other `status`).
   sidecarMissing = 8,
   sidecarUnreadable = 9,
   // A run of `operation` stopped before the end of the disk at `percent` (`bytes` reached), in a
   // consistent state or not; `status` is what stopped it (TARVO_ABORTED: its requester asked).
   runHalted = 10,
   // The same, because the disk was closed under it.
   runHaltedForClose = 11,
   // A snapshot, grow, clone or migration refused until the conversion of `pendingOperation` ends.
   conversionInTheWay = 12,
};

struct TARVO_ReasonFacts {
   TARVO_Reason reason;
   uint32_t operation;         // the filter's code of the operation asked for or running
   uint32_t pendingOperation;  // the one recorded that stands in its way
   uint32_t percent;           // of the disk a recorded or halted run has reached
   uint64_t bytes;
   uint64_t chunkBytes;
   TARVO_Status status;
   uint32_t consistent;  // 1: a halted run left nothing half-written
};

extern "C" {
// Records `facts` as the latest reason of `disk`'s layer; the host reads it through its driver
// API (framework/tarvo_host.h). Callable from any thread, with any of the filter's locks held: it
// takes only a lock of its own and calls nothing back.
void TARVO_DiskReasonSet(TARVO_DiskHandle disk, const TARVO_ReasonFacts *facts);
}
