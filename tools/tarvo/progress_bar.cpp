// The progress bar and plain progress lines of a long operation (tool.h), drawn from the one
// progress record (tools/progress.h) that `inspect` and `status` show too.
#include "tools/tarvo/tool.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>

namespace tarvo::tools {

Progress::Progress(std::string label, uint64_t total, uint64_t resumedAt)
    : label_(std::move(label)), tty_(isatty(STDERR_FILENO) == 1), quiet_(Quiet())
{
   record_.state = ConversionState::running;
   record_.operation = label_;
   record_.capacity = total;
   record_.resumedAt = resumedAt < total ? resumedAt : total;
   record_.done = record_.resumedAt;
   // The run's first sample is where it starts: its rate counts only what it converts itself.
   window_.Add(NowSeconds(), record_.done);
}

void
Progress::Update(uint32_t percent)
{
   if (percent > 100) percent = 100;
   double now = NowSeconds();
   uint64_t total = record_.capacity;
   // The filter reports whole percentages of the disk; the bytes they stand for never fall below
   // what the sidecar said when the run began.
   uint64_t done = percent == 100 ? total
                                  : static_cast<uint64_t>(static_cast<unsigned __int128>(total) *
                                                          percent / 100);
   if (done < record_.done) done = record_.done;
   record_.done = done;
   window_.Add(now, done);
   record_.rate = window_.Rate(now);
   Draw(record_, now);
}

void
Progress::Show(const ConversionProgress &p)
{
   double now = NowSeconds();
   ConversionProgress shown = p;
   shown.where.clear();
   if (shown.capacity == 0) shown.capacity = record_.capacity;
   if (shown.rate < 0) {
      // A server that sent no rate: measured here from what it reports.
      window_.Add(now, shown.done);
      shown.rate = window_.Rate(now);
   }
   record_ = shown;
   Draw(shown, now);
}

void
Progress::Draw(const ConversionProgress &p, double now)
{
   if (quiet_) return;
   uint32_t percent = p.Percent();
   std::string figures = ProgressFigures(p);
   if (tty_) {
      // Redrawn when the percentage moves, and a few times a second for the figures.
      if (static_cast<int>(percent) == lastLine_ && now - lastLineTime_ < 0.25) return;
      lastLine_ = static_cast<int>(percent);
      lastLineTime_ = now;
      // The line must fit the terminal: a wrapped line cannot be redrawn in place.
      struct winsize ws {};
      int columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
      char tail[160];
      snprintf(tail, sizeof tail, " %3u%%  %s", percent, figures.c_str());
      if (barWidth_ < 0) {
         // Sized once, for the longest figures a run shows, so the bar does not jump as they change.
         int longest = 7 + 2 * static_cast<int>(HumanBytes(p.capacity).size()) + 4 + 28;
         int room = columns - 1 - static_cast<int>(label_.size()) - 3 - longest;
         barWidth_ = room < 10 ? 10 : room > 30 ? 30 : room;
      }
      int width = barWidth_;
      std::string bar(static_cast<size_t>(width), '.');
      for (int i = 0; i < static_cast<int>(percent) * width / 100; i++)
         bar[static_cast<size_t>(i)] = '#';
      std::string line = label_ + " [" + bar + "]" + tail;
      if (static_cast<int>(line.size()) > columns - 1)
         line.resize(static_cast<size_t>(columns > 1 ? columns - 1 : 1));
      if (line == lastDrawn_) return;
      lastDrawn_ = line;
      // \033[K clears what a longer previous line left at the end.
      fprintf(stderr, "\r%s\033[K", line.c_str());
      drawn_ = true;
   } else {
      // A log or a pipe gets a line at the start, every 10 % or every 5 seconds, and at the end.
      int now_percent = static_cast<int>(percent);
      if (lastLine_ >= 0 && (now_percent == lastLine_ ||
                             (percent != 100 && now_percent < lastLine_ + 10 &&
                              now - lastLineTime_ < 5))) {
         return;
      }
      lastLine_ = now_percent;
      lastLineTime_ = now;
      fprintf(stderr, "%s: %u%% (%s)\n", label_.c_str(), percent, figures.c_str());
   }
   fflush(stderr);
}

void
Progress::Finish()
{
   if (tty_ && drawn_) fprintf(stderr, "\n");
   drawn_ = false;
}

}  // namespace tarvo::tools

namespace tarvo::tools {

void
ReportFinished(const std::string &image, const std::string &op, uint64_t capacity,
               uint64_t resumedAt, uint64_t rewritten, double seconds, bool json,
               uint64_t guestErrors)
{
   if (resumedAt > capacity) resumedAt = capacity;
   uint64_t covered = capacity - resumedAt;  // by this run
   double s = seconds > 1e-6 ? seconds : 1e-6;
   if (json) {
      printf("{\"image\":%s,\"operation\":%s,\"capacity\":%lu,\"bytes_done\":%lu,"
             "\"bytes_before_this_run\":%lu,\"bytes_covered\":%lu,\"bytes_rewritten\":%lu,"
             "\"seconds\":%.3f,\"covered_mib_per_second\":%.1f,\"rewritten_mib_per_second\":%.1f,"
             "\"guest_io_errors\":%lu}\n",
             JsonString(image).c_str(), JsonString(op).c_str(),
             static_cast<unsigned long>(capacity), static_cast<unsigned long>(capacity),
             static_cast<unsigned long>(resumedAt), static_cast<unsigned long>(covered),
             static_cast<unsigned long>(rewritten), seconds, covered / s / 1048576.0,
             rewritten / s / 1048576.0, static_cast<unsigned long>(guestErrors));
      return;
   }
   if (resumedAt == 0) {
      Say("%s complete: %s of %s covered in %.2f s (%.1f MiB/s), %s rewritten (%.1f MiB/s)\n",
          op.c_str(), HumanBytes(capacity).c_str(), image.c_str(), seconds,
          covered / s / 1048576.0, HumanBytes(rewritten).c_str(), rewritten / s / 1048576.0);
      return;
   }
   // A resumed run: the whole disk is done, most of it maybe by runs before this one.
   Say("%s complete: %s of %s %sed (%s before this run); this run covered %s in %.2f s "
       "(%.1f MiB/s), %s rewritten (%.1f MiB/s)\n",
       op.c_str(), HumanBytes(capacity).c_str(), image.c_str(), op.c_str(),
       HumanBytes(resumedAt).c_str(), HumanBytes(covered).c_str(), seconds,
       covered / s / 1048576.0, HumanBytes(rewritten).c_str(), rewritten / s / 1048576.0);
}

}  // namespace tarvo::tools

#include "tools/holder.h"
#include "tools/tarvo/control_client.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace tarvo::tools {

bool
RunsAConversion(const Holder &holder)
{
   if (holder.pid == 0) return false;
   if (holder.pid < 0) return true;  // a holder that cannot be told may well be one
   std::istringstream words(holder.command);
   std::string word;
   while (words >> word) {
      if (word == "convert" || word == "detach") return true;
   }
   return false;
}

ConversionProgress
LiveProgress(const std::string &image, const std::string &real, uint64_t capacity,
             const Descriptor &descriptor, double sampleSeconds)
{
   using control::Json;
   control::Link link;
   std::string error;
   if (control::FindServer(image, &link, &error) == control::Served::Yes) {
      Json answer;
      if (link.Call("query-status", Json::object(), &answer, &error) && answer.contains("return") &&
          answer["return"].is_object() && answer["return"].contains("conversion"))
         return ProgressFromJson(answer["return"]["conversion"]);
   }
   bool running = IsRbdLocator(real) ? RbdInUse(real) : RunsAConversion(FindHolder(real));
   SidecarInfo info;
   if (!ReadValidEncryptionSidecar(real, &info)) return ConversionProgress();
   ConversionProgress p = ProgressFromSidecar(info, capacity, running);
   if (!running || sampleSeconds <= 0) return p;
   // Another process runs it: its marker, watched for a moment, tells the rate.
   p.where = "in that process";
   double t0 = NowSeconds();
   std::this_thread::sleep_for(std::chrono::duration<double>(sampleSeconds));
   SidecarInfo later;
   if (ReadValidEncryptionSidecar(real, &later) && later.version == quorvelSidecarVersionBIPE &&
       later.hardProgress >= info.hardProgress) {
      ConversionProgress q = ProgressFromSidecar(later, capacity, true);
      q.where = p.where;
      q.rate = static_cast<double>(later.hardProgress - info.hardProgress) / (NowSeconds() - t0);
      p = q;
   }
   const FilterEntry *nalv = descriptor.Find(kIoControlFilter);
   if (nalv != nullptr) {
      for (const auto &[n, v] : nalv->props) {
         if (n == "limit") NoteLimit(&p, strtoll(v.c_str(), nullptr, 10));
      }
   }
   return p;
}

}  // namespace tarvo::tools
