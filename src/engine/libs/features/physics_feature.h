#pragma once

#include "base/types.h"
#include "features/physics_asset_link.h"
#include "nodes/model_feature.h"
#include "nodes/physics_node_link.h"

namespace NZyrEngine
{
class CModelSceneInstance;
class CPhysicsNode;

// The model feature that binds a model to the physics world: it instances
// the model's physics asset at its parent physics node, prepares the bodies
// one step per load call, binds the parent to the main body, moves the items
// in and out of the world, drives the physics skeleton from the animation
// pose, marks bodies in view and bounds the model by its bodies. Load, unload
// and the sub-model events run on the loading thread; the per-frame hooks in
// the scene's jobs, one job per feature at a time. The instance and its items
// come through the process's physics link.
class CPhysicsFeature : public CModelFeature
{
public:
    // Flag bits besides loaded and suspended.
    static constexpr u32 kFlagInWorld = 0x04;
    static constexpr u32 kFlagBoundsFromBodies = 0x08;
    static constexpr u32 kFlagInViewMarking = 0x10;
    static constexpr u32 kFlagInView = 0x20;
    static constexpr u32 kFlagFirstPassDone = 0x40;
    static constexpr u32 kFlagSecondPassDone = 0x80;
    // Body flag bits.
    static constexpr u32 kBodyHasClusters = 1u << 2;
    static constexpr u32 kBodyDeferredShape = 1u << 3;
    static constexpr u32 kBodyMainMark = 1u << 27;
    static constexpr u32 kBodyMainFallbackMark = 1u << 28;
    static constexpr u32 kBodyDeferred = 1u << 29;
    static constexpr u32 kBody2NeverDeferred = 1u << 18;
    static constexpr u32 kBody2InView = 1u << 31;
    // A parent scale this close to 1 (2^-18) is taken as exactly 1.
    static constexpr f32 kUnitScaleTolerance = 1.0f / 262144.0f;

    CPhysicsFeature();
    // Deactivates and unloads an instance still held (errors are reported), then gives it back to the link.
    ~CPhysicsFeature() override;

    // One load stage per call: instance, bodies, first and second body pass; 0 or an error code.
    ErrCode Load(const CModelLoadOptions& options) override;
    // Deactivates and unloads the instance (a loaded instance is unloaded even when it was never activated).
    ErrCode Unload() override;
    // The in-view marking from the scene's visibility masks.
    void SimulationBefore() override;
    // Drives the physics skeleton from the animation pose unless suspended.
    void Simulation(f32 dt) override;
    // Bounds the model by its simulated bodies when the bounds come from bodies.
    void SimulationAfter() override;

    // The model's parent as a physics node; an error ("Physics: ") otherwise.
    ErrCode FindPhysicsParent(CPhysicsNode** out) const;
    // Binds the parent to the main body and enables the items; 0 at once when in the world already.
    ErrCode AddToWorld(u32 update, u32 sync);
    // Disables the items when in the world; 0.
    ErrCode RemoveFromWorld(u32 update);
    // Sets the in-view state and the bodies' in-view bits; only with in-view marking and a new state.
    void SetInView(u32 inView);
    // The sub-model callback of the instance.
    void OnSubModelEvent(const SPhysicsSubModelEvent& event);

    // The instance (null without a physics link), the skeleton and main body handles and the pass counters.
    CPhysicsAssetInstance* GetInstance() const { return m_instance; }
    const SPhItemHandle& GetSkeleton() const { return m_skeleton; }
    const SPhItemHandle& GetMainBody() const { return m_mainBody; }
    // Makes body the main body (an owner that joins bodies of its own to the model's names their root).
    void SetMainBody(const SPhItemHandle& body) { m_mainBody = body; }
    // The handle list a sub-model request receives.
    const CArray<SPhItemHandle>* GetBodyHandles() const { return m_instance != nullptr ? &m_instance->bodies : nullptr; }

private:
    // Places the parent by the locators of the model and the attach target.
    void PlaceAtTarget(const CModelLoadOptions& options);
    // Activates the instance at the parent's place and sets up bodies, skeleton and force fields.
    ErrCode SetupBodies();
    // One step of a body pass; finishing selects the finishing step (taken under the zone's lock).
    void StepBodyPass(bool finishing);
    // The scene of the owning model, null when none.
    CModelSceneInstance* Scene() const;

    CPhysicsAssetInstance* m_instance = nullptr;
    IPhysicsFeatureLink* m_link = nullptr;
    SPhItemHandle m_skeleton;
    SPhItemHandle m_mainBody;
    u32 m_passBody = 0;
    u32 m_passStep = 0;
};
} // namespace NZyrEngine
