#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CAllocator;
}

// The engine's layer over the immediate-mode GUI library: one GUI per process, kept in module state. Init makes
// the context, BeginFrame and EndFrame open and close one GUI frame per engine frame, Render draws it. Drawing is on
// while a context exists, a frame is open and either a forced-visible scope is open or the GUI is neither hidden nor
// under a hide scope; every drawing wrapper tests that first and otherwise returns its off result (false, 0, -1 or
// a zero vector). A display of exactly 1 x 1 pixel, or none, keeps the GUI from activating: no frame opens.
// Main thread only.
namespace NZyrGui
{
using NZyrEngine::f32;
using NZyrEngine::i32;
using NZyrEngine::i64;
using NZyrEngine::u32;
using NZyrEngine::u64;

class CGuiGraphics;

// A 2-vector in pixels (or fractions, where said).
struct SVec2
{
    f32 x = 0.0f;
    f32 y = 0.0f;
};

// The captured-key value while no key is captured.
constexpr u32 kNoKey = 0xFFFF;
// The default font id (the empty symbol).
constexpr u64 kDefaultFont = ~0ull;

// The function that registers fonts during Init (through AddFont), with its argument.
using FontCallback = void (*)(void* argument);

// Makes the context: input maps, the settings folder "<local root>/gui/<application>" with "gui.ini" and
// "gui.txt" in it, the font table and the fonts the callback adds, the font texture, the "imgui" draw-data entry
// and the cursor. The library allocates through guiAllocator, the texture through textureAllocator. False (nothing
// made) when a context exists already or an argument is missing.
bool Init(NZyrEngine::CAllocator* guiAllocator, NZyrEngine::CAllocator* textureAllocator, CGuiGraphics* graphics,
          const char* application, FontCallback fontCallback, void* callbackArgument);
// Destroys everything Init made (the library saves its settings file); harmless without a context.
void Shutdown();
// True while a context exists.
bool Exists();
// Opens the GUI frame (see above), feeding the display size, time and input to the library.
void BeginFrame();
// Per-frame cursor bookkeeping with the engine's frame time (passed to the cursor object).
void Update(u64 frameTime);
// Closes every scope still open, updates the mismatch report and finishes the library's draw data.
void EndFrame();
// True between BeginFrame and EndFrame of an activated GUI.
bool IsFrameOpen();

// Visibility: IsVisible = a forced-visible scope is open, or the GUI is not hidden and no hide scope is open.
bool IsVisible();
bool IsGuiHidden();
// The hidden flag itself.
bool IsHidden();
void HideGui();
void ShowGui();
// Hide scopes and forced-visible scopes: counters without a lower bound.
void BeginHideGui();
void EndHideGui();
void BeginVisibleGui();
void EndVisibleGui();
i32 GetHideDepth();
i32 GetForceVisibleDepth();
// Auto-hide: while on, Escape toggles the hidden flag. Setting it (either way) also shows the GUI.
bool GetAutoHide();
void SetAutoHide(bool on);
// True while some push or begin scope opened by a wrapper is still open; the count itself.
bool IsStackBusy();
i32 GetPushDepth();
// True when the mouse was over a GUI window that takes input in the previous frame.
bool WasMouseOverGui();

// The settings and log file paths (empty without a context).
const char* GetIniPath();
const char* GetLogPath();

// Script location stamped into the scopes opened until ClearScopeLocation.
void SetScopeLocation(const char* source, const char* function, i64 line);
void ClearScopeLocation();
// True when the close that just ran recorded the first mismatch after at least one clean frame.
bool HasNewScopeMismatch();
// The location of the last recorded mismatch (empty texts and -1 when none).
void GetScopeMismatch(const char** source, const char** function, i64* line);
// Open scopes, innermost last: their number and closing names (for reports and tests).
u64 GetScopeDepth();
const char* GetScopeName(u64 index);
} // namespace NZyrGui
