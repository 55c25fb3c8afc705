// The open-time validity rules: the pure header checks at their boundaries, and one table of
// corrupted files opened through Quorvel_OpenSidecar, one row per rule.
#include "tests/encryption/sidecar/sidecar_fixture.h"

#include "encryption/sidecar/format.h"

#include <functional>

namespace sidecartest {
namespace {

// Builds a plain header that passes every rule, so a case that alters one field shows the effect
// of that field alone. Value initialization leaves all fields not set here, flags among them, at
// zero.
QuorvelSidecarHeader
GoodHeader()
{
   QuorvelSidecarHeader h{};
   h.magic = quorvelSidecarMagic;
   h.version = 1;
   // This is also the lowest offset the rules accept: 0x1000 passes and 0xFFF fails. The recrypt
   // cases rely on it too, since they point the extra key at 0x1000 to collide with the current
   // one.
   h.keySectionOffset = 0x1000;
   h.keySectionLength = kSectionLength;
   return h;
}

// Builds a conversion header that passes when checked against GoodHeader's key section. The result
// depends on that pairing, because the journal offset, the extra offset and the extra length are
// all judged against the current key section.
QuorvelBIPEHeader
GoodBIPEHeader(uint32_t operation)
{
   QuorvelBIPEHeader b{};
   b.magic = quorvelBIPEMagic;
   // The journal starts behind two key slots, each the section length rounded up to 4096-byte
   // units. An 85-byte section takes one unit, so the offset is 4096 + 2 * 4096 = 0x3000, and the
   // cases below reject its neighbours 0x2000 and 0x4000.
   b.journalOffset = kJournalOffset;
   b.journalMaxLength = kJournalSize;
   b.operation = operation;
   // Operation 0 is held to the same rules as recrypt, so it needs an extra key section as well.
   // For encrypt and decrypt both extra fields must stay zero, which the initialization already
   // gives them.
   if (operation == 3 || operation == 0) {
      // The second slot, one unit above the current key at 0x1000. An extra offset equal to the
      // current one would be refused.
      b.extraKeySectionOffset = 0x2000;
      b.extraKeySectionLength = kSectionLength;
   }
   return b;
}

// Runs each limit from both sides where it has two, for example 0xA00000 accepted and 0xA00001
// refused. The flags rows show that only bit 0 may be set: 1 passes, while 2, 3 and the top bit
// fail.
TEST_F(SidecarTest, HeaderRulesAtTheirBoundaries)
{
   struct Case {
      const char *what;
      std::function<void(QuorvelSidecarHeader &)> change;
      TARVO_Status status;
   } cases[] = {
       {"valid", [](QuorvelSidecarHeader &) {}, TARVO_SUCCESS},
       {"offset at minimum", [](QuorvelSidecarHeader &h) { h.keySectionOffset = 0x1000; },
        TARVO_SUCCESS},
       {"offset at maximum", [](QuorvelSidecarHeader &h) { h.keySectionOffset = 0xA00000; },
        TARVO_SUCCESS},
       {"offset below minimum", [](QuorvelSidecarHeader &h) { h.keySectionOffset = 0xFFF; },
        TARVO_FAILURE},
       {"offset zero", [](QuorvelSidecarHeader &h) { h.keySectionOffset = 0; }, TARVO_FAILURE},
       {"offset above maximum", [](QuorvelSidecarHeader &h) { h.keySectionOffset = 0xA00001; },
        TARVO_FAILURE},
       {"flags bit 0", [](QuorvelSidecarHeader &h) { h.flags = 1; }, TARVO_SUCCESS},
       {"flags bit 1", [](QuorvelSidecarHeader &h) { h.flags = 2; }, TARVO_FAILURE},
       {"flags bits 0 and 1", [](QuorvelSidecarHeader &h) { h.flags = 3; }, TARVO_FAILURE},
       {"flags top bit", [](QuorvelSidecarHeader &h) { h.flags = 1ull << 63; }, TARVO_FAILURE},
       {"version 2", [](QuorvelSidecarHeader &h) { h.version = 2; }, TARVO_SUCCESS},
       {"version 0", [](QuorvelSidecarHeader &h) { h.version = 0; }, TARVO_FAILURE},
       {"version 3", [](QuorvelSidecarHeader &h) { h.version = 3; }, TARVO_FAILURE},
       {"length at maximum", [](QuorvelSidecarHeader &h) { h.keySectionLength = 0x100000; },
        TARVO_SUCCESS},
       {"length above maximum", [](QuorvelSidecarHeader &h) { h.keySectionLength = 0x100001; },
        TARVO_FAILURE},
       {"magic", [](QuorvelSidecarHeader &h) { h.magic ^= 1; }, TARVO_FAILURE},
   };
   for (const Case &c : cases) {
      // A fresh header for each row keeps an earlier row's damage from causing a later row's
      // failure.
      QuorvelSidecarHeader h = GoodHeader();
      c.change(h);
      EXPECT_EQ(QuorvelSanityCheckSidecarHeader(&h), c.status) << c.what;
   }
}

// Checks the conversion header through the status-returning entry point. Rows that expect success
// matter as much as the failures: they pin down equality of soft and hard progress, a completely
// full journal, and an extra offset of 0 for recrypt.
TEST_F(SidecarTest, BIPEHeaderRulesAtTheirBoundaries)
{
   struct Case {
      const char *what;
      // Chooses which fields GoodBIPEHeader fills in before the change is applied. The row for
      // operation 4 therefore starts from a valid encrypt header and overwrites only the
      // operation.
      uint32_t operation;
      std::function<void(QuorvelBIPEHeader &)> change;
      TARVO_Status status;
   } cases[] = {
       {"encrypt", 1, [](QuorvelBIPEHeader &) {}, TARVO_SUCCESS},
       {"decrypt", 2, [](QuorvelBIPEHeader &) {}, TARVO_SUCCESS},
       {"recrypt", 3, [](QuorvelBIPEHeader &) {}, TARVO_SUCCESS},
       {"operation 0 under the recrypt rules", 0, [](QuorvelBIPEHeader &) {}, TARVO_SUCCESS},
       {"operation 4", 1, [](QuorvelBIPEHeader &b) { b.operation = 4; }, TARVO_FAILURE},
       {"soft equals hard", 1,
        [](QuorvelBIPEHeader &b) { b.softProgress = b.hardProgress = 0x40000; }, TARVO_SUCCESS},
       {"hard one above soft", 1,
        [](QuorvelBIPEHeader &b) {
           // Hard progress may reach soft progress but not pass it, so a difference of a single
           // byte is enough to fail, while 0x40000 in both fields passes.
           b.softProgress = 0x40000;
           b.hardProgress = 0x40001;
        },
        TARVO_FAILURE},
       {"journal full", 1, [](QuorvelBIPEHeader &b) { b.journalLength = kJournalSize; },
        TARVO_SUCCESS},
       {"journal over full", 1, [](QuorvelBIPEHeader &b) { b.journalLength = kJournalSize + 1; },
        TARVO_FAILURE},
       {"journal offset 0x2000", 1, [](QuorvelBIPEHeader &b) { b.journalOffset = 0x2000; },
        TARVO_FAILURE},
       {"journal offset 0x4000", 1, [](QuorvelBIPEHeader &b) { b.journalOffset = 0x4000; },
        TARVO_FAILURE},
       {"extra offset at maximum", 3,
        [](QuorvelBIPEHeader &b) { b.extraKeySectionOffset = 0xA00000; }, TARVO_SUCCESS},
       {"extra offset above maximum", 3,
        [](QuorvelBIPEHeader &b) { b.extraKeySectionOffset = 0xA00001; }, TARVO_FAILURE},
       {"recrypt extra offset 0", 3, [](QuorvelBIPEHeader &b) { b.extraKeySectionOffset = 0; },
        TARVO_SUCCESS},
       {"recrypt same slot", 3, [](QuorvelBIPEHeader &b) { b.extraKeySectionOffset = 0x1000; },
        TARVO_FAILURE},
       {"operation 0 same slot", 0, [](QuorvelBIPEHeader &b) { b.extraKeySectionOffset = 0x1000; },
        TARVO_FAILURE},
       {"recrypt other length", 3,
        [](QuorvelBIPEHeader &b) { b.extraKeySectionLength = kSectionLength + 1; }, TARVO_FAILURE},
       {"encrypt with extra length", 1, [](QuorvelBIPEHeader &b) { b.extraKeySectionLength = 1; },
        TARVO_FAILURE},
       // The journal must hold a whole chunk and be made of whole sidecar units.
       {"journal larger than a chunk", 1,
        [](QuorvelBIPEHeader &b) { b.journalMaxLength = 0x41000; }, TARVO_SUCCESS},
       {"journal one unit short of a chunk", 1,
        [](QuorvelBIPEHeader &b) { b.journalMaxLength = 0x3F000; }, TARVO_FAILURE},
       {"journal not whole units", 1, [](QuorvelBIPEHeader &b) { b.journalMaxLength = 0x40800; },
        TARVO_FAILURE},
       {"journal of length 0", 1, [](QuorvelBIPEHeader &b) { b.journalMaxLength = 0; },
        TARVO_FAILURE},
   };
   // One current header serves all rows, since a change receives only the conversion header. It
   // supplies the slot offset 0x1000 and the section length that the extra key is compared with.
   QuorvelSidecarHeader h = GoodHeader();
   h.version = 2;
   for (const Case &c : cases) {
      QuorvelBIPEHeader b = GoodBIPEHeader(c.operation);
      c.change(b);
      EXPECT_EQ(QuorvelSanityCheckSidecarBIPEHeader(&h, &b), c.status) << c.what;
   }
   // The journal offset follows R of the current key: a 4097-byte section puts it at 4096 + 2 * 8192.
   h.keySectionLength = 4097;
   // Encrypt is used here because its extra fields are zero. A recrypt header would also have to
   // match the new 4097-byte section length, which would mix a second rule into this check.
   QuorvelBIPEHeader b = GoodBIPEHeader(1);
   // One byte over a unit rounds the section up to 8192, so two slots take 16384 bytes and the
   // journal moves to 4096 + 16384 = 20480 = 0x5000.
   b.journalOffset = 0x5000;
   EXPECT_EQ(QuorvelSanityCheckSidecarBIPEHeader(&h, &b), TARVO_SUCCESS);
}

// The pure rules, which the tools report from as the filter logs from them: each names the first
// rule that fails in the fixed order, and none of them logs.
TEST_F(SidecarTest, PureRulesNameTheFirstRuleThatFailsAndLogNothing)
{
   // Must exist before the first rule call, because the check at the end of the test covers the
   // output of all three tables.
   tarvo::LogCapture log;
   struct HeaderCase {
      const char *what;
      std::function<void(QuorvelSidecarHeader &)> change;
      QuorvelHeaderRule rule;
   } headerCases[] = {
       {"valid", [](QuorvelSidecarHeader &) {}, QuorvelHeaderRule::ok},
       {"magic and every later rule",
        [](QuorvelSidecarHeader &h) {
           // Breaks all five rules at once. Only a check that looks at the magic first can answer
           // with magic here; the following rows each mend the leading rule and expect the next
           // one in the order.
           h.magic = 0;
           h.flags = 2;
           h.keySectionOffset = 0;
           h.version = 0;
           h.keySectionLength = ~0u;
        },
        QuorvelHeaderRule::magic},
       {"flags and every later rule",
        [](QuorvelSidecarHeader &h) {
           h.flags = 2;
           h.keySectionOffset = 0;
           h.version = 0;
           h.keySectionLength = ~0u;
        },
        QuorvelHeaderRule::flags},
       {"offset and every later rule",
        [](QuorvelSidecarHeader &h) {
           // Uses the upper limit, where the rows above used offset 0, so both ends of the range
           // are seen to report the same rule.
           h.keySectionOffset = 0xA00001;
           h.version = 0;
           h.keySectionLength = ~0u;
        },
        QuorvelHeaderRule::keySectionOffset},
       {"version and length",
        [](QuorvelSidecarHeader &h) {
           // With version 3 and a length of 0xFFFFFFFF both wrong, the answer must be version,
           // which fixes it ahead of the length rule.
           h.version = 3;
           h.keySectionLength = ~0u;
        },
        QuorvelHeaderRule::version},
       {"length", [](QuorvelSidecarHeader &h) { h.keySectionLength = 0x100001; },
        QuorvelHeaderRule::keySectionLength},
   };
   for (const HeaderCase &c : headerCases) {
      QuorvelSidecarHeader h = GoodHeader();
      c.change(h);
      EXPECT_EQ(QuorvelCheckSidecarHeaderRules(&h), c.rule) << c.what;
   }

   // Most rows break two rules that are neighbours in the order and expect the earlier one.
   // Together these pairs tie the order down from the magic to the journal maximum length, so
   // moving a rule in the checker makes a row fail.
   struct BIPECase {
      const char *what;
      uint32_t operation;
      std::function<void(QuorvelBIPEHeader &)> change;
      QuorvelBIPEHeaderRule rule;
   } bipeCases[] = {
       {"encrypt", 1, [](QuorvelBIPEHeader &) {}, QuorvelBIPEHeaderRule::ok},
       {"recrypt", 3, [](QuorvelBIPEHeader &) {}, QuorvelBIPEHeaderRule::ok},
       {"magic and operation", 1,
        [](QuorvelBIPEHeader &b) {
           // The magic of the plain header is a valid value in the wrong place, so this also shows
           // that the two magics are not interchangeable.
           b.magic = quorvelSidecarMagic;
           b.operation = 4;
        },
        QuorvelBIPEHeaderRule::magic},
       {"operation and extra offset", 1,
        [](QuorvelBIPEHeader &b) {
           b.operation = 4;
           // An extra offset of 1 is nonzero and below 0x1000, so it would fail the range rule.
           // Zero would not do here, as that rule lets it through.
           b.extraKeySectionOffset = 1;
        },
        QuorvelBIPEHeaderRule::operation},
       {"extra offset and length", 3,
        [](QuorvelBIPEHeader &b) {
           b.extraKeySectionOffset = 0xFFF;
           b.extraKeySectionLength = 0x100001;
        },
        QuorvelBIPEHeaderRule::extraKeySectionOffset},
       {"extra length and journal offset", 3,
        [](QuorvelBIPEHeader &b) {
           b.extraKeySectionLength = 0x100001;
           b.journalOffset = 0;
        },
        QuorvelBIPEHeaderRule::extraKeySectionLength},
       {"journal offset and length", 1,
        [](QuorvelBIPEHeader &b) {
           b.journalOffset = 0x2000;
           // The largest 64-bit value is above any journal maximum, so the length rule would
           // certainly fail if the offset rule did not come first.
           b.journalLength = ~0ull;
        },
        QuorvelBIPEHeaderRule::journalOffset},
       {"journal length and progress", 1,
        [](QuorvelBIPEHeader &b) {
           b.journalLength = kJournalSize + 1;
           // Soft progress is still 0 from the initialization, so a hard progress of 1 is enough
           // to break the progress rule.
           b.hardProgress = 1;
        },
        QuorvelBIPEHeaderRule::journalLength},
       {"progress and extra offset", 1,
        [](QuorvelBIPEHeader &b) {
           b.hardProgress = 1;
           // 0x2000 lies inside the permitted range, so the earlier range rule is satisfied. What
           // it breaks is the encrypt rule that wants a zero offset, and that one comes after
           // progress.
           b.extraKeySectionOffset = 0x2000;
        },
        QuorvelBIPEHeaderRule::progress},
       {"encrypt: extra offset and length", 1,
        [](QuorvelBIPEHeader &b) {
           b.extraKeySectionOffset = 0x2000;
           b.extraKeySectionLength = kSectionLength;
        },
        QuorvelBIPEHeaderRule::extraOffsetNotZero},
       {"decrypt: extra length", 2,
        [](QuorvelBIPEHeader &b) { b.extraKeySectionLength = kSectionLength; },
        QuorvelBIPEHeaderRule::extraLengthNotZero},
       {"recrypt: current slot and other length", 3,
        [](QuorvelBIPEHeader &b) {
           // The offset equals the current slot and the length 1 is in range but differs from the
           // current section, so both recrypt rules are broken and the slot rule has to win.
           b.extraKeySectionOffset = 0x1000;
           b.extraKeySectionLength = 1;
        },
        QuorvelBIPEHeaderRule::extraOffsetInCurrentSlot},
       {"operation 0: other length", 0, [](QuorvelBIPEHeader &b) { b.extraKeySectionLength = 1; },
        QuorvelBIPEHeaderRule::extraLengthDiffers},
       {"recrypt: other length and short journal", 3,
        [](QuorvelBIPEHeader &b) {
           b.extraKeySectionLength = 1;
           // 0x1000 is a whole unit but far below one chunk of 0x40000. The journal length is held
           // at 0 so that the earlier rule, length against maximum, cannot be the one that
           // answers.
           b.journalMaxLength = 0x1000;
           b.journalLength = 0;
        },
        QuorvelBIPEHeaderRule::extraLengthDiffers},
       {"short journal", 1, [](QuorvelBIPEHeader &b) { b.journalMaxLength = 0x3F000; },
        QuorvelBIPEHeaderRule::journalMaxLength},
   };
   // Prepared the same way as in the boundary test, so the rows differ only in the conversion
   // header.
   QuorvelSidecarHeader h = GoodHeader();
   h.version = 2;
   for (const BIPECase &c : bipeCases) {
      QuorvelBIPEHeader b = GoodBIPEHeader(c.operation);
      c.change(b);
      EXPECT_EQ(QuorvelCheckBIPEHeaderRules(&h, &b), c.rule) << c.what;
   }

   // Key sections, with a digest routine of the test's own and one that fails.
   static const QuorvelSHA256Fn sha256 = [](const void *data, uint32_t length,
                                            uint8_t *digest) -> TARVO_Status {
      // Hashes with the fixture's helper and copies the whole digest out, so the caller's buffer
      // must have room for 32 bytes.
      Digest d = Sha256(static_cast<const uint8_t *>(data), length);
      std::memcpy(digest, d.data(), d.size());
      return TARVO_SUCCESS;
   };
   // Reports a status other than the general failure, so the test can tell that the routine's own
   // status reaches the caller unchanged.
   static const QuorvelSHA256Fn failing = [](const void *, uint32_t, uint8_t *) -> TARVO_Status {
      return TARVO_NO_MEMORY;
   };
   // A key section is a 17-byte name field, a 4-byte key length at offset 17 and the key from
   // offset 21: 21 + 64 = 85 bytes. The zero fill supplies the terminator and padding behind the
   // name.
   Bytes section(kSectionLength, 0);
   std::memcpy(section.data(), kCipher, std::strlen(kCipher));
   Put<uint32_t>(section, 17, kKeyLength);
   for (uint32_t i = 0; i < kKeyLength; i++) {
      section[21 + i] = uint8_t(i * 7);
   }
   // Taken from the undamaged section and used for every row. Any row that changes the bytes or
   // the length but passes the structural rules must therefore end at digestMismatch.
   const Digest good = Sha256(section.data(), section.size());
   struct KeyCase {
      const char *what;
      // Receives the length apart from the bytes, so a row can declare a shorter section without
      // resizing the buffer.
      std::function<void(Bytes &, uint32_t &)> change;
      QuorvelSHA256Fn digest;
      QuorvelKeySectionRule rule;
   } keyCases[] = {
       {"valid", [](Bytes &, uint32_t &) {}, sha256, QuorvelKeySectionRule::ok},
       {"shorter than its head", [](Bytes &, uint32_t &n) { n = 20; }, sha256,
        QuorvelKeySectionRule::tooShort},
       {"just its head",
        [](Bytes &b, uint32_t &n) {
           // 21 bytes leave no room for key data, so the stored length must become 0 to agree. The
           // section then passes the structural rules and fails only because 21 bytes hash
           // differently from 85.
           n = 21;
           Put<uint32_t>(b, 17, 0);
        },
        sha256, QuorvelKeySectionRule::digestMismatch},
       {"unterminated name and wrong length",
        [](Bytes &b, uint32_t &) {
           // Fills all 17 bytes of the name so that no terminator is left. The wrong key length
           // set next would fail as well, which shows that the name is judged first.
           std::memset(b.data(), 'A', 17);
           Put<uint32_t>(b, 17, 1);
        },
        sha256, QuorvelKeySectionRule::unterminatedName},
       {"name ending in the last byte",
        [](Bytes &b, uint32_t &) {
           // The longest name that is accepted: 16 characters with the terminator in byte 16.
           // Reaching the digest rule proves that the name rule let it pass.
           std::memset(b.data(), 'A', 16);
           b[16] = 0;
        },
        sha256, QuorvelKeySectionRule::digestMismatch},
       {"key data length and digest",
        [](Bytes &b, uint32_t &) {
           // 63 is stored where an 85-byte section implies 85 - 21 = 64. Byte 40 lies in the key
           // data, so the digest is wrong too, but the length has to be reported first.
           Put<uint32_t>(b, 17, kKeyLength - 1);
           b[40] ^= 1;
        },
        sha256, QuorvelKeySectionRule::keyDataLength},
       {"digest that cannot be computed", [](Bytes &, uint32_t &) {}, failing,
        QuorvelKeySectionRule::digestFailed},
       {"one key bit", [](Bytes &b, uint32_t &) { b[21 + 63] ^= 0x80; }, sha256,
        QuorvelKeySectionRule::digestMismatch},
   };
   for (const KeyCase &c : keyCases) {
      Bytes bytes = section;
      uint32_t length = kSectionLength;
      // A marker value. The checker may write this variable only when the digest routine fails; in
      // every other row, a digest mismatch included, 12345 must still be there afterwards.
      TARVO_Status digestStatus = 12345;
      c.change(bytes, length);
      // Too short: the bytes are not looked at, so there may be none.
      const uint8_t *data = c.rule == QuorvelKeySectionRule::tooShort ? nullptr : bytes.data();
      EXPECT_EQ(QuorvelCheckKeySectionRules(data, length, good.data(), c.digest, &digestStatus),
                c.rule)
          << c.what;
      EXPECT_EQ(digestStatus, c.rule == QuorvelKeySectionRule::digestFailed
                                  ? TARVO_Status(TARVO_NO_MEMORY)
                                  : 12345u)
          << c.what;
   }
   // Covers every rule call made above, passing and failing ones alike.
   EXPECT_TRUE(log.Lines().empty());
}

// ---- Corrupted files ----------------------------------------------------------------------------

enum class Base { Plain, Encrypt, Decrypt, Recrypt };

// One damaged file: the kind of sidecar to create, the edit to its raw bytes, and the log lines
// that opening it must produce. The edit works on the stored image, so it can make states the
// library's own calls would refuse.
struct CorruptCase {
   const char *what;
   Base base;
   std::function<void(Bytes &)> change;
   std::vector<std::string> messages;  // exact lines, each expected once
};

// These lines are what the callers above a failed rule add. They are shared by the rows, and the 1
// in them is the status passed up, so a change to that value or the wording affects the whole
// table.
const std::string kHeaderFailed =
    "QuorvelReadAllHeaders: QuorvelSanityCheckSidecarHeader failed: 1.\n";
const std::string kBIPEFailed =
    "QuorvelReadAllHeaders: QuorvelSanityCheckSidecarBIPEHeader failed: 1.\n";
const std::string kReadAllFailed = "Quorvel_OpenSidecar: QuorvelReadAllHeaders failed: 1.\n";
const std::string kKeyFailed = "Quorvel_OpenSidecar: QuorvelReadSidecarKey failed: 1.\n";

// A header rule fails three levels deep, so three lines are expected: the rule's own, the one from
// reading the headers and the one from opening the file.
std::vector<std::string>
HeaderRule(const std::string &line)
{
   return {"QuorvelSanityCheckSidecarHeader: " + line, kHeaderFailed, kReadAllFailed};
}
std::vector<std::string>
BIPERule(const std::string &line)
{
   return {"QuorvelSanityCheckSidecarBIPEHeader: " + line, kBIPEFailed, kReadAllFailed};
}
// Key sections are read after the headers were accepted, so the header-reading line is absent and
// two lines remain. The current key at 4096 and the recrypt key at 8192 give the same text, so the
// log does not say which of them was damaged.
std::vector<std::string>
KeyRule(const std::string &line)
{
   return {"QuorvelReadSidecarKey: " + line, kKeyFailed};
}

const std::vector<CorruptCase> &
CorruptCases()
{
   // Built on the first call, which comes from a test body, when the shared strings above are
   // already initialized. Integers lie in the file with the low byte first, so overwriting the
   // first byte of a magic changes only the last two digits of the printed number.
   static const std::vector<CorruptCase> cases = {
       // Sidecar header, rules 1 to 5.
       {"header magic", Base::Plain, [](Bytes &b) { b[0] = 'X'; },
        HeaderRule("Quorvel sidecar header magic mismatch (0x534c4556524f5558 read, but "
                   "0x534c4556524f5551 expected).\n")},
       {"flags 2", Base::Plain, [](Bytes &b) { Put<uint64_t>(b, off::flags, 2); },
        HeaderRule("Quorvel sidecar header invalid flags read (0x2).\n")},
       {"flags 3", Base::Plain, [](Bytes &b) { Put<uint64_t>(b, off::flags, 3); },
        HeaderRule("Quorvel sidecar header invalid flags read (0x3).\n")},
       {"key offset 0xfff", Base::Plain, [](Bytes &b) { Put<uint64_t>(b, off::keyOffset, 0xFFF); },
        HeaderRule("Quorvel sidecar header key section invalid offset read (0xfff).\n")},
       {"key offset 0", Base::Plain, [](Bytes &b) { Put<uint64_t>(b, off::keyOffset, 0); },
        HeaderRule("Quorvel sidecar header key section invalid offset read (0x0).\n")},
       {"key offset 0xa00001", Base::Plain,
        [](Bytes &b) { Put<uint64_t>(b, off::keyOffset, 0xA00001); },
        HeaderRule("Quorvel sidecar header key section invalid offset read (0xa00001).\n")},
       {"version 0", Base::Plain, [](Bytes &b) { Put<uint32_t>(b, off::version, 0); },
        HeaderRule("Quorvel sidecar header version is wrong (0x0).\n")},
       {"version 3", Base::Plain, [](Bytes &b) { Put<uint32_t>(b, off::version, 3); },
        HeaderRule("Quorvel sidecar header version is wrong (0x3).\n")},
       {"key length 0x100001", Base::Plain,
        [](Bytes &b) { Put<uint32_t>(b, off::keyLength, 0x100001); },
        HeaderRule(
            "Quorvel sidecar header key section invalid length read (0x100001 > 0x100000).\n")},
       // Conversion header, rules 1 to 9b.
       {"BIPE magic", Base::Encrypt, [](Bytes &b) { b[off::bipeMagic] = 'X'; },
        BIPERule("Quorvel sidecar BIPE header magic mismatch (0x4441454845504958 read, but "
                 "0x4441454845504942 expected).\n")},
       {"operation 4", Base::Encrypt, [](Bytes &b) { Put<uint32_t>(b, off::operation, 4); },
        BIPERule("Quorvel sidecar BIPE header has invalid operation (4)\n")},
       {"extra offset 0xfff", Base::Encrypt,
        [](Bytes &b) { Put<uint64_t>(b, off::extraOffset, 0xFFF); },
        BIPERule("Quorvel sidecar BIPE header key section invalid offset read 0xfff).\n")},
       {"extra length 0x100001", Base::Recrypt,
        [](Bytes &b) { Put<uint32_t>(b, off::extraLength, 0x100001); },
        BIPERule(
            "Quorvel sidecar BIPE header key section invalid length read 0x100001 > 0x100000).\n")},
       {"journal offset", Base::Encrypt,
        [](Bytes &b) { Put<uint64_t>(b, off::journalOffset, 0x4000); },
        BIPERule("Quorvel sidecar BIPE header journal invalid offset read 0x4000).\n")},
       {"journal length", Base::Encrypt,
        [](Bytes &b) { Put<uint64_t>(b, off::journalLength, 0x40001); },
        BIPERule("Quorvel sidecar BIPE header journal length (0x40001) is greater than maximum "
                 "allowed (0x40000).\n")},
       {"hard above soft", Base::Encrypt,
        [](Bytes &b) {
           // Both fields are written so that the expected message can name exact values: hard
           // 0x40001 against soft 0x40000.
           Put<uint64_t>(b, off::soft, 0x40000);
           Put<uint64_t>(b, off::hard, 0x40001);
        },
        BIPERule("Quorvel sidecar BIPE header hard progress (0x40001) is greater than soft "
                 "progress (0x40000).\n")},
       {"encrypt with extra offset", Base::Encrypt,
        [](Bytes &b) { Put<uint64_t>(b, off::extraOffset, 0x2000); },
        BIPERule("Quorvel sidecar BIPE header key section offset (0x2000) is wrong and we expect "
                 "it to be zero during BIPE operation (encrypt).\n")},
       {"decrypt with extra offset", Base::Decrypt,
        [](Bytes &b) { Put<uint64_t>(b, off::extraOffset, 0x2000); },
        BIPERule("Quorvel sidecar BIPE header key section offset (0x2000) is wrong and we expect "
                 "it to be zero during BIPE operation (decrypt).\n")},
       {"encrypt with extra length", Base::Encrypt,
        [](Bytes &b) { Put<uint32_t>(b, off::extraLength, 0x55); },
        BIPERule("Quorvel sidecar BIPE header key section length (0x55) is wrong and we expect it "
                 "to be zero during BIPE operation (encrypt).\n")},
       {"recrypt into the current slot", Base::Recrypt,
        [](Bytes &b) { Put<uint64_t>(b, off::extraOffset, 0x1000); },
        BIPERule("Quorvel sidecar BIPE header key section offset (0x1000) is same as sidecar "
                 "header offset (0x1000) during BIPE operation (recrypt).\n")},
       {"recrypt key of other length", Base::Recrypt,
        [](Bytes &b) { Put<uint32_t>(b, off::extraLength, 0x56); },
        BIPERule("Quorvel sidecar BIPE header key section length (0x56) is not same as sidecar "
                 "header length (0x55) during BIPE operation (recrypt).\n")},
       {"operation 0 held to the recrypt rules", Base::Recrypt,
        [](Bytes &b) {
           // The file starts as a valid recrypt sidecar and only its operation number becomes 0.
           // The message still says recrypt, because operation 0 goes through the same branch.
           Put<uint32_t>(b, off::operation, 0);
           Put<uint64_t>(b, off::extraOffset, 0x1000);
        },
        BIPERule("Quorvel sidecar BIPE header key section offset (0x1000) is same as sidecar "
                 "header offset (0x1000) during BIPE operation (recrypt).\n")},
       // A journal that cannot hold one chunk, or is not made of whole units (checked last).
       {"journal shorter than a chunk", Base::Encrypt,
        [](Bytes &b) {
           // The stored journal length is set to 0 along with the maximum, since a length above
           // the new maximum would be caught by an earlier rule and this one would not be reached.
           Put<uint64_t>(b, off::journalMax, 0x1000);
           Put<uint64_t>(b, off::journalLength, 0);
        },
        BIPERule("Quorvel sidecar BIPE header journal maximum length (0x1000) is invalid: it must "
                 "be a multiple of 0x1000 and at least 0x40000. The sidecar is damaged.\n")},
       {"journal of length 0", Base::Encrypt,
        [](Bytes &b) {
           // Zero is a multiple of 0x1000, so it is the lower bound of one chunk that refuses it.
           // A length of 0 does not exceed a maximum of 0, so the earlier length rule passes.
           Put<uint64_t>(b, off::journalMax, 0);
           Put<uint64_t>(b, off::journalLength, 0);
        },
        BIPERule("Quorvel sidecar BIPE header journal maximum length (0x0) is invalid: it must be "
                 "a multiple of 0x1000 and at least 0x40000. The sidecar is damaged.\n")},
       {"journal not whole units", Base::Encrypt,
        [](Bytes &b) { Put<uint64_t>(b, off::journalMax, 0x40001); },
        BIPERule("Quorvel sidecar BIPE header journal maximum length (0x40001) is invalid: it must "
                 "be a multiple of 0x1000 and at least 0x40000. The sidecar is damaged.\n")},
       // Key section, rules 1, 2 and 4, and the length that cannot hold a key.
       {"key section below 21 bytes", Base::Plain,
        [](Bytes &b) { Put<uint32_t>(b, off::keyLength, 20); },
        KeyRule("Key section too short in sidecar (0x14 < 0x15).\n")},
       {"unterminated cipher name", Base::Plain,
        [](Bytes &b) { std::memset(b.data() + 4096, 'A', 17); },
        KeyRule("Unterminated cipherName in sidecar key.\n")},
       {"key data length", Base::Plain, [](Bytes &b) { Put<uint32_t>(b, 4096 + 17, 63); },
        KeyRule("Incorrect keyDataLength in sidecar key (saw 0x3f, expected 0x40).\n")},
       {"one key bit", Base::Plain, [](Bytes &b) { b[4096 + 21 + 40] ^= 0x10; },
        KeyRule(
            "Hash of read key does not match hash stored in header. Key is probably corrupt.\n")},
       {"stored digest", Base::Encrypt, [](Bytes &b) { b[off::keyHash + 31] ^= 1; },
        KeyRule(
            "Hash of read key does not match hash stored in header. Key is probably corrupt.\n")},
       {"one bit of the recrypt key", Base::Recrypt, [](Bytes &b) { b[8192 + 21] ^= 1; },
        KeyRule(
            "Hash of read key does not match hash stored in header. Key is probably corrupt.\n")},
       {"recrypt key name", Base::Recrypt, [](Bytes &b) { std::memset(b.data() + 8192, 'B', 17); },
        KeyRule("Unterminated cipherName in sidecar key.\n")},
   };
   return cases;
}

// For each row it makes a valid sidecar, closes it, damages the bytes on disk and opens the result
// with a new state. It then checks the log lines, the operation counts and that the file still
// holds exactly the damaged bytes.
TEST_F(SidecarTest, EveryCorruptedFileFailsItsRuleAndIsLeftAsItWas)
{
   const Bytes key = Key(1);
   const Bytes newKey = Key(2);
   for (const CorruptCase &c : CorruptCases()) {
      SCOPED_TRACE(c.what);
      // The previous row left its damaged file at this path, and each row has to start by creating
      // its own.
      std::remove(path_.c_str());
      QuorvelSidecarState *maker = nullptr;
      switch (c.base) {
      case Base::Plain:
         maker = CreateSidecar(key);
         break;
      case Base::Encrypt:
         maker = CreateBIPESidecar(1, key, {});
         break;
      case Base::Decrypt:
         maker = CreateBIPESidecar(2, key, {});
         break;
      case Base::Recrypt:
         maker = CreateBIPESidecar(3, key, newKey);
         break;
      }
      // The maker is closed before the file is edited, so the open under test is the only user of
      // it and meets the damage as stored bytes.
      ASSERT_EQ(Quorvel_CloseSidecar(maker), TARVO_SUCCESS);
      DestroyState(maker);

      // The edited copy is kept, as it is also the expected content after the failed open.
      Bytes file = ReadFile();
      c.change(file);
      WriteFile(file);

      QuorvelSidecarState *state = NewState();
      // The counters are read after the set-up, whose own opens, reads and writes must not count.
      // The checks below compare differences, because the counts run on from row to row.
      uint64_t opens = tarvo::OpCount(tarvo::Fault::SidecarOpen);
      uint64_t closes = tarvo::OpCount(tarvo::Fault::SidecarClose);
      uint64_t reads = tarvo::OpCount(tarvo::Fault::SidecarRead);
      uint64_t writes = tarvo::OpCount(tarvo::Fault::SidecarWrite);
      {
         // The inner scope limits the capture to the open call. A count of exactly one also
         // catches a line that is logged twice on the way up.
         tarvo::LogCapture log;
         EXPECT_EQ(Quorvel_OpenSidecar(state), TARVO_FAILURE);
         for (const std::string &line : c.messages) {
            EXPECT_EQ(log.Count(line), 1u) << line;
         }
      }
      // Closed again, nothing written, the file as it was.
      EXPECT_EQ(state->sidecarHandle, nullptr);
      // Exactly one open matched by one close shows that the failure path released the file once
      // and did not try again.
      EXPECT_EQ(tarvo::OpCount(tarvo::Fault::SidecarOpen), opens + 1);
      EXPECT_EQ(tarvo::OpCount(tarvo::Fault::SidecarClose), closes + 1);
      EXPECT_EQ(tarvo::OpCount(tarvo::Fault::SidecarWrite), writes);
      EXPECT_EQ(ReadFile(), file);
      // Only the row with key length 20 meets this condition. The other plain rows keep the normal
      // 85 or raise the length to 0x100001, and those with sound headers go on to read the key
      // section.
      if (c.base == Base::Plain && Get<uint32_t>(file, off::keyLength) < 21) {
         // Rejected before any key field was read: the header block was the only read.
         EXPECT_EQ(tarvo::OpCount(tarvo::Fault::SidecarRead), reads + 1);
      }
      DestroyState(state);
   }
}

// A plain sidecar must open by its version alone, whatever the conversion part of the header block
// contains, and without creating any conversion state.
TEST_F(SidecarTest, PlainFileIgnoresItsConversionHalf)
{
   // Flag bit 0 is set at creation so that the check further down can show that the plain half of
   // the header was still read correctly.
   QuorvelSidecarState *maker = CreateSidecar(Key(1), 1);
   ASSERT_EQ(Quorvel_CloseSidecar(maker), TARVO_SUCCESS);
   Bytes file = ReadFile();
   // What a set-up that stopped between its two header block writes leaves behind, and worse.
   for (size_t i = 64; i < 160; i++) {
      // The pattern would be zero only at i = 0xA5 = 165, outside this range, so each of the 96
      // bytes is nonzero; byte 64, for example, becomes 0xE5. Stale zeros therefore cannot make
      // the later check pass by accident.
      file[i] = uint8_t(0xA5 ^ i);
   }
   WriteFile(file);
   QuorvelSidecarState *state = NewState();
   ASSERT_EQ(Quorvel_OpenSidecar(state), TARVO_SUCCESS);
   EXPECT_FALSE(Quorvel_IsBIPESidecar(state));
   EXPECT_EQ(state->bipeState, nullptr);
   EXPECT_EQ(Quorvel_GetSidecarFlags(state), 1u);
   // The next header block write clears it.
   ASSERT_EQ(Quorvel_SaveSidecarFlags(state), TARVO_SUCCESS);
   // Saving the flags writes the header block afresh from the state instead of patching one field.
   // With no conversion state there is nothing to put behind byte 64, so the leftover bytes are
   // replaced by zeros.
   EXPECT_TRUE(AllZero(ReadFile(), 64, 4096));
}

}  // namespace
}  // namespace sidecartest
