// nbdkit-tarvo-plugin.so: serves an image with its filter stack over NBD.
//
// One disk is opened for the whole server and shared by every connection (parallel thread model).
// nbdkit forks into the background after config_complete unless run in the foreground, and threads
// do not survive a fork, so nothing that starts framework threads (loading filters, opening the
// disk) happens before after_fork. config only records the image; config_complete checks it, takes
// the image lock (whose open file the forked server inherits) and opens the disk once in a child
// process, so that a disk that cannot be opened stops nbdkit before it forks.
//
// Extents come from the image's allocation map, which is what the framework's used-extent scan
// reads too. Holes are reported as reading zero only when no filter transforms the data: through
// the encryption filter an unwritten block decrypts to noise.
//
// Guest IO through the encryption filter must be whole 512-byte blocks. Clients are told so
// (block_size), and a request that is not aligned anyway is served by a read-modify-write of the
// blocks around it. Such a write holds `rmwLock` exclusively and aligned writes hold it shared, so
// an aligned write into the same block can never be lost under a read-modify-write.
//
// No C++ exception leaves a callback: every body runs inside Guard().
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include "tools/stack.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

using namespace tarvo::tools;

struct Server {
   std::string image;             // absolute path, from config
   uint32_t engineThreads = 0;    // framework IO engine threads (0: the framework's choice)
   uint8_t openFlags = 0;         // TARVO_OPEN_RDONLY with readonly=1: nothing writes the image
   Stack stack;                   // opened in after_fork
   int mapFd = -1;               // the image, for its allocation map
   bool holesReadAsZero = true;   // false when a filter transforms the data (holes decrypt to noise)
   std::shared_mutex rmwLock;
};

Server *gServer = nullptr;

template <typename F>
int Guard(const char *what, F &&body) {
   try {
      return body();
   } catch (const std::exception &e) {
      nbdkit_error("tarvo: %s: %s", what, e.what());
   } catch (...) {
      nbdkit_error("tarvo: %s: unexpected failure", what);
   }
   errno = EIO;
   return -1;
}

int ErrnoOf(TARVO_Status status) {
   switch (status) {
   case TARVO_NO_MEMORY: return ENOMEM;
   case TARVO_BAD_PARAM: case TARVO_NOT_ALIGNED: return EINVAL;
   case TARVO_READ_ONLY: return EROFS;
   case TARVO_NOT_SUPPORTED: return ENOTSUP;
   default: return EIO;
   }
}

int Failed(const char *what, uint64_t offset, TARVO_Status status) {
   nbdkit_error("tarvo: %s: %s at %lu failed: %s", gServer->image.c_str(), what,
                static_cast<unsigned long>(offset), tarvo::StatusText(status).c_str());
   nbdkit_set_error(ErrnoOf(status));
   return -1;
}

void TarvoUnload(void) {
   delete gServer;
   gServer = nullptr;
}

int TarvoConfig(const char *key, const char *value) {
   return Guard("config", [&]() -> int {
      if (gServer == nullptr) gServer = new Server;
      if (strcmp(key, "engine-threads") == 0) {
         uint64_t n = 0;
         if (!ParseSize(value, &n) || n == 0 || n > 1024) {
            nbdkit_error("tarvo: engine-threads '%s' is not a number from 1 to 1024", value);
            return -1;
         }
         gServer->engineThreads = static_cast<uint32_t>(n);
         return 0;
      }
      if (strcmp(key, "readonly") == 0) {
         gServer->openFlags = strcmp(value, "1") == 0 ? TARVO_OPEN_RDONLY : 0;
         return 0;
      }
      if (strcmp(key, "image") != 0) {
         nbdkit_error("tarvo: unknown parameter '%s' (image=PATH, engine-threads=N, readonly=1)", key);
         return -1;
      }
      char *path = nbdkit_realpath(value);
      if (path == nullptr) return -1;
      gServer->image = path;
      free(path);
      return 0;
   });
}

// Opens and closes the disk once in a child process, so that a disk that cannot be opened (a
// corrupt sidecar, a missing plug-in) stops the server here. Past this point nbdkit has forked and,
// in captive mode, would run its client against a socket that nobody ever serves. The child starts
// the framework's threads; this process stays without any until after_fork.
bool ProbeOpen(std::string *error) {
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      *error = gServer->image + ": cannot check the disk: " + strerror(errno);
      return false;
   }
   pid_t pid = fork();
   if (pid < 0) {
      *error = gServer->image + ": cannot check the disk: " + strerror(errno);
      close(fds[0]);
      close(fds[1]);
      return false;
   }
   if (pid == 0) {
      std::string text;
      Server *s = gServer;
      bool ok = LoadStack(s->image, &s->stack, &text) && OpenStack(&s->stack, s->openFlags, &text) &&
                CloseStack(&s->stack, &text);
      if (!ok && write(fds[1], text.data(), text.size()) < 0) ok = false;
      _exit(ok ? 0 : 1);
   }
   close(fds[1]);
   std::string text;
   char buf[512];
   ssize_t n;
   while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buf, static_cast<size_t>(n));
   }
   close(fds[0]);
   int status = 0;
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
   *error = text.empty() ? gServer->image + ": the disk could not be opened" : text;
   return false;
}

int TarvoConfigComplete(void) {
   return Guard("config_complete", []() -> int {
      std::string error;
      Descriptor descriptor;
      if (gServer == nullptr || gServer->image.empty()) {
         nbdkit_error("tarvo: image=PATH is required");
         return -1;
      }
      if (!CheckImage(gServer->image, &error) || !ReadDescriptor(gServer->image, &descriptor, &error) ||
          !gServer->stack.lock.Acquire(gServer->image, &error) || !ProbeOpen(&error)) {
         nbdkit_error("tarvo: %s", error.c_str());
         return -1;
      }
      return 0;
   });
}

int TarvoAfterFork(void) {
   return Guard("after_fork", []() -> int {
      std::string error;
      Server *s = gServer;
      // The lock taken in config_complete was inherited with its open file; LoadStack keeps it.
      if (s->engineThreads != 0) {
         tarvo::EngineOptions options;
         options.threads = s->engineThreads;
         tarvo::ConfigureEngine(options);
      }
      if (!LoadStack(s->image, &s->stack, &error) || !OpenStack(&s->stack, s->openFlags, &error)) {
         nbdkit_error("tarvo: %s", error.c_str());
         return -1;
      }
      s->holesReadAsZero = s->stack.Find(kEncryptionFilter) == nullptr;
      s->mapFd = open(s->image.c_str(), O_RDONLY | O_CLOEXEC);
      if (s->mapFd < 0) {
         nbdkit_error("tarvo: %s: %m", s->image.c_str());
         return -1;
      }
      return 0;
   });
}

void TarvoCleanup(void) {
   Guard("cleanup", []() -> int {
      std::string error;
      if (gServer == nullptr) return 0;
      if (!CloseStack(&gServer->stack, &error)) nbdkit_error("tarvo: %s", error.c_str());
      gServer->stack.disk.reset();
      if (gServer->mapFd >= 0) close(gServer->mapFd);
      gServer->mapFd = -1;
      return 0;
   });
}

void *TarvoOpen(int) { return gServer; }

int64_t TarvoGetSize(void *) { return static_cast<int64_t>(gServer->stack.disk->Capacity()); }

int TarvoBlockSize(void *, uint32_t *minimum, uint32_t *preferred, uint32_t *maximum) {
   *minimum = kBlockSize;
   *preferred = 4096;
   *maximum = 0xFFFFFFFF;
   return 0;
}

int TarvoCanMultiConn(void *) { return 1; }  // one shared disk: a flush covers every connection
int TarvoCanFlush(void *) { return 1; }
int TarvoCanFua(void *) { return NBDKIT_FUA_EMULATE; }
int TarvoCanExtents(void *) { return 1; }

bool Aligned(uint64_t offset, uint64_t count) { return offset % kBlockSize == 0 && count % kBlockSize == 0; }

// The whole blocks around an unaligned request.
struct Around {
   uint64_t first = 0;  // where they start
   uint64_t length = 0;
   std::unique_ptr<uint8_t[]> data;
};

// Reads the blocks around [offset, offset + count) through the stack; 0, or -1 with the error set.
int ReadAround(tarvo::Disk *disk, uint64_t offset, uint32_t count, Around *out) {
   out->first = offset / kBlockSize * kBlockSize;
   out->length = (offset + count + kBlockSize - 1) / kBlockSize * kBlockSize - out->first;
   out->data.reset(new uint8_t[out->length]);
   TARVO_Status status = GuestRead(disk, out->first, out->data.get(), out->length);
   return status == TARVO_SUCCESS ? 0 : Failed("read", out->first, status);
}

int TarvoPread(void *, void *buf, uint32_t count, uint64_t offset, uint32_t) {
   return Guard("pread", [&]() -> int {
      tarvo::Disk *disk = gServer->stack.disk.get();
      if (Aligned(offset, count)) {
         TARVO_Status status = GuestRead(disk, offset, buf, count);
         return status == TARVO_SUCCESS ? 0 : Failed("read", offset, status);
      }
      Around around;
      if (ReadAround(disk, offset, count, &around) != 0) return -1;
      memcpy(buf, around.data.get() + (offset - around.first), count);
      return 0;
   });
}

int TarvoPwrite(void *, const void *buf, uint32_t count, uint64_t offset, uint32_t) {
   return Guard("pwrite", [&]() -> int {
      tarvo::Disk *disk = gServer->stack.disk.get();
      if (Aligned(offset, count)) {
         std::shared_lock<std::shared_mutex> lock(gServer->rmwLock);
         TARVO_Status status = GuestWrite(disk, offset, buf, count);
         return status == TARVO_SUCCESS ? 0 : Failed("write", offset, status);
      }
      std::unique_lock<std::shared_mutex> lock(gServer->rmwLock);
      Around around;
      if (ReadAround(disk, offset, count, &around) != 0) return -1;
      memcpy(around.data.get() + (offset - around.first), buf, count);
      TARVO_Status status = GuestWrite(disk, around.first, around.data.get(), around.length);
      return status == TARVO_SUCCESS ? 0 : Failed("write", around.first, status);
   });
}

int TarvoFlush(void *, uint32_t) {
   return Guard("flush", []() -> int {
      // Completed writes have reached the image file; make them durable.
      TARVO_Status status = gServer->stack.disk->Flush();
      return status == TARVO_SUCCESS ? 0 : Failed("flush", 0, status);
   });
}

// Allocated stretches of the image, as the framework's used-extent scan reports them (it reads the
// same SEEK_DATA/SEEK_HOLE map).
int TarvoExtents(void *, uint32_t count, uint64_t offset, uint32_t, struct nbdkit_extents *extents) {
   return Guard("extents", [&]() -> int {
      uint64_t capacity = gServer->stack.disk->Capacity();
      uint64_t end = std::min<uint64_t>(capacity, offset + count);
      uint32_t holeType = gServer->holesReadAsZero ? (NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO) : NBDKIT_EXTENT_HOLE;
      uint64_t pos = offset;
      while (pos < end) {
         off_t data = lseek(gServer->mapFd, static_cast<off_t>(pos), SEEK_DATA);
         if (data < 0) {
            if (errno != ENXIO) {
               nbdkit_error("tarvo: %s: extents: %m", gServer->image.c_str());
               return -1;
            }
            data = static_cast<off_t>(end);
         }
         uint64_t dataStart = std::min<uint64_t>(static_cast<uint64_t>(data), end);
         if (dataStart > pos) {
            if (nbdkit_add_extent(extents, pos, dataStart - pos, holeType) != 0) return -1;
            pos = dataStart;
            if (pos >= end) break;
         }
         off_t hole = lseek(gServer->mapFd, static_cast<off_t>(pos), SEEK_HOLE);
         uint64_t holeStart = hole < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(hole), end);
         if (holeStart <= pos) holeStart = end;
         if (nbdkit_add_extent(extents, pos, holeStart - pos, 0) != 0) return -1;
         pos = holeStart;
      }
      return 0;
   });
}

struct nbdkit_plugin MakePlugin() {
   struct nbdkit_plugin p {};
   p.name = "tarvo";
   p.longname = "tarvo filtered disk";
   p.version = "2.5";
   p.description = "Serves a disk image through its tarvo filter stack (encryption, I/O control).";
   p.unload = TarvoUnload;
   p.config = TarvoConfig;
   p.config_complete = TarvoConfigComplete;
   p.config_help =
      "image=PATH          the disk image; its filter stack is read from PATH.tarvo\n"
      "engine-threads=N    threads of the framework's IO engine (default: one per core)";
   p.open = TarvoOpen;
   p.get_size = TarvoGetSize;
   p.can_flush = TarvoCanFlush;
   p.can_fua = TarvoCanFua;
   p.pread = TarvoPread;
   p.pwrite = TarvoPwrite;
   p.flush = TarvoFlush;
   p.magic_config_key = "image";
   p.can_multi_conn = TarvoCanMultiConn;
   p.can_extents = TarvoCanExtents;
   p.extents = TarvoExtents;
   p.after_fork = TarvoAfterFork;
   p.cleanup = TarvoCleanup;
   p.block_size = TarvoBlockSize;
   return p;
}

// Filled by assignment: nbdkit's struct must stay writable (plugin_init stamps its size and
// version into it) and C++ designated initialisers would have to follow its field order exactly.
struct nbdkit_plugin plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
