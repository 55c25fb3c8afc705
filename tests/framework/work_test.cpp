// Work groups: real threads, waits that cover items queued by items, injected queue failures.
#include "tests/framework/fixture.h"

#include <set>
#include <thread>

namespace {

using fwtest::FrameworkTest;

// Queues items on work groups and checks what they left behind once the wait returns. Each test
// shares a Counter on its own stack with the workers, so it must wait for the group before the
// Counter goes out of scope.
class WorkTest : public FrameworkTest {};

struct Counter {
   TARVO_WorkGroupHandle group;
   std::atomic<int> runs{0};
   std::atomic<int> spawn{0};
   std::mutex mutex;
   std::set<std::thread::id> threads;
};

void
Item(void *arg)
{
   auto *c = static_cast<Counter *>(arg);
   {
      std::lock_guard<std::mutex> lock(c->mutex);
      c->threads.insert(std::this_thread::get_id());
   }
   // Keeps a worker busy long enough for others to take items; otherwise one thread might run them
   // all.
   std::this_thread::sleep_for(std::chrono::milliseconds(2));
   c->runs++;
   // fetch_sub returns the value before the subtraction, so a `spawn` of 20 queues 20 more items,
   // and 8 + 20 = 28 runs. At 0 nothing is queued.
   if (c->spawn.fetch_sub(1) > 0) {
      TARVO_WorkQueue(c->group, Item, c);  // queued by a running item: Wait covers it
   }
}

TEST_F(WorkTest, WaitCoversItemsQueuedByItems)
{
   Counter c;
   ASSERT_EQ(TARVO_WorkGroupAlloc(4, &c.group), TARVO_SUCCESS);
   c.spawn = 20;
   for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(TARVO_WorkQueue(c.group, Item, &c), TARVO_SUCCESS);
   }
   TARVO_WorkGroupWait(c.group);
   EXPECT_EQ(c.runs.load(), 28);
   EXPECT_GT(c.threads.size(), 1u);
   EXPECT_LE(c.threads.size(), 4u);
   TARVO_WorkGroupFree(c.group);
}

void
WaitOnOwnGroup(void *arg)
{
   auto *c = static_cast<Counter *>(arg);
   TARVO_WorkGroupWait(c->group);  // must not wait for itself
   c->runs++;
}

TEST_F(WorkTest, WaitFromOwnWorkerReturns)
{
   Counter c;
   // With one worker, an item that waited for itself would block the whole group.
   ASSERT_EQ(TARVO_WorkGroupAlloc(1, &c.group), TARVO_SUCCESS);
   ASSERT_EQ(TARVO_WorkQueue(c.group, WaitOnOwnGroup, &c), TARVO_SUCCESS);
   TARVO_WorkGroupWait(c.group);
   EXPECT_EQ(c.runs.load(), 1);
   TARVO_WorkGroupFree(c.group);
}

TEST_F(WorkTest, InjectedFailures)
{
   Counter c;
   tarvo::FailNth(tarvo::Fault::WorkGroupAlloc, 1, TARVO_NO_MEMORY);
   EXPECT_EQ(TARVO_WorkGroupAlloc(2, &c.group), TARVO_NO_MEMORY);
   ASSERT_EQ(TARVO_WorkGroupAlloc(2, &c.group), TARVO_SUCCESS);
   // Counted from here, the second call fails. `spawn` is 0, so no item queues another and shifts
   // the count.
   tarvo::FailNth(tarvo::Fault::WorkQueue, 2, TARVO_FAILURE);
   EXPECT_EQ(TARVO_WorkQueue(c.group, Item, &c), TARVO_SUCCESS);
   EXPECT_EQ(TARVO_WorkQueue(c.group, Item, &c), TARVO_FAILURE);
   EXPECT_EQ(TARVO_WorkQueue(c.group, Item, &c), TARVO_SUCCESS);
   TARVO_WorkGroupWait(c.group);
   EXPECT_EQ(c.runs.load(), 2);
   TARVO_WorkGroupFree(c.group);
}

}  // namespace
