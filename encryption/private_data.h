// The encryption filter's per-disk record, QuorvelPrivateData.
//
// One record per open disk (plus short-lived ones for attach and for a detach of a closed disk). It
// is allocated from the disk's own local heap and owns everything of its disk: the local heap, the
// work group, the crypto state, the sidecar state, the in-flight IO queue and, while a conversion
// exists, the BIPE states. It is destroyed only after the disk's work group has drained.
//
// ==== Locking: the plug-in's lock table ===========================================================
//
// Every other lock comment of the filter points here. In debug and sanitizer builds
// (TARVO_LOCK_CHECKS) every mutex below is error-checking, and every function named "...Locked"
// (or documented as called with a lock held) first asserts that its caller holds that lock
// (host/checked_mutex.h), so a break of this table aborts at once. The clang-tsa build checks the
// table at compile time as well: the fields below are GUARDED_BY their lock and the "...Locked"
// functions REQUIRES it (host/thread_safety.h). The conversion's global state cannot name the
// disk's `mutex` either: its fields are reached only through the guarded pointer, as
// pd->bipeGlobalState->field, so the analysis checks each access as it checks bipeRun's (bipe.h).
// An IO record's queue fields are guarded by the lock of the part the record names by number,
// which the analysis cannot name; the runtime assertions check those.
//
// | Lock                        | Scope   | Guards                                                  |
// |---|---|---|
// | `mutex`                     | disk    | bipeGlobalState and every field of the record it points |
// |                             |         | to (the fence, the chunk, the operation and new key,    |
// |                             |         | the read-ahead window, stopCond), each reached as       |
// |                             |         | pd->bipeGlobalState->field; bipePrivateState (the       |
// |                             |         | pointer; its record's fields are the run's steps' own); |
// |                             |         | bipeRun (the run record) and all its fields;            |
// |                             |         | cryptoState; stunCount; decryptChunkSize                |
// | `ioQueueParts[k].mutex`     | disk    | queue part k (head, tailLink) and its records' links,   |
// |                             |         | refCount, inQueue, holdsCryptoRefs and resetTaken       |
// | `stopCond` (with `mutex`)   | run     | the close handshake with a running conversion (bipe.h)  |
// | `replaySem` (a semaphore)   | disk    | a replay write in flight; close waits on it             |
// | `aheadDone` (a semaphore,   | run     | the private state's read-ahead fields and buffers while |
// |  in the private state)      |         | a read-ahead is in flight: its completion posts it, the |
// |                             |         | hard update waits for it before touching them (bipe.h)  |
// | globalHeapMutex (mem.cpp)   | process | the global heap and its user count                      |
// | liveStatesMutex (crypto)    | process | the list of live crypto states                          |
// | bindMutex (crypto binding)  | process | the one-time binding of OpenSSL                         |
//
// Lock order: `mutex`, then one part's lock; never two parts at once. The three process-wide
// mutexes are leaves: none is taken with `mutex` or a part's lock held, and nothing is locked
// under them.
//
// Without a lock, by design:
// - Crypto-state reference counts are atomic: taken under whatever lock the holder has (or none)
//   and given back after unlocking, so that the last release frees the state outside every lock.
// - bipeGlobalState is stored atomically, with `mutex` held (QuorvelIODataSetConversionLocked),
//   and the IO path loads it atomically under its part's lock alone to choose its way (the pointer
//   only: it reads no field of the record without `mutex`). While it is null an IO is queued and
//   unqueued under its part's lock alone and reads cryptoState there: cryptoState changes only at
//   the end of a recrypt, under `mutex`, while the conversion record exists. While it is set, every queue change also holds `mutex`, so the fence (bipe/fence.h)
//   and a run fencing a chunk see every IO that could overlap it; the setup that sets it takes and
//   gives back every part's lock after the store, so an IO that saw no conversion has left its
//   part before the run looks at the queue.
// - A record's queue part is the one of the CPU that created it (false_sharing.h), kept for the
//   record's life, so an IO released on another CPU still takes its own part's lock.
// - localHeapBytesUsed is counted in atomic parts by CPU; the fields above `mutex` are set at
//   creation and read without a lock afterwards, except the replay fields (serialised by replaySem,
//   and published to guest IO by lifting the fence under `mutex`).
//
// Under `mutex` only this is done: reading and changing what it guards, walking the IO queue,
// short log lines, signalling stopCond, releasing a halted run's private state to the local heap,
// and two framework calls on purpose: TARVO_WorkQueue of a run's next step (queued under the lock,
// so that a stun or close that takes it next finds the chain in the work group; the framework's
// queueing takes only the work group's own lock), and the used-extent scan of a turn (read under
// the lock, so that a guest write landing between the scan and the fence cannot be skipped as
// unused space). Never under `mutex` or a part's lock: sidecar IO, OpenSSL (the cipher, key
// generation, freeing a crypto state), submitting guest or conversion IO, the requester's progress
// and completion functions, the global heap, and any wait but stopCond's.
#pragma once

#include "encryption/bipe/run.h"
#include "encryption/export.h"
#include "encryption/false_sharing.h"
#include "host/checked_mutex.h"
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

// Parts of the disk's IO queue, each with its own lock; a record goes to the part of the CPU that
// created it.
inline constexpr uint32_t quorvelIOQueueParts = 16;

// One part of the IO queue (see the lock table above). Valid as value-initialised: empty, with an
// unlocked mutex.
// Each part lies apart from its neighbours (false_sharing.h): threads on different parts lock them
// at once.
struct alignas(quorvelFalseSharingSpan) QuorvelIOQueuePart {
   CheckedMutex mutex = CHECKED_MUTEX_INITIALIZER;  // guards this part and its records
   // First record of the part, null when empty.
   QuorvelIOData *head GUARDED_BY(mutex) = nullptr;
   // The last record's next field; null when empty.
   QuorvelIOData **tailLink GUARDED_BY(mutex) = nullptr;
};

// A count of bytes changed from many threads at once (the local heap's bytes in use). One shared
// atomic would put one cache line under every allocation and release of every IO, so each thread
// counts in the part of the CPU it runs on (false_sharing.h), and a part moves its running total
// into `shared` only once it has drifted more than `slack` from what it last moved there. load() is
// exact (the sum of the parts); `shared` is within parts * slack of it, which is all the
// soft-limit choice needs until the count comes that close to the limit. It reads like the
// std::atomic it replaces.
struct QuorvelBytesUsed {
   static constexpr uint32_t parts = 16;
   static constexpr int64_t slack = 1 << 20;
   // Each part, and `shared`, apart from everything else (false_sharing.h).
   struct alignas(quorvelFalseSharingSpan) Part {
      std::atomic<int64_t> bytes{
          0};  // this part's changes (negative when others' bytes were freed here)
      std::atomic<int64_t> moved{0};  // the share of `bytes` already added to `shared`
   };
   alignas(quorvelFalseSharingSpan) std::atomic<int64_t> shared{0};
   Part part[parts];

   static uint32_t
   CpuPart()
   {
      return TarvoCpuPart(parts);
   }
   void
   fetch_add(uint64_t n, std::memory_order = std::memory_order_seq_cst)
   {
      Change(int64_t(n));
   }
   void
   fetch_sub(uint64_t n, std::memory_order = std::memory_order_seq_cst)
   {
      Change(-int64_t(n));
   }
   void
   Change(int64_t n)
   {
      Part &p = part[CpuPart()];
      int64_t now = p.bytes.fetch_add(n, std::memory_order_relaxed) + n;
      int64_t moved = p.moved.load(std::memory_order_relaxed);
      if ((now - moved > slack || moved - now > slack) &&
          p.moved.compare_exchange_strong(moved, now, std::memory_order_relaxed)) {
         shared.fetch_add(now - moved, std::memory_order_relaxed);
      }
   }
   uint64_t
   load(std::memory_order = std::memory_order_seq_cst) const
   {
      int64_t sum = 0;
      for (const Part &p : part) {
         sum += p.bytes.load(std::memory_order_relaxed);
      }
      return sum > 0 ? uint64_t(sum) : 0;
   }
   // True when the count plus `more` is above `limit`; reads every part only near the limit.
   bool
   Exceeds(uint64_t more, uint64_t limit) const
   {
      int64_t rough = shared.load(std::memory_order_relaxed);
      uint64_t high = (rough > 0 ? uint64_t(rough) : 0) + uint64_t(parts) * uint64_t(slack);
      if (high + more <= limit) {
         return false;
      }
      return load() + more > limit;
   }
   QuorvelBytesUsed &
   operator=(uint64_t n)
   {
      for (Part &p : part) {
         p.bytes.store(0, std::memory_order_relaxed);
         p.moved.store(0, std::memory_order_relaxed);
      }
      part[0].bytes.store(int64_t(n), std::memory_order_relaxed);
      part[0].moved.store(int64_t(n), std::memory_order_relaxed);
      shared.store(int64_t(n), std::memory_order_relaxed);
      return *this;
   }
};

struct QuorvelPrivateData {
   TARVO_DiskHandle diskHandle;  // the disk (this filter's layer of it) the record belongs to
   // How IO start hands crypto work to workers: 0 always a worker, 2 a random choice per IO, any
   // other value never. 1 at creation.
   uint32_t ioWorkerMode;
   TARVO_WorkGroupHandle workGroup;  // made with a count of 4; runs the IO and BIPE work items
   // The disk's own heap (quorvelLocalHeapSize bytes); owns this record.
   TARVO_HeapHandle localHeap;
   uint64_t capacity;  // disk size in bytes; the end of the range a conversion covers
   // Bytes handed out by QuorvelAllocInt from localHeap and not yet given back; changed from many
   // threads without a lock (it only feeds the soft-limit choice), in parts by CPU.
   QuorvelBytesUsed localHeapBytesUsed;
   uint64_t localHeapSoftLimit;  // dupe buffers that would pass this come from the global heap
   bool isNoIOOpen;              // opened NOIO (info flags bit 0)
   bool isReadOnlyOpen;          // opened RDONLY (info flags bit 1)
   // The list handed out by properties get: slot 0 points at one of two static property records,
   // slot 1 is always null (the list terminator).
   TARVO_Property *properties[2];
   QuorvelSidecarState *sidecarState;          // owned; the disk's sidecar and its key section
   // Initial value 1; held while a replay or reconciliation of backup data runs. A semaphore, not
   // a mutex: unstun takes it and the replay's completion gives it back on another thread. A close
   // that tears the disk down takes it and never gives it back.
   sem_t replaySem;
   bool readOnlyReplayLoaded;      // the read-only replay overlay is in readOnlyReplayBuffer
   void *readOnlyReplayBuffer;     // owned; bipeChunkSize bytes of backup data, null when none
   uint64_t readOnlyReplayLength;  // bytes of backup data in readOnlyReplayBuffer
   CheckedMutex mutex;  // guards everything below but ioQueueParts (the lock table above)
   // The disk key; a finished recrypt replaces it.
   QuorvelCryptoState *cryptoState GUARDED_BY(mutex);
   // Owned; the conversion's global state, null when none. Its fields are reached only as
   // pd->bipeGlobalState->field, so the analysis checks every access against the lock (the record
   // cannot name it). Also loaded atomically without the lock by the IO path
   // (QuorvelIOQueueConversion), which only tests it for null there.
   QuorvelBIPEGlobalState *bipeGlobalState GUARDED_BY(mutex) PT_GUARDED_BY(mutex);
   // Owned while a run is started; null when none. Set (start) and cleared (halt) under the lock;
   // the record's own fields are the run's steps' own, touched without it (bipe.h).
   QuorvelBIPEPrivateState *bipePrivateState GUARDED_BY(mutex);
   // The conversion's run record (bipe/run.h): the run's state and phase and the conversion's
   // flags, kept here because some outlive a run and a conversion (the sidecar's owner, a whole
   // decrypt); reached only as pd->bipeRun.field, so the analysis build checks each access.
   QuorvelBIPERun bipeRun GUARDED_BY(mutex);
   // Stun nesting; 1 at creation, so a disk is stunned until its first unstun.
   int32_t stunCount GUARDED_BY(mutex);
   // The chunk size a sized decrypt request asked for: the next detach's decrypt begins with it
   // (a decrypt already begun keeps the one its journal records). 0 for the default.
   uint64_t decryptChunkSize GUARDED_BY(mutex);
   // The in-flight IO records, in parts by creating CPU, each with its own lock (the lock table).
   QuorvelIOQueuePart ioQueueParts[quorvelIOQueueParts];
};

extern "C" {

// Exported accessors.
QUORVEL_EXPORT TARVO_DiskHandle Quorvel_GetDiskHandle(QuorvelPrivateData *pd);
QUORVEL_EXPORT QuorvelSidecarState *Quorvel_GetSidecarState(QuorvelPrivateData *pd);

}  // extern "C"

// Last: the queue's declarations name fields of the record above in their lock annotations, and
// every user of the record has them, as before.
#include "encryption/io/queue.h"
