/*
 * Takes a stage through starting, running, ending, unloading and finished. UpdateFrontEnd makes
 * the state changes, ProcessMiddle records the frame time and steps the scene, and FrameSync syncs
 * the scene with that same time. Loading and unloading are requested through flags in the screen's
 * values, and the host queues the script that handles them. The end of the code holds the credits
 * camera's shared pose and its construction from a quaternion.
 */
#include "game/qorvale/frontend/stage_flow.h"

#include "game/qorvale/frontend/chooser_ring.h"

#include "game/qorvale/frontend/screen_values.h"
#include "json/json.h"

namespace NZyrEngine
{
namespace
{
f32 ReadReal(CQorScreenValues* screens, const char* screen, const char* key)
{
    return ReadJsonNumber(screens->Find(screen), key);
}
} // namespace

// A cueGroup of "credits" gives the cue keys "events|credits|begin" and "events|credits|end".
CQorStageFlow::CQorStageFlow(CQorScreenValues* screens, IQorStageHost* host, const char* screen, const char* cueGroup)
    : m_screens(screens), m_host(host), m_screen(screen), m_beginCue(std::string("events|") + cueGroup + "|begin"),
      m_endCue(std::string("events|") + cueGroup + "|end")
{
}

bool CQorStageFlow::HasScreen() const
{
    return m_screens != nullptr && m_screens->Exists(m_screen.c_str());
}

void CQorStageFlow::UpdateFrontEnd()
{
    if (m_state == kFinished)
        return;
    if (m_state <= kUnloading && !m_host->IsFaderWaiting())
        return;
    if (!HasScreen())
        return;
    m_screens->Activate(m_screen.c_str());
    if (m_host->IsScriptBlocked())
        return;
    if (m_state == kStarting && !m_loadRequested)
    {
        m_loadRequested = true;
        m_host->StopMenuReplay();
        m_screens->SetBool(m_screen.c_str(), "load_scheduled", true);
        m_host->QueueScript();
        // Returning here leaves the queued script a chance to run before a later call moves on to
        // running.
        return;
    }
    if (m_state == kEnding)
    {
        m_state = kUnloading;
        // The flag must be raised before QueueScript, since a host without a script clears it
        // inside that call; raised afterwards, it would stay set and the flow would never finish.
        m_screens->SetBool(m_screen.c_str(), "unload_scheduled", true);
        m_host->QueueScript();
        return;
    }
    if (m_state == kUnloading)
    {
        if (!m_screens->GetBool(m_screen.c_str(), "unload_scheduled", false))
            m_state = kFinished;
        return;
    }
    // End sets kEnding, so both tests below fail and the unload request waits for a later call,
    // once the fader is waiting again.
    if (m_screens->TakeCommand(m_screen.c_str(), "command_back"))
        End();
    if (m_state == kStarting)
        m_state = kRunning;
    if (m_state == kRunning)
        UpdateRunning();
}

void CQorStageFlow::UpdateRunning()
{
    m_screens->Activate(m_screen.c_str());
    const f32 delay = ReadReal(m_screens, m_screen.c_str(), "ready_delay");
    if (!m_host->IsReadyToCount())
        return;
    const f32 before = m_elapsed;
    m_elapsed += m_frameTime;
    // True only in the step that crosses the delay. With a delay of 1.0 and frames of 0.4, the
    // time goes from 0.8 to 1.2 in the third step and fires; the fourth starts at 1.2 and does
    // not.
    if (before <= delay && m_elapsed > delay)
    {
        m_host->FadeIn();
        m_host->ApplyLevelSettings();
        m_host->PostSound(m_beginCue.c_str());
        m_host->OnReady();
    }
}

void CQorStageFlow::End()
{
    if (!HasScreen())
        return;
    m_host->FadeOut();
    m_state = kEnding;
    m_host->PostSound(m_endCue.c_str());
}

void CQorStageFlow::ProcessMiddle(f32 seconds)
{
    // Stored in every state, because UpdateRunning adds it to the elapsed time from its first
    // step.
    m_frameTime = seconds;
    if (m_state == kRunning && HasScreen())
        m_host->StepScene(seconds);
}

void CQorStageFlow::FrameSync()
{
    if (m_state == kRunning)
        m_host->SyncScene(m_frameTime);
}

void CQorStageFlow::Abort()
{
    if (!HasScreen())
        return;
    m_screens->Activate(m_screen.c_str());
    // Skips kEnding, and with it the fade-out and the end cue.
    m_state = kUnloading;
    m_screens->SetBool(m_screen.c_str(), "unload_scheduled", true);
    m_host->QueueScript();
}

namespace
{
const SQorCreditsCameraPose* g_creditsPose = nullptr;
} // namespace

const SQorCreditsCameraPose* GetCreditsCameraPose()
{
    return g_creditsPose;
}

void SetCreditsCameraPose(const SQorCreditsCameraPose* pose)
{
    // Only the pointer is kept, so the pose must outlive its registration; null withdraws it.
    g_creditsPose = pose;
}

SQorCreditsCameraPose MakeCreditsCameraPose(const f32 position[3], const f32 q[4])
{
    // q is ordered x, y, z, w and must have unit length, as nothing here normalises it. A quarter
    // turn about Y, (0, 0.7071, 0, 0.7071), gives about r = (0, 0, -1), u = (0, 1, 0) and f = (1,
    // 0, 0).
    const f32 x = q[0], y = q[1], z = q[2], w = q[3];
    SQorCreditsCameraPose pose;
    for (u64 i = 0; i < 3; ++i)
        pose.p[i] = position[i];
    // Columns of the rotation matrix: the images of X, Y and Z.
    pose.r[0] = 1.0f - 2.0f * (y * y + z * z);
    pose.r[1] = 2.0f * (x * y + w * z);
    pose.r[2] = 2.0f * (x * z - w * y);
    pose.u[0] = 2.0f * (x * y - w * z);
    pose.u[1] = 1.0f - 2.0f * (x * x + z * z);
    pose.u[2] = 2.0f * (y * z + w * x);
    pose.f[0] = 2.0f * (x * z + w * y);
    pose.f[1] = 2.0f * (y * z - w * x);
    pose.f[2] = 1.0f - 2.0f * (x * x + y * y);
    return pose;
}
} // namespace NZyrEngine
