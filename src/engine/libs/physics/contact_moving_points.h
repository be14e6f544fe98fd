#pragma once

#include "physics/contact_records.h"
#include "physics/ph_body.h"

namespace NZyrEngine
{
// Particle i of body over the step: from its sweep start to its position.
inline SPhMovingPoint PhMovingPoint(const CPhBody& body, u32 i) { return {body.sweepStart[i], body.positions[i]}; }

// Inline where the batch evaluation and the sweeps gather a record's four moving points: eight reads through the
// bodies' particle arrays, cheaper than the call around them.
inline void SPhParticleTriangleContact::GetMovingPoints(SPhMovingPoint (&out)[4]) const
{
    out[0] = PhMovingPoint(*bodyA, particleIndex);
    for (u32 k = 0; k < 3; ++k)
        out[k + 1] = PhMovingPoint(*bodyB, triangleVertices[k]);
}
} // namespace NZyrEngine
