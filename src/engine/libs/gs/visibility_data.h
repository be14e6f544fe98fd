#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence_type.h"
#include "gs/stored_fields.h"
#include "io/stream.h"
#include "numerics/vector.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// A visibility volume as stored (40 bytes): position x, y, z; rotation quaternion x, y, z, w; half extents x, y, z.
struct SGVisibilityVolume : SStoredRecord<40>
{
    CVector3 Position() const { return {F32(0), F32(4), F32(8)}; }
    CVector4 Rotation() const { return {F32(12), F32(16), F32(20), F32(24)}; }
    CVector3 HalfExtents() const { return {F32(28), F32(32), F32(36)}; }
};

// A volume's grid as stored: cells along x, y and z (u32 each).
struct SGVisibilityGrid : SStoredRecord<12>
{
    u32 Cells(u32 axis) const { return U32(4ull * axis); }
};

// A level's precomputed visibility: oriented volumes cut into grids of cells, and per cell rows of bit words of
// the objects seen from inside it. Stored form, without padding: rows A (u32 count + count × 4 bytes), grids
// (u32 count + count × 12), volumes (u32 count + count × 40), items (u32 count + count × 40), rows C and rows B
// (u32 count + count × 4 each), the factor records (u32 count + count × 12), a 72-byte header, words per cell W
// and row factor C (u32 each). The arrays borrow the stream's memory; the header is copied.
//
// Cells are numbered volume after volume; within a volume cell (x, y, z) is x + nx × (y + ny × z). The rows of
// cell c start at word c × W of rows A, c × W × (factor record count) of rows B and c × W × C of rows C.
//
// The 72-byte header holds nine u64 category counts (item 0's bit is the fourth); their total sizes each viewport's
// visibility set.
//
// A load is refused with a data error, keeping nothing, when the category counts total more than 2^24, a volume
// lacks its grid (grid count ≠ volume count), a grid has an axis of 0 cells, a half extent is not a finite positive
// number, or a row array is too short to hold a full row for every cell.
struct SGVisibilityData
{
    CArray<SStoredRecord<4>> rowsA;
    CArray<SGVisibilityGrid> grids;
    CArray<SGVisibilityVolume> volumes;
    CArray<SStoredRecord<40>> items;
    CArray<SStoredRecord<4>> rowsC;
    CArray<SStoredRecord<4>> rowsB;
    CArray<SStoredRecord<12>> factorRecords;
    u8 header[72] = {};
    u32 wordsPerCell = 0;
    u32 rowFactorC = 0;

    // Reads the data at the stream's position, replacing what was there; 0, the stream's error or a data error.
    static ErrCode Read(SGVisibilityData& data, CStream& stream);
    // Empties every array and zeroes the header and both factors.
    static void Clear(SGVisibilityData& data);
    // The volume (first in stored order) that holds the point, bounds included, and the point's cell number;
    // false when no volume holds it.
    static bool LocateCell(const SGVisibilityData& data, const CVector3& point, u32* volume, u64* cell);
    // The bit of item 0 in the visible sets (header bytes 24-31).
    static u64 FirstItemBit(const SGVisibilityData& data) { return LoadStored<u64>(data.header, 24); }

    // The cell of volume i holding the point (its box space taken through the inverse of the volume's rotation
    // and position, bounds included), numbered from the running base, or -1. The base always moves past the
    // volume's cells; a volume index past the volumes gives -1 and leaves it.
    static i64 CellOfPoint(const SGVisibilityData& data, const CVector3& point, u64 volume, u64* base);
    // The word offset (index × words per cell) of the first listed point within 2^-21 of the point on every axis;
    // -1 when none is.
    static i64 FindPointBlock(const SGVisibilityData& data, const CVector3& point);
    // Words of the three query outputs and of each viewport's visibility set: B = S × P (0 without cells), C = S
    // × Q, and A = max(S, ⌈(sum of the header's nine u64 category counts) / 32⌉).
    static u64 WordsB(const SGVisibilityData& data);
    static u64 WordsC(const SGVisibilityData& data);
    static u64 WordsA(const SGVisibilityData& data);
};

// Words of a bit set one query output or viewport set is made of: bit i is bit i % 32 of word i / 32.
struct SGVisibilityWords
{
    u32* words = nullptr;
    u64 count = 0;
};

// Merges the visibility of a point into three outputs: they are cleared, then every volume holding the point ORs
// its cell's rows A, B and C in (as many words as each output holds, never past the cell's row); when no volume
// holds it the fallback point (when given) is tried the same way; when neither is held and allVisible is set every
// word becomes all ones. Nothing is done without volumes or when all three outputs are empty.
void QueryVisibility(const SGVisibilityData* data, const CVector3& point, const CVector3* fallback,
                     SGVisibilityWords a, SGVisibilityWords b, SGVisibilityWords c, bool allVisible);
// The viewports (bit j for j below viewportCount, at most 16) whose visibility set has bit (item + the data's first
// item bit) set; 0 without data or sets. A bit past a set's words is clear.
u16 ViewportMaskOfItem(const SGVisibilityData* data, u64 item, const SGVisibilityWords* viewportSets,
                       u32 viewportCount);
// Appends every item whose viewport mask (as ViewportMaskOfItem) is not 0: its stored record to records and the
// mask to masks. False when an array could not grow (what was appended stays).
bool GatherVisibleItems(const SGVisibilityData* data, const SGVisibilityWords* viewportSets, u32 viewportCount,
                        CArray<SStoredRecord<40>>* records, CArray<u16>* masks);
// The a-th block (a × S words) of an array of words when it lies wholly inside it and Q is not 0; else null.
const u32* VisibilityBlockOf(const SGVisibilityData* data, u64 a, const u32* words, u64 wordCount);

// A level's precomputed visibility asset: its load reads the data from the primary stream, its unload clears it.
class CGVisibilityResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGVisibilityResource, CResource, false, "CGVisibilityResource")
    ZYR_RESOURCE_ASSET_TYPES(2949617421ull, kAssetMaskPrimary)

public:
    explicit CGVisibilityResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGVisibilityResource() override;

    void Unload() override;
    // 0, the stream's error or a data error (nothing kept).
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    const SGVisibilityData& GetData() const { return m_data; }

private:
    SGVisibilityData m_data;
};
} // namespace NZyrEngine
