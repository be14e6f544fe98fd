/*
 * Holds the active reflection probes' cube map and a GPU copy of their boxes, handed out together
 * as one binding. Binding a resource stores its cube map, then builds the box buffer from the
 * probe record; updates rewrite that buffer from the same record for a new world matrix, and point
 * lookups search the record on the CPU. The record pointer is kept, not copied, so its memory must
 * outlive the binding.
 */
#include "gs/reflection_probe_set.h"

#include "gs/stored_fields.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kBoxBytes = NProbeRecord::kBoundsBytes;
constexpr u64 kBoxMatrix = 0;
constexpr u64 kBoxPosition = 36;
} // namespace

const SGProbeBinding* GetDefaultProbeBinding()
{
    static const SGProbeBinding binding;
    return &binding;
}

u64 CGReflectionProbeSet::ProbeCount() const
{
    return m_probeData != nullptr ? SGReflectionProbeMetadata(m_probeData).GetProbeCount() : 0;
}

ErrCode CGReflectionProbeSet::Bind(const CGReflectionProbeResource& resource)
{
    m_cubeMap = resource.GetTexture();
    // The cube map must be stored before this call, because CreateBoxes copies m_cubeMap into the
    // binding.
    CreateBoxes(resource.GetRecord(), 1);
    m_boundFromResource = 1;
    return kOk;
}

void CGReflectionProbeSet::CreateBoxes(const u8* record, u32 enable)
{
    m_probeData = record;
    const u64 count = ProbeCount();
    if (count == 0 || enable == 0)
    {
        m_binding = *GetDefaultProbeBinding();
        return;
    }
    const SStoredArray bounds = LoadStoredArray(record, NProbeRecord::kBoundingBoxes);
    m_boxes.CreateStructuredBuffer(static_cast<u16>(kBoxBytes), static_cast<u32>(count), 1, 0, 0, 0, 0, bounds.data,
                                   "probe box buffer");
    m_binding = {m_cubeMap, m_boxes.srv};
}

ErrCode CGReflectionProbeSet::Release()
{
    m_binding = {};
    if (m_probeData != nullptr)
    {
        // Reads m_boundFromResource before it is reset below: a resource's view is only borrowed,
        // so releasing it here would drop a reference this set does not hold.
        if (m_boundFromResource == 0 && m_cubeMap != nullptr)
            m_cubeMap->Release();
        m_cubeMap = nullptr;
        m_boxes.Release();
    }
    m_probeData = nullptr;
    m_boundFromResource = 0;
    return kOk;
}

void CGReflectionProbeSet::UpdateBoxes(const CMatrix44& world)
{
    const u64 count = ProbeCount();
    if (count == 0 || m_boxes.buffer == nullptr)
        return;
    auto* out = static_cast<u8*>(m_boxes.MapDiscard());
    if (out == nullptr)
        return;
    const SStoredArray bounds = LoadStoredArray(m_probeData, NProbeRecord::kBoundingBoxes);
    for (u64 i = 0; i < count; ++i)
    {
        u8* box = out + i * kBoxBytes;
        // Starts again from the stored record each time, so successive world matrices do not
        // accumulate, and fills all 152 bytes because a discarding map does not keep the old
        // contents.
        std::memcpy(box, bounds.At(i, kBoxBytes), kBoxBytes);
        f32 m[9];
        std::memcpy(m, box + kBoxMatrix, sizeof m);
        f32 rotated[9];
        // Row-vector order, box matrix times world. The result goes to a separate array because
        // every output element needs a whole source row.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                rotated[r * 3 + c] =
                    m[r * 3] * world.m[c] + m[r * 3 + 1] * world.m[4 + c] + m[r * 3 + 2] * world.m[8 + c];
        std::memcpy(box + kBoxMatrix, rotated, sizeof rotated);
        // Elements 12 to 14 of world are its translation: a stored position (1, 2, 3) with
        // translation (5, 0, 0) becomes (6, 2, 3).
        for (int a = 0; a < 3; ++a)
            StoreStored<f32>(box, kBoxPosition + 4 * a, LoadStored<f32>(box, kBoxPosition + 4 * a) + world.m[12 + a]);
    }
    m_boxes.Unmap();
    m_binding.boxes = m_boxes.srv;
}

const SGProbeBinding* CGReflectionProbeSet::FindReflectionProbe(const CVector3& point, u32* index, f32* best) const
{
    if (m_probeData == nullptr)
        return nullptr;
    const u32 found = SGReflectionProbeMetadata(m_probeData).FindProbe({point.x, point.y, point.z, 0.0f}, best);
    if (found == kNoProbe)
        return nullptr;
    *index = found;
    return &m_binding;
}

const SGProbeBinding* CGReflectionProbeSet::GetDefaultReflectionProbe(u32* index)
{
    *index = 0;
    return GetDefaultProbeBinding();
}
} // namespace NZyrEngine
