/*
 * Cuts redundant view and sampler binds by comparing the wanted slots with those last sent to the
 * context. The Apply methods first store the changes in the cache and then send one range straight
 * out of it.
 */
#include "gs/bound_state_cache.h"

#include <algorithm>
#include <iterator>

namespace NZyrEngine
{
void SGBoundStateCache::Reset()
{
    vertexShader = nullptr;
    pixelShader = nullptr;
    for (auto& stage : views)
        std::fill(std::begin(stage), std::end(stage), nullptr);
    for (auto& stage : samplers)
        std::fill(std::begin(stage), std::end(stage), nullptr);
}

void SGBoundStateCache::ApplyShaderResources(IGsContext* context, EGsStage stage, IGsView* const* const* slots,
                                             u64 count)
{
    IGsView** cached = views[static_cast<u32>(stage)];
    // These start values mean that nothing has changed: lowest lies above highest, so the test
    // after the loop makes no call.
    u32 lowest = kViewSlots;
    u32 highest = 0;
    for (u32 i = 0; i < count; ++i)
    {
        IGsView* const view = slots[i] != nullptr ? *slots[i] : nullptr;
        if (view == cached[i])
            continue;
        cached[i] = view;
        lowest = std::min(lowest, i);
        highest = i;
    }
    // Changes in slots 2 and 5 send 5 - 2 + 1 = 4 slots from slot 2; slots 3 and 4 go along with
    // the values they already have.
    if (lowest <= highest && lowest < kViewSlots)
        context->SetShaderResources(stage, lowest, highest - lowest + 1, cached + lowest);
}

void SGBoundStateCache::ApplySamplers(IGsContext* context, EGsStage stage, IGsState* const* states, u64 count)
{
    IGsState** cached = samplers[static_cast<u32>(stage)];
    u32 lowest = kSamplerSlots;
    u32 highest = 0;
    for (u32 i = 0; i < count; ++i)
    {
        if (states[i] == cached[i])
            continue;
        cached[i] = states[i];
        lowest = std::min(lowest, i);
        highest = i;
    }
    if (lowest <= highest && lowest < kSamplerSlots)
        context->SetSamplers(stage, lowest, highest - lowest + 1, cached + lowest);
}
} // namespace NZyrEngine
