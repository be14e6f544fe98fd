/*
 * Checks two precomputed light scattering tables and the textures made from them. The packing of a
 * texel is tested first, then the diffuse table against a separate numerical integral and the SH
 * table by its trends over curvature. The fixture tests then create both textures on a null
 * graphics platform, compare uploaded bytes with the table in memory, and make one creation fail.
 */
#include "gs/scatter_tables.h"

#include "gs/render_target_pool.h"
#include "gs/tests/gs_test_support.h"

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A packed texel's channel c as a value in [0, 1].
f64 Channel(u32 texel, u32 c)
{
    // Channel c starts at bit 10 * c, so channel 1 is bits 10 to 19, and the full value 1023 reads
    // as 1.0. The top two bits belong to no channel.
    return static_cast<f64>((texel >> (10 * c)) & 0x3FFu) / 1023.0;
}

TEST(ScatterTables, TexelsPackTruncatedClampedChannelsWithTheTopBitsSet)
{
    // Three channels fill 30 bits, and the remaining two are set in each case: black packs to
    // 0xC0000000, not 0.
    const struct
    {
        f32 r, g, b;
        u32 packed;
    } cases[] = {
        {0.0f, 0.0f, 0.0f, 0xC0000000u},
        {1.0f, 1.0f, 1.0f, 0xFFFFFFFFu},
        {0.5f, NAN, 2.0f, 511u | 1023u << 20 | 3u << 30},      // 511.5 truncates; NaN reads 0; 2 clamps to 1
        {-0.25f, 0.0009f, 0.001f, 1u << 20 | 3u << 30},         // 0.92 truncates to 0, 1.02 to 1
    };
    for (const auto& c : cases)
        EXPECT_EQ(PackScatterTexel(c.r, c.g, c.b), c.packed) << c.r << ", " << c.g << ", " << c.b;
}

// The scattered clamped cosine of one texel by a plain trapezoid sum over the whole ring, for comparison.
f64 ReferenceScatter(u32 column, u32 row, u32 channel)
{
    const f64 variances[6] = {0.0064, 0.0484, 0.187, 0.567, 1.99, 7.41};
    // Each row is one colour channel and sums to 1. Red has the most weight on the wide variances,
    // so it spreads furthest.
    const f64 weights[3][6] = {{0.233, 0.100, 0.118, 0.113, 0.358, 0.078},
                               {0.455, 0.336, 0.198, 0.007, 0.004, 0.0},
                               {0.649, 0.344, 0.0, 0.007, 0.0, 0.0}};
    const f64 pi = std::acos(-1.0);
    // Columns sample the cosine at texel centres: column 0 gives -511/512 and column 511 gives
    // 511/512, so acos stays inside its domain.
    const f64 theta = std::acos((2.0 * column + 1.0) / 512.0 - 1.0);
    // Curvature grows with the row: row 0 has a radius of 512, row 511 one of about 0.5.
    const f64 radius = 512.0 / (2.0 * row + 1.0);
    f64 lit = 0.0;
    f64 total = 0.0;
    const u32 steps = 6000;
    for (u32 i = 0; i <= steps; ++i)
    {
        const f64 x = -pi + 2.0 * pi * i / steps;
        // The straight chord between two points of the ring that lie x apart in angle, not the arc
        // length.
        const f64 d = 2.0 * radius * std::sin(x / 2.0);
        f64 profile = 0.0;
        for (u32 t = 0; t < 6; ++t)
            profile += weights[channel][t] * std::exp(-d * d / (2.0 * variances[t])) / (2.0 * pi * variances[t]);
        // The trapezoid rule counts both end points half.
        const f64 w = (i == 0 || i == steps) ? 0.5 : 1.0;
        lit += w * profile * std::max(0.0, std::cos(theta + x));
        total += w * profile;
    }
    // Dividing by the summed profile normalises the result and cancels the step width, which is
    // why neither sum multiplies by it.
    return lit / total;
}

TEST(ScatterTables, TheDiffuseTableMatchesTheRingIntegralAndFlattensToTheClampedCosine)
{
    const u32* table = GetDiffuseScatterTable();
    // Independent reference values at a few texels, within two steps of the 10-bit channel.
    const u32 texels[][2] = {{200, 300}, {260, 511}, {256, 100}, {400, 20}};
    for (const auto& [column, row] : texels)
        for (u32 c = 0; c < 3; ++c)
            EXPECT_NEAR(Channel(table[row * kDiffuseScatterSize + column], c), ReferenceScatter(column, row, c),
                        2.0 / 1023.0)
                << "column " << column << ", row " << row << ", channel " << c;
    // The flattest row is the clamped cosine; the most curved carries red furthest past the terminator.
    const f64 cosine = (2.0 * 480 + 1.0) / 512.0 - 1.0;
    EXPECT_NEAR(Channel(table[480], 0), cosine, 2.0 / 1023.0);
    // Column 100 has a cosine of about -0.61, so with almost no curvature it has to be exactly
    // black.
    EXPECT_EQ(Channel(table[100], 0), 0.0);
    // Column 230 has a cosine of about -0.1, facing away from the light, so what it receives comes
    // from scattering alone.
    const u32 shadow = table[511 * kDiffuseScatterSize + 230];
    EXPECT_GT(Channel(shadow, 0), Channel(shadow, 1));
    EXPECT_GT(Channel(shadow, 1), Channel(shadow, 2));
    EXPECT_GT(Channel(shadow, 2), 0.0);
}

TEST(ScatterTables, ShBandsKeepTheEnergyAndBlurTheHigherBandsWithCurvature)
{
    const u32* table = GetSkinShScatterTable();
    // The first, a middle and the last row stand for the whole range of curvature; band 0 is the
    // first texel of a row.
    for (u32 row : {0u, 255u, 511u})
        for (u32 c = 0; c < 3; ++c)
            EXPECT_GT(Channel(table[row * kSkinShScatterWidth], c), 0.99) << "band 0 of row " << row;
    for (u32 band : {1u, 2u})
    {
        EXPECT_GT(Channel(table[band], 0), 0.99) << "a flat surface keeps band " << band;
        EXPECT_LT(Channel(table[511 * kSkinShScatterWidth + band], 0), Channel(table[band], 0));
        EXPECT_LT(Channel(table[511 * kSkinShScatterWidth + band], 0),
                  Channel(table[511 * kSkinShScatterWidth + band], 2))
            << "red scatters furthest";
    }
}

class ScatterTextureTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        // The base fixture has to be set up before the output is started, and the tests create
        // their textures after both.
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
    }
};

TEST_F(ScatterTextureTest, BothTexturesHoldTheTablesAndAreRegistered)
{
    CGRenderTargetPool pool;
    CGScatterTables tables;
    tables.Create(&pool);
    ASSERT_NE(*tables.GetDiffuseSlot(), nullptr);
    ASSERT_NE(*tables.GetShSlot(), nullptr);
    // The pool returns the address of the tables' own pointer, not the texture, so the slot is
    // what gets compared.
    EXPECT_EQ(pool.FindTextureSlot(ZYR_SYM("k_diffuse_scatter_map")), tables.GetDiffuseSlot());
    EXPECT_EQ(pool.FindTextureSlot(ZYR_SYM("k_skin_sh_scatter_map")), tables.GetShSlot());
    EXPECT_EQ(tables.GetBytes(), (512u * 512u + 3u * 512u) * 4u);
    IGsResource* texture = nullptr;
    (*tables.GetShSlot())->GetResource(&texture);
    const std::vector<u8>* bytes = CGsNullPlatform::TextureBytes(texture);
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(bytes->size(), 3u * 512u * 4u);
    EXPECT_EQ(std::memcmp(bytes->data(), GetSkinShScatterTable(), bytes->size()), 0);
    // Drops the reference that GetResource handed out, after the bytes have been compared and
    // before the tables release theirs.
    SafeRelease(&texture);
    tables.Release();
    EXPECT_EQ(*tables.GetDiffuseSlot(), nullptr);
    EXPECT_EQ(tables.GetBytes(), 0u);
}

TEST_F(ScatterTextureTest, ARefusedTextureIsReportedAndLeftNull)
{
    CGScatterTables tables;
    // Only the first CreateTexture call fails. The diffuse slot stays null while the SH texture is
    // still created, so one failure must not end Create early.
    m_null.FailCall("CreateTexture", 1, kGsErrOutOfMemory);
    tables.Create(nullptr);
    EXPECT_EQ(*tables.GetDiffuseSlot(), nullptr);
    EXPECT_NE(*tables.GetShSlot(), nullptr);
    // Only the texture that exists is counted: 3 * 512 texels of 4 bytes, 6144 in all.
    EXPECT_EQ(tables.GetBytes(), 3u * 512u * 4u);
    tables.Release();
}
} // namespace
} // namespace NZyrEngine
