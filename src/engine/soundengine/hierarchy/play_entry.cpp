// The play entry of the nodes and the walk of node actions down the tree. A play arrives from an action (or a
// delayed play) at a node's HandlePlayRequest, waits out the node's initial delay and goes to the node's Play, where
// containers choose children and pass the request on and sounds start instances. Stops, pauses, resumes, breaks and
// seeks go down the other way, from a node (or the master buses) through the children that are active to every
// instance they reach; each instance applies its own game-object and playing-id filter.

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/transition.h"
#include "engine/soundengine/hierarchy/bus.h"
#include "engine/soundengine/hierarchy/continuation.h"
#include "engine/soundengine/hierarchy/play_and_continue.h"
#include "engine/soundengine/hierarchy/parent_node.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// The initial delay property (seconds) and its game-parameter id.
constexpr u8 kInitialDelayProperty = 59;
// Also the bit of m_curveMask that tells whether a curve adds to the delay.
constexpr u8 kInitialDelayParameter = 6;
} // namespace

// Climbs to the nearest node with bit 0x04 of m_behaviour set, or to the root when none has it,
// and unpacks that node's m_voiceSettings. A value of 0x2B gives 3 for the queue behaviour (low
// three bits) and returns 5 (the four bits above them). queueBehaviour may be null.
u8 CAuHierarchyNode::GetLimitBehaviour(u8* queueBehaviour) const
{
    const CAuHierarchyNode* node = this;
    while (!(node->m_behaviour & 0x04) && node->m_parent)
        node = node->m_parent;
    if (queueBehaviour)
        *queueBehaviour = node->m_voiceSettings & 7u;
    return static_cast<u8>((node->m_voiceSettings >> 3) & 15u);
}

// Returns kAuSuccess when the play is to go on now, 3 when it was queued to come back later, and
// otherwise the failure of the queueing.
AuResult CAuHierarchyNode::ApplyInitialDelay(AuPlayRequest& request)
{
    if (request.flags & kAuPlayDelayRealised)
    {
        // The mark counts for this node only. Once it is cleared, nodes further down that receive
        // the request still wait out their own delays.
        request.flags = static_cast<u8>(request.flags & ~kAuPlayDelayRealised);
        return kAuSuccess;
    }
    f32 seconds = FloatProperty(kInitialDelayProperty);
    if (m_curveMask & (u64{1} << kInitialDelayParameter))
    {
        const AuGameParamKey key = AuGameParamKey::ForObject(request.gameObject, request.playingId);
        seconds += CurveOutput(kInitialDelayParameter, &key);
    }
    u32 minBits = 0;
    u32 maxBits = 0;
    if (m_ranged.FindRange(kInitialDelayProperty, &minBits, &maxBits))
    {
        const f32 low = AuFloatFromBits(minBits);
        const f32 high = AuFloatFromBits(maxBits);
        // A random value of 0 gives low and 32767 gives high. The range is added to the property
        // and the curve rather than replacing them, and equal ends draw no random number.
        seconds += low == high ? low : low + static_cast<f32>(AuRand()) * (1.0f / 32767.0f) * (high - low);
    }
    // The sum can be negative: a property of 0.2 with a draw of -0.5 gives -0.3, which plays at
    // once. Written as a negation, the test also catches a NaN.
    if (!(seconds > 0.0f))
        return kAuSuccess;
    const u32 delay = AuMsToSamples(static_cast<f64>(seconds) * 1000.0);
    if (request.chainId != 0)
    {
        // A play with a chain id is not queued; its delay moves the frame offset instead, so an
        // offset of 256 and a delay of 24000 give 24256. The sum is made in 64 bits and capped at
        // the largest i32, so it can't wrap to a negative offset.
        const i64 offset = i64{request.frameOffset} + delay;
        request.frameOffset = offset > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<i32>(offset);
        return kAuSuccess;
    }
    // The play comes back with the delay marked as waited for.
    AuPlayRequest delayed = request;
    delayed.flags = static_cast<u8>(delayed.flags | kAuPlayDelayRealised);
    const AuResult result = CAuPlayAndContinue::Queue(this, delayed, delay, request.continuation);
    // Turns a successful queueing into 3, so that HandlePlayRequest doesn't play the node now as
    // well.
    return result == kAuSuccess ? AuResult{3} : result;
}

// A node counts as being below itself; a null ancestor gives false.
bool CAuHierarchyNode::IsAtOrBelow(const CAuHierarchyNode* ancestor) const
{
    for (const CAuHierarchyNode* node = this; node; node = node->m_parent)
        if (node == ancestor)
            return true;
    return false;
}

void CAuHierarchyNode::RemovePendingBelow(const CAuGameObject* gameObject)
{
    if (!g_auAudioManager)
        return;
    AuPendingFilter filter;
    filter.gameObject = gameObject;
    filter.targetContext = this;
    // The lambda captures nothing, so this node reaches it as targetContext. Pending actions name
    // their target by id: the node is looked up with a reference that is released after the test,
    // and an id no longer in the table is not matched.
    filter.acceptsTarget = [](u32 targetId, const void* context) {
        CAuIndexable* target = g_auObjectIndex->GetNodeAndAddRef(targetId, false);
        if (!target)
            return false;
        const bool below =
            static_cast<CAuHierarchyNode*>(target)->IsAtOrBelow(static_cast<const CAuHierarchyNode*>(context));
        target->Release();
        return below;
    };
    g_auAudioManager->RemovePendingActions(filter);
}

// Queues the next item of the chain, working from the innermost level outwards: a level with
// nothing left is popped and the one around it is asked. Returns kAuFail when there is no chain or
// every level has run out.
AuResult CAuHierarchyNode::ContinueChain(AuPlayRequest& request)
{
    CAuContinuationStack* stack = request.continuation;
    if (!stack)
        return kAuFail;
    // The stack in the request is borrowed, but one returned by Resume comes with a reference. It
    // is kept here so that it can be released when another replaces it or the function ends.
    CAuContinuationStack* adopted = nullptr;
    AuResult result = kAuFail;
    while (AuContinuationEntry* entry = stack->Top())
    {
        if (entry->tracker)
        {
            // A branch level: the last branch goes on with the chain its node was played in; others end (1).
            CAuContinuationStack* resumed = entry->tracker->Resume(entry->into);
            stack->Pop(true);
            if (adopted)
                adopted->Release();
            adopted = resumed;
            result = kAuSuccess;
            if (!resumed)
                break;
            stack = resumed;
            // Back to failure, because the resumed chain may itself have nothing left to play.
            result = kAuFail;
            continue;
        }
        u16 index = 0;
        u32 childId = 0;
        CAuRandomSequenceContainer* container = entry->container;
        CAuHierarchyNode* child =
            container->SelectNextForContinuation(request.gameObject, &index, &childId, &entry->state, &entry->loops);
        if (!child)
        {
            stack->Pop();
            continue;
        }
        u32 delay = AuChainMarginSamples(false);
        const u8 mode = container->GetTransitionMode();
        if (mode == CAuRandomSequenceContainer::kTransitionDelay ||
            mode == CAuRandomSequenceContainer::kTransitionTriggerRate)
        {
            const u32 transition = AuMsToSamples(container->GetTransitionTime(request.gameObject));
            // The chain margin is the least wait: with a margin of 1000 samples, a transition of
            // 400 still waits 1000 and one of 5000 waits 5000.
            delay = transition > delay ? transition : delay;
        }
        AuPlayRequest next = request;
        next.mode = 1;
        // Passes the local stack, which may be a resumed one and no longer the request's. The
        // queued action takes its own references on the child and the stack, so both can be
        // released afterwards.
        result = CAuPlayAndContinue::Queue(child, next, delay, stack);
        child->Release();
        break;
    }
    if (adopted)
        adopted->Release();
    return result;
}

AuResult CAuHierarchyNode::HandlePlayRequest(AuPlayRequest& request)
{
    if (request.midi.IsNoteOn())
    {
        // The filter runs before the delay, so a note it turns away never gets queued.
        const AuResult filtered = FilterMidiNote(request, (request.flags & kAuPlayMidiParentFirst) != 0);
        if (filtered != kAuSuccess)
            return filtered;
        // Cleared for the nodes further down, and for this node when a delayed play comes through
        // here a second time.
        request.flags = static_cast<u8>(request.flags & ~kAuPlayMidiParentFirst);
    }
    const AuResult delay = ApplyInitialDelay(request);
    // The play is waiting in the queue, which the caller sees as success.
    if (delay == 3)
        return kAuSuccess;
    if (delay != kAuSuccess)
        return delay;
    return Play(request);
}

void CAuParentNode::ExecuteAction(const AuActionParams& params)
{
    // With no activity record, or with both counts at zero or less, the whole subtree is skipped.
    const AuNodeActivity* activity = Activity();
    if (!activity || (activity->playing <= 0 && activity->activity <= 0))
        return;
    // Walking from the last child keeps the walk right when a child leaves on the way.
    for (u32 i = ChildCount(); i-- > 0;)
    {
        // One call may remove several children, so the index is tested against the current count
        // before it is used.
        if (i >= ChildCount())
            continue;
        CAuHierarchyNode* child = Child(i);
        // Such a child is reached from its own bus in the same walk; entering it here too would
        // apply the action twice.
        if (params.allObjects && child->OutputBus())
            continue;
        child->ExecuteAction(params);
    }
}

void CAuBus::ExecuteAction(const AuActionParams& params)
{
    const AuNodeActivity* activity = Activity();
    if (!activity || (activity->playing <= 0 && activity->activity <= 0))
        return;
    AuActionParams all = params;
    // Set on a copy that everything below receives, so that parent nodes leave children with a bus
    // of their own to that bus.
    all.allObjects = true;
    for (u32 i = m_childNodes.Count(); i-- > 0;)
        if (i < m_childNodes.Count())
            m_childNodes[i]->ExecuteAction(all);
    for (u32 i = m_childBuses.Count(); i-- > 0;)
        if (i < m_childBuses.Count())
            m_childBuses[i]->ExecuteAction(all);
}

bool CAuHierarchyNode::IsExcepted(const CAuArray<AuNodeKey>* exceptions) const
{
    if (!exceptions)
        return false;
    // Compares the kind as well as the id, so a bus and a node with the same id are not taken for
    // each other. A null list excepts nothing.
    for (const AuNodeKey& key : *exceptions)
        if (key.id == Id() && (key.isBus != 0) == IsBus())
            return true;
    return false;
}

void CAuParentNode::ExecuteActionExcept(const AuActionParams& params)
{
    for (u32 i = ChildCount(); i-- > 0;)
    {
        if (i >= ChildCount())
            continue;
        CAuHierarchyNode* child = Child(i);
        // The exception test is made on the child before it is entered, so this walk goes no
        // further down from an excepted one.
        if ((params.allObjects && child->OutputBus()) || child->IsExcepted(params.exceptions))
            continue;
        child->ExecuteActionExcept(params);
    }
}

void CAuBus::ExecuteActionExcept(const AuActionParams& params)
{
    AuActionParams all = params;
    all.allObjects = true;
    for (u32 i = 0; i < m_childNodes.Count(); ++i)
        if (!m_childNodes[i]->IsExcepted(params.exceptions))
            m_childNodes[i]->ExecuteActionExcept(all);
    for (u32 i = 0; i < m_childBuses.Count(); ++i)
        if (!m_childBuses[i]->IsExcepted(params.exceptions))
            m_childBuses[i]->ExecuteActionExcept(all);
}

namespace
{
// Both masters, each held while it carries the action down.
template <typename Visit> void ForEachMaster(Visit visit)
{
    for (CAuBus* master : {CAuBus::PrimaryMaster(), CAuBus::SecondaryMaster()})
    {
        if (!master)
            continue;
        master->AddRef();
        visit(*master);
        master->Release();
    }
}
} // namespace

void CAuBus::ExecuteActionOnMasters(const AuActionParams& params)
{
    // Pause and resume are also passed to the transition list as a whole, before the walk; the
    // other kinds leave it alone.
    if (g_auTransitionList)
    {
        if (params.kind == AuNodeAction_Pause)
            g_auTransitionList->PauseAll();
        else if (params.kind == AuNodeAction_Resume)
            g_auTransitionList->ResumeAll();
    }
    ForEachMaster([&](CAuBus& master) { master.ExecuteAction(params); });
}

void CAuBus::ExecuteActionExceptOnMasters(const AuActionParams& params)
{
    ForEachMaster([&](CAuBus& master) {
        // Children are tested by the level above them. A master has none, so it is tested here.
        if (!master.IsExcepted(params.exceptions))
            master.ExecuteActionExcept(params);
    });
}
} // namespace NZyrEngine
