#include "physics/ph_item_pool.h"

#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A record that logs its releases and may free its own slot again while it is being destroyed.
struct STestRecord : CPhItem
{
    static inline std::vector<u32>* released = nullptr;
    static inline CPhItemPool<STestRecord>* pool = nullptr;

    STestRecord() { InitHeader(kPhKindCompound); }
    void Release()
    {
        released->push_back(self.index);
        if (freeAgain)
            pool->Free(self.index);
    }

    bool freeAgain = false;
    u64 payload[4] = {};
};

class CItemPoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        STestRecord::released = &released;
        STestRecord::pool = &pool;
    }
    void TearDown() override
    {
        pool.Empty();
        STestRecord::released = nullptr;
        STestRecord::pool = nullptr;
    }

    CTestAllocator allocator;
    CPhItemPool<STestRecord> pool{8, &allocator};
    std::vector<u32> released;
};
} // namespace

TEST_F(CItemPoolTest, DestroyAllReleasesTheLiveRecordsAndStops)
{
    pool.DestroyAll();
    EXPECT_TRUE(released.empty());
    for (u32 i = 0; i < 7; ++i)
        ASSERT_NE(pool.Allocate(3, 100 + i), nullptr);
    for (u32 i : {1u, 2u, 3u, 4u})
        pool.Free(i);
    released.clear();
    EXPECT_EQ(pool.GetLiveCount(), 3u);
    pool.Free(6);
    released.clear();
    pool.DestroyAll();
    EXPECT_EQ(released, (std::vector<u32>{0, 5}));
    EXPECT_EQ(pool.GetLiveCount(), 0u);
    EXPECT_EQ(pool.At(5)->self.index, kPhNoIndex);
}

TEST_F(CItemPoolTest, ARecordThatFreesItselfWhileDestroyedIsReleasedOnce)
{
    STestRecord* record = pool.Allocate(1, 1);
    pool.Allocate(1, 2);
    record = pool.At(0);
    record->freeAgain = true;
    pool.Free(0);
    EXPECT_EQ(released, (std::vector<u32>{0}));
    EXPECT_EQ(pool.GetLiveCount(), 1u);
    EXPECT_EQ(pool.GetFreeHead(), 0u);
    EXPECT_EQ(pool.At(0)->nextFree, kPhNoIndex);
    EXPECT_EQ(pool.At(0)->flags & CPhItem::kFlagDestroying, 0u);
}

TEST_F(CItemPoolTest, GrowthKeepsRecordsAndFollowsTheStepOrTheCapacity)
{
    for (u32 i = 0; i < 8; ++i)
        pool.Allocate(2, i + 1)->payload[0] = i;
    EXPECT_EQ(pool.GetCapacity(), 8u);
    pool.Allocate(2, 9);
    EXPECT_EQ(pool.GetCapacity(), 16u);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(pool.At(i)->payload[0], i);
    SPhItemHandle h = pool.At(3)->self;
    EXPECT_EQ(pool.Resolve(h), pool.At(3));
    EXPECT_EQ(h.zone, 2u);
    EXPECT_EQ(h.serial, 4u);
    ASSERT_TRUE(pool.Reserve(100));
    EXPECT_GE(pool.GetCapacity(), 109u);
    EXPECT_EQ(pool.GetUsedCount(), 9u);
    // Storage that cannot grow fails the allocation and keeps the pool.
    allocator.failReallocate = true;
    allocator.failAllocate = true;
    while (pool.GetUsedCount() < pool.GetCapacity())
        ASSERT_NE(pool.Allocate(2, 50), nullptr);
    EXPECT_EQ(pool.Allocate(2, 51), nullptr);
    EXPECT_EQ(pool.At(3)->payload[0], 3u);
    allocator.failReallocate = false;
    allocator.failAllocate = false;
    pool.SetSlotLimit(pool.GetUsedCount());
    EXPECT_EQ(pool.Allocate(2, 52), nullptr);
}

TEST_F(CItemPoolTest, FreedSlotsAreHandedOutLowestFirstAsInAFreshPool)
{
    struct SCase
    {
        const char* what;
        std::vector<u32> freed;
        std::vector<u32> taken;
    };
    // Ten slots in use (0..9); the slots freed, then the slots that the next creations take.
    const SCase cases[] = {
        // Everything freed lowest first (the last used slot is popped): refilled 0, 1, 2, ... as new.
        {"all, ascending", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"all, descending", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"some, mixed", {7, 2, 5, 3}, {2, 3, 5, 7, 10}},
        // The last slot goes first, the one below it stays free below the used count.
        {"top two", {9, 8}, {8, 9, 10}},
    };
    for (const SCase& c : cases)
    {
        pool.Empty();
        for (u32 i = 0; i < 10; ++i)
            ASSERT_NE(pool.Allocate(1, i + 1), nullptr);
        for (u32 i : c.freed)
            pool.Free(i);
        std::vector<u32> taken;
        for (u64 k = 0; k < c.taken.size(); ++k)
            taken.push_back(pool.Allocate(1, 100)->self.index);
        EXPECT_EQ(taken, c.taken) << c.what;
        EXPECT_EQ(pool.GetFreeHead(), kPhNoIndex) << c.what;
    }
}

TEST_F(CItemPoolTest, TheLowestFreeSlotIsFoundAcrossWordsAndGrowth)
{
    // 200 slots (past three 64-bit words of free marks, and past a growth); every third one freed, then slot 1.
    for (u32 i = 0; i < 200; ++i)
        ASSERT_NE(pool.Allocate(1, i + 1), nullptr);
    for (u32 i = 0; i < 199; i += 3)
        pool.Free(i);
    pool.Free(1);
    EXPECT_EQ(pool.GetFreeHead(), 0u);
    std::vector<u32> expected = {0, 1};
    for (u32 i = 3; i < 199; i += 3)
        expected.push_back(i);
    std::vector<u32> taken;
    for (u64 k = 0; k < expected.size(); ++k)
        taken.push_back(pool.Allocate(1, 500)->self.index);
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(pool.Allocate(1, 501)->self.index, 200u);
    EXPECT_EQ(pool.GetLiveCount(), 201u);
}

namespace
{
// A record aligned to a cache line, two lines wide with no padding (its last bytes are written).
struct alignas(64) SLineRecord : CPhItem
{
    SLineRecord() { InitHeader(kPhKindCompound); }
    void Release() {}

    u64 payload[9] = {};
};
static_assert(sizeof(SLineRecord) == 128);

// An allocator whose blocks start 0, 16, 32 or 48 bytes past a 64-byte boundary in turn, and whose Reallocate
// always moves the block, so that a pool's growth finds its records' boundary somewhere else each time.
class CShiftingAllocator : public CAllocator
{
public:
    ~CShiftingAllocator() override
    {
        for (const auto& [block, raw] : m_raw)
            std::free(raw.first);
    }
    void* Allocate(u64 size) override
    {
        const u64 shift = 16 * (m_blocks++ % 4);
        void* raw = std::aligned_alloc(64, (size + shift + 63) / 64 * 64);
        if (raw == nullptr)
            return nullptr;
        void* block = static_cast<char*>(raw) + shift;
        m_raw[block] = {raw, size};
        return block;
    }
    void* Reallocate(void* block, u64 size) override
    {
        if (size == 0)
        {
            Free(block);
            return nullptr;
        }
        void* moved = Allocate(size);
        if (moved != nullptr && block != nullptr)
        {
            std::memcpy(moved, block, std::min(size, m_raw.at(block).second));
            Free(block);
        }
        return moved;
    }
    void* AllocateZeroed(u64, u64) override { return nullptr; }
    void* ReallocateZeroed(void*, u64, u64) override { return nullptr; }
    void* AllocateAligned(u64, u64) override { return nullptr; }
    void Free(void* block) override
    {
        const auto found = m_raw.find(block);
        if (found == m_raw.end())
            return;
        std::free(found->second.first);
        m_raw.erase(found);
    }
    void FreeAligned(void*) override {}
    u64 GetUsedBytes() override { return 0; }
    u64 GetFreeBytes() override { return 0; }
    const char* GetStats(SAllocatorStats*) override { return "shifting"; }
    void Validate() override {}

private:
    // Each block's raw allocation and size.
    std::map<void*, std::pair<void*, u64>> m_raw;
    u64 m_blocks = 0;
};

bool AllBytesZero(const void* p, u64 n)
{
    const auto* bytes = static_cast<const u8*>(p);
    return std::all_of(bytes, bytes + n, [](u8 b) { return b == 0; });
}
} // namespace

TEST(CItemPoolAlignmentTest, LineAlignedRecordsKeepTheirBoundaryAndContentsThroughEveryGrowth)
{
    CShiftingAllocator allocator;
    CPhItemPool<SLineRecord> pool{1, &allocator};
    // A slot never handed out stays zero-filled, before and after the records move.
    ASSERT_TRUE(pool.ReserveUnusedSlot());
    for (u32 n = 1; n < 40; ++n)
    {
        SLineRecord* record = pool.Allocate(2, 300 + n);
        ASSERT_NE(record, nullptr);
        record->payload[0] = n;
        record->payload[8] = 7 * n;
        for (u32 i = 1; i <= n; ++i)
        {
            const SLineRecord* kept = pool.At(i);
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(kept) % 64, 0u) << "slot " << i << " after " << n;
            ASSERT_EQ(kept->self.index, i);
            ASSERT_EQ(kept->self.serial, 300 + i);
            ASSERT_EQ(kept->payload[0], i);
            ASSERT_EQ(kept->payload[8], 7 * i);
        }
        ASSERT_TRUE(AllBytesZero(pool.At(0), sizeof(SLineRecord))) << "after " << n;
    }
    // A slot reserved by a growth lies in the new tail, zero-filled as well, whichever way the boundary moved.
    for (u32 growth = 0; growth < 4; ++growth)
    {
        while (pool.GetUsedCount() < pool.GetCapacity())
        {
            SLineRecord* record = pool.Allocate(2, 1);
            ASSERT_NE(record, nullptr);
            record->payload[8] = ~0ull;
        }
        ASSERT_TRUE(pool.ReserveUnusedSlot());
        const SLineRecord* reserved = pool.At(pool.GetUsedCount() - 1);
        EXPECT_TRUE(AllBytesZero(reserved, sizeof(SLineRecord))) << "growth " << growth;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(reserved) % 64, 0u);
    }
    pool.DestroyAll();
    pool.Empty();
}
