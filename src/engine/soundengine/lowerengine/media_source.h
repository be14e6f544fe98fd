#pragma once

#include "engine/soundengine/lowerengine/media_format.h"
#include "engine/soundengine/lowerengine/pitch_resampler.h"

namespace NZyrEngine
{
// A media file read in buffers (the stream manager's automatic stream, or a stand-in): buffers come in file order
// without waiting; positioning starts the next buffer at (or before) a byte offset.
class CAuMediaStream
{
public:
    virtual ~CAuMediaStream() = default;
    // The next buffer: 45 with bytes, 46 when none is ready yet, 17 when the file has no more; others fail.
    virtual AuResult GetBuffer(const u8** data, u32* size) = 0;
    // Gives the buffer of the last GetBuffer back.
    virtual void ReleaseBuffer() = 0;
    // The next buffer starts at offset, or at the stream's granularity before it: the offset it really takes.
    virtual u32 SetPosition(u32 offset) = 0;
};

// What a media source needs of the sound it plays (the playing instance's fields): the media in memory, the loop
// count (0 forever), a pending seek (frames at the output rate, or a fraction of the duration, optionally snapped
// to the nearest marker; the frames the codec can't start on are left in seekFrames for the pipeline to skip),
// whether markers are wanted, and the format the source writes once it has read the header.
struct AuSourcePlayback
{
    const u8* media;
    u32 mediaSize;
    u16 loopCount;
    bool seekPending;
    bool seekIsFraction;
    bool seekSnaps;
    u32 seekFrames;
    f32 seekFraction;
    bool wantsMarkers;
    AuSourceFormat format;
    // The stream of a streamed sound (null for media in memory).
    CAuMediaStream* stream;
};

// A marker handed out with a delivered buffer: its offset inside the buffer and the file's marker (the label
// stays the source's).
struct AuBufferMarker
{
    u32 offset;
    AuMediaMarker marker;
};

// One delivery of a source: frames in the source's own format (16-bit interleaved, or float planar with validFrames
// as stride), their markers (from the lower engine's pool, freed by ReleaseBuffer), the position of the first frame,
// the total and the state (45 more follows, 17 last data, 46 nothing this time, 2 failure).
struct AuSourceBuffer
{
    const void* data;
    AuChannelLayout layout;
    u16 validFrames;
    AuResult state;
    u32 position;
    u32 totalFrames;
    u32 sampleRate;
    u32 markerCount;
    AuBufferMarker* markers;
};

// Behaviours of a voice leaving the virtual state: play from the start, from the elapsed time, or resume.
enum class EAuVirtualBehaviour : u8
{
    FromStart = 0,
    FromElapsed = 1,
    Resume = 2,
};

// The part every media source shares: position, loop passes, markers, seeks, duration and the loudness envelope.
// A source plays frames [0, total); with loops remaining other than 1 it goes back from the loop end to the loop
// start (0 remaining: forever). Sources live in the lower engine's pool.
class CAuMediaSource
{
public:
    explicit CAuMediaSource(AuSourcePlayback* playback);
    virtual ~CAuMediaSource();

    // Reads the header: 1, or the failure (7 bad media, 2 inconsistent loop or size, 52 no memory).
    virtual AuResult Prepare() = 0;
    // Delivers up to frames frames into buffer.
    virtual void FetchFrames(u32 frames, AuSourceBuffer& buffer) = 0;
    // The pipeline is done with the last delivery: frees its markers (and what the codec held).
    virtual void ReleaseBuffer(AuSourceBuffer& buffer);
    // Applies a pending seek: 1; 2 when the frame is past the media.
    virtual AuResult JumpToSourceOffset() = 0;
    // The voice becomes audible again.
    virtual AuResult LeaveVirtual(EAuVirtualBehaviour behaviour) = 0;

    // Advances *frames while virtual (cut at the end or the loop end): 17 at the end, else 45.
    virtual AuResult SkipFrames(u32* frames);
    // Counts one pass at the loop end: 17 on the last pass, else 45.
    AuResult CountLoop(bool isLast);
    // Plays the current pass to the end.
    virtual void EndLooping() { m_loopsRemaining = 1; }
    // The length heard in ms: 0 when looping forever.
    virtual f32 QueryDurationMs() const;
    // The frame a pending seek asks for, with the loop passes it leaves (a fraction of the duration or frames at
    // the output rate; snapped to the nearest marker when asked).
    u32 ComputeSourceOffsetFrame();
    // The loudness envelope in dB at the position looked back by frames: 0 without one.
    f32 QueryEnvelope(u32 lookBack);

    u32 Position() const { return m_position; }
    u32 TotalFrames() const { return m_totalFrames; }
    u32 LoopStart() const { return m_loopStart; }
    u32 LoopEnd() const { return m_loopEnd; }
    u16 LoopsRemaining() const { return m_loopsRemaining; }
    const AuMediaMarkerList& Markers() const { return m_markers; }

protected:
    // Hands n frames at data out, with the markers in [position, position + n), and moves on (loops included).
    void DeliverFrames(const void* data, u32 n, AuSourceBuffer& buffer);
    // Parses the in-memory media with the codec's tag: 1, or 7 for any failure of the header or format.
    AuResult ReadMemoryHeader(u16 tag, AuMediaFormat* format, AuWaveHeader* header);
    // Takes a parsed header for the codec of tag: the format (7 when it doesn't fit), written into the playback
    // record, the envelope, the total and the loop.
    AuResult ApplyHeader(u16 tag, const AuWaveHeader& header, AuMediaFormat* format);
    // Checks the loop against the total and the media size: 1 or 2.
    AuResult CheckLoopAndSize(const AuWaveHeader& header) const;

    AuSourcePlayback* m_playback;
    const u8* m_envelope = nullptr;
    u32 m_envelopeSize = 0;
    u32 m_totalFrames = 0;
    u32 m_position = 0;
    u32 m_loopStart = 0;
    u32 m_loopEnd = 0;
    AuMediaMarkerList m_markers{};
    u32 m_envelopeIndex = 0;
    u16 m_loopsRemaining = 1;
    u32 m_sampleRate = 48000;
};

// Media read through a stream: the header from the first buffer, then the data buffer after buffer, going back
// to the loop start at the loop end. Frames (PCM) or blocks (ADPCM) that straddle two buffers are joined in a
// buffer of their own; PCM is otherwise delivered in place (copied when a buffer leaves it unaligned).
class CAuStreamedMediaSource : public CAuMediaSource
{
public:
    // tag picks the codec: PCM (0xFFFE) or ADPCM (2).
    CAuStreamedMediaSource(AuSourcePlayback* playback, u16 tag) : CAuMediaSource(playback), m_tag(tag) {}
    ~CAuStreamedMediaSource() override;
    // 1 once the header is read; 63 while the stream has no data; the parser's code (8: the first buffer ends
    // before the data), 7 for a bad format or loop, 2 without a stream.
    AuResult Prepare() override;
    void FetchFrames(u32 frames, AuSourceBuffer& buffer) override;
    void ReleaseBuffer(AuSourceBuffer& buffer) override;
    AuResult JumpToSourceOffset() override;
    AuResult LeaveVirtual(EAuVirtualBehaviour behaviour) override;

private:
    // Frames and bytes of one unit: a frame of PCM, a block of ADPCM.
    u32 UnitFrames() const { return m_tag == kAuFormatTagAdpcm ? 64u : 1u; }
    // Takes the next stream buffer: 45, 46, or the failure.
    AuResult NextBuffer();
    // Positions the stream at the unit of frame: 1 or 2.
    AuResult SetStreamPosition(u32 frame);
    void DropBuffer();
    u8* Scratch(u32 bytes);

    u16 m_tag;
    u32 m_blockAlign = 0;
    u32 m_channels = 0;
    u32 m_dataOffset = 0;
    u32 m_dataEnd = 0;
    u32 m_loopStartByte = 0;
    u32 m_loopEndByte = 0;
    // The current stream buffer: unread bytes, their file offset, and where the stream's next buffer starts.
    const u8* m_read = nullptr;
    u32 m_left = 0;
    u32 m_filePos = 0;
    u32 m_nextFilePos = 0;
    u32 m_skip = 0;
    bool m_holding = false;
    bool m_started = false;
    // A unit split between two buffers.
    u8* m_partial = nullptr;
    u32 m_partialBytes = 0;
    u8* m_scratch = nullptr;
    u32 m_scratchBytes = 0;
};

// Uncompressed media in memory (16-bit interleaved, or mono float), delivered in place.
class CAuPcmMemorySource : public CAuMediaSource
{
public:
    using CAuMediaSource::CAuMediaSource;
    AuResult Prepare() override;
    void FetchFrames(u32 frames, AuSourceBuffer& buffer) override;
    AuResult JumpToSourceOffset() override;
    AuResult LeaveVirtual(EAuVirtualBehaviour behaviour) override;

private:
    const u8* m_data = nullptr;
    u32 m_blockAlign = 0;
};

// ADPCM media in memory, decoded block by block (64 frames) into a buffer of each delivery.
class CAuAdpcmMemorySource : public CAuMediaSource
{
public:
    using CAuMediaSource::CAuMediaSource;
    ~CAuAdpcmMemorySource() override;
    AuResult Prepare() override;
    void FetchFrames(u32 frames, AuSourceBuffer& buffer) override;
    void ReleaseBuffer(AuSourceBuffer& buffer) override;
    AuResult JumpToSourceOffset() override;
    AuResult LeaveVirtual(EAuVirtualBehaviour behaviour) override;

private:
    void PlaceBlockPointer();

    const u8* m_block = nullptr;
    u32 m_dataOffset = 0;
    u32 m_blockAlign = 0;
    u32 m_channels = 0;
    i16* m_decoded = nullptr;
};
} // namespace NZyrEngine
