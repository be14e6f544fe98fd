#pragma once

#include "gui/gui.h"

#include <string>
#include <vector>

// The GUI's state shared by its operations (internal to the library).
namespace NZyrGui
{
struct SGuiState
{
    bool exists = false;
    bool enabled = true;
    bool hidden = false;
    bool frameOpen = false;
    bool autoHide = true;
    bool autoDemon = false;
    bool waitingForKeyboard = false;
    u32 capturedKey = kNoKey;
    i32 hideCount = 0;
    i32 visibleCount = 0;
    i32 cursorOverride = 0;
    f32 width = 1920.0f;
    f32 height = 1080.0f;
    bool keys[kKeyCount] = {};
    bool previousKeys[kKeyCount] = {};
    u32 activeInput = 0;
    f32 actions[kInputMapCount][kInputActionCount] = {};
    // Names of the closing operations of the open scopes, innermost last.
    std::vector<std::string> scopes;
    u64 textShadows = 0;
    std::vector<u64> fonts;
    u64 subWindows = 0;
    SVec2 lastWindowPosition;
    SVec2 lastWindowSize;
    f32 lastBackground[4] = {};
};

SGuiState& GetState();
// Records the closing operation of a scope just opened.
void OpenScope(const char* closer);
// True, with the record removed, when the innermost scope is closed by closer; else false (nothing changes).
bool CloseScope(const char* closer);
} // namespace NZyrGui
