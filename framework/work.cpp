// Work groups: a real pool of the requested number of threads per group.
//
// Wait returns once nothing of the group is queued or running, including items that running
// items queued. A worker that waits on its own group does not count itself, so it returns once
// everything else is done instead of waiting for itself forever. Free drains the group first.
// Items run with the name of the filter that made the group, for its log lines.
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
   std::mutex mutex;                  // guards everything below
   std::condition_variable wake;      // workers: an item or the end
   std::condition_variable idle;      // waiters: queue and running went to 0
   std::deque<std::pair<TARVO_WorkFn, void *>> queue;
   uint32_t running = 0;
   bool stopping = false;
   std::vector<std::thread> threads;
};

namespace {

thread_local TARVO_WorkGroup *tWorkerOf = nullptr;

void WorkerLoop(TARVO_WorkGroup *group) {
   tWorkerOf = group;
   FilterScope scope(group->filter);
   std::unique_lock<std::mutex> lock(group->mutex);
   for (;;) {
      group->wake.wait(lock, [group] { return group->stopping || !group->queue.empty(); });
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

bool CheckGroup(TARVO_WorkGroupHandle group, const char *op) {
   if (group == nullptr || group->magic != kGroupMagic) {
      HostLog(TARVO_LOG_ERROR, "%s: %p is not a work group.\n", op, (void *)group);
      return false;
   }
   return true;
}

void WaitIdle(TARVO_WorkGroup *group) {
   uint32_t self = tWorkerOf == group ? 1 : 0;
   std::unique_lock<std::mutex> lock(group->mutex);
   group->idle.wait(lock, [group, self] { return group->queue.empty() && group->running == self; });
}

}  // namespace

extern "C" {

TARVO_Status TARVO_WorkGroupAlloc(uint32_t count, TARVO_WorkGroupHandle *out) {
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
   {
      std::lock_guard<std::mutex> lock(group->mutex);
      for (uint32_t i = 0; i < count; ++i) {
         group->threads.emplace_back(WorkerLoop, group);
      }
   }
   *out = group;
   return TARVO_SUCCESS;
}

TARVO_Status TARVO_WorkQueue(TARVO_WorkGroupHandle group, TARVO_WorkFn fn, void *arg) {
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
   group->wake.notify_one();
   return TARVO_SUCCESS;
}

void TARVO_WorkGroupWait(TARVO_WorkGroupHandle group) {
   if (!CheckGroup(group, "TARVO_WorkGroupWait")) {
      return;
   }
   WaitIdle(group);
}

void TARVO_WorkGroupFree(TARVO_WorkGroupHandle group) {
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
