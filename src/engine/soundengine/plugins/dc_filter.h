#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// A one-pole DC blocker, y[n] = a x[n] - a x[n-1] + p y[n-1] for an input gain a and a pole p = 1 - 2 pi fc / fs
// just below 1. The state keeps the scaled previous input and the previous output.
struct CAuDcFilter
{
    f32 previousInput = 0.0f;
    f32 previousOutput = 0.0f;
    f32 pole = 0.0f;

    // The pole of a cut-off of cutoffHz at sampleRate.
    void SetCutoff(f32 cutoffHz, f32 sampleRate) { pole = 1.0f - 6.2831855f * cutoffHz / sampleRate; }
    // Forgets the signal.
    void Reset()
    {
        previousInput = 0.0f;
        previousOutput = 0.0f;
    }
    // Filters count samples in place with input gain gain.
    void Process(f32* samples, u32 count, f32 gain)
    {
        f32 xp = previousInput, yp = previousOutput;
        for (u32 i = 0; i < count; ++i)
        {
            const f32 x = gain * samples[i];
            yp = x - xp + pole * yp;
            xp = x;
            samples[i] = yp;
        }
        previousInput = xp;
        previousOutput = yp;
    }
    // Filters count samples in place with unity input gain.
    void ProcessUnity(f32* samples, u32 count) { Process(samples, count, 1.0f); }
};
} // namespace NZyrEngine
