/*
 * Loads precomputed visibility and answers which objects can be seen from a point. Read attaches
 * the arrays and checks them against each other, so the queries can rely on matching grids and
 * volumes. A query turns a point into a cell number in each volume that holds it, and ORs that
 * cell's bit rows into the caller's word sets. Item lookups then test such sets, one per viewport,
 * at the item's bit. Cell numbers run on from volume to volume, so volumes must be walked in
 * stored order with one running base.
 */
#include "gs/visibility_data.h"

#include "containers/error.h"
#include "io/mem_stream.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Cells of every volume, or a data error for a grid or volume that cannot be used.
ErrCode CountCells(const SGVisibilityData& data, u64* cells)
{
    // Checked first, because the loop below uses a volume's index to reach its grid.
    if (data.grids.Count() != data.volumes.Count())
        return ZYR_RAISE(kDataError, "Visibility data has %llu grids for %llu volumes",
                         static_cast<unsigned long long>(data.grids.Count()),
                         static_cast<unsigned long long>(data.volumes.Count()));
    u64 total = 0;
    for (u64 v = 0; v < data.volumes.Count(); ++v)
    {
        const CVector3 half = data.volumes[v].HalfExtents();
        // The negated comparison also catches NaN. AxisCell later divides by twice this value, so
        // 0 must not get through.
        for (f32 h : {half.x, half.y, half.z})
            if (!(h > 0.0f) || !std::isfinite(h))
                return ZYR_RAISE(kDataError, "Visibility volume %llu has a half extent of %g",
                                 static_cast<unsigned long long>(v), static_cast<double>(h));
        u64 count = 1;
        for (u32 axis = 0; axis < 3; ++axis)
        {
            const u32 n = data.grids[v].Cells(axis);
            // An empty axis would leave AxisCell no valid index, and a wrapped product would let
            // short row arrays pass CheckRows.
            if (n == 0 || __builtin_mul_overflow(count, static_cast<u64>(n), &count))
                return ZYR_RAISE(kDataError, "Visibility volume %llu has a grid of %u cells on axis %u",
                                 static_cast<unsigned long long>(v), n, axis);
        }
        if (__builtin_add_overflow(total, count, &total))
            return ZYR_RAISE(kDataError, "Visibility data has too many cells");
    }
    *cells = total;
    return kOk;
}

// Whether a row array of count words holds a row of stride words for each of cells cells.
bool RowsCover(u64 count, u64 cells, u64 stride)
{
    u64 needed = 0;
    return !__builtin_mul_overflow(cells, stride, &needed) && needed <= count;
}

ErrCode CheckRows(const SGVisibilityData& data)
{
    u64 cells = 0;
    if (const ErrCode code = CountCells(data, &cells); code != kOk)
        return code;
    const u64 w = data.wordsPerCell;
    // The stride of each array is words per cell times its factor. With 10 cells, 4 words per cell
    // and 3 factor records, rows B need 10 × 4 × 3 = 120 words. A factor of 0 needs none, so an
    // empty array passes.
    const struct
    {
        const char* name;
        u64 count;
        u64 factor;
    } rows[] = {{"A", data.rowsA.Count(), 1}, {"B", data.rowsB.Count(), data.factorRecords.Count()},
                {"C", data.rowsC.Count(), data.rowFactorC}};
    for (const auto& r : rows)
    {
        u64 stride = 0;
        if (__builtin_mul_overflow(w, r.factor, &stride) || !RowsCover(r.count, cells, stride))
            return ZYR_RAISE(kDataError, "Visibility rows %s hold %llu words, too few for %llu cells", r.name,
                             static_cast<unsigned long long>(r.count), static_cast<unsigned long long>(cells));
    }
    return kOk;
}

// The nine category counts size every viewport's visibility set: at most kMaxVisibilityBits bits in all.
constexpr u64 kMaxVisibilityBits = 1ull << 24;
ErrCode CheckCategories(const SGVisibilityData& data)
{
    u64 bits = 0;
    for (u64 k = 0; k < 9; ++k)
    {
        const u64 count = LoadStored<u64>(data.header, 8 * k);
        // Each count is tested before it is added, so the running total stays at or below 2^25 and
        // cannot wrap.
        if (count > kMaxVisibilityBits || (bits += count) > kMaxVisibilityBits)
            return ZYR_RAISE(kDataError, "Visibility categories count more than %llu objects",
                             static_cast<unsigned long long>(kMaxVisibilityBits));
    }
    return kOk;
}

// The cell index along one axis: ⌊(l + h) / 2h × n⌋ clamped to [0, n − 1].
u32 AxisCell(f32 local, f32 half, u32 n)
{
    // With half = 2 and n = 4, a local coordinate of 1 gives 3 / 4 × 4 = 3, cell 3. The upper face
    // at 2 gives 4, which is held to the last cell.
    const f32 f = (local + half) / (2.0f * half) * static_cast<f32>(n);
    if (!(f > 0.0f))
        return 0;
    // Compared before the cast, so that only a value below n is converted to u32.
    return f >= static_cast<f32>(n) ? n - 1 : static_cast<u32>(f);
}
} // namespace

// Reads the parts in their stored order, which is not the order of the members: items come before
// rows C, and rows C before rows B. After the first failure the remaining steps are skipped and
// its code is returned.
ErrCode SGVisibilityData::Read(SGVisibilityData& data, CStream& stream)
{
    Clear(data);
    ErrCode code = AttachCountedArray(stream, data.rowsA);
    if (code == kOk)
        code = AttachCountedArray(stream, data.grids);
    if (code == kOk)
        code = AttachCountedArray(stream, data.volumes);
    if (code == kOk)
        code = AttachCountedArray(stream, data.items);
    if (code == kOk)
        code = AttachCountedArray(stream, data.rowsC);
    if (code == kOk)
        code = AttachCountedArray(stream, data.rowsB);
    if (code == kOk)
        code = AttachCountedArray(stream, data.factorRecords);
    if (code == kOk)
        code = stream.Read(sizeof data.header, data.header);
    if (code == kOk)
        code = stream.Read(sizeof data.wordsPerCell, &data.wordsPerCell);
    if (code == kOk)
        code = stream.Read(sizeof data.rowFactorC, &data.rowFactorC);
    // The checks have to wait until here, since the row strides depend on the two factors stored
    // last.
    if (code == kOk)
        code = CheckRows(data);
    if (code == kOk)
        code = CheckCategories(data);
    // Whatever failed, the data is left empty, so a partly read or inconsistent set never reaches
    // the queries.
    if (code != kOk)
        Clear(data);
    return code;
}

void SGVisibilityData::Clear(SGVisibilityData& data)
{
    data.rowsA.Free();
    data.grids.Free();
    data.volumes.Free();
    data.items.Free();
    data.rowsC.Free();
    data.rowsB.Free();
    data.factorRecords.Free();
    for (u8& byte : data.header)
        byte = 0;
    data.wordsPerCell = 0;
    data.rowFactorC = 0;
}

i64 SGVisibilityData::CellOfPoint(const SGVisibilityData& data, const CVector3& point, u64 volume, u64* base)
{
    // This exit comes before the base is moved, as there is no grid to count cells from.
    if (volume >= data.volumes.Count() || volume >= data.grids.Count())
        return -1;
    const SGVisibilityVolume& box = data.volumes[volume];
    const SGVisibilityGrid& grid = data.grids[volume];
    const u64 nx = grid.Cells(0), ny = grid.Cells(1), nz = grid.Cells(2);
    // The base moves on before the point is tested, so a miss still leaves the next volume
    // numbered correctly. After volumes of 8 and 27 cells the third starts at 35.
    const u64 first = *base;
    *base += nx * ny * nz;
    const CVector3 p = box.Position();
    CVector3 local;
    // Moved to the volume's centre first, then turned back by the conjugate. That undoes the
    // rotation only for a unit quaternion; the length is not checked on loading.
    QuatRotateVector(&local, CVector3{point.x - p.x, point.y - p.y, point.z - p.z}, QuatConjugate(box.Rotation()));
    const CVector3 h = box.HalfExtents();
    // Written so that a NaN coordinate fails every comparison and lies in no volume.
    if (!(std::fabs(local.x) <= h.x && std::fabs(local.y) <= h.y && std::fabs(local.z) <= h.z))
        return -1;
    const u64 x = AxisCell(local.x, h.x, static_cast<u32>(nx));
    const u64 y = AxisCell(local.y, h.y, static_cast<u32>(ny));
    const u64 z = AxisCell(local.z, h.z, static_cast<u32>(nz));
    // x runs fastest, then y, then z: with nx = 4 and ny = 3, cell (1, 2, 1) is 1 + 4 × (2 + 3 ×
    // 1) = 21 past the volume's first cell.
    return static_cast<i64>(first + x + nx * (y + ny * z));
}

bool SGVisibilityData::LocateCell(const SGVisibilityData& data, const CVector3& point, u32* volume, u64* cell)
{
    // Shared by all calls in the loop, which makes the result a number across the whole data
    // rather than within one volume. The outputs are written only when a volume is found.
    u64 base = 0;
    for (u64 v = 0; v < data.volumes.Count(); ++v)
        if (const i64 found = CellOfPoint(data, point, v, &base); found >= 0)
        {
            *volume = static_cast<u32>(v);
            *cell = static_cast<u64>(found);
            return true;
        }
    return false;
}

i64 SGVisibilityData::FindPointBlock(const SGVisibilityData& data, const CVector3& point)
{
    constexpr f32 kTolerance = 4.7683716e-7f; // 2^-21
    // A linear search in which the first match wins. With 4 words per cell, record 3 gives offset
    // 12; no cell is involved, so the offset counts from the start of a block of rows.
    for (u64 i = 0; i < data.factorRecords.Count(); ++i)
    {
        const SStoredRecord<12>& listed = data.factorRecords[i];
        if (std::fabs(listed.F32(0) - point.x) <= kTolerance && std::fabs(listed.F32(4) - point.y) <= kTolerance &&
            std::fabs(listed.F32(8) - point.z) <= kTolerance)
            return static_cast<i64>(i * data.wordsPerCell);
    }
    return -1;
}

u64 SGVisibilityData::WordsB(const SGVisibilityData& data)
{
    return data.volumes.IsEmpty() ? 0 : static_cast<u64>(data.wordsPerCell) * data.factorRecords.Count();
}

u64 SGVisibilityData::WordsC(const SGVisibilityData& data)
{
    // Widened before multiplying, since the product of two u32 values can pass 32 bits.
    return static_cast<u64>(data.wordsPerCell) * data.rowFactorC;
}

u64 SGVisibilityData::WordsA(const SGVisibilityData& data)
{
    u64 bits = 0;
    // On overflow the sum sticks at the largest value instead of wrapping to a small one.
    for (u64 k = 0; k < 9; ++k)
        if (__builtin_add_overflow(bits, LoadStored<u64>(data.header, 8 * k), &bits))
            bits = ~0ull;
    // Rounded up without adding 31 first, which would wrap at the saturated sum: 70 bits give 2 +
    // 1 = 3 words.
    const u64 words = bits / 32 + (bits % 32 != 0 ? 1 : 0);
    return words > data.wordsPerCell ? words : data.wordsPerCell;
}

namespace
{
void FillWords(SGVisibilityWords out, u32 value)
{
    // A set with a count of 0 is never dereferenced, so its pointer may be null.
    for (u64 i = 0; i < out.count; ++i)
        out.words[i] = value;
}

// ORs a cell's row (stride words from word cell × stride of rows) into out, at most out.count words.
void MergeRow(SGVisibilityWords out, const CArray<SStoredRecord<4>>& rows, u64 cell, u64 stride)
{
    const u64 first = cell * stride;
    const u64 n = out.count < stride ? out.count : stride;
    // Also stops at the end of the rows array. Cell 5 with a stride of 3 reads words 15 to 17.
    for (u64 i = 0; i < n && first + i < rows.Count(); ++i)
        out.words[i] |= rows[first + i].U32(0);
}

// Merges the cells of every volume holding the point; whether any did.
bool MergePoint(const SGVisibilityData& data, const CVector3& point, SGVisibilityWords a, SGVisibilityWords b,
                SGVisibilityWords c)
{
    const u64 s = data.wordsPerCell;
    bool held = false;
    u64 base = 0;
    // Does not stop at the first hit as LocateCell does: where volumes overlap, the result is the
    // union of their cells.
    for (u64 v = 0; v < data.volumes.Count(); ++v)
    {
        const i64 cell = SGVisibilityData::CellOfPoint(data, point, v, &base);
        if (cell < 0)
            continue;
        // Set even if the rows hold no bits, so a point inside a volume that sees nothing does not
        // go on to the fallback.
        held = true;
        MergeRow(a, data.rowsA, static_cast<u64>(cell), s);
        MergeRow(b, data.rowsB, static_cast<u64>(cell), s * data.factorRecords.Count());
        MergeRow(c, data.rowsC, static_cast<u64>(cell), s * data.rowFactorC);
    }
    return held;
}

bool TestBit(const SGVisibilityWords& set, u64 bit)
{
    // The word index is tested first, so a bit past the end reads no memory. Bit 37 is bit 5 of
    // word 1.
    return bit / 32 < set.count && set.words != nullptr && ((set.words[bit / 32] >> (bit % 32)) & 1u) != 0;
}
} // namespace

void QueryVisibility(const SGVisibilityData* data, const CVector3& point, const CVector3* fallback,
                     SGVisibilityWords a, SGVisibilityWords b, SGVisibilityWords c, bool allVisible)
{
    // Here the outputs keep their old contents; they are cleared only once there is something to
    // query.
    if (data == nullptr || data->volumes.IsEmpty() || (a.count == 0 && b.count == 0 && c.count == 0))
        return;
    FillWords(a, 0);
    FillWords(b, 0);
    FillWords(c, 0);
    if (MergePoint(*data, point, a, b, c))
        return;
    // No second clearing is needed, because a merge that finds no volume writes nothing.
    if (fallback != nullptr && MergePoint(*data, *fallback, a, b, c))
        return;
    if (allVisible)
    {
        FillWords(a, ~0u);
        FillWords(b, ~0u);
        FillWords(c, ~0u);
    }
}

u16 ViewportMaskOfItem(const SGVisibilityData* data, u64 item, const SGVisibilityWords* viewportSets,
                       u32 viewportCount)
{
    if (data == nullptr || viewportSets == nullptr)
        return 0;
    // Items follow the objects of the earlier categories: with a first item bit of 100, item 5 is
    // bit 105, which is bit 9 of word 3.
    const u64 bit = item + SGVisibilityData::FirstItemBit(*data);
    u16 mask = 0;
    // The cap of 16 matches the bits of the u16 mask. An item seen in sets 0 and 2 gets mask 5.
    for (u32 j = 0; j < viewportCount && j < 16; ++j)
        if (TestBit(viewportSets[j], bit))
            mask = static_cast<u16>(mask | (1u << j));
    return mask;
}

bool GatherVisibleItems(const SGVisibilityData* data, const SGVisibilityWords* viewportSets, u32 viewportCount,
                        CArray<SStoredRecord<40>>* records, CArray<u16>* masks)
{
    // Missing data counts as success with nothing appended; false is kept for an array that could
    // not grow.
    if (data == nullptr)
        return true;
    for (u64 i = 0; i < data->items.Count(); ++i)
    {
        const u16 mask = ViewportMaskOfItem(data, i, viewportSets, viewportCount);
        if (mask == 0)
            continue;
        // Record and mask are appended as a pair, so equal indices belong together. If only the
        // second append fails, records is left one longer than masks.
        if (records->Add(data->items[i]) == nullptr || masks->Add(mask) == nullptr)
            return false;
    }
    return true;
}

const u32* VisibilityBlockOf(const SGVisibilityData* data, u64 a, const u32* words, u64 wordCount)
{
    if (data == nullptr || words == nullptr || data->rowFactorC == 0)
        return nullptr;
    const u64 s = data->wordsPerCell;
    u64 end = 0;
    // The end of the block is tested, not its start: with 4 words per block, block 2 covers words
    // 8 to 11 and needs a word count of at least 12.
    if (__builtin_mul_overflow(a + 1, s, &end) || end > wordCount)
        return nullptr;
    return words + a * s;
}

ZYR_PRESENCE_TYPE_DEFINE(CGVisibilityResource)

CGVisibilityResource::~CGVisibilityResource()
{
    SGVisibilityData::Clear(m_data);
}

void CGVisibilityResource::Unload()
{
    SGVisibilityData::Clear(m_data);
}

ErrCode CGVisibilityResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    // Read clears m_data before it reads, so loading again replaces the old data without a call to
    // Unload.
    return SGVisibilityData::Read(m_data, streams[kAssetVariantPrimary]);
}
} // namespace NZyrEngine
