// The engine's archive as data/engine_assets.txt describes it, loaded on the offscreen OpenGL device: the shared
// pass resources find every material and texture they load by name, the shaders of our GLSL compile and link, and a
// prepass draw binding prepares from the "prepass" material.
#include "archive/tests/archive_test_support.h"
#include "gs/draw_binding.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_system.h"
#include "gs/pass_resources.h"
#include "gs/render_target_pool.h"
#include "gs/tests/gl_canvas_support.h"
#include "tools/archive_writer/archive_script.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace NZyrEngine
{
namespace
{
// Reads a whole file in binary mode, so line ends arrive unchanged. A file that cannot be opened
// gives an empty string and no error.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts the graphics system on a real offscreen device and skips the test where there is none.
// The resource classes, settings, platform and memory pool are process-wide, so TearDown puts them
// back for the tests that follow.
class EnginePassAssetsTest : public CArchiveFixture
{
protected:
    void SetUp() override
    {
        CArchiveFixture::SetUp();
        InstallGraphicsResourceClasses();
        GetRenderSettings() = SRenderSettings{};
        SetGraphicsPlatform(MainPassPlatform());
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        if (code != kOk)
        {
            // GTEST_SKIP returns from SetUp at once, so the error is released and m_skipped is set
            // before it.
            ReleaseError(&code);
            m_skipped = true;
            GTEST_SKIP() << "no offscreen OpenGL 4.5 device on this machine";
        }
        SetTextureStreaming(0, 1);
    }
    void TearDown() override
    {
        // TearDown runs after a skip too. Shutdown is left out then because initialisation failed,
        // while the rest of SetUp is undone in both cases.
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

    bool m_skipped = false;
};

TEST_F(EnginePassAssetsTest, ThePassResourcesLoadEverythingTheyNameFromTheEngineArchive)
{
    const std::string data = std::string(ZYR_PROJECT_DIR) + "/data";
    std::string summary;
    // The script builds the archive from the data directory into the scratch directory, and
    // LoadArchive then finds it by name. Zero means success; otherwise the summary says what went
    // wrong.
    ASSERT_EQ(RunArchiveScript(ReadText(data + "/engine_assets.txt"), data, scratch.Path(), &summary), 0) << summary;
    CArchiveResource* archive = LoadArchive("engine_assets");
    ASSERT_NE(archive, nullptr);
    {
        // The archive is selected for this block alone, so the selection has ended by the time the
        // archive is unloaded below.
        CArchiveSelect select(&archive->archive);
        CGRenderTargetPool pool;
        // The pool has to be current before CreateResources, because the textures loaded there are
        // looked up in this pool by name further down.
        SetCurrentRenderTargetPool(&pool);
        CGPassResources resources;
        const ErrCode code = resources.CreateResources();
        ASSERT_EQ(code, kOk) << (Record(code) != nullptr ? Record(code)->GetMessage() : "");
        EXPECT_EQ(resources.GetDepthOnlyMaterial().GetBlendMode(), 16u) << "set after loading";
        for (const char* name : {"k_iris_light_map", "k_dither_fade_pattern_map", "k_diffuse_scatter_map"})
        {
            // Two things can fail here: a null slot means the name was never registered, and a
            // null view in the slot means its texture was not made.
            IGsView* const* slot = pool.FindTextureSlot(CSymbol64(CSymbol64::HashString(name)));
            ASSERT_NE(slot, nullptr) << name;
            EXPECT_NE(*slot, nullptr) << name;
        }

        // The prepass material's shaders are made on the device and a binding prepares from them.
        CGMaterial prepass;
        ASSERT_EQ(prepass.LoadAndActivate(ZYR_SYM("prepass")), kOk);
        CGShaderSetInstance* set = prepass.FindPermutation(8);
        ASSERT_NE(set, nullptr);
        EXPECT_NE(set->GetData()->GetStage(0).vertex.data, nullptr);
        EXPECT_NE(set->GetData()->GetStage(4).shader, nullptr);
        CGBuffer vertices;
        // Three vertices of six floats: a position, then the normal (0, 0, 1). This must agree
        // with the two three-float elements of the layout below, which make 24 bytes a vertex and
        // 72 for the triangle.
        const f32 triangle[3][6] = {{0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 1}};
        vertices.CreateVertexBuffer(sizeof triangle, 0, 0, triangle, "triangle");
        CGDrawPacket packet;
        // The packet refers to the material, the shader set and the vertex buffer by pointer, so
        // all three must live until the binding has been prepared.
        packet.material = &prepass;
        packet.shaderSet = set;
        packet.inputs[0].layout.Clear();
        packet.inputs[0].layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
        packet.inputs[0].layout.AddElement(kVertexNormal, kVertexFormatFloat, 3, 0, 0, 0);
        packet.inputs[0].streams[0] = vertices.buffer;
        packet.inputs[0].counts[0] = 3;
        CGDrawBinding binding;
        const ErrCode prepared = binding.Prepare(packet);
        EXPECT_EQ(prepared, kOk) << (Record(prepared) != nullptr ? Record(prepared)->GetMessage() : "");
        EXPECT_NE(binding.GetInputAssembly().inputLayout, nullptr);

        // Users are released before what they use: the binding goes before its vertex buffer and
        // material, and the pool stays current until the pass resources are gone.
        EXPECT_EQ(binding.Release(), kOk);
        vertices.Release();
        EXPECT_EQ(prepass.DeactivateAndUnload(), kOk);
        EXPECT_EQ(resources.ReleaseResources(), kOk);
        SetCurrentRenderTargetPool(nullptr);
    }
    // By now everything loaded from the archive has been given back, so the archive itself can go.
    Unload(archive);
}
} // namespace
} // namespace NZyrEngine
