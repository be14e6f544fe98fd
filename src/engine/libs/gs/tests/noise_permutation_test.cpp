/*
 * Checks the noise permutation table against known values, then the staging texture ring and the
 * noise texture on the null graphics device. The table test works in plain memory, while the ring
 * test first starts one output. Both also cover repeated or empty use: the table is filled twice,
 * and the ring is released and mapped before it is initialised.
 */
#include "gs/noise_permutation.h"
#include "gs_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NZyrEngine;

TEST(NoisePermutationTest, TableFromSeedZero)
{
    std::vector<u8> table(kNoiseTableBytes);
    u8 p[256];
    FillNoisePermutationTable(table.data(), p);
    const u8 first[5] = {199, 182, 150, 195, 253};
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(p[i], first[i]) << i;
    // A texel is two bytes in rows of 256, so texel (0, 1) starts at byte 512.
    const auto texel = [&](u32 x, u32 y) { return std::pair<u32, u32>(table[(y * 256 + x) * 2], table[(y * 256 + x) * 2 + 1]); };
    EXPECT_EQ(texel(0, 0), std::make_pair(13u, 70u));
    EXPECT_EQ(texel(1, 0), std::make_pair(127u, 0u));
    EXPECT_EQ(texel(0, 1), std::make_pair(37u, 37u));
    u64 sum = 0;
    for (u8 b : table)
        sum += b;
    EXPECT_EQ(sum, 16654336u);
    // Every texel is one of the sixteen encoded gradients; (1, 0) encodes as (255, 127).
    bool sawUnitX = false;
    for (u32 i = 0; i < 65536; ++i)
        sawUnitX |= table[2 * i] == 255 && table[2 * i + 1] == 127;
    EXPECT_TRUE(sawUnitX);
    // This fill omits the permutation output, and the table must come out the same without it.
    std::vector<u8> again(kNoiseTableBytes);
    FillNoisePermutationTable(again.data());
    EXPECT_EQ(again, table);
}

class CStagingRingTest : public CNullGraphicsTest
{
};

TEST_F(CStagingRingTest, RingTurnsAndEmptyReleasesDoNothing)
{
    StartWithOneOutput();
    CGStagingTextureRing ring;
    ring.Release();
    u32 pitch = 0, index = 7;
    EXPECT_EQ(ring.MapNext(&pitch, &index), nullptr);
    ring.Init(3, 32, 8, 0);
    u32 used[4];
    // Four maps on a ring of three give 0, 1, 2 and then 0 again. A null result leaves nothing to
    // unmap.
    for (u32& u : used)
    {
        void* bytes = ring.MapNext(&pitch, &u);
        if (bytes != nullptr)
            ring.Unmap(u);
    }
    EXPECT_EQ(used[0], 0u);
    EXPECT_EQ(used[1], 1u);
    EXPECT_EQ(used[2], 2u);
    EXPECT_EQ(used[3], 0u);
    ring.Release();
    EXPECT_EQ(ring.GetCount(), 0u);
    IGsView* view = nullptr;
    ReleaseNoisePermutationTexture(&view);
    BuildNoisePermutationTexture(&view);
    EXPECT_NE(view, nullptr);
    ReleaseNoisePermutationTexture(&view);
    EXPECT_EQ(view, nullptr);
}
