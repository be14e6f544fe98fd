#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/game_param_key.h"
#include "engine/soundengine/core/transition.h"
#include "engine/soundengine/core/value_tree.h"

namespace NZyrEngine
{
class CAuGameObject;

// Answers, for a change made at one key, whether a value stored for a narrower key hides it from a subscriber.
struct AuOverrideCheck
{
    const CAuValueTree* tree;
    AuGameParamKey changedKey;
    // Whether the subscriber's key has its own narrower value that hides the change.
    bool Overrides(const AuGameParamKey& subscriberKey) const { return tree->Overrides(changedKey, subscriberKey); }
};

// How a change is applied: over durationMs with an interpolation curve; bypass skips the parameter's own ramp.
struct AuGameParamRequest
{
    i32 durationMs = 0;
    u32 curve = kAuCurveLinear;
    u8 bypass = 0;
};

// The source kind of a curve driven by a modulator instead of a game parameter.
constexpr u32 kAuModulatorSource = 2;

// Kinds of subscriber, which decide what a change delivers.
enum class EAuSubscriberType : u32
{
    EffectParam = 0,  // the combined output becomes the property's value
    Node = 2,         // output and change of output, with an override check, for the node to pass on
    Layer = 3,        // property 64: the raw value; others: the curve output (only while the layer plays)
    Attenuation = 4,  // the output as an attenuation parameter
    Modulator = 5,    // the output
    SwitchGroup = 6,  // a switch index, when the output changes
};

// Combine modes of a subscription's curves.
enum class EAuCombineMode : u32
{
    Plain = 0,
    Additive = 1,
    Multiplicative = 2,
};

// A consumer of game parameters. Each subscriber type calls its own operations; the rest keep their no-op
// defaults. Subscribers unsubscribe before they go away.
class IAuGameParamSubscriber
{
public:
    // Type 0: the property's base value, and its new combined value.
    virtual f32 BaseValue(u32 property) { (void)property; return 0.0f; }
    virtual void SetParamValue(u32 property, f32 value) { (void)property; (void)value; }
    // Type 2: re-read everything after a subscription; a change with its output and change of output.
    virtual void Refresh(u32 property) { (void)property; }
    virtual void ValueChanged(u32 property, const AuGameParamKey& key, f32 output, f32 delta,
                              const AuOverrideCheck* check)
    {
        (void)property; (void)key; (void)output; (void)delta; (void)check;
    }
    // Type 3: whether the layer and one of its children play; the cross-fade value; another property's output.
    virtual bool IsLayerPlaying() { return false; }
    virtual void CrossfadeChanged(const AuGameParamKey& key, f32 raw) { (void)key; (void)raw; }
    virtual void LayerPropertyChanged(u32 property, f32 output, const AuGameParamKey& key)
    {
        (void)property; (void)output; (void)key;
    }
    // Type 4: an attenuation parameter.
    virtual void SetAttenuationParam(u32 property, f32 value) { (void)property; (void)value; }
    // Type 5: a modulator parameter.
    virtual void ModulatorParamChanged(u32 property, f32 output, const AuGameParamKey& key)
    {
        (void)property; (void)output; (void)key;
    }
    // Type 6: the driven switch index changed (the output of the group's curve).
    virtual void DrivenIndexChanged(const AuGameParamKey& key, f32 output, const AuOverrideCheck* check)
    {
        (void)key; (void)output; (void)check;
    }

protected:
    ~IAuGameParamSubscriber() = default;
};

// Game parameters: per id, a default, ramp settings, the values stored per scope (global, object, playing id,
// MIDI scope, instance) in a value tree with wildcard fallback, the ramps running towards new values, and the
// subscriptions whose curves turn values into properties of their subscribers. A change computes its ramp time
// from the parameter's slew rate or filter time, runs it as a transition of list 0 whose every value is stored and
// pushed through the active subscriptions (which are told before the value is stored). Entries and subscriptions
// are hashed into 193 buckets; sets of subscriptions are sorted by address so moving one between the active and
// inactive sets never allocates. Audio thread only, except the value queries under the global lock.
class CAuGameParameterManager
{
public:
    // The parameter the engine creates at Init, with its default value.
    static constexpr u32 kInitialParameter = 131;
    static constexpr f32 kInitialDefault = 64.0f;
    // The property through which switch groups and layer cross-fades subscribe.
    static constexpr u32 kDrivenProperty = 64;
    // SetValue mode that adds to the current value.
    static constexpr u32 kRelative = 2;

    CAuGameParameterManager() = default;
    ~CAuGameParameterManager() { Term(); }
    CAuGameParameterManager(const CAuGameParameterManager&) = delete;
    CAuGameParameterManager& operator=(const CAuGameParameterManager&) = delete;

    // Clears the tables and creates parameter 131 with default 64: 1, or 52.
    AuResult Init();
    // Destroys every entry (values, ramps, sets) and every subscription.
    void Term();

    // Sets the default value (creating the entry): 1, or 52.
    AuResult SetDefaultValue(u32 id, f32 value);
    // Stores the ramp kind (0 none, 1 slew rate in units per second, 2 filter time in seconds) and the rates used
    // when the value rises and when it falls or stays: 1, or 52.
    AuResult SetRampSettings(u32 id, u32 kind, f32 up, f32 down);
    // Binds a parameter to a built-in index 1-6, leaving any other: 1, or 52.
    AuResult BindBuiltIn(u32 index, u32 id);
    // Applies a value fed by the voice pipeline to every parameter bound to the index.
    void SetBuiltInValue(u32 index, const AuGameParamKey& key, f32 value);

    // Applies a value (mode 2 adds it to the current one) at a key: 1; 2 when the entry or the value can't be
    // made or the key's owner refuses it.
    AuResult SetValue(u32 id, f32 value, const AuGameParamKey& key, const AuGameParamRequest& request, u32 mode);
    // SetValue at once, absolute.
    AuResult SetValueNow(u32 id, f32 value, const AuGameParamKey& key);
    // Ramps the value stored exactly at the key to the value it hides, then removes it; nothing (1) when there is
    // no such value.
    AuResult ResetValue(u32 id, const AuGameParamKey& key, const AuGameParamRequest& request);

    // The default value; 0 and *found false without an entry.
    f32 GetDefaultValue(u32 id, bool* found) const;
    // The most specific stored value for the key (the key is rewritten to the scope found): false when none.
    bool GetStoredValue(u32 id, AuGameParamKey* key) const;
    bool GetStoredValue(u32 id, AuGameParamKey* key, f32* value) const;

    // The subscription's combined output for the key: product of its curves (from 1) for multiplicative, else
    // their sum (from 0); 0 without the subscription.
    f32 GetValueForSubscriber(const IAuGameParamSubscriber* subscriber, u32 property, const AuGameParamKey& key) const;
    // The first curve of the subscription (subscriber, 64) for the key; 0 when none.
    f32 GetDrivenValue(const IAuGameParamSubscriber* subscriber, const AuGameParamKey& key) const;

    // The first curve of the subscription (subscriber, 64), or null.
    const CAuCurve* DrivenCurve(const IAuGameParamSubscriber* subscriber) const;
    // Adds or replaces curve curveId of the subscription (subscriber, property), sourcing it from a game parameter
    // (or a modulator for source kind 2), then pushes the initial value: 1; 31 for a null subscriber or no
    // points (except a layer's cross-fade); 52 when memory runs out.
    AuResult Subscribe(IAuGameParamSubscriber* subscriber, u32 sourceId, u32 sourceKind, EAuCombineMode mode,
                       u32 property, u32 curveId, u32 scaling, const AuCurvePoint* points, u32 count,
                       const AuGameParamKey& key, EAuSubscriberType type, bool active);
    // The curves of the subscription (subscriber, property) sourced from sourceId (at most max) and the
    // subscription's type: the number written, 0 without the subscription.
    u32 SourceCurves(const IAuGameParamSubscriber* subscriber, u32 property, u32 sourceId, const CAuCurve** curves,
                     u32 max, EAuSubscriberType* type) const;
    // A modulator's value for key went from oldValue to newValue this frame: told to the subscription (subscriber,
    // property) as a change of that source, as a game parameter's change would be.
    void NotifyModulatorValue(const IAuGameParamSubscriber* subscriber, u32 property, u32 modulatorId, f32 oldValue,
                              f32 newValue, const AuGameParamKey& key);
    struct SSubscription;
    // The subscription (subscriber, property) when one of its curves follows modulatorId, else null: a handle for
    // NotifyModulatorSubscription, good while that curve's modulator link stays (the modulator subscriptions see
    // every change of such links).
    SSubscription* FindModulatorSubscription(const IAuGameParamSubscriber* subscriber, u32 property,
                                             u32 modulatorId) const;
    // NotifyModulatorValue on a subscription FindModulatorSubscription gave.
    void NotifyModulatorSubscription(SSubscription& sub, u32 modulatorId, f32 oldValue, f32 newValue,
                                     const AuGameParamKey& key);
    // Removes the subscription (subscriber, property) entirely.
    void Unsubscribe(IAuGameParamSubscriber* subscriber, u32 property);
    // Removes one curve; *stillSubscribed tells whether the subscription keeps curves.
    void UnsubscribeCurve(IAuGameParamSubscriber* subscriber, u32 property, u32 curveId, bool* stillSubscribed);
    // Moves the subscriptions of the properties in the mask between the inactive and active sets.
    void ActivateSubscriptions(IAuGameParamSubscriber* subscriber, u64 mask);
    void DeactivateSubscriptions(IAuGameParamSubscriber* subscriber, u64 mask);
    // Removes the subscriptions scoped exactly to the key and the values and ramps matching it (as a pattern).
    void PurgeKey(u32 id, const AuGameParamKey& key);

    u32 EntryCount() const { return m_entryCount; }
    u32 SubscriptionCount() const { return m_subscriptionCount; }
    // The number of ramps running for a parameter.
    u32 RampCount(u32 id) const;
    // The number of subscriptions a change of the parameter notifies (its active set).
    u32 ActiveSubscriptionCount(u32 id) const;

private:
    struct SEntry;
    class CRamp;
    struct SExact;

    static constexpr u32 kBuckets = 193;

    SEntry* FindEntry(u32 id) const;
    SEntry* GetOrCreateEntry(u32 id);
    SSubscription* FindSubscription(const IAuGameParamSubscriber* subscriber, u32 property) const;
    static u32 SubscriptionBucket(const IAuGameParamSubscriber* subscriber, u32 property);

    AuResult ApplyValue(SEntry& entry, const SExact& exact, f32 target, const AuGameParamKey& key,
                        AuGameParamRequest request, bool reset);
    AuResult StoreAndNotify(SEntry& entry, const SExact& exact, f32 target, const AuGameParamKey& key, bool reset);
    bool StartRamp(SEntry& entry, f32 current, f32 target, const AuGameParamKey& key,
                   const AuGameParamRequest& request, bool reset);
    void RemoveRamp(SEntry& entry, CRamp* ramp);
    CRamp* FindRamp(const SEntry& entry, const AuGameParamKey& key) const;
    void RampValue(CRamp& ramp, f32 value, bool done);
    bool AcceptOwner(u32 id, const AuGameParamKey& key);

    void Notify(SEntry& entry, f32 oldValue, f32 newValue, const AuGameParamKey& key, bool hasChildren);
    void NotifySubscription(SSubscription& sub, u32 id, f32 oldValue, f32 newValue, const AuGameParamKey& key,
                            const AuOverrideCheck* check);
    bool SourceValue(const SSubscription& sub, u32 sourceId, const AuGameParamKey& key, f32* value) const;
    f32 SumForSource(const SSubscription& sub, u32 id, f32 value) const;
    f32 CombineAll(const SSubscription& sub, const AuGameParamKey& key) const;
    void PushInitialValue(SSubscription& sub);

    AuResult AddToEntry(SSubscription& sub, u32 sourceId, bool active);
    void RemoveFromEntry(SSubscription& sub, u32 sourceId);
    void RemoveFromEntries(SSubscription& sub);
    void RemoveCurveAt(SSubscription& sub, u32 index);
    void Unlink(SSubscription* sub);
    void Dismantle(SSubscription* sub);
    void MoveSubscriptions(IAuGameParamSubscriber* subscriber, u64 mask, bool activate);
    void DestroyEntry(SEntry* entry);

    SEntry* m_entries[kBuckets] = {};
    u32 m_entryCount = 0;
    SSubscription* m_subscriptions[kBuckets] = {};
    u32 m_subscriptionCount = 0;
    CAuArray<u32> m_builtIn[7];
};

extern CAuGameParameterManager* g_auGameParameterManager;
} // namespace NZyrEngine
