// The viewer's panels drawn with the debug GUI over the rendered scene, its whole-screen presentation and its input
// actions.
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/replay/replay_viewer_transport.h"

#include "containers/symbol64.h"
#include "engine/input_action_sync.h"
#include "gui/gui.h"
#include "gui/gui_layout.h"
#include "gui/gui_panels.h"
#include "gui/gui_viewports.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"
#include "json/json.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The whole screen's GUI viewport.
constexpr u64 kScreenViewport = 4;
// The button colour by the callers' style numbering.
constexpr i64 kStyleColourButton = 22;
// Panel sizes (px) and colours (bytes R, G, B, A from the lowest up).
constexpr NZyrGui::SVec2 kPanelSize = {1280.0f, 116.0f};
constexpr f32 kPanelBackground[4] = {0.0f, 0.0f, 0.0f, 64.0f / 255.0f};
constexpr u32 kExitButtonColour = IM_COL32(0xFF, 0x20, 0x20, 0xFF);
constexpr u32 kErrorTextColour = IM_COL32(0xFF, 0x50, 0x50, 0xFF);
// The error message's distance from EXIT (px).
constexpr f32 kErrorTextSpacing = 146.0f;
// Style colours by the callers' numbering.
constexpr i64 kStyleColourPopup = 4;
constexpr i64 kStyleColourFrame = 7;
constexpr i64 kStyleColourSliderGrab = 20;
constexpr i64 kStyleColourSliderGrabActive = 21;
// The transport panel: its slide's smoothing time (stiffness 10 per second), where it rests when shown.
constexpr f32 kSlideTime = 0.2f;
// The panel hangs from the bottom edge with y growing downward, so -20 rests it 20 px above that
// edge. The hidden position is the panel's 116 px height plus a 5 px margin below it, and the
// caller adds the viewport's bottom padding.
constexpr f32 kShownOffset = -20.0f;
constexpr f32 kHiddenExtra = 116.0f + 5.0f;
// The time slider's width: the panel's less the two clock texts.
constexpr f32 kSliderWidth = 1280.0f - 212.0f;
// Left edges (px) of the row-2 groups; the play and direction buttons' distances from the panel's centre.
constexpr f32 kPlayerX = 180.0f;
constexpr f32 kCameraX = 796.0f;
constexpr f32 kFollowX = 1280.0f - 232.0f;
constexpr f32 kPlayFromCentre = -100.0f;
constexpr f32 kDirectionFromCentre = -2.0f;
constexpr f32 kPathSliderWidth = 128.0f;
constexpr f32 kPathSecondsMax = 20.0f;
// Colours (RGBA bytes).
constexpr u32 kSliderFrameColour = IM_COL32(0x00, 0x00, 0x00, 0xA0);
constexpr u32 kSliderGrabColour = IM_COL32(0xCC, 0xCC, 0xFF, 0xFF);
constexpr u32 kSliderActiveColour = IM_COL32(0xCF, 0xCF, 0x30, 0xFF);
constexpr u32 kClipColour = IM_COL32(0x66, 0x66, 0xCC, 0xFF);
constexpr u32 kPopupColour = IM_COL32(0x00, 0x00, 0x00, 0xD0);
constexpr u32 kPlayerColour = IM_COL32(0xB2, 0x8E, 0x33, 0xFF);
constexpr u32 kPlayingColour = IM_COL32(0x99, 0xCC, 0x99, 0xFF);
constexpr u32 kStoppedColour = IM_COL32(0x99, 0x99, 0xFF, 0xFF);
constexpr u32 kStepColour = IM_COL32(0x60, 0x60, 0x30, 0xFF);
constexpr u32 kActiveFreeColour = IM_COL32(0xCF, 0xCF, 0x30, 0xFF);
constexpr u32 kSpeedColour = IM_COL32(0x00, 0x66, 0x00, 0xFF);
constexpr u32 kShadowColour = IM_COL32(0x00, 0x00, 0x00, 0xFF);
// The input display: its size, drawing width, half its span (s), the stick trail's step, scale and centre.
constexpr NZyrGui::SVec2 kInputPanelSize = {1080.0f, 116.0f};
// 1076 px, the right end of the drawing area; the left end is x = 4, which leaves 1072 px for the
// 3 s shown.
constexpr f32 kInputWidth = 1080.0f - 4.0f;
constexpr f32 kInputHalfSpan = 1.5f;
constexpr f32 kStickSamplesPerSecond = 18.0f;
constexpr f32 kStickY = 102.0f;
constexpr f32 kStickLength = 12.0f;
constexpr f32 kLaneHeight = 12.0f;
// 2^-23. Time ranges no longer than this count as empty, which keeps the divisions by a range's
// length away from zero.
constexpr f32 kTinySpan = 1.0f / 8388608.0f;
// The performance panel: size, where it rests shown and hidden, its plots' sizes.
constexpr NZyrGui::SVec2 kPerformanceSize = {1200.0f, 440.0f};
constexpr f32 kPerformanceShown = 20.0f;
// 5 px beyond the panel's 440 px height, so a panel at rest here passes the off-screen test in
// DrawPerformancePanel with room to spare. The slide nears its goal gradually, and a goal of
// exactly -440 might never pass that strict comparison.
constexpr f32 kPerformanceHidden = -445.0f;
constexpr f32 kPerformanceHeight = 440.0f;
constexpr f32 kPerformanceBackground[4] = {0.0f, 0.0f, 0.0f, 160.0f / 255.0f};
constexpr f32 kTimingPlotWidth = 920.0f;
constexpr f32 kTimingPlotHeight = 148.0f;
constexpr f32 kCountPlotHeight = 72.0f;
constexpr f32 kBandwidthPlotHeight = 172.0f;
constexpr f32 kPeakSpacing = 82.0f;
constexpr f32 kToggleColumn = 120.0f;
// 8 bits per byte over 1000 bits per kilobit: 250 bytes come out as 2 kb.
constexpr f32 kKilobitsPerByte = 0.008f;
constexpr u32 kGridColour = IM_COL32(0xFF, 0xFF, 0xFF, 0x40);
// Style colour number of text.
constexpr i64 kStyleColourText = 0;
// The action held this long repeats every frame (microseconds).
constexpr u64 kHoldMicroseconds = kQorViewerHoldRepeatMicroseconds;

// A label with its text shadow (2, 2).
void ShadowText(const char* text)
{
    NZyrGui::PushTextShadowU32(true, {2.0f, 2.0f}, kShadowColour);
    NZyrGui::Text(text);
    NZyrGui::PopTextShadow();
}

// A selector: a button of colour showing the current entry (clamped to the list), whose popup lists every entry;
// returns the entry chosen this frame, or the current one.
u64 Selector(const char* combo, const char* popup, const std::vector<std::string>& entries, u64 current, u32 colour)
{
    // An empty list draws nothing and yields 0, which is no valid index then, so callers with a
    // possibly empty list must check that themselves. The early return also keeps size() - 1 below
    // from wrapping.
    if (entries.empty())
        return 0;
    // A stale index falls back to the last entry, for example 7 of 3 entries becomes 2. The
    // clamped value is what gets returned, so a caller looking for a change must compare against
    // the clamped index too.
    current = std::min<u64>(current, entries.size() - 1);
    NZyrGui::PushStyleColorU32(kStyleColourButton, colour);
    // ImGui hides what follows ## but counts it in the widget's identity, so two selectors that
    // show the same text stay distinct.
    const std::string label = entries[current] + "##" + combo;
    if (NZyrGui::Button(label.c_str(), {0.0f, 0.0f}))
        NZyrGui::OpenPopup(popup);
    NZyrGui::PopStyleColor();
    // Pushed before BeginPopup because the popup's background takes its colour when the popup
    // begins. The pop stands outside the if, so the colour stack balances whether or not the popup
    // is open.
    NZyrGui::PushStyleColorU32(kStyleColourPopup, kPopupColour);
    if (NZyrGui::BeginPopup(popup))
    {
        // Choosing an entry moves current at once, so the choice is returned in the same frame as
        // the click.
        for (u64 i = 0; i < entries.size(); ++i)
            if (NZyrGui::Selectable(entries[i].c_str(), i == current, 0, {0.0f, 0.0f}))
                current = i;
        NZyrGui::EndPopup();
    }
    NZyrGui::PopStyleColor();
    return current;
}

// A button of colour; true when pressed.
bool ColouredButton(const char* label, u32 colour)
{
    NZyrGui::PushStyleColorU32(kStyleColourButton, colour);
    const bool pressed = NZyrGui::Button(label, {0.0f, 0.0f});
    NZyrGui::PopStyleColor();
    return pressed;
}

// A check box of one viewer flag.
void FlagBox(const char* label, u64* flags, u64 flag)
{
    // The check box edits a copy, and the flag word is written only on a click; the other bits
    // keep their values either way.
    bool on = (*flags & flag) != 0;
    if (NZyrGui::Checkbox(label, &on))
        *flags = on ? (*flags | flag) : (*flags & ~flag);
}

// True when the mouse lies strictly inside the current GUI viewport.
bool IsMouseInViewport()
{
    // The test measures from (0, 0), so a mouse resting exactly on an edge counts as outside.
    const NZyrGui::SVec2 mouse = NZyrGui::GetMousePos();
    const NZyrGui::SVec2 size = NZyrGui::GetViewportSize();
    return mouse.x > 0.0f && mouse.x < size.x && mouse.y > 0.0f && mouse.y < size.y;
}

// An RGB colour opaque.
u32 Opaque(u32 rgb)
{
    // Takes 0xRRGGBB and swaps the order for ImGui: 0x6699CC gives R = 0x66, G = 0x99, B = 0xCC
    // with full alpha.
    return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, 0xFF);
}

// Text at a window-local point with a black shadow (1, 1).
void ShadowedText(ImDrawList* list, ImVec2 at, const char* text)
{
    // The shadow goes first, since later calls on a draw list paint over earlier ones.
    list->AddText({at.x + 1.0f, at.y + 1.0f}, IM_COL32(0, 0, 0, 0xFF), text);
    list->AddText(at, IM_COL32(0xFF, 0xFF, 0xFF, 0xFF), text);
}

// A plot of size at the cursor: the listed categories [first, first + count) of frames that are toggled on, as
// lines of (time, value x scale) over [from, to] x [0, top].
void Plot(const char* id, NZyrGui::SVec2 size, const std::vector<SQorOverlayFrame>& frames, const SQorPlotToggles& toggles,
          u64 first, u64 count, f32 scale, f32 from, f32 to, f32 top)
{
    // The cursor is read before Dummy moves it on. Dummy reserves the area even when the plot is
    // then skipped, so the widgets below don't jump when there is nothing to draw.
    const NZyrGui::SVec2 origin = NZyrGui::GetCursorPos();
    const NZyrGui::SVec2 window = NZyrGui::GetWindowPos();
    NZyrGui::Dummy(size);
    (void)id;
    // Both values are divisors below. A top of 0 arises when each value it was taken from is 0.
    if (to - from <= kTinySpan || top <= 0.0f)
        return;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The cursor position is local to the window while the draw list works in screen coordinates,
    // hence the sum.
    const ImVec2 base = {window.x + origin.x, window.y + origin.y};
    list->AddRect(base, {base.x + size.x, base.y + size.y}, kGridColour);
    for (u64 c = first; c < first + count; ++c)
    {
        const SQorPlotCategory& category = GetPlotCategory(c);
        // A line needs two frames, so a single frame leaves the category blank.
        if (category.hidden || !toggles.on[c] || frames.size() < 2)
            continue;
        for (u64 i = 1; i < frames.size(); ++i)
        {
            const auto point = [&](const SQorOverlayFrame& f)
            {
                // Time maps linearly to the width: over [10, 12] a frame at 10.5 lands at 0.25,
                // which is 230 px into a 920 px plot. Values above top are held at the upper edge,
                // and 1 - y turns the value upright because screen y grows downward.
                const f32 x = (f.time - from) / (to - from);
                const f32 y = std::min(static_cast<f32>(GetPlotValue(f.stats, c)) * scale / top, 1.0f);
                return ImVec2{base.x + size.x * x, base.y + size.y * (1.0f - y)};
            };
            list->AddLine(point(frames[i - 1]), point(frames[i]), Opaque(category.colour));
        }
    }
}
} // namespace

// Draws the focused player's button presses and stick movement around the current time, which
// stays at the horizontal centre. The offset shifts the panel from the bottom edge, negative being
// up, so the caller can stack it above another panel.
void CQorViewer::DrawInputDisplay(f32 offset)
{
    if (!NZyrGui::IsFrameOpen() || (viewerFlags & kInputs) == 0 || currentClip == -1)
        return;
    NZyrGui::PushViewport(kScreenViewport);
    if (NZyrGui::BeginRelativePanel("input_display_panel", {0.5f, 1.0f}, {0.0f, offset}, kInputPanelSize,
                                    kPanelBackground, CSymbol64::Const("sansbold10").Value(), false, false))
    {
        const f32 t = currentTime;
        // The 3 s window is cut at the clip's ends. At the very start of a clip only the right
        // half has data, while the positions on screen still refer to the full window.
        const f32 from = std::max(t - kInputHalfSpan, GetClipStart());
        const f32 to = std::min(t + kInputHalfSpan, GetClipEnd());
        if (to - from > kTinySpan)
        {
            ImDrawList* list = ImGui::GetWindowDrawList();
            const NZyrGui::SVec2 window = NZyrGui::GetWindowPos();
            const auto at = [&](f32 x, f32 y) { return ImVec2{window.x + x, window.y + y}; };
            std::vector<SQorOverlayFrame> frames;
            frames.reserve(4096);
            // With a recorder present no frames are collected, and just the labels, grid and
            // centre line below are drawn.
            if (recorder == nullptr)
                (void)CollectOverlayFrames(*this, from, to, &frames);
            // Zeroed so that it still reads as empty when focusPlayer lies outside 0 to 7; an
            // empty name skips the presses and the stick trail.
            char name[32] = {};
            if (focusPlayer >= 0 && focusPlayer < 8)
                ReadPlayerName(currentClip, static_cast<u64>(focusPlayer), name);
            const f32 middle = 540.0f;
            if (!frames.empty() && name[0] != '\0')
            {
                for (u64 l = 0; l < kQorInputLaneCount; ++l)
                {
                    const SQorInputLane& lane = GetInputLane(l);
                    for (const std::pair<f32, f32>& run : BuildButtonIntervals(frames, lane.bit))
                    {
                        // Cuts a press that began before or ends after the window, so its bar
                        // stops at the window's edge. A press wholly outside collapses to zero
                        // length.
                        const f32 a = std::clamp(run.first, t - kInputHalfSpan, t + kInputHalfSpan);
                        const f32 b = std::clamp(run.second, t - kInputHalfSpan, t + kInputHalfSpan);
                        // A press wholly outside the 3 s leaves nothing to draw.
                        if (b <= a)
                            continue;
                        const f32 x0 = MapLaneX(a, t, kInputWidth);
                        const f32 x1 = MapLaneX(b, t, kInputWidth);
                        list->AddRectFilled(at(x0 + 1.0f, lane.top + 1.0f), at(x1 + 1.0f, lane.top + kLaneHeight + 1.0f),
                                            IM_COL32(0, 0, 0, 0xFF));
                        list->AddRectFilled(at(x0, lane.top), at(x1, lane.top + kLaneHeight), Opaque(lane.colour));
                    }
                }
                // Samples sit at whole multiples of 1/18 s from the current time, so they keep
                // their places on screen while the values move through them. Rounding inward keeps
                // each one within [from, to]: a full window gives k from -27 to 27, or 55 samples,
                // and at the clip's start k begins at 0.
                const i64 first = static_cast<i64>(std::ceil((from - t) * kStickSamplesPerSecond));
                const i64 last = static_cast<i64>(std::floor((to - t) * kStickSamplesPerSecond));
                for (i64 k = first; k <= last; ++k)
                {
                    const f32 sample = t + static_cast<f32>(k) / kStickSamplesPerSecond;
                    f32 h = 0.0f;
                    f32 v = 0.0f;
                    InterpolateStick(frames, sample, &h, &v);
                    // Each axis is limited on its own, so a full diagonal may still reach a length
                    // of about 1.41.
                    h = std::clamp(h, -1.0f, 1.0f);
                    v = std::clamp(v, -1.0f, 1.0f);
                    // One sample step is 1072 / 54, about 19.85 px. k = -27 lands at 540 - 536 = 4
                    // and k = 27 at 1076, the ends of the drawing area.
                    const f32 x = middle + (sample - t) * kStickSamplesPerSecond * 1072.0f / 54.0f;
                    // The vertical axis is subtracted because screen y grows downward, so pushing
                    // the stick up draws the tip above the base line.
                    const ImVec2 tip = at(x + kStickLength * h, kStickY - kStickLength * v);
                    const f32 length = kStickLength * std::sqrt(h * h + v * v);
                    // Opacity follows the deflection: 55 at rest, 155 at half and 255 at full. The
                    // min is needed because a diagonal can be longer than 12 px, which would push
                    // alpha past 255 and out of its byte.
                    const u32 alpha = static_cast<u32>(55.0f + 200.0f * std::min(1.0f, length / kStickLength));
                    const u32 colour = IM_COL32(0xFF, 0xFF, 0xFF, alpha);
                    list->AddLine(at(x, kStickY), tip, colour, 1.2f);
                    list->AddCircle(tip, 3.0f, colour, 8);
                }
            }
            for (u32 k = 0; k <= 6; ++k)
                list->AddLine(at(4.0f, 4.5f + 14.0f * static_cast<f32>(k)), at(kInputWidth, 4.5f + 14.0f * static_cast<f32>(k)),
                              kGridColour);
            list->AddLine(at(middle, 4.5f), at(middle, 90.5f), kGridColour);
            const f32 lineHeight = ImGui::GetTextLineHeight();
            for (u64 l = 0; l < kQorInputLaneCount; ++l)
            {
                const SQorInputLane& lane = GetInputLane(l);
                const f32 width = ImGui::CalcTextSize(lane.label).x;
                // The last lane's label ends 4 px left of the centre line, while the others start
                // 4 px right of it.
                const f32 x = l + 1 == kQorInputLaneCount ? middle - width - 4.0f : middle + 4.0f;
                ShadowedText(list, at(x, lane.top + kLaneHeight / 2.0f - lineHeight / 2.0f), lane.label);
            }
        }
    }
    // EndPanel is called whatever BeginRelativePanel returned, and the viewport pushed above must
    // be popped on this path.
    NZyrGui::EndPanel();
    NZyrGui::PopViewport();
}

void CQorViewer::DrawPerformance(f32 seconds)
{
    // The panel's slide reads its time step from frameTime, so it has to be stored before the
    // panel is drawn.
    frameTime = seconds;
    DrawPerformancePanel();
}

// Draws the parts of the viewer that need no transport panel, for a loaded replay only. The camera
// mode is read back and applied again with the current free camera, so nothing is chosen here.
void CQorViewer::DrawOverlay(f32 offset)
{
    if (!NZyrGui::IsFrameOpen() || IsLoading() || loadState != kReplayReady)
        return;
    UpdatePathRibbons();
    DrawInputDisplay(offset);
    DrawPerformancePanel();
    ApplyViewerCameraMode(this, GetViewerCameraMode(*this), freeCamera);
}

void CQorViewer::DrawPerformancePanel()
{
    if (!NZyrGui::IsFrameOpen() || currentClip == -1)
        return;
    NZyrGui::PushViewport(kScreenViewport);
    const f32 top = NZyrGui::GetClientPadTop();
    // The slide advances before the off-screen test below. Were it skipped while hidden, the panel
    // could never come back into view.
    SmoothCriticallyDamped(&performanceSlide.offset, &performanceSlide.velocity,
                           (viewerFlags & kPerformance) != 0 ? kPerformanceShown : kPerformanceHidden - top, frameTime,
                           kSlideTime);
    // True once the panel's lower edge is above the padded top: at rest hidden, 440 - 445 - top is
    // -5 - top. This leaves before any frames are collected, and pops the viewport itself because
    // it bypasses the end of the function.
    if (kPerformanceHeight + performanceSlide.offset < -top)
    {
        NZyrGui::PopViewport();
        return;
    }
    if (NZyrGui::BeginRelativePanel("performance_panel", {0.5f, 0.0f}, {0.0f, performanceSlide.offset},
                                    kPerformanceSize, kPerformanceBackground, CSymbol64::Const("sansbold12").Value(),
                                    false, false))
    {
        const f32 t = currentTime;
        // Two ranges are kept apart. The axis range is not cut at the clip's ends, so the current
        // time stays in the middle of the plots; the data range is cut. With a 4 s window at 1 s
        // into a clip starting at 0, the axis runs from -1 to 3 and the data from 0 to 3.
        const f32 axisFrom = t - plotWindow / 2.0f;
        const f32 axisTo = t + plotWindow / 2.0f;
        const f32 from = std::max(axisFrom, GetClipStart());
        const f32 to = std::min(axisTo, GetClipEnd());
        if (to - from > kTinySpan)
            DrawPerformanceContents(from, to, axisFrom, axisTo);
    }
    NZyrGui::EndPanel();
    NZyrGui::PopViewport();
}

void CQorViewer::DrawPerformanceContents(f32 from, f32 to, f32 axisFrom, f32 axisTo)
{
    std::vector<SQorOverlayFrame> frames;
    (void)CollectOverlayFrames(*this, from, to, &frames);
    // The peaks of the visible range only; frameStats holds those of the whole clip, and the two
    // are printed side by side below.
    const SQorFrameStats peaks = FoldPeaks(frames);
    // Takes the first collected frame at or after the current time, so with frames at 1.0 and 1.1
    // a time of 1.05 shows 1.1. Past the last frame the last one stands in, and with no frames at
    // all the values are zero and the clock shows currentTime.
    const auto now = std::find_if(frames.begin(), frames.end(), [&](const SQorOverlayFrame& f) { return f.time >= currentTime; });
    const SQorOverlayFrame* current = now != frames.end() ? &*now : (frames.empty() ? nullptr : &frames.back());
    const SQorFrameStats values = current != nullptr ? current->stats : SQorFrameStats{};
    // One buffer shared by the code and the lambda below; each text must be used before the next
    // snprintf overwrites it.
    char text[96];
    std::snprintf(text, sizeof(text), "T:%.2fs", static_cast<f64>(current != nullptr ? current->time : currentTime));
    NZyrGui::Text(text);

    // The axes.
    NZyrGui::SameLine(0.0f, -1.0f);
    NZyrGui::Text("Axes:");
    NZyrGui::SameLine(0.0f, -1.0f);
    NZyrGui::PushItemWidth(100.0f);
    // Rounded before and after the slider so that the limit stays a whole number of milliseconds,
    // as its label shows.
    f32 range = std::round(plotRange);
    (void)NZyrGui::SliderFloatN("##plot_ry", &range, 1, 1.0f, 99.0f, "%.0f ms", 1.0f);
    plotRange = ClampPlotRange(std::round(range));
    NZyrGui::SameLine(0.0f, -1.0f);
    (void)NZyrGui::SliderFloatN("##plot_rx", &plotWindow, 1, 0.1f, 6.0f, "%2.1f s", 1.0f);
    // The axis range was worked out by the caller before this slider ran, so a new window width
    // shows from the next frame. The new plotRange is already used by the timing plot below.
    plotWindow = ClampPlotWindow(plotWindow);
    NZyrGui::PopItemWidth();

    // The peaks of the clip and of the window.
    NZyrGui::Text("Peak ms (clip,range):");
    for (u64 c = SQorPlotToggles::kTimings; c < SQorPlotToggles::kBandwidth; ++c)
    {
        const SQorPlotCategory& category = GetPlotCategory(c);
        if (category.hidden)
            continue;
        NZyrGui::SameLine(0.0f, -1.0f);
        std::snprintf(text, sizeof(text), "%s: %u,%u", category.name, GetPlotValue(frameStats, c), GetPlotValue(peaks, c));
        NZyrGui::TextColored(Opaque(category.colour), text);
    }

    // The plots, each with its toggles labelled with the current values.
    const bool control = actionMap.GetValue(CSymbol64(static_cast<u64>(kViewerControlKey))) > 0.4f;
    // Shift counts while pressed (a released action has held for 0 us, which a hold test of 0 us would accept).
    const bool shift = std::fabs(actionMap.GetValue(CSymbol64(static_cast<u64>(kViewerShiftKey)))) >= kInputPressThreshold;
    // Draws the check boxes of one group. The format must fit the integer flag: %u for the raw
    // count, a floating-point conversion for the scaled value, since snprintf cannot check the
    // types it is handed.
    const auto toggles = [&](u64 first, u64 count, const char* format, f32 scale, bool integer)
    {
        for (u64 c = first; c < first + count; ++c)
        {
            const SQorPlotCategory& category = GetPlotCategory(c);
            if (category.hidden)
                continue;
            const u32 value = GetPlotValue(values, c);
            if (integer)
                std::snprintf(text, sizeof(text), format, category.name, value);
            else
                std::snprintf(text, sizeof(text), format, category.name, static_cast<f64>(static_cast<f32>(value) * scale));
            bool on = plotToggles.on[c];
            NZyrGui::PushStyleColorU32(kStyleColourText, Opaque(category.colour));
            const std::string label = std::string(text) + "##toggle" + std::to_string(c);
            // The check box flips just the local copy. Click decides the new state from the
            // group's bounds and the two modifier keys, so a click may concern more than this one
            // category.
            if (NZyrGui::Checkbox(label.c_str(), &on))
                plotToggles.Click(first, count, c, control, shift);
            NZyrGui::PopStyleColor();
        }
    };
    // The timing plot's top is the user's plotRange, and longer times run along the upper edge.
    // The two plots below scale to the clip's peaks instead, which keeps their height steady while
    // the time moves.
    Plot("plot_timings", {kTimingPlotWidth, kTimingPlotHeight}, frames, plotToggles, SQorPlotToggles::kTimings, 12, 1.0f,
         axisFrom, axisTo, plotRange);
    toggles(SQorPlotToggles::kTimings, 12, "%s %ums", 1.0f, true);
    f32 countTop = 0.0f;
    // When the clip's counts are all zero the top stays 0, and Plot reserves its area without
    // drawing.
    for (u64 c = SQorPlotToggles::kCounts; c < SQorPlotToggles::kTimings; ++c)
        countTop = std::max(countTop, static_cast<f32>(GetPlotValue(frameStats, c)));
    Plot("plot_counts", {kPerformanceSize.x, kCountPlotHeight}, frames, plotToggles, SQorPlotToggles::kCounts, 3, 1.0f,
         axisFrom, axisTo, countTop);
    toggles(SQorPlotToggles::kCounts, 3, "%s %u", 1.0f, true);
    f32 bandwidthTop = 0.0f;
    // Hidden categories are left out, since a large one would flatten the visible lines without
    // being seen itself.
    for (u64 c = SQorPlotToggles::kBandwidth; c < SQorPlotToggles::kTotal; ++c)
        if (!GetPlotCategory(c).hidden)
            bandwidthTop = std::max(bandwidthTop, static_cast<f32>(GetPlotValue(frameStats, c)) * kKilobitsPerByte);
    Plot("plot_bwidth", {kPerformanceSize.x, kBandwidthPlotHeight}, frames, plotToggles, SQorPlotToggles::kBandwidth, 8,
         kKilobitsPerByte, axisFrom, axisTo, bandwidthTop);
    toggles(SQorPlotToggles::kBandwidth, 8, "%s %.2f kb", kKilobitsPerByte, false);

    // The bandwidth averages.
    SelectRates((viewerFlags & kFullRound) != 0, clipRates, frames, shownRates);
    for (u64 i = 0; i < 8; ++i)
    {
        if (GetPlotCategory(SQorPlotToggles::kBandwidth + i).hidden)
            continue;
        std::snprintf(text, sizeof(text), "%llu kbps", static_cast<unsigned long long>(shownRates[i]));
        NZyrGui::TextColored(Opaque(GetPlotCategory(SQorPlotToggles::kBandwidth + i).colour), text);
        // Keeps the next rate, and after the last one the Full Round box, on the same row.
        NZyrGui::SameLine(0.0f, -1.0f);
    }
    // Drawn after the rates were selected, so a click changes the shown averages from the next
    // frame on.
    FlagBox("Full Round", &viewerFlags, kFullRound);
}

// Shown in place of the transport panel when a replay could not be opened or holds nothing to
// play, as its states are those DrawGui sends here. EXIT is its only control.
void CQorViewer::DrawErrorPanel()
{
    if (!NZyrGui::IsFrameOpen())
        return;
    NZyrGui::PushViewport(kScreenViewport);
    if (NZyrGui::BeginRelativePanel("error_panel", {0.5f, 1.0f}, {0.0f, -20.0f}, kPanelSize, kPanelBackground,
                                    CSymbol64::Const("sansbold24").Value(), false, false))
    {
        // Copied before the button, because EXIT overwrites loadState and the message should still
        // describe the error in that last frame.
        const i32 state = loadState;
        NZyrGui::Spacing(5);
        NZyrGui::PushStyleColorU32(kStyleColourButton, kExitButtonColour);
        if (NZyrGui::Button(" EXIT ", {0.0f, 0.0f}))
            loadState = kReplayExit;
        NZyrGui::PopStyleColor();
        NZyrGui::SameLine(0.0f, kErrorTextSpacing);
        NZyrGui::TextColored(kErrorTextColour, GetViewerErrorText(state));
    }
    NZyrGui::EndPanel();
    NZyrGui::PopViewport();
}

// Feeds the action map for the frame, so it belongs before code that asks about actions. Element i
// of names is the hash of action i's name, whereas the lookups in this class use the action number
// itself as the symbol.
void CQorViewer::UpdateActions(const CJson& config, u64 elapsedMicroseconds)
{
    CSymbol64 names[kViewerActionCount];
    for (u32 i = 0; i < kViewerActionCount; ++i)
        names[i] = CSymbol64(CSymbol64::HashString(GetViewerActionName(i)));
    // The devices are synchronised first so that Update works on the current bindings.
    SyncDevices(actionMap, userIndex, config, "input|viewer", names, kViewerActionCount);
    actionMap.Update(elapsedMicroseconds);
}

bool CQorViewer::WasActionPressed(u32 action) const
{
    return actionMap.WasPressed(CSymbol64(static_cast<u64>(action)));
}

// Stays true in each frame once the hold time is reached, which is what makes a held action
// repeat.
bool CQorViewer::IsActionHeld(u32 action) const
{
    return actionMap.HeldFor(CSymbol64(static_cast<u64>(action)), kHoldMicroseconds);
}

void CQorViewer::DrawGui()
{
    if (!NZyrGui::IsFrameOpen() || IsLoading())
        return;
    if (loadState == kReplayReady)
    {
        UpdatePathRibbons();
        DrawTransportPanel();
        // Follows DrawTransportPanel because it uses the slide that function has just advanced.
        // With the transport at -20 the display sits at -136, directly above it; with the
        // transport hidden the sum turns positive and the min rests the display on the bottom
        // edge.
        DrawInputDisplay(std::min(transportSlide.offset - kPanelSize.y, 0.0f));
        DrawPerformancePanel();
        if (!NZyrGui::IsVisible())
            return;
        if (NZyrGui::Begin("Free Cameras", nullptr, 0))
        {
            char line[256];
            for (const SQorViewerPose& pose : freeCameras)
            {
                // The rotation applied to (0, 0, 1), which assumes a unit quaternion. The identity
                // (0, 0, 0, 1) gives (0, 0, 1), and a quarter turn about y, with y = w = 0.7071,
                // gives (1, 0, 0).
                const CVector4& q = pose.rotation;
                const CVector3 forward = {2.0f * (q.x * q.z + q.y * q.w), 2.0f * (q.y * q.z - q.x * q.w),
                                          1.0f - 2.0f * (q.x * q.x + q.y * q.y)};
                std::snprintf(line, sizeof(line),
                              "Pos: (%f, %f, %f), Fwd: (%f, %f, %f), Rot: (%f, %f, %f, %f), Scl: %f",
                              static_cast<f64>(pose.position.x), static_cast<f64>(pose.position.y),
                              static_cast<f64>(pose.position.z), static_cast<f64>(forward.x),
                              static_cast<f64>(forward.y), static_cast<f64>(forward.z), static_cast<f64>(q.x),
                              static_cast<f64>(q.y), static_cast<f64>(q.z), static_cast<f64>(q.w),
                              static_cast<f64>(pose.scale));
                NZyrGui::TextUnformatted(line);
            }
        }
        // ImGui wants End after Begin whatever Begin returned, unlike popups, where EndPopup is
        // called only after a true result.
        NZyrGui::End();
        return;
    }
    // The error states are tested as a range, so their order in the enumeration matters: a new
    // error must lie between these two to get the panel. Other states draw nothing.
    if (loadState >= kReplayInvalidFile && loadState <= kReplayClipEmpty)
        DrawErrorPanel();
}

// Gathers key actions and button presses into one input, edits some settings in place, and applies
// the rest after the panel is closed: first the camera choice, then Step, then the camera mode.
// The actions are read outside the panel, so they work while it is slid away.
void CQorViewer::DrawTransportPanel()
{
    if (!NZyrGui::IsFrameOpen() || currentClip == -1)
        return;
    NZyrGui::PushViewport(kScreenViewport);
    const f32 hidden = NZyrGui::GetClientPadBottom() + kHiddenExtra;
    // The mouse being over the viewport brings the panel in; leaving it slides the panel out.
    // Velocity is kept between frames, so a reversal midway does not jerk.
    SmoothCriticallyDamped(&transportSlide.offset, &transportSlide.velocity,
                           IsMouseInViewport() ? kShownOffset : hidden, frameTime, kSlideTime);
    SQorTransportInput input = CQorViewerTransport::ReadActions(*this);
    // Working copies. Buttons and actions change these, and the viewer itself changes once at the
    // end, so the last choice made in a frame wins.
    i32 cameraMode = GetViewerCameraMode(*this);
    i64 chosenFree = freeCamera;
    bool cameraChosen = false;
    if (NZyrGui::BeginRelativePanel("transport_panel", {0.5f, 1.0f}, {0.0f, transportSlide.offset}, kPanelSize,
                                    kPanelBackground, CSymbol64::Const("sansbold24").Value(), false, false))
    {
        NZyrGui::PushFont(CSymbol64::Const("sansbold16").Value());
        const f32 start = GetClipStart();
        const f32 end = GetClipEnd();

        // Row 1: the clock and the time slider.
        NZyrGui::Text(FormatClock(start).c_str());
        NZyrGui::SameLine(0.0f, -1.0f);
        f32 value = GetClampedTime();
        NZyrGui::PushItemWidth(kSliderWidth);
        NZyrGui::PushStyleColorU32(kStyleColourFrame, kSliderFrameColour);
        NZyrGui::PushStyleColorU32(kStyleColourSliderGrab, kSliderGrabColour);
        NZyrGui::PushStyleColorU32(kStyleColourSliderGrabActive, kSliderActiveColour);
        // The slider runs over absolute clip time while its text counts from the clip's start:
        // with a start of 30 and a value of 45 it shows 15 s. The finished text is passed as the
        // slider's format, so it must not contain a percent sign.
        const std::string shown = FormatClock(value - start);
        (void)NZyrGui::SliderFloatN(" ", &value, 1, start, end, shown.c_str(), 1.0f);
        // Asks about the item drawn last, so it has to follow the slider directly. The flag is
        // raised for as long as the slider is being held.
        if (NZyrGui::IsItemActive())
            viewerFlags |= kTimeSet;
        NZyrGui::PopStyleColor();
        NZyrGui::PopStyleColor();
        NZyrGui::PopStyleColor();
        NZyrGui::PopItemWidth();
        // Written in each frame, not only on a drag, so a time that strayed outside the clip is
        // brought back before Step runs.
        currentTime = std::clamp(value, start, end);
        NZyrGui::SameLine(0.0f, -1.0f);
        NZyrGui::Text(FormatClock(end).c_str());

        // Row 2: EXIT, the clip and player selectors.
        input.exitButton = ColouredButton("  EXIT   ", kExitButtonColour);
        NZyrGui::SameLine(0.0f, -1.0f);
        ShadowText("Clip:");
        NZyrGui::SameLine(0.0f, -1.0f);
        std::vector<std::string> clips;
        char key[64];
        for (u64 i = 0; i < GetClipCount(); ++i)
        {
            std::snprintf(key, sizeof(key), "clips[%llu]|name", static_cast<unsigned long long>(i));
            // The added space widens the button and leaves it some text when a clip has no name.
            clips.push_back(std::string(recording.GetInfo().GetString(key, "")) + " ");
        }
        const u64 clip = Selector("clip_sel", "clip_sel_pop", clips, static_cast<u64>(std::max<i64>(currentClip, 0)),
                                  kClipColour);
        // Only leaves a request. Switching clips here would pull the start, end and players out
        // from under the rest of this panel.
        if (!clips.empty() && static_cast<i64>(clip) != currentClip)
            requestedClip = static_cast<i64>(clip);
        NZyrGui::SameLine(kPlayerX, -1.0f);
        const std::vector<SQorPlayerEntry> players = CQorViewerTransport::BuildPlayerList(*this);
        if (!players.empty())
        {
            ShadowText("Player:");
            NZyrGui::SameLine(0.0f, -1.0f);
            std::vector<std::string> names;
            for (const SQorPlayerEntry& entry : players)
                names.push_back(entry.name + " ");
            const u64 shownIndex = static_cast<u64>(std::max<i64>(focusListIndex, 0));
            const u64 chosen = Selector("focus_sel", "focus_sel_popup", names, shownIndex, kPlayerColour);
            // Compared with the clamped index, since that is what Selector returns without a
            // click. Otherwise an index of 5 in a list of 3 would come back as 2 and count as a
            // choice.
            if (chosen != std::min<u64>(shownIndex, names.size() - 1))
                focusListIndex = static_cast<i64>(chosen);
        }

        // Play, the frame steps, the direction and the speed.
        const bool playing = (viewerFlags & kPlaying) != 0;
        NZyrGui::SameLine(kPanelSize.x / 2.0f + kPlayFromCentre, -1.0f);
        input.playButton = ColouredButton(playing ? " STOP " : " PLAY ", playing ? kPlayingColour : kStoppedColour);
        // The step buttons exist only while stopped. The direction button that follows is placed
        // at a fixed x of 638, so it does not move when they come and go.
        if (!playing)
        {
            NZyrGui::SameLine(0.0f, -1.0f);
            input.stepBackButton = ColouredButton(" < ", kStepColour);
            NZyrGui::SameLine(0.0f, -1.0f);
            input.stepForwardButton = ColouredButton(" > ", kStepColour);
        }
        NZyrGui::SameLine(kPanelSize.x / 2.0f + kDirectionFromCentre, -1.0f);
        input.directionButton = ColouredButton((viewerFlags & kReverse) != 0 ? " REW " : " FWD ", kStepColour);
        if ((viewerFlags & kRawFrames) == 0)
        {
            NZyrGui::SameLine(0.0f, -1.0f);
            std::vector<std::string> speeds;
            for (u64 i = 0; i < kQorSpeedStepCount; ++i)
                speeds.push_back(GetSpeedStep(i).text);
            const u64 current = FindSpeedStep(playSpeed);
            const u64 chosen = Selector("play_speed", "play_speed_popup", speeds, current, kSpeedColour);
            // Stored only on a different choice, so a speed that matches no step exactly is not
            // snapped to one merely by drawing the selector.
            if (chosen != current)
                playSpeed = GetSpeedStep(chosen).value;
        }

        // The camera modes and the free cameras.
        NZyrGui::SameLine(kCameraX, -1.0f);
        ShadowText("Camera:");
        // The index is the mode's value, so the order must match the kViewerCamera constants.
        static constexpr const char* kModes[4] = {"Epic", "Recorded", "Follow", "Free"};
        for (i32 mode = 0; mode < 4; ++mode)
        {
            NZyrGui::SameLine(0.0f, -1.0f);
            if (NZyrGui::RadioButtonBool(kModes[mode], cameraMode == mode))
            {
                cameraMode = mode;
                cameraChosen = true;
            }
        }
        for (i64 i = 0; i < 4; ++i)
        {
            NZyrGui::SameLine(0.0f, -1.0f);
            char label[32];
            std::snprintf(label, sizeof(label), "%llu##freecams", static_cast<unsigned long long>(i + 1));
            // A slot is highlighted only while the free mode is in use, though freeCamera keeps
            // its slot in the other modes.
            const bool active = cameraMode == kViewerCameraFree && freeCamera == i;
            if (ColouredButton(label, active ? kActiveFreeColour : kStepColour))
            {
                cameraMode = kViewerCameraFree;
                chosenFree = i;
                cameraChosen = true;
            }
        }

        // Row 3: the display toggles.
        NZyrGui::Separator();
        FlagBox("SmartTags", &viewerFlags, kSmartTags);
        NZyrGui::SameLine(0.0f, -1.0f);
        FlagBox("FX", &viewerFlags, kFX);
        NZyrGui::SameLine(0.0f, -1.0f);
        FlagBox("Inputs", &viewerFlags, kInputs);
        NZyrGui::SameLine(0.0f, 16.0f);
        FlagBox("Raw Frames", &viewerFlags, kRawFrames);
        NZyrGui::SameLine(0.0f, -1.0f);
        FlagBox("Performance", &viewerFlags, kPerformance);
        NZyrGui::SameLine(0.0f, 6.0f);
        FlagBox("Paths", &viewerFlags, kPaths);
        // Tested after the box above, so the sliders appear in the same frame as the click.
        if ((viewerFlags & kPaths) != 0)
        {
            NZyrGui::PushItemWidth(kPathSliderWidth);
            NZyrGui::SameLine(0.0f, -1.0f);
            (void)NZyrGui::SliderFloatN("before to##ribbon_b", &pathsBefore, 1, 0.0f, kPathSecondsMax,
                                        "%2.1f seconds", 1.0f);
            NZyrGui::SameLine(0.0f, -1.0f);
            (void)NZyrGui::SliderFloatN("after##ribbon_a", &pathsAfter, 1, 0.0f, kPathSecondsMax, "%2.1f seconds",
                                        1.0f);
            NZyrGui::PopItemWidth();
        }
        // Uses the working copy, so choosing Follow above shows this selector at once.
        if (cameraMode == kViewerCameraFollow)
        {
            NZyrGui::SameLine(kFollowX, -1.0f);
            ShadowText("Follow Strength:");
            NZyrGui::SameLine(0.0f, -1.0f);
            std::vector<std::string> steps;
            for (u64 i = 0; i < kQorFollowStepCount; ++i)
                steps.push_back(GetFollowStep(i).text);
            const u64 current = FindFollowStep(camera.followStrength);
            const u64 chosen = Selector("play_strgh", "play_strgh_popup", steps, current, kSpeedColour);
            if (chosen != current)
                camera.followStrength = GetFollowStep(chosen).value;
        }
        NZyrGui::PopFont();
    }
    NZyrGui::EndPanel();
    NZyrGui::PopViewport();

    // The camera actions act as the radio and free-camera buttons.
    const struct
    {
        u32 action;
        i32 mode;
    } modeActions[] = {{kViewerEpicCam, kViewerCameraEpic},
                       {kViewerRecordedCam, kViewerCameraRecorded},
                       {kViewerFreeCam, kViewerCameraFree}};
    // Runs after the buttons, so a key overrules a click in the same frame, and a later entry
    // overrules an earlier one. Free keeps the current slot because chosenFree is left alone.
    for (const auto& m : modeActions)
        if (input.Pressed(m.action))
        {
            cameraMode = m.mode;
            cameraChosen = true;
        }
    for (u32 i = 0; i < 4; ++i)
        if (input.Pressed(kViewerFreeCam1 + i))
        {
            cameraMode = kViewerCameraFree;
            chosenFree = i;
            cameraChosen = true;
        }
    // Any explicit camera choice clears the target, and does so before Step, which therefore
    // already sees -1.
    if (cameraChosen)
        camera.target = -1;
    // Step acts on the collected input and may change the flags and loadState, so both are looked
    // at again below. An explicit choice made this frame outranks the recorded-camera flag.
    CQorViewerTransport::Step(this, input);
    // A focus action shows the player's recorded camera.
    if ((viewerFlags & kRecordedCamera) != 0 && !cameraChosen)
        cameraMode = kViewerCameraRecorded;
    // Nothing is applied to the camera once the viewer is on its way out.
    if (loadState != kReplayExit)
        ApplyViewerCameraMode(this, cameraMode, chosenFree);
}
} // namespace NZyrEngine
