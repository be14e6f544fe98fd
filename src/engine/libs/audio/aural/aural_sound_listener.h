#pragma once

#include "audio/sound_listener.h"
#include "engine/soundengine/core/sound_engine.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// A critically damped spring toward a target: current, target, velocity and the smooth time in seconds.
struct SDampedVec3
{
    CVector3 current{0.0f, 0.0f, 0.0f};
    CVector3 target{0.0f, 0.0f, 0.0f};
    CVector3 velocity{0.0f, 0.0f, 0.0f};
    f32 smoothTime = 0.0f;

    // One exact step of dt seconds: with omega = 2 / T and e = exp(-omega dt), per component d = current - target,
    // k = (velocity + omega d) dt, velocity = (velocity - omega k) e, current = target + (d + k) e. A smooth time of
    // (nearly) 0 lands on the target.
    void Step(f32 dt);
};

// The sound-engine listener record of a world matrix (rows: x axis, y axis, z axis, position) with x negated.
AuListenerPosition AuralListenerFromMatrix(const CMatrix34& world, const CVector3& position);

// The listener of the sound-engine back-end: it takes the lowest free index 0-6 from the host when activated
// (none left: -1, and nothing is sent), hands the sound engine its position and orientation every frame, and
// moves there smoothly on the first update after activation. The player's own listener takes index 7.
class CAuralSoundListener : public CSoundListener
{
    ZYR_PRESENCE_TYPE(CAuralSoundListener, CSoundListener, false, "CAuralSoundListener")

    // The player's own, non-spatialized listener index.
    static constexpr i32 kFixedIndex = 7;

    explicit CAuralSoundListener(const CPresenceInit& init = GetInit()) : CSoundListener(init) {}

    // Takes an index and follows the engine's "camera_cut" event.
    void Activate() override;
    void Deactivate() override;
    // A "camera_cut" restarts the smoothing from the last transform.
    void HandleMessage(CEvent* event, const SEventMessage* message, u64 key) override;
    i32 GetListenerIndex() override { return m_index; }
    void UpdateListener(f32 dt) override;

    // The generic activation with index 7, outside the host's set.
    void UseFixedIndex();
    // Tells the sound engine that this listener hears without spatialization.
    AuResult DisableSpatialization();
    // Restarts the smoothing from the last transform for the given number of frames (0: one smoothed update).
    void OnCameraCut(i32 frames);

    const SDampedVec3& PositionSmoother() const { return m_position; }
    // Updates still to smooth (-1: the listener follows its node directly).
    i32 SmoothingFramesLeft() const { return m_smoothingLeft; }

private:
    i32 m_index = -1;
    i32 m_smoothingLeft = 0;
    CVector4 m_lastOrientation{0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 m_lastPosition{0.0f, 0.0f, 0.0f};
    SDampedVec3 m_position;
    CVector4 m_orientation{0.0f, 0.0f, 0.0f, 1.0f};
    CVector4 m_orientationTarget{0.0f, 0.0f, 0.0f, 1.0f};
    CVector4 m_orientationVelocity{0.0f, 0.0f, 0.0f, 1.0f};
    f32 m_orientationSmoothTime = 0.0f;
};
} // namespace NZyrEngine
