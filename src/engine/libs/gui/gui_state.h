#pragma once

#include "gui/gui.h"
#include "gui/gui_graphics.h"
#include "gui/gui_viewports.h"
#include "memory/allocator_set.h"
#include "memory/linear_allocator.h"

#include <imgui.h>

#include <string>
#include <unordered_map>
#include <vector>

// The GUI's module state, shared by its operations (internal to the library).
namespace NZyrGui
{
// Entries of the viewport, text-shadow and sub-window stacks.
constexpr u32 kStackEntries = 32;
// GUI viewports: 0-3 split-screen, 4 the whole display in UI units, 5 the whole display unscaled.
constexpr u64 kViewportSlots = 6;
constexpr u64 kViewportWhole = 4;
constexpr u64 kViewportUnscaled = 5;
// Split-screen layouts (viewport counts 1 to 4).
constexpr u64 kLayoutCount = 4;

// One open scope: what closing it runs and where it was opened.
struct SGuiScope
{
    // A user-provided constructor: the text arrays are not zeroed first (only their terminators are set).
    SGuiScope() {}

    void (*closer)() = nullptr;
    // Texts up to their terminator (the rest of each array is not set).
    char source[64];
    char function[64];
    const char* name = "";
    i64 line = -1;
    // The library window current right after the scope opened (window-bound closers run only while it is current).
    ImGuiWindow* window = nullptr;
    // False when the push was refused (the closer then has nothing of the library's to undo).
    bool live = true;
    // The frame's own scope: closed only by its own closer or at the frame's end.
    bool barrier = false;
    // Whether the closer is bound to a library window: -1 until first asked, then 0 or 1 (names never change).
    NZyrEngine::i8 windowBound = -1;
};

struct STextShadow
{
    bool enabled = false;
    f32 offsetX = 0.0f;
    f32 offsetY = 0.0f;
    u32 colour = 0xFF000000u;
};

struct SSubWindowSave
{
    f32 x = 0.0f;
    f32 y = 0.0f;
    f32 width = 0.0f;
    f32 height = 0.0f;
    bool clipped = false;
};

struct SGuiState
{
    // Context and frame.
    NZyrEngine::CAllocator* guiAllocator = nullptr;
    NZyrEngine::CAllocator* textureAllocator = nullptr;
    CGuiGraphics* graphics = nullptr;
    bool enabled = false;
    bool activated = false;
    bool hidden = false;
    bool autoHide = true;
    i32 hideDepth = 0;
    i32 forceVisibleDepth = 0;
    i32 pushDepth = 0;
    bool mouseOverGui = false;
    bool mouseOverGuiLastFrame = false;
    bool firstFrame = true;
    u64 frameStartTicks = 0;
    std::string iniPath;
    std::string logPath;
    i64 drawDataHandle = -1;

    // Scopes.
    std::vector<SGuiScope> scopes;
    const char* locationSource = nullptr;
    const char* locationFunction = nullptr;
    i64 locationLine = -1;
    // Whether the scope whose closer runs now was a live push.
    bool closingLive = true;
    bool mismatchArmed = true;
    bool mismatchNow = false;
    bool previousFrameClean = true;
    char mismatchSource[64] = {};
    char mismatchFunction[64] = {};
    i64 mismatchLine = -1;

    // Fonts.
    std::unordered_map<u64, ImFont*> fonts;
    bool addFontAllowed = false;
    void* fontTexture = nullptr;

    // Viewports.
    u64 viewportDepth = 0;
    u64 viewportStack[kStackEntries] = {};
    u64 viewportCount = 1;
    u64 inputViewport = kViewportWhole;
    SClientRecord layouts[kLayoutCount][kViewportSlots];
    f32 scaleX[kViewportSlots] = {1, 1, 1, 1, 1, 1};
    f32 scaleY[kViewportSlots] = {1, 1, 1, 1, 1, 1};
    f32 aspectX = 1.0f;
    f32 aspectY = 1.0f;
    bool fitToReference = false;
    i32 layoutWidth = -1;
    i32 layoutHeight = -1;
    i32 layoutMode = 0;
    u32 displayWidth = 0;
    u32 displayHeight = 0;
    bool hasDisplay = false;
    // Viewport host windows: which viewport's host is at each place of the library's window stack (hostCount places,
    // the last on top) and each viewport's host window (null when not opened this frame).
    i64 hostSlots[kViewportSlots] = {-1, -1, -1, -1, -1, -1};
    ImGuiWindow* hostWindows[kViewportSlots] = {};
    u64 hostCount = 0;
    bool hostsOpen = false;

    // Text shadows and sub windows.
    u32 shadowDepth = 0;
    STextShadow shadows[kStackEntries];
    u32 subWindowDepth = 0;
    SSubWindowSave subWindows[kStackEntries];

    // Input.
    u64 keyState[3] = {};
    u64 keyStatePrevious[3] = {};
    u64 keyboardBlock[3] = {};
    bool waitingForKeyboard = false;
    u32 capturedKey = kNoKey;
};

// The one GUI's state (defined with the context).
extern SGuiState g_guiState;
inline SGuiState& GetState()
{
    return g_guiState;
}

// A wrapper's allocator switch: makes the GUI allocator the thread's current one for the wrapper's work and puts the
// previous one back on every way out. Wrappers test their guard first, so a call that does nothing costs no switch.
// When the GUI allocator is current already (the engine's main thread, whose default allocator the GUI uses), the
// thread slot is neither written nor restored.
class CGuiCall
{
public:
    CGuiCall() : m_previous(NZyrEngine::GetCurrentAllocator())
    {
        if (m_previous != g_guiState.guiAllocator)
            NZyrEngine::SetCurrentAllocator(g_guiState.guiAllocator);
    }
    ~CGuiCall()
    {
        if (m_previous != g_guiState.guiAllocator)
            NZyrEngine::SetCurrentAllocator(m_previous);
    }
    CGuiCall(const CGuiCall&) = delete;
    CGuiCall& operator=(const CGuiCall&) = delete;

private:
    NZyrEngine::CAllocator* m_previous;
};

// The GUI's 1 MiB frame scratch block: set up over the default allocator at Init, rewound at every frame begin,
// given back at Shutdown (and at process exit).
constexpr NZyrEngine::u64 kScratchBytes = 0x100000;
extern NZyrEngine::CLinearAllocator g_guiScratch;

// True when a context exists and a frame is open (the frame guard).
inline bool FrameOn(const SGuiState& s)
{
    return s.guiAllocator != nullptr && s.enabled;
}
// The frame guard plus visibility (the full guard).
inline bool DrawingOn(const SGuiState& s)
{
    return FrameOn(s) && (s.forceVisibleDepth != 0 || (!s.hidden && s.hideDepth <= 0));
}

// Conversions between the layer's vectors and colours and the library's.
inline ImVec2 ToIm(SVec2 v)
{
    return ImVec2(v.x, v.y);
}
inline SVec2 FromIm(ImVec2 v)
{
    return {v.x, v.y};
}
// Bytes R, G, B, A from the lowest up as reals.
inline ImVec4 UnpackColour(u32 colour)
{
    return ImVec4(static_cast<f32>(colour & 0xFFu) / 255.0f, static_cast<f32>((colour >> 8) & 0xFFu) / 255.0f,
                  static_cast<f32>((colour >> 16) & 0xFFu) / 255.0f, static_cast<f32>(colour >> 24) / 255.0f);
}
// A mouse button the library knows: 0-4, anything else the right button.
inline i32 LibraryMouseButton(i32 button)
{
    return button >= 0 && button < ImGuiMouseButton_COUNT ? button : ImGuiMouseButton_Right;
}

// Appends a scope closed by closer under the closing name; stamps the current location and library window.
SGuiScope& PushScope(void (*closer)(), const char* name);
// Closing modes of CloseScope.
constexpr u32 kCloseReport = 0;
constexpr u32 kCloseSilent = 1;
constexpr u32 kCloseInner = 2;
// Closes the scope of closer by mode (null closer with kCloseInner: every scope, at the frame's end); false when it
// found no scope of closer. Every scope removed lowers the push depth.
bool CloseScope(void (*closer)(), u32 mode);
// True while a scope whose closer acts on the window it was opened in is open.
bool HasWindowBoundScope();
// Ends the frame's scope bookkeeping: clears a mismatch after a clean frame and re-arms the report.
void FinishScopeFrame();

// Viewport marker: inserts the window's marker commands after it opened; appends the reset before it closes.
void InsertViewportMarker();
void AppendMarkerReset();
// Recomputes the viewport layout from the stored display size and settings.
void UpdateLayout();
// The current viewport's GUI size (1920 x 1080 without a display).
SVec2 ViewportGuiSize();
// Largest scale factor of each axis over the six viewports (at least 1).
void LargestScale(f32* x, f32* y);
// Resets the viewport and shadow stacks and sub windows at the frame's start.
void ResetFrameStacks();

// Draw-list callbacks the renderer runs: the viewport marker and the three render transforms.
void MarkerCallback(const ImDrawList* list, const ImDrawCmd* command);
void OriginCallback(const ImDrawList* list, const ImDrawCmd* command);
void RotateCallback(const ImDrawList* list, const ImDrawCmd* command);
void ScaleCallback(const ImDrawList* list, const ImDrawCmd* command);

// Viewport host windows: opened at the frame's begin, re-selected after viewport pushes and pops, closed at its end.
void OpenHostWindows();
void ReselectHost();
void CloseHostWindows();
// Window order (gui_windows.h).
void SendToBack(bool sameViewport);

// Font table: the library font of an id, null when not registered (the default id gives null too).
ImFont* FindFont(u64 id);
// Builds the font atlas and its texture; frees the atlas's pixels.
bool BuildFontTexture();
void ReleaseFontTexture();

// Input: runs the frame input step's keyboard, mouse and character feeding.
void FeedInput(f32 deltaSeconds);
// Input state made at start-up and destroyed at shutdown.
void CreateInputState();
void DestroyInputState();
} // namespace NZyrGui
