// The viewer's transport controls without their drawing: what the transport panel and the viewer's input actions
// do to the viewer's playback fields each frame (play and stop, frame steps, direction, the seven speed steps, the
// player selector, EXIT), the clock text, the error panel's texts and the panels' slide.
#pragma once

#include "base/types.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
class CQorViewer;

// The viewer's input actions, by their index in the "input|viewer" table.
enum EQorViewerAction : u32
{
    kViewerFocusPlayerPrev = 0,
    kViewerFocusPlayerNext = 1,
    kViewerFocusPlayer1 = 2,
    kViewerTogglePlay = 10,
    kViewerFrameForward = 11,
    kViewerFrameBackwards = 12,
    kViewerDirection = 13,
    kViewerSpeedUp = 14,
    kViewerSpeedDown = 15,
    kViewerEpicCam = 16,
    kViewerRecordedCam = 17,
    kViewerFreeCam = 18,
    kViewerFreeCam1 = 19,
    kViewerPerformancePanel = 23,
    kViewerControlKey = 24,
    kViewerShiftKey = 25,
    kViewerActionCount = 26,
};
// The action's name in the "input|viewer" table ("FocusPlayerPrev" .. "ShiftKey"); "" beyond the table.
const char* GetViewerActionName(u32 action);

// The camera modes of the transport panel, in the order of its radio buttons.
enum EQorViewerCameraMode : i32
{
    kViewerCameraEpic = 0,
    kViewerCameraRecorded = 1,
    kViewerCameraFollow = 2,
    kViewerCameraFree = 3,
};
// The mode shown: Recorded while the recorded camera is on, else Epic while the camera orbits, else Free with a
// free pose, else Follow.
i32 GetViewerCameraMode(const CQorViewer& viewer);
// Puts the camera into mode (Free: freeIndex, 0 when it is not 0-3; Follow with input).
void ApplyViewerCameraMode(CQorViewer* viewer, i32 mode, i64 freeIndex);

// A step of a selector (speed, follow strength): its text (with its trailing space) and value.
struct SQorSelectorStep
{
    const char* text;
    f32 value;
};
// The Follow camera's strength steps.
using SQorFollowStep = SQorSelectorStep;
constexpr u64 kQorFollowStepCount = 5;
const SQorFollowStep& GetFollowStep(u64 index);
// The highest step whose value is at most strength (0 below all).
u64 FindFollowStep(f32 strength);

// One frame of transport input: actions pressed this frame, actions held 0.5 s or longer (a hold repeats every
// frame), and the panel's buttons.
struct SQorTransportInput
{
    u32 pressed = 0;
    u32 held = 0;
    bool playButton = false;
    bool stepBackButton = false;
    bool stepForwardButton = false;
    bool directionButton = false;
    bool exitButton = false;

    bool Pressed(u32 action) const { return (pressed & (1u << action)) != 0; }
    bool Held(u32 action) const { return (held & (1u << action)) != 0; }
};

// A held action repeats once it has been held this long (microseconds).
constexpr u64 kQorViewerHoldRepeatMicroseconds = 500000;

// The speed selector's steps.
using SQorSpeedStep = SQorSelectorStep;
constexpr u64 kQorSpeedStepCount = 7;
const SQorSpeedStep& GetSpeedStep(u64 index);
// The highest step whose value is at most speed (0 below all).
u64 FindSpeedStep(f32 speed);

// "mm:ss" of the time rounded up to a whole second (2.1 s is "00:03"); negative times read as 0.
std::string FormatClock(f32 seconds);
// The error panel's message of a failed load state (0-3; anything else the first).
const char* GetViewerErrorText(i32 loadState);

// One step of a critically damped spring towards target: offset x and velocity v over dt seconds with smoothing
// time smoothTime (stiffness 2 / smoothTime). A smoothing time of 2^-21 or less jumps to target with velocity 0;
// otherwise nothing moves for |dt| of 2^-21 or less or a negative smoothing time.
void SmoothCriticallyDamped(f32* x, f32* v, f32 target, f32 dt, f32 smoothTime);

// An entry of the player selector: a named player and its slot.
struct SQorPlayerEntry
{
    std::string name;
    u64 slot;
};

class CQorViewerTransport
{
public:
    // The player selector's entries of the current clip: every slot 0-7 with a name, in slot order, at most the
    // clip's player count (a count larger than the named list is cut to it).
    static std::vector<SQorPlayerEntry> BuildPlayerList(const CQorViewer& viewer);
    // The transport actions of the viewer's last action read.
    static SQorTransportInput ReadActions(const CQorViewer& viewer);
    // One frame of the transport: EXIT, the player selector, play/stop, frame steps while stopped, direction,
    // speed steps and the performance toggle. Nothing without a current clip.
    static void Step(CQorViewer* viewer, const SQorTransportInput& input);
};
} // namespace NZyrEngine
