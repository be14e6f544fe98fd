/*
 * Turns a raw stick position into eight control values. Normalising fills an SStick, the dead zone
 * then rewrites only its x and y, and the last step copies it out, so angle and magnitude still
 * describe the stick before the dead zone.
 */
#include "input/stick.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kAngleEpsilon = 1.1920929e-07f;
constexpr f32 kLengthEpsilon = 4.76837158203125e-07f;
constexpr f32 kTwoPi = 6.2831855f;

f32 SquareDeadZone(f32 d)
{
    return std::sqrt(d * d + d * d);
}
} // namespace

f32 XInputLeftDeadZone()
{
    static const f32 value = SquareDeadZone(0.239532470703125f);
    return value;
}

f32 XInputRightDeadZone()
{
    static const f32 value = SquareDeadZone(0.265167236328125f);
    return value;
}

f32 DirectInputDeadZone()
{
    static const f32 value = SquareDeadZone(0.2f);
    return value;
}

SStick NormaliseStick(f32 x, f32 y, SStickRange range)
{
    const f32 scale = 1.0f / (range.maximum - range.minimum);
    SStick stick;
    stick.x = (x - range.minimum) * scale * 2.0f - 1.0f;
    stick.y = (y - range.minimum) * scale * 2.0f - 1.0f;
    stick.angle = std::atan2(stick.y, stick.x);
    // Angles within the epsilon below 0 stay as they are, because adding a turn would round them
    // to a full 2 pi.
    if (stick.angle < -kAngleEpsilon)
        stick.angle += kTwoPi;
    stick.magnitude = std::sqrt(stick.x * stick.x + stick.y * stick.y);
    return stick;
}

void ApplyRadialDeadZone(SStick& stick, f32 deadZone)
{
    const f32 length = std::sqrt(stick.x * stick.x + stick.y * stick.y);
    if (length > deadZone + kLengthEpsilon)
    {
        // With a dead zone of 0.2, a length of 0.6 gives k = 0.5, the new length. A corner, 1.41
        // long, is clamped to length 1.
        const f32 k = std::clamp((length - deadZone) / (1.0f - deadZone), 0.0f, 1.0f);
        if (k > kLengthEpsilon)
        {
            stick.x = stick.x * k / length;
            stick.y = stick.y * k / length;
            return;
        }
    }
    stick.x = 0.0f;
    stick.y = 0.0f;
}

void FillStickControls(const SStick& stick, f32* out)
{
    out[0] = stick.x;
    out[1] = stick.y;
    out[2] = stick.angle;
    out[3] = stick.magnitude;
    out[4] = std::max(stick.x, 0.0f);
    out[5] = stick.x < 0.0f ? -stick.x : 0.0f;
    out[6] = std::max(stick.y, 0.0f);
    out[7] = stick.y < 0.0f ? -stick.y : 0.0f;
}
} // namespace NZyrEngine
