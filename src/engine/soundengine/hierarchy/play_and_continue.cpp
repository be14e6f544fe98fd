/*
 * Holds a play back until its delay has passed, then hands it to the target node again. Queue
 * wraps the action in a pending record for the audio manager, which calls Execute when the play is
 * due. While it waits, the action owns references on what its request points to, and a break may
 * shorten or replace its continuation stack. A cross-fade source and the action point at each
 * other, so whichever goes first has to clear the other's pointer.
 */
#include "engine/soundengine/hierarchy/play_and_continue.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/hierarchy/continuation.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"
#include "engine/soundengine/hierarchy/sound_instance.h"

namespace NZyrEngine
{
CAuPlayAndContinue::CAuPlayAndContinue(CAuHierarchyNode* node, const AuPlayRequest& request, u32 delay,
                                       CAuContinuationStack* stack)
    : CAuAction(0, kAuActionPlayAndContinue, delay, node->Id()), m_node(node), m_request(request), m_stack(stack)
{
    // The request only borrows its pointers, so each one kept here takes a reference that the
    // destructor gives back.
    m_node->AddRef();
    if (m_request.continuousOwner)
        m_request.continuousOwner->AddRef();
    if (m_request.custom.sources)
        m_request.custom.sources->AddRef();
    if (m_stack)
        m_stack->AddRef();
    m_path.Take(m_request.handedPath, m_request.handedPathNode);
    // The game object comes with each record.
    m_request.gameObject = nullptr;
    // Execute fills this in from m_stack, which BreakWithin may have changed by then.
    m_request.continuation = nullptr;
}

CAuPlayAndContinue::~CAuPlayAndContinue()
{
    if (m_crossFadeSource)
        m_crossFadeSource->ForgetFollowUp(this);
    if (m_stack)
        m_stack->Release();
    if (m_request.custom.sources)
        m_request.custom.sources->Release();
    if (m_request.continuousOwner)
        m_request.continuousOwner->Release();
    m_node->Release();
}

AuResult CAuPlayAndContinue::Queue(CAuHierarchyNode* node, const AuPlayRequest& request, u32 delay,
                                   CAuContinuationStack* stack, CAuPlayAndContinue** pending)
{
    if (pending)
        *pending = nullptr;
    if (!g_auAudioManager)
        return kAuFail;
    auto* action = AuNew<CAuPlayAndContinue>(node, request, delay, stack);
    auto* record = action ? AuNew<AuPendingAction>() : nullptr;
    // Also covers a failed action, since the record is only allocated once the action exists.
    if (!record)
    {
        if (action)
            action->Release();
        return kAuInsufficientMemory;
    }
    record->action = action;
    record->playingId = request.playingId;
    record->custom = request.custom;
    // The record's own reference, apart from the one the action took in its constructor.
    if (record->custom.sources)
        record->custom.sources->AddRef();
    if (request.gameObject)
    {
        request.gameObject->AddRef();
        record->gameObject = request.gameObject;
    }
    // The pending record takes its own reference; an action due within this frame has run when this returns.
    g_auAudioManager->EnqueueOrExecuteAction(record);
    // Has to come before the Release below: a count above 1 means the record still holds the
    // action, while a count of 1 means it has already run or been dropped.
    if (pending && action->RefCount() > 1)
        *pending = action;
    action->Release();
    return kAuSuccess;
}

void CAuPlayAndContinue::SetCrossFadeSource(CAuSoundInstance* instance, u32 timeMs, u32 curve)
{
    m_crossFadeSource = instance;
    m_crossFadeMs = timeMs;
    m_crossFadeCurve = curve;
}

void CAuPlayAndContinue::ForgetCrossFadeSource(const CAuSoundInstance* instance)
{
    if (m_crossFadeSource == instance)
        m_crossFadeSource = nullptr;
}

bool CAuPlayAndContinue::BreakWithin(const CAuHierarchyNode* broken)
{
    if (!m_stack)
        return false;
    while (m_stack && m_stack->Count() > 0)
    {
        // Works from the innermost level outwards and stops at the first container outside the
        // broken node, which carries the chain on.
        AuContinuationEntry& top = *m_stack->Top();
        if (top.tracker)
        {
            // A branch level: the chain goes on in the one it continues into, when this was the last branch.
            CAuContinuationStack* resumed = top.tracker->Resume(top.into);
            m_stack->Pop(true);
            m_stack->Release();
            // The resumed stack takes over the reference this action held on the old one. It may
            // be null, which ends the loop and returns true.
            m_stack = resumed;
            continue;
        }
        if (!top.container->IsAtOrBelow(broken))
            break;
        m_stack->Pop();
    }
    return !m_stack || m_stack->Count() == 0;
}

void CAuPlayAndContinue::Execute(AuPendingAction& record)
{
    // A copy, because HandlePlayRequest changes the request it is given.
    AuPlayRequest request = m_request;
    if (m_crossFadeSource)
    {
        CAuSoundInstance* source = m_crossFadeSource;
        // Both pointers are cleared before the stop, so neither side is left pointing at the other
        // if the stop ends the source.
        m_crossFadeSource = nullptr;
        source->ForgetFollowUp(this);
        request.transition = {static_cast<i32>(m_crossFadeMs), m_crossFadeCurve};
        // An item paused (or pausing) while its successor waited hands the pause on: the successor starts paused.
        if (source->IsPausedOrPausing())
            request.startPaused = 1;
        source->StopWithFade({m_crossFadeMs, m_crossFadeCurve}, true);
    }
    request.gameObject = record.gameObject;
    request.frameOffset = static_cast<i32>(record.sampleOffset);
    request.continuation = m_stack;
    m_lastResult = m_node->HandlePlayRequest(request);
}
} // namespace NZyrEngine
