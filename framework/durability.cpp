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
// its bytes, and every sync, create, size change and delete, in the order they completed, each
// with the length the record had when it began. A simulated cut then rewrites each touched file
// as the cut would leave it, by the crash rule its datastore gives it (CutTarget::Rule). Local files:
// what a completed sync covered survives, the rest survives wholly, not at all, or torn at 512
// bytes, as asked. A store that acknowledges only what is durable (RADOS): every change completed
// before the cut survives whole, every change in flight at the cut (begun before it, not yet
// completed) landed or not as asked, in whole atomic units, and a change begun after it never
// happened. Files are remembered as they were when the record first touched them, which counts
// as durable.
//
// Both work on the datastore interface, not on files: the model is a layer over a disk's image and
// sidecar stores, directly above the datastore (so it records the bytes as they reach storage, in
// the form a sidecar wrapper above it gave them), and it reads and rewrites what a cut touched
// through the datastore's CutTarget, by the names the stores gave their objects.
//
// Lock order: a disk's syncMutex, then the recorder's mutex. Neither is held while filter code
// runs; the recorder's mutex is taken on the IO path only while a record is on.
#include "framework/internal.h"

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
   uint64_t begin;    // events recorded when the change began (it completed as this event)
};

// AddEvent's `begin` for a change that began as it completed, as far as the record can tell.
constexpr uint64_t kBeganNow = UINT64_MAX;

struct FileBase {
   std::string path;                   // the object's name in its store
   std::shared_ptr<CutTarget> target;  // reads and rewrites it
   CrashRule rule = CrashRule::PageCache;
   uint64_t unit = 0;  // CrashRule::Acknowledged: the atomic unit of a write (0: the whole write)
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

// Called with gRecorder.mutex held.
uint32_t
FileLocked(const std::shared_ptr<CutTarget> &target, const std::string &path)
{
   auto it = gRecorder.index.find(path);
   if (it != gRecorder.index.end()) {
      return it->second;
   }
   FileBase base;
   base.path = path;
   base.target = target;
   base.rule = target->Rule(path);
   base.unit = base.rule == CrashRule::Acknowledged ? target->AtomicUnit(path) : 0;
   if (!target->ReadWhole(path, kMaxFileBytes, &base.existed, &base.content)) {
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
AddEvent(const std::shared_ptr<CutTarget> &target, EventKind kind, const std::string &path,
         uint64_t value, std::string data = {}, uint64_t begin = kBeganNow)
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
   uint32_t file = FileLocked(target, path);
   gRecorder.bytes += data.size();
   if (gRecorder.bytes > kMaxRecordBytes) {
      HostLog(TARVO_LOG_ERROR,
              "power-cut record: more than %lu bytes written; the record is void.\n",
              (unsigned long)kMaxRecordBytes);
      gRecorder.overflow = true;
      return;
   }
   uint64_t now = gRecorder.events.size();
   gRecorder.events.push_back(
       Event{kind, file, value, std::move(data), begin < now ? begin : now});
}

bool
IsPoint(EventKind kind)
{
   return kind != EventKind::Sync;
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

// A create, size change or delete, durable when it completed.
void
ApplyChange(CutFile *f, const Event &e)
{
   switch (e.kind) {
   case EventKind::Create:
      f->exists = true;
      f->content.assign(size_t(e.value), '\0');
      break;
   case EventKind::SetSize:
      f->content.resize(size_t(e.value), '\0');
      break;
   case EventKind::Delete:
      f->exists = false;
      f->content.clear();
      break;
   case EventKind::Write:
   case EventKind::Sync:
      break;
   }
}

// Event `i` of a file under CrashRule::Acknowledged, for a cut just before event `cut`: completed
// before it, the change is there whole; in flight (begun at or before the cut), it is there as
// `keep` says, each of its atomic units of `unit` bytes (the whole change when 0) on its own for
// Subset; begun after the cut, it is not there. Syncs add nothing: acknowledged is durable.
void
ApplyAcknowledged(CutFile *f, const Event &e, size_t i, size_t cut, CutKeep keep, uint64_t unit,
                  std::mt19937_64 &rng)
{
   if (e.kind == EventKind::Sync) {
      return;
   }
   const bool inFlight = i >= cut;
   if (inFlight && (e.begin > cut || keep == CutKeep::None)) {
      return;
   }
   const bool whole = !inFlight || keep == CutKeep::All;
   if (e.kind != EventKind::Write) {
      if (whole || (rng() & 1) != 0) {
         ApplyChange(f, e);
      }
      return;
   }
   if (!f->exists) {
      return;  // written through a handle after the object was gone
   }
   const uint64_t length = e.data.size();
   if (whole) {
      ApplyWrite(f, e.value, e.data, 0, length);
      return;
   }
   uint64_t from = 0;
   while (from < length) {
      uint64_t to = unit == 0 ? length
                              : std::min(length, (e.value + from) / unit * unit + unit - e.value);
      if (rng() & 1) {
         ApplyWrite(f, e.value, e.data, from, to);
      }
      from = to;
   }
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
   for (size_t i = 0; i < events.size(); ++i) {
      const Event &e = events[i];
      CutFile &f = files[e.file];
      if (gRecorder.files[e.file].rule == CrashRule::Acknowledged) {
         ApplyAcknowledged(&f, e, i, cut, keep, gRecorder.files[e.file].unit, rng);
         continue;
      }
      if (i >= cut) {
         continue;
      }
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
      case EventKind::SetSize:
      case EventKind::Delete:
         ApplyChange(&f, e);
         break;
      case EventKind::Sync:
         break;
      }
   }
   TARVO_Status status = TARVO_SUCCESS;
   for (size_t i = 0; i < count && status == TARVO_SUCCESS; ++i) {
      const FileBase &base = gRecorder.files[i];
      status = base.target->Rewrite(base.path, files[i].exists, files[i].content, files[i].touched,
                                    files[i].recreated || base.laterWhole);
      if (status == TARVO_SUCCESS) {
         gRecorder.files[i].laterWhole = false;
      }
   }
   for (CutFile &f : files) {
      explicit_bzero(f.content.data(), f.content.size());
   }
   return status;
}

namespace {

// Power-cut record hooks; each does nothing unless a record is on (or, for changes, a record is
// kept and its files are tracked). Touch before the first change of an object (it remembers the
// object as it is); the others after the change is done.
void
Touch(const std::shared_ptr<CutTarget> &target, const std::string &path)
{
   if (!gRecorder.on.load(std::memory_order_acquire)) {
      return;
   }
   std::lock_guard<std::mutex> lock(gRecorder.mutex);
   if (gRecorder.on.load(std::memory_order_relaxed)) {
      FileLocked(target, path);
   }
}

void
RecordWrite(const std::shared_ptr<CutTarget> &target, const std::string &path, const void *data,
            uint64_t length, uint64_t offset, uint64_t begin)
{
   if (!Watching()) {
      return;
   }
   if (!gRecorder.on.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(gRecorder.mutex);
      NoteLaterLocked(EventKind::Write, path, offset, length);
      return;
   }
   AddEvent(target, EventKind::Write, path, offset,
            std::string(static_cast<const char *>(data), size_t(length)), begin);
}

// The record's length now: taken when a change begins (a sync of `path` covers the writes
// recorded before the mark it took when it started).
uint64_t
Mark()
{
   if (!gRecorder.on.load(std::memory_order_acquire)) {
      return 0;
   }
   std::lock_guard<std::mutex> lock(gRecorder.mutex);
   return gRecorder.events.size();
}

// ---- The model over an image store --------------------------------------------------------------

// Writes reach the store below through here: first the crash point (which may let a torn prefix
// through and end the process), then, while a record is on, the record of the bytes once the
// write is done; a filter's own write marks the disk's image unsynced before it completes, so the
// commit that follows its completion syncs the image first.
class ModelImage final : public ImageStore {
 public:
   ModelImage(std::unique_ptr<ImageStore> inner, DiskCore *disk, std::shared_ptr<CutTarget> target)
       : inner_(std::move(inner)), disk_(disk), target_(std::move(target))
   {}

   const std::string &
   Name() const override
   {
      return inner_->Name();
   }

   TARVO_Status
   Submit(ImageTransfer *t) override
   {
      if (!t->write) {
         return inner_->Submit(t);
      }
      BeforeWrite(t);
      t->PushAfter(this);
      TARVO_Status status = inner_->Submit(t);
      if (status == TARVO_ASYNC) {
         return status;
      }
      t->afterCount--;
      return AfterTransfer(t, status);
   }

   TARVO_Status
   AfterTransfer(ImageTransfer *t, TARVO_Status status) override
   {
      if (status != TARVO_SUCCESS) {
         return status;
      }
      if (t->filterOwned) {
         // Before the write completes, so the commit that follows its completion sees the mark.
         disk_->filterWritesUnsynced.store(true);
      }
      if (t->recorded) {
         std::string data;
         data.reserve(size_t(t->length));
         for (uint32_t i = 0; i < t->count; ++i) {
            data.append(reinterpret_cast<const char *>(uintptr_t(t->elements[i].address)),
                        size_t(t->elements[i].length));
         }
         AddEvent(target_, EventKind::Write, inner_->Name(), t->offset, std::move(data),
                  t->recordMark);
      }
      return status;
   }

   TARVO_Status
   Flush(const char *op) override
   {
      uint64_t mark = Mark();
      TARVO_Status status = inner_->Flush(op);
      if (status == TARVO_SUCCESS) {
         AddEvent(target_, EventKind::Sync, inner_->Name(), mark);
      }
      return status;
   }

   TARVO_Status
   Size(uint64_t *bytes) override
   {
      return inner_->Size(bytes);
   }

   TARVO_Status
   Resize(uint64_t bytes, const char *op) override
   {
      Touch(target_, inner_->Name());
      uint64_t begin = Mark();
      TARVO_Status status = inner_->Resize(bytes, op);
      if (status == TARVO_SUCCESS) {
         AddEvent(target_, EventKind::SetSize, inner_->Name(), bytes, {}, begin);
      }
      return status;
   }

   TARVO_Status
   NextUsed(uint64_t from, uint64_t *start, uint64_t *end, const char *op) override
   {
      return inner_->NextUsed(from, start, end, op);
   }

 private:
   // The torn prefix of a write at a crash point, written through the store below.
   struct Torn {
      ImageStore *store;
      const ImageTransfer *t;
   };
   static void
   WriteTorn(void *context, uint64_t bytes)
   {
      auto *torn = static_cast<Torn *>(context);
      std::vector<TARVO_IOElement> prefix;
      for (uint32_t i = 0; i < torn->t->count && bytes > 0; ++i) {
         TARVO_IOElement e = torn->t->elements[i];
         e.length = e.length < bytes ? e.length : bytes;
         bytes -= e.length;
         prefix.push_back(e);
      }
      ImageTransfer sub;
      sub.write = true;
      sub.offset = torn->t->offset;
      sub.elements = prefix.data();
      sub.count = uint32_t(prefix.size());
      // The process ends right after, so an asynchronous store is given a moment to finish.
      struct Wait {
         std::mutex mutex;
         std::condition_variable cv;
         bool done = false;
      } wait;
      sub.doneData = &wait;
      sub.done = [](ImageTransfer *s, TARVO_Status) {
         auto *w = static_cast<Wait *>(s->doneData);
         std::lock_guard<std::mutex> lock(w->mutex);
         w->done = true;
         w->cv.notify_all();
      };
      if (torn->store->Submit(&sub) == TARVO_ASYNC) {
         std::unique_lock<std::mutex> lock(wait.mutex);
         wait.cv.wait_for(lock, std::chrono::seconds(5), [&wait] { return wait.done; });
      }
   }

   void
   BeforeWrite(ImageTransfer *t)
   {
      Torn torn{inner_.get(), t};
      CrashPoint(CrashTarget::DiskWrite, WriteTorn, &torn);
      t->recorded = false;
      if (!Watching()) {
         return;
      }
      if (!gRecorder.on.load(std::memory_order_acquire)) {
         std::lock_guard<std::mutex> lock(gRecorder.mutex);
         NoteLaterLocked(EventKind::Write, inner_->Name(), t->offset, t->length);
         return;
      }
      Touch(target_, inner_->Name());
      t->recorded = true;
      t->recordMark = Mark();
   }

   friend void internal::BindImageWrapper(
       DiskCore *disk,
       const std::function<std::unique_ptr<ImageStore>(std::unique_ptr<ImageStore>)> &wrap);

   std::unique_ptr<ImageStore> inner_;
   DiskCore *disk_;
   std::shared_ptr<CutTarget> target_;
};

// ---- The model over a sidecar store -------------------------------------------------------------

// Every change of a sidecar object is recorded as it reaches the store below, in the form it has
// there; a write passes the crash point first. Create, size change and delete are durable when the
// store returns (points of the record), a write once its Sync returns.
class ModelSidecars final : public SidecarStoreWrapper {
 public:
   ModelSidecars(std::unique_ptr<SidecarStore> inner, std::shared_ptr<CutTarget> target)
       : SidecarStoreWrapper(std::move(inner)), target_(std::move(target))
   {}

   TARVO_Status
   Create(const std::string &filter, uint32_t key, uint64_t bytes, SidecarObject **out,
          const char *op) override
   {
      std::string name = inner_->ObjectName(filter, key);
      Touch(target_, name);
      uint64_t begin = Mark();
      TARVO_Status status = inner_->Create(filter, key, bytes, out, op);
      if (status == TARVO_SUCCESS) {
         AddEvent(target_, EventKind::Create, name, bytes, {}, begin);
      }
      return status;
   }

   TARVO_Status
   Delete(const std::string &filter, uint32_t key, const char *op) override
   {
      std::string name = inner_->ObjectName(filter, key);
      Touch(target_, name);
      uint64_t begin = Mark();
      TARVO_Status status = inner_->Delete(filter, key, op);
      if (status == TARVO_SUCCESS) {
         AddEvent(target_, EventKind::Delete, name, 0, {}, begin);
      }
      return status;
   }

   TARVO_Status
   Write(SidecarObject *object, const void *buffer, uint64_t length, uint64_t offset,
         const char *op) override
   {
      Touch(target_, object->name);
      Torn torn{inner_.get(), object, buffer, length, offset};
      CrashPoint(CrashTarget::SidecarWrite, WriteTorn, &torn);
      uint64_t begin = Mark();
      TARVO_Status status = inner_->Write(object, buffer, length, offset, op);
      if (status == TARVO_SUCCESS) {
         RecordWrite(target_, object->name, buffer, length, offset, begin);
      }
      return status;
   }

   TARVO_Status
   Sync(SidecarObject *object, const char *op) override
   {
      uint64_t mark = Mark();
      TARVO_Status status = inner_->Sync(object, op);
      if (status == TARVO_SUCCESS) {
         AddEvent(target_, EventKind::Sync, object->name, mark);
      }
      return status;
   }

   TARVO_Status
   SetSize(SidecarObject *object, uint64_t bytes, const char *op) override
   {
      Touch(target_, object->name);
      uint64_t begin = Mark();
      TARVO_Status status = inner_->SetSize(object, bytes, op);
      if (status == TARVO_SUCCESS) {
         AddEvent(target_, EventKind::SetSize, object->name, bytes, {}, begin);
      }
      return status;
   }

   bool
   KeepLinked(SidecarObject *object, const char *op, bool *rewritten) override
   {
      *rewritten = false;
      if (!inner_->NameLost(object)) {
         return true;
      }
      Touch(target_, object->name);
      if (!inner_->KeepLinked(object, op, rewritten)) {
         return false;
      }
      if (*rewritten) {
         // Back under its name with all of its content, synced: a create, one write, a sync.
         AddEvent(target_, EventKind::Create, object->name, 0);
         uint64_t size = 0;
         std::string content;
         if (RecordingPowerCut() && inner_->Size(object, &size, nullptr) == TARVO_SUCCESS) {
            content.assign(size_t(size), '\0');
            if (inner_->Read(object, content.data(), size, 0, op) != TARVO_SUCCESS) {
               explicit_bzero(content.data(), content.size());
               content.clear();
            }
         }
         if (!content.empty()) {
            RecordWrite(target_, object->name, content.data(), content.size(), 0, kBeganNow);
            // The copy held key material: wiped before it goes back to the allocator.
            explicit_bzero(content.data(), content.size());
         }
         uint64_t mark = Mark();
         AddEvent(target_, EventKind::Sync, object->name, mark);
      }
      return true;
   }

 private:
   struct Torn {
      SidecarStore *store;
      SidecarObject *object;
      const void *buffer;
      uint64_t length;
      uint64_t offset;
   };
   static void
   WriteTorn(void *context, uint64_t bytes)
   {
      auto *torn = static_cast<Torn *>(context);
      uint64_t n = bytes < torn->length ? bytes : torn->length;
      torn->store->Write(torn->object, torn->buffer, n, torn->offset, "crash point");
   }

   std::shared_ptr<CutTarget> target_;
};

}  // namespace

namespace internal {

std::unique_ptr<ImageStore>
ModelImageStore(std::unique_ptr<ImageStore> inner, DiskCore *disk,
                std::shared_ptr<CutTarget> cutTarget)
{
   return std::make_unique<ModelImage>(std::move(inner), disk, std::move(cutTarget));
}

std::unique_ptr<SidecarStore>
ModelSidecarStore(std::unique_ptr<SidecarStore> inner, std::shared_ptr<CutTarget> cutTarget)
{
   return std::make_unique<ModelSidecars>(std::move(inner), std::move(cutTarget));
}

void
BindImageWrapper(
    DiskCore *disk,
    const std::function<std::unique_ptr<ImageStore>(std::unique_ptr<ImageStore>)> &wrap)
{
   // Disk::Create puts the model on top of every image stack.
   auto *model = static_cast<ModelImage *>(disk->image.get());
   model->inner_ = wrap(std::move(model->inner_));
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
   TARVO_Status status = d->image->Flush(op);
   if (status != TARVO_SUCCESS) {
      d->filterWritesUnsynced.store(true);
      return status;
   }
   NoteImageSync();
   return TARVO_SUCCESS;
}

}  // namespace internal
}  // namespace tarvo
