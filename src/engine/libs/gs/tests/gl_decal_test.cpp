// The decal renderer on the offscreen OpenGL device with the engine's own "decal" material: a scorch decal over
// a flat depth plane changes exactly the pixels of "k_damage_map" inside its footprint.
#include "gl_engine_assets_fixture.h"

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
class GlDecalTest : public CGlEngineAssetsTest
{
};

TEST_F(GlDecalTest, AScorchDecalOverAFlatDepthPlaneChangesExactlyItsFootprint)
{
    GetRenderSettings().preset.prepass = 1;
    GetRenderSettings().preset.ambientOcclusion = 0;
    SCanvasSettings settings;
    settings.windowRect[2] = 64;
    settings.windowRect[3] = 64;
    ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
    CGDecalRenderer* decals = GetCurrentDecalRenderer();
    ASSERT_NE(decals, nullptr) << "the canvas makes the decal renderer from the engine's material";
    ASSERT_TRUE(decals->IsCreated());

    CGRenderer& renderer = m_canvas.GetRenderer();
    CGRenderPass* pass = nullptr;
    for (u32 i = 0; i < renderer.GetPassCount(); ++i)
        if (renderer.GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassDecals"))
            pass = renderer.GetPass(i);
    ASSERT_NE(pass, nullptr);

    // Identity view and projection: world positions are clip positions. The scene is a plane at depth 0.5.
    CMatrix44 identity{};
    identity.m[0] = identity.m[5] = identity.m[10] = identity.m[15] = 1.0f;
    renderer.SetMonoView(0, identity, identity, 0.1f, 100.0f);
    renderer.BeginFrame(64, 64);
    CGRawInterface* raw = GetDefaultRawInterface();
    CGDepthBuffer* depth = m_canvas.GetTargetPool().FindDepthTarget(ZYR_SYM("k_non_msaa_depth"));
    ASSERT_NE(depth, nullptr);
    raw->context->ClearDepthStencilView(depth->depthStencilView, kGsClearDepth, 0.5f, 0);

    // The box spans x in [−0.5, 0.25], y in [−0.25, 0.5] and depth [0.25, 0.75] around the plane.
    const u8 white[4] = {255, 255, 255, 255};
    u64 bytes = 0;
    CreateTexture2D(&m_white, 1, 1, &bytes, kEngineFormatR8G8B8A8Unorm, 1, 0, 0, 0, 1, 0, 0, 0, 0, white);
    ASSERT_NE(m_white, nullptr);
    SDecal decal{};
    decal.matrix = identity;
    decal.matrix.m[0] = 0.75f;
    decal.matrix.m[5] = 0.75f;
    decal.matrix.m[10] = 0.5f;
    decal.matrix.m[12] = -0.125f;
    decal.matrix.m[13] = 0.125f;
    decal.matrix.m[14] = 0.25f;
    CMatrix44::Inverse(decal.matrix, &decal.inverse);
    decal.texture = &m_white;
    decal.parameter1 = 0.75f;
    decal.viewportMask = 0xFFFF;
    decals->AddScorchDecal(decal);

    pass->Begin(&renderer, raw, 0);
    pass->Render(&renderer, raw, nullptr, 0);
    pass->End(&renderer, raw, 0);

    const CGRenderTarget* target = m_canvas.FindOutputTarget(ZYR_SYM("k_damage_map"));
    ASSERT_NE(target, nullptr);
    IGsResource* resource = nullptr;
    target->mainView->GetResource(&resource);
    std::vector<u8> texels;
    const bool read = CGsGlPlatform::ReadTexture(resource, &texels);
    SafeRelease(&resource);
    ASSERT_TRUE(read);
    ASSERT_EQ(texels.size(), 64u * 64u * 8u);
    // Pixel centres inside the footprint: columns and rows 16-39 (row 0 at the top, y up in clip space).
    u64 wrong = 0;
    std::string first;
    for (u32 y = 0; y < 64; ++y)
        for (u32 x = 0; x < 64; ++x)
        {
            const bool inside = x >= 16 && x <= 39 && y >= 16 && y <= 39;
            u16 halves[4];
            std::memcpy(halves, texels.data() + (static_cast<u64>(y) * 64 + x) * 8, 8);
            for (u32 c = 0; c < 4; ++c)
                if (HalfValue(halves[c]) != (inside ? 0.75f : 0.0f) && wrong++ == 0)
                    first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") channel " + std::to_string(c) +
                            " = " + std::to_string(HalfValue(halves[c]));
        }
    EXPECT_EQ(wrong, 0u) << "first wrong texel " << first;
    EXPECT_EQ(decals->GetDecalCount(kDecalScorch), 0u);
}
} // namespace
} // namespace NZyrEngine
