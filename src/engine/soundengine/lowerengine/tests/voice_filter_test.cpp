/*
 * Runs the voice filter, a low-pass and a high-pass applied in place, over noise or constant input
 * and compares the result with known cut-offs, untouched copies and a double-precision reference.
 * The fixture sets up a mono filter at 48 kHz on a counting heap allocator and checks at teardown
 * that no block is left. Filter memory and control state carry over from one Process call to the
 * next, so the number and order of buffers are part of what the tests check.
 */
#include "engine/soundengine/lowerengine/voice_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Filter memory from the C heap; fails on request.
class HeapAllocator : public CAuPluginAllocator
{
public:
    void* Malloc(u64 size) override
    {
        if (fail)
            return nullptr;
        ++live;
        // aligned_alloc expects a size that is a multiple of the alignment, so the request is
        // rounded up: 20 bytes become 32.
        return std::aligned_alloc(16, (size + 15) & ~u64{15});
    }
    void Free(void* pointer) override
    {
        // Freeing null subtracts 0, so the count follows real blocks only.
        live -= pointer != nullptr;
        std::free(pointer);
    }
    int live = 0;
    bool fail = false;
};

// A reference Butterworth low-pass in double precision (the bilinear design written out), run in direct form 1.
struct ReferenceLowPass
{
    // With these defaults Run returns its input unchanged until Design is called.
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    void Design(double fc, double rate)
    {
        // The cotangent places the bilinear cut-off exactly at fc, which must lie above 0 and
        // below rate / 2. At fc = 12000 and rate = 48000, c is 1, so a1 is 0 and b0 is about
        // 0.293. The history is left alone, so a redesign can happen in mid-stream.
        const double c = 1.0 / std::tan(M_PI * fc / rate);
        const double norm = 1.0 + std::sqrt(2.0) * c + c * c;
        b0 = 1.0 / norm;
        b1 = 2.0 / norm;
        b2 = 1.0 / norm;
        a1 = 2.0 * (1.0 - c * c) / norm;
        a2 = (1.0 - std::sqrt(2.0) * c + c * c) / norm;
    }
    double Run(double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        // The older sample moves first; the other order would put the new input into both slots.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Noise that fills every frame of a mono buffer.
struct MonoBuffer
{
    explicit MonoBuffer(u32 seed, u16 frames = 1024) : samples(frames)
    {
        for (f32& s : samples)
        {
            // Unsigned wrap-around makes the sequence repeatable for a seed. Read as signed and
            // scaled, the values lie within about -0.5 to 0.5.
            seed = seed * 1664525u + 1013904223u;
            s = static_cast<f32>(static_cast<i32>(seed)) * 4.656613e-10f * 0.5f;
        }
        // The buffer points into this object's own vector, so a copy still points at the source's
        // samples until its data pointer is set again.
        buffer = {samples.data(), AuStandardLayout(kAuSpeakerCentre), kAuDataReady, frames, frames};
    }
    std::vector<f32> samples;
    AuPluginBuffer buffer{};
};

struct FilterFixture : ::testing::Test
{
    void SetUp() override { ASSERT_EQ(filter.Init(AuStandardLayout(kAuSpeakerCentre), 48000, allocator), kAuSuccess); }
    void TearDown() override
    {
        // Term has to come before the count is read, since it gives the filter's blocks back.
        filter.Term(allocator);
        EXPECT_EQ(allocator.live, 0);
    }
    HeapAllocator allocator;
    CAuVoiceFilter filter;
};

TEST(VoiceFilterCutoff, ValuesMapOntoTheirCurves)
{
    struct Case
    {
        bool lowPass;
        f32 value;
        u32 rate;
        f32 cutoff;
        f32 tolerance;
    };
    // The two curves mirror each other: low-pass 30 and high-pass 70 both give 7016 Hz. The rate
    // limit shows only at 44100, where 0.45 x 44100 = 19845; at 48000 it would be 21600, above the
    // 20000 Hz top.
    const Case cases[] = {
        {true, 0.0f, 48000, 20000.0f, 0.01f},  {true, 15.0f, 48000, 13500.0f, 0.01f},
        {true, 30.0f, 48000, 7016.0f, 0.1f},   {true, 100.0f, 48000, 16.78f, 0.01f},
        {true, 0.0f, 44100, 19845.0f, 0.01f},  // held at 0.45 x rate
        {false, 70.0f, 48000, 7016.0f, 0.1f},  {false, 100.0f, 48000, 20000.0f, 0.01f},
        {false, 0.0f, 48000, 16.78f, 0.01f},
    };
    for (const Case& c : cases)
    {
        const f32 fc = c.lowPass ? AuLowPassValueToCutoff(c.value, c.rate) : AuHighPassValueToCutoff(c.value, c.rate);
        EXPECT_NEAR(fc, c.cutoff, c.tolerance) << c.lowPass << " " << c.value << " " << c.rate;
    }
}

TEST_F(FilterFixture, ZeroValuesPassBitExact)
{
    MonoBuffer in(1);
    const std::vector<f32> original = in.samples;
    for (int b = 0; b < 3; ++b)
        filter.Process(in.buffer);
    EXPECT_EQ(std::memcmp(in.samples.data(), original.data(), original.size() * sizeof(f32)), 0);
    EXPECT_TRUE(filter.LowPassControl().bypassed);
    EXPECT_TRUE(filter.HighPassControl().bypassed);
}

TEST_F(FilterFixture, ChangeMovesInEightSubBlockSteps)
{
    MonoBuffer first(2);
    // This uses up the first buffer, in which a new value would apply at once instead of in steps.
    filter.Process(first.buffer);
    filter.SetLowPass(50.0f);
    MonoBuffer in(3);
    const std::vector<f32> x = in.samples;
    // History primed by the bypassed buffer: its last two samples are the filter's memory.
    ReferenceLowPass reference;
    reference.x1 = reference.y1 = first.samples[1023];
    reference.x2 = reference.y2 = first.samples[1022];
    filter.Process(in.buffer);
    for (u32 i = 0; i < 1024; ++i)
    {
        // The value climbs by 50 / 8 = 6.25 every 128 frames. Frame 0 already runs at 6.25 and
        // frame 896 starts the last step at 50.
        if (i % 128 == 0)
            reference.Design(AuLowPassValueToCutoff(6.25f * static_cast<f32>(i / 128 + 1), 48000), 48000.0);
        ASSERT_NEAR(in.samples[i], reference.Run(x[i]), 2e-4) << i;
    }
    EXPECT_EQ(filter.LowPassControl().current, 50.0f);
    EXPECT_EQ(filter.LowPassControl().step, 8);
}

TEST_F(FilterFixture, BackToZeroFiltersFourMoreBuffersThenBypassesPrimed)
{
    filter.SetLowPass(50.0f);
    MonoBuffer steady(4);
    filter.Process(steady.buffer); // first buffer: 50 at once
    EXPECT_FALSE(filter.LowPassControl().bypassed);
    filter.SetLowPass(0.0f);
    std::vector<bool> changed;
    MonoBuffer last(0);
    for (u32 b = 0; b < 7; ++b)
    {
        // Each pass has its own seed, so the memory checked below can only match the last buffer.
        MonoBuffer in(10 + b);
        const std::vector<f32> x = in.samples;
        filter.Process(in.buffer);
        changed.push_back(std::memcmp(x.data(), in.samples.data(), x.size() * sizeof(f32)) != 0);
        last = in;
        // The assignment copied a pointer into in, which ends with this pass.
        last.buffer.data = last.samples.data();
    }
    // The interpolating buffer, four at value 0, then untouched ones.
    EXPECT_EQ(changed, (std::vector<bool>{true, true, true, true, true, false, false}));
    EXPECT_TRUE(filter.LowPassControl().bypassed);
    const AuBiquadState& state = filter.LowPass().ChannelState(0);
    // Input and output history are both expected to hold the input, because a bypassed filter's
    // output equals its input.
    EXPECT_EQ(state.x1, last.samples[1023]);
    EXPECT_EQ(state.x2, last.samples[1022]);
    EXPECT_EQ(state.y1, last.samples[1023]);
    EXPECT_EQ(state.y2, last.samples[1022]);
    // One valid frame while bypassed leaves the memory alone.
    MonoBuffer one(99);
    // A single frame could not supply both history samples.
    one.buffer.validFrames = 1;
    filter.Process(one.buffer);
    EXPECT_EQ(filter.LowPass().ChannelState(0).x1, last.samples[1023]);
}

TEST_F(FilterFixture, HighPassRemovesDirectCurrent)
{
    filter.SetHighPass(60.0f);
    std::vector<f32> ones(1024, 1.0f);
    AuPluginBuffer buffer{ones.data(), AuStandardLayout(kAuSpeakerCentre), kAuDataReady, 1024, 1024};
    for (int b = 0; b < 4; ++b)
    {
        // Process wrote its output over the ones, so they are refilled. The filter's memory stays,
        // and it sees 4096 frames of constant input in which to settle.
        std::fill(ones.begin(), ones.end(), 1.0f);
        filter.Process(buffer);
    }
    EXPECT_NEAR(ones[1023], 0.0f, 1e-4f);
}

TEST(VoiceFilter, InitWithoutMemoryKeepsNothing)
{
    HeapAllocator allocator;
    allocator.fail = true;
    CAuVoiceFilter filter;
    EXPECT_EQ(filter.Init(AuStandardLayout(0x3), 48000, allocator), kAuFail);
    EXPECT_FALSE(filter.LowPass().HasChannelStates());
    EXPECT_FALSE(filter.HighPass().HasChannelStates());
    // Term is not called here. Refused requests are not counted, so a count below 0 would mean
    // that a block never handed out was freed.
    EXPECT_EQ(allocator.live, 0);
}
} // namespace
} // namespace NZyrEngine
