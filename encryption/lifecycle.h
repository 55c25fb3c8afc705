// Per-disk private data creation and destruction, and the four lifecycle callbacks of the
// encryption filter: attach, detach, open and close.
//
// Attach and a detach of a closed disk build a short-lived private data record that is never set
// on the disk; open builds the record that lives until close. Creation unwinds exactly what it
// made when a step fails, so a failed attach, open or detach leaves nothing in memory.
#pragma once

#include "host/tarvo.h"

#include <stdbool.h>

struct QuorvelPrivateData;

extern "C" {

// Builds a private data record with its local heap, a user of the global heap, its work group,
// crypto state (no key yet) and sidecar state (closed). `info` may be null (detach of a closed
// disk); then the open-mode flags are false and `capacity` is 0. `*out` is written only on success.
TARVO_Status QuorvelCreatePrivateData(TARVO_DiskHandle disk, const TARVO_DiskInfo *info,
                                      QuorvelPrivateData **out);
// Waits for the disk's work group, then releases everything the record owns and the record itself.
// Neither closes nor writes the sidecar.
void QuorvelDestroyPrivateData(QuorvelPrivateData *pd);

// The body of attach on a freshly created private data record: a new key, the sidecar written with
// it and with the AllowCleartextFilters flag from `props` and, unless the disk is new, a request for
// an in-place encrypt. Leaves the sidecar closed on every path.
TARVO_Status QuorvelDiskAttachInt(QuorvelPrivateData *pd, bool isNewDisk, TARVO_PropertyList props);

// Callback slots 0 to 3.
TARVO_Status QuorvelDiskAttach(TARVO_DiskHandle disk, const TARVO_DiskInfo *info,
                               TARVO_PropertyList props);
TARVO_Status QuorvelDiskDetach(TARVO_DiskHandle disk, const TARVO_DetachInfo *detach);
TARVO_Status QuorvelDiskOpen(TARVO_DiskHandle disk, const TARVO_DiskInfo *info);
TARVO_Status QuorvelDiskClose(TARVO_DiskHandle disk);

}  // extern "C"
