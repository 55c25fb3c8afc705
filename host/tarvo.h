/*
 * The host filter framework contract (libtarvo.so.2.5) that both disk filters are written against.
 *
 * Everything here belongs to the framework: status codes, log levels, the records that cross the
 * boundary (with their byte layout checked at compile time, since the framework reads and writes
 * them at fixed offsets), the 28-slot callback table and the operations a filter may call.
 *
 * Handles are opaque. A disk handle names one filter's layer of one disk: each filter in a disk's
 * stack gets its own handle, so private data, sidecars and filter-owned IOs are per (disk, filter).
 */
#ifndef TARVO_HOST_TARVO_H
#define TARVO_HOST_TARVO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes -------------------------------------------------------------------------- */

typedef uint32_t TARVO_Status;

enum {
   TARVO_SUCCESS = 0,
   TARVO_FAILURE = 1,
   TARVO_NO_MEMORY = 2,
   TARVO_BAD_PARAM = 3,
   TARVO_ASYNC = 4,
   TARVO_NOT_SUPPORTED = 5,
   TARVO_READ_ONLY = 6,
   TARVO_REFUSED = 10,
   TARVO_NOT_FOUND = 11,
   TARVO_ABORTED = 15,
   TARVO_NOT_ALIGNED = 17,
   TARVO_RETRY = 23,
};

/* ---- Log levels ---------------------------------------------------------------------------- */

enum {
   TARVO_LOG_ERROR = 2,   /* failures */
   TARVO_LOG_WARNING = 3, /* tolerated failures, unpaired property calls */
   TARVO_LOG_INFO = 4,    /* control values, property dumps */
   TARVO_LOG_VERBOSE = 5, /* entry, exit, decisions */
   TARVO_LOG_DEBUG = 6,   /* per-IO detail, hex dumps */
};

/* ---- Block size ---------------------------------------------------------------------------- */

/* The unit of every guest and image IO: offsets, lengths and disk capacities are multiples of it
 * (else TARVO_NOT_ALIGNED). It is also the encryption filter's data unit: one cipher call, one
 * tweak (the block's index on the disk). */
enum { TARVO_BLOCK_SIZE = 512 };

/* ---- Opaque handles ------------------------------------------------------------------------ */

typedef struct TARVO_Disk *TARVO_DiskHandle;
typedef struct TARVO_Heap *TARVO_HeapHandle;
typedef struct TARVO_WorkGroup *TARVO_WorkGroupHandle;
typedef struct TARVO_Sidecar *TARVO_SidecarHandle;
typedef struct TARVO_Scan *TARVO_ScanHandle;

/* ---- IO record ----------------------------------------------------------------------------- */

enum {
   TARVO_IO_READ = 0x1,
   TARVO_IO_WRITE = 0x2,
   /* Set by the framework on guest IOs; the encryption filter clears it in its dupe copies. */
   TARVO_IO_GUEST = 0x4,
};

typedef struct TARVO_IOElement {
   uint64_t address; /* buffer address */
   uint64_t length;  /* bytes */
} TARVO_IOElement;

typedef struct TARVO_IO {
   uint64_t resetId;           /* selects the IO for an IOs reset */
   uint32_t flags;             /* TARVO_IO_* */
   uint32_t elementCount;      /* entries in elements[] */
   uint64_t offset;            /* byte offset on the disk */
   TARVO_IOElement elements[]; /* elementCount entries */
} TARVO_IO;

/* ---- Info record (attach, open) ------------------------------------------------------------ */

enum {
   TARVO_OPEN_NOIO = 0x1,   /* opened without IO */
   TARVO_OPEN_RDONLY = 0x2, /* opened read-only */
   TARVO_OPEN_NEW = 0x4,    /* disk being created, holds no data yet */
   TARVO_OPEN_SHARED = 0x8, /* shared disk */
};

typedef struct TARVO_DiskLocation {
   const char *text; /* where the disk lives; characters 14 to 17 name the datastore type */
} TARVO_DiskLocation;

typedef struct TARVO_DiskInfo {
   uint64_t capacity;                  /* disk size in bytes */
   uint8_t reserved1[16];              /* framework's own */
   const TARVO_DiskLocation *location; /* may be null for the framework's own purposes */
   uint8_t flags;                      /* TARVO_OPEN_* */
   uint8_t reserved2[7];
} TARVO_DiskInfo;

/* ---- Progress and completion of long operations -------------------------------------------- */

/* A non-success result stops the work it reports on. */
typedef TARVO_Status (*TARVO_ProgressFn)(TARVO_DiskHandle disk, uint32_t percent);
/* Called once when an operation that returned TARVO_ASYNC ends. */
typedef void (*TARVO_CompletionFn)(TARVO_DiskHandle disk, TARVO_Status status);

enum {
   TARVO_DETACH_DELETE =
       0x1, /* the disk is being deleted; clear: filter removed from a disk that stays */
};

typedef struct TARVO_DetachInfo {
   uint8_t flags; /* TARVO_DETACH_* */
   uint8_t reserved[7];
   TARVO_ProgressFn progress;     /* may be null */
   TARVO_CompletionFn completion; /* may be null */
} TARVO_DetachInfo;

typedef struct TARVO_PrivateOpRequest {
   void *data;          /* operation input */
   uint32_t dataLength; /* bytes at data */
   uint32_t reserved1;
   TARVO_ProgressFn progress; /* may be null */
   uint64_t reserved2;
   TARVO_CompletionFn completion; /* may be null */
} TARVO_PrivateOpRequest;

typedef struct TARVO_Phase {
   uint32_t phase; /* compared with 1 by the filters */
   uint32_t reserved[3];
} TARVO_Phase;

/* ---- Properties, requirements, environment ------------------------------------------------- */

typedef struct TARVO_Property {
   const char *name;
   const char *value;
} TARVO_Property;

/* A null-terminated array of property pointers; a null list and an empty one are the same. */
typedef TARVO_Property **TARVO_PropertyList;

typedef struct TARVO_Requirements {
   uint64_t reserved1;                  /* set to 0 by the filters */
   uint64_t reserved2;                  /* set to 0 by the filters */
   uint64_t requiredStaticMemory;       /* per disk */
   uint64_t requiredGlobalStaticMemory; /* once for all disks */
} TARVO_Requirements;

enum {
   TARVO_DISK_FILTER_ENV_CLEARTEXT_FILTERS = 0x1,
};

typedef struct TARVO_EnvItem {
   uint32_t typeBits; /* TARVO_DISK_FILTER_ENV_* */
   uint32_t reserved1;
   uint64_t reserved2;
   uint8_t supported; /* written by the filter: 1 yes, 0 no */
   uint8_t reserved3[7];
} TARVO_EnvItem;

typedef TARVO_EnvItem **TARVO_EnvList; /* null-terminated */

typedef struct TARVO_HeapEntry {
   uint64_t objectSize;
   uint64_t alignment;
   uint64_t count;
} TARVO_HeapEntry;

/* ---- Functions handed to the framework ----------------------------------------------------- */

typedef void (*TARVO_WorkFn)(void *arg);
/* Runs once per submitted filter-owned IO with the IO's result; returns 0. */
typedef TARVO_Status (*TARVO_IOCompletionFn)(TARVO_DiskHandle disk, TARVO_IO *io, void *data,
                                             TARVO_Status status);

/* ---- Callback table ------------------------------------------------------------------------ */

typedef TARVO_Status (*TARVO_AttachFn)(TARVO_DiskHandle disk, const TARVO_DiskInfo *info,
                                       TARVO_PropertyList props);
typedef TARVO_Status (*TARVO_DetachFn)(TARVO_DiskHandle disk, const TARVO_DetachInfo *detach);
typedef TARVO_Status (*TARVO_OpenFn)(TARVO_DiskHandle disk, const TARVO_DiskInfo *info);
typedef TARVO_Status (*TARVO_CloseFn)(TARVO_DiskHandle disk);
typedef TARVO_Status (*TARVO_PropertiesSetFn)(TARVO_DiskHandle disk, TARVO_PropertyList props);
typedef void (*TARVO_PropertiesGetFn)(TARVO_DiskHandle disk, TARVO_PropertyList *out);
typedef void (*TARVO_PropertiesFreeFn)(TARVO_DiskHandle disk, TARVO_PropertyList props);
typedef TARVO_Status (*TARVO_PropertiesValidFn)(TARVO_DiskHandle disk, TARVO_PropertyList props);
typedef void (*TARVO_EnvironmentValidFn)(void *unused, TARVO_PropertyList props, TARVO_EnvList env);
typedef void (*TARVO_RequirementsFn)(TARVO_Requirements *req);
typedef TARVO_Status (*TARVO_SnapshotFn)(TARVO_DiskHandle disk, const TARVO_Phase *phase);
typedef TARVO_Status (*TARVO_GrowFn)(TARVO_DiskHandle disk);
typedef TARVO_Status (*TARVO_CloneFn)(TARVO_DiskHandle disk);
typedef TARVO_Status (*TARVO_VmMigrationFn)(TARVO_DiskHandle disk, const TARVO_Phase *phase);
typedef TARVO_Status (*TARVO_IOStartFn)(TARVO_DiskHandle disk, TARVO_IO *io);
typedef TARVO_Status (*TARVO_IOAbortFn)(TARVO_DiskHandle disk, TARVO_IO *io);
typedef void (*TARVO_IOsResetFn)(TARVO_DiskHandle disk, uint64_t resetId);
typedef TARVO_Status (*TARVO_StunFn)(TARVO_DiskHandle disk);
typedef void (*TARVO_UnstunFn)(TARVO_DiskHandle disk);
typedef TARVO_Status (*TARVO_PrivateOpFn)(TARVO_DiskHandle disk, const TARVO_PrivateOpRequest *req);

/* 28 pointer slots; an empty slot is null and is never called. */
typedef struct TARVO_DiskFilterCallbacks {
   TARVO_AttachFn attach;                     /* 0 */
   TARVO_DetachFn detach;                     /* 1 */
   TARVO_OpenFn open;                         /* 2 */
   TARVO_CloseFn close;                       /* 3 */
   void *slot4;                               /* 4 */
   TARVO_PropertiesSetFn propertiesSet;       /* 5 */
   TARVO_PropertiesGetFn propertiesGet;       /* 6 */
   TARVO_PropertiesFreeFn propertiesFree;     /* 7 */
   TARVO_PropertiesValidFn propertiesValid;   /* 8 */
   TARVO_EnvironmentValidFn environmentValid; /* 9 */
   TARVO_RequirementsFn requirements;         /* 10 */
   TARVO_SnapshotFn snapshot;                 /* 11 */
   void *slot12;                              /* 12 */
   TARVO_GrowFn grow;                         /* 13 */
   TARVO_CloneFn clone;                       /* 14 */
   TARVO_VmMigrationFn vmMigration;           /* 15 */
   TARVO_IOStartFn ioStart;                   /* 16 */
   TARVO_IOAbortFn ioAbort;                   /* 17 */
   TARVO_IOsResetFn iosReset;                 /* 18 */
   TARVO_StunFn stun;                         /* 19 */
   TARVO_UnstunFn unstun;                     /* 20 */
   void *slot21;                              /* 21 */
   void *slot22;                              /* 22 */
   void *slot23;                              /* 23 */
   void *slot24;                              /* 24 */
   TARVO_PrivateOpFn privateOp;               /* 25 */
   void *slot26;                              /* 26 */
   void *slot27;                              /* 27 */
} TARVO_DiskFilterCallbacks;

typedef struct TARVO_DiskFilterDescriptor {
   const char *name;                           /* filter name */
   const char *vendor;                         /* "ZDR" */
   const char *version;                        /* version text */
   const char *filterClass;                    /* filter class */
   const TARVO_DiskFilterCallbacks *callbacks; /* the callback table */
} TARVO_DiskFilterDescriptor;

/* Registration: the plug-in's NAME_TarvoInitDiskFilter(a, b, c) calls TARVO_Init(a, b, query, c);
 * the framework calls query(a, c), which calls TARVO_QueryDiskFilter(a, &descriptor, c). */
typedef TARVO_Status (*TARVO_QueryFn)(void *a, void *c);
typedef TARVO_Status (*TARVO_InitDiskFilterFn)(void *a, void *b, void *c);

/* ---- Operations ---------------------------------------------------------------------------- */

/* ZENDREL_TARVO_2.5 */
TARVO_Status TARVO_Init(void *a, void *b, TARVO_QueryFn queryFn, void *c);
TARVO_Status TARVO_QueryDiskFilter(void *a, const TARVO_DiskFilterDescriptor *descriptor, void *c);

/* ZENDREL_TARVO_LOG_2.5 */
void TARVO_Log(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* ZENDREL_TARVO_HEAP_2.5 */
TARVO_Status TARVO_HeapCreate(uint64_t bytes, TARVO_HeapHandle *heap);
TARVO_Status TARVO_HeapGlobalCreate(uint64_t bytes, TARVO_HeapHandle *heap);
uint64_t TARVO_HeapEstimateRequiredSize(const TARVO_HeapEntry *entries, uint32_t count);
void *TARVO_HeapAllocate(TARVO_HeapHandle heap, uint64_t bytes);
void *TARVO_HeapAllocateAligned(TARVO_HeapHandle heap, uint64_t bytes, uint64_t alignment);
void TARVO_HeapFree(TARVO_HeapHandle heap, void *p);
void TARVO_HeapDestroy(TARVO_HeapHandle heap);

/* ZENDREL_TARVO_WORK_2.5 */
TARVO_Status TARVO_WorkGroupAlloc(uint32_t count, TARVO_WorkGroupHandle *group);
TARVO_Status TARVO_WorkQueue(TARVO_WorkGroupHandle group, TARVO_WorkFn fn, void *arg);
void TARVO_WorkGroupWait(TARVO_WorkGroupHandle group);
void TARVO_WorkGroupFree(TARVO_WorkGroupHandle group);

/* ZENDREL_TARVO_DISK_2.5 */
void *TARVO_DiskFilterPrivateDataGet(TARVO_DiskHandle disk);
void TARVO_DiskFilterPrivateDataSet(TARVO_DiskHandle disk, void *p);

TARVO_Status TARVO_DiskIOAlloc(TARVO_DiskHandle disk, TARVO_HeapHandle heap, uint32_t elementCount,
                               TARVO_IO **io);
void TARVO_DiskIOFree(TARVO_DiskHandle disk, TARVO_IO *io);
void TARVO_DiskIOCompletionCallbackSet(TARVO_DiskHandle disk, TARVO_IO *io, TARVO_IOCompletionFn fn,
                                       void *data);
TARVO_Status TARVO_DiskIOSubmit(TARVO_DiskHandle disk, TARVO_IO *io);
void TARVO_DiskIOComplete(TARVO_DiskHandle disk, TARVO_IO *io, TARVO_Status status);
TARVO_Status TARVO_DiskIOAbort(TARVO_DiskHandle disk, TARVO_IO *io);
void TARVO_DiskIOContinue(TARVO_DiskHandle disk, TARVO_IO *io);

TARVO_Status TARVO_DiskSidecarCreate(TARVO_DiskHandle disk, uint32_t key, uint64_t bytes,
                                     TARVO_SidecarHandle *sc);
TARVO_Status TARVO_DiskSidecarOpen(TARVO_DiskHandle disk, uint32_t key, TARVO_SidecarHandle *sc);
TARVO_Status TARVO_DiskSidecarRead(TARVO_SidecarHandle sc, void *buffer, uint64_t length,
                                   uint64_t offset);
TARVO_Status TARVO_DiskSidecarWrite(TARVO_SidecarHandle sc, const void *buffer, uint64_t length,
                                    uint64_t offset);
TARVO_Status TARVO_DiskSidecarGetSize(TARVO_SidecarHandle sc, uint64_t *bytes);
TARVO_Status TARVO_DiskSidecarSetSize(TARVO_SidecarHandle sc, uint64_t bytes);
TARVO_Status TARVO_DiskSidecarClose(TARVO_SidecarHandle sc);
TARVO_Status TARVO_DiskSidecarDelete(TARVO_DiskHandle disk, uint32_t key);

TARVO_Status TARVO_DiskScanBegin(TARVO_DiskHandle disk, TARVO_HeapHandle heap,
                                 TARVO_ScanHandle *scan);
void TARVO_DiskScanEnd(TARVO_ScanHandle scan);
TARVO_Status TARVO_DiskExtentGetUsed(TARVO_ScanHandle scan, uint64_t *position, uint64_t *length);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks: the framework reads these records at fixed offsets --------------------- */

#ifdef __cplusplus
#define TARVO_STATIC_ASSERT static_assert
#else
#define TARVO_STATIC_ASSERT _Static_assert
#endif

TARVO_STATIC_ASSERT(sizeof(void *) == 8, "64-bit pointers");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterDescriptor, name) == 0, "descriptor name");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterDescriptor, vendor) == 8, "descriptor vendor");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterDescriptor, version) == 16, "descriptor version");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterDescriptor, filterClass) == 24, "descriptor class");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterDescriptor, callbacks) == 32, "descriptor callbacks");
TARVO_STATIC_ASSERT(sizeof(TARVO_DiskFilterCallbacks) == 28 * 8, "28 callback slots");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, attach) == 0 * 8, "slot 0");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, detach) == 1 * 8, "slot 1");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, open) == 2 * 8, "slot 2");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, close) == 3 * 8, "slot 3");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, propertiesSet) == 5 * 8, "slot 5");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, propertiesGet) == 6 * 8, "slot 6");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, propertiesFree) == 7 * 8, "slot 7");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, propertiesValid) == 8 * 8, "slot 8");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, environmentValid) == 9 * 8, "slot 9");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, requirements) == 10 * 8, "slot 10");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, snapshot) == 11 * 8, "slot 11");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, grow) == 13 * 8, "slot 13");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, clone) == 14 * 8, "slot 14");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, vmMigration) == 15 * 8, "slot 15");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, ioStart) == 16 * 8, "slot 16");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, ioAbort) == 17 * 8, "slot 17");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, iosReset) == 18 * 8, "slot 18");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, stun) == 19 * 8, "slot 19");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, unstun) == 20 * 8, "slot 20");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskFilterCallbacks, privateOp) == 25 * 8, "slot 25");
TARVO_STATIC_ASSERT(offsetof(TARVO_IO, resetId) == 0, "IO reset identifier");
TARVO_STATIC_ASSERT(offsetof(TARVO_IO, flags) == 8, "IO flags");
TARVO_STATIC_ASSERT(offsetof(TARVO_IO, elementCount) == 12, "IO element count");
TARVO_STATIC_ASSERT(offsetof(TARVO_IO, offset) == 16, "IO offset");
TARVO_STATIC_ASSERT(offsetof(TARVO_IO, elements) == 24, "IO elements");
TARVO_STATIC_ASSERT(sizeof(TARVO_IOElement) == 16, "IO element");
TARVO_STATIC_ASSERT(offsetof(TARVO_IOElement, address) == 0, "element address");
TARVO_STATIC_ASSERT(offsetof(TARVO_IOElement, length) == 8, "element length");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskInfo, capacity) == 0, "info capacity");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskInfo, location) == 24, "info location");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskInfo, flags) == 32, "info flags");
TARVO_STATIC_ASSERT(offsetof(TARVO_DiskLocation, text) == 0, "location text");
TARVO_STATIC_ASSERT(offsetof(TARVO_DetachInfo, flags) == 0, "detach flags");
TARVO_STATIC_ASSERT(offsetof(TARVO_DetachInfo, progress) == 8, "detach progress");
TARVO_STATIC_ASSERT(offsetof(TARVO_DetachInfo, completion) == 16, "detach completion");
TARVO_STATIC_ASSERT(offsetof(TARVO_PrivateOpRequest, data) == 0, "private op data");
TARVO_STATIC_ASSERT(offsetof(TARVO_PrivateOpRequest, dataLength) == 8, "private op length");
TARVO_STATIC_ASSERT(offsetof(TARVO_PrivateOpRequest, progress) == 16, "private op progress");
TARVO_STATIC_ASSERT(offsetof(TARVO_PrivateOpRequest, completion) == 32, "private op completion");
TARVO_STATIC_ASSERT(offsetof(TARVO_Phase, phase) == 0, "phase word");
TARVO_STATIC_ASSERT(sizeof(TARVO_Property) == 16, "property record");
TARVO_STATIC_ASSERT(offsetof(TARVO_Property, name) == 0, "property name");
TARVO_STATIC_ASSERT(offsetof(TARVO_Property, value) == 8, "property value");
TARVO_STATIC_ASSERT(offsetof(TARVO_Requirements, reserved1) == 0, "requirements 0");
TARVO_STATIC_ASSERT(offsetof(TARVO_Requirements, reserved2) == 8, "requirements 8");
TARVO_STATIC_ASSERT(offsetof(TARVO_Requirements, requiredStaticMemory) == 16, "static memory");
TARVO_STATIC_ASSERT(offsetof(TARVO_Requirements, requiredGlobalStaticMemory) == 24,
                    "global memory");
TARVO_STATIC_ASSERT(offsetof(TARVO_EnvItem, typeBits) == 0, "env type bits");
TARVO_STATIC_ASSERT(offsetof(TARVO_EnvItem, supported) == 16, "env supported");
TARVO_STATIC_ASSERT(sizeof(TARVO_HeapEntry) == 24, "heap entry");

#endif /* TARVO_HOST_TARVO_H */
