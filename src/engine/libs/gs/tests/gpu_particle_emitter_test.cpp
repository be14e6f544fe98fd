/*
 * Checks how one emitter turns its definition record into numbers for the GPU: capacity, particles
 * to emit this frame, motion and remaining time. Each test fills an SEmitterDef, hands its bytes
 * to Init and then drives Update with a time step, a transform, a first-update flag and the
 * distances of the nearest and farthest view. Init settles what is fixed by the record, such as
 * capacities and indices. Update carries state from frame to frame, so its tests depend on the
 * number and order of the calls.
 */
#include "gs/gpu_particle_emitter.h"
#include "gs/tests/gpu_emitter_def.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

using namespace NZyrEngine;

namespace
{
// The emitter is given a pointer into def.bytes, so the definition has to stay alive as long as
// the emitter is used. A parent must already be initialised, because the child's capacity is
// worked out from the parent's.
void InitEmitter(SGPUEmitter& e, const SEmitterDef& def, SGPUEmitter* parent = nullptr, u32 meshInstances = 0)
{
    e.Init(nullptr, def.bytes.data(), SGParticleCurveList{}, nullptr, 0, meshInstances, nullptr, 7, parent);
}

CTransformRTS EmitterAt(f32 x, f32 y, f32 z)
{
    CTransformRTS t;
    t.translation = {x, y, z};
    return t;
}
} // namespace

// ParticleRandom advances the seed in place, so the seed is checked beside the value: a generator
// with right values but a wrong step would part from this sequence on a later call. The loop then
// holds a long run to the closed range -1 to 1.
TEST(GpuEmitterTest, RandomSequenceFromSeedZero)
{
    u32 seed = 0;
    EXPECT_NEAR(ParticleRandom(seed), -0.4641930f, 1e-7f);
    EXPECT_EQ(seed, 0x519E8538u);
    EXPECT_NEAR(ParticleRandom(seed), -0.2232095f, 1e-7f);
    for (int i = 0; i < 100000; ++i)
    {
        const f32 r = ParticleRandom(seed);
        ASSERT_TRUE(r >= -1.0f && r <= 1.0f) << r;
    }
}

// Each batch is rounded up to whole particles, so a plan may hold more than is due. At 1000 a
// second over 1 s, 16 batches share 1000 particles: 62.5 becomes 63, 16 × 63 = 1008 are planned,
// and the interval is 1 / 16 = 0.0625 s.
TEST(GpuEmitterTest, PlanBatches)
{
    struct SCase
    {
        f32 rate, window;
        bool planned;
        u32 batched, perBatch;
        f32 interval;
    } cases[] = {
        {100.0f, 0.5f, true, 60, 4, 0.033f},      // 50 due, 15 batches of 4
        {100.0f, 0.03f, false, 0, 0, 0.0f},       // window below one frame
        {1.0f, 0.5f, false, 0, 0, 0.0f},          // under one particle in the window
        {1000.0f, 1.0f, true, 1008, 63, 0.0625f}, // 30 batches capped at 16
        {10.0f, 1.0f, true, 10, 1, 0.1f},         // one a tenth of a second
    };
    for (const SCase& c : cases)
    {
        SEmitterDef def;
        SGPUEmitter e;
        InitEmitter(e, def);
        // A stale count is planted so that a refused plan has to write 0 over it, not just return
        // false.
        e.batched = 99;
        EXPECT_EQ(e.PlanBatches(c.rate, c.window), c.planned) << c.rate << " " << c.window;
        EXPECT_EQ(e.batched, c.batched) << c.rate << " " << c.window;
        if (c.planned)
        {
            EXPECT_EQ(e.perBatch, c.perBatch);
            EXPECT_NEAR(e.batchInterval, c.interval, 1e-6f);
        }
    }
}

// An estimate is rate times life, rounded up with a little to spare, plus 32 as margin: 10 × 2
// gives 21, then 53. Five particles every 0.5 s are also 10 a second, hence the same 21. A fixed
// capacity gets no margin, and neither does an emitter that emits nothing. A rate of 1e30 does not
// fit an integer, so the estimate must be held at the type's limit rather than converted as it is.
TEST(GpuEmitterTest, CapacityEstimates)
{
    struct SCase
    {
        const char* name;
        f32 rate, lifetime, burstCount, burstInterval;
        u32 fixed, type; // type: the emitter type word
        u32 capacity, margin;
    } cases[] = {
        {"rate only", 10, 2, 0, 1, 0, 0, 21, 53},
        {"nothing emitted", 0, 2, 0, 1, 0, 0, 0, 0},
        {"fixed", 10, 2, 0, 1, 77, 0, 77, 77},
        {"fixed past the type", 10, 2, 0, 1, 100000, 3, 8192, 8192},
        {"bursts of 5 every 0.5 s", 0, 2, 5, 0.5f, 0, 0, 21, 53},
        {"huge rate holds at the type", 1e30f, 2, 0, 1, 0, 2, 204800, 204800 + 32},
        {"huge rate ribbons", 1e30f, 2, 0, 1, 0, 4, 16384, 16384 + 32},
    };
    for (const SCase& c : cases)
    {
        SEmitterDef def(c.rate, c.lifetime);
        def.Set<f32>(kGEmitBurstCount, c.burstCount).Set<f32>(kGEmitBurstInterval, c.burstInterval);
        def.Set<u32>(kGEmitFixedCapacity, c.fixed).Set<u32>(kGEmitType, c.type);
        SGPUEmitter e;
        InitEmitter(e, def);
        EXPECT_EQ(e.capacity, c.capacity) << c.name;
        EXPECT_EQ(e.capacityWithMargin, c.margin) << c.name;
    }
}

TEST(GpuEmitterTest, ChildCapacityTakesAtMost1024OfTheParent)
{
    SEmitterDef parentDef;
    parentDef.Set<u32>(kGEmitFixedCapacity, 2000);
    SGPUEmitter parent;
    InitEmitter(parent, parentDef);
    SEmitterDef childDef(1.0f, 1.0f);
    childDef.Set<u32>(kGEmitParent, 0);
    SGPUEmitter child;
    InitEmitter(child, childDef, &parent);
    // ⌈1 × 1.033334⌉ = 2 per parent particle × 1024, plus ⌈0.0666666 × 2000⌉; a margin since the life passes 1 / g.
    EXPECT_EQ(child.capacity, 2u * 1024u + 134u);
    EXPECT_EQ(child.capacityWithMargin, child.capacity + 32);
}

// A count of -1 means no end, while 0 ends emission at once. The stopping frame still emits 100 ×
// 0.1 = 10 particles; the 50 updates that follow give the three bursts time to run out as well.
TEST(GpuEmitterTest, BurstsOrLoopsOfZeroStopInTheFirstUpdate)
{
    struct SCase
    {
        i32 bursts, loops;
        bool stops;
    } cases[] = {{0, -1, true}, {-1, 0, true}, {-1, -1, false}, {3, -1, true}};
    for (const SCase& c : cases)
    {
        SEmitterDef def(100.0f);
        def.Set<i32>(kGEmitBursts, c.bursts).Set<i32>(kGEmitLoopCount, c.loops).Set<f32>(kGEmitBurstDelay, 0.0f);
        SGPUEmitter e;
        InitEmitter(e, def);
        e.Update(0.1f, EmitterAt(0, 0, 0), true, 1.0f, 1.0f);
        if (c.bursts == 0 || c.loops == 0)
        {
            EXPECT_EQ(e.flags & kGEmitterActive, 0u);
            EXPECT_EQ(e.GetEmissionCount(), 10u) << "the stopping frame still emits";
        }
        for (int i = 0; i < 50; ++i)
            e.Update(0.1f, EmitterAt(0, 0, 0), false, 1.0f, 1.0f);
        EXPECT_EQ((e.flags & kGEmitterActive) == 0, c.stops) << c.bursts << " " << c.loops;
        if (c.stops)
        {
            EXPECT_EQ(e.GetEmissionCount(), 0u);
        }
    }
}

TEST(GpuEmitterTest, FirstBurstDelayHoldsContinuousEmission)
{
    SEmitterDef def(100.0f);
    def.Set<f32>(kGEmitBurstDelay, 0.35f).Set<f32>(kGEmitBurstCount, 5.0f).Set<f32>(kGEmitBurstInterval, 10.0f);
    SGPUEmitter e;
    InitEmitter(e, def);
    EXPECT_NE(e.flags & kGEmitterAwaitingBurst, 0u);
    // Time adds up to 0.1, 0.2 and 0.3 s, all short of the 0.35 s delay, and passes it at 0.4 s in
    // the fourth frame. That frame emits the burst of 5 and 100 × 0.1 = 10 more. The next burst is
    // 10 s away, so the fifth frame has only the 10.
    u32 counts[5];
    for (u32& n : counts)
    {
        e.Update(0.1f, EmitterAt(0, 0, 0), false, 1.0f, 1.0f);
        n = e.GetEmissionCount();
    }
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 0u);
    EXPECT_EQ(counts[3], 5u + 10u) << "the burst and a frame of continuous emission";
    EXPECT_EQ(counts[4], 10u);
}

// The minimum is held against the farthest view and the maximum against the nearest, so emission
// stops only when no view can be in range. FLT_MAX with 0 stands for no view; the last case still
// emits because its limits exclude nothing.
TEST(GpuEmitterTest, DistanceLimitsStopEmissionAndClearTheAccumulator)
{
    struct SCase
    {
        f32 minDistance, maxDistance, nearest, farthest;
        bool emits;
    } cases[] = {
        {10, kEmitterFar, 5, 5, false},     // farthest view too near
        {0, 10, 20, 30, false},      // nearest view too far
        {0, 10, FLT_MAX, 0, false},  // no view at all
        {10, 100, 20, 50, true},
        {0, FLT_MAX, FLT_MAX, 0, true},
    };
    for (const SCase& c : cases)
    {
        SEmitterDef def(15.0f);
        def.Set<f32>(kGEmitMinDistance, c.minDistance).Set<f32>(kGEmitMaxDistance, c.maxDistance);
        SGPUEmitter e;
        InitEmitter(e, def);
        // Emitting adds 15 × 0.1 = 1.5 to the 0.75, making 2.25: two particles go out and 0.25
        // stays. A stopped emitter drops the fraction, so none of it is left over when it comes
        // back into range.
        e.accumulator = 0.75f;
        e.Update(0.1f, EmitterAt(0, 0, 0), false, c.nearest, c.farthest);
        EXPECT_EQ(e.GetEmissionCount() != 0, c.emits) << c.minDistance << " " << c.maxDistance;
        if (!c.emits)
        {
            EXPECT_EQ(e.accumulator, 0.0f);
        }
        else
        {
            EXPECT_NEAR(e.accumulator, 0.25f, 1e-5f);
        }
    }
}

// Each frame is due 25 / 60 = 0.417 of a particle, so without the carried fraction the total would
// be 0. The tolerance of one allows for rounding in the last frame.
TEST(GpuEmitterTest, FractionsCarryAcrossFrames)
{
    SEmitterDef def(25.0f);
    SGPUEmitter e;
    InitEmitter(e, def);
    u32 total = 0;
    for (int i = 0; i < 60; ++i)
    {
        e.Update(1.0f / 60.0f, EmitterAt(0, 0, 0), i == 0, 1.0f, 1.0f);
        total += e.GetEmissionCount();
    }
    EXPECT_NEAR(static_cast<f32>(total), 25.0f, 1.0f);
}

TEST(GpuEmitterTest, TimeStepZeroKeepsPreviousValuesAndMotion)
{
    SEmitterDef def;
    SGPUEmitter e;
    InitEmitter(e, def);
    e.Update(0.1f, EmitterAt(0, 0, 0), true, 1.0f, 1.0f);
    e.Update(0.1f, EmitterAt(1, 0, 0), false, 1.0f, 1.0f);
    // Motion is previous minus current position over the time step: (0 - 1) / 0.1 = -10.
    EXPECT_NEAR(e.frame.motion.x, -10.0f, 1e-4f);
    const SGEmitterFrame before = e.frame;
    // A step of 0 cannot be divided by, so the motion and previous position stay as they were
    // while the current position still moves to 5.
    e.Update(0.0f, EmitterAt(5, 0, 0), false, 1.0f, 1.0f);
    EXPECT_EQ(e.frame.position.x, 5.0f);
    EXPECT_EQ(e.frame.previousPosition.x, before.previousPosition.x);
    EXPECT_EQ(e.frame.motion.x, before.motion.x);
}

TEST(GpuEmitterTest, FirstUpdateAfterRestartMakesPreviousEqualCurrent)
{
    SEmitterDef def;
    def.Set<u32>(kGEmitFlags, 1u | 0x8u); // orient along the motion
    SGPUEmitter e;
    InitEmitter(e, def);
    e.Update(0.1f, EmitterAt(0, 0, 0), true, 1.0f, 1.0f);
    e.Update(0.1f, EmitterAt(3, 0, 0), false, 1.0f, 1.0f);
    EXPECT_NEAR(e.frame.zAxis.x, 1.0f, 1e-4f) << "z follows the displacement";
    e.Restart();
    // Without the reset, the jump from (3, 0, 0) to (10, 2, 0) would count as a displacement:
    // motion.x would be -70 and the z axis would swing along it.
    e.Update(0.1f, EmitterAt(10, 2, 0), true, 1.0f, 1.0f);
    EXPECT_EQ(e.frame.previousPosition.x, e.frame.position.x);
    EXPECT_EQ(e.frame.previousPosition.y, e.frame.position.y);
    EXPECT_EQ(e.frame.previousZAxis.z, e.frame.zAxis.z);
    EXPECT_EQ(e.frame.motion.x, 0.0f);
}

TEST(GpuEmitterTest, RemainingTimeFollowsTheLastEmittedParticles)
{
    SEmitterDef def(10.0f, 0.5f);
    def.Set<i32>(kGEmitLoopCount, 1).Set<f32>(kGEmitExtraLifetime, -0.25f);
    SGPUEmitter e;
    InitEmitter(e, def);
    EXPECT_EQ(e.remaining, kGEmitterNeverEmitted);
    e.Update(0.5f, EmitterAt(0, 0, 0), true, 1.0f, 1.0f);
    // Life 0.5 plus 0.25: the extra lifetime counts by its size, so a negative one still lengthens
    // the wait.
    EXPECT_NEAR(e.remaining, 0.75f, 1e-6f);
    e.Update(0.5f, EmitterAt(0, 0, 0), false, 1.0f, 1.0f); // the loop ends
    EXPECT_EQ(e.flags & kGEmitterActive, 0u);
    EXPECT_EQ(e.alive, 1u);
    // These updates pass 1.5 s, more than the 0.75 + 0.133 = 0.883 s that the emitter has to stay
    // alive.
    for (int i = 0; i < 3; ++i)
        e.Update(0.5f, EmitterAt(0, 0, 0), false, 1.0f, 1.0f);
    EXPECT_EQ(e.alive, 0u) << "gone 2/15 s after the last particle";
}

TEST(GpuEmitterTest, OutOfRangeIndicesNameNothing)
{
    SEmitterDef def;
    def.Set<u32>(kGEmitType, 3); // mesh particles
    def.Set<u32>(kGEmitMeshCount, 40);
    // Indices 0, 3, 6 and 9 name instance 9; the other eight alternate between the valid 0 and 1.
    for (u32 i = 0; i < 12; ++i)
        def.Set<u32>(kGEmitMeshIndices + 4 * i, i % 3 == 0 ? 9 : i % 2);
    def.Set<u32>(2356, 5).Set<u32>(kGEmitCommonTexture, 1);
    // Not a real curve, so it must never be dereferenced. It only has to be non-null, so that a
    // null curves[0] proves the entry was not picked.
    const CQuantizer* fakeCurve = reinterpret_cast<const CQuantizer*>(&def);
    const CQuantizer* curves[1] = {fakeCurve};
    SGPUEmitter e;
    e.Init(nullptr, def.bytes.data(), SGParticleCurveList{curves, 1}, nullptr, 0, 2, nullptr, 1, nullptr);
    EXPECT_EQ(e.particleType, 2u);
    EXPECT_EQ(e.meshCount, 8u) << "twelve read, the four naming instance 9 of 2 dropped";
    for (u32 i = 0; i < e.meshCount; ++i)
        EXPECT_LT(e.meshIndices[i], 2u);
    EXPECT_EQ(e.curves[0], nullptr);
    EXPECT_EQ(e.textures[0], nullptr);
}

TEST(GpuEmitterTest, BasisFromDirection)
{
    CVector3 x, y, z;
    MakeBasisFromDirection({0, 0, 1}, &x, &y, &z);
    EXPECT_NEAR(x.x, 1.0f, 1e-6f);
    EXPECT_NEAR(y.y, 1.0f, 1e-6f);
    MakeBasisFromDirection({0, 1, 0}, &x, &y, &z); // along the reference: the other reference is used
    EXPECT_NEAR(Length(x), 1.0f, 1e-6f);
    EXPECT_NEAR(Dot(x, z), 0.0f, 1e-6f);
    EXPECT_NEAR(Dot(y, z), 0.0f, 1e-6f);
}
