// The byte layout of a replay: a 16-byte file header, the frame blocks of every clip back to back, then the JSON
// trailer that names the clips. Every number is little-endian, every real an f32, every offset absolute from the
// start of the file. A frame block is an 80-byte header, eight 32-byte player records, the entity records with their
// payloads and the effect records; every record is a multiple of 8 bytes long, so each starts 8-aligned.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The two signature words ("Qorv", "ale_" read as big-endian characters; the file begins "vroQ_ela").
constexpr u32 kQorReplaySignature0 = 0x516F7276;
constexpr u32 kQorReplaySignature1 = 0x616C655F;
// "version|format" and "version|version" of the trailer.
constexpr i64 kQorReplayFormat = 251660291;
constexpr i64 kQorReplayVersion = 1792;
// Category of every error the recorder and the reader raise.
inline constexpr const char* kRecorderError = "Recorder Error";

// Sizes of the fixed records.
constexpr u64 kQorReplayFileHeaderBytes = 16;
constexpr u64 kQorReplayFrameFixedBytes = 336;
constexpr u64 kQorReplayEntityRecordBytes = 64;
constexpr u64 kQorReplayMeshMaskBytes = 32;
constexpr u64 kQorReplayMaterialParmBytes = 24;
constexpr u64 kQorReplayBodyRecordBytes = 24;
constexpr u64 kQorReplayParticleHeaderBytes = 20;
constexpr u64 kQorReplayEffectRecordBytes = 112;
// At most this many material parameters follow an entity record; bodies from this index on are not recorded.
constexpr u32 kQorReplayMaxMaterialParms = 7;
constexpr u64 kQorReplayMaxBodies = 64;

// Entity record flags.
constexpr u32 kReplayEntityLevel = 1u << 0;
constexpr u32 kReplayEntityHidden = 1u << 1;
constexpr u32 kReplayEntityTeleported = 1u << 2;
constexpr u32 kReplayEntityShadeShift = 3;
constexpr u32 kReplayEntityShadeMask = 0xFFu << kReplayEntityShadeShift;
constexpr u32 kReplayEntityMeshMask = 1u << 11;
constexpr u32 kReplayEntityMaterialShift = 12;
constexpr u32 kReplayEntityMaterialMask = 0x7u << kReplayEntityMaterialShift;

// Player record bits.
constexpr u16 kReplayPlayerInputMask = 0x3F;
constexpr u16 kReplayPlayerActive = 1u << 6;
constexpr u16 kReplayPlayerStateFlag15 = 1u << 7;
constexpr u16 kReplayPlayerStateFlag17 = 1u << 8;
constexpr u16 kReplayPlayerCloak = 1u << 9;
constexpr u16 kReplayPlayerRampage = 1u << 11;
constexpr u16 kReplayPlayerMagnet = 1u << 12;

struct SQorReplayFileHeader
{
    u32 signature[2];
    // Where the trailer begins; 0 while the file is still being recorded.
    u64 trailerOffset;
};
static_assert(sizeof(SQorReplayFileHeader) == kQorReplayFileHeaderBytes);

// The game's statistics of the frame a block was captured in. Timings are whole milliseconds capped at 99; the
// traffic figures are bytes since the previous capture, four (sent, received) pairs.
struct SQorFrameStats
{
    u16 local;
    u16 managed;
    u16 updated;
    // CPU, SimC, SimS, Game, Render, Core, Audio, SerDel, reserved, Net, reserved, NetEvt.
    u8 timings[12];
    u8 zero[6];
    u16 traffic[8];
};
static_assert(sizeof(SQorFrameStats) == 40);

struct SQorReplayFrameHeader
{
    u32 frameIndex;
    // Offset of the next block (the end of this one) and of the effect section (the end of the entity records).
    u32 nextOffset;
    u32 effectOffset;
    // Seconds since the round started.
    f32 time;
    SQorFrameStats stats;
    // The physics zone's transform (zone to world): translation, rotation vector.
    f32 zoneTranslation[3];
    f32 zoneRotation[3];
};
static_assert(sizeof(SQorReplayFrameHeader) == 80);

struct SQorReplayPlayerRecord
{
    f32 cameraPosition[3];
    f32 cameraRotation[3];
    i8 stick[2];
    u16 bits;
    u8 zero[4];
};
static_assert(sizeof(SQorReplayPlayerRecord) == 32);
static_assert(sizeof(SQorReplayFrameHeader) + 8 * sizeof(SQorReplayPlayerRecord) == kQorReplayFrameFixedBytes);

struct SQorReplayEntityRecord
{
    u64 id;
    u64 archive;
    f32 position[3];
    f32 rotation[3];
    // Offset of the end of this record and its payload.
    u32 endOffset;
    u32 flags;
    // Bit g: body g follows with particle data (particleMask) or as a rigid pose (poseMask).
    u64 particleMask;
    u64 poseMask;
};
static_assert(sizeof(SQorReplayEntityRecord) == kQorReplayEntityRecordBytes);

struct SQorReplayMaterialParm
{
    u64 material;
    u64 key;
    f32 value;
    u32 unused;
};
static_assert(sizeof(SQorReplayMaterialParm) == kQorReplayMaterialParmBytes);

struct SQorReplayBodyRecord
{
    f32 centre[3];
    f32 rotation[3];
};
static_assert(sizeof(SQorReplayBodyRecord) == kQorReplayBodyRecordBytes);

// The head of a particle record; a u32 cell index per particle follows.
struct SQorReplayParticleHeader
{
    f32 scale;
    f32 cell;
    u32 counts[3];
};
static_assert(sizeof(SQorReplayParticleHeader) == kQorReplayParticleHeaderBytes);

struct SQorReplayEffectRecord
{
    u64 id;
    u64 asset;
    f32 position[3];
    f32 rotation[3];
    f32 scale;
    // The effect node's parameter block, copied verbatim.
    u32 words[2];
    f32 vector0[4];
    f32 vector1[4];
    f32 vector2[3];
    f32 vector3[3];
    u32 unused;
};
static_assert(sizeof(SQorReplayEffectRecord) == kQorReplayEffectRecordBytes);

// The shade written for a player entity from its 6-bit level v: trunc(clamp((1 - v / 63) * 256, 0, 255)).
u32 GetReplayPlayerShade(u32 level);
// Bytes of an entity record's payload before its bodies: the mesh-set mask and the material parameters.
u64 GetReplayEntityPrefixBytes(u32 flags);
} // namespace NZyrEngine
