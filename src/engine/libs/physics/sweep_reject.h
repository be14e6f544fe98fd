#pragma once

#include "physics/sweep_tests.h"

namespace NZyrEngine
{
// A quick reject for the continuous point-triangle tests: true only when the moving point cannot come within the
// contact tolerance of the moving triangle at any time of the step, so that every point-triangle test at a time in
// [0, 1] (PhPointTriangleAtTime, and the contact records' tests, which do the same arithmetic) would fail.
//
// The test works in the frame of the triangle's first corner: over the step the point's offset from that corner
// stays on the segment between its offsets at the start and at the end, and the triangle's other corners stay on
// theirs, so the triangle at any time lies in the hull of the origin and those four offsets. The point is apart
// when, along one of four directions (the triangle's normal at the start and its three sides' normals in that
// plane), the point's segment and the hull are separated by more than the contact tolerance plus a margin that
// covers every rounding of the full tests and of this one (2^-18 of the largest coordinate per unit of the
// direction's 1-norm). It answers false whenever in doubt: for a coordinate that is not finite or lies beyond
// 2^20, and along a direction shorter than 2^-40 (a degenerate start triangle).
//
// The four directions are the four lanes of one vector computation (SSE2 where the build has it); the portable
// path computes the same lanes one at a time and gives the same answer bit for bit.
bool PhPointTriangleApart(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                          const SPhMovingPoint& t2);
bool PhPointTriangleApartPortable(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                                  const SPhMovingPoint& t2);

// Four of those rejects at once, lane k testing the point steps[k][0] against the triangle steps[k][1..3]: bit k
// of the answer is PhPointTriangleApart of lane k. Where the build has SSE2 each vector holds one coordinate of
// the four lanes, so every lane does the scalar path's arithmetic in its order and the answer is the same bit for
// bit; the portable form runs the lanes one at a time.
u32 PhPointTriangleApart4(const SPhMovingPoint (&steps)[4][4]);
u32 PhPointTriangleApart4Portable(const SPhMovingPoint (&steps)[4][4]);
// Eight of those rejects, lanes 0-3 from first and 4-7 from second: bit k is PhPointTriangleApart of lane k. Where
// the CPU has AVX (chosen at run time) one vector holds one coordinate of all eight lanes, each doing the scalar
// path's arithmetic in its order; otherwise two four-lane rejects. PhPointTriangleApart8Avx returns false (mask
// untouched) where AVX cannot run.
u32 PhPointTriangleApart8(const SPhMovingPoint (&first)[4][4], const SPhMovingPoint (&second)[4][4]);
bool PhPointTriangleApart8Avx(const SPhMovingPoint (&first)[4][4], const SPhMovingPoint (&second)[4][4], u32* mask);
} // namespace NZyrEngine
