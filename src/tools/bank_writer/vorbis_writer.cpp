#include "tools/bank_writer/vorbis_writer.h"

#include <ogg/ogg.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace NZyrEngine
{
namespace VorbisWriter
{
namespace
{
// Least-significant-bit-first bit reader over one packet (zero bits past the end, marked).
class BitIn
{
public:
    BitIn(const u8* data, size_t bytes) : m_data(data), m_bits(bytes * 8) {}
    u32 Read(u32 n)
    {
        u32 v = 0;
        for (u32 i = 0; i < n; ++i, ++m_at)
        {
            if (m_at >= m_bits)
            {
                m_over = true;
                continue;
            }
            v |= static_cast<u32>((m_data[m_at >> 3] >> (m_at & 7)) & 1u) << i;
        }
        return v;
    }
    bool Over() const { return m_over; }
    size_t At() const { return m_at; }
    size_t Bits() const { return m_bits; }

private:
    const u8* m_data;
    size_t m_bits;
    size_t m_at = 0;
    bool m_over = false;
};

class BitOut
{
public:
    void Write(u32 v, u32 n)
    {
        for (u32 i = 0; i < n; ++i, ++m_at)
        {
            if ((m_at & 7) == 0)
                bytes.push_back(0);
            bytes.back() = static_cast<u8>(bytes.back() | (((v >> i) & 1u) << (m_at & 7)));
        }
    }
    // Copies n bits from in to here.
    void Copy(BitIn& in, u32 n)
    {
        for (u32 i = 0; i < n; ++i)
            Write(in.Read(1), 1);
    }
    std::vector<u8> bytes;

private:
    size_t m_at = 0;
};

u32 ILog(u32 v)
{
    u32 n = 0;
    for (; v; v >>= 1)
        ++n;
    return n;
}

u32 Lookup1Values(u32 entries, u32 dims)
{
    u32 v = static_cast<u32>(std::floor(std::pow(static_cast<f64>(entries), 1.0 / dims)));
    const auto fits = [&](u64 b) {
        u64 p = 1;
        for (u32 d = 0; d < dims; ++d)
            p *= b;
        return p <= entries;
    };
    while (v > 0 && !fits(v))
        --v;
    while (fits(u64{v} + 1))
        ++v;
    return v;
}

// Reads one Vorbis I codebook and packs it: false when it can't be packed.
bool PackBook(BitIn& in, PackedBook* packed, u32* entriesOut, std::string* error)
{
    if (in.Read(24) != 0x564342)
    {
        *error = "codebook sync pattern missing";
        return false;
    }
    const u32 dims = in.Read(16);
    const u32 entries = in.Read(24);
    *entriesOut = entries;
    if (dims == 0 || dims > 15 || entries == 0 || entries >= (1u << 14))
    {
        *error = "codebook too large for the packed form";
        return false;
    }
    BitOut out;
    out.Write(dims, 4);
    out.Write(entries, 14);
    const u32 ordered = in.Read(1);
    out.Write(ordered, 1);
    if (ordered)
    {
        out.Write(in.Read(5), 5);
        for (u32 current = 0; current < entries;)
        {
            const u32 width = ILog(entries - current);
            const u32 run = in.Read(width);
            out.Write(run, width);
            if (run == 0 && in.Over())
                break;
            current += run;
        }
    }
    else
    {
        const u32 sparse = in.Read(1);
        std::vector<i32> lengths(entries, -1);
        u32 longest = 1;
        for (u32 i = 0; i < entries; ++i)
        {
            if (sparse && !in.Read(1))
                continue;
            lengths[i] = static_cast<i32>(in.Read(5)) + 1;
            longest = static_cast<u32>(lengths[i]) > longest ? static_cast<u32>(lengths[i]) : longest;
        }
        const u32 width = ILog(longest - 1);
        out.Write(width, 3);
        out.Write(sparse, 1);
        for (u32 i = 0; i < entries; ++i)
        {
            if (sparse)
                out.Write(lengths[i] > 0 ? 1 : 0, 1);
            if (lengths[i] > 0)
                out.Write(static_cast<u32>(lengths[i] - 1), width);
        }
    }
    const u32 lookup = in.Read(4);
    if (lookup > 1)
    {
        *error = "codebook lookup type other than 0 or 1";
        return false;
    }
    out.Write(lookup, 1);
    if (lookup == 1)
    {
        out.Write(in.Read(32), 32);
        out.Write(in.Read(32), 32);
        const u32 valueBits = in.Read(4) + 1;
        out.Write(valueBits - 1, 4);
        out.Write(in.Read(1), 1);
        const u32 values = Lookup1Values(entries, dims);
        for (u32 i = 0; i < values; ++i)
            out.Write(in.Read(valueBits), valueBits);
    }
    if (in.Over())
    {
        *error = "set-up ends inside a codebook";
        return false;
    }
    *packed = std::move(out.bytes);
    return true;
}

struct SSetupInfo
{
    std::vector<PackedBook> books;
    std::vector<u32> bookEntries;
    std::vector<u8> modeBlock;
    std::vector<u8> compact;
};

// Reads a Vorbis I set-up header; with library, also writes the compact form naming books by library id.
bool ReadSetup(const u8* data, size_t size, u32 channels, const std::vector<PackedBook>* library, SSetupInfo* info,
               std::string* error)
{
    if (size < 7 || data[0] != 5 || std::memcmp(data + 1, "vorbis", 6) != 0)
    {
        *error = "not a set-up header";
        return false;
    }
    BitIn in(data + 7, size - 7);
    BitOut out;
    const u32 bookCount = in.Read(8) + 1;
    out.Write(bookCount - 1, 8);
    for (u32 b = 0; b < bookCount; ++b)
    {
        PackedBook packed;
        u32 entries = 0;
        if (!PackBook(in, &packed, &entries, error))
            return false;
        if (library)
        {
            u32 id = 0;
            while (id < library->size() && (*library)[id] != packed)
                ++id;
            if (id == library->size() || id >= 598)
            {
                *error = "codebook not in the library";
                return false;
            }
            out.Write(id, 10);
        }
        info->books.push_back(std::move(packed));
        info->bookEntries.push_back(entries);
    }
    const u32 times = in.Read(6) + 1;
    for (u32 t = 0; t < times; ++t)
        if (in.Read(16) != 0)
        {
            *error = "time-domain transform other than 0";
            return false;
        }
    const u32 floors = in.Read(6) + 1;
    out.Write(floors - 1, 6);
    for (u32 f = 0; f < floors; ++f)
    {
        if (in.Read(16) != 1)
        {
            *error = "floor type other than 1";
            return false;
        }
        const u32 partitions = in.Read(5);
        out.Write(partitions, 5);
        std::vector<u32> classOf(partitions);
        u32 classes = 0;
        for (u32& c : classOf)
        {
            c = in.Read(4);
            out.Write(c, 4);
            classes = c + 1 > classes ? c + 1 : classes;
        }
        std::vector<u32> dims(classes);
        for (u32 c = 0; c < classes; ++c)
        {
            dims[c] = in.Read(3) + 1;
            out.Write(dims[c] - 1, 3);
            const u32 sub = in.Read(2);
            out.Write(sub, 2);
            if (sub)
                out.Copy(in, 8);
            for (u32 s = 0; s < (1u << sub); ++s)
                out.Copy(in, 8);
        }
        out.Copy(in, 2);
        const u32 rangeBits = in.Read(4);
        out.Write(rangeBits, 4);
        for (u32 p = 0; p < partitions; ++p)
            out.Copy(in, dims[classOf[p]] * rangeBits);
    }
    const u32 residues = in.Read(6) + 1;
    out.Write(residues - 1, 6);
    for (u32 r = 0; r < residues; ++r)
    {
        const u32 type = in.Read(16);
        if (type == 0 || type > 2 || (type == 2 && channels > 2))
        {
            *error = "residue of type 0, or of type 2 over more than two channels";
            return false;
        }
        out.Write(type, 2);
        out.Copy(in, 24 + 24 + 24);
        const u32 classifications = in.Read(6) + 1;
        out.Write(classifications - 1, 6);
        out.Copy(in, 8);
        std::vector<u32> cascade(classifications);
        for (u32& c : cascade)
        {
            c = in.Read(3);
            out.Write(c, 3);
            const u32 more = in.Read(1);
            out.Write(more, 1);
            if (more)
            {
                const u32 high = in.Read(5);
                out.Write(high, 5);
                c |= high << 3;
            }
        }
        for (u32 c : cascade)
            for (u32 bit = 0; bit < 8; ++bit)
                if (c & (1u << bit))
                    out.Copy(in, 8);
    }
    const u32 mappings = in.Read(6) + 1;
    out.Write(mappings - 1, 6);
    for (u32 m = 0; m < mappings; ++m)
    {
        if (in.Read(16) != 0)
        {
            *error = "mapping type other than 0";
            return false;
        }
        u32 submaps = 1;
        const u32 hasSubmaps = in.Read(1);
        out.Write(hasSubmaps, 1);
        if (hasSubmaps)
        {
            submaps = in.Read(4) + 1;
            out.Write(submaps - 1, 4);
        }
        const u32 coupled = in.Read(1);
        out.Write(coupled, 1);
        if (coupled)
        {
            const u32 steps = in.Read(8) + 1;
            out.Write(steps - 1, 8);
            out.Copy(in, steps * 2 * ILog(channels - 1));
        }
        out.Copy(in, 2);
        if (submaps > 1)
            out.Copy(in, 4 * channels);
        out.Copy(in, submaps * 24);
    }
    const u32 modes = in.Read(6) + 1;
    if (modes > 2)
    {
        *error = "more than two modes";
        return false;
    }
    out.Write(modes - 1, 6);
    for (u32 m = 0; m < modes; ++m)
    {
        const u32 block = in.Read(1);
        in.Read(32); // window and transform types
        out.Write(block, 1);
        out.Copy(in, 8);
        info->modeBlock.push_back(static_cast<u8>(block));
    }
    if (in.Over() || in.Read(1) != 1)
    {
        *error = "set-up truncated or without its framing bit";
        return false;
    }
    info->compact = std::move(out.bytes);
    return true;
}

// libvorbisenc's packets for the samples, with the header packets first (three) and each packet's granule.
struct SEncoded
{
    std::vector<std::vector<u8>> packets;
    std::vector<i64> granules;
    std::vector<u8> ogg;
};

bool Encode(const std::vector<f32>& interleaved, u32 channels, u32 rate, f32 quality, SEncoded* out,
            std::string* error)
{
    vorbis_info vi;
    vorbis_info_init(&vi);
    if (vorbis_encode_init_vbr(&vi, static_cast<long>(channels), static_cast<long>(rate), quality) != 0)
    {
        vorbis_info_clear(&vi);
        *error = "libvorbisenc refused the settings";
        return false;
    }
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, 1);
    const auto pages = [&](bool flush) {
        ogg_page page;
        while (flush ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page))
        {
            out->ogg.insert(out->ogg.end(), page.header, page.header + page.header_len);
            out->ogg.insert(out->ogg.end(), page.body, page.body + page.body_len);
        }
    };
    const auto keep = [&](ogg_packet& p) {
        out->packets.emplace_back(p.packet, p.packet + p.bytes);
        out->granules.push_back(p.granulepos);
        ogg_stream_packetin(&os, &p);
    };
    ogg_packet header[3];
    vorbis_analysis_headerout(&vd, &vc, &header[0], &header[1], &header[2]);
    for (ogg_packet& p : header)
        keep(p);
    pages(true);
    const size_t frames = interleaved.size() / channels;
    const auto drain = [&]() {
        ogg_packet p;
        while (vorbis_analysis_blockout(&vd, &vb) == 1)
        {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            while (vorbis_bitrate_flushpacket(&vd, &p))
            {
                keep(p);
                pages(false);
            }
        }
    };
    for (size_t at = 0; at < frames;)
    {
        const size_t n = frames - at < 4096 ? frames - at : 4096;
        float** buffer = vorbis_analysis_buffer(&vd, static_cast<int>(n));
        for (size_t i = 0; i < n; ++i)
            for (u32 c = 0; c < channels; ++c)
                buffer[c][i] = interleaved[(at + i) * channels + c];
        vorbis_analysis_wrote(&vd, static_cast<int>(n));
        at += n;
        drain();
    }
    vorbis_analysis_wrote(&vd, 0);
    drain();
    pages(true);
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return true;
}

u32 Fnv1(const std::vector<u8>& bytes)
{
    u32 h = 0x811C9DC5u;
    for (u8 b : bytes)
        h = (h * 0x01000193u) ^ b;
    return h;
}

void Put16(std::vector<u8>& v, u32 x)
{
    v.push_back(static_cast<u8>(x));
    v.push_back(static_cast<u8>(x >> 8));
}
void Put32(std::vector<u8>& v, u32 x)
{
    Put16(v, x & 0xFFFF);
    Put16(v, x >> 16);
}
} // namespace

bool CollectBooks(u32 rate, u32 channels, f32 quality, std::vector<PackedBook>* books, std::string* error)
{
    SEncoded encoded;
    const std::vector<f32> silence(1024 * channels, 0.0f);
    if (!Encode(silence, channels, rate, quality, &encoded, error))
        return false;
    SSetupInfo info;
    if (!ReadSetup(encoded.packets[2].data(), encoded.packets[2].size(), channels, nullptr, &info, error))
        return false;
    *books = std::move(info.books);
    return true;
}

bool EncodeVorbis(const std::vector<f32>& interleaved, const SEncodeSettings& settings,
                  const std::vector<PackedBook>& library, SVorbisMedia* out, std::string* error)
{
    const u32 channels = settings.channels;
    SEncoded encoded;
    if (channels == 0 || !Encode(interleaved, channels, settings.rate, settings.quality, &encoded, error))
        return false;
    const std::vector<u8>& id = encoded.packets[0];
    if (id.size() < 30)
    {
        *error = "short identification header";
        return false;
    }
    out->shortLog2 = id[28] & 15u;
    out->longLog2 = id[28] >> 4;
    SSetupInfo info;
    if (!ReadSetup(encoded.packets[2].data(), encoded.packets[2].size(), channels, &library, &info, error))
        return false;
    out->setup = info.compact;
    out->setupId = Fnv1(info.compact);
    out->ogg = std::move(encoded.ogg);

    // Audio packets: the mode as one bit, no packet-type bit or window flags; frames produced per packet.
    const u32 modeBits = ILog(static_cast<u32>(info.modeBlock.size()) - 1);
    u32 previous = 0;
    u64 produced = 0;
    std::vector<u64> startFrame;
    for (size_t p = 3; p < encoded.packets.size(); ++p)
    {
        const std::vector<u8>& packet = encoded.packets[p];
        if (packet.empty())
            continue;
        BitIn in(packet.data(), packet.size());
        if (in.Read(1) != 0)
        {
            *error = "an audio packet with a header type";
            return false;
        }
        const u32 mode = in.Read(modeBits);
        if (mode >= info.modeBlock.size())
        {
            *error = "audio packet names an unknown mode";
            return false;
        }
        if (info.modeBlock[mode])
            in.Read(2);
        BitOut outBits;
        outBits.Write(mode, 1);
        outBits.Copy(in, static_cast<u32>(in.Bits() - in.At()));
        const u32 block = 1u << (info.modeBlock[mode] ? out->longLog2 : out->shortLog2);
        startFrame.push_back(produced);
        if (previous)
            produced += previous / 4 + block / 4;
        previous = block;
        out->packetBlocks.push_back(block);
        out->packets.push_back(std::move(outBits.bytes));
        out->maxPacket = static_cast<u32>(out->packets.back().size()) > out->maxPacket
                             ? static_cast<u32>(out->packets.back().size())
                             : out->maxPacket;
    }
    const i64 last = encoded.granules.back();
    out->totalFrames = static_cast<u32>(last);
    out->endTrim = static_cast<u32>(produced - static_cast<u64>(last));

    // Seek table: entry i names the packet at which decoding may start to produce frame F(i) first (that packet
    // primes the overlap, the next one gives its first frames).
    std::vector<u8> seek;
    // Byte offsets count from the end of the seek table: the set-up packet comes first.
    u32 bytesAt = 2 + static_cast<u32>(out->setup.size());
    std::vector<u32> packetOffset;
    u32 lastBytes = 0;
    u64 lastFrame = 0;
    u64 nextMark = settings.seekEveryFrames;
    for (size_t p = 0; p < out->packets.size(); ++p)
    {
        const u64 frame = p + 1 < startFrame.size() ? startFrame[p + 1] : produced;
        if (settings.seekEveryFrames && p > 0 && frame >= nextMark && frame - lastFrame <= 0xFFFF &&
            bytesAt - lastBytes <= 0xFFFF)
        {
            Put16(seek, static_cast<u32>(frame - lastFrame));
            Put16(seek, bytesAt - lastBytes);
            lastFrame = frame;
            lastBytes = bytesAt;
            while (nextMark <= frame)
                nextMark += settings.seekEveryFrames;
        }
        packetOffset.push_back(bytesAt);
        bytesAt += 2 + static_cast<u32>(out->packets[p].size());
    }
    packetOffset.push_back(bytesAt);
    startFrame.push_back(produced);

    // The loop: decoding from packet p (which primes) gives packet p + 1's frames first, so the loop starts at the
    // packet before the one whose frames hold the loop start; it ends after the packet holding the loop end.
    u32 loopStartOffset = 0, loopEndOffset = 0, loopSkip = 0, loopTrim = 0;
    const bool looped = settings.loopEnd > settings.loopStart && settings.loopEnd < out->totalFrames;
    if (looped)
    {
        size_t p = 0;
        while (p + 2 < startFrame.size() && startFrame[p + 2] <= settings.loopStart)
            ++p;
        loopStartOffset = packetOffset[p];
        loopSkip = static_cast<u32>(settings.loopStart - startFrame[p + 1]);
        size_t q = 1;
        while (q + 1 < startFrame.size() && startFrame[q + 1] <= settings.loopEnd)
            ++q;
        loopEndOffset = packetOffset[q + 1];
        loopTrim = static_cast<u32>(startFrame[q + 1] - (u64{settings.loopEnd} + 1));
    }
    std::vector<u8> data = seek;
    Put16(data, static_cast<u32>(out->setup.size()));
    data.insert(data.end(), out->setup.begin(), out->setup.end());
    const u32 firstAudio = static_cast<u32>(data.size());
    for (const std::vector<u8>& packet : out->packets)
    {
        Put16(data, static_cast<u32>(packet.size()));
        data.insert(data.end(), packet.begin(), packet.end());
    }

    // What the decoded set-up takes: per book its lengths, code tree, 8-bit lookup table and lattice values (at
    // most one per entry), and the floors, residues and mappings.
    u64 setupBytes = 16384;
    for (u32 entries : info.bookEntries)
        setupBytes += u64{entries} * 28 + 1100;

    static const u32 kMasks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    const u32 mask = settings.channelMask ? settings.channelMask : (channels <= 8 ? kMasks[channels] : 0);
    std::vector<u8> fmt;
    Put16(fmt, 0xFFFF);
    Put16(fmt, channels);
    Put32(fmt, settings.rate);
    Put32(fmt, static_cast<u32>(data.size() * u64{settings.rate} / (out->totalFrames ? out->totalFrames : 1)));
    Put16(fmt, 0);
    Put16(fmt, 0);
    Put16(fmt, 42);
    Put16(fmt, 0);
    Put32(fmt, mask);
    Put32(fmt, out->totalFrames);
    Put32(fmt, loopStartOffset);
    Put32(fmt, loopEndOffset);
    Put16(fmt, loopSkip);
    Put16(fmt, loopTrim);
    Put32(fmt, static_cast<u32>(seek.size()));
    Put32(fmt, firstAudio);
    Put16(fmt, out->maxPacket);
    Put16(fmt, out->endTrim);
    Put32(fmt, 0);
    Put32(fmt, static_cast<u32>(setupBytes));
    Put32(fmt, out->setupId);
    fmt.push_back(static_cast<u8>(out->shortLog2));
    fmt.push_back(static_cast<u8>(out->longLog2));

    std::vector<u8>& file = out->file;
    file.clear();
    // The data chunk ends the file: the media's size is its end (no pad byte after it).
    const auto chunk = [&](const char* tag, const std::vector<u8>& body) {
        file.insert(file.end(), tag, tag + 4);
        Put32(file, static_cast<u32>(body.size()));
        file.insert(file.end(), body.begin(), body.end());
        if ((body.size() & 1) && std::memcmp(tag, "data", 4) != 0)
            file.push_back(0);
    };
    file.insert(file.end(), {'R', 'I', 'F', 'F'});
    Put32(file, 0);
    file.insert(file.end(), {'W', 'A', 'V', 'E'});
    chunk("fmt ", fmt);
    if (looped)
    {
        // A sampler chunk with one loop: its start and end frames.
        std::vector<u8> smpl(36, 0);
        smpl[28] = 1;
        Put32(smpl, 0);
        Put32(smpl, 0);
        Put32(smpl, settings.loopStart);
        Put32(smpl, settings.loopEnd);
        Put32(smpl, 0);
        Put32(smpl, 0);
        chunk("smpl", smpl);
    }
    chunk("data", data);
    const u32 riffSize = static_cast<u32>(file.size() - 8);
    std::memcpy(file.data() + 4, &riffSize, 4);
    return true;
}

std::string LibrarySource(const std::vector<PackedBook>& books)
{
    std::ostringstream s;
    s << "// The packed Vorbis codebook library: written by zyr_vorbis_books from the set-ups libvorbisenc makes\n"
         "// for the rates, channel counts and qualities the engine's Vorbis media uses. Do not edit.\n"
         "#include \"engine/soundengine/lowerengine/vorbis_codebook_library.h\"\n\n"
         "namespace NZyrEngine\n{\nnamespace\n{\nconst u8 kBookData[] = {";
    size_t total = 0;
    std::vector<size_t> offsets;
    for (const PackedBook& book : books)
    {
        offsets.push_back(total);
        for (u8 b : book)
        {
            if (total % 20 == 0)
                s << "\n   ";
            s << " " << static_cast<u32>(b) << ",";
            ++total;
        }
    }
    offsets.push_back(total);
    s << "\n};\nconst u32 kBookOffsets[] = {";
    for (size_t i = 0; i < offsets.size(); ++i)
    {
        if (i % 10 == 0)
            s << "\n   ";
        s << " " << offsets[i] << ",";
    }
    s << "\n};\n} // namespace\n\nu32 AuVorbisLibraryCount() { return " << books.size()
      << "; }\n\nconst u8* AuVorbisLibraryBook(u32 id, u32* size)\n{\n    if (id >= AuVorbisLibraryCount())\n"
         "        return nullptr;\n    *size = kBookOffsets[id + 1] - kBookOffsets[id];\n"
         "    return kBookData + kBookOffsets[id];\n}\n} // namespace NZyrEngine\n";
    return s.str();
}
} // namespace VorbisWriter
} // namespace NZyrEngine
