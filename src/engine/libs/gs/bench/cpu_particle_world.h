/*
 * Builds one particle system definition in memory as raw bytes, fills 500 systems from it and
 * steps them all by a fixed 0.016 per run. The source owns the bytes, and every system is bound to
 * that same source, so it has to outlive them. Constructing the world performs the first update of
 * each system and checks that its burst happened, so that later runs start from full systems.
 * Those runs split the systems between threads by index.
 */
#pragma once

// A million CPU particles for the benchmarks: 500 particle systems of 2,000 long-lived particles bursting under
// gravity (the simple per-particle path, or the full one with a colour channel over life), updated on 1 to n threads.
#include "gs/particle_system.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace NZyrEngine
{
inline constexpr u32 kCpuParticleSystems = 500;
inline constexpr u32 kCpuParticlesPerSystem = 2000;

// A definition bursting 2,000 long-lived particles under gravity; the full path adds a colour channel over life.
inline std::vector<u8> CpuParticleDefinition(bool full)
{
    // Every byte not written below stays zero. The type of the value given to put decides how many
    // bytes are written: ~0ull fills eight, 0xFFFFFFFFu four.
    std::vector<u8> b(1592, 0);
    const auto put = [&b](u64 at, auto v) { std::memcpy(b.data() + at, &v, sizeof v); };
    for (u32 i = 0; i < 16; ++i)
        put(8 + 8 * i, ~0ull);
    // The sixteen u64 values before this end at 8 + 128 = 136, where 54 records of 16 bytes begin;
    // they end at 1000.
    for (u32 c = 0; c < 54; ++c)
    {
        const u32 channel[4] = {31, 0, 0, 0};
        std::memcpy(b.data() + 136 + 16 * c, channel, sizeof channel);
    }
    if (full)
    {
        // Replaces record 30, at byte 616, so this must come after the loop that fills all the
        // records.
        const u32 channel[4] = {31, 3, 22, 0}; // red × age
        std::memcpy(b.data() + 136 + 16 * 30, channel, sizeof channel);
    }
    put(0, u64{1} << 9);
    put(1068, f32{kCpuParticlesPerSystem});
    put(1324, 0xFFFFFFFFu);
    for (u64 at : {1028ull, 1092ull})
    {
        put(at, 100.0f);
        put(at + 4, 100.0f);
    }
    for (u64 at : {1108ull, 1116ull, 1124ull, 1132ull, 1140ull, 1148ull})
    {
        put(at, 1.0f);
        put(at + 4, 1.0f);
    }
    for (u64 at : {1236ull, 1244ull})
    {
        put(at, 100.0f);
        put(at + 4, 100.0f);
    }
    put(1056, 1.0f);
    put(1048, -9.8f);
    put(1100, 0.5f);
    put(1104, 1.0f);
    put(1080, 0.5f);
    // The last write is at 1328 + 192 + 40 = 1560 and ends at 1564, inside the 1592 bytes.
    for (u32 k = 0; k < 5; ++k)
        put(1328 + 48 * k + 40, 0xFFFFFFFFu);
    return b;
}

class CCpuParticleSource : public IParticleSystemSource
{
public:
    explicit CCpuParticleSource(bool full) : m_bytes(CpuParticleDefinition(full)) {}
    const u8* GetDefinition() const override { return m_bytes.data(); }
    const CQuantizer* GetCurve(u32) const override { return nullptr; }
    IParticleSystemSource* GetChildSource() override { return nullptr; }

private:
    std::vector<u8> m_bytes;
};

struct SCpuParticleWorld
{
    // Members are destroyed in reverse order, so the systems go first, while the source they are
    // bound to and the pool still exist.
    CCyclePool pool{kGlobalCyclePoolCapacity, "Global Cycle Pool"};
    CCpuParticleSource source;
    std::vector<std::unique_ptr<CParticleSystem>> systems;

    explicit SCpuParticleWorld(bool full) : source(full)
    {
        SetGlobalCyclePool(&pool);
        for (u32 s = 0; s < kCpuParticleSystems; ++s)
        {
            systems.push_back(std::make_unique<CParticleSystem>());
            systems.back()->Bind(&source);
            systems.back()->Restart(true, false);
            systems.back()->Update(0.016f);
            // A system with another count would make the timings measure a different amount of
            // work, so the run stops here.
            if (systems.back()->GetParticleCount() != kCpuParticlesPerSystem)
            {
                std::fprintf(stderr, "system %u has %llu particles\n", s,
                             static_cast<unsigned long long>(systems.back()->GetParticleCount()));
                std::abort();
            }
        }
        SetGlobalCyclePool(nullptr);
    }
};

// Needs at least one thread; with zero, nothing is updated. Thread t takes systems t, t + threads
// and so on: of 4 threads, thread 1 updates 1, 5, 9 up to 497, so no system is touched by two
// threads.
inline void RunCpuParticleSystems(SCpuParticleWorld& world, u32 threads)
{
    const auto work = [&world, threads](u32 t)
    {
        for (u32 s = t; s < kCpuParticleSystems; s += threads)
        {
            world.systems[s]->Update(0.016f);
            world.systems[s]->FinishUpdate();
        }
    };
    if (threads == 1)
    {
        // Runs on the calling thread, which keeps thread creation out of the single-threaded
        // figure.
        work(0);
        return;
    }
    std::vector<std::thread> pool;
    for (u32 t = 0; t < threads; ++t)
        pool.emplace_back(work, t);
    for (std::thread& thread : pool)
        thread.join();
}

} // namespace NZyrEngine
