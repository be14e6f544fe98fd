// The viewport host windows: undecorated windows over the whole library display, one per GUI viewport, opened nested
// at every frame begin (the unscaled host innermost) so that items drawn outside any window land in the host of the
// current viewport. A split-screen viewport at or past the graphics layer's viewport count is stored as the unscaled
// one, so its host could never be selected and would only repeat the unscaled host's marker: it is not opened, and a
// re-selection that finds no host for a viewport uses the unscaled host. After a viewport push or pop, while no other
// window is open and no scope bound to the current host is, the host of the new current viewport trades places with
// the top of the library's current-window stack (all hosts began with the same stack sizes, so their order there does
// not matter to the library's checks) and becomes the current window; the host slots record which viewport's host is
// where (slots 0 to hostCount - 1, the last on top). At the frame's end, after every scope has closed, the window list
// is sorted by viewport marker and the hosts are sent to the back and ended.
#include "gui/gui_state.h"
#include "gui/gui_viewports.h"
#include "gs/render_settings.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace NZyrGui
{
namespace
{
// No title bar, resize, move, scroll bar, scrolling with the mouse, collapse or saved settings; no focus on
// appearing or bring-to-front on focus; no background (the hosts are invisible catch-alls).
constexpr i32 kHostWindowFlags = 12607 | ImGuiWindowFlags_NoBackground;

bool IsHost(const ImGuiWindow* window)
{
    const SGuiState& s = GetState();
    return window != nullptr && std::find(s.hostWindows, s.hostWindows + kViewportSlots, window) !=
                                    s.hostWindows + kViewportSlots;
}

// The viewport whose host serves viewport v (a stored index): its own when open, else the unscaled one's.
u64 ServingHost(u64 v)
{
    const SGuiState& s = GetState();
    const u64 wanted = std::min<u64>(kViewportSlots - 1, std::min<u64>(v, kViewportUnscaled));
    return s.hostWindows[wanted] != nullptr ? wanted : kViewportUnscaled;
}

// Makes window the library's current window, as the library's own selection does.
void MakeCurrent(ImGuiWindow* window)
{
    ImGuiContext& g = *GImGui;
    g.CurrentWindow = window;
    g.CurrentTable = nullptr;
    g.FontSize = g.DrawListSharedData.FontSize = window->CalcFontSize();
}
} // namespace

void OpenHostWindows()
{
    SGuiState& s = GetState();
    ++s.forceVisibleDepth;
    ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 padding = style.WindowPadding;
    const ImVec2 minSize = style.WindowMinSize;
    const f32 windowRounding = style.WindowRounding;
    const f32 frameRounding = style.FrameRounding;
    // The library's windows carry a border by default; the hosts are invisible catch-alls and draw none.
    const f32 borderSize = style.WindowBorderSize;
    style.WindowBorderSize = 0.0f;
    style.WindowPadding = ImVec2(0.0f, 0.0f);
    style.WindowMinSize = ImVec2(0.0f, 0.0f);
    style.WindowRounding = 0.0f;
    style.FrameRounding = 6.0f;
    style.GrabRounding = 4.0f;
    // The hosts' names, made once: every frame opens the hosts.
    static const auto s_names = []
    {
        std::array<std::array<char, 32>, kViewportSlots> names{};
        for (u64 n = 0; n < kViewportSlots; ++n)
            std::snprintf(names[n].data(), names[n].size(), "<$vpx host %llu", static_cast<unsigned long long>(n));
        return names;
    }();
    const u64 viewportCount = NZyrEngine::GetViewportCount();
    u64 opened = 0;
    for (u64 n = 0; n < kViewportSlots; ++n)
    {
        s.hostWindows[n] = nullptr;
        // A split-screen viewport past the count is stored as the unscaled one: no push can select its host.
        if (n < kViewportWhole && n >= viewportCount)
            continue;
        s.hostSlots[opened++] = static_cast<i64>(n);
        PushViewportEntry(n);
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always);
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize, ImGuiCond_Always);
        ImGui::Begin(s_names[n].data(), nullptr, kHostWindowFlags);
        s.hostWindows[n] = GImGui->CurrentWindow;
        InsertViewportMarker();
        ImGui::SetCursorPos(ImVec2(0.0f, 0.0f));
        PopViewportEntry();
    }
    style.WindowPadding = padding;
    style.WindowMinSize = minSize;
    style.WindowRounding = windowRounding;
    style.FrameRounding = frameRounding;
    style.WindowBorderSize = borderSize;
    s.hostCount = opened;
    for (u64 slot = opened; slot < kViewportSlots; ++slot)
        s.hostSlots[slot] = -1;
    s.hostsOpen = true;
    --s.forceVisibleDepth;
}

void ReselectHost()
{
    SGuiState& s = GetState();
    // A scope bound to the current host (an id, a group, a popup...) keeps that host current until it closes.
    if (!s.hostsOpen || s.hostCount == 0 || !IsHost(GImGui->CurrentWindow) || HasWindowBoundScope())
        return;
    const i64 last = static_cast<i64>(s.hostCount) - 1;
    const i64 wanted = static_cast<i64>(ServingHost(GetViewport()));
    if (s.hostSlots[last] == wanted)
        return;
    i64 slot = last;
    for (i64 i = 0; i < last; ++i)
        if (s.hostSlots[i] == wanted)
            slot = i;
    ImVector<ImGuiWindowStackData>& stack = GImGui->CurrentWindowStack;
    const int from = stack.Size - 1 - static_cast<int>(last - slot);
    if (from < 0 || !IsHost(stack[from].Window))
        return;
    // The wanted host and the top one trade places, as their slots do.
    std::swap(stack[from], stack[stack.Size - 1]);
    std::swap(s.hostSlots[slot], s.hostSlots[last]);
    MakeCurrent(stack[stack.Size - 1].Window);
}

bool IsViewportHostCurrent()
{
    const SGuiState& s = GetState();
    if (!s.hostsOpen || GImGui == nullptr)
        return false;
    return GImGui->CurrentWindow != nullptr && GImGui->CurrentWindow == s.hostWindows[ServingHost(GetViewport())];
}

void CloseHostWindows()
{
    SGuiState& s = GetState();
    if (!s.hostsOpen)
        return;
    // Windows of one viewport are drawn together: a stable sort by the marker of each root window (unmarked last).
    // An insertion sort, in place: the list is short and mostly in order, and a frame allocates nothing for it.
    ImVector<ImGuiWindow*>& windows = GImGui->Windows;
    const auto key = [](const ImGuiWindow* window) { return static_cast<u64>(WindowMarker(window->RootWindow)); };
    for (int i = 1; i < windows.Size; ++i)
    {
        ImGuiWindow* window = windows[i];
        int j = i;
        for (; j > 0 && key(windows[j - 1]) > key(window); --j)
            windows[j] = windows[j - 1];
        windows[j] = window;
    }
    ++s.forceVisibleDepth;
    for (i64 slot = static_cast<i64>(s.hostCount) - 1; slot >= 0; --slot)
    {
        PushViewportEntry(static_cast<u64>(s.hostSlots[slot]));
        ImGuiWindow* top = GImGui->CurrentWindow;
        if (IsHost(top))
        {
            SendToBack(false);
            ImGui::End();
        }
        PopViewportEntry();
        s.hostSlots[slot] = -1;
    }
    --s.forceVisibleDepth;
    s.hostsOpen = false;
    s.hostCount = 0;
    std::fill(s.hostWindows, s.hostWindows + kViewportSlots, nullptr);
}
} // namespace NZyrGui
