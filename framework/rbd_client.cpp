// The RBD datastore's reach into the cluster: locators, connection, image, lock, objects.
#include "framework/rbd_client.h"

#include <cerrno>
#include <cstring>
#include <rbd/features.h>

namespace tarvo::internal::rbd {

namespace {

// Wraps librados and librbd for the datastore. A text locator is parsed into a Locator, Connect
// turns that into a cluster handle and a pool context, and the images and plain objects are all
// reached through that context. Image reads, writes, flushes and discards are asynchronous and
// share Submit and Forward, while the object calls block. Failures come back as negative errno
// values, which ErrorText puts into words where a call takes an `error` string. Images must be
// closed before the Connection they were opened on is destroyed.
constexpr std::string_view kPrefix = "rbd:";

// A completion that forwards librbd's result to the caller's function.
struct Pending {
   // Allocated by Submit for one request and freed by whichever side ends it: Forward on
   // completion, Submit if the request did not start.
   Image::Done done;
   void *arg;
};

// Called by librbd, on a thread of its choosing, when the request has finished. Everything is
// copied out and freed before `done` runs, so `done` may start new requests or tear down its own
// state.
void
Forward(rbd_completion_t c, void *arg)
{
   auto *p = static_cast<Pending *>(arg);
   int64_t result = rbd_aio_get_return_value(c);
   rbd_aio_release(c);
   Image::Done done = p->done;
   void *doneArg = p->arg;
   delete p;
   done(doneArg, result);
}

// After a negative return `done` is not called and the caller must handle the error itself;
// otherwise the result arrives through `done`, possibly before this returns. `start` runs before
// the return, so the callers' lambdas may capture their arguments by reference.
int
Submit(Image::Done done, void *arg, const std::function<int(rbd_completion_t)> &start)
{
   auto *p = new Pending{done, arg};
   rbd_completion_t c = nullptr;
   int rc = rbd_aio_create_completion(p, Forward, &c);
   if (rc < 0) {
      delete p;
      return rc;
   }
   rc = start(c);
   // The request was not queued, so Forward will not run for it and the completion and its Pending
   // are freed here.
   if (rc < 0) {
      rbd_aio_release(c);
      delete p;
   }
   return rc;
}

// '/' separates the parts of a locator and '@' marks a snapshot in RBD image names. The cast keeps
// bytes of 0x80 and above from counting as control characters: as a signed char, 0xC3 is -61 and
// would be below 0x20.
bool
ValidName(std::string_view name)
{
   if (name.empty() || name.size() > 255) return false;
   for (char ch : name) {
      if (ch == '/' || ch == '@' || static_cast<unsigned char>(ch) < 0x20) return false;
   }
   return true;
}

}  // namespace

// substr stops at the end of the text, so anything shorter than the prefix just compares unequal.
bool
IsLocator(std::string_view text)
{
   return text.substr(0, kPrefix.size()) == kPrefix;
}

// Works in three steps: unescape and split at colons, split the first field at slashes, then read
// the other fields as options. When it returns false, `*out` may already hold some of the parts.
bool
ParseLocator(std::string_view text, Locator *out, std::string *error)
{
   *out = Locator{};
   if (!IsLocator(text)) {
      *error = "'" + std::string(text) + "' is not an RBD locator (rbd:POOL/IMAGE)";
      return false;
   }
   // Split at unescaped colons; "\:" and "\\" stand for a colon and a backslash.
   std::vector<std::string> fields(1);
   // Example: `rbd:p/i:conf=/a\:b` gives the fields "p/i" and "conf=/a:b". A backslash takes
   // whatever character follows it literally, and a lone one at the very end is kept as it is.
   for (size_t i = kPrefix.size(); i < text.size(); ++i) {
      char ch = text[i];
      if (ch == '\\' && i + 1 < text.size()) {
         fields.back() += text[++i];
      } else if (ch == ':') {
         fields.emplace_back();
      } else {
         fields.back() += ch;
      }
   }
   const std::string &where = fields[0];
   std::vector<std::string> parts;
   size_t start = 0;
   // Empty parts are kept, so "p//i" has three parts with an empty namespace and is refused below
   // instead of passing as "p/i".
   for (;;) {
      size_t slash = where.find('/', start);
      parts.push_back(where.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
   }
   if (parts.size() == 2) {
      out->pool = parts[0];
      out->image = parts[1];
   } else if (parts.size() == 3) {
      out->pool = parts[0];
      out->nspace = parts[1];
      out->image = parts[2];
   } else {
      *error = "'" + std::string(text) + "' is not rbd:POOL/IMAGE or rbd:POOL/NAMESPACE/IMAGE";
      return false;
   }
   if (!ValidName(out->pool) || !ValidName(out->image) ||
       (parts.size() == 3 && !ValidName(out->nspace))) {
      *error = "'" + std::string(text) +
               "' names no pool or image (names are 1 to 255 characters without '/' or '@'; "
               "snapshots are not disks)";
      return false;
   }
   // The first '=' divides name and value, so "k=a=b" sets k to "a=b" and "k=" sets an empty
   // value. Of a repeated id or conf the last one counts; other options are all kept in order and
   // applied in that order by Connect.
   for (size_t i = 1; i < fields.size(); ++i) {
      const std::string &f = fields[i];
      size_t eq = f.find('=');
      if (eq == std::string::npos || eq == 0) {
         *error = "option '" + f + "' of '" + std::string(text) + "' is not NAME=VALUE";
         return false;
      }
      std::string name = f.substr(0, eq), value = f.substr(eq + 1);
      if (name == "id") {
         out->id = value;
      } else if (name == "conf") {
         out->conf = value;
      } else {
         out->options.emplace_back(name, value);
      }
   }
   return true;
}

// Writes id and conf ahead of the other options, whatever order they were parsed in, and escapes
// the values, so a conf of "/a:b" appears as `:conf=/a\:b`.
std::string
LocatorText(const Locator &l)
{
   std::string text = std::string(kPrefix) + l.pool + "/";
   if (!l.nspace.empty()) text += l.nspace + "/";
   text += l.image;
   auto escaped = [](const std::string &v) {
      std::string r;
      for (char ch : v) {
         if (ch == ':' || ch == '\\') r += '\\';
         r += ch;
      }
      return r;
   };
   if (!l.id.empty()) text += ":id=" + escaped(l.id);
   if (!l.conf.empty()) text += ":conf=" + escaped(l.conf);
   for (const auto &[name, value] : l.options) text += ":" + name + "=" + escaped(value);
   return text;
}

// Takes the code with either sign, so -ENOENT and ENOENT read the same. The codes with a special
// meaning on a cluster get their own words and the rest fall back to strerror.
std::string
ErrorText(const std::string &what, int rc)
{
   int e = rc < 0 ? -rc : rc;
   std::string reason;
   switch (e) {
      // The code a client gets from Ceph once it has been blocklisted.
      case ESHUTDOWN:
         reason = "this host was fenced off the disk (another host took it over)";
         break;
      case EROFS:
      case EBUSY:
         reason = "another host holds the disk's lock";
         break;
      case ENOENT:
         reason = "no such pool, image or object";
         break;
      case EPERM:
      case EACCES:
         reason = "the cluster refused this client (check its id and keyring)";
         break;
      case ETIMEDOUT:
         reason = "the cluster did not answer in time";
         break;
      default:
         reason = strerror(e);
   }
   return what + ": " + reason;
}

// ---- Connection ---------------------------------------------------------------------------------

int
Connection::Connect(const Locator &l, std::unique_ptr<Connection> *out, std::string *error)
{
   // Owns the handles as they are made, so each early return below releases whatever exists so far
   // through the destructor.
   std::unique_ptr<Connection> c(new Connection());
   // Without an id the client is "client.admin", the usual Ceph default.
   std::string who = "client." + (l.id.empty() ? std::string("admin") : l.id);
   int rc = rados_create2(&c->cluster_, "ceph", who.c_str(), 0);
   if (rc < 0) {
      // Nothing was created, and a null handle makes the destructor skip the shutdown.
      c->cluster_ = nullptr;
      *error = ErrorText("cannot make a cluster handle for " + who, rc);
      return rc;
   }
   // A null path makes librados look in its default places.
   rc = rados_conf_read_file(c->cluster_, l.conf.empty() ? nullptr : l.conf.c_str());
   if (rc < 0) {
      *error = ErrorText(l.conf.empty() ? std::string("cannot read the Ceph configuration "
                                                      "(CEPH_CONF or /etc/ceph/ceph.conf)")
                                        : "cannot read the Ceph configuration " + l.conf,
                         rc);
      return rc;
   }
   // No write-back cache in this client: an acknowledged write must already be on the OSDs (the
   // crash model and the sidecar commits rely on it), and a fenced host's write must fail at once
   // rather than be acknowledged from memory. A locator's own rbd_cache option still wins.
   rados_conf_set(c->cluster_, "rbd_cache", "false");
   // Settings are applied from general to specific and a later one wins: configuration file, the
   // cache setting above, CEPH_ARGS, then the locator's options.
   rc = rados_conf_parse_env(c->cluster_, nullptr);  // CEPH_ARGS
   if (rc < 0) {
      *error = ErrorText("cannot use CEPH_ARGS", rc);
      return rc;
   }
   // Has to come before rados_connect, which uses settings such as the monitor addresses and the
   // key.
   for (const auto &[name, value] : l.options) {
      rc = rados_conf_set(c->cluster_, name.c_str(), value.c_str());
      if (rc < 0) {
         *error = ErrorText("cannot set the Ceph option " + name, rc);
         return rc;
      }
   }
   rc = rados_connect(c->cluster_);
   if (rc < 0) {
      *error = ErrorText("cannot connect to the Ceph cluster as " + who, rc);
      return rc;
   }
   rc = rados_ioctx_create(c->cluster_, l.pool.c_str(), &c->ioctx_);
   if (rc < 0) {
      c->ioctx_ = nullptr;
      *error = ErrorText("cannot open the pool " + l.pool, rc);
      return rc;
   }
   // Set on the pool context, so it covers the images and the plain objects alike.
   if (!l.nspace.empty()) rados_ioctx_set_namespace(c->ioctx_, l.nspace.c_str());
   *out = std::move(c);
   return 0;
}

// The pool context belongs to the cluster handle and has to go first.
Connection::~Connection()
{
   if (ioctx_ != nullptr) rados_ioctx_destroy(ioctx_);
   if (cluster_ != nullptr) rados_shutdown(cluster_);
}

// The list is allocated by librados, so it is copied and handed back to be freed. A failure gives
// words in place of an address, fit for a message.
std::string
Connection::Address() const
{
   char *addrs = nullptr;
   if (rados_getaddrs(cluster_, &addrs) < 0 || addrs == nullptr) return "an unknown address";
   std::string text = addrs;
   rados_buffer_free(addrs);
   return text;
}

uint64_t
Connection::InstanceId() const
{
   return rados_get_instance_id(cluster_);
}

// Names the features outright, so the cluster's default set does not decide them. LockExclusive
// refuses an image without the exclusive lock; fast diff needs the object map, which in turn needs
// that lock, and the two speed up UsedExtents.
int
CreateImage(Connection *c, const std::string &name, uint64_t size, std::string *error)
{
   rbd_image_options_t opts;
   rbd_image_options_create(&opts);
   uint64_t features = RBD_FEATURE_LAYERING | RBD_FEATURE_EXCLUSIVE_LOCK | RBD_FEATURE_OBJECT_MAP |
                       RBD_FEATURE_FAST_DIFF;
   int rc = rbd_image_options_set_uint64(opts, RBD_IMAGE_OPTION_FEATURES, features);
   // Skipped when setting the features failed; the options are destroyed either way.
   if (rc == 0) rc = rbd_create4(c->Pool(), name.c_str(), size, opts);
   rbd_image_options_destroy(opts);
   if (rc < 0) {
      *error = rc == -EEXIST ? "the RBD image " + name + " exists already"
                             : ErrorText("cannot create the RBD image " + name, rc);
   }
   return rc;
}

int
RemoveImage(Connection *c, const std::string &name, std::string *error)
{
   int rc = rbd_remove(c->Pool(), name.c_str());
   if (rc < 0) *error = ErrorText("cannot remove the RBD image " + name, rc);
   return rc;
}

// One pool context serves both names, so the image stays in its pool and namespace. Its id does
// not change, so objects named after the id still belong to it.
int
RenameImage(Connection *c, const std::string &from, const std::string &to, std::string *error)
{
   int rc = rbd_rename(c->Pool(), from.c_str(), to.c_str());
   if (rc < 0) *error = ErrorText("cannot rename the RBD image " + from + " to " + to, rc);
   return rc;
}

// ---- Image --------------------------------------------------------------------------------------

int
Image::Open(Connection *c, const std::string &name, bool readOnly, std::unique_ptr<Image> *out,
            std::string *error)
{
   std::unique_ptr<Image> img(new Image());
   img->name_ = name;
   int rc = readOnly ? rbd_open_read_only(c->Pool(), name.c_str(), &img->image_, nullptr)
                     : rbd_open(c->Pool(), name.c_str(), &img->image_, nullptr);
   if (rc < 0) {
      // Tells the destructor that there is no image to close.
      img->image_ = nullptr;
      *error = ErrorText("cannot open the RBD image " + name, rc);
      return rc;
   }
   // The id, not the name, goes into the names of the sidecar and descriptor objects. A buffer too
   // small for it makes rbd_get_id fail rather than cut it short.
   char id[128] = {};
   rc = rbd_get_id(img->image_, id, sizeof id);
   if (rc < 0) {
      *error = ErrorText("cannot read the id of the RBD image " + name, rc);
      return rc;
   }
   img->id_ = id;
   // The pool (and namespace) as the rbd command names the image, for advice given in words.
   char pool[256] = {};
   // The bare name stands if the pool's name cannot be read, since spec_ is only wording and no
   // reason to fail the open.
   img->spec_ = name;
   // The buffers start zeroed and one byte is held back, so the text is terminated whatever its
   // length. Pool "p", namespace "n" and image "i" give "p/n/i"; without a namespace it is "p/i".
   if (rados_ioctx_get_pool_name(c->Pool(), pool, sizeof pool - 1) > 0) {
      char ns[256] = {};
      int n = rados_ioctx_get_namespace(c->Pool(), ns, sizeof ns - 1);
      img->spec_ = std::string(pool) + "/" + (n > 0 ? std::string(ns) + "/" : "") + name;
   }
   *out = std::move(img);
   return 0;
}

// The lock is given back before the image is closed, and only if LockExclusive took it through
// this handle.
Image::~Image()
{
   if (image_ == nullptr) return;
   if (locked_) rbd_lock_release(image_);
   rbd_close(image_);
}

int
Image::Size(uint64_t *out) const
{
   return rbd_get_size(image_, out);
}

// Leaves `*out` alone on failure.
int
Image::ObjectSize(uint64_t *out) const
{
   rbd_image_info_t info;
   int rc = rbd_stat(image_, &info, sizeof info);
   if (rc >= 0) *out = info.obj_size;
   return rc;
}

int
Image::Resize(uint64_t size)
{
   return rbd_resize(image_, size);
}

int
Image::LockExclusive(std::string *error)
{
   // A lock someone holds is never asked for: librbd would break the lock of a holder whose watch
   // has lapsed (a host that died or hangs) on its own after half a minute, and a take-over must be
   // explicit, with that host fenced first (BreakLock).
   // Without the exclusive-lock feature librbd has no lock to take (EINVAL): nothing would keep a
   // second host from writing the image beside this one, so it is refused in those words.
   uint64_t features = 0;
   // If the features cannot be read, this check is passed over and the calls below report the
   // trouble.
   if (rbd_get_features(image_, &features) == 0 && (features & RBD_FEATURE_EXCLUSIVE_LOCK) == 0) {
      *error = "the RBD image " + spec_ +
               " lacks the exclusive-lock feature, which keeps a second host from writing it: "
               "enable it with 'rbd feature enable " + spec_ +
               " exclusive-lock' (and 'rbd feature enable " + spec_ +
               " object-map,fast-diff' for a fast scan of the used extents)";
      return -EINVAL;
   }
   std::vector<std::string> owners;
   // Any listed owner counts as busy, this client included, so the lock is to be taken once,
   // before anything else makes this client the owner.
   int rc = LockOwners(&owners);
   if (rc == 0 && !owners.empty()) rc = -EBUSY;
   if (rc == 0) rc = rbd_lock_acquire(image_, RBD_LOCK_MODE_EXCLUSIVE);
   if (rc < 0) {
      // Another client may take the lock between the look above and the acquire; asking again
      // finds its name for the message.
      if (owners.empty()) LockOwners(&owners);
      std::string holder = owners.empty() ? std::string("another client") : owners[0];
      *error = rc == -EROFS || rc == -EBUSY
                   ? "the RBD image " + name_ + " is in use by " + holder +
                         " (another host serves or converts it: stop it there; if that host is "
                         "dead or hung, take the disk over, which fences that host off first)"
                   : ErrorText("cannot lock the RBD image " + name_, rc);
      return rc;
   }
   // Makes the destructor release the lock.
   locked_ = true;
   return 0;
}

// An unlocked image is a success with an empty list, so callers must test the list as well as the
// return value.
int
Image::LockOwners(std::vector<std::string> *owners) const
{
   owners->clear();
   rbd_lock_mode_t mode;
   char *list[8] = {};
   // Capacity on the way in, number of owners on the way out. An exclusive lock has one holder, so
   // eight slots leave room.
   size_t count = 8;
   int rc = rbd_lock_get_owners(image_, &mode, list, &count);
   if (rc == -ENOENT) return 0;  // nobody holds it
   if (rc < 0) return rc;
   // The strings are copied first because the cleanup call frees them.
   for (size_t i = 0; i < count; ++i) owners->push_back(list[i]);
   rbd_lock_get_owners_cleanup(list, count);
   return 0;
}

// Breaks the locks found at the start and does not take the lock itself; LockExclusive is the next
// step for that. After a failure `broken` still names the owners dealt with before it.
int
Image::BreakLock(std::vector<std::string> *broken, std::string *error)
{
   broken->clear();
   std::vector<std::string> owners;
   int rc = LockOwners(&owners);
   if (rc < 0) {
      *error = ErrorText("cannot read who holds the RBD image " + name_, rc);
      return rc;
   }
   for (const std::string &owner : owners) {
      // Breaking an exclusive lock blocklists its holder first, so nothing it sends from now on
      // reaches the image.
      rc = rbd_lock_break(image_, RBD_LOCK_MODE_EXCLUSIVE, owner.c_str());
      // -ENOENT means the holder let go in the meantime. That is as good as a break, and the owner
      // is listed in `broken` all the same.
      if (rc < 0 && rc != -ENOENT) {
         *error = ErrorText("cannot break the lock of " + owner + " on the RBD image " + name_, rc);
         return rc;
      }
      broken->push_back(owner);
   }
   return 0;
}

// Passes when nobody holds the lock or when every holder matches an entry of `own`; otherwise
// returns -EBUSY and names the holder. It only looks and takes no lock, so another host may start
// writing right after it.
int
Image::RefuseOtherWriter(Connection *c, const std::vector<std::string> &own,
                         std::string *error) const
{
   std::unique_ptr<Image> probe;
   int rc = Open(c, name_, false, &probe, error);
   if (rc < 0) return rc;
   std::vector<std::string> owners;
   rc = probe->LockOwners(&owners);
   // Closed before the answer is judged, so no second handle stays open on any path.
   probe.reset();
   if (rc < 0) {
      *error = ErrorText("cannot read who holds the RBD image " + name_, rc);
      return rc;
   }
   for (const std::string &owner : owners) {
      bool ours = false;
      for (const std::string &address : own) {
         // Either text may carry more than the other, such as "[x/7]" against "x/7", so
         // containment is tried both ways. Empty strings are left out because find() locates them
         // in any text, which would make every holder ours.
         ours |= !address.empty() && !owner.empty() &&
                 (owner.find(address) != std::string::npos || address.find(owner) != std::string::npos);
      }
      if (ours) continue;
      *error = "the RBD image " + name_ + " is in use by " + owner +
               " (another host writes it: what it changes would tear under this read; read it "
               "through that host's server or stop it there; if that host is dead or hung, take "
               "the disk over, which fences it off first)";
      return -EBUSY;
   }
   return 0;
}

// The buffers must stay valid until `done` runs. It receives the number of bytes read or a
// negative errno.
int
Image::ReadV(const struct iovec *iov, int count, uint64_t offset, Done done, void *arg)
{
   return Submit(done, arg,
                 [&](rbd_completion_t c) { return rbd_aio_readv(image_, iov, count, offset, c); });
}

// The buffers must be left unchanged until `done` runs, as the data may be sent after this
// returns.
int
Image::WriteV(const struct iovec *iov, int count, uint64_t offset, Done done, void *arg)
{
   return Submit(done, arg,
                 [&](rbd_completion_t c) { return rbd_aio_writev(image_, iov, count, offset, c); });
}

// Covers the writes that completed before it; one still in flight has to be waited for first if it
// is to be included.
int
Image::Flush(Done done, void *arg)
{
   return Submit(done, arg, [&](rbd_completion_t c) { return rbd_aio_flush(image_, c); });
}

// The blocking form, for callers that have no completion function to offer.
int
Image::FlushWait()
{
   return rbd_flush(image_);
}

int
Image::Discard(uint64_t offset, uint64_t length, Done done, void *arg)
{
   return Submit(done, arg,
                 [&](rbd_completion_t c) { return rbd_aio_discard(image_, offset, length, c); });
}

// Walks the allocated ranges in the given span and passes each to `each` until that returns false.
// With wholeObjects the answer comes per object, which lets librbd use the object map but may
// report more than was written: one small write marks its whole object as used.
int
Image::UsedExtents(uint64_t offset, uint64_t length, bool wholeObjects,
                   const std::function<bool(uint64_t, uint64_t)> &each) const
{
   // Carries the function through librbd's void pointer. The iteration ends before this method
   // returns, so a pointer to the stack is enough.
   struct Ctx {
      const std::function<bool(uint64_t, uint64_t)> *each;
   } ctx{&each};
   // librbd ends the iteration on the first negative return and hands that value back.
   constexpr int kStopped = -ECANCELED;
   auto cb = [](uint64_t off, size_t len, int exists, void *arg) -> int {
      // Ranges reported as not existing are holes and are skipped without asking `each`.
      if (exists && !(*static_cast<Ctx *>(arg)->each)(off, len)) return kStopped;
      return 0;
   };
   int rc =
       rbd_diff_iterate2(image_, nullptr, offset, length, 1, wholeObjects ? 1 : 0, cb, &ctx);
   // Stopping early was the caller's wish and counts as success.
   return rc == kStopped ? 0 : rc;
}

// ---- Objects ------------------------------------------------------------------------------------

std::string
SidecarObject(const std::string &imageId, const std::string &filter, uint32_t key)
{
   // Id "ab", filter "enc" and key 0 give "tarvo.ab.enc.0.sidecar". When listing by prefix,
   // include the dot after the id, or "tarvo.ab" also finds the objects of image "abc".
   return "tarvo." + imageId + "." + filter + "." + std::to_string(key) + ".sidecar";
}

std::string
DescriptorObject(const std::string &imageId)
{
   return "tarvo." + imageId + ".descriptor";
}

// Fails with -EEXIST if the object is there, so of two hosts creating it at once only one
// succeeds.
int
ObjectCreate(Connection *c, const std::string &oid)
{
   rados_write_op_t op = rados_create_write_op();
   rados_write_op_create(op, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
   int rc = rados_write_op_operate(op, c->Pool(), oid.c_str(), nullptr, 0);
   rados_release_write_op(op);
   return rc;
}

// Changes just the given range and creates the object if it does not exist.
int
ObjectWrite(Connection *c, const std::string &oid, const void *data, uint64_t length,
            uint64_t offset)
{
   return rados_write(c->Pool(), oid.c_str(), static_cast<const char *>(data), length, offset);
}

// Replaces the whole content in one step: a longer old object is cut to `length`, and a reader
// sees either the old or the new content.
int
ObjectWriteFull(Connection *c, const std::string &oid, const void *data, uint64_t length)
{
   return rados_write_full(c->Pool(), oid.c_str(), static_cast<const char *>(data), length);
}

// Creation and content are one operation, so no one can find the object empty in between, as they
// could after ObjectCreate followed by a write.
int
ObjectCreateFull(Connection *c, const std::string &oid, const void *data, uint64_t length)
{
   rados_write_op_t op = rados_create_write_op();
   rados_write_op_create(op, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
   rados_write_op_write_full(op, static_cast<const char *>(data), length);
   int rc = rados_write_op_operate(op, c->Pool(), oid.c_str(), nullptr, 0);
   rados_release_write_op(op);
   return rc;
}

// Like ObjectCreateFull, but the data starts at `offset` and the bytes before it read as zeros:
// 512 bytes at 4096 make an object of 4608 bytes.
int
ObjectCreateWrite(Connection *c, const std::string &oid, const void *data, uint64_t length,
                  uint64_t offset)
{
   rados_write_op_t op = rados_create_write_op();
   rados_write_op_create(op, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
   rados_write_op_write(op, static_cast<const char *>(data), length, offset);
   int rc = rados_write_op_operate(op, c->Pool(), oid.c_str(), nullptr, 0);
   rados_release_write_op(op);
   return rc;
}

// Returns the number of bytes read, which is less than `length` where the object ends early, so
// callers must compare the two.
int64_t
ObjectRead(Connection *c, const std::string &oid, void *data, uint64_t length, uint64_t offset)
{
   return rados_read(c->Pool(), oid.c_str(), static_cast<char *>(data), length, offset);
}

int
ObjectSize(Connection *c, const std::string &oid, uint64_t *size)
{
   // Fetched along with the size and dropped.
   time_t mtime;
   return rados_stat(c->Pool(), oid.c_str(), size, &mtime);
}

// Also lengthens: a size beyond the end adds zeros.
int
ObjectTruncate(Connection *c, const std::string &oid, uint64_t size)
{
   return rados_trunc(c->Pool(), oid.c_str(), size);
}

// Returns -ENOENT when there is nothing to remove, which the caller may want to accept.
int
ObjectRemove(Connection *c, const std::string &oid)
{
   return rados_remove(c->Pool(), oid.c_str());
}

// Goes through every object of the pool and namespace and picks the matches on this side, so its
// cost grows with the pool, not with the number of matches.
int
ObjectList(Connection *c, const std::string &prefix, std::vector<std::string> *out)
{
   out->clear();
   rados_list_ctx_t ctx;
   int rc = rados_nobjects_list_open(c->Pool(), &ctx);
   if (rc < 0) return rc;
   const char *entry = nullptr;
   while ((rc = rados_nobjects_list_next(ctx, &entry, nullptr, nullptr)) == 0) {
      // The entry belongs to librados and is good only until the next step, hence the copy.
      std::string name = entry;
      if (name.compare(0, prefix.size(), prefix) == 0) out->push_back(name);
   }
   rados_nobjects_list_close(ctx);
   // -ENOENT is how the listing reports its end. After any other error `out` holds the names found
   // up to then.
   return rc == -ENOENT ? 0 : rc;
}

}  // namespace tarvo::internal::rbd
