/*
 * Turns the medium's wind settings into a wind vector that varies over time. BuildGusts sets up
 * three random animators, Advance steps them, and GetWindVelocity reads their current values
 * without changing them. The scaled speed and acceleration bounds are worked out in BuildGusts, so
 * a new timeScale takes effect when it is run again.
 */
#include "physics/medium_params.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Below this length the wind has no horizontal axis of its own to pitch about.
constexpr f32 kAxisEpsilon = 1.1920929e-7f;

CRandomMotion BuildMotion(f32 start, const SFloatRange& a, const SFloatRange& b, const SFloatRange& c, f32 speedLow,
                          f32 speedHigh, f32 accelLow, f32 accelHigh, f32 scale, i32 type, i32 alternate)
{
    CRandomMotion motion;
    motion.Init(start, a, b, c, {speedLow * scale, speedHigh * scale}, {accelLow * scale, accelHigh * scale}, type,
                alternate);
    return motion;
}

CVector3 RotateAbout(const CVector3& v, const CVector3& axis, f32 angle)
{
    CVector4 q;
    QuatFromAxisAngle(&q, angle, axis);
    CVector3 out;
    QuatRotateVector(&out, v, q);
    return out;
}
} // namespace

void SPhMediumParams::BuildGusts()
{
    const f32 s = timeScale;
    swing = BuildMotion(0.0f, swingRange, swingRange, swingRange, 0.005f, 0.4f, 0.00005f, 0.001f, s,
                        CRandomMotion::kTrapezoid, 1);
    pitch = BuildMotion(0.0f, pitchRange, pitchRange, pitchRange, 0.003f, 0.3f, 0.00004f, 0.0008f, s,
                        CRandomMotion::kTrapezoid, 1);
    // With the default limits 0.2 and 1.0 the span is 0.8, so the first range is 0.2 to 0.44 and
    // the third 0.6 to 1.0.
    const f32 span = gustMax - gustMin;
    gust = BuildMotion(gustMin, {gustMin, gustMin + 0.3f * span}, {0.0f, 0.0f}, {gustMax - 0.5f * span, gustMax},
                       0.005f, 0.4f, 0.00005f, 0.001f, s, CRandomMotion::kAccelerateWhenRising, 0);
    // The delays are set after BuildMotion because its result replaces the whole animator.
    gust.delayA = {20.0f, 90.0f};
    gust.delayC = {40.0f, 120.0f};
}

void SPhMediumParams::Advance()
{
    // The animators draw from the thread's generator: a thread without one holds them still.
    if (windStrength == 0.0f || GetThreadRandom() == nullptr)
        return;
    swing.Update();
    pitch.Update();
    gust.Update();
}

CVector3 SPhMediumParams::GetWindVelocity() const
{
    if (windStrength == 0.0f)
        return flow;
    // A vertical wind gives a zero cross product, so the x axis stands in and the division by
    // length is avoided.
    CVector3 axis = Cross(windDirection, {0.0f, 1.0f, 0.0f});
    const f32 length = Length(axis);
    axis = length < kAxisEpsilon ? CVector3{1.0f, 0.0f, 0.0f} : axis * (1.0f / length);
    const CVector3 v = windDirection * (windStrength * gust.current);
    // Pitch goes first, since its axis lies across the unswung direction.
    return RotateAbout(RotateAbout(v, axis, pitch.current), {0.0f, 1.0f, 0.0f}, swing.current);
}
} // namespace NZyrEngine
