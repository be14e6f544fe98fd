/*
 * Checks that the texture creation functions produce the right formats, view dimensions, usages,
 * bind flags and reported byte sizes. The tests create objects on the null graphics platform, then
 * read back the descriptions it recorded through ViewOf for the view and TextureOf for the
 * resource behind it. Formats are passed as numeric codes, and the expected descriptions show what
 * a code turns into. Views and textures handed out belong to the test, which releases them before
 * it ends. Sizes are worked out by hand from texels, mips, slices and samples.
 */
#include "gs/engine_formats.h"
#include "gs/gpu_textures.h"
#include "gs/tests/gs_test_support.h"

using namespace NZyrEngine;

namespace
{
class GpuTexturesTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
    }

    // The expected kind is checked here so that callers can't compare a depth view's description
    // against shader view values by mistake. A mismatch is reported but doesn't stop the test, and
    // the description is still returned.
    static SGsTextureViewDesc ViewOf(IGsView* view, EGsViewKind expectedKind = EGsViewKind::ShaderResource)
    {
        SGsTextureViewDesc desc{};
        EGsViewKind kind{};
        EXPECT_TRUE(CGsNullPlatform::TextureViewDesc(view, &desc, &kind));
        EXPECT_EQ(kind, expectedKind);
        return desc;
    }
    static SGsTextureDesc TextureOf(IGsView* view)
    {
        IGsResource* resource = nullptr;
        // GetResource hands out a reference, so it is dropped below once the description has been
        // copied. Without that Release the texture would outlive its view and upset live object
        // counts.
        view->GetResource(&resource);
        SGsTextureDesc desc{};
        resource->GetTextureDesc(&desc);
        resource->Release();
        return desc;
    }
};

TEST_F(GpuTexturesTest, CubesGetCubeOrCubeArrayViews)
{
    struct SCase
    {
        u32 cubes;
        u8 forceArray;
        EGsViewDimension dimension;
    };
    // One cube gives a plain cube view, and either a second cube or the force flag turns it into a
    // cube array. The third case shows that an array view can hold a single cube.
    for (const SCase& c : {SCase{1, 0, EGsViewDimension::TextureCube}, SCase{2, 0, EGsViewDimension::TextureCubeArray},
                           SCase{1, 1, EGsViewDimension::TextureCubeArray}})
    {
        IGsView* view = nullptr;
        u64 size = 0;
        CreateCubeTexture(&view, 16, 9, 1, nullptr, &size, c.cubes, c.forceArray);
        ASSERT_NE(view, nullptr);
        const SGsTextureViewDesc desc = ViewOf(view);
        EXPECT_EQ(desc.dimension, c.dimension) << c.cubes;
        // The view counts whole cubes while the texture counts faces: two cubes give a slice count
        // of 2 and an array size of 12.
        EXPECT_EQ(desc.sliceCount, c.cubes);
        EXPECT_EQ(TextureOf(view).arraySize, 6 * c.cubes);
        EXPECT_EQ(TextureOf(view).miscFlags & kGsMiscTextureCube, kGsMiscTextureCube);
        // For one cube this is 16 × 16 texels of 4 bytes over 6 faces, 6144 bytes; two cubes
        // double it to 12288.
        EXPECT_EQ(size, 16u * 16 * 4 * 6 * c.cubes);
        view->Release();
    }
}

TEST_F(GpuTexturesTest, SrgbCodesAreMadeTypelessAndViewedInTheirFormat)
{
    IGsView* view = nullptr;
    u64 size = 0;
    CreateTexture2D(&view, 8, 8, &size, 13, 1, 0, 1, 0, 1, 0, 0, 0, 0, nullptr);
    ASSERT_NE(view, nullptr);
    // The typeless texture lets views with different interpretations share the memory; the sRGB
    // conversion is chosen by the view's format alone.
    EXPECT_EQ(TextureOf(view).format, GsFormat::R8G8B8A8Typeless);
    EXPECT_EQ(ViewOf(view).format, GsFormat::R8G8B8A8UnormSrgb);
    EXPECT_EQ(ViewOf(view).dimension, EGsViewDimension::Texture2D);
    view->Release();
    // A multisampled array, and a plain array.
    CreateTexture2D(&view, 8, 8, &size, 9, 1, 0, 1, 0, 3, 0, 0, 2, 0, nullptr);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(ViewOf(view).dimension, EGsViewDimension::Texture2DMultisampleArray);
    // 8 × 8 texels of 4 bytes, times 4 samples, times 3 slices makes 3072 bytes. The sample
    // setting passed was 2, so the size grows by 4 and not by 2.
    EXPECT_EQ(size, 8u * 8 * 4 * 4 * 3);
    view->Release();
    CreateTexture2D(&view, 8, 8, &size, 9, 4, 0, 0, 0, 2, 0, 0, 0, 0, nullptr);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(ViewOf(view).dimension, EGsViewDimension::Texture2DArray);
    EXPECT_EQ(ViewOf(view).mipCount, 4u);
    // Mips of 8, 4, 2 and 1 texels a side add up to 85 texels, so two slices of 4 bytes a texel
    // take 680 bytes.
    EXPECT_EQ(size, (64u + 16 + 4 + 1) * 4 * 2);
    view->Release();
}

TEST_F(GpuTexturesTest, SubresourceDataWalksMipsAndSlices)
{
    // BC1 256 × 256 with 9 mips: rows of 64 blocks of 8 bytes.
    static u8 block[2 * 65536];
    const std::vector<SGsSubresourceData> bc = FillSubresourceData(block, 256, 256, 9, 1, 49);
    ASSERT_EQ(bc.size(), 9u);
    EXPECT_EQ(bc[0].rowPitch, 512u);
    // The second mip starts after 64 rows of blocks at 512 bytes a row, which is 32768 bytes.
    EXPECT_EQ(static_cast<const u8*>(bc[1].data) - block, 32768);
    EXPECT_EQ(bc[8].rowPitch, 8u) << "a 1 × 1 mip is still one block";
    // Two mips and two slices give four entries, ordered slice by slice with the mips of a slice
    // next to each other. Mip 0 is 4 × 2 texels, 32 bytes, and mip 1 is 2 × 1 texels, 8 bytes, so
    // the second slice begins at byte 40.
    const std::vector<SGsSubresourceData> plain = FillSubresourceData(block, 4, 2, 2, 2, 9);
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_EQ(plain[0].rowPitch, 16u);
    EXPECT_EQ(plain[1].rowPitch, 8u);
    EXPECT_EQ(static_cast<const u8*>(plain[2].data) - block, 32 + 8) << "the second slice after both mips";
    IGsView* view = nullptr;
    u64 size = 0;
    CreateTexture2D(&view, 256, 256, &size, 49, 9, 0, 0, 0, 1, 0, 0, 0, 0, block);
    ASSERT_NE(view, nullptr);
    // With its contents supplied at creation, this texture is made immutable, so it can't be
    // updated afterwards.
    EXPECT_EQ(TextureOf(view).usage, kGsUsageImmutable);
    view->Release();
}

TEST_F(GpuTexturesTest, AShaderReadableDepthBufferWithoutStencil)
{
    IGsView* dsv = nullptr;
    IGsView* depth = nullptr;
    IGsView* stencil = nullptr;
    // Starts as a non-null marker so that the null check further down proves the function wrote to
    // it.
    void* unused = reinterpret_cast<void*>(1);
    IGsView* readOnly[3] = {};
    u64 size = 0;
    CreateDepthBuffer(&dsv, 32, 16, 1, &depth, &stencil, &unused, readOnly, &size, 65, 1, 0, 0, "shadow");
    ASSERT_NE(dsv, nullptr);
    // One typeless texture serves both uses: the depth view reads it as D32Float and the shader
    // view as R32Float. A texture created directly in a depth format couldn't take the shader
    // view.
    EXPECT_EQ(TextureOf(dsv).format, GsFormat::R32Typeless);
    EXPECT_EQ(ViewOf(dsv, EGsViewKind::DepthStencil).format, GsFormat::D32Float);
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(ViewOf(depth).format, GsFormat::R32Float);
    EXPECT_EQ(stencil, nullptr);
    EXPECT_EQ(unused, nullptr);
    // The entries are read-only for depth and stencil, for depth, and for stencil, in that order.
    // This format has no stencil, so the stencil flag drops out: the first two become equal and
    // the last has no flags, though a view is still made for it.
    const u32 flags[3] = {kGsDepthViewReadOnlyDepth, kGsDepthViewReadOnlyDepth, 0};
    for (u32 i = 0; i < 3; ++i)
    {
        ASSERT_NE(readOnly[i], nullptr);
        EXPECT_EQ(ViewOf(readOnly[i], EGsViewKind::DepthStencil).flags, flags[i]) << i;
    }
    EXPECT_EQ(size, 32u * 16 * 4);
    // Takes the buffer's bytes back off the size and clears the read-only entries. The shader view
    // is not among its arguments, so the test releases that one itself.
    ReleaseDepthBuffer(&dsv, readOnly, &size);
    depth->Release();
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(readOnly[2], nullptr);
}

TEST_F(GpuTexturesTest, DepthBuffersWithStencilAndSharedReadOnlyViews)
{
    IGsView* dsv = nullptr;
    IGsView* depth = nullptr;
    IGsView* stencil = nullptr;
    IGsView* readOnly[3] = {};
    u64 size = 0;
    CreateDepthBuffer(&dsv, 8, 8, 2, &depth, &stencil, nullptr, readOnly, &size, 66, 1, 0, 0, nullptr);
    ASSERT_NE(dsv, nullptr);
    // Depth and stencil share this typeless format, and the stencil shader view picks out the
    // stencil bits with X32TypelessG8X24Uint. Two slices make the depth view an array view.
    EXPECT_EQ(TextureOf(dsv).format, GsFormat::R32G8X24Typeless);
    EXPECT_EQ(ViewOf(dsv, EGsViewKind::DepthStencil).dimension, EGsViewDimension::Texture2DArray);
    ASSERT_NE(stencil, nullptr);
    EXPECT_EQ(ViewOf(stencil).format, GsFormat::X32TypelessG8X24Uint);
    // With a stencil present, the first entry protects both planes and the third protects stencil
    // alone, leaving depth writable.
    EXPECT_EQ(ViewOf(readOnly[0], EGsViewKind::DepthStencil).flags,
              kGsDepthViewReadOnlyDepth | kGsDepthViewReadOnlyStencil);
    EXPECT_EQ(ViewOf(readOnly[2], EGsViewKind::DepthStencil).flags, kGsDepthViewReadOnlyStencil);
    ReleaseDepthBuffer(&dsv, readOnly, &size);
    depth->Release();
    stencil->Release();

    // Shared read-only views are the main view; a buffer nobody reads is made in its depth format.
    CreateDepthBuffer(&dsv, 8, 8, 1, nullptr, nullptr, nullptr, readOnly, &size, 64, 0, 1, 0, nullptr);
    ASSERT_NE(dsv, nullptr);
    EXPECT_EQ(readOnly[0], dsv);
    EXPECT_EQ(readOnly[2], dsv);
    // Counted while the buffer is alive. The main view's pointer also sits in the read-only
    // entries, so the drop of 2 shows that the release copes with these aliases.
    const i64 live = m_null.LiveObjects();
    ReleaseDepthBuffer(&dsv, readOnly, &size);
    EXPECT_EQ(m_null.LiveObjects(), live - 2) << "the view and its texture, once";
    CreateDepthBuffer(&dsv, 8, 8, 1, nullptr, nullptr, nullptr, nullptr, &size, 63, 0, 0, 0, nullptr);
    ASSERT_NE(dsv, nullptr);
    // No shader will read this buffer, so it needs no typeless format and carries no shader
    // resource flag.
    EXPECT_EQ(TextureOf(dsv).format, GsFormat::D16Unorm);
    EXPECT_EQ(TextureOf(dsv).bindFlags, kGsBindDepthStencil);
    ReleaseDepthBuffer(&dsv, nullptr, &size);
    // A code that is not a depth code makes nothing.
    CreateDepthBuffer(&dsv, 8, 8, 1, nullptr, nullptr, nullptr, nullptr, &size, 9, 0, 0, 0, nullptr);
    EXPECT_EQ(dsv, nullptr);
}

TEST_F(GpuTexturesTest, ThreeDimensionalTexturesNeedDataUnlessTheGpuWritesThem)
{
    IGsView* view = nullptr;
    u64 size = 0;
    CreateTexture3D(&view, 8, 4, 2, &size, 2, 9, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(view, nullptr) << "immutable without data";
    // Mip 0 holds 8 × 4 × 2 texels, 256 bytes, and mip 1 holds 4 × 2 × 1 texels, 32 bytes. Depth
    // halves along with width and height, giving 288 bytes in all.
    std::vector<u8> data(8 * 4 * 2 * 4 + 4 * 2 * 1 * 4, 3);
    CreateTexture3D(&view, 8, 4, 2, &size, 2, 9, 0, 0, 0, 0, data.data());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(ViewOf(view).dimension, EGsViewDimension::Texture3D);
    EXPECT_EQ(TextureOf(view).depth, 2u);
    EXPECT_EQ(TextureOf(view).usage, kGsUsageImmutable);
    view->Release();
    // Asking for unordered access switches the texture to default usage, so it may start without
    // data and be filled by the GPU.
    CreateTexture3D(&view, 8, 4, 2, &size, 1, 35, 0, 0, 1, 0, nullptr);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(TextureOf(view).usage, kGsUsageDefault);
    EXPECT_EQ(TextureOf(view).bindFlags, kGsBindShaderResource | kGsBindUnorderedAccess);
    view->Release();
}

TEST_F(GpuTexturesTest, StagingAndReadbackTextures)
{
    IGsResource* readback = nullptr;
    u32 pitch = 0;
    CreateReadbackTexture(&readback, 100, 10, &pitch, 9);
    ASSERT_NE(readback, nullptr);
    // 100 texels of 4 bytes make a row of 400 bytes, reported so that the caller can step through
    // the mapped rows.
    EXPECT_EQ(pitch, 400u);
    SGsTextureDesc desc{};
    readback->GetTextureDesc(&desc);
    EXPECT_EQ(desc.usage, kGsUsageStaging);
    EXPECT_EQ(desc.cpuAccess, kGsCpuAccessRead);
    readback->Release();
    IGsResource* staging = nullptr;
    CreateStagingTexture(&staging, 4, 4, 15);
    ASSERT_NE(staging, nullptr);
    staging->GetTextureDesc(&desc);
    EXPECT_EQ(desc.format, GsFormat::B8G8R8A8Typeless);
    // Staging textures are written by the CPU, where readback textures are read by it; mapping one
    // the other way would not match its access flags.
    EXPECT_EQ(desc.cpuAccess, kGsCpuAccessWrite);
    staging->Release();
    // Size 0 and an unknown format make nothing.
    IGsView* view = nullptr;
    // The null size pointer is accepted here, so callers that don't track memory can leave it out.
    CreateTexture2D(&view, 0, 4, nullptr, 9, 1, 0, 1, 0, 1, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(view, nullptr);
    CreateTexture2D(&view, 4, 4, nullptr, 67, 1, 0, 1, 0, 1, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(view, nullptr);
}
} // namespace
