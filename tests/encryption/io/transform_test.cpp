// The per-block transform (state by boundary, zero blocks, read-only replay overlay) checked against
// an independent XTS implementation, and the buffer copy between differently cut IOs.
#include "tests/encryption/io/unit_pd.h"
#include "tests/encryption/io/xts_ref.h"

namespace quorveltest {
namespace {

// Feeds hand-built IOs to QuorvelEncDecIO and QuorvelIOCopyBuffers and compares the resulting
// bytes with values worked out separately. For the transform, a case names its keys through Key;
// StateOf turns them into the crypto states given to the code under test, while KeyOf gives
// Expected the raw bytes of the same keys for XtsRef. Both sides thus start from one choice of
// keys but share no cipher state. The copy test needs only HandIO buffers and runs without the
// private data record that the fixture creates and frees.
uint64_t
Sum(const std::vector<uint64_t> &cut)
{
   uint64_t total = 0;
   for (uint64_t l : cut) {
      total += l;
   }
   return total;
}

// None becomes a null crypto state, which means that blocks on that side of the boundary stay as
// they are.
enum class Key { None, A, B };

// The boundary is an absolute disk position in bytes, not relative to the IO: a block starting
// below it uses low, one starting at or above it uses high. cut lists the element lengths, and
// their sum is the IO's length.
struct BoundaryCase {
   const char *what;
   uint64_t offset;
   std::vector<uint64_t> cut;
   uint64_t boundary;
   Key low, high;
};

class TransformTest : public tarvotest::StandInTest {
 protected:
   void
   SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
      hand_ = std::make_unique<HandPD>();
      a_ = hand_->State(keyA_);
      b_ = hand_->State(keyB_);
   }
   void
   TearDown() override
   {
      // HandPD destroys the crypto states and the heap, so it has to go before the leak check. a_
      // and b_ are no longer valid from here on.
      hand_.reset();
      ExpectNoLeaks();
      StandInTest::TearDown();
   }
   QuorvelCryptoState *
   StateOf(Key k) const
   {
      return k == Key::A ? a_ : k == Key::B ? b_ : nullptr;
   }
   const std::vector<uint8_t> *
   KeyOf(Key k) const
   {
      return k == Key::A ? &keyA_ : k == Key::B ? &keyB_ : nullptr;
   }
   // What the transform must produce, block by block.
   std::vector<uint8_t>
   Expected(const std::vector<uint8_t> &in, uint64_t offset, uint64_t boundary, Key low, Key high,
            bool encrypt) const
   {
      // Starting from a copy of the input makes the blocks skipped below come out unchanged.
      std::vector<uint8_t> out = in;
      for (size_t at = 0; at < in.size(); at += 512) {
         uint64_t byte = offset + at;
         // The block's first byte picks the side, which is enough as long as the boundary is a
         // multiple of 512. With offset 0x10000 and boundary 0x10800, at = 0x600 gives 0x10600 and
         // the low key, at = 0x800 gives 0x10800 and the high key.
         const std::vector<uint8_t> *key = KeyOf(byte < boundary ? low : high);
         bool zero =
             std::all_of(in.begin() + at, in.begin() + at + 512, [](uint8_t v) { return v == 0; });
         if (key == nullptr || (!encrypt && zero)) {
            continue;
         }
         // The tweak comes from the block's number on the disk, not within the IO: byte 0x10600 is
         // block 0x83.
         std::vector<uint8_t> blk = XtsRef(key->data(), byte / 512, &in[at], 512, encrypt);
         std::copy(blk.begin(), blk.end(), out.begin() + at);
      }
      return out;
   }

   std::unique_ptr<HandPD> hand_;
   // XTS-AES-256 takes two 256-bit AES keys, hence 64 bytes. As member initialisers, the keys are
   // ready before SetUp builds the states from them.
   std::vector<uint8_t> keyA_ = Pattern(64, 1);
   std::vector<uint8_t> keyB_ = Pattern(64, 2);
   // Borrowed from hand_, which owns both states.
   QuorvelCryptoState *a_ = nullptr;
   QuorvelCryptoState *b_ = nullptr;
};

TEST_F(TransformTest, EachBlockUsesTheStateOfItsSideOfTheBoundary)
{
   // In the recrypt case the second element covers 0x10600 to 0x12000, so the key changes 0x200
   // bytes into it. The last two cases pin down the edge: a boundary equal to the first byte,
   // 0x8000, puts the whole IO on the high side, and one at its end, 0x9000, puts it on the low
   // side.
   const std::vector<BoundaryCase> cases = {
       {"blocks 1 and 2, no conversion", 0x200, {0x400}, 64ull << 20, Key::A, Key::None},
       {"decrypt under way: below clear, from 0x1000 keyed",
        0x0,
        {0x2000},
        0x1000,
        Key::None,
        Key::A},
       {"encrypt under way: below keyed, from 0x1000 clear",
        0x0,
        {0x800, 0x1800},
        0x1000,
        Key::A,
        Key::None},
       {"recrypt: new key below, old key above, element straddles",
        0x10000,
        {0x600, 0x1A00},
        0x10800,
        Key::B,
        Key::A},
       {"both states null: unchanged", 0x4000, {0x1000}, 0x4800, Key::None, Key::None},
       {"boundary at the IO's first byte", 0x8000, {0x1000}, 0x8000, Key::B, Key::A},
       {"boundary at the IO's end", 0x8000, {0x1000}, 0x9000, Key::B, Key::A},
   };
   for (const BoundaryCase &c : cases) {
      for (bool encrypt : {true, false}) {
         SCOPED_TRACE(std::string(c.what) + (encrypt ? ", encrypt" : ", decrypt"));
         // The round trip needs input without an all-zero block: decrypting would leave such a
         // block alone, and the encryption that follows would then change it.
         std::vector<uint8_t> in = Pattern(Sum(c.cut), uint32_t(c.offset + encrypt));
         HandIO io(c.offset, c.cut);
         io.SetBytes(in);
         QuorvelCryptParams cp{StateOf(c.low), StateOf(c.high), c.boundary, false, false};
         ASSERT_EQ(QuorvelEncDecIO(hand_->pd, &cp, io.io, encrypt), TARVO_SUCCESS);
         EXPECT_EQ(io.Bytes(), Expected(in, c.offset, c.boundary, c.low, c.high, encrypt));
         // And back again.
         ASSERT_EQ(QuorvelEncDecIO(hand_->pd, &cp, io.io, !encrypt), TARVO_SUCCESS);
         EXPECT_EQ(io.Bytes(), in);
      }
   }
}

TEST_F(TransformTest, ZeroBlocksAreLeftAloneOnlyWhenDecrypting)
{
   // One element holds both kinds of block, zero ones at 0, 1 and 3 and ciphertext at 2, so the
   // choice to skip has to be made per block.
   std::vector<uint8_t> in(0x800, 0);
   std::vector<uint8_t> cipher = Pattern(0x200, 3);
   std::copy(cipher.begin(), cipher.end(), in.begin() + 0x400);  // block 2 holds ciphertext
   // The boundary equals the capacity HandPD sets, so the whole disk is on the low side and the
   // null high state is not used.
   QuorvelCryptParams cp{a_, nullptr, 64ull << 20, true, false};

   HandIO dec(0x1000, {0x800});
   dec.SetBytes(in);
   ASSERT_EQ(QuorvelEncDecIO(hand_->pd, &cp, dec.io, false), TARVO_SUCCESS);
   std::vector<uint8_t> got = dec.Bytes();
   EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 0x400, [](uint8_t v) { return v == 0; }));
   EXPECT_TRUE(std::all_of(got.begin() + 0x600, got.end(), [](uint8_t v) { return v == 0; }));
   // Block 2 of the IO is block 10 of the disk: 0x1400 / 512.
   EXPECT_EQ(std::vector<uint8_t>(got.begin() + 0x400, got.begin() + 0x600),
             XtsRef(keyA_.data(), (0x1000 + 0x400) / 512, cipher.data(), 0x200, false));

   // HandIO buffers start out zero-filled, so no SetBytes is needed. Encryption must turn these
   // zeros into ciphertext, as disk blocks 8 to 11.
   HandIO enc(0x1000, {0x800});
   ASSERT_EQ(QuorvelEncDecIO(hand_->pd, &cp, enc.io, true), TARVO_SUCCESS);
   std::vector<uint8_t> zeros(0x800, 0);
   EXPECT_EQ(enc.Bytes(), XtsRef(keyA_.data(), 0x1000 / 512, zeros.data(), zeros.size(), true));
}

TEST_F(TransformTest, MisalignedOffsetOrElementFails)
{
   QuorvelCryptParams cp{a_, nullptr, 64ull << 20, true, false};
   {
      std::vector<uint8_t> in = Pattern(0x400, 4);
      // The element length is fine here; only the start, 0x100, falls inside a block.
      HandIO io(0x100, {0x400});
      io.SetBytes(in);
      tarvo::LogCapture capture;
      EXPECT_EQ(QuorvelEncDecIO(hand_->pd, &cp, io.io, true), TARVO_NOT_ALIGNED);
      EXPECT_EQ(io.Bytes(), in);  // nothing touched
      char line[160];
      snprintf(line, sizeof line,
               "QuorvelEncDecIO: Offset of IO %p is not a multiple of the block size (0x100)!\n",
               static_cast<void *>(io.io));
      EXPECT_EQ(capture.Count(line), 1u);
   }
   {
      std::vector<uint8_t> in = Pattern(0x500, 5);
      // Offset and first element are aligned; the second, 0x300 bytes, is one and a half blocks.
      HandIO io(0x0, {0x200, 0x300});
      io.SetBytes(in);
      tarvo::LogCapture capture;
      EXPECT_EQ(QuorvelEncDecIO(hand_->pd, &cp, io.io, true), TARVO_NOT_ALIGNED);
      std::vector<uint8_t> got = io.Bytes();
      // The first element was transformed before the second was found misaligned.
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 0x200),
                XtsRef(keyA_.data(), 0, in.data(), 0x200, true));
      EXPECT_EQ(std::vector<uint8_t>(got.begin() + 0x200, got.end()),
                std::vector<uint8_t>(in.begin() + 0x200, in.end()));
      char line[160];
      snprintf(line, sizeof line,
               "QuorvelEncDecIO: Length of element 1 in IO %p is not a multiple of the block size "
               "(0x300)!\n",
               static_cast<void *>(io.io));
      EXPECT_EQ(capture.Count(line), 1u);
   }
   {
      // An IO without elements has nothing to transform and succeeds.
      HandIO io(0x0, {});
      EXPECT_EQ(QuorvelEncDecIO(hand_->pd, &cp, io.io, true), TARVO_SUCCESS);
   }
}

struct ReplayCase {
   const char *what;
   uint64_t offset;
   std::vector<uint64_t> cut;
   // True when the IO shares at least one byte with the saved range; the log must then report a
   // replay, and otherwise must not.
   bool overlaid;
};

TEST_F(TransformTest, ReadOnlyReplayOverlaysTheSavedBytesBeforeDecrypting)
{
   const uint64_t kBoundary = 0x10000;
   // The saved bytes stand in for the disk from the boundary on, 0x10000 up to but not including
   // 0x11000.
   const uint64_t kSaved = 0x1000;
   std::vector<uint8_t> saved = Pattern(kSaved, 6);
   // The record only borrows the vector's storage, so the pointer is cleared again at the end of
   // the test.
   hand_->pd->readOnlyReplayBuffer = saved.data();
   hand_->pd->readOnlyReplayLength = kSaved;
   // An IO of 0x1000 bytes at 0x10800 takes saved bytes 0x800 to 0xFFF and keeps what was read for
   // its second half. At 0xF800 the first element receives the first half of the saved bytes and
   // the second element the rest, so the position within them has to carry over between elements.
   const std::vector<ReplayCase> cases = {
       {"ends at the boundary", 0xE000, {0x2000}, false},
       {"starts where the saved bytes end", 0x11000, {0x1000}, false},
       {"straddles the boundary", 0xF000, {0x2000}, true},
       {"inside the saved range", 0x10400, {0x400}, true},
       {"covers the saved range's end", 0x10800, {0x1000}, true},
       {"covers all of it, two elements", 0xF800, {0x1000, 0x1000}, true},
   };
   for (const ReplayCase &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> in = Pattern(Sum(c.cut), uint32_t(c.offset));
      // The disk as the guest must see it: the saved bytes in place of what was read.
      std::vector<uint8_t> view = in;
      for (uint64_t at = 0; at < view.size(); at++) {
         uint64_t byte = c.offset + at;
         if (byte >= kBoundary && byte < kBoundary + kSaved) {
            view[at] = saved[byte - kBoundary];
         }
      }
      HandIO io(c.offset, c.cut);
      io.SetBytes(in);
      // The saved range lies on the high side, so its bytes are decrypted with key A. Overlaying
      // after the decryption instead would leave them undecrypted.
      QuorvelCryptParams cp{b_, a_, kBoundary, false, true};
      tarvo::LogCapture capture;
      ASSERT_EQ(QuorvelEncDecIO(hand_->pd, &cp, io.io, false), TARVO_SUCCESS);
      EXPECT_EQ(io.Bytes(), Expected(view, c.offset, kBoundary, Key::B, Key::A, false));
      EXPECT_EQ(capture.Contains("QuorvelBIPEReadOnlyReplay: Performing read-only replay for IO "
                                 "element "),
                c.overlaid);
   }
   // Without the flag nothing is overlaid.
   std::vector<uint8_t> in = Pattern(0x2000, 7);
   HandIO io(0xF000, {0x2000});
   io.SetBytes(in);
   // The replay buffer is still set and the IO is the straddling one from above, so the last flag
   // alone makes the difference.
   QuorvelCryptParams cp{b_, a_, kBoundary, false, false};
   ASSERT_EQ(QuorvelEncDecIO(hand_->pd, &cp, io.io, false), TARVO_SUCCESS);
   EXPECT_EQ(io.Bytes(), Expected(in, 0xF000, kBoundary, Key::B, Key::A, false));
   hand_->pd->readOnlyReplayBuffer = nullptr;
   hand_->pd->readOnlyReplayLength = 0;
}

struct OnePassCase {
   const char *what;
   uint64_t offset;
   std::vector<uint64_t> guest, dupe;  // how the guest's IO and the dupe are cut
   uint64_t boundary;
   Key low, high;
   bool replay;  // a read-only open's overlay of saved bytes from the boundary on
};

// The single pass over the data that guest IO makes (encrypt into the dupe, decrypt out of it) gives
// byte for byte what the copy and the in-place transform give, whatever the cuts, and leaves its
// source as it was (but for the replay overlay, which a decrypt lays over the dupe in both ways).
TEST_F(TransformTest, OnePassGivesWhatTheCopyAndTheTransformGive)
{
   std::vector<uint8_t> saved = Pattern(0x400, 9);
   const std::vector<OnePassCase> cases = {
       {"one element each, no conversion",
        0x200,
        {0x1000},
        {0x1000},
        64ull << 20,
        Key::A,
        Key::None,
        false},
       {"guest cut inside blocks, boundary between",
        0x0,
        {0x100, 0x300, 0x600, 0x400},
        {0x800, 0x600},
        0x600,
        Key::B,
        Key::A,
        false},
       {"empty and one-byte guest elements, clear below",
        0x10000,
        {0, 0x200, 0, 0x3FF, 1},
        {0x600},
        0x10200,
        Key::None,
        Key::A,
        false},
       {"many small dupe elements, keyed below, clear above",
        0x4000,
        {0x1200},
        {0x200, 0x400, 0xC00},
        0x4800,
        Key::A,
        Key::None,
        false},
       {"read-only replay over the boundary",
        0x7C00,
        {0x300, 0x500},
        {0x800},
        0x8000,
        Key::B,
        Key::A,
        true},
   };
   for (const OnePassCase &c : cases) {
      for (bool encrypt : {true, false}) {
         if (c.replay && encrypt) {
            continue;  // writes never meet a read-only open
         }
         SCOPED_TRACE(std::string(c.what) + (encrypt ? ", encrypt" : ", decrypt"));
         hand_->pd->readOnlyReplayBuffer = c.replay ? saved.data() : nullptr;
         hand_->pd->readOnlyReplayLength = c.replay ? saved.size() : 0;
         std::vector<uint8_t> in = Pattern(Sum(c.dupe), uint32_t(c.offset + encrypt));
         std::fill(in.begin() + 0x200, in.begin() + 0x400, 0);  // one zero block
         QuorvelCryptParams cp{StateOf(c.low), StateOf(c.high), c.boundary, false, c.replay};

         // The two passes.
         HandIO twoFrom(c.offset, encrypt ? c.guest : c.dupe);
         HandIO twoTo(c.offset, encrypt ? c.dupe : c.guest);
         twoFrom.SetBytes(in);
         if (encrypt) {
            ASSERT_EQ(QuorvelIOCopyBuffers(twoFrom.io, twoTo.io), TARVO_SUCCESS);
            ASSERT_EQ(QuorvelEncDecIO(hand_->pd, &cp, twoTo.io, true), TARVO_SUCCESS);
         } else {
            ASSERT_EQ(QuorvelEncDecIO(hand_->pd, &cp, twoFrom.io, false), TARVO_SUCCESS);
            ASSERT_EQ(QuorvelIOCopyBuffers(twoFrom.io, twoTo.io), TARVO_SUCCESS);
         }

         // The one pass.
         HandIO from(c.offset, encrypt ? c.guest : c.dupe);
         HandIO to(c.offset, encrypt ? c.dupe : c.guest);
         from.SetBytes(in);
         ASSERT_TRUE(QuorvelEncDecCopyFits(&cp, from.io, to.io, encrypt));
         ASSERT_EQ(QuorvelEncDecCopyIO(hand_->pd, &cp, from.io, to.io, encrypt), TARVO_SUCCESS);
         EXPECT_EQ(to.Bytes(), twoTo.Bytes());
         std::vector<uint8_t> source = in;  // with the saved bytes laid over it
         for (uint64_t at = 0; c.replay && at < source.size(); at++) {
            uint64_t byte = c.offset + at;
            if (byte >= c.boundary && byte < c.boundary + saved.size()) {
               source[at] = saved[byte - c.boundary];
            }
         }
         EXPECT_EQ(from.Bytes(), source);
      }
   }
   hand_->pd->readOnlyReplayBuffer = nullptr;
   hand_->pd->readOnlyReplayLength = 0;
}

// Where the one pass cannot stand for the two, the caller is told so and makes the two, which
// report what is wrong with the IO.
TEST_F(TransformTest, OnePassRefusesWhatOnlyTheTwoPassesReport)
{
   struct FitCase {
      const char *what;
      uint64_t guestOffset, dupeOffset;
      std::vector<uint64_t> guest, dupe;
      bool replay, encrypt, fits;
   };
   const std::vector<FitCase> cases = {
       {"same offset and length", 0x400, 0x400, {0x100, 0x300}, {0x400}, false, true, true},
       {"decrypt with the replay", 0x400, 0x400, {0x400}, {0x400}, true, false, true},
       {"encrypt with the replay", 0x400, 0x400, {0x400}, {0x400}, true, true, false},
       {"dupe offset off a block", 0x100, 0x100, {0x400}, {0x400}, false, false, false},
       {"different offsets", 0x400, 0x600, {0x400}, {0x400}, false, true, false},
       {"dupe element off a block", 0x400, 0x400, {0x400}, {0x100, 0x300}, false, false, false},
       {"dupe shorter", 0x400, 0x400, {0x600}, {0x400}, false, true, false},
       {"dupe longer", 0x400, 0x400, {0x400}, {0x600}, false, false, false},
       {"an empty guest element left over, as the copy refuses", 0x400, 0x400, {0x400, 0}, {0x400},
        false, true, false},
   };
   for (const FitCase &c : cases) {
      SCOPED_TRACE(c.what);
      HandIO guest(c.guestOffset, c.guest);
      HandIO dupe(c.dupeOffset, c.dupe);
      QuorvelCryptParams cp{a_, nullptr, 64ull << 20, true, c.replay};
      EXPECT_EQ(c.encrypt ? QuorvelEncDecCopyFits(&cp, guest.io, dupe.io, true)
                          : QuorvelEncDecCopyFits(&cp, dupe.io, guest.io, false),
                c.fits);
   }
}

struct CopyCase {
   const char *what;
   std::vector<uint64_t> src, dst;
   TARVO_Status expect;
};

TEST(CopyBuffersTest, CopiesAcrossDifferentCutsAndRefusesMismatchedTotals)
{
   // Equal byte counts are not enough: both cuts must be used up together. An empty element in the
   // middle is stepped over, but one left over at the end of either side is refused although 0x200
   // bytes match 0x200.
   const std::vector<CopyCase> cases = {
       {"three into one", {0x1000, 0x1000, 0x1000}, {0x3000}, TARVO_SUCCESS},
       {"one into three", {0x3000}, {0x1000, 0x1000, 0x1000}, TARVO_SUCCESS},
       {"odd cuts", {0x100, 0x300, 0x600}, {0x500, 0x500}, TARVO_SUCCESS},
       {"empty element in the middle", {0x200, 0, 0x200}, {0x400}, TARVO_SUCCESS},
       {"nothing to nothing", {}, {}, TARVO_SUCCESS},
       {"destination too short", {0x3000}, {0x2000}, TARVO_BAD_PARAM},
       {"destination too long", {0x1000, 0x1000}, {0x3000}, TARVO_BAD_PARAM},
       {"empty source element left over", {0x200, 0}, {0x200}, TARVO_BAD_PARAM},
       {"empty destination element left over", {0x200}, {0x200, 0}, TARVO_BAD_PARAM},
   };
   for (const CopyCase &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> in = Pattern(Sum(c.src), 8);
      HandIO src(0, c.src);
      HandIO dst(0, c.dst);
      src.SetBytes(in);
      tarvo::LogCapture capture;
      EXPECT_EQ(QuorvelIOCopyBuffers(src.io, dst.io), c.expect);
      // Whatever fitted was copied, success or not.
      std::vector<uint8_t> got = dst.Bytes();
      // On a refusal either side may be the longer one, so only the common length is compared:
      // 0x2000 bytes when 0x3000 go into 0x2000.
      size_t n = std::min(got.size(), in.size());
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n),
                std::vector<uint8_t>(in.begin(), in.begin() + n));
      char line[200];
      snprintf(line, sizeof line,
               "QuorvelIOCopyBuffers: Total lengths of srcIO %p and dstIO %p do not match, failing "
               "with TARVO_BAD_PARAM.\n",
               static_cast<void *>(src.io), static_cast<void *>(dst.io));
      EXPECT_EQ(capture.Count(line), c.expect == TARVO_SUCCESS ? 0u : 1u);
      if (c.expect == TARVO_SUCCESS) {
         // Copying back into the original cut tries the same pair of cuts in the other direction.
         HandIO back(0, c.src);
         EXPECT_EQ(QuorvelIOCopyBuffers(dst.io, back.io), TARVO_SUCCESS);
         EXPECT_EQ(back.Bytes(), in);
      }
   }
}

}  // namespace
}  // namespace quorveltest
