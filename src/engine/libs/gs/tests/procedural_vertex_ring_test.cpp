// The frame's vertex ring on the null device: sizes, offsets, buffer changes, the full frame and the upload.
#include "gs/procedural_vertex_ring.h"
#include "gs/tests/gs_test_support.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// A layout of one stream of stride bytes (float components, plus a 2-byte or 1-byte element to reach it).
SGVertexLayout LayoutOfStride(u32 stride)
{
    SGVertexLayout layout;
    // Stride 10 becomes two floats and two bytes (8 + 2), stride 12 three floats and no second
    // element. Stride 0 adds nothing.
    if (stride >= 4)
        layout.AddElement(kVertexPosition, kVertexFormatFloat, stride / 4, 0, 0, 0);
    if (stride % 4 != 0)
        layout.AddElement(kVertexColor, kVertexFormatUint8, stride % 4, 0, 0, 0);
    return layout;
}

class CVertexRingTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
    }
    void TearDown() override
    {
        // The ring's buffers were made on the device, so they are released before the base class
        // shuts it down.
        m_ring.Release();
        CNullGraphicsTest::TearDown();
    }
    CGProceduralVertexRing m_ring;
};

TEST_F(CVertexRingTest, TheSizeRoundsUpTo128InFourEqualBuffers)
{
    // 100 bytes round up to 128, and a quarter of that is 32 bytes per buffer.
    ASSERT_NE(m_ring.Create(100), nullptr);
    EXPECT_EQ(m_ring.totalSize, 128u);
    for (const CGBuffer& buffer : m_ring.buffers)
    {
        SGsBufferDesc desc{};
        ASSERT_NE(buffer.buffer, nullptr);
        buffer.buffer->GetBufferDesc(&desc);
        EXPECT_EQ(desc.byteWidth, 32u);
        // Dynamic usage is what allows the CPU to map the buffers when the frame is uploaded.
        EXPECT_EQ(desc.usage, kGsUsageDynamic);
    }
}

TEST_F(CVertexRingTest, OffsetsAreMultiplesOfTheStrideAndFullBuffersMoveOn)
{
    ASSERT_NE(m_ring.Create(4 * 128), nullptr);
    m_ring.BeginFrame();
    CGVertexInput input;
    // 30 bytes of stride 10, then stride 20 starts at 40.
    u8* first = static_cast<u8*>(m_ring.Allocate(LayoutOfStride(10), 3, &input, 1));
    ASSERT_EQ(first, m_ring.Block());
    u8* second = static_cast<u8*>(m_ring.Allocate(LayoutOfStride(20), 2, &input, 1));
    EXPECT_EQ(second - first, 40);
    EXPECT_EQ(input.streamValues[0], 40u);
    EXPECT_EQ(input.counts[0], 2u);
    EXPECT_EQ(input.streams[0], m_ring.buffers[0].buffer);
    EXPECT_EQ(input.layout.GetStride(0), 20u);
    // Alignment 8 with stride 12: steps of 24; alignment 0 reads as 1.
    m_ring.Allocate(LayoutOfStride(12), 1, &input, 8);
    // The previous allocation ended at 40 + 2 * 20 = 80. The next multiple of 24, the smallest
    // step that suits both 8 and 12, is 96.
    EXPECT_EQ(input.streamValues[0], 96u);
    m_ring.Allocate(LayoutOfStride(4), 1, &input, 0);
    // 96 + 12 = 108 is already a multiple of 4, so nothing is skipped.
    EXPECT_EQ(input.streamValues[0], 108u);
    // 40 bytes do not fit the rest of buffer 0 (128): buffer 1 from 0.
    u8* moved = static_cast<u8*>(m_ring.Allocate(LayoutOfStride(20), 2, &input, 1));
    // After 112 used bytes, stride 20 would start at 120 and end at 160, past 128. The staging
    // memory is one block with the buffers end to end, so buffer 1 begins 128 bytes in.
    EXPECT_EQ(moved, m_ring.Block() + 128);
    EXPECT_EQ(input.streams[0], m_ring.buffers[1].buffer);
    EXPECT_EQ(input.streamValues[0], 0u);
}

TEST_F(CVertexRingTest, AFullFrameGetsNullUntilTheNextFrameStartsAtBufferZero)
{
    ASSERT_NE(m_ring.Create(100), nullptr);
    m_ring.BeginFrame();
    CGVertexInput input;
    const SGVertexLayout layout = LayoutOfStride(32);
    // Each buffer has 32 bytes, so one element of this layout fills it and four elements fill the
    // frame.
    for (u32 k = 0; k < 4; ++k)
        ASSERT_NE(m_ring.Allocate(layout, 1, &input, 1), nullptr) << k;
    EXPECT_EQ(m_ring.Allocate(layout, 1, &input, 1), nullptr) << "buffer 3 is full";
    // Even a small request is refused once the frame has run full.
    EXPECT_EQ(m_ring.Allocate(LayoutOfStride(4), 1, &input, 1), nullptr) << "nothing more this frame";
    m_ring.Upload();
    m_ring.BeginFrame();
    EXPECT_EQ(m_ring.Allocate(layout, 1, &input, 1), m_ring.Block());
    EXPECT_EQ(input.streams[0], m_ring.buffers[0].buffer);
}

TEST_F(CVertexRingTest, UnsoundRequestsGetNull)
{
    ASSERT_NE(m_ring.Create(128), nullptr);
    CGVertexInput input;
    EXPECT_EQ(m_ring.Allocate(LayoutOfStride(4), 1, &input, 1), nullptr) << "outside a frame";
    m_ring.BeginFrame();
    // 9 * 4 = 36 bytes exceed the 32 of one buffer, and an allocation cannot span two.
    EXPECT_EQ(m_ring.Allocate(LayoutOfStride(4), 9, &input, 1), nullptr) << "more than a quarter";
    EXPECT_EQ(m_ring.Allocate(SGVertexLayout{}, 1, &input, 1), nullptr) << "stride 0";
    EXPECT_EQ(m_ring.Allocate(LayoutOfStride(4), 0, &input, 1), nullptr) << "count 0";
    // 8 * 4 = 32 bytes just fit. The refusals above have not closed the frame, unlike running out
    // of space.
    EXPECT_NE(m_ring.Allocate(LayoutOfStride(4), 8, &input, 1), nullptr) << "exactly a quarter";
}

TEST_F(CVertexRingTest, UploadMapsTheUsedBuffersAndCopiesTheirBytes)
{
    ASSERT_NE(m_ring.Create(4 * 64), nullptr);
    m_ring.BeginFrame();
    CGVertexInput input;
    u8* bytes = static_cast<u8*>(m_ring.Allocate(LayoutOfStride(8), 3, &input, 1));
    std::memset(bytes, 0xAB, 24);
    // The log is emptied so that the count below covers the upload alone.
    m_null.ClearCalls();
    m_ring.Upload();
    ASSERT_EQ(m_null.CountCalls("Map"), 1u) << "buffer 0 alone";
    // Write-discard hands out fresh memory for the buffer, so the GPU can go on reading the
    // contents of an earlier frame.
    EXPECT_EQ(m_null.LastCall("Map")->args[2], kGsMapWriteDiscard);
    const std::vector<u8>* gpu = CGsNullPlatform::ResourceBytes(m_ring.buffers[0].buffer);
    ASSERT_NE(gpu, nullptr);
    // Byte 23 is the last of the 3 * 8 = 24 written, which shows that the copy reaches the end of
    // the used part.
    EXPECT_EQ((*gpu)[23], 0xAB);
    EXPECT_EQ(m_ring.staging[0], nullptr) << "the frame is over";

    m_ring.BeginFrame();
    // 8 * 8 = 64 bytes fill buffer 0 exactly, so the single element after it lands in buffer 1.
    // Buffers 2 and 3 stay unused and are not mapped.
    m_ring.Allocate(LayoutOfStride(8), 8, &input, 1);
    m_ring.Allocate(LayoutOfStride(8), 1, &input, 1);
    m_null.ClearCalls();
    m_ring.Upload();
    EXPECT_EQ(m_null.CountCalls("Map"), 2u) << "buffers 0 and 1";
}
} // namespace
} // namespace NZyrEngine
