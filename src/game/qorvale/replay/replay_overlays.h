// The viewer's analysis overlays without their drawing: the input display's button lanes (runs of a recorded input
// bit as time intervals, mapped onto the panel's width) and the performance panel's collection of frame headers
// around the current time, its window peaks, its axis bounds, its category toggles and its bandwidth averages.
#pragma once

#include "base/types.h"
#include "game/qorvale/replay/replay_format.h"
#include "game/qorvale/replay/replay_recording.h"

#include <vector>

namespace NZyrEngine
{
class CQorViewer;

// A lane of the input display: the player bit it shows, its top edge (px), colour (RGB) and label.
struct SQorInputLane
{
    u16 bit;
    f32 top;
    u32 colour;
    const char* label;
};
constexpr u64 kQorInputLaneCount = 6;
// The lanes top to bottom: charge, shield, shoot, grab, jump, power.
const SQorInputLane& GetInputLane(u64 index);

// A recorded frame as the overlays read it: its time, the focused player's bits and the frame statistics.
struct SQorOverlayFrame
{
    f32 time;
    u16 bits;
    // The focused player's stick bytes (first: vertical, up positive; second: horizontal), value / 127 in -1..1.
    i8 stick[2] = {};
    SQorFrameStats stats;
};
// The stick's horizontal and vertical values at time: interpolated linearly between the frames around it (the
// later alone when they lie closer than 2^-23 s), the nearest end outside them; (0, 0) without frames.
void InterpolateStick(const std::vector<SQorOverlayFrame>& frames, f32 time, f32* horizontal, f32* vertical);

// A category of the performance panel: its name and colour (RGB; hidden categories are never listed).
struct SQorPlotCategory
{
    const char* name;
    u32 colour;
    bool hidden;
};
// Category index (0-22, the toggles' order: 3 counts, 12 timings, 8 bandwidth counts).
const SQorPlotCategory& GetPlotCategory(u64 index);
// A category's value in a frame's statistics (bandwidth in bytes).
u32 GetPlotValue(const SQorFrameStats& stats, u64 index);

// The runs of frames with bit set as [first frame's time, time of the first frame without it]; a run still open at
// the last frame ends there, so a run that begins at the last frame has no length and is left out.
std::vector<std::pair<f32, f32>> BuildButtonIntervals(const std::vector<SQorOverlayFrame>& frames, u16 bit);
// The x of a time on the input display: the 3 s around now over [4, width].
f32 MapLaneX(f32 time, f32 now, f32 width);

// The axis bounds of the performance panel: the timing range in whole ms within [1, 99], the window within
// [0.1, 6.0] s.
f32 ClampPlotRange(f32 milliseconds);
f32 ClampPlotWindow(f32 seconds);

// The plotted categories: 3 counts, 12 timings, 8 bandwidth counts, in that order.
struct SQorPlotToggles
{
    static constexpr u64 kCounts = 0;
    static constexpr u64 kTimings = 3;
    static constexpr u64 kBandwidth = 15;
    static constexpr u64 kTotal = 23;
    bool on[kTotal];

    SQorPlotToggles();
    // A click on category index of the plot whose categories start at first (count of them): with control every
    // category of the plot takes the clicked box's new state, with shift only the clicked one stays on, else the
    // box toggles alone.
    void Click(u64 first, u64 count, u64 index, bool control, bool shift);
};

// The frames of the viewer's current clip from the one before from to the one after to (the clip's frames in
// order), the focused player's bits with each; appended to out. The number appended.
u64 CollectOverlayFrames(const CQorViewer& viewer, f32 from, f32 to, std::vector<SQorOverlayFrame>* out);
// The element-wise maxima of the frames' statistics.
SQorFrameStats FoldPeaks(const std::vector<SQorOverlayFrame>& frames);
// The eight bandwidth rates in kbit/s over the frames: round(bytes x 0.008 / span), 0 for a span of 2^-22 s or less.
void ComputeWindowRates(const std::vector<SQorOverlayFrame>& frames, u64 (&rates)[8]);
// The rates the panel shows: the whole clip's with "Full Round", else the window's.
void SelectRates(bool fullRound, const u64 (&clipRates)[8], const std::vector<SQorOverlayFrame>& frames,
                 u64 (&rates)[8]);
} // namespace NZyrEngine
