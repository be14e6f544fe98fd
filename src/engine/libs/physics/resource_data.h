#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "physics/body_descriptor.h"
#include "physics/item_descriptors.h"

namespace NZyrEngine
{
class CStream;
struct SPhFeatureRef;

// The descriptor set of one physics asset, read from its stream.
//
// Stream (little-endian, no padding, no magic): word0, word1, symbol, six
// header floats; the body count and that many body records; the counted raw
// arrays of regions, scripts, spawn templates and volumes; the counted
// skeleton, pin and compound records; the counted raw force fields. A body
// record is an 8-byte presence word (bit 0 particle data, bit 1 shape), the
// blocks with their arrays, the descriptor's 864-byte fixed part in file order
// and 4 skipped bytes.
//
// The stream must be a memory stream that lends its memory (map mode) over a
// writable image that outlives the set: raw arrays and blocks are used in
// place, and the blocks' array pointers are patched into the image. A block or
// array that the image holds off its type's alignment (the layout has no
// padding) is used from an aligned copy instead, which the set owns until Reset.
//
// Validation contract of Read: every count is checked against the bytes left
// (count x the record's smallest stored size) before anything grows or is
// mapped, and once read, every stored index is checked: a region's and a
// script's volume ranges, a script's template range and region indexes,
// compound body, root, parent and child indexes (no compound is a child twice
// and no chain of children returns to its start), skeleton joint bodies and
// force-field body attachments. A failure returns the stream's error or a
// "ZYR:DATA ERROR" record; what was read stays until Reset (which the resource
// runs on a failed load).
struct SPhResourceData
{
    u32 word0 = 0;
    u32 word1 = 0;
    CSymbol64 symbol;
    f32 params[6] = {300.0f, 300.0f, 300.0f, 3.0f, 0.5f, 0.0f};
    CArray<SPhBodyDescriptor> bodies{32};
    CArray<SPhRegionDesc> regions{32};
    CArray<SPhScriptDesc> scripts{32};
    CArray<SPhSpawnTemplate> spawnTemplates{32};
    CArray<SPhVolumeDesc> volumes{32};
    CArray<SPhSkeletonDesc> skeletons{32};
    CArray<SPhPinDesc> pins{32};
    CArray<SPhCompoundDesc> compounds{32};
    CArray<SPhForceFieldDesc> forceFields{32};
    // Blocks and arrays that the image held off their alignment, copied into aligned memory the set owns.
    CArray<SPhAlignedCopy> alignedCopies{32};

    // Smallest stored size of a body record (presence word, fixed part, skipped word).
    static constexpr u64 kBodyStoredBytesMin = 8 + 864 + 4;

    SPhResourceData() = default;
    ~SPhResourceData();
    SPhResourceData(const SPhResourceData&) = delete;
    SPhResourceData& operator=(const SPhResourceData&) = delete;

    // Reads the whole set from stream; 0 or the first error (see the contract above).
    ErrCode Read(CStream* stream);
    // Empties the set: header words 0, symbol empty (params kept), every array emptied.
    void Reset();
    // The stored-index checks of Read; 0 or a data error.
    ErrCode Validate() const;
};

// Reads one body record into desc (constructed): blocks mapped and their arrays attached, the fixed part in
// file order, 4 bytes skipped. 0 or the first error.
ErrCode ReadBodyDescriptor(CPhAssetMapper& in, SPhBodyDescriptor* desc);

// Maps a feature reference of a body through its particle data's index tables to an entry of values (a table
// of 64-bit values); the body's name symbol (image offset 32) when the reference names nothing, an index is out
// of range or a table is missing.
u64 ResolveFeatureValue(const SPhBodyDescriptor& desc, const SPhFeatureRef& feature, const CArray<u64>* values);
} // namespace NZyrEngine
