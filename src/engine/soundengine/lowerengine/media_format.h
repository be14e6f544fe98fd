#pragma once

#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// Little-endian fields of media files (any alignment).
inline u32 AuReadLe32(const u8* p) { return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24); }
inline u16 AuReadLe16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// Parser and source results for media files (7, invalid file, is the bank reader's too).
constexpr AuResult kAuNoDataChunk = 8;

// One cue point of a media file: its id, its position in sample frames and its label (owned by the list; null
// without one).
struct AuMediaMarker
{
    u32 cueId;
    u32 position;
    char* label;
};

// The markers of a media file, from the lower engine's pool.
struct AuMediaMarkerList
{
    u32 count;
    AuMediaMarker* markers;
};
// Frees the labels and the array; the list becomes empty.
void AuFreeMarkerList(AuMediaMarkerList* list);

// What the header parser reports: the format chunk, the loop (first "smpl" loop, last frame inclusive; 0 and 0
// without one), the sample data's size and offset from the start of the file, and the loudness envelope and seek
// table (null and 0 unless found).
struct AuWaveHeader
{
    const u8* format;
    u32 formatSize;
    u32 loopStart;
    u32 loopEnd;
    u32 dataSize;
    u32 dataOffset;
    const u8* envelope;
    u32 envelopeSize;
    const u8* seekTable;
    u32 seekTableSize;
};

// Walks the RIFF/WAVE (or XWMA) chunks of the first size bytes of a media file up to its "data" chunk, which may
// reach past the bytes given. Every read is bounded by its chunk and by the bytes given. Returns 1 when the data
// chunk was reached; 7 for a file that is not RIFF/WAVE, a "cue " or "data" before "fmt ", a chunk too short for
// what it declares (a "fmt " under 16 bytes, cue points or envelope points past the chunk, a "smpl" loop past the
// chunk, a "labl" under 4 bytes) or a pad byte past the end; 8 when the bytes end before the data chunk; 31 for
// null or empty input; 52 when the marker array can't be made. Markers are filled only when markers is given
// (free them with AuFreeMarkerList, also after a failure).
AuResult AuParseWaveHeader(const void* data, u32 size, AuWaveHeader* header, AuMediaMarkerList* markers);

// Format tags of the media codecs.
constexpr u16 kAuFormatTagAdpcm = 0x0002;
constexpr u16 kAuFormatTagPcm = 0xFFFE;
constexpr u16 kAuFormatTagVorbis = 0xFFFF;
// The format chunk of Vorbis media with its extension.
constexpr u32 kAuVorbisFormatSize = 66;

// The fields the PCM and ADPCM sources take from a format chunk.
struct AuMediaFormat
{
    u16 tag;
    u16 channels;
    u32 sampleRate;
    u16 blockAlign;
    u16 bitsPerSample;
    u32 channelMask;
};

// Reads a format chunk for the codec of tag and checks that its source can play it: 1, or 7 for another tag, a
// chunk under 24 bytes (66 for Vorbis), no channels, rate 0, block align 0 (but for Vorbis), PCM that isn't 16 or 32 bits with block align
// channels x bytes, or ADPCM whose block align isn't 36 x channels.
AuResult AuReadMediaFormat(const u8* chunk, u32 size, u16 tag, AuMediaFormat* format);
// The pipeline's layout for a format: standard with the channel mask when it names the channel count's speakers,
// else anonymous.
AuChannelLayout AuMediaLayout(const AuMediaFormat& format);
// Total sample frames of size data bytes (64-bit: files over 64 MiB are legal): ADPCM 64 per block, PCM one per
// block align.
u64 AuMediaTotalFrames(const AuMediaFormat& format, u32 dataSize);
} // namespace NZyrEngine
