// Registration of the datastore I/O-control filter and its disk callbacks: attach and detach
// (the properties sidecar), open and close (the disk's `NALVStore`), the property callbacks and
// the memory requirements.
//
// The private data lives from a successful open to close; open unwinds everything it took on
// failure. What `mutex` guards against IO start (which may run on any framework thread), and why
// the property callbacks change `props` and `counter` without it: the lock table in nalv_int.h.
#include "iocontrol/nalv_int.h"

#include <string.h>

namespace {

const TARVO_DiskFilterCallbacks kCallbacks = {
    NALVAttach,           // 0
    NALVDetach,           // 1
    NALVOpen,             // 2
    NALVClose,            // 3
    nullptr,              // 4
    NALVSetProperties,    // 5
    NALVGetProperties,    // 6
    NALVFreeProperties,   // 7
    NALVValidProperties,  // 8
    nullptr,              // 9
    NALVRequirements,     // 10
    nullptr,              // 11
    nullptr,              // 12
    nullptr,              // 13
    nullptr,              // 14
    nullptr,              // 15
    NALVIOStart,          // 16
    NALVIOAbort,          // 17
    NALVIOsReset,         // 18
    nullptr,              // 19
    nullptr,              // 20
    nullptr,              // 21
    nullptr,              // 22
    nullptr,              // 23
    nullptr,              // 24
    nullptr,              // 25
    nullptr,              // 26
    nullptr,              // 27
};

// The record with the held-IO list that a limit change re-paces (admission.cpp): it no longer
// fits the 96 bytes of the bare controls.
constexpr uint64_t kStoreObjectSize = 192;
constexpr uint64_t kStoreObjectCount = 100;
constexpr uint64_t kRequiredStaticMemory = 204800;

static_assert(sizeof(NALVStore) <= kStoreObjectSize, "the heap estimate covers the record");

// Besides the record, the heap must hold what a properties set needs at its peak: the block
// buffer and two loaded lists at once (the controls in force and the new ones read back), each
// as large as a full block can make it. The shortest line that loads is "a = b\n", so a block
// holds at most 682 properties; each takes a slot of the array, a record and two texts, and the
// texts beyond their smallest charge add up to at most the block's characters. Sized so, every
// list that fits the block loads, on open as on set.
constexpr uint64_t kShortestLine = 6;
constexpr uint64_t kMaxProps = (kNALVPropsBlockSize - 1) / kShortestLine;
constexpr uint64_t kListsHeld = 2;
constexpr TARVO_HeapEntry kHeapEntries[] = {
    {kStoreObjectSize, 8, kStoreObjectCount},
    {kNALVPropsBlockSize, kNALVPropsBlockSize, 1},                // the block buffer
    {(kMaxProps + 1) * sizeof(TARVO_Property *), 8, kListsHeld},  // arrays
    {sizeof(TARVO_Property), 8, kMaxProps *kListsHeld},           // records
    {16, 8, 2 * kMaxProps *kListsHeld},                           // names and values
    {kNALVPropsBlockSize, 8, kListsHeld},                         // their longer texts
};

TARVO_Status
NALVQuery(void *a, void *c)
{
   return TARVO_QueryDiskFilter(a, &kNALVDescriptor, c);
}

uint64_t
NALVHeapSize()
{
   uint64_t bytes = TARVO_HeapEstimateRequiredSize(
       kHeapEntries, static_cast<uint32_t>(sizeof kHeapEntries / sizeof kHeapEntries[0]));

   TARVO_Log(TARVO_LOG_DEBUG, "%s: Heap size estimation is : %lu\n", __func__,
             static_cast<unsigned long>(bytes));
   return bytes;
}

// Datastores whose type (characters 14 to 17 of the location text) is "plim" or "trug" are
// never paced.
bool
OnUnpacedDatastore(const TARVO_DiskInfo *info)
{
   const char *text = nullptr;

   if (info == nullptr || info->location == nullptr || info->location->text == nullptr) {
      return false;
   }
   text = info->location->text;
   if (strnlen(text, 18) < 18) {
      return false;
   }
   return memcmp(text + 14, "plim", 4) == 0 || memcmp(text + 14, "trug", 4) == 0;
}

// Reads the three controls from `props`; a missing one keeps its value. Called with `mutex` held,
// except by open before the store is published (and before `mutex` exists), which calls
// ReadControlsUnpublished.
void
ReadControls(NALVStore *store) REQUIRES(store->mutex)
{
   IOFProps_GetPropIntValue(store->props, "limit", &store->limit);
   IOFProps_GetPropIntValue(store->props, "reservation", &store->reservation);
   IOFProps_GetPropIntValue(store->props, "shares", &store->shares);
}

// Open's first read of the controls, and the datastore's exception to pacing. The store is not
// published and its `mutex` not made yet, so no other thread can see the fields; the analysis
// cannot know that.
void
LoadControlsUnpublished(NALVStore *store, const TARVO_DiskInfo *info) NO_THREAD_SAFETY_ANALYSIS
{
   store->nextIOTime = 0;
   ReadControls(store);
   if (OnUnpacedDatastore(info)) {
      TARVO_Log(TARVO_LOG_INFO, "%s: Disk on PLIM/Trug datastore. Setting limit to -1.\n",
                "NALVOpen");
      store->limit = -1;
   }
   TARVO_Log(TARVO_LOG_INFO, "%s: Controls: LIM %d, RSV %d, SHR %d\n", "NALVOpen", store->limit,
             store->reservation, store->shares);
}

}  // namespace

const TARVO_DiskFilterDescriptor kNALVDescriptor = {
    "nalv", "ZDR", "1.0.230-1.tarvo25", "datastoreIoControl", &kCallbacks,
};

extern "C" NALV_EXPORT TARVO_Status
nalv_TarvoInitDiskFilter(void *a, void *b, void *c)
{
   return TARVO_Init(a, b, NALVQuery, c);
}

TARVO_Status
NALVAttach(TARVO_DiskHandle disk, const TARVO_DiskInfo *, TARVO_PropertyList props)
{
   TARVO_Log(TARVO_LOG_DEBUG, "%s: Disk attach\n", __func__);
   // Stored properties that do not load back would keep the disk from ever opening.
   if (!NALVPropsCheck(props)) {
      return TARVO_FAILURE;
   }
   // No heap yet: the save maps a page for its block.
   return IOFProps_SaveProps(disk, nullptr, props);
}

TARVO_Status
NALVDetach(TARVO_DiskHandle disk, const TARVO_DetachInfo *)
{
   TARVO_Log(TARVO_LOG_DEBUG, "%s: Disk detach\n", __func__);
   IOFProps_Destroy(disk);  // a failure is logged there; the filter goes either way
   return TARVO_SUCCESS;
}

TARVO_Status
NALVOpen(TARVO_DiskHandle disk, const TARVO_DiskInfo *info)
{
   TARVO_Status status = TARVO_SUCCESS;
   TARVO_HeapHandle heap = nullptr;
   NALVStore *store = nullptr;

   TARVO_Log(TARVO_LOG_DEBUG, "%s: Enter: disk open (%p)\n", __func__, static_cast<void *>(disk));

   status = TARVO_HeapCreate(NALVHeapSize(), &heap);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Failed to create heap (%u)\n", __func__, status);
      goto out;
   }
   store = static_cast<NALVStore *>(TARVO_HeapAllocateAligned(heap, sizeof(NALVStore), 8));
   if (store == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Failed to allocate private data (%u)\n", __func__, 0u);
      TARVO_HeapDestroy(heap);
      status = TARVO_NO_MEMORY;
      goto out;
   }
   // Zeroed so that a control no property sets starts at 0, which means no pacing.
   memset(static_cast<void *>(store), 0, sizeof(*store));
   store->heap = heap;
   store->props = nullptr;
   store->counter = 0;

   status = TARVO_WorkGroupAlloc(1, &store->workGroup);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Failed work group allocation (%u)\n", __func__, status);
      TARVO_HeapFree(heap, store);
      TARVO_HeapDestroy(heap);
      goto out;
   }

   status = IOFProps_LoadProps(disk, heap, &store->props);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Failed to load properties (%u)\n", __func__, status);
      // A load whose sidecar close failed may still have stored a list.
      IOFProps_FreeProps(heap, store->props);
      TARVO_WorkGroupFree(store->workGroup);
      TARVO_HeapFree(heap, store);
      TARVO_HeapDestroy(heap);
      goto out;
   }

   LoadControlsUnpublished(store, info);

   if (!NALVAdmissionInit(store)) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Failed to set up the held IO queue\n", __func__);
      IOFProps_FreeProps(heap, store->props);
      TARVO_WorkGroupFree(store->workGroup);
      TARVO_HeapFree(heap, store);
      TARVO_HeapDestroy(heap);
      status = TARVO_FAILURE;
      goto out;
   }
   TARVO_DiskFilterPrivateDataSet(disk, store);
   status = TARVO_SUCCESS;

out:
   TARVO_Log(TARVO_LOG_DEBUG, "%s: Exit: disk open (%p)\n", __func__, static_cast<void *>(disk));
   return status;
}

TARVO_Status
NALVClose(TARVO_DiskHandle disk)
{
   NALVStore *store = static_cast<NALVStore *>(TARVO_DiskFilterPrivateDataGet(disk));
   TARVO_Status result = TARVO_SUCCESS;
   TARVO_HeapHandle heap = nullptr;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter: disk close (%p)\n", __func__,
             static_cast<void *>(disk));
   if (store == nullptr) {
      // Not open: nothing of ours to release.
      result = TARVO_FAILURE;
      goto out;
   }
   heap = store->heap;

   // Every held IO is continued before the record goes away.
   TARVO_WorkGroupWait(store->workGroup);
   TARVO_WorkGroupFree(store->workGroup);
   store->workGroup = nullptr;

   IOFProps_FreeProps(heap, store->props);
   store->props = nullptr;
   if (store->counter != 0) {
      TARVO_Log(TARVO_LOG_WARNING,
                "%s: Free properties callback is not called in pair with get properties. "
                "counter = %d\n",
                __func__, store->counter);
      result = TARVO_FAILURE;
   }

   NALVAdmissionDestroy(store);  // and `mutex` with it
   TARVO_HeapFree(heap, store);
   TARVO_DiskFilterPrivateDataSet(disk, nullptr);
   TARVO_HeapDestroy(heap);

out:
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit: disk close (%p)\n", __func__, static_cast<void *>(disk));
   return result;
}

// A set takes effect whole or not at all: the new list is checked, written over the previous
// block in one durable write and read back before the list in force is released, so a refused
// list, a failure or a kill at any point leaves the previous controls and sidecar in place.
TARVO_Status
NALVSetProperties(TARVO_DiskHandle disk, TARVO_PropertyList props)
{
   NALVStore *store = static_cast<NALVStore *>(TARVO_DiskFilterPrivateDataGet(disk));
   TARVO_PropertyList loaded = nullptr;
   TARVO_Status status = TARVO_SUCCESS;
   int32_t limit = 0;        // the controls now in force, copied under `mutex` for the log line
   int32_t reservation = 0;
   int32_t shares = 0;

   TARVO_Log(TARVO_LOG_DEBUG, "%s: Disk set properties\n", __func__);
   if (store == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Assert %s failed.\n", __func__, 294u, "store != NULL");
      return TARVO_FAILURE;
   }

   if (props == nullptr || props[0] == nullptr) {
      // The disk now has no stored properties; the controls keep their values.
      if (store->props != nullptr) {
         TARVO_Log(TARVO_LOG_DEBUG, "%s: Free, destroy properties\n", __func__);
         IOFProps_FreeProps(store->heap, store->props);
         store->props = nullptr;
         IOFProps_Destroy(disk);
      } else {
         // A sidecar whose save never wrote its block may be there without a list.
         TARVO_DiskSidecarDelete(disk, kNALVPropsSidecarKey);
      }
      return TARVO_SUCCESS;
   }

   if (!NALVPropsCheck(props)) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Failed to save new properties\n", __func__);
      return TARVO_FAILURE;
   }
   TARVO_Log(TARVO_LOG_DEBUG, "%s: Persist new properties into sidecar\n", __func__);
   status = NALVPropsReplace(disk, store->heap, props, &loaded);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Failed to save new properties\n", __func__);
      return TARVO_FAILURE;
   }
   TARVO_Log(TARVO_LOG_DEBUG, "%s: Load properties\n", __func__);

   TARVO_Log(TARVO_LOG_DEBUG, "%s: Free, destroy properties\n", __func__);
   IOFProps_FreeProps(store->heap, store->props);
   store->props = loaded;

   CheckedMutexLock(&store->mutex);
   ReadControls(store);
   NALVAdmissionLimitChangedLocked(store, NALVNow());  // held IOs take the new limit at once
   limit = store->limit;
   reservation = store->reservation;
   shares = store->shares;
   CheckedMutexUnlock(&store->mutex);

   TARVO_Log(TARVO_LOG_INFO, "%s: SetPropreties: LIM %d, RSV %d, SHR %d; done\n", __func__, limit,
             reservation, shares);
   return TARVO_SUCCESS;
}

void
NALVGetProperties(TARVO_DiskHandle disk, TARVO_PropertyList *out)
{
   NALVStore *store = static_cast<NALVStore *>(TARVO_DiskFilterPrivateDataGet(disk));

   TARVO_Log(TARVO_LOG_DEBUG, "%s: Get properties\n", __func__);
   if (store == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Assert %s failed.\n", __func__, 346u, "store != NULL");
      return;
   }
   *out = store->props;
   if (store->props != nullptr) {
      store->counter++;
   }
}

void
NALVFreeProperties(TARVO_DiskHandle disk, TARVO_PropertyList props)
{
   NALVStore *store = static_cast<NALVStore *>(TARVO_DiskFilterPrivateDataGet(disk));

   TARVO_Log(TARVO_LOG_DEBUG, "%s: Free properties\n", __func__);
   if (store == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Assert %s failed.\n", __func__, 374u, "store != NULL");
      return;
   }
   if (props == nullptr) {
      TARVO_Log(TARVO_LOG_DEBUG, "%s: Properties NULL\n", __func__);
      return;
   }
   if (store->props == nullptr) {
      return;
   }
   // The list handed out is `props` itself, which stays until set properties or close.
   store->counter--;
   if (store->counter != 0) {
      TARVO_Log(TARVO_LOG_WARNING,
                "%s: Free properties callback is not called in pair with get properties. "
                "counter = %d\n",
                __func__, store->counter);
   }
}

TARVO_Status
NALVValidProperties(TARVO_DiskHandle disk, TARVO_PropertyList props)
{
   NALVStore *store = nullptr;

   TARVO_Log(TARVO_LOG_DEBUG, "%s: Validate disk properties\n", __func__);
   if (disk == nullptr) {
      return 0;
   }
   store = static_cast<NALVStore *>(TARVO_DiskFilterPrivateDataGet(disk));
   if (store == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Assert %s failed.\n", __func__, 413u, "store != NULL");
      return 1;
   }
   return static_cast<TARVO_Status>(IOFProps_CompareProps(props, store->props));
}

void
NALVRequirements(TARVO_Requirements *req)
{
   TARVO_Log(TARVO_LOG_DEBUG, "%s: Memory requirements callback\n", __func__);
   req->reserved1 = 0;
   req->reserved2 = 0;
   req->requiredStaticMemory = kRequiredStaticMemory;
}
