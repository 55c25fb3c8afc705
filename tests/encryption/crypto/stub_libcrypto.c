/* A stand-in with the SONAME libcrypto.so.3 for the binding tests. It defines every entry point
 * the filter binds; a variant that must lack one is built with that name defined as a macro to
 * another name (-DEVP_aes_256_cbc=quorvel_stub_omitted), so the real name is absent. Nothing ever
 * calls these functions: only their presence matters. */
#define QUORVEL_STUB(name) \
   void name(void);        \
   void name(void) {}

QUORVEL_STUB(EVP_CIPHER_CTX_new)
QUORVEL_STUB(EVP_MD_CTX_free)
QUORVEL_STUB(EVP_aes_256_xts)
QUORVEL_STUB(EVP_aes_256_cbc)
QUORVEL_STUB(EVP_sha256)
QUORVEL_STUB(EVP_CIPHER_CTX_free)
QUORVEL_STUB(EVP_CIPHER_CTX_set_padding)
QUORVEL_STUB(EVP_EncryptInit_ex)
QUORVEL_STUB(EVP_EncryptUpdate)
QUORVEL_STUB(EVP_EncryptFinal_ex)
QUORVEL_STUB(EVP_DecryptInit_ex)
QUORVEL_STUB(EVP_DecryptUpdate)
QUORVEL_STUB(EVP_DecryptFinal_ex)
QUORVEL_STUB(EVP_MD_CTX_new)
QUORVEL_STUB(EVP_MD_CTX_reset)
QUORVEL_STUB(EVP_DigestUpdate)
QUORVEL_STUB(EVP_DigestInit)
QUORVEL_STUB(EVP_DigestFinal_ex)
QUORVEL_STUB(RAND_bytes)
QUORVEL_STUB(EVP_CIPHER_CTX_copy)
QUORVEL_STUB(EVP_CIPHER_fetch)
QUORVEL_STUB(EVP_CIPHER_free)
QUORVEL_STUB(EVP_CIPHER_get0_provider)
QUORVEL_STUB(OSSL_PROVIDER_query_operation)
QUORVEL_STUB(OSSL_PROVIDER_unquery_operation)
QUORVEL_STUB(OSSL_PROVIDER_get0_provider_ctx)
