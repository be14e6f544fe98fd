// The per-particle kernels of the collapse pass, which fits the root body's frame and blends every body toward its
// placed rest shape on each solver iteration. Particles are stored packed (x y z x y z ...), so that eight of them
// fill 24 floats; the wide kernels spread each rest component to the lanes of the packed floats it meets (x0 x0 x0
// x1 x1 x1 x2 x2 for the first eight, and so on), so that the packed positions are used as they lie.
//
// Each kernel has a portable form, a four-lane form and (on machines that run it) an eight-lane form, and all
// three give the same bits: the same operations in the same order for every float, and sums kept as four partial
// sums by particle index modulo 4, each added to in particle order.
#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The forms of the kernels.
enum class EQorLaneKernel : u8
{
    kPortable,
    kFourLanes,
    kEightLanes,
};
// True when this build and machine run kernel.
bool QorRunsLaneKernel(EQorLaneKernel kernel);
// The widest kernel this build and machine run.
EQorLaneKernel QorWidestLaneKernel();

// positions[i] := positions[i] keep + (rest[i] x scaled) for i < n, where scaled is the placement already
// multiplied by the blend weight, in QorPlacePoint's order of operations.
void QorBlendToward(CVector3* positions, const CVector3* rest, u64 n, const CMatrix34& scaled, f32 keep,
                    EQorLaneKernel kernel = QorWidestLaneKernel());

// The sums of the frame fit over the first n / 4 * 4 particles as partial sums by particle index modulo 4, each in
// particle order, with d = P[i] - o and r = rest[i]: partial[b][k] sums d_b, partial[3 + a][k] sums r_a and
// partial[6 + 3a + b][k] sums r_a d_b.
void QorFitPartials(const CVector3* P, const CVector3* rest, u64 n, const CVector3& o, f32 partial[15][4],
                    EQorLaneKernel kernel = QorWidestLaneKernel());
} // namespace NZyrEngine
