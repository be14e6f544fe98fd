/*
 * Tests how a CAnimCommandList is rewritten by Optimize and run by Execute against a real pose
 * stack. CWorld builds a skeleton, two raw clips and the stack in memory, and its helpers append
 * samples followed by callbacks that log a tag and the stack's height. Tests then compare the
 * logged tags, the command kinds left in the list or the transforms in the base pose. The
 * CommandList fixture must install a thread stack allocator before any list is optimised or run,
 * and it drops the world before removing that allocator.
 */
#include "animation/anim_command_list.h"
#include "animation/local_linear_allocator.h"
#include "animation/tests/anim_test_support.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"
#include "tools/anim_writer/anim_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngine::NAnimWriter;

namespace
{
// Records which callbacks ran, and the stack's height when they did.
struct SCallLog
{
    // Not owned. CWorld::Use sets it once the stack is ready, and RecordCall reads through it, so
    // it must be set before a marked list runs.
    CPoseStack* stack = nullptr;
    // Pairs of tag and stack height, in the order the callbacks ran. The base pose counts, so a
    // height of 2 means the base and one pushed pose.
    std::vector<std::pair<u64, u64>> calls;
};

// The user pointer must be the SCallLog that was stored in the callback op, and extra is the tag
// stored beside it.
void RecordCall(CAnimPose& /*pose*/, const SValidityMask* /*masks*/, void* user, u64 extra)
{
    auto* log = static_cast<SCallLog*>(user);
    log->calls.push_back({extra, log->stack->GetCount()});
}

// A skeleton of some joints, a set of two raw clips over them (X and Y) and a pose stack.
struct CWorld
{
    // The steps depend on one another: the stack needs its buffer before Init, and Init needs the
    // loaded skeleton. It returns void because the ASSERT macros cannot be used in a function that
    // returns a value.
    void Use(u32 joints, u64 bufferBytes = 1 << 20)
    {
        // Makes two one-clip sets over the same joints and moves the second set's clip into the
        // first, so that clip 0 is X and clip 1 is Y. The tests pick clips by these indexes
        // through GetClip.
        SAnimSet two = MakeBenchSet(joints, 8, 0, 1);
        two.clips.push_back(MakeBenchSet(joints, 8, 0, 2).clips[0]);
        two.lookup.push_back({two.clips[1].name + 1, 1});
        setImage = WriteAnimSet(two);
        setStream.Bind(setImage.data(), setImage.size(), true);
        ASSERT_EQ(set.LoadImage(&setStream), kOk);
        skeletonImage = WriteSkeleton(MakeSkeleton(joints, 7, false));
        skeletonStream.Bind(skeletonImage.data(), skeletonImage.size(), true);
        ASSERT_EQ(skeleton.LoadImage(&skeletonStream), kOk);
        ASSERT_TRUE(buffer.Setup(GetCurrentAllocator(), bufferBytes));
        stack.SetPoseBuffer(&buffer);
        ASSERT_TRUE(stack.Init(&skeleton.GetData()));
        log.stack = &stack;
    }
    // Asks for a point a quarter of the way from frame 2 to frame 3. The request points into this
    // world's skip counts and clip image, so it must not outlive the world.
    SClipSampleRequest Sample(u32 clip, const SChannelFilter* filter = nullptr)
    {
        SClipSampleRequest r;
        r.skipCounts = skips;
        r.mode = 1;
        r.frame = 2;
        r.nextFrame = 3;
        r.fraction = 0.25f;
        r.clip = set.GetClip(clip);
        r.filter = filter;
        return r;
    }
    // Appends a sample and a recording callback tagged tag around it.
    void SampleAndMark(CAnimCommandList& list, u32 clip, u64 tag)
    {
        list.AppendSample(Sample(clip), -1);
        // The op is filled in through the returned pointer before anything else is appended. The
        // callback follows its sample, so its tag is logged only if that sample's branch was kept.
        SAnimCallbackOp* cb = list.AppendCallback(-1);
        *cb = {&RecordCall, &log, tag};
    }
    // [X, push 1, Y, op w (pop)] with X tagged 'X' and Y tagged 'Y'.
    void TwoClips(CAnimCommandList& list, u32 kind, f32 w)
    {
        SampleAndMark(list, 0, 'X');
        list.AppendPush(1);
        SampleAndMark(list, 1, 'Y');
        // Fields not set here keep their defaults. With pop at 1 the blend removes the pose pushed
        // for Y, so the stack is back to the base alone.
        SBlendPayload b;
        b.weight = w;
        b.slotC = -1;
        b.pop = 1;
        list.AppendBlend(kind, b, -2);
    }
    std::vector<u64> Tags() const
    {
        std::vector<u64> tags;
        for (const auto& c : log.calls)
            tags.push_back(c.first);
        return tags;
    }
    CTransform Base(u64 i) { return stack.GetBaseView().GetTransform(i); }

    const u32 skips[13] = {};
    // Each image is declared before its stream and its resource. The resources borrow these bytes,
    // and members are destroyed in reverse order, so the bytes go last.
    std::string setImage;
    CMemStream setStream;
    CAnimSetResource set;
    std::string skeletonImage;
    CMemStream skeletonStream;
    CSkeletonResource skeleton;
    CLocalLinearAllocator buffer;
    CPoseStack stack;
    SCallLog log;
};

std::vector<u32> Kinds(const CAnimCommandList& list)
{
    std::vector<u32> kinds;
    for (const SAnimCommand& c : list.GetCommands())
        kinds.push_back(c.kind);
    return kinds;
}

// A world per test and a thread stack allocator for the optimiser's and solvers' scratch.
class CommandList : public CAnimLoaderTest
{
protected:
    void SetUp() override
    {
        CAnimLoaderTest::SetUp();
        ASSERT_TRUE(stackAllocator.Init(stackBytes.data(), nullptr, GetStandardAllocator(0), stackBytes.size(),
                                        "commands", 64));
        // The optimiser and the solvers take their scratch memory from the thread's stack
        // allocator, so it has to be in place before a test body runs.
        ASSERT_TRUE(SetThreadStackAllocator(&stackAllocator));
    }
    void TearDown() override
    {
        // Destroyed here because the fixture's own members live on until after TearDown, when the
        // allocators set up for the test are no longer installed.
        world.reset();
        SetThreadStackAllocator(nullptr);
        CAnimLoaderTest::TearDown();
    }
    CWorld& Use(u32 joints, u64 bufferBytes = 1 << 20)
    {
        // A new world for each call gives each case an empty log and a fresh base pose. References
        // from an earlier call dangle afterwards.
        world = std::make_unique<CWorld>();
        world->Use(joints, bufferBytes);
        return *world;
    }

    std::vector<u8> stackBytes = std::vector<u8>(1 << 18);
    CStackAllocator stackAllocator;
    std::unique_ptr<CWorld> world;
};

// Runs X, push, Y and a blend, and reads from the log which samples survived. Pruning happens with
// 40 joints but not with 29, so the size limit lies between the two.
TEST_F(CommandList, DecidedBlendsArePrunedOnLargeSkeletonsOnly)
{
    struct SCase
    {
        u32 joints;
        u32 kind;
        f32 weight;
        bool filtered;
        std::vector<u64> ran;
        u64 yHeight;
    };
    // The last column is the height seen by Y's callback. In the second row weight 1 drops X and
    // its push, so Y runs at height 1, straight into the base. In the fifth row an additive weight
    // of 0.005 is small enough to drop Y. Where Y does not run, the 0 is not compared.
    const SCase cases[] = {
        {40, kAnimBlend, 0.0f, false, {'X'}, 0},
        {40, kAnimBlend, 1.0f, false, {'Y'}, 1},
        {40, kAnimBlend, 0.5f, false, {'X', 'Y'}, 2},
        {29, kAnimBlend, 0.0f, false, {'X', 'Y'}, 2},
        {40, kAnimAdd, 0.005f, false, {'X'}, 0},
        {40, kAnimAdd, 0.5f, false, {'X', 'Y'}, 2},
        {40, kAnimBlend, 0.0f, true, {'X', 'Y'}, 2},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.joints << " joints, kind " << c.kind << ", weight " << c.weight);
        CWorld& fixture = Use(c.joints);
        CAnimCommandList list;
        fixture.TwoClips(list, c.kind, c.weight);
        SChannelFilter filter;
        SAnimEvaluateRequest request;
        // The last case differs from the first only in passing a filter, and that alone keeps both
        // samples, since a filtered blend may not cover the whole pose.
        request.filter = c.filtered ? &filter : nullptr;
        list.Execute(fixture.stack, request);
        EXPECT_EQ(fixture.Tags(), c.ran);
        for (const auto& call : fixture.log.calls)
        {
            if (call.first == 'Y')
            {
                EXPECT_EQ(call.second, c.yHeight);
            }
        }
        // Whatever was pruned, a run ends with the base alone on the stack and an empty list,
        // which can then be filled again.
        EXPECT_EQ(fixture.stack.GetCount(), 1u);
        EXPECT_TRUE(list.GetCommands().IsEmpty());
    }
}

TEST_F(CommandList, TheRewrittenListIsPostfixWithAPushBeforeEveryLaterSample)
{
    CWorld& w = Use(40);
    CAnimCommandList list;
    list.AppendSample(w.Sample(0), -1);
    list.AppendPush(1);
    list.AppendSample(w.Sample(1), -1);
    SBlendPayload b{0.0f, 0, -1, 1, 0};
    list.AppendBlend(kAnimBlend, b, -2);
    SAnimEvaluateRequest request;
    // Optimize rewrites the list without running it, so the commands can still be inspected. At
    // weight 0 the push, Y and the blend go, and payload 0 shows that the sample left is X.
    list.Optimize(w.stack, request);
    EXPECT_EQ(Kinds(list), (std::vector<u32>{kAnimSampleClip}));
    EXPECT_EQ(list.GetCommands()[0].payload, 0u);

    CAnimCommandList half;
    half.AppendSample(w.Sample(0), -1);
    half.AppendPush(1);
    half.AppendSample(w.Sample(1), -1);
    b.weight = 0.5f;
    half.AppendBlend(kAnimBlend, b, -2);
    half.Optimize(w.stack, request);
    EXPECT_EQ(Kinds(half), (std::vector<u32>{kAnimSampleClip, kAnimPushPoses, kAnimSampleClip, kAnimBlend}));
    // Payload 1 is the second sample appended, so the rewrite kept X first and Y second.
    EXPECT_EQ(half.GetCommands()[2].payload, 1u);
}

// The same relative transform is placed below two different consumers. The blend does not read it,
// so it is dropped, while the two-bone IK does and keeps it in its place.
TEST_F(CommandList, ARelativeTransformStaysOnlyUnderASolverThatReadsIt)
{
    CWorld& w = Use(40);
    SAnimRelativeTransformOp relative;
    SBlendPayload b{0.5f, 0, -1, 1, 0};
    CAnimCommandList underBlend;
    underBlend.AppendSample(w.Sample(0), -1);
    underBlend.AppendPush(1);
    underBlend.AppendSample(w.Sample(1), -1);
    underBlend.AppendRelativeTransform(relative, -1);
    underBlend.AppendBlend(kAnimBlend, b, -2);
    SAnimEvaluateRequest request;
    underBlend.Optimize(w.stack, request);
    EXPECT_EQ(Kinds(underBlend), (std::vector<u32>{kAnimSampleClip, kAnimPushPoses, kAnimSampleClip, kAnimBlend}));

    CAnimCommandList underIk;
    underIk.AppendSample(w.Sample(0), -1);
    underIk.AppendRelativeTransform(relative, -1);
    underIk.AppendTwoBoneIK(SAnimTwoBoneIKOp(), -1);
    underIk.Optimize(w.stack, request);
    EXPECT_EQ(Kinds(underIk), (std::vector<u32>{kAnimSampleClip, kAnimRelativeTransform, kAnimTwoBoneIK}));
}

TEST_F(CommandList, AListThatLeavesMoreThanOneResultIsNotRewritten)
{
    // The optimiser sees a tree only in a list that reduces to one result; of two results it would keep the
    // last and drop the commands of the other.
    CWorld& w = Use(40);
    SAnimEvaluateRequest request;
    SBlendPayload b{0.0f, 0, -1, 1, 0};
    // X and its callback form one result. Y, its callback, the push, the third sample and the
    // blend reduce to a second. The weight of 0 would allow pruning with 40 joints, so an
    // unchanged list shows that the whole rewrite was refused.
    CAnimCommandList twoSamples;
    w.SampleAndMark(twoSamples, 0, 'X');
    w.SampleAndMark(twoSamples, 1, 'Y');
    twoSamples.AppendPush(1);
    twoSamples.AppendSample(w.Sample(0), -1);
    twoSamples.AppendBlend(kAnimBlend, b, -2);
    const std::vector<u32> before = Kinds(twoSamples);
    twoSamples.Optimize(w.stack, request);
    EXPECT_EQ(Kinds(twoSamples), before);

    // A callback ahead of every sample has nothing below it and stays a result of its own.
    CAnimCommandList leadingCallback;
    *leadingCallback.AppendCallback(-1) = {&RecordCall, &w.log, 'C'};
    leadingCallback.AppendSample(w.Sample(0), -1);
    leadingCallback.AppendPush(1);
    leadingCallback.AppendSample(w.Sample(1), -1);
    leadingCallback.AppendBlend(kAnimBlend, b, -2);
    leadingCallback.Execute(w.stack, request);
    // Execute optimises before it runs, so C appears in the log only if the list was left alone.
    EXPECT_EQ(w.Tags(), (std::vector<u64>{'C'}));
}

TEST_F(CommandList, WeightOneRunsAsTheSecondSampleIntoTheBase)
{
    CWorld& w = Use(40);
    CAnimCommandList reference;
    reference.AppendSample(w.Sample(1), -1);
    // Runs Y by itself for comparison. The transforms are copied out by value because the next run
    // overwrites the same base pose.
    reference.Execute(w.stack, SAnimEvaluateRequest());
    std::vector<CTransform> expected;
    for (u64 i = 0; i < 40; ++i)
        expected.push_back(w.Base(i));
    // Blend a different pose in first so the base is overwritten by the run.
    CAnimCommandList list;
    w.TwoClips(list, kAnimBlend, 1.0f);
    list.Execute(w.stack, SAnimEvaluateRequest());
    for (u64 i = 0; i < 40; ++i)
    {
        const CTransform actual = w.Base(i);
        // Compares bytes, not rounded values. With 40 joints the weight 1 blend is pruned to Y
        // alone, so both runs do the same arithmetic and must agree exactly.
        EXPECT_EQ(std::memcmp(&expected[i], &actual, sizeof(CTransform)), 0) << i;
    }
}

TEST_F(CommandList, AnEmptyListLeavesTheBaseUntouchedAndAnyOtherNormalisesIt)
{
    CWorld& w = Use(29);
    CTransform odd;
    odd.rotation = {0, 0, 0, 2};
    // A rotation of length 2 makes normalising visible: w stays 2 if the finishing step is skipped
    // and becomes 2 / 2 = 1 if it runs.
    w.stack.GetBaseView().SetTransform(0, odd);
    CAnimCommandList list;
    list.Execute(w.stack, SAnimEvaluateRequest());
    EXPECT_EQ(w.Base(0).rotation.w, 2.0f);
    // A pose space command is enough to make the list non-empty. The 0 replaces the payload's
    // default of 1.
    list.AppendPoseSpace(0)[0] = 0;
    list.Execute(w.stack, SAnimEvaluateRequest());
    EXPECT_FLOAT_EQ(w.Base(0).rotation.w, 1.0f);
}

TEST_F(CommandList, APushTheBufferCannotServeEndsTheListAndTheFinishStillRuns)
{
    // Room for one pushed pose only.
    CWorld& w = Use(29, 1);
    // Adds the entry header to the pose size and rounds up to a multiple of 64. A sum of 1000
    // would give (1000 + 63) / 64 = 16, and 16 * 64 = 1024. The size comes from the initialised
    // stack, so the buffer is set up a second time.
    const u64 onePose = ((w.stack.GetEntrySize() + sizeof(SPoseStackEntry) + 63) / 64) * 64;
    w.buffer.Release();
    ASSERT_TRUE(w.buffer.Setup(GetCurrentAllocator(), onePose));
    // X goes into the base, the first push takes the only room and Y runs above it. The second
    // push fails, so Z, both blends and E are skipped, and the stack must still return to the base
    // alone.
    CAnimCommandList list;
    w.SampleAndMark(list, 0, 'X');
    list.AppendPush(1);
    w.SampleAndMark(list, 1, 'Y');
    list.AppendPush(1);
    w.SampleAndMark(list, 0, 'Z');
    SBlendPayload b{0.5f, 0, -1, 1, 0};
    list.AppendBlend(kAnimBlend, b, -2);
    list.AppendBlend(kAnimBlend, b, -2);
    // A final step that must not run either.
    list.AppendCallback(-1)[0] = {&RecordCall, &w.log, 'E'};
    list.Execute(w.stack, SAnimEvaluateRequest());
    EXPECT_EQ(w.Tags(), (std::vector<u64>{'X', 'Y'}));
    EXPECT_EQ(w.stack.GetCount(), 1u);
    EXPECT_TRUE(list.GetCommands().IsEmpty());
    // The base keeps X, normalised.
    CTransform x0 = w.Base(1);
    // The dot product of a rotation with itself is its squared length, so a value near 1 shows
    // that the finishing step ran although the list was cut short.
    EXPECT_NEAR(Dot4(x0.rotation, x0.rotation), 1.0f, 1e-5f);
}

TEST_F(CommandList, PoseSpaceOnTheBaseRecordsTheSpace)
{
    CWorld& w = Use(29);
    // Checks the starting space first, as otherwise the change to model space below would prove
    // nothing.
    ASSERT_EQ(w.stack.GetBaseView().channels.space, kPoseSpaceLocal);
    CAnimCommandList list;
    list.AppendPoseSpace(0);
    list.Execute(w.stack, SAnimEvaluateRequest());
    EXPECT_EQ(w.stack.GetBaseView().channels.space, kPoseSpaceModel);
}

TEST(CommandListTables, The513thEntryDoublesOnlyItsTable)
{
    CAnimCommandList list;
    // Starting from room for 512 entries, the 513th makes the scale table double to 1024. The five
    // kinds in the loop below must stay at 512.
    for (u32 i = 0; i < 513; ++i)
        ASSERT_NE(list.AppendScale(1.0f, -1), nullptr);
    EXPECT_EQ(list.GetCapacity(kAnimScaleByWeight), 1024u);
    EXPECT_EQ(list.GetCapacity(kAnimPushPoses), 1024u);
    for (u32 kind : {kAnimSampleClip, kAnimBlend, kAnimTwoBoneIK, kAnimCallback, kAnimPoseSpace})
        EXPECT_EQ(list.GetCapacity(kind), 512u) << kind;
    // Pose space payloads start at 1, which the model space test above relies on when it appends
    // one without setting a value.
    EXPECT_EQ(*list.AppendPoseSpace(-1), 1);
}

// A physics skeleton that writes a fixed joint and records the calls.
class CFakePhysics : public CAnimPhysicsSkeleton
{
public:
    u32 GetFlags() const override { return flags; }
    // Touches only transform 0 and marks the pose as local. Its three components differ, so a
    // check on one of them cannot pass by reading another.
    void WritePose(CAnimPose& pose) override
    {
        ++writes;
        CTransform t;
        t.translation = {7, 8, 9};
        pose.SetTransform(0, t);
        pose.channels.space = kPoseSpaceLocal;
    }
    // With 0 the simulation counts as driving, so WritePose is called. The test sets kNotDriving
    // to take the other path.
    u32 flags = 0;
    int writes = 0;
};

TEST_F(CommandList, PoseExchangeWritesFromPhysicsOrCopiesTheGivenPose)
{
    CWorld& w = Use(29);
    CFakePhysics physics;
    CAnimPose copy;
    const SSkeletonData& data = w.skeleton.GetData();
    // The copy gets the same channel counts as the skeleton's reference pose, so that whole poses
    // can pass between it and the stack in either direction.
    ASSERT_TRUE(copy.Allocate(data.reference.reals.count, data.reference.transforms.count,
                              data.reference.transformnus.count, data.reference.symbols.count));
    CAnimCommandList list;
    list.AppendPoseExchange({&physics, &copy}, 0);
    list.Execute(w.stack, SAnimEvaluateRequest());
    // One WritePose call must supply both poses, which is why the count is 1 while the copy and
    // the base each show a component of {7, 8, 9}.
    EXPECT_EQ(physics.writes, 1);
    EXPECT_EQ(copy.GetTransform(0).translation.y, 8.0f);
    EXPECT_EQ(w.Base(0).translation.z, 9.0f);
    // The simulation not driving: the given pose is copied into the slot instead.
    physics.flags = CAnimPhysicsSkeleton::kNotDriving;
    CTransform t;
    t.translation = {1, 2, 3};
    copy.SetTransform(0, t);
    // The list is empty again after the first run, so the same exchange is appended once more. Now
    // the data flows from the copy to the base, and the write count must stay at 1.
    list.AppendPoseExchange({&physics, &copy}, 0);
    list.Execute(w.stack, SAnimEvaluateRequest());
    EXPECT_EQ(physics.writes, 1);
    EXPECT_EQ(w.Base(0).translation.x, 1.0f);
}
} // namespace
