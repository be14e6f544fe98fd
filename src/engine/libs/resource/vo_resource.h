#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence_type.h"
#include "containers/symbol64.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// Grow step in records of every list of a VO table.
constexpr u64 kVOListGrowStep = 32;
// Bytes that each record takes in the stream at least: an entry's fixed fields and group count, a group's or a
// set's key and count, an item.
constexpr u64 kVOEntryStreamBytes = 64 + 4;
constexpr u64 kVOGroupStreamBytes = 8 + 4;
constexpr u64 kVOSetStreamBytes = 8 + 4;
constexpr u64 kVOItemStreamBytes = 56;

// The innermost record of a VO table. In the stream word1 comes last: key0, word0, key1, keys, word1.
struct SVOItem
{
    CSymbol64 key0;
    u32 word0 = 0;
    u32 word1 = 0;
    CSymbol64 key1;
    CSymbol64 keys[4];
};

// A keyed list of items.
struct SVOSet
{
    CSymbol64 key;
    CArray<SVOItem> items{kVOListGrowStep};
};

// A keyed list of sets. In the stream the key comes before the sets.
struct SVOGroup
{
    CArray<SVOSet> sets{kVOListGrowStep};
    CSymbol64 key;
};

// One entry of a VO table: fixed words, symbols and a float, then its groups.
struct SVOEntry
{
    u32 word0 = 0;
    u32 word1 = 0;
    CSymbol64 key0;
    CSymbol64 key1;
    u32 word2 = 0;
    f32 real0 = -1.0f;
    CSymbol64 keys[4];
    CArray<SVOGroup> groups{kVOListGrowStep};
};

// A VO table asset: entries, each with groups of sets of items, copied into
// memory of the resource's own. Its stream image (little-endian, depth first,
// no padding): a u32 count, then per entry word0, word1, key0, key1, word2,
// real0, keys (64 bytes) and its groups; per group its key and its sets; per
// set its key and its items; per item key0, word0, key1, keys, word1 (56
// bytes); every list is a u32 count followed by its records. Users read the
// records directly; Unload keeps them until the resource is destroyed.
class CVOResource : public CResource
{
    ZYR_PRESENCE_TYPE(CVOResource, CResource, false, "CVOResource")
    ZYR_RESOURCE_ASSET_TYPES(1404927247, kAssetMaskPrimary)

public:
    // An empty table whose lists take the thread's current allocator.
    explicit CVOResource(const CPresenceInit& init = GetInit());
    // Frees every list.
    ~CVOResource() override;

    // Nothing: the table stays.
    void Unload() override;
    // Reads the table from the primary stream; 0 or the first error: the stream's, a data error for a count that
    // the bytes left cannot hold, or an allocation failure. Records read before an error stay.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    CArray<SVOEntry> entries{kVOListGrowStep};
};
} // namespace NZyrEngine
