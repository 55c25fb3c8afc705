// The filter's allocation functions and the process-wide global heap.
//
// Local allocations take no lock: the framework's heaps are thread-safe, and localHeapBytesUsed is
// atomic because it only feeds the soft-limit choice, where a slightly stale value is harmless.
// The global heap, its user count and every allocation from or release to it are serialised by
// globalHeapMutex, which is taken with no other lock held and under which nothing else is locked.
//
// Keys out of core dumps: disk keys live in the filter's heaps and in the cipher contexts and key
// schedules that OpenSSL allocates itself with the process allocator, out of reach of any
// per-page exclusion, and copies pass through stacks that nobody wipes. So before the first
// private data record of the process exists (the first user of the global heap), the process is
// marked not dumpable (PR_SET_DUMPABLE 0), and it stays so: the kernel then writes no core file
// for it whatever the core limit or pattern, and users without CAP_SYS_PTRACE cannot attach to
// it or read its memory. It is not made dumpable again when the last disk closes, because a
// key's residue (a stack slot, a buffer OpenSSL released) may outlive the wipes.
#include "encryption/mem.h"

#include "encryption/private_data.h"
#include "host/checked_mutex.h"

#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>

namespace {

CheckedMutex globalHeapMutex = CHECKED_MUTEX_INITIALIZER;
// Guarded by globalHeapMutex; null while no disk holds it.
TARVO_HeapHandle globalHeap GUARDED_BY(globalHeapMutex) = nullptr;
uint32_t globalHeapUsers GUARDED_BY(globalHeapMutex) = 0;

void *
HeapAllocate(TARVO_HeapHandle heap, uint64_t size, uint64_t alignment)
{
   return alignment != 0 ? TARVO_HeapAllocateAligned(heap, size, alignment)
                         : TARVO_HeapAllocate(heap, size);
}

}  // namespace

void *
QuorvelAllocInt(QuorvelPrivateData *pd, uint64_t size, uint64_t alignment, bool useGlobal)
{
   void *p = nullptr;

   if (useGlobal) {
      CheckedMutexLock(&globalHeapMutex);
      p = HeapAllocate(globalHeap, size, alignment);
      CheckedMutexUnlock(&globalHeapMutex);
      return p;
   }
   p = HeapAllocate(pd->localHeap, size, alignment);
   if (p != nullptr) {
      pd->localHeapBytesUsed.fetch_add(size, std::memory_order_relaxed);
   }
   return p;
}

void *
Quorvel_Alloc(QuorvelPrivateData *pd, uint64_t size)
{
   return QuorvelAllocInt(pd, size, 0, false);
}

void *
Quorvel_AllocAligned(QuorvelPrivateData *pd, uint64_t size, uint64_t alignment)
{
   return QuorvelAllocInt(pd, size, alignment, false);
}

void
QuorvelFreeInt(QuorvelPrivateData *pd, void *p, uint64_t size, bool zero, bool useGlobal)
{
   if (p == nullptr) {
      return;
   }
   if (zero) {
      Quorvel_Zero(p, size);
   }
   if (useGlobal) {
      CheckedMutexLock(&globalHeapMutex);
      TARVO_HeapFree(globalHeap, p);
      CheckedMutexUnlock(&globalHeapMutex);
      return;
   }
   TARVO_HeapFree(pd->localHeap, p);
   pd->localHeapBytesUsed.fetch_sub(size, std::memory_order_relaxed);
}

void
Quorvel_Free(QuorvelPrivateData *pd, void *p, uint64_t size)
{
   QuorvelFreeInt(pd, p, size, false, false);
}

void
Quorvel_ZeroFree(QuorvelPrivateData *pd, void *p, uint64_t size)
{
   QuorvelFreeInt(pd, p, size, true, false);
}

void
Quorvel_Zero(void *p, uint64_t size)
{
   // explicit_bzero is a wipe the compiler may not drop as a dead store, even right before a free.
   explicit_bzero(p, size);
}

TARVO_Status
QuorvelCreateGlobalHeap(void)
{
   TARVO_Status status = TARVO_SUCCESS;

   CheckedMutexLock(&globalHeapMutex);
   if (globalHeapUsers == 0) {
      status = TARVO_HeapGlobalCreate(quorvelGlobalHeapSize, &globalHeap);
      if (status != TARVO_SUCCESS) {
         globalHeap = nullptr;
         CheckedMutexUnlock(&globalHeapMutex);
         // Logged under the creation that failed because of it; the user count stays 0, so the
         // next creation tries again.
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelCreateGlobalHeap failed with %u.\n",
                   "QuorvelCreatePrivateData", status);
         return status;
      }
   }
   if (globalHeapUsers == 0) {
      // Before any key of the new record exists.
      prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
   }
   globalHeapUsers++;
   CheckedMutexUnlock(&globalHeapMutex);
   return TARVO_SUCCESS;
}

void
QuorvelDestroyGlobalHeap(void)
{
   CheckedMutexLock(&globalHeapMutex);
   // An unpaired call must not wrap the count and keep a later creation from making the heap.
   if (globalHeapUsers == 0) {
      CheckedMutexUnlock(&globalHeapMutex);
      return;
   }
   globalHeapUsers--;
   if (globalHeapUsers == 0) {
      TARVO_HeapDestroy(globalHeap);
      globalHeap = nullptr;
   }
   CheckedMutexUnlock(&globalHeapMutex);
}
