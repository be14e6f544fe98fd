// The sixteen-lane forms of the collapse pass's kernels (qor_rest_lanes.h), for machines that run AVX-512: the
// same operations in the same order for every float as the portable forms, so the same bits. Called only where
// QorRunsLaneKernel(EQorLaneKernel::kSixteenLanes) holds.
#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// True when this build has the sixteen-lane forms and the machine runs them.
bool QorRunsSixteenLanes();

// positions[i] := positions[i] keep + (rest[i] x scaled) for every i < n (n >= 1), in QorPlacePoint's order; with
// weighted the target is (rest[i] x scaled) weight, the weight applied after the placement.
void QorBlendSixteenLanes(CVector3* positions, const CVector3* rest, u64 n, const CMatrix34& scaled, f32 keep,
                          bool weighted, f32 weight);

// The fit's partial sums over the first points (a multiple of 4, at least 4) particles, as QorFitPartials sets
// them: into partial (f32[15][4]), or with totals set into totals (f32[16]) added up as QorFitTotals does.
void QorFitSixteenLanes(const CVector3* P, const CVector3* rest, u64 points, const CVector3& o, f32* out, bool totals);
} // namespace NZyrEngine
