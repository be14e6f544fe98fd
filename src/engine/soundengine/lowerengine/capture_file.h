#pragma once

#include "engine/soundengine/core/au_array.h"

namespace NZyrEngine
{
// Size of a capture file's header: RIFF, WAVE, an 18-byte "fmt " chunk and the "data" chunk header.
constexpr u32 kAuCaptureHeaderBytes = 46;

// The file a capture writes through (POSIX): opened for writing with its header, appended to, and closed after its
// header is rewritten at offset 0. Allocated from the default pool.
class CAuCaptureFileStream
{
public:
    // Creates (truncates) name and writes the header: 1, or 2 when the file can't be made or written (it is then
    // closed).
    AuResult Open(const char* name, const u8* header, u32 size);
    // Appends size bytes: 1, or 2 on a short or failed write.
    AuResult Write(const void* bytes, u32 size);
    // Rewrites the header at offset 0 and closes the file: 1, or 2 when the rewrite fails (closed anyway).
    AuResult Close(const u8* header, u32 size);
    // Closes the file if open and frees the stream.
    void Destroy();

private:
    int m_fd = -1;
};

// The process-wide maker of capture streams.
class CAuCaptureFileFactory
{
public:
    // A new stream without a file, or null when the default pool is out of memory.
    CAuCaptureFileStream* Create();
};
// The factory, made on first use.
CAuCaptureFileFactory& AuCaptureFileFactory();

// Records an output device's interleaved samples into a RIFF/WAVE file in one pass: the header with placeholder
// sizes, the samples, then "cue " and "LIST"/"adtl" chunks with one "labl" per marker, then the header again with
// the real sizes. The data stops short of 4 GiB so the sizes never wrap: a write that would pass the limit is
// refused and the file stays valid. Allocated from the default pool; Close frees it.
class CAuCaptureFileWriter
{
public:
    // Opens name with a PCM header: the writer, or null (nothing left behind in the pool) when the stream, the
    // writer or the file can't be made.
    static CAuCaptureFileWriter* Create(const char* name, u32 channels, u32 sampleRate, u32 bitsPerSample, u32 formatTag);
    // Appends sample bytes: 1; 2 without a stream or when they would pass the size limit (nothing written); the
    // stream's failure otherwise. Bytes count only when written.
    AuResult Write(const void* bytes, u32 size);
    // Marks the current frame with label; a marker already at this frame gets label appended to its own: 1; 2
    // without a stream or for a null label; 52 when out of memory (no marker added).
    AuResult AddMarker(const char* label);
    // Writes the markers and the final header and frees the writer: the header rewrite's result (1 without a
    // stream).
    AuResult Close();

    // Data bytes accepted so far.
    u32 DataBytes() const { return m_dataBytes; }
    // Lowers the bytes the file may reach (tests; the default is the largest a RIFF size can hold).
    void SetFileLimit(u64 bytes) { m_fileLimit = bytes; }

private:
    struct Marker
    {
        u32 id;
        u32 position;
        char* label;
    };

    u32 MarkerChunkBytes() const;
    AuResult WriteMarkers();
    void FreeAll();

    u8 m_header[kAuCaptureHeaderBytes]{};
    CAuArray<Marker> m_markers{4};
    u32 m_lastMarkerId = 0;
    u32 m_dataBytes = 0;
    u16 m_blockAlign = 0;
    u64 m_fileLimit = 0xFFFFFFFFull + 8;
    CAuCaptureFileStream* m_stream = nullptr;
};
} // namespace NZyrEngine
