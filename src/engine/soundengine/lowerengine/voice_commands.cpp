/*
 * Queues play, pause, resume, loop and seek commands for voice instances and carries them out in
 * order, in groups that share one frame stamp. Enqueue appends a node; Process first makes voices
 * for new play commands, then executes each group whose play commands all have ready voices and
 * keeps the others queued. A voice whose source or start delay isn't ready sits in the module's
 * pending list, where PendingVoicesPass counts the delay down until CheckReady moves it to the
 * active voices. Nodes come from one preallocated block, then singly from the lower engine's pool.
 */
#include "engine/soundengine/lowerengine/voice_commands.h"

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/lowerengine/lower_engine_state.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Frames to count down for one frame of length frames at a pitch ratio, rounded half away from zero.
i32 ScaledFrames(u32 frames, f32 ratio) { return static_cast<i32>(std::lround(static_cast<f32>(frames) * ratio)); }
} // namespace

AuResult CAuVoiceCommandList::Init()
{
    if (m_block)
        return kAuSuccess;
    m_block = static_cast<Node*>(AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(Node) * kBlockNodes));
    if (!m_block)
        return kAuInsufficientMemory;
    m_free = nullptr;
    // Threads the block from its last node to its first, so the free list hands nodes out in array
    // order.
    for (u32 i = kBlockNodes; i > 0; --i)
    {
        m_block[i - 1] = Node{m_free, nullptr, 0, EAuVoiceCommand::Play, false, true};
        m_free = &m_block[i - 1];
    }
    return kAuSuccess;
}

void CAuVoiceCommandList::Term()
{
    // Emptied before the block goes, because Unlink writes block nodes back to the free list and
    // returns the others to the pool one by one.
    while (m_head)
        Unlink(nullptr, m_head);
    if (m_block && g_auLowerEnginePool != kAuNoPool)
        AU::MemoryMgr::Free(g_auLowerEnginePool, m_block);
    m_block = nullptr;
    m_free = nullptr;
    m_playPending = false;
    AuVoiceLists::DestroyPendingVoices();
}

AuResult CAuVoiceCommandList::Enqueue(EAuVoiceCommand command, CAuVoiceInstance* instance)
{
    Node* node = m_free;
    if (node)
        m_free = node->next;
    else
    {
        node = static_cast<Node*>(AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(Node)));
        if (!node)
            return kAuFail;
        // Set at once because the flag is read back below, before the whole node is overwritten;
        // it decides how Unlink gives the node up.
        node->fromBlock = false;
    }
    const bool fromBlock = node->fromBlock;
    *node = Node{nullptr, instance, AuEngine().frameCount, command, false, fromBlock};
    if (m_tail)
        m_tail->next = node;
    else
        m_head = node;
    m_tail = node;
    ++m_count;
    if (command == EAuVoiceCommand::Play || command == EAuVoiceCommand::PlayPaused)
        m_playPending = true;
    return kAuSuccess;
}

// Takes node out of the singly linked queue and returns its successor, so a caller can go on
// walking. previous must be the node directly before it, or null for the head; a wrong one would
// cut the list.
CAuVoiceCommandList::Node* CAuVoiceCommandList::Unlink(Node* previous, Node* node)
{
    Node* next = node->next;
    (previous ? previous->next : m_head) = next;
    // Removing the only node leaves a null tail, which makes the next Enqueue set the head again.
    if (m_tail == node)
        m_tail = previous;
    --m_count;
    if (node->fromBlock)
    {
        node->next = m_free;
        m_free = node;
    }
    else
        AU::MemoryMgr::Free(g_auLowerEnginePool, node);
    return next;
}

void CAuVoiceCommandList::RemoveInstance(CAuVoiceInstance* instance)
{
    Node* previous = nullptr;
    for (Node* node = m_head; node;)
    {
        if (node->instance == instance)
            node = Unlink(previous, node);
        else
        {
            previous = node;
            node = node->next;
        }
    }
}

void CAuVoiceCommandList::CreateVoices()
{
    const AuChannelLayout layout = CAuLowerEngine::MainLayout();
    Node* previous = nullptr;
    for (Node* node = m_head; node;)
    {
        CAuVoiceInstance* instance = node->instance;
        // Relies on Play and PlayPaused being the lowest command values. An instance that already
        // has a voice was handled in an earlier pass.
        if (node->command > EAuVoiceCommand::PlayPaused || instance->voice)
        {
            previous = node;
            node = node->next;
            continue;
        }
        if (instance->IsStopped())
        {
            instance->OnPlayFailed();
            node = Unlink(previous, node);
            continue;
        }
        // An instance of a sample-accurate sequence goes on in the voice already playing that sequence.
        if (const u32 sequence = instance->SequenceId())
        {
            CAuVoice* playing = nullptr;
            for (CAuVoice* voice = AuLowerModule().voices; voice && !playing; voice = voice->next)
            {
                if (voice->Instance() && voice->Instance()->SequenceId() == sequence && !voice->NextInstance())
                    playing = voice;
            }
            // The playing voice takes the instance over, so its play command is done and leaves
            // the queue. A 63 counts as attached: the voice tries that source again later.
            if (playing)
            {
                const AuResult attached = playing->AttachNext(instance);
                if (attached != kAuSuccess && attached != 63)
                    instance->OnPlayFailed();
                node = Unlink(previous, node);
                continue;
            }
        }
        AuResult result = 0;
        CAuVoice* voice = CAuVoice::CreateFor(instance, layout, &result);
        if (result == kAuSuccess)
        {
            AuVoiceLists::Activate(voice);
            node->started = true;
        }
        else if (result == 63)
            AuVoiceLists::Pend(voice);
        else
        {
            // No voice came back with a failure, so only the instance is told and the command
            // dropped.
            instance->OnPlayFailed();
            node = Unlink(previous, node);
            continue;
        }
        previous = node;
        node = node->next;
    }
}

// Returns success once the voice is active, 63 while it must wait, and kAuFail when it has no
// voice or its source failed. On failure the voice is already destroyed, and the caller must
// remove the instance's commands.
AuResult CAuVoiceCommandList::CheckReady(CAuVoiceInstance* instance)
{
    CAuVoice* voice = instance->voice;
    if (!voice)
        return kAuFail;
    if (!AuVoiceLists::IsPending(voice))
        return kAuSuccess;
    const AuResult prepared = voice->RetryPrepare();
    if (prepared != kAuSuccess && prepared != 63)
    {
        AuVoiceLists::Unpend(voice);
        CAuVoice::Destroy(voice);
        return kAuFail;
    }
    if (instance->initialDelay < 0)
        instance->OnLateStart();
    if (prepared == 63)
        return 63;
    // Ready once the delay is within the look-ahead of the output.
    const AuEngineState& engine = AuEngine();
    // With 1024 samples per frame, a look-ahead of 1 and a pitch ratio of 1 the window is 2048: a
    // delay of 2047 starts, one of 2048 waits.
    const i32 window = ScaledFrames(engine.samplesPerFrame * (engine.settings.continuousLookAhead + 1), instance->PitchRatio());
    if (instance->initialDelay >= window)
        return 63;
    // Unpend comes first because both lists link voices through the same next pointer.
    AuVoiceLists::Unpend(voice);
    AuVoiceLists::Activate(voice);
    return kAuSuccess;
}

// Needs an instance with a voice; Process checks that before calling. A pause or resume that
// doesn't fit the voice's state does nothing, and the instance isn't notified.
void CAuVoiceCommandList::Execute(Node* node)
{
    CAuVoice* voice = node->instance->voice;
    switch (node->command)
    {
    case EAuVoiceCommand::Play:
    case EAuVoiceCommand::PlayPaused:
        if (voice->State() == EAuVoiceState::Created)
        {
            voice->SetState(node->command == EAuVoiceCommand::Play ? EAuVoiceState::Playing : EAuVoiceState::Paused);
            node->instance->OnStarted();
            // A duration of 0 means an endless loop or a source not made yet, so it isn't
            // reported.
            if (const f32 ms = voice->SourceDurationMs(); ms > 0.0f)
                node->instance->OnDurationKnown(ms);
        }
        break;
    case EAuVoiceCommand::Pause:
        if (voice->State() == EAuVoiceState::Playing)
        {
            voice->SetState(EAuVoiceState::Paused);
            node->instance->OnPausedChanged(true);
        }
        break;
    case EAuVoiceCommand::Resume:
        if (voice->State() == EAuVoiceState::Paused)
        {
            voice->SetState(EAuVoiceState::Playing);
            node->instance->OnPausedChanged(false);
        }
        break;
    case EAuVoiceCommand::StopLooping: voice->StopLooping(); break;
    case EAuVoiceCommand::Seek: voice->SeekToInstancePosition(); break;
    }
}

void CAuVoiceCommandList::Process()
{
    if (m_playPending)
    {
        CreateVoices();
        // Later calls skip the creation walk until another play is queued; voices still pending
        // are followed up through CheckReady.
        m_playPending = false;
    }
restart:
    Node* previous = nullptr;
    for (Node* first = m_head; first;)
    {
        // One group: the nodes of one frame stamp. Its play commands must all have ready voices.
        bool ready = true;
        Node* end = first;
        for (; end && end->frame == first->frame; end = end->next)
        {
            const bool play = end->command <= EAuVoiceCommand::PlayPaused;
            if (!play || end->started || end->instance->IsStopped())
                continue;
            const AuResult check = CheckReady(end->instance);
            if (check == kAuFail)
            {
                RemoveInstance(end->instance);
                // The removal may have freed first or previous, so the walk starts over from the
                // head. It ends because each restart has removed at least one node, and plays
                // marked started aren't checked again.
                goto restart;
            }
            if (check == 63)
                ready = false;
            else
                end->started = true;
        }
        // One waiting play holds back its whole group, so sounds queued in the same frame start
        // together. previous moves to the group's last node, and later groups still get their
        // turn.
        if (!ready)
        {
            for (Node* node = first; node != end; node = node->next)
                previous = node;
            first = end;
            continue;
        }
        for (Node* node = first; node != end;)
        {
            CAuVoice* voice = node->instance->voice;
            const bool play = node->command <= EAuVoiceCommand::PlayPaused;
            // Commands for an instance that has stopped or has no voice are dropped unexecuted.
            if (!voice || node->instance->IsStopped())
                node = Unlink(previous, node);
            else if (AuVoiceLists::IsPending(voice) || (play && !node->started))
            {
                // Waits for its voice to start.
                previous = node;
                node = node->next;
            }
            else
            {
                Execute(node);
                node = Unlink(previous, node);
            }
        }
        first = end;
    }
}

namespace AuVoiceLists
{
CAuVoiceCommandList& Commands()
{
    static CAuVoiceCommandList list;
    return list;
}

void Activate(CAuVoice* voice) { CAuLowerEngine::AddVoice(voice); }

// Appends at the end, so pending voices keep the order they were made in.
void Pend(CAuVoice* voice)
{
    AuLowerEngineModule& module = AuLowerModule();
    voice->next = nullptr;
    CAuVoice** link = &module.pendingVoices;
    while (*link)
        link = &(*link)->next;
    *link = voice;
    ++module.pendingCount;
}

// Walks the links rather than the voices, so the head needs no special case. Returns false when
// the voice isn't pending.
bool Unpend(CAuVoice* voice)
{
    AuLowerEngineModule& module = AuLowerModule();
    for (CAuVoice** link = &module.pendingVoices; *link; link = &(*link)->next)
    {
        if (*link == voice)
        {
            *link = voice->next;
            voice->next = nullptr;
            --module.pendingCount;
            return true;
        }
    }
    return false;
}

bool IsPending(const CAuVoice* voice)
{
    for (CAuVoice* v = AuLowerModule().pendingVoices; v; v = v->next)
    {
        if (v == voice)
            return true;
    }
    return false;
}

// Counts start delays down by one frame, scaled by pitch: at ratio 1 and 1024 frames, 3000 becomes
// 1976. A paused instance keeps its delay, and a delay below zero is left alone, so it still shows
// how late the start is.
void PendingVoicesPass(u32 frameLength)
{
    AuLowerEngineModule& module = AuLowerModule();
    for (CAuVoice* voice = module.pendingVoices; voice;)
    {
        // Read up front because Unpend clears the link and Destroy ends the voice.
        CAuVoice* next = voice->next;
        CAuVoiceInstance* instance = voice->Instance();
        if (instance && instance->IsStopped())
        {
            Commands().RemoveInstance(instance);
            Unpend(voice);
            CAuVoice::Destroy(voice);
        }
        else if (instance && !instance->PauseRequested() && instance->initialDelay >= 0)
            instance->initialDelay -= ScaledFrames(frameLength, instance->PitchRatio());
        voice = next;
    }
}

void DestroyPendingVoices()
{
    AuLowerEngineModule& module = AuLowerModule();
    while (module.pendingVoices)
    {
        CAuVoice* voice = module.pendingVoices;
        // The head moves on before the voice that holds the link is destroyed.
        module.pendingVoices = voice->next;
        CAuVoice::Destroy(voice);
    }
    module.pendingCount = 0;
}

u32 PendingCount() { return AuLowerModule().pendingCount; }
} // namespace AuVoiceLists
} // namespace NZyrEngine
