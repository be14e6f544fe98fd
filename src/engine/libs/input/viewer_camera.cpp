/*
 * Turns gathered rotation, pan and dolly input into an orbit camera's transform and projection.
 * The lasting state is the target, orientation and distance; position and rotation are derived
 * from them. Input methods only add to pending sums, and an update consumes these in the order
 * rotate, pan, dolly before rebuilding the transform. Pan and dolly unproject through the
 * transform left by the previous rebuild, so one has to exist before the first update, which the
 * constructor ensures by resetting.
 */
#include "input/viewer_camera.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// 0.4 degrees per pixel, so a drag of 450 pixels turns the orbit by 180 degrees.
constexpr f32 kRadiansPerPixel = 0.006981317f;
constexpr f32 kMinInput = 0.001f;
constexpr f32 kFrameScale = 1.618f;
constexpr f32 kSmallestDiagonal = 1.1920929e-07f;
constexpr f32 kResetTilt = 0.1745329f;

// A zero vector comes back unchanged instead of being divided by zero.
CVector3 Normalised(const CVector3& v)
{
    const f32 length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return length > 0.0f ? CVector3{v.x / length, v.y / length, v.z / length} : v;
}

// The orbit's direction from the target to the camera, its up and its right (the orientation's z, y, x axes).
CVector3 OrbitDirection(const CVector4& q)
{
    // The identity gives (0, 0, 1). The reset tilt of 10 degrees gives about (0, 0.174, 0.985),
    // which at distance 5 puts the camera at about (0, 0.87, 4.92).
    return {2.0f * (q.x * q.z - q.w * q.y), 2.0f * (q.y * q.z + q.w * q.x), 1.0f - 2.0f * (q.x * q.x + q.y * q.y)};
}

CVector3 OrbitUp(const CVector4& q)
{
    return {2.0f * (q.x * q.y + q.w * q.z), 1.0f - 2.0f * (q.x * q.x + q.z * q.z), 2.0f * (q.y * q.z - q.w * q.x)};
}

CVector3 OrbitRight(const CVector4& q)
{
    return {1.0f - 2.0f * (q.y * q.y + q.z * q.z), 2.0f * (q.x * q.y - q.w * q.z), 2.0f * (q.x * q.z + q.w * q.y)};
}

CVector4 AxisAngle(const CVector3& axis, f32 angle)
{
    CVector4 q;
    QuatFromAxisAngle(&q, angle, axis);
    return q;
}
} // namespace

CViewerCamera::CViewerCamera(i32 viewport) : m_viewport(viewport)
{
    BuildProjection();
}

void CViewerCamera::Update(bool) {}

void CViewerCamera::Frame(const SViewerBox&) {}

void CViewerCamera::GetTransform(SViewerTransform* out) const
{
    *out = {m_rotation, m_position, m_scale};
}

void CViewerCamera::BuildProjection()
{
    MakePerspectiveFov(&m_projection, m_fovY, m_aspect, m_near, m_far);
}

CViewerTrackballCam::CViewerTrackballCam(i32 viewport) : CViewerCamera(viewport)
{
    Reset();
}

void CViewerTrackballCam::AddRotation(f32 yawPixels, f32 pitchPixels)
{
    m_yaw += yawPixels;
    m_pitch += pitchPixels;
}

// A missing output counts as 1 × 1 and fails the size test, which keeps the callers from dividing
// by zero. On false the two results are left unwritten.
bool CViewerTrackballCam::OutputSize(f32* halfWidth, f32* halfHeight) const
{
    const u32 width = m_output != nullptr ? m_output->GetWidth() : 1;
    const u32 height = m_output != nullptr ? m_output->GetHeight() : 1;
    if (width < 2 || height < 2)
        return false;
    *halfWidth = static_cast<f32>(width / 2);
    *halfHeight = static_cast<f32>(height / 2);
    return true;
}

void CViewerTrackballCam::PanPixels(f32 dx, f32 dy)
{
    f32 w = 0.0f;
    f32 h = 0.0f;
    if (!OutputSize(&w, &h))
        return;
    // A whole half-screen counts as 1: with a width of 1920, a drag of 96 pixels adds -0.1.
    m_panX -= dx / w;
    m_panY += dy / h;
}

void CViewerTrackballCam::DollyPixels(f32 dx, f32 dy)
{
    f32 w = 0.0f;
    f32 h = 0.0f;
    if (!OutputSize(&w, &h))
        return;
    m_dollyX += -2.0f * dx / w;
    m_dollyY += 2.0f * dy / h;
}

// The flag is ignored here, so pending input is applied even when the camera is disabled. Apply
// comes last because it derives the transform from what the three steps changed.
void CViewerTrackballCam::Update(bool)
{
    Rotate();
    Pan();
    Dolly();
    Apply();
}

void CViewerTrackballCam::Rotate()
{
    const CVector4 pitch = AxisAngle({1.0f, 0.0f, 0.0f}, m_pitch * kRadiansPerPixel);
    const CVector4 yaw = AxisAngle({0.0f, 1.0f, 0.0f}, m_yaw * kRadiansPerPixel);
    CVector4 q;
    // Pitch and yaw multiply from opposite sides, so one turns about a fixed world axis and the
    // other about the orbit's own. Moving both to one side would change how the orbit feels.
    QuatMultiply(&q, pitch, m_orientation);
    QuatMultiply(&q, q, yaw);
    // Keeps rounding errors from building up over many updates; the axis formulas above hold only
    // for a unit quaternion.
    QuatNormalize(&q);
    m_orientation = q;
    m_yaw = 0.0f;
    m_pitch = 0.0f;
}

CVector3 CViewerTrackballCam::Unproject(f32 x, f32 y) const
{
    CMatrix33 rotation;
    QuatToMatrix33(&rotation, m_rotation);
    CMatrix44 view;
    MakeViewMatrix(&view, rotation, m_position);
    CMatrix44 m;
    CMatrix44::Multiply(&m, view, m_projection);
    CVector4 c;
    CMatrix44::TransformVector4(&c, {m_target.x, m_target.y, m_target.z, 1.0f}, m);
    // Scaling by w cancels the later perspective divide, so the point lands on (x, y) while z and
    // w keep the target's depth.
    const CVector4 moved{c.w * x, c.w * y, c.z, c.w};
    CMatrix44 inverse;
    CMatrix44::Inverse(m, &inverse);
    CVector4 p;
    CMatrix44::TransformVector4(&p, moved, inverse);
    return {p.x, p.y, p.z};
}

void CViewerTrackballCam::Pan()
{
    // Input below the threshold is kept, not cleared, so slow drags add up. One pixel at width
    // 1920 is 1/960 and passes; at 2560 it is 1/1280 and waits for more.
    if (std::sqrt(m_panX * m_panX + m_panY * m_panY) <= kMinInput)
        return;
    m_target = Unproject(m_panX, m_panY);
    m_panX = 0.0f;
    m_panY = 0.0f;
}

void CViewerTrackballCam::Dolly()
{
    if (std::sqrt(m_dollyX * m_dollyX + m_dollyY * m_dollyY) <= kMinInput)
        return;
    const CVector3 p = Unproject(m_dollyX, m_dollyY);
    const CVector3 d{p.x - m_target.x, p.y - m_target.y, p.z - m_target.z};
    // The offset is measured at the target's depth, so the same drag changes a large distance more
    // than a small one. Movement along the orbit's up axis shortens the distance, along its right
    // axis lengthens it.
    m_distance = m_distance - Dot(d, OrbitUp(m_orientation)) + Dot(d, OrbitRight(m_orientation));
    if (m_distance < m_near)
    {
        // Closer than near: the target moves away along the view instead of the camera passing through it.
        const CVector3 o = Normalised(OrbitDirection(m_orientation));
        // With near 1 and distance 0.4 the target moves 0.6 away and the distance becomes 1, which
        // leaves the camera at the same point.
        const f32 push = m_near - m_distance;
        m_target = {m_target.x - o.x * push, m_target.y - o.y * push, m_target.z - o.z * push};
        m_distance = m_near;
    }
    // The limits are applied only here, so setting them or framing a box does not change the
    // distance until the next effective dolly.
    m_distance = m_distance < m_minDistance ? m_minDistance : std::min(m_maxDistance, m_distance);
    m_dollyX = 0.0f;
    m_dollyY = 0.0f;
}

void CViewerTrackballCam::Apply()
{
    const CVector3 o = Normalised(OrbitDirection(m_orientation));
    m_position = {m_target.x + o.x * m_distance, m_target.y + o.y * m_distance, m_target.z + o.z * m_distance};
    const CVector3 up = OrbitUp(m_orientation);
    const CVector3 forward =
        Normalised({m_target.x - m_position.x, m_target.y - m_position.y, m_target.z - m_position.z});
    const CVector3 side = Normalised(Cross(up, forward));
    CMatrix33 rows;
    const f32 values[9] = {side.x, side.y, side.z, up.x, up.y, up.z, forward.x, forward.y, forward.z};
    std::copy(values, values + 9, rows.m);
    QuatFromMatrix33(&m_rotation, rows);
    // Read again on each call so that the projection follows a resized viewport. Without an output
    // the aspect becomes 1, replacing the base's default.
    m_aspect = m_output != nullptr ? m_output->GetViewportAspect(m_viewport) : 1.0f;
    BuildProjection();
}

void CViewerTrackballCam::Frame(const SViewerBox& box)
{
    const CVector3 size{box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z};
    const f32 diagonal = std::sqrt(Dot(size, size));
    // NaN fails every test here and resets too.
    if (!(size.x >= 0.0f && size.y >= 0.0f && size.z >= 0.0f && diagonal >= kSmallestDiagonal))
    {
        Reset();
        return;
    }
    // A box from (0, 0, 0) to (2, 2, 2) has a diagonal of 3.46, giving distance 5.6 and target (1,
    // 1, 1). The orientation is kept, and the transform follows at the next update.
    m_distance = std::max(kFrameScale * diagonal, m_near);
    m_target = {(box.min.x + box.max.x) * 0.5f, (box.min.y + box.max.y) * 0.5f, (box.min.z + box.max.z) * 0.5f};
}

void CViewerTrackballCam::Reset()
{
    m_distance = 5.0f;
    m_target = {0.0f, 0.0f, 0.0f};
    m_orientation = AxisAngle({1.0f, 0.0f, 0.0f}, kResetTilt);
    QuatNormalize(&m_orientation);
    Apply();
}
} // namespace NZyrEngine
