// Texture streaming on the offscreen OpenGL device: an upgraded texture samples the packfile's largest mip.
#include "gs/platform/gl_device.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs/platform/testing/test_shaders.h"
#include "gs/predefined_states.h"
#include "gs/tests/gs_asset_test_support.h"
#include "gs/texture_streamer.h"
#include "io/streaming_io.h"
#include "tools/gfx_writer/scene_data_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// The platform is created on the first call and never deleted, so the pointer given to
// SetGraphicsPlatform stays valid across tests and after the fixture is gone.
CGsGlPlatform* StreamingOffscreen()
{
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// The asset fixture (test asset table, path database, graphics classes) with graphics moved to OpenGL.
class GlStreamingTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        // The base fixture has already started graphics, so that system is shut down before the
        // platform is exchanged and started again on OpenGL.
        ASSERT_EQ(ShutdownGraphicsSystem(), kOk);
        SetGraphicsPlatform(StreamingOffscreen());
        ErrCode code = InitGraphicsSystem();
        if (code != kOk)
        {
            ReleaseError(&code);
            // The base class's platform is put back, and m_skipped keeps TearDown from shutting
            // down a graphics system that did not start.
            SetGraphicsPlatform(&m_null);
            m_skipped = true;
            GTEST_SKIP() << "no offscreen OpenGL 4.5 device on this machine";
        }
        SetTextureStreaming(1, 1);
        ASSERT_EQ(m_io.Init(nullptr), kOk);
    }
    void TearDown() override
    {
        // Streaming I/O stops first, then the table's resources go while their device still
        // exists, and only then is the platform switched back for the base class.
        m_io.Shutdown();
        m_table.ReleaseAll();
        if (!m_skipped)
        {
            EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
            SetGraphicsPlatform(&m_null);
        }
        CGraphicsAssetTest::TearDown();
    }

    // The texture drawn at full size (point sampling of level 0 where the view's largest mip is the image).
    std::vector<u8> Draw(IGsView* view, u32 edge)
    {
        // gl_FragCoord lies at pixel centres, so pixel 0 of a 256-wide target samples 0.5 / 256,
        // the centre of texel 0. Were the largest mip only 128 wide, neighbouring pixels would
        // read the same texel and the picture would differ from the source. The appended \".0\"
        // makes the divisor a float literal.
        const std::string sample = "#version 450\nlayout(binding = 0) uniform sampler2D image;\n"
                                   "layout(location = 0) out vec4 colour;\n"
                                   "void main() { colour = textureLod(image, gl_FragCoord.xy / " +
                                   std::to_string(edge) + ".0, 0.0); }\n";
        const std::vector<u8> vertexBlob = WriteTestBlob(0, "fullscreen_vs", kFullscreenTriangleVertex);
        const std::vector<u8> pixelBlob = WriteTestBlob(4, "sample_ps", sample, {}, {{1, 0, 0}});
        SGVertexShaderObject vertex{};
        IGsShader* pixel = nullptr;
        std::vector<u8> texels;
        // EXPECT is used here because the ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        EXPECT_EQ(CGRawInterface::CreateVertexShader(vertexBlob.data(), vertexBlob.size(), &vertex), kOk);
        EXPECT_EQ(CGRawInterface::CreatePixelShader(pixelBlob.data(), pixelBlob.size(), &pixel), kOk);
        IGsResource* target = nullptr;
        IGsView* targetView = nullptr;
        EXPECT_EQ(gContext.device->CreateTexture2D(
                      {edge, edge, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault, kGsBindRenderTarget}, nullptr,
                      &target),
                  kGsOk);
        EXPECT_EQ(gContext.device->CreateRenderTargetView(target, &targetView), kGsOk);
        CGRawInterface* raw = GetDefaultRawInterface();
        raw->BeginFrame(nullptr, false);
        raw->SetRenderTarget(targetView);
        raw->SetViewport(0, 0, edge, edge, 0.0f, 1.0f);
        raw->SetRasterizerState(2, 0);
        raw->SetBlendState(0);
        raw->SetDepthStencilState(0);
        raw->SetVertexShader(&vertex);
        raw->SetPixelShader(pixel);
        raw->SetPrimitiveTopology(kTopologyTriangleList);
        // Slot 0 matches the shader's binding 0. Point sampling returns a texel unblended, and an
        // 8-bit value survives the trip through float and back, which lets the caller compare
        // bytes for equality.
        gContext.context->SetShaderResources(EGsStage::Pixel, 0, 1, &view);
        gContext.context->SetSamplers(EGsStage::Pixel, 0, 1, &gSamplerPointClamp);
        raw->Draw(3);
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(target, &texels));
        raw->BeginFrame(nullptr, false);
        SafeRelease(&vertex.data);
        SafeRelease(&pixel);
        SafeRelease(&targetView);
        SafeRelease(&target);
        return texels;
    }

    bool m_skipped = false;
    CStreamingIOProcessor m_io;
};

TEST_F(GlStreamingTest, AnUpgradedTextureSamplesThePackfilesLargestMip)
{
    // 256 × 256 texels, 9 mips, the 8 smallest in the initial image; the largest comes from the raw packfile.
    std::vector<u8> rgba(256 * 256 * 4);
    // A row is 1,024 bytes, and 1,024 × 29 is a multiple of 256, so without i / 1024 all rows
    // would be alike and a vertical shift would go unnoticed. Byte 1025 becomes 29,725 + 1, which
    // is 30 modulo 256.
    for (u64 i = 0; i < rgba.size(); ++i)
        rgba[i] = (i % 4) == 3 ? 255 : static_cast<u8>(i * 29 + i / 1024);
    // Nine mips run from 256 down to 1; the eight in the initial image start at 128 × 128.
    const SGfxTexture texture = MakeRgba8Texture(rgba.data(), 256, 256, 9, 8);
    CGfxBytes primary, gpu, packfile;
    WriteTexture(texture, &primary, &gpu, &packfile);
    m_table.Add(CGTextureResource::kTypeSymbol, CSymbol64(77), primary, gpu);
    char path[kPathCapacity];
    // The packfile goes where the loader resolves the same key, 77, that the table entry and the
    // streaming data use.
    ASSERT_EQ(CResourceLoader::ResolveAssetPath(
                  MakeAssetTypeSymbol(CSymbol64(CSymbol64::HashString("RawTexturePackfile")), 0), CSymbol64(77), path),
              kOk);
    // Both the search for the last '/' and the host's file functions need forward slashes.
    for (char& c : path)
        c = c == '\\' ? '/' : c;
    const std::string folder = std::string(path).substr(0, std::string(path).rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    FILE* file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(packfile.data(), 1, packfile.size(), file);
    // Closing flushes the buffered bytes, so the file is complete before the streamer reads it.
    std::fclose(file);

    SGfxStreamingData stored;
    stored.textures = {77};
    stored.mipTables.resize(1);
    const f32 inf = INFINITY;
    stored.regions.push_back({0, 0, 0, 0, 0, 0, 1, inf, inf, inf});
    stored.regionLists = {{{0, -1}}};
    CGfxBytes bytes = WriteStreamingData(stored);
    CMemStream stream;
    stream.Bind(bytes.data(), bytes.size(), true);
    CGTextureStreamingData data;
    ASSERT_EQ(data.Read(stream), kOk);
    {
        // The inner scope destroys the streamer before data is released and before TearDown shuts
        // down m_io, both of which it was given.
        CGTextureStreamer streamer;
        ASSERT_EQ(streamer.Init(nullptr, &m_io), kOk);
        i64 row = -1;
        ASSERT_EQ(streamer.RegisterSet(&data, &row), kOk);
        const CGTextureResource* resource = streamer.GetTable()[0].resource;
        EXPECT_EQ(resource->GetResidentMips(), 8u);
        const f32 viewer[3] = {}, sphere[4] = {0, 0, 0, 1};
        // Each round waits for its I/O, so the result does not hang on disk speed. Residency is
        // checked after two rounds, which gives a read requested in the first an Update to follow
        // it.
        for (int frame = 0; frame < 2; ++frame)
        {
            streamer.Update();
            streamer.AddRequest(row, 0, viewer, sphere, 0);
            streamer.EndFrame();
            ASSERT_EQ(m_io.WaitForPriority(2), kOk);
        }
        ASSERT_EQ(resource->GetResidentMips(), 9u);
        EXPECT_EQ(Draw(resource->GetView(), 256), rgba) << "level 0 is the packfile's 256 × 256 mip";
        EXPECT_EQ(streamer.UnregisterSet(row), kOk);
    }
    data.Release();
}
} // namespace
} // namespace NZyrEngine
