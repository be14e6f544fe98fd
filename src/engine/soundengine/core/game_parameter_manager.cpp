/*
 * Takes new game parameter values, moves them to their targets at once or over a ramp, and hands
 * them through curves to subscribers. SetValue and ResetValue work out a target for ApplyValue,
 * which either starts a ramp or goes straight to StoreAndNotify; a ramp's steps come back through
 * RampValue to that same function. Subscribers are told before the tree changes, so a query made
 * during a notification still reads the old stored value. Callbacks may alter the tree and the
 * subscription sets, so a slot found before a notification must be looked up again after it.
 */
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/game_parameter_internal.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/hierarchy/modulator_subscriptions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{

AuResult CAuGameParameterManager::Init()
{
    // Starting from empty tables lets Init be called again on a manager already in use.
    Term();
    SEntry* entry = GetOrCreateEntry(kInitialParameter);
    if (!entry)
        return kAuInsufficientMemory;
    entry->defaultValue = kInitialDefault;
    return kAuSuccess;
}

void CAuGameParameterManager::Term()
{
    // Subscriptions go before entries, because RemoveFromEntries needs the entries they are listed
    // in to still exist.
    for (SSubscription*& head : m_subscriptions)
    {
        while (SSubscription* sub = head)
        {
            // The head moves on before the node is deleted, so the loop never reads freed memory
            // and ends when the chain is empty.
            head = sub->next;
            RemoveFromEntries(*sub);
            AuDelete(sub);
        }
    }
    m_subscriptionCount = 0;
    for (SEntry*& head : m_entries)
    {
        while (SEntry* entry = head)
        {
            head = entry->next;
            DestroyEntry(entry);
        }
    }
    m_entryCount = 0;
    for (CAuArray<u32>& list : m_builtIn)
        list.Term();
}

void CAuGameParameterManager::DestroyEntry(SEntry* entry)
{
    // RemoveRamp unlinks the ramp it is given, so the head changes on each pass. It also takes the
    // ramp off its transition, which would otherwise go on serving a deleted user. No final value
    // is delivered.
    while (CRamp* ramp = entry->ramps)
        RemoveRamp(*entry, ramp);
    entry->active.Term();
    entry->inactive.Term();
    AuDelete(entry);
}

CAuGameParameterManager::SEntry* CAuGameParameterManager::FindEntry(u32 id) const
{
    // Ids that differ by a multiple of 193 share a chain: 131 and 324 both land in bucket 131, so
    // the id itself has to be compared.
    for (SEntry* entry = m_entries[id % kBuckets]; entry; entry = entry->next)
        if (entry->id == id)
            return entry;
    return nullptr;
}

// Any setter may be the first to mention an id, so an unknown one gets an entry here. Null means
// memory ran out, and nothing has been linked or counted then.
CAuGameParameterManager::SEntry* CAuGameParameterManager::GetOrCreateEntry(u32 id)
{
    if (SEntry* entry = FindEntry(id))
        return entry;
    SEntry* entry = AuNew<SEntry>();
    if (!entry)
        return nullptr;
    entry->id = id;
    entry->next = m_entries[id % kBuckets];
    m_entries[id % kBuckets] = entry;
    ++m_entryCount;
    return entry;
}

AuResult CAuGameParameterManager::SetDefaultValue(u32 id, f32 value)
{
    SEntry* entry = GetOrCreateEntry(id);
    if (!entry)
        return kAuInsufficientMemory;
    // Only the fallback changes: values stored in the tree stay as they are and subscribers are
    // not told.
    entry->defaultValue = value;
    return kAuSuccess;
}

AuResult CAuGameParameterManager::SetRampSettings(u32 id, u32 kind, f32 up, f32 down)
{
    SEntry* entry = GetOrCreateEntry(id);
    if (!entry)
        return kAuInsufficientMemory;
    // The settings are read when a later change is applied; ramps already running are left alone.
    entry->rampKind = kind;
    entry->rampUp = up;
    entry->rampDown = down;
    return kAuSuccess;
}

AuResult CAuGameParameterManager::BindBuiltIn(u32 index, u32 id)
{
    if (index == 0 || index > 6)
        return kAuInvalidParameter;
    // The id is taken out of the lists first, so it is bound to at most one index and appears
    // there once. If the append below fails, it ends up bound to none.
    for (u32 list = 1; list <= 6; ++list)
    {
        CAuArray<u32>& ids = m_builtIn[list];
        for (u32 i = 0; i < ids.Count(); ++i)
            if (ids[i] == id)
                ids.RemoveSwap(i--);
    }
    u32* slot = m_builtIn[index].AddLast();
    if (!slot)
        return kAuInsufficientMemory;
    *slot = id;
    return kAuSuccess;
}

void CAuGameParameterManager::SetBuiltInValue(u32 index, const AuGameParamKey& key, f32 value)
{
    if (index == 0 || index > 6)
        return;
    // No duration is requested, but bypass stays 0, so a parameter with ramp settings of its own
    // still glides to the fed value.
    const AuGameParamRequest request{0, kAuCurveLinear, 0};
    for (u32 i = 0; i < m_builtIn[index].Count(); ++i)
        SetValue(m_builtIn[index][i], value, key, request, 0);
}

f32 CAuGameParameterManager::GetDefaultValue(u32 id, bool* found) const
{
    const SEntry* entry = FindEntry(id);
    *found = entry != nullptr;
    // A real default may also be 0, so callers have to look at *found to tell the two apart.
    return entry ? entry->defaultValue : 0.0f;
}

bool CAuGameParameterManager::GetStoredValue(u32 id, AuGameParamKey* key, f32* value) const
{
    const SEntry* entry = FindEntry(id);
    if (!entry)
        return false;
    // Lookup may settle on a wider scope and rewrites the caller's key to match. The default does
    // not count as stored: with no slot the result is false and *value is left untouched.
    const AuValueSlot* slot = entry->tree.Lookup(key);
    if (slot)
        *value = slot->value;
    return slot != nullptr;
}

bool CAuGameParameterManager::GetStoredValue(u32 id, AuGameParamKey* key) const
{
    f32 ignored = 0;
    return GetStoredValue(id, key, &ignored);
}

u32 CAuGameParameterManager::ActiveSubscriptionCount(u32 id) const
{
    const SEntry* entry = FindEntry(id);
    return entry ? entry->active.Count() : 0;
}

u32 CAuGameParameterManager::RampCount(u32 id) const
{
    u32 count = 0;
    if (const SEntry* entry = FindEntry(id))
        for (const CRamp* ramp = entry->ramps; ramp; ramp = ramp->next)
            ++count;
    return count;
}

bool CAuGameParameterManager::AcceptOwner(u32 id, const AuGameParamKey& key)
{
    // Values of narrower scopes than the object are purged with their object; the instance and playing-id records
    // that would own them on their own are not kept by this engine.
    if (key.gameObject)
        return key.gameObject->RecordGameParam(id) == kAuSuccess;
    // A key without a game object has no owner that must remember the value, so nothing can refuse
    // it.
    return true;
}

AuResult CAuGameParameterManager::SetValue(u32 id, f32 value, const AuGameParamKey& key,
                                           const AuGameParamRequest& request, u32 mode)
{
    SEntry* entry = GetOrCreateEntry(id);
    if (!entry)
        return kAuFail;
    // The slot is the value stored at this very key, while the ancestor is the value of a wider
    // scope that shows when the key has none.
    const SExact exact(*entry, key);
    f32 target = value;
    if (mode == kRelative)
    {
        if (exact.slot)
        {
            // Adding to the target of a running ramp keeps successive steps from losing ground:
            // with a ramp from 0 to 10 now at 4, adding 5 aims for 15 and not 9.
            const CRamp* ramp = FindRamp(*entry, AuGameParamKey::ForObject(key.gameObject));
            target += ramp ? ramp->transition->Target() : exact.slot->value;
        }
        else
        {
            // The first relative change at a key starts from what the key inherits. With nothing
            // stored and a default of 64, adding 5 gives 69.
            target += exact.ancestor ? exact.ancestor->value : entry->defaultValue;
        }
    }
    return ApplyValue(*entry, exact, target, key, request, false);
}

AuResult CAuGameParameterManager::SetValueNow(u32 id, f32 value, const AuGameParamKey& key)
{
    return SetValue(id, value, key, AuGameParamRequest{0, kAuCurveLinear, 0}, 0);
}

AuResult CAuGameParameterManager::ResetValue(u32 id, const AuGameParamKey& key, const AuGameParamRequest& request)
{
    SEntry* entry = FindEntry(id);
    if (!entry)
        return kAuSuccess;
    const SExact exact(*entry, key);
    // Only a value stored exactly at the key can be reset; an inherited one belongs to a wider
    // scope and is left alone.
    if (!exact.slot)
        return kAuSuccess;
    // With a default of 64, a global value of 10 and an object value of 3, resetting the object
    // aims for 10 and resetting the global value aims for 64.
    const f32 target = key.IsGlobal() || !exact.ancestor ? entry->defaultValue : exact.ancestor->value;
    return ApplyValue(*entry, exact, target, key, request, true);
}

AuResult CAuGameParameterManager::ApplyValue(SEntry& entry, const SExact& exact, f32 target,
                                             const AuGameParamKey& key, AuGameParamRequest request, bool reset)
{
    // A first value at a key counts as a change even when it equals the inherited one, because it
    // still needs a slot of its own.
    const bool changed = !exact.slot || target != exact.slot->value;
    const f32 current = exact.Current(entry);
    if (changed && entry.rampKind != 0 && !request.bypass)
    {
        const f32 rate = target <= current ? entry.rampDown : entry.rampUp;
        f32 ms = 0;
        // Kind 1 depends on the distance: from 0 to 50 at a rate of 100 takes 50 / 100 * 1000 =
        // 500 ms, and a rate of 0 means no ramp. The other kinds take the rate as seconds whatever
        // the distance, so 0.25 gives 250 ms.
        if (entry.rampKind == 1)
            ms = rate != 0.0f ? std::fabs(target - current) / rate * 1000.0f : 0.0f;
        else
            ms = rate * 1000.0f;
        // Non-finite or negative times give no ramp; huge ones are held to the largest duration.
        const i32 rampMs = ms >= 2147483647.0f ? 2147483647 : ms > 0.0f ? static_cast<i32>(ms) : 0;
        // The longer time wins, so a request can slow the parameter's own ramp but not shorten it:
        // 200 ms requested against 500 ms computed gives 500.
        request.durationMs = std::max(request.durationMs, rampMs);
    }
    if (request.durationMs <= 0 || !changed)
    {
        // A ramp still running for this key would overwrite the value about to be stored. Asking
        // for exactly the value stored now therefore stops the ramp where it stands.
        if (CRamp* ramp = FindRamp(entry, key))
            RemoveRamp(entry, ramp);
    }
    else if (exact.slot || AcceptOwner(entry.id, key))
    {
        // Once a ramp is started, its steps do the storing and notifying. False falls through to
        // the immediate path below.
        if (StartRamp(entry, current, target, key, request, reset))
            return kAuSuccess;
    }
    // A reset has to go on even when the value does not change, since the slot must still be
    // removed. The key is looked up afresh because the attempt to ramp may already have altered
    // the tree.
    if (changed || reset)
        return StoreAndNotify(entry, SExact(entry, key), target, key, reset);
    return kAuSuccess;
}

AuResult CAuGameParameterManager::StoreAndNotify(SEntry& entry, const SExact& exact, f32 target,
                                                 const AuGameParamKey& key, bool reset)
{
    Notify(entry, exact.Current(entry), target, key, exact.hasChildren);
    // Subscribers may have changed the tree while being told: find the slot again.
    const SExact now(entry, key);
    // The target of a reset is the value the slot was hiding, so dropping the slot leaves the key
    // reading that value without a copy of its own.
    if (reset)
    {
        if (now.slot)
            entry.tree.RemoveExact(key);
        return kAuSuccess;
    }
    AuValueSlot* slot = now.slot;
    if (!slot)
    {
        // A new slot is first recorded with its game object, so that it can be purged with the
        // object; if the object refuses, no slot is made.
        if (!AcceptOwner(entry.id, key))
            return kAuFail;
        slot = entry.tree.Create(key);
        if (!slot)
            return kAuFail;
    }
    slot->value = target;
    return kAuSuccess;
}

// The key must be equal, with no fallback to wider scopes. StartRamp retargets a ramp it finds
// here, which keeps it to one ramp per key.
CAuGameParameterManager::CRamp* CAuGameParameterManager::FindRamp(const SEntry& entry, const AuGameParamKey& key) const
{
    for (CRamp* ramp = entry.ramps; ramp; ramp = ramp->next)
        if (ramp->key == key)
            return ramp;
    return nullptr;
}

void CAuGameParameterManager::RemoveRamp(SEntry& entry, CRamp* ramp)
{
    for (CRamp** link = &entry.ramps; *link; link = &(*link)->next)
    {
        if (*link == ramp)
        {
            *link = ramp->next;
            break;
        }
    }
    // The transition is null when it is finishing or was never made, and then there is no user to
    // remove. The ramp is deleted below, so callers must not use the pointer afterwards.
    if (ramp->transition && g_auTransitionList)
        g_auTransitionList->RemoveUser(ramp->transition, ramp);
    AuDelete(ramp);
}

bool CAuGameParameterManager::StartRamp(SEntry& entry, f32 current, f32 target, const AuGameParamKey& key,
                                        const AuGameParamRequest& request, bool reset)
{
    if (CRamp* ramp = FindRamp(entry, key))
    {
        // Nothing is left to travel, as when a key's first value equals the one it inherits. False
        // makes the caller store the target at once.
        if (current == target)
        {
            RemoveRamp(entry, ramp);
            return false;
        }
        g_auTransitionList->Retarget(ramp->transition, kAuTransitionRampWord, target,
                                     static_cast<u32>(request.durationMs), request.curve, 0);
        // The latest request decides: setting a value while a reset is ramping must clear the
        // flag, or the new value would be removed when the ramp ends.
        ramp->resetWhenDone = reset;
        return true;
    }
    if (current == target || !g_auTransitionList)
        return false;
    CRamp* ramp = AuNew<CRamp>();
    if (!ramp)
        return false;
    ramp->manager = this;
    ramp->entry = &entry;
    ramp->key = key;
    ramp->resetWhenDone = reset;
    const bool filtering = entry.rampKind == 2 && !request.bypass;
    u32 durationMs = static_cast<u32>(request.durationMs);
    if (filtering)
    {
        // A new ramp of kind 2 runs for the filter time itself, not the longer time ApplyValue
        // chose: with 500 ms requested and a filter time of 0.25 s, the transition gets 250.
        const f32 ms = (current > target ? entry.rampDown : entry.rampUp) * 1000.0f;
        durationMs = ms > 0.0f ? (ms < 2147483647.0f ? static_cast<u32>(ms) : 2147483647u) : 0;
    }
    const AuTransitionParams params{ramp,   kAuTransitionRampWord, current, target, durationMs,
                                    request.curve, 0, 0, static_cast<u8>(filtering ? 1 : 0)};
    // Link first: a transition that can't be made delivers the target at once, and the ramp then stores it and
    // unlinks itself.
    ramp->next = entry.ramps;
    entry.ramps = ramp;
    CAuTransition* transition = g_auTransitionList->Add(params, true, 0);
    // The ramp has already delivered its target and deleted itself at this point, so it must be
    // neither touched nor freed here.
    if (!transition)
        return false;
    ramp->transition = transition;
    return true;
}

void CAuGameParameterManager::RampValue(CRamp& ramp, f32 value, bool done)
{
    SEntry& entry = *ramp.entry;
    // The key and the reset flag are copied out because RemoveRamp below deletes the ramp that
    // holds them.
    const AuGameParamKey key = ramp.key;
    // Steps before the last are stored like ordinary values, even for a reset; only the final one
    // removes the slot.
    const bool reset = ramp.resetWhenDone != 0 && done;
    if (done)
    {
        // The transition is finishing: it forgets its users itself.
        ramp.transition = nullptr;
        // The finished ramp goes before subscribers are told, so one that sets the same key from
        // its callback cannot find and retarget it.
        RemoveRamp(entry, &ramp);
    }
    StoreAndNotify(entry, SExact(entry, key), value, key, reset);
}

void CAuGameParameterManager::Notify(SEntry& entry, f32 oldValue, f32 newValue, const AuGameParamKey& key,
                                     bool hasChildren)
{
    const u32 count = entry.active.Count();
    if (count == 0)
        return;
    // Subscribers may subscribe or unsubscribe while being told: walk a copy.
    constexpr u32 kLocal = 32;
    // Up to 32 subscriptions are copied on the stack, so the usual notification needs no
    // allocation.
    AuSubPtr local[kLocal];
    AuSubPtr* copy = local;
    if (count > kLocal)
    {
        copy = static_cast<AuSubPtr*>(AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(AuSubPtr) * count));
        if (!copy)
            return;
    }
    std::memcpy(static_cast<void*>(copy), entry.active.begin(), sizeof(AuSubPtr) * count);
    // The check is passed on only when narrower values exist under the key; without them nothing
    // can hide the change and subscribers get null.
    const AuOverrideCheck check{&entry.tree, key};
    for (u32 i = 0; i < count; ++i)
        NotifySubscription(*static_cast<SSubscription*>(copy[i]), entry.id, oldValue, newValue, key,
                           hasChildren ? &check : nullptr);
    if (copy != local)
        AU::MemoryMgr::Free(AuDefaultPool(), copy);
}

f32 CAuGameParameterManager::SumForSource(const SSubscription& sub, u32 id, f32 value) const
{
    f32 sum = 0;
    // Several curves may follow the same source and their outputs are added: 2 and 3 give 5. With
    // no curve for the id the sum is 0.
    for (const SAuSubscriptionCurve& curve : sub.curves)
        if (curve.sourceId == id)
            sum += AuEvaluate(*curve.curve, value);
    return sum;
}

bool CAuGameParameterManager::SourceValue(const SSubscription& sub, u32 sourceId, const AuGameParamKey& key,
                                          f32* value) const
{
    if (const SEntry* entry = FindEntry(sourceId))
    {
        // Lookup rewrites the key it is given, so it works on a copy and the caller's key stays
        // valid for the next curve.
        AuGameParamKey scope = key;
        const AuValueSlot* slot = entry->tree.Lookup(&scope);
        *value = slot ? slot->value : entry->defaultValue;
        return true;
    }
    // Volume and make-up of anything but an effect are driven by modulators at audio rate, not through here.
    if (sub.type != EAuSubscriberType::EffectParam && (sub.property == 0 || sub.property == 36))
        return false;
    // A modulator's instance for the key answers; without one the id reads as 0.
    if (!(g_auModulatorSubscriptions && g_auModulatorSubscriptions->GetModulatorValue(sourceId, key, value)))
        *value = 0;
    return true;
}

f32 CAuGameParameterManager::CombineAll(const SSubscription& sub, const AuGameParamKey& key) const
{
    const bool product = sub.mode == EAuCombineMode::Multiplicative;
    // The start value is neutral for the mode, and is also the result when no curve contributes.
    // Outputs of 0.5 and 0.5 give 0.25 as a product and 1 as a sum; the plain mode is summed too.
    f32 result = product ? 1.0f : 0.0f;
    for (const SAuSubscriptionCurve& curve : sub.curves)
    {
        f32 source = 0;
        if (!SourceValue(sub, curve.sourceId, key, &source))
            continue;
        const f32 output = AuEvaluate(*curve.curve, source);
        result = product ? result * output : result + output;
    }
    return result;
}

void CAuGameParameterManager::NotifySubscription(SSubscription& sub, u32 id, f32 oldValue, f32 newValue,
                                                 const AuGameParamKey& key, const AuOverrideCheck* check)
{
    IAuGameParamSubscriber& subscriber = *sub.subscriber;
    // Effects and attenuations take only changes made for their own key that nothing narrower hides.
    auto keyApplies = [&] { return key.Matches(sub.key) && !(check && check->Overrides(sub.key)); };
    switch (sub.type)
    {
    case EAuSubscriberType::EffectParam: {
        if (sub.curves.Count() == 0 || !keyApplies())
            return;
        f32 output = 0;
        if (sub.mode == EAuCombineMode::Plain)
        {
            // The plain mode uses the first curve alone and leaves out the subscriber's base
            // value.
            output = AuEvaluate(*sub.curves[0].curve, newValue);
        }
        else
        {
            const bool product = sub.mode == EAuCombineMode::Multiplicative;
            f32 others = product ? 1.0f : 0.0f;
            for (const SAuSubscriptionCurve& curve : sub.curves)
            {
                f32 source = 0;
                // The changed source is skipped because the tree still holds its old value during
                // the notification; its share comes from newValue below.
                if (curve.sourceId == id || !SourceValue(sub, curve.sourceId, key, &source))
                    continue;
                const f32 out = AuEvaluate(*curve.curve, source);
                others = product ? others * out : others + out;
            }
            const f32 own = SumForSource(sub, id, newValue);
            const f32 base = subscriber.BaseValue(sub.property);
            // With a base of 10, others of 2 and an own output of 3, the product is 10 * (2 * 3) =
            // 60 and the sum 10 + (3 + 2) = 15.
            output = product ? base * (others * own) : base + (own + others);
        }
        subscriber.SetParamValue(sub.property, output);
        return;
    }
    case EAuSubscriberType::Node: {
        const f32 output = SumForSource(sub, id, newValue);
        // The change is measured on the curve output, not the raw value: outputs of 4 before and 6
        // now send 6 with a change of 2. Key and check go along unfiltered, so the node has to
        // apply them itself.
        subscriber.ValueChanged(sub.property, key, output, output - SumForSource(sub, id, oldValue), check);
        return;
    }
    case EAuSubscriberType::Attenuation:
        if (keyApplies())
            subscriber.SetAttenuationParam(sub.property, SumForSource(sub, id, newValue));
        return;
    case EAuSubscriberType::Modulator:
        subscriber.ModulatorParamChanged(sub.property, SumForSource(sub, id, newValue), key);
        return;
    case EAuSubscriberType::SwitchGroup: {
        if (sub.curves.Count() == 0)
            return;
        const f32 a = AuEvaluate(*sub.curves[0].curve, newValue);
        const f32 b = AuEvaluate(*sub.curves[0].curve, oldValue);
        // A move of the parameter that leaves the curve's output the same causes no call, so a
        // stepped curve reports only when a step is crossed.
        if (a != b)
            subscriber.DrivenIndexChanged(key, a, check);
        return;
    }
    case EAuSubscriberType::Layer:
        if (!subscriber.IsLayerPlaying())
            return;
        // The cross-fade gets the raw value since its subscription may have no curve points to
        // evaluate.
        if (sub.property == kDrivenProperty)
            subscriber.CrossfadeChanged(key, newValue);
        else
            subscriber.LayerPropertyChanged(sub.property, SumForSource(sub, id, newValue), key);
        return;
    }
}

void CAuGameParameterManager::NotifyModulatorValue(const IAuGameParamSubscriber* subscriber, u32 property,
                                                   u32 modulatorId, f32 oldValue, f32 newValue,
                                                   const AuGameParamKey& key)
{
    if (SSubscription* sub = FindModulatorSubscription(subscriber, property, modulatorId))
        NotifyModulatorSubscription(*sub, modulatorId, oldValue, newValue, key);
}

CAuGameParameterManager::SSubscription* CAuGameParameterManager::FindModulatorSubscription(
    const IAuGameParamSubscriber* subscriber, u32 property, u32 modulatorId) const
{
    SSubscription* sub = FindSubscription(subscriber, property);
    if (!sub)
        return nullptr;
    for (const SAuSubscriptionCurve& curve : sub->curves)
        if (curve.sourceId == modulatorId && curve.modulatorLinked)
            return sub;
    return nullptr;
}

void CAuGameParameterManager::NotifyModulatorSubscription(SSubscription& sub, u32 modulatorId, f32 oldValue,
                                                          f32 newValue, const AuGameParamKey& key)
{
    // Modulator values do not live in a parameter's value tree, so there is no override check to
    // make and only the key match filters the change.
    NotifySubscription(sub, modulatorId, oldValue, newValue, key, nullptr);
}

f32 CAuGameParameterManager::GetValueForSubscriber(const IAuGameParamSubscriber* subscriber, u32 property,
                                                   const AuGameParamKey& key) const
{
    const SSubscription* sub = FindSubscription(subscriber, property);
    return sub ? CombineAll(*sub, key) : 0.0f;
}

f32 CAuGameParameterManager::GetDrivenValue(const IAuGameParamSubscriber* subscriber, const AuGameParamKey& key) const
{
    const SSubscription* sub = FindSubscription(subscriber, kDrivenProperty);
    if (!sub || sub->curves.Count() == 0)
        return 0.0f;
    f32 source = 0;
    // Property 64 is not one of those SourceValue withholds, so a source without an entry is read
    // as a modulator here.
    if (!SourceValue(*sub, sub->curves[0].sourceId, key, &source))
        return 0.0f;
    return AuEvaluate(*sub->curves[0].curve, source);
}

const CAuCurve* CAuGameParameterManager::DrivenCurve(const IAuGameParamSubscriber* subscriber) const
{
    const SSubscription* sub = FindSubscription(subscriber, kDrivenProperty);
    return sub && sub->curves.Count() ? sub->curves[0].curve : nullptr;
}

void CAuGameParameterManager::PushInitialValue(SSubscription& sub)
{
    IAuGameParamSubscriber& subscriber = *sub.subscriber;
    switch (sub.type)
    {
    case EAuSubscriberType::Node:
        // Nodes and layers are only prompted here and read the values they need themselves; the
        // other types are handed a value combined for the subscription's own key.
        subscriber.Refresh(sub.property);
        return;
    case EAuSubscriberType::EffectParam: {
        const f32 combined = CombineAll(sub, sub.key);
        const f32 base = subscriber.BaseValue(sub.property);
        // The plain mode sends the curves' result as it is; only the other two modes bring in the
        // base. A base of 10 and a combined 0.5 give 10.5 when additive and 5 when multiplicative.
        f32 output = combined;
        if (sub.mode == EAuCombineMode::Additive)
            output = base + combined;
        else if (sub.mode == EAuCombineMode::Multiplicative)
            output = base * combined;
        subscriber.SetParamValue(sub.property, output);
        return;
    }
    case EAuSubscriberType::Attenuation:
        subscriber.SetAttenuationParam(sub.property, CombineAll(sub, sub.key));
        return;
    case EAuSubscriberType::Modulator:
        subscriber.ModulatorParamChanged(sub.property, CombineAll(sub, sub.key), sub.key);
        return;
    case EAuSubscriberType::SwitchGroup:
        // There is no earlier output to compare with, so the index is sent unconditionally, and no
        // changed key means no override check.
        subscriber.DrivenIndexChanged(sub.key, CombineAll(sub, sub.key), nullptr);
        return;
    case EAuSubscriberType::Layer:
        subscriber.Refresh(sub.property);
        return;
    }
}
} // namespace NZyrEngine
