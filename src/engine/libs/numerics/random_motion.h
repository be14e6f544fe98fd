#pragma once

#include "base/types.h"
#include "numerics/random.h"

namespace NZyrEngine
{
// Animates one float value back and forth between random targets with random
// speed and acceleration, drawing from the calling thread's generator. Times
// are in steps (one step per Update), speeds in value units per step and
// accelerations in value units per step².
class CRandomMotion
{
public:
    // Speed profiles of a move.
    static constexpr i32 kConstantSpeed = 0;
    static constexpr i32 kAccelerateThenCruise = 1;
    static constexpr i32 kCruiseThenDecelerate = 2;
    static constexpr i32 kTrapezoid = 3;
    static constexpr i32 kAccelerateWhenRising = 4;
    static constexpr i32 kDecelerateWhenRising = 5;

    SFloatRange rangeA = {0.0f, 0.0f};
    SFloatRange rangeB = {0.0f, 0.0f};
    SFloatRange rangeC = {0.0f, 0.0f};
    SFloatRange delayA = {0.0f, 0.0f};
    SFloatRange delayB = {0.0f, 0.0f};
    SFloatRange delayC = {0.0f, 0.0f};
    SFloatRange speedRange = {0.0f, 0.0f};
    SFloatRange accelRange = {0.0f, 0.0f};
    i32 motionType = kConstantSpeed;
    f32 elapsed = 0.0f;
    f32 start = 0.0f;
    f32 target = 0.0f;
    f32 current = 0.0f;
    f32 speed = 0.0f;
    f32 accel = 0.0f;
    f32 delay = 0.0f;
    i32 segmentsLeft = 0;
    f32 segmentTime = 0.0f;
    f32 segStart = 0.0f;
    f32 segEnd = 0.0f;
    f32 segSpeed = 0.0f;
    f32 segAccel = 0.0f;
    f32 stepTime = 0.0f;
    f32 stepsLeft = 0.0f;
    f32 peakSpeed = 0.0f;
    i32 alternate = 0;
    u8 phase = 0;

    // Starts at initialValue with the given target ranges, speed and acceleration ranges, profile (0-5) and
    // alternation flag; the delays are zero and the first phase follows from where the value lies.
    void Init(f32 initialValue, const SFloatRange& a, const SFloatRange& b, const SFloatRange& c,
              const SFloatRange& speeds, const SFloatRange& accels, i32 type, i32 alternateTargets);
    // One tick: counts a pending delay down by one step, otherwise runs Step.
    void Update();
    // Plans the next segment or move when the current one is done, then advances one step; the value is current.
    void Step();

private:
    void StartMove();
    void PlanNextSegment();
    void SetSegment(f32 end, f32 startSpeed, f32 acceleration);
    void AdvanceOneStep();
    // The profile of the current move with the direction-dependent types resolved (0-3, or -1 for none).
    i32 ResolvedProfile() const;
    f32 Direction() const { return target > start ? 1.0f : -1.0f; }
    f32 Midpoint() const { return start + (target - start) / 2.0f; }
};
} // namespace NZyrEngine
