// Sealed sidecars inside libtarvo.so.2.5: the cipher, the wrapper and the binding at disk
// creation. See seal.cpp for the record, the in-place protocols and what must hold.
#pragma once

#include "framework/internal.h"

namespace tarvo::internal {

// Called by Disk::Create before the disk is published: when a seal record is beside the image,
// finishes an interrupted seal or unseal, unwraps the sealing key through its provider (once) and
// puts the sealing wrapper on the disk's sidecar stack. TARVO_SUCCESS and nothing bound when the
// image has no record. A failure is logged once and kept for LastSealError().
TARVO_Status BindSealedSidecars(const DiskOptions &options, DiskCore *disk);

}  // namespace tarvo::internal
