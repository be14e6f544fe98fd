/*
 * Runs the local shadow pass and the cascade pass against a null graphics device with two
 * viewports and four lights. Collect requests shadows for three local lights and the sun, after
 * which a pass is rendered and its draw count, last constants, recorded device calls and hook log
 * are compared with expected values. The hooks write into the fixture's log, which shows the
 * render views and particle steps that were handed out. Further tests cover caster visibility
 * bits, a cull record that finds no memory, and a change of shadow resolution.
 */
#include "gs/canvas.h"
#include "gs/graphics_globals.h"
#include "gs/render_passes.h"
#include "gs/render_target_pool.h"
#include "gs/render_views.h"
#include "gs/renderer.h"
#include "gs/shadow_system.h"
#include "gs_test_support.h"
#include "memory/allocator_set.h"

#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
// What the render-view and particle hooks were handed.
struct SHookLog
{
    std::vector<u32> views;
    std::vector<u32> particleSteps;
};

void RecordViews(void* argument, u32 count, const u32* views, const CMatrix44*)
{
    auto* log = static_cast<SHookLog*>(argument);
    // Replaces the earlier list, so the log shows the latest hand-over only, whereas particle
    // steps pile up over a test.
    log->views.assign(views, views + count);
}

void RecordParticleStep(void* argument, u32 viewport, const CVector3&)
{
    static_cast<SHookLog*>(argument)->particleSteps.push_back(viewport);
}

i32 ReadI32(const u8* block, u32 offset)
{
    i32 value;
    // Copying the bytes avoids any demand on the alignment of the constant block.
    std::memcpy(&value, block + offset, 4);
    return value;
}

class ShadowPassesTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        GetRenderSettings().preset.maxViewports = 2;
        SetViewportLayout(1);
        ASSERT_EQ(GetViewportCount(), 2u);
        // The resolution has to be set before the pool makes its targets, because the shadow maps
        // take their size from it. The pool in turn must exist before the shadow system creates
        // its resources from it.
        SetShadowResolution(1024);
        SetCurrentRenderParams(&m_params);
        m_params.shadow.flags = 0;
        ASSERT_EQ(m_pool.CreateTargets(320, 180), kOk);
        SetCurrentRenderTargetPool(&m_pool);
        ASSERT_EQ(m_shadows.CreateResources(&m_pool), kOk);
        SetCurrentShadowSystem(&m_shadows);
        ASSERT_EQ(m_renderer.Create(false), kOk);
        CMatrix44 projection;
        MakePerspectiveFov(&projection, 1.0f, 16.0f / 9.0f, 1.0f, 101.0f);
        for (u32 v = 0; v < 2; ++v)
            m_renderer.SetMonoView(v, IdentityMatrix44(), projection, 1.0f, 101.0f);
        m_renderer.EndFrame();
        m_shadows.SetRenderer(&m_renderer);
        ASSERT_EQ(m_shadowPass.CreateResources(), kOk);
        ASSERT_EQ(m_cascadePass.CreateResources(), kOk);
        SGShadowPassHooks hooks;
        hooks.renderViews = RecordViews;
        hooks.particleCascadeStep = RecordParticleStep;
        hooks.argument = &m_log;
        SetShadowPassHooks(hooks);
        // All four lights start out submitted and fully visible; the lines after the loop then
        // take one property away from m_faded and one from m_unsubmitted.
        for (STestLight* l : {&m_spot, &m_sun, &m_faded, &m_unsubmitted})
        {
            InitDefaultLightRecord(l->record);
            l->light.record = l->record;
            l->light.flags |= kLightInstanceSubmitted;
            l->light.shadowFade = 1.0f;
        }
        m_faded.light.shadowFade = 0.0f;
        m_unsubmitted.light.flags &= ~kLightInstanceSubmitted;
        m_spot.light.shadowSize = 0.3f;
        m_sun.light.localDirection = {0.0f, -1.0f, 0.2f};
    }
    void TearDown() override
    {
        // The hooks hold a pointer to m_log, so they are reset before the fixture goes away. The
        // rest is released in reverse order of creation, users before what they use.
        SetShadowPassHooks(SGShadowPassHooks{});
        EXPECT_EQ(m_cascadePass.ReleaseResources(), kOk);
        EXPECT_EQ(m_shadowPass.ReleaseResources(), kOk);
        SetCurrentShadowSystem(nullptr);
        EXPECT_EQ(m_shadows.ReleaseResources(), kOk);
        m_renderer.Release();
        SetCurrentRenderTargetPool(nullptr);
        m_pool.DestroyTargets();
        SetCurrentRenderParams(nullptr);
        CNullGraphicsTest::TearDown();
    }

    void Collect()
    {
        m_shadows.BeginFrame();
        // The order matters: the spot light is requested second and is expected in slot 1.
        for (STestLight* l : {&m_faded, &m_spot, &m_unsubmitted})
            m_shadows.RequestLocalShadow(&l->light);
        m_shadows.RequestCascadeShadow(&m_sun.light);
        m_shadows.CollectShadowLights(nullptr, 1);
        m_shadows.FrameTick();
    }

    struct STestLight
    {
        // The light points into the record beside it, so a copied STestLight would still refer to
        // the record of the original.
        alignas(16) u8 record[kLightRecordCopyBytes] = {};
        CGLightInstance light;
    };

    SRenderParams m_params;
    CGRenderTargetPool m_pool;
    CGShadowSystem m_shadows;
    CGRenderer m_renderer;
    CGRenderPassShadows m_shadowPass;
    CGRenderPassCascadeShadows m_cascadePass;
    SHookLog m_log;
    STestLight m_spot;
    STestLight m_sun;
    STestLight m_faded;
    STestLight m_unsubmitted;
};

TEST_F(ShadowPassesTest, OnlySubmittedVisibleLightsGetAMapAndRenderViews)
{
    Collect();
    ASSERT_EQ(m_spot.light.shadowSlot, 1);
    // Drops the calls made during set-up, so that the search below sees only those of this pass.
    m_null.ClearCalls();
    m_shadowPass.Render(&m_renderer, GetDefaultRawInterface(), nullptr, 0);
    // All three local lights were requested, but one has a fade of 0 and one lacks the submitted
    // flag, which leaves the spot light.
    EXPECT_EQ(m_shadowPass.GetDrawnCount(), 1u);
    // The spot light's slot, the sun's four cascades in both viewports (K = 1), both cameras.
    const std::vector<u32> expected = {1, 16, 17, 18, 19, 21, 22, 23, 24, 20, 25};
    // A local light's view index is its slot. From 16 on each viewport takes five indices, four
    // cascades and then its camera: cascade j of viewport v is 16 + 5v + j and the camera 20 + 5v,
    // hence 21 to 24 and 25 for viewport 1.
    EXPECT_EQ(m_log.views, expected);
    EXPECT_EQ(m_log.particleSteps, std::vector<u32>{0});
    // Its map's constants carry the slot and the shadow-map marker.
    EXPECT_EQ(ReadI32(m_shadowPass.GetLastConstants(), 16), 1);
    EXPECT_EQ(ReadI32(m_shadowPass.GetLastConstants(), 20), 1);
    // A third-sized shadow draws into floor(1024 × 0.3 + 0.5) texels square.
    bool sawDepthViewport = false;
    // Arguments 3 and 4 are compared as width and height: 1024 × 0.3 + 0.5 = 307.7, rounded down
    // to 307.
    for (const SGsCall& call : m_null.Calls())
        if (std::strcmp(call.name, "RSSetViewports") == 0 && call.args[3] == 307 && call.args[4] == 307)
            sawDepthViewport = true;
    EXPECT_TRUE(sawDepthViewport);
    EXPECT_EQ(m_shadows.GetLastFilterPlan().viewportSize, 308u);
}

TEST_F(ShadowPassesTest, EachViewportDrawsItsCascadesWithTheirRenderViews)
{
    Collect();
    SetViewportCascadeCount(1, 1);
    m_cascadePass.Render(&m_renderer, GetDefaultRawInterface(), nullptr, 1);
    EXPECT_EQ(m_cascadePass.GetDrawnCount(), 1u);
    // Viewport 1 is limited to one cascade, so the last one drawn is its cascade 0, with view
    // index 16 + 5 + 0 = 21.
    EXPECT_EQ(ReadI32(m_cascadePass.GetLastConstants(), 16), 21);
    EXPECT_EQ(ReadI32(m_cascadePass.GetLastConstants(), 20), 1);
    EXPECT_EQ(GetViewportMainViewIndex(1), 25u);
    // Viewport 0 gets its particle step in the shadow pass, every other viewport here.
    m_cascadePass.Render(&m_renderer, GetDefaultRawInterface(), nullptr, 0);
    // The drawn count covers one Render call and does not add up, and the limit set for viewport 1
    // leaves viewport 0 with four cascades.
    EXPECT_EQ(m_cascadePass.GetDrawnCount(), 4u);
    EXPECT_EQ(m_log.particleSteps, std::vector<u32>{1});
    ClearViewportCascadeCount(1);
}

TEST_F(ShadowPassesTest, CascadeVisibilityMarksTheCastersInsideTheCascade)
{
    Collect();
    m_cascadePass.Render(&m_renderer, GetDefaultRawInterface(), nullptr, 0);
    // One caster in front of the camera, one far behind it and off to the side.
    const f32 near[6] = {-1.0f, -1.0f, 4.0f, 1.0f, 1.0f, 6.0f};
    // A box is given as minimum x, y, z followed by maximum x, y, z; the camera looks down +z, so
    // this one lies behind it.
    const f32 away[6] = {500.0f, 500.0f, -900.0f, 501.0f, 501.0f, -899.0f};
    EXPECT_EQ(m_renderer.AddCullRecord(near), 0);
    EXPECT_EQ(m_renderer.AddCullRecord(away), 1);
    SetViewportCascadeCount(0, 1);
    m_cascadePass.Render(&m_renderer, GetDefaultRawInterface(), nullptr, 0);
    const CArray<u64>* words = m_cascadePass.GetVisibility(0);
    ASSERT_NE(words, nullptr);
    ASSERT_EQ(words->Count(), 1u);
    // Bit i stands for cull record i. Bit 0 is set for the near box and bit 1 stays clear for the
    // far one; two records fit in one 64-bit word.
    EXPECT_EQ((*words)[0], 0x1u);
    ClearViewportCascadeCount(0);
}
// Passes every request to the standard allocator until refusing is set; then refuses new and grown blocks.
class CGateAllocator final : public CAllocator
{
public:
    bool refusing = false;
    void* Allocate(u64 size) override { return refusing ? nullptr : Owner()->Allocate(size); }
    // A refusal never reaches the owner, so the old block stays valid and unchanged, as with a
    // failed realloc.
    void* Reallocate(void* block, u64 size) override { return refusing ? nullptr : Owner()->Reallocate(block, size); }
    void* AllocateZeroed(u64 count, u64 size) override
    {
        return refusing ? nullptr : Owner()->AllocateZeroed(count, size);
    }
    void* ReallocateZeroed(void* block, u64 count, u64 size) override
    {
        return refusing ? nullptr : Owner()->ReallocateZeroed(block, count, size);
    }
    void* AllocateAligned(u64 alignment, u64 size) override
    {
        return refusing ? nullptr : Owner()->AllocateAligned(alignment, size);
    }
    // Freeing works even while refusing, so blocks handed out earlier can still be returned.
    void Free(void* block) override { Owner()->Free(block); }
    void FreeAligned(void* block) override { Owner()->FreeAligned(block); }
    u64 GetUsedBytes() override { return Owner()->GetUsedBytes(); }
    u64 GetFreeBytes() override { return Owner()->GetFreeBytes(); }
    const char* GetStats(SAllocatorStats* stats) override { return Owner()->GetStats(stats); }
    void Validate() override {}

private:
    // Every call goes to the same allocator, so a block can be resized or freed whatever the flag
    // was when it was allocated.
    static CAllocator* Owner() { return GetStandardAllocator(0); }
};

TEST_F(ShadowPassesTest, ACullRecordThatCannotBeStoredNamesNoOtherCastersBox)
{
    CGateAllocator gate;
    {
        // The renderer is declared after the scope and the gate before it, so the renderer is
        // destroyed first and the gate last.
        CAllocatorScope scope(&gate);
        CGRenderer renderer;
        ASSERT_EQ(renderer.Create(false), kOk);
        const f32 box[6] = {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
        // The records made room for 4,096 boxes at creation; the next needs the array to grow.
        for (i32 i = 0; i < 4096; ++i)
            ASSERT_EQ(renderer.AddCullRecord(box), i);
        gate.refusing = true;
        EXPECT_EQ(renderer.AddCullRecord(box), -1) << "-1 draws the caster in every cascade";
        // A failed add must not use up an index. Otherwise later casters would be matched with the
        // wrong boxes.
        EXPECT_EQ(renderer.GetCullRecordCount(), 4096u);
        gate.refusing = false;
        EXPECT_EQ(renderer.AddCullRecord(box), 4096) << "the next record that fits takes the next index";
    }
}

TEST_F(ShadowPassesTest, ANewShadowResolutionRemakesTheMapsAtTheNextResize)
{
    const CGRenderTarget* map = m_pool.FindTarget(ZYR_SYM("k_shadow_map"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->width, 1024u);
    EXPECT_EQ(m_shadows.CheckResize(), 0u);
    EXPECT_FALSE(m_pool.IsDirty());
    // Setting the resolution changes no target by itself: CheckResize notices the difference and
    // marks the pool dirty, and the next Resize remakes the maps.
    SetShadowResolution(512);
    EXPECT_EQ(m_shadows.CheckResize(), 1u);
    EXPECT_TRUE(m_pool.IsDirty());
    // The output size is the same as at creation, so the new width can come only from the shadow
    // resolution.
    ASSERT_EQ(m_pool.Resize(320, 180), kOk);
    for (const char* name : {"k_shadow_map", "k_temp_evsm_texture", "k_shadow_depth_map0"})
    {
        // The targets are looked up again after the resize instead of reusing the pointer obtained
        // before it.
        const CGRenderTarget* target = m_pool.FindTarget(CSymbol64(CSymbol64::HashString(name)));
        ASSERT_NE(target, nullptr) << name;
        EXPECT_EQ(target->width, 512u) << name;
    }
    EXPECT_EQ(m_pool.FindTarget(ZYR_SYM("k_shadow_map"))->arraySize, 16u);
}
} // namespace
} // namespace NZyrEngine
