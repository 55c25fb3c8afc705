// The data of the encryption filter's private operation, as the tool and the server build it: the
// plain 4-byte operation code, or, when a chunk size is asked for, the versioned 16-byte form that
// also names it (encryption/bipe/bipe.h). Without a chunk size the request is exactly as before.
#pragma once

#include "encryption/bipe/bipe.h"
#include "framework/tarvo_host.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarvo::tools {

// The default chunk, and the largest one a request may name.
constexpr uint64_t kDefaultChunkBytes = bipeChunkSize;
constexpr uint64_t kMaxChunkBytes = bipeMaxChunkSize;

// Empty when `bytes` is a chunk size a request may name; otherwise what is wrong with it.
inline std::string
ChunkSizeProblem(uint64_t bytes)
{
   if (bytes < kDefaultChunkBytes || bytes > kMaxChunkBytes || bytes % kDefaultChunkBytes != 0) {
      return "chunk size " + std::to_string(bytes) + " is not a multiple of 256 KiB from 256 KiB " +
             "to " + std::to_string(kMaxChunkBytes >> 20) + " MiB";
   }
   return "";
}

// The operation data for `code`; chunkBytes 0 asks for nothing beyond the code.
inline std::vector<uint8_t>
ConversionRequest(uint32_t code, uint64_t chunkBytes)
{
   if (chunkBytes == 0) {
      std::vector<uint8_t> plain(sizeof code);
      memcpy(plain.data(), &code, sizeof code);
      return plain;
   }
   QuorvelBIPERequest sized = {code, quorvelBIPERequestVersion, chunkBytes};
   std::vector<uint8_t> data(sizeof sized);
   memcpy(data.data(), &sized, sizeof sized);
   return data;
}

// Begins the decrypting detach of the encryption filter `filter`. A decrypt runs from the detach,
// whose request carries no data, so a chunk size (chunkBytes != 0) is first named to the filter
// in a sized request of its private operation (code decrypt), which starts nothing; the detach
// then begins with it. Returns what Disk::Detach returns, or the naming request's failure.
TARVO_Status StartDecrypt(Disk *disk, Filter *filter, uint64_t chunkBytes, ProgressFn progress,
                          CompletionFn completion);

}  // namespace tarvo::tools
