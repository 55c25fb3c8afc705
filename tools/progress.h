// One account of a conversion's progress, for every place that shows it: `inspect`, `status`, the
// progress bar and plain lines of `convert` and `detach`, and the control server's status reply.
//
// The record is made from two sources only: the encryption sidecar's markers (what is durable:
// the operation and the hard progress) and the live run, if one exists (this process's own run,
// the server's job, or another process that holds the image and runs a conversion). So a run
// that stopped is "paused" wherever it is shown, whoever still holds the image, and a resumed run
// counts from the resumed point over the whole disk.
//
// The rate is measured over a sliding window of (time, bytes done) samples; the time is always
// passed in, so the arithmetic can be tested without a clock.
#pragma once

#include "tools/sidecar_info.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace tarvo::tools {

// Where a conversion recorded in the sidecar stands.
enum class ConversionState {
   none,     // no conversion recorded
   running,  // a process converts the disk now
   paused,   // part of the disk is converted; nobody runs it now (the same command resumes it)
   pending,  // recorded, nothing converted yet (an attach leaves an encrypt pending)
};
const char *ConversionStateText(ConversionState state);

// Bytes done over the last `seconds` of (time, bytes) samples.
class RateWindow {
 public:
   explicit RateWindow(double seconds = 10.0) : seconds_(seconds) {}
   // A sample at time `now` (seconds, any monotonic origin) with `done` bytes converted so far.
   void Add(double now, uint64_t done);
   // Bytes per second from the oldest sample in the window to `now`; -1 while unknown (no
   // sample yet, or the samples span less than half a second: a figure from a single step would
   // be a fake rate, such as a resumed run's first step measured from zero).
   double Rate(double now) const;

 private:
   double seconds_;
   std::deque<std::pair<double, uint64_t>> samples_;  // oldest first
};

struct ConversionProgress {
   ConversionState state = ConversionState::none;
   std::string operation;     // "encrypt", "recrypt", "decrypt"
   uint64_t done = 0;         // bytes converted (the hard progress, at most capacity)
   uint64_t capacity = 0;     // bytes of the disk
   uint64_t resumedAt = 0;    // bytes already converted when this run began; running only
   double rate = -1;          // bytes per second over the window; -1 unknown (running only)
   bool stopping = false;     // a stop was asked for and the run has not halted yet
   std::string where;         // running: "in the server", "in that process"
   uint64_t chunkBytes = 0;   // the run's chunk, from the journal's recorded length
   // The I/O-control filter's limit on the disk while the run goes on (0: none), and the limit
   // that holds the run's own IO back (0: none does; see NoteLimit).
   int64_t limit = 0;
   int64_t pacedBy = 0;

   uint32_t Percent() const;
   // Seconds left at the current rate; -1 unknown.
   double Eta() const;
};

// The record from the sidecar alone (`info` valid, version 2) and whether a process runs it now.
ConversionProgress ProgressFromSidecar(const SidecarInfo &info, uint64_t capacity, bool running);
// The record of `image`'s sidecar (real path); state none when no conversion is recorded.
ConversionProgress ProgressOf(const std::string &image, uint64_t capacity, bool running);

// As JSON, the one form every command and the server use: {"operation", "state", "running",
// "percent", "done_bytes", "capacity", "resumed_at_bytes", "rate_mib_per_second" (number or
// null), "eta_seconds" (number or null), "stopping", "nalv_limit" (number or null), "paced_by_limit"
// (false, or null when no limit applies)}; null for state none.
nlohmann::json ProgressJson(const ConversionProgress &p);
// Back from that JSON (a server's reply); state none for anything that is not such an object.
ConversionProgress ProgressFromJson(const nlohmann::json &j);

// One line without a line feed: "recrypt running in the server, 56% (1.1 GiB of 2.0 GiB),
// 12.3 MiB/s, about 1:14 left", "recrypt paused, 56% (1.1 GiB of 2.0 GiB)", "none".
std::string ProgressLine(const ConversionProgress &p);
// "1.1 GiB of 2.0 GiB, 12.3 MiB/s, 1:14 left": the figures after the bar's percentage.
std::string ProgressFigures(const ConversionProgress &p);
// "M:SS" (or "H:MM:SS") for a whole number of seconds.
std::string ClockText(uint64_t seconds);

// Sets p->limit and p->pacedBy for a running conversion on a disk whose nalv limit is `limit`.
// The I/O-control filter's class puts it above the encryption filter, and a conversion's chunk
// IO is issued by the encryption filter to the layers below: the limit paces guest IO, never the
// conversion's own (measured: a recrypt runs as fast at limit=20 as without a limit). So pacedBy
// stays 0, and the record says so rather than leaving the operator to guess.
void NoteLimit(ConversionProgress *p, int64_t limit);

// "1.5 MiB", "512 B": the tool's one way of writing a size.
std::string HumanBytes(uint64_t bytes);

}  // namespace tarvo::tools
