/*
 * What libtarvo-disk-nalv exports besides its entry point: the properties store, the System V
 * shared-memory and semaphore interface for the processes that share one segment, and the
 * constants and switches those functions read.
 *
 * Everything here has C linkage and is exported unmangled under exactly these names.
 */
#ifndef TARVO_IOCONTROL_NALV_H
#define TARVO_IOCONTROL_NALV_H

#include "host/tarvo.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Entry point ----------------------------------------------------------------------------- */

TARVO_Status nalv_TarvoInitDiskFilter(void *a, void *b, void *c);

/* ---- IO admission ------------------------------------------------------------------------------ */

/* The burst window in nanoseconds: a disk may run this far ahead of its pace before IOs are held. */
extern const int32_t BURST_WINDOW;

/* ---- Properties store (the properties sidecar, framework key 2) ------------------------------- */

/* Lists built by IOFProps_LoadProps come wholly from the heap given to the load and go back to the
 * same heap through IOFProps_FreeProps. */
int32_t IOFProps_SaveProps(TARVO_DiskHandle disk, TARVO_HeapHandle heap, TARVO_PropertyList props);
TARVO_Status IOFPropsSaveToSidecar(TARVO_SidecarHandle sidecar, TARVO_HeapHandle heap,
                                   TARVO_PropertyList props);
TARVO_Status IOFProps_LoadProps(TARVO_DiskHandle disk, TARVO_HeapHandle heap,
                                TARVO_PropertyList *out);
void IOFProps_FreeProps(TARVO_HeapHandle heap, TARVO_PropertyList props);
int32_t IOFProps_CompareProps(TARVO_PropertyList a, TARVO_PropertyList b);
int32_t IOFProps_GetPropIntValue(TARVO_PropertyList props, const char *name, int32_t *value);
void IOFProps_DumpPropsToLog(TARVO_PropertyList props);
TARVO_Status IOFProps_Destroy(TARVO_DiskHandle disk);
uint32_t CountLines(const char *text);
const char *NextLine(const char *text);
int32_t MyStrnlen(const char *text, int32_t max);

/* ---- Shared memory and semaphores --------------------------------------------------------------- */

/* Non-zero: reserveSem waits again when a signal interrupts it. Initially 1. */
extern int32_t bsRetryOnEintr;
/* Exactly 1: semaphore operations carry SEM_UNDO. Initially 0. */
extern int32_t bsSemUndo;

int32_t InitializeSharedMemory(int32_t *shmId, void **address, bool create);
int32_t InitializeSharedMemorySemaphore(int32_t *semId, bool create);
int32_t DetachSharedMemory(void *address);
int32_t RemoveSharedMemory(int32_t shmId);
int32_t RemoveSharedMemorySemaphore(int32_t semId);
int32_t initSemAvailable(int32_t semId, int32_t semNum);
int32_t initSemInUse(int32_t semId, int32_t semNum);
int32_t reserveSem(int32_t semId, int32_t semNum);
int32_t releaseSem(int32_t semId, int32_t semNum);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TARVO_IOCONTROL_NALV_H */
