/*
 * Writes a WAVE file front to back and fills in its sizes at the end. The stream wraps the file
 * descriptor; the writer puts out a provisional header, appends samples and keeps markers in
 * memory until Close writes them after the data. Each append is checked against the file limit
 * with the pending marker chunks included, so there is still room for them at the end. Close also
 * frees the writer, so its pointer must not be used afterwards.
 */
#include "engine/soundengine/lowerengine/capture_file.h"

#include "engine/soundengine/core/au_new.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace NZyrEngine
{
namespace
{
// Low byte first whatever the CPU's order, as RIFF needs: 0x1234 is stored as 34 12. PutU32 builds
// on this.
void PutU16(u8* at, u32 v)
{
    at[0] = static_cast<u8>(v);
    at[1] = static_cast<u8>(v >> 8);
}
void PutU32(u8* at, u32 v)
{
    PutU16(at, v & 0xFFFF);
    PutU16(at + 2, v >> 16);
}

// A negative offset appends at the file position; otherwise pwrite writes at the offset and leaves
// the position alone.
bool WriteAll(int fd, const void* bytes, u64 size, i64 offset)
{
    const u8* p = static_cast<const u8*>(bytes);
    while (size)
    {
        // One call may write only part of the bytes, so the loop continues from where it stopped.
        // An interrupted call is retried, while a return of 0 counts as failure and keeps the loop
        // from spinning.
        const ssize_t n = offset >= 0 ? ::pwrite(fd, p, size, offset) : ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<u64>(n);
        if (offset >= 0)
            offset += n;
    }
    return true;
}

// Joins a and b (b may be null) in a new block from the default pool, which the caller must free.
char* CopyString(const char* a, const char* b)
{
    const u64 la = std::strlen(a), lb = b ? std::strlen(b) : 0;
    auto* s = static_cast<char*>(AU::MemoryMgr::Malloc(AuDefaultPool(), la + lb + 1));
    if (!s)
        return nullptr;
    std::memcpy(s, a, la);
    if (lb)
        std::memcpy(s + la, b, lb);
    s[la + lb] = '\0';
    return s;
}

// Bytes of a label in a "labl" chunk: the text and its zero.
u32 LabelBytes(const char* label) { return static_cast<u32>(std::strlen(label)) + 1; }
} // namespace

AuResult CAuCaptureFileStream::Open(const char* name, const u8* header, u32 size)
{
    m_fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0)
        return kAuFail;
    if (!WriteAll(m_fd, header, size, -1))
    {
        ::close(m_fd);
        // Marks the stream as closed, so Destroy can't close a descriptor number that may since
        // belong to another file.
        m_fd = -1;
        return kAuFail;
    }
    return kAuSuccess;
}

AuResult CAuCaptureFileStream::Write(const void* bytes, u32 size)
{
    if (m_fd < 0)
        return kAuFail;
    return WriteAll(m_fd, bytes, size, -1) ? kAuSuccess : kAuFail;
}

AuResult CAuCaptureFileStream::Close(const u8* header, u32 size)
{
    if (m_fd < 0)
        return kAuFail;
    const bool ok = WriteAll(m_fd, header, size, 0);
    // The result of close counts too, since a write error may only be reported there.
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    return ok && closed ? kAuSuccess : kAuFail;
}

void CAuCaptureFileStream::Destroy()
{
    if (m_fd >= 0)
        ::close(m_fd);
    AuDeleteIn(AuDefaultPool(), this);
}

CAuCaptureFileStream* CAuCaptureFileFactory::Create()
{
    return AuNewIn<CAuCaptureFileStream>(AuDefaultPool());
}

CAuCaptureFileFactory& AuCaptureFileFactory()
{
    static CAuCaptureFileFactory factory;
    return factory;
}

CAuCaptureFileWriter* CAuCaptureFileWriter::Create(const char* name, u32 channels, u32 sampleRate, u32 bitsPerSample,
                                                   u32 formatTag)
{
    if (!name)
        return nullptr;
    CAuCaptureFileStream* stream = AuCaptureFileFactory().Create();
    if (!stream)
        return nullptr;
    auto* writer = AuNewIn<CAuCaptureFileWriter>(AuDefaultPool());
    if (!writer)
    {
        stream->Destroy();
        return nullptr;
    }
    // Bytes per frame: 2 channels of 16 bits give 4, and at 48000 Hz the byte rate below is
    // 192000.
    const u32 blockAlign = channels * bitsPerSample / 8;
    u8* h = writer->m_header;
    std::memcpy(h, "RIFF", 4);
    // A provisional size, like the one of the data chunk; Close overwrites both.
    PutU32(h + 4, 0xFFFFFFFFu);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutU32(h + 16, 18);
    PutU16(h + 20, formatTag);
    PutU16(h + 22, channels);
    PutU32(h + 24, sampleRate);
    PutU32(h + 28, sampleRate * blockAlign);
    PutU16(h + 32, blockAlign);
    PutU16(h + 34, bitsPerSample);
    // The size of the format extension, which is empty. This field is what makes the chunk 18
    // bytes instead of 16.
    PutU16(h + 36, 0);
    std::memcpy(h + 38, "data", 4);
    PutU32(h + 42, 0xFFFFFFFFu);
    writer->m_blockAlign = static_cast<u16>(blockAlign);
    // The writer doesn't hold the stream yet, so both are released separately on failure.
    if (stream->Open(name, h, kAuCaptureHeaderBytes) != kAuSuccess)
    {
        stream->Destroy();
        writer->FreeAll();
        return nullptr;
    }
    writer->m_stream = stream;
    return writer;
}

// Must agree byte for byte with what WriteMarkers puts out, because the RIFF size is built from
// it. One marker labelled "ab" takes 12 + 24 for the cue chunk, 12 for the list header and 12 + 3
// + 1 for its label: 64 bytes.
u32 CAuCaptureFileWriter::MarkerChunkBytes() const
{
    if (m_markers.Count() == 0)
        return 0;
    u64 bytes = 12 + u64{m_markers.Count()} * 24 + 12;
    for (const Marker& m : m_markers)
    {
        const u32 label = LabelBytes(m.label);
        bytes += 12 + label + (label & 1);
    }
    // Held at the 32-bit maximum instead of wrapping, which would make a huge marker set look
    // small to the limit checks.
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(bytes);
}

AuResult CAuCaptureFileWriter::Write(const void* bytes, u32 size)
{
    if (!m_stream)
        return kAuFail;
    // Added in 64 bits, so the sum can't wrap before the comparison.
    if (u64{kAuCaptureHeaderBytes} + m_dataBytes + size + MarkerChunkBytes() > m_fileLimit)
        return kAuFail;
    const AuResult result = m_stream->Write(bytes, size);
    if (result == kAuSuccess)
        m_dataBytes += size;
    return result;
}

AuResult CAuCaptureFileWriter::AddMarker(const char* label)
{
    if (!m_stream || !label)
        return kAuFail;
    // Bytes become frames: 400 data bytes at 4 per frame give position 100.
    const u32 position = m_blockAlign ? m_dataBytes / m_blockAlign : 0;
    // The most one marker can add: its cue point, its label header, the text with its zero and a
    // pad byte. The first marker also brings the two 12-byte chunk headers, hence the extra 24
    // below.
    const u64 growth = 24 + 12 + u64{LabelBytes(label)} + 1;
    if (u64{kAuCaptureHeaderBytes} + m_dataBytes + MarkerChunkBytes() + growth + (m_markers.Count() ? 0 : 24) > m_fileLimit)
        return kAuFail;
    // Positions never decrease, so looking at the last marker is enough to find one at this frame.
    // Labels join without a separator: "hit" and "loop" become "hitloop".
    if (m_markers.Count() && m_markers[m_markers.Count() - 1].position == position)
    {
        Marker& last = m_markers[m_markers.Count() - 1];
        char* joined = CopyString(last.label, label);
        if (!joined)
            return kAuInsufficientMemory;
        // Freed only after the joined copy exists, so running out of memory leaves the old label
        // in place.
        AU::MemoryMgr::Free(AuDefaultPool(), last.label);
        last.label = joined;
        return kAuSuccess;
    }
    char* copy = CopyString(label, nullptr);
    if (!copy)
        return kAuInsufficientMemory;
    Marker* slot = m_markers.AddLast();
    if (!slot)
    {
        // No marker took ownership of the copy, so it is freed here.
        AU::MemoryMgr::Free(AuDefaultPool(), copy);
        return kAuInsufficientMemory;
    }
    *slot = {++m_lastMarkerId, position, copy};
    return kAuSuccess;
}

AuResult CAuCaptureFileWriter::WriteMarkers()
{
    u8 chunk[24];
    const u32 count = m_markers.Count();
    std::memcpy(chunk, "cue ", 4);
    // A chunk size leaves out its own 8-byte header but includes the count field, hence the 4.
    PutU32(chunk + 4, count * 24 + 4);
    PutU32(chunk + 8, count);
    if (m_stream->Write(chunk, 12) != kAuSuccess)
        return kAuFail;
    for (const Marker& m : m_markers)
    {
        PutU32(chunk, m.id);
        PutU32(chunk + 4, m.position);
        std::memcpy(chunk + 8, "data", 4);
        PutU32(chunk + 12, 0);
        PutU32(chunk + 16, 0);
        PutU32(chunk + 20, m.position);
        if (m_stream->Write(chunk, 24) != kAuSuccess)
            return kAuFail;
    }
    // Starts at 4 for the "adtl" type. Pad bytes count in the list's size, though not in the size
    // of each label chunk.
    u32 listBytes = 4;
    for (const Marker& m : m_markers)
        listBytes += 12 + LabelBytes(m.label) + (LabelBytes(m.label) & 1);
    std::memcpy(chunk, "LIST", 4);
    PutU32(chunk + 4, listBytes);
    std::memcpy(chunk + 8, "adtl", 4);
    if (m_stream->Write(chunk, 12) != kAuSuccess)
        return kAuFail;
    for (const Marker& m : m_markers)
    {
        const u32 label = LabelBytes(m.label);
        std::memcpy(chunk, "labl", 4);
        PutU32(chunk + 4, label + 4);
        PutU32(chunk + 8, m.id);
        const u8 pad = 0;
        // RIFF chunks start at even offsets, so a label of odd length is followed by one zero
        // byte.
        if (m_stream->Write(chunk, 12) != kAuSuccess || m_stream->Write(m.label, label) != kAuSuccess ||
            ((label & 1) && m_stream->Write(&pad, 1) != kAuSuccess))
            return kAuFail;
    }
    return kAuSuccess;
}

AuResult CAuCaptureFileWriter::Close()
{
    AuResult result = kAuSuccess;
    if (m_stream)
    {
        // Markers that fail to write are left out of the sizes, so the header still describes valid chunks.
        const u32 markerBytes = m_markers.Count() && WriteMarkers() == kAuSuccess ? MarkerChunkBytes() : 0;
        PutU32(m_header + 42, m_dataBytes);
        // 38 is the 46-byte header less the 8 bytes the RIFF size leaves out. With 1000 data bytes
        // and 64 marker bytes the field is 1102.
        PutU32(m_header + 4, 38 + m_dataBytes + markerBytes);
        result = m_stream->Close(m_header, kAuCaptureHeaderBytes);
        m_stream->Destroy();
        m_stream = nullptr;
    }
    // Deletes this object, so the result is kept in a local and no member may be touched after it.
    FreeAll();
    return result;
}

void CAuCaptureFileWriter::FreeAll()
{
    // Markers hold plain pointers, so their labels are freed before the array is.
    for (Marker& m : m_markers)
        AU::MemoryMgr::Free(AuDefaultPool(), m.label);
    m_markers.Term();
    AuDeleteIn(AuDefaultPool(), this);
}
} // namespace NZyrEngine
