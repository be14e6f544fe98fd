// Rest shapes kept in spread form for the collapse pass, which fits the root body's frame and blends every body
// toward its placed rest shape on each solver iteration. Particles are stored packed (x y z x y z ...), so four of
// them fill three vectors, each lane holding one component of one particle. The spread form holds, for each group
// of four rest points and each of those three vectors, the x, the y and the z of the point each lane belongs to:
// the packed positions then meet their rest points lane for lane, with no shuffling per pass. It is built once and
// kept while the rest shape stays the same.
//
// Each kernel has a portable form, a four-lane form and (on machines that run it) an eight-lane form that give the
// same bits: the same operations in the same order for every float, and sums kept as four partial sums by particle
// index modulo 4, each added to in particle order.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// Points in a group of the spread form.
constexpr u64 kQorSpreadPoints = 8;

// One group of eight rest points in spread form: f[c * 24 + j] is component c of the point that packed float j
// belongs to (point j / 3).
struct alignas(32) SQorSpreadGroup
{
    f32 f[72];
};

// The spread form of p[0..7].
void QorSpreadGroupOf(const CVector3* p, SQorSpreadGroup* out);

// The kernels that read the spread form.
enum class EQorSpreadKernel : u8
{
    kPortable,
    kFourLanes,
    kEightLanes,
};
// True when this build and machine run kernel.
bool QorRunsSpreadKernel(EQorSpreadKernel kernel);
// The widest kernel this build and machine run.
EQorSpreadKernel QorWidestSpreadKernel();

// positions[i] := positions[i] keep + (rest[i] x scaled) for the first `points` points (a multiple of 4), where
// scaled is the placement already multiplied by the blend weight, in QorPlacePoint's order of operations.
void QorBlendTowardPortable(CVector3* positions, const CVector3* rest, u64 points, const CMatrix34& scaled, f32 keep);
// The same for the first groups * 8 points read from their spread form, by kernel (one this machine runs).
void QorBlendTowardSpread(CVector3* positions, const SQorSpreadGroup* spread, u64 groups, const CMatrix34& scaled,
                          f32 keep, EQorSpreadKernel kernel = QorWidestSpreadKernel());

// Adds the frame fit's terms of the first `points` particles (a multiple of 4) to partial, with d = P[i] - o and
// r = rest[i], partial sum k taking the particles i = k mod 4 in order: partial[b][k] sums d_b and
// partial[3 + 3a + b][k] sums r_a d_b.
void QorFitPartialsPortable(const CVector3* P, const CVector3* rest, u64 points, const CVector3& o,
                            f32 partial[12][4]);
// QorFitPartialsPortable four particles a lane where the build has lanes (the same bits).
void QorFitPartialsAdd(const CVector3* P, const CVector3* rest, u64 points, const CVector3& o, f32 partial[12][4]);
// The partial sums of the first groups * 8 particles (set, not added to) with the rest points read from their
// spread form, by kernel.
void QorFitPartialsSpread(const CVector3* P, const SQorSpreadGroup* spread, u64 groups, const CVector3& o,
                          f32 partial[12][4], EQorSpreadKernel kernel = QorWidestSpreadKernel());

// The spread forms of the rest shapes a collapse pass uses, one per key, each made again when its rest shape's
// address, count or contents change.
class CQorSpreadRest
{
public:
    // Most points kept over all keys; past it every form is dropped and made again as needed.
    static constexpr u64 kMaxPoints = 1u << 16;

    // The spread form of the n / 8 whole groups of rest[0..n) for key, and in *sum (when given) the sum of all n
    // points as partial sums by index modulo 4 added up, then the rest one by one. With fixedContent the caller
    // vouches that the points at rest never change while it lives, so they are not compared. Null when there is
    // no whole group or no memory.
    const SQorSpreadGroup* Find(u64 key, const CVector3* rest, u64 n, bool fixedContent, CVector3* sum = nullptr);
    // Drops every form.
    void Clear();

private:
    struct SEntry
    {
        u64 key;
        const CVector3* source;
        u64 count;
        u64 firstGroup;
        u64 firstPoint;
        CVector3 sum;
    };
    void Fill(SEntry& entry, const CVector3* rest);
    // The groups, from the first float of the storage on a group's alignment.
    SQorSpreadGroup* Groups();
    // Room for `more` groups after the m_groupCount kept; false without memory.
    bool GrowGroups(u64 more);

    CArray<SEntry> m_entries{4};
    // The groups' floats, with room to start them on their alignment wherever the storage lands.
    CArray<f32> m_store{1024};
    u64 m_groupCount = 0;
    CArray<CVector3> m_kept{256};
};
} // namespace NZyrEngine
