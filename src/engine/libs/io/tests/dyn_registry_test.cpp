/*
 * Checks the table of dynamic kinds and the two shared, use-counted objects around it, the kind
 * registry and the selector environment. The map tests work on local objects and cover sort order,
 * registration counts and concurrent use. The registry tests acquire and release process-wide
 * state: the first acquisition creates the object and publishes it in the shared registry, later
 * ones only raise the use count, and the last release takes it away again. Acquisitions and
 * releases must therefore balance, or the next test starts with the wrong counts.
 */
#include "containers/shared_registry.h"
#include "io/dyn_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Derives the name symbol from the class symbol so that a lookup can prove it returned the right
// entry: class 4 gives 4 ^ 0xFF = 251.
SDynKindEntry Kind(u64 classSymbol, u64 size = 4)
{
    return {CSymbol64(classSymbol), CSymbol64(classSymbol ^ 0xFF), size, 1, 0};
}

TEST(DynFuncMap, EntriesStaySortedBySignedClassSymbol)
{
    CDynFuncMap map;
    // Symbols with the top bit set are negative and sort first.
    const std::vector<u64> symbols = {5, 0x8000000000000001ull, 3, ~0ull, 0x7FFFFFFFFFFFFFFFull, 0, 4};
    for (u64 symbol : symbols)
        ASSERT_TRUE(map.Register(Kind(symbol)));
    ASSERT_EQ(map.GetKindCount(), symbols.size());
    // Strictly less, so the loop also rules out duplicate class symbols.
    for (u64 i = 1; i < map.entries.Count(); ++i)
        EXPECT_LT(map.entries[i - 1].classSymbol.Signed(), map.entries[i].classSymbol.Signed()) << i;
    // Read as signed, this value is the lowest in the list, and ~0 is -1, which puts it just
    // before 0.
    EXPECT_EQ(map.entries[0].classSymbol.Value(), 0x8000000000000001ull);
    EXPECT_EQ(map.entries[1].classSymbol.Value(), ~0ull);

    SDynKindEntry found{};
    ASSERT_TRUE(map.Find(CSymbol64(4), &found));
    EXPECT_EQ(found.nameSymbol.Value(), 4u ^ 0xFF);
    EXPECT_EQ(found.registrations, 1);
    EXPECT_FALSE(map.Find(CSymbol64(6), &found));
}

TEST(DynFuncMap, RegistrationsAreCountedAndTheLastOneRemovesTheKind)
{
    CDynFuncMap map;
    ASSERT_TRUE(map.Register(Kind(10)));
    ASSERT_TRUE(map.Register(Kind(20)));
    // Same class symbol as the first entry but a different size, to tell counting from replacing.
    ASSERT_TRUE(map.Register(Kind(10, 99)));
    ASSERT_EQ(map.GetKindCount(), 2u);
    EXPECT_EQ(map.entries[0].registrations, 2);
    // A second registration counts; it does not replace the entry.
    EXPECT_EQ(map.entries[0].instanceSize, 4u);

    // Two registrations need two removals; this one only lowers the count from 2 to 1.
    map.Unregister(CSymbol64(10));
    SDynKindEntry found{};
    ASSERT_TRUE(map.Find(CSymbol64(10), &found));
    EXPECT_EQ(found.registrations, 1);
    map.Unregister(CSymbol64(10));
    EXPECT_FALSE(map.Find(CSymbol64(10), &found));
    ASSERT_EQ(map.GetKindCount(), 1u);
    EXPECT_EQ(map.entries[0].classSymbol.Value(), 20u);

    // Unknown kinds change nothing.
    map.Unregister(CSymbol64(30));
    EXPECT_EQ(map.GetKindCount(), 1u);
}

TEST(DynFuncMap, ConcurrentRegistrationsAreAllKept)
{
    CDynFuncMap map;
    std::vector<std::thread> threads;
    for (u64 t = 0; t < 4; ++t)
        threads.emplace_back(
            [&map, t]
            {
                for (u64 i = 0; i < 200; ++i)
                {
                    // The four threads all register the same 200 symbols here, so each of these
                    // ends with a count of 4.
                    map.Register(Kind(i * 7919 + 1));
                    // One symbol per thread, registered 200 times. None of them equals a shared
                    // symbol, as the multiples of 7919 step from 997794 to 1005713 around this
                    // range.
                    map.Register(Kind(1000000 + t));
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    // 200 shared symbols plus 4 symbols of single threads.
    EXPECT_EQ(map.GetKindCount(), 204u);
    SDynKindEntry found{};
    ASSERT_TRUE(map.Find(CSymbol64(1), &found));
    EXPECT_EQ(found.registrations, 4);
    ASSERT_TRUE(map.Find(CSymbol64(1000002), &found));
    EXPECT_EQ(found.registrations, 200);
}

struct SBuiltIn
{
    const char* className;
    const char* name;
    u64 size;
};

// Expected class name, type name and instance size of the kinds that the first acquisition
// registers; the names are hashed at run time for the lookup.
constexpr SBuiltIn kBuiltIns[] = {
    {"CDynBase", "DynBase", 1},
    {"CDynFixed", "Fixed", 1},
    {"CDynStruct", "DynStruct", 8},
    {"CDynList", "DynList", 8},
    {"CDynArray", "DynArray", 16},
    {"CDynDataRoot", "DynDataRoot", 16},
    {"CDynTypeNameArray", "DynTypeNameArray", 16},
    {"CDynTypeName", "DynTypeName", 24},
};

TEST(DynRegistry, AcquireRegistersTheBuiltInKindsAndTheLastReleaseRemovesTheRegistry)
{
    // The exact counts below hold only if nothing else in the process still holds the registry.
    ASSERT_EQ(GetDynRegistry(), nullptr) << "an earlier test left the registry behind";
    AcquireDynRegistry();
    CDynFuncMap* registry = GetDynRegistry();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(GetSharedRegistry()->FindPointer(ZYR_SYM("CDynFuncMap"), 0), registry);
    EXPECT_EQ(registry->useCount.load(), 1u);
    ASSERT_EQ(registry->GetKindCount(), 8u);
    for (const SBuiltIn& kind : kBuiltIns)
    {
        SDynKindEntry entry{};
        ASSERT_TRUE(registry->Find(CSymbol64(CSymbol64::HashString(kind.className)), &entry)) << kind.className;
        EXPECT_EQ(entry.nameSymbol.Value(), CSymbol64::HashString(kind.name)) << kind.className;
        EXPECT_EQ(entry.instanceSize, kind.size) << kind.className;
        EXPECT_EQ(entry.registrations, 1) << kind.className;
        EXPECT_EQ(entry.reserved, 0u) << kind.className;
    }

    // A second acquisition only counts; the kinds are not registered twice.
    AcquireDynRegistry();
    EXPECT_EQ(GetDynRegistry(), registry);
    EXPECT_EQ(registry->useCount.load(), 2u);
    SDynKindEntry entry{};
    ASSERT_TRUE(registry->Find(ZYR_SYM("CDynArray"), &entry));
    EXPECT_EQ(entry.registrations, 1);

    // Other threads find the same registry through the shared registry.
    CDynFuncMap* seen = nullptr;
    // The temporary thread is joined within this statement, so the result can be read right after
    // it.
    std::thread([&seen] { seen = GetDynRegistry(); }).join();
    EXPECT_EQ(seen, registry);

    // A module's own kind is registered next to the built-in ones.
    EXPECT_TRUE(RegisterDynKind({ZYR_SYM("CModuleKind"), ZYR_SYM("ModuleKind"), 12, 1, 0}));
    // Eight built-in kinds plus the module's one.
    EXPECT_EQ(registry->GetKindCount(), 9u);
    UnregisterDynKind(ZYR_SYM("CModuleKind"));
    EXPECT_EQ(registry->GetKindCount(), 8u);

    ReleaseDynRegistry();
    EXPECT_EQ(GetDynRegistry(), registry);
    EXPECT_EQ(registry->useCount.load(), 1u);
    // This release brings the use count to 0, so from here the saved pointer must not be
    // dereferenced.
    ReleaseDynRegistry();
    EXPECT_EQ(GetDynRegistry(), nullptr);
    EXPECT_EQ(GetSharedRegistry()->FindPointer(ZYR_SYM("CDynFuncMap"), 0), nullptr);

    // Without a registry the calls do nothing.
    ReleaseDynRegistry();
    EXPECT_FALSE(RegisterDynKind({ZYR_SYM("CModuleKind"), ZYR_SYM("ModuleKind"), 12, 1, 0}));
    UnregisterDynKind(ZYR_SYM("CModuleKind"));
}

TEST(DynRegistry, SelectorEnvironmentIsSharedAndCounted)
{
    // As with the kind registry, the counts start from a state in which nobody holds the
    // environment.
    ASSERT_EQ(GetSelectorEnv(), nullptr);
    AcquireSelectorEnv();
    SSelectorEnvData* env = GetSelectorEnv();
    ASSERT_NE(env, nullptr);
    // A new environment has no recorder; whoever wants offsets recorded sets the target.
    EXPECT_EQ(env->target, nullptr);
    EXPECT_EQ(env->useCount.load(), 1u);
    EXPECT_EQ(GetSharedRegistry()->FindPointer(ZYR_SYM("SSelectorEnvData"), 0), env);

    AcquireSelectorEnv();
    EXPECT_EQ(env->useCount.load(), 2u);
    ReleaseSelectorEnv();
    EXPECT_EQ(GetSelectorEnv(), env);
    ReleaseSelectorEnv();
    EXPECT_EQ(GetSelectorEnv(), nullptr);
    EXPECT_EQ(GetSharedRegistry()->FindPointer(ZYR_SYM("SSelectorEnvData"), 0), nullptr);
    // One release more than there were acquisitions has no effect.
    ReleaseSelectorEnv();
}
} // namespace
} // namespace NZyrEngine
