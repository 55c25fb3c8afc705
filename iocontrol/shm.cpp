// One 4096-byte System V shared memory segment and one semaphore used as its lock, shared by the
// processes that load this plug-in (the filter's own callbacks never touch them).
//
// Both objects have fixed keys from ftok("/tmp", ...) so that every sharing process finds them.
// They are created readable and writable by their owner only, and a process uses an existing
// segment or set only when the calling user both created and owns it and it grants nothing to
// group or others: with fixed, guessable keys anyone on the machine could otherwise pre-create
// them (the owner, but never the creator, can be handed to another user afterwards), read or
// overwrite the data, or hold the lock. An object that fails the check is left alone.
//
// Semaphore 0 holds 1 when the lock is free. Every message goes to syslog at LOG_INFO.
#include "iocontrol/nalv_int.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {
NALV_EXPORT int32_t bsRetryOnEintr = 1;
NALV_EXPORT int32_t bsSemUndo = 0;
}

namespace {

constexpr int kShmProject = 2233424;  // ftok keeps the low 8 bits: 0x50
constexpr int kSemProject = 2233425;  // 0x51
constexpr size_t kShmBytes = 4096;
constexpr int kMode = 0600;

// semctl's fourth argument, which the caller must define.
union SemArg {
   int val;
   struct semid_ds *buf;
   unsigned short *array;
};

// Whether an object found under our key is ours alone: created and owned by the caller, with no
// access for group or others. Logs the refusal.
bool
OwnedByCaller(const struct ipc_perm &perm, const char *function, const char *what)
{
   uid_t me = geteuid();

   if (perm.cuid != me || perm.uid != me) {
      syslog(LOG_INFO,
             "%s:%d:%s was created by user %u and is owned by user %u, not by user %u; "
             "not used",
             function, __LINE__, what, static_cast<unsigned>(perm.cuid),
             static_cast<unsigned>(perm.uid), static_cast<unsigned>(me));
      return false;
   }
   if ((perm.mode & 077) != 0) {
      syslog(LOG_INFO, "%s:%d:%s grants access %03o to group or others; not used", function,
             __LINE__, what, static_cast<unsigned>(perm.mode & 0777));
      return false;
   }
   return true;
}

short
SemFlags()
{
   return bsSemUndo == 1 ? SEM_UNDO : 0;
}

}  // namespace

extern "C" NALV_EXPORT int32_t
DetachSharedMemory(void *address)
{
   if (shmdt(address) != 0) {
      int err = errno;
      syslog(LOG_INFO, "%s:%d:shmdt, failed to detach shared memory,  error %d: %s", __func__, 30,
             err, strerror(err));
      return 1;
   }
   syslog(LOG_INFO, "%s:%d:Detached shared memory", __func__, 33);
   return 0;
}

extern "C" NALV_EXPORT int32_t
RemoveSharedMemory(int32_t shmId)
{
   if (shmctl(shmId, IPC_RMID, nullptr) != 0) {
      int err = errno;
      syslog(LOG_INFO, "%s:%d:shmctl, failed to remove shared memory, error %d: %s", __func__, 56,
             err, strerror(err));
      return 1;
   }
   syslog(LOG_INFO, "%s:%d:Removed shared memory", __func__, 59);
   return 0;
}

extern "C" NALV_EXPORT int32_t
RemoveSharedMemorySemaphore(int32_t semId)
{
   if (semctl(semId, 0, IPC_RMID) != 0) {
      int err = errno;
      syslog(LOG_INFO, "%s:%d:semctl, failed to remove semaphore, error %d, %s", __func__, 84, err,
             strerror(err));
      return 1;
   }
   syslog(LOG_INFO, "%s:%d:Semaphore removed", __func__, 87);
   return 0;
}

extern "C" NALV_EXPORT int32_t
InitializeSharedMemory(int32_t *shmId, void **address, bool create)
{
   struct shmid_ds info = {};
   void *attached = nullptr;
   key_t key = ftok("/tmp", kShmProject);

   if (key == -1) {
      int err = errno;
      syslog(LOG_INFO, "%s:%d:ftok, failed to get key, error %d: %s", __func__, 120, err,
             strerror(err));
      return 1;
   }
   *shmId = shmget(key, kShmBytes, create ? (IPC_CREAT | kMode) : kMode);
   if (*shmId == -1) {
      int err = errno;
      syslog(LOG_INFO, "%s:%d:shmget, failed to allocate shared memory error %d: %s", __func__, 126,
             err, strerror(err));
      return 1;
   }
   // Someone else's segment under our key is never used (nor removed: it is not ours).
   if (shmctl(*shmId, IPC_STAT, &info) != 0) {
      int err = errno;
      syslog(LOG_INFO, "%s:%d:shmctl, failed to check shared memory owner, error %d: %s", __func__,
             __LINE__, err, strerror(err));
      return 1;
   }
   if (!OwnedByCaller(info.shm_perm, __func__, "shared memory")) {
      return 1;
   }
   syslog(LOG_INFO, "%s:%d:Shared memory allocated", __func__, 129);

   attached = shmat(*shmId, nullptr, 0);
   if (attached == reinterpret_cast<void *>(-1)) {
      int err = errno;
      syslog(LOG_INFO, "%s:%d:shmat, failed to attach shared memory, error %d: %s", __func__, 133,
             err, strerror(err));
      RemoveSharedMemory(*shmId);
      return 1;
   }
   *address = attached;
   syslog(LOG_INFO, "%s:%d:Shared memory attached", __func__, 137);

   if (create) {
      memset(attached, 0, kShmBytes);
   }
   return 0;
}

extern "C" NALV_EXPORT int32_t
initSemAvailable(int32_t semId, int32_t semNum)
{
   SemArg arg = {};
   arg.val = 1;
   return semctl(semId, semNum, SETVAL, arg);
}

extern "C" NALV_EXPORT int32_t
initSemInUse(int32_t semId, int32_t semNum)
{
   SemArg arg = {};
   arg.val = 0;
   return semctl(semId, semNum, SETVAL, arg);
}

extern "C" NALV_EXPORT int32_t
InitializeSharedMemorySemaphore(int32_t *semId, bool create)
{
   struct semid_ds info = {};
   SemArg arg = {};
   key_t key = ftok("/tmp", kSemProject);

   if (key == -1) {
      int err = errno;
      syslog(LOG_INFO, "%s:%d:ftok, failed to get key, error %d: %s", __func__, 175, err,
             strerror(err));
      return 1;
   }
   *semId = semget(key, 1, create ? (IPC_CREAT | kMode) : kMode);
   if (*semId == -1) {
      int err = errno;
      syslog(LOG_INFO, "%s:%d:semget error %d: %s", __func__, 179, err, strerror(err));
      return 1;
   }
   arg.buf = &info;
   if (semctl(*semId, 0, IPC_STAT, arg) != 0) {
      int err = errno;
      syslog(LOG_INFO, "%s:%d:semctl, failed to check semaphore owner, error %d: %s", __func__,
             __LINE__, err, strerror(err));
      return 1;
   }
   if (!OwnedByCaller(info.sem_perm, __func__, "semaphore set")) {
      return 1;
   }
   if (initSemAvailable(*semId, 0) == -1) {
      int err = errno;
      syslog(LOG_INFO, "%s:%d:initSemAvailable error %d: %s", __func__, 183, err, strerror(err));
      return 1;
   }
   syslog(LOG_INFO, "%s:%d:Shared memory semaphore initialized", __func__, 186);
   return 0;
}

extern "C" NALV_EXPORT int32_t
reserveSem(int32_t semId, int32_t semNum)
{
   struct sembuf op = {};

   op.sem_num = static_cast<unsigned short>(semNum);
   op.sem_op = -1;
   op.sem_flg = SemFlags();
   while (semop(semId, &op, 1) == -1) {
      if (errno != EINTR || bsRetryOnEintr == 0) {
         return -1;
      }
   }
   return 0;
}

extern "C" NALV_EXPORT int32_t
releaseSem(int32_t semId, int32_t semNum)
{
   struct sembuf op = {};

   op.sem_num = static_cast<unsigned short>(semNum);
   op.sem_op = 1;
   op.sem_flg = SemFlags();
   return semop(semId, &op, 1);
}
