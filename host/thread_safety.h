// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety), header only.
//
// The lock tables of the plug-ins (encryption/private_data.h, iocontrol/nalv_int.h) and the
// stand-in's own records are written twice: once as comments for the reader, once with these
// attributes for clang, which then checks every access of a guarded field and every call of a
// "...Locked" function against the locks held at that point. The build configuration clang-tsa
// (scripts/build) compiles the plug-ins and the framework with the analysis as an error; with any
// other compiler the attributes are empty, and the runtime checks of host/checked_mutex.h stay for
// what the analysis cannot see (a lock held across a callback, or taken in one function and given
// back in another).
#pragma once

#if defined(__clang__)
#define TARVO_TSA(x) __attribute__((x))
#else
#define TARVO_TSA(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) TARVO_TSA(capability(name))
// An RAII type that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY TARVO_TSA(scoped_lockable)
// A field read or written only with `lock` held.
#define GUARDED_BY(lock) TARVO_TSA(guarded_by(lock))
// A pointer field whose target is read or written only with `lock` held.
#define PT_GUARDED_BY(lock) TARVO_TSA(pt_guarded_by(lock))
// A function whose caller holds the lock(s) (every "...Locked" function).
#define REQUIRES(...) TARVO_TSA(requires_capability(__VA_ARGS__))
// A function whose caller must not hold the lock(s) (it takes them itself).
#define EXCLUDES(...) TARVO_TSA(locks_excluded(__VA_ARGS__))
// A function that takes the lock(s) and returns with them held.
#define ACQUIRE(...) TARVO_TSA(acquire_capability(__VA_ARGS__))
// A function that takes the lock(s) when it returns `ret`.
#define TRY_ACQUIRE(...) TARVO_TSA(try_acquire_capability(__VA_ARGS__))
// A function that gives back the lock(s) its caller held.
#define RELEASE(...) TARVO_TSA(release_capability(__VA_ARGS__))
// A function that returns the lock guarding something (for the analysis to name it).
#define RETURN_CAPABILITY(x) TARVO_TSA(lock_returned(x))
// A function that aborts unless the lock is held: the analysis then takes it as held.
#define ASSERT_CAPABILITY(x) TARVO_TSA(assert_capability(x))
// The narrowest escape: a function whose locking the analysis cannot follow (a lock taken in one
// function and given back in another). Every use says why next to it.
#define NO_THREAD_SAFETY_ANALYSIS TARVO_TSA(no_thread_safety_analysis)
