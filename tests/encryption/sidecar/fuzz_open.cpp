// Fuzz entry point: arbitrary bytes become the encryption sidecar file, which is then opened and,
// when it opens, driven through the operations that follow an open (key and flag reads, backup
// data, one conversion step over the journal, a hard update, the take-down of a conversion,
// close-and-delete with shredding).
//
// The input is the file's content, zero-extended to a sidecar with the filter's full journal
// (0x43000 bytes), so small inputs reach every region; longer inputs are used as they are.
// Besides crashes and sanitizer reports, a failed open that leaves a handle behind, or any
// operation that does not give all its memory back, aborts.
//
// Built twice: by clang with -fsanitize=fuzzer (a bounded fuzzing run), and by the normal build
// with a replay main() over the committed seed corpus.
#include "encryption/bipe/bipe.h"
#include "encryption/crypto/crypto.h"
#include "encryption/mem.h"
#include "encryption/private_data.h"
#include "encryption/sidecar/sidecar.h"
#include "framework/tarvo_host.h"
#include "tests/common/register_descriptor.h"
#include "tests/encryption/record_factory.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

const TARVO_DiskFilterCallbacks kCallbacks = {};
const TARVO_DiskFilterDescriptor kDescriptor = {"sidecarfuzz", "ZDR", "1.0", "encryption",
                                                &kCallbacks};

struct Host {
   std::string dir;
   std::string path;
   std::unique_ptr<tarvo::Disk> disk;
   quorveltest::TestRecord record;  // the filter's own record for the disk
   QuorvelPrivateData *pd = nullptr;
   uint64_t recordBytes = 0;  // local bytes the record holds of its own once made
};

[[noreturn]] void
Fatal(const char *what)
{
   fprintf(stderr, "sidecar fuzz: %s\n", what);
   abort();
}

// One host for the whole process; the image and its sidecar live in a private directory that is
// removed at exit.
Host &
TheHost()
{
   static Host *host = [] {
      Host *h = new Host();
      tarvo::Filter *filter = nullptr;
      char templ[] = "/tmp/sidecar-fuzz-XXXXXX";
      if (mkdtemp(templ) == nullptr) {
         Fatal("no temporary directory");
      }
      h->dir = templ;
      std::string image = h->dir + "/disk.img";
      tarvo::SetLogLevel(0);
      if (tarvo::CreateImage(image, 1 << 20) != TARVO_SUCCESS ||
          tarvotest::RegisterDescriptor(&kDescriptor, &filter) != TARVO_SUCCESS ||
          tarvo::Disk::Create({image, ""}, &h->disk) != TARVO_SUCCESS ||
          h->disk->AddToStack(filter) != TARVO_SUCCESS ||
          quorveltest::CreateTestRecord(h->disk->Handle(filter), 1 << 20, 0, &h->record) !=
              TARVO_SUCCESS) {
         Fatal("host set-up failed");
      }
      h->path = tarvo::SidecarPath(image, "sidecarfuzz", quorvelSidecarKey);
      h->pd = h->record.get();
      h->recordBytes = h->pd->localHeapBytesUsed.load();
      atexit([] {
         std::string cmd = "rm -rf '" + TheHost().dir + "'";
         if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "sidecar fuzz: could not remove %s\n", TheHost().dir.c_str());
         }
      });
      return h;
   }();
   return *host;
}

void
WriteSidecar(const Host &h, const uint8_t *data, size_t size)
{
   int fd = open(h.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (fd < 0) {
      Fatal("cannot write the sidecar");
   }
   size_t done = 0;
   while (done < size) {
      ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) {
         Fatal("short write of the sidecar");
      }
      done += size_t(n);
   }
   if (size < 0x43000 && ftruncate(fd, 0x43000) != 0) {
      Fatal("cannot extend the sidecar");
   }
   close(fd);
}

// One chunk of a conversion as the engine drives the sidecar: the replay's copy of the backup data
// into a chunk-sized buffer of its own, then the journal buffer lent, a whole chunk read into it,
// the soft update with that chunk and the hard update past it.
void
ConversionStep(QuorvelSidecarState *state)
{
   QuorvelPrivateData *pd = TheHost().pd;
   uint64_t hard = Quorvel_GetHardProgressFromBIPESidecar(state);
   void *replay = Quorvel_Alloc(pd, bipeChunkSize);
   void *journal = nullptr;
   uint64_t size = bipeChunkSize;

   if (replay != nullptr) {
      (void)Quorvel_GetBackupDataFromBIPESidecar(state, &replay, &size);
      Quorvel_ZeroFree(pd, replay, bipeChunkSize);
   }
   size = 0;
   if (Quorvel_GetBackupDataFromBIPESidecar(state, &journal, &size) != TARVO_SUCCESS ||
       hard > UINT64_MAX - bipeChunkSize) {
      return;
   }
   memset(journal, 0x5A, bipeChunkSize);
   if (Quorvel_SaveSoftProgressInBIPESidecar(state, journal, bipeChunkSize, hard + bipeChunkSize) ==
       TARVO_SUCCESS) {
      (void)Quorvel_SaveHardProgressInBIPESidecar(state, hard + bipeChunkSize);
   }
}

void
Exercise(QuorvelSidecarState *state)
{
   const char *name = nullptr;
   const uint8_t *key = nullptr;
   uint32_t keyLength = 0;
   volatile uint32_t sink = 0;

   if (Quorvel_GetKeyFromSidecar(state, &name, &key, &keyLength) == TARVO_SUCCESS) {
      // Touch every byte handed out: the name up to its NUL and the whole key.
      for (const char *p = name; *p != '\0'; p++) {
         sink = sink + uint8_t(*p);
      }
      for (uint32_t i = 0; i < keyLength; i++) {
         sink = sink + key[i];
      }
   }
   sink = sink + uint32_t(Quorvel_GetSidecarFlags(state));
   if (Quorvel_IsBIPESidecar(state)) {
      uint32_t operation = Quorvel_GetOperationFromBIPESidecar(state);
      uint64_t soft = Quorvel_GetSoftProgressFromBIPESidecar(state);
      void *buffer = nullptr;
      uint64_t size = 0;
      if (Quorvel_GetBackupDataFromBIPESidecar(state, &buffer, &size) == TARVO_SUCCESS) {
         for (uint64_t i = 0; i < size; i += 4096) {
            sink = sink + static_cast<uint8_t *>(buffer)[i];
         }
      }
      if (Quorvel_GetExtraKeyFromBIPESidecar(state, &name, &key, &keyLength) == TARVO_SUCCESS) {
         for (uint32_t i = 0; i < keyLength; i++) {
            sink = sink + key[i];
         }
      }
      ConversionStep(state);
      (void)Quorvel_SaveHardProgressInBIPESidecar(state, soft);
      if (operation != 2) {
         (void)Quorvel_DisableBIPESidecar(state);
      }
   }
   (void)Quorvel_SaveSidecarFlags(state);
}

}  // namespace

// Inputs that opened; the replay reports it, so a corpus that no longer opens at all shows.
extern "C" {
size_t sidecarFuzzOpened = 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Host &h = TheHost();
   QuorvelSidecarState *state = nullptr;

   WriteSidecar(h, data, size);
   if (Quorvel_CreateSidecarState(h.pd, &state) != TARVO_SUCCESS) {
      Fatal("no sidecar state");
   }
   if (Quorvel_OpenSidecar(state) == TARVO_SUCCESS) {
      sidecarFuzzOpened++;
      Exercise(state);
      if (Quorvel_CloseAndDeleteSidecar(state) != TARVO_SUCCESS) {
         Fatal("close and delete of an opened sidecar failed");
      }
   } else if (state->sidecarHandle != nullptr) {
      Fatal("a failed open left its handle behind");
   }
   Quorvel_DestroySidecarState(state);
   if (h.pd->localHeapBytesUsed.load() != h.recordBytes) {
      Fatal("memory of the sidecar store not given back");
   }
   return 0;
}

// ---- Seed corpus ------------------------------------------------------------------------------------
// Valid sidecars made through the store itself, and one corrupted variant per kind of rule, each
// cut to the part that matters (the fuzz input is zero-extended again).

namespace {

using Bytes = std::vector<uint8_t>;

Bytes
ReadBack(const Host &h, size_t keep)
{
   Bytes b(keep, 0);
   int fd = open(h.path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0 || pread(fd, b.data(), keep, 0) < 0) {
      Fatal("cannot read back a seed");
   }
   close(fd);
   return b;
}

void
SaveSeed(const std::string &dir, const char *name, const Bytes &b)
{
   std::string path = dir + "/" + name;
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
      Fatal("cannot write a seed");
   }
}

// A sidecar made through the store: plain, or set up for `operation` with some progress saved.
Bytes
MakeSidecar(Host &h, uint32_t operation, bool disableAfter, size_t keep)
{
   uint8_t key[64], newKey[64];
   QuorvelSidecarState *state = nullptr;
   for (int i = 0; i < 64; i++) {
      key[i] = uint8_t(i * 3 + 1);
      newKey[i] = uint8_t(i * 5 + 2);
   }
   unlink(h.path.c_str());
   if (Quorvel_CreateSidecarState(h.pd, &state) != TARVO_SUCCESS ||
       Quorvel_SetKeyInSidecar(state, "XTS-AES-256", key, 64) != TARVO_SUCCESS ||
       Quorvel_SetSidecarFlags(state, operation == 0 ? 1 : 0) != TARVO_SUCCESS ||
       Quorvel_CreateSidecar(state) != TARVO_SUCCESS) {
      Fatal("cannot make a seed sidecar");
   }
   if (operation != 0) {
      bool recrypt = operation == 3;
      if (Quorvel_EnableBIPESidecar(state, operation, 0x40000, recrypt ? "XTS-AES-256" : nullptr,
                                    recrypt ? newKey : nullptr,
                                    recrypt ? 64 : 0) != TARVO_SUCCESS) {
         Fatal("cannot set up a seed conversion");
      }
      for (int i = 0; i < 0x1000; i++) {
         state->bipeState->journal[i] = uint8_t(i * 7);
      }
      if (Quorvel_SaveHardProgressInBIPESidecar(state, 0x40000) != TARVO_SUCCESS ||
          Quorvel_SaveSoftProgressInBIPESidecar(state, state->bipeState->journal, 0x1000,
                                                0x80000) != TARVO_SUCCESS) {
         Fatal("cannot save seed progress");
      }
      if (disableAfter && Quorvel_DisableBIPESidecar(state) != TARVO_SUCCESS) {
         Fatal("cannot take a seed conversion down");
      }
   }
   if (Quorvel_CloseSidecar(state) != TARVO_SUCCESS) {
      Fatal("cannot close a seed sidecar");
   }
   Quorvel_DestroySidecarState(state);
   return ReadBack(h, keep);
}

// A corrupted variant keeps the header block and both key slots; the rest comes back as zeros.
template <typename T>
Bytes
With(Bytes b, size_t offset, T value)
{
   memcpy(b.data() + offset, &value, sizeof value);
   b.resize(std::min<size_t>(b.size(), 0x3000));
   return b;
}

}  // namespace

extern "C" int
SidecarFuzzMakeSeeds(const char *dir)
{
   Host &h = TheHost();
   const Bytes plain = MakeSidecar(h, 0, false, 8192);
   const Bytes encrypt = MakeSidecar(h, 1, false, 0x4000);
   const Bytes decrypt = MakeSidecar(h, 2, false, 0x4000);
   const Bytes recrypt = MakeSidecar(h, 3, false, 0x4000);
   const Bytes recrypted = MakeSidecar(h, 3, true, 0x3000);

   SaveSeed(dir, "plain", plain);
   SaveSeed(dir, "encrypt", encrypt);
   SaveSeed(dir, "decrypt", decrypt);
   SaveSeed(dir, "recrypt", recrypt);
   SaveSeed(dir, "recrypted-slot-b", recrypted);
   SaveSeed(dir, "bad-magic", With<uint8_t>(plain, 0, 'X'));
   SaveSeed(dir, "bad-flags", With<uint64_t>(plain, 12, 3));
   SaveSeed(dir, "bad-key-offset", With<uint64_t>(plain, 20, 0xA00000));
   SaveSeed(dir, "bad-version", With<uint32_t>(plain, 8, 3));
   SaveSeed(dir, "short-key-section", With<uint32_t>(plain, 28, 20));
   SaveSeed(dir, "long-key-section", With<uint32_t>(plain, 28, 0x100000));
   SaveSeed(dir, "unterminated-name",
            With<uint64_t>(With<uint64_t>(With<uint8_t>(plain, 4096 + 16, 'Z'), 4096, ~0ull), 4104,
                           ~0ull));
   SaveSeed(dir, "bad-key-length", With<uint32_t>(plain, 4096 + 17, 65));
   SaveSeed(dir, "bad-key-hash", With<uint8_t>(plain, 32, uint8_t(plain[32] ^ 1)));
   SaveSeed(dir, "bad-bipe-magic", With<uint8_t>(encrypt, 64, 'X'));
   SaveSeed(dir, "bad-operation", With<uint32_t>(encrypt, 112, 4));
   SaveSeed(dir, "operation-zero", With<uint32_t>(recrypt, 112, 0));
   SaveSeed(dir, "bad-journal-offset", With<uint64_t>(encrypt, 88, 0x4000));
   SaveSeed(dir, "bad-journal-length", With<uint64_t>(encrypt, 96, 0x40001));
   SaveSeed(dir, "huge-journal", With<uint64_t>(encrypt, 104, 0x7FFFF000));
   SaveSeed(dir, "unaligned-journal",
            With<uint64_t>(With<uint64_t>(encrypt, 104, 0x1001), 96, 0x1000));
   SaveSeed(dir, "journal-shorter-than-chunk",
            With<uint64_t>(With<uint64_t>(encrypt, 104, 0x1000), 96, 0));
   SaveSeed(dir, "journal-length-zero", With<uint64_t>(With<uint64_t>(encrypt, 104, 0), 96, 0));
   SaveSeed(dir, "journal-not-whole-units", With<uint64_t>(encrypt, 104, 0x40800));
   SaveSeed(dir, "journal-larger-than-chunk", With<uint64_t>(encrypt, 104, 0x41000));
   SaveSeed(dir, "hard-above-soft", With<uint64_t>(encrypt, 80, 0x80001));
   SaveSeed(dir, "encrypt-with-extra-key", With<uint64_t>(encrypt, 116, 0x2000));
   SaveSeed(dir, "recrypt-same-slot", With<uint64_t>(recrypt, 116, 0x1000));
   SaveSeed(dir, "recrypt-other-length", With<uint32_t>(recrypt, 124, 86));
   SaveSeed(dir, "recrypt-bad-extra-hash",
            With<uint8_t>(recrypt, 8192 + 30, uint8_t(recrypt[8192 + 30] ^ 4)));
   SaveSeed(dir, "version-1-with-bipe-half", With<uint32_t>(encrypt, 8, 1));
   unlink(h.path.c_str());
   return 0;
}
