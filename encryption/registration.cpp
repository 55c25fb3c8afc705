// Registration of the encryption filter: the entry point the framework looks up by name, the query
// function it hands back, and the constant descriptor with its callback table.
//
// Registration holds no state: the entry point may run whenever the framework loads the plug-in,
// and everything per disk starts at attach or open.
#include "encryption/export.h"
#include "host/tarvo.h"

// The callbacks live in the lifecycle, properties, IO and conversion files. They are declared weak
// here so that the plug-in loads with an empty slot while one of them does not exist yet; each
// slot fills itself once its function is linked in. The weak declarations go once every callback
// exists.
extern "C" {
__attribute__((weak)) TARVO_Status QuorvelDiskAttach(TARVO_DiskHandle disk,
                                                     const TARVO_DiskInfo *info,
                                                     TARVO_PropertyList props);
__attribute__((weak)) TARVO_Status QuorvelDiskDetach(TARVO_DiskHandle disk,
                                                     const TARVO_DetachInfo *detach);
__attribute__((weak)) TARVO_Status QuorvelDiskOpen(TARVO_DiskHandle disk,
                                                   const TARVO_DiskInfo *info);
__attribute__((weak)) TARVO_Status QuorvelDiskClose(TARVO_DiskHandle disk);
__attribute__((weak)) TARVO_Status QuorvelDiskPropertiesSet(TARVO_DiskHandle disk,
                                                            TARVO_PropertyList props);
__attribute__((weak)) void QuorvelDiskPropertiesGet(TARVO_DiskHandle disk,
                                                    TARVO_PropertyList *out);
__attribute__((weak)) TARVO_Status QuorvelDiskPropertiesValid(TARVO_DiskHandle disk,
                                                              TARVO_PropertyList props);
__attribute__((weak)) void QuorvelDiskEnvironmentValid(void *unused, TARVO_PropertyList props,
                                                       TARVO_EnvList env);
__attribute__((weak)) void QuorvelDiskRequirements(TARVO_Requirements *req);
__attribute__((weak)) TARVO_Status QuorvelDiskSnapshot(TARVO_DiskHandle disk,
                                                       const TARVO_Phase *phase);
__attribute__((weak)) TARVO_Status QuorvelDiskGrow(TARVO_DiskHandle disk);
__attribute__((weak)) TARVO_Status QuorvelDiskClone(TARVO_DiskHandle disk);
__attribute__((weak)) TARVO_Status QuorvelDiskVmMigration(TARVO_DiskHandle disk,
                                                          const TARVO_Phase *phase);
__attribute__((weak)) TARVO_Status QuorvelDiskIOStart(TARVO_DiskHandle disk, TARVO_IO *io);
__attribute__((weak)) TARVO_Status QuorvelDiskIOAbort(TARVO_DiskHandle disk, TARVO_IO *io);
__attribute__((weak)) void QuorvelDiskIOsReset(TARVO_DiskHandle disk, uint64_t resetId);
__attribute__((weak)) TARVO_Status QuorvelDiskStun(TARVO_DiskHandle disk);
__attribute__((weak)) QUORVEL_EXPORT void QuorvelDiskUnstun(TARVO_DiskHandle disk);
__attribute__((weak)) TARVO_Status QuorvelDiskPrivateOp(TARVO_DiskHandle disk,
                                                        const TARVO_PrivateOpRequest *req);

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
