#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CPhZone;

// Plays the zone frame for a set of bodies of one zone: writes the zone's step values and each body's gravity,
// then runs the body phases of a step in order, each over the bodies with ParallelFor (one body per claim):
// frame start and prediction; integration and constraintIterations projection iterations; rest detection and
// interpolation to the frame fraction; finalisation. With one thread the results repeat bit for bit.
class CPhBodyStepHarness
{
public:
    // dt: the step (seconds); frameDt: the frame's requested step (seconds, at most dt).
    static void SetTimes(CPhZone* zone, f32 dt, f32 frameDt);
    // One step of the bodies with the given pool indices, under gravity (units per second squared, zone axes).
    static void Step(CPhZone* zone, const u32* bodies, u32 count, const CVector3& gravity);
};
} // namespace NZyrEngine
