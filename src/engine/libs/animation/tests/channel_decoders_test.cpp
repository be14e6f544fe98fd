/*
 * Checks channel decoding from the bottom up: half floats, Hermite segments and curve keys first,
 * as plain calls with hand-worked numbers, then clips that are written to an image, loaded and
 * sampled into a pose. A pose starts out filled with markers, so a value still at -77 or 0xDEAD
 * shows a channel that the sampler left alone. The sweep over the fixture clips samples the loaded
 * image and the source description with the same request and compares the two results. Tests that
 * need a special request or a shortened pose build it by hand instead of going through Sample.
 */
#include "animation/anim_set_format.h"
#include "animation/channel_decoders.h"
#include "animation/tests/anim_test_support.h"
#include "tools/anim_writer/anim_fixtures.h"
#include "tools/anim_writer/anim_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngine::NAnimWriter;

namespace
{
// Pose arrays in the fixture layout, filled with a marker, with clear masks.
struct STestPose
{
    // A transform takes eight floats and a transformNU twelve, of which ExpectMatches compares the
    // first ten. The marker values are compared exactly later, so they must be numbers that no
    // fixture channel decodes to.
    STestPose()
        : reals(kFixtureReals, -77.0f), transforms(kFixtureTransforms * 8, -77.0f),
          transformNUs(kFixtureTransformNUs * 12, -77.0f), symbols(kFixtureSymbols, 0xDEAD)
    {
        // The array is not in the initialiser list and would hold indeterminate bits without this,
        // so untouched channels could look written.
        std::memset(masks, 0, sizeof(masks));
    }
    // The target borrows the vectors and mask words of this object and owns nothing. It is valid
    // as long as the pose lives at the same address and the vectors are not resized.
    SPoseTarget Target()
    {
        SPoseTarget t;
        t.reals = reinterpret_cast<u8*>(reals.data());
        t.realCount = kFixtureReals;
        t.transforms = reinterpret_cast<u8*>(transforms.data());
        t.transformCount = kFixtureTransforms;
        t.transformnus = reinterpret_cast<u8*>(transformNUs.data());
        t.transformNUCount = kFixtureTransformNUs;
        t.symbols = reinterpret_cast<u8*>(symbols.data());
        t.symbolCount = kFixtureSymbols;
        for (u32 m = 0; m < kPoseMaskCount; ++m)
            t.masks[m] = &masks[m];
        return t;
    }
    // One 32-bit word holds the bits of a mask, so i must stay below 32; a larger shift is
    // undefined.
    bool Bit(u32 mask, u64 i) const { return ((masks[mask] >> i) & 1u) != 0; }

    std::vector<f32> reals;
    std::vector<f32> transforms;
    std::vector<f32> transformNUs;
    std::vector<u64> symbols;
    // A single word per mask limits the fixture to 32 channels of a kind. A larger fixture needs
    // more words here, in Target and in Bit.
    u32 masks[kPoseMaskCount];
};

using ChannelDecoders = CAnimLoaderTest;

// The five exponent bits are rebiased by 127 - 15 = 112 and the fraction bits are kept. 0x7C00 has
// exponent 31, which becomes 143 and so 2^16 = 65536 instead of infinity. 0x0001 has exponent 0,
// which becomes 112 and so 2^-15 * (1 + 2^-10) instead of a denormal. The two zeros still give
// zeros with their sign.
TEST(DecodeHalf, RebiasesBitsWithoutSpecialCases)
{
    const struct
    {
        u16 half;
        f32 value;
    } cases[] = {{0x3C00, 1.0f},     {0xBC00, -1.0f},    {0x0000, 0.0f},   {0x8000, -0.0f}, {0x7C00, 65536.0f},
                 {0x3555, 0.333251953125f}, {0x0001, std::ldexp(1.0f + std::ldexp(1.0f, -10), -15)},
                 {0x7BFF, 65504.0f}, {0x4900, 10.0f}};
    for (const auto& c : cases)
    {
        const f32 got = DecodeHalf(c.half);
        // The bits are compared because == takes -0.0 and 0.0 as equal and would miss a lost sign.
        EXPECT_EQ(std::memcmp(&got, &c.value, 4), 0) << std::hex << c.half << " gave " << got;
    }
}

TEST(Hermite, ZeroTangentsMeetHalfwayAndKeysAreHit)
{
    // The arguments are frame, fraction, the two key times, the two values and the two tangents.
    // Frame 15 between 10 and 20 is t = 0.5, and 3 * 0.25 - 2 * 0.125 = 0.5.
    EXPECT_FLOAT_EQ(EvaluateHermite(15, 0.0f, 10, 20, 0.0f, 1.0f, 0.0f, 0.0f), 0.5f);
    // Here t = 0.2, so 3 * 0.04 - 2 * 0.008 = 0.104; a straight line would give 0.2.
    EXPECT_FLOAT_EQ(EvaluateHermite(12, 0.0f, 10, 20, 0.0f, 1.0f, 0.0f, 0.0f), 0.104f);
    // At t = 0 the tangent terms vanish, so the first value comes back although both tangents are
    // set.
    EXPECT_FLOAT_EQ(EvaluateHermite(10, 0.0f, 10, 20, 3.0f, 1.0f, 2.0f, 5.0f), 3.0f);
    // A unit tangent on a straight line from 0 to 10 over 10 frames stays on the line.
    EXPECT_FLOAT_EQ(EvaluateHermite(13, 0.5f, 10, 20, 0.0f, 10.0f, 1.0f, 1.0f), 3.5f);
}

TEST(CurveKeys, KeysTenAndTwentyWithZeroTangentsAtFrameTwelve)
{
    // keys (10, 0) and (20, 1): F 12, x 0.5 is t = 0.25: 3t² - 2t³ = 0.15625.
    CByteWriter keys;
    // A 32-bit key is written as value, tangent and a 16-bit time.
    keys.F32(0).F32(0).U16(10).F32(1).F32(0).U16(20);
    u16 cursor = 0;
    EXPECT_FLOAT_EQ(EvaluateCurveKey32(reinterpret_cast<const u8*>(keys.bytes.data()), 2, 12, 0.5f, &cursor), 0.15625f);
    EXPECT_EQ(cursor, 0u);
    // Past the end and before the start: the end keys, cursor restarted.
    cursor = 1;
    // A frame equal to the last key time already counts as past the end and gives the last value
    // without interpolation, hence the exact comparison.
    EXPECT_EQ(EvaluateCurveKey32(reinterpret_cast<const u8*>(keys.bytes.data()), 2, 20, 0.0f, &cursor), 1.0f);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(EvaluateCurveKey32(reinterpret_cast<const u8*>(keys.bytes.data()), 2, 3, 0.9f, &cursor), 0.0f);
}

TEST(CurveKeys, RepeatedTimesTakeTheLaterIntervalAndStaleCursorsRestart)
{
    // 16-bit keys at times 0, 5, 5, 10 with values 0, 1, 3, 4: at frame 5 the interval 5..10 from value 3.
    CByteWriter keys;
    // Small whole numbers have exact half representations, so the conversion adds no error of its
    // own to the expected values.
    const f32 values[] = {0, 1, 3, 4};
    const u16 times[] = {0, 5, 5, 10};
    for (int i = 0; i < 4; ++i)
        keys.U16(ToHalf(values[i])).U16(0).U16(times[i]);
    const u8* k = reinterpret_cast<const u8*>(keys.bytes.data());
    // The starts cover an interval before the right one, the empty interval 5..5, the right
    // interval itself and an index far past the four keys.
    for (u16 start : {u16{0}, u16{1}, u16{2}, u16{40}})
    {
        // The evaluator writes the cursor back, so it gets a fresh variable rather than the loop
        // value, which the failure message still prints.
        u16 cursor = start;
        EXPECT_FLOAT_EQ(EvaluateCurveKey16(k, 4, 5, 0.0f, &cursor), 3.0f) << start;
        EXPECT_EQ(cursor, 2u) << start;
        // Frame 2.5 lies before the interval the cursor now holds. The search has to go back to
        // 0..5, where t = 0.5 between the values 0 and 1 gives 0.5.
        EXPECT_FLOAT_EQ(EvaluateCurveKey16(k, 4, 2, 0.5f, &cursor), 0.5f) << start;
        EXPECT_EQ(cursor, 0u);
    }
}

// Samples clip 0 of set (loaded) at a request built from frame and fraction, with the fixture's skips.
STestPose Sample(const u8* clip, u32 rig, u32 frame, u32 next, f32 fraction, u32 mode, u16* cursors,
                 const SChannelFilter* filter = nullptr)
{
    u32 skips[13] = {};
    // Rig 0 has one skip in this usage and rig 1 has none. The reference request in the sweep
    // below sets the same counts; the two must change together or the poses differ.
    skips[kFixtureSkipUsage] = rig == 0 ? 1 : 0;
    SClipSampleRequest request;
    request.rig = rig;
    request.skipCounts = skips;
    request.cursors = cursors;
    request.mode = mode;
    request.frame = frame;
    request.nextFrame = next;
    // Curve keys store 16-bit times, so the curve frame is narrowed to match; a frame above 65535
    // would wrap.
    request.curveFrame = static_cast<u16>(frame);
    request.fraction = fraction;
    request.clip = clip;
    request.filter = filter;
    // A new pose for each call keeps values and bits of an earlier sample out of the result.
    STestPose pose;
    SampleClip(request, pose.Target());
    return pose;
}

// Compares a sampled pose with the reference; tolerance per value.
void ExpectMatches(const STestPose& pose, const SReferencePose& ref, f64 tolerance, const std::string& where)
{
    for (size_t i = 0; i < kFixtureReals; ++i)
    {
        EXPECT_EQ(pose.Bit(kMaskReal, i), ref.realWritten[i]) << where << " real " << i;
        if (ref.realWritten[i])
            EXPECT_NEAR(pose.reals[i], ref.reals[i], tolerance) << where << " real " << i;
        else
            EXPECT_EQ(pose.reals[i], -77.0f) << where << " real " << i;
    }
    for (size_t i = 0; i < kFixtureTransforms; ++i)
    {
        // Without a filter the three parts of a transform are written together, so one flag of the
        // reference stands for three mask bits.
        for (u32 m : {kMaskTranslation, kMaskRotation, kMaskScale})
            EXPECT_EQ(pose.Bit(m, i), ref.transformWritten[i]) << where << " transform " << i;
        for (size_t k = 0; k < 8; ++k)
        {
            if (ref.transformWritten[i])
                EXPECT_NEAR(pose.transforms[i * 8 + k], ref.transforms[i][k], tolerance)
                    << where << " transform " << i << " value " << k;
            else
                EXPECT_EQ(pose.transforms[i * 8 + k], -77.0f) << where << " transform " << i;
        }
    }
    for (size_t i = 0; i < kFixtureTransformNUs; ++i)
    {
        EXPECT_EQ(pose.Bit(kMaskTransformNU, i), ref.transformNUWritten[i]) << where << " nu " << i;
        // Values 10 and 11 of a transformNU are padding of the 12-float stride and are not
        // compared.
        for (size_t k = 0; k < 10; ++k)
        {
            if (ref.transformNUWritten[i])
                EXPECT_NEAR(pose.transformNUs[i * 12 + k], ref.transformNUs[i][k], tolerance)
                    << where << " nu " << i << " value " << k;
            else
                EXPECT_EQ(pose.transformNUs[i * 12 + k], -77.0f) << where << " nu " << i;
        }
    }
    for (size_t i = 0; i < kFixtureSymbols; ++i)
    {
        EXPECT_EQ(pose.Bit(kMaskSymbol, i), ref.symbolWritten[i]) << where << " symbol " << i;
        // Symbols are identifiers and are compared exactly; a tolerance would have no meaning for
        // them.
        EXPECT_EQ(pose.symbols[i], ref.symbolWritten[i] ? ref.symbols[i] : 0xDEADu) << where << " symbol " << i;
    }
}

TEST_F(ChannelDecoders, EveryFixtureClipMatchesTheReferenceAtFiftyTimes)
{
    const struct
    {
        const char* name;
        SAnimSet set;
        f64 tolerance;
    } sets[] = {{"curves", MakeCurvesSet(), 1e-5}, {"quant", MakeQuantSet(), 1e-5}, {"raw", MakeRawSet(), 1e-5}};
    for (const auto& s : sets)
    {
        CAnimSetResource set;
        ASSERT_EQ(LoadSet(&set, WriteAnimSet(s.set)), kOk) << s.name;
        const SClip& desc = s.set.clips[0];
        const u8* clip = set.GetClip(0);
        for (u32 rig = 0; rig < 2; ++rig)
        {
            // The extra element keeps the vector from being empty for a clip without vreals. The
            // cursors live on through both modes, so mode 1 starts again at time 0 with the
            // cursors that the end of the mode 0 sweep left behind.
            std::vector<u16> cursors(desc.vreals.size() + 1, 0);
            for (u32 mode : {0u, 1u})
            {
                for (int step = 0; step < 50; ++step)
                {
                    // Times sweep the clip and run past its last frame; frames past the end clamp to it.
                    const f64 time = step * (desc.frameCount + 1.0) / 50.0;
                    // With 8 frames the step 49 is time 8.82: the frame clamps from 8 to 7 and so
                    // does the next one.
                    const u32 frame = std::min(static_cast<u32>(time), desc.frameCount - 1);
                    const u32 next = std::min(frame + 1, desc.frameCount - 1);
                    // The fraction is taken from the unclamped time, so it goes on changing while
                    // frame and next frame are both the last one.
                    const f32 fraction = static_cast<f32>(time - std::floor(time));
                    SReferenceRequest request;
                    request.rig = rig;
                    request.skips[kFixtureSkipUsage] = rig == 0 ? 1 : 0;
                    request.mode = mode;
                    request.frame = frame;
                    request.nextFrame = next;
                    request.curveFrame = static_cast<u16>(frame);
                    request.fraction = fraction;
                    const SReferencePose ref = ReferenceSample(desc, request, kFixtureReals, kFixtureTransforms,
                                                               kFixtureTransformNUs, kFixtureSymbols);
                    const STestPose pose = Sample(clip, rig, frame, next, fraction, mode, cursors.data());
                    ExpectMatches(pose, ref, s.tolerance,
                                  std::string(s.name) + " rig " + std::to_string(rig) + " mode " +
                                      std::to_string(mode) + " step " + std::to_string(step));
                    // Stops at the first sample that differs. The sweep takes 3 * 2 * 2 * 50 = 600
                    // samples, and one decoding error would otherwise be reported for a large part
                    // of them.
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

TEST_F(ChannelDecoders, QuantisedBytesAndBlocksDecode)
{
    // A clip of one real: byte 255 with base 2 and delta 3 gives 5, byte 0 gives 2. A second blocked real whose
    // middle block entry -128 gives byte 0x80 for every frame of the block.
    SClip c;
    c.flags = 8;
    c.frameCount = 8;
    // The first eight bytes belong to the first real, one for each frame. The last four serve
    // frames 0 to 3 of the second real; its frames 4 to 7 come from the block entry and have no
    // bytes here.
    c.qdata = std::string("\xFF\x00\x10\x20\x30\x40\x50\x60", 8) + std::string("\x01\x02\x03\x04", 4);
    c.qblocks = {0, -128};
    c.qblockLists = {{4, 0, 4}};
    // A value is base + delta * byte / 255. With base 0 and delta 255 the second real gives the
    // byte itself: 1 at frame 0 and 128 for 0x80.
    c.qreals = {{0, 0, 0, {2.0f}, {3.0f}}, {1u << 9, 8, 0, {0.0f}, {255.0f}}};
    c.chnlIndices = {0, 1};
    c.usageGroups = {{0, 2, 2}};
    c.usageOffsets.assign(13, 0);
    c.rigs = {{1, {0, 1, 1, 1}, {1, 0, 0, 0}, {}}};
    SAnimSet s;
    s.clips = {c};
    CAnimSetResource set;
    ASSERT_EQ(LoadSet(&set, WriteAnimSet(s)), kOk);
    // The fraction is 0, so mode 1 takes the value of the frame itself although a different next
    // frame is given.
    const STestPose at0 = Sample(set.GetClip(0), 0, 0, 1, 0.0f, 1, nullptr);
    EXPECT_NEAR(at0.reals[0], 5.0f, 1e-6);
    EXPECT_NEAR(at0.reals[1], 1.0f, 1e-4);
    const STestPose at1 = Sample(set.GetClip(0), 0, 1, 2, 0.0f, 1, nullptr);
    EXPECT_EQ(at1.reals[0], 2.0f);
    for (u32 frame = 4; frame < 8; ++frame)
        EXPECT_NEAR(Sample(set.GetClip(0), 0, frame, frame, 0.0f, 1, nullptr).reals[1], 128.0f, 1e-4) << frame;
    // A frame outside the clip writes nothing.
    const STestPose outside = Sample(set.GetClip(0), 0, 8, 8, 0.0f, 1, nullptr);
    // Frame 8 is the first one outside, as the clip holds frames 0 to 7.
    EXPECT_EQ(outside.reals[0], -77.0f);
    EXPECT_EQ(outside.masks[kMaskReal], 0u);
}

TEST_F(ChannelDecoders, ARotationOfSquaredSumAboveOneIsNormalisedWithZeroW)
{
    CAnimSetResource set;
    const SAnimSet source = MakeQuantSet();
    ASSERT_EQ(LoadSet(&set, WriteAnimSet(source)), kOk);
    // Rig 0's camera group samples quantised transform 2, constant 0.8 per rotation component, into slot 3.
    const STestPose pose = Sample(set.GetClip(0), 0, 0, 0, 0.0f, 1, nullptr);
    // The squared sum is 3 * 0.64 = 1.92, so a W from the root of 1 - 1.92 would be NaN. Dividing
    // by the root of 1.92 instead gives 0.8 / 1.38564 = 0.57735.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(pose.transforms[3 * 8 + size_t(k)], 0.57735f, 1e-5);
    EXPECT_EQ(pose.transforms[3 * 8 + 3], 0.0f);
}

TEST_F(ChannelDecoders, RawModeZeroReturnsFrameFExactly)
{
    const SAnimSet source = MakeRawSet();
    CAnimSetResource set;
    ASSERT_EQ(LoadSet(&set, WriteAnimSet(source)), kOk);
    const SClip& c = source.clips[0];
    // Fraction 0.7 and a different next frame are passed on purpose: any mixing towards frame 4
    // would break the exact comparison below.
    const STestPose pose = Sample(set.GetClip(0), 0, 3, 4, 0.7f, 0, nullptr);
    f32 stored;
    // A raw value lies at frame * frameSize plus the offset of its channel. It is copied out
    // because a byte string promises no alignment for a float.
    std::memcpy(&stored, c.data.data() + 3 * c.frameSize + c.realChannels[0].offset, 4);
    EXPECT_EQ(pose.reals[0], stored);
    std::memcpy(&stored, c.data.data() + 3 * c.frameSize + c.transformChannels[0].offset, 4);
    EXPECT_EQ(pose.transforms[4], stored);
}

TEST_F(ChannelDecoders, UnanimatedSlotsKeepValuesAndBits)
{
    CAnimSetResource set;
    ASSERT_EQ(LoadSet(&set, WriteAnimSet(MakeRawSet())), kOk);
    STestPose pose;
    // Transform slot 1 of rig 0 is a 0xFFFF gap: its value and its bit stay as they were.
    pose.masks[kMaskRotation] = 1u << 1;
    u32 skips[13] = {};
    SClipSampleRequest request;
    request.skipCounts = skips;
    request.clip = set.GetClip(0);
    request.frame = request.nextFrame = 2;
    SampleClip(request, pose.Target());
    EXPECT_EQ(pose.transforms[8], -77.0f);
    EXPECT_TRUE(pose.Bit(kMaskRotation, 1));
    EXPECT_FALSE(pose.Bit(kMaskTranslation, 1));
    EXPECT_TRUE(pose.Bit(kMaskTranslation, 0));
    // A rig outside the clip writes nothing.
    STestPose untouched;
    // The fixture clips have the rigs 0 and 1, so 2 is the first index outside.
    request.rig = 2;
    SampleClip(request, untouched.Target());
    for (u32 m = 0; m < kPoseMaskCount; ++m)
        EXPECT_EQ(untouched.masks[m], 0u);
}

TEST_F(ChannelDecoders, AFilterWithOnlyTheRotationBitWritesTheWholeTransformAndSetsOnlyThatBit)
{
    CAnimSetResource set;
    ASSERT_EQ(LoadSet(&set, WriteAnimSet(MakeRawSet())), kOk);
    const u32 rotationBits = 1u << 0;
    const u32 none = 0;
    SChannelFilter filter;
    // The filter refers to itself and to the local words below by pointer, so it must not be
    // copied or outlive them.
    filter.active = &filter;
    filter.bits[kMaskReal] = &none;
    filter.bits[kMaskTranslation] = &none;
    filter.bits[kMaskRotation] = &rotationBits;
    filter.bits[kMaskScale] = &none;
    filter.bits[kMaskTransformNU] = &none;
    filter.bits[kMaskSymbol] = &none;
    const STestPose filtered = Sample(set.GetClip(0), 0, 2, 3, 0.5f, 1, nullptr, &filter);
    const STestPose whole = Sample(set.GetClip(0), 0, 2, 3, 0.5f, 1, nullptr);
    // One passing bit makes the sampler write the rotation, translation and scale values together;
    // the filter narrows the mask bits, not the values.
    for (size_t k = 0; k < 8; ++k)
        EXPECT_EQ(filtered.transforms[k], whole.transforms[k]) << k;
    EXPECT_EQ(filtered.masks[kMaskRotation], 1u);
    EXPECT_EQ(filtered.masks[kMaskTranslation], 0u);
    EXPECT_EQ(filtered.masks[kMaskScale], 0u);
    EXPECT_EQ(filtered.masks[kMaskReal], 0u);
    EXPECT_EQ(filtered.reals[0], -77.0f);
    // Float 16 starts transform slot 2, whose bit is clear in the rotation word too.
    EXPECT_EQ(filtered.transforms[16], -77.0f);
}

TEST_F(ChannelDecoders, SlotsPastThePoseAreSkipped)
{
    CAnimSetResource set;
    ASSERT_EQ(LoadSet(&set, WriteAnimSet(MakeCurvesSet())), kOk);
    STestPose pose;
    SPoseTarget target = pose.Target();
    // A pose of another skeleton with room for one transform: only slot 0 is written.
    target.transformCount = 1;
    // The counts shrink but the memory behind them keeps its full size, so a write past the pose
    // would overwrite a marker and be seen.
    target.realCount = 0;
    u32 skips[13] = {};
    std::vector<u16> cursors(64, 0);
    SClipSampleRequest request;
    request.skipCounts = skips;
    request.cursors = cursors.data();
    request.clip = set.GetClip(0);
    request.curveFrame = 5;
    SampleClip(request, target);
    EXPECT_EQ(pose.masks[kMaskRotation], 1u);
    EXPECT_EQ(pose.masks[kMaskReal], 0u);
    EXPECT_EQ(pose.transforms[3 * 8], -77.0f);
}
} // namespace
