// The scope stack: every opening wrapper records the closer that undoes it, and every closing wrapper closes from
// the record, so the library sees its begins and ends, pushes and pops, strictly nested whatever the caller does.
//
// CloseScope(closer, mode): mode 2 (End, EndChild, EndChildFrame, the frame's end) first closes every scope above
// the nearest one of closer, innermost first, recording the first as a mismatch. Then the top scope is closed when
// it is closer's; otherwise the nearest scope of closer below it is closed out of order (a mismatch unless the
// mode is 1, the tolerant pops of style colours, style variables and item widths), or, when there is none, nothing
// is closed and the mismatch is recorded. The first mismatch of a frame keeps its scope's location; a mismatch
// repeated every frame is reported once, when the run of bad frames begins.
//
// Every scope removed lowers the push depth, also those closed on the way by End or at the frame's end; a close
// that finds nothing lowers it too, so a stray close shows as a depth below zero.
//
// A closer bound to a library window (pops of fonts, ids, item widths and wrap positions, tree pops, ends of
// groups, menus, popups, tooltips and sub windows) acts on the current window and on stacks the library checks when
// a window ends. A scope of it found below the top therefore runs only when it does not end a window (menus,
// popups, tooltips), the window it was opened in is current, and no scope above it opens or acts on a window;
// otherwise it stays open until an outer End or the frame's end closes it in order. The frame's base viewport scope
// is a barrier: only its own closer or the frame's end closes it.
#include "gui/gui_state.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string_view>

namespace NZyrGui
{
namespace
{
// Copies at most 63 characters of text and terminates them (null: an empty text).
void CopyText64(char (&out)[64], const char* text)
{
    if (text == nullptr)
    {
        out[0] = '\0';
        return;
    }
    const size_t bytes = strnlen(text, sizeof(out) - 1);
    std::memcpy(out, text, bytes);
    out[bytes] = '\0';
}

ImGuiWindow* CurrentWindow()
{
    return GImGui != nullptr ? GImGui->CurrentWindow : nullptr;
}

// Closers whose library call works on the current window.
bool IsWindowBound(const char* name)
{
    // The font's texture is pushed on the current window's draw list, so PopFont is bound too. Views of known
    // lengths: a name is compared byte by byte only with the names of its length.
    static constexpr std::string_view kBound[] = {"PopID",    "PopItemWidth", "PopTextWrapPos", "TreePop",
                                                  "EndGroup", "EndMenuBar",   "EndMainMenuBar", "EndMenu",
                                                  "EndPopup", "EndTooltip",   "EndSubWindow",   "PopFont"};
    const std::string_view text(name);
    for (const std::string_view bound : kBound)
        if (bound == text)
            return true;
    return false;
}

// Closers that end a library window: the window's end checks that nothing pushed inside it is still pushed.
bool EndsWindow(const char* name)
{
    static const char* const kEnding[] = {"EndMainMenuBar", "EndMenuBar", "EndMenu", "EndPopup", "EndTooltip"};
    for (const char* ending : kEnding)
        if (std::strcmp(ending, name) == 0)
            return true;
    return false;
}

// Closers that open or act on a library window: the library checks their stacks when a window ends.
bool IsLayout(const char* name)
{
    return IsWindowBound(name) || std::strcmp(name, "End") == 0 || std::strcmp(name, "EndChild") == 0 ||
           std::strcmp(name, "EndChildFrame") == 0;
}

void RecordMismatch(const SGuiScope* scope)
{
    SGuiState& s = GetState();
    s.mismatchNow = s.mismatchArmed;
    s.mismatchArmed = false;
    if (!s.mismatchNow)
        return;
    if (scope != nullptr)
    {
        CopyText64(s.mismatchSource, scope->source);
        CopyText64(s.mismatchFunction, scope->function);
        s.mismatchLine = scope->line;
    }
    else
    {
        CopyText64(s.mismatchSource, nullptr);
        CopyText64(s.mismatchFunction, nullptr);
        s.mismatchLine = -1;
    }
}

// Runs and removes the top scope.
void CloseTop()
{
    SGuiState& s = GetState();
    void (*closer)() = s.scopes.back().closer;
    s.closingLive = s.scopes.back().live;
    s.scopes.pop_back();
    --s.pushDepth;
    closer();
}
} // namespace

SGuiScope& PushScope(void (*closer)(), const char* name)
{
    SGuiState& s = GetState();
    SGuiScope& scope = s.scopes.emplace_back();
    scope.closer = closer;
    CopyText64(scope.source, s.locationSource);
    CopyText64(scope.function, s.locationFunction);
    scope.name = name;
    scope.line = s.locationLine;
    scope.window = CurrentWindow();
    return scope;
}

bool CloseScope(void (*closer)(), u32 mode)
{
    SGuiState& s = GetState();
    s.mismatchNow = false;
    // The frame's own scope is closed only by its own closer or at the frame's end.
    auto barrier = [&](const SGuiScope& scope) { return scope.barrier && closer != nullptr && scope.closer != closer; };
    if (mode == kCloseInner)
    {
        while (!s.scopes.empty() && s.scopes.back().closer != closer && !barrier(s.scopes.back()))
        {
            RecordMismatch(&s.scopes.back());
            CloseTop();
        }
        if (closer == nullptr)
            return true;
    }
    if (s.scopes.empty() || (mode == kCloseInner && barrier(s.scopes.back())))
    {
        RecordMismatch(nullptr);
        return false;
    }
    if (s.scopes.back().closer == closer)
    {
        CloseTop();
        return true;
    }
    const SGuiScope top = s.scopes.back();
    bool layoutAbove = IsLayout(top.name);
    for (u64 i = s.scopes.size() - 1; i-- > 0;)
    {
        if (barrier(s.scopes[i]))
            break;
        if (s.scopes[i].closer != closer)
        {
            layoutAbove = layoutAbove || IsLayout(s.scopes[i].name);
            continue;
        }
        const SGuiScope found = s.scopes[i];
        if (EndsWindow(found.name) || (IsWindowBound(found.name) && (found.window != CurrentWindow() || layoutAbove)))
        {
            RecordMismatch(&top);
            return true;
        }
        s.scopes.erase(s.scopes.begin() + static_cast<std::ptrdiff_t>(i));
        --s.pushDepth;
        s.closingLive = found.live;
        found.closer();
        if (mode != kCloseSilent)
            RecordMismatch(&top);
        return true;
    }
    RecordMismatch(&top);
    return false;
}

bool HasWindowBoundScope()
{
    // Asked at every viewport push and pop: each scope's answer is kept with it.
    for (SGuiScope& scope : GetState().scopes)
    {
        if (scope.windowBound < 0)
            scope.windowBound = IsWindowBound(scope.name) ? 1 : 0;
        if (scope.windowBound != 0)
            return true;
    }
    return false;
}

void FinishScopeFrame()
{
    SGuiState& s = GetState();
    if (!s.previousFrameClean && s.mismatchArmed)
    {
        CopyText64(s.mismatchSource, nullptr);
        CopyText64(s.mismatchFunction, nullptr);
        s.mismatchLine = -1;
    }
    s.previousFrameClean = s.mismatchArmed;
    s.mismatchArmed = true;
    s.mismatchNow = false;
}

void SetScopeLocation(const char* source, const char* function, i64 line)
{
    SGuiState& s = GetState();
    s.locationSource = source;
    s.locationFunction = function;
    s.locationLine = line;
}

void ClearScopeLocation()
{
    SetScopeLocation(nullptr, nullptr, -1);
}

bool HasNewScopeMismatch()
{
    const SGuiState& s = GetState();
    return s.mismatchNow && s.previousFrameClean;
}

void GetScopeMismatch(const char** source, const char** function, i64* line)
{
    SGuiState& s = GetState();
    *source = s.mismatchSource;
    *function = s.mismatchFunction;
    *line = s.mismatchLine;
}

u64 GetScopeDepth()
{
    return GetState().scopes.size();
}

const char* GetScopeName(u64 index)
{
    const SGuiState& s = GetState();
    return index < s.scopes.size() ? s.scopes[index].name : "";
}
} // namespace NZyrGui
