// The mid phase: candidate triangle pairs of the broad phase's body pairs.
#include "physics/mid_phase.h"

#include "memory/allocator.h"
#include "memory/stack_allocator.h"
#include "physics/broad_phase.h"
#include "physics/ph_body.h"
#include "physics/particle_moments.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_scratch.h"
#include "physics/ph_zone.h"
#include "physics/spin_word.h"
#include "physics/sweep_tests.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// One sixth and the separating-axis tolerance, as their single-precision values.
constexpr f32 kSixth = 0.16666667f;
constexpr f32 kAxisTolerance = 0.0003f;

// The bytes of a list record array of n records, rounded to 8.
u64 RecordBytes(u32 n)
{
    // The rounding keeps what follows the records at a multiple of 8 bytes, which the u64 bit
    // words need.
    return (sizeof(SPhTriangleList) * n + 7) & ~u64(7);
}

// The bytes of a list's bit set (grid mode) and of its indices, each rounded to 8.
u64 BitBytes(bool gridMode, u32 capacity)
{
    // One bit per triangle in whole words: a capacity of 96 takes two words, 16 bytes. Chunk lists
    // take none, since a chunk meets each triangle once.
    return gridMode ? (static_cast<u64>(capacity) + 63) / 64 * sizeof(u64) : 0;
}
u64 ItemBytes(u32 capacity)
{
    // A chunk's 96 indices take 192 bytes; 5 indices take 10, rounded up to 16.
    return (static_cast<u64>(capacity) * sizeof(u16) + 7) & ~u64(7);
}

// Holds pointers into GenerateOutput's locals and the broad phase's candidates, so these must stay
// in place until the phase counter has been waited for.
struct SChunkJob
{
    const CPhMidPhase* mid;
    CPhBody* body;
    SPhTriangleList* list;
    const SPhBroadPair* candidate;
    u32 first;
    u32 count;
    void operator()() const { mid->GatherChunk(body, first, count, *candidate, list); }
};

struct SGridJob
{
    const CPhMidPhase* mid;
    CPhBody* body;
    const CPhSpatialHash* grid;
    SPhTriangleList* list;
    const SPhBroadPair* candidate;
    void operator()() const { mid->GatherGrid(body, *grid, *candidate, list); }
};

// Needs at least one point. Both comparisons are false for a NaN, so a NaN in the first projection
// stays in the result while a later one is skipped; the outcome then depends on the order of the
// points.
void Project(const CVector3& axis, const CVector3* points, u32 n, f32* lo, f32* hi)
{
    *lo = *hi = Dot(axis, points[0]);
    for (u32 i = 1; i < n; ++i)
    {
        const f32 d = Dot(axis, points[i]);
        *lo = d < *lo ? d : *lo;
        *hi = d > *hi ? d : *hi;
    }
}

// Left unnormalised: its length is twice the triangle's area, and a degenerate triangle gives
// zero.
CVector3 Normal(const CVector3 (&c)[3])
{
    return Cross(c[1] - c[0], c[2] - c[0]);
}
} // namespace

CPhCandidateLists::SPlan CPhCandidateLists::Plan(const CPhBody* body, u16 kind)
{
    SPlan plan;
    const SPhMeshDesc* mesh = body->params.meshDescriptor;
    if (mesh == nullptr)
        return plan;
    u32 count = mesh->collisionTriangleCount;
    plan.clustered = body->IsFixedClustered();
    if (plan.clustered)
    {
        // A cluster number past the mesh's clusters leaves count at 0, which GenerateOutput takes
        // as nothing to pair.
        if (kind >= mesh->clusters.count)
            return plan;
        plan.first = mesh->clusters.data[kind].firstTriangle;
        count = mesh->clusters.data[kind].triangleCount;
    }
    // Never past the triangles the body holds states for.
    const u64 held = body->triangleStates.iused;
    // Testing first against held before subtracting keeps the unsigned difference from wrapping.
    // With first 90, a count of 20 and 100 states held, 10 triangles remain.
    plan.count = plan.first >= held ? 0u : static_cast<u32>(count < held - plan.first ? count : held - plan.first);
    if (plan.count == 0)
        return plan;
    const u64 grids = body->cellGrids.Count();
    // A clustered body finds its grid by cluster number, so it needs a grid at that index; an
    // unclustered one may walk all its grids. Failing any of these tests, the body is gathered by
    // chunks.
    plan.gridMode = body->IsFixed() && plan.count >= CPhMidPhase::kChunk && grids != 0 && (!plan.clustered || kind < grids);
    if (plan.gridMode)
        plan.lists = plan.clustered ? 1u : static_cast<u32>(grids);
    else
        plan.lists = plan.count / CPhMidPhase::kChunk + (plan.count % CPhMidPhase::kChunk != 0 ? 1u : 0u);
    return plan;
}

// In chunk mode this is a capacity, not the exact number: the last chunk reports a full 96 too,
// and GatherLists works out how many triangles it really holds.
void CPhCandidateLists::SourceRange(const CPhBody* body, const SPlan& plan, u32 source, u32* first, u32* count)
{
    if (!plan.gridMode)
    {
        *first = plan.first + source * CPhMidPhase::kChunk;
        *count = CPhMidPhase::kChunk;
        return;
    }
    if (plan.clustered)
    {
        *first = plan.first;
        *count = plan.count;
        return;
    }
    // The range RebuildCellGrids fills the grid with: a grid holds no triangle outside it.
    u32 gridFirst;
    u32 gridCount;
    CPhBody::CellGridRange(source, static_cast<u32>(body->cellGrids.Count()),
                           body->params.meshDescriptor->collisionTriangleCount, &gridFirst, &gridCount);
    // The overlap of the grid's range and the plan's, with ends formed in 64 bits so that first
    // plus count cannot wrap. A grid range of 100 to 200 against a plan of 0 to 150 gives first
    // 100 and count 50; ranges that do not meet give count 0.
    const u64 from = gridFirst > plan.first ? gridFirst : plan.first;
    const u64 gridEnd = static_cast<u64>(gridFirst) + gridCount;
    const u64 planEnd = static_cast<u64>(plan.first) + plan.count;
    const u64 to = gridEnd < planEnd ? gridEnd : planEnd;
    *first = static_cast<u32>(from);
    *count = to > from ? static_cast<u32>(to - from) : 0u;
}

const CPhSpatialHash* CPhCandidateLists::WalkedGrid(const CPhBody* body, const SPlan& plan, u32 source,
                                                    const SPhBroadPair& candidate)
{
    // Plan has checked that kind is below the number of grids for a clustered body, and source
    // stays below plan.lists otherwise.
    const CPhSpatialHash* grid = body->cellGrids[plan.clustered ? candidate.kind : source];
    if (grid == nullptr)
        return nullptr;
    // The inserted bounds can rule a grid out only while the grids are marked valid; otherwise the
    // grid is kept and its triangles are tested one by one.
    if (body->cellGridsValid != 0 && !SPhDop18::Overlaps(grid->GetInsertedBounds(), candidate.region))
        return nullptr;
    return grid;
}

// Must add up exactly the sizes the constructor later steps over, since that code carves the lists
// from one block without checking its end. Three chunk lists, for example, take their records plus
// 3 x 192 bytes of indices.
CPhCandidateLists::SLayout CPhCandidateLists::Measure(const CPhBody* body, const SPlan& plan,
                                                      const SPhBroadPair& candidate)
{
    SLayout layout;
    if (!plan.gridMode)
    {
        layout.lists = plan.lists;
        layout.bytes = RecordBytes(plan.lists) + plan.lists * ItemBytes(CPhMidPhase::kChunk);
        return layout;
    }
    u64 perList = 0;
    for (u32 c = 0; c < plan.lists; ++c)
    {
        if (WalkedGrid(body, plan, c, candidate) == nullptr)
            continue;
        // Remembers the answer so that laying out makes the same choice without a second bounds
        // test. Grid 70 is bit 6 of word 1.
        if (c < kRecordedGrids)
            layout.walked[c >> 6] |= 1ull << (c & 63);
        u32 first;
        u32 count;
        SourceRange(body, plan, c, &first, &count);
        perList += BitBytes(true, count) + ItemBytes(count);
        ++layout.lists;
    }
    layout.bytes = RecordBytes(layout.lists) + perList;
    return layout;
}

bool CPhCandidateLists::Walks(u32 source, const SPhBroadPair& candidate) const
{
    if (!m_plan.gridMode)
        return true;
    // The shift binds tighter than the mask, so this picks out the one bit that Measure set for
    // the source.
    if (source < kRecordedGrids)
        return (m_layout.walked[source >> 6] >> (source & 63) & 1) != 0;
    return WalkedGrid(m_body, m_plan, source, candidate) != nullptr;
}

// The members are initialised in the order the class declares them: m_layout has to stay ahead of
// m_memory, whose size it supplies.
CPhCandidateLists::CPhCandidateLists(CPhBody* body, const SPlan& plan, const SPhBroadPair& candidate)
    : m_body(body), m_plan(plan), m_layout(Measure(body, plan, candidate)),
      m_memory(m_layout.bytes, body->storageAllocator)
{
    if (m_memory.data == nullptr)
        return;
    u8* at = static_cast<u8*>(m_memory.data);
    m_lists = reinterpret_cast<SPhTriangleList*>(at);
    at += RecordBytes(m_layout.lists);
    // The second condition keeps the number of records within what was measured, even if a grid
    // past the recorded ones answers differently this time.
    for (u32 c = 0; c < plan.lists && m_count < m_layout.lists; ++c)
    {
        if (!Walks(c, candidate))
            continue;
        SPhTriangleList& list = m_lists[m_count++];
        // The scratch bytes hold no list yet, so the defaults go in first; count must start at 0
        // because gathering appends from there.
        list = SPhTriangleList();
        u32 first;
        u32 capacity;
        SourceRange(body, plan, c, &first, &capacity);
        list.first = first;
        list.capacity = capacity;
        list.source = c;
        if (plan.gridMode)
        {
            list.bits = reinterpret_cast<u64*>(at);
            // A set bit means the triangle was already met, so leftover scratch contents would
            // make GatherGrid drop triangles. The indices need no clearing, as count says how many
            // are filled.
            std::memset(list.bits, 0, BitBytes(true, capacity));
            at += BitBytes(true, capacity);
        }
        list.items = reinterpret_cast<u16*>(at);
        at += ItemBytes(capacity);
    }
}

// Both normals are summed so that the axis reflects the triangle's facing at either end of the
// step. The axis is not unit length, so projections grow with it and the tolerance is scaled
// alike: at length 2, a gap of 0.0003 projects to 0.0006. If the normals cancel, all projections
// and the tolerance are 0 and the axis separates nothing.
void CPhMidPhase::PrepareSweptSide(const CVector3 (&start)[3], const CVector3 (&end)[3], SSweptSide* side)
{
    for (u32 k = 0; k < 3; ++k)
    {
        side->start[k] = start[k];
        side->end[k] = end[k];
    }
    side->axis = Normal(end) + Normal(start);
    side->tolerance = kAxisTolerance * Length(side->axis);
    for (u32 k = 0; k < 3; ++k)
        side->startDots[k] = Dot(side->axis, start[k]);
}

bool CPhMidPhase::SeparatedBySweptAxes(const CVector3 (&aStart)[3], const CVector3 (&aEnd)[3],
                                       const CVector3 (&bStart)[3], const CVector3 (&bEnd)[3])
{
    // Suits a single pair; a caller testing one triangle against many prepares its side once, as
    // PairTriangles does.
    SSweptSide a;
    PrepareSweptSide(aStart, aEnd, &a);
    return SeparatedBySweptAxes(a, bStart, bEnd);
}

#if defined(__SSE2__)
namespace
{
// Per lane, Dot(axis, p) of the four points (x, y, z in lanes 0-2 of each; axis x, y and z each in every lane):
// the points transposed into x, y and z lanes, their products with the axis summed in Dot's order.
inline __m128 Dots4(const __m128 (&axis)[3], __m128 p0, __m128 p1, __m128 p2, __m128 p3)
{
    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(axis[0], p0), _mm_mul_ps(axis[1], p1)), _mm_mul_ps(axis[2], p2));
}

// The smallest lane of low and the largest of high.
inline void LaneRange(__m128 low, __m128 high, f32* lo, f32* hi)
{
    // The first shuffle swaps neighbouring lanes and the second swaps the halves, so after two
    // steps every lane holds the extreme. For the minimum, 4 1 3 2 becomes 1 1 2 2 and then 1 1 1
    // 1.
    low = _mm_min_ps(low, _mm_shuffle_ps(low, low, _MM_SHUFFLE(2, 3, 0, 1)));
    high = _mm_max_ps(high, _mm_shuffle_ps(high, high, _MM_SHUFFLE(2, 3, 0, 1)));
    low = _mm_min_ps(low, _mm_shuffle_ps(low, low, _MM_SHUFFLE(1, 0, 3, 2)));
    high = _mm_max_ps(high, _mm_shuffle_ps(high, high, _MM_SHUFFLE(1, 0, 3, 2)));
    *lo = _mm_cvtss_f32(low);
    *hi = _mm_cvtss_f32(high);
}

// Nonzero when a lane of v is NaN.
inline int AnyNaN(__m128 v)
{
    // A NaN is unordered even against itself, so the mask has one bit for each lane that holds
    // one.
    return _mm_movemask_ps(_mm_cmpunord_ps(v, v));
}

// The axis's x, y and z, each in every lane.
inline void SpreadAxis(const CVector3& axis, __m128 (&out)[3])
{
    out[0] = _mm_set1_ps(axis.x);
    out[1] = _mm_set1_ps(axis.y);
    out[2] = _mm_set1_ps(axis.z);
}
} // namespace
#endif

bool CPhMidPhase::SeparatedBySweptAxes(const SSweptSide& side, const CVector3 (&bStart)[3], const CVector3 (&bEnd)[3])
{
#if defined(__SSE2__)
    // The plain path's sums, differences and projections, four corners a lane. Without NaN projections the lanes'
    // extremes are the plain scan's up to the sign of a zero, which no comparison below sees; with one, the plain
    // scan's order decides, so it answers.
    __m128 a[6];
    __m128 b[6];
    __m128 sumEnd = _mm_setzero_ps();
    __m128 sumStart = _mm_setzero_ps();
    for (u32 k = 0; k < 3; ++k)
    {
        a[k] = PhLoadXyz(side.start[k]);
        a[k + 3] = PhLoadXyz(side.end[k]);
        b[k] = PhLoadXyz(bStart[k]);
        b[k + 3] = PhLoadXyz(bEnd[k]);
        // Added in the same order as the plain path, first triangle then second for each corner,
        // so that both paths round alike.
        sumEnd = _mm_add_ps(_mm_add_ps(sumEnd, a[k + 3]), b[k + 3]);
        sumStart = _mm_add_ps(_mm_add_ps(sumStart, a[k]), b[k]);
    }
    const __m128 sixth = _mm_set1_ps(kSixth);
    // The mean of the six end corners minus the mean of the six start corners. If both triangles
    // move by (5, 0, 0), D is (5, 0, 0) and, rounding aside, each end corner falls back on its
    // start corner.
    const __m128 D = _mm_sub_ps(_mm_mul_ps(sumEnd, sixth), _mm_mul_ps(sumStart, sixth));
    for (u32 k = 3; k < 6; ++k)
    {
        a[k] = _mm_sub_ps(a[k], D);
        b[k] = _mm_sub_ps(b[k], D);
    }
    __m128 axis[3];
    SpreadAxis(side.axis, axis);
    // The first axis: the start corners' projections are the prepared ones.
    const __m128 startDots = _mm_setr_ps(side.startDots[0], side.startDots[1], side.startDots[2], side.startDots[2]);
    // Three corners fill four lanes by repeating the last one, which cannot change the smallest or
    // largest projection.
    const __m128 endDotsA = Dots4(axis, a[3], a[4], a[5], a[5]);
    __m128 dotsB[2] = {Dots4(axis, b[0], b[1], b[2], b[3]), Dots4(axis, b[4], b[5], b[5], b[5])};
    if (AnyNaN(startDots) | AnyNaN(endDotsA) | AnyNaN(dotsB[0]) | AnyNaN(dotsB[1]))
        return SeparatedBySweptAxesPlain(side, bStart, bEnd);
    f32 loA, hiA, loB, hiB;
    LaneRange(_mm_min_ps(startDots, endDotsA), _mm_max_ps(startDots, endDotsA), &loA, &hiA);
    LaneRange(_mm_min_ps(dotsB[0], dotsB[1]), _mm_max_ps(dotsB[0], dotsB[1]), &loB, &hiB);
    // Apart means a gap wider than the tolerance, so touching ranges do not separate. With a
    // tolerance of 0.0003, ranges 0 to 1 and 1.0002 to 2 still count as meeting.
    if (loA > hiB + side.tolerance || loB > hiA + side.tolerance)
        return true;
    // Built from the unshifted end corners: taking D from all three would leave their differences,
    // and so the normal, the same. The prepared projections belong to the first axis, so the first
    // triangle's start corners are projected anew here.
    const CVector3 second = Normal(bEnd) + Normal(bStart);
    SpreadAxis(second, axis);
    const __m128 dotsA[2] = {Dots4(axis, a[0], a[1], a[2], a[3]), Dots4(axis, a[4], a[5], a[5], a[5])};
    dotsB[0] = Dots4(axis, b[0], b[1], b[2], b[3]);
    dotsB[1] = Dots4(axis, b[4], b[5], b[5], b[5]);
    if (AnyNaN(dotsA[0]) | AnyNaN(dotsA[1]) | AnyNaN(dotsB[0]) | AnyNaN(dotsB[1]))
        return SeparatedBySweptAxesPlain(side, bStart, bEnd);
    LaneRange(_mm_min_ps(dotsA[0], dotsA[1]), _mm_max_ps(dotsA[0], dotsA[1]), &loA, &hiA);
    LaneRange(_mm_min_ps(dotsB[0], dotsB[1]), _mm_max_ps(dotsB[0], dotsB[1]), &loB, &hiB);
    const f32 tol = kAxisTolerance * Length(second);
    return loA > hiB + tol || loB > hiA + tol;
#else
    return SeparatedBySweptAxesPlain(side, bStart, bEnd);
#endif
}

bool CPhMidPhase::SeparatedBySweptAxesPlain(const SSweptSide& side, const CVector3 (&bStart)[3],
                                            const CVector3 (&bEnd)[3])
{
    // The rounding order of these sums matters: the lane path repeats it so that either path gives
    // the same answer.
    CVector3 sumEnd = {0.0f, 0.0f, 0.0f};
    CVector3 sumStart = {0.0f, 0.0f, 0.0f};
    for (u32 k = 0; k < 3; ++k)
    {
        sumEnd = sumEnd + side.end[k] + bEnd[k];
        sumStart = sumStart + side.start[k] + bStart[k];
    }
    // The motion common to both triangles cancels: only the relative motion is swept.
    const CVector3 D = sumEnd * kSixth - sumStart * kSixth;
    // Start corners fill entries 0 to 2 and shifted end corners 3 to 5, so one range along an axis
    // covers the whole relative sweep.
    CVector3 a[6];
    CVector3 b[6];
    for (u32 k = 0; k < 3; ++k)
    {
        a[k] = side.start[k];
        a[k + 3] = side.end[k] - D;
        b[k] = bStart[k];
        b[k + 3] = bEnd[k] - D;
    }
    // The first axis: the start corners' projections are the prepared ones, taken in the same order.
    {
        f32 loA = side.startDots[0];
        f32 hiA = loA;
        for (u32 i = 1; i < 6; ++i)
        {
            const f32 d = i < 3 ? side.startDots[i] : Dot(side.axis, a[i]);
            loA = d < loA ? d : loA;
            hiA = d > hiA ? d : hiA;
        }
        f32 loB, hiB;
        Project(side.axis, b, 6, &loB, &hiB);
        if (loA > hiB + side.tolerance || loB > hiA + side.tolerance)
            return true;
    }
    const CVector3 axis = Normal(bEnd) + Normal(bStart);
    f32 loA, hiA, loB, hiB;
    Project(axis, a, 6, &loA, &hiA);
    Project(axis, b, 6, &loB, &hiB);
    const f32 tol = kAxisTolerance * Length(axis);
    return loA > hiB + tol || loB > hiA + tol;
}

// Holds the first sphere still at its start centre and gives the second the relative motion, which
// leaves a point tested against one segment. The first sphere's larger radius stands for it
// throughout and is added to both radii of the second.
bool CPhMidPhase::SweptSpheresApart(const SPhTriangleState& a, const SPhTriangleState& b)
{
    const f32 rA = a.startRadius > a.endRadius ? a.startRadius : a.endRadius;
    const CVector3 p = a.startCentre;
    const CVector3 q0 = b.startCentre;
    // Taking the first sphere's motion off the second's end centre means that two spheres moving
    // alike give a segment of zero length.
    const CVector3 q1 = b.endCentre - (a.endCentre - a.startCentre);
    f32 u = 0.0f;
    const CVector3 closest = PhClosestPointOnSegment(q0, q1, p, &u);
    const f32 len = Length(q1 - q0);
    const f32 r0 = b.startRadius + rA;
    const f32 r1 = b.endRadius + rA;
    // One end sphere lies wholly inside the other when the radii differ by more than the distance
    // between the centres: r0 of 5, r1 of 1 and a length of 3, for instance. The larger radius is
    // then used whole, still against the closest point found above.
    if (r0 > len + r1)
        u = 0.0f;
    else if (r1 > len + r0)
        u = 1.0f;
    const f32 R = (1.0f - u) * r0 + u * r1;
    // Squares are compared, which saves a root. Spheres that just touch count as apart, while a
    // NaN makes the test false and keeps the pair.
    return LengthSquared(p - closest) >= R * R;
}

void CPhMidPhase::Run()
{
    const u32 count = static_cast<u32>(m_broadPhase->GetCandidates().Count());
    // Each candidate writes only its own lists; in the candidates' home blocks, so the narrow phase's loops over
    // the same candidates find the lists in the caches of the worker that wrote them.
    HomedParallelFor(
        NPhDispatchDetail::ActiveScheduler(), [this](u32 i) { GenerateOutput(i); }, count,
        PhCandidateHomeBlock(count), "ph|mid|gen_output_pairs");
}

void CPhMidPhase::MakeTriangleCurrent(CPhBody* body, u32 t) const
{
    const u32 search = m_broadPhase->GetStamp();
    // A fixed body's triangles are measured against the stamp of its grids, so they need no
    // rebuild for each search; a moving body's go stale with every new search stamp.
    const u32 current = body->IsFixed() ? body->cellGridStamp : search;
    SPhTriangleState& state = body->triangleStates[t];
    if (std::atomic_ref<u32>(state.stamp).load(std::memory_order_acquire) == current)
    {
        // The stamp may already be current while another job still holds the lock for its rebuild.
        // Waiting for the lock to be free lets that job finish before the caller reads the bounds.
        PhSpinWaitFree(&state.lock);
        return;
    }
    // The stamp is read again under the lock, so of several jobs that found the triangle stale,
    // one rebuilds it and the others leave it alone. The relaxed load is enough there because the
    // lock does the ordering.
    PhSpinLock(&state.lock);
    // Another job may have brought it up to date while this one waited for the lock.
    if (std::atomic_ref<u32>(state.stamp).load(std::memory_order_relaxed) != current)
        body->UpdateTriangleState(t, static_cast<i32>(search));
    PhSpinUnlock(&state.lock);
}

void CPhMidPhase::GatherChunk(CPhBody* body, u32 first, u32 count, const SPhBroadPair& candidate,
                              SPhTriangleList* list) const
{
    for (u32 t = first; t < first + count; ++t)
    {
        // Has to come before the overlap test, which reads the bounds this call refreshes. Indices
        // are stored in 16 bits, so a gathered triangle number must be below 65536.
        MakeTriangleCurrent(body, t);
        if (SPhDop18::Overlaps(body->triangleStates[t].bounds, candidate.region) && list->count < list->capacity)
            list->items[list->count++] = static_cast<u16>(t);
    }
}

void CPhMidPhase::GatherGrid(CPhBody* body, const CPhSpatialHash& grid, const SPhBroadPair& candidate,
                             SPhTriangleList* list) const
{
    // A grid none of whose inserted bounds meet the region holds no triangle that could be listed: every listed
    // triangle's bounds meet the region, and while the body's grids are valid they are the bounds inserted.
    if (body->cellGridsValid != 0 && !SPhDop18::Overlaps(grid.GetInsertedBounds(), candidate.region))
        return;
    const CPhSpatialHash* grids[1] = {&grid};
    const CArray<SPhGridLink>& links = grid.GetLinks();
    // A cell of the range that the grid does not hold has no triangles: it is passed over before its box is made.
    // holds is asked just before each visit, so cell is the visited key's.
    const SPhGridCell* cell = nullptr;
    CPhBroadPhase::WalkCellsWhere(
        grid, candidate.region, grids, 1,
        [&](const SPhGridCellKey& key)
        {
            cell = grid.FindCell(key);
            return cell != nullptr;
        },
        [&](const SPhGridCellKey&)
        {
            // Follows the cell's chain of links, whose extra field is the triangle number, until
            // kNone ends it.
            for (u32 l = cell->first; l != CPhSpatialHash::kNone; l = links[l].next)
            {
                const u32 t = links[l].extra;
                // A triangle below the list's range wraps to a large number here, and the first
                // test below rejects it. With first 100 and capacity 50, triangle 130 is bit 30,
                // while 90 and 150 are both refused.
                const u32 bit = t - list->first;
                if (t < list->first || bit >= list->capacity || (list->bits[bit >> 6] & (1ull << (bit & 63))) != 0)
                    continue;
                // Marked before the bounds test, so a triangle that misses the region is not
                // tested again in its other cells. As each bit lets one triangle through, count
                // cannot pass capacity and the append needs no check.
                list->bits[bit >> 6] |= 1ull << (bit & 63);
                MakeTriangleCurrent(body, t);
                if (SPhDop18::Overlaps(body->triangleStates[t].bounds, candidate.region))
                    list->items[list->count++] = static_cast<u16>(t);
            }
        });
}

// Returns while jobs may still be writing the lists: the caller must wait on sync before it reads
// them or lets them go.
void CPhMidPhase::GatherLists(CPhCandidateLists* lists, const SPhBroadPair& candidate, std::atomic<u64>* sync)
{
    const CPhCandidateLists::SPlan& plan = lists->GetPlan();
    CPhBody* body = lists->Body();
    for (u32 i = 0; i < lists->Count(); ++i)
    {
        SPhTriangleList* list = &lists->Lists()[i];
        const u32 c = list->source;
        if (!plan.gridMode)
        {
            const u32 first = plan.first + c * kChunk;
            // The last chunk takes what is left: with 200 triangles, chunk 2 starts at 192 and
            // holds 8, which are gathered on the spot. When the count is a multiple of 96, the
            // last chunk is full and becomes a job as well.
            const u32 n = plan.first + plan.count - first < kChunk ? plan.first + plan.count - first : kChunk;
            if (n == kChunk)
            {
                m_chunkJobs.fetch_add(1, std::memory_order_relaxed);
                SpawnOrRunTask(SChunkJob{this, body, list, &candidate, first, n}, sync, "ph|mid|gentris");
            }
            else
            {
                m_inlineGathers.fetch_add(1, std::memory_order_relaxed);
                GatherChunk(body, first, n, candidate, list);
            }
            continue;
        }
        // Not null here, because grid sources without a grid were given no list when the lists
        // were laid out.
        const CPhSpatialHash* grid = body->cellGrids[plan.clustered ? candidate.kind : c];
        // Compares the grid's number, not the list's position. If the body's last grid was passed
        // over, every list it does have becomes a job and none is gathered inline.
        if (!plan.clustered && c + 1 < plan.lists)
        {
            m_gridJobs.fetch_add(1, std::memory_order_relaxed);
            SpawnOrRunTask(SGridJob{this, body, grid, list, &candidate}, sync, "ph|mid|gentris_q");
        }
        else
        {
            m_inlineGathers.fetch_add(1, std::memory_order_relaxed);
            GatherGrid(body, *grid, candidate, list);
        }
    }
}

// Calls for different candidates may run at once: each writes to the pair lists at its own index,
// and the triangle states they share are guarded by the triangles' locks.
void CPhMidPhase::GenerateOutput(u32 index)
{
    const SPhBroadPair& candidate = m_broadPhase->GetCandidates()[index];
    SPhPairLists* out = &m_broadPhase->GetPairLists()[index];
    CPhBody* bodies[2] = {m_zone->bodies.At(candidate.bodyA), m_zone->bodies.At(candidate.bodyB)};
    const CPhCandidateLists::SPlan plans[2] = {CPhCandidateLists::Plan(bodies[0], candidate.kind),
                                               CPhCandidateLists::Plan(bodies[1], candidate.kind)};
    if (plans[0].count == 0 || plans[1].count == 0)
        return;
    CPhCandidateLists listsA(bodies[0], plans[0], candidate);
    CPhCandidateLists listsB(bodies[1], plans[1], candidate);
    // If either side got no memory, the candidate adds no triangle pairs.
    if (!listsA.HasMemory() || !listsB.HasMemory())
        return;
    std::atomic<u64> sync{0};
    GatherLists(&listsA, candidate, &sync);
    GatherLists(&listsB, candidate, &sync);
    // Both bodies' jobs count on the one counter. The wait must come before the pairing reads the
    // lists, and before this function returns and takes the lists and the counter with it.
    WaitForPhaseCounter(&sync, "[SPhMidGenerateOutputTask]");
    PairTriangles(bodies[0], bodies[1], listsA.Lists(), listsA.Count(), listsB.Lists(), listsB.Count(), out);
}

// Tests every triangle of one body against every triangle of the other, cheapest test first:
// bounds, then swept axes, then spheres. A pair that passes them all may touch; contact itself is
// not settled here.
void CPhMidPhase::PairTriangles(CPhBody* a, CPhBody* b, const SPhTriangleList* listsA, u32 countA,
                                const SPhTriangleList* listsB, u32 countB, SPhPairLists* out) const
{
    const bool spheres = !a->IsFixed() && !b->IsFixed();
    const SPhMeshTriangle* trisA = a->params.meshDescriptor->triangles.data;
    const SPhMeshTriangle* trisB = b->params.meshDescriptor->triangles.data;
    CPagedList& pairs = out->List(SPhPairLists::kTrianglePairs);
    for (u32 la = 0; la < countA; ++la)
        for (u32 i = 0; i < listsA[la].count; ++i)
        {
            const u32 ta = listsA[la].items[i];
            // Read without the lock: gathering has made each listed triangle current, and
            // MakeTriangleCurrent rewrites stale ones only.
            const SPhTriangleState& sa = a->triangleStates[ta];
            const u32* va = trisA[ta].vertex;
            // A triangle's sweep runs from its corners in sweepStart to those in positions, both
            // found through the mesh's vertex indices.
            const CVector3 aStart[3] = {a->sweepStart[va[0]], a->sweepStart[va[1]], a->sweepStart[va[2]]};
            const CVector3 aEnd[3] = {a->positions[va[0]], a->positions[va[1]], a->positions[va[2]]};
            SSweptSide sideA;
            bool prepared = false;
            for (u32 lb = 0; lb < countB; ++lb)
                for (u32 j = 0; j < listsB[lb].count; ++j)
                {
                    const u32 tb = listsB[lb].items[j];
                    const SPhTriangleState& sb = b->triangleStates[tb];
                    if (!SPhDop18::Overlaps(sa.bounds, sb.bounds))
                        continue;
                    const u32* vb = trisB[tb].vertex;
                    const CVector3 bStart[3] = {b->sweepStart[vb[0]], b->sweepStart[vb[1]], b->sweepStart[vb[2]]};
                    const CVector3 bEnd[3] = {b->positions[vb[0]], b->positions[vb[1]], b->positions[vb[2]]};
                    // Prepared at the first partner whose bounds overlap, so a triangle with no
                    // such partner never pays for its axis.
                    if (!prepared)
                    {
                        PrepareSweptSide(aStart, aEnd, &sideA);
                        prepared = true;
                    }
                    if (SeparatedBySweptAxes(sideA, bStart, bEnd))
                        continue;
                    if (spheres && SweptSpheresApart(sa, sb))
                        continue;
                    // A null slot means the list could not grow, and the pair is left out.
                    u32* slot = static_cast<u32*>(pairs.Add(sizeof(u32)));
                    // The first body's triangle goes in the low 16 bits and the second's in the
                    // high 16: triangles 5 and 3 pack to 3 x 65536 + 5 = 196613. The 16-bit list
                    // entries keep the halves from running into each other.
                    if (slot != nullptr)
                        *slot = ta | (tb << 16);
                }
        }
}
} // namespace NZyrEngine
