// Memory of the encryption filter: every allocation comes from a framework heap, never from the
// process allocator.
//
// Each disk has a local heap of its own; one global heap shared by every disk of the process takes
// the dupe buffers of guest IOs that would push a disk past its soft limit. The global heap exists
// while at least one private data record holds a user of it.
//
// Locking: the global heap, its user count and every allocation from or release to it are
// serialised by one process-wide mutex, which is never taken with a disk's `mutex` held and under
// which nothing else is locked. The local heap is used without the filter's locks.
#pragma once

#include "encryption/export.h"
#include "host/tarvo.h"

#include <stdbool.h>
#include <stdint.h>

struct QuorvelPrivateData;

// Size of each disk's local heap; also reported as requiredStaticMemory.
inline constexpr uint64_t quorvelLocalHeapSize = 0x3000000;
// 90 % of the local heap, rounded down: the initial localHeapSoftLimit.
inline constexpr uint64_t quorvelLocalHeapSoftLimit = 45298483;
// Size of the process-wide global heap; also reported as requiredGlobalStaticMemory.
inline constexpr uint64_t quorvelGlobalHeapSize = 0x10000000;

static_assert(quorvelLocalHeapSoftLimit == quorvelLocalHeapSize * 9 / 10, "90 % of the local heap");

extern "C" {

// From the local heap (useGlobal false; the bytes are counted in localHeapBytesUsed) or the global
// heap (useGlobal true). alignment 0 means none. Null on exhaustion, with no accounting change and
// nothing logged.
void *QuorvelAllocInt(QuorvelPrivateData *pd, uint64_t size, uint64_t alignment, bool useGlobal);
QUORVEL_EXPORT void *Quorvel_Alloc(QuorvelPrivateData *pd, uint64_t size);
QUORVEL_EXPORT void *Quorvel_AllocAligned(QuorvelPrivateData *pd, uint64_t size,
                                          uint64_t alignment);

// `size` and `useGlobal` must be those of the allocation. Null is ignored. With `zero` the memory
// is wiped before it goes back.
void QuorvelFreeInt(QuorvelPrivateData *pd, void *p, uint64_t size, bool zero, bool useGlobal);
QUORVEL_EXPORT void Quorvel_Free(QuorvelPrivateData *pd, void *p, uint64_t size);
QUORVEL_EXPORT void Quorvel_ZeroFree(QuorvelPrivateData *pd, void *p, uint64_t size);

// Writes `size` zero bytes at p with stores the compiler cannot remove, even when p is freed next.
QUORVEL_EXPORT void Quorvel_Zero(void *p, uint64_t size);

// Takes one user of the global heap, creating the heap when there is none. On failure nothing is
// taken, so the next call tries to create it again.
TARVO_Status QuorvelCreateGlobalHeap(void);
// Drops one user; the last user destroys the heap.
void QuorvelDestroyGlobalHeap(void);

}  // extern "C"
