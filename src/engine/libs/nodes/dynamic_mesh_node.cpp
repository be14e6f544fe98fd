/*
 * Lets a scene node own one mesh that the graphics side makes through a registered factory.
 * CreateMesh replaces the mesh, the destructor releases it, and the render calls forward to it
 * only while Drawable() holds.
 */
#include "nodes/dynamic_mesh_node.h"

#include "containers/error.h"
#include "nodes/scene_container.h"
#include "numerics/matrix.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
std::atomic<DynamicMeshFactoryFn> g_factory{nullptr};
} // namespace

void SetDynamicMeshFactory(DynamicMeshFactoryFn factory)
{
    g_factory.store(factory, std::memory_order_release);
}

CDynamicMeshNode::CDynamicMeshNode() : CNode3D(CNode3D::GetInit()) {}

CDynamicMeshNode::~CDynamicMeshNode()
{
    ReleaseMesh();
}

SSceneSlot CDynamicMeshNode::AcquireSceneSlot()
{
    CSceneNodeTables* tables = GetContainer() != nullptr ? GetContainer()->GetNodeTables() : nullptr;
    // A node outside a container gets an empty slot.
    return tables != nullptr ? tables->AcquireDynamicMesh(this) : SSceneSlot{};
}

ErrCode CDynamicMeshNode::CreateMesh(const SDynamicMeshCreation& creation)
{
    // The old mesh goes first, so a failed creation leaves the node without one.
    ReleaseMesh();
    const DynamicMeshFactoryFn factory = g_factory.load(std::memory_order_acquire);
    if (factory == nullptr)
        return ZYR_RAISE(kCodeError, "Dynamic mesh node: no graphics side makes dynamic meshes");
    ErrCode result = kOk;
    m_mesh = factory(creation, &result);
    // A factory that returns null but reports success still becomes an error for the caller.
    if (m_mesh == nullptr && result == kOk)
        result = ZYR_RAISE(kCodeError, "Dynamic mesh node: the mesh could not be made");
    return result;
}

void CDynamicMeshNode::ReleaseMesh()
{
    if (m_mesh == nullptr)
        return;
    // A failed release is only reported; the mesh is deleted regardless.
    if (const ErrCode code = m_mesh->Release(); code != kOk)
        ReportError(code, kLogError);
    delete m_mesh;
    m_mesh = nullptr;
}

void CDynamicMeshNode::Render(void* job)
{
    if (!Drawable())
        return;
    const CMatrix34* world = GetContainerWorldMatrix();
    // Starts as identity, which also serves when there is no world matrix. The copy fills three
    // columns of each row, so the last column stays 0, 0, 0, 1 and elements 9 to 11 land in 12 to
    // 14.
    CMatrix44 wide{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    if (world != nullptr)
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 3; ++c)
                wide.m[r * 4 + c] = world->m[r * 3 + c];
    m_mesh->Draw(job, vertexCount, indexCount, wide);
}

void CDynamicMeshNode::RenderShadow(void* job, u32 shadowView)
{
    if (Drawable())
        m_mesh->DrawShadow(job, shadowView);
}

void CDynamicMeshNode::RenderCascadeShadow(void* job)
{
    if (Drawable())
        m_mesh->DrawCascadeShadow(job);
}
} // namespace NZyrEngine
