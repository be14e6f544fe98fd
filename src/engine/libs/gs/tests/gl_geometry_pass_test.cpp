// The geometry passes drawing their lists through draw bindings on the offscreen OpenGL device: two opaque quads
// at known depths and a sky quad pinned to the far plane land in "k_main_pass_map" with exact half-precision
// pixels; the map is written as "geometry_pass_map*.png" in the test's temporary folder to look at.
#include "gs_asset_test_support.h"

#include "gs/draw_binding.h"
#include "gs/material.h"
#include "gs/render_target.h"
#include "gs/tests/gl_canvas_support.h"
#include "gs/tests/png_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
// Positions straight to clip space; the colour is the material's first four parameters (constant register 7).
const char* const kFlatVertex = R"(#version 450
layout(location = 0) in vec3 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = vec4(position, 1.0); }
)";
const char* const kFlatPixel = R"(#version 450
layout(std140, binding = 7) uniform MaterialConstants { vec4 colour; };
layout(location = 0) out vec4 target;
void main() { target = colour; }
)";

// One draw: a quad over [x0, x1] × [y0, y1] at depth z, in a vertex buffer of its own.
struct SQuad
{
    CGBuffer vertices;
    CGMaterial material;
    CGDrawBinding binding;
};

class GlGeometryPassTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        m_previousRegistry = GetFactoryRegistry();
        m_registry = std::make_unique<CFactoryRegistry>();
        SetFactoryRegistry(m_registry.get());
        InstallGraphicsResourceClasses();
        m_previousSelection = GetCurrentAssetSelection();
        SetCurrentAssetSelection({nullptr, &m_table});
        GetRenderSettings() = SRenderSettings{};
        SetGraphicsPlatform(MainPassPlatform());
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        if (code != kOk)
        {
            ReleaseError(&code);
            GTEST_SKIP() << "no offscreen OpenGL 4.5 device on this machine";
        }
        m_started = true;
    }
    void TearDown() override
    {
        for (SQuad& quad : m_quads)
        {
            EXPECT_EQ(quad.binding.Release(), kOk);
            EXPECT_EQ(quad.material.DeactivateAndUnload(), kOk);
            quad.vertices.Release();
        }
        if (m_started)
        {
            EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
            m_table.ReleaseAll();
            EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
        }
        m_table.ReleaseAll();
        SetGraphicsPlatform(nullptr);
        SetGraphicsMemory(kDefaultGpuMemoryPoolSize, nullptr, nullptr);
        GetRenderSettings() = SRenderSettings{};
        SetCurrentAssetSelection(m_previousSelection);
        UninstallGraphicsResourceClasses();
        SetFactoryRegistry(m_previousRegistry);
        m_registry.reset();
        CErrorDbTest::TearDown();
    }

    // The shader set of our flat GLSL and one material per colour value (all four channels) using it.
    void AddAssets(std::initializer_list<std::pair<const char*, f32>> materials)
    {
        SGfxShaderSet set;
        set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, "flat_vs", kFlatVertex, {{"POSITION", 0, 0}}, {});
        set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "flat_ps", kFlatPixel, {}, {{0, 7, 7}});
        set.hashes[0] = 0x61;
        set.hashes[4] = 0x62;
        CGfxBytes primary, gpu;
        WriteShaderSet(set, &primary, &gpu);
        m_table.Add(CGShaderSetResource::kTypeSymbol, AssetSym("sets/flat"), primary, gpu);
        for (const auto& [name, value] : materials)
        {
            SGfxMaterial material;
            for (const char* channel : {"colour_r", "colour_g", "colour_b", "colour_a"})
                material.parameters.emplace_back(CSymbol64::HashString(channel), value);
            material.permutations = {{0, CSymbol64::HashString("sets/flat")}};
            WriteMaterial(material, &primary);
            m_table.Add(CGMaterialResource::kTypeSymbol, AssetSym(name), primary);
        }
    }

    // Prepares a quad's binding (two triangles, clockwise on screen) from a material.
    void PrepareQuad(SQuad* quad, const char* material, f32 x0, f32 x1, f32 y0, f32 y1, f32 z)
    {
        const f32 v[6][3] = {{x0, y1, z}, {x1, y1, z}, {x0, y0, z}, {x0, y0, z}, {x1, y1, z}, {x1, y0, z}};
        quad->vertices.CreateVertexBuffer(sizeof v, 0, 0, v, "Quad");
        ASSERT_NE(quad->vertices.buffer, nullptr);
        ASSERT_EQ(quad->material.LoadAndActivate(AssetSym(material)), kOk);
        CGDrawPacket packet;
        packet.material = &quad->material;
        packet.shaderSet = quad->material.FindPermutation(0);
        packet.inputs[0].layout.Clear();
        packet.inputs[0].layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
        packet.inputs[0].streams[0] = quad->vertices.buffer;
        packet.inputs[0].counts[0] = 6;
        const ErrCode code = quad->binding.Prepare(packet);
        ASSERT_EQ(code, kOk) << (Record(code) != nullptr ? Record(code)->GetMessage() : "");
    }

    CTestAssetTable m_table;
    CFactoryRegistry* m_previousRegistry = nullptr;
    std::unique_ptr<CFactoryRegistry> m_registry;
    SAssetSelection m_previousSelection;
    COffscreenCanvas m_canvas;
    SQuad m_quads[3];
    bool m_started = false;
};

// One frame with prepass off (the main pass writes depth, lists 6 and 15) or on (the prepass writes depth from list
// 0, the main pass draws list 6 where the depth is equal, and the sky of list 15): the same picture.
class GlGeometryPassFrameTest : public GlGeometryPassTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(GlGeometryPassFrameTest, OpaqueQuadsAndThePinnedSkyLandInTheMainPassMapExactly)
{
    const bool prepass = GetParam();
    GetRenderSettings().preset.prepass = prepass ? 1 : 0;
    GetRenderSettings().preset.ambientOcclusion = 0;
    SCanvasSettings settings;
    settings.windowRect[2] = 64;
    settings.windowRect[3] = 64;
    ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
    for (f32& channel : GetRenderSettings().clearColour)
        channel = 0.0f;
    AddAssets({{"materials/near", 0.25f}, {"materials/far", 0.75f}, {"materials/sky", 0.5f}});
    // Upper half: near over x in [−1, 0.5] at depth 0.25, far over [−0.5, 1] at 0.75, near drawn first so that
    // only the depth test keeps it in the overlap. The sky covers everything at 0.1, but is drawn at the far
    // plane after the opaques: it shows only where they left the cleared depth (the lower half).
    PrepareQuad(&m_quads[0], "materials/near", -1.0f, 0.5f, 0.0f, 1.0f, 0.25f);
    PrepareQuad(&m_quads[1], "materials/far", -0.5f, 1.0f, 0.0f, 1.0f, 0.75f);
    PrepareQuad(&m_quads[2], "materials/sky", -1.0f, 1.0f, -1.0f, 1.0f, 0.1f);
    ASSERT_FALSE(HasFatalFailure());

    m_canvas.BeginFrame();
    CGDrawJob* job = m_canvas.GetRenderer().AcquireJobRecord();
    for (u32 i = 0; i < 2; ++i)
    {
        if (prepass)
        {
            ASSERT_TRUE(AddDrawItem(job, {&m_quads[i].binding, 0, 0x1, 0, 0}));
        }
        ASSERT_TRUE(AddDrawItem(job, {&m_quads[i].binding, 6, 0x1, 0, 0}));
    }
    ASSERT_TRUE(AddDrawItem(job, {&m_quads[2].binding, 15, 0x1, 0, 0}));
    m_canvas.Present();

    const CGRenderTarget* target = m_canvas.FindOutputTarget(ZYR_SYM("k_main_pass_map"));
    ASSERT_NE(target, nullptr);
    IGsResource* resource = nullptr;
    target->mainView->GetResource(&resource);
    std::vector<u8> texels;
    const bool read = CGsGlPlatform::ReadTexture(resource, &texels);
    SafeRelease(&resource);
    ASSERT_TRUE(read);
    const u32 width = static_cast<u32>(target->width);
    const u32 height = static_cast<u32>(target->height);
    ASSERT_EQ(width, 64u);
    ASSERT_EQ(texels.size(), static_cast<u64>(width) * height * 8);

    // Row 0 is the top of the picture. Pixel centres: columns 0-47 lie left of x = 0.5, 48-63 right of it.
    u64 wrong = 0;
    std::string first;
    std::vector<u8> image(static_cast<u64>(width) * height * 4);
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x)
        {
            const f32 expected = y >= height / 2 ? 0.5f : (x < 48 ? 0.25f : 0.75f);
            u16 halves[4];
            std::memcpy(halves, texels.data() + (static_cast<u64>(y) * width + x) * 8, 8);
            for (u32 c = 0; c < 4; ++c)
            {
                if (HalfValue(halves[c]) != expected && wrong++ == 0)
                    first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") channel " + std::to_string(c) +
                            " = " + std::to_string(HalfValue(halves[c]));
                image[(static_cast<u64>(y) * width + x) * 4 + c] =
                    static_cast<u8>(std::clamp(HalfValue(halves[c]) * 255.0f, 0.0f, 255.0f));
            }
        }
    EXPECT_EQ(wrong, 0u) << "first wrong texel " << first;
    const std::string path = ::testing::TempDir() + (prepass ? "geometry_pass_map_prepass.png" : "geometry_pass_map.png");
    EXPECT_TRUE(WriteRgbaPng(path, width, height, image));
}

INSTANTIATE_TEST_SUITE_P(PrepassOffAndOn, GlGeometryPassFrameTest, ::testing::Bool());
} // namespace
} // namespace NZyrEngine
