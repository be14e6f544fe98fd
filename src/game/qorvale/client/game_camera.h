// The game camera of one viewport. It places the view in one of four ways: following a physics body (a
// third-person orbit round the followed body turned by the camera's input, kept within a distance range and
// elevation limits, optionally swinging behind the body's motion), an orbit animation (a camera wandering on a
// sphere round a pivot, driven by three random animators or by input), a fixed pose, or a free camera (the viewer
// camera, which keeps its pose until its own controls are wired). Settings come from "camera|..." of the owner's
// configuration, read once at construction.
//
// The follow state is kept in the followed body's zone space (pivot, eye, look, axes) together with the zone
// placement at its last commit, so a moving zone (a platform) does not drag the camera: the stored points are
// carried to their same world places before each step. Angles are radians unless a name says degrees.
#pragma once

#include "base/types.h"
#include "engine/input_action_map.h"
#include "numerics/random_motion.h"
#include "numerics/transform.h"
#include "numerics/vector.h"
#include "physics/ph_item.h"

namespace NZyrEngine
{
class CInputDevice;
class CJson;
class CQorCommon;

// What the camera writes into a viewport's camera node: pose, lens (the 16:9 field of view) and clip planes.
struct SQorCameraView
{
    CVector3 position = {0.0f, 0.0f, 0.0f};
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    f32 fieldOfView = 0.0f;
    f32 nearPlane = 0.0f;
    f32 farPlane = 0.0f;
    // Times the view was applied to its viewport.
    u32 applied = 0;
};

struct SQorCamera
{
    // Flag bits.
    static constexpr u32 kOrbitAnimation = 1u << 0;
    static constexpr u32 kFixedPose = 1u << 1;
    static constexpr u32 kFreeCamera = 1u << 2;
    static constexpr u32 kInputDriven = 1u << 4;
    static constexpr u32 kBelowClipHeight = 1u << 5;
    static constexpr u32 kFrozen = 1u << 6;
    static constexpr u32 kAutoOrient = 1u << 7;
    static constexpr u32 kZoom = 1u << 9;
    static constexpr u32 kAxisLocked = 1u << 10;
    static constexpr u32 kLockedHorizontalMoves = 1u << 11;
    static constexpr u32 kLockedVerticalMoves = 1u << 12;
    static constexpr u32 kOneFrameRequest = 1u << 13;
    static constexpr u32 kInvertPitch = 1u << 14;
    static constexpr u32 kActionCount = 8;
    // Keys of the camera's input actions.
    enum EAction : u32
    {
        kZoomIn,
        kZoomOut,
        kResetZoom,
        kPitch,
        kYaw,
        kMousePitch,
        kMouseYaw,
        kCamReset
    };

    // A camera of owner's viewport with the settings of config.
    SQorCamera(CQorCommon* owner, u64 viewport, const CJson& config);

    // The action names, bound to the same-named controls of a device.
    static const char* ActionName(u32 index);
    // Adds device to the camera's map and binds the actions to its same-named controls.
    void AttachDevice(CInputDevice* device);
    // Re-reads the orbit animation's ranges and starts (after the pivot or the bases changed).
    void LoadOrbitAnimation(const CJson& config);
    // Advances the camera by seconds (unless a frozen free camera) and writes its pose, field of view (fov: the
    // follow mode's, radians) and planes into node, then the pose into listener (each when given).
    void ApplyView(f32 seconds, f32 fov, f32 lag, SQorCameraView* node, SQorCameraView* listener = nullptr);
    // One controller step of micros microseconds; the target point trails the body by its velocity × lag.
    void Update(u64 micros, f32 lag);
    // Seats the camera behind its target at the middle distance (only when the target resolves).
    void Snap();
    // The orbit pivot taken through the owner's level zone placement into world space.
    CVector3 GetPivotWorld() const;
    // The pose the view shows now: the follow pose, the orbit or fixed pose, or the free camera's.
    void GetPose(CVector3* position, CVector4* rotation) const;

    CQorCommon* owner;
    u64 viewportIndex;
    CVector4 freeRotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 freePosition = {0.0f, 0.0f, 0.0f};
    CVector4 orbitRotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 orbitPosition = {0.0f, 0.0f, 0.0f};
    CVector3 orbitPivot = {0.0f, 0.0f, 0.0f};
    f32 orbitRadiusBase = 80.0f;
    f32 orbitHeightBase = 0.0f;
    f32 nearBlend[3] = {}; // start height, end height, near value (0: off)
    f32 clipHeight = 0.0f;
    CRandomMotion radiusMotion;
    CRandomMotion azimuthMotion;   // horizontal angle, degrees
    CRandomMotion elevationMotion; // vertical angle, degrees
    f32 fov = 0.0f;
    f32 nearPlane = 0.0f;
    f32 followNearPlane = 0.0f;
    f32 farPlane = 0.0f;
    f32 followFarPlane = 0.0f;
    f32 spinSpeed = 0.0f;
    f32 elevationSpeed = 0.0f;
    f32 distance[2] = {};
    f32 elevation[2] = {};       // degrees above the plane: lowest, highest
    f32 elevationOffset[2] = {}; // degrees, added to the limits (the level's tilt)
    f32 lookatOffset[2] = {};
    f32 smoothing = 0.0f;
    f32 smoothedYaw = 0.0f;
    f32 smoothedPitch = 0.0f;
    f32 yawVelocity = 0.0f;
    f32 pitchVelocity = 0.0f;
    f32 distanceScale = 1.0f;
    f32 distanceScaleRange[2] = {1.0f, 1.0f};
    f32 distanceScaleSpeed = 0.0f;
    CVector3 followPoint = {0.0f, 0.0f, 0.0f};
    CVector3 followVelocity = {0.0f, 0.0f, 0.0f};
    f32 blendTime = 0.0f;
    f32 blendTimer = 0.0f;
    CInputActionMap input;
    CVector4 followRotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 followPosition = {0.0f, 0.0f, 0.0f};
    SPhItemHandle target;
    CVector3 pivot = {0.0f, 0.0f, 0.0f};
    CVector3 eye = {0.0f, 0.0f, 0.0f};
    CVector3 look = {0.0f, 0.0f, 0.0f};
    CTransformRTS zoneTransform;
    CVector4 orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 forward = {0.0f, 0.0f, 1.0f};
    CVector3 side = {1.0f, 0.0f, 0.0f};
    CVector3 up = {0.0f, 1.0f, 0.0f};
    f32 autoOrientThreshold = 0.0f;
    f32 autoOrientStrength = 0.0f;
    f32 autoOrientMaxSpeed = 0.0f;
    f32 autoOrientDeadFade = 0.0f;
    f32 autoOrientDeadZone = 0.0f;
    u32 flags = 0;

private:
    f32 Value(u32 action) const;
    void UpdateOrbitAnimation(f32 dt);
    // Carries the stored points with the zone's move since the last commit; the displacements.
    void TrackZoneMotion(const CTransformRTS& current, CVector3* dPivot, CVector3* dEye, CVector3* dLook);
    void AutoOrient(const CVector3& centre, const CTransformRTS& current, f32 dt, CVector3* dEye) const;
    // The rotation step round target T from the stored points P1 (pivot), P2 (eye), P3 (look): eye and look out.
    void Orbit(const CVector3& t, const CVector3& p1, const CVector3& p2, const CVector3& p3, f32 dt,
               const CTransformRTS& current, CVector3* eyeOut, CVector3* lookOut);
    void Commit(const CVector3& t, const CVector3& eyeIn, const CVector3& lookIn, const CTransformRTS& current);
};
} // namespace NZyrEngine
