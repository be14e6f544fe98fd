/*
 * Turns a mask asset's layers and their weights into one single-channel texture with a compute
 * shader. A mask starts on its size class's shared blank texture; Update stores changed weights,
 * takes a pool texture on the first change and queues the mask. Flatten then drains the queue,
 * uploads constants and weights, and dispatches once per queued entry. CreateResources must come
 * before a mask's Init, which takes its range from the weights pool, and the manager must outlive
 * the masks attached to it.
 */
#include "gs/weighted_masks.h"
#include "gs/engine_formats.h"

#include "containers/error.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u8 kMaskConstantSlot = 3;
constexpr u32 kMaskGroupSize = 16;

struct SMaskClass
{
    u32 width;
    u32 height;
    // Includes the blank slot 0, so the 141 targets of the 256 × 256 class serve 140 masks at
    // once.
    u32 targets;
};
constexpr SMaskClass kMaskClasses[kWeightedMaskClasses] = {{128, 64, 2}, {256, 256, 141}, {512, 512, 104}};

// The flatten pass's constant block.
struct SMaskConstants
{
    u32 parameterA;
    u32 parameterB;
    u32 layers;
    // Fills the block up to 16 bytes, the granularity of shader constant buffers.
    u32 padding;
};

// Only an exact size matches; nothing is rounded up to a larger class, so 256 × 128 gives ~0u.
u32 ClassOf(u32 width, u32 height)
{
    for (u32 c = 0; c < kWeightedMaskClasses; ++c)
        if (kMaskClasses[c].width == width && kMaskClasses[c].height == height)
            return c;
    return ~0u;
}
} // namespace

ErrCode CGWeightedMaskManager::CreateResources()
{
    // A repeated call starts from empty pools instead of appending a second set of targets.
    ReleaseResources();
    if (const ErrCode code = m_shader.Load("flattenmasks", EGsStage::Compute); code != kOk)
        return code;
    const SMaskConstants zero{};
    for (u32 c = 0; c < kWeightedMaskClasses; ++c)
    {
        m_pools[c].reserve(kMaskClasses[c].targets);
        for (u32 slot = 0; slot < kMaskClasses[c].targets; ++slot)
        {
            // Held by pointer because the atomic flag makes the type neither copyable nor movable,
            // which also keeps a target's address fixed while the vector grows.
            auto target = std::make_unique<SWeightedMaskTarget>();
            target->constants.CreateConstantBuffer(sizeof(SMaskConstants), 1, 0, kMaskConstantSlot, &zero,
                                                   "weighted_mask_constants");
            if (const ErrCode code =
                    target->texture.Create(kEngineFormatR8Unorm, kMaskClasses[c].width, kMaskClasses[c].height, 1, 1,
                                           ZYR_SYM("weighted_mask_compute_target"), 1, 0, 0, 0);
                code != kOk)
                return code;
            if (slot == 0)
            {
                // The class's blank texture.
                GetDefaultRawInterface()->ClearRenderTargetView(target->texture.mainView, 0.0f, 0.0f, 0.0f, 0.0f);
                // Set for good: the scan in AcquireTarget passes over the slot, and FreeTarget
                // refuses to clear it.
                target->inUse = true;
            }
            m_pools[c].push_back(std::move(target));
        }
    }
    if (!m_weights.Init(sizeof(f32), kWeightedMaskWeightCapacity, "Mask weights pool"))
        return ZYR_RAISE(kCodeError, "Weighted masks: the weights pool could not be made");
    if (!m_queue.Reset(kWeightedMaskQueueSlots, nullptr))
        return ZYR_RAISE(kCodeError, "Weighted masks: the queue could not be made");
    // Reached only when every step worked; after an early return the flag stays false and whatever
    // was made is held until ReleaseResources.
    m_created = true;
    return kOk;
}

// Once the pools are empty, GetTarget answers null for any handle still kept by a mask.
void CGWeightedMaskManager::ReleaseResources()
{
    m_queue.Release();
    m_weights.Release();
    for (auto& pool : m_pools)
        pool.clear();
    if (m_shader.IsLoaded())
        if (const ErrCode code = m_shader.Release(); code != kOk)
            ReportError(code, kLogError);
    m_created = false;
}

SWeightedMaskHandle CGWeightedMaskManager::AcquireTarget(u32 width, u32 height)
{
    const u32 c = ClassOf(width, height);
    if (c == ~0u)
        return {};
    // The relaxed load cheaply skips taken slots; the exchange decides a race. Of two jobs that
    // both saw false, only one gets false back from the exchange, and the other moves on to the
    // next slot.
    for (u32 slot = 0; slot < m_pools[c].size(); ++slot)
        if (!m_pools[c][slot]->inUse.load(std::memory_order_relaxed) &&
            !m_pools[c][slot]->inUse.exchange(true, std::memory_order_acq_rel))
            return {c, slot};
    return {};
}

// The release store pairs with the acquiring exchange in AcquireTarget, so the next holder sees
// what the previous one wrote before giving the slot back.
void CGWeightedMaskManager::FreeTarget(SWeightedMaskHandle handle)
{
    // The blank slot is never handed out and never freed.
    if (SWeightedMaskTarget* target = GetTarget(handle); target != nullptr && handle.slot != 0)
        target->inUse.store(false, std::memory_order_release);
}

// Reserves nothing: any number of masks may share the blank slot, and none of them owns it.
SWeightedMaskHandle CGWeightedMaskManager::GetDefaultHandle(u32 width, u32 height) const
{
    const u32 c = ClassOf(width, height);
    return c == ~0u ? SWeightedMaskHandle{} : SWeightedMaskHandle{c, 0};
}

// An invalid handle has ~0u as its class and fails the first test, before the pool array is
// indexed. FreeTarget, GetTextureView and Flatten rely on the null.
SWeightedMaskTarget* CGWeightedMaskManager::GetTarget(SWeightedMaskHandle handle)
{
    if (handle.sizeClass >= kWeightedMaskClasses || handle.slot >= m_pools[handle.sizeClass].size())
        return nullptr;
    return m_pools[handle.sizeClass][handle.slot].get();
}

IGsView* CGWeightedMaskManager::GetTextureView(SWeightedMaskHandle handle)
{
    const SWeightedMaskTarget* target = GetTarget(handle);
    return target != nullptr ? target->texture.shaderResourceView : nullptr;
}

bool CGWeightedMaskManager::Queue(CGWeightedMask* mask)
{
    return m_queue.Push(mask);
}

// Drops every entry of the mask, not just the first, since Update queues on each change without
// looking for an earlier entry.
void CGWeightedMaskManager::Unqueue(CGWeightedMask* mask)
{
    // Draining and refilling keeps the order; no producer runs meanwhile, so nothing is lost to a full queue.
    std::vector<void*> kept;
    void* value = nullptr;
    while (m_queue.Pop(&value))
        if (value != mask)
            kept.push_back(value);
    for (void* entry : kept)
        m_queue.Push(entry);
}

void CGWeightedMaskManager::Flatten(CGRawInterface* raw)
{
    m_lastFlattened = 0;
    // The entries are moved to a list because two passes go over them: one writes the buffers, the
    // other dispatches.
    std::vector<CGWeightedMask*> masks;
    void* value = nullptr;
    while (m_queue.Pop(&value))
        masks.push_back(static_cast<CGWeightedMask*>(value));
    if (masks.empty() || raw == nullptr || raw->context == nullptr)
        return;
    const bool mapped = m_weights.Map();
    for (CGWeightedMask* mask : masks)
    {
        SWeightedMaskTarget* target = GetTarget(mask->m_handle);
        if (target == nullptr || !mask->OwnsTarget())
            continue;
        // Parameters and layer count stay fixed between Init and Release, so one write per owned
        // target is enough. Release clears the flag, as a later target may hold another mask's
        // constants.
        if ((mask->m_flags & CGWeightedMask::kConstantsWritten) == 0)
        {
            const SMaskConstants constants{mask->m_parameterA, mask->m_parameterB, mask->GetLayerCount(), 0};
            if (void* block = target->constants.MapDiscard(); block != nullptr)
            {
                std::memcpy(block, &constants, sizeof constants);
                target->constants.Unmap();
            }
            mask->m_flags |= CGWeightedMask::kConstantsWritten;
        }
        // Takes the weights as they are now, not as they were when queued, so a mask queued twice
        // is flattened with its latest weights both times.
        if (mapped && mask->m_range != nullptr)
            mask->m_range->Write(mask->m_weights.data(), mask->m_weights.size() * sizeof(f32));
    }
    if (mapped)
        m_weights.Unmap();
    // Dispatching waits for a second pass because the weights buffer shared by the masks has to be
    // unmapped before the GPU reads it.
    for (CGWeightedMask* mask : masks)
    {
        SWeightedMaskTarget* target = GetTarget(mask->m_handle);
        if (target == nullptr || !mask->OwnsTarget() || mask->m_range == nullptr)
            continue;
        raw->SetComputeShader(m_shader.GetShader());
        raw->SetComputeShaderResources(0, mask->m_range->srv, mask->m_asset.GetView());
        raw->SetComputeUAV(0, target->texture.unorderedAccessView);
        target->constants.BindComputeConstantBuffer(raw);
        raw->Dispatch(mask->m_groupsX, mask->m_groupsY, 1);
        raw->ClearComputeShaderResources(2);
        // A texture can't be bound for writing and for reading at once, so the target must leave
        // the compute stage before a material samples it.
        raw->ClearComputeUAVs(1);
        ++m_lastFlattened;
    }
    raw->SetComputeShader(nullptr);
}

// A successful Release clears m_manager, so this does nothing for a mask already released or never
// initialised.
CGWeightedMask::~CGWeightedMask()
{
    if (m_manager != nullptr)
        if (const ErrCode code = Release(); code != kOk)
            ReportError(code, kLogError);
}

ErrCode CGWeightedMask::Init(CGWeightedMaskManager* manager, u32 layers, CSymbol64 asset, u32 parameterA,
                             u32 parameterB)
{
    m_manager = manager;
    m_weights.assign(layers, 0.0f);
    m_weights.shrink_to_fit();
    m_lastWeights.assign(layers, 0.0f);
    m_lastWeights.shrink_to_fit();
    // With no layers there is no range, and Flatten passes over a mask without one.
    m_range = layers > 0 ? manager->GetWeightsPool().Allocate(layers) : nullptr;
    if (const ErrCode code = m_asset.LoadAndActivate(asset); code != kOk)
        return code;
    // An asset without a texture counts as 0 × 0, which no class has; the handle is then invalid
    // and Update never queues the mask.
    m_width = m_asset.Get() != nullptr ? m_asset.Get()->GetWidth() : 0;
    m_height = m_asset.Get() != nullptr ? m_asset.Get()->GetHeight() : 0;
    // One group covers 16 × 16 texels, so a 128 × 64 mask needs 8 × 4 groups. The division drops a
    // remainder, but the sizes of all three classes are exact multiples.
    m_groupsX = m_width / kMaskGroupSize;
    m_groupsY = m_height / kMaskGroupSize;
    m_parameterA = parameterA;
    m_parameterB = parameterB;
    m_handle = manager->GetDefaultHandle(m_width, m_height);
    return kOk;
}

// Meant for a mask that owns no target yet, which Update checks: the old handle is overwritten
// without being freed, and that is right only for the blank slot.
bool CGWeightedMask::AcquireTarget()
{
    const SWeightedMaskHandle handle = m_manager->AcquireTarget(m_width, m_height);
    if (!handle.IsValid())
        return false;
    m_handle = handle;
    m_flags |= kOwnsTarget;
    return true;
}

ErrCode CGWeightedMask::Release()
{
    if (m_manager == nullptr)
        return kOk;
    // A queued mask would be flattened after its release: it leaves the queue first.
    m_manager->Unqueue(this);
    if ((m_flags & kOwnsTarget) != 0)
        m_manager->FreeTarget(m_handle);
    // This also forgets that the constants were written, so a target taken after another Init gets
    // its own.
    m_flags = 0;
    m_handle = {};
    const ErrCode code = m_asset.DeactivateAndUnload();
    if (code != kOk)
        return code;
    m_manager->GetWeightsPool().Free(m_range);
    m_range = nullptr;
    m_weights.clear();
    m_lastWeights.clear();
    m_manager = nullptr;
    return kOk;
}

// With weights going from {0, 0} to {0.5, 0}, the mask takes a target, queues itself and returns
// true. A later {0.7, 0} queues it again but returns false, because the texture stays the same.
bool CGWeightedMask::Update(const f32* weights, u32 count)
{
    bool changed = false;
    // When fewer weights than layers come in, the remaining layers keep their earlier values.
    const u32 n = std::min<u32>(count, static_cast<u32>(m_weights.size()));
    for (u32 i = 0; i < n; ++i)
        if (m_weights[i] != weights[i])
        {
            m_weights[i] = weights[i];
            changed = true;
        }
    if (!changed || m_manager == nullptr || !m_handle.IsValid())
        return false;
    bool rebind = false;
    // If the class is full the mask stays on the blank texture, and the next change of weights
    // tries again.
    if (!OwnsTarget())
        rebind = AcquireTarget();
    // The copy records what was queued; the texture itself follows at the next Flatten.
    if (OwnsTarget() && m_manager->Queue(this))
        m_lastWeights = m_weights;
    return rebind;
}

IGsView* CGWeightedMask::GetTextureView() const
{
    return m_manager != nullptr ? m_manager->GetTextureView(m_handle) : nullptr;
}
} // namespace NZyrEngine
