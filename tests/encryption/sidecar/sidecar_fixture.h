// A fresh stand-in host per test for the sidecar store: a test-only filter stacked on a small
// image, the filter's disk layer handle, and a private data record built by hand around a local
// heap, so the store's functions run against real sidecar files with fault injection available.
#pragma once

#include "encryption/private_data.h"
#include "encryption/sidecar/sidecar.h"
#include "framework/tarvo_host.h"
#include "tests/common/stand_in_test.h"
#include "tests/encryption/test_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sidecartest {

inline constexpr const char *kFilterName = "sidecartest";
inline constexpr const char *kCipher = "XTS-AES-256";
inline constexpr uint32_t kKeyLength = 64;
inline constexpr uint32_t kSectionLength = 85;  // 21 + 64
inline constexpr uint64_t kPlainSize = 8192;
inline constexpr uint64_t kJournalSize = 0x40000;
inline constexpr uint64_t kBIPESize = 0x43000;
inline constexpr uint64_t kJournalOffset = 0x3000;

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

// Little-endian field access on a file image.
template <typename T>
T
Get(const Bytes &b, size_t offset)
{
   T v{};
   std::memcpy(&v, b.data() + offset, sizeof v);
   return v;
}
template <typename T>
void
Put(Bytes &b, size_t offset, T v)
{
   std::memcpy(b.data() + offset, &v, sizeof v);
}

// (offset, length) of each sidecar write the stand-in recorded, in order.
using WriteList = std::vector<std::pair<uint64_t, uint64_t>>;
WriteList Writes();

// SHA-256 computed by the host's OpenSSL directly, independent of the filter's binding.
Digest Sha256(const uint8_t *data, size_t length);
bool AllZero(const Bytes &b, size_t from, size_t to);

// Sidecar file field offsets.
namespace off {
inline constexpr size_t magic = 0, version = 8, flags = 12, keyOffset = 20, keyLength = 28,
                        keyHash = 32, bipeMagic = 64, soft = 72, hard = 80, journalOffset = 88,
                        journalLength = 96, journalMax = 104, operation = 112, extraOffset = 116,
                        extraLength = 124, extraHash = 128;
}

// The test base with a 1 MiB image, a disk whose stack holds the linked-in filter, and a private
// data record on a heap of its own for the store to work on.
class SidecarTest : public tarvotest::StandInTest {
 protected:
   void SetUp() override;
   void TearDown() override;

   // A new, closed state owned by the fixture (destroyed in TearDown unless destroyed before).
   QuorvelSidecarState *NewState();
   void DestroyState(QuorvelSidecarState *state);
   // A sidecar created with `key`, left open, in a new state.
   QuorvelSidecarState *CreateSidecar(const Bytes &key, uint64_t flags = 0);
   // Created, then set up for `operation` (3: with `newKey`) and left open.
   QuorvelSidecarState *CreateBIPESidecar(uint32_t operation, const Bytes &key,
                                          const Bytes &newKey);
   // The file as it is now, its size, existence, and a full rewrite of it.
   Bytes ReadFile() const;
   void WriteFile(const Bytes &b) const;
   bool FileExists() const;
   uint64_t FileSize() const;

   static Bytes Key(uint8_t seed, uint32_t length = kKeyLength);

   std::string path_;  // the sidecar file
   std::unique_ptr<tarvo::Disk> disk_;
   quorveltest::TestRecord record_;  // made by the filter's own creator
   TARVO_HeapHandle heap_ = nullptr;  // the record's local heap
   QuorvelPrivateData *pd_ = nullptr;
   uint64_t recordBytes_ = 0;  // what the record's own states hold on its heap
   std::vector<QuorvelSidecarState *> states_;
};

}  // namespace sidecartest
