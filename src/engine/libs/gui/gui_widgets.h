#pragma once

#include "gui/gui.h"

// Forwarding wrappers: one library call each after the full guard, or the off result (false, zero vectors).
// Text and TextColored draw the current text shadow first.
namespace NZyrGui
{
// Text (drawn as given, no formatting), with the text shadow.
void Text(const char* text);
// Text in a colour of bytes R, G, B, A from the lowest up, with the text shadow.
void TextColored(u32 colour, const char* text);
bool Button(const char* label, SVec2 size);
void Separator();
void SameLine(f32 position, f32 spacing);
void Dummy(SVec2 size);
// Aligns the next text with framed widgets.
void AlignFirstTextHeightToWidgets();
SVec2 GetCursorPos();
void SetCursorPos(SVec2 position);
SVec2 GetWindowPos();
SVec2 GetWindowSize();
} // namespace NZyrGui
