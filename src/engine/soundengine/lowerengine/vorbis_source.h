#pragma once

#include "engine/soundengine/lowerengine/media_source.h"
#include "engine/soundengine/lowerengine/vorbis_decoder.h"

namespace NZyrEngine
{
// The Vorbis extension of a media file's format chunk.
struct AuVorbisExtension
{
    u32 totalFrames;
    u32 loopStartOffset;  // bytes from the end of the seek table to the loop's first packet
    u32 loopEndOffset;    // bytes from the end of the seek table to the end of the loop's last packet
    u16 loopStartSkip;    // frames dropped at the start of the loop's first packet
    u16 loopEndTrim;      // frames dropped at the end of the loop's last packet
    u32 seekTableSize;
    u32 firstAudioOffset; // from the start of the data chunk
    u16 maxPacket;
    u16 fileEndTrim;
    u32 setupSize;        // bytes of the decoded set-up
    u32 setupId;
    u8 shortLog2;
    u8 longLog2;
};

// Reads the extension of a Vorbis format chunk (at least kAuVorbisFormatSize bytes).
AuVorbisExtension AuReadVorbisExtension(const u8* format);

// The seek-table walk: the last entry whose frame is at or below target gives its frame and its byte offset from
// the data start; target 0, or a target before the first entry, gives frame 0 at the first audio packet. false
// without a table (under 4 bytes).
bool AuVorbisSeekPoint(const u8* table, const AuVorbisExtension& extension, u32 target, u32* frame, u32* offset);

// Vorbis media in memory: the set-up from the shared cache, packets decoded one delivery at a time into planar
// floats. Loops go back to the loop's first packet and drop its first frames; the last packet of a loop pass and
// of the file drop their trims. A seek starts at the seek table's point before the frame and skips the rest.
class CAuVorbisMemorySource : public CAuMediaSource
{
public:
    using CAuMediaSource::CAuMediaSource;
    ~CAuVorbisMemorySource() override;
    // 1, the parser's failure, 7 for another format, 2 for loops or sizes that don't fit, a set-up that can't be
    // decoded or synthesis that can't start, 52 without memory.
    AuResult Prepare() override;
    void FetchFrames(u32 frames, AuSourceBuffer& buffer) override;
    AuResult JumpToSourceOffset() override;
    AuResult LeaveVirtual(EAuVirtualBehaviour behaviour) override;
    void EndLooping() override;

private:
    // Starts decoding at offset from the data start with position frame, skipping skip frames.
    void StartAt(u32 offset, u32 frame, u32 skip);
    u16 RegionTrim() const { return m_loopsRemaining == 1 ? m_extension.fileEndTrim : m_extension.loopEndTrim; }

    CAuVorbisDecoder m_decoder;
    AuVorbisExtension m_extension{};
    const AuVorbisSetup* m_setup = nullptr;
    const u8* m_data = nullptr;
    const u8* m_packet = nullptr;
    u32 m_dataSize = 0;
    u32 m_channelMask = 0;
    f32* m_output = nullptr;
    u32 m_outputFrames = 0;
};

// The codec's creators for the registry (company 0, codec 4), each given the playback record: the in-memory source
// from the lower engine's pool (null without memory); streamed Vorbis media is not played yet (null).
void* AuCreateVorbisBankSource(void* playback);
void* AuCreateVorbisFileSource(void* playback);
} // namespace NZyrEngine
