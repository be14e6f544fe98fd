// The custom resolve on the recording null device, with the engine's own resolve shaders: which shader each
// frame draws with, the history scale of its constants and the copies it makes.
#include "gs_asset_test_support.h"

#include "gs/canvas.h"
#include "gs/render_passes.h"
#include "gs/render_target.h"
#include "tools/gfx_writer/engine_pass_assets.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Drives a canvas through frames on the null device and checks the resolve from two sides: the
// state it reports about itself and the calls the device recorded. A test calls Create once, which
// builds the canvas and finds the resolve through the transparents pass, then Frame for each frame
// it wants to look at. Frame empties the recording first, so PixelShaders, BoundPixelShader and
// Copied speak only of the latest frame. Shaders and textures are matched by address.
class CustomResolveTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        // m_table belongs to the base fixture, so its set-up comes first; the assets must be in
        // place before Create loads the shaders.
        AddEnginePassAssets(&m_table);
    }
    void TearDown() override
    {
        EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
        CGraphicsAssetTest::TearDown();
    }
    // Holds ASSERT checks, so it must return void: a failed one leaves this function.
    void Create()
    {
        SCanvasSettings settings;
        settings.window = m_null.AddWindow(0, 0, 160, 90);
        settings.windowRect[2] = 160;
        settings.windowRect[3] = 90;
        ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
        // The class symbol is compared before the cast down to the pass's own type. m_resolve only
        // borrows the object, so the canvas must keep its resources while it is used.
        for (u32 i = 0; i < m_canvas.GetRenderer().GetPassCount(); ++i)
            if (m_canvas.GetRenderer().GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassTransparents"))
                m_resolve = &static_cast<CGRenderPassTransparents*>(m_canvas.GetRenderer().GetPass(i))
                                 ->GetCustomResolve();
        ASSERT_NE(m_resolve, nullptr);
        ASSERT_TRUE(m_resolve->IsCreated()) << "the resolve shaders load from the engine assets";
    }
    void Frame()
    {
        m_null.ClearCalls();
        m_canvas.BeginFrame();
        m_canvas.Present();
    }
    // The pixel shaders bound since the last frame began.
    std::vector<u64> PixelShaders() const
    {
        std::vector<u64> shaders;
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "SetShader") == 0 && call.args[0] == static_cast<u64>(EGsStage::Pixel))
                shaders.push_back(call.args[1]);
        return shaders;
    }
    bool BoundPixelShader(u32 level, u32 variant) const
    {
        const u64 wanted = reinterpret_cast<u64>(m_resolve->GetPixelShader(level, variant));
        for (u64 shader : PixelShaders())
            if (shader == wanted)
                return true;
        return false;
    }
    // Gives the address of the texture behind a named output target, or 0 when the target or its
    // main view is missing. The reference from GetResource is dropped at once, so the number
    // serves for comparing only.
    u64 ResourceOf(const char* name)
    {
        const CGRenderTarget* target = m_canvas.FindOutputTarget(CSymbol64(CSymbol64::HashString(name)));
        IGsResource* resource = nullptr;
        if (target != nullptr && target->mainView != nullptr)
            target->mainView->GetResource(&resource);
        const u64 id = reinterpret_cast<u64>(resource);
        SafeRelease(&resource);
        return id;
    }
    bool Copied(const char* to, const char* from) const
    {
        // ResourceOf is not const, hence the cast. CopyResource records its destination before its
        // source.
        const u64 destination = const_cast<CustomResolveTest*>(this)->ResourceOf(to);
        const u64 source = const_cast<CustomResolveTest*>(this)->ResourceOf(from);
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "CopyResource") == 0 && call.args[0] == destination && call.args[1] == source)
                return true;
        return false;
    }

    CCanvasDisplay m_canvas;
    const CGCustomResolve* m_resolve = nullptr;
};

TEST_F(CustomResolveTest, TemporalResolveRunsAfterTheFirstFrameAndItsResultBecomesTheHistory)
{
    Create();
    // Both targets must exist, or Copied would compare the calls with 0 and the EXPECT_FALSE at
    // the end could pass for the wrong reason.
    ASSERT_NE(ResourceOf("k_prev_frame_map0"), 0u);
    ASSERT_NE(ResourceOf("k_resolve_map"), 0u);
    // A new view's history counts as reset: the first frame resolves plainly.
    Frame();
    EXPECT_FALSE(m_resolve->LastWasTemporal());
    EXPECT_TRUE(BoundPixelShader(0, kResolvePlain));
    EXPECT_TRUE(Copied("k_prev_frame_map0", "k_resolve_map"));
    Frame();
    EXPECT_TRUE(m_resolve->LastWasTemporal());
    EXPECT_TRUE(BoundPixelShader(0, kResolveTemporal));
    EXPECT_TRUE(Copied("k_prev_frame_map0", "k_resolve_map"));

    // A reset of any view's history drops the temporal variant for that frame only.
    m_canvas.GetRenderer().ResetViewHistory(0);
    Frame();
    EXPECT_FALSE(m_resolve->LastWasTemporal());
    Frame();
    EXPECT_TRUE(m_resolve->LastWasTemporal());

    // Temporal AA off: plain, and no history copy.
    GetRenderSettings().temporalAA = 0;
    Frame();
    EXPECT_FALSE(m_resolve->LastWasTemporal());
    EXPECT_FALSE(Copied("k_prev_frame_map0", "k_resolve_map"));
}

TEST_F(CustomResolveTest, TheHistoryScaleIsTheLastResolvesSizeOverThisOne)
{
    Create();
    Frame();
    EXPECT_EQ(m_resolve->GetConstants().size[0], 160.0f);
    EXPECT_EQ(m_resolve->GetConstants().lastOverCurrent[0], 1.0f) << "frame 0 starts from its own size";
    // Doubling both edges halves the scale: 160 / 320 and 90 / 180 are both 0.5.
    ASSERT_EQ(m_canvas.SetOutputSize(320, 180, 0), kOk);
    Frame();
    EXPECT_EQ(m_resolve->GetConstants().size[0], 320.0f);
    EXPECT_EQ(m_resolve->GetConstants().size[1], 180.0f);
    EXPECT_EQ(m_resolve->GetConstants().lastOverCurrent[0], 0.5f);
    EXPECT_EQ(m_resolve->GetConstants().lastOverCurrent[1], 0.5f);
    // The size has not changed since the frame before, so the ratio is 320 / 320 = 1 again.
    Frame();
    EXPECT_EQ(m_resolve->GetConstants().lastOverCurrent[0], 1.0f);
    EXPECT_FLOAT_EQ(m_resolve->GetConstants().historyWeight, GetRenderSettings().resolveHistoryWeight);
    EXPECT_FLOAT_EQ(m_resolve->GetConstants().historyWeightMax, GetRenderSettings().resolveHistoryWeightMax);
}

TEST_F(CustomResolveTest, WithoutTheCustomResolveTheMainTargetIsCopiedOrResolved)
{
    // Set before Create, so the canvas is built with the setting already off; Create still expects
    // the resolve object and its shaders.
    GetRenderSettings().customResolve = 0;
    Create();
    Frame();
    EXPECT_TRUE(Copied("k_resolve_map", "k_main_pass_map"));
    EXPECT_EQ(m_null.CountCalls("ResolveSubresource"), 0u);
}
} // namespace
} // namespace NZyrEngine
