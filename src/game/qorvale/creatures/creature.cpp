// The creature family's shared steering: the velocity spring, the detour around the platform's pivot, line of
// sight, wandering, target refresh, turning and the roaring and charging states; the factory and the debug panel.
#include "game/qorvale/creatures/creature.h"

#include "containers/fixed_string.h"
#include "game/qorvale/creatures/creature_glob.h"
#include "game/qorvale/creatures/creature_prey.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_match_link.h"
#include "memory/object_new.h"
#include "numerics/interpolation.h"
#include "numerics/random.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/ph_zone_query.h"

#include <cmath>
#include <cstdio>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr f32 kFacingSmoothTime = 0.3f;
// Just above -1: at or below it FaceTarget treats the wanted heading as exactly opposite to +z,
// where the axis of the turn is undefined.
constexpr f32 kBackThreshold = -0.99999988f;

// Lets only fixed bodies and bodies of level entities block a line of sight.
int BlocksSight(void** context, const CPhBody* body)
{
    // A non-zero return lets the body count as a hit for the ray. Fixed bodies block whoever owns
    // them, so the entity lookup is needed only for movable ones.
    if (body->IsFixed())
        return 1;
    SQorEnvironment* environment = static_cast<SQorEnvironment*>(*context);
    const SQorEntity* entity = environment->FindEntity(body->ownerWord);
    return entity != nullptr && PathStartsWithComponent(entity->category, "level") ? 1 : 0;
}

bool ServerPlayer(const CQorCommon* environment, u64 slot, SQorServerPlayerView* out)
{
    // The bound also turns away ~0, the value of targetSlot and ownerSlot when there is no player,
    // so callers need no test of their own.
    return slot < 8 && environment->matchLink != nullptr && environment->matchLink->GetServerPlayer(slot, out);
}

// The slot names a player record in play.
bool InPlay(const CQorCommon* environment, u64 slot)
{
    SQorServerPlayerView player;
    return ServerPlayer(environment, slot, &player) && (player.flags & SQorServerPlayerView::kOutOfPlay) == 0;
}
} // namespace

void SQorCreature_::SetTargetPoint(const CVector3&, const CVector3&) {}
void SQorCreature_::Update(f32) {}

void SQorPredator_::SetTargetPoint(const CVector3&, const CVector3& to)
{
    targetPoint = to;
}

SQorEntity* SQorPredator_::Entity() const
{
    return environment->FindEntity(entityId);
}

CPhBody* SQorPredator_::RootBody() const
{
    const SQorEntity* entity = Entity();
    return entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
}

f32 SQorPredator_::Tuning(const char* key) const
{
    char path[512];
    // Built from the virtual GetKind, so each kind reads its own entry: roarspeed of kind 1 is at
    // "creaturespool|creatures[1][3]|roarspeed". The lookup runs on every call; nothing is cached
    // here.
    FormatString512(path, "creaturespool|creatures[%llu][3]|%s", static_cast<unsigned long long>(GetKind()), key);
    return environment->commonConfig.GetFloat(path, 0.0f);
}

CVector3 SQorPredator_::ZoneGravity() const
{
    const CPhZone* zone = environment->GetZone();
    if (zone == nullptr)
        return {0.0f, 0.0f, 0.0f};
    const CPhWorld* world = GetCurrentPhWorld();
    return (world != nullptr ? world->GetGravity() : CVector3{0.0f, 0.0f, 0.0f}) + zone->gravity;
}

CVector3 SQorPredator_::SteerVelocity(const CVector3& desired, f32 smoothing, f32 dt, const CVector3& velocity)
{
    if (std::fabs(smoothing) <= kEps21)
    {
        // Without smoothing the velocity jumps straight to desired. The rate is cleared so that a
        // later smoothed step does not start with stale momentum, and the division below is
        // avoided.
        springRate = {0.0f, 0.0f, 0.0f};
        return desired;
    }
    const f32 omega = 2.0f / smoothing;
    if (std::fabs(dt) <= kEps21)
        return velocity;
    const f32 e = 1.0f / std::exp(omega * dt);
    const CVector3 t = (springRate + (velocity - desired) * omega) * dt;
    // t was taken from the old rate, so it must be computed before this line overwrites it.
    springRate = (springRate - t * omega) * e;
    return desired + (velocity - desired + t) * e;
}

// Works in the horizontal x-z plane: blends the direct direction d with a unit tangent that
// circles the pivot, then normalises the sum.
CVector3 SQorPredator_::DetourAroundPivot(const CVector3& d, const CVector3& bodyCentre, bool* stop) const
{
    *stop = false;
    const CVector3 pivot = environment->platformPivot;
    const f32 bx = bodyCentre.x - pivot.x;
    const f32 bz = bodyCentre.z - pivot.z;
    const f32 qx = targetPoint.x - pivot.x;
    const f32 qz = targetPoint.z - pivot.z;
    const f32 rb = std::sqrt(bx * bx + bz * bz);
    const f32 rq = std::sqrt(qx * qx + qz * qz);
    // On the pivot itself the radius has no direction, and the tangents below divide by rb.
    if (rb < kEps22)
    {
        *stop = true;
        return d;
    }
    const f32 h = std::sqrt(d.x * d.x + d.z * d.z);
    if (h == 0.0f)
        return d;
    CVector3 t;
    // Moving outward or along the circle, the tangent is d turned a quarter turn. Moving inward,
    // it is perpendicular to the radius, on the side where the target lies. With the body at (4,
    // 0) and the target at (0, -3) from the pivot, the cross term is 12, so the tangent is (0,
    // -1), toward the target.
    if (bx * d.x + bz * d.z >= 0.0f)
        t = {d.z / h, 0.0f, -d.x / h};
    else if (qx * bz - qz * bx > 0.0f)
        t = {bz / rb, 0.0f, -bx / rb};
    else
        t = {-bz / rb, 0.0f, bx / rb};
    // The direct direction weighs in only by how much farther out the body is than the target.
    // With radii 4 and 3, k is 1 and both parts count; with the target at the same radius or
    // beyond, the body purely circles.
    const f32 k = rb - rq > 0.0f ? rb - rq : 0.0f;
    const CVector3 n = d * k + t;
    const f32 length = Length(n);
    // If the two parts cancel out there is nothing to normalise, so the direct direction is kept.
    return length > kEps22 ? n * (1.0f / length) : d;
}

bool SQorPredator_::HasLineOfSight(const CPhBody* body) const
{
    CPhZone* zone = body != nullptr ? body->GetZone() : nullptr;
    if (zone == nullptr)
        return true;
    SPhZoneQuery query(body->centre, targetPoint);
    // Moving bodies have to be included because bodies of level entities may be movable;
    // BlocksSight then sorts out players, creatures and other loose bodies.
    query.flags = SPhZoneQuery::kFlagMovingBodies | SPhZoneQuery::kFlagFixedBodies | SPhZoneQuery::kFlagStaticBodies;
    query.filterContext = environment;
    query.filter = &BlocksSight;
    zone->RayCast(&query);
    return query.hitBody == SPhZoneQuery::kNoBody;
}

void SQorPredator_::ResetToWander()
{
    // State, timer and target are cleared before the body is looked up, so the hunt ends even when
    // the body is gone; only the old target point then remains. The acquisition timer keeps
    // running.
    state = kTracking;
    stateTimer = 0.0f;
    targetSlot = ~0ull;
    const CPhBody* body = RootBody();
    if (body == nullptr)
        return;
    const f32 slope = environment->commonConfig.GetFloat("npc_nav_maxangle", 0.0f);
    targetPoint = environment->matchLink != nullptr ? environment->matchLink->PickGroundPoint(body, "Ground", slope)
                                                    : CVector3{0.0f, 0.0f, 0.0f};
}

void SQorPredator_::RefreshTargetPoint()
{
    // Without a hunted player the target point is the wander point and must stay as it is.
    if (targetSlot == ~0ull)
        return;
    SQorServerPlayerView player;
    if (!ServerPlayer(environment, targetSlot, &player) || (player.flags & SQorServerPlayerView::kOutOfPlay) != 0)
    {
        ResetToWander();
        return;
    }
    const SQorEntity* prey = environment->FindEntity(player.entityId);
    // While the player is off the ground the point stays where it was last updated, so the
    // creature heads for that spot and not up into the air.
    if (prey == nullptr || (prey->flags & SQorEntity::kFlagInContact) == 0)
        return;
    if (const CPhBody* body = PhGetBody(prey->GetRootBodyHandle()))
        targetPoint = body->centre;
}

void SQorPredator_::StartRoar()
{
    state = kRoaring;
    stateTimer = Tuning("roarlength");
}

void SQorPredator_::StartCharge()
{
    state = kCharging;
    stateTimer = Tuning("chargedlength");
}

void SQorPredator_::FaceTarget(f32 dt)
{
    SQorEntity* entity = Entity();
    const CPhBody* body = RootBody();
    if (entity == nullptr || body == nullptr)
        return;
    CVector3 g = ZoneGravity();
    const f32 length = Length(g);
    if (length > kEps23)
        g = g * (1.0f / length);
    CVector3 d = targetPoint - body->centre;
    // Removes the part of the direction along gravity, so the creature turns its heading without
    // tilting up or down at the target.
    d = d - g * Dot(g, d);
    if (const CPhZone* zone = environment->GetZone())
        QuatRotateVector(&d, d, zone->transform.transform.rotation);
    const f32 size = Length(d);
    // The target is straight above, below or at the body, which gives no heading; the current
    // rotation stays.
    if (size <= kEps23)
        return;
    d = d * (1.0f / size);
    // A half turn that takes +z to -z, used when the target lies right behind the reference
    // direction and QuatFromToRotation would have no unique axis.
    CVector4 desired = {0.0f, 1.0f, 0.0f, 0.0f};
    if (d.z > kBackThreshold)
        QuatFromToRotation(&desired, kUnitZ, d);
    CVector4 orientation = entity->rotation;
    // The running state of the damping lives in facing between calls, separate from the springRate
    // used for velocity.
    QuatSmoothDamp(&orientation, desired, &facing, kFacingSmoothTime, dt);
    QuatNormalize(&orientation);
    entity->rotation = orientation;
}

void SQorPredator_::Acquire(f32 dt)
{
    // The timer starts at 0, so the first call already picks a target. A new player only changes
    // targetSlot; the point follows at the next RefreshTargetPoint. With no opponent the creature
    // falls back to wandering, whatever state it was in.
    acquisitionTimer -= dt;
    if (acquisitionTimer >= kEps23)
        return;
    acquisitionTimer = RandomInRange({Tuning("acquiredelay[0]"), Tuning("acquiredelay[1]")});
    const i64 slot = PickRandomOpponent(environment, ownerSlot);
    if (slot < 0)
        ResetToWander();
    else
        targetSlot = static_cast<u64>(slot);
}

void SQorPredator_::Roar(f32 dt)
{
    stateTimer -= dt;
    // Losing the target also leads to a charge and not to wandering; Charge then finds the target
    // out of play on its next step and resets.
    if (stateTimer < 0.0f || Entity() == nullptr || !InPlay(environment, targetSlot))
    {
        StartCharge();
        return;
    }
    CPhBody* body = RootBody();
    if (body == nullptr)
        return;
    const CVector3 d = targetPoint - body->centre;
    const f32 length = Length(d);
    if (length < kEps22)
    {
        StartCharge();
        return;
    }
    const CVector3 v = body->linearVelocity;
    const CVector3 steered = SteerVelocity(d * (Tuning("roarspeed") / length), Tuning("roarsmooth"), dt, v);
    // The body takes a change of velocity, so the current one is subtracted from the steered one.
    body->AddLinearVelocity(steered - v, false);
    const CVector3 g = ZoneGravity();
    const f32 gl = Length(g);
    // Gravity is reduced to its direction, so roarsquat alone sets the strength of the push;
    // without gravity there is no down and no push.
    if (gl > kEps23)
        body->ApplyWind(g * (Tuning("roarsquat") / gl));
}

void SQorPredator_::Charge(f32 dt)
{
    stateTimer -= dt;
    if (stateTimer < 0.0f)
    {
        // A charge that runs its full time keeps its target slot and point, so tracking resumes on
        // the same player. The exits below drop the target.
        state = kTracking;
        stateTimer = 0.0f;
        return;
    }
    if (Entity() == nullptr || !InPlay(environment, targetSlot))
    {
        ResetToWander();
        return;
    }
    CPhBody* body = RootBody();
    if (body == nullptr)
        return;
    const CVector3 d = targetPoint - body->centre;
    const f32 length = Length(d);
    if (length < kEps22)
    {
        ResetToWander();
        return;
    }
    const CVector3 v = body->linearVelocity;
    const CVector3 steered = SteerVelocity(d * (Tuning("chargespeed") / length), Tuning("chargesmooth"), dt, v);
    body->AddLinearVelocity(steered - v, false);
}

void SQorPredator_::DrawPanel(IQorDebugPanel& panel)
{
    const SQorEntity* entity = Entity();
    const CPhBody* body = RootBody();
    if (entity == nullptr || body == nullptr)
        return;
    static const f32 kColours[3][4] = {{1.0f, 1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 0.0f, 1.0f}, {1.0f, 0.4f, 0.4f, 1.0f}};
    static constexpr const char* kTexts[3] = {"tracking...", "roaring...", "charging..."};
    // Keeps the index inside the three-entry tables; an unknown state is shown as tracking.
    const u32 s = state < 3 ? state : 0;
    char line[512];
    panel.Indent();
    FormatString512(line, "Status: %s %s", kTexts[s], (entity->flags & SQorEntity::kFlagInContact) != 0 ? "" : "(in flight)");
    panel.TextColored(kColours[s], line);
    FormatString512(line, "Next Acquisition: %.3fs", static_cast<double>(acquisitionTimer));
    panel.Text(line);
    char target[256] = "<...>";
    // InPlay is true only with a match link present, so the name can be asked for without another
    // null test.
    if (InPlay(environment, targetSlot))
        std::snprintf(target, sizeof(target), "[%llu] %s", static_cast<unsigned long long>(targetSlot),
                      environment->matchLink->GetEntrantName(targetSlot));
    FormatString512(line, "Targeted Player: %s", target);
    panel.Text(line);
    FormatString512(line, "Line of sight: %s", HasLineOfSight(body) ? "Y" : "");
    panel.Text(line);
    FormatString512(line, "Charge: %.3fs", static_cast<double>(stateTimer));
    panel.TextColored(kColours[s], line);
    panel.Unindent();
}

i64 PickRandomOpponent(CQorCommon* environment, u64 ownerSlot)
{
    // Stands for no team: without an owner, or with an owner who has no player record, no team is
    // left out.
    u32 excluded = ~0u;
    if (ownerSlot != ~0ull)
    {
        SQorServerPlayerView owner;
        if (ServerPlayer(environment, ownerSlot, &owner))
            excluded = owner.Team();
    }
    // Eligible slots are packed together so that one draw covers them without retries. If slots 0,
    // 2, 3 and 5 are in play and the owner's team holds 2 and 5, the list is {0, 3} and the draw
    // picks between those two.
    u64 eligible[8];
    i32 count = 0;
    for (u64 slot = 0; slot < 8; ++slot)
    {
        SQorServerPlayerView player;
        if (ServerPlayer(environment, slot, &player) && (player.flags & SQorServerPlayerView::kOutOfPlay) == 0 &&
            player.Team() != excluded)
            eligible[count++] = slot;
    }
    if (count == 0)
        return -1;
    return static_cast<i64>(eligible[RandomInt(0, count)]);
}

SQorCreature_* CreateCreature(i32 kind, CQorCommon* environment, u64 entityId)
{
    if (kind == static_cast<i32>(SQorCreatureGlob::kKind))
        return NewFromCurrent<SQorCreatureGlob>(environment, entityId);
    if (kind == static_cast<i32>(SQorCreaturePrey::kKind))
        return NewFromCurrent<SQorCreaturePrey>(environment, entityId);
    return nullptr;
}

void DestroyCreature(SQorCreature_*& creature)
{
    if (creature == nullptr)
        return;
    DeleteFromCurrent(creature);
    creature = nullptr;
}

const char* GetCreatureCategory(i32 kind)
{
    // These literals must stay in step with the kKind constants that CreateCreature compares
    // against, or a creature would be paired with the wrong category.
    return kind == 1 ? "predator|glob" : (kind == 2 ? "predator|prey" : "");
}
} // namespace NZyrEngine
