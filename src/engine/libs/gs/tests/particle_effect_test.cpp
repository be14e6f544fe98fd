/*
 * Checks the particle parameter evaluators and the loading of particle effect assets. A test
 * writes scalar or colour parameters into an emitter record; Init binds an evaluator to one and
 * computes a first result, Advance moves its time between 0 and 1, and Evaluate turns that time
 * into a value through the curve. The random state is passed along by reference, so the number and
 * order of draws is part of the checked behaviour. The resource test serialises effects, loads
 * them on the null device and inspects the buffers made from their emitters.
 */
#include "gs/gpu_particle_effect.h"
#include "gs/particle_evaluators.h"
#include "gs/tests/gs_asset_test_support.h"
#include "io/mem_stream.h"
#include "resource/quantizer_resource.h"
#include "tools/gfx_writer/particle_effect_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace NZyrEngine;

namespace
{
constexpr u32 kNone = 0xFFFFFFFFu;

// A curve read from its stream image (the image is kept: the keys stay in it).
struct SCurve
{
    CGfxBytes image;
    CMemStream stream;
    CQuantizer curve;

    SCurve(const std::vector<std::pair<f32, f32>>& keys, u32 flags = 1) : image(WriteQuantizerCurve(keys, flags))
    {
        stream.Bind(image.data(), image.size(), true);
        // An ASSERT macro contains a return that a constructor can't hold, so a failed read is
        // recorded and the test goes on.
        EXPECT_EQ(curve.Read(&stream), kOk);
    }
};

// One scalar or colour parameter with its own emitter record and curve list.
struct SOneParameter
{
    CGfxBytes emitter = MakeEmitterRecord(0);
    std::vector<const CQuantizer*> curves;
    SGParticleCurveList List() const { return {curves.data(), static_cast<u32>(curves.size())}; }
    // Offsets count from the parameter block inside the record, the same base SetParticleScalar
    // uses.
    const u8* At(u64 blockOffset) const { return emitter.data() + kGfxParameterBlock + blockOffset; }
};

// Draws of ParticleRandom between two states (up to 16), or -1.
int DrawsBetween(u32 from, u32 to)
{
    // Replays the generator on the by-value copy of the start state, so the caller's state stays
    // untouched. Comparing before drawing makes equal states give 0.
    for (int n = 0; n <= 16; ++n)
    {
        if (from == to)
            return n;
        ParticleRandom(from);
    }
    return -1;
}

TEST(ParticleEvaluatorTest, RandomStaysInRangeAndRepeats)
{
    u32 a = 5, b = 5;
    f64 sum = 0;
    for (int i = 0; i < 10000; ++i)
    {
        const f32 r = ParticleRandom(a);
        ASSERT_GE(r, -1.0f);
        ASSERT_LE(r, 1.0f);
        // Both states began at 5, so b must reproduce a's sequence draw for draw.
        ASSERT_EQ(r, ParticleRandom(b));
        sum += r;
    }
    EXPECT_NEAR(sum / 10000, 0.0, 0.05);
    EXPECT_NE(a, 5u);
}

TEST(ParticleEvaluatorTest, LoopModesStepByStep)
{
    // This curve returns its input, so a parameter from 10 to 20 must give 10 + 10 * time.
    SCurve ramp({{0, 0}, {1, 1}});
    struct SCase
    {
        const char* name;
        u32 mode;
        f32 rate;
        std::vector<f32> times;      // after each step of dt 1
        std::vector<int> draws;      // rates drawn at each step
        std::vector<int> rateSign;   // sign of the rate after each step
    };
    // With duration 1 and dt 1, a step moves time by the rate. Loop: 0.75 + 0.75 = 1.5 wraps to
    // 0.5, and 0.25 + 0.75 = 1 wraps to 0, so reaching 1 exactly counts as a wrap. Ping-pong: 0.6
    // + 0.6 stops at 1 and turns the rate negative, then 0.4 - 0.6 stops at 0 and turns it back.
    // Clamp stays at 1 and draws nothing.
    const SCase cases[] = {
        {"loop", 0, 0.75f, {0.75f, 0.5f, 0.25f, 0.0f}, {0, 1, 1, 1}, {1, 1, 1, 1}},
        {"ping-pong", 1, 0.6f, {0.6f, 1.0f, 0.4f, 0.0f, 0.6f}, {0, 1, 0, 1, 0}, {1, -1, -1, 1, 1}},
        {"clamp", 2, 0.75f, {0.75f, 1.0f, 1.0f}, {0, 0, 0}, {1, 1, 1}},
    };
    for (const SCase& c : cases)
    {
        SOneParameter p;
        p.curves = {&ramp.curve};
        // A rate range of 0 makes a new draw give the same rate, so the times are predictable
        // while the draws still show in the state.
        SetParticleScalar(p.emitter, 0, 10.0f, 20.0f, c.rate, 0.0f, c.mode, 0);
        u32 state = 77;
        SGParticleParamEvaluator e;
        bool bad = false;
        SGParticleParamEvaluator::Init(e, p.At(0), p.List(), 1.0f, state, &bad);
        EXPECT_FALSE(bad);
        // Init already evaluates at time 0, so the start value is there before the first Advance.
        EXPECT_EQ(e.result, 10.0f) << c.name;
        for (size_t s = 0; s < c.times.size(); ++s)
        {
            const u32 before = state;
            e.Advance(1.0f, state);
            e.Evaluate();
            EXPECT_NEAR(e.time, c.times[s], 1e-6f) << c.name << " step " << s;
            EXPECT_EQ(DrawsBetween(before, state), c.draws[s]) << c.name << " step " << s;
            EXPECT_EQ(e.rate > 0 ? 1 : -1, c.rateSign[s]) << c.name << " step " << s;
            EXPECT_NEAR(e.result, 10.0f + 10.0f * e.time, 1e-5f) << c.name << " step " << s;
        }
    }
}

TEST(ParticleEvaluatorTest, RateDrawsUseBaseAndRange)
{
    SOneParameter p;
    SetParticleScalar(p.emitter, 0, 0, 1, -0.5f, 0.25f, 0, kNone);
    // The copy has the same seed, so its first draw is the one Init uses for the rate. A draw lies
    // in [-1, 1], which keeps the signed rate between -0.75 and -0.25, so a missing absolute value
    // would show.
    u32 state = 3, copy = 3;
    SGParticleParamEvaluator e;
    bool bad = false;
    SGParticleParamEvaluator::Init(e, p.At(0), p.List(), 1.0f, state, &bad);
    EXPECT_FLOAT_EQ(e.rate, std::fabs(-0.5f + 0.25f * ParticleRandom(copy))) << "the absolute value";
}

TEST(ParticleEvaluatorTest, ValuesWithAndWithoutCurves)
{
    SCurve high({{0, 1.5f}, {1, 1.5f}});
    SCurve rising({{0, 0.25f}, {1, 1.0f}});
    SOneParameter p;
    p.curves = {&high.curve, &rising.curve};
    SetParticleScalar(p.emitter, 0, 0.0f, 4.0f, 1, 0, 0, 0);     // curve 1.5 clamps to 1
    SetParticleScalar(p.emitter, 24, 2.0f, 2.0f, 1, 0, 0, 1);    // start = end
    SetParticleScalar(p.emitter, 48, 3.0f, 9.0f, 1, 0, 0, kNone);// no curve
    SetParticleScalar(p.emitter, 72, 0.0f, 8.0f, 1, 0, 0, 1);    // duration 0 below
    SetParticleScalar(p.emitter, 96, 5.0f, 6.0f, 1, 0, 0, 7);    // past the list
    // The fourth component multiplies the colour, by 1 at the start and 2 at the end. With the
    // curve at 1.5, red gives 1 + (0 - 1) * 1.5 = -0.5 and green gives 0 + (2 - 0) * 1.5 = 3.
    const f32 start[4] = {1, 0, 0, 1}, end[4] = {0, 1, 0, 2};
    SetParticleColour(p.emitter, start, end, 1, 0, 0, 0);
    u32 state = 1;
    bool bad = false;
    SGParticleParamEvaluator e[5];
    for (int i = 0; i < 5; ++i)
        SGParticleParamEvaluator::Init(e[i], p.At(24ull * i), p.List(), i == 3 ? 0.0f : 1.0f, state, &bad);
    SGParticleColorEvaluator colour;
    SGParticleColorEvaluator::Init(colour, p.At(744), p.List(), 1.0f, state, &bad);
    EXPECT_EQ(e[0].result, 4.0f) << "a scalar clamps the curve to 1";
    EXPECT_EQ(e[1].result, 2.0f);
    EXPECT_EQ(e[2].result, 3.0f);
    EXPECT_EQ(e[3].result, 2.0f) << "duration 0 reads the curve at 0: 0.25 of the way";
    // Index 7 is past the two curves, so the evaluator keeps its start value and has no curve.
    EXPECT_EQ(e[4].result, 5.0f);
    EXPECT_EQ(e[4].curve, nullptr);
    // The Init calls share one flag. It is still set after the colour, whose curve is valid, so a
    // good parameter doesn't clear an earlier failure.
    EXPECT_TRUE(bad);
    // Colour: start × 1 + (end × 2 − start × 1) × 1.5, not clamped.
    EXPECT_FLOAT_EQ(colour.result[0], 1.0f - 1.5f);
    EXPECT_FLOAT_EQ(colour.result[1], 3.0f);
    EXPECT_FLOAT_EQ(colour.result[2], 0.0f);
    // Three steps matter: at rate 1 in loop mode, a parameter that did advance would go 0.5, 0,
    // 0.5, and after two steps it would look as if it had stood still.
    for (int step = 0; step < 3; ++step)
    {
        e[2].Advance(0.5f, state);
        e[3].Advance(0.5f, state);
    }
    EXPECT_EQ(e[2].time, 0.0f) << "no curve: never advances";
    EXPECT_EQ(e[3].time, 0.0f) << "duration 0: never advances";
    e[0].Advance(-1.0f, state);
    EXPECT_EQ(e[0].time, 0.0f) << "dt ≤ 0 does nothing";
}

TEST(ParticleEvaluatorTest, TreeVisitsTheBlockInOrderAndRepeats)
{
    SCurve wave({{0, 0}, {0.5f, 1}, {1, 0}});
    CGfxBytes emitter = MakeEmitterRecord(0);
    // Every scalar starts at its block offset; every one has a curve and a random rate, in all three modes.
    const u64 colourOffset = 744;
    std::vector<const CQuantizer*> curves = {&wave.curve};
    u32 mode = 0;
    SGEmitterEvaluators tree;
    u32 state = 1234;
    // Visits the scalar parameters in block order (a group B's own 16-byte header shifts its parameters).
    auto setAll = [&](auto&& visit) {
        u64 k = 0;
        auto put = [&](u64 off) { visit(off, k++); };
        // The colour takes bytes 744 to 792, so the scalars stop there and resume after it.
        for (u64 off = 0; off < 744; off += 24)
            put(off);
        for (u64 off = 792; off < 1152; off += 24)
            put(off);
        for (u64 b = 0; b < 5; ++b)
            for (u64 off = 16; off < 184; off += 24)
                put(1152 + 184 * b + off);
        for (u64 off = 2072; off < 2192; off += 24)
            put(off);
        return k;
    };
    // The total is 31 scalars before the colour, 15 after it, 7 in each of the 5 B groups and 5
    // from offset 2072.
    ASSERT_EQ(setAll([&](u64 off, u64) {
                  // Offsets this small are exact as floats, so a start value identifies its
                  // parameter. The running counter spreads the three modes over the scalars.
                  SetParticleScalar(emitter, off, static_cast<f32>(off), static_cast<f32>(off) + 1, 1.0f, 0.5f,
                                    mode++ % 3, 0);
              }),
              86u);
    const f32 start[4] = {1, 1, 1, 1}, end[4] = {2, 2, 2, 1};
    SetParticleColour(emitter, start, end, 1.0f, 0.5f, 0, 0);
    const SGParticleCurveList list{curves.data(), 1};
    // The evaluators keep pointers into the emitter bytes, as the checks below show, so the record
    // must not be resized or freed while the tree is in use.
    InitEmitterEvaluators(tree, emitter.data() + kGfxParameterBlock, list, 2.0f, state);
    // Tree order is block order: the scalar at tree position i starts at the i-th offset.
    u64 i = 0;
    setAll([&](u64 off, u64) {
        EXPECT_EQ(LoadStored<f32>(tree.scalars[i].param, 0), static_cast<f32>(off)) << i;
        ++i;
    });
    EXPECT_EQ(tree.colour.param, emitter.data() + kGfxParameterBlock + colourOffset);
    // The same state and steps give the same values; a restart keeps the durations.
    auto run = [&](u32 seed) {
        SGEmitterEvaluators t;
        u32 s = seed;
        InitEmitterEvaluators(t, emitter.data() + kGfxParameterBlock, list, 2.0f, s);
        std::vector<f32> values;
        for (int step = 0; step < 20; ++step)
        {
            AdvanceEmitterEvaluators(t, 0.37f, s);
            // The restart works on the same random state, so it is part of the repeatable
            // sequence. The values stored for step 10 are read after it.
            if (step == 10)
                RestartEmitterEvaluators(t, s);
            for (const auto& e : t.scalars)
                values.push_back(e.result);
            values.push_back(t.colour.result[0]);
        }
        // Restart is given no duration, so the 2 passed to Init has to survive it.
        EXPECT_EQ(t.scalars[40].duration, 2.0f);
        return values;
    };
    const std::vector<f32> first = run(99);
    EXPECT_EQ(first, run(99));
    EXPECT_NE(first, run(100));
}

TEST(ParticleEvaluatorTest, GroupResultsAndSegment)
{
    CGfxBytes emitter = MakeEmitterRecord(0);
    // Group A values 1..7, group B 2's centre (1, 2, 3), length 4 (+136), other scalars 5, 6, 7.
    const u64 groupA[7] = {576, 600, 624, 648, 672, 696, 720};
    // Without a curve the result is the start value, which lets the test plant plain numbers.
    for (int i = 0; i < 7; ++i)
        SetParticleScalar(emitter, groupA[i], static_cast<f32>(i + 1), static_cast<f32>(i + 1), 1, 0, 0, kNone);
    // This group begins at 1152 + 184 * 2 = 1520. Its 16-byte header holds the tag at byte 0 and
    // the z roll in degrees at byte 12, and its scalars follow.
    const u64 b = 1152 + 184 * 2;
    const f32 values[7] = {1, 2, 3, 5, 6, 4, 7};
    const u64 at[7] = {16, 40, 64, 88, 112, 136, 160};
    for (int i = 0; i < 7; ++i)
        SetParticleScalar(emitter, b + at[i], values[i], values[i], 1, 0, 0, kNone);
    const u32 tag = 0xABCD;
    const f32 rollZ = 90.0f;
    std::memcpy(emitter.data() + kGfxParameterBlock + b, &tag, 4);
    std::memcpy(emitter.data() + kGfxParameterBlock + b + 12, &rollZ, 4);
    SGEmitterEvaluators tree;
    u32 state = 0;
    InitEmitterEvaluators(tree, emitter.data() + kGfxParameterBlock, {}, 1.0f, state);
    f32 a[7];
    GetGroupAResults(tree, a);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(a[i], i + 1.0f);
    f32 v2[2];
    // Reads two neighbouring evaluators starting at the fourth of group A, which hold 4 and 5.
    GetVec2Results(tree.scalars + SGEmitterEvaluators::kGroupA + 3, v2);
    EXPECT_EQ(v2[1], 5.0f);
    // The 44 bytes are nine floats, namely two end points and three scalars, then the tag at byte
    // 36 and a zero word at byte 40.
    u8 segment[44];
    GetGroupBSegment(tree, 2, segment);
    f32 f[9];
    std::memcpy(f, segment, sizeof f);
    // A quarter turn about z takes (0, 2, 0) to (∓2, 0, 0): the segment is 4 long through the centre, along x.
    EXPECT_NEAR(std::fabs(f[3] - f[0]), 4.0f, 1e-5f);
    // The ends are (-1, 2, 3) and (3, 2, 3) in either order, hence the equal y and the midpoint at
    // x 1, y 2.
    EXPECT_NEAR(f[4] - f[1], 0.0f, 1e-5f);
    EXPECT_NEAR((f[0] + f[3]) / 2, 1.0f, 1e-5f);
    EXPECT_NEAR((f[1] + f[4]) / 2, 2.0f, 1e-5f);
    EXPECT_EQ(f[6], 5.0f);
    EXPECT_EQ(f[7], 6.0f);
    EXPECT_EQ(f[8], 7.0f);
    EXPECT_EQ(LoadStored<u32>(segment, 36), tag);
    EXPECT_EQ(LoadStored<u32>(segment, 40), 0u);
}

class ParticleEffectResourceTest : public CGraphicsAssetTest
{
};

TEST_F(ParticleEffectResourceTest, EmittersGetShapeOffsetBuffers)
{
    SLoadedAsset<CGPUParticleEffectResource> none;
    none.primary = WriteParticleEffect({});
    // Drops the calls recorded during set-up, so the count below belongs to this load.
    m_null.ClearCalls();
    ASSERT_EQ(none.Load(), kOk);
    EXPECT_EQ(none.resource.GetShapeOffsetBuffers().count, 0u);
    EXPECT_EQ(m_null.CountCalls("CreateBuffer"), 0u);

    SGfxParticleEffect effect;
    // The argument is the first shape offset of the record: 500 makes entry 63 of the second
    // emitter 500 + 63 = 563.
    effect.emitters = {MakeEmitterRecord(100), MakeEmitterRecord(500)};
    effect.curves = {11, 12};
    effect.textures = {21};
    effect.record[23] = 0x77;
    SLoadedAsset<CGPUParticleEffectResource> two;
    two.primary = WriteParticleEffect(effect);
    ASSERT_EQ(two.Load(), kOk);
    const SGPUParticleEffectData& data = two.resource.GetData();
    EXPECT_EQ(data.attached, 1u);
    EXPECT_EQ(data.curves.Count(), 2u);
    EXPECT_EQ(data.textures[0].U64(0), 21u);
    EXPECT_EQ(data.dynamicInstances.Count(), 0u);
    EXPECT_EQ(data.effectRecord[23], 0x77);
    const SGBufferRow& buffers = two.resource.GetShapeOffsetBuffers();
    ASSERT_EQ(buffers.count, 2u);
    EXPECT_STREQ(CGsNullPlatform::DebugName(buffers.At(1)->buffer), "GPU bsprite shape offsets");
    const std::vector<u8>* bytes = CGsNullPlatform::ResourceBytes(buffers.At(1)->buffer);
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(bytes->size(), 256u);
    EXPECT_EQ(LoadStored<u32>(bytes->data(), 4 * 63), 563u) << "record bytes 3,200-3,455";
    EXPECT_EQ(buffers.At(1)->count, 64u);
    two.resource.Unload();
    EXPECT_EQ(two.resource.GetShapeOffsetBuffers().count, 0u);
    EXPECT_EQ(two.resource.GetData().emitters.Count(), 0u);
    EXPECT_EQ(two.resource.GetData().effectRecord, nullptr);

    SLoadedAsset<CGPUParticleEffectResource> cut;
    cut.primary = WriteParticleEffect(effect);
    // Losing the last byte makes the load fail with a positive code, and nothing read before the
    // cut may stay in the resource.
    cut.primary.resize(cut.primary.size() - 1);
    ErrCode code = cut.Load();
    EXPECT_GT(code, 0);
    // The failure code is handed back once it has been checked.
    ReleaseError(&code);
    EXPECT_EQ(cut.resource.GetShapeOffsetBuffers().count, 0u);
    EXPECT_EQ(cut.resource.GetData().emitters.Count(), 0u) << "nothing kept";
}
} // namespace
