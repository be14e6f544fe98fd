#pragma once

#include "engine/soundengine/lowerengine/media_format.h"
#include "engine/soundengine/lowerengine/pitch_resampler.h"

namespace NZyrEngine
{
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
    AuResult SkipFrames(u32* frames);
    // Counts one pass at the loop end: 17 on the last pass, else 45.
    AuResult CountLoop(bool isLast);
    // Plays the current pass to the end.
    void EndLooping() { m_loopsRemaining = 1; }
    // The length heard in ms: 0 when looping forever.
    f32 QueryDurationMs() const;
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
