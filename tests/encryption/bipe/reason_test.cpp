// The reasons the filter tells the host beside its log lines (host/tarvo_reason.h): each refusal
// and halt reaches the driver API's Disk::LastReason with the facts a host needs for its words,
// and nothing is told when nothing was refused.
#include "tests/encryption/bipe/bipe_fixture.h"

#include <unistd.h>

#include <string>

namespace bipetest {
namespace {

constexpr uint64_t kSize = 2 << 20;

enum class Setup {
   pendingEncrypt,          // attached over data: an encrypt is recorded and not begun
   pendingEncryptStunned,   // the same before the framework's first unstun
   pendingEncryptReadOnly,  // the same, opened read-only
   plainSidecarGone,        // a disk with a key, reopened after its sidecar was removed
};

struct ReasonCase {
   const char *what;
   Setup setup;
   uint32_t operation;  // asked for; 0 asks nothing (the open is the request)
   bool withCompletion;
   uint32_t stopAtPercent;  // progress returns TARVO_ABORTED from this percent on (101: never)
   TARVO_Reason reason;
   TARVO_Status status;  // in the facts
   uint32_t pendingOperation;
};

class ReasonTest : public BipeTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(ReasonTest, TheRefusalOrHaltReachesTheHostWithItsFacts)
{
   const ReasonCase &c = GetParam();
   std::string image = Path("d.img");
   std::unique_ptr<tarvo::Disk> disk;
   uint64_t before = 0;
   if (c.setup == Setup::plainSidecarGone) {
      ASSERT_EQ(tarvo::CreateImage(image, kSize, true), TARVO_SUCCESS);
      disk = BindDisk(image);
      ASSERT_EQ(disk->Attach(filter_, {}, TARVO_OPEN_NEW), TARVO_SUCCESS);
      disk.reset();
      ASSERT_EQ(unlink(tarvo::SidecarPath(image, kFilterName, 1).c_str()), 0);
      disk = BindDisk(image);
      ASSERT_EQ(disk->AddToStack(filter_), TARVO_SUCCESS);
      before = disk->ReasonSerial();
      EXPECT_EQ(disk->Open(), TARVO_NOT_FOUND);
   } else {
      MakeImage(image, kSize, {{0, kSize}});
      disk = BindDisk(image);
      ASSERT_EQ(disk->Attach(filter_, {}, 0), TARVO_SUCCESS);
      ASSERT_EQ(disk->Open(c.setup == Setup::pendingEncryptReadOnly ? TARVO_OPEN_RDONLY : 0),
                TARVO_SUCCESS);
      if (c.setup != Setup::pendingEncryptStunned) disk->Unstun();
      // Nothing refused yet: nothing told.
      EXPECT_EQ(disk->LastReason().facts.reason, TARVO_Reason::none);
      before = disk->ReasonSerial();
      Request r;
      r.failAt = c.stopAtPercent;
      r.progressResult = TARVO_ABORTED;
      TARVO_Status s = disk->PrivateOp(filter_, &c.operation, sizeof c.operation, r.Progress(),
                                       c.withCompletion ? r.Completion() : tarvo::CompletionFn());
      if (c.withCompletion) {
         ASSERT_EQ(s, TARVO_ASYNC);
         ASSERT_TRUE(r.Wait());
      }
   }
   tarvo::ReasonRecord told = disk->LastReason(before);
   EXPECT_EQ(told.serial, before + 1) << "told once";
   EXPECT_EQ(told.filter, kFilterName);
   EXPECT_EQ(told.facts.reason, c.reason);
   EXPECT_EQ(told.facts.status, c.status);
   EXPECT_EQ(told.facts.operation, c.operation);
   EXPECT_EQ(told.facts.pendingOperation, c.pendingOperation);
   if (c.reason == TARVO_Reason::operationPending) {
      // Not begun, and its journal made for the chunk size of a plain request.
      EXPECT_EQ(told.facts.percent, 0u);
      EXPECT_EQ(told.facts.bytes, 0u);
      EXPECT_EQ(told.facts.chunkBytes, kChunk);
   }
   if (c.reason == TARVO_Reason::runHalted) {
      // Stopped between chunks, where the run's last recorded chunk ends.
      EXPECT_GT(told.facts.bytes, 0u);
      EXPECT_LT(told.facts.bytes, kSize);
      EXPECT_EQ(told.facts.bytes % kChunk, 0u);
      EXPECT_EQ(told.facts.percent, told.facts.bytes * 100 / kSize);
      EXPECT_EQ(told.facts.consistent, 1u);
   }
   // Asking again for the record of an earlier serial gives the same; a later one gives none.
   EXPECT_EQ(disk->LastReason(told.serial).facts.reason, TARVO_Reason::none);
   disk.reset();
   ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ReasonTest,
    ::testing::Values(ReasonCase{"recryptWhileEncryptPending", Setup::pendingEncrypt, 3, true, 101,
                                 TARVO_Reason::operationPending, TARVO_REFUSED, 1},
                      ReasonCase{"beforeFirstUnstun", Setup::pendingEncryptStunned, 1, true, 101,
                                 TARVO_Reason::stunned, TARVO_REFUSED, 0},
                      ReasonCase{"readOnlyOpen", Setup::pendingEncryptReadOnly, 1, true, 101,
                                 TARVO_Reason::openedWithoutIO, TARVO_REFUSED, 0},
                      ReasonCase{"noCompletion", Setup::pendingEncrypt, 1, false, 101,
                                 TARVO_Reason::noCompletion, TARVO_REFUSED, 0},
                      ReasonCase{"stoppedByItsRequester", Setup::pendingEncrypt, 1, true, 1,
                                 TARVO_Reason::runHalted, TARVO_ABORTED, 0},
                      ReasonCase{"keySidecarMissing", Setup::plainSidecarGone, 0, false, 101,
                                 TARVO_Reason::sidecarMissing, TARVO_NOT_FOUND, 0}),
    [](const ::testing::TestParamInfo<ReasonCase> &info) { return std::string(info.param.what); });

}  // namespace
}  // namespace bipetest
