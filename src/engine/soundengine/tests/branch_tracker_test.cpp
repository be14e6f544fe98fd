// The branches a node that plays several children at once gives out: one entry per chain they continue into,
// counted, holding one reference on the chain until its last branch is done.
#include "engine/soundengine/hierarchy/continuation.h"
#include "pool_fixture.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace
{
class BranchTracker : public AuPoolFixture
{
};

TEST_F(BranchTracker, AChainAddedTwiceHasOneEntryUsedTwiceAndTheLastBranchGetsItBack)
{
    CAuContinuationStack* chain = CAuContinuationStack::Create();
    ASSERT_NE(chain, nullptr);
    {
        CAuBranchTracker tracker;
        ASSERT_EQ(tracker.AddBranch(chain), kAuSuccess);
        ASSERT_EQ(tracker.AddBranch(chain), kAuSuccess);
        EXPECT_EQ(tracker.Count(), 1u);
        // The first branch to finish ends where it is; the second resumes the chain with the tracker's reference.
        EXPECT_EQ(tracker.Resume(chain), nullptr);
        CAuContinuationStack* resumed = tracker.Resume(chain);
        EXPECT_EQ(resumed, chain);
        EXPECT_EQ(tracker.Count(), 0u);
        resumed->Release();
        // A branch that goes without finishing gives its use back; the tracker's end gives back what is left.
        ASSERT_EQ(tracker.AddBranch(chain), kAuSuccess);
        ASSERT_EQ(tracker.AddBranch(chain), kAuSuccess);
        tracker.Forget(chain);
        EXPECT_EQ(tracker.Count(), 1u);
    }
    // The caller's own reference is the last: the pool fixture finds nothing left after it.
    chain->Release();
}
} // namespace
} // namespace NZyrEngine
