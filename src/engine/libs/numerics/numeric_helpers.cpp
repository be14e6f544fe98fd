/*
 * Maps an input to a ramp output in [0, 1] and offers small conversion helpers. CRamp keeps its
 * raw value between Evaluate calls; with accumulate set, each call adds to what RandomizeStart or
 * the previous call left there.
 */
#include "numerics/numeric_helpers.h"

#include "numerics/random.h"

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
// v clamped to [0, 1]; NaN gives 0.
f32 Saturate(f32 v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

i32 TruncateToI32(f32 v)
{
    if (std::isnan(v))
        return 0;
    // 2^31 is exact as a float and the largest i32 is not, hence >=; casting a value outside the
    // range would be undefined.
    if (v >= 2147483648.0f)
        return std::numeric_limits<i32>::max();
    if (v <= -2147483648.0f)
        return std::numeric_limits<i32>::min();
    return static_cast<i32>(v);
}
} // namespace

f32 CRamp::RandomizeStart()
{
    value = RandomInRange({startMin, startMax});
    return value;
}

f32 CRamp::Evaluate(f32 x)
{
    if (accumulate != 0)
        value = value + x * rate;
    else
        value = std::fmax((x - inMin) * rate / (inMax - inMin), 0.0f);
    // Beyond the 32-bit integer range (or for NaN) no fraction is left: f = 0 with an even count.
    i64 n = 0;
    f32 f = 0.0f;
    if (std::fabs(value) < 2147483648.0f)
    {
        n = static_cast<i64>(value);
        f = value - std::floor(value);
    }
    f32 result;
    switch (mode)
    {
    case kRepeat:
        result = f;
        break;
    case kPingPongOnce:
    case kPingPong:
        // Odd whole parts run backwards: value 1.25 gives n = 1, f = 0.25 and a result of 0.75.
        result = (n % 2 != 0) ? 1.0f - f : f;
        if (mode == kPingPongOnce && n >= 2)
            result = 0.0f;
        break;
    default:
        result = value;
        break;
    }
    output = Saturate(result);
    return output;
}

char* InitString256(char out[256], const char* source)
{
    u32 i = 0;
    if (source != nullptr)
    {
        for (; i < 255 && source[i] != '\0'; ++i)
            out[i] = source[i];
    }
    // Starts at 255 at the latest, so the last byte is zero even for a longer source.
    for (; i < 256; ++i)
        out[i] = '\0';
    return out;
}

i32* Float2ToInt2(i32 out[2], const f32 in[2])
{
    out[0] = TruncateToI32(in[0]);
    out[1] = TruncateToI32(in[1]);
    return out;
}

u32 IdentityU32(u32 value)
{
    return value;
}

i64 ReturnMinusOne()
{
    return -1;
}
} // namespace NZyrEngine
