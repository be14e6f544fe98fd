#pragma once

// The records behind CAuGameParameterManager, shared by its value and subscription halves.

#include "engine/soundengine/core/game_parameter_manager.h"

#include <cstring>

namespace NZyrEngine
{
// Sets of subscriptions: pointers sorted by address.
using AuSubPtr = void*;

inline bool AuSetContains(const CAuArray<AuSubPtr>& set, AuSubPtr item)
{
    bool found = false;
    AuSortedFind(set.begin(), set.Count(), reinterpret_cast<uintptr_t>(item),
                 [](AuSubPtr p) { return reinterpret_cast<uintptr_t>(p); }, &found);
    return found;
}

// Inserts in address order; the caller has reserved room.
inline void AuSetInsert(CAuArray<AuSubPtr>& set, AuSubPtr item)
{
    bool found = false;
    AuSubPtr* at = AuSortedFind(set.begin(), set.Count(), reinterpret_cast<uintptr_t>(item),
                              [](AuSubPtr p) { return reinterpret_cast<uintptr_t>(p); }, &found);
    if (found)
        return;
    *set.InsertAt(at ? static_cast<u32>(at - set.begin()) : 0) = item;
}

inline bool AuSetErase(CAuArray<AuSubPtr>& set, AuSubPtr item)
{
    bool found = false;
    AuSubPtr* at = AuSortedFind(set.begin(), set.Count(), reinterpret_cast<uintptr_t>(item),
                              [](AuSubPtr p) { return reinterpret_cast<uintptr_t>(p); }, &found);
    if (found)
        set.RemoveAt(static_cast<u32>(at - set.begin()));
    return found;
}

struct CAuGameParameterManager::SEntry
{
    u32 id = 0;
    SEntry* next = nullptr;
    f32 defaultValue = 0;
    u32 rampKind = 0;
    f32 rampUp = 0;
    f32 rampDown = 0;
    CAuValueTree tree;
    CRamp* ramps = nullptr;
    CAuArray<AuSubPtr> active{4};
    CAuArray<AuSubPtr> inactive{4};
};

// A curve's value at x, searched from its first segment.
inline f32 AuEvaluate(const CAuCurve& curve, f32 x)
{
    u32 segment = 0;
    return curve.Evaluate(x, 0, &segment);
}

struct SAuSubscriptionCurve
{
    u32 curveId;
    u32 sourceId;
    CAuCurve* curve;
    // The curve follows a modulator and holds its link in the modulator subscriptions (made when the modulator
    // was loaded at the time), given back with the curve.
    bool modulatorLinked = false;
};

struct CAuGameParameterManager::SSubscription
{
    IAuGameParamSubscriber* subscriber = nullptr;
    u32 property = 0;
    SSubscription* next = nullptr;
    AuGameParamKey key;
    EAuSubscriberType type = EAuSubscriberType::EffectParam;
    EAuCombineMode mode = EAuCombineMode::Plain;
    u32 sourceKind = 0;
    u8 crossfadeRegistered = 0;
    u32 crossfadeSource = 0;
    CAuArray<SAuSubscriptionCurve> curves{1};
};

// The exact slot of a key, its nearest stored ancestor and whether the key's node has children.
struct CAuGameParameterManager::SExact
{
    AuValueSlot* slot = nullptr;
    AuValueSlot* ancestor = nullptr;
    bool hasChildren = false;

    SExact(SEntry& entry, const AuGameParamKey& key) { slot = entry.tree.FindExact(key, &ancestor, &hasChildren); }
    // The value the key sees now: its own, else the ancestor's, else the default.
    f32 Current(const SEntry& entry) const
    {
        return slot ? slot->value : ancestor ? ancestor->value : entry.defaultValue;
    }
};

// A ramp moving the value of one key: the transition's user, linked in its entry's list until it is done.
class CAuGameParameterManager::CRamp final : public IAuTransitionUser
{
public:
    void ReceiveValue(u64, f32 value, bool done) override { manager->RampValue(*this, value, done); }

    CAuGameParameterManager* manager = nullptr;
    CRamp* next = nullptr;
    CAuTransition* transition = nullptr;
    SEntry* entry = nullptr;
    AuGameParamKey key;
    u32 resetWhenDone = 0;
};

} // namespace NZyrEngine
