// The file datastore: an image file and sidecar files beside it, on a local file system.
//
// Image IO is preadv/pwritev on the calling engine thread, in batches of IOV_MAX elements,
// resuming after short transfers; a read past the end of the file reads zeros. A flush is
// fdatasync; used extents come from SEEK_DATA / SEEK_HOLE.
//
// A sidecar is the file "<image>.<filter>.<key>.sidecar" beside the image, created with mode 0600
// (O_EXCL, O_NOFOLLOW) because sidecars hold key material; an open never follows a link and takes
// only a regular file. Creating or deleting one makes the directory entry durable too (directory
// fsync), and a size change is synced before it returns, so those are durable when they return; a
// write is durable after Sync (fdatasync).
//
// A sidecar is the only copy of a disk's key. When its name is gone while a handle is still open
// (someone deleted the file), KeepLinked writes the file back at its path from the open descriptor.
#include "framework/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace tarvo::internal {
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

bool
WriteAll(int fd, const char *p, uint64_t length, uint64_t offset)
{
   uint64_t done = 0;
   while (done < length) {
      ssize_t n = pwrite(fd, p + done, size_t(length - done), off_t(offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += uint64_t(n);
   }
   return true;
}

// ---- Image --------------------------------------------------------------------------------------

class FileImage final : public ImageStore {
 public:
   FileImage(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
   ~FileImage() override
   {
      close(fd_);
   }

   const std::string &
   Name() const override
   {
      return path_;
   }

   TARVO_Status
   Submit(ImageTransfer *t) override
   {
      struct iovec iov[IOV_MAX];
      uint64_t offset = t->offset;
      uint32_t i = 0;
      while (i < t->count) {
         int n = 0;
         uint64_t batch = 0;
         while (i < t->count && n < IOV_MAX) {
            iov[n].iov_base = reinterpret_cast<void *>(uintptr_t(t->elements[i].address));
            iov[n].iov_len = size_t(t->elements[i].length);
            batch += t->elements[i].length;
            ++n;
            ++i;
         }
         TARVO_Status status = Batch(t->write, iov, n, batch, offset);
         if (status != TARVO_SUCCESS) {
            return status;
         }
         offset += batch;
      }
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Flush(const char *op) override
   {
      SlowFlush();
      if (fdatasync(fd_) != 0) {
         int err = errno;
         HostLog(TARVO_LOG_ERROR, "%s: %s: %s\n", op, path_.c_str(), strerror(err));
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Size(uint64_t *bytes) override
   {
      struct stat st;
      if (fstat(fd_, &st) != 0) {
         return TARVO_FAILURE;
      }
      *bytes = uint64_t(st.st_size);
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Resize(uint64_t bytes, const char *op) override
   {
      if (ftruncate(fd_, off_t(bytes)) != 0) {
         int err = errno;
         HostLog(TARVO_LOG_ERROR, "%s: cannot size %s: %s\n", op, path_.c_str(), strerror(err));
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }

   TARVO_Status
   NextUsed(uint64_t from, uint64_t *start, uint64_t *end, const char *op) override
   {
      off_t data = lseek(fd_, off_t(from), SEEK_DATA);
      if (data < 0) {
         int err = errno;
         if (err == ENXIO) {
            return TARVO_NOT_FOUND;
         }
         HostLog(TARVO_LOG_ERROR, "%s: image %s: %s\n", op, path_.c_str(), strerror(err));
         return TARVO_FAILURE;
      }
      uint64_t first = uint64_t(data) < from ? from : uint64_t(data);
      off_t hole = lseek(fd_, off_t(first), SEEK_HOLE);
      *start = first;
      *end = hole < 0 ? UINT64_MAX : uint64_t(hole);
      return TARVO_SUCCESS;
   }

 private:
   // Transfers one batch, resuming after short transfers. `iov` is this call's own copy.
   TARVO_Status
   Batch(bool write, struct iovec *iov, int n, uint64_t batch, uint64_t offset)
   {
      int first = 0;
      uint64_t done = 0;
      while (done < batch) {
         ssize_t r = write ? pwritev(fd_, iov + first, n - first, off_t(offset + done))
                           : preadv(fd_, iov + first, n - first, off_t(offset + done));
         if (r < 0 && errno == EINTR) {
            continue;
         }
         if (r < 0) {
            int err = errno;
            HostLog(TARVO_LOG_ERROR, "image %s: %s of %lu bytes at offset %lu failed: %s\n",
                    path_.c_str(), write ? "write" : "read", (unsigned long)batch,
                    (unsigned long)(offset + done), strerror(err));
            return TARVO_FAILURE;
         }
         if (r == 0) {
            // Past the end of the file: a short image reads as zeros.
            if (write) {
               return TARVO_FAILURE;
            }
            for (int k = first; k < n; ++k) {
               memset(iov[k].iov_base, 0, iov[k].iov_len);
            }
            break;
         }
         done += uint64_t(r);
         size_t left = size_t(r);
         while (first < n && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
         }
         if (first < n && left > 0) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
         }
      }
      return TARVO_SUCCESS;
   }

   std::string path_;
   int fd_;
};

// ---- Sidecars -----------------------------------------------------------------------------------

struct FileSidecar final : SidecarObject {
   int fd = -1;
   std::mutex relinkMutex;  // one write-back at a time when threads share the handle
};

FileSidecar *
AsFile(SidecarObject *object)
{
   return static_cast<FileSidecar *>(object);
}

class FileSidecars final : public SidecarStore {
 public:
   explicit FileSidecars(std::string imagePath) : imagePath_(std::move(imagePath)) {}

   std::string
   ObjectName(const std::string &filter, uint32_t key) override
   {
      return SidecarPath(imagePath_, filter, key);
   }

   TARVO_Status
   Create(const std::string &filter, uint32_t key, uint64_t bytes, SidecarObject **out,
          const char *op) override
   {
      std::string path = SidecarPath(imagePath_, filter, key);
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
         int err = errno;
         HostLog(TARVO_LOG_ERROR, "%s: cannot create %s: %s\n", op, path.c_str(), strerror(err));
         return TARVO_FAILURE;
      }
      // The mode is given at creation; fchmod keeps it 0600 whatever the umask left.
      if (fchmod(fd, 0600) != 0 || ftruncate(fd, off_t(bytes)) != 0 || fdatasync(fd) != 0) {
         int err = errno;
         HostLog(TARVO_LOG_ERROR, "%s: cannot size %s to %lu bytes: %s\n", op, path.c_str(),
                 (unsigned long)bytes, strerror(err));
         close(fd);
         unlink(path.c_str());
         return TARVO_FAILURE;
      }
      SyncDirectoryOf(path);
      *out = New(fd, std::move(path));
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Open(const std::string &filter, uint32_t key, SidecarObject **out, const char *op) override
   {
      std::string path = SidecarPath(imagePath_, filter, key);
      // The directory may be writable by others: never follow a link, never open a device or a
      // fifo.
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
         HostLog(TARVO_LOG_ERROR, "%s: cannot open %s: %s\n", op, path.c_str(), strerror(err));
         return TARVO_FAILURE;
      }
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
         HostLog(TARVO_LOG_ERROR, "%s: %s is not a regular file.\n", op, path.c_str());
         close(fd);
         return TARVO_FAILURE;
      }
      *out = New(fd, std::move(path));
      return TARVO_SUCCESS;
   }

   void
   Close(SidecarObject *object) override
   {
      close(AsFile(object)->fd);
      delete AsFile(object);
   }

   TARVO_Status
   Delete(const std::string &filter, uint32_t key, const char *op) override
   {
      std::string path = SidecarPath(imagePath_, filter, key);
      if (unlink(path.c_str()) != 0) {
         int err = errno;
         if (err == ENOENT) {
            return TARVO_NOT_FOUND;
         }
         HostLog(TARVO_LOG_ERROR, "%s: cannot delete %s: %s\n", op, path.c_str(), strerror(err));
         return TARVO_FAILURE;
      }
      SyncDirectoryOf(path);
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Read(SidecarObject *object, void *buffer, uint64_t length, uint64_t offset,
        const char *op) override
   {
      FileSidecar *f = AsFile(object);
      uint64_t done = 0;
      while (done < length) {
         ssize_t n = pread(f->fd, static_cast<char *>(buffer) + done, size_t(length - done),
                           off_t(offset + done));
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            HostLog(TARVO_LOG_ERROR, "%s: sidecar %s: %s\n", op, f->name.c_str(), strerror(err));
            return TARVO_FAILURE;
         }
         done += uint64_t(n);
      }
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Write(SidecarObject *object, const void *buffer, uint64_t length, uint64_t offset,
         const char *op) override
   {
      FileSidecar *f = AsFile(object);
      uint64_t done = 0;
      while (done < length) {
         ssize_t n = pwrite(f->fd, static_cast<const char *>(buffer) + done, size_t(length - done),
                            off_t(offset + done));
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            HostLog(TARVO_LOG_ERROR, "%s: sidecar %s: %s\n", op, f->name.c_str(), strerror(err));
            return TARVO_FAILURE;
         }
         done += uint64_t(n);
      }
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Sync(SidecarObject *object, const char *op) override
   {
      FileSidecar *f = AsFile(object);
      if (fdatasync(f->fd) != 0) {
         int err = errno;
         HostLog(TARVO_LOG_ERROR, "%s: sidecar %s: fdatasync: %s\n", op, f->name.c_str(),
                 strerror(err));
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }

   TARVO_Status
   Size(SidecarObject *object, uint64_t *bytes, const char *op) override
   {
      FileSidecar *f = AsFile(object);
      struct stat st;
      if (fstat(f->fd, &st) != 0) {
         int err = errno;
         if (op != nullptr) {
            HostLog(TARVO_LOG_ERROR, "%s: sidecar %s: %s\n", op, f->name.c_str(), strerror(err));
         }
         return TARVO_FAILURE;
      }
      *bytes = uint64_t(st.st_size);
      return TARVO_SUCCESS;
   }

   TARVO_Status
   SetSize(SidecarObject *object, uint64_t bytes, const char *op) override
   {
      FileSidecar *f = AsFile(object);
      if (ftruncate(f->fd, off_t(bytes)) != 0 || fdatasync(f->fd) != 0) {
         int err = errno;
         HostLog(TARVO_LOG_ERROR, "%s: sidecar %s to %lu bytes: %s\n", op, f->name.c_str(),
                 (unsigned long)bytes, strerror(err));
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }

   bool
   NameLost(SidecarObject *object) override
   {
      struct stat st;
      return !object->deletedByFilter.load() && fstat(AsFile(object)->fd, &st) == 0 &&
             st.st_nlink == 0;
   }

   // Writes the file of an open handle whose name was deleted back at its path, from the open
   // descriptor: a new file (O_EXCL, O_NOFOLLOW, 0600) that then takes the handle's descriptor
   // slot, so later writes reach the file that has the name. Nothing is done when the name still
   // has a file, or when the filter deleted it itself.
   bool
   KeepLinked(SidecarObject *object, const char *op, bool *rewritten) override
   {
      FileSidecar *sc = AsFile(object);
      *rewritten = false;
      struct stat st;
      if (sc->deletedByFilter.load() || fstat(sc->fd, &st) != 0 || st.st_nlink != 0) {
         return true;
      }
      std::lock_guard<std::mutex> lock(sc->relinkMutex);
      if (fstat(sc->fd, &st) != 0 || st.st_nlink != 0) {
         return true;  // another thread wrote it back meanwhile
      }
      HostLog(TARVO_LOG_ERROR,
              "%s: sidecar %s was deleted while its disk is open; it holds the disk's key, so it "
              "is being written back from the open file.\n",
              op, sc->name.c_str());
      int fd = open(sc->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
         int err = errno;
         HostLog(TARVO_LOG_ERROR, "%s: cannot write sidecar %s back: %s\n", op, sc->name.c_str(),
                 strerror(err));
         return false;
      }
      bool ok = fchmod(fd, 0600) == 0;
      std::vector<char> buf(1 << 20);
      uint64_t size = uint64_t(st.st_size);
      for (uint64_t at = 0; ok && at < size;) {
         ssize_t n = pread(sc->fd, buf.data(), size_t(std::min<uint64_t>(buf.size(), size - at)),
                           off_t(at));
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n <= 0) {
            ok = false;
            break;
         }
         ok = WriteAll(fd, buf.data(), uint64_t(n), at);
         at += uint64_t(n);
      }
      // The copy held key material: wipe it before the buffer goes back to the allocator.
      explicit_bzero(buf.data(), buf.size());
      ok = ok && ftruncate(fd, off_t(size)) == 0 && fdatasync(fd) == 0;
      if (!ok || dup2(fd, sc->fd) < 0) {
         int err = errno;
         HostLog(TARVO_LOG_ERROR, "%s: cannot write sidecar %s back: %s\n", op, sc->name.c_str(),
                 strerror(err));
         close(fd);
         unlink(sc->name.c_str());
         return false;
      }
      close(fd);
      SyncDirectoryOf(sc->name);
      HostLog(TARVO_LOG_ERROR, "%s: sidecar %s is back at its path.\n", op, sc->name.c_str());
      *rewritten = true;
      return true;
   }

 private:
   static FileSidecar *
   New(int fd, std::string path)
   {
      auto *f = new FileSidecar;
      f->fd = fd;
      f->name = std::move(path);
      return f;
   }

   std::string imagePath_;
};

// ---- The power-cut model's access to files ------------------------------------------------------

class FileCutTarget final : public CutTarget {
 public:
   // Reads a whole regular file of bounded size without following a link.
   bool
   ReadWhole(const std::string &path, uint64_t maxBytes, bool *exists, std::string *out) override
   {
      int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
         *exists = false;
         return errno == ENOENT;
      }
      *exists = true;
      struct stat st;
      bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= maxBytes;
      if (ok) {
         out->assign(size_t(st.st_size), '\0');
         uint64_t done = 0;
         while (ok && done < out->size()) {
            ssize_t n = pread(fd, out->data() + done, out->size() - done, off_t(done));
            if (n < 0 && errno == EINTR) {
               continue;
            }
            if (n <= 0) {
               ok = false;
               break;
            }
            done += uint64_t(n);
         }
      }
      close(fd);
      return ok;
   }

   TARVO_Status
   Rewrite(const std::string &name, bool exists, const std::string &content,
           const std::map<uint64_t, uint64_t> &touched, bool whole) override
   {
      const char *path = name.c_str();
      if (!exists) {
         if (unlink(path) != 0 && errno != ENOENT) {
            HostLog(TARVO_LOG_ERROR, "SimulatePowerCut: cannot delete %s: %s\n", path,
                    strerror(errno));
            return TARVO_FAILURE;
         }
         return TARVO_SUCCESS;
      }
      struct stat st;
      bool present = lstat(path, &st) == 0;
      if (present && !S_ISREG(st.st_mode)) {
         HostLog(TARVO_LOG_ERROR, "SimulatePowerCut: %s is not a regular file.\n", path);
         return TARVO_FAILURE;
      }
      int fd = -1;
      whole = whole || !present;
      if (whole) {
         unlink(path);
         fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      } else {
         fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
         HostLog(TARVO_LOG_ERROR, "SimulatePowerCut: cannot open %s: %s\n", path, strerror(errno));
         return TARVO_FAILURE;
      }
      bool ok = true;
      if (whole) {
         ok = WriteAll(fd, content.data(), content.size(), 0);
      } else {
         // Only what the record wrote is rewritten, so the holes of a sparse image stay holes.
         for (const auto &[start, end] : touched) {
            if (start >= content.size()) {
               break;
            }
            uint64_t stop = std::min<uint64_t>(end, content.size());
            ok = ok && WriteAll(fd, content.data() + start, stop - start, start);
         }
      }
      ok = ok && ftruncate(fd, off_t(content.size())) == 0 && fdatasync(fd) == 0;
      int err = errno;
      close(fd);
      if (!ok) {
         HostLog(TARVO_LOG_ERROR, "SimulatePowerCut: cannot rewrite %s: %s\n", path, strerror(err));
         return TARVO_FAILURE;
      }
      return TARVO_SUCCESS;
   }
};

}  // namespace

BoundDatastore
BindFileDatastore(const std::string &path, int fd)
{
   // Files of every disk are reached by path, so one target serves them all.
   // Never destroyed: the power-cut record, which outlives static destruction, keeps it.
   static const std::shared_ptr<CutTarget> &target =
       *new std::shared_ptr<CutTarget>(std::make_shared<FileCutTarget>());
   BoundDatastore out;
   out.image = std::make_unique<FileImage>(path, fd);
   out.sidecars = std::make_unique<FileSidecars>(path);
   out.cutTarget = target;
   return out;
}

TARVO_Status
DeleteFileImage(const std::string &path)
{
   if (unlink(path.c_str()) != 0) {
      int err = errno;
      if (err == ENOENT) {
         return TARVO_NOT_FOUND;
      }
      HostLog(TARVO_LOG_ERROR, "DeleteImage: cannot delete %s: %s\n", path.c_str(), strerror(err));
      return TARVO_FAILURE;
   }
   SyncDirectoryOf(path);
   return TARVO_SUCCESS;
}

}  // namespace tarvo::internal
