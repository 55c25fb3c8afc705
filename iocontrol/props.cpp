// The properties store: a disk's filter properties as one 4096-byte block of "name = value\n"
// lines in the properties sidecar (framework key 2), with the rest of the block zero.
//
// The block has no header or count: the number of properties is the number of line feeds, and
// each line is read back on its own with "%128s = %128s" (a scan of the whole rest would let a
// missing value take the next line's name). Every piece of a loaded list (array, records, names,
// values) comes from the heap given to the load and goes back to it in IOFProps_FreeProps.
// The sidecar is opened and closed within one call; nothing is kept between calls and no lock is
// taken (the callers serialise per disk: the lock table in nalv_int.h).
//
// Replacing the properties of an open disk (NALVPropsReplace) is one 4096-byte write over the
// existing block, made only after the new block was built and read back in memory: a failure or
// a kill before that write leaves the previous block, and the write itself is durable when it
// completes. A sidecar that was created but never written (a kill between the two) holds an
// empty text, which loads as no properties, as before the save.
#include "iocontrol/nalv_int.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

namespace {

constexpr int32_t kMaxToken = 128;  // longest name or value a line loads back

bool
ListIsEmpty(TARVO_PropertyList props)
{
   return props == nullptr || props[0] == nullptr;
}

void
FreeText(TARVO_HeapHandle heap, const char *text)
{
   if (text != nullptr) {
      TARVO_HeapFree(heap, const_cast<char *>(text));
   }
}

// A NUL-terminated copy of `src` of MyStrnlen(src, 128) characters, from the heap.
char *
CopyToken(TARVO_HeapHandle heap, const char *src)
{
   int32_t length = MyStrnlen(src, kMaxToken);
   char *copy = static_cast<char *>(TARVO_HeapAllocate(heap, static_cast<uint64_t>(length) + 1));

   if (copy != nullptr) {
      memcpy(copy, src, static_cast<size_t>(length));
      copy[length] = '\0';
   }
   return copy;
}

bool
HasWhiteSpace(const char *text)
{
   for (; *text != '\0'; text++) {
      if (isspace(static_cast<unsigned char>(*text))) {
         return true;
      }
   }
   return false;
}

// The two lists hold the same names and values in the same order.
bool
SameItems(TARVO_PropertyList a, TARVO_PropertyList b)
{
   size_t i = 0;

   for (i = 0; a[i] != nullptr; i++) {
      if (b[i] == nullptr || strcmp(a[i]->name, b[i]->name) != 0 ||
          strcmp(a[i]->value, b[i]->value) != 0) {
         return false;
      }
   }
   return b[i] == nullptr;
}

}  // namespace

bool
NALVPropsFormat(char *block, size_t size, TARVO_PropertyList props)
{
   size_t position = 0;

   if (props == nullptr) {
      return true;
   }
   for (size_t i = 0; props[i] != nullptr; i++) {
      int written =
          snprintf(block + position, size - position, "%s = %s\n", props[i]->name, props[i]->value);
      // A line that does not fit with the terminating NUL was cut short by snprintf; storing the
      // cut block would silently drop it, so the whole save fails instead.
      if (written <= 0 || static_cast<size_t>(written) >= size - position) {
         return false;
      }
      position += static_cast<size_t>(written);
   }
   return true;
}

extern "C" NALV_EXPORT TARVO_Status
IOFPropsSaveToSidecar(TARVO_SidecarHandle sidecar, TARVO_HeapHandle heap, TARVO_PropertyList props)
{
   TARVO_Status status = TARVO_FAILURE;
   char *buffer = nullptr;

   // Attach saves before the disk has a heap, so a page mapping stands in for the heap there.
   if (heap != nullptr) {
      buffer = static_cast<char *>(
          TARVO_HeapAllocateAligned(heap, kNALVPropsBlockSize, kNALVPropsBlockSize));
   } else {
      void *page = mmap(nullptr, kNALVPropsBlockSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      buffer = page == MAP_FAILED ? nullptr : static_cast<char *>(page);
   }
   if (buffer == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Failed to alloc memory.\n", __func__, 355u);
      return TARVO_FAILURE;
   }
   memset(buffer, 0, kNALVPropsBlockSize);

   if (!NALVPropsFormat(buffer, kNALVPropsBlockSize, props)) {
      status = TARVO_FAILURE;
      goto out;
   }
   status = TARVO_DiskSidecarWrite(sidecar, buffer, kNALVPropsBlockSize, 0);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Failed to write to sidecar. status is %d\n", __func__,
                366u, static_cast<int>(status));
   }

out:
   if (heap != nullptr) {
      TARVO_HeapFree(heap, buffer);
   } else {
      munmap(buffer, kNALVPropsBlockSize);
   }
   return status;
}

extern "C" NALV_EXPORT int32_t
IOFProps_SaveProps(TARVO_DiskHandle disk, TARVO_HeapHandle heap, TARVO_PropertyList props)
{
   TARVO_SidecarHandle sidecar = nullptr;
   TARVO_Status status = TARVO_SUCCESS;
   TARVO_Status writeStatus = TARVO_SUCCESS;
   TARVO_Status closeStatus = TARVO_SUCCESS;

   if (ListIsEmpty(props)) {
      TARVO_Log(TARVO_LOG_INFO, "%s:%u: No properties to save\n", __func__, 411u);
      return 0;
   }
   status = TARVO_DiskSidecarCreate(disk, kNALVPropsSidecarKey, kNALVPropsBlockSize, &sidecar);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Failed to create properties sidecar, status = %d\n",
                __func__, 418u, static_cast<int>(status));
      return 1;
   }
   writeStatus = IOFPropsSaveToSidecar(sidecar, heap, props);
   closeStatus = TARVO_DiskSidecarClose(sidecar);
   if (closeStatus != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Failed to close sidecar. status is %d\n", __func__, 429u,
                static_cast<int>(closeStatus));
   }
   if (writeStatus == TARVO_SUCCESS && closeStatus == TARVO_SUCCESS) {
      return 0;
   }
   // Never leave a half-written block behind: a later load would take it for the disk's controls.
   TARVO_DiskSidecarDelete(disk, kNALVPropsSidecarKey);
   return 1;
}

bool
NALVPropsCheck(TARVO_PropertyList props)
{
   char block[kNALVPropsBlockSize];

   if (props == nullptr) {
      return true;
   }
   for (uint32_t i = 0; props[i] != nullptr; i++) {
      const char *name = props[i]->name;
      const char *value = props[i]->value;
      size_t nameLength = name != nullptr ? strlen(name) : 0;
      size_t valueLength = value != nullptr ? strlen(value) : 0;

      if (nameLength == 0) {
         TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Property %u has no name; nothing was saved\n", __func__,
                   static_cast<unsigned>(__LINE__), i + 1);
         return false;
      }
      if (nameLength > static_cast<size_t>(kMaxToken)) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s:%u: Name of property %u has %zu characters, more than 128; nothing was "
                   "saved\n",
                   __func__, static_cast<unsigned>(__LINE__), i + 1, nameLength);
         return false;
      }
      if (HasWhiteSpace(name)) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s:%u: Name of property %u contains white space; nothing was saved\n", __func__,
                   static_cast<unsigned>(__LINE__), i + 1);
         return false;
      }
      if (valueLength == 0) {
         TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Property %s has no value; nothing was saved\n",
                   __func__, static_cast<unsigned>(__LINE__), name);
         return false;
      }
      if (valueLength > static_cast<size_t>(kMaxToken)) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s:%u: Value of property %s has %zu characters, more than 128; nothing was "
                   "saved\n",
                   __func__, static_cast<unsigned>(__LINE__), name, valueLength);
         return false;
      }
      if (HasWhiteSpace(value)) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s:%u: Value of property %s contains white space; nothing was saved\n",
                   __func__, static_cast<unsigned>(__LINE__), name);
         return false;
      }
   }
   memset(block, 0, sizeof block);
   if (!NALVPropsFormat(block, sizeof block, props)) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s:%u: Properties need more than the 4095 characters their block holds; nothing "
                "was saved\n",
                __func__, static_cast<unsigned>(__LINE__));
      return false;
   }
   return true;
}

TARVO_Status
NALVPropsReplace(TARVO_DiskHandle disk, TARVO_HeapHandle heap, TARVO_PropertyList props,
                 TARVO_PropertyList *out)
{
   TARVO_Status status = TARVO_FAILURE;
   TARVO_Status closeStatus = TARVO_SUCCESS;
   TARVO_SidecarHandle sidecar = nullptr;
   TARVO_PropertyList loaded = nullptr;
   bool created = false;
   char *buffer = static_cast<char *>(
       TARVO_HeapAllocateAligned(heap, kNALVPropsBlockSize, kNALVPropsBlockSize));

   if (buffer == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Failed to alloc memory.\n", __func__,
                static_cast<unsigned>(__LINE__));
      return TARVO_NO_MEMORY;
   }
   memset(buffer, 0, kNALVPropsBlockSize);
   if (!NALVPropsFormat(buffer, kNALVPropsBlockSize, props)) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s:%u: Properties need more than the 4095 characters their block holds; nothing "
                "was saved\n",
                __func__, static_cast<unsigned>(__LINE__));
      status = TARVO_FAILURE;
      goto out;
   }
   // Read back before anything is written: what the next open will load is what takes effect.
   loaded = IOFPropsLoadFromText(heap, buffer, kNALVPropsBlockSize);
   if (loaded == nullptr || !SameItems(loaded, props)) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s:%u: Properties could not be loaded back as given; nothing was saved\n",
                __func__, static_cast<unsigned>(__LINE__));
      status = TARVO_FAILURE;
      goto out;
   }

   status = TARVO_DiskSidecarOpen(disk, kNALVPropsSidecarKey, &sidecar);
   if (status == TARVO_NOT_FOUND) {
      status = TARVO_DiskSidecarCreate(disk, kNALVPropsSidecarKey, kNALVPropsBlockSize, &sidecar);
      created = status == TARVO_SUCCESS;
   }
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Failed to open properties sidecar. status is %d\n",
                __func__, static_cast<unsigned>(__LINE__), static_cast<int>(status));
      sidecar = nullptr;
      goto out;
   }
   // Commit point: once this write completes the new block is durable and is what loads next.
   status = TARVO_DiskSidecarWrite(sidecar, buffer, kNALVPropsBlockSize, 0);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Failed to write to sidecar. status is %d\n", __func__,
                static_cast<unsigned>(__LINE__), static_cast<int>(status));
   }
   closeStatus = TARVO_DiskSidecarClose(sidecar);
   if (closeStatus != TARVO_SUCCESS) {
      // The block was written (or not) either way; only the handle is lost.
      TARVO_Log(TARVO_LOG_WARNING, "%s:%u: Failed to close sidecar. status is %d\n", __func__,
                static_cast<unsigned>(__LINE__), static_cast<int>(closeStatus));
   }
   if (status != TARVO_SUCCESS && created) {
      // Nothing was there before: leave nothing rather than a block that was never written.
      TARVO_DiskSidecarDelete(disk, kNALVPropsSidecarKey);
   }

out:
   TARVO_HeapFree(heap, buffer);
   if (status != TARVO_SUCCESS) {
      IOFProps_FreeProps(heap, loaded);
      return status;
   }
   *out = loaded;
   return TARVO_SUCCESS;
}

TARVO_PropertyList
IOFPropsLoadFromText(TARVO_HeapHandle heap, const char *block, size_t length)
{
   // The block need not hold a NUL; parse a terminated copy so no scan runs past it.
   char text[kNALVPropsBlockSize + 1];
   size_t copied = length < kNALVPropsBlockSize ? length : kNALVPropsBlockSize;
   TARVO_PropertyList list = nullptr;
   const char *line = text;
   uint32_t lines = 0;

   memcpy(text, block, copied);
   text[copied] = '\0';

   lines = CountLines(text);
   if (lines == 0) {
      return nullptr;
   }
   list = static_cast<TARVO_PropertyList>(
       TARVO_HeapAllocate(heap, (static_cast<uint64_t>(lines) + 1) * sizeof(TARVO_Property *)));
   if (list == nullptr) {
      return nullptr;
   }
   memset(list, 0, (static_cast<size_t>(lines) + 1) * sizeof(TARVO_Property *));

   for (uint32_t i = 0; i < lines; i++) {
      char name[kMaxToken + 1] = {};
      char value[kMaxToken + 1] = {};
      TARVO_Property *record = nullptr;
      char *nameCopy = nullptr;
      char *valueCopy = nullptr;

      // The line alone, so that no token is taken from the lines after it.
      const char *feed = strchr(line, '\n');
      size_t lineLength = static_cast<size_t>(feed - line);
      char one[kNALVPropsBlockSize + 1];

      memcpy(one, line, lineLength);
      one[lineLength] = '\0';
      if (sscanf(one, "%128s = %128s", name, value) != 2) {
         goto fail;
      }
      record = static_cast<TARVO_Property *>(TARVO_HeapAllocate(heap, sizeof(TARVO_Property)));
      if (record == nullptr) {
         goto fail;
      }
      record->name = nullptr;
      record->value = nullptr;
      list[i] = record;

      nameCopy = CopyToken(heap, name);
      valueCopy = CopyToken(heap, value);
      if (nameCopy == nullptr || valueCopy == nullptr) {
         FreeText(heap, nameCopy);
         FreeText(heap, valueCopy);
         TARVO_HeapFree(heap, record);
         list[i] = nullptr;
         goto fail;
      }
      record->name = nameCopy;
      record->value = valueCopy;
      line = feed + 1;
   }
   return list;

fail:
   IOFProps_FreeProps(heap, list);
   return nullptr;
}

extern "C" NALV_EXPORT TARVO_Status
IOFProps_LoadProps(TARVO_DiskHandle disk, TARVO_HeapHandle heap, TARVO_PropertyList *out)
{
   TARVO_SidecarHandle sidecar = nullptr;
   TARVO_Status status = TARVO_SUCCESS;
   TARVO_Status result = TARVO_SUCCESS;
   char *buffer = nullptr;

   status = TARVO_DiskSidecarOpen(disk, kNALVPropsSidecarKey, &sidecar);
   if (status == TARVO_NOT_FOUND) {
      TARVO_Log(TARVO_LOG_INFO, "%s:%u: No properties to load.\n", __func__, 275u);
      return TARVO_SUCCESS;
   }
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Failed to open properties sidecar. status is %d\n",
                __func__, 280u, static_cast<int>(status));
      return TARVO_FAILURE;
   }

   buffer = static_cast<char *>(
       TARVO_HeapAllocateAligned(heap, kNALVPropsBlockSize, kNALVPropsBlockSize));
   if (buffer == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Failed to alloc memory.\n", __func__, 287u);
      result = TARVO_FAILURE;
      goto close;
   }
   memset(buffer, 0, kNALVPropsBlockSize);
   status = TARVO_DiskSidecarRead(sidecar, buffer, kNALVPropsBlockSize, 0);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Failed to read to sidecar. status is %d\n", __func__, 295u,
                static_cast<int>(status));
      result = TARVO_FAILURE;
   } else if (buffer[0] == '\0') {
      // Only a save that ended between creating the sidecar and writing it leaves an empty
      // text (an empty list is never saved): the disk then has the no properties it had before.
      TARVO_Log(TARVO_LOG_INFO,
                "%s:%u: Properties sidecar holds no text (a save that did not finish); no "
                "properties to load.\n",
                __func__, static_cast<unsigned>(__LINE__));
      result = TARVO_SUCCESS;
   } else {
      TARVO_PropertyList list = IOFPropsLoadFromText(heap, buffer, kNALVPropsBlockSize);
      if (list != nullptr) {
         *out = list;
         result = TARVO_SUCCESS;
      } else {
         result = TARVO_FAILURE;
      }
   }
   TARVO_HeapFree(heap, buffer);

close:
   status = TARVO_DiskSidecarClose(sidecar);
   if (status != TARVO_SUCCESS) {
      // A list already stored stays stored; the caller owns it whatever the result.
      TARVO_Log(TARVO_LOG_ERROR, "%s:%u: Failed to close properties sidecar. status is %d\n",
                __func__, 313u, static_cast<int>(status));
      result = status;
   }
   return result;
}

extern "C" NALV_EXPORT void
IOFProps_FreeProps(TARVO_HeapHandle heap, TARVO_PropertyList props)
{
   if (props == nullptr) {
      return;
   }
   for (size_t i = 0; props[i] != nullptr; i++) {
      FreeText(heap, props[i]->name);
      FreeText(heap, props[i]->value);
      TARVO_HeapFree(heap, props[i]);
   }
   TARVO_HeapFree(heap, props);
}

extern "C" NALV_EXPORT int32_t
IOFProps_CompareProps(TARVO_PropertyList a, TARVO_PropertyList b)
{
   size_t i = 0;

   if (a == nullptr && b == nullptr) {
      return 0;
   }
   if (a == nullptr || b == nullptr) {
      return 1;
   }
   for (i = 0; a[i] != nullptr; i++) {
      if (b[i] == nullptr || strncmp(a[i]->name, b[i]->name, kMaxToken) != 0) {
         return 1;
      }
   }
   return b[i] != nullptr ? 1 : 0;
}

extern "C" NALV_EXPORT int32_t
IOFProps_GetPropIntValue(TARVO_PropertyList props, const char *name, int32_t *value)
{
   if (props == nullptr) {
      return 1;
   }
   for (size_t i = 0; props[i] != nullptr; i++) {
      if (strncmp(props[i]->name, name, kMaxToken) != 0) {
         continue;
      }
      // Read as "%d" would, but without its undefined result out of range: strtol saturates and
      // the value is then held to the 32-bit range. Text that is no number leaves it unchanged.
      const char *text = props[i]->value;
      char *end = nullptr;
      long parsed = strtol(text, &end, 10);
      if (end != text) {
         if (parsed > INT32_MAX) {
            parsed = INT32_MAX;
         } else if (parsed < INT32_MIN) {
            parsed = INT32_MIN;
         }
         *value = static_cast<int32_t>(parsed);
      }
      return 0;
   }
   return 1;
}

extern "C" NALV_EXPORT void
IOFProps_DumpPropsToLog(TARVO_PropertyList props)
{
   if (ListIsEmpty(props)) {
      TARVO_Log(TARVO_LOG_INFO, "%s:%u: Filter Props: No property to dump\n", __func__, 501u);
      return;
   }
   for (size_t i = 0; props[i] != nullptr; i++) {
      TARVO_Log(TARVO_LOG_INFO, "%s:%u: Filter Props: %s=%s\n", __func__, 506u, props[i]->name,
                props[i]->value);
   }
}

extern "C" NALV_EXPORT TARVO_Status
IOFProps_Destroy(TARVO_DiskHandle disk)
{
   TARVO_Status status = TARVO_DiskSidecarDelete(disk, kNALVPropsSidecarKey);

   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_WARNING, "%s:%u: Failed to delete statistic sidecar. Ret=%d\n", __func__,
                622u, static_cast<int>(status));
   }
   return status;
}

extern "C" NALV_EXPORT uint32_t
CountLines(const char *text)
{
   uint32_t lines = 0;

   for (; *text != '\0'; text++) {
      if (*text == '\n') {
         lines++;
      }
   }
   return lines;
}

extern "C" NALV_EXPORT const char *
NextLine(const char *text)
{
   const char *feed = strchr(text, '\n');

   return feed != nullptr ? feed + 1 : text + strlen(text);
}

extern "C" NALV_EXPORT int32_t
MyStrnlen(const char *text, int32_t max)
{
   int32_t length = 0;

   if (text == nullptr || max <= 0) {
      return 0;
   }
   while (length < max && text[length] != '\0') {
      length++;
   }
   return length;
}
