// The match's creatures: up to 12 glob and prey creatures, each kind limited to its configured total. A glob is
// spawned on request at a clear spot high over the level and launched toward a random ground point; a prey is a
// level entity whose asset is configured as a critter. The pool drives every creature's controller each step and
// frees a slot once its entity has gone; a glob request that stands is spawned again while its glob is gone.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CJson;
class CQorServer;
struct SQorEntity;
struct SQorCreature_;

struct SCreaturePool
{
    static constexpr u32 kSlots = 12;
    // Creature kinds: none, glob, prey.
    static constexpr i32 kNone = 0;
    static constexpr i32 kGlob = 1;
    static constexpr i32 kPrey = 2;
    static constexpr i32 kKinds = 3;

    struct SKindCount
    {
        u16 total = 0;
        u16 live = 0;
    };
    struct SSlot
    {
        i32 kind = kNone;
        u64 entityId = ~0ull;
        CVector3 groundTarget = {0.0f, 0.0f, 0.0f};
        CVector3 spin = {0.0f, 0.0f, 0.0f};
    };

    // Every kind 0/0, every slot free, no request (server: the owner, not owned).
    void Init(CQorServer* owner);
    // The configured totals and spawn settings ("creaturespool|..."); live counts 0, no request.
    void LoadConfig(const CJson& config);
    // Adopts a level entity as a prey when its asset's "creature|type" is exactly "critter"; true when adopted.
    bool AdoptLevelCreature(SQorEntity* entity);
    // Registers entity as a creature of kind (1 or 2) in the first free slot; its controller, null when refused.
    SQorCreature_* Adopt(SQorEntity* entity, i32 kind);
    // Asks for a glob: nothing while a request stands; otherwise the first free slot is reserved and spawned.
    void RequestGlob();
    // Withdraws the glob request: the requested glob explodes and goes (a prey slot only clears the request).
    void KillPending();
    // The requested creature's entity, null when none.
    SQorEntity* GetPendingCreature();
    // One step of dt seconds: a standing request whose creature is gone is spawned again, gone creatures free their
    // slots, the others' controllers run.
    void Update(f32 dt);
    // The removal hook of creature entities (flag 0: a removal): the kind's live count and the controller go.
    static void OnCreatureRemoved(SQorEntity* entity, u64 flag, u64 unused);
    // Creates slot's creature at a clear spot and launches it; false when it could not be made.
    bool Spawn(u32 slot);
    // The live entity of slot, null when it is gone or client-only.
    SQorEntity* LiveEntity(const SSlot& slot);

    CQorServer* server = nullptr;
    SKindCount kinds[kKinds];
    f32 spawnHeight = 0.0f;
    f32 spawnRadius = 0.0f;
    f32 spawnSpeed[2] = {0.0f, 0.0f};
    f32 spawnSpin = 0.0f;
    i32 pending = -1;
    SSlot slots[kSlots];

private:
    // Fills the entity's pool fields and makes its controller.
    SQorCreature_* Attach(SQorEntity* entity, i32 kind);
};
} // namespace NZyrEngine
