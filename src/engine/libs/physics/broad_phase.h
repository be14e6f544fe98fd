#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/paged_list.h"
#include "physics/dop18.h"

#include <new>

namespace NZyrEngine
{
class CAllocator;
struct CPhBody;
class CPhSpatialHash;
class CPhZone;
struct SPhGridCellKey;

// A candidate pair of the broad phase: the two body slots (the smaller first), the kind (the cluster of a fixed
// clustered body met in the static grid, 0xFFFF for a whole body) and the region where the two may meet.
struct SPhBroadPair
{
    u16 bodyA;
    u16 bodyB;
    u16 kind;
    u16 reserved;
    SPhDop18 region;
};

// The four u32 lists of a candidate that the later phases fill, on pages of the zone's page arena: triangle
// pairs (A's triangle in the low 16 bits), A's particles against B's triangles, B's particles against A's
// triangles, A's edges against B's edges. Bound afresh by every search (the arena is re-partitioned then).
struct SPhPairLists
{
    static constexpr u32 kTrianglePairs = 0;
    static constexpr u32 kParticlesOfA = 1;
    static constexpr u32 kParticlesOfB = 2;
    static constexpr u32 kEdges = 3;
    alignas(CPagedList) u8 storage[4][sizeof(CPagedList)];

    // Makes the four lists empty lists over arena.
    void Bind(CPageArena* arena)
    {
        for (u32 k = 0; k < 4; ++k)
            new (storage[k]) CPagedList(arena);
    }
    CPagedList& List(u32 k) { return *std::launder(reinterpret_cast<CPagedList*>(storage[k])); }
    const CPagedList& List(u32 k) const { return *std::launder(reinterpret_cast<const CPagedList*>(storage[k])); }
};

// A pair key of one worker's search: the two body slots, the kind and the next key of its bucket's chain
// (kNoKey ends it). The chain link is 32 bits, so a worker may record any number of keys.
struct SPhBroadKey
{
    u16 bodyA;
    u16 bodyB;
    u16 kind;
    u16 reserved;
    u32 next;
};

// What one task-kernel participant finds in a search: the keys it has tested (chained in 256 buckets) and the
// pairs it accepted. Only that participant writes it during a search.
struct SPhBroadWorkerOutput
{
    static constexpr u32 kNoKey = 0xFFFFFFFFu;
    CArray<SPhBroadKey> keys{4096};
    CArray<SPhBroadPair> pairs{4096};
    // The search number of each pair's searched body (its place in the search order), parallel to pairs.
    CArray<u32> searches{4096};
    // The search number of the body being searched.
    u32 search = 0;
    u32 buckets[256];

    // No keys, no pairs, empty buckets; capacities kept.
    void Clear();
};

// The broad phase of a zone's collision pipeline: once per collision pass it
// finds every pair of bodies whose bounds may touch during the step, with the
// region where they may. Each searched body walks the cells its bounds cover
// (on the dynamic grid's lattice) and pairs itself with the items of the
// static, sleeping and dynamic grids found there; by activity, a pair of two
// awake bodies is taken from the body earlier in the active list only, so it
// is listed once. Each participant of the parallel search de-duplicates its
// own pairs in a private key hash, tests them with the zone's pair filter and
// the (plain or swept) 18-DOP overlap, and writes its own output, so the
// search takes no lock. The outputs are merged in the order of the searched
// bodies (a body's pairs in the order it found them), which is the order of a
// search on one thread: which participant searched which body does not show in
// the candidates, so later passes that keep the first of equal choices give the
// same results on any number of workers.
//
// The cell range of a body's bounds is taken in double precision: NaN bounds
// visit nothing, and a range with more cells than the searched grids hold
// records (infinite or huge bounds) visits the grids' cell records instead of
// the range, so no walk runs over billions of empty cells.
//
// Results (candidates and their pair lists) stay valid until the next search
// of the same object. No allocation in the steady state: arrays keep their
// capacity.
class CPhBroadPhase
{
public:
    // Options, written by the zone before a search.
    static constexpr u32 kOptionSwept = 0x1;
    static constexpr u32 kOptionSearchDynamic = 0x2;
    static constexpr u32 kOptionSearchStatic = 0x4;
    static constexpr u32 kOptionStaticOnly = 0x8;
    static constexpr u32 kOptionSearchSleeping = 0x10;
    static constexpr u32 kOptionWakeAndRepeat = 0x20;
    // Bit 31 of the search stamp: the search asked for swept bounds.
    static constexpr u32 kStampSwept = 0x80000000u;
    static constexpr u32 kStampMax = 2147483646u;
    // Page payload of the zone's page arena during a search (bytes).
    static constexpr u64 kPageBytes = 2048;

    // A broad phase of zone, with one output per task-kernel participant; stamp 1, no options.
    explicit CPhBroadPhase(CPhZone* zone);
    ~CPhBroadPhase();
    CPhBroadPhase(const CPhBroadPhase&) = delete;
    CPhBroadPhase& operator=(const CPhBroadPhase&) = delete;

    // A search by activity.
    void Run();
    // One full search (exhaustive: every simulated free body; else the zone's active list); on return the
    // candidates and their pair lists are ready.
    void Search(bool exhaustive);
    // Advances the stamp as a search does: 1, 2, ..., 2,147,483,646, then 1 again; bit 31 with the swept option.
    void AdvanceStamp();

    // The cells of the query DOP in walk order (z outermost, x innermost), filtered by the nine-axis overlap with
    // each cell's box, on the lattice of grid: visit(key) per cell. Cells of the range are taken from the
    // records of the given grids instead (each record once per grid that holds it) when the range has more cells
    // than they hold; nothing for NaN bounds.
    template <class TVisit>
    static void WalkCells(const CPhSpatialHash& lattice, const SPhDop18& dop, const CPhSpatialHash* const* grids,
                          u32 gridCount, TVisit&& visit)
    {
        WalkCellsWhere(
            lattice, dop, grids, gridCount, [](const SPhGridCellKey&) { return true; }, visit);
    }
    // WalkCells for a visit that does nothing at a cell where holds(key) is false: holds is asked first, just before
    // the cell's overlap test and its visit, so that cells without items cost no cell box.
    template <class THolds, class TVisit>
    static void WalkCellsWhere(const CPhSpatialHash& lattice, const SPhDop18& dop, const CPhSpatialHash* const* grids,
                               u32 gridCount, THolds&& holds, TVisit&& visit);
    // The cell index of a coordinate: floor((p - origin) x inverse cell size) in double, clamped to
    // [-2^31 + 1, 2^31 - 2]; false for NaN.
    static bool CellIndex(f32 p, f32 origin, f32 inverseCellSize, i64* out);
    // The region where A (a0 at the step's start, a1 at its end) and B (b0, b1) may meet, with every plane moving
    // linearly in the step; empty (a minimum above its maximum) when they never overlap.
    static SPhDop18 SweptOverlap(const SPhDop18& a0, const SPhDop18& a1, const SPhDop18& b0, const SPhDop18& b1);

    CPhZone* GetZone() const { return m_zone; }
    u32 GetStamp() const { return m_stamp; }
    void SetStamp(u32 stamp) { m_stamp = stamp; }
    u32 GetOptions() const { return m_options; }
    void SetOptions(u32 options) { m_options = options; }
    const CArray<SPhBroadPair>& GetCandidates() const { return m_candidates; }
    CArray<SPhPairLists>& GetPairLists() { return m_pairLists; }
    u32 GetWorkerOutputCount() const { return static_cast<u32>(m_outputs.Count()); }
    const SPhBroadWorkerOutput& GetWorkerOutput(u32 i) const { return *m_outputs[i]; }
    // Parallel searches of the last search (jobs submitted or run): 0 when no body was searched.
    u32 GetLastSearchedCount() const { return m_lastSearched; }

private:
    // Searches body as the search's number order (its place in the searched list).
    void SearchBody(u32 body, u32 order, bool exhaustive, bool testActivity);
    // Moves the outputs' pairs into the candidates in search order and binds their pair lists.
    void MergeOutputs();
    // What every cell visit of one body's search reads: its slot, its place in the active list (for the dynamic
    // grid's order), and per slot (static, sleeping, dynamic) the grid searched, null when the options pass over
    // it or it holds no cell.
    struct SVisit
    {
        u16 self = 0;
        bool exhaustive = false;
        u32 mine = 0;
        const CPhSpatialHash* grids[3] = {};
    };
    SVisit VisitOf(const CPhBody* body, bool exhaustive) const;
    // Pairs the visit's body with the items linked in the searched grids' cells at key.
    void VisitCell(SPhBroadWorkerOutput* out, const SVisit& visit, const SPhGridCellKey& key);
    void TestPair(SPhBroadWorkerOutput* out, u16 a, u16 b, u16 kind);
    SPhBroadWorkerOutput* OutputOfThread();
    void RepartitionArena();
    // Records body index's place in the active list (in the body and in the compact copy).
    void SetListPosition(u32 index, u64 position);

    CPhZone* m_zone;
    // The allocator current at construction, which holds the worker outputs.
    CAllocator* m_allocator;
    u32 m_stamp = 1;
    u32 m_options = 0;
    CArray<SPhBroadWorkerOutput*> m_outputs{8};
    CArray<SPhBroadPair> m_candidates{4096};
    CArray<SPhPairLists> m_pairLists{4096};
    // Active-list places per body slot for the search by activity; kOffList for bodies not listed.
    static constexpr u32 kOffList = 0xFFFFFFFFu;
    CArray<u32> m_listPositions{1024};
    // Merge scratch: the outputs' pairs end to end, and (search number << 32 | place there) per pair.
    CArray<SPhBroadPair> m_gathered{4096};
    CArray<u64> m_mergeKeys{4096};
    u32 m_lastSearched = 0;
};
} // namespace NZyrEngine

#include "physics/broad_phase_walk.h"
