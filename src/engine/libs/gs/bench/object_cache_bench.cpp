// Device object cache hits (a sampler state, and a pixel shader taken and given back) at 1, 2 and 4 threads
// against a std::unordered_map under a std::mutex doing the same lookups; and the vertex-layout key of a full
// layout against a plain MurmurHash64A.
#include "gs/device_object_cache.h"
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs/platform/testing/test_shaders.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

using namespace NZyrEngine;

namespace
{
// Graphics on the null device, started once for the process, with one sampler and one pixel shader cached.
struct SStartedCache
{
    CGsNullPlatform platform;
    SGSamplerDesc sampler;
    // Default member initialisers run before the constructor body, so the blob is complete when
    // GetPixelShader reads it there.
    std::vector<u8> pixelBlob = WriteTestBlob(4, "bench_ps", kRedPixel);
    // Holds the shader taken by the constructor. Nothing here gives it back, so each timed take
    // and release runs on top of this one, as the baseline's count starts at 1.
    IGsShader* pixel = nullptr;
    bool ready = false;

    SStartedCache()
    {
        platform.AddAdapter("GPU", 0x10DE, 1);
        SetGraphicsPlatform(&platform);
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        u32 created = 0;
        // The && order matters: the cache is reached through gContext only once InitGraphicsSystem
        // has succeeded. If any step fails, ready stays false and the benchmarks skip themselves.
        ready = InitGraphicsSystem() == kOk && gContext.objectcache->GetSamplerState(sampler, nullptr) != nullptr &&
                gContext.objectcache->GetPixelShader(pixelBlob.data(), pixelBlob.size(), 7, &pixel, &created) == kOk;
    }
};

SStartedCache& Started()
{
    // The first thread to arrive builds the object while the others wait on the static's
    // initialisation. It is never deleted, so the platform outlives every benchmark thread.
    static SStartedCache* started = new SStartedCache;
    return *started;
}

// The baseline: the same tables as hash maps under one mutex.
struct SMutexCache
{
    std::mutex lock;
    std::unordered_map<u64, IGsState*> samplers;
    // Each value pairs the shader with its reference count.
    std::unordered_map<u32, std::pair<IGsShader*, u64>> shaders;
};

SMutexCache& Baseline()
{
    static SMutexCache* cache = [] {
        auto* made = new SMutexCache;
        // Both pointers are made-up values that are only copied, never dereferenced. The key is
        // that of a default descriptor, which is the one MutexMapSamplerHit looks up, so its
        // find() always succeeds.
        made->samplers[SGSamplerDesc().GetKey()] = reinterpret_cast<IGsState*>(0x1000);
        made->shaders[7] = {reinterpret_cast<IGsShader*>(0x2000), 1};
        return made;
    }();
    return *cache;
}

void CacheSamplerHit(benchmark::State& state)
{
    SStartedCache& started = Started();
    if (!started.ready)
    {
        state.SkipWithError("no null device");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(gContext.objectcache->GetSamplerState(started.sampler, nullptr));
}

void MutexMapSamplerHit(benchmark::State& state)
{
    SMutexCache& cache = Baseline();
    const SGSamplerDesc desc;
    for (auto _ : state)
    {
        // The key is computed before the lock is taken, so that threads contend only for the
        // lookup.
        const u64 key = desc.GetKey();
        std::lock_guard<std::mutex> hold(cache.lock);
        benchmark::DoNotOptimize(cache.samplers.find(key)->second);
    }
}

void CachePixelShaderHit(benchmark::State& state)
{
    SStartedCache& started = Started();
    if (!started.ready)
    {
        state.SkipWithError("no null device");
        return;
    }
    for (auto _ : state)
    {
        IGsShader* shader = nullptr;
        u32 created = 0;
        (void)gContext.objectcache->GetPixelShader(started.pixelBlob.data(), started.pixelBlob.size(), 7, &shader,
                                                   &created);
        // Gives back the shader under the same key, 7, that it was taken with, so the count does
        // not climb from one iteration to the next.
        gContext.objectcache->ReleaseShader(EGsStage::Pixel, 7, &shader);
        benchmark::DoNotOptimize(shader);
    }
}

void MutexMapPixelShaderHit(benchmark::State& state)
{
    SMutexCache& cache = Baseline();
    for (auto _ : state)
    {
        IGsShader* shader = nullptr;
        {
            // Taking and giving back lock separately, to match the two calls made on the cache.
            // With four threads the count moves between 1 and 5 and the entry is never erased.
            std::lock_guard<std::mutex> hold(cache.lock);
            auto& entry = cache.shaders.find(7)->second;
            ++entry.second;
            shader = entry.first;
        }
        {
            std::lock_guard<std::mutex> hold(cache.lock);
            --cache.shaders.find(7)->second.second;
        }
        benchmark::DoNotOptimize(shader);
    }
}

// MurmurHash64A as published, reading each block with memcpy.
u64 ReferenceMurmurHash64A(const void* key, u64 len, u64 seed)
{
    const u64 m = 0xc6a4a7935bd1e995ull;
    const int r = 47;
    u64 h = seed ^ (len * m);
    const u8* data = static_cast<const u8*>(key);
    // Rounds down to whole 8-byte blocks: a length of 20 gives 16 bytes to the loop and leaves 4
    // for the switch.
    const u8* end = data + (len / 8) * 8;
    while (data != end)
    {
        u64 k = 0;
        std::memcpy(&k, data, 8);
        data += 8;
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    // Each case falls through to the lower bytes. With 3 bytes left, data[2], data[1] and data[0]
    // are mixed in, then one multiply follows; with none left, even that multiply is skipped.
    switch (len & 7)
    {
    case 7:
        h ^= u64(data[6]) << 48;
        [[fallthrough]];
    case 6:
        h ^= u64(data[5]) << 40;
        [[fallthrough]];
    case 5:
        h ^= u64(data[4]) << 32;
        [[fallthrough]];
    case 4:
        h ^= u64(data[3]) << 24;
        [[fallthrough]];
    case 3:
        h ^= u64(data[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= u64(data[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= u64(data[0]);
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

// Fills the layout to its element limit, which makes the key's hash input as long as it can be.
SGVertexLayout FullLayout()
{
    SGVertexLayout layout;
    for (u32 i = 0; i < kVertexLayoutMaxElements; ++i)
        layout.AddElement(kVertexTexCoord, kVertexFormatHalf, 2, i, i % 4, 0);
    return layout;
}

void LayoutKey(benchmark::State& state)
{
    SGVertexLayout layout = FullLayout();
    for (auto _ : state)
    {
        // Passing the address out makes the compiler assume the layout may have changed, so the
        // key cannot be computed once and reused.
        benchmark::DoNotOptimize(&layout);
        benchmark::DoNotOptimize(layout.GetKey());
    }
}

void ReferenceLayoutHash(benchmark::State& state)
{
    SGVertexLayout layout = FullLayout();
    // The comparison is fair only if both hash the same bytes: 8 per element, seed 0. After
    // SkipWithError the timed loop runs no iterations, so no return is needed.
    if (ReferenceMurmurHash64A(layout.elements, layout.count * 8, 0) != layout.GetKey())
        state.SkipWithError("the two hashes differ");
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(&layout);
        benchmark::DoNotOptimize(ReferenceMurmurHash64A(layout.elements, layout.count * 8, 0));
    }
}
} // namespace

// Wall-clock time is used because threads waiting on a lock burn little CPU time, which would hide
// the contention.
BENCHMARK(CacheSamplerHit)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(MutexMapSamplerHit)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(CachePixelShaderHit)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(MutexMapPixelShaderHit)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(LayoutKey);
BENCHMARK(ReferenceLayoutHash);
