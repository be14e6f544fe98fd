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
struct SAuVorbisRestart;

class CAuVorbisMemorySource : public CAuMediaSource
{
    friend struct SAuVorbisRestart;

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

// Vorbis media read through a stream: the header from the first buffer, then the seek table and the set-up
// packet, then audio packets gathered whole (a packet may span stream buffers) and decoded one delivery at a time.
// Loops and seeks reposition the stream at their packet.
class CAuVorbisStreamSource : public CAuMediaSource
{
    friend struct SAuVorbisRestart;

public:
    using CAuMediaSource::CAuMediaSource;
    ~CAuVorbisStreamSource() override;
    // 1 once the header, seek table and set-up are read; 63 while the stream has no data; the parser's code (8:
    // the first buffer ends before the data), 7 for another format, 2 for a bad loop, size or set-up, 52.
    AuResult Prepare() override;
    void FetchFrames(u32 frames, AuSourceBuffer& buffer) override;
    AuResult JumpToSourceOffset() override;
    AuResult LeaveVirtual(EAuVirtualBehaviour behaviour) override;
    void EndLooping() override;

private:
    // Header states: reading the seek table, reading the set-up, ready.
    enum class EHeader : u8
    {
        None,
        SeekTable,
        Setup,
        Ready,
    };
    // Appends stream bytes to dst until it holds want bytes (*have counts them): 45 when complete, 46 when the
    // stream has nothing ready, 17 at the end of the file, or the failure.
    AuResult Gather(u8* dst, u32 want, u32* have);
    // Positions the stream at a data offset and restarts decoding there at frame, skipping skip frames.
    void StartAt(u32 dataOffset, u32 frame, u32 skip);
    AuResult ReadRest();
    void DropBuffer();
    u16 RegionTrim() const { return m_loopsRemaining == 1 ? m_extension.fileEndTrim : m_extension.loopEndTrim; }
    // The data offset where the current pass's packets end.
    u32 RegionEnd() const
    {
        return m_loopsRemaining == 1 ? m_dataSize : m_extension.seekTableSize + m_extension.loopEndOffset;
    }

    CAuVorbisDecoder m_decoder;
    AuVorbisExtension m_extension{};
    EHeader m_state = EHeader::None;
    const AuVorbisSetup* m_setup = nullptr;
    u32 m_channels = 0;
    u32 m_channelMask = 0;
    u32 m_dataOffset = 0;
    u32 m_dataSize = 0;
    // The current stream buffer: unread bytes and the data offset of the next one; bytes to skip in later ones.
    const u8* m_read = nullptr;
    u32 m_left = 0;
    u32 m_at = 0;
    u32 m_skip = 0;
    bool m_holding = false;
    bool m_fileEnded = false;
    u8* m_seekTable = nullptr;
    u32 m_seekHave = 0;
    u8* m_packet = nullptr; // the packet being gathered, behind its length
    u32 m_packetHave = 0;
    u8 m_setupLength[2] = {};
    f32* m_output = nullptr;
    u32 m_outputFrames = 0;
};

// The codec's creators for the registry (company 0, codec 4), each given the playback record: the in-memory source
// and the streamed source, from the lower engine's pool (null without memory).
void* AuCreateVorbisBankSource(void* playback);
void* AuCreateVorbisFileSource(void* playback);
} // namespace NZyrEngine
