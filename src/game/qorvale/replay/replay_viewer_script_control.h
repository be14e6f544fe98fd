// The replay viewer as the lobby screen's scripts drive it: the natives' control interface over a CQorViewer.
// The flag word is the low 32 bits of the viewer's flags (the interface's bits are the viewer's own: playing,
// reversed, smart tags, effects, inputs, time set by a scrub, raw frames, paths, performance, and bit 13 the
// recorded camera that camera setting 0 selects). The camera settings map to the viewer's cameras: 0 the recorded
// camera, 1 following the focused player with input, 2 the orbiting camera with input, 3 the orbiting camera.
#pragma once

#include "game/qorvale/replay/replay_viewer_control.h"

namespace NZyrEngine
{
class CQorViewer;

class CQorViewerScriptControl final : public IQorReplayViewerControl
{
public:
    // viewer is not owned and must outlive the control (or be replaced with SetViewer first).
    explicit CQorViewerScriptControl(CQorViewer* viewer = nullptr) : m_viewer(viewer) {}
    void SetViewer(CQorViewer* viewer) { m_viewer = viewer; }
    CQorViewer* GetViewerObject() const { return m_viewer; }

    u32 GetFlags() override;
    void SetFlags(u32 flags) override;
    f32 GetPlaybackSpeed() override;
    void SetPlaybackSpeed(f32 speed) override;
    f32 GetPathsRange() override;
    void SetPathsRange(f32 seconds) override;
    // The viewer loads the selected clip in its updates.
    void SelectClip(i64 index) override;
    bool IsAvailable() override;
    // Start and end of the selected clip (seconds).
    f32 GetClipStartTime() override;
    f32 GetClipEndTime() override;
    // The viewer shows that time at its next update.
    void SetScrubTarget(f32 seconds) override;
    void SetFocusedPlayer(i64 lobbySlot) override;
    u32 GetCameraFlags() override;
    i64 GetFollowedEntity() override;
    void SetCameraMode(u32 mode) override;

private:
    CQorViewer* m_viewer;
};
} // namespace NZyrEngine
