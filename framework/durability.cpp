// Durability of filter commits, and the power-cut model that tests it.
//
// A write completes when it has reached the file, which means the page cache: a kill of the host
// process keeps it, a power cut may not. Guest writes are made durable by the guest's flush, as on
// a real datastore. A filter's own writes (conversion chunks, replays, the dupes it writes for
// guest data) are what its sidecar commits vouch for, so the image is synced before any sidecar
// write, size change, create or delete of a filter of that disk while such writes are unsynced:
// one image sync per commit that follows image writes, none for commits that follow nothing.
//
// The power-cut model records, while on, every write that reaches an image or sidecar file with
// its bytes, and every sync, create, size change and delete, in the order they happened. A
// simulated cut then rewrites each touched file as the cut would leave it: what a completed sync
// covered survives, the rest survives wholly, not at all, or torn at 512 bytes, as asked. Files
// are remembered as they were when the record first touched them, which counts as durable.
//
// Lock order: a disk's syncMutex, then the recorder's mutex. Neither is held while filter code
// runs; the recorder's mutex is taken on the IO path only while a record is on.
#include "framework/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

namespace tarvo {
using namespace internal;
namespace {

constexpr uint64_t kMaxFileBytes = 256ull << 20;  // largest file a record remembers
constexpr uint64_t kMaxRecordBytes = 1ull << 30;  // bytes of writes a record keeps

enum class EventKind : uint8_t { Write, Sync, Create, SetSize, Delete };

struct Event {
   EventKind kind;
   uint32_t file;     // index into Recorder::files
   uint64_t value;    // Write: offset; Sync: first event index it does not cover; Create,
                      // SetSize: the size
   std::string data;  // Write: the bytes
};

struct FileBase {
   std::string path;
   bool existed = false;
   std::string content;  // as first touched
   // Changed after the record stopped (a recovery run between simulated cuts): where the file was
   // written, and whether its size or name changed; a cut rewrites those parts too.
   std::map<uint64_t, uint64_t> laterTouched;
   bool laterWhole = false;
};

struct Recorder {
   std::atomic<bool> on{false};
   std::atomic<bool> tracking{false};  // off, with a record: later changes of its files are noted
   std::mutex mutex;                   // guards everything below
   std::vector<FileBase> files;
   std::map<std::string, uint32_t> index;  // path -> files
   std::vector<Event> events;
   uint64_t bytes = 0;
   bool overflow = false;
};

// Never destroyed: engine threads outlive static destruction at exit.
Recorder &gRecorder = *new Recorder;

// The bytes of an image write batch, copied before it reaches the file (the engine adjusts its
// iovecs as short transfers resume), kept per worker until the batch is done.
struct PendingImageWrite {
   bool active = false;
   uint64_t offset = 0;
   std::string data;
};
thread_local PendingImageWrite tPending;

// Reads a whole regular file of bounded size without following a link; false when it cannot.
bool
ReadWhole(const std::string &path, bool *exists, std::string *out)
{
   int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      *exists = false;
      return errno == ENOENT;
   }
   *exists = true;
   struct stat st;
   bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= kMaxFileBytes;
   if (ok) {
      out->assign(size_t(st.st_size), '\0');
      uint64_t done = 0;
      while (ok && done < out->size()) {
         ssize_t n = pread(fd, out->data() + done, out->size() - done, off_t(done));
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n <= 0) {
            ok = false;
            break;
         }
         done += uint64_t(n);
      }
   }
   close(fd);
   return ok;
}

// Called with gRecorder.mutex held.
uint32_t
FileLocked(const std::string &path)
{
   auto it = gRecorder.index.find(path);
   if (it != gRecorder.index.end()) {
      return it->second;
   }
   FileBase base;
   base.path = path;
   if (!ReadWhole(path, &base.existed, &base.content)) {
      HostLog(TARVO_LOG_ERROR, "power-cut record: cannot remember %s; the record is void.\n",
              path.c_str());
      gRecorder.overflow = true;
   }
   uint32_t id = uint32_t(gRecorder.files.size());
   gRecorder.files.push_back(std::move(base));
   gRecorder.index.emplace(path, id);
   return id;
}

void AddTouched(std::map<uint64_t, uint64_t> *ranges, uint64_t start, uint64_t end);

// A change of a file the record knows, made after the record stopped. Called with the mutex held.
void
NoteLaterLocked(EventKind kind, const std::string &path, uint64_t value, uint64_t length)
{
   auto it = gRecorder.index.find(path);
   if (it == gRecorder.index.end()) {
      return;
   }
   FileBase &f = gRecorder.files[it->second];
   if (kind == EventKind::Write) {
      AddTouched(&f.laterTouched, value, value + length);
   } else if (kind != EventKind::Sync) {
      f.laterWhole = true;
   }
}

bool
Watching()
{
   return gRecorder.on.load(std::memory_order_acquire) ||
          gRecorder.tracking.load(std::memory_order_acquire);
}

void
AddEvent(EventKind kind, const std::string &path, uint64_t value, std::string data = {})
{
   if (!Watching()) {
      return;
   }
   std::lock_guard<std::mutex> lock(gRecorder.mutex);
   if (!gRecorder.on.load(std::memory_order_relaxed)) {
      if (gRecorder.tracking.load(std::memory_order_relaxed)) {
         NoteLaterLocked(kind, path, value, data.size());
      }
      return;
   }
   if (gRecorder.overflow) {
      return;
   }
   uint32_t file = FileLocked(path);
   gRecorder.bytes += data.size();
   if (gRecorder.bytes > kMaxRecordBytes) {
      HostLog(TARVO_LOG_ERROR,
              "power-cut record: more than %lu bytes written; the record is void.\n",
              (unsigned long)kMaxRecordBytes);
      gRecorder.overflow = true;
      return;
   }
   gRecorder.events.push_back(Event{kind, file, value, std::move(data)});
}

bool
IsPoint(EventKind kind)
{
   return kind != EventKind::Sync;
}

bool
WriteAll(int fd, const char *p, uint64_t length, uint64_t offset)
{
   uint64_t done = 0;
   while (done < length) {
      ssize_t n = pwrite(fd, p + done, size_t(length - done), off_t(offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += uint64_t(n);
   }
   return true;
}

// One file as the cut leaves it. Called with gRecorder.mutex held.
struct CutFile {
   bool exists = false;
   std::string content;
   bool recreated = false;                // the record created or deleted it
   std::map<uint64_t, uint64_t> touched;  // start -> end of every recorded write, merged
};

void
ApplyWrite(CutFile *f, uint64_t offset, const std::string &data, uint64_t from, uint64_t to)
{
   // Bytes [from, to) of the write, relative to its start.
   if (to <= from) {
      return;
   }
   if (f->content.size() < offset + to) {
      f->content.resize(size_t(offset + to), '\0');
   }
   memcpy(f->content.data() + offset + from, data.data() + from, size_t(to - from));
}

void
AddTouched(std::map<uint64_t, uint64_t> *ranges, uint64_t start, uint64_t end)
{
   auto it = ranges->upper_bound(start);
   if (it != ranges->begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {
         start = prev->first;
         end = std::max(end, prev->second);
         it = ranges->erase(prev);
      }
   }
   while (it != ranges->end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges->erase(it);
   }
   (*ranges)[start] = end;
}

TARVO_Status
Materialize(const FileBase &base, const CutFile &f)
{
   const char *path = base.path.c_str();
   if (!f.exists) {
      if (unlink(path) != 0 && errno != ENOENT) {
         HostLog(TARVO_LOG_ERROR, "SimulatePowerCut: cannot delete %s: %s\n", path,
                 strerror(errno));
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }
   struct stat st;
   bool present = lstat(path, &st) == 0;
   if (present && !S_ISREG(st.st_mode)) {
      HostLog(TARVO_LOG_ERROR, "SimulatePowerCut: %s is not a regular file.\n", path);
      return TARVO_FAILURE;
   }
   int fd = -1;
   bool whole = f.recreated || !present || base.laterWhole;
   if (whole) {
      unlink(path);
      fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   } else {
      fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
   }
   if (fd < 0) {
      HostLog(TARVO_LOG_ERROR, "SimulatePowerCut: cannot open %s: %s\n", path, strerror(errno));
      return TARVO_FAILURE;
   }
   bool ok = true;
   if (whole) {
      ok = WriteAll(fd, f.content.data(), f.content.size(), 0);
   } else {
      // Only what the record wrote is rewritten, so the holes of a sparse image stay holes.
      for (const auto &[start, end] : f.touched) {
         if (start >= f.content.size()) {
            break;
         }
         uint64_t stop = std::min<uint64_t>(end, f.content.size());
         ok = ok && WriteAll(fd, f.content.data() + start, stop - start, start);
      }
   }
   ok = ok && ftruncate(fd, off_t(f.content.size())) == 0 && fdatasync(fd) == 0;
   int err = errno;
   close(fd);
   if (!ok) {
      HostLog(TARVO_LOG_ERROR, "SimulatePowerCut: cannot rewrite %s: %s\n", path, strerror(err));
      return TARVO_FAILURE;
   }
   return TARVO_SUCCESS;
}

}  // namespace

void
RecordPowerCut(bool on)
{
   std::lock_guard<std::mutex> lock(gRecorder.mutex);
   if (on) {
      // Sidecar bytes in the record hold key material: wiped before they are freed.
      for (Event &e : gRecorder.events) {
         explicit_bzero(e.data.data(), e.data.size());
      }
      for (FileBase &f : gRecorder.files) {
         explicit_bzero(f.content.data(), f.content.size());
      }
      gRecorder.files.clear();
      gRecorder.index.clear();
      gRecorder.events.clear();
      gRecorder.bytes = 0;
      gRecorder.overflow = false;
   }
   gRecorder.on.store(on, std::memory_order_release);
   gRecorder.tracking.store(!on && !gRecorder.files.empty(), std::memory_order_release);
}

bool
RecordingPowerCut()
{
   return gRecorder.on.load(std::memory_order_acquire);
}

uint64_t
PowerCutPoints()
{
   std::lock_guard<std::mutex> lock(gRecorder.mutex);
   uint64_t n = 0;
   for (const Event &e : gRecorder.events) {
      n += IsPoint(e.kind) ? 1 : 0;
   }
   return n;
}

TARVO_Status
SimulatePowerCut(uint64_t nth, CutKeep keep, uint64_t seed)
{
   std::lock_guard<std::mutex> lock(gRecorder.mutex);
   if (gRecorder.on.load(std::memory_order_relaxed)) {
      HostLog(TARVO_LOG_ERROR, "SimulatePowerCut: the record is still on.\n");
      return TARVO_REFUSED;
   }
   if (gRecorder.overflow) {
      return TARVO_NO_MEMORY;
   }
   if (gRecorder.files.empty()) {
      return TARVO_NOT_FOUND;
   }
   const std::vector<Event> &events = gRecorder.events;
   size_t cut = events.size();
   uint64_t seen = 0;
   for (size_t i = 0; i < events.size(); ++i) {
      if (IsPoint(events[i].kind) && ++seen == nth) {
         cut = i;
         break;
      }
   }
   std::mt19937_64 rng(seed);
   const size_t count = gRecorder.files.size();
   std::vector<CutFile> files(count);
   std::vector<uint64_t> covered(count, 0);  // writes before this event index were synced
   for (size_t i = 0; i < count; ++i) {
      files[i].exists = gRecorder.files[i].existed;
      files[i].content = gRecorder.files[i].content;
      for (const auto &[start, end] : gRecorder.files[i].laterTouched) {
         AddTouched(&files[i].touched, start, end);
      }
   }
   for (size_t i = 0; i < events.size(); ++i) {
      const Event &e = events[i];
      CutFile &f = files[e.file];
      if (e.kind == EventKind::Write) {
         AddTouched(&f.touched, e.value, e.value + e.data.size());
      } else if (e.kind == EventKind::Create || e.kind == EventKind::Delete) {
         f.recreated = true;
      } else if (e.kind == EventKind::Sync && i < cut) {
         covered[e.file] = std::max<uint64_t>(covered[e.file], e.value);
      }
   }
   for (size_t i = 0; i < cut; ++i) {
      const Event &e = events[i];
      CutFile &f = files[e.file];
      switch (e.kind) {
      case EventKind::Write: {
         if (!f.exists) {
            break;  // written through a descriptor after the name was gone
         }
         uint64_t length = e.data.size();
         if (i < covered[e.file] || keep == CutKeep::All) {
            ApplyWrite(&f, e.value, e.data, 0, length);
            break;
         }
         if (keep == CutKeep::None) {
            break;
         }
         uint64_t choice = rng() % 3;
         if (choice == 0) {
            ApplyWrite(&f, e.value, e.data, 0, length);
         } else if (choice == 2) {
            // Torn: each 512-byte sector of the write independently made it or not.
            uint64_t from = 0;
            while (from < length) {
               uint64_t to =
                   std::min(length, (e.value + from) / TARVO_BLOCK_SIZE * TARVO_BLOCK_SIZE +
                                        TARVO_BLOCK_SIZE - e.value);
               if (rng() & 1) {
                  ApplyWrite(&f, e.value, e.data, from, to);
               }
               from = to;
            }
         }
         break;
      }
      case EventKind::Create:
         f.exists = true;
         f.content.assign(size_t(e.value), '\0');
         break;
      case EventKind::SetSize:
         f.content.resize(size_t(e.value), '\0');
         break;
      case EventKind::Delete:
         f.exists = false;
         f.content.clear();
         break;
      case EventKind::Sync:
         break;
      }
   }
   TARVO_Status status = TARVO_SUCCESS;
   for (size_t i = 0; i < count && status == TARVO_SUCCESS; ++i) {
      status = Materialize(gRecorder.files[i], files[i]);
      if (status == TARVO_SUCCESS) {
         gRecorder.files[i].laterWhole = false;
      }
   }
   for (CutFile &f : files) {
      explicit_bzero(f.content.data(), f.content.size());
   }
   return status;
}

namespace internal {

void
PowerCutTouch(const std::string &path)
{
   if (!gRecorder.on.load(std::memory_order_acquire)) {
      return;
   }
   std::lock_guard<std::mutex> lock(gRecorder.mutex);
   if (gRecorder.on.load(std::memory_order_relaxed)) {
      FileLocked(path);
   }
}

void
PowerCutWrite(const std::string &path, const void *data, uint64_t length, uint64_t offset)
{
   if (!Watching()) {
      return;
   }
   if (!gRecorder.on.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(gRecorder.mutex);
      NoteLaterLocked(EventKind::Write, path, offset, length);
      return;
   }
   AddEvent(EventKind::Write, path, offset,
            std::string(static_cast<const char *>(data), size_t(length)));
}

uint64_t
PowerCutSyncBegin()
{
   if (!gRecorder.on.load(std::memory_order_acquire)) {
      return 0;
   }
   std::lock_guard<std::mutex> lock(gRecorder.mutex);
   return gRecorder.events.size();
}

void
PowerCutSyncEnd(const std::string &path, uint64_t mark)
{
   AddEvent(EventKind::Sync, path, mark);
}

void
PowerCutCreate(const std::string &path, uint64_t bytes)
{
   AddEvent(EventKind::Create, path, bytes);
}

void
PowerCutSetSize(const std::string &path, uint64_t bytes)
{
   AddEvent(EventKind::SetSize, path, bytes);
}

void
PowerCutDelete(const std::string &path)
{
   AddEvent(EventKind::Delete, path, 0);
}

void
BeforeImageWrite(IOHeader *h, const struct iovec *iov, int count, uint64_t offset)
{
   CrashPoint(CrashTarget::DiskWrite, h->disk->fd, iov, count, offset);
   tPending.active = false;
   if (!Watching()) {
      return;
   }
   if (!gRecorder.on.load(std::memory_order_acquire)) {
      uint64_t length = 0;
      for (int i = 0; i < count; ++i) {
         length += iov[i].iov_len;
      }
      std::lock_guard<std::mutex> lock(gRecorder.mutex);
      NoteLaterLocked(EventKind::Write, h->disk->imagePath, offset, length);
      return;
   }
   PowerCutTouch(h->disk->imagePath);
   tPending.active = true;
   tPending.offset = offset;
   tPending.data.clear();
   for (int i = 0; i < count; ++i) {
      tPending.data.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
   }
}

void
AfterImageWrite(IOHeader *h)
{
   if (h->owner != nullptr) {
      // Before the write completes, so the commit that follows its completion sees the mark.
      h->disk->filterWritesUnsynced.store(true);
   }
   if (tPending.active) {
      tPending.active = false;
      AddEvent(EventKind::Write, h->disk->imagePath, tPending.offset, std::move(tPending.data));
      tPending.data = std::string();
   }
}

TARVO_Status
SyncImage(DiskCore *d, bool always, const char *op)
{
   std::lock_guard<std::mutex> lock(d->syncMutex);
   // Cleared before the sync starts: a filter write that completes meanwhile marks it again.
   if (!d->filterWritesUnsynced.exchange(false) && !always) {
      return TARVO_SUCCESS;
   }
   TARVO_Status injected = TARVO_SUCCESS;
   if (!always && InjectFault(Fault::ImageSync, &injected)) {
      d->filterWritesUnsynced.store(true);
      HostLog(TARVO_LOG_ERROR, "%s: %s: injected image sync failure %u.\n", op,
              d->imagePath.c_str(), injected);
      return injected;
   }
   uint64_t mark = PowerCutSyncBegin();
   if (fdatasync(d->fd) != 0) {
      int err = errno;
      d->filterWritesUnsynced.store(true);
      HostLog(TARVO_LOG_ERROR, "%s: %s: %s\n", op, d->imagePath.c_str(), strerror(err));
      return TARVO_FAILURE;
   }
   PowerCutSyncEnd(d->imagePath, mark);
   NoteImageSync();
   return TARVO_SUCCESS;
}

}  // namespace internal
}  // namespace tarvo
