/*
 * Drives a render target set through its cycle and compares the null device's log with the views
 * expected. Create resolves the names of a description through the pool and SetDepthTarget adds
 * the depth buffer; Begin then picks the views, binds and clears them and makes the set current,
 * and End resolves multisampled targets and lets go. The flags, slice, clear mode and resolve mask
 * in the description steer these steps. The last test checks how render views are numbered.
 */
#include "gs/raw_interface.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"
#include "gs/render_target_set.h"
#include "gs/render_views.h"
#include "gs/tests/gs_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace NZyrEngine
{
namespace
{
// The log stores arguments as 64-bit numbers, so pointers are brought into the same form for
// comparison.
u64 ViewId(const void* object)
{
    return static_cast<u64>(reinterpret_cast<uintptr_t>(object));
}

// A small pool of its own: four colour textures (one of 4 slices, one multisampled with a resolve copy) and a
// depth buffer of 4 slices, registered as external targets.
class RenderTargetSetTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        m_raw = GetDefaultRawInterface();
        ASSERT_NE(m_raw, nullptr);
        const char* names[] = {"a", "b", "c", "d"};
        for (u32 i = 0; i < 4; ++i)
        {
            m_colour[i] = std::make_unique<CGRenderTexture>();
            const u64 slices = i == 1 ? 4 : 1;
            const u32 samples = i == 3 ? 1 : 0; // sample level 1: two samples
            // Each texture is one texel wider than the one before, so a reported width tells which
            // target it came from.
            ASSERT_EQ(m_colour[i]->Create(kEngineFormatR8G8B8A8Unorm, 64 + i, 32, 0, slices, ZYR_SYM("t"), 0, 0,
                                          samples, samples != 0 ? 1 : 0),
                      kOk);
            m_pool.RegisterExternalTarget(CSymbol64(CSymbol64::HashString(names[i])), m_colour[i].get());
        }
        ASSERT_EQ(m_depth.CreateDepth(64, 64, 32, 4, 0, 0, 0, 0, ZYR_SYM("depth")), kOk);
    }
    void TearDown() override
    {
        // The set goes first because it points at the depth buffer and the colour textures; those
        // follow, then the pool, and the device last.
        EXPECT_EQ(m_set.Release(), kOk);
        m_depth.ReleaseDepth();
        for (auto& colour : m_colour)
            colour.reset();
        m_pool.DestroyTargets();
        CNullGraphicsTest::TearDown();
    }

    // A null entry becomes an empty name, and entries not given keep the description's default.
    static SGRenderTargetDesc Desc(std::initializer_list<const char*> colours)
    {
        SGRenderTargetDesc desc;
        u32 i = 0;
        for (const char* colour : colours)
        {
            desc.colour[i++] = colour != nullptr ? CSymbol64(CSymbol64::HashString(colour)) : CSymbol64();
        }
        return desc;
    }
    // May be called again on the same set, as the loops over cases do. A failed assertion here
    // leaves only this helper, so the test itself carries on.
    void Create(const SGRenderTargetDesc& desc, bool withDepth = true)
    {
        ASSERT_EQ(m_set.Create(desc, &m_pool, "Test Pass"), kOk);
        if (withDepth)
            m_set.SetDepthTarget(&m_depth);
    }
    // The last bind: {count, view 0, view 1, depth}.
    const SGsCall* LastBind() const { return m_null.LastCall("OMSetRenderTargets"); }

    CGRawInterface* m_raw = nullptr;
    CGRenderTargetPool m_pool;
    std::unique_ptr<CGRenderTexture> m_colour[4];
    CGDepthBuffer m_depth;
    CGRenderTargetSet m_set;
};

TEST_F(RenderTargetSetTest, WithoutColourTargetsOnlyTheDepthIsBoundAtOneByOne)
{
    SGRenderTargetDesc desc = Desc({});
    // With the two lowest bits clear, the flags select the depth buffer's plain depthStencilView
    // instead of a read-only one.
    desc.flags = 0x280 | kTargetUploadConstants;
    desc.clearMode = kClearDepth | kClearStencil;
    desc.clearStencil = 0x1FF;
    Create(desc);
    m_null.ClearCalls();
    m_set.Begin(m_raw, 1, 1280, 720);
    const SGsCall* bind = LastBind();
    ASSERT_NE(bind, nullptr);
    EXPECT_EQ(bind->args[0], 0u);
    EXPECT_EQ(bind->args[3], ViewId(m_depth.depthStencilView));
    // The pass constants begin with the size. With no colour target it is 1 × 1, whatever output
    // size Begin was given; the view index follows at byte 16.
    f32 size[4];
    std::memcpy(size, m_set.GetPassConstants(), sizeof size);
    EXPECT_EQ(size[0], 1.0f);
    EXPECT_EQ(size[1], 1.0f);
    EXPECT_EQ(size[3], 1.0f);
    u32 view = 0;
    std::memcpy(&view, m_set.GetPassConstants() + 16, 4);
    EXPECT_EQ(view, GetMainViewIndex(1));
    const SGsCall* clear = m_null.LastCall("ClearDepthStencilView");
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->args[0], ViewId(m_depth.depthStencilView));
    EXPECT_EQ(clear->args[1], u64{kGsClearDepth | kGsClearStencil});
    EXPECT_EQ(clear->args[3], 0xFFu) << "the stencil's low byte";
    EXPECT_EQ(m_raw->currentTargetSet, &m_set);
    EXPECT_EQ(m_null.CountCalls("Map"), 1u) << "constants uploaded";
    m_set.End(m_raw);
    EXPECT_EQ(m_raw->currentTargetSet, nullptr);
    EXPECT_FALSE(m_set.IsBegun());
}

TEST_F(RenderTargetSetTest, AnEmptyEntryEndsTheListAndDefaultFlagsBindTheFirstReadOnlyView)
{
    // The third name is not found and the fourth is. The set still remembers the fourth, but
    // binding stops at the first gap, so the count is 2 and target d is left out.
    SGRenderTargetDesc desc = Desc({"a", "c", "no such target", "d"});
    desc.clearMode = kClearColour;
    // Bit i stands for colour target i of this set: bit 1 is the second entry, texture c, which is
    // m_colour[2] in the fixture.
    desc.clearBits = 0x2;
    f32 green[4] = {0, 1, 0, 1};
    CGRenderTargetSet::SetClearColour(&desc, 1, green);
    Create(desc);
    EXPECT_EQ(m_set.GetColourTarget(2), nullptr);
    EXPECT_EQ(m_set.GetColourTarget(3), m_colour[3].get());
    EXPECT_EQ(m_set.GetColourCount(), 2u);
    m_null.ClearCalls();
    m_set.Begin(m_raw, 0, 1280, 720);
    const SGsCall* bind = LastBind();
    ASSERT_NE(bind, nullptr);
    EXPECT_EQ(bind->args[0], 2u);
    EXPECT_EQ(bind->args[1], ViewId(m_colour[0]->mainView));
    EXPECT_EQ(bind->args[2], ViewId(m_colour[2]->mainView));
    EXPECT_EQ(bind->args[3], ViewId(m_depth.readOnlyViews[0])) << "flags 0x283";
    // Only colour target 1 is cleared, with its own colour.
    ASSERT_EQ(m_null.CountCalls("ClearRenderTargetView"), 1u);
    const SGsCall* clear = m_null.LastCall("ClearRenderTargetView");
    EXPECT_EQ(clear->args[0], ViewId(m_colour[2]->mainView));
    // The log holds colour channels scaled to bytes, so green at 1.0 reads as 255.
    EXPECT_EQ(clear->args[2], 255u);
    EXPECT_EQ(m_set.GetWidth(), 64u);
    EXPECT_EQ(m_null.CountCalls("ClearDepthStencilView"), 0u);
}

// A name that leads to a target of the wrong kind ends the list just as an unknown one does: only
// a is bound and c is dropped.
TEST_F(RenderTargetSetTest, ADepthBufferNamedAsAColourTargetBindsNoColour)
{
    m_pool.RegisterExternalTarget(ZYR_SYM("depth as colour"), &m_depth);
    SGRenderTargetDesc desc = Desc({"a", "depth as colour", "c"});
    Create(desc);
    m_set.Begin(m_raw, 0, 64, 32);
    EXPECT_EQ(LastBind()->args[0], 1u);
    m_set.End(m_raw);
}

TEST_F(RenderTargetSetTest, DepthViewByFlags)
{
    // The two lowest flag bits pick the view: 1 and 2 give the read-only view of that number, 3
    // gives view 0, and 0 gives the writable one. A null member pointer in a case means that
    // readOnly is the index to use.
    struct SCase
    {
        u32 flags;
        IGsView* CGDepthBuffer::*single;
        u32 readOnly;
    } cases[] = {
        {0x283, nullptr, 0}, {0x281, nullptr, 1}, {0x282, nullptr, 2}, {0x280, &CGDepthBuffer::depthStencilView, 0}};
    for (const SCase& c : cases)
    {
        SGRenderTargetDesc desc = Desc({"a"});
        desc.flags = c.flags;
        Create(desc);
        m_set.Begin(m_raw, 0, 64, 32);
        const IGsView* expected = c.single != nullptr ? m_depth.*c.single : m_depth.readOnlyViews[c.readOnly];
        EXPECT_EQ(LastBind()->args[3], ViewId(expected)) << std::hex << c.flags;
        m_set.End(m_raw);
    }
}

TEST_F(RenderTargetSetTest, SlicesOutsideTheTargetBindNoColour)
{
    // Slice -1 means the whole target and 0 to 3 are its four slices. Other values, negative or
    // too large, drop the colour target, but Begin still issues a bind.
    struct SCase
    {
        i32 slice;
        u64 count;
    } cases[] = {{-1, 1}, {0, 1}, {3, 1}, {4, 0}, {-2, 0}, {16, 0}, {1000, 0}};
    for (const SCase& c : cases)
    {
        SGRenderTargetDesc desc = Desc({"b"});
        // Without read-only bits the depth comes from the depth buffer's own view of the same
        // slice, so colour and depth stay on matching slices.
        desc.flags = 0x280;
        desc.slice = c.slice;
        Create(desc);
        m_null.ClearCalls();
        m_set.Begin(m_raw, 0, 64, 32);
        const SGsCall* bind = LastBind();
        ASSERT_NE(bind, nullptr) << c.slice;
        EXPECT_EQ(bind->args[0], c.count) << c.slice;
        if (c.slice >= 0 && c.slice < 4)
        {
            EXPECT_EQ(bind->args[1], ViewId(m_colour[1]->sliceViews[c.slice])) << c.slice;
            EXPECT_EQ(bind->args[3], ViewId(m_depth.sliceDepthStencilViews[c.slice])) << c.slice;
        }
        m_set.End(m_raw);
    }
}

TEST_F(RenderTargetSetTest, EndResolvesOnlyAfterBeginAndOnlyMultisampledTargets)
{
    SGRenderTargetDesc desc = Desc({"a", "d"});
    // Both targets are asked for, but a has a single sample and nothing to resolve, so one resolve
    // is expected and not two.
    desc.resolveMask = 0x3;
    Create(desc);
    m_null.ClearCalls();
    m_set.End(m_raw);
    EXPECT_TRUE(m_null.Calls().empty()) << "End without Begin does nothing";
    m_set.Begin(m_raw, 0, 64, 32);
    // The two words at byte 48 both read 2, the sample count of d, although a has only one sample.
    u32 samples[2];
    std::memcpy(samples, m_set.GetPassConstants() + 48, sizeof samples);
    EXPECT_EQ(samples[0], 2u);
    EXPECT_EQ(samples[1], 2u);
    m_set.End(m_raw);
    ASSERT_EQ(m_null.CountCalls("ResolveSubresource"), 1u);
    IGsResource* copy = nullptr;
    m_colour[3]->resolveView->GetResource(&copy);
    EXPECT_EQ(m_null.LastCall("ResolveSubresource")->args[0], ViewId(copy));
    copy->Release();
    // The first End closed the pass, so another one finds nothing begun and must not resolve
    // again.
    m_set.End(m_raw);
    EXPECT_EQ(m_null.CountCalls("ResolveSubresource"), 1u) << "a second End does nothing";
}

TEST_F(RenderTargetSetTest, PipelineDescription)
{
    SGRenderTargetDesc desc = Desc({"a", "d"});
    Create(desc);
    SGPipelineState state;
    m_set.DescribePipeline(state);
    EXPECT_EQ(state.colourFormats[0], kEngineFormatR8G8B8A8Unorm);
    EXPECT_EQ(state.colourFormats[1], kEngineFormatR8G8B8A8Unorm);
    EXPECT_EQ(state.colourFormats[2], kEngineFormatNone);
    EXPECT_EQ(state.depthFormat, 64u);
    // The mode is a sample level, as in Create: level 1 stands for two samples. One multisampled
    // colour target is enough to raise it.
    EXPECT_EQ(state.mode, 1u) << "target d's two samples";
    // Leaves the colour targets out of the choice, so the depth buffer's level 0 decides. The
    // formats are not affected by this reasoning.
    desc.flags |= kTargetColourSamplesIgnored;
    Create(desc);
    m_set.DescribePipeline(state);
    EXPECT_EQ(state.mode, 0u) << "the depth's one sample only";
}

TEST_F(RenderTargetSetTest, WithoutAPoolCreateFailsAndNamesAreCut)
{
    // Names can be resolved only through a pool. The error carries the set's name and must be
    // released, and the set remains uncreated.
    const ErrCode code = m_set.Create(Desc({"a"}), nullptr, "Lonely");
    EXPECT_TRUE(IsError(code, kCodeError, "Lonely"));
    m_db->Release(code);
    EXPECT_FALSE(m_set.IsCreated());
    m_set.SetName("a name that is longer than sixty-three characters, which the set cuts short");
    EXPECT_EQ(std::strlen(m_set.GetName()), 63u);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// Numbers start with 16 shadow slots, then one block per viewport: four splits for each cascade
// set, followed by the main view. With 2 sets and 4 viewports a block has 9 views, so the total is
// 16 + 4 × 9 = 52. Viewport 1 starts at 25, its main view is 25 + 8 = 33, and split 2 of its
// cascade set 1 is 25 + 4 + 2 = 31.
TEST(RenderViewsTest, NumberingOfShadowSlotsCascadesAndCameras)
{
    struct SCase
    {
        u32 cascadeSets;
        u32 viewports;
        u32 count;
        u32 mainOfViewport1;
        u32 cascade1Split2OfViewport1;
    } cases[] = {
        {2, 4, 52, 33, 31},
        {1, 1, 21, 25, 27}, // viewport 1 lies past the viewports in use; the numbering still holds
        {0, 2, 18, 17, 23},
        {5, 4, 52, 33, 31}, // at most two cascade sets
    };
    for (const SCase& c : cases)
    {
        GetRenderSettings() = SRenderSettings{};
        GetRenderSettings().preset.cascadeSetCount = c.cascadeSets;
        GetRenderSettings().preset.maxViewports = c.viewports;
        EXPECT_EQ(GetRenderViewCount(), c.count) << c.cascadeSets << " " << c.viewports;
        EXPECT_EQ(GetMainViewIndex(1), c.mainOfViewport1) << c.cascadeSets;
        EXPECT_EQ(GetViewportMainViewIndex(1), c.mainOfViewport1);
        EXPECT_EQ(GetCascadeViewIndex(1, 1, 2), c.cascade1Split2OfViewport1) << c.cascadeSets;
        EXPECT_EQ(GetMainViewIndex(0), 16 + 4 * std::min(c.cascadeSets, 2u));
    }
    // This test has no fixture to restore the shared settings, so it puts the defaults back
    // itself.
    GetRenderSettings() = SRenderSettings{};
}
} // namespace
} // namespace NZyrEngine
