// The per-particle kernels of the collapse pass, which fits the root body's frame and blends every body toward its
// placed rest shape on each solver iteration. Particles are stored packed (x y z x y z ...), so that eight of them
// fill 24 floats; the wide kernels spread each rest component to the lanes of the packed floats it meets (x0 x0 x0
// x1 x1 x1 x2 x2 for the first eight, and so on), so that the packed positions are used as they lie.
//
// Each kernel has a portable form, a four-lane form and (on machines that run them) an eight-lane and a sixteen-lane
// form, and all give the same bits: the same operations in the same order for every float, and sums kept as four
// partial sums by particle index modulo 4, each added to in particle order.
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
    kSixteenLanes,
};
// True when this build and machine run kernel.
bool QorRunsLaneKernel(EQorLaneKernel kernel);
// The widest kernel this build and machine run.
EQorLaneKernel QorWidestLaneKernel();

// positions[i] := positions[i] keep + (rest[i] x scaled) for i < n, where scaled is the placement already
// multiplied by the blend weight, in QorPlacePoint's order of operations.
void QorBlendToward(CVector3* positions, const CVector3* rest, u64 n, const CMatrix34& scaled, f32 keep,
                    EQorLaneKernel kernel = QorWidestLaneKernel());

// QorBlendToward with the widest kernel, for a rest shape that holds still while the thread's CQorHeldRestScope
// lives: within one (where the eight-lane kernel is the widest) the rest spread is read from the thread's kept lane
// form of rest, compared with the rest bits once in the scope. The same bits either way.
void QorBlendTowardHeld(CVector3* positions, const CVector3* rest, u64 n, const CMatrix34& scaled, f32 keep);

// positions[i] := positions[i] keep + (rest[i] x placement) weight for i < n, the placement in QorPlacePoint's order
// and the weight applied after it. The eight-lane form takes every group of four and the sixteen-lane form every
// particle; the other forms are the portable one (the callers' four-lane loops keep their own).
void QorBlendPlacedToward(CVector3* positions, const CVector3* rest, u64 n, const CMatrix34& placement, f32 keep,
                          f32 weight, EQorLaneKernel kernel = QorWidestLaneKernel());

// The sums of the frame fit over the first n / 4 * 4 particles as partial sums by particle index modulo 4, each in
// particle order, with d = P[i] - o and r = rest[i]: partial[b][k] sums d_b, partial[3 + a][k] sums r_a and
// partial[6 + 3a + b][k] sums r_a d_b.
//
// With kept (QorKeptFitFloats(n) floats made by QorKeepFitLanes) the eight-lane form reads the spread rest and
// the sums of the rest positions from it, having compared the rest bits with those it was kept from (once per
// CQorHeldRestScope, when the call is made within one); when some differ, the form is kept again from the rest
// first. The same bits either way. The sixteen-lane form reads no kept
// form (it spreads the rest as it goes, in fewer instructions than the eight-lane form reading one).
void QorFitPartials(const CVector3* P, const CVector3* rest, u64 n, const CVector3& o, f32 partial[15][4],
                    EQorLaneKernel kernel = QorWidestLaneKernel(), f32* kept = nullptr);
// QorFitPartials' sums added up: totals[s] = (partial[s][0] + partial[s][1]) + (partial[s][2] + partial[s][3]) for
// s < 15 (totals[15] is scratch), in fewer instructions where the kept form is read.
void QorFitTotals(const CVector3* P, const CVector3* rest, u64 n, const CVector3& o, f32 totals[16],
                  EQorLaneKernel kernel = QorWidestLaneKernel(), f32* kept = nullptr);

// The floats of the fit's kept lane form of n rest positions: the rest floats of each whole group of eight (and of
// a last group of four) with their spread vectors, and the sums of the rest positions over those groups; 0 when
// there is no group of four or the eight-lane form is not built.
u64 QorKeptFitFloats(u64 n);
// kept := the fit's lane form of rest[0..n); nothing where the machine does not run the eight-lane form (which alone
// reads it).
void QorKeepFitLanes(f32* kept, const CVector3* rest, u64 n);
// While one lives on a thread, its owner promises that no rest positions the fit reads there change (nor are
// freed): a kept form compared with its rest bits once within the scope is then read without the comparison (the
// same sums, with fewer instructions). A scope opened within another joins it; each outermost scope has a stamp of
// its own, unique across threads, unless it is handed one to share (the blocks of one job on every thread).
class CQorHeldRestScope
{
public:
    // Joins the calling thread's open scope, or opens one with a new stamp.
    CQorHeldRestScope();
    // Opens a scope with stamp (from QorNewHeldRestStamp): forms compared under it are read without comparing in
    // every scope opened with it.
    explicit CQorHeldRestScope(u64 stamp);
    // Closes it, returning to the scope it was opened in (if any).
    ~CQorHeldRestScope();
    CQorHeldRestScope(const CQorHeldRestScope&) = delete;
    CQorHeldRestScope& operator=(const CQorHeldRestScope&) = delete;

private:
    u64 m_outer;
};
// A stamp no scope has had, for scopes that share their comparisons.
u64 QorNewHeldRestStamp();

// The calling thread's fit lane form of rest[0..n), made on first use and kept for later calls on the thread, so
// that the bodies that share a rest shape (every character made from one asset) share one form, which stays in the
// core's caches; null when there is none (no group of four, a form past the thread's room, or the eight-lane form
// not run). The pointer holds until the thread's next call. Which rest positions a form was made from is told by
// pointer and count alone: the fit compares the rest bits with those kept, so a form made from other positions at
// the same place only costs its making again. Made wherever the eight-lane form runs, also where a wider one is the
// widest.
f32* QorThreadKeptFitLanes(const CVector3* rest, u64 n);
} // namespace NZyrEngine
