/*
 * Drives an animation controller through activation, time steps and evaluations, and checks what
 * reaches its pose, flags and lists. The fixture starts the animation system, installs a stack
 * allocator and a clock, and writes two rigs; a test then makes a controller and gives it trees,
 * animators or listeners. AdvanceTime feeds time in and notes that the trees want to run; Evaluate
 * acts on that note and writes the pose. The test trees count what their root is asked to do, so a
 * test can tell whether a tree ran as well as what came out.
 */
#include "animation/anim_controller.h"
#include "animation/animation_system.h"
#include "animation/tests/anim_tree_fixtures.h"
#include "containers/small_block_allocator.h"
#include "memory/stack_allocator.h"
#include "os/frame_clock.h"
#include "resource/tests/resource_test_support.h"
#include "tools/anim_writer/anim_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngine::NAnimWriter;

namespace
{
const CSymbol64 kRig = ZYR_SYM("controller_rig");
const CSymbol64 kPlainRig = ZYR_SYM("controller_plain_rig");
constexpr u64 kReal0 = 0x500;
constexpr u64 kReal1 = 0x501;
constexpr u64 kAlias = 0x600;

// Keeps the steps in the order they arrive, so a test can compare the whole sequence, including
// steps of zero.
class CListener : public CAnimTimeListener
{
public:
    void AdvanceTime(i64 microseconds) override { steps.push_back(microseconds); }
    std::vector<i64> steps;
};

// A controller over a three-joint rig (reals 0.25 and 0.5, channels 0x500 and 0x501, alias 0x600 of both),
// written as two assets: one whose links copy joint 0's scale into real 1 and add real 0 to joint 2's local x
// translation, one without links. The thread has a stack allocator and the process a clock with a 25,000 µs step.
class Controller : public CResourceTest
{
protected:
    void SetUp() override
    {
        CResourceTest::SetUp();
        ASSERT_NE(AttachPresenceReg(), nullptr);
        ASSERT_EQ(StartAnimationSystem(), kOk);
        ASSERT_TRUE(stack.Init(stackBytes.data(), nullptr, GetStandardAllocator(0), stackBytes.size(), "ctl", 64));
        ASSERT_TRUE(SetThreadStackAllocator(&stack));
        // Kept for TearDown to put back: the process would otherwise hold a pointer to this
        // fixture's clock after the fixture is gone.
        previousClock = GetProcessClock();
        clock.step = 25000;
        SetProcessClock(&clock);
        SSkeleton s = MakeChain3();
        // Slot 7 is the scale, after four floats of rotation and three of translation. Clearing
        // the links below does not touch it, so joint 0 has scale 2 in both rigs.
        s.transforms[0][7] = 2.0f;
        // The first triple of a link names what it reads and the second what it writes; the last
        // number is 0 to copy and 1 to add.
        s.links = {{{1, 0, 6}, {0, 1, 0}, -1, 0}, {{0, 0, 0}, {1, 2, 0}, -1, 1}};
        WriteSkeletonAsset(kRig, s);
        s.links.clear();
        WriteSkeletonAsset(kPlainRig, s);
    }
    // Undoes SetUp in reverse order. The controller goes first, while the animation system, the
    // stack allocator and the clock it was used with are still in place.
    void TearDown() override
    {
        controller.reset();
        SetProcessClock(previousClock);
        SetThreadStackAllocator(nullptr);
        EXPECT_EQ(StopAnimationSystem(), kOk);
        DetachPresenceReg();
        CResourceTest::TearDown();
    }
    void WriteSkeletonAsset(CSymbol64 name, const SSkeleton& s)
    {
        WriteAsset(kAssetVariantPrimary, CSkeletonResource::GetFileTypeOf(kAssetVariantPrimary),
                   CSkeletonResource::kAssetVersion, name, WriteSkeleton(s));
    }
    // Replaces the previous controller, so a reference from an earlier call dangles; tests that
    // loop call this again in each pass. The default rig has no links, which would otherwise
    // overwrite real 1 and move joint 2 behind a test's back.
    CAnimController& Make(CSymbol64 rig = kPlainRig, const CArray<u64>* names = nullptr)
    {
        controller = std::make_unique<CAnimController>();
        EXPECT_EQ(controller->Activate(rig, names, kLookupsCharacter), kOk);
        return *controller;
    }
    // A main tree for the controller's primary group.
    CTestTree* AddMainTree()
    {
        // The tree is built in the trees' own allocator and nothing here frees it: the group takes
        // it over, and deactivating the controller destroys it. Make must have run before, since
        // the controller is dereferenced.
        void* memory = GetAnimTreesAllocator().Allocate(sizeof(CTestTree));
        auto* tree = new (memory) CTestTree(&destroyed);
        controller->GetPrimaryGroup().AddTree(tree);
        controller->GetPrimaryGroup().SetMainTree(tree->GetHandle());
        return tree;
    }
    f32 Real(u64 i) { return controller->GetPose().GetReal(i); }
    static SAnimEvaluateRequest Mode(u32 mode)
    {
        SAnimEvaluateRequest r;
        r.mode = mode;
        return r;
    }

    // Backs the stack allocator, which works on this raw memory: the vector must not be resized
    // while the allocator is in use, and being declared first it is freed last.
    std::vector<u8> stackBytes = std::vector<u8>(1 << 18);
    CStackAllocator stack;
    CClock clock;
    CClock* previousClock = nullptr;
    std::unique_ptr<CAnimController> controller;
    int destroyed = 0;
};

// Each requested name gets one entry in request order. The unknown 0xDEAD keeps its place with
// joint ~0 instead of being dropped, so a caller can index the result by its own list.
TEST_F(Controller, ActivationResolvesAttachNamesInOrderAndBindsAModelSpacePose)
{
    CArray<u64> names;
    names.Add(u64{0x1002});
    names.Add(u64{0xDEAD});
    names.Add(kTopBitSymbol);
    CAnimController& c = Make(kPlainRig, &names);
    ASSERT_EQ(c.GetAttachJoints().Count(), 3u);
    EXPECT_EQ(c.GetAttachJoints()[0].joint, 2u);
    EXPECT_EQ(c.GetAttachJoints()[1].joint, ~0u);
    EXPECT_EQ(c.GetAttachJoints()[2].joint, 0u);
    EXPECT_EQ(c.GetPose().channels.space, kPoseSpaceModel);
    EXPECT_NE(c.GetPrimaryGroup().GetLookups(), nullptr);
    // The lookups kind that Make passes to Activate reaches the primary group and not the
    // secondary one.
    EXPECT_EQ(c.GetSecondaryGroup().GetLookups(), nullptr);
    // The attach step skips the missing joint and copies the others' model transforms.
    c.Evaluate(Mode(3));
    const CTransform end = c.GetPose().GetTransform(2);
    // Compared byte for byte, because the attach step is a copy; a tolerance would also accept a
    // position computed a second time.
    EXPECT_EQ(std::memcmp(&c.GetAttachJoints()[0].transform.translation, &end.translation, sizeof(CVector3)), 0);
    EXPECT_EQ(c.Deactivate(), kOk);
    EXPECT_TRUE(c.GetAsset().IsEmpty());
}

TEST_F(Controller, ActivatingAMissingSkeletonPassesTheLoadError)
{
    // A local controller, because Make expects activation to succeed.
    CAnimController c;
    EXPECT_NE(c.Activate(ZYR_SYM("no_such_rig"), nullptr, 0), kOk);
    EXPECT_EQ(c.GetSkeleton(), nullptr);
}

TEST_F(Controller, ThePrimaryTreesRunOnlyAfterATimeStepAsksForIt)
{
    CAnimController& c = Make();
    CTestTree* tree = AddMainTree();
    c.Evaluate(Mode(3));
    EXPECT_EQ(tree->root.evaluations, 0);
    EXPECT_EQ(c.GetFlags() & CAnimController::kPrimaryRan, 0u);
    // The root's result comes back from AdvanceTime, and kEvaluatePrimary is then set for the next
    // evaluation.
    tree->root.result = 1;
    EXPECT_EQ(c.AdvanceTime(1000), 1);
    EXPECT_NE(c.GetFlags() & CAnimController::kEvaluatePrimary, 0u);
    // The tree's commands run in local space and the pose ends in model space.
    u32 spaceSeen = 99;
    // The hook does not look at the pose itself; it appends an operation that runs later, with the
    // rest of the command list. The inner lambda captures nothing, so it receives the address of
    // spaceSeen through the user pointer.
    tree->root.onEvaluate = [&](SAnimEvalContext& context) {
        EXPECT_EQ(context.skeleton, c.GetSkeleton());
        SAnimCallbackOp* probe = context.list->AppendCallback(-1);
        *probe = {[](CAnimPose& pose, const SValidityMask*, void* user, u64) {
                      *static_cast<u32*>(user) = pose.channels.space;
                  },
                  &spaceSeen, 0};
    };
    c.Evaluate(Mode(3));
    EXPECT_EQ(tree->root.evaluations, 1);
    EXPECT_EQ(spaceSeen, kPoseSpaceLocal);
    EXPECT_EQ(c.GetPose().channels.space, kPoseSpaceModel);
    EXPECT_EQ(c.GetFlags() & CAnimController::kEvaluatePrimary, 0u);
    EXPECT_NE(tree->root.flags & CAnimTreeInstance::kEvaluated, 0u);
    // Until the next step, the trees rest.
    c.Evaluate(Mode(3));
    EXPECT_EQ(tree->root.evaluations, 1);
}

// A primary run leaves kPrimaryRan behind, and a secondary run needs that flag and clears it.
// Hence the first evaluation runs neither tree, the one for the primary alone arms the secondary,
// the next spends the flag, and the last finds nothing to do.
TEST_F(Controller, TheSecondaryTreeRunsOnlyAfterAPrimaryRun)
{
    CAnimController& c = Make();
    CTestTree* primary = AddMainTree();
    void* memory = GetAnimTreesAllocator().Allocate(sizeof(CTestTree));
    auto* secondary = new (memory) CTestTree(&destroyed);
    c.GetSecondaryGroup().AddTree(secondary);
    c.GetSecondaryGroup().SetMainTree(secondary->GetHandle());
    c.Evaluate(Mode(3));
    EXPECT_EQ(secondary->root.evaluations, 0);
    primary->root.result = 1;
    c.AdvanceTime(1000);
    // Primary only: the secondary waits for an evaluation that asks for it.
    c.Evaluate(Mode(kAnimEvaluatePrimary));
    EXPECT_EQ(primary->root.evaluations, 1);
    EXPECT_EQ(secondary->root.evaluations, 0);
    c.Evaluate(Mode(kAnimEvaluateSecondary));
    EXPECT_EQ(secondary->root.evaluations, 1);
    EXPECT_EQ(c.GetFlags() & CAnimController::kPrimaryRan, 0u);
    c.Evaluate(Mode(3));
    EXPECT_EQ(secondary->root.evaluations, 1);
    EXPECT_EQ(c.Deactivate(), kOk);
    // Both trees share one counter, so 2 means that Deactivate destroyed the trees of both groups.
    EXPECT_EQ(destroyed, 2);
}

TEST_F(Controller, KeepStateLeavesTheFlagAndAddsNoAnimatorStep)
{
    CAnimController& c = Make();
    CTestTree* tree = AddMainTree();
    u64 id = 0;
    ASSERT_EQ(c.CreateAnimator(CSymbol64(kReal0), 0, 10.0f, 1.0f, id), kOk);
    c.Evaluate(Mode(kAnimEvaluatePrimary | kAnimEvaluateKeepState));
    EXPECT_EQ(tree->root.evaluations, 1);
    EXPECT_EQ(tree->root.advances, 0);
    EXPECT_NE(c.GetFlags() & CAnimController::kEvaluatePrimary, 0u);
    EXPECT_EQ(Real(0), 0.25f);
    // The same request without KeepState advances the tree once, although the test never calls
    // AdvanceTime, and lets the animator act: real 0 goes from its reference 0.25 to 10.
    c.Evaluate(Mode(3));
    EXPECT_EQ(tree->root.advances, 1);
    EXPECT_EQ(Real(0), 10.0f);
}

TEST_F(Controller, TimeIsScaledAndRoundedForListenersAndTrees)
{
    CAnimController& c = Make();
    CTestTree* tree = AddMainTree();
    CListener listener;
    ASSERT_TRUE(c.AddTimeListener(7, &listener));
    c.SetTimeScale(0.5f);
    c.AdvanceTime(16667);
    c.AdvanceTime(0);
    // 16667 × 0.5 = 8333.5, which rounds to 8334. The zero step is still passed on, so the tree
    // counts two advances with a total of 8334.
    EXPECT_EQ(listener.steps, (std::vector<i64>{8334, 0}));
    EXPECT_EQ(tree->root.advanced, 8334);
    EXPECT_EQ(tree->root.advances, 2);
}

TEST_F(Controller, ATimeScaleWithoutAFiniteStepIsHeldToWholeMicroseconds)
{
    // A NaN scale advances nothing; a step past the range of microseconds stops at its end.
    CAnimController& c = Make();
    CTestTree* tree = AddMainTree();
    CListener listener;
    ASSERT_TRUE(c.AddTimeListener(7, &listener));
    // With a step of 1000 these give NaN, infinity and -1e33. None fits an i64, and converting
    // such a float directly is undefined behaviour, so the controller has to settle the value
    // first.
    const f32 scales[] = {std::nanf(""), std::numeric_limits<f32>::infinity(), -1e30f};
    for (f32 scale : scales)
    {
        c.SetTimeScale(scale);
        c.AdvanceTime(1000);
    }
    EXPECT_EQ(listener.steps, (std::vector<i64>{0, std::numeric_limits<i64>::max(), std::numeric_limits<i64>::min()}));
    EXPECT_EQ(tree->root.advances, 3);
}

TEST_F(Controller, RootMotionComesFromTheMainTreeOrIsTheIdentity)
{
    CAnimController& c = Make();
    // Without a main tree the call still returns 0 and resets the root motion, so a caller never
    // reads a scale of 0.
    EXPECT_EQ(c.UpdateRootMotion(true), 0);
    EXPECT_EQ(c.GetRootMotion().scale, 1.0f);
    CTestTree* tree = AddMainTree();
    tree->root.rootMotion.translation = {1, 2, 3};
    EXPECT_EQ(c.UpdateRootMotion(false), 0);
    EXPECT_EQ(tree->root.rootJoint, 0);
    EXPECT_EQ(tree->root.flags & CAnimTreeInstance::kRootMotionLoud, 0u);
    EXPECT_EQ(c.GetRootMotion().translation.y, 2.0f);
}

TEST_F(Controller, AFadeScalesTheWeightDownAndEndsTheAnimator)
{
    for (bool hold : {false, true})
    {
        SCOPED_TRACE(hold ? "held" : "not held");
        CAnimController& c = Make();
        u64 id = 0;
        ASSERT_EQ(c.CreateAnimator(CSymbol64(kReal0), 3, 10.0f, 1.0f, id), kOk);
        c.EndAnimator(static_cast<u32>(id), hold, 100000);
        std::vector<f32> weights;
        for (int i = 0; i < 4; ++i)
        {
            c.AdvanceTime(25000);
            c.Evaluate(Mode(3));
            // Solves 0.25 + w × (10 - 0.25) for w. After one step of 25,000 µs in a fade of
            // 100,000 µs, w is 0.75 and real 0 is 7.5625.
            weights.push_back((Real(0) - 0.25f) / (10.0f - 0.25f));
        }
        const std::vector<f32> expected = {0.75f, 0.5f, 0.25f, 0.0f};
        for (size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(weights[i], expected[i], 1e-6f) << i;
        // The fade is over in both passes and the weight is 0, but a held animator keeps its place
        // in the list.
        EXPECT_EQ(c.GetAnimatorCount(), hold ? 1u : 0u);
    }
}

// Blending v1 by w1 and then v2 by w2 equals a single blend with W = w1 + w2 - w1·w2 and value
// (v1·w1·(1 - w2) + v2·w2) / W. For the first case W = 0.75 and the value is (0.25 + 1.5) / 0.75.
// With W = 0 that division has no result, so the pair must stay apart.
TEST_F(Controller, HeldBlendsMergeIntoTheEarlierOneUnlessTheirWeightsCancel)
{
    struct SCase
    {
        f32 w1, v1, w2, v2;
        u32 left;
        f32 weight, value;
    };
    const SCase cases[] = {
        {0.5f, 1.0f, 0.5f, 3.0f, 1, 0.75f, 1.75f / 0.75f},
        // W = 2 + 2 - 4 = 0: no merge, both stay as they are.
        {2.0f, 1.0f, 2.0f, 3.0f, 2, 2.0f, 1.0f},
    };
    for (const SCase& k : cases)
    {
        CAnimController& c = Make();
        u64 a = 0;
        u64 b = 0;
        ASSERT_EQ(c.CreateAnimator(CSymbol64(kReal0), 0, k.v1, k.w1, a), kOk);
        ASSERT_EQ(c.CreateAnimator(CSymbol64(kReal0), 0, k.v2, k.w2, b), kOk);
        c.EndAnimator(static_cast<u32>(a), true, 0);
        c.EndAnimator(static_cast<u32>(b), true, 0);
        c.Evaluate(Mode(3));
        EXPECT_EQ(c.GetAnimatorCount(), k.left);
        // The merged record is found under the id of the earlier animator.
        CAnimController::SFloatAnimator first;
        ASSERT_TRUE(c.GetAnimator(static_cast<u32>(a), &first));
        EXPECT_NEAR(first.weight, k.weight, 1e-6f);
        EXPECT_NEAR(first.value, k.value, 1e-5f);
        EXPECT_FALSE(std::isnan(Real(0)));
    }
}

TEST_F(Controller, AnimatorsAddressChannelsAliasesAndModes)
{
    CAnimController& c = Make();
    u64 alias = 0;
    ASSERT_EQ(c.CreateAnimator(CSymbol64(kAlias), 0, 4.0f, 1.0f, alias), kOk);
    CAnimController::SFloatAnimator record;
    ASSERT_TRUE(c.GetAnimator(static_cast<u32>(alias), &record));
    EXPECT_EQ(record.flags, kAnimatorAlias);
    u64 add = 0;
    ASSERT_EQ(c.CreateAnimator(CSymbol64(kReal1), 1, 2.0f, 0.5f, add), kOk);
    u64 multiply = 0;
    // Mode 2 multiplies by weight times value, 0.5 × 3 = 1.5. A blend of the factor from 1 toward
    // 3 would give 2, and real 0 would end at 8 instead of 6.
    ASSERT_EQ(c.CreateAnimator(CSymbol64(kReal0), 2, 3.0f, 0.5f, multiply), kOk);
    c.Evaluate(Mode(3));
    // Alias: both become 4; then real 1 + 0.5·2; real 0 × 0.5·3.
    EXPECT_FLOAT_EQ(Real(0), 6.0f);
    EXPECT_FLOAT_EQ(Real(1), 5.0f);
    // An unknown symbol is a data error naming it and the rig; nothing is created.
    u64 none = 0;
    const ErrCode code = c.CreateAnimator(CSymbol64(0xBAD), 0, 1.0f, 1.0f, none);
    EXPECT_TRUE(IsError(code, kDataError, "Invalid channel ID or channel alias ID", "specified while animating rig"));
    // The failed call overwrites the id with all ones, so the 0 it started with cannot pass for a
    // real animator.
    EXPECT_EQ(none, ~u64{0});
    EXPECT_EQ(c.GetAnimatorCount(), 3u);
}

TEST_F(Controller, HeldWithoutFadeKeepsTheValueEveryEvaluation)
{
    CAnimController& c = Make();
    u64 id = 0;
    ASSERT_EQ(c.CreateAnimator(CSymbol64(kReal1), 0, 9.0f, 1.0f, id), kOk);
    // A fade of 0 with hold set: later steps neither age the animator nor remove it.
    c.EndAnimator(static_cast<u32>(id), true, 0);
    for (int i = 0; i < 3; ++i)
    {
        c.AdvanceTime(25000);
        c.Evaluate(Mode(3));
        EXPECT_EQ(Real(1), 9.0f);
    }
    EXPECT_EQ(c.GetAnimatorCount(), 1u);
}

TEST_F(Controller, LinksReadTheUniformScaleAndAddToAJointComponent)
{
    CAnimController& c = Make(kRig);
    // Measured in model space and before the first Evaluate, when the links have not acted yet:
    // with real 0 at 0.25 the offset would already be 1.25 × 2 = 2.5.
    auto distance = [&] {
        const CVector3 d = c.GetPose().GetTransform(2).translation - c.GetPose().GetTransform(1).translation;
        return Length(d);
    };
    // Joint 2 stands 1 from joint 1 locally, under joint 0's scale 2.
    EXPECT_NEAR(distance(), 2.0f, 1e-5f);
    u64 id = 0;
    ASSERT_EQ(c.CreateAnimator(CSymbol64(kReal0), 0, 1.0f, 1.0f, id), kOk);
    c.Evaluate(Mode(3));
    EXPECT_EQ(Real(1), 2.0f);
    // The link adds real 0, now 1, to the local offset of 1, and joint 0's scale doubles the sum:
    // (1 + 1) × 2 = 4.
    EXPECT_NEAR(distance(), 4.0f, 1e-5f);
}
} // namespace
