/*
 * Fills and empties a sparse grid whose cells are found through hash buckets. An insert turns
 * bounds into an inclusive cell range, refuses ranges that are too large, and has InsertAtCell tie
 * one link per cell into both the cell's list and the item's list, along with a packed entry.
 * RemoveItems follows an item's links to undo this and frees cells left empty. Records refer to
 * each other by index, and freed ones are recycled through free lists threaded through the records
 * themselves. The grid needs the buckets made by Configure before anything is inserted, and an
 * item's links must go before the item.
 */
#include "physics/spatial_hash.h"

#include "containers/error.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Radius added to a capsule sphere: half a cell diagonal (sqrt(3) / 2) plus 2^-20.
constexpr f32 kHalfDiagonal = 0.8660254f;
constexpr f32 kCapsuleSlack = 9.536743e-7f;

bool IsFinite(const CVector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// True when p lies in the tapered capsule between the spheres (a, ra) and (b, rb).
bool InTaperedCapsule(const CVector3& p, const CVector3& a, f32 ra, const CVector3& b, f32 rb)
{
    const CVector3 ab = b - a;
    const f32 length2 = Dot(ab, ab);
    // Projects p onto the axis and clamps to the segment; coinciding centres give t = 0, which
    // leaves the sphere at a. For a = (0, 0, 0), ra = 1, b = (4, 0, 0), rb = 3 and p = (2, 2, 0),
    // t is 0.5, the radius 2 and the squared distance 4, so p is just inside.
    f32 t = length2 > 0.0f ? Dot(p - a, ab) / length2 : 0.0f;
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    const CVector3 d = p - (a + ab * t);
    const f32 r = ra + (rb - ra) * t;
    return Dot(d, d) <= r * r;
}
} // namespace

CPhSpatialHash::CPhSpatialHash(f32 cellSize, u32 fourComponent, u32 sizeClass)
{
    Configure(cellSize, fourComponent, sizeClass);
}

CPhSpatialHash::~CPhSpatialHash()
{
    m_buckets.Free();
    m_items.Free();
    m_cells.Free();
    m_links.Free();
    m_cellEntries.Free();
    m_entryPool.Free();
}

void CPhSpatialHash::Configure(f32 cellSize, u32 fourComponent, u32 sizeClass)
{
    m_flags &= ~kFlagRegionWalk;
    // Clear zeroes the cell size and origin, so the new size is stored after it, and a caller's
    // SetOrigin has to follow Configure.
    Clear();
    const u32 k = sizeClass < 4 ? 4 : (sizeClass > 16 ? 16 : sizeClass);
    // Only the lowest bit of fourComponent counts. The size class goes into bits 3 to 7: k = 10 is
    // stored as 0x50 and gives 1024 buckets.
    m_flags =
        (m_flags & ~(kFlagFourComponent | (0x1Fu << kSizeClassShift))) | (fourComponent & 1u) | (k << kSizeClassShift);
    m_cellSize = cellSize;
    m_invCellSize = 1.0f / cellSize;
    const u32 empty = kNone;
    m_buckets.Reset(0);
    m_buckets.AppendCopies(&empty, u64(1) << k);
    EmptyAll();
}

void CPhSpatialHash::Clear()
{
    m_links.Free();
    m_cells.Free();
    m_items.Free();
    m_buckets.Free();
    m_cellEntries.Free();
    m_entryPool.Free();
    // Keeps kFlagKept (0x04) and sets the size class to 16, as 16 << 3 is 0x80. The other flags
    // are dropped.
    m_flags = (m_flags & 0x84u) | 0x80u;
    m_origin = {0.0f, 0.0f, 0.0f};
    m_cellSize = 0.0f;
    m_invCellSize = 0.0f;
    EmptyAll();
}

void CPhSpatialHash::Reset()
{
    m_links.Clear();
    m_cells.Clear();
    m_items.Clear();
    m_cellEntries.Clear();
    m_entryPool.Clear();
    const u32 empty = kNone;
    // The buckets keep their number but must all be emptied, since their values index cell records
    // that are gone.
    m_buckets.Fill(0, &empty, m_buckets.Count());
    EmptyAll();
}

// The free lists hold indexes into the arrays, so they are emptied whenever the arrays are; a
// leftover head would point past the end.
void CPhSpatialHash::EmptyAll()
{
    m_linkFree = kNone;
    m_cellFree = kNone;
    m_cellCount = 0;
    m_itemFree = kNoItem;
    m_itemCount = 0;
    m_insertedBounds = SPhDop18();
    m_incompleteInserts = 0;
    EmptyEntries();
}

void CPhSpatialHash::EmptyEntries()
{
    // Each head is the offset of a free block in the entry pool, one list per block size.
    for (u32& free : m_entryFree)
        free = kNone;
}

void CPhSpatialHash::ShrinkToFit()
{
    // Records on a free list still count as part of their array, so only room beyond the last
    // record is given up.
    m_links.ShrinkToFit();
    m_cells.ShrinkToFit();
    m_items.ShrinkToFit();
    m_cellEntries.ShrinkToFit();
    m_entryPool.ShrinkToFit();
}

i32 CPhSpatialHash::CellOf(f32 p, f32 origin) const
{
    // floor rounds towards negative infinity, so cells do not double up around the origin: with
    // cell size 2 and origin 0, p = -0.5 gives cell -1, where truncation would give 0.
    const f32 c = std::floor((p - origin) * m_invCellSize);
    // Written as a negated test so that NaN, which fails both comparisons, is caught too. The
    // upper limit is exclusive because 2^31 does not fit an i32.
    if (!(c >= -2147483648.0f && c < 2147483648.0f))
        return kBadCoordinate;
    return static_cast<i32>(c);
}

bool CPhSpatialHash::CellRange(const CVector3& lo, const CVector3& hi, i32 low[3], i32 high[3], ErrCode* error) const
{
    if (!IsFinite(lo) || !IsFinite(hi) || !(m_cellSize > 0.0f))
    {
        *error = ZYR_RAISE(kCodeError, "Spatial hash: bounds (%g, %g, %g) - (%g, %g, %g) are not finite", lo.x, lo.y,
                           lo.z, hi.x, hi.y, hi.z);
        return false;
    }
    const f32 l[3] = {lo.x, lo.y, lo.z};
    const f32 h[3] = {hi.x, hi.y, hi.z};
    const f32 o[3] = {m_origin.x, m_origin.y, m_origin.z};
    for (u32 a = 0; a < 3; ++a)
    {
        low[a] = CellOf(l[a], o[a]);
        high[a] = CellOf(h[a], o[a]);
        // Taken in 64 bits, as the difference of two i32 values can overflow. The range is
        // inclusive, so cells 0 to 4095 have a span of 4095 and pass, while 0 to 4096 are refused.
        const i64 span = i64(high[a]) - i64(low[a]);
        if (low[a] == kBadCoordinate || high[a] == kBadCoordinate || span >= kMaxCellSpan)
        {
            *error = ZYR_RAISE(kCodeError,
                               "Spatial hash: bounds (%g, %g, %g) - (%g, %g, %g) span more than %lld cells of %g on "
                               "an axis",
                               lo.x, lo.y, lo.z, hi.x, hi.y, hi.z, static_cast<long long>(kMaxCellSpan), m_cellSize);
            return false;
        }
    }
    return true;
}

bool CPhSpatialHash::BoxCellRange(const CVector3& lo, const CVector3& hi, i32 low[3], i32 high[3], ErrCode* error) const
{
    if (!CellRange(lo, hi, low, high, error))
        return false;
    // With each axis held to 4096 cells by CellRange, the product is at most 2^36 and fits an i64.
    // A slab of 4096 x 4096 x 1 is just accepted; 300 x 300 x 300, or 27,000,000 cells, is
    // refused.
    const i64 cells = (i64(high[0]) - low[0] + 1) * (i64(high[1]) - low[1] + 1) * (i64(high[2]) - low[2] + 1);
    if (cells > kMaxBoxCells)
    {
        *error = ZYR_RAISE(kCodeError,
                           "Spatial hash: bounds (%g, %g, %g) - (%g, %g, %g) cover %lld cells of %g, more than %lld",
                           lo.x, lo.y, lo.z, hi.x, hi.y, hi.z, static_cast<long long>(cells), m_cellSize,
                           static_cast<long long>(kMaxBoxCells));
        return false;
    }
    return true;
}

SPhDop18 CPhSpatialHash::CellDop(i32 x, i32 y, i32 z) const
{
    const CVector3 lo = {m_origin.x + static_cast<f32>(x) * m_cellSize, m_origin.y + static_cast<f32>(y) * m_cellSize,
                         m_origin.z + static_cast<f32>(z) * m_cellSize};
    // Computed from x + 1 rather than by adding the size to lo, so neighbouring cells get the same
    // value for the face they share. With origin 0 and size 2, cell (1, 0, -1) spans (2, 0, -2) to
    // (4, 2, 0).
    const CVector3 hi = {m_origin.x + static_cast<f32>(x + 1) * m_cellSize,
                         m_origin.y + static_cast<f32>(y + 1) * m_cellSize,
                         m_origin.z + static_cast<f32>(z + 1) * m_cellSize};
    return SPhDop18::FromBox(lo, hi);
}

bool CPhSpatialHash::RangeSurelyMeets(const SPhDop18& dop, const i32 low[3], const i32 high[3]) const
{
    // Corner coordinates of the range's first and last cells on each axis, as CellDop computes them: the lower
    // face of the last cell (lo) and the upper face of the first (hi).
    const f32 origin[3] = {m_origin.x, m_origin.y, m_origin.z};
    // Over several cells lo is the larger of the two: cells 0 to 3 of size 1 give lo = 3 and hi =
    // 1. A DOP range of [0.5, 3.5] then passes on that axis, while [0.5, 3] fails because 3 plus
    // the margin exceeds 3.
    f32 lo[3];
    f32 hi[3];
    // Starting from the cell size keeps the margin above zero even when the coordinates are all
    // near zero.
    f32 largest = m_cellSize;
    for (int a = 0; a < 3; ++a)
    {
        lo[a] = origin[a] + static_cast<f32>(high[a]) * m_cellSize;
        hi[a] = origin[a] + static_cast<f32>(low[a] + 1) * m_cellSize;
        // fmax without the call: a NaN on either side gives the other side.
        for (const f32 v : {lo[a], hi[a], dop.min[a], dop.max[a]})
            largest = std::fabs(v) > largest || largest != largest ? std::fabs(v) : largest;
    }
    // Far above the few ulps by which FromBox's sums of halves and centres differ from plain sums of faces.
    const f32 margin = 1e-5f * 4.0f * largest;
    const auto meets = [&](u32 axis, f32 cellMin, f32 cellMax)
    { return cellMin + margin <= dop.max[axis] && cellMax - margin >= dop.min[axis]; };
    // On each axis the extreme cell of the range: the one whose projection starts last must start before the
    // DOP ends, and the one whose projection ends first must end after the DOP starts.
    for (u32 a = 0; a < 3; ++a)
        if (!meets(a, lo[a], hi[a]))
            return false;
    // The diagonal axes follow this pair order: 3 to 5 are the sums and 6 to 8 the differences.
    static constexpr u32 kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (u32 k = 0; k < 3; ++k)
    {
        const u32 p = kPairs[k][0];
        const u32 q = kPairs[k][1];
        // Axis p + q: cells span [lo_p + lo_q, hi_p + hi_q]; axis p - q: [lo_p - hi_q, hi_p - lo_q].
        if (!meets(3 + k, lo[p] + lo[q], hi[p] + hi[q]) || !meets(6 + k, lo[p] - hi[q], hi[p] - lo[q]))
            return false;
    }
    return true;
}

bool CPhSpatialHash::DiagonalsCut(const SPhDop18& dop)
{
    // A box's diagonal ranges follow from its faces, so a narrower one means a real cut: the unit
    // box has x + y in [0, 2], and a DOP ending at 1.5 there cuts off a corner. The comparison is
    // exact, so a difference of one rounding step also counts.
    const SPhDop18 box = SPhDop18::FromBox({dop.min[0], dop.min[1], dop.min[2]}, {dop.max[0], dop.max[1], dop.max[2]});
    for (u32 a = 3; a < SPhDop18::kAxes; ++a)
    {
        if (dop.min[a] > box.min[a] || dop.max[a] < box.max[a])
            return true;
    }
    return false;
}

u16 CPhSpatialHash::AddItem(u16 id, u16 extra, u16 next)
{
    // Holding the live count below 0xFFFF here keeps new indexes at 65,534 or less, so none equals
    // kNoItem: an item is appended only when the free list is empty, which means that every record
    // is live.
    if (m_itemCount >= kMaxItems)
        return kNoItem;
    const SPhGridItem record = {id, extra, kNone, next, 0};
    u16 index = m_itemFree;
    if (index != kNoItem)
    {
        m_itemFree = m_items[index].next;
        m_items[index] = record;
    }
    else
    {
        if (m_items.Add(record) == nullptr)
            return kNoItem;
        index = static_cast<u16>(m_items.Count() - 1);
    }
    ++m_itemCount;
    return index;
}

void CPhSpatialHash::FreeItems(u16 first)
{
    for (u16 item = first; item != kNoItem && item < m_items.Count();)
    {
        SPhGridItem& record = m_items[item];
        // Read first, because next is reused below as the free-list link.
        const u16 next = record.next;
        --m_itemCount;
        // Marks the record so that RemoveItems finds no links to follow in it.
        record.firstLink = kFreeRecord;
        // The last record is cut off the array instead of being listed. Other indexes do not move,
        // which chains and links depend on.
        if (item + 1u < m_items.Count())
        {
            record.next = m_itemFree;
            m_itemFree = item;
        }
        else
            m_items.RemoveAt(item);
        item = next;
    }
}

// Takes a link, finds or makes the cell, adds the packed entry, and only then ties the link into
// its lists, so that each failure can be undone. Inserting an item twice into one cell gives two
// links, as duplicates are not looked for.
u32 CPhSpatialHash::InsertAtCell(u16 item, SPhGridCellKey key)
{
    if (item >= m_items.Count())
        return kNone;
    SPhGridItem& owner = m_items[item];
    u32 link = m_linkFree;
    if (link != kNone)
        m_linkFree = m_links[link].nextOfItem;
    else
    {
        if (m_links.Count() >= kMaxRecords || m_links.Add(SPhGridLink{}) == nullptr)
            return kNone;
        link = static_cast<u32>(m_links.Count() - 1);
    }
    // The caller's w is replaced. With the item id in the key, items with different ids get
    // separate cells at the same coordinates; these still share a bucket, as w is not hashed.
    if (m_flags & kFlagFourComponent)
        key.w = owner.id;
    else
        key.w = -1;
    const u32 bucket = BucketOf(key);
    u32 cell = m_buckets[bucket];
    while (cell != kNone)
    {
        const SPhGridCellKey& k = m_cells[cell].key;
        if (k.x == key.x && k.y == key.y && k.z == key.z && k.w == key.w)
            break;
        cell = m_cells[cell].nextInBucket;
    }
    if (cell == kNone)
    {
        const SPhGridCell record = {key, kNone, m_buckets[bucket], kNone, 0};
        cell = m_cellFree;
        if (cell != kNone)
        {
            // The free-list link sits in the record that is about to be overwritten, so the head
            // moves on first.
            m_cellFree = m_cells[cell].nextInBucket;
            m_cells[cell] = record;
        }
        else
        {
            // The limit keeps cell and link indexes below kCellMark, whose bit tells a cell from a
            // link in a link's previous field.
            if (m_cells.Count() >= kMaxRecords || m_cells.Add(record) == nullptr)
            {
                // Give the link back: nothing is inserted.
                m_links[link].nextOfItem = m_linkFree;
                m_linkFree = link;
                return kNone;
            }
            cell = static_cast<u32>(m_cells.Count() - 1);
        }
        if (record.nextInBucket != kNone)
            m_cells[record.nextInBucket].previousInBucket = cell;
        m_buckets[bucket] = cell;
        ++m_cellCount;
    }
    // The last step that can fail. The id goes into the upper half: id 3 with extra 5 gives
    // 0x00030005.
    if (!AddCellEntry(cell, static_cast<u32>(owner.id) << 16 | owner.extra))
    {
        // No room for the entry: a cell made for it goes again, and the link is given back.
        if (m_cells[cell].first == kNone)
            FreeCell(cell);
        m_links[link].nextOfItem = m_linkFree;
        m_linkFree = link;
        return kNone;
    }
    // The link goes to the front of both lists while its entry went to the end of the block.
    // Inserting A, B, C leaves the list as C, B, A and the entries as A, B, C.
    SPhGridLink& l = m_links[link];
    l.id = owner.id;
    l.extra = owner.extra;
    l.nextOfItem = owner.firstLink;
    owner.firstLink = link;
    SPhGridCell& c = m_cells[cell];
    if (c.first != kNone)
        m_links[c.first].previous = link;
    l.previous = cell | kCellMark;
    l.next = c.first;
    c.first = link;
    return link;
}

// Takes the items out of their cells but leaves the item records and their chain alone; FreeItems
// releases those afterwards.
void CPhSpatialHash::RemoveItems(u16 first)
{
    for (u16 item = first; item != kNoItem && item < m_items.Count(); item = m_items[item].next)
    {
        SPhGridItem& owner = m_items[item];
        while (owner.firstLink != kNone && owner.firstLink != kFreeRecord)
        {
            const u32 link = owner.firstLink;
            SPhGridLink& l = m_links[link];
            // The link's place in its list (counted from the first) and its cell, found by walking to the list's
            // head; its entry sits as many places from the end of the cell's entries.
            u32 place = 0;
            u32 head = l.previous;
            for (; (head & kCellMark) == 0; head = m_links[head].previous)
                ++place;
            const u32 headCell = head & ~kCellMark;
            // With entries A, B, C, the list starts at C: place 0 gives index 3 - 1 - 0 = 2. This
            // must happen while the cell still has its block and the link is still in the list, as
            // FreeCell drops the one and the steps below break the other.
            RemoveCellEntry(headCell, m_cellEntries[headCell].count - 1 - place);
            if (l.next != kNone)
                m_links[l.next].previous = l.previous;
            if (l.previous & kCellMark)
            {
                const u32 cell = l.previous & ~kCellMark;
                m_cells[cell].first = l.next;
                if (l.next == kNone)
                    FreeCell(cell);
            }
            else
                m_links[l.previous].next = l.next;
            // The item's list moves on before nextOfItem is reused for the free list.
            owner.firstLink = l.nextOfItem;
            l.nextOfItem = m_linkFree;
            m_linkFree = link;
        }
    }
}

void CPhSpatialHash::FreeCell(u32 cell)
{
    SPhGridCell& c = m_cells[cell];
    --m_cellCount;
    if (c.nextInBucket != kNone)
        m_cells[c.nextInBucket].previousInBucket = c.previousInBucket;
    if (c.previousInBucket != kNone)
        m_cells[c.previousInBucket].nextInBucket = c.nextInBucket;
    else
        m_buckets[BucketOf(c.key)] = c.nextInBucket;
    c.first = kFreeRecord;
    // The entry slot outlives the cell record. It has to be reset, because a later cell with the
    // same index takes it over.
    FreeCellEntries(cell);
    if (cell + 1u < m_cells.Count())
    {
        c.nextInBucket = m_cellFree;
        m_cellFree = cell;
    }
    else
        m_cells.RemoveAt(cell);
}

u32 CPhSpatialHash::TakeEntryBlock(u32 sizeClass)
{
    if (sizeClass >= kEntryClasses)
        return kNone;
    u32& free = m_entryFree[sizeClass];
    if (free != kNone)
    {
        // A free block keeps the offset of the next free block in its first word, so the lists
        // need no memory of their own.
        const u32 block = free;
        free = m_entryPool[block];
        return block;
    }
    const u64 size = u64(1) << sizeClass;
    const u64 block = m_entryPool.Count();
    // The limit keeps block offsets within 32 bits and distinct from kNone.
    if (block + size > kMaxRecords || m_entryPool.AppendUnwritten(size) == nullptr)
        return kNone;
    return static_cast<u32>(block);
}

bool CPhSpatialHash::AddCellEntry(u32 cell, u32 value)
{
    if (cell >= m_cellEntries.Count())
    {
        const SPhGridCellEntries none = {kNone, 0, 0};
        if (!m_cellEntries.AppendCopies(&none, cell + 1 - m_cellEntries.Count()))
            return false;
    }
    // Works on a copy that is stored back at the end, so a failed block request leaves the cell's
    // entries as they were.
    SPhGridCellEntries entries = m_cellEntries[cell];
    if (entries.offset == kNone || entries.count == (u64(1) << entries.sizeClass))
    {
        // A first block of two entries, or one twice as large holding the entries so far.
        const u32 sizeClass = entries.offset == kNone ? 1 : entries.sizeClass + 1;
        const u32 block = TakeEntryBlock(sizeClass);
        if (block == kNone)
            return false;
        if (entries.offset != kNone)
        {
            // Read after TakeEntryBlock, which may grow the pool and move it. For a third entry,
            // count 2 fills the class 1 block: a block of four is taken, two words are copied, and
            // the old block joins the class 1 list. The copy comes first, as the free-list link
            // overwrites the old block's first word.
            u32* pool = m_entryPool.Data();
            std::memcpy(pool + block, pool + entries.offset, entries.count * sizeof(u32));
            pool[entries.offset] = m_entryFree[entries.sizeClass];
            m_entryFree[entries.sizeClass] = entries.offset;
        }
        else
            entries.count = 0;
        entries.offset = block;
        entries.sizeClass = sizeClass;
    }
    m_entryPool[entries.offset + entries.count] = value;
    ++entries.count;
    m_cellEntries[cell] = entries;
    return true;
}

void CPhSpatialHash::RemoveCellEntry(u32 cell, u32 index)
{
    SPhGridCellEntries& entries = m_cellEntries[cell];
    u32* first = m_entryPool.Data() + entries.offset;
    // memmove is needed because the ranges overlap. The order must survive, since RemoveItems
    // works out an entry's index from its link's place. The block keeps its size however few
    // entries remain.
    std::memmove(first + index, first + index + 1, (entries.count - index - 1) * sizeof(u32));
    --entries.count;
}

void CPhSpatialHash::FreeCellEntries(u32 cell)
{
    if (cell >= m_cellEntries.Count())
        return;
    SPhGridCellEntries& entries = m_cellEntries[cell];
    if (entries.offset != kNone)
    {
        m_entryPool[entries.offset] = m_entryFree[entries.sizeClass];
        m_entryFree[entries.sizeClass] = entries.offset;
    }
    entries = {kNone, 0, 0};
}

template <class TKeep> ErrCode CPhSpatialHash::InsertCells(const SPhDop18& dop, u16 item, TKeep&& keep)
{
    bool lost = false;
    const ErrCode result = VisitBoxCells(dop,
                                         [&](const SPhGridCellKey& key)
                                         {
                                             // InsertAtCell stands left of the ||, so it still
                                             // runs after an earlier cell was lost. Returning true
                                             // carries the walk on, and the item enters as many
                                             // cells as it can.
                                             if (keep(key))
                                                 lost = InsertAtCell(item, key) == kNone || lost;
                                             return true;
                                         });
    NoteInsert(dop, result == kOk, result != kOk || lost);
    // A lost cell does not change the result; it shows only in the incomplete count.
    return result;
}

void CPhSpatialHash::NoteInsert(const SPhDop18& dop, bool entered, bool incomplete)
{
    // Refused bounds (not finite among them) entered no cell and stay out of the union.
    if (entered && !dop.IsEmpty())
        m_insertedBounds = SPhDop18::Merge(m_insertedBounds, dop);
    // Counts inserts, not cells: an item kept out of five cells by one insert adds 1.
    m_incompleteInserts += incomplete ? 1u : 0u;
}

ErrCode CPhSpatialHash::InsertBox(const CVector3& lo, const CVector3& hi, u16 item)
{
    i32 low[3];
    i32 high[3];
    ErrCode error = kOk;
    const SPhDop18 box = SPhDop18::FromBox(lo, hi);
    if (!BoxCellRange(lo, hi, low, high, &error))
    {
        NoteInsert(box, false, true);
        return error;
    }
    bool lost = false;
    // Both ends are inclusive, so a box that ends on a face also enters the cell beyond it: with
    // cell size 1 and origin 0, the box from (0, 0, 0) to (1, 1, 1) enters eight cells.
    for (i32 z = low[2]; z <= high[2]; ++z)
        for (i32 y = low[1]; y <= high[1]; ++y)
            for (i32 x = low[0]; x <= high[0]; ++x)
                lost = InsertAtCell(item, SPhGridCellKey{x, y, z, -1}) == kNone || lost;
    NoteInsert(box, true, lost);
    return kOk;
}

ErrCode CPhSpatialHash::InsertDop(const SPhDop18& dop, u16 item)
{
    // No further filter is needed, as the walk itself leaves out cells that miss the DOP on a
    // diagonal.
    return InsertCells(dop, item, [](const SPhGridCellKey&) { return true; });
}

ErrCode CPhSpatialHash::InsertDopWithin(const SPhDop18& dop, const CVector3& centreA, f32 radiusA,
                                        const CVector3& centreB, f32 radiusB, u16 item)
{
    // The distance from a cell's centre to its corner, about 1.732 for size 2, plus a little for
    // rounding. It lets a test of the centre keep a cell that a sphere reaches only at a corner.
    const f32 grow = m_cellSize * kHalfDiagonal + kCapsuleSlack;
    const f32 ra = radiusA + grow;
    const f32 rb = radiusB + grow;
    return InsertCells(dop, item,
                       [&](const SPhGridCellKey& key)
                       {
                           // Adding 0.5 moves from the cell's lower corner to its centre: with
                           // origin 0 and size 2, key 1 gives 3.
                           const CVector3 centre = {m_origin.x + (static_cast<f32>(key.x) + 0.5f) * m_cellSize,
                                                    m_origin.y + (static_cast<f32>(key.y) + 0.5f) * m_cellSize,
                                                    m_origin.z + (static_cast<f32>(key.z) + 0.5f) * m_cellSize};
                           return InTaperedCapsule(centre, centreA, ra, centreB, rb);
                       });
}
} // namespace NZyrEngine
