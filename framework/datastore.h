// Where a disk's bytes live: the datastore interface of libtarvo.so.2.5. Internal; never installed,
// never seen by plug-ins or by users of the driver API.
//
// A disk binds one datastore, which gives it two stores: the image (the guest's bytes) and the
// sidecar objects of its filters (one per filter and key). The framework reaches storage only
// through these two interfaces, so a datastore other than local files (a distributed block store)
// plugs in below the whole framework, and the framework's own layers sit on top of any of them:
//
//    filters ── TARVO_DiskSidecar* (sidecar.cpp: checks, fault injection, image synced first)
//                  │
//               [wrappers: sealing, ...]        per disk, stacked by BindSidecarWrapper
//                  │
//               the model (durability.cpp)      power-cut record and crash points
//                  │
//               the datastore's sidecar store   files beside the image (file_store.cpp)
//
//    guest / filter IO ── engine (queue, hold, abort, workers) ── the model ── the image store
//
// The model sits directly above the datastore, so what it records and tears is exactly what
// reaches storage; a wrapper above it (sealing) is recorded in the form it wrote.
//
// Sidecar wrappers. A wrapper is a SidecarStore that owns the store below it and forwards every
// call (SidecarStoreWrapper does that), overriding what it changes. It sees the buffer, length and
// offset of every read and write a filter makes, after the front end checked them (4096-aligned,
// so whole 512-byte units at the offsets the filter asked for). A transforming wrapper writes a
// transformed copy of the filter's buffer (which is const) at the same offset, and transforms a
// read in the filter's buffer after the store below filled it. One wrapper instance belongs to one
// disk, so per-disk state (a sealing key) is a member of it; it is made by BindSidecarWrapper
// before the disk's first sidecar opens and destroyed with the disk, after its sidecars are
// closed. Objects pass through unchanged: a wrapper hands on the objects of the store below it.
// A length-preserving transform per 512-byte unit keeps the offsets, sizes and the torn-write
// granularity that the crash model relies on, and the model below records and tears the bytes in
// the wrapper's form.
//
// Image IO. The engine owns asynchrony: its workers (or a blocking caller's own thread) hand each
// image IO to the store as one ImageTransfer that lives in the IO's record, so nothing is
// allocated per IO. A store that transfers on the calling thread (files: preadv/pwritev) returns
// the status; the worker then completes the IO itself, with no thread hop. A store that starts the
// transfer in a client library returns TARVO_ASYNC and later ends it with FinishTransfer on a
// thread the framework runs (for example one that polls the library's completion events), never
// inside Submit. Wrappers of the image store that must act after the transfer push themselves on
// it (ImageTransfer::PushAfter) and get AfterTransfer when it ends, whichever way it ends.
//
// Durability. Sidecar Create, SetSize and Delete are durable when they return; a sidecar Write is
// not until the Sync that follows it; an image write is durable after the next image Flush.
//
// The disk's lock and the stack's descriptor are not here yet: the tools own both today (an flock
// and a text file beside the image); a datastore that has them (an exclusive lock on a shared
// store, metadata objects) adds them to this interface when the tools move onto it.
#pragma once

#include "host/tarvo.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tarvo::internal {

struct DiskCore;

// ---- Image --------------------------------------------------------------------------------------

class ImageStore;

// One image IO as a store sees it. It lives in the IO's record from Submit until it ends.
struct ImageTransfer {
   // Image wrappers that can wait for one transfer: a disk's image stack is built in code (today
   // the model alone), never from input, so it stays within this.
   static constexpr uint32_t kMaxAfter = 4;

   bool write = false;
   bool filterOwned = false;                   // a filter's own write (durability marks it)
   uint64_t offset = 0;                        // bytes into the image, 512-aligned
   uint64_t length = 0;                        // sum of the element lengths
   const TARVO_IOElement *elements = nullptr;  // the IO's own elements; never changed by a store
   uint32_t count = 0;
   // Who waits for the end: called once by FinishTransfer after the wrappers' AfterTransfer.
   void (*done)(ImageTransfer *t, TARVO_Status status) = nullptr;
   void *doneData = nullptr;
   // The submitting thread waits for this transfer and has nothing else to run meanwhile (the
   // last image IO of a blocking caller). A store whose IO ends on a thread of its own may then
   // wait for it in Submit and return its status: the caller is woken once, by the store's
   // client library, instead of by a completion thread woken first.
   bool callerWaits = false;
   bool recorded = false;  // the power-cut record takes this write when it ends (the model's)
   uint64_t recordMark = 0;  // the record's length when the write began (the model's)
   ImageStore *after[kMaxAfter] = {};  // pushed by wrappers, innermost last
   uint32_t afterCount = 0;

   void
   PushAfter(ImageStore *wrapper)
   {
      after[afterCount++] = wrapper;
   }
};

// Ends an asynchronous transfer: each pushed wrapper's AfterTransfer, innermost first, then done.
void FinishTransfer(ImageTransfer *t, TARVO_Status status);

class ImageStore {
 public:
   virtual ~ImageStore() = default;

   // Name of the image in messages and in the power-cut record (the path, for files).
   virtual const std::string &Name() const = 0;
   // Runs `t`: returns its status when it ran on the calling thread, or TARVO_ASYNC when it will
   // end through FinishTransfer. Reads past the end of the stored image read as zeros.
   virtual TARVO_Status Submit(ImageTransfer *t) = 0;
   // Called for a wrapper that pushed itself on `t`, after the store below it ran the transfer;
   // returns the status the transfer ends with.
   virtual TARVO_Status
   AfterTransfer(ImageTransfer *, TARVO_Status status)
   {
      return status;
   }
   // Makes every completed write durable. Logs its failure under `op`.
   virtual TARVO_Status Flush(const char *op) = 0;
   virtual TARVO_Status Size(uint64_t *bytes) = 0;
   virtual TARVO_Status Resize(uint64_t bytes, const char *op) = 0;
   // The first used run at or after `from`: [*start, *end), *start >= from. TARVO_NOT_FOUND when
   // nothing is used from `from` on. Logs other failures under `op`.
   virtual TARVO_Status NextUsed(uint64_t from, uint64_t *start, uint64_t *end, const char *op) = 0;
};

// ---- Sidecars -----------------------------------------------------------------------------------

// An open sidecar object, made by the datastore's sidecar store (which subclasses it).
struct SidecarObject {
   virtual ~SidecarObject() = default;
   std::string name;  // in messages and in the power-cut record (the path, for files)
   // The filter deleted the object while this handle was open: it must not come back.
   std::atomic<bool> deletedByFilter{false};
};

class SidecarStore {
 public:
   virtual ~SidecarStore() = default;

   // The name that the object of (filter, key) has or would have, without touching it.
   virtual std::string ObjectName(const std::string &filter, uint32_t key) = 0;

   // A new object of `bytes` zero bytes for (filter, key); fails when it exists.
   virtual TARVO_Status Create(const std::string &filter, uint32_t key, uint64_t bytes,
                               SidecarObject **out, const char *op) = 0;
   // TARVO_NOT_FOUND (not logged) when there is none.
   virtual TARVO_Status Open(const std::string &filter, uint32_t key, SidecarObject **out,
                             const char *op) = 0;
   virtual void Close(SidecarObject *object) = 0;
   // TARVO_NOT_FOUND (not logged) when there is none.
   virtual TARVO_Status Delete(const std::string &filter, uint32_t key, const char *op) = 0;
   // Transfers within the object; the front end checked alignment and bounds.
   virtual TARVO_Status Read(SidecarObject *object, void *buffer, uint64_t length, uint64_t offset,
                             const char *op) = 0;
   virtual TARVO_Status Write(SidecarObject *object, const void *buffer, uint64_t length,
                              uint64_t offset, const char *op) = 0;
   // Makes the object's writes durable.
   virtual TARVO_Status Sync(SidecarObject *object, const char *op) = 0;
   virtual TARVO_Status Size(SidecarObject *object, uint64_t *bytes, const char *op) = 0;
   virtual TARVO_Status SetSize(SidecarObject *object, uint64_t bytes, const char *op) = 0;
   // An object whose name someone removed while it was open (a file unlinked by hand) and that
   // the filter did not delete: true when it must be put back before it is changed or closed.
   virtual bool
   NameLost(SidecarObject *)
   {
      return false;
   }
   // Puts such an object back under its name from the open handle; *rewritten when it did (the
   // object then exists again with its whole content, durable). False when it could not.
   virtual bool
   KeepLinked(SidecarObject *, const char *, bool *rewritten)
   {
      *rewritten = false;
      return true;
   }
};

// A SidecarStore that forwards everything to the store it owns: the base of wrappers, which
// override what they change.
class SidecarStoreWrapper : public SidecarStore {
 public:
   explicit SidecarStoreWrapper(std::unique_ptr<SidecarStore> inner) : inner_(std::move(inner)) {}

   std::string
   ObjectName(const std::string &filter, uint32_t key) override
   {
      return inner_->ObjectName(filter, key);
   }

   TARVO_Status
   Create(const std::string &filter, uint32_t key, uint64_t bytes, SidecarObject **out,
          const char *op) override
   {
      return inner_->Create(filter, key, bytes, out, op);
   }
   TARVO_Status
   Open(const std::string &filter, uint32_t key, SidecarObject **out, const char *op) override
   {
      return inner_->Open(filter, key, out, op);
   }
   void
   Close(SidecarObject *object) override
   {
      inner_->Close(object);
   }
   TARVO_Status
   Delete(const std::string &filter, uint32_t key, const char *op) override
   {
      return inner_->Delete(filter, key, op);
   }
   TARVO_Status
   Read(SidecarObject *object, void *buffer, uint64_t length, uint64_t offset,
        const char *op) override
   {
      return inner_->Read(object, buffer, length, offset, op);
   }
   TARVO_Status
   Write(SidecarObject *object, const void *buffer, uint64_t length, uint64_t offset,
         const char *op) override
   {
      return inner_->Write(object, buffer, length, offset, op);
   }
   TARVO_Status
   Sync(SidecarObject *object, const char *op) override
   {
      return inner_->Sync(object, op);
   }
   TARVO_Status
   Size(SidecarObject *object, uint64_t *bytes, const char *op) override
   {
      return inner_->Size(object, bytes, op);
   }
   TARVO_Status
   SetSize(SidecarObject *object, uint64_t bytes, const char *op) override
   {
      return inner_->SetSize(object, bytes, op);
   }
   bool
   NameLost(SidecarObject *object) override
   {
      return inner_->NameLost(object);
   }
   bool
   KeepLinked(SidecarObject *object, const char *op, bool *rewritten) override
   {
      return inner_->KeepLinked(object, op, rewritten);
   }

 protected:
   std::unique_ptr<SidecarStore> inner_;
};

// ---- What the power-cut model needs of a datastore ---------------------------------------------

// What a power cut leaves of the changes a datastore was given, by object.
enum class CrashRule : uint8_t {
   // Local files: a write completes once it is in the page cache. Writes covered by a completed
   // sync survive; the rest survive wholly, not at all, or torn at 512 bytes.
   PageCache,
   // A store that acknowledges a change only once it is durable (RADOS, and RBD without a
   // write-back cache): every acknowledged change survives whole; one still in flight at the cut
   // landed or not, each independently, in whole atomic units (AtomicUnit); one begun after the
   // cut never happened.
   Acknowledged,
};

// Reads objects as they are and rewrites them as a simulated cut leaves them, by the names the
// stores gave them. Used after the disks that had them open are closed, so it outlives them.
class CutTarget {
 public:
   virtual ~CutTarget() = default;
   // The rule a cut follows for the object `name`.
   virtual CrashRule
   Rule(const std::string &)
   {
      return CrashRule::PageCache;
   }
   // Under CrashRule::Acknowledged: the aligned pieces a write to `name` lands in as wholes (an
   // RBD image's object size); 0 when each write lands whole or not at all.
   virtual uint64_t
   AtomicUnit(const std::string &)
   {
      return 0;
   }
   // The whole object, when it exists and is at most `maxBytes`; false when it cannot be read.
   virtual bool ReadWhole(const std::string &name, uint64_t maxBytes, bool *exists,
                          std::string *out) = 0;
   // Makes the object hold `content` (or not exist). `whole`: it was created or removed meanwhile,
   // so rewrite all of it; else only the `touched` ranges (start -> end) and the size.
   virtual TARVO_Status Rewrite(const std::string &name, bool exists, const std::string &content,
                                const std::map<uint64_t, uint64_t> &touched, bool whole) = 0;
};

// ---- A disk's datastore -------------------------------------------------------------------------

struct BoundDatastore {
   std::unique_ptr<ImageStore> image;
   std::unique_ptr<SidecarStore> sidecars;
   std::shared_ptr<CutTarget> cutTarget;
};

// Local files: the image at `path`, already open as `fd` (which the store then owns, whoever
// opened it); sidecars are files beside it (SidecarPath).
BoundDatastore BindFileDatastore(const std::string &path, int fd);
// Removes a sidecar-less image file of the file datastore and makes the removal durable.
TARVO_Status DeleteFileImage(const std::string &path);

// The durability and power-cut model over any store (durability.cpp). The image model marks the
// disk's filter writes unsynced (DiskCore::filterWritesUnsynced) as they complete.
std::unique_ptr<ImageStore> ModelImageStore(std::unique_ptr<ImageStore> inner, DiskCore *disk,
                                            std::shared_ptr<CutTarget> cutTarget);
std::unique_ptr<SidecarStore> ModelSidecarStore(std::unique_ptr<SidecarStore> inner,
                                                std::shared_ptr<CutTarget> cutTarget);

// Puts a wrapper made by `wrap` between the disk's image store and the model above it, as if the
// datastore gave it (a store that completes asynchronously, say). Only on a closed disk with no IO
// in flight, which the caller ensures.
void BindImageWrapper(
    DiskCore *disk,
    const std::function<std::unique_ptr<ImageStore>(std::unique_ptr<ImageStore>)> &wrap);

// Puts a wrapper made by `wrap` on top of the disk's sidecar stack. Only while no sidecar of the
// disk is open (before its first open); TARVO_REFUSED otherwise.
TARVO_Status BindSidecarWrapper(
    DiskCore *disk,
    const std::function<std::unique_ptr<SidecarStore>(std::unique_ptr<SidecarStore>)> &wrap);

}  // namespace tarvo::internal
