// The disk's IO queue and the conversion collision rule, on a hand-built private data record with
// a conversion record set up by the test.
#include "tests/encryption/io/unit_pd.h"

#include "encryption/bipe/bipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorveltest {
namespace {

class QueueTest : public tarvotest::StandInTest {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
      hand_ = std::make_unique<HandPD>();
      memset(static_cast<void *>(&bgs_), 0, sizeof bgs_);
      bgs_.operation = QuorvelBIPEOp::encrypt;
      hand_->pd->bipeRun.state = QuorvelBIPERunState::running;
      bgs_.offset = 0x100000;
      bgs_.length = bipeChunkSize;
      ASSERT_NE(hand_->pd->workGroup, nullptr);
      // The run's next step must never run against the test's record (its run is the test's own):
      // every queueing fails, and the attempts are counted.
      tarvo::FailNth(tarvo::Fault::WorkQueue, 1, TARVO_FAILURE, true);
      tarvo::ResetOpCounts();
   }
   void
   TearDown() override
   {
      tarvotest::ResetStandIn();
      hand_->pd->bipeGlobalState = nullptr;
      hand_.reset();  // waits for the record's work group, then releases it
      StandInTest::TearDown();
   }

   // The part every record of these tests goes to: one as IO start would pick, not the first.
   static constexpr uint32_t kPart = quorvelIOQueueParts - 3;

   QuorvelIOData *
   Record(uint64_t offset, uint64_t bytes)
   {
      records_.push_back(std::make_unique<QuorvelIOData>());
      QuorvelIOData *id = records_.back().get();
      memset(static_cast<void *>(id), 0, sizeof *id);
      id->privateData = hand_->pd;
      id->offset = offset;
      id->totalBytes = bytes;
      id->refCount = 1;
      id->queuePart = kPart;
      return id;
   }
   bool
   Insert(QuorvelIOData *id)
   {
      pthread_mutex_lock(&hand_->pd->mutex);
      pthread_mutex_lock(&hand_->pd->ioQueueParts[kPart].mutex);
      bool ok = QuorvelIODataQInsertLocked(hand_->pd, id);
      pthread_mutex_unlock(&hand_->pd->ioQueueParts[kPart].mutex);
      pthread_mutex_unlock(&hand_->pd->mutex);
      return ok;
   }
   void
   Remove(QuorvelIOData *id)
   {
      QuorvelIOHaltedRun halted = {nullptr, nullptr, TARVO_SUCCESS};
      pthread_mutex_lock(&hand_->pd->mutex);
      pthread_mutex_lock(&hand_->pd->ioQueueParts[kPart].mutex);
      QuorvelIODataQRemoveLocked(hand_->pd, id, &halted);
      id->inQueue = false;
      pthread_mutex_unlock(&hand_->pd->ioQueueParts[kPart].mutex);
      pthread_mutex_unlock(&hand_->pd->mutex);
      // The hand-made conversion has no requester to tell.
      EXPECT_EQ(halted.completionFn, nullptr);
   }
   // The records' part from head to tail, checking every back link on the way; every other part
   // stays empty.
   std::vector<QuorvelIOData *>
   Queue() const
   {
      std::vector<QuorvelIOData *> out;
      QuorvelIOQueuePart &part = hand_->pd->ioQueueParts[kPart];
      QuorvelIOData **link = &part.head;
      for (QuorvelIOData *id = part.head; id != nullptr; id = id->next) {
         EXPECT_EQ(id->prevLink, link);
         EXPECT_TRUE(id->inQueue);
         out.push_back(id);
         link = &id->next;
      }
      // An empty part has no tail link.
      EXPECT_EQ(part.tailLink, out.empty() ? nullptr : link);
      for (uint32_t k = 0; k < quorvelIOQueueParts; k++) {
         if (k != kPart) {
            EXPECT_EQ(hand_->pd->ioQueueParts[k].head, nullptr) << "part " << k;
         }
      }
      return out;
   }

   std::unique_ptr<HandPD> hand_;
   QuorvelBIPEGlobalState bgs_;
   std::vector<std::unique_ptr<QuorvelIOData>> records_;
};

TEST_F(QueueTest, AppendsAtTheTailAndRemovesFromAnywhere)
{
   QuorvelIOData *a = Record(0, 0x1000), *b = Record(0x1000, 0x1000), *c = Record(0x2000, 0x1000),
                 *d = Record(0x3000, 0x1000);
   EXPECT_TRUE(Queue().empty());
   for (QuorvelIOData *id : {a, b, c}) {
      ASSERT_TRUE(Insert(id));
   }
   EXPECT_EQ(Queue(), (std::vector<QuorvelIOData *>{a, b, c}));
   Remove(b);  // middle
   EXPECT_EQ(Queue(), (std::vector<QuorvelIOData *>{a, c}));
   Remove(c);  // tail: the tail link moves back
   EXPECT_EQ(Queue(), (std::vector<QuorvelIOData *>{a}));
   ASSERT_TRUE(Insert(d));
   EXPECT_EQ(Queue(), (std::vector<QuorvelIOData *>{a, d}));
   Remove(a);  // head
   EXPECT_EQ(Queue(), (std::vector<QuorvelIOData *>{d}));
   Remove(d);  // last one: empty again
   EXPECT_TRUE(Queue().empty());
   EXPECT_EQ(hand_->pd->ioQueueParts[kPart].tailLink, nullptr);
   EXPECT_EQ(tarvo::OpCount(tarvo::Fault::WorkQueue), 0u);
}

// One insertion against the chunk. withConversion decides whether the private data points to bgs_
// at all, chunkInFlight whether that state says its chunk is being rewritten; a refusal takes
// both, plus an overlap.
struct CollisionCase {
   const char *what;
   bool withConversion;
   bool chunkInFlight;
   uint64_t offset, bytes;
   bool inserted;
};

TEST_F(QueueTest, AnIOOverlappingTheChunkBeingRewrittenIsRefused)
{
   // Ranges are half-open. 0xF0000 + 0x10000 = 0x100000 only touches the chunk and is let in,
   // while 0xFFE00 + 0x400 = 0x100200 reaches one block into it and is refused. At the far end,
   // 0x13FE00 is the last block inside and 0x140000 the first byte past it.
   const std::vector<CollisionCase> cases = {
       {"no conversion", false, false, 0x100000, 0x1000, true},
       {"no chunk in flight", true, false, 0x100000, 0x1000, true},
       {"ends exactly at the chunk", true, true, 0xF0000, 0x10000, true},
       {"last block before the chunk and first of it", true, true, 0xFFE00, 0x400, false},
       {"whole chunk and more", true, true, 0x0, 0x200000, false},
       {"last block of the chunk", true, true, 0x13FE00, 0x200, false},
       {"starts right after the chunk", true, true, 0x140000, 0x1000, true},
   };
   for (const CollisionCase &c : cases) {
      SCOPED_TRACE(c.what);
      bgs_.chunkInFlight = c.chunkInFlight;
      bgs_.collisionCnt = 0;
      hand_->pd->bipeGlobalState = c.withConversion ? &bgs_ : nullptr;
      QuorvelIOData *id = Record(c.offset, c.bytes);
      tarvo::LogCapture capture;
      EXPECT_EQ(Insert(id), c.inserted);
      EXPECT_EQ(id->inQueue, c.inserted);
      char line[120];
      snprintf(line, sizeof line,
               "QuorvelIODataQInsertLocked: Not inserting %p to prevent collision.\n",
               static_cast<void *>(id));
      EXPECT_EQ(capture.Count(line), c.inserted ? 0u : 1u);
      // A refused IO must not be counted: it never entered the queue, so no removal would take it
      // off the count again.
      EXPECT_EQ(bgs_.collisionCnt, 0u);
      if (c.inserted) {
         Remove(id);
      }
      EXPECT_TRUE(Queue().empty());
   }
   EXPECT_EQ(tarvo::OpCount(tarvo::Fault::WorkQueue), 0u);
}

TEST_F(QueueTest, TheLastCountedDepartureRestartsAPausedRunOnce)
{
   // Two IOs were queued when the run fenced its chunk and counted them.
   QuorvelIOData *first = Record(0x100000, 0x1000);
   QuorvelIOData *second = Record(0x13F000, 0x2000);
   QuorvelIOData *outside = Record(0x0, 0x1000);
   hand_->pd->bipeGlobalState = &bgs_;
   ASSERT_TRUE(Insert(first));
   ASSERT_TRUE(Insert(second));
   ASSERT_TRUE(Insert(outside));
   bgs_.chunkInFlight = true;
   bgs_.collisionCnt = 2;
   hand_->pd->bipeRun.state = QuorvelBIPERunState::paused;

   // One more overlapping IO is let in while the run waits, and joins the count.
   QuorvelIOData *late = Record(0x120000, 0x20000);
   {
      tarvo::LogCapture capture;
      ASSERT_TRUE(Insert(late));
      EXPECT_EQ(
          capture.Count("QuorvelIODataQInsertLocked: Updating collisionCnt from 0x2 to 0x3.\n"),
          1u);
   }
   EXPECT_EQ(bgs_.collisionCnt, 3u);

   // Every queueing fails here, so the one restart that is tried halts the run.
   struct Step {
      QuorvelIOData *leaving;
      uint64_t countAfter;
      QuorvelBIPERunState stateAfter;
      uint64_t queueings;
   } steps[] = {
       {outside, 3, QuorvelBIPERunState::paused, 0},
       {second, 2, QuorvelBIPERunState::paused, 0},
       {first, 1, QuorvelBIPERunState::paused, 0},
       {late, 0, QuorvelBIPERunState::idle, 1},
   };
   for (const Step &s : steps) {
      Remove(s.leaving);
      EXPECT_EQ(bgs_.collisionCnt, s.countAfter);
      EXPECT_EQ(hand_->pd->bipeRun.state, s.stateAfter);
      EXPECT_EQ(tarvo::OpCount(tarvo::Fault::WorkQueue), s.queueings);
   }
   EXPECT_TRUE(Queue().empty());
}

TEST_F(QueueTest, ARunningRunIsNotQueuedAgainWhenItsCountReachesZero)
{
   hand_->pd->bipeGlobalState = &bgs_;
   QuorvelIOData *id = Record(0x100000, 0x200);
   ASSERT_TRUE(Insert(id));
   bgs_.chunkInFlight = true;
   bgs_.collisionCnt = 1;
   hand_->pd->bipeRun.state = QuorvelBIPERunState::running;
   Remove(id);
   EXPECT_EQ(bgs_.collisionCnt, 0u);
   EXPECT_EQ(hand_->pd->bipeRun.state, QuorvelBIPERunState::running);
   EXPECT_EQ(tarvo::OpCount(tarvo::Fault::WorkQueue), 0u);
}

#ifdef TARVO_LOCK_CHECKS
// In debug and sanitizer builds a "...Locked" function called without its lock aborts at once,
// naming itself, instead of racing: whether nobody or another thread holds the lock.
struct UnlockedCallCase {
   const char *function;
   std::function<void(QuorvelPrivateData *, QuorvelIOData *, QuorvelBIPEGlobalState *)> call;
};

TEST_F(QueueTest, ALockedFunctionCalledWithoutTheLockAborts)
{
   // The threadsafe style starts the test binary again for each death test instead of only
   // forking. This matters for the last check, made while a second thread is alive, since a plain
   // fork copies just the calling thread.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   hand_->pd->bipeGlobalState = &bgs_;
   QuorvelIOData *id = Record(0x100000, 0x200);
   const UnlockedCallCase cases[] = {
       {"QuorvelIODataQInsertLocked",
        [](QuorvelPrivateData *pd, QuorvelIOData *r, QuorvelBIPEGlobalState *) {
           (void)QuorvelIODataQInsertLocked(pd, r);
        }},
       {"QuorvelIODataQRemoveLocked",
        [](QuorvelPrivateData *pd, QuorvelIOData *r, QuorvelBIPEGlobalState *) {
           QuorvelIOHaltedRun halted = {nullptr, nullptr, TARVO_SUCCESS};
           QuorvelIODataQRemoveLocked(pd, r, &halted);
        }},
       {"QuorvelIODataCountOverlapsLocked",
        [](QuorvelPrivateData *pd, QuorvelIOData *, QuorvelBIPEGlobalState *) {
           (void)QuorvelIODataCountOverlapsLocked(pd, 0, bipeChunkSize);
        }},
       {"QuorvelIODataSetConversionLocked",
        [](QuorvelPrivateData *pd, QuorvelIOData *, QuorvelBIPEGlobalState *g) {
           QuorvelIODataSetConversionLocked(pd, g);
        }},
       {"QuorvelBIPEHaltLocked", [](QuorvelPrivateData *pd, QuorvelIOData *,
                                    QuorvelBIPEGlobalState *) { QuorvelBIPEHaltLocked(pd); }},
       {"QuorvelBIPEQueueStepLocked",
        [](QuorvelPrivateData *pd, QuorvelIOData *, QuorvelBIPEGlobalState *) {
           QuorvelBIPEEnding ending = {nullptr, nullptr, TARVO_SUCCESS};
           (void)QuorvelBIPEQueueStepLocked(pd, QuorvelBIPEPrepareWork, &ending);
        }},
       {"QuorvelBIPEReleaseCloseLocked",
        [](QuorvelPrivateData *pd, QuorvelIOData *, QuorvelBIPEGlobalState *) {
           QuorvelBIPEReleaseCloseLocked(pd);
        }},
       {"QuorvelBIPEFenceChunkLocked",
        [](QuorvelPrivateData *pd, QuorvelIOData *, QuorvelBIPEGlobalState *) {
           (void)QuorvelBIPEFenceChunkLocked(pd, nullptr, false);
        }},
   };
   for (const UnlockedCallCase &c : cases) {
      SCOPED_TRACE(c.function);
      std::string expected =
          std::string("lock check failed: caller does not hold the lock in ") + c.function;
      // The call runs in a child process, so neither the abort nor a change made before it reaches
      // this process, and the next case can reuse the same record.
      EXPECT_DEATH(c.call(hand_->pd, id, &bgs_), expected);
   }

   // Held, but by another thread: still not the caller's.
   std::mutex m;
   std::condition_variable cv;
   bool held = false;
   bool done = false;
   // Takes the private data's mutex first and then sleeps on cv, which releases m but not that
   // mutex. Once held is seen, the mutex therefore belongs to this other thread until done is set.
   std::thread holder([&] {
      pthread_mutex_lock(&hand_->pd->mutex);
      std::unique_lock<std::mutex> lock(m);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
      pthread_mutex_unlock(&hand_->pd->mutex);
   });
   {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return held; });
   }
   EXPECT_DEATH(QuorvelBIPEHaltLocked(hand_->pd),
                "lock check failed: caller does not hold the lock in QuorvelBIPEHaltLocked");
   {
      std::lock_guard<std::mutex> lock(m);
      done = true;
   }
   cv.notify_all();
   // The holder must have unlocked the mutex before HandPD destroys it in TearDown.
   holder.join();
   hand_->pd->bipeGlobalState = nullptr;
}
#endif

}  // namespace
}  // namespace quorveltest
