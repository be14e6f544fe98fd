// Fuzz target for Vorbis set-ups and audio packets. The input is a flags byte (bit 0: two channels, bit 1: an
// LFE in the mask, bits 4-7: frames to skip x 64), a u16 set-up length, the set-up, then audio packets each behind
// a u16 length; every packet is decoded (with a maximum packet size of 4,096) until the data runs out or fails.
// The whole input is also played as a media file by the in-memory Vorbis source and by the streamed one, in
// buffers of a size taken from its first byte. Nothing may read outside the
// input, the arena or the decoder's buffers, and every block must be freed.
#include "engine/soundengine/lowerengine/fuzz/fuzz_pool.h"
#include "engine/soundengine/lowerengine/vorbis_decoder.h"
#include "engine/soundengine/lowerengine/vorbis_source.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

using namespace NZyrEngine;

namespace
{
void DecodePackets(const u8* data, u32 size)
{
    if (size < 3)
        return;
    const u8 flags = data[0];
    const u32 setupBytes = data[1] | (data[2] << 8);
    if (3 + setupBytes > size)
        return;
    const u32 channels = (flags & 1) ? 2 : 1;
    std::vector<u8> block(256 << 10);
    AuVorbisArena arena{block.data(), static_cast<u32>(block.size()), 0};
    const AuVorbisSetup* setup = AuDecodeVorbisSetup(data + 3, setupBytes, channels, 8, 11, arena);
    if (!setup)
        return;
    if (arena.used > arena.size)
        std::abort();
    CAuVorbisDecoder decoder;
    if (decoder.Init(setup, (flags & 2) ? 0xB : 0) != kAuSuccess)
        return;
    decoder.Reset((flags >> 4) * 64u, 100);
    const u8* packets = data + 3 + setupBytes;
    const u32 left = size - 3 - setupBytes;
    u32 at = 0;
    f32 touch = 0.0f;
    for (int calls = 0; calls < 64; ++calls)
    {
        decoder.Decode(4096, packets + at, left - at, true);
        at += decoder.Consumed();
        if (at > left || decoder.Frames() > setup->longBlock / 2)
            std::abort();
        for (u32 c = 0; c < decoder.Channels(); ++c)
            for (u32 i = 0; i < decoder.Frames(); ++i)
                touch += decoder.Plane(c)[i];
        if (decoder.Status() != 45)
            break;
    }
    (void)touch;
}

// The input in buffers of one size, positioned to 16 bytes, each buffer a copy of exactly its bytes.
class CutStream : public CAuMediaStream
{
public:
    CutStream(const std::vector<u8>& file, u32 size) : m_file(file), m_size(size ? size : 1) {}
    AuResult GetBuffer(const u8** data, u32* size) override
    {
        if (m_at >= m_file.size())
            return kAuNoMoreData;
        const size_t n = m_file.size() - m_at < m_size ? m_file.size() - m_at : m_size;
        m_buffer.assign(m_file.begin() + m_at, m_file.begin() + m_at + n);
        m_at += static_cast<u32>(n);
        *data = m_buffer.data();
        *size = static_cast<u32>(n);
        return m_at >= m_file.size() ? kAuNoMoreData : kAuDataReady;
    }
    void ReleaseBuffer() override {}
    u32 SetPosition(u32 offset) override
    {
        m_at = offset / 16 * 16;
        return m_at;
    }

private:
    const std::vector<u8>& m_file;
    u32 m_size;
    u32 m_at = 0;
    std::vector<u8> m_buffer;
};

void Drain(CAuMediaSource* source)
{
    if (source->Prepare() != kAuSuccess)
        return;
    for (int i = 0; i < 64; ++i)
    {
        AuSourceBuffer buffer{};
        source->FetchFrames(1024, buffer);
        source->ReleaseBuffer(buffer);
        if (buffer.state != kAuDataReady)
            break;
    }
}

void PlayFile(const u8* data, u32 size)
{
    std::vector<u8> file(data, data + size);
    AuSourcePlayback playback{};
    playback.media = file.data();
    playback.mediaSize = size;
    playback.loopCount = size ? static_cast<u16>(data[size - 1] & 3) : 1;
    playback.seekPending = size > 1 && (data[size - 2] & 1);
    playback.seekFrames = size > 1 ? data[size - 2] * 97u : 0;
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuVorbisMemorySource));
    if (!memory)
        std::abort();
    auto* source = new (memory) CAuVorbisMemorySource(&playback);
    Drain(source);
    source->~CAuVorbisMemorySource();
    AU::MemoryMgr::Free(g_auLowerEnginePool, memory);
    CutStream stream(file, size ? 64u + data[0] * 8u : 64u);
    AuSourcePlayback streamed = playback;
    streamed.stream = &stream;
    auto* reader = static_cast<CAuMediaSource*>(AuCreateVorbisFileSource(&streamed));
    if (!reader)
        std::abort();
    Drain(reader);
    reader->~CAuMediaSource();
    AU::MemoryMgr::Free(g_auLowerEnginePool, reader);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AuFuzzStartLowerPoolOnce();
    if (size > (1u << 20))
        return 0;
    const u32 n = static_cast<u32>(size);
    DecodePackets(data, n);
    PlayFile(data, n);
    AuPoolStats stats{};
    AU::MemoryMgr::GetPoolStats(g_auLowerEnginePool, &stats);
    if (stats.usedBytes != 0 && AuVorbisSetupCache::Count() == 0)
        std::abort();
    return 0;
}
