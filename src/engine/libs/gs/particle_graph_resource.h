#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence_type.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// Entries of a particle graph, kept as the stored bytes (nothing in the graphics layer reads inside them).
struct SGParticleGraphNode
{
    u8 bytes[24];
};
struct SGParticleGraphLink
{
    u8 bytes[16];
};

// A block of bytes with the allocator that owns it (none while it lies in an archive's memory).
struct SGDataBlock
{
    void* mem = nullptr;
    u64 size = 0;
    CAllocator* allocator = nullptr;
};

// A particle graph: its nodes, links and bytes, a raw data block and a block of GPU data, attached in place where
// the archive holds them. The primary stream holds, in order and without padding: u32 count + count × 24 bytes
// (nodes), u32 count + count × 16 bytes (links), u32 count + count bytes, u32 count + count raw bytes, and the u64
// size of the GPU data, which is then mapped from the GPU stream (also when 0). A stream error ends the load with
// its code and leaves nothing attached.
class CGParticleGraphResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGParticleGraphResource, CResource, false, "CGParticleGraphResource")
    ZYR_RESOURCE_ASSET_TYPES(4405002897ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGParticleGraphResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGParticleGraphResource() override;

    // Forgets attached data; data the graph owns (not attached) is freed.
    void Unload() override;
    // Attaches the graph from the stream pair; 0 or the stream's error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    CArray<SGParticleGraphNode> nodes;
    CArray<SGParticleGraphLink> links;
    CArray<u8> bytes;
    SGDataBlock raw;
    SGDataBlock gpu;
    // 1 while the data lies in the archive's memory.
    u32 attached = 0;
};
} // namespace NZyrEngine
