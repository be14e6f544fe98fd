// The automatic spawner and its objects' impacts (see auto_spawner.h).
#include "game/qorvale/server/rules/auto_spawner.h"

#include "containers/error.h"
#include "containers/text.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/collision_rules.h"
#include "game/qorvale/server/rules/damage_values.h"
#include "numerics/random.h"
#include "numerics/transform.h"
#include "physics/dop18.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kInfinity = std::numeric_limits<f32>::infinity();

CSymbol64 SpawnSym(const char* text)
{
    // Hashes text built at run time, where ZYR_SYM takes a literal; the key is the hash of the
    // whole path.
    return CSymbol64(CSymbol64::HashString(text));
}

// For category 2 and rest "delay|next" the hashed path is "categories[2]|delay|next".
CSymbol64 CategoryKey(u64 category, const char* rest)
{
    char text[160];
    FormatString(text, sizeof(text), "categories[%llu]|%s", static_cast<unsigned long long>(category), rest);
    return SpawnSym(text);
}

// The path keeps its trailing bar so that callers can append a member name with CSymbol64::Extend,
// without formatting the whole path again.
CSymbol64 AssetBase(u64 category, u64 asset)
{
    char text[160];
    FormatString(text, sizeof(text), "categories[%llu]|assets[%llu]|", static_cast<unsigned long long>(category),
                 static_cast<unsigned long long>(asset));
    return SpawnSym(text);
}

} // namespace

CRandom& CQorAutoSpawner::Random()
{
    CRandom* random = GetThreadRandom();
    return random != nullptr ? *random : m_ownRandom;
}

// With [2, 6] and a draw of 0.25 the result is 2 + 0.25 * 4 = 3. When both ends are missing and
// def is infinity, high - low is infinity minus infinity, so the result is NaN; UpdateTimers
// relies on that for categories without delays.
f32 CQorAutoSpawner::DrawRange(CSymbol64 key, f32 def)
{
    const f32 low = config.GetCachedFloat(CSymbol64::Extend(key, "[0]"), def);
    const f32 high = config.GetCachedFloat(CSymbol64::Extend(key, "[1]"), def);
    // min + u (max - min), as RandomInRange draws it.
    return low + Random().NextFloat() * (high - low);
}

void CQorAutoSpawner::Attach(CQorServer* server)
{
    m_server = server;
    Load();
}

void CQorAutoSpawner::Load()
{
    // The document is destroyed and built again in place, so nothing of an earlier load survives
    // into this one.
    config.~CJson();
    new (&config) CJson();
    char path[512];
    if (const ErrCode code = config.LoadFile(MakeGameJsonPath(path, "autospawn.json"), 1); code != kOk)
    {
        // No file (or a bad one) is a level without automatic spawning.
        config.~CJson();
        // Whatever a failed load left behind is dropped, so the count below reads as no
        // categories.
        new (&config) CJson();
    }
    // The GetCached reads below and in the other methods go through this cache, so it is built
    // before the first of them.
    ReportError(config.BuildCache(), kLogError);
    const u64 count = config.GetCachedCount(SpawnSym("categories"));
    if (!timers.Reserve(count))
        return;
    // Starts at the countdowns already held, so a reload draws only for new categories: with two
    // timers and three categories, only index 2 gets a first delay.
    for (u64 i = timers.Count(); i < count; ++i)
        timers.Add(DrawRange(CategoryKey(i, "delay|initial"), kInfinity));
}

void CQorAutoSpawner::Restart()
{
    flights.Clear();
    Load();
}

void CQorAutoSpawner::Step(f32 dt)
{
    UpdateTimers(dt);
    HoldSpin();
}

void CQorAutoSpawner::UpdateTimers(f32 dt)
{
    // Both bounds are needed: a reloaded file may list fewer categories than there are timers, and
    // a failed Reserve leaves fewer timers than categories.
    const u64 count = config.GetCachedCount(SpawnSym("categories"));
    for (u64 i = 0; i < count && i < timers.Count(); ++i)
    {
        // A refused spawn leaves the countdown at or below zero, so the category tries again on
        // the next step; only a successful one draws a new delay.
        timers[i] -= dt;
        // A countdown that is not a number (no delays configured) never runs out.
        if (timers[i] <= 0.0f && TrySpawn(i))
            timers[i] = DrawRange(CategoryKey(i, "delay|next"), kInfinity);
    }
}

bool CQorAutoSpawner::TrySpawn(u64 category)
{
    if (m_server == nullptr)
        return false;
    const i64 maxTribs = config.GetCachedInt(CategoryKey(category, "max_tribs"), 0);
    // Compared as signed numbers, so a negative "max_tribs" blocks the category entirely. With 2
    // configured, two live tribs still allow a spawn and three do not.
    if (maxTribs < static_cast<i64>(m_server->match.tribsPool.liveTribs))
        return false;
    const CSymbol64 assets = CategoryKey(category, "assets");
    const u64 count = config.GetCachedCount(assets);
    f32 total = 0.0f;
    for (u64 j = 0; j < count; ++j)
        total += config.GetCachedFloat(CSymbol64::Extend(AssetBase(category, j), "spawn|odds"), 0.0f);
    // A weighted draw: with odds 1 and 3 and a draw of 0.5, r is 2; it is not below 1, becomes 1
    // after the subtraction, and is below 3, so the second asset is taken. Odds of 0 are never
    // picked.
    f32 r = Random().NextFloat() * total;
    for (u64 j = 0; j < count; ++j)
    {
        const f32 odds = config.GetCachedFloat(CSymbol64::Extend(AssetBase(category, j), "spawn|odds"), 0.0f);
        if (r < odds)
            return SpawnAsset(category, j);
        r -= odds;
    }
    // Reached when there are no assets, when all odds are 0, or when rounding leaves r just past
    // the last one.
    return false;
}

bool CQorAutoSpawner::SpawnAsset(u64 category, u64 asset)
{
    CPhZone* zone = m_server->GetZone();
    if (zone == nullptr && m_server->GetRootEnvironment() != nullptr)
        zone = m_server->GetRootEnvironment()->GetZone();
    if (zone == nullptr)
        return false;
    const CSymbol64 base = AssetBase(category, asset);
    const CSymbol64 spawn = CSymbol64::Extend(base, "spawn|");
    auto real = [&](const char* name, f32 def) { return config.GetCachedFloat(CSymbol64::Extend(spawn, name), def); };

    CMatrix34 frame;
    CTransformRTS::ToInverseMatrix34(zone->transform.transform, &frame);
    f32 height = 0.0f;
    f32 radius = 0.0f;
    m_server->GetObjectSpawnArea(&height, &radius);
    const f32 angle = Random().NextFloat() * 6.2831855f;
    // The square root spreads the points evenly over the disc's area: a draw of 0.25 gives half
    // the radius, and the inner half of the radius holds a quarter of the area.
    const f32 rho = std::sqrt(Random().NextFloat());
    CVector3 point = {radius * rho * std::cos(angle), height + real("height_offset", 0.0f),
                      radius * rho * std::sin(angle)};
    point.MulMatrix34(frame);

    const f32 clearance = real("clearance", 4.0f);
    // Tested before anything is created; the next attempt draws a new asset and a new point.
    if (!m_server->IsRegionClear(SPhDop18::FromSphere(point, clearance), point, clearance, 0, 0, 0, 1, 0))
        return false;

    const char* name = config.GetCachedString(CategoryKey(category, "name"), "");
    const CSymbol64 assetName = config.GetCachedSymbol(CSymbol64::Extend(spawn, "asset"), CSymbol64());
    const CVector3 zero = {0.0f, 0.0f, 0.0f};
    u64 id = ~0ull;
    m_server->CreateEntity(&id, name, assetName, "actor|npc", point, kQuatIdentity, zero, zero, true, true, true, -1,
                           true);
    SQorEntity* entity = id != ~0ull ? m_server->FindEntity(id) : nullptr;
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return false;

    const f32 spinSpeed = DrawRange(CSymbol64::Extend(spawn, "spin"), 0.0f);
    CVector3 axis;
    Random().RandomUnitVector(&axis);
    SQorFlightRecord flight;
    flight.entityId = id;
    // Degrees to radians per second: 90 becomes about 1.571 along the random axis.
    flight.spin = axis * (spinSpeed * 0.017453292f);
    flight.impactKey = CSymbol64::Extend(base, "impact|");
    flights.Add(flight);

    // The flag and the flight record belong together: InFlight needs both, and HoldSpin drops a
    // record whose object has lost the flag.
    entity->flags |= SQorEntity::kFlagSpawned;
    char category64[64];
    // Formatted into a separate buffer because the source is the very field being replaced.
    // Detonate strips the prefix again.
    FormatString(category64, sizeof(category64), "spawning|%s", entity->category);
    std::memcpy(entity->category, category64, sizeof(category64));

    const CVector3 target = m_server->PickSurfacePoint(body, "Ground", 90.0f);
    // If the target coincides with the body's centre the direction is zero, and the object starts
    // with its spin alone.
    const CVector3 direction = QorNormalOrZero(target - body->centre);
    const CVector3 velocity = direction * DrawRange(CSymbol64::Extend(spawn, "speed"), 0.0f);
    body->SetRigidVelocity(flight.spin, body->centre, velocity, 1.0f);
    return true;
}

void CQorAutoSpawner::HoldSpin()
{
    // Walks backwards so that the entry RemoveSwap moves into the gap is one already visited.
    for (u64 i = flights.Count(); i-- > 0;)
    {
        const SQorFlightRecord& flight = flights[i];
        SQorEntity* entity = m_server->FindEntity(flight.entityId);
        CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
        if (body == nullptr || (entity->flags & SQorEntity::kFlagSpawned) == 0)
        {
            flights.RemoveSwap(i);
            continue;
        }
        // Adds only the difference, which brings the body back to exactly its recorded spin: for a
        // spin of 2 and a current 1.5 about the same axis, 0.5 is added.
        body->AddAngularVelocity(flight.spin - body->GetAngularVelocity());
    }
}

// The pointer leads into the flights array, so it holds only until that array changes; the impact
// handlers copy the key out of it before calling anything else.
const SQorFlightRecord* CQorAutoSpawner::InFlight(const SQorEntity* object) const
{
    if (object == nullptr || (object->flags & SQorEntity::kFlagSpawned) == 0)
        return nullptr;
    for (u64 i = 0; i < flights.Count(); ++i)
        if (flights[i].entityId == object->id)
            return &flights[i];
    return nullptr;
}

void CQorAutoSpawner::OnActorImpact(SQorEntity* object, SQorEntity* actor)
{
    const SQorFlightRecord* flight = InFlight(object);
    if (flight == nullptr || actor == nullptr)
        return;
    const CSymbol64 key = flight->impactKey;
    const CPhBody* body = PhGetBody(object->GetRootBodyHandle());
    const CPhBody* struck = PhGetBody(actor->GetRootBodyHandle());
    const CSymbol64 weapon = config.GetCachedSymbol(CSymbol64::Extend(key, "impactweapon"), CSymbol64());
    const CVector3 up = m_server->GetUp();
    CVector3 along = {0.0f, 0.0f, 0.0f};
    CVector3 side = {0.0f, 0.0f, 0.0f};
    if (body != nullptr)
    {
        // The object's velocity relative to the actor; an actor without a body counts as standing
        // still.
        const CVector3 v =
            body->previousLinearVelocity - (struck != nullptr ? struck->previousLinearVelocity : CVector3{0, 0, 0});
        along = QorNormalOrZero(v);
        // The flight direction with its vertical part removed: along (0, -0.8, 0.6) with up (0, 1,
        // 0) leaves (0, 0, 0.6), normalized to (0, 0, 1). A straight vertical fall gives zero.
        side = QorNormalOrZero(along - up * Dot(along, up));
    }
    m_server->ApplyDamageTable(ZYR_SYM("meteor"), object->id, m_server->weaponsConfig, weapon, actor, up, side, along,
                               1.0f, true);
    // Comes after the damage, since the landing may remove the object whose id the damage table is
    // given.
    Detonate(object, key);
}

void CQorAutoSpawner::OnPlatformImpact(SQorEntity* object, const CVector3& point, const CVector3& impulse)
{
    const SQorFlightRecord* flight = InFlight(object);
    if (flight == nullptr)
        return;
    const CSymbol64 key = flight->impactKey;
    m_server->AddPlatformImpulse(point,
                                 impulse * config.GetCachedFloat(CSymbol64::Extend(key, "platform_impulse"), 0.0f));
    Detonate(object, key);
}

void CQorAutoSpawner::Detonate(SQorEntity* object, CSymbol64 key)
{
    // Kept by value because the object pointer may be stale after the explosion or the
    // self-damage; each is followed by a new lookup.
    const u64 id = object->id;
    if (const CPhBody* body = PhGetBody(object->GetRootBodyHandle()))
        m_server->Explode(id, &m_server->weaponsConfig,
                          config.GetCachedSymbol(CSymbol64::Extend(key, "blastweapon"), CSymbol64()), body->centre,
                          ZYR_SYM("spawn"), 1.0f);
    // The blast may have removed the object.
    object = m_server->FindEntity(id);
    if (object == nullptr)
        return;
    const f32 selfDamage = config.GetCachedFloat(CSymbol64::Extend(key, "self_damage"), 0.0f);
    if (selfDamage > 0.0f && PathHasComponent(object->category, "compound"))
        m_server->compounds.ApplyDamage(object, id, ZYR_SYM("selfimpact"), selfDamage, {0.0f, 0.0f, 0.0f});
    object = m_server->FindEntity(id);
    if (object == nullptr)
        return;
    if (PathStartsWithComponent(object->category, "spawning"))
    {
        // "spawning|rock" becomes "rock", and a bare "spawning" becomes an empty category.
        const char* rest = object->category + std::strlen("spawning");
        if (*rest == '|')
            ++rest;
        char text[64];
        // Goes through a buffer because rest points into the category itself, and memcpy must not
        // be given overlapping ranges.
        FormatString(text, sizeof(text), "%s", rest);
        std::memcpy(object->category, text, sizeof(text));
    }
    // From here InFlight returns null for the object, so later strikes do not detonate it again;
    // its flight record goes at the next HoldSpin.
    object->flags &= ~SQorEntity::kFlagSpawned;
}
} // namespace NZyrEngine
