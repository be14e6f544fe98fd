#pragma once

#include "base/types.h"

#include <cstring>

namespace NZyrEngine
{
class CAuHierarchyNode;

// What one gathering pass collects for a playing instance. Volumes are dB, pitch cents; the sums run over the node
// chain and the bus chain; the output-bus values come from the first routed node only; sends and the dynamics
// group from the nearest node that supplies them.
struct AuParameterBlock
{
    f32 volume = 0.0f;
    f32 gain = 1.0f;
    f32 pitch = 0.0f;
    f32 lowPass = 0.0f;
    f32 highPass = 0.0f;
    f32 stateBusVolume = 0.0f;
    f32 makeUp = 0.0f;
    u8 flagsA = 0; // bit 1 resolved, bit 0 the supplier's dynamics flag A
    f32 dynamics = 12.0f;
    u8 flagsB = 0; // bit 0 resolved, bit 1 the supplier's dynamics flag B
    f32 outputBusVolume = 0.0f;
    f32 outputBusFilter62 = 0.0f;
    f32 outputBusFilter61 = 0.0f;
    f32 userAuxVolume[4] = {};
    u32 userAuxBus[4] = {};
    f32 gameAuxVolume = 0.0f;
    u8 useGameAux = 0;
    u8 gameAuxResolved = 0;
    u8 userAuxResolved = 0;
};

struct AuGameParamKey;

// Random offsets drawn on an instance's first pass only.
struct AuParameterOffsets
{
    f32 volume = 0.0f;
    f32 makeUp = 0.0f;
    f32 pitch = 0.0f;
    f32 lowPass = 0.0f;
    f32 highPass = 0.0f;
    // The scope game-parameter curves are evaluated for while gathering (null: none are).
    const AuGameParamKey* key = nullptr;
};

// Multiplicative gain factors keyed by (owner, kind bit). A factor of exactly 1.0 removes its entry, except an
// exclusive one of kind 0, which stays and first removes the owner's kind-1 entry; an exclusive kind-1 factor is
// ignored while the owner has a kind-0 entry. Entries not marked persistent are dropped before each pass.
struct AuGainContributions
{
    static constexpr u32 kCapacity = 16;
    struct SEntry
    {
        const void* owner;
        u8 kind;
        u8 persistent;
        f32 ratio;
    };
    SEntry entries[kCapacity] = {};
    u32 count = 0;

    // Sets, replaces or removes the factor of (owner, kind) by the rules above.
    void Set(const void* owner, u8 kind, f32 ratio, bool exclusive = false, bool persistent = false);
    // Drops the entries not marked persistent (each replaced by the last one).
    void DropTransient();
    // The product of every factor.
    f32 Product() const;
    // The index of (owner, kind), or count when absent.
    u32 Find(const void* owner, u8 kind) const;
    void RemoveAt(u32 index) { entries[index] = entries[--count]; }
};

// Gathering mask bits.
constexpr u32 kAuGatherVolume = 1u << 0;
constexpr u32 kAuGatherPitch = 1u << 1;
constexpr u32 kAuGatherLowPass = 1u << 2;
constexpr u32 kAuGatherHighPass = 1u << 3;
constexpr u32 kAuGatherStateBusVolume = 1u << 4;
constexpr u32 kAuGatherDynamics = 1u << 5;
constexpr u32 kAuGatherAll = 0x3F;

// A float property's value from its raw bits, and back.
inline f32 AuFloatFromBits(u32 bits)
{
    f32 value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}
inline u32 AuBitsFromFloat(f32 value)
{
    u32 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The defaults of the 60 property ids as raw 32-bit values (floats by their bits).
u32 AuPropertyDefault(u8 id);
} // namespace NZyrEngine
