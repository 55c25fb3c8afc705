// The filter's single property "AllowCleartextFilters", the environment answer about cleartext
// filters, the memory requirements, and the disk operations refused while a conversion exists.
//
// The property lives in the private data's `properties` list (handed out by properties get, never
// freed by the framework) and in bit 0 of the sidecar flags, from which open reads it back.
#pragma once

#include "host/tarvo.h"

#include <stdbool.h>

struct QuorvelPrivateData;

extern "C" {

// Reads AllowCleartextFilters from `props` into `*allowCleartext`: true only for exactly one record
// named exactly "AllowCleartextFilters" with the value exactly "True". A missing, repeated or
// unreadable property gives the default false. Always TARVO_SUCCESS.
TARVO_Status QuorvelPropertiesGetValues(TARVO_PropertyList props, bool *allowCleartext);

// The static property record that stands for `allowCleartext`; the private data's `properties`
// slot 0 points at one of the two.
TARVO_Property *QuorvelGetCleartextProperty(bool allowCleartext);

// Callback slots 5, 6, 8, 9, 10, 11, 13, 14 and 15.
TARVO_Status QuorvelDiskPropertiesSet(TARVO_DiskHandle disk, TARVO_PropertyList props);
void QuorvelDiskPropertiesGet(TARVO_DiskHandle disk, TARVO_PropertyList *out);
TARVO_Status QuorvelDiskPropertiesValid(TARVO_DiskHandle disk, TARVO_PropertyList props);
void QuorvelDiskEnvironmentValid(void *unused, TARVO_PropertyList props, TARVO_EnvList env);
void QuorvelDiskRequirements(TARVO_Requirements *req);
TARVO_Status QuorvelDiskSnapshot(TARVO_DiskHandle disk, const TARVO_Phase *phase);
TARVO_Status QuorvelDiskGrow(TARVO_DiskHandle disk);
TARVO_Status QuorvelDiskClone(TARVO_DiskHandle disk);
TARVO_Status QuorvelDiskVmMigration(TARVO_DiskHandle disk, const TARVO_Phase *phase);

}  // extern "C"
