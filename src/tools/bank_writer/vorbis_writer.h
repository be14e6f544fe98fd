#pragma once

// Vorbis media for the sound engine's tests and benchmarks: encodes samples with libvorbisenc, then turns the
// encoder's packets into the engine's form: a RIFF/WAVE file (format tag 0xFFFF with the Vorbis extension) whose
// data chunk holds a seek table, a compact set-up packet (codebooks named by their id in a codebook library, no
// packet types, window or transform fields, no framing bits) and the audio packets without their packet-type bit
// and window flags, each packet behind a u16 length. The same encode is also kept as an Ogg stream, so that
// libvorbisfile can decode it as a reference. Shares no code with the engine's decoder.

#include "base/types.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
namespace VorbisWriter
{
// A codebook in the library's packed form: dimensions 4 bits, entries 14, ordered flag; ordered: first length - 1
// in 5 bits and runs; else a length width w (3 bits), the sparse flag and each length - 1 in w bits (a used flag
// first when sparse); then a lookup flag and, for a lattice, minimum and delta (Vorbis floats), value bits - 1 in
// 4 bits, the sequence flag and the multiplicands.
using PackedBook = std::vector<u8>;

struct SEncodeSettings
{
    u32 rate = 48000;
    u32 channels = 2;
    f32 quality = 0.4f;    // libvorbisenc's VBR quality, -0.1 to 1.0
    u32 channelMask = 0;   // 0: the usual mask for the channel count
    u32 seekEveryFrames = 8192; // a seek entry at the first packet boundary past each multiple (0: no table)
    // A loop over frames [loopStart, loopEnd] (a "smpl" chunk with the packets and trims it needs); none when
    // loopEnd is 0.
    u32 loopStart = 0;
    u32 loopEnd = 0;
};

struct SVorbisMedia
{
    std::vector<u8> file;    // the engine's RIFF/WAVE form
    std::vector<u8> ogg;     // the same packets as an Ogg Vorbis stream
    std::vector<u8> setup;   // the compact set-up packet
    std::vector<std::vector<u8>> packets; // the engine's audio packets (without their length)
    std::vector<u32> packetBlocks;        // each packet's block size
    u32 totalFrames = 0;
    u32 endTrim = 0;
    u32 setupId = 0;
    u32 maxPacket = 0;
    u32 shortLog2 = 0;
    u32 longLog2 = 0;
};

// Encodes interleaved samples (frames x channels) and transcodes them with the codebooks of library (a book's id
// is its index). false with *error when the encoder fails, a codebook is not in the library, a residue is of type
// 0 or of type 2 over more than two channels, or there are more than two modes.
bool EncodeVorbis(const std::vector<f32>& interleaved, const SEncodeSettings& settings,
                  const std::vector<PackedBook>& library, SVorbisMedia* out, std::string* error);

// The codebooks of the set-up libvorbisenc makes for a rate, channel count and quality, packed (in set-up order).
bool CollectBooks(u32 rate, u32 channels, f32 quality, std::vector<PackedBook>* books, std::string* error);

// Writes a C++ source defining the codebook library from books (the table the engine's decoder reads).
std::string LibrarySource(const std::vector<PackedBook>& books);
} // namespace VorbisWriter
} // namespace NZyrEngine
