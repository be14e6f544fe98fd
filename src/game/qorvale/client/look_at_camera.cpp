/*
 * Steers a camera that orbits a target position: input becomes yaw and pitch, two config presets
 * are mixed into a set of target parameters, springs move the live parameters towards them, and
 * the result is a pose in zone space and in world space. Update runs these stages in a fixed
 * order, since later ones read the flags, targets and live values that earlier ones wrote.
 * LookAlong and SeatFirstSpawn set the same yaw, pitch and live values directly, between updates.
 * ApplyView and NearPlane read the stored world pose, so they reflect the last Update.
 */
#include "game/qorvale/client/look_at_camera.h"

#include "containers/symbol64.h"
#include "game/qorvale/client/game_camera.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_spring.h"
#include "numerics/matrix.h"
#include "physics/ph_zone.h"
#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// A name's position is its action index, so the order must match the action constants of
// SQorLookAtCamera. The strings are also hashed for binding and lookup, so a changed spelling
// changes the input symbol.
constexpr const char* kCameraActionNames[SQorLookAtCamera::kActionCount] = {
    "AltFB", "AltLR", "RotCamPitchGP", "RotCamYawGP", "RotFollowCamPitchMouse", "RotFollowCamYawMouse", "CamReset",
};
// Shared cut-off below which a length, the ground curve's determinant or the near blend value
// counts as zero.
constexpr f32 kTinyLength = 1.1920929e-7f; // 2^-23
constexpr f32 kLookDegrees = 0.017453292f; // radians per degree
constexpr const char* kRoot = "camera|look_at_camera";

// Leaf paths of a preset's values, in the order of EQorLookAtParm.
constexpr const char* kPresetLeaves[kLookParmCount] = {
    "distance[0]",
    "distance[1]",
    "distance[2]",
    "radius",
    "angle[0]",
    "angle[1]",
    "offset[0]",
    "offset[1]",
    "speed[0]",
    "speed[1]",
    "blendheight[0]",
    "blendheight[1]",
    "groundheight",
    "momentum|threshold",
    "momentum|scale",
    "momentum|maxoffset",
    "momentum|springduration",
};

f32 Clamp(f32 x, f32 lo, f32 hi)
{
    return x < lo ? lo : (x > hi ? hi : x);
}

// Rescales what lies beyond the dead zone so that output starts at 0 instead of jumping: with dz
// 0.2, an input of 0.6 gives (0.6 - 0.2) / 0.8 = 0.5, and -0.6 gives -0.5. The negated comparison
// also turns NaN into 0, and a dz of 1 yields 0 rather than a division by zero.
f32 DeadZone(f32 v, f32 dz)
{
    const f32 magnitude = std::fabs(v);
    if (!(magnitude > dz))
        return 0.0f;
    const f32 scaled = dz < 1.0f ? Clamp((magnitude - dz) / (1.0f - dz), 0.0f, 1.0f) : 0.0f;
    return v < 0.0f ? -scaled : scaled;
}

CVector3 Rotate(const CVector3& v, const CVector4& q)
{
    CVector3 out;
    QuatRotateVector(&out, v, q);
    return out;
}

// The rotation of yaw about y, then pitch about x: its rows are the camera's side, up and forward axes; positive
// pitch looks down.
CVector4 YawPitch(f32 yaw, f32 pitch)
{
    CVector4 qy;
    CVector4 qx;
    QuatFromAxisAngle(&qy, yaw, {0.0f, 1.0f, 0.0f});
    QuatFromAxisAngle(&qx, pitch, {1.0f, 0.0f, 0.0f});
    CVector4 q;
    QuatMultiply(&q, qy, qx);
    return q;
}

void Rows(const CVector4& q, CVector3 rows[3])
{
    f32 m[9];
    QuatToRows(q, m, m + 3, m + 6);
    for (u32 i = 0; i < 3; ++i)
        rows[i] = {m[3 * i], m[3 * i + 1], m[3 * i + 2]};
}
} // namespace

// Maps progress t in 0..1 to an S-shaped curve in 0..1 that passes through (s, s). For s = 0.5, k
// is 3, so t = 0.25 gives 0.5 * 0.5^3 = 0.0625 and t = 0.75 gives 0.9375. With s = 0, k is 1 and
// the curve is the straight line t. Non-finite results become 0.
f32 QorShakeEnvelope(f32 t, f32 s)
{
    // t^k / s^(k-1) below s and 1 - (1-t)^k / (1-s)^(k-1) above, written as s (t/s)^k and (1-s) ((1-t)/(1-s))^k:
    // the same curve, but a steep shape (k in the thousands near s = 1) no longer underflows its divisor to 0.
    const f64 k = 2.0 / (1.0 - static_cast<f64>(s)) - 1.0;
    f64 result = 0.0;
    if (t < s)
        result = s > 0.0f ? s * std::pow(static_cast<f64>(t) / s, k) : 0.0;
    else
        result = s < 1.0f ? 1.0 - (1.0 - s) * std::pow((1.0 - static_cast<f64>(t)) / (1.0 - s), k) : 0.0;
    return std::isfinite(result) ? static_cast<f32>(std::clamp(result, 0.0, 1.0)) : 0.0f;
}

const char* SQorLookAtCamera::ActionName(u32 index)
{
    return index < kActionCount ? kCameraActionNames[index] : nullptr;
}

// Passes one hash as both the first and the last argument of each binding; ReadInput later asks
// the map for the same hash.
void SQorLookAtCamera::AttachDevice(CInputDevice* device)
{
    for (const char* name : kCameraActionNames)
    {
        const CSymbol64 symbol(CSymbol64::HashString(name));
        inputMap.BindDevice(symbol, device, symbol);
    }
}

// Null is stored as an empty name, and longer names keep their first 63 characters, so two names
// that differ only after that select the same profile.
void SQorLookAtCamera::SetProfileName(const char* text)
{
    profileName.assign(text != nullptr ? text : "");
    if (profileName.size() > 63)
        profileName.resize(63);
}

// Joins path parts with '|': profile "walk" and leaf "deadzone" give
// "camera|look_at_camera|walk|deadzone".
std::string SQorLookAtCamera::ProfileKey(const char* leaf) const
{
    return std::string(kRoot) + "|" + profileName + "|" + leaf;
}

void SQorLookAtCamera::ReadInput(const CJson& config, f32 dt)
{
    // The map advances even while the camera is inactive; only the steering below is skipped. A dt
    // of 0.016 is passed as 16000, and a negative dt becomes 0 before the cast, because converting
    // a negative floating value to unsigned is undefined.
    inputMap.Update(static_cast<u64>(std::max(0.0, static_cast<f64>(dt) * 1000000.0)));
    if ((flags & kActive) == 0)
        return;
    auto value = [this](u32 action) { return inputMap.GetValue(CSymbol64(CSymbol64::HashString(ActionName(action)))); };
    const f32 dz = Clamp(ReadJsonNumber(&config, ProfileKey("deadzone").c_str(), 0.0f), 0.0f, 1.0f);
    const f32 mouseYaw = value(kMouseYaw) * mouseScale[0];
    f32 mousePitch = value(kMousePitch) * mouseScale[1];
    if ((flags & kInvertMousePitch) != 0)
        mousePitch = -mousePitch;
    const f32 stickYaw = DeadZone(value(kStickYaw), dz);
    f32 stickPitch = DeadZone(value(kStickPitch), dz);
    // The two invert flags work in opposite senses: the mouse is negated when its flag is set, the
    // stick when its flag is clear.
    if ((flags & kInvertStickPitch) == 0)
        stickPitch = -stickPitch;
    const f32 lo = current[kLookAngleLow];
    const f32 hi = current[kLookAngleHigh];
    // The limits are those left by the previous step, because SmoothParameters runs later; it
    // clamps pitch again once they have moved. While SeatFirstSpawn's equal limits hold, this
    // clamp pins pitch to the seat angle.
    pitch = Clamp(pitch + (stickPitch + mousePitch + value(kAltFB)) * current[kLookSpeedPitch] * dt, lo, hi);
    yaw -= (stickYaw + mouseYaw + value(kAltLR)) * current[kLookSpeedYaw] * dt;
    // Wraps yaw to within half a turn of zero, so 4 radians becomes about -2.28 and precision does
    // not fade as turns add up. A non-finite yaw restarts at 0, since it would otherwise persist
    // through every later addition.
    if (std::isfinite(yaw))
        yaw = std::remainder(yaw, kTwoPi);
    else
        yaw = 0.0f;
    // Reset levels the pitch, or takes the nearest limit when 0 is out of range: limits of 10 to
    // 40 degrees give 10. Yaw is kept.
    if (inputMap.WasPressed(CSymbol64(CSymbol64::HashString(ActionName(kCamReset)))))
        pitch = Clamp(0.0f, lo, hi);
}

void SQorLookAtCamera::BlendPresets(const CJson& config, f32 blend, bool spawning, bool gravity, bool onGround)
{
    // Detects the end of spawning by comparing the stored flag with the new argument, so it must
    // run before the flags are rewritten below.
    if ((flags & kSpawning) != 0 && !spawning)
        flags |= kFirstSpawnOver | kResetToDefaultAngle;
    flags = (flags & ~(kSpawning | kGravity | kOnGround)) | (spawning ? kSpawning : 0u) | (gravity ? kGravity : 0u) |
            (onGround ? kOnGround : 0u);
    nearPlane = ReadJsonNumber(&config, "camera|follow_near_plane", 0.0f);
    farPlane = ReadJsonNumber(&config, "camera|follow_far_plane", 0.0f);
    fovBase = ReadJsonNumber(&config, "camera|fov_base", 0.0f) * kLookDegrees;
    // Spawning outranks gravity, and missing gravity outranks ground contact, so onGround matters
    // only when not spawning and with gravity.
    const char* mode = spawning ? "spawn" : (!gravity ? "nograv" : (onGround ? "ground" : "airnav"));
    std::string presets[2];
    for (u32 i = 0; i < 2; ++i)
    {
        char key[32];
        std::snprintf(key, sizeof(key), "%s[%u]", mode, i);
        const char* name = config.GetString(ProfileKey(key).c_str(), "");
        presets[i] = std::string(kRoot) + "|" + (name != nullptr ? name : "");
        // The 63-character limit covers the root path too: "camera|look_at_camera|" takes 22,
        // which leaves 41 for the preset name. The leaf is appended after the cut.
        if (presets[i].size() > 63)
            presets[i].resize(63);
    }
    for (u32 p = 0; p < kLookParmCount; ++p)
    {
        const f32 a = ReadJsonNumber(&config, (presets[0] + "|" + kPresetLeaves[p]).c_str(), 0.0f);
        const f32 b = ReadJsonNumber(&config, (presets[1] + "|" + kPresetLeaves[p]).c_str(), 0.0f);
        // Linear mix: values 4 and 8 at blend 0.25 give 5. Only target changes here;
        // SmoothParameters moves current towards it.
        target[p] = a * (1.0f - blend) + b * blend;
    }
    target[kLookAngleLow] *= kLookDegrees;
    target[kLookAngleHigh] *= kLookDegrees;
}

// Fits the cubic that Update uses between the two blend heights. For bottom 0, top 1 and ground
// height 0.5 the stored coefficients are 0, 0.5, 0, 0.5, so f(0) = 0.5 with slope 0 and f(1) = 1
// with slope 1, which meets the flat part below and the unchanged heights above without a kink.
void SQorLookAtCamera::SolveGroundCurve()
{
    // f(x) = c3 x³ + c2 x² + c1 x + c0 with f'(E) = 0, f'(T) = 1 and f(E) - f(T) = g - T, for E the bottom, T the
    // top blend height and g the ground height; then c0 puts f(E) at g.
    const f64 top = current[kLookBlendHeightTop];
    const f64 bottom = current[kLookBlendHeightBottom];
    const f64 ground = current[kLookGroundHeight];
    // Rows: [3x², 2x, 1] for the two slopes, [E³ - T³, E² - T², E - T] for the rise.
    const f64 m[3][3] = {{3.0 * bottom * bottom, 2.0 * bottom, 1.0},
                         {3.0 * top * top, 2.0 * top, 1.0},
                         {bottom * bottom * bottom - top * top * top, bottom * bottom - top * top, bottom - top}};
    const f64 rhs[3] = {0.0, 1.0, ground - top};
    const f64 det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                    m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                    m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // Equal blend heights make the third row zero, so no cubic can be solved. The fallback is a
    // line through (top, top) with its slope held to 0..1. NaN fails the first comparison, hence
    // the separate finite test.
    if (std::fabs(det) <= kTinyLength || !std::isfinite(det))
    {
        const f64 span = bottom - top;
        const f64 slope = span != 0.0 ? std::clamp((ground - top) / span, 0.0, 1.0) : 0.0;
        groundCurve[0] = 0.0f;
        groundCurve[1] = 0.0f;
        groundCurve[2] = static_cast<f32>(slope);
        groundCurve[3] = static_cast<f32>(top - slope * top);
        return;
    }
    f64 solution[3];
    // Cramer's rule: column c is replaced by the right-hand side, and the ratio of determinants is
    // that coefficient.
    for (u32 c = 0; c < 3; ++c)
    {
        f64 a[3][3];
        for (u32 r = 0; r < 3; ++r)
            for (u32 k = 0; k < 3; ++k)
                a[r][k] = k == c ? rhs[r] : m[r][k];
        solution[c] =
            (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
             a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0])) /
            det;
    }
    groundCurve[0] = static_cast<f32>(solution[0]);
    groundCurve[1] = static_cast<f32>(solution[1]);
    groundCurve[2] = static_cast<f32>(solution[2]);
    groundCurve[3] = static_cast<f32>(ground - ((solution[0] * bottom + solution[1]) * bottom + solution[2]) * bottom);
}

// Moves current towards target, then derives the pitch limits and the orbit distance from the
// moved values. It needs the flags and targets that BlendPresets has just written.
void SQorLookAtCamera::SmoothParameters(const CJson& config, f32 dt, bool spawning)
{
    f32 a = ReadJsonNumber(&config, ProfileKey("blendtime").c_str(), 0.0f);
    // The configured spawn blend applies until the first spawn ends, which sets kFirstSpawnOver;
    // later spawns use a time constant of 0.
    if (spawning)
        a = (flags & kFirstSpawnOver) == 0 ? ReadJsonNumber(&config, ProfileKey("firstspawn|blend").c_str(), 0.0f)
                                           : 0.0f;
    f32 step = dt;
    // Only the part of dt left after the delay reaches the springs: a delay of 0.1 with dt 0.25
    // gives a step of 0.15. The delay then goes negative and is no longer counted.
    if (delay > 0.0f)
    {
        const f32 old = delay;
        delay -= dt;
        step = std::max(0.0f, dt - old);
    }
    // During the delay nothing moves, not even a parameter with time constant 0.
    if (!(step > 0.0f) && dt > 0.0f)
        return;
    for (u32 p = 0; p < kLookParmCount; ++p)
        SpringStep(&current[p], target[p], &velocity[p], a, step);
    current[kLookRadius] = current[kLookRadius] * radiusScale + radiusOffset;
    if (config.GetBool(ProfileKey("usegroundheight").c_str(), 0) != 0)
        SolveGroundCurve();
    f32& lo = current[kLookAngleLow];
    f32& hi = current[kLookAngleHigh];
    // The two limits are sprung separately and may cross on the way; they then collapse to their
    // midpoint, so 0.4 and 0.2 both become 0.3 and the clamp below gets a valid range.
    if (lo > hi)
        lo = hi = 0.5f * (lo + hi);
    if ((flags & kResetToDefaultAngle) != 0)
        pitch = ReadJsonNumber(&config, ProfileKey("default_angle").c_str(), 0.0f) * kLookDegrees;
    pitch = Clamp(pitch, lo, hi);
    // The reset stays pending until the moving limits admit the default angle. Until then pitch is
    // set back to that angle every step and clamped, overriding input.
    if ((flags & kResetToDefaultAngle) != 0 &&
        pitch == ReadJsonNumber(&config, ProfileKey("default_angle").c_str(), 0.0f) * kLookDegrees)
        flags &= ~kResetToDefaultAngle;
    f32 goal = 0.0f;
    if (hi - lo > 0.0f)
    {
        const f32 g = Clamp((pitch - lo) / (hi - lo), 0.0f, 1.0f);
        // t0 is where level pitch falls in the range, so the middle distance applies when looking
        // level: limits of -60 and 30 degrees give 60 / 90 = 0.667. At 0 or 1 the Lagrange
        // divisors would vanish, so 0.5 is used.
        f32 t0 = Clamp(-lo / (hi - lo), 0.0f, 1.0f);
        if (t0 == 0.0f || t0 == 1.0f)
            t0 = 0.5f;
        // The quadratic through (0, d0), (t0, d1), (1, d2) in Lagrange form.
        const f32 d0 = current[kLookDistanceLow];
        const f32 d1 = current[kLookDistanceMid];
        const f32 d2 = current[kLookDistanceHigh];
        goal = d0 * (g - t0) * (g - 1.0f) / t0 + d1 * g * (g - 1.0f) / (t0 * (t0 - 1.0f)) +
               d2 * g * (g - t0) / (1.0f - t0);
    }
    else
        goal = (current[kLookDistanceLow] + current[kLookDistanceMid] + current[kLookDistanceHigh]) / 3.0f;
    SpringStep(&distance, goal, &distanceVelocity, a, step);
}

// Lets the camera lag behind changes of target velocity. The offset first springs back towards
// zero; then, if the velocity changed by more than the threshold since the last step, a kick
// opposite to the change is added. A jump from 0 to 10 along x gives d = -10, which pushes the eye
// backwards.
void SQorLookAtCamera::UpdateMomentum(f32 dt)
{
    f32* offset[3] = {&momentumOffset.x, &momentumOffset.y, &momentumOffset.z};
    f32* speed[3] = {&momentumVelocity.x, &momentumVelocity.y, &momentumVelocity.z};
    for (u32 i = 0; i < 3; ++i)
        SpringStep(offset[i], 0.0f, speed[i], current[kLookSpringDuration], dt);
    if ((flags & kMomentumOn) != 0)
    {
        const CVector3 d = previousVelocity - targetVelocity;
        previousVelocity = targetVelocity;
        if (Length(d) > current[kLookMomentumThreshold])
        {
            const CVector3 kick = d * current[kLookMomentumScale];
            momentumVelocity = momentumVelocity + kick;
            momentumOffset = momentumOffset + kick * dt;
        }
    }
    // Shortens the offset to the limit but keeps its direction; the spring velocity is left as it
    // is.
    const f32 length = Length(momentumOffset);
    const f32 limit = std::max(0.0f, current[kLookMomentumMaxOffset]);
    if (length > limit)
        momentumOffset = length > 0.0f ? momentumOffset * (limit / length) : CVector3{0.0f, 0.0f, 0.0f};
}

// Advances the camera by one step. targetPosition and targetVelocity must be set beforehand, as
// they are read here and not computed.
void SQorLookAtCamera::Update(f32 dt, CPhZone* zoneIn, const CJson& config, f32 blend, bool spawning, bool gravity,
                              bool onGround)
{
    zone = zoneIn;
    const CVector4 zoneRotation = zone != nullptr ? zone->transform.transform.rotation : kQuatIdentity;
    for (u64 i = 0; i < shakes.size();)
    {
        shakes[i].elapsed += dt;
        if (shakes[i].elapsed >= shakes[i].duration)
        {
            // Overwrites the expired shake with the last one and shrinks the list, so order is not
            // kept. i stays put because the moved shake has not been aged yet.
            shakes[i] = shakes.back();
            shakes.pop_back();
        }
        else
            ++i;
    }
    ReadInput(config, dt);
    BlendPresets(config, blend, spawning, gravity, onGround);
    SmoothParameters(config, dt, spawning);
    UpdateMomentum(dt);

    CVector4 q;
    // Yaw and pitch are held relative to the world, so the zone's rotation is taken out here and
    // put back for worldRotation. The view therefore stays upright when the zone is tilted; up is
    // the world's y axis in zone space for the same reason.
    QuatMultiply(&q, QuatConjugate(zoneRotation), YawPitch(yaw, pitch));
    CVector3 axes[3];
    Rows(q, axes);
    const CVector3 up = Rotate({0.0f, 1.0f, 0.0f}, QuatConjugate(zoneRotation));
    CVector3 o = axes[0] * current[kLookOffsetSide] + up * current[kLookOffsetUp] - axes[2] * distance;
    rayStart = targetPosition;
    rayEnd = targetPosition + o;
    // A factor on the whole offset, 1 being full length, which is also the value without a zone.
    // It is smoothed before use, so the eye glides between distances.
    pullInRaw = zone != nullptr
                    ? SweepPullIn(zone, rayStart, rayEnd, current[kLookRadius], collisionMask, collisionFilter)
                    : 1.0f;
    SpringStep(&pullIn, pullInRaw, &pullInVelocity, ReadJsonNumber(&config, ProfileKey("zoomtime").c_str(), 0.0f), dt);
    o = o * pullIn;
    if (config.GetBool(ProfileKey("usegroundheight").c_str(), 0) != 0)
    {
        // Height of the pulled-in offset above the target. Below the bottom height it is set to
        // the ground height, between the two heights it follows the cubic, and above the top it is
        // unchanged.
        const f32 h = Dot(o, up);
        if (h < current[kLookBlendHeightBottom])
            o = o + up * (current[kLookGroundHeight] - h);
        else if (h < current[kLookBlendHeightTop])
        {
            const f32 f = ((groundCurve[0] * h + groundCurve[1]) * h + groundCurve[2]) * h + groundCurve[3];
            o = o + up * (f - h);
        }
    }
    // eye and orientation keep the zone-space pose, before any shake or momentum; those affect
    // worldPosition alone.
    const CVector3 eyeZone = targetPosition + o;
    orientation[0] = q.x;
    orientation[1] = q.y;
    orientation[2] = q.z;
    orientation[3] = q.w;
    eye[0] = eyeZone.x;
    eye[1] = eyeZone.y;
    eye[2] = eyeZone.z;

    // The world pose: through the zone's placement, then the shakes along the world axes and the momentum kick.
    worldRotation = q;
    worldPosition = eyeZone;
    if (zone != nullptr)
    {
        const CTransformRTS& placement = zone->transform.transform;
        QuatMultiply(&worldRotation, placement.rotation, q);
        worldPosition = Rotate(MulComponents(eyeZone, placement.scale), placement.rotation) + placement.translation;
    }
    CVector3 worldAxes[3];
    Rows(worldRotation, worldAxes);
    for (const SQorCameraShake& shake : shakes)
    {
        const f32 t = shake.duration > 0.0f ? Clamp(shake.elapsed / shake.duration, 0.0f, 1.0f) : 1.0f;
        // Clamping the shape to 0.9999 keeps 1 - s above zero, and so the exponent finite.
        const f32 e1 = QorShakeEnvelope(t, Clamp(shake.amplitudeCurve[0], 0.0f, 0.9999f));
        const f32 e2 = QorShakeEnvelope(t, Clamp(shake.frequencyCurve[0], 0.0f, 0.9999f));
        const f32 frequency = shake.frequencyBegin + (shake.frequencyEnd - shake.frequencyBegin) * e2;
        // The envelope e1 rises from 0 to 1, so the shake starts at full strength and has faded
        // out when it expires. All three axes share this one wave, scaled by their own amplitudes.
        const f32 wave = std::sin(frequency * shake.elapsed * kTwoPi) * (1.0f - e1);
        for (u32 axis = 0; axis < 3; ++axis)
            worldPosition = worldPosition + worldAxes[axis] * (shake.amplitude[axis] * wave);
    }
    worldPosition =
        worldPosition + Rotate(momentumOffset, zone != nullptr ? zone->transform.transform.rotation : kQuatIdentity);
}

// Yaw 0 faces +z. The direction (1, -1, 0) gives a yaw of 90 degrees and a pitch of 45 before
// clamping. Length does not matter, but a zero vector leaves the angles untouched.
void SQorLookAtCamera::LookAlong(const CVector3& d)
{
    const f32 horizontal = std::sqrt(d.x * d.x + d.z * d.z);
    if (!(horizontal > 0.0f) && !(std::fabs(d.y) > 0.0f))
        return;
    yaw = std::atan2(d.x, d.z);
    // Positive pitch looks down: a direction that falls gives a positive pitch.
    pitch = Clamp(std::atan2(-d.y, horizontal), current[kLookAngleLow], current[kLookAngleHigh]);
}

// Places the camera for a first spawn by writing current directly, so nothing springs in from old
// values. It faces from p towards the origin, level if possible; when p lies on the y axis the
// full vector is used, and at the origin yaw is kept.
void SQorLookAtCamera::SeatFirstSpawn(const CJson& config, const CVector3& p)
{
    CVector3 d = {-p.x, 0.0f, -p.z};
    if (!(Length(d) > kTinyLength))
        d = {-p.x, -p.y, -p.z};
    const f32 length = Length(d);
    if (length > kTinyLength)
        LookAlong(d * (1.0f / length));
    auto first = [&](const char* leaf)
    { return ReadJsonNumber(&config, ProfileKey((std::string("firstspawn|") + leaf).c_str()).c_str(), 0.0f); };
    const f32 angle = first("angle") * kLookDegrees;
    // Replaces the pitch LookAlong chose, so only its yaw survives. Equal limits then lock pitch
    // until the delay ends and SmoothParameters starts moving them.
    pitch = angle;
    current[kLookAngleLow] = angle;
    current[kLookAngleHigh] = angle;
    const f32 seatDistance = first("distance");
    current[kLookDistanceLow] = current[kLookDistanceMid] = current[kLookDistanceHigh] = seatDistance;
    distance = seatDistance;
    current[kLookOffsetSide] = first("offset[0]");
    current[kLookOffsetUp] = first("offset[1]");
    delay = first("delay");
}

// Stores the settings that NearPlane reads: start and end are height differences from point, which
// is given in zone space, and value is the near plane reached at end. A value of 0 turns the blend
// off.
void SQorLookAtCamera::SetNearBlend(const CVector3& point, f32 extra0, f32 extra1, f32 start, f32 end, f32 value)
{
    nearBlendPoint = point;
    nearBlendExtra[0] = extra0;
    nearBlendExtra[1] = extra1;
    nearBlend[0] = start;
    nearBlend[1] = end;
    nearBlend[2] = value;
}

void SQorLookAtCamera::ApplyView(SQorCameraView* node, SQorCameraView* listener) const
{
    if (listener != nullptr)
    {
        listener->position = worldPosition;
        listener->rotation = worldRotation;
    }
    if (node == nullptr)
        return;
    node->position = worldPosition;
    node->rotation = worldRotation;
    // Scales the tangent of the half angle by 16/9, as when turning a vertical field of view into
    // a horizontal one: 60 degrees becomes about 91.5. Scaling the angle itself would give a
    // different result.
    node->fieldOfView = 2.0f * std::atan(std::tan(FieldOfView() * 0.5f) * (16.0f / 9.0f));
    node->nearPlane = NearPlane();
    node->farPlane = farPlane;
    ++node->applied;
}

// Blends the configured near plane towards nearBlend[2] by the camera's height difference from the
// reference point, above or below. With planes 0.1 and 0.5, start 2, end 6 and a difference of 3,
// f is 0.25 and the result 0.2.
f32 SQorLookAtCamera::NearPlane() const
{
    if (!(nearBlend[2] > kTinyLength))
        return nearPlane;
    CVector3 reference = nearBlendPoint;
    if (zone != nullptr)
    {
        const CTransformRTS& placement = zone->transform.transform;
        // Scale, rotation, then translation, the same order Update uses for the eye, so both
        // heights are compared in world space.
        reference = Rotate(MulComponents(reference, placement.scale), placement.rotation) + placement.translation;
    }
    const f32 h = std::fabs(worldPosition.y - reference.y);
    const f32 span = nearBlend[1] - nearBlend[0];
    // An empty span switches at the start height instead of dividing by zero.
    const f32 f = span != 0.0f ? Clamp((h - nearBlend[0]) / span, 0.0f, 1.0f) : (h >= nearBlend[0] ? 1.0f : 0.0f);
    return (1.0f - f) * nearPlane + f * nearBlend[2];
}
} // namespace NZyrEngine
