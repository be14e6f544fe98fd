#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// The source class a media descriptor asks for.
enum class EAuSourceKind : u8
{
    None,          // unsupported: the instance is destroyed
    Plugin,        // a source plug-in generates the audio
    StreamedPcm,   // PCM read through a stream
    MemoryPcm,     // PCM held in memory
    StreamedAdpcm, // ADPCM read through a stream
    MemoryAdpcm,   // ADPCM held in memory
    CodecFile,     // a registered codec's file source
    CodecBank,     // a registered codec's in-memory source
};

// The source for a stream type (0 handed in memory, 1 streamed file, 2 plug-in, 3 bank data) and a codec id (the
// descriptor's plug-in id): PCM for 0x1xxxx, ADPCM for 0x2xxxx on stream types 1 and 3, a registered codec's
// factory from 0x30000 on, the plug-in source for stream type 2 whatever the codec, nothing otherwise.
EAuSourceKind AuChooseSourceKind(u32 streamType, u32 codecId);

// The duration heard at a pitch in cents: +1,200 cents plays twice as fast.
f32 AuEffectiveDuration(f32 durationMs, f32 pitchCents);

// A block of samples passed down the voice pipeline: f32 samples of (low byte of the configuration) channels,
// storage from the lower engine's pool with 16-byte alignment, and the markers the source passed in it.
class CAuPipelineBuffer
{
public:
    ~CAuPipelineBuffer();
    // Storage for frames frames: 1, or 52 with the buffer left as it was.
    AuResult AllocateData(u16 frames, u32 channelConfig);
    // Gives the storage back (valid frames keep their value).
    void FreeData();
    // Gives the marker array back (label texts are not the buffer's).
    void FreeMarkerList();

    f32* Data() const { return m_data; }
    u32 ChannelConfig() const { return m_channelConfig; }
    u16 MaxFrames() const { return m_maxFrames; }
    u16 ValidFrames() const { return m_validFrames; }
    void SetValidFrames(u16 frames) { m_validFrames = frames; }
    u16 MarkerCount() const { return m_markerCount; }

private:
    f32* m_data = nullptr;
    u32 m_channelConfig = 0;
    u16 m_maxFrames = 0;
    u16 m_validFrames = 0;
    u16 m_markerCount = 0;
    void* m_markers = nullptr;
};
} // namespace NZyrEngine
