// The server's guest IO throttle against a stand-in for a filter with a heap of fixed size: it
// refuses a piece with TARVO_NO_MEMORY when the piece's bytes do not fit beside those of the
// pieces it holds, as the encryption filter does with its dupe buffers.
#include "tools/guest_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvo::tools {
namespace {

constexpr uint64_t kMiB = 1 << 20;

struct Piece {
   uint64_t offset;
   uint64_t length;
};

class FakeHeap {
 public:
   // `holdUntil`: a piece that fits keeps its bytes until this many pieces have been tried (or a
   // few seconds have passed), so that the ones that do not fit are sure to be refused.
   FakeHeap(uint64_t capacity, uint64_t holdUntil) : capacity_(capacity), holdUntil_(holdUntil) {}
   // The piece IO: takes the piece's bytes for a moment, as an IO in flight holds its buffers.
   TARVO_Status
   IO(uint64_t offset, uint64_t length)
   {
      uint64_t used = used_.fetch_add(length) + length;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         tries_++;
         tried_.notify_all();
      }
      if (used > capacity_) {
         used_ -= length;
         refusals_++;
         return TARVO_NO_MEMORY;
      }
      uint64_t seen = peak_.load();
      while (used > seen && !peak_.compare_exchange_weak(seen, used)) {
      }
      {
         std::lock_guard<std::mutex> lock(mutex_);
         pieces_.push_back({offset, length});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      {
         std::unique_lock<std::mutex> lock(mutex_);
         tried_.wait_for(lock, std::chrono::seconds(5), [&] { return tries_ >= holdUntil_; });
      }
      used_ -= length;
      return TARVO_SUCCESS;
   }
   GuestIOThrottle::PieceIO
   Fn()
   {
      return [this](uint64_t offset, uint64_t length) { return IO(offset, length); };
   }
   uint64_t Peak() const { return peak_.load(); }
   uint64_t Refusals() const { return refusals_.load(); }
   std::vector<Piece>
   Pieces()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return pieces_;
   }

 private:
   const uint64_t capacity_;
   const uint64_t holdUntil_;
   std::condition_variable tried_;  // a piece was tried
   uint64_t tries_ = 0;             // guarded by mutex_
   std::atomic<uint64_t> used_{0};
   std::atomic<uint64_t> peak_{0};
   std::atomic<uint64_t> refusals_{0};
   std::mutex mutex_;
   std::vector<Piece> pieces_;  // guarded by mutex_: the pieces that ran, in the order they ran
};

struct Case {
   const char *what;
   uint64_t heap;      // the stand-in filter's capacity
   uint64_t budget;    // the throttle's
   int clients;        // requests at once
   uint64_t request;   // bytes each
   uint64_t maxPiece;  // the throttle's largest piece
   uint64_t peakAtMost;
   bool refusals;  // whether the filter refuses anything on the way (each client's first piece
                   // that fits is then held until every client has tried one)
};

// Every request of every client succeeds, covers exactly its range in order, and the filter
// never holds more than `peakAtMost` at once.
TEST(GuestIOThrottleTest, EveryRequestSucceedsWhateverTheFilterHolds)
{
   const Case cases[] = {
       {"more asked at once than the heap holds, no budget", 8 * kMiB, 0, 16, 4 * kMiB, 4 * kMiB,
        8 * kMiB, true},
       {"a piece larger than the heap is halved until it fits", kMiB, 0, 1, 8 * kMiB, 4 * kMiB,
        kMiB, true},
       {"the budget keeps the heap from filling", 64 * kMiB, 8 * kMiB, 16, 4 * kMiB, 4 * kMiB,
        8 * kMiB, false},
       {"one piece above the budget runs alone", 64 * kMiB, 2 * kMiB, 8, 4 * kMiB, 4 * kMiB,
        4 * kMiB, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      FakeHeap heap(c.heap, c.refusals ? static_cast<uint64_t>(c.clients) : 0);
      GuestIOLimits limits;
      limits.budget = c.budget;
      limits.maxPiece = c.maxPiece;
      limits.minPiece = 64 * 1024;
      limits.memoryWait = std::chrono::seconds(60);
      limits.pause = std::chrono::milliseconds(1);
      GuestIOThrottle throttle(limits);
      std::vector<TARVO_Status> results(static_cast<size_t>(c.clients), TARVO_FAILURE);
      std::vector<std::thread> threads;
      for (int i = 0; i < c.clients; i++) {
         threads.emplace_back([&, i] {
            uint64_t at = UINT64_MAX;
            results[static_cast<size_t>(i)] =
                throttle.Run(static_cast<uint64_t>(i) * c.request, c.request, &at, heap.Fn());
         });
      }
      for (auto &t : threads) t.join();
      for (int i = 0; i < c.clients; i++) EXPECT_EQ(results[static_cast<size_t>(i)], TARVO_SUCCESS);
      EXPECT_LE(heap.Peak(), c.peakAtMost);
      EXPECT_EQ(heap.Refusals() > 0, c.refusals) << heap.Refusals() << " refusals";
      // Each request's pieces follow one another from its start to its end.
      std::vector<uint64_t> next(static_cast<size_t>(c.clients));
      for (int i = 0; i < c.clients; i++) next[static_cast<size_t>(i)] = i * c.request;
      for (const Piece &p : heap.Pieces()) {
         size_t client = static_cast<size_t>(p.offset / c.request);
         ASSERT_LT(client, next.size());
         EXPECT_EQ(p.offset, next[client]);
         EXPECT_LE(p.length, c.maxPiece);
         EXPECT_EQ(p.length % TARVO_BLOCK_SIZE, 0u);
         next[client] = p.offset + p.length;
      }
      for (int i = 0; i < c.clients; i++)
         EXPECT_EQ(next[static_cast<size_t>(i)], (i + 1) * c.request) << "client " << i;
   }
}

// A failing piece fails the request where it began, and nothing after it runs: with no memory
// ever (after the wait) and with any other failure (at once, never retried).
TEST(GuestIOThrottleTest, AFailedPieceFailsTheRequestWhereItBegan)
{
   for (TARVO_Status failure : {TARVO_Status(TARVO_NO_MEMORY), TARVO_Status(TARVO_FAILURE)}) {
      SCOPED_TRACE(failure);
      GuestIOLimits limits;
      limits.maxPiece = kMiB;
      limits.minPiece = kMiB;  // never halved
      limits.memoryWait = std::chrono::milliseconds(50);
      limits.pause = std::chrono::milliseconds(1);
      GuestIOThrottle throttle(limits);
      std::vector<Piece> tried;
      uint64_t at = 0;
      TARVO_Status status = throttle.Run(10 * kMiB, 4 * kMiB, &at, [&](uint64_t offset,
                                                                        uint64_t length) {
         tried.push_back({offset, length});
         const TARVO_Status ok = TARVO_SUCCESS;
         return offset == 11 * kMiB ? failure : ok;
      });
      EXPECT_EQ(status, failure);
      EXPECT_EQ(at, 11 * kMiB);
      ASSERT_GE(tried.size(), 2u);
      EXPECT_EQ(tried[0].offset, 10 * kMiB);
      for (size_t i = 1; i < tried.size(); i++) EXPECT_EQ(tried[i].offset, 11 * kMiB);
      if (failure != TARVO_NO_MEMORY) {
         EXPECT_EQ(tried.size(), 2u);
      }
   }
}

}  // namespace
}  // namespace tarvo::tools
