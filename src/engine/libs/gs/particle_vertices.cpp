/*
 * Expands particle records into small grids of vertices on the CPU and builds the matching index
 * list. For each record, Orient picks the quad's two axes, an optional roll turns them about the
 * face normal, and the scaled axes give four corners whose positions, normals and texture
 * coordinates are blended across the grid. Both generators must be given the same side, because
 * the index list assumes s² consecutive vertices per particle.
 */
#include "gs/particle_vertices.h"

#include "numerics/matrix.h"
#include "numerics/vector.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace NZyrEngine
{
namespace
{
constexpr CVector3 kDefaultUp{0.0f, 1.0f, 0.0f};

CVector3 Normalised(const CVector3& v)
{
    const f32 length = Length(v);
    // A zero vector comes back unchanged instead of being divided by zero, so callers must allow
    // for a result that is not of unit length.
    return length > 0.0f ? v * (1.0f / length) : v;
}

CVector3 Mirror(const CVector3& m, const CVector3& axis)
{
    // Reflects m in the plane perpendicular to axis, which must have unit length: (0.6, 0, 0.8)
    // mirrored along x gives (−0.6, 0, 0.8).
    return Normalised(m - axis * (2.0f * Dot(m, axis)));
}

struct SQuadFrame
{
    CVector3 x;
    CVector3 y;
};

CVector3 Column(const SGParticleGenContext& c, u32 j)
{
    return {c.rows[0][j], c.rows[1][j], c.rows[2][j]};
}

// X across Y and d; when that cross product vanishes (d along Y, or d zero), the camera-facing X made orthogonal
// to Y, and failing that any unit axis across Y.
CVector3 AcrossAxis(const SGParticleGenContext& c, const CVector3& y, const CVector3& d)
{
    const CVector3 x = Cross(y, d);
    if (LengthSquared(x) > 0.0f)
        return Normalised(x);
    const CVector3 unitY = Normalised(y);
    CVector3 facing = Column(c, 0) * -1.0f;
    facing = facing - unitY * Dot(facing, unitY);
    if (LengthSquared(facing) > 1e-12f)
        return Normalised(facing);
    // The helper axis must not be parallel to Y. With |Y.x| below 0.9 the x axis qualifies;
    // otherwise Y's z component is at most about 0.44, so the z axis does. The double cross
    // product then keeps the helper's part orthogonal to Y.
    const CVector3 other = std::fabs(unitY.x) < 0.9f ? CVector3{1, 0, 0} : CVector3{0, 0, 1};
    return Normalised(Cross(unitY, Cross(other, unitY)));
}

SQuadFrame Orient(const SGParticleGenContext& c, const SGParticleRenderRecord& r)
{
    const CVector3 position{r.position[0], r.position[1], r.position[2]};
    const CVector3 d = (c.look.flags & kParticleFlagFaceCameraPosition) != 0
                           ? position - CVector3{c.camera[0], c.camera[1], c.camera[2]}
                           : Column(c, 2) * -1.0f;
    switch (c.look.orientation)
    {
    case kParticleHorizontal:
        return {{1, 0, 0}, {0, 0, -1}};
    case kParticleVertical:
        return {{1, 0, 0}, {0, 1, 0}};
    case kParticleStretched:
    {
        const CVector3 v{r.rotation[0], r.rotation[1], r.rotation[2]};
        const f32 length = Length(v);
        // The result has length 1 + stretch · length: a vector of length 2 with stretch 0.5 is
        // multiplied by 0.5 + 0.5 and stays 2 long. A zero vector gets a tiny upright axis, which
        // still has a direction for AcrossAxis to work with.
        const CVector3 y = length > 0.0f ? v * (1.0f / length + c.look.stretch) : kDefaultUp * 0.001f;
        return {AcrossAxis(c, y, d), y};
    }
    case kParticleAxisLocked:
    {
        const CVector3 y{0, 1, 0};
        return {AcrossAxis(c, y, d), y};
    }
    case kParticleOwnRotation:
    {
        f32 rows[9];
        QuatToRows({r.rotation[0], r.rotation[1], r.rotation[2], r.rotation[3]}, rows, rows + 3, rows + 6);
        return {{rows[0], rows[1], rows[2]}, {rows[3], rows[4], rows[5]}};
    }
    default:
        return {Column(c, 0) * -1.0f, Column(c, 1)};
    }
}

struct STexCorners
{
    f32 tl[2], tr[2], bl[2], br[2];
};

STexCorners TextureCorners(const SGParticleRenderRecord& r)
{
    const f32 du = r.rectMax[0] - r.rectMin[0];
    const f32 dv = r.rectMax[1] - r.rectMin[1];
    const f32 cu = (r.rectMin[0] + r.rectMax[0]) * 0.5f;
    const f32 cv = (r.rectMin[1] + r.rectMax[1]) * 0.5f;
    // Scaling is about the rectangle's centre: a range of 0 to 0.5 with rectScale 0.5 has centre
    // 0.25 and half-width 0.125, giving 0.125 to 0.375.
    const f32 hu = du * 0.5f * r.rectScale;
    const f32 hv = dv * 0.5f * r.rectScale;
    STexCorners t{{cu - hu, cv - hv}, {cu + hu, cv - hv}, {cu - hu, cv + hv}, {cu + hu, cv + hv}};
    // Rotation works in rectangle-normalised space: an empty rectangle has none to rotate.
    if (r.rectAngle != 0.0f && du != 0.0f && dv != 0.0f)
    {
        const f32 cs = std::cos(-r.rectAngle), sn = std::sin(-r.rectAngle);
        for (f32* p : {t.tl, t.tr, t.bl, t.br})
        {
            const f32 x = (p[0] - cu) / du, y = (p[1] - cv) / dv;
            p[0] = (x * cs - y * sn) * du + cu;
            p[1] = (x * sn + y * cs) * dv + cv;
        }
    }
    return t;
}
} // namespace

void GenerateParticleVertices(const SGParticleGenContext& c)
{
    // Side values below 2 are raised because the grid steps divide by s − 1, so the output needs
    // four vertices per record even then.
    const u32 s = c.side < 2 ? 2 : c.side;
    const u32 mode = c.look.normalMode;
    const bool bent = mode >= 1 && mode <= 4;
    // f is the face normal's share in a corner normal; the rest points along the quad's diagonal,
    // so a smaller f bends the corners further outwards.
    const f32 f = mode == 1 || mode == 2 ? 0.75f : (mode == 3 ? 0.25f : (mode == 4 ? 0.05f : 1.0f));
    // These two orientations already use the rotation field, as a stretch vector and as a full
    // quaternion, so no roll is taken from it.
    const bool roll = (c.look.flags & kParticleFlagRoll) != 0 && c.look.orientation != kParticleStretched &&
                      c.look.orientation != kParticleOwnRotation;
    SGProceduralVertex* v = c.out;
    for (u64 p = 0; p < c.count; ++p)
    {
        const SGParticleRenderRecord& r = c.records[p];
        SQuadFrame frame = Orient(c, r);
        const CVector3 n = Normalised(Cross(frame.x, frame.y));
        if (roll)
        {
            f32 yaw, pitch, angle;
            QuatToEulerAngles({r.rotation[0], r.rotation[1], r.rotation[2], r.rotation[3]}, &yaw, &pitch, &angle);
            CVector4 q;
            QuatFromAxisAngle(&q, angle, n);
            QuatRotateVector(&frame.x, frame.x, q);
            QuatRotateVector(&frame.y, frame.y, q);
        }
        const CVector3 unitX = frame.x, unitY = frame.y;
        const CVector3 x = frame.x * (r.size * c.look.widthScale);
        const CVector3 y = frame.y * (r.size * c.look.heightScale);
        // Corner order is (−x −y), (+x −y), (−x +y), (+x +y); the normals and the blend weights
        // below follow the same order.
        const CVector3 corner[4] = {(x + y) * -1.0f, x - y, y - x, x + y};
        CVector3 normals[4] = {n, n, n, n}; // nA, nB, nC, nD
        if (bent)
        {
            // A zero-size particle has zero scaled axes: bend with the unscaled ones.
            const bool scaled = LengthSquared(x) > 0.0f && LengthSquared(y) > 0.0f;
            const CVector3 xn = Normalised(scaled ? x : unitX);
            const CVector3 yn = Normalised(scaled ? y : unitY);
            const CVector3 nD = Normalised(n * f + Normalised(xn + yn) * (1.0f - f));
            // Only the (+x +y) normal is computed; the others are its mirror images, which keeps
            // the bend symmetric about both axes.
            const CVector3 nB = Mirror(nD, yn);
            const CVector3 nC = Mirror(nD, xn);
            normals[0] = Mirror(nC, yn);
            normals[1] = nB;
            normals[2] = nC;
            normals[3] = nD;
        }
        const STexCorners t = TextureCorners(r);
        const f32 span = std::fabs(t.tl[0] - t.tr[0]);
        // With a span of 0.25 and a repeatLength of 0.6, repeat is 2.4 and the stored fraction
        // 0.4. The span is taken after scaling and rotation.
        const f32 repeat = span > 0.0f ? r.repeatLength / span : 0.0f;
        const f32 fraction = span > 0.0f ? repeat - std::floor(repeat) : 0.0f;
        const CVector3 position{r.position[0], r.position[1], r.position[2]};
        for (u32 j = 0; j < s; ++j)
        {
            const f32 a = static_cast<f32>(j) / static_cast<f32>(s - 1);
            for (u32 i = 0; i < s; ++i, ++v)
            {
                const f32 b = static_cast<f32>(i) / static_cast<f32>(s - 1);
                // Bilinear weights that sum to 1, with a running along Y and b along X. Row 0 is
                // therefore the −y edge, which is why w[0] and w[1] pair with the bottom texture
                // corners.
                const f32 w[4] = {(1 - a) * (1 - b), (1 - a) * b, a * (1 - b), a * b};
                const CVector3 pos = position + corner[0] * w[0] + corner[1] * w[1] + corner[2] * w[2] +
                                     corner[3] * w[3];
                const CVector3 nrm = normals[0] * w[0] + normals[1] * w[1] + normals[2] * w[2] + normals[3] * w[3];
                std::memcpy(v->position, &pos, 12);
                if (bent)
                    std::memcpy(v->normal, &nrm, 12);
                else
                    std::memcpy(v->normal, &n, 12);
                v->texCoord[0] = w[0] * t.bl[0] + w[1] * t.br[0] + w[2] * t.tl[0] + w[3] * t.tr[0];
                v->texCoord[1] = w[0] * t.bl[1] + w[1] * t.br[1] + w[2] * t.tl[1] + w[3] * t.tr[1];
                v->repeat[0] = span;
                v->repeat[1] = fraction;
                v->colour = r.colour;
                v->tangent[0] = v->tangent[1] = v->tangent[2] = v->tangent[3] = 0.0f;
            }
        }
    }
}

void BuildParticleGridIndices(u32 side, u32 count, u16* out)
{
    const u32 s = side;
    for (u32 k = 0; k < count; ++k)
    {
        const u32 base = k * s * s;
        for (u32 row = 0; row + 1 < s; ++row)
            for (u32 col = 0; col + 1 < s; ++col)
            {
                // For side 4, the first cell of particle 1 has base 16 and yields 16, 17, 21, 21,
                // 20, 16. Indices are cut to 16 bits, so count · s² must not exceed 65536, which
                // is 4096 particles at side 4.
                const u32 tl = base + s * row + col, tr = tl + 1, bl = tl + s, br = bl + 1;
                const u32 cell[6] = {tl, tr, br, br, bl, tl};
                for (u32 e : cell)
                    *out++ = static_cast<u16>(e);
            }
    }
}
} // namespace NZyrEngine
