#pragma once

#include "gs/render_settings.h"
#include "gs/render_target.h"

namespace NZyrEngine
{
// A window's swap chain with its back buffer (buffer 0), a 1 × 1 black texture of its format, the window
// placement saved while the window is borderless, and the window mode it is in.
struct SGSwapChain
{
    IGsSwapChain* swapChain;
    IGsResource* backBuffer;
    IGsResource* blackTexel;
    i32 savedLeft;
    i32 savedTop;
    // 1 when the window had its normal frame before it became borderless.
    u32 savedStyle;
    u32 windowMode;
};

// Window modes of a display.
constexpr u32 kDisplayWindowed = 0;
constexpr u32 kDisplayExclusive = 1;
constexpr u32 kDisplayBorderless = 2;

// The render target that stands for the application window: it owns the window's swap chain and a render-target
// view of its back buffer, switches the window between windowed, exclusive full screen and a borderless window
// over the whole output, follows size changes and presents frames. Main thread only.
class CGDisplay : public CGRenderTarget
{
public:
    CGDisplay() = default;
    ~CGDisplay() override;

    // Makes the swap chain for the window at width × height in the window mode, and the view of its back buffer
    // as the current colour target. 0, or the code of "GS: Failed creating COM interface" (no swap chain) or of
    // "Failed to create display render targets".
    virtual ErrCode Create(void* window, CSymbol64 displayName, u64 width, u64 height, u32 mode);
    // Releases the back-buffer view and the swap chain (leaving full screen first). 0.
    virtual ErrCode Release();
    // Switches to a size and mode; the size the display got is written back. Unchanged values return 0 at once.
    virtual ErrCode Resize(u64* width, u64* height, u32 mode);
    // Presents the back buffer with the interval of the vsync setting for the display's mode.
    virtual void Present(u32 flag);
    // 1 when size, mode, display index or the requested display mode differ from what the display was made for.
    virtual u32 NeedsRecreate(u64 width, u64 height, u32 mode);

    const SGSwapChain& GetSwapChain() const { return m_swapChain; }
    u32 GetWindowMode() const { return m_windowMode; }

    u64 bufferIndex = 0;

private:
    void* m_window = nullptr;
    u64 m_windowedWidth = 0;
    u64 m_windowedHeight = 0;
    IGsView* m_backBufferTarget = nullptr;
    SGSwapChain m_swapChain{};
    u32 m_windowMode = kDisplayWindowed;
    u32 m_displayIndex = 0;
    SGDisplayMode m_displayMode{};
};

// The swap chain of a window; all zero when it cannot be made. byteSize counts both buffers.
SGSwapChain CreateSwapChain(void* window, u64* width, u64* height, u64* byteSize, u32 formatCode, u32 mode);
// Moves a swap chain to a size and mode; the result of fetching the back buffer again.
GsResult ResizeSwapChain(SGSwapChain* chain, u64* width, u64* height, u64* byteSize, u32 formatCode, u32 mode,
                         void* window);
// Releases the textures and the swap chain, leaving full screen first.
void ReleaseSwapChain(SGSwapChain* chain);
// Presents with the interval for the mode. 0.
ErrCode PresentSwapChain(SGSwapChain* chain, u32 mode);
// A render-target view of back buffer 0 named debugName (when given); null when it cannot be made.
IGsView* CreateBackBufferTarget(SGSwapChain* chain, const char* debugName);
// Makes the window a borderless popup over its output (saving its placement); the size becomes the output's.
void EnterBorderlessWindow(void* window, SGSwapChain* chain, u64* width, u64* height);
// Gives the window its frame back at its saved position with a client area of width × height.
void LeaveBorderlessWindow(void* window, SGSwapChain* chain, u64 width, u64 height);
// The output's mode closest to the requested one (the default mode, stored as requested, when none is); the
// mode is left untouched when the output does not exist.
void FindFullscreenMode(SGsModeDesc* mode);
} // namespace NZyrEngine
