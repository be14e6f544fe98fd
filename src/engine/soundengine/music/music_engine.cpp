// The music engine's start and end, and the music director: the top-level plays, the per-frame callback that
// drives them, the state changes deferred to musical boundaries, and the actions that reach music nodes.

#include "engine/soundengine/music/music_engine.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/hierarchy/hierarchy_reader.h"
#include "engine/soundengine/music/music_nodes.h"
#include "engine/soundengine/music/music_scheduler.h"

namespace NZyrEngine
{
namespace
{
// A state change waiting for its boundary.
struct SDeferredChange
{
    // Identifies the record to the scheduler, since its place in the list shifts as others come
    // and go.
    u32 id;
    u32 group;
    u32 state;
    // Set when the change must no longer apply. The record stays until its id falls due and is
    // then removed without touching the state.
    u8 superseded;
};

// Everything the director shares between its static methods. A non-null singleton means the engine
// runs; Play refuses without it.
struct SDirector
{
    void* singleton = nullptr; // the director's block in the default pool, while the engine runs
    f32 lookAheadScale = 1.0f;
    CAuMusicScheduler* plays = nullptr; // newest first
    // Newest first; ExecuteDeferred relies on this order to tell which changes are older.
    CAuArray<SDeferredChange> deferred{4};
    u32 nextRecord = 1;
};

SDirector& Director()
{
    static SDirector director;
    return director;
}

u32 FramesPerBuffer()
{
    const u32 frames = AuEngine().samplesPerFrame;
    return frames ? frames : 1024;
}

// Frees the plays that have ended.
void Reap()
{
    SDirector& director = Director();
    // Walks the links rather than the plays: after an unlink, the same link already points at the
    // following play, so it is not moved on.
    for (CAuMusicScheduler** link = &director.plays; *link;)
    {
        CAuMusicScheduler* play = *link;
        if (play->Finished())
        {
            *link = play->next;
            // Must come before the delete, because the entry is found by the play's id.
            if (play->CallbackFlags() & kAuPostFlagMusicPosition)
                AuMusicPositions().Remove(play->PlayingId());
            AuDelete(play);
        }
        else
        {
            link = &play->next;
        }
    }
}
} // namespace

f32 AuMusicEngineLookAheadScale() { return Director().lookAheadScale; }

// A non-zero flag ends the director. Otherwise each play is run for one buffer, and the finished
// ones are freed only after the walk, which still needs their next pointers.
void CAuMusicDirector::OnAudioFrame(u32 flag)
{
    if (flag != 0)
    {
        Term();
        return;
    }
    const u32 frames = FramesPerBuffer();
    for (CAuMusicScheduler* play = Director().plays; play; play = play->next)
    {
        // The position the game may read, as the frame begins.
        AuMusicPositionInfo position{};
        if ((play->CallbackFlags() & kAuPostFlagMusicPosition) && play->GetPositionInfo(&position) == kAuSuccess)
            AuMusicPositions().Update(play->PlayingId(), position);
        play->Execute(frames);
    }
    Reap();
}

// Picks the play whose boundary for the group comes soonest and schedules the change on it. True
// means the change waits for ExecuteDeferred; false leaves it to apply now.
bool CAuMusicDirector::OnStateChange(u32 group, u32 state)
{
    SDirector& director = Director();
    CAuMusicScheduler* chosen = nullptr;
    i64 best = 0;
    for (CAuMusicScheduler* play = director.plays; play; play = play->next)
    {
        if (play->Finished() || play->Paused())
            continue;
        const i64 delay = play->StateSyncDelay(group);
        // The strict comparison keeps the first play found on a tie, which is the newest.
        if (!chosen || delay < best)
        {
            chosen = play;
            best = delay;
        }
    }
    // Only a boundary more than one buffer away is worth waiting for: with 1024 frames, a delay of
    // 1024 applies now and 1025 is deferred.
    if (!chosen || best - static_cast<i64>(FramesPerBuffer()) <= 0)
        return false;
    SDeferredChange* record = director.deferred.InsertAt(0);
    if (!record)
    {
        // No room to wait: the change applies now and the older waiting ones of the group are dropped.
        for (SDeferredChange& older : director.deferred)
            if (older.group == group)
                older.superseded = 1;
        return false;
    }
    *record = SDeferredChange{director.nextRecord++, group, state, 0};
    // The boundary is given on the chosen play's own clock, as its current time plus the delay.
    if (chosen->ScheduleStateChange(record->id, chosen->Time() + best) != kAuSuccess)
    {
        // No scheduler will ever name this record, so it would stay in the list for good.
        director.deferred.RemoveAt(0);
        return false;
    }
    return true;
}

// Applies the waiting change with this id, if it is still listed, and removes its record either
// way. An unknown id does nothing.
void CAuMusicDirector::ExecuteDeferred(u32 id)
{
    SDirector& director = Director();
    for (u32 i = 0; i < director.deferred.Count(); ++i)
    {
        if (director.deferred[i].id != id)
            continue;
        // Copied, because the removal shifts the list under any reference into it.
        const SDeferredChange change = director.deferred[i];
        director.deferred.RemoveAt(i);
        if (change.superseded)
            return;
        // The older waiting changes of the group (later in the list) will not apply.
        for (u32 k = i; k < director.deferred.Count(); ++k)
            if (director.deferred[k].group == change.group)
                director.deferred[k].superseded = 1;
        if (g_auStateManager)
            g_auStateManager->SetState(change.group, change.state, false, true);
        return;
    }
}

u32 CAuMusicDirector::DeferredCount() { return Director().deferred.Count(); }

// The node must be a music node, since it is cast without a check; a playing id of 0 is refused.
AuResult CAuMusicDirector::Play(CAuHierarchyNode* node, const AuPlayRequest& request)
{
    SDirector& director = Director();
    if (!director.singleton || !node || request.playingId == 0)
        return kAuFail;
    CAuMusicScheduler* play =
        CAuMusicScheduler::Create(static_cast<CAuMusicNodeBase*>(node), request.gameObject, request.playingId,
                                  {request.transition.timeMs, static_cast<i32>(request.transition.curve), 0});
    if (!play)
        return kAuFail;
    // Added at the head, which keeps the list newest first.
    play->next = director.plays;
    director.plays = play;
    // Without room for its entry the play goes on without position reports.
    if ((play->CallbackFlags() & kAuPostFlagMusicPosition) && AuMusicPositions().Add(play->PlayingId()) != kAuSuccess)
        play->ClearPositionFlag();
    return kAuSuccess;
}

// Reaches the plays started on this very node, not those that merely contain it. A null game
// object or a playing id of 0 matches any.
void CAuMusicDirector::ApplyAction(CAuHierarchyNode* node, const AuActionParams& params)
{
    for (CAuMusicScheduler* play = Director().plays; play; play = play->next)
    {
        if (play->Node() != node || play->Finished())
            continue;
        if (params.gameObject && params.gameObject != play->GameObject())
            continue;
        if (params.playingId && params.playingId != play->PlayingId())
            continue;
        switch (params.kind)
        {
        case AuNodeAction_Stop:
            // A negative time becomes 0 first; the cast alone would turn it into an enormous fade.
            play->Stop(params.fade.timeMs > 0 ? static_cast<u32>(params.fade.timeMs) : 0u, params.fade.curve);
            break;
        case AuNodeAction_Pause:
            play->Pause({params.fade.timeMs, static_cast<i32>(params.fade.curve), 0});
            break;
        case AuNodeAction_Resume:
            play->Resume(params.active, {params.fade.timeMs, static_cast<i32>(params.fade.curve), 0});
            break;
        case AuNodeAction_Seek:
            // Seeks on a playlist are ignored. The break leaves only the switch, so the walk goes
            // on.
            if (node->Category() == AuNodeCategory_MusicPlaylist)
                break;
            if (params.seekRelative)
                play->SeekToPercent(params.seekValue, params.seekSnap);
            else
                play->SeekToTime(params.seekValue, params.seekSnap);
            break;
        default:
            break;
        }
    }
    // An action may have finished a play; it is freed here because the loop above still needed its
    // next pointer.
    Reap();
}

void CAuMusicDirector::Term()
{
    SDirector& director = Director();
    while (CAuMusicScheduler* play = director.plays)
    {
        // Taken off the list before it is stopped, so that nothing run by the stop finds it there.
        director.plays = play->next;
        play->Stop();
        AuDelete(play);
    }
    director.deferred.Term();
    AuMusicPositions().Clear();
    if (director.singleton)
    {
        AU::MemoryMgr::Free(AuDefaultPool(), director.singleton);
        director.singleton = nullptr;
    }
    // Detaches the bank reader and the state hook, so that neither leads back into an ended music
    // engine.
    AuSetHierarchyExtensionReader(nullptr);
    if (g_auStateManager)
        g_auStateManager->SetStateChangeHook(nullptr);
    director.lookAheadScale = 1.0f;
}

// Includes plays that have finished but have not been reaped yet.
u32 CAuMusicDirector::PlayCount()
{
    u32 count = 0;
    for (CAuMusicScheduler* play = Director().plays; play; play = play->next)
        ++count;
    return count;
}

AuResult CAuMusicNodeBase::Play(AuPlayRequest& request) { return CAuMusicDirector::Play(this, request); }

void CAuMusicNodeBase::ExecuteAction(const AuActionParams& params) { CAuMusicDirector::ApplyAction(this, params); }

namespace AU::MusicEngine
{
AuResult GetPlayingSegmentInfo(u32 playingId, AuMusicPositionInfo* info, i64* stamp)
{
    return info ? AuMusicPositions().Get(playingId, info, stamp) : kAuInvalidParameter;
}

void FillDefaultSettings(AuMusicEngineSettings* settings)
{
    if (settings)
        settings->lookAheadScale = 1.0f;
}

// A second call succeeds without taking the new settings. The allocation comes before any
// registration, so a failure leaves no callback, hook or reader behind.
AuResult Init(const AuMusicEngineSettings* settings)
{
    SDirector& director = Director();
    if (director.singleton)
        return kAuSuccess;
    // Only the address counts: the one byte marks the engine as running.
    director.singleton = AU::MemoryMgr::Malloc(AuDefaultPool(), 1);
    if (!director.singleton)
        return kAuFail;
    director.lookAheadScale = settings ? settings->lookAheadScale : 1.0f;
    director.plays = nullptr;
    AU::SoundEngine::RegisterGlobalCallback(&CAuMusicDirector::OnAudioFrame);
    if (g_auStateManager)
        g_auStateManager->SetStateChangeHook(&CAuMusicDirector::OnStateChange);
    AuSetHierarchyExtensionReader(&AuReadMusicItem);
    return kAuSuccess;
}

void Term()
{
    if (!Director().singleton)
        return;
    // The callback goes first, so that no later frame is handed to a director whose plays are
    // gone.
    AU::SoundEngine::UnregisterGlobalCallback(&CAuMusicDirector::OnAudioFrame);
    CAuMusicDirector::Term();
}

bool IsActive() { return Director().singleton != nullptr; }
} // namespace AU::MusicEngine
} // namespace NZyrEngine
