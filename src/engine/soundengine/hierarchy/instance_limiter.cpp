/*
 * Keeps the instances that one limit counts in priority order and decides which of them give way.
 * AddInstance and Resort find places by binary search, so the list must stay sorted between calls.
 * CheckAdmission makes room for a newcomer without inserting it, while Enforce cuts a list that is
 * already over its maximum, from the tail. Both act through StopForLimit and ApplyLimitBehaviour,
 * whose flags take an instance out of the count.
 */
#include "engine/soundengine/hierarchy/instance_limiter.h"

#include "engine/soundengine/core/started_instances.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
void CAuLimitedInstance::StopForLimit(AuLimitStopReason reason)
{
    if (m_stopping)
        return;
    m_stopReason = reason;
    // Set before the hook runs, so Counts() is already false there and a nested stop returns at
    // once with the first reason kept.
    m_stopping = true;
    OnStopForLimit();
}

void CAuLimitedInstance::ApplyLimitBehaviour(AuLimitStopReason reason)
{
    if (m_behaviour == AuBelowThreshold_Kill)
        StopForLimit(reason);
    else if (m_behaviour == AuBelowThreshold_Virtual)
        m_madeVirtualByLimit = true;
}

void CAuLimitedInstance::RollLimitFlags()
{
    m_madeVirtualLastFrame = m_madeVirtualByLimit;
    m_madeVirtualByLimit = false;
}

CAuInstanceLimiter::~CAuInstanceLimiter()
{
    Clear();
}

bool CAuInstanceLimiter::Before(const CAuLimitedInstance* a, const CAuLimitedInstance* b) const
{
    if (a->m_priority != b->m_priority)
        return a->m_priority > b->m_priority;
    // At equal priority, serial 9 goes before serial 7 with the flag clear and after it with the
    // flag set.
    return m_tieFlag ? a->m_serial < b->m_serial : a->m_serial > b->m_serial;
}

u32 CAuInstanceLimiter::FindPlace(const CAuLimitedInstance* instance) const
{
    u32 low = 0;
    u32 high = m_instances.Count();
    while (low < high)
    {
        const u32 middle = (low + high) / 2;
        // Searches for the first entry that does not go before the instance: among priorities 80,
        // 50, 20 a new 60 gets place 1. The result is Count() when every entry goes before it.
        if (Before(m_instances[middle], instance))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

AuResult CAuInstanceLimiter::AddInstance(CAuLimitedInstance* instance)
{
    const bool wasEmpty = m_instances.Count() == 0;
    const u32 place = FindPlace(instance);
    if (!m_instances.AddLast())
        return kAuInsufficientMemory;
    const u32 count = m_instances.Count();
    // The count includes the new slot: with count 4 and place 1, the 2 pointers from index 1 on
    // move up by one.
    std::memmove(static_cast<void*>(&m_instances[place + 1]), &m_instances[place],
                 u64{count - 1 - place} * sizeof(CAuLimitedInstance*));
    m_instances[place] = instance;
    if (wasEmpty && m_kind != AuLimiterKind_Global && g_auStartedInstances)
        g_auStartedInstances->AddLimiterInUse(this);
    return kAuSuccess;
}

void CAuInstanceLimiter::RemoveInstance(CAuLimitedInstance* instance)
{
    // An absent instance ends here, so a list that is already empty is not taken off the in-use
    // list again.
    if (m_instances.Remove(instance) != kAuSuccess)
        return;
    if (m_instances.Count() == 0 && m_kind != AuLimiterKind_Global && g_auStartedInstances)
        g_auStartedInstances->RemoveLimiterInUse(this);
}

void CAuInstanceLimiter::Resort(CAuLimitedInstance* instance, f32 priority)
{
    if (!std::isfinite(priority))
        priority = 50.0f;
    for (u32 i = 0; i < m_instances.Count(); ++i)
    {
        if (m_instances[i] != instance)
            continue;
        m_instances.RemoveAt(i);
        // Changed only while the instance is out of the list, because FindPlace needs the
        // remaining entries in order.
        instance->m_priority = priority;
        const u32 place = FindPlace(instance);
        m_instances.AddLast(); // cannot fail: the slot just freed is still reserved
        std::memmove(static_cast<void*>(&m_instances[place + 1]), &m_instances[place],
                     u64{m_instances.Count() - 1 - place} * sizeof(CAuLimitedInstance*));
        m_instances[place] = instance;
        return;
    }
    instance->m_priority = priority;
}

void CAuInstanceLimiter::SetTieFlag(bool tieFlag)
{
    if (tieFlag == m_tieFlag)
        return;
    // Before reads the flag, so it must change ahead of the sort.
    m_tieFlag = tieFlag;
    // Insertion sort: the list is short and mostly in order already.
    for (u32 i = 1; i < m_instances.Count(); ++i)
    {
        CAuLimitedInstance* moving = m_instances[i];
        u32 j = i;
        for (; j > 0 && Before(moving, m_instances[j - 1]); --j)
            m_instances[j] = m_instances[j - 1];
        m_instances[j] = moving;
    }
}

void CAuInstanceLimiter::Enforce()
{
    const u32 maximum = m_maximum > 0 ? static_cast<u32>(m_maximum) : 0;
    if (maximum == 0 || maximum >= m_instances.Count())
        return;
    const AuLimitStopReason reason = m_kind == AuLimiterKind_Global ? AuLimitStop_VoiceLimit : AuLimitStop_NodeOrBus;
    // Index i stops just past the last instance that fits: with maximum 2 and the states counting,
    // virtual, counting, counting it ends at 3, and only the last entry gives way.
    u32 counted = 0;
    u32 i = 0;
    for (; i < m_instances.Count() && counted < maximum; ++i)
        if (m_instances[i]->Counts())
            ++counted;
    // Giving way may take an instance out of this list (a stop that ends at once): walk from the tail.
    for (u32 j = m_instances.Count(); j > i; --j)
    {
        // One stop may remove several entries, which leaves j past the new end.
        if (j > m_instances.Count())
            continue;
        CAuLimitedInstance* late = m_instances[j - 1];
        if (late->IsStopping())
            continue;
        if (m_useBehaviour)
            late->ApplyLimitBehaviour(reason);
        else
            late->StopForLimit(reason);
    }
}

void CAuInstanceLimiter::Clear()
{
    const bool wasListed = m_instances.Count() != 0;
    m_instances.Term();
    if (wasListed && m_kind != AuLimiterKind_Global && g_auStartedInstances)
        g_auStartedInstances->RemoveLimiterInUse(this);
}

AuResult CAuInstanceLimiter::CheckAdmission(f32 priority, u64 gameObjectFilter, AuLimitStopReason reason,
                                            CAuHierarchyNode** displaced, bool* gaveWay)
{
    if (gaveWay)
        *gaveWay = false;
    const i32 maximum = m_maximum;
    if (maximum <= 0)
        return kAuSuccess;
    i32 counted = 0;
    bool tolerated = false;
    CAuLimitedInstance* chosen = nullptr;
    for (CAuLimitedInstance* instance : m_instances)
    {
        if (gameObjectFilter != ~0ull && instance->GameObject() != gameObjectFilter)
            continue;
        if (!instance->Counts())
            continue;
        ++counted;
        if (instance->Priority() > priority)
            continue;
        // Later matches overwrite the choice, so it ends as the eligible instance nearest the
        // tail.
        if (!m_useBehaviour || instance->Behaviour() != AuBelowThreshold_Continue)
            chosen = instance;
        else if (counted <= maximum)
            tolerated = true;
    }
    if (counted + 1 <= maximum)
        return kAuSuccess;
    // With maximum 2, priorities 70 and 40 and a newcomer of 50, counted + 1 is 3 and the 40 gives
    // way. An equal newcomer of 40 displaces it only with the tie flag clear.
    if (chosen && priority >= chosen->Priority() && (!m_tieFlag || priority != chosen->Priority()))
    {
        // Read before the stop, which may end the instance at once.
        if (displaced)
            *displaced = chosen->Node();
        if (gaveWay)
            *gaveWay = true;
        // Without the use-behaviour flag the choice may be a Continue instance, which
        // ApplyLimitBehaviour would leave playing.
        if (!m_useBehaviour || chosen->Behaviour() == AuBelowThreshold_Kill)
            chosen->StopForLimit(reason);
        else
            chosen->ApplyLimitBehaviour(reason);
        return kAuSuccess;
    }
    // A Continue instance of no higher priority, found within the maximum, lets the newcomer in
    // above the limit.
    if (tolerated)
        return kAuSuccess;
    return m_useBehaviour ? kAuNotAllowedToPlay : kAuFail;
}
} // namespace NZyrEngine
