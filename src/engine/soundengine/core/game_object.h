#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/listener.h"

namespace NZyrEngine
{
// One game-defined auxiliary send of a game object.
struct AuAuxSend
{
    u32 busId;
    f32 level;
};

// A per-object value kept for switch containers.
struct AuObjectValue
{
    u32 key;
    u64 value;
};

// The positions of an emitter and which listeners hear it: the input of AuComputeEmitterListenerRays.
struct AuPositioning
{
    const AuEmitterPosition* positions; // null: the default emitter position
    u16 count;
    u8 listenerMask;
    u8 multiPositionMode;               // low 3 bits: 0 uses only the first position
};

// The emitter position of an object that has none: (0, 0, 1), facing (0, 0, -1).
constexpr AuEmitterPosition kAuDefaultEmitter = {{0, 0, 1}, {0, 0, -1}};
constexpr u32 kAuMaxAuxSends = 4;

// Fills rays for every listener of the mask (lowest first) and every position used, dividing distances by
// scaling x each listener's scaling; *outMin gets the smallest scaled distance (10^10 for none) and *outIndex its
// ray (the first on ties). Stops when the array can't grow.
void AuComputeEmitterListenerRays(const AuPositioning& positioning, f32 scaling, CAuArray<AuRay>* rays, f32* outMin,
                                  u32* outIndex);

// A registered game object of the game: its positions, listeners, sends, obstruction and occlusion, and its rays.
// Its reference word holds the count in bits 0-29, "position data changed" in bit 30 and "registered" in bit 31;
// the last release terminates it and returns its memory to the default pool.
class CAuGameObject
{
public:
    static constexpr u32 kCountMask = 0x3FFFFFFF;
    static constexpr u32 kChangedBit = 0x40000000;
    static constexpr u32 kRegisteredBit = 0x80000000;

    explicit CAuGameObject(u64 id);
    ~CAuGameObject();
    CAuGameObject(const CAuGameObject&) = delete;
    CAuGameObject& operator=(const CAuGameObject&) = delete;

    // Adds a reference, keeping the flag bits.
    void AddRef();
    // Drops a reference; the last one terminates and frees the object.
    void Release();
    // Releases what the object holds and leaves the registry's deferred array.
    void Term();
    // Replaces the positions (count 0 or null: the default emitter) and marks the data changed: 1, or 52.
    AuResult SetPositions(const AuEmitterPosition* positions, u16 count, u8 mode);
    // Replaces the game-defined sends: 1, or 2 for more than four.
    AuResult SetAuxSends(const AuAuxSend* sends, u32 count);
    // Stores the factor every ray distance of the object is divided by and marks the data changed: 1, or 31 for a
    // factor that is not positive and finite (the old one stays).
    AuResult SetScalingFactor(f32 factor);
    // Stores the factor the object's direct-path gains are multiplied by (held at 0 and above; NaN as 0).
    void SetGainFactor(f32 factor) { m_gainFactor = factor > 0.0f ? factor : 0.0f; }
    f32 ScalingFactor() const { return m_scalingFactor; }
    f32 GainFactor() const { return m_gainFactor; }
    // Stores the active listener mask and marks the data changed.
    void SetListenerMask(u8 mask);
    // Stores one listener's obstruction and occlusion (each held to 0..1, NaN as 0) as bytes and marks the change.
    void SetObstructionOcclusion(u32 listener, f32 obstruction, f32 occlusion);
    // Records that a game parameter holds values for this object, so they are purged with it: 1, or 52.
    AuResult RecordGameParam(u32 id);
    // Recomputes the rays when the data changed, then clears the changed bit. With at least one ray, the built-in
    // game parameters of the object take the nearest ray's values: 1 distance, 2 azimuth, 3 elevation, 4 cone angle
    // (degrees), 5 obstruction and 6 occlusion of its listener (percent).
    void UpdatePosition();
    void MarkChanged() { m_refWord |= kChangedBit; }

    u64 Id() const { return m_id; }
    u32 RefCount() const { return m_refWord & kCountMask; }
    bool IsRegistered() const { return (m_refWord & kRegisteredBit) != 0; }
    bool HasChanged() const { return (m_refWord & kChangedBit) != 0; }
    void SetRegistered(bool registered)
    {
        m_refWord = registered ? (m_refWord | kRegisteredBit) : (m_refWord & ~kRegisteredBit);
    }
    u8 ListenerMask() const { return m_listenerMask; }
    u8 Obstruction(u32 listener) const { return m_obstruction[listener]; }
    u8 Occlusion(u32 listener) const { return m_occlusion[listener]; }
    u16 PositionCount() const { return m_positionCount; }
    const AuEmitterPosition* Positions() const { return m_positions; }
    const AuAuxSend& AuxSend(u32 index) const { return m_auxSends[index]; }
    CAuArray<AuRay>& Rays() { return m_rays; }
    CAuArray<AuObjectValue>& Values() { return m_values; }
    const CAuArray<AuObjectValue>& Values() const { return m_values; }
    f32 NearestDistance() const { return m_nearestDistance; }
    u32 NearestRay() const { return m_nearestRay; }
    u8 MultiPositionMode() const { return m_multiPositionMode; }

private:
    u32 m_refWord;
    u64 m_id;
    u8 m_listenerMask = 1;
    AuEmitterPosition* m_positions = nullptr;
    u16 m_positionCount = 0;
    u8 m_multiPositionMode = 0;
    AuAuxSend m_auxSends[kAuMaxAuxSends] = {};
    u8 m_obstruction[kAuListenerCount] = {};
    u8 m_occlusion[kAuListenerCount] = {};
    f32 m_gainFactor = 1.0f;
    f32 m_scalingFactor = 1.0f;
    CAuArray<AuRay> m_rays;
    CAuArray<AuObjectValue> m_values;
    CAuArray<u32> m_gameParams;
    f32 m_nearestDistance = 1e10f;
    u32 m_nearestRay = 0;
};
} // namespace NZyrEngine
