/*
 * Drives a model's load, unload and asset swap as resumable state machines over its scene instance
 * and feature slots. LoadStep dispatches on m_loadState: the scene comes first, then the four
 * feature slots, then scene init and post-load. UnloadStep walks m_unloadState the other way,
 * releasing features before the scene is deactivated and unloaded. Load and Unload repeat those
 * steps until finished, yielding between them. Swap bypasses both machines and replaces the asset
 * under the installed features.
 */
#include "nodes/model_node.h"

#include "containers/error.h"
#include "memory/allocator_set.h"
#include "os/fiber.h"
#include "os/task_kernel.h"
#include "os/thread.h"

namespace NZyrEngine
{
namespace
{
// Scene asset flag bits the load reads.
constexpr u32 kAssetHasAnimation = 0x1;
constexpr u32 kAssetHasPhysics = 0x2;
} // namespace

// The waits here are polling loops that call this between looks at the scene's state. A loader on
// a fiber gives its thread back this way, so other work can run while it waits.
void YieldLoaderFiber()
{
    if (CFiber::GetCurrent() != nullptr)
    {
        CFiber::Yield(false);
        return;
    }
    // On a thread's own stack nothing can be switched to: help the task kernel instead, so that the tasks the
    // loader waits for make progress.
    CTaskKernel* kernel = GetThreadTaskKernel();
    if (kernel == nullptr || kernel->RunOne() == 0)
        CSysThread::YieldSlice();
}

// Makes the failure stick: every later LoadStep lands in its default case and raises kDataError,
// until Unload has run through and set the state back to kLoadIdle.
ErrCode CModel::Fail(ErrCode code)
{
    m_loadState = kLoadFailed;
    return code;
}

// Runs one stage and returns; kOk means no error, not that the model is loaded. The asset and the
// task flag are recorded only in the idle state, so a different asset passed to a later step has
// no effect. The options are read again by later stages, so pass the same ones until the load
// ends.
ErrCode CModel::LoadStep(CSymbol64 asset, const CModelLoadOptions& options)
{
    if (IsLoaded())
        return kOk;
    // StepFeature returns a rejected feature's memory to this same allocator, so what the step
    // creates has to come from it.
    CAllocatorScope scope(GetAllocator());
    switch (m_loadState)
    {
    case kLoadIdle:
        m_asset = asset;
        m_loadState = kLoadScene;
        // Unloading resumes from m_unloadState. Left at kUnloadDone by an earlier unload, it would
        // make the next one finish without releasing anything.
        m_unloadState = kUnloadIdle;
        // Remembered in the model because UnloadStep receives no options, yet has to choose
        // between queued tasks and direct calls.
        if ((options.optionBits & CModelLoadOptions::kOptionTasks) != 0)
            m_modelFlags |= kModelFlagTaskLoaded;
        else
            m_modelFlags &= ~kModelFlagTaskLoaded;
        return StepLoadScene(options);
    case kLoadScene:
        return StepLoadScene(options);
    case kLoadAnimation:
        return StepFeature(kModelFeatureAnimation, kLoadPhysics, options);
    case kLoadPhysics:
        return StepFeature(kModelFeaturePhysics, kLoadSkinning, options);
    case kLoadSkinning:
        return StepFeature(kModelFeatureSkinning, kLoadAttachment, options);
    case kLoadAttachment:
        return StepFeature(kModelFeatureAttachment, kLoadInit, options);
    case kLoadInit:
        return StepInitScene(options);
    case kLoadPostLoad:
        return StepPostLoad();
    case kLoadDone:
        return kOk;
    default:
        return ZYR_RAISE(kDataError, "Error while loading %s", CSymbol64::ToString(m_asset));
    }
}

ErrCode CModel::StepLoadScene(const CModelLoadOptions& options)
{
    if (m_scene == nullptr)
        return Fail(ZYR_RAISE(kCodeError, "Model %s has no scene instance to load", CSymbol64::ToString(m_asset)));
    m_scene->SetLevelMode((options.optionBits & CModelLoadOptions::kOptionActor) == 0);
    const ErrCode code = (options.optionBits & CModelLoadOptions::kOptionTasks) != 0 ? m_scene->QueueLoadTask(m_asset)
                                                                                     : m_scene->Load(m_asset, 1);
    if (code != kOk)
        return Fail(code);
    while (!m_scene->IsLoaded())
    {
        // A failed load never sets the loaded bit, so without this check the loop would not end.
        if (m_scene->GetProgressState() == CModelSceneInstance::kProgressFailed)
            return Fail(ZYR_RAISE(kDataError, "Failed to load scene %s", CSymbol64::ToString(m_asset)));
        YieldLoaderFiber();
    }
    // Set before any feature loads, so Unload also takes down a model whose load failed in a later
    // stage.
    m_flags |= kFlagSceneLoaded;
    m_loadState = kLoadAnimation;
    return kOk;
}

// Stays on its state until the slot is empty by decision or its feature reports loaded. With asset
// flags 0x1, the first call creates the animation feature, later calls run its Load, and once it
// is loaded the state moves to kLoadPhysics. A slot that needs no feature, or whose factory is
// absent or returns null, is passed in a single call.
ErrCode CModel::StepFeature(u32 slot, u32 next, const CModelLoadOptions& options)
{
    if (CModelFeature* feature = m_slots[slot])
    {
        const ErrCode code = feature->Load(options);
        if (code != kOk)
            return Fail(code);
    }
    else if (ShouldCreateFeature(slot, options))
    {
        IModelFeatureFactory* factory = GetModelFeatureFactory();
        if (CModelFeature* created = factory != nullptr ? factory->CreateFeature(slot, this) : nullptr)
        {
            // The feature's load runs from the next step on.
            const ErrCode code = InstallFeature(slot, created);
            if (code != kOk)
            {
                // InstallFeature refused the object, so it is still owned here and is destroyed by
                // hand.
                created->~CModelFeature();
                GetAllocator()->Free(created);
                return Fail(code);
            }
        }
    }
    const CModelFeature* feature = m_slots[slot];
    if (feature == nullptr || feature->IsFeatureLoaded())
        m_loadState = next;
    return kOk;
}

bool CModel::ShouldCreateFeature(u32 slot, const CModelLoadOptions& options)
{
    const u32 assetFlags = m_scene != nullptr ? m_scene->GetAssetFlags() : 0;
    switch (slot)
    {
    case kModelFeatureAnimation:
        return (assetFlags & kAssetHasAnimation) != 0;
    case kModelFeaturePhysics:
        return (assetFlags & kAssetHasPhysics) != 0 && (options.optionBits & CModelLoadOptions::kOptionPhysics) != 0;
    case kModelFeatureSkinning:
    {
        IModelFeatureFactory* factory = GetModelFeatureFactory();
        return factory != nullptr && factory->NeedsSkinning(*this);
    }
    // Depends on slots filled by earlier stages, so the order of the load states matters. An asset
    // with flags 0x2 loaded without kOptionPhysics gets neither feature, and so no attachment
    // feature.
    case kModelFeatureAttachment:
        return m_slots[kModelFeatureAnimation] != nullptr || m_slots[kModelFeaturePhysics] != nullptr;
    default:
        return false;
    }
}

ErrCode CModel::StepInitScene(const CModelLoadOptions& options)
{
    const u32 initFlag = options.optionBits & CModelLoadOptions::kOptionInitFlag;
    if ((options.optionBits & CModelLoadOptions::kOptionTasks) != 0)
    {
        const ErrCode code = m_scene->QueueInitTask(initFlag, options.taskInitWord, options.initValue);
        if (code != kOk)
            return Fail(code);
        while (!m_scene->IsActivated())
        {
            if (m_scene->GetProgressState() == CModelSceneInstance::kProgressFailed)
                return Fail(ZYR_RAISE(kDataError, "Failed to init scene %s", CSymbol64::ToString(m_asset)));
            YieldLoaderFiber();
        }
    }
    else
    {
        const ErrCode code = m_scene->Init(initFlag, options.taskInitWord, options.initValue);
        if (code != kOk)
            return Fail(code);
        // The state is kept, so the next step calls Init again until the scene is activated.
        if (!m_scene->IsActivated())
            return kOk;
    }
    // Placed with teleport 1, so the previous matrix equals the new one and the first frame shows
    // no movement from an old position.
    CMatrix44 world;
    ComputeWorldMatrix(&world);
    m_scene->SetWorldMatrix(world, 1);
    m_loadState = kLoadPostLoad;
    return kOk;
}

ErrCode CModel::StepPostLoad()
{
    if (CModelFeature* animation = m_slots[kModelFeatureAnimation])
        animation->UpdateBounds();
    if (CModelFeature* skinning = m_slots[kModelFeatureSkinning])
    {
        const ErrCode code = skinning->PostLoad();
        if (code != kOk)
            return code;
    }
    m_loadState = kLoadDone;
    return kOk;
}

ErrCode CModel::Load(CSymbol64 asset, const CModelLoadOptions& options)
{
    if (IsLoaded())
        return kOk;
    for (;;)
    {
        const ErrCode code = LoadStep(asset, options);
        if (code != kOk)
            return code;
        if (IsLoaded())
            break;
        YieldLoaderFiber();
    }
    m_unloadState = kUnloadIdle;
    return kOk;
}

// Does nothing unless a scene load completed. An error leaves m_unloadState where it was, so
// another call resumes at the stage that failed.
ErrCode CModel::Unload()
{
    if ((m_flags & kFlagSceneLoaded) == 0)
        return kOk;
    for (;;)
    {
        const ErrCode code = UnloadStep();
        if (code != kOk)
            return code;
        if (m_unloadState == kUnloadDone)
            break;
        YieldLoaderFiber();
    }
    m_loadState = kLoadIdle;
    return kOk;
}

// A directly loaded, active scene takes five steps: idle, features, deactivate, a second look that
// finds the scene inactive, then the scene unload.
ErrCode CModel::UnloadStep()
{
    CAllocatorScope scope(GetAllocator());
    const bool tasks = (m_modelFlags & kModelFlagTaskLoaded) != 0;
    switch (m_unloadState)
    {
    case kUnloadIdle:
        m_unloadState = kUnloadFeatures;
        return kOk;
    case kUnloadFeatures:
    {
        const ErrCode code = ReleaseFeatures();
        if (code == kOk)
            m_unloadState = kUnloadDeactivate;
        return code;
    }
    case kUnloadDeactivate:
    {
        if (m_scene == nullptr || !m_scene->IsActivated())
        {
            m_unloadState = kUnloadScene;
            return kOk;
        }
        // The state stays: the next step finds the activated bit cleared.
        if (!tasks)
            return m_scene->Deactivate();
        const ErrCode code = m_scene->QueueShutdownTask();
        if (code != kOk)
            return code;
        while (m_scene->GetShutdownState() != CModelSceneInstance::kShutdownDone)
            YieldLoaderFiber();
        return kOk;
    }
    case kUnloadScene:
    {
        if (m_scene != nullptr && m_scene->IsLoaded())
        {
            const ErrCode code = tasks ? m_scene->QueueUnloadTask() : m_scene->Unload(1);
            if (code != kOk)
                return code;
            while (m_scene->IsLoaded())
                YieldLoaderFiber();
        }
        m_asset = CSymbol64();
        m_flags &= ~kFlagSceneLoaded;
        m_unloadState = kUnloadDone;
        return kOk;
    }
    default:
        return kOk;
    }
}

// Features stay installed and m_loadState is untouched. The scene is replaced with direct calls
// even when kOptionTasks is set.
ErrCode CModel::Swap(CSymbol64 asset, const CModelLoadOptions& options)
{
    if ((m_flags & kFlagSceneLoaded) == 0 || m_scene == nullptr)
        return ZYR_RAISE(kCodeError, "Cannot swap a model that has never been loaded");
    if (asset == m_asset)
        return kOk;
    m_asset = asset;
    ErrCode code = kOk;
    if (m_scene->IsActivated() && (code = m_scene->Deactivate()) != kOk)
        return code;
    if (m_scene->IsLoaded() && (code = m_scene->Unload(1)) != kOk)
        return code;
    m_scene->SetLevelMode((options.optionBits & CModelLoadOptions::kOptionActor) == 0);
    code = m_scene->Load(asset, 1);
    // Features are told in installation order, after the new scene has loaded and before it is
    // initialised; the first error stops the walk.
    for (u64 i = 0; code == kOk && i < m_installedCount; ++i)
        code = m_installed[i]->OnSwap(options);
    if (code != kOk)
        return code;
    return m_scene->Init(options.optionBits & CModelLoadOptions::kOptionInitFlag, options.taskInitWord,
                         options.initValue);
}
} // namespace NZyrEngine
