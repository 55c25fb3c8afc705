// Sealed sidecars inside libtarvo.so.2.5: the binding at disk creation and the module that does
// the work.
//
// The cipher, the key providers and the in-place protocols (seal.cpp, see there) live in a module
// of their own, libtarvo-seal.so beside libtarvo.so.2.5, that links OpenSSL and the providers. The
// framework loads it (seal_module.cpp) only for a disk with a seal record or when a seal operation
// is asked for, so a process that never meets a sealed disk never has OpenSSL loaded on the
// framework's account: the host, not the framework, decides when libcrypto.so.3 is there (the
// filters' binding relies on that).
#pragma once

#include "framework/internal.h"
#include "framework/rbd_module.h"

namespace tarvo::internal {

// Called by Disk::Create before the disk is published: when a seal record is beside the image,
// finishes an interrupted seal or unseal, unwraps the sealing key through its provider (once) and
// puts the sealing wrapper on the disk's sidecar stack. TARVO_SUCCESS and nothing bound (nothing
// loaded) when the image has no record. A failure is logged once and kept for LastSealError().
TARVO_Status BindSealedSidecars(const DiskOptions &options, DiskCore *disk);

// What the module uses of the framework.
struct SealHost {
   void (*log)(uint32_t level, const char *format, ...);
   void (*crashPoint)(CrashTarget target, void (*writeTorn)(void *context, uint64_t bytes),
                      void *context);
   // The Ceph RBD datastore, for a disk on RBD (its record and sidecars are RADOS objects); null
   // with the reason when it does not load.
   const RbdModuleOps *(*rbd)(std::string *error);
};

// The module's operations; each is the driver API function of the same meaning (tarvo_host.h).
struct SealModule {
   TARVO_Status (*bind)(const DiskOptions &options, DiskCore *disk);
   TARVO_Status (*readState)(const std::string &imagePath, SealState *out, std::string *error);
   TARVO_Status (*seal)(const std::string &imagePath, const std::string &providerUri,
                        const KeyAccess &access, std::string *error);
   TARVO_Status (*rewrap)(const std::string &imagePath, const std::string &providerUri,
                          const KeyAccess &oldAccess, const KeyAccess &newAccess,
                          std::string *error);
   TARVO_Status (*unseal)(const std::string &imagePath, const KeyAccess &access,
                          std::string *error);
   TARVO_Status (*finish)(const std::string &imagePath, std::string *error);
   TARVO_Status (*createKey)(const std::string &providerUri, const KeyAccess &access,
                             std::string *error);
   std::string (*lastError)();
   TARVO_Status (*readAsFilterSees)(int fd, const std::string &sidecarPath, uint64_t offset,
                                    void *buffer, uint64_t length);
   // Unseals sidecar bytes of `image` in place; TARVO_NOT_FOUND when no sealed disk of it is
   // bound in this process.
   TARVO_Status (*unsealBytes)(const std::string &image, uint64_t offset, uint8_t *bytes,
                               uint64_t length);
   // The record as stored, and a record written to a disk that has none (a copy of a disk).
   TARVO_Status (*readRecord)(const std::string &image, std::string *text, bool *exists,
                              std::string *error);
   TARVO_Status (*writeNewRecord)(const std::string &image, const std::string &text,
                                  std::string *error);
};

}  // namespace tarvo::internal

// The module's one export.
extern "C" const tarvo::internal::SealModule *tarvo_seal_module(
    const tarvo::internal::SealHost *host);
