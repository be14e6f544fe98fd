#pragma once

#include "gui/gui.h"

// Forwarding wrappers of windows, scrolling, layout, the cursor, style readers and queries, the layer's coordinate
// helpers and drawing primitives. Each makes one library call after the full guard (IsItemHoveredRect and
// GetMousePos: the frame guard; GetMouseWheel: none) or returns its off result: false, 0, -1 for the column index,
// or a zero vector. Conditions are the library's (0 or one of 1, 2, 4, 8; others are refused), mouse buttons 0-4
// (others are the right button), repeat counts are capped at 4096, column indices must name a column.
namespace NZyrGui
{
struct SRect
{
    f32 x0 = 0.0f;
    f32 y0 = 0.0f;
    f32 x1 = 0.0f;
    f32 y1 = 0.0f;
};

// Windows.
void SetNextWindowPos(SVec2 position, i32 condition);
void SetNextWindowPosCenter(i32 condition);
void SetNextWindowSize(SVec2 size, i32 condition);
void SetNextWindowContentSize(SVec2 size);
void SetNextWindowContentWidth(f32 width);
void SetNextWindowCollapsed(bool collapsed, i32 condition);
void SetNextWindowFocus();
void SetWindowPos(SVec2 position, i32 condition);
void SetWindowSize(SVec2 size, i32 condition);
void SetWindowCollapsed(bool collapsed, i32 condition);
void SetWindowFocus();
void SetNamedWindowPos(const char* name, SVec2 position, i32 condition);
void SetNamedWindowSize(const char* name, SVec2 size, i32 condition);
void SetNamedWindowCollapsed(const char* name, bool collapsed, i32 condition);
// Null: no window has the focus.
void SetNamedWindowFocus(const char* name);
f32 GetWindowWidth();
f32 GetWindowHeight();
bool IsWindowCollapsed();
bool IsWindowHovered();
bool IsWindowFocused();
bool IsRootWindowFocused();
bool IsRootWindowOrAnyChildFocused();
SVec2 GetContentRegionMax();
SVec2 GetContentRegionAvail();
SVec2 GetWindowContentRegionMin();
SVec2 GetWindowContentRegionMax();
f32 GetScrollX();
f32 GetScrollY();
f32 GetScrollMaxX();
f32 GetScrollMaxY();
void SetScrollX(f32 x);
void SetScrollY(f32 y);
// Scrolls the cursor's line to the middle.
void SetScrollHere();
// ratio 0 (top) to 1 (bottom).
void SetScrollFromPosY(f32 y, f32 ratio);
// offset -1 (the previous item) or more.
void SetKeyboardFocusHere(i32 offset);

// Layout and the cursor.
void NewLine();
void Spacing(u32 count);
void Indent();
void Unindent();
// Columns (1 to 64) with an id (may be null) and borders.
void Columns(i32 count, const char* id, bool border);
void NextColumn(u32 count);
i32 GetColumnIndex();
// index -1: the current column.
f32 GetColumnOffset(i32 index);
void SetColumnOffset(i32 index, f32 offset);
f32 GetColumnWidth(i32 index);
i32 GetColumnsCount();
SVec2 GetCursorScreenPos();
void SetCursorScreenPos(SVec2 position);
SVec2 GetCursorStartPos();
f32 GetTextLineHeight();
f32 GetTextLineHeightWithSpacing();
// Text line height plus twice the style's frame padding y (the height of a framed widget).
f32 GetItemsLineHeight();
f32 GetItemsLineHeightWithSpacing();
f32 CalcItemWidth();
// The size of text (to end, or its terminator with a null end), hiding what follows "##" when asked.
SVec2 CalcTextSize(const char* text, const char* end, bool hideAfterDoubleHash, f32 wrapWidth);
// CalcTextSize in the font of fontId, which stays current.
SVec2 CalcTextSizeWithFont(u64 fontId, const char* text, bool hideAfterDoubleHash);
// The point of the last item's rectangle closest to position (on its edge when asked), the rectangle grown by
// outward first.
SVec2 CalcItemRectClosestPoint(SVec2 position, bool onEdge, f32 outward);
SVec2 GetFramePadding();
SVec2 GetItemSpacing();
SVec2 GetItemInnerSpacing();
// The style colour of a callers' colour number as reals, red first (zeros when off or unknown).
void GetStyleColor(i64 number, f32 (&out)[4]);
SVec2 GetDisplayVisibleMin();

// Queries.
bool IsItemHovered();
bool IsItemHoveredRect();
bool IsItemActive();
bool IsItemVisible();
bool IsAnyItemActive();
bool IsAnyItemHovered();
SVec2 GetItemRectMin();
SVec2 GetItemRectMax();
SVec2 GetItemRectSize();
bool IsRectVisible(SVec2 size);
// The position is scaled from the input viewport to the current one first.
bool IsPosHoveringAnyWindow(SVec2 position);
bool IsMouseDown(i32 button);
bool IsMouseClicked(i32 button, bool repeat);
bool IsMouseDoubleClicked(i32 button);
bool IsMouseReleased(i32 button);
bool IsMouseDragging(i32 button, f32 threshold);
bool IsMouseHoveringWindow();
bool IsMouseHoveringAnyWindow();
SVec2 GetMousePos();
SVec2 GetMousePosOnOpeningCurrentPopup();
SVec2 GetMouseDragDelta(i32 button, f32 threshold);
void ResetMouseDragDelta(i32 button);
f32 GetTime();
i32 GetFrameCount();
f32 GetMouseWheel();

// Coordinate helpers of the current window.
void OffsetCursorPos(SVec2 delta);
void OffsetCursorScreenPos(SVec2 delta);
SVec2 LocalToScreen(SVec2 local);
SVec2 ScreenToLocal(SVec2 screen);
// The cursor's y set to height minus half the items (text) line height, x kept.
void CenterItemY(f32 height);
void CenterTextY(f32 height);
// The cursor's x set so that text is centred in (right-justified to) the span from x of width.
void SetCursorToHCenteredText(const char* text, f32 x, f32 width);
void SetCursorToRightJustifiedText(const char* text, f32 x, f32 width);

// Drawing primitives on the current window's draw list. Line, Rectangle, Triangle and Circle take positions local
// to the window's cursor start (mapped through the cursor, which stays at the last point); ConvexPoly and Polyline
// take screen positions. Colours are bytes R, G, B, A from the lowest up.
void Line(SVec2 a, SVec2 b, u32 colour, f32 thickness);
void Rectangle(SVec2 position, SVec2 size, u32 colour, f32 rounding);
void Triangle(SVec2 a, SVec2 b, SVec2 c, u32 colour);
void Circle(SVec2 centre, f32 radius, u32 colour, i32 segments);
void ConvexPoly(const SVec2* points, i32 count, u32 colour);
void Polyline(const SVec2* points, i32 count, u32 colour, bool closed, f32 thickness);
} // namespace NZyrGui
