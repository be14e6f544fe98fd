/*
 * Loads texture assets on the null device and compares the texels that arrive there with the mips
 * they were built from. An asset carries an image of its smallest mips, and the larger ones come
 * from a raw packfile that the tests put where the resource loader resolves it. The streaming
 * flags set before Load decide whether the image stays in pool memory and whether a packfile error
 * ends the load. With the image kept, further tests grow or shrink it and install the result in
 * the resource. The last two tests work on DDS headers alone, without the fixture.
 */
#include "gs_asset_test_support.h"

#include "gs/engine_formats.h"
#include "gs/gpu_memory_pool.h"
#include "gs/gpu_textures.h"
#include "gs/texture_image.h"
#include "gs/texture_resource.h"

#include <cstdio>
#include <cstring>

using namespace NZyrEngine;

namespace
{
const CSymbol64 kTextureAsset = AssetSym("textures/checker");

std::vector<u8> Pattern(u32 width, u32 height)
{
    // Widened before multiplying, so the size is computed in 64 bits. The bytes begin 7, 20, 33,
    // 46.
    std::vector<u8> rgba(static_cast<u64>(width) * height * 4);
    for (u64 i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<u8>(i * 13 + 7);
    return rgba;
}

class TextureResourceTest : public CGraphicsAssetTest
{
protected:
    void TearDown() override
    {
        // Unloaded before the base class ends the graphics set-up that the view and the pool block
        // came from. Tests with a failed load, or with an Unload of their own, pass here too, so
        // this call must cope with an empty resource.
        m_asset.resource.Unload();
        CGraphicsAssetTest::TearDown();
    }
    // Writes the raw packfile of the asset where the resource loader finds it.
    void WritePackfile(CSymbol64 asset, const CGfxBytes& bytes)
    {
        char path[kPathCapacity];
        const CSymbol64 type =
            MakeAssetTypeSymbol(CSymbol64(CSymbol64::HashString("RawTexturePackfile")), kAssetVariantPrimary);
        // A failed ASSERT leaves only this helper. The test carries on, and its load then fails
        // for want of the packfile.
        ASSERT_EQ(CResourceLoader::ResolveAssetPath(type, asset, path), kOk);
        // The resolved path can hold backslashes, while the search for the last '/' and mkdir
        // below need forward ones.
        for (char& c : path)
            c = c == '\\' ? '/' : c;
        const std::string folder = std::string(path).substr(0, std::string(path).rfind('/'));
        ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
        FILE* file = std::fopen(path, "wb");
        ASSERT_NE(file, nullptr) << path;
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    // An 8 × 8 RGBA8 texture of 4 mips whose initial image holds the initial smallest ones.
    SLoadedAsset<CGTextureResource>& Checker(u32 initial, CGfxBytes* packfile)
    {
        const std::vector<u8> rgba = Pattern(8, 8);
        // With initial 2 the image holds the 2 × 2 and 1 × 1 mips, and the 8 × 8 and 4 × 4 ones
        // have to come from the packfile. m_texture keeps the source mips, largest first, for the
        // comparisons.
        m_texture = MakeRgba8Texture(rgba.data(), 8, 8, 4, initial);
        WriteTexture(m_texture, &m_asset.primary, &m_asset.gpu, packfile);
        return m_asset;
    }
    const std::vector<u8>* TexelsOf(IGsView* view)
    {
        IGsResource* texture = nullptr;
        // GetResource adds a reference, which is given back below. The returned bytes therefore
        // last only as long as the view keeps its texture.
        view->GetResource(&texture);
        const std::vector<u8>* bytes = CGsNullPlatform::TextureBytes(texture);
        texture->Release();
        return bytes;
    }

    SGfxTexture m_texture;
    SLoadedAsset<CGTextureResource> m_asset;
};

TEST_F(TextureResourceTest, MissingMipsComeFromTheRawPackfileAndTheImageBlockIsGivenBack)
{
    CGfxBytes packfile;
    Checker(2, &packfile);
    WritePackfile(CSymbol64(0x1234), packfile);
    // Counted before the load, so that equality afterwards shows the block used to assemble the
    // image was returned.
    const u64 blocks = gContext.memorypool->GetLiveBlockCount();
    ASSERT_EQ(m_asset.Load(), kOk);
    CGTextureResource& texture = m_asset.resource;
    EXPECT_EQ(texture.GetResidentMips(), 4u);
    EXPECT_EQ(texture.GetWidth(), 8u);
    EXPECT_TRUE(texture.IsComplete());
    EXPECT_EQ(texture.GetImage(), nullptr) << "with streaming off no image stays";
    EXPECT_EQ(gContext.memorypool->GetLiveBlockCount(), blocks);
    ASSERT_NE(texture.GetView(), nullptr);
    // Device mip 0 (the full-size image) holds the packfile's 8 × 8 texels, then the smaller mips follow.
    const std::vector<u8>* texels = TexelsOf(texture.GetView());
    ASSERT_NE(texels, nullptr);
    // 340 bytes for the four mips. The 1 × 1 mip starts at 256 + 64 + 16 = 336.
    ASSERT_EQ(texels->size(), 4u * (64 + 16 + 4 + 1));
    EXPECT_EQ(std::memcmp(texels->data(), m_texture.mips[0].data(), 256), 0);
    EXPECT_EQ(std::memcmp(texels->data() + 256 + 64 + 16, m_texture.mips[3].data(), 4), 0);
    texture.Unload();
    EXPECT_EQ(texture.GetView(), nullptr);
}

TEST_F(TextureResourceTest, ACompleteInitialImageNeverOpensThePackfile)
{
    // No packfile written and missing mips fatal: any attempt to read it would fail the load.
    CGfxBytes packfile;
    Checker(4, &packfile);
    ASSERT_EQ(m_asset.Load(), kOk);
    EXPECT_EQ(m_asset.resource.GetResidentMips(), 4u);
}

TEST_F(TextureResourceTest, AResourceMadeAroundAViewLoadsNothing)
{
    IGsView* view = nullptr;
    u64 size = 0;
    CreateTexture2D(&view, 4, 4, &size, kEngineFormatR8G8B8A8Unorm, 1, 0, 0, 0, 1, 0, 0, 0, 0, nullptr);
    ASSERT_NE(view, nullptr);
    {
        CGTextureResource texture{CGTextureResourceInit(view)};
        // Empty streams: a Load that tried to read a header from them could not succeed.
        CMemStream empty[kAssetVariantCount];
        EXPECT_EQ(texture.Load(empty), kOk);
        EXPECT_EQ(texture.GetView(), view);
        EXPECT_EQ(texture.GetHeader(), nullptr);
    }
    // The resource is gone by now, and the caller's own reference to the view is still there to be
    // released.
    SafeRelease(&view);
}

TEST_F(TextureResourceTest, WithTheGamesSettingsAnUnreadablePackfileKeepsTheInitialMips)
{
    // The raw packfile type is not registered: the path cannot be resolved.
    ReleaseAssetTypePaths(CSymbol64(CSymbol64::HashString("RawTexturePackfile")), kAssetVariantPrimary);
    // The first flag turns streaming on, the second makes load errors fatal. With both 0 the error
    // is logged and the load succeeds with the 2 × 2 and 1 × 1 mips.
    SetTextureStreaming(0, 0);
    CGfxBytes packfile;
    Checker(2, &packfile);
    ASSERT_EQ(m_asset.Load(), kOk);
    EXPECT_EQ(m_asset.resource.GetResidentMips(), 2u);
    EXPECT_EQ(m_asset.resource.GetWidth(), 2u);
    EXPECT_NE(m_asset.resource.GetView(), nullptr);
    EXPECT_TRUE(Logged(kLogError, "wasn't registered with CFileTypes")) << "reported at level 8";

    // With load errors fatal the same error ends the load and nothing stays.
    SetTextureStreaming(0, 1);
    // A second resource made from the same bytes, so the one loaded above is left alone.
    SLoadedAsset<CGTextureResource> fatal;
    fatal.primary = m_asset.primary;
    fatal.gpu = m_asset.gpu;
    const u64 blocks = gContext.memorypool->GetLiveBlockCount();
    EXPECT_TRUE(IsError(fatal.Load(), kCodeError, "wasn't registered with CFileTypes"));
    EXPECT_EQ(fatal.resource.GetView(), nullptr);
    EXPECT_EQ(gContext.memorypool->GetLiveBlockCount(), blocks);
    // Undoes the release at the top, because the type table is not part of this test's own
    // objects.
    AddAssetTypePaths(CSymbol64(CSymbol64::HashString("RawTexturePackfile")), kAssetVariantPrimary,
                      kRawTexturePackfileVersion);
}

TEST_F(TextureResourceTest, PackfileRangesPastTheFileFailWithADataError)
{
    CGfxBytes packfile;
    Checker(2, &packfile);
    // The largest mip is last in the packfile, so one missing byte hits it. Mips are numbered from
    // the smallest here: 1 × 1 is mip 0 and 8 × 8 is mip 3.
    packfile.resize(packfile.size() - 1);
    WritePackfile(CSymbol64(0x1234), packfile);
    EXPECT_TRUE(IsError(m_asset.Load(), kDataError, "mip 3", "past the end of its raw packfile"));
    EXPECT_EQ(m_asset.resource.GetView(), nullptr);
}

TEST_F(TextureResourceTest, AnUnreadablePackfileFailsWithADataError)
{
    CGfxBytes packfile;
    Checker(2, &packfile);
    // A folder where the file should be.
    WritePackfile(CSymbol64(0x1234), packfile);
    char path[kPathCapacity];
    ASSERT_EQ(CResourceLoader::ResolveAssetPath(MakeAssetTypeSymbol(AssetSym("RawTexturePackfile"), 0),
                                                CSymbol64(0x1234), path),
              kOk);
    for (char& c : path)
        c = c == '\\' ? '/' : c;
    std::remove(path);
    ASSERT_EQ(std::system(("mkdir -p '" + std::string(path) + "'").c_str()), 0);
    EXPECT_TRUE(IsError(m_asset.Load(), kDataError, "cannot be read"));
}

// Damage to the asset's own values: each fails the load with a data error and leaves no pool block.
TEST_F(TextureResourceTest, BadHeadersFailWithADataError)
{
    struct SCase
    {
        const char* name;
        // Where in the primary bytes the four bytes of value go. The offsets are tied to the
        // layout of the stored header, so a change to that layout has to be followed here.
        u64 offset;
        u32 value;
        const char* fragment;
    } const cases[] = {
        {"mip count 17", 204, 17, "mip count 17"},
        {"initial byte size", 232 + 12, 170, "disagrees with its header"},
        {"initial width", 232, 4, "disagrees with its header"},
        {"format", 216, 29, "does not match its header"},
        {"pool cannot give the block", 128, 16u << 20, "out of memory"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CGfxBytes packfile;
        const std::vector<u8> rgba = Pattern(8, 8);
        SLoadedAsset<CGTextureResource> asset;
        WriteTexture(MakeRgba8Texture(rgba.data(), 8, 8, 4, 2), &asset.primary, &asset.gpu, &packfile);
        std::memcpy(asset.primary.data() + c.offset, &c.value, 4);
        if (c.offset == 128)
        {
            // A huge smallest mip, with the initial byte size to match it.
            const u32 bytes = 148 + c.value + 16;
            std::memcpy(asset.primary.data() + 232 + 12, &bytes, 4);
        }
        const u64 blocks = gContext.memorypool->GetLiveBlockCount();
        EXPECT_TRUE(IsError(asset.Load(), kDataError, c.fragment));
        EXPECT_EQ(asset.resource.GetView(), nullptr);
        EXPECT_EQ(gContext.memorypool->GetLiveBlockCount(), blocks);
    }
}

TEST_F(TextureResourceTest, BuiltImagesCarryTheFixedDdsHeaderValues)
{
    // Streaming on keeps the image, so that mips can be added in front of it.
    SetTextureStreaming(1, 1);
    CGfxBytes packfile;
    Checker(2, &packfile);
    ASSERT_EQ(m_asset.Load(), kOk);
    CGTextureResource& texture = m_asset.resource;
    ASSERT_NE(texture.GetImage(), nullptr);
    SGTextureImage image;
    u32 done = 0;
    // Texel bytes of all four mips, 340. The 148 bytes in front are the DDS mark (4), the header
    // (124) and its DX10 extension (20).
    const u32 total = 256 + 64 + 16 + 4;
    ASSERT_EQ(GrowImage(&texture, total, 8, 8, 4, 256, &image, &done), 1u);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(image.dds.size, 124u);
    // Caps, height, width, pixel format, mip count and linear size are the fields declared valid.
    // Pixel format flag 4 says that the four-character code is used.
    EXPECT_EQ(image.dds.flags, 0xA1007u);
    EXPECT_EQ(image.dds.pixelFormat.flags, 4u);
    EXPECT_EQ(std::memcmp(&image.dds.pixelFormat.fourCc, "DX10", 4), 0);
    EXPECT_EQ(image.dds.caps, 0x401008u);
    EXPECT_EQ(image.dds.linearSize, 256u) << "the largest mip of the image built";
    EXPECT_EQ(image.totalSize, total + 148u);
    // The old image (header area and two mips) is the new block's tail.
    EXPECT_EQ(std::memcmp(image.data - 148 + image.totalSize - texture.GetImageSize(), texture.GetImage(),
                          texture.GetImageSize()),
              0);
    // Fill the new mips and finish: the view shows the whole chain.
    u8* at = image.data;
    for (u32 m = 0; m < 2; ++m)
    {
        std::memcpy(at, m_texture.mips[m].data(), m_texture.mips[m].size());
        at += m_texture.mips[m].size();
    }
    // FinishImage has to come after the texels are in place and before InstallImage, which hands
    // the finished image to the resource.
    ASSERT_EQ(image.FinishImage(), kOk);
    texture.InstallImage(image);
    EXPECT_EQ(texture.GetResidentMips(), 4u);
    EXPECT_FALSE(texture.IsComplete());
    EXPECT_EQ(std::memcmp(TexelsOf(texture.GetView())->data(), m_texture.mips[0].data(), 256), 0);
}

TEST_F(TextureResourceTest, ShrinkingDropsTheLargestMipsAndKeepsTheTail)
{
    SetTextureStreaming(1, 1);
    CGfxBytes packfile;
    Checker(4, &packfile);
    ASSERT_EQ(m_asset.Load(), kOk);
    CGTextureResource& texture = m_asset.resource;
    ASSERT_EQ(texture.GetImageSize(), 148u + 256 + 64 + 16 + 4);
    SGTextureImage image;
    u32 done = 0;
    // Keeps 84 texel bytes: the 4 × 4, 2 × 2 and 1 × 1 mips. These are in memory already, so the
    // image comes back with its view made and needs no FinishImage call here.
    ASSERT_EQ(ShrinkImage(&texture, 64 + 16 + 4, 4, 4, 3, 64, &image, &done), 1u);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(std::memcmp(image.data, "DDS ", 4), 0);
    EXPECT_EQ(image.dds.width, 4u);
    EXPECT_EQ(image.dds.linearSize, 64u);
    ASSERT_NE(image.view, nullptr);
    // The 4 × 4 mip is the old image's second.
    EXPECT_EQ(std::memcmp(TexelsOf(image.view)->data(), m_texture.mips[1].data(), 64), 0);
    texture.InstallImage(image);
    EXPECT_EQ(texture.GetResidentMips(), 3u);
    EXPECT_EQ(texture.GetWidth(), 4u);

    // Keeping more than the image holds is refused and changes nothing.
    SGTextureImage refused;
    done = 0;
    EXPECT_EQ(ShrinkImage(&texture, 1u << 30, 4, 4, 3, 64, &refused, &done), 0u);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(refused.view, nullptr);
}

TEST(TextureImageTest, CubesGetMiscFlag4AndArraySize1)
{
    struct SCase
    {
        u32 arraySize;
        u32 cube;
        u32 misc;
        // A cube is one array element whatever size was passed in, as the last case shows: 7
        // becomes 1. Without the cube flag the size is kept.
        u32 array;
    } const cases[] = {{1, 0, 0, 1}, {5, 0, 0, 5}, {1, 1, 4, 1}, {7, 1, 4, 1}};
    for (const SCase& c : cases)
    {
        SGDdsHeader dds;
        SGDdsDx10Header dx10;
        BuildDdsHeaders(16, 16, 5, 1024, c.arraySize, c.cube, 28, &dds, &dx10);
        EXPECT_EQ(dx10.miscFlags, c.misc);
        EXPECT_EQ(dx10.arraySize, c.array);
        EXPECT_EQ(dx10.dimension, 3u);
        EXPECT_EQ(dds.mipCount, 5u);
        EXPECT_EQ(dds.depth, 1u);
    }
}

TEST(TextureImageTest, TheDdsReaderChecksEveryLengthAgainstTheImage)
{
    SGfxTexture texture;
    texture.width = texture.height = 8;
    texture.format = kGfxFormatBc1;
    // BC1 stores each 4 × 4 block in 8 bytes. The 8 × 8 mip has four blocks, and each smaller mip
    // still takes a whole one: 32 + 3 × 8 = 56.
    texture.mips = {CGfxBytes(32, 1), CGfxBytes(8, 2), CGfxBytes(8, 3), CGfxBytes(8, 4)};
    CGfxBytes image = WriteDdsImage(texture, 4);
    SGDdsImageInfo info{};
    const char* why = nullptr;
    ASSERT_TRUE(ReadDdsImage(image.data(), image.size(), &info, &why)) << why;
    EXPECT_EQ(info.texelBytes, 56u);
    EXPECT_FALSE(ReadDdsImage(image.data(), image.size() - 1, &info, &why)) << "one byte short";
    struct SDamage
    {
        u64 offset;
        u32 value;
    } const damages[] = {{0, 0}, {4, 123}, {12, 0}, {4 + 12, 20000}, {4 + 24, 5}, {128 + 4, 99}, {128 + 12, 0}};
    for (const SDamage& d : damages)
    {
        // Each damage goes into a fresh copy, so each refusal has a single cause.
        CGfxBytes bad = image;
        std::memcpy(bad.data() + d.offset, &d.value, 4);
        EXPECT_FALSE(ReadDdsImage(bad.data(), bad.size(), &info, &why)) << "offset " << d.offset;
    }
}
} // namespace
