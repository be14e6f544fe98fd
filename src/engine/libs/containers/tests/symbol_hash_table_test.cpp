/*
 * Checks a map from 64-bit keys to values whose nodes live in pages and are linked by 16-bit
 * indexes into bucket chains, a used list and a free list. FindOrAdd takes a free node, adding a
 * page when none is left, and doubles the bucket table once the entries pass half its size; Remove
 * hands the node back, and Clear drops the values and pages. The fixture's allocator is current
 * when each map is made, so its live count shows what the map holds and its fail flags force each
 * failure path. Those flags stay set until the test resets them.
 */
#include "containers/symbol_hash_table.h"
#include "memory/testing/test_allocator.h"

#include "containers/symbol64.h"
#include "memory/allocator_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{

// Every map in these tests is made with the fixture's allocator current.
class SymbolHashTableTest : public ::testing::Test
{
protected:
    SymbolHashTableTest() { allocator.fillByte = 0xCD; }
    CTestAllocator allocator;
    // Declared after the allocator so that it is destroyed first, while the allocator it refers to
    // still exists.
    CAllocatorScope scope{&allocator};
};

// A value that logs its construction and destruction with the allocator current at the time.
struct STracked
{
    struct SEvent
    {
        std::string what;
        int id;
        CAllocator* current;
        // Lets a test compare a whole log with the expected one, order included.
        bool operator==(const SEvent&) const = default;
    };
    static std::vector<SEvent>& Log()
    {
        // One log serves every STracked, so tests clear it before the part they check and again at
        // the end.
        static std::vector<SEvent> log;
        return log;
    }
    int id = 0;

    // The id is logged as 0 because a test can set it only after FindOrAdd has returned. Copies
    // are not logged when made, so an unexpected copy would show up as an extra drop.
    STracked() { Log().push_back({"make", 0, GetCurrentAllocator()}); }
    ~STracked() { Log().push_back({"drop", id, GetCurrentAllocator()}); }
};

std::vector<u64> KeysInIterationOrder(CSymbolHashTable<u64>& table)
{
    std::vector<u64> keys;
    for (auto& node : table)
        keys.push_back(node.key);
    return keys;
}

TEST_F(SymbolHashTableTest, KeysSharingABucketAreChained)
{
    // Find three keys of one bucket and a fourth that shares it but is never added.
    std::vector<u64> same;
    for (u64 key = 1; same.size() < 4; ++key)
        if (CSymbolHashTable<u64>::BucketOf(key) == CSymbolHashTable<u64>::BucketOf(0x1000) && key != 0x1000)
            same.push_back(key);
    // The absent key shares the chain, so looking it up has to compare keys and reach the chain's
    // end, not just meet an empty bucket.
    const u64 a = 0x1000, b = same[0], c = same[1], absent = same[2];
    // The settings are the expected number of entries and the nodes per page.
    CSymbolHashTable<u64> table({0, 16});
    *table.FindOrAdd(a) = 1;
    *table.FindOrAdd(b) = 2;
    *table.FindOrAdd(c) = 3;
    EXPECT_EQ(*table.Find(a), 1u);
    EXPECT_EQ(*table.Find(b), 2u);
    EXPECT_EQ(table.Find(absent), nullptr);
    EXPECT_TRUE(table.Remove(a));
    EXPECT_FALSE(table.Remove(a));
    EXPECT_EQ(table.Find(a), nullptr);
    // Taking one entry out must leave the other two reachable through the same chain.
    ASSERT_NE(table.Find(b), nullptr);
    EXPECT_EQ(*table.Find(b), 2u);
    EXPECT_EQ(*table.Find(c), 3u);
    EXPECT_EQ(table.Count(), 2u);
}

TEST_F(SymbolHashTableTest, ArrayPathSymbolsSpreadOverTheBuckets)
{
    // Sized for the smallest bucket table, so the bucket numbers used as indexes below must stay
    // under kMinBucketCount.
    std::vector<int> perBucket(CSymbolHashTable<u64>::kMinBucketCount, 0);
    int largest = 0;
    for (int i = 0; i < 20000; ++i)
    {
        const std::string path = "a[" + std::to_string(i) + "]";
        const u32 bucket = CSymbolHashTable<u64>::BucketOf(CSymbol64::HashString(path.c_str()));
        largest = std::max(largest, ++perBucket[bucket]);
    }
    // About 5 keys per bucket on average; the low 12 bits alone put hundreds into a few buckets.
    EXPECT_LT(largest, 40);
}

TEST_F(SymbolHashTableTest, FullKeysAreCompared)
{
    CSymbolHashTable<u64> table({0, 4});
    const CSymbol64 engine = ZYR_SYM("Engine");
    *table.FindOrAdd(engine) = 5;
    EXPECT_EQ(*table.Find(engine), 5u);
    // This key differs from the stored one in bit 40 alone, so a comparison of only the low 32
    // bits could report a false hit.
    EXPECT_EQ(table.Find(engine.Value() ^ (1ull << 40)), nullptr);
}

// One construction setting and the pages it must give: the expected count divided by the page
// size, rounded up. A page size of 0 falls back to the expected count, but to no less than one
// node.
struct SPagesCase
{
    u32 expected;
    u32 perPage;
    u64 pages;
    u32 nodesPerPage;
};

class SymbolHashTablePages : public SymbolHashTableTest, public ::testing::WithParamInterface<SPagesCase>
{
};

TEST_P(SymbolHashTablePages, ConstructionAddsPagesForTheExpectedCount)
{
    const SPagesCase c = GetParam();
    CSymbolHashTable<u64> table({c.expected, c.perPage});
    EXPECT_EQ(table.PageCount(), c.pages);
    EXPECT_EQ(table.NodesPerPage(), c.nodesPerPage);
    // Each node needs 16 bytes besides its value, the 8-byte key among them, so a page of 256 u64
    // nodes takes 256 * 24 = 6144 bytes.
    EXPECT_EQ(table.PageBytes(), c.nodesPerPage * (16 + sizeof(u64)));
    // Only 65,535 nodes can be numbered, so nodes of the last page beyond that do not count as
    // free.
    EXPECT_EQ(table.FreeNodeCount(), std::min<u64>(c.pages * c.nodesPerPage, 0xFFFF));
}

// 1000 entries at 256 per page need 4 pages. The request for 100000 stops at 66 pages of 1000, not
// 100, because 66 already cover all 65,535 usable indexes.
INSTANTIATE_TEST_SUITE_P(Settings, SymbolHashTablePages,
                         ::testing::Values(SPagesCase{1000, 256, 4, 256}, SPagesCase{0, 256, 0, 256},
                                           SPagesCase{0, 0, 0, 1}, SPagesCase{10, 0, 1, 10},
                                           SPagesCase{256, 256, 1, 256}, SPagesCase{100000, 1000, 66, 1000}));

TEST_F(SymbolHashTableTest, FirstInsertionAddsOnePageAndTakesItsFirstNode)
{
    CSymbolHashTable<u64> table({0, 256});
    EXPECT_EQ(table.PageCount(), 0u);
    // Starts at a value FindOrAdd does not report, so the 0 below proves that it was written.
    int existed = -1;
    u64* value = table.FindOrAdd(0xABC, &existed);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(existed, 0);
    EXPECT_EQ(table.PageCount(), 1u);
    EXPECT_EQ(table.UsedHead(), 0u);
    EXPECT_EQ(table.NodeAt(0)->Value(), value);
    EXPECT_EQ(table.FreeNodeCount(), 255u);
    // A new page hands out its nodes in index order: node 0 is in use and node 1 is next.
    EXPECT_EQ(table.FreeHead(), 1u);
}

TEST_F(SymbolHashTableTest, FindOrAddOfAnExistingKeyReturnsTheSameValue)
{
    CSymbolHashTable<u64> table({8, 8});
    u64* first = table.FindOrAdd(77);
    *first = 123;
    int existed = 0;
    // A hit returns the stored slot and leaves its value alone; only a new entry is initialised.
    EXPECT_EQ(table.FindOrAdd(77, &existed), first);
    EXPECT_EQ(existed, 1);
    EXPECT_EQ(*first, 123u);
    EXPECT_EQ(table.Count(), 1u);
}

TEST_F(SymbolHashTableTest, NewValuesStartZeroedOrDefaultConstructed)
{
    struct SText
    {
        char text[128];
    };
    // Fresh pages hold 0xCD bytes, so only an explicit initialisation leaves zeros.
    CSymbolHashTable<SText> texts({4, 4});
    const SText* text = texts.FindOrAdd(1);
    EXPECT_TRUE(std::all_of(text->text, text->text + 128, [](char ch) { return ch == 0; }));
    CSymbolHashTable<CSymbol64> symbols({4, 4});
    // The empty symbol is all ones, which zeroing alone would not give, so the default constructor
    // has to run.
    EXPECT_TRUE(symbols.FindOrAdd(1)->IsEmpty());
}

TEST_F(SymbolHashTableTest, IterationVisitsNewestFirstAndSurvivesRemovingTheCurrentEntry)
{
    // With two nodes per page the three entries span two pages, so the order has to come from the
    // used list.
    CSymbolHashTable<u64> table({0, 2});
    table.FindOrAdd(0xA);
    table.FindOrAdd(0xB);
    table.FindOrAdd(0xC);
    EXPECT_EQ(KeysInIterationOrder(table), (std::vector<u64>{0xC, 0xB, 0xA}));
    table.Remove(0xB);
    EXPECT_EQ(KeysInIterationOrder(table), (std::vector<u64>{0xC, 0xA}));
    table.Remove(0xC);
    table.FindOrAdd(0xD);
    EXPECT_EQ(KeysInIterationOrder(table), (std::vector<u64>{0xD, 0xA}));

    std::vector<u64> removed;
    // The body frees the node the iterator stands on. Moving on must not rely on that node's link
    // afterwards, since the node is then back on the free list.
    for (auto& node : table)
    {
        removed.push_back(node.key);
        table.Remove(node.key);
    }
    EXPECT_EQ(removed, (std::vector<u64>{0xD, 0xA}));
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.UsedHead(), CSymbolHashTable<u64>::kNone);
}

TEST_F(SymbolHashTableTest, RemovedNodesAreReusedLastInFirstOut)
{
    CSymbolHashTable<u64> table({16, 16});
    u64* a = table.FindOrAdd(1);
    u64* b = table.FindOrAdd(2);
    table.FindOrAdd(3);
    table.Remove(1);
    table.Remove(2);
    // Key 2 was removed last, so its node heads the free list and is reused first, then the node
    // of key 1, both ahead of the 13 nodes never used.
    EXPECT_EQ(table.FindOrAdd(4), b);
    EXPECT_EQ(table.FindOrAdd(5), a);
    EXPECT_EQ(table.PageCount(), 1u);
}

TEST_F(SymbolHashTableTest, ValuesKeepTheirAddressesAsTheMapGrows)
{
    // Three nodes per page make 5000 entries need 1667 pages, so the page list and the bucket
    // table both grow several times. Neither may move a node, because callers keep the value
    // pointers.
    CSymbolHashTable<u64> table({0, 3});
    std::vector<u64*> addresses;
    for (u64 key = 0; key < 5000; ++key)
    {
        addresses.push_back(table.FindOrAdd(key * 0x1000 + 7));
        *addresses.back() = key;
    }
    for (u64 key = 0; key < 5000; ++key)
    {
        ASSERT_EQ(table.Find(key * 0x1000 + 7), addresses[key]);
        ASSERT_EQ(*addresses[key], key);
    }
}

TEST_F(SymbolHashTableTest, ClearDestroysEachValueOnceNewestFirstAndFreesThePages)
{
    const u64 blocksBefore = static_cast<u64>(allocator.live);
    {
        CSymbolHashTable<STracked> table({0, 2});
        for (int id = 1; id <= 3; ++id)
            table.FindOrAdd(static_cast<u64>(id) << 12)->id = id;
        ASSERT_EQ(table.PageCount(), 2u);
        const u64 blocksFilled = static_cast<u64>(allocator.live);
        // Forgets the constructions, so that only what Clear does is compared.
        STracked::Log().clear();
        table.Clear();
        EXPECT_EQ(STracked::Log(), (std::vector<STracked::SEvent>{
                                       {"drop", 3, &allocator}, {"drop", 2, &allocator}, {"drop", 1, &allocator}}));
        for (int id = 1; id <= 3; ++id)
            EXPECT_EQ(table.Find(static_cast<u64>(id) << 12), nullptr);
        EXPECT_EQ(table.Count(), 0u);
        EXPECT_EQ(table.PageCount(), 0u);
        // The two pages are gone; the bucket array and the page-pointer array keep their storage.
        EXPECT_EQ(static_cast<u64>(allocator.live), blocksFilled - 2);
        // The filled map held four blocks: two pages, the bucket array and the page-pointer array.
        // Clear gives back the first two.
        EXPECT_EQ(static_cast<u64>(allocator.live), blocksBefore + 2);

        table.FindOrAdd(0x2000)->id = 9;
        EXPECT_EQ(table.Find(0x2000)->id, 9);
        EXPECT_EQ(table.PageCount(), 1u);
        STracked::Log().clear();
    }
    EXPECT_EQ(STracked::Log(), (std::vector<STracked::SEvent>{{"drop", 9, &allocator}}));
    // Unlike Clear, the destructor also releases the two arrays.
    EXPECT_EQ(static_cast<u64>(allocator.live), blocksBefore);
    STracked::Log().clear();
}

TEST_F(SymbolHashTableTest, MutationsRunWithTheMapsAllocatorAndRestoreTheCallers)
{
    // Made while the fixture's allocator is current, and held by pointer so that it can be
    // destroyed below while another allocator is current.
    auto table = std::make_unique<CSymbolHashTable<STracked>>(SSymbolHashTableSettings{0, 4});
    CTestAllocator other;
    CAllocatorScope callers(&other);
    STracked::Log().clear();

    table->FindOrAdd(1)->id = 1;
    EXPECT_EQ(GetCurrentAllocator(), &other);
    table->FindOrAdd(2)->id = 2;
    table->Remove(1);
    EXPECT_EQ(GetCurrentAllocator(), &other);
    table->FindOrAdd(3)->id = 3;
    table->Clear();
    table->FindOrAdd(4)->id = 4;
    table.reset();
    EXPECT_EQ(GetCurrentAllocator(), &other);
    // Nothing the map allocated came from the caller's allocator, or it would be freed through the
    // wrong one later.
    EXPECT_EQ(other.live, 0);

    using E = STracked::SEvent;
    // Clear drops 3 before 2, newest first, and the last drop comes from the destructor. Each
    // event must name the map's allocator although the caller had another one current.
    EXPECT_EQ(STracked::Log(), (std::vector<E>{{"make", 0, &allocator},
                                               {"make", 0, &allocator},
                                               {"drop", 1, &allocator},
                                               {"make", 0, &allocator},
                                               {"drop", 3, &allocator},
                                               {"drop", 2, &allocator},
                                               {"make", 0, &allocator},
                                               {"drop", 4, &allocator}}));
    STracked::Log().clear();
}

TEST_F(SymbolHashTableTest, PointerValuesAreReturnedAsStored)
{
    int target = 5;
    CSymbolHashTable<int*> table({4, 4});
    int** slot = table.FindOrAdd(10);
    EXPECT_EQ(*slot, nullptr);
    *slot = &target;
    // For pointer values Find returns the stored pointer itself, so a stored null looks the same
    // as a missing key. FindEntry returns the slot's address instead.
    int* found = table.Find(10);
    EXPECT_EQ(found, &target);
    EXPECT_EQ(table.Find(11), nullptr);
    EXPECT_EQ(table.FindEntry(10), slot);
}

// Node indexes are 16-bit and 0xFFFF ends every list: a map holds at most 65,535 entries whatever
// its page size, and refuses the next one without disturbing what it holds.
class SymbolHashTableLimit : public SymbolHashTableTest, public ::testing::WithParamInterface<u32>
{
};

TEST_P(SymbolHashTableLimit, RefusesTheEntryAfterTheLastIndex)
{
    CSymbolHashTable<u64> table({0, GetParam()});
    const u64 kCapacity = 0xFFFF;
    for (u64 n = 0; n < kCapacity; ++n)
    {
        // The multiplier is odd, so different n give different 64-bit keys; n = 0 gives key 0,
        // which is removed further down.
        u64* value = table.FindOrAdd(n * 0x9E3779B97F4A7C15ull);
        ASSERT_NE(value, nullptr) << "entry " << n;
        *value = n;
    }
    EXPECT_EQ(table.Count(), kCapacity);
    EXPECT_EQ(table.FreeNodeCount(), 0u);
    const u64 pages = table.PageCount();
    int existed = -1;
    EXPECT_EQ(table.FindOrAdd(0x5555, &existed), nullptr);
    // A refusal returns null and still reports 0, so callers must test the pointer before they
    // write through it.
    EXPECT_EQ(existed, 0);
    EXPECT_EQ(table.PageCount(), pages);
    EXPECT_EQ(table.Count(), kCapacity);
    for (u64 n = 0; n < kCapacity; ++n)
    {
        const u64* value = table.Find(n * 0x9E3779B97F4A7C15ull);
        ASSERT_NE(value, nullptr) << "entry " << n;
        ASSERT_EQ(*value, n);
    }
    u64 visited = 0;
    for (auto& node : table)
    {
        (void)node;
        ++visited;
    }
    EXPECT_EQ(visited, kCapacity);
    // A removal frees an index for the next entry.
    EXPECT_TRUE(table.Remove(0));
    EXPECT_NE(table.FindOrAdd(0x5555), nullptr);
    // The single freed index went to 0x5555, so the map is full again.
    EXPECT_EQ(table.FindOrAdd(0x6666), nullptr);
}

// 256 pages of 256 would make 65,536 nodes, one too many: the last would get index 0xFFFF, the end
// mark. 65535 fits exactly in one page, and 100000 asks for a page larger than the index range.
INSTANTIATE_TEST_SUITE_P(PageSizes, SymbolHashTableLimit, ::testing::Values(256u, 1000u, 65535u, 100000u));

TEST_F(SymbolHashTableTest, AFailedPageAllocationLeavesTheMapIntact)
{
    // Two entries fill the only page, so the third has to allocate another.
    CSymbolHashTable<u64> table({0, 2});
    *table.FindOrAdd(1) = 11;
    *table.FindOrAdd(2) = 22;
    const u64 blocks = static_cast<u64>(allocator.live);
    allocator.failAllocate = true;
    int existed = -1;
    EXPECT_EQ(table.FindOrAdd(3, &existed), nullptr);
    EXPECT_EQ(existed, 0);
    // Hits need no memory.
    EXPECT_EQ(*table.FindOrAdd(1), 11u);
    allocator.failAllocate = false;
    EXPECT_EQ(static_cast<u64>(allocator.live), blocks);
    EXPECT_EQ(table.Count(), 2u);
    EXPECT_EQ(table.PageCount(), 1u);
    EXPECT_EQ(table.FreeNodeCount(), 0u);
    EXPECT_EQ(table.Find(3), nullptr);
    // The failed insertion must not have touched the used list either.
    EXPECT_EQ(KeysInIterationOrder(table), (std::vector<u64>{2, 1}));
    *table.FindOrAdd(3) = 33;
    EXPECT_EQ(*table.Find(3), 33u);
    EXPECT_EQ(*table.Find(2), 22u);
}

TEST_F(SymbolHashTableTest, AFailedPageListGrowthGivesThePageBack)
{
    // One node per page: the 33rd page outgrows the page-pointer array's first 32 slots.
    CSymbolHashTable<u64> table({32, 1});
    for (u64 key = 0; key < 32; ++key)
        *table.FindOrAdd(key) = key;
    const u64 blocks = static_cast<u64>(allocator.live);
    // Only reallocation fails, so the new page itself is obtained and has to be freed again when
    // its pointer cannot be stored. The equal block count below shows that.
    allocator.failReallocate = true;
    EXPECT_EQ(table.FindOrAdd(32), nullptr);
    allocator.failReallocate = false;
    EXPECT_EQ(static_cast<u64>(allocator.live), blocks);
    EXPECT_EQ(table.PageCount(), 32u);
    EXPECT_EQ(table.FreeNodeCount(), 0u);
    EXPECT_NE(table.FindOrAdd(32), nullptr);
    for (u64 key = 0; key < 32; ++key)
        EXPECT_EQ(*table.Find(key), key);
}

// A value whose construction can be made to throw, as the run-time library does when it runs out of memory.
struct SThrowing
{
    static inline bool fail = false;
    // Not zero, so a 7 in a new entry proves that the constructor ran.
    u64 payload = 7;
    SThrowing()
    {
        if (fail)
            throw std::bad_alloc();
    }
};

TEST_F(SymbolHashTableTest, AThrowingValueConstructorLeavesTheMapUnchanged)
{
    CSymbolHashTable<SThrowing> table({4, 4});
    table.FindOrAdd(1);
    const u32 freeNodes = table.FreeNodeCount();
    SThrowing::fail = true;
    // The exception passes through FindOrAdd to the caller. The node must still be on the free
    // list by then and in no chain, or the map would hold an entry without a constructed value.
    EXPECT_THROW(table.FindOrAdd(0x1001), std::bad_alloc);
    SThrowing::fail = false;
    EXPECT_EQ(GetCurrentAllocator(), &allocator);
    EXPECT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.FreeNodeCount(), freeNodes);
    EXPECT_EQ(table.Find(0x1001), nullptr);
    ASSERT_NE(table.Find(1), nullptr);
    EXPECT_EQ(table.FindOrAdd(0x1001)->payload, 7u);
    EXPECT_EQ(table.Count(), 2u);
}

TEST_F(SymbolHashTableTest, AMapWithoutBucketsRefusesUntilMemoryReturns)
{
    // Set before construction, so the map starts without even its bucket array. The constructor
    // must cope with that, and each operation has to check for the missing array.
    allocator.failReallocate = true;
    allocator.failAllocate = true;
    CSymbolHashTable<u64> table({64, 16});
    EXPECT_EQ(table.Find(1), nullptr);
    EXPECT_EQ(table.FindOrAdd(1), nullptr);
    EXPECT_FALSE(table.Remove(1));
    table.Clear();
    allocator.failReallocate = false;
    allocator.failAllocate = false;
    *table.FindOrAdd(1) = 4;
    // The bucket array is made on demand by the first insertion that can get memory.
    EXPECT_EQ(*table.Find(1), 4u);
}

TEST_F(SymbolHashTableTest, TheBucketTableGrowsWithTheEntriesAndKeepsEveryValueInPlace)
{
    CSymbolHashTable<u64> table({0, 256});
    EXPECT_EQ(table.BucketCount(), 4096u);
    std::vector<u64> keys;
    std::vector<u64*> addresses;
    for (int i = 0; i < 20000; ++i)
    {
        const std::string path = "entity[" + std::to_string(i) + "]";
        keys.push_back(CSymbol64::HashString(path.c_str()));
        u64* value = table.FindOrAdd(keys.back());
        ASSERT_NE(value, nullptr);
        *value = static_cast<u64>(i);
        addresses.push_back(value);
        // The table doubles once the entries pass half its buckets, never before.
        const u32 entries = static_cast<u32>(i + 1);
        // Entry 2049 is the first past half of 4096. It doubles the table to 8192, which is under
        // 4 * 2049 = 8196; doubling any earlier would break this bound.
        EXPECT_TRUE(table.BucketCount() == 4096 || table.BucketCount() < 4 * entries) << i;
        EXPECT_GE(table.BucketCount(), 2 * entries) << i;
    }
    // 32768 buckets serve up to 16384 entries, so 20000 need one more doubling.
    EXPECT_EQ(table.BucketCount(), 65536u);
    for (size_t i = 0; i < keys.size(); ++i)
    {
        // Growth relinks the nodes into new chains by index and leaves them where they are, so the
        // old addresses still hold.
        ASSERT_EQ(table.Find(keys[i]), addresses[i]) << i;
        EXPECT_EQ(*addresses[i], i);
    }
    // Iteration still runs newest first over the same nodes.
    size_t n = keys.size();
    for (auto& node : table)
        ASSERT_EQ(node.key, keys[--n]);
    EXPECT_EQ(n, 0u);
    // Removals after growth unlink from the relinked chains.
    for (size_t i = 0; i < keys.size(); i += 2)
        EXPECT_TRUE(table.Remove(keys[i]));
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(table.Find(keys[i]) != nullptr, i % 2 == 1) << i;
    // Clear keeps the larger table, empty.
    table.Clear();
    EXPECT_EQ(table.BucketCount(), 65536u);
    EXPECT_EQ(table.Find(keys[1]), nullptr);
    *table.FindOrAdd(keys[1]) = 9;
    EXPECT_EQ(*table.Find(keys[1]), 9u);
}

TEST_F(SymbolHashTableTest, AFullMapStopsGrowingItsBucketsAtTheIndexLimit)
{
    CSymbolHashTable<u64> table({0, 4096});
    for (u64 key = 0; key < CSymbolHashTable<u64>::kMaxNodes; ++key)
        ASSERT_NE(table.FindOrAdd(key * 0x10001ull + 7), nullptr) << key;
    // Past 32768 entries the table doubles to 131072. Half of that is 65536, more than the 65,535
    // entries a map can hold, so no further doubling can follow.
    EXPECT_EQ(table.BucketCount(), 131072u);
    for (u64 key = 0; key < CSymbolHashTable<u64>::kMaxNodes; key += 97)
        EXPECT_NE(table.Find(key * 0x10001ull + 7), nullptr) << key;
}

TEST_F(SymbolHashTableTest, AFailedBucketGrowthKeepsTheEntryAndTheSmallerTable)
{
    // The expected count reserves nodes, not buckets. One page of 2049 gives the 2049th entry its
    // node without allocating, so only the bucket growth it triggers can fail.
    CSymbolHashTable<u64> table({2049, 2049});
    for (u64 key = 0; key < 2048; ++key)
        *table.FindOrAdd(key) = key;
    const u64 blocks = static_cast<u64>(allocator.live);
    allocator.failAllocate = true;
    allocator.failReallocate = true;
    int existed = -1;
    u64* value = table.FindOrAdd(2048, &existed);
    allocator.failAllocate = false;
    allocator.failReallocate = false;
    // Growth only shortens the chains, so its failure must not cost the caller the entry.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(existed, 0);
    *value = 2048;
    EXPECT_EQ(static_cast<u64>(allocator.live), blocks);
    EXPECT_EQ(table.BucketCount(), 4096u);
    for (u64 key = 0; key <= 2048; ++key)
        ASSERT_EQ(*table.Find(key), key);
    // With memory back, the next entry grows the table.
    *table.FindOrAdd(2049) = 2049;
    EXPECT_EQ(table.BucketCount(), 8192u);
    for (u64 key = 0; key <= 2049; ++key)
        ASSERT_EQ(*table.Find(key), key);
}
} // namespace
