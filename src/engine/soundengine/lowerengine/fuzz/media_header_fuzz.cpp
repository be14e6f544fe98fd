// Fuzz target for media headers: arbitrary bytes go through the header parser whole and cut where a first stream
// buffer might end, then through the format check, and a playable ADPCM or PCM format has the blocks inside the
// bytes decoded or read; the whole input is also played by the PCM and ADPCM sources, in memory and cut into stream
// buffers, with a loop count and a seek taken from its last byte. Nothing may read outside the input, and every block must be freed.
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/adpcm_codec.h"
#include "engine/soundengine/lowerengine/fuzz/fuzz_pool.h"
#include "engine/soundengine/lowerengine/media_format.h"
#include "engine/soundengine/lowerengine/media_source.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <algorithm>
#include <new>
#include <vector>

using namespace NZyrEngine;

namespace
{
void Play(const u8* file, u32 size, const AuWaveHeader& header)
{
    AuMediaFormat format{};
    if (AuReadMediaFormat(header.format, header.formatSize, kAuFormatTagAdpcm, &format) == kAuSuccess)
    {
        const u64 end = u64{header.dataOffset} + header.dataSize;
        const u32 available = static_cast<u32>((end < size ? end : size) - header.dataOffset);
        const u32 blocks = available / format.blockAlign;
        if (blocks == 0)
            return;
        std::vector<i16> out(u64{blocks} * 64 * format.channels);
        for (u32 c = 0; c < format.channels; ++c)
            AuAdpcmDecodeBlocks(file + header.dataOffset + c * 36, out.data() + c, blocks, format.blockAlign, format.channels);
        return;
    }
    if (AuReadMediaFormat(header.format, header.formatSize, kAuFormatTagPcm, &format) == kAuSuccess)
        (void)AuMediaTotalFrames(format, header.dataSize);
}
// The input handed out in buffers of a size taken from its first byte, each a copy of exactly its bytes.
class CutStream : public CAuMediaStream
{
public:
    CutStream(const std::vector<u8>& file, u32 size) : m_file(file), m_size(size ? size : 1) {}
    AuResult GetBuffer(const u8** data, u32* size) override
    {
        if (m_at >= m_file.size())
            return kAuNoMoreData;
        m_buffer.assign(m_file.begin() + m_at, m_file.begin() + std::min<size_t>(m_file.size(), m_at + m_size));
        m_at += static_cast<u32>(m_buffer.size());
        *data = m_buffer.data();
        *size = static_cast<u32>(m_buffer.size());
        return kAuDataReady;
    }
    void ReleaseBuffer() override {}
    u32 SetPosition(u32 offset) override
    {
        m_at = offset / 8 * 8;
        return m_at;
    }

private:
    const std::vector<u8>& m_file;
    u32 m_size;
    u32 m_at = 0;
    std::vector<u8> m_buffer;
};

// Plays the whole input through a source until it ends (bounded), looping and seeking as the last byte says.
template <typename Source, typename... Extra> void PlaySource(const std::vector<u8>& bytes, Extra... extra)
{
    const u8 control = bytes.back();
    AuSourcePlayback playback{};
    playback.media = bytes.data();
    playback.mediaSize = static_cast<u32>(bytes.size());
    playback.loopCount = static_cast<u16>(control & 3);
    playback.seekPending = (control & 4) != 0;
    playback.seekSnaps = (control & 8) != 0;
    playback.seekFrames = control * 37u;
    playback.wantsMarkers = true;
    CutStream stream(bytes, bytes[0] * 3u + 1u);
    playback.stream = &stream;
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(Source));
    if (!memory)
        std::abort();
    auto* source = new (memory) Source(&playback, extra...);
    if (source->Prepare() == kAuSuccess)
    {
        for (u32 round = 0; round < 64; ++round)
        {
            AuSourceBuffer buffer{};
            source->FetchFrames(1 + control * 5u, buffer);
            const AuResult state = buffer.state;
            (void)source->QueryEnvelope(control);
            source->ReleaseBuffer(buffer);
            if (state == kAuNoMoreData || state == kAuFail || state == kAuNoDataReady)
                break;
        }
        u32 skip = control;
        source->SkipFrames(&skip);
    }
    source->~Source();
    AU::MemoryMgr::Free(g_auLowerEnginePool, memory);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AuFuzzStartLowerPoolOnce();
    if (size == 0 || size > (1u << 20))
        return 0;
    // A copy of exactly the input, so every read past it is caught.
    std::vector<u8> bytes(data, data + size);
    const u32 length = static_cast<u32>(size);
    for (const u32 cut : {length, length / 2, length > 40 ? 40u : length})
    {
        if (cut == 0)
            continue;
        AuWaveHeader header{};
        AuMediaMarkerList markers{};
        const AuResult result = AuParseWaveHeader(bytes.data(), cut, &header, &markers);
        if (result == kAuSuccess)
        {
            if (header.dataOffset > cut || !header.format || header.format + header.formatSize > bytes.data() + cut)
                std::abort();
            Play(bytes.data(), cut, header);
        }
        AuFreeMarkerList(&markers);
    }
    PlaySource<CAuPcmMemorySource>(bytes);
    PlaySource<CAuAdpcmMemorySource>(bytes);
    PlaySource<CAuStreamedMediaSource>(bytes, kAuFormatTagPcm);
    PlaySource<CAuStreamedMediaSource>(bytes, kAuFormatTagAdpcm);
    AuPoolStats stats{};
    AU::MemoryMgr::GetPoolStats(g_auLowerEnginePool, &stats);
    if (stats.usedBytes != 0)
        std::abort();
    return 0;
}
