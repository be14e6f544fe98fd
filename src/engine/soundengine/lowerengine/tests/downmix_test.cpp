/*
 * Checks the gain matrices that map input channels to output speakers, and the conversion of
 * speaker angles. A matrix has one row per input channel, and each row is padded to a fixed number
 * of floats for the output layout, so an entry is found at input * rowFloats + output. The tests
 * fill a matrix with a marker value, let a compute function write it, and compare either the
 * entries or the energy of a row. In the 2D pan tests x runs from left at 0 to right at 1, and y
 * from rear at 0 to front at 1.
 */
#include "engine/soundengine/lowerengine/downmix.h"
#include "engine/soundengine/lowerengine/mix_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The single-precision square root of one half. The table test compares matrices exactly, so this
// must match the computed gain bit for bit.
constexpr f32 kH = 0.70710677f;

// No expected gain is 9, so an entry or pad float the function fails to write shows up in the
// comparison.
std::vector<f32> Matrix(AuChannelLayout in, AuChannelLayout out, f32 fill = 9.0f)
{
    return std::vector<f32>(AuLayoutChannels(in) * AuMatrixRowFloats(out), fill);
}

// Sums the squared gains of one input. A sum of 1 means the input keeps its power however many
// speakers share it.
f32 RowEnergy(const std::vector<f32>& m, u32 row, u32 rowFloats)
{
    f32 e = 0.0f;
    for (u32 o = 0; o < rowFloats; ++o)
        e += m[row * rowFloats + o] * m[row * rowFloats + o];
    return e;
}

TEST(Downmix, MonoToFivePointOneSplitsTheFrontByTheCentrePercentage)
{
    const AuChannelLayout mono = AuStandardLayout(0x4), surround = AuStandardLayout(0x60F);
    std::vector<f32> m = Matrix(mono, surround);
    ComputeDownmixMatrix(mono, surround, 0.25f, m.data());
    // The centre takes 25% of the energy, a gain of 0.5; the other 75% is halved between left and
    // right, sqrt(0.375) each. The LFE, the surrounds and the two pad floats must be written as
    // zero.
    const std::vector<f32> want = {std::sqrt(0.375f), std::sqrt(0.375f), 0.5f, 0, 0, 0, 0, 0};
    for (u32 o = 0; o < 8; ++o)
        EXPECT_NEAR(m[o], want[o], 1e-6f) << o;
}

TEST(Downmix, FivePointOneToStereoUsesTheTable)
{
    const AuChannelLayout surround = AuStandardLayout(0x60F), stereo = AuStandardLayout(0x3);
    std::vector<f32> m = Matrix(surround, stereo);
    ComputeDownmixMatrix(surround, stereo, 0.0f, m.data());
    // Rows FL FR FC SL SR LFE, four floats each.
    const std::vector<f32> want = {1, 0, 0, 0, 0, 1, 0, 0, kH, kH, 0, 0, kH, 0, 0, 0, 0, kH, 0, 0, 0, 0, 0, 0};
    // The centre and surrounds fold in at 0.7071, and the LFE row is all zero because stereo has
    // no speaker for it.
    EXPECT_EQ(m, want);

    // 5.1 to 5.1 keeps every channel, the LFE included.
    std::vector<f32> same = Matrix(surround, surround);
    ComputeDownmixMatrix(surround, surround, 0.0f, same.data());
    for (u32 i = 0; i < 6; ++i)
        for (u32 o = 0; o < 8; ++o)
            EXPECT_EQ(same[i * 8 + o], i == o ? 1.0f : 0.0f) << i << "," << o;
}

TEST(Downmix, KindsDecideSilenceOrIdentity)
{
    const AuChannelLayout anonymous3 = AuMakeLayout(3, 0, 0), anonymous2 = AuMakeLayout(2, 0, 0);
    std::vector<f32> m = Matrix(anonymous3, AuStandardLayout(0x3));
    // An anonymous input has no speaker positions to match against a standard output, so every
    // gain is zero.
    ComputeDownmixMatrix(anonymous3, AuStandardLayout(0x3), 0.0f, m.data());
    for (f32 v : m)
        EXPECT_EQ(v, 0.0f);
    std::vector<f32> id = Matrix(anonymous3, anonymous2);
    ComputeDownmixMatrix(anonymous3, anonymous2, 0.0f, id.data());
    // Between two anonymous layouts channels pass by index; the third input has no counterpart and
    // is dropped.
    EXPECT_EQ(id, (std::vector<f32>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(Pan2D, MonoLawsKeepTheEnergyAtEveryPosition)
{
    const AuChannelLayout mono = AuStandardLayout(0x4);
    for (u32 mask : {0x3u, 0x7u, 0x603u, 0x607u, 0x633u, 0x637u, 0x60Fu})
        for (f32 x : {0.0f, 0.3f, 0.5f, 0.8f, 1.0f})
            for (f32 y : {0.0f, 0.4f, 0.5f, 1.0f})
            {
                const AuChannelLayout out = AuStandardLayout(mask);
                std::vector<f32> m = Matrix(mono, out);
                // With the centre percentage at 0.3, the energy has to stay 1 both on layouts with
                // a centre speaker and on those without one.
                Compute2DPanMatrix(x, y, 0.3f, true, mono, out, m.data());
                EXPECT_NEAR(RowEnergy(m, 0, AuMatrixRowFloats(out)), 1.0f, 1e-5f)
                    << std::hex << mask << std::dec << " x " << x << " y " << y;
            }
}

TEST(Pan2D, CentreOfASixSpeakerSetGivesAThirdToEachPair)
{
    const AuChannelLayout mono = AuStandardLayout(0x4), six = AuStandardLayout(0x633);
    std::vector<f32> m = Matrix(mono, six);
    Compute2DPanMatrix(0.5f, 0.5f, 0.0f, true, mono, six, m.data());
    // Outputs L R BL BR SL SR: each pair's energy is 1/3.
    for (u32 pair = 0; pair < 3; ++pair)
        EXPECT_NEAR(m[2 * pair] * m[2 * pair] + m[2 * pair + 1] * m[2 * pair + 1], 1.0f / 3.0f, 1e-6f) << pair;
}

TEST(Pan2D, MultichannelInputsAndTheMixerMapping)
{
    const AuChannelLayout stereo = AuStandardLayout(0x3);
    std::vector<f32> m = Matrix(stereo, stereo);
    Compute2DPanMatrix(1.0f, 1.0f, 0.0f, true, stereo, stereo, m.data());
    // Panned hard right: the left input is silent, the right input stays on the right.
    EXPECT_EQ(m, (std::vector<f32>{0, 0, 0, 0, 0, 1, 0, 0}));

    // A stereo input on 5.0 at the rear: each side spills onto its surround.
    const AuChannelLayout five = AuStandardLayout(0x607);
    std::vector<f32> rear = Matrix(stereo, five);
    Compute2DPanMatrix(0.5f, 0.0f, 0.0f, true, stereo, five, rear.data());
    EXPECT_NEAR(rear[3], std::sqrt(0.5f), 1e-6f); // left input -> SL
    EXPECT_EQ(rear[0], 0.0f);                     // nothing left in front
    // Rows for 5.0 are 8 floats wide, so this is the right input's gain to SR, the fifth output.
    EXPECT_NEAR(rear[8 + 4], std::sqrt(0.5f), 1e-6f);

    // Mixer positions are clamped to [-1, 1] before mapping: -5 acts as -1, which is x = 0.
    std::vector<f32> clamped = Matrix(stereo, five), edge = Matrix(stereo, five), direct = Matrix(stereo, five);
    ComputeMixerPanMatrix(-5.0f, 0.2f, 0.0f, true, stereo, five, clamped.data());
    ComputeMixerPanMatrix(-1.0f, 0.2f, 0.0f, true, stereo, five, edge.data());
    // The mapping is (p + 1) / 2 on each axis: -1 becomes 0 and 0.2 becomes 0.6.
    Compute2DPanMatrix(0.0f, 0.6f, 0.0f, true, stereo, five, direct.data());
    EXPECT_EQ(clamped, edge);
    EXPECT_EQ(clamped, direct);
    // The back pair's bits 0x30 are replaced by the side pair's 0x600, while the channel count and
    // the other speakers stay as they were.
    EXPECT_EQ(NormalizeRearPair(AuStandardLayout(0x3F)), AuMakeLayout(6, 1, 0x60F));
}

TEST(SpeakerAngles, ConvertToUnitsWithTheSmallestGap)
{
    const f32 degrees[3] = {30.0f, 110.0f, 142.5f};
    u32 units[3] = {};
    u32 gap = 0;
    // 180 degrees are 256 units, rounded to nearest: 30 * 256 / 180 = 42.67 gives 43. The distance
    // from straight ahead to the first speaker counts as a gap too, and 43 is smaller than the 47
    // between the last two.
    ASSERT_EQ(ConvertSpeakerAngles(degrees, 3, units, &gap), kAuSuccess);
    EXPECT_EQ(units[0], 43u);
    EXPECT_EQ(units[1], 156u);
    EXPECT_EQ(units[2], 203u);
    EXPECT_EQ(gap, 43u);
    f32 back[3];
    SpeakerAnglesToDegrees(units, 3, back);
    // Rounding is not undone on the way back: 43 * 180 / 256 = 30.234375.
    EXPECT_NEAR(back[0], 30.234375f, 1e-5f);

    // Rejected in turn: equal neighbours, a descending pair, a first angle of 90, a last angle of
    // 180, a first angle of 0 and a NaN.
    const f32 bad[][3] = {{30, 30, 142.5f}, {30, 110, 100}, {90, 110, 142.5f}, {30, 110, 180}, {0, 110, 142.5f},
                          {std::nanf(""), 110, 142.5f}};
    for (const auto& b : bad)
    {
        // Preset values show that a failed conversion leaves both outputs untouched.
        u32 kept[3] = {7, 7, 7};
        u32 keptGap = 7;
        EXPECT_EQ(ConvertSpeakerAngles(b, 3, kept, &keptGap), kAuFail) << b[0] << " " << b[1] << " " << b[2];
        EXPECT_EQ(kept[0], 7u);
        EXPECT_EQ(keptGap, 7u);
    }
    EXPECT_EQ(GetDefaultSpeakerAngles(AuStandardLayout(0x3)).front, 45.0f);
    EXPECT_EQ(GetDefaultSpeakerAngles(AuStandardLayout(0x60F)).front, 30.0f);
    EXPECT_EQ(GetDefaultSpeakerAngles(AuStandardLayout(0x63F)).side, 100.0f);
}
} // namespace
} // namespace NZyrEngine
