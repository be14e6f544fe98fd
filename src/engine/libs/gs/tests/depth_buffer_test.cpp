/*
 * Checks how a depth buffer makes, names, shares, resizes and releases its texture views, on a
 * null graphics device that records calls and counts live objects. The tests create a buffer, read
 * its public fields and ask the null platform for the description behind a view. The fixture notes
 * the number of live objects after start-up, and each test ends by comparing with that number, so
 * a view that leaks or is released twice shows up as a different count.
 */
#include "gs/render_target.h"
#include "gs/tests/gs_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace NZyrEngine
{
namespace
{
class DepthBufferTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        // Taken after start-up, so the objects that start-up makes belong to the baseline and only
        // the test's own objects move the count.
        m_baseline = m_null.LiveObjects();
    }

    // Reads back the description the null platform keeps for a view, and its kind when the caller
    // asks for it. A failed lookup marks the test as failed but does not stop it, so the caller
    // still gets a description, zeroed if nothing was written.
    static SGsTextureViewDesc ViewOf(IGsView* view, EGsViewKind* kind = nullptr)
    {
        SGsTextureViewDesc desc{};
        EGsViewKind k{};
        EXPECT_TRUE(CGsNullPlatform::TextureViewDesc(view, &desc, &k));
        if (kind != nullptr)
            *kind = k;
        return desc;
    }

    i64 m_baseline = 0;
};

TEST_F(DepthBufferTest, ZeroSizeReadsAsOneAndReleaseKeepsTheSettings)
{
    CGDepthBuffer depth;
    ASSERT_EQ(depth.CreateDepth(64, 0, 0, 1, 0, 7, 9, 0, ZYR_SYM("Depth")), kOk);
    EXPECT_EQ(depth.width, 1u);
    EXPECT_EQ(depth.height, 1u);
    EXPECT_EQ(depth.mainView, depth.depthStencilView);
    EXPECT_NE(depth.stencilView, nullptr);
    for (IGsView* view : depth.sliceDepthStencilViews)
        EXPECT_EQ(view, nullptr) << "one slice makes no slice views";
    // Release clears the size, the byte count and the views, but keeps the format and the name.
    depth.ReleaseDepth();
    EXPECT_EQ(depth.width, 0u);
    EXPECT_EQ(depth.byteSize, 0u);
    EXPECT_EQ(depth.mainView, nullptr);
    EXPECT_EQ(depth.format, 64u);
    EXPECT_EQ(depth.name, ZYR_SYM("Depth"));
    EXPECT_EQ(m_null.LiveObjects(), m_baseline);
}

// Answers for one symbol and returns null for the rest. The answer is a string literal, so the
// pointer stays valid after the call.
const char* CascadesName(u64 symbol)
{
    return symbol == ZYR_SYM("Cascades").Value() ? "Cascades" : nullptr;
}

TEST_F(DepthBufferTest, ArraySlicesGetNamedViewsOfTheirOwnSlice)
{
    // Symbols have display names only through a lookup hook.
    const SymbolNameHookFn previousHook = GetSymbolNameHook();
    // Only the name lookup changes; the two contexts and the record hook are passed back as they
    // are. The hooks are global, so the last line of the test puts the previous one back.
    SetSymbolDebugMethods(GetSymbolDebugContextA(), GetSymbolDebugContextB(), &CascadesName, GetSymbolRecordHook());
    CGDepthBuffer depth;
    ASSERT_EQ(depth.CreateDepth(66, 64, 32, 4, 0, 0, 0, 0, ZYR_SYM("Cascades")), kOk);
    // Walks the whole table and not just the four slices in use, because the entries from 4 up
    // must be null.
    for (u32 slice = 0; slice < kRenderTargetMaxSlices; ++slice)
    {
        if (slice >= 4)
        {
            EXPECT_EQ(depth.sliceDepthStencilViews[slice], nullptr) << slice;
            EXPECT_EQ(depth.sliceShaderResourceViews[slice], nullptr) << slice;
            EXPECT_EQ(depth.sliceViews[slice], nullptr) << slice;
            continue;
        }
        ASSERT_NE(depth.sliceDepthStencilViews[slice], nullptr) << slice;
        // The general slice table holds the same pointer as the depth-stencil table, not a view of
        // its own.
        EXPECT_EQ(depth.sliceViews[slice], depth.sliceDepthStencilViews[slice]);
        EXPECT_EQ(CGsNullPlatform::ViewDebugName(depth.sliceDepthStencilViews[slice]),
                  "Cascades_" + std::to_string(slice));
        EXPECT_EQ(CGsNullPlatform::ViewDebugName(depth.sliceShaderResourceViews[slice]),
                  "Cascades_" + std::to_string(slice));
        EGsViewKind kind{};
        const SGsTextureViewDesc desc = ViewOf(depth.sliceDepthStencilViews[slice], &kind);
        EXPECT_EQ(kind, EGsViewKind::DepthStencil);
        EXPECT_EQ(desc.dimension, EGsViewDimension::Texture2DArray);
        EXPECT_EQ(desc.firstSlice, slice);
        EXPECT_EQ(desc.sliceCount, 1u);
        EXPECT_EQ(desc.format, GsFormat::D32FloatS8X24Uint);
        EXPECT_EQ(ViewOf(depth.sliceShaderResourceViews[slice]).format, GsFormat::R32FloatX8X24Typeless);
    }
    // Resizing keeps the format, the slices and the name.
    ASSERT_EQ(depth.ResizeDepth(128, 16, 1), kOk);
    EXPECT_EQ(depth.format, 66u);
    EXPECT_EQ(depth.width, 128u);
    // The view of slice 3 shows two things at once: all four slices came through the resize, and
    // the 1 passed last turned the plain array into a multisampled one.
    EXPECT_EQ(ViewOf(depth.sliceDepthStencilViews[3]).dimension, EGsViewDimension::Texture2DMultisampleArray);
    depth.ReleaseDepth();
    EXPECT_EQ(m_null.LiveObjects(), m_baseline);
    SetSymbolDebugMethods(GetSymbolDebugContextA(), GetSymbolDebugContextB(), previousHook, GetSymbolRecordHook());
}

TEST_F(DepthBufferTest, MoreSlicesThanTheTablesHoldAreRefused)
{
    CGDepthBuffer depth;
    // The refusal has to come before any device work, which is why the test also expects no
    // texture call at all.
    const ErrCode code = depth.CreateDepth(64, 16, 16, 17, 0, 0, 0, 0, ZYR_SYM("TooMany"));
    EXPECT_TRUE(IsError(code, kCodeError, "17 slices"));
    m_db->Release(code);
    EXPECT_EQ(depth.depthStencilView, nullptr);
    EXPECT_EQ(depth.mainView, nullptr);
    EXPECT_EQ(m_null.LiveObjects(), m_baseline) << "nothing was made";
    EXPECT_EQ(m_null.CountCalls("CreateTexture"), 0u);
}

TEST_F(DepthBufferTest, FormatsWithoutStencilAndSharedViews)
{
    CGDepthBuffer depth;
    ASSERT_EQ(depth.CreateDepth(65, 8, 8, 1, 0, 0, 0, 0, ZYR_SYM("NoStencil")), kOk);
    EXPECT_EQ(depth.stencilView, nullptr);
    // Flags tell the read-only views apart: entry 0 forbids depth writes, while entry 2 carries no
    // flag because format 65 has no stencil.
    EXPECT_EQ(ViewOf(depth.readOnlyViews[0]).flags, kGsDepthViewReadOnlyDepth);
    EXPECT_EQ(ViewOf(depth.readOnlyViews[2]).flags, 0u) << "a plain view without stencil";
    EXPECT_EQ(ViewOf(depth.shaderResourceView).format, GsFormat::R32Float);

    // Created again without a release in between, so the final count also proves that the first
    // set of objects was let go. The fifth argument, 0 in the other tests, is 1 here and asks for
    // shared views.
    ASSERT_EQ(depth.CreateDepth(64, 8, 8, 1, 1, 0, 0, 0, ZYR_SYM("Shared")), kOk);
    for (IGsView* view : depth.readOnlyViews)
        EXPECT_EQ(view, depth.depthStencilView);
    EXPECT_EQ(ViewOf(depth.readOnlyViews[0]).flags, 0u);
    // The carried values and the shared flag go through a resize.
    depth.carried[0] = 3;
    ASSERT_EQ(depth.ResizeDepth(4, 4, 0), kOk);
    EXPECT_EQ(depth.readOnlyViews[1], depth.depthStencilView);
    EXPECT_EQ(depth.carried[0], 3u);
    depth.ReleaseDepth();
    EXPECT_EQ(m_null.LiveObjects(), m_baseline) << "the shared view is released once";
}

TEST_F(DepthBufferTest, ADeviceFailureLeavesNoViews)
{
    // Armed before the create call, so the failure comes from the device and not from a check of
    // the arguments.
    m_null.FailCall("CreateTexture", 1, kGsErrFail);
    CGDepthBuffer depth;
    const ErrCode code = depth.CreateDepth(64, 8, 8, 4, 0, 0, 0, 0, ZYR_SYM("Failing"));
    EXPECT_GT(code, 0);
    m_db->Release(code);
    EXPECT_EQ(depth.depthStencilView, nullptr);
    for (IGsView* view : depth.sliceViews)
        EXPECT_EQ(view, nullptr);
    EXPECT_EQ(m_null.LiveObjects(), m_baseline);
}
} // namespace
} // namespace NZyrEngine
