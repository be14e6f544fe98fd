// The shadow system's GPU work on the recording null device with the engine's own shaders: the depth reduction's
// three dispatches and their sizes, the variant it picks, the history-reset refill, and the EVSM filter's shaders,
// draws and viewports.
#include "gs_asset_test_support.h"

#include "gs/canvas.h"
#include "gs/draw_binding.h"
#include "gs/draw_lists.h"
#include "gs/material.h"
#include "gs/render_passes.h"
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
// SetUp registers the shader assets but creates no canvas; a test calls Create itself, which lets
// it change render settings beforehand. TearDown releases the canvas in either case, so
// ReleaseResources has to return kOk for a canvas that was not created.
class ShadowTraceTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        AddEnginePassAssets(&m_table);
    }
    void TearDown() override
    {
        EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
        CGraphicsAssetTest::TearDown();
    }
    // The assertion in here leaves this helper alone and not the calling test. A test that depends
    // on the canvas can ask HasFatalFailure afterwards.
    void Create()
    {
        SCanvasSettings settings;
        settings.window = m_null.AddWindow(0, 0, 160, 90);
        settings.windowRect[2] = 160;
        settings.windowRect[3] = 90;
        ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
        CMatrix44 projection;
        // The aspect ratio matches the 160 by 90 window, and the depth range 1 to 101 is passed
        // again to SetMonoView below.
        MakePerspectiveFov(&projection, 1.0f, 16.0f / 9.0f, 1.0f, 101.0f);
        m_canvas.GetRenderer().SetMonoView(0, IdentityMatrix44(), projection, 1.0f, 101.0f);
        InitDefaultLightRecord(m_record);
        // The light refers to the fixture's record, which has to be filled first and to outlive
        // the canvas's use of the light.
        m_sun.record = m_record;
        m_sun.localDirection = {0.0f, -1.0f, 0.0f};
        CGShadowSystem& shadows = m_canvas.GetShadowSystem();
        shadows.BeginFrame();
        // The depth reduction does nothing without a collected cascade light, so the sun asks for
        // cascades here. With a null primary light, the first light that asked is taken.
        shadows.RequestCascadeShadow(&m_sun);
        shadows.CollectShadowLights(nullptr, 0);
    }
    std::vector<std::array<u64, 3>> Dispatches() const
    {
        std::vector<std::array<u64, 3>> out;
        // Keeps the group counts of the recorded dispatches in call order. The list covers what
        // was recorded since the last ClearCalls, so tests clear it right before the work they
        // measure.
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "Dispatch") == 0)
                out.push_back({call.args[0], call.args[1], call.args[2]});
        return out;
    }
    // The names of the shaders bound to a stage, in order.
    std::vector<std::string> Shaders(EGsStage stage) const
    {
        std::vector<std::string> out;
        // Calls that unbind a stage pass zero as the shader and are left out, so the list holds
        // real shaders alone. The label carries the shader's name.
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
    // A new view starts with its history reset, and ending a frame lifts that. Without this call
    // the latency would be 1 and the reduction would run twice without lag, as the history-reset
    // test shows.
    m_canvas.GetRenderer().EndFrame();
    ASSERT_EQ(shadows.GetReadbackLatency(), 2u);
    shadows.FrameTick();
    // Creation and the frame tick may record calls of their own, which must not count below.
    m_null.ClearCalls();
    shadows.DispatchDepthReduction(GetDefaultRawInterface(), 0);
    using D = std::vector<std::array<u64, 3>>;
    // The middle dispatch covers the 160 by 90 target in groups of 8 by 8: 160 / 8 = 20 and 90 / 8
    // = 11.25, rounded up to 12. Clear and final pass work on the reduced result, so their 16
    // groups do not follow the window.
    EXPECT_EQ(Dispatches(), (D{{16, 1, 1}, {20, 12, 1}, {16, 1, 1}}));
    EXPECT_EQ(Shaders(EGsStage::Compute),
              (std::vector<std::string>{"depthreduction_clear", "depthreduction_lag", "depthreduction_finalpass"}));
    // One copy per run hands the result to the readback; a history reset needs two.
    EXPECT_EQ(m_null.CountCalls("CopyResource"), 1u);

    // x and y too: 48 groups for the clear and the final pass.
    m_canvas.GetRenderParams().shadow.flags = 3;
    m_null.ClearCalls();
    shadows.DispatchDepthReduction(GetDefaultRawInterface(), 0);
    // The clear and the final pass grow from 16 to 3 * 16 = 48 groups because three axes are
    // reduced instead of one. The middle dispatch still covers the same pixels, so its size stays
    // and just its shader changes.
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
    // A count of 5 stands for a reduction that has been running for a while, so a restart can be
    // told from an ordinary increment.
    shadows.SetDispatchCount(5);
    m_null.ClearCalls();
    shadows.DispatchDepthReduction(GetDefaultRawInterface(), 0);
    // Two full rounds of clear, reduce and fold, 2 * 3 = 6 dispatches, each followed by its own
    // copy. Both copies then hold values from the new view, and nothing from before the reset can
    // be read back.
    EXPECT_EQ(Dispatches().size(), 6u);
    EXPECT_EQ(Shaders(EGsStage::Compute)[1], "depthreduction") << "no lag while the history resets";
    EXPECT_EQ(m_null.CountCalls("CopyResource"), 2u);
    shadows.FrameTick();
    // Without the restart the count would have gone up from 5. Reading 1 means it began again at
    // this reset.
    EXPECT_EQ(shadows.GetDispatchCount(), 1u);
}

TEST_F(ShadowTraceTest, VariantNamesFollowMsaaLagAndXy)
{
    // The name is built as MSAA level, then lag, then xy, and a part that is off leaves no trace.
    // Level 0 has no suffix, 1 is 2x and 2 is 4x.
    EXPECT_STREQ(CGShadowSystem::DepthReductionShaderName(2, true, false), "depthreduction_msaa4x_lag");
    EXPECT_STREQ(CGShadowSystem::DepthReductionShaderName(1, false, true), "depthreduction_msaa2x_xy");
    EXPECT_STREQ(CGShadowSystem::DepthReductionShaderName(0, false, false), "depthreduction");
    // A level beyond the table falls back to the highest, 4x, instead of giving a name that has no
    // shader.
    EXPECT_STREQ(CGShadowSystem::DepthReductionShaderName(7, true, true), "depthreduction_msaa4x_lag_xy");
}

TEST_F(ShadowTraceTest, TheFilterConvertsThenBlursEachWayWithTheKernelOfItsWidth)
{
    Create();
    CGShadowSystem& shadows = m_canvas.GetShadowSystem();
    m_null.ClearCalls();
    // The arguments are slot 2, a blur width of 3 texels, half the map's size, and a depth range
    // of 1 to 40.
    shadows.FilterLocalMap(GetDefaultRawInterface(), nullptr, 2, 3.0f, 0.5f, 1.0f, 40.0f);
    // One vertex shader is bound once and serves the conversion and both blurs, so the three draws
    // below change the pixel shader alone.
    EXPECT_EQ(Shaders(EGsStage::Vertex), std::vector<std::string>{"evsmconvert_vs"});
    // The order matters: the blurs work on converted moments and not on raw depth. Width 3 picks
    // kernel 1 for both directions.
    EXPECT_EQ(Shaders(EGsStage::Pixel), (std::vector<std::string>{"evsmconvert_msaa4x", "evsmblur_horizontal_1",
                                                                  "evsmblur_vertical_1"}));
    EXPECT_EQ(m_null.CountCalls("Draw"), 3u);
    const SGsCall* viewport = m_null.LastCall("RSSetViewports");
    ASSERT_NE(viewport, nullptr);
    EXPECT_EQ(viewport->args[3], 256u) << "half of the 512-texel array";
    const u8* constants = shadows.GetLastEvsmConstants();
    u32 slice = 0;
    // Byte 20 of the constants holds the target slice, which for a local light is its slot.
    std::memcpy(&slice, constants + 20, 4);
    EXPECT_EQ(slice, 2u);

    // One texel wide both ways: the conversion alone.
    m_null.ClearCalls();
    // A width of 1 would blur a texel with itself, so both blur draws are left out and the
    // converted map is the final one.
    shadows.FilterLocalMap(GetDefaultRawInterface(), nullptr, 2, 1.0f, 1.0f, 1.0f, 40.0f);
    EXPECT_EQ(Shaders(EGsStage::Pixel), std::vector<std::string>{"evsmconvert_msaa4x"});
    EXPECT_EQ(m_null.CountCalls("Draw"), 1u);
}
// Five draws, one in each cascade list (30-34), told apart by their vertex counts: a cascade of the first cascade
// light draws lists 30, 32 and 31; one of the second light 33, 32 and 34.
class ShadowListTest : public ShadowTraceTest
{
protected:
    void TearDown() override
    {
        for (u32 i = 0; i < 5; ++i)
        {
            // The bindings were prepared from the material and the vertex buffer, so they are
            // released before either of those. The canvas and the device follow last, in the base
            // class.
            EXPECT_EQ(m_bindings[i].Release(), kOk);
        }
        EXPECT_EQ(m_material.DeactivateAndUnload(), kOk);
        m_vertices.Release();
        ShadowTraceTest::TearDown();
    }
    void PrepareDraws()
    {
        // A caster needs depth alone, so the shader set has a vertex stage and no pixel stage.
        const char* const vertex = "#version 450\nlayout(location = 0) in vec3 position;\n"
                                   "out gl_PerVertex { vec4 gl_Position; };\n"
                                   "void main() { gl_Position = vec4(position, 1.0); }\n";
        SGfxShaderSet set;
        set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, "caster_vs", vertex, {{"POSITION", 0, 0}}, {});
        set.hashes[0] = 0x91;
        CGfxBytes primary, gpu;
        WriteShaderSet(set, &primary, &gpu);
        m_table.Add(CGShaderSetResource::kTypeSymbol, AssetSym("sets/caster"), primary, gpu);
        SGfxMaterial material;
        // Permutation 0 is the one looked up for the packets below, so the key here and the
        // argument of FindPermutation have to agree.
        material.permutations = {{0, CSymbol64::HashString("sets/caster")}};
        WriteMaterial(material, &primary);
        m_table.Add(CGMaterialResource::kTypeSymbol, AssetSym("materials/caster"), primary);
        ASSERT_EQ(m_material.LoadAndActivate(AssetSym("materials/caster")), kOk);
        // Fifteen positions of three floats are enough for the largest of the five draws. Their
        // values do not matter, since the null device records the calls and the checks look at
        // vertex counts.
        const f32 zeros[15 * 3] = {};
        m_vertices.CreateVertexBuffer(sizeof zeros, 0, 0, zeros, "Casters");
        for (u32 i = 0; i < 5; ++i)
        {
            CGDrawPacket packet;
            packet.material = &m_material;
            packet.shaderSet = m_material.FindPermutation(0);
            packet.inputs[0].layout.Clear();
            packet.inputs[0].layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
            packet.inputs[0].streams[0] = m_vertices.buffer;
            // Counts of 3, 6, 9, 12 and 15 identify lists 30 to 34 in that order, so a recorded
            // count c comes from list 29 + c / 3.
            packet.inputs[0].counts[0] = 3 * (i + 1);
            ASSERT_EQ(m_bindings[i].Prepare(packet), kOk);
        }
    }
    // The vertex counts drawn by one cascade pass of viewport 0.
    std::vector<u64> CascadeDraws()
    {
        CGRenderer& renderer = m_canvas.GetRenderer();
        m_canvas.BeginFrame();
        CGShadowSystem& shadows = m_canvas.GetShadowSystem();
        // The lights ask inside the new frame, after BeginFrame, because a request holds for one
        // frame. Their order in m_lights decides which is the first cascade light.
        for (CGLightInstance* light : m_lights)
            shadows.RequestCascadeShadow(light);
        shadows.CollectShadowLights(nullptr, 0);
        CGDrawJob* job = renderer.AcquireJobRecord();
        for (u32 i = 0; i < 5; ++i)
            EXPECT_TRUE(AddDrawItem(job, {&m_bindings[i], static_cast<u16>(30 + i), 0x1, 0, 0}));
        // The frame has to be rendered once before the search, since the passes are taken from the
        // renderer afterwards.
        renderer.RenderFrame(nullptr);
        CGRenderPass* pass = nullptr;
        for (u32 i = 0; i < renderer.GetPassCount(); ++i)
            if (renderer.GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassCascadeShadows"))
                pass = renderer.GetPass(i);
        EXPECT_NE(pass, nullptr);
        std::vector<u64> draws;
        if (pass == nullptr)
            return draws;
        // RenderFrame may already have recorded draws. Clearing here and rendering the found pass
        // by hand leaves the draws of that one pass.
        m_null.ClearCalls();
        pass->Render(&renderer, GetDefaultRawInterface(), GetDefaultRawInterface(), 0);
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "DrawInstanced") == 0)
                draws.push_back(call.args[0]);
        renderer.EndFrame();
        return draws;
    }

    CGMaterial m_material;
    CGBuffer m_vertices;
    CGDrawBinding m_bindings[5];
    std::vector<CGLightInstance*> m_lights;
};

TEST_F(ShadowListTest, EachCascadeLightDrawsItsOwnListsAndTheSharedDynamics)
{
    // The set count is raised before Create so that the shadow resources are made for two cascade
    // lights.
    GetRenderSettings().preset.cascadeSetCount = 2;
    Create();
    PrepareDraws();
    ASSERT_FALSE(HasFatalFailure());
    // With a single cascade per light, each light's lists show up once in the result.
    SetViewportCascadeCount(0, 1);
    alignas(16) u8 record[kLightRecordCopyBytes] = {};
    InitDefaultLightRecord(record);
    CGLightInstance second;
    second.record = record;
    second.localDirection = {0.0f, -1.0f, 0.0f};
    m_lights = {&m_sun};
    // Lists 30, 32 and 31 hold draws of 3, 9 and 6 vertices. The shared list 32 comes between the
    // light's own two.
    EXPECT_EQ(CascadeDraws(), (std::vector<u64>{3, 9, 6}));
    m_lights = {&m_sun, &second};
    // The second light adds lists 33, 32 and 34, which are 12, 9 and 15 vertices. The 9 appears
    // twice because both lights draw the shared list into their own maps.
    EXPECT_EQ(CascadeDraws(), (std::vector<u64>{3, 9, 6, 12, 9, 15}));
    // The cascade override was set through a global function and not on the canvas, so it is taken
    // back here and does not reach later tests.
    ClearViewportCascadeCount(0);
}
} // namespace
} // namespace NZyrEngine
