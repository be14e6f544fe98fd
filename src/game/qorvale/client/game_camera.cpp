/*
 * Computes the pose of a camera that follows a physics body and turns around it by input, or that
 * circles a fixed pivot on an animated orbit, and writes it with field of view and clip planes to
 * a view node. ApplyView drives a frame: it runs Update, then GetPose picks the follow, orbit or
 * free pose. When following, Update chooses the target point, corrects the stored points for the
 * zone's motion, swings and orbits the eye, limits its distance and hands the result to Commit.
 * The pivot, eye and look points stay in zone space between frames, so each frame builds on the
 * last Commit; Snap starts them afresh from the target.
 */
#include "game/qorvale/client/game_camera.h"

#include "containers/symbol64.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_spring.h"
#include "numerics/matrix.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// ActionName indexes this table directly, so the order must match the action indices that Value is
// called with.
constexpr const char* kGameCameraActionNames[SQorCamera::kActionCount] = {
    "MoveCamZoomIn", "MoveCamZoomOut",         "ResetCamZoom",         "RotCamPitchGP",
    "RotCamYawGP",   "RotFollowCamPitchMouse", "RotFollowCamYawMouse", "CamReset",
};
constexpr f32 kInputFloor = 1.9073486e-6f; // 2^-19: smaller input counts as none
constexpr f32 kStillTime = 4.7683716e-7f;  // 2^-21
constexpr f32 kShortest = 1.1920929e-7f;   // 2^-23
// Degrees times this give radians: 90 becomes about 1.5708.
constexpr f32 kCameraDegrees = 0.017453292f;
// A bit number, not a mask: Update tests this bit in the first eight bytes of the player state.
constexpr u32 kStateFrozenTarget = 19;

CVector3 Rotate(const CVector3& v, const CVector4& q)
{
    CVector3 out;
    QuatRotateVector(&out, v, q);
    return out;
}

// A vector too short to have a direction gives zero instead of a division by almost nothing.
// Callers rely on this and test the result's length to find out that there is no usable axis.
CVector3 UnitOrZero(const CVector3& v)
{
    const f32 length = Length(v);
    return length > kShortest ? v * (1.0f / length) : CVector3{0.0f, 0.0f, 0.0f};
}

// Zone space to world: scale, rotation, translation.
CVector3 ToWorld(const CTransformRTS& t, const CVector3& p)
{
    return Rotate(MulComponents(p, t.scale), t.rotation) + t.translation;
}

// World to zone space: the inverse of ToWorld (a zero scale component leaves that axis at 0).
CVector3 FromWorld(const CTransformRTS& t, const CVector3& w)
{
    const CVector3 r = Rotate(w - t.translation, QuatConjugate(t.rotation));
    return {t.scale.x != 0.0f ? r.x / t.scale.x : 0.0f, t.scale.y != 0.0f ? r.y / t.scale.y : 0.0f,
            t.scale.z != 0.0f ? r.z / t.scale.z : 0.0f};
}

// The zone's up axis in zone space: the world up taken back through the zone's rotation.
CVector3 ZoneUp(const CTransformRTS& t)
{
    return Rotate({0.0f, 1.0f, 0.0f}, QuatConjugate(t.rotation));
}

CVector4 RotationAbout(const CVector3& axis, f32 angle)
{
    CVector4 q;
    QuatFromAxisAngle(&q, angle, axis);
    return q;
}

// The axes become the matrix rows in this order, so they must be perpendicular unit vectors for
// the matrix to be a rotation. The final normalisation only removes rounding error.
CVector4 QuatOfRows(const CVector3& side, const CVector3& up, const CVector3& forward)
{
    CMatrix33 m;
    const CVector3 rows[3] = {side, up, forward};
    for (u32 r = 0; r < 3; ++r)
    {
        m.m[3 * r] = rows[r].x;
        m.m[3 * r + 1] = rows[r].y;
        m.m[3 * r + 2] = rows[r].z;
    }
    CVector4 q;
    QuatFromMatrix33(&q, m);
    QuatNormalize(&q);
    return q;
}

f32 Real(const CJson& config, const char* path, f32 def = 0.0f)
{
    return ReadJsonNumber(&config, path, def);
}

// Accepts a null body, so that callers can look up body and zone together and test both at once.
CPhZone* ZoneOf(const CPhBody* body)
{
    return body != nullptr ? body->Zone() : nullptr;
}
} // namespace

const char* SQorCamera::ActionName(u32 index)
{
    return index < kActionCount ? kGameCameraActionNames[index] : nullptr;
}

// The target starts as the null handle, to be set before there is anything to follow. The field of
// view and the auto-orient angles are turned into radians here, while the elevation limits stay in
// degrees because Orbit clamps them in degrees first.
SQorCamera::SQorCamera(CQorCommon* ownerIn, u64 viewport, const CJson& config) : owner(ownerIn), viewportIndex(viewport)
{
    target = kPhNullHandle;
    fov = Real(config, "camera|fov") * kCameraDegrees;
    nearPlane = Real(config, "camera|near_plane");
    farPlane = Real(config, "camera|far_plane");
    followNearPlane = Real(config, "camera|follow_near_plane");
    followFarPlane = Real(config, "camera|follow_far_plane");
    lookatOffset[0] = Real(config, "camera|lookat_offset[0]");
    lookatOffset[1] = Real(config, "camera|lookat_offset[1]");
    distance[0] = Real(config, "camera|distance[0]");
    distance[1] = Real(config, "camera|distance[1]");
    elevation[0] = Real(config, "camera|elevation[0]");
    elevation[1] = Real(config, "camera|elevation[1]");
    spinSpeed = Real(config, "camera|spin_speed");
    elevationSpeed = Real(config, "camera|elevation_speed");
    smoothing = Real(config, "camera|smoothing");
    if (config.GetBool("camera|autoorient_enable", 0) == 1)
        flags |= kAutoOrient;
    autoOrientThreshold = Real(config, "camera|autoorient_threshold");
    autoOrientStrength = Real(config, "camera|autoorient_strength");
    // Degrees per second become radians per second, matching the turn angle that AutoOrient caps
    // with it.
    autoOrientMaxSpeed = Real(config, "camera|autoorient_maxspeed") * kCameraDegrees;
    autoOrientDeadZone = Real(config, "camera|autoorient_deadzone") * kCameraDegrees;
    autoOrientDeadFade = Real(config, "camera|autoorient_deadfade") * kCameraDegrees;
    distanceScaleRange[0] = Real(config, "camera|distance_scale_range[0]");
    distanceScaleRange[1] = Real(config, "camera|distance_scale_range[1]");
    distanceScaleSpeed = Real(config, "camera|distance_scale_speed");
    LoadOrbitAnimation(config);
}

// Each action is bound to a device control of the same name, so one symbol serves as both.
void SQorCamera::AttachDevice(CInputDevice* device)
{
    for (const char* name : kGameCameraActionNames)
    {
        const CSymbol64 symbol(CSymbol64::HashString(name));
        input.BindDevice(symbol, device, symbol);
    }
}

// action must be below kActionCount: past it ActionName returns null, and the name goes straight
// into the hash.
f32 SQorCamera::Value(u32 action) const
{
    const f32 v = input.GetValue(CSymbol64(CSymbol64::HashString(ActionName(action))));
    return std::fabs(v) < kInputFloor ? 0.0f : v;
}

// Sets up the three random motions of the orbit, which share one speed range and one acceleration
// range. The angles stay in degrees until UpdateOrbitAnimation uses them.
void SQorCamera::LoadOrbitAnimation(const CJson& config)
{
    const SFloatRange radius = {Real(config, "camera|anim_orbitr[0]") + orbitRadiusBase,
                                Real(config, "camera|anim_orbitr[1]") + orbitRadiusBase};
    // The anim_polarr keys feed the azimuth and the anim_azimtr keys the elevation, so the key
    // names do not match the motions they drive.
    const SFloatRange azimuth = {Real(config, "camera|anim_polarr[0]"), Real(config, "camera|anim_polarr[1]")};
    const SFloatRange height = {Real(config, "camera|anim_azimtr[0]"), Real(config, "camera|anim_azimtr[1]")};
    const SFloatRange speeds = {Real(config, "camera|anim_velocity[0]"), Real(config, "camera|anim_velocity[1]")};
    const SFloatRange accels = {Real(config, "camera|anim_acceleration[0]"),
                                Real(config, "camera|anim_acceleration[1]")};
    // The default start value: a range of 10 to 20 starts at 15.
    auto middle = [](const SFloatRange& r) { return r.min + (r.max - r.min) * 0.5f; };
    radiusMotion.Init(Real(config, "camera|anim_orbitr_start", middle(radius)), radius, radius, radius, speeds, accels,
                      CRandomMotion::kTrapezoid, 0);
    azimuthMotion.Init(Real(config, "camera|anim_polarr_start", middle(azimuth)), azimuth, azimuth, azimuth, speeds,
                       accels, CRandomMotion::kTrapezoid, 0);
    elevationMotion.Init(Real(config, "camera|anim_azimtr_start", middle(height)), height, height, height, speeds,
                         accels, CRandomMotion::kTrapezoid, 0);
    clipHeight = Real(config, "camera|clip_height") + orbitHeightBase;
    // Only an array of exactly three entries replaces the pivot; otherwise it keeps its earlier
    // value.
    if (config.GetCount("camera|pivot") == 3)
        orbitPivot = {Real(config, "camera|pivot[0]"), Real(config, "camera|pivot[1]"),
                      Real(config, "camera|pivot[2]")};
}

// The pivot is stored in the space of the owner's zone; with no owner or no zone it is taken as a
// world position already.
CVector3 SQorCamera::GetPivotWorld() const
{
    const CPhZone* zone = owner != nullptr ? owner->GetZone() : nullptr;
    return zone != nullptr ? ToWorld(zone->transform.transform, orbitPivot) : orbitPivot;
}

// Moves radius, azimuth and elevation by their random motions or by input, then derives the orbit
// pose from them. It needs no target body.
void SQorCamera::UpdateOrbitAnimation(f32 dt)
{
    CRandomMotion* motions[3] = {&radiusMotion, &azimuthMotion, &elevationMotion};
    if ((flags & kInputDriven) == 0)
    {
        // A motion whose lowest and highest speed are equal is not advanced and keeps its current
        // value.
        for (CRandomMotion* motion : motions)
            if (motion->speedRange.max - motion->speedRange.min > kShortest)
                motion->Update();
    }
    else
    {
        f32 pitch = Value(kPitch);
        if ((flags & kInvertPitch) != 0)
            pitch = -pitch;
        // Yaw and pitch steps come out in radians, and 57.29578 turns them into the degrees the
        // motions hold. With spinSpeed 2, full yaw input and dt 0.1 the step is 0.2 radians, about
        // 11.46 degrees.
        f32 values[3] = {radiusMotion.current + (Value(kZoomOut) - Value(kZoomIn)) * distanceScaleSpeed * 10.0f * dt,
                         azimuthMotion.current - Value(kYaw) * spinSpeed * dt * 57.29578f,
                         elevationMotion.current + pitch * elevationSpeed * dt * 57.29578f};
        // Wraps before the clamp, so that 185 becomes -175 and a range of -180 to 180 lets the
        // camera circle without stopping. One correction covers at most one full turn per step.
        if (values[1] < -180.0f)
            values[1] += 360.0f;
        else if (values[1] > 180.0f)
            values[1] -= 360.0f;
        for (u32 i = 0; i < 3; ++i)
        {
            // The bounds are sorted because std::clamp requires the lower one first, and the
            // configuration may give them reversed.
            const SFloatRange& range = motions[i]->rangeA;
            const f32 v = std::clamp(values[i], std::min(range.min, range.max), std::max(range.min, range.max));
            // Setting the target to the same value and the speed to 0 leaves the motion at rest,
            // so the random motion goes on from here, not towards an old target, once kInputDriven
            // is cleared.
            motions[i]->current = v;
            motions[i]->target = v;
            motions[i]->speed = 0.0f;
        }
    }
    const f32 h = azimuthMotion.current * kCameraDegrees;
    const f32 e = elevationMotion.current * kCameraDegrees;
    const f32 r = radiusMotion.current;
    // Spherical coordinates around the pivot with y up: azimuth 0 and elevation 0 put the camera
    // at r along x, elevation 90 puts it straight above.
    orbitPosition = orbitPivot + CVector3{std::cos(h) * std::cos(e), std::sin(e), std::sin(h) * std::cos(e)} * r;
    const CVector3 direction = UnitOrZero(GetPivotWorld() - orbitPosition);
    const CVector3 sideAxis = UnitOrZero(Cross({0.0f, 1.0f, 0.0f}, direction));
    orbitRotation = QuatOfRows(sideAxis, Cross(direction, sideAxis), direction);
}

// Finds how far the stored points must shift in zone space to stay where they were in the world.
// Each goes to the world through the old transform and back through the new one. If an unscaled,
// unrotated zone moves by 2 along x, a point at x 5 comes back at 3, a shift of -2.
void SQorCamera::TrackZoneMotion(const CTransformRTS& current, CVector3* dPivot, CVector3* dEye, CVector3* dLook)
{
    *dPivot = FromWorld(current, ToWorld(zoneTransform, pivot)) - pivot;
    *dEye = FromWorld(current, ToWorld(zoneTransform, eye)) - eye;
    *dLook = FromWorld(current, ToWorld(zoneTransform, look)) - look;
    // Must come after the three shifts, which still need the old transform.
    zoneTransform = current;
}

// Swings the eye around the pivot so that the view turns towards the target's movement since the
// last Commit. The camera itself stays unchanged; the swing is added to dEye, which must already
// hold the zone's shift.
void SQorCamera::AutoOrient(const CVector3& centre, const CTransformRTS& current, f32 dt, CVector3* dEye) const
{
    // In the zone's world-aligned frame, so the swing is about the world's axes.
    const CVector3 v = Rotate(MulComponents(centre - pivot, current.scale), current.rotation);
    // Scaling the threshold by dt makes it a speed: with a threshold of 3 and dt 0.1 the target
    // must have moved 0.3. The negated comparisons also return when the length is NaN.
    const f32 length = Length(v);
    if (!(length >= dt * autoOrientThreshold) || !(length > kShortest))
        return;
    const CVector3 dir = v * (1.0f / length);
    const CVector3 f = UnitOrZero(Rotate(MulComponents(forward, current.scale), current.rotation));
    const f32 c = Dot(dir, f);
    // The tests compare cosines, which fall as the angle grows. With a dead zone of 150 degrees cz
    // is about -0.866, so movement 170 degrees off the view (c about -0.985), almost straight at
    // the camera, causes no swing.
    const f32 cz = std::max(std::cos(autoOrientDeadZone), -1.0f);
    const f32 cf = std::max(std::cos(autoOrientDeadFade), -1.0f);
    if (c <= cz)
        return;
    // Fades the speed limit in from the dead zone to the fade angle. With 150 and 120 degrees, c
    // of -0.683 lies halfway between -0.866 and -0.5 and gives 0.5. Equal angles skip the fade,
    // which would divide by zero.
    const f32 s = cf != cz ? std::clamp((c - cz) / (cf - cz), 0.0f, 1.0f) : 1.0f;
    // The cross product vanishes when the movement is parallel to the view, and then there is no
    // axis to turn about.
    const CVector3 axis = UnitOrZero(Cross(f, dir));
    if (Length(axis) == 0.0f)
        return;
    const f32 angle = std::acos(std::clamp(c, -1.0f, 1.0f));
    // The distance moved decides which share of the angle is turned, and the faded maximum speed
    // caps it. A length of 0.1, strength 2 and an angle of 1 ask for 0.2; with s 0.5, a maximum of
    // 3 and dt 0.1 the cap is 0.15, so the turn is 0.15.
    const f32 turn = std::min(std::max(std::clamp(length * autoOrientStrength, 0.0f, 1.0f) * angle, 0.0f),
                              s * autoOrientMaxSpeed * dt);
    // Only the change of the eye's offset is taken back to zone space, so it can be added to the
    // shift already in dEye.
    const CVector3 offset = Rotate(MulComponents(eye - pivot, current.scale), current.rotation);
    const CVector3 moved = Rotate(offset, RotationAbout(axis, turn)) - offset;
    const CVector3 back = Rotate(moved, QuatConjugate(current.rotation));
    *dEye = *dEye + CVector3{current.scale.x != 0.0f ? back.x / current.scale.x : 0.0f,
                             current.scale.y != 0.0f ? back.y / current.scale.y : 0.0f,
                             current.scale.z != 0.0f ? back.z / current.scale.z : 0.0f};
}

// Turns the previous eye around the new target t by yaw and pitch input. p1, p2 and p3 are the
// previous pivot, eye and look points after the zone's shift, and only their differences count, so
// the camera moves along with t. The look offset is subtracted again at the end, which makes the
// returned look point t itself.
void SQorCamera::Orbit(const CVector3& t, const CVector3& p1, const CVector3& p2, const CVector3& p3, f32 dt,
                       const CTransformRTS& current, CVector3* eyeOut, CVector3* lookOut)
{
    f32 a = -Value(kYaw) * spinSpeed * dt;
    f32 b = Value(kPitch) * elevationSpeed * dt;
    if ((flags & kInvertPitch) != 0)
        b = -b;
    // Zooming does not move the eye here. It changes distanceScale, which Update multiplies into
    // the distance limits.
    if ((flags & kZoom) != 0)
    {
        f32 z = (Value(kZoomOut) - Value(kZoomIn)) * distanceScaleSpeed * dt;
        if (std::fabs(z) < kInputFloor)
            z = 0.0f;
        distanceScale = std::clamp(distanceScale + z, std::min(distanceScaleRange[0], distanceScaleRange[1]),
                                   std::max(distanceScaleRange[0], distanceScaleRange[1]));
        // Tested after the zoom step, so a reset wins over zoom input in the same frame.
        if (input.WasPressed(CSymbol64(CSymbol64::HashString(ActionName(kResetZoom)))))
            distanceScale = 1.0f;
    }
    // The spring eases the turning rate in and out.
    if (std::fabs(smoothing) <= kStillTime)
    {
        // Without smoothing the raw angles are used, and the spring state is cleared so that no
        // old turning rate returns if smoothing is switched on later.
        smoothedYaw = smoothedPitch = yawVelocity = pitchVelocity = 0.0f;
    }
    else if (std::fabs(dt) <= kStillTime)
    {
        a = smoothedYaw;
        b = smoothedPitch;
    }
    else
    {
        SpringStep(&smoothedYaw, a, &yawVelocity, smoothing, dt);
        SpringStep(&smoothedPitch, b, &pitchVelocity, smoothing, dt);
        a = smoothedYaw;
        b = smoothedPitch;
    }
    const CVector3 u = UnitOrZero(ZoneUp(current));
    const CVector4 q = RotationAbout(u, a);
    const CVector3 lookOffset = Rotate(p3 - p1, q);
    CVector3 e = t + Rotate(p2 - p1, q);
    const CVector3 l = t + lookOffset;
    const CVector3 d = UnitOrZero(e - l);
    // The angle from the zone's up axis to the eye: 0 straight above, 90 degrees level with the
    // look point. The clamp keeps rounding from pushing the dot product outside the domain of
    // acos.
    const f32 polar = std::acos(std::clamp(Dot(u, d), -1.0f, 1.0f));
    // Elevation limits above the plane become polar limits from the up axis; never past the poles.
    const f32 highest = std::clamp(elevation[1] + elevationOffset[1], -89.0f, 89.0f);
    const f32 lowest = std::clamp(elevation[0] + elevationOffset[0], -89.0f, 89.0f);
    // The order flips, since a higher camera has a smaller polar angle: elevations from -10 to 60
    // allow polar angles from 30 to 100 degrees.
    const f32 lo = (90.0f - highest) * kCameraDegrees;
    const f32 hi = (90.0f - lowest) * kCameraDegrees;
    const f32 wanted = std::clamp(polar + b, std::min(lo, hi), std::max(lo, hi));
    if (std::fabs(wanted - polar) >= kInputFloor)
    {
        // Turning about up cross d by a positive angle moves the eye away from the up axis, so the
        // difference can be applied directly. An eye exactly on the axis has no such direction and
        // keeps its pitch.
        const CVector3 axis = UnitOrZero(Cross(u, d));
        if (Length(axis) > 0.0f)
            e = l + Rotate(e - l, RotationAbout(axis, wanted - polar));
    }
    // Commit derives its own axes but falls back on these when the view runs along the up axis, so
    // they are brought up to date first.
    forward = UnitOrZero(l - e);
    side = UnitOrZero(Cross(u, forward));
    up = Cross(forward, side);
    *eyeOut = e - lookOffset;
    *lookOut = l - lookOffset;
    flags = t.y < clipHeight ? (flags | kBelowClipHeight) : (flags & ~kBelowClipHeight);
}

// Stores the zone-space points the next Update starts from and derives the axes and the world pose
// from them.
void SQorCamera::Commit(const CVector3& t, const CVector3& eyeIn, const CVector3& lookIn, const CTransformRTS& current)
{
    pivot = t;
    eye = eyeIn;
    look = lookIn;
    // Saved before forward is overwritten, because the fallback below needs the rotation from the
    // old direction to the new one.
    const CVector3 previousForward = forward;
    forward = UnitOrZero(look - eye);
    CVector3 s = Cross(ZoneUp(current), forward);
    if (Length(s) <= kShortest)
    {
        // Straight along the up axis: turn the previous axes by the shortest rotation onto the new forward.
        CVector4 turn = kQuatIdentity;
        QuatFromToRotation(&turn, previousForward, forward);
        side = Rotate(side, turn);
        up = Rotate(up, turn);
    }
    else
    {
        side = UnitOrZero(s);
        up = Cross(forward, side);
    }
    orientation = QuatOfRows(side, up, forward);
    // The look-at offset shifts only the world position, not the stored eye. Added to the eye, it
    // would build up with each frame.
    followPosition = ToWorld(current, eye + side * lookatOffset[0] + up * lookatOffset[1]);
    QuatMultiply(&followRotation, current.rotation, orientation);
}

// Advances the camera by micros microseconds, with the target point taken lag seconds back. If the
// target body or its zone is gone, the follow state and the last pose stay as they are.
void SQorCamera::Update(u64 micros, f32 lag)
{
    const f32 dt = static_cast<f32>(static_cast<f64>(micros) * 1.0e-6);
    if ((flags & kOrbitAnimation) != 0)
    {
        UpdateOrbitAnimation(dt);
        return;
    }
    CPhBody* body = PhGetBody(target);
    CPhZone* zone = ZoneOf(body);
    if (body == nullptr || zone == nullptr)
        return;
    // Steps back along the body's velocity: at speed 10 a lag of 0.02 puts the point 0.2 behind
    // the body.
    CVector3 t = body->centre - body->linearVelocity * lag;
    if ((flags & kAxisLocked) != 0)
    {
        // On the axes whose flag is set, x and z together or y, the point moves by followVelocity
        // alone; on the others it copies the target. With only the horizontal flag, the camera
        // glides sideways at its own speed but still follows the target's height.
        CVector3 v = followVelocity;
        if ((flags & kLockedHorizontalMoves) == 0)
            v.x = v.z = 0.0f;
        if ((flags & kLockedVerticalMoves) == 0)
            v.y = 0.0f;
        followPoint = followPoint + v * dt;
        if ((flags & kLockedHorizontalMoves) == 0)
        {
            followPoint.x = t.x;
            followPoint.z = t.z;
        }
        if ((flags & kLockedVerticalMoves) == 0)
            followPoint.y = t.y;
        t = followPoint;
    }
    else if (blendTimer > 0.0f)
    {
        // Eases from followPoint, which stays fixed during the blend, to the moving target. With
        // blendTime 2 and 0.5 left, s is 0.75 and the smoothstep makes it about 0.84. A timer that
        // drops below 0 is clamped to a full blend.
        blendTimer -= dt;
        f32 s = blendTime > 0.0f ? std::clamp(1.0f - blendTimer / blendTime, 0.0f, 1.0f) : 1.0f;
        s = s * s * (3.0f - 2.0f * s);
        t = followPoint * (1.0f - s) + t * s;
    }
    // A followed player held still by its state keeps the last target point.
    if (owner != nullptr)
        for (u64 slot = 0; slot < 8; ++slot)
        {
            const SQorEntity* entity = owner->GetPlayerEntity(slot);
            const SQorPlayerState* state = entity != nullptr ? owner->GetPlayerState(slot) : nullptr;
            // Looks for the player whose root body is the camera's target; a target that belongs
            // to no player leaves t unchanged.
            if (state == nullptr || !entity->GetRootBodyHandle().IsSameItem(target))
                continue;
            u64 stateFlags = 0;
            std::memcpy(&stateFlags, state->words, sizeof(stateFlags));
            // pivot is the target point of the last Commit. Only the point is held, so input still
            // turns the camera around it.
            if (((stateFlags >> kStateFrozenTarget) & 1) != 0)
                t = pivot;
            break;
        }
    const CTransformRTS current = zone->transform.transform;
    CVector3 dPivot;
    CVector3 dEye;
    CVector3 dLook;
    // Must run before AutoOrient, because it overwrites dEye while AutoOrient adds to it.
    TrackZoneMotion(current, &dPivot, &dEye, &dLook);
    if ((flags & kAutoOrient) != 0)
        AutoOrient(body->centre, current, dt, &dEye);
    CVector3 e;
    CVector3 l;
    Orbit(t, pivot + dPivot, eye + dEye, look + dLook, dt, current, &e, &l);
    const CVector3 away = e - l;
    const f32 d = Length(away);
    const f32 lo = distance[0] * distanceScale;
    // With kZoom both limits are equal and the distance is fixed by the zoom. Without it the eye
    // may drift between them: for limits of 4 and 8 at scale 1, a distance of 10 becomes 8, 3
    // becomes 4 and 6 stays.
    const f32 hi = ((flags & kZoom) != 0 ? distance[0] : distance[1]) * distanceScale;
    if (d > kShortest && (d < lo || d > hi))
        e = l + away * ((d < lo ? lo : hi) / d);
    Commit(t, e, l, current);
}

// Places the camera behind the target along the zone's z axis, halfway between the distance limits
// (6 for 4 and 8), dropping the previous view. Without a body in a zone nothing changes.
void SQorCamera::Snap()
{
    CPhBody* body = PhGetBody(target);
    CPhZone* zone = ZoneOf(body);
    if (body == nullptr || zone == nullptr)
        return;
    forward = {0.0f, 0.0f, 1.0f};
    side = {1.0f, 0.0f, 0.0f};
    up = {0.0f, 1.0f, 0.0f};
    const CVector3 l = body->centre;
    const CVector3 e = l - CVector3{0.0f, 0.0f, 1.0f} * (distance[0] + (distance[1] - distance[0]) / 2.0f);
    // Recorded so that the next TrackZoneMotion measures the zone's motion from this moment and
    // not from an older transform.
    zoneTransform = zone->transform.transform;
    Commit(l, e, l, zoneTransform);
}

// A live target without kFreeCamera gives the follow pose. kOrbitAnimation and kFixedPose matter
// only otherwise, where they choose the orbit pose over the free one.
void SQorCamera::GetPose(CVector3* position, CVector4* rotation) const
{
    if (PhGetBody(target) == nullptr || (flags & kFreeCamera) != 0)
    {
        const bool orbit = (flags & (kOrbitAnimation | kFixedPose)) != 0;
        *position = orbit ? orbitPosition : freePosition;
        *rotation = orbit ? orbitRotation : freeRotation;
        return;
    }
    *position = followPosition;
    *rotation = followRotation;
}

void SQorCamera::ApplyView(f32 seconds, f32 fovIn, f32 lag, SQorCameraView* node, SQorCameraView* listener)
{
    // Only both flags together stop the update; a free camera that is not frozen still updates.
    // Negative time counts as 0, since a negative value has no valid conversion to u64.
    if ((flags & (kFreeCamera | kFrozen)) != (kFreeCamera | kFrozen))
        Update(static_cast<u64>(std::max(0.0, static_cast<f64>(seconds) * 1.0e6)), lag);
    // The camera has already advanced by now, so a null node skips only the output.
    if (node == nullptr)
        return;
    const bool following = PhGetBody(target) != nullptr && (flags & kFreeCamera) == 0;
    GetPose(&node->position, &node->rotation);
    const f32 shown = following ? fovIn : fov;
    if (listener != nullptr)
    {
        listener->position = node->position;
        listener->rotation = node->rotation;
    }
    // Widens the angle for a 16:9 picture by scaling the tangent of its half, not the angle
    // itself: 60 degrees become about 91.5.
    node->fieldOfView = 2.0f * std::atan(std::tan(shown * 0.5f) * (16.0f / 9.0f));
    const bool followPlanes = (flags & (kOrbitAnimation | kFreeCamera)) == 0;
    f32 nearValue = followPlanes ? followNearPlane : nearPlane;
    // The third entry is the near plane to blend towards and turns the blend on when above zero;
    // the first two are the heights where it starts and ends. With 10, 30 and 5, a camera 20 above
    // or below the pivot is halfway, so a near plane of 1 becomes 3.
    if (nearBlend[2] > kShortest)
    {
        const f32 h = std::fabs(node->position.y - GetPivotWorld().y);
        const f32 span = nearBlend[1] - nearBlend[0];
        // An empty span switches at the start height instead of dividing by zero.
        const f32 f =
            span != 0.0f ? std::clamp((h - nearBlend[0]) / span, 0.0f, 1.0f) : (h >= nearBlend[0] ? 1.0f : 0.0f);
        nearValue = (1.0f - f) * nearValue + f * nearBlend[2];
    }
    node->nearPlane = nearValue;
    node->farPlane = followPlanes ? followFarPlane : farPlane;
    ++node->applied;
}
} // namespace NZyrEngine
