// The Ceph RBD datastore is a module of its own, libtarvo-datastore-rbd.so beside libtarvo.so.2.5,
// loaded the first time a disk or an image names an "rbd:" locator. librbd and librados (and the
// OpenSSL they link) then enter only the processes that use Ceph: a host that runs file disks
// loads neither, and the encryption filter's binding still finds only the libcrypto the host
// loaded itself.
//
// The module and the framework are built from one tree by one compiler, so the datastore's C++
// types cross between them as they are; the module borrows the framework's log and transfer end
// through RbdHostOps, since nothing internal is exported from libtarvo.so.2.5.
#pragma once

#include "framework/datastore.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::internal {

struct RbdHostOps {
   void (*log)(uint32_t level, const char *text);  // one whole line, line feed included
   void (*finishTransfer)(ImageTransfer *t, TARVO_Status status);
};

struct RbdModuleOps {
   // The image of `locator` with its exclusive lock taken unless `readOnly` (a second host's open
   // fails with the holder's address); sidecars are RADOS objects in the image's pool. *name is
   // "POOL/IMAGE" for the disk's location text.
   TARVO_Status (*open)(const std::string &locator, bool readOnly, BoundDatastore *out,
                        uint64_t *bytes, std::string *name);
   TARVO_Status (*create)(const std::string &locator, uint64_t size, bool overwrite);
   TARVO_Status (*breakLock)(const std::string &locator, std::vector<std::string> *holders,
                             std::string *error);
   TARVO_Status (*holders)(const std::string &locator, std::vector<std::string> *holders,
                           std::string *error);
   // The disk's RADOS objects (see the driver API's RbdObject* calls); `filter` "" is the
   // descriptor.
   TARVO_Status (*objectName)(const std::string &locator, const std::string &filter, uint32_t key,
                              std::string *name, std::string *error);
   TARVO_Status (*objectRead)(const std::string &locator, const std::string &filter, uint32_t key,
                              uint64_t maxBytes, const std::function<uint8_t *(uint64_t)> &buffer,
                              uint64_t *size, bool *exists, std::string *error);
   TARVO_Status (*objectWrite)(const std::string &locator, const std::string &filter, uint32_t key,
                               const void *data, uint64_t length, std::string *error);
   TARVO_Status (*objectRemove)(const std::string &locator, const std::string &filter,
                                uint32_t key, std::string *error);
   TARVO_Status (*rename)(const std::string &locator, const std::string &newName,
                          std::string *error);
   TARVO_Status (*remove)(const std::string &locator, std::string *error);
   TARVO_Status (*usedExtents)(const std::string &locator, uint64_t *size,
                               const std::function<void(uint64_t, uint64_t)> &each,
                               std::string *error);
   bool (*fenced)(const std::string &locator);

   // Objects "tarvo.<image id>.SUFFIX" of the disk, for the sealing module: its record ("seal")
   // and the temporaries of its in-place conversions. Through the connection of this process's
   // open disk (or held lock) of `locator` while one lives, so a fenced host is refused here too.
   // Each returns a byte count or 0, or a negative errno (-ENOENT: no such object) with the
   // reason in *error; each write is one RADOS operation, atomic and durable when it returns.
   int64_t (*namedRead)(const std::string &locator, const std::string &suffix, void *data,
                        uint64_t length, uint64_t offset, std::string *error);
   // `full`: replaces the whole object with `data` (offset 0). `create`: the object must not
   // exist and is created by the same operation (-EEXIST, nothing written, when it does).
   int (*namedWrite)(const std::string &locator, const std::string &suffix, const void *data,
                     uint64_t length, uint64_t offset, bool full, bool create, std::string *error);
   int (*namedSize)(const std::string &locator, const std::string &suffix, uint64_t *size,
                    std::string *error);
   int (*namedTruncate)(const std::string &locator, const std::string &suffix, uint64_t size,
                        std::string *error);
   int (*namedRemove)(const std::string &locator, const std::string &suffix, std::string *error);
   // The suffixes of every such object of the disk (a listing of the pool).
   int (*namedList)(const std::string &locator, std::vector<std::string> *suffixes,
                    std::string *error);
   // The object's name in messages ("rbd:POOL/IMAGE object tarvo.ID.SUFFIX").
   std::string (*namedText)(const std::string &locator, const std::string &suffix);
   // Takes the disk's lock (the image's exclusive lock, as an open disk does) without binding a
   // disk, for operations on its objects alone; released when *hold is dropped. TARVO_REFUSED,
   // with the holder in *error, when another client holds it.
   TARVO_Status (*hold)(const std::string &locator, std::shared_ptr<void> *hold,
                        std::string *error);
};

using RbdModuleInit = const RbdModuleOps *(*)(const RbdHostOps *host);
inline constexpr const char *kRbdModule = "libtarvo-datastore-rbd.so";
inline constexpr const char *kRbdModuleInit = "tarvo_rbd_datastore_init";

bool IsRbdLocatorText(const std::string &text);
// The module's operations, loaded once from the framework's own folder; null (with the reason in
// *error) when it is not installed or does not load.
const RbdModuleOps *RbdModule(std::string *error);

}  // namespace tarvo::internal
