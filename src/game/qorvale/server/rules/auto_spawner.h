// The automatic spawner: objects dropped into the arena by the data of "autospawn.json". Each category of the file
// keeps a countdown ("delay|initial" for the first, "delay|next" after each spawn, both [min, max] seconds; a
// category without them never spawns) and spawns only while the tribs in play number at most its "max_tribs"
// (default 0). When its countdown has run out it draws one of its "assets" by their "spawn|odds" and drops it from
// the spawn area's height (plus "height_offset") at a random point of its disc, when a sphere of "clearance"
// (default 4) around that point is free; otherwise, or when nothing could be made, it tries again next step. A
// dropped object flies as "spawning|<category>" with its entity's spawned flag, turning at a random "spin" (degrees
// per second, held while it flies) and launched at a random "speed" towards a random point of the ground.
//
// Its first strike lands it: on an actor, the actor takes the "impact|impactweapon" damage table of the weapons
// file; on the platform, the platform gets "impact|platform_impulse" times the impact's impulse. Landing fires the
// "impact|blastweapon" explosion, deals a compound "impact|self_damage" of its own, and drops the "spawning" prefix
// and the flag.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "json/json.h"
#include "numerics/random.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorEntity;

// An object in flight: its id, the spin it keeps (rad/s) and the key of its impact settings.
struct SQorFlightRecord
{
    u64 entityId = ~0ull;
    CVector3 spin = {0.0f, 0.0f, 0.0f};
    CSymbol64 impactKey;
};

class CQorAutoSpawner
{
public:
    // Ties the spawner to its server and loads the file.
    void Attach(CQorServer* server);
    // Loads "autospawn.json" (a missing or bad file: no categories); categories without a countdown get their first.
    void Load();
    // The match reset: no object in flight, the file read again (countdowns carried over).
    void Restart();
    // One sub-step of dt seconds: the countdowns, then the spin of each object in flight.
    void Step(f32 dt);
    // Draws an asset of category and spawns it; true when an object was spawned.
    bool TrySpawn(u64 category);
    // Spawns asset of category; true when it was.
    bool SpawnAsset(u64 category, u64 asset);
    // An object in flight striking an actor, the platform (at point with impulse); then its landing.
    void OnActorImpact(SQorEntity* object, SQorEntity* actor);
    void OnPlatformImpact(SQorEntity* object, const CVector3& point, const CVector3& impulse);
    // The landing of object with the impact settings under key.
    void Detonate(SQorEntity* object, CSymbol64 key);

    CJson config;
    CArray<f32> timers{32};
    CArray<SQorFlightRecord> flights{32};

private:
    void UpdateTimers(f32 dt);
    void HoldSpin();
    // The flight record of an object still in flight, null otherwise.
    const SQorFlightRecord* InFlight(const SQorEntity* object) const;
    // The thread's generator, or the spawner's own on a thread without one.
    CRandom& Random();
    // A value of [min, max] at key + "[0]" and "[1]" (def each), drawn uniformly.
    f32 DrawRange(CSymbol64 key, f32 def);

    CRandom m_ownRandom{0x5EED};

    CQorServer* m_server = nullptr;
};
} // namespace NZyrEngine
