/*
 * Builds the host each sidecar test runs on and supplies the helpers that look at the sidecar file
 * from outside the store. SetUp stacks a test filter on a fresh image, then makes the private data
 * record whose heap the store allocates from. The state helpers drive the store's own functions,
 * and NewState lists what it makes in states_, so TearDown can close and destroy what a test left
 * behind. The file helpers go through path_ with plain file calls, bypassing the store. TearDown
 * checks the record's heap against the byte count saved in SetUp before it releases the record.
 */
#include "tests/encryption/sidecar/sidecar_fixture.h"

#include "encryption/crypto/crypto.h"
#include "encryption/mem.h"
#include "tests/common/register_descriptor.h"
#include "tests/encryption/test_record.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <new>

namespace sidecartest {
namespace {

// The test-only filter: a name, a class and an empty callback table are all the stand-in needs
// to stack it on a disk and give it a layer handle with sidecars of its own.
const TARVO_DiskFilterCallbacks kCallbacks = {};
const TARVO_DiskFilterDescriptor kDescriptor = {kFilterName, "ZDR", "1.0", "encryption",
                                                &kCallbacks};

}  // namespace

WriteList
Writes()
{
   WriteList out;
   for (const tarvo::SidecarWriteRecord &r : tarvo::SidecarWrites()) {
      out.emplace_back(r.offset, r.length);
   }
   return out;
}

Digest
Sha256(const uint8_t *data, size_t length)
{
   Digest d{};
   unsigned int n = 0;
   EVP_Digest(data, length, d.data(), &n, EVP_sha256(), nullptr);
   return d;
}

// Checks the half-open range from..to, so an empty range passes. There is no bounds check: `to`
// must not exceed the size of b.
bool
AllZero(const Bytes &b, size_t from, size_t to)
{
   for (size_t i = from; i < to; i++) {
      if (b[i] != 0) {
         return false;
      }
   }
   return true;
}

Bytes
SidecarTest::Key(uint8_t seed, uint32_t length)
{
   Bytes k(length);
   for (uint32_t i = 0; i < length; i++) {
      // The sum wraps to a byte: seed 1 gives 32, 39, 46 and so on. Two different seeds differ at
      // every position, because 31 is odd and its multiples by a nonzero seed difference below 256
      // never wrap to 0.
      k[i] = uint8_t(seed * 31 + i * 7 + 1);
   }
   return k;
}

void
SidecarTest::SetUp()
{
   tarvo::Filter *filter = nullptr;
   ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
   ASSERT_NO_FATAL_FAILURE(NewImage(1 << 20));
   ASSERT_EQ(tarvotest::RegisterDescriptor(&kDescriptor, &filter), TARVO_SUCCESS);
   ASSERT_TRUE(QuorvelResolveOpenSSLFuncs());
   ASSERT_EQ(tarvo::Disk::Create({image_, ""}, &disk_), TARVO_SUCCESS);
   ASSERT_EQ(disk_->AddToStack(filter), TARVO_SUCCESS);
   path_ = tarvo::SidecarPath(image_, kFilterName, quorvelSidecarKey);

   // Messages are checked through captures; keep the output to the test report.
   tarvo::SetLogLevel(0);
   TakeLeakBaseline();
   ASSERT_NE(disk_->Handle(filter), nullptr);
   record_ = quorveltest::MakeTestRecord(disk_->Handle(filter), 1 << 20);
   ASSERT_NE(record_, nullptr);
   pd_ = record_.get();
   heap_ = pd_->localHeap;
   // Taken once the record is complete, so TearDown's comparison counts just what the store
   // allocated during the test.
   recordBytes_ = pd_->localHeapBytesUsed.load();
}

void
SidecarTest::TearDown()
{
   // No armed fault in the way of the closes below.
   tarvotest::ResetStandIn();
   // Handles are closed first, because destroying a state does not close its sidecar.
   for (QuorvelSidecarState *s : states_) {
      if (s->sidecarHandle != nullptr) {
         EXPECT_EQ(TARVO_DiskSidecarClose(s->sidecarHandle), TARVO_SUCCESS);
      }
      Quorvel_DestroySidecarState(s);
   }
   states_.clear();
   if (pd_ != nullptr) {
      // Every allocation of the store went back to the heap.
      EXPECT_EQ(pd_->localHeapBytesUsed.load(), recordBytes_);
   }
   record_.reset();
   pd_ = nullptr;
   heap_ = nullptr;
   disk_.reset();
   ExpectNoLeaks();
   StandInTest::TearDown();
}

QuorvelSidecarState *
SidecarTest::NewState()
{
   QuorvelSidecarState *state = nullptr;
   EXPECT_EQ(Quorvel_CreateSidecarState(pd_, &state), TARVO_SUCCESS);
   if (state != nullptr) {
      // Listed only when creation gave a state; a failed creation is reported but still returns
      // null to the test.
      states_.push_back(state);
   }
   return state;
}

void
SidecarTest::DestroyState(QuorvelSidecarState *state)
{
   for (auto it = states_.begin(); it != states_.end(); ++it) {
      if (*it == state) {
         // Taken off the list so TearDown does not destroy it a second time. The erase invalidates
         // the iterator, hence the break.
         states_.erase(it);
         break;
      }
   }
   // The state does not own the framework's sidecar; a test that leaves it open has it closed here.
   if (state->sidecarHandle != nullptr) {
      EXPECT_EQ(TARVO_DiskSidecarClose(state->sidecarHandle), TARVO_SUCCESS);
   }
   Quorvel_DestroySidecarState(state);
}

QuorvelSidecarState *
SidecarTest::CreateSidecar(const Bytes &key, uint64_t flags)
{
   QuorvelSidecarState *state = NewState();
   EXPECT_EQ(Quorvel_SetKeyInSidecar(state, kCipher, key.data(), uint32_t(key.size())),
             TARVO_SUCCESS);
   // Flags are set before the create, so the first header written already carries them.
   EXPECT_EQ(Quorvel_SetSidecarFlags(state, flags), TARVO_SUCCESS);
   EXPECT_EQ(Quorvel_CreateSidecar(state), TARVO_SUCCESS);
   return state;
}

QuorvelSidecarState *
SidecarTest::CreateBIPESidecar(uint32_t operation, const Bytes &key, const Bytes &newKey)
{
   QuorvelSidecarState *state = CreateSidecar(key);
   bool recrypt = operation == 3;
   // Only operation 3 takes a second key; the others pass null and length 0.
   EXPECT_EQ(Quorvel_EnableBIPESidecar(state, operation, kJournalSize, recrypt ? kCipher : nullptr,
                                       recrypt ? newKey.data() : nullptr,
                                       recrypt ? uint32_t(newKey.size()) : 0),
             TARVO_SUCCESS);
   return state;
}

Bytes
SidecarTest::ReadFile() const
{
   std::ifstream in(path_, std::ios::binary);
   // A missing file reads as an empty vector.
   return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void
SidecarTest::WriteFile(const Bytes &b) const
{
   std::ofstream out(path_, std::ios::binary | std::ios::trunc);
   out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

bool
SidecarTest::FileExists() const
{
   struct stat st;
   return stat(path_.c_str(), &st) == 0;
}

uint64_t
SidecarTest::FileSize() const
{
   struct stat st;
   // A missing file also gives 0; FileExists tells it apart from an empty one.
   return stat(path_.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace sidecartest
