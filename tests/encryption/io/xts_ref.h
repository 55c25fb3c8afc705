// An independent XTS-AES-256 implementation (libgcrypt) to check what the filter writes: the key
// is the 64 raw bytes (data key, then tweak key), each 512-byte block's tweak its index on the
// disk as a 128-bit little-endian number.
#pragma once

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace quorveltest {

inline void
XtsRefInit()
{
   static std::once_flag once;
   std::call_once(once, [] {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
   });
}

// Transforms `length` bytes (a multiple of 512) whose first block has index firstBlock.
inline std::vector<uint8_t>
XtsRef(const uint8_t *key, uint64_t firstBlock, const uint8_t *data, size_t length, bool encrypt)
{
   XtsRefInit();
   std::vector<uint8_t> out(data, data + length);
   gcry_cipher_hd_t hd = nullptr;
   EXPECT_EQ(gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_XTS, 0), 0u);
   EXPECT_EQ(gcry_cipher_setkey(hd, key, 64), 0u);
   for (size_t at = 0; at < length; at += 512) {
      uint8_t tweak[16] = {};
      uint64_t index = firstBlock + at / 512;
      for (int i = 0; i < 8; i++) {
         tweak[i] = uint8_t(index >> (8 * i));
      }
      EXPECT_EQ(gcry_cipher_setiv(hd, tweak, sizeof tweak), 0u);
      gcry_error_t err = encrypt ? gcry_cipher_encrypt(hd, out.data() + at, 512, nullptr, 0)
                                 : gcry_cipher_decrypt(hd, out.data() + at, 512, nullptr, 0);
      EXPECT_EQ(err, 0u);
   }
   gcry_cipher_close(hd);
   return out;
}

}  // namespace quorveltest
