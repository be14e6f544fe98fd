#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence_type.h"
#include "containers/symbol64.h"
#include "gs/stored_fields.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// The mips a texture of texel density rho (texels per unit) needs when seen from distance d (units), for a
// 1080-line view of a 72° vertical field: ⌈max(0, ½ log2(rho × (1080 ÷ (max(d, 1e-6) × 1.376382))²))⌉.
u32 MipLevelForDensity(f32 rho, f32 d);

// One texture's mip table (192 bytes): mip offsets, stored mip sizes and mip sizes, 16 u32 each.
struct SGStreamingMipTable : SStoredRecord<192>
{
    u32 Offset(u32 mip) const { return U32(4ull * mip); }
    u32 StoredSize(u32 mip) const { return U32(64 + 4ull * mip); }
    u32 Size(u32 mip) const { return U32(128 + 4ull * mip); }
};
// A density entry: i32 texture index, f32 texel density.
struct SGStreamingDensity : SStoredRecord<8>
{
    i32 Texture() const { return static_cast<i32>(U32(0)); }
    f32 Density() const { return F32(4); }
};
// A region: centre x, y, z, rotation quaternion x, y, z, w, half extents x, y, z (all +infinity: everywhere).
using SGStreamingRegion = SStoredRecord<40>;
// A region list entry: i32 texture index, i32 level (-1 every mip).
struct SGStreamingLevel : SStoredRecord<8>
{
    i32 Texture() const { return static_cast<i32>(U32(0)); }
    i32 Level() const { return static_cast<i32>(U32(4)); }
};

// A scene's texture streaming data. Stored form (primary stream), without padding: the u64 packfile symbol (the
// empty symbol when the set has no packfile), then textures (u32 count + count × 8-byte asset symbols), mip
// tables (u32 count + count × 192 bytes), densities (u32 count + count × 8), regions (u32 count + count × 40) and
// region lists (u32 list count, then per list u32 count + count × 8). Every array but the outer list array is
// attached in place. A load with fewer mip tables than textures, or fewer region lists than regions, fails with a
// data error and keeps nothing; entries naming a texture outside the set are skipped where they are used.
struct CGTextureStreamingData
{
    u64 packfile = CSymbol64::kEmpty;
    CArray<SStoredRecord<8>> textures;
    CArray<SGStreamingMipTable> mipTables;
    CArray<SGStreamingDensity> densities;
    CArray<SGStreamingRegion> regions;
    CArray<CArray<SGStreamingLevel>> regionLists;

    // Reads the data from the stream; 0, the stream's error or a data error.
    ErrCode Read(CStream& primary);
    // Forgets the attached arrays and frees the outer list array.
    void Release();
    // Whether the set has a packfile of its own (its symbol is not the empty symbol).
    bool HasPackfile() const { return packfile != CSymbol64::kEmpty; }
    // Whether the set names any texture.
    bool HasTextures() const { return textures.Count() != 0; }
    // The asset symbol of texture i.
    u64 TextureAsset(u64 i) const { return textures[i].U64(0); }
};

// The streaming data asset of a scene.
class CGTextureStreamingResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGTextureStreamingResource, CResource, false, "CGTextureStreamingResource")
    ZYR_RESOURCE_ASSET_TYPES(1386209474ull, kAssetMaskPrimary)

public:
    explicit CGTextureStreamingResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGTextureStreamingResource() override;

    void Unload() override;
    // 0, the stream's error or a data error (nothing kept).
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    const CGTextureStreamingData& GetData() const { return m_data; }

private:
    CGTextureStreamingData m_data;
};
} // namespace NZyrEngine
