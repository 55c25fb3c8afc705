// The AllowCleartextFilters property, the cleartext-filters environment answer, the memory
// requirements, and the guards that refuse snapshot, grow, clone and VM migration while a
// conversion record exists.
//
// What must hold:
// - The property is true only for exactly one record named exactly "AllowCleartextFilters" whose
//   value is exactly "True"; every other list means the default false, never a failure.
// - Properties set and a conversion setup exclude each other through `sidecarBeingModified`, tested
//   and set under the disk `mutex`; the sidecar write itself runs without the mutex.
// - The guards decide under `mutex`, since `bipeGlobalState` is created and released by the
//   conversion's own work items.
// - Properties get hands out the list held in the private data; the framework never frees it.
#include "encryption/properties.h"

#include "encryption/mem.h"
#include "encryption/private_data.h"
#include "encryption/reason.h"
#include "encryption/sidecar/sidecar.h"
#include "host/checked_mutex.h"

#include <pthread.h>
#include <string.h>

namespace {

const char kCleartextName[] = "AllowCleartextFilters";

// The two records the private data's list points at. The framework reads them through the list it
// gets from properties get and never writes them.
TARVO_Property gCleartextFalse = {kCleartextName, "False"};
TARVO_Property gCleartextTrue = {kCleartextName, "True"};

const char *
BoolText(bool value)
{
   return value ? "True" : "False";
}

QuorvelPrivateData *
GetPrivateData(TARVO_DiskHandle disk)
{
   return static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk));
}

// Whether a conversion record exists. A disk that is not open has none.
bool
HasBIPEGlobalState(QuorvelPrivateData *pd)
{
   bool exists = false;

   if (pd == nullptr) {
      return false;
   }
   CheckedMutexLock(&pd->mutex);
   exists = pd->bipeGlobalState != nullptr;
   CheckedMutexUnlock(&pd->mutex);
   return exists;
}

// The body of the snapshot, migration, grow and clone guards: refuses while a conversion record
// exists, when the guard `applies` at all. Logs under `caller`; `refusal` is the caller's message,
// taking that name as its one argument.
__attribute__((format(printf, 4, 0))) TARVO_Status
RefuseWhileConverting(TARVO_DiskHandle disk, bool applies, const char *caller, const char *refusal)
{
   TARVO_Status status = TARVO_SUCCESS;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter.\n", caller);
   if (applies && HasBIPEGlobalState(GetPrivateData(disk))) {
      TARVO_Log(TARVO_LOG_ERROR, refusal, caller);
      status = TARVO_REFUSED;
      QuorvelTellRefusal(GetPrivateData(disk), TARVO_Reason::conversionInTheWay, status);
   }
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit.\n", caller);
   return status;
}

}  // namespace

extern "C" {

TARVO_Property *
QuorvelGetCleartextProperty(bool allowCleartext)
{
   return allowCleartext ? &gCleartextTrue : &gCleartextFalse;
}

TARVO_Status
QuorvelPropertiesGetValues(TARVO_PropertyList props, bool *allowCleartext)
{
   uint32_t found = 0;
   bool value = false;

   if (props != nullptr && props[0] != nullptr) {
      for (TARVO_Property **p = props; *p != nullptr; p++) {
         const TARVO_Property *prop = *p;
         if (prop->name == nullptr || prop->value == nullptr) {
            continue;
         }
         if (strcmp(prop->name, kCleartextName) == 0) {
            value = strcmp(prop->value, "True") == 0;
            found++;
         }
      }
   }

   if (found == 1) {
      TARVO_Log(TARVO_LOG_VERBOSE, "%s: Found AllowCleartextFilters property, it is %s.\n",
                __func__, BoolText(value));
      *allowCleartext = value;
      return TARVO_SUCCESS;
   }

   TARVO_Log(TARVO_LOG_ERROR,
             "%s: Invalid or missing filter properties provided. But instead of failing, we will "
             "assume the default for our single property (AllowCleartextFilters = False).\n",
             __func__);
   *allowCleartext = false;
   return TARVO_SUCCESS;
}

void
QuorvelDiskPropertiesGet(TARVO_DiskHandle disk, TARVO_PropertyList *out)
{
   QuorvelPrivateData *pd = GetPrivateData(disk);

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter: For disk handle %p.\n", __func__, (void *)disk);
   // A disk that is not open has no list of its own; an empty list stands for the default.
   *out = pd != nullptr ? pd->properties : nullptr;
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit: For disk handle %p.\n", __func__, (void *)disk);
}

TARVO_Status
QuorvelDiskPropertiesSet(TARVO_DiskHandle disk, TARVO_PropertyList props)
{
   QuorvelPrivateData *pd = GetPrivateData(disk);
   TARVO_Status status = TARVO_SUCCESS;
   bool allowCleartext = false;

   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter: For disk handle %p.\n", __func__, (void *)disk);
   if (pd == nullptr) {
      // Only an open disk has a sidecar state to keep the value in.
      TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit: For disk handle %p.\n", __func__, (void *)disk);
      return TARVO_BAD_PARAM;
   }

   CheckedMutexLock(&pd->mutex);
   if (pd->bipeRun.sidecarBeingModified) {
      CheckedMutexUnlock(&pd->mutex);
      TARVO_Log(TARVO_LOG_VERBOSE, "%s: Cannot set properties while sidecar is being modified.\n",
                __func__);
      QuorvelTellRefusal(pd, TARVO_Reason::sidecarBusy, TARVO_REFUSED);
      return TARVO_REFUSED;
   }
   pd->bipeRun.sidecarBeingModified = true;
   CheckedMutexUnlock(&pd->mutex);

   status = QuorvelPropertiesGetValues(props, &allowCleartext);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelPropertiesGetValues failed with %u.\n", __func__,
                status);
      goto out;
   }

   // The in-memory list shows the new value even if the sidecar cannot be written.
   pd->properties[0] = QuorvelGetCleartextProperty(allowCleartext);
   status = Quorvel_SetSidecarFlags(pd->sidecarState, allowCleartext ? 1 : 0);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_SetSidecarFlags failed with %u.\n", __func__, status);
      goto out;
   }
   status = Quorvel_SaveSidecarFlags(pd->sidecarState);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_SaveSidecarFlags failed with %u.\n", __func__,
                status);
   }

out:
   CheckedMutexLock(&pd->mutex);
   pd->bipeRun.sidecarBeingModified = false;
   CheckedMutexUnlock(&pd->mutex);
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit: For disk handle %p.\n", __func__, (void *)disk);
   return status;
}

TARVO_Status
QuorvelDiskPropertiesValid(TARVO_DiskHandle disk, TARVO_PropertyList props)
{
   TARVO_Status status = TARVO_SUCCESS;
   bool allowCleartext = false;

   (void)disk;
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter.\n", __func__);
   status = QuorvelPropertiesGetValues(props, &allowCleartext);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelPropertiesGetValues failed with %u.\n", __func__,
                status);
   }
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit.\n", __func__);
   return status;
}

void
QuorvelDiskEnvironmentValid(void *unused, TARVO_PropertyList props, TARVO_EnvList env)
{
   TARVO_Status status = TARVO_SUCCESS;
   bool allowCleartext = false;

   (void)unused;
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter.\n", __func__);
   status = QuorvelPropertiesGetValues(props, &allowCleartext);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelPropertiesGetValues failed with %u.\n", __func__,
                status);
   } else if (env != nullptr) {
      for (TARVO_EnvItem **item = env; *item != nullptr; item++) {
         if (((*item)->typeBits & TARVO_DISK_FILTER_ENV_CLEARTEXT_FILTERS) == 0) {
            continue;
         }
         (*item)->supported = allowCleartext ? 1 : 0;
         TARVO_Log(TARVO_LOG_VERBOSE,
                   "%s: Saw TARVO_DISK_FILTER_ENV_CLEARTEXT_FILTERS, setting env->supported to "
                   "%s.\n",
                   __func__, BoolText(allowCleartext));
      }
   }
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit.\n", __func__);
}

void
QuorvelDiskRequirements(TARVO_Requirements *req)
{
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Enter.\n", __func__);
   req->reserved1 = 0;
   req->reserved2 = 0;
   req->requiredStaticMemory = quorvelLocalHeapSize;
   req->requiredGlobalStaticMemory = quorvelGlobalHeapSize;
   TARVO_Log(TARVO_LOG_VERBOSE,
             "%s: requiredStaticMemory is %lu, requiredGlobalStaticMemory is %lu.\n", __func__,
             (unsigned long)req->requiredStaticMemory,
             (unsigned long)req->requiredGlobalStaticMemory);
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Exit.\n", __func__);
}

TARVO_Status
QuorvelDiskSnapshot(TARVO_DiskHandle disk, const TARVO_Phase *phase)
{
   return RefuseWhileConverting(disk, phase != nullptr && phase->phase == 1, __func__,
                                "%s: Cannot perform disk snapshot until BIPE is over.\n");
}

TARVO_Status
QuorvelDiskVmMigration(TARVO_DiskHandle disk, const TARVO_Phase *phase)
{
   return RefuseWhileConverting(disk, phase != nullptr && phase->phase == 1, __func__,
                                "%s: Cannot perform VM migration until BIPE is over.\n");
}

TARVO_Status
QuorvelDiskGrow(TARVO_DiskHandle disk)
{
   return RefuseWhileConverting(disk, true, __func__,
                                "%s: Cannot perform disk grow until BIPE is over.\n");
}

TARVO_Status
QuorvelDiskClone(TARVO_DiskHandle disk)
{
   return RefuseWhileConverting(disk, true, __func__,
                                "%s: Cannot perform disk clone until BIPE is over.\n");
}

}  // extern "C"
