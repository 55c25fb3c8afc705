// IO start, the dupe's completion and the two work items.
//
// Every guest IO is taken asynchronously. A write is copied into its dupe, encrypted there and
// submitted; a read is submitted as its dupe and decrypted and copied back when the dupe completes.
// The cipher work runs on the thread at hand or on one of the disk's workers, as ioWorkerMode says
// (0 always a worker, 2 a coin toss per IO, anything else never).
//
// Whatever the path, the guest IO is completed exactly once, by the call that gives back the
// record's last reference (QuorvelIODataFree(id, true, status)). After a submit the record may be
// gone at any moment (the dupe can complete on another thread), so nothing touches it afterwards;
// a submit the framework refuses sends the dupe nowhere and never runs its completion, so that
// refusal fails the guest IO at once. None of this holds the disk's `mutex`.
#include "encryption/io/io.h"

#include "encryption/private_data.h"

#include <stdlib.h>

namespace {

bool
QuorvelIOUseWorker(const QuorvelPrivateData *pd)
{
   switch (pd->ioWorkerMode) {
   case 0:
      return true;
   case 2:
      // Only picks a thread; the process-wide generator is good enough.
      return (rand() % 2) == 0;
   default:
      return false;
   }
}

const char *
QuorvelIODirText(bool isWrite)
{
   return isWrite ? "write" : "read";
}

// Copies the guest's bytes into the dupe and encrypts them there (one pass where the two IOs
// allow it). On failure the record is released and the guest IO completed with the failing
// status; on success the dupe is ready to submit.
bool
QuorvelIOPrepareWrite(QuorvelIOData *id, const char *caller, const char *copyFailText)
{
   TARVO_Status status;

   if (QuorvelEncDecCopyFits(&id->cryptParams, id->origIO, id->dupeIO, true)) {
      // Encrypted on the way into the dupe, without copying the guest's bytes first.
      status = QuorvelEncDecCopyIO(id->privateData, &id->cryptParams, id->origIO, id->dupeIO, true);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: QuorvelEncDecIO (encrypt) failed for dupe IO %p with %u.\n", caller,
                   static_cast<void *>(id->dupeIO), status);
         QuorvelIODataFree(id, true, status);
         return false;
      }
      return true;
   }
   status = QuorvelIOCopyBuffers(id->origIO, id->dupeIO);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, copyFailText, caller, static_cast<void *>(id->origIO),
                static_cast<void *>(id->dupeIO), status);
      QuorvelIODataFree(id, true, status);
      return false;
   }
   status = QuorvelEncDecIO(id->privateData, &id->cryptParams, id->dupeIO, true);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelEncDecIO (encrypt) failed for dupe IO %p with %u.\n",
                caller, static_cast<void *>(id->dupeIO), status);
      QuorvelIODataFree(id, true, status);
      return false;
   }
   return true;
}

// Decrypts the dupe into the guest's buffers: in one pass where the two IOs allow it, else in place
// and then copied. The status is that of the first step that failed, each failure logged under
// `caller`; the caller completes the IO.
TARVO_Status
QuorvelIOFinishRead(QuorvelIOData *id, const char *caller, const char *decryptFailText)
{
   TARVO_Status status;

   if (QuorvelEncDecCopyFits(&id->cryptParams, id->dupeIO, id->origIO, false)) {
      // Decrypted straight into the guest's buffers, without a copy afterwards.
      status =
          QuorvelEncDecCopyIO(id->privateData, &id->cryptParams, id->dupeIO, id->origIO, false);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, decryptFailText, caller, static_cast<void *>(id->dupeIO),
                   status);
      }
      return status;
   }
   status = QuorvelEncDecIO(id->privateData, &id->cryptParams, id->dupeIO, false);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, decryptFailText, caller, static_cast<void *>(id->dupeIO), status);
      return status;
   }
   status = QuorvelIOCopyBuffers(id->dupeIO, id->origIO);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: QuorvelIOCopyBuffers failed for dupe IO %p to IO %p with %u.\n", caller,
                static_cast<void *>(id->dupeIO), static_cast<void *>(id->origIO), status);
   }
   return status;
}

// Sends the prepared dupe down. Accepted, the record belongs to the dupe's completion from here
// on; refused, nothing else would ever complete the guest IO, so it is failed with the refusal.
void
QuorvelIOSubmitDupe(QuorvelIOData *id, const char *caller)
{
   TARVO_IO *dupe = id->dupeIO;
   TARVO_Status status = TARVO_DiskIOSubmit(id->diskHandle, dupe);

   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: TARVO_DiskIOSubmit failed for dupe IO %p with %u.\n", caller,
                static_cast<void *>(dupe), status);
      QuorvelIODataFree(id, true, status);
   }
}

}  // namespace

extern "C" {

TARVO_Status
QuorvelDiskIOStart(TARVO_DiskHandle disk, TARVO_IO *guestIO)
{
   QuorvelPrivateData *pd = static_cast<QuorvelPrivateData *>(TARVO_DiskFilterPrivateDataGet(disk));
   bool isWrite = false;
   bool useWorker = false;
   QuorvelIOData *id = nullptr;
   TARVO_IO *dupe = nullptr;
   TARVO_Status status;

   // A disk that is not open has no record to queue the IO on; the host completes it with this.
   if (pd == nullptr || guestIO == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: No private data for disk handle %p, failing the IO.\n",
                __func__, static_cast<void *>(disk));
      return TARVO_BAD_PARAM;
   }
   isWrite = (guestIO->flags & TARVO_IO_WRITE) != 0;
   useWorker = QuorvelIOUseWorker(pd);
   TARVO_Log(TARVO_LOG_DEBUG, "%s: Enter: For disk handle %p, %s io %p, we %s use a worker.\n",
             __func__, static_cast<void *>(disk), QuorvelIODirText(isWrite),
             static_cast<void *>(guestIO), useWorker ? "will" : "will not");

   if (pd->isNoIOOpen) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Got IO for a NOIO open, failing with not supported.\n",
                __func__);
      TARVO_DiskIOComplete(disk, guestIO, TARVO_NOT_SUPPORTED);
      return TARVO_ASYNC;
   }
   if (pd->isReadOnlyOpen && isWrite) {
      TARVO_Log(TARVO_LOG_ERROR,
                "%s: Got write IO for a RDONLY open, failing with not supported.\n", __func__);
      TARVO_DiskIOComplete(disk, guestIO, TARVO_READ_ONLY);
      return TARVO_ASYNC;
   }

   status = QuorvelIODataCreate(pd, disk, guestIO, &id);
   if (status != TARVO_SUCCESS) {
      if (status == TARVO_NO_MEMORY) {
         TARVO_Log(TARVO_LOG_DEBUG,
                   "%s: QuorvelIODataCreate failed for IO %p with TARVO_NO_MEMORY, but this is "
                   "probably benign, and guest will retry.\n",
                   __func__, static_cast<void *>(guestIO));
      } else {
         TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelIODataCreate failed for IO %p with %u.\n", __func__,
                   static_cast<void *>(guestIO), status);
      }
      TARVO_DiskIOComplete(disk, guestIO, status);
      return TARVO_ASYNC;
   }
   dupe = id->dupeIO;
   TARVO_DiskIOCompletionCallbackSet(disk, dupe, QuorvelIOCB, id);

   if (!isWrite) {
      QuorvelIOSubmitDupe(id, __func__);
      return TARVO_ASYNC;
   }
   if (useWorker) {
      status = TARVO_WorkQueue(pd->workGroup, QuorvelIOWriteWork, id);
      if (status != TARVO_SUCCESS) {
         // Nothing else would ever complete this write: fail it here, as the read path does.
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: TARVO_WorkQueue (for WriteWork) failed for dupe IO %p with %u.\n", __func__,
                   static_cast<void *>(dupe), status);
         QuorvelIODataFree(id, true, status);
      }
      return TARVO_ASYNC;
   }
   if (QuorvelIOPrepareWrite(id, __func__,
                             "%s: QuorvelIOCopyBuffers failed for IO %p to dupeIO %p with %u.\n")) {
      QuorvelIOSubmitDupe(id, __func__);
   }
   return TARVO_ASYNC;
}

void
QuorvelIOWriteWork(void *arg)
{
   QuorvelIOData *id = static_cast<QuorvelIOData *>(arg);

   TARVO_Log(TARVO_LOG_DEBUG, "%s: write IO %p: running work item.\n", __func__,
             static_cast<void *>(id->origIO));
   if (QuorvelIOPrepareWrite(
           id, __func__, "%s: QuorvelIOCopyBuffers failed for IO %p to dupe IO %p with %u.\n")) {
      QuorvelIOSubmitDupe(id, __func__);
   }
}

TARVO_Status
QuorvelIOCB(TARVO_DiskHandle disk, TARVO_IO *dupeIO, void *arg, TARVO_Status status)
{
   QuorvelIOData *id = static_cast<QuorvelIOData *>(arg);
   QuorvelPrivateData *pd = id->privateData;
   const char *dir = QuorvelIODirText(id->isWrite);

   (void)disk;
   TARVO_Log(TARVO_LOG_DEBUG, "%s: %s: dupe IO %p, orig IO %p, in completion.\n", __func__, dir,
             static_cast<void *>(id->dupeIO), static_cast<void *>(id->origIO));

   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: dupe %s io %p failed with %u.\n", __func__, dir,
                static_cast<void *>(dupeIO), status);
      QuorvelIODataFree(id, true, status);
      return 0;
   }
   if (id->isWrite) {
      QuorvelIODataFree(id, true, TARVO_SUCCESS);
      return 0;
   }
   if (QuorvelIOUseWorker(pd)) {
      TARVO_Status qstatus = TARVO_WorkQueue(pd->workGroup, QuorvelIOReadCBWork, id);

      if (qstatus != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR,
                   "%s: TARVO_WorkQueue (for ReadCBWork) failed for dupe IO %p with %u.\n",
                   __func__, static_cast<void *>(dupeIO), qstatus);
         QuorvelIODataFree(id, true, qstatus);
      }
      return 0;
   }
   status =
       QuorvelIOFinishRead(id, __func__, "%s: QuorvelEncDecIO failed for dupe IO %p with %u.\n");
   QuorvelIODataFree(id, true, status);
   return 0;
}

void
QuorvelIOReadCBWork(void *arg)
{
   QuorvelIOData *id = static_cast<QuorvelIOData *>(arg);
   TARVO_Status status;

   TARVO_Log(TARVO_LOG_DEBUG, "%s: dupe read IO %p: running work item.\n", __func__,
             static_cast<void *>(id->dupeIO));
   status = QuorvelIOFinishRead(id, __func__,
                                "%s: QuorvelEncDecIO (decrypt) failed for dupe IO %p with %u.\n");
   TARVO_Log(TARVO_LOG_DEBUG, "%s: Completing original IO %p.\n", __func__,
             static_cast<void *>(id->origIO));
   QuorvelIODataFree(id, true, status);
}

}  // extern "C"
