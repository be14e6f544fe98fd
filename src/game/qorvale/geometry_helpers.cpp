/*
 * Computes the rotations, triangle tests and screen projections that the game shares, and places
 * cameras with them. Projection runs in stages: ProjectToViewport yields a normalised position
 * with depth, and the two screen functions reject depths outside the view before scaling to the
 * viewport. Camera placement ends in SetCameraNode, which SetViewportCamera reaches after finding
 * the engine's camera. Apart from the random generator and the nodes passed in or looked up, no
 * state is touched.
 */
#include "game/qorvale/geometry_helpers.h"

#include "engine/engine.h"
#include "nodes/camera_node.h"
#include "numerics/matrix.h"
#include "numerics/random.h"

#include <bit>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// Divides without a check, so callers must first make sure that the length is not close to zero.
CVector3 Normalised(const CVector3& v)
{
    const f32 length = Length(v);
    return {v.x / length, v.y / length, v.z / length};
}
} // namespace

// This is the quaternion product z * y * x, which turns about X first, then Y, then Z.
CVector4 QuatFromEulerXYZ(const CVector3& angles)
{
    const f32 sx = std::sin(angles.x * 0.5f), cx = std::cos(angles.x * 0.5f);
    const f32 sy = std::sin(angles.y * 0.5f), cy = std::cos(angles.y * 0.5f);
    const f32 sz = std::sin(angles.z * 0.5f), cz = std::cos(angles.z * 0.5f);
    return {cz * cy * sx - sz * cx * sy, cz * cx * sy + sz * cy * sx, sz * cy * cx - cz * sy * sx,
            cz * cy * cx + sz * sy * sx};
}

// Gives the same result as QuatFromEulerXYZ with angles (pitch, yaw, 0), with the zero terms left
// out.
CVector4 QuatFromPitchYaw(f32 pitch, f32 yaw)
{
    const f32 sa = std::sin(pitch * 0.5f), ca = std::cos(pitch * 0.5f);
    const f32 sb = std::sin(yaw * 0.5f), cb = std::cos(yaw * 0.5f);
    return {cb * sa, sb * ca, -sb * sa, cb * ca};
}

CVector4 LookRotation(const CVector3& from, const CVector3& to)
{
    // The difference points from the target back to the viewer, so the rotated Z axis faces away
    // from the target. A viewer at (0, 0, 5) looking at the origin gets d = (0, 0, 1) and the
    // identity rotation.
    const CVector3 delta = {from.x - to.x, from.y - to.y, from.z - to.z};
    if (Length(delta) < kQorTinyLength)
        return {0.0f, 0.0f, 0.0f, 1.0f};
    const CVector3 d = Normalised(delta);
    CVector4 q = {0.0f, 0.0f, 0.0f, 1.0f};
    // For a vertical d the cross product with Y below would have no length and could not be
    // normalised.
    if (std::sqrt(d.x * d.x + d.z * d.z) < kQorTinyLength)
    {
        QuatFromToRotation(&q, CVector3{0.0f, 0.0f, 1.0f}, d);
        return q;
    }
    const CVector3 side = Normalised(Cross(CVector3{0.0f, 1.0f, 0.0f}, d));
    const CVector3 up = Normalised(Cross(d, side));
    CMatrix33 rows;
    const CVector3 axes[3] = {side, up, d};
    // The axes go into rows, matching the row-vector convention; placed in columns they would
    // describe the inverse rotation.
    for (u32 r = 0; r < 3; ++r)
    {
        rows.m[r * 3 + 0] = axes[r].x;
        rows.m[r * 3 + 1] = axes[r].y;
        rows.m[r * 3 + 2] = axes[r].z;
    }
    QuatFromMatrix33(&q, rows);
    return q;
}

f32 TriangleNormalIfFacing(const CVector3& a, const CVector3& b, const CVector3& c, const CVector3& u, f32 minCosine,
                           CVector3* normal)
{
    // The normal is written even when 0 is returned, and before u is read, so it must not alias u.
    // Corners (0,0,0), (2,0,0), (0,2,0) give n = (0,0,4) and length 4, twice the area of 2. For
    // minCosine to act as a cosine u must have unit length.
    const CVector3 n = Cross(CVector3{b.x - a.x, b.y - a.y, b.z - a.z}, CVector3{c.x - a.x, c.y - a.y, c.z - a.z});
    *normal = n;
    const f32 length = Length(n);
    if (length < kQorTinyLength)
        return 0.0f;
    *normal = Normalised(n);
    return Dot(*normal, u) >= minCosine ? length : 0.0f;
}

void RandomTrianglePoint(CRandom* random, f32* u, f32* v, f32* w)
{
    f32 a = random->NextFloat();
    f32 b = random->NextFloat();
    if (a + b > 1.0f)
    {
        // Fold the far half of the unit square back onto the triangle.
        const f32 c = 2.0f - (a + b);
        const f32 d = a - b;
        // Together these two lines replace (a, b) by (1 - b, 1 - a). For 0.9 and 0.6, c is 0.5 and
        // d is 0.3, giving 0.4 and 0.1; unfolded, the third weight would have been -0.5.
        a = (d + c) * 0.5f;
        b = (c - d) * 0.5f;
    }
    *u = a;
    *v = b;
    *w = 1.0f - (a + b);
}

CVector3 ProjectToViewport(const f32 (&m)[16], const CVector3& p)
{
    const f32 x = p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12];
    const f32 y = p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13];
    const f32 z = p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14];
    const f32 w = p.x * m[3] + p.y * m[7] + p.z * m[11] + m[15];
    return {x / w * 0.5f + 0.5f, y / w * 0.5f + 0.5f, z / w};
}

bool ViewportToScreen(const CVector3& projected, f32 width, f32 height, f32* x, f32* y)
{
    // Written as a negated range so that a NaN depth, possible after a division by w = 0, is
    // rejected too. The outputs stay untouched on failure.
    if (!(projected.z > 0.0f && projected.z < 1.0f))
        return false;
    *x = projected.x * width;
    *y = projected.y * height;
    return true;
}

bool ViewportToScreenPixel(const CVector3& projected, f32 width, f32 height, f32* x, f32* y)
{
    if (!ViewportToScreen(projected, width, height, x, y))
        return false;
    *x = std::ceil(*x);
    *y = height - std::ceil(*y);
    // Rounding comes before the flip: at height 1080 a y of 100.2 becomes 101 and then 979,
    // whereas flipping first would give 980.
    return true;
}

f32 HorizontalFov16x9(f32 fov)
{
    // A vertical field of 90 degrees gives about 121.3 degrees, whatever the real shape of the
    // viewport.
    return 2.0f * std::atan(std::tan(fov * 0.5f) * (16.0f / 9.0f));
}

void SetCameraNode(CCameraNode* camera, const CVector3& position, const CVector4& rotation, f32 fov, f32 nearPlane,
                   f32 farPlane, u32 viewport, CNode3D* follower)
{
    // The follower is moved before the camera is tested, so it keeps up even when there is no
    // camera.
    if (follower != nullptr)
    {
        follower->SetPosition(position);
        follower->SetRotation(rotation);
    }
    if (camera == nullptr)
        return;
    camera->SetPosition(position);
    camera->SetRotation(rotation);
    // The pose and lens are set first because applying hands the camera to the viewport; whether
    // that succeeded is not reported to the caller.
    camera->SetLens(HorizontalFov16x9(fov), nearPlane, farPlane);
    (void)camera->ApplyToViewport(viewport);
}

void SetViewportCamera(CEngine* engine, const CVector3& position, const CVector4& rotation, f32 fov, f32 nearPlane,
                       f32 farPlane, u32 viewport, CNode3D* follower)
{
    SetCameraNode(engine != nullptr ? engine->GetCamera(viewport) : nullptr, position, rotation, fov, nearPlane,
                  farPlane, viewport, follower);
}
} // namespace NZyrEngine
