#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "io/quantizer_table.h"
#include "resource/resource.h"

namespace NZyrEngine
{
class CStream;

// One key of a quantizer curve: input x and output y.
struct SQuantizerKey
{
    f32 x;
    f32 y;
};

// Quantizer flag bit 0: blend linearly between neighbouring keys; clear, take the lower key's y.
constexpr u32 kQuantizerLinear = 1u << 0;
// Tolerance of the curve's ends, in input units.
constexpr f32 kQuantizerEndTolerance = 0.0001f;

// A piecewise curve over keys sorted by x, stepping or blending linearly
// between neighbours. Its stream image (little-endian, no padding): u32 key
// count n, n keys {f32 x, f32 y}, f32 firstx, f32 lastx, u32 word, u32 flags.
// The keys are not copied: they stay where the stream's memory holds them, so
// the curve is read from a persistent memory stream that outlives it.
class CQuantizer
{
public:
    // No keys, firstx and lastx 0, word 0, flags kQuantizerLinear.
    CQuantizer();

    // Reads the image at the stream's position, borrowing the keys from its memory. 0, the stream's error (the
    // fields read so far stay), or a data error for a curve without keys, with keys out of order or with ends
    // outside its keys' range or in reverse order (the curve is then empty again).
    ErrCode Read(CStream* stream);
    // The value at x: the first key's y below firstx + kQuantizerEndTolerance, the last key's y at or above
    // lastx - kQuantizerEndTolerance, else the lower neighbour's y, blended towards the upper one when linear.
    // 0 for a curve without keys.
    f32 Evaluate(f32 x) const;

    // Keys held.
    u64 GetKeyCount() const { return m_table.entries.Count(); }
    // Key index < GetKeyCount().
    SQuantizerKey GetKey(u64 index) const;
    // The key storage: 8-byte records in the stream's memory.
    const CArray<SQuantizerEntry>& GetKeys() const { return m_table.entries; }
    // The x of the first key.
    f32 GetFirstX() const;
    // The x of the last key.
    f32 GetLastX() const;
    // The word stored after lastx; nothing in the engine reads it.
    u32 GetWord() const { return m_table.scalar32a; }
    // Flag bits (kQuantizerLinear).
    u32 GetFlags() const { return m_table.scalar32b; }

private:
    // A data error naming what makes the keys unusable, 0 when they are well-formed.
    ErrCode Validate() const;
    // Drops the keys and restores the fields of a new curve.
    void Reset();

    // The keys, then firstx and lastx in the 64-bit scalar, the word and the flags.
    CQuantizerTable m_table;
};

// A quantizer curve asset. Unload keeps the curve: it stays usable until the
// resource is destroyed.
class CQuantizerResource : public CResource
{
    ZYR_PRESENCE_TYPE(CQuantizerResource, CResource, false, "CQuantizerResource")
    ZYR_RESOURCE_ASSET_TYPES(1351633666, kAssetMaskPrimary)

public:
    // An empty curve.
    explicit CQuantizerResource(const CPresenceInit& init = GetInit());
    ~CQuantizerResource() override;

    // Nothing: the curve stays.
    void Unload() override;
    // Reads the curve from the primary stream, keys in place; 0 or the error of CQuantizer::Read.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    // The curve.
    CQuantizer* GetQuantizer() { return &m_quantizer; }
    const CQuantizer* GetQuantizer() const { return &m_quantizer; }

private:
    CQuantizer m_quantizer;
};
} // namespace NZyrEngine
