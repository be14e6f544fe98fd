#pragma once

#include "base/types.h"
#include "numerics/vector.h"
#include "physics/ph_scratch.h"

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
// triangle of the range [first, first + capacity) (so that a triangle met in several grid cells is taken once);
// source is the chunk or cell grid the list gathers from.
struct SPhTriangleList
{
    u16* items = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    u64* bits = nullptr;
    u32 first = 0;
    u32 source = 0;
};

// One body's triangle lists for a candidate, in scratch bytes held for the object's life (its own storage for a
// few lists, else the thread's stack allocator, else the body's storage allocator). A moving body (or a fixed one
// under kChunk triangles or without grids) has a list per chunk of 96 triangles; a fixed body has a list per cell
// grid that the candidate's region walks, in grid order, each sized to the triangle range its grid is filled
// with, and none for the grids passed over. The lists are laid out empty; CPhMidPhase gathers them.
class CPhCandidateLists
{
public:
    // How a body's triangles are gathered for a candidate: by chunks or by cell grids (one grid, its cluster's,
    // when clustered), over triangles [first, first + count), with lists (chunk or grid) list records at most.
    struct SPlan
    {
        bool gridMode = false;
        bool clustered = false;
        u32 first = 0;
        u32 count = 0;
        u32 lists = 0;
    };
    // The plan of body for a candidate of cluster kind; count 0 when there is nothing to gather.
    static SPlan Plan(const CPhBody* body, u16 kind);
    // The triangle range [*first, *first + *count) list source of plan may hold: its chunk's, or the range its
    // grid is filled with within the plan's.
    static void SourceRange(const CPhBody* body, const SPlan& plan, u32 source, u32* first, u32* count);
    // The cell grid a grid-mode list source gathers from; null when it has none or the region passes it over
    // (while the grids are valid, a grid whose inserted bounds miss the region holds no triangle meeting it).
    static const CPhSpatialHash* WalkedGrid(const CPhBody* body, const SPlan& plan, u32 source,
                                            const SPhBroadPair& candidate);

    // Lays out the empty lists of body for candidate under plan.
    CPhCandidateLists(CPhBody* body, const SPlan& plan, const SPhBroadPair& candidate);
    CPhCandidateLists(const CPhCandidateLists&) = delete;
    CPhCandidateLists& operator=(const CPhCandidateLists&) = delete;

    // False when no memory could be had for the lists.
    bool HasMemory() const { return m_memory.data != nullptr; }
    // The laid-out lists and their number (0 without memory).
    SPhTriangleList* Lists() const { return m_lists; }
    u32 Count() const { return m_count; }
    CPhBody* Body() const { return m_body; }
    const SPlan& GetPlan() const { return m_plan; }
    // The bytes the lists take.
    u64 Bytes() const { return m_layout.bytes; }

private:
    // Grids whose walk the sizing pass records (later ones are asked again when laying out).
    static constexpr u32 kRecordedGrids = 256;
    struct SLayout
    {
        u64 bytes = 0;
        u32 lists = 0;
        u64 walked[kRecordedGrids / 64] = {};
    };
    static SLayout Measure(const CPhBody* body, const SPlan& plan, const SPhBroadPair& candidate);
    bool Walks(u32 source, const SPhBroadPair& candidate) const;

    CPhBody* m_body;
    SPlan m_plan;
    SLayout m_layout;
    CPhScratch<2048> m_memory;
    SPhTriangleList* m_lists = nullptr;
    u32 m_count = 0;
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
// live in each candidate's CPhCandidateLists.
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
    // SeparatedBySweptAxes by scalar sums and in-order scans: the reference of the lane path, which defers to it
    // when a projection is NaN.
    static bool SeparatedBySweptAxesPlain(const SSweptSide& a, const CVector3 (&bStart)[3],
                                          const CVector3 (&bEnd)[3]);
    // True when the swept bounding spheres of two triangle states stay apart over the step.
    static bool SweptSpheresApart(const SPhTriangleState& a, const SPhTriangleState& b);

    // Makes triangle t of body current for the search stamp (rebuilt under its spin lock when stale).
    void MakeTriangleCurrent(CPhBody* body, u32 t) const;
    // Gathers triangles [first, first + count) of body meeting region into list, in order.
    void GatherChunk(CPhBody* body, u32 first, u32 count, const SPhBroadPair& candidate, SPhTriangleList* list) const;
    // Gathers the triangles of grid meeting region into list (each once).
    void GatherGrid(CPhBody* body, const CPhSpatialHash& grid, const SPhBroadPair& candidate,
                    SPhTriangleList* list) const;
    // Gathers every list of lists for candidate: full chunks and grids other than the body's last as jobs counted
    // in sync, the rest on the calling thread.
    void GatherLists(CPhCandidateLists* lists, const SPhBroadPair& candidate, std::atomic<u64>* sync);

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
