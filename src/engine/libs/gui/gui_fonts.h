#pragma once

#include "gui/gui.h"

// Fonts by 64-bit id: AddFont registers TrueType files while Init's font callback runs; the atlas is then built
// once into the font texture. PushFont and PopFont (gui_windows.h) change the font in a scope.
namespace NZyrGui
{
// Error-record lines of AddFont's failures.
constexpr int kAddFontOutsideCallbackLine = 1003;
constexpr int kAddFontIdInUseLine = 1007;
constexpr int kAddFontMissingFileLine = 1011;
constexpr int kAddFontLoadLine = 1017;

// Registers the font file at path under id at size pixels, drawn moved by offset, with the library's glyph ranges
// (null: its default ranges). 0 on success, else the code of the recorded error: outside the callback (line 1003),
// an id in use (1007), no such file (a data error, 1011), or a file that is empty, unreadable or not a font the
// atlas can pack safely, or a size outside (0, 512] (1017). A failure leaves the table and the atlas as they were.
i32 AddFont(u64 id, const char* path, f32 size, SVec2 offset, const NZyrEngine::u16* glyphRanges);
// Makes the font of id the library's current font (no scope); nothing for an id not registered.
void SetCurrentFont(u64 id);
// True when id is registered.
bool HasFont(u64 id);
// The font texture made at Init (null when none).
void* GetFontTexture();
} // namespace NZyrGui
