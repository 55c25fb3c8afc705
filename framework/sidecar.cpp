// Sidecar files and used-extent scans.
//
// A sidecar is the file "<image>.<filter>.<key>.sidecar" beside the image, created with mode 0600
// because sidecars hold key material. Transfers must use 4096-aligned buffers, lengths and
// offsets, and reads must lie within the file; a write completes only once it is durable
// (fdatasync), and creating or deleting a sidecar makes the directory entry durable too, so a
// crash of the host process or the machine never loses a write the filter was told is done.
// Every write, size change, create and delete first makes the image durable when the filter's
// own image writes are not yet (see durability.cpp): a sidecar commit never outruns its data.
//
// A sidecar is the only copy of a disk's key. When its name is gone while a handle is still open
// (someone deleted the file), the next write, size change or close notices from the open file's
// link count, says so loudly and writes the file back at its path from the open descriptor.
//
// Scans answer from the image's allocated extents (SEEK_DATA / SEEK_HOLE) and never look further
// than one window ahead per call, as a real host's bitmap walk does: a caller must be ready for
// "nothing used up to here" answers before the next used extent.
#include "framework/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
   // The filter deleted the file itself (TARVO_DiskSidecarDelete) while this handle was open.
   std::atomic<bool> deletedByFilter{false};
   std::mutex relinkMutex;  // one write-back at a time when threads share the handle
};

struct TARVO_Scan {
   uint64_t magic;
   TARVO_Disk *layer;
   TARVO_HeapHandle heap;
};

namespace tarvo {

std::string
SidecarPath(const std::string &imagePath, const std::string &filterName, uint32_t key)
{
   return imagePath + "." + filterName + "." + std::to_string(key) + ".sidecar";
}

}  // namespace tarvo

namespace {

void
SyncDirectoryOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
   int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd >= 0) {
      fsync(fd);
      close(fd);
   }
}

TARVO_Sidecar *
CheckedSidecar(TARVO_SidecarHandle sc, const char *op)
{
   if (sc == nullptr || sc->magic != kSidecarMagic) {
      HostLog(TARVO_LOG_ERROR, "%s: %p is not an open sidecar.\n", op, (void *)sc);
      return nullptr;
   }
   return sc;
}

bool
CheckTransfer(const TARVO_Sidecar *sc, const void *buffer, uint64_t length, uint64_t offset,
              const char *op)
{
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

std::string
PathOf(TARVO_Disk *layer, uint32_t key)
{
   return SidecarPath(layer->disk->imagePath, layer->filter->name, key);
}

// Writes the file of an open handle whose name was deleted back at its path, from the open
// descriptor: a new file (O_EXCL, O_NOFOLLOW, 0600) that then takes the handle's descriptor slot,
// so later writes reach the file that has the name. Nothing is done when the name still has a
// file, or when the filter deleted it itself. False when the file is gone and could not be put back.
bool
KeepSidecarLinked(TARVO_Sidecar *sc, const char *op)
{
   struct stat st;
   if (sc->deletedByFilter.load() || fstat(sc->fd, &st) != 0 || st.st_nlink != 0) {
      return true;
   }
   std::lock_guard<std::mutex> lock(sc->relinkMutex);
   if (fstat(sc->fd, &st) != 0 || st.st_nlink != 0) {
      return true;  // another thread wrote it back meanwhile
   }
   HostLog(TARVO_LOG_ERROR,
           "%s: sidecar %s was deleted while its disk is open; it holds the disk's key, so it is "
           "being written back from the open file.\n",
           op, sc->path.c_str());
   PowerCutTouch(sc->path);
   int fd = open(sc->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      int err = errno;
      HostLog(TARVO_LOG_ERROR, "%s: cannot write sidecar %s back: %s\n", op, sc->path.c_str(),
              strerror(err));
      return false;
   }
   PowerCutCreate(sc->path, 0);
   bool ok = fchmod(fd, 0600) == 0;
   std::vector<char> buf(1 << 20);
   uint64_t size = uint64_t(st.st_size);
   for (uint64_t at = 0; ok && at < size;) {
      ssize_t n =
          pread(sc->fd, buf.data(), size_t(std::min<uint64_t>(buf.size(), size - at)), off_t(at));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         ok = false;
         break;
      }
      for (ssize_t w = 0; ok && w < n;) {
         ssize_t k = pwrite(fd, buf.data() + w, size_t(n - w), off_t(at + uint64_t(w)));
         if (k < 0 && errno == EINTR) {
            continue;
         }
         ok = k > 0;
         w += k > 0 ? k : 0;
      }
      PowerCutWrite(sc->path, buf.data(), uint64_t(n), at);
      at += uint64_t(n);
   }
   // The copy held key material: wipe it before the buffer goes back to the allocator.
   explicit_bzero(buf.data(), buf.size());
   uint64_t mark = PowerCutSyncBegin();
   ok = ok && ftruncate(fd, off_t(size)) == 0 && fdatasync(fd) == 0;
   if (ok) {
      PowerCutSyncEnd(sc->path, mark);
   }
   if (!ok || dup2(fd, sc->fd) < 0) {
      int err = errno;
      HostLog(TARVO_LOG_ERROR, "%s: cannot write sidecar %s back: %s\n", op, sc->path.c_str(),
              strerror(err));
      close(fd);
      unlink(sc->path.c_str());
      return false;
   }
   close(fd);
   SyncDirectoryOf(sc->path);
   HostLog(TARVO_LOG_ERROR, "%s: sidecar %s is back at its path.\n", op, sc->path.c_str());
   return true;
}

TARVO_SidecarHandle
NewHandle(TARVO_Disk *layer, uint32_t key, int fd, std::string path)
{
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

void
DropHandle(TARVO_Sidecar *sc)
{
   KeepSidecarLinked(sc, "TARVO_DiskSidecarClose");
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

void
CloseLeftoverSidecars(TARVO_Disk *layer)
{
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

TARVO_Status
TARVO_DiskSidecarCreate(TARVO_DiskHandle disk, uint32_t key, uint64_t bytes,
                        TARVO_SidecarHandle *out)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskSidecarCreate");
   if (layer == nullptr || out == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarCreate, &status)) {
      return status;
   }
   status = SyncImage(layer->disk, false, "TARVO_DiskSidecarCreate");
   if (status != TARVO_SUCCESS) {
      return status;
   }
   std::string path = PathOf(layer, key);
   PowerCutTouch(path);
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
   PowerCutCreate(path, bytes);
   *out = NewHandle(layer, key, fd, path);
   return TARVO_SUCCESS;
}

TARVO_Status
TARVO_DiskSidecarOpen(TARVO_DiskHandle disk, uint32_t key, TARVO_SidecarHandle *out)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskSidecarOpen");
   if (layer == nullptr || out == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarOpen, &status)) {
      return status;
   }
   std::string path = PathOf(layer, key);
   // The directory may be writable by others: never follow a link, never open a device or a fifo.
   int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      // Read-only media or another user's file: a read-only open of the disk only reads it, and
      // any write through this handle fails rather than going anywhere else.
      fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   }
   if (fd < 0) {
      int err = errno;
      if (err == ENOENT) {
         return TARVO_NOT_FOUND;
      }
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarOpen: cannot open %s: %s\n", path.c_str(),
              strerror(err));
      return TARVO_FAILURE;
   }
   struct stat st;
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarOpen: %s is not a regular file.\n", path.c_str());
      close(fd);
      return TARVO_FAILURE;
   }
   *out = NewHandle(layer, key, fd, path);
   return TARVO_SUCCESS;
}

TARVO_Status
TARVO_DiskSidecarRead(TARVO_SidecarHandle handle, void *buffer, uint64_t length, uint64_t offset)
{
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

TARVO_Status
TARVO_DiskSidecarWrite(TARVO_SidecarHandle handle, const void *buffer, uint64_t length,
                       uint64_t offset)
{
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
   if (!KeepSidecarLinked(sc, "TARVO_DiskSidecarWrite")) {
      return TARVO_FAILURE;
   }
   status = SyncImage(sc->layer->disk, false, "TARVO_DiskSidecarWrite");
   if (status != TARVO_SUCCESS) {
      return status;
   }
   NoteSidecarWrite(sc->layer->filter->name, sc->key, offset, length);
   PowerCutTouch(sc->path);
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
   PowerCutWrite(sc->path, buffer, length, offset);
   uint64_t mark = PowerCutSyncBegin();
   if (fdatasync(sc->fd) != 0) {
      int err = errno;
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarWrite: sidecar %s: fdatasync: %s\n",
              sc->path.c_str(), strerror(err));
      return TARVO_FAILURE;
   }
   PowerCutSyncEnd(sc->path, mark);
   return TARVO_SUCCESS;
}

TARVO_Status
TARVO_DiskSidecarGetSize(TARVO_SidecarHandle handle, uint64_t *bytes)
{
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

TARVO_Status
TARVO_DiskSidecarSetSize(TARVO_SidecarHandle handle, uint64_t bytes)
{
   TARVO_Sidecar *sc = CheckedSidecar(handle, "TARVO_DiskSidecarSetSize");
   if (sc == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarSetSize, &status)) {
      return status;
   }
   if (!KeepSidecarLinked(sc, "TARVO_DiskSidecarSetSize")) {
      return TARVO_FAILURE;
   }
   status = SyncImage(sc->layer->disk, false, "TARVO_DiskSidecarSetSize");
   if (status != TARVO_SUCCESS) {
      return status;
   }
   PowerCutTouch(sc->path);
   if (ftruncate(sc->fd, off_t(bytes)) != 0 || fdatasync(sc->fd) != 0) {
      int err = errno;
      HostLog(TARVO_LOG_ERROR, "TARVO_DiskSidecarSetSize: sidecar %s to %lu bytes: %s\n",
              sc->path.c_str(), (unsigned long)bytes, strerror(err));
      return TARVO_FAILURE;
   }
   PowerCutSetSize(sc->path, bytes);
   return TARVO_SUCCESS;
}

TARVO_Status
TARVO_DiskSidecarClose(TARVO_SidecarHandle handle)
{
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

TARVO_Status
TARVO_DiskSidecarDelete(TARVO_DiskHandle disk, uint32_t key)
{
   TARVO_Disk *layer = CheckedLayer(disk, "TARVO_DiskSidecarDelete");
   if (layer == nullptr) {
      return TARVO_BAD_PARAM;
   }
   TARVO_Status status = TARVO_SUCCESS;
   if (InjectFault(Fault::SidecarDelete, &status)) {
      return status;
   }
   status = SyncImage(layer->disk, false, "TARVO_DiskSidecarDelete");
   if (status != TARVO_SUCCESS) {
      return status;
   }
   std::string path = PathOf(layer, key);
   {
      // A handle the filter still has open must not bring the file back at its close.
      std::lock_guard<std::mutex> lock(layer->sidecarMutex);
      for (TARVO_Sidecar *open : layer->sidecars) {
         if (open->key == key) {
            open->deletedByFilter.store(true);
         }
      }
   }
   PowerCutTouch(path);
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
   PowerCutDelete(path);
   return TARVO_SUCCESS;
}

TARVO_Status
TARVO_DiskScanBegin(TARVO_DiskHandle disk, TARVO_HeapHandle heap, TARVO_ScanHandle *scan)
{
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

void
TARVO_DiskScanEnd(TARVO_ScanHandle scan)
{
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

TARVO_Status
TARVO_DiskExtentGetUsed(TARVO_ScanHandle scan, uint64_t *position, uint64_t *length)
{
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
