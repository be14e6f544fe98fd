#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "nodes/level_effects.h"
#include "nodes/model_feature.h"
#include "nodes/physics_node.h"
#include "nodes/scene_interfaces.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CModel;

// The options of a level load: model options, then a placement the load
// does not read (callers pass the identity).
class CLevelLoadOptions : public CModelLoadOptions
{
public:
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 position = {0.0f, 0.0f, 0.0f};
    f32 scale = 1.0f;
};

// The scene node of a level: a physics node that owns one inner model (the
// level's scene and features, a plain node that takes no model-table entry)
// and the level's full-screen effects settings. Loading unloads what the
// level held, loads the inner model step by step with the level's options,
// then the effects (a level without them loads all the same). The scene
// lists levels in their own table and runs their inner models' per-frame
// steps. Loading runs on the loading thread; the per-frame steps in the
// scene's level jobs.
class CLevel : public CPhysicsNode, public ISceneLevel
{
    ZYR_PRESENCE_TYPE(CLevel, CPhysicsNode, false, "CLevel")

    // Load states.
    static constexpr u32 kLoadIdle = 0;
    static constexpr u32 kLoadUnloading = 1;
    static constexpr u32 kLoadModel = 2;
    static constexpr u32 kLoadEffects = 3;
    static constexpr u32 kLoadDone = 4;
    static constexpr u32 kLoadFailed = 5;
    // The physics feature's in-view marking bit, which a level's model never uses.
    static constexpr u32 kPhysicsFeatureInViewMarking = 0x10;

    // A physics node with its inner model (made from the current allocator) and an effects instance from the
    // level renderer (a stand-in that loads nothing without one); state 0.
    explicit CLevel(const CPresenceInit& init = GetInit());
    // Unloads (reporting an error), destroys the inner model through the allocator that made it, releases the
    // effects instance.
    ~CLevel() override;

    // An entry in the scene's level table (kind 9).
    SSceneSlot AcquireSceneSlot() override;

    // Runs the load state machine until loaded; 0 or the first error code.
    virtual ErrCode Load(CSymbol64 asset, const CLevelLoadOptions& options);
    // Always fails with "Loading level node with the wrong options, use CLevelLoadOptions instead"; changes nothing.
    virtual ErrCode Load(CSymbol64 asset, const CModelLoadOptions& options);
    // Unloads the effects and the inner model; the asset becomes empty and the state 0. 0 or the first error code.
    virtual ErrCode Unload();
    // Does nothing.
    virtual void ReservedLevelOp() {}
    // True in state 4.
    virtual bool IsLoaded() const { return m_loadState == kLoadDone; }

    // One pass of the load state machine; 0 or an error code.
    ErrCode LoadStep(CSymbol64 asset, const CLevelLoadOptions& options);
    // Makes the loaded effects' render parameters the global ones, or resets the global ones without effects.
    void ApplyRenderParams();

    // The inner model's before-simulation and simulation steps while its scene is loaded.
    void SimulationBefore() override;
    void Simulation(f32 dt) override;
    // The inner model, null when none.
    ISceneModel* GetInnerModel() override;
    // The 3-D node of the table entry: this level.
    CNode3D* GetSceneNode() override { return this; }

    // The inner model, the level's asset (empty when unloaded), the load state and the effects instance.
    CModel* GetModel() const { return m_model; }
    CSymbol64 GetAsset() const { return m_asset; }
    u32 GetLoadState() const { return m_loadState; }
    const ILevelEffects* GetEffects() const { return m_effects; }

private:
    ILevelEffects* m_effects = nullptr;
    ILevelRenderer* m_renderer = nullptr;
    CModel* m_model = nullptr;
    CSymbol64 m_asset;
    u32 m_loadState = kLoadIdle;
};
} // namespace NZyrEngine
