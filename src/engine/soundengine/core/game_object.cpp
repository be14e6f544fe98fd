/*
 * Keeps the state of one emitter and turns its positions into one ray per listener and position
 * used. The setters for positions, listener mask, obstruction, occlusion and scaling store data
 * and raise the changed bit; UpdatePosition later rebuilds the rays, lowers the bit and hands the
 * nearest ray's values to the game parameter manager. The last Release deletes the object, and its
 * destructor runs Term to purge what other managers keep for it.
 */
#include "engine/soundengine/core/game_object.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/switch_manager.h"
#include "engine/soundengine/hierarchy/modulator_subscriptions.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
u8 ToByte(f32 value)
{
    // NaN and values below 0 become 0; above 1 becomes 1.
    const f32 held = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
    // The cast drops the fraction, so 0.5 becomes 127, not 128.
    return static_cast<u8>(held * 255.0f);
}
} // namespace

void AuComputeEmitterListenerRays(const AuPositioning& positioning, f32 scaling, CAuArray<AuRay>* rays, f32* outMin,
                                  u32* outIndex)
{
    *outMin = 1e10f;
    *outIndex = 0;
    rays->Term();
    // Modes 1 to 7 use every position: with 3 positions and 2 listeners this makes 6 rays. Mode 0
    // or an empty list gives one ray per listener.
    const u32 positionsUsed = (positioning.multiPositionMode & 7) != 0 && positioning.count > 0 ? positioning.count : 1;
    const u32 listeners = static_cast<u32>(__builtin_popcount(positioning.listenerMask));
    if (listeners == 0 || !rays->Reserve(positionsUsed * listeners))
        return;
    for (u32 listener = 0; listener < kAuListenerCount; ++listener)
    {
        if ((positioning.listenerMask & (1u << listener)) == 0)
            continue;
        for (u32 j = 0; j < positionsUsed; ++j)
        {
            const AuEmitterPosition& emitter =
                positioning.positions && positioning.count > 0 ? positioning.positions[j] : kAuDefaultEmitter;
            AuRay* ray = rays->AddLast();
            *ray = AuRay{0, 0, 0, 0, 1.0f, 1.0f, 1.0f, static_cast<u8>(1u << listener)};
            const f32 distance = AuComputeRay(AuListeners()[listener], emitter, scaling, ray);
            if (distance < *outMin)
            {
                *outMin = distance;
                *outIndex = rays->Count() - 1;
            }
        }
    }
}

// The count starts at 1 for the creator, and the changed bit is set so that the first
// UpdatePosition computes rays.
CAuGameObject::CAuGameObject(u64 id) : m_refWord(1 | kChangedBit), m_id(id), m_rays(4), m_values(4), m_gameParams(4) {}

CAuGameObject::~CAuGameObject() { Term(); }

void CAuGameObject::AddRef()
{
    const u32 c = m_refWord;
    // c ^ (c + 1) holds just the bits the addition flips, and the mask limits them to the count.
    // Going from 3 to 4 flips 7, and 3 ^ 7 = 4, with bits 30 and 31 untouched.
    m_refWord = ((c ^ (c + 1)) & kCountMask) ^ c;
}

void CAuGameObject::Release()
{
    const u32 c = m_refWord;
    m_refWord = ((c ^ (c - 1)) & kCountMask) ^ c;
    // c is the word from before the drop, so a count of 1 here means that none is left.
    if ((c & kCountMask) == 1)
        AuDelete(this);
}

void CAuGameObject::Term()
{
    if (m_positions)
        AU::MemoryMgr::Free(AuDefaultPool(), m_positions);
    m_positions = nullptr;
    m_positionCount = 0;
    m_rays.Term();
    m_values.Term();
    // Game-parameter values and switches kept for the object go with it.
    if (g_auGameParameterManager)
        for (u32 id : m_gameParams)
            g_auGameParameterManager->PurgeKey(id, AuGameParamKey::ForObject(this));
    // The purge loop above reads these ids, so the list is freed after it.
    m_gameParams.Term();
    // So do the modulator instances running for it.
    if (g_auModulatorSubscriptions)
        g_auModulatorSubscriptions->PurgeKey(AuGameParamKey::ForObject(this));
    if (g_auSwitchManager)
        g_auSwitchManager->RemoveObjectValues(this);
    // The deferred array holds plain pointers; leaving it keeps UpdatePositions from visiting a
    // destroyed object.
    if (g_auGameObjectRegistry)
        g_auGameObjectRegistry->RemoveDeferred(this);
}

AuResult CAuGameObject::RecordGameParam(u32 id)
{
    for (u32 known : m_gameParams)
        if (known == id)
            return kAuSuccess;
    u32* slot = m_gameParams.AddLast();
    if (!slot)
        return kAuInsufficientMemory;
    *slot = id;
    return kAuSuccess;
}

AuResult CAuGameObject::SetPositions(const AuEmitterPosition* positions, u16 count, u8 mode)
{
    // The copy is made before the old array is freed, so running out of memory leaves the old
    // positions in place.
    AuEmitterPosition* copy = nullptr;
    if (positions && count > 0)
    {
        copy = static_cast<AuEmitterPosition*>(
            AU::MemoryMgr::Malloc(AuDefaultPool(), u64{count} * sizeof(AuEmitterPosition)));
        if (!copy)
            return kAuInsufficientMemory;
        std::memcpy(copy, positions, u64{count} * sizeof(AuEmitterPosition));
    }
    if (m_positions)
        AU::MemoryMgr::Free(AuDefaultPool(), m_positions);
    m_positions = copy;
    m_positionCount = copy ? count : 0;
    m_multiPositionMode = static_cast<u8>(mode & 7);
    MarkChanged();
    return kAuSuccess;
}

AuResult CAuGameObject::SetAuxSends(const AuAuxSend* sends, u32 count)
{
    if (count > kAuMaxAuxSends)
        return kAuFail;
    // Only sends that reach a bus at some level are kept, packed at the front.
    u32 kept = 0;
    for (u32 i = 0; i < count; ++i)
        if (sends[i].busId != 0 && sends[i].level > 0.0f)
            m_auxSends[kept++] = sends[i];
    for (u32 i = kept; i < kAuMaxAuxSends; ++i)
        m_auxSends[i] = AuAuxSend{0, 0};
    return kAuSuccess;
}

void CAuGameObject::SetListenerMask(u8 mask)
{
    m_listenerMask = mask;
    MarkChanged();
}

void CAuGameObject::SetObstructionOcclusion(u32 listener, f32 obstruction, f32 occlusion)
{
    m_obstruction[listener] = ToByte(obstruction);
    m_occlusion[listener] = ToByte(occlusion);
    MarkChanged();
}

void CAuGameObject::UpdatePosition()
{
    if (!HasChanged())
        return;
    const AuPositioning positioning{m_positions, m_positionCount, m_listenerMask, m_multiPositionMode};
    AuComputeEmitterListenerRays(positioning, m_scalingFactor, &m_rays, &m_nearestDistance, &m_nearestRay);
    // The bit is lowered even when no ray came out, so an object without listeners is not computed
    // again until its next change.
    m_refWord &= ~kChangedBit;
    if (m_rays.Count() == 0 || !g_auGameParameterManager)
        return;
    const AuRay& nearest = m_rays[m_nearestRay];
    // Each ray carries a single listener bit, so counting trailing zeros gives its index: bit
    // value 4 is listener 2.
    const u32 listener = static_cast<u32>(__builtin_ctz(nearest.listenerBit));
    constexpr f32 kDegrees = 57.29578f;
    const AuGameParamKey key = AuGameParamKey::ForObject(this);
    // The order is fixed by the ids: entry i is written to built-in parameter i + 1. A stored byte
    // of 127 comes out as about 49.8 percent.
    const f32 values[6] = {nearest.distance,
                           nearest.azimuth * kDegrees,
                           nearest.elevation * kDegrees,
                           nearest.coneAngle * kDegrees,
                           m_obstruction[listener] * 100.0f / 255.0f,
                           m_occlusion[listener] * 100.0f / 255.0f};
    for (u32 i = 0; i < 6; ++i)
        g_auGameParameterManager->SetBuiltInValue(i + 1, key, values[i]);
}

AuResult CAuGameObject::SetScalingFactor(f32 factor)
{
    // The negated test also catches NaN, for which every ordered comparison is false.
    if (!(factor > 0.0f) || !std::isfinite(factor))
        return kAuInvalidParameter;
    m_scalingFactor = factor;
    MarkChanged();
    return kAuSuccess;
}
} // namespace NZyrEngine
