/*
 * Brings up and tears down what animation needs process-wide: two allocators, the class factories
 * and the resource asset types. One static state record remembers what start-up obtained, so that
 * shutdown gives back just that. Its fields are plain, so start and stop must not run on two
 * threads at once.
 */
#include "animation/animation_system.h"

#include "animation/anim_set_resource.h"
#include "animation/anim_trigger.h"
#include "animation/local_linear_allocator.h"
#include "animation/skeleton_resource.h"
#include "containers/small_block_allocator.h"
#include "memory/allocator_set.h"
#include "resource/asset_types.h"
#include "resource/factory_installer.h"

#include <memory>

namespace NZyrEngine
{
namespace
{
// The tree allocator's chunk size, largest block, block-size step and chunks taken at once.
constexpr u64 kTreeChunkBytes = 0x40000;
constexpr u64 kTreeLargestBlock = 0x10000;
// Block sizes run from 4096 to 0x10000 bytes, which makes 16 steps.
constexpr u64 kTreeGranule = 4096;
// 16 chunks of 0x40000 bytes come to 4 MiB.
constexpr u64 kTreeInitialChunks = 16;

// The factory installers of the four animation classes, built in this order and destroyed in reverse.
struct SAnimInstallers
{
    CFactoryInstaller<CSkeletonResource> skeleton;
    CFactoryInstaller<CAnimSetResource> set;
    CFactoryInstaller<CAnimTrigger> trigger;
    CFactoryInstaller<CLightQuantizerAnimTrigger> lightTrigger;
};

struct SAnimSystemState
{
    bool running = false;
    SAnimInstallers* installers = nullptr;
    // The allocator that was current at start-up; a different one may be current at shutdown, and
    // the memory must go back to its source.
    CAllocator* installersAllocator = nullptr;
    bool treesReady = false;
};

SAnimSystemState& State()
{
    static SAnimSystemState state;
    return state;
}
} // namespace

CLocalLinearAllocator& GetPoseBufferAllocator()
{
    static CLocalLinearAllocator allocator;
    return allocator;
}

CSmallBlockAllocator& GetAnimTreesAllocator()
{
    static CSmallBlockAllocator allocator;
    return allocator;
}

bool IsAnimationSystemRunning()
{
    return State().running;
}

ErrCode StartAnimationSystem()
{
    SAnimSystemState& state = State();
    if (state.running)
        return kOk;
    CAllocator* backing = GetStandardAllocator(0);
    GetPoseBufferAllocator().Setup(backing, kPoseBufferBytes);
    // A failed Init does not stop the start-up; the result is kept so that shutdown skips an
    // allocator that was not set up.
    state.treesReady = GetAnimTreesAllocator().Init(backing, "Animation Trees SBA", kTreeChunkBytes,
                                                    kTreeLargestBlock, kTreeGranule, kTreeInitialChunks, false);
    CAllocator* current = GetCurrentAllocator();
    void* memory = current != nullptr ? current->Allocate(sizeof(SAnimInstallers)) : nullptr;
    // Without memory the start still succeeds, and the null pointer makes StopAnimationSystem skip
    // the installers.
    if (memory != nullptr)
    {
        state.installers = new (memory) SAnimInstallers();
        state.installersAllocator = current;
    }
    RegisterResourceAssetTypes<CSkeletonResource>();
    RegisterResourceAssetTypes<CAnimSetResource>();
    state.running = true;
    return kOk;
}

ErrCode StopAnimationSystem()
{
    SAnimSystemState& state = State();
    if (!state.running)
        return kOk;
    UnregisterResourceAssetTypes<CSkeletonResource>();
    UnregisterResourceAssetTypes<CAnimSetResource>();
    if (state.installers != nullptr)
    {
        // Placement new built the group, so the destructor is called by hand, before the memory is
        // freed.
        std::destroy_at(state.installers);
        state.installersAllocator->Free(state.installers);
        state.installers = nullptr;
        state.installersAllocator = nullptr;
    }
    GetPoseBufferAllocator().Release();
    if (state.treesReady)
        GetAnimTreesAllocator().Shutdown();
    state.treesReady = false;
    state.running = false;
    return kOk;
}

void ResetAnimationFrame()
{
    GetPoseBufferAllocator().Reset();
}
} // namespace NZyrEngine
