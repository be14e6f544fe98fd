// The carry and charge-collision constraints: position steps on the particles of the bodies a carry or a charge
// collision binds, and the pair lookups of the contact test.
#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_match_physics.h"
#include "physics/ph_body.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Bit 30 of a body's behaviourFlags. ApplyChargeCollision ORs it in so the body's other behaviour
// bits survive; ApplyCarry moves bodies without setting it.
constexpr u32 kNoVelocityThisStep = 1u << 30;

// The mass-weighted centre of two bodies; the plain mean when the masses do not make a weight (both massless or
// not finite).
CVector3 PairCentre(const CPhBody* a, const CVector3& ca, const CPhBody* b, const CVector3& cb)
{
    // Masses 1 and 3 at 0 and 4 give (0 + 12) / 4 = 3. A NaN total fails the first comparison and
    // an infinite one the second, so both fall through to the plain mean.
    const f32 total = a->params.mass + b->params.mass;
    if (total > 0.0f && std::isfinite(total))
        return (ca * a->params.mass + cb * b->params.mass) * (1.0f / total);
    return (ca + cb) * 0.5f;
}

void ProjectEntityAbovePlane(const SQorEntity& entity, const CVector3& n, f32 d)
{
    // Walks the whole body list and not just the root, passing over entries that resolve to no
    // body.
    for (SQorBodyIterator it = entity.BodiesBegin(); !it.AtEnd(); it.Next())
        if (CPhBody* body = it.Body())
            ProjectBodyAbovePlane(body, n, d);
}

f32 Lerp(f32 a, f32 b, f32 t)
{
    // t is not clamped here: a value outside [0, 1] extrapolates past a or b.
    return a + (b - a) * t;
}

f32 CarryField(const SQorCarry& carry, u32 offset)
{
    // Copied with memcpy because the carry keeps its floats as raw storage. ApplyCarry reads
    // offset 0 as the carrier's height, 4 as the carried body's height, and 8, 12 and 16 as x, y
    // and z of an extra offset.
    f32 v;
    std::memcpy(&v, carry.fields + offset, sizeof(v));
    return v;
}

// "ball" for an entity of the ball's actor type, else "default".
const char* CollisionKind(const SQorEntity& entity)
{
    // The prefix has to end at a '|' or at the end of the path, so a category such as
    // "actor|npc|balloon" still gives "default".
    return PathStartsWithComponent(entity.category, "actor|npc|ball") ? "ball" : "default";
}
} // namespace

// Moves each particle with Dot(n, p) < d along n onto the plane and leaves the others alone. n
// must have unit length, or the correction misses the plane. With n up and d = 2, a particle at
// height 1.5 has depth -0.5 and ends at 2. The body's centre is not recomputed, so callers that
// read it afterwards call UpdateCentre first.
void ProjectBodyAbovePlane(CPhBody* body, const CVector3& n, f32 d)
{
    for (u64 i = 0; i < body->positions.iused; ++i)
    {
        const f32 depth = Dot(n, body->positions[i]) - d;
        if (depth < 0.0f)
            body->positions[i] = body->positions[i] - n * depth;
    }
}

void CQorCommon::ApplyCarry(const SQorCarry& carry, f32 gap)
{
    SQorEntity* carrier = FindEntity(carry.carrierId);
    SQorEntity* carried = FindEntity(carry.carriedId);
    if (carrier == nullptr || carried == nullptr)
        return;
    const i64 carrierSlot = FindPlayerSlotOfEntity(carry.carrierId);
    const i64 carriedSlot = FindPlayerSlotOfEntity(carry.carriedId);
    // A charge collision that is not over takes precedence: if either entity is in one, the carry
    // makes no correction in this call, so the two constraints do not pull on the same body.
    if (IsInChargeCollision(carry.carrierId) != 0 || IsInChargeCollision(carry.carriedId) != 0)
        return;
    CPhBody* a = PhGetBody(carrier->GetRootBodyHandle());
    CPhBody* b = PhGetBody(carried->GetRootBodyHandle());
    if (a == nullptr || b == nullptr)
        return;
    a->UpdateCentre();
    b->UpdateCentre();
    // Kept so that the last step can put the carrier back where it started.
    const CVector3 c0 = a->centre;
    const CVector3 up = GetUp();
    const u64 slot = static_cast<u64>(carrierSlot);
    const bool carriesPlayer = carriedSlot >= 0;
    const auto param = [&](u64 s, const char* path) { return GetPlayerParam(s, CJson::PathSymbol(path)); };
    const f32 compression = param(slot, "grab|carry|compression");
    // A carried player supplies its own compression; for an object the value comes from the
    // carrier's parameters.
    const f32 carriedCompression = carriesPlayer ? param(static_cast<u64>(carriedSlot), "grab|carried|compression")
                                                 : param(slot, "grab|carry|object_compression");
    const CVector3 offset = {CarryField(carry, 8), CarryField(carry, 12), CarryField(carry, 16)};
    // Compression shortens the height: a stored height of 1 with compression 0.2 lifts by 0.8, and
    // compression 1 removes the lift.
    const CVector3 lift = up * (CarryField(carry, 0) * (1.0f - compression));
    // The full move that would take the carried centre to its target above the carrier.
    const CVector3 delta =
        a->centre + lift + up * (CarryField(carry, 4) * (1.0f - carriedCompression)) + offset - b->centre;
    const CVector3 vertical = up * Dot(delta, up);
    const f32 grip = param(slot, carriesPlayer ? "grab|carry|player_grip" : "grab|carry|object_grip");
    // The vertical error is corrected whole, the horizontal one only by the grip fraction. With a
    // horizontal error of 0.4 and grip 0.25, the body moves 0.1 sideways in this call.
    b->Displace((delta - vertical) * grip + vertical, false);
    const CVector3 point = a->centre + lift;
    // Negating both normal and distance turns "above" into "below". With point at height 1.8 and
    // gap 0.1, the carrier's particles are capped at 1.75 and a carried player's are raised to at
    // least 1.85.
    ProjectEntityAbovePlane(*carrier, -up, -Dot(up, point - up * (gap * 0.5f)));
    if (carriesPlayer)
        ProjectEntityAbovePlane(*carried, up, Dot(up, point + up * (gap * 0.5f)));
    a->UpdateCentre();
    b->UpdateCentre();
    // Both root bodies get the same shift, which returns the carrier's centre to c0 and keeps
    // their new relative placement. The centres must be refreshed first, since the projections
    // moved particles.
    const CVector3 back = c0 - a->centre;
    a->Displace(back, false);
    b->Displace(back, false);
}

void CQorCommon::ApplyChargeCollision(const SQorChargeCollision& record)
{
    // Finished records can stay in the list, so they are skipped here.
    if (record.startTime == SQorChargeCollision::kOver)
        return;
    SQorEntity* entityA = FindEntity(record.idA);
    SQorEntity* entityB = FindEntity(record.idB);
    if (entityA == nullptr || entityB == nullptr)
        return;
    const bool playerA = entityA->playerSlot < 8;
    const bool playerB = entityB->playerSlot < 8;
    if (!playerA && !playerB)
        return;
    CPhBody* a = PhGetBody(entityA->GetRootBodyHandle());
    CPhBody* b = PhGetBody(entityB->GetRootBodyHandle());
    if (a == nullptr || b == nullptr)
        return;
    const CVector3 ca = a->centre;
    const CVector3 cb = b->centre;
    if (Length(cb - ca) <= kEps23)
        return;
    const CVector3 m = PairCentre(a, ca, b, cb);

    // Names the config branch for the side that is not a player. With two players it goes unused,
    // because both then read their own charge parameters.
    const char* kind = CollisionKind(playerA ? *entityB : *entityA);
    const auto common = [&](const char* key)
    {
        char path[512];
        FormatString512(path, "collision|%s|%s", kind, key);
        return commonConfig.GetFloat(path, 0.0f);
    };
    // Strength 0 gives the weak value and 1 the strong one: weak 0.2 and strong 0.6 at strength
    // 0.5 give 0.4.
    const auto blended = [&](const SQorEntity& entity, f32 strength, const char* key)
    {
        char weak[512];
        char strong[512];
        FormatString512(weak, "charge|weak|collision|%s", key);
        FormatString512(strong, "charge|strong|collision|%s", key);
        return Lerp(GetPlayerParam(entity.playerSlot, CJson::PathSymbol(weak)),
                    GetPlayerParam(entity.playerSlot, CJson::PathSymbol(strong)), strength);
    };
    // Two players share the longer of their durations, so 0.3 and 0.5 give 0.5; otherwise the
    // duration comes from the common config.
    const f32 duration = playerA && playerB ? std::fmax(blended(*entityA, record.strengthA, "duration"),
                                                        blended(*entityB, record.strengthB, "duration"))
                                            : common("duration");
    const f32 start = static_cast<f32>(record.startTime);
    // The duration is in seconds and the clock in microseconds, hence the factor 1e6.
    const f32 end = static_cast<f32>(static_cast<f64>(record.startTime) + static_cast<f64>(duration) * 1e6);
    const f32 t = ClampOrLow((static_cast<f32>(clockMicros) - start) / (end - start), 0.0f, 1.0f);
    // The distance a side keeps from the dividing plane, going from dist_begin at t = 0 to
    // dist_end at t = 1 and scaled by the body: 1 to 2 at t = 0.25 with scale 2 gives 2.5.
    const auto distance = [&](const SQorEntity& entity, bool player, f32 strength, const CPhBody* body)
    {
        const f32 begin = player ? blended(entity, strength, "dist_begin") : common("dist_begin");
        const f32 finish = player ? blended(entity, strength, "dist_end") : common("dist_end");
        return (begin * (1.0f - t) + finish * t) * body->scale;
    };
    const f32 sa = distance(*entityA, playerA, record.strengthA, a);
    const f32 sb = distance(*entityB, playerB, record.strengthB, b);
    const CVector3 n = record.direction;
    // Puts a's centre at cb + n * (sa + sb), so n has to point from b towards a, as
    // CreateChargeCollision stores it. With cb at 0, sa = 0.6 and sb = 0.4, a lands at 1 and the
    // dividing plane through q lies at 0.4.
    a->Displace((cb - ca) + n * (sa + sb), false);
    const CVector3 q = cb + n * sb;
    ProjectEntityAbovePlane(*entityA, n, Dot(n, q));
    if (playerB)
        ProjectEntityAbovePlane(*entityB, -n, -Dot(n, q));
    a->UpdateCentre();
    b->UpdateCentre();
    // Only a was displaced, so the pair's centre has shifted. Moving both by the difference
    // restores it and keeps their separation.
    const CVector3 back = m - PairCentre(a, a->centre, b, b->centre);
    a->Displace(back, false);
    b->Displace(back, false);
    a->params.behaviourFlags |= kNoVelocityThisStep;
    b->params.behaviourFlags |= kNoVelocityThisStep;
}

bool CQorCommon::IsCarryPair(u64 x, u64 y) const
{
    for (u64 i = 0; i < carries.Count(); ++i)
    {
        const SQorCarry& carry = carries[i];
        if ((carry.carrierId == x && carry.carriedId == y) || (carry.carrierId == y && carry.carriedId == x))
            return true;
    }
    return false;
}

// Matches the ids in either order; the first matching entry wins, and 0 means that no exception
// was found.
u32 CQorCommon::GetExceptionKind(u64 x, u64 y) const
{
    for (u64 i = 0; i < collisionExceptions.Count(); ++i)
    {
        const SQorCollisionException& e = collisionExceptions[i];
        if ((e.firstId == x && e.secondId == y) || (e.firstId == y && e.secondId == x))
            return static_cast<u32>(e.kind);
    }
    return 0;
}

// Counts finished records too, unlike IsInChargeCollision.
bool CQorCommon::HasChargeCollisionRecord(u64 x, u64 y) const
{
    for (u64 i = 0; i < chargeCollisions.Count(); ++i)
    {
        const SQorChargeCollision& r = chargeCollisions[i];
        if ((r.idA == x && r.idB == y) || (r.idA == y && r.idB == x))
            return true;
    }
    return false;
}
} // namespace NZyrEngine
