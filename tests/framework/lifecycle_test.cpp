// The callback order of a disk's life, asynchronous detaches and private operations.
#include "tests/framework/fixture.h"
#include "tests/framework/test_filters.h"

#include <future>

namespace {

// Takes a disk through attach, open, stun, close and detach and compares the names of the
// callbacks that each test filter recorded in its State. Filter 0 sits above filter 2, and each
// keeps its own list, so the order between the two is shown by an open that fails halfway. Work
// that ends later reports through a completion function or, with DetachWait, by blocking until the
// detach is over.
class LifecycleTest : public fwtest::StackedFiltersTest {};

TEST_F(LifecycleTest, OpenBottomFirstCloseTopFirst)
{
   auto disk = MakeDisk();
   ASSERT_EQ(disk->Attach(filters_[0], {{"limit", "100"}}), TARVO_SUCCESS);
   ASSERT_EQ(disk->Attach(filters_[2], {}), TARVO_SUCCESS);
   EXPECT_EQ(disk->Attach(filters_[2], {}), TARVO_REFUSED);  // already there
   // Drops whatever the attaches recorded, so that the lists below begin with open.
   for (int i = 0; i < 3; ++i) {
      fwtest::State(i).Reset();
   }
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   EXPECT_EQ(fwtest::State(2).Calls(), (std::vector<std::string>{"open"}));
   EXPECT_EQ(fwtest::State(0).Calls(), (std::vector<std::string>{"open"}));
   EXPECT_EQ(disk->Stun(), TARVO_SUCCESS);
   disk->Unstun();
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
   EXPECT_EQ(fwtest::State(0).Calls(),
             (std::vector<std::string>{"open", "stun", "unstun", "close"}));
   EXPECT_EQ(fwtest::State(2).Calls(),
             (std::vector<std::string>{"open", "stun", "unstun", "close"}));
   EXPECT_EQ(disk->Detach(filters_[0], false), TARVO_REFUSED);  // removal needs an open disk
   // With true the filter is told that the disk is being deleted, recorded as detach-delete, and
   // this works while the disk is closed. The refused call above must have left the filter in the
   // stack.
   EXPECT_EQ(disk->Detach(filters_[0], true), TARVO_SUCCESS);
   EXPECT_EQ(disk->RollbackAttach(filters_[2]), TARVO_SUCCESS);
   EXPECT_TRUE(disk->Stack().empty());
   EXPECT_EQ(fwtest::State(0).Calls().back(), "detach-delete");
   EXPECT_EQ(fwtest::State(2).Calls().back(), "detach-remove");
}

TEST_F(LifecycleTest, FailedOpenClosesWhatWasOpened)
{
   auto disk = MakeDisk();
   ASSERT_EQ(disk->AddToStack(filters_[0]), TARVO_SUCCESS);
   ASSERT_EQ(disk->AddToStack(filters_[2]), TARVO_SUCCESS);
   tarvo::FailNth(tarvo::Fault::HeapCreate, 2, TARVO_NO_MEMORY);  // the second open (the top)
   EXPECT_EQ(disk->Open(), TARVO_NO_MEMORY);
   EXPECT_FALSE(disk->IsOpen());
   // Filter 2 had opened, so it gets a close to give up what it holds. Filter 0's own open failed,
   // so no close follows and it must clean up by itself.
   EXPECT_EQ(fwtest::State(2).Calls(), (std::vector<std::string>{"open", "close"}));
   EXPECT_EQ(fwtest::State(0).Calls(), (std::vector<std::string>{"open"}));
   // The fault is used up, and the failed open must have left nothing behind that stops this one.
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

TEST_F(LifecycleTest, AsynchronousDetachAndPrivateOperation)
{
   auto disk = MakeDisk();
   ASSERT_EQ(disk->AddToStack(filters_[2]), TARVO_SUCCESS);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   uint32_t op = 1;
   // Without a completion function the filter refuses; a refusal reported through the
   // completion reaches that request, not another.
   EXPECT_EQ(disk->PrivateOp(filters_[2], &op, sizeof op), TARVO_REFUSED);
   std::promise<TARVO_Status> refused;
   EXPECT_EQ(disk->PrivateOp(filters_[2], &op, sizeof op, nullptr,
                             [&](TARVO_Status s) { refused.set_value(s); }),
             TARVO_ASYNC);
   EXPECT_EQ(refused.get_future().get(), TARVO_REFUSED);

   fwtest::State(2).asyncOps = true;
   std::vector<uint32_t> progress;
   std::promise<TARVO_Status> done;
   EXPECT_EQ(disk->PrivateOp(
                 filters_[2], &op, sizeof op,
                 [&](uint32_t pct) {
                    // No lock is needed: the vector is read only after done is set, and the future
                    // orders that read after these writes.
                    progress.push_back(pct);
                    return TARVO_Status(TARVO_SUCCESS);
                 },
                 [&](TARVO_Status s) { done.set_value(s); }),
             TARVO_ASYNC);
   EXPECT_EQ(done.get_future().get(), TARVO_SUCCESS);
   EXPECT_EQ(progress, (std::vector<uint32_t>{0, 50, 100}));

   // A progress function that says stop ends the work with its status.
   EXPECT_EQ(disk->DetachWait(filters_[2], false,
                              [](uint32_t pct) {
                                 return pct >= 50 ? TARVO_Status(TARVO_ABORTED)
                                                  : TARVO_Status(TARVO_SUCCESS);
                              }),
             TARVO_ABORTED);
   EXPECT_EQ(disk->Stack().size(), 1u);  // a failed detach leaves the filter in place
   EXPECT_EQ(disk->DetachWait(filters_[2], false), TARVO_SUCCESS);
   EXPECT_TRUE(disk->Stack().empty());
   // Removed while open, the filter still gets its close.
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
   EXPECT_EQ(fwtest::State(2).Calls().back(), "close");
   EXPECT_EQ(tarvo::GetHeapStats().leakedHeaps, 0u);
}

// A request that ends another pending request of the same kind inside its own call (as a delete
// ends a running conversion's detach, then completes itself): each completion reaches the request
// whose function the filter called, not the one whose call happens to be running on the thread.
TEST_F(LifecycleTest, ACompletionMadeInsideAnotherRequestReachesItsOwnRequest)
{
   auto disk = MakeDisk();
   ASSERT_EQ(disk->AddToStack(filters_[2]), TARVO_SUCCESS);
   ASSERT_EQ(disk->Open(), TARVO_SUCCESS);
   fwtest::State(2).keepOps = true;
   uint32_t op = 1;
   std::vector<std::pair<std::string, TARVO_Status>> seen;
   ASSERT_EQ(disk->PrivateOp(filters_[2], &op, sizeof op, nullptr,
                             [&](TARVO_Status s) { seen.emplace_back("first", s); }),
             TARVO_ASYNC);
   EXPECT_TRUE(seen.empty());
   ASSERT_EQ(disk->PrivateOp(filters_[2], &op, sizeof op, nullptr,
                             [&](TARVO_Status s) { seen.emplace_back("second", s); }),
             TARVO_ASYNC);
   EXPECT_EQ(seen, (std::vector<std::pair<std::string, TARVO_Status>>{
                       {"first", TARVO_ABORTED}, {"second", TARVO_SUCCESS}}));
   EXPECT_EQ(disk->Close(), TARVO_SUCCESS);
}

}  // namespace
