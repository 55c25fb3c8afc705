// The I/O-control filter's lock table is checked, not only written down: in debug and sanitizer
// builds a "...Locked" function whose caller does not hold the store's `mutex` aborts at once,
// whether nobody holds the lock or another thread does.
#include "iocontrol/nalv_int.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

#ifdef TARVO_LOCK_CHECKS

// Holds a store's `mutex` on a thread of its own from construction to destruction.
class HeldElsewhere {
 public:
   explicit HeldElsewhere(pthread_mutex_t *m)
       : thread_([this, m] {
            CheckedMutexLock(m);
            std::unique_lock<std::mutex> lock(mutex_);
            held_ = true;
            cond_.notify_all();
            cond_.wait(lock, [this] { return release_; });
            CheckedMutexUnlock(m);
         })
   {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return held_; });
   }
   ~HeldElsewhere()
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         release_ = true;
      }
      cond_.notify_all();
      thread_.join();
   }
   HeldElsewhere(const HeldElsewhere &) = delete;
   HeldElsewhere &operator=(const HeldElsewhere &) = delete;

 private:
   std::mutex mutex_;
   std::condition_variable cond_;
   bool held_ = false;
   bool release_ = false;
   std::thread thread_;  // last: started once the fields it uses exist
};

TEST(NALVLockCheckDeathTest, LockedFunctionAbortsWhenTheCallerDoesNotHoldTheLock)
{
   // The child runs the test again from the start, so a helper thread is its own, not a copy.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   const struct {
      const char *what;
      bool heldByAnotherThread;
   } cases[] = {
       {"nobody holds the lock", false},
       {"another thread holds the lock", true},
   };

   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      NALVStore store = {};
      ASSERT_TRUE(NALVAdmissionInit(&store));
      store.limit = 100;  // not the limit the store was paced at: the call would re-pace
      {
         std::unique_ptr<HeldElsewhere> other;
         if (c.heldByAnotherThread) {
            other = std::make_unique<HeldElsewhere>(&store.mutex);
         }
         EXPECT_DEATH(NALVAdmissionLimitChangedLocked(&store, 0),
                      "lock check failed: caller does not hold the lock in "
                      "NALVAdmissionLimitChangedLocked");
      }
      // The parent went on without the call: the store is as it was, and with the lock held the
      // same call does its work.
      EXPECT_EQ(store.paceLimit, 0);
      CheckedMutexLock(&store.mutex);
      NALVAdmissionLimitChangedLocked(&store, 0);
      CheckedMutexUnlock(&store.mutex);
      EXPECT_EQ(store.paceLimit, 100);
      NALVAdmissionDestroy(&store);
   }
}

#else

TEST(NALVLockCheckDeathTest, LockedFunctionAbortsWhenTheCallerDoesNotHoldTheLock)
{
   GTEST_SKIP() << "lock checks are built into debug and sanitizer builds only";
}

#endif

}  // namespace
