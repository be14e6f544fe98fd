// What the lobby natives need of the lobby screen and of the replay viewer it shows. The lobby screen and the
// viewer implement these and publish the screen while it is shown; with none published the natives give their
// neutral results.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CNSLobby;

// The replay viewer's transport, display switches and camera as the scripts drive them.
class IQorReplayViewerControl
{
public:
    // Bits of the flag word.
    static constexpr u32 kPlaying = 1u << 2;
    static constexpr u32 kReversed = 1u << 3;
    static constexpr u32 kSmartTags = 1u << 5;
    static constexpr u32 kEffects = 1u << 6;
    static constexpr u32 kInput = 1u << 7;
    static constexpr u32 kScrubbing = 1u << 8;
    static constexpr u32 kRawFrames = 1u << 9;
    static constexpr u32 kPaths = 1u << 10;
    static constexpr u32 kPerformance = 1u << 11;
    static constexpr u32 kFreeCamera = 1u << 13;
    // Bits of the camera's flag word.
    static constexpr u32 kCameraFollowing = 1u << 2;

    // The flag word, read and written by the natives.
    virtual u32& Flags() = 0;
    // Playback speed (1 normal).
    virtual f32& PlaybackSpeed() = 0;
    // The two values of the paths range (set together).
    virtual f32* PathsRange() = 0;
    // Selects the clip to load and show; the viewer loads it.
    virtual void SelectClip(i64 index) = 0;
    // True while nothing loads, the loaded clip is the one shown, the viewer is ready (state 5) and it shows the
    // selected clip.
    virtual bool IsAvailable() = 0;
    // Start and end time of the selected clip (seconds).
    virtual f32 GetClipStartTime() = 0;
    virtual f32 GetClipEndTime() = 0;
    // Where a scrub goes (seconds).
    virtual void SetScrubTarget(f32 seconds) = 0;
    virtual void SetFocusedPlayer(i64 lobbySlot) = 0;
    // The camera's flag word and the entity it follows (-1 none).
    virtual u32 GetCameraFlags() = 0;
    virtual i64 GetFollowedEntity() = 0;
    // The four camera settings: 0 free, 1 follow the focused player, 2 and 3 the viewer's other two.
    virtual void SetCameraMode(u32 mode) = 0;

protected:
    ~IQorReplayViewerControl() = default;
};

// The lobby screen as the lobby natives see it.
class IQorLobbyScreenView
{
public:
    // The muted flag of a lobby slot (0-7).
    virtual bool IsMuted(u32 lobbySlot) = 0;
    virtual void SetMuted(u32 lobbySlot, bool muted) = 0;
    // The lobby slot recorded for local user number i of the front end; -1 when none.
    virtual i64 GetLocalUserLobbySlot(u64 i) = 0;
    // The private-match settings changed: the screen applies them.
    virtual void ApplyPrivateSettings() = 0;
    // The platform shows the profile card of the entrant of a lobby slot.
    virtual void ShowProfileCard(u64 lobbySlot) = 0;
    // Opens the platform's invitation dialog for the user of a platform user index.
    virtual void OpenInvitations(u32 platformUserIndex) = 0;
    // The replay viewer the screen shows; null when none is open.
    virtual IQorReplayViewerControl* GetViewer() = 0;

protected:
    ~IQorLobbyScreenView() = default;
};

// Publishes the lobby screen while it is shown (null: none).
void SetQorLobbyScreenView(IQorLobbyScreenView* view);
IQorLobbyScreenView* GetQorLobbyScreenView();

// A lobby is a deathmatch lobby when the symbol of its lobby setting "gametype" (the session's cached setting when
// the lobby settings lack it) is "deathmatch".
bool IsDeathmatchLobby(const CNSLobby& lobby);
} // namespace NZyrEngine
