/*
 * Turns recorded frames into the numbers behind the viewer's input display and performance panel.
 * CollectOverlayFrames reads the current clip's frames around a time window into plain records;
 * other functions reduce such a list to button runs, a stick position, peaks or bandwidth rates.
 * Those that work with time rely on the list being in time order. The category table, the toggles
 * and GetPlotValue share one index, so their orders have to change together.
 */
#include "game/qorvale/replay/replay_overlays.h"

#include "game/qorvale/replay/replay_viewer.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// The six bits together make up kReplayPlayerInputMask (0x3F), and the lanes lie 14 px apart.
constexpr SQorInputLane kLanes[kQorInputLaneCount] = {
    {0x08, 5.0f, 0xFF5050, "charge"}, {0x10, 19.0f, 0xCCCCFF, "shield"}, {0x04, 33.0f, 0xF2BE33, "shoot"},
    {0x02, 47.0f, 0x99CC99, "grab"},  {0x01, 61.0f, 0x345959, "jump"},   {0x20, 75.0f, 0x00CCCC, "power"},
};
constexpr f32 kHalfSpan = 1.5f;
} // namespace

const SQorInputLane& GetInputLane(u64 index)
{
    return kLanes[index < kQorInputLaneCount ? index : kQorInputLaneCount - 1];
}

std::vector<std::pair<f32, f32>> BuildButtonIntervals(const std::vector<SQorOverlayFrame>& frames, u16 bit)
{
    // With the bit set at 1.0 and 1.1 s and clear at 1.2 s, start stays 1.0 until the clear frame
    // closes the run as [1.0, 1.2].
    std::vector<std::pair<f32, f32>> intervals;
    bool open = false;
    f32 start = 0.0f;
    for (const SQorOverlayFrame& frame : frames)
    {
        const bool set = (frame.bits & bit) != 0;
        if (set && !open)
        {
            open = true;
            start = frame.time;
        }
        else if (!set && open)
        {
            open = false;
            intervals.emplace_back(start, frame.time);
        }
    }
    if (open && !frames.empty() && frames.back().time > start)
        intervals.emplace_back(start, frames.back().time);
    return intervals;
}

f32 MapLaneX(f32 time, f32 now, f32 width)
{
    // Times outside the window stick to its edges. With now = 10 and width = 304, 8.5 s maps to 4,
    // 10 s to 154 and 11.5 s to 304.
    const f32 clipped = std::clamp(time, now - kHalfSpan, now + kHalfSpan);
    return 4.0f + (clipped - (now - kHalfSpan)) / (2.0f * kHalfSpan) * (width - 4.0f);
}

f32 ClampPlotRange(f32 milliseconds)
{
    // Rounding comes first: 16.6 gives 17, while 0.2 rounds to 0 and is raised to 1.
    return std::clamp(std::round(milliseconds), 1.0f, 99.0f);
}

f32 ClampPlotWindow(f32 seconds)
{
    return std::clamp(seconds, 0.1f, 6.0f);
}

SQorPlotToggles::SQorPlotToggles()
{
    for (bool& b : on)
        b = true;
}

void SQorPlotToggles::Click(u64 first, u64 count, u64 index, bool control, bool shift)
{
    if (first + count > kTotal || index < first || index >= first + count)
        return;
    const bool state = !on[index];
    if (control)
        for (u64 i = first; i < first + count; ++i)
            on[i] = state;
    else if (shift)
    {
        // The clicked box ends up on even if it was on before, so a repeated shift-click changes
        // nothing.
        for (u64 i = first; i < first + count; ++i)
            on[i] = false;
        on[index] = true;
    }
    else
        on[index] = state;
}

u64 CollectOverlayFrames(const CQorViewer& viewer, f32 from, f32 to, std::vector<SQorOverlayFrame>* out)
{
    const std::vector<u64>& frames = viewer.GetClipFrames();
    if (frames.empty())
        return 0;
    // The frame before from: the viewer's time index finds it; its place in the clip's ordered offsets follows.
    const i64 before = viewer.FindFrame(from, true, false);
    u64 position = 0;
    if (before >= 0)
    {
        const auto found = std::lower_bound(frames.begin(), frames.end(), static_cast<u64>(before));
        position = static_cast<u64>(found - frames.begin());
        // An offset past the clip's last frame falls back to the start of the clip, as does a
        // search that found no frame.
        if (position >= frames.size())
            position = 0;
    }
    const i64 focus = viewer.focusPlayer;
    u64 added = 0;
    for (; position < frames.size(); ++position)
    {
        SQorReplayFrameView view;
        if (!viewer.GetRecording().ReadFrame(frames[position], &view))
            continue;
        SQorOverlayFrame frame;
        frame.time = view.header.time;
        // Without a focused player in 0..7 the bits are 0 and the stick keeps its zero default;
        // the statistics are collected all the same.
        frame.bits = focus >= 0 && focus < 8 ? view.players[focus].bits : 0;
        if (focus >= 0 && focus < 8)
        {
            frame.stick[0] = view.players[focus].stick[0];
            frame.stick[1] = view.players[focus].stick[1];
        }
        frame.stats = view.header.stats;
        out->push_back(frame);
        ++added;
        // The first frame after the window ends the walk.
        if (frame.time > to)
            break;
    }
    return added;
}

// Each figure is folded on its own, so the peaks can come from different frames; no frames give
// zeros.
SQorFrameStats FoldPeaks(const std::vector<SQorOverlayFrame>& frames)
{
    SQorFrameStats peaks = {};
    for (const SQorOverlayFrame& frame : frames)
    {
        peaks.local = std::max(peaks.local, frame.stats.local);
        peaks.managed = std::max(peaks.managed, frame.stats.managed);
        peaks.updated = std::max(peaks.updated, frame.stats.updated);
        for (u64 i = 0; i < 12; ++i)
            peaks.timings[i] = std::max(peaks.timings[i], frame.stats.timings[i]);
        for (u64 i = 0; i < 8; ++i)
            peaks.traffic[i] = std::max(peaks.traffic[i], frame.stats.traffic[i]);
    }
    return peaks;
}

void ComputeWindowRates(const std::vector<SQorOverlayFrame>& frames, u64 (&rates)[8])
{
    for (u64& rate : rates)
        rate = 0;
    if (frames.size() < 2)
        return;
    const f64 span = static_cast<f64>(frames.back().time) - static_cast<f64>(frames.front().time);
    // Written as a negation so that a NaN span is refused too.
    if (!(span > 1.0 / 4194304.0))
        return;
    for (u64 i = 0; i < 8; ++i)
    {
        f64 bytes = 0.0;
        for (const SQorOverlayFrame& frame : frames)
            bytes += frame.stats.traffic[i];
        // The factor 0.008 turns bytes into kilobits (8 / 1000): 125000 bytes over 2 s give 500.
        rates[i] = static_cast<u64>(std::llround(bytes * 0.008 / span));
    }
}

void SelectRates(bool fullRound, const u64 (&clipRates)[8], const std::vector<SQorOverlayFrame>& frames,
                 u64 (&rates)[8])
{
    if (fullRound)
    {
        for (u64 i = 0; i < 8; ++i)
            rates[i] = clipRates[i];
        return;
    }
    ComputeWindowRates(frames, rates);
}

void InterpolateStick(const std::vector<SQorOverlayFrame>& frames, f32 time, f32* horizontal, f32* vertical)
{
    *horizontal = 0.0f;
    *vertical = 0.0f;
    if (frames.empty())
        return;
    const auto later = std::find_if(frames.begin(), frames.end(), [&](const SQorOverlayFrame& f) { return f.time >= time; });
    const SQorOverlayFrame& b = later != frames.end() ? *later : frames.back();
    // At either end there is no pair to blend, so a is b, t stays 1 and the end frame's value is
    // used as it is.
    const SQorOverlayFrame& a = later != frames.end() && later != frames.begin() ? *(later - 1) : b;
    f32 t = 1.0f;
    if (b.time - a.time >= 1.0f / 8388608.0f)
        t = std::clamp((time - a.time) / (b.time - a.time), 0.0f, 1.0f);
    // Halfway between stick bytes 0 and 127 this gives 63.5 / 127 = 0.5.
    const auto mix = [t](i8 x, i8 y) { return (static_cast<f32>(x) + (static_cast<f32>(y) - static_cast<f32>(x)) * t) / 127.0f; };
    *vertical = mix(a.stick[0], b.stick[0]);
    *horizontal = mix(a.stick[1], b.stick[1]);
}

namespace
{
// Entries 11 and 13 stand for timings 8 and 10, which CaptureFrame writes as 0; they are hidden,
// as is the first Sent and Rcvd pair.
constexpr SQorPlotCategory kPlotCategories[SQorPlotToggles::kTotal] = {
    {"Local", 0x0094FF, false},        {"Managed", 0xFFFFFF, false},      {"Updated", 0xFF5050, false},
    {"CPU", 0xFFFFFF, false},          {"SimC", 0xCFCF30, false},         {"SimS", 0x606030, false},
    {"Game", 0x99CC99, false},         {"Render", 0x0094FF, false},       {"Core", 0xF2BE33, false},
    {"Audio", 0x9F20FF, false},        {"SerDel", 0xFF8080, false},       {"Reserved", 0, true},
    {"Net", 0xFF2020, false},          {"Reserved", 0, true},             {"NetEvt", 0x9999FF, false},
    {"Sent", 0, true},                 {"Rcvd", 0, true},                 {"Sent", 0xCCCCFF, false},
    {"Rcvd", 0x9999FF, false},         {"Reliable Sent", 0x99CC99, false}, {"Reliable Rcvd", 0x0094FF, false},
    {"Mailbox Sent", 0xF2BE33, false}, {"Mailbox Rcvd", 0x9F20FF, false},
};
} // namespace

const SQorPlotCategory& GetPlotCategory(u64 index)
{
    return kPlotCategories[index < SQorPlotToggles::kTotal ? index : 0];
}

u32 GetPlotValue(const SQorFrameStats& stats, u64 index)
{
    if (index < SQorPlotToggles::kTimings)
        return index == 0 ? stats.local : (index == 1 ? stats.managed : stats.updated);
    // Index 14 reads timings[11] and index 22 reads traffic[7].
    if (index < SQorPlotToggles::kBandwidth)
        return stats.timings[index - SQorPlotToggles::kTimings];
    return index < SQorPlotToggles::kTotal ? stats.traffic[index - SQorPlotToggles::kBandwidth] : 0;
}
} // namespace NZyrEngine
