// Work groups: a real pool of the requested number of threads per group.
//
// Wait returns once nothing of the group is queued or running, including items that running
// items queued. A worker that waits on its own group does not count itself, so it returns once
// everything else is done instead of waiting for itself forever. Free drains the group first.
// Items run with the name of the filter that made the group, for its log lines.
//
// Threads start as items need them, up to the group's count: one more whenever the queued items
// outnumber the threads waiting for work, so items never wait for a thread while the group has
// fewer than its count, and a disk whose group has had nothing to do keeps no threads.
#include "framework/internal.h"

#include <thread>

using namespace tarvo;
using namespace tarvo::internal;

namespace {
constexpr uint64_t kGroupMagic = 0x54564f574f524b21ull;
}

struct TARVO_WorkGroup {
   uint64_t magic = kGroupMagic;
   const Filter *filter = nullptr;
   std::mutex mutex;              // guards everything below
   std::condition_variable wake;  // workers: an item or the end
   std::condition_variable idle;  // waiters: queue and running went to 0
   std::deque<std::pair<TARVO_WorkFn, void *>> queue;
   uint32_t running = 0;
   uint32_t waiting = 0;  // threads waiting for an item
   uint32_t count = 0;    // threads the group may have
   bool stopping = false;
   std::vector<std::thread> threads;
};

namespace {

thread_local TARVO_WorkGroup *tWorkerOf = nullptr;

void
WorkerLoop(TARVO_WorkGroup *group)
{
   tWorkerOf = group;
   FilterScope scope(group->filter);
   std::unique_lock<std::mutex> lock(group->mutex);
   for (;;) {
      group->waiting++;
      group->wake.wait(lock, [group] { return group->stopping || !group->queue.empty(); });
      group->waiting--;
      if (group->queue.empty()) {
         return;  // stopping and drained
      }
      auto item = group->queue.front();
      group->queue.pop_front();
      group->running++;
      lock.unlock();
      item.first(item.second);
      lock.lock();
      group->running--;
      if (group->running == 0 && group->queue.empty()) {
         group->idle.notify_all();
      } else if (group->running == 1 && group->queue.empty()) {
         // A worker waiting on its own group waits for running == 1.
         group->idle.notify_all();
      }
   }
}

bool
CheckGroup(TARVO_WorkGroupHandle group, const char *op)
{
   if (group == nullptr || group->magic != kGroupMagic) {
      HostLog(TARVO_LOG_ERROR, "%s: %p is not a work group.\n", op, (void *)group);
      return false;
   }
   return true;
}

void
WaitIdle(TARVO_WorkGroup *group)
{
   uint32_t self = tWorkerOf == group ? 1 : 0;
   std::unique_lock<std::mutex> lock(group->mutex);
   group->idle.wait(lock, [group, self] { return group->queue.empty() && group->running == self; });
}

}  // namespace

extern "C" {

TARVO_Status
TARVO_WorkGroupAlloc(uint32_t count, TARVO_WorkGroupHandle *out)
{
   if (out == nullptr || count == 0 || count > 256) {
      HostLog(TARVO_LOG_ERROR, "TARVO_WorkGroupAlloc: bad request for %u threads.\n", count);
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::WorkGroupAlloc, &status)) {
      return status;
   }
   auto *group = new TARVO_WorkGroup;
   group->filter = CurrentFilter();
   group->count = count;
   *out = group;
   return TARVO_SUCCESS;
}

TARVO_Status
TARVO_WorkQueue(TARVO_WorkGroupHandle group, TARVO_WorkFn fn, void *arg)
{
   if (!CheckGroup(group, "TARVO_WorkQueue")) {
      return TARVO_BAD_PARAM;
   }
   if (fn == nullptr) {
      HostLog(TARVO_LOG_ERROR, "TARVO_WorkQueue: no work function.\n");
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::WorkQueue, &status)) {
      return status;
   }
   std::lock_guard<std::mutex> lock(group->mutex);
   if (group->stopping) {
      HostLog(TARVO_LOG_ERROR, "TARVO_WorkQueue: work group %p is being freed.\n", (void *)group);
      return TARVO_REFUSED;
   }
   group->queue.emplace_back(fn, arg);
   if (group->queue.size() > group->waiting && group->threads.size() < group->count) {
      try {
         group->threads.emplace_back(WorkerLoop, group);
      } catch (...) {
         // No thread to be had: a running or waiting thread takes the item; with none, fail.
         if (group->threads.empty()) {
            group->queue.pop_back();
            HostLog(TARVO_LOG_ERROR, "TARVO_WorkQueue: no thread for work group %p.\n",
                    (void *)group);
            return TARVO_NO_MEMORY;
         }
      }
   }
   group->wake.notify_one();
   return TARVO_SUCCESS;
}

void
TARVO_WorkGroupWait(TARVO_WorkGroupHandle group)
{
   if (!CheckGroup(group, "TARVO_WorkGroupWait")) {
      return;
   }
   WaitIdle(group);
}

void
TARVO_WorkGroupFree(TARVO_WorkGroupHandle group)
{
   if (group == nullptr) {
      return;
   }
   if (!CheckGroup(group, "TARVO_WorkGroupFree")) {
      return;
   }
   if (tWorkerOf == group) {
      // Freeing a group from its own item cannot join that thread; a broken contract.
      HostLog(TARVO_LOG_ERROR, "TARVO_WorkGroupFree: work group %p freed from its own worker.\n",
              (void *)group);
      return;
   }
   WaitIdle(group);
   {
      std::lock_guard<std::mutex> lock(group->mutex);
      group->stopping = true;
      group->wake.notify_all();
   }
   for (std::thread &t : group->threads) {
      t.join();
   }
   group->magic = 0;
   delete group;
}

}  // extern "C"
