// Payload helpers shared by the IO path's unit and integration tests: reproducible data, and the
// gather / scatter of a payload over buffers cut like an IO's elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace quorveltest {

// Random bytes, reproducible from the seed.
inline std::vector<uint8_t>
Pattern(size_t length, uint32_t seed)
{
   std::mt19937 gen(seed);
   std::vector<uint8_t> out(length);
   for (auto &b : out) {
      b = uint8_t(gen());
   }
   return out;
}

// The buffers' bytes as one byte string, in order.
inline std::vector<uint8_t>
GatherBytes(const std::vector<std::vector<uint8_t>> &buffers)
{
   std::vector<uint8_t> out;
   for (const auto &b : buffers) {
      out.insert(out.end(), b.begin(), b.end());
   }
   return out;
}

// Spreads `bytes` over the buffers in order; buffers beyond its end keep what they hold.
inline void
ScatterBytes(std::vector<std::vector<uint8_t>> &buffers, const std::vector<uint8_t> &bytes)
{
   size_t at = 0;
   for (auto &b : buffers) {
      for (size_t i = 0; i < b.size() && at < bytes.size(); i++) {
         b[i] = bytes[at++];
      }
   }
}

}  // namespace quorveltest
