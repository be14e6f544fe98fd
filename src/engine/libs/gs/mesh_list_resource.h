#pragma once

#include "containers/presence_type.h"
#include "gs/mesh_data.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// A model's geometry: meshes drawn as runs of sub-meshes over vertex and index data in one GPU block, with a
// buffer per vertex, index, morph and morph index stream and per constant block. Every index and byte range the
// data names is checked at load; a bad asset fails with a data error and makes no buffer.
class CGMeshListResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGMeshListResource, CResource, false, "CGMeshListResource")
    ZYR_RESOURCE_ASSET_TYPES(1475884277ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGMeshListResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGMeshListResource() override;

    // Releases every buffer and clears the mesh data.
    void Unload() override;
    // Reads the mesh data and, when its GPU data size is not 0, maps the GPU block and makes the buffers. 0 or an
    // error (nothing kept then).
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
    // Fills view (passed with null entries) for mesh i, a loaded mesh index.
    void GetMesh(u64 i, SGMeshView* view) const;

    const SGMeshData& GetData() const { return m_data; }
    const CGMeshBuffers& GetBuffers() const { return m_buffers; }

private:
    SGMeshData m_data;
    CGMeshBuffers m_buffers;
};
} // namespace NZyrEngine
