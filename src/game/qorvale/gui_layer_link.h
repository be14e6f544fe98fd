#pragma once

#include "game/qorvale/game_links.h"

// The game's debug GUI link over the GUI layer: HUD layouts become the layer's client records, the mode value is
// the viewport the mouse is reported in, fonts are pushed by the symbol of their name, and the script depth
// counts the script updates running inside the GUI frame (with the whole-screen viewport pushed when asked).
namespace NZyrEngine
{
class CQorGuiLayerLink : public CQorDebugGuiLink
{
public:
    // Stores the fit-to-reference switch of the layout.
    void SetAutoCorrect(bool on) override;
    // Stores the client record of a viewport count (1-4) and slot (0-4) and lays the viewports out again.
    void SetLayout(u32 viewportCount, u32 slot, const SQorHudLayout& layout) override;
    f32 GetMarginScale(u32 slot) override;
    void SetMarginScale(u32 slot, f32 scale) override;
    // Lays the viewports out again with the current viewport count.
    void ApplyLayout() override;
    // The input viewport (-1: none of the split-screen ones).
    void SetMode(i32 mode) override;
    // Input viewport 0 and the companion flag cleared.
    void ResetMode() override;
    // Hides the GUI, keeps the window and switches the mouse cursor on or off.
    void Setup(void* window, bool cursorEnabled) override;
    bool IsVisible() override;
    // A panel over the whole viewport, black at alpha 0.6, that takes the mouse.
    void DrawBlockMousePanel() override;
    void PushFont(const char* name) override;
    void PopFont() override;
    void EnterScripts(bool pushViewport) override;
    void LeaveScripts(bool popViewport) override;
    bool GetShowUi() override;
    void SetShowUi(bool show) override;
    void Shutdown() override;

    // The window handle given to Setup, the script depth and the companion flag (for reports and tests).
    void* GetWindow() const { return m_window; }
    i32 GetScriptDepth() const { return m_scriptDepth; }
    i32 GetMode() const { return m_mode; }

private:
    void* m_window = nullptr;
    i32 m_scriptDepth = 0;
    i32 m_mode = 0;
    bool m_modeFlag = false;
    bool m_showUi = false;
};
} // namespace NZyrEngine
