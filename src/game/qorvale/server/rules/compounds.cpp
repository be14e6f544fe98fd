// The compound table, compound damage and the break-up (see compounds.h).
#include "game/qorvale/server/rules/compounds.h"

#include "containers/fixed_string.h"
#include "containers/text.h"
#include "game/qorvale/environment/qor_body_update.h"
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
// Keeps the table of compounds, applies damage to them and breaks them up. Register gives an
// entity a record and a compound category; from then on RecordOf is the gate through which damage
// and breaking reach that record. ApplyDamage, Break and BreakAt all end in BreakUp, which spills
// tribs, spawns debris and fragments, and either hides the compound for a later respawn or removes
// it. The entity holds its record's index, and freed records form a chain from freeHead for reuse.
// Attach must run before Register, which refuses to work without a server.
bool IsCompoundCategory(const SQorEntity* entity)
{
    return PathHasComponent(entity->category, "compound");
}

// These are the two bases Register writes, for fixed and for movable bodies; a subtype appended
// after them still matches.
bool StartsAsCompound(const SQorEntity* entity)
{
    return PathStartsWithComponent(entity->category, "actor|compound") ||
           PathStartsWithComponent(entity->category, "actor|npc|compound");
}

f32 AssetReal(const CJson& config, const char* asset, const char* key)
{
    char path[512];
    FormatString512(path, "assets|%s|compound|%s", asset, key);
    return config.GetFloat(path, 0.0f);
}

i64 AssetInt(const CJson& config, const char* asset, const char* key)
{
    char path[512];
    FormatString512(path, "assets|%s|compound|%s", asset, key);
    return config.GetInt(path, 0);
}
} // namespace

void CQorCompounds::Attach(CQorServer* server)
{
    m_server = server;
    freeHead = kNoRecord;
}

void CQorCompounds::Clear()
{
    // The three go together: pending entries and the free chain hold indices into records and mean
    // nothing once it is emptied.
    pending.Clear();
    records.Clear();
    freeHead = kNoRecord;
}

void CQorCompounds::ClearPending()
{
    pending.Clear();
}

// Returns the record only if the entity belongs to this table, its index is in range, its category
// is a compound's and the record names the entity's id. The last test rejects an old index whose
// slot has been freed or given to another entity.
SQorCompoundRecord* CQorCompounds::RecordOf(const SQorEntity* entity)
{
    if (entity == nullptr || entity->compoundTable != this || entity->compoundIndex < 0 ||
        static_cast<u64>(entity->compoundIndex) >= records.Count() || !IsCompoundCategory(entity))
        return nullptr;
    SQorCompoundRecord& record = records[static_cast<u64>(entity->compoundIndex)];
    return record.entityId == entity->id ? &record : nullptr;
}

const SQorCompoundRecord* CQorCompounds::RecordOf(const SQorEntity* entity) const
{
    return const_cast<CQorCompounds*>(this)->RecordOf(entity);
}

bool CQorCompounds::Register(SQorEntity* entity)
{
    // An entity that is already a compound is refused, so it can't claim a second record.
    if (entity == nullptr || m_server == nullptr || IsCompoundCategory(entity))
        return false;
    const CJson& config = m_server->commonConfig;
    const char* asset = entity->assetName;
    char path[512];
    FormatString512(path, "assets|%s|compound", asset);
    if (config.GetType(path) != kJsonObject)
        return false;
    bool isStatic = false;
    if (CPhBody* body = PhGetBody(entity->GetRootBodyHandle()))
    {
        // The mask keeps the shift within the 32 category bits: a configured 33 becomes bit 1.
        const u64 compoundBit = static_cast<u64>(config.GetInt("collisiontypes|Compound", 0)) & 31u;
        const u64 collectableBit = static_cast<u64>(config.GetInt("collisiontypes|Collectable", 0)) & 31u;
        // The body trades the collectable category for the compound one, so collision filtering no
        // longer sees it as a collectable.
        body->collisionCategory |= 1u << compoundBit;
        body->collisionCategory &= ~(1u << collectableBit);
        isStatic = body->IsFixed();
    }
    u32 index = freeHead;
    // The chain's next link must be read here, before the record is reset below and loses it.
    if (index != kNoRecord)
        freeHead = records[index].nextFree;
    else
    {
        index = static_cast<u32>(records.Count());
        records.Add(SQorCompoundRecord());
    }
    entity->compoundIndex = index;
    // Taken only after the possible Add, which may move the array's storage.
    SQorCompoundRecord& record = records[index];
    record = SQorCompoundRecord();
    record.entityId = entity->id;
    record.health = record.maxHealth = AssetReal(config, asset, "health");
    record.respawnDelay[0] = AssetReal(config, asset, "respawn|delay[0]");
    record.respawnDelay[1] = AssetReal(config, asset, "respawn|delay[1]");
    record.lives = AssetInt(config, asset, "respawn|lives");
    record.burstPower = AssetReal(config, asset, "respawn|burst|power");
    record.burstTime = AssetReal(config, asset, "respawn|burst|time");
    record.burstRadius[0] = AssetReal(config, asset, "respawn|burst|radius[0]");
    record.burstRadius[1] = AssetReal(config, asset, "respawn|burst|radius[1]");

    entity->compoundTable = this;
    const char* base = isStatic ? "actor|compound" : "actor|npc|compound";
    FormatString512(path, "assets|%s|subtype", asset);
    const char* subtype = config.GetString(path, "");
    if (subtype[0] != '\0')
        FormatString(entity->category, sizeof(entity->category), "%s|%s", base, subtype);
    else
        FormatString(entity->category, sizeof(entity->category), "%s", base);
    // Has the record freed when the entity is removed by other code.
    entity->onDestroy = &CQorCompounds::OnRemoval;
    // The zero delay makes the next StepPending choose the contents; with health left, no respawn
    // takes place.
    pending.Add(SQorCompoundPending{index, 0.0f});
    return true;
}

// Puts the record at the head of the free chain, so the last one freed is the first reused.
// Setting the entity's index to -1 makes a second call return false instead of linking the same
// record twice.
bool CQorCompounds::Release(SQorEntity* entity)
{
    if (entity->compoundIndex < 0 || static_cast<u64>(entity->compoundIndex) >= records.Count() ||
        !StartsAsCompound(entity))
        return false;
    const u32 index = static_cast<u32>(entity->compoundIndex);
    records[index].entityId = ~0ull;
    records[index].nextFree = freeHead;
    freeHead = index;
    entity->compoundIndex = -1;
    return true;
}

bool CQorCompounds::OnEntityRemoved(SQorEntity* entity)
{
    return entity != nullptr && entity->compoundTable == this && Release(entity);
}

void CQorCompounds::OnRemoval(SQorEntity* entity, u64 flag, u64)
{
    // A nonzero flag leaves the record with its entity.
    if (flag != 0)
        return;
    if (CQorCompounds* table = static_cast<CQorCompounds*>(entity->compoundTable))
        table->OnEntityRemoved(entity);
}

// Scales the amount by damage kind, takes it from the health, tells the clients and then either
// breaks the compound or pushes it. The result keeps its defaults when the entity has no record,
// is too new or is already broken.
SQorCompoundDamageResult CQorCompounds::ApplyDamage(SQorEntity* entity, u64 damagerId, CSymbol64 kind, f32 amount,
                                                    const CVector3& impulse)
{
    SQorCompoundDamageResult result;
    SQorCompoundRecord* record = RecordOf(entity);
    if (record == nullptr)
        return result;
    const CJson& config = m_server->commonConfig;
    const f32 delay = config.GetFloat("spawn_fracture_delay", 0.0f);
    // The delay is turned from seconds into microseconds: 0.5 makes the compound immune for 500000
    // after its creation.
    const u32 armed = entity->createdTime + static_cast<u32>(static_cast<i32>(delay * 1000000.0f));
    if (m_server->clockMicros < armed || record->health <= 0.0f)
        return result;

    char path[512];
    FormatString512(path, "assets|%s|compound|damage|type", entity->assetName);
    const char* compoundType = config.GetString(path, "");
    FormatString512(path, "compounddamage|%s|%s|damage", compoundType, m_server->GetSymbolName(kind));
    // A pair of compound type and damage kind without an entry counts in full; a factor of 0.5
    // turns an amount of 30 into 15.
    const f32 factor = config.GetCachedFloat(CJson::PathSymbol(path), 1.0f);
    const f32 dealt = factor * amount;
    record->health -= dealt;
    result.broken = record->health <= 0.0f ? 1u : 0u;
    result.dealt = dealt;

    SQorEntity* damager = damagerId != ~0ull ? m_server->FindEntity(damagerId) : nullptr;
    // 8 stands for no player. The damager's owner comes first, so a hit by an object owned by slot
    // 3 is credited to 3; without a valid owner the damager's own player slot is used.
    u32 slot = 8;
    if (damager != nullptr)
    {
        const u64 owner = damager->ownerSlot >= 0 ? static_cast<u64>(damager->ownerSlot) : ~0ull;
        const u64 chosen = owner < 8 ? owner : damager->playerSlot;
        slot = chosen < 8 ? static_cast<u32>(chosen) : 8u;
    }
    u8 message[kDamageMessageSize] = {};
    const f32 impulseLength = Length(impulse);
    const u64 compoundId = entity->id;
    // Fixed layout: remaining health, damage dealt, impulse length and slot in 4 bytes each, then
    // the damager's and the compound's ids in 8 each. The health can be below 0 here, as BreakUp
    // has not yet set it to 0.
    std::memcpy(message + 0, &record->health, 4);
    std::memcpy(message + 4, &dealt, 4);
    std::memcpy(message + 8, &impulseLength, 4);
    std::memcpy(message + 12, &slot, 4);
    std::memcpy(message + 16, &damagerId, 8);
    std::memcpy(message + 24, &compoundId, 8);
    m_server->SendEvent(ZYR_SYM("SQorDamageCompound"), message, sizeof(message), nullptr, 0, kQorMatchGroup);

    if (result.broken != 0)
    {
        // Copied before BreakUp, which may free the record.
        result.contents = record->contents;
        const bool stacks = CSymbol64(CSymbol64::HashString(compoundType)) == ZYR_SYM("stacks");
        // The impulse doubles as the away direction of the fragments' burst.
        BreakUp(entity, impulse, nullptr);
        if (damager != nullptr)
            damager->ResetBodyMotion();
        if (slot < 8 && stacks)
        {
            m_server->AddStatCount(slot, "StacksBroken", 1);
            m_server->CheckTrophyStat(slot, ZYR_SYM("misc_stacks"), ZYR_SYM("StacksBroken"), false);
        }
        return result;
    }
    if (impulse.x == 0.0f && impulse.y == 0.0f && impulse.z == 0.0f)
        return result;
    CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
    const CPhBody* damagerBody = damager != nullptr ? PhGetBody(damager->GetRootBodyHandle()) : nullptr;
    if (body != nullptr && damagerBody != nullptr && !body->IsFixed())
    {
        body->UpdateMassProperties(false, true, true);
        // Multiplying by the mass makes the impulse act as a change of velocity, the same for
        // light and heavy compounds. It is applied at the damager's centre, so a push that is off
        // the compound's own centre also turns it.
        body->ApplyImpulseAtPoint(damagerBody->centre, impulse * body->params.mass);
    }
    return result;
}

void CQorCompounds::Break(SQorEntity* entity, const CVector3& away)
{
    if (RecordOf(entity) != nullptr)
        BreakUp(entity, away, nullptr);
}

// Breaks the compound without a burst and returns the carryable fragment nearest to point, or ~0
// if there is none.
u64 CQorCompounds::BreakAt(SQorEntity* entity, const CVector3& point)
{
    return RecordOf(entity) != nullptr ? BreakUp(entity, {0.0f, 0.0f, 0.0f}, &point) : ~0ull;
}

bool CQorCompounds::HasContents(const SQorEntity* entity) const
{
    const SQorCompoundRecord* record = RecordOf(entity);
    return record != nullptr && !record->contents.IsEmpty();
}

u64 CQorCompounds::BreakUp(SQorEntity* entity, const CVector3& away, const CVector3* point)
{
    SQorCompoundRecord* record = RecordOf(entity);
    if (record == nullptr)
        return ~0ull;
    // Marks the compound as broken: ApplyDamage ignores it from now on, and StepPending sees that
    // it needs a respawn.
    record->health = 0.0f;
    const CJson& config = m_server->commonConfig;
    const char* asset = entity->assetName;

    // The motion of the compound; without a root body it stands still at the entity's own place.
    const CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
    const CVector3 centre = body != nullptr ? body->centre : entity->rootCentre;
    const CVector3 velocity = body != nullptr ? body->linearVelocity : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3 spin = body != nullptr ? body->GetAngularVelocity() : CVector3{0.0f, 0.0f, 0.0f};
    const CVector4 orientation = body != nullptr ? body->orientation : entity->rotation;
    f32 radius = 0.0f;
    if (body != nullptr && body->positions.Count() > 0)
    {
        f32 nearest = SQorEntity::kInfinity;
        f32 farthest = 0.0f;
        for (u64 i = 0; i < body->positions.Count(); ++i)
        {
            const f32 d = Length(body->positions[i] - centre);
            nearest = std::fmin(nearest, d);
            farthest = std::fmax(farthest, d);
        }
        // Midway between the nearest and the farthest vertex: distances of 1 and 3 give 2. Without
        // vertices the radius stays 0.
        radius = 0.5f * (nearest + farthest);
    }

    // Tribs: a count, or a range [lo, hi) with the count added to both ends.
    const i64 base = AssetInt(config, asset, "tribspawn");
    const i64 low = AssetInt(config, asset, "tribspawn[0]") + base;
    const i64 high = AssetInt(config, asset, "tribspawn[1]") + base;
    const i64 spread = high - low;
    // A plain count of 5 makes both ends 5, so the spread is 0 and nothing is drawn; a range of 2
    // and 6 gives 2 to 5.
    const i64 tribs = low + (spread != 0 ? RandomInt(0, static_cast<i32>(spread)) : 0);
    if (tribs > 0)
    {
        // The live count is raised by exactly the number spilled, so the pool's total stays in
        // step.
        m_server->match.tribsPool.liveTribs += static_cast<u64>(tribs);
        m_server->match.tribsPool.Spill(centre, orientation, centre, radius, velocity, spin, static_cast<u32>(tribs),
                                        8, 0, -1, nullptr);
    }

    SQorCompoundMotion motion;
    motion.centre = centre;
    motion.origin = body != nullptr ? body->GetOrigin() : centre;
    motion.velocity = velocity;
    motion.spin = spin;
    motion.orientation = orientation;
    SpawnDebris(asset, motion);

    // The compound itself: hidden until its respawn while lives are left, else gone.
    if (record->lives != 0)
    {
        // Lives of 2 allow two returns, and the third break removes the compound. A negative count
        // moves away from 0 and so keeps the compound returning.
        record->lives -= 1;
        const f32 delay = RandomInRange({record->respawnDelay[0], record->respawnDelay[1]});
        // The record is not released here, so its index stays valid for the entry while the
        // compound is hidden.
        pending.Add(SQorCompoundPending{static_cast<u32>(entity->compoundIndex), delay});
        entity->Hide();
        // Hidden bodies must not collide; Respawn enables them again.
        for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
            if (CPhBody* part = it.Body())
                part->SetEnabled(false, true);
        u8 message[kHideMessageSize] = {};
        const u64 id = entity->id;
        const u64 contents = record->contents.Value();
        std::memcpy(message + 0, &id, 8);
        std::memcpy(message + 8, &contents, 8);
        std::memcpy(message + 16, &delay, 4);
        m_server->SendEvent(ZYR_SYM("SQorHideEntity"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
    }
    else
    {
        // The asset name outlives the entity for the fragments below.
        char kept[sizeof(entity->assetName)];
        std::memcpy(kept, entity->assetName, sizeof(kept));
        // Released before the removal, so that the removal hook finds the index at -1 and does not
        // free the record again.
        Release(entity);
        m_server->RemoveEntity(entity->id);
        return SpawnFragments(kept, motion, away, point);
    }
    return SpawnFragments(asset, motion, away, point);
}
} // namespace NZyrEngine
