// The exported accessors of the per-disk record. Creation and destruction are part of the disk
// lifecycle.
#include "encryption/private_data.h"

TARVO_DiskHandle
Quorvel_GetDiskHandle(QuorvelPrivateData *pd)
{
   return pd->diskHandle;
}

QuorvelSidecarState *
Quorvel_GetSidecarState(QuorvelPrivateData *pd)
{
   return pd->sidecarState;
}
