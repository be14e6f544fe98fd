/*
 * Builds the per-batch records and the list of mesh draws in CPU vectors, then copies the records
 * to a GPU buffer. A batch pushes its record first, because adding a draw checks the returned
 * index against the pushed records and takes the instance count and the single-element view from
 * that slot. The queue methods only walk the draw list, so they depend on nothing having cleared
 * it since it was filled. Init fixes both capacities until the next Init or Release.
 */
#include "gs/dynamic_instance_offsets.h"

#include "gs/mesh.h"
#include "gs/render_work_records.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
// The size is both the buffer's element stride and the unit of Upload's raw copy, so a changed
// field would shift each record after the first.
static_assert(sizeof(SGDynInstanceOffsets) == 32);

bool CGDynInstanceOffsetTable::Init(const CGBuffer* dataBuffer, const CGBuffer* prevBuffer,
                                    const CGBuffer* visibleIndexBuffer, u32 batchSlots, u32 maxDraws)
{
    // Must come before the assignments: it walks the old views by the old m_slots and then zeroes
    // the members set below.
    Release();
    m_data = dataBuffer;
    m_prev = prevBuffer;
    m_visible = visibleIndexBuffer;
    m_slots = batchSlots;
    m_maxDraws = maxDraws;
    m_offsets.reserve(batchSlots);
    m_draws.reserve(maxDraws);
    // Zero slots succeed without a buffer; PushOffsets then returns kFull at once and Upload has
    // nothing to copy.
    if (batchSlots == 0)
        return true;
    m_offsetsBuffer.CreateStructuredBuffer(sizeof(SGDynInstanceOffsets), batchSlots, 1, 0, 0, 0, 0, nullptr,
                                           "Dynamic Inst Offsets Buffer");
    // The trailing parentheses null every pointer, so Release can tell made views from missing
    // ones after a partial failure.
    m_slotViews.reset(new IGsView*[batchSlots]());
    if (m_offsetsBuffer.buffer == nullptr)
        return false;
    bool all = true;
    for (u32 i = 0; i < batchSlots; ++i)
    {
        m_offsetsBuffer.CreateRangeView(&m_slotViews[i], i, 1);
        all = all && m_slotViews[i] != nullptr;
    }
    return all;
}

u32 CGDynInstanceOffsetTable::PushOffsets(u32 dataWord, u32 prevRecord, u32 viewBase, u32 count)
{
    if (m_offsets.size() >= m_slots)
        return kFull;
    // The fields follow the struct's order, not the parameters': viewBase comes second and
    // prevRecord fifth.
    m_offsets.push_back({dataWord, viewBase, 11, 0, prevRecord, count, {0, 0}});
    return static_cast<u32>(m_offsets.size() - 1);
}

bool CGDynInstanceOffsetTable::AddMeshDraw(CGMesh* mesh, u32 index, u32 viewBits, const CVector3& sortCentre,
                                           IGsResource* drawArgs, u32 argsOffset, u32 argsStride, u32 argsSize)
{
    // A full table's kFull, or any index past the pushed records, names no slot.
    if (mesh == nullptr || index >= m_offsets.size() || m_draws.size() >= m_maxDraws)
        return false;
    // The draw counts as added from here on; the binding results below are discarded, so true does
    // not report whether each input was bound.
    m_draws.push_back({mesh, sortCentre, viewBits});
    if (m_visible != nullptr)
        (void)mesh->SetBuffer(NInstanceInputs::kVisibleIndices, kBindingStageVertex, &m_visible->srv);
    if (m_data != nullptr)
        (void)mesh->SetBuffer(NInstanceInputs::kInstanceData, kBindingStageVertex, &m_data->srv);
    (void)mesh->SetBuffer(NInstanceInputs::kInstanceTypeData, kBindingStageVertex, &m_slotViews[index]);
    if (m_prev != nullptr)
        (void)mesh->SetBuffer(NInstanceInputs::kPrevTransforms, kBindingStageVertex, &m_prev->srv);
    // With indirect arguments the count comes from the arguments buffer; otherwise it is the one
    // held by the record at this moment.
    if (drawArgs != nullptr)
        mesh->SetIndirectArgs(drawArgs, argsOffset, argsStride, argsSize);
    else
        mesh->SetInstanceCount(m_offsets[index].count, 0);
    return true;
}

void CGDynInstanceOffsetTable::RemoveMeshDraws(const CGMesh* mesh)
{
    // Compares pointers without reading the mesh. The batch's record stays, so the indices of
    // other batches remain valid.
    m_draws.erase(std::remove_if(m_draws.begin(), m_draws.end(),
                                 [mesh](const SGDynInstanceDraw& draw) { return draw.mesh == mesh; }),
                  m_draws.end());
}

void CGDynInstanceOffsetTable::QueueMainDraws(const SGMeshQueueContext& context)
{
    // Only the low 16 bits are passed on: viewBits 0x00030001 queues with 0x0001.
    for (const SGDynInstanceDraw& draw : m_draws)
        draw.mesh->QueueMainAt(context, draw.viewBits & 0xFFFFu, draw.sortCentre);
}

void CGDynInstanceOffsetTable::QueueShadowDraws(const SGMeshQueueContext& context)
{
    for (const SGDynInstanceDraw& draw : m_draws)
        for (u64 i = 0; i < draw.mesh->GetSetCount(); ++i)
        {
            CGDrawDataSet& set = draw.mesh->GetSet(i);
            CGDrawBinding* binding = set.GetExtra(set.GetShadowCasterIndex());
            // A set casts a shadow here only if it is flagged depth-only and has a binding at its
            // caster index.
            if ((set.GetFlags() & kDrawSetDepthOnly) != 0 && binding != nullptr)
                context.queue->AddInstanced(binding, set.GetCascadeList(), static_cast<u16>(draw.viewBits),
                                            context.secondSet != 0);
        }
}

void CGDynInstanceOffsetTable::QueuePassDraws(const SGMeshQueueContext& context)
{
    for (const SGDynInstanceDraw& draw : m_draws)
        for (u64 i = 0; i < draw.mesh->GetSetCount(); ++i)
        {
            CGDrawDataSet& set = draw.mesh->GetSet(i);
            CGDrawBinding* binding = set.GetExtra(set.GetDepthOnlyIndex());
            // Filters by the context's view bits against the set's cascade mask; the draw's own
            // viewBits play no part.
            if (binding != nullptr && (set.GetCascadeMask() & context.viewBits) != 0)
                context.queue->AddAllViews(context.value, binding, set.GetDepthOnlyList());
        }
}

void CGDynInstanceOffsetTable::Clear()
{
    m_offsets.clear();
    m_draws.clear();
}

void CGDynInstanceOffsetTable::Upload()
{
    if (m_offsets.empty() || m_offsetsBuffer.buffer == nullptr)
        return;
    void* mapped = m_offsetsBuffer.MapDiscard();
    if (mapped == nullptr)
        return;
    // PushOffsets never exceeds m_slots, so the copy fits the buffer; elements past the pushed
    // records are not written.
    std::memcpy(mapped, m_offsets.data(), m_offsets.size() * sizeof(SGDynInstanceOffsets));
    m_offsetsBuffer.Unmap();
}

void CGDynInstanceOffsetTable::Release()
{
    // Needs m_slots still at the count the array was made with. A second call finds the array null
    // and skips the loop.
    if (m_slotViews != nullptr)
        for (u32 i = 0; i < m_slots; ++i)
            if (m_slotViews[i] != nullptr)
            {
                m_slotViews[i]->Release();
                m_slotViews[i] = nullptr;
            }
    m_slotViews.reset();
    m_offsetsBuffer.Release();
    m_offsets.clear();
    m_offsets.shrink_to_fit();
    m_draws.clear();
    m_draws.shrink_to_fit();
    m_slots = 0;
    m_maxDraws = 0;
    m_data = m_prev = m_visible = nullptr;
}
} // namespace NZyrEngine
