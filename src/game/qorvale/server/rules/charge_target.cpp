// The charge's auto-target score: how well a candidate lies in the player's charge cone, lower is better.
#include "containers/fixed_string.h"
#include "game/qorvale/server/qor_server.h"
#include "physics/ph_body.h"

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Rates a candidate point for a charge, with infinity for one that cannot be chosen.
// ScoreChargeTarget reads a profile's limits and weights, turns the point into the player's own
// axes with each axis divided by its scale, and refuses what lies beyond the distance or the
// angle. What remains is scored by how much of each limit it uses up.
constexpr f32 kNoTarget = std::numeric_limits<f32>::infinity();
constexpr f32 kDegreesToRadians = 0.017453292f;
constexpr f32 kFloatEpsilon = 1.1920929e-7f;

CSymbol64 Key(CSymbol64 base, const char* rest)
{
    return CSymbol64::Extend(base, rest);
}
} // namespace

f32 CQorServer::ScoreChargeTarget(u64 slot, const CVector3& candidate, const char* profile)
{
    const SQorPlayerRecord* record = GetPlayer(slot);
    const CJson* config = PlayerConfigOf(slot);
    if (record == nullptr || config == nullptr)
        return kNoTarget;
    char prefix[256];
    FormatString256(prefix, "charge|autotarget|%s", profile);
    const CSymbol64 base = CJson::PathSymbol(prefix);
    if (config->GetCachedBool(Key(base, "|enabled"), 0) == 0)
        return kNoTarget;
    const f32 scale[3] = {GetPlayerParam(slot, Key(base, "|scale[0]")), GetPlayerParam(slot, Key(base, "|scale[1]")),
                          GetPlayerParam(slot, Key(base, "|scale[2]"))};
    const f32 maxDistance = GetPlayerParam(slot, Key(base, "|distance"));
    const f32 maxAngle = GetPlayerParam(slot, Key(base, "|angle")) * kDegreesToRadians;
    // A zero (or negative, or NaN) scale or limit would divide by zero below: such a profile accepts nothing.
    if (!(scale[0] > 0.0f) || !(scale[1] > 0.0f) || !(scale[2] > 0.0f) || !(maxDistance > 0.0f) || !(maxAngle > 0.0f))
        return kNoTarget;

    CVector3 origin = {0.0f, 0.0f, 0.0f};
    if (const CPhBody* body = GetPlayerBody(slot))
        origin = body->centre;
    const CVector3 v = candidate - origin;
    const CVector3 third = Cross(record->facing, record->sideAxis);
    // Both limits apply in this scaled space: with a scale[2] of 2, a point 10 straight ahead has
    // a distance of 5.
    const CVector3 d = {Dot(v, record->sideAxis) / scale[0], Dot(v, third) / scale[1],
                        Dot(v, record->facing) / scale[2]};
    const f32 distance = Length(d);
    f32 c = distance > kFloatEpsilon ? d.z / distance : 0.0f;
    // Rounding can push the cosine just past 1, where acos gives NaN; a NaN angle would slip
    // through the limit test below.
    c = c < -1.0f ? -1.0f : (c > 1.0f ? 1.0f : c);
    const f32 angle = std::acos(c);
    if (distance > maxDistance || angle > maxAngle)
        return kNoTarget;
    // Half the angle limit at a weight of 1 and a quarter of the distance limit at a weight of 2
    // score 0.5 + 0.5 = 1.
    return GetPlayerParam(slot, Key(base, "|angle_score")) * angle / maxAngle +
           GetPlayerParam(slot, Key(base, "|distance_score")) * distance / maxDistance;
}
} // namespace NZyrEngine
