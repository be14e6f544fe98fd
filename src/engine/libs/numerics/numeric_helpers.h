#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Turns a time or another input into a parameter in [0, 1] with clamp, repeat and ping-pong modes.
class CRamp
{
public:
    static constexpr i32 kClamp = 0;
    static constexpr i32 kRepeat = 1;
    static constexpr i32 kPingPongOnce = 2;
    static constexpr i32 kPingPong = 3;

    // 0 clamp, 1 repeat, 2 ping-pong once, 3 ping-pong; other values clamp.
    i32 mode = kClamp;
    // Non-zero: the input is a rate integrated into value; zero: the input is mapped from [inMin, inMax].
    u32 accumulate = 0;
    f32 inMin = 0.0f;
    f32 inMax = 1.0f;
    // Range of the random start value.
    f32 startMin = 0.0f;
    f32 startMax = 0.0f;
    // Scale of the input.
    f32 rate = 1.0f;
    // The raw value before wrapping.
    f32 value = 0.0f;
    // The last result, in [0, 1].
    f32 output = 0.0f;

    // Sets value to a random start in [startMin, startMax) from the calling thread's generator; returns it.
    f32 RandomizeStart();
    // Advances or maps the value by input x and returns the wrapped, clamped output in [0, 1].
    f32 Evaluate(f32 x);
};

// A zero-filled fixed string of capacity 256 (at most 255 characters) from a C string (null gives all zeros).
char* InitString256(char out[256], const char* source);
// Converts two floats to integers by truncation towards zero (saturating; NaN gives 0).
i32* Float2ToInt2(i32 out[2], const f32 in[2]);
// Returns its argument.
u32 IdentityU32(u32 value);
// Returns −1.
i64 ReturnMinusOne();
} // namespace NZyrEngine
