// Loading plug-ins and taking their descriptors; host-side property lists.
//
// The handshake: the framework calls NAME_TarvoInitDiskFilter(a, b, c); the plug-in passes a, b
// and c on to TARVO_Init with its query function; the framework calls query(a, c), which hands the
// descriptor back through TARVO_QueryDiskFilter(a, descriptor, c). `a` names the load in progress
// and `b`, `c` are framework cookies: a plug-in that does not pass them on unchanged is refused,
// and so is a descriptor with a missing field. libcrypto.so.3 is loaded (globally) before any
// plug-in, as the real host has it. Filters are never unloaded.
#include "framework/internal.h"
#include "framework/test_hooks.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace tarvo {
namespace {

// Finds a disk filter's init function, runs it and keeps the descriptor it yields in a
// process-wide list. LoadFilter gets the function from a library and RegisterFilter takes it from
// the caller; both then go through RunInit, which lends the plug-in a LoadContext. While the
// plug-in's init runs, it calls back into TARVO_Init and TARVO_QueryDiskFilter, which check and
// fill that context on the same call stack. AddFilter then publishes the result in gFilters, where
// names and library bases are looked up. Where both locks are needed, gLoadMutex is taken first.
// Properties stands apart and converts between owned strings and the null-terminated pointer lists
// of the C interface.
constexpr uint64_t kLoadMagic = 0x54564f4c4f414421ull;

// Lives on RunInit's stack and travels through the plug-in as `a`, so that pointer means nothing
// once the init function has returned.
struct LoadContext {
   // The two C entry points test this before using any other field, to tell a load in progress
   // from some other pointer.
   uint64_t magic = kLoadMagic;
   const TARVO_DiskFilterDescriptor *descriptor = nullptr;
   // Counts the descriptors that passed all the field checks; one refused for a missing field is
   // not counted.
   int queries = 0;
   // Once set it stays set, so a refusal still counts when the plug-in ignores the error and its
   // init returns success.
   bool refused = false;
};

// What b and c point to; only their addresses matter.
const char kHostCookie[] = "libtarvo.so.2.5";
const char kQueryCookie[] = "ZENDREL_TARVO_2.5";

std::mutex gLoadMutex;      // one load at a time; held while a plug-in's init runs
std::mutex gRegistryMutex;  // the list of filters; never held while plug-in code runs
// Each Filter is its own heap object, so the raw pointers handed out stay good when the vector
// grows.
std::vector<std::unique_ptr<Filter>> gFilters;  // guarded by gRegistryMutex
// Means that the load was tried, not that it worked.
bool gCryptoLoaded = false;                     // guarded by gLoadMutex

// Gives a class its place among three ranks: "datastoreIoControl" is 0, "encryption" is 2, and any
// other text, known or not, is 1. The comparison is exact, so "Encryption" also gets 1.
int
RankOfClass(const char *cls)
{
   if (strcmp(cls, "datastoreIoControl") == 0) {
      return 0;
   }
   if (strcmp(cls, "encryption") == 0) {
      return 2;
   }
   return 1;
}

bool
ValidText(const char *s)
{
   return s != nullptr && s[0] != '\0';
}

// A name becomes part of a file name and of a symbol name, so '/' and '.' are refused: "../x"
// cannot lead out of the plug-in folder. The ranges are spelled out so that the locale has no say.
bool
ValidName(const char *s)
{
   if (!ValidText(s)) {
      return false;
   }
   for (const char *p = s; *p; ++p) {
      char ch = *p;
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                ch == '_' || ch == '-';
      if (!ok) {
         return false;
      }
   }
   return true;
}

// Called with gLoadMutex held.
void
LoadCryptoLocked()
{
   if (gCryptoLoaded) {
      return;
   }
   // Set before the attempt, so a failure is logged once and not retried. It does not stop the
   // load either: a plug-in that needs the library fails in its own dlopen.
   gCryptoLoaded = true;
   if (dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      const char *err = dlerror();
      internal::HostLog(TARVO_LOG_WARNING, "LoadFilter: libcrypto.so.3 could not be loaded: %s\n",
                        err ? err : "no reason given");
   }
}

// The returned pointer outlives the lock because entries are not removed from the list.
Filter *
FindByName(const std::string &name)
{
   std::lock_guard<std::mutex> lock(gRegistryMutex);
   for (auto &f : gFilters) {
      if (f->name == name) {
         return f.get();
      }
   }
   return nullptr;
}

// Runs the plug-in's init and checks the descriptor it hands back. Called with gLoadMutex held.
TARVO_Status
RunInit(TARVO_InitDiskFilterFn init, const std::string &expectedName,
        const TARVO_DiskFilterDescriptor **out)
{
   // The context must stay in scope until the checks below are done, since the entry points write
   // their findings into it.
   LoadContext ctx;
   Filter provisional;
   provisional.name = expectedName.empty() ? "host" : expectedName;
   TARVO_Status status;
   {
      // The inner block ends the scope right after init, so the thread's current filter no longer
      // points at `provisional` when that is destroyed.
      internal::FilterScope scope(&provisional);
      status = init(&ctx, const_cast<char *>(kHostCookie), const_cast<char *>(kQueryCookie));
   }
   const char *who = expectedName.empty() ? "a linked-in filter" : expectedName.c_str();
   if (status != TARVO_SUCCESS) {
      internal::HostLog(TARVO_LOG_ERROR, "LoadFilter: the initialisation of %s failed with %u.\n",
                        who, status);
      return status;
   }
   // Reached when init returned success although an entry point had refused it; the reason was
   // logged there.
   if (ctx.refused) {
      return TARVO_BAD_PARAM;
   }
   // An init that returns success without ever calling TARVO_Init ends here.
   if (ctx.descriptor == nullptr) {
      internal::HostLog(TARVO_LOG_ERROR, "LoadFilter: %s handed back no filter descriptor.\n", who);
      return TARVO_FAILURE;
   }
   // The library's file name and its descriptor must agree. Otherwise the filter would be listed
   // under the other name, and the next LoadFilter for the same library would not find it and
   // would load it again. A linked-in filter has no expected name and skips this.
   if (!expectedName.empty() && expectedName != ctx.descriptor->name) {
      internal::HostLog(TARVO_LOG_ERROR,
                        "LoadFilter: the library of %s describes a filter named \"%s\".\n", who,
                        ctx.descriptor->name);
      return TARVO_BAD_PARAM;
   }
   *out = ctx.descriptor;
   return TARVO_SUCCESS;
}

// Keeps pointers into the plug-in's descriptor, so descriptor and library must live as long as the
// filter. It does not look for duplicates: the callers do, and they hold gLoadMutex from that
// check until this returns.
Filter *
AddFilter(const TARVO_DiskFilterDescriptor *d, void *library, TARVO_InitDiskFilterFn init)
{
   auto f = std::make_unique<Filter>();
   f->name = d->name;
   f->descriptor = d;
   f->callbacks = d->callbacks;
   f->rank = RankOfClass(d->filterClass);
   f->library = library;
   f->init = init;
   // The base address lets FilterNameForLibrary name code that logs outside a callback. A
   // linked-in filter gets none, because its base would be that of the whole module it is linked
   // into.
   if (library != nullptr) {
      Dl_info info;
      if (dladdr(reinterpret_cast<void *>(init), &info) != 0) {
         f->libraryBase = info.dli_fbase;
      }
   }
   Filter *raw = f.get();
   std::lock_guard<std::mutex> lock(gRegistryMutex);
   gFilters.push_back(std::move(f));
   return raw;
}

// Asks the dynamic linker which file holds TARVO_Init and cuts off the last component:
// "/opt/t/libtarvo.so" gives "/opt/t". A path without a slash, or a failed lookup, gives an empty
// string, which LoadFilter leaves out of its search.
std::string
FrameworkDir()
{
   Dl_info info;
   if (dladdr(reinterpret_cast<void *>(&TARVO_Init), &info) == 0 || info.dli_fname == nullptr) {
      return "";
   }
   std::string path = info.dli_fname;
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Follows symbolic links, so a link to a regular file counts, while a directory of that name does
// not.
bool
FileExists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Any '/' makes the argument a path, and without one it is a filter name, so a bare
// "libtarvo-disk-foo.so" is refused for its dot. A name already in the list returns the existing
// filter without touching the disk, even if the path given is a different one. `*out` is written
// only on success.
TARVO_Status
LoadFilter(const std::string &nameOrPath, Filter **out)
{
   if (out == nullptr || nameOrPath.empty()) {
      internal::HostLog(TARVO_LOG_ERROR, "LoadFilter: no filter named.\n");
      return TARVO_BAD_PARAM;
   }
   std::string name = nameOrPath;
   std::string path;
   if (nameOrPath.find('/') != std::string::npos) {
      path = nameOrPath;
      std::string base = path.substr(path.rfind('/') + 1);
      const std::string prefix = "libtarvo-disk-";
      // The name lies between the prefix and the first ".so". For "libtarvo-disk-foo.so.1" the
      // prefix is 14 long and `so` is 17, so three characters, "foo", remain. "libtarvo-disk-.so"
      // has `so` at 14, an empty name, and is refused.
      size_t so = base.find(".so");
      if (base.compare(0, prefix.size(), prefix) != 0 || so == std::string::npos ||
          so <= prefix.size()) {
         internal::HostLog(TARVO_LOG_ERROR,
                           "LoadFilter: %s is not named like a filter library "
                           "(libtarvo-disk-NAME.so).\n",
                           path.c_str());
         return TARVO_BAD_PARAM;
      }
      name = base.substr(prefix.size(), so - prefix.size());
   }
   if (!ValidName(name.c_str())) {
      internal::HostLog(TARVO_LOG_ERROR, "LoadFilter: \"%s\" is not a filter name.\n",
                        name.c_str());
      return TARVO_BAD_PARAM;
   }
   // Held from the lookup to AddFilter, so of two threads loading the same name the second finds
   // the first one's filter. It is not recursive: a plug-in's init must not call LoadFilter or
   // RegisterFilter.
   std::lock_guard<std::mutex> loadLock(gLoadMutex);
   if (Filter *known = FindByName(name)) {
      *out = known;
      return TARVO_SUCCESS;
   }
   std::string file = "libtarvo-disk-" + name + ".so";
   if (path.empty()) {
      std::vector<std::string> dirs;
      if (const char *env = TestSwitch("TARVO_PLUGIN_PATH")) {
         std::string list = env;
         size_t start = 0;
         // Splits at colons and drops empty pieces: "a::b:" yields "a" and "b". With `<=` the
         // empty piece after a final colon is still visited, and the loop then leaves through the
         // break.
         while (start <= list.size()) {
            size_t colon = list.find(':', start);
            std::string dir =
                list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!dir.empty()) {
               dirs.push_back(dir);
            }
            if (colon == std::string::npos) {
               break;
            }
            start = colon + 1;
         }
      }
      std::string own = FrameworkDir();
      if (!own.empty()) {
         dirs.push_back(own);
      }
      // The first folder that has the file wins, so the folders of the switch come before the
      // framework's own.
      for (const std::string &dir : dirs) {
         if (FileExists(dir + "/" + file)) {
            path = dir + "/" + file;
            break;
         }
      }
      // Never a bare name: dlopen would search LD_LIBRARY_PATH and the caller's run path, which
      // are not ours to trust. A plug-in comes from the framework's own folder or not at all.
      if (path.empty()) {
         internal::HostLog(TARVO_LOG_ERROR,
                           "LoadFilter: cannot load %s: it is not installed in %s.\n",
                           file.c_str(), own.empty() ? "the framework's folder" : own.c_str());
         return TARVO_NOT_FOUND;
      }
   }
   // Has to precede the dlopen below, which resolves the plug-in's symbols at once and may need
   // those of libcrypto.
   LoadCryptoLocked();
   // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
   // keeps the plug-in's symbols out of the lookups of libraries loaded later.
   void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
   if (library == nullptr) {
      const char *err = dlerror();
      internal::HostLog(TARVO_LOG_ERROR, "LoadFilter: cannot load %s: %s\n", path.c_str(),
                        err ? err : "no reason given");
      return TARVO_NOT_FOUND;
   }
   // The filter name is part of the symbol, so "foo" must export foo_TarvoInitDiskFilter.
   std::string symbol = name + "_TarvoInitDiskFilter";
   auto init = reinterpret_cast<TARVO_InitDiskFilterFn>(dlsym(library, symbol.c_str()));
   if (init == nullptr) {
      internal::HostLog(TARVO_LOG_ERROR, "LoadFilter: %s does not export %s.\n", path.c_str(),
                        symbol.c_str());
      dlclose(library);
      return TARVO_NOT_FOUND;
   }
   const TARVO_DiskFilterDescriptor *descriptor = nullptr;
   TARVO_Status status = RunInit(init, name, &descriptor);
   if (status != TARVO_SUCCESS) {
      dlclose(library);
      return status;
   }
   *out = AddFilter(descriptor, library, init);
   return TARVO_SUCCESS;
}

// The name is known only after init has run, so the duplicate check comes last, the reverse of
// LoadFilter. Calling this twice with one function therefore runs its init twice.
TARVO_Status
RegisterFilter(TARVO_InitDiskFilterFn init, Filter **out)
{
   if (init == nullptr || out == nullptr) {
      internal::HostLog(TARVO_LOG_ERROR, "RegisterFilter: no init function.\n");
      return TARVO_BAD_PARAM;
   }
   std::lock_guard<std::mutex> loadLock(gLoadMutex);
   LoadCryptoLocked();
   const TARVO_DiskFilterDescriptor *descriptor = nullptr;
   TARVO_Status status = RunInit(init, "", &descriptor);
   if (status != TARVO_SUCCESS) {
      return status;
   }
   if (Filter *known = FindByName(descriptor->name)) {
      // The same descriptor address means the same filter registered again, which succeeds with
      // the existing entry; an equal name on another descriptor is a clash.
      if (known->descriptor == descriptor) {
         *out = known;
         return TARVO_SUCCESS;
      }
      internal::HostLog(TARVO_LOG_ERROR,
                        "RegisterFilter: a filter named \"%s\" is already loaded.\n",
                        descriptor->name);
      return TARVO_REFUSED;
   }
   *out = AddFilter(descriptor, nullptr, init);
   return TARVO_SUCCESS;
}

const TARVO_DiskFilterDescriptor *
Descriptor(const Filter *filter)
{
   return filter != nullptr ? filter->descriptor : nullptr;
}

std::string
FilterName(const Filter *filter)
{
   return filter != nullptr ? filter->name : "";
}

// ---- Properties ---------------------------------------------------------------------------------

Properties::Properties(std::initializer_list<std::pair<std::string, std::string>> items)
    : items_(items)
{}

// Replaces the value in place, so a property keeps its position. A list obtained from List()
// earlier must be fetched again after this, since its pointers may refer to replaced or moved
// strings.
void
Properties::Set(const std::string &name, const std::string &value)
{
   for (auto &item : items_) {
      if (item.first == name) {
         item.second = value;
         return;
      }
   }
   items_.emplace_back(name, value);
}

// The result points into this object's own strings and vectors and holds until the next Set or
// List, or until the object is gone.
TARVO_PropertyList
Properties::List()
{
   records_.clear();
   pointers_.clear();
   records_.reserve(items_.size());
   for (const auto &item : items_) {
      records_.push_back(TARVO_Property{item.first.c_str(), item.second.c_str()});
   }
   // A second pass, so that the addresses are taken only when records_ has stopped growing.
   for (auto &record : records_) {
      pointers_.push_back(&record);
   }
   // The null ends the list; an empty property set still yields a valid list of just this entry.
   pointers_.push_back(nullptr);
   return pointers_.data();
}

// Copies all the strings, so the source list may go away afterwards. A null list gives an empty
// set, a null name or value becomes "", and repeated names are kept as they come.
Properties
Properties::FromList(TARVO_PropertyList list)
{
   Properties out;
   for (size_t i = 0; list != nullptr && list[i] != nullptr; ++i) {
      const TARVO_Property *p = list[i];
      out.items_.emplace_back(p->name ? p->name : "", p->value ? p->value : "");
   }
   return out;
}

namespace internal {

// The text returned belongs to the Filter and remains valid after the lock is dropped, because
// filters stay in the list and AddFilter sets the name before publishing them.
const char *
FilterNameForLibrary(const void *base)
{
   if (base == nullptr) {
      return nullptr;
   }
   std::lock_guard<std::mutex> lock(gRegistryMutex);
   for (auto &f : gFilters) {
      if (f->libraryBase == base) {
         return f->name.c_str();
      }
   }
   return nullptr;
}

}  // namespace internal
}  // namespace tarvo

using namespace tarvo;

extern "C" {

// Runs inside the init call made by RunInit. The result of the query function goes back through
// the plug-in, which may change it; `refused` in the context is what RunInit can rely on.
TARVO_Status
TARVO_Init(void *a, void *b, TARVO_QueryFn queryFn, void *c)
{
   auto *ctx = static_cast<LoadContext *>(a);
   if (ctx == nullptr || ctx->magic != kLoadMagic) {
      internal::HostLog(TARVO_LOG_ERROR, "TARVO_Init: called outside a filter load.\n");
      return TARVO_BAD_PARAM;
   }
   // Compares addresses, not text: an equal string at another address is refused.
   if (b != kHostCookie || c != kQueryCookie) {
      internal::HostLog(TARVO_LOG_ERROR,
                        "TARVO_Init: the filter did not pass the framework's arguments on "
                        "unchanged.\n");
      ctx->refused = true;
      return TARVO_BAD_PARAM;
   }
   if (queryFn == nullptr) {
      internal::HostLog(TARVO_LOG_ERROR, "TARVO_Init: no query function.\n");
      ctx->refused = true;
      return TARVO_BAD_PARAM;
   }
   return queryFn(a, c);
}

// The checks form one chain, so the log names the first problem found. The descriptor is stored
// only when the whole chain passes.
TARVO_Status
TARVO_QueryDiskFilter(void *a, const TARVO_DiskFilterDescriptor *d, void *c)
{
   auto *ctx = static_cast<LoadContext *>(a);
   if (ctx == nullptr || ctx->magic != kLoadMagic) {
      internal::HostLog(TARVO_LOG_ERROR, "TARVO_QueryDiskFilter: called outside a filter load.\n");
      return TARVO_BAD_PARAM;
   }
   const char *problem = nullptr;
   if (c != kQueryCookie) {
      problem = "the query function did not pass the framework's argument on unchanged";
   } else if (d == nullptr) {
      problem = "no descriptor";
   } else if (!ValidName(d->name)) {
      problem = "the filter name is missing or not made of letters, digits, '_' and '-'";
   } else if (!ValidText(d->vendor)) {
      problem = "the vendor is missing";
   } else if (!ValidText(d->version)) {
      problem = "the version is missing";
   } else if (!ValidText(d->filterClass)) {
      problem = "the filter class is missing";
   } else if (d->callbacks == nullptr) {
      problem = "the callback table is missing";
   } else if (++ctx->queries > 1 && ctx->descriptor != d) {
      // Handing back the same descriptor again is accepted; only a different address is a problem.
      problem = "a second, different descriptor was handed back";
   }
   if (problem != nullptr) {
      internal::HostLog(TARVO_LOG_ERROR, "TARVO_QueryDiskFilter: descriptor refused: %s.\n",
                        problem);
      ctx->refused = true;
      return TARVO_BAD_PARAM;
   }
   ctx->descriptor = d;
   return TARVO_SUCCESS;
}

}  // extern "C"
