#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Half-width of the band around 0 in which a duration or a frame time counts as zero: 2^-21 seconds.
constexpr f32 kFidelityEpsilon = 4.76837158e-7f;

// The simulation fidelity and its smoothing velocity: 1 is full per-frame work, 0 the coarsest level.
struct SQorFidelity
{
    f32 value = 1.0f;
    f32 velocity = 0.0f;
};

// What one frame's fidelity step reads.
struct SQorFidelityInputs
{
    f32 seconds = 0.0f;  // the frame's simulated time
    f32 forced = 0.0f;   // pinned fidelity when finite
    bool dynamic = true; // the graphics setting "dynamicsimulation"
    f32 duration = 0.0f; // the smoothing time T in seconds ("lod|duration")
    f32 floorFps = 0.0f; // frame rate below which the fidelity aims at 0
};

// Steps the fidelity by one frame: pinned to the forced value when it is finite; else, with dynamic simulation,
// moved towards 0 (the frame was slower than the floor) or 1 by a critically damped spring with time constant
// T / 2 (at once when T is about 0, unchanged when the frame time is about 0), clamped to [0, 1] with the
// velocity cleared when the clamp bit; else 1. The velocity is in fidelity per second.
void StepSimulationFidelity(const SQorFidelityInputs& inputs, SQorFidelity* fidelity);

// The system margin scale for the platform's safe-area factor s: (s - 1) / (s - 1) clamped to [0, 1], which is 0
// for s = 1 (no safe area) and 1 otherwise.
f32 SystemMarginScale(f32 safeAreaFactor);
} // namespace NZyrEngine
