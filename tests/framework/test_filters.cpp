// The configurable test filter: plain callbacks in the plug-in style, one table per instance.
#include "tests/framework/test_filters.h"

#include "tests/common/register_descriptor.h"

#include <cstring>
#include <new>

namespace fwtest {
namespace {

// Shared state of the three filters, one entry per instance, reached by tests through State(). The
// callbacks get no instance argument, so each takes its index from the template parameter N. Two
// disks that use the same instance therefore share its mode, counters and call list.
FilterState gStates[3];
// Above zero only on a thread that is inside the submit call of Dupe mode. DupeDone reads it to
// tell a completion run within that call from one run on another thread, which sees its own zero.
// A counter rather than a flag, so nested submits unwind correctly.
thread_local int tInSubmit = 0;

// Per-disk data, allocated by Open from the very heap it records in `heap`.
struct Private {
   int instance;
   TARVO_HeapHandle heap;
   TARVO_WorkGroupHandle group;
};

// Argument of a work item or of DupeDone, which deletes it. IO jobs leave both function pointers
// null; detach and private op jobs leave `io` null.
struct Job {
   TARVO_DiskHandle disk;
   TARVO_IO *io;
   int instance;
   TARVO_ProgressFn progress;
   TARVO_CompletionFn completion;
};

void
ContinueWork(void *arg)
{
   auto *job = static_cast<Job *>(arg);
   TARVO_DiskHandle disk = job->disk;
   TARVO_IO *io = job->io;
   delete job;
   TARVO_DiskIOContinue(disk, io);
}

// Reports 0, 50 and 100 percent, then completes. A progress callback that returns anything but
// TARVO_SUCCESS ends the loop, and its status goes to the completion: a stop at 50 means 100 is
// never reported.
void
FinishOpWork(void *arg)
{
   auto *job = static_cast<Job *>(arg);
   TARVO_Status status = TARVO_SUCCESS;
   for (uint32_t pct = 0; pct <= 100 && status == TARVO_SUCCESS; pct += 50) {
      if (job->progress != nullptr) {
         status = job->progress(job->disk, pct);
      }
   }
   if (job->completion != nullptr) {
      job->completion(job->disk, status);
   }
   delete job;
}

TARVO_Status
DupeDone(TARVO_DiskHandle disk, TARVO_IO *dupe, void *data, TARVO_Status status)
{
   auto *job = static_cast<Job *>(data);
   FilterState &st = gStates[job->instance];
   if (tInSubmit != 0) {
      st.completionInsideSubmit++;
   }
   st.dupeCompletions++;
   TARVO_IO *guest = job->io;
   delete job;
   // The copy came from the heap that Close destroys, so it is freed before the guest IO is
   // completed with the copy's status.
   TARVO_DiskIOFree(disk, dupe);
   TARVO_DiskIOComplete(disk, guest, status);
   return 0;
}

template <int N>
struct Callbacks {
   static TARVO_Status
   Attach(TARVO_DiskHandle, const TARVO_DiskInfo *, TARVO_PropertyList)
   {
      gStates[N].Note("attach");
      return TARVO_SUCCESS;
   }
   static TARVO_Status
   Detach(TARVO_DiskHandle disk, const TARVO_DetachInfo *info)
   {
      gStates[N].Note((info->flags & TARVO_DETACH_DELETE) ? "detach-delete" : "detach-remove");
      auto *pd = static_cast<Private *>(TARVO_DiskFilterPrivateDataGet(disk));
      // Finishing later needs the work group, which exists only between Open and Close. Without
      // private data, or without a completion to call, the detach ends here and its return value
      // is the result.
      if (gStates[N].asyncOps && pd != nullptr && info->completion != nullptr) {
         TARVO_WorkQueue(pd->group, FinishOpWork,
                         new Job{disk, nullptr, N, info->progress, info->completion});
         return TARVO_ASYNC;
      }
      return TARVO_SUCCESS;
   }
   static TARVO_Status
   Open(TARVO_DiskHandle disk, const TARVO_DiskInfo *)
   {
      gStates[N].Note("open");
      TARVO_HeapHandle heap = nullptr;
      TARVO_Status status = TARVO_HeapCreate(1 << 20, &heap);
      if (status != TARVO_SUCCESS) {
         return status;
      }
      auto *pd = static_cast<Private *>(TARVO_HeapAllocate(heap, sizeof(Private)));
      if (pd == nullptr) {
         TARVO_HeapDestroy(heap);
         return TARVO_NO_MEMORY;
      }
      pd->instance = N;
      pd->heap = heap;
      status = TARVO_WorkGroupAlloc(2, &pd->group);
      if (status != TARVO_SUCCESS) {
         TARVO_HeapFree(heap, pd);
         TARVO_HeapDestroy(heap);
         return status;
      }
      TARVO_DiskFilterPrivateDataSet(disk, pd);
      return TARVO_SUCCESS;
   }
   static TARVO_Status
   Close(TARVO_DiskHandle disk)
   {
      gStates[N].Note("close");
      auto *pd = static_cast<Private *>(TARVO_DiskFilterPrivateDataGet(disk));
      if (pd != nullptr) {
         // Queued work items must finish before the group and heap they may use go away.
         TARVO_WorkGroupWait(pd->group);
         TARVO_WorkGroupFree(pd->group);
         // Copied out first because `pd` lies inside the heap about to be destroyed.
         TARVO_HeapHandle heap = pd->heap;
         TARVO_HeapFree(heap, pd);
         TARVO_HeapDestroy(heap);
         // A later detach or private op finds null here and does not touch the freed work group.
         TARVO_DiskFilterPrivateDataSet(disk, nullptr);
      }
      return TARVO_SUCCESS;
   }
   static TARVO_Status
   IOStart(TARVO_DiskHandle disk, TARVO_IO *io)
   {
      FilterState &st = gStates[N];
      st.ioStarts++;
      auto *pd = static_cast<Private *>(TARVO_DiskFilterPrivateDataGet(disk));
      switch (st.mode.load()) {
      case IOMode::Pass:
         return TARVO_SUCCESS;
      case IOMode::Fail:
         return st.failStatus.load();
      case IOMode::CompleteInline:
         TARVO_DiskIOComplete(disk, io, st.failStatus.load());
         return TARVO_ASYNC;
      case IOMode::ContinueLater:
         if (TARVO_WorkQueue(pd->group, ContinueWork, new Job{disk, io, N, nullptr, nullptr}) !=
             TARVO_SUCCESS) {
            return TARVO_SUCCESS;
         }
         return TARVO_ASYNC;
      case IOMode::Hold:
         st.held = io;
         return TARVO_ASYNC;
      case IOMode::Dupe: {
         TARVO_IO *dupe = nullptr;
         TARVO_Status status = TARVO_DiskIOAlloc(disk, pd->heap, io->elementCount, &dupe);
         if (status != TARVO_SUCCESS) {
            // The failure reaches the guest through the completion, so the return value is still
            // TARVO_ASYNC.
            TARVO_DiskIOComplete(disk, io, status);
            return TARVO_ASYNC;
         }
         // The copy is the filter's own IO, so it drops the guest flag and keeps the others.
         dupe->flags = io->flags & ~uint32_t(TARVO_IO_GUEST);
         dupe->offset = io->offset;
         dupe->elementCount = io->elementCount;
         memcpy(dupe->elements, io->elements, sizeof(TARVO_IOElement) * io->elementCount);
         TARVO_DiskIOCompletionCallbackSet(disk, dupe, DupeDone,
                                           new Job{disk, io, N, nullptr, nullptr});
         // Stored before the submit because DupeDone may run inside it and free the copy. After
         // that the pointer is good for comparing only.
         st.lastDupe = dupe;
         tInSubmit++;
         TARVO_DiskIOSubmit(disk, dupe);
         tInSubmit--;
         return TARVO_ASYNC;
      }
      }
      return TARVO_SUCCESS;
   }
   static TARVO_Status
   IOAbort(TARVO_DiskHandle disk, TARVO_IO *io)
   {
      TARVO_IO *expected = io;
      // Takes the IO only if it is the one held, in a single atomic step: of two aborts of the
      // same IO one completes it and the other gets TARVO_NOT_FOUND.
      if (!gStates[N].held.compare_exchange_strong(expected, nullptr)) {
         return TARVO_NOT_FOUND;
      }
      TARVO_DiskIOComplete(disk, io, TARVO_ABORTED);
      return TARVO_SUCCESS;
   }
   static TARVO_Status
   Stun(TARVO_DiskHandle)
   {
      gStates[N].Note("stun");
      return TARVO_SUCCESS;
   }
   static void
   Unstun(TARVO_DiskHandle)
   {
      gStates[N].Note("unstun");
   }
   static TARVO_Status
   PrivateOp(TARVO_DiskHandle disk, const TARVO_PrivateOpRequest *req)
   {
      gStates[N].Note("private-op");
      auto *pd = static_cast<Private *>(TARVO_DiskFilterPrivateDataGet(disk));
      if (req->completion == nullptr) {
         return TARVO_REFUSED;
      }
      // Checked before asyncOps, so it wins when both are set. The exchange empties the slot: the
      // first op is kept, the second ends both, and a third would be kept again.
      if (gStates[N].keepOps) {
         TARVO_CompletionFn kept = gStates[N].keptOp.exchange(nullptr);
         if (kept == nullptr) {
            gStates[N].keptOp = req->completion;
            return TARVO_ASYNC;
         }
         kept(disk, TARVO_ABORTED);
         req->completion(disk, TARVO_SUCCESS);
         return TARVO_ASYNC;
      }
      if (pd == nullptr || !gStates[N].asyncOps) {
         // Refused at once, but reported through the completion as the encryption filter does.
         req->completion(disk, TARVO_REFUSED);
         return TARVO_ASYNC;
      }
      TARVO_WorkQueue(pd->group, FinishOpWork,
                      new Job{disk, nullptr, N, req->progress, req->completion});
      return TARVO_ASYNC;
   }

   static const TARVO_DiskFilterCallbacks kTable;
   static const TARVO_DiskFilterDescriptor kDescriptor;
};

// Entries are matched to the fields of TARVO_DiskFilterCallbacks by position alone, so a null
// added or dropped shifts every callback after it. Null marks a callback this filter does not
// provide.
template <int N>
const TARVO_DiskFilterCallbacks Callbacks<N>::kTable = {
    Callbacks<N>::Attach,
    Callbacks<N>::Detach,
    Callbacks<N>::Open,
    Callbacks<N>::Close,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    Callbacks<N>::IOStart,
    Callbacks<N>::IOAbort,
    nullptr,
    Callbacks<N>::Stun,
    Callbacks<N>::Unstun,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    Callbacks<N>::PrivateOp,
    nullptr,
    nullptr,
};

// Both arrays are indexed by instance and must stay in step. They hold only literals, so they are
// set before any dynamic initialization that fills kDescriptor from them.
const char *kNames[3] = {"fwtop", "fwmid", "fwlow"};
const char *kClasses[3] = {"datastoreIoControl", "testing", "encryption"};

template <int N>
const TARVO_DiskFilterDescriptor Callbacks<N>::kDescriptor = {kNames[N], "ZDR", "1.0.0-test",
                                                              kClasses[N], &Callbacks<N>::kTable};

const TARVO_DiskFilterDescriptor *kDescriptors[3] = {
    &Callbacks<0>::kDescriptor, &Callbacks<1>::kDescriptor, &Callbacks<2>::kDescriptor};

}  // namespace

// Fields are stored one by one and the mutex covers only `calls`, so run this while no callback is
// active. A held IO or kept completion is forgotten, not completed.
void
FilterState::Reset()
{
   mode = IOMode::Pass;
   failStatus = TARVO_FAILURE;
   asyncOps = false;
   keepOps = false;
   keptOp = nullptr;
   ioStarts = 0;
   completionInsideSubmit = 0;
   dupeCompletions = 0;
   lastDupe = nullptr;
   held = nullptr;
   std::lock_guard<std::mutex> lock(mutex);
   calls.clear();
}

void
FilterState::Note(const std::string &call)
{
   std::lock_guard<std::mutex> lock(mutex);
   calls.push_back(call);
}

// Returns a copy made under the lock, so a test can walk it while callbacks go on adding entries.
std::vector<std::string>
FilterState::Calls()
{
   std::lock_guard<std::mutex> lock(mutex);
   return calls;
}

FilterState &
State(int instance)
{
   return gStates[instance];
}

// Returns null when the registration fails. Like State() and Name(), it does not check the index,
// which must be 0 to 2.
tarvo::Filter *
Get(int instance)
{
   tarvo::Filter *filter = nullptr;
   if (tarvotest::RegisterDescriptor(kDescriptors[instance], &filter) != TARVO_SUCCESS) {
      return nullptr;
   }
   return filter;
}

const char *
Name(int instance)
{
   return kNames[instance];
}

}  // namespace fwtest
