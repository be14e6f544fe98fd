/*
 * Fires triggers when an animation starts inside a time window, and lets one kind of them play a
 * light quantizer on a scene instance. Start enters the trigger into its creator's registry, asks
 * QueryFire and calls Begin; Stop calls End if the trigger is active. The flag word carries the
 * state between these calls. Description and registry are borrowed and read again in the
 * destructor, so both must outlive the trigger.
 */
#include "animation/anim_trigger.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAnimTrigger)
ZYR_PRESENCE_TYPE_DEFINE(CLightQuantizerAnimTrigger)

namespace
{
// The index of the first entry whose key is not below key.
u64 FirstAtOrAbove(const CAnimTriggerRegistry& registry, i64 key)
{
    // Binary search over [lo, hi). With keys -5, 3, 3, 8 and key 3, the range goes from 0..4 to
    // 0..2, 0..1 and 1..1, giving 1, the first of the equal keys. A key above every entry gives
    // Count().
    u64 lo = 0;
    u64 hi = registry.Count();
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        if (registry[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}
} // namespace

CAnimTrigger::CAnimTrigger(const CPresenceInit& init) : CPresence(init)
{
    if (const auto* record = dynamic_cast<const CAnimTriggerInit*>(&init); record != nullptr)
    {
        m_description = record->description;
        m_registry = record->registry;
        m_context = record->context;
    }
}

CAnimTrigger::~CAnimTrigger()
{
    const SAnimTriggerDescription* description = Description();
    if (description == nullptr || description->key.IsEmpty() || m_registry == nullptr)
        return;
    auto& registry = *static_cast<CAnimTriggerRegistry*>(m_registry);
    const i64 key = description->key.Signed();
    u64 i = FirstAtOrAbove(registry, key);
    while (i < registry.Count() && registry[i].key == key)
    {
        // The index stays put after a removal, so the entry that moves into its place is tested
        // too.
        if (registry[i].trigger == this)
            registry.RemoveAt(i);
        else
            ++i;
    }
}

void CAnimTrigger::Start(u64 t)
{
    const SAnimTriggerDescription* description = Description();
    if (description != nullptr && !description->key.IsEmpty() && m_registry != nullptr)
    {
        auto& registry = *static_cast<CAnimTriggerRegistry*>(m_registry);
        const i64 key = description->key.Signed();
        const SAnimTriggerRegistryEntry entry{key, reinterpret_cast<u64>(m_owner), this};
        // Runs before the window test, so a start outside the window is registered as well.
        // Inserting at the first equal key puts the newest entry ahead of older ones.
        registry.InsertAt(FirstAtOrAbove(registry, key), entry);
    }
    m_time = t;
    m_flags |= kAnimTriggerStarted;
    // Both ends are inside: with start 1000000 and end 2000000, t = 2000000 goes on and 2000001
    // returns, leaving the remaining flag bits as they were.
    if (description == nullptr || t < description->start || t > description->end)
        return;
    u32 active = 1;
    u32 begin = 1;
    u64 extra = 0;
    QueryFire(active, begin, extra);
    m_flags = active != 0 ? (m_flags | kAnimTriggerActive) : (m_flags & ~kAnimTriggerActive);
    m_flags = begin != 0 ? (m_flags | kAnimTriggerBegun) : (m_flags & ~kAnimTriggerBegun);
    m_flags &= ~kAnimTriggerEnded;
    if (active != 0 || begin != 0)
        m_flags |= kAnimTriggerFired;
    if (begin != 0)
        Begin(active);
}

void CAnimTrigger::Stop(u64 a, u64 b, u64 c)
{
    if (m_flags & kAnimTriggerActive)
    {
        // The bits change before End runs, so an override sees the ended state and a second Stop
        // does not call End again.
        m_flags &= ~(kAnimTriggerActive | kAnimTriggerBegun);
        m_flags |= kAnimTriggerEnded;
        End(a, b, c);
    }
    m_flags &= ~kAnimTriggerStarted;
}

void CAnimTrigger::Begin(u32)
{
}

void CAnimTrigger::End(u64, u64, u64)
{
}

void CAnimTrigger::QueryFire(u32&, u32&, u64&)
{
}

CLightQuantizerAnimTrigger::CLightQuantizerAnimTrigger(const CPresenceInit& init) : CAnimTrigger(init)
{
    const auto* slots = static_cast<const SDynInstanceSlots*>(GetContext());
    const SAnimTriggerDescription* description = Description();
    if (slots == nullptr || description == nullptr)
        return;
    for (u64 i = 0; i < slots->count; ++i)
    {
        CDynInstanceSlot* slot = slots->slots[i];
        if (slot != nullptr && slot->instance != nullptr && slot->instance->symbol == description->target)
        {
            m_slot = slot;
            return;
        }
    }
}

// Must happen here: once ~CAnimTrigger runs, a virtual call would reach only the empty
// CAnimTrigger::End.
CLightQuantizerAnimTrigger::~CLightQuantizerAnimTrigger()
{
    // A trigger that goes while begun would leave the quantizer bound and the user counted.
    if (m_flags & kAnimTriggerActive)
        Stop(0, 0, 0);
}

namespace
{
// Adds delta to the instance's user count when it counts users, and marks whether users remain.
void CountUsers(SDynInstanceRecord& instance, i32 delta)
{
    if (instance.countsUsers == 0)
        return;
    instance.userCount += delta;
    instance.flags = instance.userCount != 0 ? (instance.flags | kDynInstanceQuantizerUsers)
                                             : (instance.flags & ~kDynInstanceQuantizerUsers);
}
} // namespace

void CLightQuantizerAnimTrigger::Begin(u32)
{
    if (m_slot == nullptr || m_slot->instance == nullptr)
        return;
    const SAnimTriggerDescription& description = *Description();
    SDynInstanceRecord& instance = *m_slot->instance;
    instance.flags |= kDynInstanceQuantizerRunning;
    if (!m_countsUser)
        CountUsers(instance, 1);
    m_countsUser = true;
    m_slot->BindQuantizer(description.quantizer);
    instance.playback.position = 0.0f;
    if (description.end != ~u64{0})
    {
        // A window from 500000 to 2500000 lasts 2 seconds and gives rate 0.5. The limit, about
        // 1.2e-7 seconds, lies below one microsecond, so only a window of zero length takes the 0
        // branch, which avoids dividing by zero.
        const f32 seconds = static_cast<f32>(description.end - description.start) * 1e-6f;
        instance.playback.rate = seconds >= 0x1p-23f ? 1.0f / seconds : 0.0f;
    }
}

void CLightQuantizerAnimTrigger::End(u64, u64, u64)
{
    if (m_slot == nullptr || m_slot->instance == nullptr)
        return;
    SDynInstanceRecord& instance = *m_slot->instance;
    instance.flags &= ~kDynInstanceQuantizerRunning;
    if (m_countsUser)
        CountUsers(instance, -1);
    m_countsUser = false;
    m_slot->UnbindQuantizer();
}
} // namespace NZyrEngine
