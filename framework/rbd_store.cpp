// The RBD datastore: a disk's image is an RBD image, its sidecars are RADOS objects in the image's
// pool named after the image's id.
//
// Image IO goes through librbd's asynchronous calls. Their completions are not run on librbd's own
// threads (a filter's completion may call back into the framework, and a synchronous librbd call
// made there would wait for the very thread it runs on): librbd's callback only hands the finished
// IO to one framework thread per image, which ends the transfer. An IO whose submitting thread
// waits for it anyway (a blocking guest IO, ImageTransfer::callerWaits) is waited for in Submit
// instead and ends on that thread, as a file's IO does: librbd wakes the caller directly, one
// wake-up per IO rather than two, which is most of what a served write spends outside librbd.
//
// Durability: librbd acknowledges a write once the OSDs have it, unless its cache holds it back;
// Flush is rbd_aio_flush, so the durability layer's image sync before every sidecar commit covers
// a cache too. A RADOS write is atomic and durable when acknowledged, so a sidecar Sync has
// nothing left to do, and Create, SetSize and Delete are single operations as well.
#include "framework/internal.h"
#include "framework/rbd_client.h"
#include "framework/rbd_module.h"

#include <algorithm>
#include <cstdarg>

#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace tarvo::internal {

namespace {
// What the framework lends this module: its log and the end of a transfer.
const RbdHostOps *gHost = nullptr;
}  // namespace

// This module's own HostLog and FinishTransfer, for the code it shares with the framework.
void
HostLog(uint32_t level, const char *format, ...)
{
   char text[2048];
   va_list args;
   va_start(args, format);
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   gHost->log(level, text);
}

void
FinishTransfer(ImageTransfer *t, TARVO_Status status)
{
   gHost->finishTransfer(t, status);
}

namespace {

TARVO_Status
StatusOf(int rc)
{
   return rc >= 0 ? TARVO_SUCCESS : TARVO_FAILURE;
}

void
LogRc(const char *op, const std::string &name, const char *what, int rc)
{
   HostLog(TARVO_LOG_ERROR, "%s: %s\n", op,
           rbd::ErrorText(std::string(what) + " " + name, rc).c_str());
}

// ---- Image --------------------------------------------------------------------------------------

class RbdImageStore final : public ImageStore {
   struct InFlight {
      RbdImageStore *store;
      ImageTransfer *transfer;
      std::vector<struct iovec> iov;
   };
   struct Landed {
      ImageTransfer *transfer;
      int64_t rc;
   };

 public:
   RbdImageStore(std::shared_ptr<rbd::Connection> connection, std::shared_ptr<rbd::Image> image,
                 std::string name)
       : connection_(std::move(connection)), image_(std::move(image)), name_(std::move(name))
   {
   }

   ~RbdImageStore() override
   {
      if (poller_.joinable()) {
         {
            std::lock_guard<std::mutex> lock(landedMutex_);
            stop_ = true;
         }
         landedCv_.notify_one();
         poller_.join();
      }
   }

   TARVO_Status
   Start()
   {
      poller_ = std::thread([this] { Poll(); });
      return TARVO_SUCCESS;
   }

   const std::string &
   Name() const override
   {
      return name_;
   }

   TARVO_Status
   Submit(ImageTransfer *t) override
   {
      // librbd keeps the vector it is given until the IO ends (a read scatters into it then), so
      // the vector lives with the IO.
      auto *io = new InFlight{this, t, std::vector<struct iovec>(t->count)};
      for (uint32_t i = 0; i < t->count; ++i) {
         io->iov[i].iov_base = reinterpret_cast<void *>(uintptr_t(t->elements[i].address));
         io->iov[i].iov_len = size_t(t->elements[i].length);
      }
      const bool wait = t->callerWaits;
      if (!wait) {
         std::lock_guard<std::mutex> lock(landedMutex_);
         pending_++;
      }
      rbd_completion_t c = nullptr;
      int rc = rbd_aio_create_completion(io, wait ? nullptr : &RbdImageStore::OnLanded, &c);
      if (rc >= 0) {
         rc = t->write
                  ? rbd_aio_writev(image_->Handle(), io->iov.data(), int(t->count), t->offset, c)
                  : rbd_aio_readv(image_->Handle(), io->iov.data(), int(t->count), t->offset, c);
         if (rc < 0) rbd_aio_release(c);
      }
      if (rc < 0) {
         delete io;
         if (!wait) {
            std::lock_guard<std::mutex> lock(landedMutex_);
            pending_--;
         }
         LogRc(t->write ? "write" : "read", name_, "cannot start IO on", rc);
         return TARVO_FAILURE;
      }
      if (!wait) return TARVO_ASYNC;  // pending_ counted it before it started
      rbd_aio_wait_for_complete(c);
      int64_t result = rbd_aio_get_return_value(c);
      rbd_aio_release(c);
      delete io;
      return Ended(t, result);
   }

   TARVO_Status
   Flush(const char *op) override
   {
      int rc = image_->FlushWait();
      if (rc == -ESHUTDOWN) connection_->MarkFenced();
      if (rc < 0) {
         LogRc(op, name_, "cannot flush", rc);
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Size(uint64_t *bytes) override
   {
      return StatusOf(image_->Size(bytes));
   }

   TARVO_Status
   Resize(uint64_t bytes, const char *op) override
   {
      int rc = image_->Resize(bytes);
      if (rc < 0) {
         LogRc(op, name_, "cannot resize", rc);
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }

   static constexpr uint64_t kRunListed = 8ull << 20;  // the largest conversion chunk

   // The next used run at or after `from`, exact to the byte as a sparse file's is; a long run is
   // reported in parts of at least kRunListed, the next call going on from where one ends. The
   // object map finds the next object that exists (no OSD op for the holes before it); only that
   // object, and the ones a run goes on into, are listed exactly. Listing the whole rest of the
   // image on every call would cost one OSD op per object per chunk of a conversion.
   TARVO_Status
   NextUsed(uint64_t from, uint64_t *start, uint64_t *end, const char *op) override
   {
      uint64_t size = 0, objectSize = 0;
      int rc = image_->Size(&size);
      if (rc >= 0) rc = image_->ObjectSize(&objectSize);
      if (rc < 0 || objectSize == 0) {
         LogRc(op, name_, "cannot list the used extents of", rc < 0 ? rc : -EINVAL);
         return TARVO_FAILURE;
      }
      // The first exact run in [lo, hi), if any.
      auto firstRun = [&](uint64_t lo, uint64_t hi, uint64_t *s, uint64_t *e, bool *found) {
         *found = false;
         return image_->UsedExtents(lo, hi - lo, false, [&](uint64_t off, uint64_t len) {
            if (!*found) {
               *found = true;
               *s = off;
               *e = off + len;
               return true;
            }
            if (off != *e) return false;
            *e = off + len;
            return true;
         });
      };
      uint64_t pos = from;
      while (pos < size) {
         bool exists = false;
         uint64_t objectStart = 0;
         rc = image_->UsedExtents(pos, size - pos, true, [&](uint64_t off, uint64_t) {
            exists = true;
            objectStart = off;
            return false;
         });
         if (rc < 0 || !exists) break;
         uint64_t lo = std::max(pos, objectStart);
         uint64_t hi = std::min(size, (lo / objectSize + 1) * objectSize);
         bool found = false;
         uint64_t s = 0, e = 0;
         rc = firstRun(lo, hi, &s, &e, &found);
         if (rc < 0) break;
         if (!found) {
            pos = hi;  // an object that exists but holds nothing (written and discarded)
            continue;
         }
         // A run that reaches its object's end may go on into the next one, listed as far as any
         // caller needs at once (a conversion chunk is at most 8 MiB): following a run of a dense
         // image to its end on every call would list every object again for each chunk.
         while (rc >= 0 && e == hi && e < size && e - lo < kRunListed) {
            uint64_t s2 = 0, e2 = 0;
            bool more = false;
            hi = std::min(size, e + objectSize);
            rc = firstRun(e, hi, &s2, &e2, &more);
            if (rc < 0 || !more || s2 != e) break;
            e = e2;
         }
         if (rc < 0) break;
         *start = s < from ? from : s;
         *end = e;
         return TARVO_SUCCESS;
      }
      if (rc < 0) {
         LogRc(op, name_, "cannot list the used extents of", rc);
         return TARVO_FAILURE;
      }
      return TARVO_NOT_FOUND;
   }

 private:
   // On a librbd thread: hands the finished IO to this image's completion thread.
   static void
   OnLanded(rbd_completion_t c, void *arg)
   {
      auto *io = static_cast<InFlight *>(arg);
      RbdImageStore *store = io->store;
      Landed landed{io->transfer, rbd_aio_get_return_value(c)};
      rbd_aio_release(c);
      delete io;
      // Notified under the lock: once it is released the store may be gone.
      std::lock_guard<std::mutex> lock(store->landedMutex_);
      store->landed_.push_back(landed);
      store->pending_--;
      store->landedCv_.notify_one();
   }

   // The transfer's status from librbd's result; a fenced handle is marked as such.
   TARVO_Status
   Ended(ImageTransfer *t, int64_t rc)
   {
      if (rc == -ESHUTDOWN) connection_->MarkFenced();
      if (rc >= 0) return TARVO_SUCCESS;
      HostLog(TARVO_LOG_ERROR, "image %s: %s of %lu bytes at offset %lu failed: %s\n", name_.c_str(),
              t->write ? "write" : "read", (unsigned long)t->length, (unsigned long)t->offset,
              rbd::ErrorText("RBD", int(rc)).substr(5).c_str());
      return TARVO_FAILURE;
   }

   void
   Poll()
   {
      std::vector<Landed> batch;
      std::unique_lock<std::mutex> lock(landedMutex_);
      for (;;) {
         landedCv_.wait(lock, [this] { return !landed_.empty() || (stop_ && pending_ == 0); });
         if (landed_.empty()) break;  // stopping, with no IO left in librbd or to end
         batch.swap(landed_);
         lock.unlock();
         for (const Landed &l : batch) FinishTransfer(l.transfer, Ended(l.transfer, l.rc));
         batch.clear();
         lock.lock();
      }
   }

   std::shared_ptr<rbd::Connection> connection_;
   std::shared_ptr<rbd::Image> image_;
   std::string name_;
   std::mutex landedMutex_;  // guards landed_, pending_ and stop_
   std::condition_variable landedCv_;
   std::vector<Landed> landed_;  // finished on librbd's threads, not yet ended
   uint64_t pending_ = 0;        // started without a waiting caller, not yet landed
   bool stop_ = false;
   std::thread poller_;
};

// ---- Sidecars -----------------------------------------------------------------------------------

struct RbdSidecar final : SidecarObject {
   std::string oid;
};

RbdSidecar *
AsRbd(SidecarObject *object)
{
   return static_cast<RbdSidecar *>(object);
}

class RbdSidecars final : public SidecarStore {
 public:
   RbdSidecars(std::shared_ptr<rbd::Connection> connection, std::string imageId,
               std::string display)
       : connection_(std::move(connection)), imageId_(std::move(imageId)),
         display_(std::move(display))
   {
   }

   std::string
   ObjectName(const std::string &filter, uint32_t key) override
   {
      return Display(rbd::SidecarObject(imageId_, filter, key));
   }

   TARVO_Status
   Create(const std::string &filter, uint32_t key, uint64_t bytes, SidecarObject **out,
          const char *op) override
   {
      std::string oid = rbd::SidecarObject(imageId_, filter, key);
      // One operation: the object exists at its full size, or not at all.
      rados_write_op_t w = rados_create_write_op();
      rados_write_op_create(w, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
      rados_write_op_truncate(w, bytes);
      int rc = rados_write_op_operate(w, connection_->Pool(), oid.c_str(), nullptr, 0);
      rados_release_write_op(w);
      if (rc < 0) {
         LogRc(op, Display(oid), "cannot create", rc);
         return TARVO_FAILURE;
      }
      *out = New(oid);
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Open(const std::string &filter, uint32_t key, SidecarObject **out, const char *op) override
   {
      std::string oid = rbd::SidecarObject(imageId_, filter, key);
      uint64_t size = 0;
      int rc = rbd::ObjectSize(connection_.get(), oid, &size);
      if (rc == -ENOENT) return TARVO_NOT_FOUND;
      if (rc < 0) {
         LogRc(op, Display(oid), "cannot open", rc);
         return TARVO_FAILURE;
      }
      *out = New(oid);
      return TARVO_SUCCESS;
   }

   void
   Close(SidecarObject *object) override
   {
      delete AsRbd(object);
   }

   TARVO_Status
   Delete(const std::string &filter, uint32_t key, const char *op) override
   {
      std::string oid = rbd::SidecarObject(imageId_, filter, key);
      int rc = rbd::ObjectRemove(connection_.get(), oid);
      if (rc == -ENOENT) return TARVO_NOT_FOUND;
      if (rc < 0) {
         LogRc(op, Display(oid), "cannot delete", rc);
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Read(SidecarObject *object, void *buffer, uint64_t length, uint64_t offset,
        const char *op) override
   {
      RbdSidecar *s = AsRbd(object);
      int64_t n = rbd::ObjectRead(connection_.get(), s->oid, buffer, length, offset);
      if (n < 0 || uint64_t(n) != length) {
         if (n < 0) {
            LogRc(op, s->name, "cannot read", int(n));
         } else {
            HostLog(TARVO_LOG_ERROR, "%s: sidecar %s: read past its end\n", op, s->name.c_str());
         }
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Write(SidecarObject *object, const void *buffer, uint64_t length, uint64_t offset,
         const char *op) override
   {
      RbdSidecar *s = AsRbd(object);
      int rc = rbd::ObjectWrite(connection_.get(), s->oid, buffer, length, offset);
      if (rc == -ESHUTDOWN) connection_->MarkFenced();
      if (rc < 0) {
         LogRc(op, s->name, "cannot write", rc);
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Sync(SidecarObject *, const char *) override
   {
      return TARVO_SUCCESS;  // acknowledged RADOS writes are durable
   }

   TARVO_Status
   Size(SidecarObject *object, uint64_t *bytes, const char *op) override
   {
      RbdSidecar *s = AsRbd(object);
      int rc = rbd::ObjectSize(connection_.get(), s->oid, bytes);
      if (rc < 0) {
         if (op != nullptr) LogRc(op, s->name, "cannot size", rc);
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }

   TARVO_Status
   SetSize(SidecarObject *object, uint64_t bytes, const char *op) override
   {
      RbdSidecar *s = AsRbd(object);
      int rc = rbd::ObjectTruncate(connection_.get(), s->oid, bytes);
      if (rc < 0) {
         LogRc(op, s->name, "cannot resize", rc);
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }

 private:
   std::string
   Display(const std::string &oid) const
   {
      return display_ + " object " + oid;
   }

   RbdSidecar *
   New(const std::string &oid)
   {
      auto *s = new RbdSidecar();
      s->oid = oid;
      s->name = Display(oid);
      return s;
   }

   std::shared_ptr<rbd::Connection> connection_;
   std::string imageId_;
   std::string display_;
};

// ---- Power-cut model ----------------------------------------------------------------------------

// Reads and rewrites what a simulated cut touched, through a connection of its own made for each
// call: it runs after the disk closed, and must not keep the image open or locked meanwhile.
//
// The crash rule is RADOS's: an acknowledged operation is durable and whole, one in flight may
// have been applied or not. A RADOS object write is one operation; librbd splits an image write
// into one operation per object of the image, so an image write in flight lands object by object.
// With librbd's write-back cache turned on (a locator option), an acknowledged image write may
// still be in memory only, and the image follows the page-cache rule until it is flushed.
class RbdCutTarget final : public CutTarget {
 public:
   RbdCutTarget(rbd::Locator locator, std::string imageName, uint64_t objectBytes,
                bool imageCached)
       : locator_(std::move(locator)), imageName_(std::move(imageName)),
         objectBytes_(objectBytes), imageCached_(imageCached)
   {
   }

   CrashRule
   Rule(const std::string &name) override
   {
      return name == imageName_ && imageCached_ ? CrashRule::PageCache : CrashRule::Acknowledged;
   }

   uint64_t
   AtomicUnit(const std::string &name) override
   {
      return name == imageName_ ? objectBytes_ : 0;
   }

   bool
   ReadWhole(const std::string &name, uint64_t maxBytes, bool *exists, std::string *out) override
   {
      std::unique_ptr<rbd::Connection> c;
      std::string error;
      if (rbd::Connection::Connect(locator_, &c, &error) < 0) return false;
      if (name == imageName_) {
         std::unique_ptr<rbd::Image> image;
         if (rbd::Image::Open(c.get(), locator_.image, true, &image, &error) < 0) return false;
         uint64_t size = 0;
         if (image->Size(&size) < 0 || size > maxBytes) return false;
         out->assign(size, '\0');
         *exists = true;
         return size == 0 || rbd_read(image->Handle(), 0, size, out->data()) == ssize_t(size);
      }
      std::string oid = Oid(name);
      uint64_t size = 0;
      int rc = rbd::ObjectSize(c.get(), oid, &size);
      if (rc == -ENOENT) {
         *exists = false;
         out->clear();
         return true;
      }
      if (rc < 0 || size > maxBytes) return false;
      out->assign(size, '\0');
      *exists = true;
      return size == 0 || rbd::ObjectRead(c.get(), oid, out->data(), size, 0) == int64_t(size);
   }

   TARVO_Status
   Rewrite(const std::string &name, bool exists, const std::string &content,
           const std::map<uint64_t, uint64_t> &touched, bool whole) override
   {
      std::unique_ptr<rbd::Connection> c;
      std::string error;
      if (rbd::Connection::Connect(locator_, &c, &error) < 0) return TARVO_FAILURE;
      if (name == imageName_) {
         std::unique_ptr<rbd::Image> image;
         if (rbd::Image::Open(c.get(), locator_.image, false, &image, &error) < 0) {
            return TARVO_FAILURE;
         }
         if (image->Resize(content.size()) < 0) return TARVO_FAILURE;
         for (const auto &[start, end] : touched) {
            uint64_t e = std::min<uint64_t>(end, content.size());
            if (start >= e) continue;
            if (rbd_write(image->Handle(), start, e - start, content.data() + start) !=
                ssize_t(e - start)) {
               return TARVO_FAILURE;
            }
         }
         return image->FlushWait() < 0 ? TARVO_FAILURE : TARVO_SUCCESS;
      }
      std::string oid = Oid(name);
      if (!exists) {
         int rc = rbd::ObjectRemove(c.get(), oid);
         return rc < 0 && rc != -ENOENT ? TARVO_FAILURE : TARVO_SUCCESS;
      }
      if (whole) {
         return rbd::ObjectWriteFull(c.get(), oid, content.data(), content.size()) < 0
                    ? TARVO_FAILURE
                    : TARVO_SUCCESS;
      }
      for (const auto &[start, end] : touched) {
         uint64_t e = std::min<uint64_t>(end, content.size());
         if (start >= e) continue;
         if (rbd::ObjectWrite(c.get(), oid, content.data() + start, e - start, start) < 0) {
            return TARVO_FAILURE;
         }
      }
      return rbd::ObjectTruncate(c.get(), oid, content.size()) < 0 ? TARVO_FAILURE
                                                                   : TARVO_SUCCESS;
   }

 private:
   static std::string
   Oid(const std::string &name)
   {
      size_t at = name.rfind(" object ");
      return at == std::string::npos ? name : name.substr(at + 8);
   }

   rbd::Locator locator_;
   std::string imageName_;
   uint64_t objectBytes_;
   bool imageCached_;
};

// Whether librbd on this connection caches image writes (the cut target's rule for the image).
bool
CachesWrites(rbd::Connection *c)
{
   char value[16] = {};
   if (rados_conf_get(c->Cluster(), "rbd_cache", value, sizeof value) < 0) return true;
   return strcmp(value, "true") == 0 || strcmp(value, "1") == 0;
}

}  // namespace

namespace {

// The connections of this process's open disks, by locator: the object calls for a disk that is
// open here go through its connection, so once a take-over fenced this host they fail as its
// image IO does, instead of reaching the cluster through a fresh, unfenced client.
struct OpenDisk {
   std::weak_ptr<rbd::Connection> connection;
   std::string imageId;
};
std::mutex gOpenMutex;
std::multimap<std::string, OpenDisk> gOpen;

std::string
RegistryKey(const rbd::Locator &l)
{
   return rbd::LocatorText(l);
}

void
RegisterOpen(const rbd::Locator &l, const std::shared_ptr<rbd::Connection> &c,
             const std::string &imageId)
{
   std::lock_guard<std::mutex> lock(gOpenMutex);
   for (auto it = gOpen.begin(); it != gOpen.end();) {
      it = it->second.connection.expired() ? gOpen.erase(it) : std::next(it);
   }
   gOpen.emplace(RegistryKey(l), OpenDisk{c, imageId});
}

// A connection to the cluster of `locator` and the id of its image.
int
Reach(const std::string &locator, rbd::Locator *l, std::shared_ptr<rbd::Connection> *c,
      std::string *imageId, std::string *error)
{
   if (!rbd::ParseLocator(locator, l, error)) return -EINVAL;
   {
      std::lock_guard<std::mutex> lock(gOpenMutex);
      auto range = gOpen.equal_range(RegistryKey(*l));
      for (auto it = range.first; it != range.second; ++it) {
         if (auto held = it->second.connection.lock()) {
            *c = held;
            *imageId = it->second.imageId;
            return 0;
         }
      }
   }
   std::unique_ptr<rbd::Connection> fresh;
   int rc = rbd::Connection::Connect(*l, &fresh, error);
   if (rc < 0) return rc;
   std::unique_ptr<rbd::Image> image;
   rc = rbd::Image::Open(fresh.get(), l->image, true, &image, error);
   if (rc < 0) return rc;
   *imageId = image->Id();
   image.reset();
   *c = std::move(fresh);
   return 0;
}

// The addresses of this process's clients of the cluster: a writer among them is this process's
// own disk (a tool reading what it holds), never another host.
std::vector<std::string>
OwnAddresses(const std::shared_ptr<rbd::Connection> &self)
{
   std::vector<std::string> own{self->Address()};
   std::lock_guard<std::mutex> lock(gOpenMutex);
   for (const auto &[key, open] : gOpen) {
      if (auto held = open.connection.lock()) own.push_back(held->Address());
   }
   return own;
}

std::string
DisplayOf(const rbd::Locator &l)
{
   return "rbd:" + l.pool + "/" + (l.nspace.empty() ? "" : l.nspace + "/") + l.image;
}

std::string
ObjectOf(const std::string &imageId, const std::string &filter, uint32_t key)
{
   return filter.empty() ? rbd::DescriptorObject(imageId) : rbd::SidecarObject(imageId, filter, key);
}

// One object of the disk of a locator, reached through the cluster connection that serves it.
struct ObjectAt {
   rbd::Locator l;
   std::shared_ptr<rbd::Connection> c;
   std::string oid;
   std::string
   Name() const
   {
      return DisplayOf(l) + " object " + oid;
   }
};

// Reaches `locator`'s cluster and names the object `oidOf` gives for the image's id.
int
ReachObject(const std::string &locator,
            const std::function<std::string(const std::string &)> &oidOf, ObjectAt *at,
            std::string *error)
{
   std::string id;
   int rc = Reach(locator, &at->l, &at->c, &id, error);
   if (rc < 0) return rc;
   at->oid = oidOf(id);
   return 0;
}

int
ReachObject(const std::string &locator, const std::string &filter, uint32_t key, ObjectAt *at,
            std::string *error)
{
   return ReachObject(
       locator, [&](const std::string &id) { return ObjectOf(id, filter, key); }, at, error);
}

// Whether the connection of this process's open disk of `locator` was fenced off by a take-over.
bool
RbdFenced(const std::string &locator)
{
   rbd::Locator l;
   std::string ignored;
   if (!rbd::ParseLocator(locator, &l, &ignored)) return false;
   std::lock_guard<std::mutex> lock(gOpenMutex);
   auto range = gOpen.equal_range(RegistryKey(l));
   for (auto it = range.first; it != range.second; ++it) {
      if (auto held = it->second.connection.lock(); held && held->Fenced()) return true;
   }
   return false;
}

TARVO_Status
FailedWith(int rc, std::string *error, const std::string &text)
{
   *error = rbd::ErrorText(text, rc);
   return rc == -ENOENT ? TARVO_NOT_FOUND : TARVO_FAILURE;
}

TARVO_Status
RbdObjectName(const std::string &locator, const std::string &filter, uint32_t key,
              std::string *name, std::string *error)
{
   ObjectAt at;
   int rc = ReachObject(locator, filter, key, &at, error);
   if (rc < 0) return rc == -ENOENT ? TARVO_NOT_FOUND : TARVO_FAILURE;
   *name = at.Name();
   return TARVO_SUCCESS;
}

TARVO_Status
RbdObjectRead(const std::string &locator, const std::string &filter, uint32_t key,
              uint64_t maxBytes, const std::function<uint8_t *(uint64_t)> &buffer, uint64_t *size,
              bool *exists, std::string *error)
{
   ObjectAt at;
   int rc = ReachObject(locator, filter, key, &at, error);
   if (rc < 0) return rc == -ENOENT ? TARVO_NOT_FOUND : TARVO_FAILURE;
   uint64_t bytes = 0;
   *exists = false;
   *size = 0;
   rc = rbd::ObjectSize(at.c.get(), at.oid, &bytes);
   if (rc == -ENOENT) return TARVO_SUCCESS;
   if (rc < 0) return FailedWith(rc, error, "cannot read " + at.Name());
   if (!buffer) {  // only whether it exists, and its size
      *exists = true;
      *size = bytes;
      return TARVO_SUCCESS;
   }
   if (bytes > maxBytes) {
      *error = at.Name() + " is larger than " + std::to_string(maxBytes) + " bytes";
      return TARVO_FAILURE;
   }
   uint8_t *into = buffer(bytes);
   if (into == nullptr && bytes > 0) {
      *error = "no memory to read " + at.Name();
      return TARVO_NO_MEMORY;
   }
   int64_t n = bytes == 0 ? 0 : rbd::ObjectRead(at.c.get(), at.oid, into, bytes, 0);
   if (n == -ENOENT) return TARVO_SUCCESS;  // removed between the two calls
   if (n < 0) return FailedWith(int(n), error, "cannot read " + at.Name());
   *exists = true;
   *size = uint64_t(n);
   return TARVO_SUCCESS;
}

TARVO_Status
RbdObjectWrite(const std::string &locator, const std::string &filter, uint32_t key,
               const void *data, uint64_t length, std::string *error)
{
   ObjectAt at;
   int rc = ReachObject(locator, filter, key, &at, error);
   if (rc < 0) return rc == -ENOENT ? TARVO_NOT_FOUND : TARVO_FAILURE;
   rc = rbd::ObjectWriteFull(at.c.get(), at.oid, data, length);
   if (rc == -ESHUTDOWN) at.c->MarkFenced();
   if (rc < 0) return FailedWith(rc, error, "cannot write " + at.Name());
   return TARVO_SUCCESS;
}

TARVO_Status
RbdObjectRemove(const std::string &locator, const std::string &filter, uint32_t key,
                std::string *error)
{
   ObjectAt at;
   int rc = ReachObject(locator, filter, key, &at, error);
   if (rc < 0) return rc == -ENOENT ? TARVO_NOT_FOUND : TARVO_FAILURE;
   rc = rbd::ObjectRemove(at.c.get(), at.oid);
   if (rc == -ENOENT) return TARVO_NOT_FOUND;
   if (rc < 0) return FailedWith(rc, error, "cannot remove " + at.Name());
   return TARVO_SUCCESS;
}

// ---- Named objects of a disk (the sealing module's) ---------------------------------------

std::string
NamedOid(const std::string &imageId, const std::string &suffix)
{
   return "tarvo." + imageId + "." + suffix;
}

int
ReachNamed(const std::string &locator, const std::string &suffix, ObjectAt *at, std::string *error)
{
   return ReachObject(
       locator, [&](const std::string &id) { return NamedOid(id, suffix); }, at, error);
}

int64_t
RbdNamedRead(const std::string &locator, const std::string &suffix, void *data, uint64_t length,
             uint64_t offset, std::string *error)
{
   ObjectAt at;
   int rc = ReachNamed(locator, suffix, &at, error);
   if (rc < 0) return rc;
   int64_t n = rbd::ObjectRead(at.c.get(), at.oid, data, length, offset);
   if (n < 0 && n != -ENOENT) *error = rbd::ErrorText("cannot read " + at.Name(), int(n));
   return n;
}

int
RbdNamedWrite(const std::string &locator, const std::string &suffix, const void *data,
              uint64_t length, uint64_t offset, bool full, bool create, std::string *error)
{
   ObjectAt at;
   int rc = ReachNamed(locator, suffix, &at, error);
   if (rc < 0) return rc;
   if (full) {
      rc = create ? rbd::ObjectCreateFull(at.c.get(), at.oid, data, length)
                  : rbd::ObjectWriteFull(at.c.get(), at.oid, data, length);
   } else {
      rc = create ? rbd::ObjectCreateWrite(at.c.get(), at.oid, data, length, offset)
                  : rbd::ObjectWrite(at.c.get(), at.oid, data, length, offset);
   }
   if (rc == -ESHUTDOWN) at.c->MarkFenced();
   if (rc < 0) {
      *error = rc == -EEXIST ? at.Name() + " exists already"
                             : rbd::ErrorText("cannot write " + at.Name(), rc);
   }
   return rc;
}

int
RbdNamedSize(const std::string &locator, const std::string &suffix, uint64_t *size,
             std::string *error)
{
   ObjectAt at;
   int rc = ReachNamed(locator, suffix, &at, error);
   if (rc < 0) return rc;
   rc = rbd::ObjectSize(at.c.get(), at.oid, size);
   if (rc < 0 && rc != -ENOENT) *error = rbd::ErrorText("cannot size " + at.Name(), rc);
   return rc;
}

int
RbdNamedTruncate(const std::string &locator, const std::string &suffix, uint64_t size,
                 std::string *error)
{
   ObjectAt at;
   int rc = ReachNamed(locator, suffix, &at, error);
   if (rc < 0) return rc;
   rc = rbd::ObjectTruncate(at.c.get(), at.oid, size);
   if (rc == -ESHUTDOWN) at.c->MarkFenced();
   if (rc < 0) *error = rbd::ErrorText("cannot resize " + at.Name(), rc);
   return rc;
}

int
RbdNamedRemove(const std::string &locator, const std::string &suffix, std::string *error)
{
   ObjectAt at;
   int rc = ReachNamed(locator, suffix, &at, error);
   if (rc < 0) return rc;
   rc = rbd::ObjectRemove(at.c.get(), at.oid);
   if (rc == -ESHUTDOWN) at.c->MarkFenced();
   if (rc < 0 && rc != -ENOENT) *error = rbd::ErrorText("cannot remove " + at.Name(), rc);
   return rc;
}

int
RbdNamedList(const std::string &locator, std::vector<std::string> *suffixes, std::string *error)
{
   rbd::Locator l;
   std::shared_ptr<rbd::Connection> c;
   std::string id;
   suffixes->clear();
   int rc = Reach(locator, &l, &c, &id, error);
   if (rc < 0) return rc;
   std::string prefix = "tarvo." + id + ".";
   std::vector<std::string> objects;
   rc = rbd::ObjectList(c.get(), prefix, &objects);
   if (rc < 0) {
      *error = rbd::ErrorText("cannot list the objects of " + DisplayOf(l), rc);
      return rc;
   }
   for (const std::string &oid : objects) suffixes->push_back(oid.substr(prefix.size()));
   return 0;
}

std::string
RbdNamedText(const std::string &locator, const std::string &suffix)
{
   rbd::Locator l;
   std::shared_ptr<rbd::Connection> c;
   std::string id, error;
   if (Reach(locator, &l, &c, &id, &error) < 0) return locator + " object tarvo.*." + suffix;
   return DisplayOf(l) + " object " + NamedOid(id, suffix);
}

// The lock held without a disk: the image (whose close releases it) and its connection, which
// the registry lends to the object calls meanwhile.
struct LockHold {
   std::shared_ptr<rbd::Connection> connection;
   std::unique_ptr<rbd::Image> image;
};

TARVO_Status
RbdHold(const std::string &locator, std::shared_ptr<void> *hold, std::string *error)
{
   rbd::Locator l;
   if (!rbd::ParseLocator(locator, &l, error)) return TARVO_BAD_PARAM;
   auto h = std::make_shared<LockHold>();
   std::unique_ptr<rbd::Connection> c;
   int rc = rbd::Connection::Connect(l, &c, error);
   if (rc < 0) return rc == -ENOENT ? TARVO_NOT_FOUND : TARVO_FAILURE;
   h->connection = std::move(c);
   rc = rbd::Image::Open(h->connection.get(), l.image, false, &h->image, error);
   if (rc < 0) return rc == -ENOENT ? TARVO_NOT_FOUND : TARVO_FAILURE;
   rc = h->image->LockExclusive(error);
   if (rc < 0) return rc == -EINVAL ? TARVO_NOT_SUPPORTED : TARVO_REFUSED;
   RegisterOpen(l, h->connection, h->image->Id());
   *hold = std::move(h);
   return TARVO_SUCCESS;
}

TARVO_Status
RenameRbdImage(const std::string &locator, const std::string &newName, std::string *error)
{
   rbd::Locator l;
   if (!rbd::ParseLocator(locator, &l, error)) return TARVO_BAD_PARAM;
   std::unique_ptr<rbd::Connection> c;
   int rc = rbd::Connection::Connect(l, &c, error);
   if (rc < 0) return TARVO_FAILURE;
   rc = rbd::RenameImage(c.get(), l.image, newName, error);
   if (rc < 0) return rc == -EEXIST ? TARVO_REFUSED : rc == -ENOENT ? TARVO_NOT_FOUND : TARVO_FAILURE;
   return TARVO_SUCCESS;
}

TARVO_Status
RemoveRbdImage(const std::string &locator, std::string *error)
{
   rbd::Locator l;
   if (!rbd::ParseLocator(locator, &l, error)) return TARVO_BAD_PARAM;
   std::unique_ptr<rbd::Connection> c;
   int rc = rbd::Connection::Connect(l, &c, error);
   if (rc < 0) return TARVO_FAILURE;
   std::string id;
   {
      std::unique_ptr<rbd::Image> image;
      if (rbd::Image::Open(c.get(), l.image, true, &image, error) < 0) return TARVO_FAILURE;
      id = image->Id();
   }
   // The objects named by the id go first: an image left without them is a plain image, while
   // objects left without their image would name nothing anyone could find.
   std::vector<std::string> objects;
   rc = rbd::ObjectList(c.get(), "tarvo." + id + ".", &objects);
   if (rc < 0) return FailedWith(rc, error, "cannot list the objects of " + DisplayOf(l));
   for (const std::string &oid : objects) {
      rc = rbd::ObjectRemove(c.get(), oid);
      if (rc < 0 && rc != -ENOENT)
         return FailedWith(rc, error, "cannot remove " + DisplayOf(l) + " object " + oid);
   }
   rc = rbd::RemoveImage(c.get(), l.image, error);
   return rc < 0 ? TARVO_FAILURE : TARVO_SUCCESS;
}

TARVO_Status
UsedRbdExtents(const std::string &locator, uint64_t *sizeOut,
               const std::function<void(uint64_t, uint64_t)> &each, std::string *error)
{
   rbd::Locator l;
   if (!rbd::ParseLocator(locator, &l, error)) return TARVO_BAD_PARAM;
   std::unique_ptr<rbd::Connection> c;
   int rc = rbd::Connection::Connect(l, &c, error);
   if (rc < 0) return TARVO_FAILURE;
   std::unique_ptr<rbd::Image> image;
   if (rbd::Image::Open(c.get(), l.image, true, &image, error) < 0) return TARVO_FAILURE;
   uint64_t size = 0;
   rc = image->Size(&size);
   if (rc >= 0 && sizeOut != nullptr) *sizeOut = size;
   if (rc >= 0 && each) {
      rc = image->UsedExtents(0, size, false, [&](uint64_t offset, uint64_t length) {
         each(offset, length);
         return true;
      });
   }
   if (rc < 0) return FailedWith(rc, error, "cannot list the used extents of " + DisplayOf(l));
   return TARVO_SUCCESS;
}

TARVO_Status
OpenRbdDatastore(const std::string &locator, bool readOnly, BoundDatastore *out, uint64_t *bytes,
                 std::string *name)
{
   rbd::Locator l;
   std::string error;
   if (!rbd::ParseLocator(locator, &l, &error)) {
      HostLog(TARVO_LOG_ERROR, "Disk::Create: %s\n", error.c_str());
      return TARVO_BAD_PARAM;
   }
   std::unique_ptr<rbd::Connection> c;
   int rc = rbd::Connection::Connect(l, &c, &error);
   if (rc < 0) {
      HostLog(TARVO_LOG_ERROR, "Disk::Create: %s\n", error.c_str());
      return rc == -ENOENT ? TARVO_NOT_FOUND : TARVO_FAILURE;
   }
   std::shared_ptr<rbd::Connection> connection(std::move(c));
   std::unique_ptr<rbd::Image> i;
   rc = rbd::Image::Open(connection.get(), l.image, readOnly, &i, &error);
   if (rc < 0) {
      HostLog(TARVO_LOG_ERROR, "Disk::Create: %s\n", error.c_str());
      return rc == -ENOENT ? TARVO_NOT_FOUND : TARVO_FAILURE;
   }
   std::shared_ptr<rbd::Image> image(std::move(i));
   if (!readOnly && (rc = image->LockExclusive(&error)) < 0) {
      HostLog(TARVO_LOG_ERROR, "Disk::Create: %s\n", error.c_str());
      return rc == -EINVAL ? TARVO_NOT_SUPPORTED : TARVO_REFUSED;
   }
   if (readOnly && image->RefuseOtherWriter(connection.get(), OwnAddresses(connection), &error) < 0) {
      HostLog(TARVO_LOG_ERROR, "Disk::Create: %s\n", error.c_str());
      return TARVO_REFUSED;
   }
   if (image->Size(bytes) < 0) {
      HostLog(TARVO_LOG_ERROR, "Disk::Create: cannot read the size of %s\n", locator.c_str());
      return TARVO_FAILURE;
   }
   rbd_image_info_t info{};
   if (rbd_stat(image->Handle(), &info, sizeof info) < 0) {
      HostLog(TARVO_LOG_ERROR, "Disk::Create: cannot read the layout of %s\n", locator.c_str());
      return TARVO_FAILURE;
   }
   std::string display = "rbd:" + l.pool + "/" + (l.nspace.empty() ? "" : l.nspace + "/") + l.image;
   auto store = std::make_unique<RbdImageStore>(connection, image, display);
   TARVO_Status status = store->Start();
   if (status != TARVO_SUCCESS) {
      return status;
   }
   out->image = std::move(store);
   out->sidecars = std::make_unique<RbdSidecars>(connection, image->Id(), display);
   RegisterOpen(l, connection, image->Id());
   out->cutTarget =
       std::make_shared<RbdCutTarget>(l, display, info.obj_size, CachesWrites(connection.get()));
   *name = display.substr(4);
   return TARVO_SUCCESS;
}

TARVO_Status
CreateRbdImage(const std::string &locator, uint64_t size, bool overwrite)
{
   rbd::Locator l;
   std::string error;
   if (!rbd::ParseLocator(locator, &l, &error)) {
      HostLog(TARVO_LOG_ERROR, "CreateImage: %s\n", error.c_str());
      return TARVO_BAD_PARAM;
   }
   std::unique_ptr<rbd::Connection> c;
   if (rbd::Connection::Connect(l, &c, &error) < 0) {
      HostLog(TARVO_LOG_ERROR, "CreateImage: %s\n", error.c_str());
      return TARVO_FAILURE;
   }
   if (overwrite) {
      rbd::RemoveImage(c.get(), l.image, &error);
   }
   int rc = rbd::CreateImage(c.get(), l.image, size, &error);
   if (rc < 0) {
      HostLog(TARVO_LOG_ERROR, "CreateImage: %s\n", error.c_str());
      return rc == -EEXIST ? TARVO_REFUSED : TARVO_FAILURE;
   }
   return TARVO_SUCCESS;
}

// A connection and the image of `locator`, opened without taking its lock.
int
OpenForLock(const std::string &locator, std::unique_ptr<rbd::Connection> *c,
            std::unique_ptr<rbd::Image> *image, std::string *error)
{
   rbd::Locator l;
   if (!rbd::ParseLocator(locator, &l, error)) return -EINVAL;
   int rc = rbd::Connection::Connect(l, c, error);
   if (rc < 0) return rc;
   return rbd::Image::Open(c->get(), l.image, false, image, error);
}

TARVO_Status
BreakRbdLock(const std::string &locator, std::vector<std::string> *holders, std::string *error)
{
   std::unique_ptr<rbd::Connection> c;
   std::unique_ptr<rbd::Image> image;
   holders->clear();
   if (OpenForLock(locator, &c, &image, error) < 0) return TARVO_FAILURE;
   if (image->BreakLock(holders, error) < 0) return TARVO_FAILURE;
   for (const std::string &h : *holders) {
      HostLog(TARVO_LOG_WARNING, "BreakRbdLock: %s: fenced %s off the disk and broke its lock.\n",
              locator.c_str(), h.c_str());
   }
   return TARVO_SUCCESS;
}

TARVO_Status
RbdLockHolders(const std::string &locator, std::vector<std::string> *holders, std::string *error)
{
   std::unique_ptr<rbd::Connection> c;
   std::unique_ptr<rbd::Image> image;
   holders->clear();
   if (OpenForLock(locator, &c, &image, error) < 0) return TARVO_FAILURE;
   int rc = image->LockOwners(holders);
   if (rc < 0) {
      *error = rbd::ErrorText("cannot read who holds " + locator, rc);
      return TARVO_FAILURE;
   }
   return TARVO_SUCCESS;
}

const RbdModuleOps kOps = {OpenRbdDatastore, CreateRbdImage, BreakRbdLock,   RbdLockHolders,
                          RbdObjectName,    RbdObjectRead,  RbdObjectWrite, RbdObjectRemove,
                          RenameRbdImage,   RemoveRbdImage, UsedRbdExtents, RbdFenced,
                          RbdNamedRead,     RbdNamedWrite,  RbdNamedSize,   RbdNamedTruncate,
                          RbdNamedRemove,   RbdNamedList,   RbdNamedText,   RbdHold};

}  // namespace
}  // namespace tarvo::internal

extern "C" __attribute__((visibility("default"))) const tarvo::internal::RbdModuleOps *
tarvo_rbd_datastore_init(const tarvo::internal::RbdHostOps *host)
{
   tarvo::internal::gHost = host;
   return &tarvo::internal::kOps;
}
