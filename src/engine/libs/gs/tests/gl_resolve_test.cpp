// The resolve of the main target on the offscreen OpenGL device: by the engine's resolve shader (plain in the
// first frame, temporal after it) or by a plain copy, "k_resolve_map" holds exactly the main target's texels.
#include "gl_engine_assets_fixture.h"

#include "gs/render_passes.h"
#include "gs/render_target.h"

namespace NZyrEngine
{
namespace
{
class GlResolveTest : public CGlEngineAssetsTest, public ::testing::WithParamInterface<u32>
{
protected:
    std::vector<u8> Texels(const char* name)
    {
        const CGRenderTarget* target = m_canvas.FindOutputTarget(CSymbol64(CSymbol64::HashString(name)));
        EXPECT_NE(target, nullptr);
        std::vector<u8> texels;
        if (target == nullptr)
            return texels;
        IGsResource* resource = nullptr;
        target->mainView->GetResource(&resource);
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(resource, &texels));
        SafeRelease(&resource);
        return texels;
    }
};

TEST_P(GlResolveTest, TheResolveMapHoldsTheMainTargetsTexels)
{
    GetRenderSettings().customResolve = GetParam();
    GetRenderSettings().preset.ambientOcclusion = 0;
    // The main pass clears to this colour (decoded from sRGB): every texel of the main target holds it.
    const f32 clear[4] = {0.5f, 0.25f, 0.75f, 1.0f};
    std::memcpy(GetRenderSettings().clearColour, clear, sizeof clear);
    SCanvasSettings settings;
    settings.windowRect[2] = 64;
    settings.windowRect[3] = 64;
    ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
    const CGRenderPassTransparents* transparents = nullptr;
    for (u32 i = 0; i < m_canvas.GetRenderer().GetPassCount(); ++i)
        if (m_canvas.GetRenderer().GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassTransparents"))
            transparents = static_cast<const CGRenderPassTransparents*>(m_canvas.GetRenderer().GetPass(i));
    ASSERT_NE(transparents, nullptr);
    ASSERT_TRUE(transparents->GetCustomResolve().IsCreated()) << "the resolve shaders compile and link";
    for (u32 frame = 0; frame < 2; ++frame)
    {
        SCOPED_TRACE(frame);
        m_canvas.BeginFrame();
        m_canvas.Present();
        const std::vector<u8> main = Texels("k_main_pass_map");
        ASSERT_EQ(main.size(), 64u * 64u * 8u);
        u16 first[4];
        std::memcpy(first, main.data(), 8);
        EXPECT_GT(HalfValue(first[0]), 0.0f) << "the main target was cleared to the colour";
        EXPECT_EQ(Texels("k_resolve_map"), main);
        if (GetParam() != 0)
        {
            EXPECT_EQ(transparents->GetCustomResolve().LastWasTemporal(), frame != 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CopyAndShader, GlResolveTest, ::testing::Values(0u, 1u));
} // namespace
} // namespace NZyrEngine
