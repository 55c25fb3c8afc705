// The conversion's run record, one per disk, in the per-disk record (QuorvelPrivateData::bipeRun):
// the run's state, where it is within its chunk, the flags that a stun, a close and the setup
// leave for the run's next step, and the flags by which the conversion, a replay and a
// properties set share the sidecar. Every field is guarded by the disk's `mutex` (the member is
// GUARDED_BY it, so the analysis build checks every access); the protocol that reads and writes
// them is bipe.h's. What a conversion records beyond one run (its operation, the boundary, the
// fence, the keys, the read-ahead window) is its global state, QuorvelBIPEGlobalState.
#pragma once

#include <stdint.h>

// Run states, the value of QuorvelBIPERun::state. Held in memory only; a switch over it
// that misses a state does not compile (-Wswitch, no default).
enum class QuorvelBIPERunState : uint32_t {
   running = 0,  // exactly one work item or BIPE IO of the run's chain is queued or in flight
   paused = 1,   // waiting for overlapping guest IOs to leave; the IO path restarts the chain
   stunned = 2,  // stopped for a disk stun; unstun restarts the chain
   idle = 3,     // no chain: just created, halted, or completed with the record kept
};

// Where a running run is within its chunk, the value of QuorvelBIPERun::phase; set under
// `mutex` in the hold that issues the chunk's next IO or sidecar write, so the completion of the
// IO in flight decides from it, not from which callback it came to. Held in memory only; a switch
// over it names every phase (no default).
enum class QuorvelBIPEPhase : uint32_t {
   between = 0,  // no chunk of the run is under way: the next turn fences one (also when stopped)
   reading = 1,  // the fenced chunk's read is in flight; its completion queues the soft update
   read = 2,     // the chunk is in the journal buffer, unconverted: the soft update journals it
   writing = 3,  // soft progress covers the chunk (or it is rewritten from the journal): the
                 // chunk's write is in flight; its completion queues the hard update
   written = 4,  // the chunk is converted on disk: the hard update makes it final
   skipped = 5,  // the fenced stretch is unused: the hard update saves its progress, no IO
};

// Where the read-ahead is (bipe.h, "Reading ahead"), the value of
// QuorvelBIPEGlobalState::aheadPhase; set under `mutex`. Held in memory only.
enum class QuorvelBIPEAheadPhase : uint32_t {
   none = 0,     // no window open
   reading = 1,  // the window is open and its read is (about to be) in flight
   read = 2,     // the read's completion ran: what it made waits for the turn that fences the chunk
};

// Valid as value-initialised but for the members with an initial value of their own.
struct QuorvelBIPERun {
   // running, paused and stunned only while a started run exists (bipePrivateState set); idle
   // otherwise, also while no conversion exists.
   QuorvelBIPERunState state = QuorvelBIPERunState::idle;
   QuorvelBIPEPhase phase = QuorvelBIPEPhase::between;  // between when not running
   bool stunPending = false;   // a stun arrived while running; the chain stops at its next step
   bool closePending = false;  // a close waits on the global state's stopCond for the chain to stop
   // The disk holds no chunk the run left half-written: false from its soft progress (2) until
   // its hard progress (3), and from the start of a run that must rewrite the fenced chunk first.
   bool consistent = true;
   // A setup has handed out (or is building) a run's records and QuorvelBIPEStart has not taken
   // them yet: unstun must not replay beside that run, which rewrites an unfinished chunk itself.
   bool startPending = false;
   // A properties set, BIPE run or reconciliation is changing the sidecar.
   bool sidecarBeingModified = false;
   // A decrypt covered the whole disk: close deletes the sidecar.
   bool diskDecrypted = false;
};
