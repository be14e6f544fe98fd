// The look-at camera of a player: a third-person camera that orbits the followed body at a yaw and a pitch turned
// by the camera's seven input actions, at a distance that depends on the pitch, pulled in when the level is in the
// way (a swept sphere against the zone's triangles), kept above a ground curve, kicked by sudden changes of the
// body's velocity and shaken by camera shakes. Its behaviour comes from named presets of the client configuration
// ("camera|look_at_camera|<name>|..."): the profile names two presets per mode ("spawn", "ground", "airnav",
// "nograv") and the player's growth level blends them; the blended values are eased toward by a critically damped
// spring of the profile's blend time. A bot's look-at camera reads the bot's device through the seven actions
// bound by name.
//
// Angles are radians (the configuration writes degrees), distances zone units, times seconds. The camera works in
// the followed body's zone space: `orientation` and `eye` are zone space (the aim frame reads them); the world
// pose (`worldRotation`, `worldPosition`) adds the zone's placement, the shakes and the momentum kick.
#pragma once

#include "base/types.h"
#include "engine/input_action_map.h"
#include "numerics/vector.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
class CInputDevice;
class CJson;
class CPhZone;
struct SQorCameraView;

// One camera shake: amplitudes along the camera's axes, the frequency at begin and end (Hz), the two envelope
// shapes (used clamped to 0-0.9999), the elapsed time and the duration (seconds).
struct SQorCameraShake
{
    f32 amplitude[3] = {};
    f32 frequencyBegin = 0.0f;
    f32 frequencyEnd = 0.0f;
    f32 amplitudeCurve[2] = {}; // [0]: the attack shape the camera reads
    f32 frequencyCurve[2] = {}; // [0]: the frequency-change shape the camera reads
    f32 elapsed = 0.0f;
    f32 duration = 0.0f;
};

// The blended and smoothed values of the camera, by index.
enum EQorLookAtParm : u32
{
    kLookDistanceLow,  // distance at pitch angle[0]
    kLookDistanceMid,  // distance at pitch 0
    kLookDistanceHigh, // distance at pitch angle[1]
    kLookRadius,
    kLookAngleLow,
    kLookAngleHigh,
    kLookOffsetSide,
    kLookOffsetUp,
    kLookSpeedYaw,
    kLookSpeedPitch,
    kLookBlendHeightTop,    // blendheight[0]: where the ground curve meets the identity
    kLookBlendHeightBottom, // blendheight[1]: below it the eye holds groundheight
    kLookGroundHeight,
    kLookMomentumThreshold,
    kLookMomentumScale,
    kLookMomentumMaxOffset,
    kLookSpringDuration,
    kLookParmCount
};

struct SQorLookAtCamera
{
    // Flag bits.
    static constexpr u32 kFirstSpawnOver = 1u << 0;
    static constexpr u32 kActive = 1u << 1;
    static constexpr u32 kInvertMousePitch = 1u << 2;
    static constexpr u32 kInvertStickPitch = 1u << 3;
    static constexpr u32 kSpawning = 1u << 4;
    static constexpr u32 kGravity = 1u << 5;
    static constexpr u32 kOnGround = 1u << 6;
    static constexpr u32 kResetToDefaultAngle = 1u << 7;
    static constexpr u32 kMomentumOn = 1u << 8;
    static constexpr u32 kActionCount = 7;
    // Keys of the seven input actions in the camera's map.
    enum EAction : u32
    {
        kAltFB,
        kAltLR,
        kStickPitch,
        kStickYaw,
        kMousePitch,
        kMouseYaw,
        kCamReset
    };

    // The camera's action names, each bound to the same-named control of a device.
    static const char* ActionName(u32 index);
    // Adds device to the camera's map and binds the seven actions to its same-named controls (keyed by symbol).
    void AttachDevice(CInputDevice* device);
    // Copies the profile name (at most 63 characters).
    void SetProfileName(const char* text);

    // One frame of dt seconds: shakes age, input turns the view, the presets of the mode are blended (blend 0-1)
    // and eased, the momentum springs, the eye is placed (pulled in against zone's triangles when zone is given)
    // and the world pose is built.
    void Update(f32 dt, CPhZone* zone, const CJson& config, f32 blend, bool spawning, bool gravity, bool onGround);
    // Looks along direction d (zone space): yaw from its horizontal part, pitch clamped into the angle limits.
    void LookAlong(const CVector3& d);
    // The first-spawn seating at spawn position p (zone space): looks toward the zone origin, then takes the
    // profile's first-spawn angle, distance, offsets and delay.
    void SeatFirstSpawn(const CJson& config, const CVector3& p);
    // The near-plane height blend: reference point (zone space), two values passed on, start and end height and
    // the near value (0: off).
    void SetNearBlend(const CVector3& point, f32 extra0, f32 extra1, f32 start, f32 end, f32 value);
    // The near plane of the current eye height above the blend's reference point.
    f32 NearPlane() const;
    // Writes the world pose, the field of view (as a 16:9 lens) and the planes into node, the pose first into
    // listener (each when given).
    void ApplyView(SQorCameraView* node, SQorCameraView* listener = nullptr) const;
    // The field of view (radians): fovScale × fovBase + fovOffset.
    f32 FieldOfView() const { return fovScale * fovBase + fovOffset; }
    // The fraction (0-1] of the sweep from pivot to eye that a sphere of radius travels before it first touches a
    // triangle of zone facing away from the sweep's start; 1 when nothing is in the way, when the zone refuses the
    // query or when the sweep is not finite or spans an absurd range.
    // categoryBits is the sweep's own collision category, excludeMask the categories it passes through.
    static f32 SweepPullIn(CPhZone* zone, const CVector3& from, const CVector3& to, f32 radius, u32 categoryBits,
                           u32 excludeMask);

    std::string profileName;
    CInputActionMap inputMap;
    u32 flags = 0;
    f32 sensitivity = 0.0f;
    f32 mouseScale[2] = {1.0f, 1.0f}; // yaw, pitch
    u32 collisionMask = 0;            // the pull-in sweep's collision category
    u32 collisionFilter = 0;          // categories the sweep passes through
    f32 nearPlane = 0.0f;
    f32 farPlane = 0.0f;
    f32 fovBase = 0.0f;
    CVector3 nearBlendPoint = {0.0f, 0.0f, 0.0f};
    f32 nearBlendExtra[2] = {};
    f32 nearBlend[3] = {}; // start height, end height, near value
    f32 current[kLookParmCount] = {};
    f32 target[kLookParmCount] = {};
    f32 velocity[kLookParmCount] = {};
    f32 groundCurve[4] = {}; // c3, c2, c1, c0
    CVector3 targetPosition = {0.0f, 0.0f, 0.0f};
    CVector3 targetVelocity = {0.0f, 0.0f, 0.0f};
    CVector3 previousVelocity = {0.0f, 0.0f, 0.0f};
    f32 yaw = 0.0f;
    f32 pitch = 0.0f;
    f32 distance = 0.0f;
    f32 distanceVelocity = 0.0f;
    f32 pullIn = 1.0f;
    f32 pullInRaw = 1.0f;
    f32 pullInVelocity = 0.0f;
    f32 delay = 0.0f;
    f32 radiusScale = 1.0f;
    f32 radiusOffset = 0.0f;
    f32 fovScale = 1.0f;
    f32 fovOffset = 0.0f;
    CVector3 momentumOffset = {0.0f, 0.0f, 0.0f};
    CVector3 momentumVelocity = {0.0f, 0.0f, 0.0f};
    CVector3 rayStart = {0.0f, 0.0f, 0.0f};
    CVector3 rayEnd = {0.0f, 0.0f, 0.0f};
    std::vector<SQorCameraShake> shakes;
    // The camera's rotation (x, y, z, w; its rows side, up, forward) and eye position, zone space.
    f32 orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    f32 eye[3] = {0.0f, 0.0f, 0.0f};
    // The world pose: the rotation (rows side, up, forward) and the final eye with shakes and momentum.
    CVector4 worldRotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 worldPosition = {0.0f, 0.0f, 0.0f};
    f32 scales[2] = {1.0f, 1.0f};
    CPhZone* zone = nullptr;

private:
    void ReadInput(const CJson& config, f32 dt);
    void BlendPresets(const CJson& config, f32 blend, bool spawning, bool gravity, bool onGround);
    void SmoothParameters(const CJson& config, f32 dt, bool spawning);
    void UpdateMomentum(f32 dt);
    void SolveGroundCurve();
    // The profile-level key "camera|look_at_camera|<profile>|<leaf>".
    std::string ProfileKey(const char* leaf) const;
};

// The envelope of a shake at time t (0-1) of shape s (0-0.9999): 0 at t = 0, s at t = s, 1 at t = 1, steeper
// the nearer s is to 1; clamped to [0, 1].
f32 QorShakeEnvelope(f32 t, f32 s);
} // namespace NZyrEngine
