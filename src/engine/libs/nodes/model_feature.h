#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "nodes/scene_interfaces.h"

#include <new>
#include <utility>

namespace NZyrEngine
{
class CMatrix44;
class CModel;

// The record a model load, load step or swap is given, and that every feature load receives.
class CModelLoadOptions
{
public:
    // Option bits.
    // The init flag handed to the scene's init.
    static constexpr u32 kOptionInitFlag = 0x01;
    // Make a physics feature when the asset has physics.
    static constexpr u32 kOptionPhysics = 0x02;
    // The scene is an actor (a model's); without it the scene loads as a level's (lights, reflection probes,
    // static instances and level activation). Graphics content comes with any graphics device.
    static constexpr u32 kOptionActor = 0x04;
    // Not read by models or features.
    static constexpr u32 kOptionUnused = 0x08;
    // The physics feature stays in the physics world after loading.
    static constexpr u32 kOptionStayInWorld = 0x10;
    // Body-creation option handed to the physics resource instance.
    static constexpr u32 kOptionBodyCreation = 0x20;
    // Load and initialise the scene through tasks.
    static constexpr u32 kOptionTasks = 0x40;
    // Levels only: do not load the full-screen effects.
    static constexpr u32 kOptionNoEffects = 0x80;

    u32 optionBits = 0;
    // Handed to the scene's init.
    f32 initValue = 0.0f;
    // Initial state of the animation controller's first player.
    u32 animationStartState = 0;
    // Handed to the scene's task-driven init; the direct init ignores it.
    u64 taskInitWord = CSymbol64::kEmpty;
    // The two user values every physics body made for the model carries.
    u64 firstBodyValue = 0;
    u64 secondBodyValue = ~0ull;
    // Target of the physics feature's placement, or null.
    CModel* attachTarget = nullptr;
    // Locator on the target (empty: the model's own asset symbol) and on this model (empty: the target's asset).
    CSymbol64 targetLocatorName;
    CSymbol64 ownLocatorName;
};

// The slots of a model's features, by kind.
enum EModelFeatureSlot : u32
{
    kModelFeatureAnimation = 0,
    kModelFeaturePhysics = 1,
    kModelFeatureSkinning = 2,
    kModelFeatureAttachment = 3,
    kModelFeatureSlotCount = 4,
};

// The base of the behaviours a model carries (animation, physics, skinning,
// attachments): a flag word, the owning model, the load, unload and swap
// operations the model's state machines call, and the per-frame hooks of the
// model and of the scene's feature lists. Each hook's base does nothing, so a
// feature class overrides only those of its kind. Features are made from
// the thread's current allocator (NewModelFeature) and destroyed and freed
// by their model.
class CModelFeature : public ISceneModelFeature
{
public:
    // Flag bit 0: loaded.
    static constexpr u32 kFlagLoaded = 0x1;
    // Flag bit 1: suspended (set only by the feature's owner).
    static constexpr u32 kFlagSuspended = kSceneFeatureSuspended;

    CModelFeature() = default;
    virtual ~CModelFeature() = default;
    CModelFeature(const CModelFeature&) = delete;
    CModelFeature& operator=(const CModelFeature&) = delete;

    // One step of the feature's load; called until the loaded bit is set. The base sets it; 0 or an error code.
    virtual ErrCode Load(const CModelLoadOptions& options);
    // Releases what the feature loaded; must accept being called when already unloaded. 0 or an error code.
    virtual ErrCode Unload();
    // Called when the model swaps its asset; 0 or an error code.
    virtual ErrCode OnSwap(const CModelLoadOptions& options);

    // The model's before-simulation hook (the physics feature's in-view marking).
    virtual void SimulationBefore() {}
    // The model's simulation hook by dt seconds (animation advance, physics skeleton drive).
    virtual void Simulation(f32 dt) { (void)dt; }
    // The scene's after-simulation list hook.
    void SimulationAfter() override {}
    // The animation feature's bounds update after the model's load.
    virtual void UpdateBounds() {}
    // The skinning feature's post-load step; 0 or an error code.
    virtual ErrCode PostLoad() { return kOk; }
    // The animation feature's joint matrices, null when it has none.
    virtual const CMatrix44* GetJointMatrices() const { return nullptr; }
    // The animation feature's joint count.
    virtual u32 GetJointCount() const { return 0; }

    // The flag word.
    u32 GetFeatureFlags() const override { return m_flags; }
    // Sets the given flag bits.
    void SetFeatureFlags(u32 bits) { m_flags |= bits; }
    // Clears the given flag bits.
    void ClearFeatureFlags(u32 bits) { m_flags &= ~bits; }
    // True when the loaded bit is set.
    bool IsFeatureLoaded() const { return (m_flags & kFlagLoaded) != 0; }
    // The owning model, null until the model installs the feature.
    CModel* GetOwner() const { return m_owner; }
    // Sets the owning model (the model's install does).
    void SetOwner(CModel* owner) { m_owner = owner; }

protected:
    u32 m_flags = 0;
    CModel* m_owner = nullptr;
};

// Builds a feature from the thread's current allocator; null when there is none or it fails.
template <class T, class... TArgs> T* NewModelFeature(TArgs&&... args)
{
    static_assert(alignof(T) <= 16, "features are allocated with the allocators' plain alignment");
    return NewFromCurrent<T>(std::forward<TArgs>(args)...);
}

// Makes the features a model's load asks for; the subsystems of the features implement it.
class IModelFeatureFactory
{
public:
    // A new feature of slot kind slot for model, from the thread's current allocator (NewModelFeature); null when
    // this kind is not made.
    virtual CModelFeature* CreateFeature(u32 slot, CModel* model) = 0;
    // The skinning test: true when model needs a skinning feature.
    virtual bool NeedsSkinning(const CModel& model) = 0;

protected:
    ~IModelFeatureFactory() = default;
};

// The process's feature factory, null when none is installed (models then get no features).
IModelFeatureFactory* GetModelFeatureFactory();
// Installs factory (or null) as the process's feature factory.
void SetModelFeatureFactory(IModelFeatureFactory* factory);
} // namespace NZyrEngine
