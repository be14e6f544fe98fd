/*
 * Drives the shadow system through short runs of frames and checks who gets a shadow slot, who
 * keeps it and what lands in the constants, then checks the arithmetic of the EVSM filter. Lights
 * ask between BeginFrame and CollectShadowLights; the collection picks the frame's lights, writes
 * each one's slot and frame number back into its light instance, and FrameTick closes the frame.
 * Slots and ages therefore carry over from one frame to the next, and the tests depend on the
 * order of their frames and on the order in which lights ask. The filter tests need no device:
 * they call planning and packing functions directly, though the planning reads the global render
 * settings.
 */
#include "gs/canvas.h"
#include "gs/renderer.h"
#include "gs/shadow_system.h"
#include "gs_test_support.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A light instance over a default light record of its own.
struct STestLight
{
    // The light points into this same object, so a copy or a move would leave the new light
    // pointing at the old record. The tests give their vectors the final size at construction and
    // do not grow them.
    alignas(16) u8 record[kLightRecordCopyBytes] = {};
    CGLightInstance light;

    explicit STestLight(u32 extraRecordFlags = 0)
    {
        InitDefaultLightRecord(record);
        u32 flags = 0;
        std::memcpy(&flags, record + kLightFlags, 4);
        // The extra bits are ORed into the default flags, so a test light keeps its default
        // behaviour and gains just what the caller asked for. The record is raw bytes, hence the
        // copy out and back.
        flags |= extraRecordFlags;
        std::memcpy(record + kLightFlags, &flags, 4);
        light.record = record;
    }
};

// The offset counts bytes from the start of the block and is not checked against its size. Copying
// the bytes avoids reading the block through a float pointer.
f32 ReadF32(const u8* block, u32 offset)
{
    f32 value;
    std::memcpy(&value, block + offset, 4);
    return value;
}
// Same byte offsets as ReadF32, for fields stored as integers. The choice between the two matters:
// the integer 11 read as a float would be a tiny denormal and not 11.
u32 ReadU32(const u8* block, u32 offset)
{
    u32 value;
    std::memcpy(&value, block + offset, 4);
    return value;
}

class ShadowSystemTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        // Viewport count and canvas globals must stand before the shadow resources are created, so
        // the output comes first and CreateResources last.
        StartWithOneOutput();
        SetCurrentRenderParams(&m_params);
        ASSERT_EQ(m_shadows.CreateResources(nullptr), kOk);
    }
    void TearDown() override
    {
        // The shadow resources go back while the null device still stands; the base class is torn
        // down last, in reverse order of SetUp.
        EXPECT_EQ(m_shadows.ReleaseResources(), kOk);
        m_renderer.Release();
        // The global pointer refers to a member of this fixture, so it is cleared before the
        // fixture is destroyed.
        SetCurrentRenderParams(nullptr);
        CNullGraphicsTest::TearDown();
    }

    // One frame in which the given lights ask for local shadows, collected at frame number frame.
    void Frame(const std::vector<CGLightInstance*>& lights, u64 frame)
    {
        // Requests count for one frame. A light that is left out of the list has stopped asking,
        // which is how the tests free a slot.
        m_shadows.BeginFrame();
        for (CGLightInstance* light : lights)
            m_shadows.RequestLocalShadow(light);
        // A null primary light leaves the cascade choice to the order of asking. The frame number
        // is what the collected lights receive as lastShadowFrame.
        m_shadows.CollectShadowLights(nullptr, frame);
        m_shadows.FrameTick();
    }

    // Tells whether a light is rendered in this frame, which is not the same as owning a slot: a
    // cached light can be passed over and still keep its slot and its old map.
    bool InFrameList(const CGLightInstance* light) const
    {
        for (u32 i = 0; i < m_shadows.GetFrameLocalCount(); ++i)
            if (m_shadows.GetFrameLocalLight(i) == light)
                return true;
        return false;
    }

    // A renderer whose viewport 0 looks down +z from the origin (near 1, far 101) with its history flags cleared.
    void MakeRenderer(const CMatrix44& view)
    {
        ASSERT_EQ(m_renderer.Create(false), kOk);
        CMatrix44 projection;
        MakePerspectiveFov(&projection, 1.0f, 16.0f / 9.0f, 1.0f, 101.0f);
        for (u32 v = 0; v < m_renderer.GetViewCount(); ++v)
            m_renderer.SetMonoView(v, view, projection, 1.0f, 101.0f);
        m_renderer.EndFrame();
        m_shadows.SetRenderer(&m_renderer);
    }

    SRenderParams m_params;
    CGShadowSystem m_shadows;
    CGRenderer m_renderer;
};

TEST_F(ShadowSystemTest, SixUncachedLightsAllStayAndTakeTheLowestSlots)
{
    std::vector<STestLight> lights(6);
    std::vector<CGLightInstance*> asking;
    for (STestLight& l : lights)
        asking.push_back(&l.light);
    Frame(asking, 7);
    ASSERT_EQ(m_shadows.GetFrameLocalCount(), 6u);
    for (u32 i = 0; i < 6; ++i)
    {
        // The lights asked in index order with all slots free, so light i must hold slot i.
        EXPECT_EQ(lights[i].light.shadowSlot, static_cast<i32>(i));
        EXPECT_EQ(lights[i].light.lastShadowFrame, 7u);
        EXPECT_EQ(m_shadows.GetSlotOwner(i), &lights[i].light);
    }
    // Bit i stands for slot i: six occupied slots give binary 111111, which is 0x3F.
    EXPECT_EQ(m_shadows.GetOccupiedSlotMask(), 0x3Fu);
}

TEST_F(ShadowSystemTest, SixCachedLightsRefreshTheFiveStalestAndTheFreshestKeepsItsSlotAndMap)
{
    std::vector<STestLight> lights(6);
    for (STestLight& l : lights)
        l.light.flags |= kLightInstanceShadowCached;
    std::vector<CGLightInstance*> asking;
    for (STestLight& l : lights)
        asking.push_back(&l.light);
    // First frame: nobody owns a slot yet, so all six are kept and get slots 0-5.
    Frame(asking, 1);
    ASSERT_EQ(m_shadows.GetFrameLocalCount(), 6u);
    // Their ages now differ: light 3 was rendered most recently.
    const u64 ages[6] = {10, 4, 8, 20, 2, 6};
    for (u32 i = 0; i < 6; ++i)
        lights[i].light.lastShadowFrame = ages[i];
    Frame(asking, 21);
    ASSERT_EQ(m_shadows.GetFrameLocalCount(), 5u);
    EXPECT_FALSE(InFrameList(&lights[3].light));
    for (u32 i : {0u, 1u, 2u, 4u, 5u})
    {
        // Membership is tested light by light, so the order of the frame list is left open.
        EXPECT_TRUE(InFrameList(&lights[i].light)) << i;
        EXPECT_EQ(lights[i].light.lastShadowFrame, 21u);
        EXPECT_EQ(lights[i].light.shadowSlot, static_cast<i32>(i));
    }
    // The dropped light keeps its slot, its age (its old map stays in use) and its slot stays reserved.
    EXPECT_EQ(lights[3].light.shadowSlot, 3);
    // A light that was passed over must not be stamped with frame 21. Its true age is what lets it
    // become the stalest later and get its turn.
    EXPECT_EQ(lights[3].light.lastShadowFrame, 20u);
    EXPECT_EQ(m_shadows.GetSlotOwner(3), &lights[3].light);
    EXPECT_EQ(m_shadows.GetOccupiedSlotMask(), 0x3Fu);
}

TEST_F(ShadowSystemTest, ANewLightSkipsReservedSlots)
{
    std::vector<STestLight> cached(6);
    for (STestLight& l : cached)
        l.light.flags |= kLightInstanceShadowCached;
    std::vector<CGLightInstance*> asking;
    for (STestLight& l : cached)
        asking.push_back(&l.light);
    Frame(asking, 1);
    for (u32 i = 0; i < 6; ++i)
        cached[i].light.lastShadowFrame = 10 + i;
    // A seventh, uncached light: kept in pass 1; capacity 5 + ... = max(5, 2) so four cached lights join it.
    STestLight fresh;
    asking.push_back(&fresh.light);
    Frame(asking, 30);
    EXPECT_TRUE(InFrameList(&fresh.light));
    // One new light and four cached ones. The count does not fix which four, but the two left over
    // must still hold their slots for the next checks to pass.
    EXPECT_EQ(m_shadows.GetFrameLocalCount(), 5u);
    // Six slots stay occupied by the cached lights (reserved or re-rendered), so the new light takes slot 6.
    EXPECT_EQ(fresh.light.shadowSlot, 6);
    // Bits 0 to 5 belong to the cached lights and bit 6 to the new one, together 0x7F.
    EXPECT_EQ(m_shadows.GetOccupiedSlotMask(), 0x7Fu);
}

TEST_F(ShadowSystemTest, ANewLightAskingBeforeASlotOwnerDoesNotTakeItsSlot)
{
    STestLight a;
    STestLight b;
    STestLight c;
    Frame({&a.light, &b.light}, 1);
    // The new light asks first while slots 0 and 1 belong to a and b. Owners have to be settled
    // before newcomers are placed; handing out slots in plain asking order would give slot 0 to c
    // and move a or b away from its map.
    Frame({&c.light, &b.light, &a.light}, 2);
    EXPECT_EQ(a.light.shadowSlot, 0);
    EXPECT_EQ(b.light.shadowSlot, 1);
    EXPECT_EQ(c.light.shadowSlot, 2);
    EXPECT_EQ(m_shadows.GetSlotOwner(0), &a.light);
    EXPECT_EQ(m_shadows.GetSlotOwner(2), &c.light);
}

TEST_F(ShadowSystemTest, TheSeventeenthRequestOfAFrameIsRefused)
{
    std::vector<STestLight> lights(17);
    m_shadows.BeginFrame();
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(m_shadows.RequestLocalShadow(&lights[i].light), 1u);
    // The refusal comes from the request itself, so the caller knows at once that this light has
    // no shadow in this frame.
    EXPECT_EQ(m_shadows.RequestLocalShadow(&lights[16].light), 0u);
    // Cascade requests are counted apart from local ones: light 0 is accepted here although the
    // local list is already full.
    EXPECT_EQ(m_shadows.RequestCascadeShadow(&lights[0].light), 1u);
    m_shadows.CollectShadowLights(nullptr, 1);
    // These lights are uncached, so the budget of five that limits cached refreshes does not cut
    // the sixteen down.
    EXPECT_EQ(m_shadows.GetFrameLocalCount(), 16u);
    EXPECT_FALSE(InFrameList(&lights[16].light));
}

TEST_F(ShadowSystemTest, WithLightShadowsOffOnlyAlwaysShadowingLightsAreAccepted)
{
    GetRenderSettings().preset.lightShadows = 0;
    STestLight plain;
    STestLight always(kLightFlagAlwaysShadows);
    m_shadows.BeginFrame();
    // The setting is applied when the light asks, so the answer can be checked without a
    // collection.
    EXPECT_EQ(m_shadows.RequestLocalShadow(&plain.light), 0u);
    EXPECT_EQ(m_shadows.RequestLocalShadow(&always.light), 1u);
}

TEST_F(ShadowSystemTest, ASlotStaysWithItsLightAndIsFreedTheFrameAfterItStopsAsking)
{
    STestLight a;
    STestLight b;
    STestLight c;
    Frame({&a.light, &b.light}, 1);
    EXPECT_EQ(a.light.shadowSlot, 0);
    EXPECT_EQ(b.light.shadowSlot, 1);
    // b asks first this time: both keep their slots.
    Frame({&b.light, &a.light}, 2);
    EXPECT_EQ(a.light.shadowSlot, 0);
    EXPECT_EQ(b.light.shadowSlot, 1);
    // a stops asking: its slot is freed and a new light takes it.
    Frame({&b.light}, 3);
    EXPECT_EQ(m_shadows.GetSlotOwner(0), nullptr);
    // Slot 1 alone is still occupied, which is bit 1, or 0x2. The slot of a is released in the
    // very collection in which a is absent.
    EXPECT_EQ(m_shadows.GetOccupiedSlotMask(), 0x2u);
    // The lowest free slot is 0, so c takes it although b asks first and sits in slot 1.
    Frame({&b.light, &c.light}, 4);
    EXPECT_EQ(c.light.shadowSlot, 0);
    EXPECT_EQ(b.light.shadowSlot, 1);
}

TEST_F(ShadowSystemTest, CollectionWritesEachSlotsMatrixAndBiasIntoEveryActiveViewport)
{
    GetRenderSettings().preset.maxViewports = 4;
    SetViewportLayout(1);
    ASSERT_GE(GetViewportCount(), 2u);
    // The resources were created in SetUp under the earlier layout, so they are made again for the
    // new viewport count.
    EXPECT_EQ(m_shadows.ReleaseResources(), kOk);
    ASSERT_EQ(m_shadows.CreateResources(nullptr), kOk);
    STestLight a;
    for (u32 i = 0; i < 16; ++i)
        a.light.viewProjection.m[i] = static_cast<f32>(i);
    // The two values are summed into the slot's bias: 0.25 + 0.5 = 0.75.
    const f32 near = 0.25f;
    const f32 extra = 0.5f;
    std::memcpy(a.record + kLightGpuValues, &near, 4);
    std::memcpy(a.record + kLightShadowBiasExtra, &extra, 4);
    STestLight b;
    // With b asking first, a lands in slot 1. Its matrix then starts 64 bytes in, after one matrix
    // of sixteen floats, and its bias 16 bytes in, so a write that ignored the slot would be
    // noticed.
    Frame({&b.light, &a.light}, 1);
    ASSERT_EQ(a.light.shadowSlot, 1);
    for (u32 v = 0; v < GetViewportCount(); ++v)
    {
        const u8* block = m_shadows.GetViewConstants(v)->block;
        // Transposed: row r column c of the record is element c * 4 + r of the light's matrix.
        EXPECT_EQ(ReadF32(block, kShadowViewLocalMatrix + 64 + 4), 4.0f);
        // Row 3, column 0 comes from element 0 * 4 + 3 = 3. A copy without the transpose would
        // give 12 here and 1 in the check above.
        EXPECT_EQ(ReadF32(block, kShadowViewLocalMatrix + 64 + 12 * 4), 3.0f);
        for (u32 i = 0; i < 4; ++i)
            EXPECT_EQ(ReadF32(block, kShadowViewSlotBias + 16 + i * 4), 0.75f);
    }
}

TEST_F(ShadowSystemTest, CascadeLightsAreThePrimaryAloneOrTheFirstUpToTheSetCount)
{
    GetRenderSettings().preset.cascadeSetCount = 2;
    ASSERT_EQ(GetCascadeSetCount(), 2u);
    STestLight a;
    STestLight b;
    STestLight c;
    m_shadows.BeginFrame();
    for (STestLight* l : {&a, &b, &c})
        m_shadows.RequestCascadeShadow(&l->light);
    m_shadows.CollectShadowLights(nullptr, 1);
    ASSERT_EQ(m_shadows.GetFrameCascadeCount(), 2u);
    // Cascade lights use the same shadowSlot field as local lights, here as the index of their
    // cascade set. A light that asked but did not fit is left at -1.
    EXPECT_EQ(a.light.shadowSlot, 0);
    EXPECT_EQ(b.light.shadowSlot, 1);
    EXPECT_EQ(c.light.shadowSlot, -1);

    m_shadows.BeginFrame();
    for (STestLight* l : {&a, &b, &c})
        m_shadows.RequestCascadeShadow(&l->light);
    // A primary light displaces the others even though two sets are free and it asked last. It
    // moves to set 0, and the slot that a held from the frame before is taken back.
    m_shadows.CollectShadowLights(&c.light, 2);
    ASSERT_EQ(m_shadows.GetFrameCascadeCount(), 1u);
    EXPECT_EQ(m_shadows.GetFrameCascadeLight(0), &c.light);
    EXPECT_EQ(c.light.shadowSlot, 0);
    EXPECT_EQ(a.light.shadowSlot, -1);

    // A primary light that did not ask gets no cascades.
    STestLight d;
    m_shadows.BeginFrame();
    m_shadows.RequestCascadeShadow(&a.light);
    m_shadows.CollectShadowLights(&d.light, 3);
    EXPECT_EQ(m_shadows.GetFrameCascadeCount(), 0u);
}

TEST_F(ShadowSystemTest, TheSecondCascadeLightFiltersIntoSlicesFourToSeven)
{
    GetRenderSettings().preset.cascadeSetCount = 2;
    EXPECT_EQ(m_shadows.ReleaseResources(), kOk);
    ASSERT_EQ(m_shadows.CreateResources(nullptr), kOk);
    for (u32 c = 0; c < 4; ++c)
    {
        // Four slices belong to each light, so the slice is light * 4 + cascade: cascade 2 goes to
        // slice 6 for light 1 and to slice 2 for light 0. The constants are read after each call
        // because the next one replaces them.
        m_shadows.FilterCascadeMap(nullptr, nullptr, 0, c, 1, 2.0f, 0);
        EXPECT_EQ(ReadU32(m_shadows.GetLastEvsmConstants(), 20), 4 + c);
        m_shadows.FilterCascadeMap(nullptr, nullptr, 0, c, 0, 2.0f, 0);
        EXPECT_EQ(ReadU32(m_shadows.GetLastEvsmConstants(), 20), c);
    }
}

TEST_F(ShadowSystemTest, CheckResizeAnswersOnceForANewResolution)
{
    // The resources were just created with the current settings, so there is nothing to report
    // yet.
    EXPECT_EQ(m_shadows.CheckResize(), 0u);
    SetShadowResolution(1024);
    EXPECT_EQ(m_shadows.CheckResize(), 1u);
    // The answer of 1 also takes in the new resolution. A caller that drops that answer will not
    // hear of the change again.
    EXPECT_EQ(m_shadows.CheckResize(), 0u);
    SetShadowMsaa(0);
    EXPECT_EQ(m_shadows.CheckResize(), 1u);
}

TEST(EvsmFilterTest, WarpConstantsOfPerspectiveAndOrthographicDepth)
{
    f32 warp[5];
    MakeEvsmWarp(true, 1.0f, 40.0f, warp);
    // The first value is far / (far - near) = 40 / 39 and the second is -near * far / (far -
    // near). At distance 1 they give depth 0, at distance 40 they give 1.025641 - 0.025641 = 1.
    const f32 perspective[5] = {1.025641f, -1.025641f, 1.0f, 40.0f, 1.0f};
    for (u32 i = 0; i < 5; ++i)
        EXPECT_NEAR(warp[i], perspective[i], 1e-6f) << i;
    MakeEvsmWarp(false, 1.0f, 40.0f, warp);
    const f32 orthographic[5] = {1.0f, 1.0f, 0.0f, 1.0f, 0.0f};
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(warp[i], orthographic[i]) << i;
    // The warp gives back the linear distance: a perspective depth z of a point at distance d is
    // c0 + c1 / d, so d = c1 / (z − c0).
    MakeEvsmWarp(true, 1.0f, 40.0f, warp);
    // The tolerance is wider here because the subtraction of two close floats loses digits, most
    // of all at distance 40, where c1 / d is just 0.0256.
    for (f32 d : {1.0f, 7.5f, 40.0f})
        EXPECT_NEAR(warp[1] / ((warp[0] + warp[1] / d) - warp[0]), d, 1e-3f);
}

TEST(EvsmFilterTest, BlurWidthsPickKernelsAndSkipTheBlurAtOneTexel)
{
    // PlanEvsmFilter depends on the global render settings that are changed below. The copy is put
    // back at the end, and the checks use EXPECT so that a failure does not skip that step.
    SRenderSettings saved = GetRenderSettings();
    struct SCase
    {
        f32 width;
        bool blur;
        u32 kernel;
    };
    // The cases fit a kernel k that spans 2k + 1 texels: 3.0 fits kernel 1, 3.01 already needs
    // kernel 2, and 9.0 fills kernel 4. Wider requests stay at kernel 4.
    const SCase cases[] = {{3.0f, true, 1}, {3.01f, true, 2}, {1.0f, false, 0}, {0.5f, false, 0},
                           {9.0f, true, 4}, {30.0f, true, 4}};
    for (const SCase& c : cases)
    {
        const SGEvsmFilterPlan plan = PlanEvsmFilter(1.0f, 1.0f, c.width, 1.0f, 512);
        EXPECT_EQ(plan.blur, c.blur) << c.width;
        EXPECT_EQ(plan.kernelX, c.kernel) << c.width;
        EXPECT_EQ(plan.kernelY, c.kernel) << c.width;
    }
    // Cascade scales widen one way only while blur scaling is on; off, every cascade blurs alike.
    SGEvsmFilterPlan plan = PlanEvsmFilter(2.0f, 0.5f, 2.0f, 1.0f, 512);
    // Each axis multiplies the width by its own scale: 2.0 * 2.0 = 4 across and 0.5 * 2.0 = 1
    // down. One axis above a texel is enough to keep the blur.
    EXPECT_EQ(plan.blurX, 4.0f);
    EXPECT_EQ(plan.blurY, 1.0f);
    EXPECT_TRUE(plan.blur);
    GetRenderSettings().cascadeBlurScaling = 0;
    plan = PlanEvsmFilter(2.0f, 0.5f, 2.0f, 1.0f, 512);
    EXPECT_EQ(plan.blurX, 2.0f);
    EXPECT_EQ(plan.blurY, 2.0f);
    // A non-finite scale from a collapsed cascade filters with the narrowest width.
    GetRenderSettings().cascadeBlurScaling = 1;
    plan = PlanEvsmFilter(NAN, INFINITY, 2.0f, 1.0f, 512);
    // NaN ends at the lower limit of 1 and infinity at the upper limit of 9. A clamp rewritten
    // with its comparisons the other way round could let NaN through or send it to the other end.
    EXPECT_EQ(plan.blurX, 1.0f);
    EXPECT_EQ(plan.blurY, 9.0f);
    GetRenderSettings() = saved;
}

TEST(EvsmFilterTest, AThirdSizedShadowDrawsAndConvertsItsOwnCorner)
{
    // 1024 * 0.3 is 307.2. The drawn viewport drops the fraction, while the filter below covers
    // 308 texels, so the converted corner is not smaller than the drawn one.
    EXPECT_EQ(ShadowMapViewportSize(1024, 0.3f), 307u);
    EXPECT_EQ(ShadowMapViewportSize(1024, 0.5f), 512u);
    EXPECT_EQ(PlanEvsmFilter(1.0f, 1.0f, 1.0f, 0.3f, 1024).viewportSize, 308u);
    EXPECT_EQ(PlanEvsmFilter(1.0f, 1.0f, 1.0f, 1.0f, 1024).viewportSize, 1024u);
}

TEST(EvsmFilterTest, ShaderNamesFollowTheMsaaLevelAndKernel)
{
    std::vector<std::string> names;
    char buffer[64];
    // The same buffer is passed for each name, so the text is copied into a string before the next
    // call can overwrite it.
    for (u32 i = 0; i < CGShadowSystem::GetShaderNameCount(); ++i)
        names.emplace_back(CGShadowSystem::GetShaderName(i, buffer, sizeof buffer));
    ASSERT_EQ(names.size(), 42u);
    EXPECT_EQ(names[0], "depthreduction_clear");
    EXPECT_EQ(names[10], "depthreduction_msaa4x_lag");
    EXPECT_EQ(names[15], "evsmconvert_vs");
    // From 16 on the conversion names come in pairs per MSAA level, pixel shader first and compute
    // shader second, so the 4x pair sits at 16 + 2 * 2 = 20.
    EXPECT_EQ(names[16], "evsmconvert");
    EXPECT_EQ(names[17], "evsmconvert_cs");
    EXPECT_EQ(names[20], "evsmconvert_msaa4x");
    EXPECT_EQ(names[21], "evsmconvert_cs_msaa4x");
    // Blur names start at 22 with four per kernel, and the kernels count from 0. Kernel 1 begins
    // at 22 + 4; within a kernel, horizontal is at 0, compute horizontal at 1 and vertical at 2.
    // Five kernels of four names bring the total to 42.
    EXPECT_EQ(names[22 + 4], "evsmblur_horizontal_1");
    EXPECT_EQ(names[22 + 8 + 2], "evsmblur_vertical_2");
    EXPECT_EQ(names[22 + 16 + 1], "evsmblur_cs_horizontal_4");
    EXPECT_EQ(std::string(ShadowMsaaSuffix(GetRenderSettings().shadowMsaa)), "_msaa4x");
}

TEST(EvsmFilterTest, ConstantBlockLayout)
{
    // The block is left uninitialised, so the zeros expected at bytes 60 and 64 must have been
    // written by FillEvsmConstants.
    u8 block[kEvsmConstantBytes];
    const f32 scale[3] = {2.0f, 3.0f, 4.0f};
    const f32 warp[5] = {5.0f, 6.0f, 7.0f, 8.0f, 9.0f};
    FillEvsmConstants(block, scale, 1.5f, 2.5f, 11, warp, 1024, 512, 1001, 9);
    const f32 floats[] = {2.0f, 3.0f, 4.0f, 1.5f, 2.5f};
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(ReadF32(block, i * 4), floats[i]);
    EXPECT_EQ(ReadU32(block, 20), 11u);
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(ReadF32(block, 24 + i * 4), warp[i]);
    // The two sizes are passed as whole numbers but stored as floats, unlike the slice before them
    // and the group counts after them.
    EXPECT_EQ(ReadF32(block, 44), 1024.0f);
    EXPECT_EQ(ReadF32(block, 48), 512.0f);
    // Group counts of eight texels, rounded up: 1001 / 8 gives 126 and 9 / 8 gives 2. Rounding
    // down would leave the last texels unfiltered.
    EXPECT_EQ(ReadU32(block, 52), 126u);
    EXPECT_EQ(ReadU32(block, 56), 2u);
    EXPECT_EQ(ReadU32(block, 60), 0u);
    EXPECT_EQ(ReadU32(block, 64), 0u);
}
} // namespace
} // namespace NZyrEngine
