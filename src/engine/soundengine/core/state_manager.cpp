#include "engine/soundengine/core/state_manager.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/curve.h"

namespace NZyrEngine
{
struct AuStateTransitionTime
{
    u32 from;
    u32 to;
    u32 ms;
};

struct CAuStateManager::SGroup
{
    u32 defaultMs = 0;
    u32 current = 0;
    // The bindings, oldest first (a change walks them from the newest, a delivery back from the oldest), each at
    // its slot; one that leaves leaves the manager's vacant binding behind, squeezed out when no walk runs. live:
    // the bound ones.
    CAuArray<CAuStateBinding*> bindings{16};
    u32 live = 0;
    CAuArray<AuStateTransitionTime> times{1};
    // On the list of groups whose bindings have changes of no time waiting (or, once removed during a walk, on the
    // list of groups freed when the walks end).
    SGroup* nextWaiting = nullptr;
    bool waiting = false;
};

struct CAuStateManager::SPreparation
{
    SPreparation* next = nullptr;
    CAuArray<u32> values{4};
    u32 group = 0;
    IAuPreparationListener* listeners = nullptr;
};

AuResult CAuStateManager::Init()
{
    Term();
    return kAuSuccess;
}

void CAuStateManager::Term()
{
    // Changes of no time still waiting are dropped with their transition.
    if (m_zeroChanges && g_auTransitionList)
        g_auTransitionList->RemoveUser(m_zeroChanges, this);
    m_zeroChanges = nullptr;
    while (SGroup* group = m_waitingGroups)
    {
        m_waitingGroups = group->nextWaiting;
        group->waiting = false;
    }
    RemoveStateGroups(false);
    FreeRemovedGroups();
    m_groups.Term();
    while (CAuStateBinding* binding = m_leaving)
    {
        m_leaving = binding->m_nextLeaving;
        binding->m_nextLeaving = nullptr;
        binding->SetListed(false);
    }
    while (SListenerNode* node = m_listeners)
    {
        m_listeners = node->next;
        AuDelete(node);
    }
    while (STriggerNode* node = m_triggers)
    {
        m_triggers = node->next;
        AuDelete(node);
    }
    CCriticalSectionScope hold(m_lock);
    for (SPreparation*& head : m_preparations)
    {
        while (SPreparation* record = head)
        {
            head = record->next;
            record->values.Term();
            AuDelete(record);
        }
    }
    m_notifying = 0;
    m_purgePending = 0;
    m_hook = nullptr;
}

CAuStateManager::SGroup* CAuStateManager::FindGroup(u32 group) const
{
    for (const AuKeyPointer& entry : m_groups)
        if (entry.key == group)
            return static_cast<SGroup*>(entry.value);
    return nullptr;
}

AuResult CAuStateManager::AddStateGroup(u32 group)
{
    if (FindGroup(group))
        return kAuSuccess;
    SGroup* created = AuNew<SGroup>();
    AuKeyPointer* slot = created ? m_groups.AddLast() : nullptr;
    if (!slot)
    {
        AuDelete(created);
        return kAuFail;
    }
    *slot = AuKeyPointer{group, created};
    return kAuSuccess;
}

AuResult CAuStateManager::SetDefaultTransitionTime(u32 group, u32 ms)
{
    SGroup* found = FindGroup(group);
    if (!found)
        return kAuStateGroupNotRegistered;
    found->defaultMs = ms;
    return kAuSuccess;
}

AuResult CAuStateManager::SetTransitionTime(u32 group, u32 from, u32 to, u32 ms, bool bothWays)
{
    SGroup* found = FindGroup(group);
    if (!found)
        return kAuStateGroupNotRegistered;
    auto store = [&](u32 a, u32 b) {
        for (AuStateTransitionTime& time : found->times)
        {
            if (time.from == a && time.to == b)
            {
                time.ms = ms;
                return true;
            }
        }
        AuStateTransitionTime* slot = found->times.AddLast();
        if (slot)
            *slot = AuStateTransitionTime{a, b, ms};
        return slot != nullptr;
    };
    if (!store(from, to) || (bothWays && !store(to, from)))
        return kAuFail;
    return kAuSuccess;
}

void CAuStateManager::RemoveStateGroups(bool keepBound)
{
    for (u32 i = 0; i < m_groups.Count();)
    {
        auto* group = static_cast<SGroup*>(m_groups[i].value);
        if (keepBound && group->live)
        {
            ++i;
            continue;
        }
        // Changes of no time waiting in its bindings still arrive at the next update, from the list of leaving ones.
        if (group->waiting)
        {
            for (SGroup** link : {&m_waitingGroups, &m_deliveringGroups})
            {
                for (; *link; link = &(*link)->nextWaiting)
                {
                    if (*link == group)
                    {
                        *link = group->nextWaiting;
                        break;
                    }
                }
            }
        }
        // The bindings leave it; those a change walking the group may still make wait are delivered from the list of
        // leaving ones too. A walk under way over its table finds it empty from here on.
        for (CAuStateBinding*& binding : group->bindings)
        {
            if (binding == &m_vacant)
                continue;
            if (binding->PendingMask() || group == m_walking)
                ListLeaving(*binding);
            binding->m_groupSlot = CAuStateBinding::kNoSlot;
            binding = &m_vacant;
        }
        group->live = 0;
        // Those of a group being delivered (which no longer counts as waiting) wait for the next update.
        if (m_leaving)
            QueueZeroChanges();
        m_groups.RemoveSwap(i);
        if (m_walks)
        {
            group->waiting = false;
            group->nextWaiting = m_removedGroups;
            m_removedGroups = group;
            continue;
        }
        group->bindings.Term();
        group->times.Term();
        AuDelete(group);
    }
}

void CAuStateManager::FreeRemovedGroups()
{
    while (SGroup* group = m_removedGroups)
    {
        m_removedGroups = group->nextWaiting;
        group->bindings.Term();
        group->times.Term();
        AuDelete(group);
    }
}

void CAuStateManager::EndWalk()
{
    if (--m_walks == 0 && m_removedGroups)
        FreeRemovedGroups();
}

void CAuStateManager::Squeeze(SGroup& group)
{
    CAuArray<CAuStateBinding*>& table = group.bindings;
    u32 count = table.Count();
    while (count && table[count - 1] == &m_vacant)
    {
        table.RemoveAt(count - 1);
        --count;
    }
    // Squeezed once half the slots are empty: each binding moves about once per binding that left.
    if ((count - group.live) * 2 <= count)
        return;
    u32 kept = 0;
    for (u32 i = 0; i < count; ++i)
    {
        CAuStateBinding* const binding = table[i];
        if (binding != &m_vacant)
        {
            binding->m_groupSlot = kept;
            table[kept++] = binding;
        }
    }
    while (table.Count() > kept)
        table.RemoveAt(table.Count() - 1);
}

AuResult CAuStateManager::RegisterStateNode(u32 group, CAuStateBinding* binding)
{
    SGroup* found = FindGroup(group);
    if (!found)
        return kAuStateGroupNotRegistered;
    CAuArray<CAuStateBinding*>& table = found->bindings;
    if (IsBound(*found, *binding))
        return kAuSuccess;
    if (!m_walks)
        Squeeze(*found);
    // Grown by half its size, so that binding many nodes copies the table a few times only.
    if (table.Count() == table.Capacity() && !table.Reserve(table.Capacity() + table.Capacity() / 2 + 16))
        return kAuFail;
    binding->m_groupSlot = table.Count();
    *table.AddLast() = binding;
    ++found->live;
    return kAuSuccess;
}

bool CAuStateManager::IsBound(const SGroup& group, const CAuStateBinding& binding)
{
    const u32 slot = binding.m_groupSlot;
    return slot < group.bindings.Count() && group.bindings[slot] == &binding;
}

AuResult CAuStateManager::UnregisterStateNode(u32 group, CAuStateBinding* binding)
{
    // Its waiting changes of no time go with it.
    ForgetPending(*binding);
    SGroup* found = FindGroup(group);
    if (!found)
        return kAuStateGroupNotRegistered;
    // A binding of another group (or of none) is left alone.
    if (!IsBound(*found, *binding))
        return kAuSuccess;
    // Its slot is taken by the vacant binding, which a walk under way over the table finds with nothing to do; the
    // others keep their slots until no walk runs.
    found->bindings[binding->m_groupSlot] = &m_vacant;
    binding->m_groupSlot = CAuStateBinding::kNoSlot;
    --found->live;
    // Left from a node's call during a change of no time of the group (its own, say): what that walk still makes it
    // wait for arrives from the list of leaving bindings.
    if (found == m_walking)
        ListLeaving(*binding);
    if (!m_walks)
        Squeeze(*found);
    return kAuSuccess;
}

void CAuStateManager::ListLeaving(CAuStateBinding& binding)
{
    if (binding.Listed())
        return;
    binding.SetListed(true);
    binding.m_nextLeaving = m_leaving;
    m_leaving = &binding;
}

u32 CAuStateManager::GetState(u32 group) const
{
    const SGroup* found = FindGroup(group);
    return found ? found->current : 0;
}

void CAuStateManager::SetState(u32 group, u32 state, bool skipTransition, bool skipExtraProcessing)
{
    if (state == kAuStateNone)
        state = 0;
    SGroup* found = FindGroup(group);
    if (!found)
        return;
    if (!skipExtraProcessing)
    {
        NotifyListeners(group, found->current, state);
        if (!skipTransition && m_hook && m_hook(group, state))
            return;
        // A listener may have changed the groups.
        found = FindGroup(group);
        if (!found)
            return;
    }
    u32 ms = 0;
    if (!skipTransition)
    {
        if (state == found->current)
            return;
        ms = found->defaultMs;
        for (const AuStateTransitionTime& time : found->times)
            if (time.from == found->current && time.to == state)
                ms = time.ms;
    }
    // The group is kept (if a node's call removes it) until the walk is over.
    ++m_walks;
    // A change of no time (the common case) gets a walk of its own: what it moves waits for the next update.
    if (ms == 0)
    {
        ChangeAtNextUpdate(found, state);
    }
    else
    {
        // Newest first. The table is read again after each node's calls, which may bind or unbind nodes (a binding
        // that leaves gives its slot to the vacant binding; one bound meanwhile is not reached).
        for (u32 left = found->bindings.Count(); left; --left)
            FadeBinding(*found->bindings[left - 1], state, ms);
    }
    found->current = state;
    EndWalk();
}

inline void CAuStateManager::FadeBinding(CAuStateBinding& binding, u32 state, u32 ms)
{
    binding.SetCurrentState(state);
    // Absent properties come back as 0; a property the new state lacks and that never took a value stays at 0 with
    // nothing moving it: only the others are walked (a transition or a waiting change always has its value set).
    f32 targets[kAuStateProperties];
    bool refresh = false;
    for (u32 walk = binding.StateValues(state, targets) | binding.PresentMask(); walk; walk &= walk - 1)
    {
        const u32 property = static_cast<u32>(__builtin_ctz(walk));
        refresh |= FadeProperty(binding, property, targets[property], ms);
    }
    if (refresh)
        binding.NotifyParamsChanged();
}

// Bit of a walk's result, above the property bits: the node is to be told (a property took its value at once).
constexpr u32 kAuTellNode = 1u << kAuStateProperties;

void CAuStateManager::ChangeAtNextUpdate(SGroup* group, u32 state)
{
    // The walk is known while it runs, for the bindings that leave meanwhile (see UnregisterStateNode).
    SGroup* const outer = m_walking;
    m_walking = group;
    // The properties that wait, of every binding walked.
    u32 waited = 0;
    // Newest first, over the table read again after each node's calls (see SetState). The bindings' addresses come
    // from the table rather than from each other, so the processor fetches the next ones while a node's calls run.
    // Each binding takes the change in one call; the few that are busy or refuse an activity go on the general way.
    f32 targets[kAuStateProperties];
    for (u64 left = group->bindings.Count(); left; --left)
    {
        CAuStateBinding* const binding = group->bindings.begin()[left - 1];
        const u32 take = binding->TakeState(state, targets);
        if (__builtin_expect(take >> CAuStateBinding::kTakeRestShift != 0, 0))
        {
            waited |= ChangeAfterTake(*binding, take, targets);
            continue;
        }
        waited |= take;
    }
    m_walking = outer;
    // Whatever waits is delivered by the one transition of no time (made unless there is one), from the group (or,
    // when a node's call removed the group, from the list of leaving bindings).
    if (waited)
    {
        if (!group->waiting && group->live)
        {
            group->waiting = true;
            group->nextWaiting = m_waitingGroups;
            m_waitingGroups = group;
        }
        QueueZeroChanges();
    }
}

u32 CAuStateManager::ChangeAfterTake(CAuStateBinding& binding, u32 take, const f32* targets)
{
    const u32 rest = (take >> CAuStateBinding::kTakeRestShift) & ((1u << kAuStateProperties) - 1);
    if (take & CAuStateBinding::kTakeBusy)
        return ChangeWaitingBinding(binding, rest, targets) ? 1u : 0u;
    const u32 waiting = ChangeRefusedBinding(binding, take & ((1u << kAuStateProperties) - 1), rest, targets);
    binding.WaitIdle(waiting);
    return waiting;
}

u32 CAuStateManager::ChangeRefusedBinding(CAuStateBinding& binding, u32 waiting, u32 walk, const f32* targets)
{
    // The walk's lowest property was refused; those below it wait as counted, those above are walked as a busy
    // binding's would be (each may be refused too). The node is told once, before the waiting mask is stored.
    const u32 rest = walk & (walk - 1);
    waiting &= ~walk;
    TakeAtOnce(binding, static_cast<u32>(__builtin_ctz(walk)));
    waiting |= ChangeBusyBinding(binding, rest, targets);
    binding.NotifyParamsChanged();
    return waiting & ~kAuTellNode;
}

bool CAuStateManager::ChangeWaitingBinding(CAuStateBinding& binding, u32 walk, const f32* targets)
{
    u32 waiting = ChangeBusyBinding(binding, walk, targets);
    if (waiting & kAuTellNode)
        binding.NotifyParamsChanged();
    waiting &= ~kAuTellNode;
    binding.AddPending(waiting);
    return waiting != 0;
}

u32 CAuStateManager::TakeAtOnce(CAuStateBinding& binding, u32 property)
{
    // The node refused the activity: the property takes its target now, and the node is told.
    CAuStateBinding::SValue& entry = binding.Value(property);
    binding.SetPresent(property);
    entry.value = entry.target;
    return kAuTellNode;
}

u32 CAuStateManager::ChangeBusyBinding(CAuStateBinding& binding, u32 walk, const f32* targets)
{
    u32 waiting = 0;
    for (; walk; walk &= walk - 1)
    {
        const u32 property = static_cast<u32>(__builtin_ctz(walk));
        const f32 target = targets[property];
        CAuStateBinding::SValue& entry = binding.Value(property);
        if (entry.transition)
        {
            if (FadeProperty(binding, property, target, 0))
                waiting |= kAuTellNode;
            continue;
        }
        // A change of no time still waiting is retargeted as a transition would be.
        if (binding.Pending(property))
        {
            entry.target = target;
            continue;
        }
        if (entry.value == target)
            continue;
        // A change of no time reaches its target at the next update: it waits with the frame's others.
        entry.target = target;
        waiting |= binding.IncrementActivity() ? 1u << property : TakeAtOnce(binding, property);
    }
    return waiting;
}

bool CAuStateManager::FadeProperty(CAuStateBinding& binding, u32 property, f32 target, u32 ms)
{
    CAuStateBinding::SValue& entry = binding.Value(property);
    if (entry.transition)
    {
        g_auTransitionList->Retarget(entry.transition, property, target, ms, kAuCurveLinear, 0);
        return false;
    }
    // A waiting change that a timed one replaces hands its activity on (it has not moved the value yet).
    const bool held = binding.Pending(property);
    binding.DropPending(property);
    const f32 from = binding.Present(property) ? entry.value : 0.0f;
    if (from == target)
    {
        if (held)
            binding.DecrementActivity();
        return false;
    }
    binding.SetPresent(property);
    const AuTransitionParams params{&binding, property, from, target, ms, kAuCurveLinear,
                                    static_cast<u8>(AuStatePropertyIsDecibel(property) ? 1 : 0), 1, 0};
    CAuTransition* transition = g_auTransitionList->Add(params, true, 1);
    if (!transition)
    {
        // The list delivered the target as a finished value already.
        entry.value = target;
        if (held)
            binding.DecrementActivity();
        return true;
    }
    entry.transition = transition;
    binding.SetMoving(property);
    if (held)
        return false;
    if (!binding.IncrementActivity())
    {
        // No activity was counted for it, so none is given back: detach before delivering the end.
        entry.transition = nullptr;
        binding.ClearMoving(property);
        g_auTransitionList->RemoveUser(transition, &binding);
        binding.ReceiveValue(property, target, true);
    }
    return false;
}

void CAuStateManager::QueueZeroChanges()
{
    if (m_zeroChanges || !g_auTransitionList)
        return;
    // One transition of no time for all of them; a full list ends it at once, which delivers them now.
    const AuTransitionParams params{this, 0, 0.0f, 1.0f, 0, kAuCurveLinear, 0, 0, 0};
    m_zeroChanges = g_auTransitionList->Add(params, true, 1);
}

void CAuStateManager::ReceiveValue(u64 word, f32 value, bool done)
{
    (void)word;
    (void)value;
    if (!done)
        return;
    m_zeroChanges = nullptr;
    DeliverZeroChanges();
}

void CAuStateManager::DeliverZeroChanges()
{
    // The bindings that left their group, then the groups' own. The part of each list not yet delivered stays a
    // member across the nodes' calls, where what leaves meanwhile is unlinked from; what the calls make wait
    // meanwhile in a group delivered already waits for the next update.
    m_deliveringLeaving = m_leaving;
    m_leaving = nullptr;
    while (CAuStateBinding* binding = m_deliveringLeaving)
    {
        m_deliveringLeaving = binding->m_nextLeaving;
        binding->m_nextLeaving = nullptr;
        binding->SetListed(false);
        DeliverBinding(*binding);
    }
    m_deliveringGroups = m_waitingGroups;
    m_waitingGroups = nullptr;
    ++m_walks;
    while (SGroup* group = m_deliveringGroups)
    {
        m_deliveringGroups = group->nextWaiting;
        group->waiting = false;
        // Back from the oldest binding, where the change walked last (what it touched last is likeliest still in
        // the cache), over the table read again after each node's calls. Those bound meanwhile wait for nothing
        // of this delivery (what a change makes them wait for queues the group again).
        const u64 end = group->bindings.Count();
        for (u64 slot = 0; slot != end; ++slot)
            DeliverBinding(*group->bindings.begin()[slot]);
    }
    EndWalk();
}

inline void CAuStateManager::DeliverBinding(CAuStateBinding& binding)
{
    const u32 pending = binding.TakePending();
    if (!pending)
        return;
    // Every value first, then the node's one call for all of them.
    u32 walk = pending;
    do
    {
        CAuStateBinding::SValue& entry = binding.Value(AuLowestBit(walk));
        entry.value = entry.target;
        walk &= walk - 1;
    } while (walk);
    binding.ChangesArrived(pending);
}

void CAuStateManager::ForgetPending(CAuStateBinding& binding)
{
    for (u32 walk = binding.PendingMask(); walk; walk &= walk - 1)
    {
        binding.DropPending(static_cast<u32>(__builtin_ctz(walk)));
        binding.DecrementActivity();
    }
    if (!binding.Listed())
        return;
    // Listed for the next update, or for the delivery under way.
    for (CAuStateBinding** link : {&m_leaving, &m_deliveringLeaving})
    {
        for (; *link; link = &(*link)->m_nextLeaving)
        {
            if (*link == &binding)
            {
                *link = binding.m_nextLeaving;
                break;
            }
        }
    }
    binding.m_nextLeaving = nullptr;
    binding.SetListed(false);
}

void CAuStateManager::NotifyListeners(u32 group, u32 oldState, u32 newState)
{
    if (oldState == newState)
        return;
    m_notifying = 1;
    // Listeners added meanwhile are appended and reached in this walk.
    for (SListenerNode* node = m_listeners; node; node = node->next)
        if (node->group == group && node->listener)
            node->listener->GroupChanged(newState, AuGameParamKey{}, nullptr);
    if (m_purgePending)
        PurgeRemovedListeners();
    m_notifying = 0;
    m_purgePending = 0;
}

void CAuStateManager::PurgeRemovedListeners()
{
    for (SListenerNode** link = &m_listeners; *link;)
    {
        SListenerNode* node = *link;
        if (node->listener)
        {
            link = &node->next;
            continue;
        }
        *link = node->next;
        AuDelete(node);
    }
}

AuResult CAuStateManager::AddGroupListener(CAuGroupListener* listener, u32 group)
{
    if (!listener)
        return kAuInvalidParameter;
    SListenerNode* node = AuNew<SListenerNode>(SListenerNode{nullptr, listener, group});
    if (!node)
        return kAuFail;
    SListenerNode** link = &m_listeners;
    while (*link)
        link = &(*link)->next;
    *link = node;
    return kAuSuccess;
}

AuResult CAuStateManager::RemoveGroupListener(CAuGroupListener* listener)
{
    for (SListenerNode* node = m_listeners; node; node = node->next)
    {
        if (node->listener == listener)
        {
            node->listener = nullptr;
            m_purgePending = 1;
        }
    }
    if (!m_notifying && m_purgePending)
    {
        PurgeRemovedListeners();
        m_purgePending = 0;
    }
    return kAuSuccess;
}

AuResult CAuStateManager::AddTriggerListener(IAuTriggerListener* listener, CAuGameObject* object)
{
    STriggerNode* node = AuNew<STriggerNode>(STriggerNode{nullptr, listener, 0, object});
    if (!node)
        return kAuFail;
    STriggerNode** link = &m_triggers;
    while (*link)
        link = &(*link)->next;
    *link = node;
    return kAuSuccess;
}

AuResult CAuStateManager::RemoveTriggerListener(IAuTriggerListener* listener)
{
    for (STriggerNode** link = &m_triggers; *link;)
    {
        STriggerNode* node = *link;
        if (node->listener != listener)
        {
            link = &node->next;
            continue;
        }
        *link = node->next;
        AuDelete(node);
    }
    return kAuSuccess;
}

void CAuStateManager::PostTrigger(u32 trigger, CAuGameObject* object)
{
    for (STriggerNode* node = m_triggers; node; node = node->next)
        if ((node->filter == 0 || node->filter == trigger) && (!object || node->object == object))
            node->listener->Triggered(trigger);
}

CAuStateManager::SPreparation* CAuStateManager::GetPreparationRecord(u8 kind, u32 group, bool create)
{
    SPreparation*& head = m_preparations[kind == 1 ? 1 : 0];
    for (SPreparation* record = head; record; record = record->next)
        if (record->group == group)
            return record;
    if (!create)
        return nullptr;
    SPreparation* record = AuNew<SPreparation>();
    if (!record)
        return nullptr;
    record->group = group;
    record->next = head;
    head = record;
    return record;
}

AuResult CAuStateManager::AddPreparationListener(u8 kind, u32 group, IAuPreparationListener* listener)
{
    CCriticalSectionScope hold(m_lock);
    SPreparation* record = GetPreparationRecord(kind, group, true);
    if (!record)
        return kAuInsufficientMemory;
    listener->nextPreparation = record->listeners;
    record->listeners = listener;
    return kAuSuccess;
}

void CAuStateManager::RemovePreparationListener(u8 kind, u32 group, IAuPreparationListener* listener)
{
    CCriticalSectionScope hold(m_lock);
    SPreparation* record = GetPreparationRecord(kind, group, false);
    if (!record)
        return;
    for (IAuPreparationListener** link = &record->listeners; *link; link = &(*link)->nextPreparation)
    {
        if (*link == listener)
        {
            *link = listener->nextPreparation;
            return;
        }
    }
}

bool CAuStateManager::IsPrepared(u8 kind, u32 group, u32 value)
{
    CCriticalSectionScope hold(m_lock);
    const SPreparation* record = GetPreparationRecord(kind, group, false);
    if (record)
        for (u32 prepared : record->values)
            if (prepared == value)
                return true;
    return false;
}

AuResult CAuStateManager::PrepareValue(u8 kind, u32 group, u32 value, bool prepare)
{
    SPreparation* record = nullptr;
    {
        CCriticalSectionScope hold(m_lock);
        record = GetPreparationRecord(kind, group, true);
        if (!record)
            return prepare ? kAuInsufficientMemory : kAuSuccess;
        u32 index = record->values.Count();
        for (u32 i = 0; i < record->values.Count(); ++i)
            if (record->values[i] == value)
                index = i;
        const bool known = index < record->values.Count();
        if (known == prepare)
            return kAuSuccess;
        if (known)
            record->values.RemoveSwap(index);
        else if (u32* slot = record->values.AddLast())
            *slot = value;
    }
    AuResult result = kAuSuccess;
    for (IAuPreparationListener* listener = record->listeners; listener; listener = listener->nextPreparation)
    {
        result = listener->ValuePrepared(value, prepare);
        if (result == kAuSuccess || !prepare)
            continue;
        for (IAuPreparationListener* done = record->listeners; done != listener; done = done->nextPreparation)
            done->ValuePrepared(value, false);
        break;
    }
    if (prepare && result != kAuSuccess)
    {
        CCriticalSectionScope hold(m_lock);
        for (u32 i = 0; i < record->values.Count(); ++i)
            if (record->values[i] == value)
                record->values.RemoveSwap(i);
    }
    return result;
}
} // namespace NZyrEngine
