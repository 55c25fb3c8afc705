// The crypto engine: the run-time binding of the host's OpenSSL, the per-key crypto state and the
// block cipher (XTS-AES-256 on 512-byte blocks, the block's index on the disk as the tweak).
//
// OpenSSL is never linked: QuorvelResolveOpenSSLFuncs binds, once per process, to the copy of
// libcrypto.so.3 the host has already loaded, and every OpenSSL call of the filter goes through the
// bound table. Everything below may be used only after it has returned true; all callers are
// reached through a disk's private data, whose creation guarantees that.
//
// A crypto state holds one key with two contexts prepared once for it. The prepared contexts are
// never written after the key is installed: Quorvel_CryptBlock runs each block on a private clone
// that belongs to the calling thread (made on its first block and reused, so no allocation
// happens per block once warm), which lets any number of threads use one state at once.
//
// Lifetime: a state is created holding one reference, its creator's. Quorvel_UpRefCryptoState and
// Quorvel_DownRefCryptoState add and drop holders; the count is atomic, so neither needs a lock
// (the lock table in encryption/private_data.h says who reads the pointer to a state under which
// lock). Quorvel_DestroyCryptoState gives back the creator's reference. Whichever release is the last one
// frees the state, so a state destroyed while IO records still hold it stays usable until they give
// their references back.
#pragma once

#include "encryption/export.h"
#include "encryption/false_sharing.h"
#include "host/tarvo.h"

#include <stdbool.h>
#include <stdint.h>

#include <atomic>

struct QuorvelPrivateData;
struct evp_cipher_st;      // OpenSSL's EVP_CIPHER
struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

// The one cipher, as named in the sidecar.
inline constexpr char quorvelCipherName[] = "XTS-AES-256";
inline constexpr uint32_t quorvelKeyLength = 64;  // AES-256 data key, then AES-256 tweak key
inline constexpr uint32_t quorvelSHA256Length = 32;
// Slots for private clones in a state itself. A state that meets more threads than that (an NBD
// server runs 16 per connection) grows chunks of as many slots again, up to
// quorvelCryptCloneChunksMax of them; a thread beyond those runs each of its blocks on a
// short-lived clone.
inline constexpr uint32_t quorvelCryptClonePoolSize = 64;
inline constexpr uint32_t quorvelCryptCloneChunksMax = 31;

// A thread's private pair of cipher contexts for one state. A slot is claimed once by a thread and
// stays that thread's until the state is freed or the thread ends (its clones then serve the next
// thread that claims the slot), so the owner uses it with no atomic operation per block. Padded to
// a cache line so that threads do not share one.
struct alignas(64) QuorvelCryptClone {
   std::atomic<uint64_t> owner;  // token of the owning thread; 0 while unclaimed
   void *encryptCtx;             // made on the owner's first encryption; owned by the state
   void *decryptCtx;             // made on the owner's first decryption; owned by the state
};

// More slots for a state, made by the first thread that finds every slot before them taken and
// freed with the state. Once linked in, a chunk is never unlinked, so threads walk the chain
// without a lock.
struct QuorvelCryptCloneChunk {
   QuorvelCryptClone clones[quorvelCryptClonePoolSize];
   std::atomic<QuorvelCryptCloneChunk *> next;  // null at the end of the chain
};

struct QuorvelCryptoState {
   QuorvelPrivateData *owner;    // the disk whose heap holds the state and its key
   const evp_cipher_st *cipher;  // EVP_aes_256_xts(), set when a key is installed
   char cipherName[17];          // "XTS-AES-256", zero-filled; set when a key is installed
   uint8_t *keyData;             // the raw key from the owner's heap; null means "no key"
   uint32_t keyDataLength;       // 64 once a key is installed
   // Holders of the state, the creator included; the release that brings it to 0 frees the state.
   // Apart from the other fields (false_sharing.h): every IO changes it while other threads read
   // the fields around it for every block.
   alignas(quorvelFalseSharingSpan) std::atomic<uint32_t> refCount;
   // Prepared with the key for encryption; never written afterwards.
   alignas(quorvelFalseSharingSpan) evp_cipher_ctx_st *encryptCtx;
   evp_cipher_ctx_st *decryptCtx;  // prepared with the key for decryption; never written afterwards
   bool contextsInitialized;       // the contexts above hold prepared state that must be released
   // The same two prepared contexts at the provider level, when the direct path is in use (see
   // crypto.cpp); null otherwise. Never written after preparation.
   void *encryptProvCtx;
   void *decryptProvCtx;
   // Never reused within the process; threads remember the slot they own in a state by this,
   // so a new state at the address of a freed one is never mistaken for it.
   uint64_t cloneSetId;
   // Links in the process-wide list of live states, walked by an ending thread to give back the
   // slots it owns; guarded by that list's mutex.
   QuorvelCryptoState *livePrev;
   QuorvelCryptoState *liveNext;
   QuorvelCryptClone clones[quorvelCryptClonePoolSize];
   std::atomic<QuorvelCryptCloneChunk *> moreClones;  // the first chunk, null until one is needed
};

extern "C" {

// ---- OpenSSL binding ---------------------------------------------------------------------------

// True when the table is bound, now or by an earlier call (which then touches no loader).
// Concurrent first calls are serialised; nobody observes a half-bound table.
QUORVEL_EXPORT bool QuorvelResolveOpenSSLFuncs(void);

// ---- Crypto state ------------------------------------------------------------------------------

// A zero-filled state with no key and one reference, from the owner's local heap. `*state` is
// written only on success.
QUORVEL_EXPORT TARVO_Status Quorvel_CreateCryptoState(QuorvelPrivateData *owner,
                                                      QuorvelCryptoState **state);
// Gives back the creator's reference; the state is freed (contexts released, key wiped) now, or by
// the last Quorvel_DownRefCryptoState if others still hold it. Null is ignored.
QUORVEL_EXPORT void Quorvel_DestroyCryptoState(QuorvelCryptoState *state);
// Adds a holder. Takes no lock: the caller keeps the state alive (it holds a reference, or reads
// the pointer under the lock that guards it) until this returns.
QUORVEL_EXPORT void Quorvel_UpRefCryptoState(QuorvelCryptoState *state);
// Frees the state if this was the last reference (which can only happen after
// Quorvel_DestroyCryptoState). The count is atomic, so a holder may give its reference back without
// the owner's `mutex`; the IO path does so after unlocking, which also keeps the free outside it.
QUORVEL_EXPORT void Quorvel_DownRefCryptoState(QuorvelCryptoState *state);

// Installs a new random key. TARVO_BAD_PARAM if the state already has one.
QUORVEL_EXPORT TARVO_Status Quorvel_GenerateCryptoKey(QuorvelCryptoState *state);
// Installs a given key: the name must be "XTS-AES-256" and keyLength 64.
QUORVEL_EXPORT TARVO_Status Quorvel_SetCryptoKey(QuorvelCryptoState *state, const char *cipherName,
                                                 const uint8_t *keyBytes, uint32_t keyLength);
// Points at the state's own name and key (nothing copied): valid while the state keeps its key.
// Out-parameters are written only on success.
QUORVEL_EXPORT TARVO_Status Quorvel_GetCryptoKey(QuorvelCryptoState *state, const char **cipherName,
                                                 const uint8_t **keyData, uint32_t *keyLength);
// The one way from a key to a ready state, for every site that gives a disk or a conversion its
// key. With *state null, a new state is made from the owner's heap first; then the key is
// installed: QuorvelCryptoStateFromKey installs the given bytes (checked as Quorvel_SetCryptoKey
// checks them), QuorvelCryptoStateNewKey a new random key, which it then lends through the
// out-parameters (the state's own name and key, as Quorvel_GetCryptoKey does) for the sidecar.
// Every failure is logged under `caller` as "<caller>: <the failing call> failed with <status>."
// On failure a state made here is destroyed again (its key wiped, nothing of it left in freed
// memory) and *state is null; a state passed in is left as the failing call left it.
// Out-parameters are written only on success.
TARVO_Status QuorvelCryptoStateFromKey(QuorvelPrivateData *owner, const char *caller,
                                       const char *cipherName, const uint8_t *keyBytes,
                                       uint32_t keyLength, QuorvelCryptoState **state);
TARVO_Status QuorvelCryptoStateNewKey(QuorvelPrivateData *owner, const char *caller,
                                      QuorvelCryptoState **state, const char **cipherName,
                                      const uint8_t **keyData, uint32_t *keyLength);

// (Re)prepares both contexts from `cipher` and `keyData`. Called only by the two installers.
QUORVEL_EXPORT TARVO_Status QuorvelInitContexts(QuorvelCryptoState *state);

// Encrypts (encrypt true) or decrypts one 512-byte block whose index on the disk is blockIndex.
// input and output may be the same buffer. Safe from any number of threads on one state.
QUORVEL_EXPORT TARVO_Status Quorvel_CryptBlock(QuorvelCryptoState *state, bool encrypt,
                                               uint64_t blockIndex, const void *input,
                                               void *output);

// SHA-256 of `length` bytes at data, 32 bytes written to digest.
QUORVEL_EXPORT TARVO_Status Quorvel_CalcSHA256Hash(const void *data, uint32_t length,
                                                   uint8_t *digest);

// Internal, for tests and benchmarks: whether states whose key is installed from now on may run
// blocks on the provider's XTS implementation directly (default true; otherwise EVP contexts).
// A state keeps the way it was prepared with.
void QuorvelCryptoAllowDirectPath(bool allow);
bool QuorvelCryptoUsesDirectPath(const QuorvelCryptoState *state);

}  // extern "C"
