// The creature pool: slots, kind limits, the glob request and the creatures' removal hook (see creature_pool.h).
#include "game/qorvale/server/rules/creature_pool.h"

#include "containers/fixed_string.h"
#include "containers/text.h"
#include "game/qorvale/creatures/creature.h"
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/server/qor_server.h"
#include "json/json.h"
#include "numerics/random.h"
#include "physics/ph_body.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Keeps a fixed array of slots that tie entities to creature controllers, with a live count per
// kind. Spawning and adopting both fill a slot, raise the count and meet in Attach, which hangs
// the controller and the removal hook on the entity. The clean-up is split: the hook lowers the
// count and destroys the controller, while Update frees the slot once the entity is no longer
// found. The index pending marks the slot of the standing glob request. Init has to run first,
// because it sets the server that the lookups go through.
f32 RandomBetween(f32 low, f32 high)
{
    return RandomInRange({low, high});
}
} // namespace

// The game data's platform entry overrides each value on its own, so an entry with only a height
// keeps the common radius.
void CQorServer::GetObjectSpawnArea(f32* height, f32* radius)
{
    *height = commonConfig.GetCachedFloat(CJson::PathSymbol("spawn_height"), 20.0f);
    *radius = commonConfig.GetCachedFloat(CJson::PathSymbol("spawn_radius"), 10.0f);
    IQorGameData* data = GetQorGameData();
    if (data == nullptr)
        return;
    char path[512];
    f64 value = 0.0;
    const unsigned long long platform = static_cast<unsigned long long>(match.platform.Value());
    FormatString512(path, "platforms|#%llu|spawn_height", platform);
    if (data->GetReal(path, &value))
        *height = static_cast<f32>(value);
    FormatString512(path, "platforms|#%llu|spawn_radius", platform);
    if (data->GetReal(path, &value))
        *radius = static_cast<f32>(value);
}

void SCreaturePool::Init(CQorServer* owner)
{
    server = owner;
    for (SKindCount& count : kinds)
        count = {};
    for (SSlot& slot : slots)
        slot = {};
    pending = -1;
}

void SCreaturePool::LoadConfig(const CJson& config)
{
    char path[512];
    for (i32 kind = kGlob; kind < kKinds; ++kind)
    {
        FormatString512(path, "creaturespool|creatures[%llu][3]|total", static_cast<unsigned long long>(kind));
        const i64 total = config.GetInt(path, 0);
        // Clamped before the narrowing to u16: 70000 becomes 65535 instead of wrapping to 4464,
        // and a negative total becomes 0.
        kinds[kind].total = static_cast<u16>(total < 0 ? 0 : (total > 0xFFFF ? 0xFFFF : total));
        kinds[kind].live = 0;
    }
    spawnHeight = config.GetFloat("creaturespool|spawn_y", 0.0f);
    spawnRadius = config.GetFloat("creaturespool|spawn_r", 0.0f);
    spawnSpeed[0] = config.GetFloat("creaturespool|spawn_speed[0]", 0.0f);
    spawnSpeed[1] = config.GetFloat("creaturespool|spawn_speed[1]", 0.0f);
    spawnSpin = config.GetFloat("creaturespool|spawn_rot", 0.0f);
    pending = -1;
}

// Looks the entity up by id on each call instead of keeping a pointer, so a removed entity gives
// null and not a stale address.
SQorEntity* SCreaturePool::LiveEntity(const SSlot& slot)
{
    if (slot.entityId == ~0ull || server == nullptr)
        return nullptr;
    SQorEntity* entity = server->FindEntity(slot.entityId);
    return entity != nullptr && (entity->flags & SQorEntity::kFlagClientOnly) == 0 ? entity : nullptr;
}

SQorCreature_* SCreaturePool::Attach(SQorEntity* entity, i32 kind)
{
    SQorCreature_* creature = CreateCreature(kind, server, entity->id);
    // The hook finds its pool, kind and controller through the three fields set below, so the four
    // assignments belong together.
    entity->onDestroy = &SCreaturePool::OnCreatureRemoved;
    entity->creatureKind = kind;
    entity->creaturePool = this;
    entity->creatureController = creature;
    return creature;
}

SQorCreature_* SCreaturePool::Adopt(SQorEntity* entity, i32 kind)
{
    // The kind is checked before a slot is taken, so a refused kind leaves every slot as it was.
    if (entity == nullptr || (kind != kGlob && kind != kPrey))
        return nullptr;
    for (SSlot& slot : slots)
    {
        if (slot.entityId != ~0ull)
            continue;
        slot.kind = kind;
        slot.entityId = entity->id;
        ++kinds[kind].live;
        return Attach(entity, kind);
    }
    return nullptr;
}

bool SCreaturePool::AdoptLevelCreature(SQorEntity* entity)
{
    if (entity == nullptr || server == nullptr)
        return false;
    char path[512];
    FormatString512(path, "assets|%s|creature|type", entity->assetName);
    if (std::strcmp(server->commonConfig.GetString(path, ""), "critter") != 0)
        return false;
    return Adopt(entity, kPrey) != nullptr;
}

bool SCreaturePool::Spawn(u32 index)
{
    if (index >= kSlots || server == nullptr)
        return false;
    SSlot& slot = slots[index];
    // The caller has to set the slot's kind first, since a slot fresh from Init is kNone and is
    // refused. A kind without a configured total has total 0 and does not spawn.
    if ((slot.kind != kGlob && slot.kind != kPrey) || kinds[slot.kind].live >= kinds[slot.kind].total)
        return false;
    f32 height = 0.0f;
    f32 radius = 0.0f;
    server->GetObjectSpawnArea(&height, &radius);
    char category[128];
    FormatString(category, sizeof(category), "actor|npc|creature|%s", GetCreatureCategory(slot.kind));
    u64 id = ~0ull;
    // The pool's settings are added to the common area: a height of 20 and a spawn_y of 5 search
    // at 25.
    server->SpawnAtRandomSpot(&id, "creaturespool|creatures", static_cast<u64>(slot.kind), category, 0, 0, 0,
                              height + spawnHeight, radius + spawnRadius);
    SQorEntity* entity = id != ~0ull ? server->FindEntity(id) : nullptr;
    if (entity == nullptr)
        return false;
    slot.entityId = id;
    ++kinds[slot.kind].live;

    CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
    const CVector3 start = body != nullptr ? body->centre : entity->rootCentre;
    slot.groundTarget = server->PickSurfacePoint(body, "Ground", 90.0f);
    if (body != nullptr)
    {
        CVector3 v = slot.groundTarget - start;
        const f32 length = Length(v);
        // A target at the start point has no direction, and the test avoids dividing by its zero
        // length. Otherwise a distance of 50 and a drawn speed of 10 scale v by 0.2; speeds below
        // 1 are raised to 1.
        if (length > 2.3841858e-7f)
            v = v * (std::fmax(1.0f, RandomBetween(spawnSpeed[0], spawnSpeed[1])) / length);
        // Adding the difference leaves the body at exactly v, whatever velocity it was spawned
        // with.
        body->AddLinearVelocity(v - body->linearVelocity, false);
        const f32 first = RandomBetween(-spawnSpin, spawnSpin);
        const f32 second = RandomBetween(-spawnSpin, spawnSpin);
        const f32 third = RandomBetween(-spawnSpin, spawnSpin);
        // The first draw goes to z and the last to x; reordering the draws would change which
        // random number each axis gets.
        slot.spin = {third, second, first};
        body->SetAngularVelocity(slot.spin);
    }
    if (SQorCreature_* creature = Attach(entity, slot.kind))
        creature->SetTargetPoint(start, slot.groundTarget);
    return true;
}

void SCreaturePool::RequestGlob()
{
    if (pending >= 0 && pending < static_cast<i32>(kSlots))
        return;
    pending = -1;
    for (u32 i = 0; i < kSlots; ++i)
        if (slots[i].entityId == ~0ull)
        {
            // The request is noted before the attempt and stays when Spawn fails, so Update tries
            // the same slot again on its next step.
            pending = static_cast<i32>(i);
            slots[i].kind = kGlob;
            Spawn(i);
            return;
        }
}

void SCreaturePool::KillPending()
{
    if (pending < 0 || pending >= static_cast<i32>(kSlots))
        return;
    SSlot& slot = slots[pending];
    // Cleared before the glob goes, otherwise the next Update would find its creature gone and
    // spawn another.
    pending = -1;
    if (slot.kind != kGlob)
        return;
    SQorEntity* entity = LiveEntity(slot);
    if (entity == nullptr)
    {
        slot.entityId = ~0ull;
        return;
    }
    // The explosion is queued while the body can still give its centre; a glob without a body goes
    // without one.
    if (const CPhBody* body = PhGetBody(entity->GetRootBodyHandle()))
    {
        char path[64];
        FormatString(path, sizeof(path), "creaturespool|creatures[%llu][3]", static_cast<unsigned long long>(kGlob));
        server->QueueExplosion(entity->id, &server->commonConfig, CJson::PathSymbol(path), body->centre,
                               CSymbol64(CSymbol64::HashString(GetCreatureCategory(kGlob))), 1.0f);
    }
    // The slot keeps the id for now; the next Update finds no entity for it and frees the slot.
    server->RemoveEntity(entity->id);
}

SQorEntity* SCreaturePool::GetPendingCreature()
{
    return pending >= 0 && pending < static_cast<i32>(kSlots) ? LiveEntity(slots[pending]) : nullptr;
}

void SCreaturePool::Update(f32 dt)
{
    // Done before the loop, so a creature spawned here already gets its controller's step below. A
    // failed attempt leaves the slot without an id and is repeated next step.
    if (pending >= 0 && pending < static_cast<i32>(kSlots) && LiveEntity(slots[pending]) == nullptr)
    {
        slots[pending].entityId = ~0ull;
        Spawn(static_cast<u32>(pending));
    }
    for (SSlot& slot : slots)
    {
        if (slot.entityId == ~0ull)
            continue;
        SQorEntity* entity = LiveEntity(slot);
        if (entity == nullptr)
        {
            slot.entityId = ~0ull;
            continue;
        }
        if (SQorCreature_* creature = static_cast<SQorCreature_*>(entity->creatureController))
            creature->Update(dt);
    }
}

void SCreaturePool::OnCreatureRemoved(SQorEntity* entity, u64 flag, u64)
{
    SCreaturePool* pool = static_cast<SCreaturePool*>(entity->creaturePool);
    if (flag != 0 || pool == nullptr)
        return;
    const i64 kind = entity->creatureKind;
    // LoadConfig sets the live counts to 0, so the removal of a creature adopted earlier would
    // otherwise wrap the u16 to 65535.
    if (kind > 0 && kind < kKinds && pool->kinds[kind].live > 0)
        --pool->kinds[kind].live;
    SQorCreature_* creature = static_cast<SQorCreature_*>(entity->creatureController);
    DestroyCreature(creature);
    entity->creatureController = nullptr;
    // With the pool cleared, a second call for this entity returns at the check above and destroys
    // nothing twice.
    entity->creaturePool = nullptr;
    entity->creatureKind = 0;
    // A hook that someone else has installed in the meantime is left in place.
    if (entity->onDestroy == &SCreaturePool::OnCreatureRemoved)
        entity->onDestroy = nullptr;
}
} // namespace NZyrEngine
