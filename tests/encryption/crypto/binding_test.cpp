// The run-time binding to the host's OpenSSL. Each case runs in a child process, because what is
// loaded into a process cannot be unloaded: this test's own process never loads libcrypto, so a
// child starts from a process without it and loads whatever the case needs (the real library or
// a stand-in with the same SONAME lacking one entry).
//
// Linked with --wrap for dlopen, dlsym and dlclose, so the loader calls the binding makes are
// counted.
#include "encryption/crypto/crypto.h"
#include "framework/tarvo_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {
struct LoaderCalls {
   int dlopen = 0;
   int dlsym = 0;
   int dlclose = 0;
};
LoaderCalls calls;
}  // namespace

extern "C" {
void *__real_dlopen(const char *file, int mode);
void *__real_dlsym(void *handle, const char *name);
int __real_dlclose(void *handle);

void *
__wrap_dlopen(const char *file, int mode)
{
   calls.dlopen++;
   return __real_dlopen(file, mode);
}
void *
__wrap_dlsym(void *handle, const char *name)
{
   calls.dlsym++;
   return __real_dlsym(handle, name);
}
int
__wrap_dlclose(void *handle)
{
   calls.dlclose++;
   return __real_dlclose(handle);
}
}

namespace {

// Runs `check` in a child process; it reports a failed expectation on stderr and returns false.
// The child leaves with _exit, so nothing of the parent's state is torn down twice.
bool
InChild(const std::function<bool()> &check)
{
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      _exit(check() ? 0 : 1);
   }
   int status = 0;
   if (pid < 0 || waitpid(pid, &status, 0) != pid) {
      return false;
   }
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#define CHILD_EXPECT(condition)                                                              \
   do {                                                                                      \
      if (!(condition)) {                                                                    \
         fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #condition); \
         return false;                                                                       \
      }                                                                                      \
   } while (0)

bool
CryptoLoaded()
{
   void *handle = __real_dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD);
   if (handle != nullptr) {
      __real_dlclose(handle);
   }
   return handle != nullptr;
}

// The lines the binding logged, one after the other.
std::string
Text(const tarvo::LogCapture &log)
{
   std::string text;
   for (const tarvo::LogLine &line : log.Lines()) {
      text += line.text;
   }
   return text;
}

TEST(BindingTest, ThisProcessHasNoOpenSSL)
{
   // Every case below relies on it.
   EXPECT_FALSE(CryptoLoaded());
}

TEST(BindingTest, FailsWhenTheHostHasNotLoadedOpenSSL)
{
   EXPECT_TRUE(InChild([] {
      tarvo::LogCapture log;
      CHILD_EXPECT(!QuorvelResolveOpenSSLFuncs());
      std::string text = Text(log);
      fprintf(stderr, "%s", text.c_str());
      CHILD_EXPECT(text ==
                   "QuorvelResolveOpenSSLFuncs: dlopen for libcrypto.so.3 failed: the library "
                   "is not loaded in this process.\n");
      // The binding must not have pulled the library in itself.
      CHILD_EXPECT(!CryptoLoaded());
      // A failed binding starts again at dlopen on the next call.
      calls = {};
      CHILD_EXPECT(!QuorvelResolveOpenSSLFuncs());
      CHILD_EXPECT(calls.dlopen == 1 && calls.dlsym == 0 && calls.dlclose == 0);
      return true;
   }));
}

TEST(BindingTest, BindsTheHostsCopyOnceAndThenTouchesNoLoader)
{
   EXPECT_TRUE(InChild([] {
      CHILD_EXPECT(__real_dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL) != nullptr);
      tarvo::LogCapture log;
      calls = {};
      CHILD_EXPECT(QuorvelResolveOpenSSLFuncs());
      CHILD_EXPECT(calls.dlopen == 1 && calls.dlsym == 26 && calls.dlclose == 1);
      calls = {};
      CHILD_EXPECT(QuorvelResolveOpenSSLFuncs());
      CHILD_EXPECT(calls.dlopen == 0 && calls.dlsym == 0 && calls.dlclose == 0);
      CHILD_EXPECT(log.Lines().empty());
      // Still loaded: the binding gave back only its own reference.
      CHILD_EXPECT(CryptoLoaded());
      uint8_t digest[32];
      CHILD_EXPECT(Quorvel_CalcSHA256Hash("abc", 3, digest) == TARVO_SUCCESS);
      CHILD_EXPECT(digest[0] == 0xba && digest[31] == 0xad);
      return true;
   }));
}

// Disks opened at once on several framework threads bind at once: one of them binds, the others
// wait for it, and none sees a half-filled table.
TEST(BindingTest, ConcurrentFirstCallsBindOnce)
{
   EXPECT_TRUE(InChild([] {
      CHILD_EXPECT(__real_dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL) != nullptr);
      calls = {};
      std::atomic<bool> go{false};
      std::atomic<int> bound{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; t++) {
         threads.emplace_back([&] {
            while (!go.load()) {
            }
            uint8_t digest[32];
            if (QuorvelResolveOpenSSLFuncs() &&
                Quorvel_CalcSHA256Hash("abc", 3, digest) == TARVO_SUCCESS && digest[0] == 0xba) {
               bound++;
            }
         });
      }
      go = true;
      for (std::thread &thread : threads) {
         thread.join();
      }
      CHILD_EXPECT(bound == 8);
      CHILD_EXPECT(calls.dlopen == 1 && calls.dlsym == 26 && calls.dlclose == 1);
      return true;
   }));
}

// The built plug-in, loaded the way the framework loads it but into a process without OpenSSL:
// loading it pulls nothing of OpenSSL in, and its binding then fails.
TEST(BindingTest, ThePluginDoesNotLoadOpenSSLItself)
{
   EXPECT_TRUE(InChild([] {
      void *plugin = __real_dlopen(QUORVEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
      CHILD_EXPECT(plugin != nullptr);
      CHILD_EXPECT(!CryptoLoaded());
      auto resolve =
          reinterpret_cast<bool (*)()>(__real_dlsym(plugin, "QuorvelResolveOpenSSLFuncs"));
      CHILD_EXPECT(resolve != nullptr);
      tarvo::LogCapture log;
      CHILD_EXPECT(!resolve());
      CHILD_EXPECT(log.Contains("QuorvelResolveOpenSSLFuncs: dlopen for libcrypto.so.3 failed: "));
      CHILD_EXPECT(!CryptoLoaded());
      return true;
   }));
}

// A stand-in libcrypto.so.3 loaded first is what the binding finds; a missing entry, wherever it
// is in the table, fails the whole binding with a message naming it.
TEST(BindingTest, AMissingEntryFailsTheBindingNamingIt)
{
   struct Case {
      const char *variant;  // folder of the stand-in
      const char *missing;  // the entry it lacks
      int position;         // 1-based place of that entry in the lookup order
   } cases[] = {
       {"no_EVP_aes_256_cbc", "EVP_aes_256_cbc", 4},
       {"no_EVP_MD_CTX_reset", "EVP_MD_CTX_reset", 15},
       {"no_RAND_bytes", "RAND_bytes", 19},
       {"no_OSSL_PROVIDER_get0_provider_ctx", "OSSL_PROVIDER_get0_provider_ctx", 26},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.missing);
      EXPECT_TRUE(InChild([&c] {
         std::string path = std::string(QUORVEL_STUB_DIR) + "/" + c.variant + "/libcrypto.so.3";
         CHILD_EXPECT(__real_dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr);
         tarvo::LogCapture log;
         calls = {};
         CHILD_EXPECT(!QuorvelResolveOpenSSLFuncs());
         std::string text = Text(log);
         fprintf(stderr, "%s", text.c_str());
         std::string prefix = std::string("QuorvelResolveOpenSSLFuncs: DLSYM: Failed to resolve ") +
                              c.missing + ": ";
         CHILD_EXPECT(text.rfind(prefix, 0) == 0);
         CHILD_EXPECT(text.find(c.missing, prefix.size()) != std::string::npos);  // loader's text
         CHILD_EXPECT(text.size() > 3 && text.compare(text.size() - 2, 2, ".\n") == 0);
         CHILD_EXPECT(std::count(text.begin(), text.end(), '\n') == 1);
         CHILD_EXPECT(calls.dlopen == 1 && calls.dlsym == c.position && calls.dlclose == 1);
         // Nothing is kept of the failed run: the next call starts over at dlopen.
         calls = {};
         CHILD_EXPECT(!QuorvelResolveOpenSSLFuncs());
         CHILD_EXPECT(calls.dlopen == 1 && calls.dlsym == c.position && calls.dlclose == 1);
         return true;
      }));
   }
   // The complete stand-in binds, which shows the stand-ins differ only in the missing entry.
   EXPECT_TRUE(InChild([] {
      std::string path = std::string(QUORVEL_STUB_DIR) + "/complete/libcrypto.so.3";
      CHILD_EXPECT(__real_dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr);
      CHILD_EXPECT(QuorvelResolveOpenSSLFuncs());
      return true;
   }));
}

}  // namespace
