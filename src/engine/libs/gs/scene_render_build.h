#pragma once

#include "gs/draw_lists.h"
#include "gs/light_instance.h"
#include "nodes/scene_node_tables.h"

#include <array>
#include <deque>
#include <vector>

namespace NZyrEngine
{
class CGRenderer;
class CTaskKernel;

// Light-record flags the render build reads: the light casts actor shadows, level shadows.
constexpr u32 kLightFlagActorShadows = 0x10;
constexpr u32 kLightFlagLevelShadows = 0x08;
// Entries of a viewport's ambient-occlusion volume list.
constexpr u32 kAOVolumeListCapacity = 128;

// What every render job is handed: the renderer, the draw context it records into (its own thread's), the main
// directional light and the first view's camera values.
struct SGSceneRenderParams
{
    CGRenderer* renderer = nullptr;
    CGDrawJob* drawContext = nullptr;
    CGLightInstance* mainLight = nullptr;
    const SSceneView* firstView = nullptr;
};

// The graphics side of one model (a level's inner model or an actor) as the render build drives it. Every
// operation has an empty default; the graphics scene overrides what it does.
class IGRenderBuildModel
{
public:
    virtual ~IGRenderBuildModel() = default;
    // Visibility, fades, culling of a view.
    virtual void ComputeVisibility(const SSceneView&) {}
    virtual void UpdateLightBounds() {}
    virtual void UpdateProbeBoxes() {}
    virtual void CullInstances(const SSceneView&) {}
    virtual void CullMeshes(const SSceneView&) {}
    virtual void UpdateInstanceFade(const SSceneView&) {}
    virtual void UpdateMeshFade(const SSceneView&) {}
    virtual void AddStreamingSamples(const SSceneView&) {}
    // Actor visibility: the view mask from the cached cell (or every current viewport), and whether it needs a
    // query; whether the scene uses precomputed visibility; its world bounding sphere; the mask it ends with.
    virtual u16 ResolveViewMask(bool* needsQuery)
    {
        *needsQuery = false;
        return 0;
    }
    virtual bool UsesPrecomputedVisibility() const { return true; }
    virtual SSceneSphere GetWorldBoundingSphere() const { return {}; }
    virtual void SetViewMask(u16) {}
    virtual void AddToView(const SSceneView&) {}
    // Lighting.
    virtual void UpdateLevelLightTransforms(const SSceneView&) {}
    virtual void ApplyReflectionProbes() {}
    virtual void UpdateActorLightTransforms(const SSceneView&) {}
    virtual bool HasBlendShapesToSubmit() const { return false; }
    virtual void UpdateBlendShapes() {}
    virtual void PrepareLevelFrame(CGRenderer*, CGLightInstance*) {}
    virtual void SubmitParticleEffects(CGRenderer*) {}
    virtual void UpdateFrameData(const SGSceneRenderParams&) {}
    virtual void UpdateIrradiance() {}
    virtual void PrepareActorFrame(CGRenderer*) {}
    virtual void SubmitParticleSystems(const SGSceneRenderParams&) {}
    // Shadow and cascade culling into bit arrays of ceil(instances / 32) words.
    virtual u32 GetInstanceCount() const { return 0; }
    virtual void CullShadow(CGLightInstance*, u32*, u32) {}
    virtual void CullCascade(u32, CGLightInstance*, u32, u32*, u32) {}
    // Per-instance buffers.
    virtual void MapInstanceBuffers() {}
    virtual void UnmapInstanceBuffers() {}
    virtual void WriteLodFade(const SSceneView&) {}
    virtual void WriteInstanceVisibility(u32 /*view*/, u32 /*instance*/) {}
    virtual void WriteShadowVisibility(u32 /*instance*/, CGLightInstance*, const u32*) {}
    virtual void WriteCascadeVisibility(u32 /*view*/, u32 /*instance*/, CGLightInstance*, u32 /*cascade*/,
                                        const u32*) {}
    // The world box (min x, y, z, max x, y, z) the actor casts into the cascades from.
    virtual void GetCascadeBounds(f32 box[6]) const
    {
        box[0] = box[1] = box[2] = 1.0f;
        box[3] = box[4] = box[5] = 0.0f;
    }
    // Draws.
    virtual void RenderInstances(const SGSceneRenderParams&) {}
    virtual bool RenderShadowInstances(CGLightInstance*, const SGSceneRenderParams&) { return false; }
    virtual void RenderLevel(const SGSceneRenderParams&) {}
    virtual bool HasAOVolumes() const { return false; }
    virtual void AddAOVolumes(const SSceneView&, const SGSceneRenderParams&) {}
    virtual u32 GetMeshVisibilityWords() const { return 0; }
    virtual bool RenderShadowMeshes(CGLightInstance*, u32*, u32, const SGSceneRenderParams&) { return false; }
    virtual void RenderShadow(CGLightInstance*, const SGSceneRenderParams&) {}
    virtual void RenderMain(const SGSceneRenderParams&) {}
    virtual void RenderCascadeShadow(const SGSceneRenderParams&) {}
    // An actor's cascade casters, drawn in the cascades that hold the renderer's cull record of its caster box
    // (-1: in every cascade).
    virtual void RenderCascadeCaster(i32 /*cullRecord*/, const SGSceneRenderParams&) {}
    virtual void Render(const SGSceneRenderParams&) {}
    virtual void RenderParticleEffects(const SGSceneRenderParams&) {}
    virtual void RenderDynamicInstances(const SGSceneRenderParams&) {}
};

// The graphics services the render build calls: models' graphics sides, the precomputed-visibility set, the light
// and shadow choice, dynamic instances, GPU particles and the nodes without a model. Empty defaults; the shadow
// lights default to the current shadow system's choice.
class IGRenderBuildServices
{
public:
    virtual ~IGRenderBuildServices() = default;
    virtual IGRenderBuildModel* GetRenderModel(ISceneModel*) { return nullptr; }
    virtual bool IsNodeEnabled(ISceneNodeEntry*) const { return true; }
    // Precomputed visibility.
    virtual void AddVisibilityScene(IGRenderBuildModel*) {}
    virtual bool HasVisibilityData() const { return false; }
    virtual void BeginVisibilityFrame() {}
    virtual void EndVisibilityFrame() {}
    // Fills each result with the view mask of the cell holding the sphere (0: none).
    virtual void QueryVisibility(const SSceneSphere*, u16* results, u32 count)
    {
        for (u32 i = 0; i < count; ++i)
            results[i] = 0;
    }
    virtual void UpdateBoneCache(ISceneModelFeature*) {}
    virtual void UpdateDynamicInstanceNode(ISceneRenderedNode*, const SSceneView*) {}
    // Lights.
    virtual CGLightInstance* SelectMainDirectionalLight() { return nullptr; }
    // Chooses the frame's shadow lights for the main light and gives them (at most 16).
    virtual u32 AssignShadowLights(CGLightInstance* main, CGLightInstance** out);
    // GPU particles (table kind 5) and the GPU particle renderer's mesh particles.
    virtual void ApplyParticleReflectionProbes(ISceneGpuParticleSystem*) {}
    virtual void UpdateParticleIrradiance(ISceneGpuParticleSystem*) {}
    virtual void SubmitGpuParticles(ISceneGpuParticleSystem*, CGRenderer*) {}
    virtual void RenderGpuParticleNode(ISceneGpuParticleSystem*, const SGSceneRenderParams&) {}
    virtual void RenderMeshParticlesMain(const SGSceneRenderParams&) {}
    virtual void RenderMeshParticlesShadow(CGLightInstance*, const SGSceneRenderParams&) {}
    virtual void RenderMeshParticleCascades(const SGSceneRenderParams&) {}
    // Dynamic instances.
    virtual u32 GetDynamicInstanceCount() const { return 0; }
    virtual void ApplyDynamicInstanceProbes(u32) {}
    virtual void UpdateDynamicInstanceIrradiance(u32) {}
    virtual void SubmitDynamicInstances(CGRenderer*) {}
    virtual void RenderDynamicInstancesMain(const SGSceneRenderParams&) {}
    virtual void RenderDynamicInstancesShadow(CGLightInstance*, const SGSceneRenderParams&) {}
    virtual void RenderDynamicInstancesCascade(const SGSceneRenderParams&) {}
    virtual void RenderDynamicInstanceNode(ISceneRenderedNode*, const SGSceneRenderParams&) {}
    // Particle systems (kind 8), dynamic meshes, level nodes.
    virtual void SubmitParticleSystem(ISceneParticleSystem*, u32 /*viewport*/, const SGSceneRenderParams&) {}
    virtual void RenderDynamicMeshShadow(ISceneRenderedNode*, i32 /*slot*/, const SGSceneRenderParams&) {}
    virtual void RenderDynamicMeshCascade(ISceneRenderedNode*, const SGSceneRenderParams&) {}
    virtual void RenderDynamicMesh(ISceneRenderedNode*, const SGSceneRenderParams&) {}
    virtual void RenderLevelNode(ISceneLevel*, const SGSceneRenderParams&) {}
    // Ambient-occlusion volumes listed for a viewport so far.
    virtual u32 GetAOVolumeCount(u32 /*viewport*/) const { return 0; }
    virtual void FinishParticleFrame() {}
};

// One group of jobs as the build added it: its label and the size of each job.
struct SGRenderBuildGroup
{
    const char* label;
    std::vector<u32> jobSizes;
};

// The scene's render build, once per rendered frame: visibility, lighting and culling in five stages, then the
// draws in three, each stage a run of the scene's render job graph (on the task kernel when the graph has a
// worker, else inline with one draw context). See the source for the stages.
class CGSceneRenderBuild
{
public:
    // Builds the frame's render jobs of tables for renderer through services, with the viewports' records.
    void Build(CSceneNodeTables* tables, CGRenderer* renderer, IGRenderBuildServices* services);

    // What the last build added, stage by stage, in order.
    const std::vector<SGRenderBuildGroup>& GetGroups() const { return m_log; }
    // The level-mesh pairs of the last build (light index in bits 0-7, level index in 8-30, bit 31 drew).
    const std::vector<u32>& GetLevelMeshPairs() const { return m_pairs; }
    // The frame's shadow lights and whether the cascades were on.
    u32 GetShadowLightCount() const { return m_shadowCount; }
    bool GetCascadeFlag() const { return m_cascades; }
    // Shadow and cascade bit arrays the last build made.
    u64 GetShadowBitArrayCount() const { return m_shadowBitsMade; }
    u64 GetCascadeBitArrayCount() const { return m_cascadeBitsMade; }

    struct SGroup;

private:
    void Add(const char* label, u32 batch, u32 count, void (*work)(SGroup&, u32, u32), const SGroup& pattern);
    void Run();
    CGDrawJob* DrawContext(u32 thread) const;
    // The frame's parameters with the draw context of a thread.
    SGSceneRenderParams ParamsFor(u32 thread) const;

    friend struct SGroup;
    CSceneNodeTables* m_tables = nullptr;
    CGRenderer* m_renderer = nullptr;
    IGRenderBuildServices* m_services = nullptr;
    std::deque<SGroup*> m_groups;
    std::vector<SGRenderBuildGroup> m_log;
    std::vector<CGDrawJob*> m_drawContexts;
    std::vector<IGRenderBuildModel*> m_levels;
    std::vector<ISceneLevel*> m_levelNodes;
    std::vector<IGRenderBuildModel*> m_actors;
    std::vector<ISceneModel*> m_actorModels;
    std::vector<IGRenderBuildModel*> m_visible;
    std::vector<SSceneSphere> m_visibleSpheres;
    CGLightInstance* m_shadowLights[16] = {};
    u32 m_shadowCount = 0;
    bool m_cascades = false;
    std::vector<u32> m_pairs;
    u64 m_shadowBitsMade = 0;
    u64 m_cascadeBitsMade = 0;
    SGSceneRenderParams m_params;
    // Working arrays of a build (kept between builds for their storage).
    std::vector<std::vector<u32>> m_shadowBits;
    std::vector<std::vector<u32>> m_cascadeBits;
    std::vector<std::array<f32, 6>> m_casterBoxes;
    std::vector<u32> m_casterActor;
    std::vector<i32> m_casterRecords;
    std::vector<u32> m_actorLights;
    std::vector<IGRenderBuildModel*> m_actorSlots;
    std::vector<std::vector<u32>> m_pairBits;
    std::vector<u16> m_levelMasks;
};

// The canvas's hook into the scene: runs the build of the tables it was given (set by the engine).
void SetSceneRenderBuild(CSceneNodeTables* tables, IGRenderBuildServices* services);
// Runs the installed build for renderer (nothing without one).
void RunSceneRenderBuild(CGRenderer* renderer);
} // namespace NZyrEngine
