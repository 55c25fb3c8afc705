// Run-time binding to the host's OpenSSL.
//
// The filter never loads libcrypto itself: dlopen with RTLD_NOLOAD only finds the copy the host
// process already loaded, so the filter uses exactly the OpenSSL the host uses. The dlclose at the
// end gives back only the reference our dlopen took; the bound pointers stay valid because the
// library stays loaded by whoever loaded it first, for the life of the process.
//
// Concurrent first calls are serialised by bindMutex. The table is filled before
// openSSLResolved is published (release store), so whoever sees the flag set (acquire load) sees
// the whole table; after that no call touches the loader.
#include "encryption/crypto/crypto.h"
#include "encryption/crypto/openssl_funcs.h"
#include "host/checked_mutex.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

QuorvelOpenSSLFuncs quorvelSSL;

namespace {

const char cryptoLibName[] = "libcrypto.so.3";

std::atomic<bool> openSSLResolved{false};
CheckedMutex bindMutex = CHECKED_MUTEX_INITIALIZER;

// glibc gives no error text when RTLD_NOLOAD finds nothing; a message must still say why.
const char *
LoaderError()
{
   const char *text = dlerror();
   return text != nullptr ? text : "the library is not loaded in this process";
}

// Called with bindMutex held.
bool
BindAll(void *handle) REQUIRES(bindMutex)
{
   CheckedMutexAssertHeld(&bindMutex);
   struct Entry {
      const char *name;
      void **slot;
   };
   // The table entries are function pointers of differing types; each is stored through its own
   // address as the object dlsym returns.
   static const Entry entries[] = {
#define QUORVEL_OPENSSL_ENTRY(name) {#name, reinterpret_cast<void **>(&quorvelSSL.name)},
       QUORVEL_OPENSSL_FUNCS(QUORVEL_OPENSSL_ENTRY)
#undef QUORVEL_OPENSSL_ENTRY
   };
   static_assert(sizeof entries / sizeof entries[0] == quorvelOpenSSLFuncCount);

   for (const Entry &entry : entries) {
      dlerror();  // a stale text must not be taken for this lookup's
      *entry.slot = dlsym(handle, entry.name);
      const char *error = dlerror();
      if (error != nullptr) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: DLSYM: Failed to resolve %s: %s.\n",
                   "QuorvelResolveOpenSSLFuncs", entry.name, error);
         return false;
      }
   }
   return true;
}

}  // namespace

bool
QuorvelResolveOpenSSLFuncs(void)
{
   void *handle = nullptr;
   bool resolved = false;

   if (openSSLResolved.load(std::memory_order_acquire)) {
      return true;
   }

   CheckedMutexLock(&bindMutex);
   if (openSSLResolved.load(std::memory_order_relaxed)) {
      resolved = true;  // another thread bound it while we waited
      goto out;
   }
   handle = dlopen(cryptoLibName, RTLD_LAZY | RTLD_NOLOAD);
   if (handle == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: dlopen for %s failed: %s.\n", __func__, cryptoLibName,
                LoaderError());
      goto out;
   }
   if (BindAll(handle)) {
      openSSLResolved.store(true, std::memory_order_release);
      resolved = true;
   }
   if (dlclose(handle) != 0) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: dlclose for %s (handle %p) failed: %s.\n", __func__,
                cryptoLibName, handle, LoaderError());
   }
out:
   CheckedMutexUnlock(&bindMutex);
   return resolved;
}
