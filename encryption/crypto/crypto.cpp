// Crypto state, keys, the block cipher and SHA-256.
//
// The prepared contexts of a state are written only while its key is installed, which happens
// before the state is handed to any IO. Quorvel_CryptBlock then never writes them: each block runs
// on a private clone that belongs to the calling thread, with the block's tweak (its index on the
// disk as a 128-bit little-endian number, IEEE 1619's data unit sequence number) set as the
// clone's IV. A thread claims one slot of the state's clone table on its first block (one
// compare-and-swap), keeps it for the state's life and finds it again through a small thread-local
// cache, so a warm block takes no lock, no atomic operation and no allocation. A thread that ends
// gives its slots back (their clones stay for the next claimer). When every slot is taken, the
// claiming thread links a chunk of more slots into the state (one allocation, then lock-free like
// the rest); a thread beyond the last chunk, or with no memory for one, runs each block on a
// short-lived clone: slower, never wrong. The list of live states that an
// ending thread walks has a mutex of its own, a leaf: nothing else is locked while it is held.
//
// Two ways of running a block, chosen per state when its key is installed:
// - direct: the default provider's AES-256-XTS implementation, reached through OpenSSL 3's public
//   provider API (the dispatch table of the algorithm EVP itself fetches). A per-block IV reset is
//   then one call into the provider, without EVP's per-call bookkeeping; output is identical.
// - EVP: reused EVP contexts whose IV is reset with EVP_EncryptInit_ex / EVP_DecryptInit_ex (null
//   cipher and key). Used when the direct path is unavailable or fails its start-up check.
// OSSL_CIPHER_PARAM_IV through EVP_CIPHER_CTX_set_params is no option: on XTS it reports success
// without changing the tweak.
//
// Reference counting: refCount counts the holders of a state, its creator included.
// Quorvel_DestroyCryptoState gives back the creator's reference; the release that brings the count
// to zero frees the state, so IO records holding a state that was destroyed under them keep using
// it safely until they give it back. The count is atomic so that a destroy that runs without the
// owner's mutex cannot race with releases done under it.
#include "encryption/crypto/crypto.h"

#include "encryption/crypto/openssl_funcs.h"
#include "encryption/mem.h"
#include "encryption/private_data.h"
#include "host/checked_mutex.h"

#include <pthread.h>
#include <string.h>
#include <strings.h>

#include <bit>
#include <new>

namespace {

// The default provider's XTS implementation, found once per process.
struct DirectXts {
   bool usable;
   EVP_CIPHER *fetched;  // kept for the life of the process: it holds the provider loaded
   void *provCtx;
   OSSL_FUNC_cipher_newctx_fn *newctx;
   OSSL_FUNC_cipher_dupctx_fn *dupctx;
   OSSL_FUNC_cipher_encrypt_init_fn *encryptInit;
   OSSL_FUNC_cipher_decrypt_init_fn *decryptInit;
   OSSL_FUNC_cipher_update_fn *update;
   OSSL_FUNC_cipher_freectx_fn *freectx;
};

DirectXts directXts;
pthread_once_t directXtsOnce = PTHREAD_ONCE_INIT;
std::atomic<bool> directPathAllowed{true};

const uint8_t zeroIV[16] = {};

// Each thread remembers, for the last few states it used, the clone slot it owns there. Initial-exec
// TLS: a plain offset from the thread pointer, no call per block (72 bytes, well within the static
// TLS space the loader keeps for libraries loaded later).
struct CloneCacheEntry {
   uint64_t cloneSetId;      // the state's; 0: empty
   QuorvelCryptClone *slot;  // the slot this thread owns in that state
};
constexpr uint32_t cloneCacheSize = 4;
__attribute__((tls_model("initial-exec"))) thread_local CloneCacheEntry cloneCache[cloneCacheSize];
__attribute__((tls_model("initial-exec"))) thread_local uint64_t threadToken;
std::atomic<uint64_t> nextThreadToken{1};
std::atomic<uint64_t> nextCloneSetId{1};

CheckedMutex liveStatesMutex = CHECKED_MUTEX_INITIALIZER;
QuorvelCryptoState *liveStates GUARDED_BY(liveStatesMutex) = nullptr;

// The first slot of the state (its own, then its chunks') for which `pick` says yes; null if none.
template <typename Pick>
QuorvelCryptClone *
FindSlot(QuorvelCryptoState *state, Pick &&pick)
{
   for (QuorvelCryptClone &clone : state->clones) {
      if (pick(clone)) {
         return &clone;
      }
   }
   // Acquire: a chunk is seen whole, as the thread that linked it in made it.
   for (QuorvelCryptCloneChunk *chunk = state->moreClones.load(std::memory_order_acquire);
        chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
      for (QuorvelCryptClone &clone : chunk->clones) {
         if (pick(clone)) {
            return &clone;
         }
      }
   }
   return nullptr;
}

// Gives back, when its thread ends, every slot the thread claimed in a state that still lives.
struct ThreadSlots {
   bool claimed = false;
   ~ThreadSlots()
   {
      if (!claimed) {
         return;
      }
      CheckedMutexLock(&liveStatesMutex);
      for (QuorvelCryptoState *state = liveStates; state != nullptr; state = state->liveNext) {
         FindSlot(state, [](QuorvelCryptClone &clone) {
            if (clone.owner.load(std::memory_order_relaxed) == threadToken) {
               // Release: the next owner sees the clones this thread made.
               clone.owner.store(0, std::memory_order_release);
            }
            return false;
         });
      }
      CheckedMutexUnlock(&liveStatesMutex);
   }
};
thread_local ThreadSlots threadSlots;  // touched only when a slot is claimed

// The tweak of a block: its index as a 128-bit little-endian number.
inline void
MakeTweak(uint64_t blockIndex, uint8_t tweak[16])
{
   uint64_t low = blockIndex;
   if constexpr (std::endian::native == std::endian::big) {
      low = __builtin_bswap64(low);
   }
   memcpy(tweak, &low, 8);
   memset(tweak + 8, 0, 8);
}

bool
NameListHas(const char *names, const char *wanted)
{
   size_t wantedLength = strlen(wanted);
   const char *p = names;

   while (p != nullptr && *p != '\0') {
      const char *end = strchr(p, ':');
      size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
      if (length == wantedLength && strncasecmp(p, wanted, length) == 0) {
         return true;
      }
      p = end != nullptr ? end + 1 : nullptr;
   }
   return false;
}

// Runs one block through both paths for several tweaks (the low and high halves of the index
// included) and accepts the direct path only if every output matches EVP's.
bool
DirectXtsSelfCheck()
{
   static const uint64_t indices[] = {0, 1, 0x80, 0x100000000ull, UINT64_MAX};
   uint8_t key[quorvelKeyLength];
   uint8_t plain[TARVO_BLOCK_SIZE];
   uint8_t viaEvp[TARVO_BLOCK_SIZE];
   uint8_t viaDirect[TARVO_BLOCK_SIZE];
   uint8_t tweak[16];
   EVP_CIPHER_CTX *evp = nullptr;
   void *direct = nullptr;
   bool same = false;
   int outLength = 0;
   size_t directLength = 0;

   if (quorvelSSL.RAND_bytes(key, sizeof key) != 1 ||
       quorvelSSL.RAND_bytes(plain, sizeof plain) != 1) {
      goto out;
   }
   evp = quorvelSSL.EVP_CIPHER_CTX_new();
   direct = directXts.newctx(directXts.provCtx);
   if (evp == nullptr || direct == nullptr ||
       quorvelSSL.EVP_EncryptInit_ex(evp, quorvelSSL.EVP_aes_256_xts(), nullptr, key, zeroIV) !=
           1 ||
       directXts.encryptInit(direct, key, sizeof key, zeroIV, sizeof zeroIV, nullptr) != 1) {
      goto out;
   }
   for (uint64_t index : indices) {
      MakeTweak(index, tweak);
      if (quorvelSSL.EVP_EncryptInit_ex(evp, nullptr, nullptr, nullptr, tweak) != 1 ||
          quorvelSSL.EVP_EncryptUpdate(evp, viaEvp, &outLength, plain, sizeof plain) != 1 ||
          directXts.encryptInit(direct, nullptr, 0, tweak, sizeof tweak, nullptr) != 1 ||
          directXts.update(direct, viaDirect, &directLength, sizeof viaDirect, plain,
                           sizeof plain) != 1 ||
          directLength != sizeof viaDirect || memcmp(viaEvp, viaDirect, sizeof viaEvp) != 0) {
         goto out;
      }
   }
   same = true;
out:
   if (direct != nullptr) {
      directXts.freectx(direct);
   }
   quorvelSSL.EVP_CIPHER_CTX_free(evp);
   Quorvel_Zero(key, sizeof key);
   return same;
}

void
FindDirectXts()
{
   const OSSL_PROVIDER *provider = nullptr;
   const OSSL_ALGORITHM *algorithms = nullptr;
   const OSSL_DISPATCH *dispatch = nullptr;
   int noCache = 0;

   directXts.fetched = quorvelSSL.EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr);
   if (directXts.fetched == nullptr) {
      goto out;
   }
   provider = quorvelSSL.EVP_CIPHER_get0_provider(directXts.fetched);
   if (provider == nullptr) {
      goto out;
   }
   directXts.provCtx = quorvelSSL.OSSL_PROVIDER_get0_provider_ctx(provider);
   algorithms = quorvelSSL.OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &noCache);
   for (const OSSL_ALGORITHM *a = algorithms; a != nullptr && a->algorithm_names != nullptr; a++) {
      if (NameListHas(a->algorithm_names, "AES-256-XTS")) {
         dispatch = a->implementation;
         break;
      }
   }
   for (const OSSL_DISPATCH *d = dispatch; d != nullptr && d->function_id != 0; d++) {
      switch (d->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX:
         directXts.newctx = OSSL_FUNC_cipher_newctx(d);
         break;
      case OSSL_FUNC_CIPHER_DUPCTX:
         directXts.dupctx = OSSL_FUNC_cipher_dupctx(d);
         break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
         directXts.encryptInit = OSSL_FUNC_cipher_encrypt_init(d);
         break;
      case OSSL_FUNC_CIPHER_DECRYPT_INIT:
         directXts.decryptInit = OSSL_FUNC_cipher_decrypt_init(d);
         break;
      case OSSL_FUNC_CIPHER_UPDATE:
         directXts.update = OSSL_FUNC_cipher_update(d);
         break;
      case OSSL_FUNC_CIPHER_FREECTX:
         directXts.freectx = OSSL_FUNC_cipher_freectx(d);
         break;
      default:
         break;
      }
   }
   if (algorithms != nullptr) {
      quorvelSSL.OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
   }
   if (directXts.provCtx == nullptr || directXts.newctx == nullptr || directXts.dupctx == nullptr ||
       directXts.encryptInit == nullptr || directXts.decryptInit == nullptr ||
       directXts.update == nullptr || directXts.freectx == nullptr) {
      goto out;
   }
   directXts.usable = DirectXtsSelfCheck();
out:
   TARVO_Log(TARVO_LOG_VERBOSE, "%s: Blocks run on %s.\n", "QuorvelInitContexts",
             directXts.usable ? "the provider's XTS implementation directly" : "EVP contexts");
}

bool
UseDirectPath()
{
   if (!directPathAllowed.load(std::memory_order_relaxed)) {
      return false;
   }
   pthread_once(&directXtsOnce, FindDirectXts);
   return directXts.usable;
}

void
FreeClone(const QuorvelCryptoState *state, void *ctx)
{
   if (ctx == nullptr) {
      return;
   }
   if (state->encryptProvCtx != nullptr) {
      directXts.freectx(ctx);  // the provider wipes the key schedule it held
   } else {
      quorvelSSL.EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx));
   }
}

// Releases the prepared contexts and every clone made from them. Not called while blocks run.
// Slots stay with the threads that own them; a later preparation gives them fresh clones.
void
ReleaseContexts(QuorvelCryptoState *state)
{
   FindSlot(state, [state](QuorvelCryptClone &clone) {
      FreeClone(state, clone.encryptCtx);
      clone.encryptCtx = nullptr;
      FreeClone(state, clone.decryptCtx);
      clone.decryptCtx = nullptr;
      return false;
   });
   if (state->encryptProvCtx != nullptr) {
      directXts.freectx(state->encryptProvCtx);
      state->encryptProvCtx = nullptr;
   }
   if (state->decryptProvCtx != nullptr) {
      directXts.freectx(state->decryptProvCtx);
      state->decryptProvCtx = nullptr;
   }
   quorvelSSL.EVP_CIPHER_CTX_free(state->encryptCtx);
   state->encryptCtx = nullptr;
   quorvelSSL.EVP_CIPHER_CTX_free(state->decryptCtx);
   state->decryptCtx = nullptr;
}

void
FreeState(QuorvelCryptoState *state)
{
   QuorvelPrivateData *owner = state->owner;

   CheckedMutexLock(&liveStatesMutex);
   if (state->livePrev != nullptr) {
      state->livePrev->liveNext = state->liveNext;
   } else {
      liveStates = state->liveNext;
   }
   if (state->liveNext != nullptr) {
      state->liveNext->livePrev = state->livePrev;
   }
   CheckedMutexUnlock(&liveStatesMutex);

   if (state->contextsInitialized) {
      ReleaseContexts(state);
      state->contextsInitialized = false;
   }
   for (QuorvelCryptCloneChunk *chunk = state->moreClones.load(std::memory_order_acquire);
        chunk != nullptr;) {
      QuorvelCryptCloneChunk *next = chunk->next.load(std::memory_order_relaxed);
      chunk->~QuorvelCryptCloneChunk();
      Quorvel_Free(owner, chunk, sizeof *chunk);
      chunk = next;
   }
   Quorvel_ZeroFree(owner, state->keyData, state->keyDataLength);
   state->keyData = nullptr;
   state->~QuorvelCryptoState();
   Quorvel_Free(owner, state, sizeof *state);
}

// Wipes, frees and forgets the key after a failed install; the state is left without a key.
void
DropKey(QuorvelCryptoState *state)
{
   Quorvel_ZeroFree(state->owner, state->keyData, state->keyDataLength);
   state->keyData = nullptr;
   state->keyDataLength = 0;
}

// A new private context for one direction, made from the prepared one. Null on failure.
void *
MakeClone(const QuorvelCryptoState *state, bool encrypt)
{
   if (state->encryptProvCtx != nullptr) {
      return directXts.dupctx(encrypt ? state->encryptProvCtx : state->decryptProvCtx);
   }
   EVP_CIPHER_CTX *clone = quorvelSSL.EVP_CIPHER_CTX_new();
   if (clone != nullptr && quorvelSSL.EVP_CIPHER_CTX_copy(
                               clone, encrypt ? state->encryptCtx : state->decryptCtx) != 1) {
      quorvelSSL.EVP_CIPHER_CTX_free(clone);
      clone = nullptr;
   }
   return clone;
}

// Claims a free slot of `clones` for the calling thread, starting where its token points so that
// threads spread out; null when every slot there is taken.
QuorvelCryptClone *
ClaimSlot(QuorvelCryptClone (&clones)[quorvelCryptClonePoolSize])
{
   for (uint32_t i = 0; i < quorvelCryptClonePoolSize; i++) {
      QuorvelCryptClone &clone = clones[(threadToken + i) % quorvelCryptClonePoolSize];
      uint64_t unclaimed = 0;
      if (clone.owner.load(std::memory_order_relaxed) == 0 &&
          clone.owner.compare_exchange_strong(unclaimed, threadToken, std::memory_order_acquire)) {
         return &clone;
      }
   }
   return nullptr;
}

// A zeroed chunk of slots from the state's heap, its first slot already the calling thread's.
QuorvelCryptCloneChunk *
NewChunk(QuorvelCryptoState *state)
{
   void *memory = Quorvel_AllocAligned(state->owner, sizeof(QuorvelCryptCloneChunk),
                                       alignof(QuorvelCryptCloneChunk));
   if (memory == nullptr) {
      return nullptr;
   }
   memset(memory, 0, sizeof(QuorvelCryptCloneChunk));
   QuorvelCryptCloneChunk *chunk = new (memory) QuorvelCryptCloneChunk{};
   chunk->clones[0].owner.store(threadToken, std::memory_order_relaxed);
   return chunk;
}

// The slot the calling thread owns in the state, claiming one on the thread's first block (growing
// the state's slots when every one is taken); null when no slot can be had.
QuorvelCryptClone *
OwnClone(QuorvelCryptoState *state)
{
   CloneCacheEntry &entry = cloneCache[state->cloneSetId % cloneCacheSize];
   QuorvelCryptClone *slot = nullptr;

   if (entry.cloneSetId == state->cloneSetId) {
      return entry.slot;
   }
   if (threadToken == 0) {
      threadToken = nextThreadToken.fetch_add(1, std::memory_order_relaxed);
   }
   // A slot this thread claimed before, when the state fell out of the cache.
   slot = FindSlot(state, [](QuorvelCryptClone &clone) {
      return clone.owner.load(std::memory_order_relaxed) == threadToken;
   });
   if (slot == nullptr) {
      slot = ClaimSlot(state->clones);
   }
   std::atomic<QuorvelCryptCloneChunk *> *link = &state->moreClones;
   for (uint32_t n = 0; slot == nullptr && n < quorvelCryptCloneChunksMax; n++) {
      QuorvelCryptCloneChunk *chunk = link->load(std::memory_order_acquire);
      if (chunk == nullptr) {
         chunk = NewChunk(state);
         if (chunk == nullptr) {
            break;  // no memory for more slots: short-lived clones, as beyond the last chunk
         }
         QuorvelCryptCloneChunk *linked = nullptr;
         // Release: whoever walks to the chunk sees it zeroed, with this thread's slot claimed.
         if (link->compare_exchange_strong(linked, chunk, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            slot = &chunk->clones[0];
            break;
         }
         // Another thread linked one in first: claim there instead.
         chunk->~QuorvelCryptCloneChunk();
         Quorvel_Free(state->owner, chunk, sizeof *chunk);
         chunk = linked;
      }
      slot = ClaimSlot(chunk->clones);
      link = &chunk->next;
   }
   if (slot != nullptr) {
      threadSlots.claimed = true;
      entry.cloneSetId = state->cloneSetId;
      entry.slot = slot;
   }
   return slot;
}

TARVO_Status
CryptDirect(void *ctx, bool encrypt, const uint8_t tweak[16], const void *input, void *output)
{
   size_t outLength = 0;
   int result = encrypt ? directXts.encryptInit(ctx, nullptr, 0, tweak, 16, nullptr)
                        : directXts.decryptInit(ctx, nullptr, 0, tweak, 16, nullptr);
   if (result != 1) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Setting the tweak failed with %d.\n", "Quorvel_CryptBlock",
                result);
      return TARVO_FAILURE;
   }
   result = directXts.update(ctx, static_cast<uint8_t *>(output), &outLength, TARVO_BLOCK_SIZE,
                             static_cast<const uint8_t *>(input), TARVO_BLOCK_SIZE);
   if (result != 1 || outLength != TARVO_BLOCK_SIZE) {
      TARVO_Log(TARVO_LOG_ERROR,
                encrypt ? "%s: EVP_EncryptUpdate failed with %d.\n"
                        : "%s: EVP_DecryptUpdate failed with %d.\n",
                "Quorvel_CryptBlock", result);
      return TARVO_FAILURE;
   }
   return TARVO_SUCCESS;
}

TARVO_Status
CryptEVP(EVP_CIPHER_CTX *ctx, bool encrypt, const uint8_t tweak[16], const void *input,
         void *output)
{
   // The two directions' calls have the same types; only the functions and their names differ.
   auto init = encrypt ? quorvelSSL.EVP_EncryptInit_ex : quorvelSSL.EVP_DecryptInit_ex;
   auto update = encrypt ? quorvelSSL.EVP_EncryptUpdate : quorvelSSL.EVP_DecryptUpdate;
   auto finish = encrypt ? quorvelSSL.EVP_EncryptFinal_ex : quorvelSSL.EVP_DecryptFinal_ex;
   uint8_t *out = static_cast<uint8_t *>(output);
   const uint8_t *in = static_cast<const uint8_t *>(input);
   int outLength = 0;
   int finalLength = 0;
   int result = 0;

   result = init(ctx, nullptr, nullptr, nullptr, tweak);
   if (result != 1) {
      TARVO_Log(TARVO_LOG_ERROR,
                encrypt ? "%s: EVP_EncryptInit_ex failed with %d.\n"
                        : "%s: EVP_DecryptInit_ex failed with %d.\n",
                "Quorvel_CryptBlock", result);
      return TARVO_FAILURE;
   }
   result = update(ctx, out, &outLength, in, TARVO_BLOCK_SIZE);
   if (result != 1) {
      TARVO_Log(TARVO_LOG_ERROR,
                encrypt ? "%s: EVP_EncryptUpdate failed with %d.\n"
                        : "%s: EVP_DecryptUpdate failed with %d.\n",
                "Quorvel_CryptBlock", result);
      return TARVO_FAILURE;
   }
   result = finish(ctx, out + outLength, &finalLength);
   if (result != 1) {
      TARVO_Log(TARVO_LOG_ERROR,
                encrypt ? "%s: EVP_EncryptFinal_ex failed with %d.\n"
                        : "%s: EVP_DecryptFinal_ex failed with %d.\n",
                "Quorvel_CryptBlock", result);
      return TARVO_FAILURE;
   }
   return TARVO_SUCCESS;
}

// Prepares one EVP context for one direction with the state's key. Logs its own failure.
TARVO_Status
PrepareEVPContext(QuorvelCryptoState *state, bool encrypt, EVP_CIPHER_CTX **out)
{
   EVP_CIPHER_CTX *ctx = quorvelSSL.EVP_CIPHER_CTX_new();
   int result = 0;

   if (ctx == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: EVP_CIPHER_CTX_new failed.\n", "QuorvelInitContexts");
      return TARVO_NO_MEMORY;
   }
   result =
       encrypt ? quorvelSSL.EVP_EncryptInit_ex(ctx, state->cipher, nullptr, state->keyData, zeroIV)
               : quorvelSSL.EVP_DecryptInit_ex(ctx, state->cipher, nullptr, state->keyData, zeroIV);
   if (result != 1) {
      TARVO_Log(TARVO_LOG_ERROR,
                encrypt ? "%s: EVP_EncryptInit_ex failed with %d\n"
                        : "%s: EVP_DecryptInit_ex failed with %d.\n",
                "QuorvelInitContexts", result);
      quorvelSSL.EVP_CIPHER_CTX_free(ctx);
      return TARVO_FAILURE;
   }
   // XTS has no padding; switched off as for every block cipher the filter drives. Set after the
   // cipher, since OpenSSL 3 passes it to the cipher's implementation.
   quorvelSSL.EVP_CIPHER_CTX_set_padding(ctx, 0);
   *out = ctx;
   return TARVO_SUCCESS;
}

// Prepares one provider-level context for one direction with the state's key.
TARVO_Status
PrepareDirectContext(QuorvelCryptoState *state, bool encrypt, void **out)
{
   void *ctx = directXts.newctx(directXts.provCtx);
   int result = 0;

   if (ctx == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Creating a provider cipher context failed.\n",
                "QuorvelInitContexts");
      return TARVO_NO_MEMORY;
   }
   result = encrypt ? directXts.encryptInit(ctx, state->keyData, state->keyDataLength, zeroIV,
                                            sizeof zeroIV, nullptr)
                    : directXts.decryptInit(ctx, state->keyData, state->keyDataLength, zeroIV,
                                            sizeof zeroIV, nullptr);
   if (result != 1) {
      TARVO_Log(TARVO_LOG_ERROR,
                encrypt ? "%s: EVP_EncryptInit_ex failed with %d\n"
                        : "%s: EVP_DecryptInit_ex failed with %d.\n",
                "QuorvelInitContexts", result);
      directXts.freectx(ctx);
      return TARVO_FAILURE;
   }
   *out = ctx;
   return TARVO_SUCCESS;
}

// The common start of both key installers: the cipher, its name and a key buffer of the key's
// length, still to be filled. A failure is logged under `caller`.
TARVO_Status
AllocKey(QuorvelCryptoState *state, const char *caller)
{
   state->cipher = quorvelSSL.EVP_aes_256_xts();
   memset(state->cipherName, 0, sizeof state->cipherName);
   memcpy(state->cipherName, quorvelCipherName, sizeof quorvelCipherName);
   state->keyDataLength = quorvelKeyLength;

   state->keyData = static_cast<uint8_t *>(Quorvel_Alloc(state->owner, quorvelKeyLength));
   if (state->keyData == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_Alloc failed for state->keyData.\n", caller);
      return TARVO_NO_MEMORY;
   }
   return TARVO_SUCCESS;
}

// The common end of both key installers once keyData holds the key.
TARVO_Status
InstallKey(QuorvelCryptoState *state, const char *caller)
{
   TARVO_Status status = QuorvelInitContexts(state);
   if (status != TARVO_SUCCESS) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: QuorvelInitContexts failed with %u.\n", caller, status);
      DropKey(state);
   }
   return status;
}

// The body of QuorvelCryptoStateFromKey (the given key) and QuorvelCryptoStateNewKey (generate: a
// new random key, lent back through the out-parameters).
TARVO_Status
KeyCryptoState(QuorvelPrivateData *owner, const char *caller, bool generate,
               const char *cipherName, const uint8_t *keyBytes, uint32_t keyLength,
               QuorvelCryptoState **state, const char **lentName, const uint8_t **lentKey,
               uint32_t *lentLength)
{
   QuorvelCryptoState *made = nullptr;
   TARVO_Status status = TARVO_SUCCESS;

   if (*state == nullptr) {
      status = Quorvel_CreateCryptoState(owner, &made);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_CreateCryptoState failed with %u.\n", caller,
                   status);
         return status;
      }
      *state = made;
   }
   if (generate) {
      status = Quorvel_GenerateCryptoKey(*state);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_GenerateCryptoKey failed with %u.\n", caller,
                   status);
         goto fail;
      }
      status = Quorvel_GetCryptoKey(*state, lentName, lentKey, lentLength);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_GetCryptoKey failed with %u.\n", caller, status);
         goto fail;
      }
   } else {
      status = Quorvel_SetCryptoKey(*state, cipherName, keyBytes, keyLength);
      if (status != TARVO_SUCCESS) {
         TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_SetCryptoKey failed with %u.\n", caller, status);
         goto fail;
      }
   }
   return TARVO_SUCCESS;

fail:
   if (made != nullptr) {
      Quorvel_DestroyCryptoState(made);
      *state = nullptr;
   }
   return status;
}

}  // namespace

TARVO_Status
QuorvelCryptoStateFromKey(QuorvelPrivateData *owner, const char *caller, const char *cipherName,
                          const uint8_t *keyBytes, uint32_t keyLength, QuorvelCryptoState **state)
{
   return KeyCryptoState(owner, caller, false, cipherName, keyBytes, keyLength, state, nullptr,
                         nullptr, nullptr);
}

TARVO_Status
QuorvelCryptoStateNewKey(QuorvelPrivateData *owner, const char *caller, QuorvelCryptoState **state,
                         const char **cipherName, const uint8_t **keyData, uint32_t *keyLength)
{
   return KeyCryptoState(owner, caller, true, nullptr, nullptr, 0, state, cipherName, keyData,
                         keyLength);
}

// For tests and benchmarks: whether states whose key is installed from now on may use the direct
// path (default true). States keep the path they were prepared with.
void
QuorvelCryptoAllowDirectPath(bool allow)
{
   directPathAllowed.store(allow, std::memory_order_relaxed);
}

bool
QuorvelCryptoUsesDirectPath(const QuorvelCryptoState *state)
{
   return state->encryptProvCtx != nullptr;
}

TARVO_Status
Quorvel_CreateCryptoState(QuorvelPrivateData *owner, QuorvelCryptoState **state)
{
   void *memory =
       Quorvel_AllocAligned(owner, sizeof(QuorvelCryptoState), alignof(QuorvelCryptoState));
   if (memory == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Quorvel_Alloc failed for 'newState'.\n", __func__);
      return TARVO_NO_MEMORY;
   }
   memset(memory, 0, sizeof(QuorvelCryptoState));
   QuorvelCryptoState *newState = new (memory) QuorvelCryptoState{};
   newState->owner = owner;
   newState->refCount.store(1, std::memory_order_relaxed);
   newState->cloneSetId = nextCloneSetId.fetch_add(1, std::memory_order_relaxed);
   CheckedMutexLock(&liveStatesMutex);
   newState->liveNext = liveStates;
   if (liveStates != nullptr) {
      liveStates->livePrev = newState;
   }
   liveStates = newState;
   CheckedMutexUnlock(&liveStatesMutex);
   *state = newState;
   return TARVO_SUCCESS;
}

void
Quorvel_DestroyCryptoState(QuorvelCryptoState *state)
{
   if (state == nullptr) {
      return;
   }
   Quorvel_DownRefCryptoState(state);
}

void
Quorvel_UpRefCryptoState(QuorvelCryptoState *state)
{
   state->refCount.fetch_add(1, std::memory_order_relaxed);
}

void
Quorvel_DownRefCryptoState(QuorvelCryptoState *state)
{
   // acq_rel: every holder's last use of the state happens before the free that follows.
   if (state->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      FreeState(state);
   }
}

TARVO_Status
Quorvel_GenerateCryptoKey(QuorvelCryptoState *state)
{
   TARVO_Status status = TARVO_SUCCESS;

   if (state->keyData != nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Crypto state %p already has a key, failing.\n", __func__,
                static_cast<void *>(state));
      return TARVO_BAD_PARAM;
   }
   status = AllocKey(state, __func__);
   if (status != TARVO_SUCCESS) {
      return status;
   }
   if (quorvelSSL.RAND_bytes(state->keyData, quorvelKeyLength) != 1) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: RAND_bytes failed for %u bytes.\n", __func__,
                quorvelKeyLength);
      DropKey(state);
      return TARVO_FAILURE;
   }
   return InstallKey(state, __func__);
}

TARVO_Status
Quorvel_SetCryptoKey(QuorvelCryptoState *state, const char *cipherName, const uint8_t *keyBytes,
                     uint32_t keyLength)
{
   TARVO_Status status = TARVO_SUCCESS;

   if (state->keyData != nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Crypto state %p already has a key, failing.\n", __func__,
                static_cast<void *>(state));
      return TARVO_BAD_PARAM;
   }
   // The name and its terminating zero must match; strncmp stops at a shorter name's end.
   if (cipherName == nullptr ||
       strncmp(cipherName, quorvelCipherName, sizeof quorvelCipherName) != 0) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Cipher name %s is unsupported.\n", __func__,
                cipherName != nullptr ? cipherName : "(none)");
      return TARVO_BAD_PARAM;
   }
   if (keyLength != quorvelKeyLength) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Key data length of %u is unsupported.\n", __func__,
                keyLength);
      return TARVO_BAD_PARAM;
   }
   if (keyBytes == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: No key data given.\n", __func__);
      return TARVO_BAD_PARAM;
   }
   status = AllocKey(state, __func__);
   if (status != TARVO_SUCCESS) {
      return status;
   }
   memcpy(state->keyData, keyBytes, quorvelKeyLength);
   return InstallKey(state, __func__);
}

TARVO_Status
Quorvel_GetCryptoKey(QuorvelCryptoState *state, const char **cipherName, const uint8_t **keyData,
                     uint32_t *keyLength)
{
   if (state->keyData == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Crypto state %p has no key, failing.\n", __func__,
                static_cast<void *>(state));
      return TARVO_BAD_PARAM;
   }
   *cipherName = state->cipherName;
   *keyData = state->keyData;
   *keyLength = state->keyDataLength;
   return TARVO_SUCCESS;
}

TARVO_Status
QuorvelInitContexts(QuorvelCryptoState *state)
{
   TARVO_Status status = TARVO_SUCCESS;

   if (state->contextsInitialized) {
      ReleaseContexts(state);
      state->contextsInitialized = false;
   }
   status = PrepareEVPContext(state, true, &state->encryptCtx);
   if (status != TARVO_SUCCESS) {
      goto out;
   }
   status = PrepareEVPContext(state, false, &state->decryptCtx);
   if (status != TARVO_SUCCESS) {
      goto out;
   }
   if (UseDirectPath()) {
      status = PrepareDirectContext(state, true, &state->encryptProvCtx);
      if (status != TARVO_SUCCESS) {
         goto out;
      }
      status = PrepareDirectContext(state, false, &state->decryptProvCtx);
      if (status != TARVO_SUCCESS) {
         goto out;
      }
   }
   state->contextsInitialized = true;
out:
   if (status != TARVO_SUCCESS) {
      ReleaseContexts(state);
   }
   return status;
}

TARVO_Status
Quorvel_CryptBlock(QuorvelCryptoState *state, bool encrypt, uint64_t blockIndex, const void *input,
                   void *output)
{
   QuorvelCryptClone *slot = nullptr;
   void *ctx = nullptr;
   uint8_t tweak[16];
   TARVO_Status status = TARVO_SUCCESS;

   if (state->keyData == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Crypto state %p has no key, failing.\n", __func__,
                static_cast<void *>(state));
      return TARVO_BAD_PARAM;
   }
   MakeTweak(blockIndex, tweak);

   slot = OwnClone(state);
   if (slot != nullptr) {
      void **own = encrypt ? &slot->encryptCtx : &slot->decryptCtx;
      if (*own == nullptr) {
         *own = MakeClone(state, encrypt);
      }
      ctx = *own;
   } else {
      ctx = MakeClone(state, encrypt);  // more threads than slots: a short-lived clone
   }
   if (ctx == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: Copying the prepared cipher context failed.\n", __func__);
      status = TARVO_NO_MEMORY;
      goto out;
   }
   status = state->encryptProvCtx != nullptr
                ? CryptDirect(ctx, encrypt, tweak, input, output)
                : CryptEVP(static_cast<EVP_CIPHER_CTX *>(ctx), encrypt, tweak, input, output);
out:
   if (slot == nullptr) {
      FreeClone(state, ctx);
   }
   return status;
}

TARVO_Status
Quorvel_CalcSHA256Hash(const void *data, uint32_t length, uint8_t *digest)
{
   EVP_MD_CTX *ctx = quorvelSSL.EVP_MD_CTX_new();
   unsigned int digestLength = 0;
   TARVO_Status status = TARVO_SUCCESS;

   if (ctx == nullptr) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: EVP_MD_CTX_create failed.\n", __func__);
      return TARVO_FAILURE;
   }
   if (quorvelSSL.EVP_DigestInit(ctx, quorvelSSL.EVP_sha256()) != 1) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: EVP_DigestInit failed.\n", __func__);
      status = TARVO_FAILURE;
      goto out;
   }
   if (quorvelSSL.EVP_DigestUpdate(ctx, data, length) != 1) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: EVP_DigestUpdate failed.\n", __func__);
      status = TARVO_FAILURE;
      goto out;
   }
   if (quorvelSSL.EVP_DigestFinal_ex(ctx, digest, &digestLength) != 1) {
      TARVO_Log(TARVO_LOG_ERROR, "%s: EVP_DigestFinal_ex failed.\n", __func__);
      status = TARVO_FAILURE;
      goto out;
   }
out:
   quorvelSSL.EVP_MD_CTX_free(ctx);
   return status;
}
