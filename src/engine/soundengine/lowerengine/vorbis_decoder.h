#pragma once

#include "engine/soundengine/lowerengine/vorbis_setup.h"

namespace NZyrEngine
{
// Decodes the audio packets of a Vorbis media file into planar float frames: per packet the floors (type 1), the
// residues into fixed-point spectra (8 fractional bits), inverse coupling, the floor curve (inverse-dB table as
// Q31 / 32768), the inverse MDCT scaled by 2^-24, and the overlap with the previous block. Packets carry no
// packet-type bit and no window flags: the mode is one bit, and the windows follow from the previous block's size
// and this one's. After a reset the first packet only fills the overlap; each later one gives previous / 4 +
// current / 4 frames, less the frames still to skip at the front and, on the last packet of a region, the end
// trim at the back. With the LFE in the channel mask, the decoded channel after the front ones moves to the last
// plane. Buffers come from the lower engine's pool at Init.
class CAuVorbisDecoder
{
public:
    // Decoder states.
    static constexpr u32 kSetupLoaded = 1;
    static constexpr u32 kDecoding = 3;
    static constexpr u32 kRegionDone = 4;

    CAuVorbisDecoder() = default;
    ~CAuVorbisDecoder() { Term(); }
    CAuVorbisDecoder(const CAuVorbisDecoder&) = delete;
    CAuVorbisDecoder& operator=(const CAuVorbisDecoder&) = delete;

    // Prepares synthesis for the set-up's channels: 1, 31 for channels other than the set-up's, or 52.
    AuResult Init(const AuVorbisSetup* setup, u32 channelMask);
    // Frees the buffers.
    void Term();
    // The next packet is the first after a reset: it primes the overlap. skip frames are dropped from the front of
    // the next outputs, endTrim from the back of the region's last packet.
    void Reset(u32 skip, u32 endTrim);
    // Changes the trim of the region's last packet (the loop is left: the file's end trim applies).
    void SetEndTrim(u32 endTrim) { m_endTrim = endTrim; }
    // Decodes the packets in [data, data + available) (each a u16 length and its bytes) until one gives frames:
    // Status() 45 with Frames() of output, 17 when that was the region's last packet (regionEnd: the range ends at
    // the region's end), 46 when the range ran out first, 2 for a packet longer than maxPacket or one that can't
    // be decoded. Consumed() bytes were used.
    void Decode(u32 maxPacket, const u8* data, u32 available, bool regionEnd);

    u32 Frames() const { return m_frames; }
    u32 Status() const { return m_status; }
    u32 State() const { return m_state; }
    u32 Consumed() const { return m_consumed; }
    // The output plane of channel c (Frames() frames).
    const f32* Plane(u32 c) const { return m_output + c * m_planeStride + m_outputStart; }
    u32 Channels() const { return m_channels; }

private:
    // One packet: false when it fails. *produced gets the frames it adds (before skip and trim).
    bool DecodePacket(const u8* packet, u32 bytes, u32* produced);
    bool DecodeFloor(u32 channel, const AuVorbisFloor& floor, CAuVorbisBitReader& in);
    void DecodeResidue(const AuVorbisResidue& residue, const u32* channels, u32 count, const bool* skip, u32 half,
                       CAuVorbisBitReader& in);
    void RenderFloor(u32 channel, const AuVorbisFloor& floor, u32 half, f32* curve) const;

    const AuVorbisSetup* m_setup = nullptr;
    u32 m_channels = 0;
    u32 m_planeOf[kAuVorbisMaxChannels] = {};
    u8* m_memory = nullptr;
    i32* m_spectra = nullptr;   // channels x long / 2
    f32* m_overlap = nullptr;   // channels x long / 2: the previous block's second half
    f32* m_output = nullptr;    // channels x long / 2
    f32* m_work = nullptr;      // 3 x long: spectrum, samples, transform scratch
    u8* m_classes = nullptr;    // channels x (long + 16) residue classifications
    i32 m_floorY[kAuVorbisMaxChannels][kAuVorbisMaxFloorValues] = {};
    // Whether each floor point takes part in the curve.
    bool m_floorStep[kAuVorbisMaxChannels][kAuVorbisMaxFloorValues] = {};
    bool m_unused[kAuVorbisMaxChannels] = {};
    u32 m_planeStride = 0;
    u32 m_outputStart = 0;
    u32 m_previousBlock = 0;
    bool m_primed = false;
    u32 m_skip = 0;
    u32 m_endTrim = 0;
    u32 m_frames = 0;
    u32 m_status = 46;
    u32 m_state = 0;
    u32 m_consumed = 0;
};
} // namespace NZyrEngine
