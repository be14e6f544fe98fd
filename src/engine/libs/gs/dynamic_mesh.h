#pragma once

#include "gs/draw_binding.h"
#include "gs/draw_lists.h"
#include "gs/gpu_buffer.h"
#include "gs/material.h"
#include "gs/vertex_layout.h"

#include <memory>

namespace NZyrEngine
{
class CMatrix44;

// What a dynamic mesh is made with: its material, the vertex and index capacities, the index size (2 or 4 bytes),
// whether it casts shadows and, for transparent materials, whether it draws without the depth test.
struct SGDynamicMeshDesc
{
    CSymbol64 material;
    u64 vertexCapacity = 0;
    u64 indexCapacity = 0;
    u32 indexSize = 2;
    u32 castsShadows = 0;
    u32 noDepthTest = 0;
};

// A triangle mesh the CPU rewrites every frame: fixed-capacity vertex and index buffers with CPU copies its user
// fills, one basic material ("Forward Opaque" draws in the prepass list 27 and then list 28; "Forward
// Transparent" in list 13 without the depth test, else 29) and, when it casts shadows, shadow-map (39) and cascade
// (32) draws of the depth-only material. Draw uploads the counted vertices and indices (clamped to the
// capacities) and the object constants and adds the draws to a job; the shadow submissions reuse that frame's
// upload. Render thread only.
class CGDynamicMesh
{
public:
    CGDynamicMesh() = default;
    ~CGDynamicMesh() { (void)Release(); }
    CGDynamicMesh(const CGDynamicMesh&) = delete;
    CGDynamicMesh& operator=(const CGDynamicMesh&) = delete;

    // Builds the buffers, the material, the bindings and the CPU copies; the first error (the caller releases
    // what was made). A refused buffer fails the creation.
    ErrCode Create(const SGVertexLayout& layout, const SGDynamicMeshDesc& desc);
    // The CPU copies the user writes before Draw.
    void* GetVertexData() const { return m_vertices.get(); }
    void* GetIndexData() const { return m_indices.get(); }
    // Uploads and adds the prepass (opaque) and main draws at the row-vector transform.
    void Draw(CGDrawJob* job, u64 vertexCount, u64 indexCount, const CMatrix44& transform);
    // The shadow draws, when the mesh casts shadows.
    CGDrawJob* SubmitCascadeShadow(CGDrawJob* job);
    CGDrawJob* SubmitShadowMap(CGDrawJob* job, u32 key);
    // Releases everything; 0 at once for a mesh never created.
    ErrCode Release();

    bool IsCreated() const { return m_created; }
    u32 GetMainList() const { return m_mainList; }
    u32 GetPrepassList() const { return m_prepassList; }
    u64 GetVertexCapacity() const { return m_vertexCapacity; }
    u64 GetIndexCapacity() const { return m_indexCapacity; }
    u32 GetVertexStride() const { return m_stride; }
    const CGBuffer& GetVertexBuffer() const { return m_vertexBuffer; }
    const CGBuffer& GetIndexBuffer() const { return m_indexBuffer; }
    const CGBuffer& GetObjectConstants() const { return m_objectConstants; }
    const CGDrawBinding& GetMainBinding() const { return m_main; }

private:
    ErrCode PrepareBinding(CGDrawBinding& binding, CGMaterial* material, CGShaderSetInstance* set, u32 list,
                           bool probe);

    CGBuffer m_vertexBuffer;
    CGBuffer m_indexBuffer;
    CGBuffer m_objectConstants;
    SGVertexLayout m_layout;
    CGMaterial m_material;
    CGShaderSetInstance* m_mainPermutation = nullptr;
    CGDrawBinding m_main;
    CGDrawBinding m_shadowMap;
    CGDrawBinding m_cascade;
    CGDrawBinding m_prepass;
    bool m_prepared[4] = {};
    bool m_created = false;
    u32 m_castsShadows = 0;
    u32 m_noDepthTest = 0;
    u64 m_vertexCapacity = 0;
    u64 m_indexCapacity = 0;
    u32 m_indexSize = 2;
    u32 m_stride = 0;
    std::unique_ptr<u8[]> m_vertices;
    std::unique_ptr<u8[]> m_indices;
    u32 m_mainList = kDrawListNone;
    u32 m_prepassList = kDrawListNone;
    u32 m_shadowMapList = kDrawListNone;
    u32 m_cascadeList = kDrawListNone;
};

// The viewer's layout: POSITION float × 3, NORMAL float × 3, TEXCOORD float × 2, COLOR bytes × 4 (36 bytes).
SGVertexLayout* MakeFullDynamicMeshLayout(SGVertexLayout* layout);
// POSITION float × 3, TEXCOORD float × 2 (20 bytes).
SGVertexLayout* MakePositionTexcoordLayout(SGVertexLayout* layout);
} // namespace NZyrEngine

namespace NZyrEngine
{
// Makes dynamic mesh nodes' meshes CGDynamicMesh objects (graphics start-up), and undoes it.
void InstallDynamicMeshFactory();
void RemoveDynamicMeshFactory();
} // namespace NZyrEngine
