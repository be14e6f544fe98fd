// The shadow system's GPU work on the recording null device with the engine's own shaders: the depth reduction's
// three dispatches and their sizes, the variant it picks, the history-reset refill, and the EVSM filter's shaders,
// draws and viewports.
#include "gs_asset_test_support.h"

#include "gs/canvas.h"
#include "gs/renderer.h"
#include "gs/shadow_system.h"
#include "tools/gfx_writer/engine_pass_assets.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
u64 TraceSymbol(const char* name)
{
    return CSymbol64::HashString(name);
}

class ShadowTraceTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        for (const SGfxAssetFiles& asset : WriteEnginePassAssets(&TraceSymbol))
            m_table.Add(CSymbol64(CSymbol64::HashString(asset.className.c_str())), AssetSym(asset.name.c_str()),
                        asset.primary, asset.gpu);
    }
    void TearDown() override
    {
        EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
        CGraphicsAssetTest::TearDown();
    }
    void Create()
    {
        SCanvasSettings settings;
        settings.window = m_null.AddWindow(0, 0, 160, 90);
        settings.windowRect[2] = 160;
        settings.windowRect[3] = 90;
        ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
        CMatrix44 projection;
        MakePerspectiveFov(&projection, 1.0f, 16.0f / 9.0f, 1.0f, 101.0f);
        m_canvas.GetRenderer().SetMonoView(0, IdentityMatrix44(), projection, 1.0f, 101.0f);
        InitDefaultLightRecord(m_record);
        m_sun.record = m_record;
        m_sun.localDirection = {0.0f, -1.0f, 0.0f};
        CGShadowSystem& shadows = m_canvas.GetShadowSystem();
        shadows.BeginFrame();
        shadows.RequestCascadeShadow(&m_sun);
        shadows.CollectShadowLights(nullptr, 0);
    }
    std::vector<std::array<u64, 3>> Dispatches() const
    {
        std::vector<std::array<u64, 3>> out;
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "Dispatch") == 0)
                out.push_back({call.args[0], call.args[1], call.args[2]});
        return out;
    }
    // The names of the shaders bound to a stage, in order.
    std::vector<std::string> Shaders(EGsStage stage) const
    {
        std::vector<std::string> out;
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "SetShader") == 0 && call.args[0] == static_cast<u32>(stage) && call.args[1] != 0)
                out.emplace_back(call.label);
        return out;
    }

    CCanvasDisplay m_canvas;
    alignas(16) u8 m_record[kLightRecordCopyBytes] = {};
    CGLightInstance m_sun;
};

TEST_F(ShadowTraceTest, TheDepthReductionDispatchesClearReduceAndFold)
{
    Create();
    CGShadowSystem& shadows = m_canvas.GetShadowSystem();
    m_canvas.GetRenderer().EndFrame();
    ASSERT_EQ(shadows.GetReadbackLatency(), 2u);
    shadows.FrameTick();
    m_null.ClearCalls();
    shadows.DispatchDepthReduction(GetDefaultRawInterface(), 0);
    using D = std::vector<std::array<u64, 3>>;
    EXPECT_EQ(Dispatches(), (D{{16, 1, 1}, {20, 12, 1}, {16, 1, 1}}));
    EXPECT_EQ(Shaders(EGsStage::Compute),
              (std::vector<std::string>{"depthreduction_clear", "depthreduction_lag", "depthreduction_finalpass"}));
    EXPECT_EQ(m_null.CountCalls("CopyResource"), 1u);

    // x and y too: 48 groups for the clear and the final pass.
    m_canvas.GetRenderParams().shadow.flags = 3;
    m_null.ClearCalls();
    shadows.DispatchDepthReduction(GetDefaultRawInterface(), 0);
    EXPECT_EQ(Dispatches(), (D{{48, 1, 1}, {20, 12, 1}, {48, 1, 1}}));
    EXPECT_EQ(Shaders(EGsStage::Compute)[1], "depthreduction_lag_xy");

    // Off with the shadow parameters' bit 0, or without a cascade light.
    m_canvas.GetRenderParams().shadow.flags = 0;
    m_null.ClearCalls();
    shadows.DispatchDepthReduction(GetDefaultRawInterface(), 0);
    EXPECT_TRUE(Dispatches().empty());
}

TEST_F(ShadowTraceTest, AHistoryResetRefillsBothCopies)
{
    Create();
    CGShadowSystem& shadows = m_canvas.GetShadowSystem();
    ASSERT_EQ(shadows.GetReadbackLatency(), 1u) << "a new view starts with its history reset";
    shadows.SetDispatchCount(5);
    m_null.ClearCalls();
    shadows.DispatchDepthReduction(GetDefaultRawInterface(), 0);
    EXPECT_EQ(Dispatches().size(), 6u);
    EXPECT_EQ(Shaders(EGsStage::Compute)[1], "depthreduction") << "no lag while the history resets";
    EXPECT_EQ(m_null.CountCalls("CopyResource"), 2u);
    shadows.FrameTick();
    EXPECT_EQ(shadows.GetDispatchCount(), 1u);
}

TEST_F(ShadowTraceTest, VariantNamesFollowMsaaLagAndXy)
{
    EXPECT_STREQ(CGShadowSystem::DepthReductionShaderName(2, true, false), "depthreduction_msaa4x_lag");
    EXPECT_STREQ(CGShadowSystem::DepthReductionShaderName(1, false, true), "depthreduction_msaa2x_xy");
    EXPECT_STREQ(CGShadowSystem::DepthReductionShaderName(0, false, false), "depthreduction");
    EXPECT_STREQ(CGShadowSystem::DepthReductionShaderName(7, true, true), "depthreduction_msaa4x_lag_xy");
}

TEST_F(ShadowTraceTest, TheFilterConvertsThenBlursEachWayWithTheKernelOfItsWidth)
{
    Create();
    CGShadowSystem& shadows = m_canvas.GetShadowSystem();
    m_null.ClearCalls();
    shadows.FilterLocalMap(GetDefaultRawInterface(), nullptr, 2, 3.0f, 0.5f, 1.0f, 40.0f);
    EXPECT_EQ(Shaders(EGsStage::Vertex), std::vector<std::string>{"evsmconvert_vs"});
    EXPECT_EQ(Shaders(EGsStage::Pixel), (std::vector<std::string>{"evsmconvert_msaa4x", "evsmblur_horizontal_1",
                                                                  "evsmblur_vertical_1"}));
    EXPECT_EQ(m_null.CountCalls("Draw"), 3u);
    const SGsCall* viewport = m_null.LastCall("RSSetViewports");
    ASSERT_NE(viewport, nullptr);
    EXPECT_EQ(viewport->args[3], 256u) << "half of the 512-texel array";
    const u8* constants = shadows.GetLastEvsmConstants();
    u32 slice = 0;
    std::memcpy(&slice, constants + 20, 4);
    EXPECT_EQ(slice, 2u);

    // One texel wide both ways: the conversion alone.
    m_null.ClearCalls();
    shadows.FilterLocalMap(GetDefaultRawInterface(), nullptr, 2, 1.0f, 1.0f, 1.0f, 40.0f);
    EXPECT_EQ(Shaders(EGsStage::Pixel), std::vector<std::string>{"evsmconvert_msaa4x"});
    EXPECT_EQ(m_null.CountCalls("Draw"), 1u);
}
} // namespace
} // namespace NZyrEngine
