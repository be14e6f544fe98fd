// A force field acting on the particles of one body: the zone's field application (capsule inside test, fall-off
// and radial push per particle) against a plain loop of the same products (nearest point on the field's segment,
// range, decay, radial direction), reported per particle.
#include "physics/ph_body.h"
#include "physics/ph_field_params.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include "memory/allocator_set.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace NZyrEngine;

namespace
{
// A cube of n^3 particles spaced 0.1 apart around the origin, in a one-zone world, and a capsule field through it.
struct SParticleCloud
{
    // Only the edge count n is given, so the work grows with its cube: 16 makes 4,096 particles
    // and 32 makes 32,768.
    explicit SParticleCloud(u32 n)
    {
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(world.get());
        u32 slot = 0;
        world->CreateZone(&slot);
        zone = world->GetZoneAt(slot);
        (void)zone->Init(1.0f, 2.0f, GetCurrentAllocator());
        body = zone->bodies.At(zone->CreateBody());
        body->params.mass = 1.0f;
        const u32 count = n * n * n;
        (void)body->positions.Reset(count);
        (void)body->velocities.Reset(count);
        // Half the cube's edge, 0.8 for n = 16. Coordinates then run from -0.8 to 0.7, so the
        // cloud sits half a spacing off centre.
        const f32 half = 0.05f * static_cast<f32>(n);
        for (u32 i = 0; i < count; ++i)
        {
            // x varies fastest, then y, then z: with n = 16, i = 273 splits into (1, 1, 1) and
            // lands at (-0.7, -0.7, -0.7).
            body->positions[i] = {0.1f * static_cast<f32>(i % n) - half, 0.1f * static_cast<f32>((i / n) % n) - half,
                                  0.1f * static_cast<f32>(i / (n * n)) - half};
            body->velocities[i] = {0, 0, 0};
        }
        // The capsule lies along x and tapers, for n = 16 from radius 0.8 to 0.4, so particles
        // near the cube's edges fall outside and the range test has both outcomes.
        field.sphereA = {-half, 0, 0, half};
        field.sphereB = {half, 0, 0, half * 0.5f};
        field.strength = 1.0f;
        field.decay = 1.0f;
        field.timeScale = 1.0f / 60.0f;
        field.flags = SPhFieldParams::kFlagCapsule | SPhFieldParams::kFlagOrdinaryBodies;
    }
    // Runs before the members are destroyed, so body still points into a live world here.
    ~SParticleCloud()
    {
        body->positions.Free();
        body->velocities.Free();
        SetCurrentPhWorld(nullptr);
    }

    std::unique_ptr<CPhWorld> world;
    // zone and body are borrowed from world and must not be used after it is gone.
    CPhZone* zone = nullptr;
    CPhBody* body = nullptr;
    SPhFieldParams field;
};

void BM_ZoneFieldOnParticles(benchmark::State& state)
{
    SParticleCloud cloud(static_cast<u32>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(cloud.zone->ApplyFieldToParticles(cloud.body, cloud.field, 1));
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * cloud.body->positions.Count());
}

void BM_PlainFieldLoop(benchmark::State& state)
{
    SParticleCloud cloud(static_cast<u32>(state.range(0)));
    const SPhFieldParams& f = cloud.field;
    const CVector3 a = {f.sphereA.x, f.sphereA.y, f.sphereA.z};
    const CVector3 ab = CVector3{f.sphereB.x, f.sphereB.y, f.sphereB.z} - a;
    const f32 len2 = Dot(ab, ab);
    const f32 k = f.strength * f.timeScale / cloud.body->params.mass;
    for (auto _ : state)
    {
        CVector3* v = cloud.body->velocities.Data();
        const CVector3* p = cloud.body->positions.Data();
        const u64 n = cloud.body->positions.Count();
        for (u64 i = 0; i < n; ++i)
        {
            // Position along the segment as a fraction. Clamping it makes the ends round caps;
            // len2 is nonzero for any n above 0.
            f32 t = Dot(p[i] - a, ab) / len2;
            t = std::fmin(std::fmax(t, 0.0f), 1.0f);
            const CVector3 d = p[i] - (a + ab * t);
            const f32 range = f.sphereA.w * (1.0f - t) + f.sphereB.w * t;
            // The floor keeps the division below finite for a particle on the axis, where d is
            // zero and so is its push.
            const f32 dist = std::fmax(Length(d), 0.001f);
            if (dist > range)
                continue;
            // Dividing by dist normalises d. At dist 0.3 and range 0.6 the speed gained is k *
            // 0.5, or 1/120. Velocities build up over iterations, but positions stay put, so each
            // pass repeats the same tests.
            v[i].Add(d * (k * (1.0f - dist / range) / dist));
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * cloud.body->positions.Count());
}
} // namespace

BENCHMARK(BM_ZoneFieldOnParticles)->Arg(16)->Arg(32);
BENCHMARK(BM_PlainFieldLoop)->Arg(16)->Arg(32);
BENCHMARK_MAIN();
