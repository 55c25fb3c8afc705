// Sidecar files and used-extent scans.
//
// A sidecar is the file "<image>.<filter>.<key>.sidecar" beside the image, created with mode 0600
// because sidecars hold key material. Transfers must use 4096-aligned buffers, lengths and
// offsets, and reads must lie within the file; a write completes only once it is durable
// (fdatasync), and creating or deleting a sidecar makes the directory entry durable too, so a
// crash of the host process or the machine never loses a write the filter was told is done.
//
// Scans answer from the image's allocated extents (SEEK_DATA / SEEK_HOLE) and never look further
// than one window ahead per call, as a real host's bitmap walk does: a caller must be ready for
// "nothing used up to here" answers before the next used extent.
#include "framework/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

using namespace tarvo;
using namespace tarvo::internal;

namespace {
constexpr uint64_t kSidecarMagic = 0x54564f5349444543ull;
constexpr uint64_t kScanMagic = 0x54564f5343414e21ull;
constexpr uint64_t kUnit = 4096;
constexpr uint64_t kScanWindow = 64ull << 20;
}  // namespace

struct TARVO_Sidecar {
   uint64_t magic;
   int fd;
   TARVO_Disk *layer;
   uint32_t key;
   std::string path;
};

struct TARVO_Scan {
   uint64_t magic;
   TARVO_Disk *layer;
   TARVO_HeapHandle heap;
};

namespace tarvo {

std::string SidecarPath(const std::string &imagePath, const std::string &filterName, uint32_t key) {
   return imagePath + "." + filterName + "." + std::to_string(key) + ".sidecar";
}

}  // namespace tarvo

namespace {

void SyncDirectoryOf(const std::string &path) {
   size_t slash = path.rfind('/');
   std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
   int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd >= 0) {
      fsync(fd);
      close(fd);
   }
}

TARVO_Sidecar *CheckedSidecar(TARVO_SidecarHandle sc, const char *op) {
   if (sc == nullptr || sc->magic != kSidecarMagic) {
      HostLog(TARVO_LOG_ERROR, "%s: %p is not an open sidecar.\n", op, (void *)sc);
      return nullptr;
   }
   return sc;
}

bool CheckTransfer(const TARVO_Sidecar *sc, const void *buffer, uint64_t length, uint64_t offset,
                   const char *op) {
   if (buffer == nullptr || uintptr_t(buffer) % kUnit != 0 || length % kUnit != 0 ||
       offset % kUnit != 0) {
      HostLog(TARVO_LOG_ERROR,
              "%s: sidecar %s: buffer %p, length %lu and offset %lu must all be multiples of "
              "4096.\n",
              op, sc->path.c_str(), buffer, (unsigned long)length, (unsigned long)offset);
      return false;
   }
   return true;
}

std::string PathOf(TARVO_Disk *layer, uint32_t key) {
   return SidecarPath(layer->disk->imagePath, layer->filter->name, key);
}

TARVO_SidecarHandle NewHandle(TARVO_Disk *layer, uint32_t key, int fd, std::string path) {
   auto *sc = new TARVO_Sidecar;
   sc->magic = kSidecarMagic;
   sc->fd = fd;
   sc->layer = layer;
   sc->key = key;
   sc->path = std::move(path);
   std::lock_guard<std::mutex> lock(layer->sidecarMutex);
   layer->sidecars.push_back(sc);
   return sc;
}

void DropHandle(TARVO_Sidecar *sc) {
   {
      std::lock_guard<std::mutex> lock(sc->layer->sidecarMutex);
      auto &list = sc->layer->sidecars;
      for (auto it = list.begin(); it != list.end(); ++it) {
         if (*it == sc) {
            list.erase(it);
            break;
         }
      }
   }
   close(sc->fd);
   sc->magic = 0;
   delete sc;
}

}  // namespace

namespace tarvo::internal {

void CloseLeftoverSidecars(TARVO_Disk *layer) {
   std::vector<TARVO_Sidecar *> left;
   {
      std::lock_guard<std::mutex> lock(layer->sidecarMutex);
      left = layer->sidecars;
   }
   for (TARVO_Sidecar *sc : left) {
      HostLog(TARVO_LOG_ERROR, "Disk: sidecar %s of %s was still open; closing it.\n",
              sc->path.c_str(), layer->filter->name.c_str());
      DropHandle(sc);
   }
}

}  // namespace tarvo::internal

extern "C" {

TARVO_Status TARVO_DiskSidecarCreate(TARVO_DiskHandle disk, uint32_t key, uint64_t bytes,
                                     TARVO_SidecarHandle *out) {
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskSidecarCreate");
   if (layer == nullptr || out == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarCreate, &status)) {
      return status;
   }
   std::string path = PathOf(layer, key);
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (fd < 0) {
      int err = errno;
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarCreate: cannot create %s: %s\n", path.c_str(),
              strerror(err));
      return TARVO_FAILURE;
   }
   // The mode is given at creation; fchmod keeps it 0600 whatever the umask left.
   if (fchmod(fd, 0600) != 0 || ftruncate(fd, off_t(bytes)) != 0 || fdatasync(fd) != 0) {
      int err = errno;
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarCreate: cannot size %s to %lu bytes: %s\n",
              path.c_str(), (unsigned long)bytes, strerror(err));
      close(fd);
      unlink(path.c_str());
      return TARVO_FAILURE;
   }
   SyncDirectoryOf(path);
   *out = NewHandle(layer, key, fd, path);
   return TARVO_SUCCESS;
}

TARVO_Status TARVO_DiskSidecarOpen(TARVO_DiskHandle disk, uint32_t key, TARVO_SidecarHandle *out) {
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskSidecarOpen");
   if (layer == nullptr || out == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarOpen, &status)) {
      return status;
   }
   std::string path = PathOf(layer, key);
   int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
   if (fd < 0) {
      int err = errno;
      if (err == ENOENT) {
         return TARVO_NOT_FOUND;
      }
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarOpen: cannot open %s: %s\n", path.c_str(),
              strerror(err));
      return TARVO_FAILURE;
   }
   *out = NewHandle(layer, key, fd, path);
   return TARVO_SUCCESS;
}

TARVO_Status TARVO_DiskSidecarRead(TARVO_SidecarHandle handle, void *buffer, uint64_t length,
                                   uint64_t offset) {
   TARVO_Sidecar *sc = CheckedSidecar(handle, "TARVO_DiskSidecarRead");
   if (sc == nullptr) {
      return TARVO_BAD_PARAM;
   }
   if (!CheckTransfer(sc, buffer, length, offset, "TARVO_DiskSidecarRead")) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarRead, &status)) {
      return status;
   }
   struct stat st;
   if (fstat(sc->fd, &st) != 0 || offset + length > uint64_t(st.st_size)) {
      HostLog(TARVO_LOG_ERROR,
              "TARVO_DiskSidecarRead: sidecar %s: %lu bytes at offset %lu lie past its end.\n",
              sc->path.c_str(), (unsigned long)length, (unsigned long)offset);
      return TARVO_BAD_PARAM;
   }
   uint64_t done = 0;
   while (done < length) {
      ssize_t n = pread(sc->fd, static_cast<char *>(buffer) + done, size_t(length - done),
                        off_t(offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         int err = n < 0 ? errno : EIO;
         HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarRead: sidecar %s: %s\n", sc->path.c_str(),
                 strerror(err));
         return TARVO_FAILURE;
      }
      done += uint64_t(n);
   }
   return TARVO_SUCCESS;
}

TARVO_Status TARVO_DiskSidecarWrite(TARVO_SidecarHandle handle, const void *buffer, uint64_t length,
                                    uint64_t offset) {
   TARVO_Sidecar *sc = CheckedSidecar(handle, "TARVO_DiskSidecarWrite");
   if (sc == nullptr) {
      return TARVO_BAD_PARAM;
   }
   if (!CheckTransfer(sc, buffer, length, offset, "TARVO_DiskSidecarWrite")) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarWrite, &status)) {
      return status;
   }
   NoteSidecarWrite(sc->layer->filter->name, sc->key, offset, length);
   struct iovec iov = {const_cast<void *>(buffer), size_t(length)};
   CrashPoint(CrashTarget::SidecarWrite, sc->fd, &iov, 1, offset);
   uint64_t done = 0;
   while (done < length) {
      ssize_t n = pwrite(sc->fd, static_cast<const char *>(buffer) + done, size_t(length - done),
                         off_t(offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         int err = n < 0 ? errno : EIO;
         HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarWrite: sidecar %s: %s\n", sc->path.c_str(),
                 strerror(err));
         return TARVO_FAILURE;
      }
      done += uint64_t(n);
   }
   if (fdatasync(sc->fd) != 0) {
      int err = errno;
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarWrite: sidecar %s: fdatasync: %s\n",
              sc->path.c_str(), strerror(err));
      return TARVO_FAILURE;
   }
   return TARVO_SUCCESS;
}

TARVO_Status TARVO_DiskSidecarGetSize(TARVO_SidecarHandle handle, uint64_t *bytes) {
   TARVO_Sidecar *sc = CheckedSidecar(handle, "TARVO_DiskSidecarGetSize");
   if (sc == nullptr || bytes == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarGetSize, &status)) {
      return status;
   }
   struct stat st;
   if (fstat(sc->fd, &st) != 0) {
      int err = errno;
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarGetSize: sidecar %s: %s\n", sc->path.c_str(),
              strerror(err));
      return TARVO_FAILURE;
   }
   *bytes = uint64_t(st.st_size);
   return TARVO_SUCCESS;
}

TARVO_Status TARVO_DiskSidecarSetSize(TARVO_SidecarHandle handle, uint64_t bytes) {
   TARVO_Sidecar *sc = CheckedSidecar(handle, "TARVO_DiskSidecarSetSize");
   if (sc == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarSetSize, &status)) {
      return status;
   }
   if (ftruncate(sc->fd, off_t(bytes)) != 0 || fdatasync(sc->fd) != 0) {
      int err = errno;
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarSetSize: sidecar %s to %lu bytes: %s\n",
              sc->path.c_str(), (unsigned long)bytes, strerror(err));
      return TARVO_FAILURE;
   }
   return TARVO_SUCCESS;
}

TARVO_Status TARVO_DiskSidecarClose(TARVO_SidecarHandle handle) {
   TARVO_Sidecar *sc = CheckedSidecar(handle, "TARVO_DiskSidecarClose");
   if (sc == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarClose, &status)) {
      return status;  // the handle stays open
   }
   DropHandle(sc);
   return TARVO_SUCCESS;
}

TARVO_Status TARVO_DiskSidecarDelete(TARVO_DiskHandle disk, uint32_t key) {
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskSidecarDelete");
   if (layer == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarDelete, &status)) {
      return status;
   }
   std::string path = PathOf(layer, key);
   if (unlink(path.c_str()) != 0) {
      int err = errno;
      if (err == ENOENT) {
         return TARVO_NOT_FOUND;
      }
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarDelete: cannot delete %s: %s\n", path.c_str(),
              strerror(err));
      return TARVO_FAILURE;
   }
   SyncDirectoryOf(path);
   return TARVO_SUCCESS;
}

TARVO_Status TARVO_DiskScanBegin(TARVO_DiskHandle disk, TARVO_HeapHandle heap,
                                 TARVO_ScanHandle *scan) {
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskScanBegin");
   if (layer == nullptr || scan == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::ScanBegin, &status)) {
      return status;
   }
   // The scan lives in the caller's heap, so one never ended shows up as that heap's leak.
   void *mem = heap != nullptr ? HeapAlloc(heap, sizeof(TARVO_Scan), 16, false)
                               : ::operator new(sizeof(TARVO_Scan), std::nothrow);
   if (mem == nullptr) {
      return TARVO_NO_MEMORY;
   }
   auto *s = new (mem) TARVO_Scan;
   s->magic = kScanMagic;
   s->layer = layer;
   s->heap = heap;
   *scan = s;
   return TARVO_SUCCESS;
}

void TARVO_DiskScanEnd(TARVO_ScanHandle scan) {
   if (scan == nullptr) {
      return;
   }
   if (scan->magic != kScanMagic) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskScanEnd: %p is not a scan.\n", (void *)scan);
      return;
   }
   scan->magic = 0;
   TARVO_HeapHandle heap = scan->heap;
   if (heap != nullptr) {
      HeapRelease(heap, scan);
   } else {
      ::operator delete(static_cast<void *>(scan));
   }
}

TARVO_Status TARVO_DiskExtentGetUsed(TARVO_ScanHandle scan, uint64_t *position, uint64_t *length) {
   if (scan == nullptr || scan->magic != kScanMagic || position == nullptr || length == nullptr) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskExtentGetUsed: bad scan or arguments.\n");
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::ExtentGetUsed, &status)) {
      return status;
   }
   DiskCore *d = scan->layer->disk;
   uint64_t from = *position;
   if (from >= d->capacity) {
      return TARVO_NOT_FOUND;  // nothing used from here to the end
   }
   off_t data = lseek(d->fd, off_t(from), SEEK_DATA);
   if (data < 0) {
      int err = errno;
      if (err == ENXIO) {
         return TARVO_NOT_FOUND;
      }
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskExtentGetUsed: image %s: %s\n", d->imagePath.c_str(),
              strerror(err));
      return TARVO_FAILURE;
   }
   uint64_t start = uint64_t(data) < from ? from : uint64_t(data);
   if (start >= d->capacity) {
      return TARVO_NOT_FOUND;
   }
   if (start - from > kScanWindow) {
      *position = from + kScanWindow;
      *length = 0;
      return TARVO_SUCCESS;
   }
   off_t hole = lseek(d->fd, off_t(start), SEEK_HOLE);
   uint64_t end = hole < 0 ? d->capacity : uint64_t(hole);
   if (end > d->capacity) {
      end = d->capacity;
   }
   *position = start;
   *length = end - start;
   return TARVO_SUCCESS;
}

}  // extern "C"
