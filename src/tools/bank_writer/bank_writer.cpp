/*
 * Turns plain structures into the bytes of a bank, low byte first. Payload functions fill a fresh
 * CByteWriter and return its bytes; CBankBuilder puts a tag and a size in front of such payloads
 * and appends them in the order of the calls. Values, ids and flags are written as given, without
 * checks, which lets a caller build inconsistent banks too. The wave functions make the media, and
 * CAlignedBank holds a copy of a bank at a chosen alignment.
 */
#include "tools/bank_writer/bank_writer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace NZyrEngine::BankWriter
{
// The 32-bit FNV-1 hash of the name with ASCII capitals folded, so "Play_Tone" and "play_tone"
// give the same id. An empty name gives the start value 2166136261.
u32 NameId(std::string_view name)
{
    u32 hash = 2166136261u;
    for (char c : name)
    {
        // Only A to Z are folded, whatever the locale. The cast to u8 keeps a char above 127 from
        // being sign-extended into the upper bits of the hash.
        const u8 byte = static_cast<u8>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // Multiplying before the xor is what makes this FNV-1; the other order is FNV-1a and would
        // change nearly every id.
        hash = hash * 16777619u;
        hash ^= byte;
    }
    return hash;
}

// Shifts instead of a memory copy fix the byte order on any host: 0x1234 becomes 34 12.
void CByteWriter::U16(u16 value)
{
    U8(static_cast<u8>(value));
    U8(static_cast<u8>(value >> 8));
}

// The low half goes first, so with U16 the value 0x11223344 becomes 44 33 22 11.
void CByteWriter::U32(u32 value)
{
    U16(static_cast<u16>(value));
    U16(static_cast<u16>(value >> 16));
}

// Writes the bit pattern, not a converted number: 1.0f becomes 00 00 80 3F. memcpy reads the bits
// without breaking the aliasing rules.
void CByteWriter::F32(f32 value)
{
    u32 bits = 0;
    std::memcpy(&bits, &value, 4);
    U32(bits);
}

// Appends the bytes with no length in front, so callers write a count first where the format has
// one. The source must not lie inside this writer's own buffer, because the insert may move it.
void CByteWriter::Bytes(const void* data, size_t size)
{
    const auto* p = static_cast<const u8*>(data);
    m_bytes.insert(m_bytes.end(), p, p + size);
}

// Memory from std::aligned_alloc has to go back through std::free; the default deleter's delete
// would be undefined behaviour.
void CAlignedBank::SFree::operator()(u8* p) const { std::free(p); }

CAlignedBank::CAlignedBank(const void* bytes, size_t size) : CAlignedBank(bytes, size, 0) {}

// The copy starts offset bytes past a 16-byte boundary, so an offset of 1 gives a deliberately
// misaligned bank. The source need not outlive this object.
CAlignedBank::CAlignedBank(const void* bytes, size_t size, size_t offset) : m_size(size), m_offset(offset)
{
    // Rounds up to a multiple of 16, as aligned_alloc expects, and adds 16 more so that even an
    // empty bank gets storage. Size 20 at offset 3 gives 32 + 16 = 48.
    const size_t total = (size + offset + 15) / 16 * 16 + 16;
    m_storage.reset(static_cast<u8*>(std::aligned_alloc(16, total)));
    // An empty bank may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size)
        std::memcpy(m_storage.get() + offset, bytes, size);
}

// The size field counts the payload only, not the 8 bytes of tag and size. Nothing is padded, so a
// 3-byte payload takes 11 bytes and the next chunk follows at once.
CBankBuilder& CBankBuilder::Chunk(u32 tag, const std::vector<u8>& payload)
{
    // Taken before the tag is written, so the entry is the offset of the tag itself.
    m_chunkStarts.push_back(m_out.Size());
    m_out.U32(tag);
    m_out.U32(static_cast<u32>(payload.size()));
    m_out.Bytes(payload);
    return *this;
}

CBankBuilder& CBankBuilder::Header(u32 bankId, u32 version, u16 feedback, u32 extraBytes)
{
    CByteWriter payload;
    payload.U32(version);
    payload.U32(bankId);
    payload.U32(0);
    payload.U16(feedback);
    payload.U16(0);
    payload.U32(0);
    // The filler is not zero, so it cannot be mistaken for an empty field, and it counts towards
    // the chunk's size.
    for (u32 i = 0; i < extraBytes; ++i)
        payload.U8(0xEE);
    return Chunk(kTagHeader, payload.Data());
}

CBankBuilder& CBankBuilder::ShortHeader(u32 bankId, u32 payloadSize)
{
    CByteWriter payload;
    payload.U32(kBankVersion);
    payload.U32(bankId);
    // Cuts or zero-fills to the exact size: 16 leaves version, id and 8 zero bytes, while 6 would
    // cut the bank id in half.
    payload.Data().resize(payloadSize);
    return Chunk(kTagHeader, payload.Data());
}

CBankBuilder& CBankBuilder::Media(const std::vector<SMedia>& media)
{
    CByteWriter index;
    CByteWriter data;
    for (const SMedia& item : media)
    {
        index.U32(item.id);
        // The offset counts from the start of the data payload and must be taken before the wave
        // is appended. Waves of 548, 164 and 644 bytes get offsets 0, 548 and 712.
        index.U32(static_cast<u32>(data.Size()));
        index.U32(static_cast<u32>(item.bytes.size()));
        data.Bytes(item.bytes);
    }
    Chunk(kTagMediaIndex, index.Data());
    return Chunk(kTagData, data.Data());
}

// Each item is a type byte, a 4-byte size and the payload; the size leaves out those 5 bytes. An
// empty list still writes its zero count, so the chunk has a 4-byte payload.
CBankBuilder& CBankBuilder::Hierarchy(const std::vector<SItem>& items)
{
    CByteWriter payload;
    payload.U32(static_cast<u32>(items.size()));
    for (const SItem& item : items)
    {
        payload.U8(item.type);
        payload.U32(static_cast<u32>(item.payload.size()));
        payload.Bytes(item.payload);
    }
    return Chunk(kTagHierarchy, payload.Data());
}

CBankBuilder& CBankBuilder::Names(const std::vector<std::vector<SBankName>>& groups)
{
    CByteWriter payload;
    for (const std::vector<SBankName>& group : groups)
    {
        payload.U32(1);
        payload.U32(static_cast<u32>(group.size()));
        for (const SBankName& entry : group)
        {
            payload.U32(entry.bankId);
            // The length is a single byte and no terminator follows, so a name must not exceed 255
            // bytes: a longer one would be written whole behind a wrapped length.
            payload.U8(static_cast<u8>(entry.name.size()));
            payload.Bytes(entry.name.data(), entry.name.size());
        }
    }
    return Chunk(kTagNames, payload.Data());
}

// Adds bytes with no tag or size and records no chunk start, which allows a bank to end in the
// middle of a chunk.
CBankBuilder& CBankBuilder::Raw(const std::vector<u8>& bytes)
{
    m_out.Bytes(bytes);
    return *this;
}

std::vector<u8> EventPayload(u32 eventId, const std::vector<u32>& actionIds)
{
    CByteWriter payload;
    payload.U32(eventId);
    payload.U32(static_cast<u32>(actionIds.size()));
    for (u32 id : actionIds)
        payload.U32(id);
    return payload.Data();
}

u32 FloatBits(f32 value)
{
    u32 bits = 0;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// The common fields come first and the part that depends on the action's type last. Nothing ties
// ownPart to the type, so the caller has to pair them.
std::vector<u8> ActionPayload(const SAction& action)
{
    CByteWriter out;
    out.U32(action.id);
    out.U16(action.type);
    out.U32(action.targetId);
    out.U8(action.targetIsBus);
    out.U8(static_cast<u8>(action.properties.size()));
    // All ids come before all values, not in pairs. {14, 500} and {16, 50.0f} give the count 02,
    // then 0E 10, then F4 01 00 00 and 00 00 48 42.
    for (const auto& [id, value] : action.properties)
        out.U8(id);
    for (const auto& [id, value] : action.properties)
        out.U32(value);
    // The count is written even when it is 0. The ids again come first, followed by one min and
    // max pair for each id in the same order.
    out.U8(static_cast<u8>(action.rangedProperties.size()));
    for (const auto& [id, min, max] : action.rangedProperties)
        out.U8(id);
    for (const auto& [id, min, max] : action.rangedProperties)
    {
        out.U32(min);
        out.U32(max);
    }
    out.Bytes(action.ownPart);
    return out.Data();
}

// The node block every hierarchy node writes after its id (and a sound after its source block).
static void WriteNodeBlock(CByteWriter& out, const SSound& sound)
{
    out.U8(sound.effectsOverride);
    out.U8(static_cast<u8>(sound.effects.size()));
    // The bypass byte exists only when there are effects; with none, the count 0 is followed
    // directly by the next field.
    if (!sound.effects.empty())
    {
        out.U8(sound.effectBypass);
        for (const SEffectEntry& effect : sound.effects)
        {
            out.U8(effect.slot);
            out.U32(effect.effectId);
            out.U8(effect.isShareSet);
            out.U8(effect.rendered);
        }
    }
    out.U8(0);
    out.U32(sound.outputBus);
    out.U32(sound.parent);
    out.U8(sound.priorityFlags);
    out.U8(static_cast<u8>(sound.properties.size()));
    for (const auto& [id, value] : sound.properties)
        out.U8(id);
    for (const auto& [id, value] : sound.properties)
        out.U32(value);
    out.U8(static_cast<u8>(sound.rangedProperties.size()));
    for (const auto& [id, min, max] : sound.rangedProperties)
        out.U8(id);
    for (const auto& [id, min, max] : sound.rangedProperties)
    {
        out.U32(min);
        out.U32(max);
    }
    out.Bytes(sound.positioning);
    // Bit 8 decides whether bus ids follow. If it is set, exactly four are written: missing ones
    // become 0 and any beyond the fourth are dropped.
    out.U8(sound.auxFlags);
    if (sound.auxFlags & 8)
        for (size_t i = 0; i < 4; ++i)
            out.U32(i < sound.auxBuses.size() ? sound.auxBuses[i] : 0);
    out.U8(sound.advancedFlags);
    out.U8(sound.virtualQueue);
    out.U16(sound.instanceLimit);
    out.U8(sound.belowThreshold);
    out.U8(0);
    // These bytes arrive already serialised, counts included. The motion bus id behind them has no
    // flag in the stream, so only the caller's motionBus decides whether the block is 4 bytes
    // longer.
    out.Bytes(sound.statesAndCurves);
    if (sound.motionBus)
        out.U32(sound.motionBusId);
}

std::vector<u8> NodeBlock(const SSound& sound)
{
    CByteWriter out;
    WriteNodeBlock(out, sound);
    return out.Data();
}

std::vector<u8> SoundPayload(const SSound& sound)
{
    CByteWriter out;
    out.U32(sound.id);
    out.U32(sound.pluginId);
    out.U8(sound.bankStreamType);
    out.U32(sound.sourceId);
    out.U32(sound.mediaSize);
    out.U8(sound.sourceBits);
    // The low four bits of the plugin id select the layout. Only types 2 and 5 get a parameter
    // length and bytes; for the others even a zero length is left out and pluginParams is ignored.
    const u32 pluginType = sound.pluginId & 0xF;
    if (pluginType == 2 || pluginType == 5)
    {
        out.U32(static_cast<u32>(sound.pluginParams.size()));
        out.Bytes(sound.pluginParams);
    }
    WriteNodeBlock(out, sound);
    return out.Data();
}

// A bus does not use the node block: its parent follows the id directly and the remaining fields
// have an order of their own.
std::vector<u8> BusPayload(const SBus& bus)
{
    CByteWriter out;
    out.U32(bus.id);
    out.U32(bus.parent);
    out.U8(static_cast<u8>(bus.properties.size()));
    for (const auto& [id, value] : bus.properties)
        out.U8(id);
    for (const auto& [id, value] : bus.properties)
        out.U32(value);
    out.U8(bus.flagsA);
    out.U8(bus.flagsB);
    out.U16(bus.instanceLimit);
    out.U32(bus.channelConfig);
    out.U8(bus.flagsC);
    out.U32(bus.recoveryMs);
    out.U32(FloatBits(bus.maxDuckDb));
    // This count takes four bytes, unlike the one-byte property and effect counts. Each duck adds
    // 18 bytes.
    out.U32(static_cast<u32>(bus.ducks.size()));
    for (const SDuck& duck : bus.ducks)
    {
        out.U32(duck.busId);
        out.U32(FloatBits(duck.volumeDb));
        out.U32(duck.fadeOutMs);
        out.U32(duck.fadeInMs);
        out.U8(duck.curve);
        out.U8(duck.property);
    }
    out.U8(static_cast<u8>(bus.effects.size()));
    if (!bus.effects.empty())
    {
        out.U8(bus.effectBypass);
        for (const SEffectEntry& effect : bus.effects)
        {
            out.U8(effect.slot);
            out.U32(effect.effectId);
            out.U8(effect.isShareSet);
            out.U8(effect.rendered);
        }
    }
    // Written whether or not the effect list is empty, unlike the bypass byte above.
    out.U32(bus.extraEffect);
    out.U8(bus.extraShareSet);
    out.U8(bus.customEffectOverride);
    out.Bytes(bus.curvesAndStates);
    if (bus.motionBus)
        out.U32(bus.motionBusId);
    return out.Data();
}

std::vector<u8> ActorMixerPayload(const SActorMixer& mixer)
{
    CByteWriter out;
    out.U32(mixer.id);
    // Only the node fields are taken from mixer.node; its own id and source fields never reach the
    // bytes.
    WriteNodeBlock(out, mixer.node);
    out.U32(static_cast<u32>(mixer.children.size()));
    for (u32 child : mixer.children)
        out.U32(child);
    return out.Data();
}

std::vector<u8> PathPositioning(u8 a, u8 source, u32 attenuation, const std::vector<std::array<f32, 3>>& vertices,
                                const std::vector<std::pair<u32, u32>>& items)
{
    CByteWriter out;
    out.U8(a);
    out.U8(source);
    out.U32(attenuation);
    // When the low two bits are 1 the block ends after 6 bytes, and the vertices and items are
    // ignored.
    if ((source & 3) == 1)
        return out.Data();
    out.U8(0);
    out.U32(500);
    out.U32(static_cast<u32>(vertices.size()));
    for (const auto& v : vertices)
    {
        out.F32(v[0]);
        out.F32(v[1]);
        out.F32(v[2]);
        out.U32(100);
    }
    out.U32(static_cast<u32>(items.size()));
    for (const auto& [first, count] : items)
    {
        out.U32(first);
        out.U32(count);
    }
    // A second pass, since all the pairs come before the first triple. The first float grows with
    // the index (1, 2, 3, then 2, 2, 3), so triples read in the wrong order show up.
    for (size_t i = 0; i < items.size(); ++i)
    {
        out.F32(1.0f + static_cast<f32>(i));
        out.F32(2.0f);
        out.F32(3.0f);
    }
    return out.Data();
}

// The curve byte comes first in the bytes although it is the last argument; the other parts that
// take a curve do the same.
std::vector<u8> PlayPart(u32 bankId, u8 curve)
{
    CByteWriter out;
    out.U8(curve);
    out.U32(bankId);
    return out.Data();
}

namespace
{
// Shared tail of several action parts: a 4-byte count, then 5 bytes for each entry. An empty list
// still writes four zero bytes.
void Exceptions(CByteWriter& out, const std::vector<std::pair<u32, u8>>& exceptions)
{
    out.U32(static_cast<u32>(exceptions.size()));
    for (const auto& [id, isBus] : exceptions)
    {
        out.U32(id);
        out.U8(isBus);
    }
}
} // namespace

std::vector<u8> ExceptionsPart(const std::vector<std::pair<u32, u8>>& exceptions, u8 curve)
{
    CByteWriter out;
    out.U8(curve);
    Exceptions(out, exceptions);
    return out.Data();
}

std::vector<u8> SeekPart(u8 relative, f32 base, f32 min, f32 max, u8 snap,
                         const std::vector<std::pair<u32, u8>>& exceptions)
{
    CByteWriter out;
    out.U8(relative);
    out.F32(base);
    out.F32(min);
    out.F32(max);
    out.U8(snap);
    Exceptions(out, exceptions);
    return out.Data();
}

// Ends with an exception list that is always empty, so the part is 19 bytes long.
std::vector<u8> GameParamPart(u8 bypass, u8 mode, f32 base, f32 min, f32 max, u8 curve)
{
    CByteWriter out;
    out.U8(curve);
    out.U8(bypass);
    out.U8(mode);
    out.F32(base);
    out.F32(min);
    out.F32(max);
    Exceptions(out, {});
    return out.Data();
}

std::vector<u8> BypassPart(u8 bypass, u8 mask, const std::vector<std::pair<u32, u8>>& exceptions)
{
    CByteWriter out;
    out.U8(bypass);
    out.U8(mask);
    Exceptions(out, exceptions);
    return out.Data();
}

std::vector<u8> ValuePart(u8 mode, f32 base, f32 min, f32 max, const std::vector<std::pair<u32, u8>>& exceptions,
                          u8 curve)
{
    CByteWriter out;
    out.U8(curve);
    out.U8(mode);
    out.F32(base);
    out.F32(min);
    out.F32(max);
    Exceptions(out, exceptions);
    return out.Data();
}

std::vector<u8> PausePart(u8 alsoPending, const std::vector<std::pair<u32, u8>>& exceptions, u8 curve)
{
    CByteWriter out;
    out.U8(curve);
    out.U8(alsoPending);
    Exceptions(out, exceptions);
    return out.Data();
}

// Both parts have the same layout, with the flag in the second byte, so a change to PausePart
// changes this one too.
std::vector<u8> ResumePart(u8 masterResume, const std::vector<std::pair<u32, u8>>& exceptions, u8 curve)
{
    return PausePart(masterResume, exceptions, curve);
}

std::vector<u8> StatePart(u32 group, u32 state)
{
    CByteWriter out;
    out.U32(group);
    out.U32(state);
    return out.Data();
}

namespace
{
constexpr u32 kSampleRate = 48000;

// Samples must already be interleaved by channel, as they are written in the order given.
std::vector<u8> Wave(const std::vector<i16>& samples, u16 channels)
{
    const u32 dataBytes = static_cast<u32>(samples.size() * 2);
    CByteWriter out;
    out.Bytes("RIFF", 4);
    // The RIFF size leaves out its own tag and size field. For 480 mono samples it is 60 + 960 =
    // 1020, and the whole file is 1028 bytes.
    out.U32(4 + 8 + 40 + 8 + dataBytes);
    out.Bytes("WAVE", 4);
    out.Bytes("fmt ", 4);
    out.U32(40);
    // The extensible format tag, which is why the format chunk is 40 bytes and carries a
    // sub-format.
    out.U16(0xFFFE);
    out.U16(channels);
    out.U32(kSampleRate);
    out.U32(kSampleRate * channels * 2);
    out.U16(static_cast<u16>(channels * 2));
    out.U16(16);
    // Bytes of extension still to come: 2 for the valid bits, 4 for the speaker mask and 16 for
    // the sub-format.
    out.U16(22);
    out.U16(16);
    // Front centre for mono, front left and right for every other channel count.
    out.U32(channels == 1 ? 0x4u : 0x3u);
    // The PCM sub-format: 00000001-0000-0010-8000-00AA00389B71.
    static const u8 kPcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    out.Bytes(kPcm, 16);
    out.Bytes("data", 4);
    out.U32(dataBytes);
    for (i16 s : samples)
        out.U16(static_cast<u16>(s));
    return out.Data();
}
} // namespace

std::vector<u8> ToneWave(f32 frequency, u32 ms, f32 amplitude, u16 channels)
{
    // 48 frames per millisecond, so 10 ms is 480 frames.
    const u32 frames = kSampleRate / 1000 * ms;
    std::vector<i16> samples(size_t{frames} * channels);
    for (u32 i = 0; i < frames; ++i)
    {
        // Computed from the frame index in double precision rather than summed up, so rounding
        // errors do not pile up over a long tone.
        const f64 phase = 2.0 * std::numbers::pi * frequency * i / kSampleRate;
        // The amplitude must stay within -1 to 1; full scale gives 32767 and -32767, and anything
        // beyond would not fit in the 16-bit sample.
        const auto value = static_cast<i16>(std::lround(std::sin(phase) * amplitude * 32767.0));
        for (u16 c = 0; c < channels; ++c)
            samples[size_t{i} * channels + c] = value;
    }
    return Wave(samples, channels);
}

// The sample count is frames times channels: 3 ms in two channels is 144 frames and 288 zeros.
std::vector<u8> SilenceWave(u32 ms, u16 channels)
{
    return Wave(std::vector<i16>(size_t{kSampleRate / 1000 * ms} * channels, 0), channels);
}
} // namespace NZyrEngine::BankWriter
