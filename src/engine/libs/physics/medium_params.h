#pragma once

#include "base/types.h"
#include "numerics/random_motion.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// Positive infinity in single precision: empty and unbounded boxes.
inline constexpr f32 kPhInfinity = __builtin_huge_valf();

// The medium that bodies move through: densities of air and water, further
// medium values for the body code, and a gusting wind. The wind is a base
// direction and strength, swung about the vertical, pitched about the
// horizontal axis across it and scaled by a gust factor; three random
// animators (one update per Advance) give the swing and pitch angles in
// radians and the gust factor.
struct SPhMediumParams
{
    f32 airDensity = 1.2754f;
    f32 valueA = -0.3f;
    f32 valueB = 0.3f;
    f32 valueC = -kPhInfinity;
    f32 waterDensity = 1000.0f;
    f32 valueD = 0.0f;
    f32 valueE = 0.0f;
    // 0: no wind, the wind velocity is the constant flow.
    f32 windStrength = 0.0f;
    CVector3 windDirection = {0.70710677f, 0.0f, 0.70710677f};
    SFloatRange swingRange = {-0.7f, 0.7f};
    SFloatRange pitchRange = {-0.1f, 0.15f};
    f32 gustMin = 0.2f;
    f32 gustMax = 1.0f;
    // Multiplies every speed and acceleration bound of the animators.
    f32 timeScale = 1.0f;
    // Velocity returned while windStrength is 0.
    CVector3 flow = {0.0f, 0.0f, 0.0f};
    CRandomMotion swing;
    CRandomMotion pitch;
    CRandomMotion gust;

    // The defaults, with the animators built from them.
    SPhMediumParams() { BuildGusts(); }
    // Rebuilds the three animators from the current fields (start values 0, 0 and gustMin).
    void BuildGusts();
    // Advances the three animators one update each while windStrength is not 0 (a NaN counts as not 0) and the
    // calling thread has a random generator.
    void Advance();
    // The current wind velocity in units per second; the flow while windStrength is 0.
    CVector3 GetWindVelocity() const;
};
} // namespace NZyrEngine
