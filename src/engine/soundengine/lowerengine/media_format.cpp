/*
 * Walks the chunks of a RIFF media file held in memory and turns its header fields into what a
 * source needs to play it. AuParseWaveHeader fills an AuWaveHeader whose pointers refer into the
 * caller's bytes, so those bytes must outlive it, while markers and labels are copied into the
 * pool until AuFreeMarkerList. The format chunk it finds goes on to AuReadMediaFormat, whose
 * checked fields feed AuMediaLayout and AuMediaTotalFrames. Chunk order matters: the format comes
 * before cue points and data, and a label only finds its marker once the cue points are read.
 */
#include "engine/soundengine/lowerengine/media_format.h"

#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
bool IdIs(const u8* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

constexpr u32 kCuePointBytes = 24;
constexpr u32 kEnvelopeHeaderBytes = 16;
constexpr u32 kEnvelopePointBytes = 6;

// Reads the cue points into a new marker array: 1, 7 when the points pass the chunk, 52 without memory.
AuResult ReadCues(const u8* chunk, u32 size, AuMediaMarkerList* markers)
{
    if (size < 4)
        return kAuInvalidFile;
    const u32 count = AuReadLe32(chunk);
    // The product is taken in 64 bits because the count comes from the file: 0x20000000 points of
    // 24 bytes would wrap to 0 in 32 bits and pass the check.
    if (u64{count} * kCuePointBytes > size - 4)
        return kAuInvalidFile;
    // The list is left untouched here, so the caller has to pass it in empty.
    if (count == 0)
        return kAuSuccess;
    auto* array = static_cast<AuMediaMarker*>(
        AU::MemoryMgr::Malloc(g_auLowerEnginePool, u64{count} * sizeof(AuMediaMarker)));
    if (!array)
        return kAuInsufficientMemory;
    for (u32 n = 0; n < count; ++n)
    {
        const u8* point = chunk + 4 + n * kCuePointBytes;
        // The null label marks the marker as unlabelled, for ReadLabel as well as for
        // AuFreeMarkerList.
        array[n] = {AuReadLe32(point), AuReadLe32(point + 4), nullptr};
    }
    markers->markers = array;
    markers->count = count;
    return kAuSuccess;
}

// Attaches a label to the first marker of its cue id (none: ignored; no memory: the label stays null).
void ReadLabel(const u8* chunk, u32 size, AuMediaMarkerList* markers)
{
    // Relies on the caller having checked that the chunk holds at least these 4 bytes; the length
    // below would wrap otherwise.
    const u32 cueId = AuReadLe32(chunk);
    for (u32 n = 0; n < markers->count; ++n)
    {
        AuMediaMarker& marker = markers->markers[n];
        if (marker.cueId != cueId)
            continue;
        // The first label of a cue id wins; replacing it would leak the earlier text.
        if (marker.label)
            return;
        const u32 length = size - 4;
        // One byte more than the chunk's text, since the terminator is added here and not expected
        // in the file.
        auto* text = static_cast<char*>(AU::MemoryMgr::Malloc(g_auLowerEnginePool, u64{length} + 1));
        if (text)
        {
            std::memcpy(text, chunk + 4, length);
            text[length] = '\0';
        }
        marker.label = text;
        return;
    }
}

// The first loop of a sampler chunk: 1 (no loop for a loop count of 0), or 7 when a read would pass the chunk.
AuResult ReadSamplerLoop(const u8* chunk, u32 size, AuWaveHeader* header)
{
    if (size < 36)
        return kAuInvalidFile;
    const u32 loops = AuReadLe32(chunk + 28);
    if (loops == 0)
        return kAuSuccess;
    const u64 extra = AuReadLe32(chunk + 32);
    // The loop end is the last field read, at 48 + extra, so the chunk must reach 4 bytes further:
    // 52 bytes when extra is 0. The sum is 64-bit because extra comes from the file.
    if (48 + extra + 4 > size)
        return kAuInvalidFile;
    header->loopStart = AuReadLe32(chunk + 44 + extra);
    header->loopEnd = AuReadLe32(chunk + 48 + extra);
    return kAuSuccess;
}
} // namespace

void AuFreeMarkerList(AuMediaMarkerList* list)
{
    if (!list || !list->markers)
        return;
    for (u32 n = 0; n < list->count; ++n)
    {
        if (list->markers[n].label)
            AU::MemoryMgr::Free(g_auLowerEnginePool, list->markers[n].label);
    }
    AU::MemoryMgr::Free(g_auLowerEnginePool, list->markers);
    // Clearing the pointer and the count makes a second call on the same list do nothing.
    list->markers = nullptr;
    list->count = 0;
}

AuResult AuParseWaveHeader(const void* data, u32 size, AuWaveHeader* header, AuMediaMarkerList* markers)
{
    if (!data || size == 0 || !header)
        return kAuInvalidParameter;
    *header = AuWaveHeader{};
    const u8* file = static_cast<const u8*>(data);
    if (size < 12 || !IdIs(file, "RIFF") || !(IdIs(file + 8, "WAVE") || IdIs(file + 8, "XWMA")))
        return kAuInvalidFile;
    bool cueSeen = false;
    u32 at = 12;
    // at never passes size, so the subtraction can't wrap: each step ends within the bytes left,
    // and the loop goes on only while a whole 8-byte chunk header remains.
    while (size - at > 7)
    {
        const u8* id = file + at;
        const u32 chunkSize = AuReadLe32(file + at + 4);
        const u32 body = at + 8;
        const u32 remaining = size - body;
        const bool isData = IdIs(id, "data");
        // Only the data chunk may declare more than the bytes given, as with the first buffer of a
        // stream; a source that needs all of it in memory has to compare the sizes itself.
        if (chunkSize > remaining && !isData)
            return kAuNoDataChunk;
        const u8* chunk = file + body;
        if (IdIs(id, "fmt "))
        {
            // The first format chunk counts; later ones are skipped without a check.
            if (!header->format)
            {
                if (chunkSize < 16)
                    return kAuInvalidFile;
                header->format = chunk;
                header->formatSize = chunkSize;
            }
        }
        else if (isData)
        {
            if (!header->format)
                return kAuInvalidFile;
            header->dataSize = chunkSize;
            header->dataOffset = body;
            return kAuSuccess;
        }
        else if (IdIs(id, "cue "))
        {
            if (!header->format)
                return kAuInvalidFile;
            // A second cue chunk must not be read: ReadCues would overwrite the array pointer and
            // leak the first array with its labels.
            if (!cueSeen && markers)
            {
                const AuResult read = ReadCues(chunk, chunkSize, markers);
                if (read != kAuSuccess)
                    return read;
            }
            cueSeen = true;
        }
        else if (IdIs(id, "LIST"))
        {
            // The list's sub-chunks are walked as if they were top-level: skip only its 4-byte type.
            if (chunkSize >= 4)
            {
                at = body + 4;
                continue;
            }
        }
        else if (IdIs(id, "labl"))
        {
            if (chunkSize < 4)
                return kAuInvalidFile;
            if (cueSeen && markers)
                ReadLabel(chunk, chunkSize, markers);
        }
        else if (IdIs(id, "smpl"))
        {
            const AuResult read = ReadSamplerLoop(chunk, chunkSize, header);
            if (read != kAuSuccess)
                return read;
        }
        else if (IdIs(id, "akd "))
        {
            // The size test comes first so that the subtraction can't wrap. QueryEnvelope later
            // indexes the points by this count without checking the chunk size, so it depends on
            // this check.
            if (chunkSize < kEnvelopeHeaderBytes ||
                u64{AuReadLe32(chunk + 8)} * kEnvelopePointBytes > chunkSize - kEnvelopeHeaderBytes)
                return kAuInvalidFile;
            header->envelope = chunk;
            header->envelopeSize = chunkSize;
        }
        else if (IdIs(id, "seek"))
        {
            header->seekTable = chunk;
            header->seekTableSize = chunkSize;
        }
        at = body + chunkSize;
        if (chunkSize & 1)
        {
            // A pad byte must be there; a non-zero byte is the next chunk of a writer that didn't pad.
            if (at >= size)
                return kAuInvalidFile;
            if (file[at] == 0)
                ++at;
        }
    }
    return kAuNoDataChunk;
}

AuResult AuReadMediaFormat(const u8* chunk, u32 size, u16 tag, AuMediaFormat* format)
{
    // 24 bytes cover the furthest field read below, the 4-byte channel mask at offset 20.
    if (!chunk || size < 24 || AuReadLe16(chunk) != tag)
        return kAuInvalidFile;
    *format = {tag, AuReadLe16(chunk + 2), AuReadLe32(chunk + 4), AuReadLe16(chunk + 12), AuReadLe16(chunk + 14), AuReadLe32(chunk + 20)};
    if (format->channels == 0 || format->sampleRate == 0)
        return kAuInvalidFile;
    // Vorbis has no block align; its extension runs to byte 66.
    if (tag == kAuFormatTagVorbis)
        return size >= kAuVorbisFormatSize ? kAuSuccess : kAuInvalidFile;
    if (format->blockAlign == 0)
        return kAuInvalidFile;
    if (tag == kAuFormatTagPcm)
    {
        // 16-bit stereo, for example, must have a block align of 2 x (16 / 8) = 4.
        if ((format->bitsPerSample != 16 && format->bitsPerSample != 32) ||
            format->blockAlign != format->channels * (format->bitsPerSample / 8))
            return kAuInvalidFile;
    }
    else if (tag == kAuFormatTagAdpcm)
    {
        // Each channel takes 36 bytes of a block, so a stereo block has 72.
        if (format->blockAlign != 36u * format->channels)
            return kAuInvalidFile;
    }
    return kAuSuccess;
}

AuChannelLayout AuMediaLayout(const AuMediaFormat& format)
{
    // Only the low 20 bits count as speakers. A mask of 0x3 fits two channels and gives the
    // standard layout; with one channel the bit count differs and the layout is anonymous.
    const u32 mask = format.channelMask & 0xFFFFF;
    if (mask != 0 && static_cast<u32>(__builtin_popcount(mask)) == format.channels)
        return AuStandardLayout(mask);
    return AuMakeLayout(format.channels, 0, 0);
}

u64 AuMediaTotalFrames(const AuMediaFormat& format, u32 dataSize)
{
    // Vorbis formats pass AuReadMediaFormat without a block align check, so 0 can arrive here and
    // must not divide.
    if (format.blockAlign == 0)
        return 0;
    if (format.tag == kAuFormatTagAdpcm)
        return u64{dataSize} * 64 / format.blockAlign;
    return dataSize / format.blockAlign;
}
} // namespace NZyrEngine
