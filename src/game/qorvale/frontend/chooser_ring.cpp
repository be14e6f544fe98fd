/*
 * Turns the chooser's settings and the current selection into a camera view and form positions on
 * a ring. Setting reads share one lookup that builds the path from prefix, group, key and phase,
 * so the phase must be set before a frame's reads. The camera's direction gives the ring its axes,
 * so the camera is updated first, then the ring frame, then the turn, which needs the radius, and
 * last the positions. Blends, the angle and velocities persist in the camera and ring structs
 * between frames.
 */
#include "game/qorvale/frontend/chooser_ring.h"

#include "game/qorvale/replay/replay_viewer_transport.h"
#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kDegToRad = kPi / 180.0f;
constexpr f32 kTinyLength = 1.1920929e-7f;

bool EndsWith(const char* text, const char* tail)
{
    const u64 n = std::strlen(text);
    const u64 m = std::strlen(tail);
    return n >= m && std::strcmp(text + n - m, tail) == 0;
}

f32 Lerp(f32 a, f32 c, f32 b)
{
    return (1.0f - b) * a + b * c;
}
} // namespace

f32 ReadJsonNumber(const CJson* json, const char* path)
{
    if (json == nullptr)
        return 0.0f;
    // Settings are mostly reals: one lookup for them, a second only for an integer.
    const f64 real = json->GetReal(path, std::numeric_limits<f64>::quiet_NaN());
    if (!std::isnan(real))
        return static_cast<f32>(real);
    return static_cast<f32>(json->GetInt(path, 0));
}

CVector3 NormaliseOrZero(const CVector3& v)
{
    const f32 length = Length(v);
    return length <= kTinyLength ? CVector3{0.0f, 0.0f, 0.0f} : v * (1.0f / length);
}

bool ChooserPhaseUsesShowKeys(i32 phase)
{
    return phase > kChooserPhaseChooser && phase != kChooserPhaseAwards;
}

void SmoothVectorCriticallyDamped(CVector3* value, CVector3* velocity, const CVector3& target, f32 dt, f32 smoothTime)
{
    SmoothCriticallyDamped(&value->x, &velocity->x, target.x, dt, smoothTime);
    SmoothCriticallyDamped(&value->y, &velocity->y, target.y, dt, smoothTime);
    SmoothCriticallyDamped(&value->z, &velocity->z, target.z, dt, smoothTime);
}

f32 EvaluateRamp(const f32 ramp[4], f32 x)
{
    const f32 x0 = ramp[0], y0 = ramp[1], x1 = ramp[2], y1 = ramp[3];
    f32 t = 0.0f;
    // Equal ends would divide by zero, so they act as a step. Otherwise [2, 10, 4, 20] at x = 3
    // gives t = 0.5 and the value 15.
    if (x1 == x0)
        t = x >= x0 ? 1.0f : 0.0f;
    else
        t = std::clamp((x - x0) / (x1 - x0), 0.0f, 1.0f);
    return y0 + (y1 - y0) * t;
}

CQorChooserSettings::CQorChooserSettings(const CJson* config, const char* prefix)
    : m_config(config), m_prefix(prefix != nullptr ? prefix : "")
{
}

// The "_show" suffix goes before the index: "cam_focus" with index 1 in phase 4 ends in
// "cam_focus_show[1]", while "cam_focus_sel" keeps its name. A negative index adds no brackets.
f32 CQorChooserSettings::Lookup(const char* group, const char* key, bool phaseRule, i64 index) const
{
    if (m_config == nullptr)
        return 0.0f;
    // Built on the stack: settings are read many times a frame.
    const char* show = phaseRule && ChooserPhaseUsesShowKeys(m_phase) && !EndsWith(key, "_sel") ? "_show" : "";
    char path[512];
    u64 used = 0;
    const auto append = [&path, &used](const char* text, u64 length)
    {
        // Cuts the piece to the room left, keeping one byte for the terminator, so an overlong
        // path is shortened and cannot overrun the buffer.
        length = length < sizeof(path) - 1 - used ? length : sizeof(path) - 1 - used;
        std::memcpy(path + used, text, length);
        used += length;
    };
    append(m_prefix.data(), m_prefix.size());
    append(group, std::strlen(group));
    append(key, std::strlen(key));
    append(show, std::strlen(show));
    if (index >= 0)
    {
        char number[32];
        const i32 length = std::snprintf(number, sizeof(number), "[%lld]", static_cast<long long>(index));
        append(number, static_cast<u64>(length));
    }
    path[used] = '\0';
    return ReadJsonNumber(m_config, path);
}

std::string CQorChooserSettings::ResolveKey(const char* key) const
{
    std::string resolved = key;
    // Lookup applies the same rule without building a string; a change to one needs the same
    // change in the other.
    if (ChooserPhaseUsesShowKeys(m_phase) && !EndsWith(key, "_sel"))
        resolved += "_show";
    return resolved;
}

f32 CQorChooserSettings::Read(const char* key) const
{
    return Lookup("", key, true, -1);
}

f32 CQorChooserSettings::ReadElement(const char* key, u64 index) const
{
    return Lookup("", key, true, static_cast<i64>(index));
}

f32 CQorChooserSettings::ReadPlain(const char* key) const
{
    return Lookup("", key, false, -1);
}

f32 CQorChooserSettings::ReadPlainElement(const char* key, u64 index) const
{
    return Lookup("", key, false, static_cast<i64>(index));
}

f32 CQorChooserSettings::ReadPreshow(const char* key) const
{
    return Lookup("preshow|", key, true, -1);
}

f32 CQorChooserSettings::ReadPreshowPlain(const char* key) const
{
    return Lookup("preshow|", key, false, -1);
}

f32 CQorChooserSettings::ReadPreshowElement(const char* key, u64 index) const
{
    return Lookup("preshow|", key, true, static_cast<i64>(index));
}

f32 CQorChooserSettings::ReadPreshowRamp(const char* key, f32 x) const
{
    f32 ramp[4];
    for (u64 i = 0; i < 4; ++i)
        ramp[i] = ReadPreshowElement(key, i);
    return EvaluateRamp(ramp, x);
}

void QuatFromYawPitch(f32 pitch, f32 yaw, f32 out[4])
{
    // The product of a yaw about y and a pitch about x: a vector is pitched first, then turned.
    const f32 sp = std::sin(pitch * 0.5f), cp = std::cos(pitch * 0.5f);
    const f32 sy = std::sin(yaw * 0.5f), cy = std::cos(yaw * 0.5f);
    out[0] = cy * sp;
    out[1] = sy * cp;
    out[2] = -sy * sp;
    out[3] = cy * cp;
}

void UpdateChooserCamera(SQorChooserCamera* camera, const CQorChooserSettings& settings, bool chosen, f32 dt)
{
    // In the preshow the blend goes back to 0 even when a form is chosen.
    const f32 target = chosen && settings.GetPhase() != kChooserPhasePreshow ? 1.0f : 0.0f;
    SmoothCriticallyDamped(&camera->blend, &camera->blendVelocity, target, dt, settings.Read("cam_smooth"));
    const f32 b = camera->blend;
    camera->fieldOfView = Lerp(settings.Read("cam_fov"), settings.Read("cam_fov_sel"), b) * kDegToRad;
    camera->nearPlane = Lerp(settings.Read("cam_near"), settings.Read("cam_near_sel"), b);
    camera->farPlane = Lerp(settings.Read("cam_far"), settings.Read("cam_far_sel"), b);
    camera->focus = {Lerp(settings.ReadElement("cam_focus", 0), settings.ReadElement("cam_focus_sel", 0), b),
                     Lerp(settings.ReadElement("cam_focus", 1), settings.ReadElement("cam_focus_sel", 1), b),
                     Lerp(settings.ReadElement("cam_focus", 2), settings.ReadElement("cam_focus_sel", 2), b)};
    camera->distance = Lerp(settings.Read("cam_distance"), settings.Read("cam_distance_sel"), b);
    camera->pitch = Lerp(settings.Read("cam_pitch"), settings.Read("cam_pitch_sel"), b);
    const f32 pitch = camera->pitch * kDegToRad;
    const f32 yaw = settings.ReadPlain("cam_orient") * kDegToRad;
    QuatFromYawPitch(pitch, yaw, camera->orientation);
    // The yaw-pitch rotation applied to (0, 0, 1).
    camera->direction = {std::cos(pitch) * std::sin(yaw), -std::sin(pitch), std::cos(pitch) * std::cos(yaw)};
    camera->position = camera->focus - camera->distance * camera->direction;
}

f32 WrapChooserAngle(f32 angle)
{
    if (!std::isfinite(angle))
        return 0.0f;
    // Shifting by pi lets the remainder do the wrap: 3.5 becomes 6.64, then 0.36, then -2.78. fmod
    // keeps the sign, so a negative remainder needs a full turn added.
    angle = std::fmod(angle + kPi, kTwoPi);
    if (angle < 0.0f)
        angle += kTwoPi;
    angle -= kPi;
    // Adding a full turn to a tiny negative remainder can round to 2 pi itself, which leaves pi
    // here; this folds it to -pi.
    return angle >= kPi ? angle - kTwoPi : angle;
}

void UpdateChooserRingFrame(SQorChooserRing* ring, const CVector3& viewDirection, const CQorChooserSettings& settings,
                            u64 slotCount)
{
    const CVector3 up = kUnitY;
    // Axis 0 points sideways and axis 2 back toward the camera, both level whatever the pitch. A
    // vertical view makes both zero, and every slot then falls on the centre.
    ring->axes[0] = NormaliseOrZero(Cross(viewDirection, up));
    ring->axes[1] = up;
    ring->axes[2] = Cross(ring->axes[0], up);
    ring->arcLength = settings.ReadPlain("distrib_arclen");
    // 8 slots with an arc length of 1.5 make a circumference of 12 and a radius of about 1.91.
    ring->radius = std::max(0.0f, static_cast<f32>(slotCount) * ring->arcLength * (1.0f / kTwoPi));
    ring->configuredFocus = {settings.ReadPlainElement("cam_focus", 0), settings.ReadPlainElement("cam_focus", 1),
                             settings.ReadPlainElement("cam_focus", 2)};
    // The centre lies one radius beyond the focus as the camera sees it, which puts the front slot
    // on the focus.
    ring->centre = ring->configuredFocus - ring->radius * ring->axes[2];
}

CVector3 GetChooserRingPosition(const SQorChooserRing& ring, const CQorChooserSettings& settings, u64 index,
                                u64 slotCount, f32 awayBlend)
{
    if (index >= slotCount || slotCount <= 1)
        return ring.centre;
    const f32 a = static_cast<f32>(index) * kTwoPi / static_cast<f32>(slotCount) - ring.angle;
    const f32 c = std::cos(a), s = std::sin(a);
    // f is 1 at the front and 0 at the back; a slot a quarter turn away is pushed by the mean of
    // the near and far distances.
    const f32 f = (c + 1.0f) * 0.5f;
    const f32 away =
        ((1.0f - f) * settings.ReadPlain("away_distfar") + f * settings.ReadPlain("away_distnear")) * awayBlend;
    return ring.centre + ring.radius * (c * ring.axes[2] + s * ring.axes[0]) - away * ring.axes[2];
}

void UpdateChooserRing(SQorChooserRing* ring, const CQorChooserSettings& settings, u64 selected, u64 slotCount,
                       bool chosen, f32 minMoveTime, f32 dt)
{
    // Without slots or a radius there is nothing to turn toward (and the step would divide by zero).
    if (slotCount > 0 && ring->radius > kTinyLength)
    {
        // The wrap picks the short way: with 8 slots, angle 0 and slot 7 selected, 5.50 becomes
        // -0.79, one slot back instead of seven forward.
        const f32 goal =
            WrapChooserAngle(static_cast<f32>(selected) * kTwoPi / static_cast<f32>(slotCount) - ring->angle);
        const f32 step = settings.ReadPlain("move_speed") * dt / ring->radius;
        // The limited angle may pass pi and must stay unwrapped until the spring has run, or the
        // spring would chase it a full turn the other way. fabs keeps the clamp's bounds in order
        // for a negative speed.
        const f32 limited = ring->angle + std::clamp(goal, -std::fabs(step), std::fabs(step));
        SmoothCriticallyDamped(&ring->angle, &ring->angularVelocity, limited, dt, settings.ReadPlain("move_smooth"));
        ring->angle = WrapChooserAngle(ring->angle);
    }
    else
    {
        ring->angularVelocity = 0.0f;
    }
    f32 target = 0.0f;
    const i32 phase = settings.GetPhase();
    // Speed is tested first, so a fast ring closes the constraint even when a form is chosen. Once
    // it is slow, and the phase allows it, a choice opens the constraint without waiting for
    // "move_delay".
    if (std::fabs(ring->angularVelocity) > settings.ReadPlain("constraint_maxspeed"))
        target = 0.0f;
    else if (phase >= kChooserPhaseTransition && phase != kChooserPhaseAwards)
        target = 0.0f;
    else if (chosen || settings.ReadPlain("move_delay") <= minMoveTime)
        target = settings.ReadPlain("constraint_radius");
    SmoothCriticallyDamped(&ring->constraintRadius, &ring->constraintVelocity, target, dt,
                           settings.Read("constraint_smooth"));
}
} // namespace NZyrEngine
