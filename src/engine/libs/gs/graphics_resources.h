#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "gs/instance_resources.h"
#include "gs/material.h"
#include "gs/gpu_particle_effect.h"
#include "gs/material_fx.h"
#include "gs/mesh_list_resource.h"
#include "gs/particle_graph_resource.h"
#include "gs/probe_resources.h"
#include "gs/scene_resource.h"
#include "gs/shader_set.h"
#include "gs/texture_resource.h"
#include "gs/texture_streaming_data.h"
#include "gs/visibility_data.h"
#include "io/render_params.h"
#include "resource/resource.h"

#include <memory>

namespace NZyrEngine
{
// The graphics resource classes: each is made by symbol through its factory, carries the asset types of its
// variants ("<class>Win7", and "<class>Win7GPU" for classes with GPU data) and its data version. Most classes have
// files of their own, included above.

// A level's full-screen effect settings.
class CGFSEffectsResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGFSEffectsResource, CResource, false, "CGFSEffectsResource")
    ZYR_RESOURCE_ASSET_TYPES(1474498975ull, kAssetMaskPrimary)

public:
    explicit CGFSEffectsResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGFSEffectsResource() override;

    // Forgets the block (the asset data it points into goes with the load) and frees a copy.
    void Unload() override;
    // Maps the 1,152-byte render-parameter block of the primary stream in place, or copies it when its bytes are
    // not aligned for the block's fields; the stream's error when it is shorter (nothing is then kept).
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
    // The loaded block (null before a load).
    const SRenderParams* GetParams() const { return m_params; }

private:
    const SRenderParams* m_params = nullptr;
    std::unique_ptr<SRenderParams> m_copy;
};
} // namespace NZyrEngine
