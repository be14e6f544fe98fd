#pragma once

#include "base/types.h"
#include "numerics/vector.h"

#include <atomic>

namespace NZyrEngine
{
struct CPhBody;
class CPhBroadPhase;
class CPhSpatialHash;
class CPhZone;
struct SPhBroadPair;
struct SPhPairLists;
struct SPhTriangleState;

// The triangles of one body gathered for a candidate: indices with their count and capacity, and one bit per
// triangle of the range (so that a triangle met in several grid cells is taken once).
struct SPhTriangleList
{
    u16* items = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    u64* bits = nullptr;
    u32 first = 0;
};

// The mid phase of a zone's collision pipeline: turns each candidate body
// pair of the broad phase into the triangle pairs that may touch during the
// step (into the candidate's first pair list). Per candidate it gathers each
// body's triangles whose bounds meet the pair's region (a moving body in
// chunks of 96, the last partial chunk on the calling thread and the full
// ones as jobs; a fixed body with at least 96 triangles from its cell grids),
// then keeps the pairs whose bounds overlap, that no swept separating axis
// parts, and (between two moving bodies) whose swept bounding spheres meet.
// Triangle states are refreshed lazily under each triangle's spin lock; lists
// live on the thread's stack allocator.
class CPhMidPhase
{
public:
    // Triangles per gathering chunk.
    static constexpr u32 kChunk = 96;

    // A mid phase over broad's candidates in zone.
    CPhMidPhase(CPhZone* zone, CPhBroadPhase* broad) : m_zone(zone), m_broadPhase(broad) {}

    // Fills the triangle-pair list of every candidate of the last broad-phase search (batches of 4).
    void Run();
    // The task of one candidate: gathering and pairing.
    void GenerateOutput(u32 candidate);

    // True when one of the two swept axes (each triangle's start normal plus its end normal) separates the
    // triangles' start and end corners, with the motion common to both removed and a tolerance of 0.0003 x |axis|.
    static bool SeparatedBySweptAxes(const CVector3 (&aStart)[3], const CVector3 (&aEnd)[3],
                                     const CVector3 (&bStart)[3], const CVector3 (&bEnd)[3]);
    // What SeparatedBySweptAxes works out from the first triangle alone, formed once for all its partners.
    struct SSweptSide
    {
        CVector3 start[3];
        CVector3 end[3];
        // Its swept axis, the tolerance along it and the start corners' projections on it.
        CVector3 axis;
        f32 tolerance;
        f32 startDots[3];
    };
    static void PrepareSweptSide(const CVector3 (&start)[3], const CVector3 (&end)[3], SSweptSide* side);
    // SeparatedBySweptAxes with the first triangle prepared: the same answer from the same arithmetic.
    static bool SeparatedBySweptAxes(const SSweptSide& a, const CVector3 (&bStart)[3], const CVector3 (&bEnd)[3]);
    // True when the swept bounding spheres of two triangle states stay apart over the step.
    static bool SweptSpheresApart(const SPhTriangleState& a, const SPhTriangleState& b);

    // Makes triangle t of body current for the search stamp (rebuilt under its spin lock when stale).
    void MakeTriangleCurrent(CPhBody* body, u32 t) const;
    // Gathers triangles [first, first + count) of body meeting region into list, in order.
    void GatherChunk(CPhBody* body, u32 first, u32 count, const SPhBroadPair& candidate, SPhTriangleList* list) const;
    // Gathers the triangles of grid meeting region into list (each once).
    void GatherGrid(CPhBody* body, const CPhSpatialHash& grid, const SPhBroadPair& candidate,
                    SPhTriangleList* list) const;

    CPhZone* GetZone() const { return m_zone; }
    CPhBroadPhase* GetBroadPhase() const { return m_broadPhase; }
    // Gathering work since construction: full chunks handed to jobs, chunks and grids gathered on the calling
    // thread of their candidate, grid lists handed to jobs.
    u64 GetChunkJobs() const { return m_chunkJobs.load(std::memory_order_relaxed); }
    u64 GetInlineGathers() const { return m_inlineGathers.load(std::memory_order_relaxed); }
    u64 GetGridJobs() const { return m_gridJobs.load(std::memory_order_relaxed); }

private:
    void PairTriangles(CPhBody* a, CPhBody* b, const SPhTriangleList* listsA, u32 countA,
                       const SPhTriangleList* listsB, u32 countB, SPhPairLists* out) const;

    CPhZone* m_zone;
    CPhBroadPhase* m_broadPhase;
    std::atomic<u64> m_chunkJobs{0};
    std::atomic<u64> m_inlineGathers{0};
    std::atomic<u64> m_gridJobs{0};
};
} // namespace NZyrEngine
