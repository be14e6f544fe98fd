/*
 * Places the lab's forms on a ring and turns that ring so the selected form comes to the front.
 * HandleInput changes the selection and edit state; UpdateForms then moves a speed-limited target
 * rotation towards the selection, lets the displayed rotation follow it smoothly and eases the
 * other blends; GetFormPosition turns the result into places. Geometry is worked out afresh from
 * the screen's values on each call, so changed values take effect at once. The two timers since
 * the last move link input with the constraint radius.
 */
#include "game/qorvale/frontend/lab_stage.h"

#include "game/qorvale/frontend/chooser_ring.h"

#include "game/qorvale/replay/replay_viewer_transport.h"
#include "numerics/interpolation.h"
#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kInfinity = std::numeric_limits<f32>::infinity();
constexpr f32 kDegToRad = kPi / 180.0f;
constexpr f32 kTinyLength = 1.1920929e-7f;
constexpr f32 kAxisThreshold = 0.2f;

CVector4 RotationAboutUp(f32 angle)
{
    CVector4 q;
    QuatFromAxisAngle(&q, angle, kUnitY);
    return q;
}

// The rotation angle of a unit quaternion in [0, 2 pi].
f32 QuatAngle(const CVector4& q)
{
    return 2.0f * std::acos(std::clamp(q.w, -1.0f, 1.0f));
}
} // namespace

f32 ReadLabReal(const CJson* lab, const char* key)
{
    return ReadJsonNumber(lab, key);
}

bool LabMouseRotates(bool editing, f32 mouseX, f32 viewportWidth)
{
    // With a viewport 1280 wide, the mouse must be right of 610 to rotate while editing.
    return !editing || mouseX > viewportWidth * 0.5f - 30.0f;
}

// Infinite timers let the first move in either direction pass the "move_delay" test at once.
CQorLabRing::CQorLabRing() : m_sinceRight(kInfinity), m_sinceLeft(kInfinity)
{
    ResetRing();
}

void CQorLabRing::ResetRing()
{
    m_target = kQuatIdentity;
    m_displayed = kQuatIdentity;
    m_angularVelocity = kQuatIdentity;
}

void CQorLabRing::SetFormCount(u64 count)
{
    m_requested = count;
    m_forms.clear();
    m_selected = 0;
}

void CQorLabRing::ArmPoseLock(const CJson* lab)
{
    m_poseLockBlend = 1.0f;
    m_poseLockVelocity = 0.0f;
    m_poseLockTimer = ReadLabReal(lab, "pollock");
}

void CQorLabRing::SetEditing(bool on, const CJson* lab, bool selectedPresent, IQorLabEvents* events)
{
    m_editing = on;
    if (on && lab != nullptr)
        ArmPoseLock(lab);
    if (!selectedPresent)
        return;
    events->Post(on ? "events|lab|chosen" : "events|lab|unchosen", -1);
    events->Post(on ? "events|player|chooser|select_form" : "events|player|chooser|deselect_form",
                 static_cast<i64>(m_selected));
}

// The return value reports a change of selection, not of edit state. Entering or leaving edit mode
// returns early, so that call neither advances the move timers nor posts the front event.
bool CQorLabRing::HandleInput(const SQorLabInput& input, const CJson* lab, i64 purchaseState, f32 dt,
                              bool selectedPresent, IQorLabEvents* events)
{
    if (input.editPressed)
    {
        if (!m_editing)
        {
            SetEditing(true, lab, selectedPresent, events);
            return false;
        }
    }
    else if (input.goBackPressed)
    {
        if (m_editing && purchaseState <= 0)
        {
            SetEditing(false, lab, selectedPresent, events);
            return false;
        }
    }
    else if (input.resetPressed)
    {
        ArmPoseLock(lab);
    }
    m_sinceRight += dt;
    m_sinceLeft += dt;
    bool moved = false;
    const u64 n = m_forms.size();
    if (n > 0 && !m_editing && selectedPresent)
    {
        const bool right = input.nextPressed || input.formAxis > kAxisThreshold;
        const bool left = input.previousPressed || input.formAxis < -kAxisThreshold;
        const f32 delay = ReadLabReal(lab, "move_delay");
        const u64 previous = m_selected;
        const char* event = nullptr;
        if (right && delay < m_sinceRight)
        {
            // Clearing this direction's timer makes a held input repeat only after "move_delay",
            // while infinity in the other lets a reversal act at once. The index wraps: with 5
            // forms, 4 goes to 0.
            m_selected = (m_selected + 1) % n;
            m_sinceRight = 0.0f;
            m_sinceLeft = kInfinity;
            event = "events|lab|right";
        }
        else if (left && delay < m_sinceLeft)
        {
            // n is added before subtracting because the index is unsigned: with 5 forms, 0 becomes
            // 4.
            m_selected = (m_selected + n - 1) % n;
            m_sinceRight = kInfinity;
            m_sinceLeft = 0.0f;
            event = "events|lab|left";
        }
        if (event != nullptr)
        {
            moved = true;
            events->Post(event, static_cast<i64>(previous));
            events->EndAnimations(previous);
            events->Post("events|player|chooser|leave_front", static_cast<i64>(m_selected));
        }
    }
    if (selectedPresent && m_selected < n)
        events->Post("events|player|chooser|enter_front", static_cast<i64>(m_selected));
    return moved;
}

SQorLabRingGeometry CQorLabRing::GetGeometry(const CJson* lab) const
{
    SQorLabRingGeometry g;
    g.focus = {ReadLabReal(lab, "cam_focus[0]"), ReadLabReal(lab, "cam_focus[1]"), ReadLabReal(lab, "cam_focus[2]")};
    CVector3 d = {ReadLabReal(lab, "distrib_dir[0]"), ReadLabReal(lab, "distrib_dir[1]"),
                  ReadLabReal(lab, "distrib_dir[2]")};
    const f32 length = Length(d);
    d = length <= kTinyLength ? kUnitZ : d * (1.0f / length);
    QuatRotateVector(&g.direction, d, RotationAboutUp(ReadLabReal(lab, "cam_orient") * kDegToRad));
    g.arcLength = ReadLabReal(lab, "distrib_arclen");
    // The forms' arcs add up to the circumference: 6 forms at arc length 2 give 12 / 2 pi, about
    // 1.91. The centre then lies one radius behind the focus, so the front of the ring meets it.
    g.radius = std::max(0.0f, static_cast<f32>(m_requested) * g.arcLength / kTwoPi);
    g.centre = g.focus - g.radius * g.direction;
    return g;
}

CVector3 CQorLabRing::GetFormPosition(const CJson* lab, u64 index, f32* angle) const
{
    const SQorLabRingGeometry g = GetGeometry(lab);
    const u64 n = m_requested;
    CVector4 q = m_displayed;
    if (n > 0)
        QuatMultiply(&q, m_displayed, RotationAboutUp(static_cast<f32>(index) * kTwoPi / static_cast<f32>(n)));
    if (angle != nullptr)
    {
        const f32 a = QuatAngle(q);
        *angle = a > kPi ? a - kTwoPi : a;
    }
    // The ring passes through the focus along the distribution direction; with no radius every form stands
    // there, in front.
    CVector3 r = g.radius * g.direction;
    QuatRotateVector(&r, r, q);
    // Depth on the ring, 1 at the focus, 0.5 at a quarter turn and 0 opposite; it mixes the near
    // and far away distances.
    const f32 front =
        g.radius > kTinyLength ? std::clamp((Dot(r, g.direction) + g.radius) / (2.0f * g.radius), 0.0f, 1.0f) : 1.0f;
    const f32 away = (1.0f - front) * ReadLabReal(lab, "away_distfar") + front * ReadLabReal(lab, "away_distnear");
    const f32 blend = index < m_forms.size() ? m_forms[index].awayBlend : 0.0f;
    return g.centre + r - g.direction * (blend * away);
}

CVector3 CQorLabRing::GetFormGoal(const CJson* lab, u64 index) const
{
    const CVector3 offset = {ReadLabReal(lab, "spawn_offset[0]"), ReadLabReal(lab, "spawn_offset[1]"),
                             ReadLabReal(lab, "spawn_offset[2]")};
    return index < m_requested ? GetFormPosition(lab, index) + offset : offset;
}

void CQorLabRing::UpdateForms(const CJson* lab, f32 dt)
{
    const u64 n = m_forms.size();
    if (n == 0)
        return;
    const SQorLabRingGeometry g = GetGeometry(lab);
    if (g.radius > kTinyLength)
    {
        // The ring has to turn by the rest of the circle to bring the selection round: of 5 forms,
        // selection 2 sits at 144 degrees, k is 3, and 216 more make a full turn.
        const u64 k = (n - m_selected % n) % n;
        const CVector4 goal = RotationAboutUp(static_cast<f32>(k) * kTwoPi / static_cast<f32>(n));
        CVector4 inverse;
        QuatInverse(m_target, &inverse);
        CVector4 delta;
        QuatMultiply(&delta, goal, inverse);
        // A quaternion and its negation are the same rotation; the one with positive w takes the
        // shorter way round.
        if (delta.w < 0.0f)
            delta = {-delta.x, -delta.y, -delta.z, -delta.w};
        QuatNormalize(&delta);
        const f32 angle = QuatAngle(delta);
        // "move_speed" is a distance along the ring per unit of time, so dividing by the radius
        // gives an angle: speed 4, radius 2 and dt 0.05 allow 0.1 radians. QuatPow cuts a longer
        // turn down to that limit.
        const f32 limit = std::fabs(ReadLabReal(lab, "move_speed") / g.radius * dt);
        if (angle > limit && angle > 0.0f)
            QuatPow(delta, &delta, limit / angle);
        QuatMultiply(&m_target, delta, m_target);
        QuatNormalize(&m_target);
        QuatSmoothDamp(&m_displayed, m_target, &m_angularVelocity, ReadLabReal(lab, "move_smooth"), dt);
        QuatNormalize(&m_displayed);
    }
    else
    {
        ResetRing();
    }
    const f32 speed = QuatAngle(m_angularVelocity);
    const f32 spin = speed > kPi ? kTwoPi - speed : speed;
    f32 radius = ReadLabReal(lab, "constraint_radius");
    // The radius eases towards 0 while the ring spins fast or, outside editing, while the last
    // move is more recent than "move_delay".
    if (ReadLabReal(lab, "constraint_maxspeed") < spin ||
        (!m_editing && ReadLabReal(lab, "move_delay") > std::min(m_sinceRight, m_sinceLeft)))
        radius = 0.0f;
    SmoothCriticallyDamped(&m_constraintRadius, &m_constraintVelocity, radius, dt,
                           ReadLabReal(lab, "constraint_smooth"));
    const f32 awaySmooth = ReadLabReal(lab, "away_smooth");
    for (u64 i = 0; i < n; ++i)
    {
        const f32 target = m_editing && i != m_selected ? 1.0f : 0.0f;
        SmoothCriticallyDamped(&m_forms[i].awayBlend, &m_forms[i].awayVelocity, target, dt, awaySmooth);
    }
    // Tested before the timer is reduced, so the blend starts to fall only on the call after the
    // one that runs the timer out.
    if (m_poseLockTimer <= 0.0f)
        SmoothCriticallyDamped(&m_poseLockBlend, &m_poseLockVelocity, 0.0f, dt, ReadLabReal(lab, "polsmooth"));
    m_poseLockTimer = std::max(0.0f, m_poseLockTimer - dt);
}
} // namespace NZyrEngine
