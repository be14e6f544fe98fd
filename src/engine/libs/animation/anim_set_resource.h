#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "resource/resource.h"

namespace NZyrEngine
{
class CStream;

// An animation set: the clips and animation trees of a model, loaded in place.
// The asset is the memory image of the set's records (layout in
// anim_set_format.h): a 424-byte root, then every array's and block's bytes in
// walk order without padding. Load maps the root, rewrites each array and block
// header to point at its bytes inside the same image, then checks everything
// the channel decoders read: rigs, usage groups and channel indexes inside
// their tables, curve key ranges of one key or more with non-decreasing times
// (rotation curves y, z, w at least as long as x), raw frames inside the frame
// data, quantised streams and blocks inside their data with block sizes of at
// least 1, and clip lookup entries inside the clip list. A set that fails is
// refused with a data error naming the set; nothing is copied, and the image
// stays the loader's (the resource never frees it).
class CAnimSetResource : public CResource
{
    ZYR_PRESENCE_TYPE(CAnimSetResource, CResource, false, "CAnimSetResource")
    ZYR_RESOURCE_ASSET_TYPES(0xAE93EA83u, kAssetMaskPrimary)

public:
    // Root and tree section null.
    explicit CAnimSetResource(const CPresenceInit& init = GetInit());
    // Forgets the image (Unload).
    ~CAnimSetResource() override;

    // Forgets the image: clears the triggers block's mem and size, then the root and tree section.
    void Unload() override;
    // Attaches the primary stream's image (LoadImage).
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
    // Attaches the image at the stream's position, which must lend its memory (Map). 0, the stream's error, the
    // code error "Attach size (%llu) doesn't match stream size (%llu)" (position, size) for bytes left over, or a
    // data error for a set the decoders cannot read; on failure the root stays on the partly attached image until
    // the next Load or Unload, and the tree section stays null.
    ErrCode LoadImage(CStream* stream);

    // The root record in the image; null while unloaded.
    u8* GetRoot() const { return m_root; }
    // The tree section (root + 64); null while unloaded or after a failed load.
    u8* GetTreeSection() const { return m_trees; }
    // Clips in animdata; 0 while unloaded.
    u64 GetClipCount() const;
    // The clip record index < GetClipCount().
    const u8* GetClip(u64 index) const;
    // The index in animdata of the clip named name through animlookup (binary search on the signed symbol); -1
    // when absent or unloaded.
    i64 FindClip(CSymbol64 name) const;

private:
    // Checks the attached clips and lookup entries; a data error names the set.
    ErrCode Check() const;

    u8* m_root = nullptr;
    u8* m_trees = nullptr;
};
} // namespace NZyrEngine
