/*
 * Plays PCM and ADPCM media that lies whole in memory, handing it out in buffers while keeping the
 * position, loop passes and markers. Prepare comes first: it parses the header, writes the output
 * format into the playback record, checks loop and size and applies a pending seek. FetchFrames
 * then cuts each request at the loop end or the end of the media and passes the frames to
 * DeliverFrames, which attaches markers, moves the position and sets the state. While a voice is
 * virtual, SkipFrames moves the same position without data, and LeaveVirtual decides where playing
 * goes on. Media, playback record and source are tied together by plain pointers, so the first two
 * must outlive the source.
 */
#include "engine/soundengine/lowerengine/media_source.h"

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/adpcm_codec.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Folds frame past the loop end back into the loop for count passes: the passes left (0 stays 0) and the frame.
void FoldIntoLoop(u32 loopStart, u32 loopEnd, u16 count, u32* frame, u16* remaining)
{
    *remaining = count;
    // Nothing to fold for a single pass, a frame not yet past the loop end, or a loop whose start
    // isn't before its end; the count is then reported as it came.
    if (count == 1 || *frame <= loopEnd || loopStart >= loopEnd)
        return;
    const u32 length = loopEnd - loopStart + 1;
    // With a loop of 100 to 199 and 3 passes, frame 350 has finished (350 - 100) / 100 = 2 passes:
    // 1 remains and the frame becomes 150.
    const u32 passes = (*frame - loopStart) / length;
    if (count == 0 || passes < count)
    {
        *remaining = count == 0 ? 0 : static_cast<u16>(count - passes);
        *frame = loopStart + (*frame - loopStart) % length;
    }
    else
    {
        *remaining = 1;
        *frame -= length * (count - 1u);
    }
}
} // namespace

CAuMediaSource::CAuMediaSource(AuSourcePlayback* playback)
    : m_playback(playback), m_loopsRemaining(playback ? playback->loopCount : 1)
{
}

CAuMediaSource::~CAuMediaSource() { AuFreeMarkerList(&m_markers); }

void CAuMediaSource::ReleaseBuffer(AuSourceBuffer& buffer)
{
    // Frees the array alone: the labels its entries point to belong to m_markers and may be handed
    // out again on the next pass.
    if (buffer.markers)
        AU::MemoryMgr::Free(g_auLowerEnginePool, buffer.markers);
    buffer.markers = nullptr;
    buffer.markerCount = 0;
}

// Callers must cut n so that it fits 16 bits and doesn't run past the loop end while passes
// remain, because the wrap below goes straight to the loop start and drops any excess.
void CAuMediaSource::DeliverFrames(const void* data, u32 n, AuSourceBuffer& buffer)
{
    buffer.markers = nullptr;
    buffer.markerCount = 0;
    if (n == 0)
    {
        buffer.validFrames = 0;
        buffer.state = kAuNoDataReady;
        return;
    }
    buffer.data = data;
    buffer.validFrames = static_cast<u16>(n);
    buffer.layout = m_playback->format.layout;
    if (m_playback->wantsMarkers && m_markers.count)
    {
        u32 count = 0;
        // The unsigned difference tests both ends of the range at once. With position 1000 and n
        // 512, a marker at 1511 gives 511 and counts, while one at 999 wraps to a huge value and
        // doesn't.
        for (u32 i = 0; i < m_markers.count; ++i)
            count += m_markers.markers[i].position - m_position < n ? 1 : 0;
        auto* array = count ? static_cast<AuBufferMarker*>(
                                  AU::MemoryMgr::Malloc(g_auLowerEnginePool, u64{count} * sizeof(AuBufferMarker)))
                            : nullptr;
        // Without memory the frames still go out, just without their markers.
        if (array)
        {
            u32 at = 0;
            for (u32 i = 0; i < m_markers.count; ++i)
            {
                const AuMediaMarker& marker = m_markers.markers[i];
                if (marker.position - m_position < n)
                    array[at++] = {marker.position - m_position, marker};
            }
            buffer.markers = array;
            buffer.markerCount = count;
        }
    }
    buffer.sampleRate = m_sampleRate;
    // The buffer reports the position of its first frame, so this has to come before the position
    // moves on.
    buffer.position = m_position;
    buffer.totalFrames = m_totalFrames;
    m_position += n;
    // On the last pass the loop end has no effect and playing runs on to the end of the media.
    if (m_loopsRemaining == 1)
        buffer.state = m_position >= m_totalFrames ? CountLoop(true) : kAuDataReady;
    else if (m_position > m_loopEnd)
    {
        m_position = m_loopStart;
        buffer.state = CountLoop(false);
    }
    else
        buffer.state = kAuDataReady;
}

AuResult CAuMediaSource::CountLoop(bool isLast)
{
    // Neither 0 nor 1 is counted down: 0 stands for looping forever, and 1 is already the last
    // pass. Going from 2 to 1 makes the next pass run through to the end.
    if (m_loopsRemaining > 1)
        --m_loopsRemaining;
    return isLast ? kAuNoMoreData : kAuDataReady;
}

AuResult CAuMediaSource::SkipFrames(u32* frames)
{
    const u32 old = m_position;
    // 64 bits keep a large skip from wrapping past the end tests below.
    const u64 next = u64{old} + *frames;
    AuResult result = kAuDataReady;
    if (m_loopsRemaining == 1)
    {
        if (next >= m_totalFrames)
        {
            *frames = m_totalFrames > old ? m_totalFrames - old : 0;
            result = kAuNoMoreData;
        }
        m_position = old + *frames;
    }
    else if (next > m_loopEnd)
    {
        // An endless loop stays at 0; counting it down would wrap to 65535 passes.
        if (m_loopsRemaining != 0)
            --m_loopsRemaining;
        *frames = m_loopEnd - old + 1;
        // A skip stops at the loop end even if more was asked: from 150 with a loop end of 199, a
        // request for 100 frames is cut to 50. The caller learns this from *frames and must ask
        // again for the rest.
        m_position = m_loopStart;
    }
    else
        m_position = static_cast<u32>(next);
    return result;
}

f32 CAuMediaSource::QueryDurationMs() const
{
    const u16 count = m_playback->loopCount;
    if (count == 0 || m_sampleRate == 0)
        return 0.0f;
    // The whole media is heard once and the loop count - 1 times more. With 48000 frames at 48000
    // Hz, a loop of 24000 frames and 3 passes, that is 24000 x 2 + 48000 = 96000 frames, or 2000
    // ms.
    const f64 frames = static_cast<f64>(m_loopEnd - m_loopStart + 1) * (count - 1) + m_totalFrames;
    return static_cast<f32>(frames * 1000.0 / m_sampleRate);
}

// Sets m_loopsRemaining as a side effect but leaves the request itself pending; JumpToSourceOffset
// clears it after this call, since the fields are read here.
u32 CAuMediaSource::ComputeSourceOffsetFrame()
{
    const AuSourcePlayback& play = *m_playback;
    f64 frame = 0.0;
    if (play.seekIsFraction)
    {
        // An endless loop has no duration (QueryDurationMs gives 0), so the fraction is then taken
        // of one run through the media.
        const f64 duration = m_loopsRemaining != 0 ? QueryDurationMs()
                                                   : static_cast<f64>(m_totalFrames) * 1000.0 / m_sampleRate;
        frame = duration * play.seekFraction * m_sampleRate * 0.001;
    }
    else
    {
        const u32 outputRate = AuEngine().sampleRate ? AuEngine().sampleRate : 48000;
        // Converts from the output rate to the media's: 48000 frames at 48000 Hz are frame 44100
        // of 44100 Hz media.
        frame = static_cast<f64>(m_sampleRate) * play.seekFrames / outputRate;
    }
    // Clamped first, because converting a floating-point value outside the range of u32 is
    // undefined.
    u32 result = frame >= 4294967295.0 ? 0xFFFFFFFFu : (frame > 0.0 ? static_cast<u32>(frame) : 0u);
    FoldIntoLoop(m_loopStart, m_loopEnd, play.loopCount, &result, &m_loopsRemaining);
    if (play.seekSnaps && m_markers.count)
    {
        u32 best = m_markers.markers[0].position;
        u64 bestDistance = ~u64{0};
        for (u32 i = 0; i < m_markers.count; ++i)
        {
            const u32 p = m_markers.markers[i].position;
            const u64 distance = p > result ? p - result : result - p;
            // The strict comparison keeps the earlier entry of the list when two markers are
            // equally near.
            if (distance < bestDistance)
            {
                bestDistance = distance;
                best = p;
            }
        }
        u16 remaining = m_loopsRemaining;
        FoldIntoLoop(m_loopStart, m_loopEnd, play.loopCount, &best, &remaining);
        result = best;
    }
    return result;
}

// Returns the negated level minus the reference stored in the chunk. Each point has 6 bytes, a
// 32-bit frame and a 16-bit level, starting at byte 16. Between two points the level is
// interpolated: from 6 at frame 0 to 12 at frame 1000, frame 250 gives 7.5, which with a reference
// of 1 makes -8.5.
f32 CAuMediaSource::QueryEnvelope(u32 lookBack)
{
    if (!m_envelope)
        return 0.0f;
    const u32 points = AuReadLe32(m_envelope + 8);
    if (points == 0)
        return 0.0f;
    f32 reference;
    // Copied bytewise because the chunk can lie at any alignment in the media.
    std::memcpy(&reference, m_envelope + 12, 4);
    const u32 frame = lookBack > m_position ? 0 : m_position - lookBack;
    const auto pointFrame = [&](u32 i) { return AuReadLe32(m_envelope + 16 + i * 6); };
    const auto pointLevel = [&](u32 i) {
        return static_cast<f32>(AuReadLe16(m_envelope + 16 + i * 6 + 4));
    };
    if (frame >= pointFrame(points - 1))
        return -pointLevel(points - 1) - reference;
    // Starts from the segment of the last call, since positions mostly move forward; after a loop
    // or a seek back, the test below restarts from the first point.
    u32 i = m_envelopeIndex < points - 1 ? m_envelopeIndex : 0;
    if (frame < pointFrame(i))
        i = 0;
    while (i + 1 < points - 1 && frame >= pointFrame(i + 1))
        ++i;
    m_envelopeIndex = i;
    const u32 f0 = pointFrame(i);
    const u32 f1 = pointFrame(i + 1);
    // Holds the level before the first point, and avoids a division by zero when two points share
    // a frame.
    if (frame < f0 || f1 <= f0)
        return -pointLevel(i) - reference;
    const f32 t = static_cast<f32>(frame - f0) / static_cast<f32>(f1 - f0);
    return -(pointLevel(i) + (pointLevel(i + 1) - pointLevel(i)) * t) - reference;
}

AuResult CAuMediaSource::ReadMemoryHeader(u16 tag, AuMediaFormat* format, AuWaveHeader* header)
{
    if (!m_playback || !m_playback->media)
        return kAuFail;
    // A repeated call would otherwise lose the earlier list, as the parser overwrites the array
    // pointer.
    AuFreeMarkerList(&m_markers);
    if (AuParseWaveHeader(m_playback->media, m_playback->mediaSize, header, &m_markers) != kAuSuccess)
        return kAuInvalidFile;
    return ApplyHeader(tag, *header, format);
}

AuResult CAuMediaSource::ApplyHeader(u16 tag, const AuWaveHeader& header, AuMediaFormat* format)
{
    if (AuReadMediaFormat(header.format, header.formatSize, tag, format) != kAuSuccess)
        return kAuInvalidFile;
    m_sampleRate = format->sampleRate;
    const u32 bits = tag == kAuFormatTagAdpcm ? 16u : format->bitsPerSample;
    // The record describes the frames handed out, not the stored ones: ADPCM leaves as 16-bit
    // samples, so a frame is 2 bytes per channel whatever the block align.
    const u32 frameBytes = tag == kAuFormatTagAdpcm ? 2u * format->channels : format->blockAlign;
    // Packs both numbers into one value, the sample bits in the low 6 bits and the frame bytes
    // above: 16-bit stereo gives 16 | (4 << 6) = 272.
    m_playback->format = {format->sampleRate, AuMediaLayout(*format), bits | (frameBytes << 6)};
    m_envelope = header.envelope;
    m_envelopeSize = header.envelopeSize;
    const u64 total = AuMediaTotalFrames(*format, header.dataSize);
    m_totalFrames = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(total);
    m_loopStart = header.loopStart;
    m_loopEnd = header.loopEnd;
    // A loop end of 0 means the header named no loop, so the whole media repeats; with a single
    // pass the header's loop end is ignored. Zero total frames wrap this to the largest value, but
    // CheckLoopAndSize tests the total for 0 first.
    if (m_loopEnd == 0 || m_playback->loopCount == 1)
        m_loopEnd = m_totalFrames - 1;
    return kAuSuccess;
}

AuResult CAuMediaSource::CheckLoopAndSize(const AuWaveHeader& header) const
{
    // The data must end exactly where the media ends. This catches a data chunk that claims more
    // than is in memory, which the parser lets through; the 64-bit sum can't wrap around to a
    // match.
    if (m_totalFrames == 0 || m_loopEnd < m_loopStart || m_loopEnd >= m_totalFrames ||
        u64{m_playback->mediaSize} != u64{header.dataOffset} + header.dataSize)
        return kAuFail;
    return kAuSuccess;
}

AuResult CAuPcmMemorySource::Prepare()
{
    AuMediaFormat format{};
    AuWaveHeader header{};
    const AuResult read = ReadMemoryHeader(kAuFormatTagPcm, &format, &header);
    if (read != kAuSuccess)
        return read;
    // 32-bit media is read as planar floats: only one channel lays out the same either way.
    if (format.bitsPerSample == 32 && format.channels != 1)
        return kAuInvalidFile;
    m_blockAlign = format.blockAlign;
    m_data = m_playback->media + header.dataOffset;
    // Must pass before a seek or a fetch, since both compute with the loop and the total.
    if (CheckLoopAndSize(header) != kAuSuccess)
        return kAuFail;
    m_position = 0;
    return m_playback->seekPending ? JumpToSourceOffset() : kAuSuccess;
}

void CAuPcmMemorySource::FetchFrames(u32 frames, AuSourceBuffer& buffer)
{
    // Stopping at the loop end while passes remain keeps a delivery from straddling the jump: at
    // position 150 with a loop end of 199, a request for 512 yields 50 frames.
    const u32 end = m_loopsRemaining == 1 ? m_totalFrames : m_loopEnd + 1;
    const u32 left = end > m_position ? end - m_position : 0;
    const u32 n = frames < left ? frames : left;
    // validFrames has 16 bits, so a longer run is cut to 65535 and the next call continues from
    // there.
    DeliverFrames(m_data + u64{m_position} * m_blockAlign, n > 0xFFFF ? 0xFFFF : n, buffer);
}

AuResult CAuPcmMemorySource::JumpToSourceOffset()
{
    if (!m_playback->seekPending)
        return kAuSuccess;
    m_position = ComputeSourceOffsetFrame();
    m_playback->seekPending = m_playback->seekIsFraction = m_playback->seekSnaps = false;
    // PCM can start on any frame, so nothing is left for the pipeline to skip.
    m_playback->seekFrames = 0;
    return m_position < m_totalFrames ? kAuSuccess : kAuFail;
}

// Resume, or elapsed time without a pending seek, keeps the position that SkipFrames reached.
AuResult CAuPcmMemorySource::LeaveVirtual(EAuVirtualBehaviour behaviour)
{
    if (behaviour == EAuVirtualBehaviour::FromStart)
    {
        m_position = 0;
        m_loopsRemaining = m_playback->loopCount;
    }
    else if (behaviour == EAuVirtualBehaviour::FromElapsed && m_playback->seekPending)
        return JumpToSourceOffset();
    return kAuSuccess;
}

CAuAdpcmMemorySource::~CAuAdpcmMemorySource()
{
    if (m_decoded)
        AU::MemoryMgr::Free(g_auLowerEnginePool, m_decoded);
}

void CAuAdpcmMemorySource::PlaceBlockPointer()
{
    // Whole blocks only: position 640 in stereo is block 10, so 10 x 72 = 720 bytes into the data.
    // It must be called whenever m_position changes other than by decoding.
    m_block = m_playback->media + m_dataOffset + u64{m_position / kAuAdpcmBlockFrames} * m_blockAlign;
}

AuResult CAuAdpcmMemorySource::Prepare()
{
    AuMediaFormat format{};
    AuWaveHeader header{};
    const AuResult read = ReadMemoryHeader(kAuFormatTagAdpcm, &format, &header);
    if (read != kAuSuccess)
        return read;
    m_blockAlign = format.blockAlign;
    m_channels = format.channels;
    // The block pointer is placed only after this check, when the data is known to lie inside the
    // media.
    if (CheckLoopAndSize(header) != kAuSuccess)
        return kAuFail;
    m_position = 0;
    m_dataOffset = header.dataOffset;
    m_block = m_playback->media + header.dataOffset;
    return m_playback->seekPending ? JumpToSourceOffset() : kAuSuccess;
}

void CAuAdpcmMemorySource::FetchFrames(u32 frames, AuSourceBuffer& buffer)
{
    const u32 capacity = AuEngine().samplesPerFrame ? AuEngine().samplesPerFrame : 1024;
    const u32 end = m_loopsRemaining == 1 ? m_totalFrames : m_loopEnd + 1;
    const u32 left = end > m_position ? end - m_position : 0;
    u32 n = frames < left ? frames : left;
    // Only whole blocks are decoded, so the count is rounded down: 1000 frames become 960.
    n = (n < capacity ? n : capacity) / kAuAdpcmBlockFrames * kAuAdpcmBlockFrames;
    if (n == 0)
    {
        DeliverFrames(nullptr, 0, buffer);
        return;
    }
    // Allocated on the first delivery and reused by the later ones, so each fetch overwrites the
    // samples of the one before.
    if (!m_decoded)
        m_decoded = static_cast<i16*>(
            AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, u64{capacity} * m_channels * sizeof(i16), 16));
    if (!m_decoded)
    {
        buffer.validFrames = 0;
        buffer.state = kAuFail;
        return;
    }
    const u32 blocks = n / kAuAdpcmBlockFrames;
    // One call per channel: its bytes start c sub-blocks into each block, and its samples go to
    // every m_channels-th place from c, which interleaves the output.
    for (u32 c = 0; c < m_channels; ++c)
        AuAdpcmDecodeBlocks(m_block + c * kAuAdpcmBlockBytes, m_decoded + c, blocks, m_blockAlign, m_channels);
    m_block += u64{blocks} * m_blockAlign;
    // Noted before DeliverFrames, which may send the position back to the loop start; the
    // comparison afterwards detects that.
    const u32 next = m_position + n;
    DeliverFrames(m_decoded, n, buffer);
    // Back at the loop start: the block pointer follows.
    if (m_position != next)
        PlaceBlockPointer();
}

// The decoded samples stay allocated for the next delivery; the destructor frees them.
void CAuAdpcmMemorySource::ReleaseBuffer(AuSourceBuffer& buffer) { CAuMediaSource::ReleaseBuffer(buffer); }

AuResult CAuAdpcmMemorySource::JumpToSourceOffset()
{
    if (!m_playback->seekPending)
        return kAuSuccess;
    const u32 frame = ComputeSourceOffsetFrame();
    // Decoding can only start at a block, so the rest is left in seekFrames: frame 1000 starts at
    // 960 and leaves 40 to skip.
    m_position = frame / kAuAdpcmBlockFrames * kAuAdpcmBlockFrames;
    m_playback->seekFrames = frame % kAuAdpcmBlockFrames;
    m_playback->seekPending = m_playback->seekIsFraction = m_playback->seekSnaps = false;
    // Checked before the pointer is placed, so that it isn't set past the data.
    if (m_position >= m_totalFrames)
        return kAuFail;
    PlaceBlockPointer();
    return kAuSuccess;
}

AuResult CAuAdpcmMemorySource::LeaveVirtual(EAuVirtualBehaviour behaviour)
{
    if (behaviour == EAuVirtualBehaviour::FromStart)
    {
        m_position = 0;
        m_loopsRemaining = m_playback->loopCount;
    }
    else if (behaviour == EAuVirtualBehaviour::FromElapsed && m_playback->seekPending)
        return JumpToSourceOffset();
    // Needed for resuming too: SkipFrames moved the position while virtual but not the block
    // pointer.
    PlaceBlockPointer();
    return kAuSuccess;
}
} // namespace NZyrEngine
