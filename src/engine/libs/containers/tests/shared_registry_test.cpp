/*
 * Exercises the pointer and TLS-slot registry of the process, together with the thread singletons
 * and published TLS slots that share through it. Most tests go through GetSharedRegistry(), which
 * outlives each of them, so they use symbols of their own and take their published pointers out
 * again. The lookup tests work on a local registry and on a bare sorted map instead. Threads are
 * started to show which results hold for the whole process and which for the calling thread only.
 */
#include "containers/memory_system.h"
#include "containers/shared_registry.h"
#include "containers/shared_singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
TEST(MemorySystem, IsUpBeforeMainWithTheRegistryAndTheAllocatorSlot)
{
    ASSERT_TRUE(IsMemorySystemUp());
    CSharedRegistry* registry = GetSharedRegistry();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->FindPointer(ZYR_SYM("CAllocator"), 0), GetAllocatorTlsSlotRecord());
    EXPECT_EQ(GetCurrentAllocator(), GetStandardAllocator(0));
    EXPECT_STREQ(GetCurrentAllocator()->GetName(), "System");
    // Starts out non-null, so the null found after the join must have been written by the new
    // thread: the current allocator is kept per thread, and a plain std::thread begins with none.
    CAllocator* seen = GetCurrentAllocator();
    std::thread([&] { seen = GetCurrentAllocator(); }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(CSymbol64::GetProcessTable()[1], 0x2B5926535897936Aull);
}

TEST(SharedRegistry, TlsSlotsAreOnePerKeyFromEveryThread)
{
    CSharedRegistry* registry = GetSharedRegistry();
    // A key is the symbol and the number together, so changing either one must give another slot.
    const u32 a = registry->GetTlsSlot(ZYR_SYM("TestSlotA"), 0);
    const u32 b = registry->GetTlsSlot(ZYR_SYM("TestSlotB"), 0);
    const u32 a1 = registry->GetTlsSlot(ZYR_SYM("TestSlotA"), 1);
    EXPECT_NE(a, kInvalidTlsSlot);
    EXPECT_NE(a, b);
    EXPECT_NE(a, a1);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                // The key already has its slot, so 400 lookups from four threads must all return
                // a.
                for (int i = 0; i < 100; ++i)
                    if (registry->GetTlsSlot(ZYR_SYM("TestSlotA"), 0) != a)
                        ++mismatches;
            });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(SharedRegistry, PointersAreFoundSetAndCleared)
{
    // A local registry can be created and destroyed without disturbing the one of the process.
    // Before Create and after Destroy, lookups must still answer: null for a pointer,
    // kInvalidTlsSlot for a slot.
    CSharedRegistry registry;
    EXPECT_EQ(registry.FindPointer(ZYR_SYM("x"), 0), nullptr);
    ASSERT_TRUE(registry.Create());
    EXPECT_EQ(registry.FindPointer(ZYR_SYM("x"), 0), nullptr);
    int one = 1, two = 2;
    registry.SetPointer(ZYR_SYM("x"), 0, &one);
    registry.SetPointer(ZYR_SYM("y"), 0, &two);
    EXPECT_EQ(registry.FindPointer(ZYR_SYM("x"), 0), &one);
    EXPECT_EQ(registry.FindPointer(ZYR_SYM("y"), 0), &two);
    EXPECT_EQ(registry.FindPointer(ZYR_SYM("x"), 1), nullptr);
    // Clearing an absent key leaves the map unchanged.
    registry.SetPointer(ZYR_SYM("z"), 0, nullptr);
    EXPECT_EQ(registry.FindPointer(ZYR_SYM("y"), 0), &two);
    registry.SetPointer(ZYR_SYM("x"), 0, nullptr);
    EXPECT_EQ(registry.FindPointer(ZYR_SYM("x"), 0), nullptr);
    EXPECT_EQ(registry.FindPointer(ZYR_SYM("y"), 0), &two);
    registry.Destroy();
    EXPECT_FALSE(registry.HasState());
    EXPECT_EQ(registry.FindPointer(ZYR_SYM("y"), 0), nullptr);
    EXPECT_EQ(registry.GetTlsSlot(ZYR_SYM("y"), 0), kInvalidTlsSlot);
}

TEST(SharedRegistry, KeysOrderBySignedSymbolThenUnsignedValue)
{
    // FindIndex searches a map that is already in order, so the keys are listed the way they must
    // compare. As signed numbers 0x8000000000000000 is the smallest, ~0 is -1, then come 0 and 7.
    // Within symbol -1 the values compare unsigned, which puts ~0 after 5.
    CArray<CSharedRegistry::SPointerEntry> map;
    const SRegistryKey keys[] = {
        {CSymbol64(0x8000000000000000ull), 0},
        {CSymbol64(~0ull), 0},
        {CSymbol64(~0ull), 5},
        {CSymbol64(~0ull), ~0ull},
        {CSymbol64(0), 0},
        {CSymbol64(7), 1},
    };
    for (const SRegistryKey& key : keys)
        map.Add(CSharedRegistry::SPointerEntry{key, nullptr});
    for (u64 i = 0; i < map.Count(); ++i)
    {
        u64 index = 99;
        EXPECT_TRUE(CSharedRegistry::FindIndex(map, keys[i], &index));
        EXPECT_EQ(index, i);
    }
    // A miss reports the position where the key would be inserted: (-1, 6) falls between (-1, 5)
    // at 2 and (-1, ~0) at 3, giving 3. Symbol 100 lies past the last key and gives the count, 6.
    u64 index = 99;
    EXPECT_FALSE(CSharedRegistry::FindIndex(map, SRegistryKey{CSymbol64(~0ull), 6}, &index));
    EXPECT_EQ(index, 3u);
    EXPECT_FALSE(CSharedRegistry::FindIndex(map, SRegistryKey{CSymbol64(100), 0}, &index));
    EXPECT_EQ(index, 6u);
    CArray<CSharedRegistry::SPointerEntry> empty;
    EXPECT_FALSE(CSharedRegistry::FindIndex(empty, keys[0], &index));
    EXPECT_EQ(index, 0u);
}

// The counters are shared by the singleton tests, so each of those resets them first. Plain ints
// are enough because a thread that attaches or detaches is joined before another one does so.
struct SCounted
{
    static inline int created = 0;
    static inline int destroyed = 0;
    int value = 0;
};
SCounted* MakeCounted()
{
    ++SCounted::created;
    return new SCounted{42};
}
void DestroyCounted(SCounted* p)
{
    ++SCounted::destroyed;
    delete p;
}

// Two singletons with one class symbol stand for the copies that two modules
// keep of the same engine code.
TEST(SharedSingleton, SharedAttachCreatesOneInstanceAcrossModules)
{
    SCounted::created = SCounted::destroyed = 0;
    CSharedThreadSingleton<SCounted> hostCopy(ZYR_SYM("TestSharedThing"));
    CSharedThreadSingleton<SCounted> pluginCopy(ZYR_SYM("TestSharedThing"));
    SCounted* first = hostCopy.Attach(1, MakeCounted);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(SCounted::created, 1);
    EXPECT_EQ(GetSharedRegistry()->FindPointer(ZYR_SYM("TestSharedThing"), 0), first);
    // The plug-in copy finds the published instance and adopts it without creating one.
    EXPECT_EQ(pluginCopy.Get(), first);
    EXPECT_EQ(pluginCopy.Attach(1, MakeCounted), first);
    EXPECT_EQ(SCounted::created, 1);

    // Another thread with an empty slot adopts the shared instance and keeps it in its slot.
    SCounted* seen = nullptr;
    std::thread([&] { seen = hostCopy.Get(); }).join();
    EXPECT_EQ(seen, first);

    // One Detach ends the instance for both copies, though each of them had attached: it is
    // destroyed and its registry entry cleared.
    hostCopy.Detach(DestroyCounted);
    EXPECT_EQ(SCounted::destroyed, 1);
    EXPECT_EQ(GetSharedRegistry()->FindPointer(ZYR_SYM("TestSharedThing"), 0), nullptr);
    EXPECT_EQ(hostCopy.Get(), nullptr);
}

TEST(SharedSingleton, PrivateAttachGivesEachThreadItsOwn)
{
    SCounted::created = SCounted::destroyed = 0;
    static CSharedThreadSingleton<SCounted> single(ZYR_SYM("TestPrivateThing"));
    // With 0 the instance belongs to the calling thread alone. mine is still alive when theirs is
    // made, so the addresses must differ; after the join theirs is only compared, since its own
    // thread has destroyed the object.
    SCounted* mine = single.Attach(0, MakeCounted);
    SCounted* theirs = nullptr;
    std::thread(
        [&]
        {
            theirs = single.Attach(0, MakeCounted);
            EXPECT_EQ(single.Get(), theirs);
            single.Detach(DestroyCounted);
            EXPECT_EQ(single.Get(), nullptr);
        })
        .join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(single.Get(), mine);
    single.Detach(DestroyCounted);
    EXPECT_EQ(SCounted::created, 2);
    EXPECT_EQ(SCounted::destroyed, 2);
}

TEST(SharedTlsSlot, ModulesAdoptThePublishedSlot)
{
    SSharedTlsSlot host = {}, plugin = {};
    int a = 1, b = 2;
    ASSERT_TRUE(PublishSharedTlsSlot(ZYR_SYM("TestSlotRecord"), &host, &a));
    EXPECT_EQ(host.useCount, 1u);
    EXPECT_EQ(GetSharedRegistry()->FindPointer(ZYR_SYM("TestSlotRecord"), 0), &host);
    // The first record is found under the symbol, so plugin takes over its slot index and the
    // count rises to 2. The value goes into that one slot, which is why host then reads &b.
    ASSERT_TRUE(PublishSharedTlsSlot(ZYR_SYM("TestSlotRecord"), &plugin, &b));
    EXPECT_EQ(plugin.slot, host.slot);
    EXPECT_EQ(plugin.useCount, 2u);
    EXPECT_EQ(GetSharedTlsValue(host), &b);
    // A second thread of the host keeps the same slot and its own value.
    void* other = &a;
    std::thread(
        [&]
        {
            EXPECT_EQ(GetSharedTlsValue(host), nullptr);
            PublishSharedTlsSlot(ZYR_SYM("TestSlotRecord"), &host, &a);
            other = GetSharedTlsValue(plugin);
        })
        .join();
    EXPECT_EQ(other, &a);
    EXPECT_EQ(GetSharedTlsValue(host), &b);
    // The registry holds the address of host, a local of this test, so the entry must go before
    // the function returns.
    GetSharedRegistry()->SetPointer(ZYR_SYM("TestSlotRecord"), 0, nullptr);
}
} // namespace
