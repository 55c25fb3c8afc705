// Telling the host why a request was refused or a run stopped (host/tarvo_reason.h). Each call
// sits beside the line the filter logs for it: the reason is said as well as logged.
#pragma once

#include "host/tarvo.h"
#include "host/tarvo_reason.h"

#include <stdint.h>

struct QuorvelPrivateData;

extern "C" {

// Tells `reason` for the disk of `pd` (null: nothing to tell it to) with the facts it carries:
// the operation asked for or running, the one recorded in its way, how far a recorded or halted
// run got (`reached` bytes of the disk's capacity, also as a percent), the chunk size its journal
// was made for, the status the filter returns and whether a halted run left nothing half-written.
// Takes no lock of the filter's; may be called with `mutex` held.
void QuorvelTellReason(const QuorvelPrivateData *pd, TARVO_Reason reason, uint32_t operation,
                       uint32_t pendingOperation, uint64_t reached, uint64_t chunkBytes,
                       TARVO_Status status, bool consistent);

// The same for a request that names no operation: only the reason and the status.
void QuorvelTellRefusal(const QuorvelPrivateData *pd, TARVO_Reason reason, TARVO_Status status);

}  // extern "C"
