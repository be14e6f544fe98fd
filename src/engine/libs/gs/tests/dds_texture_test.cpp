// DDS images in memory made into textures on the null device: header refusals with their result codes, every
// surface layout family, mip walks, cubes, the retry at the feature-level limit and the texture record's error.
#include "gs/dds_texture.h"
#include "gs/graphics_context.h"
#include "gs/tests/gs_test_support.h"
#include "gs/texture_image.h"
#include "tools/gfx_writer/gfx_writer.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Feeds DDS images built in memory to the texture loader on the null device and checks the result
// code, the description of the texture made and the number of device calls. Images come from
// WriteDdsImageBytes with pixel data from Filled, and PatchU32 spoils single header fields. The
// retry tests make the device refuse a creation on purpose. The last two tests go through
// SGTextureImage, which points at the image bytes and holds the view, while SurfaceLayoutTest
// needs no device.
constexpr u32 kR8 = 61, kRgba8 = 28, kBc1 = 71, kBc3 = 77;

CGfxBytes Filled(u64 count, u8 value = 0x5A)
{
    return CGfxBytes(count, value);
}

// Overwrites four bytes in place, with no range check: offset + 4 must lie within the image.
// memcpy keeps this valid at whatever alignment.
void PatchU32(CGfxBytes* image, u64 offset, u32 value)
{
    std::memcpy(image->data() + offset, &value, 4);
}

class CDdsTextureTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
    }
    GsResult Create(const CGfxBytes& image, IGsResource** texture)
    {
        return CreateDdsTexture(gContext.device, image.data(), image.size(), 0, kGsUsageDefault,
                                kGsBindShaderResource, 0, 0, texture);
    }
    // Creates and answers the texture's description (zeros when refused).
    SGsTextureDesc CreatedDesc(const CGfxBytes& image, GsResult* result)
    {
        IGsResource* texture = nullptr;
        *result = Create(image, &texture);
        SGsTextureDesc desc{};
        if (texture != nullptr)
        {
            texture->GetTextureDesc(&desc);
            texture->Release();
        }
        return desc;
    }
};

TEST_F(CDdsTextureTest, BrokenHeadersAreRefusedWithTheirCodes)
{
    // 4 × 4 texels of 4 bytes take 64 bytes, so this image is valid until a case spoils it.
    const CGfxBytes good = WriteDdsImageBytes(4, 4, 1, kRgba8, 1, 0, Filled(64));
    struct SCase
    {
        const char* what;
        // Cuts the image before patching. 127 is one byte short of the magic and header (4 + 124),
        // 147 one short of these plus the 20-byte DX10 header; both cases rewrite the magic that
        // is already there, so the length alone is wrong.
        u64 keep;  // bytes of the image kept (0: all)
        u64 offset;
        u32 value;
        GsResult expected;
    } const cases[] = {
        {"127 bytes", 127, 0, 0x20534444u, kGsErrFail},
        {"a wrong magic", 0, 0, 0x20534445u, kGsErrFail},
        {"header size 120", 0, 4, 120, kGsErrFail},
        {"pixel-format size 31", 0, 76, 31, kGsErrFail},
        {"an extended image of 147 bytes", 147, 0, 0x20534444u, kGsErrFail},
        {"array size 0", 0, 140, 0, kGsErrInvalidData},
        {"16 mips", 0, 28, 16, kGsErrNotSupported},
        {"a palette format", 0, 128, 113, kGsErrNotSupported},
        {"format 116", 0, 128, 116, kGsErrNotSupported},
        {"a 3-D dimension", 0, 132, 4, kGsErrNotSupported},
        {"width 16385", 0, 16, 16385, kGsErrNotSupported},
        {"2049 slices", 0, 140, 2049, kGsErrNotSupported},
        {"no DX10 header", 0, 84, 0x31545844u, kGsErrNotSupported},
    };
    for (const SCase& c : cases)
    {
        CGfxBytes image = good;
        if (c.keep != 0)
            image.resize(c.keep);
        PatchU32(&image, c.offset, c.value);
        // A non-null junk address, never followed here, so the check below can tell a cleared
        // output from an untouched one.
        IGsResource* texture = reinterpret_cast<IGsResource*>(&image);
        EXPECT_EQ(Create(image, &texture), c.expected) << c.what;
        EXPECT_EQ(texture, nullptr) << c.what << ": the output is cleared";
    }
    EXPECT_EQ(m_null.CountCalls("CreateTexture"), 0u) << "nothing reached the device";
    IGsResource* texture = nullptr;
    EXPECT_EQ(CreateDdsTexture(nullptr, good.data(), good.size(), 0, 0, 8, 0, 0, &texture), kGsErrInvalidArg);
    EXPECT_EQ(CreateDdsTexture(gContext.device, nullptr, 0, 0, 0, 8, 0, 0, &texture), kGsErrInvalidArg);
}

TEST_F(CDdsTextureTest, ThePixelDataMustHoldEveryMipOfEverySlice)
{
    // 8×8 RGBA8 with 4 mips, 3 slices: (256 + 64 + 16 + 4) × 3 bytes.
    const u64 exact = (256 + 64 + 16 + 4) * 3;
    GsResult result = kGsOk;
    SGsTextureDesc desc = CreatedDesc(WriteDdsImageBytes(8, 8, 4, kRgba8, 3, 0, Filled(exact)), &result);
    EXPECT_EQ(result, kGsOk);
    EXPECT_EQ(desc.mipLevels, 4u);
    EXPECT_EQ(desc.arraySize, 3u);
    // With 1019 of the 1020 bytes only the 1 × 1 mip of the third slice is incomplete, which shows
    // that the check reaches the very end.
    CreatedDesc(WriteDdsImageBytes(8, 8, 4, kRgba8, 3, 0, Filled(exact - 1)), &result);
    EXPECT_EQ(result, kGsErrEndOfFile) << "one byte short of the last mip";
}

TEST_F(CDdsTextureTest, MipCountZeroMakesOneLevelAndACubeOfOneMakesSixSlices)
{
    GsResult result = kGsOk;
    SGsTextureDesc desc = CreatedDesc(WriteDdsImageBytes(4, 4, 0, kRgba8, 1, 0, Filled(64)), &result);
    EXPECT_EQ(result, kGsOk);
    EXPECT_EQ(desc.mipLevels, 1u);

    // One cube counts as six array slices: 6 × 64 = 384 bytes, and the description says 6 although
    // the writer was given 1.
    desc = CreatedDesc(WriteDdsImageBytes(4, 4, 1, kRgba8, 1, 1, Filled(64 * 6)), &result);
    EXPECT_EQ(result, kGsOk);
    EXPECT_EQ(desc.arraySize, 6u);
    EXPECT_NE(desc.miscFlags & kGsMiscTextureCube, 0u);
    CreatedDesc(WriteDdsImageBytes(4, 4, 1, kRgba8, 1, 1, Filled(64 * 6 - 1)), &result);
    EXPECT_EQ(result, kGsErrEndOfFile) << "a cube's six faces are all read";
}

TEST_F(CDdsTextureTest, TheSlicesKeepTheirBytesInOrder)
{
    // Two 4×4 BC1 slices of 2 mips each: slice 0 mips filled 1 and 2, slice 1 mips 3 and 4.
    CGfxBytes pixels;
    // BC1 stores 8 bytes per 4 × 4 block, and the 2 × 2 mip still takes a whole block, so each of
    // the four levels is 8 bytes and the image 32.
    for (u8 fill : {1, 2, 3, 4})
        pixels.insert(pixels.end(), 8, fill);
    IGsResource* texture = nullptr;
    ASSERT_EQ(Create(WriteDdsImageBytes(4, 4, 2, kBc1, 2, 0, pixels), &texture), kGsOk);
    const std::vector<u8>* bytes = CGsNullPlatform::TextureBytes(texture);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(*bytes, pixels);
    texture->Release();
}

TEST(SurfaceLayoutTest, EveryFormatFamilyHasItsRowsAndBytes)
{
    struct SCase
    {
        u32 width, height, format;
        // For block formats the rows are rows of blocks: 5 × 9 in BC1 is 2 × 3 blocks of 8 bytes,
        // so 16 bytes a row, 3 rows and 48 in all. Width 0 gives no bytes but still one row. The
        // surface is not always row × rows: format 104 at 4 × 3 has 5 rows of 8 bytes, yet takes
        // 36, being 24 plus half of that.
        u64 surface, row, rows;
    } const cases[] = {
        {4, 4, kBc1, 8, 8, 1},          {1, 1, kBc3, 16, 16, 1},       {0, 4, kBc1, 0, 0, 1},
        {5, 9, kBc1, 48, 16, 3},        {3, 2, kRgba8, 24, 12, 2},     {3, 1, 66, 1, 1, 1},
        {3, 2, 68, 16, 8, 2},           {3, 2, 108, 32, 16, 2},        {5, 2, 110, 32, 8, 4},
        {4, 4, 103, 24, 4, 6},          {4, 3, 104, 36, 8, 5},         {7, 1, 2, 112, 112, 1},
    };
    for (const SCase& c : cases)
    {
        const SGSurfaceLayout layout = GetSurfaceLayout(c.width, c.height, c.format);
        EXPECT_EQ(layout.surfaceBytes, c.surface) << c.format << " " << c.width << "×" << c.height;
        EXPECT_EQ(layout.rowBytes, c.row) << c.format;
        EXPECT_EQ(layout.rowCount, c.rows) << c.format;
    }
    struct SBits
    {
        u32 format, bits;
    } const bits[] = {{2, 128}, {6, 96}, {10, 64}, {28, 32}, {104, 24}, {54, 16}, {103, 12},
                      {61, 8},  {71, 4}, {66, 1},  {0, 0},   {116, 0}};
    for (const SBits& b : bits)
        EXPECT_EQ(GetFormatBits(b.format), b.bits) << b.format;
    // A format with an sRGB partner maps to it; 61 has none and comes back unchanged.
    EXPECT_EQ(ToSrgbFormat(28), 29u);
    EXPECT_EQ(ToSrgbFormat(87), 91u);
    EXPECT_EQ(ToSrgbFormat(98), 99u);
    EXPECT_EQ(ToSrgbFormat(61), 61u);
}

TEST_F(CDdsTextureTest, ARefusedTextureOfSeveralMipsIsRetriedAtTheFeatureLevelLimit)
{
    // The null device answers the level set now (start-up wants 11.0).
    m_null.SetFeatureLevel(kGsFeatureLevel9_1);
    // 4096² R8 with 2 mips: the device refuses the first attempt, the second drops the 4096² mip.
    const CGfxBytes image = WriteDdsImageBytes(4096, 4096, 2, kR8, 1, 0, Filled(4096 * 4096 + 2048 * 2048));
    m_null.ClearCalls();
    // Refuses the first attempt only. The failure is planted and does not come from the size of
    // the texture.
    m_null.FailCall("CreateTexture", 1, kGsErrOutOfMemory);
    GsResult result = kGsOk;
    const SGsTextureDesc desc = CreatedDesc(image, &result);
    EXPECT_EQ(result, kGsOk);
    EXPECT_EQ(m_null.CountCalls("CreateTexture"), 2u);
    EXPECT_EQ(desc.width, 2048u);
    EXPECT_EQ(desc.height, 2048u);
    EXPECT_EQ(desc.mipLevels, 1u);

    // One mip: the refusal is final.
    const CGfxBytes single = WriteDdsImageBytes(4096, 4096, 1, kR8, 1, 0, Filled(4096 * 4096));
    m_null.ClearCalls();
    m_null.FailCall("CreateTexture", 1, kGsErrOutOfMemory);
    // There is no smaller mip to fall back on, so the device's own code reaches the caller after
    // one call.
    CreatedDesc(single, &result);
    EXPECT_EQ(result, kGsErrOutOfMemory);
    EXPECT_EQ(m_null.CountCalls("CreateTexture"), 1u);
}

TEST_F(CDdsTextureTest, TheRetryLimitFollowsTheFeatureLevel)
{
    struct SCase
    {
        u32 level, cube, expectedEdge;
    } const cases[] = {
        {kGsFeatureLevel9_2, 1, 512}, {kGsFeatureLevel9_3, 0, 4096}, {kGsFeatureLevel11_0, 0, 8192}};
    for (const SCase& c : cases)
    {
        m_null.SetFeatureLevel(c.level);
        // Three R8 mips of twice the limit: a thin strip, or a 1024² cube.
        const u32 width = c.expectedEdge * 2, height = c.cube != 0 ? width : 1;
        // R8 takes one byte per texel, so a slice is the sum of its mip areas: the strip for 8192
        // is 16384 + 8192 + 4096 = 28672 bytes. A cube needs six times its sum.
        u64 bytes = 0;
        for (u32 w = width, h = height, mip = 0; mip < 3; ++mip, w /= 2, h = h > 1 ? h / 2 : 1)
            bytes += static_cast<u64>(w) * h;
        const CGfxBytes image =
            WriteDdsImageBytes(width, height, 3, kR8, 1, c.cube, Filled(bytes * (c.cube != 0 ? 6 : 1)));
        m_null.FailCall("CreateTexture", 1, kGsErrOutOfMemory);
        GsResult result = kGsOk;
        const SGsTextureDesc desc = CreatedDesc(image, &result);
        EXPECT_EQ(result, kGsOk) << c.level;
        // Only the top mip goes, since the second is exactly at the limit.
        EXPECT_EQ(desc.width, c.expectedEdge) << c.level;
    }
}

TEST_F(CDdsTextureTest, TheTextureRecordReportsAnyFailureAndKeepsItsView)
{
    CGfxBytes image = WriteDdsImageBytes(4, 4, 1, kRgba8, 1, 0, Filled(64));
    SGTextureImage record;
    record.data = image.data();
    record.totalSize = image.size();
    ASSERT_EQ(record.CreateGpuTexture(), kOk);
    IGsView* made = record.view;
    ASSERT_NE(made, nullptr);

    // The record points at these same bytes, so zeroing the array size spoils its next creation.
    // The caller sees one generic error with a fixed message, and the failed call leaves the old
    // view in the record.
    PatchU32(&image, 140, 0);
    const ErrCode code = record.CreateGpuTexture();
    EXPECT_TRUE(IsError(code, kCodeError, "Error creating a D3D texture from memory"));
    EXPECT_EQ(record.view, made) << "the view is kept";
    SafeRelease(&record.view);
}

TEST_F(CDdsTextureTest, AnArrayViewSpansTheRecordsMipsAndEverySlice)
{
    CGfxBytes image = WriteDdsImageBytes(4, 4, 3, kRgba8, 2, 0, Filled((64 + 16 + 4) * 2));
    SGTextureImage record;
    record.data = image.data();
    record.totalSize = image.size();
    record.arrayView = 1;
    // One fewer than the image's 3 mips, so a view of 2 must have taken its count from the record,
    // while both slices come from the image.
    record.mipCount = 2;
    ASSERT_EQ(record.CreateGpuTexture(), kOk);
    SGsTextureViewDesc view{};
    EGsViewKind kind{};
    ASSERT_TRUE(CGsNullPlatform::TextureViewDesc(record.view, &view, &kind));
    EXPECT_EQ(view.dimension, EGsViewDimension::Texture2DArray);
    EXPECT_EQ(view.mipCount, 2u);
    EXPECT_EQ(view.sliceCount, 2u);
    EXPECT_EQ(view.format, kRgba8);
    SafeRelease(&record.view);
}
} // namespace
} // namespace NZyrEngine
