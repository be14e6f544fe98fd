#pragma once

#include "gui/gui.h"

// Forwarding wrappers of items and value widgets: one library call each after the full guard, or the off result
// (false, zero vectors). Text and TextColored draw the current text shadow first; texts are drawn as given, never
// as formats. Value widgets take a display format that must hold exactly one conversion of their kind (else
// their default "%.3f" or "%d" is used), ranges are kept within what the library handles, and colours given as u32
// are bytes R, G, B, A from the lowest up.
namespace NZyrGui
{
using TextureId = void*;

// Text, with the text shadow.
void Text(const char* text);
// Text in a colour, with the text shadow.
void TextColored(u32 colour, const char* text);
void TextColoredReals(const f32 (&colour)[4], const char* text);
// Text without the shadow: whole, wrapped, or up to end.
void TextUnformatted(const char* text);
void TextWrapped(const char* text);
void TextUnformattedRange(const char* text, const char* end);
void LabelText(const char* label, const char* text);
void Bullet();
void BulletText(const char* text);
bool Button(const char* label, SVec2 size);
bool SmallButton(const char* label);
// False for an empty size (the library needs one).
bool InvisibleButton(const char* id, SVec2 size);
bool ImageButton(TextureId texture, SVec2 size, SVec2 uv0, SVec2 uv1, i32 framePadding, u32 background, u32 tint);
void Image(TextureId texture, SVec2 size, SVec2 uv0, SVec2 uv1, u32 tint, u32 border);
bool Checkbox(const char* label, bool* value);
bool RadioButton(const char* label, i32* value, i32 buttonValue);
bool RadioButtonBool(const char* label, bool active);
bool CollapsingHeader(const char* label, i32 flags);
bool Selectable(const char* label, bool selected, i32 flags, SVec2 size);
bool MenuItem(const char* label, const char* shortcut, bool selected, bool enabled);
// Combo over count item texts; the viewport marker follows it.
bool Combo(const char* label, i32* current, const char* const* items, i32 count, i32 heightInItems);
bool ListBox(const char* label, i32* current, const char* const* items, i32 count, i32 heightInItems);
bool ColorButton(u32 colour, bool smallHeight, bool outline);
bool ColorEdit(const char* label, f32 (&colour)[4], bool showAlpha);
// Colour edit display mode: 0 RGB, 1 HSV, 2 hexadecimal (others are ignored).
void SetColorEditMode(i32 mode);
void SetNextTreeNodeOpen(bool open, i32 condition);
void SetTooltip(const char* text);
void SetTooltipIfHovered(const char* text);
void OpenPopup(const char* name);
void CloseCurrentPopup();
void Separator();
void SameLine(f32 position, f32 spacing);
void Dummy(SVec2 size);
void AlignFirstTextHeightToWidgets();
SVec2 GetCursorPos();
void SetCursorPos(SVec2 position);
SVec2 GetWindowPos();
SVec2 GetWindowSize();

// Value widgets over n values (1 to 4); power other than 1 makes the scale logarithmic.
bool DragFloatN(const char* label, f32* values, i32 n, f32 speed, f32 min, f32 max, const char* format, f32 power);
bool DragIntN(const char* label, i32* values, i32 n, f32 speed, i32 min, i32 max, const char* format);
bool SliderFloatN(const char* label, f32* values, i32 n, f32 min, f32 max, const char* format, f32 power);
bool SliderIntN(const char* label, i32* values, i32 n, i32 min, i32 max, const char* format);
bool SliderAngle(const char* label, f32* radians, f32 minDegrees, f32 maxDegrees);
bool VSliderFloat(const char* label, SVec2 size, f32* value, f32 min, f32 max, const char* format, f32 power);
bool VSliderInt(const char* label, SVec2 size, i32* value, i32 min, i32 max, const char* format);
bool InputIntN(const char* label, i32* values, i32 n, i32 flags);
// A change clamps every component to [min, max] before returning true.
bool InputFloatN(const char* label, f32* values, i32 n, i32 decimals, i32 flags, f32 min, f32 max);
// Text editing in a buffer of capacity bytes (at least 1), without callbacks.
bool InputText(const char* label, char* buffer, u64 capacity, i32 flags);
bool InputTextMultiline(const char* label, char* buffer, u64 capacity, SVec2 size, i32 flags);

// A display format with exactly one conversion of the kind (real or integer), else the default.
const char* SafeFormat(const char* format, bool integer);
} // namespace NZyrGui
