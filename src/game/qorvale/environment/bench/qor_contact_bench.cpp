// The contact-sphere stage with 8 players and 64 creatures, against a plain loop that sweeps the same pairs of
// spheres held in a flat array (no entities, no records, no pushes applied).
#include "game/qorvale/environment/bench/qorenv_bench_common.h"
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/qorvale.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kPlayers = 8;
constexpr u32 kCreatures = 64;

// Players and creatures spread over a 24 x 24 square, close enough that neighbours touch.
class CContactWorld
{
public:
    CContactWorld() : m_world(0)
    {
        // The registry is created before the environment object and destroyed after it, so it
        // exists for the whole life of common.
        CQorvale::CreateEnvironmentRegistry();
        common = std::make_unique<CQorBenchCommon>();
        for (u32 i = 0; i < kPlayers + kCreatures; ++i)
        {
            // The 72 entities form 8 rows of 9. With the 0.87 radii of the plain loop, row and
            // column neighbours overlap (1.6 apart against 1.74), while diagonal ones, about 2.26
            // apart, do not.
            const CVector3 at = {static_cast<f32>(i % 9) * 1.6f, 0.0f, static_cast<f32>(i / 9) * 1.6f};
            SQorEntity* entity = common->AddCubeEntity(at);
            if (i < kPlayers)
            {
                entity->playerSlot = i;
                common->playerIds[i] = entity->id;
            }
            else
                common->TrackNpcSphere(entity->id);
        }
    }
    ~CContactWorld()
    {
        // Reset by hand because members are destroyed in reverse order: m_world would otherwise go
        // before common.
        common.reset();
        CQorvale::DestroyEnvironmentRegistry();
    }
    std::unique_ptr<CQorBenchCommon> common;

private:
    CBenchWorld m_world;
};

void BM_Contact_Stage(benchmark::State& state)
{
    CContactWorld world;
    for (auto _ : state)
    {
        world.common->SampleContactSpheres(true);
        world.common->RunContactSpheres();
    }
    state.SetItemsProcessed(state.iterations() * (kPlayers + kCreatures));
}

struct SSphere
{
    CVector3 from;
    f32 fromRadius;
    CVector3 to;
    f32 toRadius;
};

// The same sweep the stage makes, on a flat array.
bool Sweep(const SSphere& a, const SSphere& b, f32* m)
{
    const CVector3 dp = a.from - b.from;
    const f32 g = a.fromRadius + b.fromRadius;
    // Spheres that already overlap meet at time 0, so the quadratic is not needed.
    if (Dot(dp, dp) <= g * g)
    {
        *m = 0.0f;
        return true;
    }
    const CVector3 dv = (a.to - b.to) - dp;
    const f32 dr = (a.toRadius + b.toRadius) - g;
    // Contact is where |dp + t dv| = g + t dr; squaring both sides gives qa t^2 + qb t + qc = 0.
    // For dp = 4 and dv = -4 along one axis, g = 2 and dr = 0, the terms are 16, -32 and 12, and r
    // = (32 - 16) / 32 = 0.5.
    const f32 qa = Dot(dv, dv) - dr * dr;
    const f32 qb = 2.0f * (Dot(dp, dv) - g * dr);
    const f32 qc = Dot(dp, dp) - g * g;
    const f32 disc = qb * qb - 4.0f * qa * qc;
    // A negative discriminant means the distance never equals the radius sum. A zero qa, as for a
    // pair at rest with fixed radii, would divide by zero below.
    if (disc < 0.0f || qa == 0.0f)
        return false;
    const f32 r = (-qb - std::sqrt(disc)) / (2.0f * qa);
    *m = r;
    // The caller may use m only on true, as a root outside the step has been written too.
    return r >= 0.0f && r <= 1.0f;
}

void BM_Contact_PlainSweeps(benchmark::State& state)
{
    CContactWorld world;
    std::vector<SSphere> spheres;
    for (u32 slot = 0; slot < kPlayers; ++slot)
    {
        const CPhBody* body = PhGetBody(world.common->GetPlayerEntity(slot)->GetRootBodyHandle());
        // Start and end are the same, so a pair in this run either overlaps at once or leaves
        // Sweep at the zero qa test.
        spheres.push_back({body->centre, 0.87f, body->centre, 0.87f});
    }
    for (u64 i = 0; i < world.common->npcSpheres.Count(); ++i)
    {
        const CPhBody* body = PhGetBody(world.common->FindEntity(world.common->npcSpheres[i].id)->GetRootBodyHandle());
        spheres.push_back({body->centre, 0.87f, body->centre, 0.87f});
    }
    for (auto _ : state)
    {
        u32 touching = 0;
        // Starting j at i + 1 visits each unordered pair once, 72 * 71 / 2 = 2556 sweeps per
        // iteration.
        for (u32 i = 0; i < spheres.size(); ++i)
            for (u32 j = i + 1; j < spheres.size(); ++j)
            {
                f32 m;
                touching += Sweep(spheres[i], spheres[j], &m) ? 1u : 0u;
            }
        benchmark::DoNotOptimize(touching);
    }
    // Items are spheres, not pairs, which keeps the rate comparable with the stage's.
    state.SetItemsProcessed(state.iterations() * (kPlayers + kCreatures));
}
} // namespace

BENCHMARK(BM_Contact_Stage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Contact_PlainSweeps)->Unit(benchmark::kMicrosecond);
