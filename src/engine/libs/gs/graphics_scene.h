#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "gs/instance_resources.h"
#include "gs/irradiance_volume_set.h"
#include "gs/light_instance.h"
#include "gs/material.h"
#include "gs/material_fx.h"
#include "gs/mesh.h"
#include "gs/mesh_list_resource.h"
#include "gs/object_constant_set.h"
#include "gs/probe_resources.h"
#include "gs/reflection_probe_set.h"
#include "gs/renderer.h"
#include "gs/scene_list.h"
#include "gs/scene_resource.h"
#include "gs/shader_set_instance.h"
#include "gs/static_instance_set.h"
#include "gs/texture_resource.h"
#include "gs/texture_stream_handle.h"
#include "gs/texture_streaming_data.h"
#include "gs/volumetric_light.h"
#include "gs/visibility_data.h"
#include "numerics/geometry.h"
#include "numerics/matrix.h"
#include "resource/resource_instance.h"

#include <atomic>
#include <memory>
#include <vector>

namespace NZyrEngine
{
class CGExposure;
class CFrustum;
class CGDecalRenderer;
class CGLightingManager;
class CGShadowSystem;

// Activation states: 0 not started, 1-9 the step running, 10 active, 11 a scene job failed. Deactivation runs
// steps 0-5 and rests at 6.
constexpr u32 kSceneActive = 10;
constexpr u32 kSceneJobFailed = 11;
constexpr u32 kSceneDeactivated = 6;
// The light constants: a header (0xAAAA in the high half, the element count in the low) and seven GPU lights.
constexpr u32 kSceneLightConstantCount = 7;
constexpr u32 kSceneLightConstantsHeader = 0xAAAA0000u | kSceneLightConstantCount;
// Material types a scene may use (0-4 and 9-16).
constexpr u32 kSceneMaterialTypes = 0x1FE1F;
// Light map textures per entry.
constexpr u32 kSceneLightMapSlots = 5;

// The view handed to every draw of light-map slot k when the scene has no texture there; none until the
// renderer publishes its defaults (slots 0-4).
IGsView* GetDefaultLightMapHandle(u32 slot);

// What one decal record binds, resolved per scene (the stored records keep their indices): for material-effect
// decals the two hit textures' view places, for effect decals the scorch texture's, for texture decals the
// texture's view place; null where the record's index is out of range or the texture has no resource.
struct SGSceneDecalBinding
{
    IGsView** first = nullptr;
    IGsView** second = nullptr;
};

// The classes of objects a scene numbers in its per-viewport bit arrays, in this order: with visibility data
// each class starts where the counts of the data's header before it end; without, where the scene's own objects
// of the classes before it end (so that no two objects share a bit).
enum EGSceneVisibilityClass : u32
{
    kSceneVisMeshes = 0,
    kSceneVisLights,
    kSceneVisVolumetricLights,
    kSceneVisParticleSystems,
    kSceneVisGpuEffects,
    kSceneVisDecals,
    kSceneVisStaticInstances,
    kSceneVisVolumes,
    kSceneVisibilityClassCount
};

// A viewport's scene-set mask: 256 bits.
struct SGSceneSetMask
{
    u64 words[4];
};

// The per-viewport results of visibility and culling, one block per viewport: frustum bits and potentially visible
// bits (a words each), secondary bits, static instance bits (one per instance of the visibility data), mesh fades,
// and static instance fades (the set's instances rounded up to 4, 16-byte aligned); the extra words once.
struct SGSceneVisibilityArrays
{
    u32 viewports = 0;
    u64 frustumWords = 0;
    u64 secondaryWords = 0;
    u64 instanceWords = 0;
    u64 meshFades = 0;
    u64 instanceFades = 0;
    std::vector<u32> frustum;
    std::vector<u32> potentiallyVisible;
    std::vector<u32> secondary;
    std::vector<u32> extra;
    std::vector<u32> instanceBits;
    std::vector<f32> meshFadeFactors;
    // 16-byte aligned inside its storage.
    std::vector<f32> instanceFadeStorage;
    f32* instanceFadeFactors = nullptr;
};

// The light-map textures of a level: five per entry of its light map data, with the view each draw binds (the
// loaded texture's, or the default of its slot).
struct SGSceneLightMapTable
{
    const CArray<SStoredRecord<40>>* data = nullptr;
    u64 entries = 0;
    std::unique_ptr<CGTexture[]> textures;
    std::unique_ptr<IGsView*[]> handles;
};

// A particle system or GPU particle effect placed by the scene: the placement's matrix, visibility index and asset.
// Systems keep the matrix (flag kScenePlacementMatrix), effects its decomposition as their current and previous
// transform (flag kScenePlacementDecomposed); each effect placement loads an effect instance.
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

// A volumetric light of the scene, one per volumetriclights record: its object (made by activation step 8), the
// flags (bit 0 updated this frame, bit 2 visible, bit 4 fading, bit 5 created), the fade value and speed, the
// intensity and the record's colour (its floats at bytes 24, 28 and 32).
constexpr u32 kSceneVolumetricLightCreated = 1u << 5;
struct SGSceneVolumetricLight
{
    std::unique_ptr<CGVolumetricLight> light;
    u32 flags = 0;
    f32 fade = 0.0f;
    f32 fadeSpeed = 0.0f;
    f32 intensity = 1.0f;
    f32 colour[3] = {};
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
class CGGPUParticleEffectInstance;
class CGGPUParticleManager;

class CGScene : public CResourceInstanceT<CGSceneResource>, public IGLightingScene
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
    // The local bounding sphere from the loaded scene data: its stored bounds, or for an actor the sphere around
    // its bounds shape (activation step 6; a graphics-less model's whole activation).
    void ApplyBounds();

    // Activates the loaded scene in steps 0-10 (object constants and scene-set masks; for levels the probe set,
    // the light constants; materials and shader sets; light maps; bounds; lights; light slots, textures and
    // scene sets). A step that fails returns its code with the state left at it; the next call releases what the
    // failed run made and starts again from 0.
    ErrCode ActivateWith(i32 drawFlag, f32 streamingArgument);
    ErrCode Activate() override { return ActivateWith(0, 0.0f); }
    // One deactivation step (0 runs into 1); 0 and nothing done at state 6.
    ErrCode DeactivateStep();
    // Steps until deactivated; the first error.
    ErrCode Deactivate() override;

    // The scene's loaded and activated bits (0, 1), activation state (bits 8-15) and deactivation state (bits
    // 16-23) as the last scene job left them, published when the job ends; an owner polls this, not the members
    // the job writes, and may read the scene once it shows the job's outcome.
    u32 GetJobResult() const { return m_jobResult.load(std::memory_order_acquire); }
    // Publishes the current flags and states (the end of a scene job).
    void PublishJobResult();

    u32 GetActivationState() const { return m_activationState; }
    void SetActivationState(u32 state) { m_activationState = state; }
    u32 GetDeactivationState() const { return m_deactivationState; }
    const CGBuffer& GetLightConstantBuffer() const { return m_lightConstantBuffer; }
    const u8* GetLightConstants() const { return m_lightConstants.get(); }
    const CGReflectionProbeSet& GetProbeSet() const { return m_probeSet; }
    const SGSceneLightMapTable& GetLightMapTable() const { return m_lightMapTable; }
    const CArray<SGSceneSetMask>& GetSceneSetMasks() const { return m_sceneSets; }
    u64 GetLightCount() const { return m_lightCount; }
    const CGLightInstance& GetLight(u64 i) const { return m_lights[i]; }
    u64 GetMaterialCount() const { return m_materialCount; }
    // Material i of the scene's list; null past the count.
    CGMaterial* GetMaterial(u64 i) { return i < m_materialCount ? &m_materials[i] : nullptr; }
    const CGMaterial* GetMaterial(u64 i) const { return i < m_materialCount ? &m_materials[i] : nullptr; }
    u64 GetTextureCount() const { return m_textureCount; }
    // The bindings of the decals, effect decals and texture decals, one per stored record (levels, while active).
    const CArray<SGSceneDecalBinding>& GetDecalBindings() const { return m_decalBindings; }
    const CArray<SGSceneDecalBinding>& GetEffectDecalBindings() const { return m_effectDecalBindings; }
    const CArray<SGSceneDecalBinding>& GetTextureDecalBindings() const { return m_textureDecalBindings; }
    const CGObjectConstantSet& GetObjectConstants() const { return m_objectConstants; }
    // The level's irradiance volumes (built by activation step 1 from the volume section, released by deactivation
    // step 2; matrices follow the inverse world at each visibility computation, constants each light write).
    const CGIrradianceVolumeSet& GetIrradianceVolumes() const { return m_irradianceVolumes; }
    // The renderer's irradiance lookups: the volume for a world point (distance² from its box, weight, index; −1
    // without), and the lighting record of a volume for the light constants and slot of the last light write.
    void FindIrradiance(const CVector3& point, f32* distance, f32* weight, i32* index) const;
    void GetIrradiance(i32 index, SGLightingRecord* record) const;

    // The scene as the renderer's scene list asks it (see graphics_scene_level.cpp): its layers are its viewport
    // mask; probes are looked up in its reflection probe set (scene space), irradiance in its irradiance volumes;
    // its volume records are the visibility data's volumes that some viewport's potentially-visible set holds,
    // each with the mask of those viewports (levels with visibility data, while active). Scenes keep no
    // environment table and no scene values (0 for every key).
    u32 GetLayerMask() const override { return m_viewportMask; }
    const CMatrix44& GetWorldMatrix() const override { return m_world; }
    i32 FindReflectionProbe(const CVector3& localPoint, f32* bestDistance) const override;
    void QueryIrradiance(const CVector3& point, f32* distance, f32* weight, i32* sample) const override
    {
        FindIrradiance(point, distance, weight, sample);
    }
    void FillLighting(i32 sample, SGLightingRecord* record) const override { GetIrradiance(sample, record); }
    u32 GetEnvironmentIndex() const override { return ~0u; }
    const SGEnvironmentEntry* GetEnvironmentTable() const override { return nullptr; }
    u32 GetVolumeRecordCount() const override;
    bool HasEnabledVolumeSet() const override { return GetVolumeRecordCount() != 0; }
    u32 AppendVolumes(SGVolumeRecord* records, u16* values, u32 room) const override;
    const CResource* GetSceneResource() const override { return GetResource(); }
    u16 GetSceneValue(CSymbol64) const override { return 0; }

    // The frame's light slot for the main light at mainLight (null: none): the first records12 position that is a
    // candidate (a light named by lightorder must carry flag bit 20; entries past lightorder always are) and lies
    // within 4.7683716e-7 of it on every axis, or simply the first candidate when any slot will do; 7 when none.
    // Then queues the object constants with the renderer (when given).
    void SelectMainLightSlot(CGRenderer* renderer, const CVector3* mainLight);
    // Sets the object constants' transforms with the light slot as object id and queues them with the renderer.
    void QueueObjectConstants(CGRenderer* renderer);
    i32 GetLightSlot() const { return m_lightSlot; }
    // When set, the main light takes the first candidate slot without comparing positions.
    void SetMainLightAnySlot(bool any) { m_mainLightAnySlot = any ? 1 : 0; }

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
    // The effect instances of the GPU particle effect placements, loaded and activated by Load with flags, each
    // starting at its placement's transform.
    u64 GetGpuEffectCount() const { return m_gpuEffectCount; }
    CGGPUParticleEffectInstance& GetGpuEffect(u64 i) const;
    // The frame's step of the scene's GPU particle effects: each moves to its placement under the world matrix,
    // takes the scene's viewport mask and advances dt seconds (the view distances from cameras, or the current
    // renderer's viewports when null); then each hands its emitters to the manager (the process's when null).
    void UpdateGpuParticleEffects(f32 dt, const CVector3* cameras = nullptr, u32 cameraCount = 0,
                                  CGGPUParticleManager* manager = nullptr);
    // Each GPU particle effect's visible bit (bit 1) for the frame, from the viewports' potentially-visible sets:
    // an effect with a visibility index is visible when some viewport's set holds its bit (levels; actors have no
    // sets and see it everywhere), one without is visible in every viewport. A hidden effect keeps simulating but
    // is not drawn. With exposure, every effect then hands its emitters to it as exposure spheres (those of
    // effects shown and visible).
    void UpdateGpuEffectVisibility(CGExposure* exposure = nullptr);
    // The level's material effects, one per materialfx entry.
    u64 GetMaterialEffectCount() const { return m_materialFxCount; }
    const CGMaterialFX& GetMaterialEffect(u64 i) const { return m_materialFx[i]; }
    const CResourceInstanceT<CGMeshListResource>& GetMeshList() const { return m_meshList; }
    const CResourceInstanceT<CGVisibilityResource>& GetVisibility() const { return m_visibility; }
    const CResourceInstanceT<CGLightMapResource>& GetLightMap() const { return m_lightMap; }
    const CResourceInstanceT<CGReflectionProbeResource>& GetReflectionProbes() const { return m_probes; }
    const CResourceInstanceT<CGStaticInstanceResource>& GetStaticInstances() const { return m_staticInstances; }
    const CResourceInstanceT<CGTextureStreamingResource>& GetTextureStreaming() const { return m_textureStreaming; }
    // The meshes of the mesh list (activation step 4), the static instance set (step 5) and the per-viewport
    // visibility arrays (step 7), while active.
    u64 GetMeshCount() const { return m_drawMeshCount; }
    CGMesh& GetMesh(u64 i) const { return m_drawMeshes[i]; }
    CGStaticInstanceSet& GetStaticInstanceSet() { return m_staticInstanceSet; }
    const SGSceneVisibilityArrays& GetVisibilityArrays() const { return m_visibilityArrays; }

    // Actor culling and submission, per frame (see graphics_scene_actor.cpp). The viewports the scene may show in
    // (bit v: viewport v; all by default).
    void SetViewportMask(u32 mask) { m_viewportMask = mask; }
    u32 GetViewportMask() const { return m_viewportMask; }
    // Before culling: without meshes the actor is in every viewport of the layout (false: no volume lookup);
    // with meshes its visibility waits for SetViewportVisibility (true).
    bool ResolveActorViewports();
    void SetViewportVisibility(u16 mask) { m_viewportVisibility = mask; }
    u16 GetViewportVisibility() const { return m_viewportVisibility; }
    // Culls the actor for viewport v under its view-projection matrix: outside the viewport mask it loses bit v
    // of its visible mask, else bit v follows its world bounding sphere against the frustum. Jobs of different
    // viewports run at once: the bit is set and cleared atomically.
    void CullActor(u32 viewport, const CMatrix44& viewProjection);
    u32 GetViewportVisibleMask() const { return m_viewportVisibleMask.load(std::memory_order_acquire); }
    // The actor's meshes into the main pass for the viewports of its visible mask (nothing when it is 0).
    void RenderMainActor(const SGMeshQueueContext& context);
    // The actor's meshes as shadow casters of the light's map, at the distance from the camera to the world
    // bounding sphere's centre, whatever its visible mask; the light is marked submitted (atomically: actors of
    // several jobs share it). Nothing for a scene whose owner casts no shadows.
    void RenderActorShadow(const SGMeshQueueContext& context, const CVector3& camera, CGLightInstance* light);
    // Whether the owner casts shadows (a model flagged 0x200 does not).
    void SetCastsShadows(bool casts) { m_castsShadows = casts; }
    bool CastsShadows() const { return m_castsShadows; }

    // Level culling and submission, per frame, and the lights of levels and actors (see
    // graphics_scene_level.cpp). Objects are numbered in the per-viewport bit arrays class after class (see
    // EGSceneVisibilityClass); the first index of a class.
    u32 GetVisibilityBase(u32 objectClass) const
    {
        return objectClass < kSceneVisibilityClassCount ? m_visibilityBases[objectClass] : 0;
    }
    // The potentially-visible set of a viewport: with visibility data (cells) the query at point, else
    // fallback (both world space), or with neither held everything; without cells everything. The light
    // constants go back to no lights first.
    void ComputeLevelVisibility(u32 viewport, const CVector3& point, const CVector3& fallback);
    // Frustum bits of a level for viewport v: nothing outside the viewport mask; else the meshes whose boxes
    // touch the frustum (the cull box tree in scene space; every mesh without one), then the lights; the objects
    // of the other classes keep their bits set (the potentially-visible sets decide for them).
    void CullLevel(u32 viewport, const CMatrix44& viewProjection);
    // Each light's visible flag for the frame (before culling): its record's flag bit 8, then, for a light with
    // scene sets that does not ignore them (instance flag 0x100), the scene-set test over every viewport; a
    // light-shaft or air light (record flag bit 1 without bit 0) stays dark while volumetrics are off.
    void UpdateLightBounds();
    // Sets or clears the frustum bit of each light for viewport v (world-space frustum): visible lights whose
    // world bounding sphere (and, for spots, cone) meets it; directional lights always.
    void CullLights(u32 viewport, const CFrustum& frustum);
    // The viewports that see light i: its bit in the frustum bits (levels: and the potentially-visible bits),
    // and-ed with the viewport mask; 0 for a black or invisible light.
    u32 LightViewportMask(u64 i) const;
    // The frame's light placement, after culling: each lit light seen by some viewport (levels: LightViewportMask;
    // actors: their frustum bits, nothing while the actor is in no viewport) places its fade segment under the
    // world matrix (spots: from their apex half way along the cone), keeps the viewports whose camera (cameras[k]
    // of viewport k) its distance fade reaches, and asks shadows of the frame's shadow system (the current one when
    // null): a spot with shadows (flag bit 2) fades its shadow by the first camera's distance to the middle of its
    // cone over the record's fade-out distances, but casts none with several viewports unless split-screen light
    // shadows are on; a main-candidate directional light asks for the cascades and is a primary-light candidate of
    // the lighting manager (the current scene services' while they light, when null). Its colour becomes
    // intensity × its saved colour.
    void UpdateLightTransforms(const CVector3* cameras, u32 cameraCount, CGShadowSystem* shadows,
                               CGLightingManager* lighting = nullptr);
    // The frame's light constants: every lit light seen by some viewport (LightViewportMask) takes its part;
    // directional lights of slots -1..6 are packed into element max(slot, 0) (and, when they are the frame's
    // main light, also handed to the manager), other lights whose record asks for lighting (flag bits 0 or 1) are
    // handed to the manager with their viewports. A main light of another scene is packed into the scene's light
    // slot (0..6). Then the seven elements (336 bytes) are written to the light constant buffer.
    void WriteLightConstants(const CGLightInstance* mainLight, CGLightingManager* manager);
    // Camera distance fade of every mesh for viewport v (camera in world space), from the mesh record's near
    // and far fade distances at the distance to its reference point.
    void ComputeMeshFades(u32 viewport, const CVector3& camera);
    f32 GetMeshFade(u32 viewport, u64 mesh) const;
    // Whether mesh i is in viewport v's frustum bits (and potentially-visible bits for levels).
    bool IsMeshVisible(u32 viewport, u64 mesh) const;
    // The level's meshes into the main pass, each for the viewports that see it (potentially visible, in the
    // frustum, faded in), and-ed with the viewport mask.
    void RenderMainLevel(const SGMeshQueueContext& context);
    // The level's meshes as casters of light's map, at their distance from the camera: those faded in somewhere
    // and either precomputed for the light's cell (the cell of the visibility data holding the light's position:
    // its block of the extra rows merged at viewport 0's camera) or, without such a block, whose boxes touch the
    // light's frustum. cullBits (one bit per mesh, words of them) receives the casters either way. Nothing for a
    // light of another scene or a level without meshes. Whether anything was submitted.
    bool RenderLevelShadow(const SGMeshQueueContext& context, const CVector3& camera, CGLightInstance* light,
                           u32* cullBits, u64 words);
    // The level's decals into the decal renderer, numbered as one list from the decal base (decals, then texture
    // decals, then effect decals), each for the viewports that see its index (potentially visible and in the
    // frustum, and-ed with the viewport mask): a copy of its record with the placement in world space (record ×
    // world), the projection in scene space (inverse world × record), the viewports and this scene's bindings in
    // place of the stored binding words; decals as blended heightmap decals, texture decals as heightmap decals,
    // effect decals as scorch decals. Nothing without a renderer.
    void RenderDecals(CGDecalRenderer* renderer) const;
    // The actor's meshes into the cascades of context.cascade at the distance from the cascade view to its
    // world bounding sphere, for the scene's viewport mask, drawn in the cascades that hold the renderer's cull
    // record cullRecord (its caster box; -1: every cascade). Nothing for an owner that casts no shadows.
    void RenderActorCascades(const SGMeshQueueContext& context, const CVector3& viewPosition, i32 cullRecord = -1);
    // The level's meshes into the cascades (light slot 0..6 only): each for the viewports that keep it in the
    // cascade light's cell and see it faded in. Each mesh's world box goes through addCullRecord, whose cull record
    // (the renderer's, tested against each cascade's frustum) picks the cascades that draw it; without one, or
    // for -1, every cascade does.
    void RenderLevelCascades(const SGMeshQueueContext& context, const CVector3& camera, const CVector3& lightPosition,
                             i32 (*addCullRecord)(const CAabb& worldBox, const void* user), const void* user);
    // The world box an actor casts into the cascades from; an inverted empty box (meets nothing) while its light
    // slot is 0 or when its owner casts no shadows.
    CAabb GetCascadeBounds() const;
    // Texture streaming, ray casts and volumetric lights (see graphics_scene_streaming.cpp).
    // The scene's row in the process's texture streamer while registered (activation step 6 of a scene with
    // streaming data, until deactivation step 1); -1 when none.
    i64 GetStreamingRow() const { return m_streamHandle.row; }
    const STextureStreamHandle& GetStreamHandle() const { return m_streamHandle; }
    // Asks the texture streamer for the scene's textures as seen from viewer (world position) for its world
    // sphere; nothing while the scene holds no streaming row.
    void RequestTextures(const CVector3& viewer) const;
    f32 GetStreamingArgument() const { return m_streamingArgument; }
    // The nearest hit of a ray in scene space against the level's ray hierarchy (wired by activation step 9, until
    // deactivation); 1 and the hit, or 0 with the hit untouched.
    int CastRay(const SSceneRay& ray, SSceneRayHit* hit);
    u64 GetVolumetricLightCount() const { return m_volumetricLights.size(); }
    const SGSceneVolumetricLight& GetVolumetricLight(u64 i) const { return m_volumetricLights[i]; }

private:
    ErrCode LoadCompanions(CSymbol64 asset);
    ErrCode LoadGpuEffects();
    ErrCode UnloadCompanions();
    void UpdateWorldSphere();
    ErrCode ActivateStep();
    ErrCode CreateLightConstants();
    ErrCode LoadMaterials();
    ErrCode BuildLightMapTable();
    ErrCode CreateLights();
    ErrCode FinishActivation();
    ErrCode BindDecals();
    // Activation steps 4, 5 and 7 and their release.
    ErrCode BuildMeshes();
    ErrCode BuildStaticInstances();
    ErrCode CreateVisibilityArrays();
    ErrCode ReleaseDraws();
    ErrCode ReleaseLightMapTable();
    ErrCode StartTextureStreaming(f32 argument);
    ErrCode StopTextureStreaming();
    ErrCode WireRayCasts();
    ErrCode CreateVolumetricLights();
    ErrCode ReleaseVolumetricLights();
    // Releases everything activation makes (deactivation steps 2-5 at once); the first error.
    ErrCode ReleaseActivation();

    CResourceInstanceT<CGMeshListResource> m_meshList;
    CArray<SGScenePlacement> m_particleSystems{32};
    CArray<SGScenePlacement> m_gpuParticleEffects{32};
    std::unique_ptr<CGGPUParticleEffectInstance[]> m_gpuEffects;
    u64 m_gpuEffectCount = 0;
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

    CGObjectConstantSet m_objectConstants;
    CArray<SGSceneSetMask> m_sceneSets{32};
    CGReflectionProbeSet m_probeSet;
    CGIrradianceVolumeSet m_irradianceVolumes;
    std::unique_ptr<u8[]> m_lightConstants;
    CGBuffer m_lightConstantBuffer;
    std::unique_ptr<CGMaterial[]> m_materials;
    u64 m_materialCount = 0;
    std::unique_ptr<CGShaderSetInstance[]> m_shaderSets;
    u64 m_shaderSetCount = 0;
    SGSceneLightMapTable m_lightMapTable;
    CArray<SStoredRecord<kLightRecordCopyBytes>> m_lightRecords{32};
    std::unique_ptr<CGLightInstance[]> m_lights;
    u64 m_lightCount = 0;
    std::unique_ptr<CGTexture[]> m_textures;
    u64 m_textureCount = 0;
    CArray<SGSceneDecalBinding> m_decalBindings{32};
    CArray<SGSceneDecalBinding> m_effectDecalBindings{32};
    CArray<SGSceneDecalBinding> m_textureDecalBindings{32};
    i32 m_drawFlag = 0;
    i32 m_lightSlot = -1;
    u16 m_mainLightAnySlot = 0;
    std::unique_ptr<CGMesh[]> m_drawMeshes;
    u64 m_drawMeshCount = 0;
    CGStaticInstanceSet m_staticInstanceSet;
    SGSceneVisibilityArrays m_visibilityArrays;
    std::atomic<u32> m_jobResult{0};
    u32 m_viewportMask = ~0u;
    std::atomic<u32> m_viewportVisibleMask{0};
    u16 m_viewportVisibility = 0xFFFF;
    bool m_castsShadows = true;
    u32 m_activationState = 0;
    u32 m_deactivationState = 0;
    // Level culling: the first visibility index of each object class (set with the visibility arrays).
    u32 m_visibilityBases[kSceneVisibilityClassCount] = {};
    STextureStreamHandle m_streamHandle;
    f32 m_streamingArgument = 0.0f;
    // Made at the first wiring, freed with the scene.
    SSceneBVH* m_rayCasts = nullptr;
    std::vector<SGSceneVolumetricLight> m_volumetricLights;
};
} // namespace NZyrEngine
