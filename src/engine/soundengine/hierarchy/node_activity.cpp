/*
 * Keeps play, virtual and activity counts up the hierarchy and decides from them when an instance
 * limit has to be checked. A play or activity count creates the node's activity record through
 * EnsureActivity, which also lists the node as an active child of its parent and output bus. The
 * matching decrement walks the same route and frees a record once its counters, object entries and
 * child list are empty, which can empty the records above in turn. The request is rewritten during
 * a walk, so a decrement needs a fresh one with the same route flags and game object.
 */
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"

// Counting what plays at and below each node. A count walks from the instance's node up the parent chain and, when
// asked, up the output-bus chain of the first node that has one; buses always pass on to their own output bus. The
// first limiting node of each chain applies its limit once (the request's counted byte), so a parent above a
// limiting child does not count the instance again while the bus chain applies its own.
namespace NZyrEngine
{
namespace
{
// Merges a step's result into the running one: 80 (start virtual) only replaces success; failures replace both.
void Merge(AuResult& result, AuResult step)
{
    if (step == kAuNotAllowedToPlay)
    {
        if (result == kAuSuccess)
            result = step;
    }
    else if (step != kAuSuccess)
    {
        result = step;
    }
}
} // namespace

bool CAuHierarchyNode::IsLimitingNode() const
{
    // Bit 0x08 makes a node limit for itself. Without it the top of the chain does, so a walk that
    // reaches the top meets at least one limiting node.
    if (m_behaviour & 0x08)
        return true;
    return IsBus() ? m_outputBus == nullptr : m_parent == nullptr;
}

u16 CAuHierarchyNode::GetMaxInstances() const
{
    // A curve on the limit replaces m_limit instead of adding to it, and is evaluated for the
    // global key, not per game object. An m_limit of 0 skips the curve, so a curve can't switch on
    // a limit that is off.
    constexpr u8 kLimitParameter = 9;
    if (m_limit == 0 || !(m_curveMask & (u64{1} << kLimitParameter)))
        return m_limit;
    const AuGameParamKey global{};
    // The cast drops the fraction, so an output of 3.7 allows 3. An output below 1 becomes 0,
    // which ApplyLimit reads as no limit.
    const f32 limit = CurveOutput(kLimitParameter, &global);
    // Not a number and values below 0 give 0; values past 65,535 are held there.
    return limit > 0.0f ? (limit < 65535.0f ? static_cast<u16>(limit) : u16{65535}) : u16{0};
}

bool CAuHierarchyNode::EnsureActivity()
{
    // An existing record ends the recursion, since the nodes above were handled when it was made.
    if (m_activity)
        return true;
    m_activity =
        AuNew<AuNodeActivity>(IsBus() ? AuLimiterKind_Bus : AuLimiterKind_Node, static_cast<i16>(GetMaxInstances()),
                              (m_behaviour & 1) != 0, (m_behaviour & 2) != 0);
    if (!m_activity)
        return false;
    m_activity->globalScope = IsBus() || (m_behaviour & 0x20) != 0;
    // A node's curves hear game-parameter changes only while it plays.
    if (m_curveMask && g_auGameParameterManager)
        g_auGameParameterManager->ActivateSubscriptions(this, m_curveMask);
    // A failure above is reported, but this node's record stays. Callers therefore test m_activity
    // before counting, even when the result is false.
    bool ok = true;
    for (CAuHierarchyNode* above : {m_outputBus, m_parent})
    {
        if (!above)
            continue;
        if (above->EnsureActivity())
            above->AddActiveChild(this);
        else
            ok = false;
    }
    return ok;
}

void CAuHierarchyNode::AddActiveChild(CAuHierarchyNode* child)
{
    // Needs this node's record, which EnsureActivity has just confirmed. If the list can't grow,
    // the child goes unlisted, and a later RemoveActiveChild for it finds nothing to remove.
    if (CAuHierarchyNode** slot = m_activity->activeChildren.AddLast())
        *slot = child;
}

void CAuHierarchyNode::RemoveActiveChild(CAuHierarchyNode* child)
{
    if (!m_activity)
        return;
    CAuArray<CAuHierarchyNode*>& children = m_activity->activeChildren;
    for (u32 i = 0; i < children.Count(); ++i)
    {
        if (children[i] == child)
        {
            children.RemoveSwap(i);
            break;
        }
    }
    // Losing its last child may leave this record empty. Freeing it calls RemoveActiveChild on the
    // nodes above, so the release climbs as far as the records are empty.
    FreeActivityIfEmpty();
}

void CAuHierarchyNode::FreeActivityIfEmpty()
{
    if (m_activity && m_activity->Empty())
        FreeActivity();
}

void CAuHierarchyNode::FreeActivity()
{
    AuNodeActivity* activity = m_activity;
    if (!activity)
        return;
    // Cleared before the rest is torn down, so that from here on the node counts as having no
    // record.
    m_activity = nullptr;
    if (m_curveMask && g_auGameParameterManager)
        g_auGameParameterManager->DeactivateSubscriptions(this, m_curveMask);
    // The per-object limiters are owned by their entries through plain pointers and have to be
    // deleted before the array lets go of them.
    for (AuObjectActivity& entry : activity->perObject)
        AuDelete(entry.limiter);
    activity->perObject.Term();
    activity->activeChildren.Term();
    AuDelete(activity);
    for (CAuHierarchyNode* above : {m_parent, m_outputBus})
        if (above)
            above->RemoveActiveChild(this);
}

AuObjectActivity* CAuHierarchyNode::FindObject(u64 gameObject, u32* index)
{
    // Needs an existing record. The index is written only on a match, and the returned pointer is
    // good until the array next changes.
    CAuArray<AuObjectActivity>& entries = m_activity->perObject;
    for (u32 i = 0; i < entries.Count(); ++i)
    {
        if (entries[i].gameObject == gameObject)
        {
            *index = i;
            return &entries[i];
        }
    }
    return nullptr;
}

void CAuHierarchyNode::RemoveObjectIfDone(u32 index)
{
    CAuArray<AuObjectActivity>& entries = m_activity->perObject;
    // An entry with virtual instances still to be given back stays, because DecrementVirtualCount
    // looks it up again.
    if (entries[index].playing != 0 || entries[index].virtualCount != 0)
        return;
    AuDelete(entries[index].limiter);
    // The last entry moves into this slot, so pointers and indices into the array taken earlier no
    // longer hold.
    entries.RemoveSwap(index);
}

AuResult CAuHierarchyNode::ApplyLimit(AuPlayCountRequest& request)
{
    AuNodeActivity& activity = *m_activity;
    const u16 maximum = GetMaxInstances();
    CAuInstanceLimiter** slot = IsBus() ? request.busList : request.nodeList;
    CAuHierarchyNode* displaced = nullptr;
    bool gaveWay = false;
    AuResult result = kAuSuccess;
    if (activity.globalScope)
    {
        // Counted even when there is no limit, so that DecrementPlayCount can take one off without
        // knowing what the limit was.
        ++activity.limited;
        if (maximum == 0)
            return kAuSuccess;
        if (slot)
            *slot = &activity.limiter;
        // The new instance is already in limited, and virtual ones don't use up a place. With a
        // maximum of 4, 5 counted and 1 virtual, 4 >= 4 passes; with none virtual, 5 exceeds 4 and
        // the limiter decides. One instance displaced earlier on the walk skips this check
        // altogether.
        if (request.displaced != 0 || maximum >= activity.limited - activity.virtualCount)
            return kAuSuccess;
        result = activity.limiter.CheckAdmission(request.priority, ~0ull, AuLimitStop_NodeOrBus, &displaced, &gaveWay);
    }
    else
    {
        u32 index = 0;
        AuObjectActivity* entry = FindObject(request.gameObject, &index);
        if (!entry)
        {
            // The first instance of a game object needs no admission check: it makes playing 1,
            // which no limit other than 0 (none) can refuse.
            auto* limiter = AuNew<CAuInstanceLimiter>(AuLimiterKind_Node, static_cast<i16>(maximum),
                                                      (m_behaviour & 1) != 0, (m_behaviour & 2) != 0);
            AuObjectActivity* added = limiter ? activity.perObject.AddLast() : nullptr;
            if (!added)
            {
                AuDelete(limiter);
                return kAuFail;
            }
            *added = AuObjectActivity{request.gameObject, limiter, 1, 0};
            entry = added;
        }
        else
        {
            ++entry->playing;
            // Here displaced instances widen the allowance instead of skipping the check. With a
            // maximum of 2, 1 displaced and none virtual, a third instance gives 3 < 3 and passes,
            // while a fourth goes to the limiter.
            if (maximum != 0 && maximum + u32{request.displaced} + entry->virtualCount < entry->playing)
                result = entry->limiter->CheckAdmission(request.priority, request.gameObject, AuLimitStop_NodeOrBus,
                                                        &displaced, &gaveWay);
        }
        // The caller's list pointer is left as it was when there is no limit. It is set even if
        // the limiter has just refused the instance.
        if (maximum != 0 && slot)
            *slot = entry->limiter;
    }
    // Only an instance that actually gave way spares the later chains their own check.
    if (gaveWay)
        ++request.displaced;
    return result;
}

AuResult CAuHierarchyNode::IncrementPlayCount(AuPlayCountRequest& request)
{
    const bool made = EnsureActivity();
    AuResult result = made ? kAuSuccess : kAuFail;
    // Counted even if EnsureActivity failed further up, because DecrementPlayCount takes one off
    // wherever a record exists.
    if (m_activity)
        ++m_activity->playing;
    if (IsLimitingNode())
    {
        // After a failure the limit isn't applied, yet the chain is still marked as counted, so a
        // limiting parent doesn't take over.
        if (request.counted == 0 && result == kAuSuccess)
            result = ApplyLimit(request);
        request.counted = 1;
    }
    // Saved because the bus walk below changes the request, and the parent must see the state of
    // the node chain. If this node applied its limit, the bus chain starts again at 0 and applies
    // its own, then the parent gets 1 and skips.
    const u8 countedHere = request.counted;
    if (IsBus() && m_activity && m_activity->playing == 1)
        OnFirstPlay();
    if (IsBus())
    {
        if (m_outputBus)
            Merge(result, m_outputBus->IncrementPlayCount(request));
        return result;
    }
    if ((request.routeFlags & 1) && m_outputBus)
    {
        // Cleared before going on, so that a parent with an output bus of its own doesn't count
        // the instance on a second bus chain.
        request.routeFlags &= static_cast<u16>(~1u);
        request.counted = 0;
        Merge(result, m_outputBus->IncrementPlayCount(request));
    }
    if (m_parent)
    {
        request.counted = countedHere;
        Merge(result, m_parent->IncrementPlayCount(request));
    }
    return result;
}

void CAuHierarchyNode::DecrementPlayCount(AuPlayCountRequest& request)
{
    // Without a record the walk stops here and nothing above is decremented.
    if (!m_activity)
        return;
    --m_activity->playing;
    if (IsLimitingNode())
    {
        if (request.counted == 0)
        {
            if (m_activity->globalScope)
            {
                // The counters are unsigned; the guard keeps a decrement without a counted
                // instance from wrapping to 65,535.
                if (m_activity->limited > 0)
                    --m_activity->limited;
            }
            else
            {
                u32 index = 0;
                // The entry can be missing when ApplyLimit failed to allocate it.
                if (AuObjectActivity* entry = FindObject(request.gameObject, &index))
                {
                    if (entry->playing > 0)
                        --entry->playing;
                    RemoveObjectIfDone(index);
                }
            }
        }
        request.counted = 1;
    }
    const u8 countedHere = request.counted;
    if (IsBus() && m_activity->playing == 0)
        OnLastPlay();
    if (IsBus())
    {
        if (m_outputBus)
            m_outputBus->DecrementPlayCount(request);
    }
    else
    {
        if ((request.routeFlags & 1) && m_outputBus)
        {
            request.routeFlags &= static_cast<u16>(~1u);
            request.counted = 0;
            m_outputBus->DecrementPlayCount(request);
        }
        if (m_parent)
        {
            request.counted = countedHere;
            m_parent->DecrementPlayCount(request);
        }
    }
    // Comes after the walk upward. Until then this node is still listed as an active child above,
    // which keeps those records alive while they are being decremented; releasing this one then
    // frees them from the bottom up.
    FreeActivityIfEmpty();
}

void CAuHierarchyNode::IncrementVirtualCount(AuPlayCountRequest& request)
{
    // Virtual counts don't create a record; a node without one is passed over.
    if (m_activity && IsLimitingNode() && request.counted == 0)
    {
        u32 index = 0;
        if (m_activity->globalScope)
            ++m_activity->virtualCount;
        else if (AuObjectActivity* entry = FindObject(request.gameObject, &index))
            ++entry->virtualCount;
    }
    // Marked even without a record, so that the count isn't taken by a different limiting node
    // higher up.
    if (IsLimitingNode())
        request.counted = 1;
    const u8 countedHere = request.counted;
    if (IsBus())
    {
        if (m_outputBus)
            m_outputBus->IncrementVirtualCount(request);
        return;
    }
    if ((request.routeFlags & 1) && m_outputBus)
    {
        request.routeFlags &= static_cast<u16>(~1u);
        request.counted = 0;
        m_outputBus->IncrementVirtualCount(request);
    }
    if (m_parent)
    {
        request.counted = countedHere;
        m_parent->IncrementVirtualCount(request);
    }
}

void CAuHierarchyNode::DecrementVirtualCount(AuPlayCountRequest& request)
{
    if (m_activity && IsLimitingNode() && request.counted == 0)
    {
        const u16 maximum = GetMaxInstances();
        CAuHierarchyNode* displaced = nullptr;
        bool gaveWay = false;
        u32 index = 0;
        if (m_activity->globalScope)
        {
            // Taken off first, so the returning instance counts as audible in the check below.
            // With a maximum of 4, 6 counted and 2 virtual, 4 + 1 < 6 asks the limiter to make
            // room; one instance displaced earlier gives 4 + 2 and no check.
            if (m_activity->virtualCount > 0)
                --m_activity->virtualCount;
            const u32 counting = u32{m_activity->virtualCount} + request.displaced;
            // The result is dropped: a return from virtual isn't refused here, and only gaveWay
            // has an effect. The limiter is given a fixed priority, not the request's own.
            if (request.check && maximum != 0 && maximum + counting < m_activity->limited)
                m_activity->limiter.CheckAdmission(101.0f, ~0ull, AuLimitStop_NodeOrBus, &displaced, &gaveWay);
        }
        else if (AuObjectActivity* entry = FindObject(request.gameObject, &index))
        {
            if (entry->virtualCount > 0)
                --entry->virtualCount;
            const u32 counting = u32{entry->virtualCount} + request.displaced;
            // Compares with the maximum held by the limiter, where the global branch evaluates
            // GetMaxInstances afresh. The test for above 0 comes before the cast, which would turn
            // a negative value into a huge one.
            if (request.check && entry->limiter->Maximum() > 0 &&
                u32(entry->limiter->Maximum()) + counting < entry->playing)
                entry->limiter->CheckAdmission(101.0f, request.gameObject, AuLimitStop_NodeOrBus, &displaced, &gaveWay);
            // Last, because the check above still uses the entry and its limiter.
            RemoveObjectIfDone(index);
        }
        if (gaveWay)
            ++request.displaced;
    }
    if (IsLimitingNode())
        request.counted = 1;
    const u8 countedHere = request.counted;
    if (IsBus())
    {
        if (m_outputBus)
            m_outputBus->DecrementVirtualCount(request);
    }
    else
    {
        if ((request.routeFlags & 1) && m_outputBus)
        {
            request.routeFlags &= static_cast<u16>(~1u);
            request.counted = 0;
            m_outputBus->DecrementVirtualCount(request);
        }
        if (m_parent)
        {
            request.counted = countedHere;
            m_parent->DecrementVirtualCount(request);
        }
    }
    if (m_activity)
        FreeActivityIfEmpty();
}

bool CAuHierarchyNode::IncrementActivityCount(u16 flags)
{
    bool ok = EnsureActivity();
    if (m_activity)
        ++m_activity->activity;
    // The recursive call stands before && ok so that it runs after an earlier failure too;
    // otherwise the later decrement would take off counts that were never added.
    if (m_outputBus && (IsBus() || (flags & 1)))
        ok = m_outputBus->IncrementActivityCount(3) && ok;
    // The flags go up unchanged, unlike the route bit of a play count, so with bit 0 set a parent
    // with an output bus adds to that bus chain as well.
    if (m_parent && !IsBus())
        ok = m_parent->IncrementActivityCount(flags) && ok;
    return ok;
}

void CAuHierarchyNode::DecrementActivityCount(u16 flags)
{
    // A missing record doesn't end this walk, as it does in DecrementPlayCount; the nodes above
    // still get their decrement.
    if (m_activity)
        --m_activity->activity;
    if (m_outputBus && (IsBus() || (flags & 1)))
        m_outputBus->DecrementActivityCount(3);
    if (m_parent && !IsBus())
        m_parent->DecrementActivityCount(flags);
    FreeActivityIfEmpty();
}
} // namespace NZyrEngine
