// A minimal loadable filter for the loader tests: passes every IO down and logs from its open.
#include "host/tarvo.h"

namespace {

TARVO_Status
PassOpen(TARVO_DiskHandle disk, const TARVO_DiskInfo *)
{
   TARVO_Log(TARVO_LOG_WARNING, "%s: opened %p\n", "PassOpen", (void *)disk);
   return TARVO_SUCCESS;
}

TARVO_DiskFilterCallbacks
MakeTable()
{
   TARVO_DiskFilterCallbacks t{};
   t.open = PassOpen;
   return t;
}
const TARVO_DiskFilterCallbacks kTable = MakeTable();

#ifdef TESTPASS_BROKEN
// A descriptor without a class, which the framework must refuse.
const TARVO_DiskFilterDescriptor kDescriptor = {"testbad", "ZDR", "1.0.0", nullptr, &kTable};
#define INIT_NAME testbad_TarvoInitDiskFilter
#else
const TARVO_DiskFilterDescriptor kDescriptor = {"testpass", "ZDR", "1.0.0", "testing", &kTable};
#define INIT_NAME testpass_TarvoInitDiskFilter
#endif

TARVO_Status
Query(void *a, void *c)
{
   return TARVO_QueryDiskFilter(a, &kDescriptor, c);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TARVO_Status
INIT_NAME(void *a, void *b, void *c)
{
   return TARVO_Init(a, b, Query, c);
}
