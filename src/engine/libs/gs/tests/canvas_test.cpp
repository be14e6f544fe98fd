/*
 * Runs a canvas against a null graphics platform that logs device calls, and checks the pass list
 * it builds, the view and frame constants it uploads and what it takes down on release. Tests that
 * need other settings, a viewport layout or extra passes set them before CreateResources, which
 * reads them. A frame is BeginFrame followed by Present, with any queued work added between the
 * two. Results come from the call log, from the CPU-side constant blocks and from the null
 * platform's copies of the buffers. Teardown releases the canvas and requires the published
 * renderer, target pool, parameters and scene list to be null again.
 */
#include "gs/canvas.h"
#include "gs/draw_binding.h"
#include "gs/gpu_particle_effect.h"
#include "gs/graphics_globals.h"
#include "gs/predefined_states.h"
#include "gs/render_passes.h"
#include "gs/render_views.h"
#include "gs/tests/gs_test_support.h"
#include "gs/vr_hooks.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A pass that records when it runs and which view buffer each shader stage had at slot 1 at that moment.
class CSpyPass : public CGRenderPass
{
public:
    struct SRun
    {
        u32 phase;
        u32 viewport;
        // Indexed by shader stage. Zero means that no call in the log had bound the slot for that
        // stage.
        u64 viewBuffers[kGsStageCount];
    };

    CSpyPass(CGsNullPlatform* null, u32 stage) : m_null(null)
    {
        // The phase decides how often the renderer runs the pass: once before the views, once for
        // each view, or once after them.
        phase = stage;
        // The spy names no targets, so it opts out of the binding step in Begin.
        flags &= ~kPassBindsInBegin;
        SetName("Spy");
    }
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CSpyPass"); }
    void Render(CGRenderer*, CGRawInterface*, CGRawInterface*, u32 viewport) override
    {
        SRun run{phase, viewport, {}};
        // The log is in call order, so a later binding overwrites an earlier one and the array
        // ends up as the state at this moment. Argument 0 is the stage, argument 1 the slot and
        // argument 3 the buffer. The stage is checked against the count because it indexes the
        // array.
        for (const SGsCall& call : m_null->Calls())
            if (std::strcmp(call.name, "SetConstantBuffers") == 0 && call.args[1] == kViewConstantSlot &&
                call.args[0] < kGsStageCount)
                run.viewBuffers[call.args[0]] = call.args[3];
        runs.push_back(run);
    }

    // In call order, so for a per-view pass the entry number can be compared with the viewport.
    std::vector<SRun> runs;

private:
    // Not owned. The platform belongs to the fixture's base class, so it outlives the spies held
    // by the derived fixture.
    CGsNullPlatform* m_null;
};

// Holds a canvas with settings for one 160 by 90 window. SetUp stops short of creating the canvas,
// so that each test can still change the presets, the layout or the extra passes that creation
// reads.
class CanvasTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        m_settings.window = m_null.AddWindow(0, 0, 160, 90);
        // Must agree with the size of the window added above. Later tests pass 160 by 90 to
        // NeedsRecreate and derive viewport widths from it.
        m_settings.windowRect[2] = 160;
        m_settings.windowRect[3] = 90;
    }
    void TearDown() override
    {
        // This also runs after tests that released the canvas themselves or never created it, so a
        // repeated or empty release has to succeed.
        EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
        EXPECT_EQ(GetCurrentRenderer(), nullptr);
        EXPECT_EQ(GetCurrentRenderTargetPool(), nullptr);
        EXPECT_EQ(GetCurrentRenderParams(), nullptr);
        EXPECT_EQ(GetCurrentSceneList(), nullptr);
        // The presets and the VR hooks are global and outlive the fixture, so without these two
        // resets one test's values would reach the next.
        ResetPipelineStatePresets();
        InstallVRHooks(nullptr);
        // Base teardown comes last, since releasing the canvas still needs the null device.
        CNullGraphicsTest::TearDown();
    }

    std::vector<std::string> PassNames()
    {
        std::vector<std::string> names;
        for (u32 i = 0; i < m_canvas.GetRenderer().GetPassCount(); ++i)
            names.emplace_back(m_canvas.GetRenderer().GetPass(i)->name);
        return names;
    }
    // Returns the first pass whose class symbol matches, or ~0u if none does. With two passes of
    // one class, such as CGRenderPass2D, the earlier one is found. Where a pass may be missing,
    // test for ~0u before doing arithmetic on the result: ~0u + 1 wraps to 0, which is a valid
    // index.
    u32 IndexOfClass(const char* cls)
    {
        const CSymbol64 symbol(CSymbol64::HashString(cls));
        for (u32 i = 0; i < m_canvas.GetRenderer().GetPassCount(); ++i)
            if (m_canvas.GetRenderer().GetPass(i)->GetClassSymbol() == symbol)
                return i;
        return ~0u;
    }
    // A whole frame with nothing queued by the test. Tests that add items or update objects call
    // the two halves themselves, because the work has to go in between them.
    void Frame()
    {
        m_canvas.BeginFrame();
        m_canvas.Present();
    }

    // A spy that lives until the canvas is released.
    CSpyPass& Spy(u32 stage)
    {
        // Each spy has its own allocation, so the returned reference stays valid when the vector
        // grows.
        m_spies.push_back(std::make_unique<CSpyPass>(&m_null, stage));
        return *m_spies.back();
    }

    // Declared before the canvas and therefore destroyed after it, because the renderer refers to
    // the spies by plain pointers. The spies belong to the fixture; the canvas must not delete
    // them.
    std::vector<std::unique_ptr<CSpyPass>> m_spies;
    SCanvasSettings m_settings;
    CCanvasDisplay m_canvas;
};

TEST_F(CanvasTest, FullPassListInStageOrder)
{
    // Adds the Outline Pass, the fourteenth entry. With the default settings the canvas has
    // thirteen.
    GetRenderSettings().preset.outlines = 1;
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    // The per-view phase ends with the viewport composite, and the two 2-D passes follow once the
    // views are done. The anchor test below depends on this split.
    const std::vector<std::string> expected = {"ComputeBlendShape",
                                               "Shadow Pass",
                                               "Prepass",
                                               "Alt FX",
                                               "Decals",
                                               "Cascade Shadow Pass",
                                               "Main Pass",
                                               "LowresTransparents",
                                               "Transparent Pass",
                                               "Outline Pass",
                                               "Full Screen Effects Pass",
                                               "Viewport Composite Pass",
                                               "2D Elements Pass",
                                               "2D Elements Pass"};
    EXPECT_EQ(PassNames(), expected);
    EXPECT_EQ(m_canvas.GetOwnedPassCount(), 14u);
    EXPECT_EQ(GetCurrentRenderer(), &m_canvas.GetRenderer());
    // Without a headset the back buffer's name leads to the output itself. In the VR test a
    // texture of that name is found in the target pool.
    EXPECT_EQ(m_canvas.FindOutputTarget(ZYR_SYM("k_back_buffer")), m_canvas.GetOutput());
    CGRenderPass* main = m_canvas.GetRenderer().GetPass(IndexOfClass("CGRenderPassMain"));
    // The same pair of symbols holds for the main pass and fails for pass 0, so the derived class
    // is compared and not just the shared base. The CPresence pair shows that the question is also
    // passed up to a further base.
    EXPECT_TRUE(main->IsKindOf(ZYR_SYM("CGRenderPass"), ZYR_SYM("CGRenderPassMain")));
    EXPECT_FALSE(m_canvas.GetRenderer().GetPass(0)->IsKindOf(ZYR_SYM("CGRenderPass"), ZYR_SYM("CGRenderPassMain")));
    EXPECT_TRUE(main->IsKindOf(ZYR_SYM("CPresence"), ZYR_SYM("CPresence")));
    // Every pass that binds found its targets.
    EXPECT_EQ(main->binding.GetColourCount(), 3u);
    EXPECT_NE(main->binding.GetDepthTarget(), nullptr);
    // The render parameters are published with their defaults.
    ASSERT_EQ(GetCurrentRenderParams(), &m_canvas.GetRenderParams());
    EXPECT_EQ(GetCurrentRenderParams()->shadow.distance, 150.0f);
    // A marker that the second creation has to overwrite. If the parameters were kept, the check
    // for 150 below would read 9.
    m_canvas.GetRenderParams().shadow.distance = 9.0f;
    // A second creation starts from nothing and builds the same list.
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    EXPECT_EQ(m_canvas.GetRenderParams().shadow.distance, 150.0f);
    EXPECT_EQ(PassNames(), expected);
    EXPECT_EQ(m_canvas.GetOwnedPassCount(), 14u);
}

TEST_F(CanvasTest, WithoutPrepassTheDependentPassesAreMissingAndOutlinesCannotDraw)
{
    // Prepass, Alt FX and Decals drop out together. The outline setting is not switched on here
    // either, so the list has 14 - 4 = 10 entries.
    GetRenderSettings().preset.prepass = 0;
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    const std::vector<std::string> expected = {
        "ComputeBlendShape",  "Shadow Pass",      "Cascade Shadow Pass",      "Main Pass",
        "LowresTransparents", "Transparent Pass", "Full Screen Effects Pass", "Viewport Composite Pass",
        "2D Elements Pass",   "2D Elements Pass"};
    EXPECT_EQ(PassNames(), expected);
    CGRenderPass* main = m_canvas.GetRenderer().GetPass(IndexOfClass("CGRenderPassMain"));
    EXPECT_EQ(main->targetDescription.clearMode, 7u);
    // With no prepass to fill the depth first, the main pass writes it itself, so its depth target
    // must not be bound read-only.
    EXPECT_EQ(main->targetDescription.flags & kTargetDepthReadOnly, 0u);
    // Both outline lists must end up with the same state. The presets live outside the canvas,
    // which is why teardown resets them separately.
    for (u32 id : {kDrawListOutlines, kDrawListOutlinesDepthFail})
    {
        const SGPipelineState* preset = GetPipelineStatePreset(id);
        EXPECT_EQ(preset->rasterizerState, 2u);
        EXPECT_EQ(preset->blendState, 9u);
        EXPECT_EQ(preset->depthStencilState, 0u);
        EXPECT_EQ(preset->depthFormat, 67u);
        for (u32 format : preset->colourFormats)
            EXPECT_EQ(format, 67u);
    }
}

TEST(RenderPassTest, PrepassClearsByAmbientOcclusionAndNamesAreCut)
{
    // There is no fixture here to restore the global settings, so the test starts from the
    // defaults and puts them back itself.
    GetRenderSettings() = SRenderSettings{};
    // The pass reads this setting in its constructor, so it has to be set before each object is
    // built.
    GetRenderSettings().preset.ambientOcclusion = 0;
    CGRenderPassPrepass depthOnly;
    EXPECT_EQ(depthOnly.targetDescription.clearMode, 6u);
    EXPECT_TRUE(depthOnly.targetDescription.colour[0].IsEmpty());
    GetRenderSettings().preset.ambientOcclusion = 1;
    CGRenderPassPrepass full;
    EXPECT_EQ(full.targetDescription.clearMode, 7u);
    EXPECT_EQ(full.targetDescription.colour[0], ZYR_SYM("k_vtx_normals_map"));
    GetRenderSettings() = SRenderSettings{};

    CGRenderPass base;
    EXPECT_STREQ(base.name, "NAMEME!");
    EXPECT_EQ(base.phase, 1u);
    // Longer than a name may be: 255 of the 300 characters are kept, and strlen finds the
    // terminator right behind them.
    const std::string longName(300, 'x');
    base.SetName(longName.c_str());
    EXPECT_EQ(std::strlen(base.name), 255u);
}

// An anchor puts an extra pass directly behind the pass of that class, but never moves it out of
// its own phase. An anchor in an earlier phase therefore places the extra at the start of its own
// phase, RP_Begin puts it at the very front, and a class that is not in the list sends it to the
// end of its phase.
TEST_F(CanvasTest, ExtraPassesTakeTheirPlaceByAnchor)
{
    CSpyPass& perView = Spy(kPassPhasePerView);
    CSpyPass& afterViews = Spy(kPassPhaseAfterViews);
    CSpyPass& first = Spy(kPassPhaseBeforeViews);
    CSpyPass& unanchored = Spy(kPassPhasePerView);
    const SCanvasExtraPass extras[] = {{&perView, ZYR_SYM("CGRenderPassMain")},
                                       {&afterViews, ZYR_SYM("CGRenderPassMain")},
                                       {&first, ZYR_SYM("RP_Begin")},
                                       {&unanchored, ZYR_SYM("CGRenderPassNone")}};
    // The settings hold a pointer to this local array, so the array must stay alive through
    // CreateResources.
    m_settings.extraPasses = extras;
    m_settings.extraPassCount = 4;
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    CGRenderer& renderer = m_canvas.GetRenderer();
    EXPECT_EQ(renderer.GetPass(0), &first);
    EXPECT_EQ(renderer.GetPass(IndexOfClass("CGRenderPassMain") + 1), &perView);
    // Stage 2 keeps its place behind Main within its stage: before both 2-D passes.
    EXPECT_EQ(renderer.GetPass(IndexOfClass("CGRenderPass2D") - 1), &afterViews);
    // The viewport composite is otherwise the last per-view pass, so the place right behind it is
    // the end of that phase.
    EXPECT_EQ(renderer.GetPass(IndexOfClass("CGRenderPassViewport") + 1), &unanchored);
    EXPECT_EQ(m_canvas.GetOwnedPassCount(), 14u - 1) << "extra passes are not the canvas's (outlines are off)";
}

TEST_F(CanvasTest, FrameRunsStagesAndBindsEachViewsConstants)
{
    // Layout 8 has four viewports and the limit lets all four through, so the per-view spy has to
    // run four times and the other two spies once each.
    GetRenderSettings().preset.maxViewports = 4;
    SetViewportLayout(8);
    CSpyPass& before = Spy(kPassPhaseBeforeViews);
    CSpyPass& perView = Spy(kPassPhasePerView);
    CSpyPass& after = Spy(kPassPhaseAfterViews);
    const SCanvasExtraPass extras[] = {{&before, CSymbol64()}, {&perView, CSymbol64()}, {&after, CSymbol64()}};
    m_settings.extraPasses = extras;
    m_settings.extraPassCount = 3;
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    CGRenderer& renderer = m_canvas.GetRenderer();
    EXPECT_EQ(renderer.GetDrawListTableSize(), 150u);
    // Creation makes device calls of its own. Clearing them leaves only this frame's bindings for
    // the spies to scan and this frame's Present to count.
    m_null.ClearCalls();
    Frame();
    ASSERT_EQ(before.runs.size(), 1u);
    ASSERT_EQ(after.runs.size(), 1u);
    ASSERT_EQ(perView.runs.size(), 4u);
    for (u32 v = 0; v < 4; ++v)
    {
        EXPECT_EQ(perView.runs[v].viewport, v);
        IGsResource* buffer = nullptr;
        renderer.GetViewData(v)->constantBuffer.GetBuffer(&buffer);
        // All stages have to see the buffer of the view being drawn. A stage left out when the
        // views change would still hold the previous view's buffer.
        for (u32 stage = 0; stage < kGsStageCount; ++stage)
            EXPECT_EQ(perView.runs[v].viewBuffers[stage], reinterpret_cast<u64>(buffer)) << v << " " << stage;
        // Uploaded whole: the GPU copy holds the view's 1,548 bytes.
        const std::vector<u8>* bytes = CGsNullPlatform::ResourceBytes(buffer);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(std::memcmp(bytes->data(), renderer.GetViewData(v)->constants.values, kViewConstantBytes), 0);
        // Starts at a value that is no view index, so a match must come from the block. The block
        // is an array of bytes, hence the memcpy instead of a cast pointer.
        u32 index = ~0u;
        std::memcpy(&index, renderer.GetViewData(v)->constants.values + kViewIndex, 4);
        EXPECT_EQ(index, v);
    }
    // The four views share a single Present.
    EXPECT_EQ(m_null.CountCalls("Present"), 1u);
}

TEST_F(CanvasTest, AlternateEffectsFlagFollowsItsList)
{
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    CGRenderer& renderer = m_canvas.GetRenderer();
    // Neither of the two expected values, so reading 0 shows that the block really holds 0.
    u32 flag = ~0u;
    Frame();
    std::memcpy(&flag, GetRenderConstants()->values + kFrameAltFxPresent, 4);
    EXPECT_EQ(flag, 0u);
    m_canvas.BeginFrame();
    // List entries are draw bindings; an unprepared one draws nothing.
    CGDrawBinding item;
    // The item goes into the 25th record of the frame: records past the pool's 24 are made and distributed.
    for (u32 i = 0; i < kDrawJobPoolSize; ++i)
        ASSERT_NE(renderer.AcquireJobRecord(), nullptr);
    ASSERT_TRUE(AddDrawItem(renderer.AcquireJobRecord(), {&item, kDrawListAlternateFxGeo, 0x1, 0, 0}));
    m_canvas.Present();
    std::memcpy(&flag, GetRenderConstants()->values + kFrameAltFxPresent, 4);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(renderer.GetJobPool().GetUsedCount(), 0u) << "records are reset at the end of the frame";
}

// Counts its uploads.
class CCountingUpload : public CGFrameUpdateObject
{
public:
    void Upload(CGRawInterface*) override { ++uploads; }
    u32 uploads = 0;
};

TEST_F(CanvasTest, FrameUpdateObjectsUploadInTheFrameTheyWereQueuedFor)
{
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    // Queued by address, so it has to live until Present has uploaded it.
    CCountingUpload object;
    m_canvas.BeginFrame();
    m_canvas.GetRenderer().AddFrameUpdateObject(&object);
    m_canvas.Present();
    Frame();
    // The object was queued once and two frames ran. A count of 1 shows that the first frame
    // uploaded it and that the queue was emptied afterwards; a queue carried over would give 2.
    EXPECT_EQ(object.uploads, 1u);
}

TEST_F(CanvasTest, HistoryMakesTheFirstFramesPreviousMatricesTheCurrentOnes)
{
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    CGRenderer& renderer = m_canvas.GetRenderer();
    // An identity matrix with a translation of 3 along x, which is stored in element 12.
    CMatrix44 view{};
    view.m[0] = view.m[5] = view.m[10] = view.m[15] = 1.0f;
    view.m[12] = 3.0f;
    // Starts as a copy of the view, so the translation has to be cleared again. The x scale of 2
    // makes the view-projection differ from the view.
    CMatrix44 projection = view;
    projection.m[12] = 0.0f;
    projection.m[0] = 2.0f;
    renderer.SetMonoView(0, view, projection, 0.5f, 500.0f);
    Frame();
    // Taken once and read again after the second frame, which relies on the view's block staying
    // at the same address.
    const u8* block = renderer.GetViewData(0)->constants.values;
    // A slot is one matrix of sixteen 4-byte floats, 64 bytes.
    auto matrixSlot = [&](u32 slot) { return block + kViewEyeMatrices + slot * 64; };
    // Slots 6-10 are the previous view, projection, inverse projection, view-projection and its inverse.
    EXPECT_EQ(std::memcmp(matrixSlot(6), matrixSlot(0), 64), 0);
    EXPECT_EQ(std::memcmp(matrixSlot(9), matrixSlot(4), 64), 0);
    // The first frame has used up the reset by copying the current matrices into the previous
    // slots. From here on those slots carry real history.
    EXPECT_FALSE(renderer.GetViewHistoryReset(0));
    view.m[12] = 7.0f;
    renderer.SetMonoView(0, view, projection, 0.5f, 500.0f);
    Frame();
    f32 previousX = 0.0f;
    // Element 12 of the previous view, 48 bytes into its slot. It must hold the 3 of the first
    // frame while the current view already has 7.
    std::memcpy(&previousX, matrixSlot(6) + 12 * 4, 4);
    EXPECT_EQ(previousX, 3.0f);
    f32 nearFar[2] = {};
    std::memcpy(nearFar, block + kViewNearFar, 8);
    EXPECT_EQ(nearFar[1], 500.0f);
    EXPECT_EQ(renderer.GetCameraMatrix(0, 1)->m[12], -7.0f) << "camera to world inverts the view";
    // An index out of range in either argument gives null instead of a neighbouring matrix, so
    // callers with unchecked indices have to test the result.
    EXPECT_EQ(renderer.GetViewMatrix(0, 5), nullptr);
    EXPECT_EQ(renderer.GetViewProjectionMatrix(7, 0), nullptr);
    // Mono views answer the same matrices for every eye.
    EXPECT_EQ(std::memcmp(renderer.GetMatrix(0, kViewMatrixViewProjection, 1),
                          renderer.GetMatrix(0, kViewMatrixFullScreenViewProjection, 2), 64),
              0);
}

TEST_F(CanvasTest, StereoEyesShareTheTargetSideBySide)
{
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    CMatrix44 identity{};
    identity.m[0] = identity.m[5] = identity.m[10] = identity.m[15] = 1.0f;
    CGRenderer& renderer = m_canvas.GetRenderer();
    // With identity matrices throughout, clip x equals the input x and only the packing shows. Eye
    // 0 gets the left half, x / 2 - 1 / 2, which takes -1 to -1 and 1 to 0. Eye 1 gets the right
    // half, x / 2 + 1 / 2, which takes -1 to 0 and 1 to 1.
    renderer.SetStereoView(0, identity, identity, identity, identity, identity, identity, 0.1f, 100.0f);
    // Divides by w so that the result is a position across the whole target, from -1 at the left
    // edge to 1 at the right.
    auto clipX = [&](u32 eye, f32 x)
    {
        CVector4 out{};
        CMatrix44::TransformVector4(&out, {x, 0.0f, 0.5f, 1.0f},
                                    *renderer.GetMatrix(0, kViewMatrixViewProjection, eye));
        return out.x / out.w;
    };
    EXPECT_FLOAT_EQ(clipX(0, -1.0f), -1.0f);
    EXPECT_FLOAT_EQ(clipX(0, 1.0f), 0.0f);
    EXPECT_FLOAT_EQ(clipX(1, -1.0f), 0.0f);
    EXPECT_FLOAT_EQ(clipX(1, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(clipX(2, 1.0f), 1.0f);
    // The same point that eye 0's packed matrix sends to the centre of the target must stay at the
    // right edge here. With w at 1, x needs no division.
    CVector4 full{};
    CMatrix44::TransformVector4(&full, {1.0f, 0.0f, 0.5f, 1.0f},
                                *renderer.GetMatrix(0, kViewMatrixFullScreenViewProjection, 0));
    EXPECT_FLOAT_EQ(full.x, 1.0f) << "the full-screen projection is not packed";
}

TEST_F(CanvasTest, LayoutChangeKeepingTheRenderSizeOnlyResetsHistories)
{
    GetRenderSettings().preset.maxViewports = 4;
    SetViewportLayout(8);
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    Frame();
    ASSERT_FALSE(m_canvas.NeedsRecreate(160, 90, 0));
    // Checked before the layout changes; otherwise the resets expected below could be left over
    // from creation.
    EXPECT_FALSE(m_canvas.GetRenderer().GetViewHistoryReset(0));
    // Layout 9 keeps the render size, so the targets can stay. The previous matrices belong to the
    // old arrangement of views, so its three views must start their histories afresh.
    SetViewportLayout(9);
    EXPECT_FALSE(m_canvas.NeedsRecreate(160, 90, 0));
    for (u32 v = 0; v < 3; ++v)
        EXPECT_TRUE(m_canvas.GetRenderer().GetViewHistoryReset(v)) << v;
    SetViewportLayout(7);
    EXPECT_TRUE(m_canvas.NeedsRecreate(160, 90, 0)) << "layout 7 has another render size";
    EXPECT_TRUE(m_canvas.NeedsRecreate(161, 90, 0));
    // Carries out the pending change. Asking again with the same size must then give false, or the
    // caller would recreate the targets each time it asks.
    ASSERT_EQ(m_canvas.SetOutputSize(161, 90, 0), kOk);
    EXPECT_FALSE(m_canvas.NeedsRecreate(161, 90, 0));
    EXPECT_EQ(m_canvas.GetTargetPool().GetRenderWidth(), 100u);
    // The sample count is part of the question as well: the size is unchanged, yet the targets no
    // longer fit.
    SetMsaa(1);
    EXPECT_TRUE(m_canvas.NeedsRecreate(161, 90, 0));
}

// A stand-in headset recording the order of its calls.
std::vector<std::string> g_vrCalls;
// Global like the call list, because the hook lambdas capture nothing. The test only compares its
// address.
CGRenderTarget g_eyeTarget;

TEST_F(CanvasTest, VrCanvasUsesTheHeadsetsTargetsAndReleasesAfterSubmission)
{
    // The list outlives the test, so a repeated run in the same process would otherwise start with
    // old entries.
    g_vrCalls.clear();
    SGVRHooks hooks;
    hooks.createEyeTargets = [](void*) -> ErrCode
    {
        g_vrCalls.push_back("create");
        return kOk;
    };
    hooks.waitSubmission = [] { g_vrCalls.push_back("wait"); };
    hooks.releaseEyeTargets = [] { g_vrCalls.push_back("release"); };
    hooks.getEyeTarget = []() -> CGRenderTarget* { return &g_eyeTarget; };
    hooks.getEyeSize = [](u32, i32* w, i32* h)
    {
        *w = 32;
        *h = 24;
    };
    // Has to come before CreateResources, which calls createEyeTargets.
    InstallVRHooks(&hooks);
    SRenderPreset preset;
    preset.vr = 1;
    preset.vrEyeScale = 1.5f;
    ApplyVRRenderPreset(preset);
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    EXPECT_EQ(g_vrCalls, (std::vector<std::string>{"create"}));
    EXPECT_NE(m_canvas.GetTargetPool().FindRenderTexture(ZYR_SYM("k_back_buffer")), nullptr);
    EXPECT_EQ(m_canvas.FindOutputTarget(ZYR_SYM("k_viewport_target")), &g_eyeTarget);
    // Two eyes of 32 pixels side by side: 2 * 32 = 64. The eye scale of 1.5 is not multiplied into
    // the size the hook reports.
    EXPECT_EQ(m_canvas.GetTargetPool().GetRenderWidth(), 64u);
    EXPECT_EQ(CCanvas::GetPixelDensity(), 1.0f);
    EXPECT_EQ(IndexOfClass("CGRenderPassAltFX"), ~0u);
    Frame();
    EXPECT_EQ(m_null.CountCalls("Present"), 0u) << "the headset presents VR frames";
    ASSERT_EQ(m_canvas.ReleaseResources(), kOk);
    // The wait must come before the release, since a frame still being submitted may be using the
    // eye targets.
    EXPECT_EQ(g_vrCalls, (std::vector<std::string>{"create", "wait", "release"}));
}

TEST_F(CanvasTest, BindingsFillThePassConstantsAndStopAtUnknownNames)
{
    GetRenderSettings().preset.maxViewports = 2;
    SetViewportLayout(5);
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    CGRenderPass* main = m_canvas.GetRenderer().GetPass(IndexOfClass("CGRenderPassMain"));
    m_null.ClearCalls();
    Frame();
    const u8* constants = main->binding.GetPassConstants();
    // The block starts with the width and height of the viewport, followed by the inverse width in
    // the third float. The view index comes after these four floats, at byte 16.
    f32 size[4] = {};
    std::memcpy(size, constants, sizeof size);
    EXPECT_EQ(size[0], 80.0f) << "two side-by-side viewports of a 160-pixel output";
    EXPECT_EQ(size[1], 90.0f);
    EXPECT_FLOAT_EQ(size[2], 1.0f / 80.0f);
    u32 viewport = ~0u;
    // The pass fills the same block again for each viewport, so what remains after the frame
    // belongs to viewport 1.
    std::memcpy(&viewport, constants + 16, 4);
    EXPECT_EQ(viewport, GetMainViewIndex(1)) << "the main render view of the last viewport the pass ran for";
    // Uploaded and bound at slot 2 for the vertex, hull, domain and pixel stages.
    u32 stagesBound = 0;
    // Collects one bit for each stage over the whole frame. The comparison below is for equality,
    // so binding a stage outside the expected set fails as well as missing one.
    for (const SGsCall& call : m_null.Calls())
        if (std::strcmp(call.name, "SetConstantBuffers") == 0 && call.args[1] == kPassConstantSlot)
            stagesBound |= 1u << call.args[0];
    EXPECT_EQ(stagesBound, kPassConstantStages);

    // Colour names are looked up in slot order and the first unknown one ends the search. Slot 1
    // fails here, so slot 2 is not bound although it is named, and the count stays at 1. Creation
    // still succeeds, and an unknown depth name leaves the depth target null.
    CGRenderPass pass;
    pass.targetDescription.colour[0] = ZYR_SYM("k_main_pass_map");
    pass.targetDescription.colour[1] = ZYR_SYM("no such target");
    pass.targetDescription.colour[2] = ZYR_SYM("k_normals_map");
    pass.targetDescription.depth = ZYR_SYM("no such depth");
    ASSERT_EQ(pass.CreateResources(), kOk);
    EXPECT_EQ(pass.binding.GetColourCount(), 1u);
    EXPECT_EQ(pass.binding.GetDepthTarget(), nullptr);
    // This pass was never handed to the canvas, so the test releases it, while the target pool
    // still exists.
    EXPECT_EQ(pass.ReleaseResources(), kOk);
}

TEST_F(CanvasTest, MultisampledTargetsAreResolvedAtTheEndOfThePassesThatBoundThem)
{
    GetRenderSettings().preset.outlines = 1;
    // Set before creation, because the targets are made with the sample count in force at that
    // time.
    SetMsaa(1);
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    // The outline pass runs only with an outline intensity above 2^-21.
    m_canvas.GetRenderParams().outline.intensity = 1.0f;
    m_null.ClearCalls();
    Frame();
    // The main pass resolves its normals and, at the end of its velocity set, the velocity; the outline pass its
    // target; each into its single-sample companion. The transparent pass resolves the main target into
    // "k_resolve_map" (no resolve shaders here: by the device).
    ASSERT_EQ(m_null.CountCalls("ResolveSubresource"), 4u);
    IGsResource* companion = nullptr;
    // GetResource adds a reference, which is given back below once the address has been compared.
    m_canvas.GetTargetPool().FindRenderTexture(ZYR_SYM("k_outline_target"))->resolveView->GetResource(&companion);
    // Argument 0 is the destination. The outline pass comes after the main and transparent passes
    // in the list, so the last resolve in the log is its own.
    EXPECT_EQ(m_null.LastCall("ResolveSubresource")->args[0], reinterpret_cast<u64>(companion));
    companion->Release();
    // End without Begin does nothing.
    CGRenderPass* transparents = m_canvas.GetRenderer().GetPass(IndexOfClass("CGRenderPassTransparents"));
    // The transparent pass did resolve in the frame above, so an End that ignored the missing
    // Begin would show up in the emptied log.
    m_null.ClearCalls();
    transparents->End(&m_canvas.GetRenderer(), GetDefaultRawInterface(), 0);
    EXPECT_TRUE(m_null.Calls().empty());
}

TEST_F(CanvasTest, GpuFrameTimeIsTheFrameBeforeAndZeroUntilTheSecondFrame)
{
    // Every timestamp is 2,000 ticks of a 1 MHz clock after the one before: a frame takes 2 ms.
    m_null.SetTimestamps(1000000, 2000);
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    Frame();
    EXPECT_EQ(m_canvas.GetRenderer().GetLastGpuTime(), 0.0f);
    Frame();
    // The time is in milliseconds: 2,000 ticks at 1,000,000 a second are 2 ms. The value belongs
    // to the first frame and becomes available in the second.
    EXPECT_FLOAT_EQ(m_canvas.GetRenderer().GetLastGpuTime(), 2.0f);
    EXPECT_EQ(m_canvas.GetRenderer().GetFrameCounter(), 2u);
}

TEST_F(CanvasTest, WithoutTheEngineShadersTheSceneServicesAreLeftOutAndTheFrameRuns)
{
    // The null device's asset table holds none of the services' shaders: each is reported and skipped.
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    CGSceneServices& services = m_canvas.GetSceneServices();
    // The services object is published even when nothing in it could be created, so its users have
    // to ask the Has methods first.
    EXPECT_EQ(GetCurrentSceneServices(), &services);
    EXPECT_FALSE(services.HasLighting());
    EXPECT_FALSE(services.HasBlendShapes());
    EXPECT_FALSE(services.HasExposure());
    EXPECT_FALSE(services.HasDynInstances());
    EXPECT_FALSE(services.GetDynInstanceManager().IsCreated());
    m_canvas.BeginFrame();
    m_canvas.Present();
    EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
    EXPECT_EQ(GetCurrentSceneServices(), nullptr);
}

TEST_F(CanvasTest, ReleaseOfANeverCreatedCanvasSucceeds)
{
    EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
    EXPECT_EQ(m_canvas.GetOwnedPassCount(), 0u);
    // Nothing is asserted here: the test passes if both calls return on a canvas that has no
    // resources.
    m_canvas.BeginFrame();
    m_canvas.Present();
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
TEST_F(CanvasTest, EachFrameClampsTheParametersAndBuildsTheFrameBlockFromThem)
{
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    // Points at the canvas's own parameters, so the frame clamps them in place and the checks
    // below read the results through the same pointer.
    SRenderParams* params = GetCurrentRenderParams();
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(GetCurrentSceneList(), &m_canvas.GetSceneList());
    // Both values lie outside their ranges. The operator is cut to 7, and the shadow distance of 1
    // is raised to 2.5, the near distance given to SetMonoView below.
    params->toneMapping.op = 9;
    params->shadow.distance = 1.0f;
    CMatrix44 identity{};
    // Steps of 5 run along the diagonal of a 4 by 4 matrix: elements 0, 5, 10 and 15.
    for (u32 i = 0; i < 4; ++i)
        identity.m[i * 5] = 1.0f;
    m_canvas.GetRenderer().SetMonoView(0, identity, identity, 2.5f, 100.0f);
    Frame();
    EXPECT_EQ(params->toneMapping.op, 7);
    EXPECT_EQ(params->shadow.distance, 2.5f);
    f32 value = 0.0f;
    // The CPU block is checked first and the uploaded copy second, so a failure tells whether
    // building or uploading went wrong.
    std::memcpy(&value, GetRenderConstants()->values + 108, 4);
    EXPECT_EQ(value, 1.46f);
    const std::vector<u8>* gpu = CGsNullPlatform::ResourceBytes(GetRenderConstants()->buffer.buffer);
    ASSERT_NE(gpu, nullptr);
    std::memcpy(&value, gpu->data() + 108, 4);
    EXPECT_EQ(value, 1.46f) << "the block is uploaded after it is built";
    // The view's depth constants follow its clip planes.
    std::memcpy(&value, m_canvas.GetRenderer().GetViewData(0)->constants.values + 1496, 4);
    // far / (far - near) with the planes set above: 100 / (100 - 2.5), about 1.0256.
    EXPECT_FLOAT_EQ(value, 100.0f / 97.5f);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// Whether the target is cleared depends on the frame before, not on the current one, because only
// earlier drawing can have left pixels behind. The state starts out unknown, which counts as
// drawn. Frames that draw no, no, yes, no, no therefore clear 1, 0, 0, 1 and 0 times.
TEST_F(CanvasTest, AlternateEffectsTargetIsClearedOnlyAfterAViewThatDrewIntoIt)
{
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    ASSERT_NE(IndexOfClass("CGRenderPassAltFX"), ~0u);
    const CGRenderTarget* target = m_canvas.FindOutputTarget(ZYR_SYM("k_alt_fx_map"));
    ASSERT_NE(target, nullptr);
    // Matches the target's own view, so that clears of other targets are not counted.
    const auto clears = [&] {
        u32 n = 0;
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "ClearRenderTargetView") == 0 &&
                call.args[0] == reinterpret_cast<u64>(target->mainView))
                ++n;
        return n;
    };
    // Empties the log first, so the returned count covers this one frame.
    const auto frame = [&](bool draw) {
        m_null.ClearCalls();
        m_canvas.BeginFrame();
        // Declared outside the branch because the queued entry points at it until Present. It is
        // never prepared and draws nothing itself; its presence in the list is what counts as
        // drawing.
        CGDrawBinding item;
        if (draw)
        {
            EXPECT_TRUE(AddDrawItem(m_canvas.GetRenderer().AcquireJobRecord(),
                                    {&item, kDrawListAlternateFxGeo, 0x1, 0, 0}));
        }
        m_canvas.Present();
        return clears();
    };
    EXPECT_EQ(frame(false), 1u); // nothing known yet: cleared
    EXPECT_EQ(frame(false), 0u); // nothing drawn last time
    EXPECT_EQ(frame(true), 0u);  // drawn now, not before
    EXPECT_EQ(frame(false), 1u); // drawn last time: cleared
    EXPECT_EQ(frame(false), 0u);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
TEST_F(CanvasTest, MainPassClearsToTheExposedLinearColourAndPicksItsDepthState)
{
    struct SCase
    {
        u32 prepass;
        // An index into gDepthStencilStates.
        u32 expectedDepthState;
    };
    // The canvas is created anew for each case, since the prepass setting shapes the pass list at
    // creation.
    for (const SCase& c : {SCase{0, 2}, SCase{1, 5}})
    {
        GetRenderSettings().preset.prepass = c.prepass;
        ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
        GetRenderSettings().clearColour[0] = 16.0f / 255.0f;
        GetRenderSettings().clearColour[3] = 0.5f;
        // Has to follow CreateResources, which publishes the parameters and sets them back to
        // their defaults.
        GetCurrentRenderParams()->exposure.exposure = 1.0f;
        const u32 mainPass = IndexOfClass("CGRenderPassMain");
        ASSERT_NE(mainPass, ~0u);
        CGRenderPass* pass = m_canvas.GetRenderer().GetPass(mainPass);
        m_null.ClearCalls();
        Frame();
        f32 colour[4];
        // Bytes 32 to 47 of the pass constants hold the four floats of the clear colour.
        std::memcpy(colour, pass->binding.GetPassConstants() + 32, 16);
        // 0.0051815 is 16 / 255 taken from sRGB to linear: ((0.06275 + 0.055) / 1.055) ^ 2.4. It
        // is then halved. Alpha is halved too, from 0.5 to 0.25, but is not converted. The
        // tolerance allows for rounding in the power function.
        EXPECT_NEAR(colour[0], 0.0051815f * 0.5f, 1e-7f) << c.prepass;
        EXPECT_EQ(colour[3], 0.25f);
        bool found = false;
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "OMSetDepthStencilState") == 0 &&
                call.args[0] == reinterpret_cast<u64>(gDepthStencilStates[c.expectedDepthState].state))
                found = true;
        EXPECT_TRUE(found) << c.prepass;
        EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
    }
}

TEST_F(CanvasTest, GpuParticleManagerIsPublishedAndRunsWithTheFrame)
{
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    CGGPUParticleManager& particles = m_canvas.GetGpuParticleManager();
    EXPECT_EQ(GetGPUParticleManager(), &particles);
    // No effect registered: the frame leaves the manager alone.
    Frame();
    EXPECT_FALSE(particles.HasResources());
    EXPECT_FALSE(particles.disabled);
    std::vector<u8> definition(kGEmitterRecordBytes, 0);
    SGPUEmitter emitter;
    // The emitter points at these bytes and the manager is given the emitter's address, so both
    // have to live until UnregisterEffect.
    emitter.definition = definition.data();
    emitter.capacityWithMargin = 64;
    emitter.toEmit = 3;
    ASSERT_TRUE(particles.RegisterEffect(&emitter));
    m_null.ClearCalls();
    Frame();
    // Without the particle programs in the asset tables the manager turns itself off; the frame goes on.
    EXPECT_TRUE(particles.disabled);
    EXPECT_FALSE(particles.HasResources());
    EXPECT_EQ(m_null.CountCalls("Present"), 1u);
    // Unregistering has to work on a disabled manager too; otherwise it would keep the address of
    // a local emitter.
    EXPECT_TRUE(particles.UnregisterEffect(&emitter));
    ASSERT_EQ(m_canvas.ReleaseResources(), kOk);
    EXPECT_EQ(GetGPUParticleManager(), nullptr);
}
} // namespace
} // namespace NZyrEngine
