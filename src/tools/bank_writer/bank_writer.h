#pragma once

#include "base/types.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace NZyrEngine::BankWriter
{
// Chunk tags as the little-endian u32 of their four characters.
constexpr u32 kTagHeader = 0x44484B42;    // "BKHD"
constexpr u32 kTagMediaIndex = 0x58444944; // "DIDX"
constexpr u32 kTagData = 0x41544144;       // "DATA"
constexpr u32 kTagHierarchy = 0x43524948;  // "HIRC"
constexpr u32 kTagNames = 0x44495453;      // "STID"
constexpr u32 kTagGlobals = 0x474D5453;    // "STMG"

// Hierarchy item types.
constexpr u8 kItemSound = 2;
constexpr u8 kItemAction = 3;
constexpr u8 kItemEvent = 4;
constexpr u8 kItemActorMixer = 7;
constexpr u8 kItemBus = 8;
constexpr u8 kItemAuxBus = 20;

// The bank format version the engine reads.
constexpr u32 kBankVersion = 113;

// The id of a name: 32-bit FNV-1 of its bytes folded to lower case.
u32 NameId(std::string_view name);

// Little-endian byte output with nothing aligned or padded.
class CByteWriter
{
public:
    void U8(u8 value) { m_bytes.push_back(value); }
    void U16(u16 value);
    void U32(u32 value);
    void F32(f32 value);
    void Bytes(const void* data, size_t size);
    void Bytes(const std::vector<u8>& data) { Bytes(data.data(), data.size()); }
    size_t Size() const { return m_bytes.size(); }
    const std::vector<u8>& Data() const { return m_bytes; }
    std::vector<u8>& Data() { return m_bytes; }

private:
    std::vector<u8> m_bytes;
};

// A copy of bank bytes at a 16-byte aligned address, as the engine wants banks in memory.
class CAlignedBank
{
public:
    CAlignedBank() = default;
    explicit CAlignedBank(const std::vector<u8>& bytes) : CAlignedBank(bytes.data(), bytes.size()) {}
    CAlignedBank(const void* bytes, size_t size);
    // The same bytes shifted by offset bytes from the aligned start (offset 1 makes a misaligned bank).
    CAlignedBank(const void* bytes, size_t size, size_t offset);
    const u8* Data() const { return m_storage.get() + m_offset; }
    u8* Data() { return m_storage.get() + m_offset; }
    u32 Size() const { return static_cast<u32>(m_size); }

private:
    struct SFree
    {
        void operator()(u8* p) const;
    };
    std::unique_ptr<u8, SFree> m_storage;
    size_t m_size = 0;
    size_t m_offset = 0;
};

// One media item of a bank: its id and encoded bytes.
struct SMedia
{
    u32 id;
    std::vector<u8> bytes;
};

// One hierarchy item: its type and payload (the payload starts with the object's id).
struct SItem
{
    u8 type;
    std::vector<u8> payload;
};

// One entry of a bank-name group.
struct SBankName
{
    u32 bankId;
    std::string name;
};

// Builds a bank chunk by chunk in the order of the calls.
class CBankBuilder
{
public:
    // The header chunk: version, bank id, language 0, feedback flag, and extra payload bytes after the first 20.
    CBankBuilder& Header(u32 bankId, u32 version = kBankVersion, u16 feedback = 0, u32 extraBytes = 0);
    // A header chunk whose payload is only payloadSize bytes long (a damaged header).
    CBankBuilder& ShortHeader(u32 bankId, u32 payloadSize);
    // Any chunk with its payload.
    CBankBuilder& Chunk(u32 tag, const std::vector<u8>& payload);
    // The media index and data chunks of media laid one after another in the given order.
    CBankBuilder& Media(const std::vector<SMedia>& media);
    // The hierarchy chunk with its items.
    CBankBuilder& Hierarchy(const std::vector<SItem>& items);
    // A bank-name chunk of one or more groups.
    CBankBuilder& Names(const std::vector<std::vector<SBankName>>& groups);
    // Bytes appended as they are (a cut chunk header, trailing garbage).
    CBankBuilder& Raw(const std::vector<u8>& bytes);
    const std::vector<u8>& Bytes() const { return m_out.Data(); }
    // Byte offsets where each chunk starts, and the end.
    const std::vector<size_t>& ChunkStarts() const { return m_chunkStarts; }
    CAlignedBank Aligned() const { return CAlignedBank(m_out.Data()); }

private:
    CByteWriter m_out;
    std::vector<size_t> m_chunkStarts;
};

// The payload of an event item: its id and its action ids in order.
std::vector<u8> EventPayload(u32 eventId, const std::vector<u32>& actionIds);

// One action record: the common part and the kind's own part as bytes (see the Part helpers below).
struct SAction
{
    u32 id;
    u16 type;
    u32 targetId;
    u8 targetIsBus = 0;
    std::vector<std::pair<u8, u32>> properties;             // id, raw 4-byte value
    std::vector<std::tuple<u8, u32, u32>> rangedProperties; // id, min, max
    std::vector<u8> ownPart;
};
std::vector<u8> ActionPayload(const SAction& action);
// A float property value as its raw bits.
u32 FloatBits(f32 value);
// Own parts: play (curve and bank id), curve and exceptions (stop, mute ...), pause, resume, set state or switch.
std::vector<u8> PlayPart(u32 bankId, u8 curve = 4);
std::vector<u8> ExceptionsPart(const std::vector<std::pair<u32, u8>>& exceptions, u8 curve = 4);
std::vector<u8> PausePart(u8 alsoPending, const std::vector<std::pair<u32, u8>>& exceptions, u8 curve = 4);
std::vector<u8> ResumePart(u8 masterResume, const std::vector<std::pair<u32, u8>>& exceptions, u8 curve = 4);
std::vector<u8> StatePart(u32 group, u32 state);
// Seek: relative (a fraction of the length, else ms), base, random range, snap to the nearest marker, exceptions.
std::vector<u8> SeekPart(u8 relative, f32 base, f32 min, f32 max, u8 snap,
                         const std::vector<std::pair<u32, u8>>& exceptions = {});
// Set or reset of a game parameter: bypass the parameter's ramp, value mode (1 absolute, 2 relative), base, range.
std::vector<u8> GameParamPart(u8 bypass, u8 mode, f32 base, f32 min, f32 max, u8 curve = 4);
// Effect bypass on (non-zero) or off for the slots of a mask (bits 0-3, bit 4 every slot), exceptions.
std::vector<u8> BypassPart(u8 bypass, u8 mask, const std::vector<std::pair<u32, u8>>& exceptions = {});
// Set or reset of a run-time value: value mode (1 absolute, 2 relative), base, random range, exceptions.
std::vector<u8> ValuePart(u8 mode, f32 base, f32 min, f32 max, const std::vector<std::pair<u32, u8>>& exceptions = {},
                          u8 curve = 4);

// One sound record. The defaults make a sound of media in the bank's data (codec plug-in 0x00010001, bank
// stream type 0) with no effects, links, positioning, states or curves.
struct SEffectEntry
{
    u8 slot;
    u32 effectId;
    u8 isShareSet;
    u8 rendered;
};
struct SSound
{
    u32 id = 0;
    u32 sourceId = 0;
    u32 mediaSize = 0;
    u32 pluginId = 0x00010001;
    u8 bankStreamType = 0;
    u8 sourceBits = 0;
    std::vector<u8> pluginParams = {};     // written (with its size) for plug-in types 2 and 5
    u8 effectsOverride = 0;
    u8 effectBypass = 0;
    std::vector<SEffectEntry> effects = {};
    u32 outputBus = 0;
    u32 parent = 0;
    u8 priorityFlags = 0;
    std::vector<std::pair<u8, u32>> properties = {};
    std::vector<std::tuple<u8, u32, u32>> rangedProperties = {};
    std::vector<u8> positioning = {0};     // the positioning block as bytes
    u8 auxFlags = 0;
    std::vector<u32> auxBuses = {};        // written when auxFlags bit 3 is set
    u8 advancedFlags = 0;                  // bits 0-1 limit tie rule and behaviour, 2 all objects together, 3 own limit
    u16 instanceLimit = 0;
    u8 virtualQueue = 0;                   // voice settings: what a virtual voice does on return (0-7)
    u8 belowThreshold = 0;                 // voice settings: 0 continue, 1 kill, 2 become virtual
    std::vector<u8> statesAndCurves = {0, 0, 0, 0, 0, 0}; // no state groups, no curves
    bool motionBus = false;                // write a motion-feedback bus id (for banks with the feedback flag)
    u32 motionBusId = 0;
};
std::vector<u8> SoundPayload(const SSound& sound);
// The node block of a record alone (the fields of sound after its source).
std::vector<u8> NodeBlock(const SSound& sound);
// One actor-mixer record: its id, the node block of node (its id and source fields are not written), its children.
struct SActorMixer
{
    u32 id = 0;
    SSound node = {};
    std::vector<u32> children = {};
};
std::vector<u8> ActorMixerPayload(const SActorMixer& mixer);
// One bus record (also auxiliary buses). The defaults make a bus without parent, ducks, effects, curves or states.
struct SDuck
{
    u32 busId;
    f32 volumeDb;
    u32 fadeOutMs;
    u32 fadeInMs;
    u8 curve;
    u8 property;
};
struct SBus
{
    u32 id = 0;
    u32 parent = 0;
    std::vector<std::pair<u8, u32>> properties = {};
    u8 flagsA = 0;
    u8 flagsB = 0;             // bit 3: the bus joins the external mute
    u16 instanceLimit = 0;
    u32 channelConfig = 0;
    u8 flagsC = 0;
    u32 recoveryMs = 0;
    f32 maxDuckDb = -96.3f;
    std::vector<SDuck> ducks = {};
    u8 effectBypass = 0;
    std::vector<SEffectEntry> effects = {};
    u32 extraEffect = 0;
    u8 extraShareSet = 0;
    u8 customEffectOverride = 0;
    std::vector<u8> curvesAndStates = {0, 0, 0, 0, 0, 0}; // no curves, no state groups
    bool motionBus = false;
    u32 motionBusId = 0;
};
std::vector<u8> BusPayload(const SBus& bus);
// A 3D positioning block with a path: flags byte a, source, attenuation, mode, transition, vertices
// {x, y, z, ms}, items {first vertex, count} and one jitter record per item.
std::vector<u8> PathPositioning(u8 a, u8 source, u32 attenuation, const std::vector<std::array<f32, 3>>& vertices,
                                const std::vector<std::pair<u32, u32>>& items);

// Media: 16-bit PCM WAVE files at 48 kHz with the extensible format tag (0xFFFE).
// A sine tone of frequency Hz lasting ms milliseconds at amplitude (0..1 of full scale).
std::vector<u8> ToneWave(f32 frequency, u32 ms, f32 amplitude = 0.5f, u16 channels = 1);
// Silence of ms milliseconds.
std::vector<u8> SilenceWave(u32 ms, u16 channels = 1);
} // namespace NZyrEngine::BankWriter
