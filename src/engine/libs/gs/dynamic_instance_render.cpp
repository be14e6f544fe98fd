// The GPU half of the dynamic instance manager: per-view culling of every slot, the indirect draw arguments from
// the visible counts and the depth sort of the sorted slots in the viewports' main views.
#include "gs/dynamic_instance_manager.h"

#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/render_views.h"
#include "gs/standalone_shader.h"
#include "numerics/frustum.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// The values index m_shaders, so their order must match the order in which the shaders are stored
// there.
enum EShader : u32
{
    kCull = 0,
    kCullWithDepth = 1,
    kSortFirstEven = 2,
    kSortFirstOdd = 3,
    kSortIteration = 4,
    kDrawArgs = 5,
    kDrawArgsStereo = 6,
};
// Both group sizes serve as rounding divisors for dispatches: 32 items take one group, 33 take
// two.
constexpr u32 kCullGroup = 32;
constexpr u32 kArgsGroup = 32;

// The culling shaders' constants: the matrix the depth variant takes view depth with (the view-projection of a
// viewport's main view, its w row giving the depth; identity for other views), the view's planes (unit normal,
// distance n·p − w positive inside), the slot's sphere, then the slot's places in the buffers.
struct SVisibilityConstants
{
    f32 matrix[16];
    f32 planes[6][4];
    f32 sphere[4];
    u32 firstInstance;
    u32 visibleOffset;
    u32 depthOffset;
    u32 countIndex;
    u32 count;
};
// The struct is copied to the constant buffer byte for byte: 64 bytes of matrix, 96 of planes, 16
// of sphere and five 4-byte words.
static_assert(sizeof(SVisibilityConstants) == 196);

// The first four fields are element offsets into whichever buffers the pass binds as input and
// output; blockSize is the length of the runs that are already sorted.
struct SSortConstants
{
    u32 inputDepth;
    u32 outputDepth;
    u32 inputIndex;
    u32 outputIndex;
    u32 countIndex;
    u32 blockSize;
};

// Mapping with discard gives each dispatch its own contents, so one buffer can be refilled between
// dispatches without disturbing those already issued.
template <class T> void UploadConstants(const CGBuffer& buffer, const T& constants, CGRawInterface* raw)
{
    if (void* mapped = buffer.MapDiscard())
    {
        std::memcpy(mapped, &constants, sizeof constants);
        buffer.Unmap();
    }
    buffer.BindComputeConstantBuffer(raw);
}

// The viewport whose main view is view, or -1.
i32 ViewportOfView(u32 view, u32 viewports)
{
    for (u32 k = 0; k < viewports; ++k)
        if (GetViewportMainViewIndex(k) == view)
            return static_cast<i32>(k);
    return -1;
}
} // namespace

// The cast is unchecked: manager must have started as a CGDynInstanceManager pointer.
void HandDynInstanceRenderViews(void* manager, u32 count, const u32* views, const CMatrix44* matrices)
{
    if (manager != nullptr)
        static_cast<CGDynInstanceManager*>(manager)->Render(GetDefaultRawInterface(), count, views, matrices);
}

// The order of the steps matters: Cull writes the visible counts that both later steps read, and
// the indices and depths that Sort orders. One missing shader stops the whole chain, so no step
// runs on the output of a skipped one. Cull and Sort share one set of clamped counts because both
// derive their buffer offsets from it.
void CGDynInstanceManager::Render(CGRawInterface* raw, u32 viewCount, const u32* viewIndices,
                                  const CMatrix44* viewProjections)
{
    m_dispatches = 0;
    if (m_drawEntries == 0 || raw == nullptr || m_shaders == nullptr)
        return;
    for (u32 i = 0; i < kComputeShaderCount; ++i)
        if (m_shaders[i].GetShader() == nullptr)
            return;
    std::vector<u32> counts;
    ClampedCounts(&counts);
    Cull(raw, viewCount, viewIndices, viewProjections, counts);
    WriteDrawArgs(raw);
    Sort(raw, counts);
}

void CGDynInstanceManager::Cull(CGRawInterface* raw, u32 viewCount, const u32* viewIndices,
                                const CMatrix44* viewProjections, const std::vector<u32>& counts)
{
    // Cleared once for all views, as each slot and view pair has its own counter. A view that is
    // not listed keeps 0.
    raw->ClearUAVUint(m_counts.uav, 0);
    const u32 viewports = std::min(GetViewportCount(), m_maxViewports);
    for (u32 listed = 0; listed < viewCount; ++listed)
    {
        const u32 view = viewIndices[listed];
        if (view >= m_views)
            continue;
        CFrustum frustum;
        frustum.SetFromMatrix(viewProjections[listed], false);
        const i32 viewport = ViewportOfView(view, viewports);
        SVisibilityConstants constants{};
        // Elements 0, 5, 10 and 15 are the diagonal, which gives the identity for a view that is
        // no viewport's main view.
        for (u32 k = 0; k < 16; ++k)
            constants.matrix[k] = viewport >= 0 ? viewProjections[listed].m[k] : (k % 5 == 0 ? 1.0f : 0.0f);
        for (u32 p = 0; p < 6; ++p)
            std::memcpy(constants.planes[p], &frustum.planes[p], sizeof constants.planes[p]);
        // Running starts of the slot's regions. With 4 views, 2 viewports and slots of 10 and 6
        // instances, view 2 as viewport 1 puts the first slot's visible indices at 20 and its
        // depths at 10; the second slot's go to 40 + 12 = 52 and 20 + 6 = 26.
        u32 first = 0, visibleBase = 0;
        for (size_t s = 0; s < m_slots.size(); ++s)
        {
            const u32 n = counts[s];
            if (n == 0)
                continue;
            const SDynInstanceSlot& slot = *m_slots[s].slot;
            // Depths are written just for the slots and views that Sort will visit.
            const bool withDepth = viewport >= 0 && slot.sorted != 0;
            std::memcpy(constants.sphere, slot.sphere, sizeof constants.sphere);
            constants.firstInstance = first;
            constants.visibleOffset = visibleBase + n * view;
            constants.depthOffset = n * static_cast<u32>(viewport) + first * viewports;
            // Uses the slot's position, empty slots included, unlike the offsets above, to which
            // an empty slot adds nothing.
            constants.countIndex = static_cast<u32>(s) * m_views + view;
            constants.count = n;
            raw->SetComputeShader(m_shaders[withDepth ? kCullWithDepth : kCull].GetShader());
            UploadConstants(m_visibilityConstants, constants, raw);
            raw->SetComputeShaderResource(0, m_data.srv);
            IGsView* const views[3] = {m_visible.uav, m_sortDepths[0].uav, m_counts.uav};
            raw->SetComputeUAVs(0, 3, views, false);
            raw->Dispatch((n + kCullGroup - 1) / kCullGroup, 1, 1);
            ++m_dispatches;
            first += n;
            visibleBase += n * m_views;
        }
    }
    // The counts are read as a shader resource next, which cannot work while they are still bound
    // for writing.
    raw->ClearComputeShaderResources(1);
    raw->ClearComputeUAVs(3);
}

void CGDynInstanceManager::WriteDrawArgs(CGRawInterface* raw)
{
    raw->SetComputeShader(m_shaders[IsVREnabled() != 0 ? kDrawArgsStereo : kDrawArgs].GetShader());
    const u32 views = m_views;
    UploadConstants(m_drawArgsConstants, views, raw);
    raw->SetComputeShaderResources(0, m_counts.srv, m_drawCalls.srv);
    raw->SetComputeUAV(0, m_drawArgsView);
    // One item per draw entry and view: 10 entries in 4 views are 40 items, so two groups.
    raw->Dispatch((m_drawEntries * m_views + kArgsGroup - 1) / kArgsGroup, 1, 1);
    ++m_dispatches;
    raw->ClearComputeShaderResources(2);
    raw->ClearComputeUAVs(1);
}

void CGDynInstanceManager::Sort(CGRawInterface* raw, const std::vector<u32>& counts)
{
    // The slot with the most passes sets the number of rounds; slots with fewer drop out of the
    // later ones.
    u32 passes = 0;
    for (size_t s = 0; s < m_slots.size(); ++s)
        if (m_slots[s].slot->sorted != 0)
            passes = std::max(passes, SortPassCount(counts[s]));
    if (passes == 0)
        return;
    const u32 viewports = std::min(GetViewportCount(), m_maxViewports);
    // Calls fn(slot, n, its pass count, depth offset, visible offset, count index) for every sorted slot and
    // viewport with instances.
    const auto forEachRegion = [&](auto fn)
    {
        // Must repeat Cull's layout exactly, with the same viewport limit and the same advance
        // over unsorted slots, or the sort would order another slot's entries.
        u32 first = 0, visibleBase = 0;
        for (size_t s = 0; s < m_slots.size(); ++s)
        {
            const u32 n = counts[s];
            if (n == 0)
                continue;
            if (m_slots[s].slot->sorted != 0)
                for (u32 k = 0; k < viewports; ++k)
                {
                    const u32 view = GetViewportMainViewIndex(k);
                    if (view >= m_views)
                        continue;
                    fn(n, SortPassCount(n), first * viewports + k * n, visibleBase + view * n,
                       static_cast<u32>(s) * m_views + view);
                }
            first += n;
            visibleBase += n * m_views;
        }
    };

    // The visible counts exist only on the GPU, so the shaders get them here while the dispatches
    // are sized for all n instances.
    raw->SetComputeShaderResource(0, m_counts.srv);
    forEachRegion(
        [&](u32 n, u32 slotPasses, u32 depth, u32 visible, u32 countIndex)
        {
            // The parity picks the first target so that the last pass lands in the visible
            // indices. Three passes go visible, temporary, visible; two go temporary, visible.
            const bool odd = (slotPasses & 1) != 0;
            raw->SetComputeShader(m_shaders[odd ? kSortFirstOdd : kSortFirstEven].GetShader());
            // The temporary indices are laid out like the depths, so the depth offset also serves
            // as their index offset.
            UploadConstants(m_sortConstants,
                            SSortConstants{depth, depth, visible, odd ? visible : depth, countIndex, 1}, raw);
            // In place, each buffer is bound once, at its output position, and the input positions
            // stay empty.
            IGsView* const inPlace[4] = {nullptr, m_sortDepths[0].uav, nullptr, m_visible.uav};
            IGsView* const across[4] = {m_sortDepths[0].uav, m_sortDepths[1].uav, m_visible.uav, m_sortIndices.uav};
            raw->SetComputeUAVs(0, 4, odd ? inPlace : across, false);
            raw->Dispatch((n + kSortGroupSize - 1) / kSortGroupSize, 1, 1);
            ++m_dispatches;
        });
    raw->ClearComputeUAVs(4);

    // Each iteration merges sorted blocks pairwise, ping-ponging between (depth 0, visible indices) and (depth 1,
    // temporary indices) so that a slot's last pass leaves its order in the visible indices.
    for (u32 i = 1; i < passes; ++i)
    {
        // The run length doubles each round: kSortGroupSize at i = 1, twice that at i = 2.
        const u32 blockSize = kSortGroupSize << (i - 1);
        raw->SetComputeShader(m_shaders[kSortIteration].GetShader());
        forEachRegion(
            [&](u32 n, u32 slotPasses, u32 depth, u32 visible, u32 countIndex)
            {
                // This slot's final order is already in the visible indices.
                if (i >= slotPasses)
                    return;
                // With 3 passes, i = 1 gives 0 ^ 1, to temporary, and i = 2 gives 0 ^ 0, back to
                // visible. With 2 passes, i = 1 gives 1 ^ 1, straight to visible.
                const bool toTemporary = ((1u - (slotPasses & 1)) ^ (i & 1)) != 0;
                if (toTemporary)
                {
                    UploadConstants(m_sortConstants,
                                    SSortConstants{depth, depth, visible, depth, countIndex, blockSize}, raw);
                    IGsView* const views[4] = {m_sortDepths[0].uav, m_sortDepths[1].uav, m_visible.uav,
                                               m_sortIndices.uav};
                    raw->SetComputeUAVs(0, 4, views, false);
                }
                else
                {
                    UploadConstants(m_sortConstants,
                                    SSortConstants{depth, depth, depth, visible, countIndex, blockSize}, raw);
                    IGsView* const views[4] = {m_sortDepths[1].uav, m_sortDepths[0].uav, m_sortIndices.uav,
                                               m_visible.uav};
                    raw->SetComputeUAVs(0, 4, views, false);
                }
                raw->Dispatch((n + kSortGroupSize - 1) / kSortGroupSize, 1, 1);
                ++m_dispatches;
            });
        // The next round binds the same buffers with input and output swapped, so they are
        // released from their positions first.
        raw->ClearComputeUAVs(4);
    }
    raw->ClearComputeShaderResources(1);
}
} // namespace NZyrEngine
