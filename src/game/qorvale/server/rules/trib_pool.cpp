// The trib pool's records, the projectile and loose states of a trib, bursts and the removal hook.
#include "game/qorvale/server/rules/trib_pool.h"

#include "containers/fixed_string.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/server/qor_server.h"
#include "numerics/random.h"
#include "numerics/vector.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Fired projectiles keep the physics word 4, shrapnel 0.
constexpr u32 kProjectileWord = 4;

// Falls back to a generator kept per thread when the thread has none of its own, so callers get a
// reference without a null check and need no lock.
CRandom& Random()
{
    if (CRandom* random = GetThreadRandom())
        return *random;
    static thread_local CRandom s_fallback;
    return s_fallback;
}

CVector3 RandomDirection()
{
    CVector3 d;
    Random().RandomUnitVector(&d);
    return d;
}

f32 Pick(const SQorRange& range)
{
    return range.low + Random().NextFloat() * (range.high - range.low);
}

// Turns a configured bit number into a mask: 5 gives 32. Numbers outside 0..31 give 0, which
// changes no collision mask and keeps the shift within the type's width.
u32 CollisionBit(CQorServer* server, const char* name)
{
    char path[512];
    FormatString512(path, "collisiontypes|%s", name);
    const i64 bit = server->commonConfig.GetInt(path, 0);
    return bit >= 0 && bit < 32 ? 1u << bit : 0u;
}

// A number or a two-element array at path: [v, v] or [e0, e1]; [0, 0] when missing.
SQorRange ReadRangeKey(const CJson& db, const char* path)
{
    if (db.GetCount(path) >= 2)
    {
        char element[512];
        FormatString512(element, "%s[0]", path);
        const f32 a = ReadJsonNumber(&db, element, 0.0f);
        FormatString512(element, "%s[1]", path);
        return {a, ReadJsonNumber(&db, element, 0.0f)};
    }
    const f32 v = ReadJsonNumber(&db, path, 0.0f);
    return {v, v};
}

// Reads the general range under tribspool, then lets prefix replace its ends one by one. General
// [1, 4] with a prefix entry that holds the single element 2 gives [2, 4].
SQorRange ReadPoolRange(CQorServer* server, const char* name, const char* prefix)
{
    char path[512];
    FormatString512(path, "tribspool|%s[0]", name);
    SQorRange range;
    range.low = ReadJsonNumber(&server->commonConfig, path, 0.0f);
    FormatString512(path, "tribspool|%s[1]", name);
    range.high = ReadJsonNumber(&server->commonConfig, path, 0.0f);
    if (prefix != nullptr && prefix[0] != '\0')
    {
        FormatString512(path, "%s|%s[0]", prefix, name);
        range.low = ReadJsonNumber(&server->commonConfig, path, range.low);
        FormatString512(path, "%s|%s[1]", prefix, name);
        range.high = ReadJsonNumber(&server->commonConfig, path, range.high);
    }
    return range;
}

const char* WeaponOf(CQorServer* server, i64 slot)
{
    const CJson* config = slot >= 0 ? server->PlayerConfigOf(static_cast<u64>(slot)) : nullptr;
    return config != nullptr ? config->GetString("fire|primary", "") : "";
}

f32 WeaponNumber(CQorServer* server, const char* weapon, const char* key)
{
    char path[512];
    FormatString512(path, "%s|%s", weapon, key);
    return ReadJsonNumber(&server->weaponsConfig, path, 0.0f);
}

// The radius of a body blended between its nearest and farthest particle from the centre (t 0: nearest).
f32 BlendedRadius(const CPhBody* body, f32 t)
{
    // Without particles the loop below would leave low at infinity, hence the early 0. Distances
    // from 1 to 3 with t 0.5 give 2.
    const u32 n = body->GetParticleCount();
    if (n == 0)
        return 0.0f;
    f32 low = INFINITY;
    f32 high = 0.0f;
    for (u32 i = 0; i < n; ++i)
    {
        const f32 d = Length(body->positions[i] - body->centre);
        low = std::min(low, d);
        high = std::max(high, d);
    }
    return low + (high - low) * t;
}

void SetConstantAcceleration(CPhBody* body, const CVector3& acceleration, bool on)
{
    body->ownGravity = on ? acceleration : CVector3{0.0f, 0.0f, 0.0f};
    body->thirdFlags = on ? (body->thirdFlags | CPhBody::kThirdOwnGravity) : (body->thirdFlags & ~CPhBody::kThirdOwnGravity);
}

// Carries a body forward by offset: it is displaced at once, its velocity left as it is.
void CatchUp(CPhBody* body, const CVector3& offset)
{
    constexpr u32 kFixedStates = 0x2000000 | 0x4;
    if ((body->params.stateFlags & kFixedStates) != 0 || LengthSquared(offset) == 0.0f)
        return;
    body->Displace(offset, false);
}

// Turns +Z to the horizontal part of the velocity; the climb is ignored, so (3, 5, 0) faces +X.
// Identity is returned for a velocity without horizontal part, and for a heading of almost exactly
// -Z, where the two vectors are opposite and the turning axis is not defined.
CVector4 HeadingRotation(const CVector3& velocity)
{
    CVector4 q = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 h = {velocity.x, 0.0f, velocity.z};
    const f32 length = Length(h);
    if (length <= kEps23)
        return q;
    h = h * (1.0f / length);
    if (h.z < -0.9999999f)
        return q;
    QuatFromToRotation(&q, {0.0f, 0.0f, 1.0f}, h);
    return q;
}

// The asset of a projectile of count tribs: the entry before the first whose threshold exceeds count.
const char* ProjectileAsset(CQorServer* server, u32 count)
{
    const u64 entries = server->commonConfig.GetCount("tribspool|tribs");
    u64 chosen = 0;
    char path[512];
    for (u64 i = 0; i < entries; ++i)
    {
        FormatString512(path, "tribspool|tribs[%llu][0]", static_cast<unsigned long long>(i));
        // Thresholds have to ascend, as the walk stops at the first one above count: with 1, 5, 10
        // and a count of 7 it stops at 10 and keeps entry 1. A count below the first threshold
        // keeps entry 0.
        if (server->commonConfig.GetInt(path, 0) > static_cast<i64>(count))
            break;
        chosen = i;
    }
    FormatString512(path, "tribspool|tribs[%llu][1]", static_cast<unsigned long long>(chosen));
    return server->commonConfig.GetString(path, "");
}
} // namespace

SQorRange ReadTribScatter(CQorServer* server, const char* prefix)
{
    return ReadPoolRange(server, "scatter", prefix);
}

SQorRange ReadTribSpeed(CQorServer* server, const char* prefix)
{
    return ReadPoolRange(server, "speed", prefix);
}

SQorRange ReadTribSpeedup(CQorServer* server, const char* prefix)
{
    return ReadPoolRange(server, "speedup", prefix);
}

// Takes the last freed record, or grows the array when none is free; nullptr when that fails.
// Growth may move the records, so callers hold indices across this call and fetch pointers again.
STribProjectile* STribsPool::Allocate(i64* index)
{
    if (freeHead >= 0)
    {
        *index = freeHead;
        freeHead = static_cast<i64>(records[static_cast<u64>(freeHead)].flagsOrNext);
    }
    else
    {
        if (!records.Add(STribProjectile()))
            return nullptr;
        *index = static_cast<i64>(records.Count() - 1);
    }
    STribProjectile* record = &records[static_cast<u64>(*index)];
    *record = STribProjectile();
    return record;
}

// Puts the record at the head of the free list, linked through flagsOrNext: with head 3, freeing 5
// stores 3 in record 5, and Allocate then hands out 5 before 3. A head of -1 survives the trip
// through u64 and ends the list. An index must not be freed twice in a row.
void STribsPool::Free(i64 index)
{
    if (index < 0 || static_cast<u64>(index) >= records.Count())
        return;
    STribProjectile& record = records[static_cast<u64>(index)];
    record = STribProjectile();
    record.flagsOrNext = static_cast<u64>(freeHead);
    record.tribCount = 0;
    freeHead = index;
}

u64 STribsPool::CountInUse() const
{
    u64 used = 0;
    for (u64 i = 0; i < records.Count(); ++i)
        used += records[i].entityId != ~0ull ? 1 : 0;
    return used;
}

// Ties an entity to this pool through the removal hook, which finds the pool again by tribPool.
// The index -1 means it holds no record.
void STribsPool::Adopt(SQorEntity* entity, i64 tag)
{
    entity->onDestroy = &STribsPool::OnTribRemoved;
    entity->tribTag = tag;
    entity->tribRecord = -1;
    entity->tribPool = this;
}

STribProjectile* STribsPool::GetProjectile(const SQorEntity* entity)
{
    // Only a projectile holds a record index (Acquire sets it, Release clears it), and the record names its entity
    // back, so no category text needs comparing.
    if (entity == nullptr || entity->tribRecord < 0 || static_cast<u64>(entity->tribRecord) >= records.Count())
        return nullptr;
    STribProjectile* record = &records[static_cast<u64>(entity->tribRecord)];
    // The id test rejects an index whose record has since been given to another entity.
    return record->entityId == entity->id && entity->tribPool == this ? record : nullptr;
}

// Makes a loose trib a projectile: swaps its collision bits, gives it a record and takes it off
// collection. Of the record it sets just entityId; owner, time, speed, proximity and count are for
// the caller.
STribProjectile* STribsPool::Acquire(SQorEntity* entity, u32 slot)
{
    if (entity == nullptr || !PathStartsWithComponent(entity->category, kLooseKind) || GetProjectile(entity) != nullptr)
        return nullptr;
    if (CPhBody* body = PhGetBody(entity->GetRootBodyHandle()))
    {
        body->collisionMask &= ~(CollisionBit(server, "Trib") | CollisionBit(server, "Collectable"));
        body->collisionMask |= CollisionBit(server, "Projectile");
        body->params.stateFlags |= 0x200;
    }
    i64 index = -1;
    STribProjectile* record = Allocate(&index);
    if (record == nullptr)
        return nullptr;
    CopyString64(entity->category, kProjectileKind);
    entity->flags &= ~SQorEntity::kFlagCollectable;
    entity->ownerSlot = static_cast<i32>(slot);
    entity->tribRecord = index;
    record->entityId = entity->id;
    return record;
}

// Creates and adopts the entity, lets Acquire give it a record, then fills that from the slot's
// weapon. The returned pointer is good only until the pool's array grows.
STribProjectile* STribsPool::CreateProjectile(const CVector3& position, const CVector3& velocity,
                                              const CVector3& acceleration, f32 advance, u32 count, u32 slot)
{
    if (server == nullptr)
        return nullptr;
    const char* weapon = WeaponOf(server, slot);
    const char* asset = ProjectileAsset(server, count);
    u64 id = ~0ull;
    server->CreateEntity(&id, "", CSymbol64(CSymbol64::HashString(asset)), kProjectileKind, position,
                         HeadingRotation(velocity), velocity, {0.0f, 0.0f, 0.0f}, false, false, false,
                         static_cast<i32>(slot), false);
    SQorEntity* entity = id != ~0ull ? server->FindEntity(id) : nullptr;
    if (entity == nullptr)
        return nullptr;
    Adopt(entity, 0);
    // Acquire takes loose tribs only: the new entity starts as one.
    CopyString64(entity->category, kLooseKind);
    STribProjectile* record = Acquire(entity, slot);
    if (record == nullptr)
        return nullptr;
    const SQorPlayerRecord* owner = server->GetPlayer(slot);
    record->ownerSlot = static_cast<i32>(slot);
    record->ownerEntityId = owner != nullptr ? owner->entityId : ~0ull;
    record->minSpeed = WeaponNumber(server, weapon, "minvelocity");
    // A weapon whose "timeout" is a ramp rather than a number flies for the ramp's value.
    char timeout[512];
    FormatString512(timeout, "%s|timeout", weapon);
    record->timeLeft = server->weaponsConfig.IsNumber(timeout) != 0 ? WeaponNumber(server, weapon, "timeout")
                                                                     : server->EvalWeaponRamp(weapon, 0.0f, 1.0f, "timeout");
    record->proximity = WeaponNumber(server, weapon, "proximity");
    record->flagsOrNext = 0;
    record->tribCount = count;
    if (CPhBody* body = PhGetBody(entity->GetRootBodyHandle()))
    {
        body->params.word148 = kProjectileWord;
        SetConstantAcceleration(body, acceleration, true);
        // A late shot is placed where its velocity would have brought it: 20 m/s and 0.1 s put it
        // 2 m ahead. The acceleration has no part in this shift.
        CatchUp(body, velocity * advance);
    }
    return record;
}

// Turns a projectile back into a loose trib, tells the match group where, and gives the record up.
// Returns how many tribs it carried, or 0 if it is no projectile or has no record. Burst calls it
// for single tribs and OnTribRemoved for entities that go away.
u32 STribsPool::Release(SQorEntity* entity)
{
    if (entity == nullptr || !PathStartsWithComponent(entity->category, kProjectileKind))
        return 0;
    STribProjectile* record = GetProjectile(entity);
    CVector3 position = {0.0f, 0.0f, 0.0f};
    if (CPhBody* body = PhGetBody(entity->GetRootBodyHandle()))
    {
        SetConstantAcceleration(body, {0.0f, 0.0f, 0.0f}, false);
        body->collisionMask &= ~CollisionBit(server, "Projectile");
        body->collisionMask |= CollisionBit(server, "Collectable") | CollisionBit(server, "Trib");
        position = body->centre;
    }
    // The index is saved for Free before it is cleared. With -1 in the entity, GetProjectile no
    // longer finds the record, even if that stays for its shrapnel.
    const i64 index = entity->tribRecord;
    entity->tribRecord = -1;
    const i32 owner = record != nullptr ? record->ownerSlot : -1;
    u8 message[21] = {};
    // The owner sits in the high four bits: slot 2 gives 0x20, and no owner (-1) gives 0xF0.
    // Position and entity id follow, 1 + 12 + 8 = 21 bytes.
    message[0] = static_cast<u8>((static_cast<u32>(owner) & 0xF) << 4);
    std::memcpy(message + 1, &position, 12);
    std::memcpy(message + 13, &entity->id, 8);
    if (server != nullptr)
        server->SendEvent(ZYR_SYM("SQorTribImpact"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
    u32 count = 0;
    if (record != nullptr)
    {
        count = record->tribCount;
        // parentOrChildren has two meanings: in shrapnel the index of the burst's record,
        // otherwise the number of its shrapnel still flying. A burst record with shrapnel
        // therefore outlives its entity, and the last shard released frees it: 3 shards count it
        // down 3, 2, 1, 0. The parent index is read before Free, which resets the record.
        if ((record->flagsOrNext & STribProjectile::kShrapnel) != 0)
        {
            const i64 parent = record->parentOrChildren;
            Free(index);
            if (parent >= 0 && static_cast<u64>(parent) < records.Count())
            {
                STribProjectile& burst = records[static_cast<u64>(parent)];
                if (--burst.parentOrChildren <= 0)
                    Free(parent);
            }
        }
        else if (record->parentOrChildren == 0)
            Free(index);
    }
    CopyString64(entity->category, kLooseKind);
    entity->flags |= SQorEntity::kFlagCollectable;
    entity->ownerSlot = -1;
    return count;
}

void STribsPool::OnTribRemoved(SQorEntity* entity, u64 flag, u64)
{
    STribsPool* pool = static_cast<STribsPool*>(entity->tribPool);
    if (flag != 0 || pool == nullptr)
        return;
    const u32 n = pool->Release(entity);
    // A loose trib yields n = 0 yet counts as one, a projectile as all it carries. The amount is
    // capped at liveTribs so the unsigned count stops at 0: 3 live and 5 removed give 0. Tag -1
    // marks a burst, whose tribs live on as new entities and stay counted.
    if (entity->tribTag != -1)
        pool->liveTribs -= std::min<u64>(std::max<u32>(n, 1), pool->liveTribs);
}

SQorEntity* STribsPool::MakeLooseTrib(const CVector3& position, const CVector4& orientation, i32 ownerSlot)
{
    u64 id = ~0ull;
    server->CreateEntity(&id, "", CSymbol64(CSymbol64::HashString(server->commonConfig.GetString("tribspool|tribs[0][1]", ""))),
                         kLooseKind, position, orientation, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, false, false,
                         false, ownerSlot, false);
    SQorEntity* entity = id != ~0ull ? server->FindEntity(id) : nullptr;
    if (entity != nullptr)
    {
        Adopt(entity, 0);
        entity->flags |= SQorEntity::kFlagCollectable;
    }
    return entity;
}

// Breaks a projectile into as many loose tribs as it carries and removes it. If the weapon has
// shrapnel enabled and there is an owner, these become projectiles again for a while, tied to the
// record of the burst.
void STribsPool::Burst(SQorEntity* entity)
{
    if (server == nullptr || entity == nullptr || !PathStartsWithComponent(entity->category, kProjectileKind))
        return;
    CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
    STribProjectile* record = GetProjectile(entity);
    if (body == nullptr)
        return;
    const CVector3 centre = body->centre;
    const f32 radius = BlendedRadius(body, 0.5f);
    const CVector4 orientation = body->orientation;
    const CVector3 velocity = body->linearVelocity;
    // Copied out now, because Acquire in the loop can grow the array and leave record dangling.
    const u32 n = record != nullptr ? record->tribCount : 1;
    const i32 owner = record != nullptr ? record->ownerSlot : -1;
    const char* weapon = WeaponOf(server, owner);
    char path[512];
    FormatString512(path, "%s|detonate|shrpath|enabled", weapon);
    const bool shrapnel = server->weaponsConfig.GetBool(path, 0) != 0;
    // A single trib does not explode: it turns loose where it is, and the entity stays.
    if (n < 2)
    {
        Release(entity);
        return;
    }
    const CSymbol64 detonate = CSymbol64::Extend(CSymbol64(CSymbol64::HashString(weapon)), "|detonate");
    server->Explode(entity->id, &server->weaponsConfig, detonate, centre, detonate, 1.0f);
    const auto burstRange = [&](const char* key)
    {
        FormatString512(path, "%s|detonate|burst|%s", weapon, key);
        return ReadRangeKey(server->weaponsConfig, path);
    };
    const SQorRange up = burstRange("up");
    const SQorRange out = burstRange("out");
    const SQorRange away = burstRange("away");
    const SQorRange variance = burstRange("variance");
    const SQorRange scatter = ReadTribScatter(server, nullptr);
    const auto shrapnelNumber = [&](const char* key)
    {
        FormatString512(path, "%s|detonate|shrpath|%s", weapon, key);
        return ReadJsonNumber(&server->weaponsConfig, path, 0.0f);
    };
    const i64 burstIndex = entity->tribRecord;
    CPhZone* zone = server->GetZone();
    const CVector3 gravity = zone != nullptr ? zone->gravity : CVector3{0.0f, 0.0f, 0.0f};
    for (u32 i = 0; i < n; ++i)
    {
        const CVector3 at = centre + RandomDirection() * (Pick(scatter) * radius);
        SQorEntity* trib = MakeLooseTrib(at, orientation, -1);
        CPhBody* tribBody = trib != nullptr ? PhGetBody(trib->GetRootBodyHandle()) : nullptr;
        if (tribBody == nullptr)
            continue;
        // Upward speed, a share of the projectile's own velocity and a random kick: velocity (10,
        // 0, 0) with away 0.5 and up 2 gives (5, 2, 0) before the variance. The push outwards
        // comes next, if the trib is off the centre and thus has a direction.
        CVector3 change = CVector3{0.0f, Pick(up), 0.0f} + velocity * Pick(away) + RandomDirection() * Pick(variance);
        const CVector3 offset = tribBody->centre - centre;
        const f32 length = Length(offset);
        if (length > kEps23)
            change = change + offset * (Pick(out) / length);
        tribBody->AddLinearVelocity(change, false);
        if (!shrapnel || owner < 0)
            continue;
        STribProjectile* shard = Acquire(trib, static_cast<u32>(owner));
        if (shard == nullptr)
            continue;
        // The burst record may have moved when the array grew.
        STribProjectile* parent = burstIndex >= 0 ? &records[static_cast<u64>(burstIndex)] : nullptr;
        shard->flagsOrNext = STribProjectile::kShrapnel;
        shard->ownerSlot = owner;
        shard->ownerEntityId = parent != nullptr ? parent->ownerEntityId : ~0ull;
        shard->minSpeed = shrapnelNumber("minvelocity");
        shard->timeLeft = shrapnelNumber("timeout");
        // No proximity and a count of 1: shrapnel ends by time or low speed, and Burst then just
        // turns it loose.
        shard->proximity = 0.0f;
        shard->tribCount = 1;
        shard->parentOrChildren = static_cast<i32>(burstIndex);
        if (parent != nullptr)
            ++parent->parentOrChildren;
        // A share of the zone's gravity plus a constant pull along the launch change, which is
        // divided by its length to leave only its direction.
        CVector3 acceleration = gravity * shrapnelNumber("gravity");
        const f32 changeLength = Length(change);
        if (changeLength > 0.0f)
            acceleration = acceleration + change * (shrapnelNumber("acceleration") / changeLength);
        SetConstantAcceleration(tribBody, acceleration, true);
        tribBody->params.word148 = 0;
    }
    // Set before the removal so that OnTribRemoved leaves liveTribs alone; the tribs were only
    // split up.
    entity->tribTag = -1;
    server->RemoveEntity(entity->id);
}

void STribsPool::SpillFromEntity(u64 entityId, u32 count, u32 dealerSlot, u32 reward, i32 ownerSlot,
                                 const char* prefix)
{
    SQorEntity* entity = server != nullptr ? server->FindEntity(entityId) : nullptr;
    const CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return;
    Spill(body->centre, body->orientation, body->centre, BlendedRadius(body, 0.0f), body->linearVelocity,
          body->GetAngularVelocity(), count, dealerSlot, reward, ownerSlot, prefix);
}

// Throws count loose tribs out of a moving source. The first reward of them belong to the dealer:
// with count 5 and reward 2 those are 0 and 1. If the dealer has no body, none are rewards.
void STribsPool::Spill(const CVector3& origin, const CVector4& orientation, const CVector3& position, f32 radius,
                       const CVector3& velocity, const CVector3& spin, u32 count, u32 dealerSlot, u32 reward,
                       i32 ownerSlot, const char* prefix)
{
    if (count == 0 || server == nullptr)
        return;
    const SQorRange scatter = ReadTribScatter(server, prefix);
    const SQorRange speed = ReadTribSpeed(server, prefix);
    const SQorRange speedup = ReadTribSpeedup(server, prefix);
    const CPhBody* dealer = server->GetPlayerBody(dealerSlot);
    for (u32 i = 0; i < count; ++i)
    {
        const bool isReward = dealer != nullptr && i < reward;
        CVector3 d = RandomDirection();
        // Mirrors a direction that points towards the dealer, so rewards start on the far side of
        // the source.
        if (isReward && Dot(d, origin - dealer->centre) < 0.0f)
            d = d * -1.0f;
        const CVector3 scattered = origin + d * (Pick(scatter) * radius);
        SQorEntity* trib = MakeLooseTrib(scattered, orientation, ownerSlot);
        CPhBody* body = trib != nullptr ? PhGetBody(trib->GetRootBodyHandle()) : nullptr;
        if (trib == nullptr)
            continue;
        if (isReward)
        {
            // Slot plus one, because 0 is the tag Adopt gives to a trib without a dealer.
            trib->tribTag = static_cast<i64>(dealerSlot) + 1;
            trib->rewardDelay = server->PlayerParam(dealerSlot, "vacuum|reward|delay");
        }
        if (body == nullptr)
            continue;
        // The motion the source has at that place, then a random launch away from its position.
        CVector3 v = velocity + Cross(spin, body->centre - position);
        const CVector3 away = body->centre - position;
        const f32 length = Length(away);
        // A trib right at position has no direction away and keeps the motion of the source alone,
        // without speedup.
        if (length > kEps23)
            v = v + away * (Pick(speed) / length) + CVector3{0.0f, Pick(speedup), 0.0f};
        // Adds the difference, so the body ends up with v whatever velocity it had at creation.
        body->AddLinearVelocity(v - body->linearVelocity, false);
    }
}
} // namespace NZyrEngine
