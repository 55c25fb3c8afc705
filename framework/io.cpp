// IO records and their way through a disk's filter stack.
//
// An IO enters the stack at the top (guest IOs) or just below the filter that submitted it
// (filter-owned IOs) and visits each layer's IO start in order: TARVO_SUCCESS passes it on
// unchanged, TARVO_ASYNC hands it to the filter (which later completes it or continues it down),
// any other status completes it with that status. Past the bottom it goes to the engine.
//
// A filter may complete or continue an IO from another thread before its IO start has returned
// TARVO_ASYNC; the record's mutex and phase make that safe: the request is noted and carried out
// once the callback has returned. The record's mutex is never held while filter code runs.
// A filter-owned IO never completes inside the TARVO_DiskIOSubmit call that sent it.
#include "framework/internal.h"

#include <new>

namespace tarvo::internal {

TARVO_Disk *
CheckedLayer(TARVO_DiskHandle disk, const char *operation)
{
   if (disk == nullptr || disk->magic != kLayerMagic) {
      HostLog(TARVO_LOG_ERROR, "%s: %p is not a disk handle.\n", operation, (void *)disk);
      return nullptr;
   }
   return disk;
}

// Steps back kHeaderSize bytes from the IO and compares the magic there, so a non-null `io` must
// have readable memory in front of it. NewIORecord writes the magic and DeleteIORecord clears it.
IOHeader *
CheckedHeader(TARVO_IO *io)
{
   if (io == nullptr) {
      return nullptr;
   }
   IOHeader *h = HeaderOf(io);
   if (h->magic != kIOMagic) {
      return nullptr;
   }
   return h;
}

// Lays out one block: header, then TARVO_IO, then `count` elements. `count` may be 0. Returns null
// when memory runs out. DeleteIORecord must release the block, because it picks the matching
// deallocator from the heap stored here.
IOHeader *
NewIORecord(DiskCore *disk, TARVO_Disk *owner, TARVO_HeapHandle heap, uint32_t count)
{
   // kHeaderSize is the header size rounded up to a multiple of 64 (a 200-byte header would take
   // 256), so in a 64-aligned block the TARVO_IO starts on a 64-byte boundary too.
   size_t bytes = kHeaderSize + sizeof(TARVO_IO) + size_t(count) * sizeof(TARVO_IOElement);
   void *mem = nullptr;
   if (heap != nullptr) {
      mem = HeapAlloc(heap, bytes, 16, false);
   } else {
      mem = ::operator new(bytes, std::align_val_t(64), std::nothrow);
   }
   if (mem == nullptr) {
      return nullptr;
   }
   // Without an initializer the plain fields start out indeterminate, so the routing and engine
   // fields are set one by one below; a new field that is read before its first write needs its
   // line here as well.
   auto *h = new (mem) IOHeader;
   h->magic = kIOMagic;
   h->disk = disk;
   h->owner = owner;
   h->heap = heap;
   h->guest = nullptr;
   h->fn = nullptr;
   h->fnData = nullptr;
   h->capacity = count;
   h->inFlightShard = 0;
   h->phase = IOPhase::Idle;
   h->at = nullptr;
   h->pendingComplete = false;
   h->pendingContinue = false;
   h->pendingStatus = TARVO_SUCCESS;
   h->engineNext = nullptr;
   h->enginePrev = nullptr;
   h->engineState = 0;
   h->engineWorker = nullptr;
   TARVO_IO *io = IOOf(h);
   memset(static_cast<void *>(io), 0, sizeof(TARVO_IO) + size_t(count) * sizeof(TARVO_IOElement));
   // Has to follow the memset, which clears the TARVO_IO and its elements.
   io->elementCount = count;
   return h;
}

void
DeleteIORecord(IOHeader *h)
{
   // Copied out first, since the header that holds it is destroyed before the memory goes back.
   TARVO_HeapHandle heap = h->heap;
   delete h->guest;
   h->magic = 0;
   h->~IOHeader();
   if (heap != nullptr) {
      HeapRelease(heap, h);
   } else {
      ::operator delete(static_cast<void *>(h), std::align_val_t(64));
   }
}

// Marks the record done, runs the guest's or the filter's callback on the calling thread, and only
// then takes the IO out of the in-flight count, so a close that waits for the counts also waits
// for the callback to return.
void
FinishIO(IOHeader *h, TARVO_Status status)
{
   DiskCore *disk = h->disk;
   {
      std::lock_guard<std::mutex> lock(h->mutex);
      h->phase = IOPhase::Done;
      h->at = nullptr;
   }
   TARVO_IO *io = IOOf(h);
   bool guest = h->guest != nullptr;
   // Kept in a local because the callback may free the record, or submit it again, which would
   // overwrite the field with another part. LeaveInFlight must get the part this run was counted
   // in.
   uint32_t shard = h->inFlightShard;
   if (guest) {
      // The host may free the record inside done, so nothing of it is used afterwards.
      IODoneFn done = std::move(h->guest->done);
      h->guest->done = nullptr;
      if (done) {
         done(status);
      }
   } else {
      TARVO_IOCompletionFn fn = h->fn;
      void *data = h->fnData;
      TARVO_Disk *owner = h->owner;
      if (fn != nullptr) {
         // The completion is filter code, so its log lines should carry the owner's name whatever
         // thread it runs on.
         FilterScope scope(owner->filter);
         fn(owner, io, data, status);
      } else {
         HostLog(TARVO_LOG_WARNING,
                 "TARVO_DiskIOSubmit: IO %p of %s completed with %u but has no completion "
                 "function.\n",
                 (void *)io, owner->filter->name.c_str(), status);
      }
   }
   LeaveInFlight(disk, shard, guest);
}

namespace {

// With `defer` the completion runs later on a framework thread, outside the caller's stack;
// otherwise it runs before this returns. Call it without the record's mutex, which FinishIO takes
// itself.
void
Finish(IOHeader *h, TARVO_Status status, bool defer)
{
   if (defer) {
      Post([h, status] { FinishIO(h, status); });
   } else {
      FinishIO(h, status);
   }
}

}  // namespace

void
DispatchIO(IOHeader *h, TARVO_Disk *from, bool deferFinish)
{
   // Pairs with the release store in SetStackLocked. The whole walk uses this one snapshot, even
   // if the stack changes meanwhile; an IO continued later loads the stack afresh.
   const std::vector<TARVO_Disk *> *stack = h->disk->current.load(std::memory_order_acquire);
   size_t idx = 0;
   if (from != nullptr) {
      // With a stack of A, B, C from the top and `from` = B, the search leaves idx at 2 and C is
      // asked next. If `from` is not in the stack, idx stays at its size and the IO goes straight
      // to the engine.
      idx = stack ? stack->size() : 0;
      for (size_t i = 0; stack && i < stack->size(); ++i) {
         if ((*stack)[i] == from) {
            idx = i + 1;
            break;
         }
      }
   }
   TARVO_IO *io = IOOf(h);
   for (; stack && idx < stack->size(); ++idx) {
      TARVO_Disk *layer = (*stack)[idx];
      TARVO_IOStartFn start = layer->filter->callbacks->ioStart;
      if (start == nullptr || !layer->open) {
         continue;
      }
      {
         // The phase, the layer and cleared requests must be in place before the callback runs,
         // because the filter may hand the IO to another thread that completes or continues it at
         // once.
         std::lock_guard<std::mutex> lock(h->mutex);
         h->phase = IOPhase::InStart;
         h->at = layer;
         h->pendingComplete = false;
         h->pendingContinue = false;
      }
      TARVO_Status status;
      {
         FilterScope scope(layer->filter);
         status = start(layer, io);
      }
      // From here to the decision the mutex is held, so a request from another thread falls on one
      // side: made earlier, it is pending and handled here; made later, it finds the phase settled
      // below.
      std::unique_lock<std::mutex> lock(h->mutex);
      bool completeAsked = h->pendingComplete;
      bool continueAsked = h->pendingContinue;
      TARVO_Status asked = h->pendingStatus;
      h->pendingComplete = false;
      h->pendingContinue = false;
      // A request shows that the filter took the IO, so it wins over the returned status. If IO
      // start completes the IO and then returns TARVO_SUCCESS, the IO finishes with the status
      // given to TARVO_DiskIOComplete and is not passed on, which would end it twice.
      if (status != TARVO_ASYNC && (completeAsked || continueAsked)) {
         HostLog(TARVO_LOG_ERROR,
                 "IO start of %s %s IO %p and then returned %u instead of TARVO_ASYNC.\n",
                 layer->filter->name.c_str(), completeAsked ? "completed" : "continued", (void *)io,
                 status);
         status = TARVO_ASYNC;
      }
      if (status == TARVO_ASYNC) {
         if (completeAsked) {
            h->phase = IOPhase::Done;
            // FinishIO locks this same mutex and its callback may free the record, so the lock
            // must be gone first.
            lock.unlock();
            Finish(h, asked, deferFinish);
            return;
         }
         if (continueAsked) {
            h->phase = IOPhase::Idle;
            // Leaving the iteration releases the lock, so the next layer's IO start runs without
            // it.
            continue;
         }
         // Once this is set and the lock released, the filter may complete, and so free, the IO
         // from any thread; the record must not be touched after this point.
         h->phase = IOPhase::Owned;
         return;
      }
      if (status == TARVO_SUCCESS) {
         h->phase = IOPhase::Idle;
         continue;
      }
      h->phase = IOPhase::Done;
      lock.unlock();
      Finish(h, status, deferFinish);
      return;
   }
   {
      std::lock_guard<std::mutex> lock(h->mutex);
      // Set before the hand-over, since the engine may finish the IO before EngineSubmit returns,
      // and TARVO_DiskIOAbort uses this phase to choose the engine.
      h->phase = IOPhase::Engine;
      h->at = nullptr;
   }
   EngineSubmit(h, deferFinish);
}

}  // namespace tarvo::internal

using namespace tarvo;
using namespace tarvo::internal;

extern "C" {

// Returns null both for a bad handle and when nothing was set. The acquire load pairs with the
// release store in the setter, so data written before the pointer was set is visible through it.
void *
TARVO_DiskFilterPrivateDataGet(TARVO_DiskHandle disk)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskFilterPrivateDataGet");
   return layer != nullptr ? layer->privateData.load(std::memory_order_acquire) : nullptr;
}

void
TARVO_DiskFilterPrivateDataSet(TARVO_DiskHandle disk, void *p)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskFilterPrivateDataSet");
   if (layer != nullptr) {
      layer->privateData.store(p, std::memory_order_release);
   }
}

// Replaces the disk's previous reason and raises its serial, even when the facts are the same.
// Null facts are ignored without a log line.
void
TARVO_DiskReasonSet(TARVO_DiskHandle disk, const TARVO_ReasonFacts *facts)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskReasonSet");
   if (layer != nullptr && facts != nullptr) {
      layer->disk->TellReason(layer->filter, *facts);
   }
}

TARVO_Status
TARVO_DiskIOAlloc(TARVO_DiskHandle disk, TARVO_HeapHandle heap, uint32_t elementCount,
                  TARVO_IO **io)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskIOAlloc");
   if (layer == nullptr || io == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   // Comes before the size check, so an oversized request still counts as an operation for fault
   // injection.
   if (InjectFault(Fault::IOAlloc, &status)) {
      return status;
   }
   // Exactly 1048576 elements are still accepted. On each failure `*io` is left as it was.
   if (elementCount > (1u << 20)) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskIOAlloc: %u elements is too many.\n", elementCount);
      return TARVO_BAD_PARAM;
   }
   IOHeader *h = NewIORecord(layer->disk, layer, heap, elementCount);
   if (h == nullptr) {
      return TARVO_NO_MEMORY;
   }
   *io = IOOf(h);
   return TARVO_SUCCESS;
}

void
TARVO_DiskIOFree(TARVO_DiskHandle disk, TARVO_IO *io)
{
   if (io == nullptr) {
      return;
   }
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskIOFree");
   IOHeader *h = CheckedHeader(io);
   if (layer == nullptr || h == nullptr || h->guest != nullptr) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskIOFree: %p is not a filter-owned IO.\n", (void *)io);
      return;
   }
   IOPhase phase;
   {
      std::lock_guard<std::mutex> lock(h->mutex);
      phase = h->phase;
   }
   // Idle means not submitted yet and Done means completed, so a filter may free the IO from its
   // own completion function.
   if (phase != IOPhase::Idle && phase != IOPhase::Done) {
      // Freeing it would pull the record from under the layer that has it: keep it (a leak the
      // heap reports) rather than corrupt memory.
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskIOFree: IO %p is still in flight.\n", (void *)io);
      return;
   }
   DeleteIORecord(h);
}

// FinishIO reads both fields without the mutex, so set them while the IO is not in flight. They
// survive a completion, so an IO submitted again keeps its function.
void
TARVO_DiskIOCompletionCallbackSet(TARVO_DiskHandle disk, TARVO_IO *io, TARVO_IOCompletionFn fn,
                                  void *data)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskIOCompletionCallbackSet");
   IOHeader *h = CheckedHeader(io);
   if (layer == nullptr || h == nullptr || h->guest != nullptr) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskIOCompletionCallbackSet: %p is not a filter-owned IO.\n",
              (void *)io);
      return;
   }
   h->fn = fn;
   h->fnData = data;
}

// TARVO_SUCCESS only means the IO was accepted; its outcome goes to the completion function. A
// refused IO is never counted in flight and its completion function is not called.
TARVO_Status
TARVO_DiskIOSubmit(TARVO_DiskHandle disk, TARVO_IO *io)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskIOSubmit");
   IOHeader *h = CheckedHeader(io);
   if (layer == nullptr || h == nullptr || h->guest != nullptr) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskIOSubmit: %p is not a filter-owned IO.\n", (void *)io);
      return TARVO_BAD_PARAM;
   }
   if (h->owner != layer) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskIOSubmit: IO %p belongs to another disk handle.\n",
              (void *)io);
      return TARVO_BAD_PARAM;
   }
   {
      std::lock_guard<std::mutex> lock(h->mutex);
      if (h->phase != IOPhase::Idle && h->phase != IOPhase::Done) {
         HostLog(TARVO_LOG_ERROR, "TARVO_DiskIOSubmit: IO %p is already in flight.\n", (void *)io);
         return TARVO_BAD_PARAM;
      }
      TARVO_Status refused = TARVO_SUCCESS;
      if (InjectFault(Fault::IOSubmit, &refused)) {
         // Refused before anything of the IO changed: it stays the filter's, as it was.
         return refused;
      }
      // Lets a completed record be submitted again without a new allocation.
      h->phase = IOPhase::Idle;
   }
   // Must come before the dispatch, as the IO may complete on another thread and leave the count
   // before DispatchIO returns.
   EnterInFlight(h->disk, h, false);
   DispatchIO(h, layer, true);
   return TARVO_SUCCESS;
}

// Works for guest and filter-owned IOs alike, but only for the layer that has the IO now, and only
// one complete or continue is accepted each time a layer gets it.
void
TARVO_DiskIOComplete(TARVO_DiskHandle disk, TARVO_IO *io, TARVO_Status status)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskIOComplete");
   IOHeader *h = CheckedHeader(io);
   if (layer == nullptr || h == nullptr) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskIOComplete: %p is not an IO.\n", (void *)io);
      return;
   }
   std::unique_lock<std::mutex> lock(h->mutex);
   if (h->at != layer || (h->phase != IOPhase::InStart && h->phase != IOPhase::Owned) ||
       h->pendingComplete || h->pendingContinue) {
      lock.unlock();
      HostLog(TARVO_LOG_ERROR,
              "TARVO_DiskIOComplete: IO %p is not held by %s (completed twice, or never taken "
              "with TARVO_ASYNC).\n",
              (void *)io, layer->filter->name.c_str());
      return;
   }
   // IO start has not returned yet, so the request is only noted; DispatchIO finishes the IO with
   // this status afterwards.
   if (h->phase == IOPhase::InStart) {
      h->pendingComplete = true;
      h->pendingStatus = status;
      return;
   }
   // Changed under the lock, so a second complete or continue racing with this one fails the check
   // above.
   h->phase = IOPhase::Done;
   lock.unlock();
   FinishIO(h, status);
}

void
TARVO_DiskIOContinue(TARVO_DiskHandle disk, TARVO_IO *io)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskIOContinue");
   IOHeader *h = CheckedHeader(io);
   if (layer == nullptr || h == nullptr) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskIOContinue: %p is not an IO.\n", (void *)io);
      return;
   }
   {
      std::unique_lock<std::mutex> lock(h->mutex);
      if (h->at != layer || (h->phase != IOPhase::InStart && h->phase != IOPhase::Owned) ||
          h->pendingComplete || h->pendingContinue) {
         lock.unlock();
         HostLog(TARVO_LOG_ERROR, "TARVO_DiskIOContinue: IO %p is not held by %s.\n", (void *)io,
                 layer->filter->name.c_str());
         return;
      }
      if (h->phase == IOPhase::InStart) {
         h->pendingContinue = true;
         return;
      }
      // Idle no longer counts as held, so a repeated call is refused until a lower layer gets the
      // IO.
      h->phase = IOPhase::Idle;
   }
   // Resumes just below this layer. Nothing is deferred, so the IO's completion may run inside
   // this call.
   DispatchIO(h, layer, false);
}

// TARVO_SUCCESS from the engine means the IO had not started and ended with TARVO_ABORTED. An IO
// that is idle, done, inside an IO start or held by the calling layer itself gives
// TARVO_NOT_FOUND.
TARVO_Status
TARVO_DiskIOAbort(TARVO_DiskHandle disk, TARVO_IO *io)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskIOAbort");
   IOHeader *h = CheckedHeader(io);
   if (layer == nullptr || h == nullptr) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskIOAbort: %p is not an IO.\n", (void *)io);
      return TARVO_BAD_PARAM;
   }
   IOPhase phase;
   TARVO_Disk *at = nullptr;
   {
      // Only copies are taken under the lock: the holder's abort callback may complete the IO,
      // which locks this mutex again.
      std::lock_guard<std::mutex> lock(h->mutex);
      phase = h->phase;
      at = h->at;
   }
   if (phase == IOPhase::Engine) {
      return EngineAbort(h) ? TARVO_SUCCESS : TARVO_NOT_FOUND;
   }
   if (phase == IOPhase::Owned && at != nullptr && at != layer) {
      // Held by a filter further down: the abort is that filter's to answer.
      TARVO_IOAbortFn abortFn = at->filter->callbacks->ioAbort;
      if (abortFn != nullptr) {
         FilterScope scope(at->filter);
         return abortFn(at, io);
      }
   }
   return TARVO_NOT_FOUND;
}

}  // extern "C"
