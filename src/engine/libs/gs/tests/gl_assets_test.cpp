// Graphics assets written by our tools, loaded and drawn on the offscreen OpenGL device: a texture completed from
// its raw packfile, and an archive of a texture, a shader set, a material and a mesh list loaded through the
// archive loader and the resource loader, its mesh drawn through the raw interface.
#include "archive/tests/archive_test_support.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_resources.h"
#include "gs/graphics_system.h"
#include "gs/platform/gl_device.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs/platform/testing/test_shaders.h"
#include "gs/predefined_states.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/shader_set_instance.h"
#include "gs/tests/png_writer.h"
#include "resource/resource_instance.h"
#include "tools/archive_writer/archive_writer.h"
#include "tools/gfx_writer/gfx_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Built on the first call and never deleted, so all tests here share one platform and no static
// destructor tears it down at exit.
CGsGlPlatform* Offscreen()
{
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// A 16 × 16 image of distinct texels.
std::vector<u8> Distinct(u32 edge)
{
    // Widened before multiplying, so the size is computed in 64 bits.
    std::vector<u8> rgba(static_cast<u64>(edge) * edge * 4);
    for (u32 i = 0; i < edge * edge; ++i)
    {
        // The cast keeps the low 8 bits. As 37 is odd, i · 37 takes 256 different values modulo
        // 256, so red alone tells apart all texels of a 16 × 16 image; i = 7 gives 259, stored as
        // 3.
        rgba[i * 4 + 0] = static_cast<u8>(i * 37);
        // From i = 24 on the unsigned subtraction wraps, and the cast still gives a defined byte:
        // 255 − 264 is stored as 247.
        rgba[i * 4 + 1] = static_cast<u8>(255 - i * 11);
        rgba[i * 4 + 2] = static_cast<u8>(i * 5 + 60);
        rgba[i * 4 + 3] = 255;
    }
    return rgba;
}

// The resource loader's users, with graphics on the offscreen GL device and the graphics classes installed.
class GlAssetTest : public CArchiveFixture
{
protected:
    // Classes, settings, platform and memory are all put in place before InitGraphicsSystem, which
    // starts the device from them.
    void SetUp() override
    {
        CArchiveFixture::SetUp();
        InstallGraphicsResourceClasses();
        GetRenderSettings() = SRenderSettings{};
        SetGraphicsPlatform(Offscreen());
        // A pool of 4 MiB is enough for these small assets; TearDown puts the default size back.
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        if (code != kOk)
        {
            ReleaseError(&code);
            // Set before GTEST_SKIP, which returns from SetUp at once. TearDown still runs after a
            // skip and reads this flag.
            m_skipped = true;
            GTEST_SKIP() << "no offscreen OpenGL 4.5 device on this machine";
        }
        m_raw = GetDefaultRawInterface();
        SetTextureStreaming(0, 1);
    }
    void TearDown() override
    {
        // Only a system that started is shut down; the process-wide settings below are restored in
        // either case.
        if (!m_skipped)
        {
            EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
        }
        SetGraphicsPlatform(nullptr);
        SetGraphicsMemory(kDefaultGpuMemoryPoolSize, nullptr, nullptr);
        GetRenderSettings() = SRenderSettings{};
        UninstallGraphicsResourceClasses();
        CArchiveFixture::TearDown();
    }

    // A render target of edge × edge RGBA8 texels with its view.
    void MakeTarget(u32 edge, IGsResource** target, IGsView** view)
    {
        // ASSERT macros need a function returning void, so the target and its view come back
        // through pointers. The caller releases both.
        ASSERT_EQ(gContext.device->CreateTexture2D({edge, edge, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault,
                                                    kGsBindRenderTarget},
                                                   nullptr, target),
                  kGsOk);
        ASSERT_EQ(gContext.device->CreateRenderTargetView(*target, view), kGsOk);
    }

    bool m_skipped = false;
    CGRawInterface* m_raw = nullptr;
};

TEST_F(GlAssetTest, ATextureCompletedFromItsPackfileSamplesItsFullSizeTexels)
{
    // 8 × 8 with 4 mips; the initial image holds the 1 × 1 and 2 × 2 mips.
    const std::vector<u8> rgba = Distinct(8);
    const SGfxTexture texture = MakeRgba8Texture(rgba.data(), 8, 8, 4, 2);
    CGfxBytes primary, gpu, packfile;
    // The writer splits the texture in three: the primary and GPU parts are handed to Load as
    // streams, the packfile goes to disk.
    WriteTexture(texture, &primary, &gpu, &packfile);
    char path[kPathCapacity];
    const CSymbol64 asset(WriterSymbol("textures/distinct"));
    // The loader itself works out the path, so the file lands where the loader will look for it.
    ASSERT_EQ(CResourceLoader::ResolveAssetPath(
                  MakeAssetTypeSymbol(CSymbol64(WriterSymbol("RawTexturePackfile")), kAssetVariantPrimary), asset, path),
              kOk);
    // The folder is cut at the last forward slash below, so backslashes are turned round first.
    for (char& c : path)
        c = c == '\\' ? '/' : c;
    const std::string folder = std::string(path).substr(0, std::string(path).rfind('/'));
    // With -p, missing parents are created and an existing folder is no error.
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    FILE* file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(packfile.data(), 1, packfile.size(), file);
    std::fclose(file);

    // Indexed by asset variant: 0 is the primary part, 1 the GPU part. The rest stay unbound.
    CMemStream streams[kAssetVariantCount];
    streams[0].Bind(primary.data(), primary.size(), true);
    streams[1].Bind(gpu.data(), gpu.size(), true);
    CGTextureResource resource;
    // Load receives no packfile bytes, so the symbol must be set first to lead it to the file
    // written above.
    resource.SetAssetSymbol(asset);
    ASSERT_EQ(resource.Load(streams), kOk);
    // Two mips came with the initial image; the 4 × 4 and 8 × 8 ones can only come from the
    // packfile.
    ASSERT_EQ(resource.GetResidentMips(), 4u);

    // Dividing by 8 puts each pixel centre on a texel centre: pixel 0 samples at 0.5 / 8 = 0.0625,
    // the middle of texel 0, so the target becomes a copy of the image.
    const char* kSample = R"(#version 450
layout(binding = 0) uniform sampler2D image;
layout(location = 0) out vec4 colour;
void main() { colour = texture(image, gl_FragCoord.xy / 8.0); }
)";
    const std::vector<u8> vertexBlob = WriteTestBlob(0, "fullscreen_vs", kFullscreenTriangleVertex);
    const std::vector<u8> pixelBlob = WriteTestBlob(4, "sample_ps", kSample, {}, {{1, 0, 0}});
    SGVertexShaderObject vertex{};
    IGsShader* pixel = nullptr;
    ASSERT_EQ(CGRawInterface::CreateVertexShader(vertexBlob.data(), vertexBlob.size(), &vertex), kOk);
    ASSERT_EQ(CGRawInterface::CreatePixelShader(pixelBlob.data(), pixelBlob.size(), &pixel), kOk);
    IGsResource* target = nullptr;
    IGsView* targetView = nullptr;
    MakeTarget(8, &target, &targetView);
    m_raw->BeginFrame(nullptr, false);
    m_raw->SetRenderTarget(targetView);
    m_raw->SetViewport(0, 0, 8, 8, 0.0f, 1.0f);
    m_raw->SetRasterizerState(2, 0);
    m_raw->SetBlendState(0);
    m_raw->SetDepthStencilState(0);
    m_raw->SetVertexShader(&vertex);
    m_raw->SetPixelShader(pixel);
    m_raw->SetPrimitiveTopology(kTopologyTriangleList);
    IGsView* view = resource.GetView();
    gContext.context->SetShaderResources(EGsStage::Pixel, 0, 1, &view);
    // Point sampling returns stored texels without blending neighbours, which the exact comparison
    // below needs.
    gContext.context->SetSamplers(EGsStage::Pixel, 0, 1, &gSamplerPointClamp);
    // Three vertices and no vertex buffer: the vertex shader makes the covering triangle by
    // itself.
    m_raw->Draw(3);
    std::vector<u8> texels;
    EXPECT_TRUE(CGsGlPlatform::ReadTexture(target, &texels));
    m_raw->BeginFrame(nullptr, false);
    // Had only the 2 × 2 mip been resident, each texel would cover 4 × 4 pixels and the comparison
    // would fail.
    EXPECT_EQ(texels, rgba) << "the full-size mip is the packfile's";
    resource.Unload();
    SafeRelease(&vertex.data);
    SafeRelease(&pixel);
    SafeRelease(&targetView);
    SafeRelease(&target);
}

// The archive "gfx_scene": a 16 × 16 texture, a shader set of our textured-mesh GLSL reading it, a material whose
// permutation 0 is that set, and a mesh list of one quad over the whole target.
void BuildSceneArchive(CArchiveWriter* writer, const std::vector<u8>& rgba)
{
    // The writers refill these buffers, so each asset is added to the archive before the next one
    // is written.
    CGfxBytes primary, gpu, packfile;
    // Adds the primary part, and on request the GPU part, each with its type version. An ASSERT in
    // here leaves only the lambda, so later assets are still added after a failure.
    auto add = [writer](const char* cls, const char* asset, const CGfxBytes& p, const CGfxBytes& g, u64 version,
                        bool withGpu) {
        ASSERT_EQ(writer->AddAsset(0, WriterAssetType(cls, 0), WriterSymbol(asset), p.data(), p.size()), kOk);
        ASSERT_EQ(writer->AddTypeVersion(0, WriterAssetType(cls, 0), version), kOk);
        if (withGpu)
        {
            ASSERT_EQ(writer->AddAsset(1, WriterAssetType(cls, 1), WriterSymbol(asset), g.data(), g.size()), kOk);
            ASSERT_EQ(writer->AddTypeVersion(1, WriterAssetType(cls, 1), version), kOk);
        }
    };
    // All five mips, from 16 × 16 down to 1 × 1, are in the initial image, so the packfile is not
    // needed and is not added.
    WriteTexture(MakeRgba8Texture(rgba.data(), 16, 16, 5, 5), &primary, &gpu, &packfile);
    add("CGTextureResource", "textures/scene", primary, gpu, CGTextureResource::kAssetVersion, true);

    SGfxShaderSet set;
    set.stages[0] = WriteTexturedMeshVertexBlob();
    set.stages[4] = WriteTexturedMeshPixelBlob();
    set.hashes[0] = 0x51;
    set.hashes[4] = 0x52;
    SGfxShaderInput input;
    // Ties the pixel stage's "albedo" input to the texture by symbol; the test later finds it as
    // the single binding of stage 4.
    input.inputName = WriterSymbol("albedo");
    input.textureAsset = WriterSymbol("textures/scene");
    set.inputs[4].push_back(input);
    set.asset = WriterSymbol("sets/textured");
    WriteShaderSet(set, &primary, &gpu);
    add("CGShaderSetResource", "sets/textured", primary, gpu, CGShaderSetResource::kAssetVersion, true);

    SGfxMaterial material;
    // The reference is by name, so it must match the symbol the shader set was added under.
    material.permutations = {{0, WriterSymbol("sets/textured")}};
    WriteMaterial(material, &primary);
    add("CGMaterialResource", "materials/scene", primary, {}, CGMaterialResource::kAssetVersion, false);

    // Upper-left corner at (−1, 1) with (0, 0) coordinates: the texture lies upright over the target.
    SGfxMeshData mesh;
    SGfxVertexStream stream;
    // Three floats of position, then two of texture coordinates, matching the five floats in each
    // row below.
    stream.layout = {{0, 8, 3, 0}, {4, 8, 2, 0}};
    const f32 vertices[4][5] = {{-1, 1, 0.5f, 0, 0}, {1, 1, 0.5f, 1, 0}, {-1, -1, 0.5f, 0, 1}, {1, -1, 0.5f, 1, 1}};
    stream.vertices.resize(sizeof vertices);
    std::memcpy(stream.vertices.data(), vertices, sizeof vertices);
    mesh.vertexStreams.push_back(stream);
    // Two-byte indices, in step with the 16-bit format used at the draw. The two triangles share
    // the edge between vertices 1 and 2.
    mesh.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
    mesh.meshes.push_back(SGfxMesh{});
    WriteMeshList(mesh, &primary, &gpu);
    add("CGMeshListResource", "meshes/quad", primary, gpu, CGMeshListResource::kAssetVersion, true);
}

TEST_F(GlAssetTest, AnArchiveFromOurToolsLoadsAndItsMeshDrawsTheTextureExactly)
{
    // At 256 pixels for 16 texels, each texel fills a block of 16 × 16 pixels.
    constexpr u32 kEdge = 256;
    constexpr u32 kTexture = 16;
    const std::vector<u8> rgba = Distinct(kTexture);
    CArchiveWriter writer;
    BuildSceneArchive(&writer, rgba);
    WriteArchive("gfx_scene", writer);
    CArchiveResource* archive = LoadArchive("gfx_scene");
    ASSERT_NE(archive, nullptr);
    {
        // The archive is selected while this object lives. The inner scope also ends the material
        // and mesh instances before the archive is unloaded.
        CArchiveSelect select(&archive->archive);
        CGMaterial material;
        ASSERT_EQ(material.Load(CSymbol64(WriterSymbol("materials/scene")), 1), kOk);
        // Activation follows loading; the cleanup below undoes the two in reverse order.
        ASSERT_EQ(material.Activate(), kOk);
        CResourceInstanceT<CGMeshListResource> meshes;
        ASSERT_EQ(meshes.Load(CSymbol64(WriterSymbol("meshes/quad")), 0), kOk);
        EXPECT_NE(meshes.Get()->GetArchive(), nullptr) << "the mesh list is the archive's own";

        CGShaderSetInstance* set = material.FindPermutation(0);
        ASSERT_NE(set, nullptr);
        const SGShaderSetStage& vertexStage = set->GetData()->GetStage(0);
        const SGShaderSetStage& pixelStage = set->GetData()->GetStage(4);
        ASSERT_NE(vertexStage.vertex.data, nullptr);
        ASSERT_NE(pixelStage.shader, nullptr);
        // One entry for the one input written, holding the texture that was itself loaded from the
        // archive.
        ASSERT_EQ(set->GetBindings(4).size(), 1u);
        IGsView* texture = set->GetBindings(4)[0]->texture.GetView();
        ASSERT_NE(texture, nullptr);

        SGMeshView view;
        meshes.Get()->GetMesh(0, &view);
        ASSERT_NE(view.vertexBuffer->buffer, nullptr);
        const SGVertexLayout layout = view.vertexStream->GetLayout();
        // The layout comes from the loaded stream and is matched against the loaded shader's
        // bytecode, so a mismatch between the two assets shows up here.
        IGsState* inputLayout = layout.CreateInputLayout(gContext.device, vertexStage.vertex.bytecode,
                                                         vertexStage.vertex.bytecodeSize);
        ASSERT_NE(inputLayout, nullptr);

        IGsResource* target = nullptr;
        IGsView* targetView = nullptr;
        MakeTarget(kEdge, &target, &targetView);
        m_raw->BeginFrame(nullptr, false);
        m_raw->SetRenderTarget(targetView);
        // Cleared to zero alpha while each image texel has alpha 255, so a pixel the quad misses
        // counts as wrong.
        m_raw->ClearRenderTargetView(targetView, 0, 0, 0, 0);
        m_raw->SetViewport(0, 0, kEdge, kEdge, 0.0f, 1.0f);
        m_raw->SetRasterizerState(2, 0);
        m_raw->SetBlendState(0);
        m_raw->SetDepthStencilState(0);
        m_raw->SetVertexShader(&vertexStage.vertex);
        m_raw->SetPixelShader(pixelStage.shader);
        gContext.context->IASetInputLayout(inputLayout);
        // The stride too is taken from the loaded layout, so the draw depends on what the mesh
        // list stored.
        const u32 stride = layout.GetStride(0);
        const u32 offset = 0;
        gContext.context->IASetVertexBuffers(0, 1, &view.vertexBuffer->buffer, &stride, &offset);
        gContext.context->IASetIndexBuffer(view.indexBuffer->buffer, kGsFormatR16Uint, 0);
        gContext.context->IASetPrimitiveTopology(kGsTopologyTriangleList);
        gContext.context->SetShaderResources(EGsStage::Pixel, 0, 1, &texture);
        gContext.context->SetSamplers(EGsStage::Pixel, 0, 1, &gSamplerPointClamp);
        gContext.context->DrawIndexed(6, 0, 0);
        std::vector<u8> frame;
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(target, &frame));
        // Unbinds the buffers, texture and target before they are released below.
        gContext.context->ClearState();
        m_raw->BeginFrame(nullptr, false);
        ASSERT_EQ(frame.size(), kEdge * kEdge * 4u);

        // Point sampling on the CPU: texel (⌊u · 16⌋, ⌊v · 16⌋) at the pixel's centre.
        u64 wrong = 0;
        for (u32 y = 0; y < kEdge; ++y)
            for (u32 x = 0; x < kEdge; ++x)
            {
                // Integer form of the pixel-centre rule: x = 15 gives 31 · 16 / 512 = 0 and x = 16
                // gives 33 · 16 / 512 = 1, so the texel changes exactly at the block edge.
                const u32 tx = (2 * x + 1) * kTexture / (2 * kEdge);
                const u32 ty = (2 * y + 1) * kTexture / (2 * kEdge);
                // Counts pixels that differ in any of their four bytes, so one failure reports how
                // much of the frame is off.
                wrong += std::memcmp(&frame[(y * kEdge + x) * 4], &rgba[(ty * kTexture + tx) * 4], 4) != 0;
            }
        EXPECT_EQ(wrong, 0u);
        // The picture is for looking at after a run; the test itself rests on the count above.
        const std::string path = ::testing::TempDir() + "gfx_scene.png";
        EXPECT_TRUE(WriteRgbaPng(path, kEdge, kEdge, frame));
        std::printf("frame written to %s\n", path.c_str());

        SafeRelease(&inputLayout);
        SafeRelease(&targetView);
        SafeRelease(&target);
        EXPECT_EQ(meshes.DeactivateAndUnload(), kOk);
        EXPECT_EQ(material.Deactivate(), kOk);
        EXPECT_EQ(material.Unload(1), kOk);
    }
    // Comes last, since the mesh list and the other assets belong to the archive.
    Unload(archive);
}
} // namespace
} // namespace NZyrEngine
