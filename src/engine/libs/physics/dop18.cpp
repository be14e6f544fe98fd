#include "physics/dop18.h"

namespace NZyrEngine
{
void SPhDop18::Project(const CVector3& p, f32 out[kAxes])
{
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
    out[3] = p.x + p.y;
    out[4] = p.x + p.z;
    out[5] = p.y + p.z;
    out[6] = p.x - p.y;
    out[7] = p.x - p.z;
    out[8] = p.y - p.z;
}

SPhDop18 SPhDop18::FromBox(const CVector3& lo, const CVector3& hi)
{
    const CVector3 c = {(lo.x + hi.x) * 0.5f, (lo.y + hi.y) * 0.5f, (lo.z + hi.z) * 0.5f};
    const CVector3 h = {(hi.x - lo.x) * 0.5f, (hi.y - lo.y) * 0.5f, (hi.z - lo.z) * 0.5f};
    f32 centre[kAxes];
    Project(c, centre);
    // The half extent along each axis sums the absolute weights of its components.
    const f32 half[kAxes] = {h.x, h.y, h.z, h.x + h.y, h.x + h.z, h.y + h.z, h.x + h.y, h.x + h.z, h.y + h.z};
    SPhDop18 dop;
    for (u32 i = 0; i < kAxes; ++i)
    {
        dop.min[i] = centre[i] - half[i];
        dop.max[i] = centre[i] + half[i];
    }
    return dop;
}

SPhDop18 SPhDop18::FromSphere(const CVector3& centre, f32 radius)
{
    f32 c[kAxes];
    Project(centre, c);
    SPhDop18 dop;
    for (u32 i = 0; i < kAxes; ++i)
    {
        const f32 r = i < 3 ? radius : radius * kDiagonalScale;
        dop.min[i] = c[i] - r;
        dop.max[i] = c[i] + r;
    }
    return dop;
}

bool SPhDop18::Overlaps(const SPhDop18& a, const SPhDop18& b)
{
    for (u32 i = 0; i < kAxes; ++i)
    {
        if (!(b.max[i] >= a.min[i] && a.max[i] >= b.min[i]))
            return false;
    }
    return true;
}

SPhDop18 SPhDop18::Merge(const SPhDop18& a, const SPhDop18& b)
{
    SPhDop18 out;
    for (u32 i = 0; i < kAxes; ++i)
    {
        out.min[i] = a.min[i] < b.min[i] ? a.min[i] : b.min[i];
        out.max[i] = a.max[i] > b.max[i] ? a.max[i] : b.max[i];
    }
    return out;
}

bool SPhDop18::WidenAndOverlap(SPhDop18* a, SPhDop18* b, f32 d)
{
    a->Grow(d);
    b->Grow(d);
    return Overlaps(*a, *b);
}

void SPhDop18::Translate(const CVector3& o)
{
    f32 v[kAxes];
    Project(o, v);
    for (u32 i = 0; i < kAxes; ++i)
    {
        min[i] += v[i];
        max[i] += v[i];
    }
}

void SPhDop18::Grow(f32 d)
{
    for (u32 i = 0; i < kAxes; ++i)
    {
        const f32 w = i < 3 ? d : d * kDiagonalScale;
        min[i] -= w;
        max[i] += w;
    }
}

void SPhDop18::AddPoint(const CVector3& p)
{
    f32 v[kAxes];
    Project(p, v);
    for (u32 i = 0; i < kAxes; ++i)
    {
        if (v[i] < min[i])
            min[i] = v[i];
        if (v[i] > max[i])
            max[i] = v[i];
    }
}
} // namespace NZyrEngine
