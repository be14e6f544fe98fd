/*
 * Fills the body parameter block with its defaults and copies one block over another. Named fields
 * are assigned directly, while bytes 160 to 535 are written as runs of 4-byte words at fixed
 * offsets, so the run tables must follow the field order and widths of SPhBodyParams. The
 * constructor zeroes the block and then calls SetDefaults, which can also run again later on a
 * filled block.
 */
#include "physics/body_descriptor.h"

#include "physics/ph_item.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// One 4-byte parameter default: a float, or an integer when isInteger.
struct SDefault
{
    // Integers are held as floats too, exact up to 2^24; the largest here is 1000000.
    f32 value;
    bool isInteger;
};

constexpr SDefault F(f32 v) { return {v, false}; }
constexpr SDefault I(f32 v) { return {v, true}; }

// The sixty-seven parameters from byte 268 on (sleep speed first).
constexpr SDefault kRestParams[] = {
    F(0.16f), I(600000), F(0.2f), I(1000000), I(3), F(1.0f), F(0), F(1.0f), F(0), F(500.0f), F(20.0f), F(10.0f),
    F(0.1f), I(100000), F(0), F(0), F(0), F(2.0f), F(0), F(0), F(1.0f), F(0.999999f), F(1.0f), F(0), F(0), F(0),
    F(0.5f), I(1), F(0.1f), F(0), F(0), F(0), F(0), F(0), F(0), F(0), F(0), F(0), I(1), I(2), F(1.0f), F(1.0f),
    F(0), F(0), F(0), F(0), F(0), F(1.0f), F(1.0f), F(1.0f), F(1.0f), F(1.0f), F(1.0f), F(1.0f), F(0), F(0), F(0),
    F(1.0f), F(1.0f), F(0), F(0), F(0), F(0), F(0), F(0), F(0.1f), F(0.04f)};
// 268 + 67 * 4 = 536, the offset of channelGroup: one entry more would run into it, one fewer
// would leave a word unset.
static_assert(sizeof(kRestParams) / sizeof(kRestParams[0]) == 67);

// Writes a run of 4-byte defaults at byte offset of the block.
template <u64 N> void WriteRun(SPhBodyParams* p, u64 offset, const SDefault (&run)[N])
{
    u8* base = reinterpret_cast<u8*>(p) + offset;
    for (u64 i = 0; i < N; ++i)
    {
        // The stored bits depend on the kind: I(1) gives 0x00000001, F(1.0f) gives 0x3F800000.
        u32 bits;
        if (run[i].isInteger)
            bits = static_cast<u32>(run[i].value);
        else
            std::memcpy(&bits, &run[i].value, 4);
        std::memcpy(base + 4 * i, &bits, 4);
    }
}

constexpr CVector4 kDebugColours[16] = {
    {1, 0, 0, 0.3f},       {0.2f, 0.4f, 0.7f, 0.3f}, {1, 1, 0, 0.8f},       {0, 0.7f, 0.5f, 0.9f},
    {0.7f, 0.5f, 0, 0.75f}, {0.1f, 0.6f, 0.8f, 0.75f}, {1, 0.8f, 0.4f, 1},   {0.4f, 0.9f, 1, 1},
    {1, 1, 0, 0.8f},       {0.4f, 0.4f, 0.5f, 0.8f}, {0.5f, 0.5f, 0.5f, 1}, {1, 1, 1, 1},
    {1, 0.8f, 0.8f, 0.2f}, {1, 1, 0, 1},             {1, 0, 0, 0.3f},       {0.2f, 0.4f, 0.7f, 0.3f}};
} // namespace

SPhBodyParams::SPhBodyParams()
{
    // SetDefaults leaves descriptorFlagsHigh, word572 and the other bits of descriptorFlags as
    // they are, so they get their zero here.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    SetDefaults();
}

void SPhBodyParams::SetDefaults()
{
    // Descriptors are never owned by a copied block: the body's holder frees what it owns before this runs.
    meshDescriptor = nullptr;
    kinematicDescriptor = nullptr;
    descriptorFlags &= ~(kOwnsMesh | kOwnsKinematic | kKinematicParticles);
    resourceName = CSymbol64();
    name = CSymbol64();
    for (u32 i = 0; i < 9; ++i)
    {
        // Indices 0, 4 and 8 are the diagonal, which makes both frames the identity.
        frameA[i] = (i % 4 == 0) ? 1.0f : 0.0f;
        frameB[i] = frameA[i];
    }
    word112 = 0;
    rootSlot = kPhNoIndex;
    skinSlot = kPhNoIndex;
    words124[0] = kPhNoIndex;
    words124[1] = 0;
    word132 = 0;
    stateFlags = kDefaultStateFlags;
    featureFlags = kDefaultFeatureFlags;
    behaviourFlags = 0;
    word148 = 0;
    mass = 1.0f;
    inverseMass = 1.0f;
    WriteRun(this, 160, {F(0), F(0), F(0), F(0), F(0), F(0), F(0), F(1.0f), F(1.0f)});
    WriteRun(this, 196, {F(0), F(0), F(1.0f), F(1.0f)});
    // Entry 11 lands at 212 + 44 = 256, so staticFriction becomes 0.9.
    WriteRun(this, 212,
             {F(0), F(0), F(0.6f), F(1.0f), F(1.0f), I(6), F(0), F(0), F(1.0f), F(0), F(0), F(0.9f), F(1.1f), F(0.4f)});
    WriteRun(this, 268, kRestParams);
    for (CSymbol64& g : channelGroup)
        g = CSymbol64();
    word568 = 1;
    for (u32 i = 0; i < 16; ++i)
        debugColours[i] = kDebugColours[i];
}

void SPhBodyParams::CopyFrom(const SPhBodyParams& other)
{
    // Saved first because the copy below overwrites the whole block.
    const u32 keep = word572;
    std::memcpy(static_cast<void*>(this), &other, sizeof(*this));
    word572 = keep;
}
} // namespace NZyrEngine
