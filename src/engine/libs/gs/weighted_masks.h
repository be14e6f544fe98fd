#pragma once

#include "base/types.h"
#include "containers/lock_free_queue.h"
#include "gs/buffer_pool.h"
#include "gs/render_target.h"
#include "gs/standalone_shader.h"
#include "gs/texture_resource.h"

#include <atomic>
#include <memory>
#include <vector>

namespace NZyrEngine
{
class CGWeightedMask;

constexpr u32 kWeightedMaskClasses = 3;
constexpr u32 kWeightedMaskQueueSlots = 256;
constexpr u32 kWeightedMaskWeightCapacity = 8192;

// A mask's texture: size class and slot; all ones for a size no class has. Slot 0 of a class is its blank texture.
struct SWeightedMaskHandle
{
    u32 sizeClass = ~0u;
    u32 slot = ~0u;

    bool IsValid() const { return sizeClass != ~0u; }
    bool operator==(const SWeightedMaskHandle&) const = default;
};

// One pool texture: its constant block {parameter A, parameter B, layer count}, the single-channel texture the
// flatten pass writes, and whether a mask holds it (masks take targets from the skinning jobs, several at once).
struct SWeightedMaskTarget
{
    CGBuffer constants;
    CGRenderTexture texture;
    std::atomic<bool> inUse{false};
};

// The pool of flatten targets in three size classes (128 × 64: 2, 256 × 256: 141, 512 × 512: 104; slot 0 of each
// blank and never handed out), the "Mask weights pool" the masks' weights go through, and the queue of masks
// waiting to be flattened (255 at most). AcquireTarget, FreeTarget and Queue may be called from several jobs at
// once (the masks' per-frame updates); the rest runs on the render thread.
class CGWeightedMaskManager
{
public:
    CGWeightedMaskManager() = default;
    ~CGWeightedMaskManager() { ReleaseResources(); }
    CGWeightedMaskManager(const CGWeightedMaskManager&) = delete;
    CGWeightedMaskManager& operator=(const CGWeightedMaskManager&) = delete;

    // Loads "flattenmasks", builds the pools (slot 0 cleared to 0 and kept), the weights pool and the queue.
    // 0 or the first error.
    ErrCode CreateResources();
    // Empties the queue and releases the pools and the shader (an unload error is reported, the release goes on).
    void ReleaseResources();
    // The first free slot of the class of exactly that size, marked in use; invalid when none. Two callers at once
    // never take the same slot.
    SWeightedMaskHandle AcquireTarget(u32 width, u32 height);
    void FreeTarget(SWeightedMaskHandle handle);
    // The blank texture's handle of the class of that size; invalid when none.
    SWeightedMaskHandle GetDefaultHandle(u32 width, u32 height) const;
    // Adds a mask to the pending queue; false when 255 wait.
    bool Queue(CGWeightedMask* mask);
    // Takes a mask out of the queue (the others keep their order). Not concurrent with Queue.
    void Unqueue(CGWeightedMask* mask);
    // Flattens every queued mask into its target under its current weights.
    void Flatten(CGRawInterface* raw);

    bool IsCreated() const { return m_created; }
    SWeightedMaskTarget* GetTarget(SWeightedMaskHandle handle);
    IGsView* GetTextureView(SWeightedMaskHandle handle);
    CGBufferPool& GetWeightsPool() { return m_weights; }
    u32 GetTargetCount(u32 sizeClass) const { return static_cast<u32>(m_pools[sizeClass].size()); }
    // Masks flattened by the last Flatten (for tests).
    u32 GetLastFlattenCount() const { return m_lastFlattened; }

private:
    bool m_created = false;
    CGStandaloneShader m_shader;
    std::vector<std::unique_ptr<SWeightedMaskTarget>> m_pools[kWeightedMaskClasses];
    CGBufferPool m_weights;
    CLockFreeQueue m_queue;
    u32 m_lastFlattened = 0;
};

// One mask property of a model instance: the weights of its layers, a range of the weights pool and the mask
// asset, whose texture holds layer i in channel i (four at most). It shows its class's blank texture until its
// weights first change, then a texture of its own re-flattened on each later change.
class CGWeightedMask
{
public:
    CGWeightedMask() = default;
    ~CGWeightedMask();
    CGWeightedMask(const CGWeightedMask&) = delete;
    CGWeightedMask& operator=(const CGWeightedMask&) = delete;

    // n zero weights, a weights range, the mask asset loaded and activated (its error returned), its size, the
    // groups (size / 16) and the blank handle of its class. A and B go to the flatten constants.
    ErrCode Init(CGWeightedMaskManager* manager, u32 layers, CSymbol64 asset, u32 parameterA, u32 parameterB);
    // A target of its own; false (nothing changed) when the class is full or the size has none.
    bool AcquireTarget();
    // Leaves the queue, gives the target back, unloads the asset (its error returned) and the weights range.
    ErrCode Release();
    // The model side's per-frame step: takes the weights (past the layer count ignored); on a change acquires a
    // target if it has none and queues itself, remembering the weights when queued. True when the texture the
    // materials should bind changed.
    bool Update(const f32* weights, u32 count);

    SWeightedMaskHandle GetHandle() const { return m_handle; }
    bool OwnsTarget() const { return (m_flags & kOwnsTarget) != 0; }
    // The texture materials bind: its own, the blank one, or null without a class.
    IGsView* GetTextureView() const;
    u32 GetGroupsX() const { return m_groupsX; }
    u32 GetGroupsY() const { return m_groupsY; }
    u32 GetLayerCount() const { return static_cast<u32>(m_weights.size()); }
    const std::vector<f32>& GetWeights() const { return m_weights; }
    const std::vector<f32>& GetFlattenedWeights() const { return m_lastWeights; }

private:
    friend class CGWeightedMaskManager;
    static constexpr u64 kOwnsTarget = 1;
    static constexpr u64 kConstantsWritten = 2;

    CGWeightedMaskManager* m_manager = nullptr;
    u64 m_flags = 0;
    std::vector<f32> m_weights;
    std::vector<f32> m_lastWeights;
    SGBufferPoolAllocation* m_range = nullptr;
    CGTexture m_asset;
    u32 m_groupsX = 0;
    u32 m_groupsY = 0;
    u32 m_width = 0;
    u32 m_height = 0;
    u32 m_parameterA = 0;
    u32 m_parameterB = 0;
    SWeightedMaskHandle m_handle;
};
} // namespace NZyrEngine
