/*
 * Feeds frames to a voice from a file that a stream hands out buffer by buffer. Prepare has to
 * succeed first: it reads the header from the first buffer and works out the byte limits of the
 * data and the loop. FetchFrames uses up the current buffer and calls NextBuffer when it runs dry,
 * which also sends the stream back to the loop start. One stream buffer is held at a time, tracked
 * by m_holding, with m_read and m_left marking its unread part. A unit cut by a buffer's end waits
 * in m_partial. Seeks go through SetStreamPosition, which discards both.
 */
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/adpcm_codec.h"
#include "engine/soundengine/lowerengine/media_source.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace NZyrEngine
{
CAuStreamedMediaSource::~CAuStreamedMediaSource()
{
    DropBuffer();
    for (u8* block : {m_partial, m_scratch, const_cast<u8*>(m_envelope)})
    {
        if (block)
            AU::MemoryMgr::Free(g_auLowerEnginePool, block);
    }
}

// The block is kept and grows on demand. Growing frees the old one without copying, so earlier
// pointers and contents are lost. After a failed allocation the size is 0 and the next call tries
// again.
u8* CAuStreamedMediaSource::Scratch(u32 bytes)
{
    if (m_scratch && m_scratchBytes >= bytes)
        return m_scratch;
    if (m_scratch)
        AU::MemoryMgr::Free(g_auLowerEnginePool, m_scratch);
    m_scratch = static_cast<u8*>(AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, bytes, 16));
    m_scratchBytes = m_scratch ? bytes : 0;
    return m_scratch;
}

// Also forgets a partly gathered unit, because after a jump the next bytes don't continue it.
// m_skip is left alone; SetStreamPosition sets it anew.
void CAuStreamedMediaSource::DropBuffer()
{
    if (m_holding && m_playback && m_playback->stream)
        m_playback->stream->ReleaseBuffer();
    m_holding = false;
    m_left = 0;
    m_partialBytes = 0;
}

AuResult CAuStreamedMediaSource::Prepare()
{
    if (m_started)
        return kAuSuccess;
    CAuMediaStream* stream = m_playback ? m_playback->stream : nullptr;
    if (!stream)
        return kAuFail;
    const u8* data = nullptr;
    u32 size = 0;
    const AuResult got = stream->GetBuffer(&data, &size);
    // m_started is still false here, so a later call starts over.
    if (got == kAuNoDataReady)
        return 63;
    if (got != kAuDataReady && got != kAuNoMoreData)
        return got;
    m_holding = true;
    AuWaveHeader header{};
    AuMediaFormat format{};
    AuFreeMarkerList(&m_markers);
    AuResult result = size ? AuParseWaveHeader(data, size, &header, &m_markers) : kAuFail;
    if (result == kAuSuccess)
        result = ApplyHeader(m_tag, header, &format);
    // The envelope lies in the stream buffer: keep a copy.
    if (result == kAuSuccess && m_envelope)
    {
        // The destructor frees this copy. If it can't be made, m_envelope becomes null, so no
        // pointer into the released stream buffer remains.
        auto* copy = static_cast<u8*>(AU::MemoryMgr::Malloc(g_auLowerEnginePool, m_envelopeSize));
        if (copy)
            std::memcpy(copy, m_envelope, m_envelopeSize);
        m_envelope = copy;
        result = copy ? kAuSuccess : kAuInsufficientMemory;
    }
    if (result != kAuSuccess)
    {
        DropBuffer();
        return result;
    }
    m_blockAlign = format.blockAlign;
    m_channels = format.channels;
    m_dataOffset = header.dataOffset;
    // Added in 64 bits and capped, so a large size in the header can't wrap round to a small end.
    const u64 end = u64{header.dataOffset} + header.dataSize;
    m_dataEnd = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(end);
    const u32 unitFrames = UnitFrames();
    const u64 loopStartByte = m_dataOffset + u64{m_loopStart / unitFrames} * m_blockAlign;
    // m_loopEnd is the last frame of the loop, hence the + 1: with 64 frames a unit, a loop end of
    // 1279 gives 20 blocks. Rounding down to whole units makes a pass end on a unit boundary, so
    // no split unit is carried over the jump back.
    const u64 loopEndByte = m_dataOffset + u64{(m_loopEnd + 1) / unitFrames} * m_blockAlign;
    if (m_loopEnd < m_loopStart || loopEndByte > m_dataEnd)
    {
        DropBuffer();
        return kAuInvalidFile;
    }
    if (m_loopEnd >= m_totalFrames)
    {
        DropBuffer();
        return kAuFail;
    }
    m_loopStartByte = static_cast<u32>(loopStartByte);
    m_loopEndByte = static_cast<u32>(loopEndByte);
    // The first buffer holds the header: the data starts at its offset (possibly in a later buffer).
    m_nextFilePos = size;
    m_filePos = m_dataOffset < size ? m_dataOffset : size;
    m_read = data + m_filePos;
    m_left = size - m_filePos;
    // Non-zero when the header is longer than this buffer: with data at 3000 and a size of 2048,
    // m_filePos is 2048, m_left is 0 and NextBuffer still has 952 bytes to skip.
    m_skip = m_dataOffset - m_filePos;
    const u32 limit = m_loopsRemaining == 1 ? m_dataEnd : m_loopEndByte;
    if (m_filePos + m_left > limit)
        m_left = limit - m_filePos;
    m_position = 0;
    m_started = true;
    return m_playback->seekPending ? JumpToSourceOffset() : kAuSuccess;
}

AuResult CAuStreamedMediaSource::NextBuffer()
{
    if (m_holding)
        m_playback->stream->ReleaseBuffer();
    m_holding = false;
    const u8* data = nullptr;
    u32 size = 0;
    const AuResult got = m_playback->stream->GetBuffer(&data, &size);
    if (got != kAuDataReady && got != kAuNoMoreData)
        return got;
    if (size == 0)
        return kAuFail;
    m_holding = true;
    // The bytes to skip can cover the whole buffer; m_left is then 0 and FetchFrames asks for
    // another one.
    const u32 skip = m_skip < size ? m_skip : size;
    m_skip -= skip;
    m_filePos = m_nextFilePos + skip;
    m_nextFilePos += size;
    m_read = data + skip;
    m_left = size - skip;
    // Cut at the end of the data on the last pass, else at the loop end, where the stream goes back to the loop.
    const u32 limit = m_loopsRemaining == 1 ? m_dataEnd : m_loopEndByte;
    // A buffer that ends exactly at the limit counts too, so the jump is requested before the next
    // GetBuffer.
    if (m_filePos + u64{m_left} >= limit)
    {
        m_left = limit > m_filePos ? limit - m_filePos : 0;
        if (m_loopsRemaining != 1)
        {
            // The stream returns the position it took, which can lie before the one asked for: a
            // loop start of 5000 with 4096 taken leaves 904 bytes to skip. The buffer held now is
            // still read up to m_left; the new position applies from the next GetBuffer.
            const u32 taken = m_playback->stream->SetPosition(m_loopStartByte);
            m_skip = taken <= m_loopStartByte ? m_loopStartByte - taken : 0;
            m_nextFilePos = taken;
        }
    }
    return kAuDataReady;
}

void CAuStreamedMediaSource::FetchFrames(u32 frames, AuSourceBuffer& buffer)
{
    buffer.markers = nullptr;
    buffer.markerCount = 0;
    const u32 unit = m_blockAlign;
    const bool adpcm = m_tag == kAuFormatTagAdpcm;
    const u32 capacity = AuEngine().samplesPerFrame ? AuEngine().samplesPerFrame : 1024;
    if (!m_partial)
        m_partial = static_cast<u8*>(AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, unit, 16));
    i16* decoded = adpcm ? reinterpret_cast<i16*>(Scratch(capacity * m_channels * 2)) : nullptr;
    if (!m_partial || (adpcm && !decoded))
    {
        buffer.validFrames = 0;
        buffer.state = kAuFail;
        return;
    }
    u32 written = 0;
    // The bound ends the call even when buffer after buffer is skipped or too small to complete a
    // unit.
    for (u32 rounds = 0; rounds < 64; ++rounds)
    {
        if (m_left == 0)
        {
            const AuResult next = NextBuffer();
            if (next != kAuDataReady)
            {
                // Frames decoded before the stream ran dry are delivered now; the next call asks
                // the stream again.
                if (written)
                    break;
                buffer.validFrames = 0;
                buffer.state = next == kAuNoMoreData ? kAuFail : next;
                return;
            }
            continue;
        }
        if (m_partialBytes)
        {
            // Join the unit split between buffers.
            const u32 need = unit - m_partialBytes;
            const u32 take = need < m_left ? need : m_left;
            std::memcpy(m_partial + m_partialBytes, m_read, take);
            m_partialBytes += take;
            m_read += take;
            m_left -= take;
            if (m_partialBytes < unit)
                continue;
            m_partialBytes = 0;
            if (!adpcm)
            {
                DeliverFrames(m_partial, 1, buffer);
                return;
            }
            // A unit holds one block per channel. Each channel is decoded to its own place in the
            // interleaved output.
            for (u32 c = 0; c < m_channels; ++c)
                AuAdpcmDecodeBlocks(m_partial + c * kAuAdpcmBlockBytes, decoded + written * m_channels + c, 1, unit,
                                    m_channels);
            written += 64;
            continue;
        }
        if (m_left < unit)
        {
            std::memcpy(m_partial, m_read, m_left);
            m_partialBytes = m_left;
            m_left = 0;
            continue;
        }
        if (!adpcm)
        {
            // Aligned frames are delivered straight from the stream buffer without a copy, so that
            // buffer has to stay held until ReleaseBuffer.
            const u32 n = frames < m_left / unit ? frames : m_left / unit;
            const u8* data = m_read;
            // Misaligned samples (after an odd-sized buffer) are copied to aligned storage.
            if (reinterpret_cast<uintptr_t>(data) % 4 != 0)
            {
                u8* copy = Scratch(n * unit);
                if (!copy)
                {
                    buffer.validFrames = 0;
                    buffer.state = kAuFail;
                    return;
                }
                std::memcpy(copy, data, n * unit);
                data = copy;
            }
            m_read += n * unit;
            m_left -= n * unit;
            // Setting the cut tail aside now brings m_left to 0, which lets ReleaseBuffer give the
            // stream buffer back.
            if (m_left > 0 && m_left < unit)
            {
                std::memcpy(m_partial, m_read, m_left);
                m_partialBytes = m_left;
                m_left = 0;
            }
            DeliverFrames(data, n, buffer);
            return;
        }
        // Whole 64-frame blocks that still fit: a capacity of 1024 with 64 frames written leaves
        // room for 15.
        const u32 room = (capacity - written) / 64;
        const u32 blocks = m_left / unit < room ? m_left / unit : room;
        for (u32 c = 0; c < m_channels; ++c)
            AuAdpcmDecodeBlocks(m_read + c * kAuAdpcmBlockBytes, decoded + written * m_channels + c, blocks, unit,
                                m_channels);
        written += blocks * 64;
        m_read += blocks * unit;
        m_left -= blocks * unit;
        if (m_left > 0 && m_left < unit)
        {
            std::memcpy(m_partial, m_read, m_left);
            m_partialBytes = m_left;
            m_left = 0;
        }
        break;
    }
    DeliverFrames(decoded, written, buffer);
}

void CAuStreamedMediaSource::ReleaseBuffer(AuSourceBuffer& buffer)
{
    CAuMediaSource::ReleaseBuffer(buffer);
    // Comes after the release of the frames, because they may point into the stream buffer.
    // Clearing m_holding keeps NextBuffer and DropBuffer from releasing it a second time.
    if (m_holding && m_left == 0)
    {
        m_playback->stream->ReleaseBuffer();
        m_holding = false;
    }
}

// Goes to the start of the unit that holds frame: with 64-frame units, frame 1000 is in unit 15
// and m_position becomes 960. A frame past the end fails before anything is changed. The loop
// count is left to the caller.
AuResult CAuStreamedMediaSource::SetStreamPosition(u32 frame)
{
    if (frame >= m_totalFrames)
        return kAuFail;
    const u32 unitFrames = UnitFrames();
    const u64 byte = m_dataOffset + u64{frame / unitFrames} * m_blockAlign;
    DropBuffer();
    const u32 taken = m_playback->stream->SetPosition(static_cast<u32>(byte));
    m_skip = taken <= byte ? static_cast<u32>(byte - taken) : 0;
    m_nextFilePos = taken;
    m_position = frame / unitFrames * unitFrames;
    return kAuSuccess;
}

AuResult CAuStreamedMediaSource::JumpToSourceOffset()
{
    if (!m_playback->seekPending)
        return kAuSuccess;
    const u32 frame = ComputeSourceOffsetFrame();
    // The request is cleared before the jump, so a target that the jump refuses isn't tried again.
    m_playback->seekPending = m_playback->seekIsFraction = m_playback->seekSnaps = false;
    if (SetStreamPosition(frame) != kAuSuccess)
        return kAuFail;
    // What is left between the unit's start and the target: 1000 - 960 = 40 frames with 64-frame
    // units.
    m_playback->seekFrames = frame - m_position;
    return kAuSuccess;
}

AuResult CAuStreamedMediaSource::LeaveVirtual(EAuVirtualBehaviour behaviour)
{
    if (behaviour == EAuVirtualBehaviour::FromStart)
    {
        // A restart gets its full number of passes back; the other ways of returning keep the
        // passes that remain.
        m_loopsRemaining = m_playback->loopCount;
        return SetStreamPosition(0);
    }
    if (behaviour == EAuVirtualBehaviour::FromElapsed && m_playback->seekPending)
        return JumpToSourceOffset();
    // FromElapsed ends up here too when no seek is pending. If the old position is refused, the
    // sound goes back to its first frame.
    if (SetStreamPosition(m_position) != kAuSuccess)
        return SetStreamPosition(0);
    return kAuSuccess;
}
} // namespace NZyrEngine
