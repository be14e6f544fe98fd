/*
 * Checks a pool that hands out element ranges of one GPU buffer, and the float to half conversion.
 * The pool serves a request from the first free range that fits, compacts when the free total
 * suffices but no single range does, and otherwise grows the buffer. Live allocations may move in
 * the last two cases, so callers keep the allocation pointer and read its first element and view
 * afresh. The pool tests run on a null device that records calls and can be told to refuse them.
 */
#include "gs/buffer_pool.h"
#include "gs/half_vectors.h"
#include "gs/tests/gs_test_support.h"

#include <cmath>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
class BufferPoolTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        // The pools create buffers and views, so the graphics system has to be running before a
        // test body starts.
        StartWithOneOutput();
    }

    // The element range a view covers, from the device's record of it.
    static std::pair<u32, u32> ViewRange(IGsView* view)
    {
        SGsBufferViewDesc desc{};
        bool unordered = false;
        EXPECT_TRUE(CGsNullPlatform::BufferViewDesc(view, &desc, &unordered));
        return {desc.firstElement, desc.elementCount};
    }
    // Copies the free list into plain pairs of offset and count, so that a whole list compares in
    // one expectation, its order included.
    static std::vector<std::pair<u64, u64>> Ranges(const CGBufferPool& pool)
    {
        std::vector<std::pair<u64, u64>> out;
        for (const SGBufferPoolRange& r : pool.GetFreeRanges())
            out.emplace_back(r.offset, r.count);
        return out;
    }
    using RangeList = std::vector<std::pair<u64, u64>>;
};

TEST_F(BufferPoolTest, AllocatesFirstFitWithViewsOverExactlyTheRange)
{
    CGBufferPool pool;
    ASSERT_TRUE(pool.Init(48, 100, "Test Pool"));
    SGBufferPoolAllocation* a = pool.Allocate(10);
    SGBufferPoolAllocation* b = pool.Allocate(20);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->first, 0u);
    EXPECT_EQ(b->first, 10u);
    EXPECT_EQ(ViewRange(b->srv), (std::pair<u32, u32>{10, 20}));
    EXPECT_EQ(pool.GetUsed(), 30u);
    EXPECT_EQ(Ranges(pool), (RangeList{{30, 70}}));
    // An empty request yields no allocation and leaves the free list alone.
    EXPECT_EQ(pool.Allocate(0), nullptr);

    // A hole at the front is used before the tail.
    pool.Free(a);
    SGBufferPoolAllocation* c = pool.Allocate(4);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->first, 0u);
    EXPECT_EQ(Ranges(pool), (RangeList{{4, 6}, {30, 70}}));
}

TEST_F(BufferPoolTest, FreeingTheMiddleThenTheFirstLeavesOneMergedRange)
{
    CGBufferPool pool;
    ASSERT_TRUE(pool.Init(16, 30, "Test Pool"));
    SGBufferPoolAllocation* a = pool.Allocate(10);
    SGBufferPoolAllocation* b = pool.Allocate(10);
    SGBufferPoolAllocation* c = pool.Allocate(10);
    ASSERT_NE(c, nullptr);
    // Three tens fill the 30 elements exactly, and a used-up range leaves the list instead of
    // staying with count 0.
    EXPECT_TRUE(pool.GetFreeRanges().IsEmpty());
    pool.Free(b);
    EXPECT_EQ(Ranges(pool), (RangeList{{10, 10}}));
    // [0, 10) touches the free [10, 20), so the two must merge into one entry; left apart, a later
    // request for 20 would find no range large enough.
    pool.Free(a);
    EXPECT_EQ(Ranges(pool), (RangeList{{0, 20}}));
    EXPECT_EQ(pool.GetUsed(), 10u);
    ASSERT_EQ(pool.GetAllocations().Count(), 1u);
    EXPECT_EQ(pool.GetAllocations()[0], c);
    // Freeing the last joins both sides into the whole buffer.
    pool.Free(c);
    EXPECT_EQ(Ranges(pool), (RangeList{{0, 30}}));
    EXPECT_EQ(pool.GetUsed(), 0u);
}

TEST_F(BufferPoolTest, AnAllocationLargerThanEveryRangeButWithinTheTotalCompacts)
{
    CGBufferPool pool;
    ASSERT_TRUE(pool.Init(16, 40, "Test Pool"));
    SGBufferPoolAllocation* a = pool.Allocate(10);
    SGBufferPoolAllocation* b = pool.Allocate(10);
    SGBufferPoolAllocation* c = pool.Allocate(10);
    ASSERT_NE(c, nullptr);
    pool.Free(b); // free: [10, 20) and [30, 40)
    IGsView* oldView = c->srv;
    // The extra reference keeps the old view alive through the compaction. Without it a new view
    // could be given the same address and the inequality check below would mean nothing.
    oldView->AddRef();
    const u32 buffersBefore = m_null.CountCalls("CreateBuffer");

    // The free total is 20 but the largest range is 10, so 15 fits only after c slides down from
    // 20 to 10. That leaves [20, 40) free, d takes [20, 35) and 5 elements remain.
    SGBufferPoolAllocation* d = pool.Allocate(15);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(m_null.CountCalls("CreateBuffer"), buffersBefore) << "compaction must not remake the buffer";
    EXPECT_EQ(pool.GetCapacity(), 40u);
    EXPECT_EQ(a->first, 0u);
    EXPECT_EQ(c->first, 10u) << "the caller's pointer follows its moved range";
    EXPECT_NE(c->srv, oldView);
    EXPECT_EQ(ViewRange(c->srv), (std::pair<u32, u32>{10, 10}));
    EXPECT_EQ(d->first, 20u);
    EXPECT_EQ(Ranges(pool), (RangeList{{35, 5}}));
    EXPECT_EQ(pool.GetUsed(), 35u);
    SafeRelease(&oldView);
}

TEST_F(BufferPoolTest, AnAllocationBeyondTheFreeTotalGrowsToExactlyUsedPlusN)
{
    CGBufferPool pool;
    ASSERT_TRUE(pool.Init(36, 20, "Test Pool"));
    SGBufferPoolAllocation* a = pool.Allocate(8);
    SGBufferPoolAllocation* b = pool.Allocate(8);
    ASSERT_NE(b, nullptr);
    pool.Free(a);
    // With 8 used and 12 free, 25 cannot fit even after compaction. The new capacity is 8 + 25 =
    // 33, with b moved to the front and c directly behind it.
    SGBufferPoolAllocation* c = pool.Allocate(25);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pool.GetCapacity(), 33u);
    SGsBufferDesc desc{};
    pool.GetBuffer().buffer->GetBufferDesc(&desc);
    // The first argument of Init is the element size in bytes, so the buffer's width is the
    // capacity times 36.
    EXPECT_EQ(desc.byteWidth, 33u * 36u);
    EXPECT_EQ(b->first, 0u);
    EXPECT_EQ(ViewRange(b->srv), (std::pair<u32, u32>{0, 8}));
    EXPECT_EQ(c->first, 8u);
    EXPECT_TRUE(pool.GetFreeRanges().IsEmpty()) << "the grown buffer is filled exactly";
    EXPECT_EQ(pool.GetUsed(), 33u);
}

TEST_F(BufferPoolTest, ARefusedBufferOrViewAnswersNullAndChangesNothing)
{
    CGBufferPool pool;
    ASSERT_TRUE(pool.Init(16, 10, "Test Pool"));
    SGBufferPoolAllocation* a = pool.Allocate(6);
    ASSERT_NE(a, nullptr);
    const IGsResource* before = pool.GetBuffer().buffer;

    // Asking for 8 with 6 of 10 in use forces a larger buffer, which is the call refused here.
    m_null.FailCall("CreateBuffer", 1, kGsErrOutOfMemory);
    EXPECT_EQ(pool.Allocate(8), nullptr);
    EXPECT_EQ(pool.GetBuffer().buffer, before) << "the old buffer stays";
    EXPECT_EQ(pool.GetCapacity(), 10u);
    EXPECT_EQ(Ranges(pool), (RangeList{{6, 4}}));
    EXPECT_EQ(pool.GetUsed(), 6u);

    // Two elements fit the free range, so no buffer is needed and the view is what fails. The
    // range must then be back in the free list and no allocation left behind.
    m_null.FailCall("CreateShaderResourceView", 1, kGsErrOutOfMemory);
    EXPECT_EQ(pool.Allocate(2), nullptr);
    EXPECT_EQ(Ranges(pool), (RangeList{{6, 4}}));
    EXPECT_EQ(pool.GetAllocations().Count(), 1u);

    // A pool whose buffer was refused hands out nothing.
    CGBufferPool empty;
    m_null.FailCall("CreateBuffer", 1, kGsErrOutOfMemory);
    EXPECT_FALSE(empty.Init(16, 10, "Refused"));
    EXPECT_EQ(empty.Allocate(1), nullptr);
}

TEST_F(BufferPoolTest, WritesGoThroughTheMappingAndStopAtTheAllocation)
{
    CGBufferPool pool;
    ASSERT_TRUE(pool.Init(4, 8, "Test Pool"));
    SGBufferPoolAllocation* a = pool.Allocate(2);
    SGBufferPoolAllocation* b = pool.Allocate(3);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(pool.Map());
    std::memset(pool.GetMapped(), 0, 32);
    const std::vector<u8> data(40, 0xAB);
    // b covers elements 2 to 4, which at 4 bytes each are bytes 8 to 19. Of the 40 bytes offered
    // 12 are written and the rest dropped.
    b->Write(data.data(), data.size());
    const u8* bytes = pool.GetMapped();
    for (u32 i = 0; i < 32; ++i)
        EXPECT_EQ(bytes[i], i >= 8 && i < 20 ? 0xAB : 0) << "byte " << i;
    // A write shorter than the allocation, and not a multiple of the element size, touches just
    // the bytes given.
    a->Write(data.data(), 3);
    EXPECT_EQ(bytes[2], 0xAB);
    EXPECT_EQ(bytes[3], 0);
    pool.Unmap();
    EXPECT_EQ(pool.GetMapped(), nullptr);
    b->Write(data.data(), 4); // unmapped: ignored, no crash
}

TEST_F(BufferPoolTest, ReleaseLeavesNoDeviceObject)
{
    {
        CGBufferPool pool;
        ASSERT_TRUE(pool.Init(48, 64, "Test Pool"));
        // The sizes 1 to 5 repeat eight times and add up to 120, more than the 64 elements, so the
        // pool also grows on the way and replaced buffers and views are covered by the leak check.
        for (u32 i = 0; i < 40; ++i)
            ASSERT_NE(pool.Allocate(1 + i % 5), nullptr);
        pool.Release();
        EXPECT_EQ(pool.GetBuffer().buffer, nullptr);
        EXPECT_TRUE(pool.GetAllocations().IsEmpty());
    }
    // The fixture's shutdown checks that every buffer and view is gone.
}

TEST(HalfVectors, ConvertsByTruncationWithClampsAndFlushToZero)
{
    struct SCase
    {
        f32 value;
        u16 half;
    };
    // 65535 shows the truncation: rounding to nearest would carry it past 65504, the largest
    // finite half. Larger values and infinity clamp to that same 0x7BFF, so no infinity comes out.
    // 2^-14 is the smallest normal half; the smaller values listed become 0 instead of a
    // subnormal, and negative ones lose their sign as well.
    const SCase cases[] = {
        {1.0f, 0x3C00},          {-2.0f, 0xC000},           {0.5f, 0x3800},
        {65504.0f, 0x7BFF},      {65535.0f, 0x7BFF},        {65536.0f, 0x7BFF},
        {-65536.0f, 0xFBFF},     {1e30f, 0x7BFF},           {INFINITY, 0x7BFF},
        {0.1f, 0x2E66},          {1.0f / 3.0f, 0x3555},     {std::ldexp(1.0f, -14), 0x0400},
        {std::ldexp(1.0f, -15), 0}, {std::ldexp(1.0f, -16), 0}, {-std::ldexp(1.0f, -16), 0},
        {0.0f, 0},               {-0.0f, 0},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(FloatToHalf(c.value), c.half) << c.value;
    const CHalf4 zero;
    // Or-ing the components gives 0 only if all four are 0, so this checks that default
    // construction clears them.
    EXPECT_EQ(zero.x | zero.y | zero.z | zero.w, 0);
    const CHalf2 pair(1.0f, -0.5f);
    EXPECT_EQ(pair.x, 0x3C00);
    EXPECT_EQ(pair.y, 0xB800);
}
} // namespace
