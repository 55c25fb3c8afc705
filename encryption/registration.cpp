// Registration of the encryption filter: the entry point the framework looks up by name, the query
// function it hands back, and the constant descriptor with its callback table.
//
// Registration holds no state: the entry point may run whenever the framework loads the plug-in,
// and everything per disk starts at attach or open.
#include "encryption/bipe/bipe.h"
#include "encryption/export.h"
#include "encryption/io/io.h"
#include "encryption/lifecycle.h"
#include "encryption/properties.h"
#include "host/tarvo.h"

extern "C" {
QUORVEL_EXPORT TARVO_Status zendrelquorvel_TarvoInitDiskFilter(void *a, void *b, void *c);
}  // extern "C"

namespace {

// Slots 4, 7, 12, 21 to 24, 26 and 27 stay empty. Slot 7 (properties free) is empty because the
// list properties get hands out belongs to the disk's private data and needs no release.
const TARVO_DiskFilterCallbacks quorvelCallbacks = {
    .attach = QuorvelDiskAttach,
    .detach = QuorvelDiskDetach,
    .open = QuorvelDiskOpen,
    .close = QuorvelDiskClose,
    .slot4 = nullptr,
    .propertiesSet = QuorvelDiskPropertiesSet,
    .propertiesGet = QuorvelDiskPropertiesGet,
    .propertiesFree = nullptr,
    .propertiesValid = QuorvelDiskPropertiesValid,
    .environmentValid = QuorvelDiskEnvironmentValid,
    .requirements = QuorvelDiskRequirements,
    .snapshot = QuorvelDiskSnapshot,
    .slot12 = nullptr,
    .grow = QuorvelDiskGrow,
    .clone = QuorvelDiskClone,
    .vmMigration = QuorvelDiskVmMigration,
    .ioStart = QuorvelDiskIOStart,
    .ioAbort = QuorvelDiskIOAbort,
    .iosReset = QuorvelDiskIOsReset,
    .stun = QuorvelDiskStun,
    .unstun = QuorvelDiskUnstun,
    .slot21 = nullptr,
    .slot22 = nullptr,
    .slot23 = nullptr,
    .slot24 = nullptr,
    .privateOp = QuorvelDiskPrivateOp,
    .slot26 = nullptr,
    .slot27 = nullptr,
};

const TARVO_DiskFilterDescriptor quorvelDescriptor = {
    .name = "zendrelquorvel",
    .vendor = "ZDR",
    .version = "1.0.0-1.linux-x86_64",
    .filterClass = "encryption",
    .callbacks = &quorvelCallbacks,
};

// Handed to TARVO_Init; the framework calls it to receive the descriptor.
TARVO_Status
QuorvelQueryDiskFilter(void *a, void *c)
{
   return TARVO_QueryDiskFilter(a, &quorvelDescriptor, c);
}

}  // namespace

TARVO_Status
zendrelquorvel_TarvoInitDiskFilter(void *a, void *b, void *c)
{
   return TARVO_Init(a, b, QuorvelQueryDiskFilter, c);
}
