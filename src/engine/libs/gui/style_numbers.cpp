/*
 * Translates callers' numbers through two constant tables in which an entry's position is the
 * caller's number and its value the library's enumerator. Because the entries are enumerator
 * names, a library that renumbers them needs only a rebuild, but inserting, removing or reordering
 * entries here changes what callers' numbers mean. Both lookups check the range before they index.
 */
#include "gui/style_numbers.h"

#include <imgui.h>

namespace NZyrGui
{
namespace
{
using NZyrEngine::i32;
using NZyrEngine::i64;

// Library indices start at 0, so -1 cannot be one. In the colour table it also holds a place:
// without the entry at 18, the check mark would move from 19 to 18.
constexpr i32 kNone = -1;

// Callers' colour numbers 0 to 42 in order.
constexpr i32 kColours[] = {
    ImGuiCol_Text, ImGuiCol_TextDisabled, ImGuiCol_WindowBg, ImGuiCol_ChildBg, ImGuiCol_PopupBg, ImGuiCol_Border,
    ImGuiCol_BorderShadow, ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_TitleBg,
    ImGuiCol_TitleBgCollapsed, ImGuiCol_TitleBgActive, ImGuiCol_MenuBarBg, ImGuiCol_ScrollbarBg,
    ImGuiCol_ScrollbarGrab, ImGuiCol_ScrollbarGrabHovered, ImGuiCol_ScrollbarGrabActive,
    kNone, // combo background
    ImGuiCol_CheckMark, ImGuiCol_SliderGrab, ImGuiCol_SliderGrabActive, ImGuiCol_Button, ImGuiCol_ButtonHovered,
    ImGuiCol_ButtonActive, ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive, ImGuiCol_Separator,
    ImGuiCol_SeparatorHovered, ImGuiCol_SeparatorActive, ImGuiCol_ResizeGrip, ImGuiCol_ResizeGripHovered,
    ImGuiCol_ResizeGripActive,
    kNone, kNone, kNone, // close button, hovered, active
    ImGuiCol_PlotLines, ImGuiCol_PlotLinesHovered, ImGuiCol_PlotHistogram, ImGuiCol_PlotHistogramHovered,
    ImGuiCol_TextSelectedBg, ImGuiCol_ModalWindowDimBg};

struct SVarEntry
{
    i32 index;
    i32 kind;
};

// Callers' style-variable numbers 0 to 10 in order.
constexpr SVarEntry kVars[] = {
    {ImGuiStyleVar_Alpha, kStyleVarReal},          {ImGuiStyleVar_WindowPadding, kStyleVarVector},
    {ImGuiStyleVar_WindowRounding, kStyleVarReal}, {ImGuiStyleVar_WindowMinSize, kStyleVarVector},
    {ImGuiStyleVar_ChildRounding, kStyleVarReal},  {ImGuiStyleVar_FramePadding, kStyleVarVector},
    {ImGuiStyleVar_FrameRounding, kStyleVarReal},  {ImGuiStyleVar_ItemSpacing, kStyleVarVector},
    {ImGuiStyleVar_ItemInnerSpacing, kStyleVarVector}, {ImGuiStyleVar_IndentSpacing, kStyleVarReal},
    {ImGuiStyleVar_GrabMinSize, kStyleVarReal}};
} // namespace

i32 LibraryStyleColor(i64 number)
{
    constexpr i64 count = sizeof(kColours) / sizeof(kColours[0]);
    // Number 43 fails the range check and 18 reads a placeholder; both give -1, so callers need
    // one test.
    return number >= 0 && number < count ? kColours[number] : kNone;
}

// Writes kind on both paths, so the pointer must not be null. Number 5 gives frame padding with
// the vector kind, 11 gives -1 with kind 0.
i32 LibraryStyleVar(i64 number, i32* kind)
{
    constexpr i64 count = sizeof(kVars) / sizeof(kVars[0]);
    if (number < 0 || number >= count)
    {
        *kind = 0;
        return kNone;
    }
    *kind = kVars[number].kind;
    return kVars[number].index;
}
} // namespace NZyrGui
