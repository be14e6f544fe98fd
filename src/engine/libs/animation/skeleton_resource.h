#pragma once

#include "animation/anim_pose.h"
#include "animation/skeleton_data.h"
#include "base/types.h"
#include "containers/presence_type.h"
#include "resource/resource.h"

namespace NZyrEngine
{
class CStream;

// A skeleton asset, read in attach mode: every array borrows the asset's
// bytes. The stored image is little-endian and sequential: symbol; usage
// offsets; reference space, 4 skipped bytes, reals, transforms, transformnus
// and symbols; rigs; joints; named index lists; root-motion joint, a word, the
// non-uniform flag, 4 skipped bytes; the bind block and a second block; seven
// opaque arrays; seven lookup tables; alias ranges and members; channel links;
// curves (CQuantizer images). A counted array is a u32 count, then its bytes.
//
// After reading, the skeleton is checked: parents are earlier joints, child
// and sibling links agree with the parents, there are at least 13 usage
// offsets and one rig, every usage's offset plus its whole-skeleton count lies
// inside its channel array, the joint-channel count is 0 or the joint count,
// the bind block holds one transform per joint, and table, alias, link, curve
// and root-motion indexes are in range; a failure is a data error naming the
// skeleton. The default pose views the reference pose.
class CSkeletonResource : public CResource
{
    ZYR_PRESENCE_TYPE(CSkeletonResource, CResource, false, "CSkeletonResource")
    ZYR_RESOURCE_ASSET_TYPES(0x533B2C1Au, kAssetMaskPrimary)

public:
    // Empty skeleton data (symbol empty) and an empty default pose.
    explicit CSkeletonResource(const CPresenceInit& init = GetInit());
    ~CSkeletonResource() override;

    // Nothing: the data stay until destruction.
    void Unload() override;
    // Reads the primary stream (LoadImage).
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
    // Reads the image at the stream's position (which must lend its memory), checks it and attaches the default
    // pose. 0, the first stream error (fields read so far stay), or a data error.
    ErrCode LoadImage(CStream* stream);

    // The skeleton.
    const SSkeletonData& GetData() const { return m_data; }
    // The default pose: a view of the reference pose.
    const CAnimPose& GetDefaultPose() const { return m_pose; }

private:
    ErrCode Read(CStream* stream);
    ErrCode Check() const;

    SSkeletonData m_data;
    u64 m_cleared = 0;
    CAnimPose m_pose;
};
} // namespace NZyrEngine
