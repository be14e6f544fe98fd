// Submersion, accumulated forces, buoyancy, triangle clipping by the medium surface and small body helpers.
#include "numerics/random.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"
#include "physics/ph_zone.h"

#include <atomic>
#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTinyLength = 1.1920929e-7f;
constexpr f32 kTinyArea = 2.3841858e-7f;

// A draw in [range.min, range.max) from the thread's generator; 0 without one.
f32 RandomInRange(f32 lo, f32 hi)
{
    // Without a generator the draw is 0, which makes Coefficient return its plain value.
    CRandom* r = GetThreadRandom();
    if (r == nullptr)
        return 0.0f;
    return lo + (hi - lo) * r->NextFloat();
}

// Spins until the record's lock word goes 0 -> 1.
void LockRecord(SPhContactRecord* record)
{
    std::atomic_ref<u32> word(record->lock);
    u32 expected = 0;
    // A failed exchange writes the value it saw into expected. Without setting it back to 0, the
    // next try would swap 1 for 1 and take a lock that another thread holds.
    while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire))
        expected = 0;
}

void UnlockRecord(SPhContactRecord* record)
{
    // The release pairs with the acquire in LockRecord, so the next holder sees the sums written
    // under the lock.
    std::atomic_ref<u32>(record->lock).store(0, std::memory_order_release);
}

// Barycentric weights of (k, i, j) written into the corner slots (ik, ii, ij) of out.
void PutWeights(CVector3* out, u32 ik, u32 ii, u32 ij, f32 wk, f32 wi, f32 wj)
{
    // The three slots must be a permutation of 0, 1 and 2, otherwise an entry of w is read unset.
    f32 w[3];
    w[ik] = wk;
    w[ii] = wi;
    w[ij] = wj;
    *out = {w[0], w[1], w[2]};
}
} // namespace

namespace
{
constexpr f32 kMinConductance = 0.001f;
constexpr f32 kMinWindSquared = 9.536743e-7f;

// The velocity change of an element with direction m (turned against the relative flow u), conductance K and
// inverse mass F: a normal part and a tangential part limited by friction.
CVector3 DragImpulse(CVector3 m, const CVector3& u, f32 K, f32 F, f32 friction, bool noTangential)
{
    // Besides dropping negligible drag, this keeps 1 / K below finite.
    if (K < kMinConductance)
        return {0.0f, 0.0f, 0.0f};
    // After the turn c is zero or negative, which both the sign of G and the friction limit rely
    // on.
    if (Dot(m, u) > 0.0f)
        m = m * -1.0f;
    const f32 c = Dot(m, u);
    const CVector3 tangent = u - m * c;
    const f32 s = Length(tangent);
    const CVector3 t = s > kTinyLength ? tangent * (1.0f / s) : CVector3{0.0f, 0.0f, 0.0f};
    const f32 speed = s > kTinyLength ? s : 0.0f;
    // k * F = F / (F + 1 / K) stays below one for a positive F, so the normal part cannot
    // overshoot the flow. With F = 0.5 and K = 2, k is 1, and c = -3 gives a change of 1.5, half
    // of the relative speed.
    const f32 k = 1.0f / (F + 1.0f / K);
    const f32 G = k * c;
    // Friction may take up to -c * friction but no more than the tangential speed itself, so it
    // cannot reverse the slip. For c = -3, friction 0.2 and speed 0.5, the limit 0.6 is cut to
    // 0.5.
    const f32 T = k * std::fmin(noTangential ? 0.0f : -c * friction, speed);
    return (m * G + t * T) * F;
}

// The coefficient of a region: coefficient x (1 + r), r drawn in [lo, hi).
f32 Coefficient(f32 coefficient, f32 lo, f32 hi)
{
    // Each call takes a new draw, so neighbouring elements get slightly different coefficients: 2
    // with a draw of 0.1 gives 2.2.
    return coefficient * (1.0f + RandomInRange(lo, hi));
}
} // namespace

const SPhMediumParams* CPhBody::GetMedium() const
{
    const CPhScript* script = PhGetScript(flowMedium);
    // A script's medium takes precedence over the zone's, provided its box is not empty along x.
    // The result is null when there is neither, and callers have to test for it.
    if (script != nullptr && script->boundsMin.x <= script->boundsMax.x)
        return &script->medium;
    const CPhZone* z = Zone();
    return z != nullptr ? &z->medium : nullptr;
}

// Returns the fraction of the triangle's area below the plane dot(n, x) = d. The two centres, as
// corner weights, are written only when the plane really cuts the triangle; on the early returns
// they stay unset, so use them for fractions strictly between 0 and 1.
f32 CPhBody::ClipTriangleByPlane(const CVector3& c0, const CVector3& c1, const CVector3& c2, const CVector3& n, f32 d,
                                 CVector3* wetCentre, CVector3* dryCentre)
{
    // A surface at minus infinity means no liquid, so everything is dry.
    if (d == -kPhInfinity)
        return 0.0f;
    const CVector3 c[3] = {c0, c1, c2};
    const f32 h[3] = {Dot(n, c0) - d, Dot(n, c1) - d, Dot(n, c2) - d};
    // This test comes first, so a triangle lying exactly in the plane counts as dry.
    if (std::fmin(h[0], std::fmin(h[1], h[2])) >= 0.0f)
        return 0.0f;
    if (std::fmax(h[0], std::fmax(h[1], h[2])) <= 0.0f)
        return 1.0f;
    const f32 area = Length(Cross(c1 - c0, c2 - c0));
    // area is twice the triangle's area. A sliver is treated as dry, which also protects the
    // division further down.
    if (area < kTinyArea)
        return 0.0f;
    const bool up0 = h[0] >= 0.0f;
    const bool up1 = h[1] >= 0.0f;
    const bool up2 = h[2] >= 0.0f;
    // k becomes the corner that is alone on its side: 2 if corners 0 and 1 agree, 1 if 0 and 2
    // agree, otherwise 0.
    u32 k = 0;
    if (up0 == up1)
        k = 2;
    else if (up0 == up2)
        k = 1;
    const u32 i = (k + 1) % 3;
    const u32 j = (k + 2) % 3;
    // The fractions along the two edges from k to the plane. For heights -1, 1 and 3, k is 0, ti
    // is 0.5 and tj is 0.25. The other two corners lie on the opposite side, so neither divisor is
    // zero.
    const f32 ti = h[k] / (h[k] - h[i]);
    const f32 tj = h[k] / (h[k] - h[j]);
    const CVector3 pi = c[k] + (c[i] - c[k]) * ti;
    const CVector3 pj = c[k] + (c[j] - c[k]) * tj;
    // Both areas are doubled, so the factor cancels. In the same example the corner triangle has
    // 0.5 * 0.25 = 0.125 of the area.
    const f32 a = Length(Cross(pi - c[k], pj - c[k])) / area;
    CVector3 small;
    CVector3 quad;
    // The mean of corner k and the two cut points, written as weights of the original corners:
    // 0.75, 0.167 and 0.083 in the example.
    PutWeights(&small, k, i, j, (1.0f + (1.0f - ti) + (1.0f - tj)) / 3.0f, ti / 3.0f, tj / 3.0f);
    // The mean of the four corners of the remaining part, not its exact area centroid: 0.3125,
    // 0.375 and 0.3125 in the example.
    PutWeights(&quad, k, i, j, ((1.0f - ti) + (1.0f - tj)) / 4.0f, (1.0f + ti) / 4.0f, (1.0f + tj) / 4.0f);
    // The lone corner decides which part is wet; if it is above the plane, the wet part is the
    // four-sided one.
    if (h[k] < 0.0f)
    {
        *wetCentre = small;
        *dryCentre = quad;
        return a;
    }
    *wetCentre = quad;
    *dryCentre = small;
    return 1.0f - a;
}

// Drag from the medium's flow above the surface and from still liquid below it. Bodies of
// particles with a radius change their velocities directly; mesh bodies gather the changes in
// contactRecords first.
void CPhBody::ApplyFlowDrag()
{
    const SPhMediumParams* medium = GetMedium();
    const CPhZone* z = Zone();
    if (medium == nullptr || z == nullptr)
        return;
    const CVector3 flow = medium->GetWindVelocity();
    const f32 gl = Length(bodyGravity);
    // Up is against gravity. Without gravity there is no surface: d becomes minus infinity and the
    // whole body is treated as being in the upper medium, so the substitute n has no effect on the
    // result.
    const CVector3 n = gl < kTinyLength ? CVector3{0.0f, 1.0f, 0.0f} : bodyGravity * (-1.0f / gl);
    const f32 d = gl < kTinyLength ? -kPhInfinity : medium->valueC;
    const bool noTangential = (z->bodyFlags & CPhZone::kBodyFlagNoTangentialDrag) != 0;
    const f32 massFactor = (z->bodyFlags & CPhZone::kBodyFlagUnitInverseMass) != 0 ? 1.0f : params.inverseMass;
    const u64 count = positions.iused < velocities.iused ? positions.iused : velocities.iused;
    if (IsKinematicWithRadius())
    {
        const SPhKinematicDesc* k = params.kinematicDescriptor;
        const f32 r = k->particleRadius;
        // The inverse mass of one particle if the body's mass is shared equally: 10 particles and
        // an inverse mass of 0.5 give 5.
        const f32 F = static_cast<f32>(count) * massFactor;
        for (u64 i = 0; i < count && i < k->restPositions.count; ++i)
        {
            CVector3 m;
            QuatRotateVector(&m, k->restPositions.data[i], orientation);
            const f32 h = d == -kPhInfinity ? kPhInfinity : Dot(n, positions[i]) - d;
            // Both coefficients are drawn whatever the height, so the number of draws per particle
            // does not depend on where it is.
            const f32 above = Coefficient(medium->airDensity, medium->valueA, medium->valueB);
            const f32 below = Coefficient(medium->waterDensity, medium->valueD, medium->valueE);
            CVector3 w = flow;
            f32 coefficient = above;
            if (h < -r)
            {
                w = {0.0f, 0.0f, 0.0f};
                coefficient = below;
            }
            else if (h <= r)
            {
                // Within one radius of the surface flow and coefficient are mixed by the share
                // above it. At h = 0.5 r, a is 0.75, so three quarters of the flow and of the
                // upper coefficient apply.
                const f32 a = (h + r) / (2.0f * r);
                w = flow * a;
                coefficient = a * above + (1.0f - a) * below;
            }
            const CVector3 u = w - velocities[i];
            const f32 K = std::fabs(Dot(m, u * (dragArea * coefficient))) * r * r * kPi;
            velocities[i].Add(DragImpulse(m, u, K, F, dragFriction, noTangential));
        }
        return;
    }
    const SPhMeshDesc* mesh = params.meshDescriptor;
    // The triangle pass reads velocities without writing them, so the order of the triangles does
    // not affect the result; the gathered changes are applied afterwards.
    ApplyTriangleFlowDragRange(0, mesh != nullptr ? mesh->triangles.count : 0, z, flow, n, d);
    ApplyVelocityAccumulators();
}

void CPhBody::ApplyTriangleFlowDragRange(u32 first, u32 count, const CPhZone* z, const CVector3& flow,
                                         const CVector3& n, f32 d)
{
    const SPhMediumParams* medium = GetMedium();
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (medium == nullptr || z == nullptr || mesh == nullptr)
        return;
    const bool noTangential = (z->bodyFlags & CPhZone::kBodyFlagNoTangentialDrag) != 0;
    const f32 massFactor = (z->bodyFlags & CPhZone::kBodyFlagUnitInverseMass) != 0 ? 1.0f : params.inverseMass;
    const u64 particles = positions.iused < velocities.iused ? positions.iused : velocities.iused;
    const f32 F0 = static_cast<f32>(particles) * massFactor;
    // One drag of a triangle part: flow w, coefficient, centre weights b and the part's share.
    auto drag = [&](const u32* v, const CVector3& w, f32 coefficient, const CVector3& b, f32 share)
    {
        // The flow is taken relative to the velocity at the centre of the part, blended from the
        // corners with the same weights that later spread the change.
        const CVector3 u = w - (velocities[v[0]] * b.x + velocities[v[1]] * b.y + velocities[v[2]] * b.z);
        const CVector3 N = Cross(positions[v[1]] - positions[v[0]], positions[v[2]] - positions[v[0]]);
        const f32 l = Length(N);
        // Written as a negation so that a NaN length is rejected as well.
        if (!(l > kTinyLength))
            return;
        // N has twice the triangle's area as its length; the factor 0.5 corrects that, and share
        // cuts the area down to the wet or dry part.
        const f32 K = std::fabs(Dot(N, u)) * dragArea * 0.5f * share * coefficient;
        // The inverse mass felt at a weighted point: F0 at a corner, F0 / 3 at the centroid, where
        // the load is shared by three particles.
        const f32 F = (b.x * b.x + b.y * b.y + b.z * b.z) * F0;
        const CVector3 D = DragImpulse(N * (1.0f / l), u, K, F, dragFriction, noTangential);
        const f32 weights[3] = {b.x, b.y, b.z};
        for (u32 k = 0; k < 3; ++k)
        {
            SPhContactRecord* record = &contactRecords[v[k]];
            // Triangles share particles, so the lock lets separate ranges add to the same record
            // at the same time.
            LockRecord(record);
            record->sum[0] += D.x * weights[k];
            record->sum[1] += D.y * weights[k];
            record->sum[2] += D.z * weights[k];
            // The count rises once for each part, so a triangle cut by the surface adds two to
            // each of its corners.
            record->count += 1.0f;
            UnlockRecord(record);
        }
    };
    const CVector3 centroid = {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f};
    const CVector3 still = {0.0f, 0.0f, 0.0f};
    // The range clipped to the mesh's triangles (first + count may pass 2^32).
    const u32 total = mesh->triangles.count;
    // Compares count with what is left after first instead of adding first, which could wrap. With
    // first = 5, total = 8 and a huge count, end is 8; a first beyond the mesh gives an empty
    // range.
    const u32 end = first >= total ? first : (count < total - first ? first + count : total);
    for (u32 t = first; t < end; ++t)
    {
        const u32* v = mesh->triangles.data[t].vertex;
        if (v[0] >= particles || v[1] >= particles || v[2] >= particles || v[0] >= contactRecords.iused ||
            v[1] >= contactRecords.iused || v[2] >= contactRecords.iused)
            continue;
        CVector3 wet;
        CVector3 dry;
        const f32 f = ClipTriangleByPlane(positions[v[0]], positions[v[1]], positions[v[2]], n, d, &wet, &dry);
        if (f == 0.0f)
            drag(v, flow, Coefficient(medium->airDensity, medium->valueA, medium->valueB), centroid, 1.0f);
        else if (f < 1.0f)
        {
            // A cut triangle is dragged twice, by the flow at its dry centre and by still liquid
            // at its wet centre, with shares that add up to one.
            drag(v, flow, Coefficient(medium->airDensity, medium->valueA, medium->valueB), dry, 1.0f - f);
            drag(v, still, Coefficient(medium->waterDensity, medium->valueD, medium->valueE), wet, f);
        }
        else
            drag(v, still, Coefficient(medium->waterDensity, medium->valueD, medium->valueE), centroid, 1.0f);
    }
}

// Returns false only when the scaled wind is negligible; true does not promise that a particle has
// moved.
bool CPhBody::ApplyWind(const CVector3& wind)
{
    const CVector3 w = wind * windScale;
    if (Dot(w, w) < kMinWindSquared)
        return false;
    const CPhZone* z = Zone();
    const bool noTangential = z != nullptr && (z->bodyFlags & CPhZone::kBodyFlagNoTangentialDrag) != 0;
    const f32 massFactor =
        z != nullptr && (z->bodyFlags & CPhZone::kBodyFlagUnitInverseMass) != 0 ? 1.0f : params.inverseMass;
    const u64 count = positions.iused < velocities.iused ? positions.iused : velocities.iused;
    if (IsKinematicWithRadius())
    {
        const SPhKinematicDesc* k = params.kinematicDescriptor;
        const f32 r = k->particleRadius;
        CMatrix33 R;
        QuatToMatrix33(&R, orientation);
        for (u64 i = 0; i < count && i < k->restPositions.count; ++i)
        {
            CVector3 m = k->restPositions.data[i];
            m.MulMatrix33(R);
            // K is taken while m still has the length of its rest offset, so particles further
            // from the rest origin catch more wind.
            const f32 K = std::fabs(Dot(m, w)) * r * r * kPi;
            if (K < kMinConductance)
                continue;
            const f32 l = Length(m);
            if (l > kTinyLength)
                m = m * (1.0f / l);
            // The wind itself is passed and not its difference from the particle's velocity, so
            // repeated calls keep adding speed.
            velocities[i].Add(DragImpulse(m, w, K, static_cast<f32>(count) * massFactor, dragFriction, noTangential));
        }
        return true;
    }
    const SPhMeshDesc* mesh = params.meshDescriptor;
    const u32 triangles = mesh != nullptr ? mesh->triangles.count : 0;
    // The third is the sum of the squared centroid weights, 3 * (1/3)^2, as in the drag of a whole
    // triangle.
    const f32 F = static_cast<f32>(count) * massFactor / 3.0f;
    for (u32 t = 0; t < triangles; ++t)
    {
        const u32* v = mesh->triangles.data[t].vertex;
        if (v[0] >= count || v[1] >= count || v[2] >= count)
            continue;
        const CVector3 N = Cross(positions[v[1]] - positions[v[0]], positions[v[2]] - positions[v[0]]);
        const f32 l = Length(N);
        if (!(l > kTinyLength))
            continue;
        const f32 K = std::fabs(Dot(N, w)) * dragArea * 0.5f;
        const CVector3 D = DragImpulse(N * (1.0f / l), w, K, F, dragFriction, noTangential);
        AddTriangleVelocity(v[0], v[1], v[2], D, 1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f);
    }
    return true;
}

// Leaves each particle's submerged fraction, 0 to 1, in sum[1] of its record, where ApplyBuoyancy
// picks it up. The same slot also holds drag and acceleration, so pending sums must be applied
// before this runs.
void CPhBody::UpdateSubmersion(const CVector3& n, f32 d)
{
    const u64 count = contactRecords.iused < positions.iused ? contactRecords.iused : positions.iused;
    bool wet = false;
    if (IsKinematicWithRadius())
    {
        const f32 r = params.kinematicDescriptor->particleRadius;
        for (u64 i = 0; i < count; ++i)
        {
            const f32 h = d == -kPhInfinity ? kPhInfinity : Dot(n, positions[i]) - d;
            // The fraction falls linearly over the particle's diameter: for r = 0.1 and h = 0.05
            // it is 0.05 / 0.2 = 0.25.
            const f32 s = h < -r ? 1.0f : (h > r ? 0.0f : (r - h) / (2.0f * r));
            contactRecords[i].sum[1] = s;
            wet = wet || s > 0.0f;
        }
    }
    else
    {
        // The fractions are added up below, so leftovers from an earlier use have to go first.
        for (u64 i = 0; i < count; ++i)
        {
            contactRecords[i].sum[1] = 0.0f;
            contactRecords[i].count = 0.0f;
        }
        const SPhMeshDesc* mesh = params.meshDescriptor;
        const u32 triangles = mesh != nullptr ? mesh->triangles.count : 0;
        for (u32 t = 0; t < triangles; ++t)
        {
            const u32* v = mesh->triangles.data[t].vertex;
            if (v[0] >= count || v[1] >= count || v[2] >= count)
                continue;
            CVector3 wetCentre;
            CVector3 dryCentre;
            const f32 f =
                ClipTriangleByPlane(positions[v[0]], positions[v[1]], positions[v[2]], n, d, &wetCentre, &dryCentre);
            // Each corner receives the fraction of the whole triangle; the later division makes it
            // a plain mean. Triangles with 1, 0.5 and 0 give their shared particle 0.5.
            for (u32 k = 0; k < 3; ++k)
            {
                SPhContactRecord* record = &contactRecords[v[k]];
                LockRecord(record);
                record->sum[1] += f;
                record->count += 1.0f;
                UnlockRecord(record);
            }
        }
        // A particle on no triangle has no fraction of its own: it counts as dry.
        for (u64 i = 0; i < count; ++i)
        {
            SPhContactRecord& record = contactRecords[i];
            record.sum[1] = record.count > 0.0f ? record.sum[1] / record.count : 0.0f;
            record.count = 0.0f;
            wet = wet || record.sum[1] > 0.0f;
        }
    }
    // One wet particle is enough to keep the body awake and to mark its cell grids as out of date;
    // during setup this is held back.
    if (wet && setupInProgress == 0)
    {
        sleepTimer = 0;
        cellGridsValid = 0;
        Wake(true, false);
    }
}

// Turns the records into velocity, clears them, and returns the largest acceleration found. On the
// early return the records keep their contents.
f32 CPhBody::ApplyAccumulatedForces(f32 dt, const CVector3& force)
{
    const u64 count = contactRecords.iused < velocities.iused ? contactRecords.iused : velocities.iused;
    const f32 g = GetStepScale();
    f32 step = dt * g;
    if ((params.behaviourFlags & kBehaviourClampedForceStep) != 0)
    {
        const CPhZone* z = Zone();
        const f32 c = z != nullptr ? static_cast<f32>(z->requestUs) * 1e-6f : dt;
        // A dt longer than the zone's requested step is weakened to c * c / dt: dt = 0.02 and c =
        // 0.01 with g = 1 give 0.005.
        step = (dt > c ? c * c / dt : dt) / g;
    }
    // A zero step scale or an empty body takes no force.
    if (count == 0 || !std::isfinite(step))
        return 0.0f;
    f32 largest = 0.0f;
    for (u64 i = 0; i < count; ++i)
    {
        SPhContactRecord& record = contactRecords[i];
        // force is divided by the mass here, while the records already hold accelerations, so
        // whoever fills them must not store forces.
        const CVector3 a = force * params.inverseMass + CVector3{record.sum[0], record.sum[1], record.sum[2]};
        velocities[i].Add(a * step);
        record.sum[0] = record.sum[1] = record.sum[2] = 0.0f;
        record.count = 0.0f;
        // Squares are compared, so one root at the end is enough.
        largest = std::fmax(largest, Dot(a, a));
    }
    return std::sqrt(largest);
}

namespace
{
// The buoyancy of one body: media densities drawn per particle, the excess weight e written as base + e g.
template <bool kTwoMedia> void Buoyancy(CPhBody* body, const CVector3& g)
{
    const SPhMediumParams* medium = body->GetMedium();
    const f32 mass = body->params.mass;
    const f32 density = body->volume > kTinyLength ? mass / body->volume : body->defaultDensity;
    // With a usable volume V equals it; otherwise it is estimated from the default density. A mass
    // of 10 at a density of 500 gives 0.02.
    const f32 V = density > kTinyLength ? mass / density : 0.0f;
    const bool buoyant = (body->params.stateFlags & CPhBody::kStateBuoyancy) != 0;
    const u64 count = body->contactRecords.iused;
    for (u64 i = 0; i < count; ++i)
    {
        SPhContactRecord& record = body->contactRecords[i];
        f32 up = 0.0f;
        f32 down = 0.0f;
        if (medium != nullptr)
        {
            up = (1.0f + RandomInRange(medium->valueA, medium->valueB)) * medium->airDensity;
            if (kTwoMedia)
                down = (1.0f + RandomInRange(medium->valueD, medium->valueE)) * medium->waterDensity;
        }
        // The base acceleration is used with or without buoyancy; g enters through the buoyant
        // term alone.
        CVector3 a = body->accelerationBase;
        if (buoyant)
        {
            // The submerged fraction must be read before the record is overwritten below.
            const f32 s = kTwoMedia ? record.sum[1] : 0.0f;
            // The weight left after subtracting the displaced media. With mass 10, V = 0.02, up =
            // 0, down = 1000 and s = 0.5 the liquid carries 10, so e is 0 and the particle floats;
            // a negative e pushes against g.
            const f32 e = (mass - up * V * (1.0f - s) - down * V * s) * body->params.inverseMass;
            a.Add(g * e);
        }
        record.sum[0] = a.x;
        record.sum[1] = a.y;
        record.sum[2] = a.z;
        record.count = 0.0f;
    }
}
} // namespace

// Needs UpdateSubmersion to have run just before, and replaces its fractions with accelerations
// that ApplyAccumulatedForces then uses up. A second call would read an acceleration as a
// fraction.
void CPhBody::ApplyBuoyancy(const CVector3& g)
{
    Buoyancy<true>(this, g);
}

// Treats the body as fully in the upper medium and does not read the submerged fractions, so
// UpdateSubmersion is not needed first.
void CPhBody::ApplyBuoyancySingleMedium(const CVector3& g)
{
    Buoyancy<false>(this, g);
}

// The sphere is held at the body's centre, so it encloses the particles without being the smallest
// one. With no particles the distance part is zero.
void CPhBody::GetBoundingSphere(CVector3* c, f32* radius) const
{
    *c = centre;
    f32 largest = 0.0f;
    for (u64 i = 0; i < positions.iused; ++i)
    {
        const CVector3 d = positions[i] - centre;
        largest = std::fmax(largest, Dot(d, d));
    }
    *radius = std::sqrt(largest);
    if (params.kinematicDescriptor != nullptr)
        *radius += params.kinematicDescriptor->particleRadius;
}

void CPhBody::Destroy()
{
    // The removal notice to contact callbacks comes with the contact code.
    CPhZone* z = Zone();
    // The zone and this kind are read while the descriptors are still in place, before Reset.
    const bool fixedClustered = IsFixedClustered();
    // Gives back the clusters beyond the first that this body accounts for; the comparison keeps
    // the zone's total from going below zero.
    if (fixedClustered && z != nullptr && z->clusterBits >= params.meshDescriptor->clusters.count - 1)
        z->clusterBits -= params.meshDescriptor->clusters.count - 1;
    if (!IsKinematic() && !fixedClustered)
        compound.index = kPhNoIndex; // the neighbour wake walk comes with the zone frame
    Reset();
    self.index = kPhNoIndex;
}

void CPhBody::DetachAll()
{
    // The links are undone while the list still names the hosts; clearing it first would lose
    // them.
    for (u64 i = 0; i < attachments.iused; ++i)
        Unlink(self, self, attachments[i].host);
    attachments.Clear();
}

void CPhBody::Detach(u64 identifier)
{
    // Removes the first match and returns at once, so the loop does not go on over a list that has
    // just changed. An unknown identifier changes nothing.
    for (u64 i = 0; i < attachments.iused; ++i)
    {
        if (attachments[i].identifier != identifier)
            continue;
        Unlink(self, self, attachments[i].host);
        attachments.RemoveAt(i);
        return;
    }
}

bool CPhBody::IsExemptFromFields() const
{
    constexpr u32 kFeatureFieldProof = 0x1000;
    constexpr u32 kFeatureFieldProofOff = 0x80000000u;
    // There are two independent ways to be exempt: a positive resistance on an unmarked body, or
    // the proof bit without the off bit. The off bit cancels only the second.
    const u32 f = params.featureFlags;
    return (fieldResistance > 0.0f && (f & kFeatureFieldMarked) == 0) ||
           ((f & kFeatureFieldProof) != 0 && (f & kFeatureFieldProofOff) == 0);
}

// Duplicates are not looked for, so an item added twice is counted twice and has to be removed
// twice.
void CPhBody::AddLinkedItem(const SPhItemHandle& item)
{
    linkedItems.Add(item);
    ++linkCount;
}

i32 CPhBody::RemoveLinkedItem(const SPhItemHandle& item)
{
    for (u64 i = 0; i < linkedItems.iused; ++i)
    {
        if (!linkedItems[i].IsSameItem(item))
            continue;
        // The last entry fills the gap, so removal is cheap but the order of the items is not
        // kept.
        linkedItems[i] = linkedItems[linkedItems.iused - 1];
        linkedItems.iused -= 1;
        // The count follows the entries: an item that is not linked leaves it as it is.
        linkCount -= 1;
        break;
    }
    return linkCount;
}
} // namespace NZyrEngine
