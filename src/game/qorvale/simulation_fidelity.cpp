#include "game/qorvale/simulation_fidelity.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
f32 Clamp01(f32 x)
{
    return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
}
} // namespace

void StepSimulationFidelity(const SQorFidelityInputs& inputs, SQorFidelity* fidelity)
{
    if (std::isfinite(inputs.forced))
    {
        fidelity->value = Clamp01(inputs.forced);
        fidelity->velocity = 0.0f;
        return;
    }
    if (!inputs.dynamic)
    {
        fidelity->value = 1.0f;
        fidelity->velocity = 0.0f;
        return;
    }
    const f32 seconds = inputs.seconds;
    const f32 target = seconds > 1.0f / inputs.floorFps ? 0.0f : 1.0f;
    const f32 duration = inputs.duration;
    f32 next = fidelity->value;
    if (std::fabs(duration) <= kFidelityEpsilon)
    {
        fidelity->velocity = 0.0f;
        next = target;
    }
    else if (std::fabs(seconds) > kFidelityEpsilon)
    {
        const f32 w = 2.0f / duration;
        const f32 d = fidelity->value - target;
        const f32 e = std::exp(w * seconds);
        const f32 s = (d * w + fidelity->velocity) * seconds;
        fidelity->velocity = (fidelity->velocity - s * w) / e;
        next = (d + s) / e + target;
        // A step that overflowed (a duration near the band around 0) has reached its target.
        if (std::isnan(next) || std::isnan(fidelity->velocity))
        {
            next = target;
            fidelity->velocity = 0.0f;
        }
    }
    const f32 clamped = Clamp01(next);
    if (clamped != next)
        fidelity->velocity = 0.0f;
    fidelity->value = clamped;
}

f32 SystemMarginScale(f32 safeAreaFactor)
{
    const f32 span = safeAreaFactor - 1.0f;
    // Without a safe area the quotient is 0 / 0: the scale is 0 by definition, not by how a NaN clamps.
    if (!(std::fabs(span) > 0.0f))
        return 0.0f;
    return Clamp01(span / span);
}
} // namespace NZyrEngine
