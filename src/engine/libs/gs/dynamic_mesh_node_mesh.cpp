// The graphics side of dynamic mesh nodes: their meshes are CGDynamicMesh objects, their render jobs draw jobs.
#include "gs/dynamic_mesh.h"
#include "nodes/dynamic_mesh_node.h"

namespace NZyrEngine
{
namespace
{
// Adapts CGDynamicMesh to the interface the nodes use, which passes jobs as void pointers. Each
// must really point to a CGDrawJob, as the casts check nothing.
class CNodeDynamicMesh final : public IDynamicMesh
{
public:
    ErrCode Create(const SDynamicMeshCreation& creation)
    {
        SGVertexLayout layout;
        // Any non-zero value selects the 36-byte vertex, otherwise the 20-byte one. Whoever fills
        // GetVertexData must write the same form.
        if (creation.fullLayout != 0)
            MakeFullDynamicMeshLayout(&layout);
        else
            MakePositionTexcoordLayout(&layout);
        SGDynamicMeshDesc desc;
        desc.material = creation.material;
        desc.vertexCapacity = creation.vertexCapacity;
        desc.indexCapacity = creation.indexCapacity;
        desc.indexSize = creation.indexSize;
        desc.castsShadows = creation.castsShadows;
        desc.noDepthTest = creation.noDepthTest;
        return m_mesh.Create(layout, desc);
    }
    void* GetVertexData() override { return m_mesh.GetVertexData(); }
    void* GetIndexData() override { return m_mesh.GetIndexData(); }
    void Draw(void* job, u64 vertexCount, u64 indexCount, const CMatrix44& world) override
    {
        m_mesh.Draw(static_cast<CGDrawJob*>(job), vertexCount, indexCount, world);
    }
    void DrawShadow(void* job, u32 shadowView) override
    {
        m_mesh.SubmitShadowMap(static_cast<CGDrawJob*>(job), shadowView);
    }
    void DrawCascadeShadow(void* job) override { m_mesh.SubmitCascadeShadow(static_cast<CGDrawJob*>(job)); }
    ErrCode Release() override { return m_mesh.Release(); }

    CGDynamicMesh& Mesh() { return m_mesh; }

private:
    CGDynamicMesh m_mesh;
};

// Returns a new mesh that the caller owns, or null with the error in result. The result pointer
// must not be null, because it is written in both cases.
IDynamicMesh* MakeNodeDynamicMesh(const SDynamicMeshCreation& creation, ErrCode* result)
{
    auto* mesh = new CNodeDynamicMesh;
    *result = mesh->Create(creation);
    if (*result == kOk)
        return mesh;
    // What was made is given back before the error goes to the caller.
    (void)mesh->Release();
    // The destructor of the held mesh calls Release once more, which returns at once if the call
    // above succeeded.
    delete mesh;
    return nullptr;
}
} // namespace

void InstallDynamicMeshFactory()
{
    SetDynamicMeshFactory(&MakeNodeDynamicMesh);
}

void RemoveDynamicMeshFactory()
{
    SetDynamicMeshFactory(nullptr);
}
} // namespace NZyrEngine
