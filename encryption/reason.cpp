#include "encryption/reason.h"

#include "encryption/private_data.h"

#include <dlfcn.h>

namespace {

using ReasonSetFn = void (*)(TARVO_DiskHandle, const TARVO_ReasonFacts *);

// Looked up at run time in the framework that gave us TARVO_Log, never linked: a link-time
// reference, even a weak one, makes the loader require the version node, and a host without our
// reason extension would then refuse to load the filter. Without it the host only misses the
// facts; the log lines are there either way.
ReasonSetFn
LookUpReasonSet()
{
   Dl_info info = {};
   void *handle = nullptr;
   void *symbol = nullptr;

   if (dladdr(reinterpret_cast<void *>(&TARVO_Log), &info) == 0 || info.dli_fname == nullptr) {
      return nullptr;
   }
   handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
   if (handle == nullptr) {
      return nullptr;
   }
   symbol = dlvsym(handle, "TARVO_DiskReasonSet", "ZENDREL_TARVO_REASON_2.5");
   // Only the reference our dlopen took goes: the framework stays loaded, we link it.
   dlclose(handle);
   return reinterpret_cast<ReasonSetFn>(symbol);
}

}  // namespace

extern "C" {

void
QuorvelTellReason(const QuorvelPrivateData *pd, TARVO_Reason reason, uint32_t operation,
                  uint32_t pendingOperation, uint64_t reached, uint64_t chunkBytes,
                  TARVO_Status status, bool consistent)
{
   static const ReasonSetFn reasonSet = LookUpReasonSet();
   TARVO_ReasonFacts facts = {};

   if (pd == nullptr || pd->diskHandle == nullptr || reasonSet == nullptr) {
      return;
   }
   facts.reason = reason;
   facts.operation = operation;
   facts.pendingOperation = pendingOperation;
   facts.bytes = reached;
   facts.percent = pd->capacity == 0 || reached >= pd->capacity
                       ? (reached == 0 ? 0 : 100)
                       : static_cast<uint32_t>(reached * 100 / pd->capacity);
   facts.chunkBytes = chunkBytes;
   facts.status = status;
   facts.consistent = consistent ? 1 : 0;
   reasonSet(pd->diskHandle, &facts);
}

void
QuorvelTellRefusal(const QuorvelPrivateData *pd, TARVO_Reason reason, TARVO_Status status)
{
   QuorvelTellReason(pd, reason, 0, 0, 0, 0, status, true);
}

}  // extern "C"
