// Opening an image with its filter stack, shared by the `tarvo` tool and the NBD plugin.
//
// An image's filter stack and the properties last given to each filter live in a small text
// descriptor beside it ("IMAGE.tarvo"); the filters keep their own state in sidecars beside it too.
// Both names derive from the image's real path, so a symbolic link to an image finds the same
// files as the image itself. The descriptor is rewritten atomically (a fresh temporary file made
// with O_EXCL in the same directory, fsync, rename), so a crash leaves either the old or the new
// stack, never half of one, and a name planted in the directory is never written through.
//
// Attach and detach mark their filter "pending" in the descriptor before they change anything, so
// every interruption leaves a state the next command recognises: a pending attach never let its
// filter be used (its key guards no data) and is undone; a pending detach whose sidecars are gone
// has finished. A sidecar of a known filter that the descriptor does not list at all stops every
// command but attach and detach of that filter, which take it back or finish removing it.
//
// An image is opened once, by its real path and never through a symbolic link, and everything
// afterwards works from that open file: the lock is taken on it, the framework's disk is bound to
// it, and the names of the descriptor and the sidecars derive from a real path that is checked to
// name that same file (device and inode) before and after. A name swapped or replaced meanwhile
// is refused, not followed.
//
// A disk carries its identity in itself: a random disk id, recorded both in the descriptor and in
// an extended attribute of the image (kDiskTagAttribute), together with the image's name and its
// filters. The attribute lives in the inode, so a second hard link of the image, or an image moved
// by a plain `mv` that left its descriptor behind, is recognised as a disk that carries filters and
// is refused with the name to use, and a descriptor that belongs to another disk (a name swapped
// under it) is refused too. File systems without extended attributes, and copies that drop them,
// fall back to the path and inode checks alone.
//
// Every process that opens an image for writing holds an exclusive lock on it for as long as it
// does, so the tool and a running NBD server never drive the same disk at once. The lock is one a
// process that can only read the image cannot block (see ImageLock).
//
// Errors come back as one line of text that names the image, the filter (when one is involved)
// and the framework status in words; callers prefix it with their own name and print it.
#pragma once

#include "framework/tarvo_host.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::tools {

inline constexpr const char *kEncryptionFilter = "zendrelquorvel";
inline constexpr const char *kIoControlFilter = "nalv";
// Framework sidecar keys of the two filters.
constexpr uint32_t kEncryptionSidecarKey = 1;
constexpr uint32_t kIoControlSidecarKey = 2;

using PropertyItems = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char *kPendingAttach = "attach";
inline constexpr const char *kPendingDetach = "detach";

struct FilterEntry {
   std::string name;     // plug-in name, "libtarvo-disk-NAME.so"
   PropertyItems props;  // the properties last given to the filter, in order
   std::string pending =
       {};  // kPendingAttach or kPendingDetach while that command runs; "" otherwise
};

struct Descriptor {
   std::vector<FilterEntry> filters;  // in the order they were attached
   // The disk's id (32 hex digits), also kept in the image's disk tag. Empty in a descriptor an
   // older tool wrote; WriteDescriptor then makes one.
   std::string id = {};
   // Not stored: the open image (borrowed from the Stack's lock) whose disk tag WriteDescriptor
   // updates before it replaces the descriptor; -1 opens the image by name for that.
   int imageFd = -1;
   FilterEntry *Find(const std::string &name);
   const FilterEntry *Find(const std::string &name) const;
};

// `image` is the image's real path (ResolveImage) in the functions below.
std::string DescriptorPath(const std::string &image);
// A missing descriptor is an empty stack. A malformed one is an error (nothing is changed), and so
// is one that is not a regular file or is larger than any descriptor the tool writes.
bool ReadDescriptor(const std::string &image, Descriptor *out, std::string *error);
// Mode 0600. Writes the image's disk tag first (where the file system keeps extended attributes),
// then replaces the descriptor and syncs its directory; a failed directory sync fails the write,
// since the pending marks of attach and detach rely on the new descriptor being durable.
bool WriteDescriptor(const std::string &image, const Descriptor &descriptor, std::string *error);

// The extended attribute that tags an image with its disk id, name and filters. A user attribute,
// so that the tool run by the image's owner reads and writes it as root does; changing it needs
// write access to the image, which is what writing cleartext into it needs anyway.
inline constexpr const char *kDiskTagAttribute = "user.tarvo.disk";
struct DiskTag {
   std::string id;                    // the disk id, as in the descriptor
   std::string image;                 // the real path of the image when the tag was written
   std::vector<std::string> filters;  // the stack then, in attach order
};
// Reads the tag of an open image. True with *present false when it has none or its file system
// keeps no extended attributes; false (with the reason) for a tag that is not one tarvo wrote.
bool ReadDiskTag(int fd, DiskTag *out, bool *present, std::string *error);
// Writes the tag; true without writing when the file system keeps no extended attributes.
bool WriteDiskTag(int fd, const DiskTag &tag, std::string *error);
// A fresh random disk id.
std::string NewDiskId();
// Refuses an image whose open file (`fd`, named `image` by the user, `path` its real path) is
// another name of a disk whose filters are recorded elsewhere, or whose descriptor belongs to
// another disk. `exists` says whether the descriptor was found; an id the descriptor lacks is
// taken from the tag. Filters in `handled` (attach or detach of them) may resolve a missing
// descriptor themselves.
bool CheckDiskIdentity(const std::string &image, const std::string &path, int fd, bool exists,
                       Descriptor *descriptor, const std::string &handled, std::string *error);

// The sidecar keys a filter of this name keeps beside the image (empty for unknown filters).
std::vector<uint32_t> SidecarKeys(const std::string &filterName);
// The filters whose plug-ins the tool drives: the encryption and I/O-control filters. Others (the
// framework's test plug-ins) only when TARVO_ALLOW_TEST_FILTERS=1 is set in the environment.
bool KnownFilter(const std::string &filterName);
// Sidecar files of `filterName` that exist beside the image (any file type: lstat).
std::vector<std::string> ExistingSidecars(const std::string &image, const std::string &filterName);

// The real path of an existing image (symbolic links and ".." resolved).
bool ResolveImage(const std::string &image, std::string *real, std::string *error);
// Opens `path` for reading only if it is a regular file (never following a symbolic link at it, and
// never blocking on a FIFO); -1 with the reason in *error otherwise.
int OpenRegularForRead(const std::string &path, std::string *error);

// Parses "4096", "0x1000", "512K", "1M", "2G", "1T" (binary multiples). False if not a number.
bool ParseSize(const std::string &text, uint64_t *out);

// Checks that `image` names an existing regular file; the error says which it is not.
bool CheckImage(const std::string &image, std::string *error);

// The image, opened once, and its lock, for the life of the object.
//
// Acquire resolves the name, opens the real path with O_NOFOLLOW (read-write when this user may,
// read-only otherwise), checks it is a regular file, locks it, and checks that the real path still
// names the same device and inode. The lock:
//  - A writer takes an open-file-description write lock on the whole image. Only processes that
//    can open the image can contend for it, and only one that can write it can take a write lock;
//    images are created 0600, so on them nobody but the owner and root can even open the file.
//  - A mere reader of an image that others may read (an image made 0644 by an older tool) can
//    still hold a read lock that blocks that write lock. Root then falls back to holding a read
//    lock of its own (which keeps every other writer out of the image) and is kept apart from
//    other root processes by a write lock on a file in a runtime directory only root can write,
//    named by the image's device and inode (kRunLockDirectory; where that directory cannot be
//    made or is not root's alone, root is refused like any user). Another user is refused and told
//    why: that reader holds the lock.
//  - A process that can only read the image takes no lock that could hold a writer back: it is
//    refused while a writer holds the image, and otherwise marks itself with a shared flock
//    (which writers never take or wait for) so that `status` can name it.
// The runtime file is never removed: removing a lock file safely needs a protocol of its own, and
// one empty file per image ever opened by root is cheap.
inline constexpr const char *kRunLockDirectory = "/run/tarvo/locks";
class ImageLock {
 public:
   ImageLock() = default;
   ~ImageLock();
   ImageLock(const ImageLock &) = delete;
   ImageLock &operator=(const ImageLock &) = delete;
   bool Acquire(const std::string &image, std::string *error);
   void Release();
   bool
   Held() const
   {
      return fd_ >= 0;
   }
   // The open image (valid while held). Opened read-write when Writable().
   int
   Fd() const
   {
      return fd_;
   }
   bool
   Writable() const
   {
      return writable_;
   }
   // The image's real path, checked to name Fd()'s file.
   const std::string &
   Path() const
   {
      return path_;
   }
   // True when Path() still names the open file; otherwise false with the reason, naming `image`.
   bool StillNamed(const std::string &image, std::string *error) const;

 private:
   int fd_ = -1;
   int runFd_ = -1;  // root's runtime lock file, when taken
   bool writable_ = false;
   std::string path_;
   dev_t dev_ = 0;
   ino_t ino_ = 0;
};

// The process holding the lock of the image `st` describes: its pid, 0 when nobody holds it, -1
// when one does that this user cannot see (a writer of another user). Read from /proc rather than
// by trying the lock, which would make a command starting at that moment find the image busy.
pid_t ImageLockHolder(const struct stat &st);

// Empty when this user can write the image, its directory, its descriptor and the sidecars of its
// filters; otherwise the reason in words, naming the file that cannot be written (`image` as the
// user named it, `path` its real path).
std::string NotWritableReason(const std::string &image, const std::string &path);

// An image bound to the framework with its recorded filter stack.
struct Stack {
   std::string image;  // as the user named it, for messages
   std::string path;   // its real path, from which the descriptor and sidecar names derive
   Descriptor descriptor;
   std::vector<std::string> notices;   // what LoadStack finished on its own, for the user
   std::vector<std::string> detached;  // filters whose interrupted detach LoadStack found done
   std::vector<Filter *> filters;      // loaded plug-ins, in descriptor order
   std::unique_ptr<Disk> disk;
   ImageLock lock;
   // In: open read-only when the image cannot be written (read, a read-only server); without it,
   // LoadStack refuses such an image before anything changes. Out: readOnly is set when it did.
   bool readOnlyFallback = false;
   // In: open read-only whatever the media (a read-only server). Nothing writes the image, its
   // descriptor or its sidecars; the disk is opened TARVO_OPEN_RDONLY.
   bool readOnly = false;
   std::string notWritable;  // why the image cannot be written ("" when it can)

   Filter *Find(const std::string &name) const;
};

// Where the key provider of a sealed disk gets its PIN or passphrase in this process (a passphrase
// file given on the command line or to the server; otherwise the terminal). LoadStack passes it.
KeyAccess &ToolKeyAccess();

// On RBD ("rbd:" locators) the disk is bound first, which takes the image's exclusive lock (a
// second host is refused with RbdInUseText), then its descriptor object is read under that lock;
// `path` is the locator itself. Otherwise:
// Locks the image (unless `out` holds its lock already), reads its descriptor, loads every filter and
// stacks them on a closed disk. Refuses an interrupted attach and a sidecar the descriptor does not
// list, except those of `handled`. An image this user cannot write is refused with the reason,
// unless the stack asks for a read-only open (see Stack::readOnlyFallback): the caller (attach or detach of that filter) resolves them. A
// pending detach whose sidecars are all gone is dropped from the descriptor (a notice says so).
bool LoadStack(const std::string &image, Stack *out, std::string *error,
               const std::string &handled = "");
// Loads one more plug-in by name; the error names the image and the filter.
bool LoadNamedFilter(const std::string &image, const std::string &name, Filter **out,
                     std::string *error);
// The image's size and the bytes of it in use (allocated blocks of a file, used extents of an RBD
// image), read without taking the disk's lock.
bool ImageSpace(const std::string &image, uint64_t *size, uint64_t *allocated, std::string *error);
// Whether some client holds the lock of an RBD disk now (a server or a command runs on it).
bool RbdInUse(const std::string &image);
// The first `max` bytes of the sidecar of (filter, key) of a path or a locator; false when there
// is none or it cannot be read (a file: never through a link, never a FIFO).
bool ReadSidecarHead(const std::string &image, const std::string &filter, uint32_t key, size_t max,
                     std::string *out);
// What to tell a command refused an RBD disk whose lock another client holds: who (its address,
// as the cluster names it) and how to take the disk over if that host is gone.
std::string RbdInUseText(const std::string &image);
// Opens the disk (every filter's open), gives it the first unstun a host gives every disk after
// open, and waits for a crash repair that unstun may have started: a guest read of the chunk the
// repair rewrites is refused until the repair has landed and released the sidecar.
bool OpenStack(Stack *stack, uint8_t infoFlags, std::string *error);
// True when the image's encryption sidecar records a decrypt that covered the whole disk: its key
// guards no data any more, only its removal is left (`path` is the image's real path).
bool DecryptFinished(const std::string &path, uint64_t capacity);
// True when the image's encryption sidecar has a conversion header that names no operation.
bool SidecarNamesNoOperation(const std::string &path);
// What to tell the user about an encryption sidecar whose conversion header names no operation
// (`path` is the image's real path).
std::string DamagedSidecarText(const std::string &image, const std::string &path);
// Closes the disk if it is open.
bool CloseStack(Stack *stack, std::string *error);

// Blocking guest IO that waits out TARVO_RETRY, which the encryption filter returns for IO that
// overlaps the chunk a conversion is rewriting at that moment (or one a crash left half-written,
// until the repair lands). Gives up after about ten seconds and returns TARVO_RETRY.
TARVO_Status GuestRead(Disk *disk, uint64_t offset, void *buffer, uint64_t length);
TARVO_Status GuestWrite(Disk *disk, uint64_t offset, const void *buffer, uint64_t length);

// Text for a failure of `what` on `filter` (empty: none) of `image` with `status`.
std::string FailureText(const std::string &image, const std::string &filter,
                        const std::string &what, TARVO_Status status);

}  // namespace tarvo::tools
