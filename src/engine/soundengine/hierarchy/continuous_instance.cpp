#include "engine/soundengine/hierarchy/continuous_instance.h"

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/hierarchy/continuation.h"
#include "engine/soundengine/hierarchy/play_and_continue.h"

#include <cmath>


namespace NZyrEngine
{
namespace
{
using Container = CAuRandomSequenceContainer;

// Chain ids of chains that did not bring one along; audio thread only.
u32 s_chainCounter = 0;
// A cross-fade needs at least this much of the item left (ms); else the item chains when it ends.
constexpr f32 kMinCrossFadeMs = 50.0f;

bool IsCrossFade(u32 mode)
{
    return mode == Container::kTransitionCrossFadeLinear || mode == Container::kTransitionCrossFadeSine;
}

} // namespace

CAuContinuousInstance::CAuContinuousInstance(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                                             IAuVoiceCommandSink* sink, const AuPlayRequest& request)
    : CAuSoundInstance(node, gameObject, playingId, priority, sink), m_stack(request.continuation),
      m_owner(request.continuousOwner), m_custom(request.custom),
      m_chainId(request.chainId != 0 ? request.chainId : ++s_chainCounter),
      m_startOffset(request.frameOffset > 0 ? static_cast<u32>(request.frameOffset) : 0u)
{
    if (m_stack)
    {
        m_stack->AddRef();
        // A chain whose containers cross-fade or trigger by rate has its items overlap: a seek would tear it.
        for (u32 i = 0; i < m_stack->Count(); ++i)
        {
            if (!m_stack->At(i).container)
                continue;
            const u32 mode = m_stack->At(i).container->GetTransitionMode();
            if (IsCrossFade(mode) || mode == Container::kTransitionTriggerRate)
                m_refusesSeeks = true;
        }
        // The level that chose this item joins it to the one before it without a gap.
        const AuContinuationEntry* top = m_stack->Count() > 0 ? m_stack->Top() : nullptr;
        m_sampleAccurate = top && top->container &&
                           top->container->GetTransitionMode() == Container::kTransitionSampleAccurate;
    }
    if (m_owner)
        m_owner->AddRef();
    // The path the item before moved along: this item moves on along it when the same node lays it out.
    if (request.handedPath)
        KeepPath(request.handedPath, request.handedPathNode);
    if (m_custom.sources)
        m_custom.sources->AddRef();
}

CAuContinuousInstance::~CAuContinuousInstance()
{
    if (m_followUp)
        m_followUp->ForgetCrossFadeSource(this);
    ReleaseStack();
    if (m_custom.sources)
        m_custom.sources->Release();
    if (m_owner)
        m_owner->Release();
}

void CAuContinuousInstance::ReleaseStack()
{
    if (m_stack)
        m_stack->Release();
    m_stack = nullptr;
}

bool CAuContinuousInstance::AcceptsSeek() const
{
    return !m_refusesSeeks;
}

void CAuContinuousInstance::ForgetFollowUp(CAuPlayAndContinue* action)
{
    if (m_followUp == action)
        m_followUp = nullptr;
}

void CAuContinuousInstance::OnStopCarriedOut()
{
    m_nextNode = 0;
    m_resolved = true;
    ReleaseStack();
}

void CAuContinuousInstance::OnBreak(const CAuHierarchyNode* broken)
{
    if (m_followUpQueued || !broken)
        return;
    m_resolved = false;
    m_nextNode = 0;
    while (m_stack && m_stack->Count() > 0)
    {
        AuContinuationEntry& top = *m_stack->Top();
        if (top.tracker)
        {
            if (!AdoptResumed())
                return;
            continue;
        }
        if (!top.container->IsAtOrBelow(broken))
            break;
        m_stack->Pop();
    }
    if (m_stack && m_stack->Count() == 0)
        ReleaseStack();
}

bool CAuContinuousInstance::AdoptResumed()
{
    AuContinuationEntry& top = *m_stack->Top();
    CAuContinuationStack* resumed = top.tracker->Resume(top.into);
    m_stack->Pop(true);
    ReleaseStack();
    // The last branch to finish goes on with the chain its node was played in; the others end here.
    m_stack = resumed;
    return m_stack != nullptr;
}

void CAuContinuousInstance::ResolveNext()
{
    if (m_resolved)
        return;
    m_resolved = true;
    while (m_stack && m_stack->Count() > 0)
    {
        AuContinuationEntry& entry = *m_stack->Top();
        if (entry.tracker)
        {
            if (!AdoptResumed())
                return;
            continue;
        }
        u16 index = 0;
        u32 childId = 0;
        CAuHierarchyNode* child =
            entry.container->SelectNextForContinuation(GameObjectRef(), &index, &childId, &entry.state, &entry.loops);
        if (child)
        {
            child->Release();
            const u32 mode = entry.container->GetTransitionMode();
            m_nextNode = childId;
            m_transitionMode = mode;
            m_transitionMs = (IsCrossFade(mode) || mode == Container::kTransitionDelay ||
                              mode == Container::kTransitionTriggerRate)
                                 ? entry.container->GetTransitionTime(GameObjectRef())
                                 : 0.0f;
            return;
        }
        m_stack->Pop();
    }
    ReleaseStack();
}

void CAuContinuousInstance::QueueNext(u32 delay, u32 crossFadeMs)
{
    CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(m_nextNode, false);
    m_nextNode = 0;
    if (!found)
    {
        ReleaseStack();
        return;
    }
    AuPlayRequest request;
    request.mode = 1;
    request.continuousOwner = m_owner;
    request.gameObject = GameObjectRef();
    request.custom = m_custom;
    request.playingId = PlayingId();
    request.chainId = m_chainId;
    // The chain's items start as the item before them did: paused while it is paused.
    request.startPaused = IsPaused() ? 1 : 0;
    request.handedPath = PathKept().Path();
    request.handedPathNode = PathKept().Node();
    CAuPlayAndContinue* pending = nullptr;
    CAuPlayAndContinue::Queue(static_cast<CAuHierarchyNode*>(found), request, delay, m_stack,
                              crossFadeMs > 0 ? &pending : nullptr);
    found->Release();
    if (pending)
    {
        pending->SetCrossFadeSource(this, crossFadeMs,
                                    m_transitionMode == Container::kTransitionCrossFadeSine ? 1u : 4u);
        m_followUp = pending;
    }
    m_followUpQueued = true;
    ReleaseStack();
}

void CAuContinuousInstance::HandleInstanceEvent(u32 kind, u32 value, f32 valueF)
{
    CAuSoundInstance::HandleInstanceEvent(kind, value, valueF);
    if (kind != 3 || IsStopped() || IsStopping() || m_followUpQueued)
        return;
    ResolveNext();
    if (m_nextNode == 0)
        return;
    // The sample-accurate hook: the next item is queued at once, and its voice plays it right after this one.
    if (m_transitionMode == Container::kTransitionSampleAccurate)
    {
        QueueNext(0, 0);
        return;
    }
    // The timed hook: the item has valueF ms left.
    const f32 left = valueF;
    if (IsCrossFade(m_transitionMode) && left >= kMinCrossFadeMs)
    {
        const f32 fade = m_transitionMs < left * 0.5f ? m_transitionMs : left * 0.5f;
        QueueNext(AuMsToSamples(left - fade), static_cast<u32>(fade));
    }
    else if (m_transitionMode == Container::kTransitionTriggerRate)
    {
        // The next trigger comes one rate (at least one frame) after this item's start, which lies a frame plus its
        // start offset ahead at its playback speed; a speed of 0 or below (or not a number) counts as 1.
        const f64 frame = AuEngine().samplesPerFrame;
        const u32 rate = AuMsToSamples(m_transitionMs);
        f64 speed = std::exp2(static_cast<f64>(Parameters().Block().pitch) / 1200.0);
        if (!(speed > 0.0) || !std::isfinite(speed))
            speed = 1.0;
        const f64 start = std::trunc((frame * speed + m_startOffset) / speed + 0.5);
        const f64 delay = (rate > frame ? rate : frame) + (start > 0.0 ? start : 0.0);
        QueueNext(delay >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(delay), 0);
    }
}

void CAuContinuousInstance::DestroyStarted()
{
    // Termination: an item whose successor was not queued while it played chains on now.
    if (!m_followUpQueued && !IsStopped())
        ResolveNext();
    if (m_nextNode != 0 && !m_followUpQueued)
    {
        const u32 transition = AuMsToSamples(m_transitionMs);
        u32 delay = 0;
        if (!EndedAfterDuration())
        {
            delay = m_transitionMode == Container::kTransitionDelay ? transition : 0;
        }
        else
        {
            const u32 margin = AuChainMarginSamples(true);
            const bool timed =
                m_transitionMode == Container::kTransitionDelay || m_transitionMode == Container::kTransitionTriggerRate;
            delay = timed && transition > margin ? transition : margin;
        }
        QueueNext(delay, 0);
    }
    if (m_followUp)
    {
        m_followUp->ForgetCrossFadeSource(this);
        m_followUp = nullptr;
    }
    CAuSoundInstance::DestroyStarted();
}
} // namespace NZyrEngine
