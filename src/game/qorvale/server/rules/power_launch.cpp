// The powers that reach beyond the player: objects launched under their own constant acceleration (the bombs)
// and the shotgun's cone blast.
#include "containers/fixed_string.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/cone_blast.h"
#include "game/qorvale/server/rules/rule_hooks.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/ph_zone_query.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Puts bombs and the shotgun blast into the world from the aim vectors of a player's latest input
// record. LaunchProjectile finds a start point, creates the entity, keeps it from colliding with
// its thrower and gives it its own acceleration; SpawnBomb wraps it with a category and a destroy
// handler. FireShotgunCone creates nothing: it fills a visitor and runs it over the bodies in the
// volume from QorShotgunConeVolume. Both paths read their tuning through ConfigNumber, clear the
// thrower's pending launch and call the recoil hook.
constexpr f32 kDegreesToRadians = 0.017453292f;
// Input record offsets of the aim: origin, direction and the aim frame's two side vectors.
constexpr u64 kAimOrigin = 16;
// The vectors lie back to back, three 4-byte floats each, so every offset is the previous one plus
// 12.
constexpr u64 kAimDirection = 28;
constexpr u64 kAimSideA = 40;
constexpr u64 kAimSideB = 52;

// A vector of the input record's aim block, as the client wrote it.
CVector3 AimVector(const SQorInputRecord& input, u64 offset)
{
    return input.Read<CVector3>(offset);
}

// The type is asked first because a number may stand in the configuration as 12 or as 12.0, and
// each kind has its own getter. A missing entry or a string gives 0.
f32 ConfigNumber(const CJson& db, CSymbol64 prefix, const char* key)
{
    const CSymbol64 path = CSymbol64::Extend(prefix, key);
    switch (db.GetCachedType(path))
    {
    case kJsonReal:
        return db.GetCachedFloat(path, 0.0f);
    case kJsonInteger:
        return static_cast<f32>(db.GetCachedInt(path, 0));
    default:
        return 0.0f;
    }
}

// The particle of body farthest along direction; its centre without particles.
CVector3 SupportPoint(const CPhBody* body, const CVector3& direction)
{
    CVector3 best = body->centre;
    f32 reach = -INFINITY;
    // The first particle beats minus infinity, so the centre survives only when there are no
    // particles. On a tie the earlier particle stays.
    for (u32 i = 0; i < body->GetParticleCount(); ++i)
        if (const f32 d = Dot(body->positions[i], direction); d > reach)
        {
            reach = d;
            best = body->positions[i];
        }
    return best;
}

int SkipThrower(void** context, const CPhBody* body)
{
    // The context arrives as the address of the stored pointer, hence the dereference. The ray
    // starts on the thrower's own surface and would otherwise meet the thrower first.
    return body != *context ? 1 : 0;
}

// Clears what a launch leaves behind on the thrower's record.
void ClearLaunchState(SQorPlayerRecord* record)
{
    constexpr u64 kLaunchPending = 1ull << 16;
    record->flags &= ~kLaunchPending;
}
} // namespace

// Encloses the cone with a sphere around its far end plus the near point. The radius is the cone's
// half width over the distance between the clips: 90 degrees from 1 to 5 gives tan(45 degrees) * 4
// = 4. A negative radius, as with the clips swapped, becomes 0. The angle is in radians.
SPhDop18 QorShotgunConeVolume(const CVector3& origin, const CVector3& axis, f32 nearDistance, f32 farDistance,
                              f32 angle)
{
    const CVector3 nearPoint = origin + axis * nearDistance;
    const f32 radius = std::tan(angle * 0.5f) * (farDistance - nearDistance);
    SPhDop18 volume = SPhDop18::FromSphere(origin + axis * farDistance, radius > 0.0f ? radius : 0.0f);
    volume.AddPoint(nearPoint);
    return volume;
}

SQorEntity* CQorServer::LaunchProjectile(const CJson& config, CSymbol64 power, u32 slot, u32 categoryMask,
                                         const char* category)
{
    SQorPlayerRecord* record = GetPlayer(slot);
    SQorEntity* player = GetPlayerEntity(slot);
    CPhBody* playerBody = player != nullptr ? PhGetBody(player->GetRootBodyHandle()) : nullptr;
    if (record == nullptr || playerBody == nullptr)
        return nullptr;
    const CVector3 origin = AimVector(record->latestInput, kAimOrigin);
    const CVector3 aim = AimVector(record->latestInput, kAimDirection);
    const f32 aimLengthSquared = Dot(aim, aim);
    CVector3 start = origin;
    // Moves the start along the aim line to the point nearest the thrower's centre. With origin
    // (0,0,0), aim (0,0,2) and centre (1,0,6) the factor is 12 / 4 = 3 and the start (0,0,6).
    // Dividing by the squared length makes this hold for an aim that is not of unit length; an aim
    // near zero keeps the origin.
    if (aimLengthSquared >= 1.1920929e-7f)
        start = origin + aim * (Dot(aim, playerBody->centre - origin) / aimLengthSquared);

    // Start where a ray from the thrower's surface to the aim point first meets something.
    const i64 ground = commonConfig.GetInt("collisiontypes|Ground", 0);
    const i64 inclusion = commonConfig.GetInt("collisiontypes|Inclusion", 0);
    SPhZoneQuery ray(SupportPoint(playerBody, player->forward), start);
    // An inclusive mask (bit 31): the ray meets bodies of the caller's categories, the ground and inclusions.
    ray.category = 0;
    ray.mask = static_cast<i32>(0x80000000u | categoryMask | (1u << (ground & 31)) | (1u << (inclusion & 31)));
    ray.filter = &SkipThrower;
    ray.filterContext = playerBody;
    if (CPhZone* zone = GetZone())
    {
        zone->RayCast(&ray);
        // The small step along the normal keeps the new body from starting exactly on the surface
        // that was hit. Without a hit the start stays at the aim point.
        if (ray.hitBody != SPhZoneQuery::kNoBody)
            start = ray.point + ray.normal * 0.0003f;
    }

    const CVector3 up = GetUp();
    const CVector3 velocity = aim * ConfigNumber(config, power, "|movement|velocity") +
                              up * ConfigNumber(config, power, "|movement|velocity_up");
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    const CMatrix33 frame = player->GetOrientationMatrix();
    QuatFromMatrix33(&rotation, frame);
    // All bits set means no entity, so an id that CreateEntity leaves untouched is recognised
    // below.
    u64 id = ~0ull;
    CreateEntity(&id, config.GetCachedString(CSymbol64::Extend(power, "|display"), ""),
                 config.GetCachedSymbol(CSymbol64::Extend(power, "|entity"), CSymbol64()), category, start, rotation,
                 velocity, {0.0f, 0.0f, 0.0f}, true, false, false, static_cast<i32>(slot), false);
    SQorEntity* launched = id != ~0ull ? FindEntity(id) : nullptr;
    CPhBody* body = launched != nullptr ? PhGetBody(launched->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return nullptr;
    // The projectile starts close to its thrower, so the pair is excepted before the two can push
    // each other.
    if (CPhZone* zone = body->Zone())
        ReportError(zone->exceptionSet.AddPair(body->self, playerBody->self, 0xFFFF, 0.0f), kLogError);
    ExceptOverlappingBodies(body, 6);
    const CPhZone* zone = body->Zone();
    // The configured gravity is a factor on the zone's gravity: 0 lets the projectile ignore it,
    // and 0.5 under (0,-10,0) adds (0,-5,0). The part along the aim acts for as long as the body
    // uses its own gravity.
    const CVector3 acceleration = aim * ConfigNumber(config, power, "|movement|acceleration") +
                                  (zone != nullptr ? zone->gravity : CVector3{0.0f, 0.0f, 0.0f}) *
                                      ConfigNumber(config, power, "|movement|gravity");
    launched->ownerSlot = static_cast<i32>(slot);
    body->ownGravity = acceleration;
    body->thirdFlags |= CPhBody::kThirdOwnGravity;
    if (!IsOffline())
    {
        // Eight bytes of entity id, then the three floats of the acceleration. CreateEntity was
        // given the start velocity but not this vector, so it travels in its own event.
        u8 message[20];
        std::memcpy(message, &id, 8);
        std::memcpy(message + 8, &acceleration, 12);
        SendEvent(ZYR_SYM("SQorSetAccel"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
    }
    ClearLaunchState(record);
    GetRuleHooks().powerRecoil(this, slot, power, aim);
    return launched;
}

SQorEntity* CQorServer::SpawnBomb(CSymbol64 power, u32 slot)
{
    const char* name = GetSymbolName(power);
    char category[512];
    // The category is "actor|bomb|<name>", or plain "actor|bomb" for a power whose symbol has no
    // name.
    if (name[0] == '\0')
        FormatString512(category, "actor|bomb");
    else
        FormatString512(category, "%s|%s", "actor|bomb", name);
    const i64 bombBit = commonConfig.GetInt("collisiontypes|Bomb", 0);
    SQorEntity* bomb = LaunchProjectile(powersConfig, power, slot, 1u << (bombBit & 31), category);
    if (bomb != nullptr)
        bomb->onDestroy = &CQorServer::DetonateBombOnRemoval;
    return bomb;
}

u32 CQorServer::FireShotgunCone(u32 slot)
{
    SQorPlayerRecord* record = GetPlayer(slot);
    SQorEntity* player = GetPlayerEntity(slot);
    CPhBody* body = player != nullptr ? PhGetBody(player->GetRootBodyHandle()) : nullptr;
    if (record == nullptr || body == nullptr)
        return 0;
    const CSymbol64 shotgun = ZYR_SYM("shotgun");
    const CVector3 aim = AimVector(record->latestInput, kAimDirection);
    SQorConeBlastVisitor cone;
    cone.server = this;
    cone.shooterId = player->id;
    // The muzzle offset is given in the aim frame: x along side A, y along side B and z along the
    // aim, all from the body's centre.
    cone.origin = body->centre + AimVector(record->latestInput, kAimSideA) * ConfigNumber(powersConfig, shotgun, "|offset|x") +
                  AimVector(record->latestInput, kAimSideB) * ConfigNumber(powersConfig, shotgun, "|offset|y") +
                  aim * ConfigNumber(powersConfig, shotgun, "|offset|z");
    cone.axis = aim;
    cone.apexOffset = ConfigNumber(powersConfig, shotgun, "|origin");
    cone.nearDistance = ConfigNumber(powersConfig, shotgun, "|nearclip");
    cone.farDistance = ConfigNumber(powersConfig, shotgun, "|farclip");
    // The configuration holds degrees, while the tangent in QorShotgunConeVolume needs radians: 90
    // becomes about 1.571.
    cone.angle = ConfigNumber(powersConfig, shotgun, "|angle") * kDegreesToRadians;
    cone.falloffCentre = ConfigNumber(powersConfig, shotgun, "|falloff|p");
    const SPhDop18 volume =
        QorShotgunConeVolume(cone.origin, cone.axis, cone.nearDistance, cone.farDistance, cone.angle);
    if (CPhZone* zone = GetZone())
        QorVisitBodiesInBox(zone, volume, kQorQueryAll, 0, 0, &bodyQuery, &QorVisitConeBlast, &cone);
    // This comes before the recoil hook, because it removes all horizontal velocity and would wipe
    // out a push given earlier.
    KeepVerticalMotion(body);
    // The shotgun hands the hook the reversed aim, whereas LaunchProjectile hands over the aim
    // itself.
    GetRuleHooks().powerRecoil(this, slot, shotgun, aim * -1.0f);
    ClearLaunchState(record);
    return static_cast<u32>(cone.foes);
}
} // namespace NZyrEngine
