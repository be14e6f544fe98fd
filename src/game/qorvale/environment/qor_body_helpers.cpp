// Body-level helpers of the environment: riders and platform tilt, collision types, slopes and directions.
#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kRiderMassCap = 100000.0f;
// This is 2^-52, compared with the determinant as it is, not relative to the size of the entries:
// a diagonal matrix of three 1e-6 has determinant 1e-18 and counts as singular.
constexpr f64 kSingularDeterminant = 2.220446049250313e-16;
constexpr f32 kDirectionEpsilon = 1.1920929e-7f;

// A vector no longer than 2^-23 gives zero, and so does one whose length is NaN, because the
// comparison then fails.
CVector3 NormalisedOrZero(const CVector3& v)
{
    const f32 length = Length(v);
    return length > kDirectionEpsilon ? v * (1.0f / length) : CVector3{0.0f, 0.0f, 0.0f};
}

// out = inverse(m), or zero when |det| is at most the singular bound.
void InverseOrZero(const f64* m, f64* out)
{
    CMatrix33d a;
    for (u32 i = 0; i < 9; ++i)
        a.m[i] = m[i];
    const f64 det = CMatrix33d::Determinant(a);
    // Written as a negated test so that a NaN determinant also takes the zero branch.
    if (!(std::fabs(det) > kSingularDeterminant))
    {
        for (u32 i = 0; i < 9; ++i)
            out[i] = 0.0;
        return;
    }
    CMatrix33d inverse;
    CMatrix33d::InverseWithDeterminant(a, &inverse, det);
    for (u32 i = 0; i < 9; ++i)
        out[i] = inverse.m[i];
}

void MulVector(const f64* m, const f64* v, f64* out)
{
    for (u32 r = 0; r < 3; ++r)
        out[r] = m[r * 3] * v[0] + m[r * 3 + 1] * v[1] + m[r * 3 + 2] * v[2];
}
} // namespace

// Takes a unit quaternion (x, y, z, w) without normalising it. The matrix is meant for row vectors
// (v times M): a quarter turn about z has the first row (0, 1, 0), so (1, 0, 0) becomes (0, 1, 0).
void QuatToMatrix33d(const f64* q, f64* out)
{
    const f64 x = q[0], y = q[1], z = q[2], w = q[3];
    const f64 rows[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),
                         2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
                         2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y)};
    for (u32 i = 0; i < 9; ++i)
        out[i] = rows[i];
}

// The arguments are both input and output: they come in as a starting centre and mass and leave as
// the mass-weighted result with the riders. A start at x = 0 with mass 10 and one rider of mass 5
// at x = 3 gives mass 15 and x = 15 / 15 = 1.
void SQorEnvironment::GetRiderCentre(CVector3* centre, f32* mass)
{
    const CVector3 given = *centre;
    CVector3 sum = *centre * *mass;
    f32 total = *mass;
    GetRootEntityTable().ForEach(
        [&](u64, SQorEntity& entity)
        {
            // Both flags have to be set; an entity with just one of them is not counted.
            if ((entity.flags & (SQorEntity::kFlagPlayerForm | SQorEntity::kFlagInContact)) !=
                (SQorEntity::kFlagPlayerForm | SQorEntity::kFlagInContact))
                return;
            const CPhBody* body = PhGetBody(entity.GetRootBodyHandle());
            if (body == nullptr || !body->IsSimulated())
                return;
            // A fixed body is counted with its savedMass instead of params.mass. The cap on the
            // next line also catches a NaN mass, since the comparison fails and the cap is taken.
            f32 m = body->IsFixed() ? body->savedMass : body->params.mass;
            m = m < kRiderMassCap ? m : kRiderMassCap;
            sum = sum + body->centre * m;
            total += m;
        });
    *mass = total;
    // Without any mass the centre stays where it was given.
    *centre = total > 0.0f ? sum * (1.0f / total) : given;
}

// Finds the angular response to gravity of platform and riders held at the pivot. The inertia is
// taken about their common centre, a 3x3 system gives the linear part v, and the inverse inertia
// applied to e x v gives the angular part, which orientation then turns. a and b enter only as a
// product that scales gravity.
void SQorEnvironment::GetTiltResponse(CVector3* angular, f64* inverseInertia, const f64* orientation, f32 a, f32 b)
{
    const CVector3 p = platformPivot;
    CVector3 c = p;
    f32 totalMass = platformMass;
    GetRiderCentre(&c, &totalMass);
    f64 inertia[9];
    const f64 d[3] = {f64(c.x) - p.x, f64(c.y) - p.y, f64(c.z) - p.z};
    const f64 d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    // Parallel axis theorem: moves the platform's inertia from the pivot to the common centre.
    // With d = (1, 0, 0) and mass 10 it adds nothing to xx and 10 to both yy and zz.
    for (u32 r = 0; r < 3; ++r)
        for (u32 k = 0; k < 3; ++k)
            inertia[r * 3 + k] = platformInertia[r * 3 + k] + platformMass * ((r == k ? d2 : 0.0) - d[r] * d[k]);
    GetEntityHooks().addRiderInertia(this, c, inertia);
    *angular = {0.0f, 0.0f, 0.0f};
    // Also taken for a NaN mass. Both outputs are zero then, and the division by totalMass is
    // never reached.
    if (!(totalMass > 0.0f))
    {
        for (u32 i = 0; i < 9; ++i)
            inverseInertia[i] = 0.0;
        return;
    }
    // From here the inertia is per unit of mass, which is why K starts from the identity rather
    // than from a mass; the inverse handed to the caller is in the same terms.
    for (f64& v : inertia)
        v /= totalMass;
    InverseOrZero(inertia, inverseInertia);

    CVector3 g = {0.0f, 0.0f, 0.0f};
    if (const CPhZone* zone = GetZone())
    {
        const CPhWorld* world = GetCurrentPhWorld();
        const CVector3 base = world != nullptr ? world->GetGravity() : CVector3{0.0f, 0.0f, 0.0f};
        // Gravity is turned by the inverse of the zone's rotation, into the zone's own frame,
        // where the pivot and the body centres are expressed. Without a zone it stays zero, and so
        // does the angular result.
        QuatRotateVector(&g, base + zone->gravity, QuatConjugate(zone->transform.transform.rotation));
    }
    const f64 force[3] = {-f64(a) * b * g.x, -f64(a) * b * g.y, -f64(a) * b * g.z};
    // The arm from the common centre to the pivot. Where the two coincide it is zero, K is the
    // identity and no rotation results.
    const f64 e[3] = {f64(p.x) - c.x, f64(p.y) - c.y, f64(p.z) - c.z};
    // [e] v = e x v; K = E + [e]^T I^-1 [e].
    const f64 cross[9] = {0, -e[2], e[1], e[2], 0, -e[0], -e[1], e[0], 0};
    f64 k[9];
    for (u32 r = 0; r < 3; ++r)
        for (u32 col = 0; col < 3; ++col)
        {
            f64 s = r == col ? 1.0 : 0.0;
            for (u32 i = 0; i < 3; ++i)
                for (u32 j = 0; j < 3; ++j)
                    s += cross[i * 3 + r] * inverseInertia[i * 3 + j] * cross[j * 3 + col];
            k[r * 3 + col] = s;
        }
    f64 kInverse[9];
    // A singular K gives a zero inverse, hence zero v and a zero response instead of infinities.
    InverseOrZero(k, kInverse);
    f64 v[3];
    MulVector(kInverse, force, v);
    const f64 ev[3] = {e[1] * v[2] - e[2] * v[1], e[2] * v[0] - e[0] * v[2], e[0] * v[1] - e[1] * v[0]};
    f64 alpha[3];
    MulVector(inverseInertia, ev, alpha);
    f64 rotation[9];
    QuatToMatrix33d(orientation, rotation);
    // alpha as a row vector times the rotation.
    f64 turned[3];
    for (u32 col = 0; col < 3; ++col)
        turned[col] = alpha[0] * rotation[col] + alpha[1] * rotation[3 + col] + alpha[2] * rotation[6 + col];
    *angular = {static_cast<f32>(turned[0]), static_cast<f32>(turned[1]), static_cast<f32>(turned[2])};
}

bool SQorEnvironment::HasCollisionType(const CPhBody* body, const char* typeName)
{
    if (body == nullptr)
        return false;
    char path[512];
    FormatString512(path, "collisiontypes|%s", typeName);
    const i64 bit = commonConfig.GetCachedInt(CJson::PathSymbol(path), 31);
    // The mask keeps the shift within 32 bits: a configured 33 tests bit 1, and -1 tests bit 31.
    return (body->collisionCategory & (1u << (static_cast<u64>(bit) & 31u))) != 0;
}

// dop holds nine minima and then nine maxima, along x, y, z and the sums and differences of pairs
// of axes. One separated axis is enough for false; true means only that none of these nine
// separates the two.
bool SphereOverlapsDop(const f32* dop, const CVector3& c, f32 radius)
{
    const f32 projections[9] = {c.x, c.y, c.z, c.x + c.y, c.x + c.z, c.y + c.z, c.x - c.y, c.x - c.z, c.y - c.z};
    for (u32 k = 0; k < 9; ++k)
    {
        // The diagonal projections are not normalised; their axes have length sqrt(2), so the
        // radius grows by that factor.
        const f32 reach = k < 3 ? radius : radius * 1.4142135f;
        // Touching counts as overlap, while a NaN in the bounds or the centre fails the negated
        // comparisons and gives false.
        if (!(dop[k] <= projections[k] + reach) || !(projections[k] <= dop[9 + k] + reach))
            return false;
    }
    return true;
}

bool SQorEnvironment::IsOnWalkableSlope(u64 slot)
{
    CQorCommon* common = static_cast<CQorCommon*>(AsCommon());
    const SQorEntity* entity = common != nullptr ? common->GetPlayerEntity(slot) : nullptr;
    if (entity == nullptr || (entity->flags & SQorEntity::kFlagStanding) == 0)
        return false;
    const f32 limit = common->GetPlayerParam(slot, CJson::PathSymbol("jump|slopelimit"));
    // Compares cosines, so a greater value means a smaller tilt: a limit of 60 degrees asks for an
    // uprightness above 0.5, and exactly 0.5 is refused.
    return entity->GetUprightness() > std::cos(limit * kPi / 180.0f);
}

// Blends between the up vector and the ground normal. The slope angle sets the share t of the
// normal, steering then raises or lowers it, and without an entity in contact the result is simply
// up.
CVector3 SQorEnvironment::GetJumpNormal(u64 slot, const CVector3& steering)
{
    const CVector3 up = GetUp();
    CQorCommon* common = static_cast<CQorCommon*>(AsCommon());
    const SQorEntity* entity = common != nullptr ? common->GetPlayerEntity(slot) : nullptr;
    if (entity == nullptr || (entity->flags & SQorEntity::kFlagInContact) == 0)
        return up;
    const f32 a0 = common->GetPlayerParam(slot, CJson::PathSymbol("jump|slopemin")) * kPi / 180.0f;
    const f32 a1 = common->GetPlayerParam(slot, CJson::PathSymbol("jump|slopemax")) * kPi / 180.0f;
    const CVector3 n = entity->groundNormal;
    f32 cosine = Dot(up, n);
    // Rounding can push the dot product of two unit vectors just past 1, where acos would return
    // NaN.
    cosine = cosine < -1.0f ? -1.0f : (cosine > 1.0f ? 1.0f : cosine);
    const f32 theta = std::acos(cosine);
    // 0 at slopemin and 1 at slopemax: with limits of 20 and 60 degrees, a slope of 40 gives 0.5.
    f32 t = (theta - a0) / (a1 - a0);
    // Equal limits give a step (an infinite ratio); 0 / 0 gives 0.
    t = t != t ? 0.0f : (t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t));
    const CVector3 dn = n - up;
    const f32 length = Length(dn);
    if (length > kDirectionEpsilon)
    {
        // Steering across the slope leaves s equal to t, and the next formula then returns t
        // unchanged. For t = 0.5, steering along dn gives s = 1 and t = 0.75, and steering against
        // it gives s = 0 and t = 0.25.
        f32 s = Dot(dn * (1.0f / length), steering) + t;
        s = s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s);
        t = s * (1.0f - t) + t * t;
    }
    const CVector3 blended = up * (1.0f - t) + n * t;
    const f32 blendedLength = Length(blended);
    return blendedLength > kDirectionEpsilon ? blended * (1.0f / blendedLength) : up;
}

// While the simulation is active, forward is flattened against the entity's up vector and side is
// rebuilt from it, so the incoming side is discarded and both arguments are overwritten. Otherwise
// they are used as given and entity is not read. The sum is not normalised, and forward is
// subtracted.
CVector3 SQorEnvironment::ComposeMoveDirection(SQorEntity* entity, CVector3* forward, CVector3* side, f32 sideWeight,
                                               f32 forwardWeight)
{
    if ((flags & kQorEnvSimulationActive) != 0)
    {
        const CVector3 u = entity->GetUpVector();
        *forward = NormalisedOrZero(*forward - u * Dot(u, *forward));
        const CVector3 across = Cross(*forward, u);
        *side = NormalisedOrZero(across - u * Dot(across, u));
    }
    return *side * sideWeight - *forward * forwardWeight;
}

void SQorEnvironment::BlendLaunchDirection(CVector3* out, f32 horizontalWeight, f32 upWeight, f32 givenWeight,
                                           CVector3* direction, CVector3* given)
{
    const f32 inf = SQorEntity::kInfinity;
    // Positive infinity in all three components means that no direction was given. It is replaced
    // before direction is overwritten at the end, so the caller's original direction is the one
    // used.
    if (given->x == inf && given->y == inf && given->z == inf)
        *given = *direction;
    *given = NormalisedOrZero(*given);
    const CVector3 up = GetUp();
    // A direction parallel to up has no horizontal part, so h is zero and only the other two terms
    // remain.
    const CVector3 h = NormalisedOrZero(*direction - up * Dot(up, *direction));
    *out = h * horizontalWeight + up * upWeight + *given * givenWeight;
    *direction = NormalisedOrZero(*out);
}
} // namespace NZyrEngine
