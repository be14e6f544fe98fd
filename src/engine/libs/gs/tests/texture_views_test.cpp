/*
 * Checks views derived from an existing view: one view per slice for shaders, targets and depth,
 * whole-texture target and unordered-access views, and the mapping of a read-back texture. Each
 * test makes a texture on the null device, derives views from it, then asks CGsNullPlatform what
 * description, kind and name were recorded for them. No pixels are drawn or compared. The tests
 * own what the create calls hand back and release it by hand.
 */
#include "gs/engine_formats.h"
#include "gs/gpu_textures.h"
#include "gs/tests/gs_test_support.h"
#include "gs/texture_views.h"

#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{
class TextureViewsTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
    }
    // Uses EXPECT because a function that returns a value cannot use ASSERT. If the lookup fails,
    // the zeroed description is returned and the caller's own comparisons fail as well.
    static SGsTextureViewDesc ViewOf(IGsView* view, EGsViewKind expectedKind)
    {
        SGsTextureViewDesc desc{};
        EGsViewKind kind{};
        EXPECT_TRUE(CGsNullPlatform::TextureViewDesc(view, &desc, &kind));
        EXPECT_EQ(kind, expectedKind);
        return desc;
    }
};

TEST_F(TextureViewsTest, SliceViewsSeeOneSliceEachInTheirFormatAndAreNamedBySlice)
{
    // An sRGB array of 3 slices and 2 mips, drawable: slices are read in the view's sRGB format.
    IGsView* view = nullptr;
    CreateTexture2D(&view, 8, 8, nullptr, 13, 2, 0, 1, 0, 3, 0, 0, 0, 0, nullptr);
    ASSERT_NE(view, nullptr);
    IGsView* shaderViews[3] = {};
    CreateSliceShaderViews(view, shaderViews, "tex");
    IGsView* targetViews[3] = {};
    // The texture was made with format 13 and the targets ask for 9, so the same texels are read
    // as sRGB but drawn through plain R8G8B8A8Unorm. The null name must leave the debug names
    // empty.
    CreateSliceTargetViews(view, 9, targetViews, nullptr);
    for (u32 slice = 0; slice < 3; ++slice)
    {
        ASSERT_NE(shaderViews[slice], nullptr);
        const SGsTextureViewDesc shader = ViewOf(shaderViews[slice], EGsViewKind::ShaderResource);
        EXPECT_EQ(shader.format, GsFormat::R8G8B8A8UnormSrgb);
        EXPECT_EQ(shader.dimension, EGsViewDimension::Texture2DArray);
        // A shader slice view spans both mips of its slice, while the target view below covers a
        // single mip.
        EXPECT_EQ(shader.mipCount, 2u);
        EXPECT_EQ(shader.firstSlice, slice);
        EXPECT_EQ(shader.sliceCount, 1u);
        EXPECT_EQ(std::string(CGsNullPlatform::ViewDebugName(shaderViews[slice])), "tex_" + std::to_string(slice));
        ASSERT_NE(targetViews[slice], nullptr);
        const SGsTextureViewDesc target = ViewOf(targetViews[slice], EGsViewKind::RenderTarget);
        EXPECT_EQ(target.format, GsFormat::R8G8B8A8Unorm);
        EXPECT_EQ(target.mipCount, 1u);
        EXPECT_EQ(target.firstSlice, slice);
        EXPECT_EQ(std::string(CGsNullPlatform::ViewDebugName(targetViews[slice])), "");
        shaderViews[slice]->Release();
        targetViews[slice]->Release();
    }

    // Depth slices keep the depth-stencil view's format.
    IGsView* depth = nullptr;
    IGsView* readOnly[3] = {};
    CreateDepthBuffer(&depth, 8, 8, 2, nullptr, nullptr, nullptr, readOnly, nullptr, 64, 1, 0, 0, nullptr);
    ASSERT_NE(depth, nullptr);
    IGsView* depthSlices[2] = {};
    CreateSliceDepthViews(depth, depthSlices, "shadow");
    for (u32 slice = 0; slice < 2; ++slice)
    {
        ASSERT_NE(depthSlices[slice], nullptr);
        const SGsTextureViewDesc desc = ViewOf(depthSlices[slice], EGsViewKind::DepthStencil);
        EXPECT_EQ(desc.format, GsFormat::D24UnormS8Uint);
        EXPECT_EQ(desc.firstSlice, slice);
        depthSlices[slice]->Release();
    }
    // The read-only views filled in by CreateDepthBuffer are not checked here, but the same array
    // has to go back so that they are released with the depth view.
    ReleaseDepthBuffer(&depth, readOnly, nullptr);
    view->Release();
}

TEST_F(TextureViewsTest, TargetAndUnorderedViewsFollowTheTexturesShape)
{
    struct SCase
    {
        u32 arraySize;
        u32 sampleIndex;
        EGsViewDimension target;
    };
    for (const SCase& c : {SCase{1, 0, EGsViewDimension::Texture2D}, SCase{4, 0, EGsViewDimension::Texture2DArray},
                           SCase{1, 2, EGsViewDimension::Texture2DMultisample},
                           SCase{2, 1, EGsViewDimension::Texture2DMultisampleArray}})
    {
        // Packs the case into one number for failure messages: 4 slices with sample index 0 gives
        // 40, 2 slices with index 1 gives 21.
        SCOPED_TRACE(c.arraySize * 10 + c.sampleIndex);
        IGsView* view = nullptr;
        // The flag after the array size is on just for sample index 0, the same condition under
        // which an unordered view is expected below.
        CreateTexture2D(&view, 8, 8, nullptr, 9, 1, 0, 1, 0, c.arraySize, c.sampleIndex == 0, 0, c.sampleIndex, 0,
                        nullptr);
        ASSERT_NE(view, nullptr);
        IGsView* target = nullptr;
        // The reverse of the slice test: the texture has format 9 and the view asks for 13, so the
        // view must come out sRGB. CreateViewUAV takes no format and keeps the plain one.
        CreateTargetView(&target, view, 13, "target");
        ASSERT_NE(target, nullptr);
        const SGsTextureViewDesc desc = ViewOf(target, EGsViewKind::RenderTarget);
        EXPECT_EQ(desc.dimension, c.target);
        EXPECT_EQ(desc.format, GsFormat::R8G8B8A8UnormSrgb);
        EXPECT_EQ(desc.sliceCount, c.arraySize);
        EXPECT_EQ(std::string(CGsNullPlatform::ViewDebugName(target)), "target");
        target->Release();
        IGsView* unordered = nullptr;
        CreateViewUAV(&unordered, view, nullptr);
        // Multisampled textures are not bound for unordered access.
        EXPECT_EQ(unordered != nullptr, c.sampleIndex == 0);
        if (unordered != nullptr)
        {
            const SGsTextureViewDesc uav = ViewOf(unordered, EGsViewKind::UnorderedAccess);
            EXPECT_EQ(uav.format, GsFormat::R8G8B8A8Unorm);
            EXPECT_EQ(uav.sliceCount, c.arraySize);
            EXPECT_EQ(uav.mipCount, 1u);
            unordered->Release();
        }
        view->Release();
    }
    IGsView* volume = nullptr;
    CreateTexture3D(&volume, 4, 4, 4, nullptr, 1, 35, 0, 0, 1, 0, nullptr);
    ASSERT_NE(volume, nullptr);
    IGsView* unordered = nullptr;
    CreateViewUAV(&unordered, volume, nullptr);
    ASSERT_NE(unordered, nullptr);
    EXPECT_EQ(ViewOf(unordered, EGsViewKind::UnorderedAccess).dimension, EGsViewDimension::Texture3D);
    unordered->Release();
    volume->Release();
    // No view to start from: nothing made.
    IGsView* none = reinterpret_cast<IGsView*>(1);
    CreateTargetView(&none, nullptr, 9, nullptr);
    EXPECT_EQ(none, nullptr);
}

TEST_F(TextureViewsTest, ReadBackTexturesMapWithTheirRowPitch)
{
    IGsResource* readBack = nullptr;
    u32 rowPitch = 0;
    CreateReadbackTexture(&readBack, 100, 2, &rowPitch, 9);
    ASSERT_NE(readBack, nullptr);
    // 100 texels of 4 bytes each give 400 bytes, with no padding at the end of the row.
    EXPECT_EQ(rowPitch, 400u);
    SGMappedResource holder{readBack};
    u32 mappedPitch = 0;
    void* data = MapForRead(&holder, &mappedPitch);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(mappedPitch, 400u);
    EXPECT_EQ(MapForRead(&holder), nullptr) << "mapped twice";
    UnmapResource(&holder);
    // Mapping works again after the unmap, so UnmapResource must clear the mapped state that made
    // the second MapForRead return null.
    EXPECT_NE(MapForWrite(&holder, nullptr), nullptr);
    UnmapResource(readBack);
    SGMappedResource empty;
    EXPECT_EQ(MapForRead(&empty), nullptr);
    readBack->Release();
}
} // namespace
