// Textures on the offscreen OpenGL device: volumes, unordered access through image units, staging and dynamic
// maps, and the typeless depth families read as depth and stencil.
#include "gs/platform/tests/gl_device_fixture.h"

#include <cmath>
#include <cstring>
#include <thread>

namespace NZyrEngine
{
namespace
{
// Device formats named by the tests.
constexpr u32 kR32G8X24Typeless = 19, kD32S8 = 20, kR32X8X24 = 21, kX32G8X24 = 22;
// Within a depth family the typeless number is the storage a texture is created with, kD… the
// format of its depth-stencil view, and the rest the formats a shader view reads it through.
constexpr u32 kR32Typeless = 39, kD32 = 40, kR32Float = 41;
// Here depth and stencil share a texel, so a shader needs two views of one texture: kR24X8 reads
// the depth and kX24G8 the stencil.
constexpr u32 kR24G8Typeless = 44, kD24S8 = 45, kR24X8 = 46, kX24G8 = 47;
constexpr u32 kR16Typeless = 53, kD16 = 55, kR16Unorm = 56;
constexpr u32 kB8G8R8A8Unorm = 87, kB8G8R8X8Unorm = 88, kA8Unorm = 65;

// Creation failures are recorded with EXPECT, so these helpers return normally and may hand back
// null; a test that cannot go on without the object follows up with ASSERT_NE. Textures and views
// from the Make helpers belong to the caller, who must release them.
class GlTextureTest : public GlDeviceTest
{
protected:
    // Runs a compute shader of one 16-wide group per x that writes count u32 results into the structured buffer at
    // GL storage binding 0 (unordered slot 0); the given views are read at texture slots 0, 1, … (GL bindings of the
    // same numbers) and the images at unordered slots 1, 2, … (GL image units 0, 1, …).
    std::vector<u32> RunCompute(const char* glsl, u32 count, std::vector<IGsView*> views = {},
                                std::vector<IGsView*> images = {})
    {
        // The results buffer takes unordered slot 0, which pushes the images to slots 1 and up.
        // Their GL numbers still start at 0, because GL counts storage buffer bindings and image
        // units separately, so both can use 0 in one shader.
        std::vector<SBlobWriterBinding> bindings = {{2, 0, 0}};
        for (u32 i = 0; i < views.size(); ++i)
            bindings.push_back({1, i, i});
        for (u32 i = 0; i < images.size(); ++i)
            bindings.push_back({2, i + 1, i});
        const std::vector<u8> blob = WriteTestBlob(5, "test_cs", glsl, {}, bindings);
        IGsShader* compute = nullptr;
        EXPECT_EQ(m_device->CreateShader(EGsStage::Compute, blob.data(), blob.size(), &compute), kGsOk);
        IGsResource* results = nullptr;
        // One 4-byte element per result. The buffer has no CPU access, so its contents reach the
        // test through the staging buffer made below.
        EXPECT_EQ(m_device->CreateBuffer({count * 4ull, kGsUsageDefault, kGsBindShaderResource | kGsBindUnorderedAccess,
                                          0, kGsMiscBufferStructured, 4},
                                         nullptr, &results),
                  kGsOk);
        IGsView* resultsView = nullptr;
        EXPECT_EQ(m_device->CreateBufferUnorderedAccessView(results, {0, 0, count, 0}, &resultsView), kGsOk);
        IGsResource* staging = nullptr;
        EXPECT_EQ(m_device->CreateBuffer({count * 4ull, kGsUsageStaging, 0, kGsCpuAccessRead, 0, 0}, nullptr, &staging),
                  kGsOk);
        // The filler is what the caller gets if an object could not be made or the map gave no
        // data, so its comparisons fail instead of meeting zeros that could pass for results.
        std::vector<u32> out(count, 0xDEADBEEF);
        // RunCompute returns a value, which rules out gtest's ASSERT macros here; this test takes
        // their place and keeps null objects away from the context.
        if (compute != nullptr && resultsView != nullptr && staging != nullptr)
        {
            m_context->SetShader(EGsStage::Compute, compute);
            if (!views.empty())
                m_context->SetShaderResources(EGsStage::Compute, 0, static_cast<u32>(views.size()), views.data());
            m_context->SetUnorderedAccessViews(0, 1, &resultsView, nullptr);
            if (!images.empty())
                m_context->SetUnorderedAccessViews(1, static_cast<u32>(images.size()), images.data(), nullptr);
            // Rounds up to whole groups of 16: 4 or 16 results take one group, 18 or 24 take two,
            // which is 32 invocations.
            m_context->Dispatch((count + 15) / 16, 1, 1);
            // The copy has to come after the dispatch and before the map, since the staging buffer
            // receives the results through this call alone.
            m_context->CopyResource(staging, results);
            SGsMapped mapped{};
            EXPECT_EQ(m_context->Map(staging, 0, kGsMapRead, &mapped), kGsOk);
            if (mapped.data != nullptr)
                std::memcpy(out.data(), mapped.data, count * 4ull);
            m_context->Unmap(staging, 0);
        }
        // Drops the bindings made above before their objects are released, so that the next run
        // does not start with this one's views and images. It also runs when the dispatch was
        // skipped.
        m_context->ClearState();
        SafeRelease(&staging);
        SafeRelease(&resultsView);
        SafeRelease(&results);
        SafeRelease(&compute);
        return out;
    }

    // Without initial data the texels have no defined value, so tests that pass none write, clear
    // or copy into the texture before they read it.
    IGsResource* MakeTexture(const SGsTextureDesc& desc, const SGsSubresourceData* initial = nullptr)
    {
        IGsResource* texture = nullptr;
        EXPECT_EQ(m_device->CreateTexture(desc, initial, &texture), kGsOk) << "format " << desc.format;
        return texture;
    }
    // The numbers after the dimension in the view description are first mip, mip count, first
    // slice and slice count: 0, 2, 0, 1 covers two mips of one slice.
    IGsView* MakeView(IGsResource* texture, EGsViewKind kind, const SGsTextureViewDesc& desc)
    {
        IGsView* view = nullptr;
        EXPECT_EQ(m_device->CreateTextureView(texture, kind, desc, &view), kGsOk) << "format " << desc.format;
        return view;
    }
};

// Uploads a volume with a different value in each texel, so that a swapped axis, a wrong row or
// slice step, or a wrong mip shows up as a wrong number.
TEST_F(GlTextureTest, AVolumeIsReadAtEveryTexelOfEveryMip)
{
    // 4 × 2 × 2 of R32_UINT at mip 0 (value 100 z + 10 y + x), 2 × 1 × 1 at mip 1 (value 1000 + x).
    std::vector<u32> texels;
    // x runs fastest, then y, then z, which is the order the upload expects and the order the
    // shader index unpacks. Texel 13 is x 1, y 1, z 1 and holds 111.
    for (u32 z = 0; z < 2; ++z)
        for (u32 y = 0; y < 2; ++y)
            for (u32 x = 0; x < 4; ++x)
                texels.push_back(100 * z + 10 * y + x);
    const u32 small[2] = {1000, 1001};
    // One entry per mip, not per z slice: both slices of mip 0 lie in the first entry, packed,
    // with z 1 starting at byte 32. The row pitches are 4 × 4 = 16 and 2 × 4 = 8 bytes.
    const SGsSubresourceData data[2] = {{texels.data(), 16}, {small, 8}};
    IGsResource* volume =
        MakeTexture({3, 4, 2, 2, 2, 1, kGsFormatR32Uint, 1, kGsUsageImmutable, kGsBindShaderResource, 0, 0}, data);
    ASSERT_NE(volume, nullptr);
    IGsView* view =
        MakeView(volume, EGsViewKind::ShaderResource, {kGsFormatR32Uint, EGsViewDimension::Texture3D, 0, 2, 0, 1, 0});
    // The low two bits of i give x, the next one y and the one above z, so results 0 to 15 come
    // out in upload order. Results 16 and 17 fetch the two texels of mip 1.
    const char* kRead = R"(#version 450
layout(local_size_x = 16) in;
layout(binding = 0) uniform usampler3D volume;
layout(std430, binding = 0) buffer Results { uint results[]; };
void main()
{
    uint i = gl_GlobalInvocationID.x;
    results[i] = i < 16u ? texelFetch(volume, ivec3(i & 3u, (i >> 2) & 1u, i >> 3), 0).x
                         : texelFetch(volume, ivec3(i - 16u, 0, 0), 1).x;
}
)";
    const std::vector<u32> read = RunCompute(kRead, 18, {view});
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(read[i], texels[i]) << i;
    EXPECT_EQ(read[16], 1000u);
    EXPECT_EQ(read[17], 1001u);
    // A 2-D view of a volume and a volume of a compressed format are refused.
    IGsView* wrong = nullptr;
    // The format is the volume's own and mip 0 exists, so the dimension is what gets this view
    // refused.
    EXPECT_EQ(m_device->CreateTextureView(volume, EGsViewKind::ShaderResource,
                                          {kGsFormatR32Uint, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0}, &wrong),
              kGsErrInvalidArg);
    IGsResource* compressed = nullptr;
    // The staging test below creates a 2-D texture of this same format with success, so the
    // refusal here comes from the third dimension.
    EXPECT_EQ(m_device->CreateTexture({3, 4, 4, 4, 1, 1, 71, 1, kGsUsageDefault, kGsBindShaderResource, 0, 0}, nullptr,
                                      &compressed),
              kGsErrInvalidArg);
    EXPECT_EQ(compressed, nullptr);
    SafeRelease(&view);
    SafeRelease(&volume);
}

// One shader writes both textures through image views, a second reads them back through sampled
// views; then the clears go through the image views and the same reader checks them. Writing and
// reading thus use different views of the same storage.
TEST_F(GlTextureTest, UnorderedViewsAreImagesThatComputeWritesAndClearsFill)
{
    // Both bind flags are needed, as the texture gets an unordered view for writing and a shader
    // resource view for reading.
    IGsResource* plane = MakeTexture(
        {2, 4, 4, 1, 1, 1, kGsFormatR32Uint, 1, kGsUsageDefault, kGsBindShaderResource | kGsBindUnorderedAccess, 0, 0});
    IGsResource* volume = MakeTexture(
        {3, 2, 2, 2, 1, 1, kGsFormatR32Uint, 1, kGsUsageDefault, kGsBindShaderResource | kGsBindUnorderedAccess, 0, 0});
    ASSERT_NE(plane, nullptr);
    ASSERT_NE(volume, nullptr);
    IGsView* planeImage =
        MakeView(plane, EGsViewKind::UnorderedAccess, {kGsFormatR32Uint, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0});
    IGsView* volumeImage =
        MakeView(volume, EGsViewKind::UnorderedAccess, {kGsFormatR32Uint, EGsViewDimension::Texture3D, 0, 1, 0, 1, 0});
    IGsView* planeRead =
        MakeView(plane, EGsViewKind::ShaderResource, {kGsFormatR32Uint, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0});
    IGsView* volumeRead =
        MakeView(volume, EGsViewKind::ShaderResource, {kGsFormatR32Uint, EGsViewDimension::Texture3D, 0, 1, 0, 1, 0});

    // Texel i of the plane gets 3 i; the first eight invocations also fill the 2 × 2 × 2 volume,
    // where i = 6 lands at x 0, y 1, z 1 with 506. The zeros in the results buffer are not looked
    // at.
    const char* kWrite = R"(#version 450
layout(local_size_x = 16) in;
layout(r32ui, binding = 0) uniform writeonly uimage2D plane;
layout(r32ui, binding = 1) uniform writeonly uimage3D volume;
layout(std430, binding = 0) buffer Results { uint results[]; };
void main()
{
    uint i = gl_GlobalInvocationID.x;
    imageStore(plane, ivec2(i & 3u, i >> 2), uvec4(i * 3u));
    if (i < 8u)
        imageStore(volume, ivec3(i & 1u, (i >> 1) & 1u, i >> 2), uvec4(500u + i));
    results[i] = 0u;
}
)";
    // The order of the images sets their units: the plane goes to unit 0 and the volume to unit 1,
    // as the shader declares them.
    RunCompute(kWrite, 16, {}, {planeImage, volumeImage});
    // Results 16 to 23 are the volume. Only z needs the 16 taken off, because 16 leaves the low
    // two bits alone: i = 21 gives x 1, y 0, z 1, the texel written as 505.
    const char* kRead = R"(#version 450
layout(local_size_x = 16) in;
layout(binding = 0) uniform usampler2D plane;
layout(binding = 1) uniform usampler3D volume;
layout(std430, binding = 0) buffer Results { uint results[]; };
void main()
{
    uint i = gl_GlobalInvocationID.x;
    results[i] = i < 16u ? texelFetch(plane, ivec2(i & 3u, i >> 2), 0).x
                         : texelFetch(volume, ivec3(i & 1u, (i >> 1) & 1u, (i - 16u) >> 2), 0).x;
}
)";
    // This dispatch samples what the last one stored with imageStore. GL wants a memory barrier
    // between the two and the test issues none, so the device has to see to it.
    std::vector<u32> read = RunCompute(kRead, 24, {planeRead, volumeRead});
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(read[i], i * 3) << i;
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(read[16 + i], 500 + i) << i;

    // R32_UINT has one channel, so just the first of the four values shows up in the texels.
    const u32 clear[4] = {77, 0, 0, 0};
    m_context->ClearUnorderedAccessViewUint(planeImage, clear);
    m_context->ClearUnorderedAccessViewUint(volumeImage, clear);
    read = RunCompute(kRead, 24, {planeRead, volumeRead});
    // 24 covers the 16 texels of the plane and the 8 of the volume, so a clear that stopped after
    // one row or one z slice would be noticed.
    for (u32 i = 0; i < 24; ++i)
        EXPECT_EQ(read[i], 77u) << i;

    // Formats an image cannot hold and textures not bound for unordered access get no such view.
    IGsResource* srgb =
        MakeTexture({2, 4, 4, 1, 1, 1, 29, 1, kGsUsageDefault, kGsBindShaderResource | kGsBindUnorderedAccess, 0, 0});
    IGsView* refused = nullptr;
    // The texture itself is created with the unordered flag and must succeed; it is the view that
    // is refused, on account of the format.
    EXPECT_EQ(m_device->CreateTextureView(srgb, EGsViewKind::UnorderedAccess,
                                          {29, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0}, &refused),
              kGsErrInvalidArg);
    // R32_UINT worked as an image for the plane above, so here the absent unordered bind flag is
    // the one cause of the refusal.
    IGsResource* readOnly =
        MakeTexture({2, 4, 4, 1, 1, 1, kGsFormatR32Uint, 1, kGsUsageDefault, kGsBindShaderResource, 0, 0});
    EXPECT_EQ(m_device->CreateTextureView(readOnly, EGsViewKind::UnorderedAccess,
                                          {kGsFormatR32Uint, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0}, &refused),
              kGsErrInvalidArg);
    EXPECT_EQ(refused, nullptr);
    for (IGsView* view : {planeImage, volumeImage, planeRead, volumeRead})
        view->Release();
    for (IGsResource* texture : {plane, volume, srgb, readOnly})
        texture->Release();
}

// For each depth family, a clear through the depth-stencil view must be seen by shader views of
// the same texture, each made with its own format.
TEST_F(GlTextureTest, TypelessDepthIsDrawnAsDepthAndReadAsDepthAndStencil)
{
    struct SCase
    {
        // A stencilRead of 0 marks a family without stencil; it selects the shader without a
        // stencil sampler and skips the stencil check.
        u32 typeless, depth, depthRead, stencilRead;
        // 0.25 has no exact value in normalized integers: 16 bits store 16384 / 65535, about
        // 0.2500038, and 24 bits come much closer. A 32-bit float holds 0.25 exactly, hence a
        // tolerance of 0.
        f32 tolerance;
    };
    const SCase cases[] = {
        {kR16Typeless, kD16, kR16Unorm, 0, 1e-4f},
        {kR24G8Typeless, kD24S8, kR24X8, kX24G8, 1e-6f},
        {kR32Typeless, kD32, kR32Float, 0, 0},
        {kR32G8X24Typeless, kD32S8, kR32X8X24, kX32G8X24, 0},
    };
    // Depth is fetched at (3, 1) and stencil at (0, 2), away from the origin, so a clear that
    // reached just the first texel would fail. Stencil is an integer and needs a usampler2D.
    const char* kRead = R"(#version 450
layout(local_size_x = 16) in;
layout(binding = 0) uniform sampler2D depth;
layout(binding = 1) uniform usampler2D stencil;
layout(std430, binding = 0) buffer Results { uint results[]; };
void main()
{
    uint i = gl_GlobalInvocationID.x;
    results[i] = i == 0u ? floatBitsToUint(texelFetch(depth, ivec2(3, 1), 0).r)
                         : (i == 1u ? texelFetch(stencil, ivec2(0, 2), 0).r : 0u);
}
)";
    // Families without stencil have no view to bind at slot 1, so they get a shader that does not
    // declare that sampler.
    const char* kReadDepth = R"(#version 450
layout(local_size_x = 16) in;
layout(binding = 0) uniform sampler2D depth;
layout(std430, binding = 0) buffer Results { uint results[]; };
void main() { results[gl_GlobalInvocationID.x] = floatBitsToUint(texelFetch(depth, ivec2(3, 1), 0).r); }
)";
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.typeless);
        IGsResource* texture = MakeTexture(
            {2, 4, 4, 1, 1, 1, c.typeless, 1, kGsUsageDefault, kGsBindDepthStencil | kGsBindShaderResource, 0, 0});
        // A failed ASSERT leaves the whole test, not just this round of the loop, so the families
        // after it would not run.
        ASSERT_NE(texture, nullptr);
        IGsView* target =
            MakeView(texture, EGsViewKind::DepthStencil, {c.depth, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0});
        IGsView* depth =
            MakeView(texture, EGsViewKind::ShaderResource, {c.depthRead, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0});
        IGsView* stencil = c.stencilRead == 0 ? nullptr
                                              : MakeView(texture, EGsViewKind::ShaderResource,
                                                         {c.stencilRead, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0});
        ASSERT_NE(target, nullptr);
        // The clear has to precede RunCompute, as the texture was created without data. Both flags
        // are passed for each family, though 7 is read back just where there is a stencil view.
        m_context->ClearDepthStencilView(target, kGsClearDepth | kGsClearStencil, 0.25f, 7);
        const std::vector<u32> read =
            stencil != nullptr ? RunCompute(kRead, 16, {depth, stencil}) : RunCompute(kReadDepth, 16, {depth});
        f32 value = 0;
        // The shader wrote the float's bits with floatBitsToUint; copying the bytes turns them
        // back into a float without any conversion.
        std::memcpy(&value, &read[0], 4);
        EXPECT_NEAR(value, 0.25f, c.tolerance);
        if (stencil != nullptr)
        {
            EXPECT_EQ(read[1], 7u);
        }
        // A colour format is no view of a depth storage.
        IGsView* colour = nullptr;
        EXPECT_EQ(m_device->CreateTextureView(texture, EGsViewKind::ShaderResource,
                                              {kGsFormatR8G8B8A8Unorm, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0},
                                              &colour),
                  kGsErrInvalidArg);
        SafeRelease(&stencil);
        SafeRelease(&depth);
        SafeRelease(&target);
        SafeRelease(&texture);
    }
}

// Follows the same four texels through each kind of map: written at creation, copied through a
// default texture, read back, then replaced through a dynamic one.
TEST_F(GlTextureTest, StagingAndDynamicTexturesMapTheirTexels)
{
    const u8 texels[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Two texels of 4 bytes make a row pitch of 8.
    const SGsSubresourceData data{texels, 8};
    // Staging → GL texture → staging: the texels come back; row pitches follow the width.
    IGsResource* upload =
        MakeTexture({2, 2, 2, 1, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageStaging, 0, kGsCpuAccessWrite, 0}, &data);
    IGsResource* texture =
        MakeTexture({2, 2, 2, 1, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault, kGsBindShaderResource, 0, 0});
    IGsResource* readBack =
        MakeTexture({2, 2, 2, 1, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageStaging, 0, kGsCpuAccessRead, 0});
    ASSERT_NE(readBack, nullptr);
    // The texture in the middle cannot be mapped, so the bytes can be checked only after this
    // second hop into a staging texture.
    m_context->CopyResource(texture, upload);
    m_context->CopyResource(readBack, texture);
    SGsMapped mapped{};
    ASSERT_EQ(m_context->Map(readBack, 0, kGsMapRead, &mapped), kGsOk);
    // A pitch of 8 means the rows have no padding between them, which is what lets the next line
    // compare all 16 bytes in one go.
    EXPECT_EQ(mapped.rowPitch, 8u);
    EXPECT_EQ(std::memcmp(mapped.data, texels, 16), 0);
    SGsMapped twice{};
    // A subresource that is already mapped cannot be mapped again. The refused call does not count
    // as a map, so one Unmap follows.
    EXPECT_EQ(m_context->Map(readBack, 0, kGsMapRead, &twice), kGsErrInvalidArg);
    m_context->Unmap(readBack, 0);

    // A dynamic texture's write-discard map is uploaded at the unmap.
    IGsResource* dynamicTexture = MakeTexture(
        {2, 2, 2, 1, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDynamic, kGsBindShaderResource, kGsCpuAccessWrite, 0});
    ASSERT_EQ(m_context->Map(dynamicTexture, 0, kGsMapWriteDiscard, &mapped), kGsOk);
    // Fills both rows, since a discarding map does not keep the old texels. The values 200 to 215
    // differ from the 1 to 16 still in readBack, so stale contents cannot pass the check after the
    // copy.
    for (u32 i = 0; i < 16; ++i)
        static_cast<u8*>(mapped.data)[i] = static_cast<u8>(200 + i);
    m_context->Unmap(dynamicTexture, 0);
    m_context->CopyResource(readBack, dynamicTexture);
    ASSERT_EQ(m_context->Map(readBack, 0, kGsMapRead, &mapped), kGsOk);
    EXPECT_EQ(static_cast<const u8*>(mapped.data)[0], 200);
    EXPECT_EQ(static_cast<const u8*>(mapped.data)[15], 215);
    m_context->Unmap(readBack, 0);
    // Default textures have no map, nor have dynamic ones of a compressed format; staging textures are no pipeline
    // resources.
    EXPECT_EQ(m_context->Map(texture, 0, kGsMapWriteDiscard, &mapped), kGsErrInvalidArg);
    // Creating a dynamic compressed texture must work; the map is the part that is refused.
    IGsResource* compressed =
        MakeTexture({2, 4, 4, 1, 1, 1, 71, 1, kGsUsageDynamic, kGsBindShaderResource, kGsCpuAccessWrite, 0});
    ASSERT_NE(compressed, nullptr);
    EXPECT_EQ(m_context->Map(compressed, 0, kGsMapWriteDiscard, &mapped), kGsErrInvalidArg);
    compressed->Release();
    IGsResource* bound = nullptr;
    // The same description with no bind flags made readBack above, so the shader resource flag is
    // what is refused.
    EXPECT_EQ(m_device->CreateTexture({2, 2, 2, 1, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageStaging,
                                       kGsBindShaderResource, kGsCpuAccessRead, 0},
                                      nullptr, &bound),
              kGsErrInvalidArg);
    for (IGsResource* resource : {upload, texture, readBack, dynamicTexture})
        resource->Release();
}

// Gives each texel of each mip and slice its own number, so the values that arrive in the target
// tell which subresource they came from.
TEST_F(GlTextureTest, SubresourceCopiesFindTheirMipAndSlice)
{
    // Two slices of 4 × 4 and 2 × 2 R32_UINT: value 1000 × slice + 100 × mip + texel index.
    std::vector<u32> texels[4];
    std::vector<SGsSubresourceData> data;
    for (u32 slice = 0; slice < 2; ++slice)
        for (u32 mip = 0; mip < 2; ++mip)
        {
            // Subresources are numbered mips first: slice 0 takes 0 and 1, slice 1 takes 2 and 3.
            // The initial data must be listed in that order.
            std::vector<u32>& image = texels[slice * 2 + mip];
            const u32 edge = 4 >> mip;
            for (u32 i = 0; i < edge * edge; ++i)
                image.push_back(1000 * slice + 100 * mip + i);
            // The pointer is taken after the image is filled and the vector does not grow again,
            // so it still holds when the texture is created. Pitches are 16 bytes for mip 0 and 8
            // for mip 1.
            data.push_back({image.data(), edge * 4});
        }
    IGsResource* source = MakeTexture(
        {2, 4, 4, 1, 2, 2, kGsFormatR32Uint, 1, kGsUsageImmutable, kGsBindShaderResource, 0, 0}, data.data());
    IGsResource* target =
        MakeTexture({2, 2, 2, 1, 1, 1, kGsFormatR32Uint, 1, kGsUsageDefault, kGsBindShaderResource, 0, 0});
    IGsResource* readBack =
        MakeTexture({2, 2, 2, 1, 1, 1, kGsFormatR32Uint, 1, kGsUsageStaging, 0, kGsCpuAccessRead, 0});
    ASSERT_NE(source, nullptr);
    // Slice 1, mip 1 is subresource 1 + 1 × 2; a box past that mip copies nothing.
    m_context->CopySubresourceRegion(target, 0, 0, 0, 0, source, 3, nullptr);
    // The right edge of 3 passes the mip's width of 2. The source is subresource 1, with values
    // 100 to 103, so if any part of it were copied it would replace the 1100s checked below.
    const SGsBox tooWide{0, 0, 0, 3, 2, 1};
    m_context->CopySubresourceRegion(target, 0, 0, 0, 0, source, 1, &tooWide);
    m_context->CopyResource(readBack, target);
    SGsMapped mapped{};
    ASSERT_EQ(m_context->Map(readBack, 0, kGsMapRead, &mapped), kGsOk);
    u32 read[4] = {};
    std::memcpy(read, mapped.data, sizeof read);
    m_context->Unmap(readBack, 0);
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(read[i], 1100 + i) << i;
    for (IGsResource* resource : {source, target, readBack})
        resource->Release();
}

TEST_F(GlTextureTest, BgraAndAlphaOnlyTexturesReadInColourOrder)
{
    // Stored B, G, R, A (X: alpha read as 1) and a single alpha byte.
    const u8 bgra[4] = {10, 20, 30, 40};
    const u8 alpha[1] = {90};
    struct SCase
    {
        // Expected values are in the order red, green, blue, alpha, whatever the order of the
        // stored bytes. The X8 case turns the stored 40 into 255, and the alpha format reads its
        // colours as 0.
        u32 format;
        const u8* data;
        u32 pitch;
        u32 expected[4];
    };
    const SCase cases[] = {
        {kB8G8R8A8Unorm, bgra, 4, {30, 20, 10, 40}},
        {kB8G8R8X8Unorm, bgra, 4, {30, 20, 10, 255}},
        {kA8Unorm, alpha, 1, {0, 0, 0, 90}},
    };
    // The group is 16 wide but there are 4 results, hence the guard on i. A normalized byte reads
    // as value / 255, so multiplying by 255 and rounding gives the stored byte back.
    const char* kRead = R"(#version 450
layout(local_size_x = 16) in;
layout(binding = 0) uniform sampler2D source;
layout(std430, binding = 0) buffer Results { uint results[]; };
void main()
{
    uint i = gl_GlobalInvocationID.x;
    if (i < 4u)
        results[i] = uint(round(texelFetch(source, ivec2(0, 0), 0)[i] * 255.0));
}
)";
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.format);
        const SGsSubresourceData data{c.data, c.pitch};
        IGsResource* texture =
            MakeTexture({2, 1, 1, 1, 1, 1, c.format, 1, kGsUsageImmutable, kGsBindShaderResource, 0, 0}, &data);
        ASSERT_NE(texture, nullptr);
        IGsView* view =
            MakeView(texture, EGsViewKind::ShaderResource, {c.format, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0});
        const std::vector<u32> read = RunCompute(kRead, 4, {view});
        for (u32 i = 0; i < 4; ++i)
            EXPECT_EQ(read[i], c.expected[i]) << "channel " << i;
        SafeRelease(&view);
        SafeRelease(&texture);
    }
}
TEST_F(GlTextureTest, ATextureMadeAndReleasedOnAnotherThreadIsReadHere)
{
    // Archive loads complete on task threads, which hold no context of the device's: what they make must be whole
    // and readable on the drawing thread, and what they release must go without touching its context.
    const u8 texels[4 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const SGsSubresourceData data{texels, 8};
    IGsResource* texture = nullptr;
    IGsView* view = nullptr;
    // The lambda fills texture and view by reference, so neither may be touched on this thread
    // until the join. EXPECT is used inside because a failed ASSERT would leave just the lambda,
    // not the test.
    std::thread loader([&] {
        EXPECT_EQ(m_device->CreateTexture({2, 2, 2, 1, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageImmutable,
                                           kGsBindShaderResource, 0, 0},
                                          &data, &texture),
                  kGsOk);
        if (texture != nullptr)
        {
            EXPECT_EQ(m_device->CreateTextureView(
                          texture, EGsViewKind::ShaderResource,
                          {kGsFormatR8G8B8A8Unorm, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0}, &view),
                      kGsOk);
        }
    });
    loader.join();
    ASSERT_NE(view, nullptr);
    // Result i is byte i of the upload: i / 8 is the row, (i / 4) % 2 the column and i % 4 the
    // channel. Byte 13 is the green of texel (1, 1) and holds 14.
    const char* kRead = R"(#version 450
layout(local_size_x = 16) in;
layout(binding = 0) uniform sampler2D source;
layout(std430, binding = 0) buffer Results { uint results[]; };
void main()
{
    uint i = gl_GlobalInvocationID.x;
    if (i < 16u)
        results[i] = uint(round(texelFetch(source, ivec2((i / 4u) % 2u, i / 8u), 0)[i % 4u] * 255.0));
}
)";
    const std::vector<u32> read = RunCompute(kRead, 16, {view});
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(read[i], texels[i]) << "byte " << i;
    // RunCompute has already cleared the context's state, so the view is no longer bound when the
    // other thread releases it.
    std::thread unloader([&] {
        SafeRelease(&view);
        SafeRelease(&texture);
    });
    unloader.join();
    // This thread's context is still current and its own textures still read.
    IGsResource* own = MakeTexture(
        {2, 2, 2, 1, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageImmutable, kGsBindShaderResource, 0, 0}, &data);
    IGsView* ownView =
        MakeView(own, EGsViewKind::ShaderResource, {kGsFormatR8G8B8A8Unorm, EGsViewDimension::Texture2D, 0, 1, 0, 1, 0});
    // Byte 15 is the alpha of the last texel, 16, which is enough to show that creating, binding
    // and reading still work here after the release on the other thread.
    EXPECT_EQ(RunCompute(kRead, 16, {ownView})[15], 16u);
    SafeRelease(&ownView);
    SafeRelease(&own);
}
} // namespace
} // namespace NZyrEngine
