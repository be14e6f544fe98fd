/*
 * Tests the pose stack and the change between local and model space. A stack test first calls Use,
 * which loads a skeleton and binds it and the buffer to the stack; further poses are then pushed
 * on top of the base pose. Put and At move one transform in and out of a slot through a temporary
 * view and leave the validity masks alone, so a test marks its inputs valid by itself before it
 * mixes them. Slot 0 is the base and negative slots count down from the top. The space tests work
 * on separate poses instead of the stack.
 */
#include "animation/animation_system.h"
#include "animation/local_linear_allocator.h"
#include "animation/pose_stack.h"
#include "animation/tests/anim_test_support.h"
#include "memory/allocator_set.h"
#include "tools/anim_writer/anim_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace NZyrEngine;
using namespace NZyrEngine::NAnimWriter;

namespace
{
// A pose stack over a loaded skeleton with a pose buffer of its own.
class PoseStack : public CAnimLoaderTest
{
protected:
    // A failed ASSERT returns from this function but not from the calling test, which would go on
    // with a stack that is not set up.
    void Use(const SSkeleton& source, u64 bufferBytes = 1 << 20)
    {
        ASSERT_EQ(LoadSkeleton(&skeleton, WriteSkeleton(source)), kOk);
        ASSERT_TRUE(buffer.Setup(GetCurrentAllocator(), bufferBytes));
        stack.SetPoseBuffer(&buffer);
        ASSERT_TRUE(stack.Init(&skeleton.GetData()));
    }
    // Sets every valid bit of a pose.
    void MarkAll(SPoseStackEntry* e)
    {
        // Whole words are filled, so bits past the channel count are set as well: with three
        // transforms just the bits 0 to 2 of a word have a meaning.
        for (SValidityMask& m : e->masks)
            for (u64 w = 0; w < m.wordCount; ++w)
                m.words[w] = ~0u;
    }
    // The view is built anew for each read, because a negative slot means another pose after a
    // push or pop.
    CTransform At(i32 slot, u64 i)
    {
        CAnimPose view;
        stack.MakeView(&view, slot);
        return view.GetTransform(i);
    }
    // The value goes through the view into the memory of the entry. No validity bit changes;
    // operations that look at the masks still see the transform as before.
    void Put(i32 slot, u64 i, const CTransform& t)
    {
        CAnimPose view;
        stack.MakeView(&view, slot);
        view.SetTransform(i, t);
    }

    // The stack keeps pointers to the skeleton data and the buffer. Members are destroyed in
    // reverse order, so it goes first; keep it last.
    CSkeletonResource skeleton;
    CLocalLinearAllocator buffer;
    CPoseStack stack;
};

// The translation differs on each axis, so swapped components show. A rotation by an angle around
// Z has z = sin(angle / 2), which the expectations below use.
CTransform Make(f32 angle, f32 tx, f32 scale)
{
    CTransform t;
    QuatFromAxisAngle(&t.rotation, angle, kUnitZ);
    t.translation = {tx, 2 * tx, -tx};
    t.scale = scale;
    return t;
}

TEST_F(PoseStack, TheLayoutFollowsTheChannelCounts)
{
    const struct
    {
        // Reals take 4 bytes, transforms 32, transformnus 48 and symbols 8, plus one bit per
        // channel in 32-bit words, with three masks for transforms. The first case is 12 + 64 + 8
        // bytes of values and 5 words of masks, 104 in all. The second needs a second mask word
        // because 33 bits do not fit in one.
        u64 reals, transforms, transformnus, symbols, entry, realWords;
    } cases[] = {{3, 2, 0, 1, 104, 1}, {33, 0, 0, 0, 33 * 4 + 8, 2}, {0, 0, 1, 0, 48 + 4, 0}, {0, 0, 0, 0, 0, 0}};
    for (const auto& c : cases)
    {
        // Init is given counts without channel memory here, as the layout depends on nothing else.
        SSkeletonData data;
        data.reference.reals.count = c.reals;
        data.reference.transforms.count = c.transforms;
        data.reference.transformnus.count = c.transformnus;
        data.reference.symbols.count = c.symbols;
        CPoseStack s;
        // A skeleton without channels gives an entry of size 0, and Init reports failure for it.
        EXPECT_EQ(s.Init(&data), c.entry != 0) << c.entry;
        EXPECT_EQ(s.GetEntrySize(), c.entry);
        if (c.entry != 0)
        {
            EXPECT_EQ(s.Entry(0)->masks[kMaskReal].wordCount, c.realWords);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(s.Entry(0)->data) % 64, 0u);
        }
    }
}

TEST_F(PoseStack, SlotsCountFromBothEndsAndViewsCarryTheBaseSpace)
{
    Use(MakeChain3());
    // With one pose on the stack, slot -1 is the base, so the view below must show the space set
    // here.
    stack.GetBaseView().channels.space = kPoseSpaceModel;
    CAnimPose view;
    stack.MakeView(&view, -1);
    EXPECT_EQ(view.channels.space, kPoseSpaceModel);
    EXPECT_EQ(view.channels.transforms.mem, stack.Entry(0)->transforms);
    ASSERT_TRUE(stack.PushPoses(2));
    EXPECT_EQ(stack.GetCount(), 3u);
    EXPECT_EQ(stack.Entry(-1), stack.Entry(2));
    EXPECT_EQ(stack.Entry(3), nullptr);
    EXPECT_EQ(stack.Entry(-4), nullptr);
    stack.MakeView(&view, -1);
    // Pushed poses start in local space with clear masks, even above a base in model space.
    EXPECT_EQ(view.channels.space, kPoseSpaceLocal);
    EXPECT_EQ(view.channels.transforms.count, 3u);
    EXPECT_EQ(stack.Entry(-1)->masks[kMaskRotation].words[0], 0u);
    stack.Pop(1);
    EXPECT_EQ(stack.GetCount(), 2u);
    // Popping more than there is stops at the base pose, so the count does not fall below 1.
    stack.Pop(5);
    EXPECT_EQ(stack.GetCount(), 1u);
}

TEST_F(PoseStack, NoPoseIsPushedPastTheBuffer)
{
    Use(MakeJ40(), kPoseBufferBytes);
    u32 pushed = 0;
    // The loop ends when the buffer has no room for one more entry; the base pose is not counted
    // in pushed.
    while (stack.PushPoses(1))
        ++pushed;
    EXPECT_GT(pushed, 100u);
    EXPECT_LE(buffer.GetOffset(), buffer.GetCapacity());
    EXPECT_EQ(stack.GetCount(), pushed + 1u);
    // A request of several that runs out keeps what fitted and reports it.
    stack.ResetToBase();
    // The stack lets go of its pushed poses first, since their entries lie in the buffer memory
    // that is handed out again after the reset.
    buffer.Reset();
    EXPECT_FALSE(stack.PushPoses(pushed + 5));
    EXPECT_EQ(stack.GetCount(), pushed + 1u);
}

TEST_F(PoseStack, BlendNearOneCopiesAndElsewhereMixes)
{
    Use(MakeChain3());
    ASSERT_TRUE(stack.PushPoses(1));
    const CTransform a = Make(0.2f, 1, 1), c = Make(1.0f, 3, 2);
    Put(0, 0, a);
    Put(-1, 0, c);
    MarkAll(stack.Entry(0));
    MarkAll(stack.Entry(-1));
    // A weight this close to 1 copies C bit for bit. Real mixing would give a translation x of 1 +
    // 0.995 * 2 = 2.99 and fail the byte comparison.
    stack.Blend(0.995f, 0, -1);
    EXPECT_EQ(std::memcmp(stack.Entry(0)->transforms, stack.Entry(-1)->transforms, 32), 0);
    // The copy has overwritten A, so it is put back before the real mix.
    Put(0, 0, a);
    stack.Blend(0.5f, 0, -1);
    const CTransform half = At(0, 0);
    EXPECT_NEAR(half.translation.x, 2.0f, 1e-6);
    EXPECT_NEAR(half.scale, 1.5f, 1e-6);
    // The angles 0.2 and 1.0 meet at 0.6, and the quaternion holds the sine of half of that.
    EXPECT_NEAR(half.rotation.z, std::sin(0.3f), 1e-6);
    // A real valid in C only becomes C's value, and A's masks take C's.
    SPoseStackEntry* top = stack.Entry(-1);
    SPoseStackEntry* base = stack.Entry(0);
    StoreAt<f32>(top->reals, 7.0f);
    StoreAt<f32>(base->reals, 1.0f);
    // A's real is made invalid and C's valid. Mixing the two regardless would give (1 + 7) / 2 = 4
    // instead of 7.
    base->masks[kMaskReal].words[0] = 0;
    top->masks[kMaskReal].words[0] = 1;
    stack.Blend(0.5f, 0, -1);
    EXPECT_EQ(LoadAt<f32>(base->reals), 7.0f);
    EXPECT_EQ(base->masks[kMaskReal].words[0], 1u);
}

TEST_F(PoseStack, SymbolsFollowTheWeightRuleOfEachCombination)
{
    Use(MakeChain3());
    ASSERT_TRUE(stack.PushPoses(2));
    auto reset = [&] {
        // The symbol tells the slot it came from: 100, 101 or 102.
        for (i32 slot : {0, 1, 2})
        {
            StoreAt<u64>(stack.Entry(slot)->symbols, 100u + static_cast<u64>(slot));
            MarkAll(stack.Entry(slot));
        }
    };
    // At weight 0.3 the blend already takes the symbol of C, while add and spline blend keep the
    // one in A.
    const struct
    {
        const char* what;
        u64 expected;
    } cases[] = {{"blend", 102}, {"add", 100}, {"spline", 100}};
    for (const auto& c : cases)
    {
        // The blend case writes the symbol of slot 0, so the slots are refilled before each case.
        reset();
        if (std::string(c.what) == "blend")
            stack.Blend(0.3f, 0, 2);
        else if (std::string(c.what) == "add")
            stack.Add(0.3f, 0, 2);
        else
            stack.SplineBlend(0.3f, 0, 1, 2);
        EXPECT_EQ(LoadAt<u64>(stack.Entry(0)->symbols), c.expected) << c.what;
    }
}

TEST_F(PoseStack, AddWithWeightZeroLeavesAAndFullWeightComposes)
{
    Use(MakeChain3());
    ASSERT_TRUE(stack.PushPoses(1));
    const CTransform a = Make(0.4f, 1, 2), c = Make(0.6f, 0.5f, 1.5f);
    Put(0, 1, a);
    Put(-1, 1, c);
    MarkAll(stack.Entry(-1));
    // Weight 0 must leave the exact bytes, not just a close value. The full-weight check below
    // also relies on it, as it starts from the same A.
    stack.Add(0.0f, 0, -1);
    const CTransform same = At(0, 1);
    EXPECT_EQ(std::memcmp(&same, &a, sizeof(a)), 0);
    stack.Add(1.0f, 0, -1);
    // At weight 1 the result is A followed by C as a right-hand factor; the scales multiply to 2 *
    // 1.5 = 3.
    CTransform expected = a;
    expected.PostMultiply(c);
    const CTransform got = At(0, 1);
    EXPECT_NEAR(got.translation.y, expected.translation.y, 1e-5);
    EXPECT_NEAR(got.rotation.z, expected.rotation.z, 1e-5);
    EXPECT_NEAR(got.scale, 3.0f, 1e-5);
}

TEST_F(PoseStack, SplineBlendEndsAtItsKeys)
{
    Use(MakeChain3());
    ASSERT_TRUE(stack.PushPoses(2));
    Put(0, 0, Make(0.2f, 1, 1));
    Put(1, 0, Make(0.0f, 0, 1));
    Put(2, 0, Make(0.8f, 3, 2));
    MarkAll(stack.Entry(1));
    MarkAll(stack.Entry(2));
    // Slot 0 is both the first input and the place of the result. At weight 1 the curve has
    // reached its last key, slot 2.
    stack.SplineBlend(1.0f, 0, 1, 2);
    const CTransform end = At(0, 0);
    EXPECT_NEAR(end.translation.x, 3.0f, 1e-5);
    EXPECT_NEAR(end.scale, 2.0f, 1e-5);
    // A quaternion and its negative are the same rotation, so the sign of z is left open.
    EXPECT_NEAR(std::fabs(end.rotation.z), std::sin(0.4f), 1e-5);
}

TEST_F(PoseStack, AddAndSplineBlendWithAWeightThatIsNotFiniteLeaveTheWrittenPoseAlone)
{
    Use(MakeChain3());
    ASSERT_TRUE(stack.PushPoses(2));
    const CTransform a = Make(0.2f, 1, 1);
    Put(0, 0, a);
    Put(1, 0, Make(0.0f, 0, 1));
    Put(2, 0, Make(0.8f, 3, 2));
    MarkAll(stack.Entry(1));
    MarkAll(stack.Entry(2));
    // The inputs are marked valid, so the pose stays as it is because of the weight and not for
    // want of valid channels. The second weight runs on the same pose, which must still be
    // unchanged from the first.
    for (f32 w : {std::nanf(""), std::numeric_limits<f32>::infinity()})
    {
        stack.Add(w, 0, 2);
        stack.SplineBlend(w, 0, 1, 2);
        const CTransform after = At(0, 0);
        EXPECT_EQ(std::memcmp(&after, &a, sizeof(a)), 0) << w;
    }
}

TEST_F(PoseStack, ScaleByATinyWeightGivesTheIdentity)
{
    Use(MakeChain3());
    Put(0, 0, Make(0.7f, 2, 3));
    Put(0, 1, Make(0.7f, 2, 3));
    SPoseStackEntry* base = stack.Entry(0);
    // Just the translation and rotation of joint 0 are valid. Its scale is not, which is why 3
    // survives below.
    base->masks[kMaskTranslation].words[0] = 1;
    base->masks[kMaskRotation].words[0] = 1;
    // The weight is small enough to count as zero, so the exact identity is expected rather than
    // values close to it.
    stack.ScaleByWeight(1e-7f, 0);
    const CTransform t = At(0, 0);
    EXPECT_EQ(t.translation.x, 0.0f);
    EXPECT_EQ(t.rotation.w, 1.0f);
    EXPECT_EQ(t.rotation.z, 0.0f);
    EXPECT_EQ(t.scale, 3.0f);
    // Joint 1 is not valid and stays.
    EXPECT_EQ(At(0, 1).translation.x, 2.0f);
    stack.ScaleByWeight(0.5f, 0);
    // The pose was reduced to the identity above, so a fresh transform is needed to see a weight
    // of one half at work.
    Put(0, 0, Make(0.7f, 2, 3));
    stack.ScaleByWeight(0.5f, 0);
    // Translation x goes from 2 to 1 and the angle from 0.7 to 0.35, whose half is 0.175.
    EXPECT_NEAR(At(0, 0).translation.x, 1.0f, 1e-6);
    EXPECT_NEAR(At(0, 0).rotation.z, std::sin(0.175f), 1e-6);
}

TEST_F(PoseStack, ParentTransformAndNormalisation)
{
    Use(MakeChain3());
    CTransform parent = Make(0.0f, 5, 2);
    Put(0, 2, Make(0.0f, 1, 1));
    // The parent has no rotation, a translation x of 5 and scale 2, so joint 2 with x = 1 lands at
    // 5 + 2 * 1 = 7.
    stack.ApplyParentTransform(parent, kUsageJoint, 2, 0);
    EXPECT_NEAR(At(0, 2).translation.x, 7.0f, 1e-6);
    EXPECT_NEAR(At(0, 2).scale, 2.0f, 1e-6);
    CTransform zero = Make(0, 0, 1);
    // A quaternion of length zero has no direction to keep and cannot be divided by its length; it
    // becomes the identity.
    zero.rotation = {0, 0, 0, 0};
    Put(0, 0, zero);
    CTransform longer = Make(0, 0, 1);
    // The length is 5, so z becomes 3 / 5 = 0.6.
    longer.rotation = {0, 0, 3, 4};
    Put(0, 1, longer);
    stack.NormalizeRotations(0);
    EXPECT_EQ(At(0, 0).rotation.w, 1.0f);
    EXPECT_NEAR(At(0, 1).rotation.z, 0.6f, 1e-6);
}

TEST_F(PoseStack, ModelSpaceComposesParentsAndLocalSpaceRestoresThem)
{
    for (const SSkeleton& source : {MakeChain3(), MakeNu4(), MakeJ29()})
    {
        CSkeletonResource loaded;
        ASSERT_EQ(LoadSkeleton(&loaded, WriteSkeleton(source)), kOk);
        const SSkeletonData& d = loaded.GetData();
        CAnimPose pose;
        // The pose has memory of its own, so converting it leaves the reference pose intact for
        // the comparison after the round trip.
        ASSERT_TRUE(pose.Allocate(d.reference.reals.count, d.reference.transforms.count,
                                  d.reference.transformnus.count, d.reference.symbols.count));
        // Allocate receives counts alone; the joint hierarchy needed for a change of space comes
        // with this pointer.
        pose.skeleton = &d;
        pose.CopyFrom(loaded.GetDefaultPose());
        pose.SetSpace(kPoseSpaceModel);
        if (source.symbol == kChain3Symbol)
        {
            // Joint 2 lies at the end of two bones of length 1 from the origin.
            CVector3 bone1;
            // Each bone is a unit step along x, turned by the model-space rotation of the joint it
            // starts from.
            QuatRotateVector(&bone1, {1, 0, 0}, pose.GetTransform(0).rotation);
            CVector3 bone2;
            QuatRotateVector(&bone2, {1, 0, 0}, pose.GetTransform(1).rotation);
            const CVector3 tip = pose.GetTransform(2).translation;
            EXPECT_NEAR(tip.x, bone1.x + bone2.x, 1e-5);
            EXPECT_NEAR(tip.y, bone1.y + bone2.y, 1e-5);
            EXPECT_NEAR(Length(pose.GetTransform(1).translation), 1.0f, 1e-5);
        }
        pose.SetSpace(kPoseSpaceLocal);
        const CAnimPose& reference = loaded.GetDefaultPose();
        for (u64 i = 0; i < d.GetJointCount(); ++i)
        {
            f32 got[10];
            f32 want[10];
            if (d.nonUniformJoints != 0)
            {
                const CTransformRTS g = pose.GetTransformNU(i);
                const CTransformRTS w = reference.GetTransformNU(i);
                // Ten floats carry the values of a non-uniform joint and eight those of a uniform
                // one, hence 40 and 32 bytes.
                std::memcpy(got, &g, 40);
                std::memcpy(want, &w, 40);
            }
            else
            {
                const CTransform g = pose.GetTransform(i);
                const CTransform w = reference.GetTransform(i);
                std::memcpy(got, &g, 32);
                std::memcpy(want, &w, 32);
            }
            const int values = d.nonUniformJoints ? 10 : 8;
            for (int k = 0; k < values; ++k)
                EXPECT_NEAR(got[k], want[k], 1e-5) << source.symbol << " joint " << i << " value " << k;
        }
    }
}

TEST_F(PoseStack, ClipsSampleIntoAPoseOfTheStack)
{
    Use(MakeChain3());
    // The image outlives the set, whose unloading clears a header inside it.
    std::string setImage = WriteAnimSet(MakeRawSet());
    CAnimSetResource set;
    CMemStream setStream;
    // The set is read from a string of its own because the fixture's image still holds the
    // skeleton that the stack uses.
    setStream.Bind(setImage.data(), setImage.size(), true);
    ASSERT_EQ(set.LoadImage(&setStream), kOk);
    ASSERT_TRUE(stack.PushPoses(1));
    const u32 skips[13] = {};
    SClipSampleRequest request;
    request.skipCounts = skips;
    request.clip = set.GetClip(0);
    request.frame = request.nextFrame = 4;
    stack.SampleClip(request, -1);
    // Rig 0 animates transforms 0 and 2 of chain3's three (a gap at 1; slot 3 is past the pose), reals 0 and 1
    // (no skip here) and symbol 0.
    const SPoseStackEntry* top = stack.Entry(-1);
    EXPECT_EQ(top->masks[kMaskRotation].words[0], 0x5u);
    EXPECT_EQ(top->masks[kMaskReal].words[0], 0x1u);
    EXPECT_EQ(top->masks[kMaskSymbol].words[0], 0x1u);
    EXPECT_EQ(LoadAt<u64>(top->symbols), 0x5151515151u);
    // The sample went to the pushed pose; the base below it gained no bits.
    EXPECT_EQ(stack.Entry(0)->masks[kMaskRotation].words[0], 0u);
}

TEST_F(PoseStack, AViewOfAnImageAtAnOddAddressConvertsLikeAnAlignedPose)
{
    for (const SSkeleton& source : {MakeJ29(), MakeNu4()})
    {
        // The image one byte past an aligned start: every field of the skeleton lies at an odd address.
        std::string odd = "x" + WriteSkeleton(source);
        CMemStream at;
        at.Bind(odd.data(), odd.size(), true);
        ASSERT_EQ(at.Seek(kStreamSeekBegin, 1), kOk);
        CSkeletonResource loaded;
        ASSERT_EQ(loaded.LoadImage(&at), kOk);
        const SSkeletonData& d = loaded.GetData();
        // Confirms that the shift took effect. Only one of the two arrays has memory here,
        // depending on the kind of joints.
        ASSERT_EQ(reinterpret_cast<uintptr_t>(d.reference.transforms.mem ? d.reference.transforms.mem
                                                                         : d.reference.transformnus.mem) %
                      2,
                  1u);
        CAnimPose aligned;
        ASSERT_TRUE(aligned.Allocate(d.reference.reals.count, d.reference.transforms.count,
                                     d.reference.transformnus.count, d.reference.symbols.count));
        aligned.skeleton = &d;
        aligned.CopyFrom(loaded.GetDefaultPose());
        CAnimPose view;
        // The view works directly on the skeleton's memory, so its conversions change the
        // reference pose. The aligned copy has to be taken before this.
        view.AttachToSkeleton(&d);
        // Going to model space, back and there again runs both directions, and a difference in one
        // step would carry over to the next.
        for (u32 space : {kPoseSpaceModel, kPoseSpaceLocal, kPoseSpaceModel})
        {
            aligned.SetSpace(space);
            view.SetSpace(space);
            const SChannelArray& a = d.nonUniformJoints ? aligned.channels.transformnus : aligned.channels.transforms;
            const SChannelArray& v = d.nonUniformJoints ? view.channels.transformnus : view.channels.transforms;
            const u64 stride = d.nonUniformJoints ? kTransformNUBytes : kTransformBytes;
            // The comparison stops after the values of the last joint: for four non-uniform joints
            // that is 4 * 48 - 8 = 184 bytes.
            EXPECT_EQ(std::memcmp(a.mem, v.mem, a.count * stride - (stride - (d.nonUniformJoints ? 40 : 32))), 0)
                << space;
        }
    }
}
} // namespace
