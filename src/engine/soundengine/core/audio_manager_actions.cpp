/*
 * Applies queued messages to the registry, the managers and the lower engine, and turns a posted
 * event into one record per action. EnqueueOrExecuteAction runs a record at once when it is due
 * within the current frame; otherwise it waits in m_pending until ProcessPendingList reaches its
 * launch frame. Pausing moves a record to m_paused, and resuming moves it back with the wait it
 * had left. DropRecord is the counterpart of EnqueueOrExecuteAction and returns the count and the
 * reference taken there. A shared stack of open event walks keeps nested events from looping.
 */
#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/hierarchy/bank_action.h"

namespace NZyrEngine
{
namespace
{
// Null comes back both for the global id and for an id the registry doesn't know, so callers that
// treat the two differently must compare the id themselves. A non-null result carries a reference
// that the caller has to release.
CAuGameObject* LookUp(u64 gameObject)
{
    return gameObject == kAuGlobalGameObject ? nullptr : g_auGameObjectRegistry->GetObjectAndAddRef(gameObject);
}

// The shift drops the low eight bits of the type, among them the on-object bit that PostActionsOf
// tests, so a resume action counts whichever variant it is.
bool IsResumeAction(const CAuAction* action) { return (action->Type() >> 8) == kAuActionResumeKind; }

// Whether an action aims at an element of an exception list: the id and the is-bus flag must both match.
bool Excepted(const CAuAction& action, const CAuArray<AuNodeKey>* exceptions)
{
    if (!exceptions)
        return false;
    for (const AuNodeKey& key : *exceptions)
        if (key.id == action.TargetId() && (key.isBus != 0) == action.TargetIsBus())
            return true;
    return false;
}
} // namespace

// A message that holds references or memory gives them up through ReleaseMessage once its work is
// done, except an unload, whose bank is handed to FinishUnload. A new message type that owns
// something needs a branch in both methods.
void CAuAudioManager::ProcessMessage(const AuMsgHeader* header)
{
    CAuGameObjectRegistry& registry = *g_auGameObjectRegistry;
    switch (header->type)
    {
    case kAuMsgPostEvent: {
        const auto& message = *reinterpret_cast<const AuMsgPostEvent*>(header);
        CAuGameObject* object = LookUp(message.gameObject);
        PostEventActions(message, object);
        if (object)
            object->Release();
        // The post's own pending count goes only now. Its records have added theirs in
        // EnqueueOrExecuteAction by this time, so the count of the playing id doesn't touch zero
        // while delayed actions still wait.
        ReleaseMessage(header);
        break;
    }
    case kAuMsgSetState: {
        const auto& message = *reinterpret_cast<const AuMsgSetState*>(header);
        g_auStateManager->SetState(message.group, message.state, message.skipTransition != 0,
                                   message.skipExtraProcessing != 0);
        break;
    }
    case kAuMsgSetGameParam:
    case kAuMsgSetGameParamRamp:
    case kAuMsgResetGameParam:
    case kAuMsgResetGameParamRamp:
        ApplyGameParam(*reinterpret_cast<const AuMsgGameParam*>(header));
        break;
    case kAuMsgSetSwitch: {
        const auto& message = *reinterpret_cast<const AuMsgSetSwitch*>(header);
        CAuGameObject* object = LookUp(message.gameObject);
        // A switch for an object that isn't registered has no one to apply to.
        if (message.gameObject == kAuGlobalGameObject || object)
            g_auSwitchManager->SetSwitch(message.group, message.value, object);
        if (object)
            object->Release();
        break;
    }
    case kAuMsgPostTrigger: {
        const auto& message = *reinterpret_cast<const AuMsgTrigger*>(header);
        CAuGameObject* object = LookUp(message.gameObject);
        if (message.gameObject == kAuGlobalGameObject || object)
            g_auStateManager->PostTrigger(message.trigger, object);
        if (object)
            object->Release();
        break;
    }
    case kAuMsgRegisterGameObj: {
        const auto& message = *reinterpret_cast<const AuMsgGameObject*>(header);
        // Only the low eight bits of the mask reach the registry: 0x1FF arrives as 0xFF.
        registry.Register(message.gameObject, static_cast<u8>(message.listenerMask));
        break;
    }
    case kAuMsgUnregisterGameObj: {
        const auto& message = *reinterpret_cast<const AuMsgGameObject*>(header);
        if (message.gameObject == kAuGlobalGameObject)
            registry.UnregisterAll();
        else
            registry.Unregister(message.gameObject);
        break;
    }
    case kAuMsgSetPosition: {
        const auto& message = *reinterpret_cast<const AuMsgSetPosition*>(header);
        // A single position is passed as an array of one, so both position messages go through the
        // same registry call.
        registry.SetPositions(message.gameObject, &message.position, 1, 0);
        break;
    }
    case kAuMsgSetActiveListeners: {
        const auto& message = *reinterpret_cast<const AuMsgGameObject*>(header);
        registry.SetActiveListeners(message.gameObject, static_cast<u8>(message.listenerMask));
        break;
    }
    case kAuMsgListenerPosition: {
        const auto& message = *reinterpret_cast<const AuMsgListenerPosition*>(header);
        AuLowerEngine()->setListenerPosition(message.listener, message.front, message.top, message.position);
        break;
    }
    case kAuMsgListenerSpatialization: {
        const auto& message = *reinterpret_cast<const AuMsgListenerSpatialization*>(header);
        // With offsetsPresent at zero the engine gets null, whatever the pointer field holds. The
        // array is freed right after this call, so the pointer must not be used beyond it.
        AuLowerEngine()->setListenerSpatialization(message.listener, message.spatialized, message.channelConfig,
                                                   message.offsetsPresent ? message.offsets : nullptr);
        ReleaseMessage(header);
        break;
    }
    case kAuMsgSetAuxSends: {
        const auto& message = *reinterpret_cast<const AuMsgAuxSends*>(header);
        registry.SetAuxSends(message.gameObject, message.sends, message.count);
        break;
    }
    case kAuMsgObstructionOcclusion: {
        const auto& message = *reinterpret_cast<const AuMsgObstructionOcclusion*>(header);
        registry.SetObstructionOcclusion(message.gameObject, message.listener, message.obstruction, message.occlusion);
        break;
    }
    case kAuMsgStopAll: {
        const u64 id = reinterpret_cast<const AuMsgGameObject*>(header)->gameObject;
        CAuGameObject* object = LookUp(id);
        // The id is checked as well as the object because a null object is what the global id
        // passes to StopAll. An unregistered id must not turn into that wider request.
        if (id == kAuGlobalGameObject || object)
            CAuBankAction::StopAll(object);
        if (object)
            object->Release();
        break;
    }
    case kAuMsgStopPlayingId: {
        AuPendingFilter filter;
        filter.playingId = reinterpret_cast<const AuMsgU32*>(header)->value;
        // Zero in the filter means any playing id, so without this test a request for id 0 would
        // match records whatever their playing id.
        if (filter.playingId != 0)
            RemovePendingActions(filter);
        break;
    }
    case kAuMsgActionOnEvent:
        ActionOnEvent(*reinterpret_cast<const AuMsgActionOnEvent*>(header));
        ReleaseMessage(header);
        break;
    case kAuMsgMultiplePositions: {
        const auto& message = *reinterpret_cast<const AuMsgMultiplePositions*>(header);
        registry.SetPositions(message.gameObject, message.positions, message.count, message.type);
        break;
    }
    case kAuMsgGameObjectGain:
    case kAuMsgGameObjectScaling: {
        const auto& message = *reinterpret_cast<const AuMsgGameObjectFloat*>(header);
        // The global id yields no object either, so both factors are set only on a registered
        // object.
        if (CAuGameObject* object = LookUp(message.gameObject))
        {
            if (header->type == kAuMsgGameObjectGain)
                object->SetGainFactor(message.value);
            else
                object->SetScalingFactor(message.value);
            object->Release();
        }
        break;
    }
    case kAuMsgListenerScaling: {
        const auto& message = *reinterpret_cast<const AuMsgListenerScaling*>(header);
        AuSetListenerScaling(message.listener, message.value);
        break;
    }
    case kAuMsgSeekOnEvent:
        // Seeking reaches the play actions' target nodes; without nodes only the references go.
        ReleaseMessage(header);
        break;
    case kAuMsgPanningRule: {
        const auto& message = *reinterpret_cast<const AuMsgPanningRule*>(header);
        AuLowerEngine()->setPanningRule(message.wordB, message.wordA, message.rule);
        break;
    }
    case kAuMsgSeedRandom:
        AuSeedRandom(reinterpret_cast<const AuMsgU32*>(header)->value);
        break;
    case kAuMsgUnloadBank:
        g_auBankManager->FinishUnload(static_cast<CAuLoadedBank*>(reinterpret_cast<const AuMsgPointer*>(header)->pointer));
        break;
    default:
        // Unknown and voided types are skipped by size.
        break;
    }
}

void CAuAudioManager::ApplyGameParam(const AuMsgGameParam& message)
{
    CAuGameObject* object = LookUp(message.gameObject);
    // A named object that isn't registered ends the request, since the null pointer would
    // otherwise build the same key as a global one.
    if (message.gameObject != kAuGlobalGameObject && !object)
        return;
    const AuGameParamKey key = AuGameParamKey::ForObject(object, message.playingId);
    const AuGameParamRequest request{message.transitionMs, message.curve, message.bypass};
    // Ramp and plain types are handled alike: the transition time and the curve travel in the
    // request, whichever of the two was queued.
    if (message.header.type == kAuMsgSetGameParam || message.header.type == kAuMsgSetGameParamRamp)
        g_auGameParameterManager->SetValue(message.gameParameter, message.value, key, request, 0);
    else
        g_auGameParameterManager->ResetValue(message.gameParameter, key, request);
    if (object)
        object->Release();
}

// Gives up what a message owns without carrying it out. It serves processed messages as well as
// those dropped unprocessed, so it must not assume that the message ever ran.
void CAuAudioManager::ReleaseMessage(const AuMsgHeader* header)
{
    switch (header->type)
    {
    case kAuMsgPostEvent: {
        const auto& message = *reinterpret_cast<const AuMsgPostEvent*>(header);
        g_auPlayingManager->RemovePending(message.playingId);
        message.event->Release();
        if (message.custom.sources)
            message.custom.sources->Release();
        break;
    }
    case kAuMsgActionOnEvent:
        reinterpret_cast<const AuMsgActionOnEvent*>(header)->event->Release();
        break;
    case kAuMsgSeekOnEvent:
        reinterpret_cast<const AuMsgSeekOnEvent*>(header)->event->Release();
        break;
    case kAuMsgUnloadBank:
        // An unload still queued at shutdown: the bank goes without its callback.
        static_cast<CAuLoadedBank*>(reinterpret_cast<const AuMsgPointer*>(header)->pointer)->Release(true);
        break;
    case kAuMsgListenerSpatialization: {
        const auto& message = *reinterpret_cast<const AuMsgListenerSpatialization*>(header);
        if (message.offsets)
            AU::MemoryMgr::Free(g_auLowerEnginePool, message.offsets);
        break;
    }
    default:
        break;
    }
}

void CAuAudioManager::PostEventActions(const AuMsgPostEvent& message, CAuGameObject* gameObject)
{
    PostActionsOf(message.event, gameObject, message.playingId, message.targetPlayingId, message.custom);
}

// Pushes an event onto the stack of open walks, and refuses it when it is already there or the
// stack is full. If A plays B at once and B plays A, the stack holds A and B, and the second A is
// refused. The same event may be entered again once its walk has ended. On false nothing was
// pushed, so the caller must not call LeaveWalk.
bool CAuAudioManager::EnterWalk(const CAuEvent* event)
{
    if (m_walkDepth == kMaxWalkDepth)
        return false;
    for (u32 i = 0; i < m_walkDepth; ++i)
        if (m_walk[i] == event)
            return false;
    m_walk[m_walkDepth++] = event;
    return true;
}

// Each action gets a record of its own, which either runs inside this loop or waits. An action
// that runs at once may play another event and enter this method again; the walk stack bounds
// that. A delayed play-event action runs from ProcessPendingList after this walk has ended, so a
// loop with a delay in it is not refused.
AuResult CAuAudioManager::PostActionsOf(CAuEvent* event, CAuGameObject* gameObject, u32 playingId,
                                        u32 targetPlayingId, const AuCustomParams& custom)
{
    if (!EnterWalk(event))
        return kAuFail;
    for (u32 i = 0; i < event->ActionCount(); ++i)
    {
        CAuAction* action = event->Action(i);
        // Bit 0 of the type marks an action that works on a game object. Without an object such an
        // action is skipped, while the event's other actions still go ahead.
        const bool onObject = (action->Type() & 1) != 0;
        if (onObject && !gameObject)
            continue;
        AuPendingAction* record = AuNew<AuPendingAction>();
        // A failed allocation loses this one action; the rest of the event is still queued.
        if (!record)
            continue;
        record->action = action;
        record->playingId = playingId;
        record->targetPlayingId = targetPlayingId;
        record->custom = custom;
        // The record can outlive the message, whose reference to the sources goes in
        // ReleaseMessage, so it takes one of its own. The same holds for the game object below,
        // which ProcessMessage releases right after the walk.
        if (record->custom.sources)
            record->custom.sources->AddRef();
        if (onObject)
        {
            gameObject->AddRef();
            record->gameObject = gameObject;
        }
        // The record is handed over here and may already be deleted when the call returns.
        EnqueueOrExecuteAction(record);
    }
    LeaveWalk();
    return kAuSuccess;
}

// Splits the delay into whole frames and the samples left over. With 1024 samples per frame, a
// delay of 2500 gives 2 frames and an offset of 452, so at frame 100 the launch frame becomes 102.
// A delay of 1000 gives 0 frames and runs now with offset 1000.
void CAuAudioManager::EnqueueOrExecuteAction(AuPendingAction* record)
{
    const AuEngineState& engine = AuEngine();
    // The count and the reference are taken before anything can run or fail, because each path out
    // of this method that doesn't keep the record ends in DropRecord, which gives both back.
    g_auPlayingManager->AddPending(record->playingId);
    record->action->AddRef();
    const u32 delay = record->action->GetDelay();
    u32 frames = delay / engine.samplesPerFrame;
    record->sampleOffset = delay - frames * engine.samplesPerFrame;
    record->launchFrame = engine.frameCount;
    if (frames == 0)
    {
        ExecuteNow(record);
        return;
    }
    // This type launches up to continuousLookAhead frames early, and the frames gained go into its
    // sample offset. For the delay of 2500 and a look-ahead of 1, the offset is 2500 - 1024 = 1476
    // and one frame is left to wait. With a look-ahead of 2 or more, the offset is the full 2500
    // and the action runs now.
    if (record->action->Type() == kAuActionPlayAndContinue)
    {
        const u32 ahead = frames < engine.settings.continuousLookAhead ? frames : engine.settings.continuousLookAhead;
        record->sampleOffset = delay - (frames - ahead) * engine.samplesPerFrame;
        if (frames == ahead)
        {
            ExecuteNow(record);
            return;
        }
        frames -= ahead;
    }
    record->launchFrame = engine.frameCount + frames;
    if (!m_pending.Insert(record->launchFrame, record))
        DropRecord(record);
}

// The record is deleted at the end, so Execute may use it only during the call and callers must
// not touch it afterwards. A record taken from a list has to be unlinked first.
void CAuAudioManager::ExecuteNow(AuPendingAction* record)
{
    if (record->gameObject)
        record->gameObject->UpdatePosition();
    record->action->Execute(*record);
    ++m_launchedActions;
    DropRecord(record);
}

// Only for records that went through EnqueueOrExecuteAction and are on neither list any more. The
// playing id and the action are read from the record, so deleting it comes last.
void CAuAudioManager::DropRecord(AuPendingAction* record)
{
    g_auPlayingManager->RemovePending(record->playingId);
    record->action->Release();
    AuDelete(record);
}

void CAuAudioManager::ProcessPendingList()
{
    // The list is sorted by launch frame, so the first head that lies ahead ends the loop. The
    // record is unlinked before it runs and the head is read afresh each time, because a running
    // action may change the list.
    while (m_pending.Head() && m_pending.Head()->key <= AuEngine().frameCount)
        ExecuteNow(m_pending.Unlink(nullptr, m_pending.Head()));
}

// The first failing test ends the check, so the two callbacks are asked only about records that
// passed everything before them. Dynamic-sequence actions never match, which keeps them out of
// removal, pausing and resuming by filter.
bool CAuAudioManager::Matches(const AuPendingAction& record, const AuPendingFilter& filter) const
{
    const CAuAction* action = record.action;
    return action->Type() != kAuActionDynamicSequence && (filter.targetId == 0 || action->TargetId() == filter.targetId) &&
           (!filter.action || action == filter.action) && (filter.actionId == 0 || action->Id() == filter.actionId) &&
           (!filter.gameObject || record.gameObject == filter.gameObject) &&
           (filter.playingId == 0 || record.playingId == filter.playingId) && !Excepted(*action, filter.exceptions) &&
           (!filter.acceptsTarget || filter.acceptsTarget(action->TargetId(), filter.targetContext)) &&
           (!filter.acceptsAction || filter.acceptsAction(record.action, filter.actionContext));
}

void CAuAudioManager::RemovePendingActions(const AuPendingFilter& filter)
{
    for (CAuPendingList* list : {&m_pending, &m_paused})
    {
        CAuPendingList::SNode* prev = nullptr;
        for (CAuPendingList::SNode* node = list->Head(); node;)
        {
            // Saved first because Unlink takes the node out of the list. After an unlink prev
            // stays where it is, as it now precedes the next node.
            CAuPendingList::SNode* next = node->next;
            if (Matches(*node->record, filter))
                DropRecord(list->Unlink(prev, node));
            else
                prev = node;
            node = next;
        }
    }
}

// The count on a record holds the pauses beyond the first: the first moves it to m_paused with 0,
// and each further one adds 1. After three matching pauses the count is 2, and three plain resumes
// are needed to bring the record back.
void CAuAudioManager::PausePendingActions(const AuPendingFilter& filter, bool includeResumeActions)
{
    const u32 frame = AuEngine().frameCount;
    // Records already paused first, so that a record moved now is not counted twice.
    for (CAuPendingList::SNode* node = m_paused.Head(); node; node = node->next)
        if (Matches(*node->record, filter) && (includeResumeActions || !IsResumeAction(node->record->action)))
            ++node->record->pauseCount;
    CAuPendingList::SNode* prev = nullptr;
    for (CAuPendingList::SNode* node = m_pending.Head(); node;)
    {
        CAuPendingList::SNode* next = node->next;
        AuPendingAction* record = node->record;
        if (Matches(*record, filter) && (includeResumeActions || !IsResumeAction(record->action)))
        {
            m_pending.Unlink(prev, node);
            record->pauseCount = 0;
            // launchFrame is left as it was, so its distance from this frame is the wait still to
            // come.
            record->framesWhenPaused = frame;
            if (!m_paused.Insert(record->action->TargetId(), record))
                DropRecord(record);
        }
        else
        {
            prev = node;
        }
        node = next;
    }
}

void CAuAudioManager::ResumePendingActions(const AuPendingFilter& filter, bool resumeAll)
{
    const u32 frame = AuEngine().frameCount;
    CAuPendingList::SNode* prev = nullptr;
    for (CAuPendingList::SNode* node = m_paused.Head(); node;)
    {
        CAuPendingList::SNode* next = node->next;
        AuPendingAction* record = node->record;
        if (Matches(*record, filter) && (record->pauseCount == 0 || resumeAll))
        {
            m_paused.Unlink(prev, node);
            // Restores the remaining wait from the current frame: a record due at 120 and paused
            // at 100 had 20 frames left, so a resume at 150 makes it due at 170. The sample offset
            // within the frame stays the same.
            record->launchFrame = frame + (record->launchFrame - record->framesWhenPaused);
            if (!m_pending.Insert(record->launchFrame, record))
                DropRecord(record);
        }
        else
        {
            if (Matches(*record, filter))
                --record->pauseCount;
            prev = node;
        }
        node = next;
    }
}

void CAuAudioManager::ActionOnEvent(const AuMsgActionOnEvent& message)
{
    CAuGameObject* object = message.gameObject == kAuGlobalGameObject ? nullptr : LookUp(message.gameObject);
    // Going on with null would widen the request to any game object. The event's reference is not
    // released here on either path, since ProcessMessage calls ReleaseMessage afterwards.
    if (message.gameObject != kAuGlobalGameObject && !object)
        return;
    ActionOnEventActions(message.event, message, object);
    if (object)
        object->Release();
}

// Builds one filter per action of the event and applies the request to matching records that are
// still waiting or paused. Nothing is launched here; a resumed record only returns to m_pending.
void CAuAudioManager::ActionOnEventActions(CAuEvent* event, const AuMsgActionOnEvent& message, CAuGameObject* object)
{
    // A nested event leading back to one being walked is not followed.
    if (!EnterWalk(event))
        return;
    for (u32 i = 0; i < event->ActionCount(); ++i)
    {
        CAuAction* action = event->Action(i);
        if (action->Type() == kAuActionEvent)
        {
            // The reference keeps the nested event alive through the recursion, and an id missing
            // from the index is passed over. The play-event action itself is still handled below,
            // as its own record may be waiting out a delay.
            auto* nested = static_cast<CAuEvent*>(g_auObjectIndex->Table(EAuIndexKind::Event).GetAndAddRef(action->TargetId()));
            if (nested)
            {
                ActionOnEventActions(nested, message, object);
                nested->Release();
            }
        }
        AuPendingFilter filter;
        filter.playingId = message.playingId;
        if (action->IsPlay())
        {
            // A play is matched by target and object, so a waiting record for the same target is
            // reached even if another event queued it. A null object leaves the object test open.
            filter.targetId = action->TargetId();
            filter.gameObject = object;
        }
        else
        {
            filter.actionId = action->Id();
        }
        switch (message.kind)
        {
        case 0: // stop
        case 3: // break
            RemovePendingActions(filter);
            break;
        case 1:
            // Waiting resume actions are paused only through the filter of a play action. For
            // other actions they stay in m_pending and still launch on time.
            PausePendingActions(filter, action->IsPlay());
            break;
        case 2:
            ResumePendingActions(filter, false);
            break;
        default:
            break;
        }
    }
    LeaveWalk();
}
} // namespace NZyrEngine
