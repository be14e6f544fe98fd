/*
 * Puts a guard in front of the GUI library's window, layout, query and drawing calls, so that
 * callers get a fixed result while drawing is off. A typical function asks On(), refuses or clamps
 * arguments the library can't take, converts between SVec2 and ImVec2 and forwards the call.
 * Nothing is stored here: the functions act on the library's next window, current window, last
 * item and layout cursor, so a call's effect depends on what was submitted before it. The local
 * shapes find their screen points by moving that same cursor through MapLocal, while ConvexPoly
 * and Polyline pass their points on untouched.
 */
#include "gui/gui_layout.h"

#include "gui/gui_fonts.h"
#include "gui/gui_state.h"
#include "gui/gui_viewports.h"
#include "gui/style_numbers.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace NZyrGui
{
namespace
{
// Bounds the loops of Spacing and NextColumn. A caller's -1 arrives as 4294967295 in a u32 and
// then runs 4096 rounds instead of stalling the frame.
constexpr u32 kMostRepeats = 4096;

bool On()
{
    return DrawingOn(GetState());
}

// 0 or one of the library's conditions.
bool ValidCondition(i32 condition)
{
    // Each condition is compared as a whole, so a combination such as 3 (Always with Once) is
    // refused. The library asserts that a condition is zero or a single bit.
    return condition == 0 || condition == ImGuiCond_Always || condition == ImGuiCond_Once ||
           condition == ImGuiCond_FirstUseEver || condition == ImGuiCond_Appearing;
}

bool HasName(const char* name)
{
    // The library finds a named window by hashing its name, which needs a real string. The setters
    // by name therefore drop null and empty names here.
    return name != nullptr && name[0] != '\0';
}

// The current window's column count (1 without columns).
i32 ColumnCount()
{
    return ImGui::GetColumnsCount();
}

bool ValidColumn(i32 index)
{
    // -1 means the current column. With three columns -1 to 2 pass; without columns the count is
    // 1, so only -1 and 0 do.
    return index >= -1 && index < ColumnCount();
}

// Columns narrower than a pixel (many columns in a narrow window, or offsets moved past each other) get clip
// rectangles with their right edge left of their left one, which the library draws with as they are when it moves
// to the next column: such a rectangle becomes an empty one at its left edge.
void KeepColumnClipsOrdered()
{
    // The context pointer is used without a null test, so this may run only behind On(), as in
    // NextColumn.
    ImGuiWindow* window = GImGui->CurrentWindow;
    if (window == nullptr || window->DC.CurrentColumns == nullptr)
        return;
    for (ImGuiOldColumnData& column : window->DC.CurrentColumns->Columns)
    {
        ImRect& clip = column.ClipRect;
        // Infinite and NaN edges are zeroed before the ordering below, because a comparison with
        // NaN is false and would let it through.
        for (f32* edge : {&clip.Min.x, &clip.Min.y, &clip.Max.x, &clip.Max.y})
            if (!std::isfinite(*edge))
                *edge = 0.0f;
        // A rectangle from 120 to 90 becomes 120 to 120: it has no width and clips everything
        // away, but its edges are in order.
        clip.Max.x = std::max(clip.Max.x, clip.Min.x);
        clip.Max.y = std::max(clip.Max.y, clip.Min.y);
    }
}

// Maps a point local to the window's cursor start to the screen, leaving the cursor there.
ImVec2 MapLocal(SVec2 p)
{
    // The library does the mapping itself, so the window's position and scrolling are both
    // counted. The cursor is not put back: a caller that must keep it saves it first, as
    // LocalToScreen does.
    ImGui::SetCursorPos(ToIm(p));
    return ImGui::GetCursorScreenPos();
}
} // namespace

void SetNextWindowPos(SVec2 position, i32 condition)
{
    if (On() && ValidCondition(condition))
        ImGui::SetNextWindowPos(ToIm(position), condition);
}

void SetNextWindowPosCenter(i32 condition)
{
    if (!On() || !ValidCondition(condition))
        return;
    const CGuiCall call;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot (0.5, 0.5) puts the window's own middle at the given point, so its size need not
    // be known. On a 1920 by 1080 display that point is (960, 540).
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), condition, ImVec2(0.5f, 0.5f));
}

void SetNextWindowSize(SVec2 size, i32 condition)
{
    if (On() && ValidCondition(condition))
        ImGui::SetNextWindowSize(ToIm(size), condition);
}

void SetNextWindowContentSize(SVec2 size)
{
    if (On())
        ImGui::SetNextWindowContentSize(ToIm(size));
}

void SetNextWindowContentWidth(f32 width)
{
    // A height of 0 leaves that axis to the library, which then measures it from the content.
    if (On())
        ImGui::SetNextWindowContentSize(ImVec2(width, 0.0f));
}

void SetNextWindowCollapsed(bool collapsed, i32 condition)
{
    if (On() && ValidCondition(condition))
        ImGui::SetNextWindowCollapsed(collapsed, condition);
}

void SetNextWindowFocus()
{
    if (On())
        ImGui::SetNextWindowFocus();
}

void SetWindowPos(SVec2 position, i32 condition)
{
    if (On() && ValidCondition(condition))
        ImGui::SetWindowPos(ToIm(position), condition);
}

void SetWindowSize(SVec2 size, i32 condition)
{
    if (On() && ValidCondition(condition))
        ImGui::SetWindowSize(ToIm(size), condition);
}

void SetWindowCollapsed(bool collapsed, i32 condition)
{
    if (On() && ValidCondition(condition))
        ImGui::SetWindowCollapsed(collapsed, condition);
}

void SetWindowFocus()
{
    if (On())
        ImGui::SetWindowFocus();
}

void SetNamedWindowPos(const char* name, SVec2 position, i32 condition)
{
    if (On() && HasName(name) && ValidCondition(condition))
        ImGui::SetWindowPos(name, ToIm(position), condition);
}

void SetNamedWindowSize(const char* name, SVec2 size, i32 condition)
{
    if (On() && HasName(name) && ValidCondition(condition))
        ImGui::SetWindowSize(name, ToIm(size), condition);
}

void SetNamedWindowCollapsed(const char* name, bool collapsed, i32 condition)
{
    if (On() && HasName(name) && ValidCondition(condition))
        ImGui::SetWindowCollapsed(name, collapsed, condition);
}

void SetNamedWindowFocus(const char* name)
{
    // There is no HasName test here, because null is a valid request that takes the focus from
    // every window.
    if (On())
        ImGui::SetWindowFocus(name);
}

f32 GetWindowWidth()
{
    return On() ? ImGui::GetWindowWidth() : 0.0f;
}

f32 GetWindowHeight()
{
    return On() ? ImGui::GetWindowHeight() : 0.0f;
}

bool IsWindowCollapsed()
{
    return On() && ImGui::IsWindowCollapsed();
}

bool IsWindowHovered()
{
    return On() && ImGui::IsWindowHovered();
}

bool IsWindowFocused()
{
    return On() && ImGui::IsWindowFocused();
}

bool IsRootWindowFocused()
{
    return On() && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootWindow);
}

bool IsRootWindowOrAnyChildFocused()
{
    return On() && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
}

SVec2 GetContentRegionMax()
{
    return On() ? FromIm(ImGui::GetContentRegionMax()) : SVec2{};
}

SVec2 GetContentRegionAvail()
{
    return On() ? FromIm(ImGui::GetContentRegionAvail()) : SVec2{};
}

SVec2 GetWindowContentRegionMin()
{
    return On() ? FromIm(ImGui::GetWindowContentRegionMin()) : SVec2{};
}

SVec2 GetWindowContentRegionMax()
{
    return On() ? FromIm(ImGui::GetWindowContentRegionMax()) : SVec2{};
}

f32 GetScrollX()
{
    return On() ? ImGui::GetScrollX() : 0.0f;
}

f32 GetScrollY()
{
    return On() ? ImGui::GetScrollY() : 0.0f;
}

f32 GetScrollMaxX()
{
    return On() ? ImGui::GetScrollMaxX() : 0.0f;
}

f32 GetScrollMaxY()
{
    return On() ? ImGui::GetScrollMaxY() : 0.0f;
}

void SetScrollX(f32 x)
{
    // An infinite or NaN position is dropped and the window keeps the scroll position it had.
    if (On() && std::isfinite(x))
        ImGui::SetScrollX(x);
}

void SetScrollY(f32 y)
{
    if (On() && std::isfinite(y))
        ImGui::SetScrollY(y);
}

void SetScrollHere()
{
    // The ratio 0.5 is the middle of the visible height; 0 would be its top and 1 its bottom.
    if (On())
        ImGui::SetScrollHereY(0.5f);
}

void SetScrollFromPosY(f32 y, f32 ratio)
{
    // The library asserts that the ratio is within 0 to 1. A NaN ratio fails both comparisons, so
    // it is refused as well.
    if (On() && std::isfinite(y) && ratio >= 0.0f && ratio <= 1.0f)
        ImGui::SetScrollFromPosY(y, ratio);
}

void SetKeyboardFocusHere(i32 offset)
{
    // The library accepts nothing below -1, so -5 ends up as -1, the previous item.
    if (On())
        ImGui::SetKeyboardFocusHere(std::max(offset, -1));
}

void NewLine()
{
    if (On())
        ImGui::NewLine();
}

void Spacing(u32 count)
{
    if (On())
        for (u32 i = 0; i < std::min(count, kMostRepeats); ++i)
            ImGui::Spacing();
}

void Indent()
{
    if (On())
        ImGui::Indent();
}

void Unindent()
{
    if (On())
        ImGui::Unindent();
}

void Columns(i32 count, const char* id, bool border)
{
    // A count of 0 or less becomes 1, which for the library means no columns and so closes an open
    // set.
    if (On())
        ImGui::Columns(std::clamp(count, 1, 64), id, border);
}

void NextColumn(u32 count)
{
    if (!On())
        return;
    const CGuiCall call;
    for (u32 i = 0; i < std::min(count, kMostRepeats); ++i)
    {
        // Repaired before every step, not once, because each NextColumn switches to the clip
        // rectangle of another column.
        KeepColumnClipsOrdered();
        ImGui::NextColumn();
    }
}

i32 GetColumnIndex()
{
    return On() ? ImGui::GetColumnIndex() : -1;
}

f32 GetColumnOffset(i32 index)
{
    // An index that names no column gives 0, the same result as when drawing is off, so callers
    // can't tell the two apart.
    return On() && ValidColumn(index) ? ImGui::GetColumnOffset(index) : 0.0f;
}

void SetColumnOffset(i32 index, f32 offset)
{
    // The library moves columns only while some are open.
    if (On() && ColumnCount() > 1 && ValidColumn(index) && std::isfinite(offset))
        ImGui::SetColumnOffset(index, offset);
}

f32 GetColumnWidth(i32 index)
{
    return On() && ValidColumn(index) ? ImGui::GetColumnWidth(index) : 0.0f;
}

i32 GetColumnsCount()
{
    return On() ? ImGui::GetColumnsCount() : 0;
}

SVec2 GetCursorScreenPos()
{
    return On() ? FromIm(ImGui::GetCursorScreenPos()) : SVec2{};
}

void SetCursorScreenPos(SVec2 position)
{
    if (On())
        ImGui::SetCursorScreenPos(ToIm(position));
}

SVec2 GetCursorStartPos()
{
    return On() ? FromIm(ImGui::GetCursorStartPos()) : SVec2{};
}

f32 GetTextLineHeight()
{
    return On() ? ImGui::GetTextLineHeight() : 0.0f;
}

f32 GetTextLineHeightWithSpacing()
{
    return On() ? ImGui::GetTextLineHeightWithSpacing() : 0.0f;
}

f32 GetItemsLineHeight()
{
    // With a text line of 13 and a vertical frame padding of 3 this gives 13 + 2 * 3 = 19.
    return On() ? ImGui::GetTextLineHeight() + 2.0f * ImGui::GetStyle().FramePadding.y : 0.0f;
}

f32 GetItemsLineHeightWithSpacing()
{
    return On() ? ImGui::GetFrameHeightWithSpacing() : 0.0f;
}

f32 CalcItemWidth()
{
    return On() ? ImGui::CalcItemWidth() : 0.0f;
}

SVec2 CalcTextSize(const char* text, const char* end, bool hideAfterDoubleHash, f32 wrapWidth)
{
    // An end before the start is refused, since the length would be negative. An end equal to text
    // is allowed and measures an empty range.
    if (!On() || text == nullptr || (end != nullptr && end < text))
        return {};
    const CGuiCall call;
    return FromIm(ImGui::CalcTextSize(text, end, hideAfterDoubleHash, wrapWidth));
}

SVec2 CalcTextSizeWithFont(u64 fontId, const char* text, bool hideAfterDoubleHash)
{
    if (!On())
        return {};
    const CGuiCall call;
    // The font is switched before measuring and not restored. This happens even for a null text,
    // which only the nested CalcTextSize turns into a zero size.
    SetCurrentFont(fontId);
    return CalcTextSize(text, nullptr, hideAfterDoubleHash, -1.0f);
}

SVec2 CalcItemRectClosestPoint(SVec2 position, bool onEdge, f32 outward)
{
    if (!On())
        return {};
    const CGuiCall call;
    ImRect rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    rect.Expand(outward);
    const ImVec2 p = ToIm(position);
    // Contains counts the left and top edges as inside but not the right and bottom ones. A point
    // on those two goes on to the clamp, which leaves it where it is.
    if (!onEdge && rect.Contains(p))
        return position;
    // Clamping each axis solves the outside case. For a rectangle from (0, 0) to (100, 20), the
    // point (130, 5) becomes (100, 5).
    ImVec2 q(std::clamp(p.x, rect.Min.x, rect.Max.x), std::clamp(p.y, rect.Min.y, rect.Max.y));
    if (onEdge && rect.Contains(p))
    {
        // Inside: out to the nearest edge.
        const f32 left = p.x - rect.Min.x;
        const f32 right = rect.Max.x - p.x;
        const f32 top = p.y - rect.Min.y;
        const f32 bottom = rect.Max.y - p.y;
        const f32 nearest = std::min({left, right, top, bottom});
        // The exact comparison works because nearest is a copy of one of the four distances. In a
        // rectangle from (0, 0) to (100, 20), the point (10, 5) has distances 10, 90, 5 and 15, so
        // it moves up to (10, 0). On a tie the order left, right, top, bottom decides.
        if (nearest == left)
            q.x = rect.Min.x;
        else if (nearest == right)
            q.x = rect.Max.x;
        else if (nearest == top)
            q.y = rect.Min.y;
        else
            q.y = rect.Max.y;
    }
    return FromIm(q);
}

SVec2 GetFramePadding()
{
    return On() ? FromIm(ImGui::GetStyle().FramePadding) : SVec2{};
}

SVec2 GetItemSpacing()
{
    return On() ? FromIm(ImGui::GetStyle().ItemSpacing) : SVec2{};
}

SVec2 GetItemInnerSpacing()
{
    return On() ? FromIm(ImGui::GetStyle().ItemInnerSpacing) : SVec2{};
}

void GetStyleColor(i64 number, f32 (&out)[4])
{
    const i32 index = LibraryStyleColor(number);
    // A negative index marks a number without a library colour. It is tested before the array is
    // read, and out is filled in either case.
    const ImVec4 c = On() && index >= 0 ? ImGui::GetStyle().Colors[index] : ImVec4(0, 0, 0, 0);
    out[0] = c.x;
    out[1] = c.y;
    out[2] = c.z;
    out[3] = c.w;
}

SVec2 GetDisplayVisibleMin()
{
    return On() ? FromIm(ImGui::GetMainViewport()->Pos) : SVec2{};
}

bool IsItemHovered()
{
    return On() && ImGui::IsItemHovered();
}

bool IsItemHoveredRect()
{
    // RectOnly tests the item's rectangle alone, so the item counts as hovered even when a popup,
    // an active item or another window would block it.
    return FrameOn(GetState()) && ImGui::IsItemHovered(ImGuiHoveredFlags_RectOnly);
}

bool IsItemActive()
{
    return On() && ImGui::IsItemActive();
}

bool IsItemVisible()
{
    return On() && ImGui::IsItemVisible();
}

bool IsAnyItemActive()
{
    return On() && ImGui::IsAnyItemActive();
}

bool IsAnyItemHovered()
{
    return On() && ImGui::IsAnyItemHovered();
}

SVec2 GetItemRectMin()
{
    return On() ? FromIm(ImGui::GetItemRectMin()) : SVec2{};
}

SVec2 GetItemRectMax()
{
    return On() ? FromIm(ImGui::GetItemRectMax()) : SVec2{};
}

SVec2 GetItemRectSize()
{
    return On() ? FromIm(ImGui::GetItemRectSize()) : SVec2{};
}

bool IsRectVisible(SVec2 size)
{
    return On() && ImGui::IsRectVisible(ToIm(size));
}

bool IsPosHoveringAnyWindow(SVec2 position)
{
    if (!On())
        return false;
    const CGuiCall call;
    // Windows are stored in the current viewport's coordinates, so the position is scaled per axis
    // before it is compared.
    const SVec2 ratio = GetInputViewportRatio();
    const ImVec2 p(position.x * ratio.x, position.y * ratio.y);
    // WasActive is set for windows submitted in the previous frame, so the answer doesn't depend
    // on how many windows this frame has begun so far. Windows that ignore the mouse don't count.
    for (const ImGuiWindow* window : GImGui->Windows)
        if (window->WasActive && (window->Flags & ImGuiWindowFlags_NoMouseInputs) == 0 && window->Rect().Contains(p))
            return true;
    return false;
}

bool IsMouseDown(i32 button)
{
    return On() && ImGui::IsMouseDown(LibraryMouseButton(button));
}

bool IsMouseClicked(i32 button, bool repeat)
{
    return On() && ImGui::IsMouseClicked(LibraryMouseButton(button), repeat);
}

bool IsMouseDoubleClicked(i32 button)
{
    return On() && ImGui::IsMouseDoubleClicked(LibraryMouseButton(button));
}

bool IsMouseReleased(i32 button)
{
    return On() && ImGui::IsMouseReleased(LibraryMouseButton(button));
}

bool IsMouseDragging(i32 button, f32 threshold)
{
    return On() && ImGui::IsMouseDragging(LibraryMouseButton(button), threshold);
}

bool IsMouseHoveringWindow()
{
    // The two flags keep the window hovered while a popup is open or an item is held, which the
    // plain test in IsWindowHovered reports as not hovered.
    return On() && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup |
                                          ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
}

bool IsMouseHoveringAnyWindow()
{
    return On() && ImGui::IsWindowHovered(ImGuiHoveredFlags_AnyWindow);
}

SVec2 GetMousePos()
{
    return FrameOn(GetState()) ? FromIm(ImGui::GetMousePos()) : SVec2{};
}

SVec2 GetMousePosOnOpeningCurrentPopup()
{
    return On() ? FromIm(ImGui::GetMousePosOnOpeningCurrentPopup()) : SVec2{};
}

SVec2 GetMouseDragDelta(i32 button, f32 threshold)
{
    return On() ? FromIm(ImGui::GetMouseDragDelta(LibraryMouseButton(button), threshold)) : SVec2{};
}

void ResetMouseDragDelta(i32 button)
{
    if (On())
        ImGui::ResetMouseDragDelta(LibraryMouseButton(button));
}

f32 GetTime()
{
    return On() ? static_cast<f32>(ImGui::GetTime()) : 0.0f;
}

i32 GetFrameCount()
{
    return On() ? ImGui::GetFrameCount() : 0;
}

f32 GetMouseWheel()
{
    // Asks only for a context, since GetIO needs one. The wheel can therefore be read outside a
    // drawn frame.
    return ImGui::GetCurrentContext() != nullptr ? ImGui::GetIO().MouseWheel : 0.0f;
}

void OffsetCursorPos(SVec2 delta)
{
    if (!On())
        return;
    const CGuiCall call;
    const ImVec2 p = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(p.x + delta.x, p.y + delta.y));
}

void OffsetCursorScreenPos(SVec2 delta)
{
    if (!On())
        return;
    const CGuiCall call;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(p.x + delta.x, p.y + delta.y));
}

SVec2 LocalToScreen(SVec2 local)
{
    if (!On())
        return {};
    const CGuiCall call;
    // MapLocal moves the cursor, so it is saved and put back; the query leaves the layout as it
    // found it.
    const ImVec2 saved = ImGui::GetCursorPos();
    const ImVec2 screen = MapLocal(local);
    ImGui::SetCursorPos(saved);
    return FromIm(screen);
}

SVec2 ScreenToLocal(SVec2 screen)
{
    if (!On())
        return {};
    const CGuiCall call;
    // The reverse of LocalToScreen: the cursor is set in screen space and read back in local
    // space. It is saved and restored in screen space, so no conversion comes between.
    const ImVec2 saved = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ToIm(screen));
    const ImVec2 local = ImGui::GetCursorPos();
    ImGui::SetCursorScreenPos(saved);
    return FromIm(local);
}

void CenterItemY(f32 height)
{
    // The cursor marks an item's top, so half the line is taken off to put its middle at height.
    // For height 50 and a line of 19 the cursor goes to 40.5.
    if (On())
        ImGui::SetCursorPosY(height - GetItemsLineHeight() * 0.5f);
}

void CenterTextY(f32 height)
{
    if (On())
        ImGui::SetCursorPosY(height - ImGui::GetTextLineHeight() * 0.5f);
}

void SetCursorToHCenteredText(const char* text, f32 x, f32 width)
{
    // For x 10, width 200 and a text 60 wide: 10 + 100 - 30 = 80. A text wider than the span
    // starts left of x and sticks out equally on both sides.
    if (On() && text != nullptr)
        ImGui::SetCursorPosX(x + width * 0.5f - ImGui::CalcTextSize(text).x * 0.5f);
}

void SetCursorToRightJustifiedText(const char* text, f32 x, f32 width)
{
    // For x 10, width 200 and a text 60 wide the cursor goes to 150, so the text ends at 210.
    if (On() && text != nullptr)
        ImGui::SetCursorPosX(x + width - ImGui::CalcTextSize(text).x);
}

void Line(SVec2 a, SVec2 b, u32 colour, f32 thickness)
{
    if (!On())
        return;
    const CGuiCall call;
    // AddLine adds half a pixel to both ends itself. Taking it off here keeps the line on the
    // coordinates the caller gave.
    const ImVec2 from = MapLocal({a.x - 0.5f, a.y - 0.5f});
    const ImVec2 to = MapLocal({b.x - 0.5f, b.y - 0.5f});
    ImGui::GetWindowDrawList()->AddLine(from, to, colour, thickness);
}

void Rectangle(SVec2 position, SVec2 size, u32 colour, f32 rounding)
{
    if (!On())
        return;
    const CGuiCall call;
    const ImVec2 min = MapLocal(position);
    const ImVec2 max = MapLocal({position.x + size.x, position.y + size.y});
    // A negative rounding becomes 0. So does NaN, because max keeps its first argument when the
    // comparison fails.
    ImGui::GetWindowDrawList()->AddRectFilled(min, max, colour, std::max(0.0f, rounding));
}

void Triangle(SVec2 a, SVec2 b, SVec2 c, u32 colour)
{
    if (!On())
        return;
    const CGuiCall call;
    const ImVec2 pa = MapLocal(a);
    const ImVec2 pb = MapLocal(b);
    const ImVec2 pc = MapLocal(c);
    ImGui::GetWindowDrawList()->AddTriangleFilled(pa, pb, pc, colour);
}

void Circle(SVec2 centre, f32 radius, u32 colour, i32 segments)
{
    if (!On() || !std::isfinite(radius))
        return;
    const CGuiCall call;
    // The library makes its own segment count for 0; more than 512 adds nothing visible.
    ImGui::GetWindowDrawList()->AddCircleFilled(MapLocal(centre), radius, colour, std::clamp(segments, 0, 512));
}

void ConvexPoly(const SVec2* points, i32 count, u32 colour)
{
    if (!On() || points == nullptr || count < 3)
        return;
    const CGuiCall call;
    // The cast below reads the caller's array as ImVec2 in place, which needs both types to have
    // the same size. Polyline makes the same cast and relies on this check too.
    static_assert(sizeof(SVec2) == sizeof(ImVec2));
    ImGui::GetWindowDrawList()->AddConvexPolyFilled(reinterpret_cast<const ImVec2*>(points), count, colour);
}

void Polyline(const SVec2* points, i32 count, u32 colour, bool closed, f32 thickness)
{
    if (!On() || points == nullptr || count < 2)
        return;
    const CGuiCall call;
    ImGui::GetWindowDrawList()->AddPolyline(reinterpret_cast<const ImVec2*>(points), count, colour,
                                            closed ? ImDrawFlags_Closed : 0, thickness);
}
} // namespace NZyrGui
