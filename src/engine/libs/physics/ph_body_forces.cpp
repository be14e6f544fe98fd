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
    while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire))
        expected = 0;
}

void UnlockRecord(SPhContactRecord* record) { std::atomic_ref<u32>(record->lock).store(0, std::memory_order_release); }

// Barycentric weights of (k, i, j) written into the corner slots (ik, ii, ij) of out.
void PutWeights(CVector3* out, u32 ik, u32 ii, u32 ij, f32 wk, f32 wi, f32 wj)
{
    f32 w[3];
    w[ik] = wk;
    w[ii] = wi;
    w[ij] = wj;
    *out = {w[0], w[1], w[2]};
}
} // namespace

const SPhMediumParams* CPhBody::GetMedium() const
{
    const CPhScript* script = PhGetScript(flowMedium);
    if (script != nullptr && script->boundsMin.x <= script->boundsMax.x)
        return &script->medium;
    const CPhZone* z = Zone();
    return z != nullptr ? &z->medium : nullptr;
}

f32 CPhBody::ClipTriangleByPlane(const CVector3& c0, const CVector3& c1, const CVector3& c2, const CVector3& n, f32 d,
                                 CVector3* wetCentre, CVector3* dryCentre)
{
    if (d == -kPhInfinity)
        return 0.0f;
    const CVector3 c[3] = {c0, c1, c2};
    const f32 h[3] = {Dot(n, c0) - d, Dot(n, c1) - d, Dot(n, c2) - d};
    if (std::fmin(h[0], std::fmin(h[1], h[2])) >= 0.0f)
        return 0.0f;
    if (std::fmax(h[0], std::fmax(h[1], h[2])) <= 0.0f)
        return 1.0f;
    const f32 area = Length(Cross(c1 - c0, c2 - c0));
    if (area < kTinyArea)
        return 0.0f;
    const bool up0 = h[0] >= 0.0f;
    const bool up1 = h[1] >= 0.0f;
    const bool up2 = h[2] >= 0.0f;
    u32 k = 0;
    if (up0 == up1)
        k = 2;
    else if (up0 == up2)
        k = 1;
    const u32 i = (k + 1) % 3;
    const u32 j = (k + 2) % 3;
    const f32 ti = h[k] / (h[k] - h[i]);
    const f32 tj = h[k] / (h[k] - h[j]);
    const CVector3 pi = c[k] + (c[i] - c[k]) * ti;
    const CVector3 pj = c[k] + (c[j] - c[k]) * tj;
    const f32 a = Length(Cross(pi - c[k], pj - c[k])) / area;
    CVector3 small;
    CVector3 quad;
    PutWeights(&small, k, i, j, (1.0f + (1.0f - ti) + (1.0f - tj)) / 3.0f, ti / 3.0f, tj / 3.0f);
    PutWeights(&quad, k, i, j, ((1.0f - ti) + (1.0f - tj)) / 4.0f, (1.0f + ti) / 4.0f, (1.0f + tj) / 4.0f);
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
            const f32 s = h < -r ? 1.0f : (h > r ? 0.0f : (r - h) / (2.0f * r));
            contactRecords[i].sum[1] = s;
            wet = wet || s > 0.0f;
        }
    }
    else
    {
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
            const f32 f = ClipTriangleByPlane(positions[v[0]], positions[v[1]], positions[v[2]], n, d, &wetCentre,
                                              &dryCentre);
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
    if (wet && setupInProgress == 0)
    {
        sleepTimer = 0;
        cellGridsValid = 0;
        Wake(true, false);
    }
}

f32 CPhBody::ApplyAccumulatedForces(f32 dt, const CVector3& force)
{
    const u64 count = contactRecords.iused < velocities.iused ? contactRecords.iused : velocities.iused;
    const f32 g = GetStepScale();
    f32 step = dt * g;
    if ((params.behaviourFlags & kBehaviourClampedForceStep) != 0)
    {
        const CPhZone* z = Zone();
        const f32 c = z != nullptr ? static_cast<f32>(z->requestUs) * 1e-6f : dt;
        step = (dt > c ? c * c / dt : dt) / g;
    }
    // A zero step scale or an empty body takes no force.
    if (count == 0 || !std::isfinite(step))
        return 0.0f;
    f32 largest = 0.0f;
    for (u64 i = 0; i < count; ++i)
    {
        SPhContactRecord& record = contactRecords[i];
        const CVector3 a = force * params.inverseMass + CVector3{record.sum[0], record.sum[1], record.sum[2]};
        velocities[i].Add(a * step);
        record.sum[0] = record.sum[1] = record.sum[2] = 0.0f;
        record.count = 0.0f;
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
        CVector3 a = body->accelerationBase;
        if (buoyant)
        {
            const f32 s = kTwoMedia ? record.sum[1] : 0.0f;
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

void CPhBody::ApplyBuoyancy(const CVector3& g) { Buoyancy<true>(this, g); }

void CPhBody::ApplyBuoyancySingleMedium(const CVector3& g) { Buoyancy<false>(this, g); }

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

i32 CPhBody::RemoveLinkedItem(const SPhItemHandle& item)
{
    for (u64 i = 0; i < linkedItems.iused; ++i)
    {
        if (!linkedItems[i].IsSameItem(item))
            continue;
        linkedItems[i] = linkedItems[linkedItems.iused - 1];
        linkedItems.iused -= 1;
        // The count follows the entries: an item that is not linked leaves it as it is.
        linkCount -= 1;
        break;
    }
    return linkCount;
}
} // namespace NZyrEngine
