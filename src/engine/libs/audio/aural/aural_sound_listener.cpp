/*
 * Sends a scene node's position and axes to the sound engine as one of its listeners, easing them
 * after a camera cut. Activate claims a free listener index in the host's shared mask and
 * subscribes to the cut event; Deactivate undoes both. A cut rewinds the eased pose to the one of
 * the last update, and UpdateListener then moves it toward the node's pose until the frame count
 * runs out. Outside that time the world matrix is sent directly.
 */
#include "audio/aural/aural_sound_listener.h"

#include "audio/aural/aural_engine.h"
#include "audio/aural/aural_result.h"
#include "audio/sound_player.h"
#include "containers/named_event.h"
#include "numerics/interpolation.h"
#include "numerics/transform.h"
#include "os/frame_clock.h"

#include <cmath>

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAuralSoundListener)

namespace
{
// Times no longer than this, about 0.0000005 s, count as zero.
constexpr f32 kTiny = 0x1p-21f;
constexpr CSymbol64 kCameraCutEvent = ZYR_SYM("camera_cut");
constexpr CSymbol64 kCameraCutMessage = ZYR_SYM("SoundListenerCameraCut");

// The unit rotation of a world matrix (each axis row normalised) and its position.
void Decompose(const CMatrix34& world, CVector4* orientation, CVector3* position)
{
    CMatrix33 axes;
    for (u32 row = 0; row < 3; ++row)
    {
        const f32* r = world.m + 3 * row;
        const f32 length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        // A zero-length axis is copied as it is, which avoids a division by zero. Removing the
        // scale matters because the quaternion is built from a pure rotation.
        for (u32 c = 0; c < 3; ++c)
            axes.m[3 * row + c] = length > 0.0f ? r[c] / length : r[c];
    }
    QuatFromMatrix33(orientation, axes);
    const f32 n = std::sqrt(orientation->x * orientation->x + orientation->y * orientation->y +
                            orientation->z * orientation->z + orientation->w * orientation->w);
    if (n > 0.0f)
    {
        orientation->x /= n;
        orientation->y /= n;
        orientation->z /= n;
        orientation->w /= n;
    }
    *position = CVector3{world.m[9], world.m[10], world.m[11]};
}

CMatrix34 WorldMatrixOf(const CNode* node)
{
    CMatrix34 world;
    CTransform::ToMatrix34(&world, CNode3D::GetWorldTransform(node));
    return world;
}

f32 FrameSeconds()
{
    const CClock* clock = GetProcessClock();
    return clock ? clock->stepSeconds : 0.033f;
}
} // namespace

void SDampedVec3::Step(f32 dt)
{
    const f32 t = smoothTime;
    // Without a smoothing time the value jumps to its target and comes to rest, which also keeps
    // the division below from dividing by zero.
    if (std::fabs(t) <= kTiny)
    {
        current = target;
        velocity = CVector3{0.0f, 0.0f, 0.0f};
        return;
    }
    const f32 omega = 2.0f / t;
    if (std::fabs(dt) <= kTiny)
        return;
    const f32 e = 1.0f / std::exp(omega * dt);
    f32* c = &current.x;
    const f32* g = &target.x;
    f32* v = &velocity.x;
    // A critically damped spring, solved exactly for the step, so it approaches the target without
    // oscillating from rest. With smoothTime 0.2, dt 0.033, a distance of 1 and no velocity, omega
    // is 10, e about 0.719 and k 0.33; the distance becomes about 0.956 and the velocity about
    // -2.37. Both d and k are taken from the old state before either value is written.
    for (u32 i = 0; i < 3; ++i)
    {
        const f32 d = c[i] - g[i];
        const f32 k = (v[i] + omega * d) * dt;
        v[i] = (v[i] - omega * k) * e;
        c[i] = g[i] + (d + k) * e;
    }
}

AuListenerPosition AuralListenerFromMatrix(const CMatrix34& world, const CVector3& position)
{
    const f32* m = world.m;
    // The z axis row goes first, then the y axis row, then the position, each with x negated. The
    // position is a separate argument because it need not be the matrix's own.
    return AuListenerPosition{{-m[6], m[7], m[8]}, {-m[3], m[4], m[5]}, {-position.x, position.y, position.z}};
}

void CAuralSoundListener::Activate()
{
    CSoundListener::Activate();
    CAuralEngine* host = GetAuralEngine();
    if (m_index == -1 && host)
    {
        u32& mask = host->ListenerMask();
        // Takes the lowest free bit: a mask of binary 101 gives index 1 and becomes 111. With all
        // bits below kFixedIndex taken, m_index stays -1 and nothing is sent.
        for (i32 i = 0; i < kFixedIndex; ++i)
            if (!(mask & (1u << i)))
            {
                mask |= 1u << i;
                m_index = i;
                break;
            }
    }
    m_smoothingLeft = 0;
    if (CEventTable* events = GetEventTable())
        events->Subscribe(kCameraCutEvent, this, kCameraCutMessage.Value());
}

void CAuralSoundListener::HandleMessage(CEvent* /*event*/, const SEventMessage* /*message*/, u64 key)
{
    if (key != kCameraCutMessage.Value())
        return;
    // The player's camera-cut frame count; without a player the count stays.
    if (CSoundPlayer* player = GetCurrentSoundPlayer())
        OnCameraCut(static_cast<i32>(player->GetCameraCutFrames()));
    else
        OnCameraCut(m_smoothingLeft);
}

void CAuralSoundListener::Deactivate()
{
    if (CEventTable* events = GetEventTable())
        events->Unsubscribe(kCameraCutEvent, this, kCameraCutMessage.Value());
    if (m_index != -1)
    {
        CAuralEngine* host = GetAuralEngine();
        // The fixed index was never claimed in the mask, so there is no bit of it to give back.
        if (m_index < kFixedIndex && host)
            host->ListenerMask() &= ~(1u << m_index);
        m_index = -1;
    }
    CSoundListener::Deactivate();
}

void CAuralSoundListener::UseFixedIndex()
{
    // Calls the base Activate directly, so no mask bit is claimed and no camera-cut event is
    // subscribed.
    CSoundListener::Activate();
    m_index = kFixedIndex;
}

AuResult CAuralSoundListener::DisableSpatialization()
{
    return AU::SoundEngine::SetListenerSpatialization(static_cast<u32>(m_index), 0, 0, nullptr);
}

void CAuralSoundListener::OnCameraCut(i32 frames)
{
    m_smoothingLeft = frames;
    // The easing starts at rest from the pose of the last update; the next UpdateListener sets the
    // new targets. Six frames give a smoothing time of 0.198 s.
    m_position.current = m_position.target = m_lastPosition;
    m_position.velocity = CVector3{0.0f, 0.0f, 0.0f};
    m_orientation = m_orientationTarget = m_lastOrientation;
    m_orientationVelocity = CVector4{0.0f, 0.0f, 0.0f, 1.0f};
    m_position.smoothTime = m_orientationSmoothTime = static_cast<f32>(static_cast<u32>(frames)) * 0.033f;
}

void CAuralSoundListener::UpdateListener(f32 dt)
{
    CSoundListener::UpdateListener(dt);
    const CMatrix34 world = WorldMatrixOf(this);
    AuListenerPosition record;
    // The count runs down to -1, not 0, so a count of 2 gives three eased updates before the
    // matrix is sent directly again.
    if (m_smoothingLeft == -1)
        record = AuralListenerFromMatrix(world, *GetPosition());
    else
    {
        Decompose(world, &m_orientationTarget, &m_position.target);
        const f32 step = FrameSeconds();
        m_position.Step(step);
        QuatSmoothDamp(&m_orientation, m_orientationTarget, &m_orientationVelocity, m_orientationSmoothTime, step);
        --m_smoothingLeft;
        const f32 x = m_orientation.x, y = m_orientation.y, z = m_orientation.z, w = m_orientation.w;
        const CVector3& c = m_position.current;
        // These are the z and y axis rows of the rotation matrix of the unit quaternion, with x
        // negated as in AuralListenerFromMatrix. The identity gives (0, 0, 1) and (0, 1, 0).
        record = AuListenerPosition{{-(2 * x * z + 2 * w * y), 2 * y * z - 2 * w * x, 1 - 2 * (x * x + y * y)},
                                    {-(2 * x * y - 2 * w * z), 1 - 2 * (z * z + x * x), 2 * w * x + 2 * y * z},
                                    {-c.x, c.y, c.z}};
    }
    // A listener without an index has no place in the sound engine: nothing is sent.
    if (m_index != -1 && AU::SoundEngine::IsInitialized())
        ZYR_AURAL_REPORT(AU::SoundEngine::SetListenerPosition(record, static_cast<u32>(m_index)));
    // Stored last, and from the node's matrix rather than the eased pose, so a later cut starts
    // from where the node was at this update.
    Decompose(world, &m_lastOrientation, &m_lastPosition);
}
} // namespace NZyrEngine
