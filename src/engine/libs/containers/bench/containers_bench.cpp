// Core containers measured against a named peer in the same run: symbol hashing against 64-bit
// FNV-1a, CArray against std::vector, the symbol-keyed maps against std::unordered_map and
// absl::flat_hash_map, and SortKeyValuePairs against std::sort.

#include "containers/array.h"
#include "containers/sort.h"
#include "containers/symbol64.h"
#include "containers/symbol_hash_table.h"
#include "containers/symbol_map.h"

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace NZyrEngine;

namespace
{
// ---- Hashing ---------------------------------------------------------------------------------

u64 Fnv1a64(const char* text)
{
    // The offset basis of 64-bit FNV-1a; the multiplier in the loop is the matching 64-bit prime,
    // so neither can be changed on its own.
    u64 h = 0xCBF29CE484222325ull;
    for (; *text != '\0'; ++text)
    {
        // The xor comes before the multiply, which is what separates FNV-1a from FNV-1. The cast
        // to u8 stops a signed char from sign-extending: 0x80 would otherwise enter the xor as
        // 0xFFFFFFFFFFFFFF80.
        h ^= static_cast<u8>(*text);
        h *= 0x100000001B3ull;
    }
    return h;
}

// 256 names of 8 to 24 characters, as engine objects and messages are named.
const std::vector<std::string>& ShortNames()
{
    // Built once, on the first call. Callers fetch the list before their timed loop, so generation
    // is not measured and both hash functions read the very same strings.
    static const std::vector<std::string> names = []
    {
        static const char* const kStems[] = {"Player", "cam_main",         "weapon_slot",  "Trigger_Volume_",
                                             "fx",     "AudioEmitterNode", "ui_menu_root", "Spawn"};
        std::vector<std::string> out;
        // A fixed seed gives the same numbers, and so the same names, on each run.
        std::mt19937 random(1);
        char name[64];
        for (u32 i = 0; i < 256; ++i)
        {
            // The tail "_xxxxxxxx" is 9 characters, so length - 9 is the stem and number alone,
            // and i % 10 gives back 0 to 9 characters of the tail. With number 12345, i = 0 keeps
            // 12 characters ("Player_12345") and i = 8 keeps 20 ("Player_12345_xxxxxxx"). The
            // longest text is 31 characters, so it fits the buffer; the shortest is 13, so the
            // minimum of 8 stays inside what was written.
            const int length = std::snprintf(name, sizeof(name), "%s_%u_xxxxxxxx", kStems[i % 8],
                                             static_cast<unsigned>(random() % 100000));
            // At least 8 characters (padded with x) and at most 24.
            const int keep = std::max(8, std::min(24, length - 9 + static_cast<int>(i % 10)));
            // The length is passed explicitly because the buffer's text usually runs on past the
            // part that is kept.
            out.emplace_back(name, static_cast<size_t>(keep));
        }
        return out;
    }();
    return names;
}

// A 256-byte path-like text.
const std::string& LongText()
{
    static const std::string text = []
    {
        std::string out;
        char part[64];
        // The running number keeps the parts from being identical. Parts 0 to 9 have 22 characters
        // and later ones 23, so the loop stops after 12 parts with 266 characters, and the resize
        // below cuts them to exactly 256.
        for (u32 i = 0; out.size() < 256; ++i)
        {
            std::snprintf(part, sizeof(part), "levels|forest_%u|Props|", i);
            out.append(part);
        }
        out.resize(256);
        return out;
    }();
    return text;
}

void BM_HashShort_CSymbol64(benchmark::State& state)
{
    const auto& names = ShortNames();
    u64 bytes = 0;
    for (const auto& name : names)
        bytes += name.size();
    // Timing covers only this loop, so the byte total is summed before it. One iteration hashes
    // the whole list, which is why the item and byte counts below are multiplied by its size.
    for (auto _ : state)
        for (const auto& name : names)
            benchmark::DoNotOptimize(CSymbol64::HashString(name.c_str()));
    state.SetItemsProcessed(state.iterations() * static_cast<i64>(names.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<i64>(bytes));
}
BENCHMARK(BM_HashShort_CSymbol64);

// The loop and counters must stay the same as in the CSymbol64 benchmark above, or the two rates
// no longer compare. Both functions get only a pointer, so finding the terminator is part of the
// measured work.
void BM_HashShort_Fnv1a(benchmark::State& state)
{
    const auto& names = ShortNames();
    u64 bytes = 0;
    for (const auto& name : names)
        bytes += name.size();
    for (auto _ : state)
        for (const auto& name : names)
            benchmark::DoNotOptimize(Fnv1a64(name.c_str()));
    state.SetItemsProcessed(state.iterations() * static_cast<i64>(names.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<i64>(bytes));
}
BENCHMARK(BM_HashShort_Fnv1a);

void BM_HashLong256_CSymbol64(benchmark::State& state)
{
    const char* text = LongText().c_str();
    for (auto _ : state)
    {
        // Makes the compiler assume that the text may have changed. Without it, the hash of an
        // unchanging string could be computed once and moved out of the loop.
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(CSymbol64::HashString(text));
    }
    state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_HashLong256_CSymbol64);

void BM_HashLong256_Fnv1a(benchmark::State& state)
{
    const char* text = LongText().c_str();
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(Fnv1a64(text));
    }
    state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_HashLong256_Fnv1a);

// ---- Arrays ----------------------------------------------------------------------------------

void BM_AppendU64_CArray(benchmark::State& state)
{
    const u64 n = static_cast<u64>(state.range(0));
    for (auto _ : state)
    {
        // Created inside the loop, so growing from empty and the destructor are timed too. With
        // the default grow step of 32 the capacity goes 32, 64, 128 and so on, which takes 6
        // growths for 1,024 elements.
        CArray<u64> array;
        // Each Add also checks whether its argument lies inside the array, since growing could
        // move it; that check is part of the cost per element.
        for (u64 i = 0; i < n; ++i)
            array.Add(i);
        benchmark::DoNotOptimize(array.Data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The elements take 8 KiB, 512 KiB and 8 MiB. The std::vector peer uses the same arguments so that
// the results pair up.
BENCHMARK(BM_AppendU64_CArray)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

void BM_AppendU64_StdVector(benchmark::State& state)
{
    const u64 n = static_cast<u64>(state.range(0));
    for (auto _ : state)
    {
        // No reserve call, so the vector's own growth is measured just as the array's is.
        std::vector<u64> vector;
        for (u64 i = 0; i < n; ++i)
            vector.push_back(i);
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendU64_StdVector)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

void BM_SumU64_CArray(benchmark::State& state)
{
    const u64 n = static_cast<u64>(state.range(0));
    // Filled before the timed loop, so only the walk over the elements is measured.
    CArray<u64> array;
    for (u64 i = 0; i < n; ++i)
        array.Add(i * 3);
    for (auto _ : state)
    {
        u64 sum = 0;
        // begin() and end() test for an empty array once; after that the walk uses plain pointers.
        for (const u64 value : array)
            sum += value;
        // Uses the sum, without which the compiler could drop the whole loop.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SumU64_CArray)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

void BM_SumU64_StdVector(benchmark::State& state)
{
    const u64 n = static_cast<u64>(state.range(0));
    std::vector<u64> vector;
    for (u64 i = 0; i < n; ++i)
        vector.push_back(i * 3);
    for (auto _ : state)
    {
        u64 sum = 0;
        for (const u64 value : vector)
            sum += value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SumU64_StdVector)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

// ---- Maps ------------------------------------------------------------------------------------

// The symbols of n generated names ("level_7|entity_1234"), in creation order, as engine tables are keyed.
std::vector<u64> SymbolKeys(u64 n)
{
    std::vector<u64> keys;
    keys.reserve(n);
    char name[64];
    for (u64 i = 0; i < n; ++i)
    {
        // The entity number is i itself, so no two texts are equal, while the level repeats every
        // 97 names: i = 100 gives "level_3|entity_100".
        std::snprintf(name, sizeof(name), "level_%llu|entity_%llu", static_cast<unsigned long long>(i % 97),
                      static_cast<unsigned long long>(i));
        // Only the hashes are kept, so the map benchmarks time the containers and not the hashing
        // of names.
        keys.push_back(CSymbol64::HashString(name));
    }
    return keys;
}

// Takes its own copy, so the caller's keys keep their creation order. Looking keys up in that
// order would favour containers that lay entries out as they were inserted. The fixed seed gives
// every map the same lookup order for a given size.
std::vector<u64> Shuffled(std::vector<u64> keys)
{
    std::mt19937_64 random(42);
    std::shuffle(keys.begin(), keys.end(), random);
    return keys;
}

// Shared by the find and insert benchmarks so that both build CSymbolHashTable with the same
// second parameter.
constexpr u32 kMapNodesPerPage = 256;

// Registers the three map sizes on a benchmark.
void MapSizes(benchmark::internal::Benchmark* bench)
{
    bench->Arg(1000)->Arg(10000)->Arg(60000);
}

void BM_MapFind_CSymbolHashTable(benchmark::State& state)
{
    const std::vector<u64> keys = SymbolKeys(static_cast<u64>(state.range(0)));
    // The key count is passed up front here, unlike in the insert benchmark, which passes 0.
    CSymbolHashTable<u64> table({static_cast<u32>(keys.size()), kMapNodesPerPage});
    for (u64 key : keys)
        *table.FindOrAdd(key) = key;
    const std::vector<u64> order = Shuffled(keys);
    for (auto _ : state)
    {
        u64 sum = 0;
        // The result is dereferenced unchecked, which holds only because each key in order was
        // added above. Only successful lookups are measured; adding absent keys would need a null
        // test.
        for (u64 key : order)
            sum += *table.Find(key);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapFind_CSymbolHashTable)->Apply(MapSizes);

void BM_MapFind_CSymbolMap(benchmark::State& state)
{
    const std::vector<u64> keys = SymbolKeys(static_cast<u64>(state.range(0)));
    CSymbolMap map;
    // The map takes signed keys; the cast keeps the bits, and the lookups below must cast the same
    // way.
    for (u64 key : keys)
        map.Add(static_cast<i64>(key), key);
    // Sorts before timing starts; otherwise the first lookup in the loop would pay for it.
    map.SortIfNeeded();
    const std::vector<u64> order = Shuffled(keys);
    for (auto _ : state)
    {
        u64 sum = 0;
        for (u64 key : order)
        {
            // Set afresh for each key so that no value carries over from the lookup before.
            u64 value = 0;
            map.Find(static_cast<i64>(key), &value);
            sum += value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapFind_CSymbolMap)->Apply(MapSizes);

void BM_MapFind_StdUnorderedMap(benchmark::State& state)
{
    const std::vector<u64> keys = SymbolKeys(static_cast<u64>(state.range(0)));
    std::unordered_map<u64, u64> map;
    for (u64 key : keys)
        map[key] = key;
    const std::vector<u64> order = Shuffled(keys);
    for (auto _ : state)
    {
        u64 sum = 0;
        // find is used because operator[] would insert a missing key. The iterator is not compared
        // with end(), since each key was stored above.
        for (u64 key : order)
            sum += map.find(key)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapFind_StdUnorderedMap)->Apply(MapSizes);

void BM_MapFind_AbslFlatHashMap(benchmark::State& state)
{
    const std::vector<u64> keys = SymbolKeys(static_cast<u64>(state.range(0)));
    absl::flat_hash_map<u64, u64> map;
    for (u64 key : keys)
        map[key] = key;
    const std::vector<u64> order = Shuffled(keys);
    for (auto _ : state)
    {
        u64 sum = 0;
        for (u64 key : order)
            sum += map.find(key)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapFind_AbslFlatHashMap)->Apply(MapSizes);

void BM_MapInsert_CSymbolHashTable(benchmark::State& state)
{
    const std::vector<u64> keys = SymbolKeys(static_cast<u64>(state.range(0)));
    for (auto _ : state)
    {
        // A new table per iteration, so construction, growth from a starting size of 0 and
        // destruction are all timed.
        CSymbolHashTable<u64> table({0, kMapNodesPerPage});
        for (u64 key : keys)
            *table.FindOrAdd(key) = key;
        benchmark::DoNotOptimize(table.Count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapInsert_CSymbolHashTable)->Apply(MapSizes);

// The sorted map's bulk path: append every pair, then the first lookup sorts once.
void BM_MapInsert_CSymbolMapAddThenSort(benchmark::State& state)
{
    const std::vector<u64> keys = SymbolKeys(static_cast<u64>(state.range(0)));
    for (auto _ : state)
    {
        CSymbolMap map;
        for (u64 key : keys)
            map.Add(static_cast<i64>(key), key);
        // This lookup is what triggers the sort; without it only the appends would be timed.
        // keys[0] exists because the smallest registered size is 1,000.
        benchmark::DoNotOptimize(map.Find(static_cast<i64>(keys[0]), nullptr));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapInsert_CSymbolMapAddThenSort)->Apply(MapSizes);

// The sorted map's incremental path: each Insert shifts the pairs above it (quadratic in total).
void BM_MapInsert_CSymbolMapInsert(benchmark::State& state)
{
    const std::vector<u64> keys = SymbolKeys(static_cast<u64>(state.range(0)));
    for (auto _ : state)
    {
        CSymbolMap map;
        // If the hashed keys fall evenly, insert number i shifts about i / 2 pairs, or n * n / 4
        // in total: some 900 million for 60,000 keys.
        for (u64 key : keys)
            map.Insert(static_cast<i64>(key), key);
        benchmark::DoNotOptimize(map.Count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapInsert_CSymbolMapInsert)->Apply(MapSizes);

void BM_MapInsert_StdUnorderedMap(benchmark::State& state)
{
    const std::vector<u64> keys = SymbolKeys(static_cast<u64>(state.range(0)));
    for (auto _ : state)
    {
        // Not reserved, so rehashing while it grows is timed, as growth is for the other maps.
        std::unordered_map<u64, u64> map;
        for (u64 key : keys)
            map[key] = key;
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapInsert_StdUnorderedMap)->Apply(MapSizes);

void BM_MapInsert_AbslFlatHashMap(benchmark::State& state)
{
    const std::vector<u64> keys = SymbolKeys(static_cast<u64>(state.range(0)));
    for (auto _ : state)
    {
        absl::flat_hash_map<u64, u64> map;
        for (u64 key : keys)
            map[key] = key;
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapInsert_AbslFlatHashMap)->Apply(MapSizes);

// ---- Sorting ---------------------------------------------------------------------------------

std::vector<SKeyValuePair> RandomPairs(u64 n)
{
    std::mt19937_64 random(9);
    std::vector<SKeyValuePair> pairs(n);
    // The cast turns about half of the random numbers into negative keys, so signed ordering is
    // exercised. The fixed seed gives both sorts the same input.
    for (u64 i = 0; i < n; ++i)
        pairs[i] = {static_cast<i64>(random()), i};
    return pairs;
}

void BM_SortPairs_SortKeyValuePairs(benchmark::State& state)
{
    const std::vector<SKeyValuePair> source = RandomPairs(static_cast<u64>(state.range(0)));
    // Sized once, so the copy in the loop reuses this storage.
    std::vector<SKeyValuePair> work(source.size());
    for (auto _ : state)
    {
        // Sorting is in place, so each iteration must restore the unsorted pairs, or all but the
        // first would time sorted input. The copy is kept out of the measured time.
        state.PauseTiming();
        work = source;
        state.ResumeTiming();
        SortKeyValuePairs(work.data(), work.size());
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortPairs_SortKeyValuePairs)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_SortPairs_StdSort(benchmark::State& state)
{
    const std::vector<SKeyValuePair> source = RandomPairs(static_cast<u64>(state.range(0)));
    std::vector<SKeyValuePair> work(source.size());
    for (auto _ : state)
    {
        state.PauseTiming();
        work = source;
        state.ResumeTiming();
        // Compares keys alone, so pairs with equal keys may end up in either order; std::sort is
        // not stable.
        std::sort(work.begin(), work.end(),
                  [](const SKeyValuePair& a, const SKeyValuePair& b) { return a.key < b.key; });
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortPairs_StdSort)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
} // namespace
