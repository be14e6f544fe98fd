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
    // The script-drawing and script-input switches on and the GUI's own cursor off.
    void EnableScriptUi() override;
    // A panel of the GUI library placed at fractions of the free client area; only inside an open GUI frame.
    bool BeginPanel(const char* name, const f32 (&fractions)[2], const f32 (&size)[2], const f32 (&colour)[4],
                    const char* font) override;
    void EndPanel() override;
    // The texture (a view of the graphics layer) centred on a point of the reference space, untinted.
    void DrawImage(void* texture, const f32 (&centre)[2], const f32 (&size)[2], const f32 (&uv)[4]) override;

    // The two script switches that EnableScriptUi sets.
    bool IsScriptDrawingOn() const { return m_scriptDrawing; }
    bool IsScriptInputOn() const { return m_scriptInput; }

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
    bool m_scriptDrawing = false;
    bool m_scriptInput = false;
    // BeginPanel opened a library window that EndPanel must close.
    bool m_panelOpen = false;
};
} // namespace NZyrEngine
