// Sidecars as filters see them, and used-extent scans.
//
// The operations of the table check their arguments and the transfer rules here, count and inject
// faults, and then go to the disk's sidecar store (datastore.h): the wrappers a disk has, the
// durability and power-cut model, the datastore (files beside the image, for local disks).
// Transfers must use 4096-aligned buffers, lengths and offsets, and reads must lie within the
// object; a write completes only once it is durable (the store's Sync), and creates, size changes
// and deletes are durable when the store returns, so a crash of the host process or the machine
// never loses a write the filter was told is done. Every write, size change, create and delete
// first makes the image durable when the filter's own image writes are not yet (see
// durability.cpp): a sidecar commit never outruns its data.
//
// A sidecar is the only copy of a disk's key. When its name is gone while a handle is still open
// (someone deleted the file), the next write, size change or close has the store put it back.
//
// Scans answer from the image's used extents and never look further than one window ahead per
// call, as a real host's bitmap walk does: a caller must be ready for "nothing used up to here"
// answers before the next used extent.
#include "framework/internal.h"

#include <new>

using namespace tarvo;
using namespace tarvo::internal;

namespace {
constexpr uint64_t kSidecarMagic = 0x54564f5349444543ull;
constexpr uint64_t kScanMagic = 0x54564f5343414e21ull;
constexpr uint64_t kUnit = 4096;
constexpr uint64_t kScanWindow = 64ull << 20;
}  // namespace

struct TARVO_Sidecar {
   uint64_t magic;
   TARVO_Disk *layer;
   uint32_t key;
   SidecarObject *object;  // the store's; closed with the handle
};

struct TARVO_Scan {
   uint64_t magic;
   TARVO_Disk *layer;
   TARVO_HeapHandle heap;
};

namespace tarvo {

std::string
SidecarPath(const std::string &imagePath, const std::string &filterName, uint32_t key)
{
   return imagePath + "." + filterName + "." + std::to_string(key) + ".sidecar";
}

}  // namespace tarvo

namespace {

TARVO_Sidecar *
CheckedSidecar(TARVO_SidecarHandle sc, const char *op)
{
   if (sc == nullptr || sc->magic != kSidecarMagic) {
      HostLog(TARVO_LOG_ERROR, "%s: %p is not an open sidecar.\n", op, (void *)sc);
      return nullptr;
   }
   return sc;
}

SidecarStore &
StoreOf(const TARVO_Sidecar *sc)
{
   return *sc->layer->disk->sidecars;
}

bool
CheckTransfer(const TARVO_Sidecar *sc, const void *buffer, uint64_t length, uint64_t offset,
              const char *op)
{
   if (buffer == nullptr || uintptr_t(buffer) % kUnit != 0 || length % kUnit != 0 ||
       offset % kUnit != 0) {
      HostLog(TARVO_LOG_ERROR,
              "%s: sidecar %s: buffer %p, length %lu and offset %lu must all be multiples of "
              "4096.\n",
              op, sc->object->name.c_str(), buffer, (unsigned long)length, (unsigned long)offset);
      return false;
   }
   return true;
}

// False when the object lost its name and could not be put back.
bool
KeepSidecarLinked(TARVO_Sidecar *sc, const char *op)
{
   bool rewritten = false;
   return StoreOf(sc).KeepLinked(sc->object, op, &rewritten);
}

TARVO_SidecarHandle
NewHandle(TARVO_Disk *layer, uint32_t key, SidecarObject *object)
{
   auto *sc = new TARVO_Sidecar;
   sc->magic = kSidecarMagic;
   sc->layer = layer;
   sc->key = key;
   sc->object = object;
   std::lock_guard<std::mutex> lock(layer->sidecarMutex);
   layer->sidecars.push_back(sc);
   return sc;
}

void
DropHandle(TARVO_Sidecar *sc)
{
   KeepSidecarLinked(sc, "TARVO_DiskSidecarClose");
   {
      std::lock_guard<std::mutex> lock(sc->layer->sidecarMutex);
      auto &list = sc->layer->sidecars;
      for (auto it = list.begin(); it != list.end(); ++it) {
         if (*it == sc) {
            list.erase(it);
            break;
         }
      }
   }
   StoreOf(sc).Close(sc->object);
   sc->magic = 0;
   delete sc;
}

}  // namespace

namespace tarvo::internal {

void
CloseLeftoverSidecars(TARVO_Disk *layer)
{
   std::vector<TARVO_Sidecar *> left;
   {
      std::lock_guard<std::mutex> lock(layer->sidecarMutex);
      left = layer->sidecars;
   }
   for (TARVO_Sidecar *sc : left) {
      HostLog(TARVO_LOG_ERROR, "Disk: sidecar %s of %s was still open; closing it.\n",
              sc->object->name.c_str(), layer->filter->name.c_str());
      DropHandle(sc);
   }
}

TARVO_Status
BindSidecarWrapper(
    DiskCore *disk,
    const std::function<std::unique_ptr<SidecarStore>(std::unique_ptr<SidecarStore>)> &wrap)
{
   std::lock_guard<std::mutex> lock(disk->mutex);
   bool inUse = disk->open;
   for (auto &layer : disk->layers) {
      std::lock_guard<std::mutex> sidecarLock(layer->sidecarMutex);
      inUse = inUse || !layer->sidecars.empty();
   }
   if (inUse) {
      HostLog(TARVO_LOG_ERROR, "BindSidecarWrapper: %s is open or has sidecars open.\n",
              disk->imagePath.c_str());
      return TARVO_REFUSED;
   }
   disk->sidecars = wrap(std::move(disk->sidecars));
   return TARVO_SUCCESS;
}

}  // namespace tarvo::internal

extern "C" {

TARVO_Status
TARVO_DiskSidecarCreate(TARVO_DiskHandle disk, uint32_t key, uint64_t bytes,
                        TARVO_SidecarHandle *out)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskSidecarCreate");
   if (layer == nullptr || out == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarCreate, &status)) {
      return status;
   }
   status = SyncImage(layer->disk, false, "TARVO_DiskSidecarCreate");
   if (status != TARVO_SUCCESS) {
      return status;
   }
   SidecarObject *object = nullptr;
   status = layer->disk->sidecars->Create(layer->filter->name, key, bytes, &object,
                                          "TARVO_DiskSidecarCreate");
   if (status != TARVO_SUCCESS) {
      return status;
   }
   *out = NewHandle(layer, key, object);
   return TARVO_SUCCESS;
}

TARVO_Status
TARVO_DiskSidecarOpen(TARVO_DiskHandle disk, uint32_t key, TARVO_SidecarHandle *out)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskSidecarOpen");
   if (layer == nullptr || out == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarOpen, &status)) {
      return status;
   }
   SidecarObject *object = nullptr;
   status = layer->disk->sidecars->Open(layer->filter->name, key, &object, "TARVO_DiskSidecarOpen");
   if (status != TARVO_SUCCESS) {
      return status;
   }
   *out = NewHandle(layer, key, object);
   return TARVO_SUCCESS;
}

TARVO_Status
TARVO_DiskSidecarRead(TARVO_SidecarHandle handle, void *buffer, uint64_t length, uint64_t offset)
{
   TARVO_Sidecar *sc = CheckedSidecar(handle, "TARVO_DiskSidecarRead");
   if (sc == nullptr) {
      return TARVO_BAD_PARAM;
   }
   if (!CheckTransfer(sc, buffer, length, offset, "TARVO_DiskSidecarRead")) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarRead, &status)) {
      return status;
   }
   uint64_t size = 0;
   if (StoreOf(sc).Size(sc->object, &size, nullptr) != TARVO_SUCCESS || offset + length > size) {
      HostLog(TARVO_LOG_ERROR,
              "TARVO_DiskSidecarRead: sidecar %s: %lu bytes at offset %lu lie past its end.\n",
              sc->object->name.c_str(), (unsigned long)length, (unsigned long)offset);
      return TARVO_BAD_PARAM;
   }
   return StoreOf(sc).Read(sc->object, buffer, length, offset, "TARVO_DiskSidecarRead");
}

TARVO_Status
TARVO_DiskSidecarWrite(TARVO_SidecarHandle handle, const void *buffer, uint64_t length,
                       uint64_t offset)
{
   TARVO_Sidecar *sc = CheckedSidecar(handle, "TARVO_DiskSidecarWrite");
   if (sc == nullptr) {
      return TARVO_BAD_PARAM;
   }
   if (!CheckTransfer(sc, buffer, length, offset, "TARVO_DiskSidecarWrite")) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarWrite, &status)) {
      return status;
   }
   if (!KeepSidecarLinked(sc, "TARVO_DiskSidecarWrite")) {
      return TARVO_FAILURE;
   }
   status = SyncImage(sc->layer->disk, false, "TARVO_DiskSidecarWrite");
   if (status != TARVO_SUCCESS) {
      return status;
   }
   NoteSidecarWrite(sc->layer->filter->name, sc->key, offset, length);
   SidecarStore &store = StoreOf(sc);
   status = store.Write(sc->object, buffer, length, offset, "TARVO_DiskSidecarWrite");
   if (status != TARVO_SUCCESS) {
      return status;
   }
   return store.Sync(sc->object, "TARVO_DiskSidecarWrite");
}

TARVO_Status
TARVO_DiskSidecarGetSize(TARVO_SidecarHandle handle, uint64_t *bytes)
{
   TARVO_Sidecar *sc = CheckedSidecar(handle, "TARVO_DiskSidecarGetSize");
   if (sc == nullptr || bytes == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarGetSize, &status)) {
      return status;
   }
   uint64_t size = 0;
   status = StoreOf(sc).Size(sc->object, &size, "TARVO_DiskSidecarGetSize");
   if (status == TARVO_SUCCESS) {
      *bytes = size;
   }
   return status;
}

TARVO_Status
TARVO_DiskSidecarSetSize(TARVO_SidecarHandle handle, uint64_t bytes)
{
   TARVO_Sidecar *sc = CheckedSidecar(handle, "TARVO_DiskSidecarSetSize");
   if (sc == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarSetSize, &status)) {
      return status;
   }
   if (!KeepSidecarLinked(sc, "TARVO_DiskSidecarSetSize")) {
      return TARVO_FAILURE;
   }
   status = SyncImage(sc->layer->disk, false, "TARVO_DiskSidecarSetSize");
   if (status != TARVO_SUCCESS) {
      return status;
   }
   return StoreOf(sc).SetSize(sc->object, bytes, "TARVO_DiskSidecarSetSize");
}

TARVO_Status
TARVO_DiskSidecarClose(TARVO_SidecarHandle handle)
{
   TARVO_Sidecar *sc = CheckedSidecar(handle, "TARVO_DiskSidecarClose");
   if (sc == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarClose, &status)) {
      return status;  // the handle stays open
   }
   DropHandle(sc);
   return TARVO_SUCCESS;
}

TARVO_Status
TARVO_DiskSidecarDelete(TARVO_DiskHandle disk, uint32_t key)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskSidecarDelete");
   if (layer == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarDelete, &status)) {
      return status;
   }
   status = SyncImage(layer->disk, false, "TARVO_DiskSidecarDelete");
   if (status != TARVO_SUCCESS) {
      return status;
   }
   {
      // A handle the filter still has open must not bring the object back at its close.
      std::lock_guard<std::mutex> lock(layer->sidecarMutex);
      for (TARVO_Sidecar *open : layer->sidecars) {
         if (open->key == key) {
            open->object->deletedByFilter.store(true);
         }
      }
   }
   return layer->disk->sidecars->Delete(layer->filter->name, key, "TARVO_DiskSidecarDelete");
}

TARVO_Status
TARVO_DiskScanBegin(TARVO_DiskHandle disk, TARVO_HeapHandle heap, TARVO_ScanHandle *scan)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskScanBegin");
   if (layer == nullptr || scan == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::ScanBegin, &status)) {
      return status;
   }
   // The scan lives in the caller's heap, so one never ended shows up as that heap's leak.
   void *mem = heap != nullptr ? HeapAlloc(heap, sizeof(TARVO_Scan), 16, false)
                               : ::operator new(sizeof(TARVO_Scan), std::nothrow);
   if (mem == nullptr) {
      return TARVO_NO_MEMORY;
   }
   auto *s = new (mem) TARVO_Scan;
   s->magic = kScanMagic;
   s->layer = layer;
   s->heap = heap;
   *scan = s;
   return TARVO_SUCCESS;
}

void
TARVO_DiskScanEnd(TARVO_ScanHandle scan)
{
   if (scan == nullptr) {
      return;
   }
   if (scan->magic != kScanMagic) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskScanEnd: %p is not a scan.\n", (void *)scan);
      return;
   }
   scan->magic = 0;
   TARVO_HeapHandle heap = scan->heap;
   if (heap != nullptr) {
      HeapRelease(heap, scan);
   } else {
      ::operator delete(static_cast<void *>(scan));
   }
}

TARVO_Status
TARVO_DiskExtentGetUsed(TARVO_ScanHandle scan, uint64_t *position, uint64_t *length)
{
   if (scan == nullptr || scan->magic != kScanMagic || position == nullptr || length == nullptr) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskExtentGetUsed: bad scan or arguments.\n");
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::ExtentGetUsed, &status)) {
      return status;
   }
   DiskCore *d = scan->layer->disk;
   uint64_t from = *position;
   if (from >= d->capacity) {
      return TARVO_NOT_FOUND;  // nothing used from here to the end
   }
   uint64_t start = 0;
   uint64_t end = 0;
   status = d->image->NextUsed(from, &start, &end, "TARVO_DiskExtentGetUsed");
   if (status != TARVO_SUCCESS) {
      return status;
   }
   if (start >= d->capacity) {
      return TARVO_NOT_FOUND;
   }
   if (start - from > kScanWindow) {
      *position = from + kScanWindow;
      *length = 0;
      return TARVO_SUCCESS;
   }
   if (end > d->capacity) {
      end = d->capacity;
   }
   *position = start;
   *length = end - start;
   return TARVO_SUCCESS;
}

}  // extern "C"
