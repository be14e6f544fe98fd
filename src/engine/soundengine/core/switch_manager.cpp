/*
 * Keeps the current switch of each group, per object and globally, and passes changes on to
 * listeners. A change arrives either through SetSwitch, which stores it, or from the
 * game-parameter manager, whose curve output DrivenChange turns into an index into the group's
 * switch ids; both end in TellListeners. Two hash tables own the groups and the subscriptions,
 * while a group's listener set only points at subscriptions. The set is walked between BeginNotify
 * and EndNotify, and subscription changes asked for meanwhile wait in m_pending until the
 * outermost EndNotify.
 */
#include "engine/soundengine/core/switch_manager.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/game_parameter_internal.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
// A switch group: the game-parameter manager tells it (as a type-6 subscriber) when its driven index changes.
struct CAuSwitchManager::SGroup final : IAuGameParamSubscriber
{
    void DrivenIndexChanged(const AuGameParamKey& key, f32 output, const AuOverrideCheck* check) override
    {
        manager->DrivenChange(*this, key, output, check);
    }

    CAuSwitchManager* manager = nullptr;
    u32 id = 0;
    SGroup* next = nullptr;
    CAuArray<u32> switchIds{1};
    // 0 means the group is not driven, which SetSwitch and GetSwitch branch on. While it is set,
    // switchIds holds one id per curve point, in point order.
    u32 gameParam = 0;
    u32 sourceKind = 0;
    CAuArray<AuSubPtr> listeners{4};
    CAuValueTree values;
};

struct CAuSwitchManager::SSubscription
{
    CAuGroupListener* listener = nullptr;
    SSubscription* next = nullptr;
    u32 group = 0;
    u8 active = 1;
};

u32 AuDrivenSwitchIndex(f32 output)
{
    // The bound lies just below 2^63 (about 9.223e18), because casting a float outside the i64
    // range is undefined. The result ~0u fails the callers' test against the number of switch ids.
    if (!std::isfinite(output) || std::fabs(output) >= 9.2e18f)
        return ~0u;
    // Truncates toward zero: 2.7 gives 2 and -0.5 gives 0, while -1 wraps to 0xFFFFFFFF.
    return static_cast<u32>(static_cast<i64>(output));
}

namespace
{
u32 ListenerBucket(const CAuGroupListener* listener)
{
    // The divisor must not exceed kBuckets, the size of m_subscriptions, or the index could leave
    // the table.
    return static_cast<u32>(reinterpret_cast<uintptr_t>(listener)) % 193;
}
} // namespace

AuResult CAuSwitchManager::Init()
{
    Term();
    return kAuSuccess;
}

void CAuSwitchManager::Term()
{
    for (SGroup*& head : m_groups)
    {
        while (SGroup* group = head)
        {
            head = group->next;
            // Must come before the delete: the parameter manager calls a driven group through its
            // subscriber interface.
            ClearBinding(*group);
            group->listeners.Term();
            AuDelete(group);
        }
    }
    m_groupCount = 0;
    for (SSubscription*& head : m_subscriptions)
    {
        while (SSubscription* sub = head)
        {
            head = sub->next;
            AuDelete(sub);
        }
    }
    m_subscriptionCount = 0;
    m_pending.Term();
    m_depth = 0;
}

CAuSwitchManager::SGroup* CAuSwitchManager::FindGroup(u32 group) const
{
    for (SGroup* at = m_groups[group % kBuckets]; at; at = at->next)
        if (at->id == group)
            return at;
    return nullptr;
}

CAuSwitchManager::SGroup* CAuSwitchManager::GetOrCreateGroup(u32 group)
{
    if (SGroup* found = FindGroup(group))
        return found;
    SGroup* created = AuNew<SGroup>();
    if (!created)
        return nullptr;
    created->manager = this;
    created->id = group;
    created->next = m_groups[group % kBuckets];
    m_groups[group % kBuckets] = created;
    ++m_groupCount;
    return created;
}

bool CAuSwitchManager::SameBinding(const SGroup& group, const AuSwitchBankPoint* points, u32 n)
{
    const CAuCurve* curve = g_auGameParameterManager->DrivenCurve(&group);
    if (!curve || curve->Count() != n || group.switchIds.Count() != n)
        return false;
    // The curve's y values need no comparison, since SetGameParamBinding sets each to the point's
    // index.
    for (u32 i = 0; i < n; ++i)
    {
        const AuCurvePoint& at = curve->Points()[i];
        // Bit for bit, so a value that is not a number compares equal to itself.
        if (group.switchIds[i] != points[i].switchId || std::memcmp(&at.x, &points[i].value, sizeof(f32)) != 0 ||
            at.interpolation != points[i].interpolation)
            return false;
    }
    return true;
}

void CAuSwitchManager::ClearBinding(SGroup& group)
{
    if (group.gameParam != 0 && g_auGameParameterManager)
        g_auGameParameterManager->Unsubscribe(&group, CAuGameParameterManager::kDrivenProperty);
    group.gameParam = 0;
    group.switchIds.Term();
}

void CAuSwitchManager::TellListeners(SGroup& group, u32 switchId, const AuGameParamKey& key,
                                     const AuOverrideCheck* check)
{
    // Subscriptions made or dropped meanwhile are queued, so the set stays as it is during the walk; one marked
    // inactive is skipped.
    for (u32 i = 0; i < group.listeners.Count(); ++i)
    {
        auto* sub = static_cast<SSubscription*>(group.listeners[i]);
        if (sub->active)
            sub->listener->GroupChanged(switchId, key, check);
    }
}

AuResult CAuSwitchManager::SetSwitch(u32 groupId, u32 switchId, CAuGameObject* object)
{
    BeginNotify();
    AuResult result = kAuInsufficientMemory;
    if (SGroup* group = GetOrCreateGroup(groupId))
    {
        const AuGameParamKey key = AuGameParamKey::ForObject(object);
        if (AuValueSlot* slot = group->values.Create(key))
        {
            // Stored before the listeners are told, so that one calling GetSwitch from its
            // callback reads the new value.
            slot->id = switchId;
            result = kAuSuccess;
            // A driven group keeps the value silently; GetSwitch ignores it until the binding is
            // removed.
            if (group->gameParam == 0)
                TellListeners(*group, switchId, key, nullptr);
        }
    }
    EndNotify();
    return result;
}

u32 CAuSwitchManager::GetSwitch(u32 groupId, const AuGameParamKey& key) const
{
    const SGroup* group = FindGroup(groupId);
    if (!group)
        return 0;
    if (group->gameParam != 0)
    {
        // Worked out from the parameter on each call, not cached. With three switch ids, an output
        // of 1.5 selects the second and an output of 3 gives 0.
        const u32 index = AuDrivenSwitchIndex(g_auGameParameterManager->GetDrivenValue(group, key));
        return index < group->switchIds.Count() ? group->switchIds[index] : 0;
    }
    AuGameParamKey scope = AuGameParamKey::ForObject(key.gameObject);
    const AuValueSlot* slot = group->values.Lookup(&scope);
    return slot ? slot->id : 0;
}

AuResult CAuSwitchManager::SetGameParamBinding(u32 groupId, u32 gameParam, u8 sourceKind,
                                               const AuSwitchBankPoint* points, u32 n)
{
    SGroup* group = GetOrCreateGroup(groupId);
    if (!group)
        return kAuInsufficientMemory;
    // Subscribing again would push an initial value and so tell the listeners of a change that
    // didn't happen.
    if (n > 0 && points && group->gameParam == gameParam && group->sourceKind == sourceKind && SameBinding(*group, points, n))
        return kAuSuccess; // bound the same way already (a bank loaded again)
    // The old binding is gone from here on, so a failure further down leaves the group undriven.
    ClearBinding(*group);
    if (n == 0 || !points)
        return kAuSuccess;
    // Reserving the room first lets the loop below write through AddLast without testing for null.
    if (!group->switchIds.Reserve(n))
        return kAuInsufficientMemory;
    auto* curve = static_cast<AuCurvePoint*>(AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(AuCurvePoint) * n));
    if (!curve)
    {
        group->switchIds.Term();
        return kAuInsufficientMemory;
    }
    for (u32 i = 0; i < n; ++i)
    {
        // x is the parameter value and y the point's index: values 0, 50 and 100 become (0, 0),
        // (50, 1) and (100, 2), so an output of 1 selects the second switch id.
        curve[i] = AuCurvePoint{points[i].value, static_cast<f32>(i), points[i].interpolation};
        *group->switchIds.AddLast() = points[i].switchId;
    }
    // Mark the group driven before subscribing: the initial value the subscription pushes is a driven change.
    group->gameParam = gameParam;
    group->sourceKind = sourceKind;
    const AuResult result =
        g_auGameParameterManager->Subscribe(group, gameParam, sourceKind, EAuCombineMode::Plain,
                                            CAuGameParameterManager::kDrivenProperty, 0, 0, curve, n,
                                            AuGameParamKey{}, EAuSubscriberType::SwitchGroup, true);
    AU::MemoryMgr::Free(AuDefaultPool(), curve);
    if (result != kAuSuccess)
    {
        group->gameParam = 0;
        group->switchIds.Term();
    }
    return result;
}

void CAuSwitchManager::DrivenChange(SGroup& group, const AuGameParamKey& key, f32 output,
                                    const AuOverrideCheck* check)
{
    BeginNotify();
    const u32 index = AuDrivenSwitchIndex(output);
    // An index past the switch ids tells nobody. Listeners get a key reduced to the object, as
    // from SetSwitch.
    if (index < group.switchIds.Count())
        TellListeners(group, group.switchIds[index], AuGameParamKey::ForObject(key.gameObject), check);
    EndNotify();
}

CAuSwitchManager::SSubscription* CAuSwitchManager::FindSubscription(const CAuGroupListener* listener) const
{
    for (SSubscription* sub = m_subscriptions[ListenerBucket(listener)]; sub; sub = sub->next)
        if (sub->listener == listener)
            return sub;
    return nullptr;
}

AuResult CAuSwitchManager::SubscribeListener(CAuGroupListener* listener, u32 group)
{
    if (!listener)
        return kAuInsufficientMemory;
    // Changing the set now could shift entries under the walk in TellListeners. Success here means
    // only that the change was queued; EndNotify doesn't report a failure to apply it.
    if (m_depth > 0)
    {
        SPendingOp* op = m_pending.AddLast();
        if (!op)
            return kAuFail;
        *op = SPendingOp{0, listener, group};
        return kAuSuccess;
    }
    return SubscribeNow(listener, group);
}

AuResult CAuSwitchManager::SubscribeNow(CAuGroupListener* listener, u32 groupId)
{
    SSubscription* sub = FindSubscription(listener);
    if (sub)
    {
        // The subscription's group id is the only record of which set holds it, so the old set is
        // left before the id is overwritten.
        if (SGroup* old = FindGroup(sub->group))
            AuSetErase(old->listeners, sub);
        sub->group = groupId;
    }
    else
    {
        sub = AuNew<SSubscription>();
        if (!sub)
            return kAuInsufficientMemory;
        sub->listener = listener;
        sub->group = groupId;
        sub->next = m_subscriptions[ListenerBucket(listener)];
        m_subscriptions[ListenerBucket(listener)] = sub;
        ++m_subscriptionCount;
    }
    sub->active = 1;
    SGroup* group = GetOrCreateGroup(groupId);
    if (group && group->listeners.Reserve(group->listeners.Count() + 1))
    {
        AuSetInsert(group->listeners, sub);
        return kAuSuccess;
    }
    // The record now names a group whose set doesn't hold it, so it is removed. A listener that
    // was changing groups ends up following none.
    UnsubscribeNow(listener);
    return kAuInsufficientMemory;
}

void CAuSwitchManager::UnsubscribeListener(CAuGroupListener* listener)
{
    SSubscription* sub = FindSubscription(listener);
    if (!sub)
        return;
    if (m_depth > 0)
    {
        // Silences the listener at once, while the record stays allocated because a walk under way
        // may still reach its pointer.
        sub->active = 0;
        if (SPendingOp* op = m_pending.AddLast())
            *op = SPendingOp{1, listener, 0};
        return;
    }
    UnsubscribeNow(listener);
}

void CAuSwitchManager::UnsubscribeNow(CAuGroupListener* listener)
{
    for (SSubscription** link = &m_subscriptions[ListenerBucket(listener)]; *link; link = &(*link)->next)
    {
        SSubscription* sub = *link;
        if (sub->listener != listener)
            continue;
        *link = sub->next;
        if (SGroup* group = FindGroup(sub->group))
            AuSetErase(group->listeners, sub);
        AuDelete(sub);
        --m_subscriptionCount;
        return;
    }
}

void CAuSwitchManager::EndNotify()
{
    // A listener that calls SetSwitch from its callback raises the depth to 2; the inner call
    // returns here at 1 and leaves the queue to the outer one.
    if (--m_depth > 0)
        return;
    m_depth = 0;
    // Apply the queue in order; an operation may queue nothing more (the depth is 0), but re-read the count anyway.
    for (u32 i = 0; i < m_pending.Count(); ++i)
    {
        const SPendingOp op = m_pending[i];
        if (op.operation == 0)
            SubscribeNow(op.listener, op.group);
        else
            UnsubscribeNow(op.listener);
    }
    m_pending.Term();
}

void CAuSwitchManager::RemoveObjectValues(CAuGameObject* object)
{
    // A null object would give the key of the global switch, which has to stay.
    if (!object)
        return;
    const AuGameParamKey key = AuGameParamKey::ForObject(object);
    // Bindings are left alone and listeners aren't told; the object falls back to the global
    // switch.
    for (SGroup* head : m_groups)
        for (SGroup* group = head; group; group = group->next)
            group->values.RemovePattern(key);
}
} // namespace NZyrEngine
