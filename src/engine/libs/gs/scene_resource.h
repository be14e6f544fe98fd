#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "gs/scene_data.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// The scene asset: a level's or a model's scene data, read in place from the primary stream (nothing copied but
// the fixed words; the loader keeps the stream's buffer while the resource is loaded). A failed load keeps the
// sections read before the failure until Unload.
class CGSceneResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGSceneResource, CResource, false, "CGSceneResource")
    ZYR_RESOURCE_ASSET_TYPES(13054950459ull, kAssetMaskPrimary)

public:
    explicit CGSceneResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGSceneResource() override;

    // Empties the scene data (nothing borrowed is freed).
    void Unload() override;
    // Attaches the scene data from the primary stream; 0 or the first error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    // The loaded scene data.
    const SGSceneData& GetData() const { return m_data; }
    SGSceneData& GetData() { return m_data; }

private:
    SGSceneData m_data;
};
} // namespace NZyrEngine
