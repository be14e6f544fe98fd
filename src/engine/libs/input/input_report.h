// Change reporting: a back-end keeps the last value it reported for every control of every device index it
// serves and, after reading a device, sends a change record for each control that moved by more than 2^-21.
#pragma once

#include "base/types.h"

#include <algorithm>

namespace NZyrEngine
{
// The smallest move that is reported.
constexpr f32 kInputChangeThreshold = 4.76837158203125e-07f;

// Sends {code, value, deviceIndex, control} through the process's change registry for each control whose value
// moved by more than kInputChangeThreshold from cache, and keeps the sent values in cache. Returns the number sent.
u32 ReportInputChanges(i32 code, u64 deviceIndex, const f32* values, f32* cache, u32 count);

// The kept values of Rows device indexes of Count controls each; all 0 at the start.
template <u32 Rows, u32 Count> struct SInputValueCache
{
    f32 values[Rows][Count] = {};
    void Clear() { std::fill(&values[0][0], &values[0][0] + Rows * Count, 0.0f); }
};
} // namespace NZyrEngine
