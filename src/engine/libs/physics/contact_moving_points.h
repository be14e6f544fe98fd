#pragma once

#include "physics/contact_records.h"
#include "physics/ph_body.h"

namespace NZyrEngine
{
// Particle i of body over the step: from its sweep start to its position.
inline SPhMovingPoint PhMovingPoint(const CPhBody& body, u32 i) { return {body.sweepStart[i], body.positions[i]}; }

// Particle particle of a and corners[0..2] of b over the step, in the quick reject's order.
inline void PhMovingPoints(const CPhBody& a, u32 particle, const CPhBody& b, const u32* corners,
                           SPhMovingPoint (&out)[4])
{
    out[0] = PhMovingPoint(a, particle);
    for (u32 k = 0; k < 3; ++k)
        out[k + 1] = PhMovingPoint(b, corners[k]);
}

// Inline where the batch evaluation and the sweeps gather a record's four moving points: eight reads through the
// bodies' particle arrays, cheaper than the call around them.
inline void SPhParticleTriangleContact::GetMovingPoints(SPhMovingPoint (&out)[4]) const
{
    PhMovingPoints(*bodyA, particleIndex, *bodyB, triangleVertices, out);
}
} // namespace NZyrEngine
