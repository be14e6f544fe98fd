#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "resource/attributes_resource.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// One opaque blob of asset bytes passed through to its user unchanged: the
// same data and load as the attribute resources (a u32 byte count, then the
// bytes, mapped in place), without being one of them. Users read blob.data and
// blob.size.
class CPassthroughResource : public CResource
{
    ZYR_PRESENCE_TYPE(CPassthroughResource, CResource, false, "CPassthroughResource")
    ZYR_RESOURCE_ASSET_TYPES(1413314638, kAssetMaskPrimary)

public:
    // An empty blob.
    explicit CPassthroughResource(const CPresenceInit& init = GetInit());
    ~CPassthroughResource() override;

    // Forgets the blob: data null, size 0.
    void Unload() override;
    // Maps the blob from the primary stream; 0 or the stream's error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    CResourceBlob blob;
};
} // namespace NZyrEngine
