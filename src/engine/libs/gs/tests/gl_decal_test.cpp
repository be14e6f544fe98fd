// The decal renderer on the offscreen OpenGL device with the engine's own "decal" material: a scorch decal over
// a flat depth surface changes exactly the pixels of "k_damage_map" inside its footprint, seen through a mirrored
// orthographic view and through cameras the engine makes.
#include "gl_engine_assets_fixture.h"
#include "test_views.h"

#include "gs/decal_renderer.h"
#include "gs/gpu_textures.h"
#include "gs/render_passes.h"
#include "gs/render_target.h"

#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
constexpr u32 kSide = 64;

// Columns and rows of the pixels whose centres lie inside the footprint (row 0 at the top, y up in clip space).
struct SFootprint
{
    u32 x0, x1, y0, y1;
};

// A diagonal decal matrix: the box's x and y span [x0, x1] and [y0, y1], its depth axis [z0, z1].
CMatrix44 DecalBox(f32 x0, f32 x1, f32 y0, f32 y1, f32 z0, f32 z1)
{
    CMatrix44 m{};
    m.m[0] = x1 - x0;
    m.m[5] = y1 - y0;
    m.m[10] = z1 - z0;
    m.m[12] = (x0 + x1) * 0.5f;
    m.m[13] = (y0 + y1) * 0.5f;
    m.m[14] = z0;
    m.m[15] = 1.0f;
    return m;
}

class GlDecalTest : public CGlEngineAssetsTest
{
protected:
    // Makes the canvas with the prepass (and so the decal renderer) and finds the Decals pass.
    void CreateCanvas()
    {
        GetRenderSettings().preset.prepass = 1;
        GetRenderSettings().preset.ambientOcclusion = 0;
        SCanvasSettings settings;
        settings.windowRect[2] = kSide;
        settings.windowRect[3] = kSide;
        ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
        m_decals = GetCurrentDecalRenderer();
        ASSERT_NE(m_decals, nullptr) << "the canvas makes the decal renderer from the engine's material";
        ASSERT_TRUE(m_decals->IsCreated());
        CGRenderer& renderer = m_canvas.GetRenderer();
        for (u32 i = 0; i < renderer.GetPassCount(); ++i)
            if (renderer.GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassDecals"))
                m_pass = renderer.GetPass(i);
        ASSERT_NE(m_pass, nullptr);
        const u8 white[4] = {255, 255, 255, 255};
        u64 bytes = 0;
        CreateTexture2D(&m_white, 1, 1, &bytes, kEngineFormatR8G8B8A8Unorm, 1, 0, 0, 0, 1, 0, 0, 0, 0, white);
        ASSERT_NE(m_white, nullptr);
    }

    // Runs the Decals pass once over a depth buffer cleared to the given depth with one scorch decal of strength
    // 0.75, and counts the damage-map channels that differ from 0.75 inside the footprint and 0 outside it.
    void ExpectFootprint(const CMatrix44& view, const CMatrix44& projection, f32 nearPlane, f32 clearDepth,
                         const CMatrix44& box, const SFootprint& footprint, const std::string& label)
    {
        CGRenderer& renderer = m_canvas.GetRenderer();
        renderer.SetMonoView(0, view, projection, nearPlane, 100.0f);
        renderer.BeginFrame(kSide, kSide);
        CGRawInterface* raw = GetDefaultRawInterface();
        CGDepthBuffer* depth = m_canvas.GetTargetPool().FindDepthTarget(ZYR_SYM("k_non_msaa_depth"));
        ASSERT_NE(depth, nullptr);
        raw->context->ClearDepthStencilView(depth->depthStencilView, kGsClearDepth, clearDepth, 0);

        SDecal decal{};
        decal.matrix = box;
        CMatrix44::Inverse(decal.matrix, &decal.inverse);
        decal.texture = &m_white;
        decal.parameter1 = 0.75f;
        decal.viewportMask = 0xFFFF;
        m_decals->AddScorchDecal(decal);
        m_pass->Begin(&renderer, raw, 0);
        m_pass->Render(&renderer, raw, nullptr, 0);
        m_pass->End(&renderer, raw, 0);
        EXPECT_EQ(m_decals->GetDecalCount(kDecalScorch), 0u) << label;

        const CGRenderTarget* target = m_canvas.FindOutputTarget(ZYR_SYM("k_damage_map"));
        ASSERT_NE(target, nullptr);
        IGsResource* resource = nullptr;
        target->mainView->GetResource(&resource);
        std::vector<u8> texels;
        const bool read = CGsGlPlatform::ReadTexture(resource, &texels);
        SafeRelease(&resource);
        ASSERT_TRUE(read);
        ASSERT_EQ(texels.size(), u64{kSide} * kSide * 8u);
        u64 wrong = 0;
        std::string first;
        for (u32 y = 0; y < kSide; ++y)
            for (u32 x = 0; x < kSide; ++x)
            {
                const bool inside = x >= footprint.x0 && x <= footprint.x1 && y >= footprint.y0 && y <= footprint.y1;
                u16 halves[4];
                std::memcpy(halves, texels.data() + (static_cast<u64>(y) * kSide + x) * 8, 8);
                for (u32 c = 0; c < 4; ++c)
                    if (HalfValue(halves[c]) != (inside ? 0.75f : 0.0f) && wrong++ == 0)
                        first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                                std::to_string(c) + " = " + std::to_string(HalfValue(halves[c]));
            }
        EXPECT_EQ(wrong, 0u) << label << ": first wrong texel " << first;
    }

    CGDecalRenderer* m_decals = nullptr;
    CGRenderPass* m_pass = nullptr;
};

TEST_F(GlDecalTest, AScorchDecalOverAFlatDepthPlaneChangesExactlyItsFootprint)
{
    CreateCanvas();
    if (HasFatalFailure())
        return;
    // Identity view; the projection mirrors x as the engine's cameras do, so clip x = −world x and clip y, z are
    // world y, z. The scene is a plane at depth 0.5; the box spans x in [−0.5, 0.25], y in [−0.25, 0.5] and depth
    // [0.25, 0.75] around it, so clip x runs [−0.25, 0.5]: columns 24-47, rows 16-39.
    CMatrix44 identity{};
    identity.m[0] = identity.m[5] = identity.m[10] = identity.m[15] = 1.0f;
    CMatrix44 mirrored = identity;
    mirrored.m[0] = -1.0f;
    ExpectFootprint(identity, mirrored, 0.1f, 0.5f, DecalBox(-0.5f, 0.25f, -0.25f, 0.5f, 0.25f, 0.75f), {24, 47, 16, 39},
                    "mirrored orthographic view");
}

TEST_F(GlDecalTest, ADecalSeenThroughAnEngineCameraChangesExactlyItsFootprint)
{
    CreateCanvas();
    if (HasFatalFailure())
        return;
    // A camera at the origin looking down +z (90° field of view, square, depth 1 to 100), so a point at view depth
    // 4 lands at clip (−x / 4, y / 4). The depth buffer holds the plane at view depth 4. The box's x span [−1, 0.5]
    // and y span [−0.5, 1] meet it at clip x [−0.125, 0.25] and y [−0.125, 0.25]: columns 28-39, rows 24-35 (an
    // unmirrored x would give columns 24-35). Once the box stands in front of the camera, once the camera stands
    // inside it; the plane sits halfway along the box's depth axis both times.
    CMatrix44 view, projection;
    LookFromOrigin(false, 1.5707964f, &view, &projection);
    const f32 planeDepth = 100.0f / 99.0f - 100.0f / (99.0f * 4.0f);
    struct SCase
    {
        const char* label;
        f32 z0, z1;
    };
    const SCase cases[] = {{"box in front of the camera", 3.0f, 5.0f}, {"camera inside the box", -1.0f, 9.0f}};
    for (const SCase& c : cases)
        ExpectFootprint(view, projection, 1.0f, planeDepth, DecalBox(-1.0f, 0.5f, -0.5f, 1.0f, c.z0, c.z1),
                        {28, 39, 24, 35}, c.label);
}
} // namespace
} // namespace NZyrEngine
