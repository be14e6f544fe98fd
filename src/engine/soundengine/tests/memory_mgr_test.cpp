/*
 * Checks the sound engine's memory manager through its public calls: pool creation and refusal,
 * allocation, fixed blocks, accounting and alignment. Pointer arrays, typed object creation and
 * the sorted search are covered too. Pool tests run between one Init and one Term made by the
 * fixture, which also compares the number of live hook blocks before and after. The manager, its
 * memory hooks and the default pool are process-wide state, so a test that changes one of them
 * puts it back before it ends.
 */
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/memory_hooks.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/tlsf_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace NZyrEngine
{
namespace
{
class MemoryMgr : public testing::Test
{
protected:
    void SetUp() override
    {
        // The count is taken before Init, so whatever the manager itself obtains through the hooks
        // must also be gone after Term.
        m_liveBefore = AuStandInHookLiveBlocks();
        AuMemSettings settings{20};
        ASSERT_EQ(AU::MemoryMgr::Init(&settings), kAuSuccess);
    }
    void TearDown() override
    {
        AU::MemoryMgr::Term();
        EXPECT_FALSE(AU::MemoryMgr::IsInitialized());
        EXPECT_EQ(AuStandInHookLiveBlocks(), m_liveBefore) << "a hook block outlived the memory manager";
    }
    i64 m_liveBefore = 0;
};

TEST_F(MemoryMgr, InitTwiceKeepsTheTableAndInitWithoutSettingsFails)
{
    const AuPoolId pool = AU::MemoryMgr::CreatePool(nullptr, 1 << 16, 64, kAuPoolMemoryFromAlloc, 0);
    ASSERT_NE(pool, kAuNoPool);
    AuMemSettings other{3};
    // A second Init reports success but is not a restart: the pool made under the first settings
    // must still be valid, even though the new settings ask for 3 instead of 20.
    EXPECT_EQ(AU::MemoryMgr::Init(&other), kAuSuccess);
    EXPECT_EQ(AU::MemoryMgr::CheckPoolId(pool), kAuSuccess);
    AU::MemoryMgr::Term();
    EXPECT_EQ(AU::MemoryMgr::Init(nullptr), kAuFail);
    // Started again because TearDown expects a running manager to terminate.
    AuMemSettings settings{20};
    ASSERT_EQ(AU::MemoryMgr::Init(&settings), kAuSuccess);
}

// Hooks that record what they are asked for and refuse pool-sized requests.
u64 g_lastRequest = 0;
void* RecordingAlloc(u64 size)
{
    // Recorded before the size test, so a refused request can still be inspected.
    g_lastRequest = size;
    // Requests of up to 1 MiB are served, so small allocations work, while the pool of nearly 4
    // GiB is turned down without touching real memory.
    return size > (1u << 20) ? nullptr : std::malloc(size);
}
void RecordingFree(void* pointer) { std::free(pointer); }
void* RecordingVirtualAlloc(void*, u64 size, u32, u32)
{
    g_lastRequest = size;
    return nullptr;
}
void RecordingVirtualFree(void*, u64, u32) {}

TEST(MemoryMgrHooks, PoolRequestsPastFourGibibytesAreNotCutTo32Bits)
{
    const SAuMemHooks hooks{RecordingAlloc, RecordingFree, RecordingVirtualAlloc, RecordingVirtualFree};
    AuSetMemHooks(&hooks);
    AuMemSettings settings{4};
    ASSERT_EQ(AU::MemoryMgr::Init(&settings), kAuSuccess);
    // 0xFFFFFFC0 bytes plus 128 of alignment room: in 32 bits that would be a 64-byte request for a 4 GiB pool.
    EXPECT_EQ(AU::MemoryMgr::CreatePool(nullptr, 0xFFFFFFC0u, 64, kAuPoolMemoryFromAlloc, 128), kAuNoPool);
    EXPECT_EQ(g_lastRequest, 0xFFFFFFC0ull + 128);
    EXPECT_EQ(AU::MemoryMgr::CreatePool(nullptr, 0xFFFFFFC0u, 64, kAuPoolMemoryFromVirtual, 128), kAuNoPool);
    EXPECT_EQ(g_lastRequest, 0xFFFFFFC0ull + 128);
    // Term runs while the recording hooks are still installed, so blocks from RecordingAlloc go
    // back through RecordingFree. Restoring the hooks first would pair one allocator with
    // another's free.
    AU::MemoryMgr::Term();
    AuSetMemHooks(nullptr);
}

TEST_F(MemoryMgr, BadCreationsGiveMinusOneAndUseNoSlot)
{
    u8 buffer[64];
    EXPECT_EQ(AU::MemoryMgr::CreatePool(nullptr, 1 << 16, 64, 3, 0), kAuNoPool);
    // Caller memory with a null pointer has nothing to manage.
    EXPECT_EQ(AU::MemoryMgr::CreatePool(nullptr, 1 << 16, 64, kAuPoolMemoryFromCaller, 0), kAuNoPool);
    // A block size of 0 would divide by zero.
    EXPECT_EQ(AU::MemoryMgr::CreatePool(nullptr, 1 << 16, 0, kAuPoolMemoryFromAlloc, 0), kAuNoPool);
    // Without the fixed-block flag the buffer has to hold a TLSF heap, and 64 bytes is far below
    // its minimum of 6,576.
    EXPECT_EQ(AU::MemoryMgr::CreatePool(buffer, sizeof(buffer), 1, kAuPoolMemoryFromCaller, 0), kAuNoPool);
    // The first good creation gets ID 0, which shows that none of the four refusals kept a slot.
    EXPECT_EQ(AU::MemoryMgr::CreatePool(nullptr, 1 << 16, 64, kAuPoolMemoryFromAlloc, 0), 0);
}

TEST_F(MemoryMgr, TheTwentyFirstPoolIsRefused)
{
    // The fixture's settings allow 20 pools, and IDs are handed out from 0 upward, so the loop
    // fills 0 to 19.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(AU::MemoryMgr::CreatePool(nullptr, 8192, 64, kAuPoolMemoryFromAlloc | kAuPoolFixedBlocks, 0), i);
    EXPECT_EQ(AU::MemoryMgr::CreatePool(nullptr, 8192, 64, kAuPoolMemoryFromAlloc | kAuPoolFixedBlocks, 0), kAuNoPool);
    EXPECT_EQ(AU::MemoryMgr::DestroyPool(7), kAuSuccess);
    // A second destroy, the ID one past the table and a negative ID are all rejected rather than
    // used as an index.
    EXPECT_EQ(AU::MemoryMgr::DestroyPool(7), kAuInvalidId);
    EXPECT_EQ(AU::MemoryMgr::DestroyPool(20), kAuInvalidId);
    EXPECT_EQ(AU::MemoryMgr::DestroyPool(-1), kAuInvalidId);
    // Slot 7 is the only free one, so the new pool must take over its ID. An ID kept after
    // DestroyPool can therefore come to name a different pool.
    EXPECT_EQ(AU::MemoryMgr::CreatePool(nullptr, 8192, 64, kAuPoolMemoryFromAlloc, 0), 7);
}

TEST_F(MemoryMgr, TlsfPoolOfTheMinimumSizeAndAccounting)
{
    // The heap reports a size that is too small on standard output, and the exact text is part of
    // what is checked.
    testing::internal::CaptureStdout();
    EXPECT_EQ(AU::MemoryMgr::CreatePool(nullptr, 6575, 1, kAuPoolMemoryFromAlloc, 0), kAuNoPool);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tlsf_create: Pool size must be at least 6576 bytes.\n");
    const AuPoolId pool = AU::MemoryMgr::CreatePool(nullptr, 6576, 1, kAuPoolMemoryFromAlloc, 0);
    ASSERT_NE(pool, kAuNoPool);
    AuPoolStats stats{};
    AU::MemoryMgr::GetPoolStats(pool, &stats);
    EXPECT_EQ(stats.reservedBytes, 24u);
    EXPECT_EQ(stats.usedBytes, 0u);
    EXPECT_EQ(AU::MemoryMgr::Malloc(pool, 0), nullptr);
    void* one = AU::MemoryMgr::Malloc(pool, 1);
    ASSERT_NE(one, nullptr);
    AU::MemoryMgr::GetPoolStats(pool, &stats);
    // One requested byte counts as 32: usedBytes measures what the heap gives up for the block,
    // not what the caller asked for.
    EXPECT_EQ(stats.usedBytes, 32u);
    // A pool of the minimum size has room for a single smallest block, so the second request fails
    // until the first is freed.
    EXPECT_EQ(AU::MemoryMgr::Malloc(pool, 1), nullptr);
    EXPECT_EQ(AU::MemoryMgr::Free(pool, one), kAuSuccess);
    EXPECT_EQ(AU::MemoryMgr::Free(pool, nullptr), kAuSuccess);
    AU::MemoryMgr::GetPoolStats(pool, &stats);
    EXPECT_EQ(stats.usedBytes, 0u);
}

TEST_F(MemoryMgr, PoolAlignmentAppliesToEveryBlock)
{
    for (u32 source : {kAuPoolMemoryFromAlloc, kAuPoolMemoryFromVirtual})
    {
        const AuPoolId pool = AU::MemoryMgr::CreatePool(nullptr, 1 << 16, 64, source, 16);
        ASSERT_NE(pool, kAuNoPool);
        std::vector<void*> blocks;
        // None of these sizes is a multiple of 16, so a heap that packed blocks by size alone
        // would soon miss the alignment.
        for (u64 size : {1u, 7u, 24u, 33u, 100u, 1000u})
        {
            void* block = AU::MemoryMgr::Malloc(pool, size);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<u64>(block) % 16, 0u);
            blocks.push_back(block);
        }
        // An alignment stricter than the pool's own can be asked for per block, and such a block
        // is returned through the ordinary Free.
        void* wide = AU::MemoryMgr::MallocAligned(pool, 40, 256);
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(reinterpret_cast<u64>(wide) % 256, 0u);
        blocks.push_back(wide);
        for (void* block : blocks)
            AU::MemoryMgr::Free(pool, block);
        AuPoolStats stats{};
        AU::MemoryMgr::GetPoolStats(pool, &stats);
        EXPECT_EQ(stats.usedBytes, 0u);
        EXPECT_EQ(AU::MemoryMgr::DestroyPool(pool), kAuSuccess);
    }
}

TEST_F(MemoryMgr, FixedBlockPoolUsesWholeBlocksInAddressOrder)
{
    std::vector<u8> memory(1000);
    const AuPoolId pool =
        AU::MemoryMgr::CreatePool(memory.data(), 1000, 64, kAuPoolMemoryFromCaller | kAuPoolFixedBlocks | 0x100, 0);
    ASSERT_NE(pool, kAuNoPool);
    EXPECT_EQ(AU::MemoryMgr::GetBlockSize(pool), 64u);
    // The attributes come back without the memory source but with the extra 0x100 bit as it was
    // passed.
    EXPECT_EQ(AU::MemoryMgr::GetPoolAttributes(pool), kAuPoolFixedBlocks | 0x100);
    std::vector<void*> blocks;
    while (void* block = AU::MemoryMgr::GetBlock(pool))
        blocks.push_back(block);
    // 1,000 bytes hold 15 whole blocks of 64.
    ASSERT_EQ(blocks.size(), 15u);
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(blocks[i], memory.data() + i * 64);
    AuPoolStats stats{};
    AU::MemoryMgr::GetPoolStats(pool, &stats);
    EXPECT_EQ(stats.usedBytes, 15u * 64);
    // Released blocks go to the end of the list.
    AU::MemoryMgr::ReleaseBlock(pool, blocks[3]);
    AU::MemoryMgr::ReleaseBlock(pool, blocks[1]);
    // The list is empty before the two releases, so it now holds 3 and then 1. A stack, or a list
    // sorted by address, would give block 1 first.
    EXPECT_EQ(AU::MemoryMgr::GetBlock(pool), blocks[3]);
    EXPECT_EQ(AU::MemoryMgr::GetBlock(pool), blocks[1]);
    EXPECT_EQ(AU::MemoryMgr::GetBlock(pool), nullptr);
}

TEST_F(MemoryMgr, ArraysGrowByTheirStepAndKeepOrder)
{
    const AuPoolId pool = AU::MemoryMgr::CreatePool(nullptr, 1 << 16, 64, kAuPoolMemoryFromAlloc, 0);
    // The array is constructed without a pool, so the default pool is pointed at this one to let
    // the accounting at the end cover its storage.
    AuEngine().defaultPool = pool;
    CAuPtrArray array(4);
    int values[6];
    for (int& value : values)
    {
        void** slot = array.AddLast();
        ASSERT_NE(slot, nullptr);
        *slot = &value;
    }
    // With a step of 4, the fifth of the six additions raises the capacity from 4 to 8.
    EXPECT_EQ(array.Capacity(), 8u);
    *array.AddLast() = &values[2];
    // The array holds values 0 1 2 3 4 5 2. Removing the first 2 closes the gap and leaves 0 1 3 4
    // 5 2, so index 2 holds value 3 and index 5 the later duplicate.
    EXPECT_EQ(array.Remove(&values[2]), kAuSuccess);
    ASSERT_EQ(array.Count(), 6u);
    EXPECT_EQ(array[2], &values[3]);
    EXPECT_EQ(array[5], &values[2]) << "only the first equal value goes";
    int absent = 0;
    EXPECT_EQ(array.Remove(&absent), kAuFail);
    // Term gives the storage back, which the zero usedBytes below confirms; a Remove afterwards
    // fails instead of reading the released memory.
    array.Term();
    EXPECT_EQ(array.Remove(&values[0]), kAuFail);
    AuPoolStats stats{};
    AU::MemoryMgr::GetPoolStats(pool, &stats);
    EXPECT_EQ(stats.usedBytes, 0u);
    // Reset before the fixture terminates the manager, so the default never names a pool that is
    // gone.
    AuEngine().defaultPool = kAuNoPool;
}

// An object that must start on a cache line, and one whose block the pool may place anywhere.
struct alignas(64) SLineObject
{
    // The alignment pads sizeof to 64, while SPlainObject with the same 40 bytes keeps a size of
    // 40 and an alignment of 1.
    u8 bytes[40];
};
struct SPlainObject
{
    u8 bytes[40];
};

TEST_F(MemoryMgr, NewObjectsStartAtTheirTypesAlignment)
{
    const AuPoolId pool = AU::MemoryMgr::CreatePool(nullptr, 1 << 16, 64, kAuPoolMemoryFromAlloc, 0);
    ASSERT_NE(pool, kAuNoPool);
    // Plain blocks of odd sizes between them, so that the heap's next free place is rarely on a line.
    std::vector<void*> spacers;
    std::vector<SLineObject*> lines;
    for (u32 i = 0; i < 24; ++i)
    {
        // The sizes cycle through 8, 16, 24, 32 and 40 bytes.
        spacers.push_back(AU::MemoryMgr::Malloc(pool, 8 + 8 * (i % 5)));
        lines.push_back(AuNewIn<SLineObject>(pool));
        ASSERT_NE(lines.back(), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(lines.back()) % 64, 0u) << "object " << i;
        SPlainObject* plain = AuNewIn<SPlainObject>(pool);
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(plain) % alignof(SPlainObject), 0u);
        AuDeleteIn(pool, plain);
    }
    for (SLineObject* line : lines)
        AuDeleteIn(pool, line);
    for (void* spacer : spacers)
        AU::MemoryMgr::Free(pool, spacer);
    AuPoolStats stats{};
    AU::MemoryMgr::GetPoolStats(pool, &stats);
    // Zero here means that room spent on reaching a 64-byte line is returned along with the
    // object.
    EXPECT_EQ(stats.usedBytes, 0u);
}

TEST(SortedFind, FindsTheKeyOrItsInsertionPlace)
{
    const u32 keys[] = {2, 5, 9, 0x80000000u};
    bool found = false;
    auto self = [](u32 key) { return key; };
    EXPECT_EQ(AuSortedFind(keys, 4, 9u, self, &found), &keys[2]);
    EXPECT_TRUE(found);
    // 6 is absent, so the result is the first larger key, 9, which is where 6 would be inserted.
    EXPECT_EQ(AuSortedFind(keys, 4, 6u, self, &found), &keys[2]);
    EXPECT_FALSE(found);
    EXPECT_EQ(AuSortedFind(keys, 4, 0xF0000000u, self, &found), &keys[4]) << "keys compare unsigned";
    // An empty range may be null and gives null back. The element type is spelled out because it
    // cannot be deduced from nullptr.
    EXPECT_EQ(AuSortedFind<const u32>(nullptr, 0, 1u, self, &found), nullptr);
}
} // namespace
} // namespace NZyrEngine
