// Guest IO of a disk that many clients share at once (the NBD server's), throttled as a host
// throttles the IO it hands a filter stack.
//
// The encryption filter copies every guest IO into buffers from heaps of a fixed size and fails an
// IO it has no room for with TARVO_NO_MEMORY, which a host is to take as "busy, try again"; passed
// on to a client it would fail a read or write of a server that is merely busy. So:
//
// - A request is served in pieces of at most `maxPiece` bytes, one after the other, in order, and
//   the first piece that fails fails the request (the caller is told where it began). A write's
//   pieces have all completed before the request does, so a flush or FUA the client asks for after
//   it covers every piece.
// - No more than `budget` bytes of pieces are in flight at once; a piece waits its turn, first come
//   first served, so a large request is not overtaken for ever by small ones. One piece larger than
//   the budget runs alone. The budget is what the stack's filters ask the host to keep for the
//   buffers of every disk of the process (their global memory requirement): with no more than that
//   in flight, TARVO_NO_MEMORY is the rare case.
// - A piece that gets TARVO_NO_MEMORY anyway keeps its place and waits for another piece in flight
//   to complete and give its buffers back, then tries again. When nothing else of ours is inside
//   the stack the piece cannot fit as it is, or the memory is held by someone else: it is halved
//   and tried again at once, and at `minPiece` tried again after a short pause. A piece still
//   refused `memoryWait` after its first refusal fails with TARVO_NO_MEMORY.
//
// Locking: `mutex_` guards every field below it; it is never held across an IO.
#pragma once

#include "framework/tarvo_host.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tarvo::tools {

// The largest guest IO the encryption filter takes, and the piece a request is served in.
inline constexpr uint64_t kMaxGuestIO = 0x2000000;

struct GuestIOLimits {
   uint64_t budget = 0;                    // bytes in flight at once; 0: no bound
   uint64_t maxPiece = kMaxGuestIO;        // largest piece, a multiple of TARVO_BLOCK_SIZE
   uint64_t minPiece = 0x10000;            // a piece is never halved below this
   std::chrono::milliseconds memoryWait{20000};  // longest a refused piece waits for memory
   std::chrono::milliseconds pause{10};    // retry pause when nothing of ours is in flight
};

// The in-flight budget for a stack of `filters`: the sum of their global memory requirements,
// at least one largest piece; 0 (no bound) when no filter asks for any.
uint64_t GuestIOBudget(const std::vector<Filter *> &filters);

class GuestIOThrottle {
 public:
   // The piece IO: runs [offset, offset + length) as one guest IO (blocking) and returns its status.
   using PieceIO = std::function<TARVO_Status(uint64_t offset, uint64_t length)>;

   GuestIOThrottle() = default;
   explicit GuestIOThrottle(const GuestIOLimits &limits) : limits_(limits) {}
   GuestIOThrottle(const GuestIOThrottle &) = delete;
   GuestIOThrottle &operator=(const GuestIOThrottle &) = delete;

   // Set before the first request (not while requests run).
   void
   SetLimits(const GuestIOLimits &limits)
   {
      limits_ = limits;
   }

   // Serves [offset, offset + length) (whole blocks) through `io`, piece by piece in order.
   // TARVO_SUCCESS, or the first failure with *at where the failed piece began.
   TARVO_Status Run(uint64_t offset, uint64_t length, uint64_t *at, const PieceIO &io);

   // Convenience forms over GuestRead and GuestWrite (tools/stack.h).
   TARVO_Status Read(Disk *disk, uint64_t offset, void *buffer, uint64_t length, uint64_t *at);
   TARVO_Status Write(Disk *disk, uint64_t offset, const void *buffer, uint64_t length,
                      uint64_t *at);

 private:
   void Acquire(uint64_t bytes);
   void Release(uint64_t bytes);
   // One piece of at most *length bytes at `offset`, retried while memory is short; *length is
   // what was done (it may have been halved).
   TARVO_Status RunPiece(uint64_t offset, uint64_t *length, const PieceIO &io);

   GuestIOLimits limits_;
   std::mutex mutex_;
   std::condition_variable changed_;  // a piece was admitted or completed
   uint64_t inFlightBytes_ = 0;       // guarded by mutex_: shares of admitted pieces
   uint64_t inFlight_ = 0;            // guarded by mutex_: admitted pieces
   uint64_t nextTicket_ = 0;          // guarded by mutex_: the turn the next arrival takes
   uint64_t serving_ = 0;             // guarded by mutex_: the turn admitted next
   uint64_t completions_ = 0;         // guarded by mutex_: pieces that gave their share back
   uint64_t retrying_ = 0;            // guarded by mutex_: admitted pieces between two tries
};

}  // namespace tarvo::tools
