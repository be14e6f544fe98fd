/*
 * Checks the buffer creators, constant buffer binding, mapping and release of CGBuffer against a
 * null graphics device that keeps objects and calls in memory. A test creates a buffer, then
 * compares two things: the record's own fields (count, stride, slot, kind) and what the device was
 * asked for, read back through DescOf or CGsNullPlatform::BufferViewDesc. Binding tests count
 * recorded device calls, and the release test compares live object counts. Because calls
 * accumulate, the binding test clears them before a step it wants to count.
 */
#include "gs/engine_formats.h"
#include "gs/gpu_buffer.h"
#include "gs/tests/gs_test_support.h"

#include <cstring>

using namespace NZyrEngine;

namespace
{
class GpuBufferTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the output and the raw interface fetched here are set
        // up on top of it.
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        m_raw = GetDefaultRawInterface();
    }

    static SGsBufferDesc DescOf(const CGBuffer& buffer)
    {
        // Without a device buffer the description stays zeroed, so a failed creation shows up as a
        // wrong value instead of a null dereference.
        SGsBufferDesc desc{};
        if (buffer.buffer != nullptr)
            buffer.buffer->GetBufferDesc(&desc);
        return desc;
    }

    CGRawInterface* m_raw = nullptr;
};

TEST_F(GpuBufferTest, CreatorsFillTheRecordAndTheDeviceBuffer)
{
    CGBuffer constant;
    // The size is rounded up to whole 16-byte registers: 100 bytes become 7 x 16 = 112, so count
    // is 7 registers, not bytes.
    constant.CreateConstantBuffer(100, 1, 0, 3, nullptr, "constants");
    ASSERT_NE(constant.buffer, nullptr);
    EXPECT_EQ(DescOf(constant).byteWidth, 112u);
    EXPECT_EQ(DescOf(constant).usage, kGsUsageDynamic);
    EXPECT_EQ(constant.count, 7u);
    EXPECT_EQ(constant.stride, 16u);
    EXPECT_EQ(constant.slot, 3u);
    EXPECT_EQ(constant.kind, kBufferConstant);
    EXPECT_EQ(constant.srv, nullptr);

    struct SIndexCase
    {
        u32 format;
        u64 bytes;
        u16 stride;
    };
    // The format argument is the index width in bytes: 300 indices take 300 x 2 = 600 or 300 x 4 =
    // 1200 bytes. Initial data is passed in both cases, and the usage is expected to be immutable.
    for (const SIndexCase& c : {SIndexCase{2, 600, 2}, SIndexCase{4, 1200, 4}})
    {
        CGBuffer index;
        const std::vector<u8> data(c.bytes, 1);
        index.CreateIndexBuffer(300, c.format, 0, 0, data.data(), nullptr);
        ASSERT_NE(index.buffer, nullptr);
        EXPECT_EQ(DescOf(index).byteWidth, c.bytes);
        EXPECT_EQ(DescOf(index).usage, kGsUsageImmutable);
        EXPECT_EQ(index.stride, c.stride);
        EXPECT_EQ(index.count, 300u);
        EXPECT_EQ(index.slot, kNoConstantSlot);
    }

    CGBuffer typed;
    typed.CreateTypedBuffer(64, 33, 0, 1, 0, nullptr, nullptr); // R32_UINT, GPU-written
    ASSERT_NE(typed.buffer, nullptr);
    EXPECT_EQ(DescOf(typed).usage, kGsUsageDefault);
    EXPECT_EQ(typed.gpuwritable, 1u);
    EXPECT_EQ(typed.stride, 4u);
    EXPECT_EQ(typed.format, 33u);
    SGsBufferViewDesc view{};
    bool unordered = false;
    // BufferViewDesc also reports whether the view is an unordered one; view and unordered are
    // refilled by the later calls in this test.
    ASSERT_TRUE(CGsNullPlatform::BufferViewDesc(typed.srv, &view, &unordered));
    EXPECT_EQ(view.format, GsFormat::R32Uint);
    EXPECT_EQ(view.elementCount, 64u);
    ASSERT_TRUE(CGsNullPlatform::BufferViewDesc(typed.uav, &view, &unordered));
    EXPECT_TRUE(unordered);

    CGBuffer raw;
    raw.CreateByteAddressBuffer(16, 0, 1, 0, nullptr, nullptr);
    ASSERT_NE(raw.uav, nullptr);
    ASSERT_TRUE(CGsNullPlatform::BufferViewDesc(raw.srv, &view, &unordered));
    EXPECT_EQ(view.flags, kGsBufferViewRaw);
    EXPECT_EQ(DescOf(raw).miscFlags, kGsMiscAllowRawViews);

    CGBuffer vertex;
    // A vertex buffer is sized in bytes, so 96 comes back as count 96 with stride 1; the vertex
    // stride is not part of the record.
    vertex.CreateVertexBuffer(96, 1, 0, nullptr, nullptr);
    EXPECT_EQ(vertex.count, 96u);
    EXPECT_EQ(vertex.stride, 1u);
    EXPECT_EQ(vertex.kind, kBufferVertex);
}

TEST_F(GpuBufferTest, StructuredUnorderedViewsCarryTheirCounterForm)
{
    struct SCase
    {
        u32 append, counter, flags;
    };
    // The four combinations show that the counter flag wins: append with counter gives the counter
    // form, and append alone gives the append form.
    for (const SCase& c : {SCase{0, 0, 0}, SCase{1, 0, kGsBufferViewAppend}, SCase{1, 1, kGsBufferViewCounter},
                           SCase{0, 1, kGsBufferViewCounter}})
    {
        CGBuffer buffer;
        buffer.CreateStructuredBuffer(32, 10, 0, 1, c.append, c.counter, 0, nullptr, "particles");
        ASSERT_NE(buffer.uav, nullptr);
        SGsBufferViewDesc view{};
        bool unordered = false;
        ASSERT_TRUE(CGsNullPlatform::BufferViewDesc(buffer.uav, &view, &unordered));
        EXPECT_EQ(view.flags, c.flags) << c.append << c.counter;
        EXPECT_EQ(DescOf(buffer).structureStride, 32u);
        EXPECT_EQ(buffer.format, kEngineFormatNone);
    }
}

TEST_F(GpuBufferTest, TheHiddenCounterReachesCopyStructureCount)
{
    CGBuffer list;
    list.CreateStructuredBuffer(16, 8, 0, 1, 1, 0, 0, nullptr, nullptr);
    IGsResource* staging = nullptr;
    CreateStagingBuffer(&staging, 16);
    ASSERT_NE(staging, nullptr);
    // Binding the view with an initial count of 5 sets the hidden counter, so no shader has to
    // append anything before the copy.
    const u32 counts[1] = {5};
    gContext.context->SetUnorderedAccessViews(0, 1, &list.uav, counts);
    // The count is written at byte offset 4 of the 16-byte staging buffer, which is why the read
    // below skips four bytes; an ignored offset would not pass.
    gContext.context->CopyStructureCount(staging, 4, list.uav);
    SGsMapped mapped{};
    ASSERT_EQ(gContext.context->Map(staging, 0, kGsMapRead, &mapped), kGsOk);
    u32 copied = 0;
    std::memcpy(&copied, static_cast<u8*>(mapped.data) + 4, 4);
    gContext.context->Unmap(staging, 0);
    EXPECT_EQ(copied, 5u);
    staging->Release();
}

TEST_F(GpuBufferTest, ConstantBuffersBindThroughTheVertexAndPixelCache)
{
    CGBuffer constant;
    constant.CreateConstantBuffer(64, 1, 0, 2, nullptr, nullptr);
    m_raw->BeginFrame(nullptr, false);
    // Cleared after BeginFrame so that calls made while starting the frame do not enter the
    // counts.
    m_null.ClearCalls();
    constant.BindConstantBuffer(m_raw, kStageBitVertex | kStageBitPixel);
    constant.BindConstantBuffer(m_raw, kStageBitVertex | kStageBitPixel);
    EXPECT_EQ(m_null.CountCalls("SetConstantBuffers"), 2u) << "vertex and pixel once";
    m_null.ClearCalls();
    // The mask selects six stages. Vertex and pixel still hold this buffer from the binds above,
    // so two calls give 2 x 4 = 8 device calls; without the cache they would give 12.
    constant.BindConstantBuffer(m_raw, 0x3F);
    constant.BindConstantBuffer(m_raw, 0x3F);
    EXPECT_EQ(m_null.CountCalls("SetConstantBuffers"), 8u) << "hull, domain, geometry and compute each time";
    const SGsCall* last = m_null.LastCall("SetConstantBuffers");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->args[0], static_cast<u32>(EGsStage::Compute));
    // The second argument is the slot the buffer was created with.
    EXPECT_EQ(last->args[1], 2u);
    // A new frame forgets the cache, so the same buffer binds again.
    m_raw->BeginFrame(nullptr, false);
    m_null.ClearCalls();
    constant.BindConstantBuffer(m_raw, kStageBitVertex | kStageBitPixel);
    EXPECT_EQ(m_null.CountCalls("SetConstantBuffers"), 2u);
    // An uncreated buffer binds nothing.
    CGBuffer none;
    none.BindConstantBuffer(m_raw, 0x3F);
    // The calls were not cleared since the previous check, so an unchanged 2 means the empty
    // record added none.
    EXPECT_EQ(m_null.CountCalls("SetConstantBuffers"), 2u);
}

TEST_F(GpuBufferTest, MapDiscardWritesTheDynamicBuffer)
{
    CGBuffer vertex;
    vertex.CreateVertexBuffer(64, 1, 0, nullptr, nullptr);
    u8* bytes = static_cast<u8*>(vertex.MapDiscard());
    ASSERT_NE(bytes, nullptr);
    std::memset(bytes, 0x7E, 64);
    vertex.Unmap();
    const std::vector<u8>* stored = CGsNullPlatform::ResourceBytes(vertex.buffer);
    ASSERT_NE(stored, nullptr);
    // Byte 63 is the last of the 64, so the whole write must have reached the device's storage
    // after Unmap.
    EXPECT_EQ((*stored)[63], 0x7E);
    // An immutable buffer cannot be mapped.
    CGBuffer fixed;
    const u8 data[16] = {};
    fixed.CreateVertexBuffer(16, 0, 0, data, nullptr);
    EXPECT_EQ(fixed.MapDiscard(), nullptr);
}

TEST_F(GpuBufferTest, ReleaseAndRefusedCreationsLeaveTheRecordEmpty)
{
    CGBuffer buffer;
    buffer.CreateTypedBuffer(10, 9, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(buffer.buffer, nullptr);
    // Taken while one buffer and its shader view are alive; the later checks are relative to this
    // number.
    const i64 live = m_null.LiveObjects();
    // Creating over a live record releases the old buffer and view first.
    buffer.CreateTypedBuffer(20, 9, 0, 0, 0, nullptr, nullptr);
    // Two objects were released and two created, so the total is unchanged; a leak of the old pair
    // would raise it by 2.
    EXPECT_EQ(m_null.LiveObjects(), live);
    EXPECT_EQ(buffer.count, 20u);
    buffer.Release();
    EXPECT_EQ(buffer.buffer, nullptr);
    EXPECT_EQ(buffer.srv, nullptr);
    EXPECT_EQ(buffer.kind, kBufferNone);
    // An emptied record does not go back to format 0; its format field reads 67.
    EXPECT_EQ(buffer.format, 67u);
    EXPECT_EQ(buffer.count, 0u);
    EXPECT_EQ(m_null.LiveObjects(), live - 2);

    // Refused: size 0, a block-compressed or unknown format, a dynamic buffer the GPU writes.
    CGBuffer refused;
    refused.CreateVertexBuffer(0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(refused.buffer, nullptr);
    refused.CreateTypedBuffer(10, 49, 0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(refused.buffer, nullptr);
    refused.CreateTypedBuffer(10, 90, 0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(refused.buffer, nullptr);
    // The device buffer exists by the time its view is refused, so the creator has to release it
    // again. The live count below would be one higher if it stayed.
    m_null.FailCall("CreateUnorderedAccessView", 1, kGsErrOutOfMemory);
    refused.CreateStructuredBuffer(16, 4, 0, 1, 0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(refused.buffer, nullptr) << "a refused view keeps no buffer";
    EXPECT_EQ(refused.kind, kBufferNone);
    EXPECT_EQ(m_null.LiveObjects(), live - 2);
}

TEST_F(GpuBufferTest, OtherBuffersAndRangeViews)
{
    IGsResource* args = nullptr;
    CreateIndirectArgsBuffer(&args, 20, 0, 1, nullptr, nullptr);
    ASSERT_NE(args, nullptr);
    SGsBufferDesc desc{};
    args->GetBufferDesc(&desc);
    EXPECT_EQ(desc.miscFlags, kGsMiscDrawIndirectArgs);
    EXPECT_EQ(desc.bindFlags, kGsBindUnorderedAccess);
    IGsView* rawView = nullptr;
    CreateRawBufferUAV(&rawView, args);
    ASSERT_NE(rawView, nullptr);
    SGsBufferViewDesc view{};
    bool unordered = false;
    ASSERT_TRUE(CGsNullPlatform::BufferViewDesc(rawView, &view, &unordered));
    // The view covers the whole buffer as 32-bit elements: 20 / 4 = 5.
    EXPECT_EQ(view.elementCount, 5u);
    EXPECT_EQ(view.format, GsFormat::R32Uint);
    rawView->Release();
    args->Release();

    CGBuffer structured;
    structured.CreateStructuredBuffer(8, 100, 0, 0, 0, 0, 0, nullptr, nullptr);
    IGsView* range = nullptr;
    // Elements 90 to 99 end exactly at the buffer's 100 elements, so this range is the last that
    // fits at this length.
    structured.CreateRangeView(&range, 90, 10);
    ASSERT_NE(range, nullptr);
    range->Release();
    // 95 + 10 = 105 exceeds 100. range still holds the released pointer from above, so the null
    // check also proves that a refused call clears its output.
    structured.CreateRangeView(&range, 95, 10);
    EXPECT_EQ(range, nullptr) << "past the end";
}
} // namespace
