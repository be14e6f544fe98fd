#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CNode3D;
class CMatrix44;

// The node kinds of the scene's node tables, in table order.
enum ESceneNodeKind : u32
{
    kSceneKindAudioShape = 0,
    kSceneKindSoundEmitter = 1,
    kSceneKindSoundListener = 2,
    kSceneKindListenerLocator = 3,
    kSceneKindDynamicMesh = 4,
    kSceneKindGpuParticleSystem = 5,
    kSceneKindDynamicInstance = 6,
    kSceneKindModel = 7,
    kSceneKindParticleSystem = 8,
    kSceneKindLevel = 9,
    kSceneKindCount = 10,
    // The kind of a node that is in no table.
    kSceneKindNone = 10,
};

// The load state of a model whose scene is loaded and which takes part in the frame.
constexpr u32 kSceneModelLoaded = 8;
// Node flags of a model: its scene is loaded (0x100); it is skipped by the frame (0x200).
constexpr u32 kSceneModelFlagLoaded = 0x100;
constexpr u32 kSceneModelFlagSkipped = 0x200;
// Feature flag bit 1: an animation feature that is suspended is left out of the frame.
constexpr u32 kSceneFeatureSuspended = 0x2;

// What every node table entry gives: the scene node it belongs to. The node
// classes that register in a kind table implement the kind's interface below
// and hand it to the table when they acquire their slot.
class ISceneNodeEntry
{
public:
    // The 3-D node of the entry.
    virtual CNode3D* GetSceneNode() = 0;

protected:
    ~ISceneNodeEntry() = default;
};

// Kind 0: an audio shape.
class ISceneAudioShape : public ISceneNodeEntry
{
public:
    // Advances the shape before the simulation by dt seconds.
    virtual void SimulationBefore(f32 dt) = 0;

protected:
    ~ISceneAudioShape() = default;
};

// Kind 1: a sound emitter.
class ISceneSoundEmitter : public ISceneNodeEntry
{
public:
    // Advances the emitter before the simulation by dt seconds.
    virtual void SimulationBefore(f32 dt) = 0;
    // Advances the emitter after the simulation by dt seconds.
    virtual void SimulationAfter(f32 dt) = 0;

protected:
    ~ISceneSoundEmitter() = default;
};

// Kinds 2 and 3: a sound listener and a listener locator (a locator is a listener whose own after-step is
// bypassed: its table calls the listener's implementation).
class ISceneSoundListener : public ISceneNodeEntry
{
public:
    // The class's own after-step by dt seconds (listener table).
    virtual void SimulationAfter(f32 dt) = 0;
    // The listener's implementation of the after-step, whatever the class overrides (locator table).
    virtual void ListenerSimulationAfter(f32 dt) = 0;

protected:
    ~ISceneSoundListener() = default;
};

// Kinds 4 and 6: dynamic meshes and dynamic instances, walked only by the render jobs.
class ISceneRenderedNode : public ISceneNodeEntry
{
protected:
    ~ISceneRenderedNode() = default;
};

// Kind 5: a GPU particle-system node.
class ISceneGpuParticleSystem : public ISceneNodeEntry
{
public:
    // Advances the node after the simulation by dt seconds.
    virtual void SimulationAfter(f32 dt) = 0;
    // Closes the frame's simulation of the node's effect instance.
    virtual void EndEffectSimulation() = 0;

protected:
    ~ISceneGpuParticleSystem() = default;
};

// Kind 8: a particle-system node.
class ISceneParticleSystem : public ISceneNodeEntry
{
public:
    // Keeps the node's world matrix of this frame.
    virtual void StoreWorldMatrix(const CMatrix44& world) = 0;
    // Advances the node's particle-system instance by dt seconds with its world matrix.
    virtual void AdvanceInstance(f32 dt, const CMatrix44& world) = 0;

protected:
    ~ISceneParticleSystem() = default;
};

// A model feature (animation, skinning or physics) as the frame lists see it.
class ISceneModelFeature
{
public:
    // The feature's after-simulation step.
    virtual void SimulationAfter() = 0;
    // The feature's flag word (bit 1: suspended).
    virtual u32 GetFeatureFlags() const = 0;

protected:
    ~ISceneModelFeature() = default;
};

// Kind 7: a model. Its node flags say loaded (0x100) and skipped (0x200).
class ISceneModel : public ISceneNodeEntry
{
public:
    // The model's step before the simulation.
    virtual void SimulationBefore() = 0;
    // The model's simulation step by dt seconds.
    virtual void Simulation(f32 dt) = 0;
    // The model's step after the simulation by dt seconds.
    virtual void SimulationAfter(f32 dt) = 0;
    // The model's load state (kSceneModelLoaded when loaded).
    virtual u32 GetLoadState() const = 0;
    // The model's features; null when it has none of that kind.
    virtual ISceneModelFeature* GetAnimationFeature() = 0;
    virtual ISceneModelFeature* GetSkinningFeature() = 0;
    virtual ISceneModelFeature* GetPhysicsFeature() = 0;

protected:
    ~ISceneModel() = default;
};

// Kind 9: a level.
class ISceneLevel : public ISceneNodeEntry
{
public:
    // The level's step before the simulation.
    virtual void SimulationBefore() = 0;
    // The level's simulation step by dt seconds.
    virtual void Simulation(f32 dt) = 0;
    // The level's inner model, null when it has none.
    virtual ISceneModel* GetInnerModel() = 0;

protected:
    ~ISceneLevel() = default;
};
} // namespace NZyrEngine
