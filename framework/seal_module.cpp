// The framework's side of sealed sidecars: loads libtarvo-seal.so (seal.h) when a sealed disk or a
// seal operation first needs it, and answers what needs no key without it, so an unsealed disk
// costs one failed open() of its record and nothing is loaded for it.
#include "framework/seal.h"

#include <dlfcn.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarvo {

using namespace internal;

namespace {

constexpr const char *kModuleName = "libtarvo-seal.so";

std::atomic<const SealModule *> gModule{nullptr};
thread_local std::string tLoadError;  // why the module could not be loaded, for LastSealError
thread_local bool tModuleAsked = false;  // the last Disk::Create of this thread used the module

const RbdModuleOps *
RbdOps(std::string *error)
{
   return RbdModule(error);
}

const SealHost gHost = {HostLog, CrashPoint, RbdOps};

// The RBD record's suffix: the object "tarvo.<image id>.seal" (seal.cpp names it too).
constexpr const char *kRbdRecord = "seal";

// The module from beside this library, else from the loader's path; null with the reason.
const SealModule *
Module(std::string *error)
{
   static std::mutex mutex;
   if (const SealModule *m = gModule.load(std::memory_order_acquire)) {
      return m;
   }
   std::lock_guard<std::mutex> lock(mutex);
   if (const SealModule *m = gModule.load(std::memory_order_acquire)) {
      return m;
   }
   std::string path = kModuleName;
   Dl_info info;
   if (dladdr(reinterpret_cast<void *>(&Module), &info) != 0 && info.dli_fname != nullptr) {
      std::string own = info.dli_fname;
      size_t slash = own.rfind('/');
      if (slash != std::string::npos && access((own.substr(0, slash + 1) + kModuleName).c_str(),
                                               F_OK) == 0) {
         path = own.substr(0, slash + 1) + kModuleName;
      }
   }
   void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
   auto entry = handle == nullptr ? nullptr
                                  : reinterpret_cast<decltype(&tarvo_seal_module)>(
                                        dlsym(handle, "tarvo_seal_module"));
   if (entry == nullptr) {
      const char *why = dlerror();
      *error = std::string("the sealing module ") + kModuleName + " cannot be loaded (" +
               (why != nullptr ? why : "no reason given") +
               "); it belongs beside libtarvo.so.2.5: reinstall the framework";
      return nullptr;
   }
   // Never unloaded: disks keep wrappers whose code lives in it.
   const SealModule *m = entry(&gHost);
   gModule.store(m, std::memory_order_release);
   return m;
}

// Whether a record may be there; an error that leaves it open counts as one, so the module
// is asked and reports it.
bool
RecordExists(const std::string &imagePath)
{
   if (IsRbdLocatorText(imagePath)) {
      std::string error;
      const RbdModuleOps *ops = RbdModule(&error);
      uint64_t size = 0;
      return ops == nullptr || ops->namedSize(imagePath, kRbdRecord, &size, &error) != -ENOENT;
   }
   return access(SealRecordPath(imagePath).c_str(), F_OK) == 0 || errno != ENOENT;
}

// On RBD the disk's lock is the image's exclusive lock, which no tool holds without a disk: an
// operation on the record and sidecars takes it for its own duration.
bool
HoldForOperation(const std::string &imagePath, std::shared_ptr<void> *hold, std::string *error)
{
   if (!IsRbdLocatorText(imagePath)) return true;
   const RbdModuleOps *ops = RbdModule(error);
   return ops != nullptr && ops->hold(imagePath, hold, error) == TARVO_SUCCESS;
}

}  // namespace

namespace internal {

TARVO_Status
BindSealedSidecars(const DiskOptions &options, DiskCore *disk)
{
   tLoadError.clear();
   tModuleAsked = false;
   if (!RecordExists(options.imagePath)) {
      return TARVO_SUCCESS;
   }
   std::string error;
   const SealModule *m = Module(&error);
   if (m == nullptr) {
      tLoadError = options.imagePath + ": sealed, but " + error;
      HostLog(TARVO_LOG_ERROR, "Disk::Create: %s\n", tLoadError.c_str());
      return TARVO_REFUSED;
   }
   tModuleAsked = true;
   return m->bind(options, disk);
}

}  // namespace internal

std::string
SealRecordPath(const std::string &imagePath)
{
   if (IsRbdLocatorText(imagePath)) {
      const RbdModuleOps *ops = RbdModule(nullptr);
      return ops != nullptr ? ops->namedText(imagePath, kRbdRecord)
                            : imagePath + " object tarvo.*." + kRbdRecord;
   }
   return imagePath + ".tarvo-seal";
}

std::string
LastSealError()
{
   if (!tLoadError.empty()) {
      return tLoadError;
   }
   const SealModule *m = gModule.load(std::memory_order_acquire);
   return m != nullptr && tModuleAsked ? m->lastError() : "";
}

TARVO_Status
ReadSealState(const std::string &imagePath, SealState *out, std::string *error)
{
   if (!RecordExists(imagePath)) {
      *out = SealState{};
      return TARVO_SUCCESS;
   }
   const SealModule *m = Module(error);
   return m != nullptr ? m->readState(imagePath, out, error) : TARVO_Status(TARVO_FAILURE);
}

TARVO_Status
SealImage(const std::string &imagePath, const std::string &providerUri, const KeyAccess &access,
          std::string *error)
{
   const SealModule *m = Module(error);
   std::shared_ptr<void> hold;
   if (m != nullptr && !HoldForOperation(imagePath, &hold, error)) return TARVO_REFUSED;
   return m != nullptr ? m->seal(imagePath, providerUri, access, error) : TARVO_Status(TARVO_FAILURE);
}

TARVO_Status
RewrapImage(const std::string &imagePath, const std::string &providerUri,
            const KeyAccess &oldAccess, const KeyAccess &newAccess, std::string *error)
{
   const SealModule *m = Module(error);
   std::shared_ptr<void> hold;
   if (m != nullptr && !HoldForOperation(imagePath, &hold, error)) return TARVO_REFUSED;
   return m != nullptr ? m->rewrap(imagePath, providerUri, oldAccess, newAccess, error)
                       : TARVO_Status(TARVO_FAILURE);
}

TARVO_Status
UnsealImage(const std::string &imagePath, const KeyAccess &access, std::string *error)
{
   const SealModule *m = Module(error);
   std::shared_ptr<void> hold;
   if (m != nullptr && !HoldForOperation(imagePath, &hold, error)) return TARVO_REFUSED;
   return m != nullptr ? m->unseal(imagePath, access, error) : TARVO_Status(TARVO_FAILURE);
}

TARVO_Status
FinishInterruptedSeal(const std::string &imagePath, std::string *error)
{
   const SealModule *m = Module(error);
   std::shared_ptr<void> hold;
   if (m != nullptr && !HoldForOperation(imagePath, &hold, error)) return TARVO_REFUSED;
   return m != nullptr ? m->finish(imagePath, error) : TARVO_Status(TARVO_FAILURE);
}

TARVO_Status
CreateProviderKey(const std::string &providerUri, const KeyAccess &access, std::string *error)
{
   const SealModule *m = Module(error);
   return m != nullptr ? m->createKey(providerUri, access, error) : TARVO_Status(TARVO_FAILURE);
}

TARVO_Status
ReadSidecarAsFilterSees(int fd, const std::string &sidecarPath, uint64_t offset, void *buffer,
                        uint64_t length)
{
   if (const SealModule *m = gModule.load(std::memory_order_acquire)) {
      return m->readAsFilterSees(fd, sidecarPath, offset, buffer, length);
   }
   // No sealed disk met yet in this process: a sidecar "IMAGE.FILTER.KEY.sidecar" with a record
   // beside IMAGE is sealed and cannot be read in clear here.
   std::string stem = sidecarPath;
   for (int i = 0; i < 3 && stem.rfind('.') != std::string::npos; ++i) {
      stem.resize(stem.rfind('.'));
   }
   if (RecordExists(stem)) {
      return TARVO_REFUSED;
   }
   auto *p = static_cast<uint8_t *>(buffer);
   uint64_t done = 0;
   while (done < length) {
      ssize_t n = pread(fd, p + done, size_t(length - done), off_t(offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return TARVO_FAILURE;
      }
      done += uint64_t(n);
   }
   return TARVO_SUCCESS;
}

TARVO_Status
SidecarBytesAsFilterSees(const std::string &image, uint64_t offset, uint8_t *bytes,
                         uint64_t length)
{
   if (const SealModule *m = gModule.load(std::memory_order_acquire)) {
      TARVO_Status status = m->unsealBytes(image, offset, bytes, length);
      if (status != TARVO_NOT_FOUND) return status;
   }
   if (RecordExists(image)) {
      explicit_bzero(bytes, size_t(length));
      return TARVO_REFUSED;
   }
   return TARVO_SUCCESS;
}

TARVO_Status
ReadSealRecord(const std::string &imagePath, std::string *text, bool *exists, std::string *error)
{
   text->clear();
   *exists = false;
   if (!RecordExists(imagePath)) return TARVO_SUCCESS;
   const SealModule *m = Module(error);
   return m != nullptr ? m->readRecord(imagePath, text, exists, error) : TARVO_Status(TARVO_FAILURE);
}

TARVO_Status
WriteNewSealRecord(const std::string &imagePath, const std::string &text, std::string *error)
{
   const SealModule *m = Module(error);
   return m != nullptr ? m->writeNewRecord(imagePath, text, error) : TARVO_Status(TARVO_FAILURE);
}

}  // namespace tarvo
