#include "gui/gui.h"

#include "containers/logging.h"
#include "gui/gui_scopes.h"
#include "gui/gui_state.h"

#include <imgui.h>

namespace NZyrGui
{
namespace
{
SGuiState g_state;

bool ValidKey(u32 key)
{
    return key < kKeyCount;
}

// Closes the scopes a script left open, innermost first, so the library's frame can end.
void CloseOpenScopes()
{
    SGuiState& state = GetState();
    while (!state.scopes.empty())
    {
        const std::string closer = state.scopes.back();
        NZyrEngine::LogLevel(NZyrEngine::kLogWarning, "GUI: scope left open at the end of the frame, closed by %s",
                             closer.c_str());
        if (closer == "End")
            End();
        else if (closer == "EndChild")
            EndChild();
        else if (closer == "EndChildFrame")
            EndChildFrame();
        else if (closer == "EndGroup")
            EndGroup();
        else if (closer == "EndMainMenuBar")
            EndMainMenuBar();
        else if (closer == "EndMenuBar")
            EndMenuBar();
        else if (closer == "EndMenu")
            EndMenu();
        else if (closer == "EndPopup")
            EndPopup();
        else if (closer == "EndTooltip")
            EndTooltip();
        else if (closer == "EndCanvas")
            EndCanvas();
        else if (closer == "EndPanel")
            EndPanel();
        else if (closer == "EndSubWindow")
            EndSubCanvas();
        else
            state.scopes.pop_back();
    }
}
} // namespace

SGuiState& GetState()
{
    return g_state;
}

void OpenScope(const char* closer)
{
    g_state.scopes.emplace_back(closer);
}

bool CloseScope(const char* closer)
{
    if (g_state.scopes.empty() || g_state.scopes.back() != closer)
        return false;
    g_state.scopes.pop_back();
    return true;
}

bool Create(f32 width, f32 height)
{
    if (g_state.exists)
        return false;
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    unsigned char* pixels = nullptr;
    int atlasWidth = 0;
    int atlasHeight = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &atlasWidth, &atlasHeight);
    g_state = SGuiState();
    g_state.exists = true;
    g_state.width = width;
    g_state.height = height;
    return true;
}

void Destroy()
{
    if (!g_state.exists)
        return;
    EndFrame();
    ImGui::DestroyContext();
    g_state = SGuiState();
}

bool Exists()
{
    return g_state.exists;
}

void SetEnabled(bool enabled)
{
    g_state.enabled = enabled;
}

bool IsEnabled()
{
    return g_state.enabled;
}

void SetHidden(bool hidden)
{
    g_state.hidden = hidden;
}

bool IsHidden()
{
    return g_state.hidden;
}

bool NewFrame(f32 seconds)
{
    if (!g_state.exists || g_state.frameOpen)
        return false;
    auto wentDown = [](u32 key) { return g_state.keys[key] && !g_state.previousKeys[key]; };
    if (g_state.autoHide && wentDown(kKeyHideToggle))
        g_state.hidden = !g_state.hidden;
    if (g_state.waitingForKeyboard && g_state.capturedKey == kNoKey)
        for (u32 key = 0; key < kKeyCount; ++key)
            if (wentDown(key))
            {
                g_state.capturedKey = key;
                break;
            }
    for (u32 key = 0; key < kKeyCount; ++key)
        g_state.previousKeys[key] = g_state.keys[key];
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = seconds > 0.0f ? seconds : 1.0f / 60.0f;
    io.DisplaySize = ImVec2(g_state.width, g_state.height);
    ImGui::NewFrame();
    g_state.frameOpen = true;
    return true;
}

void EndFrame()
{
    if (!g_state.exists || !g_state.frameOpen)
        return;
    CloseOpenScopes();
    ImGui::EndFrame();
    g_state.frameOpen = false;
}

bool IsDrawing()
{
    return g_state.exists && g_state.enabled && g_state.frameOpen &&
           (g_state.visibleCount > 0 || (!g_state.hidden && g_state.hideCount <= 0));
}

void SetKeyDown(u32 key, bool down)
{
    if (ValidKey(key))
        g_state.keys[key] = down;
}

bool IsAltKeyDown()
{
    return g_state.exists && g_state.enabled && (g_state.keys[kKeyLeftAlt] || g_state.keys[kKeyRightAlt]);
}

void BeginWaitingForKeyboard()
{
    g_state.waitingForKeyboard = true;
    g_state.capturedKey = kNoKey;
}

void EndWaitingForKeyboard()
{
    g_state.waitingForKeyboard = false;
}

bool IsWaitingForKeyboard()
{
    return g_state.waitingForKeyboard;
}

u32 GetCapturedKey()
{
    return g_state.capturedKey;
}

void BeginHideGui()
{
    ++g_state.hideCount;
}

void EndHideGui()
{
    --g_state.hideCount;
}

i32 GetHideGuiCount()
{
    return g_state.hideCount;
}

void BeginVisibleGui()
{
    ++g_state.visibleCount;
}

void EndVisibleGui()
{
    --g_state.visibleCount;
}

i32 GetVisibleGuiCount()
{
    return g_state.visibleCount;
}

void BeginCursorBalancedOverride()
{
    ++g_state.cursorOverride;
}

void EndCursorBalancedOverride()
{
    if (g_state.cursorOverride > 0)
        --g_state.cursorOverride;
}

i32 GetCursorBalancedOverrideCount()
{
    return g_state.cursorOverride;
}

bool IsAutoHide()
{
    return g_state.autoHide;
}

void SetAutoHide(bool on)
{
    g_state.autoHide = on;
}

bool IsAutoDemonEnabled()
{
    return g_state.autoDemon;
}

void SetAutoDemonEnabled(bool on)
{
    g_state.autoDemon = on;
}

SVec2 GetClientSize()
{
    return {g_state.width, g_state.height};
}

SVec2 GetClientPoint(SVec2 fractions)
{
    return {fractions.x * g_state.width, fractions.y * g_state.height};
}

u32 GetActiveInputIndex()
{
    return g_state.activeInput;
}

void SetActiveInputIndex(u32 index)
{
    g_state.activeInput = index;
}

f32 GetInputActionValue(i64 mapIndex, u32 action)
{
    u64 map = mapIndex >= 0 && mapIndex < static_cast<i64>(kInputMapCount) ? static_cast<u64>(mapIndex)
                                                                         : g_state.activeInput;
    if (map >= kInputMapCount || action >= kInputActionCount)
        return 0.0f;
    return g_state.actions[map][action];
}

void SetInputActionValue(u32 mapIndex, u32 action, f32 value)
{
    if (mapIndex < kInputMapCount && action < kInputActionCount)
        g_state.actions[mapIndex][action] = value;
}

u64 GetScopeDepth()
{
    return g_state.scopes.size();
}

const char* GetScopeName(u64 index)
{
    return index < g_state.scopes.size() ? g_state.scopes[index].c_str() : "";
}
} // namespace NZyrGui
