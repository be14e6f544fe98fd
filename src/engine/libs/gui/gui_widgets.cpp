/*
 * Turns each item call into an immediate-mode library call whose arguments have first been made
 * fit for it. A wrapper tests On() before anything else, then its pointers, label and counts, so a
 * refused call returns its off result and leaves the caller's values unwritten. The value widgets
 * share the helpers at the top: Bound for real limits, SafeFormat for display formats, PowerFlags
 * and TextFlags for flags. No changing state is kept here: values belong to the caller, and the
 * window, cursor and last item are the library's, so the order of calls decides the layout.
 */
#include "gui/gui_widgets.h"

#include "gui/gui_state.h"
#include "gui/gui_viewports.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace NZyrGui
{
namespace
{
// Half the largest real, so that the width of a range still fits: from -FLT_MAX / 2 to FLT_MAX / 2
// is FLT_MAX, while full limits would give infinity.
constexpr f32 kLargestRange = FLT_MAX / 2.0f;

// Stands first in every condition, so that short-circuiting keeps the later library calls from
// running while drawing is off.
bool On()
{
    return DrawingOn(GetState());
}

// Makes null an empty text. An empty label can still be refused afterwards by HasItemId.
const char* Safe(const char* text)
{
    return text != nullptr ? text : "";
}

// Draws the text in the shadow's colour at the cursor moved by its offset, then puts the cursor back.
void DrawShadow(const char* text)
{
    const STextShadow* shadow = CurrentTextShadow();
    if (shadow == nullptr)
        return;
    // Drawing a text moves the cursor to the next line. Without this saved position the real text
    // would land below its shadow instead of over it.
    const ImVec2 cursor = ImGui::GetCursorPos();
    // With the cursor at (10, 20) and an offset of (2, 2) the shadow is drawn at (12, 22), and the
    // text that follows at (10, 20).
    ImGui::SetCursorPos(ImVec2(cursor.x + shadow->offsetX, cursor.y + shadow->offsetY));
    ImGui::TextColored(UnpackColour(shadow->colour), "%s", text);
    ImGui::SetCursorPos(cursor);
}

// NaN and both infinities become 0, not the nearest limit. A drag from minus to plus infinity so
// gets 0 and 0, which DragFloatN takes as no limits.
f32 Bound(f32 value)
{
    return std::isfinite(value) ? std::clamp(value, -kLargestRange, kLargestRange) : 0.0f;
}

// The size of the power is not used: 0.5 and 2 give the same logarithmic scale, and only exactly 1
// stays linear.
ImGuiSliderFlags PowerFlags(f32 power)
{
    return power != 1.0f ? ImGuiSliderFlags_Logarithmic : ImGuiSliderFlags_None;
}

// Stricter than HasItemId: an empty label is refused even inside a pushed id. A label such as
// "##x" passes, as only the first character is looked at.
bool Labelled(const char* label)
{
    return label != nullptr && label[0] != '\0';
}

// A label the library can make an item id of: not the window's own id (an empty label outside any pushed id).
bool HasItemId(const char* label)
{
    // An empty text hashes to its seed, the top of the id stack. With nothing pushed that is the
    // window's own id and the label is refused; inside a pushed id the seed differs and it passes.
    ImGuiWindow* window = ImGui::GetCurrentWindowRead();
    return window != nullptr && window->GetIDNoKeepAlive(Safe(label)) != window->ID;
}

// Every item text present.
bool ItemsPresent(const char* const* items, i32 count)
{
    // A count of 0 passes even with null items and gives an empty list; a negative count is
    // refused.
    if (count < 0 || (count > 0 && items == nullptr))
        return false;
    for (i32 i = 0; i < count; ++i)
        if (items[i] == nullptr)
            return false;
    return true;
}

// Text-input flags without the callback kinds (no callback is given) and the library's internal bits.
ImGuiInputTextFlags TextFlags(i32 flags)
{
    // Each of these flags makes the library expect a callback function, and the text inputs below
    // pass none.
    const ImGuiInputTextFlags refused = ImGuiInputTextFlags_CallbackCompletion | ImGuiInputTextFlags_CallbackHistory |
                                        ImGuiInputTextFlags_CallbackAlways | ImGuiInputTextFlags_CallbackCharFilter |
                                        ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit;
    // The last mask keeps bits 0 to 19.
    return flags & ~refused & ((1 << 20) - 1);
}
} // namespace

// Walks the format conversion by conversion, since the library prints it with a single value: a
// second conversion or one of another type would read an argument that was not passed. "%.2f m" is
// kept for a real and "%d%%" for an integer; "%s", "%f %f", "%*d" and "%ld" give the default. The
// result may be the caller's own pointer, so that text must outlive its use.
const char* SafeFormat(const char* format, bool integer)
{
    const char* fallback = integer ? "%d" : "%.3f";
    if (format == nullptr)
        return fallback;
    int conversions = 0;
    for (const char* p = format; *p != '\0'; ++p)
    {
        if (*p != '%')
            continue;
        ++p;
        // "%%" prints a percent sign and takes no value. The loop's own step then moves past the
        // second sign.
        if (*p == '%')
            continue;
        // strchr also finds the terminator of its search text, so the end of the format has to be
        // tested first or the walk would run past it.
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr)
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (*p == '.')
        {
            ++p;
            while (*p >= '0' && *p <= '9')
                ++p;
        }
        const char* kinds = integer ? "diuxX" : "fFeEgG";
        // A format ending inside a conversion, such as "100%", is caught here, before the loop
        // steps on. Stars and length letters fail too, as they are not among the kinds.
        if (*p == '\0' || std::strchr(kinds, *p) == nullptr)
            return fallback;
        ++conversions;
    }
    // A format without a conversion would hide the value, so "abc" gives the default as well.
    return conversions == 1 ? format : fallback;
}

void Text(const char* text)
{
    if (!On())
        return;
    const CGuiCall call;
    DrawShadow(Safe(text));
    // DrawShadow has put the cursor back, so this draws over the shadow, and only this text's
    // extent moves the layout on.
    ImGui::TextUnformatted(Safe(text));
}

// Only unpacks the colour; the guard and the shadow are in TextColoredReals.
void TextColored(u32 colour, const char* text)
{
    const ImVec4 c = UnpackColour(colour);
    const f32 reals[4] = {c.x, c.y, c.z, c.w};
    TextColoredReals(reals, text);
}

void TextColoredReals(const f32 (&colour)[4], const char* text)
{
    if (!On())
        return;
    const CGuiCall call;
    DrawShadow(Safe(text));
    ImGui::TextColored(ImVec4(colour[0], colour[1], colour[2], colour[3]), "%s", Safe(text));
}

void TextUnformatted(const char* text)
{
    if (On())
        ImGui::TextUnformatted(Safe(text));
}

void TextWrapped(const char* text)
{
    if (On())
        ImGui::TextWrapped("%s", Safe(text));
}

void TextUnformattedRange(const char* text, const char* end)
{
    // A null end means up to the terminator. A null text is refused rather than made empty,
    // because end would then point into another text; an end before the start is refused too.
    if (On() && text != nullptr && (end == nullptr || end >= text))
        ImGui::TextUnformatted(text, end);
}

void LabelText(const char* label, const char* text)
{
    if (On())
        ImGui::LabelText(Safe(label), "%s", Safe(text));
}

void Bullet()
{
    if (On())
        ImGui::Bullet();
}

void BulletText(const char* text)
{
    if (On())
        ImGui::BulletText("%s", Safe(text));
}

bool Button(const char* label, SVec2 size)
{
    return On() && HasItemId(label) && ImGui::Button(Safe(label), ToIm(size));
}

bool SmallButton(const char* label)
{
    return On() && HasItemId(label) && ImGui::SmallButton(Safe(label));
}

bool InvisibleButton(const char* id, SVec2 size)
{
    // Each side is tested by itself, so (0, 20) is refused. A negative side passes: the library
    // measures it from the far edge of the content region.
    return On() && Labelled(id) && size.x != 0.0f && size.y != 0.0f && ImGui::InvisibleButton(id, ToIm(size));
}

bool ImageButton(TextureId texture, SVec2 size, SVec2 uv0, SVec2 uv1, i32 framePadding, u32 background, u32 tint)
{
    // A padding of -1 asks the library for the style's frame padding and 0 for none, so -5 becomes
    // -1 and 300 becomes 256.
    return On() && ImGui::ImageButton(texture, ToIm(size), ToIm(uv0), ToIm(uv1), std::clamp(framePadding, -1, 256),
                                      UnpackColour(background), UnpackColour(tint));
}

void Image(TextureId texture, SVec2 size, SVec2 uv0, SVec2 uv1, u32 tint, u32 border)
{
    if (On())
        ImGui::Image(texture, ToIm(size), ToIm(uv0), ToIm(uv1), UnpackColour(tint), UnpackColour(border));
}

bool Checkbox(const char* label, bool* value)
{
    return On() && value != nullptr && HasItemId(label) && ImGui::Checkbox(Safe(label), value);
}

bool RadioButton(const char* label, i32* value, i32 buttonValue)
{
    return On() && value != nullptr && HasItemId(label) && ImGui::RadioButton(Safe(label), value, buttonValue);
}

// active is only displayed. The return value reports the click, and the caller has to change its
// own state.
bool RadioButtonBool(const char* label, bool active)
{
    return On() && HasItemId(label) && ImGui::RadioButton(Safe(label), active);
}

bool CollapsingHeader(const char* label, i32 flags)
{
    return On() && Labelled(label) && ImGui::CollapsingHeader(label, flags);
}

// selected is passed by value, so the caller toggles its own selection when this returns true.
bool Selectable(const char* label, bool selected, i32 flags, SVec2 size)
{
    return On() && HasItemId(label) && ImGui::Selectable(Safe(label), selected, flags, ToIm(size));
}

bool MenuItem(const char* label, const char* shortcut, bool selected, bool enabled)
{
    return On() && Labelled(label) && ImGui::MenuItem(label, shortcut, selected, enabled);
}

bool Combo(const char* label, i32* current, const char* const* items, i32 count, i32 heightInItems)
{
    if (!On() || current == nullptr || !Labelled(label) || !ItemsPresent(items, count))
        return false;
    const CGuiCall call;
    // The result is held back so that the marker is inserted whether or not the selection changed.
    // A height of -1 asks for the library's default number of rows.
    const bool changed = ImGui::Combo(label, current, items, count, std::max(heightInItems, -1));
    InsertViewportMarker();
    return changed;
}

bool ListBox(const char* label, i32* current, const char* const* items, i32 count, i32 heightInItems)
{
    return On() && current != nullptr && Labelled(label) && ItemsPresent(items, count) &&
           ImGui::ListBox(label, current, items, count, std::max(heightInItems, -1));
}

bool ColorButton(u32 colour, bool smallHeight, bool outline)
{
    if (!On())
        return false;
    const CGuiCall call;
    // The side of the square: a text line, or a line plus the frame padding above and below. A 13
    // high font with a padding of 3 gives 13 or 19.
    const f32 height = smallHeight ? ImGui::GetTextLineHeight() : ImGui::GetFrameHeight();
    // The id is the same on every call, so several colour buttons in one window need a different
    // PushID around each to be told apart.
    return ImGui::ColorButton("##colour", UnpackColour(colour), outline ? 0 : ImGuiColorEditFlags_NoBorder,
                              ImVec2(height, height));
}

bool ColorEdit(const char* label, f32 (&colour)[4], bool showAlpha)
{
    // Without alpha the library edits the first three components and leaves colour[3] as it was.
    return On() && Labelled(label) && ImGui::ColorEdit4(label, colour, showAlpha ? 0 : ImGuiColorEditFlags_NoAlpha);
}

void SetColorEditMode(i32 mode)
{
    static const ImGuiColorEditFlags kModes[] = {ImGuiColorEditFlags_DisplayRGB, ImGuiColorEditFlags_DisplayHSV,
                                                 ImGuiColorEditFlags_DisplayHex};
    // The range test also guards the index into the table.
    if (On() && mode >= 0 && mode < 3)
        ImGui::SetColorEditOptions(kModes[mode]);
}

void SetNextTreeNodeOpen(bool open, i32 condition)
{
    // Accepts 0, which the library treats as always, or exactly one condition. Combined bits, such
    // as Always with Once, are refused because a condition is one choice and not a mask.
    if (On() && (condition == 0 || condition == ImGuiCond_Always || condition == ImGuiCond_Once ||
                 condition == ImGuiCond_FirstUseEver || condition == ImGuiCond_Appearing))
        ImGui::SetNextItemOpen(open, condition);
}

void SetTooltip(const char* text)
{
    if (On())
        ImGui::SetTooltip("%s", Safe(text));
}

void SetTooltipIfHovered(const char* text)
{
    // Looks at the last item submitted, so the call belongs directly after the item it describes.
    if (On() && ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", Safe(text));
}

void OpenPopup(const char* name)
{
    // Only marks the popup as open. It shows once a popup begin with the same name runs at the
    // same level of the id stack.
    if (On() && Labelled(name))
        ImGui::OpenPopup(name);
}

void CloseCurrentPopup()
{
    if (On())
        ImGui::CloseCurrentPopup();
}

void Separator()
{
    if (On())
        ImGui::Separator();
}

void SameLine(f32 position, f32 spacing)
{
    // A position of 0 continues right after the previous item, and a negative spacing takes the
    // style's.
    if (On())
        ImGui::SameLine(position, spacing);
}

void Dummy(SVec2 size)
{
    if (On())
        ImGui::Dummy(ToIm(size));
}

void AlignFirstTextHeightToWidgets()
{
    if (On())
        ImGui::AlignTextToFramePadding();
}

SVec2 GetCursorPos()
{
    // Relative to the window, scrolling included, whereas GetWindowPos is in display coordinates.
    return On() ? FromIm(ImGui::GetCursorPos()) : SVec2{};
}

void SetCursorPos(SVec2 position)
{
    if (On())
        ImGui::SetCursorPos(ToIm(position));
}

SVec2 GetWindowPos()
{
    return On() ? FromIm(ImGui::GetWindowPos()) : SVec2{};
}

SVec2 GetWindowSize()
{
    return On() ? FromIm(ImGui::GetWindowSize()) : SVec2{};
}

bool DragFloatN(const char* label, f32* values, i32 n, f32 speed, f32 min, f32 max, const char* format, f32 power)
{
    if (!On() || values == nullptr || n < 1 || n > 4 || !Labelled(label))
        return false;
    const CGuiCall call;
    const f32 low = Bound(min);
    const f32 high = Bound(max);
    // Equal or reversed limits mean an unlimited drag: (0, 0) and (5, 1) both pass null for the
    // two limits.
    const bool clamped = low < high;
    return ImGui::DragScalarN(label, ImGuiDataType_Float, values, n, std::isfinite(speed) ? speed : 1.0f,
                              clamped ? &low : nullptr, clamped ? &high : nullptr, SafeFormat(format, false),
                              PowerFlags(power));
}

bool DragIntN(const char* label, i32* values, i32 n, f32 speed, i32 min, i32 max, const char* format)
{
    if (!On() || values == nullptr || n < 1 || n > 4 || !Labelled(label))
        return false;
    const CGuiCall call;
    // Unlike the real drag, reversed limits are swapped, so (10, 0) drags within 0 to 10; only
    // equal ones mean no limit.
    const i32 low = std::min(min, max);
    const i32 high = std::max(min, max);
    return ImGui::DragScalarN(label, ImGuiDataType_S32, values, n, std::isfinite(speed) ? speed : 1.0f,
                              low == high ? nullptr : &low, low == high ? nullptr : &high, SafeFormat(format, true));
}

bool SliderFloatN(const char* label, f32* values, i32 n, f32 min, f32 max, const char* format, f32 power)
{
    if (!On() || values == nullptr || n < 1 || n > 4 || !Labelled(label))
        return false;
    const CGuiCall call;
    const f32 low = Bound(min);
    const f32 high = Bound(max);
    // A slider always needs both limits, so they are passed even when equal or reversed.
    return ImGui::SliderScalarN(label, ImGuiDataType_Float, values, n, &low, &high, SafeFormat(format, false),
                                PowerFlags(power));
}

bool SliderIntN(const char* label, i32* values, i32 n, i32 min, i32 max, const char* format)
{
    if (!On() || values == nullptr || n < 1 || n > 4 || !Labelled(label))
        return false;
    const CGuiCall call;
    // The library's slider works on half the integer range at most.
    const i32 low = std::clamp(min, INT32_MIN / 2, INT32_MAX / 2);
    // The limits become -1073741824 and 1073741823 at the widest, whose distance of 2147483647
    // just fits a 32-bit integer.
    const i32 high = std::clamp(max, INT32_MIN / 2, INT32_MAX / 2);
    return ImGui::SliderScalarN(label, ImGuiDataType_S32, values, n, &low, &high, SafeFormat(format, true));
}

bool SliderAngle(const char* label, f32* radians, f32 minDegrees, f32 maxDegrees)
{
    // The value stays in radians while the limits and the display are in degrees: pi / 2 shows as
    // 90.
    return On() && radians != nullptr && Labelled(label) &&
           ImGui::SliderAngle(label, radians, Bound(minDegrees), Bound(maxDegrees));
}

bool VSliderFloat(const char* label, SVec2 size, f32* value, f32 min, f32 max, const char* format, f32 power)
{
    return On() && value != nullptr && Labelled(label) &&
           ImGui::VSliderFloat(label, ToIm(size), value, Bound(min), Bound(max), SafeFormat(format, false),
                               PowerFlags(power));
}

bool VSliderInt(const char* label, SVec2 size, i32* value, i32 min, i32 max, const char* format)
{
    return On() && value != nullptr && Labelled(label) &&
           ImGui::VSliderInt(label, ToIm(size), value, std::clamp(min, INT32_MIN / 2, INT32_MAX / 2),
                             std::clamp(max, INT32_MIN / 2, INT32_MAX / 2), SafeFormat(format, true));
}

bool InputIntN(const char* label, i32* values, i32 n, i32 flags)
{
    if (!On() || values == nullptr || n < 1 || n > 4 || !Labelled(label))
        return false;
    const CGuiCall call;
    const i32 step = 1;
    // The step gives a single value its minus and plus buttons; with several values no step is
    // passed and the fields stand alone.
    return ImGui::InputScalarN(label, ImGuiDataType_S32, values, n, n == 1 ? &step : nullptr, nullptr, "%d",
                               TextFlags(flags));
}

bool InputFloatN(const char* label, f32* values, i32 n, i32 decimals, i32 flags, f32 min, f32 max)
{
    if (!On() || values == nullptr || n < 1 || n > 4 || !Labelled(label))
        return false;
    const CGuiCall call;
    char format[16];
    // "%%" prints one percent sign, so 3 decimals make "%.3f" and 12 make "%.9f". The clamp keeps
    // the text well within the buffer.
    std::snprintf(format, sizeof(format), "%%.%df", std::clamp(decimals, 0, 9));
    if (!ImGui::InputScalarN(label, ImGuiDataType_Float, values, n, nullptr, nullptr, format, TextFlags(flags)))
        return false;
    // Reversed or NaN limits switch the clamp off, while (0, 0) pins every component to 0. Without
    // an edit nothing is clamped, so a value already outside the range stays there.
    if (min <= max)
        for (i32 i = 0; i < n; ++i)
            values[i] = std::clamp(values[i], min, max);
    return true;
}

bool InputText(const char* label, char* buffer, u64 capacity, i32 flags)
{
    // capacity includes the terminator, so a buffer of 1 holds only the empty text. The buffer
    // must hold a terminated text on entry.
    return On() && buffer != nullptr && capacity >= 1 && Labelled(label) &&
           ImGui::InputText(label, buffer, capacity, TextFlags(flags));
}

bool InputTextMultiline(const char* label, char* buffer, u64 capacity, SVec2 size, i32 flags)
{
    return On() && buffer != nullptr && capacity >= 1 && Labelled(label) &&
           ImGui::InputTextMultiline(label, buffer, capacity, ToIm(size), TextFlags(flags));
}
} // namespace NZyrGui
