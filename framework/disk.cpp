// Images and disks: the host side that drives a filter stack through its callback table.
//
// A disk is an image in a datastore (datastore.h; local files today) plus an ordered stack of
// layers, one per filter, each with the handle the filter sees. Layers are never freed while the
// disk lives, so a handle a filter keeps stays valid after it leaves the stack. A filter removed
// from an open disk still gets its close.
//
// Progress and completion functions of detaches and private operations reach the framework as
// plain C functions of (disk handle, value). The host matches each call to its request: a call
// made inside the callback on the calling thread belongs to that call's request, any other to the
// oldest request of that kind still pending on the layer.
//
// Lock order: the disk's mutex, then the request mutex; neither is held while filter code runs.
#include "framework/internal.h"
#include "framework/rbd_module.h"
#include "framework/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace tarvo {

using namespace internal;

namespace {

// Keeps detaches and private operations apart in gPending, so the completion of one cannot settle
// the other when both are pending on the same layer.
enum class RequestKind { Detach, PrivateOp };

// A pending detach or private operation. The filter reports its progress and completion through
// the functions it was handed, with the disk handle alone, and may hold several requests of one
// kind at once (a delete that ends a decrypt run completes that run's request, then its own; a
// refused second conversion completes itself while the first still runs). So each request is
// handed functions of its own (one of kSlots per kind, below), and a report through them reaches
// that request whatever thread makes it. Only when every slot is taken does a request get the
// shared functions, which match by disk and kind: the request whose call is running on the
// reporting thread first, else the oldest.
struct Request {
   TARVO_Disk *layer = nullptr;
   RequestKind kind = RequestKind::Detach;
   ProgressFn progress;
   CompletionFn completion;
   bool removeOnSuccess = false;  // a detach: the filter leaves the stack when it succeeds
   bool completed = false;        // guarded by gRequestMutex
   int slot = -1;                 // its functions' slot, -1 for the shared ones; gRequestMutex
};

constexpr size_t kSlots = 64;
constexpr size_t kKinds = 2;

std::mutex gRequestMutex;
std::vector<std::shared_ptr<Request>> gPending;  // guarded by gRequestMutex
// The request each slot's functions report to, null when free; guarded by gRequestMutex. Slots are
// taken in turn, so a slot is reused only after all the others: a late second report through a
// finished request's functions finds its slot empty (or, after kSlots more requests, another
// request of the same disk and kind only).
Request *gSlots[kKinds][kSlots];
size_t gNextSlot[kKinds];  // guarded by gRequestMutex
// The request whose callback is running on this thread, or null outside RunRequest. It is compared
// by address and not dereferenced, and RunRequest restores it before its caller drops the request.
thread_local Request *tCurrentRequest = nullptr;

void RemoveFromStack(TARVO_Disk *layer);

// Called with gRequestMutex held.
void
ForgetLocked(std::vector<std::shared_ptr<Request>>::iterator it)
{
   Request *r = it->get();
   if (r->slot >= 0) {
      gSlots[size_t(r->kind)][size_t(r->slot)] = nullptr;
      r->slot = -1;
   }
   gPending.erase(it);
}

// The pending request a report through slot `slot` (-1: the shared functions) of `kind` for `disk`
// belongs to; with `take`, it is completed and forgotten.
std::shared_ptr<Request>
FindRequest(TARVO_DiskHandle disk, RequestKind kind, int slot, bool take)
{
   std::lock_guard<std::mutex> lock(gRequestMutex);
   std::shared_ptr<Request> found;
   auto match = gPending.end();
   for (auto it = gPending.begin(); it != gPending.end(); ++it) {
      if ((*it)->layer != disk || (*it)->kind != kind || (*it)->completed) {
         continue;
      }
      if (slot >= 0) {
         if ((*it)->slot == slot) {
            match = it;
            break;
         }
         continue;
      }
      if (it->get() == tCurrentRequest) {
         match = it;
         break;
      }
      if (match == gPending.end()) {
         match = it;
      }
   }
   if (match == gPending.end()) {
      return nullptr;
   }
   found = *match;
   if (take) {
      found->completed = true;
      ForgetLocked(match);
   }
   return found;
}

TARVO_Status
Progress(TARVO_DiskHandle disk, uint32_t percent, RequestKind kind, int slot)
{
   std::shared_ptr<Request> r = FindRequest(disk, kind, slot, false);
   if (r == nullptr) {
      HostLog(TARVO_LOG_WARNING,
              "progress %u%% reported for disk handle %p with nothing pending.\n", percent,
              (void *)disk);
      return TARVO_SUCCESS;
   }
   return r->progress ? r->progress(percent) : TARVO_Status(TARVO_SUCCESS);
}

void
Completion(TARVO_DiskHandle disk, TARVO_Status status, RequestKind kind, int slot)
{
   std::shared_ptr<Request> r = FindRequest(disk, kind, slot, true);
   if (r == nullptr) {
      HostLog(TARVO_LOG_ERROR,
              "completion %u reported for disk handle %p with nothing pending (called twice?).\n",
              status, (void *)disk);
      return;
   }
   if (r->removeOnSuccess && status == TARVO_SUCCESS) {
      RemoveFromStack(r->layer);
   }
   if (r->completion) {
      r->completion(status);
   }
}

// One slot's pair of functions for one kind (Slot = -1: the shared pair).
template <RequestKind Kind, int Slot>
TARVO_Status
SlotProgress(TARVO_DiskHandle disk, uint32_t percent)
{
   return Progress(disk, percent, Kind, Slot);
}
template <RequestKind Kind, int Slot>
void
SlotCompletion(TARVO_DiskHandle disk, TARVO_Status status)
{
   Completion(disk, status, Kind, Slot);
}

struct SlotFns {
   TARVO_ProgressFn progress[kSlots];
   TARVO_CompletionFn completion[kSlots];
};

template <RequestKind Kind, size_t... N>
constexpr SlotFns
MakeSlotFns(std::index_sequence<N...>)
{
   return SlotFns{{&SlotProgress<Kind, int(N)>...}, {&SlotCompletion<Kind, int(N)>...}};
}

constexpr SlotFns kSlotFns[kKinds] = {
    MakeSlotFns<RequestKind::Detach>(std::make_index_sequence<kSlots>()),
    MakeSlotFns<RequestKind::PrivateOp>(std::make_index_sequence<kSlots>()),
};

// The functions a request hands the filter.
struct RequestFns {
   TARVO_ProgressFn progress;
   TARVO_CompletionFn completion;
};

// Registers a request, runs `call` with the request's own functions and with it current on this
// thread, and settles what the result means: TARVO_ASYNC leaves it pending for its completion,
// anything else retires it.
TARVO_Status
RunRequest(const std::shared_ptr<Request> &r, const std::function<TARVO_Status(RequestFns)> &call)
{
   size_t kind = size_t(r->kind);
   RequestFns fns = {r->kind == RequestKind::Detach ? &SlotProgress<RequestKind::Detach, -1>
                                                    : &SlotProgress<RequestKind::PrivateOp, -1>,
                     r->kind == RequestKind::Detach ? &SlotCompletion<RequestKind::Detach, -1>
                                                    : &SlotCompletion<RequestKind::PrivateOp, -1>};
   {
      std::lock_guard<std::mutex> lock(gRequestMutex);
      for (size_t k = 0; k < kSlots; k++) {
         size_t slot = (gNextSlot[kind] + k) % kSlots;
         if (gSlots[kind][slot] == nullptr) {
            gSlots[kind][slot] = r.get();
            r->slot = int(slot);
            gNextSlot[kind] = (slot + 1) % kSlots;
            fns = {kSlotFns[kind].progress[slot], kSlotFns[kind].completion[slot]};
            break;
         }
      }
      gPending.push_back(r);
   }
   Request *previous = tCurrentRequest;
   tCurrentRequest = r.get();
   TARVO_Status status = call(fns);
   tCurrentRequest = previous;
   if (status != TARVO_ASYNC) {
      std::lock_guard<std::mutex> lock(gRequestMutex);
      for (auto it = gPending.begin(); it != gPending.end(); ++it) {
         if (*it == r) {
            ForgetLocked(it);
            break;
         }
      }
   }
   return status;
}

// Builds a new list without the layer instead of editing the current one, since Open and Stun walk
// a list they took earlier without holding the mutex. Removing a layer that is already gone yields
// an equal list, so Completion and Detach may both do it for one request. It locks the disk's
// mutex, so the caller must not hold it.
void
RemoveFromStack(TARVO_Disk *layer)
{
   DiskCore *d = layer->disk;
   std::lock_guard<std::mutex> lock(d->mutex);
   auto next = std::make_shared<std::vector<TARVO_Disk *>>();
   for (TARVO_Disk *l : *d->stack) {
      if (l != layer) {
         next->push_back(l);
      }
   }
   d->SetStackLocked(std::move(next));
}

void
DropPendingOf(DiskCore *d)
{
   std::lock_guard<std::mutex> lock(gRequestMutex);
   for (auto it = gPending.begin(); it != gPending.end();) {
      if ((*it)->layer->disk == d) {
         Request *r = it->get();
         if (r->slot >= 0) {
            gSlots[size_t(r->kind)][size_t(r->slot)] = nullptr;
            r->slot = -1;
         }
         it = gPending.erase(it);
      } else {
         ++it;
      }
   }
}

}  // namespace

// ---- Images -------------------------------------------------------------------------------------

TARVO_Status
CreateImage(const std::string &path, uint64_t size, bool overwrite)
{
   if (size == 0 || size % TARVO_BLOCK_SIZE != 0) {
      HostLog(TARVO_LOG_ERROR, "CreateImage: %s: size %lu is not a positive multiple of 512.\n",
              path.c_str(), (unsigned long)size);
      return TARVO_BAD_PARAM;
   }
   if (IsRbdLocatorText(path)) {
      std::string error;
      const RbdModuleOps *rbd = RbdModule(&error);
      if (rbd == nullptr) {
         HostLog(TARVO_LOG_ERROR, "CreateImage: %s\n", error.c_str());
         return TARVO_NOT_SUPPORTED;
      }
      return rbd->create(path, size, overwrite);
   }
   // 0600: an image holds a guest's data, and whoever can open it can also lock it.
   int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
   int fd = open(path.c_str(), flags, 0600);
   if (fd < 0) {
      int err = errno;
      HostLog(TARVO_LOG_ERROR, "CreateImage: cannot create %s: %s\n", path.c_str(), strerror(err));
      return err == EEXIST ? TARVO_REFUSED : TARVO_FAILURE;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (ftruncate(fd, off_t(size)) != 0) {
      int err = errno;
      HostLog(TARVO_LOG_ERROR, "CreateImage: cannot size %s: %s\n", path.c_str(), strerror(err));
      status = TARVO_FAILURE;
   }
   close(fd);
   return status;
}

// ---- Disks --------------------------------------------------------------------------------------

struct Disk::Impl {
   // Layers hold a raw pointer to this object, so it must stay at one address for the life of the
   // disk. Moving the unique_ptr in Create does not move the object.
   std::unique_ptr<DiskCore> core;

   // The layer of `filter`, made when `create` is set and there is none yet.
   TARVO_Disk *
   LayerOf(const Filter *filter, bool create)
   {
      // Taken here, so callers must not already hold the mutex. Lookup and creation share one
      // lock, which keeps two threads from making two layers for the same filter.
      std::lock_guard<std::mutex> lock(core->mutex);
      for (auto &l : core->layers) {
         if (l->filter == filter) {
            return l.get();
         }
      }
      if (!create) {
         return nullptr;
      }
      auto layer = std::make_unique<TARVO_Disk>();
      layer->magic = kLayerMagic;
      layer->disk = core.get();
      layer->filter = const_cast<Filter *>(filter);
      // The vector owns layers through pointers, so when it grows the layers themselves do not
      // move and handles given out earlier still point at them.
      core->layers.push_back(std::move(layer));
      return core->layers.back().get();
   }

   // Locks the mutex itself. Code that already holds it, such as AddToStack, has to walk the stack
   // directly instead.
   bool
   InStack(const TARVO_Disk *layer)
   {
      std::lock_guard<std::mutex> lock(core->mutex);
      for (TARVO_Disk *l : *core->stack) {
         if (l == layer) {
            return true;
         }
      }
      return false;
   }

   // Called with core->mutex held.
   void
   InsertLocked(TARVO_Disk *layer)
   {
      auto next = std::make_shared<std::vector<TARVO_Disk *>>(*core->stack);
      auto at = next->begin();
      // Keeps the stack in ascending rank, and filters of equal rank in the order they were added.
      // Example: with ranks 1, 3, 3 in the stack, a new rank 2 goes to index 1 and a new rank 3
      // goes to the end.
      while (at != next->end() && (*at)->filter->rank <= layer->filter->rank) {
         ++at;
      }
      next->insert(at, layer);
      core->SetStackLocked(std::move(next));
   }

   // The layer of a filter in the stack, logging when it is not there.
   TARVO_Disk *
   StackLayer(Filter *filter, const char *op)
   {
      // A null filter ends up as "not in the stack", so callers that return on a null layer can
      // use `filter` afterwards without a check of their own. LayerOf alone is not enough, as a
      // layer outlives its place in the stack.
      TARVO_Disk *layer = filter != nullptr ? LayerOf(filter, false) : nullptr;
      if (layer == nullptr || !InStack(layer)) {
         HostLog(TARVO_LOG_ERROR, "%s: %s is not in the stack of %s.\n", op,
                 filter != nullptr ? filter->name.c_str() : "(no filter)", core->imagePath.c_str());
         return nullptr;
      }
      return layer;
   }

   // Fills the description handed to attach and open. `location` points into the core and is not a
   // copy, so it is good for as long as the disk exists. The mutex is locked here and must not be
   // held by the caller.
   TARVO_DiskInfo
   MakeInfo(uint8_t flags)
   {
      std::lock_guard<std::mutex> lock(core->mutex);
      TARVO_DiskInfo info{};
      info.capacity = core->capacity;
      info.location = &core->locationRecord;
      info.flags = flags;
      return info;
   }
};

// Leaves the core empty; Create fills it before handing the disk out. The destructor allows for a
// disk that never got one.
Disk::Disk() : impl_(std::make_unique<Impl>()) {}

namespace {

// The image file of `options`, open, and its size: the one place a disk turns a path into an
// open image. The file datastore then owns the descriptor.
TARVO_Status
OpenImageFile(const DiskOptions &options, int *fdOut, uint64_t *bytes)
{
   int fd = -1;
   if (options.imageFd >= 0) {
      int mode = fcntl(options.imageFd, F_GETFL);
      if (mode >= 0 && options.readOnly && (mode & O_ACCMODE) != O_RDONLY) {
         // A read-only disk gets a read-only open file of the same inode (not of the name).
         std::string self = "/proc/self/fd/" + std::to_string(options.imageFd);
         fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
      } else if (mode >= 0 && !options.readOnly && (mode & O_ACCMODE) == O_RDONLY) {
         errno = EBADF;  // a disk that writes needs an image open for writing
      } else if (mode >= 0) {
         fd = fcntl(options.imageFd, F_DUPFD_CLOEXEC, 0);
      }
   } else {
      fd = open(options.imagePath.c_str(), (options.readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
   }
   if (fd < 0) {
      int err = errno;
      HostLog(TARVO_LOG_ERROR, "Disk::Create: cannot open image %s: %s\n",
              options.imagePath.c_str(), strerror(err));
      return err == ENOENT ? TARVO_NOT_FOUND : TARVO_FAILURE;
   }
   struct stat st;
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      HostLog(TARVO_LOG_ERROR, "Disk::Create: %s is not an image file.\n",
              options.imagePath.c_str());
      close(fd);
      return TARVO_BAD_PARAM;
   }
   *fdOut = fd;
   *bytes = uint64_t(st.st_size);
   return TARVO_SUCCESS;
}

}  // namespace

TARVO_Status
Disk::Create(const DiskOptions &options, std::unique_ptr<Disk> *out)
{
   if (out == nullptr) {
      return TARVO_BAD_PARAM;
   }
   uint64_t bytes = 0;
   BoundDatastore store;
   std::string type = "file";
   std::string base = options.imagePath.substr(options.imagePath.rfind('/') + 1);
   if (IsRbdLocatorText(options.imagePath)) {
      std::string error;
      const RbdModuleOps *rbd = RbdModule(&error);
      if (rbd == nullptr) {
         HostLog(TARVO_LOG_ERROR, "Disk::Create: %s\n", error.c_str());
         return TARVO_NOT_SUPPORTED;
      }
      TARVO_Status status = rbd->open(options.imagePath, options.readOnly, &store, &bytes, &base);
      if (status != TARVO_SUCCESS) {
         return status;
      }
      type = "ceph";
   } else {
      int fd = -1;
      TARVO_Status status = OpenImageFile(options, &fd, &bytes);
      if (status != TARVO_SUCCESS) {
         return status;
      }
      store = BindFileDatastore(options.imagePath, fd);
   }
   std::unique_ptr<Disk> disk(new Disk());
   auto core = std::make_unique<DiskCore>();
   core->imagePath = options.imagePath;
   core->capacity = bytes;
   // The durability and power-cut model sits directly on the datastore, so it sees what reaches
   // storage; sidecar wrappers (BindSidecarWrapper) go above it.
   core->image = ModelImageStore(std::move(store.image), core.get(), store.cutTarget);
   core->sidecars = ModelSidecarStore(std::move(store.sidecars), store.cutTarget);
   // A sealed disk's sidecars are unsealed above the model, which keeps their sealed form.
   TARVO_Status status = BindSealedSidecars(options, core.get());
   if (status != TARVO_SUCCESS) {
      return status;
   }
   if (options.location.empty()) {
      core->location = "/tarvo/volume/" + type + "/" + base;
   } else {
      core->location = options.location;
   }
   core->locationRecord.text = core->location.c_str();
   core->SetStackLocked(std::make_shared<std::vector<TARVO_Disk *>>());
   disk->impl_->core = std::move(core);
   *out = std::move(disk);
   return TARVO_SUCCESS;
}

Disk::~Disk()
{
   if (!impl_ || !impl_->core) {
      return;
   }
   DiskCore *d = impl_->core.get();
   if (IsOpen()) {
      Close();
   }
   // Filter-owned IOs still in flight would complete into freed memory: wait for them.
   std::unique_lock<std::mutex> lock(d->ioMutex);
   while (!d->ioCv.wait_for(lock, std::chrono::seconds(10),
                            [d] { return d->GuestInFlight() == 0 && d->FilterInFlight() == 0; })) {
      HostLog(TARVO_LOG_WARNING, "Disk: %s is being destroyed with %lu IOs still in flight.\n",
              d->imagePath.c_str(), (unsigned long)(d->GuestInFlight() + d->FilterInFlight()));
   }
   lock.unlock();
   DropPendingOf(d);
   for (auto &layer : d->layers) {
      CloseLeftoverSidecars(layer.get());
   }
   // The stores (and the image's descriptor) go with the core.
}

uint64_t
Disk::Capacity() const
{
   return impl_->core->capacity;
}

ReasonRecord
Disk::LastReason(uint64_t since) const
{
   DiskCore *d = impl_->core.get();
   std::lock_guard<std::mutex> lock(d->reasonMutex);
   return d->reason.serial > since ? d->reason : ReasonRecord();
}

uint64_t
Disk::ReasonSerial() const
{
   DiskCore *d = impl_->core.get();
   std::lock_guard<std::mutex> lock(d->reasonMutex);
   return d->reason.serial;
}

TARVO_Status
Disk::NextUsed(uint64_t from, uint64_t *start, uint64_t *end) const
{
   return impl_->core->image->NextUsed(from, start, end, "Disk::NextUsed");
}

const std::string &
Disk::ImagePath() const
{
   return impl_->core->imagePath;
}

// Puts a filter in the stack of a closed disk without calling its attach callback, unlike Attach.
// Adding a filter that is already there succeeds and changes nothing.
TARVO_Status
Disk::AddToStack(Filter *filter)
{
   if (filter == nullptr) {
      return TARVO_BAD_PARAM;
   }
   // Fetched before the lock below, because LayerOf locks the same non-recursive mutex and would
   // deadlock inside it.
   TARVO_Disk *layer = impl_->LayerOf(filter, true);
   std::lock_guard<std::mutex> lock(impl_->core->mutex);
   if (impl_->core->open) {
      HostLog(TARVO_LOG_ERROR, "AddToStack: %s is open.\n", impl_->core->imagePath.c_str());
      return TARVO_REFUSED;
   }
   for (TARVO_Disk *l : *impl_->core->stack) {
      if (l == layer) {
         return TARVO_SUCCESS;
      }
   }
   impl_->InsertLocked(layer);
   return TARVO_SUCCESS;
}

// Calls the filter's attach and puts it in the stack only if that succeeds; a filter without the
// callback is simply inserted. After a failed attach the layer remains outside the stack, and a
// later attempt gets the same handle.
TARVO_Status
Disk::Attach(Filter *filter, Properties props, uint8_t infoFlags)
{
   if (filter == nullptr) {
      return TARVO_BAD_PARAM;
   }
   if (IsOpen()) {
      HostLog(TARVO_LOG_ERROR, "Attach: %s must be closed to attach %s.\n",
              impl_->core->imagePath.c_str(), filter->name.c_str());
      return TARVO_REFUSED;
   }
   TARVO_Disk *layer = impl_->LayerOf(filter, true);
   if (impl_->InStack(layer)) {
      HostLog(TARVO_LOG_ERROR, "Attach: %s is already attached to %s.\n", filter->name.c_str(),
              impl_->core->imagePath.c_str());
      return TARVO_REFUSED;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (filter->callbacks->attach != nullptr) {
      TARVO_DiskInfo info = impl_->MakeInfo(infoFlags);
      FilterScope scope(filter);
      status = filter->callbacks->attach(layer, &info, props.List());
   }
   if (status == TARVO_SUCCESS) {
      std::lock_guard<std::mutex> lock(impl_->core->mutex);
      impl_->InsertLocked(layer);
   }
   return status;
}

TARVO_Status
Disk::Detach(Filter *filter, bool deleting, ProgressFn progress, CompletionFn completion)
{
   TARVO_Disk *layer = impl_->StackLayer(filter, "Detach");
   if (layer == nullptr) {
      return TARVO_NOT_FOUND;
   }
   if (!deleting && !IsOpen()) {
      HostLog(TARVO_LOG_ERROR, "Detach: %s can only be removed from %s while the disk is open.\n",
              filter->name.c_str(), impl_->core->imagePath.c_str());
      return TARVO_REFUSED;
   }
   if (filter->callbacks->detach == nullptr) {
      RemoveFromStack(layer);
      return TARVO_SUCCESS;
   }
   auto r = std::make_shared<Request>();
   r->layer = layer;
   r->kind = RequestKind::Detach;
   r->progress = std::move(progress);
   r->completion = std::move(completion);
   r->removeOnSuccess = true;
   TARVO_DetachInfo info{};
   info.flags = deleting ? TARVO_DETACH_DELETE : 0;
   TARVO_Status status = RunRequest(r, [&](RequestFns fns) {
      info.progress = r->progress ? fns.progress : nullptr;
      info.completion = r->completion ? fns.completion : nullptr;
      FilterScope scope(filter);
      return filter->callbacks->detach(layer, &info);
   });
   if (status == TARVO_SUCCESS) {
      RemoveFromStack(layer);
   }
   return status;
}

// Turns an asynchronous detach into a blocking one. The status from the completion is used only
// when Detach returns TARVO_ASYNC; any other status is returned directly.
TARVO_Status
Disk::DetachWait(Filter *filter, bool deleting, ProgressFn progress)
{
   // Shared with the completion instead of living on this stack: the waiter may wake and return
   // while the completing thread is still inside the function below.
   auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
   auto result = std::make_shared<std::pair<bool, TARVO_Status>>(false, TARVO_SUCCESS);
   TARVO_Status status =
       Detach(filter, deleting, std::move(progress), [state, result](TARVO_Status s) {
          std::lock_guard<std::mutex> lock(state->first);
          result->first = true;
          result->second = s;
          state->second.notify_all();
       });
   if (status != TARVO_ASYNC) {
      return status;
   }
   std::unique_lock<std::mutex> lock(state->first);
   // The flag is tested before sleeping, so a completion that ran before this point is not missed.
   state->second.wait(lock, [&] { return result->first; });
   return result->second;
}

// Undoes an attach on a closed disk. The detach info is all zero, so the filter sees neither the
// delete flag nor any progress or completion function, and its return value alone decides whether
// it leaves the stack.
TARVO_Status
Disk::RollbackAttach(Filter *filter)
{
   TARVO_Disk *layer = impl_->StackLayer(filter, "RollbackAttach");
   if (layer == nullptr) {
      return TARVO_NOT_FOUND;
   }
   if (IsOpen()) {
      HostLog(TARVO_LOG_ERROR, "RollbackAttach: %s is open.\n", impl_->core->imagePath.c_str());
      return TARVO_REFUSED;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (filter->callbacks->detach != nullptr) {
      TARVO_DetachInfo info{};
      FilterScope scope(filter);
      status = filter->callbacks->detach(layer, &info);
   }
   if (status == TARVO_SUCCESS) {
      RemoveFromStack(layer);
   }
   return status;
}

TARVO_Status
Disk::Open(uint8_t infoFlags)
{
   DiskCore *d = impl_->core.get();
   std::shared_ptr<const std::vector<TARVO_Disk *>> stack;
   {
      std::lock_guard<std::mutex> lock(d->mutex);
      if (d->open) {
         HostLog(TARVO_LOG_ERROR, "Open: %s is already open.\n", d->imagePath.c_str());
         return TARVO_REFUSED;
      }
      d->open = true;  // the IO path checks layers, not this; it bars a second open
      d->openFlags = infoFlags;
      stack = d->stack;
   }
   EngineMarkUsed();
   uint64_t reasonsBefore = ReasonSerial();
   TARVO_DiskInfo info = impl_->MakeInfo(infoFlags);
   TARVO_Status status = TARVO_SUCCESS;
   std::vector<TARVO_Disk *> opened;
   for (auto it = stack->rbegin(); it != stack->rend(); ++it) {
      TARVO_Disk *layer = *it;
      if (layer->filter->callbacks->open != nullptr) {
         FilterScope scope(layer->filter);
         status = layer->filter->callbacks->open(layer, &info);
      }
      if (status != TARVO_SUCCESS) {
         HostLog(TARVO_LOG_ERROR, "Open: %s failed to open %s with %u.\n",
                 layer->filter->name.c_str(), d->imagePath.c_str(), status);
         // Which filter refused is the host's to know even when the filter told no reason.
         if (LastReason(reasonsBefore).serial == 0) {
            TARVO_ReasonFacts facts{};
            facts.status = status;
            d->TellReason(layer->filter, facts);
         }
         break;
      }
      layer->open = true;
      opened.push_back(layer);
   }
   if (status != TARVO_SUCCESS) {
      for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
         TARVO_Disk *layer = *it;
         layer->open = false;
         if (layer->filter->callbacks->close != nullptr) {
            FilterScope scope(layer->filter);
            layer->filter->callbacks->close(layer);
         }
      }
      std::lock_guard<std::mutex> lock(d->mutex);
      d->open = false;
      d->openFlags = 0;
   } else {
      d->ioReady.store(true);
   }
   return status;
}

// Stops new guest IO, waits for what is running, and then closes the filters front to back. All of
// them are closed even if one fails, and the first failure is returned. Closing a closed disk
// succeeds.
TARVO_Status
Disk::Close()
{
   DiskCore *d = impl_->core.get();
   {
      std::lock_guard<std::mutex> lock(d->mutex);
      if (!d->open) {
         return TARVO_SUCCESS;
      }
   }
   // Must come before Drain. StartIO counts an IO first and then reads this flag, so an IO either
   // sees false and backs out or is already counted when Drain looks.
   d->ioReady.store(false);
   Drain();
   std::vector<TARVO_Disk *> order;
   {
      std::lock_guard<std::mutex> lock(d->mutex);
      for (TARVO_Disk *l : *d->stack) {
         order.push_back(l);
      }
      // Filters that left the stack while the disk was open still get their close.
      for (auto &l : d->layers) {
         bool inStack = false;
         for (TARVO_Disk *s : *d->stack) {
            inStack = inStack || s == l.get();
         }
         if (!inStack && l->open) {
            order.push_back(l.get());
         }
      }
   }
   TARVO_Status first = TARVO_SUCCESS;
   for (TARVO_Disk *layer : order) {
      if (!layer->open) {
         continue;
      }
      // Cleared before the callback and left cleared if it fails, so a failed close is not tried
      // again by a later Close.
      layer->open = false;
      TARVO_Status status = TARVO_SUCCESS;
      if (layer->filter->callbacks->close != nullptr) {
         FilterScope scope(layer->filter);
         status = layer->filter->callbacks->close(layer);
      }
      if (status != TARVO_SUCCESS) {
         HostLog(TARVO_LOG_ERROR, "Close: %s failed to close %s with %u.\n",
                 layer->filter->name.c_str(), d->imagePath.c_str(), status);
         if (first == TARVO_SUCCESS) {
            first = status;
         }
      }
   }
   // The open mark is dropped only after the callbacks have run, so a new Open or an Attach is
   // refused while filters are still closing.
   std::lock_guard<std::mutex> lock(d->mutex);
   d->open = false;
   d->openFlags = 0;
   return first;
}

// True from the moment Open begins, before any filter has opened, until Close has finished. It
// does not mean guest IO is being accepted; ioReady decides that.
bool
Disk::IsOpen() const
{
   std::lock_guard<std::mutex> lock(impl_->core->mutex);
   return impl_->core->open;
}

// Null for a filter that has left the stack, even though its layer still exists.
TARVO_DiskHandle
Disk::Handle(const Filter *filter) const
{
   TARVO_Disk *layer = impl_->LayerOf(filter, false);
   return layer != nullptr && impl_->InStack(layer) ? layer : nullptr;
}

std::vector<Filter *>
Disk::Stack() const
{
   std::vector<Filter *> out;
   for (TARVO_Disk *l : *impl_->core->Stack()) {
      out.push_back(l->filter);
   }
   return out;
}

// ---- Guest IO -----------------------------------------------------------------------------------

TARVO_IO *
Disk::AllocGuestIO(uint32_t elementCount)
{
   IOHeader *h = NewIORecord(impl_->core.get(), nullptr, nullptr, elementCount);
   if (h == nullptr) {
      return nullptr;
   }
   // This state is what marks a record as a guest IO. FreeGuestIO, StartIO and AbortIO refuse
   // records without it.
   h->guest = new GuestState;
   return IOOf(h);
}

void
Disk::FreeGuestIO(TARVO_IO *io)
{
   IOHeader *h = CheckedHeader(io);
   if (h == nullptr || h->guest == nullptr) {
      if (io != nullptr) {
         HostLog(TARVO_LOG_ERROR, "FreeGuestIO: %p is not a guest IO.\n", (void *)io);
      }
      return;
   }
   IOPhase phase;
   {
      std::lock_guard<std::mutex> lock(h->mutex);
      phase = h->phase;
   }
   // Idle covers a record that was never started or was refused, and Done one that has finished.
   // In other phases the record is still in use, so the call logs and leaves it allocated.
   if (phase != IOPhase::Idle && phase != IOPhase::Done) {
      HostLog(TARVO_LOG_ERROR, "FreeGuestIO: IO %p is still in flight.\n", (void *)io);
      return;
   }
   DeleteIORecord(h);
}

// Sends a guest IO into the filter stack. A finished record may be started again, as its phase is
// set back to Idle first. When the record is not a guest IO of this disk, or the disk is not open,
// `done` runs on the calling thread before this returns.
void
Disk::StartIO(TARVO_IO *io, IODoneFn done)
{
   IOHeader *h = CheckedHeader(io);
   if (h == nullptr || h->guest == nullptr || h->disk != impl_->core.get()) {
      HostLog(TARVO_LOG_ERROR, "StartIO: %p is not a guest IO of %s.\n", (void *)io,
              impl_->core->imagePath.c_str());
      if (done) {
         done(TARVO_BAD_PARAM);
      }
      return;
   }
   {
      std::lock_guard<std::mutex> lock(h->mutex);
      if (h->phase != IOPhase::Idle && h->phase != IOPhase::Done) {
         HostLog(TARVO_LOG_ERROR, "StartIO: IO %p is already in flight.\n", (void *)io);
         return;
      }
      h->phase = IOPhase::Idle;
   }
   // Counted before ready is checked, so a close that has begun waits for every IO it let in.
   uint32_t shard = EnterInFlight(impl_->core.get(), h, true);
   if (!impl_->core->ioReady.load()) {
      // Gives back the count just taken, on the same shard; otherwise Drain would wait for an IO
      // that was never dispatched.
      LeaveInFlight(impl_->core.get(), shard, true);
      HostLog(TARVO_LOG_ERROR, "StartIO: %s is not open.\n", impl_->core->imagePath.c_str());
      if (done) {
         done(TARVO_REFUSED);
      }
      return;
   }
   io->flags |= TARVO_IO_GUEST;
   h->guest->done = std::move(done);
   DispatchIO(h, nullptr, false);
}

// Offers the abort to the filters in stack order, and the first answer other than TARVO_NOT_FOUND
// is final, including an error. If none claims the IO and it has reached the engine, the engine is
// asked last.
TARVO_Status
Disk::AbortIO(TARVO_IO *io)
{
   IOHeader *h = CheckedHeader(io);
   if (h == nullptr || h->guest == nullptr) {
      return TARVO_BAD_PARAM;
   }
   // Layers that are not open are passed over, as are filters without the callback.
   for (TARVO_Disk *layer : *impl_->core->Stack()) {
      TARVO_IOAbortFn abortFn = layer->filter->callbacks->ioAbort;
      if (abortFn == nullptr || !layer->open) {
         continue;
      }
      TARVO_Status status;
      {
         FilterScope scope(layer->filter);
         status = abortFn(layer, io);
      }
      if (status != TARVO_NOT_FOUND) {
         return status;
      }
   }
   IOPhase phase;
   {
      std::lock_guard<std::mutex> lock(h->mutex);
      phase = h->phase;
   }
   if (phase == IOPhase::Engine && EngineAbort(h)) {
      return TARVO_SUCCESS;
   }
   return TARVO_NOT_FOUND;
}

void
Disk::ResetIOs(uint64_t resetId)
{
   for (TARVO_Disk *layer : *impl_->core->Stack()) {
      TARVO_IOsResetFn resetFn = layer->filter->callbacks->iosReset;
      if (resetFn != nullptr && layer->open) {
         FilterScope scope(layer->filter);
         resetFn(layer, resetId);
      }
   }
}

namespace {

// Runs one guest IO from start to finish for Read and Write, splitting the buffer into elements of
// at most 1 MiB and blocking until the IO's status is known.
TARVO_Status
BlockingIO(Disk *disk, bool write, uint64_t offset, void *buffer, uint64_t length, uint64_t resetId)
{
   constexpr uint64_t kElement = 1ull << 20;
   // Rounds up. A length of 2.5 MiB (2621440 bytes) gives 3 elements, the last holding the
   // remaining 524288 bytes. An exact multiple gets no extra element, and a length of 0 gives
   // none.
   uint64_t count = (length + kElement - 1) / kElement;
   TARVO_IO *io = disk->AllocGuestIO(uint32_t(count));
   if (io == nullptr) {
      return TARVO_NO_MEMORY;
   }
   io->resetId = resetId;
   io->flags = write ? TARVO_IO_WRITE : TARVO_IO_READ;
   io->offset = offset;
   io->elementCount = uint32_t(count);
   for (uint64_t i = 0; i < count; ++i) {
      uint64_t at = i * kElement;
      io->elements[i].address = uint64_t(uintptr_t(static_cast<char *>(buffer) + at));
      io->elements[i].length = length - at < kElement ? length - at : kElement;
   }
   // One pointer for each function object below, so that neither allocates.
   struct Wait {
      Disk *disk;
      TARVO_IO *io;
      std::mutex mutex;
      std::condition_variable cv;
      bool finished = false;
      TARVO_Status result = TARVO_SUCCESS;
   } w;
   w.disk = disk;
   w.io = io;
   Wait *wp = &w;
   // The caller waits anyway, so the image IOs run on its thread rather than on a worker.
   EngineRunInline([wp] {
      wp->disk->StartIO(wp->io, [wp](TARVO_Status s) {
         // The waiter owns this state on its stack. Notifying with the mutex held keeps it from
         // seeing `finished`, returning and destroying the condition variable before notify_all
         // has run.
         std::lock_guard<std::mutex> lock(wp->mutex);
         wp->result = s;
         wp->finished = true;
         wp->cv.notify_all();
      });
   });
   std::unique_lock<std::mutex> lock(w.mutex);
   // If the IO already finished during the inline run, the flag is set and this returns at once.
   // Otherwise another thread may complete it.
   w.cv.wait(lock, [&w] { return w.finished; });
   TARVO_Status result = w.result;
   lock.unlock();
   // FinishIO touches nothing of the record once done has run, so it can go now.
   disk->FreeGuestIO(io);
   return result;
}

}  // namespace

TARVO_Status
Disk::Read(uint64_t offset, void *buffer, uint64_t length, uint64_t resetId)
{
   return BlockingIO(this, false, offset, buffer, length, resetId);
}

TARVO_Status
Disk::Write(uint64_t offset, const void *buffer, uint64_t length, uint64_t resetId)
{
   // The const is cast away so that both directions can share BlockingIO; the write flag tells
   // them apart.
   return BlockingIO(this, true, offset, const_cast<void *>(buffer), length, resetId);
}

// Waits for guest IOs only; IOs owned by filters are waited for in the destructor. It does not
// hold new ones off, so on an open disk it can wait for as long as others keep starting IO.
void
Disk::Drain()
{
   DiskCore *d = impl_->core.get();
   std::unique_lock<std::mutex> lock(d->ioMutex);
   d->ioCv.wait(lock, [d] { return d->GuestInFlight() == 0; });
}

TARVO_Status
Disk::Flush()
{
   TARVO_Status status = TARVO_SUCCESS;
   // An injected fault replaces the sync altogether and its status is returned as the result.
   if (InjectFault(Fault::DiskFlush, &status)) {
      HostLog(TARVO_LOG_ERROR, "Flush: %s: injected failure %u.\n", impl_->core->imagePath.c_str(),
              status);
      return status;
   }
   return SyncImage(impl_->core.get(), true, "Flush");
}

// ---- The rest of the callback table -------------------------------------------------------------

TARVO_Status
Disk::PropertiesSet(Filter *filter, Properties props)
{
   TARVO_Disk *layer = impl_->StackLayer(filter, "PropertiesSet");
   if (layer == nullptr) {
      return TARVO_NOT_FOUND;
   }
   if (filter->callbacks->propertiesSet == nullptr) {
      return TARVO_NOT_SUPPORTED;
   }
   FilterScope scope(filter);
   return filter->callbacks->propertiesSet(layer, props.List());
}

TARVO_Status
Disk::PropertiesGet(Filter *filter, Properties *out)
{
   TARVO_Disk *layer = impl_->StackLayer(filter, "PropertiesGet");
   if (layer == nullptr) {
      return TARVO_NOT_FOUND;
   }
   if (filter->callbacks->propertiesGet == nullptr) {
      return TARVO_NOT_SUPPORTED;
   }
   TARVO_PropertyList list = nullptr;
   FilterScope scope(filter);
   filter->callbacks->propertiesGet(layer, &list);
   if (out != nullptr) {
      *out = Properties::FromList(list);
   }
   // Runs after the conversion, since the filter may release the list here. It is called even when
   // the caller passed no `out`.
   if (filter->callbacks->propertiesFree != nullptr) {
      filter->callbacks->propertiesFree(layer, list);
   }
   return TARVO_SUCCESS;
}

// With `withDisk` the filter must be in the stack and gets its handle. Without it the filter gets
// a null handle and judges the properties alone.
TARVO_Status
Disk::PropertiesValid(Filter *filter, Properties props, bool withDisk)
{
   if (filter == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Disk *layer = nullptr;
   if (withDisk) {
      layer = impl_->StackLayer(filter, "PropertiesValid");
      if (layer == nullptr) {
         return TARVO_NOT_FOUND;
      }
   }
   if (filter->callbacks->propertiesValid == nullptr) {
      return TARVO_NOT_SUPPORTED;
   }
   FilterScope scope(filter);
   return filter->callbacks->propertiesValid(layer, props.List());
}

// Asks a filter, without any disk, whether it supports the cleartext-filters item. The question
// goes out as a null-terminated list and the answer comes back in the item itself.
TARVO_Status
Disk::EnvironmentValid(Filter *filter, Properties props, bool *cleartextSupported)
{
   if (filter == nullptr) {
      return TARVO_BAD_PARAM;
   }
   if (filter->callbacks->environmentValid == nullptr) {
      return TARVO_NOT_SUPPORTED;
   }
   TARVO_EnvItem item{};
   item.typeBits = TARVO_DISK_FILTER_ENV_CLEARTEXT_FILTERS;
   item.supported = 0xFF;  // left as is when the filter does not answer
   TARVO_EnvItem *list[2] = {&item, nullptr};
   {
      FilterScope scope(filter);
      filter->callbacks->environmentValid(nullptr, props.List(), list);
   }
   // Still 0xFF if the filter ignored the item, which is then reported as a failure and not taken
   // for a "no". The caller's bool is left unchanged in that case.
   if (item.supported != 0 && item.supported != 1) {
      HostLog(TARVO_LOG_ERROR, "EnvironmentValid: %s did not answer the cleartext-filters item.\n",
              filter->name.c_str());
      return TARVO_FAILURE;
   }
   if (cleartextSupported != nullptr) {
      *cleartextSupported = item.supported == 1;
   }
   return TARVO_SUCCESS;
}

TARVO_Status
Disk::Snapshot(Filter *filter, uint32_t phase)
{
   TARVO_Disk *layer = impl_->StackLayer(filter, "Snapshot");
   if (layer == nullptr) {
      return TARVO_NOT_FOUND;
   }
   if (filter->callbacks->snapshot == nullptr) {
      return TARVO_NOT_SUPPORTED;
   }
   TARVO_Phase record{};
   record.phase = phase;
   FilterScope scope(filter);
   return filter->callbacks->snapshot(layer, &record);
}

TARVO_Status
Disk::Grow(Filter *filter)
{
   TARVO_Disk *layer = impl_->StackLayer(filter, "Grow");
   if (layer == nullptr) {
      return TARVO_NOT_FOUND;
   }
   if (filter->callbacks->grow == nullptr) {
      return TARVO_NOT_SUPPORTED;
   }
   FilterScope scope(filter);
   return filter->callbacks->grow(layer);
}

TARVO_Status
Disk::Clone(Filter *filter)
{
   TARVO_Disk *layer = impl_->StackLayer(filter, "Clone");
   if (layer == nullptr) {
      return TARVO_NOT_FOUND;
   }
   if (filter->callbacks->clone == nullptr) {
      return TARVO_NOT_SUPPORTED;
   }
   FilterScope scope(filter);
   return filter->callbacks->clone(layer);
}

TARVO_Status
Disk::VmMigration(Filter *filter, uint32_t phase)
{
   TARVO_Disk *layer = impl_->StackLayer(filter, "VmMigration");
   if (layer == nullptr) {
      return TARVO_NOT_FOUND;
   }
   if (filter->callbacks->vmMigration == nullptr) {
      return TARVO_NOT_SUPPORTED;
   }
   TARVO_Phase record{};
   record.phase = phase;
   FilterScope scope(filter);
   return filter->callbacks->vmMigration(layer, &record);
}

// Stuns filters front to back, all or nothing. If one fails, those stunned before it are unstunned
// in reverse order and its status is returned. Example: for A, B, C, if C fails then B is
// unstunned first and then A.
TARVO_Status
Disk::Stun()
{
   // Held for the whole walk, so a filter leaving the stack meanwhile does not change the list
   // being iterated.
   auto stack = impl_->core->Stack();
   std::vector<TARVO_Disk *> stunned;
   for (TARVO_Disk *layer : *stack) {
      // A filter without a stun callback is not recorded, so a rollback does not call its unstun.
      if (layer->filter->callbacks->stun == nullptr) {
         continue;
      }
      TARVO_Status status;
      {
         FilterScope scope(layer->filter);
         status = layer->filter->callbacks->stun(layer);
      }
      if (status != TARVO_SUCCESS) {
         HostLog(TARVO_LOG_ERROR, "Stun: %s failed to stun %s with %u.\n",
                 layer->filter->name.c_str(), impl_->core->imagePath.c_str(), status);
         for (auto it = stunned.rbegin(); it != stunned.rend(); ++it) {
            if ((*it)->filter->callbacks->unstun != nullptr) {
               FilterScope scope((*it)->filter);
               (*it)->filter->callbacks->unstun(*it);
            }
         }
         return status;
      }
      stunned.push_back(layer);
   }
   return TARVO_SUCCESS;
}

// Goes through the stack in the reverse of Stun's order. It keeps no record of what was stunned:
// each filter with an unstun callback is called, even one that has no stun callback.
void
Disk::Unstun()
{
   auto stack = impl_->core->Stack();
   for (auto it = stack->rbegin(); it != stack->rend(); ++it) {
      TARVO_Disk *layer = *it;
      if (layer->filter->callbacks->unstun != nullptr) {
         FilterScope scope(layer->filter);
         layer->filter->callbacks->unstun(layer);
      }
   }
}

TARVO_Status
Disk::PrivateOp(Filter *filter, const void *data, uint32_t dataLength, ProgressFn progress,
                CompletionFn completion)
{
   TARVO_Disk *layer = impl_->StackLayer(filter, "PrivateOp");
   if (layer == nullptr) {
      return TARVO_NOT_FOUND;
   }
   if (filter->callbacks->privateOp == nullptr) {
      return TARVO_NOT_SUPPORTED;
   }
   auto r = std::make_shared<Request>();
   r->layer = layer;
   r->kind = RequestKind::PrivateOp;
   r->progress = std::move(progress);
   r->completion = std::move(completion);
   TARVO_PrivateOpRequest request{};
   request.data = const_cast<void *>(data);
   request.dataLength = dataLength;
   return RunRequest(r, [&](RequestFns fns) {
      request.progress = r->progress ? fns.progress : nullptr;
      request.completion = r->completion ? fns.completion : nullptr;
      FilterScope scope(filter);
      return filter->callbacks->privateOp(layer, &request);
   });
}

TARVO_Status
Requirements(Filter *filter, TARVO_Requirements *out)
{
   if (filter == nullptr || out == nullptr) {
      return TARVO_BAD_PARAM;
   }
   if (filter->callbacks->requirements == nullptr) {
      return TARVO_NOT_SUPPORTED;
   }
   // Cleared first, so a field the filter does not fill in reads as zero and not as whatever the
   // caller had there.
   memset(out, 0, sizeof *out);
   FilterScope scope(filter);
   filter->callbacks->requirements(out);
   return TARVO_SUCCESS;
}

}  // namespace tarvo
