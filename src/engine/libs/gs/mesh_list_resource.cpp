/*
 * Loads a mesh list in a fixed order: read the records, validate them, map the GPU block, then
 * make the buffers. A failure before the last step clears the records again. GetMesh fills a view
 * from records and buffers and adds the constant buffer that the mesh's stored index names.
 */
#include "gs/mesh_list_resource.h"

#include "io/mem_stream.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CGMeshListResource)

CGMeshListResource::~CGMeshListResource()
{
    Unload();
}

void CGMeshListResource::Unload()
{
    m_buffers.Release();
    m_data.Clear();
}

ErrCode CGMeshListResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    ErrCode code = m_data.Read(streams[kAssetVariantPrimary]);
    if (code == kOk)
        code = m_data.Validate(GetAssetSymbol(), true);
    void* base = nullptr;
    // Data with a GPU size of 0 maps nothing and still loads, without buffers.
    if (code == kOk && m_data.gpuDataSize != 0)
        code = streams[kAssetVariantGpu].Map(&base, m_data.gpuDataSize);
    if (code != kOk)
    {
        m_data.Clear();
        return code;
    }
    if (m_data.gpuDataSize != 0)
        m_buffers.Create(m_data, static_cast<const u8*>(base),
                         CGMeshBuffers::kWithConstants | CGMeshBuffers::kWithDataAddresses, "Morph index buffer");
    return kOk;
}

void CGMeshListResource::GetMesh(u64 i, SGMeshView* view) const
{
    m_buffers.GetMesh(m_data, i, view);
    if (!m_data.meshConstantIndices.IsEmpty())
    {
        const u32 constant = m_data.meshConstantIndices[i].U32(0);
        view->constantBuffer = constant < m_buffers.constantBuffers.count ? m_buffers.constantBuffers.At(constant)
                                                                          : nullptr;
    }
}
} // namespace NZyrEngine
