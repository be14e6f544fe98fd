/*
 * Keeps the links between subscribers and the sources that drive their properties. Each pair of
 * subscriber and property has one subscription, found through a hash table, which owns its curves;
 * a curve names its source. A game-parameter source has an entry whose active and inactive sets
 * point back at subscriptions, while modulator sources go through g_auModulatorSubscriptions.
 * Subscribe builds both sides before pushing the initial value, and removal must clear the
 * entries' pointers before a subscription is freed.
 */
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/game_parameter_internal.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/hierarchy/modulator_subscriptions.h"

namespace NZyrEngine
{
// Different pairs may share a bucket, since only the low 32 bits of the address count;
// FindSubscription settles that by comparing the full pair.
u32 CAuGameParameterManager::SubscriptionBucket(const IAuGameParamSubscriber* subscriber, u32 property)
{
    return (static_cast<u32>(reinterpret_cast<uintptr_t>(subscriber)) + property) % kBuckets;
}

CAuGameParameterManager::SSubscription* CAuGameParameterManager::FindSubscription(
    const IAuGameParamSubscriber* subscriber, u32 property) const
{
    for (SSubscription* sub = m_subscriptions[SubscriptionBucket(subscriber, property)]; sub; sub = sub->next)
        if (sub->subscriber == subscriber && sub->property == property)
            return sub;
    return nullptr;
}

// A subscription sits in at most one of an entry's two sets. One already there, through another
// curve on the same source, stays where it is and active is ignored.
AuResult CAuGameParameterManager::AddToEntry(SSubscription& sub, u32 sourceId, bool active)
{
    SEntry* entry = GetOrCreateEntry(sourceId);
    if (!entry)
        return kAuInsufficientMemory;
    if (AuSetContains(entry->active, &sub) || AuSetContains(entry->inactive, &sub))
        return kAuSuccess;
    // Both sets keep room for every subscription of the entry plus one, so moves between them never allocate.
    const u32 room = entry->active.Count() + entry->inactive.Count() + 2;
    // With 3 active and 1 inactive, room is 6: the new subscription makes 5, plus one spare.
    if (!entry->active.Reserve(room) || !entry->inactive.Reserve(room))
        return kAuInsufficientMemory;
    AuSetInsert(active ? entry->active : entry->inactive, &sub);
    return kAuSuccess;
}

void CAuGameParameterManager::RemoveFromEntry(SSubscription& sub, u32 sourceId)
{
    if (SEntry* entry = FindEntry(sourceId))
    {
        AuSetErase(entry->active, &sub);
        AuSetErase(entry->inactive, &sub);
    }
}

void CAuGameParameterManager::RemoveFromEntries(SSubscription& sub)
{
    bool named = false;
    for (const SAuSubscriptionCurve& curve : sub.curves)
    {
        named = named || FindEntry(curve.sourceId) != nullptr;
        if (curve.modulatorLinked && g_auModulatorSubscriptions)
            g_auModulatorSubscriptions->Unsubscribe(curve.sourceId, sub.subscriber);
        RemoveFromEntry(sub, curve.sourceId);
        AuDelete(curve.curve);
    }
    sub.curves.Term();
    if (sub.crossfadeRegistered)
    {
        named = named || FindEntry(sub.crossfadeSource) != nullptr;
        RemoveFromEntry(sub, sub.crossfadeSource);
        sub.crossfadeRegistered = 0;
    }
    // If no source has an entry, as can happen with modulator curves alone, every entry is swept,
    // so that no set keeps a pointer to a subscription about to be deleted.
    if (named)
        return;
    for (SEntry* head : m_entries)
    {
        for (SEntry* entry = head; entry; entry = entry->next)
        {
            AuSetErase(entry->active, &sub);
            AuSetErase(entry->inactive, &sub);
        }
    }
}

void CAuGameParameterManager::RemoveCurveAt(SSubscription& sub, u32 index)
{
    // Copied first: after RemoveAt the index names another curve or lies past the end.
    const u32 source = sub.curves[index].sourceId;
    if (sub.curves[index].modulatorLinked && g_auModulatorSubscriptions)
        g_auModulatorSubscriptions->Unsubscribe(source, sub.subscriber);
    AuDelete(sub.curves[index].curve);
    sub.curves.RemoveAt(index);
    // The entry lists the subscription once however many curves use the source, so it is let go
    // only with the last of them, and not while the crossfade needs it.
    for (const SAuSubscriptionCurve& curve : sub.curves)
        if (curve.sourceId == source)
            return;
    if (!(sub.crossfadeRegistered && sub.crossfadeSource == source))
        RemoveFromEntry(sub, source);
}

void CAuGameParameterManager::Unlink(SSubscription* sub)
{
    // Walking the links rather than the nodes unhooks a bucket's head and a later node alike. The
    // bucket is recomputed, so subscriber and property must not change while linked.
    for (SSubscription** link = &m_subscriptions[SubscriptionBucket(sub->subscriber, sub->property)]; *link;
         link = &(*link)->next)
    {
        if (*link == sub)
        {
            *link = sub->next;
            --m_subscriptionCount;
            return;
        }
    }
}

void CAuGameParameterManager::Dismantle(SSubscription* sub)
{
    Unlink(sub);
    RemoveFromEntries(*sub);
    AuDelete(sub);
}

AuResult CAuGameParameterManager::Subscribe(IAuGameParamSubscriber* subscriber, u32 sourceId, u32 sourceKind,
                                            EAuCombineMode mode, u32 property, u32 curveId, u32 scaling,
                                            const AuCurvePoint* points, u32 count, const AuGameParamKey& key,
                                            EAuSubscriberType type, bool active)
{
    if (!subscriber)
        return kAuInvalidParameter;
    SSubscription* sub = FindSubscription(subscriber, property);
    if (sub)
    {
        // A known curveId is replaced: the old curve goes first, so a subscription holds at most
        // one curve per id.
        for (u32 i = 0; i < sub->curves.Count(); ++i)
        {
            if (sub->curves[i].curveId == curveId)
            {
                RemoveCurveAt(*sub, i);
                break;
            }
        }
    }
    else
    {
        sub = AuNew<SSubscription>();
        if (!sub)
            return kAuInsufficientMemory;
        // Type, mode and key are set by the pair's first call; later calls leave them alone.
        sub->subscriber = subscriber;
        sub->property = property;
        sub->type = type;
        sub->mode = mode;
        sub->key = key;
        const u32 bucket = SubscriptionBucket(subscriber, property);
        sub->next = m_subscriptions[bucket];
        m_subscriptions[bucket] = sub;
        ++m_subscriptionCount;
    }
    sub->sourceKind = sourceKind;

    // This result stands when there are no points and the call is not for a layer's
    // kDrivenProperty.
    AuResult result = kAuInvalidParameter;
    if (points && count > 0)
    {
        CAuCurve* curve = AuNew<CAuCurve>();
        result = curve ? curve->SetPoints(points, count, scaling) : kAuInsufficientMemory;
        SAuSubscriptionCurve* slot = result == kAuSuccess ? sub->curves.AddLast() : nullptr;
        if (slot)
        {
            *slot = SAuSubscriptionCurve{curveId, sourceId, curve, false};
            // A modulator source belongs to the modulator subscriptions, which hold no game-parameter entry. A
            // modulator not (yet) loaded leaves the curve reading 0.
            if (sourceKind == kAuModulatorSource && g_auModulatorSubscriptions)
                slot->modulatorLinked =
                    g_auModulatorSubscriptions->Subscribe(sourceId, subscriber, property, type) == kAuSuccess;
            result = sourceKind == kAuModulatorSource ? kAuSuccess : AddToEntry(*sub, sourceId, active);
            // The new curve was added last, so the undo takes the last index, which also frees the
            // curve.
            if (result != kAuSuccess)
                RemoveCurveAt(*sub, sub->curves.Count() - 1);
        }
        else
        {
            AuDelete(curve);
            if (result == kAuSuccess)
                result = kAuInsufficientMemory;
        }
    }
    else if (type == EAuSubscriberType::Layer && property == kDrivenProperty)
    {
        // A layer's driven property can follow a source without a curve; the crossfade fields
        // remember that source for later moves and removal.
        result = AddToEntry(*sub, sourceId, active);
        if (result == kAuSuccess)
        {
            sub->crossfadeRegistered = 1;
            sub->crossfadeSource = sourceId;
        }
    }
    if (result == kAuSuccess)
    {
        PushInitialValue(*sub);
        return kAuSuccess;
    }
    // A subscription with other curves or a crossfade outlives the failed call; an empty one does
    // not.
    if (sub->curves.Count() == 0 && !sub->crossfadeRegistered)
        Dismantle(sub);
    return result;
}

// The pointers handed out still belong to the subscription and last only until their curve is
// replaced or removed. Matches beyond max are dropped, and type is written only when the
// subscription exists.
u32 CAuGameParameterManager::SourceCurves(const IAuGameParamSubscriber* subscriber, u32 property, u32 sourceId,
                                          const CAuCurve** curves, u32 max, EAuSubscriberType* type) const
{
    const SSubscription* sub = FindSubscription(subscriber, property);
    if (!sub)
        return 0;
    *type = sub->type;
    u32 count = 0;
    for (const SAuSubscriptionCurve& curve : sub->curves)
        if (curve.sourceId == sourceId && count < max)
            curves[count++] = curve.curve;
    return count;
}

void CAuGameParameterManager::Unsubscribe(IAuGameParamSubscriber* subscriber, u32 property)
{
    if (SSubscription* sub = FindSubscription(subscriber, property))
        Dismantle(sub);
}

// The stillSubscribed result speaks of curves alone: a layer left with just its crossfade reports
// false, yet its subscription stays.
void CAuGameParameterManager::UnsubscribeCurve(IAuGameParamSubscriber* subscriber, u32 property, u32 curveId,
                                               bool* stillSubscribed)
{
    *stillSubscribed = false;
    SSubscription* sub = FindSubscription(subscriber, property);
    if (!sub)
        return;
    for (u32 i = 0; i < sub->curves.Count(); ++i)
    {
        if (sub->curves[i].curveId == curveId)
        {
            RemoveCurveAt(*sub, i);
            break;
        }
    }
    *stillSubscribed = sub->curves.Count() != 0;
    if (!*stillSubscribed && !sub->crossfadeRegistered)
        Dismantle(sub);
}

// Bit p of mask stands for property p, so 0x5 moves properties 0 and 2.
void CAuGameParameterManager::MoveSubscriptions(IAuGameParamSubscriber* subscriber, u64 mask, bool activate)
{
    for (u32 property = 0; property < 64; ++property)
    {
        if ((mask & (u64{1} << property)) == 0)
            continue;
        SSubscription* sub = FindSubscription(subscriber, property);
        if (!sub)
            continue;
        auto move = [&](u32 sourceId) {
            SEntry* entry = FindEntry(sourceId);
            if (!entry)
                return;
            CAuArray<AuSubPtr>& from = activate ? entry->inactive : entry->active;
            CAuArray<AuSubPtr>& to = activate ? entry->active : entry->inactive;
            // When two curves share a source, the second call finds nothing to erase and so
            // inserts nothing. The room reserved in AddToEntry serves this insert.
            if (AuSetErase(from, sub))
                AuSetInsert(to, sub);
        };
        for (const SAuSubscriptionCurve& curve : sub->curves)
            move(curve.sourceId);
        if (sub->crossfadeRegistered)
            move(sub->crossfadeSource);
    }
}

void CAuGameParameterManager::ActivateSubscriptions(IAuGameParamSubscriber* subscriber, u64 mask)
{
    MoveSubscriptions(subscriber, mask, true);
}

void CAuGameParameterManager::DeactivateSubscriptions(IAuGameParamSubscriber* subscriber, u64 mask)
{
    MoveSubscriptions(subscriber, mask, false);
}

void CAuGameParameterManager::PurgeKey(u32 id, const AuGameParamKey& key)
{
    SEntry* entry = FindEntry(id);
    if (!entry)
        return;
    // Matches are gathered first, because Dismantle edits these same sets and would disturb the
    // walk.
    CAuArray<AuSubPtr> purged(4);
    for (CAuArray<AuSubPtr>* set : {&entry->active, &entry->inactive})
    {
        for (u32 i = 0; i < set->Count();)
        {
            auto* sub = static_cast<SSubscription*>((*set)[i]);
            if (sub->key == key)
            {
                if (AuSubPtr* slot = purged.AddLast())
                    *slot = sub;
                // Removal brings an unseen element to i, so i advances only when nothing was
                // removed.
                set->RemoveAt(i);
            }
            else
            {
                ++i;
            }
        }
    }
    entry->tree.RemovePattern(key);
    for (CRamp* ramp = entry->ramps; ramp;)
    {
        // Read before RemoveRamp takes the ramp away. Ramps go by key pattern, whereas the
        // subscriptions above need an equal key.
        CRamp* next = ramp->next;
        if (key.Matches(ramp->key))
            RemoveRamp(*entry, ramp);
        ramp = next;
    }
    // Being in one set at most, each subscription was gathered once and is deleted once. Dismantle
    // also takes it out of its other sources' entries.
    for (AuSubPtr sub : purged)
        Dismantle(static_cast<SSubscription*>(sub));
    purged.Term();
}
} // namespace NZyrEngine
