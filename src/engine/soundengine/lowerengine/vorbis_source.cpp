/*
 * Plays Vorbis media from memory or from a stream: Prepare reads the header and set-up, then each
 * FetchFrames decodes packets until one gives frames and passes them to DeliverFrames. Positions
 * are byte offsets into the data chunk, which begins with the seek table and the set-up. Seeks,
 * loop wraps and restarts go through StartAt, which moves the read position and resets the decoder
 * together. The stream source can run dry at any byte, so it keeps its progress in a state and
 * byte counts, and the next call goes on from there.
 */
#include "engine/soundengine/lowerengine/vorbis_source.h"

#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace NZyrEngine
{
namespace
{
u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
// The top byte is widened to u32 first, because 128 or more shifted left by 24 doesn't fit a
// signed int.
u32 Le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
} // namespace

// Where either Vorbis source starts again on leaving the virtual state: from the start, at its pending seek, or at
// the seek point before its position with the frames between skipped (from the start without one).
struct SAuVorbisRestart
{
    // Serves both sources through members of the same names. The source must be prepared, and the
    // callers deal with Resume before coming here.
    template <class TSource>
    static AuResult LeaveVirtual(TSource& source, EAuVirtualBehaviour behaviour, const u8* seekTable)
    {
        if (behaviour == EAuVirtualBehaviour::FromStart)
        {
            // Starting over also gives back the full loop count. A pending seek is neither used
            // nor cleared on this path.
            source.m_loopsRemaining = source.m_playback->loopCount;
            source.StartAt(source.m_extension.firstAudioOffset, 0, 0);
            return kAuSuccess;
        }
        // A seek requested while virtual takes precedence over the position reached so far.
        if (source.m_playback->seekPending)
            return source.JumpToSourceOffset();
        u32 frame = 0, offset = source.m_extension.firstAudioOffset;
        const u32 wanted = source.m_position;
        if (!AuVorbisSeekPoint(seekTable, source.m_extension, wanted, &frame, &offset))
        {
            source.StartAt(source.m_extension.firstAudioOffset, 0, 0);
            return kAuSuccess;
        }
        // For position 5000 and a seek point at frame 4096, decoding starts at 4096 and the first
        // 904 frames are dropped.
        source.StartAt(offset, wanted, wanted - frame);
        return kAuSuccess;
    }
};

// Reads as far as f[65], so f must have at least 66 bytes; bytes 52 to 55 are passed over. The
// values are assigned by position, so their order here must match the members of
// AuVorbisExtension.
AuVorbisExtension AuReadVorbisExtension(const u8* f)
{
    return {Le32(f + 24), Le32(f + 28), Le32(f + 32), Le16(f + 36), Le16(f + 38), Le32(f + 40), Le32(f + 44),
            Le16(f + 48), Le16(f + 50), Le32(f + 56), Le32(f + 60), f[64],        f[65]};
}

// Finds the last seek point at or before target. Each entry is two u16 steps, frames and bytes,
// added to the entry before: with entries (1024, 300) and (2048, 500), target 2000 gives frame
// 1024 and byte 300 after the table, and target 3072 gives frame 3072 and byte 800. A target
// before the first entry gives the start of the audio.
bool AuVorbisSeekPoint(const u8* table, const AuVorbisExtension& e, u32 target, u32* frame, u32* offset)
{
    *frame = 0;
    *offset = e.firstAudioOffset;
    // The start needs no table, so a file without one can still go back to frame 0.
    if (target == 0)
        return true;
    if (e.seekTableSize < 4)
        return false;
    u32 f = 0, b = 0;
    // The bound leaves out a tail too short for a whole entry.
    for (u32 i = 0; i + 4 <= e.seekTableSize; i += 4)
    {
        f += Le16(table + i);
        b += Le16(table + i + 2);
        if (target < f)
            break;
        *frame = f;
        *offset = e.seekTableSize + b;
    }
    return true;
}

CAuVorbisMemorySource::~CAuVorbisMemorySource()
{
    // The decoder works from the set-up, so it lets go before the release, which may free the
    // set-up's arena.
    m_decoder.Term();
    if (m_setup)
        AuVorbisSetupCache::Release(m_extension.setupId);
    if (m_output)
        AU::MemoryMgr::Free(g_auLowerEnginePool, m_output);
}

AuResult CAuVorbisMemorySource::Prepare()
{
    if (!m_playback || !m_playback->media)
        return kAuFail;
    AuWaveHeader header{};
    // Markers of an earlier parse are freed before the list is filled again.
    AuFreeMarkerList(&m_markers);
    const AuResult parsed = AuParseWaveHeader(m_playback->media, m_playback->mediaSize, &header, &m_markers);
    if (parsed != kAuSuccess)
        return parsed;
    AuMediaFormat format{};
    if (AuReadMediaFormat(header.format, header.formatSize, kAuFormatTagVorbis, &format) != kAuSuccess)
        return kAuInvalidFile;
    m_extension = AuReadVorbisExtension(header.format);
    m_sampleRate = format.sampleRate;
    m_channelMask = format.channelMask;
    // For two channels the last word is 32 | (8 << 6) = 544.
    m_playback->format = {format.sampleRate, AuMediaLayout(format), 32u | ((4u * format.channels) << 6)};
    m_envelope = header.envelope;
    m_envelopeSize = header.envelopeSize;
    m_totalFrames = m_extension.totalFrames;
    m_loopStart = header.loopStart;
    // A loop end of 0 means the last frame; loop ends are inclusive. With no frames at all the
    // subtraction wraps, which the zero test below refuses before the value is used.
    m_loopEnd = header.loopEnd ? header.loopEnd : m_totalFrames - 1;
    const u64 setupAt = u64{m_extension.seekTableSize};
    // The sums are made in 64 bits so that large header values can't wrap past the comparisons.
    // The data chunk has to end exactly where the media ends, and must have room for the two bytes
    // of the set-up's length.
    if (m_totalFrames == 0 || m_loopEnd < m_loopStart || m_loopEnd >= m_totalFrames ||
        u64{m_playback->mediaSize} != u64{header.dataOffset} + header.dataSize || setupAt + 2 > header.dataSize ||
        m_extension.firstAudioOffset > header.dataSize || m_extension.seekTableSize + u64{m_extension.loopEndOffset} > header.dataSize)
        return kAuFail;
    m_data = m_playback->media + header.dataOffset;
    m_dataSize = header.dataSize;
    const u32 setupBytes = Le16(m_data + setupAt);
    if (setupAt + 2 + setupBytes > header.dataSize)
        return kAuFail;
    // Taken only once: a repeated Prepare would otherwise add a user that the destructor's single
    // release doesn't remove.
    if (!m_setup)
        m_setup = AuVorbisSetupCache::Acquire(m_extension.setupId, m_extension.setupSize, m_data + setupAt + 2,
                                               setupBytes, format.channels, m_extension.shortLog2,
                                               m_extension.longLog2);
    // The cache goes by id alone, so a set-up first decoded for another file may have a different
    // channel count, which is refused here.
    if (!m_setup || m_setup->channels != format.channels || m_decoder.Init(m_setup, m_channelMask) != kAuSuccess)
        return kAuFail;
    if (!m_output)
    {
        // The most one packet can give: two long blocks in a row make long / 4 + long / 4 frames,
        // so 1024 for a long block of 2048.
        m_outputFrames = m_setup->longBlock / 2;
        m_output = static_cast<f32*>(AU::MemoryMgr::MallocAligned(
            g_auLowerEnginePool, u64{m_outputFrames} * format.channels * sizeof(f32), 16));
        if (!m_output)
            return kAuInsufficientMemory;
    }
    m_loopsRemaining = m_playback->loopCount;
    if (m_playback->seekPending)
        return JumpToSourceOffset();
    StartAt(m_extension.firstAudioOffset, 0, 0);
    return kAuSuccess;
}

// frame is the position reported for the first frame delivered; skip counts the decoded frames
// dropped before it.
void CAuVorbisMemorySource::StartAt(u32 offset, u32 frame, u32 skip)
{
    m_packet = m_data + offset;
    m_position = frame;
    m_decoder.Reset(skip, RegionTrim());
}

// Delivers what one packet yields, whatever number of frames is asked for.
void CAuVorbisMemorySource::FetchFrames(u32 /*frames*/, AuSourceBuffer& buffer)
{
    // The packets up to the end of the file on the last pass, else to the end of the loop.
    const u8* end = m_loopsRemaining == 1 ? m_data + m_dataSize
                                          : m_data + m_extension.seekTableSize + m_extension.loopEndOffset;
    // A packet pointer already at or past the end gives 0 instead of a wrapped difference.
    const u32 available = end > m_packet ? static_cast<u32>(end - m_packet) : 0;
    m_decoder.Decode(m_extension.maxPacket, m_packet, available, true);
    if (m_decoder.Status() == kAuFail)
    {
        buffer.validFrames = 0;
        buffer.state = kAuFail;
        return;
    }
    // This can cover more than one packet, since the one that primes the overlap gives no frames.
    m_packet += m_decoder.Consumed();
    // Planes laid out validFrames apart, as the pipeline reads planar floats.
    const u32 n = m_decoder.Frames() < m_outputFrames ? m_decoder.Frames() : m_outputFrames;
    // The decoder's planes lie a fixed stride apart, so each is copied on its own: with 576
    // frames, channel 1 starts at m_output + 576.
    for (u32 c = 0; c < m_decoder.Channels(); ++c)
        std::memcpy(m_output + u64{c} * n, m_decoder.Plane(c), n * sizeof(f32));
    const bool regionDone = m_decoder.Status() == kAuNoMoreData;
    const bool looping = m_loopsRemaining != 1;
    // Noted before DeliverFrames moves the position: if it isn't larger afterwards, the loop end
    // was reached. The test needs n > 0, since a delivery of no frames leaves the position in
    // place without a wrap.
    const u32 before = m_position;
    DeliverFrames(m_output, n, buffer);
    if (looping && n > 0 && m_position <= before)
    {
        // Wrapped at the loop end: the loop's first packet, dropping its frames before the loop start.
        StartAt(m_extension.seekTableSize + m_extension.loopStartOffset, m_loopStart, m_extension.loopStartSkip);
    }
    else if (looping && regionDone)
    {
        // The pass's packets ended short of the loop end: go round all the same.
        m_position = m_loopStart;
        // No wrap took place in the delivery, so the finished pass is counted here, and the
        // outcome replaces the buffer's state.
        buffer.state = CountLoop(false);
        StartAt(m_extension.seekTableSize + m_extension.loopStartOffset, m_loopStart, m_extension.loopStartSkip);
    }
    else if (!looping && regionDone)
        buffer.state = kAuNoMoreData;
}

AuResult CAuVorbisMemorySource::JumpToSourceOffset()
{
    if (!m_playback->seekPending)
        return kAuSuccess;
    // The frame is worked out while the request is still in place. The request is then cleared
    // before the checks, so a seek that fails is used up and not tried again.
    const u32 wanted = ComputeSourceOffsetFrame();
    m_playback->seekPending = m_playback->seekIsFraction = m_playback->seekSnaps = false;
    m_playback->seekFrames = 0;
    u32 frame = 0, offset = 0;
    if (wanted >= m_totalFrames || !AuVorbisSeekPoint(m_data, m_extension, wanted, &frame, &offset) ||
        offset > m_dataSize)
        return kAuFail;
    // The frames between the seek point and the wanted frame are skipped here.
    StartAt(offset, wanted, wanted - frame);
    return kAuSuccess;
}

AuResult CAuVorbisMemorySource::LeaveVirtual(EAuVirtualBehaviour behaviour)
{
    // Decoder, overlap and packet position are still as they were left, so the next fetch simply
    // goes on.
    if (behaviour == EAuVirtualBehaviour::Resume)
        return kAuSuccess;
    return SAuVorbisRestart::LeaveVirtual(*this, behaviour, m_data);
}

void CAuVorbisMemorySource::EndLooping()
{
    CAuMediaSource::EndLooping();
    // Playback runs on without a reset, so the trim given at the last StartAt has to be replaced
    // separately.
    m_decoder.SetEndTrim(m_extension.fileEndTrim);
}

CAuVorbisStreamSource::~CAuVorbisStreamSource()
{
    m_decoder.Term();
    if (m_setup)
        AuVorbisSetupCache::Release(m_extension.setupId);
    // Gives a held buffer back to the stream, so the playback and its stream must still exist when
    // the source is destroyed.
    DropBuffer();
    for (void* block : {static_cast<void*>(m_seekTable), static_cast<void*>(m_packet), static_cast<void*>(m_output)})
        if (block)
            AU::MemoryMgr::Free(g_auLowerEnginePool, block);
}

// The holding flag keeps one buffer from being released twice. m_left goes to 0 because m_read
// pointed into that buffer.
void CAuVorbisStreamSource::DropBuffer()
{
    if (m_holding && m_playback && m_playback->stream)
        m_playback->stream->ReleaseBuffer();
    m_holding = false;
    m_left = 0;
}

// Copies stream bytes to dst until *have reaches want, across as many buffers as it takes. The
// count belongs to the caller, so after kAuNoDataReady the same call continues: of 100 bytes, 60
// may arrive now and 40 next time. A want of 0 succeeds without touching dst or the stream.
AuResult CAuVorbisStreamSource::Gather(u8* dst, u32 want, u32* have)
{
    while (*have < want)
    {
        if (m_left == 0)
        {
            // The flag is set when the last buffer arrives, but counts only once that buffer's
            // bytes are used up.
            if (m_fileEnded)
                return kAuNoMoreData;
            DropBuffer();
            const u8* data = nullptr;
            u32 size = 0;
            const AuResult got = m_playback->stream->GetBuffer(&data, &size);
            if (got == kAuNoDataReady)
                return kAuNoDataReady;
            // The last buffer comes with kAuNoMoreData and still carries data, so this isn't an
            // error.
            if (got != kAuDataReady && got != kAuNoMoreData)
                return got;
            m_holding = true;
            m_fileEnded = got == kAuNoMoreData;
            // A skip may outlast a buffer: 5000 bytes with buffers of 4096 use up the first and
            // leave 904 for the next.
            const u32 skip = m_skip < size ? m_skip : size;
            m_skip -= skip;
            m_read = data + skip;
            m_left = size - skip;
            continue;
        }
        const u32 n = m_left < want - *have ? m_left : want - *have;
        std::memcpy(dst + *have, m_read, n);
        m_read += n;
        m_left -= n;
        // Counts copied bytes only. Skipped ones lie before the position StartAt has already put
        // in m_at.
        m_at += n;
        *have += n;
    }
    return kAuDataReady;
}

// Can be called repeatedly: while the stream has nothing ready it returns 63, and the next call
// resumes at the stage reached.
AuResult CAuVorbisStreamSource::Prepare()
{
    if (m_state == EHeader::Ready)
        return kAuSuccess;
    CAuMediaStream* stream = m_playback ? m_playback->stream : nullptr;
    if (!stream)
        return kAuFail;
    if (m_state == EHeader::None)
    {
        const u8* data = nullptr;
        u32 size = 0;
        const AuResult got = stream->GetBuffer(&data, &size);
        if (got == kAuNoDataReady)
            return 63;
        if (got != kAuDataReady && got != kAuNoMoreData)
            return got;
        // From here on the buffer is held: a failure below drops it, and success leaves it to
        // Gather, which reads the rest of it.
        m_holding = true;
        m_fileEnded = got == kAuNoMoreData;
        AuWaveHeader header{};
        AuFreeMarkerList(&m_markers);
        // The whole header must lie in the first buffer.
        const AuResult parsed = size ? AuParseWaveHeader(data, size, &header, &m_markers) : kAuFail;
        AuMediaFormat format{};
        AuResult result = parsed;
        if (result == kAuSuccess &&
            AuReadMediaFormat(header.format, header.formatSize, kAuFormatTagVorbis, &format) != kAuSuccess)
            result = kAuInvalidFile;
        if (result == kAuSuccess)
        {
            // What is needed later is stored in members, because the header is local and the
            // buffer goes back to the stream once it is read.
            m_extension = AuReadVorbisExtension(header.format);
            m_sampleRate = format.sampleRate;
            m_channels = format.channels;
            m_channelMask = format.channelMask;
            m_playback->format = {format.sampleRate, AuMediaLayout(format), 32u | ((4u * format.channels) << 6)};
            m_totalFrames = m_extension.totalFrames;
            m_loopStart = header.loopStart;
            m_loopEnd = header.loopEnd ? header.loopEnd : m_totalFrames - 1;
            m_dataOffset = header.dataOffset;
            m_dataSize = header.dataSize;
            if (m_totalFrames == 0 || m_loopEnd < m_loopStart || m_loopEnd >= m_totalFrames ||
                u64{m_extension.seekTableSize} + 2 > m_dataSize || m_extension.firstAudioOffset > m_dataSize ||
                u64{m_extension.seekTableSize} + m_extension.loopEndOffset > m_dataSize)
                result = kAuFail;
        }
        // Without a seek table the pointer stays null, and the later Gather of 0 bytes doesn't use
        // it.
        if (result == kAuSuccess && m_extension.seekTableSize)
        {
            m_seekTable = static_cast<u8*>(AU::MemoryMgr::Malloc(g_auLowerEnginePool, m_extension.seekTableSize));
            result = m_seekTable ? kAuSuccess : kAuInsufficientMemory;
        }
        if (result != kAuSuccess)
        {
            DropBuffer();
            return result;
        }
        // The data starts in this buffer or in a later one.
        m_at = 0;
        // With a header of 300 bytes in a buffer of 4096, 3796 bytes of data are at hand already.
        // If the header fills the buffer or the data starts later, the distance is left to Gather
        // as a skip.
        if (m_dataOffset < size)
        {
            m_read = data + m_dataOffset;
            m_left = size - m_dataOffset;
        }
        else
        {
            m_left = 0;
            m_skip = m_dataOffset - size;
        }
        m_seekHave = 0;
        m_packetHave = 0;
        m_state = EHeader::SeekTable;
    }
    const AuResult rest = ReadRest();
    return rest == kAuNoDataReady ? 63 : rest;
}

// Each stage runs into the next when its bytes are complete, and returns early when the stream has
// none ready. A file that ends in here is a failure, not the end of a sound.
AuResult CAuVorbisStreamSource::ReadRest()
{
    if (m_state == EHeader::SeekTable)
    {
        const AuResult r = Gather(m_seekTable, m_extension.seekTableSize, &m_seekHave);
        if (r != kAuDataReady)
            return r == kAuNoDataReady ? r : kAuFail;
        m_state = EHeader::Setup;
    }
    if (m_state == EHeader::Setup)
    {
        // The set-up's length, then the set-up itself in a buffer of its size.
        if (!m_packet)
        {
            // The length goes to its own array first, since the buffer can't be sized without it.
            // A null m_packet marks this step as unfinished.
            const AuResult r = Gather(m_setupLength, 2, &m_packetHave);
            if (r != kAuDataReady)
                return r == kAuNoDataReady ? r : kAuFail;
            const u32 length = m_setupLength[0] | (m_setupLength[1] << 8);
            m_packet = static_cast<u8*>(AU::MemoryMgr::Malloc(g_auLowerEnginePool, 2u + length));
            if (!m_packet)
                return kAuInsufficientMemory;
            // m_packetHave is already 2, so the buffer must begin with these bytes for Gather to
            // carry on at byte 2.
            m_packet[0] = m_setupLength[0];
            m_packet[1] = m_setupLength[1];
        }
        const u32 length = m_setupLength[0] | (m_setupLength[1] << 8);
        const AuResult r = Gather(m_packet, 2 + length, &m_packetHave);
        if (r != kAuDataReady)
            return r == kAuNoDataReady ? r : kAuFail;
        m_setup = AuVorbisSetupCache::Acquire(m_extension.setupId, m_extension.setupSize, m_packet + 2, length,
                                               m_channels, m_extension.shortLog2, m_extension.longLog2);
        // The decoded set-up lies in its own arena, so the packet can go. The same pointer then
        // takes the buffer for audio packets: two length bytes and the largest packet.
        AU::MemoryMgr::Free(g_auLowerEnginePool, m_packet);
        m_packet = nullptr;
        m_packetHave = 0;
        if (!m_setup || m_setup->channels != m_channels || m_decoder.Init(m_setup, m_channelMask) != kAuSuccess)
            return kAuFail;
        m_outputFrames = m_setup->longBlock / 2;
        m_output = static_cast<f32*>(
            AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, u64{m_outputFrames} * m_channels * sizeof(f32), 16));
        m_packet = static_cast<u8*>(AU::MemoryMgr::Malloc(g_auLowerEnginePool, 2u + m_extension.maxPacket));
        if (!m_output || !m_packet)
            return kAuInsufficientMemory;
        // Set before the jump, because JumpToSourceOffset fails in any other state.
        m_state = EHeader::Ready;
        m_loopsRemaining = m_playback->loopCount;
        if (m_playback->seekPending)
            return JumpToSourceOffset();
        // If the first audio packet comes right after the set-up, the buffer in hand is kept and
        // the stream isn't repositioned.
        if (m_at != m_extension.firstAudioOffset)
            StartAt(m_extension.firstAudioOffset, 0, 0);
        else
        {
            m_position = 0;
            m_decoder.Reset(0, RegionTrim());
        }
    }
    return kAuSuccess;
}

void CAuVorbisStreamSource::StartAt(u32 dataOffset, u32 frame, u32 skip)
{
    DropBuffer();
    const u32 wanted = m_dataOffset + dataOffset;
    const u32 taken = m_playback->stream->SetPosition(wanted);
    // The stream may settle on an earlier position than asked: 8192 for a wanted 10000 leaves 1808
    // bytes for Gather to skip.
    m_skip = taken <= wanted ? wanted - taken : 0;
    m_at = dataOffset;
    // Without this, a loop back after the last buffer would stop in Gather with kAuNoMoreData.
    // Likewise the bytes of a half-read packet are forgotten, so they don't get joined to the new
    // one.
    m_fileEnded = false;
    m_packetHave = 0;
    m_position = frame;
    m_decoder.Reset(skip, RegionTrim());
}

void CAuVorbisStreamSource::FetchFrames(u32 /*frames*/, AuSourceBuffer& buffer)
{
    // The early returns below don't reach DeliverFrames, so the buffer is emptied first.
    buffer.validFrames = 0;
    buffer.markers = nullptr;
    buffer.markerCount = 0;
    if (m_state != EHeader::Ready)
    {
        buffer.state = kAuNoDataReady;
        return;
    }
    // Goes round again after a packet that gives no frames, such as the first one after a reset.
    for (;;)
    {
        // One whole packet: its length, then its bytes.
        AuResult r = m_packetHave < 2 ? Gather(m_packet, 2, &m_packetHave) : kAuDataReady;
        const u32 length = m_packetHave >= 2 ? (m_packet[0] | (m_packet[1] << 8)) : 0;
        // The length is tested before the bytes are gathered, because m_packet has room for
        // maxPacket bytes after the length and no more.
        if (r == kAuDataReady && length > m_extension.maxPacket)
            r = kAuFail;
        // The wanted size includes the two length bytes. If the stream runs dry here, the next
        // call finds m_packetHave at 2 or more and goes straight on with the bytes.
        if (r == kAuDataReady)
            r = Gather(m_packet, 2 + length, &m_packetHave);
        if (r != kAuDataReady)
        {
            // Nothing ready yet (46), or the file ended early: the end of the sound.
            buffer.state = r == kAuNoMoreData ? kAuNoMoreData : (r == kAuNoDataReady ? kAuNoDataReady : kAuFail);
            return;
        }
        // With the packet complete, m_at is the offset of the next one, so reaching the region's
        // end makes this the last.
        const bool last = m_at >= RegionEnd();
        m_decoder.Decode(m_extension.maxPacket, m_packet, 2 + length, last);
        m_packetHave = 0;
        if (m_decoder.Status() == kAuFail)
        {
            buffer.state = kAuFail;
            return;
        }
        // A last packet without frames isn't passed over, since the loop or the end of the sound
        // still has to be handled below.
        if (m_decoder.Frames() == 0 && !last)
            continue;
        const u32 n = m_decoder.Frames() < m_outputFrames ? m_decoder.Frames() : m_outputFrames;
        for (u32 c = 0; c < m_decoder.Channels(); ++c)
            std::memcpy(m_output + u64{c} * n, m_decoder.Plane(c), n * sizeof(f32));
        const bool looping = m_loopsRemaining != 1;
        // As in the memory source, a position that hasn't grown after a delivery of frames shows a
        // wrap.
        const u32 before = m_position;
        DeliverFrames(m_output, n, buffer);
        if (looping && n > 0 && m_position <= before)
            StartAt(m_extension.seekTableSize + m_extension.loopStartOffset, m_loopStart, m_extension.loopStartSkip);
        else if (looping && last)
        {
            m_position = m_loopStart;
            buffer.state = CountLoop(false);
            StartAt(m_extension.seekTableSize + m_extension.loopStartOffset, m_loopStart, m_extension.loopStartSkip);
        }
        else if (!looping && last)
            buffer.state = kAuNoMoreData;
        return;
    }
}

AuResult CAuVorbisStreamSource::JumpToSourceOffset()
{
    if (!m_playback->seekPending)
        return kAuSuccess;
    const u32 wanted = ComputeSourceOffsetFrame();
    m_playback->seekPending = m_playback->seekIsFraction = m_playback->seekSnaps = false;
    m_playback->seekFrames = 0;
    u32 frame = 0, offset = 0;
    if (m_state != EHeader::Ready || wanted >= m_totalFrames ||
        !AuVorbisSeekPoint(m_seekTable, m_extension, wanted, &frame, &offset) || offset > m_dataSize)
        return kAuFail;
    StartAt(offset, wanted, wanted - frame);
    return kAuSuccess;
}

AuResult CAuVorbisStreamSource::LeaveVirtual(EAuVirtualBehaviour behaviour)
{
    // Before the header is complete there is nothing to restart: ReadRest itself begins at the
    // pending seek or the first packet.
    if (behaviour == EAuVirtualBehaviour::Resume || m_state != EHeader::Ready)
        return kAuSuccess;
    return SAuVorbisRestart::LeaveVirtual(*this, behaviour, m_seekTable);
}

void CAuVorbisStreamSource::EndLooping()
{
    CAuMediaSource::EndLooping();
    m_decoder.SetEndTrim(m_extension.fileEndTrim);
}

void* AuCreateVorbisBankSource(void* playback)
{
    // The source is built in place in pool memory, so it has to end by its destructor and the
    // pool's Free, not by delete. Without memory the result is null.
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuVorbisMemorySource));
    // Handed out as its source interface, the type the pipeline takes it back as.
    CAuMediaSource* source =
        memory ? new (memory) CAuVorbisMemorySource(static_cast<AuSourcePlayback*>(playback)) : nullptr;
    return source;
}

void* AuCreateVorbisFileSource(void* playback)
{
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuVorbisStreamSource));
    // Converted to the base pointer before it becomes void*, because the two addresses need not be
    // equal.
    CAuMediaSource* source =
        memory ? new (memory) CAuVorbisStreamSource(static_cast<AuSourcePlayback*>(playback)) : nullptr;
    return source;
}
} // namespace NZyrEngine
