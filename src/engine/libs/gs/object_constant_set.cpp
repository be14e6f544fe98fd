/*
 * Keeps CPU copies of an object's constant records and sends the changed ones to their GPU
 * buffers. The setters write the copies and raise one dirty flag per record; Upload sends the
 * dirty records and reopens SetTransforms for the next frame. The constructor and the setters
 * write the same byte offsets, so a layout change must touch both.
 */
#include "gs/object_constant_set.h"

#include "gs/lighting_record.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Copies a record into its buffer when it is dirty and the buffer exists; clears the flag once copied.
void UploadRecord(const CGBuffer& buffer, const u8* record, u32 bytes, u16* dirty)
{
    // Without a buffer the flag stays set, so a set created without lighting goes on reporting its
    // lighting as dirty.
    if (*dirty == 0 || buffer.buffer == nullptr)
        return;
    void* mapped = buffer.MapDiscard();
    // A failed map keeps the flag too, and the next Upload tries again.
    if (mapped == nullptr)
        return;
    std::memcpy(mapped, record, bytes);
    buffer.Unmap();
    *dirty = 0;
}
} // namespace

CGObjectConstantSet::CGObjectConstantSet()
{
    std::memset(m_object, 0, sizeof m_object);
    std::memcpy(m_object, kIdentity, 64);
    std::memcpy(m_object + 64, kIdentity, 64);
    const i32 noObject = -1;
    std::memcpy(m_object + 128, &noObject, 4);

    std::memset(m_lighting, 0, sizeof m_lighting);
    std::memcpy(m_lighting, kIdentity, 64);
    const i32 noSlot = -1;
    std::memcpy(m_lighting + 68, &noSlot, 4);

    const u32 probe[4] = {0, 1, 0, 0xFFFFFFFFu};
    std::memcpy(m_probe, probe, sizeof probe);
}

void CGObjectConstantSet::CreateBuffers(bool lighting, bool probe)
{
    m_lightingEnabled = lighting ? 1 : 0;
    m_probeEnabled = probe ? 1 : 0;
    if (lighting)
        m_lightingBuffer.CreateConstantBuffer(kObjectLightingBytes, 1, 0, kObjectLightingSlot, m_lighting,
                                              "object lighting constants");
    m_objectBuffer.CreateConstantBuffer(kObjectConstantBytes, 1, 0, kObjectConstantSlot, m_object, "object constants");
    if (probe)
        m_probeBuffer.CreateConstantBuffer(kObjectProbeBytes, 1, 0, kObjectProbeSlot, m_probe, "probe constants");
    m_objectDirty = 1;
    m_probeDirty = 1;
    m_lightingDirty = 1;
}

void CGObjectConstantSet::SetTransforms(const CMatrix44& world, const CMatrix44& previousWorld, i32 objectId)
{
    if (m_transformsSet != 0)
        return;
    m_transformsSet = 1;
    // Zero-filled so that bytes 132–135, which no field uses, match the stored record; stray
    // values there would defeat the comparison.
    u8 next[kObjectConstantBytes] = {};
    std::memcpy(next, world.m, 64);
    std::memcpy(next + 64, previousWorld.m, 64);
    std::memcpy(next + 128, &objectId, 4);
    if (std::memcmp(next, m_object, sizeof next) == 0)
        return;
    std::memcpy(m_object, next, sizeof next);
    m_objectDirty = 1;
}

void CGObjectConstantSet::SetLighting(const SGLightingRecord& record)
{
    // Matrix at 0, light mode at 64, environment index at 68, eight zero bytes at 72, irradiance
    // from 80 to the end at 128.
    std::memcpy(m_lighting, record.matrix.m, 64);
    std::memcpy(m_lighting + 64, &record.lightMode, 4);
    std::memcpy(m_lighting + 68, &record.environmentIndex, 4);
    std::memset(m_lighting + 72, 0, 8);
    std::memcpy(m_lighting + 80, record.irradiance, 48);
    // Nothing is compared here, so an identical record is sent again.
    m_lightingDirty = 1;
}

void CGObjectConstantSet::SetProbeConstants(const u32 words[4])
{
    if (std::memcmp(m_probe, words, kObjectProbeBytes) == 0)
        return;
    std::memcpy(m_probe, words, kObjectProbeBytes);
    m_probeDirty = 1;
}

void CGObjectConstantSet::Upload(CGRawInterface* /*raw*/)
{
    UploadRecord(m_objectBuffer, m_object, kObjectConstantBytes, &m_objectDirty);
    UploadRecord(m_lightingBuffer, m_lighting, kObjectLightingBytes, &m_lightingDirty);
    UploadRecord(m_probeBuffer, m_probe, kObjectProbeBytes, &m_probeDirty);
    // Cleared even when a copy failed; otherwise SetTransforms would ignore later calls.
    m_transformsSet = 0;
}

void CGObjectConstantSet::Release()
{
    // Drops only the buffers; the records stay, and CreateBuffers can start new buffers from them.
    m_objectBuffer.Release();
    m_lightingBuffer.Release();
    m_probeBuffer.Release();
}
} // namespace NZyrEngine
