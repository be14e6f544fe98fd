#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "nodes/model_feature.h"
#include "nodes/model_scene.h"
#include "nodes/node3d.h"
#include "nodes/scene_interfaces.h"

namespace NZyrEngine
{
class CBitArray;
struct SSceneRenderParams;

// The scene node that puts one scene asset into the world: a 3-D node with
// a graphics scene instance and up to four features (animation, physics,
// skinning, attachments). A model is loaded by asset symbol through a staged
// load (scene, then the features the asset asks for, then the scene's init),
// unloaded in stages, and once loaded may swap to another asset. The scene's
// jobs call its per-frame and render operations. Loading and unloading run
// on one thread, normally inside a loader fiber that yields while the scene's
// tasks run; no model operation takes a lock.
class CModel : public CNode3D, public ISceneModel
{
    ZYR_PRESENCE_TYPE(CModel, CNode3D, false, "CModel")

    // Model flags.
    // Casts no shadows: the scene's shadow and cascade submissions skip it.
    static constexpr u32 kModelFlagNoShadows = 0x200;
    // Plain node: the model takes no model-table entry.
    static constexpr u32 kModelFlagPlainNode = 0x400;
    // Teleport request: the next world-matrix push also replaces the scene's previous matrix.
    static constexpr u32 kModelFlagTeleport = 0x800;
    // The scene was loaded through tasks.
    static constexpr u32 kModelFlagTaskLoaded = 0x1000;
    // Node flags with a model meaning.
    static constexpr u32 kFlagSceneLoaded = kSceneModelFlagLoaded;
    static constexpr u32 kFlagHidden = kSceneModelFlagSkipped;

    // Load states.
    static constexpr u32 kLoadIdle = 0;
    static constexpr u32 kLoadScene = 1;
    static constexpr u32 kLoadAnimation = 2;
    static constexpr u32 kLoadPhysics = 3;
    static constexpr u32 kLoadSkinning = 4;
    static constexpr u32 kLoadAttachment = 5;
    static constexpr u32 kLoadInit = 6;
    static constexpr u32 kLoadPostLoad = 7;
    static constexpr u32 kLoadDone = kSceneModelLoaded;
    static constexpr u32 kLoadFailed = 9;
    // Unload states.
    static constexpr u32 kUnloadIdle = 0;
    static constexpr u32 kUnloadFeatures = 1;
    static constexpr u32 kUnloadDeactivate = 2;
    static constexpr u32 kUnloadScene = 3;
    static constexpr u32 kUnloadDone = 4;

    // A model with an empty scene instance from the process's scene factory, no features and all states 0; a
    // non-zero plainNode sets kModelFlagPlainNode.
    explicit CModel(u32 plainNode = 0, const CPresenceInit& init = GetInit());
    // Releases the features (reporting an error and destroying them anyway), leaves the parent, then destroys
    // the scene instance; the scene is not unloaded first.
    ~CModel() override;

    // Adds child, then hands it the model's broadcast symbol.
    void AddChild(CNode* child) override;
    // Keeps the value as the broadcast symbol (here and in the scene), then broadcasts it to every child.
    void Broadcast(uintptr_t value) override;
    // A model-table entry (kind 7); the none slot for a plain node.
    SSceneSlot AcquireSceneSlot() override;
    // Pushes world = parentWorld * local (scale 1) down the 3-D children with force unchanged; kFlagTransformChanged is
    // neither read nor cleared.
    void UpdateWorldTransform(const CTransform& parentWorld, u32 force, u32 pass) override;

    // Repeats LoadStep until the model is loaded, yielding between steps; resets the unload state. 0 or the first
    // error code; 0 at once when already loaded.
    virtual ErrCode Load(CSymbol64 asset, const CModelLoadOptions& options);
    // Repeats UnloadStep until unloaded, yielding between steps, then resets the load state; 0 at once when the
    // scene-loaded flag is clear. 0 or the first error code.
    virtual ErrCode Unload();
    // One step of the unload state machine; 0 or an error code.
    virtual ErrCode UnloadStep();
    // Swaps a loaded model's scene to asset (direct load and init, features told); 0 or the first error code.
    virtual ErrCode Swap(CSymbol64 asset, const CModelLoadOptions& options);
    // One step of the load state machine; 0 at once when loaded, else 0 or an error code.
    ErrCode LoadStep(CSymbol64 asset, const CModelLoadOptions& options);
    // True when the scene-loaded flag is set and the load state is kLoadDone.
    bool IsLoaded() const;

    // Installs feature in slot (0-3) and makes the model its owner; an error, with nothing changed, for an
    // occupied slot, a slot past 3 or a null feature.
    ErrCode InstallFeature(u32 slot, CModelFeature* feature);
    // Unloads the features in reverse install order, then destroys them in install order; on the first unload
    // error every feature stays installed and the code is returned.
    ErrCode ReleaseFeatures();

    // The features by slot, null when not installed.
    CModelFeature* GetAnimationFeature() override { return m_slots[kModelFeatureAnimation]; }
    CModelFeature* GetPhysicsFeature() override { return m_slots[kModelFeaturePhysics]; }
    CModelFeature* GetSkinningFeature() override { return m_slots[kModelFeatureSkinning]; }
    CModelFeature* GetAttachmentFeature() { return m_slots[kModelFeatureAttachment]; }
    // The feature of a slot, null when empty or past the slots.
    CModelFeature* GetFeature(u32 slot) const { return slot < kModelFeatureSlotCount ? m_slots[slot] : nullptr; }
    // The installed features in install order and their count.
    CModelFeature* const* GetInstalledFeatures() const { return m_installed; }
    u64 GetInstalledCount() const { return m_installedCount; }
    // The animation feature's joint matrices when it has joints, else null.
    const CMatrix44* GetJointMatrices() const;
    // The scene's world bounding sphere, null without a scene.
    const SSceneSphere* GetWorldBoundingSphere() const;

    // Per-frame operations of the scene jobs.
    // The physics feature's before-simulation hook.
    void SimulationBefore() override;
    // Animation and physics features, then the scene's animation by dt seconds (the unscaled frame time for a
    // node with the unscaled-time flag).
    void Simulation(f32 dt) override;
    // Pushes the world matrix to the scene (teleporting once on request), then the scene's effects by dt seconds.
    void SimulationAfter(f32 dt) override;
    // The load state.
    u32 GetLoadState() const override { return m_loadState; }
    // The 3-D node of the table entry: this model.
    CNode3D* GetSceneNode() override { return this; }

    // Render hooks of the scene's render jobs; the shadow ones do nothing while the model is hidden.
    void RenderMain(const SSceneRenderParams* params);
    void RenderShadow(const SSceneRenderParams* params, const void* light);
    void RenderCascadeShadow(const SSceneRenderParams* params);
    void RenderShadowInstances(const SSceneRenderParams* params, const void* light, u32* outDrew);
    void RenderLevel(const SSceneRenderParams* params);
    void RenderShadowMeshes(const SSceneRenderParams* params, const void* light, u32* outDrew,
                            const CBitArray* levelMeshes);
    // Hands every mesh with blend-shape weights its weights above 2^-22 in magnitude.
    void UpdateBlendShapes();

    // The scene instance, null when the model was made without a scene factory.
    CModelSceneInstance* GetScene() const { return m_scene; }
    // The loaded asset, the empty symbol when none.
    CSymbol64 GetAsset() const { return m_asset; }
    // The last broadcast symbol.
    CSymbol64 GetBroadcastSymbol() const { return m_broadcast; }
    // The model flag word.
    u32 GetModelFlags() const { return m_modelFlags; }
    // Asks the next world-matrix push to teleport the scene.
    void RequestTeleport() { m_modelFlags |= kModelFlagTeleport; }
    // Clears (casts) or sets (does not) kModelFlagNoShadows and tells the scene instance.
    void SetCastsShadows(bool casts);
    // The unload state.
    u32 GetUnloadState() const { return m_unloadState; }

private:
    // The load states' steps.
    ErrCode StepLoadScene(const CModelLoadOptions& options);
    ErrCode StepFeature(u32 slot, u32 next, const CModelLoadOptions& options);
    // True when the load makes the feature of an empty slot: by the asset's flags, the options and the features
    // already there.
    bool ShouldCreateFeature(u32 slot, const CModelLoadOptions& options);
    ErrCode StepInitScene(const CModelLoadOptions& options);
    ErrCode StepPostLoad();
    // Sets the failed state and hands code back.
    ErrCode Fail(ErrCode code);
    // Destroys and frees every installed feature through the model's allocator and empties the slots.
    void DestroyFeatures();
    // The model's world matrix widened to 4x4, from its own and its 3-D ancestors' rows.
    void ComputeWorldMatrix(CMatrix44* out) const;

    CSymbol64 m_broadcast;
    CModelSceneInstance* m_scene = nullptr;
    IModelSceneFactory* m_sceneFactory = nullptr;
    CSymbol64 m_asset;
    CModelFeature* m_installed[kModelFeatureSlotCount] = {};
    u64 m_installedCount = 0;
    CModelFeature* m_slots[kModelFeatureSlotCount] = {};
    u32 m_modelFlags = 0;
    u32 m_loadState = kLoadIdle;
    u32 m_unloadState = kUnloadIdle;
};

// Gives the calling loader a chance to let others work while it waits: a yield of the running fiber, or outside
// a fiber one queued task of the thread's task kernel, or a time-slice yield.
void YieldLoaderFiber();
} // namespace NZyrEngine
