// The course of a front-end stage with a screen of its own (the credits, the lab): load the screen's content once
// the screen has faded out, run the scene and fade it in once "ready_delay" seconds have run, leave on the
// screen's "command_back" (fade-out, end cue), unload, and report finished. The scene itself (physics, entities,
// the camera) and the fader and sound player are reached through a host; the screen's values through the front
// end's screen values.
#pragma once

#include "base/types.h"

#include <string>

namespace NZyrEngine
{
class CQorScreenValues;

// What a stage drives.
class IQorStageHost
{
public:
    virtual ~IQorStageHost() = default;
    // True while the UI fader waits (the screen is faded out).
    virtual bool IsFaderWaiting() = 0;
    virtual void FadeIn() = 0;
    virtual void FadeOut() = 0;
    // Posts the sound at "<event>|sound" of the client configuration.
    virtual void PostSound(const char* event) = 0;
    // Stops the menu's background replay.
    virtual void StopMenuReplay() = 0;
    // Queues the stage's script to run.
    virtual void QueueScript() = 0;
    // True while the stage's script is suspended in an unfinished run (nothing may happen this frame).
    virtual bool IsScriptBlocked() { return false; }
    // Applies the level's render settings and ambience.
    virtual void ApplyLevelSettings() = 0;
    // True when the running time may count toward "ready_delay" (the lab waits for all its forms).
    virtual bool IsReadyToCount() { return true; }
    // After the fade-in of the frame that passed "ready_delay".
    virtual void OnReady() {}
    // One simulation step of the scene (camera input, entities, physics, post update), seconds.
    virtual void StepScene(f32 seconds) = 0;
    // The end-of-frame step of the scene (the camera's view, post jobs, HUD), seconds.
    virtual void SyncScene(f32 seconds) = 0;
};

class CQorStageFlow
{
public:
    enum EState : i32
    {
        kStarting = 0,
        kEnding = 1,    // fade-out started
        kUnloading = 2, // "unload_scheduled" set; the script clears it when done
        kRunning = 3,
        kFinished = 4,
    };

    // screens and host are not owned; screen is the stage's screen ("credits", "lab"), whose cues are
    // "events|<cueGroup>|begin" and "events|<cueGroup>|end".
    CQorStageFlow(CQorScreenValues* screens, IQorStageHost* host, const char* screen, const char* cueGroup);

    // The front end's menu update (while not finished).
    void UpdateFrontEnd();
    // The middle processing step: the frame time, and the scene's step while running.
    void ProcessMiddle(f32 seconds);
    // The end-of-frame step (running only).
    void FrameSync();
    // Leaving the activities, signing out: straight to unloading (no end cue) when the screen exists.
    void Abort();

    i32 GetState() const { return m_state; }
    f32 GetElapsed() const { return m_elapsed; }
    bool IsFinished() const { return m_state == kFinished; }

private:
    void UpdateRunning();
    void End();
    bool HasScreen() const;

    CQorScreenValues* m_screens;
    IQorStageHost* m_host;
    std::string m_screen;
    std::string m_beginCue;
    std::string m_endCue;
    i32 m_state = kStarting;
    f32 m_frameTime = 0.0f;
    f32 m_elapsed = 0.0f;
    bool m_loadRequested = false;
};

// The orbiting camera's pose as the "credits_camera" native hands it to scripts: "p[0..2]" the position and
// "r", "u", "f" the right, up and forward axes (the rotated X, Y and Z of the unit quaternion q = x, y, z, w).
struct SQorCreditsCameraPose
{
    f32 p[3];
    f32 r[3];
    f32 u[3];
    f32 f[3];
};
SQorCreditsCameraPose MakeCreditsCameraPose(const f32 position[3], const f32 q[4]);
// The running credits' camera for the "credits_camera" native; null when there are no credits. The credits set it
// each frame and clear it when they go.
const SQorCreditsCameraPose* GetCreditsCameraPose();
void SetCreditsCameraPose(const SQorCreditsCameraPose* pose);
} // namespace NZyrEngine
