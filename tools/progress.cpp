// The one progress record and its forms (progress.h).
#include "tools/progress.h"

#include "encryption/bipe/bipe.h"

#include <cmath>
#include <cstdio>

namespace tarvo::tools {

const char *
ConversionStateText(ConversionState state)
{
   switch (state) {
   case ConversionState::none:
      return "none";
   case ConversionState::running:
      return "running";
   case ConversionState::paused:
      return "paused";
   case ConversionState::pending:
      return "pending";
   }
   // A value without a case above ends up here and reads as "none".
   return "none";
}

// Samples are kept oldest first as (time, bytes done), so callers must pass times that do not go
// backwards. A sample with an unchanged byte count is kept, which is how a stall brings the rate
// down to 0.
void
RateWindow::Add(double now, uint64_t done)
{
   // A marker never moves back within a run; a sample that says so starts the window anew.
   if (!samples_.empty() && done < samples_.back().second) samples_.clear();
   // With a 10 s window and samples at 0, 4 and 12, the sample at 0 stays, since 4 is later than
   // 12 - 10 = 2; one added at 15 drops it, since 4 <= 5. Two samples always survive the trimming,
   // even after a long gap.
   samples_.emplace_back(now, done);
   // Keep one sample older than the window, so the window always spans its full length.
   while (samples_.size() > 2 && samples_[1].first <= now - seconds_) samples_.pop_front();
}

// Bytes per second, measured up to `now` rather than to the newest sample, so the rate sinks while
// no samples arrive: 0 bytes at 0 s and 8 MiB at 4 s give 1.6 MiB/s when asked at 5 s. -1 means
// not known yet, while 0 is a real stall.
double
RateWindow::Rate(double now) const
{
   if (samples_.empty()) return -1;
   const auto &[t0, d0] = samples_.front();
   double span = now - t0;
   if (span < 0.5) return -1;
   return static_cast<double>(samples_.back().second - d0) / span;
}

uint32_t
ConversionProgress::Percent() const
{
   // Never above 100: a damaged marker may lie beyond the disk.
   if (capacity == 0 || done >= capacity) return 100;
   // The division rounds down, so 999 of 1000 is 99 and 100 appears only at the end. The product
   // is taken in 128 bits because done * 100 overflows 64 bits from about 1.8e17 bytes.
   return static_cast<uint32_t>(static_cast<unsigned __int128>(done) * 100 / capacity);
}

double
ConversionProgress::Eta() const
{
   if (state != ConversionState::running || rate <= 0) return -1;
   // The subtraction is unsigned and would wrap to a huge number if the marker lay beyond the
   // capacity.
   return static_cast<double>(capacity > done ? capacity - done : 0) / rate;
}

// Fills in only what the sidecar can tell; rate, resume point and limit keep their defaults for
// the caller to set. A sidecar with an invalid header or another version yields the default
// record.
ConversionProgress
ProgressFromSidecar(const SidecarInfo &info, uint64_t capacity, bool running)
{
   ConversionProgress p;
   if (!info.headerValid || info.version != quorvelSidecarVersionBIPE) return p;
   p.operation = OperationText(info.operation);
   p.capacity = capacity;
   p.done = info.hardProgress < capacity ? info.hardProgress : capacity;
   // The recorded length counts as the chunk size only when it is in range and a whole multiple of
   // bipeChunkSize; otherwise bipeChunkSize is reported.
   p.chunkBytes = info.journalMaxLength >= bipeChunkSize &&
                          info.journalMaxLength <= bipeMaxChunkSize &&
                          info.journalMaxLength % bipeChunkSize == 0
                      ? info.journalMaxLength
                      : bipeChunkSize;
   // The caller's word on running outranks the markers. Pending needs both markers at zero: soft
   // progress alone already makes it paused.
   if (running)
      p.state = ConversionState::running;
   else if (info.hardProgress == 0 && info.softProgress == 0)
      p.state = ConversionState::pending;
   else
      p.state = ConversionState::paused;
   return p;
}

ConversionProgress
ProgressOf(const std::string &image, uint64_t capacity, bool running)
{
   SidecarInfo info;
   if (!ReadValidEncryptionSidecar(image, &info)) return ConversionProgress();
   return ProgressFromSidecar(info, capacity, running);
}

// A null field means unknown or not applicable, as distinct from 0 or false. ProgressFromJson
// reads these same keys, so a renamed key must change in both.
nlohmann::json
ProgressJson(const ConversionProgress &p)
{
   using Json = nlohmann::json;
   if (p.state == ConversionState::none) return Json(nullptr);
   auto round1 = [](double v) { return std::round(v * 10) / 10; };
   bool running = p.state == ConversionState::running;
   double eta = p.Eta();
   Json j = {{"operation", p.operation},
             {"state", ConversionStateText(p.state)},
             {"running", running},
             {"percent", p.Percent()},
             {"done_bytes", p.done},
             {"capacity", p.capacity},
             {"chunk_bytes", p.chunkBytes}};
   j["resumed_at_bytes"] = running ? Json(p.resumedAt) : Json(nullptr);
   j["rate_mib_per_second"] = running && p.rate >= 0 ? Json(round1(p.rate / 1048576.0)) : Json(nullptr);
   j["eta_seconds"] = eta >= 0 ? Json(static_cast<uint64_t>(std::llround(eta))) : Json(nullptr);
   j["stopping"] = p.stopping;
   bool limited = running && p.limit > 0;
   j["nalv_limit"] = limited ? Json(p.limit) : Json(nullptr);
   j["paced_by_limit"] = limited ? Json(p.pacedBy > 0) : Json(nullptr);
   return j;
}

// Tolerates missing or mistyped fields by falling back to defaults. Percent and ETA are not read,
// since they follow from the other fields.
ConversionProgress
ProgressFromJson(const nlohmann::json &j)
{
   ConversionProgress p;
   if (!j.is_object()) return p;
   // The contains test must come first: indexing a const object by an absent key is undefined in
   // nlohmann::json. Null, negative and fractional values give 0.
   auto number = [&](const char *name) -> uint64_t {
      return j.contains(name) && j[name].is_number_unsigned() ? j[name].get<uint64_t>() : 0;
   };
   std::string state;
   if (j.contains("state") && j["state"].is_string())
      state = j["state"].get<std::string>();
   else if (j.contains("running") && j["running"].is_boolean())
      // A server from before the state was named: running or not, nothing more.
      state = j["running"].get<bool>() ? "running" : number("done_bytes") ? "paused" : "pending";
   if (state == "running")
      p.state = ConversionState::running;
   else if (state == "paused")
      p.state = ConversionState::paused;
   else if (state == "pending")
      p.state = ConversionState::pending;
   else
      return p;
   p.operation = j.contains("operation") && j["operation"].is_string()
                     ? j["operation"].get<std::string>()
                     : "unknown";
   p.done = number("done_bytes");
   p.capacity = number("capacity");
   p.resumedAt = number("resumed_at_bytes");
   p.chunkBytes = number("chunk_bytes");
   if (j.contains("rate_mib_per_second") && j["rate_mib_per_second"].is_number())
      p.rate = j["rate_mib_per_second"].get<double>() * 1048576.0;
   p.stopping = j.contains("stopping") && j["stopping"].is_boolean() && j["stopping"].get<bool>();
   p.limit = j.contains("nalv_limit") && j["nalv_limit"].is_number_integer()
                 ? j["nalv_limit"].get<int64_t>()
                 : 0;
   // The JSON carries only a yes or no, so the limit itself becomes the pacing figure: 500 with
   // true gives 500.
   p.pacedBy = j.contains("paced_by_limit") && j["paced_by_limit"].is_boolean() &&
                       j["paced_by_limit"].get<bool>()
                   ? p.limit
                   : 0;
   return p;
}

// 59 gives 0:59 and 3725 gives 1:02:05; hours are not folded into days.
std::string
ClockText(uint64_t seconds)
{
   char buf[48];
   if (seconds >= 3600) {
      snprintf(buf, sizeof buf, "%lu:%02lu:%02lu", static_cast<unsigned long>(seconds / 3600),
               static_cast<unsigned long>(seconds / 60 % 60),
               static_cast<unsigned long>(seconds % 60));
   } else {
      snprintf(buf, sizeof buf, "%lu:%02lu", static_cast<unsigned long>(seconds / 60),
               static_cast<unsigned long>(seconds % 60));
   }
   return buf;
}

std::string
ProgressFigures(const ConversionProgress &p)
{
   std::string s = HumanBytes(p.done) + " of " + HumanBytes(p.capacity);
   if (p.state != ConversionState::running || p.rate < 0) return s;
   char buf[64];
   snprintf(buf, sizeof buf, ", %.1f MiB/s", p.rate / 1048576.0);
   s += buf;
   double eta = p.Eta();
   // A stalled run has an ETA of -1 and a finished one has nothing left, so both omit the time.
   if (eta >= 0 && p.done < p.capacity)
      s += ", " + ClockText(static_cast<uint64_t>(std::llround(eta))) + " left";
   return s;
}

std::string
ProgressLine(const ConversionProgress &p)
{
   if (p.state == ConversionState::none) return "none";
   std::string s = p.operation + " " + ConversionStateText(p.state);
   if (p.state == ConversionState::running && !p.where.empty()) s += " " + p.where;
   s += ", " + std::to_string(p.Percent()) + "% (" + ProgressFigures(p) + ")";
   if (p.state == ConversionState::running && p.rate == 0) s += ", no progress lately";
   if (p.stopping) s += ", stopping";
   if (p.state != ConversionState::running) {
      // Nothing runs: no limit holds anything back.
   } else if (p.pacedBy > 0) {
      s += "; paced by the nalv limit of " + std::to_string(p.pacedBy) + " IOPS";
   } else if (p.limit > 0) {
      s += "; not held back by the nalv limit of " + std::to_string(p.limit) +
           " IOPS (it paces guest IO only)";
   }
   return s;
}

void
NoteLimit(ConversionProgress *p, int64_t limit)
{
   if (p->state != ConversionState::running || limit <= 0) return;
   p->limit = limit;
   p->pacedBy = 0;  // the conversion's IO runs below the filter (progress.h)
}

// TiB is the last unit, so larger sizes just grow: 2 PiB prints as 2048.0 TiB. Rounding follows
// the choice of unit, so 1048575 prints as 1024.0 KiB.
std::string
HumanBytes(uint64_t bytes)
{
   const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
   double v = static_cast<double>(bytes);
   int u = 0;
   while (v >= 1024 && u < 4) {
      v /= 1024;
      u++;
   }
   char buf[32];
   if (u == 0)
      snprintf(buf, sizeof buf, "%lu B", static_cast<unsigned long>(bytes));
   else
      snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
   return buf;
}

}  // namespace tarvo::tools
