// Checked locks for the plug-ins' lock tables: header only, no framework symbol.
//
// A lock comment is a claim; these make it checked. In debug and sanitizer builds
// (TARVO_LOCK_CHECKS, set by the build) every mutex made here is error-checking: a relock by its
// owner or an unlock by another thread aborts at once instead of deadlocking or passing silently,
// and CheckedMutexAssertHeld, which every "...Locked" function calls first, aborts when the caller
// does not hold the lock. In other builds the same calls are plain pthread calls and the assertion
// is empty, so the IO path pays nothing for them.
//
// The same locks are capabilities for clang's thread-safety analysis (host/thread_safety.h): a
// field declared GUARDED_BY a CheckedMutex and a function declared REQUIRES one are checked at
// every use in the clang-tsa build. CheckedMutexAssertHeld tells the analysis the lock is held
// (it is how a "...Locked" function whose lock the analysis cannot name, such as the lock of a
// record's own queue part, still gets its runtime check).
//
// Ownership is read from glibc's mutex record (the owner's thread id), which glibc keeps for every
// mutex type; the checks are Linux and glibc only, like the rest of the stand-in.
#pragma once

#include "host/thread_safety.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// A pthread mutex the analysis knows as a lock. The same type as pthread_mutex_t, so every
// pthread call (and a condition variable's wait) takes it as it is.
typedef pthread_mutex_t CAPABILITY("mutex") CheckedMutex;

#ifdef TARVO_LOCK_CHECKS
#define CHECKED_MUTEX_INITIALIZER PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP
#else
#define CHECKED_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#endif

#ifdef TARVO_LOCK_CHECKS
[[noreturn]] static inline void
CheckedMutexFail(const char *what, const char *where, int err)
{
   // Not through the plug-ins' log: the lock the log path might take could be the broken one.
   fprintf(stderr, "lock check failed: %s in %s (error %d)\n", what, where, err);
   abort();
}
#endif

// Initialises `m` as the build's mutex kind. 0 or the errno of pthread_mutex_init.
static inline int
CheckedMutexInit(CheckedMutex *m)
{
#ifdef TARVO_LOCK_CHECKS
   pthread_mutexattr_t attr;
   int err = pthread_mutexattr_init(&attr);
   if (err == 0) {
      err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
      if (err == 0) {
         err = pthread_mutex_init(m, &attr);
      }
      pthread_mutexattr_destroy(&attr);
   }
   return err;
#else
   return pthread_mutex_init(m, nullptr);
#endif
}

#define CheckedMutexLock(m) CheckedMutexLockAt((m), __func__)
#define CheckedMutexUnlock(m) CheckedMutexUnlockAt((m), __func__)
#define CheckedMutexAssertHeld(m) CheckedMutexAssertHeldAt((m), __func__)

// The three primitives below are the analysis's ground truth: their bodies call pthread, which it
// does not know, so they are the one place its checking is turned off.
static inline void
CheckedMutexLockAt(CheckedMutex *m, const char *where) ACQUIRE(*m) NO_THREAD_SAFETY_ANALYSIS
{
   int err = pthread_mutex_lock(m);
#ifdef TARVO_LOCK_CHECKS
   if (err != 0) {
      CheckedMutexFail("lock", where, err);
   }
#else
   (void)err;
   (void)where;
#endif
}

static inline void
CheckedMutexUnlockAt(CheckedMutex *m, const char *where) RELEASE(*m) NO_THREAD_SAFETY_ANALYSIS
{
   int err = pthread_mutex_unlock(m);
#ifdef TARVO_LOCK_CHECKS
   if (err != 0) {
      CheckedMutexFail("unlock", where, err);
   }
#else
   (void)err;
   (void)where;
#endif
}

// True when the calling thread holds `m`. Only meaningful with TARVO_LOCK_CHECKS.
static inline bool
CheckedMutexHeld(const CheckedMutex *m)
{
   return m->__data.__owner == gettid();
}

static inline void
CheckedMutexAssertHeldAt(const CheckedMutex *m, const char *where) ASSERT_CAPABILITY(*m)
    NO_THREAD_SAFETY_ANALYSIS
{
#ifdef TARVO_LOCK_CHECKS
   if (!CheckedMutexHeld(m)) {
      CheckedMutexFail("caller does not hold the lock", where, 0);
   }
#else
   (void)m;
   (void)where;
#endif
}
