#pragma once

#include "base/types.h"
#include "gs/gpu_buffer.h"
#include "gs/mesh.h"

namespace NZyrEngine
{
// Bytes of a mesh's irradiance record: nine half-float colour vectors and the shadow value (80), and of the
// per-object constant block made from it.
constexpr u64 kIrradianceRecordBytes = 80;
constexpr u64 kInstanceLightingBytes = 128;

// The scene's irradiance at a point, written as an irradiance record; installed by the scene's lighting.
struct SGIrradianceSource
{
    void* context = nullptr;
    void (*evaluate)(void* context, const CVector3& position, u8 (&out)[kIrradianceRecordBytes]) = nullptr;
};

// How an instanced static mesh is set up: the mesh's description plus the instance buffers bound on it, the
// instance-type view of its row, a value it keeps, the light-map table (five view slots an entry) with the default
// slots, the irradiance source and the mesh's reference position.
struct SGStaticMeshEntryDesc
{
    SGMeshSetupDesc mesh;
    const CGBuffer* visibleIndices = nullptr;
    const CGBuffer* instanceData = nullptr;
    const CGBuffer* lodFadeAmounts = nullptr;
    const CGBuffer* lodFadeOffsets = nullptr;
    IGsView* const* instanceTypeData = nullptr;
    u32 value = 0;
    IGsView* const* lightMaps = nullptr;
    u64 lightMapCount = 0;
    IGsView* const* defaultLightMaps = nullptr;
    SGIrradianceSource irradiance;
    CVector3 referencePosition{0.0f, 0.0f, 0.0f};
};

// One mesh of a level's static instances drawn with instancing: the mesh, the instance buffers bound on it, and for
// meshes lit per instance (a sub-mesh with flag 0x2000) the irradiance at the reference position, kept here for the
// entry's lifetime, with the 128-byte lighting constants made from it.
class SGStaticMeshEntry
{
public:
    static constexpr u32 kLitPerInstance = 0x2000;

    CGMesh mesh;
    IGsView* const* instanceTypeData = nullptr;
    CGBuffer lighting;
    const CGBuffer* visibleIndices = nullptr;
    const CGBuffer* instanceData = nullptr;
    const CGBuffer* lodFadeAmounts = nullptr;
    const CGBuffer* lodFadeOffsets = nullptr;
    u32 value = 0;
    u8 irradiance[kIrradianceRecordBytes] = {};

    SGStaticMeshEntry() = default;
    ~SGStaticMeshEntry() { (void)Release(); }
    SGStaticMeshEntry(const SGStaticMeshEntry&) = delete;
    SGStaticMeshEntry& operator=(const SGStaticMeshEntry&) = delete;

    // Sets the mesh up and binds the instance buffers, light maps and ambient specular; a mesh error is returned
    // before anything is bound.
    ErrCode Setup(const SGStaticMeshEntryDesc& desc);
    void SetVisibilityLists(const u32* counts, u64 views) { mesh.SetVisibilityLists(counts, views); }
    // Main draws at the origin for the viewports of the mask.
    void QueueMain(const SGMeshQueueContext& context, u32 viewportMask);
    // Depth-only bindings whose cascade mask meets the view bits, for every view; no distance limit.
    void QueuePass(const SGMeshQueueContext& context);
    // Shadow casters in list 34 for the second set, else their cascade list; no distance limit.
    void QueueShadowCasters(const SGMeshQueueContext& context, u32 mask);
    ErrCode Release();
    bool IsLit() const { return lighting.buffer != nullptr; }
};
} // namespace NZyrEngine
