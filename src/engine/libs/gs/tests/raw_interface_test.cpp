/*
 * Exercises the raw interface against the null device, which logs each context call with its
 * arguments so that a test can compare them with what the setter was asked to do. Covered are
 * error texts for failed shader creation, the filter for repeated topologies, code conversions,
 * the start of a frame, GPU timers, subresource copies and the per-stage binding forms. The
 * fixture empties the log after start-up, and tests that count calls empty it again before the
 * step they measure. Handles such as 0x1000 are made-up addresses that only need to come back out
 * of the log unchanged.
 */
#include "gs/display.h"
#include "gs/dx_result.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs_test_support.h"

#include <functional>
#include <thread>

namespace NZyrEngine
{
namespace
{
TEST(DxResultNameTest, NamesKnownCodesOnly)
{
    const struct
    {
        u32 code;
        const char* name;
    } cases[] = {{0x887A0004u, "DXGI_ERROR_UNSUPPORTED"},
                 {0x0876086Fu, "D3DOK_NOAUTOGEN"},
                 {0x00000000u, "D3D_OK"},
                 {0x887A0002u, "DXGI_ERROR_NOT_FOUND"},
                 {0x8007000Eu, "E_OUTOFMEMORY"},
                 {0x887A0024u, "DXGI_ERROR_REMOTE_OUTOFMEMORY"},
                 {0x88760870u, "D3DERR_DEVICEREMOVED"},
                 {0x00000001u, "UNKNOWN DX ERROR"},
                 {0x887A0008u, "UNKNOWN DX ERROR"},
                 {0xFFFFFFFFu, "UNKNOWN DX ERROR"}};
    // The codes are kept as u32 because most have the top bit set, and are cast only for the call.
    // A code without a name still yields a printable string, not null.
    for (const auto& c : cases)
        EXPECT_STREQ(GetDxResultName(static_cast<GsResult>(c.code)), c.name) << std::hex << c.code;
}

class RawInterfaceTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        m_raw = GetDefaultRawInterface();
        // Start-up makes context calls of its own; they are dropped here so that counts in the
        // tests begin at 0.
        m_null.ClearCalls();
    }

    CGRawInterface* m_raw = nullptr;
};

TEST_F(RawInterfaceTest, FailedShaderCreationIsReportedWithItsCallText)
{
    const std::vector<u8> blob = WriteTestBlob(4, "ps", "void main(){}");
    m_null.FailCall("CreatePixelShader", 1, kGsErrOutOfMemory);
    IGsShader* shader = nullptr;
    const ErrCode code = CGRawInterface::CreatePixelShader(blob.data(), blob.size(), &shader);
    // The expected text contains the source expression of the failing call, so renaming a
    // parameter or local variable in that expression changes the message and breaks this check.
    EXPECT_TRUE(IsError(code, "GS: System Error",
                        "DX Call [device->CreatePixelShader(header, headersize, nullptr, &shader.data)] failed with "
                        "result [E_OUTOFMEMORY]"));
    EXPECT_EQ(shader, nullptr);
    // A malformed blob fails the same way with E_INVALIDARG.
    const std::vector<u8> vertexBlob = WriteTestBlob(0, "vs", "void main(){}");
    // The forced failure applied to the first call only. This one fails because a vertex blob is
    // passed to pixel shader creation, as the different result name shows.
    EXPECT_TRUE(IsError(CGRawInterface::CreatePixelShader(vertexBlob.data(), vertexBlob.size(), &shader),
                        "GS: System Error", "CreatePixelShader", "[E_INVALIDARG]"));
    // The vertex shader keeps its code for input layouts.
    SGVertexShaderObject vertex{};
    ASSERT_EQ(CGRawInterface::CreateVertexShader(vertexBlob.data(), vertexBlob.size(), &vertex), kOk);
    // The object points at the caller's blob and holds no copy, so the blob must stay alive for as
    // long as input layouts are built from it. That is also why only the data member is released
    // below.
    EXPECT_EQ(vertex.bytecode, vertexBlob.data());
    EXPECT_EQ(vertex.bytecodeSize, vertexBlob.size());
    SafeRelease(&vertex.data);
}

TEST_F(RawInterfaceTest, FailedShaderCreationWithoutErrorDatabaseAnswersMinusOne)
{
    const std::vector<u8> blob = WriteTestBlob(4, "ps", "void main(){}");
    m_null.FailCall("CreatePixelShader", 1, kGsErrOutOfMemory);
    ErrCode code = kOk;
    // The error database belongs to a thread. The new thread has none, so the failure cannot be
    // recorded and comes back as the plain kErrNoDatabase.
    std::thread worker([&] {
        IGsShader* shader = nullptr;
        code = CGRawInterface::CreatePixelShader(blob.data(), blob.size(), &shader);
    });
    // Joining first makes the worker's write to code visible here and keeps the captured locals
    // alive while it runs.
    worker.join();
    EXPECT_EQ(code, kErrNoDatabase);
}

TEST_F(RawInterfaceTest, TopologyIsSetOnlyWhenItChanges)
{
    m_raw->SetPrimitiveTopology(4);
    m_raw->SetPrimitiveTopology(4);
    EXPECT_EQ(m_null.CountCalls("IASetPrimitiveTopology"), 1u);
    // Clearing sends topology 0 and must also update the remembered code. Otherwise the next call
    // with 4 would be taken for a repeat and dropped.
    m_raw->ClearInputAssembler();
    m_raw->SetPrimitiveTopology(4);
    EXPECT_EQ(m_null.CountCalls("IASetPrimitiveTopology"), 3u); // 4, the cleared 0, 4 again
    EXPECT_EQ(m_null.LastCall("IASetPrimitiveTopology")->args[0], 4u);
    // Engine codes are not device values. Codes 11 and 42 give 33 and 64, the Direct3D patch lists
    // with 1 and 32 control points, an offset of 22 in both cases; -1 marks a code without a
    // topology, and 43 gives 0, undefined.
    const struct
    {
        u32 code;
        i32 topology;
    } table[] = {{0, 1}, {1, 2}, {2, -1}, {3, 3}, {5, 5}, {6, -1}, {10, -1}, {11, 33}, {42, 64}, {43, 0}, {44, -1}};
    for (const auto& row : table)
        EXPECT_EQ(TopologyOfCode(row.code), row.topology) << "code " << row.code;
}

TEST_F(RawInterfaceTest, IndexFormatCodeTwoIsSixteenBit)
{
    IGsResource* buffer = reinterpret_cast<IGsResource*>(0x1000);
    const struct
    {
        u32 code;
        u32 format;
    } cases[] = {{2, kGsFormatR16Uint}, {1, kGsFormatR32Uint}, {4, kGsFormatR32Uint}};
    for (const auto& c : cases)
    {
        // Of the codes tried, only 2 selects 16-bit indices; 1 and 4 give 32-bit ones. The count
        // of 6 and the start index of 3 are passed on unchanged.
        m_raw->DrawIndexed(6, buffer, c.code, 3);
        const SGsCall* set = m_null.LastCall("IASetIndexBuffer");
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->args[1], c.format) << "code " << c.code;
        const SGsCall* draw = m_null.LastCall("DrawIndexed");
        EXPECT_EQ(draw->args[0], 6u);
        EXPECT_EQ(draw->args[1], 3u);
    }
}

TEST_F(RawInterfaceTest, ViewportSetsTheMatchingScissor)
{
    m_raw->SetViewport(8, 8, 16, 16, 0.0f, 1.0f);
    const SGsCall* scissor = m_null.LastCall("RSSetScissorRects");
    ASSERT_NE(scissor, nullptr);
    // A viewport is given as position and size, a scissor rectangle by its edges, so right and
    // bottom are 8 + 16 = 24 while the viewport record keeps the width 16.
    EXPECT_EQ(scissor->args[3], 24u);
    EXPECT_EQ(scissor->args[4], 24u);
    EXPECT_EQ(m_null.LastCall("RSSetViewports")->args[3], 16u);
    m_raw->ClearShaderResources(EGsStage::Pixel, 200);
    EXPECT_EQ(m_null.LastCall("SetShaderResources")->args[2], 84u);
    IGsView* views[2] = {reinterpret_cast<IGsView*>(0x10), reinterpret_cast<IGsView*>(0x20)};
    // The last argument chooses the initial counters. True passes 0 and resets them; false passes
    // 0xFFFFFFFF, that is -1, which tells Direct3D to keep the current counter values.
    m_raw->SetComputeUAVs(0, 2, views, true);
    EXPECT_EQ(m_null.LastCall("SetUnorderedAccessViews")->args[3], 0u);
    m_raw->SetComputeUAVs(0, 2, views, false);
    EXPECT_EQ(m_null.LastCall("SetUnorderedAccessViews")->args[3], 0xFFFFFFFFu);
}

TEST_F(RawInterfaceTest, BeginFrameClearsAndBlackensTheFirstTexelOutsideVr)
{
    void* window = m_null.AddWindow(0, 0, 64, 64);
    u64 width = 64, height = 64, bytes = 0;
    SGSwapChain chain = CreateSwapChain(window, &width, &height, &bytes, kEngineFormatR8G8B8A8Unorm, kDisplayWindowed);
    ASSERT_NE(chain.swapChain, nullptr);
    // A topology is set beforehand so that the 0 checked after BeginFrame proves a reset.
    m_raw->SetPrimitiveTopology(4);
    m_null.ClearCalls();
    m_raw->BeginFrame(&chain, true);
    EXPECT_EQ(m_null.CountCalls("ClearState"), 1u);
    EXPECT_EQ(m_null.LastCall("IASetPrimitiveTopology")->args[0], 0u);
    const SGsCall* copy = m_null.LastCall("CopySubresourceRegion");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->args[0], reinterpret_cast<u64>(chain.backBuffer));
    EXPECT_EQ(copy->args[3], reinterpret_cast<u64>(chain.blackTexel));
    EXPECT_EQ(copy->args[2], 0u);                   // to (0, 0)
    EXPECT_EQ(copy->args[5], (1ull << 32) | 1u);    // box right 1, bottom 1
    m_null.ClearCalls();
    // Three ways to get no copy: the flag off, VR on, and no swap chain at all, which BeginFrame
    // must accept. One count at the end covers them all.
    m_raw->BeginFrame(&chain, false);
    GetRenderSettings().preset.vr = 1;
    m_raw->BeginFrame(&chain, true);
    m_raw->BeginFrame(nullptr, true);
    EXPECT_EQ(m_null.CountCalls("CopySubresourceRegion"), 0u);
    ReleaseSwapChain(&chain);
}

TEST_F(RawInterfaceTest, GpuTimerReadsMillisecondsAndZeroForUnusableData)
{
    SGGpuTimer timer{};
    ASSERT_EQ(CGRawInterface::CreateGpuTimer(&timer), kOk);
    // The time is ticks * 1000 / frequency: 5 * 1000 / 1000 = 5 ms.
    m_null.SetTimestamps(1000, 5); // 5 ticks of 1 ms
    m_raw->BeginGpuTimer(&timer);
    m_raw->EndGpuTimer(&timer);
    EXPECT_FLOAT_EQ(m_raw->ReadGpuTimer(&timer), 5.0f);

    m_null.SetTimestamps(0, 5); // a frequency of 0 gives no time, not a division by it
    m_raw->BeginGpuTimer(&timer);
    m_raw->EndGpuTimer(&timer);
    EXPECT_EQ(m_raw->ReadGpuTimer(&timer), 0.0f);

    m_null.SetTimestamps(1000, 5);
    // The queries are ended by hand because BeginGpuTimer and EndGpuTimer would stamp them in the
    // proper order. The start is now later than the end, and an unsigned difference would wrap to
    // a huge time, so the reader has to answer 0.
    m_raw->context->End(timer.end); // the end stamped before the start
    m_raw->context->End(timer.start);
    m_raw->context->End(timer.disjoint);
    EXPECT_EQ(m_raw->ReadGpuTimer(&timer), 0.0f);
    CGRawInterface::ReleaseGpuTimer(&timer);
    EXPECT_EQ(timer.disjoint, nullptr);
    // The first release set the pointers to null, so a second one finds nothing to release.
    CGRawInterface::ReleaseGpuTimer(&timer);
}

TEST_F(RawInterfaceTest, GpuTimerGivesUpOnDataThatNeverComes)
{
    SGGpuTimer timer{};
    ASSERT_EQ(CGRawInterface::CreateGpuTimer(&timer), kOk);
    m_null.SetQueryDelay(CGsNullPlatform::kQueryNever);
    m_raw->BeginGpuTimer(&timer);
    m_raw->EndGpuTimer(&timer);
    // The read has to return even though the data never arrives. It gives the same 0 as unusable
    // data, so a caller cannot tell the two apart.
    EXPECT_EQ(m_raw->ReadGpuTimer(&timer), 0.0f);
    EXPECT_EQ(m_null.CountCalls("GetData"), 0u);
    CGRawInterface::ReleaseGpuTimer(&timer);
}

TEST_F(RawInterfaceTest, FailedTimerCreationReleasesWhatItMade)
{
    // The second query fails after the first was made, so creation has to release that one and
    // leave no pointer to it in the timer.
    m_null.FailCall("CreateQuery", 2, kGsErrOutOfMemory);
    SGGpuTimer timer{};
    EXPECT_TRUE(IsError(CGRawInterface::CreateGpuTimer(&timer), "GS: System Error", "E_OUTOFMEMORY"));
    EXPECT_EQ(timer.disjoint, nullptr);
}
TEST_F(RawInterfaceTest, SubresourceCopiesCountMipsOfEachTextureAndSizesReadTheView)
{
    IGsResource* source = nullptr;
    IGsResource* target = nullptr;
    ASSERT_EQ(gContext.device->CreateTexture2D({16, 16, 5, 4, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault, 0}, nullptr,
                                               &source),
              kGsOk);
    ASSERT_EQ(gContext.device->CreateTexture2D({8, 4, 3, 2, kGsFormatR8G8B8A8Unorm, 8, kGsUsageDefault, 0}, nullptr,
                                               &target),
              kGsOk);
    IGsView* view = nullptr;
    ASSERT_EQ(gContext.device->CreateRenderTargetView(target, &view), kGsOk);
    // The target is passed as a view, and the copy must reach the texture behind it.
    m_raw->CopySubresource(source, view, 2, 1, 1, 2);
    const SGsCall* copy = m_null.LastCall("CopySubresourceRegion");
    ASSERT_NE(copy, nullptr);
    // A subresource index is mip + slice * mips per slice: 2 + 1 * 3 = 5 here and 1 + 2 * 5 = 11
    // for the source. The textures have different mip counts, so using the wrong one would show: 2
    // + 1 * 5 = 7.
    EXPECT_EQ(copy->args[1], 2u + 1u * 3u); // destination: mip 2 of slice 1, three mips per slice
    EXPECT_EQ(copy->args[4], 1u + 2u * 5u); // source: mip 1 of slice 2, five mips per slice
    u32 width = 0, height = 0, samples = 9;
    GetTextureSizeAndSamples(view, &width, &height, &samples);
    EXPECT_EQ(width, 8u);
    EXPECT_EQ(height, 4u);
    EXPECT_EQ(samples, 3u);
    u32 untouched = 7;
    // A null view leaves both outputs as they were, so callers have to initialise them.
    GetTextureSize(nullptr, &untouched, &untouched);
    EXPECT_EQ(untouched, 7u);
    SafeRelease(&view);
    SafeRelease(&target);
    SafeRelease(&source);
}
TEST_F(RawInterfaceTest, ANewDeviceStartsWithEmptyCaches)
{
    m_raw->SetPrimitiveTopology(4);
    // The interface pointer from SetUp is used again after the restart, so the interface outlives
    // the device and anything it remembers about the old context must be forgotten. A surviving
    // topology 4 would swallow the call below.
    ASSERT_EQ(ShutdownGraphicsSystem(), kOk);
    ASSERT_EQ(InitGraphicsSystem(), kOk);
    m_null.ClearCalls();
    // The new context has never had a topology: the same code must reach it.
    m_raw->SetPrimitiveTopology(4);
    EXPECT_EQ(m_null.CountCalls("IASetPrimitiveTopology"), 1u);
}
TEST_F(RawInterfaceTest, PerStageFormsBindTheirStageFromTheStartSlot)
{
    IGsView* a = reinterpret_cast<IGsView*>(0xA0);
    IGsView* b = reinterpret_cast<IGsView*>(0xB0);
    IGsState* sampler = reinterpret_cast<IGsState*>(0xC0);
    const struct
    {
        // Each row holds a call and the record it should leave: stage, start slot, count and first
        // handle. The count follows from the number of arguments, so three views from slot 3 give
        // start 3 and count 3. Clearing four slots binds nulls, hence a first handle of 0.
        std::function<void()> call;
        const char* name;
        EGsStage stage;
        u64 start, count, first;
    } cases[] = {
        {[&] { m_raw->SetVertexShaderResources(3, a, b, a); }, "SetShaderResources", EGsStage::Vertex, 3, 3, 0xA0},
        {[&] { m_raw->SetHullShaderResource(1, b); }, "SetShaderResources", EGsStage::Hull, 1, 1, 0xB0},
        {[&] { m_raw->SetDomainShaderResources(0, a, b, a, b, a); }, "SetShaderResources", EGsStage::Domain, 0, 5,
         0xA0},
        {[&] { m_raw->SetPixelShaderResources(2, b, a); }, "SetShaderResources", EGsStage::Pixel, 2, 2, 0xB0},
        {[&] { m_raw->ClearComputeShaderResources(4); }, "SetShaderResources", EGsStage::Compute, 0, 4, 0},
        {[&] { m_raw->SetPixelSampler(5, sampler); }, "SetSamplers", EGsStage::Pixel, 5, 1, 0xC0},
        {[&] { m_raw->SetComputeSamplers(1, sampler, sampler); }, "SetSamplers", EGsStage::Compute, 1, 2, 0xC0},
        {[&] { m_raw->SetVertexSamplers(0, sampler, sampler, sampler); }, "SetSamplers", EGsStage::Vertex, 0, 3,
         0xC0},
    };
    for (const auto& c : cases)
    {
        // Several rows log under the same name. Emptying the log for each row keeps an earlier
        // row's record from passing for this one's.
        m_null.ClearCalls();
        c.call();
        const SGsCall* call = m_null.LastCall(c.name);
        ASSERT_NE(call, nullptr) << c.name;
        EXPECT_EQ(call->args[0], static_cast<u64>(c.stage)) << c.name;
        EXPECT_EQ(call->args[1], c.start) << c.name;
        EXPECT_EQ(call->args[2], c.count) << c.name;
        EXPECT_EQ(call->args[3], c.first) << c.name;
    }
}
} // namespace
} // namespace NZyrEngine
