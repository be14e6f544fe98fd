/*
 * Tests CScriptExecutorRegistry on its own, then the shared registries behind the FindScript and
 * InspectScriptNodePin functions. Adding an entry leaves the registry unsorted, and the next
 * lookup sorts it before searching. The growth tests build local registries, the fixture tests use
 * those that CScriptTest creates and destroys, and the lifetime test manages the shared ones
 * itself. Lookups are checked by comparing function addresses, so the stub executors need not run.
 */
#include "script/debug_nodes.h"
#include "script/tests/script_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
i64 ReturnSeven(SScriptNodeState*, void*, void*, u64)
{
    return 7;
}

// Returns a different value from ReturnSeven, so the two bodies differ and a linker that folds
// identical functions cannot give them one address.
i64 ReturnEight(SScriptNodeState*, void*, void*, u64)
{
    return 8;
}

// Ignores node, path and kind. Its answer differs from the defaults of offset 0 and the empty
// setter, so reaching it is visible.
void InspectEverythingAt12(u64, const char*, u32, i32* offset, ScriptPinSetterFn* setter)
{
    *offset = 12;
    *setter = &Copy32;
}

class ScriptRegistryTest : public CScriptTest
{
};
} // namespace

TEST(ScriptRegistryGrowth, CapacityDoublesFrom32AsEntriesArrive)
{
    CScriptExecutorRegistry registry(GetCurrentAllocator());
    EXPECT_EQ(registry.Find(1), nullptr) << "an empty registry finds nothing";
    EXPECT_FALSE(registry.NeedsSorting());
    const struct
    {
        u64 entries;
        // The first entry brings room for 32. The 32nd still fits, and the 33rd, 65th and 129th
        // each double the capacity.
        u64 capacity;
    } cases[] = {{1, 32}, {32, 32}, {33, 64}, {65, 128}, {129, 256}};
    u64 added = 0;
    for (const auto& c : cases)
    {
        // The count carries on from case to case, so one registry grows through all the sizes.
        // Keys run downwards from 1000 to 872, the reverse of sorted order.
        while (added < c.entries)
            ASSERT_TRUE(registry.Add(1000 - added++, &ReturnSeven));
        EXPECT_EQ(registry.Capacity(), c.capacity) << c.entries << " entries";
        EXPECT_EQ(registry.Count(), c.entries);
    }
}

// Modules look nodes up while their archives load, on whichever threads run those loads: the first lookups after
// a registration, which sort the registry, may come from several threads at once and must all find every entry.
TEST(ScriptRegistryGrowth, FirstLookupsFromSeveralThreadsAtOnceFindEveryEntry)
{
    constexpr u64 kEntries = 4096;
    constexpr int kThreads = 6;
    for (int round = 0; round < 8; ++round)
    {
        // Only the first lookups after the additions meet an unsorted registry, so every round
        // needs a fresh one.
        CScriptExecutorRegistry registry(GetCurrentAllocator());
        for (u64 i = 0; i < kEntries; ++i)
        {
            // Multiplying by an odd constant modulo 2^64 maps distinct i to distinct keys, and the
            // XOR keeps them distinct while changing them from round to round. The threads must
            // repeat this exact formula to look the keys up.
            const u64 key = (i * 0x9E3779B97F4A7C15ull) ^ static_cast<u64>(round);
            ASSERT_TRUE(registry.Add(key, i & 1 ? &ReturnSeven : &ReturnEight));
        }
        std::atomic<int> ready{0};
        std::atomic<u64> misses{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                // Spins until all six threads have started, so that their first lookups overlap.
                while (ready.load() < kThreads)
                {
                }
                for (u64 i = 0; i < kEntries; ++i)
                {
                    const u64 key = (i * 0x9E3779B97F4A7C15ull) ^ static_cast<u64>(round);
                    if (registry.Find(key) != (i & 1 ? &ReturnSeven : &ReturnEight))
                        misses.fetch_add(1);
                }
            });
        }
        // The threads use the registry and the counters by reference, so they must end before the
        // counts are read and before the round's locals are destroyed.
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(misses.load(), 0u) << "round " << round;
        EXPECT_FALSE(registry.NeedsSorting());
    }
}

TEST(ScriptRegistryGrowth, SignedKeysOfBothSignsAreAllFound)
{
    CScriptExecutorRegistry registry(GetCurrentAllocator());
    // Taken as signed, 0x8000000000000000 is the smallest key and 0x7FFFFFFFFFFFFFFF the largest;
    // taken as unsigned they are neighbours. Sorting and searching must agree on one order, or
    // some of these would be missed.
    const u64 keys[] = {0x8000000000000000ull, 5, 0xFFFFFFFFFFFFFFFEull, 0x7FFFFFFFFFFFFFFFull, 0, 0xC000000000000001ull,
                        17};
    for (u64 key : keys)
        ASSERT_TRUE(registry.Add(key, key & 1 ? &ReturnSeven : &ReturnEight));
    for (u64 key : keys)
        EXPECT_EQ(registry.Find(key), key & 1 ? &ReturnSeven : &ReturnEight) << std::hex << key;
    EXPECT_FALSE(registry.NeedsSorting());
    // 6 lies between the stored keys 5 and 17, so this miss falls inside the range of keys.
    EXPECT_EQ(registry.Find(6), nullptr);
    // A registration after the first lookup is found too: the next lookup sorts again.
    ASSERT_TRUE(registry.Add(0x9000000000000000ull, &ReturnSeven));
    EXPECT_TRUE(registry.NeedsSorting());
    EXPECT_EQ(registry.Find(0x9000000000000000ull), &ReturnSeven);
    EXPECT_EQ(registry.Find(17), &ReturnSeven);
}

TEST(ScriptRegistryGrowth, ManyKeysCrowdedIntoFewTopBitsAreAllFound)
{
    // Keys that share their top bits fall into one bucket of the index; keys spread evenly fill many.
    CScriptExecutorRegistry registry(GetCurrentAllocator());
    std::vector<u64> keys;
    u64 spread = 0x9E3779B97F4A7C15ull;
    for (u64 i = 0; i < 300; ++i)
    {
        // The largest step is 299 * 7 = 2093, below 2^12, so all 300 of these keys share their top
        // 52 bits.
        keys.push_back(0x7FF0000000000000ull + i * 7);
        keys.push_back(spread);
        spread = spread * 6364136223846793005ull + 1442695040888963407ull;
    }
    for (u64 key : keys)
        ASSERT_TRUE(registry.Add(key, &ReturnSeven));
    for (u64 key : keys)
        ASSERT_EQ(registry.Find(key), &ReturnSeven) << std::hex << key;
    // Stored keys here are 7 apart, so each one plus 1 falls into a gap of the crowded bucket.
    for (u64 i = 0; i < 300; ++i)
        EXPECT_EQ(registry.Find(0x7FF0000000000000ull + i * 7 + 1), nullptr);
    // This key and the next are the two ends of the signed range, where a bucket lookup could run
    // past the table.
    EXPECT_EQ(registry.Find(0x8000000000000000ull), nullptr);
    EXPECT_EQ(registry.Find(0x7FFFFFFFFFFFFFFFull), nullptr);
}

TEST_F(ScriptRegistryTest, BuiltInNodesAreFoundByTheirNameInAnyCase)
{
    EXPECT_EQ(FindScriptNodeExecutor(Sym("DelayNode")), &ExecuteDelayNode);
    EXPECT_EQ(FindScriptNodeExecutor(Sym("delaynode")), &ExecuteDelayNode);
    // A failed lookup gives a default function and not null, so being registered means getting
    // something other than that default.
    for (const char* name : kBuiltInScriptNodeNames)
        EXPECT_NE(FindScriptNodeExecutor(Sym(name)), &ScriptNodeReturnZero) << name;
    for (const char* name : kBuiltInScriptExpressionNames)
        EXPECT_NE(FindScriptExpression(Sym(name)), &ScriptEmptyExpression) << name;
    // Together with the loops above, equal counts show that nothing beyond the listed names was
    // registered.
    EXPECT_EQ(GetScriptExecutorRegistry()->Count(), kBuiltInScriptNodeCount);
    EXPECT_EQ(GetScriptInspectorRegistry()->Count(), kBuiltInScriptNodeCount);
    EXPECT_EQ(GetScriptExpressionRegistry()->Count(), kBuiltInScriptExpressionCount);
}

TEST_F(ScriptRegistryTest, AnUnknownNodeFinishesAtOnceInEveryStateAndWritesNothing)
{
    ScriptNodeExecuteFn executor = FindScriptNodeExecutor(Sym("NoSuchNode"));
    EXPECT_EQ(executor, &ScriptNodeReturnZero);
    for (i64 state : {0, 1, 2, 3, 4, -1})
    {
        CNodeHarness node("NoSuchNode");
        // The state is set directly, without the usual first step, so the executor meets each
        // value on a fresh block.
        node.state.state = state;
        EXPECT_EQ(node.Step(), 0) << "state " << state;
        EXPECT_EQ(node.state.state, state);
        // The harness fills the block with 0xCD, so this value means the first four bytes were not
        // written.
        EXPECT_EQ(node.Read<u32>(0), 0xCDCDCDCDu);
    }
    EXPECT_EQ(FindScriptExpression(Sym("NoSuchExpression")), &ScriptEmptyExpression);
}

TEST_F(ScriptRegistryTest, InspectingAnUnknownNodeGivesOffsetZeroAndTheEmptySetter)
{
    // Both start values differ from the expected answer, which shows that the outputs are written
    // even for an unknown node.
    i32 offset = 99;
    ScriptPinSetterFn setter = &Copy64;
    InspectScriptNodePin(Sym("NoSuchNode"), "duration", 1, &offset, &setter);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(setter, &ScriptEmptySetter);
}

TEST_F(ScriptRegistryTest, ARegisteredNodeIsReachedThroughAllThreeLookups)
{
    // One registration serves both the executor and the inspector lookup. The fixture destroys the
    // registries afterwards, so TestNode does not reach other tests.
    ASSERT_TRUE(RegisterScriptNode(Sym("TestNode"), &ReturnSeven, &InspectEverythingAt12));
    EXPECT_EQ(FindScriptNodeExecutor(Sym("testnode")), &ReturnSeven);
    i32 offset = 0;
    ScriptPinSetterFn setter = nullptr;
    InspectScriptNodePin(Sym("TestNode"), "anything", 0, &offset, &setter);
    EXPECT_EQ(offset, 12);
    EXPECT_EQ(setter, &Copy32);
}

TEST(ScriptRegistryLifetime, WithoutRegistriesRegistrationsFailAndLookupsGiveTheDefaults)
{
    // Clears whatever an earlier test may have left, so the checks below start without registries.
    DestroyScriptRegistries();
    EXPECT_FALSE(RegisterScriptNode(1, &ReturnSeven, &InspectEverythingAt12));
    EXPECT_FALSE(RegisterScriptExpression(1, &ScriptEmptyExpression));
    EXPECT_EQ(FindScriptNodeExecutor(1), &ScriptNodeReturnZero);
    ASSERT_TRUE(CreateScriptRegistries());
    ASSERT_TRUE(RegisterScriptNode(1, &ReturnSeven, &InspectEverythingAt12));
    EXPECT_EQ(FindScriptNodeExecutor(1), &ReturnSeven);
    // Destroying the registries drops the registration too: the same key goes back to the default
    // executor.
    DestroyScriptRegistries();
    EXPECT_EQ(GetScriptExecutorRegistry(), nullptr);
    EXPECT_EQ(FindScriptNodeExecutor(1), &ScriptNodeReturnZero);
}
