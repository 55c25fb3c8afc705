// A disk on Ceph RBD, as the framework reaches it: the locator, the connection to the cluster, the
// image with its exclusive lock, and the RADOS objects that hold the disk's sidecars and descriptor.
//
// Internal to libtarvo.so.2.5. Every call returns 0 or a negative errno as librados and librbd do,
// with the reason in words in *error where one is taken; nothing throws.
//
// Fencing: the image and every object of a disk go through one cluster handle. Once a take-over
// has blocklisted that handle, every one of its later operations fails with -ESHUTDOWN (Ceph's
// EBLOCKLISTED), image writes and sidecar writes alike, so a host that stalled and came back can
// change nothing of a disk another host took over.
#pragma once

#include <rados/librados.h>
#include <rbd/librbd.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::internal::rbd {

// "rbd:POOL/IMAGE" or "rbd:POOL/NAMESPACE/IMAGE", then ":NAME=VALUE" options as qemu's rbd driver
// writes them ("\:" for a colon inside a value). `id` (the client, default "admin") and `conf` (a
// configuration file, default what CEPH_CONF or Ceph's search path gives) are the connection's;
// every other option is a Ceph configuration option set on the connection.
struct Locator {
   std::string pool;
   std::string nspace;  // "" for the pool's default namespace
   std::string image;
   std::string id;    // client id without "client."; "" for Ceph's default
   std::string conf;  // "" for Ceph's default search
   std::vector<std::pair<std::string, std::string>> options;
};

bool IsLocator(std::string_view text);
bool ParseLocator(std::string_view text, Locator *out, std::string *error);
// "rbd:POOL[/NS]/IMAGE" with the options given, for messages and records.
std::string LocatorText(const Locator &locator);

// A librados cluster handle with one pool's IO context, connected as the locator says. CEPH_ARGS is
// honoured as Ceph's own tools honour it.
class Connection {
 public:
   static int Connect(const Locator &locator, std::unique_ptr<Connection> *out, std::string *error);
   ~Connection();
   Connection(const Connection &) = delete;
   Connection &operator=(const Connection &) = delete;

   rados_t Cluster() const { return cluster_; }
   rados_ioctx_t Pool() const { return ioctx_; }
   // This client's address as the cluster sees it ("127.0.0.1:0/123456"), for messages.
   std::string Address() const;
   uint64_t InstanceId() const;
   // Set once an operation of this handle failed with -ESHUTDOWN: the cluster blocklisted it.
   void MarkFenced() { fenced_.store(true); }
   bool Fenced() const { return fenced_.load(); }

 private:
   Connection() = default;
   std::atomic<bool> fenced_{false};
   rados_t cluster_ = nullptr;
   rados_ioctx_t ioctx_ = nullptr;
};

// Creates an image with the features a disk needs: exclusive-lock (one host at a time),
// object-map and fast-diff (the used-extent scan reads the object map instead of every object).
int CreateImage(Connection *c, const std::string &name, uint64_t size, std::string *error);
int RemoveImage(Connection *c, const std::string &name, std::string *error);
int RenameImage(Connection *c, const std::string &from, const std::string &to, std::string *error);

class Image {
 public:
   static int Open(Connection *c, const std::string &name, bool readOnly, std::unique_ptr<Image> *out,
                   std::string *error);
   ~Image();  // releases the lock, if held, and closes the image
   Image(const Image &) = delete;
   Image &operator=(const Image &) = delete;

   rbd_image_t Handle() const { return image_; }
   const std::string &Id() const { return id_; }  // stable across renames
   const std::string &Name() const { return name_; }
   int Size(uint64_t *out) const;
   int Resize(uint64_t size);

   // The exclusive lock, taken so that librbd never hands it to another client on request: a
   // second client's acquire fails at once (-EROFS, -EBUSY) and so do its writes.
   int LockExclusive(std::string *error);
   bool LockHeld() const { return locked_; }
   // The clients that hold the lock now (their addresses and cookies as librbd names them).
   int LockOwners(std::vector<std::string> *owners) const;
   // Blocklists every current holder and breaks its lock: its later writes are refused by the
   // cluster. The caller then takes the lock with LockExclusive.
   int BreakLock(std::vector<std::string> *broken, std::string *error);
   // For a read-only open: -EBUSY with the reason in words when a client other than those at
   // `own` (this process's connections) holds the exclusive lock, that is, writes the disk now.
   // librbd's managed lock has no shared mode, so a reader cannot keep a writer out; it refuses
   // to start beside one instead of reading a disk whose sidecars and image change under it.
   // The lock's owners cannot be read through a read-only handle, so they are read through a
   // writable one of `c` opened for that alone (opening it takes no lock).
   int RefuseOtherWriter(Connection *c, const std::vector<std::string> &own,
                         std::string *error) const;

   // Asynchronous IO; `done` runs once on a librbd thread with the byte count or a negative errno.
   using Done = void (*)(void *arg, int64_t result);
   int ReadV(const struct iovec *iov, int count, uint64_t offset, Done done, void *arg);
   int WriteV(const struct iovec *iov, int count, uint64_t offset, Done done, void *arg);
   int Flush(Done done, void *arg);
   int FlushWait();
   int Discard(uint64_t offset, uint64_t length, Done done, void *arg);

   // Calls `each(offset, length)` for every allocated stretch in [offset, offset + length), in
   // order. With `wholeObjects` the stretches are whole objects, read from the object map alone
   // when the image has fast-diff (no OSD op per object); without it they are exact, which costs
   // one OSD op per object listed. `each` returns false to stop the listing there.
   int UsedExtents(uint64_t offset, uint64_t length, bool wholeObjects,
                   const std::function<bool(uint64_t, uint64_t)> &each) const;
   int ObjectSize(uint64_t *out) const;

 private:
   Image() = default;
   rbd_image_t image_ = nullptr;
   std::string id_;
   std::string name_;
   std::string spec_;  // POOL/[NAMESPACE/]IMAGE
   bool locked_ = false;
};

// RADOS objects beside an image, named after the image's id so that a rename keeps them. Every
// write is one RADOS operation: atomic, and durable when it is acknowledged.
std::string SidecarObject(const std::string &imageId, const std::string &filter, uint32_t key);
std::string DescriptorObject(const std::string &imageId);

int ObjectCreate(Connection *c, const std::string &oid);  // -EEXIST when it exists
int ObjectWrite(Connection *c, const std::string &oid, const void *data, uint64_t length,
                uint64_t offset);
// Replaces the whole object in one operation (the descriptor's atomic rewrite).
int ObjectWriteFull(Connection *c, const std::string &oid, const void *data, uint64_t length);
// Creates the object holding `data`, in one operation: -EEXIST (nothing written) when it exists.
int ObjectCreateFull(Connection *c, const std::string &oid, const void *data, uint64_t length);
// Writes at `offset` of a new object, created in the same operation (-EEXIST when it exists).
int ObjectCreateWrite(Connection *c, const std::string &oid, const void *data, uint64_t length,
                      uint64_t offset);
// Bytes read (short at the end of the object), or a negative errno.
int64_t ObjectRead(Connection *c, const std::string &oid, void *data, uint64_t length,
                   uint64_t offset);
int ObjectSize(Connection *c, const std::string &oid, uint64_t *size);
int ObjectTruncate(Connection *c, const std::string &oid, uint64_t size);
int ObjectRemove(Connection *c, const std::string &oid);
// Object names in the pool (and namespace) that begin with `prefix`.
int ObjectList(Connection *c, const std::string &prefix, std::vector<std::string> *out);

// "what failed: reason in words" for a negative errno of librados or librbd.
std::string ErrorText(const std::string &what, int rc);

}  // namespace tarvo::internal::rbd
