/*
 * Turns key and button state into changes of a viewer's playback: focused player, play and reverse
 * flags, single steps while paused, and speed. ReadActions packs the actions into an
 * SQorTransportInput, the caller adds the button fields, and Step applies the result directly to
 * the viewer's fields. Around them, helpers map values to selector steps, translate camera modes
 * and format text for display. The damped smoothing stands apart and works on its arguments alone.
 */
#include "game/qorvale/replay/replay_viewer_transport.h"

#include "game/qorvale/replay/replay_viewer.h"

#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// Values must rise from first to last, here and in kFollowSteps, because FindSelectorStep keeps
// the last entry that is not above the value.
constexpr SQorSpeedStep kSpeedSteps[kQorSpeedStepCount] = {
    {"1/8 ", 0.125f}, {"1/4 ", 0.25f}, {"1/2 ", 0.5f}, {"1X ", 1.0f}, {"2X ", 2.0f}, {"4X ", 4.0f}, {"8X ", 8.0f},
};
constexpr SQorFollowStep kFollowSteps[kQorFollowStepCount] = {
    {"Off ", 0.0f}, {"Weak ", 0.01f}, {"Medium ", 0.05f}, {"Strong ", 0.09f}, {"Instant ", 0.3f},
};
// Indexed by action number, so the order must match the action constants.
constexpr const char* kActionNames[kViewerActionCount] = {
    "FocusPlayerPrev", "FocusPlayerNext", "FocusPlayer1", "FocusPlayer2", "FocusPlayer3",  "FocusPlayer4",
    "FocusPlayer5",    "FocusPlayer6",    "FocusPlayer7", "FocusPlayer8", "TogglePlay",    "FrameForward",
    "FrameBackwards",  "Direction",       "SpeedUp",      "SpeedDown",    "EpicCam",       "RecordedCam",
    "FreeCam",         "FreeCam1",        "FreeCam2",     "FreeCam3",     "FreeCam4",      "PerformancePanel",
    "ControlKey",      "ShiftKey",
};

// The highest step of steps whose value is at most value (0 below all).
template <u64 N> u64 FindSelectorStep(const SQorSelectorStep (&steps)[N], f32 value)
{
    // With kSpeedSteps, 3.0 passes the entries up to 2.0 and fails at 4.0, giving step 4. A NaN
    // passes none and gives 0.
    u64 step = 0;
    for (u64 i = 0; i < N; ++i)
        if (steps[i].value <= value)
            step = i;
    return step;
}

// The time of the recorded frame before (direction < 0) or after the current time, or the time itself when there is
// none.
f32 NeighbourFrameTime(const CQorViewer& viewer, f32 direction)
{
    const std::vector<u64>& frames = viewer.GetClipFrames();
    f32 best = viewer.currentTime;
    bool found = false;
    for (u64 offset : frames)
    {
        SQorReplayFrameView frame;
        if (!viewer.GetRecording().ReadFrame(offset, &frame))
            continue;
        const f32 t = frame.header.time;
        // Strict comparisons leave out the frame at the current time, which would otherwise hold
        // the viewer in place. The whole list is scanned for the nearest time, so the result does
        // not depend on frame order.
        if (direction < 0.0f && t < viewer.currentTime && (!found || t > best))
        {
            best = t;
            found = true;
        }
        if (direction > 0.0f && t > viewer.currentTime && (!found || t < best))
        {
            best = t;
            found = true;
        }
    }
    return best;
}
} // namespace

const SQorSpeedStep& GetSpeedStep(u64 index)
{
    return kSpeedSteps[index < kQorSpeedStepCount ? index : kQorSpeedStepCount - 1];
}

const SQorFollowStep& GetFollowStep(u64 index)
{
    return kFollowSteps[index < kQorFollowStepCount ? index : kQorFollowStepCount - 1];
}

u64 FindFollowStep(f32 strength)
{
    return FindSelectorStep(kFollowSteps, strength);
}

const char* GetViewerActionName(u32 action)
{
    return action < kViewerActionCount ? kActionNames[action] : "";
}

i32 GetViewerCameraMode(const CQorViewer& viewer)
{
    // The recorded flag is tested first because it overrides whatever mode bits the camera still
    // holds; orbit likewise wins over a free pose.
    if ((viewer.viewerFlags & CQorViewer::kRecordedCamera) != 0)
        return kViewerCameraRecorded;
    if ((viewer.camera.mode & SQorViewerCamera::kOrbit) != 0)
        return kViewerCameraEpic;
    if ((viewer.camera.mode & SQorViewerCamera::kFreePose) != 0)
        return kViewerCameraFree;
    return kViewerCameraFollow;
}

void ApplyViewerCameraMode(CQorViewer* viewer, i32 mode, i64 freeIndex)
{
    switch (mode)
    {
    case kViewerCameraEpic:
        viewer->SetEpicCamera();
        break;
    case kViewerCameraFree:
        // There are four free cameras, 0 to 3; any other index falls back to the first.
        viewer->SetFreeCamera(freeIndex >= 0 && freeIndex < 4 ? freeIndex : 0, false, true);
        break;
    case kViewerCameraRecorded:
        viewer->SetRecordedCamera();
        break;
    default:
        viewer->SetFollowCamera(true);
        break;
    }
}

SQorTransportInput CQorViewerTransport::ReadActions(const CQorViewer& viewer)
{
    SQorTransportInput input;
    for (u32 action = 0; action < kViewerActionCount; ++action)
    {
        // Each action owns the bit of its number, so a 32-bit word limits the count to 32 actions.
        if (viewer.WasActionPressed(action))
            input.pressed |= 1u << action;
        if (viewer.IsActionHeld(action))
            input.held |= 1u << action;
    }
    return input;
}

u64 FindSpeedStep(f32 speed)
{
    return FindSelectorStep(kSpeedSteps, speed);
}

std::string FormatClock(f32 seconds)
{
    // Rounds up to whole seconds, so 61.2 becomes 62 and prints as 01:02. Minutes do not roll over
    // into hours: 3600 prints as 60:00. Zero, negative and NaN input print as 00:00.
    const f64 whole = seconds > 0.0f ? std::ceil(static_cast<f64>(seconds)) : 0.0;
    const auto total = static_cast<unsigned long long>(whole);
    char text[32];
    std::snprintf(text, sizeof(text), "%02llu:%02llu", total / 60, total % 60);
    return text;
}

const char* GetViewerErrorText(i32 loadState)
{
    switch (loadState)
    {
    case 1:
        return "ERROR: Replay File Version Not Supported";
    case 2:
        return "ERROR: Clip Not Found";
    case 3:
        return "ERROR: Clip Data Invalid Or Empty";
    default:
        return "ERROR: Invalid Replay File";
    }
}

void SmoothCriticallyDamped(f32* x, f32* v, f32 target, f32 dt, f32 smoothTime)
{
    // A smoothing time this close to zero means jump to the target at once, and it must be caught
    // before the division below.
    if (std::fabs(smoothTime) <= 1.0f / 2097152.0f)
    {
        *v = 0.0f;
        *x = target;
        return;
    }
    if (std::fabs(dt) <= 1.0f / 2097152.0f || smoothTime < 0.0f)
        return;
    // Closed-form solution of a critically damped spring, so the length of dt does not make it
    // unstable. From x 0 and v 0 towards 1, with smoothTime 1 and dt 0.5, omega is 2, e is 2.718
    // and g is -1, which gives v 0.736 and x 0.264.
    const f32 omega = 2.0f / smoothTime;
    const f32 e = std::exp(omega * dt);
    const f32 g = ((*x - target) * omega + *v) * dt;
    *v = (*v - omega * g) / e;
    *x = (*x - target + g) / e + target;
}

std::vector<SQorPlayerEntry> CQorViewerTransport::BuildPlayerList(const CQorViewer& viewer)
{
    std::vector<SQorPlayerEntry> list;
    for (u64 slot = 0; slot < 8; ++slot)
    {
        char name[32];
        viewer.ReadPlayerName(viewer.currentClip, slot, name);
        if (name[0] != '\0')
            list.push_back({name, slot});
    }
    // The list is dense while slots may have holes: names in slots 0, 2 and 5 give entries 0 to 2,
    // hence the stored slot. A negative count leaves the list uncut.
    const i64 count = viewer.ReadPlayersCount(viewer.currentClip);
    if (count >= 0 && static_cast<u64>(count) < list.size())
        list.resize(static_cast<u64>(count));
    return list;
}

void CQorViewerTransport::Step(CQorViewer* viewer, const SQorTransportInput& input)
{
    if (viewer->currentClip == -1)
        return;
    if (input.exitButton)
    {
        viewer->loadState = CQorViewer::kReplayExit;
        return;
    }
    // The player selector.
    const std::vector<SQorPlayerEntry> players = BuildPlayerList(*viewer);
    const i64 count = static_cast<i64>(players.size());
    // Pulls the index back when the list has become shorter; an empty list gives -1, which ends in
    // no focus.
    i64 index = viewer->focusListIndex < count - 1 ? viewer->focusListIndex : count - 1;
    bool acted = false;
    // Relies on the eight FocusPlayer actions having consecutive numbers. The lowest pressed one
    // wins, and direct choice goes before next, next before previous.
    for (u32 n = 0; n < 8 && !acted; ++n)
        if (input.Pressed(kViewerFocusPlayer1 + n))
        {
            index = n;
            acted = true;
        }
    if (!acted && input.Pressed(kViewerFocusPlayerNext) && count > 0)
    {
        index = index + 1 < count ? index + 1 : 0;
        acted = true;
    }
    if (!acted && input.Pressed(kViewerFocusPlayerPrev) && count > 0)
    {
        index = index > 0 ? index - 1 : count - 1;
        acted = true;
    }
    if (acted)
        viewer->viewerFlags |= CQorViewer::kRecordedCamera;
    if (index >= 0 && index < count)
    {
        // Stored only when valid, so a key for an entry past the end clears focusPlayer but leaves
        // the remembered index for the next call.
        viewer->focusListIndex = index;
        viewer->focusPlayer = static_cast<i64>(players[static_cast<u64>(index)].slot);
    }
    else
        viewer->focusPlayer = -1;

    // Toggled before the paused test below, so a call that pauses can also step.
    if (input.playButton || input.Pressed(kViewerTogglePlay))
        viewer->viewerFlags ^= CQorViewer::kPlaying;
    const bool rawFrames = (viewer->viewerFlags & CQorViewer::kRawFrames) != 0;
    if ((viewer->viewerFlags & CQorViewer::kPlaying) == 0)
    {
        // Clip time for one step: speed 2 at a step rate of 30 moves 2/30 of a second. Back and
        // forward together cancel out.
        const f32 size = viewer->playSpeed / viewer->stepRate;
        f32 step = 0.0f;
        if (input.stepBackButton || input.Pressed(kViewerFrameBackwards) || input.Held(kViewerFrameBackwards))
            step -= size;
        if (input.stepForwardButton || input.Pressed(kViewerFrameForward) || input.Held(kViewerFrameForward))
            step += size;
        if (step != 0.0f)
        {
            // With raw frames only the sign of step counts, and the move goes to the neighbouring
            // recorded frame whatever its distance.
            const f32 target = rawFrames ? NeighbourFrameTime(*viewer, step) : viewer->currentTime + step;
            const f32 start = viewer->GetClipStart();
            const f32 end = viewer->GetClipEnd();
            viewer->currentTime = target < start ? start : (target > end ? end : target);
        }
    }
    if (input.directionButton || input.Pressed(kViewerDirection))
        viewer->viewerFlags ^= CQorViewer::kReverse;
    // The speed is snapped to the table on each call that gets this far, even with no key pressed:
    // 3.0 set elsewhere becomes 2.0. With raw frames the speed keys are ignored, but the snapping
    // still happens.
    u64 speed = FindSpeedStep(viewer->playSpeed);
    if (!rawFrames)
    {
        if (input.Pressed(kViewerSpeedUp) && speed + 1 < kQorSpeedStepCount)
            ++speed;
        if (input.Pressed(kViewerSpeedDown) && speed > 0)
            --speed;
    }
    viewer->playSpeed = kSpeedSteps[speed].value;
    if (input.Pressed(kViewerPerformancePanel))
        viewer->viewerFlags ^= CQorViewer::kPerformance;
}
} // namespace NZyrEngine
