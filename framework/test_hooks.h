// The test suite's environment switches: TARVO_TEST_* (stop a command halfway, fail or slow flushes),
// TARVO_PLUGIN_PATH (load plug-ins from another folder) and TARVO_ALLOW_TEST_FILTERS.
//
// The tool runs as root, often from a shell whose environment someone else prepared (sudo -E, a
// service file, a setuid wrapper), so none of these may reach the product. They exist only in a
// build configured with -DTARVO_TEST_HOOKS=ON (scripts/build does that for every configuration the
// tests run in), and even there a switch is read only when
//   - the process is not secure-mode (setuid, setgid or file capabilities: AT_SECURE), and
//   - libtarvo.so.2.5 is the one in the build tree's library folder, so a test build that is
//     installed somewhere (tests/tools/install_test.sh installs one) does not honour them.
// Everywhere else TestSwitch returns null, as if the variable were unset.
#pragma once

#include "host/tarvo.h"

#include <cstdlib>

#if defined(TARVO_TEST_HOOKS)
#include <dlfcn.h>
#include <sys/auxv.h>

#include <cstring>
#include <string>
#endif

namespace tarvo {

#if defined(TARVO_TEST_HOOKS)
namespace test_hooks_detail {

// Whether the libtarvo.so.2.5 this process runs is the build tree's own.
inline bool
FrameworkFromBuildTree()
{
   Dl_info info{};
   if (dladdr(reinterpret_cast<void *>(&TARVO_Init), &info) == 0 || info.dli_fname == nullptr)
      return false;
   std::string path = info.dli_fname;
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) return false;
   char *loaded = realpath(path.substr(0, slash).c_str(), nullptr);
   char *built = realpath(TARVO_BUILD_LIBDIR, nullptr);
   bool same = loaded != nullptr && built != nullptr && strcmp(loaded, built) == 0;
   free(loaded);
   free(built);
   return same;
}

}  // namespace test_hooks_detail
#endif

// The value of the test switch `name`, or null (see above).
inline const char *
TestSwitch(const char *name)
{
#if defined(TARVO_TEST_HOOKS)
   if (getauxval(AT_SECURE) != 0) return nullptr;
   static const bool honoured = test_hooks_detail::FrameworkFromBuildTree();
   return honoured ? getenv(name) : nullptr;
#else
   (void)name;
   return nullptr;
#endif
}

}  // namespace tarvo
