// The play of a sound: from a play request to a started instance, through the memory threshold, the global voice
// limit and the instance limits of the nodes and buses above the sound. The global check and the node and bus
// checks may each answer 80 (over the limit with nothing to displace): the instance then still starts, virtual,
// unless its below-threshold behaviour is to be killed. A refusal (2) of a node or bus limit, or a kill, gives 3.
// An instance that fails after it was made is destroyed, which gives back every count and list place it took.

#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/started_instances.h"
#include "engine/soundengine/hierarchy/continuous_instance.h"
#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/hierarchy/sound_node.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr AuResult kAuNotAdmitted = 3;

AuPlayRequest RequestFor(CAuGameObject* gameObject, u32 playingId, u32 frameOffset)
{
    AuPlayRequest request;
    request.gameObject = gameObject;
    request.playingId = playingId;
    request.frameOffset = static_cast<i32>(frameOffset);
    return request;
}
} // namespace

AuResult AuPlaySound(CAuHierarchyNode* sound, CAuGameObject* gameObject, u32 playingId, u32 frameOffset)
{
    return AuPlaySound(sound, RequestFor(gameObject, playingId, frameOffset));
}

AuResult AuPlaySound(CAuHierarchyNode* sound, const AuPlayRequest& request)
{
    return AuPlaySoundWith(sound, request, nullptr, nullptr, nullptr);
}

// Runs the stages in a fixed order: checks that need only a priority, creation, counting, joining
// the limiters, then playing. A null sound is allowed: it plays at priority 50, with no node
// counts or limits. startedOut is written only on success.
AuResult AuPlaySoundWith(CAuHierarchyNode* sound, const AuPlayRequest& request, AuInstanceMaker make, void* context,
                         CAuSoundInstance** startedOut)
{
    IAuVoiceCommandSink* sink = AuVoiceCommandSink();
    // Matches takes playing id 0 to mean any playing, so an instance with that id could not be
    // addressed on its own.
    if (!sink || !g_auStartedInstances || request.playingId == 0)
        return kAuFail;
    CAuStartedInstances& started = *g_auStartedInstances;
    u8 behaviour = AuBelowThreshold_Continue;
    f32 priority = 50.0f;
    if (sound)
    {
        behaviour = sound->GetLimitBehaviour(nullptr);
        f32 offset = 0.0f;
        sound->GetPriority(&priority, &offset);
    }
    if (!started.CheckMemory(priority))
        return kAuNotAdmitted;
    // The answer is only kept here, since what it leads to depends on the behaviour and on the
    // node limits, which are known after CountPlay.
    const AuResult voiceLimit = started.CheckVoiceLimit(priority);

    const u64 objectId = request.gameObject ? request.gameObject->Id() : ~0ull;
    // A maker passed in takes precedence, even when the request has a continuation.
    CAuSoundInstance* instance =
        make ? make(sound, objectId, request.playingId, priority, sink, context)
        : request.continuation
            ? AuNew<CAuContinuousInstance>(sound, objectId, request.playingId, priority, sink, request)
            : AuNew<CAuSoundInstance>(sound, objectId, request.playingId, priority, sink);
    if (!instance)
        return kAuInsufficientMemory;
    instance->HoldGameObject(request.gameObject);
    instance->SetMidi(request.midi, request.midi.status != 0 && sound ? AuMidiTargetId(request, sound) : 0);
    instance->SetLimitBehaviour(behaviour <= AuBelowThreshold_Virtual ? static_cast<AuBelowThresholdBehaviour>(behaviour)
                                                                      : AuBelowThreshold_Continue);
    // Below the volume threshold an instance starts only when its behaviour keeps it: virtual, or continuing.
    AuResult result = instance->PrepareForPlay(false);
    // Only the threshold answer is forgiven. A failed attenuation lookup returns kAuFail and still
    // ends the play.
    if (result == kAuNotAdmitted && behaviour != AuBelowThreshold_Kill)
        result = kAuSuccess;
    if (result != kAuSuccess)
    {
        AuDelete(instance);
        return result;
    }
    if (sound)
    {
        // Has to run before JoinNodeLimiters, because it fills in the two limiters that are joined
        // there.
        const AuResult limits = instance->CountPlay();
        const bool overLimit = limits == kAuNotAllowedToPlay || voiceLimit == kAuNotAllowedToPlay;
        // Example: the node limits answer success but the voice limit answers 80. With the kill
        // behaviour the result is 3; with another behaviour the instance goes on as virtual.
        if (limits == kAuFail || (overLimit && behaviour == AuBelowThreshold_Kill))
            result = kAuNotAdmitted;
        else if (limits != kAuSuccess && limits != kAuNotAllowedToPlay)
            result = limits;
        else if (overLimit)
            instance->StartVirtual();
    }
    else if (voiceLimit != kAuSuccess)
    {
        // Without a sound there is no node behaviour that could turn an over-limit answer into a
        // virtual start, so anything but success ends the play.
        result = voiceLimit;
    }
    // Each step runs only if the ones before it succeeded, so the single failure exit below serves
    // them all.
    if (result == kAuSuccess)
        result = instance->Init();
    if (result == kAuSuccess)
        result = instance->JoinNodeLimiters();
    if (result == kAuSuccess)
        result = instance->JoinVoiceLimit();
    if (result == kAuSuccess)
    {
        // The cast relies on the category check. LeaveNode makes the same check before it unlinks.
        if (sound && sound->Category() == AuNodeCategory_Sound)
            static_cast<CAuSound*>(sound)->LinkInstance(instance);
        instance->SetPendingStartOffset(request.frameOffset);
        // A time of 0 or less means no fade. Cast directly, -1 would become a fade of 4294967295
        // ms.
        const AuInstanceFade fade{request.transition.timeMs > 0 ? static_cast<u32>(request.transition.timeMs) : 0u,
                                  request.transition.curve};
        result = instance->Play(fade, request.startPaused == 1, false);
    }
    if (result != kAuSuccess)
    {
        AuDelete(instance);
        return result;
    }
    // Only an instance whose Play succeeded is entered, so the deletions above have no entry here
    // to take back.
    started.AppendStarted(instance);
    if (startedOut)
        *startedOut = instance;
    return kAuSuccess;
}

// Asks the node to count this play and receives, through nodeList and busList, the limiters the
// instance must join. An instance without a node has nothing to count.
AuResult CAuSoundInstance::CountPlay()
{
    if (!m_node)
        return kAuSuccess;
    AuPlayCountRequest count;
    count.priority = m_priority;
    count.gameObject = m_gameObject;
    count.nodeList = &m_nodeLimiter;
    count.busList = &m_busLimiter;
    // Set before the call and whatever it answers, so LeaveNode also makes the matching decrement
    // after a refusal.
    m_playCounted = true;
    return m_node->IncrementPlayCount(count);
}

// Joins both limiters or neither; either may be null. If the node limiter accepts and the bus
// limiter fails, LeaveNode takes the instance out again and gives its play count back.
AuResult CAuSoundInstance::JoinNodeLimiters()
{
    for (CAuInstanceLimiter* limiter : {m_nodeLimiter, m_busLimiter})
    {
        if (limiter && limiter->AddInstance(this) != kAuSuccess)
        {
            LeaveNode();
            return kAuInsufficientMemory;
        }
    }
    m_inNodeLimiters = true;
    return kAuSuccess;
}

// Undoes what PrepareForPlay, CountPlay, JoinNodeLimiters and LinkInstance set up. Each part
// clears its own pointer or flag, so a second call changes nothing.
void CAuSoundInstance::LeaveNode()
{
    // Has to come before m_playCounted is cleared: UncountVirtualVoice lowers the node's virtual
    // count only while that flag is set.
    UncountVirtualVoice(false);
    if (m_attenuation)
    {
        // Gives back the one reference that PrepareForPlay took with GetAndAddRef.
        m_attenuation->Release();
        m_attenuation = nullptr;
    }
    // Out of the limiters first: a per-object limiter goes with its game object's last count.
    for (CAuInstanceLimiter* limiter : {m_nodeLimiter, m_busLimiter})
        if (limiter)
            limiter->RemoveInstance(this);
    m_nodeLimiter = nullptr;
    m_busLimiter = nullptr;
    m_inNodeLimiters = false;
    if (m_playCounted && m_node)
    {
        m_playCounted = false;
        AuPlayCountRequest count;
        count.priority = m_priority;
        count.gameObject = m_gameObject;
        m_node->DecrementPlayCount(count);
    }
    if (m_node && m_node->Category() == AuNodeCategory_Sound)
        static_cast<CAuSound*>(m_node)->UnlinkInstance(this);
}

// A null game object and a playing id of 0 are wildcards, so passing both matches every instance.
// Otherwise each given value must agree.
bool CAuSoundInstance::Matches(const CAuGameObject* gameObject, u32 playingId) const
{
    return (!gameObject || gameObject->Id() == m_gameObject) && (playingId == 0 || playingId == m_playingId);
}

void CAuSoundInstance::ExecuteAction(const AuActionParams& params)
{
    if (!Matches(params.gameObject, params.playingId))
        return;
    const AuInstanceFade fade{params.fade.timeMs > 0 ? static_cast<u32>(params.fade.timeMs) : 0u, params.fade.curve};
    switch (params.kind)
    {
    case AuNodeAction_Stop:
        StopWithFade(fade, true);
        break;
    case AuNodeAction_Pause:
        Pause(fade);
        break;
    case AuNodeAction_Resume:
        Resume(fade, params.active);
        break;
    case AuNodeAction_Break:
        OnBreak(params.target);
        BreakLoop();
        break;
    case AuNodeAction_ReleaseEnvelope:
        ReleaseEnvelope();
        break;
    // Seeks do not arrive here from CAuSound::ExecuteAction, which handles them itself.
    default:
        break;
    }
}

AuResult CAuSound::PrepareData()
{
    // Succeeds without raising m_prepared, so if nothing else is prepared, a later UnprepareData
    // returns at once.
    if (m_source.inMemorySize == 0 || m_source.data)
        return kAuSuccess;
    if (!g_auBankManager)
        return kAuFail;
    CCriticalSectionScope hold(AuBankTableLock());
    const AuResult result = g_auBankManager->Media().PrepareMedia(m_source.sourceId, m_source.inMemorySize,
                                                                  AuEngine().settings.mediaPoolId);
    // Counts successes only, so each unit stands for one PrepareMedia that UnprepareMedia must
    // balance.
    if (result == kAuSuccess)
        ++m_prepared;
    return result;
}

void CAuSound::UnprepareData()
{
    if (m_prepared == 0)
        return;
    // Lowered before the manager check, so the destructor's loop ends even when the bank manager
    // is already gone.
    --m_prepared;
    if (!g_auBankManager)
        return;
    CCriticalSectionScope hold(AuBankTableLock());
    g_auBankManager->Media().UnprepareMedia(m_source.sourceId);
}

CAuSound::~CAuSound()
{
    // Inside a destructor the virtual call resolves to CAuSound's own UnprepareData, whatever
    // class was derived from it.
    while (m_prepared > 0)
        UnprepareData();
}

namespace
{
// Adapts a note owner to the maker signature of AuPlaySoundWith. The context must be the note
// owner that CAuSound::Play passes; the cast cannot check it.
CAuSoundInstance* MakeOwnedInstance(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                                    IAuVoiceCommandSink* sink, void* context)
{
    return static_cast<IAuNoteOwner*>(context)->MakeInstance(node, gameObject, playingId, priority, sink);
}
} // namespace

AuResult CAuSound::Play(AuPlayRequest& request)
{
    // Set before the play starts, so that values computed on the way already see this note's
    // parameters.
    if (request.midi.IsNoteOn())
        SetNoteParameters(request);
    if (!request.noteOwner)
        return AuPlaySound(this, request);
    CAuSoundInstance* started = nullptr;
    const AuResult result = AuPlaySoundWith(this, request, &MakeOwnedInstance, request.noteOwner, &started);
    // The owner is told only after the whole start succeeded, so it never hears of an instance
    // that was deleted on a failure path.
    if (result == kAuSuccess && started)
        request.noteOwner->OnStarted(started);
    return result;
}

void CAuSound::ExecuteAction(const AuActionParams& params)
{
    if (!Activity() || Activity()->playing <= 0)
        return;
    CAuSoundInstance* next = nullptr;
    for (CAuSoundInstance* instance = m_instances; instance; instance = next)
    {
        // Taken before the action runs: UnlinkInstance clears m_nextOfNode, so an instance leaving
        // the list during its action would otherwise cut the walk short.
        next = instance->m_nextOfNode;
        if (params.kind != AuNodeAction_Seek)
        {
            instance->ExecuteAction(params);
            continue;
        }
        // Seeks bypass the instance's ExecuteAction and the filter in it, so the match is made
        // here.
        if (!instance->Matches(params.gameObject, params.playingId) || !instance->AcceptsSeek())
            continue;
        if (params.seekRelative)
        {
            // 1.5 becomes 1 and -0.2 becomes 0. NaN also becomes 0, because its comparison with 0
            // is false.
            const f32 fraction = params.seekValue > 0.0f ? (params.seekValue < 1.0f ? params.seekValue : 1.0f) : 0.0f;
            instance->SeekToPercent(fraction, params.seekSnap);
        }
        else
        {
            const f32 ms = std::isfinite(params.seekValue) && params.seekValue > 0.0f ? params.seekValue : 0.0f;
            // As f32 the limit rounds to 4294967296, so times from there up saturate. Converting
            // such a value directly to u32 would be undefined.
            instance->SeekToTime(ms >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<u32>(ms), params.seekSnap);
        }
    }
}

// The head always has a null m_prevOfNode, which UnlinkInstance relies on to tell the head from a
// middle entry.
void CAuSound::LinkInstance(CAuSoundInstance* instance)
{
    instance->m_prevOfNode = nullptr;
    instance->m_nextOfNode = m_instances;
    if (m_instances)
        m_instances->m_prevOfNode = instance;
    m_instances = instance;
}

// With the list C, B, A, removing B joins C and A in both directions; removing C makes B the head.
// Clearing the links afterwards lets a repeated call end at the not-listed return.
void CAuSound::UnlinkInstance(CAuSoundInstance* instance)
{
    if (instance->m_prevOfNode)
        instance->m_prevOfNode->m_nextOfNode = instance->m_nextOfNode;
    else if (m_instances == instance)
        m_instances = instance->m_nextOfNode;
    else
        return; // not listed
    if (instance->m_nextOfNode)
        instance->m_nextOfNode->m_prevOfNode = instance->m_prevOfNode;
    instance->m_prevOfNode = nullptr;
    instance->m_nextOfNode = nullptr;
}
} // namespace NZyrEngine

namespace NZyrEngine
{
// Climbs to the nearest node with positioning of its own. If none has it, the topmost node is
// returned, so the result is never null.
const CAuHierarchyNode* CAuHierarchyNode::PositioningNode() const
{
    const CAuHierarchyNode* node = this;
    while (!node->m_ownPositioning && node->m_parent)
        node = node->m_parent;
    return node;
}

// Fetches the attenuation first, then computes the parameters and tests them against the
// threshold. With skipThreshold the parameters are not computed here either.
AuResult CAuSoundInstance::PrepareForPlay(bool skipThreshold)
{
    if (m_node)
    {
        const CAuHierarchyNode* positioning = m_node->PositioningNode();
        const u32 attenuation = positioning->PositioningKind() == 1 ? positioning->AttenuationId() : 0;
        // An attenuation already held is kept. A second reference would be one more than LeaveNode
        // releases.
        if (attenuation != 0 && !m_attenuation)
        {
            m_attenuation = g_auObjectIndex->Table(EAuIndexKind::Attenuation).GetAndAddRef(attenuation);
            if (!m_attenuation)
                return kAuFail;
        }
    }
    if (!skipThreshold)
    {
        ComputeParameters();
        if (m_parameters.IsBelowThreshold())
            return kAuNotAdmitted;
    }
    return kAuSuccess;
}

// Marks the instance virtual and raises the global count, and the node's count too if the play was
// counted. Call it after CountPlay: the node's part is skipped before that, and
// UncountVirtualVoice would later lower a count never raised.
void CAuSoundInstance::CountAsVirtualVoice()
{
    if (m_virtual)
        return;
    m_virtual = true;
    if (g_auStartedInstances)
        g_auStartedInstances->EnterVirtual();
    if (m_node && m_playCounted)
    {
        AuPlayCountRequest count;
        count.priority = m_priority;
        count.gameObject = m_gameObject;
        m_node->IncrementVirtualCount(count);
    }
}

// Mirror of CountAsVirtualVoice. allowLimit is handed on to both the global and the node count;
// LeaveNode passes false because the instance is going away.
void CAuSoundInstance::UncountVirtualVoice(bool allowLimit)
{
    if (!m_virtual)
        return;
    m_virtual = false;
    if (g_auStartedInstances)
        g_auStartedInstances->LeaveVirtual(allowLimit);
    if (m_node && m_playCounted)
    {
        AuPlayCountRequest count;
        count.priority = m_priority;
        count.gameObject = m_gameObject;
        count.check = allowLimit ? 1 : 0;
        m_node->DecrementVirtualCount(count);
    }
}
} // namespace NZyrEngine
