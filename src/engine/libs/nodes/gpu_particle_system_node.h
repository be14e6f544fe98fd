#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "nodes/node3d.h"
#include "nodes/scene_container.h"
#include "nodes/scene_interfaces.h"
#include "numerics/transform.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
class CGPUParticleSystemNode;
struct SSceneRenderParams;

// The part of a GPU particle effect instance that a particle-system node
// drives: the resource-instance life cycle (load by effect asset symbol,
// activate, deactivate, unload), the emitting switch, the per-frame update
// and render, and the values the node writes before the effect's own
// simulation reads them. The graphics side derives its effect instance from
// it.
class CGpuParticleEffectBase : public CResourceInstance
{
public:
    // Sets or clears the emitting bit of every emitter of the effect.
    virtual void SetEmitting(bool emitting) = 0;
    // Advances the effect by dt seconds: the current transform becomes the previous one and transform is stored.
    virtual void Update(f32 dt, const STransformRow& transform) = 0;
    // Records the effect's draws for the render job's parameters.
    virtual void Render(const SSceneRenderParams* params) = 0;
    // Closes the frame's simulation of the effect; called on the frame thread after every node's update.
    virtual void EndSimulation() = 0;

    // The id the manager gave the effect when it started.
    u64 instanceId = 0;
    // Factor on the effect's time step (1 runs at the frame's step).
    f32 timeFactor = 1.0f;
    // The transform the effect is drawn at, and the one of the previous frame.
    STransformRow currentTransform = {};
    STransformRow previousTransform = {};
    // 1 asks the effect to restart its history at the current transform.
    u8 reset = 0;
};

// Makes and destroys the effect instances of particle-system nodes; the graphics side implements it.
class IGpuParticleEffectFactory
{
public:
    // A new, unloaded effect instance from the thread's current allocator; null when none can be made.
    virtual CGpuParticleEffectBase* CreateEffect() = 0;
    // Destroys an effect made by CreateEffect (it holds no resource any more) and frees its memory.
    virtual void DestroyEffect(CGpuParticleEffectBase* effect) = 0;

protected:
    ~IGpuParticleEffectFactory() = default;
};

// A caller's reference to a particle-system node. The node keeps its handles
// in a singly linked list and empties every one of them when it is
// recycled, so a handle reads null once its effect is gone. A handle that
// is destroyed while attached takes itself out of its node's list.
struct SGPUParticleSystemHandle
{
    SGPUParticleSystemHandle() = default;
    // Unlinks the handle from its node when it is attached.
    ~SGPUParticleSystemHandle();
    SGPUParticleSystemHandle(const SGPUParticleSystemHandle&) = delete;
    SGPUParticleSystemHandle& operator=(const SGPUParticleSystemHandle&) = delete;

    // The node the handle refers to, null when the handle is empty.
    CGPUParticleSystemNode* GetNode() const { return node; }
    // True when the handle refers to no node.
    bool IsEmpty() const { return node == nullptr; }

    SGPUParticleSystemHandle* next = nullptr;
    CGPUParticleSystemNode* node = nullptr;
};

// A 3-D node that places one GPU particle effect in the scene. It registers
// in the GPU particle table (kind 5), where the scene's after-simulation
// phase updates its effect at the node's world transform and the render
// jobs draw it. Nodes are made, started, attached and recycled by the
// particle-system manager; callers hold handles on them.
class CGPUParticleSystemNode : public CNode3D, public ISceneGpuParticleSystem
{
    ZYR_PRESENCE_TYPE(CGPUParticleSystemNode, CNode3D, false, "CGPUParticleSystemNode")

    // The node flag kFlagUnscaledTime: the effect runs in unscaled time (its time factor undoes the clock's time
    // scale).
    static constexpr u32 kFlagUnscaledTime = CNode::kFlagUnscaledTime;
    // The smallest clock time scale the unscaled-time factor divides by; a smaller scale gives 1 / this.
    static constexpr f32 kMinTimeScale = 0.001f;

    // A node whose effect instance comes from factory (no effect without one); gameMask and keepLocalRotation 0.
    explicit CGPUParticleSystemNode(IGpuParticleEffectFactory* factory = nullptr,
                                    const CPresenceInit& init = GetInit());
    // Empties the handle list, destroys the effect instance through its factory, then the 3-D node part.
    ~CGPUParticleSystemNode() override;

    // Takes a slot in the GPU particle table (kind 5); the none slot without a container or tables.
    SSceneSlot AcquireSceneSlot() override;

    // Loads the effect of an effect asset symbol; 0 or an error code.
    ErrCode Load(CSymbol64 effectAsset);
    // Activates the effect and, on success, puts its current and previous transform at transform with a reset.
    ErrCode Start(const CTransformRTS& transform);
    // The after-simulation step by dt seconds: time factor (unscaled-time nodes), drive transform, effect update.
    void SimulationAfter(f32 dt) override;
    // Closes the frame's simulation of the effect.
    void EndEffectSimulation() override;
    // Draws the effect with a render job's parameters.
    void Render(const SSceneRenderParams* params);
    // The 3-D node of the table entry: this node.
    CNode3D* GetSceneNode() override { return this; }

    // Puts handle at the head of the handle list and points it at this node.
    void AddHandle(SGPUParticleSystemHandle* handle);
    // Takes handle out of its node's list (this node's or, when it names another, that one's) and empties it.
    void RemoveHandle(SGPUParticleSystemHandle* handle);
    // Empties every handle, then deactivates the effect; 0 or the effect's error code.
    ErrCode Deactivate();
    // Deactivate, then unloads the effect when that succeeded; 0 or the first error code.
    ErrCode DeactivateAndUnload();
    // Unloads the effect; 0 or its error code.
    ErrCode Unload();

    // The effect time factor for a clock time scale: 1 / scale, with the scale held at kMinTimeScale or above
    // (so a paused clock gives a finite factor) and 0 for a negative scale.
    static f32 TimeFactorForScale(f32 timeScale);
    // The transform that drives the effect, from the node's world matrix (identity without a row).
    STransformRow ComputeDriveTransform() const;

    // The effect instance, null when the node was made without a factory or the factory had none.
    CGpuParticleEffectBase* GetEffect() const { return m_effect; }
    // The head of the handle list, null when no handle refers to the node.
    SGPUParticleSystemHandle* GetFirstHandle() const { return m_handles; }

    // Game-owned word; the node and the manager never read it.
    u32 gameMask = 0;
    // Non-zero: the effect is driven with the node's local rotation instead of its world rotation.
    u32 keepLocalRotation = 0;

private:
    // Empties every handle of the list.
    void ClearHandles();

    SGPUParticleSystemHandle* m_handles = nullptr;
    IGpuParticleEffectFactory* m_factory = nullptr;
    CGpuParticleEffectBase* m_effect = nullptr;
};
} // namespace NZyrEngine
