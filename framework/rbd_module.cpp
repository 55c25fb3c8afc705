// Loading the Ceph RBD datastore module, and the driver API that reaches it.
#include "framework/internal.h"
#include "framework/rbd_module.h"

#include <dlfcn.h>

namespace tarvo::internal {

namespace {

// The text goes through "%s" as an argument, so a percent sign in a module's message is printed as
// it stands and not read as a format.
void
LogLine(uint32_t level, const char *text)
{
   HostLog(level, "%s", text);
}

// Has static storage because the module is given its address, not a copy, and may call through it
// long after init returned.
const RbdHostOps kHost = {LogLine, FinishTransfer};

// The folder libtarvo.so.2.5 was loaded from: modules are taken from there only, never through
// the loader's search path.
std::string
OwnDir()
{
   // The address looked up is that of a function in this library, so dli_fname names the file this
   // code was loaded from and not the host program.
   Dl_info info;
   if (dladdr(reinterpret_cast<void *>(&RbdModule), &info) == 0 || info.dli_fname == nullptr) {
      return "";
   }
   std::string path = info.dli_fname;
   size_t slash = path.rfind('/');
   // "/opt/x/libtarvo.so.2.5" gives "/opt/x". A path without a slash gives "", which RbdModule
   // takes as folder unknown.
   return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

bool
IsRbdLocatorText(const std::string &text)
{
   // A text shorter than four characters simply compares unequal, so "" and "rb" give false
   // without throwing. The match is case-sensitive.
   return text.compare(0, 4, "rbd:") == 0;
}

const RbdModuleOps *
RbdModule(std::string *error)
{
   static std::mutex mutex;
   static const RbdModuleOps *ops = nullptr;
   static std::string why;
   std::lock_guard<std::mutex> lock(mutex);
   // After the first attempt either ops is set or why is non-empty, so a failure is remembered
   // too: later calls get the same reason, and a module installed afterwards is not seen until the
   // process restarts.
   if (ops == nullptr && why.empty()) {
      std::string dir = OwnDir();
      std::string path = (dir.empty() ? std::string(".") : dir) + "/" + kRbdModule;
      // With no folder known, dlopen is not called at all, and the "." above serves only the
      // message. RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later
      // call; RTLD_LOCAL keeps the symbols of the module and its dependencies out of the global
      // lookup.
      void *library = dir.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) {
         // dlerror may return null, which must not reach the std::string constructor.
         const char *e = dlerror();
         why = "the Ceph RBD datastore (" + path + ") does not load" +
               (e != nullptr ? std::string(": ") + e : std::string());
      } else {
         // A missing entry point and an init that returns null end in the same message. The
         // library is never closed, so the returned table stays usable for the life of the
         // process.
         auto init = reinterpret_cast<RbdModuleInit>(dlsym(library, kRbdModuleInit));
         ops = init != nullptr ? init(&kHost) : nullptr;
         if (ops == nullptr) why = path + " is not the Ceph RBD datastore of this framework";
      }
   }
   if (ops == nullptr && error != nullptr) *error = why;
   // The pointer can be used after the mutex is released, since ops is not changed again once it
   // is set.
   return ops;
}

}  // namespace tarvo::internal

namespace tarvo {

using namespace internal;

bool
IsRbdLocator(const std::string &image)
{
   return IsRbdLocatorText(image);
}

TARVO_Status
BreakRbdLock(const std::string &locator, std::vector<std::string> *holders, std::string *error)
{
   const RbdModuleOps *ops = RbdModule(error);
   if (ops == nullptr) return TARVO_NOT_SUPPORTED;
   return ops->breakLock(locator, holders, error);
}

TARVO_Status
RbdLockHolders(const std::string &locator, std::vector<std::string> *holders, std::string *error)
{
   const RbdModuleOps *ops = RbdModule(error);
   if (ops == nullptr) return TARVO_NOT_SUPPORTED;
   return ops->holders(locator, holders, error);
}

namespace {

// Runs `call` with the loaded module, or returns TARVO_NOT_SUPPORTED with the load failure in
// *error and the caller's other outputs untouched. The load mutex is already released when `call`
// runs, so a slow cluster operation does not hold up other threads. `call` finishes before this
// returns, which is why the callers' lambdas can capture by reference.
template <typename Call>
TARVO_Status
WithModule(std::string *error, Call call)
{
   const RbdModuleOps *ops = RbdModule(error);
   if (ops == nullptr) return TARVO_NOT_SUPPORTED;
   return call(ops);
}

}  // namespace

TARVO_Status
RbdObjectName(const std::string &locator, const std::string &filter, uint32_t key,
              std::string *name, std::string *error)
{
   return WithModule(error, [&](const RbdModuleOps *ops) {
      return ops->objectName(locator, filter, key, name, error);
   });
}

TARVO_Status
RbdObjectRead(const std::string &locator, const std::string &filter, uint32_t key,
              uint64_t maxBytes, const std::function<uint8_t *(uint64_t)> &buffer, uint64_t *size,
              bool *exists, std::string *error)
{
   return WithModule(error, [&](const RbdModuleOps *ops) {
      return ops->objectRead(locator, filter, key, maxBytes, buffer, size, exists, error);
   });
}

TARVO_Status
RbdObjectWrite(const std::string &locator, const std::string &filter, uint32_t key,
               const void *data, uint64_t length, std::string *error)
{
   return WithModule(error, [&](const RbdModuleOps *ops) {
      return ops->objectWrite(locator, filter, key, data, length, error);
   });
}

TARVO_Status
RbdObjectRemove(const std::string &locator, const std::string &filter, uint32_t key,
                std::string *error)
{
   return WithModule(error, [&](const RbdModuleOps *ops) {
      return ops->objectRemove(locator, filter, key, error);
   });
}

TARVO_Status
RbdRenameImage(const std::string &locator, const std::string &newName, std::string *error)
{
   return WithModule(error,
                     [&](const RbdModuleOps *ops) { return ops->rename(locator, newName, error); });
}

TARVO_Status
RbdRemoveImage(const std::string &locator, std::string *error)
{
   return WithModule(error, [&](const RbdModuleOps *ops) { return ops->remove(locator, error); });
}

// `each` returns nothing, so unlike the callback of Image::UsedExtents it cannot stop the listing
// by its result.
TARVO_Status
RbdUsedExtents(const std::string &locator, uint64_t *size,
               const std::function<void(uint64_t, uint64_t)> &each, std::string *error)
{
   return WithModule(error, [&](const RbdModuleOps *ops) {
      return ops->usedExtents(locator, size, each, error);
   });
}

bool
RbdFenced(const std::string &locator)
{
   // May itself load the module. When that fails the answer is false and the reason is dropped, so
   // false alone does not show that the cluster was asked.
   const RbdModuleOps *ops = RbdModule(nullptr);
   return ops != nullptr && ops->fenced(locator);
}

}  // namespace tarvo
