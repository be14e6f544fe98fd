// Image files made into textures on the null device: files written here by stb_image_write, formats chosen by the
// tables, the fallback without 2-D support, the feature-level size limit and refusals.
#include "gs/graphics_context.h"
#include "gs/image_file_texture.h"
#include "gs/tests/gs_test_support.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <fstream>

namespace NZyrEngine
{
namespace
{
using EPF = EGImagePixelFormat;

// Callback for the stb writers, which may deliver a file in several pieces. The context must point
// to a std::vector<u8>; appending keeps the pieces in order.
void AppendBytes(void* context, void* data, int size)
{
    auto* out = static_cast<std::vector<u8>*>(context);
    out->insert(out->end(), static_cast<u8*>(data), static_cast<u8*>(data) + size);
}

// Pixels of channels bytes each: a pattern that differs from pixel to pixel and channel to channel.
std::vector<u8> Pattern(u32 width, u32 height, u32 channels)
{
    std::vector<u8> pixels(static_cast<u64>(width) * height * channels);
    // The sum wraps at 256: byte 1 is 37, and byte 7 is 259 + 1 = 260, stored as 4.
    for (u64 i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<u8>(i * 37 + i / 7);
    return pixels;
}

// Takes pixels in RGB order from the top row down. The writer stores them as BGR from the bottom
// row up, so a loader has to undo both.
std::vector<u8> Bmp(const std::vector<u8>& pixels, u32 width, u32 height, u32 channels)
{
    std::vector<u8> file;
    EXPECT_NE(stbi_write_bmp_to_func(AppendBytes, &file, static_cast<int>(width), static_cast<int>(height),
                                     static_cast<int>(channels), pixels.data()),
              0);
    return file;
}

std::vector<u8> Png(const std::vector<u8>& pixels, u32 width, u32 height, u32 channels)
{
    std::vector<u8> file;
    // The last argument is the row stride; the rows are packed without padding.
    EXPECT_NE(stbi_write_png_to_func(AppendBytes, &file, static_cast<int>(width), static_cast<int>(height),
                                     static_cast<int>(channels), pixels.data(), static_cast<int>(width * channels)),
              0);
    return file;
}

// Starts graphics for each test and owns the one texture loaded last. Load drops the previous
// texture first, so a test may load repeatedly, and a null m_texture after a refusal means that
// the refused load produced nothing.
class CImageFileTextureTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
    }
    void TearDown() override
    {
        // Has to come before the base TearDown, which counts the device objects still alive.
        SafeRelease(&m_texture);
        CNullGraphicsTest::TearDown();
    }
    GsResult Load(const std::vector<u8>& file)
    {
        SafeRelease(&m_texture);
        return LoadTextureFromImageMemory(gContext.device, file.data(), file.size(), &m_texture);
    }
    // Without a texture the description keeps its initial values, so a failed load shows as a
    // mismatch and not as a null access.
    SGsTextureDesc Desc() const
    {
        SGsTextureDesc desc{};
        if (m_texture != nullptr)
            m_texture->GetTextureDesc(&desc);
        return desc;
    }
    // Needs a loaded texture, so tests assert the result of Load before they call this.
    const std::vector<u8>& Texels() const { return *CGsNullPlatform::TextureBytes(m_texture); }

    IGsResource* m_texture = nullptr;
};

// A source that cannot be used as it is gets widened: Bgr24 becomes Rgba32 at 32 bits and Rgb48
// becomes Rgba64. Gray8, Bgra32 and Alpha8 stay as they are. The two refused sources return
// different codes.
TEST(ImageFileFormatTest, TheTablesChooseTheTextureFormat)
{
    struct SCase
    {
        EPF source;
        GsResult result;
        u32 format;
        EPF wanted;
        u32 bits;
    } const cases[] = {
        {EPF::Bgr24, kGsOk, 28, EPF::Rgba32, 32},          {EPF::Gray8, kGsOk, 61, EPF::Gray8, 8},
        {EPF::Bgra32, kGsOk, 87, EPF::Bgra32, 32},         {EPF::Indexed8, kGsOk, 28, EPF::Rgba32, 32},
        {EPF::BlackWhite, kGsOk, 61, EPF::Gray8, 8},       {EPF::Rgb48, kGsOk, 11, EPF::Rgba64, 64},
        {EPF::RgbHalf48, kGsOk, 10, EPF::RgbaHalf64, 64},  {EPF::Rgbe32, kGsOk, 2, EPF::RgbaFloat128, 128},
        {EPF::CmykAlpha80, kGsOk, 11, EPF::Rgba64, 64},    {EPF::Alpha8, kGsOk, 65, EPF::Alpha8, 8},
        {EPF::RgbFixedPoint96, kGsErrFail, 0, EPF::Unknown, 0},
        {EPF::Unknown, static_cast<GsResult>(0x80070032u), 0, EPF::Unknown, 0},
    };
    for (const SCase& c : cases)
    {
        u32 format = 0, bits = 0;
        EPF wanted = EPF::Unknown;
        EXPECT_EQ(SelectImageTextureFormat(c.source, &format, &wanted, &bits), c.result)
            << static_cast<u32>(c.source);
        // The outputs are not compared after a refusal, so the zeros in those rows are only
        // fillers.
        if (c.result != kGsOk)
            continue;
        EXPECT_EQ(format, c.format) << static_cast<u32>(c.source);
        EXPECT_EQ(wanted, c.wanted) << static_cast<u32>(c.source);
        EXPECT_EQ(bits, c.bits) << static_cast<u32>(c.source);
    }
}

// The longer side is cut to the limit and the other follows, rounded down: at 2048, 3000 × 1000
// gives 1000 × 2048 / 3000 = 682.67, so 682. A side never reaches 0: 40000 × 1 would give 0.41 and
// stays 1. A side equal to the limit, such as 16384, is unchanged.
TEST(ImageFileFormatTest, LargeImagesShrinkToTheFeatureLevelsLimitKeepingTheirShape)
{
    struct SCase
    {
        u32 level, width, height, targetWidth, targetHeight;
    } const cases[] = {
        {kGsFeatureLevel9_3, 3000, 1000, 3000, 1000}, {kGsFeatureLevel9_1, 3000, 1000, 2048, 682},
        {kGsFeatureLevel9_1, 1000, 3000, 682, 2048},  {kGsFeatureLevel10_0, 9000, 9000, 8192, 8192},
        {kGsFeatureLevel11_0, 16384, 100, 16384, 100}, {kGsFeatureLevel11_0, 40000, 1, 16384, 1},
    };
    for (const SCase& c : cases)
    {
        u32 w = 0, h = 0;
        GetImageTargetSize(c.level, c.width, c.height, &w, &h);
        EXPECT_EQ(w, c.targetWidth) << c.width << "×" << c.height;
        EXPECT_EQ(h, c.targetHeight) << c.width << "×" << c.height;
    }
}

// A width of 5 makes rows of 15 bytes, which the bitmap pads to 16, so the loader must skip the
// padding as well as restore channel and row order. The table gives 28 for this source; the loaded
// texture has the sRGB counterpart, 29.
TEST_F(CImageFileTextureTest, ATwentyFourBitBitmapBecomesAnOpaqueSrgbRgbaTexture)
{
    const u32 w = 5, h = 3;
    const std::vector<u8> rgb = Pattern(w, h, 3);
    ASSERT_EQ(Load(Bmp(rgb, w, h, 3)), kGsOk);
    const SGsTextureDesc desc = Desc();
    EXPECT_EQ(desc.format, 29u);
    EXPECT_EQ(desc.width, w);
    EXPECT_EQ(desc.height, h);
    EXPECT_EQ(desc.mipLevels, 1u);
    EXPECT_EQ(desc.usage, kGsUsageImmutable);
    EXPECT_EQ(desc.bindFlags, kGsBindShaderResource);
    const std::vector<u8>& texels = Texels();
    ASSERT_EQ(texels.size(), static_cast<u64>(w) * h * 4);
    // Source pixels take 3 bytes and texels 4: for p = 1, texel bytes 4 to 6 must equal source
    // bytes 3 to 5, and byte 7 is the added alpha.
    for (u64 p = 0; p < static_cast<u64>(w) * h; ++p)
    {
        EXPECT_EQ(texels[p * 4 + 0], rgb[p * 3 + 0]) << p;
        EXPECT_EQ(texels[p * 4 + 1], rgb[p * 3 + 1]) << p;
        EXPECT_EQ(texels[p * 4 + 2], rgb[p * 3 + 2]) << p;
        EXPECT_EQ(texels[p * 4 + 3], 255) << p;
    }
}

// Grey keeps the table's format 61, while the image with alpha moves from 87 to its sRGB
// counterpart, 91.
TEST_F(CImageFileTextureTest, GreyImagesKeepOneByteAndAlphaImagesBecomeBgra)
{
    const std::vector<u8> grey = Pattern(7, 2, 1);
    ASSERT_EQ(Load(Png(grey, 7, 2, 1)), kGsOk);
    EXPECT_EQ(Desc().format, 61u);
    EXPECT_EQ(Texels(), grey);

    const std::vector<u8> rgba = Pattern(3, 3, 4);
    ASSERT_EQ(Load(Png(rgba, 3, 3, 4)), kGsOk);
    EXPECT_EQ(Desc().format, 91u);
    const std::vector<u8>& texels = Texels();
    ASSERT_EQ(texels.size(), rgba.size());
    // Red and blue change places: texel byte 0 is source byte 2, and texel byte 2 is source byte
    // 0.
    for (u64 p = 0; p < rgba.size(); p += 4)
    {
        EXPECT_EQ(texels[p], rgba[p + 2]);
        EXPECT_EQ(texels[p + 2], rgba[p]);
        EXPECT_EQ(texels[p + 3], rgba[p + 3]);
    }
}

TEST_F(CImageFileTextureTest, WithoutTwoDimensionalSupportTheTextureIsPlainRgba)
{
    const std::vector<u8> grey = Pattern(4, 4, 1);
    // With the support query failing, grey is not kept at one byte: each value is repeated over
    // the colour channels with alpha 255, so 16 pixels fill 64 bytes. The format is 28, without
    // sRGB.
    m_null.FailCall("CheckFormatSupport", 1, kGsErrFail);
    ASSERT_EQ(Load(Png(grey, 4, 4, 1)), kGsOk);
    EXPECT_EQ(Desc().format, 28u);
    const std::vector<u8>& texels = Texels();
    ASSERT_EQ(texels.size(), 64u);
    for (u64 p = 0; p < 16; ++p)
    {
        EXPECT_EQ(texels[p * 4], grey[p]);
        EXPECT_EQ(texels[p * 4 + 1], grey[p]);
        EXPECT_EQ(texels[p * 4 + 3], 255);
    }
}

TEST_F(CImageFileTextureTest, AnImageAboveTheLimitIsScaledWithABoxFilter)
{
    // SetUp has already started the device, so the load itself must see the new level for the
    // limit of 2048 to apply.
    m_null.SetFeatureLevel(kGsFeatureLevel9_1);
    // 3000 × 1000 grey, left half 0 and right half 200: scaled to 2048 × 682 with the halves kept.
    std::vector<u8> grey(3000 * 1000);
    for (u32 y = 0; y < 1000; ++y)
        for (u32 x = 0; x < 3000; ++x)
            grey[y * 3000 + x] = x < 1500 ? 0 : 200;
    ASSERT_EQ(Load(Png(grey, 3000, 1000, 1)), kGsOk);
    const SGsTextureDesc desc = Desc();
    EXPECT_EQ(desc.width, 2048u);
    EXPECT_EQ(desc.height, 682u);
    const std::vector<u8>& texels = Texels();
    // The edge between the halves moves from column 1500 to 1500 × 2048 / 3000 = 1024. Columns 10
    // and 2000 lie far from it, so the filter averages equal pixels there and the values stay
    // exact.
    EXPECT_EQ(texels[100 * 2048 + 10], 0);
    EXPECT_EQ(texels[100 * 2048 + 2000], 200);
}

// Covers bytes of no known format, a PNG cut in half, a null device, a null path and a missing
// file. Null arguments have their own code; the other cases return kGsErrFail.
TEST_F(CImageFileTextureTest, FilesThatDoNotDecodeAreRefused)
{
    IGsResource* texture = nullptr;
    const std::vector<u8> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_EQ(Load(junk), kGsErrFail);
    std::vector<u8> cut = Png(Pattern(8, 8, 3), 8, 8, 3);
    cut.resize(cut.size() / 2);
    EXPECT_EQ(Load(cut), kGsErrFail);
    EXPECT_EQ(m_texture, nullptr);
    EXPECT_EQ(LoadTextureFromImageMemory(nullptr, junk.data(), junk.size(), &texture), kGsErrInvalidArg);
    EXPECT_EQ(LoadTextureFromImageFile(gContext.device, nullptr, &texture), kGsErrInvalidArg);
    EXPECT_EQ(LoadTextureFromImageFile(gContext.device, "/nonexistent/picture.png", &texture), kGsErrFail);
    EXPECT_EQ(m_null.CountCalls("CreateTexture"), 0u);
}

TEST_F(CImageFileTextureTest, JpegsWithHuffmanTablesOfMoreThan256SymbolsAreRefused)
{
    std::vector<u8> jpeg;
    const std::vector<u8> rgb = Pattern(8, 8, 3);
    ASSERT_NE(stbi_write_jpg_to_func(AppendBytes, &jpeg, 8, 8, 3, rgb.data(), 90), 0);
    // The untouched file must load, so that the later refusal can only come from the changed
    // table.
    ASSERT_EQ(Load(jpeg), kGsOk);
    EXPECT_EQ(Desc().format, 29u);
    // The decoder would copy 16 × 255 symbols into room for 256.
    u64 table = 0;
    // Finds the first FF C4 marker, which opens a Huffman table segment.
    while (table + 1 < jpeg.size() && !(jpeg[table] == 0xFF && jpeg[table + 1] == 0xC4))
        ++table;
    ASSERT_LT(table + 21, jpeg.size());
    // Two marker bytes, two length bytes and one table id come first, so the 16 counts of codes
    // per length lie at offsets 5 to 20.
    for (u64 i = 0; i < 16; ++i)
        jpeg[table + 5 + i] = 255;
    EXPECT_EQ(Load(jpeg), kGsErrFail);
    EXPECT_EQ(m_texture, nullptr);
    // Fill bytes before the start of the image do not hide it.
    jpeg.insert(jpeg.begin(), 5, 0xFF);
    EXPECT_EQ(Load(jpeg), kGsErrFail);
}

TEST_F(CImageFileTextureTest, JpegsWhoseScansSelectHuffmanTablesNeverDefinedAreRefused)
{
    // The writer defines DC and AC tables 0 and 1; a scan's component selecting table 3 would decode with a table
    // no segment filled in.
    std::vector<u8> jpeg;
    const std::vector<u8> rgb = Pattern(16, 16, 3);
    ASSERT_NE(stbi_write_jpg_to_func(AppendBytes, &jpeg, 16, 16, 3, rgb.data(), 90), 0);
    u64 scan = 0;
    // Finds FF DA, the start of the scan. The component count is at offset 4, followed by a pair
    // of id and table selector for each component, so the selectors are at 6, 8 and 10.
    while (scan + 1 < jpeg.size() && !(jpeg[scan] == 0xFF && jpeg[scan + 1] == 0xDA))
        ++scan;
    ASSERT_LT(scan + 10, jpeg.size());
    ASSERT_EQ(jpeg[scan + 4], 3u) << "three components in the scan";
    struct SCase
    {
        u32 component;
        u8 selectors; // DC table << 4 | AC table
        GsResult result;
    };
    // The first row picks tables the writer defines and must load. The others name an undefined
    // table: 0x31 only for DC, 0x13 only for AC, 0x20 for DC in component 0, and 0x44 for both.
    const SCase cases[] = {
        {1, 0x11, kGsOk}, {1, 0x31, kGsErrFail}, {1, 0x13, kGsErrFail}, {0, 0x20, kGsErrFail}, {2, 0x44, kGsErrFail}};
    for (const SCase& c : cases)
    {
        // Each case changes a fresh copy, so an earlier selector cannot affect a later result.
        std::vector<u8> changed = jpeg;
        changed[scan + 6 + 2 * c.component] = c.selectors;
        EXPECT_EQ(Load(changed), c.result) << c.component << " " << u32{c.selectors};
        EXPECT_EQ(m_texture == nullptr, c.result != kGsOk);
    }
}

TEST_F(CImageFileTextureTest, AFileOnDiskLoadsLikeItsBytes)
{
    const std::vector<u8> rgb = Pattern(2, 2, 3);
    const std::vector<u8> file = Bmp(rgb, 2, 2, 3);
    CScratchFolder folder;
    const std::string path = folder / "picture.bmp";
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the load. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    ASSERT_EQ(LoadTextureFromImageFile(gContext.device, path.c_str(), &m_texture), kOk);
    EXPECT_EQ(Desc().format, 29u);
    // Byte 4 is the red of the second texel, and byte 3 is the red of the second source pixel.
    EXPECT_EQ(Texels()[4], rgb[3]);
}
} // namespace
} // namespace NZyrEngine
