// Archive benchmarks: completing an archive of 10,000 assets with fix-ups and
// two dependencies against making the same assets from loose files, and the
// merged lookup against std::unordered_map.
#include "archive/archive.h"
#include "archive/archive_loader.h"
#include "containers/error_db.h"
#include "containers/fixed_string.h"
#include "io/mem_stream.h"
#include "io/streaming_io.h"
#include "os/path_db.h"
#include "resource/asset_types.h"
#include "resource/factory_installer.h"
#include "resource/file_resource_table.h"
#include "resource/resource_context.h"
#include "resource/resource_loader.h"
#include "tools/archive_writer/archive_writer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace NZyrEngine
{
// A resource that maps its primary data in place.
class CBenchResource : public CResource
{
    ZYR_PRESENCE_TYPE(CBenchResource, CResource, false, "CBenchResource")
    ZYR_RESOURCE_ASSET_TYPES(3, kAssetMaskPrimary)

public:
    explicit CBenchResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    // Only drops the pointer: data was mapped from the stream in Load, and the resource doesn't
    // free it.
    void Unload() override { data = nullptr; }
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override
    {
        // An empty asset succeeds without mapping anything, so data stays as it was.
        const u64 size = streams[0].GetSize();
        return size != 0 ? streams[0].Map(&data, size) : kOk;
    }

    void* data = nullptr;
};

ZYR_PRESENCE_TYPE_DEFINE(CBenchResource)

namespace
{
// Stops the benchmark program when setting up its data fails: every figure after it would be meaningless.
void Require(ErrCode code, const char* what)
{
    if (code == kOk)
        return;
    std::fprintf(stderr, "archive_bench: %s failed\n", what);
    std::abort();
}

constexpr u32 kMainAssets = 10000;
// With 100 assets in each dependency and 10,000 in main, each dependency asset is the target of
// 100 fix-ups.
constexpr u32 kDependencyAssets = 100;
// The fix-ups write 8-byte pointers at offsets 0, 8 and 16, so an asset needs at least 24 bytes.
constexpr u64 kAssetBytes = 64;

// The world of the benchmarks, set up once: a scratch data root with the three archives and the loose files of the
// main archive's assets, the path database, factories, a file resource table, a streaming processor and a loader.
class CBenchWorld
{
public:
    // The order matters: the path database and the factory registry are published before the
    // classes register, and the streaming processor is started before the loader is built on it.
    // The destructor undoes the steps in reverse.
    CBenchWorld()
    {
        CreateThreadErrorDb();
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array, not a
        // pointer to a literal.
        char pattern[] = "/tmp/zyr_arc_bench_XXXXXX";
        root = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        CopyString512(db.roots[kRootDataWin7], (root + "/win7").c_str());
        CopyString512(db.roots[kRootNetCacheWin7], (root + "/netcache/win7").c_str());
        SetPathDb(&db);
        SetFactoryRegistry(&registry);
        InstallArchiveResource();
        installer = new CFactoryInstaller<CBenchResource>();
        RegisterResourceAssetTypes<CBenchResource>();
        table = new CFileResourceTable();
        SetDefaultResourceTable(table);
        SetCurrentResourceTable(table);
        Require(streaming.Init(nullptr, nullptr), "starting the streaming processor");
        loader = new CArchiveLoader(&streaming);
        SetArchiveLoader(loader);
        WriteData();
    }
    ~CBenchWorld()
    {
        // The loader goes first because it was built on the streaming processor, which is shut
        // down right after it.
        SetArchiveLoader(nullptr);
        delete loader;
        streaming.Shutdown();
        SetCurrentResourceTable(nullptr);
        SetDefaultResourceTable(nullptr);
        delete table;
        UnregisterResourceAssetTypes<CBenchResource>();
        delete installer;
        UninstallArchiveResource();
        SetFactoryRegistry(nullptr);
        SetPathDb(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        ReleaseThreadErrorDb();
    }

    static u64 AssetSymbol(const char* archive, u32 index)
    {
        // AssetSymbol("dep1", 7) is the symbol of "dep1/7"; the archive's name in front gives the
        // same index a different text in each archive.
        return WriterSymbol((std::string(archive) + "/" + std::to_string(index)).c_str());
    }

    // Puts the same type, symbol and bytes into main and into a loose file for each asset, so that
    // both loading benchmarks work on equal content. The symbols are also kept in keys, from which
    // BM_LoadLooseFiles requests them.
    void WriteData()
    {
        const u64 type = CBenchResource::GetFileTypeOf(0).Value();
        std::vector<u8> bytes(kAssetBytes, 0x5A);
        for (const char* name : {"dep1", "dep2"})
        {
            CArchiveWriter writer;
            for (u32 i = 0; i < kDependencyAssets; ++i)
                Require(writer.AddAsset(0, type, AssetSymbol(name, i), bytes.data(), bytes.size()), "adding an asset");
            Write(name, writer);
        }
        CArchiveWriter main;
        main.AddDependency(WriterSymbol("dep1"));
        main.AddDependency(WriterSymbol("dep2"));
        for (u32 i = 0; i < kMainAssets; ++i)
        {
            const u64 symbol = AssetSymbol("main", i);
            Require(main.AddAsset(0, type, symbol, bytes.data(), bytes.size()), "adding an asset");
            keys.push_back(symbol);
            Require(WriteLooseAsset(root, 0, type, CBenchResource::kAssetVersion, symbol, bytes.data(), bytes.size()),
                    "writing a loose asset");
            // Every asset points into itself, into the next asset and into one asset of each dependency.
            main.AddFixup({0, type, symbol, 0, 0, type, AssetSymbol("main", (i + 1) % kMainAssets), 8});
            // For example, asset 250 holds a pointer 8 bytes into main/251 at offset 0, one to the
            // start of dep1/50 at offset 8 and one 4 bytes into dep2/50 at offset 16. The last
            // asset, 9999, wraps round to main/0.
            main.AddFixup({0, type, symbol, 8, 0, type, AssetSymbol("dep1", i % kDependencyAssets), 0});
            main.AddFixup({0, type, symbol, 16, 0, type, AssetSymbol("dep2", i % kDependencyAssets), 4});
        }
        Write("main", main);
    }

    void Write(const char* name, const CArchiveWriter& writer)
    {
        std::vector<u8> primary;
        std::vector<u8> gpu;
        Require(writer.Build(&primary, &gpu), "building an archive");
        Require(WriteArchiveFiles(root, WriterSymbol(name), primary, gpu), "writing an archive");
    }

    std::string root;
    CPathDb db;
    CFactoryRegistry registry;
    CFactoryInstaller<CBenchResource>* installer = nullptr;
    CFileResourceTable* table = nullptr;
    CStreamingIOProcessor streaming;
    CArchiveLoader* loader = nullptr;
    std::vector<u64> keys;
};

CBenchWorld& World()
{
    // Built by the first benchmark that asks for it, before its timed loop, and shared with the
    // other one. It is destroyed when the program exits, which removes the scratch data.
    static CBenchWorld world;
    return world;
}

void BM_CompleteArchive(benchmark::State& state)
{
    CBenchWorld& world = World();
    for (auto _ : state)
    {
        // Load and unload are both timed. The unload gives back the only reference, so the next
        // iteration has to read the archive and its dependencies again instead of finding them
        // present.
        CArchiveResource* archive = nullptr;
        if (world.loader->RequestArchiveAndWait(CSymbol64(WriterSymbol("main")), nullptr, &archive) != kOk)
        {
            state.SkipWithError("the archive did not load");
            return;
        }
        if (world.loader->ArchiveUnload(archive, false) != kOk)
        {
            state.SkipWithError("the archive did not unload");
            return;
        }
    }
    // Counts main's assets alone: the 200 assets of the two dependencies are loaded in the same
    // time but don't enter the items per second.
    state.SetItemsProcessed(state.iterations() * kMainAssets);
}
BENCHMARK(BM_CompleteArchive)->Unit(benchmark::kMillisecond);

void BM_LoadLooseFiles(benchmark::State& state)
{
    CBenchWorld& world = World();
    const SAssetTypes types = MakeAssetTypes(CBenchResource::kTypeSymbol, kAssetMaskPrimary);
    // One slot per asset, allocated outside the timed loop. All 10,000 resources are held at once
    // before the first is released, as they are when an archive holds them.
    std::vector<CResource*> resources(world.keys.size());
    for (auto _ : state)
    {
        for (u64 i = 0; i < world.keys.size(); ++i)
            if (CResourceLoader::Acquire(&resources[i], {CBenchResource::kTypeSymbol, CSymbol64(world.keys[i])}, types,
                                         nullptr) != kOk)
            {
                state.SkipWithError("a loose asset did not load");
                return;
            }
        for (CResource* resource : resources)
            if (CResourceLoader::Release(resource) != kOk)
            {
                state.SkipWithError("a loose asset was not released");
                return;
            }
    }
    state.SetItemsProcessed(state.iterations() * kMainAssets);
}
BENCHMARK(BM_LoadLooseFiles)->Unit(benchmark::kMillisecond);

// The key of the comparison map: std::unordered_map needs equality beside the hash to tell apart
// keys that fall into one bucket.
struct SLookupKey
{
    u64 type;
    u64 asset;
    bool operator==(const SLookupKey& other) const = default;
};

struct SLookupKeyHash
{
    // The unsigned arithmetic may wrap around, and equal hashes cost only time, since operator==
    // decides.
    size_t operator()(const SLookupKey& key) const { return std::hash<u64>()(key.type * 31 + key.asset); }
};

// A merged table of 10,200 entries over three types, and the keys looked up in random order.
struct SLookupData
{
    SLookupData()
    {
        // The fixed seed gives each run of the program the same entries and the same query order,
        // so that figures can be compared between runs.
        std::mt19937_64 random(7);
        const u64 types[3] = {random(), random(), random()};
        for (u64 i = 0; i < kMainAssets + 2 * kDependencyAssets; ++i)
        {
            // The types take turns, which gives 10,200 / 3 = 3,400 entries to each. The number i
            // is stored both here and in the map.
            const SArchiveLookupEntry entry = {types[i % 3], random(), i};
            archive.mergedLookup.Add(entry);
            map.emplace(SLookupKey{entry.type, entry.symbol}, i);
            queries.push_back({entry.type, entry.symbol});
        }
        // The lookup table has to be ordered by type and then by symbol, both compared as signed
        // numbers: a symbol with its top bit set counts as negative and comes before 0. The
        // entries were added in random order, so they are sorted before the first lookup.
        std::sort(archive.mergedLookup.begin(), archive.mergedLookup.end(),
                  [](const SArchiveLookupEntry& a, const SArchiveLookupEntry& b)
                  {
                      return static_cast<i64>(a.type) < static_cast<i64>(b.type) ||
                             (a.type == b.type && static_cast<i64>(a.symbol) < static_cast<i64>(b.symbol));
                  });
        // Shuffling keeps the queries from following the order in which the map was filled.
        std::shuffle(queries.begin(), queries.end(), random);
    }

    CArchive archive;
    std::unordered_map<SLookupKey, u64, SLookupKeyHash> map;
    std::vector<SLookupKey> queries;
};

SLookupData& Lookups()
{
    // Both lookup benchmarks share this data, built once outside their timed loops.
    static SLookupData data;
    return data;
}

void BM_MergedLookup(benchmark::State& state)
{
    SLookupData& data = Lookups();
    for (auto _ : state)
    {
        // The results are summed and handed to DoNotOptimize, since the compiler could otherwise
        // drop lookups whose results nobody uses.
        u64 sum = 0;
        for (const SLookupKey& key : data.queries)
            sum += static_cast<u64>(data.archive.FindMerged(key.type, key.asset));
        benchmark::DoNotOptimize(sum);
    }
    // One iteration looks up all 10,200 keys, so the items are single lookups. Every key is in the
    // table: misses are not measured.
    state.SetItemsProcessed(state.iterations() * data.queries.size());
}
BENCHMARK(BM_MergedLookup);

void BM_UnorderedMapLookup(benchmark::State& state)
{
    SLookupData& data = Lookups();
    for (auto _ : state)
    {
        u64 sum = 0;
        // The iterator is used without a check against end(), because each query's key was put
        // into the map when the data was built.
        for (const SLookupKey& key : data.queries)
            sum += data.map.find(key)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * data.queries.size());
}
BENCHMARK(BM_UnorderedMapLookup);
} // namespace
} // namespace NZyrEngine
