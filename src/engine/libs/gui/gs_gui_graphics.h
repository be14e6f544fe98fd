#pragma once

#include "gui/gui_graphics.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
class CGRenderTarget;
class IGsView;
} // namespace NZyrEngine

// The GUI's display, texture and cursor services on the graphics layer: the display is a render target (the
// current canvas's display unless one is given), textures are 2-D device textures answered as their
// shader-resource views (IGsView*), the cursor is the system window's. Main thread only.
namespace NZyrGui
{
class CGsGuiGraphics : public CGuiGraphics
{
public:
    // Services over display, or over the current canvas's output when display is null.
    explicit CGsGuiGraphics(NZyrEngine::CGRenderTarget* display = nullptr) : m_display(display) {}

    // The display's size; false without a display.
    bool GetDisplaySize(u32* width, u32* height) override;
    // The window mode of the current canvas's display (1: exclusive full screen); 0 without one.
    i32 GetDisplayMode() override;
    // The configured resolution (the display's preferred mode when none is configured) over the largest mode of the
    // display's monitor, per axis; (1, 1) when either is unknown.
    void GetResolutionRatio(f32* x, f32* y) override;
    // A one-level 2-D texture of the engine format with the pixels; its view, null when the device refuses it.
    void* CreateTexture(u32 width, u32 height, u32 format, const u8* pixels, const char* debugName) override;
    void ReleaseTexture(void* texture) override;
    // Records the view under the binding name (null removes it); the GUI pass reads it through GetGlobalTexture.
    void SetGlobalTexture(const char* binding, void* texture) override;
    // Counted entries by symbol: the same symbol answers the same handle until its count falls to zero.
    i64 AcquireDrawData(const char* symbol) override;
    void ReleaseDrawData(i64 handle) override;
    // Hides (true) or shows the system cursor over the window's client area.
    void SetHideCursorInClient(bool hide) override;
    // The render settings' VR switch.
    bool IsVrEnabled() override;

    // The view bound under a binding name, null when none.
    NZyrEngine::IGsView* GetGlobalTexture(const char* binding) const;
    // The count of a draw-data handle (0 when unknown or released).
    u32 GetDrawDataCount(i64 handle) const;

private:
    struct SDrawDataEntry
    {
        std::string symbol;
        u32 count = 0;
    };
    struct SGlobalTexture
    {
        std::string binding;
        NZyrEngine::IGsView* view = nullptr;
    };

    NZyrEngine::CGRenderTarget* m_display;
    std::vector<SDrawDataEntry> m_drawData;
    std::vector<SGlobalTexture> m_globals;
};
} // namespace NZyrGui
