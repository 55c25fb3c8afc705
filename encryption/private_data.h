// The encryption filter's per-disk record, QuorvelPrivateData.
//
// One record per open disk (plus short-lived ones for attach and for a detach of a closed disk). It
// is allocated from the disk's own local heap and owns everything of its disk: the local heap, the
// work group, the crypto state, the sidecar state, the in-flight IO queue and, while a conversion
// exists, the BIPE states. It is destroyed only after the disk's work group has drained.
//
// Locking: `mutex` guards the IO queue (ioQueueHead, ioQueueTailLink) and every IO record's
// reference count, bipeGlobalState and the state inside it, the bipePrivateState hand-over,
// sidecarBeingModified, diskDecrypted, stunCount and the crypto states' reference counts. The
// global heap mutex is never taken while `mutex` is held. Fields above `mutex` are set at creation
// and read without a lock afterwards, except localHeapBytesUsed (atomic) and the replay fields
// (serialised by replaySem).
#pragma once

#include "encryption/export.h"
#include "host/tarvo.h"

#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stdint.h>

#include <atomic>

struct QuorvelSidecarState;
struct QuorvelBIPEPrivateState;
struct QuorvelBIPEGlobalState;
struct QuorvelIOData;
struct QuorvelCryptoState;

struct QuorvelPrivateData {
   TARVO_DiskHandle diskHandle;  // the disk (this filter's layer of it) the record belongs to
   // How IO start hands crypto work to workers: 0 always a worker, 2 a random choice per IO, any
   // other value never. 1 at creation.
   uint32_t ioWorkerMode;
   TARVO_WorkGroupHandle workGroup;  // made with a count of 4; runs the IO and BIPE work items
   TARVO_HeapHandle localHeap;       // the disk's own heap (quorvelLocalHeapSize bytes); owns this record
   uint64_t capacity;                // disk size in bytes; the end of the range a conversion covers
   // Bytes handed out by QuorvelAllocInt from localHeap and not yet given back; changed from many
   // threads without a lock (relaxed is enough: it only feeds the soft-limit choice).
   std::atomic<uint64_t> localHeapBytesUsed;
   uint64_t localHeapSoftLimit;  // dupe buffers that would pass this come from the global heap
   bool isNoIOOpen;              // opened NOIO (info flags bit 0)
   bool isReadOnlyOpen;          // opened RDONLY (info flags bit 1)
   // The list handed out by properties get: slot 0 points at one of two static property records,
   // slot 1 is always null (the list terminator).
   TARVO_Property *properties[2];
   QuorvelSidecarState *sidecarState;          // owned; the disk's sidecar and its key section
   QuorvelBIPEPrivateState *bipePrivateState;  // owned while a run is started; null when none
   // Initial value 1; held while a replay or reconciliation of backup data runs. A semaphore, not
   // a mutex: unstun takes it and the replay's completion gives it back on another thread. A close
   // that tears the disk down takes it and never gives it back.
   sem_t replaySem;
   bool readOnlyReplayLoaded;    // the read-only replay overlay is in readOnlyReplayBuffer
   void *readOnlyReplayBuffer;   // owned; bipeChunkSize bytes of backup data, null when none
   uint64_t readOnlyReplayLength;  // bytes of backup data in readOnlyReplayBuffer
   pthread_mutex_t mutex;          // guards everything below (see the top of this file)
   QuorvelIOData *ioQueueHead;     // first in-flight IO record, null when the queue is empty
   // The link field of the last record, or &ioQueueHead when the queue is empty: O(1) append and
   // removal.
   QuorvelIOData **ioQueueTailLink;
   QuorvelCryptoState *cryptoState;  // the disk key; a finished recrypt replaces it
   QuorvelBIPEGlobalState *bipeGlobalState;  // owned; the conversion run state, null when none
   bool sidecarBeingModified;  // a properties set, BIPE run or reconciliation is changing the sidecar
   bool diskDecrypted;         // a decrypt covered the whole disk: close deletes the sidecar
   int32_t stunCount;          // stun nesting; 1 at creation, so a disk is stunned until its first unstun
   // A setup has handed out (or is building) a run's records and QuorvelBIPEStart has not taken
   // them yet: unstun must not replay beside that run, which rewrites an unfinished chunk itself.
   bool bipeStartPending;
};

extern "C" {

// Exported accessors.
QUORVEL_EXPORT TARVO_DiskHandle Quorvel_GetDiskHandle(QuorvelPrivateData *pd);
QUORVEL_EXPORT QuorvelSidecarState *Quorvel_GetSidecarState(QuorvelPrivateData *pd);

}  // extern "C"
