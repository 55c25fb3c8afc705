// The host-side driver API of our libtarvo.so.2.5: how tools and tests act as the host.
//
// This is not part of the plug-in contract (host/tarvo.h is). It lets a process create disk-image
// files, load filters, stack them on a disk, drive every callback of the table, run guest IO and
// inject faults. Everything here is implemented inside libtarvo.so.2.5 and exported under the
// version node ZENDREL_TARVO_HOST_2.5, which plug-ins never import.
//
// No function here throws. Errors come back as TARVO_Status and are also logged once through the
// framework's log with the reason in words.
#pragma once

#include "host/tarvo.h"
#include "host/tarvo_reason.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

// ---- Status and logging -----------------------------------------------------------------------

// "TARVO_REFUSED (10)"; unknown codes give "status 99 (99)".
std::string StatusText(TARVO_Status status);

// Messages at or below this level are written (default TARVO_LOG_WARNING). 0 silences all.
void SetLogLevel(uint32_t level);
uint32_t GetLogLevel();
// Where written lines go: "" for stderr (the default), else a file appended to.
TARVO_Status SetLogFile(const std::string &path);
// True while written lines go to a file rather than stderr.
bool LoggingToFile();
// Takes over `fd`, an open regular file, as the log file (closed by the log from here on). Once it
// has grown to `rotateAt` bytes (0: never) it is renamed to `path`.1, replacing an older one, and
// a fresh `path` is made (O_EXCL|O_NOFOLLOW, mode 0600); when `path` no longer names the open file
// or either step fails, the file is cut back to empty instead, so it stays bounded either way.
// `path` must lie in a directory no other user can rename in (the caller checked it).
TARVO_Status SetLogFd(int fd, const std::string &path, uint64_t rotateAt);
// The host's terminal: while lines go to a log file, a written line is also written to stderr when
// `echo` (null: none, the default) returns true for its level, filter name and exact text. Runs
// with no lock of the log held and may run on any thread.
using LogEchoFn = bool (*)(uint32_t level, const std::string &filter, const std::string &text);
void SetLogEcho(LogEchoFn echo);

struct LogLine {
   uint32_t level;
   std::string filter;  // name of the filter whose code logged it ("host" for the framework)
   std::string text;  // the formatted message exactly as the caller produced it, line feed included
};

// While one exists, every TARVO_Log message at any level (the write filter does not apply) is also
// recorded here. Captures nest; each sees the lines logged during its own lifetime.
class LogCapture {
 public:
   LogCapture();
   ~LogCapture();
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;
   std::vector<LogLine> Lines() const;
   // Count of lines whose text equals `text` exactly (line feed included).
   size_t Count(std::string_view text) const;
   // Any line whose text contains `fragment`.
   bool Contains(std::string_view fragment) const;
   void Clear();

 private:
   struct Impl;
   std::unique_ptr<Impl> impl_;
};

// ---- Heaps: leak reports ------------------------------------------------------------------------

struct HeapStats {
   uint64_t liveHeaps;          // heaps created and not yet destroyed
   uint64_t leakedHeaps;        // heaps destroyed with allocations still live, since the last reset
   uint64_t leakedAllocations;  // allocations still live at those destroys
   uint64_t leakedBytes;
};
HeapStats GetHeapStats();
void ResetHeapStats();

// ---- Fault injection ----------------------------------------------------------------------------
// Off and free of cost unless armed. Counts are per kind, from the moment of arming, 1-based.

enum class Fault : uint32_t {
   DiskRead,   // an IO read on an image (guest or filter-owned) completes with the status
   DiskWrite,  // an IO write on an image completes with the status
   SidecarRead,
   SidecarWrite,
   SidecarCreate,
   SidecarOpen,
   SidecarClose,  // a failed close keeps the handle open
   SidecarDelete,
   SidecarGetSize,
   SidecarSetSize,
   HeapCreate,        // TARVO_HeapCreate
   HeapGlobalCreate,  // TARVO_HeapGlobalCreate
   HeapAlloc,         // TARVO_HeapAllocate / TARVO_HeapAllocateAligned return null
   WorkGroupAlloc,
   WorkQueue,
   IOAlloc,  // TARVO_DiskIOAlloc
   ScanBegin,
   ExtentGetUsed,
   DiskFlush,  // Disk::Flush: the image is not synced and the flush fails with the status
   ImageSync,  // the image sync before a filter's sidecar operation: that operation fails
               // with the status and is not issued
   IOSubmit,   // TARVO_DiskIOSubmit refuses the IO with the status: it goes nowhere and its
               // completion function never runs
   Count_
};

// The nth operation of `kind` from now fails with `status`; with `repeat` every one from the nth on.
void FailNth(Fault kind, uint64_t nth, TARVO_Status status, bool repeat = false);
void ClearFaults();
// True while a failure of `kind` is armed and has not yet been used up.
bool FaultArmed(Fault kind);
// Operations of `kind` seen since the process started or the last ResetOpCounts.
uint64_t OpCount(Fault kind);
void ResetOpCounts();

enum class CrashTarget : uint32_t { SidecarWrite, DiskWrite, AnyWrite };
// End the process with _exit(exitCode) at the nth write of the target from now. With tornBytes > 0
// the first tornBytes bytes of that write reach the file first (a torn write); otherwise none do.
void CrashAtWrite(CrashTarget target, uint64_t nth, uint64_t tornBytes = 0, int exitCode = 99);
// True while a crash point is armed (ClearFaults disarms it).
bool CrashArmed();

// Every sidecar write, in order, while recording is on.
struct SidecarWriteRecord {
   std::string filter;
   uint32_t key;
   uint64_t offset;
   uint64_t length;
};
void RecordSidecarWrites(bool on);
bool RecordingSidecarWrites();
std::vector<SidecarWriteRecord> SidecarWrites();
void ClearSidecarWrites();

// ---- Power-cut model ----
// A volatile write cache in front of image and sidecar files. While recording, every write that
// reaches one of those files is kept with its bytes, in the order the writes reached the files,
// with each file's syncs (an image flush, the fdatasync that ends a sidecar write) and the sidecar
// creates, size changes and deletes (durable when they complete, as the stand-in makes them).
// Each file counts as durable as it was when the record first touched it.
//
// A cut can fall just before any write, create, size change or delete of the record (a "point").
// What survives it: in each file, every write covered by a sync that had completed, plus what
// `keep` says of the writes that were not: none of them, all of them, or (Subset) each one at
// random from `seed` whole, not at all, or torn into a random subset of its 512-byte sectors.
// That is the rule of local files. On a datastore that acknowledges only what is durable (RBD
// images and RADOS objects) every change completed before the cut survives whole, and `keep` says
// what became of the changes still in flight at it: none, all, or (Subset) each atomic unit of
// each (an RBD image's object, a whole RADOS operation) at random.
enum class CutKeep : uint32_t { None, All, Subset };

// On: starts a fresh record (the previous one is dropped). Off: stops recording, keeps the record.
void RecordPowerCut(bool on);
bool RecordingPowerCut();
// Points in the record so far.
uint64_t PowerCutPoints();
// Rewrites every file the record touched as a cut just before point `nth` (1-based; past the last
// point: after everything) would leave it. No disk may have those files open meanwhile; recording
// must be off. TARVO_NOT_FOUND when nothing was recorded, TARVO_NO_MEMORY when the record
// overflowed its bound (a file too large to remember, or too many bytes written).
TARVO_Status SimulatePowerCut(uint64_t nth, CutKeep keep, uint64_t seed = 0);

// Hold every image IO (before it reaches the file) until released; Released IOs run in order.
void HoldIOs(bool on);
bool HoldingIOs();
size_t HeldIOCount();
void ReleaseHeldIOs(size_t count = SIZE_MAX);
// Delay the completion of every image IO by `delay` (0 turns it off).
void DelayCompletions(std::chrono::microseconds delay);
std::chrono::microseconds CompletionDelay();

// Bytes and operations that reached image files, since process start or the last reset.
struct ImageIOStats {
   uint64_t reads, writes, bytesRead, bytesWritten;
   uint64_t syncs;  // image syncs: flushes, and those made before a filter's sidecar commit
};
ImageIOStats GetImageIOStats();
void ResetImageIOStats();

// ---- IO engine ---------------------------------------------------------------------------------

struct EngineOptions {
   uint32_t threads = 0;       // 0: the engine picks (number of cores, at least 4)
   uint32_t queueDepth = 256;  // image IOs in flight at most; more wait in the engine's queue
};
// Only before the first disk is opened; later calls return TARVO_REFUSED.
TARVO_Status ConfigureEngine(const EngineOptions &options);

// ---- Images -------------------------------------------------------------------------------------

// A sparse raw image file of `size` bytes (a multiple of 512). Fails if it exists, unless `overwrite`.
TARVO_Status CreateImage(const std::string &path, uint64_t size, bool overwrite = false);

// Images on Ceph RBD are named "rbd:POOL/IMAGE" (or "rbd:POOL/NAMESPACE/IMAGE"), with ":id=CLIENT"
// and ":conf=PATH" and further ":NAME=VALUE" Ceph options as qemu's rbd driver takes them;
// CEPH_CONF and CEPH_ARGS are honoured as Ceph's tools honour them. Such an image is created with
// the exclusive-lock, object-map and fast-diff features, and a Disk bound to it holds its exclusive
// lock for as long as it lives (unless opened read-only): a second host is refused.
bool IsRbdLocator(const std::string &image);
// Takes an RBD disk away from the host that holds it: blocklists every current holder of its lock
// (from then on the cluster refuses all of that client's writes, to the image and to its
// sidecars) and breaks the lock, so that the next Disk::Create takes it. *holders names the
// clients fenced (empty when nobody held it). The error says why in words.
TARVO_Status BreakRbdLock(const std::string &locator, std::vector<std::string> *holders,
                          std::string *error);
// Who holds the lock of an RBD disk now (client addresses); empty when nobody does.
TARVO_Status RbdLockHolders(const std::string &locator, std::vector<std::string> *holders,
                            std::string *error);

// A disk on RBD keeps its descriptor and its sidecars as RADOS objects in the image's pool, named
// after the image's id (so a rename keeps them). These calls reach them by locator, for tools that
// inspect, copy or repair a disk: through the connection of a Disk of this process bound to the
// same locator while one lives (so a host fenced off the disk is refused here too), otherwise
// through a connection of their own. `filter` "" names the descriptor, otherwise the sidecar of
// (filter, key). Every write replaces the whole object in one RADOS operation: atomic, and
// durable when it returns. TARVO_NOT_FOUND (no message) for an object that does not exist.
// The object's name in messages: "rbd:POOL/IMAGE object OID".
TARVO_Status RbdObjectName(const std::string &locator, const std::string &filter, uint32_t key,
                           std::string *name, std::string *error);
// Reads the whole object into the memory `buffer(size)` gives (null: refuse), when it is at most
// `maxBytes`; *exists false (and success) when there is none. An empty `buffer`: only whether it
// exists, and its size.
TARVO_Status RbdObjectRead(const std::string &locator, const std::string &filter, uint32_t key,
                           uint64_t maxBytes, const std::function<uint8_t *(uint64_t)> &buffer,
                           uint64_t *size, bool *exists, std::string *error);
TARVO_Status RbdObjectWrite(const std::string &locator, const std::string &filter, uint32_t key,
                            const void *data, uint64_t length, std::string *error);
TARVO_Status RbdObjectRemove(const std::string &locator, const std::string &filter, uint32_t key,
                             std::string *error);
// Renames the image within its pool (`newName` is a bare image name); its objects follow.
TARVO_Status RbdRenameImage(const std::string &locator, const std::string &newName,
                            std::string *error);
// True once this process's open disk of `locator` was fenced off by a take-over elsewhere: its
// image and sidecar writes fail from then on (the cluster blocklisted its client). A server stops
// serving when it sees this.
bool RbdFenced(const std::string &locator);
// Removes an image that no disk holds, with its descriptor and sidecar objects.
TARVO_Status RbdRemoveImage(const std::string &locator, std::string *error);
// The image's size, and `each(offset, length)` for every allocated stretch of it, in order (from
// the object map); without taking its lock.
TARVO_Status RbdUsedExtents(const std::string &locator, uint64_t *size,
                            const std::function<void(uint64_t, uint64_t)> &each,
                            std::string *error);

// Sidecar file of (image, filter, key): "<image>.<filter>.<key>.sidecar", mode 0600.
std::string SidecarPath(const std::string &imagePath, const std::string &filterName, uint32_t key);

// ---- Filters ------------------------------------------------------------------------------------

struct Filter;  // a loaded plug-in; lives until the process ends

// Loads "libtarvo-disk-NAME.so" from the directory of libtarvo.so.2.5 (a test build searches the
// dirs of TARVO_PLUGIN_PATH first, framework/test_hooks.h) or, if `nameOrPath` contains a '/', that
// file. A bare name is never handed to the system loader's search. Calls
// NAME_TarvoInitDiskFilter and takes the descriptor handed back through TARVO_QueryDiskFilter.
// Loading the same name twice gives the same Filter. libcrypto.so.3 is loaded before any plug-in.
TARVO_Status LoadFilter(const std::string &nameOrPath, Filter **out);
// For plug-ins linked into the calling program (tests): runs `init` as if it were the export.
TARVO_Status RegisterFilter(TARVO_InitDiskFilterFn init, Filter **out);
const TARVO_DiskFilterDescriptor *Descriptor(const Filter *filter);
std::string FilterName(const Filter *filter);

// Property lists built and owned on the host side.
class Properties {
 public:
   Properties() = default;
   Properties(std::initializer_list<std::pair<std::string, std::string>> items);
   void Set(const std::string &name, const std::string &value);
   // The framework record: a null-terminated array valid while this object lives and is unchanged.
   TARVO_PropertyList List();
   // Copies a list handed out by a filter.
   static Properties FromList(TARVO_PropertyList list);
   const std::vector<std::pair<std::string, std::string>> &
   Items() const
   {
      return items_;
   }

 private:
   std::vector<std::pair<std::string, std::string>> items_;
   std::vector<TARVO_Property> records_;
   std::vector<TARVO_Property *> pointers_;
};

// ---- Sealed sidecars ----------------------------------------------------------------------------
// A disk with a key provider keeps every sidecar sealed (XTS-AES-256 per 512-byte unit under a
// per-disk sealing key); the record "IMAGE.tarvo-seal" beside the image holds the sealing key in
// its wrapped form and the provider's URI. Filters see the format's bytes; Disk::Create unseals.
// A disk on RBD keeps its record as the RADOS object "tarvo.<image id>.seal" in the image's pool
// (written with one operation each time), and every call below takes its locator as well.

// Asks a person for a PIN or passphrase: puts at most `capacity` bytes into `buffer` (locked
// memory the framework wipes) and their count into *length. `confirm`: a new passphrase, to be
// typed twice. False when none can be had.
using SecretPromptFn = std::function<bool(const std::string &prompt, bool confirm,
                                          uint8_t *buffer, size_t capacity, size_t *length)>;

// Where a provider's PIN or passphrase comes from (never an argument vector or the environment).
struct KeyAccess {
   std::string passphraseFile;  // passphrase providers: its first line is the passphrase
   SecretPromptFn ask;          // empty: the controlling terminal, without echo
   bool neverAsk = false;       // refuse rather than ask (a server with no one to ask)
};

struct SealState {
   bool sealed = false;      // a record is beside the image
   std::string providerUri;  // the provider that unwraps its sealing key
   std::string kek;          // the key-encryption key's identity in words (token and object, file)
   std::string state;        // "sealed", or "sealing" / "unsealing" when one was interrupted
};

// The record's name beside `imagePath` (for RBD, the object's name in messages).
std::string SealRecordPath(const std::string &imagePath);
// What the record says (nothing secret). sealed == false without a record.
TARVO_Status ReadSealState(const std::string &imagePath, SealState *out, std::string *error);
// The operations below take the image's real path; the caller holds the image's lock and has no
// disk of it bound (on RBD the operation takes the image's exclusive lock itself, and is refused
// with the holder named while another client holds it). Each first finishes an interrupted seal or unseal. A failure of the provider
// changes no file; the error names the provider and what to do.
//
// Seals every sidecar of the image in place under a new random sealing key wrapped by the
// provider (an image without sidecars gets its record only: its sidecars are sealed from their
// first write).
TARVO_Status SealImage(const std::string &imagePath, const std::string &providerUri,
                       const KeyAccess &access, std::string *error);
// Wraps the same sealing key under another provider: only the record is replaced.
TARVO_Status RewrapImage(const std::string &imagePath, const std::string &providerUri,
                         const KeyAccess &oldAccess, const KeyAccess &newAccess,
                         std::string *error);
// Writes every sidecar back in the clear and removes the record.
TARVO_Status UnsealImage(const std::string &imagePath, const KeyAccess &access,
                         std::string *error);
// Finishes an interrupted seal or unseal and removes stale temporary files; nothing else.
TARVO_Status FinishInterruptedSeal(const std::string &imagePath, std::string *error);
// Creates the key-encryption key a file: or pkcs11: URI names.
TARVO_Status CreateProviderKey(const std::string &providerUri, const KeyAccess &access,
                               std::string *error);
// Why the last Disk::Create of this thread failed to unseal its disk ("" when it did not).
std::string LastSealError();
// Reads `length` bytes at `offset` of the sidecar file open as `fd` at `sidecarPath` in the form
// its filter sees: unsealed when the sidecar belongs to a sealed disk bound in this process.
// TARVO_REFUSED when its disk is sealed and not bound here (the bytes cannot be read in clear).
TARVO_Status ReadSidecarAsFilterSees(int fd, const std::string &sidecarPath, uint64_t offset,
                                     void *buffer, uint64_t length);
// The same for sidecar bytes already read from their store (an RBD disk's objects): `length`
// bytes from `offset` (a multiple of 512) of the sidecar of `image` turned in place into the form
// its filter sees: unchanged when the disk is not sealed, unsealed when it is sealed and bound in
// this process, TARVO_REFUSED (the bytes wiped) when it is sealed and not bound here.
TARVO_Status SidecarBytesAsFilterSees(const std::string &image, uint64_t offset, uint8_t *bytes,
                                      uint64_t length);
// The seal record as stored (nothing secret), *exists false when the disk has none; and writing
// it to a disk that has none (a copy made by a tool), refused when one exists. Durable on return.
TARVO_Status ReadSealRecord(const std::string &imagePath, std::string *text, bool *exists,
                            std::string *error);
TARVO_Status WriteNewSealRecord(const std::string &imagePath, const std::string &text,
                                std::string *error);

// ---- Disks --------------------------------------------------------------------------------------

struct DiskOptions {
   // Names the image for messages, the location text and the sidecars beside it.
   std::string imagePath;
   // Location text handed to filters in the info record; "" gives "/tarvo/volume/file/<image file
   // name>" (characters 14 to 17 name the datastore type, here "file").
   std::string location;
   // Opens the image file read-only: for a disk opened TARVO_OPEN_RDONLY on media this user cannot
   // write. Sidecars are then opened read-only too when they cannot be opened for writing.
   bool readOnly = false;
   // When >= 0: the image, already open (and checked by the caller to be what imagePath names). The
   // disk binds to a duplicate of it instead of opening imagePath, so nothing can swap the file
   // between the caller's checks and the disk; the caller keeps and closes its own descriptor.
   int imageFd = -1;
   // For a sealed image: where the provider's PIN or passphrase comes from. The provider is asked
   // once, in Create; a failure is TARVO_REFUSED with the reason in LastSealError().
   KeyAccess keys{};
};

// Why a filter of a disk refused a request or stopped a run: the facts it told through
// TARVO_DiskReasonSet (host/tarvo_reason.h), or, when a filter's open failed without telling one,
// only that filter and its status (reason none). Hosts choose their words from this record; no
// host reads log lines to learn why.
struct ReasonRecord {
   TARVO_ReasonFacts facts{};  // reason none when nothing was told
   std::string filter;         // the filter that told it ("" when none did)
   uint64_t serial = 0;        // counts the disk's records: 1 for its first, 0 for none
};

using ProgressFn = std::function<TARVO_Status(uint32_t percent)>;
using CompletionFn = std::function<void(TARVO_Status status)>;
using IODoneFn = std::function<void(TARVO_Status status)>;

// One virtual disk: an image file plus its ordered filter stack. Thread-safe: IO and callbacks may
// be issued from many threads at once, as a real host does.
class Disk {
 public:
   // Binds the image (which must exist); no filter callback runs.
   static TARVO_Status Create(const DiskOptions &options, std::unique_ptr<Disk> *out);
   ~Disk();  // closes the disk if open (calling close callbacks), then drops the stack
   Disk(const Disk &) = delete;
   Disk &operator=(const Disk &) = delete;

   uint64_t Capacity() const;  // the image file's size
   // The first used stretch of the image at or after `from`, [*start, *end), from the datastore's
   // allocation map (a file's SEEK_DATA/SEEK_HOLE, an RBD image's object map): what the
   // framework's used-extent scan sees. TARVO_NOT_FOUND when nothing is used from `from` on.
   TARVO_Status NextUsed(uint64_t from, uint64_t *start, uint64_t *end) const;
   const std::string &ImagePath() const;

   // Puts `filter` in the stack at the place its class gives ("datastoreIoControl" above
   // "encryption") without calling attach: for reopening an image whose stack is recorded elsewhere.
   TARVO_Status AddToStack(Filter *filter);
   // Calls the filter's attach callback with an info record (capacity, location, `infoFlags`) and
   // `props`; on success the filter joins the stack. The disk must be closed.
   TARVO_Status Attach(Filter *filter, Properties props, uint8_t infoFlags = 0);
   // Calls detach. Removal of a filter from a disk that stays (deleting == false) is only allowed on
   // an open disk: the filter may need the open disk to undo what it did (a removal of a closed disk
   // means the rollback of an attach). TARVO_ASYNC: `completion` runs once with the final status.
   // The filter leaves the stack when detach returns success, or when its completion reports success.
   TARVO_Status Detach(Filter *filter, bool deleting, ProgressFn progress = nullptr,
                       CompletionFn completion = nullptr);
   // Blocking form of Detach: waits for an asynchronous detach and returns its final status.
   TARVO_Status DetachWait(Filter *filter, bool deleting, ProgressFn progress = nullptr);
   // The host's rollback of an attach: detach for removal on a closed disk, as a real host does
   // when another filter's attach of the same new disk failed. The filter leaves the stack on
   // success. Not a way to take a filter off a disk that holds data: use Detach on an open disk.
   TARVO_Status RollbackAttach(Filter *filter);

   // Calls open on every filter, bottom of the stack first; a failure closes those already open.
   TARVO_Status Open(uint8_t infoFlags = 0);
   // Calls close on every filter, top first; returns the first failure.
   TARVO_Status Close();
   bool IsOpen() const;
   // The layer handle that `filter` receives in its callbacks (null if not in the stack).
   TARVO_DiskHandle Handle(const Filter *filter) const;
   std::vector<Filter *> Stack() const;  // top first

   // Guest IO. The IO record is made by AllocGuestIO (flags, offset and elements filled by the
   // caller); StartIO passes it to the top filter's IO start; `done` runs exactly once on a
   // framework thread (or inside StartIO when a filter completes it synchronously).
   TARVO_IO *AllocGuestIO(uint32_t elementCount);
   void FreeGuestIO(TARVO_IO *io);
   void StartIO(TARVO_IO *io, IODoneFn done);
   TARVO_Status AbortIO(
       TARVO_IO *io);  // IO abort callbacks, top first; TARVO_NOT_FOUND if none took it
   void ResetIOs(uint64_t resetId);  // IOs reset callbacks, top first
   // Blocking helpers: one guest IO per call (split in elements of at most 1 MiB), waits for it.
   // The image IOs its IO starts submit run on the calling thread, after those IO starts have
   // returned, as do their completions; IOs that are held, that a filter continues from another
   // thread or that a completion submits go through the engine's workers as usual.
   TARVO_Status Read(uint64_t offset, void *buffer, uint64_t length, uint64_t resetId = 0);
   TARVO_Status Write(uint64_t offset, const void *buffer, uint64_t length, uint64_t resetId = 0);
   // Waits until no guest IO of this disk is in flight.
   void Drain();
   // Makes every completed image write durable (fdatasync of the image file). Counted as
   // Fault::DiskFlush, which can fail it.
   TARVO_Status Flush();

   // The rest of the callback table, called on one filter (slot empty: TARVO_NOT_SUPPORTED).
   TARVO_Status PropertiesSet(Filter *filter, Properties props);
   TARVO_Status PropertiesGet(Filter *filter,
                              Properties *out);  // calls free too when slot 7 is set
   TARVO_Status PropertiesValid(Filter *filter, Properties props, bool withDisk = true);
   TARVO_Status EnvironmentValid(Filter *filter, Properties props, bool *cleartextSupported);
   TARVO_Status Snapshot(Filter *filter, uint32_t phase);
   TARVO_Status Grow(Filter *filter);
   TARVO_Status Clone(Filter *filter);
   TARVO_Status VmMigration(Filter *filter, uint32_t phase);
   // Stun and unstun run on every filter that has the slot, top first (unstun bottom first).
   TARVO_Status Stun();
   void Unstun();
   // Private operation with `data` as input. TARVO_ASYNC: `completion` runs once with the result.
   TARVO_Status PrivateOp(Filter *filter, const void *data, uint32_t dataLength,
                          ProgressFn progress = nullptr, CompletionFn completion = nullptr);

   // The latest reason of this disk (see ReasonRecord), or an empty record unless it came after
   // the record numbered `since` (a caller takes ReasonSerial() before its request). A failed
   // Open that no filter explained records the filter whose open failed.
   ReasonRecord LastReason(uint64_t since = 0) const;
   uint64_t ReasonSerial() const;

 private:
   Disk();
   struct Impl;
   std::unique_ptr<Impl> impl_;
};

// Calls the filter's requirements callback (no disk needed).
TARVO_Status Requirements(Filter *filter, TARVO_Requirements *out);

}  // namespace tarvo
