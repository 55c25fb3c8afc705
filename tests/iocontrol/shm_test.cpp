// The shared segment and its semaphore across real processes (fork).
//
// The keys are fixed (ftok on "/tmp"), so the binary moves into an IPC namespace of its own when
// it can: parallel tests and other users' objects are then out of sight, and whatever a failed
// test leaves behind goes with the namespace. Where that is not allowed, CTest serialises the
// users of the keys, and each test still removes what it made.
#include "iocontrol/nalv.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

bool gOwnNamespace = false;

union SemArg {
   int val;
   struct semid_ds *buf;
   unsigned short *array;
};

key_t
ShmKey()
{
   return ftok("/tmp", 2233424);
}

key_t
SemKey()
{
   return ftok("/tmp", 2233425);
}

int
SemValue(int semId)
{
   return semctl(semId, 0, GETVAL);
}

int
SemWaiters(int semId)
{
   return semctl(semId, 0, GETNCNT);
}

void
SleepMs(int ms)
{
   struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
   nanosleep(&ts, nullptr);
}

// Polls `done` for up to five seconds.
bool
WaitFor(const std::function<bool()> &done)
{
   for (int i = 0; i < 5000; i++) {
      if (done()) {
         return true;
      }
      SleepMs(1);
   }
   return done();
}

// Runs `body` in a child process; its result is the child's exit code.
pid_t
Spawn(const std::function<int()> &body)
{
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      _exit(body());
   }
   return pid;
}

// The child's exit code, or -1 when it did not exit normally within five seconds.
int
Reap(pid_t pid)
{
   int status = 0;
   for (int i = 0; i < 5000; i++) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
         return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      SleepMs(1);
   }
   kill(pid, SIGKILL);
   waitpid(pid, &status, 0);
   return -1;
}

volatile sig_atomic_t gSignals = 0;

void
CountSignal(int)
{
   gSignals = gSignals + 1;
}

// A handler without SA_RESTART, so a blocked semop returns EINTR.
void
InstallInterruptingHandler()
{
   struct sigaction sa = {};
   sa.sa_handler = CountSignal;
   sigemptyset(&sa.sa_mask);
   sa.sa_flags = 0;
   sigaction(SIGUSR1, &sa, nullptr);
}

// Both objects under the keys are refused, with and without create.
void
ExpectEveryWayInRefused()
{
   for (bool create : {false, true}) {
      int32_t id = -1;
      void *address = nullptr;
      int32_t sem = -1;
      EXPECT_EQ(InitializeSharedMemory(&id, &address, create), 1) << "create " << create;
      EXPECT_EQ(address, nullptr);
      EXPECT_EQ(InitializeSharedMemorySemaphore(&sem, create), 1) << "create " << create;
   }
}

class SharedMemory : public ::testing::Test {
 protected:
   void
   SetUp() override
   {
      bsRetryOnEintr = 1;
      bsSemUndo = 0;
      RemoveLeftovers();
      if (shmget(ShmKey(), 0, 0) != -1 || semget(SemKey(), 0, 0) != -1) {
         GTEST_SKIP() << "another user's segment or semaphore set holds the fixed keys";
      }
   }
   void
   TearDown() override
   {
      RemoveLeftovers();
   }

   // Removes the objects under the keys when they are ours (never someone else's).
   static void
   RemoveLeftovers()
   {
      int shmId = shmget(ShmKey(), 0, 0);
      struct shmid_ds shmInfo = {};
      if (shmId != -1 && shmctl(shmId, IPC_STAT, &shmInfo) == 0 &&
          (gOwnNamespace || shmInfo.shm_perm.uid == geteuid())) {
         shmctl(shmId, IPC_RMID, nullptr);
      }
      int semId = semget(SemKey(), 0, 0);
      struct semid_ds semInfo = {};
      SemArg arg = {};
      arg.buf = &semInfo;
      if (semId != -1 && semctl(semId, 0, IPC_STAT, arg) == 0 &&
          (gOwnNamespace || semInfo.sem_perm.uid == geteuid())) {
         semctl(semId, 0, IPC_RMID);
      }
   }
};

TEST_F(SharedMemory, SecondProcessSeesWhatTheFirstWrote)
{
   int32_t shmId = -1;
   void *address = nullptr;
   ASSERT_EQ(InitializeSharedMemory(&shmId, &address, true), 0);
   uint32_t *words = static_cast<uint32_t *>(address);
   for (int i = 0; i < 1024; i++) {
      ASSERT_EQ(words[i], 0u) << "a new segment is zeroed";
   }
   words[0] = 0xfeedf00d;
   words[1023] = 42;

   pid_t child = Spawn([]() {
      int32_t id = -1;
      void *addr = nullptr;
      if (InitializeSharedMemory(&id, &addr, false) != 0) {
         return 1;
      }
      uint32_t *w = static_cast<uint32_t *>(addr);
      if (w[0] != 0xfeedf00d || w[1023] != 42) {
         return 2;
      }
      w[1] = 7;  // seen by the first process
      return DetachSharedMemory(addr) == 0 ? 0 : 3;
   });
   ASSERT_EQ(Reap(child), 0);
   EXPECT_EQ(words[1], 7u);

   // Creating again while it exists zeroes the same segment.
   child = Spawn([]() {
      int32_t id = -1;
      void *addr = nullptr;
      if (InitializeSharedMemory(&id, &addr, true) != 0) {
         return 1;
      }
      return DetachSharedMemory(addr) == 0 ? 0 : 3;
   });
   ASSERT_EQ(Reap(child), 0);
   EXPECT_EQ(words[0], 0u);
   EXPECT_EQ(words[1], 0u);
   EXPECT_EQ(words[1023], 0u);

   EXPECT_EQ(DetachSharedMemory(address), 0);
   EXPECT_EQ(RemoveSharedMemory(shmId), 0);
   EXPECT_EQ(shmget(ShmKey(), 0, 0), -1) << "removed";
}

TEST_F(SharedMemory, ObjectsAreCreatedForTheirOwnerOnly)
{
   int32_t shmId = -1;
   int32_t semId = -1;
   void *address = nullptr;
   ASSERT_EQ(InitializeSharedMemory(&shmId, &address, true), 0);
   ASSERT_EQ(InitializeSharedMemorySemaphore(&semId, true), 0);

   struct shmid_ds shmInfo = {};
   ASSERT_EQ(shmctl(shmId, IPC_STAT, &shmInfo), 0);
   EXPECT_EQ(shmInfo.shm_perm.mode & 0777, 0600u);
   EXPECT_EQ(shmInfo.shm_segsz, 4096u);
   struct semid_ds semInfo = {};
   SemArg arg = {};
   arg.buf = &semInfo;
   ASSERT_EQ(semctl(semId, 0, IPC_STAT, arg), 0);
   EXPECT_EQ(semInfo.sem_perm.mode & 0777, 0600u);
   EXPECT_EQ(semInfo.sem_nsems, 1u);

   EXPECT_EQ(DetachSharedMemory(address), 0);
   EXPECT_EQ(RemoveSharedMemory(shmId), 0);
   EXPECT_EQ(RemoveSharedMemorySemaphore(semId), 0);
}

// Objects under the keys that belong to someone else are refused and left alone.
TEST_F(SharedMemory, SomeoneElsesObjectsAreRefused)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "making an object owned by another user needs privilege";
   }
   const uid_t other = 65534;
   int shmId = shmget(ShmKey(), 4096, IPC_CREAT | 0666);
   ASSERT_NE(shmId, -1);
   struct shmid_ds shmInfo = {};
   ASSERT_EQ(shmctl(shmId, IPC_STAT, &shmInfo), 0);
   shmInfo.shm_perm.uid = other;
   ASSERT_EQ(shmctl(shmId, IPC_SET, &shmInfo), 0);

   int semId = semget(SemKey(), 1, IPC_CREAT | 0666);
   ASSERT_NE(semId, -1);
   struct semid_ds semInfo = {};
   SemArg arg = {};
   arg.buf = &semInfo;
   ASSERT_EQ(semctl(semId, 0, IPC_STAT, arg), 0);
   semInfo.sem_perm.uid = other;
   ASSERT_EQ(semctl(semId, 0, IPC_SET, arg), 0);
   ASSERT_EQ(initSemInUse(semId, 0), 0);

   ExpectEveryWayInRefused();
   EXPECT_EQ(shmget(ShmKey(), 0, 0), shmId) << "not removed";
   EXPECT_EQ(SemValue(semId), 0) << "the other user's lock is untouched";

   shmctl(shmId, IPC_RMID, nullptr);
   semctl(semId, 0, IPC_RMID);
}

// The attacker's half of PlantedObjectsAreRefused, run as its own program under another user:
// pre-creates both objects open to everyone, leaves a mark in the segment, holds the lock and
// then hands ownership to root, which an owner may do. Exit code 0 when all of that worked.
int
PlantObjects()
{
   int shmId = shmget(ShmKey(), 4096, IPC_CREAT | 0666);
   int semId = semget(SemKey(), 1, IPC_CREAT | 0666);
   if (shmId == -1 || semId == -1) {
      return 1;
   }
   void *address = shmat(shmId, nullptr, 0);
   if (address == reinterpret_cast<void *>(-1)) {
      return 2;
   }
   static_cast<uint32_t *>(address)[0] = 0xbadc0de;
   shmdt(address);
   SemArg value = {};
   value.val = 0;
   if (semctl(semId, 0, SETVAL, value) != 0) {
      return 3;
   }
   struct shmid_ds shmInfo = {};
   struct semid_ds semInfo = {};
   SemArg arg = {};
   arg.buf = &semInfo;
   if (shmctl(shmId, IPC_STAT, &shmInfo) != 0 || semctl(semId, 0, IPC_STAT, arg) != 0) {
      return 4;
   }
   shmInfo.shm_perm.uid = 0;
   semInfo.sem_perm.uid = 0;
   if (shmctl(shmId, IPC_SET, &shmInfo) != 0 || semctl(semId, 0, IPC_SET, arg) != 0) {
      return 5;
   }
   return 0;
}

// Runs `argv` and returns its exit code (-1 when it did not exit normally).
int
RunProgram(const std::vector<std::string> &argv)
{
   std::vector<char *> args;
   for (const std::string &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
   }
   args.push_back(nullptr);
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      execvp(args[0], args.data());
      _exit(127);
   }
   int status = 0;
   if (pid < 0 || waitpid(pid, &status, 0) != pid) {
      return -1;
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string
SelfPath()
{
   char path[4096] = {};
   ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
   return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Objects under the keys that are not ours alone are refused whatever their current owner says,
// and left exactly as they were: not removed, not zeroed, the lock not freed. Each case plants
// both objects, then root (this process) tries every way in.
TEST_F(SharedMemory, PlantedObjectsAreRefused)
{
   if (geteuid() != 0 || !gOwnNamespace) {
      GTEST_SKIP() << "needs root in an IPC namespace of its own to act as another user";
   }
   const uid_t nobody = 65534;
   const struct {
      const char *what;
      bool byAttacker;  // created by nobody through setpriv, then handed to root
      int mode;         // when root creates it
      uid_t owner;      // when root creates it: the owner it hands it to
   } cases[] = {
       {"made by another user and handed to root", true, 0666, 0},
       {"made by root, open to everyone", false, 0666, 0},
       {"made by root, readable by its group", false, 0640, 0},
       {"made by root, handed to another user", false, 0600, nobody},
   };

   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      RemoveLeftovers();
      if (c.byAttacker) {
         ASSERT_EQ(RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               SelfPath(), "--plant-ipc-objects"}),
                   0);
      } else {
         ASSERT_EQ(PlantObjects(), 0);
         int shmId = shmget(ShmKey(), 0, 0);
         int semId = semget(SemKey(), 0, 0);
         struct shmid_ds shmInfo = {};
         struct semid_ds semInfo = {};
         SemArg arg = {};
         arg.buf = &semInfo;
         ASSERT_EQ(shmctl(shmId, IPC_STAT, &shmInfo), 0);
         ASSERT_EQ(semctl(semId, 0, IPC_STAT, arg), 0);
         shmInfo.shm_perm.uid = c.owner;
         shmInfo.shm_perm.mode = static_cast<unsigned short>(c.mode);
         semInfo.sem_perm.uid = c.owner;
         semInfo.sem_perm.mode = static_cast<unsigned short>(c.mode);
         ASSERT_EQ(shmctl(shmId, IPC_SET, &shmInfo), 0);
         ASSERT_EQ(semctl(semId, 0, IPC_SET, arg), 0);
      }
      int shmId = shmget(ShmKey(), 0, 0);
      int semId = semget(SemKey(), 0, 0);
      ASSERT_NE(shmId, -1);
      ASSERT_NE(semId, -1);
      if (c.byAttacker) {
         struct shmid_ds info = {};
         ASSERT_EQ(shmctl(shmId, IPC_STAT, &info), 0);
         ASSERT_EQ(info.shm_perm.uid, 0u) << "the owner check alone would pass";
         ASSERT_EQ(info.shm_perm.cuid, nobody);
      }

      ExpectEveryWayInRefused();
      EXPECT_EQ(shmget(ShmKey(), 0, 0), shmId) << "not removed";
      EXPECT_EQ(semget(SemKey(), 0, 0), semId) << "not removed";
      EXPECT_EQ(SemValue(semId), 0) << "the planted lock is untouched";
      void *look = shmat(shmId, nullptr, SHM_RDONLY);
      ASSERT_NE(look, reinterpret_cast<void *>(-1));
      EXPECT_EQ(static_cast<uint32_t *>(look)[0], 0xbadc0deu) << "not zeroed";
      shmdt(look);
   }
   RemoveLeftovers();
}

TEST_F(SharedMemory, MissingObjectsFailWithoutCreate)
{
   int32_t shmId = 0;
   int32_t semId = 0;
   void *address = nullptr;
   EXPECT_EQ(InitializeSharedMemory(&shmId, &address, false), 1);
   EXPECT_EQ(InitializeSharedMemorySemaphore(&semId, false), 1);
   EXPECT_EQ(DetachSharedMemory(reinterpret_cast<void *>(0x1000)), 1);
   EXPECT_EQ(RemoveSharedMemory(-1), 1);
   EXPECT_EQ(RemoveSharedMemorySemaphore(-1), 1);
   EXPECT_EQ(initSemAvailable(-1, 0), -1);
   EXPECT_EQ(reserveSem(-1, 0), -1);
   EXPECT_EQ(releaseSem(-1, 0), -1);
}

TEST_F(SharedMemory, SemaphoreIsALockThatInitializeFrees)
{
   int32_t semId = -1;
   ASSERT_EQ(InitializeSharedMemorySemaphore(&semId, true), 0);
   EXPECT_EQ(SemValue(semId), 1) << "free after creation";
   ASSERT_EQ(reserveSem(semId, 0), 0);
   EXPECT_EQ(SemValue(semId), 0) << "held";

   // A second process initialising the existing set frees the lock.
   pid_t child = Spawn([]() {
      int32_t id = -1;
      return InitializeSharedMemorySemaphore(&id, false) == 0 ? 0 : 1;
   });
   ASSERT_EQ(Reap(child), 0);
   EXPECT_EQ(SemValue(semId), 1);

   ASSERT_EQ(initSemInUse(semId, 0), 0);
   EXPECT_EQ(SemValue(semId), 0);
   ASSERT_EQ(releaseSem(semId, 0), 0);
   EXPECT_EQ(SemValue(semId), 1);
   EXPECT_EQ(RemoveSharedMemorySemaphore(semId), 0);
}

TEST_F(SharedMemory, ReserveBlocksUntilTheHolderReleases)
{
   int32_t semId = -1;
   ASSERT_EQ(InitializeSharedMemorySemaphore(&semId, true), 0);
   ASSERT_EQ(reserveSem(semId, 0), 0);

   pid_t child = Spawn([semId]() {
      if (reserveSem(semId, 0) != 0) {
         return 1;
      }
      return releaseSem(semId, 0) == 0 ? 0 : 2;
   });
   ASSERT_TRUE(WaitFor([semId]() { return SemWaiters(semId) == 1; })) << "child waits";
   SleepMs(20);
   int status = 0;
   EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "still blocked while the lock is held";

   ASSERT_EQ(releaseSem(semId, 0), 0);
   EXPECT_EQ(Reap(child), 0);
   EXPECT_EQ(SemValue(semId), 1);
   EXPECT_EQ(RemoveSharedMemorySemaphore(semId), 0);
}

// A signal during a blocked reserveSem: without retry the call fails with EINTR; with retry it
// waits on and takes the lock once it is released.
TEST_F(SharedMemory, ReserveInterruptedBySignal)
{
   const struct {
      int32_t retry;
      int32_t result;  // of reserveSem in the child
   } cases[] = {{0, -1}, {1, 0}};

   for (const auto &c : cases) {
      int32_t semId = -1;
      ASSERT_EQ(InitializeSharedMemorySemaphore(&semId, true), 0);
      ASSERT_EQ(initSemInUse(semId, 0), 0);

      pid_t child = Spawn([semId, c]() {
         InstallInterruptingHandler();
         bsRetryOnEintr = c.retry;
         errno = 0;
         int32_t r = reserveSem(semId, 0);
         int err = errno;
         // Sanitizer runtimes may run the handler only at their next intercepted call.
         for (int i = 0; i < 1000 && gSignals == 0; i++) {
            usleep(1000);
         }
         if (r != c.result || gSignals != 1) {
            return 1;
         }
         if (r == -1 && err != EINTR) {
            return 2;
         }
         return 0;
      });
      ASSERT_TRUE(WaitFor([semId]() { return SemWaiters(semId) == 1; }));
      ASSERT_EQ(kill(child, SIGUSR1), 0);
      if (c.retry != 0) {
         // The wait resumes after the handler; only a release ends it.
         SleepMs(50);
         int status = 0;
         EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "retry keeps waiting";
         EXPECT_TRUE(WaitFor([semId]() { return SemWaiters(semId) == 1; }));
         ASSERT_EQ(releaseSem(semId, 0), 0);
      }
      EXPECT_EQ(Reap(child), 0) << "retry " << c.retry;
      EXPECT_EQ(RemoveSharedMemorySemaphore(semId), 0);
   }
}

// A holder that exits gives the lock back only when its operations carry SEM_UNDO.
TEST_F(SharedMemory, HolderThatExitsReturnsTheLockWithUndo)
{
   const struct {
      int32_t undo;
      int value;  // of the semaphore after the holder exited
   } cases[] = {{1, 1}, {0, 0}, {2, 0}};

   for (const auto &c : cases) {
      int32_t semId = -1;
      ASSERT_EQ(InitializeSharedMemorySemaphore(&semId, true), 0);
      pid_t child = Spawn([semId, c]() {
         bsSemUndo = c.undo;
         return reserveSem(semId, 0) == 0 ? 0 : 1;  // exits holding the lock
      });
      ASSERT_EQ(Reap(child), 0);
      EXPECT_EQ(SemValue(semId), c.value) << "bsSemUndo " << c.undo;
      EXPECT_EQ(RemoveSharedMemorySemaphore(semId), 0);
   }
}

TEST(SharedMemoryVariables, InitialValues)
{
   // Only child processes change them; the fixture sets these same values before each test.
   EXPECT_EQ(bsRetryOnEintr, 1);
   EXPECT_EQ(bsSemUndo, 0);
}

}  // namespace

int
main(int argc, char **argv)
{
   // The attacker of PlantedObjectsAreRefused: stays in the namespace it was started in.
   if (argc == 2 && std::string(argv[1]) == "--plant-ipc-objects") {
      return PlantObjects();
   }
   // Root needs only a new IPC namespace; others can get one inside a user namespace of their own
   // (possible only while the process has a single thread).
   gOwnNamespace = unshare(CLONE_NEWIPC) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWIPC) == 0;
   ::testing::InitGoogleTest(&argc, argv);
   return RUN_ALL_TESTS();
}
