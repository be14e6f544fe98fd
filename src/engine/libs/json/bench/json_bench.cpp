// Loading a JSON file through the database against reading it and calling a
// bare json_loadb, on the C runtime heap and on the JSON fast heap, and against
// the other packaged parsers (RapidJSON's DOM, simdjson's DOM with a reused
// parser); and one read by path against the same read by precomputed path
// symbol and against raw json_object_get calls.
#include "memory/allocator_set.h"
#include "json/json.h"

#include <benchmark/benchmark.h>
#include <jansson.h>
#if defined(ZYR_HAVE_RAPIDJSON)
#include <rapidjson/document.h>
#endif
#if defined(ZYR_HAVE_SIMDJSON)
#include <simdjson.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A configuration-like document of about 250 KB: many small objects with keys, numbers, strings and arrays.
std::string SampleDocument()
{
    std::string text = "{\n  \"version\": 3,\n  \"entries\": {\n";
    for (int i = 0; i < 1500; ++i)
    {
        char entry[256];
        std::snprintf(entry, sizeof(entry),
                      "    \"entry_%d\": {\"name\": \"object number %d\", \"value\": %d, \"scale\": %d.25, "
                      "\"flags\": [true, false, null], \"colour\": [%d, %d, %d, 255]}%s\n",
                      i, i, i * 7, i % 10, i % 256, (i * 3) % 256, (i * 5) % 256, i + 1 < 1500 ? "," : "");
        text += entry;
    }
    text += "  }\n}\n";
    return text;
}

// The sample document in a temporary file for the life of the process.
const std::string& SampleFile()
{
    struct SFile
    {
        std::string path;
        SFile()
        {
            char pattern[] = "/tmp/zyr_json_bench_XXXXXX";
            const int fd = ::mkstemp(pattern);
            path = pattern;
            const std::string text = SampleDocument();
            if (fd >= 0)
            {
                (void)!::write(fd, text.data(), text.size());
                ::close(fd);
            }
        }
        ~SFile() { std::remove(path.c_str()); }
    };
    static SFile file;
    return file.path;
}

std::vector<char> ReadWhole(const std::string& path)
{
    std::vector<char> bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb"))
    {
        std::fseek(file, 0, SEEK_END);
        bytes.resize(static_cast<size_t>(std::ftell(file)));
        std::fseek(file, 0, SEEK_SET);
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
        std::fclose(file);
    }
    return bytes;
}

// The engine's JSON heap for the life of the scope (range 1), or the C runtime heap (range 0).
class CHeapChoice
{
public:
    explicit CHeapChoice(i64 fastHeap) : m_installed(fastHeap != 0)
    {
        static constexpr u64 kCounts[6] = {120000, 64000, 16000, 4096, 2048, 1024};
        if (m_installed && CJson::InstallHeap(1, 5, 10, kCounts, GetStandardAllocator(0), 0) != kOk)
            std::abort();
    }
    ~CHeapChoice()
    {
        if (m_installed && CJson::ReleaseHeap() != kOk)
            std::abort();
    }

private:
    bool m_installed;
};

void BM_LoadFileDatabase(benchmark::State& state)
{
    const std::string& path = SampleFile();
    CHeapChoice heap(state.range(0));
    for (auto _ : state)
    {
        CJson db;
        if (db.LoadFile(path.c_str(), 0) != kOk)
        {
            state.SkipWithError("LoadFile failed");
            return;
        }
        benchmark::DoNotOptimize(db.root);
    }
}

void BM_LoadFileDatabaseStripped(benchmark::State& state)
{
    const std::string& path = SampleFile();
    CHeapChoice heap(state.range(0));
    for (auto _ : state)
    {
        CJson db;
        if (db.LoadFile(path.c_str(), 1) != kOk)
        {
            state.SkipWithError("LoadFile failed");
            return;
        }
        benchmark::DoNotOptimize(db.root);
    }
}

void BM_LoadFileBareJansson(benchmark::State& state)
{
    const std::string& path = SampleFile();
    CHeapChoice heap(state.range(0));
    for (auto _ : state)
    {
        const std::vector<char> bytes = ReadWhole(path);
        json_error_t error;
        json_t* root = json_loadb(bytes.data(), bytes.size(), JSON_REJECT_DUPLICATES, &error);
        if (root == nullptr)
        {
            state.SkipWithError("json_loadb failed");
            return;
        }
        benchmark::DoNotOptimize(root);
        json_decref(root);
    }
}

#if defined(ZYR_HAVE_RAPIDJSON)
// RapidJSON's DOM over the whole file (its default allocator; duplicate keys are not rejected).
void BM_LoadFileRapidJson(benchmark::State& state)
{
    const std::string& path = SampleFile();
    for (auto _ : state)
    {
        const std::vector<char> bytes = ReadWhole(path);
        rapidjson::Document document;
        document.Parse(bytes.data(), bytes.size());
        if (document.HasParseError() || !document.IsObject())
        {
            state.SkipWithError("RapidJSON parse failed");
            return;
        }
        benchmark::DoNotOptimize(document.MemberCount());
    }
}
#endif

#if defined(ZYR_HAVE_SIMDJSON)
// simdjson's DOM as it is meant to be used: one parser kept across loads, which reuses its buffers.
void BM_LoadFileSimdjson(benchmark::State& state)
{
    const std::string& path = SampleFile();
    simdjson::dom::parser parser;
    for (auto _ : state)
    {
        simdjson::dom::element root;
        if (parser.load(path).get(root) != simdjson::SUCCESS || !root.is_object())
        {
            state.SkipWithError("simdjson load failed");
            return;
        }
        benchmark::DoNotOptimize(root);
    }
}
#endif

// The sample document in tree mode and in cached mode, for the read benchmarks.
struct SReadSetUp
{
    CJson db;
    CJson cached;
    SReadSetUp()
    {
        const std::string text = SampleDocument();
        if (db.ParseText(text.data(), text.size()) != kOk || cached.ParseText(text.data(), text.size()) != kOk ||
            cached.BuildCache() != kOk)
            std::abort();
    }
};

void BM_GetIntByPath(benchmark::State& state)
{
    SReadSetUp setUp;
    const CJson& db = setUp.db;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.GetInt("entries|entry_1234|colour[2]", -1));
}

void BM_GetIntByPathCached(benchmark::State& state)
{
    SReadSetUp setUp;
    const CJson& db = setUp.cached;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.GetInt("entries|entry_1234|colour[2]", -1));
}

void BM_GetCachedInt(benchmark::State& state)
{
    SReadSetUp setUp;
    const CJson& db = setUp.cached;
    const CSymbol64 symbol = CJson::PathSymbol("entries|entry_1234|colour[2]");
    for (auto _ : state)
        benchmark::DoNotOptimize(db.GetCachedInt(symbol, -1));
}

void BM_RawJsonObjectGet(benchmark::State& state)
{
    SReadSetUp setUp;
    json_t* root = setUp.db.root;
    for (auto _ : state)
    {
        json_t* entries = json_object_get(root, "entries");
        json_t* entry = json_object_get(entries, "entry_1234");
        json_t* colour = json_object_get(entry, "colour");
        benchmark::DoNotOptimize(json_integer_value(json_array_get(colour, 2)));
    }
}
} // namespace

BENCHMARK(BM_LoadFileDatabase)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadFileBareJansson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadFileDatabaseStripped)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
#if defined(ZYR_HAVE_RAPIDJSON)
BENCHMARK(BM_LoadFileRapidJson)->Unit(benchmark::kMicrosecond);
#endif
#if defined(ZYR_HAVE_SIMDJSON)
BENCHMARK(BM_LoadFileSimdjson)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_GetIntByPath);
BENCHMARK(BM_GetIntByPathCached);
BENCHMARK(BM_GetCachedInt);
BENCHMARK(BM_RawJsonObjectGet);
