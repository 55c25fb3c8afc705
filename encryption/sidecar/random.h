// Random bytes for shredding keys in the sidecar, from the host's OpenSSL through the bound table.
#pragma once

#include "encryption/crypto/openssl_funcs.h"

#include <stdint.h>

// 1 on success, as RAND_bytes. Lengths are at most a key section's, far below INT_MAX.
inline int
QuorvelRandomBytes(uint8_t *buffer, uint32_t length)
{
   return quorvelSSL.RAND_bytes(buffer, (int)length);
}
