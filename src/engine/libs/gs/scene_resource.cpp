/*
 * Attaches a scene asset's data to its primary stream on load and resets that data on unload.
 */
#include "gs/scene_resource.h"

#include "io/mem_stream.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CGSceneResource)

CGSceneResource::~CGSceneResource() = default;

void CGSceneResource::Unload()
{
    m_data.Reset();
}

ErrCode CGSceneResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return m_data.Attach(streams[kAssetVariantPrimary]);
}
} // namespace NZyrEngine
