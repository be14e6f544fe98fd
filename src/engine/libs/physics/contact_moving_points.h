#pragma once

#include "physics/contact_records.h"
#include "physics/ph_body.h"

namespace NZyrEngine
{
// Inline where the batch evaluation and the sweeps gather a record's four moving points: eight reads through the
// bodies' particle arrays, cheaper than the call around them.
inline void SPhParticleTriangleContact::GetMovingPoints(SPhMovingPoint (&out)[4]) const
{
    out[0] = {bodyA->sweepStart[particleIndex], bodyA->positions[particleIndex]};
    for (u32 k = 0; k < 3; ++k)
        out[k + 1] = {bodyB->sweepStart[triangleVertices[k]], bodyB->positions[triangleVertices[k]]};
}
} // namespace NZyrEngine
