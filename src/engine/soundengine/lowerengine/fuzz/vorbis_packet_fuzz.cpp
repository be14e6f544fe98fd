// Fuzz target for Vorbis set-ups and audio packets. The input is a flags byte (bit 0: two channels, bit 1: an
// LFE in the mask, bits 4-7: frames to skip x 64), a u16 set-up length, the set-up, then audio packets each behind
// a u16 length; every packet is decoded (with a maximum packet size of 4,096) until the data runs out or fails.
// The whole input is also played as a media file by the in-memory Vorbis source. Nothing may read outside the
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
    if (source->Prepare() == kAuSuccess)
        for (int i = 0; i < 64; ++i)
        {
            AuSourceBuffer buffer{};
            source->FetchFrames(1024, buffer);
            source->ReleaseBuffer(buffer);
            if (buffer.state != kAuDataReady)
                break;
        }
    source->~CAuVorbisMemorySource();
    AU::MemoryMgr::Free(g_auLowerEnginePool, memory);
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
