#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "game/qorvale/video_settings.h"

namespace NZyrEngine
{
class CSquirrelScript;

// The native side of the two display-option pages of the UI scripts. "options_display" mirrors the display fields
// of the graphics settings (display mode, adapter, monitor, resolution as an index into the monitor's mode list,
// scale, quality preset, vsync, frame rates as choices of 30 frames per second); "options_display_user" mirrors
// the custom quality block. Reads take the path-read defaults (0, 0.0, false) for missing or mistyped members,
// so a damaged page resolves to mode 0, no frame-rate limits and the custom preset. Every operation finds its
// page by name through the game's script host and does nothing (false for the tests) when it is missing.
// Main thread only.

// The running game's script of that name (active scripts only); null without script host or script.
CSquirrelScript* FindSquirrelScript(const char* name);
// The same for a caller holding the name's symbol (CSymbol64::HashString(name)).
CSquirrelScript* FindSquirrelScript(CSymbol64 symbol, const char* name);

// "options_display" → the display fields of settings; a resolution choice picks a mode only when it lies
// within the monitor's list and is not the default position of the display in use (else the mode is zeros).
void ReadDisplayOptions(SQorVideoSettings* settings);
// "options_display_user" → quality.
void ReadUserDisplayOptions(SQorGraphicsQuality* quality);
// The game's settings → both pages, choice lists included.
void WriteDisplayOptions();
// The game's settings' user block → "options_display_user".
void WriteUserDisplayOptions();
// Adapter, monitor and resolution lists and their choices, and the resolution scale, from the game's settings.
void FillDisplayChoices();
// Rebuilds the resolution list for the monitor of "monit|choice" and selects its default position (-1 for a
// monitor without modes).
void FillResolutionChoices();
// The page's defaults: mode 1, preset 2, scale 1.0, vsync on, 30 to 60 frames per second, both adaptive flags.
void ResetDisplayOptions();
// True when the pages differ from the game's settings in a display field.
bool DisplayOptionsChanged();
// True when the custom quality page differs from the game's user block in any of its 13 words.
bool UserDisplayOptionsChanged();
// The custom quality page into the game's user block, then the settings applied.
void ApplyUserDisplayOptions();
// Hands the game's graphics settings to the renderer (or its stand-in record) and the engine.
void ApplyGameGraphicsSettings();
// Both pages into the game's settings, the quality block following the chosen preset (the user block for the
// custom one), the user settings saved, and the settings applied when apply is set.
void ApplyDisplaySettingsFromUi(bool apply);
// True when the adapter chosen on the display page differs from the settings' adapter (adapter 0 without page).
bool DisplayChangesRequireRestart();
} // namespace NZyrEngine
