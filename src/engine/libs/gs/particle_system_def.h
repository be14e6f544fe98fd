#pragma once

#include "gs/stored_fields.h"

namespace NZyrEngine
{
// A CPU particle-system definition: a fixed 1,592-byte little-endian record used in place from its asset. Ranges
// are two f32 {min, max}; values drawn from them are min + r·(max − min). A table of 54 channels turns one of 44
// input values through an optional curve into a value that modulates a base field.
constexpr u64 kParticleDefBytes = 1592;
constexpr u32 kParticleChannelCount = 54;
constexpr u32 kParticleInputCount = 44;
constexpr u32 kParticleCurveSlots = 16;
constexpr u32 kParticleAnimatorCount = 5;
// A channel with this curve index reads its input unchanged; input 14 is a fresh random number.
constexpr u32 kParticleNoCurve = 31;
constexpr u32 kParticleRandomInput = 14;

namespace NParticleDef
{
constexpr u64 kFlags = 0;          // u64
constexpr u64 kCurves = 8;         // u64 × 16, ends at the first all-ones symbol
constexpr u64 kChannels = 136;     // 16 bytes each: curve index, operator, input index, derivative flag
constexpr u64 kMaterial = 1000;    // u64
constexpr u64 kShaderSet = 1008;   // u64
constexpr u64 kChildSystem = 1016; // u64, nonzero: particles may spawn child systems of this asset
constexpr u64 kStartDelay = 1024;
constexpr u64 kDuration = 1028;
constexpr u64 kFade = 1036;
constexpr u64 kForce = 1044; // f32 × 3
constexpr u64 kScale = 1056;
constexpr u64 kFreeA = 1060;
constexpr u64 kFreeB = 1064;
constexpr u64 kRate = 1068;
constexpr u64 kAreaOuter = 1072;
constexpr u64 kAreaInner = 1076;
constexpr u64 kSpread = 1080;
constexpr u64 kHeight = 1084;
constexpr u64 kLifetime = 1092;
constexpr u64 kSpeed = 1100;
constexpr u64 kWeight = 1108;
constexpr u64 kSize = 1116;
constexpr u64 kRed = 1124;
constexpr u64 kGreen = 1132;
constexpr u64 kBlue = 1140;
constexpr u64 kAlpha = 1148;
constexpr u64 kTexRect = 1156; // f32 × 4; u max (1164) is also one frame's width
constexpr u64 kExtraA = 1172;
constexpr u64 kExtraB = 1180;
constexpr u64 kRotation = 1188; // three ranges: about x, y, z
constexpr u64 kSpin = 1212;     // three ranges
constexpr u64 kVelocityRetention = 1236;
constexpr u64 kSpinRetention = 1244;
constexpr u64 kInheritance = 1252;
constexpr u64 kOrientationMode = 1272; // u32
constexpr u64 kGroundHeight = 1296;
constexpr u64 kRestitution = 1300;
constexpr u64 kChildTriggerAge = 1304;
constexpr u64 kChildProbability = 1308;
constexpr u64 kFrameRange = 1316;
constexpr u64 kMaxParticles = 1324; // u32, all ones: no limit
constexpr u64 kAnimators = 1328;    // 48 bytes each
} // namespace NParticleDef

// Definition flag bits.
enum EParticleDefFlag : u64
{
    kParticleDefBoxArea = 1ull << 0,
    kParticleDefSharedColour = 1ull << 1,
    kParticleDefFollowMotion = 1ull << 2,
    kParticleDefCone = 1ull << 3,
    kParticleDefKeepMoving = 1ull << 4,
    kParticleDefInheritVelocity = 1ull << 5,
    kParticleDefWorldSpace = 1ull << 8,
    kParticleDefBurst = 1ull << 9,
    kParticleDefPlanarSpread = 1ull << 10,
    kParticleDefScaleForce = 1ull << 14,
    kParticleDefGround = 1ull << 17,
    kParticleDefDieOnGround = 1ull << 18,
    kParticleDefGroundSpawns = 1ull << 19,
    kParticleDefChildAlongMotion = 1ull << 20,
    kParticleDefChildSize = 1ull << 21,
    kParticleDefChildColour = 1ull << 22,
    kParticleDefRendererFlag = 1ull << 30,
    kParticleDefFreeRotation = 1ull << 31,
};

struct SParticleChannel
{
    u32 curve;
    u32 op;
    u32 input;
    u32 derivative;
};

struct SFloatPair
{
    f32 min;
    f32 max;
};

// The fields of a definition record, read by offset (the record may lie at any byte position).
class CParticleDef
{
public:
    explicit CParticleDef(const u8* bytes) : m_bytes(bytes) {}

    u64 Flags() const { return LoadStored<u64>(m_bytes, NParticleDef::kFlags); }
    bool Has(u64 flag) const { return (Flags() & flag) != 0; }
    u64 U64(u64 offset) const { return LoadStored<u64>(m_bytes, offset); }
    u32 U32(u64 offset) const { return LoadStored<u32>(m_bytes, offset); }
    f32 F32(u64 offset) const { return LoadStored<f32>(m_bytes, offset); }
    SFloatPair Range(u64 offset) const { return {F32(offset), F32(offset + 4)}; }
    SParticleChannel Channel(u32 c) const
    {
        return LoadStored<SParticleChannel>(m_bytes, NParticleDef::kChannels + 16ull * c);
    }
    // Curve symbol i (all ones: the list ended).
    u64 Curve(u32 i) const { return U64(NParticleDef::kCurves + 8ull * i); }
    const u8* Bytes() const { return m_bytes; }

private:
    const u8* m_bytes;
};
} // namespace NZyrEngine
