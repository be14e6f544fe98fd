/*
 * Decodes packets, each behind a 16-bit length, into one plane of float samples per channel.
 * Within a packet the floors come first, then the residues are added up as fixed-point spectra and
 * uncoupled; each spectrum is multiplied by its floor curve, goes through the inverse MDCT and is
 * blended with the half block kept from the packet before. Decode returns after the first packet
 * that leaves frames to play, so it is called repeatedly. Init has to succeed first, and Reset
 * starts a new stream, whose first packet yields no frames because there is nothing to overlap
 * with.
 */
#include "engine/soundengine/lowerengine/vorbis_decoder.h"

#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/vorbis_mdct.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Residue values carry 8 fraction bits and the floor table has 65536 for 1.0, so their product is
// 2^24 times too large.
constexpr f32 kOutputScale = 1.0f / 16777216.0f; // 2^-24: the fixed-point spectrum back to full scale 1.0

// The floor's inverse-dB table (255 steps of 140/256 dB up to 1.0) as Q31 integers over 32768, and the rising
// halves of the Vorbis window, sin(pi/2 sin^2((i + 1/2) / L x pi/2)), for slopes of 128 to 2048 frames.
struct SSynthesisTables
{
    f32 inverseDb[256];
    f32 rise[5][2048];

    SSynthesisTables()
    {
        for (u32 i = 0; i < 255; ++i)
        {
            // Index 254 is one step below full scale, about 0.94 x 65536.
            const f64 value = std::pow(10.0, (static_cast<f64>(i) - 255.0) * 140.0 / 256.0 / 20.0);
            inverseDb[i] = static_cast<f32>(std::floor(value * 2147483648.0 + 0.5) / 32768.0);
        }
        inverseDb[255] = 65536.0f;
        const f64 halfPi = 1.57079632679489661923;
        for (u32 t = 0; t < 5; ++t)
        {
            // Row t holds 128 << t values, from 128 in row 0 to all 2048 in row 4.
            const u32 length = 128u << t;
            for (u32 i = 0; i < length; ++i)
            {
                const f64 s = std::sin((i + 0.5) / length * halfPi);
                rise[t][i] = static_cast<f32>(std::sin(halfPi * s * s));
            }
        }
    }
};

const SSynthesisTables& SynthesisTables()
{
    // Built on the first call, which pays for all the sines and powers; C++ makes this
    // initialization happen once even with several threads.
    static const SSynthesisTables tables;
    return tables;
}

const f32* Rise(u32 length)
{
    // length has to be a power of two from 128 to 2048, since the search has just five rows to end
    // in. A slope of 512 gives row 2.
    u32 t = 0;
    while ((128u << t) < length)
        ++t;
    return SynthesisTables().rise[t];
}

i32 RenderPoint(i32 x0, i32 y0, i32 x1, i32 y1, i32 x)
{
    // Working on the absolute height rounds the offset towards y0 for rising and falling lines
    // alike: from (0, 10) to (4, 7), x = 2 gives 10 - 6 / 4 = 9. x1 must be greater than x0.
    const i32 dy = y1 - y0;
    const i32 adx = x1 - x0;
    const i32 ady = dy < 0 ? -dy : dy;
    const i32 off = ady * (x - x0) / adx;
    return dy < 0 ? y0 - off : y0 + off;
}

// Bresenham's line from (x0, y0) to (x1, y1), excluding x1, as curve values through the inverse-dB table.
void RenderLine(i32 x0, i32 y0, i32 x1, i32 y1, u32 limit, f32* curve)
{
    const f32* table = SynthesisTables().inverseDb;
    const i32 dy = y1 - y0;
    const i32 adx = x1 - x0;
    const i32 base = dy / adx;
    // The direction comes from dy because base is 0 for a shallow falling line. From (0, 0) to (4,
    // 6), base is 1, sy 2 and ady 2, so y runs 0, 1, 3, 4.
    const i32 sy = dy < 0 ? base - 1 : base + 1;
    const i32 ady = (dy < 0 ? -dy : dy) - (base < 0 ? -base : base) * adx;
    i32 y = y0;
    i32 err = 0;
    const auto put = [&](i32 x) {
        // Points at or beyond limit are dropped, as a line may reach past a short block's curve,
        // and y is held within the 256 table entries.
        if (static_cast<u32>(x) < limit)
            curve[x] = table[y < 0 ? 0 : (y > 255 ? 255 : y)];
    };
    put(x0);
    for (i32 x = x0 + 1; x < x1; ++x)
    {
        err += ady;
        if (err >= adx)
        {
            err -= adx;
            y += sy;
        }
        else
            y += base;
        put(x);
    }
}

// Adds the vectors of entries read from book to count values: one after another from first, or, interleaved,
// alternately to first[j / 2] and second[j / 2]. false when the data runs out. Lattice values are in fixed point
// (8 fractional bits).
template <bool Interleaved>
bool AddVectors(const AuVorbisCodebook& book, CAuVorbisBitReader& in, i32* first, i32* second, u32 count)
{
    const u32 dims = book.dimensions;
    const u32 values = book.lookupValues;
    const u64 magic = book.divideMagic;
    const i32* fixed = book.valuesFixed;
    const i32 minimum = book.minimumFixed;
    for (u32 k = 0; k < count;)
    {
        const i32 entry = AuVorbisDecodeEntry(book, in);
        if (entry < 0)
            return false;
        // The entry is a number in base values, lowest digit first: with 3 values, entry 7 picks
        // fixed[1] and then fixed[2].
        u32 e = static_cast<u32>(entry);
        // The last vector is cut off at count when dims does not divide it. Values are added, not
        // stored, because several passes refine the same positions.
        for (u32 d = 0; d < dims && k < count; ++d, ++k)
        {
            // e % values and e / values, the division by multiplication.
            const u32 q = values > 1 ? static_cast<u32>((e * magic) >> 32) : 0;
            const i32 value = minimum + fixed[e - q * values];
            if (Interleaved)
                ((k & 1) ? second : first)[k >> 1] += value;
            else
                first[k] += value;
            e = q;
        }
    }
    return true;
}
} // namespace

AuResult CAuVorbisDecoder::Init(const AuVorbisSetup* setup, u32 channelMask)
{
    // Releases what an earlier Init allocated, so Init may be repeated.
    Term();
    if (!setup)
        return kAuInvalidParameter;
    // Just the pointer is kept, so the setup must stay alive until Term or the next Init.
    m_setup = setup;
    m_channels = setup->channels;
    const u32 half = setup->longBlock / 2;
    m_planeStride = half;
    // Three sets of half-block planes (spectra, overlap, output), three long blocks of work space,
    // and class bytes for each channel. Two channels with a long block of 2048 take 24576 + 24576
    // + 4192 = 53344 bytes. The pointers set below must follow this same layout.
    const u64 bytes = u64{m_channels} * half * 4 * 3 + u64{setup->longBlock} * 4 * 3 +
                      u64{m_channels} * (setup->longBlock + 16) + 64;
    m_memory = static_cast<u8*>(AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, bytes, 16));
    if (!m_memory)
        return kAuInsufficientMemory;
    std::memset(m_memory, 0, bytes);
    m_spectra = reinterpret_cast<i32*>(m_memory);
    m_overlap = reinterpret_cast<f32*>(m_spectra + m_channels * half);
    m_output = m_overlap + m_channels * half;
    m_work = m_output + m_channels * half;
    m_classes = reinterpret_cast<u8*>(m_work + 3 * setup->longBlock);
    // With an LFE in the mask, the channel after the front left, right and centre present goes last.
    for (u32 c = 0; c < m_channels; ++c)
        m_planeOf[c] = c;
    if ((channelMask & 0x8) && m_channels > 1)
    {
        // Mask 0x3F with six channels gives lfe = 3, so channel 3 goes to plane 5 while channels 4
        // and 5 move down to planes 3 and 4.
        const u32 lfe = static_cast<u32>(__builtin_popcount(channelMask & 0x7));
        if (lfe < m_channels)
            for (u32 c = 0; c < m_channels; ++c)
                m_planeOf[c] = c == lfe ? m_channels - 1 : (c > lfe ? c - 1 : c);
    }
    m_state = kSetupLoaded;
    // Clears skip and end trim as well, so a caller that wants them has to call Reset after Init.
    Reset(0, 0);
    return kAuSuccess;
}

void CAuVorbisDecoder::Term()
{
    if (m_memory)
        AU::MemoryMgr::Free(g_auLowerEnginePool, m_memory);
    // The planes all lie in this one block, so their pointers are stale until the next Init.
    // Without a setup, Decode answers with status 2.
    m_memory = nullptr;
    m_setup = nullptr;
    m_state = 0;
}

void CAuVorbisDecoder::Reset(u32 skip, u32 endTrim)
{
    // The overlap planes need no clearing: the next packet does not read them and overwrites them
    // at its end.
    m_primed = false;
    m_skip = skip;
    m_endTrim = endTrim;
    m_frames = 0;
    m_status = 46;
    if (m_state)
        m_state = kSetupLoaded;
}

bool CAuVorbisDecoder::DecodeFloor(u32 channel, const AuVorbisFloor& f, CAuVorbisBitReader& in)
{
    static const u32 kRanges[4] = {256, 128, 86, 64};
    // A zero bit means that the channel has no floor in this packet. A codeword that cannot be
    // decoded further down gives the same answer.
    if (!in.Read(1))
        return false;
    // multiplier must be 1 to 4. Amplitudes are coded in coarser steps for a larger multiplier,
    // and RenderFloor scales them back up: 64 steps times 4 span 256 again.
    const u32 range = kRanges[f.multiplier - 1];
    const u32 bits = AuVorbisILog(range - 1);
    i32 y[kAuVorbisMaxFloorValues];
    y[0] = static_cast<i32>(in.Read(bits));
    y[1] = static_cast<i32>(in.Read(bits));
    u32 offset = 2;
    for (u32 p = 0; p < f.partitions; ++p)
    {
        const u32 c = f.partitionClass[p];
        const u32 dims = f.classDimensions[c];
        const u32 subBits = f.classSubclasses[c];
        const u32 mask = (1u << subBits) - 1;
        u32 value = 0;
        if (subBits)
        {
            const i32 entry = AuVorbisDecodeEntry(m_setup->books[f.classMaster[c]], in);
            if (entry < 0)
                return false;
            // One master codeword chooses the books for the whole partition, subBits per dimension
            // from the low end: with 2 bits, 6 (binary 0110) means subclass 2 and then 1.
            value = static_cast<u32>(entry);
        }
        for (u32 d = 0; d < dims; ++d)
        {
            const i32 book = f.subclassBooks[c][value & mask];
            value >>= subBits;
            i32 entry = 0;
            // A negative book reads no bits and leaves 0, which below means that the point stays
            // where it is predicted.
            if (book >= 0)
            {
                entry = AuVorbisDecodeEntry(m_setup->books[book], in);
                if (entry < 0)
                    return false;
            }
            y[offset + d] = entry;
        }
        offset += dims;
    }
    // Amplitudes: each point predicted from its neighbours and moved by its coded value.
    i32* out = m_floorY[channel];
    bool* step = m_floorStep[channel];
    step[0] = step[1] = true;
    out[0] = y[0];
    out[1] = y[1];
    // Points are settled in index order, so low and high have to name points before i for out[lo]
    // and out[hi] to be final.
    for (u32 i = 2; i < f.values; ++i)
    {
        const u32 lo = f.low[i], hi = f.high[i];
        const i32 predicted = RenderPoint(f.x[lo], out[lo], f.x[hi], out[hi], f.x[i]);
        const i32 v = y[i];
        const i32 highRoom = static_cast<i32>(range) - predicted;
        const i32 lowRoom = predicted;
        const i32 room = (highRoom < lowRoom ? highRoom : lowRoom) * 2;
        if (v == 0)
        {
            step[i] = false;
            out[i] = predicted;
            continue;
        }
        // A moved point makes its neighbours corners of the curve too, even one that was left
        // unmarked earlier because its own value was 0.
        step[lo] = step[hi] = step[i] = true;
        // Small values alternate around the prediction, odd ones down and even ones up, until the
        // nearer limit is reached; the rest go on in the other direction. With range 256 and
        // prediction 100, room is 200: 5 gives 97, 6 gives 103 and 210 gives 210.
        if (v >= room)
            out[i] = highRoom > lowRoom ? v - lowRoom + predicted : predicted - v + highRoom - 1;
        else
            out[i] = (v & 1) ? predicted - (v + 1) / 2 : predicted + v / 2;
    }
    return true;
}

void CAuVorbisDecoder::RenderFloor(u32 channel, const AuVorbisFloor& f, u32 half, f32* curve) const
{
    const i32* y = m_floorY[channel];
    const i32 multiplier = static_cast<i32>(f.multiplier);
    std::memset(curve, 0, half * sizeof(f32));
    i32 lx = 0;
    i32 ly = y[f.order[0]] * multiplier;
    for (u32 i = 1; i < f.values; ++i)
    {
        const u32 index = f.order[i];
        // Unmarked points are passed over so that one line joins the corners; stopping at them
        // would restart the rounding and change the curve.
        if (!m_floorStep[channel][index])
            continue;
        const i32 hx = f.x[index];
        const i32 hy = y[index] * multiplier;
        RenderLine(lx, ly, hx, hy, half, curve);
        lx = hx;
        ly = hy;
    }
}

void CAuVorbisDecoder::DecodeResidue(const AuVorbisResidue& r, const u32* channels, u32 count, const bool* skip,
                                     u32 half, CAuVorbisBitReader& in)
{
    // Types 2 and 3 code the (at most two) channels as one interleaved vector.
    const bool interleaved = r.type >= 2 && count == 2;
    const u32 vectors = interleaved ? 1 : count;
    // An interleaved vector holds both channels, so its positions run to twice half, and begin and
    // end count in those doubled positions.
    const u32 size = interleaved ? half * 2 : half;
    bool anyCoded = false;
    for (u32 v = 0; v < count; ++v)
        anyCoded = anyCoded || !skip[v];
    if (!anyCoded)
        return;
    // The set-up's range may exceed a short block, so both ends are cut to the vector's size.
    const u32 begin = r.begin < size ? r.begin : size;
    const u32 end = r.end < size ? r.end : size;
    if (end <= begin)
        return;
    // Whole partitions only: positions left over at the end keep their zeros.
    const u32 partitions = (end - begin) / r.partitionSize;
    const AuVorbisCodebook& classBook = m_setup->books[r.classBook];
    const u32 perWord = classBook.dimensions;
    // Must match the class bytes Init sets aside per channel. partitions is at most the long
    // block, and 16 more bytes take classes that overrun it.
    const u32 stride = m_setup->longBlock + 16;
    // Pass 0 reads a class word and then the values of the partitions it covers, in turn. The
    // later passes read no class words and reuse m_classes.
    for (u32 pass = 0; pass < 8; ++pass)
    {
        for (u32 partition = 0; partition < partitions;)
        {
            if (pass == 0)
                for (u32 v = 0; v < vectors; ++v)
                {
                    if (!interleaved && skip[v])
                        continue;
                    const i32 word = AuVorbisDecodeEntry(classBook, in);
                    if (word < 0)
                        return;
                    u32 temp = static_cast<u32>(word);
                    // The first partition has the highest digit, so the digits are taken off from
                    // the back: with 4 classifications and 2 per word, word 9 gives class 1 to the
                    // second partition and 2 to the first.
                    for (u32 i = perWord; i-- > 0;)
                    {
                        if (partition + i < partitions + 16)
                            m_classes[v * stride + partition + i] = static_cast<u8>(temp % r.classifications);
                        temp /= r.classifications;
                    }
                }
            for (u32 i = 0; i < perWord && partition < partitions; ++i, ++partition)
                for (u32 v = 0; v < vectors; ++v)
                {
                    if (!interleaved && skip[v])
                        continue;
                    const i32 bookIndex = r.books[m_classes[v * stride + partition]][pass];
                    // This class has no values in this pass, and no bits are read for it.
                    if (bookIndex < 0)
                        continue;
                    const AuVorbisCodebook& book = m_setup->books[bookIndex];
                    if (!book.lookup)
                        continue;
                    const u32 start = begin + partition * r.partitionSize;
                    bool more = true;
                    if (!interleaved)
                        more = AddVectors<false>(book, in, m_spectra + channels[v] * m_planeStride + start, nullptr,
                                                 r.partitionSize);
                    else
                    {
                        // Even positions go to the first channel, odd ones to the second.
                        i32* first = m_spectra + channels[start & 1] * m_planeStride + (start >> 1);
                        // An odd start swaps the roles: start 5 puts the first value in the second
                        // channel at 2 and the next in the first channel at 3.
                        i32* second = m_spectra + channels[(start + 1) & 1] * m_planeStride + ((start + 1) >> 1);
                        more = AddVectors<true>(book, in, first, second, r.partitionSize);
                    }
                    // Running out ends the whole residue, and what was added so far stays in the
                    // spectra.
                    if (!more)
                        return;
                }
        }
    }
}

bool CAuVorbisDecoder::DecodePacket(const u8* packet, u32 bytes, u32* produced)
{
    *produced = 0;
    const AuVorbisSetup& s = *m_setup;
    CAuVorbisBitReader in(packet, bytes);
    // The mode number is a single bit, so modes 0 and 1 can be chosen. A packet of no bytes fails
    // here, before any state has changed.
    const u32 modeNumber = in.Read(1);
    if (in.Exhausted() || modeNumber >= s.modeCount)
        return false;
    const AuVorbisMode& mode = s.modes[modeNumber];
    const AuVorbisMapping& map = s.mappings[mode.mapping];
    const u32 block = mode.blockFlag ? s.longBlock : s.shortBlock;
    const u32 half = block / 2;

    // Residue vectors are added onto the spectra, so they must start from zero, and a channel that
    // gets none stays at zero.
    std::memset(m_spectra, 0, u64{m_channels} * m_planeStride * sizeof(i32));
    for (u32 c = 0; c < m_channels; ++c)
    {
        const AuVorbisFloor& floor = s.floors[map.submapFloor[map.mux[c]]];
        m_unused[c] = !DecodeFloor(c, floor, in);
    }
    // A coupled pair is coded when either channel is.
    for (u32 i = 0; i < map.couplingSteps; ++i)
        if (!m_unused[map.magnitude[i]] || !m_unused[map.angle[i]])
            m_unused[map.magnitude[i]] = m_unused[map.angle[i]] = false;
    for (u32 sub = 0; sub < map.submaps; ++sub)
    {
        u32 members[kAuVorbisMaxChannels];
        bool skip[kAuVorbisMaxChannels];
        u32 count = 0;
        for (u32 c = 0; c < m_channels; ++c)
            if (map.mux[c] == sub)
            {
                members[count] = c;
                // skip goes by position in members and not by channel number, as DecodeResidue
                // expects.
                skip[count++] = m_unused[c];
            }
        DecodeResidue(s.residues[map.submapResidue[sub]], members, count, skip, half, in);
    }
    // Inverse coupling (square polar), last step first.
    for (u32 i = map.couplingSteps; i-- > 0;)
    {
        i32* m = m_spectra + map.magnitude[i] * m_planeStride;
        i32* a = m_spectra + map.angle[i] * m_planeStride;
        for (u32 k = 0; k < half; ++k)
        {
            // Both values are copied first because either may be overwritten. The pair (10, 3)
            // becomes (10, 7), (10, -3) becomes (7, 10), and (-10, 3) becomes (-10, -7).
            const i32 mv = m[k], av = a[k];
            if (mv > 0)
            {
                if (av > 0)
                    a[k] = mv - av;
                else
                {
                    a[k] = mv;
                    m[k] = mv + av;
                }
            }
            else if (av > 0)
                a[k] = mv + av;
            else
            {
                a[k] = mv;
                m[k] = mv - av;
            }
        }
    }

    f32* curve = m_work;
    f32* samples = m_work + s.longBlock;
    f32* scratch = m_work + 2 * s.longBlock;
    const u32 previous = m_previousBlock;
    // Output runs from the centre of the previous block to the centre of this one: 256 followed by
    // 2048 gives 64 + 512 = 576 frames.
    const u32 frames = m_primed ? previous / 4 + block / 4 : 0;
    // The shorter of the two blocks sets the slope: 128 frames between 256 and 2048.
    const u32 slope = (previous < block ? previous : block) / 2;
    const f32* rise = m_primed ? Rise(slope) : nullptr;
    for (u32 c = 0; c < m_channels; ++c)
    {
        const i32* spectrum = m_spectra + c * m_planeStride;
        if (m_unused[c])
            std::memset(curve, 0, half * sizeof(f32));
        else
        {
            RenderFloor(c, s.floors[map.submapFloor[map.mux[c]]], half, curve);
            // The product is formed in place, so curve is now the spectrum that goes into the
            // inverse transform.
            for (u32 k = 0; k < half; ++k)
                curve[k] *= static_cast<f32>(spectrum[k]);
        }
        AuVorbisInverseMdct(curve, block, kOutputScale, samples, scratch);
        f32* overlap = m_overlap + c * m_planeStride;
        if (m_primed)
        {
            // Frame t sits at a = t - previous/4 from the point where the previous block's falling slope and this
            // block's rising slope are centred.
            f32* out = m_output + m_planeOf[c] * m_planeStride;
            const i32 quarterPrevious = static_cast<i32>(previous / 4);
            const i32 quarter = static_cast<i32>(block / 4);
            const i32 halfSlope = static_cast<i32>(slope / 2);
            // Before the slopes only the previous block is heard, after them only this one; between, both windowed.
            const u32 slopeStart = static_cast<u32>(quarterPrevious - halfSlope);
            // From 2048 to 256 the slope covers frames 448 to 576, the very end of the output;
            // from 256 to 2048 it covers 0 to 128 and 448 plain frames of this block follow.
            const u32 slopeEnd = static_cast<u32>(quarterPrevious + halfSlope);
            std::memcpy(out, overlap, slopeStart * sizeof(f32));
            // This block's frame for output frame t is t + shift (never negative from the slopes on).
            const i32 shift = quarter - quarterPrevious;
            const f32* current = samples + (static_cast<i32>(slopeStart) + shift);
            // The falling slope is the rising one mirrored, and the squares of the two weights add
            // up to 1, which lets the aliasing of the two blocks cancel.
            for (u32 i = 0; i < slope; ++i)
                out[slopeStart + i] = rise[slope - 1 - i] * overlap[slopeStart + i] + rise[i] * current[i];
            std::memcpy(out + slopeEnd, current + slope, (frames - slopeEnd) * sizeof(f32));
        }
        // Kept without a window, because the falling slope's length is known only once the next
        // packet gives its block size. It has to come after the output, which still reads the old
        // half.
        std::memcpy(overlap, samples + half, half * sizeof(f32));
    }
    m_previousBlock = block;
    m_primed = true;
    *produced = frames;
    return true;
}

void CAuVorbisDecoder::Decode(u32 maxPacket, const u8* data, u32 available, bool regionEnd)
{
    m_frames = 0;
    m_consumed = 0;
    m_outputStart = 0;
    if (!m_setup)
    {
        m_status = 2;
        return;
    }
    // m_consumed never passes available, so the unsigned difference cannot wrap. Two bytes are
    // needed for the length, low byte first.
    while (available - m_consumed >= 2)
    {
        const u32 length = data[m_consumed] | (static_cast<u32>(data[m_consumed + 1]) << 8);
        if (length > maxPacket)
        {
            m_status = 2;
            m_frames = 0;
            return;
        }
        // An incomplete packet is left unconsumed, so the caller has to offer it again from its
        // length on, together with the rest.
        if (2 + length > available - m_consumed)
            break;
        const bool last = regionEnd && m_consumed + 2 + length == available;
        u32 produced = 0;
        const bool ok = DecodePacket(data + m_consumed + 2, length, &produced);
        m_consumed += 2 + length;
        m_state = last ? kRegionDone : kDecoding;
        if (!ok)
        {
            m_status = 2;
            return;
        }
        // Frames still to skip come off the front; the region's last packet loses the end trim at the back.
        u32 start = m_skip < produced ? m_skip : produced;
        // With 1000 frames to skip, a packet of 576 is dropped whole and the next one starts at
        // frame 424.
        m_skip -= start;
        u32 end = produced;
        // Comparing with the frames left after the skip keeps the subtraction from wrapping; a
        // trim at least that long leaves nothing of the packet.
        if (last)
            end = end - start > m_endTrim ? end - m_endTrim : start;
        // A packet that leaves no frames, such as the first after Reset, falls through and the
        // loop goes on to the next one.
        if (end > start)
        {
            m_outputStart = start;
            m_frames = end - start;
            m_status = last ? 17 : 45;
            return;
        }
        // The end has to be reported even when the last packet leaves nothing to play.
        if (last)
        {
            m_status = 17;
            return;
        }
    }
    m_status = 46;
}
} // namespace NZyrEngine
