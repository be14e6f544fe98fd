#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/vector.h"
#include "physics/dop18.h"

namespace NZyrEngine
{
// The integer key of a grid cell; w is -1 in three-component grids and the item id in four-component ones.
struct SPhGridCellKey
{
    i32 x;
    i32 y;
    i32 z;
    i32 w;
};

// One occurrence of an item in a cell: a node of the cell's list and of the item's list.
struct SPhGridLink
{
    u16 id;
    u16 extra;
    // Next link in the cell, kNone at the end.
    u32 next;
    // Previous link in the cell, or for the first link the cell's index with kCellMark set.
    u32 previous;
    // Next link of the same item; also the free-list link.
    u32 nextOfItem;
};
static_assert(sizeof(SPhGridLink) == 16);

// A cell that holds at least one link, chained in its hash bucket.
struct SPhGridCell
{
    SPhGridCellKey key;
    // First link, kNone when empty, kFreeRecord when the record is free.
    u32 first;
    // Next cell of the bucket chain; also the free-list link.
    u32 nextInBucket;
    // Previous cell of the bucket chain, kNone for the first.
    u32 previousInBucket;
    u32 reserved;
};
static_assert(sizeof(SPhGridCell) == 32);

// Where a cell's packed entries lie in the grid's entry pool: a block of 2^sizeClass entries from offset on, count
// of them in use (offset kNone when the cell has no block).
struct SPhGridCellEntries
{
    u32 offset;
    u32 count;
    u32 sizeClass;
};

// An item of a grid (a body, a cluster of a body, a region) with its own list of links.
struct SPhGridItem
{
    u16 id;
    // Cluster or triangle index; 0xFFFF for a whole body.
    u16 extra;
    // First link of the item, kNone when none, kFreeRecord when the record is free.
    u32 firstLink;
    // Next item of the owner's chain (0xFFFF ends it); also the free-list link.
    u16 next;
    u16 reserved;
};
static_assert(sizeof(SPhGridItem) == 12);

// A sparse uniform grid: the cells that hold items exist only in a hash
// table of 2^k buckets chained through the cell records, and an item sits in
// as many cells as its bounds cover. Links, cells and items are recycled
// through free lists. Cell (x, y, z) spans [origin + (x, y, z) x cellSize,
// origin + (x + 1, y + 1, z + 1) x cellSize).
//
// Limits: item ids, extras and item indexes are 16 bits, so a grid holds at
// most 65,535 live items (AddItem refuses more). Bounds handed to an insert or
// a walk must be finite and span at most kMaxCellSpan cells per axis, and a
// box at most kMaxBoxCells cells in all; others are refused with an error
// record, so that no walk runs over billions of cells. A grid has no lock:
// its users serialise inserts and removals, and walks only read.
//
// Besides its list, each cell keeps its links' items packed in one block of
// an entry pool (item id in the upper 16 bits, extra in the lower), in the
// reverse of its list's order, so that a walk that wants only the items reads
// one short run of memory per cell instead of following links scattered over
// the link records.
struct CPhBody;

// Shifts and mask of the cell hash per size class 4..15; any other class hashes as 16 (no class mask).
struct SPhHashShape
{
    u32 s1;
    u32 s2;
    u32 s3;
    u32 m;
    u32 s4;
};
inline constexpr SPhHashShape kPhHashShapes[13] = {
    {1, 2, 2, 7, 1},    {1, 3, 2, 15, 1},    {2, 2, 4, 15, 2},    {2, 3, 4, 31, 2},  {2, 4, 4, 63, 2},
    {3, 3, 6, 63, 3},   {3, 4, 6, 127, 3},   {3, 5, 6, 255, 3},   {4, 4, 8, 255, 4}, {4, 5, 8, 511, 4},
    {4, 6, 8, 1023, 4}, {5, 5, 10, 1023, 5}, {5, 6, 10, 2047, 5},
};

class CPhSpatialHash
{
public:
    static constexpr u32 kNone = 0xFFFFFFFFu;
    static constexpr u32 kFreeRecord = 0xFFFFFFFEu;
    static constexpr u32 kCellMark = 0x80000000u;
    static constexpr u16 kNoItem = 0xFFFF;
    // The coordinate given for a value that is not a 32-bit integer (NaN included).
    static constexpr i32 kBadCoordinate = static_cast<i32>(0x80000000u);
    // Most cells per axis that one insert or walk may cover.
    static constexpr i64 kMaxCellSpan = 4096;
    // Most cells that one box insert or box walk may cover: a slab of the widest span, one cell thick.
    static constexpr i64 kMaxBoxCells = kMaxCellSpan * kMaxCellSpan;
    // Most live items, and most links and cells (indexes below the cell mark).
    static constexpr u32 kMaxItems = 0xFFFF;
    static constexpr u32 kMaxRecords = 0x7FFFFFFFu;
    // Flag bits: four-component keys; region detection in progress; kept by Clear; the size class in bits 3-7.
    static constexpr u32 kFlagFourComponent = 1u << 0;
    static constexpr u32 kFlagRegionWalk = 1u << 1;
    static constexpr u32 kFlagKept = 1u << 2;
    static constexpr u32 kSizeClassShift = 3;

    // A grid of the given cell size (units), key form and size class (clamped to 4..16).
    CPhSpatialHash(f32 cellSize, u32 fourComponent, u32 sizeClass);
    // Frees buckets, items, cells and links.
    ~CPhSpatialHash();
    CPhSpatialHash(const CPhSpatialHash&) = delete;
    CPhSpatialHash& operator=(const CPhSpatialHash&) = delete;

    // Empties the grid and sets it up again with 2^k empty buckets (k = sizeClass clamped to 4..16).
    void Configure(f32 cellSize, u32 fourComponent, u32 sizeClass);
    // Frees every array and forgets the set-up: size class 16, no buckets, cell size and origin 0.
    void Clear();
    // Empties the grid and keeps its set-up.
    void Reset();
    // Trims the link, cell and item arrays to their counts.
    void ShrinkToFit();

    // Adds an item {id, extra} in front of chain next; its index, or kNoItem when the grid holds kMaxItems.
    u16 AddItem(u16 id, u16 extra, u16 next);
    // Frees every item of the chain starting at first (their links must be removed first).
    void FreeItems(u16 first);
    // Links item into the cell of key (made when missing); the link index, kNone when no record can be had.
    u32 InsertAtCell(u16 item, SPhGridCellKey key);
    // Removes every link of every item of the chain starting at first; empty cells are freed.
    void RemoveItems(u16 first);
    // Inserts item into every cell the box [lo, hi] touches; an error (nothing inserted) for bad bounds.
    ErrCode InsertBox(const CVector3& lo, const CVector3& hi, u16 item);
    // Inserts item into every cell whose box overlaps dop on all nine axes; an error for bad bounds.
    ErrCode InsertDop(const SPhDop18& dop, u16 item);
    // As InsertDop, keeping only cells whose centres lie in the tapered capsule between spheres a and b (radii
    // grown by half a cell diagonal); an error for bad bounds.
    ErrCode InsertDopWithin(const SPhDop18& dop, const CVector3& centreA, f32 radiusA, const CVector3& centreB,
                            f32 radiusB, u16 item);

    // The bucket of a cell for size class k (4..16; others hash as 16), kept to 16 bits.
    static u32 HashCell(i32 x, i32 y, i32 z, u32 k);
    // The cell index of a coordinate along one axis: floor((p - origin) / cellSize), kBadCoordinate when it is no
    // 32-bit integer.
    i32 CellOf(f32 p, f32 origin) const;
    // The cell record of key, or null.
    const SPhGridCell* FindCell(const SPhGridCellKey& key) const;
    // The packed entries of a live cell record (item id << 16 | extra, the list's last link first and its first
    // link last) and their count in *count; null with count 0 for a cell without entries.
    const u32* GetCellEntries(const SPhGridCell* cell, u32* count) const;

    // Calls visit(key) for every cell that the DOP's x, y, z range covers and whose box overlaps the DOP on all
    // nine axes, z outermost and x innermost, until visit returns false; an error (nothing visited) for bad bounds.
    template <class TVisit> ErrCode VisitBoxCells(const SPhDop18& dop, TVisit&& visit) const;
    // Calls visit(key) for the cells that the segment from start to start + extent crosses, in order, until visit
    // returns false; an error (nothing visited) for a segment that is not finite or spans too many cells.
    template <class TVisit> ErrCode VisitRayCells(const CVector3& start, const CVector3& extent, TVisit&& visit) const;

    // Offers every item of the zone's sleeping grid (body state 0x20000) and kinematic grid (0x40000) in the cells
    // of dop, on this grid's lattice, to body's WakeIfOverlapping; the items are collected before any is woken.
    void WakeNeighbours(const SPhDop18& dop, CPhBody* body) const;

    // The 2^k buckets (empty after Clear).
    const CArray<u32>& GetBuckets() const { return m_buckets; }
    const CArray<SPhGridLink>& GetLinks() const { return m_links; }
    const CArray<SPhGridCell>& GetCells() const { return m_cells; }
    const CArray<SPhGridItem>& GetItems() const { return m_items; }
    u32 GetCellCount() const { return m_cellCount; }
    u32 GetItemCount() const { return m_itemCount; }
    u32 GetSizeClass() const { return (m_flags >> kSizeClassShift) & 0x1F; }
    u32 GetFlags() const { return m_flags; }
    void SetFlags(u32 flags) { m_flags = flags; }
    f32 GetCellSize() const { return m_cellSize; }
    const CVector3& GetOrigin() const { return m_origin; }
    void SetOrigin(const CVector3& origin) { m_origin = origin; }
    // The union of every DOP and box inserted since the last Reset or Clear (empty when none): no item of the grid
    // lies in a cell outside it, though removed items may have widened it.
    const SPhDop18& GetInsertedBounds() const { return m_insertedBounds; }
    // Inserts since the last Reset or Clear that left their item out of a cell it meets (bounds refused, or no
    // cell record to be had).
    u32 GetIncompleteInserts() const { return m_incompleteInserts; }

    // The inclusive cell range of the box [lo, hi]; false (with an error raised into *error) when a bound is not
    // finite or the range spans more than kMaxCellSpan cells on an axis.
    bool CellRange(const CVector3& lo, const CVector3& hi, i32 low[3], i32 high[3], ErrCode* error) const;
    // CellRange for a box whose every cell is visited: also false (with an error) when the range holds more than
    // kMaxBoxCells cells.
    bool BoxCellRange(const CVector3& lo, const CVector3& hi, i32 low[3], i32 high[3], ErrCode* error) const;
    // The DOP of the box of cell (x, y, z).
    SPhDop18 CellDop(i32 x, i32 y, i32 z) const;
    // True when every cell of the inclusive range [low, high] overlaps dop on all nine axes by more than a
    // rounding margin, so that testing each cell's DOP would pass them all; false when unsure.
    bool RangeSurelyMeets(const SPhDop18& dop, const i32 low[3], const i32 high[3]) const;
    // True when a diagonal range of dop is narrower than that of its x, y, z box (so that it cuts cells away).
    static bool DiagonalsCut(const SPhDop18& dop);
    // One cell of the candidate-cell walk of a triangle query: hands (candidateBody, triangle) of every item of
    // cell record cell of the candidate's local triangle grid to client, unless bit firstBit + triangle of the
    // query's visited set (u64 words, room for every candidate triangle) is already set; sets the bit. A triangle
    // is thus reported once per query however many cells it spans.
    template <class TClient>
    static void VisitCandidateCell(u32 candidateBody, u32 firstBit, const CPhSpatialHash& grid, u32 cell,
                                   u64* visited, TClient&& client);

private:
    u32 BucketOf(const SPhGridCellKey& key) const { return HashCell(key.x, key.y, key.z, GetSizeClass()) & 0xFFFF; }
    void FreeCell(u32 cell);
    void EmptyAll();
    template <class TKeep> ErrCode InsertCells(const SPhDop18& dop, u16 item, TKeep&& keep);
    // Appends value to cell's packed entries, moving them to a block twice as large when full; false (nothing
    // changed) when no room can be had.
    bool AddCellEntry(u32 cell, u32 value);
    // Removes the entry at index of cell's packed entries, keeping the others' order.
    void RemoveCellEntry(u32 cell, u32 index);
    // Gives back cell's block of entries.
    void FreeCellEntries(u32 cell);
    // A free block of 2^sizeClass entries (offset), kNone when none can be had.
    u32 TakeEntryBlock(u32 sizeClass);
    void EmptyEntries();
    // Widens the inserted bounds by dop when its item entered cells, and counts an incomplete insert.
    void NoteInsert(const SPhDop18& dop, bool entered, bool incomplete);

    static constexpr u32 kEntryClasses = 32;

    CArray<SPhGridLink> m_links{512};
    u32 m_linkFree = kNone;
    u32 m_reserved = 0;
    CArray<SPhGridCell> m_cells{256};
    u32 m_cellFree = kNone;
    u32 m_cellCount = 0;
    CArray<SPhGridItem> m_items{128};
    u16 m_itemFree = kNoItem;
    u32 m_itemCount = 0;
    CArray<u32> m_buckets{32};
    // Per cell record, the block of its packed entries; the pool of blocks and a free list per size class.
    CArray<SPhGridCellEntries> m_cellEntries{256};
    CArray<u32> m_entryPool{1024};
    u32 m_entryFree[kEntryClasses];
    CVector3 m_origin = {0.0f, 0.0f, 0.0f};
    f32 m_cellSize = 0.0f;
    f32 m_invCellSize = 0.0f;
    u32 m_flags = 0;
    SPhDop18 m_insertedBounds;
    u32 m_incompleteInserts = 0;
};

// Inline, as box walks look up every cell of their range (a few dozen per query).
inline u32 CPhSpatialHash::HashCell(i32 x, i32 y, i32 z, u32 k)
{
    const bool classed = k >= 4 && k <= 15;
    const SPhHashShape& shape = classed ? kPhHashShapes[k - 4] : kPhHashShapes[12];
    // Arithmetic shifts of the signed coordinates; the left shift is done unsigned to stay defined.
    const i32 mixed = (((y >> shape.s1) ^ z) >> shape.s2) ^ static_cast<i32>(static_cast<u32>(z) << shape.s3) ^ x;
    u32 h = static_cast<u32>(mixed);
    if (classed)
        h &= (1u << k) - 1u;
    return (h ^ ((static_cast<u32>(y) & shape.m) << shape.s4)) & 0xFFFFu;
}

inline const SPhGridCell* CPhSpatialHash::FindCell(const SPhGridCellKey& key) const
{
    if (m_buckets.IsEmpty())
        return nullptr;
    const bool four = (m_flags & kFlagFourComponent) != 0;
    const SPhGridCell* const cells = m_cells.Data();
    for (u32 cell = m_buckets.Data()[BucketOf(key)]; cell != kNone; cell = cells[cell].nextInBucket)
    {
        const SPhGridCellKey& k = cells[cell].key;
        if (k.x == key.x && k.y == key.y && k.z == key.z && (!four || k.w == key.w))
            return &cells[cell];
    }
    return nullptr;
}

inline const u32* CPhSpatialHash::GetCellEntries(const SPhGridCell* cell, u32* count) const
{
    const u64 index = static_cast<u64>(cell - m_cells.Data());
    if (index >= m_cellEntries.Count() || m_cellEntries[index].offset == kNone)
    {
        *count = 0;
        return nullptr;
    }
    const SPhGridCellEntries& entries = m_cellEntries[index];
    *count = entries.count;
    return m_entryPool.Data() + entries.offset;
}

template <class TVisit> ErrCode CPhSpatialHash::VisitBoxCells(const SPhDop18& dop, TVisit&& visit) const
{
    i32 low[3];
    i32 high[3];
    ErrCode error = kOk;
    const CVector3 lo = {dop.min[0], dop.min[1], dop.min[2]};
    const CVector3 hi = {dop.max[0], dop.max[1], dop.max[2]};
    // An empty box (inverted on an axis, as the bounds of a body without particles are) meets no cell.
    if (lo.x > hi.x || lo.y > hi.y || lo.z > hi.z)
        return kOk;
    if (!BoxCellRange(lo, hi, low, high, &error))
        return error;
    // Every cell of the range overlaps the DOP's box on x, y and z, and on the diagonals too unless the DOP's
    // diagonal planes cut into its box: only then is each cell tested, and not even then when the range's corner
    // cells clear every diagonal by more than rounding (a box query whose diagonals differ from its box's by an ulp).
    const bool cut = DiagonalsCut(dop) && !RangeSurelyMeets(dop, low, high);
    for (i32 z = low[2]; z <= high[2]; ++z)
        for (i32 y = low[1]; y <= high[1]; ++y)
            for (i32 x = low[0]; x <= high[0]; ++x)
            {
                if ((!cut || SPhDop18::Overlaps(CellDop(x, y, z), dop)) && !visit(SPhGridCellKey{x, y, z, -1}))
                    return kOk;
            }
    return kOk;
}

template <class TVisit>
ErrCode CPhSpatialHash::VisitRayCells(const CVector3& start, const CVector3& extent, TVisit&& visit) const
{
    const CVector3 end = start + extent;
    i32 first[3];
    i32 last[3];
    ErrCode error = kOk;
    // The range check of the segment's bounding box keeps the walk below kMaxCellSpan steps per axis.
    const CVector3 lo = {start.x < end.x ? start.x : end.x, start.y < end.y ? start.y : end.y,
                         start.z < end.z ? start.z : end.z};
    const CVector3 hi = {start.x < end.x ? end.x : start.x, start.y < end.y ? end.y : start.y,
                         start.z < end.z ? end.z : start.z};
    if (!CellRange(lo, hi, first, last, &error))
        return error;
    i32 cell[3] = {CellOf(start.x, m_origin.x), CellOf(start.y, m_origin.y), CellOf(start.z, m_origin.z)};
    const i32 target[3] = {CellOf(end.x, m_origin.x), CellOf(end.y, m_origin.y), CellOf(end.z, m_origin.z)};
    const f32 s[3] = {(start.x - m_origin.x) * m_invCellSize, (start.y - m_origin.y) * m_invCellSize,
                      (start.z - m_origin.z) * m_invCellSize};
    const f32 e[3] = {extent.x * m_invCellSize, extent.y * m_invCellSize, extent.z * m_invCellSize};
    i32 step[3];
    f32 tMax[3];
    f32 tDelta[3];
    for (u32 a = 0; a < 3; ++a)
    {
        if (e[a] > 0.0f)
        {
            step[a] = 1;
            tMax[a] = (static_cast<f32>(cell[a]) + 1.0f - s[a]) / e[a];
            tDelta[a] = 1.0f / e[a];
        }
        else if (e[a] < 0.0f)
        {
            step[a] = -1;
            tMax[a] = (s[a] - static_cast<f32>(cell[a])) / -e[a];
            tDelta[a] = -1.0f / e[a];
        }
        else
        {
            step[a] = 0;
            tMax[a] = kPhInfinity;
            tDelta[a] = kPhInfinity;
        }
    }
    if (!visit(SPhGridCellKey{cell[0], cell[1], cell[2], -1}))
        return kOk;
    auto distance = [&]()
    {
        i64 d = 0;
        for (u32 a = 0; a < 3; ++a)
            d += cell[a] < target[a] ? i64(target[a]) - cell[a] : i64(cell[a]) - target[a];
        return d;
    };
    while (distance() > 1)
    {
        // An axis that already reached the end cell never steps again, so rounding cannot walk past the end.
        f32 t[3];
        for (u32 a = 0; a < 3; ++a)
            t[a] = cell[a] == target[a] ? kPhInfinity : tMax[a];
        const u32 axis = (t[0] < t[1] && t[0] < t[2]) ? 0 : (t[1] < t[2] ? 1 : 2);
        cell[axis] += step[axis] != 0 ? step[axis] : (target[axis] > cell[axis] ? 1 : -1);
        tMax[axis] += tDelta[axis];
        if (!visit(SPhGridCellKey{cell[0], cell[1], cell[2], -1}))
            return kOk;
    }
    if (cell[0] != target[0] || cell[1] != target[1] || cell[2] != target[2])
        visit(SPhGridCellKey{target[0], target[1], target[2], -1});
    return kOk;
}

template <class TClient>
void CPhSpatialHash::VisitCandidateCell(u32 candidateBody, u32 firstBit, const CPhSpatialHash& grid, u32 cell,
                                        u64* visited, TClient&& client)
{
    if (cell >= grid.m_cells.iused)
        return;
    for (u32 l = grid.m_cells[cell].first; l < grid.m_links.iused; l = grid.m_links[l].next)
    {
        const u32 triangle = grid.m_links[l].extra;
        const u64 bit = static_cast<u64>(firstBit) + triangle;
        u64& word = visited[bit >> 6];
        const u64 mask = 1ull << (bit & 63);
        if ((word & mask) != 0)
            continue;
        word |= mask;
        client(candidateBody, triangle);
    }
}
} // namespace NZyrEngine
