// What a bot's scripts ask of its record: steering written as ramps into the bot's device (aim through the look-at
// camera's axes, movement in the own entity's plane, a detour around the level's centre) and the perception the
// scripts decide by (line of sight from the camera, the best-scored target in a cone, the nearest threat).
#include "game/qorvale/client/local_player.h"

#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "memory/allocator_set.h"
#include "numerics/matrix.h"
#include "physics/dop18.h"
#include "physics/ph_body.h"
#include "physics/ph_body_visit.h"
#include "physics/ph_zone.h"
#include "physics/ph_zone_query.h"

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTinyLength = 1.1920929e-7f; // 2^-23
constexpr f32 kSideLength = 2.3841858e-7f; // 2^-22
// A search wider than this is no bot's: refused before any cell is walked.
constexpr f32 kWidestSearch = 1.0e5f;

CVector3 Unit(const CVector3& v)
{
    const f32 length = Length(v);
    return length > kTinyLength ? v * (1.0f / length) : CVector3{0.0f, 0.0f, 0.0f};
}

CPhBody* RootBody(const SQorEntity* entity)
{
    return entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
}

// Leaves the bodies of the entity (the context) out of a cast: the camera looks over its own body.
int NotOwnBody(void** context, const CPhBody* body)
{
    const auto* entity = static_cast<const SQorEntity*>(*context);
    return body->ownerWord == entity->id ? 0 : 1;
}

// The scoring of bot_findtarget over the gathered bodies.
struct STargetSearch
{
    CQorCommon* environment;
    u64 ownId;
    i32 ownAlliance;
    CVector3 origin;
    f32 range;
    CVector3 direction;
    SQorBotTargetWeights weights;
    f32 bestScore;
    i64 bestId;

    void Consider(const CPhBody* body)
    {
        // Where the body lies first: most bodies of the box are out of the cone or the range, and those need no
        // entity lookup.
        const CVector3 offset = body->centre - origin;
        f32 d = Length(offset);
        CVector3 u = {0.0f, 0.0f, 0.0f};
        if (d > kTinyLength)
            u = offset * (1.0f / d);
        else
            d = 0.0f;
        const f32 dot = Dot(u, direction);
        if (dot < weights.minDot || d > range)
            return;
        SQorEntity* entity = body->ownerWord != ~0ull ? environment->FindEntity(body->ownerWord) : nullptr;
        // A bot never targets itself (its own body lies at the origin, in any cone that reaches behind).
        if (entity == nullptr || entity->id == ownId)
            return;
        const i64 slot = environment->GetPlayerSlotOfEntity(entity->id);
        f32 base = 0.0f;
        if (slot >= 0 && slot < 8)
            base = environment->GetPlayerTeam(static_cast<u64>(slot)) == ownAlliance ? weights.friendScore
                                                                                     : weights.enemyScore;
        else if (PathHasComponent(entity->category, "compound") || PathHasComponent(entity->category, "prey"))
            base = weights.compoundScore;
        else
            return;
        const f32 score = SQorLocalPlayer::BotTargetScore(base, d, range, dot, weights);
        if (score > bestScore)
        {
            bestScore = score;
            bestId = static_cast<i64>(entity->id);
        }
    }
};

void VisitTarget(void* context, CPhBody* body, u16)
{
    static_cast<STargetSearch*>(context)->Consider(body);
}

// The nearest candidate to a line (the bot's up axis).
struct SThreatSearch
{
    CVector3 point;
    CVector3 up;
    f32 best = std::numeric_limits<f32>::infinity();
    i64 id = -1;

    void Consider(const SQorEntity* entity)
    {
        const CPhBody* body = RootBody(entity);
        if (body == nullptr)
            return;
        const CVector3 x = body->centre - point;
        const f32 distance = Length(x - up * Dot(x, up));
        if (distance < best)
        {
            best = distance;
            id = static_cast<i64>(entity->id);
        }
    }
};
} // namespace

void QorBotSearchBounds(const CVector3& origin, f32 range, const CVector3& direction, f32 minDot, CVector3* lo,
                        CVector3* hi)
{
    const f32 cone = std::acos(std::fmin(std::fmax(minDot, -1.0f), 1.0f));
    const f32 d[3] = {direction.x, direction.y, direction.z};
    f32 low[3];
    f32 high[3];
    for (u32 i = 0; i < 3; ++i)
    {
        // The farthest reach along +axis and -axis of a direction inside the cone: the whole radius when that axis
        // lies inside it, else the cosine of its angle past the cone's edge; the apex bounds the other side.
        const f32 toward = std::acos(std::fmin(std::fmax(d[i], -1.0f), 1.0f));
        const f32 away = std::acos(std::fmin(std::fmax(-d[i], -1.0f), 1.0f));
        const bool wide = !(Length(direction) > 0.5f) || cone >= 1.5707963f;
        const f32 most = wide || toward <= cone ? 1.0f : std::cos(toward - cone);
        const f32 least = wide || away <= cone ? -1.0f : -std::cos(away - cone);
        high[i] = std::fmax(0.0f, most * range);
        low[i] = std::fmin(0.0f, least * range);
    }
    *lo = origin + CVector3{low[0], low[1], low[2]};
    *hi = origin + CVector3{high[0], high[1], high[2]};
}

f32 SQorLocalPlayer::BotTargetScore(f32 base, f32 d, f32 range, f32 dot, const SQorBotTargetWeights& weights)
{
    constexpr f32 kSkip = -std::numeric_limits<f32>::infinity();
    // Out of the cone, out of range (nothing lies within a range of 0) or of an excluded class.
    if (dot < weights.minDot || d > range || !(range > 0.0f) || base == kSkip)
        return kSkip;
    f32 score = base + std::fmin(std::fmax(1.0f - d / range, 0.0f), 1.0f) * weights.distanceScore;
    if (dot > 0.0f)
    {
        const f32 cosine = std::fmin(std::fmax(weights.minDot, -1.0f), 1.0f);
        const f32 sine = std::sqrt(1.0f - cosine * cosine);
        const f32 off = std::sqrt(std::fmax(0.0f, 1.0f - dot * dot));
        // A cone of zero width (mindot 1) scores the centre only exactly on its axis.
        const f32 centre = sine > 0.0f ? 1.0f - off / sine : (off > 0.0f ? 0.0f : 1.0f);
        score += std::fmin(std::fmax(centre, 0.0f), 1.0f) * weights.centreScore;
    }
    return score;
}

i32 SQorLocalPlayer::GetOwnAlliance() const
{
    // A server's bot record has no alliance bits of its own: the environment knows its slot's alliance.
    const u64 own = GetSlot();
    if (environment != nullptr && own < 8)
        if (const int team = environment->GetPlayerTeam(own); team >= 0)
            return team;
    return static_cast<i32>((flags & kAllianceMask) >> kAllianceShift);
}

CVector3 SQorLocalPlayer::GetViewDirection() const
{
    return {currentInput.forward[0], currentInput.forward[1], currentInput.forward[2]};
}

void SQorLocalPlayer::BotAimDirection(const CVector3& v, f32 strength, f32 duration)
{
    if (botDevice == nullptr || lookAtCamera == nullptr)
        return;
    const CVector4 q = {lookAtCamera->orientation[0], lookAtCamera->orientation[1], lookAtCamera->orientation[2],
                        lookAtCamera->orientation[3]};
    CVector3 local;
    QuatRotateVector(&local, v, QuatConjugate(q));
    local = Unit(local);
    botDevice->SetControlRamp(ZYR_SYM("AltLR"), -local.x * strength, 0.0f, duration);
    botDevice->SetControlRamp(ZYR_SYM("AltFB"), -local.y * strength, 0.0f, duration);
}

void SQorLocalPlayer::BotAimAtPosition(const CVector3& p, f32 strength, f32 duration)
{
    if (lookAtCamera == nullptr)
        return;
    BotAimDirection(p - CVector3{lookAtCamera->eye[0], lookAtCamera->eye[1], lookAtCamera->eye[2]}, strength, duration);
}

void SQorLocalPlayer::BotNavDirection(const CVector3& v, f32 strength, f32 duration)
{
    if (botDevice == nullptr)
        return;
    SQorEntity* entity =
        GetSlot() < 8 && environment != nullptr ? environment->GetActivePlayerEntity(GetSlot()) : nullptr;
    CMatrix33 m = {};
    if (entity != nullptr)
        m = entity->GetOrientationMatrix();
    f32 l = v.x * m.m[0] + v.y * m.m[1] + v.z * m.m[2];
    f32 f = v.x * m.m[6] + v.y * m.m[7] + v.z * m.m[8];
    const f32 length = std::sqrt(l * l + f * f);
    if (length > kTinyLength)
    {
        l /= length;
        f /= length;
    }
    else
    {
        l = 1.0f;
        f = 0.0f;
    }
    botDevice->SetControlRamp(ZYR_SYM("PlayerLR"), -l * strength, 0.0f, duration);
    botDevice->SetControlRamp(ZYR_SYM("PlayerFB"), f * strength, 0.0f, duration);
}

bool SQorLocalPlayer::GetActivePosition(CVector3* out) const
{
    SQorEntity* entity =
        GetSlot() < 8 && environment != nullptr ? environment->GetActivePlayerEntity(GetSlot()) : nullptr;
    const CPhBody* body = RootBody(entity);
    if (body == nullptr)
        return false;
    *out = body->centre;
    return true;
}

void SQorLocalPlayer::BotNavToPosition(const CVector3& p, f32 strength, f32 duration)
{
    CVector3 position;
    if (lookAtCamera != nullptr && GetActivePosition(&position))
        BotNavDirection(p - position, strength, duration);
}

CVector3 SQorLocalPlayer::BotAroundDirection(const CVector3& position, const CVector3& target)
{
    CVector3 d = Unit(target - position);
    // The level's centre is the origin of its zone.
    const CVector3 p = {position.x, 0.0f, position.z};
    const CVector3 t = {target.x, 0.0f, target.z};
    const f32 rP = Length(p);
    const f32 rT = Length(t);
    const f32 h = std::sqrt(d.x * d.x + d.z * d.z);
    if (!(h > kTinyLength))
        return d;
    CVector3 s = {d.z / h, 0.0f, -d.x / h};
    // When the straight path leads toward the centre, go round it along the circle through the bot instead.
    if (p.x * d.x + p.z * d.z < 0.0f && rP > kTinyLength)
        s = t.x * p.z - t.z * p.x > 0.0f ? CVector3{p.z / rP, 0.0f, -p.x / rP} : CVector3{-p.z / rP, 0.0f, p.x / rP};
    const f32 k = std::fmax(rP - rT, 0.0f);
    const CVector3 n = d * k + s;
    const f32 length = Length(n);
    if (length > kSideLength)
        d = n * (1.0f / length);
    return d;
}

void SQorLocalPlayer::BotNavAround(const CVector3& target, f32 strength, f32 duration, i64 acceptedId)
{
    CVector3 position;
    if (lookAtCamera == nullptr || !GetActivePosition(&position))
        return;
    const bool accepted = acceptedId >= 0 && environment->FindEntity(static_cast<u64>(acceptedId)) != nullptr;
    const CVector3 d = accepted && BotPointVisible(target, -1.0f, acceptedId) ? Unit(target - position)
                                                                              : BotAroundDirection(position, target);
    BotNavDirection(d, strength, duration);
}

bool SQorLocalPlayer::BotPointVisible(const CVector3& x, f32 minDot, i64 acceptedId)
{
    CPhZone* zone = environment != nullptr ? environment->GetZone() : nullptr;
    SQorEntity* own = GetSlot() < 8 && environment != nullptr ? environment->GetActivePlayerEntity(GetSlot()) : nullptr;
    if (zone == nullptr || own == nullptr || lookAtCamera == nullptr)
        return false;
    const CVector3 eye = {lookAtCamera->eye[0], lookAtCamera->eye[1], lookAtCamera->eye[2]};
    const CVector3 v = Unit(x - eye);
    const CVector3 view = Unit(GetViewDirection());
    if (Dot(v, view) < minDot)
        return false;
    SPhZoneQuery query(eye, x);
    query.flags = SPhZoneQuery::kFlagMovingBodies | SPhZoneQuery::kFlagFixedBodies | SPhZoneQuery::kFlagStaticBodies;
    query.filterContext = own;
    query.filter = &NotOwnBody;
    zone->RayCast(&query);
    if (query.hitBody == SPhZoneQuery::kNoBody)
        return true;
    const CPhBody* hit = zone->bodies.At(query.hitBody);
    return hit != nullptr && acceptedId >= 0 && hit->ownerWord == static_cast<u64>(acceptedId);
}

bool SQorLocalPlayer::BotEntityVisible(i64 id, f32 minDot)
{
    SQorEntity* entity = environment != nullptr && id >= 0 ? environment->FindEntity(static_cast<u64>(id)) : nullptr;
    if (entity == nullptr)
        return false;
    if (const i64 slot = environment->GetPlayerSlotOfEntity(entity->id); slot >= 0 && slot < 8)
        if (const SQorPlayerState* state = environment->GetPlayerState(static_cast<u64>(slot)); state != nullptr)
        {
            const SQorPlayerStateView view(*state);
            if (view.Has(kStatePowerActive) && view.Power() == ZYR_SYM("cloak"))
                return false;
        }
    const CPhBody* body = RootBody(entity);
    return body != nullptr && BotPointVisible(body->centre, minDot, id);
}

i64 SQorLocalPlayer::BotFindTarget(f32 range, const SQorBotTargetWeights& weights)
{
    SQorEntity* own = GetSlot() < 8 && environment != nullptr ? environment->GetActivePlayerEntity(GetSlot()) : nullptr;
    CPhBody* body = RootBody(own);
    CPhZone* zone = body != nullptr ? body->Zone() : nullptr;
    // No candidate lies within a range of 0; a range that is not a finite, sane size walks no cells.
    if (zone == nullptr || !(range > 0.0f) || !(range < kWidestSearch) || !std::isfinite(Length(body->centre)))
        return -1;
    STargetSearch search = {
        environment, own->id, GetOwnAlliance(), body->centre, range, Unit(GetViewDirection()), weights, 0.0f, -1};
    // The buffers outlive the allocator scope of any one caller: they grow on the standard allocator.
    CAllocatorScope scope(GetStandardAllocator(0));
    if (botQuery == nullptr)
        botQuery = std::make_unique<SPhBodyVisitBuffers>();
    // The buffers are the record's, kept from query to query: in steady state a search allocates nothing.
    CVector3 lo;
    CVector3 hi;
    QorBotSearchBounds(body->centre, range, search.direction, weights.minDot, &lo, &hi);
    const SPhDop18 box = SPhDop18::FromBox(lo, hi);
    if (!zone->VisitBodiesInBox(box, CPhZone::kQueryDynamic | CPhZone::kQuerySleeping, 0, 0, botQuery.get(),
                                &VisitTarget, &search))
        return -1;
    return search.bestId;
}

i64 SQorLocalPlayer::BotNearestThreat(f32 factor)
{
    const u64 own = GetSlot();
    SQorEntity* entity = own < 8 && environment != nullptr ? environment->GetPlayerEntity(own) : nullptr;
    const CPhBody* body = RootBody(entity);
    if (body == nullptr)
        return -1;
    SThreatSearch search;
    search.point = body->centre;
    search.up = entity->GetUpVector();
    search.Consider(environment->GetEntityB());
    const i32 alliance = GetOwnAlliance();
    auto rival = [&](u64 slot) -> SQorEntity*
    {
        SQorEntity* other = environment->GetPlayerEntity(slot);
        return other != nullptr && environment->GetPlayerTeam(slot) != alliance ? other : nullptr;
    };
    for (u64 slot = 0; slot < 8; ++slot)
        if (SQorEntity* other = rival(slot); other != nullptr)
            if (const SQorPlayerState* state = environment->GetPlayerState(slot); state != nullptr)
                if (SQorPlayerStateView(*state).Has(kStatePowerActive) &&
                    SQorPlayerStateView(*state).Power() == ZYR_SYM("rampage"))
                    search.Consider(other);
    if (search.id < 0)
    {
        const SQorPlayerState* ownState = environment->GetPlayerState(own);
        const f32 health =
            ownState != nullptr ? static_cast<f32>(SQorPlayerStateView(*ownState).Health()) / 63.0f : 0.0f;
        for (u64 slot = 0; slot < 8; ++slot)
            if (SQorEntity* other = rival(slot); other != nullptr)
                if (const SQorPlayerState* state = environment->GetPlayerState(slot); state != nullptr)
                    if (static_cast<f32>(SQorPlayerStateView(*state).Health()) / 63.0f > health * factor)
                        search.Consider(other);
    }
    return search.id;
}

void SQorLocalPlayer::BotStruggle(f32 seconds, i64 n)
{
    const u64 own = GetSlot();
    if (own >= 8 || botDevice == nullptr || environment == nullptr || botDevice->IsRamping(ZYR_SYM("FaceButton1")))
        return;
    const SQorPlayerState* state = environment->GetPlayerState(own);
    if (state == nullptr || !SQorPlayerStateView(*state).Has(kStateCarried))
        return;
    // n is read as unsigned: a negative count is a large one.
    const u64 button = static_cast<u64>(n) < 1 ? 1 : (static_cast<u64>(n) > 4 ? 4 : static_cast<u64>(n));
    static constexpr CSymbol64 kButtons[4] = {ZYR_SYM("FaceButton1"), ZYR_SYM("FaceButton2"), ZYR_SYM("FaceButton3"),
                                              ZYR_SYM("FaceButton4")};
    botDevice->SetControlRamp(kButtons[button - 1], 1.0f, 0.0f, seconds * kQorBotHoldRampFactor);
}
} // namespace NZyrEngine
