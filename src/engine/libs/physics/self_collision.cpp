// Position-level contacts of the secondary pass: particle self-collision,
// hull collision and the stretch limit. Each remembers the correction it made
// in the previous iteration and takes it back before measuring again, so the
// iterations converge to one correction instead of adding up. The sub-step
// factors are W = E = 1 here (the zone keeps no sub-step blend yet; a
// teleported body and an end fraction above 0.4 use 1 in any case).

#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kEpsilon = 1.1920929e-7f;
constexpr u32 kFeatureSelfCollision = 0x2000;
constexpr u32 kBehaviourStretchLimit = 0x800;
constexpr u64 kZoneFlagNoHullFriction = 0x80;
constexpr u32 kBuckets = 4096;
constexpr u16 kNone = 0xFFFF;
// A hull contact aims for a point this far inside the surface rather than on it. At full stiffness
// in the last sub-step, a particle 0.05 deep is pushed out by 0.03, and one less than 0.02 deep is
// not pushed.
constexpr f32 kHullPenetrationKept = 0.02f;

// Two particles that may touch. last is what the latest iteration added to a and took from b. The
// 16-bit indices suffice because ProjectSelfCollision refuses bodies of more than 0xFFFF
// particles, which also keeps kNone from being a real index.
struct SPair
{
    u16 a;
    u16 b;
    CVector3 last;
};

// One particle against one hull, found once per call. normal and offset describe the plane the
// particle must not sink below; target is the point on that plane that friction pulls it towards.
struct SHullContact
{
    CVector3 target;
    CVector3 last;
    CVector3 normal;
    f32 offset;
    u32 particle;
};

// True when this is one of the last h sub-steps of the zone (h = 0: every one).
bool InLastSubSteps(const CPhBody& b, u32 h)
{
    const CPhZone* zone = b.Zone();
    if (h == 0 || zone == nullptr)
        return true;
    const u32 n = zone->subStepCount == 0 ? 1 : zone->subStepCount;
    // With n = 4, h = 1 passes only index 3 and h = 2 passes indices 2 and 3.
    return zone->subStepIndex + h >= n;
}
} // namespace

u16 PhSelfCollisionCell(f32 x, f32 h)
{
    const f64 c = std::floor(static_cast<f64>(x) / static_cast<f64>(h));
    // Clamped into the 32-bit range first (NaN counts as 0), then truncated to 16 bits.
    const f64 lo = -2147483648.0;
    const f64 hi = 2147483647.0;
    // NaN fails each comparison and so falls through to 0. A quotient of -0.5 floors to -1 and
    // becomes cell 0xFFFF, so cells run on across zero with the 16-bit wrap that the neighbour
    // search also uses.
    const i64 v = c >= lo && c <= hi ? static_cast<i64>(c) : (c > hi ? static_cast<i64>(hi) : (c < lo ? static_cast<i64>(lo) : 0));
    return static_cast<u16>(static_cast<u64>(v) & 0xFFFFu);
}

u16 PhSelfCollisionBucket(u16 x, u16 y, u16 z)
{
    // Folds the three coordinates into 12 bits. Cell (1, 2, 3) gives low = 0x001 and high = 0x320,
    // hence bucket 0x321. Different cells can share a bucket, so a caller has to compare the cells
    // themselves.
    const u16 low = static_cast<u16>((x ^ static_cast<u16>(y >> 8) ^ static_cast<u16>(z >> 4)) & 0xFFFu);
    const u16 high = static_cast<u16>((((z & 0xFu) << 4) ^ (y & 0xFFu)) << 4);
    return static_cast<u16>((low ^ high) & 0xFFFFu) & static_cast<u16>(kBuckets - 1);
}

// Finds candidate pairs once through a hash grid, then runs the contact iterations over that fixed
// list, writing straight to positions. Pairs are solved one after another, so each sees the
// corrections of those before it.
void CPhBody::ProjectSelfCollision(f32 phaseStep)
{
    const SPhSecondaryDesc* d = secondary;
    if (d == nullptr || (params.featureFlags & kFeatureSelfCollision) == 0 || d->selfCollisionStiffness == 0.0f ||
        !InLastSubSteps(*this, d->selfCollisionPeriod) || (params.stateFlags & kStateTeleported) != 0)
        return;
    const u64 n = GetParticleCount();
    const SPhVec3Span rest = ActiveRestLayout();
    if (n == 0 || n > 0xFFFF || rest.count < n)
        return;
    // Spreads the stiffness over the steps: 0.75 with a phaseStep of 0.5 gives 1 - 0.25^0.5 = 0.5,
    // and two such steps leave 0.25 of the error. Values of 1 or more bypass pow, whose base would
    // be zero or negative.
    const f32 g = d->selfCollisionStiffness >= 1.0f ? 1.0f : 1.0f - std::pow(1.0f - d->selfCollisionStiffness, phaseStep);
    const f32 u = 2.0f * d->selfCollisionRadius;
    // h is both the contact distance and the cell size, so two particles closer than h lie in the
    // same or adjoining cells, and the 27 cells searched below find them.
    const f32 h = u * scale;
    // A zero radius or scale has no cell size.
    if (!(h > kEpsilon))
        return;
    CArray<u16> heads(32);
    CArray<u16> links(32);
    CArray<u16> cells(32);
    CArray<SPair> pairs(32);
    if (!heads.Reset(kBuckets) || !links.Reset(n) || !cells.Reset(3 * n))
        return;
    // Only the heads need a starting value: links and cells are read just for particles already
    // entered in a bucket.
    for (u16& v : heads)
        v = kNone;
    const u32 maxPairs = d->selfCollisionMaxPairs;
    // Each particle searches before it is entered itself, so a pair is found once, by its later
    // particle, and no particle meets itself. maxPairs limits only the pairs found by k; k can
    // still appear as b in pairs of later particles.
    for (u64 k = 0; k < n; ++k)
    {
        const CVector3& p = positions[k];
        const u16 c[3] = {PhSelfCollisionCell(p.x, h), PhSelfCollisionCell(p.y, h), PhSelfCollisionCell(p.z, h)};
        u32 kept = 0;
        for (int dx = -1; dx <= 1 && kept < maxPairs; ++dx)
            for (int dy = -1; dy <= 1 && kept < maxPairs; ++dy)
                for (int dz = -1; dz <= 1 && kept < maxPairs; ++dz)
                {
                    const u16 x = static_cast<u16>(c[0] + dx), y = static_cast<u16>(c[1] + dy),
                              z = static_cast<u16>(c[2] + dz);
                    for (u16 m = heads[PhSelfCollisionBucket(x, y, z)]; m != kNone && kept < maxPairs; m = links[m])
                    {
                        // Buckets are shared: only particles of this very cell count.
                        if (cells[3 * m] != x || cells[3 * m + 1] != y || cells[3 * m + 2] != z)
                            continue;
                        // Particles that rest within the contact distance of each other are left
                        // out, since pushing them apart would fight the rest shape. The 0.05
                        // margin admits pairs not yet touching, which other corrections may bring
                        // together during the iterations.
                        if (Length(rest.At(k) - rest.At(m)) > u && Length(p - positions[m]) < h + 0.05f)
                        {
                            pairs.Add(SPair{static_cast<u16>(k), m, {0, 0, 0}});
                            ++kept;
                        }
                    }
                }
        cells[3 * k] = c[0];
        cells[3 * k + 1] = c[1];
        cells[3 * k + 2] = c[2];
        const u16 bucket = PhSelfCollisionBucket(c[0], c[1], c[2]);
        links[k] = heads[bucket];
        heads[bucket] = static_cast<u16>(k);
    }
    const f32 friction = d->selfCollisionFriction;
    for (u32 it = 0; it < d->selfCollisionIterations; ++it)
        for (SPair& pair : pairs)
        {
            CVector3& a = positions[pair.a];
            CVector3& b = positions[pair.b];
            // The earlier correction comes off before the distance test, so a pair that no longer
            // touches ends up without it.
            a = a - pair.last;
            b = b + pair.last;
            const CVector3 dv = a - b;
            const f32 dist = Length(dv);
            // Coincident particles give no direction to push along, so they are left alone, as are
            // pairs already h apart.
            if (!(dist > kEpsilon && dist < h))
            {
                pair.last = {0, 0, 0};
                continue;
            }
            const CVector3 dir = dv * (1.0f / dist);
            // This is the whole separation to add; halving it below shares it equally. With h = 1,
            // dist = 0.6 and g = 1, c is 0.4 long and each particle moves 0.2.
            CVector3 c = dir * ((h - dist) * g);
            if (friction > kEpsilon)
            {
                // Friction opposes the sideways part of the pair's relative motion since
                // sweepStart, by at most friction times the push: a push of 0.4 with friction 0.5
                // cancels up to 0.2 of sliding.
                CVector3 t = (b - sweepStart[pair.b]) - (a - sweepStart[pair.a]);
                t = t - dir * Dot(t, dir);
                const f32 tl = Length(t);
                const f32 cap = Length(c) * friction;
                if (tl > cap && tl > 0.0f)
                    t = t * (cap / tl);
                c.Add(t);
            }
            c = c * 0.5f;
            pair.last = c;
            a.Add(c);
            b = b - c;
        }
}

// Gathers hull contacts from the positions on entry, then alternates the stretch limit and the
// contacts for hullIterations rounds. Hulls come second in each round, so they have the last word
// on a particle both act on. Either part can run without the other.
void CPhBody::ProjectHullCollision()
{
    const SPhSecondaryDesc* d = secondary;
    const u64 n = GetParticleCount();
    const bool hullOn =
        hulls != nullptr && hullList.Count() != 0 && n != 0 && d != nullptr && d->hullStiffness != 0.0f;
    const bool stretchOn = d != nullptr && (params.behaviourFlags & kBehaviourStretchLimit) != 0 &&
                           d->stretchStiffness != 0.0f && d->stretchEdges != nullptr;
    if (!hullOn && !stretchOn)
        return;
    CArray<SHullContact> contacts(32);
    if (hullOn)
        for (u64 i = 0; i < n; ++i)
            for (u16 k : hullList)
            {
                if (k >= hullCount)
                    continue;
                const CVector3 q = positions[i];
                CVector3 s = q;
                if (hulls[k].capsule.PushOut(&s) == 0)
                    continue;
                const f32 len = Length(s - q);
                if (len <= kEpsilon)
                    continue;
                const CVector3 nrm = (s - q) * (1.0f / len);
                CVector3 target = s - nrm * kHullPenetrationKept;
                CVector3 moved = target;
                moved.MulMatrix34(hulls[k].motion);
                // r is the particle's motion since sweepStart less the hull's own at the target.
                // Taking its sideways part off the target makes friction resist sliding over the
                // hull, not being carried along by it; the plane's offset is unchanged.
                const CVector3 r = (q - sweepStart[i]) - (target - moved);
                target = target - (r - nrm * Dot(r, nrm));
                contacts.Add(SHullContact{target, {0, 0, 0}, nrm, Dot(target, nrm), static_cast<u32>(i)});
            }
    const CPhZone* zone = Zone();
    const u32 subSteps = zone != nullptr && zone->subStepCount != 0 ? zone->subStepCount : 1;
    const u32 index = zone != nullptr ? zone->subStepIndex : 0;
    // Earlier sub-steps push a little further out: with 4 sub-steps slop is 0.015 at index 0 and 0
    // at index 3. Capping the index keeps the unsigned subtraction from wrapping.
    const f32 slop = static_cast<f32>(subSteps - 1 - (index < subSteps ? index : subSteps - 1)) * 0.02f /
                     static_cast<f32>(subSteps);
    CArray<CVector3> stretchLast(32);
    if (stretchOn && !stretchLast.Reset(d->stretchEdgeCount))
        return;
    for (CVector3& v : stretchLast)
        v = {0, 0, 0};
    const f32 friction = zone != nullptr && (zone->zoneFlags & kZoneFlagNoHullFriction) != 0 ? 0.0f : innerFriction;
    const u32 iterations = d->hullIterations;
    for (u32 it = 0; it < iterations; ++it)
    {
        if (stretchOn)
            for (u64 e = 0; e < d->stretchEdgeCount; ++e)
            {
                const SPhStretchEdge& edge = d->stretchEdges[e];
                if (edge.p0 >= n || edge.p1 >= n)
                    continue;
                CVector3 p0 = positions[edge.p0] - stretchLast[e];
                CVector3 p1 = positions[edge.p1] + stretchLast[e];
                const f32 len = Length(p0 - p1);
                if (len > edge.restLength)
                {
                    // The factor is negative, so the ends move together. With rest length 1,
                    // length 1.5 and stiffness 1, c is 0.25 long and the edge returns to length 1.
                    const CVector3 c = (p0 - p1) * ((edge.restLength - len) * 0.5f * d->stretchStiffness / len);
                    stretchLast[e] = c;
                    p0.Add(c);
                    p1 = p1 - c;
                }
                else
                    stretchLast[e] = {0, 0, 0};
                positions[edge.p0] = p0;
                positions[edge.p1] = p1;
            }
        for (SHullContact& c : contacts)
        {
            CVector3 q = positions[c.particle] - c.last;
            const f32 pen = c.offset + slop - Dot(q, c.normal);
            if (pen > 0.0f)
            {
                CVector3 corr = c.normal * pen;
                if (friction > 0.0f)
                {
                    CVector3 pull = c.target - (q + corr);
                    const f32 pl = Length(pull);
                    if (pl > pen * friction && pl > 0.0f)
                        pull = pull * (pen * friction / pl);
                    corr.Add(pull);
                }
                // Since last is removed first, stiffness 0.5 corrects half of the penetration
                // however many rounds run, instead of half of the remainder each time.
                corr = corr * d->hullStiffness;
                c.last = corr;
                q.Add(corr);
            }
            else
                c.last = {0, 0, 0};
            positions[c.particle] = q;
        }
    }
}
} // namespace NZyrEngine
