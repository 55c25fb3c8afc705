// The bound OpenSSL table. Every OpenSSL call of the filter goes through `quorvelSSL`, whose members
// carry the names and exact types of the OpenSSL functions they stand for:
//     quorvelSSL.EVP_EncryptUpdate(ctx, out, &outLength, in, 512)
// The members are valid only once QuorvelResolveOpenSSLFuncs has returned true.
//
// OpenSSL's headers are used for types and constants only; nothing here references a libcrypto
// symbol at link time.
#pragma once

#include <openssl/core_dispatch.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

// Lookup order, which is also the order in which a missing entry is detected. The first 19 are
// the classic table (entries OpenSSL 3 renamed under their new names; EVP_aes_256_cbc and
// EVP_MD_CTX_reset are bound but never called); the rest serve the per-block tweak on reused
// clones and the direct path through the provider's XTS implementation.
#define QUORVEL_OPENSSL_FUNCS(X)      \
   X(EVP_CIPHER_CTX_new)              \
   X(EVP_MD_CTX_free)                 \
   X(EVP_aes_256_xts)                 \
   X(EVP_aes_256_cbc)                 \
   X(EVP_sha256)                      \
   X(EVP_CIPHER_CTX_free)             \
   X(EVP_CIPHER_CTX_set_padding)      \
   X(EVP_EncryptInit_ex)              \
   X(EVP_EncryptUpdate)               \
   X(EVP_EncryptFinal_ex)             \
   X(EVP_DecryptInit_ex)              \
   X(EVP_DecryptUpdate)               \
   X(EVP_DecryptFinal_ex)             \
   X(EVP_MD_CTX_new)                  \
   X(EVP_MD_CTX_reset)                \
   X(EVP_DigestUpdate)                \
   X(EVP_DigestInit)                  \
   X(EVP_DigestFinal_ex)              \
   X(RAND_bytes)                      \
   X(EVP_CIPHER_CTX_copy)             \
   X(EVP_CIPHER_fetch)                \
   X(EVP_CIPHER_free)                 \
   X(EVP_CIPHER_get0_provider)        \
   X(OSSL_PROVIDER_query_operation)   \
   X(OSSL_PROVIDER_unquery_operation) \
   X(OSSL_PROVIDER_get0_provider_ctx)

struct QuorvelOpenSSLFuncs {
#define QUORVEL_OPENSSL_MEMBER(name) decltype(&::name) name;
   QUORVEL_OPENSSL_FUNCS(QUORVEL_OPENSSL_MEMBER)
#undef QUORVEL_OPENSSL_MEMBER
};

// Process-wide; written only by QuorvelResolveOpenSSLFuncs before it publishes the binding.
extern QuorvelOpenSSLFuncs quorvelSSL;

// Number of entries in the table, in lookup order.
inline constexpr unsigned quorvelOpenSSLFuncCount = 0
#define QUORVEL_OPENSSL_COUNT(name) +1
    QUORVEL_OPENSSL_FUNCS(QUORVEL_OPENSSL_COUNT)
#undef QUORVEL_OPENSSL_COUNT
    ;
