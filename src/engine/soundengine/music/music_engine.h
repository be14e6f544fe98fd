#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/music/music_positions.h"

namespace NZyrEngine
{
class CAuGameObject;
class CAuHierarchyNode;
class CAuMusicScheduler;
struct AuActionParams;
struct AuPlayRequest;

// Settings of the music engine.
struct AuMusicEngineSettings
{
    f32 lookAheadScale = 1.0f; // factor on every track's look-ahead time
};

// The look-ahead scale the engine started with (1 before it starts).
f32 AuMusicEngineLookAheadScale();

// The music director: the top-level music plays, each with its scheduler, advanced once per audio frame by the
// sound engine's global callback; state changes that music defers to a musical boundary; the actions that reach
// music nodes. Audio thread, under the engine's global lock.
class CAuMusicDirector
{
public:
    // The global callback: flag 0 advances every top-level play by one frame; flag 1 (the engine's end) ends the
    // director without advancing anything.
    static void OnAudioFrame(u32 flag);
    // The state manager's hook: true when a playing segment wants the change of group at a later boundary (it is
    // then applied there); false to apply it now.
    static bool OnStateChange(u32 group, u32 state);
    // Starts a top-level play of a music node for a request: 1, or 2 (no playing id, nothing to play, no memory).
    static AuResult Play(CAuHierarchyNode* node, const AuPlayRequest& request);
    // Stop, pause, resume and seek of the plays of node on a game object and playing id (null and 0: any).
    static void ApplyAction(CAuHierarchyNode* node, const AuActionParams& params);
    // Stops every play at once, applies the pending state changes and frees everything.
    static void Term();
    // Top-level plays running.
    static u32 PlayCount();
    // Deferred state changes waiting for their boundary.
    static u32 DeferredCount();
    // Called by a scheduler when its deferred change comes due (or the scheduler goes): applies it unless a newer
    // change of the group superseded it.
    static void ExecuteDeferred(u32 record);
};

namespace AU::MusicEngine
{
// Fills settings with the defaults.
void FillDefaultSettings(AuMusicEngineSettings* settings);
// Starts the music engine after the sound engine (settings null: the defaults): registers the director's global
// callback, the state-change hook and the bank reader of music items. A second call changes nothing. 1, or 2 when
// the director cannot be made.
AuResult Init(const AuMusicEngineSettings* settings);
// Ends the music engine before the sound engine ends (it also ends with the sound engine's last global callback):
// every play stops and the hooks are removed.
void Term();
// Whether the music engine runs.
bool IsActive();
// The latest position of a music event posted with kAuPostFlagMusicPosition (any thread): 1 with the position and
// the performance-counter time it was taken at (stamp may be null), 2 for a playing id without one, 31 for null.
AuResult GetPlayingSegmentInfo(u32 playingId, AuMusicPositionInfo* info, i64* stamp);
} // namespace AU::MusicEngine
} // namespace NZyrEngine
