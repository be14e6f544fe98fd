#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "nodes/node3d.h"
#include "nodes/scene_interfaces.h"

namespace NZyrEngine
{
class CMatrix44;

// How a dynamic mesh is made: its material, the vertex and index capacities, the index size (2 or 4 bytes),
// shadow casting, no depth test (transparent materials) and the vertex layout (full: position, normal, texture
// coordinates, colour bytes; else position and texture coordinates).
struct SDynamicMeshCreation
{
    CSymbol64 material;
    u64 vertexCapacity = 0;
    u64 indexCapacity = 0;
    u32 indexSize = 2;
    u32 castsShadows = 0;
    u32 noDepthTest = 0;
    u32 fullLayout = 1;
};

// The mesh of a dynamic mesh node as the graphics side provides it.
class IDynamicMesh
{
public:
    virtual ~IDynamicMesh() = default;
    // The CPU copies the owner writes.
    virtual void* GetVertexData() = 0;
    virtual void* GetIndexData() = 0;
    // Uploads the counted vertices and indices and adds the main (and prepass) draws to the render job.
    virtual void Draw(void* job, u64 vertexCount, u64 indexCount, const CMatrix44& world) = 0;
    // Adds the shadow-map draw with the job's shadow view, or the cascade draw.
    virtual void DrawShadow(void* job, u32 shadowView) = 0;
    virtual void DrawCascadeShadow(void* job) = 0;
    // Releases the buffers and the material.
    virtual ErrCode Release() = 0;
};

// Makes a mesh (null and the error in result on failure); installed by the graphics side, null uninstalls.
using DynamicMeshFactoryFn = IDynamicMesh* (*)(const SDynamicMeshCreation& creation, ErrCode* result);
void SetDynamicMeshFactory(DynamicMeshFactoryFn factory);

// A 3-D node that draws geometry its owner rewrites at run time: the owner fills the mesh's CPU copies and sets
// the two counts; the scene's render jobs draw the mesh at the node's world matrix in the main and shadow passes
// (nothing while either count is 0). It registers in the scene's dynamic-mesh table (kind 4) and is typed as a
// plain 3-D node.
class CDynamicMeshNode : public CNode3D, public ISceneRenderedNode
{
public:
    CDynamicMeshNode();
    // Releases the mesh.
    ~CDynamicMeshNode() override;

    SSceneSlot AcquireSceneSlot() override;
    CNode3D* GetSceneNode() override { return this; }

    // Makes the mesh through the installed factory (replacing one made before); its error.
    ErrCode CreateMesh(const SDynamicMeshCreation& creation);
    // Releases and drops the mesh; an error is reported at level 8.
    void ReleaseMesh();
    IDynamicMesh* GetMesh() const { return m_mesh; }

    // The render jobs' hooks ("Render Non Models", "Shadow Actor Render" and the cascade pass).
    void Render(void* job);
    void RenderShadow(void* job, u32 shadowView);
    void RenderCascadeShadow(void* job);

    // Vertices and indices to draw; 0 hides the mesh.
    u64 vertexCount = 0;
    u64 indexCount = 0;

private:
    bool Drawable() const { return m_mesh != nullptr && vertexCount != 0 && indexCount != 0; }

    IDynamicMesh* m_mesh = nullptr;
};
} // namespace NZyrEngine
