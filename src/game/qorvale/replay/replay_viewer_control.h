// The replay viewer as the lobby screen's scripts drive it: transport, display switches and camera.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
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

    // The flag word (the bits above), read and written by the natives.
    virtual u32 GetFlags() = 0;
    virtual void SetFlags(u32 flags) = 0;
    // Playback speed (1 normal).
    virtual f32 GetPlaybackSpeed() = 0;
    virtual void SetPlaybackSpeed(f32 speed) = 0;
    // The paths range (seconds before and after the shown time; the natives set both to one value and read the
    // first).
    virtual f32 GetPathsRange() = 0;
    virtual void SetPathsRange(f32 seconds) = 0;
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
} // namespace NZyrEngine
