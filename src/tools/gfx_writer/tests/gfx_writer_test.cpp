/*
 * Checks the bytes made by the texture, shader and ray hierarchy writers against sizes, offsets
 * and values worked out by hand. The tests share only a small reader of 32-bit words; each builds
 * its own input, runs a writer and looks at fixed places in the output. The hierarchy test instead
 * follows every input triangle into the leaf blocks by its key.
 */
#include "tools/gfx_writer/gfx_writer.h"
#include "tools/gfx_writer/ray_hierarchy_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace NZyrEngine;

namespace
{
// Copying lets the offset have any alignment. Nothing checks the range, so the offset must leave
// four bytes in the buffer.
u32 ReadU32(const CGfxBytes& bytes, u64 offset)
{
    u32 value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

TEST(GfxWriterTest, SolidBc1BlocksHoldTheAverageColourIn565)
{
    // A 4 × 8 image: the top block pure red, the bottom block half grey (average of black and 254).
    std::vector<u8> rgba(4 * 8 * 4, 0);
    for (u32 i = 0; i < 16; ++i)
        rgba[i * 4] = 255;
    // Columns alternate between 0 and 254, so no pixel has the expected average of 127 itself.
    for (u32 i = 16; i < 32; ++i)
        for (u32 c = 0; c < 3; ++c)
            rgba[i * 4 + c] = (i % 2) != 0 ? 254 : 0;
    const CGfxBytes blocks = EncodeBc1Solid(rgba.data(), 4, 8);
    ASSERT_EQ(blocks.size(), 16u);
    // Pure red in 565 is 31 << 11 = 0xF800, here in both halves of the word.
    EXPECT_EQ(ReadU32(blocks, 0), 0xF800F800u) << "both end points red";
    EXPECT_EQ(ReadU32(blocks, 4), 0u) << "every index picks end point 0";
    u8 colour[4];
    DecodeBc1SolidColour(blocks.data() + 8, colour);
    // 127 → 5 bits 15 → 123; 6 bits 31 → 125.
    EXPECT_EQ(colour[0], 123);
    EXPECT_EQ(colour[1], 125);
    EXPECT_EQ(colour[3], 255);
}

TEST(GfxWriterTest, TextureImageAndPackfileAgreeWithTheHeaderRecord)
{
    std::vector<u8> rgba(8 * 8 * 4);
    // The 256 bytes take each value from 0 to 255 once, so a shifted or swapped byte shows in the
    // comparison below.
    for (u64 i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<u8>(i);
    // The mips are 8, 4, 2 and 1 pixels wide; the two smallest also go into the initial image.
    const SGfxTexture texture = MakeRgba8Texture(rgba.data(), 8, 8, 4, 2);
    CGfxBytes primary, gpu, packfile;
    WriteTexture(texture, &primary, &gpu, &packfile);
    ASSERT_EQ(primary.size(), 232u + 24 + 32);
    // Mip 0 is the 1 × 1 mip: 4 bytes, first in the packfile after its 4-byte prefix.
    EXPECT_EQ(ReadU32(primary, 0), 0u);
    EXPECT_EQ(ReadU32(primary, 128), 4u);
    EXPECT_EQ(ReadU32(primary, 128 + 12), 256u) << "mip 3 is the 8 × 8 image";
    // Offsets count from after the packfile's prefix and mips run from small to large, so the 1, 2
    // and 4 pixel mips come first.
    EXPECT_EQ(ReadU32(primary, 12), 4u + 16 + 64) << "offset of mip 3";
    EXPECT_EQ(packfile.size(), 4u + 4 + 16 + 64 + 256);
    // Adding the 4-byte prefix to the stored offset 84 gives byte 88, where the full-size image
    // starts.
    EXPECT_EQ(std::memcmp(packfile.data() + 4 + ReadU32(primary, 12), rgba.data(), 256), 0);
    // The initial image: 2 × 2 and 1 × 1 mips after the 148-byte header area.
    ASSERT_EQ(gpu.size(), 148u + 16 + 4);
    EXPECT_EQ(std::memcmp(gpu.data(), "DDS ", 4), 0);
    EXPECT_EQ(ReadU32(gpu, 4 + 12), 2u) << "height";
    EXPECT_EQ(ReadU32(gpu, 4 + 16), 16u) << "linear size of the largest mip held";
    EXPECT_EQ(ReadU32(primary, 232 + 12), gpu.size());
}

TEST(GfxWriterTest, OurMeshShadersAreValidGlsl)
{
    EXPECT_EQ(CheckGlsl(EGfxStage::Vertex, GfxTexturedMeshVertexGlsl(), false), "");
    EXPECT_EQ(CheckGlsl(EGfxStage::Pixel, GfxTexturedMeshPixelGlsl(), false), "");
    EXPECT_EQ(CheckGlsl(EGfxStage::Vertex, GfxSpriteVertexGlsl(), false), "");
    EXPECT_EQ(CheckGlsl(EGfxStage::Pixel, GfxSpritePixelGlsl(), false), "");
    // The called function is never declared. A check that accepted everything would pass the four
    // lines above, but not this one.
    EXPECT_NE(CheckGlsl(EGfxStage::Pixel, "#version 450\nvoid main() { undefined_call(); }\n", false), "")
        << "a broken shader is refused (when the validator is installed)";
}

TEST(GfxWriterTest, ShaderSetRecordIs1184BytesWithItsBlocksAfter)
{
    SGfxShaderSet set;
    set.stages[0] = WriteTexturedMeshVertexBlob();
    set.stages[4] = WriteTexturedMeshPixelBlob();
    set.inputs[4].push_back(SGfxShaderInput{});
    CGfxBytes primary, gpu;
    WriteShaderSet(set, &primary, &gpu);
    EXPECT_EQ(primary.size(), 1184u + set.stages[0].size() + set.stages[4].size() + 32);
    EXPECT_EQ(gpu.size(), set.stages[0].size() + set.stages[4].size());
    // The sizes are one word per stage, so stage 4 is 4 × 4 = 16 bytes in.
    EXPECT_EQ(ReadU32(primary, 180 + 16), set.stages[4].size()) << "pixel bytecodesizes";
    EXPECT_EQ(ReadU32(primary, 204), gpu.size()) << "gpumemsize";
}
} // namespace

namespace
{
// Triangles along x at exponentially growing distances on both sides (degenerate boxes, most of them in one bin):
// the hierarchy stays within 36 inner nodes and every triangle lands in exactly one lane.
TEST(RayHierarchyWriterTest, SkewedInputStaysWithin36LevelsAndKeepsEveryTriangle)
{
    std::vector<NZyrEngine::SGfxRayTriangle> triangles;
    for (int i = 0; i < 200; ++i)
    {
        // The largest distance is 1.5 to the 99th, about 2.7e17, well within the range of a float.
        const float x = std::pow(1.5f, static_cast<float>(i % 100)) * (i < 100 ? 1.0f : -1.0f);
        // The low key is the triangle's index, which lets the leaf lanes be matched to the input.
        triangles.push_back({{{x, 0, 0}, {x, 1, 0}, {x, 0, 1}}, i, 0});
    }
    const NZyrEngine::SGfxRayHierarchy h = NZyrEngine::BuildRayHierarchy(triangles);
    EXPECT_LE(h.depth, 36u);
    // With at most 5 inner nodes on a path there are at most 32 leaves, room for 128 triangles;
    // 200 therefore need a greater depth.
    EXPECT_GT(h.depth, 5u);
    ASSERT_EQ(h.triangles.size() % 224, 0u);
    std::vector<int> seen(triangles.size(), 0);
    for (size_t block = 0; block < h.triangles.size() / 224; ++block)
        for (int lane = 0; lane < 4; ++lane)
        {
            int key = 0;
            // The low keys start at byte 192 of a block, one word per lane: lane 2 of block 1 is
            // at 224 + 192 + 8 = 424.
            std::memcpy(&key, h.triangles.data() + block * 224 + 192 + 4 * lane, 4);
            // Spare lanes hold -1 and must not be used as an index.
            if (key >= 0)
                ++seen[static_cast<size_t>(key)];
        }
    for (int count : seen)
        ASSERT_EQ(count, 1);
    // A section is 16-byte headers around both blocks.
    const NZyrEngine::CGfxBytes section = NZyrEngine::WriteRayHierarchySection(h);
    // The 48 bytes are a 16-byte header before each of the two blocks and 16 bytes for the root.
    EXPECT_EQ(section.size(), 48 + h.triangles.size() + h.nodes.size());
    EXPECT_EQ(h.nodes.size() % 64, 0u);
}
} // namespace
