/*
 * Picks the source class for a media descriptor, converts durations for pitch, and manages the
 * sample storage and marker array of a pipeline buffer, both of which belong to the lower engine's
 * pool.
 */
#include "engine/soundengine/hierarchy/source_base.h"

#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <cmath>

namespace NZyrEngine
{
EAuSourceKind AuChooseSourceKind(u32 streamType, u32 codecId)
{
    if (streamType == 0)
        return EAuSourceKind::None;
    if (streamType == 2)
        return EAuSourceKind::Plugin;
    // The codec ranges are tested only after types 0 and 2 are settled, so a plug-in source is
    // chosen even with an id below 0x10000.
    if (codecId < 0x10000)
        return EAuSourceKind::None;
    if (codecId >= 0x30000)
        return streamType == 1 ? EAuSourceKind::CodecFile : EAuSourceKind::CodecBank;
    const bool adpcm = codecId >= 0x20000;
    if (streamType == 1)
        return adpcm ? EAuSourceKind::StreamedAdpcm : EAuSourceKind::StreamedPcm;
    if (streamType == 3)
        return adpcm ? EAuSourceKind::MemoryAdpcm : EAuSourceKind::MemoryPcm;
    return EAuSourceKind::None;
}

f32 AuEffectiveDuration(f32 durationMs, f32 pitchCents)
{
    // The factor is 1/1200: 1000 ms at +1200 cents gives 1000 / 2 = 500 ms, and at -1200 cents
    // 2000 ms.
    return durationMs / std::pow(2.0f, pitchCents * 0.00083333335f);
}

CAuPipelineBuffer::~CAuPipelineBuffer()
{
    if (m_data)
        FreeData();
    FreeMarkerList();
}

AuResult CAuPipelineBuffer::AllocateData(u16 frames, u32 channelConfig)
{
    // Two channels of 512 frames take 2 * 512 * 4 = 4096 bytes. Storage already held must be freed
    // first, since m_data is simply replaced.
    const u64 bytes = u64{channelConfig & 0xFF} * frames * sizeof(f32);
    void* data = AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, bytes, 16);
    if (!data)
        return kAuInsufficientMemory;
    m_data = static_cast<f32*>(data);
    m_channelConfig = channelConfig;
    m_maxFrames = frames;
    m_validFrames = 0;
    return kAuSuccess;
}

void CAuPipelineBuffer::FreeData()
{
    AU::MemoryMgr::Free(g_auLowerEnginePool, m_data);
    m_data = nullptr;
    m_maxFrames = 0;
}

void CAuPipelineBuffer::FreeMarkerList()
{
    if (m_markers)
        AU::MemoryMgr::Free(g_auLowerEnginePool, m_markers);
    m_markers = nullptr;
    m_markerCount = 0;
}
} // namespace NZyrEngine
