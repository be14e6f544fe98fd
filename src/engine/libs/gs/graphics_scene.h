#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "gs/instance_resources.h"
#include "gs/material_fx.h"
#include "gs/mesh_list_resource.h"
#include "gs/probe_resources.h"
#include "gs/scene_resource.h"
#include "gs/texture_streaming_data.h"
#include "gs/visibility_data.h"
#include "numerics/geometry.h"
#include "numerics/matrix.h"
#include "resource/resource_instance.h"

#include <memory>

namespace NZyrEngine
{
// A particle system or GPU particle effect placed by the scene: the placement's matrix, visibility index and asset.
// It loads nothing yet; systems keep the matrix (flag kScenePlacementMatrix), effects its decomposition as their
// current and previous transform (flag kScenePlacementDecomposed).
constexpr u32 kScenePlacementMatrix = 0x20000;
constexpr u32 kScenePlacementDecomposed = 0x1;
constexpr u32 kSceneNoVisibilityIndex = 0xFFFFFFFFu;
struct SGScenePlacement
{
    CMatrix44 matrix;
    CSymbol64 asset;
    u32 visibilityIndex = kSceneNoVisibilityIndex;
    u32 flags = 0;
    CVector4 rotation[2];
    CVector3 translation[2];
    CVector3 scale[2];
};

// Splits a placement's rows r0..r3 into scale (|r0|, |r1|, |r2|), the unit rotation of the normalised rows and the
// translation r3. A placement with a zero (or non-finite) row gets scale 0 there and the identity rotation.
void DecomposeTransform(const CMatrix44& rows, CVector4* rotation, CVector3* translation, CVector3* scale);
// The oriented box body of shape index (kind 4) of a shape list; null when there is none.
const u8* FindBoxShape(const SShapeData& list, i64 index);

// The run-time instance of a scene asset: a level, or one model's scene (an actor). Load with flags 0 acquires
// only the scene asset (a server reads its locators and shapes; no device is needed); with flags it also makes
// the placements and loads the companion assets published under the same symbol (texture streaming, meshes,
// visibility, light maps; for levels also material effects, reflection probes, which may be missing, and static
// instances). Unload gives back whatever is loaded, whatever its flags, so nothing is left behind.
class CGScene : public CResourceInstanceT<CGSceneResource>
{
public:
    CGScene();
    // Releases nothing: the owner unloads first.
    ~CGScene() override;

    // The scene asset, then with flags the rest; the first error (what loaded so far stays until Unload).
    ErrCode Load(CSymbol64 asset, u32 flags) override;
    // Unloads every loaded companion and the placements, then gives the scene asset back; the first error stops it
    // (the scene then stays loaded).
    ErrCode Unload(u32 flags) override;

    // Sets the scene to world transform; previous := the old world (or the new one when teleporting). The world
    // bounding sphere's centre is moved and its radius scaled by the largest row length, so that a scaled actor
    // is not culled while on screen.
    void SetTransform(const CMatrix44& world, bool teleport);
    // Sets the local bounding sphere (scene space); the world sphere follows the current transform.
    void SetLocalBounds(const CSphere& local);

    // 1 for an actor (a model's scene), 0 for a level; set before Load.
    void SetActor(bool actor) { m_actor = actor ? 1u : 0u; }
    bool IsActor() const { return m_actor != 0; }
    // The loaded scene data (null before Load).
    const SGSceneData* GetData() const { return Get() != nullptr ? &Get()->GetData() : nullptr; }

    const CMatrix44& GetWorld() const { return m_world; }
    const CMatrix44& GetInverseWorld() const { return m_inverseWorld; }
    const CMatrix44& GetPreviousWorld() const { return m_previousWorld; }
    const CSphere& GetLocalSphere() const { return m_localSphere; }
    const CSphere& GetWorldSphere() const { return m_worldSphere; }

    const CArray<SGScenePlacement>& GetParticleSystems() const { return m_particleSystems; }
    const CArray<SGScenePlacement>& GetGpuParticleEffects() const { return m_gpuParticleEffects; }
    // The level's material effects, one per materialfx entry.
    u64 GetMaterialEffectCount() const { return m_materialFxCount; }
    const CGMaterialFX& GetMaterialEffect(u64 i) const { return m_materialFx[i]; }
    const CResourceInstanceT<CGMeshListResource>& GetMeshList() const { return m_meshList; }
    const CResourceInstanceT<CGVisibilityResource>& GetVisibility() const { return m_visibility; }
    const CResourceInstanceT<CGLightMapResource>& GetLightMap() const { return m_lightMap; }
    const CResourceInstanceT<CGReflectionProbeResource>& GetReflectionProbes() const { return m_probes; }
    const CResourceInstanceT<CGStaticInstanceResource>& GetStaticInstances() const { return m_staticInstances; }
    const CResourceInstanceT<CGTextureStreamingResource>& GetTextureStreaming() const { return m_textureStreaming; }

private:
    ErrCode LoadCompanions(CSymbol64 asset);
    ErrCode UnloadCompanions();
    void UpdateWorldSphere();

    CResourceInstanceT<CGMeshListResource> m_meshList;
    CArray<SGScenePlacement> m_particleSystems{32};
    CArray<SGScenePlacement> m_gpuParticleEffects{32};
    // Instances are not relocatable by byte copies of the engine's arrays, so they live in one block of their own.
    std::unique_ptr<CGMaterialFX[]> m_materialFx;
    u64 m_materialFxCount = 0;
    CMatrix44 m_world;
    CMatrix44 m_inverseWorld;
    CMatrix44 m_previousWorld;
    CResourceInstanceT<CGVisibilityResource> m_visibility;
    CResourceInstanceT<CGTextureStreamingResource> m_textureStreaming;
    u32 m_actor = 0;
    CResourceInstanceT<CGReflectionProbeResource> m_probes;
    CResourceInstanceT<CGLightMapResource> m_lightMap;
    CSphere m_localSphere{{0.0f, 0.0f, 0.0f}, 0.0f};
    CSphere m_worldSphere{{0.0f, 0.0f, 0.0f}, 0.0f};
    CResourceInstanceT<CGStaticInstanceResource> m_staticInstances;
};
} // namespace NZyrEngine
