/*
 * Finds speaker gains for a direction in three dimensions from a triangle of speakers around it.
 * Build turns the speaker angles into unit vectors and two flat maps, and BuildMap tests the
 * triples of speakers in a map and stores those that pass. ComputeGains solves the stored
 * triangles one by one and takes its result from one that contains the direction. A speaker has
 * the same index in the vectors, the maps, the triangles and the gains, with the virtual speaker
 * last. Until a Build succeeds there are no triangles and the gains come out as zero.
 */
#include "engine/soundengine/lowerengine/speaker_triangulation.h"

#include <cmath>
#include <initializer_list>

namespace NZyrEngine
{
namespace
{
constexpr f32 kPi = 3.14159265358979f;
constexpr f32 kTwoPi = 2.0f * kPi;
// A triple is kept when no other speaker lies further inside its circle than this.
constexpr f32 kInCircleTolerance = 0.01f;
// Speaker matrices whose determinant is this close to 0 give no gains.
constexpr f32 kSingular = 0.0001f;

f32 WrapPi(f32 angle)
{
    if (!std::isfinite(angle))
        return 0.0f;
    // fmod keeps the sign and leaves less than a full turn, so one correction is enough: 200
    // degrees becomes -160.
    angle = std::fmod(angle, kTwoPi);
    if (angle > kPi)
        angle -= kTwoPi;
    else if (angle < -kPi)
        angle += kTwoPi;
    return angle;
}

// Elevations fold back over the poles: 100 degrees up is 80 degrees up.
f32 WrapHalfPi(f32 angle)
{
    angle = WrapPi(angle);
    if (angle > kPi / 2)
        return kPi - angle;
    if (angle < -kPi / 2)
        return -kPi - angle;
    return angle;
}
} // namespace

void CAuSpeakerTriangulation::Term()
{
    m_triangles[0].Term();
    m_triangles[1].Term();
    m_count = 0;
}

AuResult CAuSpeakerTriangulation::Build(const f32* azimuths, const f32* elevations, u32 count)
{
    // Clearing first means that a refused call leaves no triangles of the old layout behind.
    Term();
    if (count == 0 || count >= kMaxSpeakers || !azimuths || !elevations)
        return kAuInvalidParameter;
    // Runs up to count itself to add the virtual speaker, which is why count can be at most 31 for
    // arrays of 32.
    for (u32 s = 0; s <= count; ++s)
    {
        // The virtual speaker, last, points straight down.
        const f32 az = s < count ? WrapPi(azimuths[s]) : 0.0f;
        const f32 el = s < count ? WrapHalfPi(elevations[s]) : -kPi / 2;
        f32* vector = m_vectors[s];
        vector[0] = s < count ? std::cos(el) * std::cos(az) : 0.0f;
        vector[1] = s < count ? std::cos(el) * std::sin(az) : 0.0f;
        vector[2] = s < count ? std::sin(el) : -1.0f;
        m_maps[0][s] = {az, el};
        // Rounding can take y slightly past 1, and asin would then give NaN.
        const f32 y = vector[1] > 1.0f ? 1.0f : (vector[1] < -1.0f ? -1.0f : vector[1]);
        // The two maps have their seams in opposite places. A speaker straight behind, (-1, 0, 0),
        // lies on the edge of the first map at azimuth pi, but at (0, 0), the middle, of the
        // second.
        m_maps[1][s] = {WrapPi(std::atan2(vector[2], -vector[0])), std::asin(-y)};
    }
    // Counts the virtual speaker too, and has to be set before BuildMap, which loops up to it.
    m_count = count + 1;
    for (u32 map = 0; map < 2; ++map)
    {
        if (BuildMap(map) != kAuSuccess)
        {
            Term();
            return kAuInsufficientMemory;
        }
    }
    return kAuSuccess;
}

AuResult CAuSpeakerTriangulation::BuildMap(u32 map)
{
    const Point* p = m_maps[map];
    for (u32 i = 0; i < m_count; ++i)
    {
        for (u32 j = i + 1; j < m_count; ++j)
        {
            for (u32 k = j + 1; k < m_count; ++k)
            {
                // Twice the signed area of the triple in the map; 0 means that the points lie on
                // one line. With the real speakers all at elevation 0, the triples left in map 0
                // are those with the virtual speaker.
                const f32 s = (p[k].v - p[i].v) * (p[j].u - p[i].u) - (p[j].v - p[i].v) * (p[k].u - p[i].u);
                if (s == 0.0f)
                    continue;
                // Counter-clockwise order, so the in-circle determinant is positive inside.
                const u32 b = s < 0.0f ? k : j;
                const u32 c = s < 0.0f ? j : k;
                const f32 bu = p[b].u - p[i].u, bv = p[b].v - p[i].v;
                const f32 cu = p[c].u - p[i].u, cv = p[c].v - p[i].v;
                const f32 b2 = bu * bu + bv * bv;
                const f32 c2 = cu * cu + cv * cv;
                bool empty = true;
                for (u32 l = 0; l < m_count && empty; ++l)
                {
                    if (l == i || l == j || l == k)
                        continue;
                    const f32 du = p[l].u - p[i].u, dv = p[l].v - p[i].v;
                    const f32 d2 = du * du + dv * dv;
                    // |b c d| of the lifted points relative to i is negative when d is inside the circle.
                    const f32 inside = -(bu * (cv * d2 - c2 * dv) - bv * (cu * d2 - c2 * du) + b2 * (cu * dv - cv * du));
                    // Four points on one circle give 0 and pass: for the square (0, 0), (1, 0),
                    // (1, 1), (0, 1) the terms are -1 and 1. Triangles along both diagonals are
                    // then kept, so stored triangles can overlap.
                    empty = inside <= kInCircleTolerance;
                }
                if (!empty)
                    continue;
                Triangle* t = m_triangles[map].AddLast();
                if (!t)
                    return kAuInsufficientMemory;
                *t = {i, b, c, kTwoPi, kTwoPi, -kTwoPi, -kTwoPi};
                for (const u32 n : {i, b, c})
                {
                    t->minU = p[n].u < t->minU ? p[n].u : t->minU;
                    t->minV = p[n].v < t->minV ? p[n].v : t->minV;
                    t->maxU = p[n].u > t->maxU ? p[n].u : t->maxU;
                    t->maxV = p[n].v > t->maxV ? p[n].v : t->maxV;
                }
            }
        }
    }
    return kAuSuccess;
}

bool CAuSpeakerTriangulation::Solve(const Triangle& t, f32 x, f32 y, f32 z, f32* g) const
{
    // Columns are the three speaker vectors; the inverse through cofactors.
    const f32* a = m_vectors[t.i];
    const f32* b = m_vectors[t.j];
    const f32* c = m_vectors[t.k];
    // The cofactor rows are the cross products b x c, c x a and a x b, and det is the dot product
    // of a with the first. Three speakers in one plane with the listener, such as three at
    // elevation 0, give 0 and can't be solved.
    const f32 c00 = b[1] * c[2] - b[2] * c[1];
    const f32 c01 = b[2] * c[0] - b[0] * c[2];
    const f32 c02 = b[0] * c[1] - b[1] * c[0];
    const f32 det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    if (det > -kSingular && det < kSingular)
    {
        g[0] = g[1] = g[2] = 0.0f;
        return false;
    }
    const f32 c10 = c[1] * a[2] - c[2] * a[1];
    const f32 c11 = c[2] * a[0] - c[0] * a[2];
    const f32 c12 = c[0] * a[1] - c[1] * a[0];
    const f32 c20 = a[1] * b[2] - a[2] * b[1];
    const f32 c21 = a[2] * b[0] - a[0] * b[2];
    const f32 c22 = a[0] * b[1] - a[1] * b[0];
    g[0] = (c00 * x + c01 * y + c02 * z) / det;
    g[1] = (c10 * x + c11 * y + c12 * z) / det;
    g[2] = (c20 * x + c21 * y + c22 * z) / det;
    const f32 length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    // Written this way round so that a NaN length is refused as well.
    if (!(length > 0.0f))
        return false;
    for (u32 n = 0; n < 3; ++n)
        g[n] /= length;
    return true;
}

void CAuSpeakerTriangulation::ComputeGains(f32 azimuth, f32 elevation, u32 outputs, f32* gains) const
{
    for (u32 o = 0; o < outputs; ++o)
        gains[o] = 0.0f;
    const f32 x = std::cos(azimuth) * std::cos(elevation);
    const f32 y = std::sin(azimuth) * std::cos(elevation);
    const f32 z = std::sin(elevation);
    const Triangle* chosen = nullptr;
    f32 best[3]{};
    f32 bestLength = 0.0f;
    for (u32 map = 0; map < 2; ++map)
    {
        for (u32 n = 0; n < m_triangles[map].Count(); ++n)
        {
            const Triangle& t = m_triangles[map][n];
            f32 g[3];
            // A negative gain means that the direction lies outside the triangle.
            if (!Solve(t, x, y, z, g) || g[0] < 0.0f || g[1] < 0.0f || g[2] < 0.0f)
                continue;
            const f32 length = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
            // Solve has normalised the gains, so length is 1 apart from rounding. On an exact tie
            // the earlier triangle stays, map 0 before map 1.
            if (length > bestLength)
            {
                bestLength = length;
                chosen = &t;
                best[0] = g[0];
                best[1] = g[1];
                best[2] = g[2];
            }
        }
    }
    if (!chosen)
        return;
    const u32 speakers[3] = {chosen->i, chosen->j, chosen->k};
    const u32 virtualSpeaker = m_count - 1;
    if (speakers[0] != virtualSpeaker && speakers[1] != virtualSpeaker && speakers[2] != virtualSpeaker)
    {
        for (u32 n = 0; n < 3; ++n)
        {
            // Speakers at or above outputs have no place in gains; they are left out and the
            // others are not rescaled.
            if (speakers[n] < outputs)
                gains[speakers[n]] = best[n];
        }
        return;
    }
    // Pan between the two real speakers in the horizontal plane.
    u32 pair[2];
    // A triangle's three indices differ, so exactly two of them are real speakers and pair gets
    // filled.
    u32 found = 0;
    for (const u32 s : speakers)
    {
        if (s != virtualSpeaker)
            pair[found++] = s;
    }
    const f32* p = m_vectors[pair[0]];
    const f32* q = m_vectors[pair[1]];
    // The same solution in two dimensions without z; normalising afterwards makes up for the
    // shortened vectors. Speakers 45 degrees to each side and a direction straight ahead give det
    // = -1 and a gain of 0.707 for both.
    const f32 det = p[0] * q[1] - q[0] * p[1];
    if (det == 0.0f)
        return;
    f32 gp = (q[1] * x - q[0] * y) / det;
    f32 gq = (p[0] * y - p[1] * x) / det;
    const f32 length = std::sqrt(gp * gp + gq * gq);
    if (!(length > 0.0f))
        return;
    gp /= length;
    gq /= length;
    if (pair[0] < outputs)
        gains[pair[0]] = gp;
    if (pair[1] < outputs)
        gains[pair[1]] = gq;
}
} // namespace NZyrEngine
