#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "io/serializer.h"

namespace NZyrEngine
{
// A 16-byte record of the scene's culling data (its meaning belongs to the scene).
struct SGCullRecord16
{
    u8 bytes[16];
};
// A 48-byte record of the scene's culling data.
struct SGCullRecord48
{
    u8 bytes[48];
};

// The scene's culling cells, read in place from its "cullcells" section by an attaching serializer: a u32 count
// and that many 16-byte records; a lookup table (a u32 count, that many 16-byte entries, then a u32); a u32 count
// and that many 48-byte records; a second lookup table. The arrays borrow the stream's memory and never free it;
// a count of 0 leaves its array as it was. A section that ends early (or another serializer mode) fails with the
// error code and keeps nothing: every array is then empty.
class SGSceneCullCells
{
public:
    CArray<SGCullRecord16> cells{32};
    CArray<SGCullRecord16> firstTable{32};
    u32 firstTableValue = 0;
    CArray<SGCullRecord48> records{32};
    CArray<SGCullRecord16> secondTable{32};
    u32 secondTableValue = 0;

    SGSceneCullCells() = default;
    ~SGSceneCullCells() { Reset(); }
    SGSceneCullCells(const SGSceneCullCells&) = delete;
    SGSceneCullCells& operator=(const SGSceneCullCells&) = delete;

    // Reads the section; 0 or the first error (nothing kept).
    ErrCode AttachLoad(CSerializer* serializer);
    // Every count to 0: borrowed arrays forget their storage, owned ones are freed.
    void Reset();
};
} // namespace NZyrEngine
