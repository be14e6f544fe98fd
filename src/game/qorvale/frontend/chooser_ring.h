// The chooser's settings, its camera and the ring its forms stand on. Settings are read from the environment's
// client configuration under the chooser's prefix ("chooser|<stage>|"); angles there are in degrees, times in
// seconds. The ring lies in the plane of axes 0 and 2 and passes through the configured focus, where the slot at
// angle 0 stands; its radius is slot count x arc length / 2 pi. With no slots or an arc length of 0 the radius is
// 0 and the ring stays still: every form stands at the focus.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

#include <string>

namespace NZyrEngine
{
class CJson;

// The match phases the chooser looks at.
enum EQorChooserPhase : i32
{
    kChooserPhaseNone = 0,
    kChooserPhaseChooser = 2,
    kChooserPhaseTransition = 3,
    kChooserPhasePreshow = 4,
    kChooserPhaseRound = 5,
    kChooserPhaseAwards = 8,
};

// True when a phase reads the "_show" variants of the settings: above 2, except awards.
bool ChooserPhaseUsesShowKeys(i32 phase);

// One step of a critically damped spring on each component of a vector (see SmoothCriticallyDamped).
void SmoothVectorCriticallyDamped(CVector3* value, CVector3* velocity, const CVector3& target, f32 dt, f32 smoothTime);

// The number at path: an integer or a real (0 when there is none or json is null).
f32 ReadJsonNumber(const CJson* json, const char* path);

// v scaled to unit length; zero when its length is at most 2^-23.
CVector3 NormaliseOrZero(const CVector3& v);

// The value of a ramp [x0, y0, x1, y1] at x: y0 below x0, y1 above x1, linear between; a ramp with x0 = x1 gives y1
// from x0 on.
f32 EvaluateRamp(const f32 ramp[4], f32 x);

// The chooser's reads of its settings. Reals and integers are both taken as numbers; a missing one is 0.
class CQorChooserSettings
{
public:
    // config is not owned and may be null (every setting 0); prefix ends with '|'.
    CQorChooserSettings(const CJson* config, const char* prefix);
    // The phase that decides whether the "_show" variants are read.
    void SetPhase(i32 phase) { m_phase = phase; }
    i32 GetPhase() const { return m_phase; }
    // A setting under the phase rule (key + "_show" in phases that use them); keys ending in "_sel" always plain.
    f32 Read(const char* key) const;
    // Element index of an array setting under the same rule (key[_show][index]).
    f32 ReadElement(const char* key, u64 index) const;
    // A setting read as written.
    f32 ReadPlain(const char* key) const;
    f32 ReadPlainElement(const char* key, u64 index) const;
    // The preshow settings, under the further prefix "preshow|".
    f32 ReadPreshow(const char* key) const;
    f32 ReadPreshowPlain(const char* key) const;
    f32 ReadPreshowElement(const char* key, u64 index) const;
    // A preshow ramp setting evaluated at x.
    f32 ReadPreshowRamp(const char* key, f32 x) const;
    // The key a phase-rule read looks up (without the prefix).
    std::string ResolveKey(const char* key) const;

private:
    // The number at prefix + group + key (+ "_show" under the phase rule) (+ "[index]" for index >= 0).
    f32 Lookup(const char* group, const char* key, bool phaseRule, i64 index) const;

    const CJson* m_config;
    std::string m_prefix;
    i32 m_phase = kChooserPhaseNone;
};

// The chooser camera: where it looks from and with which lens.
struct SQorChooserCamera
{
    f32 blend = 0.0f;
    f32 blendVelocity = 0.0f;
    f32 fieldOfView = 0.0f; // radians
    f32 nearPlane = 0.0f;
    f32 farPlane = 0.0f;
    f32 distance = 0.0f;
    f32 pitch = 0.0f; // degrees
    CVector3 focus = {0.0f, 0.0f, 0.0f};
    CVector3 direction = {0.0f, 0.0f, 1.0f};
    CVector3 position = {0.0f, 0.0f, 0.0f};
    f32 orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f}; // x, y, z, w
};

// The yaw-then-pitch rotation (radians) as a quaternion (x, y, z, w).
void QuatFromYawPitch(f32 pitch, f32 yaw, f32 out[4]);
// The camera of one frame: blends toward the selected view when chosen outside the preshow, then places the
// camera distance behind the focus along the view direction.
void UpdateChooserCamera(SQorChooserCamera* camera, const CQorChooserSettings& settings, bool chosen, f32 dt);

// The ring of form slots and its motion.
struct SQorChooserRing
{
    CVector3 axes[3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    CVector3 configuredFocus = {0.0f, 0.0f, 0.0f};
    CVector3 centre = {0.0f, 0.0f, 0.0f};
    f32 arcLength = 0.0f;
    f32 radius = 0.0f;
    f32 angle = 0.0f; // radians in [-pi, pi)
    f32 angularVelocity = 0.0f;
    f32 constraintRadius = 0.0f;
    f32 constraintVelocity = 0.0f;
};

// Wraps an angle into [-pi, pi).
f32 WrapChooserAngle(f32 angle);
// The ring's frame for this frame: axes from the camera direction, radius from the slot count, the centre.
void UpdateChooserRingFrame(SQorChooserRing* ring, const CVector3& viewDirection, const CQorChooserSettings& settings,
                            u64 slotCount);
// Where slot index stands, pushed back by its away blend; the centre for an index outside the slots or a ring of
// fewer than 2 slots.
CVector3 GetChooserRingPosition(const SQorChooserRing& ring, const CQorChooserSettings& settings, u64 index,
                                u64 slotCount, f32 awayBlend);
// Turns the ring the short way toward the selected slot, at most "move_speed" along the arc per second, and
// opens or closes the constraint radius (0 while the ring turns fast, in the later phases, or just after a
// move). minMoveTime is the smaller of the two times since the last move.
void UpdateChooserRing(SQorChooserRing* ring, const CQorChooserSettings& settings, u64 selected, u64 slotCount,
                       bool chosen, f32 minMoveTime, f32 dt);
} // namespace NZyrEngine
